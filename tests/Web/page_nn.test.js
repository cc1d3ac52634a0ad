'use strict';
// The NN page over the real widget kit: the set list, the save cycle, the tabs' controls and
// what each action sends.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadNNPage, makeSet, drawnPage, type, keys, MLP } = require('./nn_fixture.js');

const nameRows = (ctx) => ctx.G.NN.DivNNList.all((e) => e.dataset.nn !== undefined);
const setWin = (ctx) => ctx.G.NN.DivNNSet;
const el = (ctx, id) => setWin(ctx).byId(id);
const types = (msgs) => msgs.map((m) => m.Type);

test('delete: the following name is selected, the one before for the last, an empty window for the only set', () => {
  for (const [names, del, after] of [
    [['a', 'b', 'c'], 'c', 'b'],
    [['a', 'b', 'c'], 'a', 'b'],
    [['a', 'b', 'c'], 'b', 'c'],
  ]) {
    const ctx = drawnPage(names, { selected: del });
    ctx.take();
    // Delete asks first, naming the set; Cancel keeps it.
    ctx.G.NN.DivNNList.byId('NNDelete').click();
    assert.ok(ctx.body.byId('NNDeleteAsk').textContent.includes(ctx.TxtWith('nn20', del)));
    ctx.body.byId('NNDeleteAskCancel').click();
    assert.equal(ctx.body.byId('NNDeleteAsk'), undefined);
    assert.deepEqual(ctx.take(), []);
    assert.equal(ctx.G.Page.NN.SelectNameNN, del);
    ctx.G.NN.DivNNList.byId('NNDelete').click();
    ctx.body.byId('NNDeleteAskYes').click();
    assert.equal(ctx.body.byId('NNDeleteAsk'), undefined);
    assert.deepEqual(ctx.take(), [{ Type: 'NNDelete', Name: del }]);
    assert.equal(ctx.G.Page.NN.SelectNameNN, after, names + ' delete ' + del);
    assert.equal(ctx.G.NN.N[del], undefined, 'the held copy is dropped');
    // The backend's list without the deleted name draws the new selection.
    ctx.WSMessageHandle.NNList_R({ NNList: names.filter((n) => n !== del) });
    assert.equal(ctx.G.Page.NN.SelectNameNN, after);
    assert.ok(setWin(ctx).byId('NNTabs'), 'the held set of the new selection is drawn');
  }
  const ctx = drawnPage(['only']);
  ctx.G.NN.DivNNList.byId('NNDelete').click();
  ctx.body.byId('NNDeleteAskYes').click();
  assert.equal(setWin(ctx).children.length, 0, 'the settings window stays empty');
  ctx.WSMessageHandle.NNList_R({ NNList: [] });
  const list = ctx.G.NN.DivNNList;
  assert.equal(list.byId('NNDelete'), undefined);
  assert.equal(list.byId('NNClone'), undefined);
  assert.ok(list.byId('NNCreate'));
  assert.equal(nameRows(ctx).length, 0);
});

test('list: names are text, never markup; a set not held is asked for; clone and create', () => {
  const evil = '<img src=x onerror=alert(1)>';
  const ctx = loadNNPage();
  ctx.G.Page.Name = 'NN';
  ctx.DrawNNPage();
  assert.deepEqual(types(ctx.take()), ['NNListTraining', 'NNList']);
  ctx.G.NN.ListTraining = ['b'];
  ctx.WSMessageHandle.NNList_R({ NNList: [evil, 'b'] });
  const rows = nameRows(ctx);
  assert.equal(rows[0].textContent, evil);
  assert.equal(rows[0].markup, null, 'set as text');
  assert.equal(ctx.body.all((e) => e.tagName === 'IMG').length, 0);
  assert.equal(ctx.G.NN.DivNNList.all((e) => e.dataset.training === 'b').length, 1, 'training mark before b');
  assert.deepEqual(ctx.take(), [{ Type: 'NNLoad', Name: evil }], 'the first name is selected and asked for');
  ctx.WSMessageHandle.NNLoad_R({ NNSet: makeSet(evil) });
  assert.equal(el(ctx, 'NNName').value, evil);
  assert.equal(ctx.body.all((e) => e.markup !== null && e.markup.includes('<img')).length, 0);
  ctx.take();
  rows[1].click();
  assert.deepEqual(ctx.take(), [{ Type: 'NNLoad', Name: 'b' }]);
  assert.equal(rows[1].style.color, ctx.G.D.C.TWinLight);
  assert.equal(rows[0].style.color, ctx.G.D.C.TWin);
  rows[0].click();
  assert.deepEqual(ctx.take(), [], 'a held set is not asked for again');
  ctx.G.NN.DivNNList.byId('NNClone').click();
  ctx.G.NN.DivNNList.byId('NNCreate').click();
  const [clone, create] = ctx.take();
  assert.deepEqual(clone, { Type: 'NNClone', Name: evil });
  assert.equal(create.Type, 'NNSetCreateDefault');
  assert.match(create.NewName, /^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}$/);
});

test('rename onto taken names appends "_d", twice when needed; the old copy is dropped', () => {
  for (const [typed, stored] of [['b', 'b_d'], ['c', 'c_d_d'], ['free', 'free']]) {
    const ctx = drawnPage(['a', 'b', 'c', 'c_d']);
    ctx.take();
    type(el(ctx, 'NNName'), typed);
    const sent = ctx.take();
    assert.deepEqual(types(sent), ['NNSave', 'NNList']);
    assert.equal(sent[0].OldName, 'a');
    assert.equal(sent[0].NNSet.Name, stored);
    assert.equal(ctx.G.Page.NN.SelectNameNN, stored);
    assert.equal(ctx.G.NN.N.a, undefined);
    assert.equal(ctx.G.NN.N[stored], undefined, 'held under the new name only after the backend answers');
  }
  const ctx = drawnPage(['a']);
  ctx.take();
  type(el(ctx, 'NNName'), '');
  assert.deepEqual(ctx.take(), [], 'a set without a name is not sent');
  assert.equal(ctx.G.NN.N.a, undefined);
});

test('"NNLoad_R" while typing redraws the open tab from the stored set; an unknown name joins the list', () => {
  const ctx = drawnPage(['a', 'b']);
  const notes = el(ctx, 'NNDescription');
  notes.value = 'typed, not yet left';
  ctx.WSMessageHandle.NNLoad_R({ NNSet: makeSet('a', { Description: 'stored' }) });
  assert.equal(el(ctx, 'NNDescription').value, 'stored', 'the uncommitted text is lost');
  assert.notEqual(el(ctx, 'NNDescription'), notes);
  ctx.WSMessageHandle.NNLoad_R({ NNSet: makeSet('a_r') });
  assert.deepEqual(ctx.G.NN.List, ['a', 'b', 'a_r']);
  assert.deepEqual(nameRows(ctx).map((r) => r.textContent), ['a', 'b', 'a_r'], 'shown before the next list');
  assert.equal(ctx.G.Page.NN.SelectNameNN, 'a', 'the selection stays');
  assert.equal(ctx.G.Page.NN.DataSetSelectList.a_r, 0);
  // The save icon shows on a save and hides again with the stored set.
  type(el(ctx, 'NNDescription'), 'x');
  assert.notEqual(el(ctx, 'NNSaveIcon').style.display, 'none');
  ctx.WSMessageHandle.NNLoad_R({ NNSet: makeSet('a') });
  assert.equal(el(ctx, 'NNSaveIcon').style.display, 'none');
});

test('tab frame: nine headers, the open tab drawn anew, a click stores the tab', () => {
  const ctx = drawnPage(['a'], { tab: 'Training' });
  const heads = setWin(ctx).byId('NNTabs').children;
  assert.deepEqual(heads.map((h) => h.textContent), ['General', 'Architecture', 'Dataset', 'Data Params', 'Data Prep', 'Convergence', 'Trigger', 'Training', 'Test']);
  assert.equal(heads[7].style.color, ctx.G.D.C.TWinLight);
  assert.ok(el(ctx, 'NNTrain'));
  heads[1].click();
  assert.equal(ctx.G.Page.NN.SelectedTab, 'Architecture');
  assert.ok(ctx.calls.some((c) => c[0] === 'DrawArchitecturePlot' && c[1] === 'a'));
  assert.equal(el(ctx, 'NNTrain'), undefined);
});

test('General: participating in auto-trading saves the bot, read-only while it works', () => {
  const ctx = drawnPage(['a']);
  ctx.G.Bot.NNWeight = ctx.NewTable();
  ctx.NNSetWin();
  ctx.take();
  el(ctx, 'NNInBot').click();
  const [m] = ctx.take();
  assert.equal(m.Type, 'BotSave');
  assert.deepEqual(m.Bot.NNWeight, { a: 1 });
  el(ctx, 'NNInBot').click();
  assert.deepEqual(ctx.take()[0].Bot.NNWeight, {});
  ctx.G.BotStatusWork = true;
  ctx.NNSetWin();
  ctx.take();
  el(ctx, 'NNInBot').click();
  assert.deepEqual(ctx.take().filter((x) => x.Type === 'BotSave'), []);
});

function archPage(NN) {
  return drawnPage(['a'], { tab: 'Architecture', sets: { a: makeSet('a', { NN }) } });
}

test('Architecture: a linked layer size reaches the layers it joins when the field is left, not while typed', () => {
  const G3 = (n) => ({ MLPr: MLP('r', [84, 30]), MLPz: MLP('z', [84, 30]), MLPh: MLP('h', [84, 30]) });
  const gru = { Type: 'GRUMLP', GRUMLP: { NIn: 60, GRU: G3(), MLP: MLP('head', [30, 2]), BatchSize: 1 } };
  let ctx = archPage(gru);
  ctx.take();
  const f = el(ctx, 'NNNet0Size1');
  keys(f, '', '24');
  const nn = ctx.G.NN.N.a.Set.NN.GRUMLP;
  assert.equal(f.value, '24');
  for (const g of ['MLPr', 'MLPz', 'MLPh']) assert.deepEqual(Array.from(nn.GRU[g].Struct), [84, 30]);
  assert.deepEqual(ctx.take(), [], 'nothing sent before the field is left');
  f.dispatch('blur');
  for (const g of ['MLPr', 'MLPz', 'MLPh']) assert.deepEqual(Array.from(nn.GRU[g].Struct), [84, 24]);
  assert.equal(nn.MLP.Struct[0], 24);
  assert.deepEqual(types(ctx.take()), ['NNSave']);
  assert.equal(el(ctx, 'NNNet0Size0'), undefined, 'the first gate layer is fixed');

  const ae = { Type: 'AEMLP', AEMLP: { NIn: 60, MLPe: MLP('e', [60, 16]), MLPd: MLP('d', [16, 60]), MLPt: MLP('t', [16, 2]), BatchSize: 1 } };
  ctx = archPage(ae);
  type(el(ctx, 'NNNet1Size0'), '8');
  const a = ctx.G.NN.N.a.Set.NN.AEMLP;
  assert.deepEqual([a.MLPe.Struct[1], a.MLPd.Struct[0], a.MLPt.Struct[0]], [8, 8, 8]);
  assert.ok(el(ctx, 'NNRatioTrade') && el(ctx, 'NNOffEncoder'));
});

test('Architecture: layer sizes kept within the neurons and weights a perceptron may have', () => {
  // 60 inputs, 2 outputs: a hidden layer of s neurons holds 62 s weights, at most 530 000.
  const cases = [['24', 24], ['0', 1], ['8000', 8000], ['9999', Math.floor(530000 / 62)], ['2.4', 2]];
  for (const [typed, kept] of cases) {
    const ctx = archPage({ Type: 'MLP', MLP: { ...MLP('m', [60, 30, 2]), BatchSize: 4 } });
    ctx.take();
    type(el(ctx, 'NNNet0Size1'), typed);
    assert.equal(el(ctx, 'NNNet0Size1').value, String(kept), typed);
    assert.deepEqual(ctx.take()[0].NNSet.NN.MLP.Struct, [60, kept, 2], typed);
  }
  // Two wide layers: the second may only grow as far as 530 000 weights allow.
  const ctx = archPage({ Type: 'MLP', MLP: { ...MLP('m', [500, 900, 10, 2]), BatchSize: 4 } });
  ctx.take();
  type(el(ctx, 'NNNet0Size2'), '9999');
  const kept = Math.floor((530000 - 500 * 900) / (900 + 2));
  assert.equal(el(ctx, 'NNNet0Size2').value, String(kept));
  assert.deepEqual(ctx.take()[0].NNSet.NN.MLP.Struct, [500, 900, kept, 2]);
  // The join of a GRU and its MLP: the gates' inputs grow with it (60 inputs + the size).
  const G3 = () => ({ MLPr: MLP('r', [160, 100]), MLPz: MLP('z', [160, 100]), MLPh: MLP('h', [160, 100]) });
  const g = archPage({ Type: 'GRUMLP', GRUMLP: { NIn: 60, GRU: G3(), MLP: MLP('head', [100, 2]), BatchSize: 1 } });
  g.take();
  type(el(g, 'NNNet0Size1'), '9999');
  const s = Number(el(g, 'NNNet0Size1').value);
  assert.ok((s + 60) * s <= 530000 && (s + 61) * (s + 1) > 530000, String(s));
  assert.deepEqual(g.take()[0].NNSet.NN.GRUMLP.GRU.MLPr.Struct, [s + 60, s]);
});

test('Architecture: layer buttons, rate and momentum rows, stabilisation level, mini-batch rounding, ΔWeight', () => {
  let ctx = archPage({ Type: 'MLP', MLP: { ...MLP('m', [60, 2]), BatchSize: 4, BatchExpressionOn: false } });
  assert.equal(el(ctx, 'NNNet0Del0'), undefined, 'two layers: no delete button');
  ctx.take();
  el(ctx, 'NNNet0Add0').click();
  const m = ctx.take()[0].NNSet.NN.MLP;
  assert.deepEqual(m.Struct, [60, 60, 2]);
  assert.deepEqual(m.Activation, ['', 'LeakyReLU', 'Tanh']);
  assert.ok(el(ctx, 'NNNet0Rate'), 'rate field of Adam');
  assert.equal(el(ctx, 'NNNet0Rate').value, '0.001');
  assert.equal(el(ctx, 'NNNet0Momentum'), undefined, 'no momentum row for Adam');
  assert.equal(el(ctx, 'NNNet0Clip').value, '50');
  for (const [p, T] of [['1', 5.0], ['100', 0.5], ['0', 0]]) {
    type(el(ctx, 'NNNet0Clip'), p);
    const got = ctx.take()[0].NNSet.NN.MLP.ClipGradMaxNorm;
    assert.ok(Math.abs(got - T) < 1e-12, p + ' -> ' + got);
  }
  ctx.NNSetWin();
  assert.equal(el(ctx, 'NNNet0ClipLoad'), undefined, 'no activity row at T = 0');
  type(el(ctx, 'NNBatch'), '2.6');
  assert.equal(ctx.take()[0].NNSet.NN.MLP.BatchSize, 3);
  ctx.WSMessageHandle.InfoGUI({ ID: 'UpdateWeightma', Data: [9, 0.5, 0.02] });
  const cells = setWin(ctx).texts();
  assert.ok(cells.includes('5e+1') && cells.includes('2e+0'), cells.join('|'));

  ctx = archPage({ Type: 'MLP', MLP: { ...MLP('m', [60, 8, 2], { Optimization: 'Nesterov', MomentumNesterov: 0.9 }), BatchSize: 4 } });
  assert.equal(el(ctx, 'NNNet0Momentum').value, '0.9');
  assert.ok(!el(ctx, 'NNNet0Del0') && el(ctx, 'NNNet0Del1') && !el(ctx, 'NNNet0Del2'), 'only a hidden layer can be deleted');
  ctx.take();
  el(ctx, 'NNNet0Del1').click();
  assert.deepEqual(ctx.take()[0].NNSet.NN.MLP.Struct, [60, 2]);
});

test('date fields: a text that is not a date keeps the time, says so on the field and sends nothing', () => {
  const ctx = drawnPage(['a'], { tab: 'DataSet' });
  const start = ctx.G.NN.N.a.Set.DataTrain[0].TimeStart;
  const fields = setWin(ctx).all((e) => e.tagName === 'INPUT' && e.maxLength === 19);
  ctx.take();
  for (const bad of ['not a date', '2024.13.01 00:00:00', '2024.02.30', '']) {
    type(fields[0], bad);
    assert.deepEqual(ctx.take(), [], bad);
    assert.equal(ctx.G.NN.N.a.Set.DataTrain[0].TimeStart, start);
    assert.equal(fields[0].value, ctx.UnixToDateF(start));
    assert.equal(fields[0].dataset.invalid, '1');
    assert.match(fields[0].style.border, /rgb\(255,0,0\)/);
  }
  type(fields[0], '2024.01.05 10:00:00');
  const [m] = ctx.take();
  assert.equal(m.Type, 'NNSave');
  assert.equal(m.NNSet.DataTrain[0].TimeStart, new Date(2024, 0, 5, 10).getTime());
  assert.equal(fields[0].dataset.invalid, undefined);
});

test('DataSet: selection after a delete, add copies the selected range', () => {
  const r = (s) => ({ Symbol: s, TimeStart: 0, TimeEnd: 3600000 });
  for (const [sel, del, after] of [[2, 2, 1], [2, 0, 1], [1, 0, 1]]) {
    const ctx = drawnPage(['a'], { tab: 'DataSet', sets: { a: makeSet('a', { DataTrain: [r('A'), r('B'), r('C')] }) } });
    ctx.G.Page.NN.DataSetSelectList.a = sel;
    ctx.NNSetWin();
    ctx.take();
    el(ctx, 'NNRangeDelete' + del).click();
    const [m] = ctx.take();
    assert.equal(m.NNSet.DataTrain.length, 2);
    assert.equal(ctx.G.Page.NN.DataSetSelectList.a, after, 'sel ' + sel + ' delete ' + del);
  }
  const ctx = drawnPage(['a'], { tab: 'DataSet' });
  assert.equal(el(ctx, 'NNRangeDelete0'), undefined, 'one entry: no delete');
  ctx.take();
  el(ctx, 'NNRangeAdd').click();
  const [m] = ctx.take();
  assert.deepEqual(m.NNSet.DataTrain[1], m.NNSet.DataTrain[0]);
  assert.equal(ctx.G.Page.NN.DataSetSelectList.a, 1);
});

test('InputOutput: previews and statistics requests, empty statistics, capture duration', () => {
  const ctx = drawnPage(['a'], { tab: 'InputOutput', sets: { a: makeSet('a', { In_Capture: 86400 }) } });
  assert.equal(el(ctx, 'NNInCaptureText').textContent, '60d 0h ');
  assert.equal(el(ctx, 'NNInVolumeGap'), undefined);
  for (const id of ['NNStatRange0', 'NNStatIncomeOrder2', 'NNStatSum', 'NNStatN']) assert.equal(el(ctx, id).textContent, '', id);
  ctx.G.C.N['CompressionA'] = {};
  ctx.G.C.N['Compressiona'] = { Name1: 'Compression', Name2: 'a' };
  ctx.G.C.N['OutDataSingleBa0'] = { Name1: 'OutDataSingleB', Name2: 'a', Name3: '0' };
  ctx.take();
  el(ctx, 'NNStatRefresh').click();
  assert.deepEqual(ctx.take(), [{ Type: 'GeneratorInputData', NameNN: 'a' }, { Type: 'GeneratorOutputData', NameNN: 'a', SelectOutput: -1 }]);
  assert.deepEqual(Object.keys(ctx.G.C.N), ['CompressionA']);
  el(ctx, 'NNOutPreview0').click();
  assert.deepEqual(ctx.take(), [{ Type: 'GeneratorOutputData', NameNN: 'a', SelectOutput: 0 }]);
  ctx.WSMessageHandle.OutputDataStatistic({ NameNN: 'a', StatisticOut: { IncomeOrder_Max: 12.34, IncomeOrder_Min: 1, IncomeOrder_Avg: 2, IncomeOrder_Sum: 1234.5, IncomeOrder_N: 7 } });
  assert.equal(el(ctx, 'NNStatIncomeOrder0').textContent, '12.3%');
  assert.equal(el(ctx, 'NNStatSum').textContent, '1.23e+3');
  assert.equal(el(ctx, 'NNStatN').textContent, '7');
  assert.equal(el(ctx, 'NNSaveIcon').style.display, 'none');
  el(ctx, 'NNOutAdd').click();
  assert.equal(ctx.take()[0].NNSet.Output.length, 2);
});

test('Preparation: refresh requests, output rows only when predicting, volume curve only with volume', () => {
  let ctx = drawnPage(['a'], { tab: 'Preparation' });
  assert.equal(el(ctx, 'NNNormOut'), undefined);
  assert.equal(el(ctx, 'NNCurveVN' + 'Y0'), undefined);
  assert.equal(el(ctx, 'NNNormIn').style.background, ctx.G.D.C.Attention, 'needed: attention colour');
  assert.ok(el(ctx, 'NNCurvePNY1'));
  assert.equal(el(ctx, 'NNCurvePNChart'), undefined, 'no chart series: control points only');
  ctx.take();
  el(ctx, 'NNNormIn').click();
  assert.deepEqual(ctx.take(), [{ Type: 'NormalizationIn', NameNN: 'a' }]);
  type(el(ctx, 'NNCurvePNX0'), '-0.5');
  assert.deepEqual(ctx.take()[0].NNSet.In_PN.Px, [-0.5, 0.2]);
  ctx = drawnPage(['a'], { tab: 'Preparation', sets: { a: makeSet('a', { In_Volume: true, In_VN: { Chart_DensityX: [0, 1], Chart_DensityY: [1, 2], Chart_NormX: [0, 1], Chart_NormY: [0, 1] },
    Output: [{ Prediction: true, P_Px: [1], P_Py: [2] }] }) } });
  assert.ok(el(ctx, 'NNCurveVNChart'));
  assert.ok(el(ctx, 'NNCurveP0Y0'));
  ctx.take();
  el(ctx, 'NNNormOut').click();
  assert.deepEqual(ctx.take(), [{ Type: 'NormalizationOut', NameNN: 'a' }]);
});

test('Convergence: "-" without points, epoch division kept whole within 0..1000000 when left, points charted', () => {
  let ctx = drawnPage(['a'], { tab: 'Convergence', sets: { a: makeSet('a', { SubEpochShow: 100 }) } });
  for (const k of ['Average', 'Buy', 'Sale', 'Prediction_Price', 'Prediction_Time', 'Decoder']) assert.equal(el(ctx, 'NNConv' + k).textContent, '-');
  const f = el(ctx, 'NNSubEpoch');
  ctx.take();
  // Typed text stays as typed while the field has the focus.
  for (const [start, text] of [['', '2.5'], ['', ''], ['10', '0']]) {
    keys(f, start, text);
    assert.equal(f.value, start + text);
  }
  assert.deepEqual(ctx.take(), []);
  // 0: only the run's last lesson draws a point.
  for (const [typed, kept] of [['0', 0], ['2.5', 3], ['2000000', 1000000], ['100', 100]]) {
    type(f, typed);
    assert.equal(f.value, String(kept), typed);
    assert.equal(ctx.take()[0].NNSet.SubEpochShow, kept, typed);
  }
  // A cleared field brings its value back and sends nothing.
  type(f, '');
  assert.equal(f.value, '100');
  assert.deepEqual(ctx.take(), []);
  ctx = drawnPage(['a'], { tab: 'Convergence', sets: { a: makeSet('a', { Convergence: { Buy: { Error: [1, 0.5, 2, 0.25] } } }) } });
  assert.equal(el(ctx, 'NNConvBuy').textContent, '0.250000');
  assert.ok(ctx.calls.some((c) => c[0] === 'UpdateDataChart' && c[1] === 'ConvergenceBuy' && c[2] === 'a' && c[5] === 'iteration' && c[6] === 'convergence'));
});

test('Convergence: the epochs passed and the families\' errors follow a run\'s points as the chart gets them', () => {
  const stored = makeSet('a', { EpochCount: 2, Convergence: { Buy: { Error: [1, 0.5, 2, 0.25] }, Average: { Error: [2, 0.75] } } });
  const ctx = drawnPage(['a', 'b'], { tab: 'Convergence', sets: { a: stored } });
  const shown = () => ['NNEpochCount', 'NNConvAverage', 'NNConvBuy', 'NNConvSale'].map((id) => el(ctx, id).textContent);
  assert.deepEqual(shown(), ['2.00', '0.750000', '0.250000', '-']);
  // The chart store as it stands after points of a run: the stored ones and newer.
  const point = (key, name, V) => {
    ctx.G.C.N['Convergence' + key + name] = { Data: { N: V.length / 2, W: 2, V } };
    ctx.WSMessageHandle.DataForChart_R({ Name1: 'Convergence' + key, Name2: name, Name3: '', Data: V.slice(-2), Xunit: 'iteration', Yunit: 'convergence', Info: '' });
  };
  for (const [key, name, V, after] of [
    ['Buy', 'a', [1, 0.5, 2, 0.25, 2.5, 0.125], ['2.50', '0.750000', '0.125000', '-']],
    ['Sale', 'a', [2.5, 0.3], ['2.50', '0.750000', '0.125000', '0.300000']],
    // Another set's run, and a chart behind what is stored, change nothing.
    ['Buy', 'b', [9, 0.01], ['2.50', '0.750000', '0.125000', '0.300000']],
    ['Average', 'a', [1, 0.9], ['2.50', '0.750000', '0.125000', '0.300000']],
    ['Average', 'a', [1, 0.9, 2, 0.75, 3, 0.5], ['3.00', '0.500000', '0.125000', '0.300000']],
  ]) {
    point(key, name, V);
    assert.deepEqual(shown(), after, key + ' ' + name + ' ' + V);
  }
});

test('Trigger: manual bounds, best cell, slider scale and limit ordering', () => {
  let ctx = drawnPage(['a'], { tab: 'Trigger', sets: { a: makeSet('a', { TriggerAlgorithm: 'Manual' }) } });
  ctx.take();
  for (const [id, t, v] of [['NNTriggerBuy', '5', 0], ['NNTriggerBuy', '-250', -100], ['NNTriggerSale', '130', 100], ['NNTriggerSale', '-3', 0]]) {
    type(el(ctx, id), t);
    const [m] = ctx.take();
    assert.equal(m.NNSet[id === 'NNTriggerBuy' ? 'TriggerSetBuy' : 'TriggerSetSale'], v, t);
    assert.equal(el(ctx, id).value, String(v));
  }
  const cell = (Income, NOrder, NTS) => ({ TriggerBuy: -10.04, TriggerSale: 20, Income, NOrder, NTS });
  const M = [[cell(0, 12, 5), cell(1000, 3, 1)], [cell(10, 4, 2), cell(500, 6, 3)]];
  ctx = drawnPage(['a'], { tab: 'Trigger', sets: { a: makeSet('a', { TriggerTSMatrix: M, TriggerTSBestBi: 0, TriggerTSBestSi: 0 }) } });
  assert.equal(el(ctx, 'NNBestSeries').textContent, '2.4');
  assert.equal(el(ctx, 'NNBestBuy').textContent, '-10.0');
  assert.equal(el(ctx, 'NNMaxIncome').textContent, '1.00e+3');
  assert.ok(ctx.calls.some((c) => c[0] === 'DrawMatrixPlot' && c[1] === 'a' && c[2] === 'TradingSession'));
  const sc = ctx.NNSliderScale(0, 1000);
  assert.equal(sc.E, 3);
  assert.equal(sc.value(0.5), 125);
  assert.equal(ctx.NNSliderScale(0, 0.5).E, 1);
  assert.equal(ctx.NNSliderScale(0, 0.5).value(0.3), 0.15);
  const [lo, hi] = ctx.NNLimitOrder(900, 100, 'min');
  assert.ok(lo < hi && hi === 100 && hi - lo < 1e-10);
  ctx.calls.length = 0;
  type(el(ctx, 'NNLimitMin'), '2000');
  const redraw = ctx.calls.find((c) => c[0] === 'ReDrawMatrixPlotLimit');
  assert.ok(redraw[1] < redraw[2] && redraw[2] === 1000, 'the lower limit stops below the upper one');
});

test('counts a set keeps only within its bounds are shown and sent as such', () => {
  // An epoch count of 0 only searches the triggers.
  for (const [tab, id, key, lo, hi] of [['Training', 'NNEpoch', 'Epoch', 0, 1000], ['Trigger', 'NNMatrixSize', 'TriggerTSMatrixSize', 1, 300], ['Preparation', 'NNNormSamples', 'Normalization_NSamples', 1, 1000]]) {
    const ctx = drawnPage(['a'], { tab });
    for (const [typed, kept] of [['5000', hi], ['0', lo], [String(hi - 0.4), hi], ['250', 250]]) {
      ctx.take();
      const f = el(ctx, id);
      type(f, typed);
      assert.equal(f.value, String(kept), id + ' ' + typed);
      assert.equal(ctx.take()[0].NNSet[key], kept, id + ' ' + typed);
    }
  }
  // The search radius is a share of the matrix: 0 .. 1.
  const ctx = drawnPage(['a'], { tab: 'Trigger' });
  for (const [typed, kept] of [['0.25', 0.25], ['1.5', 1], ['0', 0]]) {
    ctx.take();
    type(el(ctx, 'NNMatrixRadius'), typed);
    assert.equal(el(ctx, 'NNMatrixRadius').value, String(kept), typed);
    assert.equal(ctx.take()[0].NNSet.TriggerTSRadius, kept, typed);
  }
});

test('InputOutput: capture window, points and statistics samples kept within the backend\'s bounds', () => {
  // The set holds 1440 candles and 20 points; the window must hold more candles than points.
  const cases = [
    ['NNInCapture', 'In_Capture', '2000000', 1000000], ['NNInCapture', 'In_Capture', '5', 21], ['NNInCapture', 'In_Capture', '600', 600],
    ['NNInPoints', 'In_Points', '1', 2], ['NNInPoints', 'In_Points', '5000', 1000], ['NNInPoints', 'In_Points', '1000', 1000], ['NNInPoints', 'In_Points', '30', 30],
    ['NNStatSamples', 'StatisticIn_NSamples', '0', 1], ['NNStatSamples', 'StatisticIn_NSamples', '2000000', 1000000],
  ];
  for (const [id, key, typed, kept] of cases) {
    const ctx = drawnPage(['a'], { tab: 'InputOutput' });
    ctx.take();
    type(el(ctx, id), typed);
    assert.equal(el(ctx, id).value, String(kept), id + ' ' + typed);
    assert.equal(ctx.take().find((m) => m.Type === 'NNSave').NNSet[key], kept, id + ' ' + typed);
  }
});

test('a refused save: the reason in the page\'s words next to its set until the next edit, the stored set shown', () => {
  const ctx = drawnPage(['a', 'b'], { tab: 'InputOutput' });
  const note = () => setWin(ctx).all((e) => e.id === 'NNRefused')[0];
  const icon = () => el(ctx, 'NNSaveIcon');
  type(el(ctx, 'NNInPoints'), '30');
  assert.equal(icon().style.display, '');
  const why = { Name: 'a', Text: 'NN set In_Capture = 2000000 outside [21, 1000000]', Reason: 'Bound', Field: 'In_Capture', Value: '2000000', Min: '21', Max: '1000000' };
  const text = 'Data Range [min]: 2000000 is outside the allowed range [21, 1000000].';
  ctx.WSMessageHandle.InfoGUI({ ID: 'NNSave', Data: why });
  assert.equal(note().textContent, text);
  assert.equal(note().style.color, ctx.G.D.C.Attention);
  assert.equal(icon().style.display, 'none');
  ctx.WSMessageHandle.NNLoad_R({ Type: 'NNLoad_R', NNSet: makeSet('a') });
  assert.equal(el(ctx, 'NNInPoints').value, '20', 'the stored set');
  assert.equal(note().textContent, text, 'still shown with the stored set');
  // Another set's refusal is not this one's; the next edit of this set ends the note.
  ctx.WSMessageHandle.InfoGUI({ ID: 'NNClone', Data: { Name: 'b', Text: 'other' } });
  assert.equal(note(), undefined);
  ctx.WSMessageHandle.InfoGUI({ ID: 'NNSave', Data: why });
  ctx.take();
  type(el(ctx, 'NNInPoints'), '25');
  assert.equal(ctx.take()[0].NNSet.In_Points, 25);
  assert.equal(note(), undefined);
});

test('Training and Test: buttons send their requests, progress lines in order', () => {
  const ctx = drawnPage(['a'], { tab: 'Training' });
  ctx.G.C.N['ConvergenceBuya'] = {};
  ctx.take();
  el(ctx, 'NNReset').click();
  assert.deepEqual(ctx.take(), [{ Type: 'NNClearTraining', NameNN: 'a' }]);
  assert.equal(ctx.G.C.N['ConvergenceBuya'], undefined, 'convergence series gone before the answer');
  el(ctx, 'NNTrain').click();
  assert.deepEqual(ctx.take(), [{ Type: 'NNStartTrain', NameNN: 'a' }]);
  ctx.G.NN.ListTraining = ['a'];
  ctx.NNSetWin();
  assert.equal(el(ctx, 'NNTrain').textContent, 'Stop');
  ctx.take();
  el(ctx, 'NNTrain').click();
  assert.deepEqual(ctx.take(), [{ Type: 'CancelProcess', NameProcess: 'TraineNNa' }]);
  ctx.WSMessageHandle.InfoGUI({ ID: 'Traina', Data: [{ Name1: 'GeneratorIn', Name2: 'ETHUSDT', Data: 40 }, { Name1: 'TrainProgress', Name2: '', Data: 12 }, { Name1: 'Other' }] });
  const lines = el(ctx, 'NNProgress').children.map((c) => c.textContent);
  assert.deepEqual(lines, ['Input Data ETHUSDT. Completed 40%', 'Training. Completed 12%', '']);
  type(el(ctx, 'NNEpoch'), '7.6');
  assert.equal(ctx.take()[0].NNSet.Epoch, 8);

  el(ctx, 'NNTabs').children[8].click();
  ctx.G.C.N['OrderPricea'] = {};
  ctx.take();
  el(ctx, 'NNTest').click();
  assert.deepEqual(ctx.take(), [{ Type: 'TestingTrainedNN', NameNN: 'a' }]);
  assert.equal(ctx.G.C.N['OrderPricea'], undefined);
  assert.equal(el(ctx, 'NNTest').textContent, 'Stop');
  el(ctx, 'NNTest').click();
  assert.deepEqual(ctx.take(), [{ Type: 'CancelProcess', NameProcess: 'TestingNNa' }]);
  assert.equal(el(ctx, 'NNTest').textContent, 'Start');
  ctx.WSMessageHandle.InfoGUI({ ID: 'Testa', Data: [{ Name1: 'TestingIncome', Data: 3.14159 }, { Name1: 'TestingCompleted' }] });
  assert.deepEqual(el(ctx, 'NNProgress').children.map((c) => c.textContent), ['Income 3.1 %.', ctx.G.L.en.nnv030]);
  // A run that ends by itself: its completion record gives the button back its Start.
  el(ctx, 'NNTest').click();
  assert.equal(el(ctx, 'NNTest').textContent, 'Stop');
  ctx.WSMessageHandle.InfoGUI({ ID: 'Testa', Data: [{ Name1: 'TestingProgress', Data: 50 }] });
  assert.equal(el(ctx, 'NNTest').textContent, 'Stop');
  ctx.WSMessageHandle.InfoGUI({ ID: 'Testa', Data: [{ Name1: 'TestingNOrder', Data: 60 }, { Name1: 'TestingCompleted' }] });
  assert.equal(el(ctx, 'NNTest').textContent, 'Start');
  assert.deepEqual([...ctx.G.NN.ListTasting], []);
  ctx.take();
  el(ctx, 'NNTest').click();
  assert.deepEqual(ctx.take(), [{ Type: 'TestingTrainedNN', NameNN: 'a' }], 'the next click starts a new test');
});

test('rename: a list taken before the save was stored keeps the new name selected; a failed store selects the old', () => {
  for (const [answer, selected] of [['b', 'b'], ['a', 'a']]) {
    const ctx = drawnPage(['a', 'c']);
    type(el(ctx, 'NNName'), 'b');
    ctx.take();
    // The page's own list request answered before the save was stored.
    ctx.WSMessageHandle.NNList_R({ NNList: ['a', 'c'] });
    assert.equal(ctx.G.Page.NN.SelectNameNN, 'b', 'not the first name of the stale list');
    ctx.WSMessageHandle.NNList_R({ NNList: answer === 'b' ? ['b', 'c'] : ['a', 'c'] });
    ctx.WSMessageHandle.NNLoad_R({ NNSet: makeSet(answer) });
    assert.equal(ctx.G.Page.NN.SelectNameNN, selected);
    assert.equal(el(ctx, 'NNName').value, selected, 'the stored set is drawn');
    assert.equal(ctx.G.NN.Renamed, undefined);
  }
});

test('a refusal is worded by the dictionary of the page\'s language from the parts the backend sends', () => {
  const { LoadScripts } = require('./support/load.js');
  const c = LoadScripts(['Initialization', 'Tools', 'DesignTool', 'PageNN', 'ru', 'en']);
  const r = (over) => ({ Name: 'A', Text: 'English line of the backend', ...over });
  const cases = [
    // parts, Russian, English
    [{ Reason: 'Bound', Field: 'In_Points', Value: '1', Min: '2', Max: '1000' },
      'Количество точек: 1 вне допустимого диапазона [2, 1000].', 'Point Count: 1 is outside the allowed range [2, 1000].'],
    [{ Reason: 'Bound', Field: 'NChartPoint', Value: '0', Min: '1', Max: '1000' },
      'NChartPoint: 0 вне допустимого диапазона [1, 1000].', 'NChartPoint: 0 is outside the allowed range [1, 1000].'],
    [{ Reason: 'Layer', Field: 'MLP', Layer: '1', Value: '0', Min: '1', Max: '100000' },
      'MLP, слой 2: 0 нейронов, допустимо от 1 до 100000.', 'MLP, layer 2: 0 neurons, allowed from 1 to 100000.'],
    [{ Reason: 'Symbol', Field: 'DataTrain', Symbol: 'eth usdt' },
      'Набор данных для обучения: «eth usdt» не является допустимой парой.', 'Training Dataset: "eth usdt" is not a valid pair.'],
    [{ Reason: 'Training' }, 'НС обучается: сначала остановите обучение.', 'The set is training: stop its run first.'],
    [{ Reason: 'NoData' }, 'Нет истории цен для пары НС.', 'No price history for the set\'s pair.'],
    [{ Reason: 'Network', Value: '512', Min: '0', Max: '256' }, 'Сети нужно 512 МиБ или больше, допустимо до 256 МиБ: меньше слоёв или нейронов, или меньше точек.',
      'The network needs 512 MiB or more, at most 256 MiB allowed: fewer or smaller layers, or fewer points.'],
    // An older backend, or a reason without parts: the general text, never the English line.
    [{}, 'Программа отклонила запрос; причина в её журнале.', 'The program refused the request; the reason is in its log.'],
    [{ Reason: 'Something new' }, 'Программа отклонила запрос; причина в её журнале.', 'The program refused the request; the reason is in its log.'],
  ];
  for (const [parts, ru, en] of cases) {
    c.G.S.L = 'ru';
    assert.equal(c.NNRefusalText(r(parts)), ru, JSON.stringify(parts));
    c.G.S.L = 'en';
    assert.equal(c.NNRefusalText(r(parts)), en, JSON.stringify(parts));
  }
});
