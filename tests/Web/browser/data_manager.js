"use strict";
// The Settings page's Data Manager as a user goes through it, in headless Chromium against the
// program's own database handler: nothing is chosen for the user, and Delete asks once, naming
// the record, before anything is deleted.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");

let browser;

test.before(async () => {
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
});

const Deletes = async (page) => (await page.sent()).filter((m) => m.Type === "DB_Manager" && m.Action === "Delete");
// The entries of a list shown chosen (in the highlight colour).
const Chosen = (page, list) => page.$$eval(`#${list} [data-item]`, (es) => {
  const norm = (c) => { const d = document.createElement("div"); d.style.color = c; return d.style.color; };
  return es.filter((e) => norm(e.style.color) === norm(G.D.C.TWinLight)).map((e) => e.dataset.item);
});
const Items = (page, list) => page.$$eval(`#${list} [data-item]`, (es) => es.map((e) => e.dataset.item));

// A backend with the NN sets Keep and Drop stored, and a page on its Data Manager, reached by
// clicks, with the file lists shown; run(b, page) goes on from there.
async function OnDataManager(run) {
  const b = await Backend.start({ args: ["--candles", "100", "--symbol", "ETHUSDT"] });
  let page;
  try {
    for (const n of ["Keep", "Drop"]) assert.equal(await b.command("nn-set " + n, "nn-set"), "nn-set ok");
    page = await OpenPage(browser, b.url);
    await page.waitForSelector("#TradeBot", { timeout: 60000 });
    await page.click("[data-page=Settings]");
    await page.click("#SettingsTabDataManager");
    await Until(page, () => document.querySelectorAll("#DBList1 [data-item]").length > 0 && document.querySelectorAll("#DBList3 [data-item]").length > 0);
    await run(b, page);
  } finally {
    if (page) await page.close();
    await b.stop();
  }
}

test("Data Manager: nothing chosen until the user chooses; Delete asks once, naming the record", () => OnDataManager(async (b, page) => {
  // The lists as the backend gave them, none of their entries chosen, no record named.
  const files = await Items(page, "DBList1");
  for (const list of ["DBList1", "DBList2", "DBList3"]) assert.deepEqual(await Chosen(page, list), [], list);
  assert.deepEqual(await Items(page, "DBList2"), [], "no file chosen: no keys");
  assert.equal(await page.textContent("#DBDeleteText"), "");
  assert.equal(await page.textContent("#DBMoveText"), "");
  // Delete with nothing chosen does nothing and asks nothing.
  await page.click("#DBDelete");
  assert.equal(await page.$("#DBDeleteAsk"), null);
  assert.deepEqual(await Deletes(page), []);

  // The user chooses the file of the sets and a set's key.
  const file = files.find((f) => /^NN(\.db)?$/.test(f));
  assert.ok(file, JSON.stringify(files));
  await page.click(`#DBList1 [data-item="${file}"]`);
  await page.waitForSelector('#DBList2 [data-item="Drop"]');
  assert.deepEqual(await Chosen(page, "DBList2"), [], "no key chosen for the user");
  await page.click('#DBList2 [data-item="Drop"]');
  assert.deepEqual(await Chosen(page, "DBList2"), ["Drop"]);
  assert.equal(await page.textContent("#DBDeleteText"), file + "/Drop");

  // Delete asks, naming the record; Cancel deletes nothing.
  const question = await page.evaluate(([k, f]) => TxtWith("sdb060", k, f), ["Drop", file]);
  await page.click("#DBDelete");
  await page.waitForSelector("#DBDeleteAsk");
  assert.equal(await page.textContent("#DBDeleteAsk > div"), question);
  assert.ok(question.includes("Drop") && question.includes(file));
  assert.deepEqual(await Deletes(page), []);
  await page.click("#DBDeleteAskCancel");
  assert.equal(await page.$("#DBDeleteAsk"), null);
  assert.deepEqual(await Deletes(page), []);
  assert.ok((await Items(page, "DBList2")).includes("Drop"));

  // Asked again and answered yes: one request, the key gone, the other set kept.
  await page.click("#DBDelete");
  await page.click("#DBDeleteAskYes");
  assert.equal(await page.$("#DBDeleteAsk"), null);
  assert.deepEqual((await Deletes(page)).map((m) => [m.SelectFile1, m.SelectKey1]), [[file, "Drop"]]);
  await page.click(`#DBList1 [data-item="${file}"]`);
  await Until(page, () => {
    const keys = [...document.querySelectorAll("#DBList2 [data-item]")].map((e) => e.dataset.item);
    return keys.includes("Keep") && !keys.includes("Drop");
  });
  assert.equal(await page.textContent("#DBDeleteText"), "");
}));

test("Data Manager: the Delete question holds the focus, Tab goes round its buttons, Escape cancels, the focus goes back to Delete", () => OnDataManager(async (b, page) => {
  const file = (await Items(page, "DBList1")).find((f) => /^NN(\.db)?$/.test(f));
  assert.ok(file);
  await page.click(`#DBList1 [data-item="${file}"]`);
  await page.click('#DBList2 [data-item="Drop"]', { timeout: 60000 });
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);

  // Opened by a click: its first button has the focus, and Tab and Shift+Tab stay within it.
  await page.click("#DBDelete");
  await page.waitForSelector("#DBDeleteAsk");
  assert.equal(await focused(), "DBDeleteAskCancel");
  const round = [];
  for (const k of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(k);
    round.push(await focused());
  }
  assert.deepEqual(round, ["DBDeleteAskYes", "DBDeleteAskCancel", "DBDeleteAskYes", "DBDeleteAskCancel", "DBDeleteAskYes"]);
  // Escape, with Yes focused, cancels: nothing deleted, the focus back on Delete.
  await page.keyboard.press("Escape");
  assert.equal(await page.$("#DBDeleteAsk"), null);
  assert.equal(await page.evaluate(() => [...document.body.children].filter((e) => e.style.zIndex === "1000").length), 0, "the overlay is gone too");
  assert.equal(await focused(), "DBDelete");
  assert.deepEqual(await Deletes(page), []);

  // Opened from the keyboard and answered Cancel with Enter: the focus back on Delete.
  await page.keyboard.press("Enter");
  await page.waitForSelector("#DBDeleteAsk");
  assert.equal(await focused(), "DBDeleteAskCancel");
  await page.keyboard.press("Enter");
  assert.equal(await page.$("#DBDeleteAsk"), null);
  assert.equal(await focused(), "DBDelete");
  assert.deepEqual(await Deletes(page), []);

  // With the keyboard alone to Yes: one request, and the focus back on Delete.
  await page.keyboard.press("Space");
  await page.waitForSelector("#DBDeleteAsk");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "DBDeleteAskYes");
  await page.keyboard.press("Enter");
  assert.equal(await page.$("#DBDeleteAsk"), null);
  assert.deepEqual((await Deletes(page)).map((m) => [m.SelectFile1, m.SelectKey1]), [[file, "Drop"]]);
  assert.equal(await focused(), "DBDelete");
}));
