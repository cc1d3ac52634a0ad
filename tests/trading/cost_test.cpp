// The wallet's cost figures through a session whose holdings already cost something: each
// placement takes its share of the holding's cost with it, each fill adds what it gave to the
// cost of what it got, each refund brings its share back. Both sides, with the figures worked out
// by hand.
#include <gtest/gtest.h>

#include "tests/trading/engine_fixture.h"
#include "trading/Engine.h"

namespace zentrova {

namespace {

class EngineCosts : public EngineTest {};

TEST_F(EngineCosts, EachSideGivesAndTakesBackItsShareOfTheHoldingsCost) {
  using K = FakeExchange::OrderStep::Kind;
  // 0.03 ETH bought for 57 USDT, 60 USDT got for 0.027 ETH.
  BotStruct b = SessionBot(0.03, 60);
  b.B_Cost = 57;
  b.Q_Cost = 0.027;
  const CostStart start{57, 0.027};

  // SELL: a third of the worth (0.03 + 60 / 2000 base) is 0.02 base, two thirds of the base
  // holding, so two thirds of its cost: 38 quote, below the 39.96 it gets.
  ex_.ScriptNextOrder({0, "", {}, {{K::kFill, "0.0100", ""}, {K::kCancel, "", ""}}});
  b.Trade("SELL");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  EXPECT_NEAR(b.Order[0].GiveBalanceFull, 0.02, 1e-12);
  EXPECT_NEAR(b.Order[0].GiveBalanceFullCost, 38, 1e-9);
  EXPECT_NEAR(b.B_Current, 0.01, 1e-12);
  EXPECT_NEAR(b.B_Cost, 19, 1e-9);
  EXPECT_NEAR(b.B_InOrder, 0.02, 1e-12);
  EXPECT_NEAR(b.Q_Cost, 0.027, 1e-12);
  ExpectInvariants(b, start);

  // Half of it sold: 19.98 quote after the fee, which cost the 0.01 base given.
  ASSERT_TRUE(ex_.AdvanceOrder(b.Order[0].ID));
  b.CheckOrder();
  EXPECT_NEAR(b.Q_Current, 60 + 19.98, 1e-9);
  EXPECT_NEAR(b.Q_Cost, 0.037, 1e-12);
  EXPECT_NEAR(b.B_Cost, 19, 1e-9);
  ExpectInvariants(b, start);

  // Cancelled: the unsold 0.01 base comes back with half the order's cost.
  ASSERT_TRUE(ex_.AdvanceOrder(b.Order[0].ID));
  b.CheckOrder();
  ASSERT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateEnded);
  EXPECT_NEAR(b.B_Current, 0.02, 1e-12);
  EXPECT_NEAR(b.B_InOrder, 0, 1e-12);
  EXPECT_NEAR(b.B_Cost, 38, 1e-9);
  ExpectInvariants(b, start);

  // BUY: a third of the worth (79.98 + 0.02 × 2000 quote) is 39.9933..., 0.0199 base at 2000:
  // 39.8 of the 79.98 quote, so that share of its 0.037 base of cost.
  ex_.ScriptNextOrder({0, "", {}, {{K::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 2u) << cap_.All();
  const double buyCost = 0.037 * 39.8 / 79.98;
  EXPECT_NEAR(b.Order[1].GiveBalanceFull, 39.8, 1e-9);
  EXPECT_NEAR(b.Order[1].GiveBalanceFullCost, buyCost, 1e-12);
  EXPECT_NEAR(b.Q_Current, 79.98 - 39.8, 1e-9);
  EXPECT_NEAR(b.Q_Cost, 0.037 - buyCost, 1e-12);
  EXPECT_NEAR(b.Q_InOrder, 39.8, 1e-9);
  EXPECT_NEAR(b.B_Cost, 38, 1e-9);
  ExpectInvariants(b, start);

  // Filled: the base got cost the 39.8 quote given.
  ASSERT_TRUE(ex_.AdvanceOrder(b.Order[1].ID));
  b.CheckOrder();
  ASSERT_TRUE(b.Order[1].Closed);
  EXPECT_NEAR(b.B_Current, 0.02 + 0.0199 * 0.999, 1e-12);
  EXPECT_NEAR(b.B_Cost, 38 + 39.8, 1e-9);
  EXPECT_NEAR(b.Q_Cost, 0.037 - buyCost, 1e-12);
  ExpectInvariants(b, start);
}

}  // namespace

}  // namespace zentrova
