"use strict";
// The page in headless Chromium against the program's start-up (web_backend): the loading
// screen, the start-up chain, the main menu, and what the page does with every message.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend, StartupReplies, ScriptStartup } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until, LoadingLines } = require("../support/browser.js");

let b;
let browser;
let url;
// A browser whose pages' timers the test runs on (opened by the first test that needs it).
let clocked;

async function Clocked() {
  if (!clocked) clocked = await LaunchBrowser({ clock: true });
  return clocked;
}

// Runs every timer of the clocked pages due within the next ms: what a timer of the page would do
// in that time is done when this returns.
const RunTimers = (ms) => clocked.context.clock.runFor(ms);

test.before(async () => {
  b = await Backend.start();
  url = b.url;
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (clocked) await clocked.close();
  if (browser) await browser.close();
  if (b) await b.stop();
});

// A page that has run its start-up chain to the main menu.
async function StartedPage(settings = {}, from = browser) {
  await ScriptStartup(b, { settings });
  const page = await OpenPage(from, url);
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  return page;
}

// The request types the backend has received, once it has received all of want: each frame
// goes to a handler task of its own, so the page's last frames may not be counted yet.
async function RequestsWith(want, from = 0) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const got = (await b.requests()).slice(from);
    if (want.every((t) => got.includes(t)) || Date.now() > deadline) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const ChainTypes = ["GUISettingsLoad", "GUIChartLoad", "BotLoad", "ExchangeInformation", "Price"];
const AfterMenu = ["NNListTraining", "СonnectBinanceStatus", "CheckExternalIP", "UpdateAI"];

test("loading screen, then the start-up chain in its order, each step after the previous reply", async () => {
  await ScriptStartup(b);
  await b.script("GUISettingsLoad"); // held: no reply yet
  const before = (await b.requests()).length;
  const page = await OpenPage(await Clocked(), url);
  await Until(page, () => document.getElementById("DivInfo") && document.getElementById("DivInfo").textContent.includes("Настройки GUI..."));
  assert.ok(await page.$("#DivLoad canvas"));
  const info = await page.textContent("#DivInfo");
  assert.ok(info.startsWith("Загрузка скриптов......Готово.WebSocket соединение...   ...Готово.Настройки GUI..."), info);
  await RequestsWith(["GUISettingsLoad"], before);
  // Each step waits on a timer for the reply before it: ten seconds of the page's timers run,
  // anything they send is in the page's record of its frames.
  await RunTimers(10000);
  assert.deepEqual((await page.sent()).map((m) => m.Type), ["GUISettingsLoad"], "nothing more is asked before the settings arrive");
  assert.deepEqual((await b.requests()).slice(before), ["GUISettingsLoad"]);

  assert.ok(await b.send(StartupReplies.settings()));
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  // The browser offers compression; the program declines it.
  assert.equal(await page.evaluate(() => connection.extensions), "");
  assert.equal(await page.$("#DivLoad"), null, "the loading screen is gone");

  const got = await RequestsWith(AfterMenu, before);
  // The backend counts each frame in a task of its own: the last two, which the page sends
  // together, may be counted in either order (the page's own order is checked below).
  assert.deepEqual(got.slice(0, 3), ChainTypes.slice(0, 3));
  assert.deepEqual(got.slice(3, 5).sort(), ChainTypes.slice(3, 5).sort());
  for (const t of AfterMenu) assert.ok(got.slice(5).includes(t), t);
  // The page's own order (what the drawn page itself asks for may come between), and the
  // fields of what it sent.
  const sent = await page.sent();
  const types = sent.map((m) => m.Type);
  assert.deepEqual(types.slice(0, 5), ChainTypes);
  assert.ok(types.indexOf("NNListTraining") > 4 && types.indexOf("NNListTraining") < types.indexOf("СonnectBinanceStatus"),
    "drawing the menu asks for the training list");
  const tail = types.filter((t) => ["СonnectBinanceStatus", "CheckExternalIP", "UpdateAI"].includes(t));
  assert.deepEqual(tail, ["СonnectBinanceStatus", "CheckExternalIP", "UpdateAI"]);
  assert.equal(types.lastIndexOf("UpdateAI") - types.indexOf("СonnectBinanceStatus"), 2, "the three go out together, after the drawing");
  assert.deepEqual(sent[4], { Type: "Price", Symbol: "BTCUSDT", Action: "SUBSCRIBE", StartTime: 0, EndTime: 0 });
  // Console lines reach the test as events of their own, so they are waited for.
  await page.waitConsole("Внимание! Все необходимые данные пришли. Запуск приложения ");
  await page.waitConsole("Web: WebSocket подключится к порту :   " + b.port);
  await page.close();
});

test("\"Price\" unanswered: the loading screen stays at the price step", async () => {
  await ScriptStartup(b, { price: false });
  const page = await OpenPage(await Clocked(), url);
  await Until(page, () => document.getElementById("DivInfo").textContent.includes("Обновление графика цен..."));
  // The step waits on a timer for the chart, then draws the page once its font is there: the
  // timers run on, and a wait on the font comes after the drawing it would start.
  await RunTimers(10000);
  await page.evaluate(() => FontsReady);
  assert.equal(await page.$("#MainMenuItems"), null);
  assert.ok(!(await page.textContent("#DivInfo")).includes("Запуск приложения"));
  await page.close();
});

test("the bot's pair has no history to show: the loading screen says so and goes on to the page", async () => {
  // The program's own "Price" handler: a pair the exchange does not list, or a symbol that is no
  // pair at all (its "<br>" stays text).
  const own = await Backend.start();
  try {
    for (const symbol of ["QQQQUSDT", "../../x<br>y"]) {
      await own.script("GUISettingsLoad", StartupReplies.settings());
      await own.script("GUIChartLoad", StartupReplies.chart());
      await own.script("BotLoad", StartupReplies.bot(symbol));
      await own.script("ExchangeInformation", StartupReplies.rules());
      const page = await OpenPage(browser);
      const lines = await LoadingLines(page);
      await page.goto("http://localhost:" + own.port + "/");
      await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
      const deadline = Date.now() + 10000;
      while (!lines.some((l) => l.includes("Запуск приложения")) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      const last = lines.filter((l) => l.includes("Запуск приложения")).pop() || "";
      assert.ok(last.includes("Обновление графика цен...   ...Нет истории цен для пары " + symbol + "."), last);
      await page.close();
    }
  } finally {
    await own.stop();
  }
});

test("a script that does not load leaves the loading screen with the error", async () => {
  await ScriptStartup(b);
  const page = await OpenPage(browser);
  await page.route("**/Script/Icons.js", (route) => route.abort());
  await page.goto(url);
  await Until(page, () => document.getElementById("DivInfo").textContent.includes("Ошибка при загрузке скриптов"));
  await page.waitConsole("Ошибка загрузки скрипта");
  assert.ok(await page.$("#DivLoad"));
  assert.equal(await page.evaluate(() => typeof SVG_Plus), "undefined", "nothing after the missing script ran");
  assert.deepEqual(await page.sent(), []);
  await page.close();
});

test("stored settings: an empty or unknown theme starts gray, an unknown language falls back to ru", async () => {
  for (const [settings, lang, consoleText] of [
    [{ GUI_Theme: "" }, "ru", "  ОШИБКА!!! Theme="],
    [{ GUI_Theme: "neon", L: "en" }, "en", "  ОШИБКА!!! Theme=neon"],
    [{ L: "xx" }, "ru", "Словаря для выбранного языка xx не существует "],
  ]) {
    const page = await StartedPage(settings);
    const state = await page.evaluate(() => ({ L: G.S.L, fon: G.D.C.FonSite, menu: document.getElementById("MainMenuItems").textContent }));
    assert.equal(state.L, lang, JSON.stringify(settings));
    assert.equal(state.fon, "hsl(0,0%,50%)");
    assert.equal(state.menu, lang === "ru" ? "ТорговляНейронная сетьНастройки" : "TradeNeural NetworkSettings");
    await page.waitConsole(consoleText);
    if (settings.L === "xx") await page.waitConsole("Назначенный язык ru");
    await page.close();
  }
  const black = await StartedPage({ GUI_Theme: "black" });
  assert.equal(await black.evaluate(() => getComputedStyle(document.body.firstElementChild).backgroundColor), "rgb(0, 0, 0)");
  await black.close();
});

test("main menu: page switching, language switch, browser-only controls, refresh", async () => {
  const page = await StartedPage();
  // The current page's item is drawn in TWinLight, the others in TWin.
  const lit = () => page.$$eval("#MainMenuItems > div", (els) => {
    const ref = document.createElement("div");
    ref.style.color = G.D.C.TWinLight;
    return els.map((e) => e.style.color === ref.style.color);
  });
  assert.deepEqual(await lit(), [true, false, false]);
  await page.click("#MainMenuItems >> text=Нейронная сеть");
  await Until(page, () => G.Page.Name === "NN");
  assert.deepEqual(await lit(), [false, true, false]);
  await page.click("#MainMenuItems >> text=Настройки");
  await Until(page, () => G.Page.Name === "Settings");
  assert.deepEqual(await lit(), [false, false, true]);

  await page.evaluate(() => {
    G.S.L = "en";
    DrawApplication();
  });
  assert.equal(await page.textContent("#MainMenuItems"), "TradeNeural NetworkSettings");
  assert.match(await page.textContent("#MenuRAM"), /^RAM .* GB$/);
  await page.click("#MainMenuItems >> text=Trade");
  await Until(page, () => G.Page.Name === "Trade");

  assert.ok(await page.$("#MenuFullScreen"), "a browser page has the fullscreen icon");
  assert.equal(await page.$eval("#MenuBinance", (e) => e.style.cursor), "pointer");
  assert.equal(await page.evaluate(() => IsDesktopShell), false);

  // Every drawing of the menu asks for the training list.
  const n = (await page.sent()).filter((m) => m.Type === "NNListTraining").length;
  assert.ok(n >= 4, String(n));

  const before = (await b.requests()).length;
  await Promise.all([page.waitForNavigation(), page.click("#MenuRefresh")]);
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  assert.equal(await page.evaluate(() => G.Page.Name), "Trade", "a reload starts from an empty state");
  // The old page's last frames (the menu's training list) may be counted after the mark.
  const chain = (await b.requests()).slice(before).filter((t) => ChainTypes.includes(t));
  assert.deepEqual(chain.slice(chain.indexOf("GUISettingsLoad"), chain.indexOf("GUISettingsLoad") + 5), ChainTypes);
  await page.close();
});

test("progress channel and memory report", async () => {
  const page = await StartedPage({ CheckIP: true });
  const shown = (id) => page.$eval(id, (e) => e.style.display !== "none");
  // The answers to what the start-up asked after the menu, which would undo what is sent below.
  await Until(page, () => typeof G["СonnectBinanceStatus"] === "boolean" && G.I_Data.NNListTraining !== undefined);

  assert.ok(await b.send({ Type: "InfoRAM", Ram: 1.25 }));
  await Until(page, () => document.getElementById("MenuRAM").textContent === "ОЗУ 1.25 Гб");
  assert.equal(await page.evaluate(() => G.InfoRAM), 1.25);

  // The start-up chain asked for the link status, so one icon shows the backend's answer.
  const known = await page.evaluate(() => G["СonnectBinanceStatus"]);
  assert.equal(typeof known, "boolean");
  assert.equal(await shown("#MenuLinkUp"), known);
  assert.equal(await shown("#MenuLinkDown"), !known);
  assert.ok(await b.send({ Type: "InfoGUI", ID: "СonnectBinanceStatus", Data: true }));
  await Until(page, () => G["СonnectBinanceStatus"] === true);
  assert.equal(await shown("#MenuLinkUp"), true);
  assert.equal(await shown("#MenuLinkDown"), false);
  assert.ok(await b.send({ Type: "InfoGUI", ID: "СonnectBinanceStatus", Data: false }));
  await Until(page, () => G["СonnectBinanceStatus"] === false);
  assert.equal(await shown("#MenuLinkUp"), false);
  assert.equal(await shown("#MenuLinkDown"), true);

  assert.equal(await shown("#MenuIPGreen"), true, "until the first answer the IP icon is green");
  assert.ok(await b.send({ Type: "InfoGUI", ID: "CheckExternalIP", Data: false }));
  await Until(page, () => G.CheckExternalIP === false);
  assert.equal(await shown("#MenuIPRed"), true);
  assert.equal(await shown("#MenuIPGreen"), false);

  assert.equal(await shown("#MenuTraining"), false);
  assert.ok(await b.send({ Type: "InfoGUI", ID: "NNListTraining", Data: ["set1"] }));
  await Until(page, () => G.NN.ListTraining && G.NN.ListTraining.length === 1);
  assert.equal(await shown("#MenuTraining"), true);
  assert.ok(await b.send({ Type: "InfoGUI", ID: "NNListTraining", Data: null }));
  await Until(page, () => G.NN.ListTraining.length === 0);
  assert.equal(await shown("#MenuTraining"), false);

  // A redrawn menu shows the last values received.
  await page.evaluate(() => DrawApplication());
  assert.equal(await shown("#MenuLinkDown"), true);
  assert.equal(await shown("#MenuIPRed"), true);
  assert.equal(await page.textContent("#MenuRAM"), "ОЗУ 1.25 Гб");

  // An ID no screen registered is only stored; names from outside are ordinary keys.
  assert.ok(await b.send({ Type: "InfoGUI", ID: "Train__proto__", Data: [{ Name1: "TrainProgress", Name2: "", Data: 0.5 }] }));
  assert.ok(await b.send({ Type: "InfoGUI", ID: "__proto__", Data: 7 }));
  await Until(page, () => G.I_Data["__proto__"] === 7);
  assert.equal(await page.evaluate(() => G.I_Data["Train__proto__"][0].Data), 0.5);
  assert.equal(await page.evaluate(() => ({}).Data), undefined);
  await page.close();
});

test("every incoming message type updates the state it names", async () => {
  const page = await StartedPage();
  // The answer to the start-up's account request calls the Trade hooks: it must come first.
  await Until(page, () => G.AI !== undefined);
  await page.evaluate(() => {
    // What the handlers hand to the chart store, series by series, the latest last.
    window.__series = [];
    const store = UpdateDataChart;
    window.UpdateDataChart = (...a) => {
      const lists = Array.isArray(a[0]) ? a : a.map((v) => [v]);
      for (let i = 0; i < lists[0].length; i++) {
        const [Name1, Name2, Name3, Data, Xunit, Yunit, Info] = lists.map((l) => l[i]);
        window.__series.push({ key: Name1 + Name2 + Name3, Data, Xunit, Yunit, Info });
      }
      return store(...a);
    };
    window.Series = (key) => window.__series.filter((s) => s.key === key).pop() || { Data: [] };
    window.__hooks = [];
    for (const h of ["Trade_Bot", "Trade_Balance", "Trade_Order", "Trade_AutoTrading", "Trade_ManualTrading", "CreateOrderInfo", "NNSetWin_InputOutput"])
      G.F[h] = (...a) => window.__hooks.push([h, ...a]);
  });
  const hooks = async () => {
    const h = await page.evaluate(() => window.__hooks.splice(0));
    return h.map((x) => x.join(":"));
  };
  const order = (id, status) => ({ Symbol: "BTCUSDT", OrderID: id, Price: 1.5, Status: status, Side: "BUY", Time: 1, UpdateTime: 2 });
  const cases = [
    // [message, condition in the page, hooks called]
    [{ Type: "ApplicationVersion", ApplicationVersion: 3.5 }, () => G.VersiVersionon === 3.5, []],
    [{ Type: "GUIChartLoad_R", GUIChart: { "PriceBTCUSDT": { Visible: true } } }, () => G.GUIChart.PriceBTCUSDT.Visible === true && G.GUIChartLoad, []],
    [{ Type: "ExchangeInformation_R", SI: { constructor: { Symbol: "constructor" }, ETHBTC: { Symbol: "ETHBTC" } } },
      () => G.SI.constructor.Symbol === "constructor" && G.SI.ETHBTC.Symbol === "ETHBTC", []],
    [{ Type: "NNLoad_R", NNSet: { Name: "__proto__", Status: "" } },
      () => G.NN.N["__proto__"].Set.Name === "__proto__" && G.NN.List === undefined && G.Page.NN.DataSetSelectList["__proto__"] === 0 &&
        Object.getPrototypeOf(G.NN.N) === null, []],
    [{ Type: "NNList_R", NNList: null }, () => Array.isArray(G.NN.List) && G.NN.List.length === 0, []],
    [{ Type: "NNList_R", NNList: ["a", "b"] }, () => G.NN.List.join() === "a,b", []],
    [{ Type: "NNLoad_R", NNSet: { Name: "c" } }, () => G.NN.List.join() === "a,b,c" && G.NN.N.c.Set.Name === "c", []],
    [{ Type: "InputDataStatistic", NameNN: "a", StatisticIn: { N: 1 } }, () => G.StatisticIn.a.N === 1, ["NNSetWin_InputOutput"]],
    [{ Type: "OutputDataStatistic", NameNN: "a", StatisticOut: { NTS: 5 } }, () => G.StatisticOut.a.NTS === 5, ["NNSetWin_InputOutput"]],
    [{ Type: "UpdateAI", AI: { AccountType: "SPOT" }, BH: null }, () => G.AI.AccountType === "SPOT", ["Trade_ManualTrading", "Trade_Bot"]],
    [{ Type: "UpdateOrderHistory", OH: [order(1, "NEW"), order(2, "NEW")] }, () => G.OH.BTCUSDT.length === 2, ["Trade_Order"]],
    [{ Type: "UpdateOrderHistory", OH: [order(2, "FILLED"), order(3, "NEW")] },
      () => G.OH.BTCUSDT.map((o) => o.OrderID + o.Status).join() === "1NEW,2FILLED,3NEW", ["Trade_Order"]],
    [{ Type: "UpdateOrderHistory", OH: null }, () => G.OH.BTCUSDT.length === 3, ["Trade_Order"]],
    [{ Type: "UpdateOrderHistory", OH: [{ ...order(9, "NEW"), Symbol: "__proto__" }] }, () => G.OH["__proto__"][0].OrderID === 9, ["Trade_Order"]],
    [{ Type: "CreateOrderInfo", Info: "<b>refused</b>" }, () => window.__hooks.some((h) => h[0] === "CreateOrderInfo"), ["CreateOrderInfo:<b>refused</b>:"]],
    [{ Type: "APIKeyPermission", APIKeyPermission: { IPRestrict: true } }, () => G.APIKeyPermission.IPRestrict === true, []],
    [{ Type: "ExternalIP", ExternalIP: "203.0.113.7" }, () => G.ExternalIP === "203.0.113.7", []],
    [{ Type: "DataForChart_R", Name1: "Price", Name2: "ETHBTC", Name3: "", Yunit: "ETHBTC", Xunit: "time", Info: "Kline", Data: [1, 2, 3, 4, 5] },
      () => Series("PriceETHBTC").Data.length === 5 && G.ControlRequest.PriceETHBTC === undefined, []],
    [{ Type: "Bot", TypeInfo: "Full", StatusWork: true, StatusWaitConnect: false,
      Bot: { Symbol: "ETHBTC", NNWeight: null, B_Start: 1, OutSum_B: [{ T: 10, D: -0.5 }], Order: [{ Time: 5, Price: 2, Side: "BUY" }] } },
      () => G.BotStatusWork === true && G.Bot.Symbol === "ETHBTC" && Object.keys(G.Bot.NNWeight).length === 0 &&
        Series("SignalTradingResultB").Data.join() === "10,-0.5" && Series("OrderPriceBotETHBTC").Data.join() === "5,2,-1", ["Trade_AutoTrading", "Trade_Bot"]],
    [{ Type: "Bot", TypeInfo: "Start", StatusWork: false, StatusWaitConnect: true, Bot: { B_Start: 2, Q_Start: 3, AttentionCode: 100, Symbol: "XXX" } },
      () => G.Bot.B_Start === 2 && G.Bot.AttentionCode === 100 && G.Bot.Symbol === "ETHBTC" && G.BotStatusWaitConnect === true, ["Trade_AutoTrading", "Trade_Bot"]],
    [{ Type: "Bot", TypeInfo: "Trade", Bot: { B_Current: 7, AttentionCode: 200 } }, () => G.Bot.B_Current === 7 && G.Bot.AttentionCode === 100, ["Trade_AutoTrading", "Trade_Bot"]],
    [{ Type: "Bot", TypeInfo: "Order", Order: [{ Time: 6, Price: 3, Side: "SELL" }] }, () => Series("OrderPriceBotETHBTC").Data.join() === "6,3,1", ["Trade_AutoTrading", "Trade_Bot"]],
    [{ Type: "Bot", TypeInfo: "NNOut", Bot: { Out_B: { s1: [{ T: 1, D: -1 }] }, OutSum_B: [{ T: 20, D: -0.25 }], Prediction_S: [[1, 2, 3, 4]] } },
      () => Series("SignalTradingSingleBs1").Data.join() === "1,-1" && Series("SignalTradingResultB").Data.join() === "20,-0.25" &&
        Series("PredictionS").Data.join() === "1,2,3,4" && Series("PredictionS").Yunit === "ETHBTC" && G.Bot.Out_S === undefined, ["Trade_AutoTrading", "Trade_Bot"]],
    [{ Type: "Bot", TypeInfo: "Status", StatusWork: false, StatusWaitConnect: false }, () => G.BotStatusWork === false && G.BotStatusWaitConnect === false, ["Trade_AutoTrading", "Trade_Bot"]],
  ];
  await page.evaluate(() => ControlRequest("PriceETHBTC", "Request"));
  // The page handles frames one at a time in their order: once a mark sent after a message is
  // seen, the message itself was handled, though its condition may have held before it came.
  let mark = 0;
  for (const [msg, cond, called] of cases) {
    const what = msg.Type + (msg.TypeInfo ? " " + msg.TypeInfo : "");
    assert.ok(await b.send(msg), what);
    assert.ok(await b.send({ Type: "InfoGUI", ID: "HandledMark", Data: ++mark }), what);
    await Until(page, (m) => G.I_Data.HandledMark === m, mark).catch((e) => assert.fail(what + ": " + e.message));
    assert.ok(await page.evaluate(cond), what + ": " + cond);
    assert.deepEqual(await hooks(), called, what);
  }
  assert.equal(await page.evaluate(() => ({}).Name), undefined, "no prototype was touched");

  // The Balance tab takes the account alone.
  await page.evaluate(() => (G.Page.Trade.SelectedTabL = "Balance"));
  assert.ok(await b.send({ Type: "UpdateAI", AI: { AccountType: "MARGIN" }, BH: null }));
  await Until(page, () => G.AI.AccountType === "MARGIN");
  assert.deepEqual(await hooks(), ["Trade_Balance"]);

  for (const [msg, text] of [
    [{ Type: "Bot", TypeInfo: "Nope" }, "ОШИБКА!!! Bot TypeInfo ="],
    [{ Type: "NoSuchType" }, "ОШИБКА!!! Получено сообщение с неправильной инструкцией. Type = NoSuchType"],
    [{ Type: "CreateOrderInfo", Info: "x" }, "Info: x"],
  ]) {
    assert.ok(await b.send(msg));
    await page.waitConsole(text);
  }
  assert.equal(await b.command("send c1", "sent "), "sent 1");
  await page.waitConsole("ОШИБКА!!! Декодирование MessagePack: ");
  // A map with a "__proto__" key is refused by the codec and changes nothing.
  assert.ok(await b.send({ Type: "ExchangeInformation_R", SI: JSON.parse('{"__proto__": {"polluted": 1}}') }));
  await page.waitConsole("__proto__");
  assert.equal(await page.evaluate(() => ({}).polluted), undefined);
  assert.equal(await page.evaluate(() => G.SI.ETHBTC.Symbol), "ETHBTC");
  await page.close();
});

test("close question: asked only while something works; Cancel answers and removes it, Close answers and stays", async () => {
  const page = await StartedPage({}, await Clocked());
  assert.ok(await b.send({ Type: "BeforeClose", Training: false, Trading: false }));
  await page.waitConsole("ОШИБКА!!! ");
  assert.equal(await page.$("#BeforeClose"), null);

  const before = (await b.requests()).length;
  assert.ok(await b.send({ Type: "BeforeClose", Training: true, Trading: false }));
  await page.waitForSelector("#BeforeClose");
  const text = await page.textContent("#BeforeClose");
  assert.ok(text.includes("Закрыть приложение") && text.includes("Обучение нейронной сети") && !text.includes("Автоторговля"), text);
  const box = await page.$eval("#BeforeClose", (e) => [e.offsetWidth, e.offsetHeight, e.offsetLeft, e.offsetTop]);
  assert.deepEqual(box, [300, 150, 810, 465]);
  await page.click("#BeforeCloseCancel");
  assert.equal(await page.$("#BeforeClose"), null);
  await Until(page, () => window.__sent.length > 0);

  assert.ok(await b.send({ Type: "BeforeClose", Training: true, Trading: true }));
  await page.waitForSelector("#BeforeClose");
  assert.ok((await page.textContent("#BeforeClose")).includes("Автоторговля"));
  await page.click("#BeforeCloseClose");
  // The click's handler has sent the answer, and the page's timers run on past anything they
  // would do after it.
  await Until(page, () => window.__sent.some((f) => MessagePack.decode(f).CloseApp === "Close"));
  await RunTimers(10000);
  assert.ok(await page.$("#BeforeClose"), "the question stays until the window closes");
  const answers = (await page.sent()).filter((m) => m.Type === "BeforeClose_R");
  assert.deepEqual(answers, [{ Type: "BeforeClose_R", CloseApp: "Cancel" }, { Type: "BeforeClose_R", CloseApp: "Close" }]);
  const deadline = Date.now() + 60000;
  let got = [];
  while (Date.now() < deadline) {
    got = (await b.requests()).slice(before).filter((t) => t === "BeforeClose_R");
    if (got.length === 2) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(got.length, 2, "both answers reach the backend");
  await page.close();
});

test("close question by keyboard: its first button has the focus, Tab stays within it, Escape answers Cancel", async () => {
  const page = await StartedPage();
  const from = (await page.sent()).length;
  assert.ok(await b.send({ Type: "BeforeClose", Training: true, Trading: true }));
  await page.waitForSelector("#BeforeClose");
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  assert.equal(await focused(), "BeforeCloseCancel");
  const round = [];
  for (const k of ["Tab", "Tab", "Shift+Tab"]) {
    await page.keyboard.press(k);
    round.push(await focused());
  }
  assert.deepEqual(round, ["BeforeCloseClose", "BeforeCloseCancel", "BeforeCloseClose"]);
  await page.keyboard.press("Escape");
  assert.equal(await page.$("#BeforeClose"), null);
  assert.deepEqual((await page.sent(from)).filter((m) => m.Type === "BeforeClose_R"), [{ Type: "BeforeClose_R", CloseApp: "Cancel" }]);
  await page.close();
});

test("names from outside stay text", async () => {
  const page = await StartedPage();
  const hostile = '<img src=x onerror="window.__pwned=1">';
  // Markup is parsed as it is set: an element made of a name is there when the builders return,
  // in the same task, and its handler could run only after it.
  const made = await page.evaluate((name) => {
    const box = Container([100, "", 100, ""], [600, 400], "body");
    box.id = "Hostile";
    TextSimple([0, "", 0, ""], [300, 19], "black", 16, "normal", name, box);
    TextSimpleA([20, "", 0, ""], [300, 19], "black", 16, "normal", "left", name, box);
    ContainerText([40, "", 0, ""], [300, 19], "left", name, box);
    ButtonText([60, "", 0, ""], [300, 30], name, box);
    MenuItem(5, 19, "black", 16, "__proto__", box);
    const list = ListSelect([100, "", 0, ""], [300, 21], name, [name, "constructor", "__proto__"], box);
    list.id = "HostileList";
    TextFrameInput([200, "", 0, ""], [300, 21], 64, name, box);
    TextSimple([240, "", 0, ""], [300, 19], "black", 16, "normal", MarkupTxt("ss010"), box).id = "OwnMarkup";
    return box.querySelectorAll("img").length;
  }, hostile);
  assert.equal(made, 0);
  assert.equal(await page.$$eval("#Hostile img", (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const texts = await page.$$eval("#Hostile > div", (els) => els.map((e) => e.textContent));
  assert.equal(texts.filter((t) => t === hostile).length, 4);
  assert.ok(texts.includes("__proto__"));
  assert.equal(await page.$$eval("#OwnMarkup br", (e) => e.length), 1, "the dictionaries' own markup stays markup");

  const picked = await page.evaluate(() => {
    const list = document.getElementById("HostileList");
    const got = [];
    list.fnSelectContent = (t) => got.push(t);
    list.firstChild.click();
    list.children[2].click();
    return got;
  });
  assert.deepEqual(picked, ["__proto__"]);
  assert.equal(await page.$eval("#HostileList", (e) => e.firstChild.textContent), "__proto__");

  // The loading screen's error line takes the error as text.
  await page.evaluate((name) => {
    document.body.insertAdjacentHTML("beforeend", '<div id="DivInfoTest"></div>');
    DivInfo = document.getElementById("DivInfoTest");
    InfoAppend("<br>Ошибка WebSocket: ", name);
  }, hostile);
  assert.equal(await page.$$eval("#DivInfoTest img", (e) => e.length), 0);
  assert.ok((await page.textContent("#DivInfoTest")).endsWith(hostile));
  await page.close();
});

test("secret key fields are password fields", async () => {
  const page = await StartedPage();
  const type = await page.evaluate(() => PasswordFrameInput([0, "", 0, ""], [300, 21], 64, "", "body").type);
  assert.equal(type, "password");
  await page.close();
});

test("widget kit: drop-down list and scroll container", async () => {
  const page = await StartedPage();
  const r = await page.evaluate(async () => {
    const out = {};
    const box = Container([100, "", 100, ""], [400, 300], "body");
    const list = ListSelect([0, "", 0, ""], [200, 21], "A", ["A", "B", "C"], box);
    const got = [];
    list.fnSelectContent = (t) => got.push(t);
    list.firstChild.click();
    out.openHeight = list.offsetHeight;
    list.children[2].click();
    out.closedHeight = list.offsetHeight;
    out.got = got.slice();
    out.shown = list.firstChild.textContent;
    list.firstChild.click();
    document.body.click();
    out.afterOutside = [list.offsetHeight, got.length];
    out.rows = Array.from(list.children).slice(1).map((e) => e.textContent);

    const holder = Container([0, "", 500, ""], [200, 100], "body");
    const content = ModDivScrollV(holder, "Test");
    Container([0, "", 0, ""], [50, 40], content);
    content.UpdateScroll();
    out.fits = [holder.lastChild.style.display, content.style.top];
    Container([40, "", 0, ""], [50, 300], content);
    content.UpdateScroll();
    out.tall = holder.lastChild.style.display;
    holder.dispatchEvent(new WheelEvent("wheel", { deltaY: 500 }));
    out.afterWheel = content.style.top;
    // A rebuilt container with the same ID returns to the remembered position.
    DeleteDiv(holder);
    const again = Container([0, "", 500, ""], [200, 100], "body");
    const c2 = ModDivScrollV(again, "Test");
    Container([0, "", 0, ""], [50, 340], c2);
    c2.UpdateScroll();
    out.restored = c2.style.top;
    return out;
  });
  assert.equal(r.openHeight, 19 + 2 * 19 + 2);
  assert.equal(r.closedHeight, 21);
  assert.deepEqual(r.got, ["C"]);
  assert.equal(r.shown, "C");
  assert.deepEqual(r.afterOutside, [21, 1], "a click elsewhere closes without a choice");
  assert.deepEqual(r.rows, ["A", "B"], "after a choice the list offers the previous entry, not the shown one");
  assert.deepEqual(r.fits, ["none", "0px"]);
  assert.equal(r.tall, "");
  assert.equal(r.afterWheel, "-100px");
  assert.equal(r.restored, "-100px");
  await page.close();
});
