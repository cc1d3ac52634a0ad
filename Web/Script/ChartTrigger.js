"use strict";
// Trigger heat map.
