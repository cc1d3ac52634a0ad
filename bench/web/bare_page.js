"use strict";
// Debian's Chromium, headless, driven over a bare DevTools connection that enables only the
// Page and Runtime domains. Playwright enables the Network domain on every page it drives, and
// with it the browser hands every WebSocket message to the driver, a binary one as base64 made
// on the page's thread: for a long history that takes more than half of the time the page
// needs to take in its chart frames, which no user's page spends. A benchmark of the page's
// intake loads the page here; it uses the node's own WebSocket (node --experimental-websocket
// before node 22).
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const ChromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One page target: send(method, params) resolves with the result, rejects with the error.
class BarePage {
  constructor(ws) {
    this.ws = ws;
    this.next = 0;
    this.pending = new Map();
    ws.addEventListener("message", (e) => {
      const m = JSON.parse(e.data);
      const p = m.id !== undefined && this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if (m.error) p.reject(new Error(m.error.message));
      else p.resolve(m.result);
    });
  }

  send(method, params = {}) {
    return new Promise((resolve, reject) => {
      const id = ++this.next;
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // fn(...args) run in the page, its value as JSON can carry it; a promise is waited for.
  async evaluate(fn, ...args) {
    const expression = "(" + fn.toString() + ")(" + args.map((a) => JSON.stringify(a)).join(",") + ")";
    const r = await this.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error("in the page: " + (r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text));
    return r.result.value;
  }
}

// A browser with its own profile; newPage() opens a 1920 x 1080 page that runs init(initArg)
// before the scripts of every document it loads.
async function LaunchBareBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zentrova-chromium-"));
  const proc = spawn(ChromiumPath, ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
    "--user-data-dir=" + profile, "about:blank"], { stdio: "ignore" });
  const portFile = path.join(profile, "DevToolsActivePort");
  let port = 0;
  for (let i = 0; i < 1200 && !port; i++) {
    if (fs.existsSync(portFile)) port = Number(fs.readFileSync(portFile, "utf8").split("\n")[0]) || 0;
    if (!port) await sleep(50);
  }
  if (!port) {
    proc.kill();
    throw new Error("chromium gave no DevTools port");
  }
  const http = "http://127.0.0.1:" + port;
  return {
    async newPage(init, initArg) {
      const target = await (await fetch(http + "/json/new?about:blank", { method: "PUT" })).json();
      const ws = new WebSocket(target.webSocketDebuggerUrl);
      await new Promise((resolve, reject) => {
        ws.addEventListener("open", resolve);
        ws.addEventListener("error", reject);
      });
      const page = new BarePage(ws);
      await page.send("Page.enable");
      await page.send("Emulation.setDeviceMetricsOverride", { width: 1920, height: 1080, deviceScaleFactor: 1, mobile: false });
      await page.send("Page.addScriptToEvaluateOnNewDocument", { source: "(" + init.toString() + ")(" + JSON.stringify(initArg) + ")" });
      page.goto = (url) => page.send("Page.navigate", { url });
      page.close = async () => {
        ws.close();
        await fetch(http + "/json/close/" + target.id);
      };
      return page;
    },
    async close() {
      proc.kill();
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.on("exit", r)));
      // Its helpers may still write there for a while after it ended: best effort.
      for (let i = 0; i < 50; i++) {
        try {
          fs.rmSync(profile, { recursive: true, force: true });
          return;
        } catch {
          await sleep(200);
        }
      }
    },
  };
}

module.exports = { LaunchBareBrowser };
