"use strict";
// The Trade and Settings pages in headless Chromium against the program's own handlers and the
// loopback exchange: the bot's settings, the account, the order history, manual and automatic
// trading, the GUI settings, the key pair, the pairs table and the database files.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend } = require("../support/backend.js");
const { OpenPage, Until, TypeInto } = require("../support/browser.js");
const { SharedBrowser, StartTradePage, StopTradePage: Stop } = require("../support/trade_page.js");

const ApiKey = "k9Ap1KeyForTheLoopbackExchange".padEnd(64, "A");
const SecretKey = "s3cretOfTheLoopbackExchangeZ7".padEnd(64, "S");

const shared = SharedBrowser(test);

// A backend whose exchange serves candles of the bot's pair and of BTCUSDT, and takes the test
// key pair; the page has run the real start-up chain to the Trade page.
async function Started() {
  return StartTradePage(shared.browser, ApiKey, SecretKey, { pairs: ["ETHUSDT", "BTCUSDT"] });
}

async function Orders(b) {
  const line = await b.command("exchange-orders", "orders");
  const list = line.slice("orders".length).trim();
  return list === "" ? [] : list.split(",").map((e) => {
    const [id, side, status] = e.split(":");
    return { id, side, status };
  });
}

async function SentOf(page, type) {
  return (await page.sent()).filter((m) => m.Type === type);
}

// The key pair stored through the Authorization tab; the page is left on the Trade page.
async function Authorize(page) {
  await page.evaluate(() => {
    G.Page.Name = "Settings";
    G.Page.Settings.SelectedTab = "Authorization";
    DrawApplication();
  });
  await TypeInto(page, "#SettingsAPIKey", ApiKey, { leave: false });
  await TypeInto(page, "#SettingsSecretKey", SecretKey, { leave: false });
  await page.click("#SettingsConfirm");
  await Until(page, () => G.I_Data["Authorization_R"] === true);
  await page.evaluate(() => {
    G.Page.Name = "Trade";
    DrawApplication();
    MessageSend({ Type: "UpdateAI" });
  });
  await Until(page, () => G.AI && G.AI.BalancesFree && G.AI.BalancesFree.USDT !== undefined);
}

// Opens a list field (a locator) as a person does and clicks its entry that reads entry.
async function Choose(field, entry) {
  const rows = field.locator(":scope > *");
  await rows.first().click();
  const offered = (await rows.allTextContents()).slice(1);
  assert.ok(offered.includes(entry), "the list offers " + entry + ": " + JSON.stringify(offered));
  await rows.nth(1 + offered.indexOf(entry)).click();
}

const FieldTag = (page, field) => page.$eval(`#TradeBot [data-field="${field}"]`, (e) => e.tagName);

test("Trade page: the bot's chart, Robot tab edits round-trip through the backend, locks by session and work", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    // The chart shows the bot's price from the exchange's candles.
    const chart = await page.evaluate(() => ({ shown: G.C.S.Display.slice(), n: G.C.N.PriceETHUSDT.Data.N, canvas: !!document.querySelector("#TradeChart canvas") }));
    assert.ok(chart.shown.includes("PriceETHUSDT") && chart.shown.includes("VolumeETHUSDT"), JSON.stringify(chart.shown));
    assert.ok(chart.n > 1000, String(chart.n));
    assert.ok(chart.canvas);
    // The chart's settings add a pair's price: a pair chosen, the first one chosen back, then
    // the other again and added. Each choice leaves the list offering the pairs not shown.
    await page.locator("#TradeChart").getByText(await page.evaluate(() => G.L[G.S.L].m3), { exact: true }).click();
    const pairs = page.locator("#TradeChart div[style*='overflow: hidden']").filter({ hasText: /^(ETHUSDT|BTCUSDT)+$/ });
    assert.equal(await pairs.textContent(), "ETHUSDTBTCUSDT");
    await Choose(pairs, "BTCUSDT");
    await Choose(pairs, "ETHUSDT");
    await Choose(pairs, "BTCUSDT");
    assert.equal(await pairs.textContent(), "BTCUSDTETHUSDT");
    await pairs.locator("xpath=following-sibling::*[1]").click();
    await Until(page, () => G.C.S.Display.includes("PriceBTCUSDT") && G.C.N.PriceBTCUSDT.Data.N > 1000);

    // "Price Offset" 0.5 is stored as 0.005 and shown as 0.5 after the backend's answer.
    const before = (await SentOf(page, "BotSave")).length;
    await TypeInto(page, '#TradeBot [data-field="Additive"]', "0.5");
    const saves = await SentOf(page, "BotSave");
    assert.equal(saves.length, before + 1);
    assert.equal(saves[saves.length - 1].Bot.Additive, 0.005);
    await Until(page, () => G.Bot.Additive === 0.005);
    // A key that cannot be part of a number is refused; the rest stays as typed until the
    // field is left, and nothing is saved before.
    const typed = (await SentOf(page, "BotSave")).length;
    await TypeInto(page, '#TradeBot [data-field="SplitCount"]', "4x", { leave: false });
    assert.equal(await page.$eval('#TradeBot [data-field="SplitCount"]', (e) => e.value), "4");
    assert.equal((await SentOf(page, "BotSave")).length, typed);
    await page.press('#TradeBot [data-field="SplitCount"]', "Tab");
    await Until(page, () => G.Bot.SplitCount === 4);
    // Stored: a fresh load of the bot brings it back.
    await page.evaluate(() => {
      G.Bot = {};
      MessageSend({ Type: "BotLoad" });
    });
    await Until(page, () => G.Bot.SplitCount === 4 && G.Bot.Additive === 0.005);
    await Until(page, () => document.querySelector('#TradeBot [data-field="Additive"]').value === "0.5");

    // No sets: the warning, no sum row.
    assert.ok(await page.$("#TradeBotNoNN"));
    assert.equal(await page.$("#TradeBotWeightSum"), null);

    // An open session with a stopped bot: pair, allocations and first-deal limits are text.
    const bot = await page.evaluate(() => JSON.parse(JSON.stringify(G.Bot)));
    const session = { ...bot, StatusSession: true, B_Start: 1, Q_Start: 0, B_Current: 0.5, B_InOrder: 0, Q_Current: 1500, Q_InOrder: 0,
      NNWeight: { setA: 0.5, setB: 0.25 }, Order: [] };
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: false, StatusWaitConnect: false, Bot: session }));
    await Until(page, () => !!document.getElementById("TradeBotReset"));
    for (const f of ["Symbol", "B_UserSet", "Q_UserSet", "Price_MaxBuy", "Price_MinSell"]) assert.equal(await FieldTag(page, f), "DIV", f);
    for (const f of ["Additive", "SplitCount", "StepPercent", "TimeUpdate"]) assert.equal(await FieldTag(page, f), "INPUT", f);
    assert.equal(await page.textContent("#TradeBotWeightSum"), "0.7500");
    assert.equal(await page.textContent("#TradeBotDeals"), "0");
    // Profit at the held price of the pair.
    const profit = await page.evaluate(() => {
      const p = GetEndY("PriceETHUSDT");
      return { p, b: document.getElementById("TradeBotIncomeB").textContent, q: document.getElementById("TradeBotIncomeQ").textContent };
    });
    assert.equal(profit.b, (0.5 + 1500 / profit.p - 1).toFixed(6));
    assert.equal(profit.q, (1500 + 0.5 * profit.p - profit.p).toFixed(6));

    // The session's Reset asks for a new session.
    await page.click("#TradeBotReset");
    assert.equal((await SentOf(page, "BotReSession")).length, 1);
    // The backend answers with the bot without a session: it must not overtake the next one.
    await Until(page, () => !document.getElementById("TradeBotReset"));

    // A set's Delete button saves the whole bot without it.
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: false, StatusWaitConnect: false, Bot: session }));
    await page.waitForSelector('#TradeBot [data-nn-delete="setB"]');
    const n = (await SentOf(page, "BotSave")).length;
    const shownBot = await page.evaluateHandle(() => G.Bot);
    await page.click('#TradeBot [data-nn-delete="setB"]');
    const last = (await SentOf(page, "BotSave")).slice(n);
    assert.equal(last.length, 1);
    assert.deepEqual(last[0].Bot.NNWeight, { setA: 0.5 });
    // The backend answers the save with the bot it stores (not working): it must not overtake
    // the working bot below.
    await page.waitForFunction((was) => G.Bot !== was, shownBot, { timeout: 60000 });
    await shownBot.dispose();

    // A working bot: the remaining fields and the weights are text, no Reset.
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: true, StatusWaitConnect: false, Bot: { ...session, StatusCreateOrder: true } }));
    await Until(page, () => G.BotStatusWork === true && !document.getElementById("TradeBotReset"));
    for (const f of ["Additive", "SplitCount", "StepPercent", "TimeUpdate", "Symbol"]) assert.equal(await FieldTag(page, f), "DIV", f);
    assert.equal(await page.$eval('#TradeBot [data-nn="setA"]', (e) => e.tagName), "DIV");
    assert.equal(await page.textContent("#AutoTradingState"), "Auto-trading enabled");
    assert.equal(await page.textContent("#AutoTradingButton"), "Stop");
  } finally {
    await Stop(s);
  }
});

test("Balance and Trades tabs from the fake account and its order history; bot messages on the panel", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    const filled = Number((await b.command("exchange-filled ETHUSDT BUY 2000.00000000 0.50000000", "filled")).slice(7));
    await Authorize(page);
    await page.click("#TabBalance");
    await page.waitForSelector('#TradeBalanceAssets [data-asset="USDT"]');
    const cells = await page.evaluate(() => {
      const t = (sel) => document.querySelector(sel).textContent;
      return { btc: t('[data-free="BTC"]'), usdt: t('[data-free="USDT"]'), locked: t('[data-locked="USDT"]'), type: t('[data-info="tw109"]'), maker: t('[data-info="tw102"]') };
    });
    assert.deepEqual(cells, { btc: "0.5", usdt: "1000", locked: "0", type: "SPOT", maker: "0.1%" });
    // Refresh asks for the account again.
    const asked = (await SentOf(page, "UpdateAI")).length;
    await page.click("#TradeBalanceRefresh");
    assert.equal((await SentOf(page, "UpdateAI")).length, asked + 1);

    // The Trades tab asks for the pair's history and shows the seeded order, without Cancel.
    await page.click("#TabOrder");
    await page.waitForSelector(`#TradeOrders [data-order="${filled}"]`);
    const order = await page.$eval(`#TradeOrders [data-order="${filled}"]`, (e) => ({
      vol: e.querySelector('[data-cell="3.0"]').textContent, quote: e.querySelector('[data-cell="3.1"]').textContent,
      status: e.querySelector('[data-cell="6.0"]').textContent, cancel: !!e.querySelector("[data-cancel]"), bg: e.style.background,
    }));
    assert.equal(order.vol, "+0.500000 ETH");
    assert.equal(order.quote, "-1000.000000 USDT");
    assert.equal(order.cancel, false);
    assert.equal(order.bg, "rgb(100, 50, 50)");
    assert.ok((await page.evaluate(() => G.C.S.Display)).includes("PriceETHUSDT"));

    // Bot messages of each kind change what the auto-trading panel shows.
    const bot = await page.evaluate(() => JSON.parse(JSON.stringify(G.Bot)));
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: false, StatusWaitConnect: false,
      Bot: { ...bot, StatusSession: true, Price_MaxBuy: 1800, Order: null, AttentionCode: [100, 1000], NNWeight: { "<b>x</b>": 1 } } }));
    await Until(page, () => document.getElementById("AutoTradingButton").textContent === "Resume");
    assert.equal(await page.textContent("#AutoTradingMaxBuy"), "1800.000000");
    assert.equal(await page.textContent("#AutoTradingState"), "Auto-trading suspended");
    assert.deepEqual(await page.$$eval("#AutoTrading [data-attention]", (es) => es.map((e) => e.textContent)),
      ["NNs not assigned", "Insufficient funds on account to create order."]);
    assert.equal(await page.$$eval("#AutoTrading b", (es) => es.length), 0, "a set's name stays text");
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Trade", Bot: { B_Start: 0.25, B_Current: 0.125, Q_Current: 10, Q_Cost: 0.01 } }));
    await Until(page, () => document.querySelector('[data-cell="WalletB.1"]').textContent === "0.25");
    assert.equal(await page.textContent('[data-cell="WalletB.2"]'), "0.125");
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Order", Order: [{ Time: Date.now(), Price: 2000, Side: "BUY" }] }));
    await Until(page, () => document.getElementById("AutoTradingMaxBuy").textContent !== "1800.000000");
    assert.equal(await page.textContent("#AutoTradingMaxBuy"), (10 / 0.01).toFixed(6));
  } finally {
    await Stop(s);
  }
});

test("manual trading: a LIMIT order under the pair's rules placed on the exchange, then cancelled", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    await Authorize(page);
    await page.click("#TabManualTrading");
    await page.waitForSelector("#ManualCreate");
    assert.equal(await page.textContent("#ManualWarning"), "Undefined Action (Buy | Sell)");
    assert.equal(await page.$eval("#ManualCreate", (e) => e.dataset.enabled), "0");
    await page.click("#ManualBuy");
    // The backend's report of a refused placement is worded by the page, whatever it says.
    assert.ok(await b.send({ Type: "CreateOrderInfo", Info: "<b>refused</b>" }));
    await Until(page, () => document.getElementById("ManualWarning").textContent === G.L[G.S.L].tt051);
    assert.equal(await page.$("#ManualWarning b"), null);
    assert.equal(await page.$eval("#ManualWarning", (e) => e.dataset.report), "failure");
    // Too much: 1 ETH costs far more than the 1000 USDT free.
    await TypeInto(page, "#ManualQuantity", "1");
    assert.equal(await page.textContent("#ManualWarning"), "Maximum volume 1000 USDT");
    await page.click("#ManualCreate");
    assert.equal((await SentOf(page, "CreateOrder")).length, 0);
    // A price typed off the grid snaps to the tick when the field is left; an amount off the
    // step is cut down.
    await TypeInto(page, "#ManualPrice", "1500.129");
    assert.equal(await page.$eval("#ManualPrice", (e) => e.value), "1500.13");
    await TypeInto(page, "#ManualQuantity", "0.012345");
    assert.equal(await page.$eval("#ManualQuantity", (e) => e.value), "0.0123");
    assert.equal(await page.textContent("#ManualWarning"), "");
    assert.equal(await page.textContent("#ManualQuote0"), "-18.4516"); // 0.0123 × 1500.13 on the step
    // Typed key by key, each field holds what is typed; Create, clicked while the amount still
    // has the focus, sends the order the fields show.
    await TypeInto(page, "#ManualPrice", "1500.5", { leave: false });
    assert.equal(await page.$eval("#ManualPrice", (e) => e.value), "1500.5");
    await TypeInto(page, "#ManualQuantity", "0.01", { leave: false });
    assert.equal(await page.$eval("#ManualQuantity", (e) => e.value), "0.01");
    assert.equal((await SentOf(page, "CreateOrder")).length, 0);
    await page.click("#ManualCreate");
    const sent = await SentOf(page, "CreateOrder");
    assert.deepEqual(sent, [{ Type: "CreateOrder", Symbol: "ETHUSDT", Side: "BUY", Price: "1500.50000000", Quantity: "0.01000000" }]);
    // The backend counts a frame on a task of its own: waited for, not read at once.
    let received = false;
    for (let i = 0; i < 300 && !(received = (await b.requests()).includes("CreateOrder")); i++) await page.waitForTimeout(100);
    assert.ok(received, "the backend received the order");
    let orders = [];
    for (let i = 0; i < 100 && orders.length === 0; i++) {
      orders = await Orders(b);
      if (orders.length === 0) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(orders.length, 1);
    assert.equal(orders[0].side, "BUY");
    assert.equal(orders[0].status, "NEW");

    // The working order in the Trades tab, cancelled from there.
    await page.click("#TabOrder");
    await page.click("#TradeOrderRefresh");
    await page.waitForSelector(`#TradeOrders [data-cancel="${orders[0].id}"]`);
    // The exchange holds the order as typed: 0.01 at 1500.5.
    const row = await page.$eval(`#TradeOrders [data-order="${orders[0].id}"]`, (e) => ({
      price: e.querySelector('[data-cell="2.0"]').textContent, qty: e.querySelector('[data-cell="3.0"]').textContent }));
    assert.equal(Number(row.price.split(" ")[0]), 1500.5, row.price);
    assert.equal(row.qty, "+0.010000 ETH");
    await page.click(`#TradeOrders [data-cancel="${orders[0].id}"]`);
    for (let i = 0; i < 100 && (await Orders(b))[0].status !== "CANCELED"; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal((await Orders(b))[0].status, "CANCELED");
    await Until(page, (id) => {
      const e = document.querySelector(`#TradeOrders [data-order="${id}"] [data-cell="6.0"]`);
      return e && e.textContent === "Canceled by User";
    }, orders[0].id).catch(async (e) => {
      throw new Error(e.message + " " + (await page.evaluate(() => document.getElementById("TradeWinL").textContent + " F=" + Object.keys(G.F).join(","))) + page.consoleLines.filter((l) => /rror/.test(l)).join(" | "));
    });
  } finally {
    await Stop(s);
  }
});

test("manual trading: Current puts the pair's held price into the panel; with none held the typed price stays", async () => {
  // The exchange serves ETHUSDT's candles only: no price is ever held for BTCUSDT.
  const b = await Backend.start();
  let page;
  try {
    await b.command("exchange-klines ETHUSDT 1500", "ok");
    page = await OpenPage(shared.browser, b.url);
    await page.waitForSelector("#TradeBot", { timeout: 60000 });
    // An account to trade from (without a key pair the panel has none to offer).
    await Until(page, () => G.AI !== undefined);
    assert.ok(await b.send({ Type: "UpdateAI", AI: { UpdateTime: 1, BalancesFree: { USDT: 1000 }, MakerCommission: 0.001 } }));
    await Until(page, () => Number(G.AI.UpdateTime) === 1);
    await page.click("#TabManualTrading");
    const pair = page.locator("#ManualSymbol");
    await Choose(pair, "BTCUSDT");
    await Until(page, () => G.T.Symbol === "BTCUSDT" && document.getElementById("ManualSymbol").firstChild.textContent === "BTCUSDT");
    await TypeInto(page, "#ManualPrice", "1500.5");
    await page.click("#ManualCurrent");
    assert.equal(await page.evaluate(() => GetEndY("PriceBTCUSDT")), undefined);
    assert.equal(await page.$eval("#ManualPrice", (e) => e.value), "1500.5");
    await Choose(pair, "ETHUSDT");
    await Until(page, () => G.T.Symbol === "ETHUSDT" && GetEndY("PriceETHUSDT") > 0);
    await TypeInto(page, "#ManualPrice", "1500.5");
    await page.click("#ManualCurrent");
    const held = await page.evaluate(() => ValidPrice(GetEndY("PriceETHUSDT"), "ETHUSDT"));
    assert.equal(Number(await page.$eval("#ManualPrice", (e) => e.value)), held);
  } finally {
    await Stop({ b, page });
  }
});

test("auto-trading: Start asks the backend, which refuses a bot without sets and says why; Stop asks to cancel a working bot", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    assert.equal(await page.textContent("#AutoTradingButton"), "Start");
    assert.equal(await page.textContent("#AutoTradingState"), "Auto-trading disabled");
    await page.click("#AutoTradingButton");
    assert.equal((await SentOf(page, "BotStart")).length, 1);
    await Until(page, () => Array.isArray(G.Bot.AttentionCode) && G.Bot.AttentionCode.length > 0);
    const codes = await page.$$eval("#AutoTrading [data-attention]", (es) => es.map((e) => e.textContent));
    assert.deepEqual(codes, ["NNs not assigned"]);
    assert.equal(await page.textContent("#AutoTradingButton"), "Start", "the text follows the backend, which did not start");

    // A working bot: the button reads Stop and asks the backend to cancel the bot's process;
    // the text changes only with the next "Bot" message.
    const bot = await page.evaluate(() => JSON.parse(JSON.stringify(G.Bot)));
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: true, StatusWaitConnect: false,
      Bot: { ...bot, StatusSession: true, StatusCreateOrder: false, TimeStartWork: Date.now() - 65000, TimeDurationSession: 0 } }));
    await Until(page, () => document.getElementById("AutoTradingButton").textContent === "Stop");
    assert.equal(await page.textContent("#AutoTradingState"), "Auto-trading mode: Test");
    assert.match(await page.textContent("#AutoTradingTime"), /^1\D/, "a minute and some seconds of work");
    await page.click("#AutoTradingButton");
    assert.deepEqual((await SentOf(page, "CancelProcess")).map((m) => m.NameProcess), ["Bot"]);
    await b.waitLine((l) => l.includes("Запрос GUI. Прервать процесс. Bot"));
    assert.equal(await page.textContent("#AutoTradingButton"), "Stop");
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: false, StatusWaitConnect: false, Bot: { ...bot, StatusSession: true } }));
    await Until(page, () => document.getElementById("AutoTradingButton").textContent === "Resume");
  } finally {
    await Stop(s);
  }
});

test("Settings page: general settings, pairs with favourites, keys stored and deleted, permissions, database files", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    await page.click("#MainMenuItems >> text=Settings");
    await page.waitForSelector("#SettingsGeneral");
    // The version is asked for and shown.
    await Until(page, () => document.getElementById("SettingsVersion").textContent !== "0");
    assert.ok((await SentOf(page, "GetApplicationVersion")).length >= 1);
    // The connection switch saves the settings.
    await page.click("#SettingsOnline");
    const saved = await SentOf(page, "GUISettingsSave");
    assert.equal(saved[saved.length - 1].GUISettings.Online, false);
    await page.click("#SettingsOnline");
    assert.equal((await SentOf(page, "GUISettingsSave")).pop().GUISettings.Online, true);
    // The monitored IP as typed.
    await TypeInto(page, "#SettingsIP", "10.0.0.<1>");
    assert.equal((await SentOf(page, "GUISettingsSave")).pop().GUISettings.IP, "10.0.0.<1>");
    // Theme and language redraw the page in them.
    await page.click('#SettingsGeneral [data-theme="black"]');
    assert.equal(await page.evaluate(() => G.S.GUI_Theme), "black");
    await page.click("#SettingsLanguage >> text=en");
    await page.click("#SettingsLanguage >> text=ru");
    await Until(page, () => G.S.L === "ru" && document.getElementById("SettingsTabGeneral").textContent === "Общие");
    // The IP check shows the menu's IP icon after the redraw.
    assert.equal(await page.$("#MenuIPGreen"), null);
    await page.click("#SettingsCheckIP");
    await page.waitForSelector("#MenuIPGreen", { state: "attached" });
    assert.equal((await SentOf(page, "GUISettingsSave")).pop().GUISettings.CheckIP, true);

    // All pairs of the exchange, favourites first; unticking keeps the row until a redraw.
    await page.click("#SettingsTabSimbols");
    await page.waitForSelector("#SimbolsTable");
    const rows = () => page.$$eval("#SimbolsTable [data-on]", (es) => es.map((e) => e.nextElementSibling.textContent + ":" + e.dataset.on));
    assert.deepEqual(await rows(), ["BTCUSDT:1", "ETHUSDT:1", "BNBUPUSDT:0", "ETHBTC:0"]);
    await page.click("#SimbolsTable [data-on] >> nth=0");
    assert.deepEqual(await page.evaluate(() => G.S.TopSymbol), ["ETHUSDT"]);
    assert.deepEqual((await SentOf(page, "GUISettingsSave")).pop().GUISettings.TopSymbol, ["ETHUSDT"]);
    assert.deepEqual(await rows(), ["BTCUSDT:0", "ETHUSDT:1", "BNBUPUSDT:0", "ETHBTC:0"]);
    await page.click("#SettingsTabSimbols");
    assert.deepEqual(await rows(), ["ETHUSDT:1", "BNBUPUSDT:0", "BTCUSDT:0", "ETHBTC:0"]);

    // A refused pair, then the right one; the secret is a password field and the pair does not stay in the page.
    await page.click("#SettingsTabAuthorization");
    assert.equal(await page.$eval("#SettingsSecretKey", (e) => e.type), "password");
    await TypeInto(page, "#SettingsAPIKey", "wrong", { leave: false });
    await TypeInto(page, "#SettingsSecretKey", "wrong", { leave: false });
    await page.click("#SettingsConfirm");
    await Until(page, () => document.getElementById("SettingsAuthResult").textContent === "Не удалось выполнить вход в аккаунт");
    await TypeInto(page, "#SettingsAPIKey", ApiKey, { leave: false });
    await TypeInto(page, "#SettingsSecretKey", SecretKey, { leave: false });
    await page.click("#SettingsConfirm");
    await Until(page, () => document.getElementById("SettingsAuthResult").textContent === "Доступ к аккаунту подтвержден");
    const left = await page.evaluate(([a, k]) => {
      const seen = [];
      for (const e of document.querySelectorAll("input")) seen.push(e.value);
      let state = "";
      try { state = JSON.stringify(G); } catch (e) { state = String(e); }
      return { fields: seen.join("|"), inState: state.includes(a) || state.includes(k), inDom: document.body.innerHTML.includes(k) };
    }, [ApiKey, SecretKey]);
    assert.equal(left.inState, false);
    assert.equal(left.inDom, false);
    assert.ok(!left.fields.includes(SecretKey) && !left.fields.includes(ApiKey));
    // The key's permissions from the exchange.
    await page.click("#SettingsPermissionGet");
    await page.waitForSelector('[data-permission="EnableReading"]');
    assert.equal(await page.textContent('[data-permission="EnableReading"]'), "Да");
    assert.equal(await page.textContent('[data-permission="EnableWithdrawals"]'), "Нет");

    // The database files and keys: the stored pair is in Account.db; a key copied and deleted.
    await page.click("#SettingsTabDataManager");
    await page.waitForSelector('#DBList1 [data-item="Account.db"]');
    await page.click('#DBList1 [data-item="Account.db"]');
    await page.waitForSelector('#DBList2 [data-item="Key"]');
    // The stored pair's key copied into another file, then deleted there.
    const files = await page.$$eval("#DBList1 [data-item]", (es) => es.map((e) => e.dataset.item));
    const other = files.find((f) => f !== "Account.db");
    assert.ok(other, JSON.stringify(files));
    await page.click('#DBList2 [data-item="Key"]');
    await page.click(`#DBList3 [data-item="${other}"]`);
    await Until(page, () => DBManager.File2 !== "Account.db" && document.querySelectorAll("#DBList4 [data-item]").length >= 0);
    assert.equal(await page.textContent("#DBMoveText"), "Account.db/Key ➔ " + other);
    await page.click("#DBMove");
    const copy = (await SentOf(page, "DB_Manager")).pop();
    assert.deepEqual(copy, { Type: "DB_Manager", Action: "Copy", SelectFile1: "Account.db", SelectKey1: "Key", SelectFile2: other });
    await page.waitForSelector('#DBList4 [data-item="Key"]');
    await page.click(`#DBList1 [data-item="${other}"]`);
    await page.waitForSelector('#DBList2 [data-item="Key"]');
    await page.click('#DBList2 [data-item="Key"]');
    assert.equal(await page.textContent("#DBDeleteText"), other + "/Key");
    await page.click("#DBDelete");
    // It asks first, naming the record.
    await page.waitForSelector("#DBDeleteAsk");
    assert.ok((await page.textContent("#DBDeleteAsk")).includes(other));
    await page.click("#DBDeleteAskYes");
    await Until(page, () => !document.querySelector('#DBList2 [data-item="Key"]'));

    // The stored keys deleted.
    await page.click("#SettingsTabAuthorization");
    await page.click("#SettingsKeysDelete");
    await b.waitLine((l) => l.includes("API ключи удалены."));
    await page.click("#SettingsTabDataManager");
    await page.click('#DBList1 [data-item="Account.db"]');
    await Until(page, () => document.querySelectorAll("#DBList2 [data-item]").length > 0 && !document.querySelector('#DBList2 [data-item="Key"]'));
  } finally {
    await Stop(s);
  }
});

test("an account update redraws the Trade page's tabs only while the Trade page is shown", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    await page.click("#MainMenuItems >> text=Settings");
    await page.waitForSelector("#SettingsGeneral");
    // The version the page asked for fills its field when it comes: the page is compared after.
    await Until(page, () => document.getElementById("SettingsVersion").textContent !== "0");
    const drawn = await page.evaluate(() => {
      // Hooks left from the Trade page, counted instead of drawn.
      window.__hooks = 0;
      for (const h of ["Trade_Bot", "Trade_ManualTrading", "Trade_Balance"]) G.F[h] = () => window.__hooks++;
      // The Settings page alone: the menu's RAM figure may change meanwhile.
      return document.getElementById("PageSettings").innerHTML.length;
    });
    assert.ok(await b.send({ Type: "UpdateAI", AI: { BalancesFree: { ETH: 7 }, MakerCommission: 0.001 } }));
    await Until(page, () => G.AI && G.AI.BalancesFree && G.AI.BalancesFree.ETH === 7);
    assert.equal(await page.evaluate(() => window.__hooks), 0);
    assert.equal(await page.$("#TradeBot"), null, "no Trade tab drawn onto the Settings page");
    assert.equal(await page.evaluate(() => document.getElementById("PageSettings").innerHTML.length), drawn);
    await page.click("#MainMenuItems >> text=Trade");
    await page.waitForSelector("#TradeBot");
    assert.equal(await page.evaluate(() => document.querySelectorAll("#TradeBot").length), 1);
  } finally {
    await Stop(s);
  }
});

test("auto-trading: a set made and assigned from the pages, started from the page, its LIMIT order on the exchange, stopped from the page", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    await Authorize(page);
    // A small untrained set in the store; on the NN page its triggers are set to the middle of
    // its scale ("Manual"), so any buy output below the middle is a full buy vote, and the sell
    // level to the scale's end.
    const name = "Auto_1";
    assert.equal(await b.command("nn-set " + name, "nn-set"), "nn-set ok");
    await page.click("[data-page=NN]");
    await Until(page, (n) => Array.isArray(G.NN.List) && G.NN.List.includes(n), name);
    await page.click(`#NNList [data-nn="${name}"]`);
    await Until(page, (n) => !!(G.NN.N[n] && G.NN.N[n].Set && G.NN.N[n].Set.Name === n), name);
    await page.evaluate((n) => {
      const set = JSON.parse(JSON.stringify(G.NN.N[n].Set));
      Object.assign(set, { TriggerAlgorithm: "Manual", TriggerSetBuy: 0, TriggerSetSale: 100 });
      SaveNNSet(set, n);
    }, name);
    await Until(page, (n) => G.NN.N[n].Set.TriggerAlgorithm === "Manual" && G.NN.N[n].Set.TriggerBuy === 0 && G.NN.N[n].Set.TriggerSale === 100, name);
    // Into the bot from the NN page, weight 1.
    await page.waitForSelector("#NNInBot");
    await page.click("#NNInBot");
    await Until(page, (n) => G.Bot.NNWeight && G.Bot.NNWeight[n] === 1, name);

    // The Robot tab: the set with its weight, 100 USDT for the bot.
    await page.click("#MainMenuItems >> text=Trade");
    await page.waitForSelector(`#TradeBot [data-nn="${name}"]`);
    assert.equal(await page.textContent("#TradeBotWeightSum"), "1.0000");
    await TypeInto(page, '#TradeBot [data-field="Q_UserSet"]', "100");
    await Until(page, () => G.Bot.Q_UserSet === 100);

    // Start: the backend starts the bot in real-order mode.
    await page.click("#AutoTradingButton");
    await Until(page, () => G.BotStatusWork === true && document.getElementById("AutoTradingButton").textContent === "Stop", undefined, 60000);
    await b.waitLine((l) => l.includes("Результат проверки: Торговля возможна."));
    // The real-order mode may reach the page in a later "Bot" message than the start.
    await Until(page, () => document.getElementById("AutoTradingState").textContent === "Auto-trading enabled");

    // The first poll after the start runs the pipeline on the newest candle: its buy vote
    // places a LIMIT order for a part of the bot's quote.
    const placed = async (n) => {
      let orders = [];
      for (let i = 0; i < 300 && orders.length < n; i++) {
        orders = await Orders(b);
        if (orders.length < n) await new Promise((r) => setTimeout(r, 100));
      }
      return orders;
    };
    await b.waitLine((l) => l.includes("Сигнал: ПОКУПКА."), 60000);
    let orders = await placed(1);
    assert.deepEqual(orders.map((o) => o.side + ":" + o.status), ["BUY:NEW"]);
    await Until(page, () => Array.isArray(G.Bot.Order) && G.Bot.Order.length === 1);

    // A new candle on the exchange's stream reaches the bot after the pause that follows a
    // signal: its full buy vote is on the page, and a second buy at that candle's close is
    // held back by the price step (5 % below the first, outside the exchange's prices).
    const from = b.lines.length;
    const open = Date.now() - (Date.now() % 60000) + 60000;
    assert.notEqual(await b.command(`kline ETHUSDT ${open} 0`, "kline"), "kline 0");
    const hub = await b.waitLine((l) => /ETHUSDT: [0-9.]+ \(/.test(l), 60000, from);
    const close = Number(/ETHUSDT: ([0-9.]+) \(/.exec(hub)[1]);
    await b.waitLine((l) => l.includes("Сигнал: ПОКУПКА. Цена " + close.toFixed(3)), 60000, from);
    await b.waitLine((l) => l.includes("Отмена сделки! Проверка изменение цены для двух однотипных сделок подряд"), 60000, from);
    await Until(page, (t) => {
      const p = G.Bot.OutSum_B && G.Bot.OutSum_B[G.Bot.OutSum_B.length - 1];
      return p && Number(p.T) === t && p.D === -100;
    }, open);
    assert.deepEqual((await Orders(b)).map((o) => o.side + ":" + o.status), ["BUY:NEW"]);
    assert.equal(await page.evaluate(() => String(G.Bot.Order[0].ID)), orders[0].id);

    // The bot's orders in the Trades tab, working.
    await page.click("#TabOrder");
    await page.click("#TradeOrderRefresh");
    for (const o of orders) {
      await page.waitForSelector(`#TradeOrders [data-cancel="${o.id}"]`);
      assert.equal(await page.textContent(`#TradeOrders [data-order="${o.id}"] [data-cell="6.0"]`), "New");
    }

    // Stop: the bot's process ends and the page shows the stopped bot with its session.
    await page.click("#AutoTradingButton");
    assert.deepEqual((await SentOf(page, "CancelProcess")).map((m) => m.NameProcess), ["Bot"]);
    await b.waitLine((l) => l.includes("   Автоторговля прервана"), 60000);
    await Until(page, () => G.BotStatusWork === false && document.getElementById("AutoTradingButton").textContent === "Resume");
    assert.equal(await page.textContent("#AutoTradingState"), "Auto-trading suspended");
  } catch (e) {
    console.log(b.lines.filter((l) => l.startsWith("log ")).slice(-80).join("\n"));
    throw e;
  } finally {
    await Stop(s);
  }
});
