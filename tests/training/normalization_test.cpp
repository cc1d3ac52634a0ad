// The Bezier mapping, its inverse and chart series, and the raw input scalings, held to the
// worked values of their contracts.

#include "training/NN_Normalization.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "training/NN.h"

namespace zentrova {

namespace {

using V = std::vector<double>;
// Evenly spaced control points reduce the cubic to x = 3t and y = t, so the exact answer is y = x
// / 3 and any difference is search error.
const V kStraightX = {0, 1, 2, 3};
const V kStraightY = {0, 1.0 / 3, 2.0 / 3, 1};

TEST(Bezier, StraightCurveWorkedValues) {
  const V in = {0, 1.5, 2.9, 3, -1, -4};
  // The mapping finds the curve parameter by a search that stops on a grid, so these are multiples
  // of 1/2048: 0 gives 1/2048, 2.9 gives 1979/2048 and -1 gives -683/2048. 1.5 lands exactly on
  // 0.5, while 3 and -4 are at or past the end and give exactly ±1.
  const V want = {0.00048828125, 0.5, 0.96630859375, 1, -0.33349609375, -1};
  V got = NormalizationBezier4Dot(in, kStraightX, kStraightY);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << in[i];
  for (double v = -2.99; v < 3; v += 0.01) {
    V y = NormalizationBezier4Dot({v}, kStraightX, kStraightY);
    ASSERT_EQ(y.size(), 1u);
    // The bound sits just above one grid step, 1/2048 = 0.000488.
    EXPECT_NEAR(y[0], v / 3, 0.0005) << v;
  }
}

TEST(Bezier, SymmetricAndEndCases) {
  const V px = {0, 0.002, 0.01, 0.05}, py = {0, 0.4, 0.8, 1};  // a fitted-looking curve
  for (double v : {0.0001, 0.003, 0.02, 0.049, 0.05, 0.2, 1e9}) {
    V a = NormalizationBezier4Dot({v, -v}, px, py);
    ASSERT_EQ(a.size(), 2u);
    // Exact equality holds because the sign must not influence the search, only the result.
    EXPECT_EQ(a[0], -a[1]) << v;
    if (v >= 0.05) {
      EXPECT_EQ(a[0], 1.0) << v;
    }
  }
  // Zero is searched like a positive input, so it yields a small positive value and not 0; callers
  // cannot rely on 0 mapping to 0.
  V zero = NormalizationBezier4Dot({0}, px, py);
  EXPECT_GT(zero[0], 0);
  EXPECT_LT(zero[0], 0.01);
  // Px3 = 0: everything maps to ±Py3, 0 to +Py3.
  V flat = NormalizationBezier4Dot({0, 2, -2}, {0, 0, 0, 0}, {0, 0.3, 0.6, 0.7});
  EXPECT_EQ(flat, (V{0.7, 0.7, -0.7}));
  // The arguments are not changed; a curve of three points fails as a whole.
  V x = px;
  NormalizationBezier4Dot({0.01}, x, py);
  EXPECT_EQ(x, px);
  EXPECT_TRUE(NormalizationBezier4Dot({0.01}, {0, 1, 2}, {0, 1, 2}).empty());
}

TEST(Bezier, InverseUndoesTheMappingWithinTolerance) {
  const V px = {0, 0.002, 0.01, 0.05}, py = {0, 0.4, 0.8, 1};
  for (double v : {-0.04, -0.01, -0.001, 0.0005, 0.003, 0.02, 0.045}) {
    V y = NormalizationBezier4Dot({v}, px, py);
    V back = NormalizationBezier4DotInv(y, px, py);
    ASSERT_EQ(back.size(), 1u);
    // Both directions are approximate and their errors add up, hence the wider bound of 0.0001.
    EXPECT_NEAR(back[0], v, 0.05 / 2000 * 4) << v;
  }
  // Outputs at or beyond the last Py return the last Px with the sign of the input.
  EXPECT_EQ(NormalizationBezier4DotInv({1.5, -1}, px, py), (V{0.05, -0.05}));
}

TEST(Bezier, NonConvergenceFailsTheWholeCallWithThreeLines) {
  // A control point that is not a number never lets successive evaluations agree: the step
  // limit ends the search, and values mapped before it are dropped as well.
  LogCapture log;
  const double nan = std::nan("");
  // 3.0 lies past the last Px of 2 and needs no search, so it is mapped before 0.5 fails.
  V out = NormalizationBezier4Dot({3.0, 0.5}, {0, nan, 1, 2}, {0, 1, 2, 3});
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Уравнение не сходиться  "));
  // The match stops before the NaN, whose printed form differs between C libraries.
  EXPECT_TRUE(log.Contains("Опорные точки кривой нормализации ось Px = [0 "));
  EXPECT_TRUE(log.Contains("Опорные точки кривой нормализации ось Py = [0 1 2 3]"));
  // The inverse searches along Py, so here the NaN has to be in that axis.
  EXPECT_TRUE(NormalizationBezier4DotInv({0.5}, {0, 1, 2, 3}, {0, nan, 2, 3}).empty());
}

TEST(Bezier, ChartSeries) {
  NNSetStruct s;
  s.NChartPoint = 100;
  V x, y;
  s.BezierChart({0, 0.5, 1.5, 2}, {0, 0.3, 0.7, 1}, 100, &x, &y);
  ASSERT_EQ(x.size(), 100u);
  ASSERT_EQ(y.size(), 100u);
  EXPECT_EQ(x[0], 0);
  EXPECT_NEAR(x[1], 0.02, 1e-15);
  // The step is 2 / 100 = 0.02 starting from 0, so the last point is 99 * 0.02 and the curve's end
  // at 2 is not plotted.
  EXPECT_NEAR(x[99], 1.98, 1e-12);
  EXPECT_EQ(y, NormalizationBezier4Dot(x, {0, 0.5, 1.5, 2}, {0, 0.3, 0.7, 1}));
  LogCapture log;
  // x and y still hold 100 values from the call above, so the empty checks show that a failure
  // clears them.
  s.BezierChart({0, 1, 2}, {0, 1, 2, 3}, 100, &x, &y);
  EXPECT_TRUE(x.empty());
  EXPECT_TRUE(y.empty());
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Px=[0 1 2] Py=[0 1 2 3] "));
}

TEST(InputScaling, PriceChanges) {
  NNSetStruct s;
  V out;
  ASSERT_TRUE(s.NormalizationPriceInputs({50, 100, 200, 100}, &out).ok());
  // The last price is the base and gets no output of its own: against 100, 50 gives -1, 100 gives
  // 0 and 200 gives 1.
  EXPECT_EQ(out, (V{-1, 0, 1}));
  s.NormalizationInLog = true;
  ASSERT_TRUE(s.NormalizationPriceInputs({50, 100, 200, 100}, &out).ok());
  EXPECT_EQ(out, (V{std::log(0.5), 0, std::log(2.0)}));
  {
    LogCapture log;
    ASSERT_TRUE(s.NormalizationPriceInputs({0, -5, 100}, &out).ok());
    EXPECT_EQ(out, (V{0, 0})) << "no infinity or NaN from the logarithm";
  }
  s.NormalizationInLog = false;
  {
    LogCapture log;
    ASSERT_TRUE(s.NormalizationPriceInputs({0, 100}, &out).ok());
    EXPECT_EQ(out, (V{0}));
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  "));
  }
  LogCapture log;
  // A base of zero fails the call, whereas a zero among the other prices only turns its own entry
  // into 0.
  EXPECT_EQ(s.NormalizationPriceInputs({100, 0}, &out).message(), "Invalid data");
  EXPECT_EQ(out, (V{0}));
  // A single price is only a base, leaving nothing to scale.
  EXPECT_EQ(s.NormalizationPriceInputs({100}, &out).message(), "Invalid data");
  EXPECT_TRUE(out.empty());
}

TEST(InputScaling, VolatilityVolumeAndTime) {
  NNSetStruct s;
  std::vector<BDPriceStruct> c(2);
  // ln(e / 1) = 1, so the divisor is 1 and the inputs come back unchanged.
  c[0].HighPrice = std::exp(1.0);
  c[0].LowPrice = 1;
  c[1].HighPrice = 5;  // a low of 0 does not count
  V out;
  ASSERT_TRUE(s.NormalizationVolatility({0.5, -2}, c, &out).ok());
  EXPECT_NEAR(out[0], 0.5, 1e-15);
  EXPECT_NEAR(out[1], -2, 1e-15);
  c[0].HighPrice = c[0].LowPrice = 3;
  ASSERT_TRUE(s.NormalizationVolatility({0.5}, c, &out).ok());
  // A candle with no range would make the divisor 0; it is held at 1e-8 instead, and 0.5 / 1e-8 =
  // 0.5e8.
  EXPECT_EQ(out, (V{0.5e8}));
  LogCapture log;
  EXPECT_FALSE(s.NormalizationVolatility({}, c, &out).ok());
  // The only candle has a low of 0, so none is left to measure volatility from.
  EXPECT_FALSE(s.NormalizationVolatility({1}, std::vector<BDPriceStruct>{c[1]}, &out).ok());

  s.VolumeBaseAvg["ETHUSDT"] = 10;
  // Each volume is divided by the symbol's average, 10 / 10 and 20 / 10, and the last element is
  // dropped. A symbol with no average gives zeros of the same length.
  EXPECT_EQ(s.NormalizationVolumeInput({10, 20, 30}, "ETHUSDT"), (V{1, 2}));
  EXPECT_EQ(s.NormalizationVolumeInput({10, 20, 30}, "BTCUSDT"), (V{0, 0}));
  s.VolumeBaseAvg["ZERO"] = 0;  // 0/0 would travel on as NaN
  EXPECT_EQ(s.NormalizationVolumeInput({0, 20, 30}, "ZERO"), (V{0, 0}));
  EXPECT_TRUE(s.NormalizationVolumeInput({}, "ETHUSDT").empty());
  s.In_Capture = 100;
  EXPECT_EQ(s.NormalizationTimeInput({50, 25, 0}), (V{0.5, 0.25}));
  s.In_Capture = 0;
  // A zero divisor gives zeros here as well.
  EXPECT_EQ(s.NormalizationTimeInput({0, 25, 0}), (V{0, 0}));
}

TEST(RelativeChange, RiseFallAndInverse) {
  // A rise is measured against the old value and a fall against the new one, so doubling and
  // halving are equal and opposite: 200 / 100 - 1 = 1 and 1 - 200 / 100 = -1.
  EXPECT_EQ(RelativeChange(100, 200), 1);
  EXPECT_EQ(RelativeChange(200, 100), -1);
  // The inverse takes the change first and the base second; -3 from 80 gives 20, since 1 - 80 / 20
  // = -3.
  for (double c : {-3.0, -0.5, 0.0, 0.25, 2.0}) EXPECT_NEAR(RelativeChange(80, RelativeChangeInv(c, 80)), c, 1e-12);
}

}  // namespace

}  // namespace zentrova
