// The figures an exchange reply brings into the bot's books: a fill is booked only when the
// order could have given and taken it (never beyond its own figures, never worse than its limit,
// never further from the market than it could have traded unless the exchange's trade list
// confirms it), an order's ID corrected by its client id is booked only from a reply for that
// ID, and the order's state is an enum that stores as the integer it always was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "tests/trading/engine_fixture.h"
#include "trading/Engine.h"

namespace zentrova {

void PrintTo(BotOrderState s, std::ostream* os) { *os << "state " << static_cast<int>(s); }

namespace fills_test {

using OJ = nlohmann::ordered_json;
using K = FakeExchange::OrderStep::Kind;

class Fills : public EngineTest {
 protected:
  // An order of 0.01 at 2000 placed on an honest exchange; its next step fills it at price
  // ("" for its own).
  BotOrderStruct Place(BotStruct& b, const std::string& side, const std::string& price = "") {
    ex_.ScriptNextOrder({0, "", {}, {{K::kFill, "", price}}});
    b.Trade(side);
    EXPECT_EQ(b.Order.size(), 1u) << cap_.All();
    return b.Order.empty() ? BotOrderStruct{} : b.Order[0];
  }

  // Every query by ID answers FILLED with these figures.
  void QueriesSayFilled(const std::string& executed, const std::string& quote) {
    EditOrderReplies("GET", [=](const FakeRequest&, OJ& j) {
      j["status"] = "FILLED";
      j["executedQty"] = executed;
      j["cummulativeQuoteQty"] = quote;
    });
  }

  // A wallet whose order of side is 0.01 at 2000.
  static BotStruct WalletFor(const std::string& side) {
    return side == "BUY" ? SessionBot(0, 60) : SessionBot(0.03, 0);
  }

  int TradeListAsked() const { return static_cast<int>(RequestsTo("/api/v3/myTrades").size()); }

  // The wallet holds no more than the session started with and its orders really received
  // (before the fee: received figures are booked times K, so this bound is loose by the fee).
  static void ExpectWithinReceived(const BotStruct& b, double base_received, double quote_received) {
    EXPECT_LE(b.B_Current + b.B_InOrder, b.B_Start + base_received + 1e-9);
    EXPECT_LE(b.Q_Current + b.Q_InOrder, b.Q_Start + quote_received + 1e-9);
  }
};

TEST_F(Fills, ABuyFilledForAlmostNoQuoteIsNotBookedAndCannotLetTheBotSellAtALoss) {
  for (const char* quote : {"0.00000001", "1.00000000"}) {
    SCOPED_TRACE(quote);
    BotStruct b = SessionBot(0, 60);
    const BotOrderStruct placed = Place(b, "BUY");
    ASSERT_TRUE(ex_.AdvanceOrder(placed.ID));  // really filled at its own price: 20
    QueriesSayFilled("0.01000000", quote);
    b.CheckOrder();
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(b.Order[0].TakeBalanceNow, 0);
    EXPECT_EQ(b.B_Cost, 0);
    EXPECT_EQ(b.B_Current, 0);
    EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
    EXPECT_TRUE(cap_.Contains("Список сделок биржи не подтверждает отчет по ордеру")) << cap_.All();
    EXPECT_EQ(Count(b, kAttentionFillBeyondOrder), 1);
    // At half the price nothing is sold: the bot holds no base it could give away cheap.
    const std::size_t placedBefore = ex_.PlacedOrders().size();
    b.CurrentPrice = 1000;
    b.Trade("SELL");
    EXPECT_EQ(ex_.PlacedOrders().size(), placedBefore);
    // The true reply books the true cost, and the same SELL is refused as a loss.
    EditOrderReplies("GET", nullptr);
    b.CheckOrder();
    EXPECT_TRUE(b.Order[0].Closed);
    EXPECT_NEAR(b.B_Cost, 20, 1e-9);
    b.Trade("SELL");
    EXPECT_EQ(ex_.PlacedOrders().size(), placedBefore);
    EXPECT_TRUE(cap_.Contains("   Отмена сделки! Защита от убыточных сделок: Сделка не выгодная."));
    ExpectInvariants(b);
  }
}

TEST_F(Fills, ABetterPriceIsBookedInTheBandAndBeyondItOnlyOnceTheTradeListConfirmsIt) {
  struct Case {
    const char* name;
    const char* side;
    const char* price;   // the true trade price
    bool asksTrades;     // beyond the band: the trade list is asked
    double quote;        // what the fill gave (BUY) or got (SELL)
  } cases[] = {
      {"buy 0.5 % better", "BUY", "1990.00", false, 19.9},
      {"buy 5 % better", "BUY", "1900.00", true, 19.0},
      {"sell 1 % better", "SELL", "2020.00", false, 20.2},
      {"sell 5 % better", "SELL", "2100.00", true, 21.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = WalletFor(c.side);
    const BotOrderStruct placed = Place(b, c.side, c.price);
    const int asked = TradeListAsked();
    if (c.asksTrades) ex_.SetFault("/api/v3/myTrades", FakeExchange::Fault::kHtml5xx);
    ASSERT_TRUE(ex_.AdvanceOrder(placed.ID));
    b.CheckOrder();
    if (c.asksTrades) {
      // The list cannot be read: nothing proven, nothing booked, and no code for an honest fill.
      EXPECT_FALSE(b.Order[0].Closed);
      EXPECT_EQ(b.Order[0].GiveBalanceNow, 0);
      EXPECT_TRUE(cap_.Contains(fmt::format(
          "   Не удалось подтвердить отчет биржи по ордеру {} списком сделок. Проверим в следующий раз.",
          int64_t(placed.ID))));
      EXPECT_EQ(Count(b, kAttentionFillBeyondOrder), 0);
      ex_.SetFault("/api/v3/myTrades", FakeExchange::Fault::kNone);
      b.CheckOrder();
      EXPECT_TRUE(cap_.Contains(fmt::format("   Список сделок биржи подтверждает отчет по ордеру {}.",
                                            int64_t(placed.ID))));
    }
    EXPECT_EQ(TradeListAsked() > asked, c.asksTrades);
    EXPECT_TRUE(b.Order[0].Closed);
    if (std::string(c.side) == "BUY") {
      EXPECT_NEAR(b.B_Cost, c.quote, 1e-9);
      EXPECT_NEAR(b.Q_InOrder, 20 - c.quote, 1e-9);
    } else {
      EXPECT_NEAR(b.Q_Current, c.quote * 0.999, 1e-9);
      EXPECT_NEAR(b.Order[0].TakeBalanceNow, c.quote, 1e-9);
    }
    EXPECT_TRUE(b.AttentionCode.empty());
    ExpectInvariants(b);
  }
}

TEST_F(Fills, ASellReportedAboveWhatItCouldGetDoesNotGrowTheWallet) {
  for (const char* quote : {"40.00000000", "1e300", "20.50000000"}) {
    SCOPED_TRACE(quote);
    BotStruct b = SessionBot(0.03, 0);
    const BotOrderStruct placed = Place(b, "SELL");
    ASSERT_TRUE(ex_.AdvanceOrder(placed.ID));  // really filled for 20
    QueriesSayFilled("0.01000000", quote);
    b.CheckOrder();
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(b.Q_Current, 0);
    EXPECT_EQ(b.Q_Cost, 0);
    EXPECT_NEAR(b.B_InOrder, 0.01, 1e-12);
    ExpectWithinReceived(b, 0, 0);  // nothing booked yet, and no quote was allocated
    // No quote to spend: the next BUY takes none of the user's own.
    const std::size_t placedBefore = ex_.PlacedOrders().size();
    b.Trade("BUY");
    EXPECT_EQ(ex_.PlacedOrders().size(), placedBefore);
    // The true reply books the true 20.
    EditOrderReplies("GET", nullptr);
    b.CheckOrder();
    EXPECT_TRUE(b.Order[0].Closed);
    EXPECT_NEAR(b.Q_Current, 20 * 0.999, 1e-9);
    ExpectWithinReceived(b, 0, 20);
    ExpectInvariants(b);
  }
}

TEST_F(Fills, AnIdCorrectedByTheClientIdIsBookedOnlyFromAReplyForThatId) {
  BotStruct b = SessionBot(0, 60);
  // The placement reply names an ID the exchange never had; the order rests untraded.
  EditOrderReplies("POST", [](const FakeRequest&, OJ& j) { j["orderId"] = 900123; });
  ex_.ScriptNextOrder({0, "", {}, {{K::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  ASSERT_EQ(int64_t(b.Order[0].ID), 900123);
  const int64_t real = ex_.PlacedOrders().back().id;
  // The lookup by client id names the true ID, but as FILLED whole.
  EditOrderReplies("GET", [](const FakeRequest& req, OJ& j) {
    if (!req.params.count("origClientOrderId")) return;
    j["status"] = "FILLED";
    j["executedQty"] = j["origQty"];
    j["cummulativeQuoteQty"] = "20.00000000";
  });
  for (int i = 0; i < kOrderAnswerTries && b.Order[0].ID != real; ++i) b.CheckOrder();
  EXPECT_EQ(int64_t(b.Order[0].ID), real);
  EXPECT_TRUE(cap_.Contains(fmt::format("под ID {}: исправляем его ID.", real)));
  // The reply for the corrected ID says what the exchange holds: nothing filled.
  EXPECT_FALSE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateWorking);
  EXPECT_EQ(b.Order[0].TakeBalanceNow, 0);
  EXPECT_EQ(b.B_Current, 0);
  EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
  ExpectWithinReceived(b, 0, 0);
  ExpectInvariants(b);
  // Once it really fills, the reply for its ID books it.
  EditOrderReplies("GET", nullptr);
  ASSERT_TRUE(ex_.AdvanceOrder(real));
  b.CheckOrder();
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
  EXPECT_NEAR(b.B_Cost, 20, 1e-9);
  ExpectInvariants(b);
}

TEST_F(Fills, AnEndedOrderIsRefundedOnlyWhatTheTradeListSaysWasNotTraded) {
  BotStruct b = SessionBot(0, 60);
  // Half of it trades as it is placed; every query says it ended with nothing traded.
  EditOrderReplies("GET", [](const FakeRequest&, OJ& j) {
    j["status"] = "CANCELED";
    j["executedQty"] = "0.00000000";
    j["cummulativeQuoteQty"] = "0.00000000";
  });
  ex_.ScriptNextOrder({0, "", {{K::kFill, "0.0050", ""}}, {{K::kCancel, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  EXPECT_FALSE(b.Order[0].Closed);
  EXPECT_NEAR(b.Q_Current, 40, 1e-9);  // the 20 stays locked: 10 of it was spent
  EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
  EXPECT_TRUE(cap_.Contains(fmt::format(
      "   Не удалось подтвердить отчет биржи по ордеру {} списком сделок.", int64_t(b.Order[0].ID))));
  // The true replies: the half fill, then the cancel with the other half returned.
  EditOrderReplies("GET", nullptr);
  b.CheckOrder();
  EXPECT_FALSE(b.Order[0].Closed);
  EXPECT_NEAR(b.B_Current, 0.005 * 0.999, 1e-12);
  ASSERT_TRUE(ex_.AdvanceOrder(b.Order[0].ID));
  b.CheckOrder();
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_NEAR(b.Q_Current, 50, 1e-9);
  EXPECT_NEAR(b.Q_InOrder, 0, 1e-9);
  EXPECT_NEAR(b.B_Cost, 10, 1e-9);
  ExpectInvariants(b);
}

TEST_F(Fills, AFigureAboveTheOrdersOwnIsNoFillOfIt) {
  struct Case {
    const char* name;
    const char* side;
    const char* executed;
    const char* quote;
  } cases[] = {
      {"buy base and quote a hair above", "BUY", "0.0100000001", "20.0000000200"},
      {"buy base a hair above", "BUY", "0.0100000001", "20.00000000"},
      {"buy quote above its lock", "BUY", "0.01000000", "20.00000002"},
      {"sell base a hair above", "SELL", "0.0100000001", "20.00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = WalletFor(c.side);
    const BotOrderStruct placed = Place(b, c.side);
    ASSERT_TRUE(ex_.AdvanceOrder(placed.ID));
    QueriesSayFilled(c.executed, c.quote);
    b.CheckOrder();
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(b.Order[0].GiveBalanceNow, 0);
    EXPECT_EQ(b.Order[0].TakeBalanceNow, 0);
    EXPECT_TRUE(cap_.Contains("больше, чем ордер мог отдать или получить")) << cap_.All();
    EXPECT_EQ(Count(b, kAttentionFillBeyondOrder), 1);
    ExpectInvariants(b);
    // The order's own figures are booked, and never more.
    EditOrderReplies("GET", nullptr);
    b.CheckOrder();
    EXPECT_TRUE(b.Order[0].Closed);
    EXPECT_LE(b.Order[0].GiveBalanceNow, b.Order[0].GiveBalanceFull);
    EXPECT_EQ(b.Order[0].GiveBalanceNow, b.Order[0].GiveBalanceFull);
    EXPECT_EQ(std::string(c.side) == "BUY" ? b.Order[0].TakeBalanceNow : b.Order[0].GiveBalanceNow, 0.01);
    ExpectInvariants(b);
  }
}

TEST_F(Fills, TheOrderStateIsAnEnumThatStoresAndTravelsAsItsInteger) {
  static_assert(std::is_enum_v<decltype(BotOrderStruct::Status)>);
  static_assert(!std::is_convertible_v<decltype(BotOrderStruct::Status), int>);
  struct Case {
    int stored;
  } cases[] = {{0}, {1}, {2}, {7}, {-1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    BotOrderStruct o;
    o.Status = static_cast<BotOrderState>(c.stored);
    std::string json;
    ASSERT_TRUE(EncodeJson(o, &json).ok());
    EXPECT_NE(json.find(fmt::format("\"Status\":{},", c.stored)), std::string::npos) << json;
    BotOrderStruct back;
    ASSERT_TRUE(DecodeJson(json, &back).ok());
    EXPECT_EQ(static_cast<int>(back.Status), c.stored);
    // Sent as a plain integer in its smallest form.
    std::string pack;
    ASSERT_TRUE(EncodeMsgpack(o, &pack).ok());
    const std::string key = "\xa6Status";
    const auto at = pack.find(key);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<int8_t>(pack[at + key.size()]), c.stored);
    BotOrderStruct unpacked;
    ASSERT_TRUE(DecodeMsgpack(pack, &unpacked).ok());
    EXPECT_EQ(static_cast<int>(unpacked.Status), c.stored);
  }
  // A stored state that names none is taken for none: the order is booked from the reply only.
  BotStruct b = SessionBot(0, 60);
  const BotOrderStruct placed = Place(b, "BUY");
  b.Order[0].Status = static_cast<BotOrderState>(7);
  EditOrderReplies("GET", [](const FakeRequest&, OJ& j) { j["status"] = "PENDING_NEW"; });
  ASSERT_TRUE(ex_.AdvanceOrder(placed.ID));
  b.CheckOrder();
  EXPECT_FALSE(b.Order[0].Closed);
  EXPECT_EQ(b.B_Current, 0);
  EXPECT_TRUE(cap_.Contains("   Не удалось получить инфо по ордеру. Проверим в следующий раз."));
  EditOrderReplies("GET", nullptr);
  b.CheckOrder();
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateFilled);
  EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
}

}  // namespace fills_test

}  // namespace zentrova
