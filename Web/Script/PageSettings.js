"use strict";
// Settings page.

function DrawPageSettings() {
  PageFrame("Settings");
}
