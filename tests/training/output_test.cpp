// Targets cut from hindsight and the decoding of network outputs, on a hand-made zig-zag whose
// every target can be read off.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "training/NN.h"
#include "training/NN_Tools.h"

namespace zentrova {

namespace {

using V = std::vector<double>;
const V kLine = {0, 1.0 / 3, 2.0 / 3, 1};

// pmin of the 110 highs with StopSale 0; candle 3 lies halfway up the sell band.
const double kPmin = 110 * 0.998001;
const double kMid = (kPmin + 110) / 2;
//                      0    1    2    3     4    5    6    7    8    9   10   11   12   13   14   15   16   17   18
const V kPrices = {100, 105, 110, kMid, 100, 100, 100, 105, 110, 105, 100, 105, 110, 105, 100, 105, 110, 105, 100};

std::vector<BDPriceStruct> Candles(const V& prices) {
  std::vector<BDPriceStruct> c(prices.size());
  for (size_t i = 0; i < prices.size(); ++i) {
    c[i].OpenTime = 1'600'000'000'000 + static_cast<int64_t>(i) * 60000;
    c[i].HighPrice = c[i].LowPrice = c[i].OpenPrice = c[i].ClosePrice = prices[i];
  }
  return c;
}

NNSetStruct OutSet(bool prediction) {
  NNSetStruct s;
  OutputStruct o;
  o.InversePower = 2;
  o.Weight = 1;
  o.Prediction = prediction;
  o.T_AbsMax = 10;
  o.P_Px = o.P_Py = o.T_Px = o.T_Py = kLine;
  s.Output = {o};
  s.NN.OutRangeFrom = -1;
  s.NN.OutRangeTo = 1;
  return s;
}

TEST(Targets, ZigZagGapAndPmin) {
  EXPECT_NEAR(SignalGap(0.01, 0, 0), 0.0130361, 1e-7);
  EXPECT_NEAR(SignalGap(0.01, 0, 0), 1.01 / 0.997002999 - 1, 1e-15);
  double p;
  ASSERT_TRUE(GetPmin(100, 0.001, 0.01, &p).ok());
  EXPECT_NEAR(p, 98.8120, 5e-5);
  ASSERT_TRUE(GetPmin(100, 0, 0.25, &p).ok());
  EXPECT_EQ(p, 80);
  LogCapture log;
  EXPECT_EQ(GetPmin(100, 0, -1, &p).message(), "Division by 0");
  EXPECT_EQ(GetPmin(100, 0.001, -1, &p).message(), "Division by 0");
}

TEST(Targets, SignalsOfEveryCandle) {
  const auto c = Candles(kPrices);
  NNSetStruct s = OutSet(false);
  std::vector<OutStruct> r;
  ASSERT_TRUE(s.SignalGenerator(c, 0, 0, 0, 2, &r).ok());
  ASSERT_EQ(r.size(), c.size());
  // Legs between the points 110@2, 100@6, 110@8, 100@10, 110@12, 100@14; the three newest legs
  // (to 110@16 and the newest candle's pair) give nothing.
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(r[i].Valid, i >= 2 && i <= 14) << i;
  for (size_t i : {4u, 5u, 6u, 10u, 14u}) EXPECT_EQ(r[i].B_Signal, -1) << i;
  for (size_t i : {2u, 8u, 12u}) EXPECT_EQ(r[i].S_Signal, 1) << i;
  for (size_t i : {7u, 9u, 11u, 13u}) {
    EXPECT_EQ(r[i].B_Signal, 0) << "105 lies above buyTop";
    EXPECT_EQ(r[i].S_Signal, 0) << "105 lies below pmin";
  }
  EXPECT_NEAR(r[3].S_Signal, std::sqrt(0.5), 1e-9) << "halfway up the band with InversePower 2";
  ASSERT_TRUE(s.SignalGenerator(c, 0, 0, 0, 1, &r).ok());
  EXPECT_NEAR(r[3].S_Signal, 0.5, 1e-9) << "linear with InversePower 1";

  // Four or fewer points: no candle has targets, and that is no error.
  ASSERT_TRUE(s.SignalGenerator(Candles({100, 110, 100, 110}), 0, 0, 0, 1, &r).ok());
  for (const auto& x : r) EXPECT_FALSE(x.Valid);
  LogCapture log;
  EXPECT_EQ(s.SignalGenerator(Candles({100, 110}), 0, 0, 0, 1, &r).message(),
            "LimitPoints too small (minimum 3 required)");
}

TEST(Targets, NextFullBuyAndSale) {
  const auto c = Candles(kPrices);
  NNSetStruct s = OutSet(true);
  std::vector<OutStruct> r;
  ASSERT_TRUE(s.SignalGenerator(c, 0, 0, 0, 2, &r).ok());
  ASSERT_TRUE(s.PredictionFromSignal(c, &r).ok());
  struct Row {
    size_t i;
    bool valid;
    double bTime, sTime;  // candles to the next full buy and full sale
  };
  const Row rows[] = {
      {14, false, 0, 0},  // the newest full buy has none after it
      {13, false, 1, 0},  // no full sale after it
      {12, false, 2, 0},
      {11, true, 3, 1},
      {10, true, 4, 2},   // a full buy points to the next one
      {9, true, 1, 3},
      {8, true, 2, 4},
      {7, true, 3, 1},
      {6, true, 4, 2},    // the run 4..6 of full buys points past the run, to 10
      {5, true, 5, 3},
      {4, true, 6, 4},
      {3, true, 1, 5},    // the candle before the run points to its oldest candle
      {2, true, 2, 6},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(w.i);
    EXPECT_EQ(r[w.i].Valid, w.valid);
    if (!w.valid) continue;
    EXPECT_EQ(r[w.i].B_Time, w.bTime);
    EXPECT_EQ(r[w.i].S_Time, w.sTime);
    EXPECT_EQ(r[w.i].B_Price, 100);
    EXPECT_EQ(r[w.i].S_Price, 110);
  }

  ASSERT_TRUE(s.PreOutput(c, 0, &r).ok());
  EXPECT_EQ(r[3].NB_Time, 0.1);
  EXPECT_EQ(r[3].NS_Time, 0.5);
  EXPECT_EQ(r[3].NB_Price, -(kMid / 100 - 1));
  EXPECT_EQ(r[3].NS_Price, 110 / kMid - 1);
  // Without a time scale the times would be 0/0 or infinite: those candles get no target.
  s.Output[0].T_AbsMax = 0;
  ASSERT_TRUE(s.PreOutput(c, 0, &r).ok());
  for (const auto& x : r) EXPECT_FALSE(x.Valid);
}

TEST(Targets, TargetVectorsOfTheGroups) {
  const auto c = Candles(kPrices);
  NNSetStruct s = OutSet(false);
  std::vector<std::vector<OutStruct>> recs;
  std::vector<V> t;
  std::vector<bool> valid;
  ASSERT_TRUE(s.GeneratorMultiOutput(c, &recs, &t, &valid).ok());
  EXPECT_EQ(t[4], (V{-1, -1}));  // a full buy onto From, no sale
  EXPECT_EQ(t[8], (V{1, 1}));    // no buy onto To, a full sale
  EXPECT_FALSE(valid[0]);
  EXPECT_TRUE(t[0].empty());

  // Two groups, the second with predictions: 2 + 6 values, complete exactly where valid.
  s = OutSet(true);
  s.Output.insert(s.Output.begin(), OutSet(false).Output[0]);
  ASSERT_TRUE(s.GeneratorMultiOutput(c, &recs, &t, &valid).ok());
  int64_t nIn, nOut, a, b;
  s.In_Points = 2;
  s.NN.In_Type = "Fixed";
  ASSERT_TRUE(s.Calc_NInNOut(&nIn, &nOut, &a, &b).ok());
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(t[i].size() == size_t(nOut), bool(valid[i])) << i;
  EXPECT_TRUE(valid[3]);
  EXPECT_NEAR(t[3][6], -1 + 2 * 0.1, 0.001);  // buy time 1 of 10 onto [From, To]

  // Decoding the targets gives the targets back.
  std::vector<V> buy(1), sell(1);
  std::vector<double> vb, vs;
  ASSERT_TRUE(s.OutDecodeS(t, valid, c, &vb, &vs, &recs).ok());
  EXPECT_NEAR(recs[3][1].B_Time, 1, 0.02);
  EXPECT_NEAR(recs[3][1].S_Time, 5, 0.02);
  EXPECT_NEAR(recs[3][1].B_Price, 100, 0.1);  // within the curve tolerance of 1/2000
  EXPECT_NEAR(recs[3][1].S_Price, 110, 0.1);
  EXPECT_NEAR(vs[3], (std::sqrt(0.5) + std::sqrt(0.5)) / 2, 1e-9);

  // A prediction group whose curves lack four points cannot be built.
  s.Output[1].T_Px = {0, 1};
  LogCapture log;
  EXPECT_EQ(s.GeneratorMultiOutput(c, &recs, &t, &valid).message(), "Invalid data");
}

TEST(Decoding, SignalsAndNoSignal) {
  NNSetStruct s = OutSet(false);
  BDPriceStruct c;
  double b, sl;
  std::vector<OutStruct> r;
  struct Case {
    V out;
    double buy, sell;
  };
  const Case cases[] = {{{-1, 1}, -1, 1}, {{1, -1}, 0, 0}, {{0, 0}, -0.5, 0.5}};
  for (const Case& k : cases) {
    ASSERT_TRUE(s.OutDecode(k.out, c, &b, &sl, &r).ok());
    EXPECT_EQ(b, k.buy);
    EXPECT_EQ(sl, k.sell);
  }
  // Weights averaging two groups.
  s.Output.push_back(s.Output[0]);
  s.Output[1].Weight = 3;
  ASSERT_TRUE(s.OutDecode({-1, 1, 1, -1}, c, &b, &sl, &r).ok());
  EXPECT_EQ(b, -0.25);
  EXPECT_EQ(sl, 0.25);
  // All weights 0, or an empty output range: 0/0, which is no signal rather than a NaN.
  s.Output[0].Weight = s.Output[1].Weight = 0;
  ASSERT_TRUE(s.OutDecode({-1, 1, 1, -1}, c, &b, &sl, &r).ok());
  EXPECT_EQ(b, 0);
  EXPECT_EQ(sl, 0);
  s.Output[0].Weight = 1;
  s.NN.OutRangeTo = s.NN.OutRangeFrom;
  ASSERT_TRUE(s.OutDecode({-1, 1, 1, -1}, c, &b, &sl, &r).ok());
  EXPECT_EQ(b, 0);
  EXPECT_EQ(sl, 0);
  EXPECT_FALSE(std::isnan(r[0].B_Signal));

  LogCapture log;
  std::vector<double> vb, vs;
  std::vector<std::vector<OutStruct>> recs;
  EXPECT_EQ(s.OutDecodeS({{0, 0}}, {true}, {}, &vb, &vs, &recs).message(), "Invalid data");
  EXPECT_EQ(s.OutDecode({0, 0, 0}, c, &b, &sl, &r).message(), "Invalid data") << "shorter than the output size";
}

TEST(RowValues, ClampInDoubleBeforeTheConversion) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, int16_t> cases[] = {
      {0.5, 15000},   {-0.5, -15000},  {1.2, 32767},         {-2, -32768},         {0.00001, 0},
      {1.5 / 30000, 1}, {-1.5 / 30000, -1}, {0.99999, 29999}, {inf, 32767},        {-inf, -32768},
      {std::nan(""), 0}, {1e300, 32767}, {-1e300, -32768},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ConvertF64toI16(v), want) << v;
}

TEST(Decoding, PredictionSegments) {
  NNSetStruct s = OutSet(true);
  s.Output.insert(s.Output.begin(), OutSet(false).Output[0]);
  BDPriceStruct c;
  c.OpenTime = 1'000'000;
  c.LowPrice = 99;
  c.HighPrice = 101;
  std::vector<OutStruct> r(2);
  r[1].B_Time = 3;
  r[1].B_Price = 95;
  r[1].S_Time = 5;
  r[1].S_Price = 104;
  V buy, sell;
  s.OutToPrediction(r, c, &buy, &sell);
  EXPECT_EQ(buy, (V{1e6, 99, 1e6 + 180000, 95}));
  EXPECT_EQ(sell, (V{1e6, 101, 1e6 + 300000, 104}));
}

}  // namespace

}  // namespace zentrova
