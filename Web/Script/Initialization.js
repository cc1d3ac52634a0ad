"use strict";
// The page's single global state, its colour themes and its size constants. Loaded first, so
// every other script finds G.

// A table keyed by names that come from outside (sets, symbols, progress IDs): without a
// prototype, "__proto__" and "constructor" are ordinary keys.
function NewTable() {
  return Object.create(null);
}

// A copy of obj as a table without a prototype (one level); anything that is not an object gives an empty table.
function ToTable(obj) {
  const t = NewTable();
  if (obj && typeof obj === "object" && !Array.isArray(obj)) {
    for (const k of Object.keys(obj)) t[k] = obj[k];
  }
  return t;
}

var G = {
  VersiVersionon: 0,
  L: {},
  Page: {
    Name: "Trade",
    NN: { SelectedTab: "General", SelectNameNN: "", DataSetSelectList: NewTable(), MatrixPlotTypeValue: "Income" },
    Trade: { SelectedTabL: "Bot", SelectedTabR: "AutoTrading" },
    Settings: { SelectedTab: "General" },
    ChartSet: false,
    AddPriceChart: [],
    ChartSetUpDate: true,
  },
  "СonnectBinanceStatus": "unknown",
  InfoRAM: 0,
  CheckExternalIP: "unknown",
  S: {},
  D: { C: {}, S: {} },
  ControlRequest: NewTable(),
  I: NewTable(),
  I_Data: NewTable(),
  F: {},
  TimerIdPriceSubscribe: NewTable(),
  // Symbol -> the fetch of its history under way: First and Last page times, At (page clock).
  Fetch: NewTable(),
  // Symbol -> what the page was told of its history: a sync cut short (Cause, Code, Until) and
  // a damaged candle file set aside (File, KeptAs).
  HistoryNotes: NewTable(),
  C: {
    "ActiveСursor": "",
    S: { Display: [], DisplayAll: [], WAutoScale: 0.8, HMin: 5, GapMinW: 3, DotRadius: 4, MinData: 20, Kline_MinWidth: 6, Kline_Gap: 1 },
    N: NewTable(),
  },
  GUIChart: NewTable(),
  GUIChartLoad: false,
  NN: { ListTasting: [], N: NewTable() },
  Bot: {},
  BotStatusWork: false,
  BotStatusWaitConnect: false,
  SI: NewTable(),
  SIArrived: false,
  // Why the held account is not fresh ("UpdateAI" Error), null when it is.
  AIError: null,
  OH: NewTable(),
  ExternalIP: "",
  T: {},
  // How the socket ended, null while it is open or opening (Application.js's LinkLost).
  LinkClosed: null,
  StatisticIn: NewTable(),
  StatisticOut: NewTable(),
  // Notice key -> the text the user closed it at (Application.js's StoreNotices).
  StoreNoticeClosed: NewTable(),
};
for (const id of ["СonnectBinanceStatus", "Authorization_R", "NNListTraining", "CheckExternalIP"]) G.I[id] = {};

G.D.S = {
  Name: "Inter",
  Tab: 6,
  FontSizeNormal: 16,
  ContFontSizeNormal: 19,
  FrameSize: 1,
  Radius: 2.5,
  ButtonH: 30,
  Hmenu: 40,
  HBmenu: 40,
  GapIn: 6,
  GapWin: 6,
  GapPage: 5,
  ScrollThickness: 9,
  ScrollLengthSlider: 32,
  SideWinW: 370,
  TextInButtonWidth: 160,
  SplitWindow_LW: 450,
  SplitWindow_RW: 500,
};

// Lightness of each grey per theme: gray, bright, black.
const ThemeLightness = {
  FonSite: [50, 100, 0],
  Frame: [35, 85, 20],
  WinFon: [40, 98, 10],
  TWin: [5, 35, 50],
  TWinLight: [65, 65, 30],
  ButtonText: [65, 60, 40],
  ButtonTextFocus: [55, 40, 35],
  ButtonFon: [25, 95, 5],
  ButtonFonFocus: [20, 90, 10],
  FonTextBox: [30, 92, 0],
  ChartBox: [65, 90, 30],
  // Icons stand on the window and button backgrounds: in the bright theme they are dark.
  Icon: [65, 40, 30],
};
const ThemeNames = ["gray", "bright", "black"];

function SetTheme(Theme) {
  let index = ThemeNames.indexOf(Theme);
  if (index < 0) {
    console.log("  ОШИБКА!!! Theme=" + Theme);
    index = 0;
  }
  const C = {};
  for (const name of Object.keys(ThemeLightness)) C[name] = "hsl(0,0%," + ThemeLightness[name][index] + "%)";
  C.Attention = "rgb(120,50,50)";
  C.AttentionFocus = "rgb(100,50,50)";
  C.Buy = "rgb(100,50,50)";
  C.Sale = "rgb(50,85,50)";
  C.Black = "rgb(0,0,0)";
  // A report of something done, as readable on each theme's windows as their text.
  C.Success = "hsl(120,60%," + [18, 28, 55][index] + "%)";
  C.Palette = [
    [0, 0, 0], [85, 85, 85], [170, 170, 170], [255, 255, 255], [255, 0, 0], [255, 127, 0], [255, 255, 0],
    [0, 255, 0], [0, 255, 255], [0, 127, 255], [0, 0, 255], [127, 0, 255], [255, 0, 255],
  ];
  G.D.C = C;
  G.S.GUI_Theme = Theme;
}

SetTheme("gray");
delete G.S.GUI_Theme;

// The text of key in the current dictionary ("" when the key is missing).
function Txt(key) {
  const d = G.L[G.S.L];
  if (d && Object.prototype.hasOwnProperty.call(d, key)) return d[key];
  console.log("ОШИБКА!!! Нет текста для ключа " + key);
  return "";
}

// text with {0}, {1}, ... replaced by the values.
function FillTxt(text, values) {
  return text.replace(/\{(\d)\}/g, (all, i) => (values[i] === undefined ? "" : String(values[i])));
}

// The dictionary's text of key with {0}, {1}, ... replaced by the values.
function TxtWith(key, ...values) {
  return FillTxt(Txt(key), values);
}

// The text of key in the dictionary of lang; in the current one when lang has none.
function TxtIn(lang, key) {
  const d = G.L[lang];
  if (d && Object.prototype.hasOwnProperty.call(d, key)) return d[key];
  return Txt(key);
}

// The page's language, kept for this tab: a reload that cannot reach the program still speaks it.
const LanguageKept = "Zentrova.L";

function RememberLanguage() {
  try {
    if (typeof sessionStorage !== "undefined" && typeof G.S.L === "string") sessionStorage.setItem(LanguageKept, G.S.L);
  } catch (e) {
    // storage switched off: the reload speaks the default language
  }
}

function RememberedLanguage() {
  try {
    const l = typeof sessionStorage !== "undefined" ? sessionStorage.getItem(LanguageKept) : null;
    if (l && Object.prototype.hasOwnProperty.call(G.L, l)) return l;
  } catch (e) {
    // as above
  }
  return G.S.L;
}
