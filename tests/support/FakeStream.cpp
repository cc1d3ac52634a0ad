/*
 * Plays the server side of a WebSocket stream so that tests can steer it. Serve runs one
 * connection on its thread, and its blocking read doubles as the event loop: while ByteStream
 * waits for input it sends what the Push methods, SendClose and earlier replies left in the Conn.
 * Test calls thus change state under locks and leave the TLS stream to the connection's thread.
 * Where both locks are needed, FakeStream's mu_ is taken before a Conn's mu. Gate lets the
 * destructor wait until no connection is left in Serve.
 */
#include "tests/support/FakeStream.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

namespace zentrova {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using SteadyClock = std::chrono::steady_clock;

// State shared by a connection's thread and the test calls. Fields above mu are set before the
// Conn enters open_ and stay unchanged, so they are read without the lock. tls is borrowed from
// the server's connection, not owned.
struct FakeStream::Conn {
  int id = 0;
  int fd = -1;
  TlsStream* tls = nullptr;
  std::function<bool()> stopping;
  std::mutex mu;  // guards everything below
  std::deque<std::string> out;                                // whole frames, ready to go
  std::multimap<SteadyClock::time_point, std::string> later;  // delayed replies
  std::set<std::string> subs;
  bool close = false;
  bool drop_pongs = false;
  bool stall_reads = false;
};

struct FakeStream::Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;  // connections in Serve
  std::atomic<bool> closed{false};

  // Checks and counts under one lock. The destructor sets closed and then takes mu, so a thread
  // either sees the closed gate here or is already counted in inside and waited for.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return false;
    ++inside;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu);
    --inside;
    cv.notify_all();
  }
};

namespace {

// A server frame (never masked).
std::string Frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    // Marker 127 announces an eight-byte length, again most significant byte first.
    f.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

// What the fake's WebSocket reads through: hands bytes one at a time, so the WebSocket layer
// never holds bytes of a frame it has not asked for (and the connection thread can tell from
// the socket whether more is coming); while it waits for bytes it sends what the test queued;
// it can swallow the pongs the WebSocket layer sends on its own.
class ByteStream {
 public:
  ByteStream(FakeStream::Conn* c) : c_(c) {}
  using executor_type = TlsStream::executor_type;
  executor_type get_executor() noexcept { return c_->tls->get_executor(); }
  TlsStream& next() { return *c_->tls; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      // An empty buffer has no room for a byte; the first one with room ends the call.
      if (b.size() == 0) continue;
      for (;;) {
        // Commands come before the stall check, so queued frames still go out while reads are
        // stalled. An idle round lasts about 5 ms, which bounds how long a command or a stop
        // request waits here.
        if (!Service(ec)) return 0;
        if (Stalled()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (Readable(5)) {
          break;
        }
        if (c_->stopping()) {
          // Reported as end of stream, so ws.read fails and Serve leaves its loop.
          ec = net::error::eof;
          return 0;
        }
      }
      return c_->tls->read_some(net::mutable_buffer(b.data(), 1), ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    std::size_t total = net::buffer_size(buffers);
    if (total > 0) {
      unsigned char first = 0;
      // Copies one byte, the size of the target, even when the buffers hold more.
      net::buffer_copy(net::buffer(&first, 1), buffers);
      bool drop = false;
      {
        std::lock_guard<std::mutex> lock(c_->mu);
        // 0x8A is the final-frame bit 0x80 plus opcode 0xA, a pong.
        drop = c_->drop_pongs && first == 0x8A;
      }
      // Claiming the full size makes the WebSocket layer take the pong as sent, so the connection
      // carries on.
      if (drop) return total;
    }
    return c_->tls->write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  bool Readable(int timeout_ms) {
    SSL* ssl = c_->tls->native_handle();
    // Reading one byte makes OpenSSL decrypt a whole record; the rest waits inside it, where poll
    // on the socket can't see it. Both OpenSSL buffers are therefore checked before the socket.
    if (SSL_pending(ssl) > 0) return true;
    BIO* rbio = SSL_get_rbio(ssl);
    if (rbio && BIO_ctrl_pending(rbio) > 0) return true;
    pollfd p{c_->fd, POLLIN, 0};
    // A hangup or socket error also makes poll return above zero, so the read that follows meets
    // the failure and ends the connection.
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  bool Stalled() {
    std::lock_guard<std::mutex> lock(c_->mu);
    return c_->stall_reads;
  }
  // Sends queued frames and due replies; false (with ec) when the connection is to end.
  bool Service(beast::error_code& ec) {
    // Frames are moved out under the lock and written after it is released, so a write blocked on
    // a full socket doesn't hold up test calls that need mu.
    std::vector<std::string> frames;
    bool close = false;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      frames.assign(c_->out.begin(), c_->out.end());
      c_->out.clear();
      auto now = SteadyClock::now();
      // later is sorted by due time, so the loop stops at the first reply that is not due yet. Due
      // replies follow the frames taken from out.
      while (!c_->later.empty() && c_->later.begin()->first <= now) {
        frames.push_back(c_->later.begin()->second);
        c_->later.erase(c_->later.begin());
      }
      close = c_->close;
      // Cleared so that one SendClose yields one close frame. Reading goes on afterwards, which
      // lets the client's own close arrive.
      c_->close = false;
    }
    for (const auto& f : frames) {
      net::write(*c_->tls, net::buffer(f), ec);
      if (ec) return false;
    }
    if (close) {
      std::string payload = {static_cast<char>(0x03), static_cast<char>(0xE8)};  // 1000, normal
      net::write(*c_->tls, net::buffer(Frame(0x8, payload)), ec);
      if (ec) return false;
    }
    return true;
  }

  FakeStream::Conn* c_;
};

// Beast looks up teardown functions by the type of the stream it wraps. These two pass the
// shutdown on to the TLS stream beneath.
template <class H>
void async_teardown(beast::role_type role, ByteStream& s, H&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next(), std::forward<H>(handler));
}
void teardown(beast::role_type role, ByteStream& s, beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next(), ec);
}

// Gives the shortest digits that read back as the same double, such as 0.1 for 0.1, with no fixed
// number of decimals.
std::string Num(double v) { return fmt::format("{}", v); }

}  // namespace

FakeStream::FakeStream(FakeExchange& ex) : ex_(ex), gate_(std::make_shared<Gate>()) {
  ex_.server().RouteUpgrade("/ws", [this, gate = gate_](FakeConn conn, http::request<http::string_body> req) {
    if (!gate->Enter()) return;
    Serve(conn, std::move(req));
    gate->Leave();
  });
}

FakeStream::~FakeStream() {
  // Upgrades arriving from here on get a handler that does nothing and holds no pointer to this
  // fake.
  ex_.server().RouteUpgrade("/ws", [](FakeConn, http::request<http::string_body>) {});
  // Connection threads belong to the server and outlive this fake: each must have left Serve
  // before a member goes. Closing the gate makes every connection's read end within a poll;
  // the socket shutdown also frees one blocked in a write.
  gate_->closed = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : open_) ::shutdown(c->fd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> lock(gate_->mu);
  // inside is changed under the same mutex, so the last Leave can't slip between the check and the
  // wait.
  gate_->cv.wait(lock, [&] { return gate_->inside == 0; });
}

HttpEndpoint FakeStream::Endpoint() const { return ex_.RestEndpoint(); }

void FakeStream::SetReply(const std::string& method, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[method] = reply;
}

void FakeStream::Accept(bool accept) {
  std::lock_guard<std::mutex> lock(mu_);
  accept_ = accept;
}

std::string FakeStream::KlineText(const std::string& symbol, int64_t open_time, bool closed, int64_t event_time) {
  auto v = FakeExchange::CandleValues(open_time);
  nlohmann::ordered_json k;
  k["t"] = open_time;
  // The last millisecond of the minute: an open time of 60000 gives 119999.
  k["T"] = open_time + 59999;
  // CandleValues is read as open, high, low, close, volume, whereas the keys below follow the
  // event's order, with close before high and low.
  k["s"] = symbol;
  k["i"] = "1m";
  k["f"] = 100;
  k["L"] = 200;
  k["o"] = Num(v[0]);
  k["c"] = Num(v[3]);
  k["h"] = Num(v[1]);
  k["l"] = Num(v[2]);
  k["v"] = Num(v[4]);
  k["n"] = 101;
  k["x"] = closed;
  // Quote volume is approximated as volume times close; V and Q are half of the respective totals.
  k["q"] = Num(v[4] * v[3]);
  k["V"] = Num(v[4] / 2);
  k["Q"] = Num(v[4] * v[3] / 2);
  k["B"] = "0";
  nlohmann::ordered_json e;
  e["e"] = "kline";
  e["E"] = event_time;
  e["s"] = symbol;
  e["k"] = std::move(k);
  return e.dump();
}

int FakeStream::PushKline(const std::string& symbol, int64_t open_time, bool closed) {
  std::string stream = symbol;
  // Stream names are lower case while the event keeps the symbol as given: BTCUSDT goes to
  // btcusdt@kline_1m. The match against subs is exact.
  for (auto& ch : stream) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  stream += "@kline_1m";
  std::string frame = Frame(0x1, KlineText(symbol, open_time, closed, ex_.ServerTime()));
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& c : open_) {
    std::lock_guard<std::mutex> l(c->mu);
    if (!c->subs.count(stream)) continue;
    c->out.push_back(frame);
    ++n;
  }
  return n;
}

// The caller must hold mu_. Connections are appended as they are accepted and removal keeps their
// order, so the last is the newest still open.
std::shared_ptr<FakeStream::Conn> FakeStream::Newest() const { return open_.empty() ? nullptr : open_.back(); }

bool FakeStream::PushRaw(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = Newest();
  if (!c) return false;
  std::lock_guard<std::mutex> l(c->mu);
  // True means queued, not sent: the connection's thread writes it on its next pass through
  // Service.
  c->out.push_back(Frame(0x1, text));
  return true;
}

// The client's pong is consumed inside ws.read, so it doesn't appear in Requests.
bool FakeStream::PushPing(const std::string& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = Newest();
  if (!c) return false;
  std::lock_guard<std::mutex> l(c->mu);
  c->out.push_back(Frame(0x9, payload));
  return true;
}

bool FakeStream::DropTcp() {
  // Under mu_: the connection's thread takes it out of open_ before its socket goes away.
  std::lock_guard<std::mutex> lock(mu_);
  auto c = Newest();
  if (!c) return false;
  ::shutdown(c->fd, SHUT_RDWR);
  return true;
}

bool FakeStream::SendClose() {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = Newest();
  if (!c) return false;
  std::lock_guard<std::mutex> l(c->mu);
  // Just a flag; Service sends the close frame after the frames already queued.
  c->close = true;
  return true;
}

bool FakeStream::StopPongs() {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = Newest();
  if (!c) return false;
  std::lock_guard<std::mutex> l(c->mu);
  // Nothing resets this, so it lasts as long as the connection. A reconnect gets a fresh Conn with
  // pongs on.
  c->drop_pongs = true;
  return true;
}

bool FakeStream::StallReads() {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = Newest();
  if (!c) return false;
  std::lock_guard<std::mutex> l(c->mu);
  // Takes effect before the next byte is read, even in the middle of a frame.
  c->stall_reads = true;
  return true;
}

int FakeStream::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int FakeStream::Open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(open_.size());
}

bool FakeStream::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // accepted_ never goes down, so connections that have since ended count towards n.
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

std::set<std::string> FakeStream::Subscribed() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto c = Newest();
  if (!c) return {};
  std::lock_guard<std::mutex> l(c->mu);
  return c->subs;
}

bool FakeStream::WaitSubscribed(const std::set<std::string>& streams, std::chrono::milliseconds timeout) const {
  auto end = SteadyClock::now() + timeout;
  for (;;) {
    // Polls because changes to subs don't signal cv_. The check precedes the deadline, so a zero
    // timeout still looks once. Without a connection Subscribed is empty, and an empty set matches
    // at once.
    if (Subscribed() == streams) return true;
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<StreamRequest> FakeStream::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeStream::OnRequest(std::function<void(const StreamRequest&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the previous hook; an empty function turns it off. A connection that already copied
  // the old one may still run it.
  on_request_ = std::move(fn);
}

void FakeStream::Serve(FakeConn fc, http::request<http::string_body> req) {
  if (!fc.tls) return;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Refused before the WebSocket handshake, so the attempt neither raises accepted_ nor enters
    // open_.
    if (!accept_) {
      http::response<http::string_body> res{http::status::service_unavailable, req.version()};
      res.body() = "refused";
      res.prepare_payload();
      beast::error_code ec;
      http::write(*fc.tls, res, ec);
      return;
    }
    c = std::make_shared<Conn>();
    c->id = ++accepted_;
    c->tls = fc.tls;
    c->fd = beast::get_lowest_layer(*fc.tls).socket().native_handle();
    // Holds its own copies of the gate and the server's check, so either one can end the
    // connection.
    c->stopping = [server_stopping = fc.stopping, gate = gate_] { return gate->closed || server_stopping(); };
    // Visible to the test before the handshake answer is written. A frame pushed this early waits
    // in out, since Service runs only from reads, which start after ws.accept.
    open_.push_back(c);
    cv_.notify_all();
  }
  {
    websocket::stream<ByteStream> ws(ByteStream(c.get()));
    beast::error_code ec;
    ws.accept(req, ec);
    beast::flat_buffer buf;
    while (!ec) {
      ws.read(buf, ec);
      if (ec) break;
      StreamRequest r;
      r.conn = c->id;
      r.text = beast::buffers_to_string(buf.data());
      r.at = SteadyClock::now();
      buf.consume(buf.size());
      // Text that doesn't parse, or has no string method, keeps method empty. It is still recorded
      // and shown to the hook, but gets no reply.
      try {
        auto j = nlohmann::json::parse(r.text);
        if (j.is_object() && j.contains("method") && j["method"].is_string()) {
          r.method = j["method"].get<std::string>();
          if (j.contains("params")) {
            if (j["params"].is_null()) r.params_null = true;
            if (j["params"].is_array())
              for (auto& p : j["params"])
                if (p.is_string()) r.params.push_back(p.get<std::string>());
          }
          if (j.contains("id") && j["id"].is_number_integer()) r.id = j["id"].get<int64_t>();
        }
      } catch (const std::exception&) {
      }
      std::function<void(const StreamRequest&)> hook;
      Reply plan;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        hook = on_request_;
        auto it = replies_.find(r.method);
        // A method without a SetReply entry keeps the default plan: a normal reply without delay.
        if (it != replies_.end()) plan = it->second;
      }
      // Runs with no lock held, so the hook may call this fake's methods. The plan is already
      // chosen, so a SetReply made here applies from the next request on. The reply waits until
      // the hook returns.
      if (hook) hook(r);
      if (r.method.empty() || plan.kind == Reply::kOmit) continue;
      nlohmann::ordered_json reply;
      // Held until the reply is queued. PushKline needs this lock to see a new subscription, so
      // with an undelayed reply its event lands in out behind the confirmation. A delayed reply
      // can be overtaken, as subs changes at once.
      std::lock_guard<std::mutex> l(c->mu);
      switch (plan.kind) {
        case Reply::kNormal:
          if (r.method == "LIST_SUBSCRIPTIONS") {
            reply["result"] = std::vector<std::string>(c->subs.begin(), c->subs.end());
          } else {
            reply["result"] = nullptr;
            for (auto& p : r.params) {
              // subs is a set, so subscribing twice or removing an unknown name changes nothing.
              if (r.method == "SUBSCRIBE") c->subs.insert(p);
              if (r.method == "UNSUBSCRIBE") c->subs.erase(p);
            }
          }
          break;
        case Reply::kEmptyResult:
          reply["result"] = nlohmann::ordered_json::array();
          break;
        case Reply::kError:
          reply["error"] = {{"code", 2}, {"msg", "Invalid request"}};
          break;
        case Reply::kOmit:
          break;
      }
      reply["id"] = r.id;
      std::string frame = Frame(0x1, reply.dump());
      if (plan.delay_ms > 0)
        c->later.emplace(SteadyClock::now() + std::chrono::milliseconds(plan.delay_ms), std::move(frame));
      else
        c->out.push_back(std::move(frame));
    }
  }
  // Also reached when the handshake fails. The WebSocket is gone by now, and the Conn leaves open_
  // before Serve returns the socket to the server, so test calls holding mu_ never find a stale
  // fd.
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
  cv_.notify_all();
}

}  // namespace zentrova
