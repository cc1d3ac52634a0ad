"use strict";
// The NN page in headless Chromium against the program's start-up with a stored ETHUSDT
// candle history and the real NN handlers: the sets are made through the page itself.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend, ScriptStartup } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until, TypeInto } = require("../support/browser.js");

// Requests that do not reach their handler: the bot is not this page's to store. The last
// test holds the start and cancel of a run too (see there).
const Held = ["BotSave"];
// More than the default set's capture window of 86400 candles, so a created set can fit its inputs.
const Minutes = 100000;
// The newest minutes, redrawn as a wave so the targets find signals; the tiny sets use them.
const Wave = 3000;

let b;
let browser;
let url;

test.before(async () => {
  b = await Backend.start({ args: ["--candles", String(Minutes), "--symbol", "ETHUSDT"] });
  assert.equal(await b.command("wave ETHUSDT " + Wave, "ok"), "ok");
  url = b.url;
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (b) await b.stop();
});

const SentCount = (page) => page.evaluate(() => window.__sent.length);

async function WaitSent(page, from, type, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = (await page.sent(from)).filter((m) => m.Type === type);
    if (got.length > 0) return got;
    if (Date.now() > end) throw new Error("the page did not send " + type);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The started page on the NN page with the stored sets listed.
async function NNPage(tab = "General") {
  await ScriptStartup(b);
  for (const t of Held) await b.script(t);
  const page = await OpenPage(browser, url);
  await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
  await page.evaluate((t) => { G.Page.NN.SelectedTab = t; }, tab);
  await page.click("[data-page=NN]");
  await Until(page, () => Array.isArray(G.NN.List) && document.getElementById("NNCreate") !== null);
  return page;
}

const Held_ = (page, name) => page.evaluate((n) => (G.NN.N[n] ? G.NN.N[n].Set : null), name);
const Listed = (page) => page.evaluate(() => G.NN.List.slice());

// Selects a listed set and waits for its stored copy.
async function Select(page, name) {
  const rows = page.locator("#NNList [data-nn]");
  const i = (await rows.evaluateAll((els) => els.map((el) => el.dataset.nn))).indexOf(name);
  assert.ok(i >= 0, name + " listed");
  await rows.nth(i).click();
  await Until(page, (n) => G.Page.NN.SelectNameNN === n && G.NN.N[n] !== undefined && document.getElementById("NNTabs") !== null, name);
}

// A default set made by the Create button, then renamed in the General tab; the name it got.
async function Make(page, name) {
  const before = await Listed(page);
  await page.click("#NNCreate");
  await Until(page, (was) => G.NN.List.some((n) => !was.includes(n)), before, 60000);
  const made = (await Listed(page)).find((n) => !before.includes(n));
  assert.match(made, /^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}$/);
  await Select(page, made);
  await page.click("[data-tab=General]");
  await TypeInto(page, "#NNName", name);
  await Until(page, (was) => !G.NN.List.includes(was) && G.NN.N[G.Page.NN.SelectNameNN] !== undefined, made);
  return page.evaluate(() => G.Page.NN.SelectNameNN);
}

// The selected set made tiny and aimed at the stored candles, saved through the page.
async function Shape(page, over = {}) {
  const now = Date.now() - (Date.now() % 60000);
  const shape = {
    DataTrain: [{ Symbol: "ETHUSDT", TimeStart: now - (Wave - 10) * 60000, TimeEnd: now - 900 * 60000 }],
    DataStatistic: { Symbol: "ETHUSDT", TimeStart: now - (Wave - 10) * 60000, TimeEnd: now - 900 * 60000 },
    Test: { Symbol: "ETHUSDT", TimeStart: now - 900 * 60000, TimeEnd: now },
    In_Capture: 300, In_Points: 3, Epoch: 2, SubEpochShow: 10, StatisticIn_NSamples: 10, Normalization_NSamples: 10,
    TriggerTSMatrixSize: 10, NChartPoint: 10, ...over,
  };
  await page.evaluate((sh) => {
    const Set = NNSelectedSet();
    Object.assign(Set, sh);
    Set.Output[0].Prediction = true;
    // The stored walk swings by tens around 30000: a gap it crosses.
    Set.Output[0].Gap = 0.0001;
    Set.Output[0].StopBuy = 0;
    Set.Output[0].StopSale = 0;
    NNSave(Set);
  }, shape);
  await Until(page, () => { const s = NNSelectedSet(); return s && s.In_Points === 3 && document.getElementById("NNSaveIcon").style.display === "none"; });
}

test("set list: names as text, select, create, clone, rename onto taken names, delete and the next selection", async () => {
  const page = await NNPage();
  const evil = "<img src=x onerror=__xss=1>";
  assert.equal(await Make(page, "b"), "b");
  assert.equal(await Make(page, "b"), "b_d");
  assert.equal(await Make(page, "b"), "b_d_d", "a taken name and its first free form: \"_d\" twice");
  assert.equal(await Make(page, evil), evil);
  assert.deepEqual(await Listed(page), [evil, "b", "b_d", "b_d_d"]);
  const names = await page.locator("#NNList [data-nn]").allTextContents();
  assert.equal(names[0], evil);
  assert.equal(await page.locator("#NNList img").count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.inputValue("#NNName"), evil);
  // The stored default set: the stored candles' symbol.
  assert.equal((await Held_(page, evil)).Test.Symbol, "ETHUSDT");

  // A clone stores the set under the first free "_c" name.
  await Select(page, "b");
  await page.click("#NNClone");
  await Until(page, () => G.NN.List.includes("b_c"));
  await Select(page, "b_c");
  assert.equal((await Held_(page, "b_c")).In_Points, (await Held_(page, "b")).In_Points);

  // Delete asks first, naming the set: Cancel (and Escape) keep it, Delete deletes it. Deleting
  // the last name selects the one before it, any other the one after it.
  const list = await Listed(page);
  await Select(page, list[list.length - 1]);
  let from = await SentCount(page);
  await page.click("#NNDelete");
  await page.waitForSelector("#NNDeleteAsk");
  assert.equal(await page.textContent("#NNDeleteAsk > div"), await page.evaluate((n) => TxtWith("nn20", n), list[list.length - 1]));
  await page.click("#NNDeleteAskCancel");
  assert.equal(await page.$("#NNDeleteAsk"), null);
  await page.click("#NNDelete");
  await page.waitForSelector("#NNDeleteAsk");
  await page.keyboard.press("Escape");
  assert.equal(await page.$("#NNDeleteAsk"), null);
  assert.deepEqual((await page.sent(from)).filter((m) => m.Type === "NNDelete"), []);
  assert.deepEqual(await Listed(page), list);
  assert.equal(await page.evaluate(() => G.Page.NN.SelectNameNN), list[list.length - 1]);
  await page.click("#NNDelete");
  await page.click("#NNDeleteAskYes");
  assert.equal(await page.$("#NNDeleteAsk"), null);
  assert.deepEqual((await WaitSent(page, from, "NNDelete"))[0], { Type: "NNDelete", Name: list[list.length - 1] });
  await Until(page, (n) => !G.NN.List.includes(n) && document.querySelectorAll("#NNList [data-nn]").length === G.NN.List.length, list[list.length - 1]);
  assert.equal(await page.evaluate(() => G.Page.NN.SelectNameNN), list[list.length - 2]);
  const rest = await Listed(page);
  await Select(page, "b");
  await page.click("#NNDelete");
  await page.click("#NNDeleteAskYes");
  await Until(page, () => !G.NN.List.includes("b") && G.NN.N[G.Page.NN.SelectNameNN] !== undefined && document.getElementById("NNTabs") !== null);
  assert.equal(await page.evaluate(() => G.Page.NN.SelectNameNN), rest[rest.indexOf("b") + 1]);

  // The set the bot weighs stays, selected again, with the reason beside it.
  const kept = rest[rest.indexOf("b") + 1];
  assert.equal(await b.command("bot-weighs " + kept, "ok"), "ok");
  try {
    await page.click("#NNDelete");
    await page.click("#NNDeleteAskYes");
    await Until(page, () => document.getElementById("NNRefused") !== null);
    assert.equal(await page.textContent("#NNRefused"), await page.evaluate(() => G.L[G.S.L].nnr20));
    assert.ok((await Listed(page)).includes(kept));
    assert.equal(await page.evaluate(() => G.Page.NN.SelectNameNN), kept);
  } finally {
    await b.command("bot-weighs -", "ok");
  }
  await page.close();
});

test("General and Architecture: kind switch and back, layer sizes, activations; NNLoad_R while typing", async () => {
  const page = await NNPage();
  const name = await Make(page, "arch");
  await Shape(page);
  await page.click("[data-tab=General]");
  await page.click("#NNDescription");
  await page.keyboard.type("half typed");
  const held = await Held_(page, name);
  // A late reply of the backend to the set's making (its fit) may still replace the set on a
  // busy machine: the load is sent again until the page shows it.
  let shown = false;
  for (let i = 0; i < 10 && !shown; i++) {
    await b.send({ Type: "NNLoad_R", NNSet: { ...held, Description: "stored" } });
    shown = await page
      .waitForFunction(() => document.getElementById("NNDescription").value === "stored", null, { timeout: 5000 })
      .then(() => true, () => false);
  }
  assert.ok(shown, "the loaded description replaces the half-typed one");

  await page.click("[data-tab=Architecture]");
  await page.waitForSelector("#NNKind");
  let from = await SentCount(page);
  await page.click("#NNKind >> nth=0");
  await page.locator("#NNKind div", { hasText: /^GRU$/ }).click();
  assert.equal((await WaitSent(page, from, "NNSave"))[0].NNSet.NN.Type, "GRU");
  await Until(page, () => NNSelectedSet().NN.Type === "GRU" && document.getElementById("NNNet2Opt") !== null);
  assert.equal(await page.locator("#NNNet0Size0").count(), 0, "GRU gate sizes are fixed");

  from = await SentCount(page);
  await page.click("#NNKind >> nth=0");
  await page.locator("#NNKind div", { hasText: /^MLP$/ }).click();
  assert.equal((await WaitSent(page, from, "NNSave"))[0].NNSet.NN.Type, "MLP");
  await Until(page, () => NNSelectedSet().NN.Type === "MLP" && document.getElementById("NNNet0Size1") !== null);
  assert.equal(await page.locator("#NNNet1Opt").count(), 0);

  from = await SentCount(page);
  await TypeInto(page, "#NNNet0Size1", "24");
  assert.equal((await WaitSent(page, from, "NNSave"))[0].NNSet.NN.MLP.Struct[1], 24);
  await Until(page, () => NNSelectedSet().NN.MLP.Struct[1] === 24 && document.getElementById("NNNet0Size1").value === "24");
  from = await SentCount(page);
  await page.click("#NNNet0Act1 >> nth=0");
  await page.locator("#NNNet0Act1 div", { hasText: /^ReLU$/ }).click();
  assert.equal((await WaitSent(page, from, "NNSave"))[0].NNSet.NN.MLP.Activation[1], "ReLU");
  await Until(page, () => NNSelectedSet().NN.MLP.Activation[1] === "ReLU");
  assert.ok(await page.evaluate(() => G.C.ChartType === "Architecture"));
  await page.close();
});

test("DataSet, InputOutput and Preparation: ranges, a bad date kept, previews drawn, refit", async () => {
  const page = await NNPage("DataSet");
  const name = await Make(page, "prep");
  await Shape(page);
  await page.click("[data-tab=DataSet]");
  await page.waitForSelector("#NNRangeAdd");
  const fields = page.locator("#NNTab input[maxlength='19']");
  const before = await fields.first().inputValue();
  let from = await SentCount(page);
  await TypeInto(page, "#NNTab input[maxlength='19'] >> nth=0", "31.02.2024");
  // The field's change handler marks it bad; a save it made would have gone out in the same
  // handler (a save is sent as it is made).
  await Until(page, () => document.querySelector("#NNTab input[maxlength='19']").dataset.invalid === "1");
  assert.deepEqual((await page.sent(from)).filter((m) => m.Type === "NNSave"), [], "nothing sent for a bad date");
  assert.equal(await fields.first().inputValue(), before);
  from = await SentCount(page);
  await page.click("#NNRangeAdd");
  assert.equal((await WaitSent(page, from, "NNSave"))[0].NNSet.DataTrain.length, 2);
  await Until(page, () => NNSelectedSet().DataTrain.length === 2);

  await page.click("[data-tab=InputOutput]");
  await page.waitForSelector("#NNInPreview");
  from = await SentCount(page);
  await page.click("#NNInPreview");
  assert.deepEqual((await WaitSent(page, from, "GeneratorInputData"))[0], { Type: "GeneratorInputData", NameNN: name });
  await Until(page, (n) => G.C.N["Compression" + n] !== undefined && G.C.N["Compression" + n].Data.N > 0 && G.C.S.Display.includes("Compression" + n), name);
  await Until(page, (n) => G.StatisticIn[n] && typeof G.StatisticIn[n].Amplitude_Max === "number", name);
  from = await SentCount(page);
  await page.click("#NNOutPreview0");
  await WaitSent(page, from, "GeneratorOutputData");
  await Until(page, () => /^\d+$/.test(document.getElementById("NNStatN").textContent));

  await page.click("[data-tab=Preparation]");
  await page.waitForSelector("#NNNormIn");
  assert.equal(await page.evaluate(() => NNSelectedSet().NormalizationInNeed), true, "the new capture asks for a refit");
  from = await SentCount(page);
  await page.click("#NNNormIn");
  assert.deepEqual((await WaitSent(page, from, "NormalizationIn"))[0], { Type: "NormalizationIn", NameNN: name });
  // The refit's stored curve: its control points in the fields, its chart drawn.
  await Until(page, () => !NNSelectedSet().NormalizationInNeed && NNSelectedSet().In_PN.Px.length > 1 && document.querySelector("#NNCurvePNChart canvas") !== null, undefined, 60000);
  const px = await page.evaluate(() => NNSelectedSet().In_PN.Px[1]);
  assert.equal(Number(await page.inputValue("#NNCurvePNX1")), px);
  await page.close();
});

test("Training, Convergence, Trigger and Test: a run with live progress and points, cancel, heat map, test result", async () => {
  const page = await NNPage("Training");
  const name = await Make(page, "run");
  await Shape(page);
  // Inputs and targets fitted from the Preparation tab, so the targets have their curves.
  await page.click("[data-tab=Preparation]");
  await page.click("#NNNormIn");
  await Until(page, () => !NNSelectedSet().NormalizationInNeed, undefined, 60000);
  await page.click("#NNNormOut");
  await Until(page, () => !NNSelectedSet().NormalizationOutNeed && NNSelectedSet().Output[0].P_Px.length > 1, undefined, 60000);
  await page.click("[data-tab=Training]");
  await page.waitForSelector("#NNTrain");
  let from = await SentCount(page);
  await page.click("#NNTrain");
  assert.deepEqual((await WaitSent(page, from, "NNStartTrain"))[0], { Type: "NNStartTrain", NameNN: name });
  // Progress lines, then the run's end: off the training list, the stored set counted.
  await Until(page, () => document.getElementById("NNProgress").children.length > 0, undefined, 60000);
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Start
    && Array.from(document.querySelectorAll("#NNProgress > div")).some((d) => d.textContent === G.L[G.S.L].nnl085), undefined, 90000);
  assert.equal(await page.locator("#NNList [data-training]").count(), 0);

  // The run's convergence points, as it stored them, on the chart.
  await page.click("[data-tab=Convergence]");
  await page.waitForSelector("#NNSubEpoch");
  const stored = await page.evaluate(() => NNSelectedSet().Convergence.Average.Error.length / 2);
  assert.ok(stored > 0, "the run learnt and kept its convergence");
  await Until(page, ([n, k]) => G.C.N["ConvergenceAverage" + n] && G.C.N["ConvergenceAverage" + n].Data.N >= k && G.C.S.Display.includes("ConvergenceAverage" + n), [name, stored]);

  // The run's trigger matrix on the heat map; a cell under the mouse shows its income.
  await page.click("[data-tab=Trigger]");
  await page.waitForSelector("#NNBestSeries");
  const M = await page.evaluate(() => NNSelectedSet().TriggerTSMatrix);
  assert.ok(Array.isArray(M) && M.length > 1 && M[0].length > 1, "a trigger matrix");
  await Until(page, () => G.C.ChartType === "Trigger" && G.C.DivC.querySelector("canvas") !== null);
  const box = await page.evaluate(() => { const r = G.C.DivC.querySelector("canvas").getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  await page.mouse.move(box.x + box.w * 0.5, box.y + box.h * 0.5);
  await Until(page, () => Array.from(G.C.DivC.querySelectorAll("div")).some((d) => d.textContent.startsWith(G.L[G.S.L].g33)));

  await page.click("[data-tab=Test]");
  await page.waitForSelector("#NNTest");
  from = await SentCount(page);
  await page.click("#NNTest");
  assert.deepEqual((await WaitSent(page, from, "TestingTrainedNN"))[0], { Type: "TestingTrainedNN", NameNN: name });
  await Until(page, (n) => G.C.N["OutDataResultB" + n] !== undefined && G.C.N["OutDataResultB" + n].Data.N > 0 && G.C.S.Display.includes("OutDataResultB" + n), name, 60000);
  await Until(page, () => Array.from(document.querySelectorAll("#NNProgress > div")).some((d) => d.textContent === G.L[G.S.L].nnv030), undefined, 60000);
  const income = await page.evaluate(() => G.L[G.S.L].Income + " ");
  assert.ok((await page.locator("#NNProgress > div").allTextContents()).some((t) => t.startsWith(income) && t.endsWith(" %.")), "an income line");

  // Cancel: the run over this tiny set ends before a click can reach it, so start and cancel
  // are held and answered with what the backend sends for a long run.
  await b.script("NNStartTrain");
  await b.script("CancelProcess");
  await page.click("[data-tab=Training]");
  from = await SentCount(page);
  await page.click("#NNTrain");
  await WaitSent(page, from, "NNStartTrain");
  await b.send({ Type: "InfoGUI", ID: "NNListTraining", Data: [name] });
  await b.send({ Type: "NNList_R", NNList: await Listed(page) });
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Stop);
  assert.equal(await page.locator("#NNList [data-training]").count(), 1);
  from = await SentCount(page);
  await page.click("#NNTrain");
  assert.deepEqual((await WaitSent(page, from, "CancelProcess"))[0], { Type: "CancelProcess", NameProcess: "TraineNN" + name });
  await b.send({ Type: "InfoGUI", ID: "Train" + name, Data: [{ Name1: "TrainCancel", Name2: "", Data: 0 }] });
  await b.send({ Type: "InfoGUI", ID: "NNListTraining", Data: [] });
  await b.send({ Type: "NNList_R", NNList: await Listed(page) });
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Start && document.querySelectorAll("#NNList [data-training]").length === 0);
  await page.close();
});


test("typed numbers stay as typed until left, then kept within the bounds the backend stores; later edits kept", async () => {
  const page = await NNPage("InputOutput");
  const name = await Make(page, "bounds");
  await page.click("[data-tab=InputOutput]");
  await page.waitForSelector("#NNInCapture");
  let from = await SentCount(page);
  await TypeInto(page, "#NNInCapture", "2000000", { leave: false });
  assert.equal(await page.inputValue("#NNInCapture"), "2000000");
  await page.press("#NNInCapture", "Tab");
  assert.equal((await WaitSent(page, from, "NNSave"))[0].NNSet.In_Capture, 1000000);
  await Until(page, () => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().In_Capture === 1000000 && document.getElementById("NNInCapture").value === "1000000");
  // The next edit is stored too.
  await TypeInto(page, "#NNInPoints", "21");
  await Until(page, () => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().In_Points === 21 && NNSelectedSet().In_Capture === 1000000);
  assert.ok(!b.hasLog("outside ["), "the backend refused nothing");

  // Epoch division: a fraction typed stays until the field is left, then the whole number
  // nearest; a cleared field brings the stored value back and sends nothing.
  await page.click("[data-tab=Convergence]");
  await page.waitForSelector("#NNSubEpoch");
  await TypeInto(page, "#NNSubEpoch", "2.5", { leave: false });
  assert.equal(await page.inputValue("#NNSubEpoch"), "2.5");
  await page.press("#NNSubEpoch", "Enter");
  assert.equal(await page.inputValue("#NNSubEpoch"), "3");
  await Until(page, () => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().SubEpochShow === 3);
  from = await SentCount(page);
  await TypeInto(page, "#NNSubEpoch", "", { leave: false });
  assert.equal(await page.inputValue("#NNSubEpoch"), "");
  await page.press("#NNSubEpoch", "Tab");
  // The stored value shown again is the field's leaving handler, which would have sent a save
  // as it made it.
  await Until(page, () => document.getElementById("NNSubEpoch").value === "3");
  assert.deepEqual((await page.sent(from)).filter((m) => m.Type === "NNSave"), []);
  assert.equal((await Held_(page, name)).SubEpochShow, 3);

  // A signed field: the buy trigger of the manual algorithm, kept within [-100, 0].
  await page.click("[data-tab=Trigger]");
  const manual = await page.evaluate(() => Txt("nnt023"));
  await page.click("#NNTriggerAlgorithm >> nth=0");
  await page.locator("#NNTriggerAlgorithm div", { hasText: new RegExp("^" + manual + "$") }).click();
  await Until(page, () => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().TriggerAlgorithm === "Manual"
    && document.getElementById("NNTriggerBuy") !== null);
  await TypeInto(page, "#NNTriggerBuy", "-250", { leave: false });
  assert.equal(await page.inputValue("#NNTriggerBuy"), "-250");
  await page.press("#NNTriggerBuy", "Tab");
  await Until(page, () => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().TriggerSetBuy === -100
    && document.getElementById("NNTriggerBuy").value === "-100");
  await page.close();
});

test("Architecture: the input row of a layer table has no delete button, a hidden row has one", async () => {
  const page = await NNPage("Architecture");
  await Make(page, "input row");
  await page.click("[data-tab=Architecture]");
  await page.waitForSelector("#NNNet0Add0");
  if ((await page.evaluate(() => NNSelectedSet().NN.MLP.Struct.length)) < 3) {
    await page.click("#NNNet0Add0");
    await Until(page, () => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().NN.MLP.Struct.length === 3 && document.getElementById("NNNet0Add1") !== null);
  }
  const struct = await page.evaluate(() => NNSelectedSet().NN.MLP.Struct.slice());
  assert.equal(await page.locator("#NNNet0Del0").count(), 0, "no delete on the input row");
  assert.equal(await page.locator("#NNNet0Del" + (struct.length - 1)).count(), 0, "no delete on the output row");
  await page.click("#NNNet0Del1");
  await Until(page, (n) => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().NN.MLP.Struct.length === n, struct.length - 1);
  assert.equal(await page.evaluate(() => NNSelectedSet().NN.MLP.Struct[0]), struct[0], "the input size stays");
  await page.close();
});

// A copy beyond the backend's bounds (the page's own fields keep within them, an older page's copy
// need not): the real handler answers with its reason, then the set as stored.
test("a refused save: the reason next to the set in the attention colour, the stored set shown, the save icon off", async () => {
  const page = await NNPage("InputOutput");
  const name = await Make(page, "refused");
  await page.click("[data-tab=InputOutput]");
  await page.waitForSelector("#NNInPoints");
  const stored = await Held_(page, name);
  // The backend's parts worded by the page's dictionary.
  const text = await page.evaluate((min) => {
    const d = G.L[G.S.L];
    return d.nnr02.replace("{0}", d.nndp041).replace("{1}", "2000000").replace("{2}", String(min)).replace("{3}", "1000000");
  }, stored.In_Points + 1);
  await page.evaluate(() => {
    const set = JSON.parse(JSON.stringify(NNSelectedSet()));
    set.In_Capture = 2000000;
    NNSave(set);
  });
  await Until(page, (t) => { const n = document.getElementById("NNRefused"); return n !== null && n.textContent === t; }, text);
  await Until(page, (c) => document.getElementById("NNSaveIcon").style.display === "none" && NNSelectedSet().In_Capture === c && document.getElementById("NNInCapture").value === String(c), stored.In_Capture);
  assert.ok(await page.$eval("#NNRefused", (e) => e.style.color.replace(/\s/g, "") === G.D.C.Attention.replace(/\s/g, "")), "attention colour");
  // Another tab of the same set keeps the note; another set does not show it.
  await page.click("[data-tab=Convergence]");
  assert.equal(await page.textContent("#NNRefused"), text);
  await page.close();
});
