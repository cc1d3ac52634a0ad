"use strict";
// Debian's Chromium, headless, driven by playwright-core (never a downloaded browser).
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { decode } = require("@msgpack/msgpack");

const ChromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

async function LaunchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: ChromiumPath,
    headless: true,
    viewport: { width: 1920, height: 1080 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new page that records its console lines and every frame it sends.
async function OpenPage(browser, url) {
  const page = await browser.context.newPage();
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.addInitScript(() => {
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      window.__sent.push(Array.from(data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength)));
      return send.call(this, data);
    };
  });
  page.consoleLines = consoleLines;
  page.sent = async () => (await page.evaluate(() => window.__sent)).map((b) => decode(Uint8Array.from(b)));
  page.waitConsole = async (text, timeout = 10000) => {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (consoleLines.some((l) => l.includes(text))) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("no console line with " + JSON.stringify(text) + "; seen: " + JSON.stringify(consoleLines));
  };
  if (url) await page.goto(url);
  return page;
}

module.exports = { LaunchBrowser, OpenPage };
