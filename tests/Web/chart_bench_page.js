// Chart timings inside a loaded page: runs in the page's global scope after
// the chart scripts (and the page shell or a stand-in kit) are loaded, with
// a chart area in G.C.DivContainer. Every time is performance.now() around
// the redraw the user's action causes; each "painted" figure beside one also
// holds the painting of what it drew. ChartBench() returns the result lines.

function ChartBenchPercentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

function ChartBenchStats(times) {
  const s = times.slice().sort((a, b) => a - b);
  return { p50: ChartBenchPercentile(s, 0.5).toFixed(3), p95: ChartBenchPercentile(s, 0.95).toFixed(3) };
}

// One year of one-minute candles and volumes as a decoded block would hold them.
function ChartBenchYear(T0, n) {
  const k = new Array(5 * n), v = new Array(2 * n);
  for (let i = 0; i < n; i++) {
    const p = 2000 + 300 * Math.sin(i / 20000) + 20 * Math.sin(i / 300) + (i % 17);
    const t = T0 + i * 60000;
    k[5 * i] = t; k[5 * i + 1] = p; k[5 * i + 2] = p + 4; k[5 * i + 3] = p - 4; k[5 * i + 4] = p + ((i % 3) - 1);
    v[2 * i] = t; v[2 * i + 1] = 1 + (i % 29);
  }
  return { k: k, v: v };
}

// A canvas keeps what was drawn on it as a list of operations until the frame is painted, and
// painting them can take far longer than drawing: reading a pixel of every canvas paints them.
function ChartBenchPainted() {
  for (const c of document.querySelectorAll("canvas")) {
    const ctx = c.width > 0 && c.height > 0 ? c.getContext("2d") : null;
    if (ctx && typeof ctx.getImageData === "function") ctx.getImageData(0, 0, 1, 1);
  }
}

// Times action() into script, and with the painting of what it drew into painted.
function ChartBenchTime(action, script, painted) {
  const t = performance.now();
  action();
  script.push(performance.now() - t);
  ChartBenchPainted();
  painted.push(performance.now() - t);
}

function ChartBenchPaintedP95(times) {
  return " painted_p95_ms=" + ChartBenchStats(times).p95;
}

const ChartBenchMIN = 60000, ChartBenchN = 525600, ChartBenchT0 = Date.UTC(2025, 0, 1);

// codec: optional {encode, decode} of the page's MessagePack codec; with it the
// load time includes decoding the two "DataForChart_R" frames.
function ChartBench(codec, frames) {
  const lines = ChartBenchLoad(codec);
  if (performance.memory) lines.push("web heap_mb=" + (performance.memory.usedJSHeapSize / 1048576).toFixed(0));
  return lines.concat(ChartBenchFrames(frames, 5));
}

// The year's two blocks decoded, merged and first drawn.
function ChartBenchLoad(codec) {
  const N = ChartBenchN, T0 = ChartBenchT0;
  const lines = [];
  const year = ChartBenchYear(T0, N);
  const blocks = [
    { Type: "DataForChart_R", Name1: "Price", Name2: "ETHUSDT", Name3: "", Yunit: "ETHUSDT", Xunit: "time", Info: "Kline", Data: year.k },
    { Type: "DataForChart_R", Name1: "Volume", Name2: "ETHUSDT", Name3: "", Yunit: "Volume", Xunit: "time", Info: "", Data: year.v },
  ];
  const frames0 = codec ? blocks.map((b) => codec.encode(b)) : null;
  G.Page.Name = "Trade";
  G.Page.Trade.SelectedTabL = "Bot";
  G.Bot.Symbol = "ETHUSDT";
  let t = performance.now();
  for (let i = 0; i < 2; i++) {
    const m = codec ? codec.decode(frames0[i]) : blocks[i];
    UpdateDataChart(m.Name1, m.Name2, m.Name3, m.Data, m.Xunit, m.Yunit, m.Info);
  }
  ChartDrawChanged();
  const load = performance.now() - t;
  lines.push(codec ? "web chart_load_ms=" + load.toFixed(0) : "web chart_merge_draw_ms=" + load.toFixed(0));
  year.k = year.v = null;
  blocks.length = 0;
  return lines;
}

// Pan, last day, live candles, heat map wheel and diagram, after ChartBenchLoad.
// diagramRuns: how often the diagram is drawn (frames when absent).
function ChartBenchFrames(frames, diagramRuns) {
  frames = frames || 200;
  const MIN = ChartBenchMIN, N = ChartBenchN, T0 = ChartBenchT0;
  const lines = [];
  let s;
  const X = () => G.C.N.PriceETHUSDT.X;
  const w = () => G.C.DivC.clientWidth || GetDivSizeContent(G.C.DivC).w;
  // Pan over half a year of candles, back and forth by 40 pixels a frame.
  const end = T0 + (N - 1) * MIN;
  ChartCheckDisplay(end - 180 * 1440 * MIN, end - 20 * 1440 * MIN);
  ReDrawChart();
  ChartBenchPainted();
  const pan = [], panPainted = [];
  for (let f = 0; f < frames; f++) {
    const dx = ((Math.floor(f / 20) % 2) ? 40 : -40) / X().Kpx;
    ChartBenchTime(() => { if (ChartCheckDisplay(X().DisplayMin + dx, X().DisplayMax + dx)) ReDrawChart(); }, pan, panPainted);
  }
  s = ChartBenchStats(pan);
  lines.push("web chart_pan p50_ms=" + s.p50 + " p95_ms=" + s.p95 + ChartBenchPaintedP95(panPainted));

  // The last day at the right limit, which also follows live candles.
  ChartCheckDisplay(end - 1440 * MIN, end + 1440 * MIN);
  const day = [], dayPainted = [];
  for (let f = 0; f < frames; f++) ChartBenchTime(ReDrawChart, day, dayPainted);
  s = ChartBenchStats(day);
  lines.push("web chart_last_day p95_ms=" + s.p95 + ChartBenchPaintedP95(dayPainted));

  // Live candles: each block stored and the frame it asks for drawn (run at once here). Ticks
  // of the newest candle inside its own high and low, as a live candle mostly moves; then ticks
  // far below the day's range, each of which moves the price scale.
  const d = G.C.N.PriceETHUSDT.Data, at = (d.N - 1) * 5;
  const [o, hi, lo] = [d.V[at + 1], d.V[at + 2], d.V[at + 3]];
  ChartBenchPainted();
  const live = [], rescale = [], livePainted = [], rescalePainted = [];
  for (let f = 0; f < frames; f++) {
    ChartBenchTime(() => {
      UpdateDataChart("Price", "ETHUSDT", "", [end, o, hi, lo, lo + (hi - lo) * (f % 5) / 4], "time", "ETHUSDT", "Kline");
      ChartDrawChanged();
    }, live, livePainted);
  }
  for (let f = 0; f < frames; f++) {
    const p = 2100 + (f % 5);
    ChartBenchTime(() => {
      UpdateDataChart("Price", "ETHUSDT", "", [end, p, p + 3, p - 3, p + 1], "time", "ETHUSDT", "Kline");
      ChartDrawChanged();
    }, rescale, rescalePainted);
  }
  s = ChartBenchStats(live);
  lines.push("web chart_live_update p95_ms=" + s.p95 + " p50_ms=" + s.p50 + ChartBenchPaintedP95(livePainted));
  s = ChartBenchStats(rescale);
  lines.push("web chart_live_rescale p95_ms=" + s.p95 + " p50_ms=" + s.p50 + ChartBenchPaintedP95(rescalePainted));

  // Heat map of a 100 × 100 matrix, wheel in and out.
  const matrix = [];
  for (let i = 0; i < 100; i++) {
    const row = [];
    for (let j = 0; j < 100; j++) {
      row.push({ TriggerBuy: -(i + 1), TriggerSale: j + 1, Income: (i - j) * 0.37 + 0.1, NOrder: 1 + ((i * j) % 50), NTS: 1 + (i % 7) });
    }
    matrix.push(row);
  }
  G.Page.Name = "NN";
  G.Page.NN.SelectedTab = "Trigger";
  G.Page.NN.SelectNameNN = "Bench";
  G.NN.N.Bench = { Set: { Name: "Bench", OutRangeFrom: -100, OutRangeTo: 100, TriggerTSMatrix: matrix } };
  DrawMatrixPlot("Bench", "TradingSession");
  ChartBenchPainted();
  const wheel = [], wheelPainted = [];
  for (let f = 0; f < frames; f++) {
    const dy = (Math.floor(f / 10) % 2) ? 100 : -100;
    ChartBenchTime(() => { if (MatrixZoom(ChartMatrixCurrent, dy, 300, 300)) ReDrawMatrixPlot(); }, wheel, wheelPainted);
  }
  s = ChartBenchStats(wheel);
  lines.push("web heatmap_wheel p95_ms=" + s.p95 + ChartBenchPaintedP95(wheelPainted));

  // Diagram of a 1000 × 1000 perceptron.
  const A_W = new Array(1000000);
  for (let i = 0; i < A_W.length; i++) A_W[i] = Math.sin(i * 0.7) * (1 + (i % 11));
  G.Page.NN.SelectedTab = "Architecture";
  G.NN.N.Bench.Set.NN = { Type: "MLP", MLP: { Struct: [1000, 1000], A_W: A_W } };
  const diag = [], diagPainted = [];
  for (let r = 0; r < (diagramRuns || frames); r++) ChartBenchTime(() => DrawArchitecturePlot("Bench"), diag, diagPainted);
  s = ChartBenchStats(diag);
  lines.push("web diagram_ms=" + s.p50 + " p95_ms=" + s.p95 + " runs=" + diag.length + " painted_ms=" + ChartBenchStats(diagPainted).p50);
  return lines;
}
