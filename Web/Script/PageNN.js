"use strict";
// NN page.

function DrawNNPage() {
  PageFrame("NN");
}
