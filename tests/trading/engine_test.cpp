// The trading engine against the loopback exchange: rounding and minimums, the vote, sizing and
// pricing, fills and refunds booked into the wallet, pending orders adopted or dropped, starts,
// stops and resumes, and a seeded property run over random fill scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "app/AppState.h"
#include "app/Process.h"
#include "exchange/PriceHub.h"
#include "storage/BD.h"
#include "tests/exchange/adapter_fixture.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Seeds.h"
#include "tests/trading/engine_fixture.h"
#include <functional>
#include <algorithm>
#include "trading/Engine.h"

namespace zentrova {

namespace {

TEST(EngineMath, MultiNumberPrecisionAndMinBalance) {
  struct M {
    double v, step, mode, want;
  } m[] = {{1.234, 0.01, -1, 123 * 0.01}, {1.234, 0.01, 1, 124 * 0.01}, {0.3, 0.1, 1, 3 * 0.1},
           {5, 0, 1, 5},                  {2000.004, 0.01, -1, 200000 * 0.01}, {0.00249, 0.0001, -1, 24 * 0.0001}};
  for (const auto& c : m) EXPECT_EQ(MultiNumber(c.v, c.step, c.mode), c.want) << c.v << " " << c.step << " " << c.mode;
  struct P {
    double x;
    int want;
  } p[] = {{0.01, 2}, {0.00001, 5}, {1, 0}, {10, 0}, {0.1, 1}, {1e-8, 8}};
  for (const auto& c : p) EXPECT_EQ(PrecisionFromValue(c.x), c.want) << c.x;
  BotStruct b;
  b.MinNotional = 5;
  b.StepSize = 0.0001;
  b.MinQty = 0.0001;
  struct B {
    double price, base, quote;
  } mb[] = {{2000, 0.0025, 5}, {2001, 0.0025, 5.0025}};
  for (const auto& c : mb) {
    double base = 0, quote = 0;
    b.MinBalance(c.price, &base, &quote);
    EXPECT_NEAR(base, c.base, 1e-15) << c.price;
    EXPECT_NEAR(quote, c.quote, 1e-12) << c.price;
  }
}

TEST(EngineMath, TriggerMappingAndVote) {
  NNSetStruct set;
  set.OutRangeFrom = -100;
  set.OutRangeTo = 100;
  set.TriggerBuy = -50;
  BotStruct b;
  struct T {
    double signal, want;
  } t[] = {{-0.5, -100}, {-0.25, -50}, {-1, -200}};
  for (const auto& c : t)
    EXPECT_DOUBLE_EQ(b.OutTrigger(ConvertRangeNumber(c.signal, -1, 0, -100, 0), set), c.want) << c.signal;
  set.TriggerBuy = 0;  // both triggers on the midpoint: any buy value is a full buy
  EXPECT_EQ(b.OutTrigger(-0.001, set), -100);
  EXPECT_EQ(b.OutTrigger(0.001, set), 100);
  EXPECT_EQ(b.OutTrigger(0, set), 0);

  struct V {
    std::vector<BotVote> votes;
    double B, S;
  } v[] = {{{{-100, 0, 0.5, -100, 100}, {-100, 0, 0.5, -100, 100}}, -100, 0},
           {{{-150, 170, 1, -100, 100}}, -100, 100},
           {{{-100, 0, 0.9, -100, 100}}, -90, 0},
           {{}, 0, 0}};
  for (const auto& c : v) {
    double B = 1, S = 1;
    ClampedVote(c.votes, &B, &S);
    EXPECT_DOUBLE_EQ(B, c.B);
    EXPECT_DOUBLE_EQ(S, c.S);
  }
}

using Engine = EngineTest;

TEST_F(Engine, BuyOf001At2000FilledCompletely) {
  BotStruct b = SessionBot(0, 60);
  ex_.ScriptNextOrder({0, "", {}, {{FakeExchange::OrderStep::Kind::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  const BotOrderStruct& o = b.Order[0];
  EXPECT_EQ(o.Side, "BUY");
  EXPECT_EQ(o.Price, 2000);
  EXPECT_NEAR(o.GiveBalanceFull, 20, 1e-9);
  EXPECT_NEAR(o.TakeBalanceFull, 0.01, 1e-12);
  EXPECT_NEAR(b.Q_Current, 40, 1e-9);
  EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
  ASSERT_TRUE(ex_.AdvanceOrder(o.ID));
  b.CheckOrder();
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateFilled);
  EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
  EXPECT_NEAR(b.B_Cost, 20, 1e-9);
  EXPECT_NEAR(b.Q_InOrder, 0, 1e-9);
  EXPECT_TRUE(cap_.Contains("   Фактическая и Теоретическая сумма потраченной валюты СОВПАЛИ. 20.000000 [Quote] "));
  EXPECT_TRUE(cap_.Contains("   Порядок! Теоретический и фактический баланс на аккаунте совпали [USDT]")) << cap_.All();
  ExpectInvariants(b);
}

TEST_F(Engine, BuyHalfFilledThenCancelledReturnsTheRestWithItsCost) {
  BotStruct b = SessionBot(0, 60);
  b.Q_Cost = 0.009;  // the quote holding cost base: a third of it goes with the order
  ex_.ScriptNextOrder({0, "", {}, {{FakeExchange::OrderStep::Kind::kFill, "0.005", ""},
                                   {FakeExchange::OrderStep::Kind::kCancel, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  const double fullCost = b.Order[0].GiveBalanceFullCost;
  EXPECT_NEAR(fullCost, 0.009 * 20 / 60, 1e-12);
  EXPECT_NEAR(b.Q_Cost, 0.009 - fullCost, 1e-12);
  ASSERT_TRUE(ex_.AdvanceOrder(b.Order[0].ID));
  b.CheckOrder();
  EXPECT_NEAR(b.B_Current, 0.005 * 0.999, 1e-12);
  EXPECT_NEAR(b.B_Cost, 10, 1e-9);
  EXPECT_FALSE(b.Order[0].Closed);
  ASSERT_TRUE(ex_.AdvanceOrder(b.Order[0].ID));
  b.CheckOrder();
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateEnded);
  EXPECT_NEAR(b.Q_Current, 50, 1e-9);
  EXPECT_NEAR(b.Q_InOrder, 0, 1e-9);
  EXPECT_NEAR(b.Q_Cost, 0.009 - fullCost / 2, 1e-12);
  EXPECT_NEAR(b.B_Current, 0.005 * 0.999, 1e-12);
  ExpectInvariants(b);
}

TEST_F(Engine, SellFilledAtBetterPriceAndBuyAtBetterPriceKeepsTheDifferenceInOrder) {
  BotStruct b = SessionBot(0.03, 0);
  ex_.ScriptNextOrder({0, "", {}, {{FakeExchange::OrderStep::Kind::kFill, "", ""}}});
  b.Trade("SELL");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  EXPECT_NEAR(b.Order[0].GiveBalanceFull, 0.01, 1e-12);
  ASSERT_TRUE(ex_.AdvanceOrder(b.Order[0].ID));
  b.CheckOrder();
  EXPECT_NEAR(b.Q_Current, 20 * 0.999, 1e-9);
  EXPECT_NEAR(b.Q_Cost, 0.01, 1e-12);
  EXPECT_NEAR(b.B_InOrder, 0, 1e-12);

  BotStruct c = SessionBot(0, 60);
  ex_.ScriptNextOrder({0, "", {}, {{FakeExchange::OrderStep::Kind::kFill, "", "1990"}}});
  c.Trade("BUY");
  ASSERT_EQ(c.Order.size(), 1u);
  ASSERT_TRUE(ex_.AdvanceOrder(c.Order[0].ID));
  c.CheckOrder();
  EXPECT_TRUE(cap_.Contains("   Фактически я потратил на 0.100000 [Quote] МЕНЬШЕ чем ожидалось "));
  EXPECT_NEAR(c.Q_InOrder, 0.1, 1e-9);
  ExpectInvariants(c);
}

TEST_F(Engine, RefusalsChangeNeitherWalletNorOrders) {
  struct Case {
    const char* name;
    std::function<void(BotStruct&)> setup;
    const char* side;
    std::string line;
    int code;  // 0: none
  };
  const Case cases[] = {
      {"quote short", [](BotStruct& b) { b.Q_Current = 4.99; }, "BUY", "   Отмена сделки! Недостаточно средств", 0},
      {"base short after rounding", [](BotStruct& b) { b.B_Current = 0.00249; }, "SELL",
       "   Отмена сделки! Недостаточно средств", 0},
      {"repeat buy", [](BotStruct& b) { b.Order.push_back(ClosedOrder("BUY", 2050)); }, "BUY",
       "   Отмена сделки! Проверка изменение цены для двух однотипных сделок подряд не пройдеа", 0},
      {"loss", [](BotStruct& b) { b.B_Cost = 1e9; }, "SELL",
       "   Отмена сделки! Защита от убыточных сделок: Сделка не выгодная.", 0},
      {"tick size 0", [](BotStruct& b) { b.TickSize = 0; }, "BUY", "Шаг цены или объема пары", kAttentionBadSteps},
      {"step size negative", [](BotStruct& b) { b.StepSize = -1; }, "SELL", "Шаг цены или объема пары",
       kAttentionBadSteps},
      {"additive 1", [](BotStruct& b) { b.Additive = 1; }, "BUY", "Отступ цены ордера", kAttentionBadAdditive},
      {"additive negative", [](BotStruct& b) { b.Additive = -0.01; }, "SELL", "Отступ цены ордера",
       kAttentionBadAdditive},
      {"price not finite", [](BotStruct& b) { b.CurrentPrice = NAN; }, "BUY", "не является конечным числом",
       kAttentionNotFinite},
      {"quote not finite", [](BotStruct& b) { b.Q_Current = INFINITY; }, "BUY", "не является конечным числом",
       kAttentionNotFinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = SessionBot(0.03, 60);
    c.setup(b);
    const BotStruct before = b;
    LogCapture log;
    b.Trade(c.side);
    EXPECT_TRUE(log.Contains(c.line)) << log.All();
    EXPECT_EQ(b.Order.size(), before.Order.size());
    EXPECT_TRUE(b.Pending.empty());
    EXPECT_EQ(Wallet(b), Wallet(before));
    if (c.code) {
      EXPECT_EQ(std::count(b.AttentionCode.begin(), b.AttentionCode.end(), c.code), 1);
    }
  }
  EXPECT_TRUE(ex_.PlacedOrders().empty());
}

TEST_F(Engine, SizingSplitsTheWalletsWorth) {
  // Split 3, 300 quote, price 100, no fee, step 0.001: 1 base; the second buy sizes from the new worth.
  BotStruct b = SessionBot(0, 300);
  b.CurrentPrice = 100;
  b.MakerCommission = b.TakerCommission = 0;
  b.StepSize = 0.001;
  b.TickSize = 0.01;
  b.MinNotional = 1;
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  EXPECT_NEAR(b.Order[0].TakeBalanceFull, 1, 1e-12);
  b.CurrentPrice = 95;
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 2u) << cap_.All();
  // worth 200 free + 100 in order = 300 → 100 quote at 95 → 1.052 base
  EXPECT_NEAR(b.Order[1].TakeBalanceFull, 1.052, 1e-12);
  ExpectInvariants(b);
}

TEST_F(Engine, PendingOrdersAreAdoptedOrDroppedNeverLost) {
  // The window runs on the clock that signs the requests: stepped here, never waited for. Each
  // step synchronises it again with the exchange's time, so that the requests stay in theirs.
  FakeClock fake;
  ExchangeClock clock(&fake, ExchangeClock::Hooks{});
  struct Unset {
    ~Unset() { SetSignedClock(nullptr); }
  } unset;
  SetSignedClock(&clock);
  auto resync = [&] { clock.Synchronise(ex_.ServerTime(), fake.MonotonicNow()); };
  resync();
  BotStruct b = SessionBot(0, 60);
  // One order reached the exchange before its reply was lost; one is still on its way when the
  // bot first asks; one never left.
  const std::string sent = NewClientOrderId(), late = NewClientOrderId(), lost = NewClientOrderId();
  OrderNewStruct r, r2;
  ASSERT_TRUE(OrderNew("ETHUSDT", "BUY", "2000.00", "0.0100", &r, sent));
  b.Pending.push_back({sent, "BUY", 2000, 0.999, 20, 0.01, 0});
  b.Pending.push_back({late, "BUY", 2000, 0.999, 20, 0.01, 0});
  b.Pending.push_back({lost, "BUY", 2000, 0.999, 20, 0.01, 0});
  b.CheckOrder();
  ASSERT_EQ(b.Order.size(), 1u);
  EXPECT_EQ(int64_t(b.Order[0].ID), r.OrderID);
  EXPECT_EQ(b.Pending.size(), 2u);
  EXPECT_TRUE(cap_.Contains("   Отправленный ордер " + late + " на бирже пока не найден. Проверим в следующий раз."));
  // The late request arrives within its window: adopted, not lost from the books.
  resync();
  ASSERT_TRUE(OrderNew("ETHUSDT", "BUY", "2000.00", "0.0100", &r2, late));
  b.CheckOrder();
  ASSERT_EQ(b.Order.size(), 2u);
  EXPECT_EQ(int64_t(b.Order[1].ID), r2.OrderID);
  ASSERT_EQ(b.Pending.size(), 1u);
  EXPECT_EQ(b.Pending[0].ClientID, lost);
  // A moment before its window ends the request could still arrive: kept.
  fake.Advance(std::chrono::milliseconds(kPendingSettleMs - 1));
  resync();
  b.CheckOrder();
  ASSERT_EQ(b.Pending.size(), 1u);
  // Its window passed and the exchange still has no such order: dropped.
  fake.Advance(std::chrono::milliseconds(1));
  resync();
  b.CheckOrder();
  EXPECT_TRUE(b.Pending.empty());
  EXPECT_TRUE(cap_.Contains("   Отправленный ордер " + lost + " на бирже отсутствует: снимаем его с учета."));
  EXPECT_NEAR(b.Q_Current, 20, 1e-9);
  EXPECT_NEAR(b.Q_InOrder, 40, 1e-9);
  ExpectInvariants(b);
  // The exchange unreachable: the pending order is kept and blocks a new one.
  b.Pending.push_back({NewClientOrderId(), "SELL", 2000, 0.999, 0.01, 20, 0});
  ex_.SetFault("/api/v3/order", FakeExchange::Fault::kHtml5xx);
  resync();
  b.Trade("SELL");
  EXPECT_EQ(b.Pending.size(), 1u);
  EXPECT_TRUE(cap_.Contains("   Отмена сделки! Предыдущий ордер еще не подтвержден биржей."));
  ex_.SetFault("/api/v3/order", FakeExchange::Fault::kNone);
  EXPECT_EQ(ex_.PlacedOrders().size(), 2u);
}

TEST_F(Engine, AnOrderIsStoredAsPendingBeforeItIsSent) {
  BotStruct b = SessionBot(0, 60);
  b.Save();
  std::string seen_pending;
  ex_.server().Route("POST", "/api/v3/order", [&](const FakeRequest& req) {
    BotStruct stored;
    EXPECT_TRUE(DBLoad("Bot", "BotName", &stored).ok());
    if (!stored.Pending.empty()) seen_pending = stored.Pending[0].ClientID;
    EXPECT_EQ(req.params.at("newClientOrderId"), seen_pending);
    FakeResponse f;
    f.drop = true;  // the reply is lost
    return f;
  });
  b.Trade("BUY");
  EXPECT_FALSE(seen_pending.empty());
  // Not on the exchange yet, but the request could still arrive: kept.
  ASSERT_EQ(b.Pending.size(), 1u);
  EXPECT_TRUE(b.Order.empty());
  // Once its window has passed: dropped, nothing booked.
  SetPendingSettleMs(0);
  b.CheckOrder();
  EXPECT_TRUE(b.Pending.empty());
  EXPECT_TRUE(b.Order.empty());
  EXPECT_NEAR(b.Q_Current, 60, 1e-12);
}

// ---- Replies that must not be believed ----

using OJ = nlohmann::ordered_json;
using Edit = std::function<void(const FakeRequest&, OJ&)>;

// A BUY of 0.01 at 2000 placed on an honest exchange; its next step fills it.
BotOrderStruct PlaceBuy(FakeExchange& ex, BotStruct& b) {
  ex.ScriptNextOrder({0, "", {}, {{FakeExchange::OrderStep::Kind::kFill, "", ""}}});
  b.Trade("BUY");
  EXPECT_EQ(b.Order.size(), 1u);
  return b.Order.empty() ? BotOrderStruct{} : b.Order[0];
}

TEST_F(Engine, FiguresAnOrderCouldNotHaveAreNotBooked) {
  struct Case {
    const char* name;
    Edit edit;
    int code;  // the attention code at once; kAttentionReplyRefused: once it stays so
  };
  auto filled = [](const char* executed, const char* quote) {
    return [=](const FakeRequest&, OJ& j) {
      j["status"] = "FILLED";
      j["executedQty"] = executed;
      j["cummulativeQuoteQty"] = quote;
    };
  };
  const Case cases[] = {
      {"filled without a cost", filled("0.01000000", "0.00000000"), kAttentionReplyRefused},
      {"filled with a negative cost", filled("0.01000000", "-1.00000000"), kAttentionReplyRefused},
      {"filled but half executed", filled("0.00500000", "10.00000000"), kAttentionReplyRefused},
      {"a figure below zero", filled("-0.01000000", "0.00000000"), kAttentionReplyRefused},
      {"over-filled", filled("0.02000000", "40.00000000"), kAttentionFillBeyondOrder},
      {"paid above its price", filled("0.01000000", "20.50000000"), kAttentionFillBeyondOrder},
      {"quote spent for nothing", [](const FakeRequest&, OJ& j) { j["cummulativeQuoteQty"] = "5.00000000"; },
       kAttentionFillBeyondOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = SessionBot(0, 60);
    EditOrderReplies("GET", c.edit);
    const BotOrderStruct placed = PlaceBuy(ex_, b);
    b.CheckOrder();
    // Nothing booked, the order still open and its quote still held.
    ASSERT_EQ(b.Order.size(), 1u);
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(b.Order[0].TakeBalanceNow, 0);
    EXPECT_EQ(b.Order[0].GiveBalanceNow, 0);
    EXPECT_EQ(b.B_Current, 0);
    EXPECT_EQ(b.B_Cost, 0);
    EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
    if (c.code == kAttentionFillBeyondOrder) {
      EXPECT_TRUE(cap_.Contains("больше, чем ордер мог отдать или получить"));
      EXPECT_EQ(Count(b, kAttentionFillBeyondOrder), 1);
    } else {
      EXPECT_TRUE(cap_.Contains(fmt::format("   Не удалось учесть отчет биржи по ордеру {}", int64_t(placed.ID))));
      EXPECT_EQ(Count(b, kAttentionReplyRefused), 0);
      b.CheckOrder();  // the third reply in a row that cannot be booked
      EXPECT_EQ(Count(b, kAttentionReplyRefused), 1);
    }
    // At half the price there is nothing the bot could sell below what it paid.
    b.CurrentPrice = 1000;
    b.Trade("SELL");
    EXPECT_EQ(ex_.PlacedOrders().back().id, placed.ID);
    // The true figures are booked once the exchange answers them.
    EditOrderReplies("GET", nullptr);
    ASSERT_TRUE(ex_.AdvanceOrder(placed.ID));
    b.CheckOrder();
    EXPECT_TRUE(b.Order[0].Closed);
    EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
    EXPECT_NEAR(b.B_Cost, 20, 1e-9);
    EXPECT_NEAR(b.Q_InOrder, 0, 1e-9);
    ExpectInvariants(b);
  }
}

TEST_F(Engine, AReplyAboutAnotherOrderIsRefused) {
  struct Case {
    const char* name;
    Edit edit;
  } cases[] = {
      {"another id, a SELL, filled",
       [](const FakeRequest&, OJ& j) {
         j["orderId"] = 999999;
         j["side"] = "SELL";
         j["status"] = "FILLED";
         j["executedQty"] = "0.01000000";
         j["cummulativeQuoteQty"] = "20.00000000";
       }},
      {"the other side", [](const FakeRequest&, OJ& j) { j["side"] = "SELL"; }},
      {"another pair", [](const FakeRequest&, OJ& j) { j["symbol"] = "BTCUSDT"; }},
      {"another client id", [](const FakeRequest&, OJ& j) { j["clientOrderId"] = "someoneelse"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BotStruct b = SessionBot(0, 60);
    const BotOrderStruct placed = PlaceBuy(ex_, b);
    ASSERT_TRUE(ex_.AdvanceOrder(placed.ID));
    EditOrderReplies("GET", c.edit);
    b.CheckOrder();
    EXPECT_TRUE(cap_.Contains("   Ответ биржи относится к другому ордеру"));
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_EQ(b.B_Current, 0);
    EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
    // Checked again: its own reply books it.
    EditOrderReplies("GET", nullptr);
    b.CheckOrder();
    EXPECT_TRUE(b.Order[0].Closed);
    EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
    ExpectInvariants(b);
  }
}

TEST_F(Engine, APlacementReplyThatTellsNothingKeepsTheOrderUntilTheExchangeIsAsked) {
  auto pendingNew = [](const FakeRequest&, OJ& j) {
    j["status"] = "PENDING_NEW";
    j["orderId"] = 4242;
  };
  // Asked at once by its client id: the exchange holds it, so it is booked under its own ID.
  BotStruct b = SessionBot(0, 60);
  EditOrderReplies("POST", pendingNew);
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  EXPECT_EQ(int64_t(b.Order[0].ID), ex_.PlacedOrders().back().id);
  EXPECT_TRUE(b.Pending.empty());
  EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
  EXPECT_NEAR(b.Q_Current, 40, 1e-9);
  ExpectInvariants(b);

  // The exchange cannot be asked: the order stays pending under its client id and blocks the next.
  BotStruct c = SessionBot(0, 60);
  ex_.SetSignedReplyFilter([&](const FakeRequest& req, FakeResponse& r) {
    if (req.path != "/api/v3/order") return;
    if (req.method == "GET") {
      r.status = 502;
      r.body = "<html></html>";
      return;
    }
    auto j = OJ::parse(r.body);
    pendingNew(req, j);
    r.body = j.dump();
  });
  c.Trade("BUY");
  ASSERT_EQ(c.Pending.size(), 1u);
  EXPECT_TRUE(c.Order.empty());
  EXPECT_EQ(c.Pending[0].ClientID, ex_.PlacedOrders().back().client_id);
  c.Trade("BUY");
  EXPECT_TRUE(cap_.Contains("   Отмена сделки! Предыдущий ордер еще не подтвержден биржей."));
  ex_.SetSignedReplyFilter(nullptr);
  c.CheckOrder();
  ASSERT_EQ(c.Order.size(), 1u);
  EXPECT_EQ(int64_t(c.Order[0].ID), ex_.PlacedOrders().back().id);
  EXPECT_TRUE(c.Pending.empty());
  ExpectInvariants(c);
}

// A placement reply whose orderId is a text is a failed placement, not an order 0: the bot
// asks the exchange by its client id, as after any failed placement, and books it under its
// own ID.
TEST_F(Engine, APlacementReplyWithAnOrderIdOfTheWrongKindIsAFailedPlacement) {
  BotStruct b = SessionBot(0, 60);
  EditOrderReplies("POST", [](const FakeRequest&, OJ& j) { j["orderId"] = std::to_string(j["orderId"].get<int64_t>()); });
  b.Trade("BUY");
  EXPECT_TRUE(cap_.Contains("json: cannot unmarshal string into field ")) << cap_.All();
  EXPECT_FALSE(cap_.Contains("Стоп. Создание нового ордера"));
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  EXPECT_EQ(int64_t(b.Order[0].ID), ex_.PlacedOrders().back().id);
  EXPECT_NE(int64_t(b.Order[0].ID), 0);
  EXPECT_TRUE(b.Pending.empty());
  EXPECT_NEAR(b.Q_InOrder, 20, 1e-9);
  ExpectInvariants(b);
}

// After a 429 the order checks wait for its Retry-After, on the clock that signs them, and say
// so: in the log and by an attention code the page shows.
TEST_F(Engine, OrderChecksWaitOutARateLimitAndSaySo) {
  FakeSignedClock signer(ex_.ServerTime());
  FakeClock& fake = signer.fake;
  ExchangeClock& clock = signer.clock;
  BotStruct b = SessionBot(0, 60);
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  ex_.SetFault("/api/v3/order", FakeExchange::Fault::kTooMany);
  b.CheckOrder();
  ex_.SetFault("/api/v3/order", FakeExchange::Fault::kNone);
  ASSERT_EQ(clock.HeldFor(), std::chrono::seconds(30));
  const int hits = ex_.Hits("/api/v3/order");
  std::thread check([&] { b.CheckOrder(); });
  ASSERT_TRUE(fake.AwaitSleepers(1));
  EXPECT_TRUE(cap_.Contains("   Проверка ордеров ждет: биржа ограничила запросы, осталось 30s")) << cap_.All();
  EXPECT_EQ(ex_.Hits("/api/v3/order"), hits);
  clock.Synchronise(ex_.ServerTime() - 30000, fake.MonotonicNow());
  fake.Advance(std::chrono::seconds(30));
  check.join();
  EXPECT_GT(ex_.Hits("/api/v3/order"), hits);
  EXPECT_NE(std::find(b.AttentionCode.begin(), b.AttentionCode.end(), kAttentionRequestsHeld), b.AttentionCode.end());
  EXPECT_FALSE(b.Order[0].Closed);
  ExpectInvariants(b);
}

// A bot stopped while the exchange holds requests back places nothing: no request goes, and no
// pending order is left that was never sent.
TEST_F(Engine, ASignalOfAStoppedBotDuringARateLimitHoldPlacesNothing) {
  FakeSignedClock signer(ex_.ServerTime());
  signer.clock.TakeReply(HttpResponse{429, "", {{"Retry-After", "600"}}});
  BotStruct b = SessionBot(0, 60);
  const int hits = ex_.Hits("/api/v3/order");
  const HoldInterrupt stopped([] { return true; });
  b.Trade("BUY");
  EXPECT_TRUE(cap_.Contains("   Отмена сделки! Робот остановлен, пока биржа ограничивала запросы.")) << cap_.All();
  EXPECT_TRUE(b.Pending.empty());
  EXPECT_TRUE(b.Order.empty());
  EXPECT_EQ(ex_.Hits("/api/v3/order"), hits);
  EXPECT_GT(signer.clock.HeldFor(), std::chrono::minutes(9));
  ExpectInvariants(b);
}

TEST_F(Engine, AnOrderTheExchangeNoLongerKnowsIsBookedAsGoneWithItsQuoteReturned) {
  BotStruct b = SessionBot(0, 60);
  b.Q_Cost = 0.006;
  const BotOrderStruct placed = PlaceBuy(ex_, b);
  const double qCost = b.Q_Cost;
  OrderQueriesNotFound(true);
  for (int i = 1; i < kOrderAnswerTries; ++i) {
    b.CheckOrder();
    EXPECT_FALSE(b.Order[0].Closed);
    EXPECT_TRUE(cap_.Contains(fmt::format("   Биржа не нашла ордер {} ({} из {}). Проверим в следующий раз.",
                                          int64_t(placed.ID), i, kOrderAnswerTries)));
  }
  EXPECT_EQ(Count(b, kAttentionOrderGone), 0);
  const auto byClient = [&] {
    int n = 0;
    for (const auto& r : RequestsTo("/api/v3/order"))
      if (r.params.count("origClientOrderId") && r.params.at("origClientOrderId") == placed.ClientID) ++n;
    return n;
  };
  // Asked by its client id before it is given up, at every check, until several lookups in a row
  // answer the same.
  for (int i = 1; i <= kOrderAnswerTries; ++i) {
    EXPECT_FALSE(b.Order[0].Closed);
    const int askedBefore = byClient();
    b.CheckOrder();
    EXPECT_EQ(byClient(), askedBefore + 1);
  }
  EXPECT_TRUE(cap_.Contains(fmt::format("   Биржа не нашла ордер {} и по клиентскому ID {} ({} из {}).",
                                        int64_t(placed.ID), placed.ClientID, kOrderAnswerTries - 1,
                                        kOrderAnswerTries)));
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateEnded);
  EXPECT_EQ(Count(b, kAttentionOrderGone), 1);
  EXPECT_TRUE(cap_.Contains(fmt::format("   ВНИМАНИЕ! Биржа не знает ордер {}", int64_t(placed.ID))));
  EXPECT_NEAR(b.Q_Current, 60, 1e-9);
  EXPECT_NEAR(b.Q_InOrder, 0, 1e-9);
  EXPECT_NEAR(b.Q_Cost, qCost + placed.GiveBalanceFullCost, 1e-12);
  ExpectInvariants(b);
  // Closed: never asked again.
  const std::size_t queries = RequestsTo("/api/v3/order").size();
  b.CheckOrder();
  EXPECT_EQ(RequestsTo("/api/v3/order").size(), queries);
}

TEST_F(Engine, AnOrderBookedUnderAWrongIdIsFoundByItsClientId) {
  BotStruct b = SessionBot(0, 60);
  EditOrderReplies("POST", [](const FakeRequest&, OJ& j) { j["orderId"] = 4242; });
  ex_.ScriptNextOrder({0, "", {}, {{FakeExchange::OrderStep::Kind::kFill, "", ""}}});
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u);
  EditOrderReplies("POST", nullptr);
  const int64_t real = ex_.PlacedOrders().back().id;
  ASSERT_TRUE(ex_.AdvanceOrder(real));
  for (int i = 0; i < kOrderAnswerTries; ++i) b.CheckOrder();
  EXPECT_EQ(int64_t(b.Order[0].ID), real);
  EXPECT_TRUE(b.Order[0].Closed);
  EXPECT_EQ(b.Order[0].Status, kStateFilled);
  EXPECT_NEAR(b.B_Current, 0.00999, 1e-12);
  EXPECT_EQ(Count(b, kAttentionOrderGone), 0);
  ExpectInvariants(b);
}

TEST_F(Engine, TheWholeWalletBuysWithoutGoingBelowZero) {
  // 60 quote at 2000 with step 0.0001: 0.03 base whose product with the price must not exceed 60.
  BotStruct b = SessionBot(0, 60);
  b.SplitCount = 1;
  b.Trade("BUY");
  ASSERT_EQ(b.Order.size(), 1u) << cap_.All();
  EXPECT_EQ(b.Order[0].GiveBalanceFull, 60);
  EXPECT_EQ(b.Q_Current, 0);
  EXPECT_EQ(b.Q_InOrder, 60);
  ExpectInvariants(b);
}

TEST_F(Engine, AClockResyncDoesNotShortenThePendingWindow) {
  BotStruct b = SessionBot(0, 60);
  b.Pending.push_back({NewClientOrderId(), "BUY", 2000, 0.999, 20, 0.01, 0});
  b.CheckOrder();  // first asked: not found
  ASSERT_EQ(b.Pending.size(), 1u);
  SetExchangeTime(ex_, ex_.ServerTime() + 60000);  // the exchange clock re-synchronised a minute on
  b.CheckOrder();
  EXPECT_EQ(b.Pending.size(), 1u);  // the request could still arrive
}

// ---- Property: random fill scripts ----

// The seeds in shards, each a test of its own, so that each ends well within its limit on a
// starved core; a seed belongs to the shard of its remainder.
constexpr uint64_t kFillShards = 3;
class EngineFills : public Engine, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(EngineFills, RandomFillScriptsKeepTheWalletAndTheExchangeInAgreement) {
  using K = FakeExchange::OrderStep::Kind;
  const SeedRange seeds = Seeds("ENGINE_FILLS", 1, 200);
  for (uint64_t seed = seeds.first; seed <= seeds.last; ++seed) {
    if (seed % kFillShards != GetParam()) continue;
    SCOPED_TRACE(seed);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    FakeExchange::Account acc;
    acc.balances = {{"ETH", "1.00000000", "0.00000000"}, {"USDT", "10000.00000000", "0.00000000"}};
    ex_.SetAccount(acc);
    const double eth0 = 1, usdt0 = 10000;
    BotStruct b = SessionBot(0.05, 100);
    b.SplitCount = 1 + rng() % 4;
    // Quantities of 3 decimals and prices of 2 make every fee exact to 1e-8, as the account books it.
    b.StepSize = 0.001;
    std::vector<int64_t> live;
    const std::size_t firstPlaced = ex_.PlacedOrders().size();
    for (int step = 0; step < 12; ++step) {
      b.CurrentPrice = 2000 + int(rng() % 4001) / 100.0 - 20;
      const int what = rng() % 4;
      if (what <= 1) {
        FakeExchange::OrderScript s;
        const int kind = rng() % 6;
        auto fill = [&](const char* q, std::string price = "") { return FakeExchange::OrderStep{K::kFill, q, price}; };
        if (kind == 0) s.reject_code = -2010;
        if (kind == 1) s.at_placement = {fill("0.0010")};
        if (kind == 2) s.later = {fill("0.0010"), {K::kExpire, "", ""}};
        if (kind == 3) s.later = {fill("", what == 0 ? "1900.00" : "2100.00")};  // a better price
        if (kind == 4) s.later = {{K::kCancel, "", ""}};
        if (kind == 5) s.later = {fill("0.0010"), fill("0.0010"), fill("")};
        ex_.ScriptNextOrder(s);
        if (rng() % 8 == 0) ex_.SetFault("/api/v3/order", FakeExchange::Fault::kDrop);  // link lost mid-order
        const std::size_t n = b.Order.size();
        b.Trade(what == 0 ? "BUY" : "SELL");
        ex_.SetFault("/api/v3/order", FakeExchange::Fault::kNone);
        ex_.ClearScripts();  // a refused trade leaves its script to no one
        for (std::size_t i = n; i < b.Order.size(); ++i) live.push_back(b.Order[i].ID);
      } else if (!live.empty()) {
        ex_.AdvanceOrder(live[rng() % live.size()]);
        b.CheckOrder();
      }
      ExpectInvariants(b);
      if (HasFatalFailure() || ::testing::Test::HasFailure()) return;
    }
    // Everything settled: the books match the account.
    for (int64_t id : live)
      while (ex_.AdvanceOrder(id)) {
      }
    b.CheckOrder();
    b.CheckOrder();
    ExpectInvariants(b);
    const auto a = ex_.account();
    double eth = 0, usdt = 0;
    for (const auto& bal : a.balances) {
      const double total = std::stod(bal.free) + std::stod(bal.locked);
      if (bal.asset == "ETH") eth = total;
      if (bal.asset == "USDT") usdt = total;
    }
    EXPECT_NEAR(eth - eth0, b.B_Current + b.B_InOrder - b.B_Start, 1e-8);
    EXPECT_NEAR(usdt - usdt0, b.Q_Current + b.Q_InOrder - b.Q_Start, 1e-8);
    // Every order on the exchange is in the books once.
    std::set<int64_t> books;
    for (const auto& o : b.Order) EXPECT_TRUE(books.insert(o.ID).second);
    const auto placed = ex_.PlacedOrders();
    for (std::size_t i = firstPlaced; i < placed.size(); ++i) EXPECT_TRUE(books.count(placed[i].id)) << placed[i].id;
    EXPECT_EQ(books.size(), placed.size() - firstPlaced);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineFills, ::testing::Range<uint64_t>(0, kFillShards),
                         [](const auto& info) { return "Shard" + std::to_string(info.param + 1); });

}  // namespace

}  // namespace zentrova
