'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadCharts, candles, tuples } = require('./chart_fixture.js');

const T0 = Date.UTC(2025, 0, 1);
const MIN = 60000;

function withPrice(n = 30) {
  const c = loadCharts();
  c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0, n), 'time', 'ETHUSDT', 'Kline');
  return c;
}

function xs(c, key) {
  return tuples(c.G.C.N[key].Data).map((t) => (t[0] - T0) / MIN);
}

test('merge table of the series store', async (t) => {
  await t.test('a candle with the newest open time replaces it, the next one is appended', () => {
    const c = withPrice(30);
    const key = 'PriceETHUSDT';
    c.UpdateDataChart('Price', 'ETHUSDT', '', [T0 + 29 * MIN, 1, 2, 0.5, 1.5], 'time', 'ETHUSDT', 'Kline');
    let d = tuples(c.G.C.N[key].Data);
    assert.equal(d.length, 30);
    assert.deepEqual(d[29], [T0 + 29 * MIN, 1, 2, 0.5, 1.5]);
    c.UpdateDataChart('Price', 'ETHUSDT', '', [T0 + 30 * MIN, 3, 4, 2, 3.5], 'time', 'ETHUSDT', 'Kline');
    d = tuples(c.G.C.N[key].Data);
    assert.equal(d.length, 31);
    assert.deepEqual(d[30], [T0 + 30 * MIN, 3, 4, 2, 3.5]);
    assert.deepEqual(d[29], [T0 + 29 * MIN, 1, 2, 0.5, 1.5]);
    assert.equal(c.GetEndY(key), 3, 'the open of the forming candle is the current price');
    assert.equal(c.GetEndY('PriceBTCUSDT'), undefined);
  });

  await t.test('many appended candles keep every point in order', () => {
    const c = withPrice(1);
    for (let i = 1; i < 5000; i++) {
      c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0 + i * MIN, 1), 'time', 'ETHUSDT', 'Kline');
    }
    const x = xs(c, 'PriceETHUSDT');
    assert.equal(x.length, 5000);
    assert.ok(x.every((v, i) => v === i));
  });

  const cases = [
    // [name, block start, block length (minutes), expected X list]
    ['covering block replaces the series', -5, 40, Array.from({ length: 40 }, (_, i) => i - 5)],
    ['equal ends replace the series', 0, 30, Array.from({ length: 30 }, (_, i) => i)],
    ['same start, earlier end: block then the old tail', 0, 10, Array.from({ length: 30 }, (_, i) => i)],
    ['later start, same end: old head then the block', 20, 10, Array.from({ length: 30 }, (_, i) => i)],
    ['block inside keeps both sides', 10, 5, Array.from({ length: 30 }, (_, i) => i)],
    ['block after the series is appended', 40, 3, [...Array.from({ length: 30 }, (_, i) => i), 40, 41, 42]],
    ['block before the series is put in front', -10, 3, [-10, -9, -8, ...Array.from({ length: 30 }, (_, i) => i)]],
  ];
  for (const [name, start, len, want] of cases) {
    await t.test(name, () => {
      const c = withPrice(30);
      c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0 + start * MIN, len, () => 7), 'time', 'ETHUSDT', 'Kline');
      assert.deepEqual(xs(c, 'PriceETHUSDT'), want);
      const d = tuples(c.G.C.N.PriceETHUSDT.Data);
      // The block's candles (open 7) sit exactly where the block lies.
      for (const tp of d) {
        const m = (tp[0] - T0) / MIN;
        assert.equal(tp[1] === 7, m >= start && m < start + len, 'minute ' + m);
      }
    });
  }

  await t.test('a block inside on a sparser grid replaces the points between its ends', () => {
    const c = withPrice(30);
    c.UpdateDataChart('Price', 'ETHUSDT', '', [...candles(T0 + 10 * MIN, 1), ...candles(T0 + 15 * MIN, 1)],
      'time', 'ETHUSDT', 'Kline');
    assert.deepEqual(xs(c, 'PriceETHUSDT'), [...Array.from({ length: 11 }, (_, i) => i), ...Array.from({ length: 15 }, (_, i) => i + 15)]);
  });

  const refused = [
    ['starts inside and ends after', 25, 10],
    ['starts before and ends inside', -5, 10],
    ['several points from the last X on', 29, 3],
  ];
  for (const [name, start, len] of refused) {
    await t.test('refused: ' + name, () => {
      const c = withPrice(30);
      const before = tuples(c.G.C.N.PriceETHUSDT.Data);
      c.__logs.length = 0;
      c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0 + start * MIN, len, () => 7), 'time', 'ETHUSDT', 'Kline');
      assert.deepEqual(tuples(c.G.C.N.PriceETHUSDT.Data), before);
      const i = c.__logs.indexOf('Объединение данных: ОШИБКА!!! Неизвестная комбинация данных PriceETHUSDT');
      assert.ok(i >= 0, c.__logs.join('\n'));
      assert.equal(c.__logs[i + 1], 'XOldStart = ' + T0 + ' XOldStop = ' + (T0 + 29 * MIN));
      assert.equal(c.__logs[i + 2], 'XNewStart = ' + (T0 + start * MIN) + ' XNewStop = ' + (T0 + (start + len - 1) * MIN));
    });
  }

  await t.test('an empty block changes nothing; absent data is logged', () => {
    const c = withPrice(30);
    c.UpdateDataChart('Price', 'ETHUSDT', '', [], 'time', 'ETHUSDT', 'Kline');
    assert.equal(c.G.C.N.PriceETHUSDT.Data.N, 30);
    c.UpdateDataChart('Price', 'ETHUSDT', '', null, 'time', 'ETHUSDT', 'Kline');
    assert.equal(c.G.C.N.PriceETHUSDT.Data.N, 30);
    assert.ok(c.__logs.includes('ОШИБКА!!! Data == null'));
    c.UpdateDataChart('Price', 'BTCUSDT', '', null, 'time', 'BTCUSDT', 'Kline');
    assert.equal(c.G.C.N.PriceBTCUSDT, undefined);
    assert.ok(c.__logs.includes(' Новый график пришел без данных'));
  });
});

test('new series: kinds, appearance, intervals and the loaded-settings guard', async (t) => {
  await t.test('nothing is created before the saved appearance arrived', () => {
    const c = loadCharts();
    c.G.GUIChartLoad = false;
    c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0, 3), 'time', 'ETHUSDT', 'Kline');
    assert.equal(Object.keys(c.G.C.N).length, 0);
    assert.ok(c.__logs.includes('ОШИБКА!!! Пользовательские настройки для всех графиков - незагружены'));
  });

  await t.test('kind table and defaults', () => {
    const c = withPrice(3);
    const p = c.G.C.N.PriceETHUSDT;
    assert.equal(p.Title, 'Price');
    assert.equal(p.Xunit, 'time');
    assert.equal(p.Yunit, 'ETHUSDT');
    assert.equal(p.Type, 'Kline');
    assert.deepEqual([p.ColorR, p.ColorG, p.ColorB, p.ColorA], [170, 170, 170, 1]);
    c.UpdateDataChart('SignalTradingSingleB', 'set1', '', [T0, -50], 'iteration', 'x', '');
    const s = c.G.C.N.SignalTradingSingleBset1;
    assert.equal(s.Xunit, 'time', 'the kind decides the X unit, not the block');
    assert.equal(s.Yunit, '100');
    assert.equal(s.Y.AutoScale, false);
    assert.deepEqual([s.Y.DisplayMin, s.Y.DisplayMax], [-100, 100]);
    assert.equal(s.Type, 'LineSeparated');
    c.UpdateDataChart('Nonsense', 'a', '', [1, 2], 'time', 'u', '');
    assert.ok(c.__logs.includes('ОШИБКА!!! Неизвестный график Nonsense'));
    assert.equal(c.G.C.N.Nonsensea.Visible, true);
    assert.equal(c.G.C.N.Nonsensea.Type, undefined);
  });

  await t.test('an interval block makes the points [from, 0] and [to, 1]', () => {
    const c = loadCharts();
    c.UpdateDataChart('Interval', 'set1', '', [T0, T0 + 5 * MIN], 'time', 'Interval');
    assert.deepEqual(tuples(c.G.C.N.Intervalset1.Data), [[T0, 0], [T0 + 5 * MIN, 1]]);
    c.UpdateDataChart('Interval', 'set1', '', [T0 + 10 * MIN, T0 + 20 * MIN], 'time', 'Interval');
    assert.deepEqual(tuples(c.G.C.N.Intervalset1.Data), [[T0, 0], [T0 + 5 * MIN, 1], [T0 + 10 * MIN, T0 + 20 * MIN]],
      'a second block is merged as an ordinary pair');
  });

  await t.test('a series saved hidden is listed but not shown', () => {
    const c = loadCharts();
    c.G.GUIChart = { VolumeETHUSDT: { Visible: false, Type: 'Line', ColorR: 1, ColorG: 2, ColorB: 3, ColorA: 0.5 } };
    let drawn = 0;
    c.DrawChart = () => drawn++;
    c.UpdateDataChart('Volume', 'ETHUSDT', '', [T0, 5], 'time', 'Volume', '');
    c.__frame();
    assert.ok(c.G.C.S.DisplayAll.includes('VolumeETHUSDT'));
    assert.ok(!c.G.C.S.Display.includes('VolumeETHUSDT'));
    assert.equal(c.G.C.N.VolumeETHUSDT.Type, 'Line');
    assert.equal(drawn, 1, 'listed in DisplayAll, so the block redraws');
  });

  await t.test('blocks are stored at once and drawn once in the next frame, however many', () => {
    const c = loadCharts();
    let drawn = 0;
    c.DrawChart = () => drawn++;
    c.UpdateDataChart(['Price', 'Volume'], ['ETHUSDT', 'ETHUSDT'], ['', ''], [candles(T0, 2), [T0, 1, T0 + MIN, 2]],
      ['time', 'time'], ['ETHUSDT', 'Volume'], ['Kline', '']);
    for (let i = 2; i < 500; i++) c.UpdateDataChart('Volume', 'ETHUSDT', '', [T0 + i * MIN, i], 'time', 'Volume', '');
    assert.equal(c.G.C.N.VolumeETHUSDT.Data.N, 500, 'every block is in the store before the frame');
    assert.equal(drawn, 0);
    assert.equal(c.__frame(), 1, 'one frame asked for');
    assert.equal(drawn, 1);
    assert.equal(c.__frame(), 0, 'nothing new: no further frame');
    c.UpdateDataChart('Price', 'BTCUSDT', '', candles(T0, 2), 'time', 'BTCUSDT', 'Kline');
    c.__frame();
    assert.equal(drawn, 1, 'a series that is not listed does not redraw');
    c.UpdateDataChart('Volume', 'ETHUSDT', '', [T0 + 500 * MIN, 1], 'time', 'Volume', '');
    c.__frame();
    assert.equal(drawn, 2);
  });
});

test('display lists by page and tab', () => {
  const c = loadCharts();
  const G = c.G;
  c.Manager_G_C_S_Display();
  assert.deepEqual([...G.C.S.Display], ['PriceETHUSDT', 'VolumeETHUSDT', 'OrderPriceBotETHUSDT']);
  G.Bot.Out_B = { n1: 1 };
  G.Bot.Out_S = { n2: 1 };
  G.Bot.Prediction_B = true;
  G.Bot.Prediction_S = true;
  G.Page.AddPriceChart.push('PriceBTCUSDT', 'PriceETHUSDT');
  c.Manager_G_C_S_Display();
  assert.deepEqual([...G.C.S.Display], ['PriceETHUSDT', 'VolumeETHUSDT', 'OrderPriceBotETHUSDT',
    'SignalTradingSingleBn1', 'SignalTradingSingleSn2', 'SignalTradingResultB', 'SignalTradingResultS',
    'PredictionB', 'PredictionS', 'PriceBTCUSDT']);
  G.Page.Name = 'NN';
  G.Page.NN.SelectNameNN = 's';
  G.NN.N.s = { Set: { DataTrain: [{ Symbol: 'XRPUSDT' }], Output: [{}, {}], DataStatistic: { Symbol: 'Q' } } };
  G.Page.NN.DataSetSelectList.s = 0;
  G.Page.NN.SelectedTab = 'Convergence';
  c.Manager_G_C_S_Display();
  assert.ok(!G.C.S.Display.includes('PriceBTCUSDT'), 'added prices stay off the convergence tab');
  G.Page.NN.SelectedTab = 'InputOutput';
  c.Manager_G_C_S_Display();
  assert.deepEqual([...G.C.S.Display].slice(-6), ['OutDataSingleBs0', 'OutDataSingleSs0', 'OutDataSingleBs1',
    'OutDataSingleSs1', 'PriceBTCUSDT', 'PriceETHUSDT']);
  G.Page.NN.SelectedTab = 'DataSet';
  c.Manager_G_C_S_Display();
  assert.deepEqual([...G.C.S.Display], ['PriceXRPUSDT', 'Intervals', 'VolumeXRPUSDT', 'PriceBTCUSDT', 'PriceETHUSDT']);
});

test('a price series not shown for 30 minutes is dropped unless it is the working bot\'s', () => {
  const c = loadCharts();
  const G = c.G;
  c.DrawChart = () => {};
  G.Page.AddPriceChart.push('PriceBTCUSDT');
  c.UpdateDataChart('Price', 'BTCUSDT', '', candles(T0, 2), 'time', 'BTCUSDT', 'Kline');
  c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0, 2), 'time', 'ETHUSDT', 'Kline');
  c.__frame();
  const idB = G.TimerIdPriceSubscribe.BTCUSDT, idE = G.TimerIdPriceSubscribe.ETHUSDT;
  assert.equal(c.__timers.get(idB).ms, 30 * 60 * 1000);
  c.__fire(idB);
  assert.ok(G.C.N.PriceBTCUSDT, 'still shown: kept');
  G.Page.AddPriceChart.length = 0;
  G.Page.Name = 'Settings';
  G.BotStatusWork = true;
  c.Manager_G_C_S_Display();
  c.__fire(idE);
  assert.ok(G.C.N.PriceETHUSDT, 'the working bot\'s pair is kept');
  c.__fire(idB);
  assert.equal(G.C.N.PriceBTCUSDT, undefined);
  assert.deepEqual(c.__sent, [['DeletePrice', 'BTCUSDT']]);
  assert.ok(c.__logs.includes('График не отображаться более 30мин. Отписка BTCUSDT'));
  assert.equal(G.TimerIdPriceSubscribe.BTCUSDT, undefined);
  assert.equal(c.__timers.has(idB), false);
});

// DrawChart with a container and without painting: the shared X window alone.
function windowed(n) {
  const c = loadCharts();
  c.G.C.DivContainer = {};
  c.G.C.ChartType = 'Standard';
  c.ChartStandardSet = () => {};
  c.ReDrawChart = () => {};
  c.ChartEvent = () => {};
  c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0, n), 'time', 'ETHUSDT', 'Kline');
  c.__frame();
  return c;
}

test('shared X window', async (t) => {
  await t.test('few points: all data from the first X with a fifth free on the right', () => {
    const c = windowed(10);
    const X = c.G.C.N.PriceETHUSDT.X;
    assert.equal(X.DisplayMin, T0);
    assert.equal(X.DisplayMax, T0 + 9 * MIN / 0.8);
  });

  await t.test('a single X value gets one minute', () => {
    const c = windowed(1);
    const X = c.G.C.N.PriceETHUSDT.X;
    assert.deepEqual([X.DisplayMin, X.DisplayMax], [T0, T0 + MIN]);
  });

  await t.test('at the newest data an appended candle moves the window by a minute; after a pan it stays', () => {
    const c = windowed(100);
    const X = c.G.C.N.PriceETHUSDT.X;
    const w0 = [X.DisplayMin, X.DisplayMax];
    c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0 + 100 * MIN, 1), 'time', 'ETHUSDT', 'Kline');
    c.__frame();
    assert.deepEqual([X.DisplayMin, X.DisplayMax], [w0[0] + MIN, w0[1] + MIN]);
    c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0 + 100 * MIN, 1, () => 5), 'time', 'ETHUSDT', 'Kline');
    c.__frame();
    assert.deepEqual([X.DisplayMin, X.DisplayMax], [w0[0] + MIN, w0[1] + MIN], 'a replaced candle does not move it');
    assert.equal(c.ChartCheckDisplay(T0 + 10 * MIN, T0 + 60 * MIN), true);
    assert.equal(X.AutoScale, false);
    c.UpdateDataChart('Price', 'ETHUSDT', '', candles(T0 + 101 * MIN, 1), 'time', 'ETHUSDT', 'Kline');
    c.__frame();
    assert.deepEqual([X.DisplayMin, X.DisplayMax], [T0 + 10 * MIN, T0 + 60 * MIN]);
  });

  await t.test('a run of iterations stays whole in the window as it grows, until the user zooms', () => {
    const c = loadCharts();
    const G = c.G;
    G.C.DivContainer = {};
    G.C.ChartType = 'Standard';
    c.ChartStandardSet = () => {};
    c.ReDrawChart = () => {};
    c.ChartEvent = () => {};
    G.Page.Name = 'NN';
    G.Page.NN.SelectNameNN = 's';
    G.NN.N.s = { Set: { DataTrain: [{ Symbol: 'XRPUSDT' }], Output: [{}, {}], DataStatistic: { Symbol: 'Q' } } };
    G.Page.NN.DataSetSelectList.s = 0;
    G.Page.NN.SelectedTab = 'Convergence';
    const points = (from, n) => Array.from({ length: n }, (_, i) => [(from + i) / 50, 1 / (1 + from + i)]).flat();
    // Forty epochs of fifty points, arriving ten at a time.
    for (let k = 0; k < 200; k++) {
      c.UpdateDataChart('ConvergenceAverage', 's', '', points(10 * k, 10), 'iteration', 'convergence', '');
      c.__frame();
    }
    const X = G.C.N.ConvergenceAverages.X;
    assert.equal(X.DisplayMin, 0);
    assert.ok(Math.abs(X.DisplayMax - 1999 / 50 / 0.8) < 1e-9, String(X.DisplayMax));
    // Zoomed in: new points move the window at the newest data and keep its width.
    assert.equal(c.ChartCheckDisplay(30, X.DisplayMax), true);
    const w = X.DisplayMax - X.DisplayMin;
    c.UpdateDataChart('ConvergenceAverage', 's', '', points(2000, 10), 'iteration', 'convergence', '');
    c.__frame();
    assert.ok(X.DisplayMin > 30 && Math.abs(X.DisplayMax - X.DisplayMin - w) < 1e-9, [X.DisplayMin, X.DisplayMax].join());
  });

  await t.test('pan and zoom limits', () => {
    const c = windowed(100);
    const X = c.G.C.N.PriceETHUSDT.X;
    // Dragged right beyond the first point: the left edge holds, the window narrows.
    assert.equal(c.ChartCheckDisplay(T0 - 30 * MIN, T0 + 40 * MIN), true);
    assert.deepEqual([X.DisplayMin, X.DisplayMax], [T0, T0 + 40 * MIN]);
    // Until fewer than 20 points would remain: refused, nothing changes.
    assert.equal(c.ChartCheckDisplay(T0 - 30 * MIN, T0 + 10 * MIN), false);
    assert.deepEqual([X.DisplayMin, X.DisplayMax], [T0, T0 + 40 * MIN]);
    // Zooming out stops at the right limit, and such a window follows new data.
    assert.equal(c.ChartCheckDisplay(T0 + 50 * MIN, T0 + 500 * MIN), true);
    assert.equal(X.DisplayMax, T0 + 50 * MIN + 49 * MIN / 0.8);
    assert.equal(X.AutoScale, true);
    // Zooming in below 20 points is refused.
    assert.equal(c.ChartCheckDisplay(T0 + 50 * MIN, T0 + 60 * MIN), false);
    assert.equal(c.ChartWheelFactor(0), 1);
    assert.ok(c.ChartWheelFactor(-275) < 1 && c.ChartWheelFactor(275) > 1);
    assert.ok(Math.abs(c.ChartWheelFactor(275) * c.ChartWheelFactor(-275) - 1) < 1e-12, "one step down and one up restore the span");
  });
});

// A block cut as the backend cuts a long one: first its first and last points (all those with
// the first x and all with the last), then the points between in order, `step` tuples a piece
// or a little more, never cutting between points of one x.
function pieces(flat, W, step) {
  const n = flat.length / W, x = (i) => flat[i * W];
  let head = 0, tail = n;
  while (head < n && x(head) === x(0)) head++;
  while (tail > 0 && x(tail - 1) === x(n - 1)) tail--;
  const out = [[...flat.slice(0, head * W), ...flat.slice(tail * W)]];
  for (let from = head; from < tail;) {
    let to = Math.min(tail, from + step);
    while (to < tail && x(to) === x(to - 1)) to++;
    out.push(flat.slice(from * W, to * W));
    from = to;
  }
  return out;
}

test('a history sent in pieces is held and drawn as the same history sent whole', async (t) => {
  const N = 20000;
  const history = candles(T0, N, (i) => 100 + 50 * Math.sin(i / 300) + (i % 7));
  // Orders: several at one time, a run of them at the first and the last time.
  const orders = [];
  for (let i = 0; i < 3000; i++) orders.push(T0 + Math.floor(i / 3) * MIN, 100 + i, (i % 3) - 1);
  for (let i = 0; i < 4; i++) orders.unshift(T0, 99 - i, 1);
  const cases = [
    ['candles into an empty store', 'Price', 'Kline', 5, history, null],
    ['candles over an older, shorter history', 'Price', 'Kline', 5, history, candles(T0 + 5000 * MIN, 300, () => 7)],
    ['candles over a history that reaches past them', 'Price', 'Kline', 5, history, candles(T0 - 100 * MIN, N + 200, () => 7)],
    ['orders with several at one time', 'OrderPrice', 'Order', 3, orders, null],
  ];
  for (const [name, Name1, Info, W, flat, held] of cases) {
    for (const step of [1, 7, 1000, 4096]) {
      await t.test(name + ', pieces of ' + step, () => {
        const whole = loadCharts(), cut = loadCharts();
        for (const c of [whole, cut]) {
          if (held) c.UpdateDataChart(Name1, 'ETHUSDT', '', held, 'time', 'ETHUSDT', Info);
        }
        whole.UpdateDataChart(Name1, 'ETHUSDT', '', flat, 'time', 'ETHUSDT', Info);
        const parts = pieces(flat, W, step);
        assert.ok(parts.length > 2 || step > flat.length / W / 2);
        for (const p of parts) cut.UpdateDataChart(Name1, 'ETHUSDT', '', p, 'time', 'ETHUSDT', Info);
        const key = Name1 + 'ETHUSDT';
        const a = whole.G.C.N[key], b = cut.G.C.N[key];
        assert.deepEqual(tuples(b.Data), tuples(a.Data));
        // The drawn points of a window over the middle of the history.
        for (const r of [a, b]) {
          r.X.DisplayMin = T0 + 3000 * MIN;
          r.X.DisplayMax = T0 + 9000 * MIN;
          r.X.Kpx = 1800 / (6000 * MIN);
          r.Type = Info === 'Kline' ? 'Kline' : 'Dot';
        }
        assert.deepEqual(tuples(cut.ChartDecimate(b)), tuples(whole.ChartDecimate(a)));
      });
    }
  }

  await t.test('the pieces of a long history fill one buffer the size of its span; a piece that would ask for a huge one does not', () => {
    const c = loadCharts();
    const parts = pieces(history, 5, 4096).map((p) => Float64Array.from(p));
    c.UpdateDataChart('Price', 'ETHUSDT', '', parts[0], 'time', 'ETHUSDT', 'Kline');
    c.UpdateDataChart('Price', 'ETHUSDT', '', parts[1], 'time', 'ETHUSDT', 'Kline');
    const d = c.G.C.N.PriceETHUSDT.Data, buffer = d.V;
    assert.ok(buffer.length >= N * 5 && buffer.length <= 1.02 * N * 5 + 10, 'room for the span: ' + buffer.length / 5);
    for (const p of parts.slice(2)) c.UpdateDataChart('Price', 'ETHUSDT', '', p, 'time', 'ETHUSDT', 'Kline');
    assert.equal(d.V, buffer, 'no buffer after the first');
    assert.deepEqual(tuples(d), tuples(loadCharts().ChartDataFromFlat(history, 5)));

    // 2,000 points a millisecond apart inside ten years: at that density the span is 3e11 points.
    const o = loadCharts(), far = T0 + 10 * 365 * 1440 * MIN, dense = [];
    for (let i = 1; i <= 2000; i++) dense.push(T0 + i, 1, 2, 0.5, 1.5);
    o.UpdateDataChart('Price', 'ETHUSDT', '', [T0, 1, 2, 0.5, 1.5, far, 1, 2, 0.5, 1.5], 'time', 'ETHUSDT', 'Kline');
    o.UpdateDataChart('Price', 'ETHUSDT', '', dense, 'time', 'ETHUSDT', 'Kline');
    assert.equal(o.G.C.N.PriceETHUSDT.Data.N, 2002);
    assert.ok(o.G.C.N.PriceETHUSDT.Data.V.length < 10 * 4096 * 5);
  });

  await t.test('a live candle between the pieces stays the newest', () => {
    const c = loadCharts();
    const parts = pieces(history, 5, 1000);
    c.UpdateDataChart('Price', 'ETHUSDT', '', parts[0], 'time', 'ETHUSDT', 'Kline');
    const last = T0 + (N - 1) * MIN;
    c.UpdateDataChart('Price', 'ETHUSDT', '', [last, 1, 2, 0.5, 1.5], 'time', 'ETHUSDT', 'Kline');
    c.UpdateDataChart('Price', 'ETHUSDT', '', [last + MIN, 3, 4, 2, 3.5], 'time', 'ETHUSDT', 'Kline');
    for (const p of parts.slice(1)) c.UpdateDataChart('Price', 'ETHUSDT', '', p, 'time', 'ETHUSDT', 'Kline');
    const want = tuples(loadCharts().ChartDataFromFlat(history, 5));
    want[N - 1] = [last, 1, 2, 0.5, 1.5];
    want.push([last + MIN, 3, 4, 2, 3.5]);
    assert.deepEqual(tuples(c.G.C.N.PriceETHUSDT.Data), want);
  });
});

test('while a history arrives in pieces, a costly whole draw leaves six times its time to the reading before the next; no piece goes undrawn', () => {
  const c = loadCharts();
  const key = 'PriceETHUSDT';
  const drawn = [];
  let cost = 50;
  // The chart as the page shows it, with draws that take the clock's cost each.
  c.Manager_G_C_S_Display = () => { c.G.C.S.DisplayAll = [key]; };
  c.DrawChart = () => {
    drawn.push(c.G.C.N[key].Data.N);
    c.__advance(cost);
  };
  const parts = pieces(candles(T0, 400), 5, 100);
  const timers = () => [...c.__timers.keys()];
  c.UpdateDataChart('Price', 'ETHUSDT', '', parts[0], 'time', 'ETHUSDT', 'Kline');
  c.__frame();
  assert.deepEqual(drawn, [2]);
  // The next piece waits out the pause (six times the 50 ms); the frames meanwhile draw nothing.
  c.UpdateDataChart('Price', 'ETHUSDT', '', parts[1], 'time', 'ETHUSDT', 'Kline');
  assert.equal(timers().length, 1);
  c.__frame();
  c.__advance(60);
  c.UpdateDataChart('Price', 'ETHUSDT', '', parts[2], 'time', 'ETHUSDT', 'Kline');
  assert.equal(c.__frame(), 0);
  assert.deepEqual(drawn, [2]);
  // Early, the timer asks for the rest of the pause; then one draw holds both pieces.
  c.__fire(timers()[0]);
  assert.equal(c.__frame(), 0);
  assert.equal(timers().length, 1);
  c.__advance(240);
  c.__fire(timers()[0]);
  c.__frame();
  assert.deepEqual(drawn, [2, 202]);
  c.__frame(); // the next frame's start, with no time for the painting
  // Cheap draws follow each other frame by frame.
  cost = 0;
  c.__advance(300);
  c.UpdateDataChart('Price', 'ETHUSDT', '', parts[3], 'time', 'ETHUSDT', 'Kline');
  c.__frame();
  c.__frame();
  c.UpdateDataChart('Price', 'ETHUSDT', '', parts[4], 'time', 'ETHUSDT', 'Kline');
  assert.deepEqual(timers(), []);
  c.__frame();
  assert.deepEqual(drawn, [2, 202, 302, 400]);
});
