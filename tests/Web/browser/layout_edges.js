"use strict";
// The pages at 1024 × 768 against the program's handlers and the loopback exchange: the manual
// panel's warning line and its placement report, the pairs table's last column, the chart's
// legend stand in sight, inside the window and inside every box that clips them.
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

// The part of the element's box that is not in sight: its box against the window and against
// every ancestor that clips what overflows it; [] when all of it is seen. The element: the first
// for selector, or with text the first element under it whose own text is that text.
function Unseen(page, selector, text) {
  return page.evaluate(([sel, txt]) => {
    let e = document.querySelector(sel);
    if (e && txt !== undefined) e = [e, ...e.querySelectorAll("*")].find((c) => c.children.length === 0 && c.textContent === txt);
    if (!e) return ["missing"];
    const r = e.getBoundingClientRect();
    const out = [];
    const inside = (b, name) => {
      if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5 || r.left < b.left - 0.5 || r.right > b.right + 0.5)
        out.push(name + " " + JSON.stringify([r.left, r.top, r.right, r.bottom]) + " outside " + JSON.stringify([b.left, b.top, b.right, b.bottom]));
    };
    inside({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }, "window");
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") inside(a.getBoundingClientRect(), a.id || a.tagName);
    }
    return out;
  }, [selector, text]);
}

// A backend with ETHUSDT's and BTCUSDT's candles, the page open on it at 1024 × 768.
async function Small(b) {
  await b.command("exchange-klines ETHUSDT 1500", "ok");
  await b.command("exchange-klines BTCUSDT 1500", "ok");
  const page = await OpenPage(browser);
  await page.setViewportSize({ width: 1024, height: 768 });
  await page.goto("http://localhost:" + b.port + "/");
  await page.waitForSelector("#TradeBot", { timeout: 60000 });
  return page;
}

test("1024 × 768: the manual panel's warning and its placement report in sight", { timeout: 120000 }, async () => {
  const b = await Backend.start();
  let page;
  try {
    await b.command("exchange-klines ETHUSDT 1500", "ok");
    await b.command("exchange-keys " + ApiKey + " " + SecretKey, "ok");
    page = await OpenPage(browser);
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.goto("http://localhost:" + b.port + "/");
    await page.waitForSelector("#TradeBot", { timeout: 60000 });
    await TypeKeyPair(page, ApiKey, SecretKey);
    await page.click("[data-page=Trade]");
    await page.waitForSelector("#TradeBot");
    if (!(await page.evaluate(() => G.AI && G.AI.UpdateTime))) {
      await page.evaluate(() => MessageSend({ Type: "UpdateAI" }));
      await Until(page, () => G.AI && Number(G.AI.UpdateTime) > 0);
    }
    await page.click("#TabManualTrading");
    // Before a side is chosen the warning says why Create is grey.
    await Until(page, () => document.getElementById("ManualWarning").textContent !== "");
    assert.deepEqual(await Unseen(page, "#ManualWarning"), []);
    await page.click("#ManualBuy");
    await page.click("#ManualCurrent");
    await page.click("#ManualAll");
    await page.click("#ManualCreate");
    await Until(page, () => document.getElementById("ManualWarning").textContent.startsWith(G.L[G.S.L].tt050.split("{0}")[0]), undefined, 60000);
    assert.deepEqual(await Unseen(page, "#ManualWarning"), []);
    assert.deepEqual(await Unseen(page, "#ManualCreate"), []);
  } finally {
    if (page) await page.close();
    await b.stop();
  }
});

test("1024 × 768: the pairs table wider than its tab scrolls sideways by a bar in sight, to its last column", { timeout: 120000 }, async () => {
  const b = await Backend.start();
  let page;
  try {
    page = await Small(b);
    await page.click("[data-page=Settings]");
    await page.click("#SettingsTabSimbols");
    await Until(page, () => document.querySelectorAll("#SimbolsRows .zsr").length >= 2);
    const lastHead = "#SimbolsHeader > :last-child";
    const lastCell = "#SimbolsRows .zsr .zs14";
    assert.equal(await page.textContent(lastHead), await page.evaluate(() => G.L[G.S.L].ss140.replace("<br>", "")));
    assert.notDeepEqual(await Unseen(page, lastHead), [], "the table is wider than the tab");
    // The bar is in sight; dragged to its right end, it brings the last column into sight.
    const bar = "#SettingsTab [role=slider][aria-orientation=horizontal]";
    assert.deepEqual(await Unseen(page, bar), []);
    const r = await page.$eval(bar, (e) => { const b = e.getBoundingClientRect(); return { l: b.left, r: b.right, y: (b.top + b.bottom) / 2 }; });
    await page.mouse.move(r.l + 5, r.y);
    await page.mouse.down();
    await page.mouse.move((r.l + r.r) / 2, r.y, { steps: 3 });
    await page.mouse.move(r.r - 1, r.y, { steps: 3 });
    await page.mouse.up();
    assert.deepEqual(await Unseen(page, lastHead), []);
    assert.deepEqual(await Unseen(page, lastCell), []);
  } finally {
    if (page) await page.close();
    await b.stop();
  }
});

test("1024 × 768: with the chart settings open the legend names every shown series, a newly added pair's too", { timeout: 120000 }, async () => {
  const b = await Backend.start();
  let page;
  try {
    page = await Small(b);
    await page.click("#TradeChart >> text=" + (await page.evaluate(() => ChartDict("m3"))));
    await page.waitForSelector("#ChartAddSymbol");
    await page.click("#ChartAddSymbol [role=button]:not([tabindex='-1'])");
    await page.click("#ChartAddSymbol >> text=BTCUSDT");
    await page.click("#ChartAddPrice");
    await Until(page, () => G.C.S.Display.includes("PriceBTCUSDT") && G.C.N.PriceBTCUSDT.Data.N > 0, undefined, 60000);
    await Until(page, () => {
      const names = G.C.S.Display.filter((k) => G.C.N[k]).map((k) => ChartSeriesName(G.C.N[k]));
      return names.every((n) => [...G.C.DivTop.querySelectorAll("*")].some((e) => e.textContent === n));
    });
    const names = await page.evaluate(() => G.C.S.Display.filter((k) => G.C.N[k]).map((k) => ChartSeriesName(G.C.N[k])));
    assert.ok(names.length >= 4 && names.some((n) => n.startsWith("BTCUSDT")), JSON.stringify(names));
    for (const n of names) assert.deepEqual(await Unseen(page, "#ChartHeader", n), [], n);
  } finally {
    if (page) await page.close();
    await b.stop();
  }
});
