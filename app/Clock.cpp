#include "app/Clock.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/AppState.h"
#include "app/Endpoints.h"
#include "app/Http.h"
#include "app/Json.h"
#include "app/Log.h"
#include "app/Platform.h"

namespace zentrova {

namespace {

class SystemClockSource final : public ClockSource {
 public:
  // The Env's clock, so that the program reads the monotonic time in one place.
  MonoTime MonotonicNow() override { return MonoTime(std::chrono::nanoseconds(RealEnv()->NowNs())); }
  int64_t WallNowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void SleepUntil(MonoTime deadline) override { std::this_thread::sleep_until(deadline); }
};

// The window of the exchange's per-minute weight limit, in ms of exchange time.
constexpr int64_t kWeightWindowMs = 60000;
// A waiting request re-checks at least this often, so a resynchronised clock or a new limit
// takes effect soon.
constexpr int64_t kMaxWeightSleepMs = 1000;

Mutex link_hook_mu;
std::function<bool()> link_hook GUARDED_BY(link_hook_mu);

bool LinkUp() {
  std::function<bool()> fn;
  {
    MutexLock lock(link_hook_mu);
    fn = link_hook;
  }
  return fn && fn();
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool LocalTime(int64_t ms, std::tm* tm) {
  time_t secs = static_cast<time_t>(FloorDiv(ms, 1000));
  return localtime_r(&secs, tm) != nullptr;
}

// v / 10^prec with its fraction, trailing zeros dropped: (1500, 3) -> "1.5".
std::string WithFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return s;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return s + "." + digits;
}

}  // namespace

ClockSource& RealClock() {
  static SystemClockSource* clock = new SystemClockSource();
  return *clock;
}

ExchangeClock::ExchangeClock(ClockSource* source, Hooks hooks) : source_(source), hooks_(std::move(hooks)) {}

int64_t ExchangeClock::CurrentTimestamp() {
  int64_t server_ms;
  ClockSource::MonoTime at;
  {
    ReaderLock lock(sync_mu_);
    server_ms = server_ms_;
    at = sync_at_;
  }
  if (server_ms != 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(source_->MonotonicNow() - at).count();
    return server_ms + elapsed / 1000000;
  }
  LOG("   Время не синхронизировано с сервером.");
  if (hooks_.link_up && hooks_.link_up()) LOG("ОШИБКА!!!  Время не синхронизировано с сервером.");
  return 0;
}

bool ExchangeClock::Synchronised() {
  ReaderLock lock(sync_mu_);
  return server_ms_ != 0;
}

void ExchangeClock::Synchronise(int64_t server_ms, ClockSource::MonoTime at) {
  if (server_ms <= 0) return;
  WriterLock lock(sync_mu_);
  server_ms_ = server_ms;
  sync_at_ = at;
}

namespace {

// "serverTime" of the time endpoint's reply; false (with the reason) when the reply has no
// usable one.
bool ParseServerTime(const std::string& body, int64_t* ms, std::string* why) {
  nlohmann::json j;
  if (!ParseJson(body, &j).ok()) {
    *why = "ответ не является JSON";
    return false;
  }
  if (!j.is_object() || !j.contains("serverTime")) {
    *why = "в ответе нет serverTime";
    return false;
  }
  const nlohmann::json& t = j["serverTime"];
  bool fits = t.is_number_integer() &&
              !(t.is_number_unsigned() && t.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits || t.get<int64_t>() < kEarliestExchangeTime || t.get<int64_t>() > kLatestExchangeTime) {
    *why = fmt::format("неверное значение serverTime {}", JsonBrief(t));
    return false;
  }
  *ms = t.get<int64_t>();
  return true;
}

}  // namespace

void ExchangeClock::GetServerTime() {
  if (hooks_.weight_limit && hooks_.weight_limit() != 0) WeightBinance(1);
  // Taken before the request: the round trip is not corrected for.
  ClockSource::MonoTime at = source_->MonotonicNow();
  const HttpEndpoint rest = GetEndpoints().rest;
  const HttpRequest request{"GET", "/api/v3/time", {}, ""};
  HttpResponse response;
  Status s = HttpDo(rest, request, &response);
  if (!s.ok()) {
    LOG("ОШИБКА!!!  (Отсутствие интернета) Get запроса на сайт Binance. Адресс : {}", HttpUrl(rest, request.target));
    LOG("{}", s.message());
    return;
  }
  int64_t server_ms = 0;
  std::string why;
  if (!ParseServerTime(response.body, &server_ms, &why)) {
    // The previous synchronisation, if any, stays.
    LOG("ОШИБКА!!!  Время не синхронизировано с сервером: {} (HTTP {})", why, response.status);
    return;
  }
  Synchronise(server_ms, at);
  std::tm tm{};
  LocalTime(server_ms, &tm);
  LOG("Время синхронизировано с сервером = {:02}.{:02}.{:02} {:02}:{:02}:{:02}", tm.tm_year % 100, tm.tm_mon + 1,
      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void ExchangeClock::WeightBinance(int weight) {
  int64_t t = CurrentTimestamp();
  if (t == 0) {
    LOG("   Вес запросов не контролируется, нет синхронизации с часами сервера.");
    if (hooks_.link_up && hooks_.link_up()) LOG("ОШИБКА!!!  Вес не контролируется, нет синхронизации с часами сервера.");
    return;
  }
  {
    MutexLock lock(weights_mu_);
    // Requests recorded in the same millisecond all count.
    weights_[t] += weight;
  }
  if (!hooks_.weight_limit || hooks_.weight_limit() == 0) return;

  for (;;) {
    int64_t c = CurrentTimestamp();
    if (c == 0) return;
    int64_t limit = hooks_.weight_limit();
    if (limit == 0) return;
    int64_t wait_ms = 0;
    {
      MutexLock lock(weights_mu_);
      weights_.erase(weights_.begin(), weights_.lower_bound(c - kWeightWindowMs));
      int64_t sum = 0;
      for (const auto& [ts, w] : weights_) sum += w;
      if (sum < limit) return;
      // The earliest exchange time at which enough of the oldest entries have left the window.
      int64_t rest = sum;
      for (const auto& [ts, w] : weights_) {
        rest -= w;
        if (rest < limit) {
          wait_ms = ts + kWeightWindowMs + 1 - c;
          break;
        }
      }
    }
    wait_ms = std::clamp<int64_t>(wait_ms, 1, kMaxWeightSleepMs);
    source_->SleepUntil(source_->MonotonicNow() + std::chrono::milliseconds(wait_ms));
  }
}

ExchangeClock& TheExchangeClock() {
  static ExchangeClock* clock = new ExchangeClock(&RealClock(), ExchangeClock::Hooks{
                                                                    .weight_limit = [] { return int64_t{GetRequestWeightMin()}; },
                                                                    .link_up = [] { return LinkUp(); },
                                                                });
  return *clock;
}

void SetClockLinkStatusHook(std::function<bool()> link_up) {
  MutexLock lock(link_hook_mu);
  link_hook = std::move(link_up);
}

int64_t CurrentTimestamp() { return TheExchangeClock().CurrentTimestamp(); }
void GetServerTime() { TheExchangeClock().GetServerTime(); }
void WeightBinance(int weight) { TheExchangeClock().WeightBinance(weight); }

int64_t GetCurrentTimeUnix_ms() { return RealClock().WallNowMs(); }

std::string UnixToTime(int64_t ms) {
  std::tm tm{};
  if (!LocalTime(ms, &tm)) return std::string();
  return fmt::format("{:04}.{:02}.{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string UnixToDuration(int64_t ms) {
  // Nanoseconds, as a span is shown; spans beyond about 292 years saturate.
  constexpr int64_t kNsPerMs = 1000000;
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / kNsPerMs;
  bool neg = ms < 0;
  uint64_t abs_ms = neg ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  uint64_t ns = abs_ms > static_cast<uint64_t>(kMaxMs) ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                                       : abs_ms * kNsPerMs;
  constexpr uint64_t kSecond = 1000000000ULL;
  std::string text;
  if (ns == 0) {
    return "0s";
  } else if (ns < kSecond) {
    if (ns < 1000)
      text = std::to_string(ns) + "ns";
    else if (ns < 1000000)
      text = WithFraction(ns, 3) + "µs";
    else
      text = WithFraction(ns, 6) + "ms";
  } else {
    uint64_t secs = ns / kSecond;
    std::string s = WithFraction(ns % (60 * kSecond), 9) + "s";
    if (secs >= 3600)
      text = std::to_string(secs / 3600) + "h" + std::to_string(secs / 60 % 60) + "m" + s;
    else if (secs >= 60)
      text = std::to_string(secs / 60) + "m" + s;
    else
      text = s;
  }
  return neg ? "-" + text : text;
}

}  // namespace zentrova
