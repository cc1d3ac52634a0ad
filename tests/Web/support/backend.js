"use strict";
// The test backend (web_backend): the program's start-up in a temporary folder against the
// loopback exchange, driven over its standard input.
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { encode } = require("@msgpack/msgpack");

const hex = (obj) => Buffer.from(encode(obj)).toString("hex");

// A new folder under the tests' temporary folder, which a clean build does not have yet.
function TmpFolder(prefix) {
  const base = process.env.WEB_TMP || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return fs.mkdtempSync(path.join(base, prefix));
}

// Port -> access secret of every backend started here, so that a page address of one of them
// gets its secret (WithToken) wherever a test builds it.
const Tokens = new Map();

// url with the access secret of the backend on its port added, unless it names one already or
// is no loopback address of a backend started here.
function WithToken(url) {
  let u;
  try {
    u = new URL(url);
  } catch (e) {
    return url;
  }
  if (u.protocol !== "http:" || !["localhost", "127.0.0.1", "[::1]"].includes(u.hostname) || u.searchParams.has("token")) return url;
  const token = Tokens.get(Number(u.port));
  if (!token) return url;
  u.searchParams.set("token", token);
  return u.toString();
}

class Backend {
  // args: extra arguments of web_backend; env: extra environment; folder: the folder of an
  // earlier run to start in again (a new temporary one when absent); commands: sent at once,
  // as the program starts, long before a page can ask anything (their answers are not read).
  static async start({ args = [], env = {}, folder: again, commands = [] } = {}) {
    const exe = process.env.WEB_BACKEND;
    if (!exe) throw new Error("WEB_BACKEND is not set");
    const folder = again || TmpFolder("run-");
    const b = new Backend();
    b.folder = folder;
    b.lines = [];
    b.waiters = [];
    // The program's cipher key lives in the user's configuration folder: one beside the run's
    // folder (the same again for a restart in it) unless the test gives its own, so that no test
    // writes into the home folder.
    if (!env.XDG_CONFIG_HOME) {
      b.config = folder + "-config";
      fs.mkdirSync(b.config, { recursive: true, mode: 0o700 });
      env = { ...env, XDG_CONFIG_HOME: b.config };
    }
    b.proc = spawn(exe, [folder, ...args], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
    b.exited = new Promise((resolve) => b.proc.on("exit", (code, signal) => resolve({ code, signal })));
    // A command written as the program ends meets a closed pipe; its exit is what tells.
    b.proc.stdin.on("error", () => {});
    for (const c of commands) b.proc.stdin.write(c + "\n");
    readline.createInterface({ input: b.proc.stdout }).on("line", (line) => {
      b.lines.push(line);
      b.waiters = b.waiters.filter((w) => !w(line));
    });
    const portLine = await b.waitLine((l) => l.startsWith("port "), 60000);
    b.port = Number(portLine.slice(5));
    b.token = (await b.waitLine((l) => l.startsWith("token "), 1000)).slice(6);
    Tokens.set(b.port, b.token);
    return b;
  }

  // The page's address, as the program gives it to its user: the run's access secret included.
  get url() {
    return "http://localhost:" + this.port + "/?token=" + this.token;
  }

  // The first line (already seen or to come) that matches.
  waitLine(match, timeoutMs = 60000, from = 0) {
    for (let i = from; i < this.lines.length; i++) if (match(this.lines[i])) return Promise.resolve(this.lines[i]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no such line within " + timeoutMs + " ms")), timeoutMs);
      this.waiters.push((line) => {
        if (!match(line)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }

  hasLog(text) {
    return this.lines.some((l) => l.startsWith("log ") && l.includes(text));
  }

  // Sends a command; resolves with its answer line (the next line starting with prefix).
  command(cmd, prefix, timeoutMs = 60000) {
    const p = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no answer to " + cmd)), timeoutMs);
      this.waiters.push((line) => {
        if (!line.startsWith(prefix)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
    this.proc.stdin.write(cmd + "\n");
    return p;
  }

  // Requests of type get these messages as replies instead of reaching their handler.
  script(type, ...replies) {
    return this.command("script " + type + " " + replies.map(hex).join(" "), "ok");
  }

  async send(obj) {
    return (await this.command("send " + hex(obj), "sent ")) === "sent 1";
  }

  async requests() {
    const line = await this.command("requests", "requests");
    const list = line.slice("requests".length).trim();
    return list === "" ? [] : list.split(",");
  }

  // The request types whose handling has ended (refused or run to its end), in that order.
  async finished() {
    const line = await this.command("finished", "finished");
    const list = line.slice("finished".length).trim();
    return list === "" ? [] : list.split(",");
  }

  // Ends the program as a close signal does, keeping its folder; resolves with its exit.
  async quit(timeoutMs = 60000) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGTERM");
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeoutMs); });
    const exit = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (!exit) {
      this.proc.kill("SIGKILL");
      await this.exited;
      throw new Error("the program did not end within " + timeoutMs + " ms of the close signal");
    }
    // Its last lines are still in the pipe.
    await new Promise((resolve) => {
      if (this.proc.stdout.readableEnded) return resolve();
      const t = setTimeout(resolve, 2000);
      this.proc.stdout.once("close", () => { clearTimeout(t); resolve(); });
    });
    this.proc.stdout.destroy();
    this.proc.stdin.destroy();
    return exit;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
    // The window's helper processes may still hold the pipes for a moment.
    this.proc.stdout.destroy();
    this.proc.stdin.destroy();
    if (Tokens.get(this.port) === this.token) Tokens.delete(this.port);
    fs.rmSync(this.folder, { recursive: true, force: true });
    if (this.config) fs.rmSync(this.config, { recursive: true, force: true });
  }
}

// The replies that let the page's start-up chain reach the main menu.
const StartupReplies = {
  settings: (over = {}) => ({ Type: "GUI_GetSettings_R", GUISettings: { L: "ru", GUI_Theme: "gray", CheckIP: false, Online: true, ...over } }),
  chart: () => ({ Type: "GUIChartLoad_R", GUIChart: null }),
  bot: (symbol = "BTCUSDT") => ({ Type: "Bot", TypeInfo: "Full", StatusWork: false, StatusWaitConnect: false, Bot: { Symbol: symbol, NNWeight: null } }),
  rules: () => ({ Type: "ExchangeInformation_R", SI: { BTCUSDT: { Symbol: "BTCUSDT", StatusTRADING: true } } }),
  price: (symbol = "BTCUSDT") => ({ Type: "DataForChart_R", Name1: "Price", Name2: symbol, Name3: "", Yunit: symbol, Xunit: "time", Info: "Kline",
    Data: [1700000000000, 1.5, 2.5, 1.25, 2.25, 1700000060000, 2.25, 3.5, 2.0, 3.25] }),
};

async function ScriptStartup(b, { settings = {}, price = true } = {}) {
  await b.script("GUISettingsLoad", StartupReplies.settings(settings));
  await b.script("GUIChartLoad", StartupReplies.chart());
  await b.script("BotLoad", StartupReplies.bot());
  await b.script("ExchangeInformation", StartupReplies.rules());
  if (price) await b.script("Price", StartupReplies.price());
  else await b.script("Price");
}

module.exports = { Backend, StartupReplies, ScriptStartup, TmpFolder, WithToken, hex };
