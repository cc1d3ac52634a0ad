// The exchange client on kept-alive connections: a history sync on one connection, and an
// order that meets a closed idle connection is reported, never placed twice.
#include <gtest/gtest.h>

#include <set>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "exchange/Account.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
#include "tests/exchange/adapter_fixture.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

constexpr int64_t kMin = 60000;
constexpr int64_t kNowMinute = 1700000040000;
constexpr int64_t kNow = kNowMinute + 30000;

std::set<int> ConnectionsOf(FakeExchange& ex, const std::string& path) {
  std::set<int> ids;
  for (const auto& r : ex.server().Requests())
    if (r.path == path) ids.insert(r.connection);
  return ids;
}

class KeptAliveSync : public PublicApiTest {
 protected:
  KeptAliveSync() : PublicApiTest(kNow) {}
};

TEST_F(KeptAliveSync, SyncOfManyPagesUsesOneConnection) {
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 4500 * kMin});
  const int before = ex_.server().Connections();
  ASSERT_EQ(BDPriceUpdate("BTCUSDT").size(), 4501u);
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), 5);
  EXPECT_EQ(ConnectionsOf(ex_, "/api/v3/klines").size(), 1u);
  EXPECT_LE(ex_.server().Connections() - before, 1);
}

TEST_F(KeptAliveSync, SyncSurvivesThePeerClosingItsIdleConnection) {
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 2500 * kMin});
  ASSERT_EQ(BDPriceUpdate("BTCUSDT").size(), 2501u);
  ex_.SetServerTime(kNow + 1500 * kMin);
  TheExchangeClock().Synchronise(kNow + 1500 * kMin, RealClock().MonotonicNow());
  ex_.server().DropNextReusedRequests(1);
  ASSERT_EQ(BDPriceUpdate("BTCUSDT").size(), 4001u);
  EXPECT_EQ(ex_.server().ResumedSessions(), 1);
}

using KeptAliveOrders = SignedApiTest;

TEST_F(KeptAliveOrders, ClosedIdleConnectionIsSurvivedByAQueryButNeverRepeatsAnOrder) {
  AccountStruct acc;
  ASSERT_TRUE(GetAccount(&acc).ok());

  // A signed query reads only: it is sent once more on a new connection.
  ex_.server().DropNextReusedRequests(1);
  ASSERT_TRUE(GetAccount(&acc).ok());
  EXPECT_EQ(ex_.Hits("/api/v3/account"), 3);

  OrderNewStruct placed;
  ex_.server().DropNextReusedRequests(1);
  EXPECT_FALSE(OrderNew("BTCUSDT", "BUY", "25000.01", "0.001", &placed));
  EXPECT_EQ(ex_.Hits("/api/v3/order"), 1);
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.(read: the connection closed "
                            "before any reply"));
  EXPECT_TRUE(cap_.Contains("the request may have reached the server and is not repeated)"));

  // The same for a cancel; the next order goes through on a new connection.
  ASSERT_TRUE(OrderNew("BTCUSDT", "BUY", "25000.01", "0.001", &placed));
  EXPECT_EQ(ex_.Hits("/api/v3/order"), 2);
  OrderCancelStruct cancel;
  ex_.server().DropNextReusedRequests(1);
  EXPECT_FALSE(OrderCancel("BTCUSDT", placed.OrderID, &cancel));
  EXPECT_EQ(ex_.Hits("/api/v3/order"), 3);
  EXPECT_EQ(RequestsTo("/api/v3/order").back().method, "DELETE");
}

}  // namespace

}  // namespace zentrova
