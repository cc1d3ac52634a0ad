// The price hub against the loopback exchange (history sync over TLS), a real GUI page and the
// live-candle queue, with the exchange link down unless a test says otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/AppState.h"
#include "app/Channel.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Record.h"
#include "app/WebApplication.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"
#include "storage/BDPrice.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/GUIPage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMin = 60000;
// Half a minute into the open minute: the tests finish long before it closes.
constexpr int64_t kNowMinute = 1700000040000;
constexpr int64_t kNow = kNowMinute + 30000;

BDPriceStruct Candle(int64_t open, double close, double volume = 1) {
  return BDPriceStruct{Fixed64(open), close - 1, close + 1, close - 2, close, volume};
}

bool Same(const BDPriceStruct& a, const BDPriceStruct& b) {
  return a.OpenTime == b.OpenTime && a.OpenPrice == b.OpenPrice && a.HighPrice == b.HighPrice &&
         a.LowPrice == b.LowPrice && a.ClosePrice == b.ClosePrice && a.VolumeBase == b.VolumeBase;
}


std::vector<std::string> HubReaders(const std::string& symbol) {
  std::shared_lock lock(PriceHub.m);
  auto it = PriceHub.Readers.find(symbol);
  return it == PriceHub.Readers.end() ? std::vector<std::string>{} : it->second;
}

std::vector<BDPriceStruct> HubSeries(const std::string& symbol) {
  std::vector<BDPriceStruct> out;
  PriceHub.CopyPrice(symbol, &out).IgnoreError();
  return out;
}

std::map<std::string, std::vector<std::string>> StreamReaders() {
  std::shared_lock lock(Streams.ReaderMu);
  return Streams.PriceReaders;
}

// The next chart block; the history sync's progress notices ("InfoGUI") that come between are skipped.
DataForChartStruct ChartBlock(GUIPage& page) {
  DataForChartStruct block;
  for (;;) {
    auto m = page.Receive(60s);
    EXPECT_TRUE(m) << "no chart block arrived";
    if (!m) return block;
    if (MessageType(*m) == "InfoGUI") continue;
    EXPECT_EQ(MessageType(*m), "DataForChart_R");
    EXPECT_TRUE(DecodeMsgpack(*m, &block).ok());
    return block;
  }
}

// True when no chart block arrives within the time.
bool NoChart(GUIPage& page, std::chrono::milliseconds limit = 200ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return true;
    auto m = page.Receive(left);
    if (!m) return true;
    if (MessageType(*m) != "InfoGUI") return false;
  }
}

void ExpectPriceBlock(const DataForChartStruct& b, const std::string& symbol, const std::vector<BDPriceStruct>& s) {
  EXPECT_EQ(b.Name1, "Price");
  EXPECT_EQ(b.Name2, symbol);
  EXPECT_EQ(b.Name3, "");
  EXPECT_EQ(b.Xunit, "time");
  EXPECT_EQ(b.Yunit, symbol);
  EXPECT_EQ(b.Info, "Kline");
  std::vector<double> want;
  for (const auto& c : s)
    want.insert(want.end(), {static_cast<double>(c.OpenTime), c.OpenPrice, c.HighPrice, c.LowPrice, c.ClosePrice});
  EXPECT_EQ(b.Data, want);
}

void ExpectVolumeBlock(const DataForChartStruct& b, const std::string& symbol, const std::vector<BDPriceStruct>& s) {
  EXPECT_EQ(b.Name1, "Volume");
  EXPECT_EQ(b.Name2, symbol);
  EXPECT_EQ(b.Name3, "");
  EXPECT_EQ(b.Xunit, "time");
  EXPECT_EQ(b.Yunit, "Volume");
  EXPECT_EQ(b.Info, "");
  std::vector<double> want;
  for (const auto& c : s) want.insert(want.end(), {static_cast<double>(c.OpenTime), c.VolumeBase});
  EXPECT_EQ(b.Data, want);
}

class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeExchange(ex_);
    SetPublicRequestTimeouts(kTestRequestTimeouts);
    SetExchangeTime(ex_, kNow);
    SetConnectBinanceMode(true);
    Streams.Init();
    PriceHub.Init();
    PriceHub.PauseSet(false);
    // The receive task lives for the process: its queue is made once and never replaced.
    if (!ChangedBDPriceChan) InitChangedBDPriceChan();
    PriceHub.Start();
    // The pauses before a holed series is synced again pass only when a test moves this clock.
    SetPriceHubClock(&hub_clock_);
  }
  void TearDown() override {
    PriceHub.Init();
    // The resync task, left without holes, ends at its next wake; then no one sleeps on the clock.
    EXPECT_TRUE(WaitFor(
        [&] {
          hub_clock_.Advance(std::chrono::hours(1));
          return !PriceHubResyncRunningForTest();
        },
        60s));
    SetPriceHubClock(nullptr);
    Streams.Init();
    SetConnectBinanceMode(false);
    SetEndpoints(DefaultEndpoints());
    SetPublicRequestTimeouts(HttpTimeouts{});
  }

  int KlineRequests(const std::string& symbol) const {
    int n = 0;
    for (auto& r : ex_.server().Requests())
      if (r.path == "/api/v3/klines" && r.params.count("symbol") && r.params.at("symbol") == symbol) ++n;
    return n;
  }
  // Puts live candles on the queue, then one for a symbol nobody watches, and returns once the
  // receive task has taken that last one: every candle before it has then been handled.
  static void Feed(const std::vector<ChangedBDPriceChanStruct>& live) {
    for (const auto& c : live) ASSERT_TRUE(ChangedBDPriceChan->Send(c));
    ASSERT_TRUE(ChangedBDPriceChan->Send(ChangedBDPriceChanStruct{"NOBODYWATCHES", Candle(kMin, 1), false}));
    ASSERT_TRUE(WaitFor([] { return ChangedBDPriceChan->Size() == 0; }, 60s));
  }

  FakeClock hub_clock_;  // declared first: it outlives the resync task's sleeps
  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  mutable FakeExchange ex_{dir_.path() / "ca"};
};

// The Data of the next "InfoGUI" of this ID, as JSON text; chart blocks between are skipped.
std::string NextInfo(GUIPage& page, const std::string& id) {
  for (int i = 0; i < 200; ++i) {
    auto m = page.Receive(60s);
    if (!m) break;
    if (MessageType(*m) != "InfoGUI") continue;
    InfoGUI info;
    if (!DecodeMsgpack(*m, &info).ok() || info.ID != id) continue;
    std::string json;
    EncodeJson(info, &json).IgnoreError();
    return json;
  }
  return "";
}

SeriesHole HoleOf(const std::string& symbol, bool* whole) {
  std::shared_lock lock(PriceHub.m);
  SeriesHole h;
  *whole = PriceHub.WholeLocked(symbol, &h);
  return h;
}

TEST_F(Hub, LiveCandleReplacesAppendsOrIsRefused) {
  SetConnectBinanceMode(false);
  const int64_t t0 = kNowMinute - 3 * kMin;
  ASSERT_TRUE(BDPriceSave("ETHUSDT", {Candle(t0 - kMin, 99), Candle(t0, 100)}).ok());
  PriceHub.AddReader("ETHUSDT", "Bot");
  ASSERT_EQ(HubSeries("ETHUSDT").size(), 2u);

  struct Case {
    const char* what;
    BDPriceStruct candle;
    std::string error;  // "" = accepted
    size_t size_after;
    bool append_line;
  };
  const Case cases[] = {
      {"same open time replaces", Candle(t0, 100.5, 7), "", 2, false},
      {"a minute later appends", Candle(t0 + kMin, 101.1234567), "", 3, true},
      {"a minute earlier is refused", Candle(t0, 1), "Invalid Data", 3, false},
      {"five minutes later appends, no filler", Candle(t0 + 6 * kMin, 102), "", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = HubSeries("ETHUSDT");
    LogCapture log;
    Status st = PriceHub.UpdateCurrentPrice("ETHUSDT", c.candle);
    EXPECT_EQ(st.message(), c.error);
    const auto after = HubSeries("ETHUSDT");
    ASSERT_EQ(after.size(), c.size_after);
    if (c.error.empty()) {
      EXPECT_TRUE(Same(after.back(), c.candle));
    } else {
      for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(Same(after[i], before[i])) << i;
    }
    const std::string line = fmt::format("   ETHUSDT: {:.6f} ({})", c.candle.ClosePrice, UnixToTime(c.candle.OpenTime));
    EXPECT_EQ(log.Contains(line), c.append_line) << line;
  }
  EXPECT_EQ(fmt::format("{:.6f}", 101.1234567), "101.123457");

  // The readers of the newest candle, and the errors of an absent and an empty series.
  BDPriceStruct newest;
  ASSERT_TRUE(PriceHub.CurrentPrice("ETHUSDT", &newest).ok());
  EXPECT_EQ(static_cast<int64_t>(newest.OpenTime), t0 + 6 * kMin);
  EXPECT_TRUE(PriceHub.CurrentPriceForReader("ETHUSDT", "Bot", &newest));
  EXPECT_FALSE(PriceHub.CurrentPriceForReader("ETHUSDT", "GUI", &newest));
  EXPECT_EQ(static_cast<int64_t>(newest.OpenTime), t0 + 6 * kMin) << "the candle comes whether or not the reader is registered";

  PriceHub.AddReader("BTCUSDT", "Bot");  // nothing stored, offline: an empty series
  {
    std::shared_lock lock(PriceHub.m);
    EXPECT_EQ(PriceHub.Price.count("BTCUSDT"), 1u);
  }
  EXPECT_EQ(PriceHub.CurrentPrice("BTCUSDT", &newest).message(), "No Slice");
  EXPECT_EQ(PriceHub.CurrentPrice("XRPUSDT", &newest).message(), "No Symbol");
  EXPECT_EQ(PriceHub.UpdateCurrentPrice("BTCUSDT", Candle(t0, 1)).message(), "No Slice");
  EXPECT_EQ(PriceHub.UpdateCurrentPrice("XRPUSDT", Candle(t0, 1)).message(), "No Symbol");
  EXPECT_FALSE(PriceHub.CurrentPriceForReader("BTCUSDT", "Bot", &newest));
  EXPECT_EQ(static_cast<int64_t>(newest.OpenTime), 0);
  std::vector<BDPriceStruct> copy{Candle(1, 1)};
  EXPECT_EQ(PriceHub.CopyPrice("BTCUSDT", &copy).message(), "No data");
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(PriceHub.CopyPrice("XRPUSDT", &copy).message(), "No data");
  {
    std::shared_lock lock(PriceHub.m);
    const std::vector<BDPriceStruct>* series = nullptr;
    EXPECT_EQ(PriceHub.ReferencePrice("BTCUSDT", &series).message(), "No data");
    ASSERT_NE(series, nullptr);
    EXPECT_TRUE(series->empty());
    EXPECT_EQ(PriceHub.ReferencePrice("XRPUSDT", &series).message(), "No data");
    ASSERT_NE(series, nullptr);
    EXPECT_TRUE(series->empty());
    ASSERT_TRUE(PriceHub.ReferencePrice("ETHUSDT", &series).ok());
    EXPECT_EQ(series, &PriceHub.Price["ETHUSDT"]) << "the hub's own list, not a copy";
  }
}

TEST_F(Hub, ReceiveTaskAppliesLiveCandlesAndLogsRefusals) {
  SetConnectBinanceMode(false);
  const int64_t t0 = kNowMinute - 2 * kMin;
  ASSERT_TRUE(BDPriceSave("ETHUSDT", {Candle(t0, 100)}).ok());
  PriceHub.AddReader("ETHUSDT", "Bot");
  LogCapture log;
  Feed({{"ETHUSDT", Candle(t0 + kMin, 101), false},
        {"ETHUSDT", Candle(t0, 5), true},
        {"XRPUSDT", Candle(t0, 5), false}});
  const auto s = HubSeries("ETHUSDT");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(Same(s.back(), Candle(t0 + kMin, 101)));
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Не удалось обновить текущую цену err = Invalid Data"));
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Не удалось обновить текущую цену err = No Symbol"));

  // A pause set by the GUI's chart request drops them too.
  PriceHub.PauseSet(true);
  EXPECT_TRUE(PriceHub.PauseStatus());
  Feed({{"ETHUSDT", Candle(t0 + 2 * kMin, 102), false}});
  EXPECT_EQ(HubSeries("ETHUSDT").size(), 2u);
  PriceHub.PauseSet(false);
  Feed({{"ETHUSDT", Candle(t0 + 2 * kMin, 102), false}});
  EXPECT_EQ(HubSeries("ETHUSDT").size(), 3u);
}

// A klines route that notes, for each request, whether the stream subscriptions already knew the
// symbol, and answers with the current minute's candle.
struct WatchedKlines {
  std::mutex mu;
  std::vector<bool> streams_knew_symbol;
};

TEST_F(Hub, SubscribeSyncsHistoryBeforeTheStreamSubscription) {
  auto watch = std::make_shared<WatchedKlines>();
  ex_.server().Route("GET", "/api/v3/klines", [watch](const FakeRequest& req) {
    {
      std::lock_guard<std::mutex> lock(watch->mu);
      watch->streams_knew_symbol.push_back(StreamReaders().count(req.params.at("symbol")) > 0);
    }
    auto v = FakeExchange::CandleValues(kNowMinute);
    FakeResponse r;
    r.body = fmt::format("[[{},\"{}\",\"{}\",\"{}\",\"{}\",\"{}\",{},\"0\",1,\"0\",\"0\",\"0\"]]", kNowMinute, v[0],
                         v[1], v[2], v[3], v[4], kNowMinute + 59999);
    return r;
  });

  LogCapture log;
  // The link is down: the stream subscription cannot be made, and that is the answer.
  EXPECT_FALSE(AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "Bot"));
  {
    std::lock_guard<std::mutex> lock(watch->mu);
    ASSERT_EQ(watch->streams_knew_symbol.size(), 1u);
    EXPECT_FALSE(watch->streams_knew_symbol[0]) << "the stream was asked before the history was synced";
  }
  EXPECT_TRUE(log.Contains("Добавление подписчика. Символ: ETHUSDT, Слушатель: Bot"));
  ASSERT_EQ(HubSeries("ETHUSDT").size(), 1u);
  EXPECT_EQ(static_cast<int64_t>(HubSeries("ETHUSDT")[0].OpenTime), kNowMinute);
  EXPECT_EQ(HubReaders("ETHUSDT"), std::vector<std::string>{"Bot"});
  EXPECT_EQ(StreamReaders()["ETHUSDT"], std::vector<std::string>{"Bot"}) << "registered although the link is down";

  // The same reader again: its line, no second sync, nothing changes; another reader joins without a sync.
  LogCapture again;
  AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "Bot");
  EXPECT_TRUE(again.Contains("Добавление подписчика. Символ: ETHUSDT, Слушатель: Bot"));
  EXPECT_TRUE(again.Contains("AddReader: Подписка на символ у этого слушателя уже есть"));
  AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "GUI");
  EXPECT_EQ(HubReaders("ETHUSDT"), (std::vector<std::string>{"Bot", "GUI"}));
  EXPECT_EQ(StreamReaders()["ETHUSDT"], (std::vector<std::string>{"Bot", "GUI"}));
  EXPECT_EQ(HubSeries("ETHUSDT").size(), 1u);
  EXPECT_FALSE(again.Contains("Обновление истории свеч для пары"));
  std::lock_guard<std::mutex> lock(watch->mu);
  EXPECT_EQ(watch->streams_knew_symbol.size(), 1u);
}

TEST_F(Hub, UnsubscribeAndRefusedRequests) {
  SetConnectBinanceMode(false);
  ASSERT_TRUE(BDPriceSave("ETHUSDT", {Candle(kNowMinute - kMin, 100)}).ok());
  ASSERT_TRUE(BDPriceSave("BTCUSDT", {Candle(kNowMinute - kMin, 30000)}).ok());
  ASSERT_TRUE(BDPriceSave("BNBUSDT", {Candle(kNowMinute - kMin, 300)}).ok());
  AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "GUI");
  AutoUpdatePrice("SUBSCRIBE", "BTCUSDT", "GUI");
  AutoUpdatePrice("SUBSCRIBE", "BTCUSDT", "Bot");
  AutoUpdatePrice("SUBSCRIBE", "BNBUSDT", "Bot");

  struct Refused {
    const char* action;
    const char* symbol;
    const char* reader;
    const char* line;
  };
  const char* kWarning = "ПРЕДУПРЕЖДЕНИЕ!!!  AutoUpdatePrice() некорректный запрос, - отклонён";
  const Refused refused[] = {
      {"SUBSCRIBE", "", "GUI", kWarning},
      {"UNSUBSCRIBE", "ETHUSDT", "", kWarning},
      {"LIST_SUBSCRIPTIONS", "ETHUSDT", "GUI", "ОШИБКА!!!  AutoUpdatePrice. Неправельный запрос Action LIST_SUBSCRIPTIONS "},
      {"subscribe", "ETHUSDT", "GUI", "ОШИБКА!!!  AutoUpdatePrice. Неправельный запрос Action subscribe "},
      {"", "ETHUSDT", "GUI", "ОШИБКА!!!  AutoUpdatePrice. Неправельный запрос Action  "},
  };
  const auto streams_before = StreamReaders();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.action);
    LogCapture log;
    EXPECT_FALSE(AutoUpdatePrice(r.action, r.symbol, r.reader));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find(std::string(": ") + r.line + "\n"), std::string::npos) << log.Lines()[0];
  }
  EXPECT_EQ(StreamReaders(), streams_before);
  EXPECT_EQ(HubReaders("ETHUSDT"), std::vector<std::string>{"GUI"});

  // The GUI's disconnect: "GUI" leaves every symbol; a symbol left without readers leaves the hub
  // and the stream subscriptions.
  EXPECT_TRUE(AutoUpdatePrice("UNSUBSCRIBE", "", "GUI"));
  {
    std::shared_lock lock(PriceHub.m);
    EXPECT_EQ(PriceHub.Readers, (std::map<std::string, std::vector<std::string>>{{"BNBUSDT", {"Bot"}},
                                                                                 {"BTCUSDT", {"Bot"}}}));
    EXPECT_EQ(PriceHub.Price.count("ETHUSDT"), 0u);
    EXPECT_EQ(PriceHub.Price.size(), 2u);
  }
  EXPECT_EQ(StreamReaders(), (std::map<std::string, std::vector<std::string>>{{"BNBUSDT", {"Bot"}},
                                                                              {"BTCUSDT", {"Bot"}}}));
  EXPECT_EQ(HubSeries("BTCUSDT").size(), 1u);

  // One symbol: only it is touched; an unknown reader or symbol changes nothing.
  EXPECT_TRUE(AutoUpdatePrice("UNSUBSCRIBE", "BTCUSDT", "GUI"));
  EXPECT_TRUE(AutoUpdatePrice("UNSUBSCRIBE", "XRPUSDT", "Bot"));
  EXPECT_EQ(HubReaders("BTCUSDT"), std::vector<std::string>{"Bot"});
  EXPECT_TRUE(AutoUpdatePrice("UNSUBSCRIBE", "BTCUSDT", "Bot"));
  {
    std::shared_lock lock(PriceHub.m);
    EXPECT_EQ(PriceHub.Readers.size(), 1u);
    EXPECT_EQ(PriceHub.Price.size(), 1u);
    EXPECT_EQ(PriceHub.Price.count("BNBUSDT"), 1u);
  }
  EXPECT_EQ(StreamReaders().size(), 1u);
}

TEST_F(Hub, LinkDownDropsLiveCandlesLinkUpReloadsAndResendsFirst) {
  TestGUIServer server;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));

  ex_.SetKlines("ETHUSDT", {.first_open = kNowMinute - 20 * kMin});
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 30 * kMin});
  ex_.SetKlines("BNBUSDT", {.first_open = kNowMinute - 5 * kMin});
  AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "GUI");
  AutoUpdatePrice("SUBSCRIBE", "BTCUSDT", "Bot");
  ASSERT_EQ(HubSeries("ETHUSDT").size(), 21u);
  ASSERT_EQ(HubSeries("BTCUSDT").size(), 31u);
  EXPECT_TRUE(NoChart(*page)) << "a subscription sends no chart itself";

  PriceHub.ConnectBinanceChanged(false);
  EXPECT_TRUE(PriceHub.PauseStatus());
  LogCapture log;
  const BDPriceStruct late = Candle(kNowMinute + kMin, 5000);
  Feed({{"ETHUSDT", late, false}, {"BTCUSDT", Candle(kNowMinute, 1), false}});
  EXPECT_EQ(HubSeries("ETHUSDT").size(), 21u);
  EXPECT_NE(HubSeries("BTCUSDT").back().ClosePrice, 1.0) << "a candle of the newest minute replaced it";
  EXPECT_FALSE(log.Contains("ETHUSDT: 5000.000000"));

  // Readers come and go while the link is down.
  AutoUpdatePrice("SUBSCRIBE", "BNBUSDT", "GUI");
  AutoUpdatePrice("UNSUBSCRIBE", "BTCUSDT", "Bot");
  EXPECT_TRUE(PriceHub.PauseStatus());
  EXPECT_TRUE(NoChart(*page)) << "nothing reaches the chart while the link is down";

  // Link up: every watched series is synced again, and of the GUI's symbols the page gets what
  // changed since what it held (the hub's series before the reload), not the whole chart again.
  {
    std::unique_lock lock(PriceHub.m);
    PriceHub.Price["ETHUSDT"].resize(3);  // the reload must replace the series, not patch it
  }
  const int eth_syncs = KlineRequests("ETHUSDT");
  PriceHub.ConnectBinanceChanged(true);
  EXPECT_FALSE(PriceHub.PauseStatus());
  EXPECT_GT(KlineRequests("ETHUSDT"), eth_syncs);
  EXPECT_EQ(KlineRequests("BTCUSDT"), 1) << "a symbol nobody watches any more is not synced";
  const auto eth = HubSeries("ETHUSDT");
  const auto bnb = HubSeries("BNBUSDT");
  ASSERT_EQ(eth.size(), 21u);
  ASSERT_EQ(bnb.size(), 6u);
  EXPECT_EQ(static_cast<int64_t>(eth.back().OpenTime), kNowMinute);
  {
    std::shared_lock lock(PriceHub.m);
    EXPECT_EQ(PriceHub.Price.count("BTCUSDT"), 0u);
  }
  // ETHUSDT held 3 candles: the page gets the rest; BNBUSDT held all of them, its newest open
  // one with the values the reload brings again: nothing.
  const std::vector<BDPriceStruct> rest(eth.begin() + 3, eth.end());
  ExpectPriceBlock(ChartBlock(*page), "ETHUSDT", rest);
  ExpectVolumeBlock(ChartBlock(*page), "ETHUSDT", rest);
  for (const std::string symbol : {"BNBUSDT", "ETHUSDT"}) {
    EXPECT_TRUE(log.Contains("Отправка  графика Price " + symbol + ". Завершина"));
    EXPECT_TRUE(log.Contains("Отправка  графика Volume " + symbol + ". Завершина"));
  }

  // Live candles apply again; each reaches the page as two one-candle blocks.
  Feed({{"ETHUSDT", late, false}});
  EXPECT_TRUE(Same(HubSeries("ETHUSDT").back(), late));
  EXPECT_TRUE(log.Contains("   ETHUSDT: 5000.000000 (" + UnixToTime(late.OpenTime) + ")"));
  ExpectPriceBlock(ChartBlock(*page), "ETHUSDT", {late});
  ExpectVolumeBlock(ChartBlock(*page), "ETHUSDT", {late});
  EXPECT_TRUE(NoChart(*page));
}

TEST_F(Hub, EmptySeriesOnLinkUpSendsNoBlockButLogsItsLines) {
  TestGUIServer server;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));
  SetConnectBinanceMode(false);
  PriceHub.AddReader("ETHUSDT", "GUI");  // nothing stored, offline: empty
  LogCapture log;
  PriceHub.ConnectBinanceChanged(true);
  EXPECT_TRUE(log.Contains("Отправка  графика Price ETHUSDT. Завершина"));
  EXPECT_TRUE(log.Contains("Отправка  графика Volume ETHUSDT. Завершина"));
  EXPECT_TRUE(NoChart(*page, 300ms));
  EXPECT_FALSE(PriceHub.PauseStatus());
}

// A stalled exchange during a new symbol's history sync: the request time-out ends it, the hub's
// lock is let go, readers that waited for it go on, and the hub works afterwards.
TEST_F(Hub, StalledExchangeDuringAddReaderEndsInATimeOut) {
  ex_.SetKlines("ETHUSDT", {.first_open = kNowMinute - 10 * kMin});
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 10 * kMin});
  // The usual limits: the request must reach the stalled exchange, whose stall then lasts
  // until the total limit.
  SetPublicRequestTimeouts(kTestRequestTimeouts);
  ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kStall);
  LogCapture log;

  const auto t0 = std::chrono::steady_clock::now();
  auto subscribe = std::async(std::launch::async, [] { return AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "GUI"); });
  ASSERT_TRUE(WaitFor([&] { return ex_.Hits("/api/v3/klines") > 0; }, 60s));
  auto reader = std::async(std::launch::async, [] {
    BDPriceStruct c;
    return PriceHub.CurrentPrice("ETHUSDT", &c).message();
  });
  // The stall lasts until the fake is released: only the request time-out ends these.
  ASSERT_EQ(subscribe.wait_for(30s), std::future_status::ready) << "the hub stayed blocked";
  subscribe.get();
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "No Slice") << "the reader waited for the sync and sees its empty result";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(log.Contains("ОШИБКА!!!    Не удалось соединиться с сервером."));
  EXPECT_TRUE(log.Contains("time-out"));
  EXPECT_TRUE(log.Contains("ОШИБКА!!!   Неудалось обновить свечи"));
  EXPECT_EQ(HubReaders("ETHUSDT"), std::vector<std::string>{"GUI"});

  // The exchange answers again: the hub serves another symbol, and the next link-up fills the empty one.
  ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kNone);
  ex_.server().ReleaseStalls();
  AutoUpdatePrice("SUBSCRIBE", "BTCUSDT", "Bot");
  EXPECT_EQ(HubSeries("BTCUSDT").size(), 11u);
  PriceHub.ConnectBinanceChanged(true);
  EXPECT_EQ(HubSeries("ETHUSDT").size(), 11u);
}

// Subscriptions, withdrawals, link changes and live candles from several tasks at once: every
// call returns, and a symbol is in the series table exactly while it has readers.
TEST_F(Hub, ConcurrentUseKeepsSeriesAndReadersTogether) {
  SetConnectBinanceMode(false);
  const std::vector<std::string> symbols{"ETHUSDT", "BTCUSDT", "BNBUSDT"};
  for (const auto& s : symbols) ASSERT_TRUE(BDPriceSave(s, {Candle(kNowMinute - kMin, 10)}).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (const std::string reader : {"GUI", "Bot"})
    tasks.emplace_back([&, reader] {
      for (int i = 0; !stop; ++i) {
        const std::string& s = symbols[i % symbols.size()];
        AutoUpdatePrice(i % 3 == 2 ? "UNSUBSCRIBE" : "SUBSCRIBE", i % 7 == 6 ? "" : s, reader);
        std::this_thread::sleep_for(200us);
      }
    });
  tasks.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      PriceHub.ConnectBinanceChanged(i % 2 == 0);
      std::this_thread::sleep_for(2ms);
    }
  });
  tasks.emplace_back([&] {
    for (int64_t i = 0; !stop; ++i) {
      ChangedBDPriceChan->TrySend({symbols[i % symbols.size()], Candle(kNowMinute + (i / 3) * kMin, 11), false});
      std::shared_lock lock(PriceHub.m);
      const std::vector<BDPriceStruct>* series;
      if (PriceHub.ReferencePrice(symbols[i % symbols.size()], &series).ok()) {
        EXPECT_FALSE(series->empty());
      }
      lock.unlock();
      std::this_thread::sleep_for(200us);
    }
  });
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : tasks) t.join();
  PriceHub.ConnectBinanceChanged(true);
  Feed({});
  std::shared_lock lock(PriceHub.m);
  EXPECT_EQ(PriceHub.Price.size(), PriceHub.Readers.size());
  for (const auto& [symbol, readers] : PriceHub.Readers) {
    EXPECT_EQ(PriceHub.Price.count(symbol), 1u) << symbol;
    EXPECT_FALSE(readers.empty()) << symbol;
    std::set<std::string> once(readers.begin(), readers.end());
    EXPECT_EQ(once.size(), readers.size()) << symbol;
  }
}

}  // namespace

}  // namespace zentrova

namespace zentrova {
namespace {

// A first fetch cut short (the request weight used up after one page) is taken up again with a
// growing pause until the series is whole; the page hears why it stops short, gets the minutes
// that were missing, then hears that it is whole.
TEST_F(Hub, AFetchCutShortIsTakenUpAgainUntilTheSeriesIsWhole) {
  const int64_t first = kNowMinute - 2500 * kMin;
  ex_.SetKlines("ETHUSDT", FakeExchange::Klines{first});
  TestGUIServer gui;
  auto page = GUIPage::Open(gui.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(gui.WaitCurrent(*page));
  // The exchange lets requests through again at once, so that only the hub's own pauses count.
  ex_.SetRetryAfter("0");
  ex_.SetFaultAfter("/api/v3/klines", FakeExchange::Fault::kTooMany, 1);
  PriceHub.AddReader("ETHUSDT", "GUI");
  ASSERT_EQ(HubSeries("ETHUSDT").size(), 1000u);
  bool whole = true;
  SeriesHole h = HoleOf("ETHUSDT", &whole);
  ASSERT_FALSE(whole);
  EXPECT_EQ(h.cause, "RateLimit");
  EXPECT_EQ(h.code, -1003);
  EXPECT_EQ(h.until, first + 999 * kMin);
  const std::string told = NextInfo(*page, "HistoryShort");
  EXPECT_NE(told.find("\"Cause\":\"RateLimit\""), std::string::npos) << told;
  EXPECT_NE(told.find("\"Code\":-1003"), std::string::npos) << told;

  // Each try that still meets the limit doubles the pause before the next.
  for (int64_t pause : {1000, 2000, 4000}) {
    SCOPED_TRACE(pause);
    ASSERT_EQ(HoleOf("ETHUSDT", &whole).pause_ms, pause);
    const int asked = KlineRequests("ETHUSDT");
    hub_clock_.Advance(std::chrono::milliseconds(pause));
    ASSERT_TRUE(WaitFor([&] { return KlineRequests("ETHUSDT") > asked && HoleOf("ETHUSDT", &whole).pause_ms != pause; }, 60s));
  }
  // A try that fails keeps what is stored, and the page, which lacks nothing of it, gets nothing.
  const auto held = HubSeries("ETHUSDT");
  ASSERT_GE(held.size(), 999u);
  EXPECT_TRUE(NoChart(*page));

  ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kNone);
  hub_clock_.Advance(std::chrono::milliseconds(8000));
  ASSERT_TRUE(WaitFor([&] { return HubSeries("ETHUSDT").size() == 2501u; }, 60s));
  const auto series = HubSeries("ETHUSDT");
  for (std::size_t i = 0; i < series.size(); ++i) ASSERT_EQ(int64_t(series[i].OpenTime), first + int64_t(i) * kMin) << i;
  HoleOf("ETHUSDT", &whole);
  EXPECT_TRUE(whole);
  // The page gets the minutes it lacked, and no more: its first block since the subscription.
  const DataForChartStruct price = ChartBlock(*page);
  ASSERT_EQ(price.Name1, "Price");
  ASSERT_FALSE(price.Data.empty());
  EXPECT_EQ(price.Data.front(), double(int64_t(held.back().OpenTime) + kMin));
  EXPECT_EQ(price.Data.size(), 5u * (2501u - held.size()));
  EXPECT_EQ(ChartBlock(*page).Name1, "Volume");
  EXPECT_NE(NextInfo(*page, "HistoryWhole").find("ETHUSDT"), std::string::npos);
}

// A live candle after minutes that never reached the hub leaves a hole: it is marked, and the
// next sync fills it. Without the hub's own "No Slice" every second: once per subscription.
TEST_F(Hub, ALiveCandleAfterMissedMinutesMarksAHoleThatTheNextSyncFills) {
  const int64_t first = kNowMinute - 10 * kMin;
  ex_.SetKlines("BTCUSDT", FakeExchange::Klines{first});
  ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kHtml5xx);
  LogCapture log;
  PriceHub.AddReader("BTCUSDT", "Bot");
  ASSERT_TRUE(HubSeries("BTCUSDT").empty());
  Feed({{"BTCUSDT", Candle(kNowMinute, 5), false}, {"BTCUSDT", Candle(kNowMinute, 6), false},
        {"BTCUSDT", Candle(kNowMinute, 7), false}});
  int no_slice = 0;
  for (const auto& l : log.Lines()) no_slice += l.find("Не удалось обновить текущую цену err = No Slice") != std::string::npos;
  EXPECT_EQ(no_slice, 1) << log.All();

  ex_.SetFault("/api/v3/klines", FakeExchange::Fault::kNone);
  hub_clock_.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(WaitFor([&] { return HubSeries("BTCUSDT").size() == 11u; }, 60s));
  bool whole = false;
  HoleOf("BTCUSDT", &whole);
  EXPECT_TRUE(whole);

  // Minutes lost on the way: the candle is appended (as the stream gives it) and the hole marked.
  Feed({{"BTCUSDT", Candle(kNowMinute + 3 * kMin, 9), false}});
  ASSERT_EQ(HubSeries("BTCUSDT").size(), 12u);
  SeriesHole h = HoleOf("BTCUSDT", &whole);
  ASSERT_FALSE(whole);
  EXPECT_EQ(h.cause, "Missed");
  EXPECT_EQ(h.until, kNowMinute);
  SetExchangeTime(ex_, kNow + 3 * kMin);
  hub_clock_.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(WaitFor([&] { return HubSeries("BTCUSDT").size() == 14u; }, 60s));
  HoleOf("BTCUSDT", &whole);
  EXPECT_TRUE(whole);
}

// A candle file that cannot be read is set aside under another name beside it, the history is
// fetched anew into a fresh file, and the page is told which file was kept as what.
TEST_F(Hub, ADamagedCandleFileIsKeptAsideAndTheHistoryFetchedAnew) {
  const int64_t first = kNowMinute - 20 * kMin;
  ex_.SetKlines("ETHUSDT", FakeExchange::Klines{first});
  std::filesystem::create_directories("db/Price");
  {
    std::ofstream f("db/Price/ETHUSDT.db", std::ios::binary);
    f << std::string(8192, '\x5a');
  }
  TestGUIServer gui;
  auto page = GUIPage::Open(gui.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(gui.WaitCurrent(*page));
  LogCapture log;
  PriceHub.AddReader("ETHUSDT", "GUI");
  ASSERT_EQ(HubSeries("ETHUSDT").size(), 21u) << log.All();
  EXPECT_TRUE(std::filesystem::exists("db/Price/ETHUSDT.db.damaged"));
  std::ifstream kept("db/Price/ETHUSDT.db.damaged", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), std::string(8192, '\x5a'));
  std::vector<BDPriceStruct> stored;
  ASSERT_TRUE(BDPriceLoad("ETHUSDT", 0, 9223372036854775807, &stored).ok());
  EXPECT_EQ(stored.size(), 20u);
  const std::string told = NextInfo(*page, "PriceFileDamaged");
  EXPECT_NE(told.find("\"File\":\"db/Price/ETHUSDT.db\""), std::string::npos) << told;
  EXPECT_NE(told.find("\"KeptAs\":\"db/Price/ETHUSDT.db.damaged\""), std::string::npos) << told;
  EXPECT_TRUE(log.Contains("db/Price/ETHUSDT.db.damaged"));
}

}  // namespace
}  // namespace zentrova
