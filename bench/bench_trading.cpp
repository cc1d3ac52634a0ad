// One changed candle through the bot's whole signal pipeline (input vector of every set under
// the hub's read lock, network, decoding, triggers, vote and series) for 1 and 4 sets with the
// settings of a new set, on a hub series as long as their input window needs.
// Then the time from a changed candle in the hub to the LIMIT order's request at the loopback
// exchange over TLS: the polling task of a bot in session with 4 sets whose triggers make every
// candle a buy, each order filled at placement so the next one may go.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/AppState.h"
#include "app/Log.h"
#include "app/Process.h"
#include "exchange/Account.h"
#include "exchange/LWebSocket.h"
#include "exchange/PriceHub.h"
#include "storage/BDPrice.h"
#include "training/NN.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/SessionBot.h"
#include "trading/Engine.h"

namespace zentrova {

namespace {

int OrderPosts(FakeExchange& ex, std::chrono::steady_clock::time_point* last) {
  int n = 0;
  for (const auto& r : ex.server().Requests())
    if (r.method == "POST" && r.path == "/api/v3/order") {
      ++n;
      *last = r.received;
    }
  return n;
}

// p50 and p99 of the order latency with 4 sets; false when the bot placed no order.
bool OrderLatency(const NNSetStruct& proto, const std::filesystem::path& dir, const BDPriceStruct& candle,
                  double* p50, double* p99) {
  FakeExchange ex(dir / "ca");
  const std::string key = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
  const std::string secret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";
  UseFakeExchange(ex);
  ex.EnableSignedApi(key, secret);
  FakeExchange::Account acc;
  acc.balances = {{"ETH", "1.00000000", "0.00000000"}, {"USDT", "100000.00000000", "0.00000000"}};
  ex.SetAccount(acc);
  SetAPIKeys({key, secret});
  {
    std::unique_lock lock(ConnectBinance.mu);
    ConnectBinance.LinkStatus = true;
    ConnectBinance.StatusKnown = true;
  }
  SetSignedRequestTimeouts(kTestRequestTimeouts);
  SyncExchangeClock(ex);

  BotStruct b = SessionBot(1, 100000);
  b.SplitCount = 1000;
  b.StepPercent = 0;  // buys in a row at one price
  b.TimeUpdate = 0;   // the polling task's shortest period
  NNSetStruct set = proto;
  set.TriggerBuy = 0;      // any buy value is a full buy
  set.TriggerSale = 1e12;  // and no sell value ever makes a sell
  for (int s = 0; s < 4; ++s) {
    const std::string name = "S" + std::to_string(s);
    b.NNSet[name] = set;
    b.NNWeight[name] = 0.25;
  }
  b.CurrentBDPrice = candle;
  b.CurrentTime = candle.OpenTime;
  b.CurrentPrice = candle.ClosePrice;
  b.Save();

  const int rounds = 200;
  for (int i = 0; i < rounds + 10; ++i)
    ex.ScriptNextOrder({0, "", {{FakeExchange::OrderStep::Kind::kFill, "", ""}}, {}});
  ProcessStart("Bot");
  BotWorkSet(true);
  std::thread task([bot = std::move(b)]() mutable { BotPollLoop(std::move(bot)); });
  std::vector<double> ms;
  std::chrono::steady_clock::time_point at;
  int placed = OrderPosts(ex, &at);
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(PriceHub.m);
      PriceHub.Price["ETHUSDT"].back().HighPrice += 0.01;
    }
    const auto deadline = t0 + std::chrono::seconds(5);
    int n = placed;
    while ((n = OrderPosts(ex, &at)) == placed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (n == placed) break;
    placed = n;
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    // The reply, its booking and the saves finish before the next candle.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ProcessStop("Bot");
  task.join();
  BotWorkSet(false);
  SetSignedRequestTimeouts(HttpTimeouts{});
  {
    std::unique_lock lock(ConnectBinance.mu);
    ConnectBinance.LinkStatus = false;
  }
  ResetAppStateForTest();
  if (ms.empty()) return false;
  std::sort(ms.begin(), ms.end());
  auto pct = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  *p50 = pct(0.50);
  *p99 = pct(0.99);
  return true;
}

}  // namespace

}  // namespace zentrova

int main() {
  using namespace zentrova;
  const auto dir = std::filesystem::temp_directory_path() / ("bench_trading_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  const int64_t n = 86400 + 2000;
  std::vector<BDPriceStruct> series(n);
  for (int64_t i = 0; i < n; ++i) {
    const double p = 2000 * (1 + 0.1 * std::sin(i * 0.001) + 0.02 * std::sin(i * 0.037) + 0.005 * std::sin(i * 0.9));
    series[i] = {1600000000000 + i * 60000, p, p * 1.002, p * 0.998, p, double(10 + i % 13)};
  }
  BDPriceSave("ETHUSDT", {series.back()}).IgnoreError();
  {
    std::unique_lock lock(PriceHub.m);
    PriceHub.Price["ETHUSDT"] = series;
    PriceHub.Readers["ETHUSDT"] = {"Bot"};
  }
  SetBotSignalPauseMs(0);  // the pause after a signal is not the pipeline's work
  NNSetStruct proto = NNSetNew("A", {.fitInputs = false});
  if (proto.In_PN.Px.size() != 4) {  // no curve fitting here: a fixed price curve
    proto.In_PN.Px = {0, 0.05, 0.1, 0.2};
    proto.In_PN.Py = {0, 0.25, 0.5, 1};
  }
  proto.PreAllocateNN();
  for (int k : {1, 4}) {
    BotStruct b;
    for (int s = 0; s < k; ++s) {
      const std::string name = fmt::format("S{}", s);
      b.NNSet[name] = proto;
      b.NNWeight[name] = 1.0 / k;
    }
    b.CurrentBDPrice = series.back();
    b.CurrentTime = series.back().OpenTime;
    b.CurrentPrice = series.back().ClosePrice;
    b.NewPriceHandling(true);  // warm-up, one point per series
    if (b.OutSum_B.empty()) {
      std::printf("trading pipeline sets=%d failed (see the log)\n", k);
      continue;
    }
    const int rounds = 50;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) b.NewPriceHandling(false);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
    std::printf("trading pipeline sets=%d us_per_candle=%.1f\n", k, us);
  }
  // The bot logs every order check; its lines go to a file so that only the figures are printed.
  std::FILE* log = std::fopen((dir / "bot.log").c_str(), "w");
  if (log) LogSetOutput(log);
  double p50 = 0, p99 = 0;
  const bool measured = OrderLatency(proto, dir, series.back(), &p50, &p99);
  LogSetOutput(nullptr);
  if (log) std::fclose(log);
  if (measured)
    std::printf("trading order_latency_ms p50=%.2f p99=%.2f\n", p50, p99);
  else
    std::printf("trading order_latency_ms failed: the bot placed no order\n");
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
