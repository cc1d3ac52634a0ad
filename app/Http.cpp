#include "app/Http.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace zentrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Tasks that live until the process ends (the exchange link's and the price hub's) may still be
// inside OpenSSL while the process exits; its clean-up at exit would free locks under them. Runs
// before any static initializer could start OpenSSL.
__attribute__((constructor(101))) static void KeepOpenSSLUntilTheEnd() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace {

// The exchange information of every symbol is several megabytes; anything far beyond is not ours.
constexpr std::uint64_t kBodyLimit = 256ull << 20;
constexpr std::uint32_t kHeaderLimit = 64u << 10;

// Idle connections kept per host and port, and in all: a few tasks may ask at once.
constexpr std::size_t kIdlePerHost = 4;
constexpr std::size_t kIdleTotal = 16;
// Long enough to carry a once-a-minute request loop; beyond it a middlebox may have dropped
// the path without a word, and a resumed handshake is cheap.
constexpr Clock::duration kMaxIdle = std::chrono::seconds(90);

Status Fail(std::string_view phase, const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out)
    return Status::Timeout(fmt::format("{}: time-out", phase));
  return Status::IOError(fmt::format("{}: {}", phase, ec.message()));
}

// Runs the io_context until the one started operation has finished.
void RunOne(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

std::string HostHeader(const HttpEndpoint& ep) {
  bool is_default = (ep.scheme == "https" && ep.port == 443) || (ep.scheme == "http" && ep.port == 80);
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return is_default ? host : host + ":" + std::to_string(ep.port);
}

// A connected socket whose reads and writes wait at most until the deadline set for the call
// under way. Beast's HTTP and OpenSSL's stream run on it synchronously: a call waits in one
// poll() for its socket, with no reactor, timers or handlers between the request and the reply.
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;

  explicit DeadlineSocket(asio::io_context& ioc) : socket_(ioc) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& lowest_layer() { return socket_; }
  tcp::socket& socket() { return socket_; }
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Connects to the first address that takes the connection, by the deadline.
  void connect(const tcp::resolver::results_type& addrs, beast::error_code& ec) {
    ec = asio::error::host_not_found;
    for (const auto& entry : addrs) {
      beast::error_code ignored;
      socket_.close(ignored);
      if (socket_.open(entry.endpoint().protocol(), ec)) continue;
      if (socket_.non_blocking(true, ec)) continue;
      if (::connect(socket_.native_handle(), entry.endpoint().data(), static_cast<socklen_t>(entry.endpoint().size())) ==
          0) {
        ec = {};
        return;
      }
      // Interrupted, the connection still goes on in the background, as when in progress.
      if (errno != EINPROGRESS && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        continue;
      }
      if (!Wait(POLLOUT, ec)) return;  // the deadline holds for all addresses together
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      ec = err == 0 ? beast::error_code{} : beast::error_code(err, beast::system_category());
      if (!ec) return;
    }
  }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    return Transfer(POLLIN, ec, [&](beast::error_code& e) { return socket_.read_some(buffers, e); });
  }
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](beast::error_code& e) { return read_some(buffers, e); });
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    return Transfer(POLLOUT, ec, [&](beast::error_code& e) { return socket_.write_some(buffers, e); });
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](beast::error_code& e) { return write_some(buffers, e); });
  }

 private:
  // op on the non-blocking socket, again each time the socket is ready, until it moves bytes
  // or fails.
  template <typename Op>
  std::size_t Transfer(short events, beast::error_code& ec, Op op) {
    for (;;) {
      const std::size_t n = op(ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!Wait(events, ec)) return 0;
    }
  }
  template <typename Op>
  static std::size_t OrThrow(Op op) {
    beast::error_code ec;
    const std::size_t n = op(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Until the socket is ready for events (or reports an error or a hang-up, which the next
  // call then gives); false with a time-out once the deadline has passed.
  bool Wait(short events, beast::error_code& ec) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{socket_.native_handle(), events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
    }
  }

  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::now();
};

// One connection to one endpoint: used by one request at a time, which owns it while it runs
// (it is out of the pool then). Closing sends no close_notify: a reply is complete by its
// framing, and waiting on a peer's shutdown only adds a way to hang.
struct Connection {
  asio::io_context ioc{1};
  std::optional<ssl::context> ctx;
  std::optional<beast::ssl_stream<DeadlineSocket>> tls;
  std::optional<DeadlineSocket> plain;
  Clock::time_point idle_since;

  explicit Connection(bool use_tls) {
    if (use_tls) {
      ctx.emplace(ssl::context::tls_client);
      tls.emplace(ioc, *ctx);
    } else {
      plain.emplace(ioc);
    }
  }
  ~Connection() {
    // Since TLS 1.1 a session may outlive a connection closed without close_notify; told
    // nothing, OpenSSL would mark the endpoint's kept session spent when the SSL is freed.
    if (tls) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  DeadlineSocket& tcp() { return tls ? tls->next_layer() : *plain; }

  // Whether an idle connection may carry the next request: young enough, and nothing has
  // arrived since its last reply (an HTTP/1.1 server sends nothing unasked, so a readable
  // socket is the peer's close, or a close_notify before it).
  bool StillOpen(Clock::time_point now) {
    if (now - idle_since > kMaxIdle) return false;
    if (!tcp().socket().is_open()) return false;
    pollfd p{tcp().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// The idle connections and the last TLS session of each endpoint. Safe to share between
// threads; a connection is in it only while nobody uses it.
class ConnectionPool {
 public:
  ~ConnectionPool() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }

  // An idle connection to key that still looks open (the most recently used), or null.
  std::unique_ptr<Connection> Take(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> closed;  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    const Clock::time_point now = Clock::now();
    while (!it->second.empty()) {
      std::unique_ptr<Connection> c = std::move(it->second.back());
      it->second.pop_back();
      --total_;
      if (c->StillOpen(now)) return c;
      closed.push_back(std::move(c));
    }
    return nullptr;
  }

  // Puts a connection whose last reply left it reusable back; closes it when the pool is full.
  void Give(const std::string& key, std::unique_ptr<Connection> c) {
    std::vector<std::unique_ptr<Connection>> closed;
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    // Connections of endpoints no longer asked (a peer gone) go here rather than waiting
    // for a Take that never comes.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (std::size_t i = 0; i < list.size();) {
        if (list[i]->StillOpen(now)) {
          ++i;
          continue;
        }
        closed.push_back(std::move(list[i]));
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        --total_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    auto& list = idle_[key];
    if (list.size() >= kIdlePerHost || total_ >= kIdleTotal) {
      closed.push_back(std::move(c));
      return;
    }
    c->idle_since = now;
    list.push_back(std::move(c));
    ++total_;
  }

  // A reference to the session to offer when connecting to key again (null: none); the
  // caller frees it.
  SSL_SESSION* Session(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  // Takes over the reference to session (null: forget the one kept).
  void KeepSession(const std::string& key, SSL_SESSION* session) {
    SSL_SESSION* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(key);
      if (it != sessions_.end()) {
        old = it->second;
        if (session != nullptr)
          it->second = session;
        else
          sessions_.erase(it);
      } else if (session != nullptr) {
        sessions_.emplace(key, session);
      }
    }
    if (old != nullptr) SSL_SESSION_free(old);
  }

 private:
  std::mutex mu_;  // guards everything below
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::size_t total_ = 0;
  std::map<std::string, SSL_SESSION*> sessions_;  // each an owned reference
};

// Never destroyed: an idle connection's SSL objects must not outlive OpenSSL's own clean-up at
// exit, which may run first. The process's end closes the sockets.
ConnectionPool& Pool() {
  static ConnectionPool* pool = new ConnectionPool;
  return *pool;
}

// Connections are kept apart by everything that decides how a peer is verified.
std::string PoolKey(const HttpEndpoint& ep) {
  return fmt::format("{}://{}:{} {}", ep.scheme, ep.host, ep.port, ep.ca_file);
}

Status Resolve(asio::io_context& ioc, const HttpEndpoint& ep, Clock::time_point deadline,
               tcp::resolver::results_type* out) {
  tcp::resolver resolver(ioc);
  asio::steady_timer timer(ioc);
  bool timed_out = false;
  beast::error_code ec = asio::error::would_block;
  timer.expires_at(deadline);
  timer.async_wait([&](const beast::error_code& e) {
    if (!e) {
      timed_out = true;
      resolver.cancel();
    }
  });
  resolver.async_resolve(ep.host, std::to_string(ep.port),
                         [&](const beast::error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           *out = std::move(r);
                           timer.cancel();
                         });
  RunOne(ioc);
  if (timed_out) return Status::Timeout("resolve: time-out");
  if (ec) return Fail("resolve", ec);
  return Status::OK();
}

// A new connection, connected and (for HTTPS) handshaken with the peer verified. The TLS
// session last kept for the endpoint is offered, so a lost connection costs an abbreviated
// handshake; the verification settings are the same either way.
Status Open(const HttpEndpoint& ep, const std::string& key, Clock::time_point connect_deadline,
            std::unique_ptr<Connection>* out) {
  const bool use_tls = ep.scheme == "https";
  auto c = std::make_unique<Connection>(use_tls);
  if (use_tls) {
    SSL* native = c->tls->native_handle();
    Status s = TlsClientSetup(native, ep);
    if (!s.ok()) return s;
    if (SSL_SESSION* session = Pool().Session(key)) {
      SSL_set_session(native, session);
      SSL_SESSION_free(session);
    }
  }

  tcp::resolver::results_type addrs;
  Status s = Resolve(c->ioc, ep, connect_deadline, &addrs);
  if (!s.ok()) return s;

  beast::error_code ec;
  c->tcp().set_deadline(connect_deadline);
  c->tcp().connect(addrs, ec);
  if (ec) return Fail("connect", ec);
  // A request is one write; nothing is gained by holding a segment back for an ACK.
  c->tcp().socket().set_option(tcp::no_delay(true), ec);

  if (use_tls) {
    c->tls->handshake(ssl::stream_base::client, ec);
    if (ec) {
      Pool().KeepSession(key, nullptr);
      long vr = SSL_get_verify_result(c->tls->native_handle());
      if (vr != X509_V_OK)
        return Status::IOError(
            fmt::format("tls handshake: certificate verification failed ({})", X509_verify_cert_error_string(vr)));
      return Fail("tls handshake", ec);
    }
  }
  *out = std::move(c);
  return Status::OK();
}

struct ExchangeResult {
  Status status;
  // Nothing of a reply arrived before the connection failed (and no time limit ran out):
  // on a reused connection, the peer's close of an idle connection.
  bool unanswered = false;
  // The reply left the connection fit for the next request.
  bool reusable = false;
};

// Sends the request and reads the reply on a connected (and, for TLS, handshaken) stream.
template <typename Stream>
ExchangeResult Exchange(DeadlineSocket& socket, Stream& stream, const HttpEndpoint& ep, const HttpRequest& request,
                        Clock::time_point deadline, HttpResponse* out) {
  ExchangeResult r;
  http::request<http::string_body> req;
  req.method_string(request.method.empty() ? "GET" : request.method);
  req.target(request.target.empty() ? "/" : request.target);
  req.version(11);
  req.set(http::field::host, HostHeader(ep));
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();

  beast::error_code ec;
  socket.set_deadline(deadline);
  http::write(stream, req, ec);
  if (ec) {
    r.status = Fail("write", ec);
    r.unanswered = r.status.code() != Status::Code::kTimeout;
    return r;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  http::read(stream, buffer, parser, ec);
  if (ec) {
    r.status = Fail("read", ec);
    if (r.status.code() != Status::Code::kTimeout && !parser.got_some() && buffer.size() == 0) {
      r.unanswered = true;
      r.status = Status::IOError(fmt::format("read: the connection closed before any reply ({})", ec.message()));
    } else if (parser.is_header_done()) {
      auto& res = parser.get();
      out->status = static_cast<int>(res.result_int());
      out->headers.clear();
      for (const auto& f : res) out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      out->body = std::move(res.body());
      out->body_failed = true;
    }
    return r;
  }

  auto& res = parser.get();
  // Bytes beyond the reply, or a reply that ends with the connection, leave nothing to reuse.
  r.reusable = !res.need_eof() && buffer.size() == 0;
  out->status = static_cast<int>(res.result_int());
  out->headers.clear();
  for (const auto& f : res) out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out->body = std::move(res.body());
  return r;
}

ExchangeResult Exchange(Connection& c, const HttpEndpoint& ep, const HttpRequest& request, Clock::time_point deadline,
                        HttpResponse* out) {
  if (c.tls) {
    ExchangeResult r = Exchange(c.tcp(), *c.tls, ep, request, deadline, out);
    if (r.reusable && SSL_pending(c.tls->native_handle()) > 0) r.reusable = false;
    return r;
  }
  return Exchange(*c.plain, *c.plain, ep, request, deadline, out);
}

}  // namespace

Status TlsClientSetup(SSL* ssl, const HttpEndpoint& ep) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  ERR_clear_error();
  int loaded = ep.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                  : SSL_CTX_load_verify_locations(ctx, ep.ca_file.c_str(), nullptr);
  if (loaded != 1) {
    beast::error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    return Status::IOError(fmt::format("trust store: {}", ec.message()));
  }
  if (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) return Status::IOError("tls: cannot set the version floor");
  SSL_set_options(ssl, SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
  SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_get_verify_callback(ssl));

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  beast::error_code ip_ec;
  asio::ip::make_address(ep.host, ip_ec);
  if (!ip_ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str()) != 1) return Status::IOError("tls: bad address");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), ep.host.size()) != 1)
      return Status::IOError("tls: bad host name");
    if (SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1) return Status::IOError("tls: cannot set server name");
  }
  return Status::OK();
}

namespace {

bool TokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool Token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return TokenChar(c); }); }

// Visible bytes (and those above ASCII): no blank, no control byte, no DEL.
bool Visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

bool FieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

}  // namespace

Status HttpCheckRequest(const HttpEndpoint& endpoint, const HttpRequest& request) {
  if (endpoint.host.empty() || endpoint.port == 0) return Status::InvalidArgument("no host or port");
  if (endpoint.scheme != "https" && endpoint.scheme != "http")
    return Status::InvalidArgument(fmt::format("unknown scheme \"{}\"", endpoint.scheme));
  if (!Visible(endpoint.host)) return Status::InvalidArgument("invalid host");
  if (!request.method.empty() && !Token(request.method)) return Status::InvalidArgument("invalid method");
  if (!Visible(request.target)) return Status::InvalidArgument("invalid request target");
  for (const auto& [name, value] : request.headers) {
    if (!Token(name)) return Status::InvalidArgument("invalid header field name");
    if (!FieldValue(value)) return Status::InvalidArgument("invalid header field value");
  }
  return Status::OK();
}

Status HttpDo(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out) {
  return HttpDo(endpoint, request, out, HttpTimeouts{});
}

Status HttpDo(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out,
              const HttpTimeouts& timeouts) {
  *out = HttpResponse{};
  if (Status checked = HttpCheckRequest(endpoint, request); !checked.ok()) return checked;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + timeouts.total;
  Clock::time_point connect_deadline = std::min(deadline, start + timeouts.connect);
  // Only a request that may be sent twice is: an order or a cancel that reached the exchange
  // before its connection failed has happened, and is never repeated here.
  const bool repeatable = request.method.empty() || request.method == "GET" || request.method == "HEAD";
  try {
    const std::string key = PoolKey(endpoint);
    std::unique_ptr<Connection> conn = Pool().Take(key);
    const bool reused = conn != nullptr;
    if (!reused) {
      Status s = Open(endpoint, key, connect_deadline, &conn);
      if (!s.ok()) return s;
    }
    ExchangeResult r = Exchange(*conn, endpoint, request, deadline, out);
    if (!r.status.ok() && reused && r.unanswered && repeatable) {
      // The peer closed an idle connection as the request went out: once more on a new one.
      conn.reset();
      *out = HttpResponse{};
      Status s = Open(endpoint, key, connect_deadline, &conn);
      if (!s.ok()) return s;
      r = Exchange(*conn, endpoint, request, deadline, out);
    }
    if (!r.status.ok()) {
      if (r.unanswered && !repeatable)
        return Status::IOError(r.status.message() + "; the request may have reached the server and is not repeated");
      return r.status;
    }
    if (conn->tls) {
      SSL* native = conn->tls->native_handle();
      SSL_SESSION* session = SSL_get0_session(native);
      if (session != nullptr && SSL_SESSION_is_resumable(session)) Pool().KeepSession(key, SSL_get1_session(native));
    }
    if (r.reusable) Pool().Give(key, std::move(conn));
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::IOError(fmt::format("http: {}", e.what()));
  }
}

std::string HttpUrl(const HttpEndpoint& endpoint, std::string_view target) {
  bool is_default = (endpoint.scheme == "https" && endpoint.port == 443) ||
                    (endpoint.scheme == "http" && endpoint.port == 80);
  std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  if (is_default) return fmt::format("{}://{}{}", endpoint.scheme, host, target);
  return fmt::format("{}://{}:{}{}", endpoint.scheme, host, endpoint.port, target);
}

}  // namespace zentrova
