'use strict';
// Loads the page's classic scripts into one vm context, as the page would
// load them one after another into its global scope. Console lines are kept
// in ctx.__logs; timers and animation frames are recorded, not run, so a test
// fires them itself (ctx.__frame() runs the frame the page waits for), and the page's clock
// (performance.now) moves only by ctx.__advance.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const ScriptDir = path.join(__dirname, '..', '..', 'Web', 'Script');

function loadScripts(names, globals = {}) {
  const logs = [];
  const timers = new Map();
  const frames = new Map();
  let nextId = 1;
  // The page's clock stands still unless a test moves it (ctx.__advance).
  let now = 0;
  const addTimer = (f, ms, repeat) => {
    const id = nextId++;
    timers.set(id, { f, ms, repeat });
    return id;
  };
  const ctx = {
    console: {
      log: (...a) => logs.push(a.join(' ')),
      warn: (...a) => logs.push(a.join(' ')),
      error: (...a) => logs.push(a.join(' ')),
    },
    setTimeout: (f, ms) => addTimer(f, ms, false),
    setInterval: (f, ms) => addTimer(f, ms, true),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    requestAnimationFrame: (f) => {
      const id = nextId++;
      frames.set(id, f);
      return id;
    },
    cancelAnimationFrame: (id) => frames.delete(id),
    performance: { now: () => now },
    ...globals,
  };
  vm.createContext(ctx);
  for (const name of names) {
    const file = path.join(ScriptDir, name);
    vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  }
  ctx.__logs = logs;
  ctx.__advance = (ms) => {
    now += ms;
  };
  ctx.__timers = timers;
  // Runs a recorded timer once; a one-shot timer is forgotten afterwards.
  ctx.__fire = (id) => {
    const t = timers.get(id);
    if (!t) return false;
    if (!t.repeat) timers.delete(id);
    t.f();
    return true;
  };
  // Runs the callbacks waiting for the next frame (those they ask for wait for the one after);
  // returns how many ran.
  ctx.__frame = () => {
    const due = [...frames.values()];
    frames.clear();
    for (const f of due) f(now);
    return due.length;
  };
  return ctx;
}

module.exports = { loadScripts, ScriptDir };
