// The order history of a symbol, paged in from the loopback exchange's order and trade lists,
// de-duplicated, kept in database "Account" and returned newest first.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "exchange/Account_Pack.h"
#include "storage/BD.h"
#include "tests/exchange/adapter_fixture.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

// The seeded tests write their row times as offsets from this value, so a stored row does not lie
// before the first time the paging asks for.
constexpr int64_t kStart = kOrderHistoryStart;

// Fixture for tests that seed or inspect the three tables of database "Account" directly. Reading
// the raw text next to the loaded records lets a test check the stored format, and also that a run
// left a table untouched.
class OrderHistory : public SignedApiTest {
 protected:
  // Any failed load gives "<absent>", which is not valid JSON, so it cannot be mistaken for a
  // stored table, not even for one holding an empty list.
  std::string Stored(const std::string& key) {
    std::string json;
    return DBLoadJson("Account", key, &json).ok() ? json : "<absent>";
  }
  // Seeds a table through the same JSON encoding the loaders read. A failed ASSERT here leaves
  // only this helper, as gtest does for fatal failures; the calling test goes on.
  template <typename Row>
  void StoreTable(const char* key, const std::map<std::string, std::vector<Row>>& table) {
    std::string text;
    ASSERT_TRUE(EncodeJson(table, &text).ok());
    ASSERT_TRUE(DBSaveJson("Account", key, text).ok());
  }
  // A filled buy of 2 at 100. Time takes part in choosing where paging starts, update decides
  // which duplicate stays and the order of the history, and working marks an order whose list must
  // be fetched again from its time. The quote amount is "0.00000000", so the history has to work
  // it out as 100 x 2 = 200.
  static OrderAllStruct Order(int64_t id, int64_t time, int64_t update, const char* status = "FILLED",
                              bool working = false) {
    OrderAllStruct o;
    o.Symbol = "BTCUSDT";
    o.OrderID = id;
    o.Price = "100.00000000";
    o.OrigQuantity = "2.00000000";
    o.ExecutedQuantity = "2.00000000";
    o.CummulativeQuoteQuantity = "200.00000000";
    o.OrigQuoteOrderQty = "0.00000000";
    o.Status = status;
    o.Side = "BUY";
    o.Time = time;
    o.UpdateTime = update;
    o.IsWorking = working;
    return o;
  }
  // The fill is tied to its order by OrderID. Its price of 99 differs from the order's 100 on
  // purpose: a history row with PriceEnd 99 must have taken it from the fill. Varying the
  // commission shows which of several fills was used.
  static OrderFillStruct Fill(int64_t id, int64_t order, int64_t time, const char* commission) {
    OrderFillStruct f;
    f.Symbol = "BTCUSDT";
    f.ID = id;
    f.OrderID = order;
    f.Price = "99.00000000";
    f.Quantity = "2.00000000";
    f.QuoteQuantity = "200.00000000";
    f.Commission = commission;
    f.CommissionAsset = "BTC";
    f.Time = time;
    return f;
  }
  // A request without the parameter makes at() throw, which fails the test instead of passing as
  // 0.
  static int64_t Param(const FakeRequest& r, const char* k) { return std::stoll(r.params.at(k)); }
};

// 2500 orders (some sharing a time, every fifth with two fills) come in over several pages of
// each list; the pages overlap at their start times and the overlap is removed.
TEST_F(OrderHistory, PagesMoreThanAThousandRowsStoresAndReloadsThem) {
  const int64_t t0 = 1600000000000;
  std::set<int64_t> ids;
  // Integer division gives three consecutive orders the same second: i = 0, 1, 2 fall on t0, and i
  // = 2499 stands alone on t0 + 833000. With a second fill on every fifth order there are 3000
  // fills for 2500 orders.
  for (int i = 0; i < 2500; ++i)
    ids.insert(ex_.AddFilledOrder("BTCUSDT", i % 2 ? "SELL" : "BUY", "100.5", "0.002", t0 + (i / 3) * 1000,
                                  i % 5 == 0 ? 2 : 1));
  // These share their first times with the BTCUSDT orders, so a mix-up between symbols would show
  // in the counts below.
  for (int i = 0; i < 3; ++i) ex_.AddFilledOrder("ETHUSDT", "BUY", "2000", "0.1", t0 + i, 1);

  std::vector<OrderHistoryStruct> h = UpdateOrderHistory("BTCUSDT");
  ASSERT_EQ(h.size(), 2500u);
  // The set drops repeats. Together with the size of 2500 checked above, its equality with ids
  // proves that each order appears exactly once.
  std::set<int64_t> got;
  for (std::size_t i = 0; i < h.size(); ++i) {
    got.insert(h[i].OrderID);
    if (i) {
      // Not strictly greater, because orders placed in the same second have equal times.
      EXPECT_GE(h[i - 1].UpdateTime, h[i].UpdateTime);
    }
  }
  EXPECT_EQ(got, ids);
  EXPECT_EQ(h.front().UpdateTime, t0 + (2499 / 3) * 1000);
  EXPECT_EQ(h.back().UpdateTime, t0);
  for (const auto& r : h) {
    ASSERT_EQ(r.Status, "FILLED");
    ASSERT_EQ(r.OrigQuoteOrderQty, 100.5 * 0.002);  // 0 in the list: price x quantity
    ASSERT_EQ(r.PriceEnd, 100.5);
    ASSERT_GT(r.Commission, 0.0);
    ASSERT_FALSE(r.CommissionAsset.empty());
  }

  // Each page starts at the newest time of the one before, from the first time on.
  for (const char* path : {"/api/v3/myTrades", "/api/v3/allOrders"}) {
    SCOPED_TRACE(path);
    auto reqs = RequestsTo(path);
    // For the orders, the first page ends at i = 999, time t0 + 333000, the second at i = 1998,
    // time t0 + 666000, and the third at the last order. Only a fourth request, starting at t0 +
    // 833000, shows that nothing newer follows, so a short page alone does not end the paging.
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_EQ(Param(reqs[0], "startTime"), kStart);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].params.at("limit"), "1000");
      EXPECT_EQ(reqs[i].params.count("endTime"), 0u);
      if (i) {
        // Strictly greater: a repeated start time would fetch the same page again and could go on
        // without end.
        EXPECT_GT(Param(reqs[i], "startTime"), Param(reqs[i - 1], "startTime"));
      }
    }
  }
  EXPECT_TRUE(cap_.Contains("Обновление информации GetOF окончено:  Получены самые последние ордера"));
  EXPECT_TRUE(cap_.Contains("Обновление информации GetOA окончено: Получены самые последние ордера"));
  EXPECT_TRUE(cap_.Contains("   Найден дубликат: OrderID = "));
  EXPECT_TRUE(cap_.Contains("Всего ордеров OA после очистки  = 2500"));
  // The 3000 fills, plus those fetched twice at page borders, come down to one per order.
  EXPECT_TRUE(cap_.Contains("Всего ордеров OF  после очистки  = 2500"));

  // Stored under the exchange's own keys; reloaded whole.
  EXPECT_EQ(Stored("OrderFill").rfind(R"({"BTCUSDT":[{"symbol":"BTCUSDT","id":)", 0), 0u);
  // rfind with position 0 can match only at the start of the text, so this is a prefix check.
  EXPECT_EQ(Stored("OrderAll").rfind(R"({"BTCUSDT":[{"symbol":"BTCUSDT","orderId":)", 0), 0u);
  auto first_row_keys = [&](const std::string& key) {
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the text; the plain json type would sort them
    // and hide a change of order.
    auto doc = nlohmann::ordered_json::parse(Stored(key));
    for (const auto& [k, v] : doc.at("BTCUSDT").at(0).items()) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(first_row_keys("OrderFill"),
            (std::vector<std::string>{"symbol", "id", "orderId", "orderListId", "price", "qty", "quoteQty", "commission",
                                      "commissionAsset", "time", "isBuyer", "isMaker", "isBestMatch"}));
  EXPECT_EQ(first_row_keys("OrderAll"),
            (std::vector<std::string>{"symbol", "orderId", "orderListId", "clientOrderId", "price", "origQty",
                                      "executedQty", "cummulativeQuoteQty", "status", "timeInForce", "type", "side",
                                      "stopPrice", "icebergQty", "time", "updateTime", "isWorking", "origQuoteOrderQty",
                                      "workingTime", "selfTradePreventionMode", "preventedMatchId",
                                      "preventedQuantity"}));
  OrderAllTable all;
  OrderFillTable fills;
  OrderHistoryTable stored;
  ASSERT_TRUE(LoadOrderAllTable(&all).ok());
  ASSERT_TRUE(LoadOrderFillTable(&fills).ok());
  ASSERT_TRUE(DBLoad("Account", "OrderHistory", &stored).ok());
  EXPECT_EQ(all.at("BTCUSDT").size(), 2500u);
  EXPECT_EQ(fills.at("BTCUSDT").size(), 2500u);
  // Comparing the printed records covers the order of the rows as well as their fields.
  EXPECT_EQ(PrintRecord(stored.at("BTCUSDT")), PrintRecord(h));

  // Another symbol's update keeps this one's lists; this one's again changes nothing.
  EXPECT_EQ(UpdateOrderHistory("ETHUSDT").size(), 3u);
  ASSERT_TRUE(LoadOrderAllTable(&all).ok());
  EXPECT_EQ(all.at("BTCUSDT").size(), 2500u);
  EXPECT_EQ(all.at("ETHUSDT").size(), 3u);
  std::vector<OrderHistoryStruct> again = UpdateOrderHistory("BTCUSDT");
  EXPECT_EQ(PrintRecord(again), PrintRecord(h));
  ASSERT_TRUE(LoadOrderFillTable(&fills).ok());
  EXPECT_EQ(fills.at("BTCUSDT").size(), 2500u);
}

TEST_F(OrderHistory, EmptyStoreStartsAtTheFirstTimeAndStoresAllThree) {
  EXPECT_TRUE(UpdateOrderHistory("BTCUSDT").empty());
  EXPECT_EQ(Param(RequestsTo("/api/v3/myTrades").at(0), "startTime"), kStart);
  EXPECT_EQ(Param(RequestsTo("/api/v3/allOrders").at(0), "startTime"), kStart);
  EXPECT_TRUE(cap_.Contains("Обновление информации GetOF окончено.   len(OFNew) == 0"));
  EXPECT_TRUE(cap_.Contains("Обновление информации GetOA окончено: len(OANew) == 0"));
  EXPECT_TRUE(cap_.Contains("   Новых ордеров нет. Возвращаем те что есть."));
  // Even with no rows the symbol gets an entry with an empty list, so the three tables exist after
  // the first run.
  EXPECT_EQ(Stored("OrderFill"), R"({"BTCUSDT":[]})");
  EXPECT_EQ(Stored("OrderAll"), R"({"BTCUSDT":[]})");
  EXPECT_EQ(Stored("OrderHistory"), R"({"BTCUSDT":[]})");
}

// Duplicates within the stored lists, and where the paging starts.
TEST_F(OrderHistory, DuplicatesAndStartTimes) {
  // Six rows for four orders: order 1 has two versions, with update times 7 and 5, and order 4 is
  // there twice unchanged. Order 3 is the only one still working. The rows are not sorted, so the
  // result cannot depend on their stored order.
  StoreTable<OrderAllStruct>("OrderAll", {{"BTCUSDT",
                                           {Order(1, kStart + 1000, 7, "FILLED"), Order(2, kStart + 9000, 9),
                                            Order(1, kStart + 1000, 5, "NEW"), Order(3, kStart + 2000, 4, "NEW", true),
                                            Order(4, kStart + 3000, 6), Order(4, kStart + 3000, 6)}}});
  // Order 1 has three fills with the newest last and the oldest in the middle; order 2 has one,
  // and orders 3 and 4 have none.
  StoreTable<OrderFillStruct>("OrderFill", {{"BTCUSDT",
                                             {Fill(11, 1, kStart + 1500, "0.2"), Fill(10, 1, kStart + 1200, "0.1"),
                                              Fill(12, 1, kStart + 1700, "0.3"), Fill(20, 2, kStart + 9500, "0.5")}}});
  std::vector<OrderHistoryStruct> h = UpdateOrderHistory("BTCUSDT");

  // Fills from the newest stored fill; orders from the working order older than the newest.
  EXPECT_EQ(Param(RequestsTo("/api/v3/myTrades").at(0), "startTime"), kStart + 9500);
  // Starting at the newest order, kStart + 9000, would skip order 3, whose stored state may have
  // changed since.
  EXPECT_EQ(Param(RequestsTo("/api/v3/allOrders").at(0), "startTime"), kStart + 2000);
  EXPECT_TRUE(cap_.Contains("Ордеров OF в БД  = 4"));
  EXPECT_TRUE(cap_.Contains("Ордеров OA в БД  = 6"));

  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].OrderID, 2);  // UpdateTime 9
  EXPECT_EQ(h[1].OrderID, 1);  // 7: the row with the greater update time stayed
  EXPECT_EQ(h[1].Status, "FILLED");
  EXPECT_EQ(h[2].OrderID, 4);
  EXPECT_EQ(h[3].OrderID, 3);
  // One fill per order: the newest.
  EXPECT_EQ(h[1].Commission, 0.3);
  EXPECT_EQ(h[1].PriceEnd, 99.0);
  EXPECT_EQ(h[1].OrigQuoteOrderQty, 200.0);
  // Order 4 has no fill, yet it still gets a row, with zero commission and no asset.
  EXPECT_EQ(h[2].Commission, 0.0);
  EXPECT_EQ(h[2].CommissionAsset, "");
  EXPECT_TRUE(cap_.Contains("   Найден дубликат: OrderID = 1  "));
  // The time in the warning is that of the fill that was kept, id 12. A mismatch is only reported;
  // the row is built all the same.
  EXPECT_TRUE(cap_.Contains("Предупреждение! OrderID=1: MT.Time (" + std::to_string(kStart + 1700) +
                            ") != AO.UpdateTime (7)."));
  OrderFillTable fills;
  OrderAllTable all;
  ASSERT_TRUE(LoadOrderFillTable(&fills).ok());
  ASSERT_TRUE(LoadOrderAllTable(&all).ok());
  // The clean-up is written back: of four fills, 12 for order 1 and 20 for order 2 remain.
  ASSERT_EQ(fills.at("BTCUSDT").size(), 2u);
  EXPECT_EQ(fills.at("BTCUSDT")[0].ID, 12);
  EXPECT_EQ(all.at("BTCUSDT").size(), 4u);
}

TEST_F(OrderHistory, NoNewRowsReturnsTheStoredHistoryAndStoresNothing) {
  StoreTable<OrderAllStruct>("OrderAll", {{"BTCUSDT", {Order(1, kStart + 1000, 7)}}});
  StoreTable<OrderFillStruct>("OrderFill", {{"BTCUSDT", {Fill(10, 1, kStart + 1000, "0.1")}}});
  OrderHistoryStruct row;
  row.Symbol = "BTCUSDT";
  row.OrderID = 1;
  row.Commission = 42;  // not what a rebuild would give
  row.UpdateTime = 7;
  ASSERT_TRUE(DBSave("Account", "OrderHistory", OrderHistoryTable{{"BTCUSDT", {row}}}).ok());
  // Taken as raw text before the run, so that the comparisons below notice any rewrite that alters
  // a byte.
  const std::string fill = Stored("OrderFill"), all = Stored("OrderAll"), hist = Stored("OrderHistory");

  std::vector<OrderHistoryStruct> h = UpdateOrderHistory("BTCUSDT");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Commission, 42.0);
  EXPECT_EQ(Stored("OrderFill"), fill);
  EXPECT_EQ(Stored("OrderAll"), all);
  EXPECT_EQ(Stored("OrderHistory"), hist);
  // The run returns before its closing log line when there is nothing new.
  EXPECT_FALSE(cap_.Contains("Стоп. Обновление информацию по всем ордерам для пары"));
}

// A fill that came in after its order: the rebuilt row, with the fill, replaces the stored
// row of the same update time.
TEST_F(OrderHistory, AFillFetchedLaterCompletesTheStoredRow) {
  const int64_t id = ex_.AddFilledOrder("BTCUSDT", "BUY", "100", "1", 1600000000000);
  ex_.SetFault("/api/v3/myTrades", FakeExchange::Fault::kHtml5xx);
  std::vector<OrderHistoryStruct> h = UpdateOrderHistory("BTCUSDT");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Commission, 0.0);
  EXPECT_TRUE(cap_.Contains("Предупреждение! Не удалось получить OrderFill"));
  // Failing to get the fills does not hold back the orders: they are stored and the row is built
  // without a commission.
  EXPECT_NE(Stored("OrderAll"), R"({"BTCUSDT":[]})");

  ex_.SetFault("/api/v3/myTrades", FakeExchange::Fault::kNone);
  h = UpdateOrderHistory("BTCUSDT");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].OrderID, id);
  EXPECT_EQ(h[0].Commission, 0.001);
  EXPECT_EQ(h[0].CommissionAsset, "BTC");
}

// A server that ignores startTime, or whose page is full of one time, cannot keep the paging
// going: it stops once a page does not advance.
TEST_F(OrderHistory, PagingThatDoesNotAdvanceStops) {
  // Atomic because the handler runs on a server thread while the test, which blocks inside
  // UpdateOrderHistory, changes the value between runs.
  std::atomic<int> rows_per_page{2};
  ex_.server().Route("GET", "/api/v3/myTrades", [&](const FakeRequest&) {
    std::vector<OrderFillStruct> page;
    // The ids differ, so the rows are not duplicates of each other; only their common time keeps
    // the paging from moving on.
    for (int i = 0; i < rows_per_page; ++i) page.push_back(Fill(100 + i, 100 + i, 1600000000000, "0.1"));
    FakeResponse r;
    EXPECT_TRUE(EncodeJson(page, &r.body).ok());
    return r;
  });
  UpdateOrderHistory("BTCUSDT");
  auto reqs = RequestsTo("/api/v3/myTrades");
  // The first request moves the start from kStart to 1600000000000. The second brings the same
  // newest time, so no third is sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Param(reqs[1], "startTime"), 1600000000000);
  EXPECT_FALSE(cap_.Contains("часть строк могла не попасть в историю"));

  // A page as large as the limit may have cut off further rows of that same time, and a start time
  // cannot reach past them. That is why this case warns and the two-row page did not.
  rows_per_page = 1000;
  UpdateOrderHistory("BTCUSDT");
  // The count includes the two requests of the first run. This run starts at the stored newest
  // time, so its first page already fails to advance.
  EXPECT_EQ(RequestsTo("/api/v3/myTrades").size(), 3u);
  EXPECT_TRUE(cap_.Contains("Предупреждение! Страница из 1000 строк с одним временем 1600000000000"));
}

TEST_F(OrderHistory, AStoredTableThatDoesNotReadIsNotWrittenOver) {
  // The text breaks off before the closing brackets, so it cannot be parsed. Storing a fresh table
  // over it would lose the ETHUSDT row it still holds.
  ASSERT_TRUE(DBSaveJson("Account", "OrderAll", "{\"ETHUSDT\":[{\"orderId\":5}").ok());
  ex_.AddFilledOrder("BTCUSDT", "BUY", "100", "1", 1600000000000);
  std::vector<OrderHistoryStruct> h = UpdateOrderHistory("BTCUSDT");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(Stored("OrderAll"), "{\"ETHUSDT\":[{\"orderId\":5}");
  // Only the unreadable table is left alone; the fills are stored as usual.
  EXPECT_NE(Stored("OrderFill"), "<absent>");
  EXPECT_TRUE(cap_.Contains("Предупреждение! OrderAll не сохранен"));
}

// An order whose texts do not read makes no history row: its stored row stays as it was,
// never replaced by one whose price reads as 0.
TEST_F(OrderHistory, AnOrderWhoseNumbersDoNotReadKeepsItsStoredRow) {
  OrderAllStruct bad = Order(5, kStart + 1000, 50);
  // The middle characters are letters O, not zeros, so the text is not a number.
  bad.Price = "1OO.0";
  StoreTable<OrderAllStruct>("OrderAll", {{"BTCUSDT", {bad}}});
  OrderHistoryStruct row;
  row.Symbol = "BTCUSDT";
  row.OrderID = 5;
  row.Price = 100;
  row.UpdateTime = 50;
  ASSERT_TRUE(DBSave("Account", "OrderHistory", OrderHistoryTable{{"BTCUSDT", {row}}}).ok());
  // A new order is needed to get past the early return for runs without new rows; only then is the
  // history rebuilt and the bad order met.
  ex_.AddFilledOrder("BTCUSDT", "BUY", "100", "1", 1600000000000);

  std::vector<OrderHistoryStruct> h = UpdateOrderHistory("BTCUSDT");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].OrderID, 5);
  EXPECT_EQ(h[1].Price, 100.0);
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!!  Преобразование типов: parsing \"1OO.0\": invalid syntax"));
}

// Two finite decimals whose product overflows: that one row is refused, the others are stored.
TEST_F(OrderHistory, AnOrderWhoseAmountOverflowsIsRefusedAndTheOthersAreStored) {
  // Each text is a valid double, but 1e200 x 1e200 = 1e400 exceeds the largest double, about
  // 1.8e308. The product is needed because Order() leaves the quote amount at zero.
  OrderAllStruct huge = Order(5, kStart + 1000, 50);
  huge.Price = "1e200";
  huge.OrigQuantity = "1e200";
  StoreTable<OrderAllStruct>("OrderAll", {{"BTCUSDT", {huge, Order(6, kStart + 2000, 60)}}});
  const int64_t id = ex_.AddFilledOrder("BTCUSDT", "BUY", "100", "1", 1600000000000);

  std::vector<OrderHistoryStruct> h = UpdateOrderHistory("BTCUSDT");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].OrderID, id);
  EXPECT_EQ(h[1].OrderID, 6);
  EXPECT_TRUE(cap_.Contains("OrderID=5: строка истории не построена")) << cap_.All();
  OrderHistoryTable stored;
  // The table is read back as well, since the returned rows alone would not show that the store
  // succeeded without order 5.
  ASSERT_TRUE(DBLoad("Account", "OrderHistory", &stored).ok());
  ASSERT_EQ(stored["BTCUSDT"].size(), 2u);
  EXPECT_EQ(stored["BTCUSDT"][0].OrderID, id);
  EXPECT_EQ(stored["BTCUSDT"][1].OrderID, 6);
}

TEST_F(OrderHistory, ASymbolThatCouldChangeTheQueryTouchesNothing) {
  for (const char* s : {"BTC&USDT", "BTCUSDT&startTime=0", "../User", ""}) EXPECT_TRUE(UpdateOrderHistory(s).empty());
  EXPECT_TRUE(ex_.server().Requests().empty());
  // An accepted symbol without rows would have left an empty list here, so "<absent>" shows the
  // refusal came before any store.
  EXPECT_EQ(Stored("OrderAll"), "<absent>");
}

// A symbol as long as a request may carry is logged cut, never whole.
TEST_F(OrderHistory, ALongSymbolIsLoggedCut) {
  LogCapture log;
  EXPECT_TRUE(UpdateOrderHistory(std::string(100000, 'A')).empty());
  EXPECT_TRUE(log.Contains("Старт. Обновление информацию по всем ордерам для пары: AAAA")) << log.All();
  EXPECT_TRUE(log.Contains("A... (100000 байт)\n"));
  // Each captured line is checked, not just the opening one, so the full symbol cannot slip
  // through in another message. The failure text is cut to 200 bytes for the same reason.
  for (const auto& l : log.Lines()) EXPECT_LT(l.size(), 2000u) << l.substr(0, 200);
}

// Two symbols updated at once: each run loads, changes and stores the whole tables, and
// neither loses the other's rows.
TEST_F(OrderHistory, ConcurrentUpdatesOfTwoSymbolsKeepBoth) {
  for (int i = 0; i < 50; ++i) {
    ex_.AddFilledOrder("BTCUSDT", "BUY", "100", "1", 1600000000000 + i);
    ex_.AddFilledOrder("ETHUSDT", "SELL", "10", "1", 1600000000000 + i);
  }
  // If the load, change and store of the two runs could interleave, the later store would put back
  // tables loaded before the other symbol's rows were added.
  std::thread a([] { UpdateOrderHistory("BTCUSDT"); });
  std::thread b([] { UpdateOrderHistory("ETHUSDT"); });
  a.join();
  b.join();
  OrderAllTable all;
  OrderFillTable fills;
  OrderHistoryTable history;
  ASSERT_TRUE(LoadOrderAllTable(&all).ok());
  ASSERT_TRUE(LoadOrderFillTable(&fills).ok());
  ASSERT_TRUE(DBLoad("Account", "OrderHistory", &history).ok());
  for (const char* s : {"BTCUSDT", "ETHUSDT"}) {
    SCOPED_TRACE(s);
    // operator[] gives an empty list for a missing symbol, so a lost update shows as 0 against 50
    // instead of an exception.
    EXPECT_EQ(all[s].size(), 50u);
    EXPECT_EQ(fills[s].size(), 50u);
    EXPECT_EQ(history[s].size(), 50u);
  }
}

}  // namespace

}  // namespace zentrova
