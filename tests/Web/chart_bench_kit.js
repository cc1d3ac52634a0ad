// Stand-in for the page shell and widget kit, so the chart timings can run
// in a bare page (chart_bench.html) until the real page hosts them.

function BenchGrey(l) { return "hsl(0,0%," + l + "%)"; }

var G = {
  L: {},
  Page: {
    Name: "Trade",
    NN: { SelectedTab: "General", SelectNameNN: "", DataSetSelectList: {}, MatrixPlotTypeValue: "Income" },
    Trade: { SelectedTabL: "Bot", SelectedTabR: "AutoTrading" },
    Settings: { SelectedTab: "General" },
    ChartSet: false, AddPriceChart: [], ChartSetUpDate: true,
  },
  S: { L: "en", TopSymbol: ["ETHUSDT"] },
  D: {
    C: { FonSite: BenchGrey(50), WinFon: BenchGrey(40), TWin: BenchGrey(5), TWinLight: BenchGrey(65), Frame: BenchGrey(35),
      ChartBox: BenchGrey(65), Icon: BenchGrey(65), ButtonFon: BenchGrey(25), Buy: "rgb(100,50,50)", Sale: "rgb(50,85,50)",
      Palette: [[0, 0, 0], [85, 85, 85], [170, 170, 170], [255, 255, 255], [255, 0, 0], [255, 127, 0], [255, 255, 0],
        [0, 255, 0], [0, 255, 255], [0, 127, 255], [0, 0, 255], [127, 0, 255], [255, 0, 255]] },
    S: { Name: "Inter", Tab: 6, FontSizeNormal: 16, ContFontSizeNormal: 19, FrameSize: 1, GapIn: 6, GapWin: 6,
      ScrollThickness: 9, SideWinW: 370 },
  },
  I: {}, F: {}, TimerIdPriceSubscribe: {},
  C: { ActiveСursor: {}, N: {}, S: { Display: [], DisplayAll: [], WAutoScale: 0.8, HMin: 5, GapMinW: 3, DotRadius: 4,
    MinData: 20, Kline_MinWidth: 6, Kline_Gap: 1 } },
  GUIChart: {}, GUIChartLoad: true, NN: { N: {} }, Bot: { Symbol: "ETHUSDT" }, BotStatusWork: false,
};

function BenchPlace(tag, P, S, inDiv, frame) {
  const e = tag === "svg" ? document.createElementNS("http://www.w3.org/2000/svg", "svg") : document.createElement(tag);
  e.style.position = "absolute";
  e.style.boxSizing = "border-box";
  const px = (v) => (typeof v === "number" ? Math.round(v) + "px" : v);
  if (P[0]) e.style.top = px(P[0]);
  if (P[1]) e.style.bottom = px(P[1]);
  if (P[2]) e.style.left = px(P[2]);
  if (P[3]) e.style.right = px(P[3]);
  if (S[0] !== "") e.style.width = px(S[0]);
  if (S[1] !== "") e.style.height = px(S[1]);
  if (frame) e.style.border = "1px solid " + G.D.C.Frame;
  (inDiv === "body" || !inDiv ? document.body : inDiv).appendChild(e);
  return e;
}
function Container(P, S, inDiv) { return BenchPlace("div", P, S, inDiv, false); }
function FrameContainer(P, S, c, inDiv) { const e = BenchPlace("div", P, S, inDiv, true); e.style.background = c; return e; }
function WindowContainer(P, S, inDiv) { return FrameContainer(P, S, G.D.C.WinFon, inDiv); }
function ContainerCanvas(P, S, inDiv) {
  const e = BenchPlace("canvas", P, S, inDiv, false);
  e.width = S[0]; e.height = S[1];
  return e;
}
function BenchText(P, S, color, fs, inDiv) {
  const e = BenchPlace("div", P, S, inDiv, false);
  e.style.color = color; e.style.fontSize = fs + "px"; e.style.whiteSpace = "nowrap";
  return e;
}
function TextSimple(P, S, c, fs, st, content, inDiv) { return BenchText(P, S, c, fs, inDiv); }
function TextSimpleA(P, S, c, fs, st, al, content, inDiv) { return BenchText(P, S, c, fs, inDiv); }
function TextSimpleClick(P, S, c, fs, st, content, inDiv) { return BenchText(P, S, c, fs, inDiv); }
function ImageSVG(P, S, f, inDiv) { return BenchPlace("svg", P, S, inDiv, false); }
function ImageFrameSVG(P, S, f, bg, p, inDiv) { return BenchPlace("svg", P, S, inDiv, true); }
function CheckBox(P, S, on, fn, inDiv) { return BenchPlace("div", P, S, inDiv, true); }
function ScrollBar() { return function () {}; }
function ModDivScrollV(inDiv) { const e = Container([0, "", 0, ""], [inDiv.clientWidth - 9, inDiv.clientHeight], inDiv); e.UpdateScroll = function () {}; return e; }
function ListSelect(P, S, sel, list, inDiv) { return BenchPlace("div", P, S, inDiv, true); }
function GetDivSizeContent(e) { return { w: e.clientWidth, h: e.clientHeight }; }
function GetDivPS_Viewport(e) { const r = e.getBoundingClientRect(); return { t: r.top, l: r.left, w: r.width, h: r.height }; }
function CanvasRoundRect(ctx, x, y, w, h, r, fill, frame) {
  ctx.beginPath(); ctx.roundRect(x, y, w, h, r); ctx.fillStyle = fill; ctx.fill(); ctx.strokeStyle = frame; ctx.stroke();
}
function BenchPad(n) { return n < 10 ? "0" + n : String(n); }
function UnixToDate(ms) {
  const d = new Date(ms);
  return { date: d.getFullYear() + "." + BenchPad(d.getMonth() + 1) + "." + BenchPad(d.getDate()),
    time: BenchPad(d.getHours()) + ":" + BenchPad(d.getMinutes()) + ":" + BenchPad(d.getSeconds()) };
}
function DurationMsToDate(ms) { return ms + "ms"; }
function DeletePrice() {}
function GetPrice() {}
function GUIChartSave() {}
function BenchIcon() { return [10, 10]; }
var SVG_ChatBox = BenchIcon, SVG_ChatLine = BenchIcon, SVG_ChatLineSeparated = BenchIcon, SVG_ChatKline = BenchIcon,
  SVG_ChatDot = BenchIcon, SVG_ChatVector = BenchIcon, SVG_ChatMinMax = BenchIcon, SVG_ChatInterval = BenchIcon,
  SVG_Plus = BenchIcon, SVG_NN_MLP = BenchIcon, SVG_NN_GRU = BenchIcon, SVG_NN_LSTM = BenchIcon,
  SVG_NN_Autoencoder = BenchIcon, SVG_NN_IN = BenchIcon, SVG_NN_OUT = BenchIcon;
