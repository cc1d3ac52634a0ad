// Klines and the candle-history sync against the loopback exchange over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
#include "storage/BDPrice.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkerFault.h"

namespace zentrova {

namespace {

constexpr int64_t kMin = 60000;
// A whole minute, plus half a minute into the open one.
constexpr int64_t kNowMinute = 1700000040000;
constexpr int64_t kNow = kNowMinute + 30000;

class Klines : public PublicApiTest {
 protected:
  Klines() : PublicApiTest(kNow) {}

  std::vector<FakeRequest> KlineRequests() const {
    std::vector<FakeRequest> out;
    for (auto& r : ex_.server().Requests())
      if (r.path == "/api/v3/klines") out.push_back(r);
    return out;
  }
  static std::vector<BDPriceStruct> Stored(const std::string& symbol) {
    std::vector<BDPriceStruct> c;
    BDPriceLoad(symbol, 0, INT64_MAX, &c).IgnoreError();
    return c;
  }
  static void ExpectSeries(const std::vector<BDPriceStruct>& got, int64_t first, int64_t count) {
    ASSERT_EQ(static_cast<int64_t>(got.size()), count);
    for (int64_t i = 0; i < count; ++i) {
      const auto& c = got[i];
      ASSERT_EQ(static_cast<int64_t>(c.OpenTime), first + i * kMin) << i;
      auto v = FakeExchange::CandleValues(c.OpenTime);
      ASSERT_EQ(c.OpenPrice, v[0]);
      ASSERT_EQ(c.HighPrice, v[1]);
      ASSERT_EQ(c.LowPrice, v[2]);
      ASSERT_EQ(c.ClosePrice, v[3]);
      ASSERT_EQ(c.VolumeBase, v[4]);
    }
  }
};

TEST_F(Klines, QueryTextsAndReplies) {
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 10 * kMin, .bad_row_open = kNowMinute - 7 * kMin});
  std::vector<BDPriceStruct> c;
  ASSERT_TRUE(GetKlineInformation("BTCUSDT", "1m", "2", kNowMinute - 10 * kMin, kNowMinute, &c).ok());
  EXPECT_EQ(KlineRequests().back().target, "/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=2&startTime=" +
                                               std::to_string(kNowMinute - 10 * kMin) +
                                               "&endTime=" + std::to_string(kNowMinute));
  ExpectSeries(c, kNowMinute - 10 * kMin, 2);

  // A bad element 3: the rows before it and a failure.
  {
    LogCapture cap;
    Status st = GetKlineInformation("BTCUSDT", "1m", "", -1, -1, &c);
    EXPECT_EQ(KlineRequests().back().target, "/api/v3/klines?symbol=BTCUSDT&interval=1m");
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(c.size(), 3u);
    EXPECT_TRUE(cap.Contains("ОШИБКА!!!  Парсинга Kline[3]."));
  }
  // An empty reply: no candles, no error, its four lines.
  {
    LogCapture cap;
    EXPECT_TRUE(GetKlineInformation("BTCUSDT", "1m", "1000", kNowMinute + 5 * kMin, -1, &c).ok());
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(cap.Contains("ОШИБКА!!!   BDPrice=nil"));
    EXPECT_TRUE(cap.Contains("body=[]"));
  }
  // An error object, and an HTML page whose line breaks must not break the log line.
  {
    LogCapture cap;
    EXPECT_FALSE(GetKlineInformation("ETHBTC", "1m", "", -1, -1, &c).ok());
    EXPECT_TRUE(cap.Contains(R"(ОШИБКА!!!   body={"code":-1121,"msg":"Invalid symbol."})"));
    ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kHtml5xx);
    EXPECT_FALSE(GetKlineInformation("BTCUSDT", "1m", "", -1, -1, &c).ok());
    EXPECT_TRUE(cap.Contains("ОШИБКА!!!   body=<html>\\r\\n<head>"));
    for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("\r"), std::string::npos) << l;
  }
  EXPECT_EQ(LogBodyText(std::string(5000, 'x')).size(), 512u + std::string("... (5000 байт)").size());
}

TEST_F(Klines, QueryInjectionIsRefusedBeforeSending) {
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 10 * kMin});
  std::vector<BDPriceStruct> c;
  for (const char* bad : {"BTCUSDT&limit=5", "BTC=USDT", "../BTCUSDT", "BTC/USDT", "btcusdt", "B", "BTC USDT",
                          "BTCUSDT#", "BTCUSDT%26x", ""}) {
    EXPECT_FALSE(GetKlineInformation(bad, "1m", "", -1, -1, &c).ok()) << bad;
  }
  EXPECT_FALSE(GetKlineInformation("BTCUSDT", "1m&symbol=ETHBTC", "", -1, -1, &c).ok());
  EXPECT_FALSE(GetKlineInformation("BTCUSDT", "1m", "5&startTime=0", -1, -1, &c).ok());
  // With the rules known, only their symbols pass.
  SetSymbolRules({{"BTCUSDT", SIStruct{.Symbol = "BTCUSDT"}}});
  EXPECT_FALSE(GetKlineInformation("ETHUSDT", "1m", "", -1, -1, &c).ok());
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), 0);
  EXPECT_TRUE(BDPriceUpdate("BTC&X").empty());
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), 0);
  EXPECT_TRUE(GetKlineInformation("BTCUSDT", "1m", "", -1, -1, &c).ok());
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), 1);
}

TEST_F(Klines, EmptyStoreManyPagesThenIncremental) {
  const int64_t first = kNowMinute - 2500 * kMin;
  ex_.SetKlines("BTCUSDT", {.first_open = first});
  std::vector<BDPriceStruct> got;
  {
    LogCapture cap;
    got = BDPriceUpdate("BTCUSDT");
    EXPECT_TRUE(cap.Contains("БД пустая. Полная загрузка всей истории Price"));
    EXPECT_TRUE(cap.Contains("   В БД было добавлено 2500 свечей."));
    EXPECT_FALSE(cap.Contains("разные"));
  }
  ExpectSeries(got, first, 2501);
  auto reqs = KlineRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=1000&startTime=60000");
  EXPECT_EQ(reqs[1].params.at("startTime"), std::to_string(first + 1000 * kMin));
  // The open minute is never stored.
  ExpectSeries(Stored("BTCUSDT"), first, 2500);

  // Three minutes later: one page from the candle after the last stored one.
  ex_.SetServerTime(kNow + 3 * kMin);
  TheExchangeClock().Synchronise(kNow + 3 * kMin, RealClock().MonotonicNow());
  got = BDPriceUpdate("BTCUSDT");
  reqs = KlineRequests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].params.at("startTime"), std::to_string(kNowMinute - kMin + kMin));
  ExpectSeries(got, first, 2504);
  ExpectSeries(Stored("BTCUSDT"), first, 2503);

  // Only the open candle comes: nothing stored, the series plus that candle.
  got = BDPriceUpdate("BTCUSDT");
  ExpectSeries(got, first, 2504);
  ExpectSeries(Stored("BTCUSDT"), first, 2503);
}

// A long history is stored in whole packs while later pages still come, so that a sync that
// stops half way keeps what it has; the store then ends as one save at the end would leave it.
TEST_F(Klines, LongHistoryIsStoredWhileItComes) {
  const int64_t first = kNowMinute - 65000 * kMin;
  ex_.SetKlines("BTCUSDT", {.first_open = first});
  std::atomic<std::size_t> stored_by_last_page{0};
  ex_.server().Route("GET", "/api/v3/klines", [&](const FakeRequest& req) {
    // The last page waits (a while) for the first packs to be stored.
    if (std::stoll(req.params.at("startTime")) > kNowMinute - 1000 * kMin)
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           stored_by_last_page == 0 && std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        stored_by_last_page = Stored("BTCUSDT").size();
    return ex_.KlinesReply(req);
  });
  LogCapture cap;
  auto got = BDPriceUpdate("BTCUSDT");
  EXPECT_GT(stored_by_last_page.load(), 0u);
  EXPECT_EQ(stored_by_last_page.load() % kBDPricePack, 0u);  // whole packs only
  EXPECT_TRUE(cap.Contains("   В БД было добавлено 65000 свечей."));
  const std::vector<std::string> lines = cap.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("В БД было добавлено") != std::string::npos; }),
            1);
  ExpectSeries(got, first, 65001);
  ExpectSeries(Stored("BTCUSDT"), first, 65000);
  std::vector<BDPriceStruct> newest_pack;
  ASSERT_TRUE(BDPriceLoad("BTCUSDT", 0, -1, &newest_pack).ok());
  ExpectSeries(newest_pack, first + 60000 * kMin, 5000);  // packs of 10,000 from the first candle on

  // Candles to clean after packs were stored: the stored ones are not stored again.
  const int64_t first2 = kNowMinute - 45000 * kMin;
  FakeExchange::Klines k{.first_open = first2};
  k.duplicates = {first2 + 42000 * kMin, first2 + 44000 * kMin};
  k.holes = {first2 + 43000 * kMin};
  ex_.SetKlines("ETHBTC", k);
  ex_.server().Route("GET", "/api/v3/klines", [&](const FakeRequest& req) { return ex_.KlinesReply(req); });
  got = BDPriceUpdate("ETHBTC");
  EXPECT_TRUE(cap.Contains("Предупреждение!   Найден дубликат:  {" + std::to_string(first2 + 42000 * kMin)));
  EXPECT_TRUE(cap.Contains("Внимание!!!  целостности данных " + std::to_string(first2 + 42999 * kMin) + " -> " +
                           std::to_string(first2 + 43001 * kMin)));
  EXPECT_TRUE(cap.Contains("   В БД было добавлено 44999 свечей."));
  const std::vector<BDPriceStruct> stored = Stored("ETHBTC");
  ASSERT_EQ(stored.size(), 44999u);
  ASSERT_EQ(got.size(), 45000u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const int64_t want = first2 + static_cast<int64_t>(i < 43000 ? i : i + 1) * kMin;
    ASSERT_EQ(static_cast<int64_t>(stored[i].OpenTime), want) << i;
    ASSERT_EQ(static_cast<int64_t>(got[i].OpenTime), want) << i;
  }
}

// A task of the sync that fails (here out of memory) ends that sync with its error, logged once:
// nothing of it is returned or stored, and the next sync stores the whole history.
TEST_F(Klines, AFailingTaskEndsOnlyItsSyncWithItsError) {
  const int64_t first = kNowMinute - 45000 * kMin;  // enough whole packs to start the saver
  ex_.SetKlines("BTCUSDT", {.first_open = first});
  for (const char* task : {"HistoryFetcher", "HistorySaver"}) {
    SCOPED_TRACE(task);
    WorkerFault fault(task);
    LogCapture cap;
    EXPECT_TRUE(BDPriceUpdate("BTCUSDT").empty());
    EXPECT_TRUE(fault.failed());
    const std::vector<std::string> lines = cap.Lines();
    const std::string line = fmt::format("ОШИБКА!!! {}: std::bad_alloc", task);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(line) != std::string::npos; }),
              1);
    EXPECT_FALSE(cap.Contains("В БД было добавлено"));
    EXPECT_TRUE(Stored("BTCUSDT").empty());
  }
  ExpectSeries(BDPriceUpdate("BTCUSDT"), first, 45001);
  ExpectSeries(Stored("BTCUSDT"), first, 45000);
}

TEST_F(Klines, GapsReportedDuplicatesAndDisorderCleaned) {
  const int64_t first = kNowMinute - 1500 * kMin;
  FakeExchange::Klines k{.first_open = first, .disorder = true};
  k.holes = {first + 100 * kMin, first + 101 * kMin};
  k.duplicates = {first + 10 * kMin, first + 1200 * kMin};
  ex_.SetKlines("ETHBTC", k);
  LogCapture cap;
  auto got = BDPriceUpdate("ETHBTC");
  EXPECT_TRUE(cap.Contains("Предупреждение! Слайс BDPrice_Save не отсортирован, выполняем сортировку."));
  EXPECT_TRUE(cap.Contains("Предупреждение!   Найден дубликат:  {" + std::to_string(first + 10 * kMin)));
  EXPECT_TRUE(cap.Contains("Внимание!!!  целостности данных " + std::to_string(first + 99 * kMin) + " -> " +
                           std::to_string(first + 102 * kMin)));
  EXPECT_TRUE(cap.Contains("     Продолжительность 3m0s"));
  ASSERT_EQ(got.size(), 1499u);  // two holes, not filled
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1].OpenTime, got[i].OpenTime) << i;
  EXPECT_EQ(Stored("ETHBTC").size(), 1498u);
}

TEST_F(Klines, ServerThatDoesNotAdvanceCannotLoopOrDuplicate) {
  const int64_t first = kNowMinute - 1500 * kMin;
  ex_.SetKlines("BTCUSDT", {.first_open = first});
  ASSERT_EQ(BDPriceUpdate("BTCUSDT").size(), 1501u);
  const int hits = ex_.Hits("/api/v3/klines");

  // Now the server answers every request from the first candle on.
  ex_.SetKlines("BTCUSDT", {.first_open = first, .ignore_start = true});
  ex_.SetServerTime(kNow + 10 * kMin);
  TheExchangeClock().Synchronise(kNow + 10 * kMin, RealClock().MonotonicNow());
  LogCapture cap;
  auto got = BDPriceUpdate("BTCUSDT");
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), hits + 1);
  EXPECT_TRUE(cap.Contains("не продвигается"));
  ExpectSeries(got, first, 1500);
  ExpectSeries(Stored("BTCUSDT"), first, 1500);
}

TEST_F(Klines, BadRowEndsPagingAndKeepsEarlierPages) {
  const int64_t first = kNowMinute - 2500 * kMin;
  ex_.SetKlines("BTCUSDT", {.first_open = first, .bad_row_open = first + 1500 * kMin});
  auto got = BDPriceUpdate("BTCUSDT");
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), 2);
  // The first page without its last candle is stored; that candle is fetched again next time.
  ExpectSeries(Stored("BTCUSDT"), first, 999);
  ExpectSeries(got, first, 1000);
}

// Open times no exchange sends: the sync ends with an error at the page holding one (before any
// request when the store holds one), pages no further and stores no such candle.
TEST_F(Klines, IncredibleOpenTimesEndTheSync) {
  const int64_t first = kNowMinute - 10 * kMin;
  struct Case {
    const char* symbol;
    std::vector<int64_t> page;  // served for every start up to first; later starts get []
    int64_t stored = 0;         // one stored candle at this time (0: none)
    int max_requests = 1;
  } cases[] = {
      {"BTCUSDT", {first, first + kMin, INT64_MAX}},
      {"ETHBTC", {INT64_MIN, first, first + kMin}},
      {"BNBUSDT", {first, first + kMin, first + 2 * kMin + 30 * 86400000LL}},
      {"LTCUSDT", {first}, INT64_MAX, 0},
  };
  for (const auto& c : cases) {
    int served = 0;
    ex_.server().Route("GET", "/api/v3/klines", [&](const FakeRequest& req) {
      FakeResponse r;
      // A sync that pages on past the wild candle is cut off here rather than looping.
      if (++served > 10 || std::stoll(req.params.at("startTime")) > first) {
        r.body = "[]";
        return r;
      }
      r.body = "[";
      for (std::size_t i = 0; i < c.page.size(); ++i)
        r.body += fmt::format(R"({}[{},"1.0","2.0","0.5","1.5","10.0",{},"0",1,"0","0","0"])", i ? "," : "", c.page[i],
                              c.page[i]);
      r.body += "]";
      return r;
    });
    if (c.stored != 0) {
      BDPriceStruct s;
      s.OpenTime = c.stored;
      ASSERT_TRUE(BDPriceSave(c.symbol, {s}).ok());
    }
    LogCapture cap;
    BDPriceUpdate(c.symbol);
    EXPECT_LE(served, c.max_requests) << c.symbol;
    EXPECT_TRUE(cap.Contains("неверным временем открытия")) << c.symbol << "\n" << cap.All();
    std::vector<BDPriceStruct> all;
    BDPriceLoad(c.symbol, INT64_MIN, INT64_MAX, &all).IgnoreError();
    for (const auto& candle : all) {
      const int64_t t = candle.OpenTime;
      EXPECT_TRUE(t == c.stored || (t >= first && t <= kNow)) << c.symbol << " " << t;
    }
  }
}

TEST_F(Klines, OfflineMakesNoRequest) {
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 100 * kMin});
  SetConnectBinanceMode(false);
  {
    LogCapture cap;
    EXPECT_TRUE(BDPriceUpdate("BTCUSDT").empty());
    EXPECT_TRUE(cap.Contains("ОШИБКА!!! Не удалось получить данные Price из БД и с Binance"));
  }
  SetConnectBinanceMode(true);
  ASSERT_EQ(BDPriceUpdate("BTCUSDT").size(), 101u);
  SetConnectBinanceMode(false);
  const int hits = ex_.Hits("/api/v3/klines");
  ExpectSeries(BDPriceUpdate("BTCUSDT"), kNowMinute - 100 * kMin, 100);
  EXPECT_EQ(ex_.Hits("/api/v3/klines"), hits);
}

TEST_F(Klines, StalledDroppedAndHtmlServersEndTheSync) {
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 100 * kMin});
  // The connect limit leaves room for a slow handshake, so each request reaches its fault.
  SetPublicRequestTimeouts(HttpTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2500)});
  for (auto fault : {FakeExchange::Fault::kStall, FakeExchange::Fault::kDrop, FakeExchange::Fault::kHtml5xx}) {
    ex_.SetFault("/api/v3/klines", fault);
    LogCapture cap;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(BDPriceUpdate("BTCUSDT").empty());
    // A stall lasts until released: only the request time-out ends the sync.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(cap.Contains("ОШИБКА!!!   Неудалось обновить свечи")) << static_cast<int>(fault);
    if (fault != FakeExchange::Fault::kHtml5xx) {
      EXPECT_TRUE(cap.Contains("ОШИБКА!!!    Не удалось соединиться с сервером."));
    }
    ex_.server().ReleaseStalls();
  }
  EXPECT_TRUE(Stored("BTCUSDT").empty());
}

}  // namespace

}  // namespace zentrova
