// The GUI web server: port choice, the embedded page files, the "/ws" upgrade and its origin
// rule. Real sockets on loopback.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <optional>

#include "app/Record.h"
#include "app/WebApplication.h"
#include "app/WebApplicationFiles.h"
#include "tests/support/FakeClock.h"
#include "tests/support/GUIPage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// Holds host:port open, as another program would; false when it cannot (someone else has it).
struct PortHolder {
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  bool Hold(const std::string& host, int port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
    acceptor.emplace(ioc);
    acceptor->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    // As the server does: connections of earlier tests still waiting out their close must not
    // make the port look taken.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(1, ec);
    if (ec) acceptor.reset();
    return !ec;
  }
};

bool IPv6Loopback() {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

struct Msg {
  std::string Type = "Hello";
};

}  // namespace

ZENTROVA_RECORD(Msg, Type);

TEST(GUIWebServer, PortTakenFallsBackToASystemPort) {
  PortHolder other;
  // Another program that holds it could let it go at any moment: only a port held here counts.
  if (!other.Hold("127.0.0.1", 8080)) GTEST_SKIP() << "another program holds 8080";
  LogCapture log;
  TestGUIServer server;
  EXPECT_NE(server.port(), 8080);
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(PortGUI.load(), server.port());
  EXPECT_TRUE(log.Contains("Предупреждение!  Не удалось запустить сервер для GUI на порте 8080 : ")) << log.All();
  EXPECT_TRUE(log.Contains("Поиск свободного порта для прослушивания сервера GUI\n"));
  EXPECT_TRUE(log.Contains(fmt::format("Запущен слушатель для GUI по адрессу localhost:{}\n", server.port())));

  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  EXPECT_TRUE(server.WaitCurrent(*page));
  if (IPv6Loopback()) {
    EXPECT_EQ(HttpRequestTo("::1", server.port(), "GET", "/").status, 200);
  }
}

TEST(GUIWebServer, IPv6PortTakenCountsAsTaken) {
  if (!IPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  PortHolder other;
  if (!other.Hold("::1", 8080)) GTEST_SKIP() << "[::1]:8080 cannot be held here";
  LogCapture log;
  TestGUIServer server;
  EXPECT_NE(server.port(), 8080);
  EXPECT_TRUE(log.Contains("Поиск свободного порта для прослушивания сервера GUI\n"));
}

TEST(GUIWebServer, FreePortIs8080) {
  {
    PortHolder probe;
    if (!probe.Hold("127.0.0.1", 8080)) GTEST_SKIP() << "another program holds 8080";
  }
  LogCapture log;
  TestGUIServer server;
  EXPECT_EQ(server.port(), 8080);
  EXPECT_FALSE(log.Contains("Предупреждение!"));
  EXPECT_TRUE(log.Contains("Запущен слушатель для GUI по адрессу localhost:8080\n"));
}

TEST(GUIWebServer, StartLogsTheLinkStatus) {
  LogCapture log;
  {
    TestGUIServer server;
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Запуск сервер для GUI"); }, 60s));
    EXPECT_TRUE(log.Contains("Состояние соединения с Binance определенно: false\n")) << log.All();
    EXPECT_TRUE(log.Contains("Соединения с Binance: false\n"));
    EXPECT_TRUE(log.Contains(fmt::format("Запуск сервер для GUI по адрессу localhost:{}\n", server.port())));
  }
  // Closing the listener ends serving with the two closing lines.
  EXPECT_TRUE(log.Contains("ОШИБКА!  запуска сервера для GUI: "));
  EXPECT_TRUE(log.Contains("Остановка прослушивания сервера на localhost:"));
}

TEST(GUIWebServer, NoPortAtAllEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // No descriptor left: no listener can be opened on any port.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &lim);
        while (dup(2) != -1) {
        }
        PreparationWebApplication();
      },
      ::testing::ExitedWithCode(1), "Запуск сервера для GUI: ");
}

TEST(GUIWebServer, ServesEveryEmbeddedFile) {
  TestGUIServer server;
  LogCapture log;
  ASSERT_FALSE(WebFiles().empty());
  for (const WebFile& f : WebFiles()) {
    if (f.path == "index.html") continue;  // served at "/", see below
    HttpReply r = HttpRequestTo("127.0.0.1", server.port(), "GET", "/" + std::string(f.path));
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.Header("Content-Type"), f.content_type) << f.path;
    EXPECT_EQ(r.body, f.data) << f.path;
  }
  // The page's font travels with the page, both faces it draws with.
  for (const char* face : {"Media/Fonts/Inter-Regular.otf", "Media/Fonts/Inter-Bold.otf"}) {
    const WebFile* font = FindWebFile(face);
    ASSERT_NE(font, nullptr) << face;
    EXPECT_EQ(font->content_type, "font/otf");
    EXPECT_EQ(font->data.substr(0, 4), "OTTO") << face;
  }
  const WebFile* index = FindWebFile("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);

  for (const char* target : {"/", "/?reload=1"}) {
    HttpReply r = HttpRequestTo("127.0.0.1", server.port(), "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, index->data) << target;
  }
  HttpReply head = HttpRequestTo("127.0.0.1", server.port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(index->data.size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(log.Contains("Функция отдаст файл index.html клиенту\n"));
}

TEST(GUIWebServer, IndexIsRedirectedToTheRoot) {
  TestGUIServer server;
  HttpReply r = HttpRequestTo("127.0.0.1", server.port(), "GET", "/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/");
}

TEST(GUIWebServer, PathsThatNameNoFileAre404) {
  TestGUIServer server;
  for (const char* target :
       {"/nothing.js", "/../index.html", "/./index.html", "//index.html", "/Script/../index.html",
        "/%2e%2e/index.html", "/..%2findex.html", "/index.html/", "/Script/", "/Script", "/%00", "/%zz",
        "/ws/", "/index.html%00", "/../../etc/passwd", "/..\\index.html"}) {
    HttpReply r = HttpRequestTo("127.0.0.1", server.port(), "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << target;
  }
  EXPECT_EQ(HttpRequestTo("127.0.0.1", server.port(), "POST", "/").status, 405);
}

TEST(GUIWebServer, OriginRule) {
  TestGUIServer server;
  const std::string p = std::to_string(server.port());
  const std::string other = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);

  // A page connected before: refusals leave it the GUI connection.
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));

  LogCapture log;
  const std::vector<std::string> refused = {
      "null",
      "",
      "http://evil.com",
      "http://localhost.evil.com:" + p,
      "http://127.0.0.1.nip.io:" + p,
      "http://localhost:" + p + ".evil.com",
      "http://localhost:" + p + "@evil.com",
      "http://evil.com#@localhost:" + p,
      "https://localhost:" + p,
      "ws://localhost:" + p,
      "http://localhost",
      "http://localhost:" + other,
      "http://localhost:" + p + "/",
      "http://LOCALHOST:" + p,
      "http://[::1]",
      "http://::1:" + p,
      "http://0.0.0.0:" + p,
      "http://127.0.0.2:" + p,
      std::string(WindowPageOrigin) + ":" + p,
      std::string(WindowPageOrigin) + ".evil.com",
      std::string(WindowPageOrigin) + "/",
  };
  for (const std::string& origin : refused) {
    // An empty value stands for an Origin header that is present but empty.
    int status = origin.empty() ? UpgradeStatus(server.port(), {{"Origin", " "}})
                                : UpgradeStatus(server.port(), {{"Origin", origin}});
    EXPECT_EQ(status, 403) << "'" << origin << "'";
  }
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  подключения вебсокета GUI: ")) << log.All();

  // The page still gets the very next message.
  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(Msg{}));
  auto m = page->Receive(60s);
  ASSERT_TRUE(m);
  EXPECT_EQ(MessageType(*m), "Hello");

  const std::vector<std::optional<std::string>> accepted = {
      std::nullopt,
      "http://localhost:" + p,
      "http://127.0.0.1:" + p,
      "http://[::1]:" + p,
      std::string(WindowPageOrigin),
  };
  for (const auto& origin : accepted) {
    GUIPage::Options opt;
    opt.origin = origin;
    auto p2 = GUIPage::Open(server.port(), opt);
    ASSERT_TRUE(p2) << origin.value_or("(none)");
    EXPECT_TRUE(server.WaitCurrent(*p2)) << origin.value_or("(none)");
  }
}

// What a client without the access secret provokes is logged in bursts of 50 lines and then one
// line per 10 s, each kind apart, with the count of the lines left out; a refused origin is cut.
TEST(GUIWebServer, LinesThatClientsWithoutTheSecretProvokeAreLimited) {
  FakeClock clock;
  SetGUIServerLogClock(&clock);
  TestGUIServer server;
  LogCapture log;
  const std::string origin = "http://" + std::string(2000, 'e') + ".com";
  for (int i = 0; i < 80; ++i) ASSERT_EQ(UpgradeStatus(server.port(), {{"Origin", origin}}), 403) << i;
  for (int i = 0; i < 60; ++i) ASSERT_EQ(HttpRequestTo("127.0.0.1", server.port(), "HEAD", "/").status, 200) << i;
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const std::string refused = "ОШИБКА!!!  подключения вебсокета GUI: websocket: request origin not allowed: http://eee";
  const std::string served = "Функция отдаст файл index.html клиенту";
  const std::string dropped = "Предупреждение! Не записано строк, вызванных клиентами сервера GUI: ";
  EXPECT_EQ(count(refused), 50);
  EXPECT_EQ(count(served), 50);
  EXPECT_EQ(count(dropped), 0);
  EXPECT_EQ(count("... (2011 байт)"), 50) << "the origin is cut";

  clock.Advance(std::chrono::milliseconds(9999));
  ASSERT_EQ(UpgradeStatus(server.port(), {{"Origin", origin}}), 403);
  EXPECT_EQ(count(refused), 50);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(UpgradeStatus(server.port(), {{"Origin", origin}}), 403);
  ASSERT_EQ(HttpRequestTo("127.0.0.1", server.port(), "HEAD", "/").status, 200);
  EXPECT_EQ(count(refused), 51);
  EXPECT_EQ(count(served), 51);
  EXPECT_EQ(count(dropped + "31 (слишком часто)"), 1) << log.All();
  EXPECT_EQ(count(dropped + "10 (слишком часто)"), 1) << log.All();
  SetGUIServerLogClock(nullptr);
}

TEST(GUIWebServer, MalformedHandshakes) {
  TestGUIServer server;
  LogCapture log;
  EXPECT_EQ(UpgradeStatus(server.port(), {}, "POST"), 405);
  EXPECT_EQ(UpgradeStatus(server.port(), {{"Upgrade", ""}}), 400);
  EXPECT_EQ(UpgradeStatus(server.port(), {{"Connection", "keep-alive"}}), 400);
  EXPECT_EQ(UpgradeStatus(server.port(), {{"Sec-WebSocket-Version", "12"}}), 400);
  EXPECT_EQ(UpgradeStatus(server.port(), {{"Sec-WebSocket-Key", ""}}), 400);
  EXPECT_EQ(UpgradeStatus(server.port(), {{"Sec-WebSocket-Key", "short"}}), 400);
  EXPECT_EQ(HttpRequestTo("127.0.0.1", server.port(), "GET", "/ws").status, 400);
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  подключения вебсокета GUI: "));
  // The upgrade path itself is never a page file.
  EXPECT_FALSE(log.Contains("Функция отдаст файл index.html клиенту"));
  // A query does not change the path.
  EXPECT_EQ(UpgradeStatus(server.port(), {}, "GET", "/ws?x=1"), 101);
}

// The page sends no request with a body: one with a body, or with a transfer coding, is refused
// at its head whatever its path, and the page and its socket are served as before.
TEST(WebServer, RequestsWithABodyAreRefusedAtTheirHead) {
  TestGUIServer server;
  const int port = server.port();
  const std::string ws = WithAccessToken("/ws");
  EXPECT_EQ(HttpRequestTo("127.0.0.1", port, "POST", "/", {{"Content-Length", "10"}}).status, 413);
  EXPECT_EQ(HttpRequestTo("127.0.0.1", port, "GET", "/", {{"Transfer-Encoding", "chunked"}}).status, 413);
  EXPECT_EQ(HttpRequestTo("127.0.0.1", port, "GET", "/", {{"Transfer-Encoding", "gzip, chunked"}}).status, 413);
  EXPECT_EQ(HttpRequestTo("127.0.0.1", port, "GET", ws, {{"Content-Length", "1"}}).status, 413);
  EXPECT_EQ(UpgradeStatus(port, {{"Transfer-Encoding", "chunked"}}), 413);

  EXPECT_EQ(HttpRequestTo("127.0.0.1", port, "GET", "/", {{"Content-Length", "0"}}).status, 200);
  EXPECT_EQ(HttpRequestTo("127.0.0.1", port, "HEAD", "/").status, 200);
  EXPECT_EQ(UpgradeStatus(port, {{"Content-Length", "0"}}), 101);
  auto page = GUIPage::Open(port);
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));
  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(Msg{}));
  auto m = page->Receive(60s);
  ASSERT_TRUE(m);
  EXPECT_EQ(MessageType(*m), "Hello");
}

// A chunked request whose chunk line, extension or trailer never ends: the server closes the
// connection after a few hundred KB at most (what the kernel buffers hold), and the heap stays
// within a few MB; before, it read on until its time-out, holding all of it.
TEST(WebServer, AChunkedRequestThatNeverEndsIsClosedBeforeItTakesMemory) {
  TestGUIServer server;
  const std::string chunked = " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    char fill;
  };
  const Case cases[] = {
      {"chunk extension", "POST /" + chunked + "1;", 'a'},
      {"chunk size line", "POST /" + chunked, '0'},
      {"trailer field", "POST /" + chunked + "0\r\nX-T: ", 'a'},
      {"on the upgrade path", "GET " + WithAccessToken("/ws") + chunked + "1;", 'a'},
  };
  // The C library's heap figures: an instrumented build's own allocator leaves them at zero.
  const bool heap = HeapInUseBytes() != 0;
  const std::string piece(16 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Connected());
    conn.SetSendBuffer(32 * 1024);
    const int64_t before = HeapInUseBytes();
    int64_t peak = before;
    ASSERT_TRUE(conn.Write(c.head));
    uint64_t sent = 0;
    const bool closed = conn.WriteUntilClosed(std::string(piece.size(), c.fill), 16 << 20, 60s, &sent,
                                              [&] { peak = std::max(peak, HeapInUseBytes()); });
    EXPECT_TRUE(closed) << sent << " bytes sent";
    EXPECT_LT(sent, 512u << 10);
    if (heap) EXPECT_LT(peak - before, 4 << 20) << sent << " bytes sent";
  }
  EXPECT_EQ(HttpRequestTo("127.0.0.1", server.port(), "GET", "/").status, 200);
}

TEST(WebServer, IdleConnectionsTimeOutButAnUpgradedSocketStays) {
  SetGUIIdleTimeout(300ms);
  TestGUIServer server;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);

  // Silent, part of a request's head, a head without its body, and a kept-alive connection
  // after its reply: each is closed once it has been idle for the time-out.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* sent : {"", "GET / HTTP/1.1\r\nHost: x", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->Connected());
    ASSERT_TRUE(held.back()->Write(sent));
  }
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->WaitClosed(60s)) << i;

  // The GUI socket, quiet for longer than the time-out, is still served.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(server.WaitCurrent(*page));
  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(Msg{}));
  auto m = page->Receive(60s);
  ASSERT_TRUE(m);
  EXPECT_EQ(MessageType(*m), "Hello");
  EXPECT_FALSE(page->Ended());
}

TEST(WebServer, ConnectionsBeyondTheCapAreClosed) {
  TestGUIServer server;
  LogCapture log;
  // Far more connections than the cap, none of them sending: beyond it each new one closes the
  // oldest, the others stay until their idle time-out (30 s here).
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->Connected()) << i;
  }
  int closed = 0;
  for (auto& c : held) closed += c->WaitClosed(100ms) ? 1 : 0;
  EXPECT_GE(closed, 100);
  EXPECT_LT(closed, 200);
  EXPECT_TRUE(log.Contains("старые закрываются")) << log.All();
  // Connections held open by another program do not lock the page out: with the cap full, a
  // page still loads and its GUI socket opens.
  EXPECT_EQ(HttpRequestTo("127.0.0.1", server.port(), "GET", "/").status, 200);
  {
    auto page = GUIPage::Open(server.port());
    EXPECT_TRUE(page);
  }

  // Once the held connections go, a page loads and its GUI socket opens.
  held.clear();
  HttpReply r;
  for (int i = 0; i < 100 && r.status == 0; ++i) {
    r = HttpRequestTo("127.0.0.1", server.port(), "GET", "/");
    if (r.status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(GUIPage::Open(server.port()));
}

}  // namespace zentrova
