#pragma once
// The exchange link: one WebSocket connection to the exchange's stream endpoint, its wanted
// mode and status, the supervisor that dials, checks liveness and redials, the read loop and
// the single writer of text frames.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/Channel.h"

// {Done, TimeUnix_ms}: what every read, write and ping answer of the link reports.
struct LivenessNotice {
  bool Done = false;
  int64_t TimeUnix_ms = 0;
};

class LinkConnection;  // the stream connection (TLS WebSocket); defined in LWebSocket.cpp

// The one exchange-link record. The two queues are made by start-up (InitСonnectBinanceQueues).
struct СonnectBinanceStruct {
  std::shared_ptr<LinkConnection> LinkConn;             // none before the first dial / after a failed one
  std::unique_ptr<Channel<LivenessNotice>> NoticeChan;  // unbuffered
  std::unique_ptr<Channel<bool>> ChanMode;              // unbuffered; true = online
  bool SupervisorStarted = false;
  bool ReaderStarted = false;
  bool LinkStatus = false;
  bool LinkMode = false;
  bool StatusKnown = false;
  std::shared_mutex mu;  // the link lock: guards every field above but the two queues
};
extern СonnectBinanceStruct СonnectBinance;

// Makes the link's two unbuffered queues.
void InitСonnectBinanceQueues();
// Sets the wanted mode (true = online); true when it changed.
bool SetСonnectBinanceMode(bool online);
bool GetСonnectBinanceMode();
// Whether the link is up.
bool GetСonnectBinanceStatus();
// Whether the link's status has been set at least once.
bool GetСonnectBinanceStatusKnown();
// Sets the status; true when it changed.
bool SetСonnectBinanceStatus(bool up);
// The status notification, in its fixed order.
void СhangedСonnectBinanceStatus(bool up);
// Starts the link's supervisor (once); online, dials before returning.
void WebSocketСonnectBinance();
// Sends one ping and waits for its pong; true when it came back.
bool PingPong(int budget_ms);
// Starts the read loop of the current connection (once per connection).
void WebSocketReadMessageBinance(int budget_ms);
// Writes one text frame on the current connection; false when the link is down or the write failed.
bool WebSocketWriteMessageBinance(std::string_view bytes);

// What the status notification calls above this folder, installed by start-up:
// InitAppConn, and the bot's start with the mode "ReConnect". Absent: nothing happens.
void SetLinkNotificationHooks(std::function<void()> init_app_conn, std::function<void(const std::string&)> bot_start);
