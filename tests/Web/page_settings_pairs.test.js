'use strict';
// The Settings page's pairs table markup: order, favourites, texts from outside escaped, and the
// check boxes' callbacks.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./load_script.js');

function Page(symbols, top) {
  const saved = [];
  const c = loadScripts(['Initialization.js', 'Tools.js', 'DesignTool.js', 'PageTrade.js', 'PageSettings.js', 'ru.js', 'en.js'], {
    GUISettingsSave: () => saved.push(JSON.parse(JSON.stringify(c.G.S.TopSymbol))),
  });
  c.G.S.L = 'en';
  c.G.SI = c.ToTable(Object.fromEntries(symbols.map((s) => [s, { Symbol: s, BaseAsset: s.slice(0, 3), QuoteAsset: s.slice(3), StatusTRADING: s !== 'ETHBTC', OrderTypesLIMIT: true, PermissionsSPOT: false }])));
  c.G.S.TopSymbol = top;
  c.saved = saved;
  return c;
}

const rowSymbols = (html) => [...html.matchAll(/<div class="zs0">([^<]*)<\/div>/g)].map((m) => m[1]);

test('favourites first, each group sorted; yes and no cells', () => {
  const c = Page(['ETHUSDT', 'BTCUSDT', 'ETHBTC', 'BNBUSDT'], ['ETHUSDT', 'BNBUSDT']);
  const t = c.SimbolsTableHTML();
  assert.deepEqual(rowSymbols(t.html), ['BNBUSDT', 'ETHUSDT', 'BTCUSDT', 'ETHBTC']);
  assert.deepEqual(Object.keys(c.G.SI), ['BNBUSDT', 'BTCUSDT', 'ETHBTC', 'ETHUSDT']);
  assert.equal((t.html.match(/data-on="1"/g) || []).length, 2);
  assert.match(t.html, /<div class="zs6">No<\/div><div class="zs7">Yes<\/div><div class="zs8">No<\/div>/); // ETHBTC
  assert.equal(t.height, 4 * 20);
});

test('names from outside stay text in the markup', () => {
  const c = Page(['<img src=x onerror=alert(1)>', 'A"B&C'], []);
  const t = c.SimbolsTableHTML();
  assert.ok(!t.html.includes('<img'));
  assert.ok(t.html.includes('&lt;img src=x onerror=alert(1)&gt;'));
  assert.ok(t.html.includes('A&quot;B&amp;C'));
});

test('a check box adds or removes its pair, sorted, and saves; a new drawing forgets the old boxes', () => {
  const c = Page(['ETHUSDT', 'BTCUSDT', 'BNBUSDT'], ['ETHUSDT', 'ETHUSDT']);
  const t = c.SimbolsTableHTML();
  const ids = [...t.html.matchAll(/id="(cb_[0-9a-z]{9})"/g)].map((m) => m[1]);
  assert.equal(ids.length, 3);
  assert.equal(new Set(ids).size, 3);
  // Rows: ETHUSDT (favourite), BNBUSDT, BTCUSDT.
  c.SimbolsCallbacks[ids[2]](true);
  assert.deepEqual(c.saved.pop(), ['BTCUSDT', 'ETHUSDT', 'ETHUSDT']);
  c.SimbolsCallbacks[ids[0]](false);
  assert.deepEqual(c.saved.pop(), ['BTCUSDT'], 'every occurrence goes');
  c.SimbolsTableHTML();
  for (const id of ids) assert.equal(id in c.SimbolsCallbacks, false);
  assert.equal(Object.getPrototypeOf(c.SimbolsCallbacks), null);
});
