#pragma once
// Internal to this folder: what the exchange link's interface (LWebSocket.cpp) and its
// supervisor (LWebSocket_Supervisor.cpp) share.

#include <cstdint>
#include <memory>

namespace zentrova {

class LinkConnection;

// The current connection; none before the first dial and after a failed one.
std::shared_ptr<LinkConnection> CurrentLinkConn();
// Closes the current connection unless it is closed already; a failure is logged.
void CloseCurrentLink();
// A liveness notice to the supervisor; never waits.
void PostLinkNotice(bool done, int64_t time_ms);

// Starts the supervisor (its ticker, its threads once).
void StartSupervisor();
// One check step, never beside another: pings a live link, dials a dead one.
void WebSocketCheckBinance();

}  // namespace zentrova
