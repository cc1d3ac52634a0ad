// Chart engine of the page: the series store G.C.N, the shared X window,
// decimation to the canvas width, scales, painters and axes, the chart
// frames with legend and settings panel, and the mouse.
//
// A series' points live in one flat Float64Array of tuples (`Data.V`,
// `Data.N` tuples of `Data.W` numbers, ascending first element), so a year of
// one-minute candles is 21 MB instead of half a million small arrays. Every
// redraw reuses the series' decimation and pixel buffers; nothing grows with
// the history but the walk over the points inside the window.

const ChartEps = Math.pow(2, -52);

// ---------------------------------------------------------------- store

// Kind table: title key, X unit, Y unit (null: the block's) and a fixed range.
const ChartKinds = {
  ConvergenceAverage: { Title: "g01m", Xunit: "iteration", Yunit: "convergence" },
  ConvergenceBuy: { Title: "g04m", Xunit: "iteration", Yunit: "convergence" },
  ConvergenceSale: { Title: "g03m", Xunit: "iteration", Yunit: "convergence" },
  ConvergencePrediction_Price: { Title: "g051m", Xunit: "iteration", Yunit: "convergence" },
  ConvergencePrediction_Time: { Title: "g052m", Xunit: "iteration", Yunit: "convergence" },
  ConvergenceDecoder: { Title: "g053m", Xunit: "iteration", Yunit: "convergence" },
  Price: { Title: "Price", Xunit: "time", Yunit: null },
  Volume: { Title: "Volume", Xunit: "time", Yunit: "Volume" },
  VolumeCompression: { Title: "Volume", Xunit: "time", Yunit: "Volume" },
  Compression: { Title: "g06", Xunit: "time", Yunit: null },
  OutDataSingleB: { Title: "g10", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  OutDataSingleS: { Title: "g10", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  OutDataResultB: { Title: "g11", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  OutDataResultS: { Title: "g11", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  OutNNResultB: { Title: "g09", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  OutNNResultS: { Title: "g09", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  SignalTradingSingleB: { Title: "Signal", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  SignalTradingSingleS: { Title: "Signal", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  SignalTradingResultB: { Title: "g21", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  SignalTradingResultS: { Title: "g21", Xunit: "time", Yunit: "100", Fixed: [-100, 100] },
  OrderPrice: { Title: "t3", Xunit: "time", Yunit: null },
  OrderPriceBot: { Title: "t3", Xunit: "time", Yunit: null },
  PredictionB: { Title: "Prediction", Xunit: "time", Yunit: null },
  PredictionS: { Title: "Prediction", Xunit: "time", Yunit: null },
  Interval: { Title: "Interval", Xunit: "time", Yunit: "Interval", Fixed: [0, 1] },
};

// Default appearance by kind: painter, red, green, blue, opacity.
const ChartDefaults = {
  ConvergenceAverage: ["Line", 0, 0, 0, 1],
  ConvergenceBuy: ["Line", 255, 0, 0, 1],
  ConvergenceSale: ["Line", 0, 255, 0, 1],
  ConvergencePrediction_Price: ["Line", 0, 255, 255, 1],
  ConvergencePrediction_Time: ["Line", 0, 127, 255, 1],
  ConvergenceDecoder: ["Line", 170, 170, 170, 1],
  OutDataSingleB: ["Line", 255, 0, 0, 0.3],
  OutDataSingleS: ["Line", 0, 255, 0, 0.3],
  OutDataResultB: ["Line", 255, 0, 0, 1],
  OutNNResultB: ["Line", 255, 0, 0, 1],
  OutDataResultS: ["Line", 0, 255, 0, 1],
  OutNNResultS: ["Line", 0, 255, 0, 1],
  Price: ["Kline", 170, 170, 170, 1],
  Volume: ["Box", 0, 127, 255, 0.25],
  VolumeCompression: ["Box", 0, 0, 255, 0.25],
  Compression: ["Dot", 0, 0, 0, 1],
  OrderPrice: ["Dot", 0, 0, 0, 1],
  OrderPriceBot: ["Dot", 0, 0, 0, 1],
  PredictionB: ["Vector", 255, 0, 0, 0.2],
  PredictionS: ["Vector", 0, 255, 0, 0.2],
  SignalTradingSingleB: ["LineSeparated", 255, 0, 0, 0.3],
  SignalTradingSingleS: ["LineSeparated", 0, 255, 0, 0.3],
  SignalTradingResultB: ["LineSeparated", 255, 0, 0, 1],
  SignalTradingResultS: ["LineSeparated", 0, 255, 0, 1],
  Interval: ["Interval", 0, 255, 0, 0.1],
};

function ChartDict(key) {
  const d = G.L && G.S && G.L[G.S.L];
  return d && d[key] !== undefined ? d[key] : key;
}

function ChartTupleWidth(Info) {
  if (Info === "Kline") return 5;
  if (Info === "Prediction") return 4;
  if (Info === "Order") return 3;
  return 2;
}

function ChartNewData(W, capacity) {
  return { W: W, N: 0, V: new Float64Array(Math.max(1, capacity) * W) };
}

// Cuts a flat list (any array-like) into tuples of width W; a short tail is dropped. A
// Float64Array of whole tuples becomes the set's buffer as it is: a chart frame's Data, read
// for this call alone, is not copied once more.
function ChartDataFromFlat(flat, W) {
  const len = flat ? flat.length : 0;
  const N = Math.floor(len / W);
  if (flat instanceof Float64Array && N > 0 && len === N * W) return { W: W, N: N, V: flat };
  const d = ChartNewData(W, N);
  if (flat instanceof Float64Array) d.V.set(flat.subarray(0, N * W));
  else for (let i = 0; i < N * W; i++) d.V[i] = flat[i];
  d.N = N;
  return d;
}

function ChartX(d, i) {
  return d.V[i * d.W];
}

// First index whose X is >= x (or > x when strict).
function ChartLowerBound(d, x, strict) {
  let lo = 0, hi = d.N;
  const V = d.V, W = d.W;
  while (lo < hi) {
    const m = (lo + hi) >>> 1;
    const v = V[m * W];
    if (strict ? v <= x : v < x) lo = m + 1; else hi = m;
  }
  return lo;
}

// Room for N tuples, doubling; exactly N when asked (exact) and N is twice the room or more.
function ChartReserve(d, N, exact) {
  if (d.V.length >= N * d.W) return;
  let cap = Math.max(16, d.V.length / d.W);
  if (exact && N >= 2 * cap) cap = N;
  while (cap < N) cap *= 2;
  const V = new Float64Array(cap * d.W);
  V.set(d.V.subarray(0, d.N * d.W));
  d.V = V;
}

// Joins tuple ranges [from, to) of the given data sets into a new set.
function ChartConcat(W, parts) {
  let N = 0;
  for (const p of parts) N += p[2] - p[1];
  const out = ChartNewData(W, N);
  let at = 0;
  for (const p of parts) {
    out.V.set(p[0].V.subarray(p[1] * W, p[2] * W), at);
    at += (p[2] - p[1]) * W;
  }
  out.N = N;
  return out;
}

// Puts the tuples of nd in place of od's tuples [a, b), in od's own buffer: only the tuples
// after b move, so that a long block arriving in pieces, each between the ones held, costs
// what the pieces hold rather than the whole series once per piece.
function ChartSplice(od, a, b, nd) {
  const W = od.W, N = od.N - (b - a) + nd.N;
  ChartReserve(od, N);
  od.V.copyWithin((a + nd.N) * W, b * W, od.N * W);
  od.V.set(nd.V.subarray(0, nd.N * W), a * W);
  od.N = N;
  return od;
}

// A long block comes as a piece holding its two ends, then pieces in order between them. A
// piece as long as those (ChartSpanPiece tuples or more) that lands inside the held span makes
// room at once for the span up to its end at the piece's own density, so that the pieces fill
// one buffer rather than a chain of doublings, each a copy and new memory. Never more than
// ChartSpanMax numbers; a buffer the browser cannot give leaves the growth to ChartReserve.
const ChartSpanPiece = 1024, ChartSpanMax = 1 << 27;

function ChartReserveSpan(od, a, nd, OE) {
  const NS = ChartX(nd, 0), NE = ChartX(nd, nd.N - 1);
  if (nd.N < ChartSpanPiece || !(NE > NS)) return;
  // A hundredth more: a piece a little sparser than the rest must not cost a doubling at the end.
  const expected = a + Math.ceil(1.01 * nd.N * (OE - NS) / (NE - NS)) + 1;
  if (!(expected * od.W <= ChartSpanMax)) return;
  try {
    ChartReserve(od, expected, true);
  } catch (e) {
    // Left to grow as the pieces come.
  }
}

// Merges the block `nd` into `od` (same width). Returns the merged data, the
// same object when changed in place, or null when the combination is refused.
function ChartMergeData(key, od, nd) {
  if (nd.N === 0) return od;
  if (od.N === 0) return nd;
  const W = od.W;
  const OS = ChartX(od, 0), OE = ChartX(od, od.N - 1);
  const NS = ChartX(nd, 0), NE = ChartX(nd, nd.N - 1);
  if (NS <= OS && NE >= OE) return nd;
  if (OS < NS && NE === OE && nd.N === 1) {
    od.V.set(nd.V.subarray(0, W), (od.N - 1) * W);
    return od;
  }
  // The block takes the place of the held points within its span.
  if ((NS === OS && NE < OE) || (OS < NS && NE <= OE)) {
    const a = ChartLowerBound(od, NS, false);
    ChartReserveSpan(od, a, nd, OE);
    return ChartSplice(od, a, ChartLowerBound(od, NE, true), nd);
  }
  if (OE < NS) return ChartSplice(od, od.N, od.N, nd);
  if (OS > NE) return ChartConcat(W, [[nd, 0, nd.N], [od, 0, od.N]]);
  console.log("Объединение данных: ОШИБКА!!! Неизвестная комбинация данных " + key);
  console.log("XOldStart = " + OS + " XOldStop = " + OE);
  console.log("XNewStart = " + NS + " XNewStop = " + NE);
  return null;
}

// A series whose layout changed keeps its points, each cut or padded with NaN.
function ChartRelayData(d, W) {
  if (d.W === W) return d;
  const out = ChartNewData(W, d.N);
  out.V.fill(NaN);
  const k = Math.min(W, d.W);
  for (let i = 0; i < d.N; i++) {
    for (let j = 0; j < k; j++) out.V[i * W + j] = d.V[i * d.W + j];
  }
  out.N = d.N;
  return out;
}

function GetDefaultGUIChart(Name1) {
  const r = { Visible: true };
  const d = ChartDefaults[Name1];
  if (!d) {
    console.log("ОШИБКА!!! Неизвестный график " + Name1);
    console.log("ОШИБКА!!! Неизвестный график " + Name1);
    return r;
  }
  r.Type = d[0];
  r.ColorR = d[1];
  r.ColorG = d[2];
  r.ColorB = d[3];
  r.ColorA = d[4];
  return r;
}

function ChartNewSeries(Name1, Name2, Name3, Yunit) {
  const key = Name1 + Name2 + Name3;
  const rec = {
    Name1: Name1, Name2: Name2, Name3: Name3,
    Data: ChartNewData(2, 0),
    X: { AutoScale: true },
    Y: { AutoScale: true },
  };
  G.Page.ChartSetUpDate = true;
  const kind = ChartKinds[Name1];
  if (kind) {
    rec.Title = ChartDict(kind.Title);
    rec.Xunit = kind.Xunit;
    rec.Yunit = kind.Yunit === null ? Yunit : kind.Yunit;
    if (kind.Fixed) {
      rec.Y.AutoScale = false;
      rec.Y.DisplayMin = kind.Fixed[0];
      rec.Y.DisplayMax = kind.Fixed[1];
    }
  } else {
    console.log("ОШИБКА!!! Неизвестный график " + Name1);
  }
  const saved = G.GUIChart && Object.prototype.hasOwnProperty.call(G.GUIChart, key) ? G.GUIChart[key] : null;
  const look = saved || GetDefaultGUIChart(Name1);
  for (const f of ["Visible", "Type", "ColorR", "ColorG", "ColorB", "ColorA"]) {
    if (look[f] !== undefined) rec[f] = look[f];
  }
  return rec;
}

// Merges one block into the store; returns its key when something was handled.
function ChartMergeBlock(Name1, Name2, Name3, Data, Yunit, Info) {
  const key = Name1 + Name2 + Name3;
  let rec = G.C.N[key];
  let data = Data;
  if (!rec) {
    if (data === undefined || data === null) {
      console.log(" Новый график пришел без данных");
      console.log("Name1 = " + Name1 + " Name2 = " + Name2 + " Name3 = " + Name3);
      return null;
    }
    rec = ChartNewSeries(Name1, Name2, Name3, Yunit);
    if (Name1 === "Interval") {
      rec.Data = ChartDataFromFlat([data[0], 0, data[1], 1], 2);
      data = [];
    }
    G.C.N[key] = rec;
  }
  // A live candle: the newest tuple again, with new values.
  const od = rec.Data, W = ChartTupleWidth(Info);
  if (rec.Info === Info && od.W === W && od.N > 0 && data && data.length === W && data[0] === ChartX(od, od.N - 1)) {
    for (let j = 0; j < W; j++) od.V[(od.N - 1) * W + j] = data[j];
    return key;
  }
  ChartDraw.Full = true;
  rec.Info = Info;
  if (data === undefined || data === null) {
    console.log("ОШИБКА!!! Data == null");
    console.log("Name1 = " + Name1 + " Name2 = " + Name2 + " Name3 = " + Name3);
    data = [];
  }
  rec.Data = ChartRelayData(rec.Data, W);
  const merged = ChartMergeData(key, rec.Data, ChartDataFromFlat(data, W));
  if (merged) rec.Data = merged;
  return key;
}

// Blocks merge into the store as they come; the chart is drawn once per animation frame at
// most, whatever the rate of blocks (ChartDrawSoon).
function UpdateDataChart(Name1, Name2, Name3, Data, Xunit, Yunit, Info) {
  if (!G.GUIChartLoad) {
    console.log("ОШИБКА!!! Пользовательские настройки для всех графиков - незагружены");
    return;
  }
  const keys = ChartDraw.Keys;
  if (Array.isArray(Name1)) {
    for (let i = 0; i < Name1.length; i++) {
      const k = ChartMergeBlock(Name1[i], Name2[i], Name3[i], Data[i], Yunit[i], Info ? Info[i] : undefined);
      if (k !== null) keys.add(k);
    }
  } else {
    const k = ChartMergeBlock(Name1, Name2, Name3, Data, Yunit, Info);
    if (k !== null) keys.add(k);
  }
  if (keys.size > 0) ChartDrawSoon();
}

// The draw that blocks ask for: the series changed since the last one, whether anything but
// their newest tuples changed, the frame or the pause it waits for, and when the pause after
// the last whole draw ends.
const ChartDraw = { Keys: new Set(), Full: false, Frame: 0, Timer: 0, NextAt: 0 };

// A whole draw of a long history takes the page's thread for far longer than a frame, and the
// socket's frames are read on that thread too: while the blocks of a history keep coming, a
// whole draw follows the last one only after six times as long as that one took, so that most
// of the thread is left to reading them.
const ChartDrawPause = 6;
const ChartFrameMs = 16;

function ChartDrawSoon() {
  if (ChartDraw.Frame !== 0 || ChartDraw.Timer !== 0) return;
  const wait = ChartDraw.NextAt - performance.now();
  if (wait > 0) {
    ChartDraw.Timer = setTimeout(() => {
      ChartDraw.Timer = 0;
      ChartDrawSoon();
    }, wait);
    return;
  }
  ChartDraw.Frame = requestAnimationFrame(ChartDrawChanged);
}

// Draws what the blocks since the last draw changed, when any of it is shown; runs in the frame
// ChartDrawSoon asked for, or at once when something must see the chart as the store holds it.
function ChartDrawChanged() {
  if (ChartDraw.Frame !== 0) cancelAnimationFrame(ChartDraw.Frame);
  if (ChartDraw.Timer !== 0) clearTimeout(ChartDraw.Timer);
  ChartDraw.Frame = ChartDraw.Timer = 0;
  const keys = ChartDraw.Keys, full = ChartDraw.Full;
  if (keys.size === 0) return;
  ChartDraw.Keys = new Set();
  ChartDraw.Full = false;
  if (!full && ChartDrawLast(keys)) return;
  Manager_G_C_S_Display();
  for (const k of keys) {
    if (G.C.S.DisplayAll.includes(k)) {
      const t0 = performance.now();
      DrawChart();
      // The draw's cost: its script now and, for one longer than a frame, with the painting
      // of it once the next frame starts.
      const pause = (t) => { ChartDraw.NextAt = Math.max(ChartDraw.NextAt, t + ChartDrawPause * (t - t0)); };
      const t1 = performance.now();
      pause(t1);
      if (t1 - t0 > ChartFrameMs) requestAnimationFrame(() => pause(performance.now()));
      return;
    }
  }
}

function GetEndY(Name) {
  const rec = G.C.N[Name];
  if (!rec) return undefined;
  const d = rec.Data;
  if (d.N === 0) return 0;
  return d.V[(d.N - 1) * d.W + 1];
}

function GetDisplayAnyName() {
  for (const k of G.C.S.Display) if (G.C.N[k]) return k;
  return undefined;
}

function ChartShown() {
  const out = [];
  for (const k of G.C.S.Display) if (G.C.N[k]) out.push(G.C.N[k]);
  return out;
}

function X_AbsoluteMax() {
  for (const r of ChartShown()) if (r.X.AbsoluteMax !== undefined) return r.X.AbsoluteMax;
  return undefined;
}

function DisplayMaxAutoScale(XDisplayMin) {
  return XDisplayMin + (X_AbsoluteMax() - XDisplayMin) / G.C.S.WAutoScale;
}

function MinDataOk() {
  return ChartShown().some((r) => r.Data.N >= G.C.S.MinData);
}

function DisplayMinDataOk(XDisplayMin, XDisplayMax) {
  return ChartShown().some((r) =>
    ChartLowerBound(r.Data, XDisplayMax, true) - ChartLowerBound(r.Data, XDisplayMin, false) >= G.C.S.MinData);
}

// ---------------------------------------------------------------- display lists

function ChartNNList() {
  const S = G.Page.NN.SelectNameNN;
  const held = G.NN.N[S];
  const Set = held.Set || {};
  const range = Set.DataTrain && Set.DataTrain[G.Page.NN.DataSetSelectList[S]];
  const P = range ? range.Symbol : undefined;
  const tab = G.Page.NN.SelectedTab;
  switch (tab) {
    case "General": case "Preparation": case "Training":
      return ["Price" + P];
    case "Architecture": case "Trigger":
      return [];
    case "DataSet":
      return ["Price" + P, "Interval" + S, "Volume" + P];
    case "InputOutput": {
      const Q = Set.DataStatistic ? Set.DataStatistic.Symbol : undefined;
      const l = ["Price" + Q, "Volume" + Q, "Interval" + S, "Compression" + S, "VolumeCompression" + S,
        "OutDataSingleB" + S, "OutDataSingleS" + S, "OutDataResultB" + S, "OutDataResultS" + S];
      const groups = ChartOutputGroups(Set);
      for (let i = 0; i < groups; i++) l.push("OutDataSingleB" + S + i, "OutDataSingleS" + S + i);
      return l;
    }
    case "Convergence":
      return ["ConvergenceAverage" + S, "ConvergenceBuy" + S, "ConvergenceSale" + S,
        "ConvergencePrediction_Price" + S, "ConvergencePrediction_Time" + S, "ConvergenceDecoder" + S];
    case "Test": {
      const T = Set.Test ? Set.Test.Symbol : undefined;
      return ["Price" + T, "Interval" + S, "PredictionB" + S, "PredictionS" + S, "OutDataResultB" + S,
        "OutDataResultS" + S, "OutNNResultB" + S, "OutNNResultS" + S, "OrderPrice" + S];
    }
    default:
      console.log("ОШИБКА!!!  G.Page.NN.SelectedTab " + tab);
      return null;
  }
}

function ChartOutputGroups(Set) {
  return Set && Array.isArray(Set.Output) ? Set.Output.length : 0;
}

function Manager_G_C_S_Display() {
  let list = null;
  const page = G.Page.Name;
  if (page === "Trade") {
    const B = G.Bot.Symbol;
    list = [];
    switch (G.Page.Trade.SelectedTabL) {
      case "Bot": list.push("Price" + B, "Volume" + B, "OrderPriceBot" + B); break;
      case "Balance": list.push("Price" + B); break;
      case "Order": list.push("Price" + G.S.OrderSymbol, "OrderPrice" + G.S.OrderSymbol); break;
      default: console.log("ОШИБКА!!!");
    }
    switch (G.Page.Trade.SelectedTabR) {
      case "AutoTrading": {
        list.push("Price" + B);
        const ob = G.Bot.Out_B, os = G.Bot.Out_S;
        if (ob && os && Object.keys(ob).length > 0 && Object.keys(os).length > 0) {
          for (const n of ChartSetNames(ob)) list.push("SignalTradingSingleB" + n);
          for (const n of ChartSetNames(os)) list.push("SignalTradingSingleS" + n);
          list.push("SignalTradingResultB", "SignalTradingResultS");
        }
        // The bot's totals and predictions are one series each, under their kind alone, as the
        // "Bot" handler stores them.
        if (G.Bot.Prediction_B && G.Bot.Prediction_S) list.push("PredictionB", "PredictionS");
        break;
      }
      case "ManualTrading": list.push("Price" + G.S.ManualTradeSymbol); break;
      default: console.log("ОШИБКА!!!");
    }
  } else if (page === "NN") {
    if (G.NN.N[G.Page.NN.SelectNameNN]) list = ChartNNList();
  } else if (page === "Settings") {
    list = [];
  }
  if (list === null) list = G.C.S.DisplayAll.slice();
  else if (!(page === "NN" && G.Page.NN.SelectedTab === "Convergence")) {
    for (const k of G.Page.AddPriceChart) list.push(k);
  }
  const uniq = [...new Set(list)];
  G.C.S.DisplayAll = uniq.slice();
  G.C.S.Display = uniq.filter((k) => !(G.C.N[k] && G.C.N[k].Visible === false));
  Price_Unsubscribe();
}

// Set names of a bot's Out_B / Out_S: the keys of a table, or the names in a list.
function ChartSetNames(o) {
  if (Array.isArray(o)) return o.map((e) => (e && typeof e === "object" ? e.Name : e));
  return Object.keys(o);
}

const ChartPriceTimerMs = 30 * 60 * 1000;

function Price_Unsubscribe() {
  for (const key of G.C.S.Display) {
    const rec = G.C.N[key];
    if (!rec || rec.Name1 !== "Price") continue;
    const pair = rec.Name2;
    if (G.TimerIdPriceSubscribe[pair] !== undefined) clearInterval(G.TimerIdPriceSubscribe[pair]);
    G.TimerIdPriceSubscribe[pair] = setInterval(() => ChartPriceTimer(key, pair), ChartPriceTimerMs);
  }
}

function ChartPriceTimer(key, pair) {
  if (G.C.S.Display.includes(key)) return;
  if (G.BotStatusWork && pair === G.Bot.Symbol) return;
  console.log("График не отображаться более " + 30 + "мин. Отписка " + pair);
  delete G.C.N[key];
  DeletePrice(pair);
  clearInterval(G.TimerIdPriceSubscribe[pair]);
  delete G.TimerIdPriceSubscribe[pair];
}

// ---------------------------------------------------------------- shared X window

function ChartEmpty(el) {
  if (el) while (el.firstChild) el.removeChild(el.firstChild);
}

function DrawChart() {
  if (!G.C.DivContainer) return;
  if (G.C.ChartType !== "Standard") ChartWin("Standard");
  ChartStandardSet();
  G.C.S.Display = [...new Set(G.C.S.Display)];
  // A legend that needs more or fewer rows than the frame gives it gets a frame of its own.
  if (G.C.ChartType === "Standard" && G.C.LegendRows !== undefined && ChartLegendRows() !== G.C.LegendRows) ChartWin("Standard");
  const shown = ChartShown();
  if (!shown.some((r) => r.Data.N > 0)) {
    console.log("Нет данных для отображения");
    ChartEmpty(G.C.DivC);
    ChartEmpty(G.C.DivX);
    ChartEmpty(G.C.DivY);
    // The header keeps its settings switch, through which a price can be added.
    ChartStandardTop(ChartPartSize(G.C.DivTop), false);
    return;
  }
  ChartFixWindow(shown);
  ReDrawChart();
  ChartEvent();
}

function ChartFixWindow(shown) {
  let absMin = Infinity, absMax = -Infinity;
  for (const r of shown) {
    if (r.Data.N === 0) continue;
    absMin = Math.min(absMin, ChartX(r.Data, 0));
    absMax = Math.max(absMax, ChartX(r.Data, r.Data.N - 1));
  }
  let shift = 0;
  for (const r of shown) {
    if (r.Data.N > 0 && ChartX(r.Data, r.Data.N - 1) === absMax && r.X.AbsoluteMax !== undefined && r.X.AutoScale) {
      shift = Math.max(shift, absMax - r.X.AbsoluteMax);
    }
  }
  for (const r of shown) {
    r.X.AbsoluteMin = absMin;
    r.X.AbsoluteMax = absMax;
  }
  let xMin = Infinity, xMax = -Infinity;
  for (const r of shown) {
    if (r.X.DisplayMin === undefined || r.X.DisplayMax === undefined) continue;
    if (r.Name1 === "Price") {
      xMin = r.X.DisplayMin;
      xMax = r.X.DisplayMax;
      break;
    }
    xMin = Math.min(xMin, r.X.DisplayMin);
    xMax = Math.max(xMax, r.X.DisplayMax);
  }
  // A run of iterations grows at both ends of its share of the width: until the user zooms or
  // pans, its window is the whole run rather than one as wide as the run was when first shown.
  const wholeRun = shown.every((r) => r.Xunit === "iteration" && !r.X.Moved);
  if (!MinDataOk()) {
    xMin = absMin;
    xMax = DisplayMaxAutoScale(absMin);
    if (!(xMax > xMin)) xMax = xMin + (shown[0].Xunit === "iteration" ? 1 : 60000);
    shift = 0;
  } else if (wholeRun || !DisplayMinDataOk(xMin, xMax)) {
    xMin = absMin;
    xMax = DisplayMaxAutoScale(absMin);
    shift = 0;
  }
  for (const r of shown) {
    r.X.DisplayMin = xMin + shift;
    r.X.DisplayMax = xMax + shift;
  }
}

// ---------------------------------------------------------------- decimation

function ChartOut(buf, W, N) {
  if (!buf || buf.W !== W || buf.V.length < N * W) {
    let cap = buf && buf.W === W ? buf.V.length / W : 64;
    while (cap < N) cap *= 2;
    buf = { W: W, N: 0, V: new Float64Array(cap * W) };
  }
  buf.N = 0;
  return buf;
}

function ChartEmit(out, d, i) {
  const W = d.W, o = out.N * W, s = i * W;
  for (let j = 0; j < W; j++) out.V[o + j] = d.V[s + j];
  out.N++;
}

// At most two tuples per D of X (minimum and maximum of the second value),
// plus the lead-in point; see the walk in ChartDecimate.
function ChartDecimateMinMax(d, xMin, xMax, D, out) {
  const n = d.N, V = d.V, W = d.W;
  const i0 = ChartLowerBound(d, xMin, false);
  if (i0 === n) {
    ChartEmit(out, d, n - 1);
    return out;
  }
  if (i0 > 0 && V[i0 * W] > xMin) ChartEmit(out, d, i0 - 1);
  let L = V[i0 * W] + D;
  let lo = -1, hi = -1, count = 0;
  for (let i = i0; i < n; i++) {
    const v = V[i * W + 1];
    if (count === 0) { lo = i; hi = i; }
    else {
      if (v < V[lo * W + 1]) lo = i;
      if (v > V[hi * W + 1]) hi = i;
    }
    count++;
    if (V[i * W] > xMax || i === n - 1) {
      if (lo === hi) {
        if (count > 1) ChartEmit(out, d, lo);
      } else {
        ChartEmit(out, d, lo < hi ? lo : hi);
      }
      ChartEmit(out, d, i);
      return out;
    }
    if (V[(i + 1) * W] > L) {
      if (lo === hi) {
        ChartEmit(out, d, lo);
        if (count > 1) ChartEmit(out, d, i);
      } else if (lo < hi) {
        ChartEmit(out, d, lo);
        ChartEmit(out, d, hi);
      } else {
        ChartEmit(out, d, hi);
        ChartEmit(out, d, lo);
      }
      // Only one D, whatever the gap: after a gap several buckets of one point follow.
      L += D;
      count = 0;
    }
  }
  return out;
}

function ChartEmitXY(out, x, y) {
  const o = out.N * 2;
  out.V[o] = x;
  out.V[o + 1] = y;
  out.N++;
}

// One sum of the second value per D of X, standing at the bucket's last X.
function ChartDecimateSum(d, xMin, xMax, D, out) {
  const n = d.N, V = d.V, W = d.W;
  const i0 = ChartLowerBound(d, xMin, false);
  if (i0 === n) {
    ChartEmitXY(out, V[(n - 1) * W], V[(n - 1) * W + 1]);
    return out;
  }
  if (i0 > 0 && V[i0 * W] > xMin) ChartEmitXY(out, V[(i0 - 1) * W], V[(i0 - 1) * W + 1]);
  let L = V[i0 * W] + D;
  let sum = 0;
  for (let i = i0; i < n; i++) {
    const x = V[i * W];
    sum += V[i * W + 1];
    if (x > xMax || i === n - 1) {
      ChartEmitXY(out, x, sum);
      return out;
    }
    if (V[(i + 1) * W] > L) {
      ChartEmitXY(out, x, sum);
      L += D;
      sum = 0;
    }
  }
  return out;
}

// Candles merged into buckets of width Wb on a grid anchored at the first open time.
function ChartDecimateKline(d, xMin, xMax, Wb, out) {
  const n = d.N, V = d.V;
  const F = V[0];
  const m0 = Math.floor((xMin - F) / Wb);
  const Start = F + m0 * Wb;
  const End = F + Math.ceil((xMax - F) / Wb) * Wb;
  let m = m0 + 1;
  let bucketEnd = F + m * Wb;
  let acc = false;
  const o = out.V;
  let at = 0;
  for (let i = ChartLowerBound(d, Start, false); i < n; i++) {
    const s = i * 5;
    const t = V[s];
    if (t > End) break;
    if (t >= bucketEnd) {
      if (acc) { out.N++; at += 5; acc = false; }
      m = Math.max(m + 1, Math.floor((t - F) / Wb) + 1);
      while (F + m * Wb <= t) m++;
      bucketEnd = F + m * Wb;
    }
    if (!acc) {
      o[at] = t; o[at + 1] = V[s + 1]; o[at + 2] = V[s + 2]; o[at + 3] = V[s + 3]; o[at + 4] = V[s + 4];
      acc = true;
    } else {
      if (V[s + 2] > o[at + 2]) o[at + 2] = V[s + 2];
      if (V[s + 3] < o[at + 3]) o[at + 3] = V[s + 3];
      o[at + 4] = V[s + 4];
    }
  }
  if (acc) out.N++;
  return out;
}

// Decimates a series to its window; `rec.X` holds DisplayMin, DisplayMax and Kpx.
// The result, rec.DisplayDataCompressed, keeps the series' tuple layout.
function ChartDecimate(rec) {
  const d = rec.Data;
  const xMin = rec.X.DisplayMin, xMax = rec.X.DisplayMax, Kpx = rec.X.Kpx;
  if (d.N === 0) {
    rec.DisplayDataCompressed = ChartOut(rec.DisplayDataCompressed, d.W, 0);
    return rec.DisplayDataCompressed;
  }
  if (rec.Info === "Kline" && d.W === 5) {
    const Wb = rec.Type === "Kline" ? (G.C.S.Kline_MinWidth + G.C.S.Kline_Gap) / Kpx : 1 / Kpx;
    const span = Math.ceil((xMax - xMin) / Wb) + 2;
    const out = ChartOut(rec.DisplayDataCompressed, 5, Math.min(d.N, span) + 1);
    rec.DisplayDataCompressed = ChartDecimateKline(d, xMin, xMax, Wb, out);
  } else if (rec.Info !== "Order" && rec.Info !== "Prediction" && rec.Yunit === "Volume") {
    const out = ChartOut(rec.DisplayDataCompressed, 2, ChartWalkBound(d, xMin, xMax));
    rec.DisplayDataCompressed = ChartDecimateSum(d, xMin, xMax, 1 / Kpx, out);
  } else {
    const out = ChartOut(rec.DisplayDataCompressed, d.W, ChartWalkBound(d, xMin, xMax) * 2);
    rec.DisplayDataCompressed = ChartDecimateMinMax(d, xMin, xMax, 2 / Kpx, out);
  }
  return rec.DisplayDataCompressed;
}

// Upper bound of the tuples a walk can emit: the points inside the window and the two beyond it.
function ChartWalkBound(d, xMin, xMax) {
  return ChartLowerBound(d, xMax, true) - ChartLowerBound(d, xMin, false) + 3;
}

// ---------------------------------------------------------------- scales

// Lowest and highest value of the decimated tuples inside the window.
function ChartValueRange(rec) {
  const c = rec.DisplayDataCompressed, V = c.V, W = c.W;
  const xMin = rec.X.DisplayMin, xMax = rec.X.DisplayMax;
  const kline = rec.Info === "Kline" && W === 5;
  let lo = Infinity, hi = -Infinity;
  for (let i = 0; i < c.N; i++) {
    const s = i * W, x = V[s];
    if (x < xMin || x > xMax) continue;
    const a = kline ? V[s + 3] : V[s + 1];
    const b = kline ? V[s + 2] : V[s + 1];
    if (a < lo) lo = a;
    if (b > hi) hi = b;
  }
  return [lo, hi];
}

// Y ranges of the shown series: own range, one scale per unit, widening, bottom margin.
function ChartScaleY(shown, h) {
  for (const r of shown) {
    if (!r.Y.AutoScale) continue;
    const lr = ChartValueRange(r);
    r.Y.DisplayMin = lr[0];
    r.Y.DisplayMax = lr[1];
  }
  const units = new Map();
  for (const r of shown) {
    const u = units.get(r.Yunit) || [Infinity, -Infinity];
    u[0] = Math.min(u[0], r.Y.DisplayMin);
    u[1] = Math.max(u[1], r.Y.DisplayMax);
    units.set(r.Yunit, u);
  }
  for (const r of shown) {
    let [lo, hi] = units.get(r.Yunit);
    r.Y.Empty = !(lo <= hi);
    if (r.Y.Empty) {
      // No point inside the window: a placeholder scale, not labelled.
      lo = 0;
      hi = 1;
    } else if (hi === lo) {
      // Widened by a positive amount whatever the sign; a range at 0 becomes -1 … 1.
      let dv = Math.abs(lo) * ChartEps;
      if (!(dv >= 1e-290)) dv = 1;
      lo -= dv;
      hi += dv;
    }
    if (r.Y.AutoScale && h > G.C.S.HMin) lo = hi - (hi - lo) * h / (h - G.C.S.HMin);
    r.Y.DisplayMin = lo;
    r.Y.DisplayMax = hi;
    r.Y.Kpx = h / (hi - lo);
  }
}

// Pixel tuples of the decimated data.
function ChartMap(rec, h) {
  const c = rec.DisplayDataCompressed, V = c.V, W = c.W;
  const kx = rec.X.Kpx, x0 = rec.X.DisplayMin, ky = rec.Y.Kpx, y0 = rec.Y.DisplayMin;
  let MW = W;
  if (rec.Info === "Order" && W === 3) MW = 4;
  const m = ChartOut(rec.MapDisplayData, MW, c.N);
  const M = m.V;
  for (let i = 0; i < c.N; i++) {
    const s = i * W, o = i * MW;
    M[o] = kx * (V[s] - x0);
    if (rec.Info === "Kline" && W === 5) {
      for (let j = 1; j < 5; j++) M[o + j] = h - ky * (V[s + j] - y0);
    } else if (rec.Info === "Order" && W === 3) {
      M[o + 1] = h - ky * (V[s + 1] - y0);
      M[o + 2] = V[s + 1];
      M[o + 3] = V[s + 2];
    } else if (rec.Info === "Prediction" && W === 4) {
      M[o + 1] = h - ky * (V[s + 1] - y0);
      M[o + 2] = kx * (V[s + 2] - x0);
      M[o + 3] = h - ky * (V[s + 3] - y0);
    } else {
      for (let j = 1; j < W; j++) M[o + j] = h - ky * (V[s + j] - y0);
    }
  }
  m.N = c.N;
  rec.MapDisplayData = m;
  return m;
}

// ---------------------------------------------------------------- painters

function ChartColor(rec) {
  return "rgba(" + rec.ColorR + "," + rec.ColorG + "," + rec.ColorB + "," + rec.ColorA + ")";
}

function ChartKlineMap(rec) {
  return rec.Info === "Kline" && rec.MapDisplayData.W === 5;
}

function ChartDotsPath(ctx, M, W, N, yAt) {
  const r = G.C.S.DotRadius;
  ctx.beginPath();
  for (let i = 0; i < N; i++) {
    const x = M[i * W], y = M[i * W + yAt];
    ctx.moveTo(x + r, y);
    ctx.arc(x, y, r, 0, 2 * Math.PI);
  }
  ctx.stroke();
}

// The highest top of the bars in each pixel column, kept between draws.
let ChartBarTops = new Float64Array(0);

// Bars from the baseline h up to each tuple's value, from its x less half, bw wide, filled as
// rectangles of whole device pixels in runs that do not overlap. A zoomed-out history puts a
// bar on every pixel, and the rasteriser takes seconds to fill them as one path with fractional
// edges, and still tens of milliseconds as one path at all. Where bars share a column the
// tallest stands, as in the union the path filled, and no pixel is filled twice (the colour may
// be translucent). The painters draw half a pixel off to keep lines sharp: the runs are put back
// onto the device's pixels.
function ChartBarRuns(ctx, M, W, N, from, half, bw, w, h) {
  const base = Math.ceil(h + 0.5), cols = Math.max(0, Math.ceil(w));
  if (ChartBarTops.length < cols) ChartBarTops = new Float64Array(cols);
  const tops = ChartBarTops;
  let x0 = 0, x1 = 0;
  const at = (i) => {
    const left = Math.round(M[i * W] - half + 0.5);
    x0 = Math.max(0, left);
    x1 = Math.min(cols, Math.max(left + 1, Math.round(M[i * W] - half + bw + 0.5)));
  };
  let first = cols, last = 0;
  for (let i = from; i < N; i++) {
    at(i);
    if (x0 >= x1) continue;
    if (x0 < first) first = x0;
    if (x1 > last) last = x1;
  }
  if (first >= last) return;
  tops.fill(base, first, last);
  for (let i = from; i < N; i++) {
    at(i);
    const y = Math.round(M[i * W + 1] + 0.5);
    for (let c = x0; c < x1; c++) if (y < tops[c]) tops[c] = y;
  }
  for (let c = first; c < last;) {
    const top = tops[c];
    let e = c + 1;
    while (e < last && tops[e] === top) e++;
    if (top < base) ctx.fillRect(c - 0.5, top - 0.5, e - c, base - top);
    c = e;
  }
}

// Painters: from, the first tuple to paint (0 when absent; only a strip of the canvas is painted
// again otherwise, see ChartDrawLast).
function ChartBox(key, ctx, w, h, from = 0) {
  const rec = G.C.N[key], m = rec.MapDisplayData, M = m.V, W = m.W, N = m.N;
  if (N < 2) return;
  ctx.fillStyle = ChartColor(rec);
  const GapMinW = G.C.S.GapMinW;
  if (rec.Xunit === "time") {
    const mm = rec.X.Kpx * 60000;
    const g = mm > GapMinW ? 1 : 0;
    const bw = Math.max(1, mm - g);
    ChartBarRuns(ctx, M, W, N, from, (mm - g) / 2, bw, w, h);
  } else if (rec.Xunit === "iteration") {
    let minSp = Infinity;
    for (let i = 1; i < N; i++) minSp = Math.min(minSp, M[i * W] - M[(i - 1) * W]);
    const g = minSp > GapMinW ? 1 : 0;
    let left = Math.round(M[0] - (M[W] - M[0] - g) / 2);
    ctx.beginPath();
    for (let i = 0; i < N; i++) {
      const x = M[i * W], y = Math.round(M[i * W + 1]);
      const mid = i < N - 1 ? Math.round((x + M[(i + 1) * W]) / 2) : Math.round(x + (x - M[(i - 1) * W]) / 2);
      ctx.rect(left, y, Math.max(1, mid - g - left), Math.round(h) - y);
      left = mid;
    }
    ctx.fill();
  } else {
    console.log("  ОШИБКА!!!");
  }
}

// Whether the line of a time series goes on from point i - 1 to point i: a gap in the data wider
// than its break distance (minutes the history lacks) is left blank, not drawn as data.
function ChartJoined(rec, M, W, i, B) {
  return rec.Xunit !== "time" || M[i * W] - M[(i - 1) * W] <= B;
}

function ChartLine(key, ctx, w, h, from = 0) {
  const rec = G.C.N[key], m = rec.MapDisplayData, M = m.V, W = m.W, N = m.N;
  if (N === 0) return;
  ctx.strokeStyle = ChartColor(rec);
  ctx.beginPath();
  const kl = ChartKlineMap(rec);
  const B = rec.Xunit === "time" ? ChartBreakDistance(rec, M, W, N) : 0;
  for (let i = from; i < N; i++) {
    const y = kl ? (M[i * W + 2] + M[i * W + 3]) / 2 : M[i * W + 1];
    if (i === from || !ChartJoined(rec, M, W, i, B)) ctx.moveTo(M[i * W], y); else ctx.lineTo(M[i * W], y);
  }
  ctx.stroke();
  if (kl) ChartDotsPath(ctx, M.subarray((N - 1) * W), W, 1, 4);
}

function ChartBreakDistance(rec, M, W, N) {
  let B;
  if (rec.Xunit === "time") B = rec.X.Kpx * 60000 * 2 + 0.1;
  else {
    let s = Infinity;
    for (let i = 1; i < N; i++) s = Math.min(s, M[i * W] - M[(i - 1) * W]);
    B = s + 0.1;
  }
  return B >= 2.1 ? B : 2.1;
}

function ChartLineSeparated(key, ctx, w, h, from = 0) {
  const rec = G.C.N[key], m = rec.MapDisplayData, M = m.V, W = m.W, N = m.N;
  if (N < 2) return;
  const B = ChartBreakDistance(rec, M, W, N);
  ctx.strokeStyle = ChartColor(rec);
  ctx.beginPath();
  let inRun = false;
  for (let i = Math.max(1, from); i < N; i++) {
    const joined = M[i * W] - M[(i - 1) * W] <= B;
    if (!joined) { inRun = false; continue; }
    if (!inRun) {
      ctx.moveTo(Math.round(M[(i - 1) * W]), Math.round(M[(i - 1) * W + 1]));
      inRun = true;
    }
    ctx.lineTo(Math.round(M[i * W]), Math.round(M[i * W + 1]));
  }
  ctx.stroke();
}

function ChartDot(key, ctx, w, h, from = 0) {
  const rec = G.C.N[key], m = rec.MapDisplayData;
  if (m.N === 0) return;
  ctx.strokeStyle = ChartColor(rec);
  ChartDotsPath(ctx, m.V.subarray(from * m.W), m.W, m.N - from, 1);
}

function ChartVector(key, ctx) {
  const rec = G.C.N[key], m = rec.MapDisplayData, M = m.V, W = m.W, N = m.N;
  if (rec.Info !== "Prediction" || W !== 4 || N === 0) return;
  ctx.strokeStyle = ChartColor(rec);
  ctx.lineWidth = 0.5;
  ctx.beginPath();
  for (let i = 0; i < N; i++) {
    ctx.moveTo(M[i * W], M[i * W + 1]);
    ctx.lineTo(M[i * W + 2], M[i * W + 3]);
  }
  ctx.stroke();
  ctx.lineWidth = 1;
  const r = G.C.S.DotRadius;
  ctx.beginPath();
  for (let i = 0; i < N; i++) {
    const x = M[i * W + 2], y = M[i * W + 3];
    ctx.moveTo(x + r, y);
    ctx.arc(x, y, r, 0, 2 * Math.PI);
  }
  ctx.stroke();
}

function ChartInterval(key, ctx, w, h) {
  const rec = G.C.N[key], m = rec.MapDisplayData, M = m.V, W = m.W;
  if (m.N < 2) return;
  ctx.fillStyle = ChartColor(rec);
  ctx.fillRect(M[0], 0, M[W] - M[0], h);
}

function ChartKline(key, ctx, w, h, from = 0) {
  const rec = G.C.N[key], m = rec.MapDisplayData, M = m.V, W = m.W, N = m.N;
  if (N === 0 || !ChartKlineMap(rec)) return;
  const color = ChartColor(rec);
  ctx.strokeStyle = color;
  ctx.beginPath();
  for (let i = from; i < N; i++) {
    const x = Math.round(M[i * W]);
    ctx.moveTo(x, M[i * W + 2]);
    ctx.lineTo(x, M[i * W + 3]);
  }
  ctx.stroke();
  const minute = rec.X.Kpx * 60000;
  const bw = minute < G.C.S.Kline_MinWidth ? G.C.S.Kline_MinWidth : minute - G.C.S.Kline_Gap;
  // Three passes, one fill each: falling, rising, flat.
  const fills = [G.D.C.Buy, G.D.C.Sale, color];
  for (let pass = 0; pass < 3; pass++) {
    ctx.fillStyle = fills[pass];
    ctx.beginPath();
    for (let i = from; i < N; i++) {
      const o = i * W, yo = M[o + 1], yc = M[o + 4];
      // Pixel y grows downwards: a falling candle has its close below its open.
      const kind = yc > yo ? 0 : yc < yo ? 1 : 2;
      if (kind !== pass) continue;
      let top = Math.min(yo, yc), bh = Math.abs(yo - yc);
      if (bh < 1) { top = (yo + yc) / 2 - 0.5; bh = 1; }
      ctx.rect(M[o] - bw / 2, top, bw, bh);
    }
    ctx.fill();
  }
}

function ChartMinMax(key, ctx, w, h, from = 0) {
  const rec = G.C.N[key], m = rec.MapDisplayData, M = m.V, W = m.W, N = m.N;
  if (N === 0 || !ChartKlineMap(rec)) return;
  ctx.strokeStyle = ChartColor(rec);
  const B = rec.Xunit === "time" ? ChartBreakDistance(rec, M, W, N) : 0;
  for (const j of [2, 3]) {
    ctx.beginPath();
    for (let i = from; i < N; i++) {
      if (i === from || !ChartJoined(rec, M, W, i, B)) ctx.moveTo(M[i * W], M[i * W + j]); else ctx.lineTo(M[i * W], M[i * W + j]);
    }
    ctx.stroke();
  }
  ChartDotsPath(ctx, M.subarray((N - 1) * W), W, 1, 4);
}

const ChartPainters = {
  Box: ChartBox, Line: ChartLine, LineSeparated: ChartLineSeparated, Dot: ChartDot,
  Vector: ChartVector, Interval: ChartInterval, Kline: ChartKline, MinMax: ChartMinMax,
};

function InscriptionDraw(key, ctx) {
  const rec = G.C.N[key];
  if (rec.Info !== "Order") return;
  const m = rec.MapDisplayData, M = m.V, W = m.W;
  const S = G.D.S, fs = S.FontSizeNormal, gap = S.GapIn, r = G.C.S.DotRadius;
  const bh = 2 * fs + 2 * gap;
  ctx.font = fs + "px " + S.Name;
  for (let i = 0; i < m.N; i++) {
    const x = M[i * W], y = M[i * W + 1], price = String(M[i * W + 2]), side = M[i * W + 3];
    const sale = side > 0;
    const label = ChartDict(sale ? "Sell" : "Buy");
    const bw = Math.max(ctx.measureText(label).width, ctx.measureText(price).width) + 2 * gap;
    const top = sale ? y + r : y - bh - r;
    const left = x - bw / 2;
    CanvasRoundRect(ctx, left, top, bw, bh, 6, sale ? G.D.C.Sale : G.D.C.Buy, G.D.C.Frame);
    ctx.fillStyle = G.D.C.TWin;
    ctx.fillText(label, left + gap, top + gap + fs);
    ctx.fillText(price, left + gap, top + gap + 2 * fs);
  }
}

// ---------------------------------------------------------------- redraw

function ChartCanvas(sz) {
  const div = G.C.DivC;
  div.style.overflow = "hidden";
  const w = Math.max(1, Math.floor(sz.w)), h = Math.max(1, Math.floor(sz.h));
  let cv = div.querySelector("canvas");
  if (!cv) cv = ContainerCanvas([0, "", 0, ""], [w, h], div);
  if (cv.width !== w || cv.height !== h) {
    cv.width = w;
    cv.height = h;
    cv.style.width = w + "px";
    cv.style.height = h + "px";
  }
  G.C.Сontext = cv.getContext("2d");
  G.C.Сontext.clearRect(0, 0, w, h);
  return { w: w, h: h, ctx: G.C.Сontext };
}

// The content size of one of the chart's parts, read once: they keep their sizes until the
// chart is built again, and a read after a change of the page would cost a layout of it.
function ChartPartSize(el) {
  if (!el) return null;
  if (el.ChartSize) return el.ChartSize;
  const sz = GetDivSizeContent(el);
  if (sz.w > 0 && sz.h > 0) el.ChartSize = sz;
  return sz;
}

function ReDrawChart() {
  const top = ChartPartSize(G.C.DivTop), c = ChartPartSize(G.C.DivC), x = ChartPartSize(G.C.DivX), y = ChartPartSize(G.C.DivY);
  ChartStandardTop(top);
  const cv = ChartCanvas(c);
  const shown = ChartShown();
  ChartPaint(shown, cv.ctx, cv.w, cv.h);
  G.C.Painted = shown;
  AxisDraw(x, y);
}

// Decimates, scales and paints the given series onto a context of w × h pixels.
function ChartPaint(shown, ctx, w, h) {
  for (const r of shown) r.X.Kpx = w / (r.X.DisplayMax - r.X.DisplayMin);
  for (const r of shown) ChartDecimate(r);
  ChartScaleY(shown, h);
  for (const r of shown) ChartMap(r, h);
  ChartPaintMapped(shown, ctx, w, h, -Infinity);
}

// Paints the mapped series, each from its last tuple left of pixel x left on (all: -Infinity).
function ChartPaintMapped(shown, ctx, w, h, left) {
  ctx.lineWidth = 1;
  ctx.lineCap = "round";
  for (const r of shown) {
    const key = r.Name1 + r.Name2 + r.Name3;
    const painter = ChartPainters[r.Type];
    ctx.translate(0.5, 0.5);
    if (painter) painter(key, ctx, w, h, ChartFirstFrom(r.MapDisplayData, left));
    else console.log("ОШИБКА!!!");
    ctx.translate(-0.5, -0.5);
    InscriptionDraw(key, ctx);
  }
}

// The last mapped tuple left of pixel x left, or 0.
function ChartFirstFrom(m, left) {
  let lo = 0, hi = m.N;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (m.V[mid * m.W] < left) lo = mid + 1; else hi = mid;
  }
  return Math.max(0, lo - 1);
}

// A draw after only the newest tuple of the changed series was replaced in place (a live
// candle): when the scales stay as they are, the strip of the canvas from that tuple's
// neighbour on is painted again, and nothing else. False when the whole chart must be drawn.
function ChartDrawLast(keys) {
  const ctx = G.C.Сontext;
  if (G.C.ChartType !== "Standard" || !ctx || !G.C.DivC) return false;
  const shown = ChartShown();
  const painted = G.C.Painted;
  if (!painted || painted.length !== shown.length || shown.some((r, i) => painted[i] !== r)) return false;
  const changed = [];
  for (const r of shown) {
    if (!keys.has(r.Name1 + r.Name2 + r.Name3)) continue;
    const d = r.Data;
    if (r.X.Kpx === undefined || !r.DisplayDataCompressed || !r.MapDisplayData) return false;
    const x = ChartX(d, d.N - 1);
    if (x >= r.X.DisplayMin && x <= r.X.DisplayMax) changed.push(r);
  }
  if (changed.length === 0) return true;
  const w = ctx.canvas.width, h = ctx.canvas.height;
  const before = shown.map((r) => [r.Y.DisplayMin, r.Y.DisplayMax]);
  for (const r of changed) ChartDecimate(r);
  ChartScaleY(shown, h);
  if (shown.some((r, i) => r.Y.DisplayMin !== before[i][0] || r.Y.DisplayMax !== before[i][1])) return false;
  // The strip: from the tuple before the newest (a line's last segment starts there), less the
  // widest a painter draws around a point.
  const S = G.C.S;
  let left = w;
  for (const r of changed) {
    const m = ChartMap(r, h);
    left = Math.min(left, m.V[Math.max(0, m.N - 2) * m.W]);
  }
  let reach = S.DotRadius + 2;
  for (const r of shown) reach = Math.max(reach, r.X.Kpx * 60000 + 2, S.Kline_MinWidth + 2);
  left = Math.max(0, Math.floor(left - reach));
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, 0, w - left, h);
  ctx.clip();
  ctx.clearRect(left, 0, w - left, h);
  ChartPaintMapped(shown, ctx, w, h, left - reach);
  ctx.restore();
  return true;
}

// ---------------------------------------------------------------- axes

function ChartPad2(n) {
  return n < 10 ? "0" + n : String(n);
}

function ChartYDecimals(Yunit) {
  if (Yunit === "convergence") return 3;
  if (Yunit === "Volume") return 0;
  if (Yunit === "100") return 1;
  return 2;
}

// A number to dec decimals; a value that rounds to zero reads without a sign ("0.000", never "-0.000").
function ChartFixed(v, dec) {
  const t = v.toFixed(dec);
  return Number(t) === 0 ? (0).toFixed(dec) : t;
}

// Axis texts without drawing: {x: [[left lines], [right lines]], y: [{unit, max, min}]} or null.
function ChartAxisTexts() {
  const key = GetDisplayAnyName();
  if (key === undefined) {
    console.log("Нет графика для отображения ");
    return null;
  }
  const first = G.C.N[key];
  let x;
  if (first.Xunit === "time") {
    const a = UnixToDate(first.X.DisplayMin), b = UnixToDate(first.X.DisplayMax);
    x = [[a.time, a.date], [b.time, b.date]];
  } else if (first.Xunit === "iteration") {
    x = [[first.X.DisplayMin.toFixed(0)], [first.X.DisplayMax.toFixed(0)]];
  } else {
    console.log(" ОШИБКА!!! Неопределенное значение GCNName.Xunit  . Name = " + key);
    x = null;
  }
  const y = [];
  const seen = new Set();
  for (const k of G.C.S.Display) {
    const r = G.C.N[k];
    if (!r) continue;
    if (r.Yunit === undefined || r.Yunit === null || r.Yunit === "") {
      console.log(" ОШИБКА!!! Неопределенное значение GCNName.Yunit  . Name = " + k);
      continue;
    }
    if (r.Yunit === "Interval" || seen.has(r.Yunit)) continue;
    seen.add(r.Yunit);
    if (r.Y.Empty) continue;
    const dec = ChartYDecimals(r.Yunit);
    // A volume is never negative: the margin below its scale's foot is labelled 0.
    const foot = r.Yunit === "Volume" ? Math.max(0, r.Y.DisplayMin) : r.Y.DisplayMin;
    y.push({ unit: r.Yunit, max: ChartFixed(r.Y.DisplayMax, dec), min: ChartFixed(foot, dec) });
  }
  return { x: x, y: y };
}

function ChartLabel(P, fs, align, text, inDiv) {
  const t = TextSimpleA(P, ["auto", fs], G.D.C.TWin, fs, "normal", align, "", inDiv);
  t.textContent = text;
  return t;
}

let ChartMeasureContext = null;

// Text width by the canvas, which needs no layout of the page.
function ChartTextWidth(text, fs) {
  let ctx = G.C.Сontext;
  if (!ctx) {
    if (!ChartMeasureContext && typeof document !== "undefined" && document.createElement) {
      ChartMeasureContext = document.createElement("canvas").getContext("2d");
    }
    ctx = ChartMeasureContext;
  }
  if (!ctx) return 0;
  ctx.font = fs + "px " + G.D.S.Name;
  return ctx.measureText(text).width;
}

// Whether el already shows what sig describes; else notes sig for the drawing that follows. A
// live candle mostly leaves the texts as they are, and rebuilding them would cost a layout.
function ChartSame(el, sig) {
  if (el.ChartSig === sig && el.firstChild) return true;
  el.ChartSig = sig;
  return false;
}

// xs, ys: the sizes of the axis strips.
function AxisDraw(xs, ys) {
  const t = ChartAxisTexts();
  if (!t) return;
  const fsN = G.D.S.FontSizeNormal;
  if (ChartSame(G.C.DivX, JSON.stringify(t) + fsN)) return;
  ChartEmpty(G.C.DivX);
  if (t.x) {
    const lines = t.x[0].length;
    const fs = Math.min(fsN, (xs.h - 3) / lines);
    for (let j = 0; j < lines; j++) {
      ChartLabel([3 + j * fs, "", 1, ""], fs, "left", t.x[0][j], G.C.DivX);
      ChartLabel([3 + j * fs, "", "", 1], fs, "right", t.x[1][j], G.C.DivX);
    }
  }
  ChartEmpty(G.C.DivY);
  t.y.forEach((u, k) => {
    let fs = fsN;
    const room = ys.w - 2;
    const r = Math.max(ChartTextWidth(u.max, fs) / room, ChartTextWidth(u.min, fs) / room);
    if (r > 1) fs = fsN / r;
    const off = k * fsN + 1;
    ChartLabel([off, "", 0, ""], fs, "left", u.max, G.C.DivY);
    ChartLabel([ys.h - off - fs, "", 0, ""], fs, "left", u.min, G.C.DivY);
  });
}

// ---------------------------------------------------------------- frames

function ChartRow() {
  return G.D.S.ContFontSizeNormal;
}

function ChartAxisLines(block, W, H) {
  const line = "1px solid " + G.D.C.ChartBox;
  G.C.DivY = Container([0, "", 0, ""], [70, H - 40], block);
  G.C.DivY.style.borderRight = line;
  G.C.DivX = Container([H - 40, "", 70, ""], [W - 70, 40], block);
  G.C.DivX.style.borderTop = line;
  const corner = Container([H - 40, "", 0, ""], [70, 40], block);
  corner.style.borderTop = line;
  corner.style.borderRight = line;
  G.C.DivC = Container([0, "", 70, ""], [W - 70, H - 40], block);
  G.C.DivC.style.overflow = "hidden";
}

function ChartWin(Type) {
  const box = G.C.DivContainer;
  ChartEmpty(box);
  G.C.ChartType = Type;
  G.C.Сontext = undefined;
  const sz = GetDivSizeContent(box);
  const W = sz.w, H = sz.h, S = G.D.S;
  if (!G.C.ActiveСursor) G.C.ActiveСursor = {};
  if (Type === "Standard") {
    let left = 0;
    if (G.Page.ChartSet) {
      const side = WindowContainer([0, "", 0, ""], [S.SideWinW, H], box);
      G.C.DivSet = ModDivScrollV(side, "ChartWin");
      left = S.SideWinW + S.GapWin;
    }
    const win = WindowContainer([0, "", left, ""], [W - left, H], box);
    const ws = GetDivSizeContent(win);
    const Wc = ws.w - 2 * S.GapIn;
    // The legend's rows above the chart: as many as its entries need at this width.
    G.C.LegendWidth = Math.max(0, Wc - ChartSetSwitchWidth());
    G.C.LegendRows = ChartLegendRows();
    const more = (G.C.LegendRows - 1) * ChartRow();
    const Hc = ws.h - 37 - more;
    G.C.DivTop = Container([S.GapIn, "", S.GapIn, ""], [Wc, ChartRow() * G.C.LegendRows], win);
    G.C.DivTop.id = "ChartHeader";
    const block = Container([31 + more, "", S.GapIn, ""], [Wc, Hc], win);
    ChartAxisLines(block, Wc, Hc);
    const holder = Container([0, "", 70, ""], [0, 0], block);
    G.C.ActiveСursor.Div = Container([0, "", 0, ""], [0, 0], holder);
    G.C.ActiveСursor.Div.style.display = "none";
    G.C.ActiveСursor.Div.style.zIndex = 2;
    G.C.DivMeasure = Container([0, "", 0, ""], [0, 0], holder);
    G.C.DivEvent = Container([0, "", 70, ""], [Wc - 70, Hc - 40], block);
    G.C.DivEvent.oncontextmenu = () => false;
    ChartStatusLine(win, 31 + more);
    if (G.Page.ChartSet) {
      G.Page.ChartSetUpDate = true;
      ChartStandardSet();
    }
  } else if (Type === "Architecture") {
    G.C.DivC = WindowContainer([0, "", 0, ""], [W, H], box);
    G.C.DivX = null;
    G.C.DivY = null;
  } else if (Type === "Trigger") {
    const win = WindowContainer([0, "", 0, ""], [W, H], box);
    const ws = GetDivSizeContent(win);
    const block = Container([S.GapIn, "", S.GapIn, ""], [ws.w - 12, ws.h - 12], win);
    ChartAxisLines(block, ws.w - 12, ws.h - 12);
  } else {
    console.log("ОШИБКА!!!");
  }
}

function ChartStatusLine(win, top) {
  const line = TextSimple([top, "", 76, ""], ["auto", ChartRow()], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", "", win);
  line.style.display = "none";
  let timer;
  G.I["UpdateDataChart"] = {
    F: function (Data) {
      if (!Data) return;
      let text;
      if (Data.Time !== undefined && Data.Time !== null) {
        const d = UnixToDate(Data.Time);
        text = "Обновление данных " + Data.Name1 + " " + Data.Name2 + " " + d.date + " " + d.time;
      } else {
        text = "Загрузка данных " + Data.Name1 + " " + Data.Name2;
      }
      line.textContent = text;
      line.style.display = "";
      clearTimeout(timer);
      timer = setTimeout(() => { line.style.display = "none"; }, 2000);
    },
  };
}

// Legend and read-out name of a series on the current page.
function ChartSeriesName(rec) {
  // Looked up from the kind's key each time, so a language switch retitles every series.
  const kind = ChartKinds[rec.Name1];
  const title = kind ? ChartDict(kind.Title) : rec.Title === undefined ? "" : rec.Title;
  if (rec.Name1 === "Price" || rec.Name1 === "Volume") return rec.Name2 + " " + title;
  if (G.Page.Name === "Trade" && (rec.Name1 === "SignalTradingSingleB" || rec.Name1 === "SignalTradingSingleS")) {
    return rec.Name2 + " " + title + " " + rec.Name3;
  }
  return " " + title + " " + rec.Name3;
}

const ChartTypeIcons = {
  Dot: "SVG_ChatDot", Vector: "SVG_ChatVector", Box: "SVG_ChatBox", Line: "SVG_ChatLine",
  MinMax: "SVG_ChatMinMax", Kline: "SVG_ChatKline", LineSeparated: "SVG_ChatLineSeparated",
  Interval: "SVG_ChatInterval",
};

function ChartTypeIcon(Type, Color) {
  const name = ChartTypeIcons[Type];
  const f = name ? globalThis[name] : undefined;
  return typeof f === "function" ? f(Color) : undefined;
}

function ChartNameContainer(GCNName, inDiv) {
  const h = ChartRow();
  const item = Container([0, "", 0, ""], [0, h], inDiv);
  const icon = ChartTypeIcon(GCNName.Type, ChartColor(GCNName));
  let w = 0;
  if (icon) {
    ImageFrameSVG([0, "", 0, ""], [h, h], icon, "", false, item);
    w = h;
  } else {
    console.log("Ошибка GCNName.Type = " + GCNName.Type);
  }
  const name = ChartSeriesName(GCNName);
  const text = TextSimple([0, "", w + 2, ""], ["auto", h], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", "", item);
  text.textContent = name;
  const tw = Math.ceil(ChartTextWidth(name, G.D.S.FontSizeNormal));
  item.style.width = w + 2 + tw + "px";
  item.ChartWidth = w + 2 + tw;
  return item;
}

// tz: the size of the strip. The settings switch and, unless legend is false, the legend of the
// shown series.
function ChartStandardTop(tz, legend = true) {
  const top = G.C.DivTop;
  if (!top) return;
  const S = G.D.S, h = ChartRow();
  const label = ChartDict("m3");
  const names = [label, G.Page.ChartSet, S.FontSizeNormal, legend];
  if (legend) for (const k of G.C.S.Display) {
    const rec = G.C.N[k];
    if (rec) names.push(rec.Type, ChartColor(rec), ChartSeriesName(rec));
  }
  if (ChartSame(top, JSON.stringify(names))) return;
  ChartEmpty(top);
  const set = TextSimpleClick([0, "", 0, ""], ["auto", h], G.Page.ChartSet ? G.D.C.TWinLight : G.D.C.TWin,
    S.FontSizeNormal, "normal", "", top);
  set.textContent = label;
  set.onclick = () => {
    set.style.color = G.D.C.TWinLight;
    G.Page.ChartSet = !G.Page.ChartSet;
    G.Page.ChartSetUpDate = true;
    ChartWin(G.C.ChartType);
    DrawChart();
  };
  if (!legend) return;
  const setW = ChartSetSwitchWidth();
  const aw = Math.max(0, tz.w - setW);
  const area = Container([0, "", setW, ""], [aw, tz.h], top);
  area.style.overflow = "hidden";
  area.id = "ChartLegend";
  const recs = ChartLegendSeries();
  const at = LegendLayout(recs.map(ChartLegendEntryWidth), aw, S.GapIn);
  recs.forEach((rec, i) => {
    const it = ChartNameContainer(rec, area);
    it.style.left = Px(at[i].left);
    it.style.top = Px(at[i].row * h);
  });
}

// The series the legend names, in the order shown.
function ChartLegendSeries() {
  const out = [];
  for (const k of (G.C.S && G.C.S.Display) || []) if (G.C.N[k]) out.push(G.C.N[k]);
  return out;
}

// The width ChartNameContainer gives the series' entry.
function ChartLegendEntryWidth(rec) {
  const icon = ChartTypeIcons[rec.Type] ? ChartRow() : 0;
  return icon + 2 + Math.ceil(ChartTextWidth(ChartSeriesName(rec), G.D.S.FontSizeNormal));
}

function ChartSetSwitchWidth() {
  return Math.ceil(ChartTextWidth(ChartDict("m3"), G.D.S.FontSizeNormal)) + G.D.S.GapIn;
}

// The rows the legend of the shown series takes in the frame's width (one at least).
function ChartLegendRows() {
  const at = LegendLayout(ChartLegendSeries().map(ChartLegendEntryWidth), G.C.LegendWidth || 0, G.D.S.GapIn);
  return at.reduce((n, e) => Math.max(n, e.row + 1), 1);
}

// Entries of the given widths set in rows of width w, gap apart: each one's row and left edge.
// A row takes entries while they fit, and at least one; each row is centred.
function LegendLayout(widths, w, gap) {
  const rows = [];
  let x = 0;
  widths.forEach((ew, i) => {
    if (rows.length === 0 || (x > 0 && x + ew > w)) {
      rows.push([]);
      x = 0;
    }
    rows[rows.length - 1].push(i);
    x += ew + gap;
  });
  const at = [];
  rows.forEach((row, r) => {
    const used = row.reduce((s, i) => s + widths[i], 0) + gap * (row.length - 1);
    let left = Math.round(Math.max(0, w - used) / 2);
    for (const i of row) {
      at[i] = { row: r, left: left };
      left += widths[i] + gap;
    }
  });
  return at;
}

// ---------------------------------------------------------------- settings panel

function ChartStandardSet() {
  if (!G.Page.ChartSet || !G.Page.ChartSetUpDate || !G.C.DivSet) return;
  G.Page.ChartSetUpDate = false;
  const div = G.C.DivSet, S = G.D.S, h = ChartRow();
  ChartEmpty(div);
  const W = GetDivSizeContent(div).w;
  let t = S.GapIn;
  const title = (key, left) => {
    const e = TextSimple([t, "", left, ""], ["auto", h], G.D.C.TWin, S.FontSizeNormal, "normal", "", div);
    e.textContent = ChartDict(key);
    t += h + S.GapIn;
  };
  title("Add", S.GapIn);
  const pairs = (G.S.TopSymbol || []).slice();
  const symLabel = TextSimple([t, "", S.GapIn + S.Tab, ""], ["auto", h], G.D.C.TWin, S.FontSizeNormal, "normal", "", div);
  symLabel.textContent = ChartDict("Symbol");
  let chosen = pairs[0];
  const list = ListSelect([t, "", 100, ""], [200, h], chosen === undefined ? "" : chosen, pairs, div);
  list.id = "ChartAddSymbol";
  list.fnSelectContent = (p) => { chosen = p; };
  const plus = ImageFrameSVG([t, "", W - S.GapIn - h, ""], [h, h], SVG_Plus(), G.D.C.ButtonFon, true, div);
  plus.id = "ChartAddPrice";
  plus.onclick = () => {
    if (chosen === undefined || chosen === "") return;
    G.Page.AddPriceChart.push("Price" + chosen);
    GetPrice(chosen, false);
  };
  t += h + S.GapIn;
  title("Graph", S.GapIn);
  const rows = [];
  for (const k of G.C.S.DisplayAll) {
    const rec = G.C.N[k];
    if (!rec) continue;
    const row = Container([t, "", 0, ""], [W, h], div);
    row.ChartTop = t;
    rows.push(row);
    ChartSetModule(rec, row);
    t += h + S.GapIn;
  }
  div.ChartRows = rows;
  if (div.UpdateScroll) div.UpdateScroll();
}

function ChartSetModule(GCNName, inDiv) {
  const S = G.D.S, h = ChartRow();
  const W = GetDivSizeContent(inDiv).w;
  inDiv.style.overflow = "hidden";
  const item = ChartNameContainer(GCNName, inDiv);
  Operable(item, "button");
  CheckBox([0, "", W - S.GapIn - h, ""], [h, h], GCNName.Visible !== false, (on) => {
    GCNName.Visible = on;
    GUIChartSave();
    Manager_G_C_S_Display();
    DrawChart();
  }, inDiv);
  const inner = W - 3 * S.GapIn;
  const sq = Math.floor(inner / 13) - 1;
  const body = Container([25, "", 3 * S.GapIn, ""], [inner, 0], inDiv);
  let t = 0;
  const label = (key) => {
    const e = TextSimple([t, "", 0, ""], ["auto", h], G.D.C.TWin, S.FontSizeNormal, "normal", "", body);
    e.textContent = ChartDict(key);
    t += h;
  };
  const repaint = () => { if (GetDisplayAnyName() !== undefined) ReDrawChart(); };
  label("gs010");
  G.D.C.Palette.forEach((c, i) => {
    const b = FrameContainer([t, "", i * (sq + 1), ""], [sq, sq], "rgb(" + c[0] + "," + c[1] + "," + c[2] + ")", body);
    Operable(b, "button");
    ChartHoverFrame(b);
    b.onclick = () => {
      GCNName.ColorR = c[0];
      GCNName.ColorG = c[1];
      GCNName.ColorB = c[2];
      GUIChartSave();
      repaint();
    };
  });
  t += sq + S.GapIn;
  label("gs020");
  let saveTimer;
  const setA = ScrollBar([t, "", 0, ""], Math.floor(inner), "horizontal", (v) => {
    GCNName.ColorA = v;
    repaint();
    clearTimeout(saveTimer);
    saveTimer = setTimeout(GUIChartSave, 1000);
  }, body);
  if (typeof setA === "function") setA(GCNName.ColorA);
  t += S.ScrollThickness + S.GapIn;
  let types;
  if (GCNName.Info === "Kline") types = ["Kline", "MinMax", "Line"];
  else if (GCNName.Type === "Interval" || GCNName.Info === "Order" || GCNName.Info === "Prediction") types = [];
  else types = ["Dot", "Box", "Line", "LineSeparated"];
  if (types.length > 0) {
    label("gs030");
    types.forEach((ty, i) => {
      const icon = ChartTypeIcon(ty, G.D.C.Icon);
      const b = ImageFrameSVG([t, "", i * (sq + 1), ""], [sq, sq], icon, G.D.C.ButtonFon, true, body);
      ChartHoverFrame(b);
      b.onclick = () => {
        GCNName.Type = ty;
        GUIChartSave();
        repaint();
      };
    });
    t += sq;
  }
  body.style.height = t + "px";
  const openH = 25 + t + S.GapIn;
  let open = false;
  item.onclick = () => {
    const rows = inDiv.parentNode && inDiv.parentNode.ChartRows ? inDiv.parentNode.ChartRows : [];
    const d = open ? -(openH - h) : openH - h;
    open = !open;
    inDiv.style.height = (open ? openH : h) + "px";
    let after = false;
    for (const r of rows) {
      if (after) {
        r.ChartTop += d;
        r.style.top = r.ChartTop + "px";
      }
      if (r === inDiv) after = true;
    }
    if (inDiv.parentNode && inDiv.parentNode.UpdateScroll) inDiv.parentNode.UpdateScroll();
  };
}

function ChartHoverFrame(el) {
  const base = G.D.S.FrameSize;
  el.addEventListener("mouseenter", () => { el.style.borderWidth = base + 2 + "px"; });
  el.addEventListener("mouseleave", () => { el.style.borderWidth = base + "px"; });
}

// ---------------------------------------------------------------- mouse

// Proposed window: held to the first point and to the right limit, accepted
// only when some shown series keeps MinData points inside it.
function ChartCheckDisplay(NewXDisplayMin, NewXDisplayMax) {
  const shown = ChartShown();
  let Min = NewXDisplayMin, Max = NewXDisplayMax;
  const auto = [];
  for (const r of shown) {
    if (Min < r.X.AbsoluteMin) Min = r.X.AbsoluteMin;
  }
  for (const r of shown) {
    const limit = DisplayMaxAutoScale(Min);
    if (Max > limit) {
      Max = limit;
      auto.push(true);
    } else {
      auto.push(false);
    }
  }
  if (!DisplayMinDataOk(Min, Max)) return false;
  shown.forEach((r, i) => {
    r.X.DisplayMin = Min;
    r.X.DisplayMax = Max;
    r.X.AutoScale = auto[i];
    r.X.Moved = true;
  });
  return true;
}

function StopDragnDropChart() {
  document.onmousemove = null;
  document.onmouseup = null;
  document.oncontextmenu = null;
  ChartEmpty(G.C.DivMeasure);
}

// Wheel step: factor of the window's span for a vertical delta.
function ChartWheelFactor(deltaY) {
  let d = deltaY / 275;
  d = d / (1 + Math.abs(d));
  return d <= 0 ? 1 + d : 1 / (1 - d);
}

const ChartReadoutKinds = {
  ConvergenceAverage: ["g32", 5], ConvergenceBuy: ["g32", 5], ConvergenceSale: ["g32", 5],
  ConvergencePrediction_Price: ["g32", 5], ConvergencePrediction_Time: ["g32", 5], ConvergenceDecoder: ["g32", 5],
  Price: [null, 2], Compression: [null, 2], OrderPrice: [null, 2], OrderPriceBot: [null, 2],
  PredictionB: [null, 2], PredictionS: [null, 2],
  Volume: ["Volume", 2], VolumeCompression: ["Volume", 2],
  OutDataSingleB: ["g31", 1], OutDataSingleS: ["g31", 1], OutDataResultB: ["g31", 1], OutDataResultS: ["g31", 1],
  OutNNResultB: ["g31", 1], OutNNResultS: ["g31", 1], SignalTradingSingleB: ["g31", 1],
  SignalTradingSingleS: ["g31", 1], SignalTradingResultB: ["g31", 1], SignalTradingResultS: ["g31", 1],
};

// The series the read-out reports: one per unit, in Display order, without intervals.
function ChartReadoutSeries() {
  const out = [];
  const units = new Set();
  for (const k of G.C.S.Display) {
    const r = G.C.N[k];
    if (!r || r.Name1 === "Interval" || units.has(r.Yunit)) continue;
    units.add(r.Yunit);
    const kind = ChartReadoutKinds[r.Name1];
    if (!kind) {
      console.log("ОШИБКА!!! Неизвестный график " + r.Name1 + " Name " + k);
      continue;
    }
    out.push({ rec: r, label: kind[0] === null ? r.Yunit : ChartDict(kind[0]), dec: kind[1] });
  }
  return out;
}

function ChartYAt(r, py, h) {
  return r.Y.DisplayMin + (h - py) * (r.Y.DisplayMax - r.Y.DisplayMin) / h;
}

function ChartXAt(r, px, w) {
  return r.X.DisplayMin + px * (r.X.DisplayMax - r.X.DisplayMin) / w;
}

// Read-out lines at a pixel position of the plot.
function ChartReadoutLines(sel, px, py, w, h) {
  const lines = sel.map((s) => s.label + " " + ChartFixed(ChartYAt(s.rec, py, h), s.dec));
  if (sel.length === 0) return lines;
  const r = sel[0].rec, X = ChartXAt(r, px, w);
  if (r.Xunit === "time") {
    const d = UnixToDate(X);
    lines.push(d.date, d.time);
  } else {
    lines.push("эпоха" + " " + X.toFixed(2));
  }
  return lines;
}

// Measuring lines between two pixel positions: [Y lines], X line.
function ChartMeasureLines(sel, p0, p1, w, h) {
  const ylines = sel.map((s) => {
    const y0 = ChartYAt(s.rec, p0.y, h), y1 = ChartYAt(s.rec, p1.y, h);
    return s.label + " " + (y1 - y0).toFixed(s.dec) + " (" + (100 * y1 / y0 - 100).toFixed(s.dec) + "%)";
  });
  let xline = "";
  if (sel.length > 0) {
    const r = sel[0].rec;
    const dx = ChartXAt(r, p1.x, w) - ChartXAt(r, p0.x, w);
    xline = r.Xunit === "time" ? DurationMsToDate(dx) : "эпоха" + " " + dx.toFixed(2);
  }
  return [ylines, xline];
}

function ChartFillBox(div, lines, width) {
  const S = G.D.S;
  ChartEmpty(div);
  div.style.background = G.D.C.WinFon;
  div.style.borderRadius = "6px";
  div.style.width = width + "px";
  div.style.height = lines.length * S.FontSizeNormal + 2 * S.GapIn + "px";
  lines.forEach((l, i) => {
    const e = TextSimple([S.GapIn + i * S.FontSizeNormal, "", S.GapIn, ""], ["auto", S.FontSizeNormal],
      G.D.C.TWin, S.FontSizeNormal, "normal", "", div);
    e.textContent = l;
  });
}

function ChartEvent() {
  const ev = G.C.DivEvent;
  if (!ev || G.C.ChartType !== "Standard") return;
  const S = G.D.S;
  const sel = ChartReadoutSeries();
  const cur = G.C.ActiveСursor;
  let widest = 0;
  const plot = () => {
    const r = GetDivPS_Viewport(ev);
    return r;
  };
  const any = () => G.C.N[GetDisplayAnyName()];

  ev.ProbeX = function (e) {
    const r = any(), p = plot();
    return r.X.DisplayMin + (e.clientX - p.l) * (r.X.DisplayMax - r.X.DisplayMin) / p.w;
  };

  const showReadout = () => {
    const p = plot();
    const px = cur.clientX - p.l, py = cur.clientY - p.t;
    if (px < 0 || py < 0 || px > p.w || py > p.h || sel.length === 0) return;
    const lines = ChartReadoutLines(sel, px, py, p.w, p.h);
    for (let i = 0; i < sel.length; i++) widest = Math.max(widest, ChartTextWidth(lines[i], S.FontSizeNormal));
    const bw = Math.ceil(widest) + 2 * S.GapIn;
    const bh = lines.length * S.FontSizeNormal + 2 * S.GapIn;
    ChartFillBox(cur.Div, lines, bw);
    let left = px + 10, top = py + 10;
    if (left + bw > p.w) left = px - 10 - bw;
    if (top + bh > p.h) top = py - 10 - bh;
    cur.Div.style.left = left + "px";
    cur.Div.style.top = top + "px";
    cur.Div.style.display = "";
    ev.style.cursor = "crosshair";
  };

  ev.onmousemove = (e) => {
    cur.clientX = e.clientX;
    cur.clientY = e.clientY;
    showReadout();
  };
  ev.onmouseleave = () => {
    cur.Div.style.display = "none";
    ev.style.cursor = "default";
  };
  // A repaint with new scales under a resting pointer refills the shown box at its position.
  cur.Refresh = () => {
    if (cur.Div && cur.Div.style.display !== "none" && cur.clientX !== undefined) showReadout();
  };
  cur.Refresh();

  ev.onwheel = (e) => {
    e.preventDefault();
    const r = any();
    if (!r) return;
    const p = plot();
    const k = ChartWheelFactor(e.deltaY);
    const C = r.X.DisplayMin + (e.clientX - p.l) * (r.X.DisplayMax - r.X.DisplayMin) / p.w;
    if (!ChartCheckDisplay(C - k * (C - r.X.DisplayMin), C + k * (r.X.DisplayMax - C))) return;
    ReDrawChart();
    // The read-out follows the new scales without waiting for the mouse to move.
    cur.clientX = e.clientX;
    cur.clientY = e.clientY;
    cur.Refresh();
  };

  ev.onmousedown = (e) => {
    if (e.button === 0) ChartStartPan(e);
    if (e.button === 2) ChartStartMeasure(e, sel);
  };
}

function ChartStartPan(e) {
  let last = e.clientX;
  document.onmousemove = (m) => {
    const r = G.C.N[GetDisplayAnyName()];
    const DX = m.clientX - last;
    last = m.clientX;
    if (!r || DX === 0) return;
    const dx = -DX / r.X.Kpx;
    if (!ChartCheckDisplay(r.X.DisplayMin + dx, r.X.DisplayMax + dx)) return;
    ReDrawChart();
    // The plot's own move handler read the box out before this step moved the scales.
    if (G.C.ActiveСursor.Refresh) G.C.ActiveСursor.Refresh();
  };
  document.onmouseup = StopDragnDropChart;
  document.oncontextmenu = () => { StopDragnDropChart(); return false; };
}

function ChartStartMeasure(e, sel) {
  const S = G.D.S;
  const p = GetDivPS_Viewport(G.C.DivEvent);
  const layer = G.C.DivMeasure;
  ChartEmpty(layer);
  const cv = ContainerCanvas([0, "", 0, ""], [p.w, p.h], layer);
  const ctx = cv.getContext("2d");
  const yBox = Container([0, "", 0, ""], [0, 0], layer);
  const xBox = Container([0, "", 0, ""], [0, 0], layer);
  const p0 = { x: e.clientX - p.l, y: e.clientY - p.t };
  let widest = 0;
  let moved = false;
  document.onmousemove = (m) => {
    moved = true;
    const p1 = {
      x: Math.min(Math.max(m.clientX - p.l, 0), p.w),
      y: Math.min(Math.max(m.clientY - p.t, 0), p.h),
    };
    ctx.clearRect(0, 0, p.w, p.h);
    const rx = Math.min(p0.x, p1.x), ry = Math.min(p0.y, p1.y);
    const rw = Math.abs(p1.x - p0.x), rh = Math.abs(p1.y - p0.y);
    ctx.fillStyle = "rgba(0,255,0,0.1)";
    ctx.fillRect(rx, ry, rw, rh);
    ctx.strokeStyle = "rgba(0,255,0,0.99)";
    ctx.strokeRect(rx, ry, rw, rh);
    const [ylines, xline] = ChartMeasureLines(sel, p0, p1, p.w, p.h);
    for (const l of ylines) widest = Math.max(widest, ChartTextWidth(l, S.FontSizeNormal));
    const ybw = Math.ceil(widest) + 2 * S.GapIn;
    const ybh = ylines.length * S.FontSizeNormal + 2 * S.GapIn;
    ChartFillBox(yBox, ylines, ybw);
    let yl = rx - S.GapIn - ybw;
    if (yl < 0) yl = rx + S.GapIn;
    yBox.style.left = yl + "px";
    yBox.style.top = (p0.y + p1.y) / 2 - ybh / 2 + "px";
    const xbw = Math.ceil(ChartTextWidth(xline, S.FontSizeNormal)) + 2 * S.GapIn;
    const xbh = S.FontSizeNormal + 2 * S.GapIn;
    ChartFillBox(xBox, [xline], xbw);
    const low = Math.max(p0.y, p1.y);
    let xt = low + S.GapIn;
    if (xt + xbh > p.h) xt = low - xbh - S.GapIn;
    xBox.style.left = (p0.x + p1.x) / 2 - xbw / 2 + "px";
    xBox.style.top = xt + "px";
  };
  document.onmouseup = StopDragnDropChart;
  // Where the context menu comes with the press of the right button (Linux), that press's own
  // menu event arrives before any move and must not end the measure it has just begun.
  document.oncontextmenu = () => {
    if (moved) StopDragnDropChart();
    return false;
  };
}
