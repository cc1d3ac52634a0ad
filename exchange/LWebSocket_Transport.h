#pragma once
// Internal to this folder: the exchange link's transport, one TLS WebSocket connection driven by
// an I/O thread of its own (exchange/LWebSocket.h is the link).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/Http.h"
#include "app/Mutex.h"
#include "app/Status.h"

namespace zentrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One TLS WebSocket connection, driven by its own I/O thread: every operation on the stream
// runs there (posted by the other threads, which wait for the result where they need it).
// The thread holds the connection alive until Close has run and the last operation has
// finished; then it ends.
class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
 public:
  struct Callbacks {
    std::function<void(std::string frame)> frame;
    std::function<void(const beast::error_code&)> end;
    // A ping of the server came in, with its payload. The WebSocket layer answers it by itself
    // as well; Pong below is the answer whose outcome the caller sees.
    std::function<void(std::string payload)> ping;
  };
  struct PongWait {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
  };

  LinkConnection();
  ~LinkConnection();

  // Without a thread the dial below times out and the next check dials again.
  void Run();

  // Resolve, TCP connect, TLS handshake with peer and host-name verification, WebSocket
  // handshake; all within timeout_ms.
  Status Dial(const HttpEndpoint& ep, const std::string& path, int timeout_ms);

  // Starts reading; every frame and the end of reading reach the callbacks on the I/O thread.
  void StartReading(Callbacks cb);

  // Writes one text frame; blocks until it is written or failed.
  bool Write(std::string_view text, std::string* err);

  // A fresh pong flag: only pongs that come after this call set it.
  std::shared_ptr<PongWait> ArmPong();

  // One ping try: sends an empty ping (unless one is still on its way) and waits at most
  // wait_ms for it to be written. Empty error: written.
  std::optional<std::string> Ping(int wait_ms);
  // One pong try with the payload, the same way.
  std::optional<std::string> Pong(const std::string& payload, int wait_ms);

  // Closes the socket (no closing handshake). False, with *err, when closing failed.
  bool Close(std::string* err);
  bool Closed();

 private:
  struct WriteOp {
    std::string data;
    std::promise<beast::error_code> done;
  };
  struct PingOp {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    beast::error_code ec;
  };
  // Sends a control frame of kind (ping or pong) unless the last one sent of that kind is
  // still on its way, then waits for it; see Ping.
  std::optional<std::string> Control(websocket::frame_type kind, const std::string& payload, int wait_ms);

  // Queues fn on the I/O thread; false once Close has run there. A handler posted while this
  // returns true always runs: the I/O thread only ends after Close, and Close runs in order.
  template <typename F>
  bool Post(F&& fn) {
    MutexLock lock(state_mu_);
    if (closing_) return false;
    asio::post(ioc_, std::forward<F>(fn));
    return true;
  }

  void ReadNext();
  void WriteNext();
  void OnControl(websocket::frame_type kind, beast::string_view payload);

  asio::io_context ioc_{1};
  ssl::context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_{ioc_};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer rbuf_;
  std::deque<std::shared_ptr<WriteOp>> writes_;  // I/O thread only
  Callbacks cb_;                                 // I/O thread only

  Mutex state_mu_;
  bool closing_ GUARDED_BY(state_mu_) = false;
  Mutex ping_mu_;
  std::shared_ptr<PingOp> ping_ GUARDED_BY(ping_mu_);
  std::shared_ptr<PingOp> pong_op_ GUARDED_BY(ping_mu_);
  Mutex pong_mu_;
  std::shared_ptr<PongWait> pong_ GUARDED_BY(pong_mu_);
};

}  // namespace zentrova
