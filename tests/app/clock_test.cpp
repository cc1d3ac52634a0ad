#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/DeepJson.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

namespace {

using namespace std::chrono_literals;

struct Rig {
  FakeClock fake;
  std::atomic<int64_t> limit{0};
  std::atomic<bool> link{false};
  ExchangeClock clock{&fake, ExchangeClock::Hooks{.weight_limit = [this] { return limit.load(); },
                                                  .link_up = [this] { return link.load(); }}};
  static constexpr int64_t kT = 1700000000000;
  void Sync() { clock.Synchronise(kT, fake.MonotonicNow()); }
};

// Runs WeightBinance(weight) on its own thread; Done() tells whether it has returned.
class Request {
 public:
  Request(ExchangeClock& c, int weight) : thread_([&c, weight, this] {
    c.WeightBinance(weight);
    done_ = true;
  }) {}
  ~Request() { thread_.join(); }
  bool Done() const { return done_; }
  // Waits up to a minute of real time for the request to return.
  bool AwaitDone() {
    return WaitFor([this] { return Done(); }, 60s);
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ScopedRest {
 public:
  explicit ScopedRest(uint16_t port) : saved_(GetEndpoints()) {
    Endpoints e = saved_;
    e.rest = HttpEndpoint{"http", "127.0.0.1", port, ""};
    SetEndpoints(e);
  }
  ~ScopedRest() { SetEndpoints(saved_); }

 private:
  Endpoints saved_;
};

}  // namespace

TEST(ExchangeClock, UnsynchronisedReadsZeroWithItsLogLines) {
  Rig r;
  LogCapture log;
  EXPECT_EQ(r.clock.CurrentTimestamp(), 0);
  EXPECT_TRUE(log.Contains("   Время не синхронизировано с сервером."));
  EXPECT_FALSE(log.Contains("ОШИБКА!!!  Время не синхронизировано с сервером."));
  r.link = true;
  EXPECT_EQ(r.clock.CurrentTimestamp(), 0);
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Время не синхронизировано с сервером."));
  EXPECT_FALSE(r.clock.Synchronised());
}

TEST(ExchangeClock, RunsOnMonotonicTimeNotWallTime) {
  Rig r;
  r.Sync();
  EXPECT_EQ(r.clock.CurrentTimestamp(), Rig::kT);
  r.fake.Advance(2500ms);
  r.fake.JumpWall(-3600000);
  EXPECT_EQ(r.clock.CurrentTimestamp(), Rig::kT + 2500);
  r.fake.Advance(999999ns);  // whole milliseconds only
  EXPECT_EQ(r.clock.CurrentTimestamp(), Rig::kT + 2500);
  r.fake.Advance(1ns);
  EXPECT_EQ(r.clock.CurrentTimestamp(), Rig::kT + 2501);
}

TEST(WeightLimiter, WaitsUntilTheMinuteWindowHasRoom) {
  struct Case {
    int weight;
    bool waits;
  };
  for (Case c : {Case{4, false}, Case{5, true}}) {
    Rig r;
    r.limit = 1200;
    r.Sync();
    r.clock.WeightBinance(1000);
    r.clock.WeightBinance(195);
    r.fake.Advance(30s);
    Request req(r.clock, c.weight);
    if (!c.waits) {
      EXPECT_TRUE(req.AwaitDone()) << c.weight;
      EXPECT_EQ(r.fake.sleeps(), 0);
      continue;
    }
    ASSERT_TRUE(r.fake.AwaitSleepers(1));
    int n = r.fake.sleeps();
    r.fake.Advance(29s);
    ASSERT_TRUE(r.fake.AwaitSleepsAbove(n));
    EXPECT_FALSE(req.Done());
    // The old entries leave the window once they are more than 60000 ms old.
    n = r.fake.sleeps();
    r.fake.Advance(1000ms);
    ASSERT_TRUE(r.fake.AwaitSleepsAbove(n));
    EXPECT_FALSE(req.Done());
    r.fake.Advance(1ms);
    EXPECT_TRUE(req.AwaitDone());
    // It slept until the window had room, not in a busy loop.
    EXPECT_LE(r.fake.sleeps(), 40);
  }
}

TEST(WeightLimiter, SameMillisecondWeightsAddUp) {
  Rig r;
  r.limit = 10;
  r.Sync();
  r.clock.WeightBinance(5);
  r.clock.WeightBinance(4);  // same millisecond: 9 in the window
  Request req(r.clock, 1);   // 10: must wait
  ASSERT_TRUE(r.fake.AwaitSleepers(1));
  EXPECT_FALSE(req.Done());
  r.fake.Advance(60001ms);
  EXPECT_TRUE(req.AwaitDone());
}

TEST(WeightLimiter, OwnWeightAtTheLimitWaitsForItsOwnEntry) {
  Rig r;
  r.limit = 10;
  r.Sync();
  Request req(r.clock, 10);
  ASSERT_TRUE(r.fake.AwaitSleepers(1));
  int n = r.fake.sleeps();
  r.fake.Advance(60000ms);
  ASSERT_TRUE(r.fake.AwaitSleepsAbove(n));
  EXPECT_FALSE(req.Done());
  r.fake.Advance(1ms);
  EXPECT_TRUE(req.AwaitDone());
}

TEST(WeightLimiter, NoLimitRecordsWithoutWaitingAndNoClockRecordsNothing) {
  Rig r;
  LogCapture log;
  r.limit = 10;
  r.link = true;
  // Unsynchronised: neither paced nor recorded.
  r.clock.WeightBinance(100);
  EXPECT_TRUE(log.Contains("   Вес запросов не контролируется, нет синхронизации с часами сервера."));
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Вес не контролируется, нет синхронизации с часами сервера."));
  r.Sync();
  r.clock.WeightBinance(9);  // the 100 above was not recorded
  // Limit 0: recorded, never waits.
  r.limit = 0;
  for (int i = 0; i < 50; ++i) r.clock.WeightBinance(20);
  EXPECT_EQ(r.fake.sleeps(), 0);
  // Those weights count once a limit is known.
  r.limit = 1000;
  Request req(r.clock, 1);
  ASSERT_TRUE(r.fake.AwaitSleepers(1));
  r.fake.Advance(60001ms);
  EXPECT_TRUE(req.AwaitDone());
}

TEST(WeightLimiter, WaitingUsesNoProcessorTime) {
  // Real clocks: the clock is moved 59.7 s ahead after the first request, so the second waits
  // about 300 ms of real time for the first to leave the window.
  std::atomic<int64_t> limit{10};
  ExchangeClock clock(&RealClock(), ExchangeClock::Hooks{.weight_limit = [&] { return limit.load(); },
                                                         .link_up = [] { return false; }});
  clock.Synchronise(Rig::kT, RealClock().MonotonicNow());
  clock.WeightBinance(6);
  clock.Synchronise(Rig::kT + 59700, RealClock().MonotonicNow());
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  auto t0 = std::chrono::steady_clock::now();
  clock.WeightBinance(6);
  auto waited = std::chrono::steady_clock::now() - t0;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(cpu_ms, 30.0) << "waited " << std::chrono::duration<double>(waited).count() << " s";
}

TEST(GetServerTime, SynchronisesFromTheTimeEndpoint) {
  LoopbackHttp server;
  ScopedRest rest(server.port());
  Rig r;
  LogCapture log;
  server.SetBody(R"({"serverTime":1700000000123})");
  r.clock.GetServerTime();
  EXPECT_EQ(r.clock.CurrentTimestamp(), 1700000000123);
  ASSERT_EQ(server.RequestLines().size(), 1u);
  EXPECT_EQ(server.RequestLines()[0], "GET /api/v3/time HTTP/1.1");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Same reply again, now with the local clock in UTC: the line shows the two-digit year.
  r.clock.GetServerTime();
  EXPECT_TRUE(log.Contains("Время синхронизировано с сервером = 23.11.14 22:13:20"));
}

TEST(GetServerTime, AReplyWithoutServerTimeKeepsThePreviousSynchronisation) {
  LoopbackHttp server;
  ScopedRest rest(server.port());
  Rig r;
  // Also times no exchange sends (before 2017, past 2100, where the clock's arithmetic would
  // overflow) and nesting that would overflow the stack of a recursive walk.
  for (const std::string& body :
       {std::string(R"({"code":-1003})"), std::string("<html>busy</html>"),
        std::string(R"({"serverTime":"1700000000123"})"), std::string(R"({"serverTime":0})"),
        std::string(R"({"serverTime":1.7e12})"), std::string(), std::string("[1700000000123]"),
        std::string(R"({"serverTime":1000})"), std::string(R"({"serverTime":9223372036854775807})"),
        std::string(R"({"serverTime":4102444800001})"), R"({"serverTime":)" + NestedLists(100000) + "}",
        R"({"serverTime":)" + NestedObjects(100000) + "}", NestedObjects(100000)}) {
    LogCapture log;
    server.SetBody(body);
    r.clock.GetServerTime();
    EXPECT_FALSE(r.clock.Synchronised()) << body.substr(0, 80);
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  Время не синхронизировано с сервером: ")) << body.substr(0, 80);
    EXPECT_FALSE(log.Contains("Время синхронизировано с сервером =")) << body.substr(0, 80);
    for (const auto& line : log.Lines()) EXPECT_LT(line.size(), 1000u) << line.substr(0, 80);
  }
  server.SetBody(R"({"serverTime":1700000000000})");
  r.clock.GetServerTime();
  r.fake.Advance(1000ms);
  server.SetBody(R"({"msg":"Too many requests"})");
  r.clock.GetServerTime();
  EXPECT_EQ(r.clock.CurrentTimestamp(), 1700000001000);
}

TEST(GetServerTime, OverTlsFromTheFakeExchange) {
  TempDir dir("zentrova-fx");
  FakeExchange fx(dir.path());
  Endpoints saved = GetEndpoints();
  Endpoints e = saved;
  e.rest = fx.RestEndpoint();
  SetEndpoints(e);
  Rig r;
  fx.SetServerTime(1800000000000);
  r.clock.GetServerTime();
  // The fake's clock ran on for the round trip; ours was taken before the request.
  EXPECT_GE(r.clock.CurrentTimestamp(), 1800000000000);
  EXPECT_LT(r.clock.CurrentTimestamp(), 1800000000000 + 5000);
  EXPECT_EQ(fx.Hits("/api/v3/time"), 1);
  // A resynchronisation that gets no serverTime, or no answer, leaves it running on.
  for (FakeExchange::Fault f : {FakeExchange::Fault::kNoServerTime, FakeExchange::Fault::kHtml5xx,
                                FakeExchange::Fault::kErrorObject}) {
    fx.SetServerTime(1900000000000);
    fx.SetFault("/api/v3/time", f);
    r.clock.GetServerTime();
    EXPECT_LT(r.clock.CurrentTimestamp(), 1800000000000 + 5000);
  }
  fx.SetFault("/api/v3/time", FakeExchange::Fault::kNone);
  r.clock.GetServerTime();
  EXPECT_GE(r.clock.CurrentTimestamp(), 1900000000000);
  SetEndpoints(saved);
}

TEST(GetServerTime, IsPacedAsARequestOfWeightOne) {
  LoopbackHttp server;
  ScopedRest rest(server.port());
  server.SetBody(R"({"serverTime":1700000000000})");
  Rig r;
  r.limit = 2;
  r.Sync();
  r.clock.WeightBinance(1);
  std::thread sync([&] { r.clock.GetServerTime(); });
  ASSERT_TRUE(r.fake.AwaitSleepers(1));
  EXPECT_TRUE(server.RequestLines().empty());
  r.fake.Advance(60001ms);
  sync.join();
  EXPECT_EQ(server.RequestLines().size(), 1u);
  EXPECT_EQ(r.clock.CurrentTimestamp(), 1700000000000);
}

TEST(GetServerTime, NoNetworkKeepsTheClock) {
  uint16_t port;
  {
    LoopbackHttp gone;
    port = gone.port();
  }
  ScopedRest rest(port);
  Rig r;
  r.Sync();
  LogCapture log;
  r.clock.GetServerTime();
  EXPECT_TRUE(log.Contains(
      "ОШИБКА!!!  (Отсутствие интернета) Get запроса на сайт Binance. Адресс : http://127.0.0.1:" +
      std::to_string(port) + "/api/v3/time"));
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(r.clock.CurrentTimestamp(), Rig::kT);
}

// A reply cut off in its body: its read error alone is logged (no "no internet" line), and a
// cut reply holds no usable time, so the last synchronisation stays.
TEST(GetServerTime, ABodyCutOffKeepsTheLastSynchronisation) {
  TempDir dir("zentrova-fx");
  FakeExchange fx(dir.path());
  Endpoints saved = GetEndpoints();
  Endpoints e = saved;
  e.rest = fx.RestEndpoint();
  SetEndpoints(e);
  Rig r;
  r.Sync();
  fx.SetFault("/api/v3/time", FakeExchange::Fault::kCutBody);
  LogCapture log;
  r.clock.GetServerTime();
  EXPECT_EQ(r.clock.CurrentTimestamp(), Rig::kT);
  EXPECT_FALSE(log.Contains("Отсутствие интернета")) << log.All();
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Время не синхронизировано с сервером: ")) << log.All();
  EXPECT_FALSE(log.Contains("Время синхронизировано с сервером ="));
  SetEndpoints(saved);
}

HttpResponse Reply(int status, std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse res;
  res.status = status;
  res.headers = std::move(headers);
  return res;
}

// After a 429 or a 418 no request goes before its Retry-After has passed: the limiter holds
// every request, paced or not, synchronised or not. Without a usable Retry-After a minute.
TEST(RequestHold, TooManyOrBannedHoldsEveryRequestForItsRetryAfter) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds hold;
  };
  const std::vector<Case> cases = {
      {429, {{"Retry-After", "30"}}, 30s},
      {418, {{"retry-after", " 120 "}}, 120s},
      {429, {}, 60s},
      {418, {{"Retry-After", "soon"}}, 60s},
      {429, {{"Retry-After", "99999999"}}, 72h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Rig r;
    LogCapture log;
    r.clock.TakeReply(Reply(c.status, c.headers));
    EXPECT_EQ(r.clock.HeldFor(), c.hold);
    EXPECT_TRUE(log.Contains(fmt::format("ОШИБКА!!! Биржа ограничила запросы (HTTP {}): следующий запрос не раньше "
                                         "чем через {}.",
                                         c.status, UnixToDuration(c.hold.count()))))
        << log.All();
    Request req(r.clock, 1);
    ASSERT_TRUE(r.fake.AwaitSleepers(1));
    r.fake.Advance(c.hold - 1ms);
    ASSERT_TRUE(r.fake.AwaitSleepers(1));
    EXPECT_FALSE(req.Done());
    r.fake.Advance(1ms);
    EXPECT_TRUE(req.AwaitDone());
    EXPECT_TRUE(log.Contains("   Запрос к бирже ждет снятия ограничения: еще " + UnixToDuration(c.hold.count())));
    EXPECT_EQ(r.clock.HeldFor(), 0ms);
  }
  // Other statuses hold nothing; a later, shorter hold does not shorten a longer one.
  Rig r;
  for (int status : {200, 400, 403, 500, 503}) r.clock.TakeReply(Reply(status, {{"Retry-After", "30"}}));
  EXPECT_EQ(r.clock.HeldFor(), 0ms);
  r.clock.TakeReply(Reply(418, {{"Retry-After", "300"}}));
  r.clock.TakeReply(Reply(429, {{"Retry-After", "5"}}));
  EXPECT_EQ(r.clock.HeldFor(), 300s);
}

// The exchange's own count of the address's weight (other programs' requests included) paces
// the limiter as if it had been recorded when the reply came: with limit 1200 and 1195 reported,
// a request of weight 5 waits until that count is a minute old, one of 4 goes at once; weight
// recorded after the report adds to it.
TEST(WeightLimiter, TheExchangesUsedWeightIsHonoured) {
  for (int weight : {4, 5}) {
    SCOPED_TRACE(weight);
    Rig r;
    r.limit = 1200;
    r.Sync();
    r.clock.TakeReply(Reply(200, {{"x-mbx-used-weight-1m", "1195"}}));
    r.fake.Advance(30s);
    Request req(r.clock, weight);
    if (weight == 4) {
      EXPECT_TRUE(req.AwaitDone());
      EXPECT_EQ(r.fake.sleeps(), 0);
      continue;
    }
    ASSERT_TRUE(r.fake.AwaitSleepers(1));
    int n = r.fake.sleeps();
    r.fake.Advance(29s);
    ASSERT_TRUE(r.fake.AwaitSleepsAbove(n));
    EXPECT_FALSE(req.Done());
    n = r.fake.sleeps();
    r.fake.Advance(1001ms);
    EXPECT_TRUE(req.AwaitDone());
  }
  // A newer, smaller count replaces the older; own weight after it adds up.
  Rig r;
  r.limit = 1200;
  r.Sync();
  r.clock.TakeReply(Reply(200, {{"X-MBX-USED-WEIGHT-1M", "1199"}}));
  r.fake.Advance(1ms);
  r.clock.TakeReply(Reply(200, {{"X-MBX-USED-WEIGHT-1M", "1000"}}));
  r.fake.Advance(1ms);
  r.clock.WeightBinance(150);
  EXPECT_EQ(r.fake.sleeps(), 0);
  r.fake.Advance(1ms);
  Request req(r.clock, 50);
  ASSERT_TRUE(r.fake.AwaitSleepers(1));
  EXPECT_FALSE(req.Done());
  r.fake.Advance(61s);
  EXPECT_TRUE(req.AwaitDone());
}

TEST(TimeTexts, UnixToTimeIsLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(UnixToTime(0), "1970.01.01 00:00:00");
  EXPECT_EQ(UnixToTime(999), "1970.01.01 00:00:00");
  EXPECT_EQ(UnixToTime(-1), "1969.12.31 23:59:59");
  EXPECT_EQ(UnixToTime(1700000000123), "2023.11.14 22:13:20");
  ::setenv("TZ", "XST-9", 1);  // nine hours east of UTC
  ::tzset();
  EXPECT_EQ(UnixToTime(0), "1970.01.01 09:00:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(TimeTexts, UnixToDuration) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  for (Case c : {Case{0, "0s"}, Case{1, "1ms"}, Case{5, "5ms"}, Case{999, "999ms"}, Case{1000, "1s"},
                 Case{1001, "1.001s"}, Case{1500, "1.5s"}, Case{45000, "45s"}, Case{90000, "1m30s"},
                 Case{120000, "2m0s"}, Case{3600000, "1h0m0s"}, Case{3723500, "1h2m3.5s"},
                 Case{90000000, "25h0m0s"}, Case{-1500, "-1.5s"}, Case{-90000, "-1m30s"},
                 Case{std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
                 Case{std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775807s"}}) {
    EXPECT_EQ(UnixToDuration(c.ms), c.want) << c.ms;
  }
}

TEST(TimeTexts, LocalClockIsUnixMs) {
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int64_t now = GetCurrentTimeUnix_ms();
  int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(TheExchangeClock, PacesByTheProgramsWeightLimit) {
  ExchangeClock& clock = TheExchangeClock();
  LogCapture log;
  // Unsynchronised: neither waits nor records, whatever the limit.
  SetRequestWeightMin(10);
  WeightBinance(6);
  EXPECT_TRUE(log.Contains("   Вес запросов не контролируется, нет синхронизации с часами сервера."));
  EXPECT_EQ(CurrentTimestamp(), 0);
  // Synchronised, with the limit start-up stored: the second request waits for the first to
  // leave the window (the clock is moved 59.8 s ahead so that takes about 200 ms).
  clock.Synchronise(Rig::kT, RealClock().MonotonicNow());
  WeightBinance(6);
  clock.Synchronise(Rig::kT + 59800, RealClock().MonotonicNow());
  auto t0 = std::chrono::steady_clock::now();
  WeightBinance(6);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // Limit 0: no waiting (under the limit of 10 each of these would wait about a whole minute).
  SetRequestWeightMin(0);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) WeightBinance(6);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace zentrova
