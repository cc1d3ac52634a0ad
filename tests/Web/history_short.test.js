'use strict';
// A history that stops short: the chart leaves the missing time blank instead of joining it with
// a straight line, and the main menu's line says why the history stops, in the page's language.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { loadScripts } = require('./load_script.js');
const { loadCharts, recordingContext } = require('./chart_fixture.js');

// A line series of one-minute points from t0, with the minutes of [gapFrom, gapTo) missing,
// mapped one pixel per minute.
function mappedSeries(c, key, painter, n, gapFrom, gapTo) {
  const W = 5, V = [];
  for (let i = 0; i < n; i++) if (i < gapFrom || i >= gapTo) V.push(i, 100, 90 + (i % 7), 110 + (i % 5), 100);
  c.G.C.N[key] = {
    Xunit: 'time', Info: 'Kline', Type: painter, ColorR: 1, ColorG: 2, ColorB: 3, ColorA: 1,
    X: { Kpx: 1 / 60000 }, MapDisplayData: { V: Float64Array.from(V), W, N: V.length / W },
  };
}

// The x of every segment the painter stroked, as [from, to] pairs.
function segments(calls) {
  const out = [];
  let at;
  for (const [name, x] of calls) {
    if (name === 'moveTo') at = x;
    else if (name === 'lineTo') {
      out.push([at, x]);
      at = x;
    }
  }
  return out;
}

test('a gap in a time series is not drawn as data', async (t) => {
  for (const painter of ['ChartLine', 'ChartMinMax']) {
    await t.test(painter, () => {
      const c = loadCharts();
      mappedSeries(c, 'PriceETHUSDT', painter, 300, 100, 250);
      const ctx = recordingContext();
      c[painter]('PriceETHUSDT', ctx, 400, 200);
      const segs = segments(ctx.calls);
      assert.ok(segs.length > 0);
      assert.equal(segs.filter(([a, b]) => a < 100 && b >= 250).length, 0, 'no line across the missing minutes');
      // Either side of the gap is drawn whole.
      assert.ok(segs.some(([a, b]) => a === 98 && b === 99));
      assert.ok(segs.some(([a, b]) => a === 250 && b === 251));
    });
  }
  await t.test('a series without gaps is one line', () => {
    const c = loadCharts();
    mappedSeries(c, 'PriceETHUSDT', 'ChartLine', 50, 50, 50);
    const ctx = recordingContext();
    c.ChartLine('PriceETHUSDT', ctx, 400, 200);
    const segs = segments(ctx.calls);
    for (let i = 1; i < 50; i++) assert.ok(segs.some(([a, b]) => a === i - 1 && b === i), 'minute ' + i);
  });
});

function loadMenu(lang) {
  const c = loadScripts(['Initialization.js', 'Tools.js', 'ru.js', 'en.js', 'Application.js']);
  c.G.S.L = lang;
  return c;
}

// The main menu's fetch line, as the menu makes it.
function menuLine(c) {
  c.__line = { textContent: '', style: {}, dataset: {} };
  vm.runInContext('MenuFetchLine = __line', c);
  return c.__line;
}

test('the main menu says why a history stops short, in both languages', async (t) => {
  const until = Date.UTC(2026, 9, 1, 12, 0);
  const cases = [
    { cause: 'RateLimit', code: -1003, key: 'lp051' },
    { cause: 'Unreachable', code: 0, key: 'lp052' },
    { cause: 'Missed', code: 0, key: 'lp056' },
    { cause: 'Exchange', code: -1121, key: 'lp057' },
  ];
  for (const lang of ['en', 'ru']) {
    for (const k of cases) {
      await t.test(lang + ' ' + k.cause, () => {
        const c = loadMenu(lang);
        const line = menuLine(c);
        c.NoteHistory('HistoryShort', { Symbol: 'BNBUSDT', Cause: k.cause, Code: k.code, Until: until });
        const why = c.TxtWith(k.key, k.code);
        assert.equal(line.textContent, c.TxtWith('lp030', 'BNBUSDT', c.UnixToDateF(until), why));
        assert.ok(line.textContent.includes(why));
        assert.notEqual(line.textContent, '');
        assert.equal(line.style.display, '');
        assert.equal(line.dataset.history, 'short');
        // A rate limit is named as such, never as missing history.
        if (k.cause === 'RateLimit') assert.equal(line.textContent.includes(c.Txt('nnr10')), false);
        // Made whole again: the line goes.
        c.NoteHistory('HistoryWhole', { Symbol: 'BNBUSDT' });
        assert.equal(line.textContent, '');
        assert.equal(line.style.display, 'none');
      });
    }
    await t.test(lang + ' damaged candle file', () => {
      const c = loadMenu(lang);
      const line = menuLine(c);
      c.NoteHistory('PriceFileDamaged', { Symbol: 'ETHUSDT', File: 'db/Price/ETHUSDT.db', KeptAs: 'db/Price/ETHUSDT.db.damaged' });
      assert.equal(line.textContent, c.TxtWith('lp040', 'db/Price/ETHUSDT.db', 'db/Price/ETHUSDT.db.damaged'));
      assert.ok(line.textContent.includes('db/Price/ETHUSDT.db.damaged'));
    });
  }
  await t.test('the two dictionaries differ', () => {
    const en = loadMenu('en'), ru = loadMenu('ru');
    for (const key of ['lp030', 'lp031', 'lp040', 'lp051', 'lp052', 'lp053', 'lp054', 'lp055', 'lp056', 'lp057', 'ta0422']) {
      assert.notEqual(en.Txt(key), '', 'en ' + key);
      assert.notEqual(ru.Txt(key), '', 'ru ' + key);
      assert.notEqual(en.Txt(key), ru.Txt(key), key);
    }
  });
});
