#pragma once
// The GUI request handlers' interface (see gui/WebApplication.h).
#include "gui/WebApplication.h"
