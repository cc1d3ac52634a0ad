#pragma once
// A bot with an open session on "ETHUSDT" against the loopback exchange, and the wallet's
// invariants and conservation identities checked after any booking.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/exchange/adapter_fixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SessionBot.h"
#include "trading/Engine.h"

namespace zentrova {

// The signed requests on an exchange clock of their own, on a fake time source and synchronised
// at server_ms, while this lives.
struct FakeSignedClock {
  explicit FakeSignedClock(int64_t server_ms) {
    SetSignedClock(&clock);
    clock.Synchronise(server_ms, fake.MonotonicNow());
  }
  ~FakeSignedClock() { SetSignedClock(nullptr); }
  FakeClock fake;
  ExchangeClock clock{&fake, ExchangeClock::Hooks{}};
};

class EngineTest : public SignedApiTest {
 protected:
  void SetUp() override {
    SignedApiTest::SetUp();
    SetPendingSettleMs(kPendingSettleMs);
    FakeExchange::Account acc;
    acc.balances = {{"ETH", "1.00000000", "0.00000000"}, {"USDT", "10000.00000000", "0.00000000"}};
    ex_.SetAccount(acc);
  }

  // The session bot at price 2000 with the account snapshot as the fake holds it.
  static BotStruct SessionBot(double base, double quote) {
    BotStruct b = zentrova::SessionBot(base, quote);
    b.B_AccountFree = 1;
    b.Q_AccountFree = 10000;
    b.CurrentPrice = 2000;
    return b;
  }

  // Rewrites the JSON of every reply of the signed API to method on "/api/v3/order" by edit
  // (nullptr: replies go out as they are). A request by client id is told by its parameter.
  void EditOrderReplies(const std::string& method,
                        std::function<void(const FakeRequest&, nlohmann::ordered_json&)> edit) {
    if (!edit) {
      ex_.SetSignedReplyFilter(nullptr);
      return;
    }
    ex_.SetSignedReplyFilter([method, edit](const FakeRequest& req, FakeResponse& r) {
      if (req.path != "/api/v3/order" || req.method != method || r.status != 200) return;
      auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
      if (!j.is_object()) return;
      edit(req, j);
      r.body = j.dump();
    });
  }

  // The exchange's "Order does not exist." in place of every reply to a query (by ID, and by
  // client id too when by_client).
  void OrderQueriesNotFound(bool by_client) {
    ex_.SetSignedReplyFilter([by_client](const FakeRequest& req, FakeResponse& r) {
      if (req.path != "/api/v3/order" || req.method != "GET") return;
      if (!by_client && req.params.count("origClientOrderId")) return;
      r.status = 400;
      r.body = R"({"code":-2013,"msg":"Order does not exist."})";
    });
  }

  static int Count(const BotStruct& b, int code) {
    return static_cast<int>(std::count(b.AttentionCode.begin(), b.AttentionCode.end(), code));
  }

  static BotOrderStruct ClosedOrder(const std::string& side, double price) {
    BotOrderStruct o;
    o.Closed = true;
    o.Side = side;
    o.Price = price;
    o.Status = kStateFilled;
    o.KCommission = 0.999;
    return o;
  }

  static std::vector<double> Wallet(const BotStruct& b) {
    return {b.B_Start, b.Q_Start, b.B_Current, b.Q_Current, b.B_Cost, b.Q_Cost, b.B_InOrder, b.Q_InOrder};
  }

  // The wallet's invariants and the conservation of both currencies.
  static void ExpectInvariants(const BotStruct& b) {
    const double eps = 1e-9;
    double qIn = 0, bIn = 0, qOut = 0, bOut = 0;  // in open orders; given and received through fills
    for (const auto& o : b.Order) {
      EXPECT_LT(o.GiveBalanceFullCost, o.TakeBalanceFull * o.KCommission) << "order " << o.ID;
      EXPECT_LE(o.GiveBalanceNow, o.GiveBalanceFull + eps);
      if (o.Side == "BUY") {
        if (o.Status != kStateEnded) qIn += o.GiveBalanceFull - o.GiveBalanceNow;
        qOut += o.GiveBalanceNow;
        bOut -= o.KCommission * o.TakeBalanceNow;
      } else {
        if (o.Status != kStateEnded) bIn += o.GiveBalanceFull - o.GiveBalanceNow;
        bOut += o.GiveBalanceNow;
        qOut -= o.KCommission * o.TakeBalanceNow;
      }
    }
    EXPECT_NEAR(b.Q_InOrder, qIn, eps);
    EXPECT_NEAR(b.B_InOrder, bIn, eps);
    EXPECT_GE(b.Q_Current, -eps);
    EXPECT_GE(b.B_Current, -eps);
    EXPECT_NEAR(b.Q_Start, b.Q_Current + b.Q_InOrder + qOut, eps);
    EXPECT_NEAR(b.B_Start, b.B_Current + b.B_InOrder + bOut, eps);
    ExpectCosts(b, nullptr);
  }

  // What the wallet's holdings cost when the session started: B_Cost (in quote) and Q_Cost (in
  // base).
  struct CostStart {
    double B_Cost = 0, Q_Cost = 0;
  };

  // The same, and the wallet's cost figures are exactly what its orders moved them to from start.
  static void ExpectInvariants(const BotStruct& b, const CostStart& start) {
    ExpectInvariants(b);
    ExpectCosts(b, &start);
  }

  // The wallet's cost figures against its orders. A placement takes the order's cost out of the
  // holding it gives from, a fill adds what it gave to the cost of the holding it took into, and
  // a refund of an ended order returns its unspent share of the order's cost; so each cost figure
  // less what the orders moved it by is what it was when the session started. That start is
  // never below zero, zero for a holding of nothing, and seen in the orders placed before the
  // first of the other side: each gave its share of the starting holding with the same share of
  // its cost.
  static void ExpectCosts(const BotStruct& b, const CostStart* known) {
    const double eps = 1e-9;
    double bMoved = 0, qMoved = 0;  // B_Cost, Q_Cost moved by the orders
    for (const auto& o : b.Order) {
      const bool buy = o.Side == "BUY";
      double& giveCost = buy ? qMoved : bMoved;
      double& takeCost = buy ? bMoved : qMoved;
      giveCost -= o.GiveBalanceFullCost;
      if (o.Status == kStateEnded && o.GiveBalanceFull > 0)
        giveCost += (o.GiveBalanceFull - o.GiveBalanceNow) / o.GiveBalanceFull * o.GiveBalanceFullCost;
      takeCost += o.GiveBalanceNow;
    }
    EXPECT_GE(b.B_Cost, -eps);
    EXPECT_GE(b.Q_Cost, -eps);
    const CostStart start = known ? *known : CostStart{b.B_Cost - bMoved, b.Q_Cost - qMoved};
    EXPECT_NEAR(b.B_Cost, start.B_Cost + bMoved, eps) << "B_Cost against its orders";
    EXPECT_NEAR(b.Q_Cost, start.Q_Cost + qMoved, eps) << "Q_Cost against its orders";
    EXPECT_GE(start.B_Cost, -eps) << "B_Cost at the start";
    EXPECT_GE(start.Q_Cost, -eps) << "Q_Cost at the start";
    if (b.B_Start == 0) EXPECT_NEAR(start.B_Cost, 0, eps) << "B_Cost of no base at the start";
    if (b.Q_Start == 0) EXPECT_NEAR(start.Q_Cost, 0, eps) << "Q_Cost of no quote at the start";
    // Until the first order of the other side, every order gives at the starting holding's rate.
    for (const auto& o : b.Order) {
      if (o.Side != b.Order.front().Side) break;
      const bool buy = o.Side == "BUY";
      const double held = buy ? b.Q_Start : b.B_Start, cost = buy ? start.Q_Cost : start.B_Cost;
      if (held > 0)
        EXPECT_NEAR(o.GiveBalanceFullCost, cost * o.GiveBalanceFull / held, eps * std::max(1.0, cost))
            << "order " << o.ID << ": the cost of a " << o.Side << " before any of the other side";
    }
  }
};

}  // namespace zentrova
