"use strict";
// Every frame from the backend: decoded here and handed to the handler of its Type.

function MessageHandle(event) {
  if (typeof MessagePack === "undefined" || typeof MessagePack.decode !== "function") {
    console.log("ОШИБКА: MessagePack не определен или не содержит 'decode' при попытке MessageHandle! Сообщение не будет обработано.");
    return;
  }
  let msg;
  const t0 = performance.now();
  try {
    const bytes = new Uint8Array(event.data);
    msg = DecodeChartFrame(bytes);
    if (msg === undefined) msg = MessagePack.decode(bytes);
  } catch (e) {
    console.log("ОШИБКА!!! Декодирование MessagePack: ", e);
    return;
  }
  const type = msg && typeof msg === "object" ? msg.Type : undefined;
  const seconds = (performance.now() - t0) / 1000;
  if (seconds > 0.5) console.log("Тип сообщения = " + type + ". Длительность MessagePack.decode() = " + seconds + " [c]");
  const handler = typeof type === "string" && Object.prototype.hasOwnProperty.call(WSMessageHandle, type) ? WSMessageHandle[type] : undefined;
  if (!handler) {
    console.log("ОШИБКА!!! Получено сообщение с неправильной инструкцией. Type =", type);
    return;
  }
  handler(msg);
  if (typeof LookAtWaits === "function") LookAtWaits();
}

// The fields of a chart block frame; a frame with any other field goes to the codec.
const ChartFrameFields = new Set(["Type", "Name1", "Name2", "Name3", "Yunit", "Xunit", "Info", "Data"]);

// The span [from, to) of the text whose MessagePack form starts at p, or null when none starts there.
function ChartFrameText(bytes, p) {
  const b = bytes[p];
  let from, len;
  if ((b & 0xe0) === 0xa0) { from = p + 1; len = b & 0x1f; }
  else if (b === 0xd9) { from = p + 2; len = bytes[p + 1]; }
  else if (b === 0xda) { from = p + 3; len = (bytes[p + 1] << 8) | bytes[p + 2]; }
  else if (b === 0xdb) { from = p + 5; len = bytes[p + 1] * 16777216 + ((bytes[p + 2] << 16) | (bytes[p + 3] << 8) | bytes[p + 4]); }
  else return null;
  return from + len <= bytes.length ? [from, from + len] : null;
}

// A "DataForChart_R" frame (a map of texts and a Data list of 64-bit floats) as the codec
// decodes it, but with Data a Float64Array read straight from the frame: a long history's
// blocks are most of what the page receives, and the codec makes a number object of each
// float. The texts are still decoded by the codec. Any other frame, or any other form of one
// (another field, an element that is not a 64-bit float, bytes after the map): undefined, and
// the caller decodes the frame with the codec.
function DecodeChartFrame(bytes) {
  const n = bytes.length;
  if (n < 1) return undefined;
  let at, entries;
  if ((bytes[0] & 0xf0) === 0x80) { entries = bytes[0] & 0x0f; at = 1; }
  else if (bytes[0] === 0xde && n >= 3) { entries = (bytes[1] << 8) | bytes[2]; at = 3; }
  else return undefined;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const msg = {};
  for (let e = 0; e < entries; e++) {
    const key = ChartFrameText(bytes, at);
    if (key === null) return undefined;
    const name = MessagePack.decode(bytes.subarray(at, key[1]));
    if (!ChartFrameFields.has(name)) return undefined;
    at = key[1];
    if (at >= n) return undefined;
    if (name !== "Data") {
      const text = ChartFrameText(bytes, at);
      if (text === null) return undefined;
      msg[name] = MessagePack.decode(bytes.subarray(at, text[1]));
      at = text[1];
      continue;
    }
    const h = bytes[at];
    let count;
    if ((h & 0xf0) === 0x90) { count = h & 0x0f; at += 1; }
    else if (h === 0xdc && at + 3 <= n) { count = (bytes[at + 1] << 8) | bytes[at + 2]; at += 3; }
    else if (h === 0xdd && at + 5 <= n) { count = view.getUint32(at + 1); at += 5; }
    else return undefined;
    if (at + 9 * count > n) return undefined;
    const data = new Float64Array(count);
    for (let i = 0; i < count; i++, at += 9) {
      if (bytes[at] !== 0xcb) return undefined;
      data[i] = view.getFloat64(at + 1);
    }
    msg.Data = data;
  }
  if (at !== n || msg.Type !== "DataForChart_R") return undefined;
  return msg;
}

function CallHook(name, ...args) {
  if (Object.prototype.hasOwnProperty.call(G.F, name) && typeof G.F[name] === "function") G.F[name](...args);
}

function PageIs(name) {
  return G.Page.Name === name;
}

// The chart series of a bot record, whole or partial, passed in one call to the chart store.
function DateChartExtraction(bot) {
  if (!bot || typeof bot !== "object") return;
  const symbol = bot.Symbol || (G.Bot && G.Bot.Symbol) || "";
  const N1 = [], N2 = [], N3 = [], D = [], X = [], Y = [], I = [];
  const add = (n1, n2, data, yunit, info) => {
    N1.push(n1); N2.push(n2); N3.push(""); D.push(data); X.push("time"); Y.push(yunit); I.push(info);
  };
  const dt = (list) => {
    const out = [];
    for (const p of list || []) out.push(p.T, p.D);
    return out;
  };
  for (const [field, name] of [["Out_B", "SignalTradingSingleB"], ["Out_S", "SignalTradingSingleS"]]) {
    const table = bot[field];
    if (table && typeof table === "object") for (const set of Object.keys(table)) add(name, set, dt(table[set]), "100", "");
  }
  for (const [field, name] of [["OutSum_B", "SignalTradingResultB"], ["OutSum_S", "SignalTradingResultS"]]) {
    if (Array.isArray(bot[field])) add(name, "", dt(bot[field]), "100", "");
  }
  for (const [field, name] of [["Prediction_B", "PredictionB"], ["Prediction_S", "PredictionS"]]) {
    if (Array.isArray(bot[field])) {
      const out = [];
      for (const p of bot[field]) out.push(...p);
      add(name, "", out, symbol, "Prediction");
    }
  }
  if (Array.isArray(bot.Order)) {
    const out = [];
    for (const o of bot.Order) out.push(o.Time, o.Price, o.Side === "BUY" ? -1 : 1);
    add("OrderPriceBot", symbol, out, symbol, "Order");
  }
  if (N1.length > 0) UpdateDataChart(N1, N2, N3, D, X, Y, I);
}

const BotFieldsStart = ["B_Start", "Q_Start", "B_Current", "Q_Current", "B_InOrder", "Q_InOrder", "B_Cost", "Q_Cost",
  "NNWeight", "StatusSession", "StatusCreateOrder", "AttentionCode"];
const BotFieldsTrade = BotFieldsStart.slice(0, 8);
const BotFieldsNNOut = ["Out_B", "Out_S", "OutSum_B", "OutSum_S", "Prediction_B", "Prediction_S"];

function CopyFields(to, from, fields) {
  if (!from || typeof from !== "object") return;
  for (const f of fields) if (Object.prototype.hasOwnProperty.call(from, f)) to[f] = from[f];
}

function BeforeCloseQuestion(msg) {
  console.log(" Вызывается, когда приложение собирается завершить работу,", msg);
  if (msg.Training !== true && msg.Trading !== true) {
    console.log("ОШИБКА!!! ");
    return;
  }
  const W = 300, H = 150;
  const gap = G.D.S.GapIn, h = G.D.S.ContFontSizeNormal;
  const v = GetViewSize();
  const win = Warning([Math.round((v.h - H) / 2), "", Math.round((v.w - W) / 2), ""], [W, H]);
  win.Warning.id = "BeforeClose";
  const text = (top, key) => TextSimple([top, "", gap, ""], [W - 2 * gap, h], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", Txt(key), win.Warning);
  text(gap, "ca12");
  let top = gap + 2 * h;
  if (msg.Training === true) { text(top, "ca10"); top += h; }
  if (msg.Trading === true) text(top, "ca11");
  const bw = (W - 3 * gap) / 2;
  const bt = H - 2 * G.D.S.FrameSize - gap - G.D.S.ButtonH;
  const cancel = ButtonText([bt, "", gap, ""], [bw, G.D.S.ButtonH], Txt("Cancel"), win.Warning);
  cancel.id = "BeforeCloseCancel";
  const close = ButtonText([bt, "", 2 * gap + bw, ""], [bw, G.D.S.ButtonH], Txt("Close"), win.Warning);
  close.id = "BeforeCloseClose";
  const stay = () => {
    leave();
    MessageSend({ Type: "BeforeClose_R", CloseApp: "Cancel" });
  };
  cancel.addEventListener("click", stay);
  close.addEventListener("click", () => MessageSend({ Type: "BeforeClose_R", CloseApp: "Close" }));
  const leave = ModalFocus(win, stay);
}

var WSMessageHandle = {
  GUI_GetSettings_R(msg) {
    G.S = msg.GUISettings && typeof msg.GUISettings === "object" ? msg.GUISettings : {};
    if (typeof G.S.L !== "string" || !Object.prototype.hasOwnProperty.call(G.L, G.S.L)) {
      console.log("Словаря для выбранного языка " + G.S.L + " не существует ");
      console.log("Доступные языки " + Object.keys(G.L));
      G.S.L = Object.keys(G.L)[0];
      console.log("Назначенный язык " + G.S.L);
    }
    SetTheme(G.S.GUI_Theme);
    RememberLanguage();
    G.SettingsArrived = true;
  },
  GUIChartLoad_R(msg) {
    G.GUIChart = ToTable(msg.GUIChart);
    G.GUIChartLoad = true;
  },
  Bot(msg) {
    const bot = msg.Bot && typeof msg.Bot === "object" ? msg.Bot : {};
    switch (msg.TypeInfo) {
      case "Full":
        G.BotStatusWork = msg.StatusWork;
        G.BotStatusWaitConnect = msg.StatusWaitConnect;
        G.Bot = bot;
        G.Bot.NNWeight = ToTable(bot.NNWeight);
        DateChartExtraction(bot);
        break;
      case "Start":
        G.BotStatusWork = msg.StatusWork;
        G.BotStatusWaitConnect = msg.StatusWaitConnect;
        CopyFields(G.Bot, bot, BotFieldsStart);
        break;
      case "Trade":
        CopyFields(G.Bot, bot, BotFieldsTrade);
        break;
      case "Order":
        G.Bot.Order = msg.Order;
        DateChartExtraction(G.Bot);
        break;
      case "NNOut":
        for (const f of BotFieldsNNOut) G.Bot[f] = bot[f];
        DateChartExtraction(bot);
        break;
      case "Status":
        G.BotStatusWork = msg.StatusWork;
        G.BotStatusWaitConnect = msg.StatusWaitConnect;
        break;
      default:
        console.log("ОШИБКА!!! Bot TypeInfo =", msg.TypeInfo);
    }
    if (PageIs("Trade")) {
      if (G.Page.Trade.SelectedTabR === "AutoTrading") CallHook("Trade_AutoTrading");
      if (G.Page.Trade.SelectedTabL === "Bot") CallHook("Trade_Bot");
    }
  },
  DataForChart_R(msg) {
    UpdateDataChart(msg.Name1, msg.Name2, msg.Name3, msg.Data, msg.Xunit, msg.Yunit, msg.Info);
    ControlRequest(msg.Name1 + msg.Name2 + msg.Name3, "Answer");
    if (typeof msg.Name1 === "string" && msg.Name1.startsWith("Convergence")) CallHook("NNConvergence", msg.Name2);
  },
  InputDataStatistic(msg) {
    G.StatisticIn[msg.NameNN] = msg.StatisticIn;
    CallHook("NNSetWin_InputOutput");
  },
  OutputDataStatistic(msg) {
    G.StatisticOut[msg.NameNN] = msg.StatisticOut;
    CallHook("NNSetWin_InputOutput");
  },
  NNList_R(msg) {
    G.NN.List = Array.isArray(msg.NNList) ? msg.NNList : [];
    if (PageIs("NN") && typeof NNListWin === "function") NNListWin();
  },
  NNLoad_R(msg) {
    const set = msg.NNSet && typeof msg.NNSet === "object" ? msg.NNSet : {};
    const name = String(set.Name);
    // The answer to a rename: the stored name, the new one or, when the store failed, the old.
    const r = G.NN.Renamed;
    if (r !== undefined && (name === r.To || name === r.From)) {
      if (G.Page.NN.SelectNameNN === r.To) G.Page.NN.SelectNameNN = name;
      G.NN.Renamed = undefined;
    }
    const added = Array.isArray(G.NN.List) && !G.NN.List.includes(name);
    if (added) G.NN.List.push(name);
    G.NN.N[name] = { Set: set };
    if (G.Page.NN.DataSetSelectList[name] === undefined) G.Page.NN.DataSetSelectList[name] = 0;
    // A new name shows in the list at once; the list's redraw redraws the selected set too.
    if (PageIs("NN") && added && typeof NNListWin === "function") NNListWin();
    else if (PageIs("NN") && typeof NNSetWin === "function") NNSetWin();
  },
  ApplicationVersion(msg) {
    G.VersiVersionon = msg.ApplicationVersion;
    if (PageIs("Settings") && G.Page.Settings.SelectedTab === "General") DrawApplication();
  },
  ExchangeInformation_R(msg) {
    G.SI = ToTable(msg.SI);
    G.SIArrived = true;
  },
  UpdateAI(msg) {
    G.AI = msg.AI;
    G.AIError = msg.Error && typeof msg.Error === "object" ? msg.Error : null;
    // The hooks draw into the Trade page's windows, which exist only while it is shown.
    if (!PageIs("Trade")) return;
    if (G.Page.Trade.SelectedTabL === "Balance") {
      CallHook("Trade_Balance");
      return;
    }
    CallHook("Trade_ManualTrading");
    CallHook("Trade_Bot");
  },
  UpdateOrderHistory(msg) {
    const rows = msg.OH;
    // An answer without orders changes no held list, but the tab waiting for it says so.
    if (!Array.isArray(rows) || rows.length === 0) {
      OrderHistoryAnswered(undefined);
      CallHook("Trade_Order");
      return;
    }
    const symbol = rows[0].Symbol;
    OrderHistoryTake(symbol, rows);
    OrderHistoryAnswered(symbol);
    CallHook("Trade_Order");
  },
  CreateOrderInfo(msg) {
    console.log(msg);
    CallHook("CreateOrderInfo", msg.Info, msg.OrderID);
  },
  APIKeyPermission(msg) {
    G.APIKeyPermission = msg.APIKeyPermission;
    if (PageIs("Settings") && G.Page.Settings.SelectedTab === "Authorization") DrawApplication();
  },
  ExternalIP(msg) {
    G.ExternalIP = msg.ExternalIP;
    if (PageIs("Settings") && G.Page.Settings.SelectedTab === "General") DrawApplication();
  },
  InfoGUI(msg) {
    const id = String(msg.ID);
    G.I_Data[id] = msg.Data;
    if (id === "UpdateDataChart") NoteFetchProgress(msg.Data);
    if (id === "HistoryShort" || id === "HistoryWhole" || id === "PriceFileDamaged") NoteHistory(id, msg.Data);
    const entry = G.I[id];
    if (entry && typeof entry.F === "function") entry.F(msg.Data);
    if (id.startsWith("Test") && Array.isArray(msg.Data) && msg.Data.some((r) => r && r.Name1 === "TestingCompleted")) NNTestFinished(id.slice(4));
  },
  BeforeClose(msg) {
    BeforeCloseQuestion(msg);
  },
  InfoRAM(msg) {
    G.InfoRAM = msg.Ram;
  },
};
