"use strict";
// The key pair as a user stores it: typed key by key into the Settings page's Authorization tab
// and confirmed against the loopback exchange.
const { Until } = require("./browser.js");

async function TypeKeyPair(page, apiKey, secretKey) {
  await page.click("[data-page=Settings]");
  await page.click("#SettingsTabAuthorization");
  await page.locator("#SettingsAPIKey").pressSequentially(apiKey);
  await page.locator("#SettingsSecretKey").pressSequentially(secretKey);
  await page.click("#SettingsConfirm");
  await Until(page, () => G.I_Data["Authorization_R"] === true);
}

module.exports = { TypeKeyPair };
