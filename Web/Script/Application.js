"use strict";
// The start-up chain, the drawing of the current page with its main menu, and the request helpers.

// Appends a line of the loading screen (index.html's InfoAppend: "<br>" breaks it, the rest is
// text), then value, when given, as plain text.
function InfoStep(text, value) {
  if (typeof InfoAppend === "function") InfoAppend(text, value);
}

// The start-up's waits: each is looked at as soon as a frame from the backend has been handled,
// which is what ends them, and every 100 ms besides.
let Waits = [];

// Runs next once check holds: at once when it does already.
function WaitFor(check, next) {
  if (check()) {
    next();
    return;
  }
  const w = { check, next, timer: setInterval(() => LookAtWait(w), 100) };
  Waits.push(w);
}

function LookAtWait(w) {
  if (!Waits.includes(w) || !w.check()) return;
  clearInterval(w.timer);
  Waits = Waits.filter((x) => x !== w);
  w.next();
}

// After each frame the page has handled (ReadWS.js).
function LookAtWaits() {
  for (const w of Waits.slice()) LookAtWait(w);
}

function SetFavicon(href) {
  let link = document.querySelector("link[rel='icon']");
  if (!link) {
    link = document.createElement("link");
    link.rel = "icon";
    document.head.appendChild(link);
  }
  link.href = href;
}

function LoadDataForApplication() {
  removeHash();
  SetFavicon("Media/Images/favicon.png");
  InfoStep("...Готово.<br>Настройки GUI...   ");
  MessageSend({ Type: "GUISettingsLoad" });
  // The settings' arrival counts, not the theme's name: an empty stored theme still starts (gray).
  WaitFor(() => G.SettingsArrived === true, () => {
    InfoStep("...Готово.<br>Настройки графиков...   ");
    MessageSend({ Type: "GUIChartLoad" });
    WaitFor(() => G.GUIChartLoad === true, () => {
      InfoStep("...Готово.<br>Настройки робота...   ");
      MessageSend({ Type: "BotLoad" });
      WaitFor(() => typeof G.Bot.Symbol === "string" && G.Bot.Symbol !== "", () => {
        InfoStep("...Готово.<br>Список символов и правила торговли...   ");
        MessageSend({ Type: "ExchangeInformation" });
        // The rules' answer is not needed to go on; it is waited for a moment so that the
        // backend takes the requests in the page's order.
        const asked = performance.now();
        WaitFor(() => G.SIArrived === true || performance.now() - asked >= 100, () => {
          InfoStep("...Готово.<br>Обновление графика цен...   ");
          FetchLoadingLine(G.Bot.Symbol);
          delete G.I_Data["Price"];
          GetPrice(G.Bot.Symbol, true);
          // The backend answers "InfoGUI" "Price" when the pair has no chart to give.
          WaitFor(() => G.C.N["Price" + G.Bot.Symbol] !== undefined || PriceRefused(G.Bot.Symbol), () => {
            if (G.C.N["Price" + G.Bot.Symbol] === undefined) {
              InfoStep("...Нет истории цен для пары ", G.Bot.Symbol);
              InfoStep(".<br>Запуск приложения...   ");
            } else {
              InfoStep("...Готово.<br>Запуск приложения...   ");
            }
            console.log("Внимание! Все необходимые данные пришли. Запуск приложения ");
            const start = () => {
              StopLoad();
              DrawApplication();
              MessageSend({ Type: "СonnectBinanceStatus" });
              MessageSend({ Type: "CheckExternalIP" });
              MessageSend({ Type: "UpdateAI" });
            };
            // The page is drawn with its own font (index.html's FontsReady).
            if (typeof FontsReady !== "undefined") FontsReady.then(start);
            else start();
          });
        });
      });
    });
  });
}

// A shown progress with no notice for this long has ended (a fetch that fails sends no last
// notice); the next notice goes on with it unless the fetch had reached now.
const FetchPauseMs = 5000;
// The loading screen's and the main menu's lines of a fetch, while they are on the page.
let LoadFetchLine = null;
let MenuFetchLine = null;

// The loading screen's progress of the fetch of symbol's history, after its step's line.
function FetchLoadingLine(symbol) {
  if (typeof DivInfo === "undefined" || !DivInfo) return;
  LoadFetchLine = document.createElement("span");
  LoadFetchLine.id = "LoadFetch";
  LoadFetchLine.dataset.symbol = symbol;
  DivInfo.appendChild(LoadFetchLine);
  ShowFetchProgress(symbol);
}

// A page of a symbol's history has arrived ("InfoGUI" "UpdateDataChart").
function NoteFetchProgress(Data) {
  if (!Data || typeof Data.Name2 !== "string") return;
  const time = Number(Data.Time);
  if (!Number.isFinite(time)) return;
  const now = Date.now();
  const held = G.Fetch[Data.Name2];
  // A new fetch starts where the stored history ends: after one that reached now, or before
  // what the last one had (the history deleted meanwhile). A slow page of the same fetch, however
  // long it took, goes on with it.
  if (!held || time < held.Last || FetchProgress(held.First, held.Last, held.At).days === 0) G.Fetch[Data.Name2] = { First: time, Last: time, At: now };
  else {
    held.Last = Math.max(held.Last, time);
    held.At = now;
  }
  ShowFetchProgress(Data.Name2);
}

// The loading screen's language: that of the start page, whose own lines it shows.
function LoadingLanguage() {
  const lang = document.documentElement.lang;
  return Object.prototype.hasOwnProperty.call(G.L, lang) ? lang : G.S.L;
}

// The fetch of symbol's history as the loading line and the main menu show it: as of its last
// page, so that a fetch that reached now stays ended, however much later it is shown.
function ShowFetchProgress(symbol) {
  const held = G.Fetch[symbol];
  const load = LoadFetchLine && LoadFetchLine.isConnected ? LoadFetchLine : null;
  if (load && load.dataset.symbol === symbol && held) {
    const p = FetchProgress(held.First, held.Last, held.At);
    load.textContent = FillTxt(TxtIn(LoadingLanguage(), "lp010"), [p.percent, p.days]);
  }
  MenuFetchShow();
}

// What the backend says of a symbol's history: a sync cut short ("HistoryShort"), made whole
// again ("HistoryWhole"), a damaged candle file set aside ("PriceFileDamaged").
function NoteHistory(id, Data) {
  if (!Data || typeof Data.Symbol !== "string") return;
  const note = Object.hasOwn(G.HistoryNotes, Data.Symbol) ? G.HistoryNotes[Data.Symbol] : {};
  if (id === "HistoryShort") {
    note.Short = { Cause: String(Data.Cause), Code: Number(Data.Code), Until: Number(Data.Until) };
  } else if (id === "HistoryWhole") {
    note.Short = undefined;
  } else {
    note.Damaged = { File: String(Data.File), KeptAs: String(Data.KeptAs) };
  }
  G.HistoryNotes[Data.Symbol] = note;
  MenuFetchShow();
}

// The words of what is known about symbol's history ("" when nothing is wrong with it).
function HistoryNoteText(symbol) {
  const note = Object.hasOwn(G.HistoryNotes, symbol) ? G.HistoryNotes[symbol] : undefined;
  if (!note) return "";
  const parts = [];
  if (note.Damaged) parts.push(TxtWith("lp040", note.Damaged.File, note.Damaged.KeptAs));
  const s = note.Short;
  if (s) {
    const causes = { RateLimit: "lp051", Unreachable: "lp052", BadReply: "lp053", Empty: "lp054", Store: "lp055",
      Missed: "lp056", Exchange: "lp057" };
    const why = TxtWith(Object.hasOwn(causes, s.Cause) ? causes[s.Cause] : "lp057", s.Code);
    parts.push(s.Until > 0 ? TxtWith("lp030", symbol, UnixToDateF(s.Until), why) : TxtWith("lp031", symbol, why));
  }
  return parts.join(" ");
}

// The main menu's line of the history fetch under way, if any (hidden once none has had a page
// for a while), else of a history that stops short.
function MenuFetchShow() {
  const line = MenuFetchLine;
  if (!line) return;
  const now = Date.now();
  let text = "";
  // Cut off from the program, the page knows of no fetch.
  if (!LinkIsClosed()) for (const symbol of Object.keys(G.Fetch)) {
    const held = G.Fetch[symbol];
    if (now - held.At > FetchPauseMs) continue;
    const p = FetchProgress(held.First, held.Last, held.At);
    if (p.days > 0) text = TxtWith("lp020", symbol, p.percent, p.days);
  }
  let attention = false;
  if (!text) {
    for (const symbol of Object.keys(G.HistoryNotes)) {
      const t = HistoryNoteText(symbol);
      if (t) text = text ? text + " " + t : t;
    }
    attention = text !== "";
  }
  line.textContent = text;
  line.style.color = attention ? G.D.C.Attention : G.D.C.TWin;
  if (line.dataset) line.dataset.history = attention ? "short" : "";
  line.style.display = text ? "" : "none";
  clearTimeout(MenuFetchShow.timer);
  if (text) MenuFetchShow.timer = setTimeout(MenuFetchShow, FetchPauseMs + 100);
}

let ResizeListening = false;

function DrawApplication() {
  KeepFocus(DrawPage);
}

// Greater than 0 while a page is drawn: the requests a drawing makes by itself are not the
// user's, and a socket that cannot take them says so once, not at every redraw.
let Drawing = 0;

function DrawPage() {
  document.body.replaceChildren();
  if (!ResizeListening) {
    window.addEventListener("resize", DrawApplication);
    ResizeListening = true;
  }
  Drawing += 1;
  try {
    switch (G.Page.Name) {
      case "Trade": DrawTradePage(); break;
      case "NN": DrawNNPage(); break;
      case "Settings": DrawPageSettings(); break;
      default: console.log("ОШИБКА!!! Страница " + G.Page.Name);
    }
  } finally {
    Drawing -= 1;
  }
  // The notices of what could not be stored or read stand over every page, not only the NN page.
  const root = document.getElementById("Page" + G.Page.Name);
  if (root) {
    StoreNoticeRoot = root;
    StoreNoticeDraw();
  }
  LinkNotice();
}

// ---------------------------------------------------------------- the socket's end

function LinkIsClosed() {
  return G.LinkClosed !== null && G.LinkClosed !== undefined;
}

// The socket has closed (index.html): opened says whether it had opened; a close with the
// program's "replaced" reason means a newer page took its place. The page is drawn again, so
// that nothing on it claims a state it no longer hears of, with the notice on top.
function LinkLost(opened, code, reason) {
  G.LinkClosed = { Opened: opened === true, Replaced: code === 1008 && String(reason).includes("replaced"), Refused: 0 };
  if (typeof LoadRunning !== "undefined" && !LoadRunning) DrawApplication();
  else LinkNotice();
}

// A request the socket could not take: said on the notice, unless a drawing made it.
function LinkRefused() {
  if (!LinkIsClosed() || Drawing > 0) return;
  G.LinkClosed.Refused += 1;
  LinkNotice();
  const box = document.getElementById("LinkLost");
  if (box && typeof box.animate === "function") box.animate([{ opacity: 0.4 }, { opacity: 1 }], { duration: 400 });
}

// The notice over the page while it is cut off from the program: what happened, what to do,
// and, after a control was used, that nothing reached the program. Before the socket ever
// opened the page has no settings yet: it speaks the language it last had in this tab.
function LinkNotice() {
  const c = G.LinkClosed;
  if (!c) return;
  const old = document.getElementById("LinkLost");
  if (old) old.remove();
  const lang = c.Opened ? G.S.L : RememberedLanguage();
  const S = G.D.S;
  const box = document.createElement("div");
  box.id = "LinkLost";
  box.setAttribute("role", "alert");
  box.lang = lang;
  const top = c.Opened && !LoadRunning ? S.GapPage + S.Hmenu + S.GapWin : S.GapPage;
  // In sight over whatever page is drawn, but no cover: what is under it still takes the pointer.
  box.style.cssText = "position:fixed;left:50%;transform:translateX(-50%);z-index:1000;white-space:normal;pointer-events:none;";
  Object.assign(box.style, {
    top: Px(top), width: "min(640px, calc(100% - " + 4 * S.GapPage + "px))", padding: Px(S.GapIn), borderRadius: Px(S.Radius),
    background: G.D.C.Attention, color: "hsl(0,0%,95%)", fontSize: Px(S.FontSizeNormal), lineHeight: Px(S.ContFontSizeNormal),
  });
  const line = (key) => {
    const p = document.createElement("div");
    p.textContent = TxtIn(lang, key);
    p.dataset.key = key;
    box.appendChild(p);
    return p;
  };
  if (!c.Opened) line("lk012");
  else if (c.Replaced) line("lk011");
  else {
    line("lk010");
    line("lk013");
  }
  if (c.Refused > 0) {
    const refused = line("lk020");
    refused.id = "LinkLostRefused";
    refused.style.fontWeight = "bold";
  }
  document.body.appendChild(box);
}

// The page items, highlighted on the page shown.
function MainMenuPages(inDiv, top, h) {
  const items = Container([top, "", 0, ""], ["auto", h], inDiv);
  items.style.whiteSpace = "nowrap";
  items.id = "MainMenuItems";
  [["Trade", "m1", 12.5], ["NN", "m2", 25], ["Settings", "m3", 25]].forEach(([page, key, gap]) => {
    const color = G.Page.Name === page ? G.D.C.TWinLight : G.D.C.TWin;
    const item = MenuItem(gap, h, color, G.D.S.FontSizeNormal, Txt(key), items);
    item.dataset.page = page;
    item.addEventListener("click", () => {
      G.Page.Name = page;
      DrawApplication();
    });
  });
  return items;
}

// The refresh button and the history-fetch line after the page items.
function MainMenuRefreshAndFetch(inDiv, top, h, itemsWidth) {
  const refresh = ImageSVG([top, "", Math.round(itemsWidth + 25), ""], [h, h], SVG_Refresh(), inDiv);
  refresh.id = "MenuRefresh";
  Operable(refresh, "button");
  refresh.addEventListener("click", RefreshPage);
  const fetching = TextSimple([top, "", Math.round(itemsWidth + 25 + h + 20), ""], ["auto", h], G.D.C.TWin,
    G.D.S.FontSizeNormal, "normal", "", inDiv);
  fetching.id = "MenuFetch";
  fetching.style.whiteSpace = "nowrap";
  MenuFetchLine = fetching;
  MenuFetchShow();
}

// The full-screen switch at the right end, in a browser only: null in the desktop window.
function MainMenuFullScreen(inDiv, top, h, left) {
  if (IsDesktopShell) return null;
  const fs = ImageSVG([top, "", left, ""], [h, h], SVG_FullScreen(), inDiv);
  fs.id = "MenuFullScreen";
  Operable(fs, "button");
  fs.addEventListener("click", () => {
    if (window.screenX === 0 && window.screenY === 0 && document.fullscreenElement) closeFullscreen();
    else if (window.screenX === 0 && window.screenY === 0) fullScreen(document.documentElement);
    else closeFullscreen();
  });
  return fs;
}

// The link icon and the word "Binance" as wide as it is drawn, a gap clear of the icon at the
// right; the icon's left edge.
function MainMenuBinanceLink(inDiv, top, h, W, right, fs) {
  const binance = TextSimple([top, "", 0, ""], ["auto", h], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", "Binance", inDiv);
  binance.id = "MenuBinance";
  const binanceLeft = W - right - 2 * G.D.S.GapIn - binance.offsetWidth;
  binance.style.left = Px(binanceLeft);
  const linkLeft = binanceLeft - G.D.S.GapIn - h;
  const linkUp = ImageSVG([top, "", linkLeft, ""], [h, h], SVG_Connection(), inDiv);
  const linkDown = ImageSVG([top, "", linkLeft, ""], [h, h], SVG_DisConnection(), inDiv);
  linkUp.id = "MenuLinkUp";
  linkDown.id = "MenuLinkDown";
  if (fs) {
    Operable(binance, "link");
    binance.addEventListener("click", () => window.open("https://www.binance.com", "_blank", "noopener"));
    // Drawn at the right end, so Tab reaches it after "Binance".
    inDiv.appendChild(fs);
  }
  G.I["СonnectBinanceStatus"].F = (status) => {
    // Cut off from the program, the page does not know the program's link either.
    const shown = LinkIsClosed() ? "unknown" : status;
    linkUp.style.display = shown === true ? "" : "none";
    linkDown.style.display = shown === false ? "" : "none";
    if (!LinkIsClosed() && status !== G["СonnectBinanceStatus"]) {
      G["СonnectBinanceStatus"] = status;
      console.log("Статус соединения с Binance изменился на ", status);
    }
  };
  G.I["СonnectBinanceStatus"].F("СonnectBinanceStatus" in G.I_Data ? G.I_Data["СonnectBinanceStatus"] : G["СonnectBinanceStatus"]);
  return linkLeft;
}

// The external address lamps left of left, when the address is checked; the new left edge.
function MainMenuAddressLamps(inDiv, top, h, left) {
  if (!G.S.CheckIP) {
    G.I["CheckExternalIP"].F = (value) => { G.CheckExternalIP = value; };
    return left;
  }
  left -= 20 + h;
  const green = ImageSVG([top, "", left, ""], [h, h], SVG_IP("rgb(100,255,100)"), inDiv);
  const red = ImageSVG([top, "", left, ""], [h, h], SVG_IP("rgb(255,100,100)"), inDiv);
  green.id = "MenuIPGreen";
  red.id = "MenuIPRed";
  G.I["CheckExternalIP"].F = (value) => {
    const off = !G.S.CheckIP || LinkIsClosed();
    green.style.display = !off && value !== false ? "" : "none";
    red.style.display = !off && value === false ? "" : "none";
    G.CheckExternalIP = value;
  };
  G.I["CheckExternalIP"].F("CheckExternalIP" in G.I_Data ? G.I_Data["CheckExternalIP"] : G.CheckExternalIP);
  return left;
}

// The memory the backend uses, as it reports it.
function MainMenuRAM(inDiv, top, h, left) {
  const ram = TextSimple([top, "", left, ""], [130, h], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", "", inDiv);
  ram.id = "MenuRAM";
  const ramText = () => SetContent(ram, Txt("RAM") + " " + G.InfoRAM + " " + Txt("Gb"));
  WSMessageHandle.InfoRAM = (msg) => {
    G.InfoRAM = msg.Ram;
    ramText();
  };
  ramText();
}

// The sign shown while any set is training.
function MainMenuTraining(inDiv, top, h, left) {
  const training = ImageSVG([top, "", left, ""], [h, h], SVG_TrainingNN2(), inDiv);
  training.id = "MenuTraining";
  G.I["NNListTraining"].F = (list) => {
    G.NN.ListTraining = Array.isArray(list) ? list : [];
    training.style.display = G.NN.ListTraining.length > 0 && !LinkIsClosed() ? "" : "none";
  };
  G.I["NNListTraining"].F("NNListTraining" in G.I_Data ? G.I_Data["NNListTraining"] : G.NN.ListTraining);
  MessageSend({ Type: "NNListTraining" });
}

function MainMenu(inDiv) {
  const h = G.D.S.ContFontSizeNormal;
  const W = GetDivSizeContent(inDiv).w;
  const H = GetDivSizeContent(inDiv).h;
  const top = Math.round((H - h) / 2);
  const items = MainMenuPages(inDiv, top, h);
  MainMenuRefreshAndFetch(inDiv, top, h, items.offsetWidth);
  const right = IsDesktopShell ? 0 : 30;
  const fs = MainMenuFullScreen(inDiv, top, h, W - right);
  let left = MainMenuBinanceLink(inDiv, top, h, W, right, fs);
  left = MainMenuAddressLamps(inDiv, top, h, left);
  left -= 140;
  MainMenuRAM(inDiv, top, h, left);
  left -= 20 + h;
  MainMenuTraining(inDiv, top, h, left);
}

function ControlRequest(ID, Action) {
  const now = Date.now();
  if (Action === "Request") {
    const pending = G.ControlRequest[ID];
    if (pending) {
      if (now - pending.TimeStart > 5000) {
        pending.TimeStart = now;
        return true;
      }
      return false;
    }
    G.ControlRequest[ID] = { TimeStart: now };
    return true;
  }
  if (Action === "Answer") {
    delete G.ControlRequest[ID];
    return undefined;
  }
  console.log("Ошибка Action= " + Action);
  return undefined;
}

// Whether the backend said that symbol's "Price" brings no chart.
function PriceRefused(Symbol) {
  const refused = G.I_Data["Price"];
  return refused !== null && typeof refused === "object" && refused.Symbol === Symbol;
}

function GetPrice(Symbol, Forced) {
  if (typeof Symbol !== "string" || Symbol === "") {
    console.log("ОШИБКА!!! Запрос Price для символа " + Symbol);
    return;
  }
  if (!ControlRequest("Price" + Symbol, "Request")) return;
  if (!Forced && G.C.N["Price" + Symbol] !== undefined) {
    Manager_G_C_S_Display();
    DrawChart();
    return;
  }
  MessageSend({ Type: "Price", Symbol: Symbol, Action: "SUBSCRIBE", StartTime: 0, EndTime: 0 });
}

function DeletePrice(Symbol) {
  MessageSend({ Type: "Price", Symbol: Symbol, Action: "UNSUBSCRIBE", StartTime: 0, EndTime: 0 });
}

function GetUpdateAI() {
  MessageSend({ Type: "UpdateAI" });
}

function GUISettingsSave() {
  RememberLanguage();
  StoreNoticeAsked("GUISettingsLoad");
  StoreNoticeAsked("GUISettingsSave");
  MessageSend({ Type: "GUISettingsSave", GUISettings: G.S });
}

function GUIChartSave() {
  for (const name of Object.keys(G.C.N)) {
    const s = G.C.N[name];
    G.GUIChart[name] = { Visible: s.Visible, Type: s.Type, ColorR: s.ColorR, ColorG: s.ColorG, ColorB: s.ColorB, ColorA: s.ColorA };
  }
  StoreNoticeAsked("GUIChartLoad");
  StoreNoticeAsked("GUIChartSave");
  MessageSend({ Type: "GUIChartSave", GUIChart: G.GUIChart });
}

// A page's frame: the background over the whole view and the main menu bar at its top.
function PageFrame(name) {
  const v = GetViewSize();
  const root = Background(v.w, v.h);
  root.id = "Page" + name;
  // The menu bar in a window of its own, as on the Trade and Settings pages.
  const S = G.D.S;
  const menu = WindowContainer([S.GapPage, "", S.GapPage, ""], [v.w - 2 * S.GapPage, S.Hmenu], root);
  menu.id = "MainMenu";
  MainMenu(menu);
  StoreNoticeRoot = root;
  StoreNoticeDraw();
  return { root: root, view: v, top: S.GapPage + S.Hmenu + S.GapWin };
}

// ---------------------------------------------------------------- what could not be stored or read

// The saves whose failure the backend answers under the request's own type, and the working
// bot's record ("BotStore", an empty Text once it is stored again): the key of each notice.
const StoreNoticeKeys = { GUISettingsSave: "dbs11", GUIChartSave: "dbs12", BotSave: "dbs13", BotStore: "dbs14" };
// Why a store failed, as the backend names it; any other reason is told as a file that cannot
// be written.
const StoreCauseKeys = { NoSpace: "dbs01", ReadOnly: "dbs02", Bounds: "dbs04" };
// The stored records the start-up reads that the backend refused for their bounds, answered
// under the load's own type: the key of each notice (the defaults are used instead).
const LoadRefusalKeys = { GUISettingsLoad: "dbs40", GUIChartLoad: "dbs41", BotLoad: "dbs42" };
// What the program goes on with when a database cannot be read.
const DBTroubleUse = {
  "db/User.db": "dbs30", "db/Bot.db": "dbs31", "db/NN.db": "dbs32", "db/ExchangeInformation.db": "dbs33", "db/Account.db": "dbs34",
};

function KeyOf(table, k, otherwise) {
  return Object.prototype.hasOwnProperty.call(table, k) ? table[k] : otherwise;
}

function StoreCause(reason) {
  return Txt(KeyOf(StoreCauseKeys, reason, "dbs03"));
}

// The notice of a failed store answered under id, worded from the backend's reason; "" when
// there is none (the record stored again).
function StoreNoticeText(id, data) {
  if (!Object.prototype.hasOwnProperty.call(StoreNoticeKeys, id)) return "";
  if (!data || typeof data !== "object" || typeof data.Text !== "string" || data.Text === "") return "";
  return TxtWith(StoreNoticeKeys[id], StoreCause(data.Reason));
}

// The notice of a stored record refused at its load under id; "" when there is none.
function LoadRefusalText(id, data) {
  if (!Object.prototype.hasOwnProperty.call(LoadRefusalKeys, id)) return "";
  if (!data || typeof data !== "object" || data.Reason !== "Bounds") return "";
  return Txt(LoadRefusalKeys[id]);
}

// A database the backend could not open or read ("InfoGUI" "DBTrouble"): which file, that it
// was left as it is, what the program uses instead; or a db/ that cannot be written.
function DBTroubleText(t) {
  if (!t || typeof t !== "object") return "";
  if (t.Reason === "ReadOnly") return Txt("dbs22");
  const file = String(t.File);
  return TxtWith(t.Reason === "Damaged" ? "dbs20" : "dbs21", file, Txt(KeyOf(DBTroubleUse, file, "dbs35")));
}

// The notices due now, [key, text] each: the databases first, then the refused records, then
// the saves. A notice the user closed stays away until its text changes.
function StoreNotices() {
  const out = [];
  const troubles = Array.isArray(G.I_Data.DBTrouble) ? G.I_Data.DBTrouble : [];
  for (const t of troubles) {
    const text = DBTroubleText(t);
    if (text !== "") out.push(["DBTrouble" + String(t && t.File), text]);
  }
  for (const id of Object.keys(LoadRefusalKeys)) {
    const text = LoadRefusalText(id, G.I_Data[id]);
    if (text !== "") out.push([id, text]);
  }
  for (const id of Object.keys(StoreNoticeKeys)) {
    const text = StoreNoticeText(id, G.I_Data[id]);
    if (text !== "") out.push([id, text]);
  }
  return out.filter(([key, text]) => G.StoreNoticeClosed[key] !== text);
}

// A save asked for again: the notice of the last one's failure is over.
function StoreNoticeAsked(id) {
  if (G.I_Data[id] === undefined) return;
  delete G.I_Data[id];
  StoreNoticeDraw();
}

let StoreNoticeRoot = null;
let StoreNoticeEl = null;

// The notices at the right under the main menu, over the page, in the attention colour, each
// with its close button.
function StoreNoticeDraw() {
  if (StoreNoticeEl && StoreNoticeEl.parentNode) StoreNoticeEl.parentNode.removeChild(StoreNoticeEl);
  StoreNoticeEl = null;
  const notices = StoreNotices();
  if (!StoreNoticeRoot || !StoreNoticeRoot.isConnected || notices.length === 0) return;
  const S = G.D.S, h = S.ContFontSizeNormal;
  const v = GetViewSize();
  const w = Math.min(640, Math.max(240, Math.round(v.w / 2)));
  const bw = 110;
  const rowH = 3 * h + 2 * S.GapIn;
  const box = WindowContainer([S.GapPage + S.Hmenu + S.GapWin, "", v.w - S.GapPage - w, ""], [w, notices.length * rowH + S.GapIn], StoreNoticeRoot);
  box.id = "StoreNotice";
  box.style.zIndex = "20";
  notices.forEach(([key, text], i) => {
    const top = S.GapIn + i * rowH;
    const line = TextSimple([top, "", S.GapIn, ""], [w - 3 * S.GapIn - bw, 3 * h], G.D.C.Attention, S.FontSizeNormal, "normal", text, box);
    line.dataset.notice = key;
    line.style.whiteSpace = "normal";
    line.style.lineHeight = Px(h);
    line.style.overflow = "hidden";
    line.title = text;
    const close = ButtonText([top, "", w - S.GapIn - bw, ""], [bw, S.ButtonH], Txt("Close"), box);
    close.dataset.close = key;
    close.addEventListener("click", () => {
      G.StoreNoticeClosed[key] = text;
      StoreNoticeDraw();
    });
  });
  StoreNoticeEl = box;
}

for (const id of ["DBTrouble", ...Object.keys(LoadRefusalKeys), ...Object.keys(StoreNoticeKeys)]) {
  if (!G.I[id]) G.I[id] = {};
  G.I[id].F = StoreNoticeDraw;
}
