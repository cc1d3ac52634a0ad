"use strict";
// A first start in an empty folder, as a user meets it in the browser: the page loads, the
// start-up chain reaches the main menu, which shows the exchange link and, once switched on, the
// public IP check; the bot's pair's history is fetched from the exchange with its progress shown,
// then kept live from the exchange's stream.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { decode } = require("@msgpack/msgpack");
const { LaunchBrowser, OpenPage, Until, LoadingLines, TypeInto } = require("../support/browser.js");
const { Exchange, StartProgram, Shot, CheckWritten } = require("../support/journey.js");

const Days = 20;

test("first start in an empty folder: menu, link, IP check, the pair's history fetched with progress, then live", async () => {
  const exchange = await Exchange.start();
  let browser, program;
  try {
    // Several pairs have a history on the exchange; the bot's pair (ETHUSDT) has twenty days.
    await exchange.command("klines ETHUSDT " + Days * 1440);
    await exchange.command("klines BTCUSDT 3000");
    await exchange.command("klines ETHBTC 3000");
    program = await StartProgram(exchange);
    const stored = () => (fs.existsSync(path.join(program.folder, "db")) ? fs.readdirSync(path.join(program.folder, "db"), { recursive: true }) : []);
    const before = stored();
    browser = await LaunchBrowser();

    // The frames the page receives, to follow the history's progress as it arrives.
    const page = await OpenPage(browser);
    const progress = [];
    page.on("websocket", (ws) => ws.on("framereceived", (f) => {
      try {
        const m = decode(typeof f.payload === "string" ? Buffer.from(f.payload) : f.payload);
        if (m && m.Type === "InfoGUI" && m.ID === "UpdateDataChart") progress.push(m.Data);
      } catch (e) {
        // not a frame of the program's protocol
      }
    }));
    // The loading screen's progress line as it grows.
    const loading = await LoadingLines(page);
    await page.goto(program.url);

    // The start-up chain ends on the Trade page with the bot's pair on the chart.
    await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
    await page.waitForSelector("#TradeBot", { timeout: 60000 });
    await Until(page, () => G.C.N.PriceETHUSDT && G.C.N.PriceETHUSDT.Data.N >= 20 * 1440, undefined, 60000);
    const display = await page.evaluate(() => G.C.S.Display.slice());
    assert.ok(display.includes("PriceETHUSDT") && display.includes("VolumeETHUSDT"), JSON.stringify(display));
    // The link is up in the menu.
    await Until(page, () => G["СonnectBinanceStatus"] === true, undefined, 60000);
    assert.ok(await page.isVisible("#MenuLinkUp"));
    assert.equal(await page.isVisible("#MenuLinkDown"), false);

    // The loading screen said what it waited for, step by step, the price history last.
    const steps = ["Настройки GUI...", "Настройки графиков...", "Настройки робота...", "Список символов и правила торговли...",
      "Обновление графика цен...", "Запуск приложения..."];
    const final = loading[loading.length - 1] || "";
    let at = -1;
    for (const s of steps) {
      const i = final.indexOf(s);
      assert.ok(i > at, "loading line: " + JSON.stringify(final));
      at = i;
    }
    assert.ok(loading.some((t) => t.endsWith("Обновление графика цен...   ")), "the history's step was shown while it ran");
    // The history came in pages of at most 1000 candles, each reported to the page as it
    // arrived, the last one at the newest minute.
    const eth = progress.filter((p) => p.Name1 === "Price" && p.Name2 === "ETHUSDT");
    assert.ok(eth.length >= Math.ceil((Days * 1440) / 1000), "pages reported: " + eth.length);
    const times = eth.map((p) => Number(p.Time));
    for (let i = 1; i < times.length; i++) assert.ok(times[i] > times[i - 1], "progress runs forwards");
    assert.ok(Date.now() - times[times.length - 1] < 3 * 60000, "the last page reaches now");
    assert.equal(Number((await page.evaluate(() => G.I_Data["UpdateDataChart"])).Time), times[times.length - 1]);
    // The history is kept in the folder.
    assert.ok(stored().length > before.length, JSON.stringify(stored()));
    await Shot(page, "journey-first-start");

    // Kept live from the stream: the next minute's candle opens on the chart.
    const last = await page.evaluate(() => { const d = G.C.N.PriceETHUSDT.Data; return d.V[(d.N - 1) * 5]; });
    const next = last + 60000;
    let reached = "kline 0";
    for (let i = 0; i < 100 && reached === "kline 0"; i++) {
      reached = await exchange.command(`kline ETHUSDT ${next} 0`, "kline");
      if (reached === "kline 0") await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(reached, "kline 1");
    await Until(page, (t) => { const d = G.C.N.PriceETHUSDT.Data; return d.V[(d.N - 1) * 5] === t; }, next, 60000);
    assert.equal(await exchange.command(`kline ETHUSDT ${next} 1`, "kline"), "kline 1");
    assert.equal(await exchange.command(`kline ETHUSDT ${next + 60000} 0`, "kline"), "kline 1");
    await Until(page, (t) => { const d = G.C.N.PriceETHUSDT.Data; return d.V[(d.N - 1) * 5] === t; }, next + 60000, 60000);

    // The public IP check, switched on in the settings, shows in the menu. The first save of a
    // fresh installation compares with the defaults, so the watch is checked at once: no
    // address is watched yet, so it is red.
    await page.click("#MainMenuItems >> text=Settings");
    await page.waitForSelector("#SettingsGeneral");
    assert.equal(await page.$("#MenuIPGreen"), null);
    let from = program.lines.length;
    await page.click("#SettingsCheckIP");
    await page.waitForSelector("#MenuIPRed", { state: "visible", timeout: 60000 });
    // A watched address that is not the machine's: red; the machine's own: green.
    from = program.lines.length;
    await TypeInto(page, "#SettingsIP", "198.51.100.9");
    await program.waitLine((l) => l.includes("Текущий IP 203.0.113.7 Отслеживаемый IP 198.51.100.9"), 60000, from);
    await page.waitForSelector("#MenuIPRed", { state: "visible", timeout: 60000 });
    assert.equal(await page.isVisible("#MenuIPGreen"), false);
    await TypeInto(page, "#SettingsIP", "203.0.113.7");
    await page.waitForSelector("#MenuIPGreen", { state: "visible", timeout: 60000 });
    assert.equal(await page.isVisible("#MenuIPRed"), false);
    await Shot(page, "journey-first-start-settings");
    await page.click("#MainMenuItems >> text=Trade");
    await page.waitForSelector("#TradeBot");
    await page.close();

    CheckWritten([program], program.folder);
  } catch (e) {
    if (program) console.log(program.lines.filter((l) => l.startsWith("log ")).slice(-60).join("\n"));
    throw e;
  } finally {
    if (browser) await browser.close();
    if (program) await program.stop();
    await exchange.stop();
  }
});
