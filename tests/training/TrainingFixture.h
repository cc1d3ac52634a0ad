#pragma once
// A small NN set and a generated candle history for the row, convergence and training tests:
// windows of 40 candles with 3 points, one output group, the default network of a kind.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"

namespace zentrova::training_fixture {

inline const std::vector<double> kLine = {0, 1.0 / 3, 2.0 / 3, 1};
inline constexpr int64_t kT0 = 1'600'000'000'000;

// A random walk with a slow swing, so that every group finds targets.
inline std::vector<BDPriceStruct> Walk(size_t n, uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0, 0.0015);
  std::vector<BDPriceStruct> c(n);
  double p = 2000;
  for (size_t i = 0; i < n; ++i) {
    const double open = p;
    p *= std::exp(step(rng) + 0.002 * std::sin(static_cast<double>(i) / 40));
    c[i].OpenTime = kT0 + static_cast<int64_t>(i) * 60000;
    c[i].OpenPrice = open;
    c[i].ClosePrice = p;
    c[i].HighPrice = std::max(open, p) * 1.001;
    c[i].LowPrice = std::min(open, p) * 0.999;
    c[i].VolumeBase = 5;
  }
  return c;
}

inline NNSetStruct SmallSet(const std::string& kind = "MLP", const std::string& name = "S") {
  NNSetStruct s;
  s.Name = name;
  s.In_Capture = 40;
  s.In_Points = 3;
  s.In_VolumeGap = 0.2;
  s.In_VolumeKline = 5;
  s.In_PN.Px = s.In_PN.Py = s.In_VN.Px = s.In_VN.Py = s.In_TN.Px = s.In_TN.Py = kLine;
  OutputStruct o;
  o.Gap = 0.002;
  o.InversePower = 2;
  o.Weight = 1;
  o.T_AbsMax = 10;
  o.P_Px = o.P_Py = o.T_Px = o.T_Py = kLine;
  s.Output = {o};
  s.TriggerTSMatrixSize = s.Normalization_NSamples = s.NChartPoint = 10;
  s.Epoch = 2;
  s.StatisticIn_NSamples = 10;
  s.SubEpochShow = 10;
  s.OutRangeFrom = -100;
  s.OutRangeTo = 100;
  s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, INT64_MAX}};
  s.Test = s.DataStatistic = {"ETHUSDT", 0, INT64_MAX};
  (void)s.NN.SetType(kind);
  (void)s.InitDefault();
  (void)s.NN.Read_Range();
  (void)s.NN.Read_NInNOut();
  return s;
}

// The input rows of a .. b as a sequential walk of the window schedule makes them: the candles
// without a row in stored are searched in candle order, search k starting from the state that
// searches 0 .. k − lag left (the set's state for k < lag), and each search's increment, made
// from the state it started from, is added in candle order. lag 1 is one pass in candle order.
struct WindowPass {
  std::vector<std::vector<int16_t>> rows;
  NNGapState end;
  std::vector<double> targets;  // GapTarget after each search
};
inline WindowPass WindowRows(NNSetStruct s, const std::vector<BDPriceStruct>& candles, int64_t a, int64_t b, int lag,
                             const std::vector<std::vector<int16_t>>& stored = {}) {
  WindowPass p;
  p.rows.assign(candles.size(), {});
  NNGapState start{s.GapTarget, s.GapTargetDeviation};
  if (start.Target == 0 && start.Deviation == 0) start = NNGapState{2.0, 0.5};
  std::vector<NNGapState> reached{start};  // reached[j]: the state after j searches
  std::vector<double> in;
  for (int64_t i = std::max(a, s.In_Capture); i <= b && i < static_cast<int64_t>(candles.size()); ++i) {
    const size_t at = static_cast<size_t>(i);
    if (at < stored.size() && !stored[at].empty()) {
      p.rows[at] = stored[at];
      continue;
    }
    const size_t k = reached.size() - 1;
    const NNGapState from = reached[k + 1 >= static_cast<size_t>(lag) ? k + 1 - static_cast<size_t>(lag) : 0];
    NNGapState own{from.Target, from.Deviation};
    if (s.GetInFromPrice(candles, i, "ETHUSDT", &in, &own).ok()) p.rows[at] = ConvertF64toI16(in);
    NNGapState next = reached[k];
    if (own.Adapted) {
      next.Deviation += 0.1 * (std::fabs(own.Gap - from.Target) - from.Deviation);
      next.Target += 0.01 * (own.Gap - from.Target);
      next.Deviation = std::max(next.Deviation, 0.01);
      next.Target = std::max(next.Target, 0.0005);
    }
    reached.push_back(next);
    p.targets.push_back(next.Target);
  }
  p.end = reached.back();
  return p;
}

}  // namespace zentrova::training_fixture
