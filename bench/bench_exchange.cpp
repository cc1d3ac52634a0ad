// One year of one-minute history (526 pages) synchronised from the loopback exchange over TLS,
// side by side with a bare client loop that only receives the same pages on one kept-alive
// connection (the limit a user would see), in fifteen rounds.
//   exchange sync_year zentrova=<s> transport=<s> ratio=<zentrova/transport> connections=<n>
// from the round of median ratio: the two sides of a round run back to back, so they share the
// machine's state, and the median leaves out the rounds another load hit (each side's best
// round follows); connections: how many the sync's page requests came on (the most in any round).
// A stream kline frame carrying 10,000 and 100,000 members besides its own, through the kline
// handler; the ratio of the two times is ~10 when decoding is linear.
//   exchange kline_frame members=10000 ms=<t> members=100000 ms=<t> ratio=<t100k/t10k>
// The link's redials while every stream is cut right after its dial, on the shipped timings:
// 30 minutes of the link's clock, a fake one driven from one pause to the next so that it runs
// in seconds; beside it the same cut with no pauses between redials, on the real clock (without
// pauses nothing waits on a clock), over 60 dials: each redial then follows as soon as the last
// link's set-up is over. steady: dials per minute over the last ten
// minutes; ratio: no_pause / steady.
//   exchange redial_cut dials_per_min=<n> first_minute=<n> steady=<n> cap_s=26 no_pause=<n> ratio=<n>
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Http.h"
#include "app/Log.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeStream.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

namespace {

constexpr int64_t kMin = 60000;
constexpr int64_t kYear = 525600;
// Enough rounds for the median to leave out the ones another load hit.
constexpr int kRounds = 15;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bare loop: one connection, verified as the program's are, then the same pages, each
// received whole and dropped. Returns the bytes received; throws what Beast throws.
std::size_t BareLoop(const HttpEndpoint& rest, const std::string& symbol, int64_t first, int64_t now_minute) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  if (!TlsClientSetup(stream.native_handle(), rest).ok()) throw std::runtime_error("tls set-up");
  asio::ip::tcp::resolver resolver(ioc);
  beast::get_lowest_layer(stream).connect(resolver.resolve(rest.host, std::to_string(rest.port)));
  stream.handshake(asio::ssl::stream_base::client);
  const std::string host = rest.host + ":" + std::to_string(rest.port);
  std::size_t bytes = 0;
  beast::flat_buffer buffer;
  for (int64_t start = first; start <= now_minute; start += 1000 * kMin) {
    http::request<http::empty_body> req{
        http::verb::get,
        "/api/v3/klines?symbol=" + symbol + "&interval=1m&limit=1000&startTime=" + std::to_string(start), 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    bytes += res.body().size();
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return bytes;
}

// Time of the bare loop; 0 when it failed.
double TransportSeconds(const HttpEndpoint& rest, const std::string& symbol, int64_t first, int64_t now_minute) {
  auto t0 = std::chrono::steady_clock::now();
  try {
    benchmark::DoNotOptimize(BareLoop(rest, symbol, first, now_minute));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transport loop: %s\n", e.what());
    return 0;
  }
  return Seconds(std::chrono::steady_clock::now() - t0);
}

std::string KlineFrame(int extra) {
  std::string s =
      R"({"e":"kline","E":1700000000000,"s":"BTCUSDT","k":{"t":1700000000000,"T":1700000059999,"s":"BTCUSDT",)"
      R"("i":"1m","f":1,"L":2,"o":"1.0","c":"1.5","h":"2.0","l":"0.5","v":"10.0","n":2,"x":false,"q":"15.0",)"
      R"("V":"5.0","Q":"7.5","B":"0"})";
  char member[40];
  for (int i = 0; i < extra; ++i) {
    std::snprintf(member, sizeof member, ",\"extra%08d\":%d", i, i);
    s += member;
  }
  return s + "}";
}

// Best of three runs of the kline handler over the frame, in ms.
double KlineFrameMs(const std::string& frame) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(WSKline(frame));
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// As the link's tests have it: never the same reading twice, so that what the link does after a
// notice was stamped is stamped later.
class SteppingFakeClock : public FakeClock {
 public:
  MonoTime MonotonicNow() override {
    Advance(std::chrono::nanoseconds(1));
    return FakeClock::MonotonicNow();
  }
};

constexpr auto kNoRedial = std::chrono::steady_clock::time_point::max();

// Cuts each stream as soon as the link has it up. With a clock, moves it on to each
// deferred redial until `span` of it has passed; without one, runs until `dials` dials. Returns
// the time of each dial after the first (on the clock given, else the real one); empty when the
// link stopped dialling.
std::vector<std::chrono::duration<double>> RedialsWhileCut(FakeStream& fs, SteppingFakeClock* clock,
                                                           std::chrono::minutes span, int dials) {
  using namespace std::chrono_literals;
  auto now = [clock] { return clock ? clock->MonotonicNow() : std::chrono::steady_clock::now(); };
  std::vector<std::chrono::duration<double>> at;
  SetConnectBinanceMode(true);
  WebSocketConnectBinance();
  if (!fs.WaitAccepted(1, 60s)) return {};
  const auto start = now();
  for (;;) {
    const int accepted = fs.Accepted();
    // Cut once the link has it up: a cut within the handshake would be a failed dial instead. The
    // link may have lost it already (it closes it on a failed write).
    if (!WaitFor([&] { return GetConnectBinanceStatus() || LinkRedialDueForTest() != kNoRedial; }, 60s)) return {};
    if (!WaitFor([&] { return !GetConnectBinanceStatus() || fs.DropTcp(); }, 60s)) return {};
    if (!WaitFor([&] { return fs.Accepted() > accepted || LinkRedialDueForTest() != kNoRedial; }, 60s)) return {};
    if (fs.Accepted() == accepted && clock) {
      const auto due = LinkRedialDueForTest();
      if (due != kNoRedial && due > clock->MonotonicNow()) clock->Advance(due - clock->MonotonicNow() + 1ms);
      WakeLinkSupervisorForTest();
    }
    if (!fs.WaitAccepted(accepted + 1, 60s)) return {};
    at.push_back(now() - start);
    if (clock ? at.back() >= span : static_cast<int>(at.size()) >= dials) break;
  }
  SetConnectBinanceMode(false);
  ResetLinkForTest();
  return at;
}

struct Round {
  double zentrova = 0;
  double transport = 0;
  int connections = 0;
  double ratio() const { return transport > 0 ? zentrova / transport : 0.0; }
};

}  // namespace

}  // namespace zentrova

int main() {
  using namespace zentrova;
  TempDir dir("zentrova-bench-exchange");
  ScopedChdir cd(dir.path());
  FakeExchange ex(dir.path() / "ca");
  const int64_t now_minute = FakeNowMs() / kMin * kMin;
  const int64_t first = now_minute - kYear * kMin;
  ex.SetServerTime(now_minute + 30000);
  // One symbol per round, so every round syncs into an empty store.
  std::vector<std::string> symbols;
  for (int r = 0; r < kRounds; ++r) symbols.push_back("R" + std::to_string(10 + r) + "USDT");
  for (const auto& s : symbols) ex.SetKlines(s, {.first_open = first});
  Endpoints e = DefaultEndpoints();
  e.rest = ex.RestEndpoint();
  SetEndpoints(e);
  SetConnectBinanceMode(true);
  SetRequestWeightMin(0);  // the weight limit disabled
  TheExchangeClock().Synchronise(now_minute + 30000, RealClock().MonotonicNow());
  LogSetObserver([](const std::string&) {});

  {
    const double small = KlineFrameMs(KlineFrame(10000));
    const double large = KlineFrameMs(KlineFrame(100000));
    std::printf("exchange kline_frame members=10000 ms=%.1f members=100000 ms=%.1f ratio=%.1f\n", small, large,
                small > 0 ? large / small : 0.0);
  }

  {
    FakeStream fs(ex);
    Endpoints se = e;
    se.stream = fs.Endpoint();
    SetEndpoints(se);
    Streams.Init();
    InitChangedBDPriceChan();
    PriceHub.Init();
    InitConnectBinanceQueues();
    SetLinkNotificationHooks([] {}, [](const std::string&) {});
    // No pauses: the old redials, each at once.
    ResetLinkForTest();
    LinkTimings none;
    none.redial_pause_ms = 0;
    SetLinkTimings(none);
    const auto fast = RedialsWhileCut(fs, nullptr, std::chrono::minutes(0), 60);
    // The shipped timings on the fake clock.
    SetLinkTimings(LinkTimings{});
    SteppingFakeClock clock;
    SetLinkClock(&clock);
    constexpr int kSpanMin = 30;
    const auto paced = RedialsWhileCut(fs, &clock, std::chrono::minutes(kSpanMin), 0);
    SetLinkNotificationHooks(nullptr, nullptr);
    SetEndpoints(e);
    SetConnectBinanceMode(true);
    if (fast.empty() || paced.empty()) {
      std::fprintf(stderr, "redial_cut: the link stopped dialling\n");
      return 1;
    }
    const double no_pause = fast.size() / (fast.back().count() / 60);
    int first_minute = 1, last_ten = 0;  // the first dial came at 0
    for (const auto& t : paced) {
      first_minute += t.count() < 60;
      last_ten += t.count() >= (kSpanMin - 10) * 60.0;
    }
    const double steady = last_ten / 10.0;
    std::printf("exchange redial_cut dials_per_min=%.1f first_minute=%d steady=%.1f cap_s=%d no_pause=%.0f ratio=%.0f\n",
                (paced.size() + 1) / (paced.back().count() / 60), first_minute, steady,
                LinkTimings{}.redial_pause_max_ms / 1000, no_pause, steady > 0 ? no_pause / steady : 0.0);
  }

  // The first pages of a process run slower on both sides (allocator arenas, the first
  // handshake): a short untimed sync and loop come before the rounds.
  const int64_t warm_first = now_minute - 100 * 1000 * kMin;
  ex.SetKlines("WARMUSDT", {.first_open = warm_first});
  BDPriceUpdate("WARMUSDT");
  TransportSeconds(e.rest, "WARMUSDT", warm_first, now_minute);

  // The machine is shared: rounds alternate which side goes first.
  std::vector<Round> rounds;
  bool sizes_ok = true;
  int pages = 0;
  for (std::size_t r = 0; r < symbols.size(); ++r) {
    Round round;
    auto sync = [&] {
      const std::size_t requests_before = ex.server().Requests().size();
      auto t0 = std::chrono::steady_clock::now();
      auto series = BDPriceUpdate(symbols[r]);
      round.zentrova = Seconds(std::chrono::steady_clock::now() - t0);
      sizes_ok = sizes_ok && series.size() == static_cast<std::size_t>(kYear + 1);
      const std::vector<FakeRequest> requests = ex.server().Requests();
      std::set<int> connections;
      pages = 0;
      for (std::size_t i = requests_before; i < requests.size(); ++i) {
        if (requests[i].path != "/api/v3/klines") continue;
        connections.insert(requests[i].connection);
        ++pages;
      }
      round.connections = static_cast<int>(connections.size());
    };
    if (r % 2 == 0) {
      sync();
      round.transport = TransportSeconds(e.rest, symbols[r], first, now_minute);
    } else {
      round.transport = TransportSeconds(e.rest, symbols[r], first, now_minute);
      sync();
    }
    sizes_ok = sizes_ok && round.transport > 0;
    std::printf("exchange sync_year round %zu zentrova=%.3f transport=%.3f ratio=%.2f connections=%d\n", r + 1,
                round.zentrova, round.transport, round.ratio(), round.connections);
    rounds.push_back(round);
  }
  Round best = rounds.front();
  for (const Round& r : rounds) {
    best.zentrova = std::min(best.zentrova, r.zentrova);
    best.transport = std::min(best.transport, r.transport);
    best.connections = std::max(best.connections, r.connections);
  }
  std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
  const Round& median = rounds[rounds.size() / 2];
  std::printf("exchange sync_year zentrova=%.3f transport=%.3f ratio=%.2f connections=%d\n", median.zentrova,
              median.transport, median.ratio(), best.connections);
  std::printf("exchange sync_year (the median round; best of each side zentrova=%.3f transport=%.3f ratio=%.2f; "
              "pages=%d candles=%lld)\n",
              best.zentrova, best.transport, best.ratio(), pages, static_cast<long long>(kYear + 1));
  ex.Stop();
  return sizes_ok ? 0 : 1;
}
