"use strict";
// Orders placed by hand as a trader places them, in headless Chromium against the program's own
// handlers and the loopback exchange: the typed price over the redraws that follow an order, the
// Trades tab after a placement, and a cancelled order's dates.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Until, TypeInto } = require("../support/browser.js");
const { SharedBrowser, StartTradePage, StopTradePage: Stop } = require("../support/trade_page.js");

const ApiKey = "o7dersKeyForTheLoopbackExchange".padEnd(64, "A");
const SecretKey = "o7dersSecretOfTheLoopbackExchange".padEnd(64, "S");

const shared = SharedBrowser(test);

// A backend whose exchange serves ETHUSDT's candles and takes the test key pair, stored through
// the Authorization tab; the page is back on the Trade page with the account.
async function Started() {
  const { b, page } = await StartTradePage(shared.browser, ApiKey, SecretKey, { typeKeys: true });
  if (!(await page.evaluate(() => G.AI && Number(G.AI.UpdateTime) > 0))) {
    await page.click("#TabBalance");
    await page.click("#TradeBalanceRefresh");
    await Until(page, () => G.AI && Number(G.AI.UpdateTime) > 0);
    await page.click("#TabBot");
  }
  return { b, page };
}

const SentOf = async (page, type) => (await page.sent()).filter((m) => m.Type === type);
const Field = (page, id) => page.$eval(id, (e) => e.value);

// The ids of the orders placed through the exchange's API so far.
async function Placed(b) {
  const list = (await b.command("exchange-orders", "orders")).slice("orders".length).trim();
  return list === "" ? [] : list.split(",").map((e) => e.split(":")[0]);
}

// Create clicked; resolves once the backend reported the placement and the account update that
// follows it redrew the panel.
async function Create(page, b, count) {
  await page.evaluate(() => { window.__ai = G.AI; });
  await page.click("#ManualCreate");
  let ids = [];
  for (let i = 0; i < 300 && ids.length < count; i++) {
    ids = await Placed(b);
    if (ids.length < count) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(ids.length, count, "the exchange holds the order");
  const id = ids[count - 1];
  const report = await page.evaluate((i) => TxtWith("tt050", i), id);
  await Until(page, (r) => document.getElementById("ManualWarning").textContent === r, report);
  await Until(page, () => G.AI !== window.__ai && document.getElementById("ManualCreate"));
  return id;
}

// The chart's price of the pair, on its tick grid, as the panel proposes it.
const ChartPrice = (page) => page.evaluate(() => ValidPrice(GetEndY("PriceETHUSDT"), "ETHUSDT"));

test("manual trading: a typed price stays over the redraws that follow an order, until Current or the other side", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    await page.click("#TabManualTrading");
    await page.click("#ManualBuy");
    const chart = await ChartPrice(page);
    assert.ok(chart > 0);
    assert.equal(Number(await Field(page, "#ManualPrice")), chart);
    const typed = (Math.round(chart * 90) / 100).toFixed(2);
    assert.notEqual(Number(typed), chart);
    await TypeInto(page, "#ManualPrice", typed);
    await TypeInto(page, "#ManualQuantity", "0.01");
    assert.equal(await page.textContent("#ManualWarning"), "");

    await Create(page, b, 1);
    // The account update after the order redrew the panel: the typed price, not the chart's.
    assert.equal(Number(await Field(page, "#ManualPrice")), Number(typed));
    // A second click places the same order again.
    await Create(page, b, 2);
    const sent = await SentOf(page, "CreateOrder");
    assert.deepEqual(sent.map((m) => [m.Side, Number(m.Price), m.Quantity]), [["BUY", Number(typed), "0.01000000"], ["BUY", Number(typed), "0.01000000"]]);
    assert.equal(Number(await Field(page, "#ManualPrice")), Number(typed));

    // Current gives the chart's price; so does the other side after a typed one; choosing the
    // same side again keeps it.
    await page.click("#ManualCurrent");
    assert.equal(Number(await Field(page, "#ManualPrice")), await ChartPrice(page));
    await TypeInto(page, "#ManualPrice", typed);
    await page.click("#ManualBuy");
    assert.equal(Number(await Field(page, "#ManualPrice")), Number(typed));
    await page.click("#ManualSell");
    assert.equal(Number(await Field(page, "#ManualPrice")), await ChartPrice(page));
  } finally {
    await Stop(s);
  }
});

// The ids of the rows the Trades tab shows, in their order.
const Rows = (page) => page.$$eval("#TradeOrders [data-order]", (es) => es.map((e) => e.dataset.order));
const Cell = (page, id, cell) => page.$eval(`#TradeOrders [data-order="${id}"] [data-cell="${cell}"]`, (e) => e.textContent);

test("Trades tab after a placement: every order of the pair; a cancelled order keeps its dates", async () => {
  const s = await Started();
  const { b, page } = s;
  try {
    const filled = (await b.command("exchange-filled ETHUSDT BUY 1400.00000000 0.50000000", "filled")).slice(7);
    // An order placed before the Trades tab ever showed the pair.
    await page.click("#TabManualTrading");
    await page.click("#ManualBuy");
    const typed = (Math.round((await ChartPrice(page)) * 90) / 100).toFixed(2);
    await TypeInto(page, "#ManualPrice", typed);
    await TypeInto(page, "#ManualQuantity", "0.01");
    const placed = await Create(page, b, 1);

    await page.click("#TabOrder");
    await Until(page, (ids) => ids.every((id) => document.querySelector(`#TradeOrders [data-order="${id}"]`)), [filled, placed])
      .catch(async (e) => { throw new Error(e.message + " rows " + JSON.stringify(await Rows(page))); });
    assert.deepEqual((await Rows(page)).sort(), [filled, placed].sort());

    // The working order cancelled from the tab: its status changes, its dates stay.
    const time = await Cell(page, placed, "0.0");
    const update = await Cell(page, placed, "6.1");
    assert.match(time, /^\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d$/);
    assert.ok(!time.startsWith("1970"), time);
    await page.click(`#TradeOrders [data-cancel="${placed}"]`);
    await Until(page, (id) => {
      const e = document.querySelector(`#TradeOrders [data-order="${id}"] [data-cell="6.0"]`);
      return e && e.textContent === G.L[G.S.L].to023;
    }, placed);
    assert.equal(await Cell(page, placed, "0.0"), time);
    assert.equal(await Cell(page, placed, "6.1"), update);
    assert.deepEqual((await Rows(page)).sort(), [filled, placed].sort());
  } finally {
    await Stop(s);
  }
});
