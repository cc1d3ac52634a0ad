"use strict";
// Chart timings on the real page in headless Chromium at 1920 x 1080: a year of one-minute
// candles and volumes (525,600 each) encoded with the page's own MessagePack codec, then
// decoded, merged and first drawn; pan, the last day, live candles, the 100 x 100 heat map's
// wheel and the 1000 x 1000 perceptron's diagram, each timed with the page's performance.now()
// around the redraw, and beside each the same with its painting (tests/Web/chart_bench_page.js).
// The heap is read after a collection.
const fs = require("node:fs");
const path = require("node:path");
const { RunPageBench, OpenMainMenu } = require("./page_bench.js");

const Frames = Number(process.env.WEB_BENCH_FRAMES || 200);
const Timings = fs.readFileSync(path.join(__dirname, "..", "..", "tests", "Web", "chart_bench_page.js"), "utf8");

RunPageBench({}, async (b, browser) => {
  const page = await OpenMainMenu(browser, b);
  // Through the browser's own evaluation: the page's policy admits no inline script.
  await page.evaluate(Timings);
  // The chart area under the menu bar, as wide as the view.
  await page.evaluate(() => {
    const v = GetViewSize();
    const box = Container([G.D.S.Hmenu, "", 0, ""], [v.w, v.h - G.D.S.Hmenu], "body");
    box.style.zIndex = 5;
    G.C.DivContainer = box;
    G.C.ChartType = undefined;
  });
  const lines = await page.evaluate(() => ChartBenchLoad(MessagePack));
  const held = await page.evaluate(() => [G.C.N.PriceETHUSDT.Data.N, G.C.N.VolumeETHUSDT.Data.N, !!G.C.DivC.querySelector("canvas")]);
  if (held.join() !== "525600,525600,true") throw new Error("the page holds " + held);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  // The JavaScript heap and the typed arrays' backing stores, which live outside it.
  const heap = await cdp.send("Runtime.getHeapUsage");
  const used = heap.usedSize + (heap.backingStorageSize || 0) + (heap.embedderHeapUsedSize || 0);
  lines.push("web heap_mb=" + (used / 1048576).toFixed(0));
  if (process.env.WEB_BENCH_DEBUG) console.log(JSON.stringify(heap));
  lines.push(...(await page.evaluate((n) => ChartBenchFrames(n), Frames)));
  const goals = { chart_pan: "p95<16", chart_last_day: "p95<4", chart_live_update: "p95<2", chart_load_ms: "<2000",
    heap_mb: "<400", heatmap_wheel: "p95<5", diagram_ms: "<200" };
  for (const l of lines) console.log(l);
  console.log("web chart_goals " + Object.entries(goals).map(([k, v]) => k + v).join(" ") + " frames=" + Frames);

  await page.close();
});
