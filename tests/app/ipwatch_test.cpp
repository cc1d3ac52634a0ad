/*
 * Points the external-IP lookup at a loopback HTTP server, first calling it directly and then
 * through the watch that compares its answer with the stored GUI settings. In the fixture, data
 * goes from the settings given by the test, through the replaced record loader and the loopback
 * lookup, to a notice read from a connected GUI page. The endpoints, the record loader and the GUI
 * server are shared by the whole process, so each is put back or shut down when its test or suite
 * ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Cipher.h"
#include "app/Endpoints.h"
#include "app/Record.h"
#include "app/RecordStore.h"
#include "app/WebApplication.h"
#include "tests/support/DeepJson.h"
#include "tests/support/GUIPage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttp.h"

namespace zentrova {

// The notice as the page decodes it.
struct CheckIPNotice {
  std::string Type;
  std::string ID;
  bool Data = false;
};
ZENTROVA_RECORD(CheckIPNotice, Type, ID, Data);

namespace {

// Redirects the IP lookup for as long as the object lives. Declare it after the LoopbackHttp whose
// port it takes: destruction runs in reverse, so the old endpoints return before that server goes.
class ScopedIPLookup {
 public:
  explicit ScopedIPLookup(uint16_t port) : saved_(GetEndpoints()) {
    Endpoints e = saved_;
    e.ip_lookup = HttpEndpoint{"http", "127.0.0.1", port, ""};
    SetEndpoints(e);
  }
  ~ScopedIPLookup() { SetEndpoints(saved_); }

 private:
  Endpoints saved_;
};

// "1,1,...,1": n ones.
std::string LongList(int n) {
  std::string s;
  // The first entry takes no comma, so LongList(3) gives "1,1,1" and LongList(0) an empty text.
  for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s;
}

}  // namespace

TEST(GetExternalIP, ReadsQueryOfTheLookupReply) {
  LoopbackHttp server;
  ScopedIPLookup lookup(server.port());
  struct Case {
    const char* body;
    const char* ip;
  };
  // The key is found in any of these spellings, and the second reply shows that "status" is not
  // required.
  for (Case c : {Case{R"({"status":"success","country":"X","query":"203.0.113.7","as":"AS1"})", "203.0.113.7"},
                 Case{R"({"QUERY":"198.51.100.1"})", "198.51.100.1"},
                 Case{R"({"Query":"2001:db8::1","status":"success"})", "2001:db8::1"}}) {
    server.SetBody(c.body);
    // A value no reply contains, so a lookup that left the output alone would show.
    std::string ip = "stale";
    Status s = GetExternalIP(&ip);
    EXPECT_TRUE(s.ok()) << c.body << ": " << s.message();
    EXPECT_EQ(ip, c.ip);
  }
  ASSERT_FALSE(server.RequestLines().empty());
  EXPECT_EQ(server.RequestLines()[0], "GET /json/ HTTP/1.1");
}

TEST(GetExternalIP, AReplyWithoutAnAddressIsAFailedLookup) {
  LoopbackHttp server;
  ScopedIPLookup lookup(server.port());
  // The nested replies would overflow the stack of a recursive walk over them.
  for (const std::string& body : {std::string("<html>502 Bad Gateway</html>"), std::string(),
                                  std::string(R"({"status":"fail","message":"quota"})"), std::string(R"({"query":5})"),
                                  std::string(R"({"query":""})"), std::string(R"({"query":null})"),
                                  std::string(R"(["203.0.113.7"])"), std::string(R"("203.0.113.7")"),
                                  R"({"query":)" + NestedLists(100000) + "}",
                                  R"({"query":)" + NestedObjects(100000) + "}", NestedLists(100000),
                                  R"({"query":[)" + LongList(50000) + "]}"}) {
    // A new capture for each body, so an error logged for one reply cannot satisfy the check for
    // the next.
    LogCapture log;
    server.SetBody(body);
    std::string ip = "stale";
    EXPECT_FALSE(GetExternalIP(&ip).ok()) << body.substr(0, 80);
    // A failed lookup clears the output instead of leaving the caller an old address.
    EXPECT_EQ(ip, "") << body.substr(0, 80);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! (")) << body.substr(0, 80);
    // Replies here reach about 100 KB (LongList(50000) alone is 99999 bytes), yet a log line made
    // from them stays short.
    for (const auto& line : log.Lines()) EXPECT_LT(line.size(), 1000u) << line.substr(0, 80);
  }
  // Forty levels still parse, so this reply fails on the kind of "query" instead. The log gives
  // the kind and entry count, not the nested content.
  server.SetBody(R"({"query":)" + NestedLists(40, R"("203.0.113.7")") + "}");
  std::string ip;
  LogCapture log;
  EXPECT_FALSE(GetExternalIP(&ip).ok());
  EXPECT_TRUE(log.Contains("в ответе сервиса IP неверное значение query array of 1")) << log.All();
}

TEST(GetExternalIP, NoServiceIsAnError) {
  uint16_t port;
  {
    // The inner block ends the server's life before the lookup starts, leaving a port number that
    // was just given up.
    LoopbackHttp gone;
    port = gone.port();
  }
  ScopedIPLookup lookup(port);
  LogCapture log;
  std::string ip = "stale";
  EXPECT_FALSE(GetExternalIP(&ip).ok());
  EXPECT_EQ(ip, "");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! ("));
}

namespace {

// The GUI server with one page connected, the IP lookup on loopback and the stored GUI settings
// given by the test (none until SetSettings).
class IPWatchTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. The listener sits behind a static pointer because the
  // server thread reads it until TearDownTestSuite.
  static void SetUpTestSuite() {
    listener_ = new std::shared_ptr<GUIListener>(PreparationWebApplication());
    server_thread_ = new std::thread([] { StartWebApplication(*listener_); });
  }
  static void TearDownTestSuite() {
    // Closing comes first because join waits for StartWebApplication to return. The listener is
    // deleted last, as that thread uses it.
    CloseWebApplication(*listener_);
    server_thread_->join();
    delete server_thread_;
    delete listener_;
  }

  void SetUp() override {
    // The loader is process-wide and captures this fixture, so TearDown must remove it before the
    // fixture dies. The lock lets it run on another thread while a test changes settings_.
    SetRecordLoader([this](const std::string& db, const std::string& key, std::string* json) {
      std::lock_guard<std::mutex> lock(mu_);
      if (db != "User" || key != "GUISettings" || !settings_) return Status::NotFound("Key not found");
      *json = *settings_;
      return Status::OK();
    });
    page_ = GUIPage::Open(PortGUI.load());
    ASSERT_NE(page_, nullptr);
    // The page counts once the server has registered it (a minute at most).
    for (int i = 0; i < 6000; ++i) {
      {
        ReaderLock lock(GUIConnection.mu);
        if (GUIConnection.Status) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    page_.reset();
    SetRecordLoader(nullptr);
  }

  void SetSettings(std::string json) {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = std::move(json);
  }
  // The next "CheckExternalIP" notice's Data; nullopt when none comes within 3 s.
  std::optional<bool> Notice() {
    // Messages of other kinds are passed over, and each pass starts a new 3 s wait, so the limit
    // is on silence and not on the whole call.
    for (;;) {
      std::optional<std::string> msg = page_->Receive(std::chrono::seconds(3));
      if (!msg) return std::nullopt;
      CheckIPNotice n;
      if (!DecodeMsgpack(*msg, &n).ok() || n.Type != "InfoGUI" || n.ID != "CheckExternalIP") continue;
      return n.Data;
    }
  }

  LoopbackHttp lookup_server_;
  // Must stay below lookup_server_: members are built in declaration order, and this one reads the
  // server's port.
  ScopedIPLookup lookup_{lookup_server_.port()};
  std::unique_ptr<GUIPage> page_;
  std::mutex mu_;
  std::optional<std::string> settings_;
  static std::shared_ptr<GUIListener>* listener_;
  static std::thread* server_thread_;
};

std::shared_ptr<GUIListener>* IPWatchTest::listener_ = nullptr;
std::thread* IPWatchTest::server_thread_ = nullptr;

}  // namespace

TEST_F(IPWatchTest, WatchedAddressMatches) {
  SetSettings(R"({"GUI_Theme":"gray","Online":true,"IP":"203.0.113.7","CheckIP":true,"L":"en"})");
  lookup_server_.SetBody(R"({"status":"success","query":"203.0.113.7"})");
  LogCapture log;
  CheckExternalIP();
  EXPECT_EQ(Notice(), std::optional<bool>(true));
  EXPECT_EQ(lookup_server_.RequestLines().size(), 1u);
  EXPECT_FALSE(log.Contains("Предупреждение!"));
}

TEST_F(IPWatchTest, ChangedAddressWarns) {
  SetSettings(R"({"IP":"203.0.113.7","CheckIP":true})");
  lookup_server_.SetBody(R"({"query":"198.51.100.9"})");
  LogCapture log;
  CheckExternalIP();
  EXPECT_EQ(Notice(), std::optional<bool>(false));
  EXPECT_TRUE(log.Contains("Предупреждение! Внешний IP приложения изменился."));
  EXPECT_TRUE(log.Contains("Текущий IP 198.51.100.9 Отслеживаемый IP 203.0.113.7 \n"));
}

TEST_F(IPWatchTest, WatchOffLooksNothingUp) {
  SetSettings(R"({"IP":"203.0.113.7","CheckIP":false})");
  // The reply equals the watched address, so a false notice can only come from the switch being
  // off, not from a mismatch.
  lookup_server_.SetBody(R"({"query":"203.0.113.7"})");
  CheckExternalIP();
  EXPECT_EQ(Notice(), std::optional<bool>(false));
  EXPECT_TRUE(lookup_server_.RequestLines().empty());
}

// GetExternalIP leaves an empty text on failure, which equals the empty watched address here.
// Comparing the two texts is therefore not enough; the lookup's status has to decide.
TEST_F(IPWatchTest, FailedLookupIsNeverAMatch) {
  // An empty watched address must not match a reply that names no address.
  for (const char* body : {"<html>busy</html>", R"({"status":"fail"})", R"({"query":""})"}) {
    SetSettings(R"({"IP":"","CheckIP":true})");
    lookup_server_.SetBody(body);
    LogCapture log;
    CheckExternalIP();
    EXPECT_EQ(Notice(), std::optional<bool>(false)) << body;
    EXPECT_TRUE(log.Contains("Не удалось получить внешний IP приложения.")) << body;
  }
}

TEST_F(IPWatchTest, NoSettingsNoNotice) {
  LogCapture log;
  CheckExternalIP();
  EXPECT_TRUE(log.Contains("Данных GUISettings нет. По умолчанию проверка отсутствует."));
  // Missing settings send no notice at all, unlike a switched-off watch, which still sends false.
  EXPECT_TRUE(page_->Quiet(std::chrono::milliseconds(300)));
  EXPECT_TRUE(lookup_server_.RequestLines().empty());
  // A record that does not decode counts as none, after the record store's two lines.
  for (const char* bad : {"not json", R"({"CheckIP":"yes","IP":"1.2.3.4"})"}) {
    SCOPED_TRACE(bad);
    LogCapture cap;
    SetSettings(bad);
    CheckExternalIP();
    EXPECT_TRUE(page_->Quiet(std::chrono::milliseconds(300)));
    // In their order: the decoder's error, the record's place, then the watch's own line.
    std::vector<std::string> mine;
    // Other parts of the running server may log meanwhile, so only lines naming the load or the
    // record are kept before their order is checked.
    for (const auto& l : cap.Lines())
      if (l.find("DBLoad") != std::string::npos || l.find("DB = ") != std::string::npos ||
          l.find("GUISettings") != std::string::npos)
        mine.push_back(l);
    ASSERT_EQ(mine.size(), 3u) << cap.All();
    EXPECT_NE(mine[0].find(": Предупреждение! DBLoad: Unmarshal: "), std::string::npos) << mine[0];
    EXPECT_NE(mine[1].find(":                DB = db/User.db; Key = GUISettings  \n"), std::string::npos) << mine[1];
    EXPECT_NE(mine[2].find(": Данных GUISettings нет. По умолчанию проверка отсутствует."), std::string::npos)
        << mine[2];
  }
  EXPECT_TRUE(lookup_server_.RequestLines().empty());
}

}  // namespace zentrova
