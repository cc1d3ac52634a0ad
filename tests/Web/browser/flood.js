"use strict";
// A flood of every heavy request (previews, refits, tests: each loads a set's whole candle
// history and starts workers) from the page's own socket: the process's resident memory and
// its threads stay bounded, duplicates are refused with a line, and the page is still served.
// Prints the figures measured.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { Backend } = require("../support/backend.js");
const { LaunchBrowser, OpenPage, Until } = require("../support/browser.js");

const Candles = 100000; // some 70 days of minutes
const Sets = ["F1", "F2", "F3"];
const Heavy = ["GeneratorInputData", "GeneratorOutputData", "NormalizationIn", "NormalizationOut", "TestingTrainedNN"];
const PerType = Number(process.env.FLOOD_PER_TYPE || 200);

// Resident memory (MiB) now and at its peak, and the threads, of process pid.
function Sample(pid) {
  const s = fs.readFileSync("/proc/" + pid + "/status", "utf8");
  const kb = (k) => Number((s.match(new RegExp("^" + k + ":\\s+(\\d+)", "m")) || [0, 0])[1]);
  return { rss: kb("VmRSS") / 1024, hwm: kb("VmHWM") / 1024, threads: kb("Threads") };
}

test("a flood of every heavy request leaves memory and threads bounded", async () => {
  const b = await Backend.start({ args: ["--candles", String(Candles), "--symbol", "ETHUSDT"] });
  const browser = await LaunchBrowser();
  try {
    for (const n of Sets) assert.equal(await b.command("nn-set " + n + " whole", "nn-set"), "nn-set ok");
    const page = await OpenPage(browser, b.url);
    await Until(page, () => connection && connection.readyState === 1, undefined, 60000);
    const start = Sample(b.proc.pid);
    let peak = { ...start };
    const sampler = setInterval(() => {
      try {
        const s = Sample(b.proc.pid);
        peak = { rss: Math.max(peak.rss, s.rss), hwm: Math.max(peak.hwm, s.hwm), threads: Math.max(peak.threads, s.threads) };
      } catch (e) {
        // the process is gone; the test fails below
      }
    }, 20);
    const from = b.lines.length;
    const began = Date.now();
    await page.evaluate(([types, names, n]) => {
      for (let i = 0; i < n; i++) for (const t of types) MessageSend({ Type: t, NameNN: names[i % names.length], SelectOutput: -1 });
    }, [Heavy, Sets, PerType]);

    // Every frame is either refused or run: its handling has ended, each counted as it ends.
    const frames = Heavy.length * PerType;
    const counted = () => b.lines.slice(from).filter((l) => l.startsWith("log ") && l.includes("отклонён")).length;
    const ended = async () => (await b.finished()).filter((t) => Heavy.includes(t)).length;
    for (let n = await ended(); n < frames; n = await ended()) {
      assert.ok(Date.now() - began < 240000, "the flood did not drain within 240 s: " + n + " of " + frames + " ended");
      await new Promise((r) => setTimeout(r, 200));
    }
    clearInterval(sampler);
    const seconds = (Date.now() - began) / 1000;
    const refused = counted();
    const ran = frames - refused;
    console.log(`flood: ${frames} heavy frames (${PerType} of each of ${Heavy.length} types over ${Sets.length} sets, ${Candles} candles): ` +
      `${ran} ran, ${refused} refused in ${seconds.toFixed(1)} s; resident memory ${start.rss.toFixed(0)} MiB at the start, ` +
      `peak ${Math.max(peak.rss, peak.hwm).toFixed(0)} MiB; threads ${start.threads} at the start, peak ${peak.threads}`);

    assert.ok(refused > 0 && ran > 0, "ran " + ran + ", refused " + refused);
    // At most 2 heavy requests run and 8 wait, each with its workers, and 64 handler tasks.
    assert.ok(peak.threads <= start.threads + 120, "threads " + start.threads + " -> " + peak.threads);
    assert.ok(peak.rss - start.rss < 1536, "resident memory " + start.rss.toFixed(0) + " -> " + peak.rss.toFixed(0) + " MiB");
    // The page is still served and answered: a frame only this test sends, behind the answers to
    // the flood, which a loaded machine's page takes a while to read (a chart of the whole
    // history is some seconds' decoding there). It must keep reading them.
    assert.ok(await b.send({ Type: "InfoGUI", ID: "FloodProbe", Data: 1 }), "the page's connection is gone");
    for (let handled = await page.handled(), since = Date.now(); !(await page.evaluate(() => G.I_Data.FloodProbe === 1));) {
      const now = await page.handled();
      if (now !== handled) [handled, since] = [now, Date.now()];
      // One frame of the flood's answers can hold a loaded two-core machine's page for a minute.
      assert.ok(Date.now() - since < 180000, "the page has read no frame for 180 s, " + handled + " in all");
      assert.ok(Date.now() - began < 330000, "the page has not read the answers to the flood within 330 s");
      await new Promise((r) => setTimeout(r, 200));
    }
    await page.close();
  } finally {
    await browser.close();
    await b.stop();
  }
});
