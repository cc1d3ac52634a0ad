"use strict";
// A first start whose bot's pair has a long history on the exchange: while its pages arrive the
// loading screen's line says how far the fetch has come, in the page's words, and the share
// grows page by page up to the whole range.
const test = require("node:test");
const assert = require("node:assert/strict");
const { LaunchBrowser, OpenPage, LoadingLines } = require("../support/browser.js");
const { Exchange, StartProgram } = require("../support/journey.js");

const Days = 30;

test("first start: the loading line follows the history's pages as they arrive", { timeout: 240000 }, async () => {
  const exchange = await Exchange.start();
  let browser, program;
  try {
    await exchange.command("klines ETHUSDT " + Days * 1440);
    program = await StartProgram(exchange);
    browser = await LaunchBrowser();
    const page = await OpenPage(browser);
    const loading = await LoadingLines(page);
    await page.goto(program.url);
    await page.waitForSelector("#TradeBot", { timeout: 120000 });

    // The dictionary's words with the figures as patterns: percent, then days to go.
    const words = await page.evaluate(() => G.L[G.S.L].lp010);
    const quoted = words.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace("\\{0\\}", "(\\d+)").replace("\\{1\\}", "(\\d+)");
    const pattern = new RegExp("Обновление графика цен\\.\\.\\.   " + quoted);
    const seen = [];
    for (const l of loading) {
      const m = pattern.exec(l);
      if (m && (seen.length === 0 || seen[seen.length - 1].join() !== [m[1], m[2]].join())) seen.push([Number(m[1]), Number(m[2])]);
    }
    // About a page a day of the range: the line changed many times, forwards, to the whole range.
    assert.ok(seen.length >= Days / 2, "progress shown: " + JSON.stringify(seen));
    for (let i = 1; i < seen.length; i++) {
      assert.ok(seen[i][0] >= seen[i - 1][0], "the share grows: " + JSON.stringify(seen));
      assert.ok(seen[i][1] <= seen[i - 1][1], "the days to go shrink: " + JSON.stringify(seen));
    }
    assert.ok(seen[0][1] >= Days - 2, "the first page leaves most of the range to go: " + JSON.stringify(seen[0]));
    assert.deepEqual(seen[seen.length - 1], [100, 0], "the last page reaches now");
    await page.close();
  } catch (e) {
    if (program) console.log(program.lines.filter((l) => l.startsWith("log ")).slice(-40).join("\n"));
    throw e;
  } finally {
    if (browser) await browser.close();
    if (program) await program.stop();
    await exchange.stop();
  }
});
