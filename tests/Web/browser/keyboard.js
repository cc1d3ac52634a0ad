"use strict";
// The Trade page by keyboard alone, in headless Chromium against the program's handlers and the
// loopback exchange: Tab reaches every control in the order the page is read, each shows where
// the focus stands, Enter and Space work them, an order is placed, and Escape in a field brings
// back the value it held.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Until } = require("../support/browser.js");
const { SharedBrowser, StartTradePage, StopTradePage: Stop } = require("../support/trade_page.js");

const ApiKey = "k3yboardKeyForTheLoopbackExchange".padEnd(64, "A");
const SecretKey = "k3yboardSecretOfTheLoopbackExchange".padEnd(64, "S");

const shared = SharedBrowser(test);

// A backend whose exchange serves ETHUSDT's candles and takes the test key pair; the page is on
// the Trade page with the account, the focus on nothing.
async function Started() {
  const { b, page } = await StartTradePage(shared.browser, ApiKey, SecretKey, { typeKeys: true });
  if (!(await page.evaluate(() => G.AI && Number(G.AI.UpdateTime) > 0))) {
    await page.evaluate(() => MessageSend({ Type: "UpdateAI" }));
    await Until(page, () => G.AI && Number(G.AI.UpdateTime) > 0);
  }
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  return { b, page };
}

// The element that has the focus: its id (or the nearest id around it, as "in <id>"), its box,
// whether its focus is drawn, and its text.
const Focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  let a = e;
  while (a && !a.id) a = a.parentElement;
  const r = e.getBoundingClientRect();
  const s = getComputedStyle(e);
  return {
    id: e.id || (a ? "in " + a.id : ""),
    page: e.dataset ? e.dataset.page : undefined,
    box: [r.left, r.top, r.right, r.bottom],
    outline: s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0,
    text: e.textContent.trim(),
  };
});

// Presses Tab until the focus is on an element for which want(focused) holds; every stop on the
// way is returned. Fails after limit presses.
async function TabTo(page, want, limit = 80) {
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const f = await Focused(page);
    stops.push(f);
    if (f && want(f)) return stops;
  }
  throw new Error("not reached with Tab; stops: " + JSON.stringify(stops.map((f) => f && f.id)));
}

const Id = (id) => (f) => f.id === id;

// The stops in a window go as its text is read: down the rows, and along a row from the left.
function ReadingOrder(stops) {
  for (let i = 1; i < stops.length; i++) {
    const [a, b] = [stops[i - 1].box, stops[i].box];
    const sameRow = Math.abs(a[1] - b[1]) < 4;
    assert.ok(sameRow ? b[0] > a[0] : b[1] > a[1], "stop " + stops[i].id + " " + JSON.stringify(b) + " after " + stops[i - 1].id + " " + JSON.stringify(a));
  }
}

const ChartPrice = (page) => page.evaluate(() => ValidPrice(GetEndY("PriceETHUSDT"), "ETHUSDT"));

test("keyboard alone: Tab reaches the page's controls in reading order with the focus drawn, and places an order", { timeout: 180000 }, async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    // From the top of the page: the main menu's items and the tabs of both windows.
    const first = await TabTo(page, (f) => f.page === "Trade");
    const reached = await TabTo(page, Id("TabManualTrading"));
    const ids = first.concat(reached).filter(Boolean).map((f) => f.page || f.id);
    for (const id of ["Trade", "NN", "Settings", "MenuRefresh", "TabBot", "TabBalance", "TabOrder", "TabAutoTrading", "TabManualTrading"]) {
      assert.ok(ids.includes(id), id + " reached with Tab; stops " + JSON.stringify(ids));
    }
    assert.ok(ids.indexOf("TabOrder") < ids.indexOf("TabAutoTrading"), JSON.stringify(ids));
    // (Tab passes the browser's own stop, outside the page, once round.)
    for (const f of first.concat(reached).filter(Boolean)) assert.ok(f.outline, "focus drawn on " + JSON.stringify(f));

    // The bot's tab: its Start button is reached too, and Space opens the tab.
    await page.keyboard.press("Shift+Tab");
    assert.equal((await Focused(page)).id, "TabAutoTrading");
    await page.keyboard.press(" ");
    await page.waitForSelector("#AutoTradingButton");
    await TabTo(page, Id("AutoTradingButton"));
    assert.equal((await Focused(page)).text, await page.evaluate(() => G.L[G.S.L].Start));

    // Back to the manual panel; Enter opens it and the focus stays on its tab.
    await TabTo(page, Id("TabManualTrading"));
    await page.keyboard.press("Enter");
    await page.waitForSelector("#ManualCreate");
    assert.equal((await Focused(page)).id, "TabManualTrading");

    // Through the panel in reading order, every stop with its focus drawn.
    const panel = await TabTo(page, Id("ManualCreate"));
    const order = panel.map((f) => f.id);
    const named = ["in ManualSymbol", "ManualSell", "ManualBuy", "ManualPrice", "ManualCurrent", "ManualQuantity", "ManualAll", "ManualCreate"];
    assert.deepEqual(order.filter((id) => named.includes(id)), named);
    ReadingOrder(panel);
    for (const f of panel) assert.ok(f.outline, "focus drawn on " + f.id);

    // The pair list opens with Enter, its entries are reached, Escape closes it.
    await page.keyboard.press("Shift+Tab");
    while ((await Focused(page)).id !== "in ManualSymbol") await page.keyboard.press("Shift+Tab");
    const closedH = await page.$eval("#ManualSymbol", (e) => e.offsetHeight);
    await page.keyboard.press("Enter");
    assert.ok((await page.$eval("#ManualSymbol", (e) => e.offsetHeight)) > closedH, "the pair list opens");
    await page.keyboard.press("Escape");
    assert.equal(await page.$eval("#ManualSymbol", (e) => e.offsetHeight), closedH);
    assert.equal((await Focused(page)).id, "in ManualSymbol");

    // Buy with Space: the panel is drawn again, the focus stays on Buy.
    await TabTo(page, Id("ManualBuy"));
    await page.keyboard.press(" ");
    await Until(page, () => G.T.Side === "BUY");
    assert.equal((await Focused(page)).id, "ManualBuy");

    // Current with Enter gives the chart's price; then a price and an amount typed key by key.
    const chart = await ChartPrice(page);
    const typed = (Math.round(chart * 95) / 100).toFixed(2);
    assert.notEqual(Number(typed), chart);
    await TabTo(page, Id("ManualCurrent"));
    await page.keyboard.press("Enter");
    assert.equal(Number(await page.$eval("#ManualPrice", (e) => e.value)), chart);
    await page.keyboard.press("Shift+Tab");
    assert.equal((await Focused(page)).id, "ManualPrice");
    await page.keyboard.press("Control+A");
    await page.keyboard.type(typed);
    await TabTo(page, Id("ManualQuantity"));
    await page.keyboard.press("Control+A");
    await page.keyboard.type("0.02");
    await TabTo(page, Id("ManualCreate"));
    assert.equal(await page.textContent("#ManualWarning"), "");
    await page.keyboard.press("Enter");

    const placedWords = await page.evaluate(() => G.L[G.S.L].tt050.split("{0}")[0]);
    await Until(page, (t) => document.getElementById("ManualWarning").textContent.startsWith(t), placedWords, 60000);
    const sent = (await page.sent()).filter((m) => m.Type === "CreateOrder");
    assert.deepEqual(sent.map((m) => [m.Symbol, m.Side, Number(m.Price), m.Quantity]), [["ETHUSDT", "BUY", Number(typed), "0.02000000"]]);
    const placed = (await b.command("exchange-orders", "orders")).slice("orders".length).trim();
    assert.notEqual(placed, "", "the exchange holds the order");
  } finally {
    await Stop(s);
  }
});

test("Escape in a field brings back the value it held; leaving it then sends nothing", { timeout: 180000 }, async () => {
  const s = await Started();
  const { page } = s;
  try {
    await TabTo(page, Id("TabManualTrading"));
    await page.keyboard.press("Enter");
    await page.waitForSelector("#ManualCreate");
    await TabTo(page, Id("ManualBuy"));
    await page.keyboard.press(" ");
    await Until(page, () => G.T.Side === "BUY");

    // A number field: the price shown before the typing comes back, and stays after Tab.
    await TabTo(page, Id("ManualPrice"));
    const held = await page.$eval("#ManualPrice", (e) => e.value);
    await page.keyboard.press("End");
    await page.keyboard.type("77");
    assert.equal(await page.$eval("#ManualPrice", (e) => e.value), held + "77");
    await page.keyboard.press("Escape");
    assert.equal(await page.$eval("#ManualPrice", (e) => e.value), held);
    await page.keyboard.press("Tab");
    assert.equal(await page.$eval("#ManualPrice", (e) => e.value), held);
    assert.equal(await page.evaluate(() => String(G.T.Price)), String(Number(held)));
    assert.equal(await page.evaluate(() => !!G.T.PriceChosen), false);

    // A value typed and taken is the one Escape brings back later.
    const typed = (Number(held) - 1).toFixed(2);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Control+A");
    await page.keyboard.type(typed);
    await page.keyboard.press("Enter");
    await page.keyboard.type("5");
    await page.keyboard.press("Escape");
    assert.equal(Number(await page.$eval("#ManualPrice", (e) => e.value)), Number(typed));

    // A text field: the API key field on the Settings page.
    await page.click("[data-page=Settings]");
    await page.click("#SettingsTabAuthorization");
    const key = page.locator("#SettingsAPIKey");
    await key.focus();
    const before = await key.inputValue();
    await page.keyboard.type("abc");
    assert.equal(await key.inputValue(), before + "abc");
    await page.keyboard.press("Escape");
    assert.equal(await key.inputValue(), before);
  } finally {
    await Stop(s);
  }
});
