"use strict";
// A first start whose bot's pair has a long history on the exchange: while its pages arrive the
// loading screen's line says how far the fetch has come, in the page's words, and the share
// grows page by page up to the whole range; and the main menu says the same of a pair the user
// asks for later whose history is fetched then.
const test = require("node:test");
const assert = require("node:assert/strict");
const { LaunchBrowser, OpenPage, Until, LoadingLines } = require("../support/browser.js");
const { Exchange, StartProgram } = require("../support/journey.js");

const Days = 30;

// The figures a dictionary text holds at {0}, {1}, ... as a pattern; the first number key is first.
function Figures(words, numbered) {
  let re = words.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  for (const i of numbered) re = re.replace("\\{" + i + "\\}", "(\\d+)");
  return re;
}

// The successive different [percent, days] pairs in texts.
function Progress(texts, pattern) {
  const seen = [];
  for (const l of texts) {
    const m = pattern.exec(l);
    if (m && (seen.length === 0 || seen[seen.length - 1].join() !== [m[1], m[2]].join())) seen.push([Number(m[1]), Number(m[2])]);
  }
  return seen;
}

function Forwards(seen, days) {
  // About a page a day of the range: the line changed many times, forwards, to the whole range.
  assert.ok(seen.length >= days / 2, "progress shown: " + JSON.stringify(seen));
  for (let i = 1; i < seen.length; i++) {
    assert.ok(seen[i][0] >= seen[i - 1][0], "the share grows: " + JSON.stringify(seen));
    assert.ok(seen[i][1] <= seen[i - 1][1], "the days to go shrink: " + JSON.stringify(seen));
  }
  assert.ok(seen[0][1] >= days - 2, "the first page leaves most of the range to go: " + JSON.stringify(seen[0]));
}

test("first start: the loading line follows the history's pages as they arrive; so does the menu for a pair asked for later", { timeout: 240000 }, async () => {
  const exchange = await Exchange.start();
  let browser, program;
  // What a failure prints: the lines seen and how far the test came.
  const figures = { step: "start" };
  try {
    await exchange.command("klines ETHUSDT " + Days * 1440);
    await exchange.command("klines BTCUSDT " + Days * 1440);
    program = await StartProgram(exchange);
    browser = await LaunchBrowser();
    const page = await OpenPage(browser);
    const loading = await LoadingLines(page);
    figures.loading = loading;
    // The page's requests not answered yet, with the time each went out.
    figures.open = new Map();
    page.on("request", (r) => figures.open.set(r, [r.url().replace(/\?.*/, ""), Date.now()]));
    for (const e of ["requestfinished", "requestfailed"]) page.on(e, (r) => figures.open.delete(r));
    figures.step = "the page loads";
    // Generous: on a loaded machine the page's scripts, and so its load, may take long.
    const t0 = Date.now();
    await page.goto(program.url, { timeout: 120000 });
    figures.loadMs = Date.now() - t0;
    figures.step = "the start-up";
    await page.waitForSelector("#TradeBot", { timeout: 120000 });
    figures.step = "the loading line";

    // The dictionary's words with the figures as patterns: percent, then days to go; the
    // loading screen's in the start page's language, whatever the page's settings say.
    const words = await page.evaluate(() => [G.L[document.documentElement.lang].lp010, G.L[G.S.L].lp020]);
    assert.notEqual(await page.evaluate(() => G.S.L), "ru", "a first start speaks English: the two differ");
    const seen = Progress(loading, new RegExp("Обновление графика цен\\.\\.\\.   " + Figures(words[0], [0, 1])));
    figures.seen = seen;
    Forwards(seen, Days);
    assert.deepEqual(seen[seen.length - 1], [100, 0], "the last page reaches now");
    assert.equal(await page.isVisible("#MenuFetch"), false, "nothing is fetched once the page is up");

    // A pair the user picks on the Trades tab has its history fetched: the menu follows it.
    figures.step = "the menu's line";
    const menu = [];
    figures.menu = menu;
    await page.exposeFunction("__menuLine", (t) => menu.push(t));
    await page.evaluate(() => {
      const line = document.getElementById("MenuFetch");
      let seen = "";
      new MutationObserver(() => {
        const l = document.getElementById("MenuFetch");
        const t = l && l.style.display !== "none" ? l.textContent : "";
        if (t !== seen) window.__menuLine((seen = t));
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      return !!line;
    });
    await page.click("#TabOrder");
    await page.click("#TradeOrderSymbol > div >> nth=0");
    await page.click('#TradeOrderSymbol > div >> text="BTCUSDT"');
    await Until(page, () => G.C.N.PriceBTCUSDT !== undefined, undefined, 120000);
    const pattern = new RegExp(Figures(words[1].replace("{0}", "BTCUSDT"), [1, 2]));
    figures.menuSeen = Progress(menu, pattern);
    Forwards(figures.menuSeen, Days);
    figures.step = "the menu's line hidden";
    await Until(page, () => document.getElementById("MenuFetch").style.display === "none");
    console.log("page loaded in " + figures.loadMs + " ms; the loading line took " + figures.seen.length + " figures, the menu's "
      + figures.menuSeen.length);
    await page.close();
  } catch (e) {
    console.log("failed at " + figures.step + " (page loaded in " + figures.loadMs + " ms): " + e.message);
    if (figures.seen) console.log("loading line [percent, days]: " + JSON.stringify(figures.seen));
    if (figures.menuSeen) console.log("menu line [percent, days]: " + JSON.stringify(figures.menuSeen));
    if (figures.loading) console.log("loading lines (" + figures.loading.length + "), the last: " + JSON.stringify(figures.loading.slice(-3)));
    if (figures.open) console.log("requests unanswered: " + JSON.stringify([...figures.open.values()].map(([u, t]) => [u, Date.now() - t])));
    if (figures.menu) console.log("menu lines (" + figures.menu.length + "): " + JSON.stringify(figures.menu.slice(-60)));
    if (program) {
      const logs = program.lines.filter((l) => l.startsWith("log "));
      // The pages as the program received them, and its last lines.
      console.log(logs.filter((l) => l.includes("Получено свечей")).join("\n"));
      console.log(logs.slice(-40).join("\n"));
    }
    throw e;
  } finally {
    if (browser) await browser.close();
    if (program) await program.stop();
    await exchange.stop();
  }
});
