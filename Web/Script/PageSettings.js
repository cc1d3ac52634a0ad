"use strict";
// Settings page: general settings, the exchange's pairs with the favourites, the API key pair
// and its permissions, and the record databases' keys.

function DrawPageSettings() {
  const S = G.D.S;
  const v = GetViewSize();
  const root = Background(v.w, v.h);
  root.id = "PageSettings";
  const menu = WindowContainer([S.GapPage, "", S.GapPage, ""], [v.w - 2 * S.GapPage, S.Hmenu], root);
  menu.id = "MainMenu";
  MainMenu(menu);
  const top = S.GapPage + S.Hmenu + S.GapWin;
  const H = v.h - top - S.GapPage;
  const list = WindowContainer([top, "", S.GapPage, ""], [S.SideWinW, H], root);
  list.id = "SettingsTabs";
  const tab = WindowContainer([top, "", S.GapPage + S.SideWinW + S.GapWin, ""], [v.w - 2 * S.GapPage - S.SideWinW - S.GapWin, H], root);
  tab.id = "SettingsTab";
  CreateLeft(list, tab);
}

function CreateLeft(listDiv, tabDiv) {
  const S = G.D.S, h = S.ContFontSizeNormal;
  const W = GetDivSizeContent(listDiv).w;
  const tabs = [["s1", "General", SettingsWin_General], ["s2", "Simbols", SettingsWin_Simbols],
    ["s3", "Authorization", SettingsWin_Authorization], ["s4", "DataManager", SettingsWin_DataManager]];
  const lines = [];
  tabs.forEach(([key, id, draw], i) => {
    const t = TextSimpleClick([S.GapIn + i * h, "", S.GapIn, ""], [W - 2 * S.GapIn, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), listDiv);
    t.id = "SettingsTab" + id;
    lines.push(t);
    t.addEventListener("click", () => {
      for (const l of lines) l.style.color = G.D.C.TWin;
      t.style.color = G.D.C.TWinLight;
      tabDiv.replaceChildren();
      G.Page.Settings.SelectedTab = id;
      draw(tabDiv);
    });
  });
  const i = Math.max(0, tabs.findIndex(([, id]) => id === G.Page.Settings.SelectedTab));
  lines[i].click();
}

function SettingsColumn(tabDiv, width, id) {
  const H = GetDivSizeContent(tabDiv).h;
  const box = Container([0, "", 0, ""], [width, H], tabDiv);
  return ModDivScrollV(box, id);
}

// ---------------------------------------------------------------- General

function SettingsWin_General(tabDiv) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const col = SettingsColumn(tabDiv, 450, "SettingsWin_General");
  col.id = "SettingsGeneral";
  const W = 450 - S.ScrollThickness;
  const k = RowKit(col, W);
  const w = S.TextInButtonWidth;
  let top = gap;
  if (Number(G.VersiVersionon) === 0) MessageSend({ Type: "GetApplicationVersion" });
  k.label(top, 0, Txt("sm010"));
  k.value(top, G.VersiVersionon, w).id = "SettingsVersion";
  top += 2 * h;
  k.label(top, 0, Txt("sm020"));
  const lang = ListSelect([top, "", W - gap - w, ""], [w, h], G.S.L, Object.keys(G.L), col);
  lang.id = "SettingsLanguage";
  lang.fnSelectContent = (code) => {
    G.S.L = code;
    DrawApplication();
    GUISettingsSave();
  };
  top += 2 * h;
  k.label(top, 0, Txt("sm030"));
  for (const [key, theme] of [["sm031", "bright"], ["sm032", "gray"], ["sm033", "black"]]) {
    top += h;
    const t = TextSimpleClick([top, "", gap + S.Tab, ""], [W - 2 * gap - S.Tab, h], G.S.GUI_Theme === theme ? G.D.C.TWinLight : G.D.C.TWin,
      S.FontSizeNormal, "normal", Txt(key), col);
    t.dataset.theme = theme;
    t.addEventListener("click", () => {
      SetTheme(theme);
      DrawApplication();
      GUISettingsSave();
    });
  }
  top += 2 * h;
  k.label(top, 0, Txt("sm040"));
  top += h;
  k.label(top, S.Tab, Txt("sm041"), W - 3 * gap - h - S.Tab);
  CheckBox([top, "", W - gap - h, ""], [h, h], !!G.S.Online, (on) => {
    G.S.Online = on;
    GUISettingsSave();
  }, col).id = "SettingsOnline";
  top += 2 * h;
  k.label(top, 0, Txt("sm050"), W - 3 * gap - h);
  CheckBox([top, "", W - gap - h, ""], [h, h], !!G.S.CheckIP, (on) => {
    G.S.CheckIP = on;
    GUISettingsSave();
    DrawApplication();
  }, col).id = "SettingsCheckIP";
  top += h;
  k.label(top, S.Tab, Txt("sm051"), W - 3 * gap - w - S.Tab);
  const ip = TextFrameInput([top, "", W - gap - w, ""], [w, h], 30, G.S.IP === undefined ? "" : G.S.IP, col);
  ip.id = "SettingsIP";
  ip.addEventListener("change", () => {
    G.S.IP = ip.value;
    GUISettingsSave();
  });
  top += h;
  k.label(top, S.Tab, Txt("sm052"), W - 3 * gap - w - S.Tab);
  k.button(top, Txt("Get"), w, 0, () => MessageSend({ Type: "GetExternalIP" })).id = "SettingsGetIP";
  if (G.ExternalIP) {
    top += h;
    k.label(top, S.Tab, Txt("sm052"), W - 3 * gap - w - S.Tab);
    k.value(top, G.ExternalIP, w).id = "SettingsExternalIP";
  }
  if (typeof IsDesktopShell !== "undefined" && IsDesktopShell) {
    top += 2 * h;
    k.label(top, 0, Txt("sm060"), W / 2);
    const addr = k.value(top, "", W / 2 - 2 * gap);
    Promise.resolve(GetWebsocketUPort()).then((port) => SetContent(addr, BrowserAddress(port)));
    addr.id = "SettingsBrowserAddress";
    addr.style.userSelect = "text";
    addr.style.webkitUserSelect = "text";
  }
  col.UpdateScroll();
}

// ---------------------------------------------------------------- All pairs

// The pairs table: one row element per pair, its cells placed by their column's class from one
// style sheet, so each cell is a bare element; every text from outside is set as text.
function SimbolsCell(ClassName, Content) {
  const el = document.createElement("div");
  el.className = ClassName;
  el.textContent = Content === undefined || Content === null ? "" : String(Content);
  return el;
}

function CheckBoxToggle(el) {
  const on = el.dataset.on !== "1";
  el.dataset.on = on ? "1" : "0";
  el.textContent = on ? "✓" : "";
  return on;
}

// The columns' left edges and the row width: each column as in SimbolsColumns, widened to the
// longest line of its header in the current language, the columns after it moved along.
function SimbolsGeometry() {
  const fs = G.D.S.FontSizeNormal;
  const n = SimbolsColumns.length;
  const lefts = [];
  let x = SimbolsColumns[0][1];
  SimbolsColumns.forEach(([, left, key], i) => {
    const base = (i + 1 < n ? SimbolsColumns[i + 1][1] : SimbolsRowW) - left;
    const lines = String(Txt(key)).split("<br>").map((t) => t.replace(/<[^>]*>/g, "").trim());
    const need = typeof ChartTextWidth === "function" ? Math.ceil(Math.max(...lines.map((t) => ChartTextWidth(t, fs)))) + 8 : 0;
    lefts.push(x);
    x += Math.max(base, need);
  });
  return { lefts: lefts, width: x };
}

// The style sheet of the table's classes in the current theme and sizes.
function SimbolsStyle() {
  const S = G.D.S, h = S.ContFontSizeNormal;
  const g = SimbolsGeometry(), rowW = g.width;
  const rules = [
    "#SimbolsRows{position:absolute;width:" + rowW + "px;font-family:" + S.Name + ";font-size:" + S.FontSizeNormal + "px;color:" + G.D.C.TWin + "}",
    "#SimbolsRows .zsr{position:relative;height:" + (h + 1) + "px;white-space:nowrap;content-visibility:auto;contain-intrinsic-size:" + rowW + "px " + (h + 1) + "px}",
    "#SimbolsRows .zsl{position:absolute;top:0;left:0;width:" + rowW + "px;height:1px;background:" + G.D.C.Frame + "}",
    "#SimbolsRows .zsb{position:absolute;top:1px;left:6px;width:" + h + "px;height:" + h + "px;box-sizing:border-box;border:" + S.FrameSize + "px solid " + G.D.C.Frame +
      ";border-radius:" + S.Radius + "px;background:" + G.D.C.ButtonFon + ";cursor:pointer;color:" + G.D.C.TWinLight + ";text-align:center;line-height:" + (h - 2) + "px}",
  ];
  g.lefts.forEach((left, i) => {
    const next = i + 1 < g.lefts.length ? g.lefts[i + 1] : rowW;
    rules.push("#SimbolsRows .zs" + i + "{position:absolute;top:1px;left:" + left + "px;width:" + (next - left - 4) + "px;height:" + h + "px;line-height:" + h + "px;overflow:hidden}");
  });
  return rules.join("\n");
}

function RandomCheckBoxID() {
  let s = "";
  while (s.length < 9) s += Math.random().toString(36).slice(2);
  return "cb_" + s.slice(0, 9);
}

const SimbolsColumns = [
  ["Symbol", 31, "Symbol"], ["BaseAsset", 196, "ss010"], ["QuoteAsset", 311, "ss020"], ["MinPrice", 411, "ss030"],
  ["MinQty", 516, "ss040"], ["MinNotional", 621, "ss050"], ["StatusTRADING", 726, "ss060"], ["OrderTypesLIMIT", 811, "ss070"],
  ["PermissionsSPOT", 896, "ss080"], ["BasePrecision", 981, "ss090"], ["QuotePrecision", 1051, "ss100"], ["TickSize", 1121, "ss110"],
  ["StepSize", 1206, "ss120"], ["BaseCommissionPrecision", 1291, "ss130"], ["QuoteCommissionPrecision", 1391, "ss140"],
];
const SimbolsRowW = 1491;
const SimbolsYesNo = ["StatusTRADING", "OrderTypesLIMIT", "PermissionsSPOT"];
var SimbolsCallbacks = NewTable();

// The rows of the pairs table, favourites first: each row's check-box id and state and its cell
// texts; the check boxes' callbacks go to SimbolsCallbacks.
function SimbolsTableRows() {
  const h = G.D.S.ContFontSizeNormal;
  const sorted = NewTable();
  for (const name of Object.keys(G.SI || {}).sort((a, b) => a.localeCompare(b))) sorted[name] = G.SI[name];
  G.SI = sorted;
  if (!Array.isArray(G.S.TopSymbol)) G.S.TopSymbol = [];
  const names = Object.keys(G.SI);
  const top = names.filter((n) => G.S.TopSymbol.includes(n));
  const rest = names.filter((n) => !G.S.TopSymbol.includes(n));
  SimbolsCallbacks = NewTable();
  const rows = [];
  const yes = Txt("Yes"), no = Txt("No");
  for (const name of top.concat(rest)) {
    const si = G.SI[name] || {};
    const id = RandomCheckBoxID();
    SimbolsCallbacks[id] = (on) => {
      if (on) G.S.TopSymbol.push(name);
      else G.S.TopSymbol = G.S.TopSymbol.filter((n) => n !== name);
      G.S.TopSymbol.sort();
      GUISettingsSave();
    };
    const cells = SimbolsColumns.map(([field]) => {
      const value = field === "Symbol" && si.Symbol === undefined ? name : si[field];
      return SimbolsYesNo.includes(field) ? (value ? yes : no) : value;
    });
    rows.push({ id: id, on: G.S.TopSymbol.includes(name), cells: cells });
  }
  return { rows: rows, height: rows.length * (h + 1) };
}

function SettingsWin_Simbols(tabDiv) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const size = GetDivSizeContent(tabDiv);
  TextSimple([gap, "", gap, ""], [size.w - 2 * gap, h], G.D.C.TWinLight, S.FontSizeNormal, "normal", Txt("ss150"), tabDiv);
  // Header and rows scroll sideways together, by a bar of the page's own, when the tab is
  // narrower than a row; the rows' own bar stays at the tab's right edge.
  const g = SimbolsGeometry();
  const wrapTop = gap + 2 * h;
  const viewW = size.w - 2 * gap, wrapH = size.h - wrapTop - gap;
  const wrap = Container([wrapTop, "", gap, ""], [viewW, wrapH], tabDiv);
  wrap.style.overflow = "hidden";
  wrap.id = "SimbolsView";
  const wide = g.width + S.ScrollThickness + gap > viewW;
  const header = Container([0, "", 0, ""], [g.width, 2 * h], wrap);
  header.id = "SimbolsHeader";
  SimbolsColumns.forEach(([, , key], i) => {
    const next = i + 1 < g.lefts.length ? g.lefts[i + 1] : g.width;
    const t = Container([0, "", g.lefts[i], ""], [next - g.lefts[i] - 4, 2 * h], header);
    DivText(h, G.D.C.TWin, S.FontSizeNormal, "normal", "left", MarkupTxt(key), t);
  });
  const boxTop = 2 * h + gap;
  const box = Container([boxTop, "", 0, ""], [viewW, wrapH - boxTop - (wide ? S.ScrollThickness + 2 : 0)], wrap);
  box.id = "SimbolsBox";
  const col = ModDivScrollV(box, "SettingsWin_Simbols");
  col.id = "SimbolsTable";
  SimbolsFill(col);
  col.UpdateScroll();
  if (!wide) return;
  col.style.width = Px(g.width + gap);
  const span = g.width + gap - (viewW - S.ScrollThickness);
  const moveX = (v) => {
    const x = Math.round(Math.min(1, Math.max(0, v)) * span);
    header.style.left = Px(-x);
    col.style.left = Px(-x);
    ScrollPositions.SettingsWin_SimbolsX = v;
  };
  const setX = ScrollBar([wrapH - S.ScrollThickness, "", 0, ""], viewW - S.ScrollThickness, "horizontal", moveX, wrap);
  setX.track.id = "SimbolsScrollX";
  setX.track.setAttribute("aria-controls", "SimbolsView SimbolsBox");
  const at = (v) => {
    moveX(v);
    setX(v);
  };
  at(ScrollPositions.SettingsWin_SimbolsX || 0);
  wrap.addEventListener("wheel", (e) => {
    const d = e.deltaX || (e.shiftKey ? e.deltaY : 0);
    if (!d) return;
    e.preventDefault();
    e.stopPropagation();
    at((ScrollPositions.SettingsWin_SimbolsX || 0) + d / 5 / span);
  }, { capture: true, passive: false });
  // A check box reached with the keyboard stands at the left edge: the rows come back to it.
  col.addEventListener("focusin", () => at(0));
}

function SimbolsFill(col) {
  const t = SimbolsTableRows();
  const style = document.createElement("style");
  style.textContent = SimbolsStyle();
  const table = document.createElement("div");
  table.id = "SimbolsRows";
  table.style.height = t.height + "px";
  for (const r of t.rows) {
    const row = SimbolsCell("zsr", "");
    row.appendChild(SimbolsCell("zsl", ""));
    const box = SimbolsCell("zsb", r.on ? "✓" : "");
    box.id = r.id;
    box.dataset.on = r.on ? "1" : "0";
    box.setAttribute("role", "checkbox");
    box.tabIndex = table.firstChild ? -1 : 0;
    row.appendChild(box);
    r.cells.forEach((v, i) => row.appendChild(SimbolsCell("zs" + i, v)));
    table.appendChild(row);
  }
  table.addEventListener("click", (e) => {
    const el = e.target;
    if (!el || !el.id || !(el.id in SimbolsCallbacks)) return;
    SimbolsCallbacks[el.id](CheckBoxToggle(el));
  });
  // The table is one stop of Tab; the arrows go from box to box, Enter or Space ticks one.
  table.addEventListener("keydown", (e) => {
    const el = e.target;
    if (!el || !el.id || !(el.id in SimbolsCallbacks)) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      SimbolsCallbacks[el.id](CheckBoxToggle(el));
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const row = e.key === "ArrowDown" ? el.parentElement.nextElementSibling : el.parentElement.previousElementSibling;
    const to = row ? row.querySelector("[role=checkbox]") : null;
    if (!to) return;
    el.tabIndex = -1;
    to.tabIndex = 0;
    to.focus();
  });
  col.replaceChildren(style, table);
}

// ---------------------------------------------------------------- Authorization

function SettingsWin_Authorization(tabDiv) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const width = 620 + 2 * gap + S.ScrollThickness;
  const col = SettingsColumn(tabDiv, width, "SettingsWin_Authorization");
  col.id = "SettingsAuthorization";
  const W = width - S.ScrollThickness;
  const k = RowKit(col, W);
  let top = gap;
  k.label(top, 0, Txt("sa010"));
  top += 2 * h;
  k.label(top, 0, "API Key");
  top += h;
  const api = TextFrameInput([top, "", gap, ""], [620, h], 64, "", col);
  api.id = "SettingsAPIKey";
  api.style.textAlign = "left";
  top += h;
  k.label(top, 0, "Secret Key");
  top += h;
  const secret = PasswordFrameInput([top, "", gap, ""], [620, h], 64, "", col);
  secret.id = "SettingsSecretKey";
  secret.style.textAlign = "left";
  top += 2.5 * h;
  const result = k.label(top, 0, "", 400);
  result.id = "SettingsAuthResult";
  const confirm = ButtonText([top, "", W - gap - 200, ""], [200, 2 * h], Txt("sa040"), col);
  confirm.id = "SettingsConfirm";
  confirm.addEventListener("click", () => {
    MessageSend({ Type: "Authorization", APIKey: api.value, SecretKey: secret.value });
    // The pair lives on only in the backend's key store.
    api.value = "";
    secret.value = "";
  });
  G.I["Authorization_R"].F = (ok) => {
    if (result.isConnected) SetContent(result, ok === true ? Txt("sa020") : ok === false ? Txt("sa030") : "");
  };
  if ("Authorization_R" in G.I_Data) G.I["Authorization_R"].F(G.I_Data["Authorization_R"]);
  top += 5 * h;
  k.label(top, 0, Txt("sa050"));
  k.button(top, Txt("Delete"), 200, 0, () => MessageSend({ Type: "AuthorizationDelete" })).id = "SettingsKeysDelete";
  top += 2 * h;
  k.label(top, 0, Txt("sa060"));
  k.button(top, Txt("Get"), 200, 0, () => MessageSend({ Type: "GetAPIKeyPermission" })).id = "SettingsPermissionGet";
  const p = G.APIKeyPermission;
  if (p && typeof p === "object") {
    const ct = Number(p.CreateTime);
    for (const [key, value, id] of [
      ["sa070", ct ? UnixToDateF(ct) : Txt("sa140"), "CreateTime"],
      ["sa080", Txt(p.IPRestrict ? "Yes" : "No"), "IPRestrict"],
      ["sa090", p.EnableReading ? Txt("Yes") : Txt("sa100"), "EnableReading"],
      ["sa110", p.EnableSpotAndMarginTrading ? Txt("Yes") : Txt("sa100"), "EnableSpotAndMarginTrading"],
      ["sa120", p.EnableWithdrawals ? Txt("sa130") : Txt("No"), "EnableWithdrawals"],
    ]) {
      top += h;
      k.label(top, S.Tab, Txt(key), 300);
      k.value(top, value, 300).dataset.permission = id;
    }
  }
  top += 3 * h;
  const help = Container([top, "", gap, ""], [620 - 2 * gap, "auto"], col);
  DivText("", G.D.C.TWin, S.FontSizeNormal, "normal", "left", MarkupTxt("hsa010"), help);
  help.style.whiteSpace = "normal";
  col.UpdateScroll();
}

// ---------------------------------------------------------------- Data manager

const DBManager = { File1: "", Key1: "", File2: "", ListFile: [], ListKey1: [], ListKey2: [] };

function DBManagerUpdate() {
  MessageSend({ Type: "DB_Manager", Action: "Update", SelectFile1: DBManager.File1, SelectKey1: "", SelectFile2: DBManager.File2 });
}

// Delete asks once, naming the record; only the user's yes sends it. done redraws the tab.
function DBDeleteQuestion(File1, Key1, File2, done) {
  DeleteQuestion("DBDeleteAsk", TxtWith("sdb060", Key1, File1), () => {
    MessageSend({ Type: "DB_Manager", Action: "Delete", SelectFile1: File1, SelectKey1: Key1, SelectFile2: File2 });
    // The record is gone: it is chosen no more.
    if (DBManager.File1 === File1 && DBManager.Key1 === Key1) DBManager.Key1 = "";
    done();
  });
}

function SettingsWin_DataManager(tabDiv) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const size = GetDivSizeContent(tabDiv);
  TextSimple([gap, "", gap, ""], [size.w - 2 * gap, h], G.D.C.TWinLight, S.FontSizeNormal, "normal", Txt("sdb010"), tabDiv);
  const listTop = gap + 3 * h;
  // Four lists of 250 px side by side; a tab without the room for them takes the target pair
  // under the source pair.
  const cw = 250;
  const perRow = size.w >= 4 * cw + 5 * gap ? 4 : 2;
  const room = size.h - listTop - 5 * h;
  const ch = Math.max(5 * h, perRow === 4 ? Math.min(500, room) : Math.min(500, Math.floor((room - 2 * h) / 2)));
  const cols = [];
  for (let i = 0; i < 4; i++) {
    const left = gap + (i % perRow) * (cw + gap);
    const top = listTop + Math.floor(i / perRow) * (ch + 2 * h);
    TextSimple([top - h, "", left, ""], [cw, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(i % 2 === 0 ? "sdb020" : "sdb030"), tabDiv);
    const frame = FrameContainer([top, "", left, ""], [cw, ch], G.D.C.WinFon, tabDiv);
    const c = ModDivScrollV(frame, "SettingsWin_Database" + (i + 1));
    c.id = "DBList" + (i + 1);
    cols.push(c);
  }
  const bTop = listTop + (4 / perRow) * (ch + 2 * h) - h;
  const move = ButtonText([bTop, "", gap, ""], [250, h], Txt("sdb040"), tabDiv);
  move.id = "DBMove";
  const moveText = TextSimple([bTop, "", 250 + 2 * gap, ""], [size.w - 250 - 3 * gap, h], G.D.C.TWin, S.FontSizeNormal, "normal", "", tabDiv);
  moveText.id = "DBMoveText";
  const del = ButtonText([bTop + 2 * h, "", gap, ""], [250, h], Txt("sdb050"), tabDiv);
  del.id = "DBDelete";
  const delText = TextSimple([bTop + 2 * h, "", 250 + 2 * gap, ""], [size.w - 250 - 3 * gap, h], G.D.C.TWin, S.FontSizeNormal, "normal", "", tabDiv);
  delText.id = "DBDeleteText";
  move.addEventListener("click", () => {
    if (DBManager.File1 && DBManager.Key1 && DBManager.File2)
      MessageSend({ Type: "DB_Manager", Action: "Copy", SelectFile1: DBManager.File1, SelectKey1: DBManager.Key1, SelectFile2: DBManager.File2 });
  });
  del.addEventListener("click", () => {
    if (DBManager.File1 && DBManager.Key1) DBDeleteQuestion(DBManager.File1, DBManager.Key1, DBManager.File2, draw);
  });

  const draw = () => {
    if (!cols[0].isConnected) return;
    const list = (c, items, chosen, onClick) => {
      c.replaceChildren();
      items.forEach((text, i) => {
        const t = TextSimple([gap + i * h, "", gap, ""], [cw - 2 * gap - S.ScrollThickness, h], text === chosen ? G.D.C.TWinLight : G.D.C.TWin,
          S.FontSizeNormal, "normal", text, c);
        t.dataset.item = text;
        if (onClick) {
          Operable(t, "button");
          t.addEventListener("click", () => onClick(text));
        }
      });
      c.UpdateScroll();
    };
    list(cols[0], DBManager.ListFile, DBManager.File1, (f) => {
      DBManager.File1 = f;
      DBManager.Key1 = "";
      DBManagerUpdate();
      draw();
    });
    list(cols[1], DBManager.ListKey1, DBManager.Key1, (key) => {
      DBManager.Key1 = key;
      draw();
    });
    list(cols[2], DBManager.ListFile, DBManager.File2, (f) => {
      DBManager.File2 = f;
      DBManagerUpdate();
      draw();
    });
    list(cols[3], DBManager.ListKey2, "", null);
    // Nothing is chosen for the user: a record is named only once the user has chosen it.
    const record = DBManager.File1 && DBManager.Key1 ? DBManager.File1 + "/" + DBManager.Key1 : "";
    SetContent(moveText, record && DBManager.File2 ? record + " ➔ " + DBManager.File2 : "");
    SetContent(delText, record);
  };
  G.I["DB_Manager"] = {
    F: (data) => {
      const d = data && typeof data === "object" ? data : {};
      DBManager.ListFile = Array.isArray(d.ListFile) ? d.ListFile : [];
      DBManager.ListKey1 = Array.isArray(d.ListKey1) ? d.ListKey1 : [];
      DBManager.ListKey2 = Array.isArray(d.ListKey2) ? d.ListKey2 : [];
      draw();
    },
  };
  DBManager.File1 = "";
  DBManager.Key1 = "";
  DBManager.File2 = "";
  DBManager.ListFile = [];
  DBManager.ListKey1 = [];
  DBManager.ListKey2 = [];
  draw();
  DBManagerUpdate();
}
