// Input vectors of a window: the three blocks and their ranges, flat and as time steps, the
// capture rules of GetInFromPrice, and the sampled input statistics.

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "app/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WorkerFault.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"

namespace zentrova {

namespace {

using V = std::vector<double>;
const V kLine = {0, 1.0 / 3, 2.0 / 3, 1};  // maps every |v| < 1 to about v, 1 and beyond to 1

NNSetStruct InputSet(int64_t capture, int64_t points, bool volume, bool time) {
  NNSetStruct s;
  s.In_Capture = capture;
  s.In_Points = points;
  s.In_Volume = volume;
  s.In_Time = time;
  s.In_VolumeGap = 0.2;
  s.In_VolumeKline = 5;
  s.In_PN.Px = s.In_PN.Py = s.In_VN.Px = s.In_VN.Py = s.In_TN.Px = s.In_TN.Py = kLine;
  s.NN.InRangeFrom = -1;
  s.NN.InRangeTo = 1;
  s.Output.resize(1);
  s.TriggerTSMatrixSize = s.Normalization_NSamples = s.NChartPoint = s.Epoch = 10;
  s.StatisticIn_NSamples = s.SubEpochShow = 10;
  s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, 1}};
  s.Test = s.DataStatistic = {"ETHUSDT", 1, 2};
  s.OutRangeFrom = -100;
  s.OutRangeTo = 100;
  return s;
}

std::vector<BDPriceStruct> Walk(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0, 0.0015);
  std::vector<BDPriceStruct> c(n);
  double p = 2000;
  for (size_t i = 0; i < n; ++i) {
    p *= std::exp(step(rng) + 0.002 * std::sin(static_cast<double>(i) / 40));
    c[i].OpenTime = 1'600'000'000'000 + static_cast<int64_t>(i) * 60000;
    c[i].HighPrice = p * 1.001;
    c[i].LowPrice = p * 0.999;
    c[i].VolumeBase = 5;
  }
  return c;
}

TEST(InputVector, BlocksAndTheirRanges) {
  NNSetStruct s = InputSet(40, 3, true, true);
  s.VolumeBaseAvg["ETHUSDT"] = 40;
  V in;
  ASSERT_TRUE(s.GetInFromPoint({50, 100, 200, 100}, {10, 20, 30, 40}, {30, 20, 10, 0}, "ETHUSDT", {}, &in).ok());
  ASSERT_EQ(in.size(), 9u);
  // price: -1, 0, 1 onto the whole range; volume 0.25, 0.5, 0.75 and time 0.75, 0.5, 0.25 from [0, 1].
  const V want = {-1, 0, 1, -0.5, 0, 0.5, 0.5, 0, -0.5};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(in[i], want[i], 0.0011) << i;
  EXPECT_EQ(in[0], -1);
  EXPECT_EQ(in[2], 1);

  // A symbol without an average volume: ratios 0, values near InRangeFrom.
  ASSERT_TRUE(s.GetInFromPoint({50, 100, 200, 100}, {10, 20, 30, 40}, {30, 20, 10, 0}, "BTCUSDT", {}, &in).ok());
  for (size_t i = 3; i < 6; ++i) EXPECT_NEAR(in[i], -1, 0.002);

  LogCapture log;
  EXPECT_EQ(s.GetInFromPoint({1, 2, 3}, {1, 2, 3, 4}, {3, 2, 1, 0}, "ETHUSDT", {}, &in).message(), "Invalid data");
  EXPECT_EQ(s.GetInFromPoint({1, 2, 3, 4}, {1, 2, 3}, {3, 2, 1, 0}, "ETHUSDT", {}, &in).message(), "Invalid data");
  EXPECT_EQ(s.GetInFromPoint({1, 2, 3, 0}, {1, 2, 3, 4}, {3, 2, 1, 0}, "ETHUSDT", {}, &in).message(), "Invalid data");
  EXPECT_TRUE(in.empty());
  s.In_TN.Px = {0, 1, 2};  // a curve that cannot map
  EXPECT_EQ(s.GetInFromPoint({1, 2, 3, 4}, {1, 2, 3, 4}, {3, 2, 1, 0}, "ETHUSDT", {}, &in).message(), "No data");
  s = InputSet(40, 3, false, false);
  s.NormalizationInVolatility = true;  // no candle to measure it on: no price block
  EXPECT_EQ(s.GetInFromPoint({1, 2, 3, 4}, {}, {}, "ETHUSDT", {}, &in).message(), "No data");
}

TEST(InputVector, FlatAndTimeStepLayouts) {
  NNSetStruct s = InputSet(100, 20, true, true);
  V flat(60);
  for (int i = 0; i < 60; ++i) flat[i] = i;
  auto steps = s.ConvertIn_Fixed_to_Time(flat);
  ASSERT_EQ(steps.size(), 20u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(steps[k], (V{double(k), double(20 + k), double(40 + k)})) << k;
  flat.push_back(60);
  LogCapture log;
  steps = s.ConvertIn_Fixed_to_Time(flat);
  EXPECT_EQ(steps.size(), 20u);
  EXPECT_TRUE(log.Contains("ОШИБКА!!! 61  3"));
  EXPECT_TRUE(s.ConvertIn_Fixed_to_Time({}).empty());
  NNSetStruct p = InputSet(100, 4, false, false);
  EXPECT_EQ(p.ConvertIn_Fixed_to_Time({1, 2, 3, 4}), (std::vector<V>{{1}, {2}, {3}, {4}}));
  NNSetStruct t = InputSet(100, 2, false, true);
  EXPECT_EQ(t.ConvertIn_Fixed_to_Time({1, 2, 3, 4}), (std::vector<V>{{1, 3}, {2, 4}}));
}

TEST(InputVector, CaptureWindow) {
  const auto c = Walk(700, 1);
  NNSetStruct s = InputSet(600, 6, true, true);
  s.VolumeBaseAvg["ETHUSDT"] = 5;
  V in;
  EXPECT_EQ(s.GetInFromPrice(c, 599, "ETHUSDT", &in).message(), "No capture");
  ASSERT_TRUE(s.GetInFromPrice(c, 600, "ETHUSDT", &in).ok());  // candles 0 .. 600
  EXPECT_EQ(in.size(), 18u);
  for (double v : in) {
    EXPECT_GE(v, -1);
    EXPECT_LE(v, 1);
  }
  // The vector of candle i does not look past it.
  std::vector<BDPriceStruct> cut(c.begin(), c.begin() + 601);
  V again;
  NNSetStruct s2 = InputSet(600, 6, true, true);
  s2.VolumeBaseAvg["ETHUSDT"] = 5;
  ASSERT_TRUE(s2.GetInFromPrice(cut, 600, "ETHUSDT", &again).ok());
  EXPECT_EQ(again, in);
  LogCapture log;
  EXPECT_EQ(s.GetInFromPrice(c, 700, "ETHUSDT", &in).message(), "No capture");
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  No capture "));
}

TEST(InputStatistics, SamplesWindowsInParallel) {
  const auto c = Walk(1200, 3);
  NNSetStruct s = InputSet(200, 5, true, true);
  s.VolumeBaseAvg["ETHUSDT"] = 5;
  StatisticInStruct st;
  ASSERT_TRUE(s.StatisticIn(c, 10, "ETHUSDT", &st).ok());  // step 120: windows ending at 200, 320, ... 1160
  EXPECT_GT(st.Range_N, 0);
  EXPECT_LE(st.Range_N, 9);
  EXPECT_EQ(st.Amplitude_N, st.Range_N * 5);
  EXPECT_EQ(st.Amplitude_All.size(), size_t(st.Amplitude_N));
  EXPECT_EQ(st.Range_All.size(), size_t(st.Amplitude_N));
  EXPECT_EQ(st.Volume_All.size(), size_t(st.Amplitude_N));
  EXPECT_LE(st.Range_Min, st.Range_Avg);
  EXPECT_LE(st.Range_Avg, st.Range_Max);
  EXPECT_LE(st.Range_Max, 200);
  EXPECT_LT(st.Amplitude_Min, 0);
  EXPECT_GT(st.Amplitude_Max, 0);
  for (double t : st.Range_All) {  // the older point of the newest candle has age 0
    EXPECT_GE(t, 0);
    EXPECT_LE(t, 1);
  }

  // No window to sample: only the end message, every statistic 0.
  NNSetStruct big = InputSet(1200, 5, false, false);
  ASSERT_TRUE(big.StatisticIn(c, 1000, "ETHUSDT", &st).ok());
  EXPECT_EQ(st.Range_N, 0);
  EXPECT_EQ(st.Range_Max, 0);
  EXPECT_EQ(st.Amplitude_Min, 0);
  EXPECT_TRUE(st.Amplitude_All.empty());

  LogCapture log;
  EXPECT_EQ(s.StatisticIn({}, 10, "ETHUSDT", &st).message(), "Invalid data");
  EXPECT_EQ(s.StatisticIn(c, 0, "ETHUSDT", &st).message(), "Invalid data");
  NNSetStruct bad = InputSet(200, 5, false, false);
  bad.In_Capture = 3;  // fewer candles than points: refused before any task starts
  EXPECT_FALSE(bad.StatisticIn(c, 10, "ETHUSDT", &st).ok());
}

// The windows of the statistics are searched in the window schedule: the same figures and the
// same gap state after on any number of workers, and that state is the schedule's, not one
// pass's. A window at every candle, so that the schedule's reference walks the same windows.
TEST(InputStatistics, TheSameOnAnyNumberOfWorkers) {
  const auto c = Walk(1200, 3);
  auto set = [] {
    NNSetStruct s = InputSet(200, 5, true, true);
    s.VolumeBaseAvg["ETHUSDT"] = 5;
    return s;
  };
  const NNGapState window = training_fixture::WindowRows(set(), c, 200, 1199, kGapSearchWindow).end;
  const NNGapState onePass = training_fixture::WindowRows(set(), c, 200, 1199, 1).end;
  ASSERT_NE(window.Target, onePass.Target);
  std::string first;
  for (const int64_t workers : {1, 2, 13}) {
    SCOPED_TRACE(workers);
    SetTrainingWorkers(workers);
    NNSetStruct s = set();
    StatisticInStruct st;
    ASSERT_TRUE(s.StatisticIn(c, 1200, "ETHUSDT", &st).ok());
    EXPECT_GT(st.Range_N, 900);
    {
      ReaderLock r(s.m);
      EXPECT_EQ(s.GapTarget, window.Target);
      EXPECT_EQ(s.GapTargetDeviation, window.Deviation);
    }
    const std::string text = PrintRecord(st);
    if (first.empty()) first = text;
    EXPECT_EQ(text, first);
  }
  SetTrainingWorkers(0);
}

// A statistics task that fails (here out of memory) ends those statistics with its error and no
// figure of the windows it did see; the next statistics are whole.
TEST(InputStatistics, AFailingTaskEndsOnlyItsStatisticsWithItsError) {
  const auto c = Walk(1200, 3);
  NNSetStruct s = InputSet(200, 5, true, true);
  s.VolumeBaseAvg["ETHUSDT"] = 5;
  StatisticInStruct good;
  ASSERT_TRUE(s.StatisticIn(c, 10, "ETHUSDT", &good).ok());
  for (const char* task : {"StatisticInWorker"}) {
    SCOPED_TRACE(task);
    WorkerFault fault(task);
    StatisticInStruct st;
    EXPECT_EQ(s.StatisticIn(c, 10, "ETHUSDT", &st).message(), std::string(task) + ": std::bad_alloc");
    EXPECT_EQ(st.Range_N, 0);
    EXPECT_TRUE(st.Amplitude_All.empty());
  }
  StatisticInStruct again;
  ASSERT_TRUE(s.StatisticIn(c, 10, "ETHUSDT", &again).ok());
  EXPECT_EQ(again.Range_N, good.Range_N);
  EXPECT_EQ(again.Amplitude_All.size(), good.Amplitude_All.size());
}

// A statistic travels to the page in one message: the values its windows would hold are bounded
// before any window is cut, whatever the sample count asks.
TEST(InputStatistics, HoldsNoMoreValuesThanOneMessageCarries) {
  const auto c = Walk(3001, 5);
  NNSetStruct s = InputSet(1001, 1000, true, true);
  s.VolumeBaseAvg["ETHUSDT"] = 5;
  StatisticInStruct st;
  // Every candle from the capture on: 2000 windows of 3 x 1001 values, past 4,000,000.
  const Status refused = s.StatisticIn(c, int64_t{1} << 40, "ETHUSDT", &st);
  EXPECT_EQ(refused.message(),
            "NN set input statistics of 2000 windows of 3003 values outside [0, 4000000] values: fewer samples");
  EXPECT_TRUE(st.Amplitude_All.empty());
  EXPECT_EQ(s.StatisticFits(3001, 2000, 4000000 - 3003 * 667).message(),
            "NN set input statistics of 2000 windows of 3003 values outside [0, 2003001] values: fewer samples");
  // One window in three: 667 windows fit.
  EXPECT_TRUE(s.StatisticFits(3001, 1000).ok());
  EXPECT_TRUE(s.StatisticFits(3001, 1000, 4000000 - 3003 * 667).ok());
  EXPECT_FALSE(s.StatisticFits(3001, 1000, 4000000 - 3003 * 667 + 1).ok());
}

}  // namespace

}  // namespace zentrova
