'use strict';
// The NN page's scripts with the real widget kit over a small element tree: elements keep
// their style, text, value and listeners, sizes come from their style, and what the page
// sends is recorded. The chart engine is left out: its calls are recorded.

const { loadScripts } = require('./load_script.js');

const px = (v) => (typeof v === 'string' && v.endsWith('px') ? parseFloat(v) : 0);

class Element {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.style = {};
    this.dataset = {};
    this.listeners = {};
    this.id = '';
    this.value = '';
    this._text = '';
    this.markup = null;
  }
  set textContent(t) { this._text = String(t); this.markup = null; this.children = []; }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set innerHTML(h) { this.markup = String(h); this._text = ''; this.children = []; }
  get innerHTML() { return this.markup !== null ? this.markup : this._text; }
  get firstChild() { return this.children[0] || null; }
  appendChild(c) { if (c.parentNode) c.parentNode.removeChild(c); c.parentNode = this; this.children.push(c); return c; }
  removeChild(c) { const i = this.children.indexOf(c); if (i >= 0) this.children.splice(i, 1); c.parentNode = null; return c; }
  replaceChildren() { for (const c of this.children) c.parentNode = null; this.children = []; }
  setAttribute(k, v) { this[k] = v; }
  addEventListener(type, f) { (this.listeners[type] = this.listeners[type] || []).push(f); }
  removeEventListener(type, f) { const l = this.listeners[type] || []; const i = l.indexOf(f); if (i >= 0) l.splice(i, 1); }
  dispatch(type, e = {}) { for (const f of [...(this.listeners[type] || [])]) f({ button: 0, clientX: 0, clientY: 0, ...e }); }
  click() { this.dispatch('click'); }
  get isConnected() { let e = this; while (e.parentNode) e = e.parentNode; return e.tagName === 'BODY'; }
  get selectionStart() { return this.value.length; }
  setSelectionRange() {}
  get frame() { return this.style.border ? 1 : 0; }
  get clientWidth() { return Math.max(0, px(this.style.width) - 2 * this.frame); }
  get clientHeight() { return Math.max(0, px(this.style.height) - 2 * this.frame); }
  get offsetWidth() { return px(this.style.width); }
  get offsetHeight() { return px(this.style.height); }
  get offsetTop() { return px(this.style.top); }
  get offsetLeft() { return px(this.style.left); }
  getBoundingClientRect() { return { top: 0, left: 0, width: this.offsetWidth, height: this.offsetHeight }; }
  getContext() { return new Proxy({}, { get: () => () => ({ width: 0 }) }); }
  all(pred, out = []) { for (const c of this.children) { if (pred(c)) out.push(c); c.all(pred, out); } return out; }
  byId(id) { return this.all((e) => e.id === id)[0]; }
  // No control of a question here takes the focus.
  querySelectorAll() { return []; }
  texts() { return this.all(() => true).map((e) => e._text).filter((t) => t !== ''); }
  visible() { for (let e = this; e; e = e.parentNode) if (e.style.display === 'none') return false; return true; }
}

// Types text into a field key by key and leaves it: one input event per keystroke, then the
// change and the blur, as a browser sends them.
function type(field, text) {
  keys(field, '', text);
  field.dispatch('change');
  field.dispatch('blur');
}

// Keystrokes into a field that keeps the focus: from the text start, one input event per key.
function keys(field, start, text) {
  field.value = start;
  for (const ch of String(text)) {
    field.value += ch;
    field.dispatch('input');
  }
}

// dictionaries: the page's dictionary files to load (the English one alone unless told).
function loadNNPage({ dictionaries = ['en.js'] } = {}) {
  const sent = [];
  const calls = [];
  const body = new Element('body');
  const document = {
    body,
    documentElement: { clientWidth: 1600, clientHeight: 1000 },
    createElement: (t) => new Element(t),
    createElementNS: (ns, t) => new Element(t),
    addEventListener() {},
    removeEventListener() {},
    querySelector: () => null,
  };
  const rec = (name) => (...a) => calls.push([name, ...a]);
  const ctx = loadScripts(
    ['Initialization.js', 'Tools.js', 'Icons.js', 'DesignTool.js', ...dictionaries, 'Application.js', 'ReadWS.js', 'PageNN.js'],
    {
      document,
      window: { addEventListener() {} },
      location: { hash: '', pathname: '/', search: '' },
      IsDesktopShell: true,
      MessageSend: (m) => sent.push(JSON.parse(JSON.stringify(m))),
      ChartWin: (t) => { calls.push(['ChartWin', t]); ctx.G.C.ChartType = t; },
      DrawChart: rec('DrawChart'),
      Manager_G_C_S_Display: rec('Manager_G_C_S_Display'),
      // Text widths as a canvas would give them, roughly: half the font size a letter.
      ChartTextWidth: (t, fs) => String(t).length * fs * 0.5,
      UpdateDataChart: rec('UpdateDataChart'),
      DrawArchitecturePlot: rec('DrawArchitecturePlot'),
      DrawMatrixPlot: rec('DrawMatrixPlot'),
      ReDrawMatrixPlotLimit: rec('ReDrawMatrixPlotLimit'),
    });
  ctx.G.S.TopSymbol = ['BTCUSDT', 'ETHUSDT'];
  ctx.G.GUIChartLoad = true;
  ctx.sent = sent;
  ctx.calls = calls;
  ctx.body = body;
  ctx.take = () => sent.splice(0, sent.length);
  return ctx;
}

const MLP = (name, Struct, extra = {}) => ({
  Name: name, Struct, Activation: Struct.map((_, i) => (i === 0 ? '' : 'Tanh')),
  A_W: [], A_Li: [], N_B: [], Optimization: 'Adam', RateAdam: 0.001, RateSGD: 0.1, RateExpressionOn: false,
  RateExpression: '', RateExpressionValid: true, WeightDecay: 0, ClipGradMaxNorm: 1.5996335688986918, ClipGradLoadEMA: 0.25,
  UpdateWeightEMA: [], ...extra,
});

// A stored set as the backend would send it, with what the tabs read.
function makeSet(name, over = {}) {
  return {
    Name: name,
    Description: '',
    TimeTrain: 0,
    DataTrain: [{ Symbol: 'BTCUSDT', TimeStart: Date.UTC(2024, 0, 1), TimeEnd: Date.UTC(2024, 1, 1) }],
    DataStatistic: { Symbol: 'BTCUSDT', TimeStart: Date.UTC(2024, 0, 1), TimeEnd: Date.UTC(2024, 0, 2) },
    Test: { Symbol: 'ETHUSDT', TimeStart: Date.UTC(2024, 2, 1), TimeEnd: Date.UTC(2024, 3, 1) },
    In_Capture: 1440, In_Points: 20, In_Volume: false, In_VolumeGap: 0, In_VolumeKline: 0, In_Time: false,
    Output: [{ StopSale: 1, StopBuy: 1, Gap: 1, InversePower: 1, Weight: 1, Prediction: false }],
    StatisticIn_NSamples: 100, Normalization_NSamples: 100,
    NormalizationInNeed: true, NormalizationInAuto: false, NormalizationOutNeed: false, NormalizationOutAuto: false,
    In_PN: { Px: [0.1, 0.2], Py: [0.3, 0.4] },
    EpochCount: 0, SubEpochShow: 1, TriggerAlgorithm: 'TradingSession', TriggerTSMatrixSize: 10, TriggerTSRadius: 1,
    TriggerSetBuy: -50, TriggerSetSale: 50, OutRangeFrom: -100, OutRangeTo: 100, AutoSaveTime: 10, AutoSaveEpoch: 1, Epoch: 100, Info: [],
    NN: { Type: 'MLP', MLP: { ...MLP('MLP', [60, 30, 2]), BatchSize: 16, BatchExpressionOn: false, BatchExpression: '', BatchExpressionValid: true } },
    ...over,
  };
}

// The page drawn with the given stored names, the first one (or selected) held and shown.
function drawnPage(names, { selected, tab = 'General', sets = {} } = {}) {
  const ctx = loadNNPage();
  ctx.G.Page.Name = 'NN';
  ctx.G.Page.NN.SelectedTab = tab;
  ctx.G.NN.List = names.slice();
  for (const n of names) ctx.G.NN.N[n] = { Set: sets[n] || makeSet(n) };
  if (selected !== undefined) ctx.G.Page.NN.SelectNameNN = selected;
  ctx.DrawNNPage();
  return ctx;
}

module.exports = { loadNNPage, makeSet, drawnPage, type, keys, MLP, Element };
