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
#include "tests/support/SessionBot.h"
#include "trading/Engine.h"

namespace zentrova {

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
  }
};

}  // namespace zentrova
