"use strict";
// A training run of 60 short epochs with 50 convergence points each, watched on the NN page's
// Convergence tab in headless Chromium at 1920 x 1080 while the tab is clicked every 300 ms:
// the page's frame times, its largest input delay and click answer, and the chart frames it
// handled a second (tests/Web/support/convergence_run.js). Prints "web convergence_run ...".
const { RunPageBench } = require("./page_bench.js");
const { StartWithSet, WatchConvergenceRun, FiguresLine } = require("../../tests/Web/support/convergence_run.js");

RunPageBench({}, async (b, browser) => {
  const { page, figures, stored } = await WatchConvergenceRun(browser, b, { epochs: 60, subEpochs: 50 });
  console.log(FiguresLine("convergence_run", figures, stored.Convergence.Average.Error.length / 2)
    + " socket_open=" + figures.socketOpen + " goal_click_ms<100");
  await page.close();
}, StartWithSet);
