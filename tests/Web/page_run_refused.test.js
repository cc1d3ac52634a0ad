'use strict';
// Runs that cannot learn, refused before they start: the NN page's note next to the set (input
// curves to fit, a range without rows, a run without a lesson) and the bot's attention line for
// a set that cannot run, in both languages.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadNNPage, makeSet } = require('./nn_fixture.js');
const { loadScripts } = require('./load_script.js');

const fill = (text, ...v) => text.replace(/\{(\d)\}/g, (a, i) => v[i]);

test('a training or test refused before it starts: the reason next to the set, in the page\'s language', () => {
  for (const lang of ['en', 'ru']) {
    const ctx = loadNNPage({ dictionaries: ['ru.js', 'en.js'] });
    ctx.G.S.L = lang;
    const d = ctx.G.L[lang];
    ctx.G.Page.Name = 'NN';
    ctx.G.Page.NN.SelectedTab = 'Training';
    ctx.G.NN.List = ['a'];
    ctx.G.NN.N.a = { Set: makeSet('a') };
    ctx.DrawNNPage();
    const cases = [
      ['NNStartTrain', { Text: 'NN set input curves need fitting: In_TN, In_VN', Reason: 'CurvesNeedFitting', Field: 'In_TN, In_VN' },
        fill(d.nnr30, 'In_TN, In_VN')],
      ['TestingTrainedNN', { Text: 'NN set input curves need fitting: In_TN', Reason: 'CurvesNeedFitting', Field: 'In_TN' },
        fill(d.nnr30, 'In_TN')],
      ['NNStartTrain', { Text: 'NN set DataTrain ranges give no row', Reason: 'NoRows', Field: 'DataTrain' }, fill(d.nnr31, d.nnds010)],
      ['TestingTrainedNN', { Text: 'NN set Test range gives no row', Reason: 'NoRows', Field: 'Test' }, fill(d.nnr31, d.nn10)],
      ['NNStartTrain', { Text: 'NN set run ended with no lesson', Reason: 'NoLesson', Field: 'Epoch' }, fill(d.nnr32, d.nnl070)],
    ];
    for (const [id, why, text] of cases) {
      ctx.WSMessageHandle.InfoGUI({ ID: id, Data: { Name: 'a', ...why } });
      const note = ctx.G.NN.DivNNSet.all((e) => e.id === 'NNRefused')[0] || ctx.G.NN.DivNNList.all((e) => e.id === 'NNRefused')[0];
      assert.ok(note, lang + ' ' + why.Text + ': the note is shown');
      assert.equal(note.textContent, text, lang + ' ' + why.Text);
      assert.ok(!/\{\d\}/.test(note.textContent), lang + ': every part filled in');
      assert.equal(note.style.color, ctx.G.D.C.Attention);
    }
  }
});

test('the bot refused a set that cannot run or is stored out of bounds: its attention line and the open orders it left, in both languages', () => {
  const c = loadScripts(['Initialization.js', 'Tools.js', 'DesignTool.js', 'PageTrade.js', 'ru.js', 'en.js']);
  for (const lang of ['en', 'ru']) {
    c.G.S.L = lang;
    const d = c.G.L[lang];
    assert.equal(c.AttentionText(2100), d.ta0421, lang);
    assert.equal(c.AttentionText(2300), d.ta0423, lang);
    c.G.BotStatusWork = false;
    c.G.I_Data.BotStart = { Reason: 'SetCannotRun', Symbol: 'ETHUSDT', OpenOrders: 2 };
    for (const code of [2100, 2300])
      assert.equal(c.BotOpenOrdersText({ AttentionCode: [code] }), fill(d.ta050, 2, 'ETHUSDT'), lang + ' ' + code);
    assert.equal(c.BotOpenOrdersText({ AttentionCode: [] }), undefined, lang + ': no refusal, nothing to tell');
  }
});
