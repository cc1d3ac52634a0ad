'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadCharts, plain, recordingContext } = require('./chart_fixture.js');

const c = loadCharts();

test('perceptron [4, 3, 2]: 9 neurons, 18 connections in weight order', () => {
  const w = Array.from({ length: 18 }, (_, i) => (i % 5) - 2);
  const lay = c.MPLLayout({ Struct: [4, 3, 2], A_W: w }, 300, 300);
  assert.equal(lay.X.length, 9);
  assert.equal(lay.Src.length, 18);
  // First the three neurons of layer 1, each from the four of layer 0.
  assert.deepEqual(plain(Array.from(lay.Src.subarray(0, 5))), [0, 1, 2, 3, 0]);
  assert.deepEqual(plain(Array.from(lay.Dst.subarray(0, 5))), [4, 4, 4, 4, 5]);
  assert.deepEqual(plain(Array.from(lay.Src.subarray(12))), [4, 5, 6, 4, 5, 6]);
  // Layers from the top down, each centred.
  assert.ok(lay.Y[0] < lay.Y[4] && lay.Y[4] < lay.Y[7]);
  assert.ok(Math.abs((lay.X[0] + lay.X[3]) / 2 - 150) < 1e-9);
  assert.ok(Math.abs((lay.X[7] + lay.X[8]) / 2 - 150) < 1e-9);
  for (const s of lay.ConnShade) assert.ok(s >= 0 && s <= 30);
  assert.ok(Math.max(...lay.ConnShade) > 0);
});

test('equal weights give every connection of the layer shade 0', () => {
  const lay = c.MPLLayout({ Struct: [4, 3, 2], A_W: new Array(18).fill(0.7) }, 300, 300);
  assert.ok(Array.from(lay.ConnShade).every((s) => s === 0));
  // Transparent connections are not stroked; every neuron is still outlined.
  const ctx = recordingContext();
  c.ReDrawMPL(ctx, lay);
  assert.equal(ctx.calls.filter((k) => k[0] === 'lineTo').length, 0);
  assert.equal(ctx.calls.filter((k) => k[0] === 'arc').length, 9);
});

test('the strongest connection of a sparse layer is the brightest', () => {
  const w = new Array(12).fill(0.1);
  w[5] = 1;
  const lay = c.MPLLayout({ Struct: [4, 3], A_W: w }, 300, 300);
  // F = 1 for a small layer: a linear shade limited to 0.7.
  assert.equal(lay.ConnShade[5], Math.round(30 * 0.7));
  assert.equal(lay.ConnShade[0], 0);
});

test('block row of a network kind', async (t) => {
  await t.test('perceptron: input, connector, perceptron, connector, output, centred and scaled', () => {
    const mlp = { Struct: [2, 2] };
    const l = c.ArchitectureLayout({ Type: 'MLP', MLP: mlp }, 0, 0, 1000, 400, 6);
    assert.deepEqual(plain(l.map((b) => b.kind)), ['IN', 'CONN', 'MLP', 'CONN', 'OUT']);
    const k = Math.min(1000 / 540, 400 / 312);
    assert.ok(Math.abs(l[2].w - 300 * k) < 1e-9);
    assert.ok(Math.abs(l[0].l - (6 * k + 500 - 270 * k)) < 1e-9);
    assert.ok(Math.abs(l[2].t + l[2].h / 2 - 200) < 1e-9, 'vertically centred');
    assert.ok(Math.abs(l[1].l - (l[0].l + l[0].w - k)) < 1e-9, 'connector overlaps its neighbours');
    assert.equal(l[2].inner[0].MLP, mlp);
    assert.ok(Math.abs(l[2].inner[0].size - 296 * k) < 1e-9);
  });
  await t.test('LSTM with a perceptron holds four gates and one perceptron', () => {
    const g = { MLPi: 1, MLPf: 2, MLPo: 3, MLPc: 4 };
    const l = c.ArchitectureLayout({ Type: 'LSTMMLP', LSTMMLP: { LSTM: g, MLP: 5 } }, 0, 0, 2000, 400, 6);
    assert.deepEqual(plain(l.map((b) => b.kind)), ['IN', 'CONN', 'LSTM', 'CONN', 'MLP', 'CONN', 'OUT']);
    assert.deepEqual(plain(l[2].inner.map((p) => p.MLP)), [1, 2, 3, 4]);
    assert.equal(l[4].inner[0].MLP, 5);
  });
  await t.test('an unknown kind draws nothing', () => {
    assert.equal(c.ArchitectureLayout({ Type: 'CNN' }, 0, 0, 100, 100, 6), null);
    assert.ok(c.__logs.includes('  ОШИБКА!!! NN.Type=CNN'));
  });
});

test('diagram zoom: never below the area, never beyond 50 times', () => {
  const area = { t: 0, l: 0, w: 800, h: 600 };
  assert.deepEqual(plain(c.ArchitectureZoom(area, 275, 10, 10, 800, 600)), area, 'shrinking stops at the area');
  const big = c.ArchitectureZoom(area, -275, 400, 300, 800, 600);
  assert.deepEqual(plain(big), { t: -300, l: -400, w: 1600, h: 1200 }, 'the point under the pointer stays');
  assert.equal(c.ArchitectureZoom({ t: 0, l: 0, w: 800 * 40, h: 600 * 40 }, -275, 0, 0, 800, 600), null);
});

test('connection shades equal the shading formula, connection by connection', () => {
  // The formula as it stands in MPLConnShades' comment: p·(a/p)^e below the 99th percentile p.
  const formula = (mag, L0, L1) => {
    let mn = Infinity, mx = -Infinity;
    for (const v of mag) { if (v < mn) mn = v; if (v > mx) mx = v; }
    const range = mx - mn === 0 ? 1 : mx - mn;
    const sorted = Array.from(mag).sort((x, y) => x - y);
    let p = (sorted[Math.floor(0.99 * mag.length)] - mn) / range;
    if (p === 0 || Number.isNaN(p)) p = 1;
    const F = Math.min(1, Math.max(500, Math.min(15000, 25 * Math.max(L0, L1))) / (L0 * L1));
    const B = 0.7 * Math.sqrt(F), e = 1 + 3 * (1 - F);
    return Array.from(mag, (v) => {
      let a = Math.abs((v - mn) / range);
      if (a < p) a = p * Math.exp(e * Math.log(a / p));
      a *= B;
      return Math.round(30 * (a > 1 ? 1 : a > 0 ? a : 0));
    });
  };
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const kinds = [(i) => Math.abs(Math.sin(i * 0.7) * (1 + (i % 11))), () => rnd(), () => rnd() ** 8, () => Math.round(rnd() * 5)];
  for (const [L0, L1] of [[4, 3], [10, 10], [30, 40], [200, 300], [7, 500]]) {
    for (const kind of kinds) {
      const mag = Float64Array.from({ length: L0 * L1 }, (_, i) => kind(i));
      const out = new Uint8Array(mag.length);
      c.MPLConnShades(mag, 0, mag.length, L0, L1, out);
      assert.deepEqual(Array.from(out), formula(mag, L0, L1), L0 + 'x' + L1);
    }
  }
});
