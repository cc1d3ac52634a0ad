#pragma once
// Test side of the GUI link: a page that opens the GUI socket on loopback and a plain HTTP
// client for the GUI web server. Each GUIPage runs its own I/O thread; its methods may be
// called from the test thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrova {

struct HttpReply {
  int status = 0;  // 0: no reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // first header of that name (any case), or ""
};

// One request to host:port; extra headers as given. Waits at most 5 s for the reply.
HttpReply HttpRequestTo(const std::string& host, int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// target with the run's GUI access secret added as its "token" parameter, unless it names a
// "token" already (a test of a missing or wrong one gives its own: "/ws?token=" or a wrong one).
std::string WithAccessToken(const std::string& target);

// A WebSocket upgrade request to "/ws" (or target) with the standard headers, less or plus the
// given ones; a header given with an empty value is left out. The run's access secret is added
// as WithAccessToken does. The reply's status only.
int UpgradeStatus(int port, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& method = "GET", const std::string& target = "/ws");

class GUIPage {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::optional<std::string> origin;  // the Origin header; none when absent
    bool read = true;                   // false: never reads (a page that stopped reading)
    int receive_buffer = 0;             // SO_RCVBUF before connecting (0: system default)
    std::string target = "/ws";         // the access secret is added as WithAccessToken does
  };

  // Opens ws://host:port/ws with the run's access secret; nullptr when the handshake fails.
  static std::unique_ptr<GUIPage> Open(int port, Options options);
  static std::unique_ptr<GUIPage> Open(int port) { return Open(port, Options{}); }
  ~GUIPage();

  // Sends one frame (binary unless text); false on failure.
  bool Send(std::string_view bytes, bool text = false);
  // The next message received (its payload), skipping the server fixture's "Probe" messages
  // and, unless with_ram, "InfoRAM" reports.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout, bool with_ram = false);
  // The next message received, whatever it is.
  std::optional<std::string> ReceiveRaw(std::chrono::milliseconds timeout);
  // True when nothing but "InfoRAM" reports arrives within timeout.
  bool Quiet(std::chrono::milliseconds timeout);
  // Closing handshake with this code and no reason.
  void Close(uint16_t code);
  // Whether the last received message came as a binary frame.
  bool LastWasBinary() const;
  // Whether the server has closed the connection (reading saw its end).
  bool Ended() const;
  // The server's close frame as "<code> <reason>", or "" when none came.
  std::string CloseReason() const;

 private:
  struct Impl;
  explicit GUIPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A bare TCP connection to the GUI server, for what a well-behaved client never sends: part of
// a request, frames with any header. Blocking; one thread at a time.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port, with SO_RCVBUF set first when receive_buffer > 0;
  // Connected() tells whether it worked.
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends the "/ws" upgrade request (with the run's access secret), offering permessage-deflate
  // as a browser does when deflate, and reads the reply's head: true on "101".
  bool Upgrade(bool deflate = false);
  // Whether the server's "101" agreed on permessage-deflate.
  bool Deflated() const { return deflated_; }
  // SO_SNDBUF, which also holds the kernel from growing it: what Write can put ahead of the
  // server's reading stays about that small.
  void SetSendBuffer(int bytes);
  // Writes all bytes; false once the peer has closed or reset the connection.
  bool Write(std::string_view bytes);
  // Writes piece again and again, as a client whose request never ends, calling each after
  // every piece: true once the server has closed or reset the connection; false when max bytes
  // have gone first, or no byte could go for timeout. *sent: the bytes written.
  bool WriteUntilClosed(std::string_view piece, uint64_t max, std::chrono::milliseconds timeout, uint64_t* sent,
                        const std::function<void()>& each = {});
  // At most max bytes the server has sent, waiting up to timeout for the first (none: *out
  // empty). False once the server has closed or reset the connection.
  bool ReadSome(std::string* out, std::size_t max, std::chrono::milliseconds timeout);
  // True when the server has closed the connection (end of stream or reset) within timeout;
  // bytes it sends meanwhile are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Ends the connection with a reset (no orderly close), as a browser tearing down a tab may.
  void Reset();

  // A masked client frame: opcode, FIN bit, payload, and the length the header claims
  // (the payload's own length when absent).
  static std::string Frame(uint8_t opcode, bool fin, std::string_view payload,
                           std::optional<uint64_t> claimed_length = std::nullopt);
  // One binary message as a client compresses it (permessage-deflate, a context of its own):
  // one masked frame with the RSV1 bit.
  static std::string DeflatedFrame(std::string_view message);

 private:
  int fd_ = -1;
  bool deflated_ = false;
};

// The server's messages out of the bytes a RawConnection reads: frames joined over their
// continuations. Control frames are left out.
class ServerMessages {
 public:
  ServerMessages() = default;
  ServerMessages(const ServerMessages&) = delete;
  ServerMessages& operator=(const ServerMessages&) = delete;
  // Takes bytes read from the connection; the messages they complete, oldest first.
  std::vector<std::string> Take(std::string_view bytes);
  // False once a frame could not be read (a compressed one: the server compresses nothing).
  bool ok() const { return ok_; }

 private:
  std::string buf_;      // bytes not yet a whole frame
  std::string message_;  // the payload so far of the message under way
  bool ok_ = true;
};

// The "Type" of a MessagePack map, or "" when it has none (or is no map).
std::string MessageType(std::string_view msgpack);

class GUIListener;

// The GUI server of app/WebApplication.h for one test: opened with the given handler table
// (MessageHandlers is emptied first), served on its own thread, closed at the end with every
// hook of the GUI link reset.
class TestGUIServer {
 public:
  explicit TestGUIServer(std::function<void()> fill_handlers = {});
  ~TestGUIServer();
  TestGUIServer(const TestGUIServer&) = delete;
  TestGUIServer& operator=(const TestGUIServer&) = delete;
  int port() const { return port_; }
  // Sends "Probe" messages until one reaches page, which is then the GUI connection. Messages
  // that reach page meanwhile are dropped.
  bool WaitCurrent(GUIPage& page, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::shared_ptr<GUIListener> listener_;
  std::thread* thread_ = nullptr;
  int port_ = 0;
};

}  // namespace zentrova
