// Soak: thirty minutes of exchange time, compressed, with 200 forced disconnects at random
// moments while three symbols are watched (ZENTROVA_SOAK_FAULTS sets another number, for slow
// instrumented builds). Afterwards every minute of the fake's history is in
// the price hub exactly once, and neither the thread count nor the resident memory has grown.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "tests/exchange/link_fixture.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/Seeds.h"

namespace zentrova {

namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

long VmRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int SoakFaults() {
  const char* v = std::getenv("ZENTROVA_SOAK_FAULTS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n >= 20 ? n : 200;  // the thread and memory base is taken at the 20th
}

constexpr int64_t kMin = 60000;
constexpr int64_t kStart = 1700000040000;  // a whole minute
const std::vector<std::string> kSymbols = {"ETHUSDT", "BTCUSDT", "XRPUSDT"};

class Soak : public LinkTest {
 protected:
  // Up, the hub reloaded and every symbol subscribed again.
  bool Restored(std::chrono::milliseconds timeout) {
    const std::set<std::string> all = {Stream("ethusdt"), Stream("btcusdt"), Stream("xrpusdt")};
    return WaitFor(
        [&] {
          if (!GetConnectBinanceStatus() || PriceHub.PauseStatus() || fs_.Subscribed() != all) return false;
          std::shared_lock lock(Streams.ReaderMu);
          return Streams.RestoreReaders.empty();
        },
        timeout);
  }
  // The live candle of the current minute (and, at a new minute, the close of the last one).
  void PushMinute(int64_t* last_minute) {
    const int64_t minute = ex_.ServerTime() / kMin * kMin;
    for (const auto& s : kSymbols) {
      if (*last_minute != 0 && minute != *last_minute) fs_.PushKline(s, *last_minute, true);
      fs_.PushKline(s, minute, false);
    }
    *last_minute = minute;
  }
};

TEST_F(Soak, TwoHundredDisconnectsLoseNoMinuteAndLeakNothing) {
  LinkTimings t;
  t.check_period_ms = 400;
  t.ping_budget_ms = 400;
  t.handshake_timeout_ms = 3000;
  t.redial_pause_ms = 0;  // the back-off has tests of its own
  SetLinkTimings(t);
  SetStreamsPollPeriodForTest(5);
  Streams.WaitLimit = 300;  // a request on a connection that just broke waits this long
  const int64_t first = kStart - 60 * kMin;
  for (const auto& s : kSymbols) ex_.SetKlines(s, FakeExchange::Klines{first});
  int64_t now = kStart;
  SetExchangeTime(ex_, now);

  ASSERT_TRUE(StartOnline());
  PriceHub.Start();
  ASSERT_TRUE(AutoUpdatePrice("SUBSCRIBE", "ETHUSDT", "GUI"));
  ASSERT_TRUE(AutoUpdatePrice("SUBSCRIBE", "BTCUSDT", "Bot"));
  ASSERT_TRUE(AutoUpdatePrice("SUBSCRIBE", "XRPUSDT", "Bot"));
  ASSERT_TRUE(AutoUpdatePrice("SUBSCRIBE", "XRPUSDT", "GUI"));
  ASSERT_TRUE(Restored(5s));

  std::mt19937 rng(static_cast<uint32_t>(Seeds("LINK_SOAK", 20240229, 20240229).first));
  std::uniform_int_distribution<int> pause_ms(0, 250);
  std::bernoulli_distribution close_frame(0.3);
  int64_t last_minute = 0;
  int threads_base = 0;
  long rss_base = 0;
  int faults = 0;
  const auto began = std::chrono::steady_clock::now();
  // 200 steps of 9 s of exchange time: thirty minutes.
  const int fault_count = SoakFaults();
  while (faults < fault_count) {
    now += 9000;
    SetExchangeTime(ex_, now);
    PushMinute(&last_minute);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    // Mid-dial there is nothing to break yet: the fault waits for the next connection.
    ASSERT_TRUE(WaitFor([&] { return fs_.Open() > 0; }, 60s)) << "after fault " << faults;
    if (close_frame(rng) ? fs_.SendClose() : fs_.DropTcp()) ++faults;
    if (faults == 20 && threads_base == 0) {
      ASSERT_TRUE(Restored(10s));
      threads_base = ThreadCount();
      rss_base = VmRssKb();
    }
    // Now and then let a restore finish, so live candles flow on a whole link as well.
    if (faults % 10 == 0) {
      ASSERT_TRUE(Restored(10s)) << "after fault " << faults;
      PushMinute(&last_minute);
    }
  }
  ASSERT_TRUE(Restored(10s));
  PushMinute(&last_minute);
  const int64_t newest = last_minute;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& s : kSymbols) {
          BDPriceStruct c;
          if (!PriceHub.CurrentPrice(s, &c).ok() || c.OpenTime != newest) return false;
        }
        return true;
      },
      60s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("soak: %d disconnects over %lld min of exchange time in %lld ms; %d connections\n", faults,
              static_cast<long long>((now - kStart) / kMin), static_cast<long long>(took.count()), fs_.Accepted());

  for (const auto& s : kSymbols) {
    SCOPED_TRACE(s);
    std::vector<BDPriceStruct> series;
    ASSERT_TRUE(PriceHub.CopyPrice(s, &series).ok());
    ASSERT_EQ(static_cast<int64_t>(series.size()), (newest - first) / kMin + 1);
    for (std::size_t i = 0; i < series.size(); ++i) {
      const int64_t open = first + static_cast<int64_t>(i) * kMin;
      ASSERT_EQ(static_cast<int64_t>(series[i].OpenTime), open) << i;
      auto v = FakeExchange::CandleValues(open);
      ASSERT_EQ(series[i].ClosePrice, v[3]) << i;
      ASSERT_EQ(series[i].VolumeBase, v[4]) << i;
    }
  }

  // The connections' threads are gone (the fake's own may lag by one).
  ASSERT_TRUE(WaitFor([&] { return LinkConnectionsAlive() <= 2; }, 60s)) << LinkConnectionsAlive();
  // A thread that is ending may still be counted for a while on a slow machine; a leaked one never goes.
  WaitFor([&] { return ThreadCount() <= threads_base + 2; }, 10s);
  const int threads = ThreadCount();
  const long rss = VmRssKb();
  std::printf("soak: threads %d -> %d, VmRSS %ld kB -> %ld kB\n", threads_base, threads, rss_base, rss);
  EXPECT_LE(threads, threads_base + 2);
  EXPECT_LE(rss, rss_base + 32 * 1024);
}

}  // namespace

}  // namespace zentrova
