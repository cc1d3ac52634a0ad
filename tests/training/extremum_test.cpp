// Extremum points: the zig-zag on its worked example and edge rules, the quality of a point
// list, the gap curve, the adaptive gap search of a window, and the volume and age of points.

#include "training/NN_Tools.h"

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "training/NN.h"
#include "training/NN_GapHelpers.h"
#include "training/NN_Normalization.h"

namespace zentrova {

namespace {

using V = std::vector<double>;
using I = std::vector<int64_t>;

const V kLow = {100, 109, 105, 90, 95, 96};
const V kHigh = {101, 120, 110, 95, 99, 98};

TEST(ZigZag, WorkedExample) {
  struct Case {
    int64_t limit;
    V points;
    I index;
  };
  const Case cases[] = {
      {5, {120, 90, 96, 98}, {1, 3, 5, 5}},  // the window runs out before the fifth point
      {4, {120, 90, 96, 98}, {1, 3, 5, 5}},
      {3, {90, 96, 98}, {3, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    V p;
    I i;
    ASSERT_TRUE(MaxMinPointGet(kLow, kHigh, V(6, 0.05), c.limit, &p, &i).ok());
    EXPECT_EQ(p, c.points);
    EXPECT_EQ(i, c.index);
  }
}

TEST(ZigZag, Refusals) {
  V p;
  I i;
  EXPECT_EQ(MaxMinPointGet(kLow, kHigh, V(6, 0.05), 2, &p, &i).message(), "LimitPoints too small (minimum 3 required)");
  LogCapture log;
  EXPECT_EQ(MaxMinPointGet(kLow, kHigh, V(3, 0.05), 4, &p, &i).message(), "Short length GapBezier");
  EXPECT_TRUE(log.Contains("  Предупреждение! LimitPoints = 4 len(GapBezier) = 3"));
  EXPECT_EQ(MaxMinPointGet(kLow, kHigh, V(9, 0.05), 7, &p, &i).message(), "Short length Price");
  EXPECT_TRUE(log.Contains("  Предупреждение! LimitPoints = 7 len(LowPrice) = 6"));
}

TEST(ZigZag, QuietWindowGivesTheNewestCandleOnly) {
  V p;
  I i;
  ASSERT_TRUE(MaxMinPointGet({100, 100.1, 100.05}, {100.2, 100.3, 100.25}, V(3, 0.05), 3, &p, &i).ok());
  EXPECT_EQ(p, (V{100.05, 100.25}));  // seeking a minimum: Low then High, oldest first
  EXPECT_EQ(i, (I{2, 2}));
}

TEST(ZigZag, DirectionPhaseRestartsAndRunsOutOfGaps) {
  // Candle 2 holds both the highest high and the lowest low so far: restart there; candle 1
  // does it again, and the list of three gaps is spent.
  const V low = {70, 80, 90, 100}, high = {130, 120, 110, 100.5};
  LogCapture log;
  V p;
  I i;
  ASSERT_TRUE(MaxMinPointGet(low, high, V(3, 0.05), 3, &p, &i).ok());
  EXPECT_TRUE(log.Contains("Предупреждение! len(GapBezier) = 3 "));
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[p.size() - 2], 100);
  EXPECT_EQ(p.back(), 100.5) << "seeking a minimum: High of the newest candle is the newest point";
}

TEST(PointSetQuality, WorkedExampleAndShortLists) {
  NNSetStruct s;
  s.In_Capture = 5;
  int sf, pf;
  double score;
  s.PointSetQuality({1, 3, 5, 5}, &sf, &pf, &score);
  EXPECT_EQ(sf, 0);
  EXPECT_EQ(pf, 0);
  EXPECT_NEAR(score, 0.8 * 0.8 + 0.2 * (1 - 0.025 / 0.65), 1e-15);
  EXPECT_NEAR(score, 0.83231, 1e-5);
  s.PointSetQuality({4}, &sf, &pf, &score);
  EXPECT_EQ(sf, -1);
  EXPECT_EQ(pf, 0);
  EXPECT_EQ(score, 0);
  s.In_Capture = 100;
  s.PointSetQuality({0, 1, 2, 100}, &sf, &pf, &score);  // mean position 0.2575: too old
  EXPECT_EQ(sf, 0);
  EXPECT_EQ(pf, -1);
  s.PointSetQuality({0, 99, 99, 100}, &sf, &pf, &score);  // 0.745: fine
  EXPECT_EQ(pf, 0);
  s.PointSetQuality({40, 99, 99, 100, 100, 100, 100, 100, 100, 100, 100}, &sf, &pf, &score);  // span 0.6, 0.906
  EXPECT_EQ(sf, -1);
  EXPECT_EQ(pf, 1);
}

TEST(GapCurve, FollowsTheFormula) {
  NNSetStruct s;
  s.In_Points = 20;
  for (double a : {0.5, 0.7, 1.0}) {
    for (double g : {0.01, 2.0}) {
      V gaps = s.GapCurve(a, g);
      ASSERT_EQ(gaps.size(), 21u);
      V x(21);
      for (int k = 0; k < 21; ++k) x[k] = k * (1.0 / 21);
      V y = NormalizationBezier4Dot(x, {0, 1 - a, 1 - a, 1}, {0, a, a, 1});
      for (int k = 0; k < 21; ++k) EXPECT_EQ(gaps[k], (g - 0.0005) * y[k] + 0.0005);
      EXPECT_GT(gaps[0], 0.0005);
      EXPECT_LT(gaps[20], g);
      for (int k = 1; k < 21; ++k) EXPECT_GE(gaps[k], gaps[k - 1]);
      if (a == 0.5) {
        for (int k = 0; k < 21; ++k) EXPECT_NEAR(gaps[k], (g - 0.0005) * x[k] + 0.0005, 0.0006 * g);
      }
    }
  }
}

// A one-minute random walk with waves, oldest first.
std::vector<BDPriceStruct> Walk(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0, 0.0015);
  std::vector<BDPriceStruct> c(n);
  double p = 2000;
  for (size_t i = 0; i < n; ++i) {
    p *= std::exp(step(rng) + 0.002 * std::sin(static_cast<double>(i) / 40));
    c[i].OpenTime = 1'600'000'000'000 + static_cast<int64_t>(i) * 60000;
    c[i].OpenPrice = c[i].ClosePrice = p;
    c[i].HighPrice = p * 1.001;
    c[i].LowPrice = p * 0.999;
    c[i].VolumeBase = 1 + static_cast<double>(i % 7);
  }
  return c;
}

NNSetStruct SearchSet(int64_t capture, int64_t points) {
  NNSetStruct s;
  s.In_Capture = capture;
  s.In_Points = points;
  s.In_VolumeGap = 0.2;
  s.In_VolumeKline = 5;
  return s;
}

TEST(GapSearch, FindsAnAcceptableListAndAdaptsTheGapState) {
  const auto c = Walk(2001, 1);
  NNSetStruct s = SearchSet(2000, 10);
  s.In_Volume = s.In_Time = true;
  V p, vol, t;
  I idx;
  ASSERT_TRUE(s.GetPointFromCutPrice(c, &p, &vol, &t, &idx).ok());
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(idx[9], 2000);
  EXPECT_EQ(idx[10], 2000);
  int sf, pf;
  double score;
  s.PointSetQuality(idx, &sf, &pf, &score);
  EXPECT_EQ(sf, 0);
  for (size_t k = 0; k < 11; ++k)
    EXPECT_TRUE(p[k] == c[idx[k]].HighPrice || p[k] == c[idx[k]].LowPrice) << k;
  for (size_t k = 0; k + 3 < 11; ++k) EXPECT_NE(p[k] == c[idx[k]].HighPrice, p[k + 1] == c[idx[k + 1]].HighPrice) << k;
  EXPECT_EQ(t, s.TimePoint(idx));
  EXPECT_EQ(t.back(), 0);
  EXPECT_EQ(vol.size(), 11u);
  EXPECT_EQ(vol[9], vol[10]);
  // 2.0 and 0.5 at the first search, then one nudge toward the gap that worked.
  EXPECT_NE(s.GapTarget, 2.0);
  EXPECT_LT(s.GapTarget, 2.0);
  EXPECT_GE(s.GapTarget, 0.0005);
  EXPECT_GE(s.GapTargetDeviation, 0.01);
  // The next window starts from the adapted state and finds its list as well.
  const double g = s.GapTarget;
  ASSERT_TRUE(s.GetPointFromCutPrice(std::vector<BDPriceStruct>(c.begin(), c.end()), &p, &vol, &t, &idx).ok());
  EXPECT_LT(s.GapTarget, g);
}

TEST(GapSearch, WindowLengthAndFailures) {
  const auto c = Walk(500, 2);
  NNSetStruct s = SearchSet(500, 6);
  V p, vol, t;
  I idx;
  ASSERT_TRUE(s.GetPointFromCutPrice(c, &p, &vol, &t, &idx).ok());
  EXPECT_EQ(p.size(), 7u) << "a window of exactly In_Capture candles is searched";
  NNSetStruct shorter = SearchSet(501, 6);
  {
    LogCapture log;
    ASSERT_TRUE(shorter.GetPointFromCutPrice(c, &p, &vol, &t, &idx).ok());
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(shorter.GapTarget, 0) << "not started";
  }
  // Too few points at every gap: "No data", the two lines, and the state as it was.
  std::vector<BDPriceStruct> flat(50);
  for (auto& x : flat) x.LowPrice = 100, x.HighPrice = 100.01;
  NNSetStruct f = SearchSet(50, 6);
  LogCapture log;
  EXPECT_EQ(f.GetPointFromCutPrice(flat, &p, &vol, &t, &idx).message(), "No data");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! len(MaxMinPoint) = 0; TargetPoints = 7"));
  EXPECT_TRUE(log.Contains("Область ошибки от "));
  EXPECT_EQ(f.GapTarget, 2.0);
  EXPECT_EQ(f.GapTargetDeviation, 0.5);
  // In_Points below 2: every search fails with the zig-zag's refusal.
  NNSetStruct one = SearchSet(500, 1);
  EXPECT_EQ(one.GetPointFromCutPrice(c, &p, &vol, &t, &idx).message(), "LimitPoints too small (minimum 3 required)");
  // An enormous In_Points from a damaged record allocates nothing of its size.
  NNSetStruct huge = SearchSet(500, int64_t(1) << 50);
  EXPECT_EQ(huge.GetPointFromCutPrice(c, &p, &vol, &t, &idx).message(), "No data");
}

// Idle helpers take the curve shapes of a search apart; merged, the runs must give what one
// thread gives: the same points, volumes, times, failures and adapted state, window by window.
TEST(GapSearch, HelpersChangeNothing) {
  std::vector<BDPriceStruct> flat(300);
  for (auto& x : flat) x.LowPrice = 100, x.HighPrice = 100.01;
  struct Case {
    std::vector<BDPriceStruct> candles;
    int64_t capture, points;
  };
  const Case cases[] = {
      {Walk(1400, 7), 200, 8},   // many windows, many of them past the first shape
      {Walk(1400, 9), 600, 20},  // the search's own scale of points
      {flat, 100, 6},            // no shape finds a list
      {Walk(300, 3), 100, 1},    // the zig-zag refuses every shape
  };
  NNGapHelpers helpers;
  std::vector<std::thread> serving;
  for (int k = 0; k < 3; ++k) serving.emplace_back([&] { helpers.Serve(); });
  LogCapture log;  // the failing cases log every window
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    NNSetStruct s = SearchSet(c.capture, c.points);
    s.In_Volume = s.In_Time = true;
    NNGapState alone, helped;
    for (size_t end = static_cast<size_t>(c.capture) + 1; end <= c.candles.size(); end += 3) {
      const std::span<const BDPriceStruct> w(c.candles.data() + end - c.capture - 1, static_cast<size_t>(c.capture) + 1);
      V p1, v1, t1, p2, v2, t2;
      I i1, i2;
      const Status a = s.GetPointFromCutPrice(w, &p1, &v1, &t1, &i1, &alone);
      while (!helpers.Idle()) std::this_thread::yield();  // the search is then taken apart
      const Status b = s.GetPointFromCutPrice(w, &p2, &v2, &t2, &i2, &helped, &helpers);
      ASSERT_EQ(a.message(), b.message()) << end;
      ASSERT_EQ(p1, p2) << end;
      ASSERT_EQ(i1, i2) << end;
      ASSERT_EQ(v1, v2) << end;
      ASSERT_EQ(t1, t2) << end;
      ASSERT_EQ(alone.Target, helped.Target) << end;
      ASSERT_EQ(alone.Deviation, helped.Deviation) << end;
    }
  }
  helpers.Close();
  for (auto& t : serving) t.join();
}

TEST(GapSearch, FloorsOfTheAdaptiveState) {
  const auto c = Walk(3000, 4);
  NNSetStruct s = SearchSet(3000, 4);
  s.GapTarget = 0.0001;
  s.GapTargetDeviation = 0.0001;
  V p, vol, t;
  I idx;
  (void)s.GetPointFromCutPrice(c, &p, &vol, &t, &idx);
  if (!p.empty()) {
    EXPECT_GE(s.GapTarget, 0.0005);
    EXPECT_GE(s.GapTargetDeviation, 0.01);
  }
}

TEST(GapSearch, ManyTasksShareOneSet) {
  const auto c = Walk(4000, 5);
  NNSetStruct s = SearchSet(1000, 8);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (int k = 0; k < 10; ++k) {
        const size_t end = 1000 + static_cast<size_t>(w * 700 + k * 60);
        std::vector<BDPriceStruct> win(c.begin() + (end - 1000), c.begin() + end + 1);
        V p, vol, t;
        I idx;
        if (s.GetPointFromCutPrice(win, &p, &vol, &t, &idx).ok() && p.size() == 9) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_GE(s.GapTarget, 0.0005);
  EXPECT_TRUE(std::isfinite(s.GapTarget));
}

TEST(VolumePoint, CountsTheCandlesNearEachPoint) {
  // Points 120 (candle 1), 90 (3), 96 and 98 (5) of the worked example.
  std::vector<BDPriceStruct> w(6);
  for (size_t i = 0; i < 6; ++i) {
    w[i].LowPrice = kLow[i];
    w[i].HighPrice = kHigh[i];
    w[i].VolumeBase = static_cast<double>(1 << i);  // candle i counts 2^i
  }
  NNSetStruct s;
  s.In_VolumeGap = 0;
  s.In_VolumeKline = 5;
  V vol;
  ASSERT_TRUE(s.VolumePoint(w, {120, 90, 96, 98}, {1, 3, 5, 5}, &vol).ok());
  // With gap 0 only the candles reaching the extreme price count; the newest point starts
  // from its own candle (32) and takes candle 4, whose high reaches 96.
  EXPECT_EQ(vol, (V{2, 8, 48, 48}));
  s.In_VolumeGap = 0.5;  // band of half the move: 105 and above for 120, 105 and below for 90
  ASSERT_TRUE(s.VolumePoint(w, {120, 90, 96, 98}, {1, 3, 5, 5}, &vol).ok());
  // 120: candles 1 and 2 (highs >= 105; candle 0's 101 stops the walk back); 90: candle 2 (low
  // 105 <= 105, the bound (1+3)/2) and candle 3 (low <= 93).
  EXPECT_EQ(vol, (V{6, 12, 48, 48}));
  LogCapture log;
  s.In_VolumeGap = 0.7;
  s.In_VolumeKline = -1;
  ASSERT_TRUE(s.VolumePoint(w, {120, 90, 96, 98}, {1, 3, 5, 5}, &vol).ok());
  EXPECT_TRUE(log.Contains(" Предупреждение!!!  VolumeGap=0.7 > 0.5"));
  EXPECT_TRUE(log.Contains(" Предупреждение!!!  VolumeKline=-1 < 0"));
  EXPECT_FALSE(s.VolumePoint(w, {120, 90}, {1, 9}, &vol).ok());
}

}  // namespace

}  // namespace zentrova
