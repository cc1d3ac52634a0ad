#pragma once
// The zig-zag that cuts a candle range into alternating extremum points, shared by the input
// builder (through the gap search of NNSetStruct::GetPointFromCutPrice) and the target builder.
// Pure; safe on any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "app/Status.h"

namespace zentrova {

// The zig-zag over lows and highs (equal lengths, oldest first) walking back from the newest
// candle: at most limitPoints points, oldest first, prices in *prices and window positions in
// *index; the point that becomes the k-th newest is confirmed with gaps[k]. Errors "Short
// length Price", "Short length GapBezier", "LimitPoints too small (minimum 3 required)".
// *prices and *index are reused buffers: cleared first, their capacity kept.
Status MaxMinPointGet(const std::vector<double>& low, const std::vector<double>& high, const std::vector<double>& gaps,
                      int64_t limitPoints, std::vector<double>* prices, std::vector<int64_t>* index);

// The same over raw arrays of n candles.
Status MaxMinPointGet(const double* low, const double* high, size_t n, const double* gaps, size_t nGaps,
                      int64_t limitPoints, std::vector<double>* prices, std::vector<int64_t>* index);

// The zig-zag gap of the targets: a leg must cover the gap, both stops and three fees.
inline double SignalGap(double gap, double stopBuy, double stopSale) {
  return (1 + stopSale) * (1 + gap) * (1 + stopBuy) / (0.999 * 0.999 * 0.999) - 1;
}

// A training-row value: v·30000 clamped to [−32768, 32767] in double and only then truncated
// toward zero, so that no value (±∞ included) reaches an out-of-range conversion; NaN gives 0.
inline int16_t ConvertF64toI16(double v) {
  const double x = v * 30000;
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
}

// The floor of every gap of the gap curve.
inline constexpr double kGapFloor = 0.0005;

}  // namespace zentrova
