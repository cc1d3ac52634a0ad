"use strict";
// What the page tells when the program is out of its reach or the account is not known: the
// program ended under a page whose bot works, a page replaced by a newer one, a reload whose
// address no longer opens the socket; the account before a key pair, after one, and after a
// refresh the exchange refused. Each in both languages, in the program's own words.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Until, TypeInto, OpenPage } = require("../support/browser.js");
const { SharedBrowser, StartTradePage, StopTradePage: Stop, Language } = require("../support/trade_page.js");
const { TypeKeyPair } = require("../support/keys.js");

const ApiKey = "l1nkKeyForTheLoopbackExchange".padEnd(64, "A");
const SecretKey = "l1nkSecretOfTheLoopbackExchange".padEnd(64, "S");

const shared = SharedBrowser(test);

const Text = (page, sel) => page.textContent(sel);
const Words = (page, lang, key) => page.evaluate(([l, k]) => G.L[l][k], [lang, key]);
const NoticeKeys = (page) => page.$$eval("#LinkLost [data-key]", (els) => els.map((e) => e.dataset.key));

test("the program ends under a page whose bot works: the page says so at once, claims nothing live, and a typed order is not sent", async () => {
  const s = await StartTradePage(shared.browser, ApiKey, SecretKey, { typeKeys: true });
  const { b, page } = s;
  try {
    // The bot works (as the backend reports it) and a set trains.
    const bot = await page.evaluate(() => JSON.parse(JSON.stringify(G.Bot)));
    const working = { ...bot, StatusSession: true, StatusCreateOrder: true, TimeStartWork: Date.now() - 5000, TimeDurationSession: 0 };
    assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: true, StatusWaitConnect: false, Bot: working }));
    assert.ok(await b.send({ Type: "InfoGUI", ID: "NNListTraining", Data: ["SetA"] }));
    await Until(page, () => document.getElementById("AutoTradingState").textContent === G.L[G.S.L].ta013);
    await Until(page, () => getComputedStyle(document.getElementById("MenuTraining")).display !== "none");
    assert.ok(await page.isVisible("#MenuLinkUp"));
    assert.notEqual(await Text(page, "#AutoTradingTime"), "");

    // The program ends.
    assert.equal((await b.quit()).code, 0);
    await page.waitForSelector("#LinkLost", { timeout: 60000 });
    assert.deepEqual(await NoticeKeys(page), ["lk010", "lk013"]);
    assert.equal(await Text(page, '#LinkLost [data-key="lk010"]'), await Words(page, "en", "lk010"));
    assert.equal(await page.isVisible("#MenuLinkUp"), false, "no link mark the page cannot know");
    assert.equal(await page.isVisible("#MenuLinkDown"), false);
    assert.equal(await page.isVisible("#MenuTraining"), false, "no training the page cannot know");
    assert.equal(await Text(page, "#AutoTradingState"), await Words(page, "en", "ta016"));
    assert.equal(await Text(page, "#AutoTradingTime"), "", "no working time counted on");
    assert.equal(await page.$eval("#AutoTradingButton", (e) => e.dataset.enabled), "0");

    // Stop answers that it cannot; nothing goes out.
    const sent = (await page.sent()).length;
    await page.click("#AutoTradingButton");
    await page.waitForSelector("#LinkLostRefused");
    assert.equal(await Text(page, "#LinkLostRefused"), await Words(page, "en", "lk020"));

    // A manual order typed key by key, then Create: said beside the button and on the notice.
    await page.click("#TabManualTrading");
    await page.click("#ManualBuy");
    await TypeInto(page, "#ManualPrice", "2000");
    await TypeInto(page, "#ManualQuantity", "0.01");
    await page.click("#ManualCreate");
    assert.equal(await Text(page, "#ManualWarning"), await Words(page, "en", "lk020"));
    assert.equal(await page.$eval("#ManualWarning", (e) => e.dataset.report), "failure");
    assert.ok(await page.isVisible("#LinkLostRefused"));
    assert.equal((await page.sent()).length, sent, "nothing was given to the closed socket");
    assert.ok(!page.consoleLines.some((l) => l.includes("CLOSING or CLOSED")), "no send on the closed socket");

    // In Russian the same (the language chosen on the page, whose save is refused too).
    await Language(page, "ru");
    assert.equal(await Text(page, '#LinkLost [data-key="lk010"]'), await Words(page, "ru", "lk010"));
    await page.click("#TabAutoTrading");
    assert.equal(await Text(page, "#AutoTradingState"), await Words(page, "ru", "ta016"));
  } finally {
    await Stop(s);
  }
});

test("a page replaced by a newer one says so; a reload whose address no longer opens the socket says to start the program and open its new address, in the tab's language", async () => {
  const s = await StartTradePage(shared.browser, ApiKey, SecretKey);
  const { b, page } = s;
  let newer;
  try {
    newer = await OpenPage(shared.browser, b.url);
    await newer.waitForSelector("#TradeBot", { timeout: 60000 });
    await page.waitForSelector("#LinkLost", { timeout: 60000 });
    assert.deepEqual(await NoticeKeys(page), ["lk011"]);
    assert.ok(!(await newer.$("#LinkLost")), "the newer page is connected");

    // An address of an earlier run: the page's own, with a token no longer taken.
    const stale = b.url.replace(/token=[^&]*/, "token=" + "0".repeat(32));
    for (const lang of ["en", "ru"]) {
      if (lang === "ru") {
        // The tab's language is the one the page last had.
        await page.goto(b.url);
        await page.waitForSelector("#TradeBot", { timeout: 60000 });
        await Language(page, "ru");
      }
      await page.goto(stale);
      await page.waitForSelector("#LinkLost", { timeout: 60000 });
      assert.deepEqual(await NoticeKeys(page), ["lk012"]);
      assert.equal(await Text(page, "#LinkLost"), await Words(page, lang, "lk012"), lang);
    }
  } finally {
    if (newer) await newer.close();
    await Stop(s);
  }
});

test("the account: not known before a key pair, brought by a confirmed pair, and a refused refresh says why and how old the figures are", async () => {
  const s = await StartTradePage(shared.browser, ApiKey, SecretKey);
  const { b, page } = s;
  try {
    await Until(page, () => G.AI !== undefined && G.AIError && G.AIError.Reason === "NoKeys");
    for (const lang of ["en", "ru"]) {
      await page.evaluate((l) => { G.S.L = l; DrawApplication(); }, lang);
      await page.click("#TabBalance");
      assert.equal(await Text(page, "#TradeBalanceState"), await Words(page, lang, "tw120"), lang);
      assert.equal(await Text(page, "#TradeBalanceError"), await Words(page, lang, "tw121"), lang);
      assert.equal(await page.$("[data-info=tw112]"), null, "no 1970 date");
      await page.click("#TabManualTrading");
      assert.equal(await Text(page, "#ManualTradingState"), await Words(page, lang, "tw120"), lang);
      await page.click("#TabBot");
      await page.click("#TabAutoTrading");
    }
    await page.evaluate(() => { G.S.L = "en"; DrawApplication(); });

    // A confirmed pair brings the account without Refresh.
    const asked = (await page.sent()).filter((m) => m.Type === "UpdateAI").length;
    await TypeKeyPair(page, ApiKey, SecretKey);
    await Until(page, () => G.AI && Number(G.AI.UpdateTime) > 0 && G.AIError === null);
    assert.equal((await page.sent()).filter((m) => m.Type === "UpdateAI").length, asked, "the page did not ask");
    await page.click("[data-page=Trade]");
    await page.click("#TabBalance");
    await page.waitForSelector('#TradeBalanceAssets [data-asset="USDT"]');
    assert.equal(await page.$("#TradeBalanceError"), null);

    // The exchange's clock steps: the refresh is refused (-1021); the stored figures stay, with
    // the exchange's reason and their age.
    assert.equal(await b.command("exchange-clock 3600000", "ok"), "ok");
    await page.click("#TradeBalanceRefresh");
    await Until(page, () => G.AIError !== null);
    for (const lang of ["en", "ru"]) {
      await page.evaluate((l) => { G.S.L = l; DrawApplication(); }, lang);
      await page.waitForSelector("#TradeBalanceError");
      const shown = await Text(page, "#TradeBalanceError");
      const [why, age] = await page.evaluate((l) => [G.L[l].tw122.replace("{0}", ""), G.L[l].tw123.split("{0}")[0]], lang);
      assert.ok(shown.startsWith(why) && shown.includes("-1021") && shown.includes(age), lang + ": " + shown);
      assert.ok(await page.$('#TradeBalanceAssets [data-asset="USDT"]'), "the figures stay");
    }
    await page.evaluate(() => { G.S.L = "en"; DrawApplication(); });
    // The program synchronised with the exchange's clock: the next refresh is fresh again.
    await page.click("#TradeBalanceRefresh");
    await Until(page, () => G.AIError === null);
    await Until(page, () => !document.getElementById("TradeBalanceError"));
  } finally {
    await Stop(s);
  }
});

test("a placed order is reported in the page's language as a success", async () => {
  const s = await StartTradePage(shared.browser, ApiKey, SecretKey, { typeKeys: true });
  const { b, page } = s;
  try {
    await Until(page, () => G.AI && Number(G.AI.UpdateTime) > 0);
    await page.click("[data-page=Trade]");
    for (const lang of ["en", "ru"]) {
      await page.evaluate((l) => { G.S.L = l; DrawApplication(); }, lang);
      await page.click("#TabManualTrading");
      await page.click("#ManualBuy");
      await page.click("#ManualCurrent");
      await TypeInto(page, "#ManualQuantity", "0.01");
      await page.click("#ManualCreate");
      let id;
      for (let i = 0; i < 600 && !id; i++) {
        const list = (await b.command("exchange-orders", "orders")).slice("orders".length).trim().split(",").filter((x) => x);
        if (list.length === (lang === "en" ? 1 : 2)) id = list[list.length - 1].split(":")[0];
        else await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(id, "the exchange holds the order");
      const report = (await Words(page, lang, "tt050")).replace("{0}", id);
      await Until(page, (r) => document.getElementById("ManualWarning").textContent === r, report);
      const look = await page.$eval("#ManualWarning", (e) => [e.dataset.report, getComputedStyle(e).color]);
      const attention = await page.evaluate(() => { const d = document.createElement("div"); d.style.color = G.D.C.Attention; document.body.appendChild(d); const c = getComputedStyle(d).color; d.remove(); return c; });
      assert.equal(look[0], "success");
      assert.notEqual(look[1], attention, "not in the attention colour");
    }
  } finally {
    await Stop(s);
  }
});
