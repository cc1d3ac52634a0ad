// Starting the price hub's receive task: only with a synchronised exchange clock, and only once.
// A process of its own: the exchange clock cannot be unsynchronised again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/Clock.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HubStart, NeedsASynchronisedClockAndRunsOnce) {
  // A runtime that starts a helper thread of its own with the first thread the process makes
  // (ThreadSanitizer does) does so here, outside the counts below.
  std::thread([] {}).join();
  Streams.Init();
  PriceHub.Init();
  InitChangedBDPriceChan();
  ASSERT_EQ(CurrentTimestamp(), 0);
  const char* kLine =
      "ОШИБКА!!! (Отсутствие интернета) Для работы PriceHub необходимо синхронизировать время с сервером.";
  {
    LogCapture log;
    const int threads = ThreadCount();
    PriceHub.Start();
    EXPECT_TRUE(log.Contains(kLine));
    EXPECT_FALSE(PriceHub.Work);
    EXPECT_EQ(ThreadCount(), threads);
  }

  TheExchangeClock().Synchronise(1700000000000, RealClock().MonotonicNow());
  {
    LogCapture log;
    const int threads = ThreadCount();
    PriceHub.Start();
    EXPECT_FALSE(log.Contains(kLine));
    EXPECT_TRUE(PriceHub.Work);
    EXPECT_EQ(ThreadCount(), threads + 1);
  }
  {
    const int threads = ThreadCount();
    PriceHub.Start();
    EXPECT_EQ(ThreadCount(), threads) << "a second receive task";
  }

  // The task drains the queue: a live candle reaches the watched series.
  {
    std::unique_lock lock(PriceHub.m);
    PriceHub.Price["ETHUSDT"] = {BDPriceStruct{Fixed64(1700000000000), 1, 2, 0.5, 1.5, 10}};
    PriceHub.Readers["ETHUSDT"] = {"Bot"};
  }
  ASSERT_TRUE(ChangedBDPriceChan->Send({"ETHUSDT", BDPriceStruct{Fixed64(1700000060000), 1.5, 3, 1, 2.5, 4}, false}));
  BDPriceStruct c;
  for (int i = 0; i < 6000 && static_cast<int64_t>(c.OpenTime) != 1700000060000; ++i) {
    std::this_thread::sleep_for(10ms);
    PriceHub.CurrentPrice("ETHUSDT", &c).IgnoreError();
  }
  EXPECT_EQ(static_cast<int64_t>(c.OpenTime), 1700000060000);
  EXPECT_EQ(c.ClosePrice, 2.5);
}

}  // namespace

}  // namespace zentrova
