// One changed candle through the bot's whole signal pipeline (input vector of every set under
// the hub's read lock, network, decoding, triggers, vote and series) for 1 and 4 sets with the
// settings of a new set, on a hub series as long as their input window needs.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/PriceHub.h"
#include "storage/BDPrice.h"
#include "training/NN.h"
#include "trading/Engine.h"

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("bench_trading_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  const int64_t n = 86400 + 2000;
  std::vector<BDPriceStruct> series(n);
  for (int64_t i = 0; i < n; ++i) {
    const double p = 2000 * (1 + 0.1 * std::sin(i * 0.001) + 0.02 * std::sin(i * 0.037) + 0.005 * std::sin(i * 0.9));
    series[i] = {1600000000000 + i * 60000, p, p * 1.002, p * 0.998, p, 10 + (i % 13)};
  }
  BDPriceSave("ETHUSDT", {series.back()});
  {
    std::unique_lock lock(PriceHub.m);
    PriceHub.Price["ETHUSDT"] = series;
    PriceHub.Readers["ETHUSDT"] = {"Bot"};
  }
  SetBotSignalPauseMs(0);  // the pause after a signal is not the pipeline's work
  NNSetStruct proto = NNSetNew("A");
  if (proto.In_PN.Px.size() != 4) {  // no curve fitting installed here: a fixed price curve
    proto.In_PN.Px = {0, 0.05, 0.1, 0.2};
    proto.In_PN.Py = {0, 0.25, 0.5, 1};
  }
  proto.PreAllocateNN();
  for (int k : {1, 4}) {
    BotStruct b;
    for (int s = 0; s < k; ++s) {
      const std::string name = "S" + std::to_string(s);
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
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
