"use strict";
// The page's classic scripts run in one fresh context, as the start page loads them (no DOM), with
// the real timers: the shared loader of tests/Web with script names without ".js".
const { loadScripts, ScriptDir } = require("../load_script.js");

// A context holding the globals of the named scripts (file names without ".js"), loaded in order.
function LoadScripts(names) {
  const context = loadScripts(names.map((n) => n + ".js"), { performance, setTimeout, clearTimeout });
  context.logged = context.__logs;
  return context;
}

module.exports = { LoadScripts, ScriptDir };
