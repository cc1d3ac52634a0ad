"use strict";
// The exchange key pair as a user meets it: typed on the Settings page and confirmed by the
// exchange, stored encrypted (the database files hold neither key in the clear), in use again
// after the program is stopped and started; a wrong pair refused with nothing stored, before and
// after a right one.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { LaunchBrowser, OpenPage, Until, TypeInto } = require("../support/browser.js");
const { Exchange, StartProgram, Shot, CheckWritten, FilesHolding } = require("../support/journey.js");

const ApiKey = "jK7pApiKeyOfTheJourneyAccount".padEnd(64, "Q");
const SecretKey = "jS3cretOfTheJourneyAccountX9".padEnd(64, "W");
const WrongApi = "wR0ngApiKeyTypedByTheUser".padEnd(64, "E");
const WrongSecret = "wR0ngSecretTypedByTheUser".padEnd(64, "R");

async function Open(browser, program) {
  const page = await OpenPage(browser, program.url);
  await page.waitForSelector("#TradeBot", { timeout: 60000 });
  // The "InfoGUI" answers the page has handled, counted by their ID.
  await page.evaluate(() => {
    window.__answers = {};
    const handle = WSMessageHandle.InfoGUI;
    WSMessageHandle.InfoGUI = (msg) => {
      handle(msg);
      const id = String(msg.ID);
      window.__answers[id] = (window.__answers[id] || 0) + 1;
    };
  });
  return page;
}

async function SettingsTab(page, tab) {
  await page.click("#MainMenuItems >> text=Settings");
  await page.waitForSelector("#SettingsTab" + tab);
  await page.click("#SettingsTab" + tab);
}

// Types a pair and confirms it; resolves with the page's answer text.
async function EnterPair(page, api, secret) {
  await SettingsTab(page, "Authorization");
  await page.waitForSelector("#SettingsConfirm");
  await page.evaluate(() => { delete G.I_Data["Authorization_R"]; });
  await TypeInto(page, "#SettingsAPIKey", api, { leave: false });
  await TypeInto(page, "#SettingsSecretKey", secret, { leave: false });
  await page.click("#SettingsConfirm");
  await Until(page, () => "Authorization_R" in G.I_Data, undefined, 60000);
  return page.textContent("#SettingsAuthResult");
}

// The keys the Settings page's database manager lists in Account.db; null when there is no such file.
async function AccountKeys(page) {
  await SettingsTab(page, "DataManager");
  // Every list request gets one answer, but the backend runs them side by side, so in any
  // order: all of them in before the file is chosen, the one answer after that is the file's.
  const asked = async () => (await page.sent()).filter((m) => m.Type === "DB_Manager").length;
  await Until(page, (n) => window.__answers.DB_Manager === n, await asked(), 60000);
  if (!(await page.$('#DBList1 [data-item="Account.db"]'))) return null;
  const n = (await asked()) + 1;
  await page.click('#DBList1 [data-item="Account.db"]');
  await Until(page, (k) => DBManager.File1 === "Account.db" && window.__answers.DB_Manager === k, n, 60000);
  return page.evaluate(() => DBManager.ListKey1.slice());
}

// The account as the Trade page's Balance tab shows it after asking the exchange.
async function ShownBalances(page) {
  await page.click("#MainMenuItems >> text=Trade");
  await page.waitForSelector("#TradeBot");
  await page.click("#TabBalance");
  await page.evaluate(() => { G.AI = {}; });
  await page.click("#TradeBalanceRefresh");
  await page.waitForSelector('#TradeBalanceAssets [data-asset="USDT"]', { timeout: 60000 });
  return page.evaluate(() => document.querySelector('[data-free="USDT"]').textContent);
}

// The key's permissions as the Settings page gets them from the exchange (a signed request).
async function ShownPermission(page) {
  await SettingsTab(page, "Authorization");
  await page.waitForSelector("#SettingsPermissionGet");
  await page.evaluate(() => { G.APIKeyPermission = undefined; });
  await page.click("#SettingsPermissionGet");
  await page.waitForSelector('[data-permission="EnableReading"]', { timeout: 60000 });
  return page.textContent('[data-permission="EnableReading"]');
}

test("keys: a wrong pair refused and not stored, the right one stored encrypted and in use after restarts", async () => {
  const exchange = await Exchange.start();
  const runs = [];
  let browser, program, page;
  try {
    await exchange.command("klines ETHUSDT 1500");
    await exchange.command("keys " + ApiKey + " " + SecretKey);
    program = await StartProgram(exchange);
    runs.push(program);
    const folder = program.folder;
    const db = path.join(folder, "db");
    browser = await LaunchBrowser();
    page = await Open(browser, program);

    // A wrong pair: refused, and nothing of it reaches the databases.
    assert.equal(await EnterPair(page, WrongApi, WrongSecret), "Failed to log in to account");
    await program.waitLine((l) => l.includes("Ключи не прошли валидацию на Binance. Не сохраняем ключи."));
    const before = await AccountKeys(page);
    assert.ok(before === null || !before.includes("Key"), JSON.stringify(before));
    assert.deepEqual([...FilesHolding(db, WrongApi), ...FilesHolding(db, WrongSecret)], []);

    // The right pair: confirmed, the fields emptied, stored under "Key".
    assert.equal(await EnterPair(page, ApiKey, SecretKey), "Access to account confirmed");
    assert.equal(await page.$eval("#SettingsAPIKey", (e) => e.value), "");
    assert.equal(await page.$eval("#SettingsSecretKey", (e) => e.value), "");
    assert.equal(await ShownPermission(page), "Yes");
    await Shot(page, "journey-settings");
    assert.ok((await AccountKeys(page)).includes("Key"));
    // Encrypted: neither key in the clear in any stored file, nor in the folder at all.
    assert.deepEqual([...FilesHolding(folder, ApiKey), ...FilesHolding(folder, SecretKey)], []);
    assert.equal(await ShownBalances(page), "1000");
    await page.close();

    // Stopped and started again: the stored pair is read back and signs the account's request
    // (the account has changed meanwhile, so the page shows what the exchange says now).
    assert.equal((await program.quit()).code, 0);
    await exchange.command("account USDT=750.00000000");
    assert.ok(program.hasLog(" Программа завершена нормально"));
    program = await StartProgram(exchange, folder);
    runs.push(program);
    page = await Open(browser, program);
    assert.equal(await ShownBalances(page), "750");
    assert.equal(await ShownPermission(page), "Yes");
    assert.equal(program.hasLog("Отсутствуют ключи входа в аккаунт"), false);
    await Shot(page, "journey-keys-balance");

    // A wrong pair after the right one: refused; the stored pair stays and serves the next start.
    assert.equal(await EnterPair(page, WrongApi, WrongSecret), "Failed to log in to account");
    assert.ok((await AccountKeys(page)).includes("Key"));
    assert.deepEqual([...FilesHolding(db, WrongApi), ...FilesHolding(db, WrongSecret)], []);
    await page.close();
    assert.equal((await program.quit()).code, 0);
    await exchange.command("account USDT=640.00000000");
    program = await StartProgram(exchange, folder);
    runs.push(program);
    page = await Open(browser, program);
    assert.equal(await ShownBalances(page), "640");
    assert.equal(await ShownPermission(page), "Yes");
    await page.close();
    page = null;
    assert.equal((await program.quit()).code, 0);

    // The wrong pair's refusals are the only errors; no key in any log or output.
    const refusals = [/Account\.cpp:\d+: ОШИБКА!!! Request: GET https:\/\/localhost:\d+\/api\/v3\/account\?/, /Account\.cpp:\d+: ОШИБКА!!! {2}ответа с кодом состояния: 401$/,
      /Account\.cpp:\d+: ОШИБКА!!! {2}тело ответа: \{"code":-2015,"msg":"Invalid API-key, IP, or permissions for action\."\}$/];
    CheckWritten(runs, folder, { expected: refusals, secrets: [ApiKey, SecretKey, WrongApi, WrongSecret] });
    const all = runs.flatMap((b) => b.lines);
    for (const re of refusals) assert.equal(all.filter((l) => re.test(l)).length, 2, String(re));
  } catch (e) {
    if (program) console.log(program.lines.filter((l) => l.startsWith("log ")).slice(-60).join("\n"));
    throw e;
  } finally {
    if (page) await page.close();
    if (browser) await browser.close();
    if (program) await program.stop();
    await exchange.stop();
  }
});
