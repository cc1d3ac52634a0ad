"use strict";
// Chart series store: series kept under Name1 + Name2 + Name3.

function UpdateDataChart(Name1, Name2, Name3, Data, Xunit, Yunit, Info) {
  if (Array.isArray(Name1)) {
    for (let i = 0; i < Name1.length; i++) UpdateDataChart(Name1[i], Name2[i], Name3[i], Data[i], Xunit[i], Yunit[i], Info[i]);
    return;
  }
  G.C.N[Name1 + Name2 + Name3] = { Name1: Name1, Name2: Name2, Name3: Name3, Data: Data || [], Xunit: Xunit, Yunit: Yunit, Info: Info };
}

function Manager_G_C_S_Display() {}

function DrawChart() {}
