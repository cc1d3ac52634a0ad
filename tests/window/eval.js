"use strict";
// Scripts run in the window's page through the test backend's "eval" command.
const assert = require("node:assert/strict");

async function Eval(b, script) {
  return (await b.command("eval " + script, "eval")).slice(5);
}

// Runs a script that ends the program: the window may close before the script's answer is
// written, so only the exit is awaited.
function EvalToExit(b, script) {
  b.proc.stdin.write("eval " + script + "\n");
  return b.exited;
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
