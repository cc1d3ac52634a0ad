#pragma once
// The exchange link: one WebSocket connection to the exchange's stream endpoint, its wanted
// mode and status, the supervisor that dials, checks liveness and redials, the read loop and
// the single writer of text frames.
//
// Threads: the supervisor (one per process, waits on wanted-mode changes, liveness notices and
// the check ticker at once), two forwarders feeding it, and one I/O thread per connection that
// runs the connection's reads, writes, pings and the stream handlers; it ends with its
// connection. Every function here may be called from any thread, except that the stream
// handlers run on a connection's I/O thread and must not wait for that connection (no
// request of exchange/Streams.h may be sent from there).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/Channel.h"
#include "app/Mutex.h"

namespace zentrova {

// {Done, TimeUnix_ms}: what every read, write and ping answer of the link reports.
// Stamp, on the link's clock (LinkNow), orders notices (the wall clock may step back or
// repeat a millisecond); TimeUnix_ms is only for the log lines.
struct LivenessNotice {
  bool Done = false;
  int64_t TimeUnix_ms = 0;
  std::chrono::steady_clock::time_point Stamp{};
};

class ClockSource;
class LinkConnection;  // the stream connection (TLS WebSocket), exchange/LWebSocket_Transport.h

// The one exchange-link record. The two queues are made by start-up (InitConnectBinanceQueues).
struct ConnectBinanceStruct {
  SharedMutex mu;  // the link lock: guards every field but the two queues
  // None before the first dial / after a failed one.
  std::shared_ptr<LinkConnection> LinkConn GUARDED_BY(mu);
  std::unique_ptr<Channel<LivenessNotice>> NoticeChan;  // unbounded: posting a notice never waits
  std::unique_ptr<Channel<bool>> ChanMode;              // unbuffered; true = online
  bool SupervisorStarted GUARDED_BY(mu) = false;
  bool ReaderStarted GUARDED_BY(mu) = false;
  bool LinkStatus GUARDED_BY(mu) = false;
  bool LinkMode GUARDED_BY(mu) = false;
  bool StatusKnown GUARDED_BY(mu) = false;
};
// Never destroyed: the link's threads may still use it while the process ends.
extern ConnectBinanceStruct& ConnectBinance;

// Makes the link's two queues (once; later calls keep the queues in use).
void InitConnectBinanceQueues();
// Sets the wanted mode (true = online); true when it changed. Once the supervisor runs, a
// change waits until the supervisor's side has taken it.
bool SetConnectBinanceMode(bool online);
bool GetConnectBinanceMode();
// Whether the link is up.
bool GetConnectBinanceStatus();
// Whether the link's status has been set at least once.
bool GetConnectBinanceStatusKnown();
// Sets the status; true when it changed.
bool SetConnectBinanceStatus(bool up);
// The status notification, in its fixed order, on the calling thread.
void ChangedConnectBinanceStatus(bool up);
// Starts the link's supervisor (once); online, dials before returning.
void WebSocketConnectBinance();
// Sends one ping and waits for its pong; true when it came back.
bool PingPong(int budget_ms);
// Starts the read loop of the current connection (once per connection).
void WebSocketReadMessageBinance(int budget_ms);
// Writes one text frame on the current connection; false when the link is down or the write failed.
bool WebSocketWriteMessageBinance(std::string_view bytes);

// What the status notification calls above this folder, installed by start-up:
// InitAppConn, and the bot's start with the mode "ReConnect". Absent: nothing happens.
void SetLinkNotificationHooks(std::function<void()> init_app_conn, std::function<void(const std::string&)> bot_start);

// The link's time constants. The program uses the defaults; tests shorten them.
struct LinkTimings {
  int check_period_ms = 26000;  // silence after which the link is checked ("TimeCheck")
  int ping_budget_ms = 4000;    // PingPong's and the read loop's budget
  int handshake_timeout_ms = 45000;
  // Redials back off: the dial after a link that stayed up link_stable_ms (or the first one)
  // goes at once; each further dial in a row waits redial_pause_ms, doubled per dial up to
  // redial_pause_max_ms, each pause drawn between its half and its whole. 0: no pauses.
  int redial_pause_ms = 1000;
  int redial_pause_max_ms = 26000;
  int link_stable_ms = 60000;
};
void SetLinkTimings(const LinkTimings& timings);
LinkTimings GetLinkTimings();

// The clock of the supervisor's check period and of the liveness stamps: the real one unless
// set. Tests set their own (it must outlive its use); nullptr restores the real clock. Either
// way the ticker starts afresh on the new clock. With a clock other than the real one the
// supervisor sees that clock's time only when woken (WakeLinkSupervisorForTest). Once this
// returns the old clock is read no more.
void SetLinkClock(ClockSource* clock);
std::chrono::steady_clock::time_point LinkNow();

// Test hooks. after_write runs after a text frame was written, before the writer returns.
void SetLinkAfterWriteHookForTest(std::function<void()> after_write);
// The time of a redial deferred by the back-off; time_point::max() when none waits.
std::chrono::steady_clock::time_point LinkRedialDueForTest();
// Brings the link back to its state before the start: offline (with its notification when a
// connection was up), no connection, status unknown, mode offline, default timings, the real
// clock. The supervisor keeps running and serves the next WebSocketConnectBinance.
void ResetLinkForTest();
// How many connections (and so I/O threads) are alive.
int LinkConnectionsAlive();
// Makes the supervisor look at its clock again (after a test moved it).
void WakeLinkSupervisorForTest();
// The latest time of the link's clock by which the supervisor had handled every event it was
// sent and every check that was due, and was waiting again. Only kept with a clock other than
// the real one.
std::chrono::steady_clock::time_point LinkSupervisorReachedForTest();
// The link's last activity taken by the supervisor, on the link's clock.
std::chrono::steady_clock::time_point LinkLastActivityForTest();

}  // namespace zentrova
