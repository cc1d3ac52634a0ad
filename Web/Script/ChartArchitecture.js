// Network diagram of an NN set: a row of blocks (input, the kind's block,
// output) with every perceptron inside drawn neuron by neuron, shaded by the
// size of its weights. Canvases are only as large as the visible area, and
// each of the 31 shades is one path.

// The diagram's box in the drawing area, kept for zoom and pan.
let ChartArchBox = null;

const ChartArchSizes = {
  IN: [104, 104], OUT: [104, 104], CONN: [10, 2], MLP: [300, 300],
  GRU: [610, 300], LSTM: [740, 300], AE: [876, 300],
};

const ChartArchIcons = {
  IN: "SVG_NN_IN", OUT: "SVG_NN_OUT", MLP: "SVG_NN_MLP", GRU: "SVG_NN_GRU",
  LSTM: "SVG_NN_LSTM", AE: "SVG_NN_Autoencoder",
};

function ChartArchGates(rec, names, top, lefts, size) {
  return names.map((n, i) => ({ MLP: rec ? rec[n] : undefined, t: top, l: lefts[i], size: size }));
}

// Blocks of a network kind, each with the perceptrons drawn inside it.
function ChartArchBlocks(NN) {
  const gru = (r) => ChartArchGates(r, ["MLPr", "MLPz", "MLPh"], 160, [80, 250, 420], 100);
  const lstm = (r) => ChartArchGates(r, ["MLPi", "MLPf", "MLPo", "MLPc"], 160, [64, 224, 384, 544], 100);
  const mlp = (m) => [{ MLP: m, t: 2, l: 2, size: 296 }];
  switch (NN.Type) {
    case "MLP": return [["MLP", mlp(NN.MLP)]];
    case "GRU": return [["GRU", gru(NN.GRU)]];
    case "GRUMLP": {
      const r = NN.GRUMLP || {};
      return [["GRU", gru(r.GRU)], ["MLP", mlp(r.MLP)]];
    }
    case "LSTM": return [["LSTM", lstm(NN.LSTM)]];
    case "LSTMMLP": {
      const r = NN.LSTMMLP || {};
      return [["LSTM", lstm(r.LSTM)], ["MLP", mlp(r.MLP)]];
    }
    case "AEMLP":
      return [["AE", ChartArchGates(NN.AEMLP, ["MLPe", "MLPd", "MLPt"], 30, [42, 320, 598], 236)]];
    default:
      console.log("  ОШИБКА!!! NN.Type=" + NN.Type);
      return null;
  }
}

// Placement of the row of blocks in the box (t, l, w, h): a list of
// {kind, t, l, w, h, inner: [{MLP, t, l, size}]} in pixels, or null.
function ArchitectureLayout(NN, t, l, w, h, gap) {
  const blocks = ChartArchBlocks(NN);
  if (!blocks) return null;
  const row = [["IN", []]].concat(blocks, [["OUT", []]]);
  let totalW = 2 * gap;
  row.forEach((b, i) => {
    totalW += ChartArchSizes[b[0]][0];
    if (i > 0) totalW += ChartArchSizes.CONN[0];
  });
  const totalH = 2 * gap + 300;
  const k = Math.min(w / totalW, h / totalH);
  const out = [];
  let x = l + gap * k + w / 2 - (totalW * k) / 2;
  row.forEach((b, i) => {
    if (i > 0) {
      const cw = ChartArchSizes.CONN[0] * k, ch = ChartArchSizes.CONN[1] * k;
      out.push({ kind: "CONN", t: t + h / 2 - 1 * k, l: x - ch / 2, w: cw + ch, h: ch, inner: [] });
      x += cw;
    }
    const bw = ChartArchSizes[b[0]][0] * k, bh = ChartArchSizes[b[0]][1] * k;
    const top = b[0] === "IN" || b[0] === "OUT" ? t + gap * k + h / 2 - 52 * k : t + h / 2 - bh / 2;
    out.push({
      kind: b[0], t: top, l: x, w: bw, h: bh,
      inner: b[1].map((p) => ({ MLP: p.MLP, t: top + p.t * k, l: x + p.l * k, size: p.size * k })),
    });
    x += bw;
  });
  return out;
}

function DrawArchitecturePlot(NameNN) {
  Manager_G_C_S_Display();
  if (G.C.ChartType !== "Architecture") ChartWin("Architecture");
  const area = G.C.DivC;
  area.style.overflow = "hidden";
  const sz = GetDivSizeContent(area);
  ChartArchBox = { NameNN: NameNN, t: 0, l: 0, w: sz.w, h: sz.h };
  ReDrawArchitecturePlot(NameNN, 0, 0, sz.w, sz.h);
  EventArchitecturePlot();
}

function NNConn(P, S, inDiv) {
  const bar = Container(P, S, inDiv);
  bar.style.background = G.D.C.Icon;
  return bar;
}

function ReDrawArchitecturePlot(NameNN, t, l, w, h) {
  const area = G.C.DivC;
  ChartEmpty(area);
  const held = G.NN.N[NameNN];
  if (!held || !held.Set || !held.Set.NN) return;
  const layout = ArchitectureLayout(held.Set.NN, t, l, w, h, G.D.S.GapIn);
  if (!layout) return;
  for (const b of layout) {
    const P = [Math.round(b.t), "", Math.round(b.l), ""];
    const S = [Math.max(1, Math.round(b.w)), Math.max(1, Math.round(b.h))];
    if (b.kind === "CONN") {
      NNConn(P, S, area);
      continue;
    }
    const f = globalThis[ChartArchIcons[b.kind]];
    if (typeof f === "function") ImageSVG(P, S, f(), area);
    for (const p of b.inner) if (p.MLP) DrawMPL(p.MLP, p.t, p.l, p.size, p.size);
  }
}

// k-th smallest value of a (reordered in place).
function ChartSelectK(a, k) {
  let lo = 0, hi = a.length - 1;
  while (hi > lo) {
    const pivot = a[(lo + hi) >>> 1];
    let i = lo, j = hi;
    while (i <= j) {
      while (a[i] < pivot) i++;
      while (a[j] > pivot) j--;
      if (i <= j) {
        const tmp = a[i]; a[i] = a[j]; a[j] = tmp;
        i++; j--;
      }
    }
    if (k <= j) hi = j;
    else if (k >= i) lo = i;
    else return a[k];
  }
  return a[k];
}

// Shades of the connections [at, at + count) of one layer with L0 sources
// and L1 destinations: weaker than the 99th percentile fade by a power that
// grows with the layer's density, and dense layers are dimmer overall.
function MPLConnShades(mag, at, count, L0, L1, out) {
  let mn = Infinity, mx = -Infinity;
  for (let q = at; q < at + count; q++) {
    const v = mag[q];
    if (v < mn) mn = v;
    if (v > mx) mx = v;
  }
  const range = mx - mn === 0 ? 1 : mx - mn;
  const idx = Math.floor(0.99 * count);
  const pivot = idx < count ? ChartSelectK(mag.slice(at, at + count), idx) : mn;
  let p = (pivot - mn) / range;
  if (p === 0 || Number.isNaN(p)) p = 1;
  const F = Math.min(1, Math.max(500, Math.min(15000, 25 * Math.max(L0, L1))) / (L0 * L1));
  const B = 0.7 * Math.sqrt(F);
  const e = 1 + 3 * (1 - F);
  // Below p the shade is round(30·B·p·(a/p)^e), which rises with a: cut[s] is the a where it
  // turns from s to s + 1. An a clear of every cut takes its shade from them; one within a
  // hair of a cut, where rounding decides, from the formula itself.
  const shade = (a) => {
    // p·(a/p)^e; exp and log are about twice as fast as pow here.
    if (a < p) a = p * Math.exp(e * Math.log(a / p));
    a *= B;
    if (!(a > 0)) a = 0;
    else if (a > 1) a = 1;
    return Math.round(30 * a);
  };
  const cut = [];
  for (let k = 0; k < 30; k++) {
    const c = p * Math.exp(Math.log((k + 0.5) / (30 * B * p)) / e);
    if (!(c < p)) break;
    cut.push(c);
  }
  const hair = 1e-9;
  for (let q = at; q < at + count; q++) {
    const a = Math.abs((mag[q] - mn) / range);
    if (!(a < p)) {
      out[q] = shade(a);
      continue;
    }
    let k = 0;
    while (k < cut.length && cut[k] <= a) k++;
    if ((k > 0 && a - cut[k - 1] <= cut[k - 1] * hair) || (k < cut.length && cut[k] - a <= cut[k] * hair)) out[q] = shade(a);
    else out[q] = k;
  }
}

// Neurons, connections and their shades (0 … 30) of a perceptron in a w × h
// box, before the box is turned: layers run from the top down.
function MPLLayout(MLP, w, h) {
  const St = MLP.Struct || [];
  const L = St.length;
  let M = 0, total = 0;
  for (const n of St) { M = Math.max(M, n); total += n; }
  const Li = new Int32Array(L + 1);
  for (let l = 0; l < L; l++) Li[l + 1] = Li[l] + St[l];
  const iw = w - 4, ih = h - 4;
  const D = Math.min((iw + 2) / M - 2, ih / (3 * L), 10000);
  const vgap = L > 1 ? (ih - L * D) / (L - 1) : 0;
  let R = D / 2;
  const lineW = Math.min(R / 5, 1);
  if (!(R >= 1)) R = 1;
  const cx = new Float64Array(total), cy = new Float64Array(total);
  for (let l = 0; l < L; l++) {
    const lw = St[l] * (D + 2) - 2;
    const y = L > 1 ? 2 + l * (D + vgap) + R : 2 + ih / 2;
    for (let n = 0; n < St[l]; n++) {
      cx[Li[l] + n] = 2 + (iw - lw) / 2 + R + n * (D + 2);
      cy[Li[l] + n] = y;
    }
  }
  const AW = MLP.A_W || [];
  let nConn = 0;
  for (let l = 1; l < L; l++) nConn += St[l] * St[l - 1];
  const src = new Int32Array(nConn), dst = new Int32Array(nConn), mag = new Float64Array(nConn);
  const sums = new Float64Array(total);
  let c = 0;
  for (let l = 1; l < L; l++) {
    for (let j = 0; j < St[l]; j++) {
      for (let i = 0; i < St[l - 1]; i++) {
        const a = Math.abs(AW[c]);
        src[c] = Li[l - 1] + i;
        dst[c] = Li[l] + j;
        mag[c] = a;
        sums[src[c]] += a;
        sums[dst[c]] += a;
        c++;
      }
    }
  }
  const connShade = new Uint8Array(nConn);
  let at = 0;
  for (let l = 1; l < L; l++) {
    const count = St[l - 1] * St[l];
    MPLConnShades(mag, at, count, St[l - 1], St[l], connShade);
    at += count;
  }
  const neuronShade = new Uint8Array(total);
  for (let l = 0; l < L; l++) {
    let mn = Infinity, mx = -Infinity;
    for (let q = Li[l]; q < Li[l + 1]; q++) { mn = Math.min(mn, sums[q]); mx = Math.max(mx, sums[q]); }
    let range = mx - mn;
    if (range === 0) range = 1;
    for (let q = Li[l]; q < Li[l + 1]; q++) {
      let a = Math.abs((sums[q] - mn) / range);
      if (Number.isNaN(a)) a = 0;
      neuronShade[q] = Math.round(30 * Math.min(Math.max(a, 0), 1));
    }
  }
  return { D: D, R: R, LineW: lineW, X: cx, Y: cy, Src: src, Dst: dst, ConnShade: connShade, NeuronShade: neuronShade };
}

function DrawMPL(MLP, t, l, w, h) {
  const area = G.C.DivC;
  const sz = GetDivSizeContent(area);
  const canvas = ContainerCanvas([0, "", 0, ""], [sz.w, sz.h], area);
  canvas.style.pointerEvents = "none";
  const ctx = canvas.getContext("2d");
  ctx.translate(l + w / 2, t + h / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.translate(-w / 2, -h / 2);
  ReDrawMPL(ctx, MPLLayout(MLP, w, h));
}

// Indices grouped by shade (counting sort): {order, start[31 + 1]}.
function ChartByShade(shades) {
  const start = new Int32Array(32);
  for (let i = 0; i < shades.length; i++) start[shades[i] + 1]++;
  for (let s = 0; s < 31; s++) start[s + 1] += start[s];
  const fill = start.slice(0, 31);
  const order = new Int32Array(shades.length);
  for (let i = 0; i < shades.length; i++) order[fill[shades[i]]++] = i;
  return { order: order, start: start };
}

function ReDrawMPL(ctx, lay) {
  const P = G.D.C.Palette;
  const rgba = (c, a) => "rgba(" + c[0] + "," + c[1] + "," + c[2] + "," + a + ")";
  const R = lay.R, X = lay.X, Y = lay.Y;
  ctx.lineCap = "round";
  ctx.lineWidth = 1;
  const cs = ChartByShade(lay.ConnShade);
  // Shade 0 is fully transparent: its path would draw nothing.
  for (let s = 1; s <= 30; s++) {
    if (cs.start[s] === cs.start[s + 1]) continue;
    ctx.beginPath();
    for (let q = cs.start[s]; q < cs.start[s + 1]; q++) {
      const c = cs.order[q];
      ctx.moveTo(X[lay.Src[c]], Y[lay.Src[c]] + R);
      ctx.lineTo(X[lay.Dst[c]], Y[lay.Dst[c]] - R);
    }
    ctx.strokeStyle = rgba(P[8], s / 30);
    ctx.stroke();
  }
  const ns = ChartByShade(lay.NeuronShade);
  ctx.lineWidth = lay.LineW;
  ctx.strokeStyle = rgba(P[0], 1);
  for (let s = 0; s <= 30; s++) {
    if (ns.start[s] === ns.start[s + 1]) continue;
    ctx.beginPath();
    for (let q = ns.start[s]; q < ns.start[s + 1]; q++) {
      const n = ns.order[q];
      ctx.moveTo(X[n] + R, Y[n]);
      ctx.arc(X[n], Y[n], R, 0, 2 * Math.PI);
    }
    ctx.fillStyle = rgba(P[7], s / 30);
    ctx.fill();
    ctx.stroke();
  }
}

// Wheel step of the box about the pixel (px, py) of the area; null when refused.
function ArchitectureZoom(box, deltaY, px, py, areaW, areaH) {
  let d = -deltaY / 275;
  d = d / (1 + Math.abs(d));
  const f = d <= 0 ? 1 + d : 1 / (1 - d);
  const w = box.w * f, h = box.h * f;
  if (w > 50 * areaW || h > 50 * areaH) return null;
  if (w < areaW || h < areaH) return { t: 0, l: 0, w: areaW, h: areaH };
  return { t: py - f * (py - box.t), l: px - f * (px - box.l), w: w, h: h };
}

function EventArchitecturePlot() {
  const area = G.C.DivC;
  if (!area || !ChartArchBox) return;
  const box = ChartArchBox;
  const redraw = () => ReDrawArchitecturePlot(box.NameNN, box.t, box.l, box.w, box.h);
  area.onwheel = (e) => {
    e.preventDefault();
    const r = GetDivPS_Viewport(area);
    const sz = GetDivSizeContent(area);
    const nb = ArchitectureZoom(box, e.deltaY, e.clientX - r.l, e.clientY - r.t, sz.w, sz.h);
    if (!nb) return;
    Object.assign(box, nb);
    redraw();
  };
  area.onmousedown = (e) => {
    if (e.button !== 0) return;
    let lx = e.clientX, ly = e.clientY;
    document.onmousemove = (m) => {
      box.l += m.clientX - lx;
      box.t += m.clientY - ly;
      lx = m.clientX;
      ly = m.clientY;
      redraw();
    };
    document.onmouseup = StopDragnDropChart;
    document.oncontextmenu = () => { StopDragnDropChart(); return false; };
  };
}
