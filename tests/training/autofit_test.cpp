// The automatic curve fit: clipping, the grid and its degenerate lists, the histogram, and the
// input and output procedures over stored candles.

#include "training/NN_AutoFit.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Process.h"
#include "app/Tools.h"
#include "storage/BDPrice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkerFault.h"
#include "tests/training/StoredHistoryFixture.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_Normalization.h"

namespace zentrova {

namespace {

using namespace training_fixture;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks the length first, so an empty or cut-off curve fails here instead of passing because its
// loop finds nothing to reject.
bool FourFinite(const std::vector<double>& v) {
  if (v.size() != 4) return false;
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

TEST(GetClippingAbs, MagnitudesSortedInPlaceWithoutTheLargestHalfPercent) {
  const NNSetStruct s;
  std::vector<double> v = {-3, 1, 2};
  EXPECT_EQ(s.GetClippingAbs(&v, 0.005), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3}));

  std::mt19937_64 rng(3);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> many(1000);
  for (double& x : many) x = z(rng);
  std::vector<double> mags;
  for (double x : many) mags.push_back(std::fabs(x));
  std::sort(mags.begin(), mags.end());
  const std::vector<double> kept = s.GetClippingAbs(&many, 0.005);
  // 1000 · 0.005 = 5 magnitudes go, so the first 995 of the independently sorted reference must
  // come back, while the argument still holds all 1000.
  EXPECT_EQ(kept, std::vector<double>(mags.begin(), mags.begin() + 995));
  EXPECT_EQ(many, mags);

  // NaN has no order: it ends up last in the argument and out of the result.
  std::vector<double> n = {kNaN, -2, 1, kNaN, 0.5};
  EXPECT_EQ(s.GetClippingAbs(&n, 0.005), (std::vector<double>{0.5, 1, 2}));
  EXPECT_TRUE(std::isnan(n[3]) && std::isnan(n[4]));
}

TEST(BezierFitGrid, TheYGridAndTheXGridsOfTheFit) {
  // Start, step and end: 0.01 + 20 · 0.049 = 0.99, so 21 points with the end included. EXPECT_EQ
  // compares doubles exactly, so a point that carried the error of repeated addition would fail
  // against its decimal literal.
  const std::vector<double> y = BezierFitGrid(0.01, 0.049, 0.99);
  ASSERT_EQ(y.size(), 21u);
  EXPECT_EQ(y[0], 0.01);
  EXPECT_EQ(y[1], 0.059);
  EXPECT_EQ(y[2], 0.108);
  EXPECT_EQ(y[19], 0.941);
  EXPECT_EQ(y[20], 0.99);
  const std::vector<double> x1 = BezierFitGrid(0, 0.05, 1);
  ASSERT_EQ(x1.size(), 21u);
  EXPECT_EQ(x1[1], 0.05);
  EXPECT_EQ(x1[20], 1);
  // 0.05 / 20 = 0.0025 becomes 0.003 at three decimals. The coarser step no longer divides the
  // range: 16 steps reach 0.048 and the next would be 0.051, past the end, so the grid has 17
  // points and leaves 0.05 out.
  const double c = RoundFloat(0.05 / 20, 3);
  EXPECT_EQ(c, 0.003);
  const std::vector<double> x2 = BezierFitGrid(0, c, 0.05);
  ASSERT_EQ(x2.size(), 17u);
  EXPECT_EQ(x2[16], 0.048);
  EXPECT_EQ(BezierFitGrid(0, 0, 1), (std::vector<double>{0}));  // a step of 0 never loops
}

TEST(CalculateBestBezierFit, ASingleValueKeepsTheStartCurveAndWarns) {
  const NNSetStruct s;
  std::vector<double> px, py;
  LogCapture log;
  // 0.2346 is rounded to 0.235 for the end of the curve. The error in the warning is the largest
  // finite double, which means that no candidate curve replaced the starting value of the search.
  s.CalculateBestBezierFit({0.2346}, &px, &py);
  EXPECT_EQ(px, (std::vector<double>{0, 0, 0.235, 0.235}));
  EXPECT_EQ(py, (std::vector<double>{0, 0, 1, 1}));
  EXPECT_TRUE(log.Contains("Опорные точки кривой нормализации ось Px = [0 0 0.235 0.235]"));
  EXPECT_TRUE(log.Contains(
      "Предупреждение! Плохая сходимость подбора кривой нормализации. MSE = 1.7976931348623157e+308"));
  // px and py still hold the curve of the call above, so this also shows that an empty list clears
  // the outputs rather than leaving old points in them.
  s.CalculateBestBezierFit({}, &px, &py);
  EXPECT_TRUE(px.empty() && py.empty());
}

TEST(CalculateBestBezierFit, ACurveThatSpreadsTheValuesEvenly) {
  const NNSetStruct s;
  // Magnitudes of a normal distribution: the curve maps each close to its rank.
  std::mt19937_64 rng(9);
  std::normal_distribution<double> z(0, 0.02);
  std::vector<double> v(3000);
  for (double& x : v) x = z(rng);
  // The fit needs finite magnitudes in ascending order, which this call provides. It also cuts 15
  // of the 3000 values, so a few outliers don't stretch the curve.
  const std::vector<double> sorted = s.GetClippingAbs(&v, 0.005);
  std::vector<double> px, py;
  LogCapture log;
  s.CalculateBestBezierFit(sorted, &px, &py);
  EXPECT_FALSE(log.Contains("Плохая сходимость"));
  ASSERT_TRUE(FourFinite(px) && FourFinite(py));
  EXPECT_EQ(px[3], RoundFloat(sorted.back(), 3));
  const std::vector<double> mapped = NormalizationBezier4Dot(sorted, px, py);
  ASSERT_EQ(mapped.size(), sorted.size());
  // Every hundredth value is compared with its rank scaled to [0, 1]: at i = 1500 of 2985 values
  // the curve should give about 1500 / 2984 = 0.503, within 0.06.
  for (size_t i = 0; i < sorted.size(); i += 100)
    EXPECT_NEAR(mapped[i], static_cast<double>(i) / static_cast<double>(sorted.size() - 1), 0.06) << i;
}

TEST(CalculateBestBezierFit, ListsWithoutAThreeDecimalStepStillEndWithAUsableCurve) {
  const NNSetStruct s;
  std::vector<double> px, py;
  // Largest magnitude below 0.01: the curve ends at it and the grid is its twentieths.
  std::vector<double> small;
  // Evenly spaced values up to 0.004. A twentieth of that is 0.0002, which three decimals would
  // round to 0, and a grid with step 0 has a single point. The middle value 0.002 has half the
  // list below it, hence the 0.5 expected further down.
  for (int i = 0; i < 200; ++i) small.push_back(0.004 * i / 199.0);
  s.CalculateBestBezierFit(small, &px, &py);
  ASSERT_TRUE(FourFinite(px) && FourFinite(py));
  EXPECT_EQ(px[3], 0.004);
  const std::vector<double> mapped = NormalizationBezier4Dot({0.002}, px, py);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_NEAR(mapped[0], 0.5, 0.1);
  // All magnitudes 0: the start curve over [0, 1], which maps 0 to 0.
  s.CalculateBestBezierFit(std::vector<double>(50, 0.0), &px, &py);
  EXPECT_EQ(px, (std::vector<double>{0, 0, 1, 1}));
  EXPECT_EQ(py, (std::vector<double>{0, 0, 1, 1}));
  const std::vector<double> zero = NormalizationBezier4Dot({0}, px, py);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_NEAR(zero[0], 0, 1e-3);
  // An infinite magnitude is left out: the curve ends at the largest finite one.
  s.CalculateBestBezierFit({0.1, 0.2, 0.3, kInf}, &px, &py);
  ASSERT_TRUE(FourFinite(px) && FourFinite(py));
  EXPECT_EQ(px[3], 0.3);
}

TEST(DensityChart, BinsOfTheSortedMagnitudes) {
  NNSetStruct s;
  std::vector<double> x, y;
  // The bin width is the largest value over the bin count, 4 / 4 = 1, and x holds the left edges.
  // The value 4 would land in bin 4, so it joins 3 in the last one. Counts of 1, 1, 1, 2 divided
  // by the highest count give 0.5, 0.5, 0.5, 1.
  s.DensityChart({0, 1, 2, 3, 4}, 4, &x, &y);
  EXPECT_EQ(x, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(y, (std::vector<double>{0.5, 0.5, 0.5, 1}));
  // All 0: a width of 0 puts every value in the first bin instead of dividing by it.
  s.DensityChart({0, 0, 0}, 4, &x, &y);
  EXPECT_EQ(x, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(y, (std::vector<double>{1, 0, 0, 0}));
  {
    LogCapture log;
    // Bins start at 0 and not at the smallest value, so with width 1 the first stays empty; 1 and
    // 2 fall into bins 1 and 2, and 4 into the last.
    s.DensityChart({1, 2, kNaN, 4}, 4, &x, &y);  // NaN counts in no bin
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  iD = NaN Amplitude = NaN Density_Step = 1.000000"));
    EXPECT_EQ(y, (std::vector<double>{0, 1, 1, 1}));
  }
  {
    LogCapture log;
    // No bins make the width 4 / 0 = +Inf, which is reported and leaves both outputs empty.
    s.DensityChart({1, 4}, 0, &x, &y);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Density_Step = +Inf Max = 4"));
    EXPECT_TRUE(x.empty() && y.empty());
  }
  s.DensityChart({1, kInf}, 4, &x, &y);
  EXPECT_TRUE(x.empty() && y.empty());
  s.DensityChart({}, 4, &x, &y);
  EXPECT_TRUE(x.empty() && y.empty());
}

// Stores two symbols with histories of different seed and length, so that a result can be traced
// to the range it came from. The base constructor has already switched to the temporary folder
// when SetUp saves the second symbol.
class AutoSetTest : public StoredHistoryTest {
 protected:
  AutoSetTest() : StoredHistoryTest("autofit", Walk(1500, 7)) {}
  void SetUp() override {
    StoredHistoryTest::SetUp();
    ASSERT_TRUE(BDPriceSave("BTCUSDT", Walk(700, 8)).ok());
  }
  // Starts from default input curves and raised need flags, so that filled charts and lowered
  // flags in a test can only come from the procedure it ran. NChartPoint = 20 is the size
  // ExpectFitted looks for.
  static NNSetStruct Set() {
    NNSetStruct s = SmallSet();
    s.Normalization_NSamples = 200;
    s.NChartPoint = 20;
    s.In_PN = s.In_VN = s.In_TN = NormalizationStruct();
    s.NormalizationInNeed = s.NormalizationOutNeed = true;
    return s;
  }
  static void ExpectFitted(const NormalizationStruct& n) {
    EXPECT_TRUE(FourFinite(n.Px) && FourFinite(n.Py));
    EXPECT_EQ(n.Chart_NormX.size(), 20u);
    EXPECT_EQ(n.Chart_NormY.size(), 20u);
    EXPECT_EQ(n.Chart_DensityX.size(), 20u);
    EXPECT_EQ(n.Chart_DensityY.size(), 20u);
  }
};

TEST_F(AutoSetTest, InputCurvesFromTheSampledStatisticsOfEveryRange) {
  NNSetStruct s = Set();
  s.In_Time = s.In_Volume = true;
  // The bounds 0 to 1 contain no candle, since the generated times begin at kT0, so a fit limited
  // to them would find no data.
  s.DataTrain = {{"ETHUSDT", 0, 1}, {"BTCUSDT", 0, 1}};  // the whole history of each symbol counts
  LogCapture log;
  ASSERT_TRUE(s.NormalizationInputsAutoSet().ok());
  EXPECT_TRUE(log.Contains("АвтоНормализация входных данных"));
  EXPECT_TRUE(log.Contains(", Symbol = BTCUSDT"));
  ExpectFitted(s.In_PN);
  ExpectFitted(s.In_TN);
  ExpectFitted(s.In_VN);
  // Walk gives each candle a VolumeBase of 5, so the average is exact and needs no tolerance.
  EXPECT_EQ(s.VolumeBaseAvg.at("ETHUSDT"), 5);
  EXPECT_FALSE(s.NormalizationInNeed);
  // The fitted curve maps the set's own price features: the input builder can use it.
  std::vector<double> in;
  std::vector<BDPriceStruct> c;
  ASSERT_TRUE(BDPriceLoad("ETHUSDT", 0, INT64_MAX, &c).ok());
  EXPECT_TRUE(s.GetInFromPrice(c, 1000, "ETHUSDT", &in).ok());
}

// A statistic that fails (a set the statistics refuse, a task out of memory) ends the fit with
// its error, logged once.
TEST_F(AutoSetTest, AFailedStatisticIsLoggedOnce) {
  for (const char* task : {"", "StatisticInWorker"}) {
    SCOPED_TRACE(task);
    NNSetStruct s = Set();
    s.DataTrain = {{"ETHUSDT", 0, 1}};
    if (!*task) s.TriggerTSRadius = 2;
    // The optional builds the fault only in the pass that names a task and destroys it when that
    // pass ends, so it can't reach the other case.
    std::optional<WorkerFault> fault;
    if (*task) fault.emplace(task);
    LogCapture log;
    const Status st = s.NormalizationInputsAutoSet();
    EXPECT_EQ(st.message(), *task ? std::string(task) + ": std::bad_alloc" : "NN set TriggerTSRadius = 2 outside [0, 1]");
    int lines = 0;
    // Counts the lines that carry the returned message: 0 would mean a silent failure, 2 that both
    // the statistic and its caller logged it.
    for (const auto& l : log.Lines()) lines += l.find(st.message()) != std::string::npos;
    EXPECT_EQ(lines, 1);
  }
}

TEST_F(AutoSetTest, OutputCurvesAndTheTimeScaleOfTheLastRange) {
  NNSetStruct s = Set();
  s.Output[0].Prediction = true;
  OutputStruct off = s.Output[0];
  off.Prediction = false;
  off.P_Px.clear();
  s.Output.push_back(off);
  // Fits a copy, so each call begins with the same T_AbsMax of 10 and no result leaks into the
  // next.
  auto fitted = [&](std::vector<NNSetDataStruct> ranges) {
    NNSetStruct t = s;
    t.DataTrain = std::move(ranges);
    EXPECT_TRUE(t.NormalizationOutputsAutoSet().ok());
    return t;
  };
  const NNSetStruct eth = fitted({{"ETHUSDT", 0, 1}});
  const NNSetStruct btc = fitted({{"BTCUSDT", 0, 1}});
  // The two scales must differ, or the later comparison of the combined fit with the BTCUSDT one
  // would prove nothing about which range wins.
  ASSERT_NE(eth.Output[0].T_AbsMax, btc.Output[0].T_AbsMax);
  EXPECT_GT(eth.Output[0].T_AbsMax, 1);
  const NNSetStruct both = fitted({{"ETHUSDT", 0, 1}, {"BTCUSDT", 0, 1}});
  EXPECT_EQ(both.Output[0].T_AbsMax, btc.Output[0].T_AbsMax);  // not the larger of the two
  const OutputStruct& g = both.Output[0];
  EXPECT_TRUE(FourFinite(g.P_Px) && FourFinite(g.P_Py) && FourFinite(g.T_Px) && FourFinite(g.T_Py));
  EXPECT_EQ(g.Chart_P_NormX.size(), 20u);
  EXPECT_EQ(g.Chart_T_DensityY.size(), 20u);
  // The group without prediction goes from 10 to the unit scale, and its cleared P_Px stays empty
  // because no curve is fitted for it.
  EXPECT_EQ(both.Output[1].T_AbsMax, 1);
  EXPECT_TRUE(both.Output[1].P_Px.empty());
  EXPECT_FALSE(both.NormalizationOutNeed);
  // A set fitted so decodes its own targets.
  std::vector<std::vector<OutStruct>> recs;
  std::vector<std::vector<double>> targets;
  std::vector<bool> valid;
  std::vector<BDPriceStruct> c;
  ASSERT_TRUE(BDPriceLoad("ETHUSDT", 0, INT64_MAX, &c).ok());
  EXPECT_TRUE(both.GeneratorMultiOutput(c, &recs, &targets, &valid).ok());
}

TEST_F(AutoSetTest, GroupsWithoutPredictionGetTheUnitTimeScaleOnly) {
  NNSetStruct s = Set();
  // A value other than 1, so that the scale expected below must have been written by the
  // procedure.
  s.Output[0].T_AbsMax = 7;
  ASSERT_TRUE(s.NormalizationOutputsAutoSet().ok());
  EXPECT_EQ(s.Output[0].T_AbsMax, 1);
  EXPECT_TRUE(s.Output[0].Chart_P_NormX.empty());
  EXPECT_FALSE(s.NormalizationOutNeed);
}

TEST_F(AutoSetTest, ASymbolWithoutCandlesStopsEitherProcedure) {
  NNSetStruct s = Set();
  // The fixture stores only ETHUSDT and BTCUSDT. Both need flags must survive the error, so that
  // the set still counts as not fitted.
  s.DataTrain = {{"BNBUSDT", 0, 1}};
  LogCapture log;
  EXPECT_EQ(s.NormalizationInputsAutoSet().message(), "No data");
  EXPECT_EQ(s.NormalizationOutputsAutoSet().message(), "No data");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! No data"));
  EXPECT_TRUE(s.NormalizationInNeed);
  EXPECT_TRUE(s.NormalizationOutNeed);
}

TEST_F(AutoSetTest, ANewSetFitsItsInputCurvesOnceTheFitIsInstalled) {
  // A history long enough for the default window of a new set: 86400 candles and some.
  std::vector<BDPriceStruct> c = Walk(87000, 4);
  const int64_t last = 1'700'000'040'000;
  // Counts back from the last candle in steps of one minute. The first lies 86999 minutes before
  // it, still later than the candles SetUp stored, so no times coincide.
  for (size_t i = 0; i < c.size(); ++i) c[i].OpenTime = last - static_cast<int64_t>(c.size() - 1 - i) * 60000;
  ASSERT_TRUE(BDPriceSave("ETHUSDT", c).ok());
  NNSetStruct s = NNSetNew("A");
  EXPECT_TRUE(FourFinite(s.In_PN.Px));
  // Finite points alone don't show that a fit ran; the density chart, filled along with the curve,
  // does.
  EXPECT_FALSE(s.In_PN.Chart_DensityY.empty());
  NNSetStruct stored;
  ASSERT_TRUE(LoadNN("A", &stored).ok());
  // The stored set must carry the same curve as the returned one, so the fit has to be done before
  // the set is saved, or the set saved again after it.
  EXPECT_EQ(stored.In_PN.Px, s.In_PN.Px);
}

}  // namespace

}  // namespace zentrova
