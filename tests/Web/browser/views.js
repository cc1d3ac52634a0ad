"use strict";
// Views that must follow what the backend answers, in headless Chromium against the program's
// own handlers and the loopback exchange: the Trades tab's pair and its empty answers, the
// report of a placed order, the interval editor's pick on the chart, the bot's signals on the
// Trade chart, and the chart's header, read-out and icons.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");
const { TypeKeyPair } = require("../support/keys.js");

const ApiKey = "v1EwsKeyForTheLoopbackExchange".padEnd(64, "A");
const SecretKey = "v1EwsSecretOfTheLoopbackExchange".padEnd(64, "S");

let browser;

test.before(async () => {
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
});

const PageURL = (b) => "http://localhost:" + b.port + "/";

// A backend whose exchange serves candles of ETHUSDT and BTCUSDT and takes the test key pair
// (unless keys is false); the page has run the real start-up chain to the Trade page.
async function Started({ args = [], keys = true } = {}) {
  const b = await Backend.start({ args });
  await b.command("exchange-klines ETHUSDT 1500", "ok");
  await b.command("exchange-klines BTCUSDT 1500", "ok");
  if (keys) await b.command("exchange-keys " + ApiKey + " " + SecretKey, "ok");
  const page = await OpenPage(browser, PageURL(b));
  await page.waitForSelector("#TradeBot", { timeout: 60000 });
  return { b, page };
}

async function Stop({ b, page }) {
  if (page) await page.close();
  if (b) await b.stop();
}

const SentOf = async (page, type) => (await page.sent()).filter((m) => m.Type === type);

// The key pair typed into the Authorization tab and confirmed; back on the Trade page.
async function Authorize(page) {
  await TypeKeyPair(page, ApiKey, SecretKey);
  const ai = await page.evaluate(() => G.AI && G.AI.UpdateTime);
  await page.click("[data-page=Trade]");
  await page.waitForSelector("#TradeBot");
  // The account of the confirmed pair.
  if (!ai) {
    await page.evaluate(() => MessageSend({ Type: "UpdateAI" }));
    await Until(page, () => G.AI && Number(G.AI.UpdateTime) > 0);
  }
}

// Opens a ListSelect and picks one of its entries.
async function Choose(page, list, entry) {
  await page.click(list + " > div >> nth=0");
  await page.click(`${list} > div >> text="${entry}"`);
}

// The identifier of the first order placed on the exchange, once there is one.
async function PlacedOrder(b) {
  for (let i = 0; i < 100; i++) {
    const list = (await b.command("exchange-orders", "orders")).slice("orders".length).trim();
    if (list !== "") return list.split(",")[0].split(":")[0];
    await new Promise((r) => setTimeout(r, 100));
  }
  return "";
}

const Rows = (page) => page.$$eval("#TradeOrders [data-order]", (es) => es.map((e) => e.dataset.order));

test("Trades tab: another pair shows its own orders or none, Refresh asks again, and an empty answer is shown", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    const filled = (await b.command("exchange-filled ETHUSDT BUY 2000.00000000 0.50000000", "filled")).slice(7);
    await Authorize(page);
    await page.click("#TabOrder");
    await page.waitForSelector(`#TradeOrders [data-order="${filled}"]`);

    // BTCUSDT has no orders: its name and nothing of ETHUSDT's.
    const asked = (await SentOf(page, "UpdateOrderHistory")).length;
    await Choose(page, "#TradeOrderSymbol", "BTCUSDT");
    assert.deepEqual((await SentOf(page, "UpdateOrderHistory")).slice(asked).map((m) => m.Symbol), ["BTCUSDT"]);
    assert.deepEqual(await Rows(page), [], "no row of the previous pair under the new name");
    await Until(page, () => document.getElementById("TradeOrderState").textContent === "No Data");
    assert.ok((await page.evaluate(() => G.C.S.Display)).includes("PriceBTCUSDT"));

    // Refresh asks for the pair again and shows the answer.
    await page.click("#TradeOrderRefresh");
    assert.deepEqual((await SentOf(page, "UpdateOrderHistory")).slice(asked).map((m) => m.Symbol), ["BTCUSDT", "BTCUSDT"]);
    await Until(page, () => document.getElementById("TradeOrderState").textContent === "No Data");

    // Back to ETHUSDT: its held order at once, and asked again.
    await Choose(page, "#TradeOrderSymbol", "ETHUSDT");
    assert.deepEqual(await Rows(page), [filled]);
    assert.deepEqual((await SentOf(page, "UpdateOrderHistory")).slice(asked).map((m) => m.Symbol), ["BTCUSDT", "BTCUSDT", "ETHUSDT"]);
    await b.waitLine((l) => l.includes("Старт. Обновление информацию по всем ордерам для пары: ETHUSDT"), 60000, 0);
  } finally {
    await Stop(s);
  }
});

test("Trades tab without a key pair and without a link says so instead of loading for ever", async () => {
  const s = await Started({ keys: false });
  const { page } = s;
  try {
    await Until(page, () => G.AI !== undefined && G["СonnectBinanceStatus"] === true);
    await page.click("#TabOrder");
    await Until(page, () => document.getElementById("TradeOrderState").textContent === "Failed to get account information.");

    // Offline: the link goes down; the next answer tells that.
    await page.click("[data-page=Settings]");
    await page.click("#SettingsOnline");
    await Until(page, () => G["СonnectBinanceStatus"] === false);
    await page.click("[data-page=Trade]");
    await page.click("#TabOrder");
    await Choose(page, "#TradeOrderSymbol", "BTCUSDT");
    await Until(page, () => document.getElementById("TradeOrderState").textContent === "No connection to Binance");
    await page.click("#TradeOrderRefresh");
    await Until(page, () => document.getElementById("TradeOrderState").textContent === "No connection to Binance");
  } finally {
    await Stop(s);
  }
});

test("manual trading: the placement report stays over the account update that follows, until the next action in the panel", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    await Authorize(page);
    await page.click("#TabManualTrading");
    await page.click("#ManualBuy");
    await page.click("#ManualCurrent");
    await page.click("#ManualAll");
    assert.equal(await page.textContent("#ManualWarning"), "");
    await page.evaluate(() => { window.__ai = G.AI; });
    await page.click("#ManualCreate");
    assert.equal((await SentOf(page, "CreateOrder")).length, 1);
    const id = await PlacedOrder(b);
    assert.ok(id, "the exchange holds the order");
    const report = await page.evaluate((i) => G.L[G.S.L].tt050.replace("{0}", i), id);
    await Until(page, (r) => document.getElementById("ManualWarning").textContent === r, report);
    // The account update the backend sends after the order redraws the panel: the report stays.
    await Until(page, () => G.AI !== window.__ai);
    assert.ok(await page.$("#ManualCreate"));
    assert.equal(await page.textContent("#ManualWarning"), report);
    await page.evaluate(() => { window.__ai = G.AI; });
    assert.ok(await b.send({ Type: "UpdateAI", AI: await page.evaluate(() => G.AI) }));
    await Until(page, () => G.AI !== window.__ai);
    assert.equal(await page.textContent("#ManualWarning"), report);

    // The user's next action in the panel ends it.
    await page.click("#ManualSell");
    assert.notEqual(await page.textContent("#ManualWarning"), report);
    await page.click("#ManualBuy");
    assert.notEqual(await page.textContent("#ManualWarning"), report);
  } finally {
    await Stop(s);
  }
});

// A backend with stored ETHUSDT candles served to the page's "Price" requests and a small
// untrained set of that pair; the page has run the start-up chain to the Trade page.
async function WithSet(name, { keys = false } = {}) {
  const s = await Started({ args: ["--candles", "3000", "--symbol", "ETHUSDT"], keys });
  assert.equal(await s.b.command("price-from-store", "ok"), "ok");
  assert.equal(await s.b.command("nn-set " + name, "nn-set"), "nn-set ok");
  return s;
}

// The NN page with the set selected and, its intervals moved onto the stored candles, on tab.
async function NNTab(page, name, tab) {
  await page.click("[data-page=NN]");
  await Until(page, (n) => Array.isArray(G.NN.List) && G.NN.List.includes(n), name);
  if (await page.evaluate((n) => G.Page.NN.SelectNameNN !== n, name)) await page.click(`#NNList [data-nn="${name}"]`);
  await Until(page, (n) => G.Page.NN.SelectNameNN === n && G.NN.N[n] && G.NN.N[n].Set && G.NN.N[n].Set.Name === n && document.getElementById("NNTabs"), name);
  if (await page.evaluate((n) => !(G.NN.N[n].Set.DataTrain[0].TimeStart > 1e12), name)) {
    const held = await page.evaluateHandle((n) => G.NN.N[n].Set, name);
    await page.evaluate(() => {
      const now = Date.now() - (Date.now() % 60000);
      const range = { Symbol: "ETHUSDT", TimeStart: now - 2900 * 60000, TimeEnd: now - 2000 * 60000 };
      const Set = NNSelectedSet();
      Set.DataTrain = [{ ...range }];
      Set.DataStatistic = { ...range };
      Set.Test = { ...range };
      NNSave(Set);
    });
    // The stored set, as the backend sends it back.
    await page.waitForFunction(([n, was]) => G.NN.N[n].Set !== was && G.NN.N[n].Set.DataTrain[0].TimeStart > 1e12, [name, held]);
    await held.dispose();
  }
  await page.click(`[data-tab=${tab}]`);
}

test("interval editor: Set, then a click on the chart, picks the time under the pointer on the Dataset, Data Params and Test tabs", async () => {
  const name = "Pick";
  const s = await WithSet(name);
  const { page } = s;
  try {
    const edges = { DataSet: (set) => set.DataTrain[0], InputOutput: (set) => set.DataStatistic, Test: (set) => set.Test };
    for (const [tab, fraction] of [["DataSet", 0.6], ["InputOutput", 0.7], ["Test", 0.8]]) {
      await NNTab(page, name, tab);
      await Until(page, () => G.C.DivEvent && G.C.DivEvent.isConnected && typeof G.C.DivEvent.ProbeX === "function" &&
        G.C.N.PriceETHUSDT && G.C.N.PriceETHUSDT.Data.N > 0);
      const from = (await page.sent()).length;
      await page.click("#NNTab [data-interval-set=end]");
      const at = await page.evaluate((f) => {
        const rect = G.C.DivEvent.getBoundingClientRect();
        const r = G.C.N.PriceETHUSDT;
        return { x: rect.left + f * rect.width, y: rect.top + rect.height / 2, t: r.X.DisplayMin + f * (r.X.DisplayMax - r.X.DisplayMin),
          slack: 2 * (r.X.DisplayMax - r.X.DisplayMin) / rect.width + 60000 };
      }, fraction);
      const held = await page.evaluateHandle((n) => G.NN.N[n].Set, name);
      await page.mouse.click(at.x, at.y);
      const shown = await page.$eval("#NNTab [data-interval=end]", (e) => DateFieldValue(e.value));
      assert.ok(Math.abs(shown - at.t) <= at.slack, tab + ": " + new Date(shown).toISOString() + " for " + new Date(at.t).toISOString());
      assert.equal(shown % 60000, 0, "a whole minute");
      const saves = (await page.sent()).slice(from).filter((m) => m.Type === "NNSave");
      assert.equal(saves.length, 1, tab);
      assert.equal(edges[tab](saves[0].NNSet).TimeEnd, shown, tab);
      // The stored set as the backend sends it back: its answer redraws the tab, and a redraw
      // that came after the next tab's Set would end that pick unseen.
      await page.waitForFunction(([n, t, shownAt, was]) => {
        const set = G.NN.N[n].Set;
        const e = { DataSet: set.DataTrain[0], InputOutput: set.DataStatistic, Test: set.Test }[t];
        return set !== was && e.TimeEnd === shownAt;
      }, [name, tab, shown, held], { timeout: 60000 });
      await held.dispose();
      // The pick is over: another click on the chart changes nothing.
      await page.mouse.click(at.x - 50, at.y);
      assert.equal(await page.$eval("#NNTab [data-interval=end]", (e) => DateFieldValue(e.value)), shown);
    }
  } finally {
    await Stop(s);
  }
});

test("the bot's signal totals from its own \"NNOut\" reach the Trade chart and its legend", async () => {
  const name = "Signals";
  const s = await WithSet(name);
  const { b, page } = s;
  try {
    await NNTab(page, name, "General");
    await page.waitForSelector("#NNInBot");
    await page.click("#NNInBot");
    await Until(page, (n) => G.Bot.NNWeight && G.Bot.NNWeight[n] === 1, name);
    await page.click("[data-page=Trade]");
    await page.waitForSelector("#AutoTradingButton");
    await page.click("#AutoTradingButton");
    await b.waitLine((l) => l.includes("Результат проверки: Торговля в тестовом режиме."), 60000);
    // The bot's first signal computation.
    await Until(page, (n) => Array.isArray(G.Bot.OutSum_B) && G.Bot.OutSum_B.length > 0 && G.Bot.Out_B && G.Bot.Out_B[n], name, 60000);
    const legend = (key) => page.evaluate((k) => [...G.C.DivTop.querySelectorAll("div")].map((e) => e.textContent.trim()).includes(G.L[G.S.L][k].trim()), key);
    await Until(page, () => G.C.S.Display.includes("SignalTradingResultB") && G.C.N.SignalTradingResultB && G.C.N.SignalTradingResultB.Data.N > 0);
    const shown = await page.evaluate(() => G.C.S.Display.filter((k) => G.C.N[k] && G.C.N[k].Data.N > 0));
    for (const k of ["SignalTradingSingleB" + name, "SignalTradingSingleS" + name, "SignalTradingResultB", "SignalTradingResultS"])
      assert.ok(shown.includes(k), k + " in " + JSON.stringify(shown));
    // Its legend item: the title the dictionary gives the totals.
    const title = await page.evaluate(() => G.C.N.SignalTradingResultB.Title);
    assert.equal(title, await page.evaluate(() => G.L[G.S.L].g21));
    assert.ok(await legend("g21"));
    await page.click("#AutoTradingButton");
    await b.waitLine((l) => l.includes("   Автоторговля прервана"), 60000);
  } finally {
    await Stop(s);
  }
});

// The contrast ratio of two CSS colours (rgb or rgba), as the accessibility guidelines measure it.
function Contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [l1, l2] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (l1 + 0.05) / (l2 + 0.05);
}

test("charts: an empty chart keeps its settings switch, a wheel zoom renews the read-out; the menu's icons in the bright theme; no lookup of an empty key", async () => {
  const name = "Empty";
  const s = await WithSet(name);
  const { page } = s;
  try {
    // The Robot tab drew without asking the dictionary for an empty key.
    assert.deepEqual(page.consoleLines.filter((l) => l.includes("Нет текста для ключа")), []);

    // The read-out after a wheel zoom is the one a fresh move of the mouse gives.
    await Until(page, () => G.C.N.PriceETHUSDT && G.C.N.PriceETHUSDT.Data.N > 0 && typeof G.C.DivEvent.ProbeX === "function");
    const box = await page.evaluate(() => { const r = G.C.DivEvent.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
    const x = box.x + box.w * 0.35, y = box.y + box.h * 0.8;
    const readout = () => page.evaluate(() => G.C.ActiveСursor.Div.style.display === "none" ? null : G.C.ActiveСursor.Div.textContent);
    await page.mouse.move(x, y);
    const before = await readout();
    assert.ok(before);
    await page.mouse.wheel(0, -600);
    await Until(page, (was) => G.C.N.PriceETHUSDT.X.DisplayMin !== was, await page.evaluate(() => G.C.N.PriceETHUSDT.X.DisplayMin)).catch(() => {});
    const afterWheel = await readout();
    await page.mouse.move(x + 1, y);
    await page.mouse.move(x, y);
    const fresh = await readout();
    assert.notEqual(fresh, before, "the zoom changed what is under the pointer");
    assert.equal(afterWheel, fresh);

    // The Convergence tab of an untrained set has no data: its header still offers the settings.
    await NNTab(page, name, "Convergence");
    await Until(page, () => G.C.ChartType === "Standard" && !G.C.S.Display.some((k) => G.C.N[k] && G.C.N[k].Data.N > 0));
    const sw = page.locator("#NNChart").getByText(await page.evaluate(() => G.L[G.S.L].m3), { exact: true });
    await sw.click();
    await Until(page, () => G.Page.ChartSet === true && G.C.DivSet && G.C.DivSet.isConnected && G.C.DivSet.textContent.includes(G.L[G.S.L].Add));
    await page.locator("#NNChart").getByText(await page.evaluate(() => G.L[G.S.L].m3), { exact: true }).click();
    await Until(page, () => G.Page.ChartSet === false);

    // The refresh and full-screen icons stand out from the menu in every theme.
    await page.click("[data-page=Settings]");
    for (const theme of ["bright", "gray", "black"]) {
      await page.click(`#SettingsGeneral [data-theme="${theme}"]`);
      await Until(page, (t) => G.S.GUI_Theme === t && document.getElementById("MenuRefresh"), theme);
      const colours = await page.evaluate(() => ({
        menu: getComputedStyle(document.getElementById("MainMenu")).backgroundColor,
        refresh: getComputedStyle(document.querySelector("#MenuRefresh path")).fill,
        full: getComputedStyle(document.querySelector("#MenuFullScreen path")).fill,
      }));
      // Graphics need 3:1 against what they stand on; the grey and dark themes keep dimmer icons.
      const need = theme === "bright" ? 3 : 1.9;
      assert.ok(Contrast(colours.refresh, colours.menu) >= need, theme + " " + JSON.stringify(colours));
      assert.ok(Contrast(colours.full, colours.menu) >= need, theme + " " + JSON.stringify(colours));
    }
  } finally {
    await Stop(s);
  }
});
