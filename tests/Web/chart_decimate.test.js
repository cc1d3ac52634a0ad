'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadCharts, tuples } = require('./chart_fixture.js');

const c = loadCharts();
const MIN = 60000;

function series(flat, W, Info, Yunit, Type, xMin, xMax, Kpx) {
  return { Name1: 'K', Name2: '', Name3: '', Info, Yunit, Type,
    Data: c.ChartDataFromFlat(flat, W), X: { DisplayMin: xMin, DisplayMax: xMax, Kpx }, Y: { AutoScale: true } };
}

function xy(xs, ys) {
  const out = [];
  xs.forEach((x, i) => out.push(x, ys[i]));
  return out;
}

function decimate(r) {
  return tuples(c.ChartDecimate(r));
}

test('two-pixel minimum and maximum', async (t) => {
  await t.test('each bucket of two pixels yields its extremes in series order', () => {
    const r = series(xy([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [5, 1, 9, 3, 3, 7, 2, 8, 4, 6]), 2, '', 'u', 'Line', 0, 9, 1);
    assert.deepEqual(decimate(r), [[1, 1], [2, 9], [3, 3], [4, 3], [5, 7], [6, 2], [7, 8], [8, 4], [9, 6]]);
  });

  await t.test('a long series gives at most two points per two pixels and keeps its extremes', () => {
    const n = 100000, xs = [], ys = [];
    let seed = 7;
    for (let i = 0; i < n; i++) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      xs.push(i);
      ys.push(seed / 2147483648);
    }
    ys[31337] = -5;
    ys[77777] = 9;
    const w = 1000;
    const r = series(xy(xs, ys), 2, '', 'u', 'Line', 0, n - 1, w / (n - 1));
    const d = decimate(r);
    assert.ok(d.length <= w + 2, 'points: ' + d.length);
    assert.ok(d.some((p) => p[1] === -5) && d.some((p) => p[1] === 9));
    for (let i = 1; i < d.length; i++) assert.ok(d[i][0] > d[i - 1][0]);
  });

  await t.test('the lead-in point enters from outside the window', () => {
    assert.deepEqual(decimate(series(xy([-10, 5], [1, 2]), 2, '', 'u', 'Line', 0, 9, 1)), [[-10, 1], [5, 2]]);
    assert.deepEqual(decimate(series(xy([-20, -10, 5, 6], [0, 1, 2, 3]), 2, '', 'u', 'Line', 0, 9, 1)),
      [[-10, 1], [5, 2], [6, 3]]);
    // A series wholly left of the window leaves its last point.
    assert.deepEqual(decimate(series(xy([-20, -10], [0, 1]), 2, '', 'u', 'Line', 0, 9, 1)), [[-10, 1]]);
  });

  await t.test('a first point on the left edge is decimated like any other', () => {
    const ys = [5, 1, 9, 3, 3, 7, 2, 8, 4, 6];
    const plain = decimate(series(xy([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], ys), 2, '', 'u', 'Line', 0, 9, 1));
    const withLeft = decimate(series(xy([-10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [0, ...ys]), 2, '', 'u', 'Line', 0, 9, 1));
    assert.deepEqual(withLeft, plain);
  });

  await t.test('the walk ends at the first point right of the window', () => {
    const d = decimate(series(xy([0, 1, 2, 3, 50, 60], [1, 2, 3, 4, 5, 6]), 2, '', 'u', 'Line', 0, 10, 1));
    assert.deepEqual(d.map((p) => p[0]), [0, 2, 3, 50]);
  });

  await t.test('after a gap the bucket end grows by one D per point (kept as designed)', () => {
    // D = 2: the six points after the gap lie within six pixels, yet all six are emitted.
    const d = decimate(series(xy([0, 1, 100, 101, 102, 103, 104, 105, 106], [1, 2, 3, 4, 5, 6, 7, 8, 9]),
      2, '', 'u', 'Line', 0, 200, 1));
    assert.deepEqual(d.map((p) => p[0]), [0, 1, 100, 101, 102, 103, 104, 105, 106]);
  });

  await t.test('orders and predictions keep their whole tuples', () => {
    const r = series([0, 10, -1, 1, 20, 1, 2, 5, -1], 3, 'Order', 'ETHUSDT', 'Dot', 0, 9, 1);
    assert.deepEqual(decimate(r), [[1, 20, 1], [2, 5, -1]], 'extremes on the price, sides kept');
    const p = series([0, 10, 5, 11, 1, 20, 6, 21], 4, 'Prediction', 'ETHUSDT', 'Vector', 0, 9, 1);
    assert.deepEqual(decimate(p), [[0, 10, 5, 11], [1, 20, 6, 21]]);
  });
});

test('one-pixel sums for volumes', async (t) => {
  await t.test('each bucket sums its candles and stands at its last X', () => {
    const r = series(xy([0, 1, 2, 3, 4, 5], [1, 2, 3, 4, 5, 6]), 2, '', 'Volume', 'Box', 0, 5, 0.5);
    assert.deepEqual(decimate(r), [[2, 6], [4, 9], [5, 6]]);
  });

  await t.test('a year of minutes on 1900 pixels: one sum per pixel, nothing lost', () => {
    const n = 525600, flat = new Float64Array(2 * n);
    for (let i = 0; i < n; i++) { flat[2 * i] = i * MIN; flat[2 * i + 1] = 1; }
    const w = 1900;
    const r = series(flat, 2, '', 'Volume', 'Box', 0, (n - 1) * MIN, w / ((n - 1) * MIN));
    const d = c.ChartDecimate(r);
    assert.ok(d.N <= w + 2, 'bars: ' + d.N);
    let sum = 0;
    for (let i = 0; i < d.N; i++) sum += d.V[2 * i + 1];
    assert.equal(sum, n);
  });

  await t.test('the lead-in bar keeps its own value', () => {
    const r = series(xy([-5, -3, 1, 2], [7, 8, 1, 2]), 2, '', 'Volume', 'Box', 0, 9, 1);
    assert.deepEqual(decimate(r), [[-3, 8], [2, 3]]);
  });
});

test('candle buckets', async (t) => {
  // Seven pixels are three minutes.
  const Kpx = 7 / (3 * MIN);
  const flat = [];
  const add = (m, o, h, l, cl) => flat.push(m * MIN, o, h, l, cl);
  add(0, 10, 12, 9, 11); add(1, 11, 15, 10, 12); add(2, 12, 13, 8, 9);
  add(3, 9, 10, 7, 8); add(4, 8, 9, 6, 7); add(5, 7, 8, 5, 6);
  add(10, 20, 22, 19, 21); add(11, 21, 23, 18, 22);
  const A = [0, 10, 15, 8, 9], B = [3 * MIN, 9, 10, 5, 6], C = [10 * MIN, 20, 23, 18, 22];

  await t.test('one candle per seven pixels; a gap leaves empty buckets', () => {
    assert.deepEqual(decimate(series(flat, 5, 'Kline', 'ETHUSDT', 'Kline', 0, 11 * MIN, Kpx)), [A, B, C]);
  });

  await t.test('the grid is anchored at the first candle, not at the window', () => {
    assert.deepEqual(decimate(series(flat, 5, 'Kline', 'ETHUSDT', 'Kline', MIN, 11 * MIN, Kpx)), [A, B, C]);
    assert.deepEqual(decimate(series(flat, 5, 'Kline', 'ETHUSDT', 'Kline', 4 * MIN, 11 * MIN, Kpx)), [B, C]);
    assert.deepEqual(decimate(series(flat, 5, 'Kline', 'ETHUSDT', 'Kline', 0, 4 * MIN, Kpx)), [A, B]);
  });

  await t.test('drawn as a line, the buckets are one pixel wide', () => {
    const d = decimate(series(flat, 5, 'Kline', 'ETHUSDT', 'Line', 0, 11 * MIN, 1 / MIN));
    assert.equal(d.length, 8);
  });

  await t.test('a year of candles at 1900 pixels stays within one candle per seven pixels', () => {
    const n = 525600, big = new Float64Array(5 * n);
    for (let i = 0; i < n; i++) big.set([i * MIN, 1, 2, 0, 1], 5 * i);
    const w = 1900, span = (n - 1) * MIN / 0.8;
    const r = series(big, 5, 'Kline', 'ETHUSDT', 'Kline', 0, span, w / span);
    const d = c.ChartDecimate(r);
    assert.ok(d.N <= Math.ceil(w / 7) + 1, 'candles: ' + d.N);
    // The second redraw reuses the buffer.
    const V = d.V;
    assert.equal(c.ChartDecimate(r).V, V);
  });
});
