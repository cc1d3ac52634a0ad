"use strict";
// The Convergence chart's window through a training run watched from its start: while the user
// has neither zoomed nor panned, the last paint shows the whole run, its first point as well as
// its newest; once the user pans, the window stays where the user put it.
const test = require("node:test");
const assert = require("node:assert/strict");
const { LaunchBrowser, Until } = require("../support/browser.js");
const { StartWithSet, WatchConvergenceRun, SetName } = require("../support/convergence_run.js");

let b;
let browser;

test.before(async () => {
  b = await StartWithSet();
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (b) await b.stop();
});

test("Convergence: a watched run stays whole in the window until the user moves it", { timeout: 180000 }, async () => {
  const { page, figures, stored } = await WatchConvergenceRun(browser, b, { epochs: 10, subEpochs: 20 });
  const err = stored.Convergence.Average.Error;
  assert.ok(err.length / 2 > 100, "points stored: " + err.length / 2);
  const key = "ConvergenceAverage" + SetName;
  const p = figures.painted[key];
  assert.ok(p, key + " was painted");
  assert.ok(p.min <= err[0], "the window [" + p.min + ", " + p.max + "] begins at or before the first point " + err[0]);
  assert.ok(p.max >= err[err.length - 2], "the window ends at or after the newest point " + err[err.length - 2]);

  // The wheel zooms in about the middle of the plot; a repaint keeps that window.
  const box = await page.evaluate(() => { const r = G.C.DivEvent.getBoundingClientRect(); return { x: r.left, y: r.top, width: r.width, height: r.height }; });
  const before = await page.evaluate((k) => [G.C.N[k].X.DisplayMin, G.C.N[k].X.DisplayMax], key);
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await page.mouse.wheel(0, -275);
  await Until(page, ([k, w]) => G.C.N[k].X.DisplayMax - G.C.N[k].X.DisplayMin < w[1] - w[0], [key, before]);
  const zoomed = await page.evaluate((k) => [G.C.N[k].X.DisplayMin, G.C.N[k].X.DisplayMax], key);
  await page.evaluate(() => DrawChart());
  assert.deepEqual(await page.evaluate((k) => [G.C.N[k].X.DisplayMin, G.C.N[k].X.DisplayMax], key), zoomed,
    "a repaint keeps the window the user zoomed to");
  await page.close();
});
