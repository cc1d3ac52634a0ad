"use strict";
// The NN page as its user reads it, in headless Chromium against the program's own handlers:
// the trigger heat map of a matrix whose incomes lie on both sides of zero, and a refused save's
// note, where it stands and in which words, on the Russian page at two window sizes.
const test = require("node:test");
const assert = require("node:assert/strict");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until, TypeInto } = require("../support/browser.js");

let browser;

test.before(async () => {
  browser = await LaunchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
});

// A backend with stored ETHUSDT candles served to "Price" and a small set of that pair; the page
// has run the start-up chain, switched to Russian on the Settings page as a user does, and shows
// the set on the NN page.
async function Started(name) {
  const b = await Backend.start({ args: ["--candles", "3000", "--symbol", "ETHUSDT"] });
  assert.equal(await b.command("price-from-store", "ok"), "ok");
  assert.equal(await b.command("nn-set " + name, "nn-set"), "nn-set ok");
  const page = await OpenPage(browser, b.url);
  await page.waitForSelector("#TradeBot", { timeout: 60000 });
  if (await page.evaluate(() => G.S.L !== "ru")) {
    await page.click("[data-page=Settings]");
    await page.click("#SettingsTabGeneral");
    await page.click("#SettingsLanguage");
    await page.locator("#SettingsLanguage > div", { hasText: /^ru$/ }).click();
    await Until(page, () => G.S.L === "ru");
  }
  await page.click("[data-page=NN]");
  await page.waitForSelector(`#NNList [data-nn="${name}"]`);
  await page.click(`#NNList [data-nn="${name}"]`);
  await Until(page, (n) => G.Page.NN.SelectNameNN === n && G.NN.N[n] && document.getElementById("NNTabs"), name);
  return { b, page };
}

async function Stop({ b, page }) {
  if (page) await page.close();
  if (b) await b.stop();
}

// A 10 × 10 matrix: incomes from -82.4 to +24.5 across the cells, none 0.
function Matrix() {
  const rows = [];
  for (let i = 0; i < 10; i++) {
    const row = [];
    for (let j = 0; j < 10; j++) {
      const t = (i * 10 + j) / 99;
      row.push({ TriggerBuy: -10 * (i + 1), TriggerSale: 10 * (j + 1), Income: -82.4 + t * (24.5 + 82.4) + (t === 0 || t === 1 ? 0 : 0.01), NOrder: 5, NTS: 1 });
    }
    rows.push(row);
  }
  return rows;
}

test("Trigger tab: a heat map whose incomes span zero runs from green to red", async () => {
  const name = "Heat";
  const s = await Started(name);
  const { b, page } = s;
  try {
    // The set as a finished search leaves it.
    const stored = await page.evaluate((n) => JSON.parse(JSON.stringify(G.NN.N[n].Set)), name);
    assert.ok(await b.send({ Type: "NNLoad_R", NNSet: { ...stored, TriggerAlgorithm: "TradingSession", TriggerTSMatrixSize: 10, TriggerTSMatrix: Matrix() } }));
    await Until(page, (n) => Array.isArray(G.NN.N[n].Set.TriggerTSMatrix) && document.querySelector("[data-tab=Trigger]"), name);
    await page.click("[data-tab=Trigger]");
    await Until(page, () => typeof ChartMatrixCurrent === "object" && ChartMatrixCurrent && ChartMatrixCurrent.Canvas.isConnected);
    // The red of every cell at its centre, as drawn.
    const reds = await page.evaluate(() => {
      const m = ChartMatrixCurrent, ctx = m.Canvas.getContext("2d");
      const out = [];
      for (let i = 0; i < m.Matrix.length; i++) {
        for (let j = 0; j < m.X.Levels.length; j++) {
          // The cells of the last column and row reach past the shown range: their visible part.
          const clamp = (v, n) => Math.min(n - 2, Math.max(1, v));
          const x = clamp(Math.round(m.X.Kpx * ((m.X.Edges[j] + m.X.Edges[j + 1]) / 2 - m.X.Min)), m.W);
          const y = clamp(Math.round(m.H - m.Y.Kpx * ((m.Y.Edges[i] + m.Y.Edges[i + 1]) / 2 - m.Y.Min)), m.H);
          const d = ctx.getImageData(x, y, 1, 1).data;
          if (d[2] !== 0 || d[0] + d[1] !== 255) return { off: [i, j, Array.from(d)] };
          out.push(d[0]);
        }
      }
      return { reds: out, limits: [m.MinLimit, m.MaxLimit] };
    });
    assert.ok(reds.reds, JSON.stringify(reds));
    assert.deepEqual(reds.limits, [-82.4, 24.5]);
    const r = reds.reds;
    assert.ok(Math.min(...r) <= 5, "a green end: " + JSON.stringify(r));
    assert.ok(Math.max(...r) >= 250, "a red end: " + JSON.stringify(r));
    assert.ok(r.filter((v, i) => r.indexOf(v) === i).length >= 20, "a spread of colours: " + JSON.stringify(r));
  } finally {
    await Stop(s);
  }
});

// Where a note stands against the page: inside the view and one of the two windows, clear of
// every tab name, its text not cut.
function NoteRead(page) {
  return page.evaluate(() => {
    const n = document.getElementById("NNRefused");
    if (!n) return { none: true };
    const r = n.getBoundingClientRect();
    const inside = (w) => { const b = w.getBoundingClientRect(); return r.left >= b.left && r.right <= b.right && r.top >= b.top && r.bottom <= b.bottom; };
    const over = [...document.querySelectorAll("[data-tab]")].filter((t) => {
      const b = t.getBoundingClientRect();
      return r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom;
    }).map((t) => t.dataset.tab);
    return {
      text: n.textContent, over: over, window: inside(document.getElementById("NNSet")) ? "NNSet" : inside(document.getElementById("NNList")) ? "NNList" : "",
      cut: n.scrollHeight > n.clientHeight + 1 || n.scrollWidth > n.clientWidth + 1, view: r.right <= innerWidth && r.bottom <= innerHeight && r.width > 0,
    };
  });
}

function AssertReadable(note, text, where) {
  assert.equal(note.text, text, where);
  assert.deepEqual(note.over, [], where + ": over the tab names");
  assert.notEqual(note.window, "", where + ": outside its windows " + JSON.stringify(note));
  assert.equal(note.cut, false, where + ": its text cut");
  assert.equal(note.view, true, where);
}

test("a refused save: the reason in the page's words, beside the set where it can be read, at 1920 and 1024 px", async () => {
  const name = "Refused";
  const s = await Started(name);
  const { b, page } = s;
  try {
    const ru = await page.evaluate(() => G.L.ru);
    // A run started meanwhile elsewhere: the backend refuses the typed change.
    assert.equal(await b.command("training " + name, "ok"), "ok");
    await page.click("[data-tab=InputOutput]");
    await page.waitForSelector("#NNInPoints");
    const points = await page.evaluate(() => NNSelectedSet().In_Points);
    await TypeInto(page, "#NNInPoints", String(points + 1));
    await Until(page, () => document.getElementById("NNRefused") !== null);
    AssertReadable(await NoteRead(page), ru.nnr01, "training");

    // Beyond a bound (a copy the page's own fields would not make): the field's label on its tab
    // and the bounds, in Russian.
    assert.equal(await b.command("training -", "ok"), "ok");
    // The stored set, as the refusal sends it back, is the one shown.
    await Until(page, (p) => NNSelectedSet().In_Points === p && document.getElementById("NNInPoints").value === String(p), points);
    await page.evaluate(() => {
      const set = JSON.parse(JSON.stringify(NNSelectedSet()));
      set.In_Capture = 2000000;
      NNSave(set);
    });
    const bound = ru.nnr02.replace("{0}", ru.nndp041).replace("{1}", "2000000").replace("{2}", String(points + 1)).replace("{3}", "1000000");
    await Until(page, (t) => { const n = document.getElementById("NNRefused"); return n && n.textContent === t; }, bound)
      .catch(async (e) => { throw new Error(e.message + " shown: " + JSON.stringify(await NoteRead(page))); });
    AssertReadable(await NoteRead(page), bound, "bound at 1920");

    // A narrow window: the tab names fill their band; the note still stands clear of them.
    await page.setViewportSize({ width: 1024, height: 768 });
    // The page is drawn anew for the narrower window once it has seen the resize.
    await Until(page, () => {
      const n = document.getElementById("NNRefused");
      return innerWidth === 1024 && n !== null && n.getBoundingClientRect().right <= innerWidth;
    });
    AssertReadable(await NoteRead(page), bound, "bound at 1024");
    await page.setViewportSize({ width: 1920, height: 1080 });
  } finally {
    await Stop(s);
  }
});
