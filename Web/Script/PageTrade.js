"use strict";
// Trade page.

function DrawTradePage() {
  PageFrame("Trade");
}
