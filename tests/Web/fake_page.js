'use strict';
// A page of fake elements and stand-ins for the widget kit, enough for the
// chart scripts to build their frames, draw and take mouse events in node.
// Elements keep the position and size the kit was given; canvases record
// their drawing calls.

const { loadCharts, recordingContext } = require('./chart_fixture.js');

class FakeElement {
  constructor(tag) {
    this.tagName = tag;
    this.children = [];
    this.style = {};
    this.parentNode = null;
    this.t = 0; this.l = 0; this.w = 0; this.h = 0; this.frame = 0;
    this.textContent = '';
  }
  get firstChild() { return this.children[0] || null; }
  appendChild(c) { c.parentNode = this; this.children.push(c); return c; }
  removeChild(c) {
    const i = this.children.indexOf(c);
    if (i >= 0) this.children.splice(i, 1);
    c.parentNode = null;
    return c;
  }
  querySelector(tag) {
    for (const c of this.children) {
      if (c.tagName === tag) return c;
      const d = c.querySelector(tag);
      if (d) return d;
    }
    return null;
  }
  getContext() {
    if (!this.ctx) {
      this.ctx = recordingContext();
      this.ctx.canvas = this;
    }
    return this.ctx;
  }
  addEventListener() {}
  getBoundingClientRect() { return { width: this.w, height: this.h }; }
}

function num(v) { return typeof v === 'number' ? v : 0; }

function place(tag, P, S, inDiv, frame = 0) {
  const e = new FakeElement(tag);
  e.t = num(P[0]); e.l = num(P[2]); e.w = num(S[0]); e.h = num(S[1]); e.frame = frame;
  if (inDiv) inDiv.appendChild(e);
  return e;
}

function kit() {
  const icon = () => [10, 10];
  const k = {
    document: { onmousemove: null, onmouseup: null, oncontextmenu: null },
    Container: (P, S, inDiv) => place('div', P, S, inDiv),
    FrameContainer: (P, S, color, inDiv) => place('div', P, S, inDiv, 1),
    WindowContainer: (P, S, inDiv) => place('div', P, S, inDiv, 1),
    ContainerCanvas: (P, S, inDiv) => {
      const e = place('canvas', P, S, inDiv);
      e.width = S[0]; e.height = S[1];
      return e;
    },
    TextSimple: (P, S, c, f, st, content, inDiv) => place('div', P, S, inDiv),
    TextSimpleA: (P, S, c, f, st, al, content, inDiv) => place('div', P, S, inDiv),
    TextSimpleClick: (P, S, c, f, st, content, inDiv) => place('div', P, S, inDiv),
    ImageSVG: (P, S, f, inDiv) => place('svg', P, S, inDiv),
    ImageFrameSVG: (P, S, f, bg, p, inDiv) => place('svg', P, S, inDiv, 1),
    CheckBox: (P, S, on, fn, inDiv) => { const e = place('div', P, S, inDiv); e.fnOn = fn; return e; },
    ScrollBar: (P, len, dir, move, inDiv) => { const e = place('div', P, [len, 9], inDiv); e.move = move; return () => {}; },
    ModDivScrollV: (inDiv) => {
      const e = place('div', [0, '', 0, ''], [inDiv.w - 2 - 9, inDiv.h - 2], inDiv);
      e.UpdateScroll = () => {};
      return e;
    },
    ListSelect: (P, S, sel, list, inDiv) => place('div', P, S, inDiv),
    GetDivSizeContent: (e) => ({ w: e.w - 2 * e.frame, h: e.h - 2 * e.frame }),
    GetDivPS_Viewport: (e) => {
      let t = 0, l = 0;
      for (let p = e; p; p = p.parentNode) { t += p.t + (p === e ? 0 : p.frame); l += p.l + (p === e ? 0 : p.frame); }
      return { t, l, w: e.w, h: e.h };
    },
    SVG_Plus: icon,
    Px: (v) => Math.round(v) + 'px',
    Operable: (e) => e,
  };
  for (const n of ['Box', 'Line', 'LineSeparated', 'Kline', 'Dot', 'Vector', 'MinMax', 'Interval']) k['SVG_Chat' + n] = icon;
  for (const n of ['MLP', 'GRU', 'LSTM', 'Autoencoder', 'IN', 'OUT']) k['SVG_NN_' + n] = icon;
  return k;
}

// Chart scripts on a fake page with a chart area of w × h.
function loadPage(w = 1920, h = 1000) {
  const c = loadCharts(kit());
  c.G.C.DivContainer = place('div', [0, '', 0, ''], [w, h], null);
  return c;
}

function walk(e, f) {
  f(e);
  for (const ch of e.children) walk(ch, f);
}

module.exports = { loadPage, FakeElement, walk };
