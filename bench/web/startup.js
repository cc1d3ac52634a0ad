"use strict";
// Start-up time of the page: from navigation to the main menu drawn, in headless Chromium at
// 1920 x 1080, with a year of one-minute candles of the bot's symbol stored and served from
// the store. Prints "web startup_ms=<ms>" (the median of the runs).
const { RunPageBench, OpenPage } = require("./page_bench.js");

const YearOfMinutes = 365 * 24 * 60;
const Runs = Number(process.env.WEB_BENCH_RUNS || 3);

RunPageBench({ args: ["--candles", String(YearOfMinutes)] }, async (b, browser) => {
  await b.command("price-from-store", "ok");
  const url = b.url;
  const times = [];
  for (let i = 0; i < Runs; i++) {
    const page = await OpenPage(browser);
    // The page's own clock: from the start of navigation to the menu bar in the document.
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.getElementById("MainMenuItems")) {
          window.__menuAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(url);
    await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
    times.push(Math.round(await page.evaluate(() => window.__menuAt)));
    // The history keeps arriving in pieces after the menu is drawn: all of it reaches the store.
    await page.waitForFunction((n) => { const r = G.C.N["Price" + G.Bot.Symbol]; return r && r.Data.N === n; }, YearOfMinutes,
      { timeout: 60000, polling: 50 });
    await page.close();
  }
  times.sort((x, y) => x - y);
  console.log("web startup_ms=" + times[Math.floor(times.length / 2)]);
  console.log("web startup_runs_ms=" + times.join(",") + " goal_ms=2000");
});
