"use strict";
// Every control of every page operated once, as a person does (fields typed key by key), in
// headless Chromium against the program's own handlers and the loopback exchange: each sends
// its message or changes what the page shows, and neither the page's console nor the program's
// log gets an error line that the sweep did not provoke.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");
const { TypeKeyPair } = require("../support/keys.js");
const { Part, InPart } = require("../support/parts.js");

const ApiKey = "sWeepKeyForTheLoopbackExchange".padEnd(64, "A");
const SecretKey = "sWeepSecretOfTheLoopbackExchange".padEnd(64, "S");

const PageURL = (b) => "http://localhost:" + b.port + "/";

// The window's size, "<width>x<height>" in SWEEP_SIZE; the browser's own when it is not set.
const [SweepW, SweepH] = (process.env.SWEEP_SIZE || "").split("x").map(Number);

// A small stored set the sweep trains and tests: its training range the newest candles.
const Trained = "sweeptrain";

// The controls inside scope that a person can reach: fields, and elements drawn as clickable
// whose middle is not covered by another element (a closed list's entries are).
function Controls(scope) {
  const root = document.querySelector(scope);
  if (!root) return [];
  const out = [];
  for (const el of root.querySelectorAll("input, textarea, [style*='cursor: pointer']")) {
    if (el.parentElement && el.parentElement.closest("[style*='cursor: pointer']") && el.tagName !== "INPUT") continue;
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    const x = r.left + Math.min(r.width / 2, 8), y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit))) continue;
    const list = el.parentElement && el.parentElement.style.overflow === "hidden" && el.parentElement.firstElementChild === el &&
      el.parentElement.children.length > 1;
    // Where it stands in a scrolled column, wherever that column is scrolled to.
    let ky = y;
    for (let a = el.parentElement; a; a = a.parentElement) if (typeof a.UpdateScroll === "function") ky -= parseFloat(a.style.top) || 0;
    out.push({ x, y, ky, tag: el.tagName, id: el.id || (el.parentElement && el.parentElement.id) || "", text: (el.textContent || "").trim().slice(0, 30),
      value: el.value === undefined ? null : el.value, list, first: list ? el.parentElement.children[1].textContent : null });
  }
  return out;
}

// What the page shows, without the menu's memory figure and the chart's data status line,
// which change on their own.
function Shown() {
  const clone = document.body.cloneNode(true);
  for (const e of clone.querySelectorAll("#MainMenu")) e.remove();
  let fields = "";
  for (const e of document.querySelectorAll("input, textarea")) fields += "|" + e.value;
  const canvases = [...document.querySelectorAll("canvas")].map((c) => c.width + "x" + c.height).join();
  return clone.innerHTML.replace(/Обновление данных[^<]*|Загрузка данных[^<]*/g, "") + fields + canvases + JSON.stringify(G.Page) +
    JSON.stringify(G.C.S.Display);
}

// A value for a field, different from what it holds: a date an hour earlier, a number one up,
// a text with a suffix.
function Typed(value) {
  const t = DateFieldValue(value);
  if (t !== undefined) return UnixToDateF(t - 3600000);
  const n = Number(value);
  if (value !== "" && isFinite(n)) return String(n >= 1 ? Math.round(n) + 1 : n === 0 ? 1 : 0.5);
  return "Sweep";
}

// The thumb of the slider drawn right after the element of id: its middle and its track's width.
// A slider in a column scrolled past it is first brought into sight with the wheel.
async function SliderAfter(page, id) {
  for (let n = 0; n < 20; n++) {
    const at = await page.evaluate((i) => {
      const track = document.getElementById(i).nextElementSibling;
      let col = track.parentElement;
      while (col && typeof col.UpdateScroll !== "function") col = col.parentElement;
      if (!col) return null;
      const box = col.parentElement.getBoundingClientRect(), r = track.getBoundingClientRect();
      if (r.top >= box.top && r.bottom <= box.bottom) return null;
      return { x: box.left + box.width / 2, y: box.top + box.height / 2, d: r.bottom > box.bottom ? r.bottom - box.bottom + 10 : r.top - box.top - 10 };
    }, id);
    if (!at) break;
    await page.mouse.move(at.x, at.y);
    await page.mouse.wheel(0, at.d * 5);
  }
  return page.evaluate((i) => {
    const thumb = document.getElementById(i).nextElementSibling.firstElementChild;
    const t = thumb.getBoundingClientRect(), k = thumb.parentElement.getBoundingClientRect();
    return { x: t.left + t.width / 2, y: t.top + t.height / 2, w: k.width };
  }, id);
}

// The answer that comes back to a request and redraws the tab it was sent from.
const Answers = { NNSave: "NNLoad_R" };

// Controls that rightly do nothing when the sweep reaches them.
const Idle = [
  /^NN DataSet NNRange0$/, // the one range, already the selected one
  // The records of the file the sweep chose in the list beside it: which files exist by then
  // depends on how far the program's own start has come, and a file without records lists none.
  /^Settings DataManager DBList2$/,
];

class Sweeper {
  constructor(page, b) {
    this.page = page;
    this.b = b;
    this.done = [];
    this.idle = [];
    this.faults = [];
  }

  // Drags from (x, y) by dx, dy in steps, as a hand does, until what read (run in the page)
  // returns differs; changed(before, after) says whether it moved the right way.
  async drag(name, x, y, dx, dy, read, changed) {
    const page = this.page;
    const was = await page.evaluate(read);
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) await page.mouse.move(x + (dx * i) / 8, y + (dy * i) / 8);
    await page.mouse.up();
    this.done.push(name);
    // Generous: on a loaded machine the redraw after the drag may take seconds.
    const now = await page.waitForFunction(([src, w]) => { const v = (0, eval)("(" + src + ")")(); return v !== w && { v }; },
      [read.toString(), was], { timeout: 20000, polling: 50 }).then((h) => h.jsonValue().then((o) => o.v), () => was);
    if (now === was) this.idle.push(name);
    else if (changed && !changed(was, now)) this.faults.push(name + ": " + JSON.stringify([was, now]));
  }

  // Operates every control of scope once, in page order; skip names controls (by id or text)
  // left to the caller.
  async sweep(label, scope, { skip = [] } = {}) {
    const seen = new Set();
    for (let round = 0; round < 200; round++) {
      await this.settle();
      const list = await this.page.evaluate(Controls, scope);
      const c = list.find((e) => !seen.has(Sweeper.key(e)) && !skip.some((s) => s === e.id || s === e.text));
      if (!c) {
        if (await this.scrollOn(scope, 1)) continue;
        // Back to the top, where the caller's next clicks expect the rows.
        for (let i = 0; i < 50 && (await this.scrollOn(scope, -1)); i++);
        return;
      }
      seen.add(Sweeper.key(c));
      const name = Sweeper.name(label, c);
      this.done.push(name);
      // One that rightly does nothing is operated once, without waiting on an answer that will
      // not come; the page must still hold still before the next.
      if (Idle.some((re) => re.test(name))) {
        await this.operate(label, c, { answered: false });
        this.idle.push(name);
        continue;
      }
      if (await this.operate(label, c)) continue;
      // A late redraw may have moved the page between the listing and the click: once more
      // where the control is now, and idle only if it does nothing there either.
      await this.settle();
      const same = (await this.page.evaluate(Controls, scope)).filter((e) => e.tag === c.tag && e.id === c.id && e.text === c.text);
      const again = same.sort((p, q) => Math.hypot(p.x - c.x, p.y - c.y) - Math.hypot(q.x - c.x, q.y - c.y))[0];
      if (!again || !(await this.operate(label, again))) this.idle.push(Sweeper.name(label, c));
    }
  }

  // A column of scope whose rows go on below (way 1) or above (way -1) what is seen turned on
  // with the wheel, as a person brings the rest into sight; false when every column shows its
  // end that way.
  async scrollOn(scope, way) {
    const at = await this.page.evaluate(([sc, w]) => {
      const root = document.querySelector(sc);
      for (const a of root ? root.querySelectorAll("*") : []) {
        if (typeof a.UpdateScroll !== "function") continue;
        const box = a.parentElement.getBoundingClientRect(), r = a.getBoundingClientRect();
        if ((w > 0 ? r.bottom <= box.bottom + 1 : r.top >= box.top - 1) || box.height < 2 || box.bottom > innerHeight || box.right > innerWidth) continue;
        const x = box.left + box.width / 2, y = box.top + box.height / 2;
        const hit = document.elementFromPoint(x, y);
        if (hit && a.parentElement.contains(hit)) return { x, y, d: w * box.height * 0.6, top: r.top };
      }
      return null;
    }, [scope, way]);
    if (!at) return false;
    await this.page.mouse.move(at.x, at.y);
    // The column moves a fifth of the wheel's figure.
    await this.page.mouse.wheel(0, at.d * 5);
    const moved = await this.page.evaluate(([x, y, was]) => {
      let a = document.elementFromPoint(x, y);
      while (a && typeof a.UpdateScroll !== "function") a = a.parentElement;
      return !!a && a.getBoundingClientRect().top !== was;
    }, [at.x, at.y, at.top]);
    return moved;
  }

  // Until what the page shows holds still for a moment: the answers of the last action drawn.
  async settle() {
    let last = await this.page.evaluate(() => window.SweepShown());
    for (let i = 0; i < 20; i++) {
      await this.page.waitForTimeout(150);
      const now = await this.page.evaluate(() => window.SweepShown());
      if (now === last) return;
      last = now;
    }
  }

  static name(label, c) {
    return label + " " + (c.id || c.text || c.tag) + (c.tag === "INPUT" ? " (field)" : "");
  }

  // A list is one control whatever it shows.
  static key(c) {
    if (c.tag === "INPUT" || c.tag === "TEXTAREA") return c.tag + ":" + c.id + ":" + Math.round(c.ky);
    return c.tag + ":" + c.id + ":" + (c.list ? "" : c.text) + ":" + Math.round(c.x) + "," + Math.round(c.ky);
  }

  async operate(label, c, { answered = true } = {}) {
    const page = this.page;
    const name = Sweeper.name(label, c);
    const sent = await page.evaluate(() => window.__sent.length);
    const got = await page.evaluate(() => ({ ...window.__got }));
    const before = await page.evaluate(Shown);
    if (c.tag === "INPUT" || c.tag === "TEXTAREA") {
      await page.mouse.click(c.x, c.y);
      const value = await page.evaluate(Typed, c.value);
      await page.keyboard.press("Control+A");
      await page.keyboard.press("Backspace");
      await page.keyboard.type(value, { delay: 5 });
      await page.keyboard.press("Tab");
    } else {
      await page.mouse.click(c.x, c.y);
      if (c.list && c.first !== null) {
        // The list's first entry once the click has opened it (no longer covered); clicked where
        // it is even if it stays covered, as a person would try.
        const first = ([x, y, open]) => {
          const el = document.elementFromPoint(x, y);
          const field = el && el.closest("[style*='overflow: hidden']");
          const e = field && field.children[1];
          if (!e) return open ? false : null;
          const r = e.getBoundingClientRect();
          const at = { x: r.left + Math.min(r.width / 2, 8), y: r.top + r.height / 2 };
          const hit = document.elementFromPoint(at.x, at.y);
          return !open || (hit && (hit === e || e.contains(hit))) ? at : false;
        };
        const entry = await page.waitForFunction(first, [c.x, c.y, true], { timeout: 20000, polling: 50 })
          .then((h) => h.jsonValue(), () => page.evaluate(first, [c.x, c.y, false]));
        if (entry) {
          await page.mouse.click(entry.x, entry.y);
          // Whether its owner redraws it or not, the list offers every choice but the shown one.
          const offered = await page.evaluate(([x, y]) => {
            const el = document.elementFromPoint(x, y);
            const field = el && el.closest("[style*='overflow: hidden']");
            if (!field) return null;
            const [shown, ...rows] = [...field.children].map((e) => e.textContent);
            return { shown, rows };
          }, [c.x, c.y]);
          if (offered && offered.rows.includes(offered.shown)) this.faults.push(name + ": the list still offers " + offered.shown);
        }
      }
    }
    if (!answered) return false;
    // Generous: on a loaded machine an answer and its redraw may take seconds.
    const acted = await page.waitForFunction(([n, was]) => window.__sent.length > n || window.SweepShown() !== was, [sent, before], { timeout: 20000, polling: 50 })
      .then(() => true, () => false);
    // A request whose answer redraws what is shown: the next control is looked for once it is drawn,
    // not on the layout the answer replaces.
    for (const type of await page.sentTypes(sent)) {
      const answer = Answers[type];
      if (answer) await page.waitForFunction(([a, was]) => (window.__got[a] || 0) > was, [answer, got[answer] || 0], { timeout: 20000, polling: 50 }).catch(() => {});
    }
    return acted;
  }
}

test("sweep: every tab, button and field of the Trade, NN and Settings pages against the real backend" +
  (Part().n > 1 ? " (part " + (Part().k + 1) + " of " + Part().n + ")" : ""), async () => {
  // More than a new set's input window of 86400 minutes, so that Create makes one.
  const b = await Backend.start({ args: ["--candles", "100000", "--symbol", "ETHUSDT"] });
  const browser = await LaunchBrowser();
  const errors = [];
  let page;
  try {
    await b.command("exchange-klines ETHUSDT 1500", "ok");
    await b.command("exchange-klines BTCUSDT 1500", "ok");
    await b.command("exchange-keys " + ApiKey + " " + SecretKey, "ok");
    await b.command("exchange-filled ETHUSDT BUY 2000.00000000 0.50000000", "filled");
    assert.equal(await b.command("candles BTCUSDT 3000", "candles"), "candles ok");
    assert.equal(await b.command("price-from-store", "ok"), "ok");
    // The set's range drawn as a wave, so that its targets find signals.
    assert.equal(await b.command("wave ETHUSDT 3000", "ok"), "ok");
    assert.equal(await b.command("nn-set " + Trained + " 3000", "nn-set"), "nn-set ok");
    // Opened with its recorders in place: a reload to add them would drop the socket while
    // the program still sends the start-up's answers.
    page = await OpenPage(browser);
    if (SweepW > 0 && SweepH > 0) await page.setViewportSize({ width: SweepW, height: SweepH });
    page.on("pageerror", (e) => errors.push("page error: " + e.message));
    await page.addInitScript("window.SweepShown = " + Shown.toString());
    await page.goto(PageURL(b));
    await page.waitForSelector("#TradeBot", { timeout: 60000 });
    // The frames of each type the page has handled, so that the sweep can wait for an answer.
    await page.evaluate(() => {
      window.__got = {};
      for (const k of Object.keys(WSMessageHandle)) {
        const f = WSMessageHandle[k];
        WSMessageHandle[k] = (msg) => {
          try {
            return f(msg);
          } finally {
            window.__got[k] = (window.__got[k] || 0) + 1;
          }
        };
      }
    });
    const s = new Sweeper(page, b);

    // Settings first: the key pair typed and confirmed, so the account and orders exist.
    await TypeKeyPair(page, ApiKey, SecretKey);
    s.done.push("Settings Authorization SettingsConfirm");

    let from;
    // The sweep in six parts (WEB_PART): the Trade page; half the NN page's tabs; its chart; a
    // run on the NN page and its list; the Settings page and the menu; the other half of the tabs.
    if (InPart(0)) {
      // The Trade page: the tabs of both windows and what each holds.
      await page.click("[data-page=Trade]");
      await page.waitForSelector("#TradeBot");
      for (const [tab, win] of [["TabBot", "#TradeWinL"], ["TabBalance", "#TradeWinL"], ["TabOrder", "#TradeWinL"],
        ["TabAutoTrading", "#TradeWinR"], ["TabManualTrading", "#TradeWinR"]]) {
        await page.click("#" + tab);
        s.done.push("Trade " + tab);
        await Until(page, ([side, id, w]) => G.Page.Trade["SelectedTab" + side] === id && document.querySelector(w),
          [win === "#TradeWinL" ? "L" : "R", tab.slice(3), win]);
        await s.sweep("Trade " + tab, win, { skip: ["TabBot", "TabBalance", "TabOrder", "TabAutoTrading", "TabManualTrading", "ManualCreate"] });
      }
      // The panel's sliders dragged: the price up to a quarter of the track further, the
      // volume with it.
      for (const [button, field] of [["ManualCurrent", "ManualPrice"], ["ManualAll", "ManualQuantity"]]) {
        const r = await SliderAfter(page, button);
        // The volume's slider stands for the quote amount, so its volume need not grow.
        await s.drag("Trade slider " + field, r.x, r.y, r.w / 4, 0, new Function("return document.getElementById('" + field + "').value"),
          field === "ManualPrice" ? (was, now) => Number(now) > Number(was) : null);
      }
      // Create acts on a valid order only (the panel says why otherwise): a buy of all the quote.
      for (const id of ["ManualBuy", "ManualCurrent", "ManualAll"]) await page.click("#" + id);
      await Until(page, () => document.getElementById("ManualCreate").dataset.enabled === "1");
      const orders = (await page.sent()).filter((m) => m.Type === "CreateOrder").length;
      await page.click("#ManualCreate");
      assert.equal((await page.sent()).filter((m) => m.Type === "CreateOrder").length, orders + 1);
      await Until(page, () => document.getElementById("ManualWarning").textContent.startsWith(G.L[G.S.L].tt050.split("{0}")[0]));
      s.done.push("Trade ManualCreate");
      // The chart zoomed in with the wheel, then dragged to the right: earlier candles shown.
      const plot = await page.evaluate(() => {
        const r = G.C.DivEvent.getBoundingClientRect();
        // Near the right edge, where the newest candles are (the view starts with room before them).
        return { x: r.left + r.width * 0.9, y: r.top + r.height / 2 };
      });
      const shownFrom = () => String(G.C.N[GetDisplayAnyName()].X.DisplayMin);
      const span = await page.evaluate(() => { const X = G.C.N[GetDisplayAnyName()].X; return X.DisplayMax - X.DisplayMin; });
      await page.mouse.move(plot.x, plot.y);
      for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -275);
      await Until(page, (was) => { const X = G.C.N[GetDisplayAnyName()].X; return X.DisplayMax - X.DisplayMin < was / 2; }, span);
      s.done.push("Trade chart zoom");
      await s.drag("Trade chart pan", plot.x, plot.y, 200, 0, shownFrom, (was, now) => Number(now) < Number(was));
      // The chart: its settings switch, then the panel's controls.
      await page.locator("#TradeChart").getByText(await page.evaluate(() => G.L[G.S.L].m3), { exact: true }).click();
      await Until(page, () => G.Page.ChartSet === true);
      s.done.push("Trade chart settings");
      await s.sweep("Trade chart", "#TradeChart");
    }
    if (InPart(1) || InPart(2) || InPart(3) || InPart(5)) {
      // The NN page: the set's tabs, each swept, and its chart; the small set's run, and the
      // list's buttons last.
      await page.click("[data-page=NN]");
      await Until(page, () => Array.isArray(G.NN.List) && document.getElementById("NNCreate"));
      // A set made by Create beside the stored small one, then made small and put onto the
      // stored candles (the sweep trains and tests the stored one), as the NN page's own tests do.
      const listed = await page.evaluate(() => G.NN.List.length);
      await page.click("#NNCreate");
      await Until(page, (n) => G.NN.List.length > n, listed, 60000);
      s.done.push("NN list NNCreate");
      for (const name of await page.evaluate(() => G.NN.List.slice())) {
        if (await page.evaluate((n) => G.Page.NN.SelectNameNN !== n, name)) await page.click(`#NNList [data-nn="${name}"]`);
        await Until(page, (n) => G.Page.NN.SelectNameNN === n && G.NN.N[n] && G.NN.N[n].Set.Name === n && document.getElementById("NNTabs"), name);
        const held = await page.evaluateHandle((n) => G.NN.N[n].Set, name);
        await page.evaluate((trained) => {
          const now = Date.now() - (Date.now() % 60000);
          const Set = NNSelectedSet();
          // The stored small set keeps its training range; it is tested on the newest candles,
          // and its run ends with a search of its triggers over them, for the heat map (a grid of
          // 100 levels spans the whole output range).
          if (trained) {
            const newest = { Symbol: "ETHUSDT", TimeStart: now - 900 * 60000, TimeEnd: now };
            Object.assign(Set, { Test: newest, TriggerInterval: [newest], TriggerAlgorithm: "TradingSession", TriggerTSMatrixSize: 100, Epoch: 2 });
            NNSave(Set);
            return;
          }
          Object.assign(Set, {
            DataTrain: [{ Symbol: "ETHUSDT", TimeStart: now - 2990 * 60000, TimeEnd: now - 900 * 60000 }],
            DataStatistic: { Symbol: "ETHUSDT", TimeStart: now - 2990 * 60000, TimeEnd: now - 900 * 60000 },
            Test: { Symbol: "ETHUSDT", TimeStart: now - 900 * 60000, TimeEnd: now },
            In_Capture: 300, In_Points: 3, Epoch: 2, SubEpochShow: 10, StatisticIn_NSamples: 10, Normalization_NSamples: 10,
            TriggerTSMatrixSize: 10, NChartPoint: 10,
          });
          NNSave(Set);
        }, name === Trained);
        await page.waitForFunction(([n, was]) => G.NN.N[n].Set !== was && G.NN.N[n].Set.In_Capture === 300, [name, held], { timeout: 60000 });
        await held.dispose();
      }
      if (InPart(1) || InPart(2) || InPart(5)) {
        // The tabs are swept on a set made by Create (every other tab in each of two parts, the
        // longest share of the sweep), then its chart as the last tab shows it (another); the
        // small set is left for its run.
        const swept = await page.evaluate((t) => G.NN.List.find((n) => n !== t), Trained);
        if (await page.evaluate((n) => G.Page.NN.SelectNameNN !== n, swept)) await page.click(`#NNList [data-nn="${swept}"]`);
        await Until(page, (n) => G.Page.NN.SelectNameNN === n && NNSelectedSet() && NNSelectedSet().Name === n && document.getElementById("NNTabs"), swept);
        const tabs = await page.$$eval("#NNTabs [data-tab]", (es) => es.map((e) => e.dataset.tab));
        const sweepsTabs = InPart(1) || InPart(5);
        const mine = tabs.filter((_, i) => i % 2 === (InPart(1) ? 0 : 1));
        for (const tab of sweepsTabs ? mine : tabs.slice(-1)) {
          await page.click(`#NNTabs [data-tab=${tab}]`);
          if (sweepsTabs) s.done.push("NN tab " + tab);
          await Until(page, (t) => G.Page.NN.SelectedTab === t && document.getElementById("NNTab"), tab);
          if (sweepsTabs) await s.sweep("NN " + tab, "#NNTab", { skip: ["NNTrain", "NNTest"] });
        }
        if (InPart(2)) await s.sweep("NN chart", "#NNChart");
      }
      if (InPart(3)) {
        // The small set trained from its Training tab: the run ends with its search.
        await page.click(`#NNList [data-nn="${Trained}"]`);
        await Until(page, (n) => G.Page.NN.SelectNameNN === n && NNSelectedSet() && NNSelectedSet().Name === n && document.getElementById("NNTabs"), Trained);
        await page.click("#NNTabs [data-tab=Training]");
        await page.waitForSelector("#NNTrain");
        from = await page.evaluate(() => window.__sent.length);
        await page.click("#NNTrain");
        assert.deepEqual((await page.sent(from)).filter((m) => m.Type === "NNStartTrain"), [{ Type: "NNStartTrain", NameNN: Trained }]);
        await Until(page, () => document.getElementById("NNTrain").textContent === G.L[G.S.L].Start
          && [...document.querySelectorAll("#NNProgress > div")].some((d) => d.textContent === G.L[G.S.L].nnl085), undefined, 90000);
        s.done.push("NN Training NNTrain");
        // The heat map of the search: its controls, then both limit sliders dragged a quarter of
        // the track inwards.
        await page.click("#NNTabs [data-tab=Trigger]");
        await page.waitForSelector("#NNLimitMin").catch(async (e) => {
          // What the page held instead, for a failure seen only on a loaded machine.
          const held = await page.evaluate((n) => {
            const set = G.NN.N[n] && G.NN.N[n].Set;
            return { page: G.Page.Name, tab: G.Page.NN.SelectedTab, selected: G.Page.NN.SelectNameNN, algorithm: set && set.TriggerAlgorithm,
              matrix: set && Array.isArray(set.TriggerTSMatrix) ? set.TriggerTSMatrix.length : null, training: G.NN.ListTraining };
          }, Trained).catch((x) => String(x));
          throw new Error(e.message.split("\n")[0] + "; the page held " + JSON.stringify(held));
        });
        await s.sweep("NN Trigger searched", "#NNTab", { skip: ["NNTriggerAlgorithm", "NNMatrixSize", "NNMatrixRadius"] });
        for (const [field, dir] of [["NNLimitMin", 1], ["NNLimitMax", -1]]) {
          const r = await SliderAfter(page, field);
          await s.drag("NN Trigger slider " + field, r.x, r.y, (dir * r.w) / 4, 0, new Function("return document.getElementById('" + field + "').value"),
            (was, now) => dir * (Number(now) - Number(was)) > 0);
        }
        // The trained set tested from its Test tab: the result's lines and curves.
        await page.click("#NNTabs [data-tab=Test]");
        await page.waitForSelector("#NNTest");
        from = await page.evaluate(() => window.__sent.length);
        await page.click("#NNTest");
        assert.deepEqual((await page.sent(from)).filter((m) => m.Type === "TestingTrainedNN"), [{ Type: "TestingTrainedNN", NameNN: Trained }]);
        await Until(page, (n) => G.C.N["OutDataResultB" + n] && G.C.N["OutDataResultB" + n].Data.N > 0
          && [...document.querySelectorAll("#NNProgress > div")].some((d) => d.textContent === G.L[G.S.L].nnv030), Trained, 60000);
        s.done.push("NN Test NNTest");

        await s.sweep("NN list", "#NNList", { skip: ["NNDelete", "NNCreate"] });
        await page.click("#NNDelete");
        await page.waitForSelector("#NNDeleteAsk");
        await page.click("#NNDeleteAskYes");
        assert.equal(await page.$("#NNDeleteAsk"), null);
        s.done.push("NN list NNDelete");
      }
    }
    if (InPart(4)) {
      // Settings: every tab; the link is switched back on and the keys deleted last.
      await page.click("[data-page=Settings]");
      for (const tab of ["General", "Simbols", "Authorization", "DataManager"]) {
        await page.click("#SettingsTab" + tab);
        s.done.push("Settings tab " + tab);
        await Until(page, (t) => G.Page.Settings.SelectedTab === t && document.getElementById("SettingsTab"), tab);
        await s.sweep("Settings " + tab, "#SettingsTab", { skip: ["SettingsKeysDelete", "SettingsOnline", "SettingsTabGeneral", "SettingsTabSimbols",
          "SettingsTabAuthorization", "SettingsTabDataManager", "DBDelete"] });
      }
      // Delete asks first about the record the sweep chose; the sweep keeps it.
      if ((await page.textContent("#DBDeleteText")) === "") {
        await page.click('#DBList1 [data-item="Account.db"]');
        await page.waitForSelector("#DBList2 [data-item]");
        await page.click("#DBList2 [data-item] >> nth=0");
      }
      assert.notEqual(await page.textContent("#DBDeleteText"), "", "a record chosen");
      await page.click("#DBDelete");
      await page.waitForSelector("#DBDeleteAsk");
      s.done.push("Settings DataManager DBDelete");
      from = await page.evaluate(() => window.__sent.length);
      await page.click("#DBDeleteAskCancel");
      assert.equal(await page.$("#DBDeleteAsk"), null);
      assert.deepEqual((await page.sent(from)).filter((m) => m.Type === "DB_Manager" && m.Action === "Delete"), []);
      s.done.push("Settings DataManager DBDeleteAskCancel");
      await page.click("#SettingsTabGeneral");
      await page.click("#SettingsOnline");
      await Until(page, () => G["СonnectBinanceStatus"] === false);
      await page.click("#SettingsOnline");
      await Until(page, () => G["СonnectBinanceStatus"] === true);
      s.done.push("Settings SettingsOnline");
      await page.click("#SettingsTabAuthorization");
      await page.click("#SettingsKeysDelete");
      await b.waitLine((l) => l.includes("API ключи удалены."));
      s.done.push("Settings SettingsKeysDelete");

      // The menu's fullscreen icon: the page asks for full screen only with the window at the
      // screen's corner, and a second click leaves it; off the corner it only leaves.
      const cdp = await page.context().newCDPSession(page);
      const { windowId } = await cdp.send("Browser.getWindowForTarget");
      const moveWindow = async (at) => {
        await cdp.send("Browser.setWindowBounds", { windowId, bounds: { left: at, top: at } });
        await Until(page, (a) => window.screenX === a && window.screenY === a, at);
      };
      const asked = () => page.consoleLines.filter((l) => l === "fullScreen " || l === "closeFullscreen ");
      await moveWindow(40);
      await page.click("#MenuFullScreen");
      await page.waitConsole("closeFullscreen ");
      assert.equal(await page.evaluate(() => document.fullscreenElement), null);
      await moveWindow(0);
      await page.click("#MenuFullScreen");
      await Until(page, () => document.fullscreenElement === document.documentElement);
      await page.click("#MenuFullScreen");
      await Until(page, () => document.fullscreenElement === null);
      assert.deepEqual(asked(), ["closeFullscreen ", "fullScreen ", "closeFullscreen "]);
      await cdp.detach();
      s.done.push("Menu MenuFullScreen");

      // The menu: the pages are reached above; the reload last.
      await page.click("#MenuRefresh");
      await page.waitForSelector("#MainMenuItems", { timeout: 60000 });
      s.done.push("Menu MenuRefresh");
    }
    console.log("operated " + s.done.length + " controls: " + s.done.join(", "));
    // No error line the sweep did not provoke, in the page's console or the program's log.
    const provoked = [
      // The pair typed over the confirmed one, refused by the exchange.
      /Account\.cpp:\d+: ОШИБКА!!!( Request: GET https:\/\/localhost:\d+\/api\/v3\/account\?| {2}ответа с кодом состояния: 401$| {2}тело ответа: \{"code":-2014,"msg":"API-key format invalid\."\})/,
      // The sweep switches an output's prediction on and previews and normalises it before its
      // curves are fitted: the backend logs the empty curves and the missing data.
      /NN_Normalization\.cpp:\d+: ОШИБКА!!! Px=\[\] Py=\[\] $/,
      /WebApplicationTrain\.cpp:\d+: ОШИБКА!!! No data$/,
      /(NN_AutoFit|NN_ToolsOutput|WebApplicationTrain)\.cpp:\d+: ОШИБКА!!! Invalid data$/,
      // The heat map of a set without a search result says so, in the words the page is given.
      /^ОШИБКА!!!\. Нет данных\. Matrix=null$/,
    ];
    const consoleErrors = page.consoleLines.filter((l) => /ОШИБКА|Error|error/.test(l) && !provoked.some((re) => re.test(l)));
    const logErrors = b.lines.filter((l) => l.startsWith("log ") && l.includes("ОШИБКА") && !provoked.some((re) => re.test(l)));
    assert.deepEqual({ idle: s.idle.filter((n) => !Idle.some((re) => re.test(n))), faults: s.faults, page: [...errors, ...consoleErrors], log: logErrors },
      { idle: [], faults: [], page: [], log: [] });
    // The controls found: the whole sweep's, or its part's (of the six above).
    const least = Part().n === 1 ? 60 : Part().n === 6 ? [20, 12, 12, 5, 12, 12][Part().k] : 0;
    assert.ok(s.done.length > least, String(s.done.length));
  } finally {
    if (page) await page.close();
    await browser.close();
    await b.stop();
  }
});
