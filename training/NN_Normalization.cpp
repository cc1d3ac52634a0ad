// The Bezier mapping, its inverse and chart series, and the raw input scalings.

#include "training/NN_Normalization.h"

#include <algorithm>
#include <cmath>

#include "app/Log.h"
#include "training/NN.h"

namespace zentrova {

namespace {

// A bound for searches that cannot settle: a NaN among the searched control points makes every
// comparison in Map false, and this count then ends the loop.
constexpr int kMaxSteps = 1001;

// Gives p0 at t = 0 and p3 at t = 1. Points 0, 1, 2, 3 give 3t, so 1.5 at t = 0.5.
inline double Cubic(double p0, double p1, double p2, double p3, double t) {
  const double u = 1 - t;
  return p0 * u * u * u + 3 * p1 * t * u * u + 3 * p2 * t * t * u + p3 * t * t * t;
}

void LogNoConvergence(const std::vector<double>& Px, const std::vector<double>& Py) {
  LOG("ОШИБКА!!!  Уравнение не сходиться  ");
  LOG("Опорные точки кривой нормализации ось Px = {}", PrintRecord(Px));
  LOG("Опорные точки кривой нормализации ось Py = {}", PrintRecord(Py));
}

// a: the axis searched, b: the axis read. Writes n results; false when one did not converge.
bool Map(const double* v, size_t n, const double* a, const double* b, double* out) {
  const double end = a[3];
  // The search stops once two successive midpoints differ by less than this on the searched axis.
  // It measures movement, not the distance to r.
  const double tol = end / 2000;
  for (size_t i = 0; i < n; ++i) {
    const double r = std::fabs(v[i]);
    double y;
    if (r >= end) {
      y = b[3];
    } else {
      // Bisection, which relies on X growing with t. With a = 0, 1, 2, 3 and r = 1.2, t goes 0.5
      // (X = 1.5), 0.25 (0.75), 0.375 (1.125) and so on. prev starts at -end so that the first
      // midpoint does not look settled.
      double lo = 0, hi = 1, prev = -end, t = 0.5;
      int steps = 0;
      for (;;) {
        t = (lo + hi) / 2;
        const double X = Cubic(a[0], a[1], a[2], a[3], t);
        if (std::fabs(X - prev) < tol) break;
        if (r < X) hi = t;
        else lo = t;
        // An exact hit: t still holds it, and another round would move away.
        if (X == r) break;
        if (++steps >= kMaxSteps) return false;
        prev = X;
      }
      y = Cubic(b[0], b[1], b[2], b[3], t);
    }
    // A zero input gives a value near b[0], not exactly b[0]: with a = 0, 1, 2, 3 the search ends
    // at t = 1/2048.
    out[i] = v[i] >= 0 ? y : -y;
  }
  return true;
}

bool Run(const double* v, size_t n, const std::vector<double>& Px, const std::vector<double>& Py, bool inverse,
         std::vector<double>* out) {
  // Map reads four points from each list without checking.
  if (Px.size() != 4 || Py.size() != 4) {
    out->clear();
    return false;
  }
  out->resize(n);
  // The inverse is the same search with the axes swapped, so it saturates at Py[3] and then
  // returns Px[3].
  const bool ok = inverse ? Map(v, n, Py.data(), Px.data(), out->data()) : Map(v, n, Px.data(), Py.data(), out->data());
  if (!ok) {
    LogNoConvergence(Px, Py);
    // Map stops at the failing value with earlier results already written; they are discarded.
    out->clear();
  }
  return ok;
}

}  // namespace

bool NormalizationBezier4DotInto(const double* values, size_t n, const std::vector<double>& Px,
                                 const std::vector<double>& Py, std::vector<double>* out) {
  return Run(values, n, Px, Py, false, out);
}

std::vector<double> NormalizationBezier4Dot(const std::vector<double>& values, const std::vector<double>& Px,
                                            const std::vector<double>& Py) {
  // Run's result is dropped, so an empty vector means either failure or empty input.
  std::vector<double> out;
  Run(values.data(), values.size(), Px, Py, false, &out);
  return out;
}

std::vector<double> NormalizationBezier4DotInv(const std::vector<double>& values, const std::vector<double>& Px,
                                               const std::vector<double>& Py) {
  std::vector<double> out;
  Run(values.data(), values.size(), Px, Py, true, &out);
  return out;
}

// Symmetric: 100 to 125 gives 0.25 and 125 to 100 gives -0.25. Neither argument may be 0, as both
// serve as divisors.
double RelativeChange(double a, double b) { return a <= b ? b / a - 1 : -(a / b - 1); }

// For negative c the divisor 1 - c is above 1, so it cannot vanish: c = -0.25 from 125 gives 125 /
// 1.25 = 100.
double RelativeChangeInv(double c, double a) { return c >= 0 ? (c + 1) * a : a / (1 - c); }

void NNSetStruct::BezierChart(const std::vector<double>& Px, const std::vector<double>& Py, int64_t n,
                              std::vector<double>* x, std::vector<double>* y) const {
  x->clear();
  y->clear();
  if (Px.size() != 4 || Py.size() != 4) {
    LOG("ОШИБКА!!! Px={} Py={} ", PrintRecord(Px), PrintRecord(Py));
    return;
  }
  // A negative count would become a huge size_t in assign.
  if (n < 0) n = 0;
  // Entries the loop does not reach stay 0: with NChartPoint at 100 and n at 120, the last 20 do.
  x->assign(static_cast<size_t>(n), 0.0);
  const double step = Px[3] / static_cast<double>(NChartPoint);
  double v = 0;
  for (int64_t i = 0; v < Px[3] && i < NChartPoint && i < n; ++i) {
    (*x)[static_cast<size_t>(i)] = v;
    v += step;
  }
  *y = NormalizationBezier4Dot(*x, Px, Py);
}

Status NNSetStruct::NormalizationPriceInputs(const std::vector<double>& prices, std::vector<double>* out) const {
  out->clear();
  if (prices.size() < 2) {
    LOG("ОШИБКА!!! {}", "Invalid data");
    return zentrova::Status::InvalidArgument("Invalid data");
  }
  // The last price is the reference and gets no output of its own. Prices 110, 80, 100 give 0.1
  // and -0.25, or ln 1.1 and ln 0.8 in log mode.
  const double ref = prices.back();
  const size_t n = prices.size() - 1;
  if (ref == 0) {
    // Zeros of the usual length go out along with the error, whereas too short a list leaves out
    // empty.
    out->assign(n, 0.0);
    LOG("ОШИБКА!!! {}", "Invalid data");
    return zentrova::Status::InvalidArgument("Invalid data");
  }
  out->resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double p = prices[i];
    if (NormalizationInLog && p / ref > 0) {
      (*out)[i] = std::log(p / ref);
    } else if (NormalizationInLog) {
      // ln of 0 or of a negative ratio is no feature at all: logged and 0, as a zero price is.
      LOG("ОШИБКА!!!  ");
      (*out)[i] = 0;
    } else if (p >= ref) {
      (*out)[i] = p / ref - 1;
    } else if (p != 0) {
      (*out)[i] = -(ref / p - 1);
    } else {
      LOG("ОШИБКА!!!  ");
      (*out)[i] = 0;
    }
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::NormalizationVolatility(const std::vector<double>& values, std::span<const BDPriceStruct> candles,
                                            std::vector<double>* out) const {
  out->clear();
  double s = 0;
  int64_t k = 0;
  for (const auto& c : candles) {
    // Candles without positive prices have no usable logarithm and are not counted in k either.
    if (c.LowPrice > 0 && c.HighPrice > 0) {
      const double l = std::log(c.HighPrice / c.LowPrice);
      s += l * l;
      ++k;
    }
  }
  if (values.empty() || k == 0) {
    LOG("ОШИБКА!!! {}", "Invalid data");
    return zentrova::Status::InvalidArgument("Invalid data");
  }
  // Root mean square of ln(high/low): 0.01 and 0.03 give about 0.0224. The floor prevents division
  // by zero when every candle is flat.
  const double sigma = std::max(std::sqrt(s / static_cast<double>(k)), 1e-8);
  out->resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) (*out)[i] = values[i] / sigma;
  return zentrova::Status::OK();
}

double NNSetStruct::VolumeDivisor(const std::string& symbol) const {
  auto it = VolumeBaseAvg.find(symbol);
  // 0 stands for no usable average; the negated comparison also rejects NaN.
  if (it == VolumeBaseAvg.end() || !(it->second > 0) || !std::isfinite(it->second)) return 0;
  return it->second;
}

std::vector<double> NNSetStruct::NormalizationVolumeInput(const std::vector<double>& volumes,
                                                          const std::string& symbol) const {
  // An empty list returns early because size() - 1 would wrap around. As with prices, the last
  // point is left out.
  if (volumes.empty()) return {};
  std::vector<double> out(volumes.size() - 1, 0.0);
  const double d = VolumeDivisor(symbol);
  // Without an average the result is zeros, not raw volumes.
  if (d == 0) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = volumes[i] / d;
  return out;
}

std::vector<double> NNSetStruct::NormalizationTimeInput(const std::vector<double>& times, int64_t) const {
  if (times.empty()) return {};
  std::vector<double> out(times.size() - 1, 0.0);
  // With In_Capture at 60, a time of 30 becomes 0.5.
  const double d = static_cast<double>(In_Capture);
  if (!(d > 0)) return out;  // no window length: no signal rather than inf or NaN
  for (size_t i = 0; i < out.size(); ++i) out[i] = times[i] / d;
  return out;
}

}  // namespace zentrova
