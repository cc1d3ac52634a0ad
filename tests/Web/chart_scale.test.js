'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadCharts, recordingContext, candles, plain } = require('./chart_fixture.js');

const MIN = 60000;
const T0 = Date.UTC(2025, 2, 4, 5, 6, 7);

function setup(extra) {
  const c = loadCharts(extra);
  c.G.GUIChartLoad = true;
  return c;
}

// Adds a series straight into the store and shows it.
function put(c, Name1, Name2, flat, Yunit, Info, Type) {
  c.G.C.N[Name1 + Name2] = undefined;
  c.ChartMergeBlock(Name1, Name2, '', flat, Yunit, Info);
  const r = c.G.C.N[Name1 + Name2];
  if (Type) r.Type = Type;
  c.G.C.S.Display.push(Name1 + Name2);
  return r;
}

function paint(c, w, h, xMin, xMax) {
  const shown = c.ChartShown();
  for (const r of shown) { r.X.DisplayMin = xMin; r.X.DisplayMax = xMax; }
  const ctx = recordingContext();
  c.ChartPaint(shown, ctx, w, h);
  return ctx;
}

test('Y scales', async (t) => {
  await t.test('an auto-scaled unit leaves five pixels below its lowest value', () => {
    const c = setup();
    const r = put(c, 'Compression', 's', [0, 10, 1, 20, 2, 15], 'u', '', 'Dot');
    paint(c, 100, 105, 0, 2);
    assert.equal(r.Y.DisplayMax, 20);
    assert.ok(Math.abs(r.Y.DisplayMin - 9.5) < 1e-12);
    assert.ok(Math.abs(r.MapDisplayData.V[1] - 100) < 1e-9, 'lowest value 5 px above the bottom');
    assert.ok(Math.abs(r.MapDisplayData.V[3]) < 1e-9, 'highest at the top');
  });

  await t.test('series of one unit share one scale; the lead-in point does not count', () => {
    const c = setup();
    const p = put(c, 'Price', 'ETHUSDT', [-MIN, 1, 500, 0.5, 1, 0, 100, 110, 90, 105, MIN, 105, 120, 95, 110],
      'ETHUSDT', 'Kline', 'Kline');
    const o = put(c, 'OrderPrice', 'ETHUSDT', [0, 80, -1, MIN, 130, 1], 'ETHUSDT', 'Order');
    paint(c, 300, 100, 0, MIN);
    assert.equal(p.Y.DisplayMax, 130);
    assert.equal(o.Y.DisplayMax, 130);
    assert.equal(p.Y.DisplayMin, o.Y.DisplayMin);
    assert.ok(p.Y.DisplayMin < 80 && p.Y.DisplayMin > 70, 'lead-in low of 0.5 is left out: ' + p.Y.DisplayMin);
  });

  await t.test('fixed ranges stay as they are', () => {
    const c = setup();
    const s = put(c, 'SignalTradingResultB', 'ETHUSDT', [0, -20, 1, -30], '100', '', 'Line');
    paint(c, 100, 100, 0, 1);
    assert.deepEqual([s.Y.DisplayMin, s.Y.DisplayMax], [-100, 100]);
  });

  // The mend: the widening is positive whatever the sign, and a range at 0 is widened too.
  for (const v of [50, -50, 0, -0.001, 1234.5678]) {
    await t.test('a constant ' + v + ' sits about halfway up', () => {
      const c = setup();
      const r = put(c, 'Compression', 's', [0, v, 1, v, 2, v], 'u', '', 'Dot');
      paint(c, 200, 400, 0, 2);
      assert.ok(r.Y.DisplayMin < v && v < r.Y.DisplayMax, r.Y.DisplayMin + ' … ' + r.Y.DisplayMax);
      assert.ok(Number.isFinite(r.Y.Kpx) && r.Y.Kpx > 0);
      const y = r.MapDisplayData.V[1];
      assert.ok(y > 150 && y < 250, 'pixel ' + y);
    });
  }
});

test('axis labels', async (t) => {
  await t.test('decimals per unit, stacked units, no interval labels', () => {
    const c = setup();
    put(c, 'Price', 'ETHUSDT', candles(T0, 3), 'ETHUSDT', 'Kline', 'Kline');
    put(c, 'Volume', 'ETHUSDT', [T0, 12.25, T0 + MIN, 40.5, T0 + 2 * MIN, 3], 'Volume', '', 'Box');
    put(c, 'Interval', 's', [T0, T0 + MIN], 'Interval', undefined, 'Interval');
    put(c, 'SignalTradingResultB', 'ETHUSDT', [T0, -20], '100', '', 'Line');
    put(c, 'ConvergenceAverage', 's', [T0, 0.123456], 'convergence', '', 'Line');
    paint(c, 300, 100, T0, T0 + 2 * MIN);
    const a = plain(c.ChartAxisTexts());
    assert.deepEqual(a.x, [['05:06:07', '2025.03.04'], ['05:08:07', '2025.03.04']]);
    assert.deepEqual(a.y.map((u) => u.unit), ['ETHUSDT', 'Volume', '100', 'convergence']);
    assert.equal(a.y[0].max, '103.00');
    assert.equal(a.y[1].max, '41');
    assert.deepEqual([a.y[2].max, a.y[2].min], ['100.0', '-100.0']);
    assert.equal(a.y[3].max.split('.')[1].length, 3);
  });

  await t.test('a convergence scale padded just below zero reads 0.000 at its foot, not -0.000', () => {
    const c = setup();
    put(c, 'ConvergenceAverage', 's', [1, 0.0001, 2, 0.001, 3, 0.004], 'convergence', '', 'Line');
    paint(c, 300, 100, 1, 3);
    const y = plain(c.ChartAxisTexts()).y[0];
    assert.ok(c.G.C.N.ConvergenceAverages.Y.DisplayMin < 0, 'the scale reaches below zero');
    assert.equal(y.min, '0.000');
    assert.equal(c.ChartFixed(-0.02, 3), '-0.020');
  });

  await t.test('a volume scale padded below zero reads 0 at its foot, never a negative volume', () => {
    const c = setup();
    put(c, 'Volume', 'ETHUSDT', [T0, 0, T0 + MIN, 4000, T0 + 2 * MIN, 100], 'Volume', '', 'Box');
    paint(c, 300, 100, T0, T0 + 2 * MIN);
    assert.ok(c.G.C.N.VolumeETHUSDT.Y.DisplayMin < 0, 'the scale reaches below zero');
    const y = plain(c.ChartAxisTexts()).y[0];
    assert.deepEqual([y.min, y.max], ['0', '4000']);
  });

  await t.test('iteration labels have no decimals; without a series there are none', () => {
    const c = setup();
    put(c, 'ConvergenceBuy', 's', [1, 2, 2, 3, 3, 1], 'convergence', '', 'Line');
    paint(c, 300, 100, 0.6, 12.4);
    assert.deepEqual(plain(c.ChartAxisTexts()).x, [['1'], ['12']]);
    c.G.C.S.Display = [];
    assert.equal(c.ChartAxisTexts(), null);
    assert.ok(c.__logs.includes('Нет графика для отображения '));
  });
});

test('painters', async (t) => {
  const rects = (ctx) => ctx.calls.filter((k) => k[0] === 'rect');

  await t.test('candles are six pixels wide zoomed out and a minute less a pixel zoomed in', () => {
    const c = setup();
    put(c, 'Price', 'ETHUSDT', candles(0, 100), 'ETHUSDT', 'Kline', 'Kline');
    let ctx = paint(c, 100, 100, 0, 99 * MIN);
    assert.ok(rects(ctx).length > 0 && rects(ctx).every((r) => r[3] === 6));
    ctx = paint(c, 200, 100, 0, 10 * MIN);
    assert.ok(rects(ctx).length > 0 && rects(ctx).every((r) => Math.abs(r[3] - 19) < 1e-9));
  });

  await t.test('candle bodies: falling in the buy colour, rising in the sale colour, flat 1 px in the series colour', () => {
    const c = setup();
    const flat = [];
    for (let i = 0; i < 30; i++) flat.push(i * MIN, 100, 110, 90, i === 5 ? 100 : i % 2 ? 95 : 105);
    put(c, 'Price', 'ETHUSDT', flat, 'ETHUSDT', 'Kline', 'Kline');
    const ctx = paint(c, 300, 100, 0, 29 * MIN);
    const r = rects(ctx);
    const byColor = (col) => r.filter((k) => k[5] === col);
    const buy = byColor('rgb(100,50,50)'), sale = byColor('rgb(50,85,50)'), own = byColor('rgba(170,170,170,1)');
    assert.equal(buy.length, 14);
    assert.equal(sale.length, 15);
    assert.equal(own.length, 1);
    assert.equal(own[0][4], 1);
  });

  await t.test('volume bars fill whole pixels, once each, as far up as the tallest bar over them', () => {
    // Zoomed out (a bar on about every pixel, at fractional places) and zoomed in (wide bars).
    for (const [minutes, w] of [[3000, 200], [4000, 1373], [30, 300]]) {
      const c = setup();
      const flat = [];
      for (let i = 0; i < minutes; i++) flat.push(T0 + i * MIN, 1 + ((i * 7919) % 97));
      const r = put(c, 'Volume', 'ETHUSDT', flat, 'Volume', '', 'Box');
      const h = 100;
      const ctx = paint(c, w, h, T0, T0 + (minutes - 1) * MIN);
      const fills = ctx.calls.filter((k) => k[0] === 'fillRect');
      assert.ok(fills.length > 0);
      assert.deepEqual(ctx.calls.filter((k) => k[0] === 'rect' || k[0] === 'fill'), [], 'no path of bars');
      // The painters draw half a pixel off: a device pixel's edge is at a local .5.
      const top = Array.from({ length: w }, () => Infinity), seen = Array.from({ length: w }, () => 0);
      for (const [, x, y, fw, fh] of fills) {
        for (const v of [x + 0.5, y + 0.5, fw, fh]) assert.ok(Number.isInteger(v), 'whole pixels: ' + [x, y, fw, fh]);
        for (let col = x + 0.5; col < x + 0.5 + fw; col++) {
          seen[col]++;
          top[col] = y + 0.5;
          assert.ok(y + 0.5 + fh >= h, 'down to the base');
        }
      }
      assert.ok(seen.every((n) => n <= 1), 'no pixel filled twice');
      // Each column as high as the highest bar that covers its centre.
      const mm = r.X.Kpx * MIN, g = mm > c.G.C.S.GapMinW ? 1 : 0, bw = Math.max(1, mm - g);
      const want = Array.from({ length: w }, () => Infinity), M = r.MapDisplayData;
      for (let i = 0; i < M.N; i++) {
        const left = M.V[i * 2] - (mm - g) / 2 + 0.5, y = Math.round(M.V[i * 2 + 1] + 0.5);
        for (let col = Math.max(0, Math.ceil(left - 0.5)); col < w && col + 0.5 < left + bw; col++) want[col] = Math.min(want[col], y);
      }
      assert.deepEqual(top, want.map((y) => (y < h ? y : Infinity)), minutes + ' minutes on ' + w + ' px');
    }
  });

  await t.test('a broken line breaks at gaps over two minutes and drops a lone point', () => {
    const c = setup();
    const m = [0, 1, 2, 10, 20, 21, 22];
    put(c, 'SignalTradingSingleB', 'x', m.flatMap((k) => [k * MIN, 0]), '100', '', 'LineSeparated');
    const ctx = paint(c, 220, 100, 0, 22 * MIN);
    const moves = ctx.calls.filter((k) => k[0] === 'moveTo').map((k) => k[1]);
    const lines = ctx.calls.filter((k) => k[0] === 'lineTo').map((k) => k[1]);
    assert.deepEqual(moves, [0, 200]);
    assert.deepEqual(lines, [10, 20, 210, 220]);
  });

  await t.test('order labels: a buy above its dot, a sale below', () => {
    const boxes = [];
    const c = setup({ CanvasRoundRect: (ctx, x, y, w, h, r, fill) => boxes.push({ y, h, fill }) });
    const o = put(c, 'OrderPrice', 'ETHUSDT', [0, 100, -1, MIN, 100, 1], 'ETHUSDT', 'Order');
    paint(c, 300, 200, -MIN, 2 * MIN);
    const y = o.MapDisplayData.V[1];
    assert.deepEqual(boxes.map((b) => b.fill), ['rgb(100,50,50)', 'rgb(50,85,50)']);
    assert.equal(boxes[0].h, 44);
    assert.ok(Math.abs(boxes[0].y - (y - 44 - 4)) < 1e-9);
    assert.ok(Math.abs(boxes[1].y - (y + 4)) < 1e-9);
  });
});

test('read-out and measuring texts', () => {
  const c = setup();
  put(c, 'Price', 'ETHUSDT', candles(T0, 30), 'ETHUSDT', 'Kline', 'Kline');
  put(c, 'Volume', 'ETHUSDT', [T0, 1, T0 + MIN, 2], 'Volume', '', 'Box');
  put(c, 'Interval', 's', [T0, T0 + MIN], 'Interval', undefined, 'Interval');
  const r = c.G.C.N.PriceETHUSDT;
  r.X.DisplayMin = T0; r.X.DisplayMax = T0 + 100 * MIN;
  for (const k of ['PriceETHUSDT', 'VolumeETHUSDT']) Object.assign(c.G.C.N[k].Y, { DisplayMin: 100, DisplayMax: 200 });
  const sel = c.ChartReadoutSeries();
  assert.deepEqual(plain(sel.map((s) => s.label)), ['ETHUSDT', 'Volume']);
  const lines = plain(c.ChartReadoutLines(sel, 50, 50, 100, 100));
  assert.deepEqual(lines, ['ETHUSDT 150.00', 'Volume 150.00', '2025.03.04', '05:56:07']);
  // From 100 up to 110: pixel 100 is 100, pixel 90 is 110.
  const [ylines, xline] = c.ChartMeasureLines(sel, { x: 0, y: 100 }, { x: 10, y: 90 }, 100, 100);
  assert.equal(ylines[0], 'ETHUSDT 10.00 (10.00%)');
  assert.equal(xline, String(10 * MIN) + 'ms');
});
