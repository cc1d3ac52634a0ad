"use strict";
// Auto-trading as a user meets it in the browser: a set given to the bot, an amount allocated,
// auto-trading started from the Trade page; the exchange fills the bot's LIMIT order step by
// step while the page follows the balances, the order and the bot's messages; the exchange link
// drops and comes back (the bot waits, then resumes); the program is stopped and started again
// and the session resumes with its order checked; at the end the bot's wallet equals the
// exchange account.
const test = require("node:test");
const assert = require("node:assert/strict");
const { LaunchBrowser, OpenPage, Until, TypeInto } = require("../support/browser.js");
const { Exchange, StartProgram, Shot, CheckWritten } = require("../support/journey.js");

const ApiKey = "tR4deApiKeyOfTheJourneyAccount".padEnd(64, "P");
const SecretKey = "tS3cretOfTheTradingJourneyY5".padEnd(64, "M");
const SetName = "Journey_1";

async function Open(browser, program) {
  const page = await OpenPage(browser, program.url);
  await page.waitForSelector("#TradeBot", { timeout: 60000 });
  return page;
}

async function Authorize(page) {
  await page.click("#MainMenuItems >> text=Settings");
  await page.waitForSelector("#SettingsTabAuthorization");
  await page.click("#SettingsTabAuthorization");
  await TypeInto(page, "#SettingsAPIKey", ApiKey, { leave: false });
  await TypeInto(page, "#SettingsSecretKey", SecretKey, { leave: false });
  await page.click("#SettingsConfirm");
  await Until(page, () => G.I_Data["Authorization_R"] === true);
}

async function WaitFor(cond, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error("not within " + timeoutMs + " ms: " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A resumed session checks its orders before the bot handles any candle: the line that books
// the order comes before the first signal line since from.
function CheckedBeforeSignals(program, from, booked) {
  const lines = program.lines.slice(from);
  const at = lines.findIndex((l) => l.includes(booked));
  const signal = lines.findIndex((l) => l.includes("Сигнал: "));
  assert.ok(at >= 0 && (signal < 0 || at < signal), "order checked at " + at + ", first signal at " + signal);
}

const Text = (page, sel) => page.textContent(sel);
const Num = (t) => Number(String(t).replace(/\s/g, ""));

// The bot's wallet as the page holds it.
const Wallet = (page) => page.evaluate(() => ({
  B: Number(G.Bot.B_Current), BIn: Number(G.Bot.B_InOrder), Q: Number(G.Bot.Q_Current), QIn: Number(G.Bot.Q_InOrder),
}));

test("trading: started from the page, filled by the exchange, through a lost link and a restart, the wallet equal to the account", async () => {
  const exchange = await Exchange.start();
  const runs = [];
  let browser, program, page;
  try {
    await exchange.command("klines ETHUSDT 1500");
    await exchange.command("klines BTCUSDT 1500");
    await exchange.command("keys " + ApiKey + " " + SecretKey);
    // The account holds exactly what the bot is given, so that the two can be compared.
    await exchange.command("account ETH=0.00000000 USDT=100.00000000");
    // The bot's first order: rests, then fills in three parts, one per "advance".
    await exchange.command("script-order fill:0.0004 fill:0.0004 fill");

    program = await StartProgram(exchange);
    runs.push(program);
    const folder = program.folder;
    browser = await LaunchBrowser();
    page = await Open(browser, program);
    await Authorize(page);

    // A small set whose triggers make every candle a buy vote, given to the bot from the NN page.
    assert.equal(await program.command("nn-set " + SetName, "nn-set"), "nn-set ok");
    await page.click("[data-page=NN]");
    await Until(page, (n) => Array.isArray(G.NN.List) && G.NN.List.includes(n), SetName);
    await page.click(`#NNList [data-nn="${SetName}"]`);
    await Until(page, (n) => !!(G.NN.N[n] && G.NN.N[n].Set && G.NN.N[n].Set.Name === n), SetName);
    await page.evaluate((n) => {
      const set = JSON.parse(JSON.stringify(G.NN.N[n].Set));
      Object.assign(set, { TriggerAlgorithm: "Manual", TriggerSetBuy: 0, TriggerSetSale: 100 });
      SaveNNSet(set, n);
    }, SetName);
    await Until(page, (n) => G.NN.N[n].Set.TriggerAlgorithm === "Manual" && G.NN.N[n].Set.TriggerBuy === 0, SetName);
    await page.waitForSelector("#NNInBot");
    await page.click("#NNInBot");
    await Until(page, (n) => G.Bot.NNWeight && G.Bot.NNWeight[n] === 1, SetName);

    // 100 USDT for the bot, then Start.
    await page.click("#MainMenuItems >> text=Trade");
    await page.waitForSelector(`#TradeBot [data-nn="${SetName}"]`);
    await TypeInto(page, '#TradeBot [data-field="Q_UserSet"]', "100");
    await Until(page, () => G.Bot.Q_UserSet === 100);
    assert.equal(await Text(page, "#AutoTradingButton"), "Start");
    await page.click("#AutoTradingButton");
    await program.waitLine((l) => l.includes("Результат проверки: Торговля возможна."), 60000);
    await Until(page, () => G.BotStatusWork === true && document.getElementById("AutoTradingState").textContent === "Auto-trading enabled");

    // The first poll's buy vote places a LIMIT order for a part of the 100 USDT.
    await program.waitLine((l) => l.includes("Сигнал: ПОКУПКА."), 60000);
    const orders = await WaitFor(async () => { const o = await exchange.orders(); return o.length ? o : null; }, "an order on the exchange");
    assert.deepEqual(orders.map((o) => o.side + ":" + o.status), ["BUY:NEW"]);
    const id = orders[0].id;
    await Until(page, (i) => Array.isArray(G.Bot.Order) && G.Bot.Order.length === 1 && String(G.Bot.Order[0].ID) === i, id);
    const placed = await page.evaluate(() => ({ price: Number(G.Bot.Order[0].Price), give: Number(G.Bot.Order[0].GiveBalanceFull), qty: Number(G.Bot.Order[0].TakeBalanceFull) }));
    assert.ok(placed.qty > 0.0008 && placed.qty < 0.01, JSON.stringify(placed));
    // The wallet has given the order's quote; the page's Auto-trading panel shows it.
    await Until(page, (g) => Math.abs(Number(G.Bot.Q_InOrder) - g) < 1e-9 && Math.abs(Number(G.Bot.Q_Current) - (100 - g)) < 1e-9, placed.give);
    assert.equal(Num(await Text(page, '[data-cell="WalletQ.3"]')), Number(placed.give.toFixed(9)));

    // The exchange fills a first part; the next candle's trade step books it.
    assert.equal(await exchange.command("advance " + id, "advance"), "advance 1");
    let from = program.lines.length;
    const open = Date.now() - (Date.now() % 60000) + 60000;
    assert.equal(await exchange.command(`kline ETHUSDT ${open} 0`, "kline"), "kline 1");
    await program.waitLine((l) => l.includes("Заполняемость +0.000400 [Base]"), 60000, from);
    await Until(page, () => Math.abs(Number(G.Bot.B_Current) - 0.0004 * 0.999) < 1e-12, undefined, 60000);
    assert.equal(await Text(page, '[data-cell="WalletB.2"]'), (0.0004 * 0.999).toFixed(9).replace(/0+$/, "").replace(/\.$/, ""));
    // The bot's signals and its order on the chart, the order working in the Trades tab, the
    // account's locked quote in the Balance tab.
    await Until(page, () => G.C.S.Display.includes("OrderPriceBotETHUSDT") && G.C.N.OrderPriceBotETHUSDT && G.C.N.OrderPriceBotETHUSDT.Data.N >= 1);
    await Shot(page, "journey-trade");
    await page.click("#TabOrder");
    await page.click("#TradeOrderRefresh");
    await page.waitForSelector(`#TradeOrders [data-order="${id}"]`, { timeout: 60000 });
    assert.equal(await Text(page, `#TradeOrders [data-order="${id}"] [data-cell="6.0"]`), "Partially Filled");
    await page.click("#TabBalance");
    await page.click("#TradeBalanceRefresh");
    await Until(page, () => Number(G.AI && G.AI.BalancesFree && G.AI.BalancesFree.ETH) > 0);
    await page.waitForSelector('#TradeBalanceAssets [data-asset="ETH"]');
    await Shot(page, "journey-trade-balance");
    await page.click("#TabBot");

    // The link drops and stays down for a while: the bot stops and waits for it.
    await exchange.command("stream-accept 0");
    from = program.lines.length;
    assert.equal(await exchange.command("stream-drop", "dropped"), "dropped 1");
    await program.waitLine((l) => l.includes("Остановка робота, по причине потери соединения с Binance по WebSocket."), 60000, from);
    await program.waitLine((l) => l.includes("Робот запуститься при появлении соединения"), 60000, from);
    await Until(page, () => G.BotStatusWork === true && G.BotStatusWaitConnect === true, undefined, 60000);
    assert.equal(await Text(page, "#AutoTradingState"), "Connecting to server...");
    assert.ok(await page.isVisible("#MenuLinkDown"));
    await Shot(page, "journey-trade-waiting");
    // Meanwhile the exchange fills a second part. The link comes back: the bot resumes its
    // session and checks its order first.
    assert.equal(await exchange.command("advance " + id, "advance"), "advance 1");
    from = program.lines.length;
    await exchange.command("stream-accept 1");
    await program.waitLine((l) => l.includes("Изменился статус соединения с Binance на true."), 60000, from);
    await program.waitLine((l) => l.includes("Заполняемость +0.000400 [Base]. Было 0.000400, Стало 0.000800"), 60000, from);
    CheckedBeforeSignals(program, from, "Заполняемость +0.000400 [Base]. Было 0.000400, Стало 0.000800");
    await Until(page, () => G.BotStatusWork === true && G.BotStatusWaitConnect === false &&
      document.getElementById("AutoTradingState").textContent === "Auto-trading enabled", undefined, 60000);
    assert.ok(await page.isVisible("#MenuLinkUp"));
    await Until(page, () => Math.abs(Number(G.Bot.B_Current) - 0.0008 * 0.999) < 1e-12, undefined, 60000);
    assert.deepEqual((await exchange.orders()).map((o) => o.status), ["PARTIALLY_FILLED"]);
    await page.close();

    // The program is stopped while the bot works; the exchange fills the rest meanwhile.
    assert.equal((await program.quit()).code, 0);
    assert.equal(await exchange.command("advance " + id, "advance"), "advance 1");
    assert.deepEqual((await exchange.orders()).map((o) => o.status), ["FILLED"]);

    // Started again: the session is there, stopped; Resume checks the order and books the rest.
    program = await StartProgram(exchange, folder);
    runs.push(program);
    page = await Open(browser, program);
    await Until(page, () => G.Bot.StatusSession === true && G.BotStatusWork === false);
    assert.equal(await Text(page, "#AutoTradingButton"), "Resume");
    assert.equal(await Text(page, "#AutoTradingState"), "Auto-trading suspended");
    from = program.lines.length;
    await page.click("#AutoTradingButton");
    await program.waitLine((l) => l.includes("Ордер изменил статус на заполненный. Далее будет отмечен как закрытый."), 60000, from);
    await program.waitLine((l) => l.includes("Порядок! Теоретический и фактический баланс на аккаунте совпали [ETH]"), 60000, from);
    await program.waitLine((l) => l.includes("Порядок! Теоретический и фактический баланс на аккаунте совпали [USDT]"), 60000, from);
    assert.equal(program.lines.slice(from).some((l) => l.includes("Результат проверки:")), false, "resumed, not a new session");
    CheckedBeforeSignals(program, from, "Ордер изменил статус на заполненный. Далее будет отмечен как закрытый.");
    await Until(page, () => G.BotStatusWork === true && document.getElementById("AutoTradingState").textContent === "Auto-trading enabled");
    await page.click("#TabOrder");
    await page.click("#TradeOrderRefresh");
    await Until(page, (i) => {
      const e = document.querySelector(`#TradeOrders [data-order="${i}"] [data-cell="6.0"]`);
      return e && e.textContent === "Filled" && !document.querySelector(`#TradeOrders [data-cancel="${i}"]`);
    }, id, 60000);
    await page.click("#TabBot");

    // The bot's wallet is the account, asset by asset.
    const account = await exchange.balances();
    await Until(page, (q) => Math.abs(Number(G.Bot.B_Current) - q * 0.999) < 1e-12, placed.qty, 60000);
    const w = await Wallet(page);
    assert.ok(Math.abs(w.B + w.BIn - (account.ETH.free + account.ETH.locked)) < 1e-8, JSON.stringify({ w, account }));
    assert.ok(Math.abs(w.Q + w.QIn - (account.USDT.free + account.USDT.locked)) < 1e-8, JSON.stringify({ w, account }));
    assert.equal(account.USDT.locked, 0);
    await Shot(page, "journey-trade-resumed");

    // Stopped from the page.
    await page.click("#AutoTradingButton");
    await program.waitLine((l) => l.includes("   Автоторговля прервана"), 60000);
    await Until(page, () => G.BotStatusWork === false && document.getElementById("AutoTradingButton").textContent === "Resume");
    await page.close();
    page = null;
    assert.equal((await program.quit()).code, 0);

    CheckWritten(runs, folder, { secrets: [ApiKey, SecretKey] });
  } catch (e) {
    if (program) console.log(program.lines.filter((l) => l.startsWith("log ")).slice(-80).join("\n"));
    throw e;
  } finally {
    if (page) await page.close();
    if (browser) await browser.close();
    if (program) await program.stop();
    await exchange.stop();
  }
});
