"use strict";
// The Trade page at 1024 × 768 against the program's handlers and the loopback exchange: the
// manual panel's warning line and its placement report stand in sight, inside the window and
// inside every box that clips them.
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
// every ancestor that clips what overflows it; [] when all of it is seen.
function Unseen(page, selector) {
  return page.evaluate((sel) => {
    const e = document.querySelector(sel);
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
  }, selector);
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
    await page.waitForSelector("#TradeBot", { timeout: 30000 });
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
    await Until(page, () => document.getElementById("ManualWarning").textContent.startsWith("Ордер создан. ID "), undefined, 30000);
    assert.deepEqual(await Unseen(page, "#ManualWarning"), []);
    assert.deepEqual(await Unseen(page, "#ManualCreate"), []);
  } finally {
    if (page) await page.close();
    await b.stop();
  }
});
