#pragma once
// The GUI link: the loopback web server that serves the embedded page files, the one GUI
// WebSocket at "/ws", the dispatch of incoming messages by their `Type`, and the send
// routine through which every part of the program reaches the page.
//
// Threads: the server runs its own I/O threads; every accepted connection is driven from one
// strand of its own, and other threads post to it and wait for the result. Each incoming
// message runs its handler on a new thread; while running handlers hold the memory budget of
// WebApplication.cpp, a connection's next message waits for them. Never call the send routine
// from a handler that the server itself calls back on its I/O threads (none in this file does).
//
// Locks: GUISessionMutex is taken before the GUI connection lock (GUIConnection.mu) and
// never while it is held. The GUI connection lock is innermost: callers may hold their own
// locks when they send, and no other lock is taken while it is held.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/Mutex.h"
#include "app/Record.h"
#include "app/Status.h"

namespace zentrova {

// One accepted GUI WebSocket connection (defined in WebApplication.cpp).
class GUISocket;

// A handler gets the raw bytes of one incoming frame (the whole MessagePack map, `Type`
// included), or an empty list when other code runs it directly. It decodes its own fields.
using MessageHandlerFunc = std::function<void(const std::vector<uint8_t>& frame)>;

// Request type -> handler. Filled once before the listener opens, only read afterwards
// (without a lock).
extern std::map<std::string, MessageHandlerFunc>& MessageHandlers;
// Runs the handler of type with an empty frame in the caller's task (nothing when the table has
// none), as other code asks a list or the account be sent again.
void RunGUIHandler(const std::string& type);

// The largest incoming GUI message. The largest request the page sends is "NNSave" with a
// whole NN set, its network's weights and optimiser state included: 0.9 MB for the default
// perceptron (20, 50 x 6, 2), 25 MB for a GRU of 256 cells, 33 MB for an LSTM of 256 cells,
// 76 MB for a 1.2-million-weight perceptron. 48 MiB is 55 times the default set and holds
// networks of some 700,000 weights; a frame that claims more closes its connection (1009)
// before anything of it is stored. Decoding a message takes at most about 24 bytes per byte
// of it (one MessagePack object per one-byte value), so the limit also bounds that.
inline constexpr std::size_t kGUIFrameMax = std::size_t{48} << 20;

// The GUI server's port: 8080 unless that port could not be opened. Written during start-up.
extern std::atomic<int> PortGUI;

// Orders registrations and withdrawals of GUI connections: a disconnect holds it across the
// withdrawal of the GUI's price subscriptions, a new connection takes it before it registers.
extern std::mutex& GUISessionMutex;

// The origin (scheme and host, no port) under which the desktop window serves the embedded
// page to itself; the GUI socket accepts upgrades that carry it.
inline constexpr std::string_view WindowPageOrigin = "zentrova://app";

// The run's access secret of the GUI socket: 64 hexadecimal digits from the system's random
// source, made once per process (PreparationWebApplication makes it before the listener opens).
// A "/ws" upgrade is accepted only when its query carries it as "token"; it is never logged
// but as part of the address the program gives its user.
const std::string& GUIAccessToken();

// The address at which a browser on this machine opens the GUI, the secret included:
// "http://localhost:<PortGUI>/?token=<secret>".
std::string GUIBrowserAddress();

// The single GUI connection: every message to the page goes through it. A new page replaces
// the current connection; the replaced one is closed with a close frame that says why.
struct ConnectGUIStruct {
  SharedMutex mu;  // the GUI connection lock
  std::shared_ptr<GUISocket> WS GUARDED_BY(mu);  // the current connection, or none
  bool Status GUARDED_BY(mu) = false;            // true while a GUI is connected
  // The accept order (TakeGUIAcceptOrder) of the newest connection ever registered.
  uint64_t WSOrder GUARDED_BY(mu) = 0;

  // Registers ws, accepted as number order, as the GUI connection (waits while a withdrawal is
  // still running) and closes the one it replaces (close code 1008 "replaced by a newer
  // connection"). Connections register on tasks of their own, which may run in any order: one
  // accepted before the newest registered one is closed the same way instead, so the connection
  // accepted last is the receiver.
  void Connect(std::shared_ptr<GUISocket> ws, uint64_t order) EXCLUDES(mu);
  // Drops ws: when it is still the GUI connection, closes it and withdraws the GUI's price
  // subscriptions; otherwise only closes it.
  void Disconnect(const std::shared_ptr<GUISocket>& ws) EXCLUDES(mu);
  // Starts the read loop of ws (asynchronous; returns at once).
  void WebSocketReadMessageGUI(const std::shared_ptr<GUISocket>& ws);
  // Queues bytes as one binary frame for the GUI connection (see GUISocket: each sender's frames
  // go out in order, behind the page's reading; small frames pass waiting bulk frames of other
  // senders; a newer chart block may take the place of a waiting one it covers). False without
  // a log line when no GUI is connected or its connection is closed. A frame that then fails to
  // go out is logged and the connection dropped.
  bool WebSocketWriteMessageGUI(std::string_view bytes) EXCLUDES(mu);
};

// The program's one GUI connection. Never destroyed.
extern ConnectGUIStruct& GUIConnection;

// The next number of the accept order of GUI connections (1, 2, ...): taken on the accept path,
// where connections follow one another, before the handshake's answer goes out.
uint64_t TakeGUIAcceptOrder();

// For tests: runs hook(order) on each accepted connection's task before it registers, so that a
// test can hold one back (nullptr removes it).
void SetGUIConnectTaskHook(std::function<void(uint64_t order)> hook);

// GUIConnection.WebSocketWriteMessageGUI(bytes).
bool WebSocketWriteMessageGUI(std::string_view bytes);

// Logs a failed encoding of a message to the GUI (the error and the printed record).
void LogGUIEncodeFailure(const Status& error, const std::string& printed_record);

// Encodes record (its first field `Type`) as one MessagePack map and sends it. False when
// nothing was sent: no GUI connected, an encoding failure (logged) or a socket failure.
// Encoding happens outside the GUI connection lock.
template <typename T>
bool WebSocketWriteMessageGUI_JSON(const T& record) {
  std::string bytes;
  Status st = EncodeMsgpack(record, &bytes);
  if (!st.ok()) {
    LogGUIEncodeFailure(st, PrintRecord(record));
    return false;
  }
  return WebSocketWriteMessageGUI(bytes);
}

// "InfoGUI": the GUI's generic status and progress message; the form of Data is fixed per ID
// by its sender.
struct InfoGUI {
  std::string Type = "InfoGUI";
  std::string ID;
  AnyValue Data;
};

ZENTROVA_RECORD(InfoGUI, Type, ID, Data);

// Sends "InfoGUI" {ID: id, Data: data}; false when nothing was sent.
bool SendInfoGUI(std::string id, AnyValue data);

// How long the page may take no byte of a pending frame before its connection counts as failed
// (default 30 s). A page that reads slowly keeps its connection however long its queue is; one
// that stops reading would otherwise hold its queue, and senders once it is full, for ever.
void SetGUIWriteTimeout(std::chrono::milliseconds timeout);

// How long a connection of the GUI web server may take to send a whole request, or to start
// its next one on a kept-alive connection, before it is closed (default 30 s). A GUI socket,
// once upgraded, has no such limit.
void SetGUIIdleTimeout(std::chrono::milliseconds timeout);

// For tests: the clock of the limits on the server's lines that clients without the access
// secret provoke and of those on the lines a page's frames provoke (nullptr: the real one);
// every limit starts afresh.
class ClockSource;
void SetGUIServerLogClock(ClockSource* clock);
// The same for the limits on the lines a page's frames provoke alone.
void SetGUIPageLogClock(ClockSource* clock);

// Hooks installed by upper folders at start-up (each may be empty: then nothing is done).
// Withdraws every price subscription of the reader "GUI"; called by a disconnect of the
// current connection, under GUISessionMutex, never under the GUI connection lock.
void SetGUIPriceWithdrawal(std::function<void()> withdraw);
// Whether the exchange link's status is known / the link is up; only read for log lines.
// Absent: false.
void SetGUIServerLinkStatus(std::function<bool()> status_known, std::function<bool()> link_up);
// Fills MessageHandlers; run by PreparationWebApplication before the listener opens.
void SetMessageHandlersInit(std::function<void()> init);

// The open GUI listener (loopback IPv4, and IPv6 where the system offers it).
class GUIListener;

// Fills MessageHandlers, opens the listener on 8080 or else on a port the system chooses,
// publishes PortGUI and arranges for the memory report to start 2 s later. When no port can
// be opened at all the process ends with exit status 1.
std::shared_ptr<GUIListener> PreparationWebApplication();

// Serves the page files and the GUI socket; returns only when the listener fails.
// Run it on a thread of its own.
void StartWebApplication(const std::shared_ptr<GUIListener>& listener);

// Closes the listener and every connection it accepted and stops its threads. The program
// never calls it (its server lives as long as the process); tests do, between servers.
void CloseWebApplication(const std::shared_ptr<GUIListener>& listener);

// Starts the memory report: every 500 ms the heap in use, rounded to 0.01 GiB, is sent as
// "InfoRAM" when it differs from the last value taken. Runs for the rest of the process.
void InfoRamSend();

// Bytes of heap in use by the process (allocated heap objects).
int64_t HeapInUseBytes();

// Hands the allocator's free pages back to the system. Memory freed at the end of a heavy job
// stays with the allocator otherwise (its arenas keep freed blocks for reuse, one arena per
// thread that allocated), so that the process would keep the size of its largest job. Takes
// some milliseconds with a large heap; call it when heavy work has ended, not in a loop.
void ReleaseFreeHeap();

}  // namespace zentrova
