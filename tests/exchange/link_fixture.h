#pragma once
// The exchange link against the fake exchange's stream, with test-sized constants: the link,
// Streams and the live-candle queue are process-wide, so every test starts from their reset.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Clock.h"
#include "app/Endpoints.h"
#include "exchange/LWebSocket.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeStream.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

using namespace std::chrono_literals;

// Events of the status notification and of the fake, in the order they happened.
class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int Count(const std::string& e) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};


inline int CountLines(const LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// A fake clock that, like the real one, never reads the same twice in a row: what the link does
// after a notice was stamped is stamped later, so a stale notice stays older than the redial.
class SteppingFakeClock : public FakeClock {
 public:
  MonoTime MonotonicNow() override {
    Advance(1ns);
    return FakeClock::MonotonicNow();
  }
};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : chdir_(dir_.path()), ex_(dir_.path() / "ca"), fs_(ex_) {}

  void SetUp() override {
    ResetLinkForTest();
    Streams.Init();
    InitChangedBDPriceChan();
    while (ChangedBDPriceChan->TryReceive()) {
    }
    PriceHub.Init();
    InitConnectBinanceQueues();
    Endpoints e = DefaultEndpoints();
    e.rest = ex_.RestEndpoint();
    e.stream = fs_.Endpoint();
    SetEndpoints(e);
    LinkTimings t;
    t.check_period_ms = 600;
    t.ping_budget_ms = 600;
    t.handshake_timeout_ms = 3000;
    t.redial_pause_ms = 0;  // the back-off has tests of its own
    SetLinkTimings(t);
    SetLinkNotificationHooks([this] { events_.Add("InitAppConn"); },
                             [this](const std::string& mode) { events_.Add("BotStart " + mode); });
    fs_.OnRequest([this](const StreamRequest& r) { events_.Add("fake " + r.method); });
  }

  void TearDown() override {
    fs_.OnRequest(nullptr);
    ResetLinkForTest();
    SetLinkNotificationHooks(nullptr, nullptr);
    SetEndpoints(DefaultEndpoints());
    SetStreamsPollPeriodForTest(100);
    Streams.Init();
  }

  // Online start; true when the link is up once WebSocketConnectBinance has returned.
  bool StartOnline() {
    SetConnectBinanceMode(true);
    WebSocketConnectBinance();
    return GetConnectBinanceStatus();
  }

  // The link on the test's clock from here on (ResetLinkForTest brings back the real one).
  void UseFakeClock() { SetLinkClock(&clock_); }

  // Moves the link's clock on by d; true once the supervisor has handled that time: every check
  // that came due, and every event sent to it before.
  bool Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    const auto to = clock_.MonotonicNow();
    WakeLinkSupervisorForTest();
    return WaitFor([&] { return LinkSupervisorReachedForTest() >= to; }, 60s);
  }

  // Advance in steps shorter than a check period, so that each period that passes can bring
  // its own check.
  bool AdvanceInSteps(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    for (auto done = 0ms; done < total; done += step)
      if (!Advance(step)) return false;
    return true;
  }

  static std::string Stream(const std::string& lower_symbol) { return lower_symbol + "@kline_1m"; }

  // The requests of one connection.
  std::vector<StreamRequest> RequestsOf(int conn) const {
    std::vector<StreamRequest> out;
    for (auto& r : fs_.Requests())
      if (r.conn == conn) out.push_back(r);
    return out;
  }

  SteppingFakeClock clock_;  // declared first: it outlives every use by the link
  TempDir dir_;
  ScopedChdir chdir_;
  FakeExchange ex_;
  FakeStream fs_;
  EventLog events_;
};

}  // namespace zentrova
