"use strict";
// Who may drive the program: the GUI socket takes only upgrades that carry the run's access
// secret, no other site may frame the page, and a newer page closes the one it replaces with a
// close frame that says why. Against the program's start-up in a process of its own.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { Backend, ScriptStartup } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");

let b;
let browser;

test.before(async () => {
  b = await Backend.start();
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (b) await b.stop();
});

// A raw "/ws" upgrade from outside any browser: the reply's status.
function Upgrade(port, target) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: target, headers: {
      Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" } });
    req.on("upgrade", (res, socket) => { socket.destroy(); resolve(101); });
    req.on("response", (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", reject);
    req.end();
  });
}

function Get(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: target }, (res) => {
      res.resume();
      res.on("end", () => resolve(res));
    }).on("error", reject);
  });
}

const refusal = (why) => (l) => l.startsWith("log ") && l.includes("ОШИБКА!!!  подключения вебсокета GUI: websocket: access token " + why);

test("the socket takes only the run's secret; refusals are logged without what was offered", async () => {
  assert.match(b.token, /^[0-9a-f]{64}$/);
  const wrong = b.token.slice(0, 63) + (b.token.endsWith("0") ? "1" : "0");
  const from = b.lines.length;
  for (const [target, want] of [["/ws", 403], ["/ws?token=", 403], ["/ws?token=" + wrong, 403],
    ["/ws?token=" + b.token.slice(0, 32), 403], ["/ws?x=" + b.token, 403], ["/ws?token=" + b.token, 101]])
    assert.equal(await Upgrade(b.port, target), want, target);
  await b.waitLine(refusal("missing"), 60000, from);
  await b.waitLine(refusal("not valid"), 60000, from);
  const logged = b.lines.slice(from).join("\n");
  assert.ok(!logged.includes(wrong) && !logged.includes(b.token.slice(0, 32)), "an offered secret was logged");
  // The log file holds the GUI's address with the secret: the owner's alone.
  const dir = path.join(b.folder, "log");
  for (const f of fs.readdirSync(dir)) assert.equal(fs.statSync(path.join(dir, f)).mode & 0o777, 0o600, f);
});

test("a page opened without the secret gets no socket; with it, it reaches the main menu", async () => {
  await ScriptStartup(b);
  const before = (await b.requests()).length;
  const bare = await OpenPage(browser);
  const from = b.lines.length;
  // Opened by hand, as another site or a guessing user would: not through the harness.
  await bare.goto("http://localhost:" + b.port + "/?token=");
  await Until(bare, () => document.getElementById("DivInfo").textContent.includes("Ошибка WebSocket"));
  await b.waitLine(refusal("missing"), 60000, from);
  assert.equal((await b.requests()).length, before, "a request came through");
  await bare.close();

  const page = await OpenPage(browser, b.url);
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  await page.close();
});

test("every response forbids framing; a page of another site cannot frame the GUI", async () => {
  for (const target of ["/", "/Script/Tools.js", "/no-such-file", "/ws"]) {
    const res = await Get(b.port, target);
    assert.equal(res.headers["x-frame-options"], "DENY", target);
    const csp = res.headers["content-security-policy"] || "";
    assert.match(csp, /frame-ancestors 'none'/, target);
    assert.match(csp, new RegExp("connect-src [^;]*ws://localhost:" + b.port), target);
  }

  // Another site, on another port, frames the GUI at its full address.
  const site = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end('<!DOCTYPE html><iframe id="gui" src="' + b.url + '" width="800" height="600" onload="window.__framed = true"></iframe>');
  });
  await new Promise((r) => site.listen(0, "127.0.0.1", r));
  try {
    await ScriptStartup(b);
    const before = (await b.requests()).length;
    const page = await OpenPage(browser);
    await page.goto("http://127.0.0.1:" + site.address().port + "/");
    // The frame's load: it holds the one document it gets, Chromium's error page instead of the
    // GUI, which then never had a page there to run a script or open a socket.
    await Until(page, () => window.__framed === true);
    const frames = page.frames().filter((f) => f !== page.mainFrame());
    assert.equal(frames.length, 1);
    assert.ok(!frames[0].url().startsWith("http://localhost:" + b.port), "the GUI was loaded inside the frame: " + frames[0].url());
    assert.equal((await b.requests()).length, before, "the framed page sent requests");
    await page.close();
  } finally {
    site.close();
  }
});

test("a newer page takes over: the older one is closed with a close frame that says why", async () => {
  const from = b.lines.length;
  await ScriptStartup(b);
  const first = await OpenPage(browser, b.url);
  await first.waitForSelector("#MainMenuItems", { timeout: 60000 });
  await first.evaluate(() => connection.addEventListener("close", (e) => { window.__closed = e.code + " " + e.reason; }));
  await ScriptStartup(b);
  const second = await OpenPage(browser, b.url);
  await second.waitForSelector("#MainMenuItems", { timeout: 60000 });
  await Until(first, () => window.__closed === "1008 replaced by a newer connection");
  // Messages go to the newer page alone, and it keeps its socket.
  assert.equal(await b.send({ Type: "InfoRAM", Ram: 7.25 }), true);
  await Until(second, () => G.InfoRAM === 7.25);
  assert.notEqual(await first.evaluate(() => G.InfoRAM), 7.25);
  assert.equal(await second.evaluate(() => connection.readyState), 1);
  assert.ok(!b.lines.slice(from).some((l) => l.includes("Неизвестная. Чтения сообщения из websocket GUI")),
    "the replaced page's end was logged as an error");
  await first.close();
  await second.close();
});
