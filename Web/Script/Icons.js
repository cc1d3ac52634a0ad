"use strict";
// Vector icons. An icon is [view-box width, view-box height, shape, ...]; every builder makes
// new shapes, since a shape belongs to one image only.

const SVGNS = "http://www.w3.org/2000/svg";

function SVGShape(kind, geometry, color, evenodd) {
  const s = document.createElementNS(SVGNS, kind);
  s.setAttribute(kind === "polygon" ? "points" : "d", geometry);
  s.setAttribute("fill", color);
  if (evenodd) s.setAttribute("fill-rule", "evenodd");
  return s;
}

function Poly(points, color) {
  return SVGShape("polygon", points, color, false);
}

function Path(d, color, evenodd) {
  return SVGShape("path", d, color, evenodd);
}

function ImageSVG(P, S, fSVG, inDiv) {
  const svg = document.createElementNS(SVGNS, "svg");
  ParentOf(inDiv).appendChild(svg);
  ModDivPosition("A", P, svg);
  ModDivSize(S, svg);
  svg.setAttribute("viewBox", "0 0 " + fSVG[0] + " " + fSVG[1]);
  svg.setAttribute("preserveAspectRatio", "xMidYMid meet");
  for (let i = 2; i < fSVG.length; i++) svg.appendChild(fSVG[i]);
  return svg;
}

function ImageFrameSVG(P, S, fSVG, ColorBackground, pointer, inDiv) {
  const svg = ImageSVG(P, S, fSVG, inDiv);
  const f = G.D.S.FrameSize;
  svg.setAttribute("viewBox", f + " " + f + " " + (fSVG[0] - 2 * f) + " " + (fSVG[1] - 2 * f));
  ModDivFrame(svg);
  if (ColorBackground !== "") ModDivBackground(ColorBackground, svg);
  if (pointer) Operable(svg, "button");
  return svg;
}

function SVG_ChatBox(Color) {
  return [18, 18, Poly("2,16 2,6 7,6 7,16", Color), Poly("10,16 10,2 15,2 15,16", Color)];
}
function SVG_ChatLine(Color) {
  return [22.61, 22.61, Path("M1 20 L8 10 L14 15 L21.6 3 L22.6 4 L14 17 L8 12 L2 21 Z", Color)];
}
function SVG_ChatLineSeparated(Color) {
  return [7.17, 7.17, Path("M0.5 6 L3 3.5 L3.5 4 L1 6.5 Z", Color), Path("M4 3 L6.5 0.5 L7 1 L4.5 3.5 Z", Color)];
}
function SVG_ChatKline(Color) {
  return [144.5, 144.5, Poly("10,40 40,40 40,120 10,120", Color), Poly("57,20 87,20 87,100 57,100", Color), Poly("104,50 134,50 134,130 104,130", Color)];
}
function SVG_ChatDot(Color) {
  return [101, 101, Path("M50.5 20 A30.5 30.5 0 1 1 50.4 20 Z", Color)];
}
function SVG_ChatVector(Color) {
  return [24.15, 24.15, Path("M2 22 L18 6 L14 6 L14 3 L21 3 L21 10 L18 10 L18 8 L4 23 Z", Color)];
}
function SVG_ChatMinMax(Color) {
  return [17.98, 17.98, Path("M8 1 L10 1 L10 17 L8 17 Z M4 4 L14 4 L14 5 L4 5 Z M4 13 L14 13 L14 14 L4 14 Z", Color)];
}
function SVG_ChatInterval(Color) {
  return [114, 114, Poly("10,20 30,20 30,94 10,94 10,60 104,60 104,94 84,94 84,20 104,20 104,54 10,54", Color)];
}
function SVG_Plus() {
  return [154, 154, Path("M67 10 H87 V67 H144 V87 H87 V144 H67 V87 H10 V67 H67 Z", G.D.C.Icon)];
}
function SVG_Cross() {
  return [168.92, 168.92, Path("M24 10 L84.46 70.46 L144.92 10 L158.92 24 L98.46 84.46 L158.92 144.92 L144.92 158.92 L84.46 98.46 L24 158.92 L10 144.92 L70.46 84.46 L10 24 Z", G.D.C.Icon)];
}
function SVG_CheckBox() {
  return [79.3, 79.3, Path("M8 40 L18 30 L32 44 L62 12 L72 22 L32 64 Z", G.D.C.Icon)];
}
function SVG_Connection() {
  const c = "rgb(100,255,100)";
  return [56, 56,
    Path("M4 20 A34 34 0 0 1 52 20 L48 24 A28 28 0 0 0 8 24 Z", c),
    Path("M12 28 A23 23 0 0 1 44 28 L40 32 A17 17 0 0 0 16 32 Z", c),
    Path("M20 36 A12 12 0 0 1 36 36 L32 40 A6 6 0 0 0 24 40 Z", c),
    Path("M28 42 A4 4 0 1 1 27.9 42 Z", c)];
}
function SVG_DisConnection() {
  const c = "rgb(255,100,100)";
  return [61, 61,
    Path("M6 22 A34 34 0 0 1 55 22 L51 26 A28 28 0 0 0 10 26 Z", c),
    Path("M14 30 A23 23 0 0 1 47 30 L43 34 A17 17 0 0 0 18 34 Z", c),
    Path("M22 38 A12 12 0 0 1 39 38 L35 42 A6 6 0 0 0 26 42 Z", c),
    Path("M30.5 44 A4 4 0 1 1 30.4 44 Z", c),
    Path("M8 5 L12 5 L56 52 L52 56 Z", c),
    Path("M4 8 L8 5 L12 9 L8 12 Z", c),
    Path("M52 56 L56 52 L58 55 L55 58 Z", c),
    Path("M2 2 L5 2 L5 5 L2 5 Z", c)];
}
function SVG_IP(Color) {
  return [70.65, 70.65,
    Path("M30 10 H50 A15 15 0 0 1 50 40 H40 V60 H30 Z M40 20 V30 H50 A5 5 0 0 0 50 20 Z", Color, true),
    Poly("10,10 20,10 20,60 10,60", Color)];
}
function SVG_FullScreen() {
  const c = G.D.C.Icon;
  return [7.07, 7.07, Path("M0 0 H2.5 V0.7 H0.7 V2.5 H0 Z", c), Path("M7.07 0 V2.5 H6.37 V0.7 H4.57 V0 Z", c),
    Path("M0 7.07 V4.57 H0.7 V6.37 H2.5 V7.07 Z", c), Path("M7.07 7.07 H4.57 V6.37 H6.37 V4.57 H7.07 Z", c)];
}
function SVG_Refresh() {
  return [101.72, 101.72, Path("M50.86 10 A40.86 40.86 0 1 0 91.7 52 H81 A30 30 0 1 1 50.86 21 V36 L72 16 L50.86 -4 Z", G.D.C.Icon)];
}
function SVG_TrainingNN2() {
  return [118.15, 118.15, Path("M59 10 L108 59 L59 108 L10 59 Z M59 30 L30 59 L59 88 L88 59 Z", G.D.C.Icon, true)];
}
function SVG_Save() {
  const c = G.D.C.Icon;
  return [89.37, 89.37, Path("M5 5 H70 L84.37 19.37 V84.37 H5 Z M20 5 V30 H65 V5 Z", c, true), Path("M22 50 H67 V75 H22 Z", c)];
}
function SVG_NN_MLP() {
  return [81.97, 81.97, Path("M5 5 H76.97 V76.97 H5 Z M15 15 V66.97 H66.97 V15 Z", G.D.C.Icon, true)];
}
function SVG_NN_GRU() {
  return [211.66, 104.1, Path("M5 5 H206.66 V99.1 H5 Z M20 20 V84.1 H191.66 V20 Z", G.D.C.Icon, true)];
}
function SVG_NN_LSTM() {
  return [1195.63, 484.72, Path("M10 10 H1185.63 V474.72 H10 Z M60 60 V424.72 H1135.63 V60 Z", G.D.C.Icon, true)];
}
function SVG_NN_Autoencoder() {
  return [727.3, 249.08, Path("M10 10 L363.65 100 L717.3 10 V239.08 L363.65 149.08 L10 239.08 Z", G.D.C.Icon)];
}
function SVG_NN_IN() {
  return [5.25, 5.25, Path("M0.5 0.5 L4.75 2.625 L0.5 4.75 Z", G.D.C.Icon)];
}
function SVG_NN_OUT() {
  return [6.03, 6.03, Path("M0.5 0.5 H5.53 V5.53 H0.5 Z", G.D.C.Icon)];
}
