"use strict";
// The NN page in headless Chromium against the program's start-up with a stored ETHUSDT
// candle history and the real NN handlers: the sets are made through the page itself.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend, ScriptStartup } = require("../support/backend.js");
const { decode } = require("@msgpack/msgpack");
const { LaunchBrowser, OpenPage } = require("../support/browser.js");

// Requests that do not reach their handler: the bot is not this page's to store.
const Held = ["BotSave"];
// More than the default set's capture window of 86400 candles, so a created set can fit its inputs.
const Minutes = 100000;

let b;
let browser;
let url;

test.before(async () => {
  b = await Backend.start({ args: ["--candles", String(Minutes), "--symbol", "ETHUSDT"] });
  url = "http://localhost:" + b.port + "/";
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (b && process.env.NN_LOG) require("node:fs").writeFileSync(process.env.NN_LOG, b.lines.join("\n"));
  if (b) await b.stop();
});

async function Until(page, fn, arg, timeout = 20000) {
  await page.waitForFunction(fn, arg, { timeout, polling: 50 });
}

// The frames sent from index from on; fetched alone, as every save carries the whole set.
async function SentSince(page, from) {
  return (await page.evaluate((f) => window.__sent.slice(f), from)).map((x) => decode(Uint8Array.from(x)));
}

const SentCount = (page) => page.evaluate(() => window.__sent.length);

async function WaitSent(page, from, type, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = (await SentSince(page, from)).filter((m) => m.Type === type);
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
  await page.waitForSelector("#MainMenuItems", { timeout: 15000 });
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
  await Until(page, (was) => G.NN.List.some((n) => !was.includes(n)), before, 30000);
  const made = (await Listed(page)).find((n) => !before.includes(n));
  assert.match(made, /^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}$/);
  await Select(page, made);
  await page.click("[data-tab=General]");
  await page.fill("#NNName", name);
  await page.press("#NNName", "Tab");
  await Until(page, (was) => !G.NN.List.includes(was) && G.NN.N[G.Page.NN.SelectNameNN] !== undefined, made);
  return page.evaluate(() => G.Page.NN.SelectNameNN);
}

// The selected set made tiny and aimed at the stored candles, saved through the page.
async function Shape(page, over = {}) {
  const now = Date.now() - (Date.now() % 60000);
  const shape = {
    DataTrain: [{ Symbol: "ETHUSDT", TimeStart: now - (Minutes - 10) * 60000, TimeEnd: now - 900 * 60000 }],
    DataStatistic: { Symbol: "ETHUSDT", TimeStart: now - (Minutes - 10) * 60000, TimeEnd: now - 900 * 60000 },
    Test: { Symbol: "ETHUSDT", TimeStart: now - 900 * 60000, TimeEnd: now },
    In_Capture: 40, In_Points: 3, Epoch: 2, SubEpochShow: 10, StatisticIn_NSamples: 10, Normalization_NSamples: 10,
    TriggerTSMatrixSize: 10, NChartPoint: 10, ...over,
  };
  await page.evaluate((sh) => {
    const Set = NNSelectedSet();
    Object.assign(Set, sh);
    Set.Output[0].Prediction = true;
    Set.Output[0].Gap = 0.002;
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

  // Deleting the last name selects the one before it, any other the one after it.
  const list = await Listed(page);
  await Select(page, list[list.length - 1]);
  let from = await SentCount(page);
  await page.click("#NNDelete");
  assert.deepEqual((await WaitSent(page, from, "NNDelete"))[0], { Type: "NNDelete", Name: list[list.length - 1] });
  await Until(page, (n) => !G.NN.List.includes(n) && document.querySelectorAll("#NNList [data-nn]").length === G.NN.List.length, list[list.length - 1]);
  assert.equal(await page.evaluate(() => G.Page.NN.SelectNameNN), list[list.length - 2]);
  const rest = await Listed(page);
  await Select(page, "b");
  await page.click("#NNDelete");
  await Until(page, () => !G.NN.List.includes("b") && G.NN.N[G.Page.NN.SelectNameNN] !== undefined && document.getElementById("NNTabs") !== null);
  assert.equal(await page.evaluate(() => G.Page.NN.SelectNameNN), rest[rest.indexOf("b") + 1]);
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
  await b.send({ Type: "NNLoad_R", NNSet: { ...held, Description: "stored" } });
  await Until(page, () => document.getElementById("NNDescription").value === "stored");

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
  await page.fill("#NNNet0Size1", "24");
  await page.press("#NNNet0Size1", "Tab");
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
  await fields.first().fill("31.02.2024");
  await fields.first().press("Tab");
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual((await SentSince(page, from)).filter((m) => m.Type === "NNSave"), [], "nothing sent for a bad date");
  assert.equal(await fields.first().inputValue(), before);
  assert.equal(await fields.first().getAttribute("data-invalid"), "1");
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
  await Until(page, () => !NNSelectedSet().NormalizationInNeed && NNSelectedSet().In_PN.Px.length > 1 && document.querySelector("#NNCurvePNChart canvas") !== null, undefined, 30000);
  const px = await page.evaluate(() => NNSelectedSet().In_PN.Px[1]);
  assert.equal(Number(await page.inputValue("#NNCurvePNX1")), px);
  await page.close();
});

test("Training, Convergence, Trigger and Test: a run with live progress and points, cancel, heat map, test result", async () => {
  const cell = (b, s, Income, NOrder, NTS) => ({ TriggerBuy: b, TriggerSale: s, Income, NOrder, NTS });
  const M = [[cell(-10, 10, 1.5, 12, 5), cell(-10, 20, 3, 6, 2)], [cell(-20, 10, -1, 2, 1), cell(-20, 20, 0.5, 4, 4)]];
  const page = await NNPage([NowSet("a")], "Training");
  let from = await SentCount(page);
  await page.click("#NNTrain");
  assert.deepEqual((await WaitSent(page, from, "NNStartTrain"))[0], { Type: "NNStartTrain", NameNN: "a" });
  await Answer("NNStartTrain", { Type: "InfoGUI", ID: "NNListTraining", Data: ["a"] });
  await Answer("NNStartTrain", { Type: "NNList_R", NNList: ["a"] });
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Stop);
  assert.equal(await page.locator("#NNList [data-training]").count(), 1);
  await b.send({ Type: "InfoGUI", ID: "Traina", Data: [{ Name1: "GeneratorIn", Name2: "BTCUSDT", Data: 40 }, { Name1: "TrainProgress", Name2: "", Data: 12 }] });
  await Until(page, () => document.getElementById("NNProgress").children.length === 2);
  const lines = await page.locator("#NNProgress > div").allTextContents();
  assert.ok(lines[0].includes("BTCUSDT") && lines[0].endsWith("40%") && lines[1].endsWith("12%"), lines.join("|"));

  await page.click("[data-tab=Convergence]");
  await page.waitForSelector("#NNSubEpoch");
  await b.send({ Type: "DataForChart_R", Name1: "ConvergenceAverage", Name2: "a", Name3: "", Xunit: "iteration", Yunit: "convergence", Info: "", Data: [1, 0.5] });
  await b.send({ Type: "DataForChart_R", Name1: "ConvergenceAverage", Name2: "a", Name3: "", Xunit: "iteration", Yunit: "convergence", Info: "", Data: [2, 0.25] });
  await Until(page, () => G.C.N["ConvergenceAveragea"] && G.C.N["ConvergenceAveragea"].Data.N === 2 && G.C.S.Display.includes("ConvergenceAveragea"));
  // An auto-save's stored set, older than the live points, redraws the tab and keeps them.
  await b.send({ Type: "NNLoad_R", NNSet: NowSet("a", { Convergence: { Average: { Error: [1, 0.5] } } }) });
  await Until(page, () => (document.getElementById("NNConvAverage") || {}).textContent === "0.500000");
  assert.equal(await page.evaluate(() => G.C.N["ConvergenceAveragea"].Data.N), 2);

  await page.click("[data-tab=Training]");
  from = await SentCount(page);
  await page.click("#NNTrain");
  assert.deepEqual((await WaitSent(page, from, "CancelProcess"))[0], { Type: "CancelProcess", NameProcess: "TraineNNa" });
  await Answer("CancelProcess", { Type: "InfoGUI", ID: "Traina", Data: [{ Name1: "TrainCancel", Name2: "", Data: 0 }] });
  await Answer("CancelProcess", { Type: "InfoGUI", ID: "NNListTraining", Data: [] });
  await Answer("CancelProcess", { Type: "NNList_R", NNList: ["a"] });
  await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Start);
  await b.send({ Type: "NNLoad_R", NNSet: NowSet("a", { TriggerTSMatrix: M, TriggerTSBestBi: 0, TriggerTSBestSi: 0 }) });

  await page.click("[data-tab=Trigger]");
  await page.waitForSelector("#NNBestSeries");
  assert.equal(await page.textContent("#NNBestSeries"), "2.4");
  await Until(page, () => G.C.ChartType === "Trigger" && G.C.DivC.querySelector("canvas") !== null);
  const box = await page.evaluate(() => { const r = G.C.DivC.querySelector("canvas").getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  // The cell of buy level -10 and sale level 10: its income in the read-out.
  await page.mouse.move(box.x + box.w * 0.1, box.y + box.h * 0.1);
  await Until(page, () => Array.from(G.C.DivC.querySelectorAll("div")).some((d) => d.textContent.startsWith(G.L[G.S.L].g33 + "1.50e+0")));

  await page.click("[data-tab=Test]");
  await page.waitForSelector("#NNTest");
  from = await SentCount(page);
  await page.click("#NNTest");
  assert.deepEqual((await WaitSent(page, from, "TestingTrainedNN"))[0], { Type: "TestingTrainedNN", NameNN: "a" });
  const t = Date.now() - (Date.now() % 60000) - 400 * 60000;
  await Answer("TestingTrainedNN", { Type: "DataForChart_R", Name1: "OutDataResultB", Name2: "a", Name3: "", Xunit: "time", Yunit: "100", Info: "",
    Data: [t, -0.5, t + 60000, -1, t + 120000, 0] });
  await Answer("TestingTrainedNN", { Type: "InfoGUI", ID: "Testa", Data: [{ Name1: "TestingIncome", Name2: "", Data: 3.14159 }, { Name1: "TestingCompleted", Name2: "", Data: 0 }] });
  await Until(page, () => G.C.S.Display.includes("OutDataResultBa") && G.C.N["OutDataResultBa"].Data.N === 3);
  await Until(page, () => document.getElementById("NNProgress").children.length === 2);
  assert.ok((await page.locator("#NNProgress > div").first().textContent()).includes("3.1 %."));
  assert.equal(await page.textContent("#NNTest"), await page.evaluate(() => G.L[G.S.L].Stop));
  await page.click("#NNTest");
  await Until(page, () => document.getElementById("NNTest").textContent === G.L[G.S.L].Start);
  await page.close();
});
