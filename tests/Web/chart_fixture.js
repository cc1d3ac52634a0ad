'use strict';
// The chart scripts in a vm context with the page state they read, the program's own
// dictionaries, and small stand-ins for the kit functions they call outside drawing.

const { loadScripts } = require('./load_script.js');

const Palette = [[0, 0, 0], [85, 85, 85], [170, 170, 170], [255, 255, 255], [255, 0, 0], [255, 127, 0],
  [255, 255, 0], [0, 255, 0], [0, 255, 255], [0, 127, 255], [0, 0, 255], [127, 0, 255], [255, 0, 255]];

function makeG() {
  const grey = (l) => 'hsl(0,0%,' + l + '%)';
  return {
    L: {},
    Page: {
      Name: 'Trade',
      NN: { SelectedTab: 'General', SelectNameNN: '', DataSetSelectList: {}, MatrixPlotTypeValue: 'Income' },
      Trade: { SelectedTabL: 'Bot', SelectedTabR: 'AutoTrading' },
      Settings: { SelectedTab: 'General' },
      ChartSet: false, AddPriceChart: [], ChartSetUpDate: true,
    },
    S: { L: 'en' },
    D: {
      C: { WinFon: grey(40), TWin: grey(5), TWinLight: grey(65), Frame: grey(35), ChartBox: grey(65), Icon: grey(65),
        ButtonFon: grey(25), Buy: 'rgb(100,50,50)', Sale: 'rgb(50,85,50)', Black: 'rgb(0,0,0)', Palette },
      S: { Name: 'Inter', Tab: 6, FontSizeNormal: 16, ContFontSizeNormal: 19, FrameSize: 1, GapIn: 6, GapWin: 6,
        ScrollThickness: 9, SideWinW: 370 },
    },
    I: {},
    F: {},
    TimerIdPriceSubscribe: {},
    C: {
      ActiveСursor: {},
      S: { Display: [], DisplayAll: [], WAutoScale: 0.8, HMin: 5, GapMinW: 3, DotRadius: 4, MinData: 20,
        Kline_MinWidth: 6, Kline_Gap: 1 },
      N: {},
    },
    GUIChart: {},
    GUIChartLoad: true,
    NN: { N: {}, ListTasting: [] },
    Bot: { Symbol: 'ETHUSDT' },
    BotStatusWork: false,
  };
}

function pad(n) { return n < 10 ? '0' + n : String(n); }

// Chart scripts with a fresh G; `sent` collects what the stand-ins would send.
function loadCharts(extra = {}) {
  const sent = [];
  const ctx = loadScripts(['ru.js', 'en.js', 'ChartStandard.js', 'ChartTrigger.js', 'ChartArchitecture.js'], {
    G: makeG(),
    DeletePrice: (s) => sent.push(['DeletePrice', s]),
    GetPrice: (s, f) => sent.push(['GetPrice', s, f]),
    GUIChartSave: () => sent.push(['GUIChartSave']),
    UnixToDate: (ms) => {
      const d = new Date(ms);
      return { date: d.getUTCFullYear() + '.' + pad(d.getUTCMonth() + 1) + '.' + pad(d.getUTCDate()),
        time: pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds()) };
    },
    DurationMsToDate: (ms) => String(ms) + 'ms',
    CanvasRoundRect: () => {},
    ...extra,
  });
  ctx.__sent = sent;
  return ctx;
}

// Flat candles [t, o, h, l, c] of one minute from t0.
function candles(t0, n, f = (i) => 100 + i) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const p = f(i);
    out.push(t0 + i * 60000, p, p + 1, p - 1, p + 0.5);
  }
  return out;
}

// Tuples of a data set as plain arrays.
function tuples(d) {
  const out = [];
  for (let i = 0; i < d.N; i++) out.push(Array.from(d.V.subarray(i * d.W, (i + 1) * d.W)));
  return out;
}

// A canvas context that records the calls a test looks at.
function recordingContext() {
  const calls = [];
  const rec = (name) => (...a) => calls.push([name, ...a]);
  const ctx = { calls, fillStyle: '', strokeStyle: '', lineWidth: 1, lineCap: '', font: '' };
  for (const n of ['beginPath', 'moveTo', 'lineTo', 'arc', 'stroke', 'fill', 'fillRect', 'strokeRect', 'clearRect',
    'translate', 'rotate', 'fillText', 'save', 'restore', 'clip']) ctx[n] = rec(n);
  ctx.rect = (...a) => calls.push(['rect', ...a, ctx.fillStyle]);
  ctx.fillRect = (...a) => calls.push(['fillRect', ...a, ctx.fillStyle]);
  ctx.measureText = (t) => ({ width: String(t).length * 8 });
  return ctx;
}

// Values from the vm context as plain data of this realm (for deepEqual).
function plain(v) {
  return JSON.parse(JSON.stringify(v));
}

module.exports = { plain, loadCharts, makeG, candles, tuples, recordingContext, Palette };
