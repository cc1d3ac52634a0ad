'use strict';
// What the page shows when the backend could not store or read: the notices under the main
// menu (failed saves, the bot's record, damaged databases, a read-only db/) and the NN page's
// note of a set or a training result that was not stored, in both languages.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadNNPage, makeSet } = require('./nn_fixture.js');

// The page with both dictionaries, in lang.
function loadPage(lang) {
  const ctx = loadNNPage({ dictionaries: ['ru.js', 'en.js'] });
  ctx.G.S.L = lang;
  return ctx;
}

const notices = (ctx) => ctx.body.all((e) => e.dataset.notice !== undefined).map((e) => [e.dataset.notice, e.textContent]);
const D = (ctx) => ctx.G.L[ctx.G.S.L];
const fill = (text, ...v) => text.replace(/\{(\d)\}/g, (a, i) => v[i]);

test('a failed save, the bot\'s record and damaged databases are named under the main menu in the page\'s language', () => {
  for (const lang of ['en', 'ru']) {
    const ctx = loadPage(lang);
    const d = D(ctx);
    ctx.G.Page.Name = 'NN';
    ctx.G.NN.List = [];
    ctx.DrawNNPage();
    assert.deepEqual(notices(ctx), [], lang + ': nothing to tell');
    ctx.WSMessageHandle.InfoGUI({ ID: 'GUISettingsSave', Data: { Text: 'write: No space left on device', Reason: 'NoSpace' } });
    ctx.WSMessageHandle.InfoGUI({ ID: 'BotStore', Data: { Text: 'open db/Bot.db: Read-only file system', Reason: 'ReadOnly' } });
    ctx.WSMessageHandle.InfoGUI({ ID: 'DBTrouble', Data: [
      { File: 'db/NN.db', Reason: 'Damaged', Text: 'db/NN.db: checksum error' },
      { File: 'db/Bot.db', Reason: 'Unreadable', Text: 'open db/Bot.db: Is a directory' },
      { File: 'db/', Reason: 'ReadOnly', Text: '' },
    ] });
    assert.deepEqual(notices(ctx), [
      ['DBTroubledb/NN.db', fill(d.dbs20, 'db/NN.db', d.dbs32)],
      ['DBTroubledb/Bot.db', fill(d.dbs21, 'db/Bot.db', d.dbs31)],
      ['DBTroubledb/', d.dbs22],
      ['GUISettingsSave', fill(d.dbs11, d.dbs01)],
      ['BotStore', fill(d.dbs14, d.dbs02)],
    ], lang);
    const box = ctx.body.byId('StoreNotice');
    for (const line of box.all((e) => e.dataset.notice !== undefined)) assert.equal(line.style.color, ctx.G.D.C.Attention, lang);
    // A redraw of the page keeps them; the bot's record stored again ends its notice.
    ctx.DrawNNPage();
    ctx.WSMessageHandle.InfoGUI({ ID: 'BotStore', Data: { Text: '', Reason: '' } });
    assert.equal(notices(ctx).length, 4, lang);
    // Closed by the user: gone until its text changes.
    ctx.body.all((e) => e.dataset.close === 'DBTroubledb/NN.db')[0].click();
    assert.deepEqual(notices(ctx).map(([k]) => k), ['DBTroubledb/Bot.db', 'DBTroubledb/', 'GUISettingsSave'], lang);
    // The settings saved again: the old failure is over until the answer says otherwise.
    ctx.GUISettingsSave();
    assert.equal(ctx.sent.at(-1).Type, 'GUISettingsSave');
    assert.deepEqual(notices(ctx).map(([k]) => k), ['DBTroubledb/Bot.db', 'DBTroubledb/'], lang);
    // The file text is set as text: a name with markup stays as it came.
    ctx.WSMessageHandle.InfoGUI({ ID: 'DBTrouble', Data: [{ File: '<b>x</b>', Reason: 'Damaged', Text: '' }] });
    const line = ctx.body.all((e) => e.dataset.notice === 'DBTrouble<b>x</b>')[0];
    assert.equal(line.textContent, fill(d.dbs20, '<b>x</b>', d.dbs35));
    assert.ok(line.all((e) => e.markup !== null).length === 0, 'no markup');
  }
});

test('stored records refused at their load for their bounds are named with the defaults used; a save of the settings or charts ends its notice', () => {
  for (const lang of ['en', 'ru']) {
    const ctx = loadPage(lang);
    const d = D(ctx);
    // Told while the page loads, before any page is drawn.
    ctx.WSMessageHandle.InfoGUI({ ID: 'GUISettingsLoad', Data: { Text: 'GUI settings L "xx" is neither en nor ru', Reason: 'Bounds' } });
    ctx.WSMessageHandle.InfoGUI({ ID: 'GUIChartLoad', Data: { Text: 'GUIChart series "Junk" is no chart of the page', Reason: 'Bounds' } });
    ctx.WSMessageHandle.InfoGUI({ ID: 'BotLoad', Data: { Text: 'bot AttentionCode holds 10001 entries, more than 10000', Reason: 'Bounds' } });
    ctx.WSMessageHandle.InfoGUI({ ID: 'DBTrouble', Data: [{ File: 'db/NN.db', Reason: 'Damaged', Text: '' }] });
    ctx.G.Page.Name = 'NN';
    ctx.G.NN.List = [];
    ctx.DrawNNPage();
    assert.deepEqual(notices(ctx), [
      ['DBTroubledb/NN.db', fill(d.dbs20, 'db/NN.db', d.dbs32)],
      ['GUISettingsLoad', d.dbs40],
      ['GUIChartLoad', d.dbs41],
      ['BotLoad', d.dbs42],
    ], lang);
    // Each save replaces its record: the notice of its load is over.
    ctx.GUISettingsSave();
    ctx.GUIChartSave();
    assert.deepEqual(notices(ctx).map(([k]) => k), ['DBTroubledb/NN.db', 'BotLoad'], lang);
  }
});

test('NN refusals of a store: the set, the training result and the triggers, by cause, in both languages', () => {
  for (const lang of ['en', 'ru']) {
    const ctx = loadPage(lang);
    const d = D(ctx);
    const cases = [
      [{ Reason: 'NoSpace' }, fill(d.nnr13, d.dbs01)],
      [{ Reason: 'ReadOnly' }, fill(d.nnr13, d.dbs02)],
      [{ Reason: 'NoSpace', Field: 'Run' }, fill(d.nnr14, d.dbs01)],
      [{ Reason: 'Store', Field: 'Run' }, fill(d.nnr14, d.dbs03)],
      [{ Reason: 'ReadOnly', Field: 'Triggers' }, fill(d.nnr15, d.dbs02)],
      [{ Reason: 'Training' }, d.nnr01],
      [{ Reason: '' }, d.nnr00],
    ];
    for (const [r, text] of cases) assert.equal(ctx.NNRefusalText({ Name: 'a', Text: 'x', ...r }), text, lang + ' ' + JSON.stringify(r));
  }
});

test('a training run whose result was not stored: the reason next to the set on the NN page', () => {
  const ctx = loadPage('ru');
  const d = D(ctx);
  ctx.G.Page.Name = 'NN';
  ctx.G.Page.NN.SelectedTab = 'Training';
  ctx.G.NN.List = ['a'];
  ctx.G.NN.N.a = { Set: makeSet('a') };
  ctx.DrawNNPage();
  ctx.WSMessageHandle.InfoGUI({ ID: 'NNStartTrain', Data: { Name: 'a', Text: 'NN set run not stored: write: No space left on device', Reason: 'NoSpace', Field: 'Run' } });
  const note = ctx.G.NN.DivNNSet.all((e) => e.id === 'NNRefused')[0] || ctx.G.NN.DivNNList.all((e) => e.id === 'NNRefused')[0];
  assert.ok(note, 'the note is shown');
  assert.equal(note.textContent, fill(d.nnr14, d.dbs01));
  assert.equal(note.style.color, ctx.G.D.C.Attention);
});
