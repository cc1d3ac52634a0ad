// The public requests: ping and the exchange information, against the loopback exchange, and
// the reading of rules and the weight limit from replies.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "app/Clock.h"

#include "app/AppState.h"
#include "app/Endpoints.h"
#include "exchange/LPublic.h"
#include "tests/support/DeepJson.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

using J = nlohmann::ordered_json;

// Every test gets its own exchange and folder. GoogleTest builds a new fixture object for each
// TEST_F, so hit counts, faults and reply bodies set in one test don't reach the next.
class PublicRest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeExchange(ex_);
  }
  // The endpoints are process-wide, so they are put back here. TearDown runs before the members
  // are destroyed, which means no endpoint points at ex_ once it is gone.
  void TearDown() override { SetEndpoints(DefaultEndpoints()); }

  // Must stay declared above ex_: members are initialised in declaration order, and ex_ takes its
  // path from dir_.
  TempDir dir_;
  FakeExchange ex_{dir_.path() / "ca"};
};

TEST_F(PublicRest, PingAndExchangeInformation) {
  EXPECT_TRUE(TestConnectionBinance());
  EXPECT_EQ(ex_.Hits("/api/v3/ping"), 1);

  ex_.SetServerTime(1700000000000);
  LogCapture cap;
  SymbolRulesTable rules;
  // The outputs start at -1, a value no check below accepts, so an output the call leaves
  // untouched fails the test.
  int limit = -1;
  int64_t server_time = -1;
  ASSERT_TRUE(GetExchangeInformation({}, &rules, &limit, &server_time));
  EXPECT_EQ(limit, 6000);
  // A range and not an equality, since the reported time may have run on from the value set above;
  // up to a minute is accepted.
  EXPECT_GE(server_time, 1700000000000);
  EXPECT_LT(server_time, 1700000000000 + 60000);
  ASSERT_EQ(rules.size(), 4u);
  // Refers into rules, which the second call below writes to again, so btc must not be read after
  // that call.
  const SIStruct& btc = rules.at("BTCUSDT");
  EXPECT_EQ(btc.Symbol, "BTCUSDT");
  EXPECT_TRUE(btc.StatusTRADING);
  EXPECT_EQ(btc.BaseAsset, "BTC");
  EXPECT_EQ(btc.QuoteAsset, "USDT");
  EXPECT_EQ(btc.BasePrecision, 8);
  EXPECT_TRUE(btc.OrderTypesLIMIT);
  // Doubles are compared exactly here. That holds as long as the reply's text converts to the same
  // nearest double as the literal.
  EXPECT_EQ(btc.MinPrice, 0.01);
  EXPECT_EQ(btc.TickSize, 0.01);
  EXPECT_EQ(btc.MinQty, 0.00001);
  EXPECT_EQ(btc.StepSize, 0.00001);
  EXPECT_EQ(btc.MinNotional, 5.0);
  EXPECT_TRUE(btc.PermissionsSPOT);
  // A symbol that is not trading still gets its entry in the table; only the flag tells it apart.
  EXPECT_FALSE(rules.at("BNBUPUSDT").StatusTRADING);
  EXPECT_TRUE(cap.Contains("Старт. Получить правила торговли"));
  // The number is right-aligned in ten columns: six spaces and four digits.
  EXPECT_TRUE(cap.Contains("      6000 Ограничение веса в минуту."));
  EXPECT_TRUE(cap.Contains("Стоп. Получить правила торговли"));

  // A symbol list goes out as the exchange expects it, unencoded.
  ASSERT_TRUE(GetExchangeInformation({"BTCUSDT", "ETHBTC"}, &rules, &limit, &server_time));
  // The last recorded target is compared whole, so the order of the symbols and the lack of spaces
  // after the comma count too.
  EXPECT_EQ(ex_.server().Requests().back().target, R"(/api/v3/exchangeInfo?symbols=["BTCUSDT","ETHBTC"])");
}

// Whatever the form of the bad reply, the call returns false and resets all three outputs, so a
// caller can't go on with rules from an earlier reply.
TEST_F(PublicRest, ReplyWithoutRulesIsAFailure) {
  struct Case {
    const char* name;
    FakeExchange::Fault fault;
  } cases[] = {{"html 502", FakeExchange::Fault::kHtml5xx},
               {"error object", FakeExchange::Fault::kErrorObject},
               {"no symbols", FakeExchange::Fault::kNoSymbols}};
  for (const auto& c : cases) {
    ex_.SetFault("/api/v3/exchangeInfo", c.fault);
    // Starts with a stale entry to show that a failed call empties the table and doesn't merely
    // leave it alone.
    SymbolRulesTable rules{{"X", SIStruct{}}};
    int limit = -1;
    int64_t server_time = -1;
    EXPECT_FALSE(GetExchangeInformation({}, &rules, &limit, &server_time)) << c.name;
    EXPECT_TRUE(rules.empty()) << c.name;
    EXPECT_EQ(limit, 0) << c.name;
    EXPECT_EQ(server_time, 0) << c.name;
  }
  // The fault has to go first, so that the bodies set from here on are what the exchange answers
  // with.
  ex_.SetFault("/api/v3/exchangeInfo", FakeExchange::Fault::kNone);
  // Well-formed JSON with an empty symbol list counts as a failure too, because it gives no rules.
  ex_.SetExchangeInfoBody(R"({"timezone":"UTC","serverTime":1,"rateLimits":[],"symbols":[]})");
  SymbolRulesTable rules;
  int limit = 0;
  int64_t t = 0;
  EXPECT_FALSE(GetExchangeInformation({}, &rules, &limit, &t));

  // A filter member or a whole reply nested deeper than a recursive walk's stack could take.
  for (const std::string& body :
       {R"({"timezone":"UTC","serverTime":1700000000000,"rateLimits":[],"symbols":[{"symbol":"BTCUSDT",)"
        R"("status":"TRADING","filters":[{"filterType":"PRICE_FILTER","minPrice":)" +
            NestedLists(100000, R"("0.01")") + "}]}]}",
        NestedObjects(100000)}) {
    // The first body hides the nesting inside the minPrice of an otherwise ordinary filter, the
    // second is nothing but nested objects. Both must end as a plain failure, without exhausting
    // the stack.
    ex_.SetExchangeInfoBody(body);
    LogCapture cap;
    EXPECT_FALSE(GetExchangeInformation({}, &rules, &limit, &t));
    EXPECT_TRUE(rules.empty());
    EXPECT_TRUE(cap.Contains("ОШИБКА!!!   Ответ Binance не содержит правил торговли")) << cap.All().substr(0, 2000);
    // Keeps the reply itself out of the log: a body nested 100000 levels deep could not be echoed
    // in a line of under 1000 bytes.
    for (const auto& line : cap.Lines()) EXPECT_LT(line.size(), 1000u) << line.substr(0, 80);
  }
}

TEST_F(PublicRest, UnreachableExchange) {
  ex_.Stop();
  LogCapture cap;
  EXPECT_FALSE(TestConnectionBinance());
  // The ping's message carries the "no internet" words. The port is read after Stop(), so it has
  // to stay readable on a stopped exchange.
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!   (Отсутствие интернета) Get запроса на сайт Binance. Адрес : https://localhost:" +
                           std::to_string(ex_.port()) + "/api/v3/ping"));
  SymbolRulesTable rules;
  int limit = 0;
  int64_t t = 0;
  EXPECT_FALSE(GetExchangeInformation({}, &rules, &limit, &t));
  // Worded without the "no internet" part, so the ping's line in the same capture can't satisfy
  // this check.
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!   Get запроса на сайт Binance. Адрес : https://localhost:"));
}

// A reply cut off in its body is no "no internet": the ping counts as answered, the
// exchange information goes on with what came (which holds no rules), the candles give their
// read error.
TEST_F(PublicRest, ABodyCutOffIsAReadFailure) {
  // Integer division drops the part of a minute, giving a candle's opening time: 1700000000000 /
  // 60000 is 28333333, and times 60000 that is 1699999980000.
  const int64_t now = ex_.ServerTime() / 60000 * 60000;
  ex_.SetKlines("BTCUSDT", FakeExchange::Klines{.first_open = now - 100 * 60000});
  for (const char* path : {"/api/v3/ping", "/api/v3/exchangeInfo", "/api/v3/klines"})
    ex_.SetFault(path, FakeExchange::Fault::kCutBody);
  LogCapture cap;
  EXPECT_TRUE(TestConnectionBinance());
  SymbolRulesTable rules;
  int limit = -1;
  int64_t t = -1;
  EXPECT_FALSE(GetExchangeInformation({}, &rules, &limit, &t));
  EXPECT_TRUE(rules.empty());
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!   Ответ Binance не содержит правил торговли")) << cap.All();
  std::vector<BDPriceStruct> c;
  // The request starts 50 minutes back, well inside the 100 minutes of candles set up above, so an
  // empty result comes from the cut body and not from a lack of data.
  Status st = GetKlineInformation("BTCUSDT", "1m", "10", now - 50 * 60000, -1, &c);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(c.empty());
  // The returned message is also logged, behind the error prefix.
  EXPECT_TRUE(cap.Contains("ОШИБКА!!! " + st.message())) << cap.All();
  // None of the connection messages may appear. UnreachableExchange expects the first and the last
  // of these texts when nothing answers, so the two kinds of failure stay distinguishable in the
  // log.
  EXPECT_FALSE(cap.Contains("Отсутствие интернета")) << cap.All();
  EXPECT_FALSE(cap.Contains("Не удалось соединиться с сервером.")) << cap.All();
  EXPECT_FALSE(cap.Contains("Get запроса на сайт Binance")) << cap.All();
}

// After a 429 on a public request no request goes before its Retry-After, on the clock of the
// public requests; the candles request is held as the others are.
TEST_F(PublicRest, ARateLimitReplyHoldsThePublicRequests) {
  // Time moves only through Advance(), so the 45 second hold is checked to the millisecond without
  // waiting for it.
  FakeClock fake;
  ExchangeClock clock(&fake, ExchangeClock::Hooks{});
  SetPublicClock(&clock);
  // Clears the global clock pointer on every way out, including the early return of a failed
  // ASSERT. It is declared after clock and so destroyed before it, and the pointer never outlives
  // its target.
  struct Unset {
    ~Unset() { SetPublicClock(nullptr); }
  } unset;
  const int64_t now = ex_.ServerTime() / 60000 * 60000;
  ex_.SetKlines("BTCUSDT", FakeExchange::Klines{.first_open = now - 100 * 60000});
  ex_.SetRetryAfter("45");
  ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kTooMany);
  std::vector<BDPriceStruct> c;
  EXPECT_FALSE(GetKlineInformation("BTCUSDT", "1m", "10", now - 50 * 60000, -1, &c).ok());
  // From here the exchange would answer normally, so only the hold can keep the next request back.
  ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kNone);
  EXPECT_EQ(clock.HeldFor(), std::chrono::seconds(45));
  // Counted after the refused request, so that one is already in the baseline.
  const int hits = ex_.Hits("/api/v3/klines");
  // Needs a thread of its own: the call blocks until this thread moves the fake clock.
  auto run = std::async(std::launch::async, [&] {
    std::vector<BDPriceStruct> got;
    return GetKlineInformation("BTCUSDT", "1m", "10", now - 50 * 60000, -1, &got).ok() && got.size() == 10;
  });
  // Time may move only once the request is asleep; otherwise the unchanged hit count below could
  // just mean that the thread had not got that far.
  ASSERT_TRUE(fake.AwaitSleepers(1));
  // One millisecond short of the 45 seconds: the request must still be asleep and nothing sent.
  fake.Advance(std::chrono::milliseconds(44999));
  ASSERT_TRUE(fake.AwaitSleepers(1));
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), hits);
  EXPECT_EQ(ex_.Hits("/api/v3/ping"), 0);
  fake.Advance(std::chrono::milliseconds(1));
  // get() waits for the request to finish, so the hit count read next is settled. Exactly one more
  // hit means the request went out once.
  EXPECT_TRUE(run.get());
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), hits + 1);
}

// The limit is brought to one minute by integer division: 6000 per 2 minutes gives 3000, and 7 per
// 2 gives 3. An interval count of 0 leaves the limit undivided. Only the first REQUEST_WEIGHT
// entry decides: if its unit is SECOND the result is 0, even with a good MINUTE entry after it.
// Without such an entry the result is 0 as well.
TEST(ExchangeInfoReading, WeightLimitFromFirstRequestWeightEntry) {
  struct Case {
    std::vector<EIRateLimitStruct> limits;
    int want;
  } cases[] = {
      {{{"REQUEST_WEIGHT", "MINUTE", 1, 6000}}, 6000},
      {{{"REQUEST_WEIGHT", "MINUTE", 2, 6000}}, 3000},
      {{{"REQUEST_WEIGHT", "MINUTE", 2, 7}}, 3},
      {{{"ORDERS", "SECOND", 10, 100}, {"REQUEST_WEIGHT", "MINUTE", 1, 1200}}, 1200},
      {{{"REQUEST_WEIGHT", "SECOND", 1, 100}, {"REQUEST_WEIGHT", "MINUTE", 1, 6000}}, 0},
      {{{"REQUEST_WEIGHT", "MINUTE", 0, 6000}}, 6000},
      {{{"ORDERS", "MINUTE", 1, 50}}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestWeightFromRateLimits(c.limits), c.want);
  LogCapture cap;
  RequestWeightFromRateLimits({{"REQUEST_WEIGHT", "HOUR", 1, 100}});
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!   получения данных. Ожидалась MINUTE, пришло HOUR:"));
}

TEST(ExchangeInfoReading, FiltersAndTheirFaults) {
  // The lists are spelled J::array because nlohmann::json turns a braced list of pairs that start
  // with a string into an object; {"TRD_GRP_1", "SPOT"} inside a list would become a key and its
  // value.
  J entry = {{"symbol", "ETHUSDT"},
             {"status", "TRADING"},
             {"baseAsset", "ETH"},
             {"baseAssetPrecision", 8},
             {"quoteAsset", "USDT"},
             {"quotePrecision", 8},
             {"baseCommissionPrecision", 8},
             {"quoteCommissionPrecision", 2},
             {"orderTypes", J::array({"MARKET"})},
             {"filters", J::array({J{{"filterType", "PRICE_FILTER"}, {"minPrice", "0.01"}, {"tickSize", "0.01"}},
                                   J{{"filterType", "LOT_SIZE"}, {"minQty", "1e-4x"}, {"stepSize", "0.0001"}},
                                   J{{"filterType", "NOTIONAL"}, {"minNotional", "5"}, {"applyMinToMarket", false}},
                                   J{{"filterType", "PRICE_FILTER"}, {"minPrice", 0.5}, {"tickSize", "0.10"}}})},
             {"permissionSets", J::array({J::array({"MARGIN"}), J::array({"TRD_GRP_1", "SPOT"})})}};
  // Neither timezone nor rateLimits is given, and the reply must still decode.
  J body = {{"serverTime", 5}, {"symbols", J::array({entry})}};
  ExchangeInfoStruct info;
  ASSERT_TRUE(DecodeExchangeInfo(body.dump(), &info).ok());
  ASSERT_EQ(info.Symbols.size(), 1u);
  // Capturing starts after decoding, so the conversion error checked below comes from
  // SymbolRuleFromEntry.
  LogCapture cap;
  SIStruct si = SymbolRuleFromEntry(info.Symbols[0]);
  EXPECT_FALSE(si.OrderTypesLIMIT);
  EXPECT_EQ(si.MinQty, 0);         // did not parse
  EXPECT_EQ(si.StepSize, 0.0001);  // its neighbour did
  EXPECT_EQ(si.MinNotional, 0);    // not applied to the market
  EXPECT_EQ(si.MinPrice, 0);       // the later PRICE_FILTER wins, and its number is no text
  EXPECT_EQ(si.TickSize, 0.1);
  // SPOT stands in the second permission set, so the search has to go through all the sets and not
  // just the first.
  EXPECT_TRUE(si.PermissionsSPOT);
  EXPECT_EQ(si.QuoteCommissionPrecision, 2);
  EXPECT_TRUE(cap.Contains("ОШИБКА!!!   Преобразование типов: "));

  // Text that is not JSON fails, and so does valid JSON whose top level is not an object.
  EXPECT_FALSE(DecodeExchangeInfo("<html>502</html>", &info).ok());
  EXPECT_FALSE(DecodeExchangeInfo("[1,2]", &info).ok());
}

// Every member the program reads, under its key; members of another kind (or out of range) and
// list entries of another kind are left out, and the rest of the reply still reads.
TEST(ExchangeInfoReading, EveryMemberUnderItsKeyAndOddKindsLeftOut) {
  // The four precisions are 8, 7, 6 and 5, so a value read under the wrong key shows up.
  const char* body =
      R"({"timezone":"UTC","serverTime":1700000000000,"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT",)"
      R"("interval":"MINUTE","intervalNum":1,"limit":6000},5,{"rateLimitType":"ORDERS","interval":7,)"
      R"("intervalNum":"10","limit":100}],"exchangeFilters":[],"symbols":[{"symbol":"ETHUSDT","status":"TRADING",)"
      R"("baseAsset":"ETH","baseAssetPrecision":8,"quoteAsset":"USDT","quotePrecision":7,)"
      R"("baseCommissionPrecision":6,"quoteCommissionPrecision":5,"orderTypes":["LIMIT",1,"MARKET"],)"
      R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"0.01"},3,{"filterType":"LOT_SIZE","minQty":1.5}],)"
      R"("permissionSets":[["SPOT","MARGIN"],["TRD_GRP_1"]]},"x",{"symbol":7,"status":"BREAK",)"
      R"("baseAssetPrecision":4294967296,"quotePrecision":2.5,"orderTypes":"LIMIT"}]})";
  ExchangeInfoStruct info;
  ASSERT_TRUE(DecodeExchangeInfo(body, &info).ok());
  EXPECT_EQ(info.Timezone, "UTC");
  EXPECT_EQ(info.ServerTime, 1700000000000);
  EXPECT_TRUE(info.HasSymbols);
  ASSERT_EQ(info.RateLimits.size(), 2u);
  const auto& r0 = info.RateLimits[0];
  EXPECT_EQ(r0.RateLimitType + "|" + r0.Interval + "|" + std::to_string(r0.IntervalNum) + "|" + std::to_string(r0.Limit),
            "REQUEST_WEIGHT|MINUTE|1|6000");
  // The bare 5 between the two entries is dropped. In this one the numeric interval reads as empty
  // text and the quoted "10" as 0, while limit keeps its 100.
  const auto& r1 = info.RateLimits[1];
  EXPECT_EQ(r1.RateLimitType + "|" + r1.Interval + "|" + std::to_string(r1.IntervalNum) + "|" + std::to_string(r1.Limit),
            "ORDERS||0|100");
  ASSERT_EQ(info.Symbols.size(), 2u);
  const EISymbolStruct& s = info.Symbols[0];
  EXPECT_EQ(s.Symbol + "|" + s.Status + "|" + s.BaseAsset + "|" + std::to_string(s.BasePrecision) + "|" + s.QuoteAsset +
                "|" + std::to_string(s.QuotePrecision) + "|" + std::to_string(s.BaseCommissionPrecision) + "|" +
                std::to_string(s.QuoteCommissionPrecision),
            "ETHUSDT|TRADING|ETH|8|USDT|7|6|5");
  EXPECT_EQ(s.OrderTypes, (std::vector<std::string>{"LIMIT", "MARKET"}));
  ASSERT_EQ(s.Filters.size(), 2u);
  // Filter values are kept as JSON text, so a string keeps its quotes while the 1.5 below has
  // none. That preserves the difference between a text and a number for whoever reads the filter.
  EXPECT_EQ(s.Filters[0], (std::map<std::string, std::string>{{"filterType", "\"PRICE_FILTER\""},
                                                               {"minPrice", "\"0.01\""}}));
  EXPECT_EQ(s.Filters[1], (std::map<std::string, std::string>{{"filterType", "\"LOT_SIZE\""}, {"minQty", "1.5"}}));
  EXPECT_EQ(s.PermissionsSets, (std::vector<std::vector<std::string>>{{"SPOT", "MARGIN"}, {"TRD_GRP_1"}}));
  // An entry with bad members is kept with defaults in their place: 4294967296 is 2^32, beyond a
  // 32-bit integer, and 2.5 is no integer, so both precisions read 0.
  const EISymbolStruct& t = info.Symbols[1];
  EXPECT_EQ(t.Symbol + "|" + t.Status + "|" + std::to_string(t.BasePrecision) + "|" + std::to_string(t.QuotePrecision),
            "|BREAK|0|0");
  EXPECT_TRUE(t.OrderTypes.empty());
}

// The whole text must be one finite decimal number. A leading space, a trailing letter, hex, nan,
// inf and an overflow such as 1e999 are all refused, and the output is then 0.
TEST(ExchangeInfoReading, DecimalTextsMustBeWholeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  } cases[] = {{"0.00001000", true, 0.00001}, {"5", true, 5}, {"1e-3", true, 0.001}, {"-2.5", true, -2.5},
               {"", false, 0},              {"1.5x", false, 0}, {" 1", false, 0},   {"nan", false, 0},
               {"inf", false, 0},           {"1e999", false, 0}, {"0x10", false, 0}};
  for (const auto& c : cases) {
    // Starts at -1 to show that a failed parse writes the 0 itself.
    double v = -1;
    Status st = ParseDecimal(c.text, &v);
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
}

}  // namespace

}  // namespace zentrova
