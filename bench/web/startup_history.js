"use strict";
// Start-up of the page with a long history: 1,200 days of one-minute candles of the bot's
// symbol stored, served by the program's own price handler (candles and volumes, in pieces as
// the program sends a long block), in headless Chromium at 1920 x 1080. Measured with the
// page's own clock from the start of navigation:
//   ready_ms   the main menu drawn and both series holding every stored candle (the later);
//   menu_ms    the main menu drawn (the history still arriving behind it);
//   decode_ms  the time spent reading the chart blocks' frames, summed over the blocks;
//   pan        a chart pan over half a year of that history, 40 px a frame, p95 of the redraws,
//              and beside it of the redraws with their painting.
// The pages are driven over a bare DevTools connection (bare_page.js): under Playwright the
// browser's reporting of every WebSocket message to the driver takes more time than the page.
// Prints "web startup_history candles=<n> ready_ms=<median> decode_ms=<median> pan_p95_ms=<ms> menu_ms=<median>
// pan_painted_p95_ms=<ms>",
// the runs beside the goal, and the ready time of the same loads driven by Playwright.
const { RunPageBench, OpenPage } = require("./page_bench.js");
const { LaunchBareBrowser } = require("./bare_page.js");
const { Backend, StartupReplies } = require("../../tests/Web/support/backend.js");
const fs = require("node:fs");
const path = require("node:path");

// The chart benchmarks' timing of a redraw with and without its painting.
const Timings = fs.readFileSync(path.join(__dirname, "..", "..", "tests", "Web", "chart_bench_page.js"), "utf8");

const Candles = 1200 * 24 * 60;
const Runs = Number(process.env.WEB_BENCH_RUNS || 3);
const Frames = Number(process.env.WEB_BENCH_FRAMES || 200);

function Median(v) {
  const s = v.slice().sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

async function Start() {
  const b = await Backend.start({ args: ["--candles", String(Candles)] });
  // The chart settings and the price history go to their real handlers.
  await b.script("GUISettingsLoad", StartupReplies.settings());
  await b.script("BotLoad", StartupReplies.bot());
  await b.script("ExchangeInformation", StartupReplies.rules());
  return b;
}

// Before the page's scripts: the clock of the menu, of the held history and of the frame reads.
function Watch(n) {
  window.__bench = { menu: 0, held: 0, decode: 0, frames: 0 };
  const w = window.__bench;
  new MutationObserver((_, obs) => {
    if (document.getElementById("MainMenuItems")) {
      w.menu = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
  window.addEventListener("DOMContentLoaded", () => {
    const hold = setInterval(() => {
      if (typeof WSMessageHandle === "undefined" || typeof DecodeChartFrame === "undefined" || typeof MessagePack === "undefined") return;
      clearInterval(hold);
      const read = DecodeChartFrame, codec = MessagePack.decode;
      let inside = false;
      // A frame the page reads itself, or one the codec decodes whole.
      DecodeChartFrame = (bytes) => {
        const t = performance.now();
        inside = true;
        try { return read(bytes); } finally { inside = false; w.decode += performance.now() - t; }
      };
      MessagePack.decode = (bytes, opt) => {
        if (inside) return codec(bytes, opt);
        const t = performance.now();
        const m = codec(bytes, opt);
        if (m && m.Type === "DataForChart_R") w.decode += performance.now() - t;
        return m;
      };
      const handle = WSMessageHandle.DataForChart_R;
      WSMessageHandle.DataForChart_R = (msg) => {
        w.frames++;
        handle(msg);
        const s = G.Bot && G.Bot.Symbol;
        if (w.held === 0 && ["Price", "Volume"].every((k) => G.C.N[k + s] && G.C.N[k + s].Data.N === n)) w.held = performance.now();
      };
    }, 1);
  });
}

// Pan over half a year of the history on a chart the width of the view.
function Pan(frames) {
  const v = GetViewSize();
  const box = Container([G.D.S.Hmenu, "", 0, ""], [v.w, v.h - G.D.S.Hmenu], "body");
  box.style.zIndex = 5;
  G.C.DivContainer = box;
  G.C.ChartType = undefined;
  Manager_G_C_S_Display();
  DrawChart();
  const r = G.C.N["Price" + G.Bot.Symbol], MIN = 60000;
  const end = r.Data.V[(r.Data.N - 1) * 5];
  ChartCheckDisplay(end - 200 * 1440 * MIN, end - 20 * 1440 * MIN);
  ReDrawChart();
  ChartBenchPainted();
  const times = [], painted = [];
  for (let f = 0; f < frames; f++) {
    const dx = ((Math.floor(f / 20) % 2) ? 40 : -40) / r.X.Kpx;
    ChartBenchTime(() => { if (ChartCheckDisplay(r.X.DisplayMin + dx, r.X.DisplayMax + dx)) ReDrawChart(); }, times, painted);
  }
  return [ChartBenchStats(times).p95, ChartBenchStats(painted).p95];
}

// The page's figures once it holds the history, waited for in the page.
function Held() {
  return new Promise((resolve) => {
    const look = setInterval(() => {
      if (window.__bench && window.__bench.held > 0 && window.__bench.menu > 0) {
        clearInterval(look);
        resolve(window.__bench);
      }
    }, 50);
  });
}

function Within(ms, promise, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what + " not within " + ms + " ms")), ms); })])
    .finally(() => clearTimeout(timer));
}

RunPageBench({}, async (b, browser) => {
  const ready = [], decode = [], frames = [], menu = [], driven = [];
  let pan = ["", ""];
  const bare = await LaunchBareBrowser();
  try {
    for (let i = 0; i < Runs; i++) {
      const page = await bare.newPage(Watch, Candles);
      await page.goto(b.url);
      const w = await Within(120000, page.evaluate(Held), "the history held");
      ready.push(Math.round(Math.max(w.menu, w.held)));
      menu.push(Math.round(w.menu));
      decode.push(Math.round(w.decode));
      frames.push(w.frames);
      if (i === Runs - 1) {
        await page.send("Runtime.evaluate", { expression: Timings });
        pan = await page.evaluate(Pan, Frames);
      }
      await page.close();
    }
  } finally {
    await bare.close();
  }
  for (let i = 0; i < Runs; i++) {
    const page = await OpenPage(browser);
    await page.addInitScript(Watch, Candles);
    await page.goto(b.url);
    await page.waitForFunction(() => window.__bench.held > 0 && window.__bench.menu > 0, undefined, { timeout: 120000, polling: 50 });
    const w = await page.evaluate(() => window.__bench);
    driven.push(Math.round(Math.max(w.menu, w.held)));
    await page.close();
  }
  console.log("web startup_history candles=" + Candles + " ready_ms=" + Median(ready) + " decode_ms=" + Median(decode) +
    " pan_p95_ms=" + pan[0] + " menu_ms=" + Median(menu) + " pan_painted_p95_ms=" + pan[1]);
  console.log("web startup_history_runs ready_ms=" + ready.join(",") + " menu_ms=" + menu.join(",") + " decode_ms=" + decode.join(",") + " frames=" +
    frames.join(",") + " goal_ready_ms=3000 goal_pan_p95_ms=16");
  console.log("web startup_history_playwright ready_ms=" + Median(driven) + " runs=" + driven.join(","));
}, Start);
