// The exchange link's transport: dial, read, write, ping and close of one connection.
#include "exchange/LWebSocket_Transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/Log.h"
#include "app/Task.h"
#include "exchange/LWebSocket.h"

namespace zentrova {

using SteadyClock = std::chrono::steady_clock;

namespace {

std::atomic<int> g_connections_alive{0};

// Builds the host value for the WebSocket handshake. A colon in the host marks an IPv6 literal,
// which needs brackets before a port can follow: "::1" with port 8443 gives "[::1]:8443", while
// port 443 is the default and is left out.
std::string HostHeader(const HttpEndpoint& ep) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return ep.port == 443 ? host : host + ":" + std::to_string(ep.port);
}

}  // namespace

// The work guard keeps ioc_.run() from returning while nothing is queued yet, so Run may come
// before Dial.
LinkConnection::LinkConnection()
    : ctx_(ssl::context::tls_client), work_(asio::make_work_guard(ioc_)), ws_(ioc_, ctx_) {
  ++g_connections_alive;
}

LinkConnection::~LinkConnection() { --g_connections_alive; }

void LinkConnection::Run() {
  // The task's shared_ptr keeps the object alive until run() returns; that is why the handlers
  // below can capture a bare this.
  StartTask([self = shared_from_this()] {
    try {
      self->ioc_.run();
    } catch (const std::exception& e) {
      LOG("ОШИБКА!!! WebSocket Binance: {}", e.what());
    }
  });
}

Status LinkConnection::Dial(const HttpEndpoint& ep, const std::string& path, int timeout_ms) {
  Status setup = TlsClientSetup(ws_.next_layer().native_handle(), ep);
  if (!setup.ok()) return setup;

  // A promise can't be copied but the handlers that carry it may be, hence the shared_ptr. Every
  // path through the chain must call finish once: a second set_value would throw.
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  // One absolute deadline for the whole chain, so time spent resolving shortens what is left for
  // connect and both handshakes.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string host = HostHeader(ep);
  auto finish = [done](Status s) { done->set_value(std::move(s)); };
  bool posted = Post([this, ep, path, host, deadline, finish] {
    resolver_.async_resolve(ep.host, std::to_string(ep.port), [this, path, host, deadline, finish](
                                                                   beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return finish(Status::IOError(fmt::format("resolve: {}", ec.message())));
      beast::get_lowest_layer(ws_).expires_at(deadline);
      beast::get_lowest_layer(ws_).async_connect(r, [this, path, host, deadline, finish](beast::error_code ec,
                                                                                          const tcp::endpoint&) {
        if (ec) return finish(Status::IOError(fmt::format("connect: {}", ec.message())));
        ws_.next_layer().async_handshake(ssl::stream_base::client, [this, path, host, deadline,
                                                                     finish](beast::error_code ec) {
          if (ec) {
            // The verify result names why a certificate was refused, which the handshake's own
            // error code leaves vague.
            long vr = SSL_get_verify_result(ws_.next_layer().native_handle());
            if (vr != X509_V_OK)
              return finish(Status::IOError(
                  fmt::format("tls handshake: certificate verification failed ({})", X509_verify_cert_error_string(vr))));
            return finish(Status::IOError(fmt::format("tls handshake: {}", ec.message())));
          }
          // The TCP stream's deadline must go before the WebSocket timeouts take over, or it would
          // later cut the established connection.
          beast::get_lowest_layer(ws_).expires_never();
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
          websocket::stream_base::timeout opt{};
          // With a 10000 ms timeout and 9400 ms used, 600 ms remain; a deadline already passed is
          // raised to 1 ms, so the value is never zero or negative.
          opt.handshake_timeout = std::max(left, std::chrono::milliseconds(1));
          opt.idle_timeout = websocket::stream_base::none();
          opt.keep_alive_pings = false;
          ws_.set_option(opt);
          ws_.async_handshake(host, path, [this, finish](beast::error_code ec) {
            if (ec) return finish(Status::IOError(fmt::format("websocket handshake: {}", ec.message())));
            ws_.text(true);
            ws_.control_callback(
                [this](websocket::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
            finish(Status::OK());
          });
        });
      });
    });
  });
  if (!posted) return Status::IOError("closed");
  // Blocks until the handlers finish, so calling Dial on the I/O thread would deadlock.
  return result.get();
}

void LinkConnection::StartReading(Callbacks cb) {
  Post([this, cb = std::move(cb)]() mutable {
    cb_ = std::move(cb);
    ReadNext();
  });
}

// Waits for the I/O thread, so it must not be called there. The op owns a copy of the text, which
// has to outlive the asynchronous write.
bool LinkConnection::Write(std::string_view text, std::string* err) {
  auto op = std::make_shared<WriteOp>();
  op->data.assign(text.data(), text.size());
  std::future<beast::error_code> result = op->done.get_future();
  if (!Post([this, op] {
        writes_.push_back(op);
        // The stream allows one write at a time. Size 1 means none is in flight; a second text
        // makes it 2 and is started by the first one's completion.
        if (writes_.size() == 1) WriteNext();
      })) {
    *err = "use of closed network connection";
    return false;
  }
  beast::error_code ec = result.get();
  if (ec) *err = ec.message();
  return !ec;
}

std::shared_ptr<LinkConnection::PongWait> LinkConnection::ArmPong() {
  MutexLock lock(pong_mu_);
  pong_ = std::make_shared<PongWait>();
  return pong_;
}

std::optional<std::string> LinkConnection::Ping(int wait_ms) { return Control(websocket::frame_type::ping, {}, wait_ms); }

std::optional<std::string> LinkConnection::Pong(const std::string& payload, int wait_ms) {
  return Control(websocket::frame_type::pong, payload, wait_ms);
}

std::optional<std::string> LinkConnection::Control(websocket::frame_type kind, const std::string& payload,
                                                   int wait_ms) {
  const bool ping = kind == websocket::frame_type::ping;
  std::shared_ptr<PingOp> op;
  {
    // Held across the check and the Post, so two callers can't both start a frame of the same
    // kind. Lock order is ping_mu_, then state_mu_ inside Post.
    MutexLock lock(ping_mu_);
    std::shared_ptr<PingOp>& slot = ping ? ping_ : pong_op_;
    if (!slot || slot->done) {
      op = std::make_shared<PingOp>();
      if (!Post([this, op, ping, payload] {
            auto done = [op](beast::error_code ec) {
              std::lock_guard<std::mutex> l(op->mu);
              op->ec = ec;
              op->done = true;
              op->cv.notify_all();
            };
            // A control frame's payload is at most 125 bytes; the server's came in one.
            websocket::ping_data data(payload.data(), std::min<std::size_t>(payload.size(), 125));
            if (ping)
              ws_.async_ping(data, done);
            else
              ws_.async_pong(data, done);
          }))
        return std::string("use of closed network connection");
      slot = op;
    } else {
      // An earlier try may have timed out with its frame still unsent; this caller waits for that
      // same frame.
      op = slot;
    }
  }
  std::unique_lock<std::mutex> l(op->mu);
  if (!op->cv.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return op->done.load(); }))
    return std::string("i/o timeout");
  if (op->ec) return op->ec.message();
  return std::nullopt;
}

bool LinkConnection::Close(std::string* err) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> result = done->get_future();
  auto close = [this, done] {
    {
      MutexLock lock(state_mu_);
      // Set on the I/O thread, so handlers posted earlier have already run and later Posts are
      // refused.
      closing_ = true;
    }
    beast::error_code ec;
    resolver_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    // Closing the socket aborts the pending operations; their handlers still run with an error,
    // which releases the threads waiting in Dial or Write.
    if (sock.is_open()) {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ec);
    }
    // Without the guard run() returns once those last handlers are done, and the thread lets go of
    // the object.
    work_.reset();
    done->set_value(ec);
  };
  // Called from a callback, a posted close could never run while this thread waits for it, so it
  // runs inline.
  if (ioc_.get_executor().running_in_this_thread()) {
    close();
  } else if (!Post(close)) {
    return true;  // already closed
  }
  beast::error_code ec = result.get();
  if (ec && err) *err = ec.message();
  return !ec;
}

bool LinkConnection::Closed() {
  MutexLock lock(state_mu_);
  return closing_;
}

void LinkConnection::ReadNext() {
  ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      if (cb_.end) cb_.end(ec);
      return;
    }
    std::string frame = beast::buffers_to_string(rbuf_.data());
    // async_read appends to the buffer, so the old frame must be dropped before the next read.
    rbuf_.consume(rbuf_.size());
    if (cb_.frame) cb_.frame(std::move(frame));
    ReadNext();
  });
}

// The op stays at the front until its write completes, keeping the buffer alive and marking the
// stream busy. After a failure the next op is still tried, so each waiter gets its own result.
void LinkConnection::WriteNext() {
  ws_.async_write(asio::buffer(writes_.front()->data), [this](beast::error_code ec, std::size_t) {
    std::shared_ptr<WriteOp> op = writes_.front();
    writes_.pop_front();
    op->done.set_value(ec);
    if (!writes_.empty()) WriteNext();
  });
}

// Runs on the I/O thread as part of a read. A ping callback that waited here for Pong or Write
// would block the thread that has to complete them.
void LinkConnection::OnControl(websocket::frame_type kind, beast::string_view payload) {
  if (kind == websocket::frame_type::ping) {
    if (cb_.ping) cb_.ping(std::string(payload));
  } else if (kind == websocket::frame_type::pong) {
    std::shared_ptr<PongWait> w;
    {
      MutexLock lock(pong_mu_);
      w = pong_;
    }
    // Null until the first ArmPong; such a pong has nobody waiting.
    if (!w) return;
    std::lock_guard<std::mutex> lock(w->mu);
    w->got = true;
    w->cv.notify_all();
  }
}

int LinkConnectionsAlive() { return g_connections_alive.load(); }

}  // namespace zentrova
