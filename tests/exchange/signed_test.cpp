// The signed REST client against the loopback exchange, which verifies every signature and
// the time window as the real one does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "exchange/Account.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
#include "tests/exchange/adapter_fixture.h"
#include "tests/support/FakeClock.h"

namespace zentrova {

namespace {

const std::string& kKey = kTestKey;
const std::string& kSecret = kTestSecret;

TEST(Signature, Vectors) {
  EXPECT_EQ(get_signature(kSecret,
                          "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
                          "timestamp=1499827319559"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
  // RFC 4231 case 2.
  EXPECT_EQ(get_signature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(get_signature("", "").size(), 64u);
}

using Signed = SignedApiTest;

// "recvWindow=5000&timestamp=<digits>" + rest, signed over exactly the bytes sent.
void ExpectQuery(const FakeRequest& r, const std::string& rest) {
  const std::string head = "recvWindow=5000&timestamp=";
  ASSERT_EQ(r.query.rfind(head, 0), 0u) << r.query;
  std::size_t amp = r.query.find('&', head.size());
  std::size_t sig = r.query.rfind("&signature=");
  ASSERT_NE(sig, std::string::npos);
  EXPECT_EQ(r.query.substr(amp, sig - amp), rest);
  EXPECT_EQ(r.query.substr(sig + 11), get_signature(kSecret, r.query.substr(0, sig)));
  EXPECT_EQ(r.headers.at("x-mbx-apikey"), kKey);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(Signed, ExactQueriesAndReplies) {
  AccountStruct acc;
  ASSERT_TRUE(GetAccount(&acc).ok());
  EXPECT_EQ(Last().method, "GET");
  EXPECT_EQ(Last().path, "/api/v3/account");
  ExpectQuery(Last(), "");
  EXPECT_EQ(acc.MakerCommission, 10);
  EXPECT_TRUE(acc.CanTrade);
  ASSERT_EQ(acc.Balances.size(), 2u);
  EXPECT_EQ(acc.Balances[1].Asset, "USDT");
  EXPECT_EQ(acc.Balances[1].Free, "1000.00000000");
  EXPECT_EQ(acc.CommissionRates.Maker, "0.00100000");

  APIKeyPermissionStruct perm;
  ASSERT_TRUE(GetAPIKeyPermission(&perm).ok());
  EXPECT_EQ(Last().path, "/sapi/v1/account/apiRestrictions");
  EXPECT_TRUE(perm.IPRestrict && perm.EnableReading && perm.EnableSpotAndMarginTrading);
  EXPECT_FALSE(perm.EnableWithdrawals);

  OrderNewStruct placed;
  ASSERT_TRUE(OrderNew("BTCUSDT", "BUY", "25000.01", "0.001", &placed));
  EXPECT_EQ(Last().method, "POST");
  ExpectQuery(Last(), "&symbol=BTCUSDT&type=LIMIT&side=BUY&quantity=0.001&price=25000.01&timeInForce=GTC");
  EXPECT_EQ(placed.Status, "NEW");
  EXPECT_EQ(placed.OrigQuantity, "0.00100000");
  EXPECT_TRUE(cap_.Contains("   Статус ордера: Заказ был принят обработчиком."));
  EXPECT_TRUE(cap_.Contains("Стоп. Создание нового ордера"));

  OrderIdStruct q;
  ASSERT_TRUE(GetOrderId("BTCUSDT", placed.OrderID, &q).ok());
  ExpectQuery(Last(), "&symbol=BTCUSDT&orderId=" + std::to_string(placed.OrderID));
  EXPECT_EQ(q.OrderID, placed.OrderID);
  EXPECT_EQ(q.Price, "25000.01000000");

  std::vector<OrderAllStruct> all;
  ASSERT_TRUE(GetOrderAll("BTCUSDT", 0, -5, 1000, &all));
  ExpectQuery(Last(), "&symbol=BTCUSDT&limit=1000");
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(GetOrderAll("BTCUSDT", 11, 22, 0, &all));
  ExpectQuery(Last(), "&symbol=BTCUSDT&startTime=11&endTime=22");
  EXPECT_TRUE(cap_.Contains("GetOrderAll: Добавлено новых ордеров 1, для пары BTCUSDT"));

  std::vector<OrderFillStruct> fills;
  ASSERT_TRUE(GetOrderFill("ETHBTC", 5, 0, 3, &fills));
  EXPECT_EQ(Last().path, "/api/v3/myTrades");
  ExpectQuery(Last(), "&symbol=ETHBTC&startTime=5&limit=3");

  OrderCancelStruct cancel;
  ASSERT_TRUE(OrderCancel("BTCUSDT", placed.OrderID, &cancel));
  EXPECT_EQ(Last().method, "DELETE");
  ExpectQuery(Last(), "&symbol=BTCUSDT&orderId=" + std::to_string(placed.OrderID));
  EXPECT_EQ(cancel.Status, "CANCELED");
  EXPECT_EQ(ex_.SignedQueries().size(), 8u);
}

TEST_F(Signed, PreconditionsAndRefusedTexts) {
  SetLinkUp(false);
  AccountStruct acc;
  EXPECT_TRUE(GetAccount(&acc).ok());
  APIKeyPermissionStruct perm;
  EXPECT_EQ(GetAPIKeyPermission(&perm).message(), "Disconnection");
  SetLinkUp(true);
  SetAPIKeys({kKey, ""});
  EXPECT_EQ(GetAPIKeyPermission(&perm).message(), "No API Key");
  std::vector<OrderAllStruct> all;
  EXPECT_FALSE(GetOrderAll("BTCUSDT", 0, 0, 0, &all));
  EXPECT_TRUE(cap_.Contains("Предупреждение! Отсутствуют ключи входа в аккаунт."));
  SetAPIKeys({kKey, kSecret});

  OrderNewStruct o;
  struct Case {
    const char *symbol, *side, *price, *qty;
  } bad[] = {{"BTCUSDT&side=SELL", "BUY", "1", "1"}, {"BTCUSDT", "BUY&x=1", "1", "1"},
             {"BTCUSDT", "BUY", "1&timeInForce=IOC", "1"}, {"BTCUSDT", "BUY", "1", "1=2"},
             {"BTC/USDT", "BUY", "1", "1"},  {"BTCUSDT", "buy", "1", "1"},
             {"BTCUSDT", "BUY", "-1", "1"},  {"BTCUSDT", "BUY", "1e5", "1"},
             {"BTCUSDT", "BUY", "", "1"},    {"BTCUSDT", "BUY", "1.2.3", "1"}};
  for (const auto& c : bad) EXPECT_FALSE(OrderNew(c.symbol, c.side, c.price, c.qty, &o)) << c.symbol << c.side << c.price;
  OrderCancelStruct cancel;
  EXPECT_FALSE(OrderCancel("BTC=USDT", 1, &cancel));
  OrderIdStruct q;
  EXPECT_FALSE(GetOrderId("../x", 1, &q).ok());
  EXPECT_FALSE(GetOrderAll("BTC&USDT", 0, 0, 0, &all));
  SetSymbolRules({{"BTCUSDT", SIStruct{.Symbol = "BTCUSDT"}}});
  EXPECT_FALSE(OrderNew("ETHUSDT", "BUY", "1", "1", &o));
  EXPECT_TRUE(ex_.server().Requests().empty());
}

TEST_F(Signed, ErrorRepliesAreClassified) {
  // An unsynchronised clock sends timestamp 0: -1021, one resynchronisation, no retry.
  TheExchangeClock().Synchronise(1, RealClock().MonotonicNow());
  const int time_hits = ex_.Hits("/api/v3/time");
  OrderNewStruct o;
  EXPECT_FALSE(OrderNew("BTCUSDT", "SELL", "1.5", "0.2", &o));
  EXPECT_EQ(ex_.Hits("/api/v3/order"), 1);
  EXPECT_EQ(ex_.Hits("/api/v3/time"), time_hits + 1);
  EXPECT_TRUE(cap_.Contains("Время, указанное в этом запросе, находится за пределами окна recvWindow. "));
  EXPECT_TRUE(cap_.Contains("   RecvWindow = 5000[мс]"));
  EXPECT_TRUE(cap_.Contains("Повторная синхронизация "));
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Request: POST https://localhost:"));
  EXPECT_LT(std::llabs(CurrentTimestamp() - ex_.ServerTime()), 2000);
  // Now in the window, the same order goes through.
  EXPECT_TRUE(OrderNew("BTCUSDT", "SELL", "1.5", "0.2", &o));

  SetAPIKeys({std::string(64, 'A'), kSecret});
  OrderCancelStruct cancel;
  EXPECT_FALSE(OrderCancel("BTCUSDT", o.OrderID, &cancel));
  EXPECT_TRUE(cap_.Contains("Неверный API-ключ, IP или недостаточно прав для этого действия."));
  SetAPIKeys({"short", kSecret});
  APIKeyPermissionStruct perm;
  EXPECT_TRUE(GetAPIKeyPermission(&perm).ok());  // an error status is an empty record
  EXPECT_FALSE(perm.EnableReading);
  EXPECT_TRUE(cap_.Contains("Неверный формат API-ключа."));
  SetAPIKeys({kKey, kSecret});

  ex_.SetFault("/api/v3/account", FakeExchange::Fault::kHtml5xx);
  AccountStruct acc;
  Status st = GetAccount(&acc);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("binance HTTP error: 502"), std::string::npos);
  EXPECT_TRUE(cap_.Contains("Неизвестная ошибка"));
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!!  тело ответа: <html>\\r\\n"));

  // A stalled server ends in a time-out, as a send failure.
  SetSignedRequestTimeouts(HttpTimeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(400)});
  ex_.SetFault("/api/v3/account", FakeExchange::Fault::kStall);
  EXPECT_FALSE(GetAccount(&acc).ok());
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.("));
  ex_.server().ReleaseStalls();
}

// Every operation that puts a symbol into its query refuses one that could add a parameter or
// change the path, before any weight is taken or any byte is sent.
TEST_F(Signed, SymbolsThatCouldChangeTheQueryAreRefusedByEveryOperation) {
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> ops = {
      {"OrderNew", [](const std::string& s) { OrderNewStruct o; return OrderNew(s, "BUY", "1", "1", &o); }},
      {"OrderCancel", [](const std::string& s) { OrderCancelStruct o; return OrderCancel(s, 1, &o); }},
      {"GetOrderId", [](const std::string& s) { OrderIdStruct o; return GetOrderId(s, 1, &o).ok(); }},
      {"GetOrderAll", [](const std::string& s) { std::vector<OrderAllStruct> o; return GetOrderAll(s, 1, 0, 10, &o); }},
      {"GetOrderFill", [](const std::string& s) { std::vector<OrderFillStruct> o; return GetOrderFill(s, 1, 0, 10, &o); }},
  };
  const char* symbols[] = {"BTCUSDT&side=SELL", "BTC=USDT", "BTCUSDT&orderId=1", "../../sapi/v1/capital/withdraw",
                           "BTC/USDT", "BTCUSDT?x=1", "BTCUSDT#", "BTC USDT", "BTCUSDT%26a=1", "btcusdt", "",
                           "BTCUSDT\r\nX-Other: x"};
  for (const auto& [name, op] : ops)
    for (const char* symbol : symbols) EXPECT_FALSE(op(symbol)) << name << " accepted \"" << symbol << "\"";
  EXPECT_TRUE(ex_.server().Requests().empty());
  // The same operations with a sound symbol do reach the exchange.
  for (const auto& [name, op] : ops) op("BTCUSDT");
  EXPECT_EQ(ex_.server().Requests().size(), ops.size());
}

TEST_F(Signed, EmptySecretStillSendsTheOrderAndFailsOnTheReply) {
  SetAPIKeys({kKey, ""});
  OrderNewStruct o;
  EXPECT_FALSE(OrderNew("BTCUSDT", "BUY", "100", "0.01", &o));
  EXPECT_EQ(ex_.Hits("/api/v3/order"), 1);
  EXPECT_EQ(o.Status, "");
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!!  тело ответа: {\"code\":-1022"));
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!!  ответа с кодом состояния: 400 . тело ответа: "));
}

// Each operation charges exactly its weight to the limiter of the signed clock: with the
// window empty it goes through under a limit of weight + 1, and afterwards the window holds
// enough that a limit of weight makes the next request wait.
TEST_F(Signed, EachOperationChargesItsWeight) {
  FakeClock fake;
  std::atomic<int64_t> limit{0};
  ExchangeClock clock(&fake, ExchangeClock::Hooks{.weight_limit = [&] { return limit.load(); },
                                                  .link_up = [] { return true; }});
  SetSignedClock(&clock);
  auto resync = [&] { clock.Synchronise(ex_.ServerTime(), fake.MonotonicNow()); };
  resync();

  int64_t order_id = 0;
  const std::vector<std::tuple<const char*, int, std::function<void()>>> ops = {
      {"GetAccount", 20, [] { AccountStruct a; EXPECT_TRUE(GetAccount(&a).ok()); }},
      {"GetAPIKeyPermission", 1, [] { APIKeyPermissionStruct p; EXPECT_TRUE(GetAPIKeyPermission(&p).ok()); }},
      {"OrderNew", 1, [&] { OrderNewStruct o; EXPECT_TRUE(OrderNew("BTCUSDT", "BUY", "100", "0.01", &o)); order_id = o.OrderID; }},
      {"GetOrderId", 2, [&] { OrderIdStruct o; EXPECT_TRUE(GetOrderId("BTCUSDT", order_id, &o).ok()); }},
      {"OrderCancel", 1, [&] { OrderCancelStruct o; EXPECT_TRUE(OrderCancel("BTCUSDT", order_id, &o)); }},
      {"GetOrderAll", 10, [] { std::vector<OrderAllStruct> o; EXPECT_TRUE(GetOrderAll("BTCUSDT", 0, 0, 0, &o)); }},
      {"GetOrderFill", 10, [] { std::vector<OrderFillStruct> o; EXPECT_TRUE(GetOrderFill("BTCUSDT", 0, 0, 0, &o)); }},
  };
  for (const auto& [name, weight, op] : ops) {
    SCOPED_TRACE(name);
    limit = weight + 1;
    const int sleeps = fake.sleeps();
    auto run = std::async(std::launch::async, op);
    if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "charged more than " << weight;
      fake.Advance(std::chrono::milliseconds(61000));
      run.wait();
      return;
    }
    EXPECT_EQ(fake.sleeps(), sleeps);
    limit = weight;
    auto probe = std::async(std::launch::async, [&] { clock.WeightBinance(0); });
    EXPECT_TRUE(fake.AwaitSleepsAbove(sleeps)) << "charged less than " << weight;
    // Let the window empty for the next operation.
    fake.Advance(std::chrono::milliseconds(61000));
    probe.wait();
    resync();
  }
  EXPECT_EQ(ex_.SignedQueries().size(), ops.size());
}

}  // namespace

// A pair checked on its own signs only its own request; the pair in memory is neither used nor changed.
TEST_F(Signed, AccountSignedWithAGivenPair) {
  ClearAPIKeys();
  AccountStruct acc;
  ASSERT_TRUE(GetAccount(APIKeysStruct{kKey, kSecret}, &acc).ok());
  EXPECT_EQ(acc.AccountType, "SPOT");
  ExpectQuery(Last(), "");
  EXPECT_TRUE(GetAPIKeys().APIKey.empty());

  SetAPIKeys({kKey, kSecret});
  EXPECT_FALSE(GetAccount(APIKeysStruct{kKey, std::string(64, 'Z')}, &acc).ok()) << "signed with the given secret";
  EXPECT_EQ(GetAPIKeys().SecretKey, kSecret);
  const size_t sent = ex_.server().Requests().size();
  EXPECT_TRUE(GetAccount(APIKeysStruct{kKey, ""}, &acc).ok()) << "a missing key: an empty record, nothing sent";
  EXPECT_TRUE(acc.AccountType.empty());
  EXPECT_EQ(ex_.server().Requests().size(), sent);
}

// A reply whose head arrived but whose body was cut off is a failed read, not a failed send:
// the request line and the read's line, the status line as well for an error status, and each
// operation's read-failure result.
TEST_F(Signed, ABodyCutOffIsAFailedRead) {
  std::atomic<int> status{200};
  ex_.SetSignedReplyFilter([&](const FakeRequest&, FakeResponse& reply) {
    reply.raw = "HTTP/1.1 " + std::to_string(status.load()) +
                " X\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"code\":-2013,";
    reply.drop = true;
  });
  const std::string read_line = "ОШИБКА!!! Не удалось получить ответ от сервер Binance.(";
  const std::string send_line = "ОШИБКА!!! Не удалось отправить запрос на сервер Binance.";
  AccountStruct acc;
  Status st = GetAccount(&acc);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("binance HTTP error"), std::string::npos) << st.message();
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Request: GET https://localhost:"));
  EXPECT_TRUE(cap_.Contains(read_line)) << cap_.All();
  EXPECT_FALSE(cap_.Contains("ответа с кодом состояния"));

  std::vector<OrderFillStruct> fills;
  EXPECT_FALSE(GetOrderFill("BTCUSDT", 0, 0, 10, &fills));
  EXPECT_TRUE(cap_.Contains("   Запрос выполнен")) << "the send itself went through";
  EXPECT_FALSE(cap_.Contains(send_line));

  // An error status whose body is cut off as well: the status line too; GetAccount returns
  // the status error, GetOrderId the read's error (not an empty record, not "no such order").
  status = 400;
  st = GetAccount(&acc);
  EXPECT_NE(st.message().find("binance HTTP error: 400"), std::string::npos) << st.message();
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!!  ответа с кодом состояния: 400"));
  OrderIdStruct q;
  bool not_found = true;
  st = GetOrderId("BTCUSDT", 1, &q, &not_found);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(not_found);
  APIKeyPermissionStruct perm;
  EXPECT_FALSE(GetAPIKeyPermission(&perm).ok());
  EXPECT_FALSE(cap_.Contains(send_line)) << cap_.All();
}

// A request that cannot be built (a key that would end its header early) is never sent:
// GetAccount says it could not create the request, the other operations that they could not
// send it.
TEST_F(Signed, ARequestThatCannotBeBuiltIsNotSent) {
  AccountStruct acc;
  Status st = GetAccount(APIKeysStruct{"key\r\nX-Other: 1", kSecret}, &acc);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Не удалось создать запрос: invalid header field value")) << cap_.All();
  SetAPIKeys({"key\nX-Other: 1", kSecret});
  OrderNewStruct o;
  EXPECT_FALSE(OrderNew("BTCUSDT", "BUY", "100", "0.01", &o));
  std::vector<OrderAllStruct> all;
  EXPECT_FALSE(GetOrderAll("BTCUSDT", 0, 0, 10, &all));
  int lines = 0;
  for (const auto& l : cap_.Lines())
    lines += l.find("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.(invalid header field value)") !=
             std::string::npos;
  EXPECT_EQ(lines, 2) << cap_.All();
  EXPECT_TRUE(ex_.server().Requests().empty());
}

// A 429 (or 418) holds every signed request until its Retry-After has passed: nothing reaches
// the exchange before, on the clock that signs them. The exchange's own count of the weight
// used paces them too.
TEST_F(Signed, RateLimitRepliesHoldTheNextRequests) {
  FakeClock fake;
  std::atomic<int64_t> limit{6000};
  ExchangeClock clock(&fake, ExchangeClock::Hooks{.weight_limit = [&] { return limit.load(); },
                                                  .link_up = [] { return true; }});
  SetSignedClock(&clock);
  clock.Synchronise(ex_.ServerTime(), fake.MonotonicNow());
  for (FakeExchange::Fault f : {FakeExchange::Fault::kTooMany, FakeExchange::Fault::kBanned}) {
    SCOPED_TRACE(static_cast<int>(f));
    ex_.SetFault("/api/v3/order", f);
    OrderNewStruct o;
    EXPECT_FALSE(OrderNew("BTCUSDT", "BUY", "100", "0.01", &o));
    ex_.SetFault("/api/v3/order", FakeExchange::Fault::kNone);
    EXPECT_EQ(clock.HeldFor(), std::chrono::seconds(30));
    const std::size_t sent = ex_.server().Requests().size();
    auto run = std::async(std::launch::async, [] {
      AccountStruct a;
      return GetAccount(&a).ok();
    });
    ASSERT_TRUE(fake.AwaitSleepers(1));
    fake.Advance(std::chrono::milliseconds(29999));
    ASSERT_TRUE(fake.AwaitSleepers(1));
    EXPECT_EQ(ex_.server().Requests().size(), sent) << "sent during the hold";
    // Its timestamp is read once the hold is over: in the exchange's window then.
    clock.Synchronise(ex_.ServerTime() - 1, fake.MonotonicNow());
    fake.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(run.get());
    EXPECT_EQ(ex_.server().Requests().size(), sent + 1);
    clock.Synchronise(ex_.ServerTime(), fake.MonotonicNow());
  }
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Биржа ограничила запросы (HTTP 429): следующий запрос не раньше чем через 30s."));
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Биржа ограничила запросы (HTTP 418): следующий запрос не раньше чем через 30s."));

  // Weight used elsewhere on the address: the exchange counts 5999 of 6000, so the next request
  // of weight 20 waits for that count to leave the minute.
  ex_.SetUsedWeight("5999");
  AccountStruct a;
  ASSERT_TRUE(GetAccount(&a).ok());
  ex_.SetUsedWeight("");
  const int sleeps = fake.sleeps();
  auto probe = std::async(std::launch::async, [&] { clock.WeightBinance(20); });
  ASSERT_TRUE(fake.AwaitSleepsAbove(sleeps)) << "went through the exchange's count";
  fake.Advance(std::chrono::milliseconds(61000));
  probe.wait();
}

// A reply field of the wrong kind in a signed record reply is a decoding failure: its message
// logged alone, the operation's failure result; never a zero taken for the exchange's word.
TEST_F(Signed, AFieldOfTheWrongKindFailsTheOperation) {
  ex_.SetSignedReplyFilter([](const FakeRequest&, FakeResponse& reply) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    if (j.is_object() && j.contains("orderId")) j["orderId"] = std::to_string(j["orderId"].get<int64_t>());
    if (j.is_object() && j.contains("updateTime") && j.contains("balances")) j["canTrade"] = "true";
    reply.body = j.dump();
  });
  OrderNewStruct placed;
  EXPECT_FALSE(OrderNew("BTCUSDT", "BUY", "100", "0.01", &placed));
  EXPECT_TRUE(cap_.Contains("json: cannot unmarshal string into field ")) << cap_.All();
  EXPECT_FALSE(cap_.Contains("Стоп. Создание нового ордера"));
  const int64_t id = ex_.PlacedOrders().back().id;
  OrderIdStruct q;
  EXPECT_FALSE(GetOrderId("BTCUSDT", id, &q).ok());
  OrderCancelStruct c;
  EXPECT_FALSE(OrderCancel("BTCUSDT", id, &c));
  AccountStruct acc;
  Status st = GetAccount(&acc);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("cannot unmarshal string"), std::string::npos) << st.message();
}

}  // namespace zentrova
