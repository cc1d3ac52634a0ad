// The automatic fit of a set's Bezier curves: sampled magnitudes, clipped, matched on a grid of
// curves to their empirical distribution, with the curve and histogram series of the page.

#include "training/NN_AutoFit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Tools.h"
#include "exchange/LPublic.h"
#include "storage/BDPrice.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_Normalization.h"

namespace zentrova {

namespace {

// Two entry points, one for inputs and one for outputs, gather raw values from the candles of the
// ranges in DataTrain and pass them to FitCurve, which clips them, searches for the curve and
// fills the chart series. Clipping leaves the list sorted, and both the fit and the histogram
// depend on that order. A run can finish and still return an error: a failed load covered by an
// update is remembered and returned at the end, after the curves have been replaced. The flags
// saying that normalization is needed are cleared only when a run reaches its end.
constexpr int64_t kWholeHistory = std::numeric_limits<int64_t>::max();
// Share of the largest magnitudes kept out of both the fit and the histogram, so that a few
// outliers do not stretch the x axis.
constexpr double kClip = 0.005;

Status Fail(const char* text) {
  LOG("ОШИБКА!!! {}", text);
  return Status::InvalidArgument(text);
}

// The stored history of symbol; on a failed load the history brought up to date, with the
// load error in *pending.
std::vector<BDPriceStruct> LoadOrUpdate(const std::string& symbol, Status* pending) {
  std::vector<BDPriceStruct> candles;
  Status st = BDPriceLoad(symbol, 0, kWholeHistory, &candles);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    candles = BDPriceUpdate(symbol);
    *pending = st;
  }
  return candles;
}

}  // namespace

// Each point is the last rounded one plus step, rounded again, so rounding errors do not pile up:
// 0.01 with step 0.049 gives 0.01, 0.059, 0.108. A reversed or NaN range gives an empty grid; an
// unusable step gives the start alone.
std::vector<double> BezierFitGrid(double from, double step, double to) {
  std::vector<double> g;
  if (!(from <= to)) return g;
  g.push_back(RoundFloat(from, 3));
  if (!(step > 0) || !std::isfinite(step)) return g;
  for (double next = g.back() + step; next <= to; next = g.back() + step) {
    const double r = RoundFloat(next, 3);
    if (r <= g.back()) break;  // a step below the rounding would never move on
    g.push_back(r);
  }
  return g;
}

// Works in place: the caller's list comes back as absolute values in ascending order, and the
// result is a copy of it without the largest ones.
std::vector<double> NNSetStruct::GetClippingAbs(std::vector<double>* values, double fraction) const {
  for (double& v : *values) v = std::fabs(v);
  // NaN has no place in an order: kept at the end of the argument and out of the result.
  const auto numbers = std::partition(values->begin(), values->end(), [](double v) { return !std::isnan(v); });
  std::sort(values->begin(), numbers);
  const double L = static_cast<double>(numbers - values->begin());
  // Truncation means short lists lose nothing: at 0.005, 1050 values give 5.25 and drop 5, while
  // 100 give 0.5 and drop none.
  double drop = std::trunc(fraction * L);
  if (!(drop >= 0)) drop = 0;  // a negative or NaN fraction drops nothing
  if (drop > L) drop = L;
  return std::vector<double>(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(L - drop));
}

// Tries a grid of cubic curves from (0, 0) to (a, 1) and keeps the one whose heights lie closest
// to the ranks of the sorted values. The input must be ascending, because ranks and the maximum
// are read from positions.
void NNSetStruct::CalculateBestBezierFit(const std::vector<double>& sorted, std::vector<double>* Px,
                                         std::vector<double>* Py) const {
  Px->clear();
  Py->clear();
  if (sorted.empty()) return;
  // Magnitudes beyond every finite value map to the curve's end anyway; they cannot be fitted.
  const size_t L = static_cast<size_t>(
      std::find_if(sorted.begin(), sorted.end(), [](double v) { return !std::isfinite(v); }) - sorted.begin());
  const double top = L > 0 ? sorted[L - 1] : 0;
  double a = RoundFloat(top, 3);
  const double c = RoundFloat(a / 20, 3);
  const double b = RoundFloat(0.049, 3);

  std::vector<double> xs, ys;
  // Thins the list to at most 79 samples, as each one is evaluated for every candidate curve. With
  // L = 1000 the step is 25, giving 40 samples, and the one at index 500 has the target 500/999.
  const size_t step = std::max<size_t>(1, L / 40);
  for (size_t i = 0; i < L; i += step) {
    xs.push_back(sorted[i]);
    ys.push_back(static_cast<double>(i) / static_cast<double>(L - 1));
  }

  std::vector<double> gridX;
  if (c > 0) {
    gridX = BezierFitGrid(0, c, a);
  } else if (top > 0) {
    // Magnitudes below 0.01 have no three-decimal step: the curve ends at the largest one
    // itself and the x grid is its 21 twentieths, unrounded.
    a = top;
    // The last point is a itself, so rounding in a * k / 20 cannot push a control point past the
    // curve's end.
    for (int k = 0; k <= 20; ++k) gridX.push_back(k == 20 ? a : a * k / 20);
  } else {
    a = 1;  // all magnitudes 0 (or none finite): the start curve over [0, 1], which keeps 0 at 0
  }
  const std::vector<double> gridY = BezierFitGrid(0.01, b, 0.99);

  // These control points draw the straight line y = x / a. It stays the answer when the x grid is
  // empty or no candidate gives a comparable error.
  std::vector<double> bestX = {0, 0, a, a}, bestY = {0, 0, 1, 1};
  double best = std::numeric_limits<double>::max();
  std::vector<double> cx(4), cy(4), mapped;
  cx[3] = a;
  cy[3] = 1;
  // The inner loops start at the outer indices, so control points never step back on either axis
  // and the curve never falls. With 21 values per axis that leaves 231 pairs each, about 53,000
  // curves.
  for (size_t ie = 0; ie < gridX.size(); ++ie)
    for (size_t jf = 0; jf < gridY.size(); ++jf)
      for (size_t ig = ie; ig < gridX.size(); ++ig)
        for (size_t jh = jf; jh < gridY.size(); ++jh) {
          cx[1] = gridX[ie];
          cy[1] = gridY[jf];
          cx[2] = gridX[ig];
          cy[2] = gridY[jh];
          if (!NormalizationBezier4DotInto(xs.data(), xs.size(), cx, cy, &mapped)) continue;
          double err = 0;
          for (size_t k = 0; k < xs.size(); ++k) err += (mapped[k] - ys[k]) * (mapped[k] - ys[k]);
          // Strict comparison keeps the first of equal candidates, and a NaN error never wins.
          if (err < best) {
            best = err;
            bestX = cx;
            bestY = cy;
          }
        }
  LOG("Опорные точки кривой нормализации ось Px = {}", PrintRecord(bestX));
  LOG("Опорные точки кривой нормализации ось Py = {}", PrintRecord(bestY));
  LOG("MSE: {}", TextV(best));
  // best is the sum of squared differences over the samples, not divided by their number. The
  // warning does not stop the curve from being returned.
  if (best > 0.25) LOG("Предупреждение! Плохая сходимость подбора кривой нормализации. MSE = {}", TextV(best));
  *Px = std::move(bestX);
  *Py = std::move(bestY);
}

// Needs s ascending, since its last element sets the bin width. Heights are scaled so that the
// fullest bin is 1, and x holds the left edge of each bin.
void NNSetStruct::DensityChart(const std::vector<double>& s, int64_t n, std::vector<double>* x,
                               std::vector<double>* y) const {
  x->clear();
  y->clear();
  if (s.empty()) return;
  const double top = s.back();
  // A count of zero or less becomes an infinite width, which the next check turns into a logged
  // error with both series empty.
  const double w = n > 0 ? top / static_cast<double>(n) : std::numeric_limits<double>::infinity();
  if (!std::isfinite(w) || w < 0) {
    LOG("ОШИБКА!!! Density_Step = {} Max = {}", TextV(w), TextV(top));
    return;
  }
  const size_t bins = static_cast<size_t>(n);
  std::vector<double> count(bins, 0.0);
  for (const double v : s) {
    // All magnitudes 0 give a width of 0: every one of them lies in the first bin.
    const double q = w > 0 ? std::trunc(v / w) : (v == 0 ? 0.0 : std::nan(""));
    if (!(q >= 0)) {
      LOG("ОШИБКА!!!  iD = {:f} Amplitude = {:f} Density_Step = {:f}", q, v, w);
      continue;
    }
    // The maximum falls just past the last bin and is pulled back: with top 2 and 4 bins the width
    // is 0.5, so 1.2 goes to bin 2, and 2 gives 4 and goes to bin 3.
    const size_t bin = q >= static_cast<double>(bins) ? bins - 1 : static_cast<size_t>(q);
    count[bin] += 1;
  }
  const double most = *std::max_element(count.begin(), count.end());
  x->resize(bins);
  y->resize(bins);
  for (size_t j = 0; j < bins; ++j) {
    (*x)[j] = static_cast<double>(j) * w;
    (*y)[j] = most > 0 ? count[j] / most : 0;
  }
}

namespace {

// Clips, fits and draws one curve from its raw values.
void FitCurve(const NNSetStruct& set, std::vector<double>* values, std::vector<double>* Px, std::vector<double>* Py,
              std::vector<double>* normX, std::vector<double>* normY, std::vector<double>* densX,
              std::vector<double>* densY) {
  const std::vector<double> clipped = set.GetClippingAbs(values, kClip);
  set.CalculateBestBezierFit(clipped, Px, Py);
  // Must follow the fit, which fills the control points drawn here.
  set.BezierChart(*Px, *Py, set.NChartPoint, normX, normY);
  set.DensityChart(clipped, set.NChartPoint, densX, densY);
}

// A curve with nothing to fit from stays usable: a curve it already had is kept, else it maps
// [0, 1] straight.
void KeepUsable(const NNSetStruct& set, NormalizationStruct* n) {
  if (n->Px.size() == 4 && n->Py.size() == 4) return;
  // Control points at thirds make both coordinates equal to the curve parameter, hence y = x.
  n->Px = n->Py = {0, 1.0 / 3, 2.0 / 3, 1};
  set.BezierChart(n->Px, n->Py, set.NChartPoint, &n->Chart_NormX, &n->Chart_NormY);
  n->Chart_DensityX.clear();
  n->Chart_DensityY.clear();
}

}  // namespace

Status NNSetStruct::NormalizationInputsAutoSet() {
  LOG("АвтоНормализация входных данных");
  zentrova::Status pending;
  std::vector<double> price, time, volume;
  for (const NNSetDataStruct& range : DataTrain) {
    const std::vector<BDPriceStruct> candles = LoadOrUpdate(range.Symbol, &pending);
    if (candles.empty()) return Fail("No data");
    if (In_Volume) {
      double sum = 0;
      for (const BDPriceStruct& c : candles) sum += c.VolumeBase;
      VolumeBaseAvg[range.Symbol] = sum / static_cast<double>(candles.size());
    }
    // The fit holds the statistics of every range at once.
    const int64_t held = static_cast<int64_t>(price.size() + time.size() + volume.size());
    // Asked before StatisticIn builds the lists for this range; held counts the values kept from
    // earlier ranges and is 0 for the first.
    zentrova::Status st = StatisticFits(static_cast<int64_t>(candles.size()), Normalization_NSamples, held);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return st;
    }
    StatisticInStruct stat;
    st = StatisticIn(candles, Normalization_NSamples, range.Symbol, &stat);  // logs its own failures
    if (!st.ok()) return st;
    price.insert(price.end(), stat.Amplitude_All.begin(), stat.Amplitude_All.end());
    time.insert(time.end(), stat.Range_All.begin(), stat.Range_All.end());
    volume.insert(volume.end(), stat.Volume_All.begin(), stat.Volume_All.end());
    LOG("len(Amplitude_All) = {}, Symbol = {}", price.size(), range.Symbol);
  }
  // No curve has been touched up to here, so the failures above leave the existing ones in place.
  if (price.empty()) return Fail("Invalid data");

  LOG("Price");
  FitCurve(*this, &price, &In_PN.Px, &In_PN.Py, &In_PN.Chart_NormX, &In_PN.Chart_NormY, &In_PN.Chart_DensityX,
           &In_PN.Chart_DensityY);
  struct Block {
    bool on;
    std::vector<double>* values;
    const char* word;
    NormalizationStruct* curve;
  };
  for (const Block& k : {Block{In_Time, &time, "Time", &In_TN}, Block{In_Volume, &volume, "Volume", &In_VN}}) {
    if (!k.on) continue;
    if (k.values->empty()) {
      // Unlike price, a missing time or volume list does not end the run: the error is kept for
      // the return and the other curves are still fitted.
      pending = Fail("Invalid data");
      KeepUsable(*this, k.curve);
      continue;
    }
    LOG("{}", k.word);
    NormalizationStruct& n = *k.curve;
    FitCurve(*this, k.values, &n.Px, &n.Py, &n.Chart_NormX, &n.Chart_NormY, &n.Chart_DensityX, &n.Chart_DensityY);
  }
  NormalizationInNeed = false;
  return pending;
}

// Goes over the ranges twice: the first pass sets T_AbsMax, and the second builds the rows again
// with that value in place and collects them for the fit.
Status NNSetStruct::NormalizationOutputsAutoSet() {
  LOG("АвтоНормализация выходных данных");
  zentrova::Status pending;
  std::vector<OutStruct> rows;
  for (const NNSetDataStruct& range : DataTrain) {
    const std::vector<BDPriceStruct> candles = LoadOrUpdate(range.Symbol, &pending);
    if (candles.empty()) return Fail("No data");
    for (size_t k = 0; k < Output.size(); ++k) {
      // Reset before PreOutput, so the rows measured below are built with T_AbsMax at 1 rather
      // than a value from an earlier run.
      Output[k].T_AbsMax = 1;
      zentrova::Status st = PreOutput(candles, k, &rows);
      if (!st.ok()) return st;
      if (!Output[k].Prediction) continue;
      double m = 0;
      for (const OutStruct& o : rows)
        if (o.Valid) m = std::max({m, std::fabs(o.NB_Time), std::fabs(o.NS_Time)});
      // When all times are zero, T_AbsMax stays 1 instead of becoming 0.
      Output[k].T_AbsMax = m == 0 ? 1 : m;
    }
  }

  std::vector<std::vector<double>> prices(Output.size()), times(Output.size());
  for (const NNSetDataStruct& range : DataTrain) {
    std::vector<BDPriceStruct> candles;
    // There is no fallback to an update in this pass: a failed load ends the run.
    zentrova::Status st = BDPriceLoad(range.Symbol, 0, kWholeHistory, &candles);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return st;
    }
    if (candles.empty()) return Fail("No data");
    for (size_t k = 0; k < Output.size(); ++k) {
      st = PreOutput(candles, k, &rows);
      if (!st.ok()) return st;
      if (!Output[k].Prediction) continue;
      for (const OutStruct& o : rows) {
        if (!o.Valid) continue;
        // Both values of a row feed one shared curve, so 500 valid rows give 1000 prices and 1000
        // times.
        prices[k].insert(prices[k].end(), {o.NB_Price, o.NS_Price});
        times[k].insert(times[k].end(), {o.NB_Time, o.NS_Time});
      }
    }
  }

  for (size_t k = 0; k < Output.size(); ++k) {
    OutputStruct& g = Output[k];
    if (!g.Prediction) continue;
    // Outputs are fitted in turn, so a failure here leaves earlier ones with new curves while
    // NormalizationOutNeed keeps its value.
    if (prices[k].empty()) return Fail("Invalid data");
    LOG("iOutput = {}, len(Price_All[iOutput]) = {}", k, prices[k].size());
    FitCurve(*this, &prices[k], &g.P_Px, &g.P_Py, &g.Chart_P_NormX, &g.Chart_P_NormY, &g.Chart_P_DensityX,
             &g.Chart_P_DensityY);
    if (times[k].empty()) return Fail("Invalid data");
    LOG("iOutput = {}, len(Time_All[iOutput]) = {}", k, times[k].size());
    FitCurve(*this, &times[k], &g.T_Px, &g.T_Py, &g.Chart_T_NormX, &g.Chart_T_NormY, &g.Chart_T_DensityX,
             &g.Chart_T_DensityY);
  }
  NormalizationOutNeed = false;
  return pending;
}

}  // namespace zentrova
