"use strict";
// What the page benchmarks share: the test backend with the page's start-up replies scripted,
// headless Chromium at 1920 x 1080, and the page drawn up to its main menu.
const { Backend, ScriptStartup } = require("../../tests/Web/support/backend.js");
const { LaunchBrowser, OpenPage } = require("../../tests/Web/support/browser.js");

// Runs measure(backend, browser) against a backend started with those options and a browser;
// both are closed on every way out, and a failure is printed and exits with 1. start: how the
// backend is started instead (the page's start-up replies are then not scripted).
function RunPageBench(backendOptions, measure, start) {
  (async () => {
    const b = start ? await start() : await Backend.start(backendOptions);
    const browser = await LaunchBrowser();
    try {
      if (!start) await ScriptStartup(b);
      await measure(b, browser);
    } finally {
      await browser.close();
      await b.stop();
    }
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// A new page on the backend, waited for until its main menu is drawn.
async function OpenMainMenu(browser, b) {
  const page = await OpenPage(browser, b.url);
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  return page;
}

module.exports = { RunPageBench, OpenMainMenu, OpenPage };
