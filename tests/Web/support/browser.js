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
  page.waitConsole = async (text, timeout = 30000) => {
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

// Waits until fn(arg), run in the page, is truthy. A condition that throws reads state the page
// has not built yet, so it counts as not yet (Playwright would end the wait at the first throw).
async function Until(page, fn, arg, timeout = 30000) {
  const src = fn.toString();
  const check = ([s, a]) => {
    try {
      return (0, eval)("(" + s + ")")(a);
    } catch (e) {
      return false;
    }
  };
  try {
    await page.waitForFunction(check, [src, arg], { timeout, polling: 50 });
  } catch (e) {
    let why = "";
    try {
      why = await page.evaluate(([s, a]) => {
        try {
          return JSON.stringify((0, eval)("(" + s + ")")(a));
        } catch (err) {
          return String(err);
        }
      }, [src, arg]);
    } catch (ignored) {
      // the page is gone; the first error says enough
    }
    throw new Error("not within " + timeout + " ms: " + src + (why ? " (last: " + why + ")" : "") + "; " + e.message.split("\n")[0]);
  }
}

// The loading screen's progress line as it grows, recorded from the page's first script on (it
// is gone once the page is drawn). Call before the page is opened; the array fills as it grows.
async function LoadingLines(page) {
  const lines = [];
  await page.exposeFunction("__loadingLine", (t) => lines.push(t));
  await page.addInitScript(() => {
    let seen = "";
    new MutationObserver(() => {
      const t = typeof DivInfo !== "undefined" && DivInfo ? DivInfo.textContent : "";
      if (t !== seen) window.__loadingLine((seen = t));
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return lines;
}

module.exports = { LaunchBrowser, OpenPage, Until, LoadingLines };
