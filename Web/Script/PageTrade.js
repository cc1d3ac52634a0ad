"use strict";
// Trade page: the bot's settings, the account, the order history of a pair, auto-trading and
// manual trading under the pair's exchange rules.

// ---------------------------------------------------------------- rule checks

// Fixed-point text with n digits read back (of two equally near results toFixed takes the larger).
function ToNDecimals(x, n) {
  return Number(Number(x).toFixed(n));
}

// A count of decimals from the pair's rules (none known: whole numbers, as the order is written).
function RuleDigits(n) {
  const v = Number(n);
  return Number.isInteger(v) && v >= 0 ? v : 0;
}

// x (number or text) on the multiples of d with n decimals in direction z, exactly.
function RuleSnap(x, d, n, z) {
  if (z !== -1 && z !== 0 && z !== 1) {
    console.log("ОШИБКА!!! ");
    return Number(x);
  }
  return DecimalToGrid(x, d, RuleDigits(n), z);
}

// obj[key] when obj holds key itself (keys from outside never reach the prototype).
function Own(obj, key) {
  return obj && typeof obj === "object" && Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined;
}

function RuleSI(Symbol) {
  return Own(G.SI, Symbol) || {};
}

function ValidPrice(Price, Symbol) {
  const si = RuleSI(Symbol);
  return RuleSnap(Price, si.TickSize, si.QuotePrecision, 0);
}

function ValidQuantity(Quantity, Symbol, BaseQuote, z) {
  const si = RuleSI(Symbol);
  const n = BaseQuote === "Base" ? si.BasePrecision : si.QuotePrecision;
  return RuleSnap(Quantity, si.StepSize, n, z);
}

// The most of the pair's base that Amount of its quote pays for at Price, on the step grid.
function QuantityFor(Amount, Price, Symbol) {
  const si = RuleSI(Symbol);
  return DecimalQuotientToGrid(Amount, Price, si.StepSize, RuleDigits(si.BasePrecision), -1);
}

function MinQuantity(Price, Symbol, BaseQuote) {
  const si = RuleSI(Symbol);
  if (BaseQuote === "Base") return Math.max(Number(si.MinQty), ValidQuantity(si.MinNotional / Price, Symbol, "Base", 1));
  return Math.max(Number(si.MinNotional), ValidQuantity(si.MinQty * Price, Symbol, "Quote", 1));
}

function ValidCommission(Commission, Symbol, BaseQuote) {
  const si = RuleSI(Symbol);
  const n = BaseQuote === "Base" ? si.BaseCommissionPrecision : si.QuoteCommissionPrecision;
  return ToNDecimals(Commission, Number(n));
}

// Session profit of a bot at price p in base and quote currency (0 where not a number).
function TradeProfit(bot, p) {
  const n = (v) => Number(v) || 0;
  const SB = n(bot.B_Start) + n(bot.Q_Start) / p;
  const SQ = n(bot.Q_Start) + n(bot.B_Start) * p;
  const B = n(bot.B_Current) + n(bot.B_InOrder);
  const Q = n(bot.Q_Current) + n(bot.Q_InOrder);
  const NB = B + Q / p;
  const NQ = Q + B * p;
  const fix = (v) => (isNaN(v) ? 0 : v);
  return { Base: fix(NB - SB), Quote: fix(NQ - SQ) };
}

// Safe prices of the bot's next deals.
function TradeSafePrices(bot) {
  const k = 1 - Math.max(Number(bot.MakerCommission) || 0, Number(bot.TakerCommission) || 0);
  const noOrders = !Array.isArray(bot.Order) || bot.Order.length === 0;
  let buy = 0, sell = 0;
  if (Number(bot.Price_MaxBuy) !== 0 && bot.Price_MaxBuy !== undefined && noOrders) buy = Number(bot.Price_MaxBuy);
  else if (bot.Q_Cost > 0) buy = (bot.Q_Current / bot.Q_Cost) * k;
  if (Number(bot.Price_MinSell) !== 0 && bot.Price_MinSell !== undefined && noOrders) sell = Number(bot.Price_MinSell);
  else if (bot.B_Current > 0) sell = bot.B_Cost / bot.B_Current / k;
  return { Buy: buy, Sell: sell };
}

// The result table of a manual order: amounts, fee, results and the limit check.
function ManualOrderResult(T, Symbol, f) {
  const B = T.Quantity;
  const Q = ValidQuantity(T.Quantity * T.Price, Symbol, "Quote", 0);
  const r = { B: B, Q: Q };
  if (T.Side === "SELL") {
    r.F = ValidCommission(Q * f, Symbol, "Quote");
    r.BaseCells = ["-" + B, "", "-" + B];
    r.QuoteCells = ["+" + Q, "-" + r.F, "+" + ValidQuantity(Q - r.F, Symbol, "Quote", 0)];
    r.Held = B; r.Max = T.B.QMax; r.Min = T.B.QMin; r.Unit = T.B.Unit;
  } else {
    r.F = ValidCommission(B * f, Symbol, "Base");
    r.BaseCells = ["+" + B, "-" + r.F, "+" + ValidQuantity(B - r.F, Symbol, "Base", 0)];
    r.QuoteCells = ["-" + Q, "", "-" + Q];
    r.Held = Q; r.Max = T.Q.QMax; r.Min = T.Q.QMin; r.Unit = T.Q.Unit;
  }
  if (T.Side !== "SELL" && T.Side !== "BUY") {
    r.Warning = Txt("tt042");
    r.Enabled = false;
  } else if (r.Held > r.Max) {
    r.Warning = Txt("tt040") + " " + r.Max + " " + r.Unit;
    r.Enabled = false;
  } else if (r.Held < r.Min) {
    r.Warning = Txt("tt041") + " " + r.Min + " " + r.Unit;
    r.Enabled = false;
  } else {
    r.Warning = "";
    r.Enabled = true;
  }
  return r;
}

// The "CreateOrder" request: the price written with the pair's quote precision, the amount
// with its base precision.
function CreateOrderMessage(T) {
  const si = RuleSI(T.Symbol);
  return {
    Type: "CreateOrder",
    Symbol: T.Symbol,
    Side: T.Side,
    Price: Number(T.Price).toFixed(Number(si.QuotePrecision) || 0),
    Quantity: Number(T.Quantity).toFixed(Number(si.BasePrecision) || 0),
  };
}

// ---------------------------------------------------------------- page frame

function TradeCurrentPrice(Symbol) {
  return GetEndY("Price" + Symbol);
}

function DrawTradePage() {
  const S = G.D.S;
  const v = GetViewSize();
  const root = Background(v.w, v.h);
  root.id = "PageTrade";
  const menu = WindowContainer([S.GapPage, "", S.GapPage, ""], [v.w - 2 * S.GapPage, S.Hmenu], root);
  menu.id = "MainMenu";
  MainMenu(menu);
  const top = S.GapPage + S.Hmenu + S.GapWin;
  const chartH = Math.round((v.h - top - S.GapPage) * 0.6);
  const chart = Container([top, "", S.GapPage, ""], [v.w - 2 * S.GapPage, chartH], root);
  chart.id = "TradeChart";
  const lowTop = top + chartH + S.GapWin;
  const lowH = v.h - S.GapPage - lowTop;
  const left = WindowContainer([lowTop, "", S.GapPage, ""], [v.w - 2 * S.GapPage - S.SideWinW - S.GapWin, lowH], root);
  left.id = "TradeWinL";
  const right = WindowContainer([lowTop, "", v.w - S.GapPage - S.SideWinW, ""], [S.SideWinW, lowH], root);
  right.id = "TradeWinR";
  G.C.DivContainer = chart;
  ChartWin("Standard");
  TradeSetWin(left);
  TradOrderWin(right);
  Manager_G_C_S_Display();
  DrawChart();
}

// Tab headers in the window's band; a click draws its tab into the content below.
function TradeTabs(win, tabs, selected, choose) {
  const S = G.D.S;
  const sz = GetDivSizeContent(win);
  const band = Container([0, "", 0, ""], [sz.w, S.HBmenu], win);
  const content = Container([S.HBmenu, "", 0, ""], [sz.w, sz.h - S.HBmenu], win);
  // A tab wider than a narrow window scrolls sideways rather than run under its neighbour.
  content.style.overflowX = "auto";
  content.style.overflowY = "hidden";
  const heads = [];
  let x = S.GapIn;
  for (const [key, id] of tabs) {
    const t = TextSimpleClick([S.GapIn, "", x, ""], ["auto", S.ContFontSizeNormal], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), band);
    t.id = "Tab" + id;
    heads.push(t);
    x += t.offsetWidth + 2 * S.GapIn;
    t.addEventListener("click", () => {
      for (const e of heads) e.style.color = G.D.C.TWin;
      t.style.color = G.D.C.TWinLight;
      content.replaceChildren();
      choose(id, content);
    });
  }
  const i = Math.max(0, tabs.findIndex(([, id]) => id === selected));
  heads[i].click();
}

function TradeRedrawChart() {
  if (!G.C.DivContainer || !G.C.DivContainer.isConnected) return;
  Manager_G_C_S_Display();
  DrawChart();
}

function TradeSetWin(win) {
  let first = true;
  TradeTabs(win, [["t1", "Bot"], ["t2", "Balance"], ["t3", "Order"]], G.Page.Trade.SelectedTabL, (id, content) => {
    G.Page.Trade.SelectedTabL = id;
    // The three tabs share the container: only the open one may redraw into it.
    for (const h of ["Trade_Bot", "Trade_Balance", "Trade_Order"]) delete G.F[h];
    if (id === "Bot") Trade_Bot(content);
    else if (id === "Balance") Trade_Balance(content);
    else Trade_Order(content);
    if (!first) TradeRedrawChart();
  });
  first = false;
}

function TradOrderWin(win) {
  let first = true;
  TradeTabs(win, [["t4", "AutoTrading"], ["t5", "ManualTrading"]], G.Page.Trade.SelectedTabR, (id, content) => {
    G.Page.Trade.SelectedTabR = id;
    for (const h of ["Trade_AutoTrading", "Trade_ManualTrading", "CreateOrderInfo"]) delete G.F[h];
    if (id === "AutoTrading") Trade_AutoTrading(content);
    else Trade_ManualTrading(content);
    if (!first) TradeRedrawChart();
  });
  first = false;
}

const TradeHookTabs = {
  Trade_Bot: ["SelectedTabL", "Bot"], Trade_Balance: ["SelectedTabL", "Balance"], Trade_Order: ["SelectedTabL", "Order"],
  Trade_AutoTrading: ["SelectedTabR", "AutoTrading"], Trade_ManualTrading: ["SelectedTabR", "ManualTrading"],
};

// Registers a redraw hook that draws only while its tab is the open one and its container is
// still on the page (the tabs of a window share one container).
function TradeHook(name, fn, inDiv) {
  const [side, id] = TradeHookTabs[name];
  G.F[name] = () => {
    if (inDiv.isConnected && G.Page.Trade[side] === id) KeepFocus(() => fn(inDiv));
  };
}

// ---------------------------------------------------------------- row helpers

function RowKit(col, W) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const k = {
    h: h,
    label: (top, indent, content, width) =>
      TextSimple([top, "", gap + indent, ""], [width || W - gap - indent, h], G.D.C.TWin, S.FontSizeNormal, "normal", content, col),
    value: (top, content, width, right) =>
      TextSimpleA([top, "", W - gap - (right || 0) - (width || 160), ""], [width || 160, h], G.D.C.TWin, S.FontSizeNormal, "normal", "right", content, col),
    // A number field of kind ("Float", "Int"); onCommit gets its number when it is left changed.
    field: (top, max, content, kind, onCommit, width, right) => {
      const w = width || 160;
      return NumberFrameInput([top, "", W - gap - (right || 0) - w, ""], [w, h], max, content, kind, { commit: onCommit }, col);
    },
    button: (top, content, width, right, onClick) => {
      const b = ButtonText([top, "", W - gap - (right || 0) - width, ""], [width, h], content, col);
      b.addEventListener("click", onClick);
      return b;
    },
    line: (top) => DemarcationLine([top, "", gap, ""], W - 2 * gap, "horizontal", col),
  };
  return k;
}

function BotSave() {
  if (typeof StoreNoticeAsked === "function") {
    StoreNoticeAsked("BotLoad");
    StoreNoticeAsked("BotSave");
  }
  MessageSend({ Type: "BotSave", Bot: G.Bot });
}

// ---------------------------------------------------------------- Robot tab

// The Robot tab's help, in the right box.
function TradeBotHelp(rightBox, rightW) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const help = ModDivScrollV(rightBox, "Trade_BotHelp");
  TextSimple([gap, "", gap, ""], [rightW - 2 * gap - S.ScrollThickness, h], G.D.C.TWinLight, S.FontSizeNormal, "normal", Txt("Help"), help);
  const helpText = Container([gap + 2 * h, "", gap, ""], [rightW - 2 * gap - S.ScrollThickness, "auto"], help);
  DivText("", G.D.C.TWin, S.FontSizeNormal, "normal", "left", MarkupTxt("htb010"), helpText);
  helpText.style.whiteSpace = "normal";
  help.UpdateScroll();
}

// The Robot tab's rows as they are drawn: the kit, the record, whether a session or a run locks
// their fields, and the top of the next row.
function TradeBotRows(col, W, inDiv) {
  const h = G.D.S.ContFontSizeNormal;
  const bot = G.Bot;
  const R = { k: RowKit(col, W), col, bot, W, inDiv, session: !!bot.StatusSession, work: !!G.BotStatusWork, top: G.D.S.GapIn };
  R.next = (rows = 1) => (R.top += rows * h);
  // A row whose field is plain text while locked.
  // A row without a key has its label drawn by the caller.
  R.row = (indent, key, field, value, locked, kind, commit, width, right) => {
    if (key !== "") R.k.label(R.top, indent, Txt(key));
    let f;
    if (locked) f = R.k.value(R.top, value, width, right);
    else f = R.k.field(R.top, 10, value, kind, commit, width, right);
    f.dataset.field = field;
    return f;
  };
  R.setSave = (field) => (v) => {
    bot[field] = v;
    BotSave();
  };
  return R;
}

// The pair: a list until a session holds it.
function TradeBotSymbolRow(R) {
  const h = G.D.S.ContFontSizeNormal, gap = G.D.S.GapIn, bot = R.bot;
  R.k.label(R.top, 0, Txt("Symbol"));
  if (R.session) {
    R.k.value(R.top, bot.Symbol).dataset.field = "Symbol";
  } else {
    const list = ListSelect([R.top, "", R.W - gap - 160, ""], [160, h], bot.Symbol, Array.isArray(G.S.TopSymbol) ? G.S.TopSymbol : [], R.col);
    list.dataset.field = "Symbol";
    list.fnSelectContent = (pair) => {
      bot.Symbol = pair;
      const si = RuleSI(pair);
      bot.B_Unit = si.BaseAsset;
      bot.Q_Unit = si.QuoteAsset;
      BotSave();
      Trade_Bot(R.inDiv);
      GetPrice(pair);
    };
  }
  R.next();
}

// The price offset, the amounts the bot may trade beside what the account holds free, the split,
// the step, the first trade's limits and the update period.
function TradeBotSettingRows(R) {
  const S = G.D.S, gap = S.GapIn, bot = R.bot, k = R.k, row = R.row, setSave = R.setSave;
  const num = (v) => Number(v);
  row(0, "tb010", "Additive", RoundingToN(num(bot.Additive) * 100, 10), R.work, "Float", (v) => {
    bot.Additive = v / 100;
    BotSave();
  });
  R.next(2);
  k.label(R.top, 0, Txt("tb020"));
  R.next();
  // "Available" ends half a field width plus two gaps from the right edge.
  const freeRight = 160 / 2 + 2 * gap - gap;
  k.value(R.top, Txt("VFree"), 160, freeRight);
  k.value(R.top, Txt("Volume"), 80);
  R.next();
  const free = (unit) => {
    if (!AccountKnown()) return "-";
    const v = Own(G.AI.BalancesFree, unit);
    return v !== undefined ? v : "0";
  };
  for (const [unit, field] of [[bot.B_Unit, "B_UserSet"], [bot.Q_Unit, "Q_UserSet"]]) {
    k.label(R.top, S.Tab, unit === undefined ? "" : String(unit), 150);
    k.value(R.top, free(unit), 160, freeRight);
    row(S.Tab, "", field, bot[field], R.session, "Float", setSave(field), 80);
    R.next();
  }
  R.next();
  row(0, "tb021", "SplitCount", bot.SplitCount, R.work, "Int", setSave("SplitCount"));
  R.next();
  row(0, "tb022", "StepPercent", bot.StepPercent, R.work, "Float", setSave("StepPercent"));
  R.next(2);
  k.label(R.top, 0, Txt("tb030"));
  R.next();
  row(S.Tab, "tb031", "Price_MaxBuy", bot.Price_MaxBuy, R.session, "Float", setSave("Price_MaxBuy"));
  R.next();
  row(S.Tab, "tb032", "Price_MinSell", bot.Price_MinSell, R.session, "Float", setSave("Price_MinSell"));
  R.next(2);
  row(0, "tb040", "TimeUpdate", bot.TimeUpdate, R.work, "Float", setSave("TimeUpdate"));
  R.next(2);
}

// The NN sets the bot weighs, each weight editable and the set removable while it does not run,
// and their sum.
function TradeBotWeightRows(R) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, bot = R.bot, k = R.k;
  k.label(R.top, 0, Txt("tb050"));
  R.top += h + gap;
  const sets = Object.keys(bot.NNWeight);
  if (sets.length === 0) {
    k.label(R.top, S.Tab, Txt("tb053")).id = "TradeBotNoNN";
    R.next();
    return;
  }
  let sum = 0;
  for (const name of sets) {
    sum += Number(bot.NNWeight[name]) || 0;
    k.label(R.top, S.Tab, name, R.W - 2 * gap - 200);
    if (R.work) {
      k.value(R.top, bot.NNWeight[name], 80).dataset.nn = name;
    } else {
      const f = k.field(R.top, 5, bot.NNWeight[name], "Float", (v) => {
        bot.NNWeight[name] = v;
        BotSave();
      }, 80, 80 + gap);
      f.dataset.nn = name;
      const del = k.button(R.top, Txt("Delete"), 80, 0, () => {
        delete bot.NNWeight[name];
        BotSave();
      });
      del.dataset.nnDelete = name;
    }
    R.next();
  }
  k.label(R.top, 0, Txt("tb051"));
  k.value(R.top, sum.toFixed(4)).id = "TradeBotWeightSum";
  R.next(2);
}

// Drops the session's signal series from the charts and asks the backend for a new session.
function TradeBotReSession() {
  for (const key of Object.keys(G.C.N)) {
    const r = G.C.N[key];
    if ((r.Name1 === "SignalTradingSingleB" || r.Name1 === "SignalTradingSingleS") && !r.Name3) delete G.C.N[key];
  }
  for (const n of ["SignalTradingResultB", "SignalTradingResultS", "PredictionB", "PredictionS"]) {
    for (const key of Object.keys(G.C.N)) if (G.C.N[key].Name1 === n) delete G.C.N[key];
    DelKeyGCN(n, "", "");
  }
  MessageSend({ Type: "BotReSession" });
}

// The session's reset (while the bot does not run), its deals and its income.
function TradeBotSessionRows(R) {
  const S = G.D.S, bot = R.bot, k = R.k;
  if (!R.work) {
    k.label(R.top, 0, Txt("tb060"));
    const reset = k.button(R.top, Txt("Reset"), 160, 0, TradeBotReSession);
    reset.id = "TradeBotReset";
    R.next(2);
  }
  k.label(R.top, 0, Txt("tb070"));
  R.next();
  k.label(R.top, 0, Txt("tb071"));
  k.value(R.top, Array.isArray(bot.Order) ? bot.Order.length : 0).id = "TradeBotDeals";
  R.next();
  const p = TradeProfit(bot, bot.CurrentPrice);
  k.label(R.top, 0, Txt("Income"));
  R.next();
  k.label(R.top, S.Tab, bot.B_Unit === undefined ? "" : String(bot.B_Unit));
  k.value(R.top, p.Base.toFixed(6)).id = "TradeBotIncomeB";
  R.next();
  k.label(R.top, S.Tab, bot.Q_Unit === undefined ? "" : String(bot.Q_Unit));
  k.value(R.top, p.Quote.toFixed(6)).id = "TradeBotIncomeQ";
  R.next();
}

function Trade_Bot(inDiv) {
  TradeHook("Trade_Bot", Trade_Bot, inDiv);
  inDiv.replaceChildren();
  const S = G.D.S, gap = S.GapIn;
  const bot = G.Bot;
  if (!bot.NNWeight || typeof bot.NNWeight !== "object") bot.NNWeight = NewTable();
  bot.CurrentPrice = TradeCurrentPrice(bot.Symbol);
  const size = GetDivSizeContent(inDiv);
  const lw = S.SplitWindow_LW;
  const leftBox = Container([0, "", 0, ""], [lw, size.h], inDiv);
  const rightW = Math.max(0, Math.min(500, size.w - lw - gap));
  const rightBox = Container([0, "", lw + gap, ""], [rightW, size.h], inDiv);
  const col = ModDivScrollV(leftBox, "Trade_Bot");
  col.id = "TradeBot";
  TradeBotHelp(rightBox, rightW);

  const R = TradeBotRows(col, lw - S.ScrollThickness, inDiv);
  TradeBotSymbolRow(R);
  TradeBotSettingRows(R);
  TradeBotWeightRows(R);
  if (R.session) TradeBotSessionRows(R);
  col.UpdateScroll();
  if (typeof bot.Symbol === "string" && bot.Symbol !== "") GetPrice(bot.Symbol);
}

// ---------------------------------------------------------------- Balance tab

// Whether the held snapshot is an account the exchange gave (every one has a change time); an
// empty one is what a refresh without a key pair or a link sends when nothing is stored.
function AccountKnown() {
  return !!G.AI && typeof G.AI === "object" && Number(G.AI.UpdateTime) > 0;
}

// Why the held snapshot is not a fresh one ("UpdateAI" Error), in the page's words; "" when it is.
function AccountErrorText(err) {
  if (!err || typeof err !== "object") return "";
  if (err.Reason === "NoKeys") return Txt("tw121");
  if (err.Reason === "NoLink") return Txt("to030");
  return TxtWith("tw122", String(err.Text === undefined || err.Text === null ? "" : err.Text));
}

// A date of the account, or "-" for none (0: the exchange clock was not known yet).
function AccountDate(ms) {
  return Number(ms) > 0 ? UnixToDateF(ms) : "-";
}

// What a failed refresh leaves shown: the reason, then how old the figures are.
function AccountStaleText(AI, err, now) {
  const at = Number(AI.DownloadTime);
  // To the second, in its two largest units: "5м 3с", "2ч 10м".
  const age = at > 0 ? String(DurationMsToDateN(Math.max(1000, Math.round((now - at) / 1000) * 1000), 2)).trim() : "-";
  return AccountErrorText(err) + " " + TxtWith("tw123", AccountDate(at), age);
}

// A wrapped block of text in col at top, in color; its height.
function TradeTextBlock(col, top, W, color, text, id) {
  const S = G.D.S;
  const t = Container([top, "", S.GapIn, ""], [W - 2 * S.GapIn, "auto"], col);
  DivText("", color, S.FontSizeNormal, "normal", "left", text, t);
  t.style.whiteSpace = "normal";
  t.id = id;
  return t.offsetHeight;
}

function Trade_Balance(inDiv) {
  TradeHook("Trade_Balance", Trade_Balance, inDiv);
  inDiv.replaceChildren();
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const size = GetDivSizeContent(inDiv);
  const say = (key) => {
    const t = TextSimple([gap, "", gap, ""], [300, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), inDiv);
    t.id = "TradeBalanceState";
  };
  if (G.AI === undefined || G.AI === null) {
    GetUpdateAI();
    say("Loading");
    return;
  }
  if (typeof G.AI !== "object" || ObjectIsEmpty(G.AI)) {
    say("NoData");
    return;
  }
  if (!AccountKnown()) {
    say("tw120");
    let top = gap + h;
    const why = AccountErrorText(G.AIError);
    if (why) top += TradeTextBlock(inDiv, top, Math.min(size.w, 550), G.D.C.Attention, why, "TradeBalanceError");
    const again = ButtonText([top + h, "", gap, ""], [200, 2 * h], Txt("Refresh"), inDiv);
    again.id = "TradeBalanceRefresh";
    again.addEventListener("click", GetUpdateAI);
    return;
  }
  const AI = G.AI;
  const leftBox = Container([0, "", 0, ""], [350, size.h], inDiv);
  // The account's figures beside their names where the window is wide enough, under them where not.
  const rw = Math.min(550, Math.max(200, size.w - 350));
  const rightBox = Container([0, "", 350, ""], [rw, size.h], inDiv);
  const rInner = rw - S.ScrollThickness;
  const beside = rInner >= 350 + 180 + gap;
  const L = ModDivScrollV(leftBox, "Trade_Balance");
  L.id = "TradeBalanceAssets";
  const R = ModDivScrollV(rightBox, "Trade_BalanceInfo");
  R.id = "TradeBalanceInfo";
  const cw = (350 - gap - 100) / 2;
  const cell = (top, left, w, align, content) =>
    TextSimpleA([top, "", left, ""], [w, h], G.D.C.TWin, S.FontSizeNormal, "normal", align, content, L);
  let top = gap;
  cell(top, gap, 100, "left", Txt("tw010"));
  cell(top, gap + 100, cw - gap, "right", Txt("VFree"));
  cell(top, gap + 100 + cw, cw - gap, "right", Txt("VLocked"));
  top += h;
  DemarcationLine([top, "", gap, ""], 350 - 2 * gap - S.ScrollThickness, "horizontal", L);
  const free = AI.BalancesFree && typeof AI.BalancesFree === "object" ? AI.BalancesFree : {};
  const locked = AI.BalancesLocked && typeof AI.BalancesLocked === "object" ? AI.BalancesLocked : {};
  for (const asset of Object.keys(free)) {
    top += 1;
    const a = cell(top, gap, 100, "left", asset);
    a.dataset.asset = asset;
    cell(top, gap + 100, cw - gap, "right", free[asset]).dataset.free = asset;
    cell(top, gap + 100 + cw, cw - gap, "right", Own(locked, asset) !== undefined ? Own(locked, asset) : 0).dataset.locked = asset;
    top += h;
    DemarcationLine([top, "", gap, ""], 350 - 2 * gap - S.ScrollThickness, "horizontal", L);
  }
  L.UpdateScroll();

  const pct = (v) => Number(v) * 100 + "%";
  const yn = (v) => Txt(v ? "Yes" : "No");
  let rt = gap;
  if (G.AIError) rt += TradeTextBlock(R, rt, rInner, G.D.C.Attention, AccountStaleText(AI, G.AIError, Date.now()), "TradeBalanceError") + h;
  TextSimple([rt, "", gap, ""], [500, h], G.D.C.TWinLight, S.FontSizeNormal, "normal", Txt("tw101"), R);
  rt += 2 * h;
  for (const [key, value] of [
    ["tw102", pct(AI.MakerCommission)], ["tw103", pct(AI.TakerCommission)], ["tw104", pct(AI.BuyerCommission)],
    ["tw105", pct(AI.SellerCommission)], ["tw106", yn(AI.CanTrade)], ["tw107", yn(AI.CanWithdraw)],
    ["tw108", yn(AI.CanDeposit)], ["tw109", AI.AccountType], ["tw110", yn(AI.PermissionsSPOT)],
    ["tw111", AccountDate(AI.UpdateTime)], ["tw112", AccountDate(AI.DownloadTime)],
  ]) {
    const name = TextSimple([rt, "", gap, ""], [beside ? 340 : rInner - 2 * gap, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), R);
    if (!beside) {
      // A long name takes a second line rather than run past the column.
      name.style.whiteSpace = "normal";
      name.style.height = "auto";
      rt += name.offsetHeight;
    }
    const at = beside ? 350 : gap + S.Tab;
    TextSimple([rt, "", at, ""], [Math.min(180, rInner - gap - at), h], G.D.C.TWin, S.FontSizeNormal, "normal", value, R).dataset.info = key;
    rt += h;
  }
  rt += h;
  const refresh = ButtonText([rt, "", beside ? 350 : gap, ""], [Math.min(200, rInner - 2 * gap), 2 * h], Txt("Refresh"), R);
  refresh.id = "TradeBalanceRefresh";
  refresh.addEventListener("click", GetUpdateAI);
  R.UpdateScroll();
}

// ---------------------------------------------------------------- Trades tab

const OrderStatusKeys = {
  NEW: "to020", PARTIALLY_FILLED: "to021", FILLED: "to022", CANCELED: "to023",
  PENDING_CANCEL: "to024", REJECTED: "to025", EXPIRED: "to026",
};

// Replies to the order requests run side by side and may arrive out of turn. An order only
// moves on (working, then part filled, then ended) and its executed quantity only grows, so a
// row behind the one shown, which left the backend before it, is not taken.
const OrderWorkingRank = { PENDING_NEW: 0, NEW: 0, PARTIALLY_FILLED: 1, PENDING_CANCEL: 1 };

function OrderRank(row) {
  const rank = Own(OrderWorkingRank, row.Status);
  return rank === undefined ? 2 : rank;
}

function MergeOrderRows(stored, rows) {
  for (const row of rows) {
    const i = stored.findIndex((r) => r.OrderID === row.OrderID);
    if (i < 0) {
      stored.push(row);
      continue;
    }
    const was = stored[i];
    const behind = OrderRank(row) < OrderRank(was) ||
      (OrderRank(row) === OrderRank(was) && Number(row.ExecutedQuantity) < Number(was.ExecutedQuantity));
    if (!behind) stored[i] = OrderRowOver(was, row);
  }
  return stored;
}

// A newer row of a held order. Its figures never go back to nothing once set (times, fills,
// fee), so a 0 or an empty text is one that reply does not carry (the cancel reply has no
// times): the held one stays.
function OrderRowOver(was, row) {
  for (const key of Object.keys(was)) {
    const v = row[key];
    const unset = v === undefined || v === null || v === "" || v === 0 || (typeof v === "bigint" && v === 0n);
    if (unset) row[key] = was[key];
  }
  return row;
}

function OrderStatusText(Status) {
  return Object.prototype.hasOwnProperty.call(OrderStatusKeys, Status) ? Txt(OrderStatusKeys[Status]) : String(Status);
}

// The two rows of an order's cells, column by column.
function OrderCells(o, base, quote) {
  const buy = o.Side === "BUY";
  const s1 = buy ? "+" : "-";
  const s2 = buy ? "-" : "+";
  const f6 = (v) => Number(v).toFixed(6);
  return [
    [UnixToDateF(o.Time), String(o.OrderID)],
    [Txt(buy ? "Buy" : "Sell"), ""],
    [o.Price + " " + quote, o.PriceEnd + " " + quote],
    [s1 + f6(o.OrigQuantity) + " " + base, s2 + f6(o.OrigQuantity * o.Price) + " " + quote],
    [s1 + f6(o.ExecutedQuantity) + " " + base, s2 + o.CummulativeQuoteQuantity + " " + quote],
    ["-" + Number(o.Commission).toFixed(8) + " " + o.CommissionAsset, ""],
    [OrderStatusText(o.Status), UnixToDateF(o.UpdateTime)],
  ];
}

// Pairs whose history was asked for and not answered yet. An answer without orders names no
// pair, so it ends every wait.
const OrderHistoryWaits = new Set();

function AskOrderHistory(pair) {
  OrderHistoryWaits.add(pair);
  MessageSend({ Type: "UpdateOrderHistory", Symbol: pair });
}

function OrderHistoryAnswered(symbol) {
  if (symbol === undefined) {
    // Nothing more is learnt by asking again until the user does.
    for (const pair of OrderHistoryWaits) OrderHistoryPartial.delete(pair);
    OrderHistoryWaits.clear();
  } else {
    OrderHistoryWaits.delete(symbol);
  }
}

// Pairs whose held list holds only rows sent on their own (a placed or a cancelled order), not
// the pair's history: the Trades tab asks for the history when it shows the pair.
const OrderHistoryPartial = new Set();

// Whether the Trades tab asks for the history of a pair whose list it holds.
function OrderHistoryToAsk(pair) {
  return OrderHistoryPartial.has(pair) && !OrderHistoryWaits.has(pair);
}

// Rows of one pair from an "UpdateOrderHistory" answer into the held list.
function OrderHistoryTake(symbol, rows) {
  const stored = G.OH[symbol];
  const history = OrderHistoryWaits.has(symbol);
  if (!Array.isArray(stored)) {
    G.OH[symbol] = rows.slice();
    if (!history) OrderHistoryPartial.add(symbol);
  } else if (history && OrderHistoryPartial.has(symbol)) {
    // The history in its own order, with what the rows sent on their own know beyond it.
    G.OH[symbol] = MergeOrderRows(rows.slice(), stored);
    OrderHistoryPartial.delete(symbol);
  } else {
    MergeOrderRows(stored, rows);
  }
}

// What the Trades tab says for a pair without orders: still asking, no link to the exchange,
// no account (no key pair, so no history can come), or no orders.
function OrderHistoryEmptyKey(pair) {
  if (OrderHistoryWaits.has(pair)) return "Loading";
  if (G["СonnectBinanceStatus"] === false) return "to030";
  if (G.AI && typeof G.AI === "object" && !Number(G.AI.UpdateTime)) return "ta0403";
  return "NoData";
}

function Trade_Order(inDiv) {
  TradeHook("Trade_Order", Trade_Order, inDiv);
  inDiv.replaceChildren();
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const size = GetDivSizeContent(inDiv);
  const P = G.S.OrderSymbol;
  TextSimple([gap, "", gap, ""], [90, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt("Symbol"), inDiv);
  const list = ListSelect([gap, "", 100, ""], [160, h], P === undefined ? "" : P, Array.isArray(G.S.TopSymbol) ? G.S.TopSymbol : [], inDiv);
  list.id = "TradeOrderSymbol";
  // The tab shows the chosen pair's list at once: another pair's rows never stand under its name.
  list.fnSelectContent = (pair) => {
    G.S.OrderSymbol = pair;
    GetPrice(pair);
    GUISettingsSave();
    // A pair without a held list is asked for by the redraw.
    if (Array.isArray(G.OH[pair])) AskOrderHistory(pair);
    Trade_Order(inDiv);
    TradeRedrawChart();
  };
  const refresh = ButtonText([gap, "", 100 + 160 + gap, ""], [100, h], Txt("Refresh"), inDiv);
  refresh.id = "TradeOrderRefresh";
  refresh.addEventListener("click", () => {
    if (typeof G.S.OrderSymbol !== "string" || G.S.OrderSymbol === "") return;
    AskOrderHistory(G.S.OrderSymbol);
    Trade_Order(inDiv);
  });
  const top = gap + 2 * h;
  const say = (key) => {
    TextSimple([top, "", gap, ""], [size.w - 2 * gap, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), inDiv).id = "TradeOrderState";
  };
  if (typeof P !== "string" || P === "") {
    say("NoData");
    return;
  }
  if (!Array.isArray(G.OH[P])) {
    say("Loading");
    G.OH[P] = [];
    AskOrderHistory(P);
    return;
  }
  if (OrderHistoryToAsk(P)) AskOrderHistory(P);
  if (G.OH[P].length === 0) {
    say(OrderHistoryEmptyKey(P));
    GetPrice(P);
    return;
  }
  const widths = [160, 90, 130, 165, 165, 165, 160];
  const heads = [Txt("to010") + " | ID", Txt("Action"), Txt("to011"), Txt("Volume"), Txt("to012"), Txt("to013"), Txt("to014")];
  const total = widths.reduce((a, b) => a + b, 0);
  let x = gap;
  heads.forEach((t, i) => {
    TextSimpleA([top, "", x, ""], [widths[i] - gap, h], G.D.C.TWin, S.FontSizeNormal, "normal", i === 0 ? "left" : "right", t, inDiv);
    x += widths[i];
  });
  const box = Container([top + h + gap, "", 0, ""], [total + 2 * gap + S.ScrollThickness, size.h - top - h - gap], inDiv);
  const col = ModDivScrollV(box, "Trade_Order");
  col.id = "TradeOrders";
  const si = RuleSI(P);
  let bt = 0;
  for (const o of G.OH[P]) {
    const block = FrameContainer([bt, "", gap, ""], [total, 2 * h + 2 * S.FrameSize], o.Side === "BUY" ? G.D.C.Buy : G.D.C.Sale, col);
    block.dataset.order = String(o.OrderID);
    const cells = OrderCells(o, si.BaseAsset, si.QuoteAsset);
    let cx = 0;
    cells.forEach((pair, i) => {
      const working = i === 6 && (o.Status === "NEW" || o.Status === "PARTIALLY_FILLED");
      const w = working ? widths[i] / 2 - gap : widths[i] - gap;
      for (let r = 0; r < 2; r++) {
        TextSimpleA([r * h, "", cx, ""], [w, h], G.D.C.TWin, S.FontSizeNormal, "normal", i === 0 ? "left" : "right", pair[r], block).dataset.cell = i + "." + r;
      }
      if (working) {
        const cancel = ButtonText([0, "", cx + widths[i] / 2, ""], [widths[i] / 2 - gap, h], Txt("Cancel"), block);
        cancel.dataset.cancel = String(o.OrderID);
        cancel.addEventListener("click", () => MessageSend({ Type: "OrderCancel", OrderID: o.OrderID, Symbol: P }));
      }
      cx += widths[i];
    });
    bt += 2 * h + 2 * S.FrameSize + 1;
  }
  col.UpdateScroll();
  GetPrice(P);
}

// ---------------------------------------------------------------- Auto-trading panel

// Code 100 × n of the bot's attention list shows the text "ta04" + n in two digits; a code
// without a text shows as the bare number.
function AttentionText(code) {
  const n = Number(code) / 100;
  const key = "ta04" + String(n).padStart(2, "0");
  return Number.isInteger(n) && n >= 1 && n <= 99 && Own(G.L[G.S.L], key) ? Txt(key) : String(code);
}

function AutoTradingButtonKey() {
  if (G.BotStatusWork) return "Stop";
  return G.Bot.StatusSession ? "Resume" : "Start";
}

function AutoTradingStateKey() {
  // Cut off from the program, the page no longer hears what the bot does.
  if (G.LinkClosed) return "ta016";
  if (!G.BotStatusWork) return G.Bot.StatusSession ? "ta011" : "ta012";
  if (G.BotStatusWaitConnect) return "ta015";
  return G.Bot.StatusCreateOrder ? "ta013" : "ta014";
}

let AutoTradingTimer;

// The bot's state and the session's duration, counted on each second while the bot runs.
function AutoTradingStateRow(R) {
  const gap = G.D.S.GapIn, bot = R.bot;
  // The state takes what the session's duration (at most "23ч 59м 59с") leaves.
  R.k.label(R.top, 0, Txt(AutoTradingStateKey()), R.W - 3 * gap - 95).id = "AutoTradingState";
  const dur = R.k.value(R.top, "", 95);
  dur.id = "AutoTradingTime";
  const duration = () => {
    const ms = G.BotStatusWork ? Date.now() - Number(bot.TimeStartWork) + Number(bot.TimeDurationSession || 0) : Number(bot.TimeDurationSession || 0);
    SetContent(dur, DurationMsToDate(ms));
  };
  if (!G.LinkClosed) duration();
  if (G.BotStatusWork && !G.LinkClosed) {
    AutoTradingTimer = setInterval(() => {
      if (!dur.isConnected) {
        clearInterval(AutoTradingTimer);
        AutoTradingTimer = undefined;
        return;
      }
      duration();
    }, 1000);
  }
  R.top += 2 * G.D.S.ContFontSizeNormal;
}

// The session's wallet: what each asset started with, holds now and holds in orders.
function AutoTradingWalletRows(R) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, bot = R.bot, W = R.W;
  // The unit column is as narrow as its header and the assets' names allow, so that the three
  // amount columns hold their headers in either language.
  const uw = 64;
  const cw = (W - 2 * gap - uw) / 3;
  const cells = (row, texts, color) => texts.forEach((t, i) => {
    const c = TextSimpleA([R.top, "", i === 0 ? gap : gap + uw + (i - 1) * cw, ""], [i === 0 ? uw : cw, h], color || G.D.C.TWin,
      S.FontSizeNormal, "normal", i === 0 ? "left" : "right", t, R.col);
    if (row) c.dataset.cell = row + "." + i;
  });
  cells("", [Txt("Volume"), Txt("ta022"), Txt("VFree"), Txt("VLocked")]);
  R.top += h;
  R.k.line(R.top);
  const n9 = (v) => NumToFormatN(Number(v) || 0, 9);
  for (const [row, unit, a, b, c] of [["B", bot.B_Unit, bot.B_Start, bot.B_Current, bot.B_InOrder], ["Q", bot.Q_Unit, bot.Q_Start, bot.Q_Current, bot.Q_InOrder]]) {
    R.top += 1;
    cells("Wallet" + row, [unit === undefined ? "" : String(unit), n9(a), n9(b), n9(c)]);
    R.top += h;
    R.k.line(R.top);
  }
  R.top += 2 * h;
}

// The prices below which a buy and above which a sell do not lose.
function AutoTradingSafePriceRows(R) {
  const h = G.D.S.ContFontSizeNormal;
  const safe = TradeSafePrices(R.bot);
  R.k.label(R.top, 0, Txt("ta025"));
  R.k.value(R.top, safe.Buy.toFixed(6)).id = "AutoTradingMaxBuy";
  R.top += h;
  R.k.label(R.top, 0, Txt("ta026"));
  R.k.value(R.top, safe.Sell.toFixed(6)).id = "AutoTradingMinSell";
  R.top += 2 * h;
}

// Each set's weight and newest signals, then the weighted signal.
function AutoTradingSignalRows(R) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, bot = R.bot;
  const sig = (left, w, align, t) => TextSimpleA([R.top, "", left, ""], [w, h], G.D.C.TWin, S.FontSizeNormal, "normal", align, t, R.col);
  const rest = R.W - 2 * gap - 280;
  const header = (a, b, c, d) => {
    // The name column holds a set named by the Create button (its date and time) whole.
    sig(gap, 160, "left", a);
    sig(gap + 160, 40, "right", b);
    sig(gap + 200, 80, "right", c);
    sig(gap + 280, rest, "right", d);
  };
  header(Txt("ta031"), "k", Txt("Action"), Txt("ta034"));
  R.top += h;
  R.k.line(R.top);
  R.top += 1;
  const newest = (list) => (Array.isArray(list) && list.length > 0 ? Number(list[list.length - 1].D) : undefined);
  const signalRows = (b, s) => {
    header("", "", b < 0 ? Txt("Buy") : "", b.toFixed(1));
    R.top += h;
    header("", "", s > 0 ? Txt("Sell") : "", s.toFixed(1));
    R.top += h;
  };
  const weights = bot.NNWeight && typeof bot.NNWeight === "object" ? bot.NNWeight : {};
  for (const name of Object.keys(weights)) {
    header(name, String(weights[name]), "", "");
    R.top += h;
    const b = newest(Own(bot.Out_B, name));
    const s = newest(Own(bot.Out_S, name));
    if (b !== undefined && s !== undefined) signalRows(b, s);
    R.k.line(R.top);
    R.top += 1;
  }
  header(Txt("Signal"), "", "", "");
  R.top += h;
  const ob = newest(bot.OutSum_B), os = newest(bot.OutSum_S);
  if (ob !== undefined && os !== undefined) signalRows(ob, os);
  R.top += 2 * h;
}

// The open orders a start refused for want of NN sets (or for a set that cannot run) left behind
// ("InfoGUI" "BotStart"), while the bot stays stopped; undefined when there are none to tell.
function BotOpenOrdersText(bot) {
  const r = G.I_Data.BotStart;
  if (G.BotStatusWork || !r || typeof r !== "object" || !(Number(r.OpenOrders) > 0)) return undefined;
  const refused = (c) => Number(c) === 100 || Number(c) === 2100 || Number(c) === 2300;
  if (!Array.isArray(bot.AttentionCode) || !bot.AttentionCode.some(refused)) return undefined;
  return TxtWith("ta050", Number(r.OpenOrders), String(r.Symbol));
}

// The bot's attention codes, each in its own words.
function AutoTradingAttentionRows(R) {
  const S = G.D.S, gap = S.GapIn, bot = R.bot;
  const row = (text, id) => {
    const t = Container([R.top, "", gap, ""], [R.W - 2 * gap, "auto"], R.col);
    DivText("", G.D.C.Attention, S.FontSizeNormal, "normal", "left", text, t);
    t.style.whiteSpace = "normal";
    t.dataset.attention = id;
    R.top += t.offsetHeight;
  };
  for (const code of Array.isArray(bot.AttentionCode) ? bot.AttentionCode : []) row(AttentionText(code), String(code));
  const orders = BotOpenOrdersText(bot);
  if (orders !== undefined) row(orders, "OpenOrders");
}

function Trade_AutoTrading(inDiv) {
  TradeHook("Trade_AutoTrading", Trade_AutoTrading, inDiv);
  inDiv.replaceChildren();
  if (AutoTradingTimer !== undefined) clearInterval(AutoTradingTimer);
  AutoTradingTimer = undefined;
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const size = GetDivSizeContent(inDiv);
  const btn = ButtonText([size.h - gap - S.ButtonH, "", gap, ""], [size.w - 2 * gap, S.ButtonH], Txt(AutoTradingButtonKey()), inDiv);
  btn.id = "AutoTradingButton";
  if (G.LinkClosed) TradeButtonOff(btn);
  btn.addEventListener("click", () => {
    if (G.BotStatusWork) MessageSend({ Type: "CancelProcess", NameProcess: "Bot" });
    else MessageSend({ Type: "BotStart" });
  });
  // The warning and the placement report stand just above Create, outside the scrolled rows, so
  // that they are in sight wherever Create is.
  const warnH = 3 * h;
  const box = Container([0, "", 0, ""], [size.w, size.h - 3 * gap - S.ButtonH - warnH], inDiv);
  const col = ModDivScrollV(box, "Trade_AutoTrading");
  col.id = "AutoTrading";
  const W = size.w - S.ScrollThickness;
  // The panel's rows as they are drawn: the kit, the record and the top of the next row.
  const R = { k: RowKit(col, W), col, W, bot: G.Bot, top: gap };
  AutoTradingStateRow(R);
  AutoTradingWalletRows(R);
  AutoTradingSafePriceRows(R);
  AutoTradingSignalRows(R);
  AutoTradingAttentionRows(R);
  col.UpdateScroll();
  // Tab goes through the panel in the order it is read: the button at its foot comes last.
  inDiv.appendChild(btn);
}

// ---------------------------------------------------------------- Manual trading panel

function ManualTradeLimits() {
  const T = G.T;
  const si = RuleSI(T.Symbol);
  const free = (G.AI && G.AI.BalancesFree) || {};
  T.B = T.B || {};
  T.Q = T.Q || {};
  T.B.Unit = si.BaseAsset;
  T.Q.Unit = si.QuoteAsset;
  T.B.QMax = Own(free, si.BaseAsset) !== undefined ? Number(free[si.BaseAsset]) : 0;
  T.Q.QMax = Own(free, si.QuoteAsset) !== undefined ? Number(free[si.QuoteAsset]) : 0;
  T.B.QMin = MinQuantity(T.Price, T.Symbol, "Base");
  T.Q.QMin = MinQuantity(T.Price, T.Symbol, "Quote");
  T.B.QMinSet = 0;
  T.Q.QMinSet = 0;
  T.B.QMaxSet = T.B.QMax;
  T.Q.QMaxSet = T.Q.QMax;
}

function ManualTradeFee() {
  return Math.max(Number(G.AI && G.AI.MakerCommission) || 0, Number(G.AI && G.AI.TakerCommission) || 0);
}

// Whether the account is there to trade from; else the panel says why (asking for it first).
function ManualTradeAccountReady(inDiv) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn;
  const say = (key) => {
    TextSimple([gap, "", gap, ""], [300, h], G.D.C.TWin, S.FontSizeNormal, "normal", Txt(key), inDiv).id = "ManualTradingState";
  };
  if (G.AI === undefined || G.AI === null) {
    GetUpdateAI();
    say("Loading");
    return false;
  }
  if (typeof G.AI !== "object" || ObjectIsEmpty(G.AI)) {
    say("NoData");
    return false;
  }
  if (!AccountKnown()) {
    say("tw120");
    const why = AccountErrorText(G.AIError);
    if (why) TradeTextBlock(inDiv, gap + h, GetDivSizeContent(inDiv).w, G.D.C.Attention, why, "ManualTradingError");
    return false;
  }
  return true;
}

// Create, at the panel's foot; lit only while the order shown can be sent.
function ManualTradeCreateButton(P) {
  const S = G.D.S, gap = S.GapIn, size = P.size;
  const create = ButtonText([size.h - gap - S.ButtonH, "", gap, ""], [size.w - 2 * gap, S.ButtonH], Txt("Create"), P.inDiv);
  create.id = "ManualCreate";
  P.create = create;
  create.addEventListener("mouseenter", () => {
    create.style.background = P.enabled ? G.D.C.ButtonFonFocus : G.D.C.WinFon;
    create.style.color = P.enabled ? G.D.C.ButtonTextFocus : G.D.C.ButtonText;
  });
  create.addEventListener("mouseleave", () => ManualTradePaintCreate(P));
  // A value still being typed is taken first: the order sent is the one the panel shows.
  create.addEventListener("click", () => {
    P.priceField.Commit();
    P.qtyField.Commit();
    // Cut off from the program, the click says so beside the button as well as on the notice.
    if (G.LinkClosed) {
      MessageSend(CreateOrderMessage(G.T));
      ManualTradeReport(P, { Text: Txt("lk020"), Success: false });
    } else if (P.enabled) MessageSend(CreateOrderMessage(G.T));
  });
}

// A button whose request cannot reach the program: drawn as a disabled one, still clickable so
// that it says why.
function TradeButtonOff(b) {
  b.style.background = G.D.C.WinFon;
  b.dataset.enabled = "0";
}

function ManualTradePaintCreate(P) {
  const create = P.create;
  if (G.LinkClosed) P.enabled = false;
  create.style.background = P.enabled ? G.D.C.ButtonFon : G.D.C.WinFon;
  create.style.color = G.D.C.ButtonText;
  create.dataset.enabled = P.enabled ? "1" : "0";
}

// The scrolled column of the rows and its measures. The warning and the placement report stand
// just above Create, outside the scrolled rows, so that they are in sight wherever Create is.
function ManualTradeColumn(P) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, size = P.size;
  P.warnH = 3 * h;
  P.box = Container([0, "", 0, ""], [size.w, size.h - 3 * gap - S.ButtonH - P.warnH], P.inDiv);
  const col = ModDivScrollV(P.box, "Trade_ManualTrading");
  col.id = "ManualTrading";
  P.col = col;
  P.W = size.w - S.ScrollThickness;
  P.m = P.W / 2;
  P.bw = P.W / 4 - gap;
  // The fields leave their labels the room of the longest one ("Volume").
  P.fw = 100;
  P.fieldLeft = P.m - gap - P.fw;
  P.text = (t, left, w, content, align) =>
    TextSimpleA([t, "", left, ""], [w, h], G.D.C.TWin, S.FontSizeNormal, "normal", align || "left", content, col);
}

// The pair list and the two side buttons; a choice draws the panel again.
function ManualTradeSymbolRow(P, top) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, T = P.T, col = P.col, inDiv = P.inDiv;
  P.text(top, gap, P.fieldLeft - 2 * gap, Txt("Symbol"));
  const list = ListSelect([top, "", P.fieldLeft, ""], [P.fw, h], T.Symbol === undefined ? "" : T.Symbol, Array.isArray(G.S.TopSymbol) ? G.S.TopSymbol : [], col);
  list.id = "ManualSymbol";
  list.fnSelectContent = (pair) => {
    T.Symbol = pair;
    T.PriceChosen = false;
    G.S.ManualTradeSymbol = pair;
    GetPrice(pair);
    GUISettingsSave();
    Trade_ManualTrading(inDiv);
  };
  const sideButton = (left, key, side, color) => {
    const b = Container([top, "", left, ""], [P.bw, h], col);
    ModDivFrame(b);
    DivText(h - 2 * S.FrameSize, G.D.C.ButtonText, S.FontSizeNormal, "normal", "center", Txt(key), b);
    Operable(b, "button");
    b.style.background = T.Side === side ? color : G.D.C.WinFon;
    b.id = "Manual" + key;
    b.addEventListener("click", () => {
      // A price chosen for one side is no price for the other; the first choice of a side keeps it.
      if (T.Side !== undefined && T.Side !== side) T.PriceChosen = false;
      T.Side = side;
      Trade_ManualTrading(inDiv);
    });
  };
  sideButton(P.m + gap, "Sell", "SELL", G.D.C.Sale);
  sideButton(P.W - gap - P.bw, "Buy", "BUY", G.D.C.Buy);
  return top + 2 * h;
}

// The price field, Current and the slider over ±10 % of the price the panel was drawn with.
function ManualTradePriceRow(P, top) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, T = P.T, col = P.col, W = P.W;
  P.text(top, gap, P.fieldLeft - 2 * gap, Txt("Price"));
  P.priceField = NumberFrameInput([top, "", P.fieldLeft, ""], [P.fw, h], 10, T.Price, "Float", {
    keep: (v, text) => ValidPrice(text, T.Symbol),
    commit: (p) => {
      T.PriceChosen = true;
      ManualTradeSetPrice(P, p);
    },
  }, col);
  P.priceField.id = "ManualPrice";
  P.text(top, P.m + gap, P.bw, T.Q.Unit === undefined ? "" : String(T.Q.Unit));
  P.current = ButtonText([top, "", W - gap - P.bw, ""], [P.bw, h], Txt("tt010"), col);
  P.current.id = "ManualCurrent";
  P.low = 0.9 * T.PriceStart;
  P.high = 1.1 * T.PriceStart;
  P.priceSlider = ScrollBar([top + 1.2 * h, "", gap, ""], W - 2 * gap, "horizontal", (v) => {
    T.Price = ValidPrice(0.9 * T.PriceStart + v * 0.2 * T.PriceStart, T.Symbol);
    T.PriceChosen = true;
    P.priceField.Show(T.Price);
    ManualTradeRecompute(P);
  }, col);
  return top + 2 * h + 1.2 * h;
}

// The volume field, All and the slider between the side's least and most.
function ManualTradeVolumeRow(P, top) {
  const S = G.D.S, h = S.ContFontSizeNormal, gap = S.GapIn, T = P.T, col = P.col, W = P.W;
  P.text(top, gap, P.fieldLeft - 2 * gap, Txt("Volume"));
  P.qtyField = NumberFrameInput([top, "", P.fieldLeft, ""], [P.fw, h], 10, T.Quantity, "Float", {
    keep: (v, text) => ValidQuantity(text, T.Symbol, "Base", -1),
    commit: (q) => ManualTradeSetQuantity(P, q),
  }, col);
  P.qtyField.id = "ManualQuantity";
  P.text(top, P.m + gap, P.bw, T.B.Unit === undefined ? "" : String(T.B.Unit));
  P.all = ButtonText([top, "", W - gap - P.bw, ""], [P.bw, h], Txt("tt020"), col);
  P.all.id = "ManualAll";
  P.qtySlider = ScrollBar([top + 1.2 * h, "", gap, ""], W - 2 * gap, "horizontal", (v) => {
    if (T.Side === "SELL") T.Quantity = T.B.QMinSet + v * (T.B.QMaxSet - T.B.QMinSet);
    else T.Quantity = (T.Q.QMinSet + v * (T.Q.QMaxSet - T.Q.QMinSet)) / T.Price;
    T.Quantity = ValidQuantity(T.Quantity, T.Symbol, "Base", -1);
    P.qtyField.Show(T.Quantity);
    ManualTradeRecompute(P);
  }, col);
  return top + 2 * h + 1.2 * h;
}

// The table of what the order gives and takes: a row per asset under its heads.
function ManualTradeResultRows(P, top) {
  const h = G.D.S.ContFontSizeNormal, gap = G.D.S.GapIn, T = P.T, W = P.W, text = P.text;
  text(top, 60, 90, Txt("Volume"), "right");
  text(top, 150, 105, Txt("tt030"), "right");
  text(top, 255, W - gap - 255, Txt("tt031"), "right");
  top += h;
  const rowCells = (unit, id) => {
    DemarcationLine([top, "", gap, ""], W - 2 * gap, "horizontal", P.col);
    top += 1;
    text(top, gap, 60 - gap, unit === undefined ? "" : String(unit));
    const c = [text(top, 60, 90, ""), text(top, 150, 105, ""), text(top, 255, W - gap - 255, "")];
    c.forEach((e, i) => (e.id = id + i));
    top += h;
    return c;
  };
  P.baseCells = rowCells(T.B.Unit, "ManualBase");
  P.quoteCells = rowCells(T.Q.Unit, "ManualQuote");
}

// The backend's report of a placement ("CreateOrderInfo") in the page's words: a placed order
// comes with its ID, a refused one without.
function CreateOrderReport(OrderID) {
  if (OrderID !== undefined && OrderID !== null && String(OrderID) !== "") return { Text: TxtWith("tt050", String(OrderID)), Success: true };
  return { Text: Txt("tt051"), Success: false };
}

// The warning box shows a report ({Text, Success}) or, without one, the rules' warning.
function ManualTradeShowWarning(P) {
  const report = P.T.Report;
  const text = report !== undefined ? report.Text : P.ruleWarning;
  SetContent(P.warning, text);
  P.warning.style.color = report !== undefined && report.Success ? G.D.C.Success : G.D.C.Attention;
  P.warning.dataset.report = report === undefined ? "" : report.Success ? "success" : "failure";
}

function ManualTradeReport(P, report) {
  P.T.Report = report;
  if (P.warning.isConnected) ManualTradeShowWarning(P);
}

// The warning box above Create. The backend's report of a placement stays over the redraws that
// follow it (the account update comes right after) until the user's next action in the panel.
function ManualTradeWarning(P) {
  const S = G.D.S, gap = S.GapIn, size = P.size, T = P.T;
  const warning = Container([size.h - 2 * gap - S.ButtonH - P.warnH, "", gap, ""], [size.w - 2 * gap, P.warnH], P.inDiv);
  warning.style.overflowY = "auto";
  warning.id = "ManualWarning";
  DivText("", G.D.C.Attention, S.FontSizeNormal, "normal", "left", "", warning);
  warning.style.whiteSpace = "normal";
  P.warning = warning;
  // Tab goes through the panel in the order it is read: Create comes last.
  P.inDiv.appendChild(P.create);
  G.F.CreateOrderInfo = (info, OrderID) => ManualTradeReport(P, CreateOrderReport(OrderID));
  const dropReport = () => {
    if (T.Report === undefined) return;
    T.Report = undefined;
    ManualTradeShowWarning(P);
  };
  for (const el of [P.box, warning, P.create]) {
    for (const type of ["pointerdown", "keydown", "input"]) el.addEventListener(type, dropReport, true);
  }
}

function ManualTradeRecompute(P) {
  const T = P.T;
  ManualTradeLimits();
  const r = ManualOrderResult(T, T.Symbol, ManualTradeFee());
  r.BaseCells.forEach((t, i) => SetContent(P.baseCells[i], t));
  r.QuoteCells.forEach((t, i) => SetContent(P.quoteCells[i], t));
  P.ruleWarning = r.Warning;
  ManualTradeShowWarning(P);
  P.enabled = r.Enabled;
  ManualTradePaintCreate(P);
}

// Price and Quantity on the pair's grid, from the fields, the buttons and the first drawing.
function ManualTradeSetPrice(P, p) {
  const T = P.T;
  T.Price = p;
  ManualTradeRecompute(P);
  P.priceField.Show(T.Price);
  P.priceSlider(P.high > P.low ? (T.Price - P.low) / (P.high - P.low) : 0.5);
}

function ManualTradeSetQuantity(P, q) {
  const T = P.T;
  T.Quantity = q;
  let v;
  if (T.Side === "SELL") v = (T.Quantity - T.B.QMinSet) / (T.B.QMaxSet - T.B.QMinSet);
  else v = (T.Price * T.Quantity - T.Q.QMinSet) / (T.Q.QMaxSet - T.Q.QMinSet);
  ManualTradeRecompute(P);
  P.qtyField.Show(T.Quantity);
  P.qtySlider(v);
}

// Current and All. No price held for the pair yet: the field keeps what it holds.
function ManualTradeShortcuts(P) {
  const T = P.T;
  P.current.addEventListener("click", () => {
    const p = TradeCurrentPrice(T.Symbol);
    if (!(p > 0)) return;
    T.PriceChosen = false;
    ManualTradeSetPrice(P, ValidPrice(p, T.Symbol));
  });
  P.all.addEventListener("click", () => {
    P.priceField.Commit();
    const q = T.Side === "SELL" ? T.B.QMax : QuantityFor(T.Q.QMax, T.Price, T.Symbol);
    ManualTradeSetQuantity(P, ValidQuantity(q, T.Symbol, "Base", -1));
  });
}

function Trade_ManualTrading(inDiv) {
  TradeHook("Trade_ManualTrading", Trade_ManualTrading, inDiv);
  inDiv.replaceChildren();
  G.F.CreateOrderInfo = () => {};
  const size = GetDivSizeContent(inDiv);
  if (!ManualTradeAccountReady(inDiv)) return;
  if (G.T.Symbol === undefined) {
    G.T.Symbol = G.S.ManualTradeSymbol;
    G.T.Side = undefined;
    G.T.Quantity = 0;
  }
  const T = G.T;
  // A price the user chose stays over the redraws that follow an order or an account update;
  // the pair, the other side or Current give the chart's price again.
  if (!T.PriceChosen) T.Price = ValidPrice(TradeCurrentPrice(T.Symbol), T.Symbol);
  T.PriceStart = T.Price;
  ManualTradeLimits();

  // The panel's widgets and state, for its rows and handlers.
  const P = { T, inDiv, size, enabled: false, ruleWarning: "" };
  ManualTradeCreateButton(P);
  ManualTradeColumn(P);
  let top = G.D.S.GapIn;
  top = ManualTradeSymbolRow(P, top);
  top = ManualTradePriceRow(P, top);
  top = ManualTradeVolumeRow(P, top);
  ManualTradeResultRows(P, top);
  ManualTradeWarning(P);
  ManualTradeShortcuts(P);
  ManualTradeSetPrice(P, T.Price);
  ManualTradeSetQuantity(P, ValidQuantity(T.Quantity, T.Symbol, "Base", -1));
  ManualTradeRecompute(P);
  P.col.UpdateScroll();
}
