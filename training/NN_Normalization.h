#pragma once
// The sign-symmetric four-point cubic Bezier mapping that every input feature and predicted
// value of an NN set passes, its inverse and chart series, and the raw scalings of a window's
// points before the curve. All functions are pure and safe to call from any thread.

#include <string>
#include <vector>

#include "app/Status.h"
#include "storage/BDPrice.h"

namespace zentrova {

// Maps every value v to the curve's y at x = |v|, with v's sign; |v| >= Px[3] gives ±Py[3].
// Empty result: the mapping did not converge for some value (logged), or a control-point list
// does not hold four points. The control points are never changed.
std::vector<double> NormalizationBezier4Dot(const std::vector<double>& values, const std::vector<double>& Px,
                                            const std::vector<double>& Py);

// The same into *out (resized to values.size()); false, with *out emptied, on failure. For
// callers that map many lists and keep their buffer.
bool NormalizationBezier4DotInto(const double* values, size_t n, const std::vector<double>& Px,
                                 const std::vector<double>& Py, std::vector<double>* out);

// The inverse: for each y the x at which the curve reaches |y|, with y's sign.
std::vector<double> NormalizationBezier4DotInv(const std::vector<double>& values, const std::vector<double>& Px,
                                               const std::vector<double>& Py);

// One relative change from a to b: b/a − 1 when a <= b, −(a/b − 1) when a > b.
double RelativeChange(double a, double b);
// Its inverse: the b that change c from a leads to.
double RelativeChangeInv(double c, double a);

// The set-level scalings (BezierChart, NormalizationPriceInputs, NormalizationVolatility,
// NormalizationVolumeInput, NormalizationTimeInput) are methods of NNSetStruct (training/NN.h).

}  // namespace zentrova
