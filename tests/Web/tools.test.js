"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const vm = require("node:vm");
const { LoadScripts } = require("./support/load.js");

function Page(lang) {
  const c = LoadScripts(["Initialization", "Tools", "ru", "en"]);
  c.G.S.L = lang;
  return c;
}

test("input filters undo bad keystrokes and shorten pasted text from its end", () => {
  const c = Page("en");
  const cases = [
    ["AutoVerificationNumberInt", "12a", "12"],
    ["AutoVerificationNumberInt", "1.5", "1"],
    ["AutoVerificationNumberInt", "x", "0"],
    ["AutoVerificationNumberInt", "", ""],
    ["AutoVerificationNumberNegative", "-3x", "-3"],
    ["AutoVerificationNumberNegative", "-2,5", "-2.5"],
    ["AutoVerificationNumberNegative", "3-", "3"],
    ["AutoVerificationNumber", "3,5", "3.5"],
    ["AutoVerificationNumber", "3.5.", "3.5"],
    ["AutoVerificationNumber", "3.5,", "3.5"],
    ["AutoVerificationNumber", "3;", "3"],
    ["AutoVerificationNumber", "-1", "0"],
    ["AutoVerificationNumber", ".5", ".5"],
  ];
  for (const [filter, typed, left] of cases) {
    const field = { value: typed };
    c[filter](field);
    assert.equal(field.value, left, filter + "(" + typed + ")");
  }
});

test("number fields: what a keystroke may leave in the field, and the number its text stands for", () => {
  const c = Page("en");
  const keep = [
    // kind, before, after the keystroke, kept
    ["Float", "0", "0.", "0."],
    ["Float", "0.0", "0.01", "0.01"],
    ["Float", "", "", ""],
    ["Float", "3", "3,", "3."],
    ["Float", "3.5", "3.5.", "3.5"],
    ["Float", "3", "3x", "3"],
    ["Float", "3", "-3", "3"],
    ["Float", "1", "1e", "1e"],
    ["Float", "1e-", "1e-7", "1e-7"],
    ["Int", "2", "2.", "2."],
    ["Int", "4", "4x", "4"],
    ["Signed", "", "-", "-"],
    ["Signed", "-2", "-2,5", "-2.5"],
    ["Signed", "3", "3-", "3"],
  ];
  for (const [kind, before, after, kept] of keep) assert.equal(c.NumberFieldKeep(kind, before, after), kept, `${kind} ${before} -> ${after}`);
  const value = [["0.01", 0.01], [" 12 ", 12], ["3,5", 3.5], [".5", 0.5], ["5.", 5], ["-2.5", -2.5], ["1e-7", 1e-7],
    ["", undefined], ["-", undefined], [".", undefined], ["2e", undefined], ["1e999", undefined], ["0x10", undefined]];
  for (const [text, v] of value) assert.equal(c.NumberFieldValue(text), v, JSON.stringify(text));
  assert.equal(c.NumberFieldText(1e-7), "0.0000001");
  assert.equal(c.NumberFieldText(NaN), "");
  assert.equal(c.NumberFieldText(undefined), "");
});

test("durations in both languages", () => {
  const en = Page("en");
  const h = 3600000, m = 60000, s = 1000, d = 86400000;
  const cases = [
    [0, "0ms"],
    [h + 2 * m + 5 * s, "1h 2m 5s "],
    [1500, "1s 500ms"],
    [31 * d, "31d 0h 0m 0s "],
    [-1500, "- 1s 500ms"],
    [2 * 365 * d + d, "2y 1d 0h 0m 0s "],
    [6 * 365 * d, "6y 0d 0h 0m 0s "],
    [40 * s, "40s "],
  ];
  for (const [ms, text] of cases) assert.equal(en.DurationMsToDate(ms), text, String(ms));
  const ru = Page("ru");
  assert.equal(ru.DurationMsToDate(h + 2 * m + 5 * s), "1ч 2м 5с ");
  assert.equal(ru.DurationMsToDate(2 * 365 * d), "2г 0д 0ч 0м 0с ");
  assert.equal(ru.DurationMsToDate(5 * 365 * d), "5л 0д 0ч 0м 0с ");
  assert.equal(ru.DurationMsToDate(250), "250мс");
  assert.equal(en.DurationMsToDateN(0, 2), 0);
  assert.equal(en.DurationMsToDateN(d + 3 * h + 4 * m, 2), "1d 3h ");
  assert.equal(en.DurationMsToDateN(1500, 3), "1s 500ms");
  assert.equal(en.DurationMsToDateN(1500, 1), "1s ");
});

test("number texts and rounding", () => {
  const c = Page("en");
  for (const [n, out] of [[1.234, 1.2], [123.4, 123], [0.0123, 0], [-1.23, -1], [1234, 1234], [1.1e-10, 0], [12, 12], [0.5, 0.5]])
    assert.equal(c.NumToFormatN(n, 3), out, String(n));
  for (const [n, out] of [[1.2e5, "120000"], [1.5e-7, "0.00000015"], [12.5, "12.5"], [-2.5e-7, "-0.00000025"], [1e21, "1000000000000000000000"]])
    assert.equal(c.EToFormatStr(n), out, String(n));
  assert.equal(c.NumToMultiplicity(61000, 60000, 0), 60000);
  assert.equal(c.NumToMultiplicity(61000, 60000, 1), 120000);
  assert.equal(c.NumToMultiplicity(61000, 60000, -1), 60000);
  assert.equal(c.NumToMultiplicity(90000, 60000, 0), 120000);
  assert.equal(c.NumToMultiplicity(61000, 60000, 2), 61000);
  assert.ok(c.logged.includes("ОШИБКА!!! "));
  assert.equal(c.RoundingToN(2.345, 2), 2.35);
  assert.equal(c.RoundingToN(-2.5, 0), -2);
  assert.equal(c.RoundingToN("abc", 2), "abc");
  assert.equal(c.RoundingToN("1.25", 1), 1.3);
  assert.equal(c["СonvertRangeNumber"](50, -100, 100, 0, 1), 0.75);
});

test("dates: the written form reads back as local time", () => {
  const c = Page("en");
  const t = new Date(2025, 0, 2, 3, 4, 5).getTime();
  assert.equal(c.UnixToDateF(t), "2025.01.02 03:04:05");
  assert.deepEqual({ ...c.UnixToDate(t) }, { date: "2025.01.02", time: "03:04:05" });
  assert.equal(c.DateToUnix("2025.01.02 03:04:05"), t);
  assert.ok(Number.isNaN(c.DateToUnix("not a date")));
});

test("lists and tables", () => {
  const c = Page("en");
  assert.deepEqual([...c.UniqueValuesArray([3, 1, 3, 2, 1])], [3, 1, 2]);
  const arr = [1, 2, 1];
  assert.equal(c.ArrDelete(arr, 1), arr);
  assert.deepEqual([...arr], [2, 1]);
  assert.equal(c.Translation("b", ["a", "b"], ["x", "y"]), "y");
  assert.equal(c.Translation("x", ["a", "b"], ["x", "y"]), "a");
  assert.equal(c.Translation("q", ["a"], ["x"]), undefined);
  assert.equal(c.ObjectIsEmpty({}), true);
  assert.equal(c.FromPow(c.ToPow(0.5, 3), 3).toFixed(12), "0.500000000000");
  // Names from outside are ordinary keys of the page's tables.
  const t = c.NewTable();
  t["__proto__"] = 1;
  t["constructor"] = 2;
  assert.deepEqual(Object.keys(t), ["__proto__", "constructor"]);
  const copy = c.ToTable(JSON.parse('{"__proto__": {"polluted": true}, "BTCUSDT": 1}'));
  assert.equal(copy.polluted, undefined);
  assert.equal(({}).polluted, undefined);
  assert.deepEqual(Object.keys(copy), ["__proto__", "BTCUSDT"]);
});

test("themes: three palettes, any other name logs and falls back to gray", () => {
  const c = LoadScripts(["Initialization"]);
  c.SetTheme("black");
  assert.equal(c.G.D.C.FonSite, "hsl(0,0%,0%)");
  assert.equal(c.G.S.GUI_Theme, "black");
  c.SetTheme("bright");
  assert.equal(c.G.D.C.TWin, "hsl(0,0%,35%)");
  for (const bad of ["", "neon", undefined]) {
    c.SetTheme(bad);
    assert.equal(c.G.D.C.FonSite, "hsl(0,0%,50%)");
    assert.equal(c.G.S.GUI_Theme, bad);
    assert.ok(c.logged.includes("  ОШИБКА!!! Theme=" + bad));
  }
  assert.equal(c.G.D.C.Palette.length, 13);
  assert.equal(c.G.D.C.Buy, "rgb(100,50,50)");
});

test("a history fetch's progress: share of the range from the first page to now, days to go", () => {
  const c = Page("en");
  const MIN = 60000, DAY = 1440 * MIN;
  const now = Date.UTC(2026, 0, 1);
  const start = now - 100 * DAY;
  const first = start + 999 * MIN;
  const cases = [
    // [last page's newest candle, percent, days to go]
    [first, 0, 100],
    [start + 25 * DAY, 25, 75],
    [start + 50 * DAY + 1, 50, 50],
    [now - MIN, 100, 0],
    [now, 100, 0],
  ];
  for (const [last, percent, days] of cases)
    assert.deepEqual({ ...c.FetchProgress(first, last, now) }, { percent, days }, String((last - start) / DAY));
  // One page reaching now is the whole range.
  assert.deepEqual({ ...c.FetchProgress(now - MIN, now - MIN, now) }, { percent: 100, days: 0 });
});

test("a history fetch's pages: a slow one goes on with its fetch; one after a fetch that reached now, or from before it, starts anew", () => {
  const c = LoadScripts(["Initialization", "Tools", "ReadWS", "ru", "en", "Application"]);
  const MIN = 60000, DAY = 1440 * MIN;
  const now = Date.UTC(2026, 0, 1);
  let clock = now;
  vm.runInContext("Date.now = () => __clock()", Object.assign(c, { __clock: () => clock }));
  const note = (time, after) => {
    clock += after;
    c.NoteFetchProgress({ Name1: "Price", Name2: "ETHUSDT", Time: time });
    return [c.G.Fetch.ETHUSDT.First, c.G.Fetch.ETHUSDT.Last];
  };
  const first = now - 30 * DAY;
  assert.deepEqual(note(first, 0), [first, first]);
  assert.deepEqual(note(first + DAY, 100), [first, first + DAY]);
  // A page that took a minute (a loaded machine, an exchange that makes the program wait).
  assert.deepEqual(note(first + 2 * DAY, MIN), [first, first + 2 * DAY]);
  // The last page: the minute still open when it came.
  assert.deepEqual(note(now + MIN, 100), [first, now + MIN]);
  // The next fetch, after the one that reached now.
  assert.deepEqual(note(now + 10 * MIN, 9 * MIN), [now + 10 * MIN, now + 10 * MIN]);
  // One from before what was fetched: the history was deleted meanwhile.
  assert.deepEqual(note(now - 5 * DAY, 100), [now - 5 * DAY, now - 5 * DAY]);
});

test("the menu's fetch line: shown while a fetch goes on, gone once it reached now, even when a minute turns before it is drawn", () => {
  const c = LoadScripts(["Initialization", "Tools", "ReadWS", "ru", "en", "Application"]);
  c.G.S.L = "en";
  const MIN = 60000, DAY = 1440 * MIN;
  let clock = Date.UTC(2026, 0, 1, 12, 0, 59);
  vm.runInContext("Date.now = () => __clock(); MenuFetchLine = { textContent: '', style: {} }", Object.assign(c, { __clock: () => clock }));
  const shown = () => vm.runInContext("MenuFetchLine.style.display === 'none' ? '' : MenuFetchLine.textContent", c);
  try {
    c.NoteFetchProgress({ Name1: "Price", Name2: "ETHUSDT", Time: clock - 10 * DAY });
    assert.equal(shown(), c.TxtWith("lp020", "ETHUSDT", 6, 10));
    // The last page: the minute open when it came. The next minute starts before the menu is drawn.
    c.NoteFetchProgress({ Name1: "Price", Name2: "ETHUSDT", Time: clock - 59000 });
    assert.equal(shown(), "");
    clock += 2000;
    c.MenuFetchShow();
    assert.equal(shown(), "");
  } finally {
    vm.runInContext("clearTimeout(MenuFetchShow.timer)", c);
  }
});
