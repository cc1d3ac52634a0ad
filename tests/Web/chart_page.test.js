'use strict';
// The chart frames, drawing and mouse on a fake page: what the kit is asked
// to build, what the canvas is asked to draw, and how events move the window.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, walk } = require('./fake_page.js');

const MIN = 60000;
const T0 = Date.UTC(2025, 0, 1);
const YEAR = 525600;

function yearBlocks() {
  const k = new Float64Array(5 * YEAR), v = new Float64Array(2 * YEAR);
  for (let i = 0; i < YEAR; i++) {
    const p = 1000 + 100 * Math.sin(i / 5000) + (i % 7);
    k[5 * i] = T0 + i * MIN; k[5 * i + 1] = p; k[5 * i + 2] = p + 3; k[5 * i + 3] = p - 3; k[5 * i + 4] = p + 1;
    v[2 * i] = T0 + i * MIN; v[2 * i + 1] = 1 + (i % 13);
  }
  return [k, v];
}

function canvasCalls(c) {
  return c.G.C.DivC.querySelector('canvas').ctx.calls;
}

test('a year of candles and volumes: drawn, zoomed, panned, read and measured', () => {
  const c = loadPage();
  const G = c.G;
  const [k, v] = yearBlocks();
  c.UpdateDataChart(['Price', 'Volume'], ['ETHUSDT', 'ETHUSDT'], ['', ''], [k, v], ['time', 'time'],
    ['ETHUSDT', 'Volume'], ['Kline', '']);
  c.__frame();
  assert.equal(G.C.ChartType, 'Standard');
  const cv = G.C.DivC.querySelector('canvas');
  // 1920 less the frame and margins, less the 70 px Y strip.
  assert.equal(cv.width, 1920 - 2 - 12 - 70);
  assert.equal(cv.height, 1000 - 2 - 37 - 40);
  const X = G.C.N.PriceETHUSDT.X;
  assert.equal(X.DisplayMin, T0);
  const rects = canvasCalls(c).filter((r) => r[0] === 'rect');
  assert.ok(rects.length > 0 && rects.length < 3 * cv.width, 'bars and candles: ' + rects.length);
  assert.ok(G.C.DivY.children.length >= 4 && G.C.DivX.children.length === 4);

  const ev = G.C.DivEvent;
  const p = c.GetDivPS_Viewport(ev);
  const span0 = X.DisplayMax - X.DisplayMin;
  for (let i = 0; i < 10; i++) ev.onwheel({ deltaY: -275, clientX: p.l + 600, preventDefault() {} });
  const span1 = X.DisplayMax - X.DisplayMin;
  assert.ok(span1 < span0 / 50, 'zoomed in');
  const kpx = G.C.N.PriceETHUSDT.X.Kpx;
  const min1 = X.DisplayMin;
  ev.onmousedown({ button: 0, clientX: p.l + 500 });
  c.document.onmousemove({ clientX: p.l + 600 });
  assert.ok(Math.abs(X.DisplayMin - (min1 - 100 / kpx)) < 1, 'dragged right shows earlier candles');
  c.document.onmouseup();
  assert.equal(c.document.onmousemove, null);
  assert.equal(G.C.N.VolumeETHUSDT.X.DisplayMin, X.DisplayMin, 'one window for all shown series');

  ev.onmousemove({ clientX: p.l + 300, clientY: p.t + 200 });
  const box = G.C.ActiveСursor.Div;
  assert.equal(box.style.display, '');
  assert.equal(box.children.length, 4, 'price, volume, date, time');
  assert.ok(box.children[0].textContent.startsWith('ETHUSDT '));
  assert.ok(box.children[1].textContent.startsWith('Volume '));

  ev.onmousedown({ button: 2, clientX: p.l + 300, clientY: p.t + 300 });
  // Where the context menu comes with the press (Linux), the press's own menu event goes first.
  c.document.oncontextmenu();
  assert.notEqual(c.document.onmousemove, null, 'the press keeps its measure');
  c.document.onmousemove({ clientX: p.l + 400, clientY: p.t + 200 });
  assert.equal(G.C.DivMeasure.children.length, 3, 'rectangle canvas and two boxes');
  c.document.oncontextmenu();
  assert.equal(G.C.DivMeasure.children.length, 0);

  // A live candle on a window away from the newest data changes nothing there.
  const before = [X.DisplayMin, X.DisplayMax];
  c.UpdateDataChart('Price', 'ETHUSDT', '', [T0 + YEAR * MIN, 1, 2, 0, 1], 'time', 'ETHUSDT', 'Kline');
  c.__frame();
  assert.deepEqual([X.DisplayMin, X.DisplayMax], before);
  assert.equal(G.C.N.PriceETHUSDT.Data.N, YEAR + 1);
});

test('settings panel: rows, visibility and painter choice are saved', () => {
  const c = loadPage();
  const G = c.G;
  c.UpdateDataChart(['Price', 'Volume'], ['ETHUSDT', 'ETHUSDT'], ['', ''],
    [[T0, 1, 2, 0, 1, T0 + MIN, 1, 2, 0, 1], [T0, 1, T0 + MIN, 2]], ['time', 'time'], ['ETHUSDT', 'Volume'], ['Kline', '']);
  c.__frame();
  G.Page.ChartSet = true;
  c.ChartWin('Standard');
  c.DrawChart();
  const panelRows = G.C.DivSet.ChartRows;
  assert.equal(panelRows.length, 2);
  assert.equal(G.C.DivC.parentNode.parentNode.l, 376, 'the chart window moves right of the panel');
  // Untick the volume: hidden from the plot, saved, kept in the panel.
  const box = panelRows[1].children.find((e) => e.fnOn);
  box.fnOn(false);
  assert.deepEqual(c.__sent.pop(), ['GUIChartSave']);
  assert.ok(!G.C.S.Display.includes('VolumeETHUSDT'));
  assert.ok(G.C.S.DisplayAll.includes('VolumeETHUSDT'));
  assert.equal(G.C.DivSet.ChartRows.length, 2);
  // Opening a row moves the rows below it.
  const top1 = panelRows[1].ChartTop;
  panelRows[0].children[0].onclick();
  assert.ok(panelRows[1].ChartTop > top1);
  panelRows[0].children[0].onclick();
  assert.equal(panelRows[1].ChartTop, top1);
  // The painter choice of a candle series: candles, min-max and line.
  const painters = [];
  walk(panelRows[0], (e) => { if (e.tagName === 'svg' && e.onclick) painters.push(e); });
  assert.equal(painters.length, 3);
  painters[2].onclick();
  assert.equal(G.C.N.PriceETHUSDT.Type, 'Line');
  assert.deepEqual(c.__sent.pop(), ['GUIChartSave']);
  // An opacity drag repaints at once and saves once, a second after the last move.
  let slider = null;
  walk(panelRows[0], (e) => { if (e.move) slider = e; });
  const sentBefore = c.__sent.length;
  for (const v of [0.2, 0.4, 0.6]) slider.move(v);
  assert.equal(G.C.N.PriceETHUSDT.ColorA, 0.6);
  assert.equal(c.__sent.length, sentBefore);
  const pending = [...c.__timers].filter(([, t]) => t.ms === 1000);
  assert.equal(pending.length, 1);
  c.__fire(pending[0][0]);
  assert.deepEqual(c.__sent.slice(sentBefore), [['GUIChartSave']]);
  // Switching the panel off gives the chart the full width again.
  G.C.DivTop.children[0].onclick();
  assert.equal(G.Page.ChartSet, false);
  assert.equal(G.C.DivC.parentNode.parentNode.l, 0);
});

test('legend names are set as text, not markup', () => {
  const c = loadPage();
  const G = c.G;
  const markup = [];
  for (const n of ['TextSimple', 'TextSimpleA', 'TextSimpleClick']) {
    const f = c[n];
    c[n] = (...a) => { markup.push(a[a.length - 2]); return f(...a); };
  }
  G.Page.Name = 'NN';
  G.Page.NN.SelectNameNN = '<img src=x>';
  G.Page.NN.SelectedTab = 'Convergence';
  G.NN.N['<img src=x>'] = { Set: {} };
  G.Page.ChartSet = true;
  c.ChartWin('Standard');
  c.UpdateDataChart('Price', '<img src=x>', '', [T0, 1, 2, 0, 1], 'time', '<img src=x>', 'Kline');
  c.__frame();
  G.Page.AddPriceChart.push('Price<img src=x>');
  G.Page.NN.SelectedTab = 'General';
  c.UpdateDataChart('Price', '<img src=x>', '', [T0 + MIN, 1, 2, 0, 1], 'time', '<img src=x>', 'Kline');
  c.__frame();
  const texts = [];
  walk(G.C.DivContainer, (e) => { if (e.textContent) texts.push(e.textContent); });
  assert.ok(texts.includes('<img src=x> Price'), texts.join('|'));
  assert.ok(markup.length > 0 && markup.every((m) => !String(m).includes('<')), markup.join('|'));
});

test('heat map and network diagram on the page', () => {
  const c = loadPage(1200, 800);
  const G = c.G;
  G.Page.Name = 'NN';
  G.Page.NN.SelectedTab = 'Trigger';
  G.Page.NN.SelectNameNN = 's';
  const matrix = [];
  for (let i = 0; i < 100; i++) {
    matrix.push(Array.from({ length: 100 }, (_, j) => ({ TriggerBuy: -(i + 1), TriggerSale: j + 1,
      Income: i - j, NOrder: 3, NTS: 1 })));
  }
  const mlp = (st) => {
    let n = 0;
    for (let l = 1; l < st.length; l++) n += st[l] * st[l - 1];
    return { Struct: st, A_W: Array.from({ length: n }, (_, i) => Math.sin(i)) };
  };
  G.NN.N.s = { Set: { OutRangeFrom: -100, OutRangeTo: 100, TriggerTSMatrix: matrix, NN: { Type: 'MLP', MLP: mlp([8, 6, 2]) } } };
  c.DrawMatrixPlot('s', 'TradingSession');
  assert.equal(G.C.ChartType, 'Trigger');
  const cv = G.C.DivC.querySelector('canvas');
  const cells = cv.ctx.calls.filter((k) => k[0] === 'rect');
  assert.equal(cells.length, 100 * 100 - 100, 'the diagonal has Income 0');
  G.C.DivC.onwheel({ deltaY: -275, clientX: 600, clientY: 400, preventDefault() {} });
  assert.ok(cv.ctx.calls.filter((k) => k[0] === 'rect').length > cells.length);

  for (const NN of [{ Type: 'MLP', MLP: mlp([8, 6, 2]) },
    { Type: 'GRUMLP', GRUMLP: { GRU: { MLPr: mlp([4, 4]), MLPz: mlp([4, 4]), MLPh: mlp([4, 4]) }, MLP: mlp([4, 2]) } },
    { Type: 'AEMLP', AEMLP: { MLPe: mlp([6, 3]), MLPd: mlp([3, 6]), MLPt: mlp([3, 2]) } }]) {
    G.NN.N.s.Set.NN = NN;
    c.DrawArchitecturePlot('s');
    assert.equal(G.C.ChartType, 'Architecture');
    const canvases = G.C.DivC.children.filter((e) => e.tagName === 'canvas');
    assert.equal(canvases.length, { MLP: 1, GRUMLP: 4, AEMLP: 3 }[NN.Type], NN.Type);
  }
  const before = G.C.DivC.children.length;
  G.C.DivC.onwheel({ deltaY: -275, clientX: 100, clientY: 100, preventDefault() {} });
  assert.equal(G.C.DivC.children.length, before, 'redrawn in place');
});

test('a live candle repaints only its strip while the scales hold; anything else redraws the chart', () => {
  const c = loadPage();
  const G = c.G;
  const n = 300, k = [], v = [];
  for (let i = 0; i < n; i++) {
    const p = 100 + 10 * Math.sin(i / 20);
    k.push(T0 + i * MIN, p, p + 1, p - 1, p + 0.5);
    v.push(T0 + i * MIN, 1 + (i % 5));
  }
  c.UpdateDataChart(['Price', 'Volume'], ['ETHUSDT', 'ETHUSDT'], ['', ''], [k, v], ['time', 'time'],
    ['ETHUSDT', 'Volume'], ['Kline', '']);
  c.__frame();
  const cv = G.C.DivC.querySelector('canvas');
  const axisX = G.C.DivX.children.slice(), legend = G.C.DivTop.children.slice();
  const last = T0 + (n - 1) * MIN;
  const candleX = (t) => G.C.N.PriceETHUSDT.X.Kpx * (t - G.C.N.PriceETHUSDT.X.DisplayMin);
  const calls = () => cv.ctx.calls.splice(0);
  calls();

  // Ticks of the newest candle inside the range: one strip cleared, at the right, holding it.
  for (const close of [100.2, 100.4, 99.9]) c.UpdateDataChart('Price', 'ETHUSDT', '', [last, 100, 101, 99, close], 'time', 'ETHUSDT', 'Kline');
  assert.equal(c.__frame(), 1, 'one frame for three ticks');
  let drawn = calls();
  const clears = drawn.filter((d) => d[0] === 'clearRect');
  assert.equal(clears.length, 1);
  const [, left, top, width, height] = clears[0];
  assert.equal(top, 0);
  assert.equal(height, cv.height);
  assert.equal(left + width, cv.width);
  assert.ok(left < candleX(last) - 4 && left > candleX(last) - 40, 'a strip from just left of the newest candle: ' + left);
  const filled = drawn.filter((d) => d[0] === 'rect' || d[0] === 'fillRect');
  const bodies = filled.filter((d) => d[1] + d[3] < left - 20);
  assert.deepEqual(bodies, [], 'nothing painted left of the strip');
  assert.ok(filled.some((d) => Math.abs(d[1] + d[3] / 2 - candleX(last)) < 1), 'the newest candle painted');
  assert.deepEqual(G.C.DivX.children, axisX, 'the axis texts are kept');
  assert.deepEqual(G.C.DivTop.children, legend, 'the legend is kept');
  const d = G.C.N.PriceETHUSDT.Data;
  assert.deepEqual(Array.from(d.V.subarray((d.N - 1) * 5, d.N * 5)), [last, 100, 101, 99, 99.9], 'the store holds the last tick');

  // A tick beyond the shown range changes the scale, a new candle the window: the whole chart.
  for (const block of [[last, 100, 150, 99, 149], [last + MIN, 149, 150, 148, 149.5]]) {
    c.UpdateDataChart('Price', 'ETHUSDT', '', block, 'time', 'ETHUSDT', 'Kline');
    c.__frame();
    drawn = calls();
    assert.ok(drawn.some((x) => x[0] === 'clearRect' && x[1] === 0 && x[3] === cv.width), 'the whole canvas for ' + block);
  }
});
