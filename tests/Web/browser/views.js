"use strict";
// Views that must follow what the backend answers, in headless Chromium against the program's
// own handlers and the loopback exchange: the Trades tab's pair and its empty answers, the
// report of a placed order, the interval editor's pick on the chart, the bot's signals on the
// Trade chart, and the chart's header, read-out and icons.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");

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
  await page.waitForSelector("#TradeBot", { timeout: 30000 });
  return { b, page };
}

async function Stop({ b, page }) {
  if (page) await page.close();
  if (b) await b.stop();
}

const SentOf = async (page, type) => (await page.sent()).filter((m) => m.Type === type);

// The key pair typed into the Authorization tab and confirmed; back on the Trade page.
async function Authorize(page) {
  await page.click("[data-page=Settings]");
  await page.click("#SettingsTabAuthorization");
  await page.locator("#SettingsAPIKey").pressSequentially(ApiKey);
  await page.locator("#SettingsSecretKey").pressSequentially(SecretKey);
  await page.click("#SettingsConfirm");
  await Until(page, () => G.I_Data["Authorization_R"] === true);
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
    await b.waitLine((l) => l.includes("Старт. Обновление информацию по всем ордерам для пары: ETHUSDT"), 10000, 0);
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
    const report = "Ордер создан. ID " + id;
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
