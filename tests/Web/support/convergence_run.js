"use strict";
// A training run watched on the NN page's Convergence tab, as the journey and the benchmark
// both do it: a small stored set of ETHUSDT trained for many short epochs while the chart takes
// every point. The page's own clock measures it: the time of each animation frame, how long
// each click waited and how long until the frame that answered it, the lag of a 200 ms timer,
// and the frames that reached the page; every chart paint notes the series it drew.
const { Backend } = require("./backend.js");
const { OpenPage, Until } = require("./browser.js");

const SetName = "convergence";
// The set's training range: short epochs, so that a run of many has many points a second.
const Minutes = 8000;

// The program with ETHUSDT candles drawn as a wave and the set stored.
async function StartWithSet() {
  const b = await Backend.start({ args: ["--candles", String(Minutes + 500), "--symbol", "ETHUSDT"] });
  const wave = await b.command("wave ETHUSDT " + Minutes, "ok");
  if (wave !== "ok") throw new Error(wave);
  // The exchange knows the pair, so the price chart's updates find nothing missing.
  const known = await b.command("exchange-klines ETHUSDT 1", "ok");
  if (known !== "ok") throw new Error(known);
  const made = await b.command("nn-set " + SetName + " " + Minutes, "nn-set");
  if (made !== "nn-set ok") throw new Error(made);
  return b;
}

// Counts the frames that reach the page and keeps its socket, from before the page's scripts run.
async function WatchSocket(page) {
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__frames = 0;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__socket = this;
        this.addEventListener("message", () => { window.__frames++; });
      }
    };
  });
}

// Starts the page's recorders.
function StartRecording(page) {
  return page.evaluate(() => {
    const r = { frames: [], clicks: [], lag: 0, painted: {}, t0: performance.now(), frames0: window.__frames, on: true };
    window.__run = r;
    let last = performance.now();
    const frame = (t) => {
      if (!r.on) return;
      r.frames.push(t - last);
      last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    let due = performance.now() + 200;
    r.timer = setInterval(() => {
      const now = performance.now();
      r.lag = Math.max(r.lag, now - due);
      due = now + 200;
    }, 200);
    // Each click: its wait for the handler, and its time to the next frame, from the input's own time.
    // Whether the run was still under way when the answer was drawn, and the points held then.
    r.onClick = (e) => {
      const start = e.timeStamp, handled = performance.now();
      requestAnimationFrame(() => r.clicks.push({ wait: handled - start, answer: performance.now() - start,
        running: !!window.__running && window.__running(), held: window.__held ? window.__held() : 0 }));
    };
    document.addEventListener("click", r.onClick, true);
    const paint = ChartPaint;
    r.paint = paint;
    ChartPaint = function (shown, ctx, w, h) {
      paint(shown, ctx, w, h);
      for (const s of shown) {
        const d = s.Data;
        r.painted[s.Name1 + s.Name2 + s.Name3] = { N: d.N, first: d.N ? d.V[0] : NaN, last: d.N ? d.V[(d.N - 1) * d.W] : NaN,
          min: s.X.DisplayMin, max: s.X.DisplayMax };
      }
    };
  });
}

// Stops the recorders; their figures.
function StopRecording(page) {
  return page.evaluate(() => {
    const r = window.__run;
    r.on = false;
    clearInterval(r.timer);
    document.removeEventListener("click", r.onClick, true);
    ChartPaint = r.paint;
    const seconds = (performance.now() - r.t0) / 1000;
    const sorted = r.frames.slice().sort((a, b) => a - b);
    return {
      seconds,
      frameP95: sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(0.95 * sorted.length))] : NaN,
      frameMax: sorted.length ? sorted[sorted.length - 1] : NaN,
      clicks: r.clicks,
      timerLag: r.lag,
      messages: window.__frames - r.frames0,
      painted: r.painted,
      socketOpen: !!window.__socket && window.__socket.readyState === 1,
    };
  });
}

// Types a number key by key into a field after selecting what it holds, and leaves it.
async function TypeNumber(page, selector, value) {
  const field = page.locator(selector);
  await field.click();
  await page.keyboard.press("Control+A");
  await field.pressSequentially(String(value));
  await page.keyboard.press("Tab");
}

// The page after the edit of a field has gone through the save cycle.
async function Saved(page, check, arg) {
  await Until(page, ([src, a]) => document.getElementById("NNSaveIcon").style.display === "none"
    && (0, eval)("(" + src + ")")(NNSelectedSet(), a), [check.toString(), arg], 60000);
}

// Opens the page, the NN page and the set, gives it epochs and points per epoch, starts the run
// and keeps the Convergence tab open until the run has ended, clicking the tab again each time
// the chart has taken new points, at most every clickMs. The figures of StopRecording, the set as stored after the run
// and the probes: each one's answer time, the points the chart held at its click and at its
// answer, and whether the run was under way when the answer was drawn.
async function WatchConvergenceRun(browser, b, { epochs, subEpochs, clickMs = 300, timeoutMs = 150000 }) {
  const page = await OpenPage(browser);
  await WatchSocket(page);
  await page.goto("http://localhost:" + b.port + "/");
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  await page.click("[data-page=NN]");
  await Until(page, () => Array.isArray(G.NN.List) && G.NN.List.length === 1, undefined, 60000);
  await page.locator("#NNList [data-nn]").first().click();
  await Until(page, (n) => NNSelectedSet() !== undefined && NNSelectedSet().Name === n, SetName);
  await page.click("[data-tab=Convergence]");
  await page.waitForSelector("#NNSubEpoch");
  await TypeNumber(page, "#NNSubEpoch", subEpochs);
  await Saved(page, (s, n) => s.SubEpochShow === n, subEpochs);
  await page.click("[data-tab=Training]");
  await page.waitForSelector("#NNEpoch");
  await TypeNumber(page, "#NNEpoch", epochs);
  await Saved(page, (s, n) => s.Epoch === n, epochs);

  // The recorders and the run's state go in before the run starts, so that the first probe
  // follows the run's start with nothing between.
  await StartRecording(page);
  await page.evaluate((name) => {
    window.__running = () => document.querySelectorAll("#NNList [data-training]").length === 1;
    window.__held = () => (G.C.N["ConvergenceAverage" + name] ? G.C.N["ConvergenceAverage" + name].Data.N : 0);
  }, SetName);
  await page.click("#NNTrain");
  await Until(page, () => window.__running(), undefined, 60000);
  const end = Date.now() + timeoutMs;
  // Each probe clicks the Convergence tab once and waits for the frame that answers it. The
  // first goes at once, the run having been seen under way; each later one once the chart has
  // taken points since the one before, so that however fast the machine, no two probe the same
  // moment of the run. A page that froze while the points arrive would answer only after the run.
  const probes = [];
  let firstProbe = -1;
  for (;;) {
    const { at, n, runningAtClick } = await page.evaluate(() => ({ at: window.__held(), n: window.__run.clicks.length, runningAtClick: window.__running() }));
    if (firstProbe < 0) firstProbe = n;
    await page.click("[data-tab=Convergence]");
    await Until(page, (k) => window.__run.clicks.length > k, n, 60000);
    const c = await page.evaluate(() => window.__run.clicks[window.__run.clicks.length - 1]);
    const answers = [c.answer];
    probes.push({ points: at, answers, running: c.running, heldAtAnswer: c.held, runningAtClick });
    await new Promise((r) => setTimeout(r, clickMs));
    const left = end - Date.now();
    if (left <= 0) throw new Error("the run did not end within " + timeoutMs + " ms");
    await Until(page, (was) => !window.__running() || window.__held() > was, at, left);
    if (!(await page.evaluate(() => window.__running()))) break;
  }
  // The stored set comes back after the run; its last points are drawn by then.
  await Until(page, (n) => NNSelectedSet().EpochCount > n - 1e-6, epochs, 60000);
  await Until(page, () => {
    const p = window.__run.painted;
    const keys = Object.keys(p).filter((k) => k.startsWith("Convergence"));
    return keys.length > 0 && keys.every((k) => G.C.N[k] && p[k].N === G.C.N[k].Data.N);
  }, undefined, 60000);
  const figures = await StopRecording(page);
  // The probes' clicks, not the one on Train.
  figures.clicks = figures.clicks.slice(firstProbe);
  const stored = await page.evaluate(() => NNSelectedSet());
  return { page, figures, stored, probes };
}

// One line of figures.
function FiguresLine(name, f, points) {
  const clicks = f.clicks.map((c) => c.answer);
  const waits = f.clicks.map((c) => c.wait);
  const max = (a) => (a.length ? Math.max(...a) : NaN);
  return "web " + name + " p95_frame_ms=" + f.frameP95.toFixed(1) + " max_frame_ms=" + f.frameMax.toFixed(1)
    + " max_input_delay_ms=" + max(waits).toFixed(1) + " max_click_answer_ms=" + max(clicks).toFixed(1)
    + " clicks=" + clicks.length + " timer_lag_ms=" + f.timerLag.toFixed(0)
    + " messages_per_s=" + (f.messages / f.seconds).toFixed(0) + " points=" + points + " run_s=" + f.seconds.toFixed(1);
}

module.exports = { StartWithSet, WatchConvergenceRun, FiguresLine, SetName };
