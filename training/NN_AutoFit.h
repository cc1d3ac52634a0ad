#pragma once
// Internal to this folder.
// The grid of the automatic curve fit. The fit itself is a set of methods of NNSetStruct
// (training/NN.h).

#include <vector>

namespace zentrova {

// The values a coordinate of the fit runs over: from, then each last value plus step rounded to
// three decimals, while the unrounded sum stays <= to. A step that is not above 0 (or not
// finite) gives from alone.
std::vector<double> BezierFitGrid(double from, double step, double to);

}  // namespace zentrova
