#pragma once
// The exchange clock, the request-weight limiter and the program's time helpers.
//
// The exchange clock is the server time of the last synchronisation carried forward by the
// local monotonic clock; it reads 0 until the first synchronisation. Every exchange REST
// request calls WeightBinance(weight) before it goes, so that the weights recorded in the
// last 60000 ms of exchange time stay below the exchange's per-minute limit.
//
// All functions are safe to call from any thread. None holds a lock while it sleeps or while
// a request is in flight.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/Http.h"
#include "app/Mutex.h"

namespace zentrova {

// The time sources of the clock: the real ones in the program, a fake one in tests.
class ClockSource {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~ClockSource() = default;
  virtual MonoTime MonotonicNow() = 0;
  // The local wall clock, Unix ms.
  virtual int64_t WallNowMs() = 0;
  // Blocks the calling thread, without using the processor, until MonotonicNow() >= deadline.
  virtual void SleepUntil(MonoTime deadline) = 0;
};

// The system's steady and wall clocks. Lives for the whole process.
ClockSource& RealClock();

// One exchange clock with its limiter. The program has one (TheExchangeClock); tests build
// their own around a fake ClockSource.
class ExchangeClock {
 public:
  struct Hooks {
    // The per-minute request-weight limit; 0 while not yet received.
    std::function<int64_t()> weight_limit;
    // Whether the exchange link is up (it only selects log lines).
    std::function<bool()> link_up;
  };

  // source must outlive the clock.
  ExchangeClock(ClockSource* source, Hooks hooks);
  ExchangeClock(const ExchangeClock&) = delete;
  ExchangeClock& operator=(const ExchangeClock&) = delete;

  // Exchange time, Unix ms; 0 (with its log lines) while unsynchronised.
  int64_t CurrentTimestamp();
  bool Synchronised();
  // Asks the exchange for its time (GET /api/v3/time, weight 1) and synchronises on a usable
  // reply. On any failure the previous synchronisation stays.
  void GetServerTime();
  // Replaces the synchronisation pair: server time server_ms (> 0) seen at monotonic instant at.
  void Synchronise(int64_t server_ms, ClockSource::MonoTime at);
  // Returns when a request of this weight may go (see the file comment), and never while the
  // exchange holds requests back (HeldFor).
  void WeightBinance(int weight);

  // What an exchange reply tells the limiter: after a 429 or a 418 no request goes until its
  // Retry-After (seconds) has passed; X-MBX-USED-WEIGHT-1M, the exchange's own count of the
  // weight this address used in the last minute (other programs' requests included), is
  // honoured by WeightBinance as if that weight had been recorded when the reply came.
  void TakeReply(const HttpResponse& reply);
  // How much longer requests are held back after a 429 or a 418; 0 when they are not.
  std::chrono::milliseconds HeldFor();
  // Blocks while the exchange holds requests back. False when the calling thread's
  // HoldInterrupt ended the wait first (the hold still stands).
  bool AwaitHold();
  // One exchange request: waits out any hold, sends it (HttpDo) and takes its reply. A wait the
  // thread's HoldInterrupt ended sends nothing: Cancelled.
  Status Send(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out,
              const HttpTimeouts& timeouts);

  ClockSource& source() { return *source_; }

 private:
  ClockSource* source_;
  Hooks hooks_;

  SharedMutex sync_mu_;
  int64_t server_ms_ GUARDED_BY(sync_mu_) = 0;  // 0: unsynchronised
  ClockSource::MonoTime sync_at_ GUARDED_BY(sync_mu_){};

  Mutex weights_mu_;
  std::map<int64_t, int64_t> weights_ GUARDED_BY(weights_mu_);  // exchange time (Unix ms) -> summed weight
  // The exchange's last own count and the exchange time it came at (0: none).
  int64_t reported_used_ GUARDED_BY(weights_mu_) = 0;
  int64_t reported_at_ GUARDED_BY(weights_mu_) = 0;
  ClockSource::MonoTime held_until_ GUARDED_BY(weights_mu_){};
};

// While it lives, the waits of this thread for a hold end (at most 100 ms of the clock after it
// turns true) once stop says so: a job that can be stopped is not kept for a whole Retry-After.
// Not shared between threads; nests (the innermost counts).
class HoldInterrupt {
 public:
  explicit HoldInterrupt(std::function<bool()> stop);
  ~HoldInterrupt();
  HoldInterrupt(const HoldInterrupt&) = delete;
  HoldInterrupt& operator=(const HoldInterrupt&) = delete;

 private:
  std::function<bool()> stop_;
  HoldInterrupt* outer_;
  friend class ExchangeClock;
};

// The program's exchange clock, on the real time sources. Never destroyed.
ExchangeClock& TheExchangeClock();

// Installed by the exchange link: whether it is up. Absent: taken as down.
void SetClockLinkStatusHook(std::function<bool()> link_up);

// Exchange times (Unix ms) the program believes: from 2017, the exchange's first year, to 2100.
// A time outside comes from a faulty or hostile peer, and arithmetic on it may overflow.
inline constexpr int64_t kEarliestExchangeTime = 1483228800000;  // 2017-01-01 00:00 UTC
inline constexpr int64_t kLatestExchangeTime = 4102444800000;    // 2100-01-01 00:00 UTC

// The program's exchange clock (TheExchangeClock()).
int64_t CurrentTimestamp();
void GetServerTime();
void WeightBinance(int weight);
Status ExchangeSend(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out,
                    const HttpTimeouts& timeouts);

// The local wall clock, Unix ms.
int64_t GetCurrentTimeUnix_ms();

// ms after the Unix epoch as local time "YYYY.MM.DD hh:mm:ss".
std::string UnixToTime(int64_t ms);

// A span of ms as text, largest unit first: "1h2m3.5s", "2m0s", "45s", "1.5s", "5ms", "0s";
// negative spans get a leading "-".
std::string UnixToDuration(int64_t ms);

}  // namespace zentrova
