#include "app/Http.h"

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
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The exchange information of every symbol is several megabytes; anything far beyond is not ours.
constexpr std::uint64_t kBodyLimit = 256ull << 20;
constexpr std::uint32_t kHeaderLimit = 64u << 10;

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

// Sends the request and reads the reply on a connected (and, for TLS, handshaken) stream.
template <typename Stream>
Status Exchange(asio::io_context& ioc, Stream& stream, const HttpEndpoint& ep, const HttpRequest& request,
                Clock::time_point deadline, HttpResponse* out) {
  http::request<http::string_body> req;
  req.method_string(request.method.empty() ? "GET" : request.method);
  req.target(request.target.empty() ? "/" : request.target);
  req.version(11);
  req.set(http::field::host, HostHeader(ep));
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();

  beast::error_code ec = asio::error::would_block;
  beast::get_lowest_layer(stream).expires_at(deadline);
  http::async_write(stream, req, [&](const beast::error_code& e, std::size_t) { ec = e; });
  RunOne(ioc);
  if (ec) return Fail("write", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  ec = asio::error::would_block;
  beast::get_lowest_layer(stream).expires_at(deadline);
  http::async_read(stream, buffer, parser, [&](const beast::error_code& e, std::size_t) { ec = e; });
  RunOne(ioc);
  if (ec) return Fail("read", ec);

  auto& res = parser.get();
  out->status = static_cast<int>(res.result_int());
  out->headers.clear();
  for (const auto& f : res) out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out->body = std::move(res.body());
  return Status::OK();
}

Status DoPlain(asio::io_context& ioc, const HttpEndpoint& ep, const HttpRequest& request,
               Clock::time_point connect_deadline, Clock::time_point deadline, HttpResponse* out) {
  tcp::resolver::results_type addrs;
  Status s = Resolve(ioc, ep, connect_deadline, &addrs);
  if (!s.ok()) return s;
  beast::tcp_stream stream(ioc);
  beast::error_code ec = asio::error::would_block;
  stream.expires_at(connect_deadline);
  stream.async_connect(addrs, [&](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
  RunOne(ioc);
  if (ec) return Fail("connect", ec);
  s = Exchange(ioc, stream, ep, request, deadline, out);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  return s;
}

Status DoTls(asio::io_context& ioc, const HttpEndpoint& ep, const HttpRequest& request,
             Clock::time_point connect_deadline, Clock::time_point deadline, HttpResponse* out) {
  ssl::context ctx(ssl::context::tls_client);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  SSL* native = stream.native_handle();
  Status s = TlsClientSetup(native, ep);
  if (!s.ok()) return s;

  tcp::resolver::results_type addrs;
  s = Resolve(ioc, ep, connect_deadline, &addrs);
  if (!s.ok()) return s;

  beast::error_code ec = asio::error::would_block;
  beast::get_lowest_layer(stream).expires_at(connect_deadline);
  beast::get_lowest_layer(stream).async_connect(addrs,
                                                [&](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
  RunOne(ioc);
  if (ec) return Fail("connect", ec);

  ec = asio::error::would_block;
  beast::get_lowest_layer(stream).expires_at(connect_deadline);
  stream.async_handshake(ssl::stream_base::client, [&](const beast::error_code& e) { ec = e; });
  RunOne(ioc);
  if (ec) {
    long vr = SSL_get_verify_result(native);
    if (vr != X509_V_OK) return Status::IOError(fmt::format("tls handshake: certificate verification failed ({})",
                                                            X509_verify_cert_error_string(vr)));
    return Fail("tls handshake", ec);
  }

  s = Exchange(ioc, stream, ep, request, deadline, out);
  // No close_notify exchange: the reply is complete by its framing and waiting on a peer's
  // shutdown only adds a way to hang.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
  return s;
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

Status HttpDo(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out) {
  return HttpDo(endpoint, request, out, HttpTimeouts{});
}

Status HttpDo(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out,
              const HttpTimeouts& timeouts) {
  *out = HttpResponse{};
  if (endpoint.host.empty() || endpoint.port == 0) return Status::InvalidArgument("no host or port");
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + timeouts.total;
  Clock::time_point connect_deadline = std::min(deadline, start + timeouts.connect);
  try {
    asio::io_context ioc(1);
    if (endpoint.scheme == "https") return DoTls(ioc, endpoint, request, connect_deadline, deadline, out);
    if (endpoint.scheme == "http") return DoPlain(ioc, endpoint, request, connect_deadline, deadline, out);
    return Status::InvalidArgument(fmt::format("unknown scheme \"{}\"", endpoint.scheme));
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
