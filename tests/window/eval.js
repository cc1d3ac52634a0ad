"use strict";
// Scripts run in the window's page through the test backend's "eval" command.
const assert = require("node:assert/strict");

async function Eval(b, script) {
  return (await b.command("eval " + script, "eval")).slice(5);
}

// Runs a script that ends the program: the window may close before the script's answer is
// written, so only the exit is awaited.
async function EvalToExit(b, script, timeout = 60000) {
  b.proc.stdin.write("eval " + script + "\n");
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("the program did not end within " + timeout + " ms of " + script)), timeout);
  });
  try {
    return await Promise.race([b.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Evaluates script until it gives want, or fails with what it last gave.
async function UntilEval(b, script, want, timeout = 60000) {
  const end = Date.now() + timeout;
  let got;
  while (Date.now() < end) {
    got = await Eval(b, script);
    if (got === want) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(script + " gave " + JSON.stringify(got) + ", not " + JSON.stringify(want));
}

module.exports = { Eval, EvalToExit, UntilEval };
