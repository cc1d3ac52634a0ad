'use strict';
// The Trade page's order rule checks, the session profit and safe prices, the manual order's
// result table and the "CreateOrder" request, on a pair's rules as the exchange gives them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./load_script.js');

const Rules = {
  Symbol: 'ETHUSDT', BaseAsset: 'ETH', QuoteAsset: 'USDT', BasePrecision: 8, QuotePrecision: 8,
  TickSize: 0.01, StepSize: 0.0001, MinQty: 0.0001, MinNotional: 5,
  BaseCommissionPrecision: 8, QuoteCommissionPrecision: 8,
};

function Page(rules = {}) {
  const c = loadScripts(['Initialization.js', 'Tools.js', 'DesignTool.js', 'PageTrade.js', 'ru.js', 'en.js']);
  c.G.SI.ETHUSDT = { ...Rules, ...rules };
  c.G.S.L = 'en';
  return c;
}

test('ValidPrice snaps to the tick grid with the quote precision', () => {
  const c = Page();
  const cases = [
    [2000.123456, 2000.12],
    ['2000.125', 2000.13], // a half goes up
    [2000.115, 2000.12],
    [0.004, 0],
    ['1999.999', 2000],
    [0.1 + 0.2, 0.3], // no binary remainder survives
  ];
  for (const [price, want] of cases) assert.equal(c.ValidPrice(price, 'ETHUSDT'), want, String(price));
  // A tick finer than the precision: the nearest value on both grids.
  const fine = Page({ TickSize: 0.005, QuotePrecision: 2 });
  assert.equal(fine.ValidPrice(1.2345, 'ETHUSDT'), 1.23);
  assert.equal(fine.ValidPrice(1.2374, 'ETHUSDT'), 1.24);
  assert.equal(fine.ValidPrice('1.235', 'ETHUSDT'), 1.24);
});

// Seeded, so that a failing case comes back.
function Random(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A non-negative decimal text in units of 1e-12, and back.
const Units = (t) => {
  const [i, f = ''] = String(t).split('.');
  return BigInt(i + f.padEnd(12, '0'));
};
const FromUnits = (u) => Number((u / 10n ** 12n).toString() + '.' + (u % 10n ** 12n).toString().padStart(12, '0'));

test('ValidQuantity is exact on the step grid: down never above, up never below, values on the grid stay', () => {
  const cases = [
    // amount, step, direction, result
    [1327.556849, '0.00001', -1, 1327.55684],
    [2198.638201, '0.0001', 1, 2198.6383],
    [1327.55684, '0.00001', -1, 1327.55684],
    [1327.55684, '0.00001', 1, 1327.55684],
    ['99999.99999999', '0.00000001', -1, 99999.99999999],
    [0.29, '0.0001', -1, 0.29],
    [4.35, '0.05', 1, 4.35],
    [4.3500001, '0.05', 1, 4.4],
    [7, '5', -1, 5],
    [7, '5', 1, 10],
  ];
  for (const [q, step, z, want] of cases) {
    const c = Page({ StepSize: step, BasePrecision: 8 });
    assert.equal(c.ValidQuantity(q, 'ETHUSDT', 'Base', z), want, `${q} ${step} ${z}`);
  }
  // Random amounts of up to 15 digits against the same rounding done on whole units of 1e-12.
  const rnd = Random(7);
  const steps = ['0.00000001', '0.00001', '0.0001', '0.01', '0.05', '0.25', '1', '5'];
  const pages = new Map(steps.map((st) => [st, Page({ StepSize: st, BasePrecision: 8 })]));
  for (let k = 0; k < 3000; k++) {
    const step = steps[k % steps.length];
    const text = String(Math.floor(rnd() * 1e7)) + '.' + String(Math.floor(rnd() * 1e8)).padStart(8, '0');
    const x = Units(text), d = Units(step);
    const down = (x / d) * d, up = x % d === 0n ? x : (x / d + 1n) * d;
    const c = pages.get(step);
    const amount = k % 2 ? text : Number(text);
    assert.equal(c.ValidQuantity(amount, 'ETHUSDT', 'Base', -1), FromUnits(down), `${text} ${step} down`);
    assert.equal(c.ValidQuantity(amount, 'ETHUSDT', 'Base', 1), FromUnits(up), `${text} ${step} up`);
    const near = 2n * (x - down) >= d ? up : down;
    assert.equal(c.ValidQuantity(amount, 'ETHUSDT', 'Base', 0), FromUnits(near), `${text} ${step} nearest`);
  }
});

test('"All" of a quote balance buys no more than the balance pays for', () => {
  // A whole-unit step at a tiny price: the quotient of the balance must not round up.
  const c = Page({ StepSize: '1', BasePrecision: 8, TickSize: '0.00000001' });
  const rnd = Random(11);
  for (let k = 0; k < 2000; k++) {
    const b = (Math.floor(rnd() * 1e11) / 1e8).toFixed(8);
    const q = c.QuantityFor(b, 0.00001234, 'ETHUSDT');
    assert.ok(Number.isInteger(q), String(q));
    // q × 0.00001234 ≤ b < (q + 1) × 0.00001234, on whole units of 1e-8.
    const B = Units(b) / 10000n;
    assert.ok(BigInt(q) * 1234n <= B && (BigInt(q) + 1n) * 1234n > B, `${b}: ${q}`);
  }
  const d = Page();
  assert.equal(d.QuantityFor('1000', '2000', 'ETHUSDT'), 0.5);
  assert.equal(d.QuantityFor('1000', '3000', 'ETHUSDT'), 0.3333);
  assert.ok(Number.isNaN(d.QuantityFor('1000', '0', 'ETHUSDT')));
});

test('ValidQuantity rounds in its direction on the step grid, quote amounts too', () => {
  const c = Page();
  const cases = [
    [0.123456, 'Base', -1, 0.1234],
    [0.123456, 'Base', 1, 0.1235],
    [0.12345, 'Base', 0, 0.1235],
    [0.12344, 'Base', 0, 0.1234],
    ['0.5', 'Base', -1, 0.5],
    [0.29, 'Base', -1, 0.29], // 0.29 / 0.0001 is 2899.9999…: floor must not lose a step
    [999.87654, 'Quote', 0, 999.8765], // the quote amount uses the pair's StepSize
    [0.2, 'Quote', 1, 0.2],
  ];
  for (const [q, bq, z, want] of cases) assert.equal(c.ValidQuantity(q, 'ETHUSDT', bq, z), want, `${q} ${bq} ${z}`);
  const coarse = Page({ BasePrecision: 2, QuotePrecision: 1 });
  assert.equal(coarse.ValidQuantity(0.123456, 'ETHUSDT', 'Base', -1), 0.12);
  assert.equal(coarse.ValidQuantity(12.3456, 'ETHUSDT', 'Quote', 0), 12.3);
});

test('MinQuantity: the larger of the pair minimum and the notional at the price', () => {
  const c = Page();
  assert.equal(c.MinQuantity(2000, 'ETHUSDT', 'Base'), 0.0025);
  assert.equal(c.MinQuantity(2000, 'ETHUSDT', 'Quote'), 5);
  // 5 / 3000 = 0.001666… rounds up to the step.
  assert.equal(c.MinQuantity(3000, 'ETHUSDT', 'Base'), 0.0017);
  // A large MinQty wins in both currencies.
  const big = Page({ MinQty: 0.01 });
  assert.equal(big.MinQuantity(2000, 'ETHUSDT', 'Base'), 0.01);
  assert.equal(big.MinQuantity(2000, 'ETHUSDT', 'Quote'), 20);
});

test('ValidCommission keeps the currency\'s commission precision, halves up', () => {
  const c = Page({ BaseCommissionPrecision: 4, QuoteCommissionPrecision: 2 });
  assert.equal(c.ValidCommission(0.00055, 'ETHUSDT', 'Base'), 0.0006);
  assert.equal(c.ValidCommission(0.00054, 'ETHUSDT', 'Base'), 0.0005);
  assert.equal(c.ValidCommission(1.005, 'ETHUSDT', 'Quote'), 1); // 1.005 is 1.00499… in binary
  assert.equal(c.ValidCommission(0.125, 'ETHUSDT', 'Quote'), 0.13);
  assert.equal(c.ValidCommission(0.999, 'ETHUSDT', 'Quote'), 1);
});

test('session profit in both currencies, 0 without a price', () => {
  const c = Page();
  const bot = { B_Start: 1, Q_Start: 0, B_Current: 0.5, B_InOrder: 0, Q_Current: 1500, Q_InOrder: 0 };
  const p = c.TradeProfit(bot, 2000);
  assert.equal(p.Base.toFixed(6), '0.250000');
  assert.equal(p.Quote.toFixed(6), '500.000000');
  // Amounts in orders count as held.
  const q = c.TradeProfit({ ...bot, B_Current: 0.25, B_InOrder: 0.25, Q_Current: 1000, Q_InOrder: 500 }, 2000);
  assert.equal(q.Base.toFixed(6), '0.250000');
  const none = c.TradeProfit(bot, undefined);
  assert.equal(none.Base, 0);
  assert.equal(none.Quote, 0);
});

test('safe prices: the first-deal limits until the first order, then the wallet\'s', () => {
  const c = Page();
  const bot = { Price_MaxBuy: 1800, Price_MinSell: 2200, MakerCommission: 0.001, TakerCommission: 0.002,
    Q_Current: 1000, Q_Cost: 0.5, B_Current: 0.5, B_Cost: 1000 };
  assert.deepEqual({ ...c.TradeSafePrices(bot) }, { Buy: 1800, Sell: 2200 });
  const traded = { ...bot, Order: [{ Price: 2000 }] };
  const s = c.TradeSafePrices(traded);
  assert.equal(s.Buy.toFixed(6), (2000 * 0.998).toFixed(6));
  assert.equal(s.Sell.toFixed(6), (2000 / 0.998).toFixed(6));
  assert.deepEqual({ ...c.TradeSafePrices({ ...traded, Q_Cost: 0, B_Current: 0 }) }, { Buy: 0, Sell: 0 });
});

test('manual order: amounts, fee and result of a sell and a buy; the limit checks', () => {
  const c = Page();
  const T = { Symbol: 'ETHUSDT', Price: 2000, Quantity: 0.5, B: { Unit: 'ETH', QMax: 1, QMin: 0.0025 }, Q: { Unit: 'USDT', QMax: 5000, QMin: 5 } };
  const sell = c.ManualOrderResult({ ...T, Side: 'SELL' }, 'ETHUSDT', 0.001);
  assert.deepEqual([...sell.BaseCells], ['-0.5', '', '-0.5']);
  assert.deepEqual([...sell.QuoteCells], ['+1000', '-1', '+999']);
  assert.equal(sell.Enabled, true);
  assert.equal(sell.Warning, '');
  const buy = c.ManualOrderResult({ ...T, Side: 'BUY' }, 'ETHUSDT', 0.001);
  assert.deepEqual([...buy.BaseCells], ['+0.5', '-0.0005', '+0.4995']);
  assert.deepEqual([...buy.QuoteCells], ['-1000', '', '-1000']);

  const big = c.ManualOrderResult({ ...T, Side: 'BUY', Q: { ...T.Q, QMax: 900 } }, 'ETHUSDT', 0.001);
  assert.equal(big.Warning, 'Maximum volume 900 USDT');
  assert.equal(big.Enabled, false);
  const small = c.ManualOrderResult({ ...T, Side: 'SELL', Quantity: 0.001 }, 'ETHUSDT', 0.001);
  assert.equal(small.Warning, 'Minimum volume 0.0025 ETH');
  assert.equal(small.Enabled, false);
  const none = c.ManualOrderResult({ ...T }, 'ETHUSDT', 0.001);
  assert.equal(none.Warning, 'Undefined Action (Buy | Sell)');
  assert.equal(none.Enabled, false);
});

test('CreateOrder writes the price with the quote precision, the amount with the base precision', () => {
  const c = Page({ BasePrecision: 8, QuotePrecision: 2 });
  const m = c.CreateOrderMessage({ Symbol: 'ETHUSDT', Side: 'BUY', Price: 2000.12, Quantity: 0.1234 });
  assert.deepEqual({ ...m }, { Type: 'CreateOrder', Symbol: 'ETHUSDT', Side: 'BUY', Price: '2000.12', Quantity: '0.12340000' });
  // A base precision shorter than the price's digits no longer cuts the price.
  const short = Page({ BasePrecision: 1, QuotePrecision: 4 });
  const n = short.CreateOrderMessage({ Symbol: 'ETHUSDT', Side: 'SELL', Price: 0.1234, Quantity: 10 });
  assert.equal(n.Price, '0.1234');
  assert.equal(n.Quantity, '10.0');
});

test('auto-trading button and state line follow the bot\'s flags', () => {
  const c = Page();
  const cases = [
    [false, false, false, false, 'Start', 'ta012'],
    [false, false, true, false, 'Resume', 'ta011'],
    [true, false, true, true, 'Stop', 'ta013'],
    [true, false, true, false, 'Stop', 'ta014'],
    [true, true, true, true, 'Stop', 'ta015'],
  ];
  for (const [work, wait, session, create, key, state] of cases) {
    c.G.BotStatusWork = work;
    c.G.BotStatusWaitConnect = wait;
    c.G.Bot = { StatusSession: session, StatusCreateOrder: create };
    assert.equal(c.AutoTradingButtonKey(), key);
    assert.equal(c.AutoTradingStateKey(), state);
  }
});

test('order cells: signs, amounts and the status text', () => {
  const c = Page();
  const o = { Side: 'BUY', OrigQuantity: 0.5, Price: 2000, PriceEnd: 2001, ExecutedQuantity: 0.25, CummulativeQuoteQuantity: 500,
    Commission: 0.0001, CommissionAsset: 'ETH', Status: 'NEW', Time: 0, UpdateTime: 0, OrderID: 7 };
  const cells = c.OrderCells(o, 'ETH', 'USDT');
  assert.deepEqual([...cells[3]], ['+0.500000 ETH', '-1000.000000 USDT']);
  assert.deepEqual([...cells[4]], ['+0.250000 ETH', '-500 USDT']);
  assert.equal(cells[5][0], '-0.00010000 ETH');
  assert.equal(cells[6][0], 'New');
  const sell = c.OrderCells({ ...o, Side: 'SELL', Status: 'EXPIRED' }, 'ETH', 'USDT');
  assert.deepEqual([...sell[3]], ['-0.500000 ETH', '+1000.000000 USDT']);
  assert.equal(sell[6][0], 'Canceled by Server');
  assert.equal(c.OrderStatusText('SOMETHING_NEW'), 'SOMETHING_NEW');
});

test('order rows arriving out of turn: one behind the row shown is not taken', () => {
  const c = Page();
  const row = (Status, ExecutedQuantity = 0, OrderID = 7) => ({ OrderID, Status, ExecutedQuantity, Symbol: 'ETHUSDT' });
  const cases = [
    // shown, arriving, taken
    [row('NEW'), row('CANCELED'), true],
    [row('CANCELED'), row('NEW'), false], // a refresh that left before the cancel's reply
    [row('PARTIALLY_FILLED', 0.5), row('NEW'), false],
    [row('FILLED', 1), row('PARTIALLY_FILLED', 0.5), false],
    [row('PARTIALLY_FILLED', 0.5), row('PARTIALLY_FILLED', 0.25), false],
    [row('PARTIALLY_FILLED', 0.25), row('PARTIALLY_FILLED', 0.5), true],
    [row('NEW'), row('NEW'), true],
    [row('PARTIALLY_FILLED', 0.5), row('CANCELED', 0.5), true],
    [row('NEW'), row('EXPIRED'), true],
  ];
  for (const [shown, arriving, taken] of cases) {
    const stored = c.MergeOrderRows([shown, row('NEW', 0, 8)], [arriving]);
    assert.equal(stored.length, 2);
    assert.equal(stored[0], taken ? arriving : shown, `${shown.Status} then ${arriving.Status}`);
  }
  // A new order is added after the ones shown.
  const stored = c.MergeOrderRows([row('NEW')], [row('NEW', 0, 9)]);
  assert.deepEqual(stored.map((r) => r.OrderID), [7, 9]);
});

test('a newer row of a held order keeps the held figures it does not carry', () => {
  const c = Page();
  const held = { OrderID: 7, Symbol: 'ETHUSDT', Status: 'PARTIALLY_FILLED', Time: 1700000000000, UpdateTime: 1700000060000,
    Price: 2000, PriceEnd: 1999.5, ExecutedQuantity: 0.25, Commission: 0.00025, CommissionAsset: 'ETH' };
  // The cancel reply: no times, no average price, no fee.
  const cancel = { OrderID: 7, Symbol: 'ETHUSDT', Status: 'CANCELED', Time: 0, UpdateTime: 0, Price: 2000, PriceEnd: 0,
    ExecutedQuantity: 0.25, Commission: 0, CommissionAsset: '' };
  const [row] = c.MergeOrderRows([{ ...held }], [cancel]);
  assert.deepEqual({ ...row }, { ...held, Status: 'CANCELED' });
  // What the newer row does carry is taken.
  const [later] = c.MergeOrderRows([{ ...held }], [{ ...cancel, Status: 'FILLED', ExecutedQuantity: 1, UpdateTime: 1700000120000, Commission: 0.001 }]);
  assert.deepEqual([later.Status, later.ExecutedQuantity, later.UpdateTime, later.Commission, later.Time], ['FILLED', 1, 1700000120000, 0.001, 1700000000000]);
});

test('a row sent on its own is no history: the pair\'s history is asked for and merged with it', () => {
  const c = Page();
  const sent = [];
  c.MessageSend = (m) => sent.push(m);
  const row = (OrderID, Time) => ({ OrderID, Symbol: 'ETHUSDT', Status: 'NEW', Time, ExecutedQuantity: 0 });
  // A placed order before the pair's history was ever asked for.
  c.OrderHistoryTake('ETHUSDT', [row(6, 600)]);
  assert.ok(c.OrderHistoryToAsk('ETHUSDT'));
  c.AskOrderHistory('ETHUSDT');
  assert.ok(!c.OrderHistoryToAsk('ETHUSDT'), 'asked once');
  c.OrderHistoryTake('ETHUSDT', [row(1, 100), row(6, 600)]);
  c.OrderHistoryAnswered('ETHUSDT');
  assert.deepEqual(c.G.OH.ETHUSDT.map((r) => r.OrderID), [1, 6], 'the history in its order');
  assert.ok(!c.OrderHistoryToAsk('ETHUSDT'));
  // A later row of a held history is merged into it.
  c.OrderHistoryTake('ETHUSDT', [row(9, 900)]);
  assert.deepEqual(c.G.OH.ETHUSDT.map((r) => r.OrderID), [1, 6, 9]);
  assert.ok(!c.OrderHistoryToAsk('ETHUSDT'));
  // An empty answer to the ask ends it: the page does not ask again by itself.
  c.OrderHistoryTake('BTCUSDT', [{ ...row(3, 300), Symbol: 'BTCUSDT' }]);
  c.AskOrderHistory('BTCUSDT');
  c.OrderHistoryAnswered(undefined);
  assert.ok(!c.OrderHistoryToAsk('BTCUSDT'));
  assert.deepEqual(sent.map((m) => m.Symbol), ['ETHUSDT', 'BTCUSDT']);
});

test('a start refused for want of NN sets names the open orders it left, in the page language, while the bot stays stopped', () => {
  const c = Page();
  const bot = { AttentionCode: [100] };
  c.G.BotStatusWork = false;
  c.G.I_Data.BotStart = { Reason: 'NoSets', Symbol: 'ETHUSDT', OpenOrders: 3 };
  for (const lang of ['en', 'ru']) {
    c.G.S.L = lang;
    const text = c.BotOpenOrdersText(bot);
    assert.equal(text, c.G.L[lang].ta050.replace('{0}', '3').replace('{1}', 'ETHUSDT'));
  }
  c.G.S.L = 'en';
  // A set that cannot run refuses the start as well, and leaves the same orders behind.
  assert.equal(c.BotOpenOrdersText({ AttentionCode: [2100] }), c.G.L.en.ta050.replace('{0}', '3').replace('{1}', 'ETHUSDT'));
  const cases = [
    ['no orders left open', () => { c.G.I_Data.BotStart = { Reason: 'NoSets', Symbol: 'ETHUSDT', OpenOrders: 0 }; }],
    ['the bot works again', () => { c.G.BotStatusWork = true; }],
    ['the refusal is not the one for want of sets', () => { bot.AttentionCode = [200]; }],
    ['nothing was told', () => { delete c.G.I_Data.BotStart; }],
  ];
  for (const [what, set] of cases) {
    const saved = { data: c.G.I_Data.BotStart, work: c.G.BotStatusWork, codes: bot.AttentionCode };
    set();
    assert.equal(c.BotOpenOrdersText(bot), undefined, what);
    c.G.I_Data.BotStart = saved.data;
    c.G.BotStatusWork = saved.work;
    bot.AttentionCode = saved.codes;
  }
});
