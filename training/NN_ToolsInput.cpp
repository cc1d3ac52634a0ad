// Input vectors of a candle window, their sequence form, and the sampled input statistics.

#include <algorithm>
#include <limits>

#include "app/Channel.h"
#include "app/Log.h"
#include "app/WorkerPool.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_GapHelpers.h"
#include "training/NN_Normalization.h"

namespace zentrova {

namespace {

// Logs the message and returns the same text as the error status, so a check can refuse in one
// expression.
zentrova::Status Fail(const char* what) {
  LOG("ОШИБКА!!! {}", what);
  return zentrova::Status::Error(what);
}

// y of the curve mapped into [from, to]: half ranges for the sign-carrying price block.
void ToRange(std::vector<double>* v, double from, double to, bool signedBlock) {
  // A signed y runs from −1 to 1, an unsigned one from 0 to 1. With the range −1 … 1, a signed 0
  // stays 0 while an unsigned 0 becomes −1; with 0 … 1, a signed 0 becomes 0.5.
  for (double& y : *v) y = signedBlock ? from + (y + 1) * (to - from) / 2 : from + y * (to - from);
}

// What a statistics worker found in one window. The window is a view of the caller's candles,
// which outlive it.
struct InChanStruct {
  // Parallel lists, oldest point first; the volume and time lists stay empty when the set does not
  // use them.
  std::vector<double> MaxMinPoint, VolumePoint, TimePoint;
  // Positions inside the window, not in the whole history.
  std::vector<int64_t> iPoint;
  std::span<const BDPriceStruct> CutBDPrice;
};

}  // namespace

// Builds the input row of candle i: cuts its window, lets the gap search pick the points, then
// normalizes them in GetInFromPoint. With own null the search reads and adapts the set's shared
// gap state under its lock; otherwise it touches only *own.
Status NNSetStruct::GetInFromPrice(const std::vector<BDPriceStruct>& candles, int64_t i, const std::string& symbol,
                                   std::vector<double>* in, NNGapState* own, NNGapHelpers* helpers) {
  in->clear();
  // An earlier candle would need a window starting before the history: with In_Capture 100, candle
  // 99 would start at −1.
  if (i < In_Capture) return zentrova::Status::Error("No capture");
  if (static_cast<int64_t>(candles.size()) < i + 1) {
    LOG("ОШИБКА!!!  {} ", "No capture");
    return zentrova::Status::Error("No capture");
  }
  // Candle i is the newest of the window. With In_Capture 100 and i 250 it covers candles 150 …
  // 250, which is 101 candles.
  std::span<const BDPriceStruct> window(candles.data() + (i - In_Capture), static_cast<size_t>(In_Capture + 1));
  std::vector<double> points, volumes, times;
  std::vector<int64_t> index;
  zentrova::Status st = GetPointFromCutPrice(window, &points, &volumes, &times, &index, own, helpers);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return st;
  }
  // An OK status alone does not prove there are points: GetPointFromCutPrice also returns OK with
  // empty lists for a window that is too short.
  if (static_cast<int64_t>(points.size()) != In_Points + 1) return Fail("No data");
  st = GetInFromPoint(points, volumes, times, symbol, window, in);
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  return st;
}

// Turns In_Points + 1 points into blocks of In_Points values each: price, then volume, then time,
// the last two only if switched on. On every error *in is left empty.
Status NNSetStruct::GetInFromPoint(const std::vector<double>& points, const std::vector<double>& volumes,
                                   const std::vector<double>& times, const std::string& symbol,
                                   std::span<const BDPriceStruct> window, std::vector<double>* in) const {
  in->clear();
  // A negative In_Points is raised to 0 before the cast, which would otherwise turn it into a huge
  // size.
  const size_t P = static_cast<size_t>(std::max<int64_t>(In_Points, 0));
  if (points.size() != P + 1 || In_Points <= 0) return Fail("Invalid data");
  const double from = NN.InRangeFrom, to = NN.InRangeTo;

  std::vector<double> price;
  zentrova::Status st = NormalizationPriceInputs(points, &price);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return st;
  }
  if (NormalizationInVolatility) {
    // A failure here does not end the row: whatever was written to scaled goes on, and the size
    // check below refuses a block that is not P long.
    std::vector<double> scaled;
    (void)NormalizationVolatility(price, window, &scaled);  // logs its own failure
    price = std::move(scaled);
  }
  std::vector<double> block = NormalizationBezier4Dot(price, In_PN.Px, In_PN.Py);
  if (block.size() != P) return Fail("No data");
  ToRange(&block, from, to, true);
  in->reserve(P * (1 + In_Volume + In_Time));
  in->insert(in->end(), block.begin(), block.end());

  if (In_Volume) {
    // The price block is already in *in, so it is cleared before failing; a caller never sees a
    // row with blocks missing.
    if (volumes.size() != P + 1) return in->clear(), Fail("Invalid data");
    block = NormalizationBezier4Dot(NormalizationVolumeInput(volumes, symbol), In_VN.Px, In_VN.Py);
    if (block.size() != P) return in->clear(), Fail("No data");
    ToRange(&block, from, to, false);
    in->insert(in->end(), block.begin(), block.end());
  }
  if (In_Time) {
    if (times.size() != P + 1) return in->clear(), Fail("Invalid data");
    block = NormalizationBezier4Dot(NormalizationTimeInput(times), In_TN.Px, In_TN.Py);
    if (block.size() != P) return in->clear(), Fail("No data");
    ToRange(&block, from, to, false);
    in->insert(in->end(), block.begin(), block.end());
  }
  return zentrova::Status::OK();
}

// Regroups the block layout of GetInFromPoint by point: each step gets one value from each block.
// Six values in two blocks give three steps, the first being flat[0] and flat[3].
std::vector<std::vector<double>> NNSetStruct::ConvertIn_Fixed_to_Time(const std::vector<double>& flat) const {
  if (flat.empty()) return {};
  const size_t F = 1 + (In_Volume ? 1 : 0) + (In_Time ? 1 : 0);
  if (flat.size() % F != 0) LOG("ОШИБКА!!! {}  {}", flat.size(), F);
  const size_t S = flat.size() / F;
  std::vector<std::vector<double>> steps(S, std::vector<double>(F));
  for (size_t s = 0; s < S; ++s)
    for (size_t j = 0; j < F; ++j) steps[s][j] = flat[s + S * j];
  return steps;
}

// Bounds the memory of the statistics before any search runs; held is the part of the limit
// already taken.
Status NNSetStruct::StatisticFits(int64_t candles, int64_t samples, int64_t held) const {
  // The windows StatisticIn takes: from In_Capture on, one every candles / samples.
  const int64_t step = std::max<int64_t>(1, candles / std::max<int64_t>(1, samples));
  // Rounded up to match the loop in StatisticIn: 1000 candles, In_Capture 100 and step 10 give
  // (900 + 9) / 10 = 90 windows, at 100, 110 … 990.
  const int64_t windows = candles > In_Capture ? (candles - In_Capture + step - 1) / step : 0;
  const int64_t series = 1 + (In_Volume ? 1 : 0) + (In_Time ? 1 : 0);
  const int64_t perWindow = (std::clamp<int64_t>(In_Points, 0, kNNMaxPoints) + 1) * series;
  // Dividing the limit, rather than multiplying windows by perWindow, keeps the comparison from
  // overflowing.
  if (windows <= (kNNMaxStatisticValues - held) / perWindow) return zentrova::Status::OK();
  return zentrova::Status::InvalidArgument(
      fmt::format("NN set input statistics of {} windows of {} values outside [0, {}] values: fewer samples", windows,
                  perWindow, kNNMaxStatisticValues - held));
}

namespace {

// The sums StatisticIn keeps over the windows, in the order they arrive.
struct InStatisticSums {
  // Each maximum starts at the lowest double and each minimum at the highest, so the first value
  // replaces both.
  static constexpr double kMax = std::numeric_limits<double>::max();
  double rangeMax = -kMax, rangeMin = kMax, rangeSum = 0, rangeN = 0;
  double ampMax = -kMax, ampMin = kMax, ampSum = 0, ampN = 0;

  // The extremes, averages and counts, for the sums that saw a window.
  void WriteTo(StatisticInStruct* stat) const {
    // A zero count would divide by zero and publish the starting extremes; the fields of stat then
    // keep their defaults.
    if (rangeN != 0) {
      stat->Range_Max = rangeMax;
      stat->Range_Min = rangeMin;
      stat->Range_Avg = rangeSum / rangeN;
      stat->Range_N = rangeN;
    }
    if (ampN != 0) {
      stat->Amplitude_Max = ampMax;
      stat->Amplitude_Min = ampMin;
      stat->Amplitude_Avg = ampSum / ampN;
      stat->Amplitude_N = ampN;
    }
  }
};

// Adds one window's points to the sums and to the value lists of stat.
void AddInStatisticWindow(const NNSetStruct& s, const InChanStruct& r, const std::string& symbol,
                          InStatisticSums* sums, StatisticInStruct* stat) {
  const auto& pts = r.MaxMinPoint;
  if (pts.size() < 2 || r.iPoint.size() != pts.size()) return;
  // Changes are measured against the newest point, which the loop leaves out because it would only
  // be compared with itself.
  const double ref = pts.back();
  for (size_t k = 0; k + 1 < pts.size(); ++k) {
    double c = 0;
    if (pts[k] == 0 || ref == 0) LOG("ОШИБКА!!!  ");
    else c = RelativeChange(ref, pts[k]);
    sums->ampMax = std::max(sums->ampMax, c);
    sums->ampMin = std::min(sums->ampMin, c);
    sums->ampSum += c;
    sums->ampN += 1;
  }
  std::vector<double> price;
  zentrova::Status st = s.NormalizationPriceInputs(pts, &price);
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  if (st.ok() && s.NormalizationInVolatility) {
    std::vector<double> scaled;
    st = s.NormalizationVolatility(price, r.CutBDPrice, &scaled);
    if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
    price = std::move(scaled);
  }
  stat->Amplitude_All.insert(stat->Amplitude_All.end(), price.begin(), price.end());
  if (s.In_Volume) {
    const std::vector<double> vol = s.NormalizationVolumeInput(r.VolumePoint, symbol);
    stat->Volume_All.insert(stat->Volume_All.end(), vol.begin(), vol.end());
  }
  // The candles between the oldest and the newest point: positions 10 and 95 give 85.
  const double span = static_cast<double>(r.iPoint.back() - r.iPoint.front());
  sums->rangeMax = std::max(sums->rangeMax, span);
  sums->rangeMin = std::min(sums->rangeMin, span);
  sums->rangeSum += span;
  sums->rangeN += 1;
  if (s.In_Time) {
    const std::vector<double> t = s.NormalizationTimeInput(r.TimePoint);
    stat->Range_All.insert(stat->Range_All.end(), t.begin(), t.end());
  }
}

}  // namespace

// Refuses bad input first, then searches the windows in parallel and sums them on the calling
// thread. On every error *stat is empty and the set's gap state is not written back.
Status NNSetStruct::StatisticIn(const std::vector<BDPriceStruct>& candles, int64_t samples, const std::string& symbol,
                                StatisticInStruct* stat) {
  *stat = StatisticInStruct();
  if (candles.empty() || samples <= 0) return Fail("Invalid data");
  zentrova::Status v = Validate();
  if (!v.ok()) {
    LOG("ОШИБКА!!! {}", v.message());
    return v;
  }

  const int64_t n = static_cast<int64_t>(candles.size());
  zentrova::Status fits = StatisticFits(n, samples);
  if (!fits.ok()) {
    LOG("ОШИБКА!!! {}", fits.message());
    return fits;
  }

  // The windows in candle order, searched in the window schedule; the sums then run over them
  // in that order too, so that the statistics are the same on every machine.
  std::vector<int64_t> at;
  // The division rounds down, so there can be more windows than samples: 199 candles and 100
  // samples give step 1, and with In_Capture 20 that makes 179 windows.
  const int64_t step = std::max<int64_t>(1, n / samples);
  for (int64_t i = In_Capture; i < n; i += step) at.push_back(i);
  NNGapState start;
  {
    // Held only for the copy; the searches then work on states handed out by the schedule, not on
    // the set's own.
    ReaderLock lock(m);
    start = NNGapState{GapTarget, GapTargetDeviation};
  }
  // Search k starts from the state reached after searches 0 … k − lag, whichever thread runs it:
  // with a lag of 4, search 10 builds on searches 0 … 6.
  NNGapHelpers window(static_cast<int64_t>(at.size()), kGapSearchWindow, start);
  std::vector<InChanStruct> found(at.size());
  // Not vector<bool>, whose neighbouring flags share a word: workers setting different flags would
  // race.
  std::vector<char> ok(at.size(), 0);
  // Close wakes workers asleep in NextSearch, which might otherwise wait for a search that no one
  // will finish. The pool is declared after window, found and ok, so it is destroyed before them.
  WorkerPool workers([&] { window.Close(); });
  // Search k alone writes found[k] and ok[k]; both are read after the join.
  zentrova::Status st = workers.Start("StatisticInWorker", TrainingWorkers(), [&](int64_t) {
    window.Work([&](int64_t k, NNGapState* own) {
      const size_t j = static_cast<size_t>(k);
      std::span<const BDPriceStruct> cut(candles.data() + (at[j] - In_Capture), static_cast<size_t>(In_Capture + 1));
      InChanStruct& r = found[j];
      zentrova::Status w =
          GetPointFromCutPrice(cut, &r.MaxMinPoint, &r.VolumePoint, &r.TimePoint, &r.iPoint, own, &window);
      if (!w.ok()) {
        LOG("ОШИБКА!!! {}", w.message());
        // Leaves this search only: ok[j] stays 0, so the window is not summed, and Work still
        // calls EndSearch, so later searches are not held up.
        return;
      }
      r.CutBDPrice = cut;
      ok[j] = 1;
    });
  });
  // Workers that did start must still be stopped and joined, since they use locals of this
  // function.
  if (!st.ok()) workers.Stop();
  const zentrova::Status ended = workers.Join();
  if (st.ok()) st = ended;
  if (!st.ok()) {
    // Statistics of some windows only would pass for those of all.
    *stat = StatisticInStruct();
    LOG("ОШИБКА!!! {}", st.message());
    return st;
  }
  int64_t applied = 0;
  // Read after the join, when the increments have been applied in candle order. Without any window
  // this is the starting state, with 2.0 and 0.5 in place of one never set.
  const NNGapState reached = window.Reached(&applied);
  {
    WriterLock lock(m);
    GapTarget = reached.Target;
    GapTargetDeviation = reached.Deviation;
  }

  InStatisticSums sums;
  stat->Amplitude_All.reserve(static_cast<size_t>(std::min<int64_t>(samples, n)) * static_cast<size_t>(In_Points + 1));
  for (size_t j = 0; j < found.size(); ++j)
    if (ok[j]) AddInStatisticWindow(*this, found[j], symbol, &sums, stat);
  sums.WriteTo(stat);
  return zentrova::Status::OK();
}

}  // namespace zentrova
