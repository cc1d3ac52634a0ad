"use strict";
// The Settings page's pairs table with 3,000 symbols, in headless Chromium at 1920 x 1080: the
// tab drawn as bare row elements styled by one sheet, from the click on the tab to the table laid out, beside the same
// rows built one kit widget at a time. Prints "web pairs_table_ms=<ms>" (the median of the runs).
const { RunPageBench, OpenMainMenu } = require("./page_bench.js");

const Symbols = 3000;
const Runs = Number(process.env.WEB_BENCH_RUNS || 5);

const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

RunPageBench({}, async (b, browser) => {
  const page = await OpenMainMenu(browser, b);
  await page.evaluate((n) => {
    const si = NewTable();
    for (let i = 0; i < n; i++) {
      const base = "B" + i.toString(36).toUpperCase().padStart(4, "0");
      const quote = ["USDT", "BTC", "ETH", "BNB"][i % 4];
      si[base + quote] = { Symbol: base + quote, BaseAsset: base, QuoteAsset: quote, MinPrice: 0.01, MinQty: 0.0001, MinNotional: 5,
        StatusTRADING: i % 7 !== 0, OrderTypesLIMIT: true, PermissionsSPOT: true, BasePrecision: 8, QuotePrecision: 8,
        TickSize: 0.01, StepSize: 0.0001, BaseCommissionPrecision: 8, QuoteCommissionPrecision: 8 };
    }
    G.SI = si;
    G.S.TopSymbol = Object.keys(si).slice(0, 20);
    G.Page.Name = "Settings";
    G.Page.Settings.SelectedTab = "General";
    DrawApplication();
  }, Symbols);
  const table = [];
  const widgets = [];
  for (let i = 0; i < Runs; i++) {
    table.push(await page.evaluate((n) => {
      document.getElementById("SettingsTabGeneral").click();
      const t0 = performance.now();
      document.getElementById("SettingsTabSimbols").click();
      const rows = document.querySelectorAll("#SimbolsTable [data-on]").length;
      void document.getElementById("SimbolsTable").getBoundingClientRect().height;
      const ms = performance.now() - t0;
      if (rows !== n) throw new Error("the table has " + rows + " rows");
      return ms;
    }, Symbols));
    widgets.push(await page.evaluate(() => {
      const box = document.getElementById("SimbolsTable");
      const t0 = performance.now();
      box.replaceChildren();
      const h = G.D.S.ContFontSizeNormal;
      let y = 0;
      for (const name of Object.keys(G.SI)) {
        const si = G.SI[name];
        DemarcationLine([y, "", 0, ""], SimbolsRowW, "horizontal", box);
        y += 1;
        CheckBox([y, "", 6, ""], [h, h], G.S.TopSymbol.includes(name), () => {}, box);
        for (let i = 0; i < SimbolsColumns.length; i++) {
          const [field, left] = SimbolsColumns[i];
          const next = i + 1 < SimbolsColumns.length ? SimbolsColumns[i + 1][1] : SimbolsRowW;
          TextSimple([y, "", left, ""], [next - left - 4, h], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", si[field], box);
        }
        y += h;
      }
      void box.getBoundingClientRect().height;
      void box.lastElementChild.offsetTop;
      return performance.now() - t0;
    }));
  }
  const m = median(table);
  const w = median(widgets);
  console.log("web pairs_table_ms=" + Math.round(m) + " symbols=" + Symbols + " goal_ms=300");
  console.log("web pairs_table_widgets_ms=" + Math.round(w) + " ratio_widgets_to_table=" + (w / m).toFixed(2));
  await page.close();
});
