'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadCharts, recordingContext, plain } = require('./chart_fixture.js');

// The default grid: rows of buy levels -1 … -100, columns of sell levels 1 … 100.
function defaultMatrix(n = 100, cell = () => ({ Income: 1, NOrder: 1, NTS: 1 })) {
  const m = [];
  for (let i = 0; i < n; i++) {
    const row = [];
    for (let j = 0; j < n; j++) row.push({ TriggerBuy: -(i + 1), TriggerSale: j + 1, ...cell(i, j) });
    m.push(row);
  }
  return m;
}

const Set = { OutRangeFrom: -100, OutRangeTo: 100 };

test('heat map edges of the default 100 × 100 matrix over -100 … 100', () => {
  const c = loadCharts();
  const m = c.MatrixBuild(Set, defaultMatrix(), 'Income');
  const xe = Array.from(m.X.Edges), ye = Array.from(m.Y.Edges);
  assert.equal(xe.length, 101);
  assert.deepEqual([xe[0], xe[1], xe[99], xe[100]], [0.5, 1.5, 99.5, 100.5]);
  assert.deepEqual([ye[0], ye[1], ye[99], ye[100]], [-0.5, -1.5, -99.5, -100.5]);
  assert.equal(xe[100] - xe[99], xe[1] - xe[0], 'the last column is as wide as the others');
  assert.deepEqual([m.X.AbsMin, m.X.AbsMax, m.Y.AbsMin, m.Y.AbsMax], [0, 100, -100, 0]);
  assert.deepEqual(plain(Array.from(c.MatrixEdges([5], [0, 100]))), [0, 100], 'a single level spans its axis');
});

test('heat map colour rule', async (t) => {
  const c = loadCharts();
  const scale = c.MatrixScale(1, 100);
  await t.test('limits 1 and 100: value 10 is q = 0.5^1.5, red 90 and green 165', () => {
    assert.ok(Math.abs(c.MatrixCellQ(10, 1, 100, scale) - Math.pow(0.5, 1.5)) < 1e-12);
    assert.deepEqual(plain(c.MatrixCellColor({ Income: 10 }, 10, 1, 100, scale)), [90, 165, 0]);
    const m = c.MatrixBuild({ OutRangeFrom: -2, OutRangeTo: 2 }, defaultMatrix(2, (i, j) => ({ Income: [1, 10, 100, 1000][2 * i + j] })), 'Income');
    m.MinLimit = 1;
    m.MaxLimit = 100;
    const ctx = recordingContext();
    c.MatrixPaint(m, ctx, 200, 200);
    assert.deepEqual(ctx.calls.filter((k) => k[0] === 'rect').map((k) => k[5]),
      ['rgb(0,255,0)', 'rgb(90,165,0)', 'rgb(255,0,0)', 'rgb(255,0,0)']);
  });
  await t.test('at or beyond the limits: pure green or pure red', () => {
    for (const [v, want] of [[1, [0, 255, 0]], [0.01, [0, 255, 0]], [100, [255, 0, 0]], [5000, [255, 0, 0]]]) {
      assert.deepEqual(plain(c.MatrixCellColor({ Income: 1 }, v, 1, 100, scale)), want, 'value ' + v);
    }
  });
  await t.test('a negative value is coloured by its magnitude', () => {
    const s = c.MatrixScale(-1000, 1000);
    assert.equal(c.MatrixCellQ(-30, -1000, 1000, s), c.MatrixCellQ(30, -1000, 1000, s));
    const s2 = c.MatrixScale(0.1, 1000);
    assert.ok(c.MatrixCellQ(-50, -1000, 1000, s2) > 0);
  });
  await t.test('a cell with Income 0 stays in the background in every view', () => {
    assert.equal(c.MatrixCellColor({ Income: 0, NOrder: 5, NTS: 1 }, 5, 1, 100, scale), null);
    const matrix = defaultMatrix(4, (i, j) => ({ Income: i === 0 && j === 0 ? 0 : 10, NOrder: 5, NTS: 2 }));
    for (const view of ['Income', 'NOrder', 'TS']) {
      const m = c.MatrixBuild({ OutRangeFrom: -4, OutRangeTo: 4 }, matrix, view);
      const ctx = recordingContext();
      c.MatrixPaint(m, ctx, 400, 400);
      const back = ctx.calls.filter((k) => k[0] === 'fillRect');
      assert.deepEqual([back.length, back[0][5]], [1, c.G.D.C.WinFon], 'background first');
      const cells = ctx.calls.filter((k) => k[0] === 'rect');
      assert.equal(cells.length, 15, view);
      // Row 0 (buy -1, edges -0.5 … -1.5) is the top row, column 0 (sell 1, edges 0.5 … 1.5) the left one;
      // the absolute ranges are 0 … 4 and -4 … 0, so a level is 100 px.
      assert.ok(!cells.some((f) => f[1] === 50 && f[2] === 50), view + ': top-left cell painted');
      assert.ok(cells.some((f) => f[1] === 150 && f[2] === 50 && f[3] === 100 && f[4] === 100), view);
    }
  });
});

test('heat map zoom, pan and hover', async (t) => {
  const c = loadCharts();
  const fresh = () => {
    const m = c.MatrixBuild(Set, defaultMatrix(100, (i, j) => ({ Income: i + j, NOrder: i === 1 ? 0 : 4, NTS: 2 })), 'Income');
    c.MatrixPaint(m, recordingContext(), 1000, 1000);
    return m;
  };
  await t.test('zooming in stops at 1/100 of the full span', () => {
    const m = fresh();
    let steps = 0;
    while (c.MatrixZoom(m, -275, 500, 500)) { steps++; c.MatrixPaint(m, recordingContext(), 1000, 1000); }
    assert.ok(steps > 3);
    assert.ok(m.X.Max - m.X.Min >= 1 && m.Y.Max - m.Y.Min >= 1);
    assert.ok(m.X.Max - m.X.Min < 2.5);
  });
  await t.test('zooming out and panning never leave the absolute ranges', () => {
    const m = fresh();
    assert.equal(c.MatrixZoom(m, 2750, 100, 900), true);
    assert.deepEqual([m.X.Min, m.X.Max, m.Y.Min, m.Y.Max], [0, 100, -100, 0]);
    c.MatrixZoom(m, -275, 500, 500);
    c.MatrixPaint(m, recordingContext(), 1000, 1000);
    const span = m.X.Max - m.X.Min;
    c.MatrixPan(m, -100000, 100000);
    assert.ok(Math.abs(m.X.Max - 100) < 1e-9 && Math.abs(m.X.Max - m.X.Min - span) < 1e-9);
    assert.ok(Math.abs(m.Y.Max) < 1e-9);
    c.MatrixPan(m, 100000, -100000);
    assert.ok(Math.abs(m.X.Min) < 1e-9 && Math.abs(m.Y.Min + 100) < 1e-9);
  });
  await t.test('hover read-out; an edge or a cell without orders shows "-"', () => {
    const m = fresh();
    // 10 px per level: pixel 100 is sell level 10, pixel 30 from the top is buy level -3.
    assert.deepEqual(plain(c.MatrixReadoutLines(m, 100, 30)),
      ['Income 1.10e+1 %', 'Orders 4.00e+0', 'Per session 2.0', 'X Продажа 10.0', 'Y Покупка  -3.0']);
    assert.deepEqual(plain(c.MatrixReadoutLines(m, 105, 30)).slice(0, 3), ['Income -', 'Orders -', 'Per session -']);
    assert.equal(c.MatrixReadoutLines(m, 105, 30)[3], 'X Продажа 10.5');
    assert.deepEqual(plain(c.MatrixReadoutLines(m, 100, 20)).slice(0, 2), ['Income -', 'Orders -'], 'NOrder 0');
  });
});

test('a "Manual" set draws nothing and says so', () => {
  const canvas = { width: 100, height: 100, getContext: () => recordingContext() };
  const c = loadCharts({
    GetDivSizeContent: () => ({ w: 100, h: 100 }),
    ContainerCanvas: () => canvas,
  });
  c.ChartWin = (type) => { c.G.C.ChartType = type; c.G.C.DivC = { firstChild: null, style: {} }; };
  c.G.Page.Name = 'NN';
  c.G.NN.N.s = { Set: { ...Set, TriggerTSMatrix: defaultMatrix(3) } };
  c.DrawMatrixPlot('s', 'Manual');
  assert.ok(c.__logs.includes('ОШИБКА!!!. Нет данных. Matrix=undefined'));
  c.ReDrawMatrixPlotLimit(1, 2);
  assert.equal(c.G.C.ChartType, 'Trigger');
});

test('heat map colour scale: from green to red over the cells painted, whatever the limits', () => {
  const c = loadCharts();
  // Reds of a 1 × n matrix of the given incomes under the given limits, painted in column order.
  const reds = (values, min, max) => {
    const m = c.MatrixBuild({ OutRangeFrom: -values.length, OutRangeTo: values.length },
      [values.map((v, j) => ({ TriggerBuy: -1, TriggerSale: j + 1, Income: v, NOrder: 1, NTS: 1 }))], 'Income');
    if (min !== undefined) { m.MinLimit = min; m.MaxLimit = max; }
    const ctx = recordingContext();
    c.MatrixPaint(m, ctx, 100 * values.length, 100);
    return ctx.calls.filter((k) => k[0] === 'rect').sort((a, b) => a[1] - b[1]).map((k) => Number(k[5].match(/\d+/)[0]));
  };
  const cases = [
    // incomes, limits (the data's own when absent), reds in column order
    // Limits that span zero: the smallest magnitude painted is green, the largest red.
    [[-82.4, -10, -1, 0.5, 5, 24.5], undefined, [255, 115, 13, 0, 77, 170]],
    [[-82.4, 24.5], [-82.4, 24.5], [255, 0]],
    // Both limits below zero: magnitudes from |max| to |min|.
    [[-50, -5, -0.5], undefined, [255, 90, 0]],
    // Both above zero: the limits of the scale's edge case, 10 halfway on the logarithm.
    [[1, 10, 100, 1000], [1, 100], [0, 90, 255, 255]],
    // Limits narrower than the data: what lies beyond them is clamped to their ends.
    [[0.01, 1, 10, 100], [1, 10], [0, 0, 255, 255]],
  ];
  for (const [values, limits, want] of cases) {
    const got = limits ? reds(values, ...limits) : reds(values);
    assert.deepEqual(got, want, JSON.stringify([values, limits]));
  }
  // The case that painted one colour: every cell green under the limits' own scale.
  const spread = reds([-82.4, -40, -20, -10, -5, -1, 1, 3, 8, 24.5]);
  assert.equal(Math.min(...spread), 0);
  assert.equal(Math.max(...spread), 255);
  assert.ok(spread.filter((r, i) => spread.indexOf(r) === i).length >= 8, JSON.stringify(spread));
  // Without cells the limits alone make the scale: ε where they span zero.
  const s = c.MatrixScale(-82.4, 24.5);
  assert.ok(Math.abs(s.logMin - Math.log10(Math.pow(2, -52))) < 1e-12 && Math.abs(s.logMin + s.span - Math.log10(82.4)) < 1e-12);
  assert.deepEqual(plain(c.MatrixScale(-50, -5)), plain({ logMin: Math.log10(5), span: Math.log10(50) - Math.log10(5) }));
});
