#include "tests/support/FakeExchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <cctype>
#include <fmt/format.h>
#include <stdexcept>

namespace zentrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

int64_t FakeNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Decodes form style: "a%2Bb+c" gives "a+b c". A percent sign without two hex digits after it, as
// in "%zz" or a trailing "%4", is kept as it stands, and because the digits are checked first
// std::stoi cannot throw here.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at each '&' and at the first '=' of a part, so "a=1&&b&c=x=y" gives a "1", b "" and c
// "x=y". Splitting comes before decoding, which lets an encoded '&' or '=' stay inside a value.
// When a name is repeated the last value wins.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    std::size_t eq = part.find('=');
    if (!part.empty())
      out[PercentDecode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

// The io_context is not run anywhere, since the socket calls here are synchronous; it only has to
// exist for the sockets. It is declared before the acceptor so that it is destroyed after it.
struct FakeHttpServer::Impl {
  asio::io_context ioc{1};
  ssl::context ssl_ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
};

struct FakeHttpServer::Conn {
  // Serve moves the socket into a stream, after which this member no longer gives the handle. The
  // copy in fd is what Stop and CloseIdleConnections use from other threads. It is read from the
  // member, so socket must stay declared before fd.
  Conn(tcp::socket s, int n) : socket(std::move(s)), fd(socket.native_handle()), id(n) {}
  tcp::socket socket;
  int fd;
  int id;
  std::thread thread;
  std::atomic<bool> done{false};
  // Between a reply and the next request (set before the reply goes out, so that once a
  // client holds the reply the connection counts as idle).
  std::atomic<bool> idle{false};
};

// The set-up calls throw on failure, so a bad certificate file or a port in use surfaces here,
// before a thread has been started.
FakeHttpServer::FakeHttpServer(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (options_.tls) {
    impl_->ssl_ctx.use_certificate_chain_file(options_.cert_file);
    impl_->ssl_ctx.use_private_key_file(options_.key_file, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options_.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With options_.port 0 the system picks a free port, so the real number is read back from the
  // bound socket.
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, when the acceptor is already listening: a client can connect as soon as the
  // constructor returns.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

// May be called while the server runs, because Dispatch looks the table up under the same lock. A
// second handler for the same method and path replaces the first; requests already being answered
// finish with the old one.
void FakeHttpServer::Route(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void FakeHttpServer::RouteUpgrade(const std::string& path, FakeUpgradeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  upgrades_[path] = std::move(handler);
}

int FakeHttpServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeHttpServer::ReleaseStalls() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stall_epoch_;
  stall_cv_.notify_all();
}

// Waits until the epoch differs from its value on entry. One ReleaseStalls therefore frees every
// request stalled at that moment but not one that stalls later, and no flag has to be reset in
// between. The caller then closes the connection without a reply.
void FakeHttpServer::WaitStall() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t epoch = stall_epoch_;
  stall_cv_.wait(lock, [&] { return stopping_.load() || stall_epoch_ != epoch; });
}

// Shuts the socket down instead of closing it, because the connection's own thread still owns the
// descriptor. The blocked read in ServeHttp then fails and that thread ends by itself. A
// connection that has not had a reply yet is not idle and stays open.
void FakeHttpServer::CloseIdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_)
    if (c->idle && !c->done) ::shutdown(c->fd, SHUT_RDWR);
}

void FakeHttpServer::Stop() {
  // The exchange lets only the first call do the tear-down, so the destructor may follow an
  // explicit Stop.
  if (stopping_.exchange(true)) {
    if (accept_thread_.joinable()) accept_thread_.join();
    return;
  }
  // The accept thread goes first; after this join nothing can add to conns_, so the shutdown below
  // reaches every connection.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ was set without mu_. A WaitStall that has tested it but not yet gone to sleep
    // still holds mu_, so notifying under the lock keeps it from missing the wake-up.
    stall_cv_.notify_all();
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    // Moved to a local list so that the joins run without mu_. Connection threads take mu_ to
    // record a request or look up a handler, and would deadlock with a join made under it.
    conns.swap(conns_);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

void FakeHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{impl_->acceptor.native_handle(), POLLIN, 0};
    // Waits at most 50 ms at a time, so that stopping_ is noticed even when no client connects; a
    // blocking accept would hold up the join in Stop.
    if (::poll(&p, 1, 50) <= 0) continue;
    beast::error_code ec;
    tcp::socket sock(impl_->ioc);
    impl_->acceptor.accept(sock, ec);
    if (ec) continue;
    // As the exchange's own servers: a reply's last segment is not held back for an ACK.
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_unique<Conn>(std::move(sock), ++connections_);
    Conn* c = conn.get();
    std::lock_guard<std::mutex> lock(mu_);
    // Finished connections are cleared away here, when the next one arrives. Joining under mu_
    // cannot deadlock: setting done is the last thing Serve does, so such a thread no longer needs
    // the lock.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // A connection accepted while Stop was beginning is closed by the destruction of conn; no
    // thread has been started for it yet.
    if (stopping_) break;
    conns_.push_back(std::move(conn));
    // c stays valid although list entries come and go, because the list holds pointers and erases
    // a Conn only after its thread has been joined.
    c->thread = std::thread([this, c] { Serve(c); });
  }
}

void FakeHttpServer::Serve(Conn* c) {
  auto stopping = [this] { return stopping_.load(); };
  if (options_.tls) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(c->socket)), impl_->ssl_ctx);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    // Counts handshakes that resumed an earlier TLS session, which shows whether a client reuses
    // its sessions on a new connection.
    if (!ec && SSL_session_reused(stream.native_handle())) ++resumed_;
    // After a failed handshake no request is read, yet the connection has already been counted in
    // connections_.
    if (!ec) ServeHttp(stream, c, FakeConn{&stream, nullptr, stopping});
    // Ends the TCP connection without a TLS close_notify, so the client sees the stream end at the
    // transport level.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  } else {
    beast::tcp_stream stream(std::move(c->socket));
    ServeHttp(stream, c, FakeConn{nullptr, &stream, stopping});
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  c->done = true;
}

// The handler is copied under the lock and called outside it, so a slow handler does not hold up
// other connections and a handler may itself call Route. A known path asked with another method
// gets the same 404 as an unknown one.
FakeResponse FakeHttpServer::Dispatch(const FakeRequest& req) {
  FakeHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    FakeResponse r;
    r.status = 404;
    r.body = R"({"code":-1,"msg":"Not found"})";
    return r;
  }
  return handler(req);
}

template <typename Stream>
void FakeHttpServer::ServeHttp(Stream& stream, Conn* conn, FakeConn whole) {
  // Lives as long as the connection: a read may already take in the start of the next request, and
  // those bytes must be there for the next round.
  beast::flat_buffer buffer;
  // Set once a reply said "Connection: close" as SetCloseAfterEachReply asks: the server then
  // lingers for the client to close first, and a request sent instead is received, counted
  // and left unanswered.
  bool closing = false;
  for (int served = 0;; ++served) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    conn->idle = false;
    if (ec) return;
    FakeRequest fr;
    fr.received = std::chrono::steady_clock::now();
    fr.connection = conn->id;
    fr.method = std::string(req.method_string());
    fr.target = std::string(req.target());
    std::size_t q = fr.target.find('?');
    fr.path = fr.target.substr(0, q);
    // query keeps the text exactly as sent, because VerifySigned computes the signature over it;
    // the decoded values go to params.
    if (q != std::string::npos) fr.query = fr.target.substr(q + 1);
    fr.params = ParseQuery(fr.query);
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Header names are folded to lower case so that lookups such as "upgrade" and "x-mbx-apikey"
      // work however the client spells them. A repeated header keeps its last value.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      fr.headers[name] = std::string(f.value());
    }
    fr.body = req.body();
    FakeUpgradeHandler upgrade;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the choice to answer, drop or stall, so requests that get no reply also
      // show up in Hits and Requests.
      ++hits_[fr.path];
      requests_.push_back(fr);
      if (fr.headers.count("upgrade")) {
        auto it = upgrades_.find(fr.path);
        if (it != upgrades_.end()) upgrade = it->second;
      }
    }
    // The upgrade handler has the connection to itself until it returns, and then the connection
    // ends. An upgrade request for a path without such a handler carries on as an ordinary
    // request.
    if (upgrade) {
      upgrade(whole, std::move(req));
      return;
    }
    if (closing) return;
    if (served > 0) {
      // Takes one from drop_reused_ without letting it fall below zero. A failed exchange reloads
      // n, so when two connections race for the last one the loser sees 0 and answers normally.
      // First requests of a connection are exempt: the client is meant to lose a connection it was
      // reusing.
      int n = drop_reused_.load();
      while (n > 0 && !drop_reused_.compare_exchange_weak(n, n - 1)) {
      }
      if (n > 0) return;
    }
    FakeResponse r = Dispatch(fr);
    if (r.stall) {
      WaitStall();
      return;
    }
    // A drop without raw text closes with nothing sent. With raw text, the text goes out first and
    // the connection closes after it, which is how a reply cut in mid-body is made.
    if (r.drop && r.raw.empty()) return;
    if (!r.raw.empty()) {
      conn->idle = !r.drop;
      asio::write(stream, asio::buffer(r.raw), ec);
      if (ec || r.drop) return;
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    // Set only if the client wanted to keep the connection. If it asked for a close itself,
    // closing stays false and the check at the end of the loop closes at once.
    closing = req.keep_alive() && close_after_reply_;
    res.keep_alive(req.keep_alive() && !closing);
    res.body() = std::move(r.body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    conn->idle = res.keep_alive();
    http::write(stream, res, ec);
    if (ec || (!res.keep_alive() && !closing)) return;
  }
}

// ---------------------------------------------------------------------------------------------

FakeExchange::FakeExchange(const std::filesystem::path& dir, uint16_t port) : ca_(dir) {
  // Server time is this base plus the steady time passed since time_set_at_, so a later step of
  // the local wall clock does not move it.
  time_base_ms_ = FakeNowMs();
  time_set_at_ = std::chrono::steady_clock::now();
  FakeHttpServer::Options o;
  o.tls = true;
  o.cert_file = ca_.cert_file();
  o.key_file = ca_.key_file();
  o.port = port;
  server_ = std::make_unique<FakeHttpServer>(o);
  server_->Route("GET", "/api/v3/time", [this](const FakeRequest&) {
    FakeResponse r;
    r.body = nlohmann::ordered_json{{"serverTime", ServerTime()}}.dump();
    return Faulted("/api/v3/time", r);
  });
  server_->Route("GET", "/api/v3/ping", [this](const FakeRequest&) {
    FakeResponse r;
    r.body = "{}";
    return Faulted("/api/v3/ping", r);
  });
  server_->Route("GET", "/api/v3/klines",
                 [this](const FakeRequest& req) { return Faulted("/api/v3/klines", KlinesReply(req)); });
  server_->Route("GET", "/api/v3/exchangeInfo", [this](const FakeRequest&) {
    FakeResponse r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      r.body = exchange_info_body_;
    }
    // Built after mu_ is released: DefaultExchangeInfoBody calls ServerTime, which takes the same
    // mutex.
    if (r.body.empty()) r.body = DefaultExchangeInfoBody();
    return Faulted("/api/v3/exchangeInfo", r);
  });
}

void FakeExchange::SetKlines(const std::string& symbol, Klines klines) {
  std::lock_guard<std::mutex> lock(mu_);
  klines_[symbol] = std::move(klines);
}

// Derives a candle from its minute alone, so all symbols share the same values and a test can
// compute what to expect. Open lies in 20000.00 to 20999.99, close within 10.00 of it, and high
// and low up to 4.99 beyond the two, so low <= open, close <= high holds.
std::array<double, 5> FakeExchange::CandleValues(int64_t open_time) {
  // A cheap integer hash of the minute: values on a 0.01 grid, stable across runs.
  uint64_t h = static_cast<uint64_t>(open_time / 60000) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  int64_t open = 2000000 + static_cast<int64_t>(h % 100000);
  int64_t close = open + static_cast<int64_t>((h >> 20) % 2001) - 1000;
  int64_t high = std::max(open, close) + static_cast<int64_t>((h >> 32) % 500);
  int64_t low = std::min(open, close) - static_cast<int64_t>((h >> 40) % 500);
  int64_t volume = static_cast<int64_t>((h >> 16) % 10000000);
  return {open / 100.0, high / 100.0, low / 100.0, close / 100.0, volume / 1000.0};
}

FakeResponse FakeExchange::KlinesReply(const FakeRequest& req) {
  FakeResponse r;
  auto param = [&](const char* k) -> const std::string* {
    auto it = req.params.find(k);
    return it == req.params.end() ? nullptr : &it->second;
  };
  Klines k;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string* sym = param("symbol");
    auto it = sym ? klines_.find(*sym) : klines_.end();
    if (it == klines_.end()) {
      r.status = 400;
      r.body = R"({"code":-1121,"msg":"Invalid symbol."})";
      return r;
    }
    // Copied so that the rows are built without the lock; ServerTime just below takes mu_ itself.
    k = it->second;
  }
  int64_t last = k.last_open;
  // A negative last_open means the candle of the current server minute, so the list grows as the
  // exchange's time moves on.
  if (last < 0) last = ServerTime() / 60000 * 60000;
  int64_t limit = 500;
  int64_t start = k.first_open;
  int64_t end = INT64_MAX;
  try {
    // Out-of-range limits are pulled in rather than refused: 0 becomes 1 and 5000 becomes 1000.
    if (auto* v = param("limit")) limit = std::clamp<int64_t>(std::stoll(*v), 1, 1000);
    // An earlier startTime is raised to first_open, and one between two candles is rounded up
    // below. With first_open 0, 60000 starts at 60000 ((60000 + 59999) / 60000 = 1), while 60001
    // starts at 120000.
    if (auto* v = param("startTime"); v && !k.ignore_start) start = std::max<int64_t>(start, std::stoll(*v));
    if (auto* v = param("endTime")) end = std::stoll(*v);
  } catch (const std::exception&) {
    r.status = 400;
    r.body = R"({"code":-1100,"msg":"Illegal characters found in a parameter."})";
    return r;
  }
  // Candles open on whole minutes from first_open.
  int64_t t = k.first_open + (std::max<int64_t>(start - k.first_open, 0) + 59999) / 60000 * 60000;
  std::vector<std::string> rows;
  for (int64_t n = 0; t <= last && t <= end && n < limit; t += 60000) {
    // A hole does not use up the limit, because n counts only candles written. A duplicate does
    // not count either, so limit 2 with one duplicated candle returns three rows.
    if (k.holes.count(t)) continue;
    auto v = CandleValues(t);
    // For bad_row_open the low goes out as a bare number where the other rows have a quoted
    // string: the JSON stays valid but the row has the wrong type.
    std::string e3 = t == k.bad_row_open ? fmt::format("{:.8f}", v[2]) : fmt::format("\"{:.8f}\"", v[2]);
    std::string row = fmt::format("[{},\"{:.8f}\",\"{:.8f}\",{},\"{:.8f}\",\"{:.8f}\",{},\"0\",1,\"0\",\"0\",\"0\"]", t,
                                  v[0], v[1], e3, v[3], v[4], t + 59999);
    rows.push_back(row);
    ++n;
    if (k.duplicates.count(t)) rows.push_back(row);
  }
  if (k.disorder && rows.size() >= 2) std::swap(rows[0], rows[1]);
  r.body = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) r.body += ",";
    r.body += rows[i];
  }
  r.body += "]";
  return r;
}

namespace {

// The HMAC-SHA256 as lower-case hex: 32 bytes make 64 characters, the length VerifySigned demands
// of a signature.
std::string HmacHex(const std::string& key, const std::string& msg) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), d, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// msg is placed in the JSON without escaping, so it must not contain quotes, backslashes or
// control characters; this holds for a script's reject_msg too.
FakeResponse ErrorReply(int status, int code, const char* msg) {
  FakeResponse r;
  r.status = status;
  r.body = fmt::format(R"({{"code":{},"msg":"{}"}})", code, msg);
  return r;
}

}  // namespace

void FakeExchange::EnableSignedApi(const std::string& api_key, const std::string& secret) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    api_key_ = api_key;
    secret_ = secret;
    // Only fills in a time if there is none yet, so one recorded by SetAccount stays.
    if (account_update_time_ == 0) account_update_time_ = NowLocked();
  }
  auto h = [this](const FakeRequest& req) {
    // The request takes full effect before the filter or a fault touches the reply. An order whose
    // reply is dropped or cut has therefore been placed all the same, and a client has to find
    // that out by asking for it.
    FakeResponse r = SignedReply(req);
    ReplyFilter filter;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied so that the filter runs without mu_ and may call back into the exchange. It sees
      // the normal reply; a fault set for the path is applied afterwards and can replace the
      // filter's work.
      filter = reply_filter_;
    }
    if (filter) filter(req, r);
    return Faulted(req.path, std::move(r));
  };
  for (const char* path : {"/api/v3/account", "/sapi/v1/account/apiRestrictions", "/api/v3/allOrders",
                           "/api/v3/myTrades"})
    server_->Route("GET", path, h);
  for (const char* method : {"GET", "POST", "DELETE"}) server_->Route(method, "/api/v3/order", h);
}

void FakeExchange::SetSignedReplyFilter(ReplyFilter filter) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_filter_ = std::move(filter);
}

std::vector<std::string> FakeExchange::SignedQueries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signed_queries_;
}

// Checks the key's form, the key, the signature and then the time, and stops at the first failure
// with its own error code. mu_ is held only in short stretches because ServerTime, called in
// between, locks it too; the caller must not hold it.
bool FakeExchange::VerifySigned(const FakeRequest& req, FakeResponse* error) {
  auto key_it = req.headers.find("x-mbx-apikey");
  std::string key = key_it == req.headers.end() ? "" : key_it->second;
  std::string api_key, secret;
  {
    std::lock_guard<std::mutex> lock(mu_);
    api_key = api_key_;
    secret = secret_;
  }
  // The length is tested before the value, so a configured key that is not 64 characters long can
  // never match.
  if (key.size() != 64) {
    *error = ErrorReply(401, -2014, "API-key format invalid.");
    return false;
  }
  if (key != api_key) {
    *error = ErrorReply(401, -2015, "Invalid API-key, IP, or permissions for action.");
    return false;
  }
  const std::string marker = "&signature=";
  std::size_t at = req.query.rfind(marker);
  // The signature must be the last parameter, with exactly 64 characters after the marker. For
  // "symbol=X&timestamp=5&signature=..." the signed text is "symbol=X&timestamp=5", byte for byte
  // as sent. A request body is not part of it.
  if (at == std::string::npos || req.query.size() - at - marker.size() != 64 ||
      req.query.substr(at + marker.size()) != HmacHex(secret, req.query.substr(0, at))) {
    *error = ErrorReply(400, -1022, "Signature for this request is not valid.");
    return false;
  }
  int64_t ts = 0, window = 5000;
  try {
    ts = std::stoll(req.params.at("timestamp"));
    if (req.params.count("recvWindow")) window = std::stoll(req.params.at("recvWindow"));
  } catch (const std::exception&) {
    *error = ErrorReply(400, -1102, "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.");
    return false;
  }
  int64_t now = ServerTime();
  // A timestamp may run up to 1000 ms ahead. With the default window, one that is 5000 ms old
  // still passes and one of 5001 ms is refused.
  if (ts > now + 1000 || now - ts > window) {
    *error = ErrorReply(400, -1021, "Timestamp for this request is outside of the recvWindow.");
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Only requests that passed every check are recorded, and without their signature.
  signed_queries_.push_back(req.query.substr(0, at));
  return true;
}

namespace {

constexpr int64_t kUnit = 100000000;  // amounts in units of 1e-8

// A plain decimal text ("12", "0.001") in units of 1e-8; false for anything else.
bool ToUnits(const std::string& text, int64_t* out) {
  // *out is written on success alone. FillLocked relies on this: after an unreadable text its
  // default quantity or price is still in place.
  if (text.empty() || text.size() > 30) return false;
  int64_t whole = 0, frac = 0;
  int frac_digits = 0;
  bool dot = false, digit = false;
  for (char c : text) {
    if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
      if (dot) {
        // Places past the eighth cannot be held, so they must be zeros: "0.100000000" passes and
        // "0.123456789" is refused instead of rounded.
        if (++frac_digits > 8) {
          if (c != '0') return false;
          continue;
        }
        frac = frac * 10 + (c - '0');
      } else {
        // Tested before the next digit is added, so whole ends at 90000000009 at most. Times 1e8
        // that is about 9.0e18, which still fits in an int64_t.
        if (whole > 9'000'000'000) return false;
        whole = whole * 10 + (c - '0');
      }
    } else {
      return false;
    }
  }
  // Refuses "." alone, while ".5" and "5." are accepted.
  if (!digit) return false;
  // Scales the fraction up to eight places: "0.001" has frac 1 after three digits, and five more
  // factors of ten give 100000 units.
  for (int i = std::min(frac_digits, 8); i < 8; ++i) frac *= 10;
  *out = whole * kUnit + frac;
  return true;
}

// Writes eight decimals, so -50000000 becomes "-0.50000000". The sign is taken off first, since
// the whole part of such a value is 0 and would lose it.
std::string FromUnits(int64_t u) {
  std::string sign = u < 0 ? "-" : "";
  if (u < 0) u = -u;
  return fmt::format("{}{}.{:08}", sign, u / kUnit, u % kUnit);
}

// The product of two amounts can exceed 64 bits: 20000 times 1 is 2e12 * 1e8 = 2e20 before the
// division. The result is cut toward zero.
int64_t MulUnits(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<__int128>(a) * b / kUnit); }

// Base and quote asset of the fake's symbols.
std::pair<std::string, std::string> Assets(const std::string& symbol) {
  // The first matching ending wins, so "ETHBTC" splits into ETH and BTC. A symbol that is nothing
  // but a quote name is not split; it comes back with an empty quote asset, which AdjustLocked
  // ignores.
  for (const char* q : {"USDT", "BTC", "ETH", "BNB"}) {
    std::string quote = q;
    if (symbol.size() > quote.size() && symbol.compare(symbol.size() - quote.size(), quote.size(), quote) == 0)
      return {symbol.substr(0, symbol.size() - quote.size()), quote};
  }
  return {symbol, ""};
}

}  // namespace

// One order with its amounts in 1e-8 units. The quantities are in the base asset, and quote sums
// the value of its trades. locked shrinks with each fill and reaches 0 when the order ends, so
// that the account's locked balance can be given back exactly.
struct FakeExchange::Order {
  std::string symbol, side, client_id;
  int64_t id = 0;
  int64_t price = 0, qty = 0;  // units
  int64_t executed = 0, quote = 0;
  int64_t locked = 0;  // still locked by the order, units of the asset it spends
  std::string status = "NEW";
  int64_t time = 0, update_time = 0;
  bool is_working = true;
  bool in_account = true;  // moves balances (seeded history orders do not)
  // The steps AdvanceOrder plays, one a call; next is the index of the first one not yet played.
  std::vector<OrderStep> later;
  std::size_t next = 0;
};

// One fill of an order. FillLocked takes the commission from what the order receives: the base
// asset for a buy, the quote asset for a sell.
struct FakeExchange::Trade {
  std::string symbol;
  int64_t id = 0, order_id = 0;
  int64_t price = 0, qty = 0, quote = 0, commission = 0;
  std::string commission_asset;
  int64_t time = 0;
  bool is_buyer = false, is_maker = false;
};

// The handlers hold this object's address, so the server's threads must have ended before the
// members they use are destroyed.
FakeExchange::~FakeExchange() { server_->Stop(); }

// The same time as ServerTime, for callers that hold mu_ already; calling ServerTime there would
// lock the mutex a second time.
int64_t FakeExchange::NowLocked() const {
  auto elapsed = std::chrono::steady_clock::now() - time_set_at_;
  return time_base_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Replaces the balances outright and leaves the orders alone. An open order keeps its own locked
// amount, so a later fill or cancel is still booked against the new balances.
void FakeExchange::SetAccount(Account account) {
  std::lock_guard<std::mutex> lock(mu_);
  account_ = std::move(account);
  account_update_time_ = NowLocked();
}

FakeExchange::Account FakeExchange::account() const {
  std::lock_guard<std::mutex> lock(mu_);
  return account_;
}

int64_t FakeExchange::AccountUpdateTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return account_update_time_;
}

void FakeExchange::ScriptNextOrder(OrderScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(std::move(script));
}

std::string FakeExchange::OrderStatus(int64_t order_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& o : orders_)
    if (o->id == order_id) return o->status;
  return "";
}

// The free balance, read with mu_ held. A missing asset or an unreadable amount counts as 0, so an
// order that would spend it is refused for lack of balance.
int64_t FakeExchange::FreeLocked(const std::string& asset) const {
  for (const auto& b : account_.balances) {
    int64_t u = 0;
    if (b.asset == asset && ToUnits(b.free, &u)) return u;
  }
  return 0;
}

// Books a change to one asset, adding it with zero balances if the account lacks it. A change of
// zero on both sides returns early, so it neither adds an asset nor moves the account's update
// time.
void FakeExchange::AdjustLocked(const std::string& asset, int64_t free_delta, int64_t locked_delta) {
  if (asset.empty() || (free_delta == 0 && locked_delta == 0)) return;
  auto it = std::find_if(account_.balances.begin(), account_.balances.end(),
                         [&](const Balance& b) { return b.asset == asset; });
  if (it == account_.balances.end()) it = account_.balances.insert(account_.balances.end(), {asset, FromUnits(0), FromUnits(0)});
  int64_t f = 0, l = 0;
  // A text a test made unreadable stays as it is.
  if (ToUnits(it->free, &f)) it->free = FromUnits(f + free_delta);
  if (ToUnits(it->locked, &l)) it->locked = FromUnits(l + locked_delta);
  account_update_time_ = NowLocked();
}

// Books one trade for an order: the trade itself, the balances, the order's totals and its status.
// An empty step quantity means all that is left, a larger one is cut to that, and an empty price
// means the order's own price.
void FakeExchange::FillLocked(Order& o, const OrderStep& step, bool taker, std::vector<int64_t>* trade_ids) {
  int64_t left = o.qty - o.executed;
  int64_t qty = left, price = o.price;
  if (!step.qty.empty() && ToUnits(step.qty, &qty)) qty = std::min(qty, left);
  if (!step.price.empty()) ToUnits(step.price, &price);
  if (qty <= 0) return;
  const auto [base, quote_asset] = Assets(o.symbol);
  // Rates are in hundredths of a percent: a rate of 10 on 100000000 units takes 100000000 * 10 /
  // 10000 = 100000, or 0.1 percent.
  const int64_t rate = taker ? account_.taker : account_.maker;
  auto t = std::make_unique<Trade>();
  t->symbol = o.symbol;
  t->id = next_trade_id_++;
  t->order_id = o.id;
  t->price = price;
  t->qty = qty;
  t->quote = MulUnits(price, qty);
  t->time = NowLocked();
  t->is_buyer = o.side == "BUY";
  t->is_maker = !taker;
  if (o.side == "BUY") {
    t->commission = qty * rate / 10000;
    t->commission_asset = base;
    if (o.in_account) {
      // Unlocks what was set aside at the limit price, not what was paid. Buying 1 at limit 100
      // but filled at 90 takes 100 off locked and gives 100 - 90 = 10 back to free.
      int64_t unlock = std::min(o.locked, MulUnits(o.price, qty));
      o.locked -= unlock;
      AdjustLocked(quote_asset, unlock - t->quote, -unlock);
      AdjustLocked(base, qty - t->commission, 0);
    }
  } else {
    t->commission = t->quote * rate / 10000;
    t->commission_asset = quote_asset;
    if (o.in_account) {
      int64_t unlock = std::min(o.locked, qty);
      o.locked -= unlock;
      // The sold base left the free balance when the order was placed, so only the locked side
      // drops here.
      AdjustLocked(base, 0, -unlock);
      AdjustLocked(quote_asset, t->quote - t->commission, 0);
    }
  }
  o.executed += qty;
  o.quote += t->quote;
  o.update_time = t->time;
  o.status = o.executed >= o.qty ? "FILLED" : "PARTIALLY_FILLED";
  // Also releases what is still locked: each partial fill of a buy is rounded down, so a few units
  // can be left over.
  if (o.status == "FILLED") EndLocked(o, "FILLED", t->time);
  if (trade_ids) trade_ids->push_back(t->id);
  trades_.push_back(std::move(t));
}

// Ends an order and moves what it still holds locked back to free. Executed amounts stay, so a
// canceled order can have trades. With locked set to 0, a second call would release nothing more.
void FakeExchange::EndLocked(Order& o, const char* status, int64_t time) {
  o.status = status;
  o.is_working = false;
  o.update_time = time;
  if (o.in_account && o.locked > 0) {
    const auto [base, quote_asset] = Assets(o.symbol);
    AdjustLocked(o.side == "BUY" ? quote_asset : base, o.locked, -o.locked);
    o.locked = 0;
  }
}

bool FakeExchange::RunStepLocked(Order& o, const OrderStep& step, bool taker, std::vector<int64_t>* trade_ids) {
  // Steps scripted after the end of an order do nothing: a full fill followed by a cancel leaves
  // it FILLED.
  if (!o.is_working) return false;
  switch (step.kind) {
    case OrderStep::Kind::kFill:
      FillLocked(o, step, taker, trade_ids);
      break;
    case OrderStep::Kind::kExpire:
      EndLocked(o, "EXPIRED", NowLocked());
      break;
    case OrderStep::Kind::kCancel:
      EndLocked(o, "CANCELED", NowLocked());
      break;
  }
  return true;
}

// Plays the next later step. Such fills count as maker fills, unlike those at placement, because
// the order was already resting. Returns false for an unknown id, an ended order or a script with
// no steps left.
bool FakeExchange::AdvanceOrder(int64_t order_id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& o : orders_) {
    if (o->id != order_id) continue;
    if (o->next >= o->later.size() || !o->is_working) return false;
    return RunStepLocked(*o, o->later[o->next++], false, nullptr);
  }
  return false;
}

bool FakeExchange::ForgetOrder(int64_t order_id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = orders_.begin(); it != orders_.end(); ++it) {
    Order& o = **it;
    // Only a working order without fills can go; removing one with fills would leave trades that
    // point to no order.
    if (o.id != order_id || !o.is_working || o.executed != 0 || !o.in_account) continue;
    // Run before the erase for its effect on the balances: it gives back what the order had
    // locked.
    EndLocked(o, "CANCELED", NowLocked());
    orders_.erase(it);
    return true;
  }
  return false;
}

int64_t FakeExchange::AddFilledOrder(const std::string& symbol, const std::string& side, const std::string& price,
                                     const std::string& qty, int64_t time, int fills) {
  std::lock_guard<std::mutex> lock(mu_);
  auto o = std::make_unique<Order>();
  o->symbol = symbol;
  o->side = side;
  o->id = next_order_id_++;
  o->client_id = fmt::format("seed{}", o->id);
  ToUnits(price, &o->price);
  ToUnits(qty, &o->qty);
  o->time = time;
  // Marks the order as history only: its fills leave the balances alone and PlacedOrders does not
  // list it.
  o->in_account = false;
  fills = std::max(fills, 1);
  for (int i = 0; i < fills; ++i) {
    // The last part takes what the division left: a quantity of 1 in three fills makes 33333333,
    // 33333333 and 33333334 units, so the order ends exactly full.
    int64_t part = i + 1 < fills ? o->qty / fills : o->qty - o->executed;
    FillLocked(*o, OrderStep{OrderStep::Kind::kFill, FromUnits(part), ""}, false, nullptr);
  }
  o->update_time = time;
  // FillLocked stamped the trades with the current server time; they are moved to the order's own
  // time so that time filters find both together.
  for (auto& t : trades_)
    if (t->order_id == o->id) t->time = time;
  int64_t id = o->id;
  orders_.push_back(std::move(o));
  return id;
}

namespace {

using OJ = nlohmann::ordered_json;

OJ OrderJson(const FakeExchange::Order& o, bool all_orders) {
  OJ j{{"symbol", o.symbol},
       {"orderId", o.id},
       {"orderListId", -1},
       {"clientOrderId", o.client_id},
       {"price", FromUnits(o.price)},
       {"origQty", FromUnits(o.qty)},
       {"executedQty", FromUnits(o.executed)},
       {"cummulativeQuoteQty", FromUnits(o.quote)},
       {"status", o.status},
       {"timeInForce", "GTC"},
       {"type", "LIMIT"},
       {"side", o.side},
       {"stopPrice", FromUnits(0)},
       {"icebergQty", FromUnits(0)},
       {"time", o.time},
       {"updateTime", o.update_time},
       {"isWorking", o.is_working},
       {"workingTime", o.time},
       {"origQuoteOrderQty", FromUnits(0)},
       {"selfTradePreventionMode", "EXPIRE_MAKER"}};
  // ordered_json keeps insertion order, so erasing a key and adding it again moves it to the end.
  if (all_orders) {
    j.erase("workingTime");
    j["workingTime"] = o.time;  // after origQuoteOrderQty in this list
    j.erase("selfTradePreventionMode");
    j["selfTradePreventionMode"] = "EXPIRE_MAKER";
  }
  return j;
}

OJ TradeJson(const FakeExchange::Trade& t) {
  return OJ{{"symbol", t.symbol},
            {"id", t.id},
            {"orderId", t.order_id},
            {"orderListId", -1},
            {"price", FromUnits(t.price)},
            {"qty", FromUnits(t.qty)},
            {"quoteQty", FromUnits(t.quote)},
            {"commission", FromUnits(t.commission)},
            {"commissionAsset", t.commission_asset},
            {"time", t.time},
            {"isBuyer", t.is_buyer},
            {"isMaker", t.is_maker},
            {"isBestMatch", true}};
}

}  // namespace

FakeResponse FakeExchange::SignedReply(const FakeRequest& req) {
  FakeResponse r;
  // On failure r already holds the error reply. The check locks mu_ itself, which is why each
  // branch takes the lock only afterwards.
  if (!VerifySigned(req, &r)) return r;
  if (req.path == "/api/v3/account") {
    std::lock_guard<std::mutex> lock(mu_);
    OJ balances = OJ::array();
    for (const auto& b : account_.balances) balances.push_back(OJ{{"asset", b.asset}, {"free", b.free}, {"locked", b.locked}});
    // Turns a rate into a decimal fraction: 10 * 100000000 / 10000 = 100000 units, written
    // "0.00100000".
    auto rate = [](int64_t v) { return FromUnits(v * kUnit / 10000); };
    r.body = OJ{{"makerCommission", account_.maker}, {"takerCommission", account_.taker},
                {"buyerCommission", account_.buyer}, {"sellerCommission", account_.seller},
                {"commissionRates", {{"maker", rate(account_.maker)}, {"taker", rate(account_.taker)},
                                     {"buyer", rate(account_.buyer)}, {"seller", rate(account_.seller)}}},
                {"canTrade", account_.can_trade}, {"canWithdraw", account_.can_withdraw},
                {"canDeposit", account_.can_deposit}, {"brokered", false}, {"requireSelfTradePrevention", false},
                {"preventSor", false}, {"updateTime", account_update_time_}, {"accountType", account_.account_type},
                {"balances", balances}, {"permissions", account_.permissions}, {"uid", 1}}
                 .dump();
  } else if (req.path == "/sapi/v1/account/apiRestrictions") {
    r.body = OJ{{"ipRestrict", true}, {"createTime", 1698645219000}, {"enableReading", true},
                {"enableSpotAndMarginTrading", true}, {"enableWithdrawals", false}}
                 .dump();
  } else if (req.path == "/api/v3/order") {
    return OrderReply(req);
  } else {
    return ListReply(req);
  }
  return r;
}

void FakeExchange::ClearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.clear();
}

std::vector<FakeExchange::PlacedOrder> FakeExchange::PlacedOrders() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PlacedOrder> out;
  for (const auto& o : orders_)
    if (o->in_account) out.push_back({o->id, o->client_id, o->side, o->status});
  return out;
}

FakeResponse FakeExchange::OrderReply(const FakeRequest& req) {
  auto p = [&](const char* k) {
    auto it = req.params.find(k);
    return it == req.params.end() ? std::string() : it->second;
  };
  // Held for the whole request, so that the balance check, the locking of funds and the fills at
  // placement are one step to other connections.
  std::lock_guard<std::mutex> lock(mu_);
  if (req.method == "POST") {
    auto o = std::make_unique<Order>();
    o->symbol = p("symbol");
    o->side = p("side");
    if (p("type") != "LIMIT" || p("timeInForce") != "GTC" || (o->side != "BUY" && o->side != "SELL") ||
        !ToUnits(p("price"), &o->price) || !ToUnits(p("quantity"), &o->qty) || o->price <= 0 || o->qty <= 0)
      return ErrorReply(400, -1100, "Illegal characters found in a parameter.");
    // Taken from the queue once the parameters have passed. A later refusal, for a duplicate id or
    // a low balance, still uses the script up, while a request with bad parameters leaves it for
    // the next order.
    OrderScript script;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.erase(scripts_.begin());
    }
    const std::string client = p("newClientOrderId");
    if (!client.empty())
      for (const auto& e : orders_)
        if (e->symbol == o->symbol && e->client_id == client) return ErrorReply(400, -2010, "Duplicate order sent.");
    if (script.reject_code != 0)
      return ErrorReply(400, script.reject_code, script.reject_msg.empty() ? "Order rejected." : script.reject_msg.c_str());
    const auto [base, quote_asset] = Assets(o->symbol);
    // A buy sets aside price times quantity of the quote asset, a sell the quantity of the base
    // asset. Buying 0.5 at 100 moves 50 from free to locked; having exactly 50 free is enough.
    o->locked = o->side == "BUY" ? MulUnits(o->price, o->qty) : o->qty;
    const std::string& spend = o->side == "BUY" ? quote_asset : base;
    if (FreeLocked(spend) < o->locked)
      return ErrorReply(400, -2010, "Account has insufficient balance for requested action.");
    AdjustLocked(spend, -o->locked, o->locked);
    // Numbered only after the last refusal, so refused orders use no id and do not appear in any
    // list.
    o->id = next_order_id_++;
    o->client_id = client.empty() ? fmt::format("fake{}", o->id) : client;
    o->time = o->update_time = NowLocked();
    o->later = std::move(script.later);
    std::vector<int64_t> trade_ids;
    // Fills at placement take the taker rate, and their trade ids are collected for the reply's
    // fills list.
    for (const auto& step : script.at_placement) RunStepLocked(*o, step, true, &trade_ids);
    OJ fills = OJ::array();
    for (const auto& t : trades_)
      if (std::find(trade_ids.begin(), trade_ids.end(), t->id) != trade_ids.end())
        fills.push_back(OJ{{"price", FromUnits(t->price)}, {"qty", FromUnits(t->qty)},
                           {"commission", FromUnits(t->commission)}, {"commissionAsset", t->commission_asset},
                           {"tradeId", t->id}});
    OJ j{{"symbol", o->symbol}, {"orderId", o->id}, {"orderListId", -1}, {"clientOrderId", o->client_id},
         {"transactTime", o->time}, {"price", FromUnits(o->price)}, {"origQty", FromUnits(o->qty)},
         {"executedQty", FromUnits(o->executed)}, {"cummulativeQuoteQty", FromUnits(o->quote)},
         {"status", o->status}, {"timeInForce", "GTC"}, {"type", "LIMIT"}, {"side", o->side},
         {"workingTime", o->time}, {"selfTradePreventionMode", "EXPIRE_MAKER"}, {"fills", fills}};
    // Stored after the reply is built, because the move leaves o empty.
    orders_.push_back(std::move(o));
    FakeResponse r;
    r.body = j.dump();
    return r;
  }
  // origClientOrderId decides if both ids are sent. With neither, the id is compared with an empty
  // text and nothing is found. The symbol must match as well.
  Order* found = nullptr;
  for (auto& o : orders_)
    if (o->symbol == p("symbol") &&
        (req.params.count("origClientOrderId") ? o->client_id == p("origClientOrderId")
                                               : std::to_string(o->id) == p("orderId")))
      found = o.get();
  if (req.method == "GET") {
    if (!found) return ErrorReply(400, -2013, "Order does not exist.");
    FakeResponse r;
    r.body = OrderJson(*found, false).dump();
    return r;
  }
  // POST and GET have returned by now, so this is the DELETE route. An order that has already
  // ended gets the same error as an unknown one.
  if (!found || !found->is_working) return ErrorReply(400, -2011, "Unknown order sent.");
  // Comes before the reply is built, since the status and transactTime in it are read from the
  // order.
  EndLocked(*found, "CANCELED", NowLocked());
  OJ j{{"symbol", found->symbol}, {"origClientOrderId", found->client_id}, {"orderId", found->id},
       {"orderListId", -1}, {"clientOrderId", fmt::format("cancel{}", found->id)},
       {"transactTime", found->update_time}, {"price", FromUnits(found->price)}, {"origQty", FromUnits(found->qty)},
       {"executedQty", FromUnits(found->executed)}, {"cummulativeQuoteQty", FromUnits(found->quote)},
       {"status", found->status}, {"timeInForce", "GTC"}, {"type", "LIMIT"}, {"side", found->side},
       {"selfTradePreventionMode", "EXPIRE_MAKER"}};
  FakeResponse r;
  r.body = j.dump();
  return r;
}

FakeResponse FakeExchange::ListReply(const FakeRequest& req) {
  const bool trades = req.path == "/api/v3/myTrades";
  auto num = [&](const char* k, int64_t* v) -> bool {
    auto it = req.params.find(k);
    if (it == req.params.end()) return false;
    try {
      std::size_t used = 0;
      *v = std::stoll(it->second, &used);
      // The whole text has to be a number: std::stoll would take "12x" as 12, and used tells that
      // a character was left over.
      return used == it->second.size();
    } catch (const std::exception&) {
      return false;
    }
  };
  auto has = [&](const char* k) { return req.params.count(k) != 0; };
  int64_t limit = 500, start = 0, end = 0, from_id = 0, order_id = 0;
  if ((has("limit") && !num("limit", &limit)) || (has("startTime") && !num("startTime", &start)) ||
      (has("endTime") && !num("endTime", &end)) || (has("fromId") && !num("fromId", &from_id)) ||
      (has("orderId") && !num("orderId", &order_id)))
    return ErrorReply(400, -1100, "Illegal characters found in a parameter.");
  if (limit < 1 || limit > 1000) return ErrorReply(400, -1130, "Invalid data sent for a parameter.");
  // A span of exactly 86400000 ms passes; one millisecond more is refused.
  if (has("startTime") && has("endTime") && end - start > 24 * 3600 * 1000)
    return ErrorReply(400, -1127, "More than 24 hours between startTime and endTime.");
  if (!trades && has("fromId")) return ErrorReply(400, -1104, "Not all sent parameters were read.");
  const std::string symbol = req.params.count("symbol") ? req.params.at("symbol") : "";
  // Decides which end of the matches a page comes from: the oldest if the request names a starting
  // point, otherwise the newest.
  const bool oldest_first = has("startTime") || has("fromId") || (!trades && has("orderId"));

  std::lock_guard<std::mutex> lock(mu_);
  std::vector<OJ> rows;
  if (trades) {
    std::vector<const Trade*> sel;
    for (const auto& t : trades_) {
      // orderId picks the trades of exactly that order here, whereas in the order list below it is
      // the lowest id to return.
      if (t->symbol != symbol || (has("startTime") && t->time < start) || (has("endTime") && t->time > end) ||
          (has("fromId") && t->id < from_id) || (has("orderId") && t->order_id != order_id))
        continue;
      sel.push_back(t.get());
    }
    std::stable_sort(sel.begin(), sel.end(), [](const Trade* a, const Trade* b) { return a->id < b->id; });
    // With five matches and limit 2, first is 0 when oldest_first holds and 5 - 2 = 3 otherwise,
    // giving the first two or the last two. Both pages run in ascending order.
    std::size_t first = oldest_first ? 0 : sel.size() - std::min<std::size_t>(sel.size(), limit);
    for (std::size_t i = first; i < sel.size() && rows.size() < static_cast<std::size_t>(limit); ++i)
      rows.push_back(TradeJson(*sel[i]));
  } else {
    std::vector<const Order*> sel;
    for (const auto& o : orders_) {
      if (o->symbol != symbol || (has("startTime") && o->time < start) || (has("endTime") && o->time > end) ||
          (has("orderId") && o->id < order_id))
        continue;
      sel.push_back(o.get());
    }
    // Seeded orders can carry any time, so the stored order need not be the time order. Equal
    // times fall back to the id, which keeps pages stable.
    std::stable_sort(sel.begin(), sel.end(), [](const Order* a, const Order* b) {
      return a->time != b->time ? a->time < b->time : a->id < b->id;
    });
    std::size_t first = oldest_first ? 0 : sel.size() - std::min<std::size_t>(sel.size(), limit);
    for (std::size_t i = first; i < sel.size() && rows.size() < static_cast<std::size_t>(limit); ++i)
      rows.push_back(OrderJson(*sel[i], true));
  }
  FakeResponse r;
  r.body = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) r.body += ",";
    r.body += rows[i].dump();
  }
  r.body += "]";
  return r;
}

HttpEndpoint FakeExchange::RestEndpoint() const { return HttpEndpoint{"https", "localhost", port(), ca_file()}; }

void FakeExchange::SetServerTime(int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  time_base_ms_ = ms;
  time_set_at_ = std::chrono::steady_clock::now();
}

int64_t FakeExchange::ServerTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto elapsed = std::chrono::steady_clock::now() - time_set_at_;
  return time_base_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void FakeExchange::SetFault(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[path] = fault;
  // Forgets a count left by SetFaultAfter, so the new fault applies from the very next request and
  // lasts until it is changed.
  passing_.erase(path);
}

// Lets the first requests through and then applies the fault to all that follow: with passing 2,
// the third request is the first to fail.
void FakeExchange::SetFaultAfter(const std::string& path, Fault fault, int passing) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[path] = fault;
  passing_[path] = passing;
}

void FakeExchange::SetExchangeInfoBody(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  exchange_info_body_ = std::move(body);
}

void FakeExchange::SetRetryAfter(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  retry_after_ = std::move(value);
}

void FakeExchange::SetUsedWeight(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  used_weight_ = std::move(value);
}

// Applies the path's fault, then adds the used-weight header, so refusals carry it too. The
// settings are copied first because FaultedReply locks mu_ again.
FakeResponse FakeExchange::Faulted(const std::string& path, FakeResponse normal) const {
  std::string used, retry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    used = used_weight_;
    retry = retry_after_;
  }
  FakeResponse r = FaultedReply(path, std::move(normal), retry);
  if (!used.empty()) {
    // A raw reply is sent as it stands, so its header has to be spliced into the text, right after
    // the status line.
    if (r.raw.empty())
      r.headers.emplace_back("X-MBX-USED-WEIGHT-1M", used);
    else if (std::size_t head = r.raw.find("\r\n"); head != std::string::npos)
      r.raw.insert(head + 2, "X-MBX-USED-WEIGHT-1M: " + used + "\r\n");
  }
  return r;
}

FakeResponse FakeExchange::FaultedReply(const std::string& path, FakeResponse normal, const std::string& retry) const {
  Fault f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = faults_.find(path);
    f = it == faults_.end() ? Fault::kNone : it->second;
    // Counts down only while above zero. At 0 the entry stays but no longer shields the path, so
    // the fault holds from then on.
    if (auto p = passing_.find(path); p != passing_.end() && p->second > 0) {
      --p->second;
      f = Fault::kNone;
    }
  }
  FakeResponse r;
  switch (f) {
    case Fault::kNone:
      return normal;
    case Fault::kCutBody: {
      // A body of 40 bytes is announced as 140 and only its first 20 are sent; the drop then
      // closes the connection, so the client sees a reply that ends too soon.
      const std::string body = normal.raw.empty() ? normal.body : std::string();
      r.raw = fmt::format("HTTP/1.1 {} OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", normal.status,
                          normal.content_type, body.size() + 100, body.substr(0, body.size() / 2));
      r.drop = true;
      return r;
    }
    case Fault::kTooMany:
    case Fault::kBanned:
      r.status = f == Fault::kTooMany ? 429 : 418;
      r.body = f == Fault::kTooMany
                   ? R"({"code":-1003,"msg":"Too much request weight used; please use WebSocket Streams for live updates to avoid polling the API."})"
                   : R"({"code":-1003,"msg":"Way too much request weight used; IP banned until 1700000000000."})";
      if (!retry.empty()) r.headers.emplace_back("Retry-After", retry);
      return r;
    case Fault::kHtml5xx:
      r.status = 502;
      r.content_type = "text/html";
      r.body = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
               "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
      return r;
    case Fault::kErrorObject:
      r.status = 400;
      r.body = R"({"code":-1121,"msg":"Invalid symbol."})";
      return r;
    case Fault::kNoServerTime:
      // Well-formed JSON with a good status that merely lacks serverTime, so a client that checks
      // only those two would miss it.
      r.body = R"({"timezone":"UTC"})";
      return r;
    case Fault::kNoSymbols: {
      // Parsing is told not to throw, as a body set by a test may be no JSON at all; only an
      // object has its symbols removed.
      nlohmann::ordered_json j = nlohmann::ordered_json::parse(normal.body, nullptr, false);
      if (j.is_object()) j.erase("symbols");
      r.body = j.dump();
      return r;
    }
    case Fault::kStall:
      r.stall = true;
      return r;
    case Fault::kDrop:
      r.drop = true;
      return r;
  }
  return normal;
}

// Describes four symbols, one of them with status BREAK for tests of a pair that is not trading.
// OrderReply does not enforce the filters listed here. The caller must not hold mu_, because
// ServerTime is called for the body.
std::string FakeExchange::DefaultExchangeInfoBody() const {
  using J = nlohmann::ordered_json;
  // Only the name, status, assets, price and quantity steps and the minimum notional differ
  // between symbols; the rest of the entry is the same for all of them.
  auto symbol = [](const char* name, const char* status, const char* base, const char* quote, const char* min_price,
                   const char* tick, const char* min_qty, const char* step, const char* min_notional) {
    return J{
        {"symbol", name},
        {"status", status},
        {"baseAsset", base},
        {"baseAssetPrecision", 8},
        {"quoteAsset", quote},
        {"quotePrecision", 8},
        {"quoteAssetPrecision", 8},
        {"baseCommissionPrecision", 8},
        {"quoteCommissionPrecision", 8},
        {"orderTypes", J::array({"LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS", "STOP_LOSS_LIMIT", "TAKE_PROFIT",
                                 "TAKE_PROFIT_LIMIT"})},
        {"icebergAllowed", true},
        {"ocoAllowed", true},
        {"otoAllowed", true},
        {"quoteOrderQtyMarketAllowed", true},
        {"allowTrailingStop", true},
        {"cancelReplaceAllowed", true},
        {"isSpotTradingAllowed", true},
        {"isMarginTradingAllowed", true},
        {"filters",
         J::array({J{{"filterType", "PRICE_FILTER"}, {"minPrice", min_price}, {"maxPrice", "1000000.00000000"},
                     {"tickSize", tick}},
                   J{{"filterType", "LOT_SIZE"}, {"minQty", min_qty}, {"maxQty", "9000.00000000"}, {"stepSize", step}},
                   J{{"filterType", "ICEBERG_PARTS"}, {"limit", 10}},
                   J{{"filterType", "MARKET_LOT_SIZE"}, {"minQty", "0.00000000"}, {"maxQty", "100.00000000"},
                     {"stepSize", "0.00000000"}},
                   J{{"filterType", "TRAILING_DELTA"}, {"minTrailingAboveDelta", 10}, {"maxTrailingAboveDelta", 2000},
                     {"minTrailingBelowDelta", 10}, {"maxTrailingBelowDelta", 2000}},
                   J{{"filterType", "PERCENT_PRICE_BY_SIDE"}, {"bidMultiplierUp", "5"}, {"bidMultiplierDown", "0.2"},
                     {"askMultiplierUp", "5"}, {"askMultiplierDown", "0.2"}, {"avgPriceMins", 5}},
                   J{{"filterType", "NOTIONAL"}, {"minNotional", min_notional}, {"applyMinToMarket", true},
                     {"maxNotional", "9000000.00000000"}, {"applyMaxToMarket", false}, {"avgPriceMins", 5}},
                   J{{"filterType", "MAX_NUM_ORDERS"}, {"maxNumOrders", 200}},
                   J{{"filterType", "MAX_NUM_ALGO_ORDERS"}, {"maxNumAlgoOrders", 5}}})},
        {"permissions", J::array()},
        {"permissionSets", J::array({J::array({"SPOT", "MARGIN", "TRD_GRP_004"})})},
        {"defaultSelfTradePreventionMode", "EXPIRE_MAKER"},
        {"allowedSelfTradePreventionModes", J::array({"EXPIRE_TAKER", "EXPIRE_MAKER", "EXPIRE_BOTH"})},
    };
  };
  J body{
      {"timezone", "UTC"},
      {"serverTime", ServerTime()},
      {"rateLimits",
       J::array({J{{"rateLimitType", "REQUEST_WEIGHT"}, {"interval", "MINUTE"}, {"intervalNum", 1}, {"limit", 6000}},
                 J{{"rateLimitType", "ORDERS"}, {"interval", "SECOND"}, {"intervalNum", 10}, {"limit", 100}},
                 J{{"rateLimitType", "ORDERS"}, {"interval", "DAY"}, {"intervalNum", 1}, {"limit", 200000}},
                 J{{"rateLimitType", "RAW_REQUESTS"}, {"interval", "MINUTE"}, {"intervalNum", 5}, {"limit", 61000}}})},
      {"exchangeFilters", J::array()},
      {"symbols",
       J::array({symbol("ETHBTC", "TRADING", "ETH", "BTC", "0.00001000", "0.00001000", "0.00010000", "0.00010000",
                        "0.00010000"),
                 symbol("BTCUSDT", "TRADING", "BTC", "USDT", "0.01000000", "0.01000000", "0.00001000", "0.00001000",
                        "5.00000000"),
                 symbol("ETHUSDT", "TRADING", "ETH", "USDT", "0.01000000", "0.01000000", "0.00010000", "0.00010000",
                        "5.00000000"),
                 symbol("BNBUPUSDT", "BREAK", "BNBUP", "USDT", "0.00100000", "0.00100000", "0.01000000",
                        "0.01000000", "5.00000000")})},
  };
  return body.dump();
}

}  // namespace zentrova
