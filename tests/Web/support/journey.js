"use strict";
// The journeys' shared parts: the exchange in a process of its own (journey_exchange), which
// keeps its account and orders while the program is stopped and started again; the program
// started against it; screenshots; and the check of everything the program wrote.
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { Backend, TmpFolder } = require("./backend.js");

const Artefacts = process.env.WEB_ARTEFACTS || path.join(process.env.WEB_TMP || os.tmpdir(), "journeys");

class Exchange {
  static async start() {
    const exe = process.env.JOURNEY_EXCHANGE;
    if (!exe) throw new Error("JOURNEY_EXCHANGE is not set");
    const x = new Exchange();
    x.folder = TmpFolder("exchange-");
    // The user's configuration folder for the journey (the program's cipher key lives there),
    // kept over the program's restarts like the exchange's state.
    x.config = TmpFolder("config-");
    x.waiters = [];
    x.proc = spawn(exe, [x.folder], { stdio: ["pipe", "pipe", "inherit"] });
    x.exited = new Promise((resolve) => x.proc.on("exit", resolve));
    readline.createInterface({ input: x.proc.stdout }).on("line", (line) => {
      x.waiters = x.waiters.filter((w) => !w(line));
    });
    const [, rest, ca, ip] = (await x.next("endpoints ", 60000)).split(" ");
    x.args = ["--rest-port", rest, "--ca", ca, "--ip-port", ip];
    return x;
  }

  next(prefix, timeoutMs) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the exchange gave no line " + prefix)), timeoutMs);
      this.waiters.push((line) => {
        if (!line.startsWith(prefix)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }

  // One command; resolves with its answer (the line starting with prefix).
  command(cmd, prefix = "ok", timeoutMs = 60000) {
    const p = this.next(prefix, timeoutMs);
    this.proc.stdin.write(cmd + "\n");
    return p;
  }

  async orders() {
    const list = (await this.command("orders", "orders")).slice("orders".length).trim();
    return list === "" ? [] : list.split(",").map((e) => {
      const [id, side, status] = e.split(":");
      return { id, side, status };
    });
  }

  // Asset -> { free, locked } as numbers.
  async balances() {
    const list = (await this.command("balances", "balances")).slice("balances".length).trim();
    const out = {};
    for (const e of list === "" ? [] : list.split(",")) {
      const [asset, free, locked] = e.split(":");
      out[asset] = { free: Number(free), locked: Number(locked) };
    }
    return out;
  }

  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.end();
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.folder, { recursive: true, force: true });
    fs.rmSync(this.config, { recursive: true, force: true });
  }
}

// The program in folder (a new one when absent) against the exchange, with the journey's
// configuration folder; the link is checked again after 2 s of silence so that a lost link comes
// back within the journey.
function StartProgram(exchange, folder) {
  return Backend.start({ args: [...exchange.args, "--link-check-ms", "2000"], folder, env: { XDG_CONFIG_HOME: exchange.config } });
}

async function Shot(page, name) {
  fs.mkdirSync(Artefacts, { recursive: true });
  await page.screenshot({ path: path.join(Artefacts, name + ".png") });
}

// Everything the program wrote: its standard output (log lines included) over all its runs and
// the log files in its folder.
function Written(runs, folder) {
  let all = runs.map((b) => b.lines.join("\n")).join("\n");
  const dir = path.join(folder, "log");
  if (fs.existsSync(dir)) for (const f of fs.readdirSync(dir)) all += "\n" + fs.readFileSync(path.join(dir, f), "utf8");
  return all;
}

// No error line but those the journey provoked (each matched by one of expected), and none of
// the secrets anywhere.
function CheckWritten(runs, folder, { expected = [], secrets = [] } = {}) {
  const all = Written(runs, folder);
  const lines = runs.flatMap((b) => b.lines);
  const errors = lines.filter((l) => l.includes("ОШИБКА!!!") && !expected.some((re) => re.test(l)));
  const inFiles = all.split("\n").filter((l) => l.includes("ОШИБКА!!!") && !expected.some((re) => re.test(l)));
  if (errors.length || inFiles.length) {
    // Each with what led to it.
    const shown = errors.slice(0, 5).map((e) => { const i = lines.indexOf(e); return lines.slice(Math.max(0, i - 12), i + 1).join("\n"); });
    throw new Error("error lines the journey did not provoke:\n" + [...new Set([...errors, ...inFiles])].slice(0, 20).join("\n") + "\n--- context:\n" + shown.join("\n---\n"));
  }
  for (const s of secrets) if (all.includes(s)) throw new Error("a key or secret was written: " + s.slice(0, 6) + "…");
  if (!fs.existsSync(path.join(folder, "log")) || fs.readdirSync(path.join(folder, "log")).length === 0) throw new Error("no log file in " + folder);
}

// Every file under dir, with its bytes.
function FilesUnder(dir) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...FilesUnder(p));
    else if (e.isFile()) out.push({ path: p, bytes: fs.readFileSync(p) });
  }
  return out;
}

// The files under dir that hold text in the clear (as it is, in hex, or in base64).
function FilesHolding(dir, text) {
  const forms = [Buffer.from(text), Buffer.from(Buffer.from(text).toString("hex")), Buffer.from(Buffer.from(text).toString("base64"))];
  return FilesUnder(dir).filter((f) => forms.some((x) => f.bytes.includes(x))).map((f) => path.relative(dir, f.path));
}

module.exports = { Exchange, StartProgram, Shot, CheckWritten, FilesUnder, FilesHolding, Artefacts };
