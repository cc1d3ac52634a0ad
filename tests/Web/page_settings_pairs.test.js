'use strict';
// The Settings page's pairs table: order, favourites, texts from outside set as text, and the
// check boxes' callbacks.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./load_script.js');

// Just what the table's drawing uses; markup assigned anywhere fails the test.
function Element(tag) {
  const el = {
    tag, className: '', id: '', textContent: '', style: {}, dataset: {}, children: [],
    appendChild: (ch) => el.children.push(ch),
    replaceChildren: (...ch) => { el.children = ch; },
    addEventListener: (type, f) => { if (type === 'click') el.on = f; },
    setAttribute: (name, v) => { el[name] = v; },
  };
  Object.defineProperty(el, 'innerHTML', { set() { throw new Error('markup set'); } });
  return el;
}

function Page(symbols, top) {
  const saved = [];
  const c = loadScripts(['Initialization.js', 'Tools.js', 'DesignTool.js', 'PageTrade.js', 'PageSettings.js', 'ru.js', 'en.js'], {
    GUISettingsSave: () => saved.push(JSON.parse(JSON.stringify(c.G.S.TopSymbol))),
    document: { createElement: Element },
  });
  c.G.S.L = 'en';
  c.G.SI = c.ToTable(Object.fromEntries(symbols.map((s) => [s, { Symbol: s, BaseAsset: s.slice(0, 3), QuoteAsset: s.slice(3), StatusTRADING: s !== 'ETHBTC', OrderTypesLIMIT: true, PermissionsSPOT: false }])));
  c.G.S.TopSymbol = top;
  c.saved = saved;
  return c;
}

test('favourites first, each group sorted; yes and no cells', () => {
  const c = Page(['ETHUSDT', 'BTCUSDT', 'ETHBTC', 'BNBUSDT'], ['ETHUSDT', 'BNBUSDT']);
  const t = c.SimbolsTableRows();
  assert.deepEqual([...t.rows.map((r) => r.cells[0])], ['BNBUSDT', 'ETHUSDT', 'BTCUSDT', 'ETHBTC']);
  assert.deepEqual(Object.keys(c.G.SI), ['BNBUSDT', 'BTCUSDT', 'ETHBTC', 'ETHUSDT']);
  assert.equal(t.rows.filter((r) => r.on).length, 2);
  assert.deepEqual([...t.rows[3].cells.slice(6, 9)], ['No', 'Yes', 'No']); // ETHBTC
  assert.equal(t.height, 4 * 20);
});

test('names from outside are set as text, never as markup', () => {
  const c = Page(['<img src=x onerror=alert(1)>', 'A"B&C'], []);
  const col = Element('div');
  c.SimbolsFill(col);
  const rows = col.children[1].children;
  const symbols = rows.map((row) => row.children.find((ch) => ch.className === 'zs0').textContent);
  assert.deepEqual(symbols.sort(), ['<img src=x onerror=alert(1)>', 'A"B&C'].sort());
  const box = rows[0].children.find((ch) => ch.className === 'zsb');
  assert.equal(box.dataset.on, '0');
  col.children[1].on({ target: box });
  assert.equal(box.dataset.on, '1');
  assert.equal(box.textContent, '✓');
});

test('a check box adds or removes its pair, sorted, and saves; a new drawing forgets the old boxes', () => {
  const c = Page(['ETHUSDT', 'BTCUSDT', 'BNBUSDT'], ['ETHUSDT', 'ETHUSDT']);
  const t = c.SimbolsTableRows();
  const ids = t.rows.map((r) => r.id);
  for (const id of ids) assert.match(id, /^cb_[0-9a-z]{9}$/);
  assert.equal(ids.length, 3);
  assert.equal(new Set(ids).size, 3);
  // Rows: ETHUSDT (favourite), BNBUSDT, BTCUSDT.
  c.SimbolsCallbacks[ids[2]](true);
  assert.deepEqual(c.saved.pop(), ['BTCUSDT', 'ETHUSDT', 'ETHUSDT']);
  c.SimbolsCallbacks[ids[0]](false);
  assert.deepEqual(c.saved.pop(), ['BTCUSDT'], 'every occurrence goes');
  c.SimbolsTableRows();
  for (const id of ids) assert.equal(id in c.SimbolsCallbacks, false);
  assert.equal(Object.getPrototypeOf(c.SimbolsCallbacks), null);
});

test('only the kit\'s own markup is set as markup; a decoded object with the same fields is text', () => {
  const c = Page([], []);
  const el = { textContent: '' };
  let markup = null;
  Object.defineProperty(el, 'innerHTML', { set(v) { markup = v; } });
  for (const outside of [{ Markup: '<img src=x>' }, { html: '<img src=x>' }, '<img src=x>']) {
    c.SetContent(el, outside);
    assert.equal(markup, null);
  }
  assert.equal(el.textContent, '<img src=x>');
  c.SetContent(el, c.MarkupTxt('ss010'));
  assert.equal(markup, 'Base <br>Currency');
});
