"use strict";
// The NN workflow as a user goes through it on the NN page, against the real program in a
// fresh folder: create a set, give it its ranges, fit its curves, generate its data, train it
// while the convergence chart fills, stop and resume the training, look at the trigger search
// on the heat map and test the set. Everything goes through clicks and typed fields; every
// request reaches its real handler.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until, TypeInto } = require("../support/browser.js");

const Artefacts = process.env.WEB_ARTEFACTS || path.join(process.env.WEB_TMP || "build", "journeys");
// More ETHUSDT history than a new set's input window of 86400 candles, so the page can create one.
const Minutes = 100000;
// The newest minutes of each symbol, redrawn as a wave so the targets and the trigger search find
// trades; long enough that an epoch takes a moment, so a run can be watched and stopped.
const Wave = 10000;

let b;
let browser;
let page;

test.before(async () => {
  fs.mkdirSync(Artefacts, { recursive: true });
  b = await Backend.start({ args: ["--candles", String(Minutes), "--symbol", "ETHUSDT"] });
  assert.equal(await b.command("candles BTCUSDT " + Wave, "candles"), "candles ok");
  assert.equal(await b.command("candles BNBUSDT " + Wave, "candles"), "candles ok");
  for (const s of ["ETHUSDT", "BTCUSDT"]) {
    assert.equal(await b.command("wave " + s + " " + Wave, "ok"), "ok");
    // The exchange knows the pair, so the charts' updates find nothing missing.
    assert.equal(await b.command("exchange-klines " + s + " 1", "ok"), "ok");
  }
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (page) await page.close().catch(() => {});
  if (browser) await browser.close();
  if (b) {
    fs.writeFileSync(path.join(Artefacts, "journey-nn.log"), b.lines.join("\n") + "\n");
    await b.stop();
  }
});

const Shot = (name) => page.screenshot({ path: path.join(Artefacts, name + ".png") });
const Dict = (key) => page.evaluate((k) => G.L[G.S.L][k], key);
const Held = () => page.evaluate(() => NNSelectedSet());
const ProgressLines = () => page.locator("#NNProgress > div").allTextContents();

// The page after the edit of a field has gone through the save cycle: the save icon hidden
// again, and the held set as the backend stored it.
async function Saved(check, arg) {
  await Until(page, ([src, a]) => document.getElementById("NNSaveIcon").style.display === "none"
    && (0, eval)("(" + src + ")")(NNSelectedSet(), a), [check.toString(), arg], 60000);
}

// Types a value into a field key by key and leaves it, as a user does.
async function Type(selector, value) {
  await page.waitForSelector(selector);
  await TypeInto(page, selector, value);
}

// Clicks a control as a person does: where its scrolled column has moved it out of sight, the
// wheel over that column brings it back first.
async function Click(selector) {
  const el = page.locator(selector).first();
  await el.waitFor();
  for (let i = 0; i < 200; i++) {
    const where = await el.evaluate((e) => {
      const r = e.getBoundingClientRect();
      for (let p = e.parentElement; p; p = p.parentElement) {
        if (getComputedStyle(p).overflow !== "hidden") continue;
        const c = p.getBoundingClientRect();
        const at = { x: c.left + c.width / 2, y: c.top + Math.min(c.height / 2, 20) };
        if (r.top < c.top) return { ...at, dy: -100 };
        if (r.bottom > c.bottom) return { ...at, dy: 100 };
      }
      return null;
    });
    if (!where) break;
    await page.mouse.move(where.x, where.y);
    await page.mouse.wheel(0, where.dy);
  }
  await el.click();
}

async function Tab(name, ready) {
  await page.click("[data-tab=" + name + "]");
  await page.waitForSelector(ready);
}

// Picks an entry of one of the kit's lists.
async function Choose(list, item) {
  await page.click(list + " >> nth=0");
  await page.locator(list + " div", { hasText: new RegExp("^" + item + "$") }).click();
}

// A date field of an interval editor: the text the page itself shows for that time.
async function TypeDate(field, ms) {
  const text = await page.evaluate((t) => UnixToDateF(t), ms);
  await TypeInto(page, field, text);
}

test("NN journey: create, ranges, curves, data, training with stop and resume, heat map, test", { timeout: 280000 }, async () => {
  const now = Date.now() - (Date.now() % 60000);
  const trainStart = now - (Wave - 10) * 60000, trainEnd = now - 900 * 60000;
  page = await OpenPage(browser, b.url);
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  await page.click("[data-page=NN]");
  await page.waitForSelector("#NNCreate");
  await Until(page, () => Array.isArray(G.NN.List));

  // Create: a default set under the time of the click, then renamed.
  await page.click("#NNCreate");
  await Until(page, () => G.NN.List.length === 1, undefined, 60000);
  const made = await page.evaluate(() => G.NN.List[0]);
  assert.match(made, /^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}$/);
  await page.locator("#NNList [data-nn]").first().click();
  await Until(page, () => document.getElementById("NNTabs") !== null && NNSelectedSet() !== undefined);
  await Tab("General", "#NNName");
  await Type("#NNName", "journey");
  await Until(page, () => G.NN.List.length === 1 && G.NN.List[0] === "journey" && G.Page.NN.SelectNameNN === "journey" && NNSelectedSet() !== undefined);
  const name = "journey";
  const fresh = await Held();
  assert.equal(fresh.DataTrain[0].Symbol, "ETHUSDT");
  assert.equal(fresh.In_Capture, 86400);

  // DataSet: the training range over the newest ETHUSDT candles, and a second one of BTCUSDT.
  await Tab("DataSet", "#NNRangeAdd");
  let fields = page.locator("#NNTab input[maxlength='19']");
  await TypeDate(fields.nth(0), trainStart);
  await Saved((s, t) => s.DataTrain[0].TimeStart === t, trainStart);
  fields = page.locator("#NNTab input[maxlength='19']");
  await TypeDate(fields.nth(1), trainEnd);
  await Saved((s, t) => s.DataTrain[0].TimeEnd === t, trainEnd);
  await page.click("#NNRangeAdd");
  await Saved((s) => s.DataTrain.length === 2);
  await page.waitForSelector("#NNRangeSymbol");
  await Choose("#NNRangeSymbol", "BTCUSDT");
  await Saved((s) => s.DataTrain[1].Symbol === "BTCUSDT" && s.DataTrain[1].TimeStart === s.DataTrain[0].TimeStart);

  // InputOutput: a short input window of few points, one output group that also predicts,
  // a swing the waves cross, and a quick statistics sample; then its data generated and shown.
  await Tab("InputOutput", "#NNInCapture");
  for (const [id, v, check] of [
    ["#NNInCapture", 300, (s) => s.In_Capture === 300],
    ["#NNInPoints", 3, (s) => s.In_Points === 3],
    ["#NNOutGap0", 0.0001, (s) => s.Output[0].Gap === 0.0001],
    ["#NNOutStopBuy0", 0, (s) => s.Output[0].StopBuy === 0],
    ["#NNOutStopSale0", 0, (s) => s.Output[0].StopSale === 0],
    ["#NNStatSamples", 10, (s) => s.StatisticIn_NSamples === 10],
  ]) {
    await Type(id, v);
    await Saved(check);
  }
  // Until its curves are fitted, every save of a predicting group logs them as missing.
  const unfittedFrom = b.lines.length;
  await Click("#NNOutPrediction0");
  await Saved((s) => s.Output[0].Prediction === true);
  fields = page.locator("#NNTab input[maxlength='19']");
  await TypeDate(fields.nth(0), trainStart);
  await Saved((s, t) => s.DataStatistic.TimeStart === t, trainStart);
  fields = page.locator("#NNTab input[maxlength='19']");
  await TypeDate(fields.nth(1), trainEnd);
  await Saved((s, t) => s.DataStatistic.TimeEnd === t, trainEnd);
  await Click("#NNInPreview");
  await Until(page, (n) => G.C.N["Compression" + n] !== undefined && G.C.N["Compression" + n].Data.N > 0 && G.C.S.Display.includes("Compression" + n), name, 60000);
  await Until(page, (n) => G.StatisticIn[n] && typeof G.StatisticIn[n].Amplitude_Max === "number", name, 60000);
  await Click("#NNOutPreview0");
  await Until(page, () => /^[1-9]\d*$/.test(document.getElementById("NNStatN").textContent), undefined, 60000);
  await Shot("journey-nn-data");

  // Preparation: the input and the output curves fitted on the training ranges.
  await Tab("Preparation", "#NNNormIn");
  await Type("#NNNormSamples", 10);
  await Saved((s) => s.Normalization_NSamples === 10);
  assert.equal((await Held()).NormalizationInNeed, true, "a new window asks for a refit of the input curve");
  await Click("#NNNormIn");
  await Saved((s) => !s.NormalizationInNeed && s.In_PN.Px.length > 1);
  await Click("#NNNormOut");
  await Saved((s) => !s.NormalizationOutNeed && s.Output[0].P_Px.length > 1 && s.Output[0].T_Px.length > 1);
  const fittedFrom = b.lines.length;
  await Until(page, () => document.querySelector("#NNCurvePNChart canvas") !== null && document.querySelector("#NNCurveP0Chart canvas") !== null);
  await Shot("journey-nn-curves");

  // Few convergence points per epoch.
  await Tab("Convergence", "#NNSubEpoch");
  await Type("#NNSubEpoch", 2);
  await Saved((s) => s.SubEpochShow === 2);

  // Training: a long run, watched on the Convergence tab until its chart holds points.
  await Tab("Training", "#NNTrain");
  await Type("#NNEpoch", 1000);
  await Saved((s) => s.Epoch === 1000);
  await Click("#NNTrain");
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Stop
    && document.querySelectorAll("#NNList [data-training]").length === 1, undefined, 60000);
  await Until(page, () => Array.from(document.querySelectorAll("#NNProgress > div")).some((d) => d.textContent.startsWith(G.L[G.S.L].Training + ". ")), undefined, 90000);
  await Tab("Convergence", "#NNSubEpoch");
  const series = "ConvergenceAverage" + name;
  await Until(page, (k) => G.C.N[k] !== undefined && G.C.N[k].Data.N >= 8 && G.C.S.Display.includes(k), series, 90000);
  await Shot("journey-nn-training");

  // Stop: the run ends as interrupted, keeps what it learnt and leaves the training list.
  await Tab("Training", "#NNTrain");
  await Click("#NNTrain");
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Start
    && document.querySelectorAll("#NNList [data-training]").length === 0
    && Array.from(document.querySelectorAll("#NNProgress > div")).some((d) => d.textContent === G.L[G.S.L].nnl086), undefined, 60000);
  await Until(page, () => NNSelectedSet().EpochCount > 0 && NNSelectedSet().Convergence.Average.Error.length >= 16);
  const stopped = await Held();
  const stoppedPoints = stopped.Convergence.Average.Error.length / 2;
  assert.ok(stopped.EpochCount < 1000, "stopped before its epochs ran out");
  assert.equal(stopped.TriggerTSMatrix === null || stopped.TriggerTSMatrix.length === 0, true, "a stopped run searches no triggers");
  const lessons = stopped.NumberLessonsInEpoch;
  // Both ranges staged their rows: about 9000 each.
  assert.ok(lessons > 15000, "the run staged its rows: " + lessons);

  // Resume: two more epochs from where it stopped, then the trigger search.
  await Type("#NNEpoch", 2);
  await Saved((s) => s.Epoch === 2);
  await Click("#NNTrain");
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Stop, undefined, 60000);
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Start
    && Array.from(document.querySelectorAll("#NNProgress > div")).some((d) => d.textContent === G.L[G.S.L].nnl085), undefined, 120000);
  await Until(page, () => Array.isArray(NNSelectedSet().TriggerTSMatrix) && NNSelectedSet().TriggerTSMatrix.length === 100, undefined, 60000);
  const resumed = await Held();
  assert.ok(Math.abs(resumed.EpochCount - (stopped.EpochCount + 2)) < 1e-6, "resumed from " + stopped.EpochCount + ": " + resumed.EpochCount);
  const err = resumed.Convergence.Average.Error;
  assert.ok(err.length / 2 >= stoppedPoints + 3, "the resumed run added its points");
  assert.ok(err[2 * stoppedPoints] > stopped.EpochCount, "the first point of the resumed run lies after the stopped one's");
  const lines = await ProgressLines();
  assert.ok(lines.includes((await Dict("Training")) + ". " + (await Dict("Completed")) + " 100%"), JSON.stringify(lines));

  // The convergence of both runs as one rising curve, and the stored counters beside it.
  await Tab("Convergence", "#NNEpochCount");
  await Until(page, (k) => document.getElementById("NNEpochCount").textContent === NNSelectedSet().EpochCount.toFixed(2)
    && document.getElementById("NNConvAverage").textContent !== "-" && G.C.N[k].Data.N >= NNSelectedSet().Convergence.Average.Error.length / 2, series);
  await Shot("journey-nn-convergence");

  // Trigger: the search's matrix on the heat map; the mouse on the best cell reads its income.
  await Tab("Trigger", "#NNBestSeries");
  await Until(page, () => G.C.ChartType === "Trigger" && G.C.DivC.querySelector("canvas") !== null);
  const best = resumed.TriggerTSMatrix[resumed.TriggerTSBestBi][resumed.TriggerTSBestSi];
  assert.ok(best.NOrder > 0, "the best cell traded");
  assert.equal(await page.textContent("#NNBestIncome"), best.Income.toExponential(2));
  const spot = await page.evaluate(([bi, si]) => {
    const m = ChartMatrixCurrent;
    const r = m.Canvas.getBoundingClientRect();
    // The middle of the cell's part inside the drawn range: the cells of the range's ends
    // reach half a cell beyond it.
    const mid = (a, b, lo, hi) => (Math.max(Math.min(a, b), lo) + Math.min(Math.max(a, b), hi)) / 2;
    const x = mid(m.X.Edges[si], m.X.Edges[si + 1], m.X.Min, m.X.Max), y = mid(m.Y.Edges[bi], m.Y.Edges[bi + 1], m.Y.Min, m.Y.Max);
    return { x: r.left + (x - m.X.Min) * m.X.Kpx, y: r.top + (m.Y.Max - y) * m.Y.Kpx };
  }, [resumed.TriggerTSBestBi, resumed.TriggerTSBestSi]);
  await page.mouse.move(spot.x, spot.y);
  const readout = (await page.evaluate(() => ChartDict("g33"))) + best.Income.toExponential(2) + " %";
  await Until(page, (t) => Array.from(G.C.DivC.querySelectorAll("div")).some((d) => d.textContent === t), readout);
  await Shot("journey-heatmap");

  // Test: the set run over the newest BTCUSDT candles, with its income and result charts.
  await Tab("Test", "#NNTest");
  await Choose("#NNTestSymbol", "BTCUSDT");
  await Saved((s) => s.Test.Symbol === "BTCUSDT");
  fields = page.locator("#NNTab input[maxlength='19']");
  await TypeDate(fields.nth(0), trainEnd);
  await Saved((s, t) => s.Test.TimeStart === t, trainEnd);
  await Click("#NNTest");
  await Until(page, (n) => G.C.N["OutNNResultB" + n] !== undefined && G.C.N["OutNNResultB" + n].Data.N > 0 && G.C.S.Display.includes("OutNNResultB" + n), name, 60000);
  await Until(page, () => Array.from(document.querySelectorAll("#NNProgress > div")).some((d) => d.textContent === G.L[G.S.L].nnv030), undefined, 60000);
  const income = (await Dict("Income")) + " ";
  assert.ok((await ProgressLines()).some((t) => t.startsWith(income) && t.endsWith(" %.")), "an income line");
  await Shot("journey-nn-test");

  // The log of the whole run: no error line, no secret.
  const firstRequest = b.lines.findIndex((l) => l.includes("Запрос GUI."));
  const provoked = (l, i) => (i >= unfittedFrom && i < fittedFrom && l.endsWith("ОШИБКА!!! Px=[] Py=[] "))
    // The start-up's own, before the page was there: the link comes up before the clock is set.
    || (i < firstRequest && l.endsWith("ОШИБКА!!!  Время не синхронизировано с сервером."));
  assert.deepEqual(b.lines.filter((l, i) => l.startsWith("log ") && l.includes("ОШИБКА!!!") && !provoked(l, i)), []);
  const log = b.lines.filter((l) => l.startsWith("log "));
  assert.deepEqual(log.filter((l) => /secret|apikey/i.test(l)), []);
});

test("too little ETHUSDT history: Create says on the page that no set was made", { timeout: 120000 }, async () => {
  const small = await Backend.start({ args: ["--candles", "2000", "--symbol", "ETHUSDT"] });
  const p = await OpenPage(browser, small.url);
  try {
    await p.waitForSelector("#MainMenuItems", { timeout: 60000 });
    await p.click("[data-page=NN]");
    await p.waitForSelector("#NNCreate");
    await Until(p, () => Array.isArray(G.NN.List));
    await p.click("#NNCreate");
    await Until(p, () => document.getElementById("NNCreateRefused") !== null, undefined, 60000);
    assert.equal(await p.textContent("#NNCreateRefused"), await p.evaluate(() => G.L[G.S.L].nn13));
    assert.deepEqual(await p.evaluate(() => G.NN.List), []);
    assert.equal(await p.locator("#NNList [data-nn]").count(), 0);
    assert.ok(small.hasLog("Запрос GUI. Создать НС."));
    await p.screenshot({ path: path.join(Artefacts, "journey-nn-create-refused.png") });
  } finally {
    await p.close();
    await small.stop();
  }
});
