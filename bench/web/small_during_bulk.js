"use strict";
// Small answers while a bulk answer goes out: the page sends "GetApplicationVersion" every 20 ms through its own MessageSend while the answer to one
// "GeneratorOutputData" of a set spanning a long stored history (its charts some tens of MB)
// comes in, read by the page's own handlers. Measured with the page's clock:
//   p95_ms, p50_ms, max_ms  from the send of a small request to its answer's handler, over the
//                           n requests sent from the bulk request until its last message;
//   bulk_ms                 from the bulk request to the handler of its last message;
//   first_ms                from the bulk request to the handler of its first chart piece
//                           (the handler's work before anything goes out).
// Headless Chromium over a bare DevTools connection (bare_page.js), each run in a backend of its
// own; the page's socket is checked to have negotiated no compression (connection.extensions).
// Prints per run "web small_during_bulk p95_ms=<ms> p50_ms=<ms> max_ms=<ms> n=<n> bulk_ms=<ms>"
// and the size of the bulk answer's charts as the page decoded them (64-bit floats).
const { LaunchBareBrowser } = require("./bare_page.js");
const { Backend, ScriptStartup } = require("../../tests/Web/support/backend.js");

const Candles = Number(process.env.WEB_BENCH_CANDLES || 1000000);
const Runs = Number(process.env.WEB_BENCH_RUNS || 3);
const SetName = "Bulk";

async function Start() {
  const args = ["--candles", String(Candles), "--symbol", "ETHUSDT"];
  const b = await Backend.start({ args });
  await ScriptStartup(b);
  // Prices that swing far enough for the set's signals, over the whole history.
  const waved = await b.command("wave ETHUSDT " + Candles, "ok", 120000);
  if (waved !== "ok") throw new Error(waved);
  const made = await b.command("nn-set " + SetName + " whole", "nn-set", 120000);
  if (made !== "nn-set ok") throw new Error(made);
  return b;
}

function Nothing() {}

// The page's main menu drawn and its socket open: the extensions it negotiated.
function Opened() {
  return new Promise((resolve) => {
    const look = setInterval(() => {
      if (typeof connection === "undefined" || !connection || connection.readyState !== 1 || !document.getElementById("MainMenuItems")) return;
      clearInterval(look);
      resolve(connection.extensions);
    }, 20);
  });
}

// In the page: the small requests every 20 ms, the bulk request after 200 ms of them, until the
// bulk's last message and the answers to every small request sent before it.
function Measure(name) {
  return new Promise((resolve) => {
    const sent = [], took = [];
    let bulkAt = 0, bulkMs = 0, bulkBytes = 0, firstMs = 0, tick = 0;
    const small = WSMessageHandle.ApplicationVersion, last = WSMessageHandle.OutputDataStatistic;
    const chart = WSMessageHandle.DataForChart_R;
    const done = () => {
      WSMessageHandle.ApplicationVersion = small;
      WSMessageHandle.OutputDataStatistic = last;
      WSMessageHandle.DataForChart_R = chart;
      resolve({ took, bulkMs, bulkBytes, firstMs });
    };
    // Answers come in the order of their requests.
    WSMessageHandle.ApplicationVersion = (msg) => {
      const s = sent.shift();
      if (s.during) took.push(performance.now() - s.at);
      small(msg);
      if (bulkMs > 0 && sent.length === 0) done();
    };
    WSMessageHandle.DataForChart_R = (msg) => {
      if (msg.Name2 === name) {
        if (bulkBytes === 0) firstMs = performance.now() - bulkAt;
        bulkBytes += msg.Data.length * 8;
      }
      chart(msg);
    };
    WSMessageHandle.OutputDataStatistic = (msg) => {
      last(msg);
      if (msg.NameNN !== name || bulkMs > 0) return;
      bulkMs = performance.now() - bulkAt;
      clearInterval(tick);
      if (sent.length === 0) done();
    };
    tick = setInterval(() => {
      sent.push({ at: performance.now(), during: bulkAt > 0 });
      MessageSend({ Type: "GetApplicationVersion" });
    }, 20);
    setTimeout(() => {
      bulkAt = performance.now();
      MessageSend({ Type: "GeneratorOutputData", NameNN: name, SelectOutput: -1 });
    }, 200);
  });
}

function Within(ms, promise, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what + " not within " + ms + " ms")), ms); })])
    .finally(() => clearTimeout(timer));
}

function Quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function Run(bare) {
  const b = await Start();
  try {
    const page = await bare.newPage(Nothing);
    try {
      await page.goto(b.url);
      const ext = await Within(60000, page.evaluate(Opened), "the main menu");
      if (ext !== "") throw new Error("the socket negotiated \"" + ext + "\"");
      const r = await Within(300000, page.evaluate(Measure, SetName), "the bulk answer");
      const t = r.took.slice().sort((x, y) => x - y);
      if (t.length === 0) throw new Error("no small request went out during the bulk answer");
      console.log("web small_during_bulk p95_ms=" + Quantile(t, 0.95).toFixed(1) + " p50_ms=" + Quantile(t, 0.5).toFixed(1) +
        " max_ms=" + t[t.length - 1].toFixed(1) + " n=" + t.length + " bulk_ms=" + Math.round(r.bulkMs));
      console.log("web small_during_bulk_size candles=" + Candles + " chart_mb=" + (r.bulkBytes / 1e6).toFixed(1) + " first_ms=" + Math.round(r.firstMs) + " extensions=\"" + ext + "\"");
    } finally {
      await page.close();
    }
  } finally {
    await b.stop();
  }
}

(async () => {
  const bare = await LaunchBareBrowser();
  try {
    for (let i = 0; i < Runs; i++) await Run(bare);
  } finally {
    await bare.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
