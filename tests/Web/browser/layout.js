"use strict";
// Every page and tab of the page, with data loaded (a set with a training behind it, a bot with
// a session and trades, the pairs table, an account with an order history), at two window sizes,
// in both languages and all three themes: no text is wider than its box and no two texts overlap.
// A screenshot of each view is kept under WEB_ARTEFACTS. One page load per window size; the
// language, theme, page and tab change in place, as the user changes them.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Backend, StartupReplies } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");
const { Part, InPart } = require("../support/parts.js");

const Artefacts = process.env.WEB_ARTEFACTS || path.join(process.env.WEB_TMP || "build", "layout");
const ApiKey = "lAy0utApiKeyOfTheSweepAccount".padEnd(64, "K");
const SecretKey = "lAy0utSecretOfTheSweepAccount".padEnd(64, "S");
// A set named as the Create button names one: the local date and time of the click.
const SetName = "2026.11.20 23:59:58";
const Sizes = [[1024, 768], [1920, 1080]];
const Languages = ["ru", "en"];
const Themes = (process.env.LAYOUT_THEMES || "gray,bright,black").split(",");
// The window sizes and languages this run's part (WEB_PART) goes through: the i-th pair of
// size and language, in the order below, when its part is this one.
const Runs = Sizes.map(([w, h], s) => [[w, h], Languages.filter((l, j) => InPart(s * Languages.length + j))]).filter(([, langs]) => langs.length > 0);
// Every page and tab: how to show it, and what it shows once its data are there.
const Views = [
  ["Trade-Bot-AutoTrading", { Name: "Trade", L: "Bot", R: "AutoTrading" }, () => document.getElementById("TradeBotDeals") && document.querySelector("#AutoTrading [data-attention]")],
  ["Trade-Balance-ManualTrading", { Name: "Trade", L: "Balance", R: "ManualTrading" }, () => document.querySelector('#TradeBalanceAssets [data-asset="USDT"]')],
  ["Trade-Order", { Name: "Trade", L: "Order", R: "AutoTrading" }, () => document.querySelector("#TradeOrders [data-order]")],
  ...["General", "Architecture", "DataSet", "InputOutput", "Preparation", "Convergence", "Training", "Test"].map((t) =>
    ["NN-" + t, { Name: "NN", Tab: t }, () => document.getElementById("NNTabs") !== null]),
  // The heat map with its read-out under the pointer, over a cell of the matrix.
  ["NN-Trigger", { Name: "NN", Tab: "Trigger", Hover: true }, () => document.getElementById("NNTabs") !== null && document.getElementById("MatrixReadout")],
  ...["General", "Simbols", "Authorization", "DataManager"].map((t) =>
    ["Settings-" + t, { Name: "Settings", Tab: t }, (t === "Simbols" ? () => document.querySelectorAll("#SimbolsRows .zsr").length >= 3 : () => true)]),
];

let b;
let browser;

test.before(async () => {
  fs.mkdirSync(Artefacts, { recursive: true });
  b = await Backend.start({ args: ["--candles", "3000", "--symbol", "ETHUSDT"] });
  await b.command("exchange-klines ETHUSDT 1500", "ok");
  await b.command("exchange-klines BTCUSDT 1500", "ok");
  await b.command("exchange-keys " + ApiKey + " " + SecretKey, "ok");
  await b.command("exchange-filled ETHUSDT BUY 2000.00000000 0.50000000", "filled");
  await b.command("exchange-filled ETHUSDT SELL 2150.12000000 0.25000000", "filled");
  assert.equal(await b.command("nn-set Layout", "nn-set"), "nn-set ok");
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (b) await b.stop();
});

// A trigger matrix of side n over −100 … 100 with incomes of several magnitudes.
function Matrix(n) {
  const rows = [];
  for (let i = 0; i < n; i++) {
    const row = [];
    for (let j = 0; j < n; j++) row.push({ TriggerBuy: -100 + (100 * i) / n, TriggerSale: (100 * (j + 1)) / n, Income: (i - j) * 1234.5, NOrder: 1 + i * j, NTS: 1 + (i % 3) });
    rows.push(row);
  }
  return rows;
}

// The data every view draws from, sent as the backend sends them.
async function LoadData(page) {
  // The account and its order history, through the real handlers and the loopback exchange.
  await page.evaluate(() => {
    G.Page.Name = "Settings";
    G.Page.Settings.SelectedTab = "Authorization";
    DrawApplication();
  });
  await page.locator("#SettingsAPIKey").pressSequentially(ApiKey);
  await page.locator("#SettingsSecretKey").pressSequentially(SecretKey);
  await page.click("#SettingsConfirm");
  await Until(page, () => G.I_Data["Authorization_R"] === true);
  await page.evaluate(() => MessageSend({ Type: "UpdateAI" }));
  await Until(page, () => G.AI && G.AI.BalancesFree && G.AI.BalancesFree.USDT !== undefined);

  // The stored set, as it comes back from a run: its training time, its progress lists, its
  // trigger matrix and its convergence curves.
  await page.evaluate(() => MessageSend({ Type: "NNLoad", Name: "Layout" }));
  await Until(page, () => G.NN.N.Layout !== undefined);
  const stored = await page.evaluate(() => JSON.parse(JSON.stringify(G.NN.N.Layout.Set)));
  const trained = { ...stored, Name: SetName, TimeTrain: 70800000, TriggerTSMatrixSize: 10, TriggerTSMatrix: Matrix(10),
    TriggerAlgorithm: "TradingSession", TriggerBuy: -12.3, TriggerSale: 45.6, Income: 123.456, NOrder: 60, NTS: 7,
    Info: [{ Name1: "GeneratorIn", Name2: "ETHUSDT", Data: 100 }, { Name1: "GeneratorOut", Name2: "ETHUSDT", Data: 100 },
      { Name1: "TrainProgress", Name2: "", Data: 100 }, { Name1: "GetOutNN", Name2: "ETHUSDT", Data: 100 },
      { Name1: "SearchTrigger", Name2: "ETHUSDT", Data: 100 }, { Name1: "TrainCompleted", Name2: "", Data: 0 }] };
  assert.ok(await b.send({ Type: "NNList_R", NNList: [SetName] }));
  assert.ok(await b.send({ Type: "NNLoad_R", NNSet: trained }));
  await Until(page, (n) => G.NN.N[n] !== undefined, SetName);
  await page.evaluate((n) => { G.Page.NN.SelectNameNN = n; }, SetName);
  const curve = (f) => { const out = []; for (let i = 1; i <= 40; i++) out.push(i, f(i)); return out; };
  for (const [n1, f] of [["ConvergenceAverage", (i) => 0.2 / i], ["ConvergenceBuy", (i) => 0.25 / i], ["ConvergenceSale", (i) => 0.15 / i],
    ["ConvergencePrediction_Price", (i) => 0.1 / i], ["ConvergencePrediction_Time", (i) => 0.05 / i], ["ConvergenceDecoder", (i) => 0.3 / i - 0.0075]]) {
    assert.ok(await b.send({ Type: "DataForChart_R", Name1: n1, Name2: SetName, Name3: "", Xunit: "iteration", Yunit: "convergence", Info: "", Data: curve(f) }));
  }
  // The statistics of its inputs and targets, as long runs give them.
  assert.ok(await b.send({ Type: "InputDataStatistic", NameNN: SetName, StatisticIn: { Range_Max: 2820, Range_Min: 1440, Range_Avg: 2111, Amplitude_Max: 0.1234, Amplitude_Min: 0.0012, Amplitude_Avg: 0.05 } }));
  const hours = (x) => x * 3600000;
  assert.ok(await b.send({ Type: "OutputDataStatistic", NameNN: SetName, StatisticOut: {
    WaitOrder_Max: hours(23.99), WaitOrder_Min: hours(19.66), WaitOrder_Avg: hours(21.5), WaitOrder_N: 60,
    WidthSignalSale_Max: hours(18.66), WidthSignalSale_Min: 3596000, WidthSignalSale_Avg: hours(10), WidthSignalSale_N: 60,
    WidthSignalBuy_Max: hours(17.9), WidthSignalBuy_Min: 59000, WidthSignalBuy_Avg: hours(9.3), WidthSignalBuy_N: 60,
    IncomeOrder_Max: 123.45, IncomeOrder_Min: -99.9, IncomeOrder_Avg: 1.25, IncomeOrder_N: 60, IncomeOrder_Sum: 12345.6 } }));
  assert.ok(await b.send({ Type: "InfoGUI", ID: "Test" + SetName, Data: [{ Name1: "TestingProgress", Data: 100 },
    { Name1: "TestingIncome", Data: 12.34 }, { Name1: "TestingNOrder", Data: 60 }, { Name1: "TestingCompleted" }] }));

  // A bot in a session with trades, its sets' signals and every attention it can give.
  const now = Date.now();
  const bot = await page.evaluate(() => JSON.parse(JSON.stringify(G.Bot)));
  const points = (f) => { const out = []; for (let i = 0; i < 30; i++) out.push({ T: now - (30 - i) * 60000, D: f(i) }); return out; };
  const session = { ...bot, Symbol: "ETHUSDT", StatusSession: true, B_UserSet: 1.5, Q_UserSet: 2500, B_Start: 1.5, Q_Start: 2500,
    B_Current: 1.23456789, Q_Current: 2345.678901, B_InOrder: 0.25, Q_InOrder: 512.5, B_Cost: 3012.5, Q_Cost: 1.2345,
    Price_MaxBuy: 2100.5, Price_MinSell: 1999.75, TimeStartSession: now - 70800000, TimeDurationSession: 67200000,
    NNWeight: { [SetName]: 0.75, Layout: 0.25 },
    Out_B: { [SetName]: points((i) => -i), Layout: points((i) => -30 + i) }, Out_S: { [SetName]: points((i) => i), Layout: points((i) => 30 - i) },
    OutSum_B: points((i) => -i / 2), OutSum_S: points((i) => i / 2),
    Order: [{ Time: now - 1800000, Price: 2000, Side: "BUY" }, { Time: now - 600000, Price: 2150.12, Side: "SELL" }],
    AttentionCode: [100, 1000, 1100, 1200, 1300, 1400] };
  assert.ok(await b.send({ Type: "Bot", TypeInfo: "Full", StatusWork: false, StatusWaitConnect: false, Bot: session }));
  await Until(page, () => G.Bot.StatusSession === true && Array.isArray(G.Bot.AttentionCode) && G.Bot.AttentionCode.length === 6);
}

// Shows a view as its tabs do, and waits until it is drawn with its data.
async function Show(page, view, ready) {
  await page.evaluate((v) => {
    G.Page.Name = v.Name;
    if (v.Name === "Trade") { G.Page.Trade.SelectedTabL = v.L; G.Page.Trade.SelectedTabR = v.R; }
    if (v.Name === "NN") G.Page.NN.SelectedTab = v.Tab;
    if (v.Name === "Settings") G.Page.Settings.SelectedTab = v.Tab;
    DrawApplication();
  }, view);
  await Until(page, ready, undefined, 60000);
  // The pairs' candles the view shows have come.
  await Until(page, () => G.C.S.Display.filter((k) => k.startsWith("Price")).every((k) => G.C.N[k] && G.C.N[k].Data.N > 0), undefined, 60000)
    .catch(async (e) => {
      const missing = await page.evaluate(() => G.C.S.Display.filter((k) => k.startsWith("Price") && !(G.C.N[k] && G.C.N[k].Data.N > 0)));
      throw new Error(JSON.stringify(view) + ": no candles of " + missing.join(", ") + "; " + e.message);
    });
  if (view.Hover) {
    const r = await page.evaluate(() => { const b = ChartMatrixCurrent.Canvas.getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2 }; });
    await page.mouse.move(r.x - 20, r.y - 20);
    await page.mouse.move(r.x, r.y);
    await Until(page, () => document.getElementById("MatrixReadout").style.display === "");
  }
  // Two frames: what the draw started (answers already held, deferred layout) is on the screen.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Run in the page: every visible text that is cut off by its own box, and every two visible
// texts that lie over each other, clipped to the boxes that hide overflow.
function LayoutFaults() {
  const visible = (el) => {
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) === 0) return false;
    }
    return true;
  };
  // The part of the window an element's ancestors let be seen; fixed, the part of it past which
  // no scroll bar leads sideways.
  const clipOf = (el) => {
    let r = { l: 0, t: 0, r: innerWidth, b: innerHeight, fl: -Infinity, fr: Infinity };
    let scrolls = false;
    for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const b = e.getBoundingClientRect();
      r = { ...r, l: Math.max(r.l, b.left), t: Math.max(r.t, b.top), r: Math.min(r.r, b.right), b: Math.min(r.b, b.bottom) };
      // Past a box that scrolls sideways, what lies beyond its edges is reached by its scroll bar,
      // the browser's or the page's own (a sideways slider that names the box it moves).
      const bar = e.id && document.querySelector("[role=slider][aria-orientation=horizontal][aria-controls~='" + e.id + "']");
      if (s.overflowX === "auto" || s.overflowX === "scroll" || bar) scrolls = true;
      else if (!scrolls) r = { ...r, fl: Math.max(r.fl, b.left), fr: Math.min(r.fr, b.right) };
    }
    if (!scrolls) r = { ...r, fl: Math.max(r.fl, 0), fr: Math.min(r.fr, innerWidth) };
    return r;
  };
  // The chart legend is a strip in an area that hides what passes its edge, by design.
  const legend = G.C.DivTop || null;
  const name = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) parts.unshift(e.id ? "#" + e.id : e.tagName.toLowerCase());
    return parts.join(" > ");
  };
  const faults = [];
  const boxes = [];
  for (const el of document.body.querySelectorAll("*")) {
    if (el.closest("svg") || el.tagName === "STYLE" || el.tagName === "SCRIPT" || !visible(el)) continue;
    const field = el.tagName === "INPUT" || el.tagName === "TEXTAREA";
    const own = Array.from(el.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    if (!field && own.length === 0) continue;
    const text = field ? el.value : el.textContent.trim();
    const clip = clipOf(el);
    const rect = el.getBoundingClientRect();
    const shown = rect.right > clip.l && rect.left < clip.r && rect.bottom > clip.t && rect.top < clip.b;
    if (!shown) continue;
    const s = getComputedStyle(el);
    const block = s.display !== "inline";
    if (block && text !== "" && el.scrollWidth > el.clientWidth + 1 && s.overflowX !== "auto" && s.overflowX !== "scroll") {
      faults.push("cut: " + JSON.stringify(text) + " needs " + el.scrollWidth + " px in " + el.clientWidth + " px (" + name(el) + ")");
    }
    // The texts' own line boxes, as far as they are seen.
    const rects = [];
    if (field) {
      if (text !== "") rects.push(rect);
    } else {
      for (const n of own) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) rects.push(r);
      }
    }
    for (const r of rects) {
      // A line box is taller than its letters; its middle half is what two texts must not share.
      const inset = (r.bottom - r.top) / 4;
      const c = { l: Math.max(r.left, clip.l), t: Math.max(r.top + inset, clip.t), r: Math.min(r.right, clip.r), b: Math.min(r.bottom - inset, clip.b) };
      if (c.r - c.l > 1 && c.b - c.t > 1) boxes.push({ el, text, ...c });
      const across = r.bottom > clip.t && r.top < clip.b;
      if (!field && across && (r.left < clip.fl - 1 || r.right > clip.fr + 1) && !(legend && legend.contains(el))) {
        faults.push("clipped: " + JSON.stringify(text) + " reaches " + Math.round(r.right) + " px past a box ending at " + Math.round(clip.fr) + " px (" + name(el) + ")");
        break;
      }
    }
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], o = boxes[j];
      if (a.el === o.el || a.el.contains(o.el) || o.el.contains(a.el)) continue;
      const w = Math.min(a.r, o.r) - Math.max(a.l, o.l), h = Math.min(a.b, o.b) - Math.max(a.t, o.t);
      if (w > 2 && h > 1) faults.push("overlap: " + JSON.stringify(a.text) + " (" + name(a.el) + ") and " + JSON.stringify(o.text) + " (" + name(o.el) + ")");
    }
  }
  // The heat map's read-out holds its lines.
  const readout = document.getElementById("MatrixReadout");
  if (readout && visible(readout)) {
    const edge = readout.getBoundingClientRect().right;
    for (const line of readout.children) {
      const range = document.createRange();
      range.selectNodeContents(line);
      const right = Math.max(...Array.from(range.getClientRects()).map((x) => x.right));
      if (right > edge) faults.push("read-out: " + JSON.stringify(line.textContent) + " runs " + Math.round(right - edge) + " px past its box");
    }
  }
  // In the menu bar, the icons keep a gap from the words beside them.
  const menu = document.getElementById("MainMenu");
  if (menu) {
    const icons = Array.from(menu.querySelectorAll("svg")).filter((e) => visible(e)).map((e) => e.getBoundingClientRect());
    for (const t of boxes.filter((x) => menu.contains(x.el))) {
      for (const r of icons) {
        const apart = Math.max(r.left - t.r, t.l - r.right);
        if (r.bottom > t.t && r.top < t.b && apart < 4) faults.push("menu: " + JSON.stringify(t.text) + " is " + Math.round(apart) + " px from an icon");
      }
    }
  }
  return faults;
}

// Run in the page: every legend item whose title is not its series' title in the language shown.
function LegendFaults() {
  const top = G.C.DivTop;
  if (!top || !top.isConnected) return [];
  const shown = Array.from(top.querySelectorAll("div")).map((d) => d.textContent);
  const out = [];
  for (const k of G.C.S.Display) {
    const rec = G.C.N[k];
    if (!rec || !ChartKinds[rec.Name1]) continue;
    const key = ChartKinds[rec.Name1].Title;
    const title = G.L[G.S.L][key];
    const other = Object.keys(G.L).filter((l) => l !== G.S.L).map((l) => G.L[l][key]).filter((t) => t !== title);
    if (!shown.some((t) => t.includes(title) && !other.some((o) => t.includes(o)))) out.push("legend of " + k + " is not titled " + JSON.stringify(title));
  }
  return out;
}

test("every page and tab, both sizes, both languages, three themes: no text cut off, none over another" +
  (Part().n > 1 ? " (part " + (Part().k + 1) + " of " + Part().n + ")" : ""), { timeout: 600000 }, async () => {
  // Each fault once, with the views that show it.
  const faults = new Map();
  for (const [[w, h], languages] of Runs) {
    await b.script("GUISettingsLoad", StartupReplies.settings({ L: "ru", GUI_Theme: "gray", TopSymbol: ["ETHUSDT", "BTCUSDT"], OrderSymbol: "ETHUSDT", ManualTradeSymbol: "ETHUSDT" }));
    const page = await OpenPage(browser);
    await page.setViewportSize({ width: w, height: h });
    await page.goto("http://localhost:" + b.port + "/");
    await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
    // The page draws with its own font, from its own address.
    assert.ok(await page.evaluate(() => document.fonts.check("16px Inter") && document.fonts.check("bold 16px Inter")), "the page's font is loaded");
    const fontFiles = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name)).filter((u) => u.pathname.endsWith(".otf"))
      .map((u) => u.origin === location.origin ? u.pathname : u.href));
    assert.deepEqual(fontFiles.sort(), ["/Media/Fonts/Inter-Bold.otf", "/Media/Fonts/Inter-Regular.otf"]);
    await LoadData(page);
    for (const lang of languages) {
      for (const theme of Themes) {
        // Language and theme as the user picks them, on the Settings page's General tab.
        await Show(page, { Name: "Settings", Tab: "General" }, () => document.getElementById("SettingsLanguage"));
        if (await page.evaluate(() => G.S.L) !== lang) {
          await page.click("#SettingsLanguage");
          await page.locator("#SettingsLanguage > div", { hasText: new RegExp("^" + lang + "$") }).click();
          await Until(page, (l) => G.S.L === l && document.getElementById("SettingsLanguage"), lang);
        }
        await page.click(`[data-theme="${theme}"]`);
        await Until(page, (t) => G.S.GUI_Theme === t, theme);
        for (const [id, view, ready] of Views) {
          await Show(page, view, ready);
          const tag = [w + "x" + h, lang, theme, id].join("-");
          await page.screenshot({ path: path.join(Artefacts, tag + ".png") });
          for (const f of await page.evaluate(LayoutFaults)) faults.set(f, (faults.get(f) || []).concat(tag));
          for (const f of await page.evaluate(LegendFaults)) faults.set(f, (faults.get(f) || []).concat(tag));
        }
      }
    }
    await page.close();
  }
  assert.deepEqual([...faults].map(([f, views]) => f + " in " + views.length + " views, first " + views[0]), []);
});
