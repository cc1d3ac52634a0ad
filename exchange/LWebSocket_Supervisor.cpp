// The exchange link's supervisor: one thread that takes the wanted-mode changes, the liveness
// notices and the check ticker, and checks, dials and redials the link.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "app/Channel.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Log.h"
#include "app/Task.h"
#include "exchange/LWebSocket.h"
#include "exchange/LWebSocket_Internal.h"
#include "exchange/LWebSocket_Transport.h"

namespace zentrova {

using SteadyClock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------------
// The supervisor's state and its one event queue.

struct SupervisorEvent {
  enum Kind { kMode, kNotice, kRun, kWake } kind = kMode;
  bool mode = false;
  LivenessNotice notice{};
  std::function<void()> run{};  // kRun: runs on the supervisor (tests)
};

struct SupervisorState {
  Mutex mu;
  SteadyClock::time_point last_activity GUARDED_BY(mu){};
  SteadyClock::time_point tick_deadline GUARDED_BY(mu){};
  SteadyClock::time_point reached GUARDED_BY(mu) = SteadyClock::time_point::min();
  // The redials' back-off: dials since the link last stayed up, the earliest time of the next
  // one, a deferred dial's time (max: none), and when the current link came up.
  int dials_in_row GUARDED_BY(mu) = 0;
  SteadyClock::time_point dial_not_before GUARDED_BY(mu){};
  SteadyClock::time_point redial_due GUARDED_BY(mu) = SteadyClock::time_point::max();
  std::optional<SteadyClock::time_point> up_since GUARDED_BY(mu);
  std::minstd_rand jitter GUARDED_BY(mu){std::random_device{}()};
  std::mutex check_mu;  // check steps (and the switch to offline) never overlap
  std::once_flag threads_once;
  // Unbounded: the forwarders never wait on it.
  Channel<SupervisorEvent> events{std::numeric_limits<std::size_t>::max()};
};

SupervisorState& Sup() {
  static SupervisorState* s = new SupervisorState();
  return *s;
}

// The clock is read under the lock that swaps it, so a test's clock is never read once it has
// been swapped out (the test may then destroy it).
Mutex g_clock_mu;
ClockSource* g_clock GUARDED_BY(g_clock_mu) = nullptr;  // nullptr: the real clock

// The link's time; *test: the test clock it was read from, nullptr for the real one.
SteadyClock::time_point ReadLinkClock(ClockSource** test) {
  MutexLock lock(g_clock_mu);
  if (test) *test = g_clock;
  return g_clock ? g_clock->MonotonicNow() : RealClock().MonotonicNow();
}

bool IsLinkClock(ClockSource* clock) {
  MutexLock lock(g_clock_mu);
  return g_clock == clock;
}

void SetLastActivityNow() {
  MutexLock lock(Sup().mu);
  Sup().last_activity = LinkNow();
}

void RestartTicker() {
  auto period = std::chrono::milliseconds(GetLinkTimings().check_period_ms);
  MutexLock lock(Sup().mu);
  Sup().tick_deadline = LinkNow() + period;
}

// Whether a dial may go now. A link that went down after staying up long enough starts the
// pauses afresh; a dial that must wait is deferred to its time.
bool RedialAllowed(const LinkTimings& t) {
  const SteadyClock::time_point now = LinkNow();
  MutexLock lock(Sup().mu);
  if (Sup().up_since) {
    if (now - *Sup().up_since >= std::chrono::milliseconds(t.link_stable_ms)) Sup().dials_in_row = 0;
    Sup().up_since.reset();
  }
  if (t.redial_pause_ms <= 0 || now >= Sup().dial_not_before) {
    Sup().redial_due = SteadyClock::time_point::max();
    return true;
  }
  Sup().redial_due = Sup().dial_not_before;
  return false;
}

// After a dial: the earliest time of the next one.
void NoteDial(const LinkTimings& t, bool up) {
  const SteadyClock::time_point now = LinkNow();
  MutexLock lock(Sup().mu);
  const int n = Sup().dials_in_row;
  Sup().dials_in_row = std::min(n + 1, 30);
  if (up) Sup().up_since = now;
  int64_t pause = 0;
  // The first dial after a stable link is followed by a redial at once.
  if (t.redial_pause_ms > 0 && n > 0) {
    pause = std::min<int64_t>(int64_t{t.redial_pause_ms} << std::min(n - 1, 20),
                              std::max(t.redial_pause_max_ms, t.redial_pause_ms));
    // Drawn between half and whole, so that many programs cut at once do not dial in step.
    pause = pause / 2 + static_cast<int64_t>(Sup().jitter() % static_cast<uint64_t>(pause / 2 + 1));
  }
  Sup().dial_not_before = now + std::chrono::milliseconds(pause);
}

// The check step: ping a live link, dial a dead one.
void CheckStepLocked() {
  const LinkTimings t = GetLinkTimings();
  if (GetConnectBinanceStatus()) {
    bool ok = PingPong(t.ping_budget_ms);
    SetLastActivityNow();
    if (ok) {
      LOG("PingPong: Соединения присутствует ");
    } else {
      LOG("PingPong: Соединения отсутствует ");
      CloseCurrentLink();
      SetConnectBinanceStatus(false);
      ChangedConnectBinanceStatus(false);
    }
  }
  if (GetConnectBinanceStatus()) return;
  if (!RedialAllowed(t)) return;

  CloseCurrentLink();
  Endpoints ep = GetEndpoints();
  auto conn = std::make_shared<LinkConnection>();
  conn->Run();
  Status dialed = conn->Dial(ep.stream, ep.stream_path, t.handshake_timeout_ms);
  SetLastActivityNow();
  NoteDial(t, dialed.ok());
  if (!dialed.ok()) {
    conn->Close(nullptr);
    WriterLock lock(ConnectBinance.mu);
    ConnectBinance.LinkConn = nullptr;
    ConnectBinance.ReaderStarted = false;
    return;
  }
  {
    WriterLock lock(ConnectBinance.mu);
    ConnectBinance.LinkConn = conn;
    ConnectBinance.ReaderStarted = false;
  }
  LOG("Удалось подключиться по websocket к серверу Binance. ");
  SetConnectBinanceStatus(true);
  WebSocketReadMessageBinance(t.ping_budget_ms);
  ChangedConnectBinanceStatus(true);
}

}  // namespace

void WebSocketCheckBinance() {
  std::lock_guard<std::mutex> lock(Sup().check_mu);
  CheckStepLocked();
}

namespace {

void GoOffline() {
  std::lock_guard<std::mutex> lock(Sup().check_mu);
  SetConnectBinanceStatus(false);
  CloseCurrentLink();
  ChangedConnectBinanceStatus(false);
}

void OnNotice(const LivenessNotice& n) {
  if (!GetConnectBinanceMode()) return;
  {
    MutexLock lock(Sup().mu);
    // A success must be newer than the last activity; a failure only not older, so one in the
    // same instant is not lost.
    if (n.Done ? n.Stamp <= Sup().last_activity : n.Stamp < Sup().last_activity) return;
    Sup().last_activity = n.Stamp;
  }
  RestartTicker();
  if (SetConnectBinanceStatus(n.Done)) ChangedConnectBinanceStatus(n.Done);
  if (!n.Done) {
    LOG("WebSocketСonnectBinance(): Была ошибка соединения, включаем восстановление соединения ");
    WebSocketCheckBinance();
  }
}

void OnTick() {
  if (GetConnectBinanceMode()) {
    LOG("Проверка соединение c Binance, по истечению TimeCheck");
    WebSocketCheckBinance();
    SetLastActivityNow();
  }
  RestartTicker();
}

// A test's clock moves only when the test says so, and the test then wakes the supervisor: no
// timeout to wait for here, only the next event.
std::optional<SupervisorEvent> ReceiveOnTestClock(ClockSource* clock, SteadyClock::time_point now) {
  Channel<SupervisorEvent>& events = Sup().events;
  if (std::optional<SupervisorEvent> ev = events.TryReceive()) return ev;
  {
    MutexLock lock(Sup().mu);
    if (IsLinkClock(clock)) Sup().reached = now;
  }
  return events.Receive();
}

void WebSocketSuperviseBinance() {
  Channel<SupervisorEvent>& events = Sup().events;
  for (;;) {
    SteadyClock::time_point deadline, redial;
    {
      MutexLock lock(Sup().mu);
      deadline = Sup().tick_deadline;
      redial = Sup().redial_due;
    }
    ClockSource* clock = nullptr;
    SteadyClock::time_point now = ReadLinkClock(&clock);
    // A deferred redial whose pause is over.
    if (now >= redial) {
      {
        MutexLock lock(Sup().mu);
        Sup().redial_due = SteadyClock::time_point::max();
      }
      if (GetConnectBinanceMode() && !GetConnectBinanceStatus()) WebSocketCheckBinance();
      continue;
    }
    const bool redial_first = redial < deadline;
    deadline = std::min(deadline, redial);
    std::optional<SupervisorEvent> ev;
    if (now >= deadline)
      ev = events.TryReceive();
    else if (clock == nullptr)
      ev = events.ReceiveFor(deadline - now);
    else
      ev = ReceiveOnTestClock(clock, now);
    if (!ev) {
      if (!redial_first) OnTick();
      continue;
    }
    switch (ev->kind) {
      case SupervisorEvent::kMode:
        if (ev->mode)
          WebSocketCheckBinance();
        else
          GoOffline();
        break;
      case SupervisorEvent::kNotice:
        OnNotice(ev->notice);
        break;
      case SupervisorEvent::kRun:
        ev->run();
        break;
      case SupervisorEvent::kWake:
        break;
    }
  }
}

void StartSupervisorThreads() {
  std::call_once(Sup().threads_once, [] {
    Channel<bool>* modes = ConnectBinance.ChanMode.get();
    Channel<LivenessNotice>* notices = ConnectBinance.NoticeChan.get();
    // Each failure is logged; the link then stays as it is, as without a network.
    StartTask([modes] {
      while (std::optional<bool> m = modes->Receive()) Sup().events.Send(SupervisorEvent{SupervisorEvent::kMode, *m});
    });
    StartTask([notices] {
      while (std::optional<LivenessNotice> n = notices->Receive()) {
        SupervisorEvent ev;
        ev.kind = SupervisorEvent::kNotice;
        ev.notice = *n;
        Sup().events.Send(std::move(ev));
      }
    });
    StartTask(WebSocketSuperviseBinance);
  });
}

}  // namespace

SteadyClock::time_point LinkNow() { return ReadLinkClock(nullptr); }

void SetLinkClock(ClockSource* clock) {
  {
    MutexLock lock(Sup().mu);
    {
      MutexLock clock_lock(g_clock_mu);
      if (g_clock == clock) return;
      g_clock = clock;
    }
    Sup().reached = SteadyClock::time_point::min();
  }
  RestartTicker();
  SetLastActivityNow();
  WakeLinkSupervisorForTest();
}

void WakeLinkSupervisorForTest() {
  SupervisorEvent ev;
  ev.kind = SupervisorEvent::kWake;
  Sup().events.Send(std::move(ev));
}

SteadyClock::time_point LinkSupervisorReachedForTest() {
  MutexLock lock(Sup().mu);
  return Sup().reached;
}

SteadyClock::time_point LinkRedialDueForTest() {
  MutexLock lock(Sup().mu);
  return Sup().redial_due;
}

SteadyClock::time_point LinkLastActivityForTest() {
  MutexLock lock(Sup().mu);
  return Sup().last_activity;
}

void StartSupervisor() {
  RestartTicker();
  SetLastActivityNow();
  StartSupervisorThreads();
}

void ResetLinkForTest() {
  auto reset = [] {
    std::lock_guard<std::mutex> lock(Sup().check_mu);
    CloseCurrentLink();
    {
      MutexLock s(Sup().mu);
      Sup().dials_in_row = 0;
      Sup().dial_not_before = {};
      Sup().redial_due = SteadyClock::time_point::max();
      Sup().up_since.reset();
    }
    WriterLock l(ConnectBinance.mu);
    ConnectBinance.LinkConn = nullptr;
    ConnectBinance.SupervisorStarted = false;
    ConnectBinance.ReaderStarted = false;
    ConnectBinance.LinkStatus = false;
    ConnectBinance.LinkMode = false;
    ConnectBinance.StatusKnown = false;
  };
  bool running = false;
  {
    ReaderLock lock(ConnectBinance.mu);
    running = ConnectBinance.SupervisorStarted;
  }
  if (running) {
    auto done = std::make_shared<std::promise<void>>();
    SupervisorEvent ev;
    ev.kind = SupervisorEvent::kRun;
    ev.run = [reset, done] {
      reset();
      done->set_value();
    };
    Sup().events.Send(std::move(ev));
    done->get_future().wait();
  } else {
    reset();
  }
  SetLinkTimings(LinkTimings{});
  SetLinkClock(nullptr);
  SetLinkAfterWriteHookForTest(nullptr);
}

}  // namespace zentrova
