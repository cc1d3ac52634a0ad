// Texts from outside at the program's sinks, through the real GUI socket with the link up against
// the loopback exchange: every text field of every request holding line breaks, controls,
// separators and bytes that are not UTF-8 leaves the log one line per call, each starting with
// the log's own time and file; symbols that are no pair reach neither the exchange, nor the
// stream, nor the price hub, nor a file, nor the stored bot.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Endpoints.h"
#include "app/Process.h"
#include "app/WebApplication.h"
#include "exchange/Account.h"
#include "exchange/LPublic.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "tests/exchange/link_fixture.h"
#include "tests/gui/GUIPageFixture.h"
#include "tests/support/ExchangeFixture.h"
#include "training/NN.h"

namespace zentrova {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace gui_fixture;
using namespace std::string_literals;

const std::string kKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
const std::string kSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

// A whole forged line behind a line break, then CR, ESC, NUL, U+0085, U+2028 and a byte that is
// no UTF-8.
const std::string kHostile = "EVIL\n06:00:00 X.cpp:1: forged\r\x1b[2J\0\xc2\x85\xe2\x80\xa8\xff"s;

// Where each string value of a MessagePack text lies: its offset and its whole length (head
// included). Map keys are names, not values, and are left out.
class StringValues {
 public:
  explicit StringValues(const std::string& b) : b_(b) { Value(); }
  std::vector<std::pair<size_t, size_t>> found;

 private:
  uint64_t Be(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b_[pos_++]);
    return v;
  }
  void Skip(uint64_t n) { pos_ += n; }
  void Value(bool key = false) {
    const size_t start = pos_;
    const auto c = static_cast<unsigned char>(b_[pos_++]);
    auto str = [&](uint64_t n) {
      Skip(n);
      if (!key) found.emplace_back(start, pos_ - start);
    };
    auto items = [&](uint64_t n, bool map) {
      for (uint64_t i = 0; i < n; ++i) {
        if (map) Value(true);
        Value();
      }
    };
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) return;
    if ((c & 0xe0) == 0xa0) return str(c & 0x1f);
    if ((c & 0xf0) == 0x90) return items(c & 0x0f, false);
    if ((c & 0xf0) == 0x80) return items(c & 0x0f, true);
    switch (c) {
      case 0xd9: return str(Be(1));
      case 0xda: return str(Be(2));
      case 0xdb: return str(Be(4));
      case 0xc4: return Skip(Be(1));
      case 0xc5: return Skip(Be(2));
      case 0xc6: return Skip(Be(4));
      case 0xca: return Skip(4);
      case 0xcb: return Skip(8);
      case 0xcc: case 0xd0: return Skip(1);
      case 0xcd: case 0xd1: return Skip(2);
      case 0xce: case 0xd2: return Skip(4);
      case 0xcf: case 0xd3: return Skip(8);
      case 0xdc: return items(Be(2), false);
      case 0xdd: return items(Be(4), false);
      case 0xde: return items(Be(2), true);
      case 0xdf: return items(Be(4), true);
      default: ADD_FAILURE() << "unexpected MessagePack head " << static_cast<int>(c);
    }
  }
  const std::string& b_;
  size_t pos_ = 0;
};

// The request once per string value it holds, that value replaced by text.
std::vector<std::string> EachTextReplaced(const std::string& request, const std::string& text) {
  std::vector<std::string> out;
  StringValues values(request);
  // The first string value is the request's "Type": kept, so that the request reaches its handler.
  for (size_t i = 1; i < values.found.size(); ++i) {
    const auto [at, len] = values.found[i];
    out.push_back(request.substr(0, at) + Str(text) + request.substr(at + len));
  }
  return out;
}

// Every request that carries a text, each with well-formed values.
std::vector<std::string> RequestsWithTexts() {
  NNSetStruct set = NNSetNew("set");
  GUIChartTable chart{{"PriceETHUSDT", GUIChartStruct{true, "Line", 1, 2, 3, 1}}};
  return {
      Req("GUISettingsSave", GUISettingsSaveRequest{{"gray", "ETHUSDT", "ETHUSDT", {"ETHUSDT", "BTCUSDT"}, true,
                                                     "203.0.113.7", false, "en"}}),
      Req("DB_Manager", DBManagerRequest{"Copy", "User.db", "GUISettings", "Bot.db"}),
      Req("GUIChartSave", GUIChartSaveRequest{chart}),
      Req("BotSave", BotSaveRequest{BotStruct{}}),
      Req("Price", PriceRequest{"ETHUSDT", "SUBSCRIBE", Fixed64(0), Fixed64(0)}),
      Req("Price", PriceRequest{"ETHUSDT", "UNSUBSCRIBE", Fixed64(0), Fixed64(0)}),
      Req("NNLoad", NNNameRequest{"set"}),
      Req("NNDelete", NNNameRequest{"set"}),
      Req("NNClone", NNNameRequest{"set"}),
      Req("NNSave", NNSaveRequest{"set", set}),
      Req("NNClearTraining", NNSetNameRequest{"set"}),
      Req("NNSetCreateDefault", NNSetCreateDefaultRequest{"set"}),
      Req("GeneratorInputData", NNSetNameRequest{"set"}),
      Req("GeneratorOutputData", GeneratorOutputDataRequest{"set", 1}),
      Req("NormalizationIn", NNSetNameRequest{"set"}),
      Req("NormalizationOut", NNSetNameRequest{"set"}),
      Req("NNStartTrain", NNSetNameRequest{"set"}),
      Req("CancelProcess", CancelProcessRequest{"TraineNNset"}),
      Req("TestingTrainedNN", NNSetNameRequest{"set"}),
      Req("Authorization", AuthorizationRequest{"key", "secret"}),
      Req("UpdateOrderHistory", UpdateOrderHistoryRequest{"ETHUSDT"}),
      Req("CreateOrder", CreateOrderRequest{"ETHUSDT", "BUY", "100", "0.1"}),
      Req("OrderCancel", OrderCancelRequest{Fixed64(5), "ETHUSDT"}),
      Req("BeforeClose_R", BeforeCloseReply{"Cancel"}),
  };
}

// Whether s is well-formed UTF-8 without C0 or C1 controls, DEL or line separators.
bool PrintableUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))
      return false;
    if (c == 0xc2 && c1 < 0xa0) return false;                                                  // U+0080..U+009F
    if (c == 0xe2 && c1 == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) return false;  // U+2028/9
    i += n;
  }
  return true;
}

class OutsideTexts : public GUIPageTest<WithPage<LinkTest>, 20> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    InstallRecordStore();
    InitProcessCancelFlags();
    Endpoints ep = GetEndpoints();
    ep.ip_lookup = HttpEndpoint{"http", "127.0.0.1", 1, ""};
    SetEndpoints(ep);
    ex_.EnableSignedApi(kKey, kSecret);
    SetAPIKeys({kKey, kSecret});
    SetSignedRequestTimeouts(kTestRequestTimeouts);
    SetPublicRequestTimeouts(kTestRequestTimeouts);
    SyncExchangeClock(ex_);
    SetSymbolRules({{"ETHUSDT", SIStruct{}}, {"BTCUSDT", SIStruct{}}});
    log_path_ = dir_.path() / "run.txt";
    log_ = std::fopen(log_path_.c_str(), "w");
    ASSERT_NE(log_, nullptr);
    LogSetOutput(log_);
    ASSERT_TRUE(StartOnline());
    OpenPage();
  }
  void TearDown() override {
    ClosePage();
    LinkTest::TearDown();
    SetSignedClock(nullptr);
    SetSignedRequestTimeouts(HttpTimeouts{});
    SetPublicRequestTimeouts(HttpTimeouts{});
    ResetAppStateForTest();
    LogSetOutput(nullptr);
    if (log_) std::fclose(log_);
  }

  // The run's log file as written so far.
  std::string LogFile() const {
    std::fflush(log_);
    std::ifstream f(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  int CountLog(const std::string& text) const {
    int n = 0;
    for (const auto& l : cap_.Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Lines other than the link's own liveness checks, which go on all the time.
  size_t WorkLines() const {
    size_t n = 0;
    for (const auto& l : cap_.Lines())
      if (l.find(" LWebSocket") == std::string::npos) ++n;
    return n;
  }
  // Waits until nothing but the link's checks has been logged for a second (every handler done).
  bool WaitLogQuiet(std::chrono::milliseconds limit) {
    size_t before = WorkLines();
    auto still = std::chrono::steady_clock::now();
    return WaitUntil(
        [&] {
          const size_t now = WorkLines();
          if (now != before) {
            before = now;
            still = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - still > 1s;
        },
        limit);
  }

  // The last lines logged, for a failure's message.
  std::string LastLines(size_t n = 20) const {
    const auto lines = cap_.Lines();
    std::string s;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) s += lines[i];
    return s;
  }

  LogCapture cap_;
  fs::path log_path_;
  std::FILE* log_ = nullptr;
};

TEST_F(OutsideTexts, NoTextFromThePageMakesALineOfItsOwn) {
  int sent = 0;
  for (const std::string& request : RequestsWithTexts())
    for (const std::string& hostile : EachTextReplaced(request, kHostile)) {
      Send(hostile);
      ++sent;
    }
  Send(Req(kHostile));  // an unknown type
  Send(Req("GUIChartSave", GUIChartSaveRequest{GUIChartTable{{kHostile, GUIChartStruct{}}}}));
  ASSERT_GT(sent, 60);
  ASSERT_TRUE(WaitLogQuiet(120s)) << LastLines();
  ClosePage();

  const std::string log = LogFile();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  static const std::regex head(R"(^\d\d:\d\d:\d\d [A-Za-z0-9_]+\.(cpp|h):\d+: )");
  int lines = 0, forged = 0;
  size_t start = 0;
  std::string line;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    const std::string before = line;
    line = log.substr(start, end - start);
    start = end + 1;
    ++lines;
    EXPECT_TRUE(std::regex_search(line, head)) << "a line without the log's own head: " << line << "\nafter " << before;
    EXPECT_TRUE(PrintableUtf8(line)) << "a raw control or a byte that is no UTF-8: " << line << "\nafter " << before;
    if (line.find("\\n06:00:00 X.cpp:1: forged\\r\\x1B[2J\\x00\\u0085\\u2028\\xFF") != std::string::npos) ++forged;
  }
  EXPECT_GT(forged, 10) << "the hostile texts reached the log, escaped";
  EXPECT_GT(lines, sent);
  // Nothing of the hostile symbols went to the exchange.
  for (const auto& r : ex_.server().Requests()) EXPECT_EQ(r.target.find("EVIL"), std::string::npos) << r.target;
  for (const auto& r : fs_.Requests()) EXPECT_EQ(r.text.find("evil"), std::string::npos) << r.text;
}

TEST_F(OutsideTexts, SymbolsThatAreNoPairReachNoSink) {
  const std::vector<std::string> hostile = {kHostile, "evilusdt", "../../x", "ETH USDT", "", std::string(21, 'A')};
  // Well-formed but unlisted: each would be a file, a history download and a subscription.
  std::vector<std::string> unlisted;
  for (int i = 0; i < 30; ++i) unlisted.push_back(fmt::format("Q{}QQUSDT", i));
  ASSERT_TRUE(WaitUntil([&] { return !fs_.Requests().empty(); })) << "the link subscribed its first streams";
  ASSERT_TRUE(WaitLogQuiet(30s)) << LastLines();
  const size_t rest_before = ex_.server().Requests().size();
  const size_t stream_before = fs_.Requests().size();
  ASSERT_TRUE(DBSave("Bot", "BotName", BotStruct{}).ok());
  std::string stored_bot;
  ASSERT_TRUE(DBLoadJson("Bot", "BotName", &stored_bot).ok());

  const int price_errors = CountLog("ОШИБКА!!! invalid symbol") + CountLog("ОШИБКА!!! unknown symbol");
  const int history_errors = CountLog("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.");
  std::vector<std::string> all = hostile;
  all.insert(all.end(), unlisted.begin(), unlisted.end());
  for (const auto& s : all) {
    Send(Req("Price", PriceRequest{s, "SUBSCRIBE", Fixed64(0), Fixed64(0)}));
    Send(Req("UpdateOrderHistory", UpdateOrderHistoryRequest{s}));
  }
  for (const auto& s : {"QQQQUSDT"s, "../../x"s, kHostile}) {
    BotStruct bot;
    bot.Symbol = s;
    Send(Req("BotSave", BotSaveRequest{bot}));
  }
  const int n = static_cast<int>(all.size());
  EXPECT_TRUE(WaitUntil([&] {
    return CountLog("ОШИБКА!!! invalid symbol") + CountLog("ОШИБКА!!! unknown symbol") >= price_errors + n + 3 &&
           CountLog("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.") >= history_errors + n;
  })) << LastLines();
  ASSERT_TRUE(WaitLogQuiet(60s)) << LastLines();

  // Neither the exchange nor the stream saw any of them; no file and no reader at the hub.
  const auto rest = ex_.server().Requests();
  for (size_t i = rest_before; i < rest.size(); ++i) ADD_FAILURE() << "request " << rest[i].target;
  const auto stream = fs_.Requests();
  for (size_t i = stream_before; i < stream.size(); ++i) EXPECT_NE(stream[i].method, "SUBSCRIBE") << stream[i].text;
  {
    std::shared_lock lock(PriceHub.m);
    for (const auto& s : all) EXPECT_EQ(PriceHub.Readers.count(s), 0u) << s;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("db/Price", ec)) ADD_FAILURE() << "file " << e.path();
  std::string now_bot;
  ASSERT_TRUE(DBLoadJson("Bot", "BotName", &now_bot).ok());
  EXPECT_EQ(now_bot, stored_bot);

  // Each refused "Price" tells the page that no chart comes, so that its loading goes on; each
  // "UpdateOrderHistory" answers an empty history; each refused bot is answered by the stored one.
  std::multiset<std::string> refused;
  int histories = 0, bots = 0;
  while (refused.size() < all.size() || histories < n || bots < 3) {
    auto m = page_->Receive(kWait);
    ASSERT_TRUE(m) << refused.size() << " refusals, " << histories << " histories, " << bots << " bots";
    const std::string type = MessageType(*m);
    if (type == "InfoGUI") {
      InfoMsg info = Decoded<InfoMsg>(*m);
      if (info.ID != "Price") continue;
      PriceRefusedData d;
      ASSERT_TRUE(info.Data.To(&d).ok());
      EXPECT_FALSE(d.Text.empty());
      refused.insert(d.Symbol);
    } else if (type == "UpdateOrderHistory") {
      EXPECT_FALSE(Decoded<UpdateOrderHistoryMsg>(*m).OH.has_value());
      ++histories;
    } else if (type == "Bot") {
      EXPECT_EQ(Decoded<BotMsg>(*m).Bot.Symbol, "ETHUSDT");
      ++bots;
    }
  }
  EXPECT_EQ(refused, std::multiset<std::string>(all.begin(), all.end()));
}

}  // namespace

}  // namespace zentrova
