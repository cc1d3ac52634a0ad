"use strict";
// The page's classic scripts run in one fresh context, as the start page loads them (no DOM).
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const ScriptDir = path.join(__dirname, "..", "..", "..", "Web", "Script");

// A context holding the globals of the named scripts (file names without ".js"), loaded in order.
function LoadScripts(names) {
  const logged = [];
  const context = vm.createContext({ console: { log: (...a) => logged.push(a.join(" ")) }, performance, setTimeout, clearTimeout });
  for (const n of names) {
    const file = path.join(ScriptDir, n + ".js");
    vm.runInContext(fs.readFileSync(file, "utf8"), context, { filename: file });
  }
  context.logged = logged;
  return context;
}

module.exports = { LoadScripts, ScriptDir };
