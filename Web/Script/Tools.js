"use strict";
// Input filters, rounding, date, duration and number texts, small list and scale helpers.

const NumberPattern = /^[0-9]*([.,][0-9]*)?$/;
const NumberIntPattern = /^[0-9]*$/;
const NumberNegativePattern = /^-?[0-9]*([.,][0-9]*)?$/;

// Shortens text from its end until it matches (an emptied text becomes "0"); a decimal comma becomes a point.
function FilterNumberText(text, pattern, decimal) {
  let t = String(text);
  while (!pattern.test(t)) {
    t = t.slice(0, -1);
    if (t === "") t = "0";
  }
  if (decimal) t = t.replace(",", ".");
  return t;
}

function AutoVerificationNumber(div) {
  div.value = FilterNumberText(div.value, NumberPattern, true);
}

function AutoVerificationNumberInt(div) {
  div.value = FilterNumberText(div.value, NumberIntPattern, false);
}

function AutoVerificationNumberNegative(div) {
  div.value = FilterNumberText(div.value, NumberNegativePattern, true);
}

// Every start of a number of a number field's kind: what the field takes while it is typed in.
// An "Int" field takes a decimal too, and rounds it when it is left.
const NumberFieldPatterns = {
  Float: /^[0-9]*([.,][0-9]*)?([eE][-+]?[0-9]*)?$/,
  Int: /^[0-9]*([.,][0-9]*)?([eE][-+]?[0-9]*)?$/,
  Signed: /^-?[0-9]*([.,][0-9]*)?([eE][-+]?[0-9]*)?$/,
};

// The text a number field of kind keeps when a keystroke turns before into after: after (a
// decimal comma as a point) while it can still become a number, else before.
function NumberFieldKeep(kind, before, after) {
  const t = String(after).replace(",", ".");
  return NumberFieldPatterns[kind].test(t) ? t : before;
}

// The number a field's text stands for; undefined for a text that is none ("", "-", ".", "2e").
function NumberFieldValue(text) {
  const t = String(text).trim().replace(",", ".");
  if (!/^-?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/.test(t)) return undefined;
  const v = Number(t);
  return isFinite(v) ? v : undefined;
}

// A number as a field shows it: without an exponent, nothing for no number.
function NumberFieldText(v) {
  if (v === undefined || v === null || v === "") return "";
  if (typeof v === "number" && !isFinite(v)) return "";
  return EToFormatStr(v);
}

function RoundingToN(Value, N) {
  const v = Number(Value);
  if (typeof Value === "string" ? Value.trim() === "" || isNaN(v) : isNaN(v)) return Value;
  const p = Math.pow(10, N);
  return Math.round(v * p) / p;
}

function NumToMultiplicity(Num, Multiplicity, z) {
  const q = Num / Multiplicity;
  if (z === 0) return Math.round(q) * Multiplicity;
  if (z === 1) return Math.ceil(q) * Multiplicity;
  if (z === -1) return Math.floor(q) * Multiplicity;
  console.log("ОШИБКА!!! ");
  return Num;
}

// ---------------------------------------------------------------- exact decimals

// A decimal as an integer m and a count of decimals e (its value m / 10^e), read from a text or
// from a number's shortest text, the decimal a person sees; null for no number.
function DecimalOf(x) {
  if (typeof x === "number" && !isFinite(x)) return null;
  const t = x === undefined || x === null ? "" : String(x).trim().replace(",", ".");
  const p = /^([-+]?)(\d*)(?:\.(\d*))?(?:[eE]([-+]?\d{1,3}))?$/.exec(t);
  if (!p || (p[2] === "" && !p[3])) return null;
  const frac = p[3] || "";
  let e = frac.length - Number(p[4] || 0);
  let m = BigInt((p[2] || "0") + frac);
  if (e < 0) {
    m *= 10n ** BigInt(-e);
    e = 0;
  }
  return { m: p[1] === "-" ? -m : m, e: e };
}

// The text of m / 10^e, without an exponent.
function DecimalText(m, e) {
  const neg = m < 0n;
  let s = (neg ? -m : m).toString();
  if (e > 0) {
    s = s.padStart(e + 1, "0");
    s = s.slice(0, -e) + "." + s.slice(-e);
  }
  return (neg ? "-" : "") + s;
}

function BigGcd(a, b) {
  while (b !== 0n) [a, b] = [b, a % b];
  return a;
}

// a / b (b > 0) as an integer: z = -1 down, 1 up, 0 nearest with halves up.
function BigDivRound(a, b, z) {
  const q = a / b;
  const r = a - q * b;
  if (r === 0n) return q;
  if (z === -1) return r < 0n ? q - 1n : q;
  if (z === 1) return r > 0n ? q + 1n : q;
  return BigDivRound(2n * a + b, 2n * b, -1);
}

// a / b on the grid of the numbers with at most n decimals that are multiples of step (no step
// when it is not above 0), in direction z (as BigDivRound), exact on the decimal texts: down is
// never above the quotient, up never below it, and a quotient on the grid stays. NaN when a or b
// is no number or b is 0.
function DecimalQuotientToGrid(a, b, step, n, z) {
  const A = DecimalOf(a), B = DecimalOf(b), D = DecimalOf(step);
  if (!A || !B || B.m === 0n) return NaN;
  const byStep = D !== null && D.m > 0n;
  const e = Math.max(n, byStep ? D.e : 0);
  let g = 10n ** BigInt(e - n);
  if (byStep) {
    const d = D.m * 10n ** BigInt(e - D.e);
    g = (d / BigGcd(d, g)) * g;
  }
  let num = A.m * 10n ** BigInt(B.e + e);
  let den = B.m * 10n ** BigInt(A.e) * g;
  if (den < 0n) {
    num = -num;
    den = -den;
  }
  return Number(DecimalText(BigDivRound(num, den, z) * g, e));
}

function DecimalToGrid(x, step, n, z) {
  return DecimalQuotientToGrid(x, 1, step, n, z);
}

function Two(n) {
  return (n < 10 ? "0" : "") + n;
}

function UnixToDate(Unix_ms) {
  const d = new Date(Unix_ms);
  return {
    date: d.getFullYear() + "." + Two(d.getMonth() + 1) + "." + Two(d.getDate()),
    time: Two(d.getHours()) + ":" + Two(d.getMinutes()) + ":" + Two(d.getSeconds()),
  };
}

function UnixToDateF(Unix_ms) {
  const d = UnixToDate(Unix_ms);
  return d.date + " " + d.time;
}

function DateToUnix(Dt) {
  const m = /^\s*(\d{4})\.(\d{1,2})\.(\d{1,2})(?:\s+(\d{1,2}):(\d{1,2})(?::(\d{1,2}))?)?\s*$/.exec(String(Dt));
  if (!m) return Date.parse(Dt);
  return new Date(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0)).getTime();
}

// How far the fetch of a symbol's history has come, from the open times of the newest candle of
// its first page (first) and of its latest page (last): the share of the range from the first
// page's start (a page of 1000 minutes before first) to the minute open now, and the days to come.
function FetchProgress(first, last, now) {
  const start = first - 999 * 60000;
  const span = now - 60000 - start;
  const percent = span > 0 ? Math.max(0, Math.min(100, Math.floor((100 * (last - start)) / span))) : 100;
  const days = Math.max(0, Math.ceil((now - last - 60000) / 86400000));
  return { percent, days };
}

function DictText(key) {
  const d = G.L[G.S.L];
  return d && Object.prototype.hasOwnProperty.call(d, key) ? d[key] : "";
}

// Days, hours, minutes, seconds of a non-negative duration, and its milliseconds.
function DurationParts(ms) {
  const s = Math.floor(ms / 1000);
  return [
    [Math.floor(s / 86400), "Day"],
    [Math.floor((s % 86400) / 3600), "Hour"],
    [Math.floor((s % 3600) / 60), "Minute"],
    [s % 60, "Second"],
  ];
}

function DurationMsToDate(Duration_ms) {
  let ms = Number(Duration_ms);
  let out = "";
  if (ms < 0) {
    out = "- ";
    ms = -ms;
  }
  const whole = ms;
  const yearMs = 365 * 86400000;
  let written = false;
  const years = Math.floor(ms / yearMs);
  if (years > 0) {
    out += years + DictText(years <= 4 ? "Year" : "Years") + " ";
    ms -= years * yearMs;
    written = true;
  }
  for (const [n, unit] of DurationParts(ms)) {
    if (n > 0 || written) {
      out += n + DictText(unit) + " ";
      written = true;
    }
  }
  if (whole < 30000) out += Math.round(ms % 1000) + DictText("Millisecond");
  return out;
}

function DurationMsToDateN(Duration_ms, N) {
  let ms = Number(Duration_ms);
  if (ms === 0) return 0;
  let out = "";
  if (ms < 0) {
    out = "- ";
    ms = -ms;
  }
  let count = 0;
  let written = false;
  for (const [n, unit] of DurationParts(ms)) {
    if (count >= N) break;
    if (n > 0 || written) {
      out += n + DictText(unit) + " ";
      written = true;
      count++;
    }
  }
  if (ms > 0 && ms < 30000 && count < N) out += Math.round(ms % 1000) + DictText("Millisecond");
  return out;
}

function EToFormatStr(number) {
  const text = String(number);
  const m = /^(-?)(\d+)(?:\.(\d+))?e([+-]\d+)$/i.exec(text);
  if (!m) return text;
  const sign = m[1];
  const digits = m[2] + (m[3] || "");
  const point = m[2].length + Number(m[4]);
  if (point <= 0) return sign + "0." + "0".repeat(-point) + digits;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return sign + digits.slice(0, point) + "." + digits.slice(point);
}

function NumToFormatN(number, n) {
  let t = EToFormatStr(number);
  if (t.length <= n) return number;
  const intPart = t.split(".")[0];
  if (intPart.length >= n - 1) return Math.round(number);
  t = t.slice(0, n);
  return Number(t);
}

function ObjectIsEmpty(obj) {
  return Object.keys(obj).length === 0;
}

function UniqueValuesArray(Arr) {
  return Array.from(new Set(Arr));
}

function ArrDelete(Arr, VDel) {
  const i = Arr.indexOf(VDel);
  if (i >= 0) Arr.splice(i, 1);
  return Arr;
}

function GetExponent(x) {
  return Math.log10(x);
}

function ToPow(X, Base) {
  return Math.pow(X, Base);
}

function FromPow(Y, Base) {
  return Math.pow(Y, 1 / Base);
}

function Translation(Word, Dict1, Dict2) {
  let i = Dict1.indexOf(Word);
  if (i >= 0 && i < Dict2.length) return Dict2[i];
  i = Dict2.indexOf(Word);
  if (i >= 0 && i < Dict1.length) return Dict1[i];
  return undefined;
}

function СonvertRangeNumber(In, InFrom, InTo, OutFrom, OutTo) {
  return ((In - InFrom) * (OutTo - OutFrom)) / (InTo - InFrom) + OutFrom;
}

function CanvasRoundRect(context, x, y, w, h, r, FillColor, FrameColor) {
  r = Math.min(r, w / 2, h / 2);
  context.beginPath();
  context.moveTo(x + r, y);
  context.arcTo(x + w, y, x + w, y + h, r);
  context.arcTo(x + w, y + h, x, y + h, r);
  context.arcTo(x, y + h, x, y, r);
  context.arcTo(x, y, x + w, y, r);
  context.closePath();
  context.fillStyle = FillColor;
  context.fill();
  context.lineWidth = G.D.S.FrameSize;
  context.strokeStyle = FrameColor;
  context.stroke();
}

function RefreshPage() {
  console.log("RefreshPage ");
  location.reload();
}

function fullScreen(element) {
  console.log("fullScreen ");
  if (element.requestFullscreen) element.requestFullscreen();
}

function closeFullscreen() {
  console.log("closeFullscreen ");
  if (document.exitFullscreen && document.fullscreenElement) document.exitFullscreen();
}

function removeHash() {
  try {
    if (location.hash) history.replaceState(null, "", location.pathname + location.search);
  } catch (e) {
    console.log("Error removing hash:", e);
  }
}

function DelKeyGCN(Name1, Name2, Name3) {
  delete G.C.N[Name1 + Name2 + Name3];
}
