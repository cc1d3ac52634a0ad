"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { LoadScripts, ScriptDir } = require("./support/load.js");

const dicts = () => LoadScripts(["Initialization", "ru", "en"]);

test("ru and en hold the same keys in the same order, ru first, en set last", () => {
  const c = dicts();
  assert.deepEqual(Object.keys(c.G.L), ["ru", "en"]);
  assert.equal(c.G.S.L, "en");
  const ru = Object.keys(c.G.L.ru);
  const en = Object.keys(c.G.L.en);
  assert.deepEqual(en, ru);
  assert.equal(ru.length, 399);
  for (const lang of ["ru", "en"])
    for (const k of ru) assert.equal(typeof c.G.L[lang][k], "string", lang + "." + k);
});

test("composed and space-ended texts", () => {
  const { G } = dicts();
  assert.equal(G.L.ru.tt042, "Не определено " + G.L.ru.Action + " (" + G.L.ru.Buy + " | " + G.L.ru.Sell + ")");
  assert.equal(G.L.en.tt042, "Undefined " + G.L.en.Action + " (" + G.L.en.Buy + " | " + G.L.en.Sell + ")");
  for (const k of ["g33", "g34", "g35", "nnl084", "nnl085", "nnl086", "nnv010", "nnv021", "nnv030", "nnv040"])
    for (const lang of ["ru", "en"]) assert.ok(G.L[lang][k].endsWith(" "), lang + "." + k);
  assert.ok(G.L.ru.to014.endsWith(" "));
  assert.equal(G.L.ru.ca12, "Закрыть приложение");
  assert.equal(G.L.en.ta0411, "Allocated funds for auto-trading insufficient to create order.");
});

// Every key a page script looks up, in any of the forms the scripts use.
function KeysAskedFor() {
  const keys = new Map();
  const forms = [/\b(?:Txt|DictText)\(\s*"([A-Za-z0-9_]+)"\s*\)/g, /\bTxtWith\(\s*"([A-Za-z0-9_]+)"\s*,/g, /G\.L\[G\.S\.L\]\.([A-Za-z0-9_]+)/g, /G\.L\[G\.S\.L\]\[\s*"([A-Za-z0-9_]+)"\s*\]/g];
  for (const f of fs.readdirSync(ScriptDir)) {
    if (!f.endsWith(".js") || f === "ru.js" || f === "en.js") continue;
    const text = fs.readFileSync(path.join(ScriptDir, f), "utf8");
    for (const re of forms) for (const m of text.matchAll(re)) keys.set(m[1], f);
  }
  const index = fs.readFileSync(path.join(ScriptDir, "..", "index.html"), "utf8");
  for (const re of forms) for (const m of index.matchAll(re)) keys.set(m[1], "index.html");
  // Looked up through a variable: the menu items, the duration units, the interval editor's
  // labels, the close question's lines.
  for (const k of ["m1", "m2", "m3", "Year", "Years", "Day", "Hour", "Minute", "Second", "Millisecond", "Interval", "bsi010", "bsi020",
    "Duration", "ca10", "ca11", "ca12"]) keys.set(k, "(by variable)");
  // The words of the backend's refusals, by reason.
  for (let i = 0; i <= 15; i++) keys.set("nnr" + String(i).padStart(2, "0"), "(by variable)");
  keys.set("nnr20", "(by variable)");
  // The notices of what could not be stored or read: the causes, the saves, the files.
  for (const k of ["dbs01", "dbs02", "dbs03", "dbs04", "dbs11", "dbs12", "dbs13", "dbs14", "dbs20", "dbs21", "dbs30", "dbs31",
    "dbs32", "dbs33", "dbs34", "dbs35"]) keys.set(k, "(by variable)");
  return keys;
}

test("no key the scripts ask for is missing in either dictionary", () => {
  const { G } = dicts();
  const asked = KeysAskedFor();
  assert.ok([...asked.values()].filter((f) => f !== "(by variable)").length >= 5, "the scan finds the scripts' lookups");
  for (const [key, file] of asked)
    for (const lang of ["ru", "en"]) assert.ok(Object.prototype.hasOwnProperty.call(G.L[lang], key), lang + " lacks " + key + " (" + file + ")");
});

test("markup only where the dictionaries put it", () => {
  const { G } = dicts();
  for (const lang of ["ru", "en"])
    for (const [k, v] of Object.entries(G.L[lang])) {
      const tags = v.match(/<[^>]*>/g) || [];
      for (const t of tags) assert.match(t, /^<(br|b|\/b)>$/, lang + "." + k + ": " + t);
    }
});

// Every attention code the trading engine can put into the bot's list: the named constants of
// its header and the bare codes its start checks push.
function EngineAttentionCodes() {
  const dir = path.join(ScriptDir, "..", "..", "trading");
  const named = new Map();
  const codes = new Set();
  const files = fs.readdirSync(dir).filter((f) => /^Engine.*\.(h|cpp)$/.test(f));
  const texts = files.map((f) => fs.readFileSync(path.join(dir, f), "utf8"));
  for (const t of texts) for (const m of t.matchAll(/constexpr int (kAttention\w+) = (\d+);/g)) named.set(m[1], Number(m[2]));
  for (const t of texts)
    for (const m of t.matchAll(/(?:AttentionCode\.push_back|\bAttention)\(\s*(\w+)\s*\)/g)) {
      if (/^\d+$/.test(m[1])) codes.add(Number(m[1]));
      else if (named.has(m[1])) codes.add(named.get(m[1]));
      else if (m[1] === "code") continue; // the adder's own parameter
      else assert.fail("attention code " + m[1] + " is neither a number nor a named code");
    }
  for (const v of named.values()) codes.add(v);
  return [...codes].sort((a, b) => a - b);
}

test("every attention code the engine can send has a text in both dictionaries", () => {
  const c = LoadScripts(["Initialization", "ru", "en", "Tools", "PageTrade"]);
  const codes = EngineAttentionCodes();
  for (const k of [100, 1100, 1200, 1300, 1400]) assert.ok(codes.includes(k), "the scan finds code " + k);
  for (const lang of ["ru", "en"]) {
    c.G.S.L = lang;
    const shown = new Set();
    for (const code of codes) {
      const text = c.AttentionText(code);
      assert.notEqual(text, String(code), lang + ": code " + code + " has no text");
      assert.ok(Object.values(c.G.L[lang]).includes(text), lang + ": code " + code);
      shown.add(text);
    }
    assert.equal(shown.size, codes.length, lang + ": two codes share a text");
    assert.equal(c.AttentionText(1250), "1250", "a code without a text shows as the number");
  }
});
