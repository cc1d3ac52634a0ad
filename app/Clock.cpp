#include "app/Clock.h"

#include <time.h>

#include <algorithm>
#include <cctype>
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
// A 429 or 418 without a usable Retry-After holds requests for one weight window; a longer
// hold than the exchange's longest ban (three days) is not believed.
constexpr int64_t kDefaultHoldMs = kWeightWindowMs;
constexpr int64_t kMaxHoldMs = 3 * 86400000LL;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A header's value as a whole non-negative decimal; -1 when absent or not such a number.
int64_t HeaderNumber(const HttpResponse& reply, std::string_view name) {
  for (const auto& [k, v] : reply.headers) {
    if (!SameName(k, name)) continue;
    std::string_view t = v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.empty() || t.size() > 12) return -1;
    int64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return -1;
}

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
  Status s = Send(rest, request, &response, HttpTimeouts{});
  if (!s.ok() && !response.body_failed) {
    LOG("ОШИБКА!!!  (Отсутствие интернета) Get запроса на сайт Binance. Адресс : {}", HttpUrl(rest, request.target));
    LOG("{}", s.message());
    return;
  }
  // A body cut off is judged by what of it came: it rarely holds a usable time.
  if (!s.ok()) LOG("{}", s.message());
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

void ExchangeClock::TakeReply(const HttpResponse& reply) {
  const int64_t used = HeaderNumber(reply, "X-MBX-USED-WEIGHT-1M");
  if (used >= 0) {
    // Unsynchronised, the limiter does not pace at all; the count has no time to stand at.
    int64_t t = Synchronised() ? CurrentTimestamp() : 0;
    if (t != 0) {
      MutexLock lock(weights_mu_);
      if (t >= reported_at_) {
        reported_at_ = t;
        reported_used_ = used;
      }
    }
  }
  if (reply.status != 429 && reply.status != 418) return;
  const int64_t secs = HeaderNumber(reply, "Retry-After");
  const int64_t hold_ms = secs < 0 ? kDefaultHoldMs : std::min(secs * 1000, kMaxHoldMs);
  const ClockSource::MonoTime until = source_->MonotonicNow() + std::chrono::milliseconds(hold_ms);
  {
    MutexLock lock(weights_mu_);
    held_until_ = std::max(held_until_, until);
  }
  LOG("ОШИБКА!!! Биржа ограничила запросы (HTTP {}): следующий запрос не раньше чем через {}.", reply.status,
      UnixToDuration(hold_ms));
}

std::chrono::milliseconds ExchangeClock::HeldFor() {
  ClockSource::MonoTime until;
  {
    MutexLock lock(weights_mu_);
    until = held_until_;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - source_->MonotonicNow());
  return std::max(left, std::chrono::milliseconds(0));
}

namespace {
thread_local HoldInterrupt* t_hold_interrupt = nullptr;
constexpr auto kHoldInterruptStep = std::chrono::milliseconds(100);
}  // namespace

HoldInterrupt::HoldInterrupt(std::function<bool()> stop) : stop_(std::move(stop)), outer_(t_hold_interrupt) {
  t_hold_interrupt = this;
}

HoldInterrupt::~HoldInterrupt() { t_hold_interrupt = outer_; }

bool ExchangeClock::AwaitHold() {
  const HoldInterrupt* interrupt = t_hold_interrupt;
  bool told = false;
  for (;;) {
    const std::chrono::milliseconds left = HeldFor();
    if (left.count() <= 0) return true;
    if (interrupt != nullptr && interrupt->stop_()) {
      LOG("   Запрос к бирже отменен: работа остановлена, ограничение биржи еще {}", UnixToDuration(left.count()));
      return false;
    }
    if (!told) LOG("   Запрос к бирже ждет снятия ограничения: еще {}", UnixToDuration(left.count()));
    told = true;
    // A longer hold taken meanwhile is met by the next pass.
    source_->SleepUntil(source_->MonotonicNow() + (interrupt != nullptr ? std::min(left, kHoldInterruptStep) : left));
  }
}

Status ExchangeClock::Send(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out,
                           const HttpTimeouts& timeouts) {
  if (!AwaitHold()) return Status::Cancelled("request not sent: stopped while the exchange held requests back");
  Status s = HttpDo(endpoint, request, out, timeouts);
  TakeReply(*out);
  return s;
}

void ExchangeClock::WeightBinance(int weight) {
  // Stopped during a hold: the request's own Send refuses it.
  if (!AwaitHold()) return;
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
      int64_t own = 0;
      for (const auto& [ts, w] : weights_) own += w;
      // The exchange's count holds what it saw up to its reply; what was recorded after adds
      // (in the same millisecond too: which came first is not known).
      int64_t reported = 0;
      const bool report_live = reported_at_ != 0 && reported_at_ >= c - kWeightWindowMs;
      if (report_live) {
        reported = reported_used_;
        for (auto it = weights_.lower_bound(reported_at_); it != weights_.end(); ++it) reported += it->second;
      }
      if (std::max(own, reported) < limit) return;
      if (own >= limit) {
        // The earliest exchange time at which enough of the oldest entries have left the window.
        int64_t rest = own;
        for (const auto& [ts, w] : weights_) {
          rest -= w;
          if (rest < limit) {
            wait_ms = ts + kWeightWindowMs + 1 - c;
            break;
          }
        }
      } else {
        wait_ms = reported_at_ + kWeightWindowMs + 1 - c;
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
Status ExchangeSend(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out,
                    const HttpTimeouts& timeouts) {
  return TheExchangeClock().Send(endpoint, request, out, timeouts);
}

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
