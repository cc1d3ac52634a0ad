"use strict";
// What the page tells when the program cannot store or read what it keeps: a save the disk
// refuses (full, then read-only), a damaged database, and stored records outside their bounds;
// each under the main menu, in the page's language, in the program's own words.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Backend } = require("../support/backend.js");
const { OpenPage, Until, TypeInto } = require("../support/browser.js");
const { SharedBrowser, StartTradePage, StopTradePage: Stop, Language } = require("../support/trade_page.js");

const shared = SharedBrowser(test);

const ApiKey = "st0reKeyForTheLoopbackExchange".padEnd(64, "A");
const SecretKey = "st0reSecretOfTheLoopbackExchange".padEnd(64, "S");

// The text of the notice key, or null while it is not shown.
const Notice = (page, key) => page.evaluate((k) => {
  const e = [...document.querySelectorAll("#StoreNotice [data-notice]")].find((x) => x.dataset.notice === k);
  return e ? e.textContent : null;
}, key);
const NoticeKeys = (page) => page.$$eval("#StoreNotice [data-notice]", (els) => els.map((e) => e.dataset.notice));
// A dictionary text of lang with its {n} filled by the texts of the further keys (a file name
// as it stands).
const Words = (page, lang, key, ...fill) => page.evaluate(([l, k, f]) => {
  let t = G.L[l][k];
  f.forEach((x, i) => { t = t.split("{" + i + "}").join(x.startsWith("db/") ? x : G.L[l][x]); });
  return t;
}, [lang, key, fill]);

async function Shows(page, key, text) {
  await Until(page, ([k, t]) => [...document.querySelectorAll("#StoreNotice [data-notice]")].some((e) => e.dataset.notice === k && e.textContent === t), [key, text], 60000);
}

test("a save the disk refuses is told with its cause in the page's language, and ends when a save is stored again", async () => {
  const s = await StartTradePage(shared.browser, ApiKey, SecretKey, { args: ["--disk-faults", "1"] });
  const { b, page } = s;
  try {
    assert.equal(await b.command("disk full", "ok"), "ok");
    // An address typed into the settings, key by key, and left.
    await page.click("[data-page=Settings]");
    await page.click("#SettingsTabGeneral");
    await TypeInto(page, "#SettingsIP", "203.0.113.9");
    await Shows(page, "GUISettingsSave", await Words(page, "en", "dbs11", "dbs01"));
    // The bot's price offset typed on the Trade page: the bot's record is not stored.
    await page.click("[data-page=Trade]");
    await TypeInto(page, '#TradeBot [data-field="Additive"]', "0.5");
    await Shows(page, "BotStore", await Words(page, "en", "dbs14", "dbs01"));

    // db/ read-only: a theme clicked; the language chosen, whose save fails too, words it anew.
    assert.equal(await b.command("disk read-only", "ok"), "ok");
    await page.click("[data-page=Settings]");
    await page.click("#SettingsTabGeneral");
    await page.click("#SettingsGeneral [data-theme=black]");
    await Shows(page, "GUISettingsSave", await Words(page, "en", "dbs11", "dbs02"));
    await Language(page, "ru");
    await Shows(page, "GUISettingsSave", await Words(page, "ru", "dbs11", "dbs02"));
    assert.equal(await Notice(page, "BotStore"), await Words(page, "ru", "dbs14", "dbs01"));
    // A folder that cannot be written is told of as well, once.
    assert.equal(await Notice(page, "DBTroubledb/"), await Words(page, "ru", "dbs22"));
    assert.deepEqual(await NoticeKeys(page), ["DBTroubledb/", "GUISettingsSave", "BotStore"]);

    // The disk works again: the next saves are stored and their notices go.
    assert.equal(await b.command("disk healthy", "ok"), "ok");
    await TypeInto(page, '#TradeBot [data-field="Additive"]', "0.7");
    await Until(page, () => !document.querySelector('#StoreNotice [data-notice="BotStore"]'), undefined, 60000);
    await page.click("[data-page=Settings]");
    await page.click("#SettingsTabGeneral");
    await page.click("#SettingsGeneral [data-theme=gray]");
    await Until(page, () => !document.getElementById("StoreNotice"), undefined, 60000);
  } finally {
    await Stop(s);
  }
});

// Both meta pages of a database file flipped, as the damage the program finds at its open.
function Damage(file) {
  const fd = fs.openSync(file, "r+");
  try {
    for (const at of [24, 4096 + 24]) fs.writeSync(fd, Buffer.from([0x5a]), 0, 1, at);
  } finally {
    fs.closeSync(fd);
  }
}

// A program run in folder that stores what the commands store, then ends; the folder is kept.
async function Prepare(commands) {
  const b = await Backend.start();
  for (const [cmd, answer] of commands) assert.equal(await b.command(cmd, answer), answer, cmd);
  assert.equal((await b.quit()).code, 0);
  return b.folder;
}

// The program started again in folder, and its page to the Trade page.
async function Again(folder) {
  const b = await Backend.start({ folder });
  await b.command("exchange-klines ETHUSDT 1500", "ok");
  const page = await OpenPage(shared.browser, b.url);
  await page.waitForSelector("#TradeBot", { timeout: 60000 });
  return { b, page };
}

test("a damaged bot's or NN sets' database is named on the page with what is used instead, in both languages", async () => {
  const folder = await Prepare([["bot-weighs -", "ok"], ["nn-set A", "nn-set ok"]]);
  const files = ["Bot.db", "NN.db"].map((f) => path.join(folder, "db", f));
  files.forEach(Damage);
  const damaged = files.map((f) => fs.readFileSync(f));
  const s = await Again(folder);
  const { b, page } = s;
  try {
    await Shows(page, "DBTroubledb/Bot.db", await Words(page, "en", "dbs20", "db/Bot.db", "dbs31"));
    assert.equal(await page.evaluate(() => G.Bot.Symbol), "ETHUSDT", "the bot's defaults");
    // The NN page reads the sets: none listed, and the page says why.
    await page.click("[data-page=NN]");
    await Shows(page, "DBTroubledb/NN.db", await Words(page, "en", "dbs20", "db/NN.db", "dbs32"));
    assert.ok(b.hasLog("db/NN.db"), "the log line names the file");
    await page.click("[data-page=Trade]");
    await Language(page, "ru");
    await Shows(page, "DBTroubledb/Bot.db", await Words(page, "ru", "dbs20", "db/Bot.db", "dbs31"));
    await Shows(page, "DBTroubledb/NN.db", await Words(page, "ru", "dbs20", "db/NN.db", "dbs32"));
    files.forEach((f, i) => assert.deepEqual(fs.readFileSync(f), damaged[i], f + " left untouched"));
  } finally {
    await Stop(s);
  }
});

test("stored records outside their bounds are named at start with the defaults used, and a save ends the notice", async () => {
  // The records are written by the backend as given, past every page bound: a list one code too long.
  const codes = Array.from({ length: 10001 }, () => "0").join(",");
  const folder = await Prepare([
    ['record User GUISettings {"GUI_Theme":"black","Online":true,"L":"xx"}', "ok"],
    ['record User GUIChart {"Junk":{"Visible":true}}', "ok"],
    ['record Bot BotName {"Symbol":"ETHUSDT","AttentionCode":[' + codes + "]}", "ok"],
  ]);
  const s = await Again(folder);
  const { page } = s;
  try {
    for (const [key, text] of [["GUISettingsLoad", "dbs40"], ["GUIChartLoad", "dbs41"], ["BotLoad", "dbs42"]])
      await Shows(page, key, await Words(page, "en", text));
    assert.equal(await page.evaluate(() => G.S.GUI_Theme), "gray", "the default settings");
    assert.deepEqual(await page.evaluate(() => G.Bot.AttentionCode || []), [], "the bot's defaults");
    // The language chosen stores the settings: that notice ends, the others are in Russian.
    await Language(page, "ru");
    await Until(page, () => !document.querySelector('#StoreNotice [data-notice="GUISettingsLoad"]'), undefined, 60000);
    await Shows(page, "GUIChartLoad", await Words(page, "ru", "dbs41"));
    await Shows(page, "BotLoad", await Words(page, "ru", "dbs42"));
    // The bot's settings typed and stored: its notice ends too.
    await TypeInto(page, '#TradeBot [data-field="Additive"]', "0.5");
    await Until(page, () => !document.querySelector('#StoreNotice [data-notice="BotLoad"]'), undefined, 60000);
    assert.deepEqual(await NoticeKeys(page), ["GUIChartLoad"]);
  } finally {
    await Stop(s);
  }
});
