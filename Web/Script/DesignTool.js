"use strict";
// The widget kit: elements created and placed at computed pixel positions in the current theme.
// Position P = [top, bottom, left, right], size S = [width, height].

// A dictionary text that holds markup (<br>, <b>). Every other content is set as plain text,
// so names from outside never become markup.
// Only this class's instances are markup, and only MarkupTxt makes them, from a dictionary key:
// no text built at run time (a symbol, a set name, an address, an exchange's text) can become
// one, and a decoded message is a plain object, so it cannot pass for one either.
class MarkupText {
  constructor(html) {
    this.html = String(html);
  }
}

function MarkupTxt(key) {
  return new MarkupText(Txt(key));
}

function SetContent(el, Content) {
  if (Content instanceof MarkupText) el.innerHTML = Content.html;
  else el.textContent = Content === undefined || Content === null ? "" : String(Content);
}

function Px(v) {
  return Math.round(v) + "px";
}

function GetViewSize() {
  return { w: document.documentElement.clientWidth, h: document.documentElement.clientHeight };
}

function GetDivPS_Parent(Div) {
  return { t: Div.offsetTop, l: Div.offsetLeft, w: Div.offsetWidth, h: Div.offsetHeight };
}

function GetDivSizeContent(Div) {
  return { w: Div.clientWidth, h: Div.clientHeight };
}

function GetDivPS_Viewport(Div) {
  const r = Div.getBoundingClientRect();
  return { t: r.top, l: r.left, w: r.width, h: r.height };
}

function ParentOf(inDiv) {
  return inDiv === "body" ? document.body : inDiv;
}

function DivCeate(Type, inDiv) {
  const el = document.createElement(Type);
  ParentOf(inDiv).appendChild(el);
  return el;
}

function ModDivPosition(TP, P, ModDiv) {
  if (TP === "A") ModDiv.style.position = "absolute";
  else if (TP === "R") ModDiv.style.position = "relative";
  else console.log("ОШИБКА!!! Позиционирование " + TP);
  const sides = ["top", "bottom", "left", "right"];
  for (let i = 0; i < 4; i++) {
    const v = P[i];
    if (typeof v === "number" && v !== 0) ModDiv.style[sides[i]] = Px(v);
  }
}

function SizeValue(v) {
  return typeof v === "number" ? Px(v) : v;
}

function ModDivSize(S, ModDiv) {
  ModDiv.style.width = SizeValue(S[0]);
  ModDiv.style.height = SizeValue(S[1]);
}

function Spacing(M) {
  return M.map((v) => (typeof v === "number" ? Px(v) : v || "0")).join(" ");
}

// Sides in the order of P: top, bottom, left, right.
function ModDivMargin(M, ModDiv) {
  ModDiv.style.margin = Spacing([M[0], M[3], M[1], M[2]]);
}

function ModDivPadding(Pd, ModDiv) {
  ModDiv.style.padding = Spacing([Pd[0], Pd[3], Pd[1], Pd[2]]);
}

function ModDivFrame(ModDiv) {
  ModDiv.style.border = G.D.S.FrameSize + "px solid " + G.D.C.Frame;
  ModDiv.style.borderRadius = G.D.S.Radius + "px";
}

function ModDivBackground(ColorBackground, ModDiv) {
  ModDiv.style.background = ColorBackground;
}

function DeleteDiv(DelDiv) {
  if (DelDiv && DelDiv.parentNode) {
    DelDiv.parentNode.removeChild(DelDiv);
    console.log("Элемент удален через parentNode.removeChild()");
  }
}

function DivText(Height, TextColor, FontSize, Style, Align, Content, ModDiv) {
  ModDiv.style.color = TextColor;
  ModDiv.style.fontFamily = G.D.S.Name;
  ModDiv.style.fontSize = Px(FontSize);
  ModDiv.style.fontStyle = Style;
  if (Align !== "") ModDiv.style.textAlign = Align;
  if (Height !== "") ModDiv.style.lineHeight = Px(Height);
  ModDiv.style.whiteSpace = "nowrap";
  SetContent(ModDiv, Content);
}

function ModEventBackground(ColorBackgroundFocus, ColorBackground, inDiv) {
  inDiv.style.background = ColorBackground;
  inDiv.addEventListener("mouseenter", () => (inDiv.style.background = ColorBackgroundFocus));
  inDiv.addEventListener("mouseleave", () => (inDiv.style.background = ColorBackground));
}

function ModEventText(ColorTextFocus, ColorText, inDiv) {
  inDiv.style.color = ColorText;
  inDiv.addEventListener("mouseenter", () => (inDiv.style.color = ColorTextFocus));
  inDiv.addEventListener("mouseleave", () => (inDiv.style.color = ColorText));
}

// A control a person reaches with Tab and works with Enter or Space as with a click. Every
// clickable element of the kit is made one here, so no control is left to the mouse alone.
function Operable(el, role) {
  el.tabIndex = 0;
  el.style.cursor = "pointer";
  if (role) el.setAttribute("role", role);
  el.addEventListener("keydown", OperableKey);
  return el;
}

function OperableKey(e) {
  if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
  e.preventDefault();
  const el = e.currentTarget;
  KeepFocus(() => el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: window })), el);
}

// Where the focus stands, as the nearest element with an id around it and its place among the
// controls inside that one: a redraw builds new elements, and the focus goes to the same place
// in them.
function FocusKey(el) {
  let a = el;
  while (a && !a.id) a = a.parentElement;
  if (!a) return undefined;
  return { id: a.id, index: Array.prototype.indexOf.call(FocusStops(a), el) };
}

function FocusStops(a) {
  return a.querySelectorAll("[tabindex='0'], input, textarea");
}

function FocusRestore(key) {
  if (!key) return;
  const a = document.getElementById(key.id);
  if (!a) return;
  const stops = FocusStops(a);
  const to = stops[key.index] || stops[0] || (a.tabIndex >= 0 ? a : undefined);
  if (to) to.focus();
}

// Runs a redraw; a focus it took off the page comes back to the same place in what it drew.
function KeepFocus(draw, el) {
  const at = el || document.activeElement;
  const key = at && at !== document.body ? FocusKey(at) : undefined;
  draw();
  const now = document.activeElement;
  if (key && (!now || now === document.body) && !at.isConnected) FocusRestore(key);
}

function Background(SizeViewW, SizeViewH) {
  const d = Container([0, "", 0, ""], [SizeViewW, SizeViewH], "body");
  ModDivBackground(G.D.C.FonSite, d);
  d.style.overflow = "hidden";
  return d;
}

function Warning(P, S) {
  const Overlay = DivCeate("div", "body");
  ModDivPosition("A", [0, "", 0, ""], Overlay);
  ModDivSize(["100%", "100%"], Overlay);
  Overlay.style.top = "0";
  Overlay.style.left = "0";
  Overlay.style.background = "rgb(0,0,0)";
  Overlay.style.opacity = "0.5";
  Overlay.style.zIndex = "1000";
  const W = WindowContainer(P, S, "body");
  W.style.zIndex = "1001";
  return { Overlay: Overlay, Warning: W };
}

// A question of Warning's holds the focus while it is open: its first control takes it, Tab and
// Shift+Tab go round its own controls only, Escape runs cancel. The returned close takes the
// question away and gives the focus back to the control that held it when the question opened
// (to its place in a redraw, when that one is gone).
function ModalFocus(win, cancel) {
  const opener = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
  const openerKey = opener ? FocusKey(opener) : undefined;
  const stops = () => Array.from(FocusStops(win.Warning));
  // On the document, so that a focus the mouse left on the overlay cannot Tab out either.
  const key = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      cancel();
      return;
    }
    if (e.key !== "Tab") return;
    e.preventDefault();
    const s = stops();
    if (s.length === 0) return;
    const i = s.indexOf(document.activeElement);
    const to = i < 0 ? (e.shiftKey ? s.length - 1 : 0) : (i + (e.shiftKey ? s.length - 1 : 1)) % s.length;
    s[to].focus();
  };
  document.addEventListener("keydown", key, true);
  const first = stops()[0];
  if (first) first.focus();
  return () => {
    document.removeEventListener("keydown", key, true);
    DeleteDiv(win.Warning);
    DeleteDiv(win.Overlay);
    if (opener && opener.isConnected) opener.focus();
    else FocusRestore(openerKey);
  };
}

// Asks before a deletion that cannot be undone: text names what goes; Cancel (or Escape) keeps
// it, Delete runs yes. The question's window and its two buttons take the ids id, id + "Cancel"
// and id + "Yes".
function DeleteQuestion(id, text, yes) {
  const W = 420, H = 150;
  const S = G.D.S, gap = S.GapIn, h = S.ContFontSizeNormal;
  const v = GetViewSize();
  const win = Warning([Math.round((v.h - H) / 2), "", Math.round((v.w - W) / 2), ""], [W, H]);
  win.Warning.id = id;
  const box = Container([gap, "", gap, ""], [W - 2 * gap - 2 * S.FrameSize, 3 * h], win.Warning);
  DivText(h, G.D.C.TWin, S.FontSizeNormal, "normal", "left", text, box);
  box.style.whiteSpace = "normal";
  box.style.overflowWrap = "anywhere";
  box.style.overflow = "hidden";
  const bw = (W - 3 * gap - 2 * S.FrameSize) / 2;
  const bt = H - 2 * S.FrameSize - gap - S.ButtonH;
  let close = null;
  const cancel = ButtonText([bt, "", gap, ""], [bw, S.ButtonH], Txt("Cancel"), win.Warning);
  cancel.id = id + "Cancel";
  cancel.addEventListener("click", () => close());
  const del = ButtonText([bt, "", 2 * gap + bw, ""], [bw, S.ButtonH], Txt("Delete"), win.Warning);
  del.id = id + "Yes";
  del.addEventListener("click", () => {
    close();
    yes();
  });
  close = ModalFocus(win, () => close());
}

function Container(P, S, inDiv) {
  const d = DivCeate("div", inDiv);
  ModDivPosition("A", P, d);
  ModDivSize(S, d);
  return d;
}

function FrameContainer(P, S, ColorFon, inDiv) {
  const d = Container(P, S, inDiv);
  ModDivFrame(d);
  ModDivBackground(ColorFon, d);
  return d;
}

function WindowContainer(P, S, inDiv) {
  return FrameContainer(P, S, G.D.C.WinFon, inDiv);
}

function ContainerCanvas(P, S, inDiv) {
  const c = DivCeate("canvas", inDiv);
  ModDivPosition("A", P, c);
  c.width = Math.round(S[0]);
  c.height = Math.round(S[1]);
  ModDivSize(S, c);
  return c;
}

function TextSimple(P, S, TextColor, FontSize, Style, Content, inDiv) {
  const d = Container(P, S, inDiv);
  DivText(S[1], TextColor, FontSize, Style, "", Content, d);
  return d;
}

function TextSimpleA(P, S, TextColor, FontSize, Style, Align, Content, inDiv) {
  const d = Container(P, S, inDiv);
  DivText(S[1], TextColor, FontSize, Style, Align, Content, d);
  return d;
}

function TextSimpleClick(P, S, TextColor, FontSize, Style, Content, inDiv) {
  const d = TextSimple(P, S, TextColor, FontSize, Style, Content, inDiv);
  return Operable(d, "button");
}

function MenuItem(Gap, Height, TextColor, FontSize, Content, inDiv) {
  const d = DivCeate("div", inDiv);
  d.style.display = "inline-block";
  d.style.marginLeft = Gap + "px";
  Operable(d, "button");
  DivText(Height, TextColor, FontSize, "normal", "", Content, d);
  return d;
}

function ContainerText(P, S, Align, Content, inDiv) {
  const d = Container(P, S, inDiv);
  DivText(S[1], G.D.C.ButtonText, G.D.S.FontSizeNormal, "normal", Align, Content, d);
  Operable(d, "button");
  ModEventBackground(G.D.C.ButtonFonFocus, G.D.C.ButtonFon, d);
  ModEventText(G.D.C.ButtonTextFocus, G.D.C.ButtonText, d);
  return d;
}

function DemarcationLine(P, Length, Direction, inDiv) {
  const d = Container(P, Direction === "vertical" ? [1, Length] : [Length, 1], inDiv);
  ModDivBackground(G.D.C.Frame, d);
  return d;
}

function ImageContainer(P, S, src, inDiv) {
  const img = DivCeate("img", inDiv);
  ModDivPosition("A", P, img);
  ModDivSize(S, img);
  img.src = "Media/Images/" + src;
  return img;
}

function ButtonText(P, S, Content, inDiv) {
  const d = Container(P, S, inDiv);
  ModDivFrame(d);
  DivText(S[1] - 2 * G.D.S.FrameSize, G.D.C.ButtonText, G.D.S.FontSizeNormal, "normal", "center", Content, d);
  Operable(d, "button");
  ModEventBackground(G.D.C.ButtonFonFocus, G.D.C.ButtonFon, d);
  ModEventText(G.D.C.ButtonTextFocus, G.D.C.ButtonText, d);
  return d;
}

function TextFrameInput(P, S, MaxLength, Content, inDiv) {
  const d = DivCeate("input", inDiv);
  d.type = "text";
  ModDivPosition("A", P, d);
  ModDivSize(S, d);
  d.style.margin = "0";
  d.style.padding = "0";
  d.style.border = "none";
  ModDivFrame(d);
  ModDivBackground(G.D.C.FonTextBox, d);
  d.style.color = G.D.C.TWin;
  d.style.fontFamily = G.D.S.Name;
  d.style.fontSize = Px(G.D.S.FontSizeNormal);
  d.style.textAlign = "right";
  if (typeof S[1] === "number") d.style.lineHeight = Px(S[1] - 2 * G.D.S.FrameSize);
  d.maxLength = MaxLength;
  d.value = Content === undefined || Content === null ? "" : String(Content);
  FieldEscape(d);
  return d;
}

// Escape in a field brings back the value it held before the typing: the one it was entered
// with or last took, or what d.Restore() gives where the field keeps a value of its own.
function FieldEscape(d) {
  let held = d.value;
  d.addEventListener("focus", () => (held = d.value));
  d.addEventListener("change", () => (held = d.value));
  d.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    if (d.Restore) d.Restore();
    else d.value = held;
  });
}

// A number field of kind "Float", "Int" (a whole number) or "Signed". While it has the focus it
// keeps what is typed, refusing only characters that cannot be part of a number. When it is left or Enter
// is pressed, rule.keep(number, text) gives the value it takes under its rules, the field shows
// rule.show(value) and rule.commit(value, field) runs when that value differs from the one shown
// before; a text that is no number brings that one back. Commit() does the same at once, for a
// button that acts on the field; Show(value) sets the value from elsewhere, without a commit.
function NumberFrameInput(P, S, MaxLength, Value, kind, rule, inDiv) {
  const show = rule.show || NumberFieldText;
  const d = TextFrameInput(P, S, MaxLength, show(Value), inDiv);
  d.dataset.number = kind;
  let last = Value;
  let typed = d.value;
  d.addEventListener("input", () => {
    const t = NumberFieldKeep(kind, typed, d.value);
    if (t !== d.value) {
      const at = Math.max(0, d.selectionStart - (d.value.length - t.length));
      d.value = t;
      d.setSelectionRange(at, at);
    }
    typed = d.value;
  });
  d.Show = (v) => {
    last = v;
    d.value = show(v);
    typed = d.value;
  };
  d.Restore = () => d.Show(last);
  d.Commit = () => {
    if (d.value === show(last)) return;
    let v = NumberFieldValue(d.value);
    if (v !== undefined && kind === "Int") v = Math.round(v);
    if (v === undefined) {
      d.Show(last);
      return;
    }
    const kept = rule.keep ? rule.keep(v, d.value) : v;
    const changed = !Object.is(kept, last);
    d.Show(kept);
    if (changed && rule.commit) rule.commit(kept, d);
  };
  // A field taken off the page with its window is not left by the user: nothing of it is taken.
  d.addEventListener("blur", () => {
    if (d.isConnected) d.Commit();
  });
  d.addEventListener("keydown", (e) => {
    if (e.key === "Enter") d.Commit();
  });
  return d;
}

// A field for a secret: the same as TextFrameInput, its text not shown.
function PasswordFrameInput(P, S, MaxLength, Content, inDiv) {
  const d = TextFrameInput(P, S, MaxLength, Content, inDiv);
  d.type = "password";
  d.autocomplete = "off";
  return d;
}

function TextFrameArea(P, S, MaxLength, Content, inDiv) {
  const d = DivCeate("textarea", inDiv);
  ModDivPosition("A", P, d);
  ModDivSize(S, d);
  d.rows = Math.round(S[1] / G.D.S.ContFontSizeNormal);
  d.style.resize = "none";
  d.maxLength = MaxLength;
  d.style.textAlign = "left";
  d.style.color = G.D.C.TWin;
  d.style.lineHeight = Px(G.D.S.FontSizeNormal);
  d.style.whiteSpace = "pre";
  d.wrap = "off";
  ModDivFrame(d);
  ModDivBackground(G.D.C.ButtonFon, d);
  d.value = Content === undefined || Content === null ? "" : String(Content);
  FieldEscape(d);
  return d;
}

function CheckBoxSquare(P, S, On, inDiv) {
  const d = FrameContainer(P, S, G.D.C.ButtonFon, inDiv);
  const inner = [S[0] - 2 * G.D.S.FrameSize, S[1] - 2 * G.D.S.FrameSize];
  const tick = ImageSVG([0, "", 0, ""], inner, SVG_CheckBox(), d);
  tick.style.display = On ? "" : "none";
  return { d: d, tick: tick };
}

function CheckBox(P, S, On, fnOn, inDiv) {
  const b = CheckBoxSquare(P, S, On, inDiv);
  let state = !!On;
  Operable(b.d, "checkbox");
  b.d.setAttribute("aria-checked", String(state));
  b.d.addEventListener("click", () => {
    state = !state;
    b.tick.style.display = state ? "" : "none";
    b.d.setAttribute("aria-checked", String(state));
    if (fnOn) fnOn(state);
  });
  return b.d;
}

function CheckBoxInactive(P, S, On, inDiv) {
  const b = CheckBoxSquare(P, S, On, inDiv);
  b.tick.style.opacity = "0.25";
  return b.d;
}

function ScrollBar(P, Length, Direction, ScrollMove, inDiv) {
  const T = G.D.S.ScrollThickness;
  const SL = G.D.S.ScrollLengthSlider;
  const horizontal = Direction === "horizontal";
  const track = FrameContainer(P, horizontal ? [Length, T] : [T, Length], G.D.C.FonSite, inDiv);
  const thick = T - 2 * G.D.S.FrameSize;
  const slider = FrameContainer([0, "", 0, ""], horizontal ? [SL, thick] : [thick, SL], G.D.C.ButtonFon, track);
  const span = Length - SL;
  let value = 0;
  const place = (pos) => {
    value = span > 0 ? pos / span : 0;
    if (horizontal) slider.style.left = Px(pos);
    else slider.style.top = Px(pos);
  };
  const set = (v) => {
    v = Math.min(1, Math.max(0, Number(v) || 0));
    place(Math.round(v * span));
  };
  const follow = (e) => {
    const r = track.getBoundingClientRect();
    const at = (horizontal ? e.clientX - r.left : e.clientY - r.top) - SL / 2;
    const pos = Math.min(span, Math.max(0, at));
    place(Math.round(pos));
    if (ScrollMove) ScrollMove(span > 0 ? pos / span : 0);
  };
  // From the keyboard: the arrows move it a twentieth, the page keys a quarter, Home and End to
  // its ends.
  track.tabIndex = 0;
  track.setAttribute("role", "slider");
  track.setAttribute("aria-orientation", Direction);
  const steps = { ArrowRight: 0.05, ArrowDown: 0.05, ArrowLeft: -0.05, ArrowUp: -0.05, PageDown: 0.25, PageUp: -0.25, Home: -1, End: 1 };
  track.addEventListener("keydown", (e) => {
    if (!(e.key in steps)) return;
    e.preventDefault();
    const v = Math.min(1, Math.max(0, value + steps[e.key]));
    place(Math.round(v * span));
    if (ScrollMove) ScrollMove(v);
  });
  const end = () => {
    document.removeEventListener("mousemove", follow);
    document.removeEventListener("mouseup", end);
    document.removeEventListener("contextmenu", end);
  };
  track.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    follow(e);
    document.addEventListener("mousemove", follow);
    document.addEventListener("mouseup", end);
    document.addEventListener("contextmenu", end);
  });
  set.track = track;
  return set;
}

const ScrollPositions = NewTable();

function ModDivScrollV(inDiv, ID) {
  const size = GetDivSizeContent(inDiv);
  const T = G.D.S.ScrollThickness;
  inDiv.style.overflow = "hidden";
  const content = Container([0, "", 0, ""], [size.w - T, size.h], inDiv);
  const column = Container([0, "", size.w - T, ""], [T, size.h], inDiv);
  let top = 0;
  const moveTo = (v) => {
    const hidden = size.h - content.offsetHeight;
    top = Math.round(hidden * v);
    content.style.top = Px(top);
    if (ID !== undefined && ID !== "") ScrollPositions[ID] = v;
  };
  const setSlider = ScrollBar([0, "", 0, ""], size.h, "vertical", moveTo, column);
  // A control reached with Tab below or above the view is brought into it by this scroll; the
  // browser's own scrolling of the clipped box (for a focus, or to bring an element into view)
  // becomes this one's, so that the bar follows and the content stands where it was moved to.
  // A focus the mouse gave moves nothing: the release would fall beside what was pressed.
  const reveal = (e) => {
    if (e.type === "focusin" && !(e.target.matches && e.target.matches(":focus-visible"))) return;
    const shift = inDiv.scrollTop;
    inDiv.scrollTop = 0;
    inDiv.scrollLeft = 0;
    const hidden = size.h - content.offsetHeight;
    if (hidden >= 0) return;
    let to = top - shift;
    const el = document.activeElement;
    if (el && content.contains(el) && el.matches(":focus-visible")) {
      const r = el.getBoundingClientRect(), c = inDiv.getBoundingClientRect();
      const d = to - top;
      if (r.bottom + d > c.bottom) to -= r.bottom + d - c.bottom;
      if (r.top + d < c.top) to += c.top - (r.top + d);
    }
    to = Math.round(Math.min(0, Math.max(hidden, to)));
    if (to === top) return;
    top = to;
    content.style.top = Px(top);
    setSlider(top / hidden);
    if (ID !== undefined && ID !== "") ScrollPositions[ID] = top / hidden;
  };
  inDiv.addEventListener("focusin", reveal);
  inDiv.addEventListener("scroll", reveal);
  let wheel = null;
  content.UpdateScroll = function () {
    let bottom = 0;
    for (const ch of content.children) bottom = Math.max(bottom, ch.offsetTop + ch.offsetHeight);
    content.style.height = Px(bottom + G.D.S.GapIn);
    const hidden = size.h - content.offsetHeight;
    if (hidden < 0) {
      column.style.display = "";
      if (ID !== undefined && ID !== "" && ScrollPositions[ID] !== undefined) moveTo(ScrollPositions[ID]);
      setSlider(top / hidden);
      if (!wheel) {
        wheel = (e) => {
          const h = size.h - content.offsetHeight;
          top = Math.min(0, Math.max(h, top - Math.round(e.deltaY / 5)));
          content.style.top = Px(top);
          const v = h < 0 ? top / h : 0;
          setSlider(v);
          if (ID !== undefined && ID !== "") ScrollPositions[ID] = v;
        };
        inDiv.addEventListener("wheel", wheel);
      }
    } else {
      column.style.display = "none";
      top = 0;
      content.style.top = "0px";
      if (wheel) inDiv.removeEventListener("wheel", wheel);
      wheel = null;
    }
  };
  return content;
}

function ListSelect(P, S, SelectContent, ListContent, inDiv) {
  const h = G.D.S.ContFontSizeNormal;
  const field = FrameContainer(P, S, G.D.C.ButtonFon, inDiv);
  field.style.overflow = "hidden";
  const innerW = S[0] - 2 * G.D.S.FrameSize;
  const innerH = S[1] - 2 * G.D.S.FrameSize;
  const shown = ContainerText([0, "", 0, ""], [innerW, innerH], "right", SelectContent, field);
  let entries = [];
  let opened = false;
  let skip = false;
  // The entries are reached with Tab only while the list is open.
  const reach = () => {
    for (const row of entries) row.tabIndex = opened ? 0 : -1;
  };
  const close = () => {
    opened = false;
    reach();
    field.style.height = Px(S[1]);
    field.style.zIndex = "";
    document.removeEventListener("click", onDocument);
  };
  const onDocument = () => {
    if (skip) {
      skip = false;
      return;
    }
    close();
  };
  // The entries are every choice but the shown one: rebuilt on a choice, for a list whose owner
  // does not redraw it.
  const offer = (selected) => {
    for (const row of entries) row.remove();
    entries = ListContent.filter((t) => t !== selected).map((text, i) => {
      const row = ContainerText([innerH + i * h, "", 0, ""], [innerW, h], "right", text, field);
      row.addEventListener("click", () => {
        if (document.activeElement === row) shown.focus();
        SetContent(shown, text);
        close();
        offer(text);
        if (field.fnSelectContent) field.fnSelectContent(text);
      });
      return row;
    });
    reach();
  };
  offer(SelectContent);
  field.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !opened) return;
    e.preventDefault();
    close();
    shown.focus();
  });
  shown.addEventListener("click", () => {
    if (opened) return;
    opened = true;
    reach();
    skip = true;
    field.style.height = Px(innerH + entries.length * h + 2 * G.D.S.FrameSize);
    field.style.zIndex = "100";
    document.addEventListener("click", onDocument);
    const parent = ParentOf(inDiv);
    if (parent.UpdateScroll) parent.UpdateScroll();
  });
  return field;
}

// The time of a date field's text, or undefined when the text is not a date of the field's
// form (year.month.day, optionally hours:minutes[:seconds]) or names a day that does not exist.
function DateFieldValue(text) {
  const m = /^\s*(\d{4})\.(\d{1,2})\.(\d{1,2})(?:\s+(\d{1,2}):(\d{1,2})(?::(\d{1,2}))?)?\s*$/.exec(String(text));
  if (!m) return undefined;
  const [y, mo, d, h, mi, s] = [+m[1], +m[2], +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0)];
  const t = new Date(y, mo - 1, d, h, mi, s);
  if (t.getFullYear() !== y || t.getMonth() !== mo - 1 || t.getDate() !== d || t.getHours() !== h || t.getMinutes() !== mi || t.getSeconds() !== s) return undefined;
  const ms = t.getTime();
  return isFinite(ms) ? ms : undefined;
}

// Ends the interval editors' pick that waits for a click on the chart, if one does.
let IntervalPickEnd;

function ModuleTextInterval(t, w, NameChart, TimeStart, TimeEnd, fTimeStartOnchange, fTimeEndOnchange, inDiv) {
  const h = G.D.S.ContFontSizeNormal;
  const gap = G.D.S.GapIn;
  const W = GetDivSizeContent(ParentOf(inDiv)).w;
  const label = (top, indent, key) =>
    TextSimple([top, "", indent, ""], [W - indent - w - 2 * gap, h], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", Txt(key), inDiv);
  const right = W - gap - w;
  const rebuild = () => {
    DelKeyGCN("Interval", NameChart, "");
    if (typeof UpdateDataChart === "function") UpdateDataChart("Interval", NameChart, "", [TimeStart, TimeEnd], "time", "Interval", "");
  };
  label(t, gap, "Interval");
  label(t + h, gap + G.D.S.Tab, "bsi010");
  const fStart = TextFrameInput([t + h, "", right, ""], [w, h], 19, UnixToDateF(TimeStart), inDiv);
  const bStart = ButtonText([t + 2 * h, "", right, ""], [w, h], Txt("bsi030"), inDiv);
  label(t + 3 * h, gap + G.D.S.Tab, "bsi020");
  const fEnd = TextFrameInput([t + 3 * h, "", right, ""], [w, h], 19, UnixToDateF(TimeEnd), inDiv);
  const bEnd = ButtonText([t + 4 * h, "", right, ""], [w, h], Txt("bsi030"), inDiv);
  fStart.dataset.interval = bStart.dataset.intervalSet = "start";
  fEnd.dataset.interval = bEnd.dataset.intervalSet = "end";
  label(t + 5 * h, gap + G.D.S.Tab, "Duration");
  const dur = TextSimpleA([t + 5 * h, "", right, ""], [w, h], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", "right", DurationMsToDate(TimeEnd - TimeStart), inDiv);
  const changed = (start) => {
    SetContent(dur, DurationMsToDate(TimeEnd - TimeStart));
    if (start && fTimeStartOnchange) fTimeStartOnchange(TimeStart);
    if (!start && fTimeEndOnchange) fTimeEndOnchange(TimeEnd);
    rebuild();
  };
  // A text that does not read as a date keeps the previous time: the field shows it again,
  // framed red until a date is read, and nothing is passed on.
  const read = (field, previous) => {
    const t = DateFieldValue(field.value);
    if (t === undefined) {
      field.value = UnixToDateF(previous);
      field.style.border = G.D.S.FrameSize + "px solid rgb(255,0,0)";
      field.dataset.invalid = "1";
      return previous;
    }
    ModDivFrame(field);
    delete field.dataset.invalid;
    return t;
  };
  fStart.addEventListener("change", () => {
    const t = read(fStart, TimeStart);
    if (t === TimeStart) return;
    TimeStart = t;
    changed(true);
  });
  fEnd.addEventListener("change", () => {
    const t = read(fEnd, TimeEnd);
    if (t === TimeEnd) return;
    TimeEnd = t;
    changed(false);
  });
  const pick = (start) => {
    const field = start ? fStart : fEnd;
    if (IntervalPickEnd) IntervalPickEnd();
    field.style.background = G.D.C.ButtonFonFocus;
    // The chart's event layer is built anew with its frame, so the click is matched against the
    // layer of the moment; a click elsewhere leaves the pick waiting.
    const onClick = (e) => {
      const layer = G.C.DivEvent;
      if (!field.isConnected) {
        end();
        return;
      }
      if (!layer || !layer.isConnected || !layer.contains(e.target) || typeof layer.ProbeX !== "function") return;
      const x = NumToMultiplicity(Math.round(layer.ProbeX(e)), 60000, 0);
      if (!isFinite(x)) return;
      end();
      if (start) {
        TimeStart = x;
        if (TimeEnd - TimeStart <= 60000) TimeStart = TimeEnd - 60000;
        field.value = UnixToDateF(TimeStart);
      } else {
        TimeEnd = x;
        if (TimeEnd - TimeStart <= 60000) TimeEnd = TimeStart + 60000;
        field.value = UnixToDateF(TimeEnd);
      }
      ModDivFrame(field);
      delete field.dataset.invalid;
      changed(start);
      if (typeof DrawChart === "function") DrawChart();
    };
    const end = () => {
      document.removeEventListener("click", onClick, true);
      field.style.background = G.D.C.FonTextBox;
      IntervalPickEnd = undefined;
    };
    IntervalPickEnd = end;
    document.addEventListener("click", onClick, true);
  };
  bStart.addEventListener("click", () => pick(true));
  bEnd.addEventListener("click", () => pick(false));
  rebuild();
  return t + 5 * h;
}

function MiniChartContainer(AxisXh, AxisYw, inDiv) {
  const s = GetDivSizeContent(inDiv);
  const W = s.w;
  const H = s.h;
  const yArea = Container([0, "", 0, ""], [AxisYw, H - AxisXh], inDiv);
  yArea.style.borderRight = "1px solid " + G.D.C.ChartBox;
  const xArea = Container([H - AxisXh, "", AxisYw, ""], [W - AxisYw, AxisXh], inDiv);
  xArea.style.borderTop = "1px solid " + G.D.C.ChartBox;
  const corner = Container([H - AxisXh, "", 0, ""], [AxisYw, AxisXh], inDiv);
  corner.style.borderTop = "1px solid " + G.D.C.ChartBox;
  corner.style.borderRight = "1px solid " + G.D.C.ChartBox;
  const Chart = Container([0, "", AxisYw, ""], [W - AxisYw, H - AxisXh], inDiv);
  const lab = (P, parent, align) => TextSimpleA(P, ["auto", G.D.S.FontSizeNormal], G.D.C.TWin, G.D.S.FontSizeNormal, "normal", align, "", parent);
  const MinX = lab([0, "", 0, ""], xArea, "left");
  const MaxX = lab([0, "", "", 1], xArea, "right");
  const MinY = lab(["", 1, 0, ""], yArea, "left");
  const MaxY = lab([0, "", 0, ""], yArea, "left");
  return { MinX: MinX, MaxX: MaxX, MinY: MinY, MaxY: MaxY, Chart: Chart };
}

function MiniChart(Data, Color, MinX, MaxX, MinY, MaxY, Div) {
  if (!Data || Data.length < 2) return undefined;
  const xs = [];
  const ys = [];
  for (let i = 0; i + 1 < Data.length; i += 2) {
    xs.push(Data[i]);
    ys.push(Data[i + 1]);
  }
  if (MinX === "auto") MinX = xs[0];
  if (MaxX === "auto") MaxX = xs[xs.length - 1];
  if (MinY === "auto") MinY = Math.min(...ys);
  if (MaxY === "auto") MaxY = Math.max(...ys);
  const s = GetDivSizeContent(Div.Chart);
  const c = ContainerCanvas([0, "", 0, ""], [s.w, s.h], Div.Chart);
  const ctx = c.getContext("2d");
  ctx.translate(0.5, 0.5);
  ctx.lineWidth = 1;
  ctx.lineCap = "round";
  ctx.strokeStyle = "rgb(" + Color[0] + "," + Color[1] + "," + Color[2] + ")";
  ctx.beginPath();
  const dx = MaxX - MinX || 1;
  const dy = MaxY - MinY || 1;
  xs.forEach((x, i) => {
    const px = ((x - MinX) / dx) * s.w;
    const py = s.h - ((ys[i] - MinY) / dy) * s.h;
    if (i === 0) ctx.moveTo(px, py);
    else ctx.lineTo(px, py);
  });
  ctx.stroke();
  SetContent(Div.MinX, Number(MinX).toFixed(2));
  SetContent(Div.MaxX, Number(MaxX).toFixed(2));
  SetContent(Div.MinY, Number(MinY).toFixed(0));
  SetContent(Div.MaxY, Number(MaxY).toFixed(0));
  return { MinX: MinX, MaxX: MaxX, MinY: MinY, MaxY: MaxY };
}
