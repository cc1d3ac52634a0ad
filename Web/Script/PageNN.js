"use strict";
// NN page: the list of stored sets, the settings window of the selected set and its nine tabs.
// The page never edits a set on its own: an edit changes the held copy and sends it whole; the
// stored set comes back with "NNLoad_R" and redraws the open tab.

let NNProcessSave = null;

// The bounds the backend holds a set within: it keeps its stored set rather than save one beyond
// them, so a field left with another number shows and sends the nearest it can keep. Counts are
// epochs and the normalisation samples; samples the statistics' and the epoch division. The
// network's own bound is in bytes with its optimiser state, about Weights for a wide perceptron:
// a network the backend still finds too large is refused with its reason.
const NNBounds = {
  Capture: 1000000, Points: 1000, Count: 1000, Matrix: 300, Samples: 1000000, Layer: 100000, Weights: 530000,
  Outputs: 50,
};

// The whole number nearest to v within [lo, hi] (lo when the two cross).
function NNKeepWithin(v, lo, hi) {
  return Math.max(lo, Math.min(hi, Math.round(v)));
}

// A whole-number field of Set[key] kept within [lo(), hi()]; the set is saved when the kept
// value changes.
function NNIntField(r, Set, key, n, lo, hi) {
  return r.number(Set[key], n, (v) => {
    Set[key] = v;
    NNSave(Set);
  }, { int: true, keep: (v) => NNKeepWithin(v, lo(), hi()) });
}

const NNTabList = [
  ["General", "nn3"], ["Architecture", "nn4"], ["DataSet", "nn5"], ["InputOutput", "nn6"], ["Preparation", "nn12"],
  ["Convergence", "nn7"], ["Trigger", "nn8"], ["Training", "nn9"], ["Test", "nn10"],
];

function NNSelectedSet() {
  const held = G.NN.N[G.Page.NN.SelectNameNN];
  return held ? held.Set : undefined;
}

function NNHasName(list, name) {
  return Array.isArray(list) && list.includes(name);
}

// The held set's name for requests about it.
function NNName() {
  const Set = NNSelectedSet();
  return Set ? Set.Name : G.Page.NN.SelectNameNN;
}

function DrawNNPage() {
  const f = PageFrame("NN");
  const S = G.D.S, v = f.view;
  const top = f.top;
  const rest = v.h - top - S.GapPage;
  const chartH = Math.round(rest * 0.6);
  const chart = Container([top, "", S.GapPage, ""], [v.w - 2 * S.GapPage, chartH], f.root);
  chart.id = "NNChart";
  G.C.DivContainer = chart;
  ChartWin("Standard");
  const lowTop = top + chartH + S.GapWin;
  const lowH = Math.max(0, v.h - lowTop - S.GapPage);
  G.NN.DivNNList = WindowContainer([lowTop, "", S.GapPage, ""], [S.SideWinW, lowH], f.root);
  G.NN.DivNNList.id = "NNList";
  const setLeft = S.GapPage + S.SideWinW + S.GapWin;
  G.NN.DivNNSet = WindowContainer([lowTop, "", setLeft, ""], [Math.max(0, v.w - setLeft - S.GapPage), lowH], f.root);
  G.NN.DivNNSet.id = "NNSet";
  // The backend's word that a set asked for by Create was not made: its name alone (too little
  // history), or its name with the reason it was refused.
  if (!G.I.NNSetCreateDefault) G.I.NNSetCreateDefault = {};
  G.I.NNSetCreateDefault.F = (data) => {
    if (typeof data === "string") G.NN.CreateRefused = { Name: data, Text: Txt("nn13") };
    else if (data && typeof data === "object" && typeof data.Text === "string") G.NN.CreateRefused = { Name: String(data.Name), Text: NNRefusalText(data) };
    else G.NN.CreateRefused = undefined;
    if (PageIs("NN")) NNListWin();
  };
  for (const id of NNRefusalIDs) {
    if (!G.I[id]) G.I[id] = {};
    G.I[id].F = id === "NNDelete" ? NNDeleteRefused : NNRefused;
  }
  if (!Array.isArray(G.NN.List)) MessageSend({ Type: "NNList" });
  else NNListWin();
}

// Requests about a set the backend may refuse; it answers with {Name, Text} under the request's
// type (then, but for a failed training run, the set as it is stored).
const NNRefusalIDs = ["NNSave", "NNDelete", "NNClone", "NNClearTraining", "NNStartTrain", "TestingTrainedNN"];

// The label a field of the set has on its tab, for the reasons that name it; a field without
// one is named as the set names it.
const NNFieldLabels = {
  In_Points: "nndp050", In_Capture: "nndp041", StatisticIn_NSamples: "nndp180", Normalization_NSamples: "nndp180",
  SubEpochShow: "nnc030", TriggerTSMatrixSize: "nnt030", TriggerTSRadius: "nnt040", Epoch: "nnl070", Name: "nng010",
  DataTrain: "nnds010", Test: "nn10",
};

// A refusal worded by the page's dictionary from the parts the backend sends: its kind, the
// field, the value and the bounds. A reason without parts gets the general text.
function NNRefusalText(r) {
  const part = (k) => (r[k] === undefined || r[k] === null ? "" : String(r[k]));
  const field = part("Field");
  const label = Object.prototype.hasOwnProperty.call(NNFieldLabels, field) ? Txt(NNFieldLabels[field]) : field;
  const v = [label, part("Value"), part("Min"), part("Max"), part("Layer") === "" ? "" : Number(part("Layer")) + 1, part("Symbol")];
  const keys = {
    Training: "nnr01", Bot: "nnr20", Bound: "nnr02", Length: "nnr03", Layer: "nnr04", Count: "nnr05", Network: "nnr06",
    Symbol: "nnr07", UnknownSymbol: "nnr08", Name: "nnr09", NoData: "nnr10", InvalidData: "nnr11", TriggerAlgorithm: "nnr12",
    CurvesNeedFitting: "nnr30", NoRows: "nnr31", NoLesson: "nnr32",
  };
  const reason = part("Reason");
  // A store that failed: what was not stored, and why (the causes of Application.js).
  const store = { NoSpace: "dbs01", ReadOnly: "dbs02", Store: "dbs03" };
  if (Object.prototype.hasOwnProperty.call(store, reason)) {
    const what = { Run: "nnr14", Triggers: "nnr15" };
    return TxtWith(Object.prototype.hasOwnProperty.call(what, field) ? what[field] : "nnr13", Txt(store[reason]));
  }
  return TxtWith(Object.prototype.hasOwnProperty.call(keys, reason) ? keys[reason] : "nnr00", ...v);
}

function NNRefused(data) {
  if (!data || typeof data !== "object") return;
  G.NN.Refused = { Name: String(data.Name), Text: NNRefusalText(data) };
  if (NNProcessSave) NNProcessSave.style.display = "none";
  if (PageIs("NN")) NNRefusedNote();
}

// A set the backend kept is selected again, so that the refusal stands beside it.
function NNDeleteRefused(data) {
  if (data && typeof data === "object" && Array.isArray(G.NN.List) && G.NN.List.includes(String(data.Name)))
    G.Page.NN.SelectNameNN = String(data.Name);
  NNRefused(data);
  if (PageIs("NN")) NNListWin();
}

let NNRefusedEl = null;

function NNRefusedDrop() {
  if (NNRefusedEl && NNRefusedEl.parentNode) NNRefusedEl.parentNode.removeChild(NNRefusedEl);
  NNRefusedEl = null;
}

// The backend's last refusal about the selected set, next to the set's tabs, until the user acts
// on that set again.
function NNRefusedNote() {
  const win = G.NN.DivNNSet;
  if (!win) return;
  NNRefusedDrop();
  const r = G.NN.Refused;
  if (!r || r.Name !== G.Page.NN.SelectNameNN || !NNProcessSave || !NNProcessSave.isConnected) return;
  const S = G.D.S, h = S.ContFontSizeNormal;
  // Right of the save icon's place (hidden, it has no offset of its own), in up to two lines.
  const left = parseFloat(NNProcessSave.style.left) + h + 2 * S.GapIn;
  const w = GetDivSizeContent(win).w - left - S.GapIn;
  let note;
  if (w >= 240) {
    note = TextSimple([Math.round((S.HBmenu - 2 * h) / 2), "", left, ""], [w, 2 * h], G.D.C.Attention, S.FontSizeNormal, "normal", r.Text, win);
  } else {
    // The tab names fill the band of a narrow window: the note stands in the set list's window,
    // above its buttons, under the set's name.
    const list = G.NN.DivNNList;
    if (!list || !list.isConnected) return;
    const sz = GetDivSizeContent(list);
    const top = sz.h - 2 * S.GapIn - S.ButtonH - 3 * h;
    note = TextSimple([top, "", S.GapIn, ""], [sz.w - 2 * S.GapIn, 3 * h], G.D.C.Attention, S.FontSizeNormal, "normal", r.Text, list);
    note.style.background = G.D.C.WinFon;
  }
  note.id = "NNRefused";
  note.title = r.Text;
  note.style.whiteSpace = "normal";
  note.style.lineHeight = Px(h);
  note.style.overflow = "hidden";
  NNRefusedEl = note;
}

// The user acts on set name again: a refusal shown for it is over.
function NNActing(name) {
  if (!G.NN.Refused || G.NN.Refused.Name !== name) return;
  G.NN.Refused = undefined;
  NNRefusedDrop();
}

function NNListWin() {
  const win = G.NN.DivNNList;
  if (!win) return;
  win.replaceChildren();
  const S = G.D.S, h = S.ContFontSizeNormal;
  const sz = GetDivSizeContent(win);
  TextSimple([S.GapIn, "", S.GapIn, ""], [sz.w - 2 * S.GapIn, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt("nn1"), win);
  const list = Array.isArray(G.NN.List) ? G.NN.List : [];
  // A selection that is no longer stored counts as none; a set renamed a moment ago may be
  // missing from a list taken before its save was stored, and stays selected.
  const renaming = G.NN.Renamed !== undefined && G.NN.Renamed.To === G.Page.NN.SelectNameNN;
  if (!list.includes(G.Page.NN.SelectNameNN) && !renaming) G.Page.NN.SelectNameNN = list.length > 0 ? list[0] : "";
  const selected = G.Page.NN.SelectNameNN !== "";

  const bw = (sz.w - 4 * S.GapIn) / 3;
  const bt = sz.h - S.GapIn - S.ButtonH;
  if (selected) {
    const del = ButtonText([bt, "", S.GapIn, ""], [bw, S.ButtonH], Txt("Delete"), win);
    del.id = "NNDelete";
    del.addEventListener("click", NNDeleteSelected);
    const copy = ButtonText([bt, "", 2 * S.GapIn + bw, ""], [bw, S.ButtonH], Txt("Copy"), win);
    copy.id = "NNClone";
    copy.addEventListener("click", () => {
      NNActing(G.Page.NN.SelectNameNN);
      MessageSend({ Type: "NNClone", Name: G.Page.NN.SelectNameNN });
    });
  }
  const create = ButtonText([bt, "", 3 * S.GapIn + 2 * bw, ""], [bw, S.ButtonH], Txt("Create"), win);
  create.id = "NNCreate";
  let note = null;
  create.addEventListener("click", () => {
    G.NN.CreateRefused = undefined;
    if (note) note.remove();
    note = null;
    MessageSend({ Type: "NNSetCreateDefault", NewName: UnixToDateF(Date.now()) });
  });
  if (G.NN.CreateRefused !== undefined) {
    note = TextSimple([bt - S.GapIn - 3 * h, "", S.GapIn, ""], [sz.w - 2 * S.GapIn, 3 * h], G.D.C.Attention, S.FontSizeNormal, "normal", G.NN.CreateRefused.Text, win);
    note.id = "NNCreateRefused";
    note.style.whiteSpace = "normal";
    note.style.lineHeight = Px(h);
  }

  const boxTop = 2 * S.GapIn + h;
  const box = Container([boxTop, "", 0, ""], [sz.w, Math.max(0, bt - S.GapIn - boxTop)], win);
  const rows = ModDivScrollV(box, "NNList");
  const names = [];
  list.forEach((name, i) => {
    const t = i * (h + S.GapIn);
    let left = S.GapIn;
    if (NNHasName(G.NN.ListTraining, name)) {
      ImageSVG([t, "", left, ""], [h, h], SVG_TrainingNN2(), rows).dataset.training = name;
      left += h + S.GapIn;
    }
    const el = TextSimpleClick([t, "", left, ""], [sz.w - left - 2 * S.GapIn - S.ScrollThickness, h], G.D.C.TWin, S.FontSizeNormal, "normal", String(name), rows);
    el.dataset.nn = String(name);
    el.addEventListener("click", () => NNListSelect(name, names));
    names.push([name, el]);
  });
  rows.UpdateScroll();
  if (list.includes(G.Page.NN.SelectNameNN)) NNListSelect(G.Page.NN.SelectNameNN, names);
}

function NNListSelect(name, names) {
  G.Page.NN.SelectNameNN = name;
  for (const [n, el] of names) el.style.color = n === name ? G.D.C.TWinLight : G.D.C.TWin;
  NNSetWin();
  if (!G.NN.N[name]) MessageSend({ Type: "NNLoad", Name: name });
}

// Delete asks first, naming the set; only the user's yes deletes it.
function NNDeleteSelected() {
  const name = G.Page.NN.SelectNameNN;
  DeleteQuestion("NNDeleteAsk", TxtWith("nn20", name), () => NNDelete(name));
}

function NNDelete(name) {
  NNActing(name);
  const msg = { Type: "NNDelete", Name: name };
  delete G.NN.N[name];
  const list = Array.isArray(G.NN.List) ? G.NN.List : [];
  if (list.length >= 2) {
    const i = list.indexOf(name);
    G.Page.NN.SelectNameNN = i === list.length - 1 ? list[i - 1] : list[i + 1];
  } else {
    NNSetWin();
  }
  MessageSend(msg);
}

function NNSetWin() {
  const win = G.NN.DivNNSet;
  if (!win) return;
  win.replaceChildren();
  NNProcessSave = null;
  if (!NNSelectedSet()) return;
  const S = G.D.S;
  const sz = GetDivSizeContent(win);
  const bar = Container([0, "", S.GapIn, ""], ["auto", S.HBmenu], win);
  bar.style.whiteSpace = "nowrap";
  bar.id = "NNTabs";
  const content = Container([S.HBmenu, "", 0, ""], [sz.w, Math.max(0, sz.h - S.HBmenu)], win);
  content.id = "NNTab";
  const headers = [];
  const open = (id) => {
    for (const [hid, el] of headers) el.style.color = hid === id ? G.D.C.TWinLight : G.D.C.TWin;
    content.replaceChildren();
    G.Page.NN.SelectedTab = id;
    NNTabDraw[id](content);
  };
  NNTabList.forEach(([id, key], i) => {
    const el = MenuItem(i === 0 ? 0 : 2 * S.GapIn, S.HBmenu, G.D.C.TWin, S.FontSizeNormal, Txt(key), bar);
    el.dataset.tab = id;
    el.addEventListener("click", () => open(id));
    headers.push([id, el]);
  });
  const h = S.ContFontSizeNormal;
  // A window too narrow for the tab names in one row takes them in two, in the same band.
  const room = sz.w - 4 * S.GapIn - h;
  if (bar.offsetWidth > room) {
    bar.style.whiteSpace = "normal";
    bar.style.width = Px(room);
    for (const [, el] of headers) {
      el.style.lineHeight = Px(S.HBmenu / 2);
      el.style.marginLeft = "0px";
      el.style.marginRight = Px(2 * S.GapIn);
    }
  }
  NNProcessSave = ImageSVG([Math.round((S.HBmenu - h) / 2), "", S.GapIn + bar.offsetWidth + 2 * S.GapIn, ""], [h, h], SVG_Save(), win);
  NNProcessSave.id = "NNSaveIcon";
  NNProcessSave.style.display = "none";
  if (!Object.prototype.hasOwnProperty.call(NNTabDraw, G.Page.NN.SelectedTab)) G.Page.NN.SelectedTab = "General";
  open(G.Page.NN.SelectedTab);
  NNRefusedNote();
}

function NNShowSave() {
  if (NNProcessSave) NNProcessSave.style.display = "";
}

function SaveNNSet(NNSet, OldNameNN) {
  if (!NNSet || typeof NNSet.Name !== "string" || NNSet.Name === "") return;
  NNActing(OldNameNN || NNSet.Name);
  MessageSend({ Type: "NNSave", OldName: OldNameNN, NNSet: NNSet });
  NNShowSave();
  if (OldNameNN !== NNSet.Name) {
    G.Page.NN.SelectNameNN = NNSet.Name;
    G.NN.Renamed = { From: OldNameNN, To: NNSet.Name };
    MessageSend({ Type: "NNList" });
  }
}

function NNSave(Set) {
  SaveNNSet(Set, Set.Name);
}

// The name a renamed set gets: "_d" appended while the name is taken.
function NNFreeName(name, list) {
  let n = String(name);
  while (NNHasName(list, n)) n += "_d";
  return n;
}

// ---------------------------------------------------------------- controls of the tabs

// Two scrolling columns: the controls at the left, the tab's help at the right.
function NNColumns(inDiv, helpKey) {
  const S = G.D.S;
  const sz = GetDivSizeContent(inDiv);
  const lbox = Container([0, "", 0, ""], [S.SplitWindow_LW, sz.h], inDiv);
  const L = ModDivScrollV(lbox, "NNL" + G.Page.NN.SelectedTab);
  L.id = "NNLeft";
  const rw = Math.max(0, Math.min(S.SplitWindow_RW, sz.w - S.SplitWindow_LW - S.GapIn));
  const rbox = Container([0, "", S.SplitWindow_LW + S.GapIn, ""], [rw, sz.h], inDiv);
  const R = ModDivScrollV(rbox, "NNR" + G.Page.NN.SelectedTab);
  const RW = Math.max(0, rw - S.ScrollThickness);
  const h = S.ContFontSizeNormal;
  TextSimple([S.GapIn, "", S.GapIn, ""], [RW - 2 * S.GapIn, h], G.D.C.TWinLight, S.FontSizeNormal, "normal", Txt("Help"), R);
  const help = TextSimple([S.GapIn + h, "", S.GapIn, ""], [RW - 2 * S.GapIn, "auto"], G.D.C.TWin, S.FontSizeNormal, "normal", MarkupTxt(helpKey), R);
  help.style.whiteSpace = "normal";
  help.style.lineHeight = Px(h);
  return { L: L, R: R, H: sz.h, RW: RW, Help: help };
}

function NNColumnsDone(c) {
  c.L.UpdateScroll();
  c.R.UpdateScroll();
}

// Rows of the left column, top to bottom.
function NNRows(col, H) {
  const S = G.D.S, h = S.ContFontSizeNormal, w = S.TextInButtonWidth;
  const W = S.SplitWindow_LW - S.ScrollThickness;
  const r = { t: S.GapIn, W: W, H: H, col: col, right: W - S.GapIn - w };
  r.next = (n = 1) => (r.t += n * h);
  r.label = (text, indent = 0, color = G.D.C.TWin) =>
    TextSimple([r.t, "", S.GapIn + indent, ""], [Math.max(0, r.right - S.GapIn - indent), h], color, S.FontSizeNormal, "normal", text, col);
  r.title = (text) => TextSimple([r.t, "", S.GapIn, ""], [W - 2 * S.GapIn, h], G.D.C.TWinLight, S.FontSizeNormal, "normal", text, col);
  // A warning across the column, wrapped into as many rows as it needs; the rows after it move down.
  r.note = (text, color) => {
    const d = TextSimple([r.t, "", S.GapIn, ""], [W - 2 * S.GapIn, h], color, S.FontSizeNormal, "normal", text, col);
    d.style.height = "auto";
    d.style.whiteSpace = "normal";
    r.t += Math.max(0, Math.ceil(d.offsetHeight / h) - 1) * h;
    return d;
  };
  r.value = (text) => TextSimpleA([r.t, "", r.right, ""], [w, h], G.D.C.TWin, S.FontSizeNormal, "normal", "right", text, col);
  r.text = (value, n) => TextFrameInput([r.t, "", r.right, ""], [w, h], n, value, col);
  // A number field; commit gets the number it keeps when it is left changed.
  r.number = (value, n, commit, opt = {}) => NNNumberField([r.t, "", opt.left !== undefined ? opt.left : r.right, ""], [opt.w || w, h], n, value, commit, opt, col);
  r.button = (text, click, half) => {
    const bw = half ? w / 2 : w;
    const b = ButtonText([r.t, "", W - S.GapIn - bw, ""], [bw, h], text, col);
    b.addEventListener("click", click);
    return b;
  };
  r.check = (on, fn) => CheckBox([r.t, "", W - S.GapIn - h, ""], [h, h], on, fn, col);
  r.list = (shown, items, fn) => {
    const l = ListSelect([r.t, "", r.right, ""], [w, h], shown, items, col);
    l.fnSelectContent = fn;
    return l;
  };
  return r;
}

// A number field of the page: a whole number with opt.int, signed with opt.signed; opt.keep holds
// the value within its bounds, opt.show writes it.
function NNNumberField(P, S, n, value, commit, opt, inDiv) {
  const kind = opt.int ? "Int" : opt.signed ? "Signed" : "Float";
  return NumberFrameInput(P, S, n, value, kind, { keep: opt.keep, show: opt.show, commit: commit }, inDiv);
}

function NNSelectedRange(Set) {
  const list = Array.isArray(Set.DataTrain) ? Set.DataTrain : [];
  let i = G.Page.NN.DataSetSelectList[Set.Name];
  if (typeof i !== "number" || !(i >= 0) || i >= list.length) i = 0;
  return list[i];
}

function NNGetPrice(symbol) {
  if (typeof symbol === "string" && symbol !== "") GetPrice(symbol, false);
  else {
    Manager_G_C_S_Display();
    DrawChart();
  }
}

// The time-series chart of the open tab, drawn at once from the series already held (a series
// asked for later draws itself when it comes).
function NNStandardChart() {
  if (!G.C.DivContainer) return;
  if (G.C.ChartType !== "Standard") ChartWin("Standard");
  Manager_G_C_S_Display();
  DrawChart();
}

function NNTopSymbols() {
  return Array.isArray(G.S.TopSymbol) ? G.S.TopSymbol.map(String) : [];
}

function NNExp(v, digits) {
  const n = Number(v);
  return isFinite(n) ? n.toExponential(digits) : "";
}

// ---------------------------------------------------------------- General

function NNSetWin_General(inDiv) {
  const Set = NNSelectedSet();
  const S = G.D.S;
  const c = NNColumns(inDiv, "hnng010");
  const r = NNRows(c.L, c.H);
  r.label(Txt("nng010"));
  const name = r.text(Set.Name, 30);
  name.id = "NNName";
  name.addEventListener("change", () => {
    const old = Set.Name;
    Set.Name = NNFreeName(name.value, G.NN.List);
    SaveNNSet(Set, old);
    delete G.NN.N[old];
  });
  r.next();
  r.label(Txt("nng020"));
  const weights = G.Bot && G.Bot.NNWeight ? G.Bot.NNWeight : null;
  const inBot = !!weights && Object.prototype.hasOwnProperty.call(weights, Set.Name);
  if (G.BotStatusWork) {
    CheckBoxInactive([r.t, "", r.W - S.GapIn - S.ContFontSizeNormal, ""], [S.ContFontSizeNormal, S.ContFontSizeNormal], inBot, c.L).id = "NNInBot";
  } else {
    r.check(inBot, (on) => {
      if (!G.Bot.NNWeight) G.Bot.NNWeight = NewTable();
      if (on) G.Bot.NNWeight[Set.Name] = 1;
      else delete G.Bot.NNWeight[Set.Name];
      MessageSend({ Type: "BotSave", Bot: G.Bot });
      NNSetWin();
    }).id = "NNInBot";
  }
  r.next(3);
  r.label(Txt("nng041"));
  r.value(DurationMsToDate(Number(Set.TimeTrain) || 0));
  r.next();
  r.label(Txt("nng050"));
  r.next();
  const area = TextFrameArea([r.t, "", S.GapIn, ""], [r.W - 2 * S.GapIn, Math.max(S.ContFontSizeNormal, c.H - r.t - S.GapIn)], 1000, Set.Description, c.L);
  area.id = "NNDescription";
  area.addEventListener("change", () => {
    Set.Description = area.value;
    NNSave(Set);
  });
  NNColumnsDone(c);
  NNStandardChart();
  const e = NNSelectedRange(Set);
  NNGetPrice(e ? e.Symbol : undefined);
}

// ---------------------------------------------------------------- Architecture

const NNKinds = ["MLP", "GRU", "GRUMLP", "LSTM", "LSTMMLP", "AEMLP"];
const NNActivations = ["Sigmoid", "Tanh", "ReLU", "LeakyReLU", "ELU"];
const NNOptimizers = ["SGD", "Momentum", "Nesterov", "RMSProp", "Adam", "Adan"];

// The sub-networks of a network in their order, with what of each may be edited:
// first/last layer size "fixed" or "linked", last activation editable or not.
function NNSubNets(NN) {
  const o = (net, first, last, act) => ({ net: net, first: first, last: last, act: act });
  const g = (rec, names, first, last, act) => (rec ? names.map((n) => o(rec[n], first, last, act)) : []);
  let out = [];
  switch (NN.Type) {
    case "MLP": out = [o(NN.MLP, "fixed", "fixed", true)]; break;
    case "GRU": out = g(NN.GRU, ["MLPr", "MLPz", "MLPh"], "fixed", "fixed", false); break;
    case "GRUMLP":
      out = g(NN.GRUMLP && NN.GRUMLP.GRU, ["MLPr", "MLPz", "MLPh"], "fixed", "linked", false)
        .concat([o(NN.GRUMLP && NN.GRUMLP.MLP, "linked", "fixed", true)]);
      break;
    case "LSTM": out = g(NN.LSTM, ["MLPi", "MLPf", "MLPo", "MLPc"], "fixed", "fixed", false); break;
    case "LSTMMLP":
      out = g(NN.LSTMMLP && NN.LSTMMLP.LSTM, ["MLPi", "MLPf", "MLPo", "MLPc"], "fixed", "linked", false)
        .concat([o(NN.LSTMMLP && NN.LSTMMLP.MLP, "linked", "fixed", true)]);
      break;
    case "AEMLP":
      out = NN.AEMLP ? [o(NN.AEMLP.MLPe, "fixed", "linked", true), o(NN.AEMLP.MLPd, "linked", "fixed", true), o(NN.AEMLP.MLPt, "linked", "fixed", true)] : [];
      break;
    default: console.log("ОШИБКА!!! NN.Type " + NN.Type);
  }
  return out.filter((s) => s.net && Array.isArray(s.net.Struct));
}

// A linked layer's new size v carried to every layer it joins.
function NNLinkRule(NN, v) {
  const last = (m, x) => { if (m && Array.isArray(m.Struct) && m.Struct.length > 0) m.Struct[m.Struct.length - 1] = x; };
  const first = (m, x) => { if (m && Array.isArray(m.Struct) && m.Struct.length > 0) m.Struct[0] = x; };
  const gates = (rec, rnn, names) => {
    if (!rec) return;
    const nIn = Number(rec.NIn) || 0;
    for (const n of names) {
      const m = rnn ? rnn[n] : undefined;
      last(m, v);
      first(m, v + nIn);
    }
    first(rec.MLP, v);
  };
  if (NN.Type === "GRUMLP") gates(NN.GRUMLP, NN.GRUMLP && NN.GRUMLP.GRU, ["MLPr", "MLPz", "MLPh"]);
  else if (NN.Type === "LSTMMLP") gates(NN.LSTMMLP, NN.LSTMMLP && NN.LSTMMLP.LSTM, ["MLPi", "MLPf", "MLPo", "MLPc"]);
  else if (NN.Type === "AEMLP" && NN.AEMLP) {
    last(NN.AEMLP.MLPe, v);
    first(NN.AEMLP.MLPd, v);
    first(NN.AEMLP.MLPt, v);
  }
}

// A copy of a network with layer sizes of its own; everything else (the weights) is shared.
function NNShapeCopy(x) {
  if (Array.isArray(x) || x === null || typeof x !== "object") return x;
  const out = {};
  for (const key of Object.keys(x)) out[key] = key === "Struct" && Array.isArray(x[key]) ? x[key].slice() : NNShapeCopy(x[key]);
  return out;
}

// Layer i of sub-network k (as NNSubNets lists them) set to v, carried to the layers it joins.
function NNSetLayer(NN, k, i, v) {
  const sub = NNSubNets(NN)[k];
  if (!sub) return;
  const n = sub.net.Struct.length;
  sub.net.Struct[i] = v;
  if ((i === 0 && sub.first === "linked") || (i === n - 1 && sub.last === "linked")) NNLinkRule(NN, v);
}

// Whether every perceptron of the network's kind keeps the backend's bounds: each layer of
// 1 .. NNBounds.Layer neurons, at most NNBounds.Weights weights.
function NNLayersKept(NN) {
  return NNSubNets(NN).every(({ net }) => {
    let weights = 0;
    for (let i = 0; i < net.Struct.length; i++) {
      const s = net.Struct[i];
      if (!(s >= 1 && s <= NNBounds.Layer)) return false;
      if (i > 0) weights += s * net.Struct[i - 1];
    }
    return weights <= NNBounds.Weights;
  });
}

// The size layer i of sub-network k keeps for a typed v: the whole number nearest to v with
// which every perceptron keeps the bounds (the weights grow with the size).
function NNLayerKeep(NN, k, i, v) {
  const fits = (size) => {
    const c = NNShapeCopy(NN);
    NNSetLayer(c, k, i, size);
    return NNLayersKept(c);
  };
  let hi = NNKeepWithin(v, 1, NNBounds.Layer);
  if (fits(hi) || !fits(1)) return hi;
  let lo = 1;
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    if (fits(mid)) lo = mid;
    else hi = mid;
  }
  return lo;
}

// The convergence protection level shown for a clipping threshold, and back.
function NNClipToLevel(T) {
  const t = Number(T);
  if (t === 0) return 0;
  return RoundingToN(1 + (99 * Math.log(t / 5.0)) / Math.log(0.5 / 5.0), 2);
}

function NNLevelToClip(P) {
  const p = Number(P);
  if (p === 0) return 0;
  return 5.0 * Math.pow(0.5 / 5.0, (p - 1) / 99);
}

const NNRateField = { SGD: "RateSGD", Momentum: "RateMomentum", Nesterov: "RateNesterov", RMSProp: "RateRMSProp", Adam: "RateAdam", Adan: "RateAdan" };

// The "f"/"c" toggle with its formula or number field; rec is the record that holds the fields.
function NNExpressionRow(r, rec, Set, onKey, exprKey, validKey, numKey, numLen, intNum, fieldId) {
  const S = G.D.S, h = S.ContFontSizeNormal;
  const toggle = ButtonText([r.t, "", r.right - S.GapIn - h, ""], [h, h], rec[onKey] ? "f" : "c", r.col);
  toggle.id = fieldId + "Mode";
  toggle.addEventListener("click", () => {
    rec[onKey] = !rec[onKey];
    NNSave(Set);
  });
  if (rec[onKey]) {
    const f = r.text(rec[exprKey], 50);
    f.id = fieldId;
    if (rec[validKey] === false) f.style.border = S.FrameSize + "px solid rgb(255,0,0)";
    f.addEventListener("change", () => {
      rec[exprKey] = f.value;
      NNSave(Set);
    });
  } else {
    const f = r.number(rec[numKey], numLen, (v) => {
      rec[numKey] = v;
      NNSave(Set);
    }, { int: intNum });
    f.id = fieldId;
  }
}

function NNSetWin_Architecture(inDiv) {
  const Set = NNSelectedSet();
  const NN = Set.NN || {};
  const S = G.D.S, h = S.ContFontSizeNormal;
  const c = NNColumns(inDiv, "hnna010");
  const r = NNRows(c.L, c.H);
  r.note(Txt("nna051"), G.D.C.Attention);
  r.next();
  r.label(Txt("nna052"));
  r.list(String(NN.Type), NNKinds, (kind) => {
    NN.Type = kind;
    NNSave(Set);
  }).id = "NNKind";
  r.next(2);
  NNSubNets(NN).forEach((sub, k) => NNLayerTable(r, Set, NN, sub, k));
  const batch = NN[NN.Type];
  if (batch && typeof batch === "object") {
    r.label(Txt("nna100"));
    NNExpressionRow(r, batch, Set, "BatchExpressionOn", "BatchExpression", "BatchExpressionValid", "BatchSize", 6, true, "NNBatch");
    r.next();
  }
  if (NN.Type === "AEMLP" && NN.AEMLP) {
    r.label(Txt("nna110"));
    r.number(NN.AEMLP.RatioTrade, 6, (v) => {
      NN.AEMLP.RatioTrade = v;
      NNSave(Set);
    }).id = "NNRatioTrade";
    r.next();
    r.label(Txt("nna120"));
    r.check(!!NN.AEMLP.OffEncoder, (on) => {
      NN.AEMLP.OffEncoder = on;
      NNSave(Set);
    }).id = "NNOffEncoder";
    r.next();
  }
  NNColumnsDone(c);
  if (G.C.DivContainer) DrawArchitecturePlot(Set.Name);
}

// The layer table's columns from the left: number, neurons, activation, min, max, change, then
// the two buttons; each as wide as its header's longest text in either language.
function NNLayerColumns(r) {
  const h = G.D.S.ContFontSizeNormal, gap = G.D.S.GapIn;
  const L = { wN: 75, wA: 90, wM: 45, wD: 65, x0: gap };
  L.xN = L.x0 + 20;
  L.xA = L.xN + L.wN + gap;
  L.xMin = L.xA + L.wA + gap;
  L.xMax = L.xMin + L.wM + gap;
  L.xD = L.xMax + L.wM + gap;
  L.xB = L.xD + L.wD + gap;
  L.bw = Math.max(h, (r.W - gap - L.xB) / 2);
  return L;
}

function NNLayerHeader(r, L) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, col = r.col;
  const cell = (x, w, text, align) => TextSimpleA([r.t, "", x, ""], [w, h], G.D.C.TWin, S.FontSizeNormal, "normal", align, text, col);
  cell(L.x0, 20, "№", "left");
  cell(L.xN, L.wN, Txt("nna033"), "right");
  cell(L.xA, L.wA, Txt("nna034"), "right");
  cell(L.xMin, L.wM, Txt("nna036"), "right");
  cell(L.xMax, L.wM, Txt("nna037"), "right");
  cell(L.xD, L.wD, Txt("nna035"), "right");
  r.next();
  DemarcationLine([r.t, "", gap, ""], r.W - 2 * gap, "horizontal", col);
}

// Layer i's size and activation, fixed or editable, and the range of the weights into it.
function NNLayerSettings(r, Set, NN, sub, k, L, i, at) {
  const h = G.D.S.ContFontSizeNormal, m = sub.net, n = m.Struct.length, row = r.t + 1, tableId = "NNNet" + k;
  const isFirst = i === 0, isLast = i === n - 1;
  const fixed = (isFirst && sub.first === "fixed") || (isLast && sub.last === "fixed");
  if (fixed) at(L.xN, L.wN, String(m.Struct[i]));
  else {
    const f = NNNumberField([row, "", L.xN, ""], [L.wN, h], 4, m.Struct[i], (v) => {
      NNSetLayer(NN, k, i, v);
      NNSave(Set);
    }, { int: true, keep: (v) => NNLayerKeep(NN, k, i, v) }, r.col);
    f.id = tableId + "Size" + i;
  }
  if (isFirst) return;
  if (isLast && !sub.act) at(L.xA, L.wA, String(m.Activation[i]));
  else {
    const l = ListSelect([row, "", L.xA, ""], [L.wA, h], String(m.Activation[i]), NNActivations, r.col);
    l.id = tableId + "Act" + i;
    l.fnSelectContent = (a) => {
      m.Activation[i] = a;
      NNSave(Set);
    };
  }
  if (Array.isArray(m.A_W) && Array.isArray(m.A_Li) && i < m.A_Li.length) {
    let lo = Infinity, hi = -Infinity;
    for (let j = m.A_Li[i - 1]; j < m.A_Li[i] && j < m.A_W.length; j++) {
      lo = Math.min(lo, m.A_W[j]);
      hi = Math.max(hi, m.A_W[j]);
    }
    if (lo <= hi) {
      at(L.xMin, L.wM, lo.toExponential(0));
      at(L.xMax, L.wM, hi.toExponential(0));
    }
  }
}

// Layer i's buttons: remove it (not the input row: its size is given by the set's inputs or the
// layer it is linked to) and add one after it.
function NNLayerButtons(r, Set, m, k, L, i) {
  const h = G.D.S.ContFontSizeNormal, n = m.Struct.length, row = r.t + 1, tableId = "NNNet" + k, col = r.col;
  if (i !== 0 && n > 2) {
    const del = ImageFrameSVG([row, "", L.xB, ""], [L.bw, h], SVG_Cross(), "", true, col);
    del.id = tableId + "Del" + i;
    del.addEventListener("click", () => {
      m.Struct.splice(i, 1);
      m.Activation.splice(i, 1);
      NNSave(Set);
    });
  }
  const add = ImageFrameSVG([row, "", L.xB + L.bw, ""], [L.bw, h], SVG_Plus(), "", true, col);
  add.id = tableId + "Add" + i;
  add.addEventListener("click", () => {
    m.Struct.splice(i + 1, 0, m.Struct[i]);
    m.Activation.splice(i + 1, 0, i === 0 ? "LeakyReLU" : m.Activation[i]);
    NNSave(Set);
  });
}

// One row per layer; returns the cells of the weights' change, filled as training reports it.
function NNLayerRows(r, Set, NN, sub, k, L) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, m = sub.net, n = m.Struct.length, col = r.col;
  const deltas = [];
  for (let i = 0; i < n; i++) {
    const row = r.t + 1;
    const at = (x, w, text) => TextSimpleA([row, "", x, ""], [w, h], G.D.C.TWin, S.FontSizeNormal, "normal", "right", text, col);
    TextSimpleA([row, "", L.x0, ""], [20, h], G.D.C.TWin, S.FontSizeNormal, "normal", "left", String(i + 1), col);
    NNLayerSettings(r, Set, NN, sub, k, L, i, at);
    deltas.push(at(L.xD, L.wD, ""));
    if (i !== n - 1) NNLayerButtons(r, Set, m, k, L, i);
    r.next();
    DemarcationLine([r.t, "", gap, ""], r.W - 2 * gap, "horizontal", col);
  }
  return deltas;
}

// The network's size and its training settings: optimizer, rate, momentum, decay and clipping.
function NNLayerTrainingRows(r, Set, m, tableId) {
  r.label(Txt("nna080"));
  r.value(String((Array.isArray(m.N_B) ? m.N_B.length : 0) + (Array.isArray(m.A_W) ? m.A_W.length : 0)));
  r.next();
  r.label(Txt("nna090"));
  r.list(String(m.Optimization), NNOptimizers, (o) => {
    m.Optimization = o;
    NNSave(Set);
  }).id = tableId + "Opt";
  r.next();
  r.label(Txt("nnc050"));
  const rateKey = NNRateField[m.Optimization] || "RateSGD";
  NNExpressionRow(r, m, Set, "RateExpressionOn", "RateExpression", "RateExpressionValid", rateKey, 10, false, tableId + "Rate");
  r.next();
  if (m.Optimization === "Momentum" || m.Optimization === "Nesterov") {
    const key = m.Optimization === "Momentum" ? "MomentumMomentum" : "MomentumNesterov";
    r.label(Txt("nnc060"));
    r.number(m[key], 10, (v) => {
      m[key] = v;
      NNSave(Set);
    }).id = tableId + "Momentum";
    r.next();
  }
  r.label(Txt("nna130"));
  r.number(m.WeightDecay, 10, (v) => {
    m.WeightDecay = v;
    NNSave(Set);
  }).id = tableId + "Decay";
  r.next();
  r.label(Txt("nna040"));
  r.number(NNClipToLevel(m.ClipGradMaxNorm), 10, (p) => {
    m.ClipGradMaxNorm = NNLevelToClip(p);
    NNSave(Set);
  }).id = tableId + "Clip";
  r.next();
  if (Number(m.ClipGradMaxNorm) !== 0) {
    r.label(Txt("nna050"));
    const load = r.value("");
    load.id = tableId + "ClipLoad";
    NNProgress("ClipLoad" + m.Name + Set.Name, (v) => SetContent(load, String(RoundingToN(v, 2))), m.ClipGradLoadEMA);
    r.next();
  }
}

function NNLayerTable(r, Set, NN, sub, k) {
  const m = sub.net;
  if (!Array.isArray(m.Activation)) m.Activation = [];
  r.title(String(m.Name === undefined ? "" : m.Name));
  r.next();
  const L = NNLayerColumns(r);
  NNLayerHeader(r, L);
  const deltas = NNLayerRows(r, Set, NN, sub, k, L);
  r.t += 2;
  const updateId = "UpdateWeight" + m.Name + Set.Name;
  const showDelta = (data) => {
    if (!Array.isArray(data)) return;
    deltas.forEach((el, i) => SetContent(el, i === 0 || data[i] === undefined ? "" : NNExp(Number(data[i]) * 100, 0)));
  };
  NNProgress(updateId, showDelta, m.UpdateWeightEMA);
  NNLayerTrainingRows(r, Set, m, "NNNet" + k);
  r.next();
}

// Registers a progress callback and runs it with the last data of its ID, or else with fallback.
function NNProgress(id, f, fallback) {
  if (!G.I[id]) G.I[id] = {};
  G.I[id].F = f;
  f(id in G.I_Data ? G.I_Data[id] : fallback);
}

// ---------------------------------------------------------------- DataSet

// Removing entry i of a list whose selected index is sel: the index that stays selected.
function NNIndexAfterDelete(sel, length) {
  return sel === length ? sel - 1 : sel;
}

function NNSetWin_DataSet(inDiv) {
  const Set = NNSelectedSet();
  const S = G.D.S, h = S.ContFontSizeNormal;
  if (!Array.isArray(Set.DataTrain)) Set.DataTrain = [];
  const list = Set.DataTrain;
  let sel = G.Page.NN.DataSetSelectList[Set.Name];
  if (typeof sel !== "number" || !(sel >= 0) || sel >= list.length) sel = 0;
  G.Page.NN.DataSetSelectList[Set.Name] = sel;
  const e = list[sel];
  const c = NNColumns(inDiv, "hnnds010");
  const r = NNRows(c.L, c.H);
  const redraw = () => {
    inDiv.replaceChildren();
    NNSetWin_DataSet(inDiv);
  };
  r.title(Txt("nnds010"));
  r.next();
  r.label(Txt("Symbol"));
  TextSimpleA([r.t, "", S.GapIn + 150, ""], [170, h], G.D.C.TWin, S.FontSizeNormal, "normal", "right", Txt("Duration"), c.L);
  r.next();
  list.forEach((d, i) => {
    const sym = TextSimpleClick([r.t, "", S.GapIn, ""], [150, h], i === sel ? G.D.C.TWinLight : G.D.C.TWin, S.FontSizeNormal, "normal", String(d.Symbol), c.L);
    sym.id = "NNRange" + i;
    sym.addEventListener("click", () => {
      G.Page.NN.DataSetSelectList[Set.Name] = i;
      redraw();
    });
    TextSimpleA([r.t, "", S.GapIn + 150, ""], [170, h], G.D.C.TWin, S.FontSizeNormal, "normal", "right", DurationMsToDate(d.TimeEnd - d.TimeStart), c.L);
    if (list.length >= 2) {
      r.button(Txt("Delete"), () => {
        list.splice(i, 1);
        G.Page.NN.DataSetSelectList[Set.Name] = NNIndexAfterDelete(sel, list.length);
        NNSave(Set);
      }, true).id = "NNRangeDelete" + i;
    }
    r.next();
  });
  r.next();
  r.button(Txt("Add"), () => {
    if (e) list.push({ ...e });
    G.Page.NN.DataSetSelectList[Set.Name] = list.length - 1;
    NNSave(Set);
  }, true).id = "NNRangeAdd";
  r.next(2);
  r.title(Txt("nnds020"));
  r.next();
  if (e) {
    r.label(Txt("Symbol"));
    r.list(String(e.Symbol), NNTopSymbols(), (s) => {
      e.Symbol = s;
      GetPrice(s, false);
      NNSave(Set);
    }).id = "NNRangeSymbol";
    r.next();
    r.t = ModuleTextInterval(r.t, S.TextInButtonWidth, Set.Name, e.TimeStart, e.TimeEnd,
      (t) => { e.TimeStart = t; NNSave(Set); }, (t) => { e.TimeEnd = t; NNSave(Set); }, c.L) + h;
  }
  NNColumnsDone(c);
  NNStandardChart();
  NNGetPrice(e ? e.Symbol : undefined);
}

// ---------------------------------------------------------------- InputOutput

const NNStatOutKeys = ["WaitOrder_Max", "WaitOrder_Min", "WaitOrder_Avg", "WaitOrder_N", "WidthSignalSale_Max", "WidthSignalSale_Min",
  "WidthSignalSale_Avg", "WidthSignalSale_N", "WidthSignalBuy_Max", "WidthSignalBuy_Min", "WidthSignalBuy_Avg", "WidthSignalBuy_N",
  "IncomeOrder_Max", "IncomeOrder_Min", "IncomeOrder_Avg", "IncomeOrder_N", "IncomeOrder_Sum"];
const NNStatInKeys = ["Range_Max", "Range_Min", "Range_Avg", "Amplitude_Max", "Amplitude_Min", "Amplitude_Avg"];

function NNPlaceholder(keys) {
  const o = {};
  for (const k of keys) o[k] = "";
  return o;
}

function NNDropOutputPreview(name) {
  for (const key of Object.keys(G.C.N)) {
    const rec = G.C.N[key];
    if (rec && (rec.Name1 === "OutDataSingleB" || rec.Name1 === "OutDataSingleS") && rec.Name2 === name) delete G.C.N[key];
  }
  DelKeyGCN("OutDataResultB", name, "");
  DelKeyGCN("OutDataResultS", name, "");
}

function NNInputPreview(name) {
  NNShowSave();
  DelKeyGCN("Compression", name, "");
  MessageSend({ Type: "GeneratorInputData", NameNN: name });
}

function NNOutputPreview(name, i) {
  NNShowSave();
  NNDropOutputPreview(name);
  MessageSend({ Type: "GeneratorOutputData", NameNN: name, SelectOutput: i });
}

// One statistics cell: empty while not received.
function NNStatText(v, kind) {
  if (v === "" || v === undefined || v === null) return "";
  const n = Number(v);
  if (kind === "candles") return String(DurationMsToDateN(n * 60000, 2));
  if (kind === "fraction") return RoundingToN(n * 100, 1) + "%";
  if (kind === "percent") return RoundingToN(n, 1) + "%";
  return String(DurationMsToDateN(n, 2));
}

// A row of a count of the set, bound by lo() and hi() when it is drawn.
function NNCountRow(r, Set, key, field, lo, hi, id) {
  r.label(Txt(key));
  NNIntField(r, Set, field, 10, lo, hi).id = id;
  r.next();
}

// A row of a switch of rec, a record of the set.
function NNCheckRow(r, Set, key, rec, field, id, indent = 0) {
  r.label(Txt(key), indent);
  r.check(!!rec[field], (on) => {
    rec[field] = on;
    NNSave(Set);
  }).id = id;
  r.next();
}

// The input data: the capture window, the points taken from it, volume and time.
function NNInputRows(r, Set) {
  const S = G.D.S, name = Set.Name;
  r.title(Txt("InputData"));
  r.next();
  // The capture window holds more candles than the points taken from it.
  NNCountRow(r, Set, "nndp041", "In_Capture", () => (Number(Set.In_Points) || 0) + 1, () => NNBounds.Capture, "NNInCapture");
  r.value(String(DurationMsToDateN((Number(Set.In_Capture) || 0) * 60000, 2))).id = "NNInCaptureText";
  r.next();
  NNCountRow(r, Set, "nndp050", "In_Points", () => 2, () => Math.min(NNBounds.Points, Math.min(NNBounds.Capture, Number(Set.In_Capture) || 0) - 1), "NNInPoints");
  NNCheckRow(r, Set, "nndp130", Set, "In_Volume", "NNInVolume");
  if (Set.In_Volume) {
    r.label(Txt("nndp131"), S.Tab);
    r.number(Set.In_VolumeGap, 10, (v) => { Set.In_VolumeGap = v; NNSave(Set); }).id = "NNInVolumeGap";
    r.next();
    r.label(Txt("nndp135"), S.Tab);
    r.number(Set.In_VolumeKline, 10, (v) => { Set.In_VolumeKline = v; NNSave(Set); }, { int: true }).id = "NNInVolumeKline";
    r.next();
  }
  NNCheckRow(r, Set, "nndp137", Set, "In_Time", "NNInTime");
  r.label(Txt("Graph"));
  r.button(Txt("Display"), () => NNInputPreview(name)).id = "NNInPreview";
  r.next(2);
}

// The output groups, each with its settings, preview and delete, then their count and Add.
function NNOutputRows(r, Set, c) {
  const S = G.D.S, h = S.ContFontSizeNormal, name = Set.Name;
  r.title(Txt("OutputData"));
  r.next();
  const outs = Array.isArray(Set.Output) ? Set.Output : [];
  outs.forEach((o, i) => {
    const field = (key, f, id) => {
      r.label(Txt(key), S.Tab);
      r.number(o[f], 10, (v) => { o[f] = v; NNSave(Set); }).id = id + i;
      r.next();
    };
    field("nndp160", "StopSale", "NNOutStopSale");
    field("nndp161", "StopBuy", "NNOutStopBuy");
    field("nndp162", "Gap", "NNOutGap");
    field("nndp163", "InversePower", "NNOutPower");
    field("nndp164", "Weight", "NNOutWeight");
    NNCheckRow(r, Set, "Prediction", o, "Prediction", "NNOutPrediction" + i, S.Tab);
    r.label(Txt("Graph"), S.Tab);
    r.button(Txt("Display"), () => NNOutputPreview(name, i)).id = "NNOutPreview" + i;
    r.next();
    if (outs.length >= 2) {
      r.button(Txt("Delete"), () => {
        outs.splice(i, 1);
        NNSave(Set);
      }, true).id = "NNOutDelete" + i;
      r.next();
    }
    r.next();
  });
  r.label(Txt("nndp151"));
  TextSimpleA([r.t, "", r.right, ""], [S.TextInButtonWidth / 2, h], G.D.C.TWin, S.FontSizeNormal, "normal", "right", String(outs.length), c.L);
  if (outs.length < NNBounds.Outputs) {
    r.button(Txt("Add"), () => {
      if (outs.length > 0) outs.push(JSON.parse(JSON.stringify(outs[outs.length - 1])));
      NNSave(Set);
    }, true).id = "NNOutAdd";
  }
  r.next();
  r.note(Txt("nndp152"), G.D.C.Attention);
  r.next(2);
}

// The statistics' pair, range and sample count; returns the set's statistics settings.
function NNStatisticSettingRows(r, Set, c) {
  const h = G.D.S.ContFontSizeNormal, name = Set.Name;
  r.title(Txt("Statistics"));
  r.next();
  if (!Set.DataStatistic || typeof Set.DataStatistic !== "object") Set.DataStatistic = {};
  const st = Set.DataStatistic;
  r.label(Txt("Symbol"));
  r.list(String(st.Symbol), NNTopSymbols(), (s) => {
    st.Symbol = s;
    NNSave(Set);
    GetPrice(s, false);
  }).id = "NNStatSymbol";
  r.next();
  r.t = ModuleTextInterval(r.t, G.D.S.TextInButtonWidth, name, st.TimeStart, st.TimeEnd,
    (t) => { st.TimeStart = t; NNSave(Set); }, (t) => { st.TimeEnd = t; NNSave(Set); }, c.L) + h;
  r.label(Txt("nndp170"));
  r.button(Txt("Refresh"), () => {
    NNInputPreview(name);
    NNOutputPreview(name, -1);
  }).id = "NNStatRefresh";
  r.next();
  NNCountRow(r, Set, "nndp180", "StatisticIn_NSamples", () => 1, () => NNBounds.Samples, "NNStatSamples");
  r.next();
  return st;
}

// The table of the input and output statistics, then the income's sum and count.
function NNStatisticTable(r, c, name) {
  const S = G.D.S, h = S.ContFontSizeNormal;
  const sin = G.StatisticIn[name], sout = G.StatisticOut[name];
  const rows = [
    ["nndp190", sin, "Range", "candles"], ["nndp191", sin, "Amplitude", "fraction"], ["nndp193", sout, "WaitOrder", "ms"],
    ["nndp194", sout, "WidthSignalSale", "ms"], ["nndp195", sout, "WidthSignalBuy", "ms"], ["nndp196", sout, "IncomeOrder", "percent"],
  ];
  // The row names take what their longest needs; the three value columns share the rest, so a
  // two-unit duration ("23h 59m") stays in its own column.
  const labelW = Math.max(...rows.map(([key]) => ChartTextWidth(Txt(key), S.FontSizeNormal)));
  const left = Math.min(S.SplitWindow_LW - S.TextInButtonWidth - S.GapIn - S.ScrollThickness - 50, Math.ceil(labelW) + 2 * S.GapIn);
  const cw = (S.SplitWindow_LW - left - S.GapIn - S.ScrollThickness) / 3;
  const cells = (texts, id) => texts.forEach((t, k) => {
    const el = TextSimpleA([r.t, "", left + k * cw, ""], [cw, h], G.D.C.TWin, S.FontSizeNormal, "normal", "right", t, c.L);
    if (id) el.id = id + k;
  });
  cells([Txt("Max"), Txt("Min"), Txt("Avg")]);
  r.next();
  for (const [key, rec, base, kind] of rows) {
    TextSimple([r.t, "", S.GapIn, ""], [left - S.GapIn, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), c.L);
    cells(["_Max", "_Min", "_Avg"].map((s) => NNStatText(rec ? rec[base + s] : "", kind)), "NNStat" + base);
    r.next();
  }
  r.label(Txt("nndp201"));
  const sum = sout ? sout.IncomeOrder_Sum : "";
  r.value(sum === "" || sum === undefined ? "" : NNExp(sum, 2)).id = "NNStatSum";
  r.next();
  r.label(Txt("nndp202"));
  r.value(sout && sout.IncomeOrder_N !== undefined ? String(sout.IncomeOrder_N) : "").id = "NNStatN";
  r.next();
}

// The picture of the output generator and its words, under the tab's help.
function NNInputOutputHelp(c) {
  const S = G.D.S, h = S.ContFontSizeNormal;
  const img = ImageContainer([c.Help.offsetTop + c.Help.offsetHeight + S.GapIn, "", Math.max(0, Math.round((c.RW - 436) / 2)), ""], [436, 232], "GeneratorOutput.png", c.R);
  const help2 = TextSimple([img.offsetTop + 232 + h, "", S.GapIn, ""], [c.RW - 2 * S.GapIn, "auto"], G.D.C.TWin, S.FontSizeNormal, "normal", MarkupTxt("hnndp020"), c.R);
  help2.style.whiteSpace = "normal";
  help2.style.lineHeight = Px(h);
}

function NNSetWin_InputOutput(inDiv) {
  const Set = NNSelectedSet();
  const name = Set.Name;
  if (!G.StatisticIn[name]) G.StatisticIn[name] = NNPlaceholder(NNStatInKeys);
  if (!G.StatisticOut[name]) G.StatisticOut[name] = NNPlaceholder(NNStatOutKeys);
  G.F.NNSetWin_InputOutput = () => {
    if (!PageIs("NN") || G.Page.NN.SelectedTab !== "InputOutput" || !NNSelectedSet()) return;
    if (NNProcessSave) NNProcessSave.style.display = "none";
    inDiv.replaceChildren();
    NNSetWin_InputOutput(inDiv);
  };
  const c = NNColumns(inDiv, "hnndp010");
  const r = NNRows(c.L, c.H);
  NNInputRows(r, Set);
  NNOutputRows(r, Set, c);
  const st = NNStatisticSettingRows(r, Set, c);
  NNStatisticTable(r, c, name);
  NNInputOutputHelp(c);
  NNColumnsDone(c);
  NNStandardChart();
  NNGetPrice(st.Symbol);
}

// ---------------------------------------------------------------- Preparation

function NNPredicting(Set) {
  return Array.isArray(Set.Output) && Set.Output.some((o) => o && o.Prediction);
}

function NNSetWin_Preparation(inDiv) {
  const Set = NNSelectedSet();
  const S = G.D.S, h = S.ContFontSizeNormal;
  const name = Set.Name;
  const c = NNColumns(inDiv, "hnndpr010");
  const r = NNRows(c.L, c.H);
  const refresh = (need, type, id) => {
    const b = r.button(Txt("Refresh"), () => {
      NNShowSave();
      MessageSend({ Type: type, NameNN: name });
    });
    b.id = id;
    if (need) ModEventBackground(G.D.C.AttentionFocus, G.D.C.Attention, b);
  };
  const auto = (field, id) => {
    r.label(Txt("AutoUpdate"), S.Tab);
    r.check(!!Set[field], (on) => { Set[field] = on; NNSave(Set); }).id = id;
    r.next();
  };
  r.title(Txt("nndpr010"));
  r.next();
  r.label(Txt("InputData"));
  refresh(!!Set.NormalizationInNeed, "NormalizationIn", "NNNormIn");
  r.next();
  auto("NormalizationInAuto", "NNNormInAuto");
  const predicting = NNPredicting(Set);
  if (predicting) {
    r.label(Txt("OutputData"));
    refresh(!!Set.NormalizationOutNeed, "NormalizationOut", "NNNormOut");
    r.next();
    auto("NormalizationOutAuto", "NNNormOutAuto");
  }
  r.label(Txt("nndp180"));
  NNIntField(r, Set, "Normalization_NSamples", 10, () => 1, () => NNBounds.Count).id = "NNNormSamples";
  r.next(2);
  r.title(Txt("nndpr030"));
  r.next();
  const legend = (key, color) => {
    ImageSVG([r.t, "", S.GapIn + S.Tab, ""], [h, h], SVG_ChatLine("rgb(" + color.join(",") + ")"), c.L);
    TextSimple([r.t, "", S.GapIn + S.Tab + h + S.GapIn, ""], [r.W - 3 * S.GapIn - h - S.Tab, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), c.L);
    r.next();
  };
  legend("nndpr040", G.D.C.Palette[4]);
  legend("nndpr050", G.D.C.Palette[7]);
  r.next();
  r.title(Txt("InputData"));
  r.next();
  const inCurve = (curve, label, id) => {
    const cv = curve && typeof curve === "object" ? curve : {};
    NNCurveBlock(r, Set, label, cv.Chart_DensityX, cv.Chart_DensityY, cv.Chart_NormX, cv.Chart_NormY, cv, "Px", "Py", id);
  };
  inCurve(Set.In_PN, Txt("Price"), "NNCurvePN");
  if (Set.In_Time) inCurve(Set.In_TN, Txt("Time"), "NNCurveTN");
  if (Set.In_Volume) inCurve(Set.In_VN, Txt("Volume"), "NNCurveVN");
  if (predicting) {
    r.title(Txt("OutputData"));
    r.next();
    Set.Output.forEach((o, i) => {
      if (!o || !o.Prediction) return;
      r.label(Txt("Prediction") + " #" + i);
      r.next();
      NNCurveBlock(r, Set, Txt("Price"), o.Chart_P_DensityX, o.Chart_P_DensityY, o.Chart_P_NormX, o.Chart_P_NormY, o, "P_Px", "P_Py", "NNCurveP" + i);
      NNCurveBlock(r, Set, Txt("Time"), o.Chart_T_DensityX, o.Chart_T_DensityY, o.Chart_T_NormX, o.Chart_T_NormY, o, "T_Px", "T_Py", "NNCurveT" + i);
    });
  }
  NNColumnsDone(c);
  NNStandardChart();
  NNGetPrice(Set.DataStatistic ? Set.DataStatistic.Symbol : undefined);
}

function NNPairs(xs, ys) {
  const out = [];
  for (let i = 0; i < xs.length && i < ys.length; i++) out.push(xs[i], ys[i]);
  return out;
}

function NNCurveBlock(r, Set, label, dx, dy, nx, ny, rec, pxKey, pyKey, id) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const indent = gap + S.Tab;
  r.label(label, S.Tab);
  r.next();
  if (Array.isArray(dx) && Array.isArray(nx)) {
    const box = Container([r.t, "", indent, ""], [r.W - indent - gap, 180], r.col);
    box.id = id + "Chart";
    const mc = MiniChartContainer(h, 20, box);
    const lim = MiniChart(NNPairs(dx, Array.isArray(dy) ? dy : []), G.D.C.Palette[4], "auto", "auto", "auto", "auto", mc);
    if (lim) MiniChart(NNPairs(nx, Array.isArray(ny) ? ny : []), G.D.C.Palette[7], lim.MinX, lim.MaxX, lim.MinY, lim.MaxY, mc);
    r.t += 180 + gap;
  }
  const px = rec[pxKey], py = rec[pyKey];
  if (Array.isArray(px) && Array.isArray(py)) {
    r.label(Txt("nndpr020"), S.Tab);
    r.next();
    const row = (letter, arr, key) => {
      TextSimple([r.t, "", indent, ""], [20, h], G.D.C.TWin, S.FontSizeNormal, "normal", letter, r.col);
      const w = arr.length > 0 ? (r.W - indent - gap - 20) / arr.length : 0;
      arr.forEach((v, k) => {
        NNNumberField([r.t, "", indent + 20 + k * w, ""], [Math.max(0, w - 2), h], 8, v, (nv) => {
          arr[k] = nv;
          NNSave(Set);
        }, { signed: true }, r.col).id = id + key + k;
      });
      r.next();
    };
    row("Y", py, "Y");
    row("X", px, "X");
  }
  r.next();
}

// ---------------------------------------------------------------- Convergence

const NNConvergenceFamilies = [
  ["Average", "g01"], ["Buy", "g04"], ["Sale", "g03"], ["Prediction_Price", "g051"], ["Prediction_Time", "g052"], ["Decoder", "g053"],
];

function ClearChartConvergenceNN(NameNN) {
  for (const [key] of NNConvergenceFamilies) DelKeyGCN("Convergence" + key, NameNN, "");
}

function NNConvergenceLast(Set, key) {
  const table = Set.Convergence;
  const fam = table && typeof table === "object" ? table[key] : undefined;
  const err = fam && Array.isArray(fam.Error) ? fam.Error : [];
  return err.length === 0 ? "-" : Number(err[err.length - 1]).toFixed(6);
}

// The newest point (x, y) of a chart series held, or undefined.
function NNChartLastPoint(name) {
  const rec = G.C.N[name];
  if (!rec || !rec.Data || !(rec.Data.N > 0)) return undefined;
  const d = rec.Data;
  return [d.V[(d.N - 1) * d.W], d.V[(d.N - 1) * d.W + 1]];
}

// The Convergence tab's figures: epochs passed and each family's last error, from the stored
// set or, while a run sends its points to the chart, from the newest point there.
function NNConvergenceFigures(Set) {
  let epochs = Number(Set.EpochCount || 0);
  const table = Set.Convergence && typeof Set.Convergence === "object" ? Set.Convergence : {};
  const families = {};
  for (const [key] of NNConvergenceFamilies) {
    const fam = table[key];
    const err = fam && Array.isArray(fam.Error) ? fam.Error : [];
    const stored = err.length >= 2 ? Number(err[err.length - 2]) : -Infinity;
    const live = NNChartLastPoint("Convergence" + key + Set.Name);
    if (live !== undefined && live[0] > stored) {
      families[key] = Number(live[1]).toFixed(6);
      epochs = Math.max(epochs, live[0]);
    } else families[key] = NNConvergenceLast(Set, key);
  }
  return { Epochs: epochs.toFixed(2), Families: families };
}

function NNSetWin_Convergence(inDiv) {
  const Set = NNSelectedSet();
  const S = G.D.S;
  const c = NNColumns(inDiv, "hnnc010");
  const r = NNRows(c.L, c.H);
  r.label(Txt("nnc010"));
  const epochs = r.value("");
  epochs.id = "NNEpochCount";
  r.next();
  r.title(Txt("nnc110"));
  r.next();
  const values = {};
  for (const [key, label] of NNConvergenceFamilies) {
    r.label(Txt(label), S.Tab);
    values[key] = r.value("");
    values[key].id = "NNConv" + key;
    r.next();
  }
  // Called by the chart's points of this set as they arrive.
  const show = () => {
    const f = NNConvergenceFigures(Set);
    SetContent(epochs, f.Epochs);
    for (const [key] of NNConvergenceFamilies) SetContent(values[key], f.Families[key]);
  };
  show();
  G.F.NNConvergence = (name) => {
    if (!epochs.isConnected) delete G.F.NNConvergence;
    else if (name === Set.Name) show();
  };
  r.next();
  r.label(Txt("nnc030"));
  NNIntField(r, Set, "SubEpochShow", 10, () => 0, () => NNBounds.Samples).id = "NNSubEpoch";
  r.next();
  ImageContainer([c.Help.offsetTop + c.Help.offsetHeight + S.GapIn, "", Math.max(0, Math.round((c.RW - 481 / 1.15) / 2)), ""],
    [481 / 1.15, 206 / 1.15], "Convergence.png", c.R);
  NNColumnsDone(c);
  NNStandardChart();
  let any = false;
  const table = Set.Convergence && typeof Set.Convergence === "object" ? Set.Convergence : {};
  for (const [key] of NNConvergenceFamilies) {
    const fam = table[key];
    if (fam && Array.isArray(fam.Error) && fam.Error.length > 0) {
      any = true;
      UpdateDataChart("Convergence" + key, Set.Name, "", fam.Error, "iteration", "convergence", "");
    }
  }
  if (!any) {
    Manager_G_C_S_Display();
    DrawChart();
  }
}

// ---------------------------------------------------------------- Trigger

const NNEpsilon = Math.pow(2, -52);

// The value of slider position p and the position of value v between MinVal and MaxVal.
function NNSliderScale(MinVal, MaxVal) {
  let E = Math.log10(MaxVal - MinVal);
  if (!isFinite(E) || !(E > 0)) E = 1;
  const span = MaxVal - MinVal;
  return {
    E: E,
    value: (p) => MinVal + Math.pow(p, E) * span,
    position: (v) => (span > 0 ? Math.pow(Math.min(1, Math.max(0, (v - MinVal) / span)), 1 / E) : 0),
  };
}

// The ordering rule of the two limits; moved says which one the user moved.
function NNLimitOrder(Min, Max, moved) {
  if (Min + Math.abs(Min * NNEpsilon) > Max) {
    if (moved === "min") Min = Max - Math.abs(Max * NNEpsilon);
    else Max = Min + Math.abs(Min * NNEpsilon);
  }
  return [Min, Max];
}

function NNSetWin_Trigger(inDiv) {
  const Set = NNSelectedSet();
  const S = G.D.S;
  const c = NNColumns(inDiv, "hnnt010");
  const r = NNRows(c.L, c.H);
  r.title(Txt("nnt010"));
  r.next();
  r.label(Txt("nnt020"));
  const words = [Txt("nnt024"), Txt("nnt023")];
  const algos = ["TradingSession", "Manual"];
  r.list(String(Translation(Set.TriggerAlgorithm, algos, words)), words, (w) => {
    Set.TriggerAlgorithm = Translation(w, words, algos);
    NNSave(Set);
  }).id = "NNTriggerAlgorithm";
  r.next();
  if (Set.TriggerAlgorithm === "Manual") {
    r.title(Txt("nnt100"));
    r.next();
    const trig = (key, field, lo, hi, id) => {
      r.label(Txt(key), S.Tab);
      r.number(Set[field], 10, (v) => {
        Set[field] = v;
        NNSave(Set);
      }, { signed: true, keep: (v) => Math.min(hi, Math.max(lo, v)) }).id = id;
      r.next();
    };
    trig("nnt110", "TriggerSetBuy", -100, 0, "NNTriggerBuy");
    trig("nnt120", "TriggerSetSale", 0, 100, "NNTriggerSale");
    NNColumnsDone(c);
    return;
  }
  r.label(Txt("nnt030"));
  NNIntField(r, Set, "TriggerTSMatrixSize", 10, () => 1, () => NNBounds.Matrix).id = "NNMatrixSize";
  r.next();
  r.label(Txt("nnt040"));
  r.number(Set.TriggerTSRadius, 10, (v) => { Set.TriggerTSRadius = v; NNSave(Set); }, { keep: (v) => Math.max(0, Math.min(1, v)) }).id = "NNMatrixRadius";
  r.next(3);
  const M = Set.TriggerTSMatrix;
  if (Array.isArray(M) && M.length > 0 && Array.isArray(M[0]) && M[0].length > 0) NNTriggerResults(r, Set, M, inDiv);
  NNColumnsDone(c);
  if (G.C.DivContainer) DrawMatrixPlot(Set.Name, "TradingSession");
}

function NNTriggerResults(r, Set, M, inDiv) {
  const S = G.D.S;
  const row = M[Set.TriggerTSBestBi] || [];
  const B = row[Set.TriggerTSBestSi] || {};
  r.title(Txt("nnt050"));
  r.next();
  const line = (key, text, id) => {
    r.label(Txt(key), S.Tab);
    r.value(text).id = id;
    r.next();
  };
  line("nnt051", Number(B.TriggerBuy).toFixed(1), "NNBestBuy");
  line("nnt052", Number(B.TriggerSale).toFixed(1), "NNBestSale");
  line("nnt053", NNExp(B.Income, 2), "NNBestIncome");
  line("nnt054", String(B.NOrder), "NNBestOrders");
  line("nnt056", (Number(B.NOrder) / Number(B.NTS)).toFixed(1), "NNBestSeries");
  r.label(Txt("Graph"));
  const views = ["Income", "NOrder", "TS"];
  const viewWords = [Txt("Income"), Txt("Orders"), Txt("nnt055")];
  r.list(String(Translation(G.Page.NN.MatrixPlotTypeValue, views, viewWords)), viewWords, (w) => {
    G.Page.NN.MatrixPlotTypeValue = Translation(w, viewWords, views);
    inDiv.replaceChildren();
    NNSetWin_Trigger(inDiv);
  }).id = "NNMatrixView";
  r.next();
  const side = M.length;
  let minI = Infinity, maxI = -Infinity, minO = Infinity, maxO = -Infinity, minT = Infinity, maxT = -Infinity;
  for (let i = 0; i < side; i++) {
    for (let j = 0; j < side; j++) {
      const cell = (M[i] || [])[j];
      if (!cell) continue;
      const ts = cell.NOrder / cell.NTS;
      minI = Math.min(minI, cell.Income); maxI = Math.max(maxI, cell.Income);
      minO = Math.min(minO, cell.NOrder); maxO = Math.max(maxO, cell.NOrder);
      if (isFinite(ts)) { minT = Math.min(minT, ts); maxT = Math.max(maxT, ts); }
    }
  }
  const view = G.Page.NN.MatrixPlotTypeValue;
  const MinVal = view === "NOrder" ? minO : view === "TS" ? minT : minI;
  const MaxVal = view === "NOrder" ? maxO : view === "TS" ? maxT : maxI;
  const sc = NNSliderScale(MinVal, MaxVal);
  let Min = MinVal, Max = MaxVal;
  const sw = r.W - 2 * S.GapIn;
  r.label(Txt("nnt060"));
  const exp2 = (v) => NNExp(v, 2);
  const fMin = r.number(MinVal, 10, (v) => applyMin(sc.position(v), v, true), { signed: true, show: exp2 });
  fMin.id = "NNLimitMin";
  r.next();
  const setMin = ScrollBar([r.t, "", S.GapIn, ""], sw, "horizontal", (p) => applyMin(p, sc.value(p), false), r.col);
  setMin(0);
  r.next();
  r.label(Txt("nnt062"));
  const fMax = r.number(MaxVal, 10, (v) => applyMax(sc.position(v), v, true), { signed: true, show: exp2 });
  fMax.id = "NNLimitMax";
  r.next();
  const setMax = ScrollBar([r.t, "", S.GapIn, ""], sw, "horizontal", (p) => applyMax(p, sc.value(p), false), r.col);
  setMax(1);
  r.next();
  function applyMin(p, v, typed) {
    Min = v;
    const o = NNLimitOrder(Min, Max, "min");
    if (o[0] !== Min) { Min = o[0]; setMin(sc.position(Min)); }
    else if (typed) setMin(p);
    fMin.Show(Min);
    ReDrawMatrixPlotLimit(Min, Max);
  }
  function applyMax(p, v, typed) {
    Max = v;
    const o = NNLimitOrder(Min, Max, "max");
    if (o[1] !== Max) { Max = o[1]; setMax(sc.position(Max)); }
    else if (typed) setMax(p);
    fMax.Show(Max);
    ReDrawMatrixPlotLimit(Min, Max);
  }
  r.next();
  r.title(Txt("Statistics"));
  r.next();
  line("nnt070", NNExp(maxI, 2), "NNMaxIncome");
  line("nnt071", String(maxO), "NNMaxOrders");
}

// ---------------------------------------------------------------- Training and Test

// The line of one progress record.
function NNProgressLine(rec) {
  const d = rec.Data, n2 = rec.Name2;
  switch (rec.Name1) {
    case "GeneratorOut": return Txt("OutputData") + " " + n2 + ". " + Txt("Completed") + " " + d + "%";
    case "GeneratorIn": return Txt("InputData") + " " + n2 + ". " + Txt("Completed") + " " + d + "%";
    case "GetOutNN": return Txt("nnl090") + " " + n2 + ". " + Txt("Completed") + " " + d + "%";
    case "TrainProgress": return Txt("Training") + ". " + Txt("Completed") + " " + d + "%";
    case "SearchTrigger": return Txt("nnl084") + " " + n2 + ". " + Txt("Completed") + " " + d + "%";
    case "TrainCompleted": return Txt("nnl085");
    case "TrainCancel": return Txt("nnl086");
    case "TestingProgress": return Txt("nnv010") + d + "%.";
    case "TestingIncome": return Txt("Income") + " " + RoundingToN(d, 1) + " %.";
    case "TestingNOrder": return Txt("nnv021") + d + " .";
    case "TestingCompleted": return Txt("nnv030");
    default: return "";
  }
}

function NNProgressArea(r, Set, id) {
  const S = G.D.S, h = S.ContFontSizeNormal;
  const area = Container([r.t, "", S.GapIn, ""], [r.W - 2 * S.GapIn, h], r.col);
  area.id = "NNProgress";
  const col = r.col;
  const f = (list) => {
    if (!Array.isArray(list)) return;
    area.replaceChildren();
    list.forEach((rec, i) => {
      TextSimple([i * h, "", 0, ""], [r.W - 2 * S.GapIn, h], G.D.C.TWin, S.FontSizeNormal, "normal", NNProgressLine(rec || {}), area);
    });
    area.style.height = Px(list.length * h);
    if (col.UpdateScroll) col.UpdateScroll();
  };
  if (!G.I[id]) G.I[id] = {};
  G.I[id].F = f;
  f(id in G.I_Data ? G.I_Data[id] : Set.Info);
}

function NNSetWin_Training(inDiv) {
  const Set = NNSelectedSet();
  const S = G.D.S;
  const name = Set.Name;
  const c = NNColumns(inDiv, "hnnl010");
  const r = NNRows(c.L, c.H);
  r.label(Txt("nnl010"));
  r.button(Txt("Reset"), () => {
    NNActing(name);
    NNShowSave();
    ClearChartConvergenceNN(name);
    MessageSend({ Type: "NNClearTraining", NameNN: name });
  }).id = "NNReset";
  r.next();
  const intField = (key, field, id, lo = -Infinity, hi = Infinity) => {
    r.label(Txt(key));
    NNIntField(r, Set, field, 6, () => lo, () => hi).id = id;
    r.next();
  };
  intField("nnl060", "AutoSaveTime", "NNAutoSaveTime");
  intField("nnl061", "AutoSaveEpoch", "NNAutoSaveEpoch");
  intField("nnl070", "Epoch", "NNEpoch", 0, NNBounds.Count);
  r.next();
  const training = NNHasName(G.NN.ListTraining, name);
  const b = ButtonText([r.t, "", r.right, ""], [S.TextInButtonWidth, S.ButtonH], Txt(training ? "Stop" : "Start"), c.L);
  b.id = "NNTrain";
  b.addEventListener("click", () => {
    if (training) MessageSend({ Type: "CancelProcess", NameProcess: "TraineNN" + name });
    else MessageSend({ Type: "NNStartTrain", NameNN: name });
  });
  r.t += S.ButtonH;
  r.next();
  NNProgressArea(r, Set, "Train" + name);
  NNColumnsDone(c);
  NNStandardChart();
  const e = NNSelectedRange(Set);
  NNGetPrice(e ? e.Symbol : undefined);
}

// The backend tells the end of a test only in its progress list: the page's mark of the running
// test ends there, so the button offers Start again.
function NNTestFinished(name) {
  if (!NNHasName(G.NN.ListTasting, name)) return;
  ArrDelete(G.NN.ListTasting, name);
  CallHook("NNTestButton");
}

const NNTestSeries = ["OutDataResultB", "OutDataResultS", "OutNNResultB", "OutNNResultS", "OrderPrice", "PredictionB", "PredictionS"];

function NNSetWin_Test(inDiv) {
  const Set = NNSelectedSet();
  const S = G.D.S, h = S.ContFontSizeNormal;
  const name = Set.Name;
  if (!Set.Test || typeof Set.Test !== "object") Set.Test = {};
  const T = Set.Test;
  const c = NNColumns(inDiv, "hnnv010");
  const r = NNRows(c.L, c.H);
  r.label(Txt("Symbol"));
  r.list(String(T.Symbol), NNTopSymbols(), (s) => {
    T.Symbol = s;
    NNSave(Set);
    GetPrice(s, false);
  }).id = "NNTestSymbol";
  r.next();
  r.t = ModuleTextInterval(r.t, S.TextInButtonWidth, name, T.TimeStart, T.TimeEnd,
    (t) => { T.TimeStart = t; NNSave(Set); }, (t) => { T.TimeEnd = t; NNSave(Set); }, c.L) + h;
  r.next();
  const b = ButtonText([r.t, "", r.right, ""], [S.TextInButtonWidth, S.ButtonH], "", c.L);
  b.id = "NNTest";
  const label = () => SetContent(b, Txt(NNHasName(G.NN.ListTasting, name) ? "Stop" : "Start"));
  label();
  G.F.NNTestButton = label;
  b.addEventListener("click", () => {
    if (NNHasName(G.NN.ListTasting, name)) {
      MessageSend({ Type: "CancelProcess", NameProcess: "TestingNN" + name });
      ArrDelete(G.NN.ListTasting, name);
    } else {
      for (const n1 of NNTestSeries) DelKeyGCN(n1, name, "");
      MessageSend({ Type: "TestingTrainedNN", NameNN: name });
      G.NN.ListTasting.push(name);
    }
    label();
  });
  r.t += S.ButtonH;
  r.next();
  NNProgressArea(r, Set, "Test" + name);
  NNColumnsDone(c);
  NNStandardChart();
  NNGetPrice(T.Symbol);
}

const NNTabDraw = {
  General: NNSetWin_General,
  Architecture: NNSetWin_Architecture,
  DataSet: NNSetWin_DataSet,
  InputOutput: NNSetWin_InputOutput,
  Preparation: NNSetWin_Preparation,
  Convergence: NNSetWin_Convergence,
  Trigger: NNSetWin_Trigger,
  Training: NNSetWin_Training,
  Test: NNSetWin_Test,
};
