// One year of one-minute history (526 pages) synchronised from the loopback exchange over TLS,
// side by side with a bare client loop that only receives the same pages.
//   exchange sync_year zentrova=<s> transport=<s> ratio=<zentrova/transport>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Http.h"
#include "app/Log.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
// The loopback exchange lives with the tests; built in here so the benchmark needs no test target.
#include "tests/support/FakeExchange.cpp"
#include "tests/support/TempDir.cpp"
#include "tests/support/TestCA.cpp"

namespace {

constexpr int64_t kMin = 60000;
constexpr int64_t kYear = 525600;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  TempDir dir("zentrova-bench-exchange");
  ScopedChdir cd(dir.path());
  FakeExchange ex(dir.path() / "ca");
  const int64_t now_minute = FakeNowMs() / kMin * kMin;
  const int64_t first = now_minute - kYear * kMin;
  ex.SetServerTime(now_minute + 30000);
  ex.SetKlines("BTCUSDT", {.first_open = first});
  Endpoints e = DefaultEndpoints();
  e.rest = ex.RestEndpoint();
  SetEndpoints(e);
  SetСonnectBinanceMode(true);
  SetRequestWeightMin(0);  // the weight limit disabled
  TheExchangeClock().Synchronise(now_minute + 30000, RealClock().MonotonicNow());
  LogSetObserver([](const std::string&) {});

  auto t0 = std::chrono::steady_clock::now();
  auto series = BDPriceUpdate("BTCUSDT");
  double zentrova = Seconds(std::chrono::steady_clock::now() - t0);
  const int pages = ex.Hits("/api/v3/klines");

  t0 = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int64_t start = first; start <= now_minute; start += 1000 * kMin) {
    HttpResponse res;
    HttpDo(e.rest,
           HttpRequest{"GET", "/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=1000&startTime=" + std::to_string(start),
                       {}, ""},
           &res);
    bytes += res.body.size();
  }
  double transport = Seconds(std::chrono::steady_clock::now() - t0);
  benchmark::DoNotOptimize(bytes);
  std::printf("exchange sync_year zentrova=%.3f transport=%.3f ratio=%.2f (pages=%d candles=%zu)\n", zentrova, transport,
              transport > 0 ? zentrova / transport : 0.0, pages, series.size());
  ex.Stop();
  return series.size() == static_cast<std::size_t>(kYear + 1) ? 0 : 1;
}
