"use strict";
// What the browser itself reports while the page loads, in headless Chromium against the
// program's start-up: a normal load, and the reload the menu's refresh icon makes, leave its
// console without an error or a warning and ask for nothing the server does not have.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, Until } = require("../support/browser.js");

let browser;

test.before(async () => {
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
});

test("a normal load and a reload leave the console without errors or warnings", async () => {
  const b = await Backend.start();
  let page;
  try {
    await b.command("exchange-klines ETHUSDT 1500", "ok");
    page = await browser.context.newPage();
    // Everything from before the first request on: the console, failed requests, answers >= 400.
    const said = [];
    page.on("console", (m) => said.push({ type: m.type(), text: m.text() }));
    page.on("pageerror", (e) => said.push({ type: "error", text: String(e) }));
    page.on("requestfailed", (r) => said.push({ type: "error", text: "failed " + r.url() }));
    page.on("response", (r) => { if (r.status() >= 400) said.push({ type: "error", text: r.status() + " " + r.url() }); });
    const bad = () => said.filter((m) => m.type === "error" || m.type === "warning" || m.text.includes("ОШИБКА"));

    await page.goto(b.url);
    await page.waitForSelector("#TradeBot", { timeout: 60000 });
    // Loaded whole: the account asked for last in the start-up has its answer, and the browser
    // has nothing left to fetch.
    await Until(page, () => G.AI !== undefined);
    await page.waitForLoadState("networkidle");
    assert.deepEqual(bad(), [], JSON.stringify(said));
    assert.ok(said.some((m) => m.text.includes("Все необходимые данные пришли")), "the page's own lines are read");

    // The refresh icon loads the page again.
    const lines = said.length;
    await page.click("#MenuRefresh");
    const end = Date.now() + 60000;
    while (!said.slice(lines).some((m) => m.text.includes("Все необходимые данные пришли"))) {
      assert.ok(Date.now() < end, "loaded again: " + JSON.stringify(said.slice(lines)));
      await new Promise((r) => setTimeout(r, 50));
    }
    await Until(page, () => document.getElementById("TradeBot") && G.AI !== undefined);
    await page.waitForLoadState("networkidle");
    assert.deepEqual(bad(), [], JSON.stringify(said.slice(lines)));
  } finally {
    if (page) await page.close();
    await b.stop();
  }
});
