// The price hub behind a real exchange link: the fake exchange's REST history and its stream,
// the link's own status notification, and a GUI page. One test: the receive task keeps the
// process's live-candle queue, which the link fixture makes anew for every test.
#include "tests/exchange/link_fixture.h"
#include "tests/support/ExchangeFixture.h"

#include "app/Record.h"
#include "exchange/LPublic.h"
#include "storage/BDPrice.h"
#include "tests/support/GUIPage.h"

namespace zentrova {

namespace {

constexpr int64_t kMin = 60000;
constexpr int64_t kNowMinute = 1700000040000;
constexpr int64_t kNow = kNowMinute + 20000;

// The next chart block; the history sync's progress notices ("InfoGUI") between are skipped.
std::optional<DataForChartStruct> NextChart(GUIPage& page) {
  for (;;) {
    auto m = page.Receive(60s);
    if (!m) return std::nullopt;
    if (MessageType(*m) != "DataForChart_R") continue;
    DataForChartStruct b;
    if (!DecodeMsgpack(*m, &b).ok()) return std::nullopt;
    return b;
  }
}

class HubOverLink : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    SetStreamsPollPeriodForTest(10);
    SetPublicRequestTimeouts(kTestRequestTimeouts);
    SetExchangeTime(ex_, kNow);
    PriceHub.PauseSet(false);
  }
  void TearDown() override {
    SetPublicRequestTimeouts(HttpTimeouts{});
    LinkTest::TearDown();
  }
};

TEST_F(HubOverLink, SubscribeStreamReconnectAndResend) {
  TestGUIServer gui;
  auto page = GUIPage::Open(gui.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(gui.WaitCurrent(*page));
  ex_.SetKlines("ETHUSDT", {.first_open = kNowMinute - 9 * kMin});
  ex_.SetKlines("BTCUSDT", {.first_open = kNowMinute - 4 * kMin});
  ASSERT_TRUE(StartOnline());
  PriceHub.Start();
  ASSERT_TRUE(PriceHub.Work);

  // The history is synced before the stream is asked, and the answer is the subscription's.
  std::mutex mu;
  std::vector<int> klines_at_subscribe;
  fs_.OnRequest([&](const StreamRequest& r) {
    if (r.method != "SUBSCRIBE") return;
    std::lock_guard<std::mutex> lock(mu);
    klines_at_subscribe.push_back(ex_.Hits("/api/v3/klines"));
  });
  EXPECT_TRUE(AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "GUI"));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(klines_at_subscribe.size(), 1u);
    EXPECT_GE(klines_at_subscribe[0], 1);
  }
  std::vector<BDPriceStruct> eth;
  ASSERT_TRUE(PriceHub.CopyPrice("ETHUSDT", &eth).ok());
  EXPECT_EQ(eth.size(), 10u);
  // A refused subscription: the hub keeps its reader, the answer is false.
  fs_.SetReply("SUBSCRIBE", {FakeStream::Reply::kEmptyResult});
  {
    std::unique_lock lock(Streams.RequestMu);
    Streams.WaitLimit = 200;
  }
  EXPECT_FALSE(AutoUpdatePrice("SUBSCRIBE", "BTCUSDT", "Bot"));
  BDPriceStruct newest;
  EXPECT_TRUE(PriceHub.CurrentPrice("BTCUSDT", &newest).ok());
  fs_.SetReply("SUBSCRIBE", {FakeStream::Reply::kNormal});

  // A kline event of the stream reaches the page as two one-candle blocks.
  ASSERT_EQ(fs_.PushKline("ETHUSDT", kNowMinute + kMin, false), 1);
  auto price = NextChart(*page);
  auto volume = NextChart(*page);
  ASSERT_TRUE(price && volume);
  const auto v = FakeExchange::CandleValues(kNowMinute + kMin);
  EXPECT_EQ(price->Name1, "Price");
  EXPECT_EQ(price->Data, (std::vector<double>{static_cast<double>(kNowMinute + kMin), v[0], v[1], v[2], v[3]}));
  EXPECT_EQ(volume->Name1, "Volume");
  EXPECT_EQ(volume->Data, (std::vector<double>{static_cast<double>(kNowMinute + kMin), v[4]}));
  ASSERT_TRUE(PriceHub.CopyPrice("ETHUSDT", &eth).ok());
  ASSERT_EQ(eth.size(), 11u);
  EXPECT_EQ(static_cast<int64_t>(eth.back().OpenTime), kNowMinute + kMin);

  // The link drops and comes back: its notification pauses the hub, then reloads ETHUSDT before
  // the bot's reconnect, and sends the page nothing (it lacks none of the reloaded minutes);
  // live candles apply again afterwards.
  const int syncs = ex_.Hits("/api/v3/klines");
  ASSERT_TRUE(fs_.DropTcp());
  ASSERT_TRUE(WaitFor([&] { return events_.Count("BotStart ReConnect") == 2; }, 60s));
  EXPECT_GT(ex_.Hits("/api/v3/klines"), syncs);
  EXPECT_FALSE(PriceHub.PauseStatus());
  ASSERT_TRUE(PriceHub.CopyPrice("ETHUSDT", &eth).ok());
  EXPECT_EQ(static_cast<int64_t>(eth.back().OpenTime), kNowMinute) << "the reload replaced the series";

  // The refused symbol's reader waited for the link-up and is subscribed now.
  ASSERT_TRUE(fs_.WaitSubscribed({"btcusdt@kline_1m", "ethusdt@kline_1m"}, 60s));
  ASSERT_EQ(fs_.PushKline("ETHUSDT", kNowMinute + 2 * kMin, true), 1);
  // The page's next block is this live candle's.
  price = NextChart(*page);
  ASSERT_TRUE(price);
  EXPECT_EQ(price->Data.size(), 5u);
  EXPECT_EQ(price->Data[0], static_cast<double>(kNowMinute + 2 * kMin));
}

}  // namespace

}  // namespace zentrova
