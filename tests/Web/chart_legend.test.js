'use strict';
// The chart legend's rows: entries set while they fit, each row centred.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./fake_page.js');

test('legend rows: entries fill a row while they fit, a too wide one stands alone, rows are centred', () => {
  const c = loadPage();
  const cases = [
    // widths, row width, gap -> [row, left] of each entry
    [[], 100, 6, []],
    [[40], 100, 6, [[0, 30]]],
    [[40, 40], 100, 6, [[0, 7], [0, 53]]],
    [[40, 40, 40], 100, 6, [[0, 7], [0, 53], [1, 30]]],
    [[47, 47], 100, 6, [[0, 0], [0, 53]]],
    [[48, 47], 100, 6, [[0, 26], [1, 27]]],
    [[150, 20], 100, 6, [[0, 0], [1, 40]]],
    [[20, 150, 20], 100, 6, [[0, 40], [1, 0], [2, 40]]],
  ];
  for (const [widths, w, gap, want] of cases) {
    const got = JSON.parse(JSON.stringify(c.LegendLayout(widths, w, gap).map((e) => [e.row, e.left])));
    assert.deepEqual(got, want, JSON.stringify([widths, w, gap]));
  }
});
