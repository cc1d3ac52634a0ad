"use strict";
// Network diagram.
