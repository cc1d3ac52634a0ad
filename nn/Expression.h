#pragma once
// Arithmetic expressions of one named real variable: the batch and rate schedules.
// Accepted: decimal numbers, the one variable, + - * / (real division), ^ (power, binding
// tighter than * and / and than unary minus, so -2^2 is -4; right to left), unary minus and
// parentheses. Any other name, function or operator fails to compile.
// Keeps no state between calls: safe to call from several tasks at once.

#include <string_view>

#include "app/Status.h"

namespace zentrova {

// Compiles and runs expr with var bound to value. On failure logs and returns the error with
// *result = 0.
Status Eval1Var(std::string_view expr, std::string_view var, double value, double* result);

}  // namespace zentrova
