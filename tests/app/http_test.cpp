// The HTTP client against loopback servers: TLS verification, time-outs, plain HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "app/Http.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace zentrova {

namespace {

using std::chrono::milliseconds;

HttpRequest Get(const std::string& target) { return HttpRequest{"GET", target, {}, ""}; }

TEST(HttpClient, VerifiedTlsRequestReadsWholeReply) {
  TempDir dir;
  // `dir` is declared first and so destroyed last: the path handed to the exchange outlasts the
  // exchange. The other tests that pair the two keep this order.
  FakeExchange ex(dir.path() / "ca");
  HttpResponse res;
  Status st = HttpDo(ex.RestEndpoint(), Get("/api/v3/exchangeInfo"), &res);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"symbols\""), std::string::npos);
  EXPECT_EQ(ex.Hits("/api/v3/exchangeInfo"), 1);

  // An IP literal is checked against the certificate's address entries.
  HttpEndpoint by_ip = ex.RestEndpoint();
  by_ip.host = "127.0.0.1";
  st = HttpDo(by_ip, Get("/api/v3/ping"), &res);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.body, "{}");
}

TEST(HttpClient, RefusesServerWhoseCaIsNotTrusted) {
  TempDir dir;
  FakeExchange ex(dir.path() / "ca");
  // A second CA in its own directory, so its files stay apart from those of the exchange. The
  // exchange's certificate was not issued by it, which makes it a readable trust store that still
  // has to lead to a refusal.
  TestCA other(dir.path() / "other", "Another CA");
  struct Case {
    const char* name;
    std::string ca_file;
  } cases[] = {{"another CA", other.ca_file()}, {"system store", ""}};
  for (const auto& c : cases) {
    HttpEndpoint ep = ex.RestEndpoint();
    ep.ca_file = c.ca_file;
    HttpResponse res;
    Status st = HttpDo(ep, Get("/api/v3/ping"), &res);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find("certificate verification failed"), std::string::npos) << c.name << ": " << st.message();
    // `res` is new in each turn, so a status here could only come from this very call, not from
    // the case before.
    EXPECT_EQ(res.status, 0);
  }
  EXPECT_EQ(ex.Hits("/api/v3/ping"), 0);  // nothing was sent
}

TEST(HttpClient, RefusesCertificateForAnotherHost) {
  TempDir dir;
  TestCA ca(dir.path() / "ca", "Zentrova Test CA", "DNS:api.example.invalid");
  FakeHttpServer server(FakeHttpServer::Options{true, ca.cert_file(), ca.key_file(), 0});
  // With the route in place, a client that skipped the name check would get a 200 and fail the
  // test.
  server.Route("GET", "/x", [](const FakeRequest&) { return FakeResponse{200, "text/plain", "x", {}, false}; });
  for (const char* host : {"localhost", "127.0.0.1"}) {
    HttpResponse res;
    Status st = HttpDo(HttpEndpoint{"https", host, server.port(), ca.ca_file()}, Get("/x"), &res);
    EXPECT_FALSE(st.ok()) << host;
    EXPECT_NE(st.message().find("certificate verification failed"), std::string::npos) << st.message();
  }
  EXPECT_EQ(server.Hits("/x"), 0);
}

// Both clients make their SSL object before the set-up runs: every setting must reach it, not
// only its context.
TEST(TlsClientSetup, SettingsReachAnSSLObjectMadeBefore) {
  TempDir dir;
  TestCA ca(dir.path() / "ca");
  struct Case {
    const char* host;
    const char* address;  // the address the certificate must name; nullptr: a name, sent as SNI
  } cases[] = {{"localhost", nullptr}, {"127.0.0.1", "127.0.0.1"}, {"::1", "0:0:0:0:0:0:0:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // SSL_new copies the protocol limits, verify mode and options out of the context at this
    // moment. Changing them on `ctx` afterwards would not alter `ssl`, which is why the checks
    // below read them from `ssl`.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    ASSERT_TRUE(ssl);
    // No socket or BIO is attached to `ssl`, so port 443 is never contacted; the test only reads
    // settings back.
    Status st = TlsClientSetup(ssl.get(), HttpEndpoint{"https", c.host, 443, ca.ca_file()});
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(SSL_get_min_proto_version(ssl.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_get_verify_mode(ssl.get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_NE(SSL_get_options(ssl.get()) & SSL_OP_NO_COMPRESSION, 0u);
    // The roots are read through the context because an SSL object uses its context's store unless
    // it is given one of its own. The returned stack belongs to the store and must not be freed.
    STACK_OF(X509_OBJECT)* roots = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
    ASSERT_NE(roots, nullptr);
    EXPECT_EQ(sk_X509_OBJECT_num(roots), 1);  // the test CA, and nothing else
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (c.address != nullptr) {
      // SNI carries DNS names only, so none may be set for an address literal.
      EXPECT_EQ(sni, nullptr);
      // A get1 call returns a new string that the caller frees. The comparison below is an EXPECT,
      // not an ASSERT, so the free runs even after a mismatch.
      char* ip = X509_VERIFY_PARAM_get1_ip_asc(SSL_get0_param(ssl.get()));
      ASSERT_NE(ip, nullptr);
      // OpenSSL writes an IPv6 address without shortening the zeros, so "::1" reads back as
      // "0:0:0:0:0:0:0:1".
      EXPECT_STREQ(ip, c.address);
      OPENSSL_free(ip);
    } else {
      // EXPECT_STREQ accepts a null pointer, so a missing SNI fails the check instead of crashing.
      EXPECT_STREQ(sni, c.host);
      EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl.get()), 0), c.host);
    }
  }
}

TEST(HttpClient, UnreadableTrustStoreFailsBeforeConnecting) {
  TempDir dir;
  FakeExchange ex(dir.path() / "ca");
  HttpEndpoint ep = ex.RestEndpoint();
  ep.ca_file = (dir.path() / "missing.pem").string();
  HttpResponse res;
  Status st = HttpDo(ep, Get("/api/v3/ping"), &res);
  EXPECT_EQ(st.code(), Status::Code::kIOError);
  // rfind with position 0 can match only at the start, so this tests for a prefix: 0 if it is
  // there, npos otherwise.
  EXPECT_EQ(st.message().rfind("trust store: ", 0), 0u) << st.message();
  EXPECT_EQ(ex.server().Requests().size(), 0u);
}

TEST(HttpClient, StalledServerTimesOut) {
  TempDir dir;
  FakeExchange ex(dir.path() / "ca");
  ex.SetFault("/api/v3/ping", FakeExchange::Fault::kStall);
  HttpResponse res;
  auto start = std::chrono::steady_clock::now();
  // The connect limit is far longer: ending well before it shows the total limit ended the call.
  Status st = HttpDo(ex.RestEndpoint(), Get("/api/v3/ping"), &res, HttpTimeouts{milliseconds(60000), milliseconds(1500)});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.code(), Status::Code::kTimeout) << st.message();
  // The lower bound shows that the call waited for its 1500 ms limit instead of failing at once,
  // with 100 ms of slack for timers. The upper bound leaves room for a slow machine, yet is half
  // the connect limit.
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, milliseconds(30000));
  // One hit shows that the request did arrive and that the time-out did not lead to a second
  // sending.
  EXPECT_EQ(ex.Hits("/api/v3/ping"), 1);
}

TEST(HttpClient, SilentTlsPeerTimesOutInHandshake) {
  // A listener that never accepts: the kernel completes the TCP handshake, nobody answers the
  // TLS hello. The connect limit covers the handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads back which one, in
  // network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TempDir dir;
  TestCA ca(dir.path() / "ca");
  HttpResponse res;
  auto start = std::chrono::steady_clock::now();
  // The literal matches the AF_INET listener, whereas "localhost" might resolve to ::1 first. The
  // limits are the reverse of the stalled-server test: 300 ms to connect, 60000 ms in total.
  Status st = HttpDo(HttpEndpoint{"https", "127.0.0.1", ntohs(addr.sin_port), ca.ca_file()}, Get("/"), &res,
                     HttpTimeouts{milliseconds(300), milliseconds(60000)});
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(st.code(), Status::Code::kTimeout) << st.message();
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(30000)) << "the total limit, not the connect limit, ended it";
}

TEST(HttpClient, PlainHttpAndRefusedConnection) {
  FakeIP ip;
  // An address from a block reserved for documentation, so it belongs to no real host.
  ip.SetIP("198.51.100.23");
  HttpResponse res;
  Status st = HttpDo(ip.Endpoint(), Get("/json/"), &res);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_NE(res.body.find("\"query\":\"198.51.100.23\""), std::string::npos) << res.body;

  // The port is kept from the running server: after Stop nothing listens on it, and the connection
  // is refused.
  uint16_t port = ip.port();
  ip.server().Stop();
  st = HttpDo(HttpEndpoint{"http", "127.0.0.1", port, ""}, Get("/json/"), &res);
  EXPECT_EQ(st.code(), Status::Code::kIOError) << st.message();
}

// ok() only says that a reply was read. A caller must look at `res.status` too, since a 502 with
// its HTML body arrives as a success.
TEST(HttpClient, ErrorStatusIsAReplyNotAFailure) {
  TempDir dir;
  FakeExchange ex(dir.path() / "ca");
  ex.SetFault("/api/v3/exchangeInfo", FakeExchange::Fault::kHtml5xx);
  HttpResponse res;
  Status st = HttpDo(ex.RestEndpoint(), Get("/api/v3/exchangeInfo"), &res);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("Bad Gateway"), std::string::npos);
}

TEST(HttpClient, UrlForLogLines) {
  EXPECT_EQ(HttpUrl(HttpEndpoint{"https", "api.binance.com", 443, ""}, "/api/v3/ping"),
            "https://api.binance.com/api/v3/ping");
  // A port other than the scheme's default is written out: 8443 appears here, while 443 is left
  // off the https URL above.
  EXPECT_EQ(HttpUrl(HttpEndpoint{"https", "localhost", 8443, ""}, "/x"), "https://localhost:8443/x");
}

}  // namespace

}  // namespace zentrova
