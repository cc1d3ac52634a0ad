// The life of an order between its placement and its end: pending entries settled by the
// client id, IDs that only a query confirms, "does not exist" answers, placement replies that
// say an order ended, query replies that say nothing, and the tracking state kept with the
// order in the stored record.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/BD.h"
#include "tests/trading/engine_fixture.h"
#include "trading/Engine.h"

namespace zentrova {

namespace {

using PendingOrders = EngineTest;
using PJ = nlohmann::ordered_json;
using PStep = FakeExchange::OrderStep;

const char kNoInfo[] = "   Не удалось получить инфо по ордеру. Проверим в следующий раз.";
const char kHeldBack[] = "   Отмена сделки! Предыдущий ордер еще не подтвержден биржей.";

// Lookups by client id the exchange received for clientId.
int LookupsOf(const std::vector<FakeRequest>& requests, const std::string& clientId) {
  int n = 0;
  for (const auto& r : requests)
    if (r.method == "GET" && r.params.count("origClientOrderId") && r.params.at("origClientOrderId") == clientId) ++n;
  return n;
}

int LinesWith(const LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

int AllLookups(const std::vector<FakeRequest>& requests) {
  int n = 0;
  for (const auto& r : requests)
    if (r.method == "GET" && r.params.count("origClientOrderId")) ++n;
  return n;
}

TEST_F(PendingOrders, AClosedOrderUnderAnUnconfirmedIdNeverStrandsALaterOne) {
  BotStruct b = SessionBot(0.05, 100);
  // The placement reply names the true ID + 2; the exchange then forgets the untraded order.
  EditOrderReplies("POST", [](const FakeRequest&, PJ& j) { j["orderId"] = j["orderId"].get<int64_t>() + 2; });
  b.Trade("BUY");
  EditOrderReplies("POST", nullptr);
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  const int64_t real = ex_.PlacedOrders().back().id;
  ASSERT_EQ(int64_t(b.Order[0].ID), real + 2);
  ASSERT_TRUE(ex_.ForgetOrder(real));
  for (int i = 0; i < 2 * kOrderAnswerTries && !b.Order[0].Closed; ++i) b.CheckOrder();
  ASSERT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(Count(b, kAttentionOrderGone), 1);
  // A SELL and a BUY: the exchange numbers the BUY with the ID the closed order was kept under.
  b.Trade("SELL");
  ASSERT_EQ(b.Order.size(), 2u) << cap_.All();
  EXPECT_EQ(int64_t(b.Order[1].ID), real + 1);
  ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(ex_.PlacedOrders().back().id, real + 2);
  EXPECT_TRUE(b.Pending.empty());
  ASSERT_EQ(b.Order.size(), 3u) << cap_.All();
  EXPECT_EQ(int64_t(b.Order[2].ID), real + 2);
  EXPECT_NE(int64_t(b.Order[0].ID), real + 2);  // the closed order keeps no ID that is another's
  EXPECT_FALSE(cap_.Contains("этот ID учтен за другим ордером"));
  // Its fill is booked, and the next signal is not held back.
  ASSERT_TRUE(ex_.AdvanceOrder(real + 2));
  b.CheckOrder();
  EXPECT_TRUE(b.Order[2].Closed);
  EXPECT_EQ(b.Order[2].Status, kStateFilled);
  EXPECT_NEAR(b.Order[2].TakeBalanceNow, b.Order[2].TakeBalanceFull, 1e-12);
  b.CurrentPrice = 2200;
  b.Trade("SELL");
  EXPECT_FALSE(cap_.Contains(kHeldBack));
  EXPECT_EQ(b.Order.size(), 4u);
  ExpectInvariants(b);
}

TEST_F(PendingOrders, AnOpenOrderUnderAnUnconfirmedIdYieldsItToTheOrderTheExchangeGaveIt) {
  BotStruct b = SessionBot(0.05, 100);
  auto expectIdsOnce = [&b] {
    std::set<int64_t> ids;
    for (const auto& o : b.Order) EXPECT_TRUE(ids.insert(o.ID).second) << "ID " << o.ID << " booked twice";
  };
  // The SELL's placement reply names the ID the exchange gives the next order.
  EditOrderReplies("POST", [](const FakeRequest&, PJ& j) { j["orderId"] = j["orderId"].get<int64_t>() + 1; });
  b.Trade("SELL");
  EditOrderReplies("POST", nullptr);
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  const int64_t real = ex_.PlacedOrders().back().id;
  const std::string sellClient = b.Order[0].ClientID;
  ASSERT_EQ(int64_t(b.Order[0].ID), real + 1);
  ASSERT_FALSE(b.Order[0].IDConfirmed);
  ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(ex_.PlacedOrders().back().id, real + 1);
  // The BUY is booked at once under the ID the exchange gave it; the SELL gives it up and is
  // found by its client id under its own.
  EXPECT_TRUE(b.Pending.empty());
  ASSERT_EQ(b.Order.size(), 2u) << cap_.All();
  EXPECT_EQ(int64_t(b.Order[1].ID), real + 1);
  EXPECT_TRUE(b.Order[1].IDConfirmed);
  EXPECT_NE(int64_t(b.Order[0].ID), real + 1);
  EXPECT_TRUE(cap_.Contains(fmt::format("   ID {} открытого ордера {} биржей не подтвержден", real + 1, sellClient)));
  EXPECT_FALSE(cap_.Contains("этот ID учтен за другим ордером"));
  expectIdsOnce();
  for (int i = 0; i < kOrderAnswerTries && !b.Order[0].IDConfirmed; ++i) {
    b.CheckOrder();
    expectIdsOnce();
  }
  EXPECT_EQ(int64_t(b.Order[0].ID), real);
  EXPECT_TRUE(b.Order[0].IDConfirmed);
  EXPECT_FALSE(b.Order[0].Closed);
  EXPECT_EQ(Count(b, kAttentionOrderGone), 0);
  // The BUY's fill is booked under its ID, and the next signal is not held back.
  ASSERT_TRUE(ex_.AdvanceOrder(real + 1));
  b.CheckOrder();
  EXPECT_TRUE(b.Order[1].Closed);
  EXPECT_EQ(b.Order[1].Status, kStateFilled);
  EXPECT_NEAR(b.Order[1].TakeBalanceNow, b.Order[1].TakeBalanceFull, 1e-12);
  b.CurrentPrice = 2200;
  b.Trade("SELL");
  EXPECT_FALSE(cap_.Contains(kHeldBack));
  EXPECT_EQ(b.Order.size(), 3u);
  expectIdsOnce();
  ExpectInvariants(b);
}

TEST_F(PendingOrders, OneDoesNotExistByClientIdNeverBooksALiveOrderAsGone) {
  BotStruct b = SessionBot(0, 60);
  // The placement reply names an ID the exchange never had; the order rests on the exchange.
  EditOrderReplies("POST", [](const FakeRequest&, PJ& j) { j["orderId"] = j["orderId"].get<int64_t>() + 2; });
  ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  const auto placed = ex_.PlacedOrders().back();
  ASSERT_EQ(int64_t(b.Order[0].ID), placed.id + 2);
  // The first lookup by its client id answers "does not exist"; the later ones the truth.
  int lookups = 0;
  ex_.SetSignedReplyFilter([&lookups](const FakeRequest& req, FakeResponse& r) {
    if (req.path != "/api/v3/order" || req.method != "GET" || !req.params.count("origClientOrderId")) return;
    if (lookups++ > 0) return;
    r.status = 400;
    r.body = R"({"code":-2013,"msg":"Order does not exist."})";
  });
  for (int i = 0; i < 2 * kOrderAnswerTries && lookups < 2; ++i) {
    b.CheckOrder();
    ExpectInvariants(b);
    EXPECT_FALSE(b.Order[0].Closed) << "check " << i;
  }
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(int64_t(b.Order[0].ID), placed.id);
  EXPECT_FALSE(b.Order[0].Closed);
  EXPECT_EQ(Count(b, kAttentionOrderGone), 0);
  EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);  // still locked on the exchange
  EXPECT_NEAR(b.Q_Current, 40, 1e-9);
  // Its fill is booked.
  ASSERT_TRUE(ex_.AdvanceOrder(placed.id));
  b.CheckOrder();
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateFilled);
  EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
  EXPECT_NEAR(b.Q_InOrder, 0, 1e-9);
  ExpectInvariants(b);
}

// Lookups by clientId answer with the ID named (the reply of the order otherwise as it is);
// queries by unknownId (when not 0) answer "does not exist".
void LieInLookups(FakeExchange& ex, const std::string& clientId, int64_t named, int64_t unknownId) {
  ex.SetSignedReplyFilter([=](const FakeRequest& req, FakeResponse& r) {
    if (req.path != "/api/v3/order" || req.method != "GET" || r.status != 200) return;
    auto client = req.params.find("origClientOrderId");
    if (client != req.params.end()) {
      if (client->second != clientId) return;
      auto j = PJ::parse(r.body, nullptr, false);
      if (!j.is_object()) return;
      j["orderId"] = named;
      r.body = j.dump();
      return;
    }
    auto id = req.params.find("orderId");
    if (unknownId != 0 && id != req.params.end() && id->second == std::to_string(unknownId)) {
      r.status = 400;
      r.body = R"({"code":-2013,"msg":"Order does not exist."})";
    }
  });
}

const char kUnsettledHeldBack[] = "   Отмена сделки! Биржа еще не подтвердила открытый ордер";

TEST_F(PendingOrders, AnOpenOrderNoLookupSettlesIsFlaggedAndHoldsNewOrdersBack) {
  struct Case {
    const char* name;
    // Leaves a SELL (first in the books) whose lookups by its client id name the ID a query
    // has confirmed for a BUY (second).
    std::function<void(BotStruct&)> setUp;
  };
  const Case cases[] = {
      {"an order that gave its ID up",
       [this](BotStruct& b) {
         // The SELL's placement reply names the ID the exchange gives the BUY, so the SELL
         // gives it up and is looked up by its client id.
         EditOrderReplies("POST", [](const FakeRequest&, PJ& j) { j["orderId"] = j["orderId"].get<int64_t>() + 1; });
         b.Trade("SELL");
         EditOrderReplies("POST", nullptr);
         ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
         const int64_t real = ex_.PlacedOrders().back().id;
         LieInLookups(ex_, b.Order[0].ClientID, real + 1, 0);
         ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "", ""}}});
         b.Trade("BUY");
         ASSERT_EQ(b.Order.size(), 2u) << cap_.All();
         ASSERT_EQ(int64_t(b.Order[1].ID), real + 1);
         ASSERT_EQ(int64_t(b.Order[0].ID), 0);
       }},
      {"an order its own ID no longer finds",
       [this](BotStruct& b) {
         b.Trade("SELL");
         ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "", ""}}});
         b.Trade("BUY");
         ASSERT_EQ(b.Order.size(), 2u) << cap_.All();
         ASSERT_TRUE(b.Order[0].IDConfirmed && b.Order[1].IDConfirmed);
         LieInLookups(ex_, b.Order[0].ClientID, b.Order[1].ID, b.Order[0].ID);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = SessionBot(0.05, 100);
    const std::size_t before = RequestsTo("/api/v3/order").size();
    c.setUp(b);
    if (HasFatalFailure()) return;
    const std::string sellClient = b.Order[0].ClientID;
    const int64_t sellId = ex_.PlacedOrders()[ex_.PlacedOrders().size() - 2].id;
    const int64_t buyId = b.Order[1].ID;
    auto lookups = [&] {
      const auto all = RequestsTo("/api/v3/order");
      return LookupsOf(std::vector<FakeRequest>(all.begin() + before, all.end()), sellClient);
    };
    // Through kOrderAnswerTries lookups that cannot settle it, it stays on the books, open.
    for (int i = 0; i < 3 * kOrderAnswerTries && lookups() < kOrderAnswerTries; ++i) {
      EXPECT_EQ(Count(b, kAttentionPendingUnresolved), 0) << "check " << i;
      b.CheckOrder();
      ASSERT_EQ(b.Order.size(), 2u);
      EXPECT_FALSE(b.Order[0].Closed);
      EXPECT_NE(int64_t(b.Order[0].ID), buyId);
      ExpectInvariants(b);
    }
    ASSERT_EQ(lookups(), kOrderAnswerTries);
    EXPECT_EQ(Count(b, kAttentionPendingUnresolved), 1) << cap_.All();
    EXPECT_TRUE(cap_.Contains("   ВНИМАНИЕ! Ордер " + std::to_string(int64_t(b.Order[0].ID)) +
                              " не удалось найти на бирже по клиентскому ID " + sellClient));
    EXPECT_EQ(Count(b, kAttentionOrderGone), 0);
    EXPECT_NEAR(b.B_InOrder, b.Order[0].GiveBalanceFull, 1e-12);  // still locked on the exchange
    // The other order is booked as ever; no new order is made while this one is unsettled.
    ASSERT_TRUE(ex_.AdvanceOrder(buyId));
    b.CheckOrder();
    EXPECT_TRUE(b.Order[1].Closed);
    EXPECT_EQ(b.Order[1].Status, kStateFilled);
    const std::size_t placed = ex_.PlacedOrders().size();
    b.CurrentPrice = 1800;
    b.Trade("BUY");
    EXPECT_EQ(ex_.PlacedOrders().size(), placed);
    EXPECT_TRUE(cap_.Contains(kUnsettledHeldBack));
    EXPECT_EQ(b.Order.size(), 2u);
    EXPECT_EQ(Count(b, kAttentionPendingUnresolved), 1);  // flagged once
    // Once the exchange answers, it is found under its own ID and trading goes on.
    ex_.SetSignedReplyFilter(nullptr);
    b.Trade("BUY");
    EXPECT_EQ(int64_t(b.Order[0].ID), sellId);
    EXPECT_TRUE(b.Order[0].IDConfirmed);
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(ex_.PlacedOrders().size(), placed + 1);
    EXPECT_EQ(b.Order.size(), 3u);
    ExpectInvariants(b);
  }
}

TEST_F(PendingOrders, ALookupMovesAnIdOnlyOnceAQueryByItConfirmsIt) {
  BotStruct b = SessionBot(0.05, 100);
  // The SELL's placement reply names the ID the exchange gives the BUY next, and its lookups
  // name that ID too, before any query has confirmed it for the BUY.
  EditOrderReplies("POST", [](const FakeRequest&, PJ& j) { j["orderId"] = j["orderId"].get<int64_t>() + 1; });
  b.Trade("SELL");
  EditOrderReplies("POST", nullptr);
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  const int64_t real = ex_.PlacedOrders().back().id;
  const std::string sellClient = b.Order[0].ClientID;
  LieInLookups(ex_, sellClient, real + 1, 0);
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 2u) << cap_.All();
  const std::string buyClient = b.Order[1].ClientID;
  for (int i = 0; i <= kOrderAnswerTries; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(int64_t(b.Order[1].ID), real + 1);
    EXPECT_NE(int64_t(b.Order[0].ID), real + 1);
    b.CheckOrder();
  }
  // The BUY never gave its ID up, and the SELL never took it.
  EXPECT_FALSE(cap_.Contains(fmt::format("   ID {} открытого ордера {} биржей не подтвержден", real + 1, buyClient)));
  EXPECT_FALSE(cap_.Contains(fmt::format("по клиентскому ID {} под ID {}: исправляем его ID", sellClient, real + 1)));
  EXPECT_TRUE(b.Order[1].IDConfirmed);
  // A lookup whose ID a query confirms corrects it in the same pass.
  ex_.SetSignedReplyFilter(nullptr);
  b.CheckOrder();
  EXPECT_EQ(int64_t(b.Order[0].ID), real);
  EXPECT_TRUE(b.Order[0].IDConfirmed);
  EXPECT_TRUE(cap_.Contains(fmt::format("по клиентскому ID {} под ID {}: исправляем его ID", sellClient, real)));
  ExpectInvariants(b);
}

TEST_F(PendingOrders, APendingOrderNoLookupSettlesIsFlagged) {
  struct Case {
    const char* name;
    // Sets the exchange up to answer the lookups of the pending order badly; confirmed: an
    // order whose ID a query has confirmed, in the books before the pending one.
    std::function<void(const BotOrderStruct& confirmed)> lie;
  };
  const Case cases[] = {
      {"the lookup fails",
       [this](const BotOrderStruct&) {
         ex_.SetSignedReplyFilter([](const FakeRequest& req, FakeResponse& r) {
           if (req.path != "/api/v3/order" || !req.params.count("origClientOrderId")) return;
           r.status = 502;
           r.body = "<html><body>502 Bad Gateway</body></html>";
         });
       }},
      {"the lookup names the ID a query confirmed for another order",
       [this](const BotOrderStruct& confirmed) {
         const int64_t id = confirmed.ID;
         EditOrderReplies("GET", [id](const FakeRequest& req, PJ& j) {
           if (req.params.count("origClientOrderId")) j["orderId"] = id;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = SessionBot(0, 100);
    b.Trade("BUY");  // rests as NEW; its check confirms its ID
    ASSERT_EQ(b.Order.size(), 1u);
    ASSERT_TRUE(b.Order[0].IDConfirmed);
    const std::string client = NewClientOrderId();
    OrderNewStruct sent;
    ASSERT_TRUE(OrderNew("ETHUSDT", "SELL", "2100.00", "0.0100", &sent, client));  // its reply was lost
    b.Pending.push_back({client, "SELL", 2100, 0.999, 0.01, 21, 0});
    c.lie(b.Order[0]);
    for (int i = 1; i <= kOrderAnswerTries; ++i) {
      EXPECT_EQ(Count(b, kAttentionPendingUnresolved), 0) << i;
      b.CheckOrder();
      ASSERT_EQ(b.Pending.size(), 1u);
      EXPECT_EQ(b.Pending[0].Lookups, i);
    }
    EXPECT_EQ(Count(b, kAttentionPendingUnresolved), 1);
    EXPECT_TRUE(cap_.Contains("   ВНИМАНИЕ! Отправленный ордер " + client + " не удалось подтвердить на бирже"));
    EXPECT_EQ(b.Order.size(), 1u);
    b.CheckOrder();
    EXPECT_EQ(Count(b, kAttentionPendingUnresolved), 1);  // flagged once
    // Once the exchange answers, it is adopted under its own ID.
    ex_.SetSignedReplyFilter(nullptr);
    b.CheckOrder();
    EXPECT_TRUE(b.Pending.empty());
    ASSERT_EQ(b.Order.size(), 2u);
    EXPECT_EQ(int64_t(b.Order[1].ID), sent.OrderID);
    EXPECT_NE(int64_t(b.Order[0].ID), int64_t(b.Order[1].ID));
  }
}

TEST_F(PendingOrders, AnOrderThatHasTradedIsNeverBookedAsGone) {
  BotStruct b = SessionBot(0, 60);
  ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "0.005", ""}, {PStep::Kind::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  const int64_t id = b.Order[0].ID;
  ASSERT_TRUE(ex_.AdvanceOrder(id));
  b.CheckOrder();
  ASSERT_NEAR(b.Order[0].TakeBalanceNow, 0.005, 1e-12);
  ASSERT_TRUE(ex_.AdvanceOrder(id));  // the rest fills on the exchange...
  OrderQueriesNotFound(true);         // ...which from now on answers that it has no such order
  for (int i = 0; i < kOrderAnswerTries + 2; ++i) {
    b.CheckOrder();
    ExpectInvariants(b);
  }
  EXPECT_FALSE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateWorking);
  EXPECT_NEAR(b.Q_Current, 40, 1e-9);  // the quote it spent does not come back
  EXPECT_NEAR(b.Q_InOrder, 10, 1e-9);
  EXPECT_NEAR(b.B_Current, 0.005 * 0.999, 1e-12);
  EXPECT_EQ(Count(b, kAttentionOrderGone), 0);
  EXPECT_EQ(Count(b, kAttentionTradedOrderUnknown), 1);
  EXPECT_TRUE(cap_.Contains(fmt::format("   ВНИМАНИЕ! Биржа не знает ордер {}, по которому уже было исполнение", id)));
  // The exchange answers again: the rest is booked.
  ex_.SetSignedReplyFilter(nullptr);
  b.CheckOrder();
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateFilled);
  EXPECT_NEAR(b.B_Current, 0.01 * 0.999, 1e-12);
  EXPECT_NEAR(b.Q_InOrder, 0, 1e-9);
  EXPECT_NEAR(b.Q_Current, 40, 1e-9);
  ExpectInvariants(b);
}

TEST_F(PendingOrders, APlacementReplyThatSaysEndedIsSettledByALookup) {
  // The exchange holds the order as NEW, whatever the placement reply says.
  for (const char* status : {"EXPIRED", "CANCELED", "PENDING_CANCEL", "EXPIRED_IN_MATCH"}) {
    SCOPED_TRACE(status);
    BotStruct b = SessionBot(0, 60);
    EditOrderReplies("POST", [status](const FakeRequest&, PJ& j) {
      j["status"] = status;
      j["executedQty"] = "0.00000000";
      j["cummulativeQuoteQty"] = "0.00000000";
    });
    ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "", ""}}});
    b.Trade("BUY");
    EditOrderReplies("POST", nullptr);
    const auto placed = ex_.PlacedOrders().back();
    EXPECT_TRUE(b.Pending.empty());
    ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
    EXPECT_EQ(int64_t(b.Order[0].ID), placed.id);
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(b.Order[0].Status, kStateWorking);
    EXPECT_NEAR(b.Q_Current, 40, 1e-9);
    EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
    EXPECT_LE(LookupsOf(RequestsTo("/api/v3/order"), placed.client_id), 1);
    ASSERT_TRUE(ex_.AdvanceOrder(placed.id));
    b.CheckOrder();
    EXPECT_TRUE(b.Order[0].Closed);
    EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
    ExpectInvariants(b);
  }

  // The order did end at once: one lookup says so, and nothing is booked.
  {
    BotStruct b = SessionBot(0, 60);
    const BotStruct before = b;
    ex_.ScriptNextOrder({0, "", {{PStep::Kind::kExpire, "", ""}}, {}});
    b.Trade("BUY");
    const auto placed = ex_.PlacedOrders().back();
    ASSERT_EQ(placed.status, "EXPIRED");
    EXPECT_TRUE(cap_.Contains("   ОШИБКА!!! Ордер не принят в работу."));
    EXPECT_EQ(LookupsOf(RequestsTo("/api/v3/order"), placed.client_id), 1);
    EXPECT_TRUE(b.Order.empty());
    EXPECT_TRUE(b.Pending.empty());
    EXPECT_EQ(Wallet(b), Wallet(before));
  }

  // The lookup cannot be made: the order stays pending, nothing dropped, until the exchange answers.
  {
    BotStruct b = SessionBot(0, 60);
    ex_.SetSignedReplyFilter([](const FakeRequest& req, FakeResponse& r) {
      if (req.path != "/api/v3/order") return;
      if (req.method == "GET") {
        r.status = 503;
        r.body = "<html><body>503 Service Unavailable</body></html>";
        return;
      }
      auto j = PJ::parse(r.body);
      j["status"] = "EXPIRED";
      r.body = j.dump();
    });
    b.Trade("BUY");
    ASSERT_EQ(b.Pending.size(), 1u);
    EXPECT_TRUE(b.Order.empty());
    EXPECT_NEAR(b.Q_Current, 60, 1e-9);
    ex_.SetSignedReplyFilter(nullptr);
    b.CheckOrder();
    EXPECT_TRUE(b.Pending.empty());
    ASSERT_EQ(b.Order.size(), 1u);
    EXPECT_EQ(int64_t(b.Order[0].ID), ex_.PlacedOrders().back().id);
    EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
    ExpectInvariants(b);
  }
}

TEST_F(PendingOrders, AQueryAnsweredWithAnErrorStatusLeavesTheOrderAsItWas) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  } cases[] = {
      {"rate limit", 429, R"({"code":-1003,"msg":"Too much request weight used; current limit is 6000."})"},
      {"server page", 503, "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>"},
      {"unknown error", 400, R"({"code":-1000,"msg":"An unknown error occurred while processing the request."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = SessionBot(0, 60);
    ex_.ScriptNextOrder({0, "", {}, {{PStep::Kind::kFill, "", ""}}});
    b.Trade("BUY");
    ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
    const BotOrderStruct before = b.Order[0];
    const std::vector<double> wallet = Wallet(b);
    ASSERT_TRUE(ex_.AdvanceOrder(before.ID));  // filled on the exchange meanwhile
    ex_.SetSignedReplyFilter([&c](const FakeRequest& req, FakeResponse& r) {
      if (req.path != "/api/v3/order" || req.method != "GET") return;
      r.status = c.status;
      r.body = c.body;
      // A rate limit's hold has its own test; here the query goes again at once.
      if (c.status == 429) r.headers.emplace_back("Retry-After", "0");
    });
    const int lookups = AllLookups(RequestsTo("/api/v3/order"));
    const std::size_t requests = RequestsTo("/api/v3/order").size();
    LogCapture log;
    for (int i = 0; i < kOrderAnswerTries + 2; ++i) b.CheckOrder();
    EXPECT_EQ(LinesWith(log, kNoInfo), kOrderAnswerTries + 2) << log.All();
    EXPECT_FALSE(log.Contains("относится к другому ордеру")) << log.All();
    EXPECT_EQ(Count(b, kAttentionReplyRefused), 0);
    EXPECT_EQ(AllLookups(RequestsTo("/api/v3/order")), lookups);  // no request added
    EXPECT_EQ(RequestsTo("/api/v3/order").size(), requests + kOrderAnswerTries + 2);
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(b.Order[0].Status, before.Status);
    EXPECT_EQ(b.Order[0].TakeBalanceNow, before.TakeBalanceNow);
    EXPECT_EQ(Wallet(b), wallet);
    ex_.SetSignedReplyFilter(nullptr);
    b.CheckOrder();
    EXPECT_TRUE(b.Order[0].Closed);
    EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
    ExpectInvariants(b);
  }
}

TEST_F(PendingOrders, TheTrackingStateTravelsWithTheStoredOrder) {
  BotStruct b = SessionBot(0, 60);
  b.Trade("BUY");  // rests as NEW
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  b.Save();
  const BotStruct earlier = b;  // the record as stored before the answers below
  OrderQueriesNotFound(true);
  // The answers by ID, then the lookups by client id, all but the last that books it as gone.
  for (int i = 1; i < 2 * kOrderAnswerTries - 1; ++i) b.CheckOrder();
  ASSERT_FALSE(b.Order[0].Closed);
  b.Save();
  BotStruct stored;
  ASSERT_TRUE(DBLoad("Bot", "BotName", &stored).ok());
  ASSERT_EQ(stored.Order.size(), 1u);
  EXPECT_TRUE(stored.Order[0].IDConfirmed);
  EXPECT_EQ(stored.Order[0].AnswersNotFound, 2 * kOrderAnswerTries - 2);
  EXPECT_EQ(stored.Order[0].LookupsNotFound, kOrderAnswerTries - 1);
  // Resumed from the store, the third lookup in a row that answers "does not exist" books it as
  // gone.
  stored.CheckOrder();
  EXPECT_TRUE(stored.Order[0].Closed);
  EXPECT_EQ(Count(stored, kAttentionOrderGone), 1);
  // A record stored before those answers counts from its own: one answer is not three.
  BotStruct resumed = earlier;
  resumed.CheckOrder();
  EXPECT_FALSE(resumed.Order[0].Closed);
  EXPECT_EQ(resumed.Order[0].AnswersNotFound, 1);
  EXPECT_NEAR(resumed.Q_InOrder, 20, 1e-9);

  // A pending entry's lookups are stored with it.
  ex_.SetSignedReplyFilter([](const FakeRequest& req, FakeResponse& r) {
    if (req.path == "/api/v3/order" && req.params.count("origClientOrderId")) r.status = 502, r.body = "<html></html>";
  });
  BotStruct p = SessionBot(0, 60);
  p.Pending.push_back({NewClientOrderId(), "BUY", 2000, 0.999, 20, 0.01, 0});
  for (int i = 1; i < kOrderAnswerTries; ++i) p.CheckOrder();
  p.Save();
  BotStruct loaded;
  ASSERT_TRUE(DBLoad("Bot", "BotName", &loaded).ok());
  ASSERT_EQ(loaded.Pending.size(), 1u);
  EXPECT_EQ(loaded.Pending[0].Lookups, kOrderAnswerTries - 1);
  loaded.CheckOrder();
  EXPECT_EQ(Count(loaded, kAttentionPendingUnresolved), 1);
}

TEST_F(PendingOrders, ARecordStoredBeforeTheTrackingWasKeptLoadsWithItsDefaults) {
  BotStruct b = SessionBot(0, 60);
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  b.Pending.push_back({NewClientOrderId(), "BUY", 2000, 0.999, 20, 0.01, 0, 2});
  b.Order[0].AnswersRefused = 2;
  b.Order[0].LookupsNotFound = 1;
  b.Order[0].LookupsUnsettled = 2;
  std::string text;
  ASSERT_TRUE(EncodeJson(b, &text).ok());
  PJ j = PJ::parse(text);
  ASSERT_TRUE(j["Order"][0].contains("IDConfirmed"));
  for (const char* key : {"IDConfirmed", "AnswersRefused", "AnswersNotFound", "LookupsNotFound", "LookupsUnsettled"})
    j["Order"][0].erase(key);
  j["Pending"][0].erase("Lookups");
  BotStruct old;
  ASSERT_TRUE(DecodeJson(j.dump(), &old).ok());
  ASSERT_EQ(old.Order.size(), 1u);
  EXPECT_FALSE(old.Order[0].IDConfirmed);
  EXPECT_EQ(old.Order[0].AnswersRefused, 0);
  EXPECT_EQ(old.Order[0].AnswersNotFound, 0);
  EXPECT_EQ(old.Order[0].LookupsNotFound, 0);
  EXPECT_EQ(old.Order[0].LookupsUnsettled, 0);
  ASSERT_EQ(old.Pending.size(), 1u);
  EXPECT_EQ(old.Pending[0].Lookups, 0);
  EXPECT_EQ(old.Order[0].ClientID, b.Order[0].ClientID);
  // The page never sees the tracking.
  BotStruct sent;
  std::string msg;
  ASSERT_TRUE(EncodeMsgpack(b, &msg).ok());
  ASSERT_TRUE(DecodeMsgpack(msg, &sent).ok());
  EXPECT_FALSE(sent.Order[0].IDConfirmed);
  EXPECT_EQ(sent.Order[0].AnswersRefused, 0);
  EXPECT_EQ(sent.Order[0].LookupsNotFound, 0);
  EXPECT_EQ(sent.Order[0].LookupsUnsettled, 0);
}

}  // namespace

}  // namespace zentrova
