#pragma once
// The engine's operating-system layer is the program's shared one.
#include "app/Platform.h"
