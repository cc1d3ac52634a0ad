"use strict";
// What the Trade page tests share: one browser for a file's tests, and a backend whose loopback
// exchange serves candles and takes the test key pair, with the page on the Trade page.
const { Backend } = require("./backend.js");
const { LaunchBrowser, OpenPage, Until } = require("./browser.js");
const { TypeKeyPair } = require("./keys.js");

// A browser launched before the file's tests and closed after them: held.browser.
function SharedBrowser(test) {
  const held = {};
  test.before(async () => {
    held.browser = await LaunchBrowser();
  });
  test.after(async () => {
    if (held.browser) await held.browser.close();
  });
  return held;
}

// The exchange serves 1,500 candles of each pair and takes the key pair; the page has run the
// real start-up chain to the Trade page; args go to the backend. With typeKeys the pair is
// stored through the Authorization tab and the page is back on the Trade page.
async function StartTradePage(browser, apiKey, secretKey, { pairs = ["ETHUSDT"], typeKeys = false, args = [] } = {}) {
  const b = await Backend.start({ args });
  for (const p of pairs) await b.command("exchange-klines " + p + " 1500", "ok");
  await b.command("exchange-keys " + apiKey + " " + secretKey, "ok");
  const page = await OpenPage(browser, b.url);
  await page.waitForSelector("#TradeBot", { timeout: 60000 });
  if (typeKeys) {
    await TypeKeyPair(page, apiKey, secretKey);
    await page.click("[data-page=Trade]");
    await page.waitForSelector("#TradeBot");
  }
  return { b, page };
}

async function StopTradePage({ b, page }) {
  if (page) await page.close();
  if (b) await b.stop();
}

// The language list of Settings > General set to lang as a person does; back on the Trade page.
async function Language(page, lang) {
  await page.click("[data-page=Settings]");
  await page.click("#SettingsTabGeneral");
  const rows = page.locator("#SettingsLanguage > *");
  await rows.first().click();
  const offered = (await rows.allTextContents()).slice(1);
  await rows.nth(1 + offered.indexOf(lang)).click();
  await Until(page, (l) => G.S.L === l, lang);
  await page.click("[data-page=Trade]");
}

module.exports = { SharedBrowser, StartTradePage, StopTradePage, Language };
