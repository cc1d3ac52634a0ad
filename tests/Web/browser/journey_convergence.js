"use strict";
// A whole training run of many short epochs watched on the Convergence tab, as a user who keeps
// it open and clicks on the page meanwhile: each click is answered while the run goes on, the
// socket stays open, and every point of the run is drawn: the series the chart painted last are
// the points the program stored for the run.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { LaunchBrowser } = require("../support/browser.js");
const { StartWithSet, WatchConvergenceRun, FiguresLine, SetName } = require("../support/convergence_run.js");

const Artefacts = process.env.WEB_ARTEFACTS || path.join(process.env.WEB_TMP || "build", "journeys");
const Families = ["Average", "Buy", "Sale", "Prediction_Price", "Prediction_Time", "Decoder"];

let b;
let browser;

test.before(async () => {
  fs.mkdirSync(Artefacts, { recursive: true });
  b = await StartWithSet();
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (b) {
    fs.writeFileSync(path.join(Artefacts, "journey-convergence.log"), b.lines.join("\n") + "\n");
    await b.stop();
  }
});

test("Convergence open for a whole run: clicks answered, socket open, every point drawn", { timeout: 180000 }, async () => {
  const epochs = 60, subEpochs = 50;
  // A run that ended before its first probe's click says nothing of the page: a machine busy
  // elsewhere may hold the test back that long. Then the run is watched again on a fresh start.
  let run;
  for (let attempt = 1; ; attempt++) {
    run = await WatchConvergenceRun(browser, b, { epochs, subEpochs });
    if (run.probes[0].runningAtClick || attempt === 3) break;
    console.log("the run ended before the first probe's click; again on a fresh start");
    await run.page.close();
    await b.stop();
    b = await StartWithSet();
  }
  const { page, figures, stored, probes } = run;
  const points = stored.Convergence.Average.Error.length / 2;
  console.log(FiguresLine("journey_convergence", figures, points));
  await page.screenshot({ path: path.join(Artefacts, "journey-convergence.png") });

  // About subEpochs points an epoch, the run's last lesson among them.
  assert.ok(points >= epochs * subEpochs * 0.9, "points stored: " + points);
  assert.ok(stored.Convergence.Average.Error[2 * points - 2] > epochs - 0.01, "the last point at the end of the run");

  // Answered: each probe's click got its frame while the run was still under way, the first
  // and every other but the last (a later last one may be answered as the run ends). How many
  // probes fit in the run depends on the machine; each one comes at a later point of the run than
  // the one before. How long the answers took is a figure of the line above, not a verdict: a
  // loaded machine may delay any of them.
  const line = JSON.stringify(probes.map((p) => [p.points, p.heldAtAnswer, p.runningAtClick, p.running, Math.round(p.answers[0])]));
  console.log("probes [points held at click, at answer, run under way at click, at answer, answer ms]: " + line);
  assert.ok(probes.length >= 1, "a probe while the run went: " + line);
  for (let i = 1; i < probes.length; i++) assert.ok(probes[i].points > probes[i - 1].points, "each probe later in the run: " + line);
  assert.deepEqual(probes.filter((p, i) => !p.running && (i === 0 || i < probes.length - 1)), [], "probes answered only after the run had ended: " + line);

  // The socket stayed open and the program dropped nothing.
  assert.equal(figures.socketOpen, true);
  assert.equal(b.hasLog("Disconnect. Закрываем Websocket соединение c GUI"), false);
  assert.equal(b.hasLog("ОШИБКА! Отправка сообщения"), false);

  // Every point: the store of each series holds the stored run, and the last paint drew from all
  // of it, with the newest point inside its window.
  for (const f of Families) {
    const key = "Convergence" + f + SetName;
    const err = stored.Convergence[f].Error;
    const held = await page.evaluate((k) => { const d = G.C.N[k].Data; return Array.from(d.V.subarray(0, d.N * d.W)); }, key);
    assert.deepEqual(held, err, key + ": the chart's points are the stored ones");
    const p = figures.painted[key];
    assert.ok(p, key + " was painted");
    assert.equal(p.N, err.length / 2, key + ": painted with every point");
    assert.ok(p.min <= err[err.length - 2] && p.max >= err[err.length - 2], key + ": the newest point inside the window");
  }
  assert.deepEqual(b.lines.filter((l) => l.startsWith("log ") && l.includes("ОШИБКА")), []);
  await page.close();
});
