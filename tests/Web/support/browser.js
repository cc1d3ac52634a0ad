"use strict";
// Debian's Chromium, headless, driven by playwright-core (never a downloaded browser).
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { decode } = require("@msgpack/msgpack");
const { WithToken } = require("./backend.js");

const ChromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

// clock: the pages' timers run on a clock the test can move on (context.clock.runFor), which
// returns once every timer due by then has run; until moved it follows the wall clock.
async function LaunchBrowser({ clock = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: ChromiumPath,
    headless: true,
    viewport: { width: 1920, height: 1080 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  if (clock) await context.clock.install();
  // A step a person would wait for may take this long on a loaded machine; a test that fails
  // still ends within its own limit.
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new page that records its console lines and every frame it sends. A backend's address
// (url, or one given to page.goto) gets that backend's access secret when it lacks one.
async function OpenPage(browser, url) {
  const page = await browser.context.newPage();
  const goto = page.goto.bind(page);
  page.goto = (to, options) => goto(WithToken(to), options);
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.addInitScript(() => {
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      window.__sent.push((data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength)).slice());
      return send.call(this, data);
    };
    // Frames the page's handler has finished with: a test can wait for the answer to what it
    // did, or see that a page behind on its reading is still reading.
    window.__handled = 0;
    const onmessage = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage");
    Object.defineProperty(WebSocket.prototype, "onmessage", {
      configurable: true,
      get() { return onmessage.get.call(this); },
      set(f) {
        onmessage.set.call(this, typeof f !== "function" ? f : function (e) {
          try {
            return f.call(this, e);
          } finally {
            window.__handled++;
          }
        });
      },
    });
  });
  page.consoleLines = consoleLines;
  // The frames sent from index from on (all by default): a save of an NN set carries the whole set.
  // They cross as Base64: a list of numbers would cost seconds for a set's weights.
  page.sent = async (from = 0) => (await page.evaluate((f) => window.__sent.slice(f).map((b) => {
    let text = "";
    for (let i = 0; i < b.length; i += 0x8000) text += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return btoa(text);
  }), from)).map((t) => decode(Buffer.from(t, "base64")));
  // Only the types of those frames, read in the page: no set's weights cross to the test.
  page.sentTypes = (from = 0) => page.evaluate((f) => window.__sent.slice(f).map((b) => MessagePack.decode(b).Type), from);
  page.handled = () => page.evaluate(() => window.__handled);
  page.waitConsole = async (text, timeout = 60000) => {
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
// has not built yet, so it counts as not yet. The condition goes to the browser as a text it
// runs as it stands: the page's own policy forbids eval in its scripts.
async function Until(page, fn, arg, timeout = 60000) {
  const src = fn.toString();
  const expr = "(() => { try { const v = (" + src + ")(" + JSON.stringify(arg) + "); return [!!v, JSON.stringify(v)]; }" +
    " catch (e) { return [false, String(e)]; } })()";
  const end = Date.now() + timeout;
  let why = "";
  for (;;) {
    try {
      const [ok, last] = await page.evaluate(expr);
      if (ok) return;
      why = last;
    } catch (e) {
      // a navigation under way, or the page is gone: the time-out says the rest
      why = e.message.split("\n")[0];
    }
    if (Date.now() > end) throw new Error("not within " + timeout + " ms: " + src + (why ? " (last: " + why + ")" : ""));
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Types text into a field (a selector or a locator) as a person does: a click into it, what it
// holds selected and typed over key by key; then Tab leaves it, unless leave is false.
async function TypeInto(page, selector, text, { leave = true } = {}) {
  const field = typeof selector === "string" ? page.locator(selector) : selector;
  await field.click();
  await field.press("Control+A");
  await field.press("Backspace");
  await field.pressSequentially(String(text));
  if (leave) await field.press("Tab");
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

module.exports = { LaunchBrowser, OpenPage, Until, TypeInto, LoadingLines };
