// The GUI web server: the loopback listener, the page files, the "/ws" upgrade with its origin
// rule and access secret, and the headers that keep the page out of other sites' frames.
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "app/Log.h"
#include "app/Task.h"
#include "app/WebApplication.h"
#include "app/WebApplicationFiles.h"
#include "app/WebApplicationSocket.h"

namespace zentrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr int kPreferredPort = 8080;
constexpr int kIoThreads = 2;
// GUI sockets open at once: only upgraded sockets that carried the access secret count, and a
// new page closes the one it replaces, so only the user's own pages can reach the cap.
constexpr int kMaxConnections = 64;
// HTTP connections not (yet) upgraded. At the cap a new connection closes the oldest one, so
// connections that another program holds open cannot lock the page out; twice the cap (closes
// still under way) refuses new ones. The cap keeps them from taking every descriptor.
constexpr int kMaxHttpSessions = 64;

// What the session's read buffer may hold: a request head (the parser takes at most 8 KiB of
// one) and what a client sends behind it before its answer.
constexpr std::size_t kRequestBufferMax = 64 * 1024;

// How long a connection may take to send a whole request, or to go on to its next one.
std::atomic<int64_t> g_idle_timeout_ms{30000};

// The lines that any local program can provoke without the access secret, each kind under a
// limit of its own: a page load (some 40 files) is logged whole, a flood a line per 10 s.
constexpr int kOutsideLineBurst = 50;
constexpr std::chrono::milliseconds kOutsideLineEvery{10000};

LogRateLimit& PageFileLines() {
  static auto* l = new LogRateLimit(kOutsideLineBurst, kOutsideLineEvery);
  return *l;
}
LogRateLimit& RefusedUpgradeLines() {
  static auto* l = new LogRateLimit(kOutsideLineBurst, kOutsideLineEvery);
  return *l;
}
LogRateLimit& ConnectionLines() {
  static auto* l = new LogRateLimit(kOutsideLineBurst, kOutsideLineEvery);
  return *l;
}

struct ServerHooks {
  Mutex mu;
  std::function<bool()> status_known GUARDED_BY(mu);
  std::function<bool()> link_up GUARDED_BY(mu);
  std::function<void()> handlers_init GUARDED_BY(mu);
  std::function<void(uint64_t)> connect_task GUARDED_BY(mu);
};

ServerHooks& TheServerHooks() {
  static ServerHooks* h = new ServerHooks();
  return *h;
}

bool CallFlag(std::function<bool()> ServerHooks::*which) {
  std::function<bool()> f;
  {
    MutexLock lock(TheServerHooks().mu);
    f = TheServerHooks().*which;
  }
  return f ? f() : false;
}

class HttpSession;

}  // namespace

// The server behind one open listener. Never destroyed (see CloseWebApplication).
class GUIListener {
 public:
  asio::io_context ioc{kIoThreads};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  Mutex mu;
  std::condition_variable_any cv;
  std::vector<std::thread> threads GUARDED_BY(mu);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work GUARDED_BY(mu);
  int accepting GUARDED_BY(mu) = 0;  // accept loops still running
  std::string accept_error GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  std::list<std::weak_ptr<HttpSession>> sessions GUARDED_BY(mu);
  std::list<std::weak_ptr<GUISocket>> sockets GUARDED_BY(mu);
  // The cap was reached and not yet left (its log line is written once).
  bool at_cap GUARDED_BY(mu) = false;

  std::atomic<int> open_sessions{0};  // HTTP connections not upgraded
  std::atomic<int> open_sockets{0};   // upgraded GUI sockets

  // Held by a connection while it is open: an HTTP session holds one of open_sessions, its GUI
  // socket one of open_sockets.
  struct Slot {
    explicit Slot(std::atomic<int>* c) : count(c) { count->fetch_add(1); }
    ~Slot() { count->fetch_sub(1); }
    std::atomic<int>* count;
  };

  void Track(const std::shared_ptr<HttpSession>& s) {
    MutexLock lock(mu);
    sessions.remove_if([](const std::weak_ptr<HttpSession>& w) { return w.expired(); });
    sessions.push_back(s);
  }
  void Track(const std::shared_ptr<GUISocket>& s) {
    MutexLock lock(mu);
    sockets.remove_if([](const std::weak_ptr<GUISocket>& w) { return w.expired(); });
    sockets.push_back(s);
  }

  void Accept(tcp::acceptor* a);
  // Closes the oldest HTTP connection that is not upgraded.
  void EvictOldestSession();
  void AcceptEnded(const beast::error_code& ec);
};

namespace {

// ---------------------------------------------------------------------------------------------
// Request helpers

// True when the comma-separated header value holds token (case-insensitive).
bool HasToken(beast::string_view value, beast::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    beast::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
    if (comma == beast::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsBase64Key(beast::string_view key) {
  // 16 bytes in Base64: 22 characters of the alphabet and "==".
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Only the program's own pages: no Origin at all (not a browser page), a loopback page of this
// server, or the desktop window's page. Scheme, host and port are compared as texts, so that
// look-alike hosts (localhost.evil.com, 127.0.0.1.nip.io) and "null" never pass.
bool OriginAllowed(const http::request<http::string_body>& req, std::string* origin_out) {
  auto range = req.equal_range(http::field::origin);
  if (range.first == range.second) return true;
  if (std::next(range.first) != range.second) {
    *origin_out = "(several Origin headers)";
    return false;
  }
  std::string_view origin(range.first->value().data(), range.first->value().size());
  *origin_out = LogBodyText(origin);  // only ever logged
  if (origin == WindowPageOrigin) return true;
  const std::string port = std::to_string(PortGUI.load());
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (origin == "http://" + std::string(host) + ":" + port) return true;
  }
  return false;
}

// The value of the first query parameter name of target, or nullopt when it has none.
std::optional<std::string_view> QueryParam(beast::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == beast::string_view::npos) return std::nullopt;
  std::string_view query(target.data() + q + 1, target.size() - q - 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Whether the upgrade's query carries the run's access secret, compared in constant time.
// The offered value is never put into the error text.
bool TokenAllowed(beast::string_view target, std::string* error) {
  std::optional<std::string_view> offered = QueryParam(target, "token");
  if (!offered || offered->empty()) {
    *error = "websocket: access token missing";
    return false;
  }
  const std::string& token = GUIAccessToken();
  if (offered->size() != token.size() || CRYPTO_memcmp(offered->data(), token.data(), token.size()) != 0) {
    *error = "websocket: access token not valid";
    return false;
  }
  return true;
}

// The "/ws" handshake checks before the upgrade: ok, or the refusal's status and error text.
http::status CheckUpgrade(const http::request<http::string_body>& req, std::string* error) {
  if (req.method() != http::verb::get) {
    *error = "websocket: the client is not using the websocket protocol: request method is not GET";
    return http::status::method_not_allowed;
  }
  if (!HasToken(req[http::field::connection], "upgrade")) {
    *error = "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
    return http::status::bad_request;
  }
  if (!HasToken(req[http::field::upgrade], "websocket")) {
    *error = "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
    return http::status::bad_request;
  }
  if (req[http::field::sec_websocket_version] != "13") {
    *error = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    return http::status::bad_request;
  }
  std::string origin;
  if (!OriginAllowed(req, &origin)) {
    *error = "websocket: request origin not allowed: " + origin;
    return http::status::forbidden;
  }
  if (!TokenAllowed(req.target(), error)) return http::status::forbidden;
  if (!IsBase64Key(req[http::field::sec_websocket_key])) {
    *error = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length";
    return http::status::bad_request;
  }
  return http::status::ok;
}

// Percent-decodes a request path; false on a malformed escape or an encoded NUL.
bool DecodePath(beast::string_view in, std::string* out) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The page file a request path names ("/" is index.html), or nullptr. Only exact names of the
// embedded table match: no "." or ".." segment, no empty segment, nothing from the disk.
const WebFile* FileForPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return nullptr;
  if (path == "/") return FindWebFile("index.html");
  std::string_view rel(path);
  rel.remove_prefix(1);
  std::string_view rest = rel;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return nullptr;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return FindWebFile(rel);
}

// ---------------------------------------------------------------------------------------------
// Headers of every response

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// The CSP sources of index.html's inline scripts: "'sha256-<digest>'" each, so that they run
// and no other inline script does.
std::string InlineScriptSources() {
  const WebFile* index = FindWebFile("index.html");
  if (!index) return "";
  std::string_view html = index->data;
  std::string out;
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    size_t open_end = html.find('>', at);
    if (open_end == std::string_view::npos) break;
    std::string_view tag = html.substr(at, open_end - at);
    size_t close = html.find("</script>", open_end);
    if (close == std::string_view::npos) break;
    if (tag.find("src=") == std::string_view::npos) {
      std::string_view body = html.substr(open_end + 1, close - open_end - 1);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr) == 1)
        out += " 'sha256-" + Base64(digest, len) + "'";
    }
    at = close;
  }
  return out;
}

// No site may frame the page (its socket would be accepted, the frame having the server's own
// origin); what the page loads comes from this server alone, and its socket goes back to it.
std::string ContentSecurityPolicy() {
  static const std::string scripts = InlineScriptSources();
  const std::string port = std::to_string(PortGUI.load());
  std::string sockets;
  // A source names no IPv6 literal: a page opened at [::1] reaches its socket through 'self'.
  for (const char* host : {"localhost", "127.0.0.1"}) sockets += fmt::format(" ws://{}:{}", host, port);
  return "default-src 'self'; script-src 'self'" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'" +
         sockets + "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

template <typename Fields>
void SetPageHeaders(Fields& h) {
  h.set(http::field::x_frame_options, "DENY");
  h.set("Content-Security-Policy", ContentSecurityPolicy());
  h.set("X-Content-Type-Options", "nosniff");
}

// ---------------------------------------------------------------------------------------------
// One HTTP connection: page files, or the upgrade of "/ws".

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, GUIListener* server, std::shared_ptr<GUIListener::Slot> slot)
      : stream_(std::move(socket)), strand_(stream_.get_executor()), server_(server), slot_(std::move(slot)) {}

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  // With no I/O thread running: closes the connection.
  void CloseNow() {
    if (upgraded_) return;
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  bool Upgraded() const { return upgraded_.load(); }
  // Closes the connection from its strand, unless it has been upgraded meanwhile.
  void Evict() {
    asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  // Reads the head of the next request only: no request of the page has a body.
  void Read() {
    req_ = {};
    parser_.emplace();
    stream_.expires_after(std::chrono::milliseconds(g_idle_timeout_ms.load()));
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) return;  // the connection ends with the session

    // The page sends GET, HEAD and the upgrade, none with a body. A body, or a coding whose
    // chunk lines and trailer have no bound but the time-out, is refused at the head: nothing
    // of it is read, and the connection closes.
    const auto length = parser_->content_length();
    const bool has_body = parser_->chunked() || (length && *length > 0) ||
                          parser_->get().count(http::field::transfer_encoding) > 0;
    req_ = parser_->release();
    parser_.reset();
    if (has_body) {
      SendText(http::status::payload_too_large, "413 request body not accepted\n", true);
      return;
    }

    beast::string_view target = req_.target();
    beast::string_view path_part = target.substr(0, target.find_first_of("?#"));
    if (path_part == "/ws") {
      StartWebSocket();
      return;
    }
    SendIndex_html(path_part);
  }

  // prepare: set Content-Length from the body (false: the caller has set it, as for HEAD).
  void Send(http::response<http::string_body>&& res, bool close, bool prepare = true) {
    res.set(http::field::server, "Zentrova");
    SetPageHeaders(res);
    res.keep_alive(!close && req_.keep_alive());
    if (prepare) res.prepare_payload();
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*sp);
    if (req_.method() == http::verb::head) sr->split(true);
    stream_.expires_after(std::chrono::milliseconds(g_idle_timeout_ms.load()));
    auto done = [self = shared_from_this(), sp, sr](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!sp->keep_alive()) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      self->Read();
    };
    if (req_.method() == http::verb::head) {
      http::async_write_header(stream_, *sr, std::move(done));
    } else {
      http::async_write(stream_, *sr, std::move(done));
    }
  }

  void SendText(http::status status, std::string body, bool close) {
    http::response<http::string_body> res{status, req_.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    Send(std::move(res), close);
  }

  // Every path but "/ws": the page files.
  void SendIndex_html(beast::string_view path_part) {
    // Written before the answer leaves, so that a client that has its answer finds the line.
    LOG_OUTSIDE(&PageFileLines(), "Функция отдаст файл index.html клиенту");
    std::string path;
    const WebFile* file = nullptr;
    bool is_index = false;
    if (DecodePath(path_part, &path)) {
      is_index = path == "/index.html";
      if (!is_index) file = FileForPath(path);
    }
    if (req_.method() != http::verb::get && req_.method() != http::verb::head) {
      http::response<http::string_body> res{http::status::method_not_allowed, req_.version()};
      res.set(http::field::allow, "GET, HEAD");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "405 method not allowed\n";
      Send(std::move(res), false);
    } else if (is_index) {
      http::response<http::string_body> res{http::status::moved_permanently, req_.version()};
      // The query (the access secret) goes along.
      beast::string_view target = req_.target();
      auto q = target.find('?');
      res.set(http::field::location, q == beast::string_view::npos ? std::string("/") : "/" + std::string(target.substr(q)));
      Send(std::move(res), false);
    } else if (file == nullptr) {
      SendText(http::status::not_found, "404 page not found\n", false);
    } else {
      http::response<http::string_body> res{http::status::ok, req_.version()};
      res.set(http::field::content_type, std::string(file->content_type));
      if (req_.method() == http::verb::head) {
        res.content_length(file->data.size());
        Send(std::move(res), false, false);
      } else {
        res.body().assign(file->data.data(), file->data.size());
        Send(std::move(res), false);
      }
    }
  }

  // "/ws": the GUI socket.
  void StartWebSocket() {
    std::string error;
    http::status refusal = CheckUpgrade(req_, &error);
    if (refusal != http::status::ok) {
      LOG_OUTSIDE(&RefusedUpgradeLines(), "ОШИБКА!!!  подключения вебсокета GUI: {}", error);
      http::response<http::string_body> res{refusal, req_.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      if (refusal == http::status::bad_request && req_[http::field::sec_websocket_version] != "13" &&
          req_.method() == http::verb::get) {
        res.set(http::field::sec_websocket_version, "13");
      }
      res.body() = std::string(http::obsolete_reason(refusal)) + "\n";
      Send(std::move(res), true);
      return;
    }

    if (server_->open_sockets.load() >= kMaxConnections) {
      LOG("ОШИБКА!!!  подключения вебсокета GUI: {}", fmt::format("{} GUI sockets open already", kMaxConnections));
      SendText(http::status::service_unavailable, "503 service unavailable\n", true);
      return;
    }
    upgraded_ = true;
    stream_.expires_never();  // an upgraded GUI socket stays open however long it is quiet
    auto sock = std::make_shared<GUISocket>(std::move(stream_));
    slot_.reset();
    sock->HoldWhileOpen(std::make_shared<GUIListener::Slot>(&server_->open_sockets));
    server_->Track(sock);
    GUISocket::Stream& ws = sock->stream();
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.erase(http::field::server);
      SetPageHeaders(res);
    }));
    ws.read_message_max(kGUIFrameMax);
    ws.auto_fragment(false);  // one message, one frame
    // No compression: a page's offer of permessage-deflate is declined. On this local link
    // the page inflates more slowly than the bytes it would save take to arrive.
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    ws.set_option(deflate);

    // Before the answer goes out: the page that opens its socket next is numbered after this one.
    const uint64_t order = TakeGUIAcceptOrder();
    ws.async_accept(req_, [sock, order, self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        LOG("ОШИБКА!!!  подключения вебсокета GUI: {}", ec.message());
        sock->CloseNow();
        return;
      }
      // Connect may wait for a withdrawal still running: not on the I/O thread.
      if (!StartTask([sock, order] {
            std::function<void(uint64_t)> hook;
            {
              MutexLock lock(TheServerHooks().mu);
              hook = TheServerHooks().connect_task;
            }
            if (hook) hook(order);
            GUIConnection.Connect(sock, order);
            GUIConnection.WebSocketReadMessageGUI(sock);
          })) {
        sock->Close();
      }
    });
  }

  beast::tcp_stream stream_;
  beast::tcp_stream::executor_type strand_;  // stream_'s, kept for when stream_ has moved on
  beast::flat_buffer buffer_{kRequestBufferMax};
  std::optional<http::request_parser<http::string_body>> parser_;  // while a head is read
  http::request<http::string_body> req_;
  GUIListener* server_;
  std::shared_ptr<GUIListener::Slot> slot_;
  std::atomic<bool> upgraded_{false};  // stream_ now belongs to a GUISocket
};

// Accept errors after which the listener still works (a full descriptor table, an aborted
// connection): accepting resumes after a short pause.
bool TransientAcceptError(const beast::error_code& ec) {
  if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
      ec == asio::error::try_again) {
    return true;
  }
  return ec.category() == boost::system::system_category() && ec.value() == ENFILE;
}

// Opens a listener on host:port; port 0 lets the system choose.
beast::error_code OpenAcceptor(asio::io_context& ioc, const asio::ip::address& host, int port, bool v6_only,
                               std::unique_ptr<tcp::acceptor>* out) {
  beast::error_code ec;
  auto a = std::make_unique<tcp::acceptor>(ioc);
  tcp::endpoint ep(host, static_cast<unsigned short>(port));
  a->open(ep.protocol(), ec);
  if (ec) return ec;
  if (v6_only) a->set_option(asio::ip::v6_only(true), ec);
  if (ec) return ec;
  a->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  a->bind(ep, ec);
  if (ec) return ec;
  a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  *out = std::move(a);
  return {};
}

// The IPv6 loopback cannot be had at all (no IPv6 on this system), as opposed to being taken.
bool NoIPv6(const beast::error_code& ec) {
  if (ec == asio::error::address_family_not_supported || ec == asio::error::operation_not_supported) return true;
  return ec.category() == boost::system::system_category() && (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT);
}

// Opens 127.0.0.1:port and [::1]:port. The IPv6 listener is left out only when the system has
// no IPv6 loopback; when another program holds [::1]:port the port counts as taken, or pages
// that reach "localhost" over IPv6 would talk to that program.
beast::error_code OpenLoopbackPair(asio::io_context& ioc, int port, std::vector<std::unique_ptr<tcp::acceptor>>* out,
                                   std::string* where) {
  std::unique_ptr<tcp::acceptor> v4, v6;
  beast::error_code ec = OpenAcceptor(ioc, asio::ip::address_v4::loopback(), port, false, &v4);
  if (ec) {
    *where = fmt::format("listen tcp 127.0.0.1:{}", port);
    return ec;
  }
  int bound = v4->local_endpoint().port();
  ec = OpenAcceptor(ioc, asio::ip::address_v6::loopback(), bound, true, &v6);
  if (ec && !NoIPv6(ec)) {
    *where = fmt::format("listen tcp [::1]:{}", bound);
    return ec;
  }
  out->clear();
  out->push_back(std::move(v4));
  if (v6) out->push_back(std::move(v6));
  return {};
}

// As OpenLoopbackPair; a failure to set up the I/O machinery itself (no descriptors left) is
// an error like any other.
beast::error_code OpenLoopback(asio::io_context& ioc, int port, std::vector<std::unique_ptr<tcp::acceptor>>* out,
                               std::string* where) {
  try {
    return OpenLoopbackPair(ioc, port, out, where);
  } catch (const boost::system::system_error& e) {
    *where = fmt::format("listen tcp 127.0.0.1:{}", port);
    return e.code();
  }
}

// Runs the loop until it is stopped. A failure inside one connection's handler loses that
// connection (its handler, which held it, is gone) and the loop serves on.
void RunIoThread(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      LOG_OUTSIDE(&ConnectionLines(), "ОШИБКА!!! Сервер GUI: соединение закрыто: {}", LogBodyText(e.what()));
    } catch (...) {
      LOG_OUTSIDE(&ConnectionLines(), "ОШИБКА!!! Сервер GUI: соединение закрыто: {}", "неизвестная ошибка");
    }
  }
}

}  // namespace

void SetGUIIdleTimeout(std::chrono::milliseconds timeout) { g_idle_timeout_ms = timeout.count(); }


void SetGUIServerLogClock(ClockSource* clock) {
  PageFileLines().Reset(clock);
  RefusedUpgradeLines().Reset(clock);
  ConnectionLines().Reset(clock);
  SetGUIPageLogClock(clock);
}

void GUIListener::Accept(tcp::acceptor* a) {
  a->async_accept(asio::make_strand(ioc), [this, a](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      const int open = open_sessions.load();
      if (open >= 2 * kMaxHttpSessions) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        if (open >= kMaxHttpSessions) {
          bool first;
          {
            MutexLock lock(mu);
            first = !at_cap;
            at_cap = true;
          }
          if (first)
            LOG_OUTSIDE(&ConnectionLines(), "Предупреждение!  Сервер GUI: открыто {} соединений, старые закрываются",
                        kMaxHttpSessions);
          EvictOldestSession();
        } else {
          MutexLock lock(mu);
          at_cap = false;
        }
        auto session = std::make_shared<HttpSession>(std::move(socket), this, std::make_shared<Slot>(&open_sessions));
        Track(session);
        session->Run();
      }
      Accept(a);
      return;
    }
    bool is_closed;
    {
      MutexLock lock(mu);
      is_closed = closed;
    }
    if (!is_closed && TransientAcceptError(ec)) {
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, a, timer](beast::error_code) { Accept(a); });
      return;
    }
    AcceptEnded(ec);
  });
}

void GUIListener::EvictOldestSession() {
  std::shared_ptr<HttpSession> oldest;
  {
    MutexLock lock(mu);
    while (!sessions.empty() && !oldest) {
      oldest = sessions.front().lock();
      if (oldest && oldest->Upgraded()) oldest.reset();
      sessions.pop_front();
    }
  }
  if (oldest) oldest->Evict();
}

void GUIListener::AcceptEnded(const beast::error_code& ec) {
  MutexLock lock(mu);
  if (accept_error.empty()) accept_error = ec.message();
  if (--accepting <= 0) cv.notify_all();
}

void SetGUIServerLinkStatus(std::function<bool()> status_known, std::function<bool()> link_up) {
  MutexLock lock(TheServerHooks().mu);
  TheServerHooks().status_known = std::move(status_known);
  TheServerHooks().link_up = std::move(link_up);
}

void SetGUIConnectTaskHook(std::function<void(uint64_t order)> hook) {
  MutexLock lock(TheServerHooks().mu);
  TheServerHooks().connect_task = std::move(hook);
}

void SetMessageHandlersInit(std::function<void()> init) {
  MutexLock lock(TheServerHooks().mu);
  TheServerHooks().handlers_init = std::move(init);
}

const std::string& GUIAccessToken() {
  static const std::string* token = [] {
    unsigned char raw[32];
    size_t got = 0;
    while (got < sizeof raw) {
      ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // A system without getrandom: OpenSSL's generator, seeded from the same source.
        if (RAND_bytes(raw, sizeof raw) != 1) {
          LOG("ОШИБКА!  Запуск сервера для GUI: {}", "no random source for the access secret");
          std::exit(1);
        }
        got = sizeof raw;
      }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    auto* t = new std::string();
    for (unsigned char c : raw) {
      t->push_back(kHex[c >> 4]);
      t->push_back(kHex[c & 15]);
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return t;
  }();
  return *token;
}

std::string GUIBrowserAddress() { return fmt::format("http://localhost:{}/?token={}", PortGUI.load(), GUIAccessToken()); }

std::shared_ptr<GUIListener> PreparationWebApplication() {
  GUIAccessToken();  // made before any connection can ask for it
  std::function<void()> init;
  {
    MutexLock lock(TheServerHooks().mu);
    init = TheServerHooks().handlers_init;
  }
  if (init) init();

  // Never destroyed: connections handed out may outlive any owner (see CloseWebApplication).
  auto* server = new GUIListener();
  std::shared_ptr<GUIListener> listener(server, [](GUIListener*) {});

  PortGUI = kPreferredPort;
  std::string where;
  beast::error_code ec = OpenLoopback(server->ioc, kPreferredPort, &server->acceptors, &where);
  if (ec) {
    LOG("Предупреждение!  Не удалось запустить сервер для GUI на порте {} : {}: {}", kPreferredPort, where,
        ec.message());
    LOG("Поиск свободного порта для прослушивания сервера GUI");
    // The port the system picks for IPv4 may be held on IPv6: a few more picks.
    for (int attempt = 0; attempt < 8; ++attempt) {
      ec = OpenLoopback(server->ioc, 0, &server->acceptors, &where);
      if (!ec || ec != asio::error::address_in_use) break;
    }
    if (ec) {
      LOG("ОШИБКА!  Запуск сервера для GUI: {}: {}", where, ec.message());
      std::exit(1);
    }
    PortGUI = server->acceptors.front()->local_endpoint().port();
  }
  LOG("Запущен слушатель для GUI по адрессу localhost:{}", PortGUI.load());

  // The memory report runs once per process, whatever number of listeners a test opens.
  static std::once_flag report_once;
  std::call_once(report_once, [] {
    // Without a thread there is no report: the log line says so, nothing else depends on it.
    StartTask([] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      InfoRamSend();
    });
  });
  return listener;
}

void StartWebApplication(const std::shared_ptr<GUIListener>& listener) {
  GUIListener& s = *listener;
  LOG("Состояние соединения с Binance определенно: {}", CallFlag(&ServerHooks::status_known));
  LOG("Соединения с Binance: {}", CallFlag(&ServerHooks::link_up));
  LOG("Запуск сервер для GUI по адрессу localhost:{}", PortGUI.load());

  MutexLock lock(s.mu);
  if (!s.closed && s.threads.empty()) {
    s.work.emplace(s.ioc.get_executor());
    s.accepting = static_cast<int>(s.acceptors.size());
    for (auto& a : s.acceptors) {
      tcp::acceptor* ap = a.get();
      asio::post(s.ioc, [&s, ap] { s.Accept(ap); });
    }
    try {
      for (int i = 0; i < kIoThreads; ++i) s.threads.emplace_back([&s] { RunIoThread(s.ioc); });
    } catch (const std::exception& e) {
      if (s.threads.empty()) {
        s.accepting = 0;
        s.accept_error = e.what();
      }
    }
  }
  s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.closed || s.accepting <= 0; });
  std::string error = s.accept_error.empty() ? "listener closed" : s.accept_error;
  lock.unlock();
  LOG("ОШИБКА!  запуска сервера для GUI: {}", error);
  LOG("Остановка прослушивания сервера на localhost:{}", PortGUI.load());
}

void CloseWebApplication(const std::shared_ptr<GUIListener>& listener) {
  GUIListener& s = *listener;
  {
    std::lock_guard<std::mutex> session(GUISessionMutex);
    WriterLock lock(GUIConnection.mu);
    GUIConnection.WS.reset();
    GUIConnection.Status = false;
  }
  std::vector<std::thread> threads;
  {
    MutexLock lock(s.mu);
    s.closed = true;
    s.work.reset();
    threads.swap(s.threads);
    s.cv.notify_all();
  }
  s.ioc.stop();
  for (auto& t : threads) t.join();
  // No handler runs now: close what the stopped loop still holds, from this thread.
  beast::error_code ec;
  for (auto& a : s.acceptors) a->close(ec);
  std::list<std::weak_ptr<HttpSession>> sessions;
  std::list<std::weak_ptr<GUISocket>> sockets;
  {
    MutexLock lock(s.mu);
    sessions.swap(s.sessions);
    sockets.swap(s.sockets);
  }
  for (auto& w : sessions)
    if (auto p = w.lock()) p->CloseNow();
  for (auto& w : sockets)
    if (auto p = w.lock()) p->CloseNow();
}

}  // namespace zentrova
