"use strict";
// A long page test run in parts, each a test of its own that ends well within its limit on a
// slow machine: WEB_PART="k/n" takes the k-th of n shares of the file's cases (the i-th case,
// counted from 0 in the order they come, when i % n == k - 1); without it, all of them.

function Part() {
  const v = process.env.WEB_PART || "";
  if (v === "") return { k: 0, n: 1 };
  const m = /^(\d+)\/(\d+)$/.exec(v);
  if (!m || Number(m[1]) < 1 || Number(m[1]) > Number(m[2])) throw new Error('WEB_PART="' + v + '" is not a part such as "1/3"');
  return { k: Number(m[1]) - 1, n: Number(m[2]) };
}

// Whether the i-th case belongs to this run.
function InPart(i) {
  const { k, n } = Part();
  return i % n === k;
}

// node:test's test, whose cases outside this run's part are skipped, saying so.
function PartTest(test) {
  let i = 0;
  return (name, ...rest) => {
    const options = rest.length > 1 ? rest[0] : {};
    const fn = rest[rest.length - 1];
    const mine = InPart(i++);
    return test(name, mine ? options : { ...options, skip: "in part " + (((i - 1) % Part().n) + 1) + " of " + Part().n }, fn);
  };
}

module.exports = { Part, InPart, PartTest };
