// The trading simulation: the replays of a round trip, a loss, both signals on one candle,
// skipped candles and the trigger edges.

#include "training/NN_Trigger.h"

#include <vector>

#include <gtest/gtest.h>

namespace zentrova {

namespace {

// Open, high, low, close, in that order. OpenTime is left untouched, so the waits and widths of
// 60000 per candle expected below do not rest on times set here.
BDPriceStruct Candle(double open, double high, double low, double close) {
  BDPriceStruct c;
  c.OpenPrice = open, c.HighPrice = high, c.LowPrice = low, c.ClosePrice = close;
  return c;
}

const std::vector<BDPriceStruct> kTwo = {Candle(10, 10.5, 10, 10.2), Candle(10.5, 11, 10.4, 10.8)};
// Buy signals fire at or below their trigger and sale signals at or above theirs, so with -0.5 and
// 0.5 this pair buys on candle 0 and sells on candle 1.
const std::vector<double> kBuy = {-1, 0}, kSell = {0, 1};
const std::vector<bool> kAll = {true, true};

// The order lists must still hold one entry per candle, 0 meaning no order. The signal widths are
// not covered here.
void ExpectAllZero(const StatisticOutStruct& r, size_t n) {
  for (double v : {r.WaitOrder_Max, r.WaitOrder_Min, r.WaitOrder_Avg, r.WaitOrder_N, r.IncomeOrder_Max,
                   r.IncomeOrder_Min, r.IncomeOrder_Avg, r.IncomeOrder_N, r.IncomeOrder_Sum})
    EXPECT_EQ(v, 0);
  EXPECT_EQ(r.NTS, 0);
  EXPECT_EQ(r.OrderType, std::vector<double>(n, 0.0));
  EXPECT_EQ(r.OrderPrice, std::vector<double>(n, 0.0));
}

TEST(StatisticOut, TwoCandleRoundTripEarnsAfterBothFees) {
  for (bool noLoss : {false, true}) {
    SCOPED_TRACE(noLoss);
    const StatisticOutStruct r = StatisticOut(kTwo, kBuy, kSell, -0.5, 0.5, -1, 1, noLoss, kAll);
    // The buy fills on the first candle after no wait, the sale one candle later: 0 and 60000
    // average to 30000.
    EXPECT_EQ(r.WaitOrder_Max, 60000);
    EXPECT_EQ(r.WaitOrder_Min, 0);
    EXPECT_EQ(r.WaitOrder_Avg, 30000);
    EXPECT_EQ(r.WaitOrder_N, 2);
    for (double v : {r.WidthSignalSale_Max, r.WidthSignalSale_Min, r.WidthSignalSale_Avg, r.WidthSignalBuy_Max,
                     r.WidthSignalBuy_Min, r.WidthSignalBuy_Avg})
      EXPECT_EQ(v, 60000);
    EXPECT_EQ(r.WidthSignalSale_N, 1);
    EXPECT_EQ(r.WidthSignalBuy_N, 1);
    // Income is in percent, with 0.1% taken from each order: bought at the low 10 and sold at the
    // high 11, 11 / 10 * 0.999 * 0.999 - 1 = 9.78011%.
    EXPECT_NEAR(r.IncomeOrder_Max, 9.78011, 1e-9);
    EXPECT_NEAR(r.IncomeOrder_Min, 9.78011, 1e-9);
    EXPECT_NEAR(r.IncomeOrder_Avg, 9.78011, 1e-9);
    EXPECT_EQ(r.IncomeOrder_N, 1);
    EXPECT_NEAR(r.IncomeOrder_Sum, 9.78011, 1e-9);
    EXPECT_EQ(r.NTS, noLoss ? 0 : 1);
    EXPECT_EQ(r.OrderType, (std::vector<double>{-1, 1}));
    EXPECT_EQ(r.OrderPrice, (std::vector<double>{10, 11}));
  }
}

TEST(StatisticOut, FlatPriceLosesTheFeesUnlessNoLossRefusesTheSale) {
  const std::vector<BDPriceStruct> flat = {Candle(10, 10, 10, 10), Candle(10, 10, 10, 10)};
  const StatisticOutStruct r = StatisticOut(flat, kBuy, kSell, -0.5, 0.5, -1, 1, false, kAll);
  // At an unchanged price only the two fees remain: 0.999 * 0.999 - 1 = -0.1999%.
  EXPECT_NEAR(r.IncomeOrder_Max, -0.1999, 1e-9);
  EXPECT_NEAR(r.IncomeOrder_Sum, -0.1999, 1e-9);
  EXPECT_EQ(r.IncomeOrder_N, 1);
  EXPECT_EQ(r.NTS, 2);

  // With noLoss the buy still goes through, but the losing sale is refused, so the position stays
  // open and no income is counted.
  const StatisticOutStruct k = StatisticOut(flat, kBuy, kSell, -0.5, 0.5, -1, 1, true, kAll);
  EXPECT_EQ(k.WaitOrder_N, 1);
  EXPECT_EQ(k.IncomeOrder_N, 0);
  EXPECT_EQ(k.IncomeOrder_Max, 0);
  EXPECT_EQ(k.IncomeOrder_Sum, 0);
  EXPECT_EQ(k.NTS, 0);
  EXPECT_EQ(k.OrderType, (std::vector<double>{-1, 0}));
}

TEST(StatisticOut, BothSignalsAtTheStartBeginHoldingBase) {
  const std::vector<double> b = {-1}, s = {1};
  const std::vector<bool> v = {true};
  // A rising candle passes its low before its high. Base is already held, so the low buys nothing
  // and the one order is the sale at 11, which has no earlier order to earn against.
  const StatisticOutStruct up = StatisticOut({Candle(10, 11, 9, 10.5)}, b, s, -0.5, 0.5, -1, 1, false, v);
  EXPECT_EQ(up.IncomeOrder_N, 0);
  EXPECT_EQ(up.IncomeOrder_Sum, 0);
  EXPECT_EQ(up.OrderPrice, std::vector<double>{11});
  EXPECT_EQ(up.WaitOrder_N, 1);

  // A falling candle passes its high first: the sale at 11 is followed by a buy at 9, and that buy
  // closes the round, 11 / 9 * 0.998001 - 1 = 21.9779%. Both orders fall on one candle, whose
  // single slot keeps the later one.
  const StatisticOutStruct down = StatisticOut({Candle(10.5, 11, 9, 10)}, b, s, -0.5, 0.5, -1, 1, false, v);
  EXPECT_NEAR(down.IncomeOrder_Max, 21.9779, 1e-9);
  EXPECT_NEAR(down.IncomeOrder_Sum, 21.9779, 1e-9);
  EXPECT_EQ(down.OrderType, std::vector<double>{-1});
  EXPECT_EQ(down.OrderPrice, std::vector<double>{9});
  EXPECT_EQ(down.WaitOrder_N, 2);
  EXPECT_EQ(down.WaitOrder_Max, 0);
  EXPECT_EQ(down.WaitOrder_Min, 0);
}

TEST(StatisticOut, NothingHappensWithoutAValidCandleOrAFiringSignal) {
  ExpectAllZero(StatisticOut(kTwo, kBuy, kSell, -0.5, 0.5, -1, 1, false, {false, false}), 2);
  // Valid candles whose signals of 0 reach neither trigger.
  const StatisticOutStruct r = StatisticOut(kTwo, {0, 0}, {0, 0}, -0.5, 0.5, -1, 1, false, kAll);
  ExpectAllZero(r, 2);
  EXPECT_EQ(r.WidthSignalBuy_N, 0);
  ExpectAllZero(StatisticOut({}, {}, {}, -0.5, 0.5, -1, 1, false, {}), 0);
}

TEST(StatisticOut, SkippedLastCandleMakesNoOrderAndClosesNoWidth) {
  // Candle 1 carries the stronger signals, so an order there could be missing only because its
  // flag is false. OrderType records the signal's own value, here 0.6, not just its sign.
  const StatisticOutStruct r = StatisticOut(kTwo, {-0.6, -1}, {0.6, 1}, -0.5, 0.5, -1, 1, false, {true, false});
  EXPECT_EQ(r.OrderPrice, (std::vector<double>{10.5, 0}));
  EXPECT_EQ(r.OrderType, (std::vector<double>{0.6, 0}));
  // Both stretches opened on candle 0 stay open: the candle that would end them is skipped.
  EXPECT_EQ(r.WidthSignalSale_N, 0);
  EXPECT_EQ(r.WidthSignalBuy_N, 0);
  // Valid, the same last candle closes both.
  const StatisticOutStruct all = StatisticOut(kTwo, {-0.6, -0.6}, {0.6, 0.6}, -0.5, 0.5, -1, 1, false, kAll);
  // Two candles of 60000 each, counted through the end of the last one.
  EXPECT_EQ(all.WidthSignalSale_Max, 120000);
  EXPECT_EQ(all.WidthSignalBuy_Max, 120000);
}

TEST(StatisticOut, SignalEqualToItsTriggerFires) {
  // Guards the inclusive comparison: with a strict one neither order would be made.
  const StatisticOutStruct r = StatisticOut(kTwo, {-0.5, 0}, {0, 0.5}, -0.5, 0.5, -1, 1, false, kAll);
  EXPECT_EQ(r.OrderType, (std::vector<double>{-0.5, 0.5}));
  EXPECT_EQ(r.IncomeOrder_N, 1);
}

TEST(StatisticOut, ShortListsAreReadOnlyAsFarAsTheyGo) {
  // The buy list ends before candle 1, so the sale signal of 1 there makes no order, while the
  // results keep one entry per candle.
  const StatisticOutStruct r = StatisticOut(kTwo, {-1}, kSell, -0.5, 0.5, -1, 1, false, kAll);
  EXPECT_EQ(r.OrderType.size(), 2u);
  EXPECT_EQ(r.OrderType[1], 0);
}

}  // namespace

}  // namespace zentrova
