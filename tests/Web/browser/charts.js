"use strict";
// The charts on the real page in headless Chromium against the program's start-up: a year of
// stored candles and volumes served by the price handler, the mouse on the chart, the settings
// panel saved through the backend and read back after a reload, a live candle from the
// exchange's stream, the trigger heat map and the network diagrams. Each chart is hosted in a
// container of its own on the started page; a screenshot of each is kept under WEB_ARTEFACTS.
const test = require("node:test");
const { PartTest } = require("../support/parts.js");
// The cases of this run's part (WEB_PART); the start-up below serves them all.
const partTest = PartTest(test);
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Backend, StartupReplies } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");

const YearOfMinutes = 365 * 24 * 60;
const Artefacts = process.env.WEB_ARTEFACTS || path.join(process.env.WEB_TMP || "build", "charts");

let b;
let browser;
let url;

test.before(async () => {
  b = await Backend.start({ args: ["--candles", String(YearOfMinutes)] });
  url = b.url;
  browser = await LaunchBrowser();
  fs.mkdirSync(Artefacts, { recursive: true });
  // The chart settings and the price history go to their real handlers.
  await b.script("GUISettingsLoad", StartupReplies.settings());
  await b.script("BotLoad", StartupReplies.bot());
  await b.script("ExchangeInformation", StartupReplies.rules());
});

test.after(async () => {
  if (browser) await browser.close();
  if (b) await b.stop();
});

// The page started and the year of candles and volumes held: a long history leaves the
// backend in pieces, which keep arriving after the page is drawn.
async function StartedPage() {
  const page = await OpenPage(browser, url);
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  await Until(page, (n) => ["PriceBTCUSDT", "VolumeBTCUSDT"].every((k) => G.C.N[k] && G.C.N[k].Data.N === n), YearOfMinutes, 60000);
  return page;
}

// The chart engine in a container of its own over the started page.
async function HostChart(page) {
  await page.evaluate(() => {
    const old = document.getElementById("ChartHost");
    if (old) old.remove();
    const box = Container([40, "", 10, ""], [1880, 1000], "body");
    box.id = "ChartHost";
    box.style.zIndex = 5;
    G.C.DivContainer = box;
    G.C.ChartType = undefined;
    Manager_G_C_S_Display();
    DrawChart();
  });
}

async function Shot(page, name) {
  await page.screenshot({ path: path.join(Artefacts, name + ".png") });
}

// Pixels of a canvas that differ from its most common colour.
function Inked(page, selector) {
  return page.evaluate((sel) => {
    const cv = document.querySelector(sel);
    const d = cv.getContext("2d").getImageData(0, 0, cv.width, cv.height).data;
    const count = new Map();
    for (let i = 0; i < d.length; i += 4) {
      const k = (d[i] << 24) | (d[i + 1] << 16) | (d[i + 2] << 8) | d[i + 3];
      count.set(k, (count.get(k) || 0) + 1);
    }
    let most = 0;
    for (const v of count.values()) most = Math.max(most, v);
    return d.length / 4 - most;
  }, selector);
}

// The window and the plot's place on the screen.
function ChartState(page) {
  return page.evaluate(() => {
    const r = G.C.N.PriceBTCUSDT;
    const p = GetDivPS_Viewport(G.C.DivEvent);
    return { min: r.X.DisplayMin, max: r.X.DisplayMax, kpx: r.X.Kpx, auto: r.X.AutoScale, ymin: r.Y.DisplayMin, ymax: r.Y.DisplayMax,
      absMax: r.X.AbsoluteMax, plot: p, xLabels: Array.from(G.C.DivX.children).map((e) => e.textContent) };
  });
}

// The candle of the given index in the decimated window: its X pixel and its close's Y pixel, in page coordinates.
function CandleAt(page, fromEnd) {
  return page.evaluate((k) => {
    const r = G.C.N.PriceBTCUSDT, c = r.DisplayDataCompressed, m = r.MapDisplayData;
    const p = GetDivPS_Viewport(G.C.DivEvent);
    let i = c.N - 1 - k;
    while (i > 0 && c.V[i * 5] > r.X.DisplayMax) i--;
    return { t: c.V[i * 5], close: c.V[i * 5 + 4], x: p.l + m.V[i * 5], y: p.t + m.V[i * 5 + 4] };
  }, fromEnd);
}

// The cross-hair's read-out lines, or null while it is hidden.
function Readout(page) {
  return page.evaluate(() => G.C.ActiveСursor.Div.style.display === "" ? Array.from(G.C.ActiveСursor.Div.children).map((e) => e.textContent) : null);
}

partTest("a year of candles and volumes: drawn, panned, zoomed, read with the cross-hair and measured", async () => {
  const page = await StartedPage();
  const held = await page.evaluate(() => [G.C.N.PriceBTCUSDT.Data.N, G.C.N.VolumeBTCUSDT.Data.N]);
  assert.deepEqual(held, [YearOfMinutes, YearOfMinutes]);
  await HostChart(page);
  let s = await ChartState(page);
  assert.ok(s.max > s.min && s.kpx > 0);
  assert.ok(await Inked(page, "#ChartHost canvas") > 1000, "the candles are painted");
  const legend = await page.textContent("#ChartHost");
  const titles = await page.evaluate(() => [ChartDict("Price"), ChartDict("Volume")]);
  assert.ok(legend.includes("BTCUSDT " + titles[0]) && legend.includes("BTCUSDT " + titles[1]), legend);
  assert.equal(s.xLabels.length, 4, "time and date at both ends");
  await Shot(page, "chart_year");

  // Zoom in: six wheel steps of -275 halve the window six times about the time under the cursor.
  const cx = s.plot.l + s.plot.w / 2, cy = s.plot.t + s.plot.h / 2;
  const atX = s.min + (cx - s.plot.l) / s.kpx;
  await page.mouse.move(cx, cy);
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -275);
  await Until(page, (span) => G.C.N.PriceBTCUSDT.X.DisplayMax - G.C.N.PriceBTCUSDT.X.DisplayMin < span / 50, s.max - s.min);
  let p = await ChartState(page);
  assert.ok(Math.abs((p.max - p.min) - (s.max - s.min) / 64) < 60000, String((s.max - s.min) / (p.max - p.min)));
  assert.ok(Math.abs(p.min + (cx - p.plot.l) / p.kpx - atX) < 60000, "the time under the cursor stays");
  await Shot(page, "chart_zoomed");

  // Pan: dragging 300 px to the right shows earlier candles by 300 px of time.
  s = p;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  for (let i = 1; i <= 6; i++) await page.mouse.move(cx + 50 * i, cy);
  await page.mouse.up();
  p = await ChartState(page);
  const shift = 300 / s.kpx;
  assert.ok(Math.abs((s.min - p.min) - shift) < 2 / s.kpx, JSON.stringify([s.min - p.min, shift]));
  assert.ok(Math.abs((s.max - p.max) - shift) < 2 / s.kpx);
  assert.notDeepEqual(p.xLabels, s.xLabels);
  assert.equal(await page.evaluate(() => document.onmousemove), null, "the drag ends with the button");
  // The read-out under the pointer where the drag ended reads the panned scales, as a move there would.
  const dragged = await Readout(page);
  await page.mouse.move(cx + 301, cy);
  await page.mouse.move(cx + 300, cy);
  assert.deepEqual(dragged, await Readout(page), "the read-out after the drag");

  await Shot(page, "chart_panned");

  // Cross-hair over a candle's close: its price and minute are read out.
  const c = await CandleAt(page, 5);
  await page.mouse.move(c.x, c.y);
  const readout = await Readout(page);
  assert.ok(readout, "the read-out shows");
  assert.equal(readout.length, 4);
  const [pricePart, volPart, date, time] = readout;
  assert.match(pricePart, /^BTCUSDT \d+\.\d\d$/);
  const valuePerPx = (p.ymax - p.ymin) / p.plot.h;
  assert.ok(Math.abs(Number(pricePart.split(" ")[1]) - c.close) <= 2 * valuePerPx + 0.01, pricePart + " vs " + c.close);
  assert.match(volPart, /^Объём -?\d+\.\d\d$|^Volume -?\d+\.\d\d$|^\S+ -?\d+\.\d\d$/);
  const read = await page.evaluate(([d, t]) => DateToUnix(d + " " + t), [date, time]);
  assert.ok(Math.abs(read - c.t) <= 60000 + 2 / p.kpx, "the time under the cursor: " + date + " " + time);
  assert.equal(await page.evaluate(() => G.C.DivEvent.style.cursor), "crosshair");
  await Shot(page, "chart_crosshair");

  // Measure with the right button from one candle's close to another's.
  const a = await CandleAt(page, 40);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down({ button: "right" });
  await page.mouse.move((a.x + c.x) / 2, (a.y + c.y) / 2);
  await page.mouse.move(c.x, c.y);
  const boxes = await page.evaluate(() => Array.from(G.C.DivMeasure.children).filter((e) => e.tagName === "DIV").map((d) => Array.from(d.children).map((e) => e.textContent)));
  await Shot(page, "chart_measure");
  await page.mouse.up({ button: "right" });
  assert.equal(boxes.length, 2, JSON.stringify(boxes));
  const [dy] = boxes[0];
  const m = /^BTCUSDT (-?\d+\.\d\d) \((-?\d+\.\d\d)%\)$/.exec(dy);
  assert.ok(m, dy);
  assert.ok(Math.abs(Number(m[1]) - (c.close - a.close)) <= 3 * valuePerPx + 0.01, dy + " vs " + (c.close - a.close));
  assert.ok(Math.abs(Number(m[2]) - (100 * c.close / a.close - 100)) < 0.05, dy);
  const dx = await page.evaluate(([t0, t1]) => DurationMsToDate(t1 - t0), [a.t, c.t]);
  assert.ok(boxes[1][0].length > 0 && boxes[1][0].split(" ")[0] === dx.split(" ")[0], boxes[1][0] + " vs " + dx);
  assert.equal(await page.evaluate(() => G.C.DivMeasure.children.length), 0, "the measure goes with the button");
  await page.close();
});

partTest("a year that arrived in pieces is held and drawn as the same year sent whole", async () => {
  const page = await StartedPage();
  await HostChart(page);
  // The page's reading of the whole block's frame is checked against the codec on the way.
  await page.evaluate(() => {
    window.__cut = G.C.N.PriceBTCUSDT.Data;
    window.__frames = [];
    const read = DecodeChartFrame;
    DecodeChartFrame = (bytes) => {
      const got = read(bytes), want = MessagePack.decode(bytes);
      let same = got !== undefined && got.Data.length === want.Data.length;
      for (let i = 0; same && i < want.Data.length; i++) same = Object.is(got.Data[i], want.Data[i]);
      for (const k of Object.keys(want)) if (k !== "Data" && got && got[k] !== want[k]) same = false;
      window.__frames.push([want.Name1, want.Data.length, same]);
      return got;
    };
  });
  const drawn = () => page.evaluate(() => {
    const r = G.C.N.PriceBTCUSDT, c = r.DisplayDataCompressed;
    const cv = document.querySelector("#ChartHost canvas");
    const px = cv.getContext("2d").getImageData(0, 0, cv.width, cv.height).data;
    let h = 0;
    for (let i = 0; i < px.length; i++) h = (Math.imul(h, 31) + px[i]) | 0;
    return { window: [r.X.DisplayMin, r.X.DisplayMax, r.Y.DisplayMin, r.Y.DisplayMax], points: Array.from(c.V.subarray(0, c.N * 5)), pixels: h };
  });
  const cut = await drawn();
  assert.equal(await b.command("chart-whole BTCUSDT", "chart-whole"), "chart-whole 1");
  await Until(page, () => G.C.N.PriceBTCUSDT.Data !== window.__cut, undefined, 60000);
  const same = await page.evaluate(() => {
    const a = window.__cut, b = G.C.N.PriceBTCUSDT.Data;
    if (a.N !== b.N || a.W !== b.W) return "held " + a.N + " vs " + b.N;
    for (let i = 0; i < a.N * a.W; i++) if (!Object.is(a.V[i], b.V[i])) return "number " + i + ": " + a.V[i] + " vs " + b.V[i];
    return "same";
  });
  assert.equal(same, "same");
  // Beside the whole block, the hub may send the newest candle again while it keeps the series current.
  const frames = await page.evaluate(() => window.__frames);
  assert.deepEqual(frames.filter((f) => f[1] > 10), [["Price", YearOfMinutes * 5, true]], "the whole frame read as the codec reads it");
  assert.ok(frames.every((f) => f[2]), "every frame read as the codec reads it: " + JSON.stringify(frames));
  await page.evaluate(() => { ChartDrawChanged(); DrawChart(); });
  const whole = await drawn();
  assert.deepEqual(whole.window, cut.window);
  assert.deepEqual(whole.points, cut.points, "the same candles drawn");
  assert.equal(whole.pixels, cut.pixels, "the same pixels");
  await page.close();
});

partTest("settings panel: a series' colour and painter are changed, saved, and come back after a reload", async () => {
  let page = await StartedPage();
  await HostChart(page);
  await page.click("#ChartHost >> text=" + (await page.evaluate(() => ChartDict("m3"))));
  await Until(page, () => G.Page.ChartSet && G.C.DivSet.ChartRows.length >= 2);
  const before = await page.evaluate(() => G.C.N.PriceBTCUSDT.Type);
  assert.equal(before, "Kline");
  // Open the price row, pick the red square of the palette and the line painter.
  await page.evaluate(() => {
    const row = G.C.DivSet.ChartRows.find((r) => r.textContent.includes("BTCUSDT") && !r.textContent.includes("Volume"));
    row.id = "SetPrice";
    row.firstChild.id = "SetPriceName";
  });
  await page.click("#SetPriceName");
  const targets = await page.evaluate(() => {
    const row = document.getElementById("SetPrice");
    const body = row.children[2];
    const squares = Array.from(body.children).filter((e) => e.tagName === "DIV" && typeof e.onclick === "function");
    const icons = Array.from(body.children).filter((e) => e.tagName === "svg" && typeof e.onclick === "function");
    const red = squares[4].getBoundingClientRect(), line = icons[2].getBoundingClientRect();
    return { red: [red.x + red.width / 2, red.y + red.height / 2], line: [line.x + line.width / 2, line.y + line.height / 2], n: [squares.length, icons.length] };
  });
  assert.deepEqual(targets.n, [13, 3], "thirteen colours, three painters of candles");
  const inkBefore = await Inked(page, "#ChartHost canvas");
  // Each frame has a handler task of its own, so two saves in flight may be stored in either
  // order: each click waits for the backend to take its saves, as a person's pace would.
  const saveLine = (l) => l.startsWith("log ") && l.includes("Запрос GUI. Сохранить настройки графиков.");
  const sentSaves = async () => (await page.sent()).filter((m) => m.Type === "GUIChartSave").length;
  const linesFrom = b.lines.length, savesFrom = await sentSaves();
  const saved = async () => {
    const want = (await sentSaves()) - savesFrom;
    const deadline = Date.now() + 60000;
    while (b.lines.slice(linesFrom).filter(saveLine).length < want && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(b.lines.slice(linesFrom).filter(saveLine).length >= want, "every save reaches the backend");
  };
  await page.mouse.click(...targets.red);
  await saved();
  await page.mouse.click(...targets.line);
  await saved();
  const rec = await page.evaluate(() => { const r = G.C.N.PriceBTCUSDT; return [r.Type, r.ColorR, r.ColorG, r.ColorB]; });
  assert.deepEqual(rec, ["Line", 255, 0, 0]);
  assert.notEqual(await Inked(page, "#ChartHost canvas"), inkBefore, "the chart is repainted");
  await Shot(page, "chart_settings");
  const saves = (await page.sent()).filter((m) => m.Type === "GUIChartSave");
  assert.ok(saves.length >= 2);
  assert.deepEqual(saves[saves.length - 1].GUIChart.PriceBTCUSDT, { Visible: true, Type: "Line", ColorR: 255, ColorG: 0, ColorB: 0, ColorA: 1 });
  await page.close();

  // A new page loads the stored settings through the backend and draws the series with them.
  page = await StartedPage();
  const loaded = await page.evaluate(() => G.GUIChart.PriceBTCUSDT);
  assert.deepEqual(loaded, { Visible: true, Type: "Line", ColorR: 255, ColorG: 0, ColorB: 0, ColorA: 1 });
  await HostChart(page);
  const again = await page.evaluate(() => { const r = G.C.N.PriceBTCUSDT; return [r.Type, r.ColorR, r.ColorG, r.ColorB, r.ColorA]; });
  assert.deepEqual(again, ["Line", 255, 0, 0, 1]);
  const redInk = await page.evaluate(() => {
    const cv = document.querySelector("#ChartHost canvas");
    const d = cv.getContext("2d").getImageData(0, 0, cv.width, cv.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > d[i + 1] + 80 && d[i] > d[i + 2] + 40) n++;
    return n;
  });
  assert.ok(redInk > 200, "the price line is red: " + redInk);
  await Shot(page, "chart_settings_reloaded");
  // Back to the defaults for the tests after this one.
  await page.evaluate(() => {
    const r = G.C.N.PriceBTCUSDT;
    r.Type = "Kline"; r.ColorR = 170; r.ColorG = 170; r.ColorB = 170;
    GUIChartSave();
  });
  await page.close();
});

partTest("a live candle from the exchange's stream replaces the last candle on screen, then a new one is appended", async () => {
  const page = await StartedPage();
  await HostChart(page);
  // The last hour at the right limit, one bucket per candle.
  await page.evaluate(() => {
    const r = G.C.N.PriceBTCUSDT;
    const end = r.X.AbsoluteMax;
    ChartCheckDisplay(end - 60 * 60000, end + 3600000);
    ReDrawChart();
  });
  const last = await page.evaluate(() => { const d = G.C.N.PriceBTCUSDT.Data; return Array.from(d.V.subarray((d.N - 1) * 5, d.N * 5)); });
  const shown = () => page.evaluate(() => {
    const r = G.C.N.PriceBTCUSDT, c = r.DisplayDataCompressed, d = r.Data;
    return { n: d.N, last: Array.from(c.V.subarray((c.N - 1) * 5, c.N * 5)), max: r.X.DisplayMax, auto: r.X.AutoScale };
  });
  const s0 = await shown();
  assert.deepEqual(s0.last, last, "the newest candle is the last one drawn");
  assert.equal(s0.auto, true, "the window follows the right limit");

  // The pointer rests on the last candle, its read-out shown.
  const onLast = await CandleAt(page, 0);
  await page.mouse.move(onLast.x, onLast.y);
  const resting = await Readout(page);
  assert.ok(resting, "the read-out shows");

  assert.equal(await b.command("kline BTCUSDT " + last[0] + " 0", "kline"), "kline 1");
  await Until(page, (o) => { const d = G.C.N.PriceBTCUSDT.Data; return d.V[(d.N - 1) * 5 + 4] !== o; }, last[4]);
  // The drawn strip is rebuilt on the next frame, after the data took the candle.
  await Until(page, (o) => { const c = G.C.N.PriceBTCUSDT.DisplayDataCompressed; return c.V[(c.N - 1) * 5 + 4] !== o; }, last[4]);
  // The stream's candle lies far below the stored ones, so the price scale moved: the read-out
  // under the resting pointer reads the new scale without the mouse moving, as a move there would.
  await Until(page, (was) => { const d = G.C.ActiveСursor.Div; return d.style.display === "" && d.textContent !== was; }, resting.join(""));
  const followed = await Readout(page);
  await page.mouse.move(onLast.x + 1, onLast.y);
  await page.mouse.move(onLast.x, onLast.y);
  assert.deepEqual(await Readout(page), followed);
  const s1 = await shown();
  assert.equal(s1.n, YearOfMinutes, "replaced, not appended");
  assert.equal(s1.last[0], last[0]);
  assert.notDeepEqual(s1.last, last);
  const volume = await page.evaluate(() => { const d = G.C.N.VolumeBTCUSDT.Data; return [d.N, d.V[(d.N - 1) * 2]]; });
  assert.deepEqual(volume, [YearOfMinutes, last[0]]);
  await Shot(page, "chart_live_replace");

  assert.equal(await b.command("kline BTCUSDT " + (last[0] + 60000) + " 0", "kline"), "kline 1");
  await Until(page, (n) => G.C.N.PriceBTCUSDT.Data.N === n + 1, YearOfMinutes);
  await Until(page, (t) => { const c = G.C.N.PriceBTCUSDT.DisplayDataCompressed; return c.V[(c.N - 1) * 5] === t; }, last[0] + 60000);
  const s2 = await shown();
  assert.equal(s2.last[0], last[0] + 60000, "the new candle is drawn last");
  assert.ok(Math.abs(s2.max - s1.max - 60000) < 1, "the window moved on by the new minute");
  await Shot(page, "chart_live_append");
  await page.close();
});

// A 100 x 100 trigger matrix over -100 … 100: row i earns 1 + i, the cells of the diagonal nothing.
function TriggerSet(name) {
  const matrix = [];
  for (let i = 0; i < 100; i++) {
    const row = [];
    for (let j = 0; j < 100; j++) {
      row.push({ TriggerBuy: -1 - i, TriggerSale: 1 + j, Income: i === j ? 0 : 1 + i, NOrder: 1 + ((i * j) % 50), NTS: 1 + (i % 7) });
    }
    matrix.push(row);
  }
  return { Name: name, OutRangeFrom: -100, OutRangeTo: 100, TriggerTSMatrix: matrix };
}

partTest("the heat map of a trigger matrix: drawn, coloured by income, zoomed and read", async () => {
  const page = await StartedPage();
  assert.ok(await b.send({ Type: "NNLoad_R", NNSet: TriggerSet("Heat") }));
  await Until(page, () => G.NN.N.Heat && G.NN.N.Heat.Set.TriggerTSMatrix.length === 100);
  await page.evaluate(() => {
    const box = Container([40, "", 10, ""], [1000, 1000], "body");
    box.id = "ChartHost";
    box.style.zIndex = 5;
    G.C.DivContainer = box;
    G.C.ChartType = undefined;
    G.Page.Name = "NN";
    G.Page.NN.SelectedTab = "Trigger";
    G.Page.NN.SelectNameNN = "Heat";
    DrawMatrixPlot("Heat", "TradingSession");
  });
  // A cell's colour at its centre, and the background of a cell without income.
  const colours = await page.evaluate(() => {
    const m = ChartMatrixCurrent, ctx = m.Canvas.getContext("2d");
    const at = (i, j) => {
      const x = Math.round(m.X.Kpx * ((m.X.Edges[j] + m.X.Edges[j + 1]) / 2 - m.X.Min));
      const y = Math.round(m.H - m.Y.Kpx * ((m.Y.Edges[i] + m.Y.Edges[i + 1]) / 2 - m.Y.Min));
      return Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
    };
    const first = at(50, 50);
    ReDrawMatrixPlotLimit(1, 100);
    const bg = document.createElement("canvas").getContext("2d");
    bg.fillStyle = G.D.C.WinFon;
    bg.fillRect(0, 0, 1, 1);
    return { first: first, ten: at(9, 50), high: at(98, 0), low: at(0, 5), zero: at(50, 50), bg: Array.from(bg.getImageData(0, 0, 1, 1).data.slice(0, 3)),
      limits: [m.MinLimit, m.MaxLimit] };
  });
  // Limits 1 and 100: an income of 10 is red 90, green 165; the ends are green and red.
  assert.deepEqual(colours.limits, [1, 100]);
  assert.deepEqual(colours.ten, [90, 165, 0], JSON.stringify(colours));
  assert.deepEqual(colours.low, [0, 255, 0]);
  assert.deepEqual(colours.high, [254, 1, 0]);
  assert.deepEqual(colours.zero, colours.bg, "no income: the background");
  assert.deepEqual(colours.first, colours.bg);
  assert.ok(await Inked(page, "#ChartHost canvas") > 100000);
  await Shot(page, "heatmap");

  const area = await page.evaluate(() => { const r = GetDivPS_Viewport(G.C.DivC); return [r.l + r.w / 2, r.t + r.h / 2]; });
  await page.mouse.move(...area);
  const spanBefore = await page.evaluate(() => ChartMatrixCurrent.X.Max - ChartMatrixCurrent.X.Min);
  await page.mouse.wheel(0, -275);
  await Until(page, (s) => ChartMatrixCurrent.X.Max - ChartMatrixCurrent.X.Min < s * 0.75, spanBefore);
  const z = await page.evaluate(() => [ChartMatrixCurrent.X.Max - ChartMatrixCurrent.X.Min, ChartMatrixCurrent.Y.Max - ChartMatrixCurrent.Y.Min]);
  assert.ok(Math.abs(z[0] - spanBefore / 2) < 1e-6 && Math.abs(z[1] - 50) < 1e-6, JSON.stringify(z));
  // The axes name the zoomed range, each end once.
  const axes = await page.evaluate(() => {
    const m = ChartMatrixCurrent, texts = (d) => Array.from(d.children).map((e) => e.textContent);
    return { x: texts(G.C.DivX), y: texts(G.C.DivY), want: [[m.X.Min, m.X.Max], [m.Y.Max, m.Y.Min]].map((p) => p.map((v) => v.toFixed(1))) };
  });
  assert.deepEqual([axes.x, axes.y], axes.want, JSON.stringify(axes));
  await page.mouse.move(area[0] + 3, area[1] + 3);
  const lines = await page.evaluate(() => Array.from(G.C.DivC.querySelectorAll("div")).filter((d) => d.style.display === "" && d.children.length === 5)[0].textContent);
  assert.ok(lines.includes("X Продажа") && lines.includes("Y Покупка"), lines);
  await Shot(page, "heatmap_zoomed");
  await page.close();
});

// A perceptron of the given layers with weights of every size.
function Perceptron(struct) {
  let n = 0;
  for (let l = 1; l < struct.length; l++) n += struct[l] * struct[l - 1];
  const w = [];
  for (let i = 0; i < n; i++) w.push(Math.sin(i * 0.7) * (1 + (i % 11)));
  return { Struct: struct, A_W: w };
}

partTest("the diagram of a network of each kind", async () => {
  const page = await StartedPage();
  const mlp = () => Perceptron([8, 12, 6, 2]);
  const gate = () => Perceptron([10, 6]);
  const kinds = {
    MLP: [{ MLP: mlp() }, 1, 3],
    GRU: [{ GRU: { MLPr: gate(), MLPz: gate(), MLPh: gate() } }, 3, 3],
    GRUMLP: [{ GRUMLP: { GRU: { MLPr: gate(), MLPz: gate(), MLPh: gate() }, MLP: mlp() } }, 4, 4],
    LSTM: [{ LSTM: { MLPi: gate(), MLPf: gate(), MLPo: gate(), MLPc: gate() } }, 4, 3],
    LSTMMLP: [{ LSTMMLP: { LSTM: { MLPi: gate(), MLPf: gate(), MLPo: gate(), MLPc: gate() }, MLP: mlp() } }, 5, 4],
    AEMLP: [{ AEMLP: { MLPe: Perceptron([16, 4]), MLPd: Perceptron([4, 16]), MLPt: Perceptron([4, 3]) } }, 3, 3],
  };
  for (const [type, [body, canvases, icons]] of Object.entries(kinds)) {
    const name = "Net" + type;
    assert.ok(await b.send({ Type: "NNLoad_R", NNSet: { Name: name, NN: { Type: type, ...body } } }));
    await Until(page, (n) => G.NN.N[n] !== undefined, name);
    const got = await page.evaluate((n) => {
      const old = document.getElementById("ChartHost");
      if (old) old.remove();
      const box = Container([40, "", 10, ""], [1600, 800], "body");
      box.id = "ChartHost";
      box.style.zIndex = 5;
      G.C.DivContainer = box;
      G.C.ChartType = undefined;
      G.Page.Name = "NN";
      G.Page.NN.SelectedTab = "Architecture";
      G.Page.NN.SelectNameNN = n;
      DrawArchitecturePlot(n);
      const cvs = Array.from(G.C.DivC.querySelectorAll("canvas"));
      const ink = cvs.map((cv) => {
        const d = cv.getContext("2d").getImageData(0, 0, cv.width, cv.height).data;
        let k = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i] > 0) k++;
        return k;
      });
      return { canvases: cvs.length, svgs: G.C.DivC.querySelectorAll(":scope > svg").length, ink };
    }, name);
    assert.equal(got.canvases, canvases, type + ": one canvas per perceptron");
    assert.equal(got.svgs, icons, type + ": input, the kind's blocks, output");
    assert.ok(got.ink.every((k) => k > 50), type + " " + got.ink);
    await Shot(page, "diagram_" + type);
  }
  await page.close();
});
