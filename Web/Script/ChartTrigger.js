// Trigger heat map of an NN set: one cell per pair of buy level (rows, Y)
// and sell level (columns, X), coloured by income, orders or orders per
// trading session on a logarithmic scale of magnitudes; wheel zoom, drag and
// a hover read-out.

// The heat map last drawn; ReDrawMatrixPlotLimit repaints it.
let ChartMatrixCurrent = null;

const ChartMatrixEps = Math.pow(2, -52);

// Cell edges of a row of levels: half a step before the first, halfway
// between neighbours, half a step after the last. A single level spans `whole`.
function MatrixEdges(levels, whole) {
  const n = levels.length;
  const e = new Float64Array(n + 1);
  if (n === 0) return e;
  if (n === 1) {
    e[0] = whole[0];
    e[1] = whole[1];
    return e;
  }
  e[0] = levels[0] - (levels[1] - levels[0]) / 2;
  for (let i = 1; i < n; i++) e[i] = (levels[i - 1] + levels[i]) / 2;
  e[n] = levels[n - 1] + (levels[n - 1] - levels[n - 2]) / 2;
  return e;
}

// Colour scale of the limits, {logMin, span}: from the smallest magnitude the limits admit (ε
// where they span zero) to the largest, narrowed to the smallest non-zero magnitude lo and the
// largest hi of the values painted (clamped into the limits), when given. So the map runs from
// green to red over the cells it shows, whatever side of zero the limits lie on.
function MatrixScale(MinLimit, MaxLimit, lo, hi) {
  const a = Math.abs(MinLimit), b = Math.abs(MaxLimit);
  let small = MinLimit <= 0 && MaxLimit >= 0 ? ChartMatrixEps : Math.min(a, b);
  let large = Math.max(a, b);
  if (lo > small && lo <= large) small = lo;
  if (hi < large && hi >= small) large = hi;
  const logMin = Math.log10(Math.max(small, ChartMatrixEps));
  const logMax = Math.log10(Math.max(large, ChartMatrixEps));
  const span = logMax - logMin;
  return { logMin: logMin, span: span > 0 ? span : 1 };
}

// The smallest non-zero and the largest magnitude of the values of the painted cells (Income
// not 0), clamped into the limits: {lo, hi}, undefined where there is none.
function MatrixMagnitudes(m) {
  let lo, hi;
  for (const row of m.Matrix) {
    for (const cell of row) {
      if (!cell || cell.Income === 0) continue;
      const v = MatrixViewValue(cell, m.View);
      if (!(v === v)) continue;
      const a = Math.abs(Math.min(Math.max(v, m.MinLimit), m.MaxLimit));
      if (a > 0 && !(lo <= a)) lo = a;
      if (!(hi >= a)) hi = a;
    }
  }
  return { lo: lo, hi: hi };
}

// Share of red of a value: small magnitudes green, large red, bent by 1.5.
function MatrixCellQ(v, MinLimit, MaxLimit, scale) {
  const c = Math.min(Math.max(v, MinLimit), MaxLimit);
  let q = (Math.log10(Math.max(Math.abs(c), ChartMatrixEps)) - scale.logMin) / scale.span;
  q = Math.min(Math.max(q, 0), 1);
  return Math.pow(q, 1.5);
}

// Fill colour of a cell, or null for a cell left in the background (Income 0).
function MatrixCellColor(cell, v, MinLimit, MaxLimit, scale) {
  if (cell.Income === 0) return null;
  const red = Math.round(255 * MatrixCellQ(v, MinLimit, MaxLimit, scale));
  return [red, 255 - red, 0];
}

function MatrixViewValue(cell, view) {
  if (view === "Income") return cell.Income;
  if (view === "NOrder") return cell.NOrder;
  return cell.NOrder / cell.NTS;
}

// Working record of a heat map from the set's matrix and range.
function MatrixBuild(Set, Matrix, view) {
  const n = Matrix.length;
  const mid = (Set.OutRangeFrom + Set.OutRangeTo) / 2;
  const cols = Matrix[0].length;
  const xl = new Float64Array(cols), yl = new Float64Array(n);
  for (let j = 0; j < cols; j++) xl[j] = Matrix[0][j].TriggerSale;
  for (let i = 0; i < n; i++) yl[i] = Matrix[i][0].TriggerBuy;
  let vmin = Infinity, vmax = -Infinity;
  for (let i = 0; i < n; i++) {
    for (let j = 0; j < Matrix[i].length; j++) {
      const v = MatrixViewValue(Matrix[i][j], view);
      if (v < vmin) vmin = v;
      if (v > vmax) vmax = v;
    }
  }
  return {
    Matrix: Matrix,
    View: view,
    X: { AbsMin: mid, AbsMax: Set.OutRangeTo, Min: mid, Max: Set.OutRangeTo, Levels: xl,
      Edges: MatrixEdges(xl, [mid, Set.OutRangeTo]), Kpx: 1 },
    Y: { AbsMin: Set.OutRangeFrom, AbsMax: mid, Min: Set.OutRangeFrom, Max: mid, Levels: yl,
      Edges: MatrixEdges(yl, [mid, Set.OutRangeFrom]), Kpx: 1 },
    VMin: vmin,
    VMax: vmax,
    MinLimit: vmin,
    MaxLimit: vmax,
  };
}

function DrawMatrixPlot(NameNN, Type) {
  Manager_G_C_S_Display();
  if (G.C.ChartType !== "Trigger") ChartWin("Trigger");
  const area = G.C.DivC;
  ChartEmpty(area);
  area.onwheel = null;
  area.onmousedown = null;
  const held = G.NN.N[NameNN];
  if (!held || !held.Set) return;
  const Set = held.Set;
  const sz = GetDivSizeContent(area);
  const canvas = ContainerCanvas([0, "", 0, ""], [sz.w, sz.h], area);
  let Matrix;
  if (Type === "TradingSession") Matrix = Set.TriggerTSMatrix;
  else if (Type !== "Manual") console.log("  ОШИБКА!!!");
  if (!Array.isArray(Matrix) || Matrix.length === 0 || !Array.isArray(Matrix[0]) || Matrix[0].length === 0) {
    console.log("ОШИБКА!!!. Нет данных. Matrix=" + Matrix);
    return;
  }
  const view = G.Page.NN.MatrixPlotTypeValue;
  if (view !== "Income" && view !== "NOrder" && view !== "TS") {
    console.log("ОШИБКА!!!. TypeValue=" + view);
    return;
  }
  ChartMatrixCurrent = MatrixBuild(Set, Matrix, view);
  ChartMatrixCurrent.Canvas = canvas;
  ChartMatrixCurrent.W = canvas.width;
  ChartMatrixCurrent.H = canvas.height;
  ReDrawMatrixPlot();
  MatrixPlotEvent();
}

function ReDrawMatrixPlotLimit(MinLimit, MaxLimit) {
  const m = ChartMatrixCurrent;
  if (!m) return;
  m.MinLimit = MinLimit === undefined || MinLimit === null ? m.VMin : MinLimit;
  m.MaxLimit = MaxLimit === undefined || MaxLimit === null ? m.VMax : MaxLimit;
  ReDrawMatrixPlot();
}

// Red share of every cell (-1: left in the background), grouped by colour,
// recomputed only when the limits change: a repaint then sets at most 256
// fill colours instead of one per cell.
function MatrixColours(m) {
  if (m.Colours && m.Colours.MinLimit === m.MinLimit && m.Colours.MaxLimit === m.MaxLimit) return m.Colours;
  const mag = MatrixMagnitudes(m);
  const scale = MatrixScale(m.MinLimit, m.MaxLimit, mag.lo, mag.hi);
  const rows = m.Matrix.length, cols = m.X.Levels.length;
  const count = new Int32Array(257);
  const red = new Int16Array(rows * cols).fill(-1);
  for (let i = 0; i < rows; i++) {
    for (let j = 0; j < cols; j++) {
      const cell = m.Matrix[i][j];
      if (!cell) continue;
      const c = MatrixCellColor(cell, MatrixViewValue(cell, m.View), m.MinLimit, m.MaxLimit, scale);
      if (!c) continue;
      red[i * cols + j] = c[0];
      count[c[0] + 1]++;
    }
  }
  for (let r = 0; r < 256; r++) count[r + 1] += count[r];
  const fill = count.slice(0, 256);
  const order = new Int32Array(count[256]);
  for (let q = 0; q < red.length; q++) if (red[q] >= 0) order[fill[red[q]]++] = q;
  const styles = [];
  for (let r = 0; r < 256; r++) styles.push("rgb(" + r + "," + (255 - r) + ",0)");
  m.Colours = { MinLimit: m.MinLimit, MaxLimit: m.MaxLimit, Start: count, Order: order, Styles: styles, Cols: cols };
  return m.Colours;
}

// Paints every cell inside the displayed ranges onto a context of W × H.
function MatrixPaint(m, ctx, W, H) {
  ctx.fillStyle = G.D.C.WinFon;
  ctx.fillRect(0, 0, W, H);
  const X = m.X, Y = m.Y;
  X.Kpx = W / (X.Max - X.Min);
  Y.Kpx = H / (Y.Max - Y.Min);
  const col = MatrixColours(m);
  const xe = X.Edges, ye = Y.Edges;
  for (let r = 0; r < 256; r++) {
    if (col.Start[r] === col.Start[r + 1]) continue;
    ctx.fillStyle = col.Styles[r];
    ctx.beginPath();
    for (let q = col.Start[r]; q < col.Start[r + 1]; q++) {
      const cell = col.Order[q], i = Math.floor(cell / col.Cols), j = cell - i * col.Cols;
      const a = Math.min(xe[j], xe[j + 1]), b = Math.max(xe[j], xe[j + 1]);
      if (b < X.Min || a > X.Max) continue;
      const lo = Math.min(ye[i], ye[i + 1]), hi = Math.max(ye[i], ye[i + 1]);
      if (hi < Y.Min || lo > Y.Max) continue;
      const left = Math.round(X.Kpx * (a - X.Min)), right = Math.round(X.Kpx * (b - X.Min));
      const top = Math.round(H - Y.Kpx * (hi - Y.Min)), bottom = Math.round(H - Y.Kpx * (lo - Y.Min));
      ctx.rect(left, top, right - left, bottom - top);
    }
    ctx.fill();
  }
}

// The range labels of the heat map's axes, made once per axis box and then only given new
// texts: a wheel step neither rebuilds them nor asks the page for a layout.
function MatrixAxisLabels(m) {
  const L = m.Labels;
  if (L && L.DivX === G.C.DivX && L.DivY === G.C.DivY && (!L.x || L.x[0].isConnected) && (!L.y || L.y[0].isConnected)) return L;
  const S = G.D.S, fs = S.FontSizeNormal;
  const out = { DivX: G.C.DivX, DivY: G.C.DivY, x: null, y: null };
  if (G.C.DivX) {
    ChartEmpty(G.C.DivX);
    out.x = [ChartLabel([3, "", 1, ""], fs, "left", "", G.C.DivX), ChartLabel([3, "", "", 1], fs, "right", "", G.C.DivX)];
  }
  if (G.C.DivY) {
    ChartEmpty(G.C.DivY);
    const h = GetDivSizeContent(G.C.DivY).h;
    out.y = [ChartLabel([1, "", 1, ""], fs, "left", "", G.C.DivY), ChartLabel([h - 1 - fs, "", 1, ""], fs, "left", "", G.C.DivY)];
  }
  m.Labels = out;
  return out;
}

function ReDrawMatrixPlot() {
  const m = ChartMatrixCurrent;
  if (!m) return;
  MatrixPaint(m, m.Canvas.getContext("2d"), m.W, m.H);
  const L = MatrixAxisLabels(m);
  const set = (el, text) => { if (el.textContent !== text) el.textContent = text; };
  if (L.x) {
    set(L.x[0], m.X.Min.toFixed(1));
    set(L.x[1], m.X.Max.toFixed(1));
  }
  if (L.y) {
    set(L.y[0], m.Y.Max.toFixed(1));
    set(L.y[1], m.Y.Min.toFixed(1));
  }
}

// Holds the displayed ranges inside the absolute ones.
function CheckDisplay(m) {
  const t = m || ChartMatrixCurrent;
  if (!t) return;
  for (const a of [t.X, t.Y]) {
    a.Min = Math.min(Math.max(a.Min, a.AbsMin), a.AbsMax);
    a.Max = Math.min(Math.max(a.Max, a.AbsMin), a.AbsMax);
  }
}

// Wheel step about the level under the pixel (px from the left, py from the top).
// Returns false when it would zoom in below 1/100 of an axis's full span.
function MatrixZoom(m, deltaY, px, py) {
  const f = ChartWheelFactor(deltaY);
  const X = m.X, Y = m.Y;
  if (f < 1 && (f * (X.Max - X.Min) < (X.AbsMax - X.AbsMin) / 100 ||
    f * (Y.Max - Y.Min) < (Y.AbsMax - Y.AbsMin) / 100)) return false;
  const cx = X.Min + px / X.Kpx, cy = Y.Max - py / Y.Kpx;
  X.Min = cx - f * (cx - X.Min);
  X.Max = cx + f * (X.Max - cx);
  Y.Min = cy - f * (cy - Y.Min);
  Y.Max = cy + f * (Y.Max - cy);
  CheckDisplay(m);
  return true;
}

// Drag by DX, DY pixels; never toward a side whose absolute edge is shown.
function MatrixPan(m, DX, DY) {
  const shift = (a, d) => {
    if (d < 0) d = Math.max(d, a.AbsMin - a.Min);
    if (d > 0) d = Math.min(d, a.AbsMax - a.Max);
    if (d === 0) return;
    a.Min += d;
    a.Max += d;
  };
  shift(m.X, -DX / m.X.Kpx);
  shift(m.Y, DY / m.Y.Kpx);
  CheckDisplay(m);
}

// Index of the cell whose edges strictly enclose the level, or -1.
function MatrixCellAt(edges, v) {
  for (let i = 0; i + 1 < edges.length; i++) {
    const a = Math.min(edges[i], edges[i + 1]), b = Math.max(edges[i], edges[i + 1]);
    if (v > a && v < b) return i;
  }
  return -1;
}

// Hover lines at a pixel of the canvas.
function MatrixReadoutLines(m, px, py) {
  const x = m.X.Min + px / m.X.Kpx, y = m.Y.Max - py / m.Y.Kpx;
  const j = MatrixCellAt(m.X.Edges, x), i = MatrixCellAt(m.Y.Edges, y);
  const cell = i >= 0 && j >= 0 && m.Matrix[i] ? m.Matrix[i][j] : undefined;
  const g33 = ChartDict("g33"), g34 = ChartDict("g34"), g35 = ChartDict("g35");
  if (!cell || cell.NOrder === 0) {
    return [g33 + "-", g34 + "-", g35 + "-",
      "X Продажа " + (cell ? m.X.Levels[j] : x).toFixed(1),
      "Y Покупка  " + (cell ? m.Y.Levels[i] : y).toFixed(1)];
  }
  return [g33 + cell.Income.toExponential(2) + " %", g34 + cell.NOrder.toExponential(2),
    g35 + (cell.NOrder / cell.NTS).toFixed(1), "X Продажа " + m.X.Levels[j].toFixed(1),
    "Y Покупка  " + m.Y.Levels[i].toFixed(1)];
}

function MatrixPlotEvent() {
  const m = ChartMatrixCurrent;
  const area = G.C.DivC;
  if (!m || !area) return;
  const S = G.D.S, fs = S.FontSizeNormal;
  const box = Container([0, "", 0, ""], [140, 5 * fs + 4], area);
  box.id = "MatrixReadout";
  box.style.display = "none";
  box.style.background = G.D.C.WinFon;
  box.style.pointerEvents = "none";
  const pos = (e) => {
    const r = GetDivPS_Viewport(m.Canvas);
    return { x: e.clientX - r.l, y: e.clientY - r.t };
  };
  area.onwheel = (e) => {
    e.preventDefault();
    const p = pos(e);
    if (MatrixZoom(m, e.deltaY, p.x, p.y)) ReDrawMatrixPlot();
  };
  area.onmousedown = (e) => {
    if (e.button !== 0) return;
    let lx = e.clientX, ly = e.clientY;
    document.onmousemove = (mv) => {
      MatrixPan(m, mv.clientX - lx, mv.clientY - ly);
      lx = mv.clientX;
      ly = mv.clientY;
      ReDrawMatrixPlot();
    };
    document.onmouseup = StopDragnDropChart;
    document.oncontextmenu = () => { StopDragnDropChart(); return false; };
  };
  area.onmousemove = (e) => {
    const p = pos(e);
    const lines = MatrixReadoutLines(m, p.x, p.y);
    ChartEmpty(box);
    let widest = 0;
    lines.forEach((l, i) => {
      const t = TextSimple([2 + i * fs, "", S.GapIn, ""], ["auto", fs], G.D.C.TWin, fs, "normal", "", box);
      t.textContent = l;
      widest = Math.max(widest, t.offsetWidth);
    });
    // 140 px, or wider when a line needs it (a long income, a longer word in another language).
    const bw = Math.max(140, widest + 2 * S.GapIn), bh = 5 * fs + 4;
    box.style.width = bw + "px";
    let left = p.x + 10, top = p.y + 10;
    if (left + bw > m.W) left = p.x - 10 - bw;
    if (top + bh > m.H) top = p.y - 10 - bh;
    box.style.left = left + "px";
    box.style.top = top + "px";
    box.style.display = "";
    area.style.cursor = "crosshair";
  };
  area.onmouseleave = () => {
    box.style.display = "none";
    area.style.cursor = "default";
  };
}
