// A flood of junk over every request that stores something, sent to the real program from
// outside (a child process on a working folder of the test's own, with the loopback exchange):
// afterwards every stored record lies within its bounds, and a fresh start on the same db/
// answers the page's start-up requests with bounded messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/Record.h"
#include "gui/Messages.h"
#include "storage/BD.h"
#include "tests/gui/GUIPageFixture.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"
#include "tests/support/GUIPage.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "training/NN.h"

namespace zentrova {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui_fixture::Req;
using gui_fixture::Str;

namespace {

// One run of the program in dir, its GUI page connected with the run's printed secret.
class Program {
 public:
  Program(const fs::path& dir, const std::string& name, const FakeExchange& ex, const FakeIP& ip)
      : run_(dir, name, ex, ip) {}
  ~Program() { page_.reset(); }

  // Waits for the printed address, then connects the page.
  GUIPage* Page() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::smatch m;
    const std::regex address(R"(http://localhost:(\d+)/\?token=([0-9a-f]{64})\n)");
    if (!run_.WaitStdoutUntil([&](const std::string& out) { return std::regex_search(out, m, address); }, 60s))
      return nullptr;
    const int port = std::stoi(m[1]);
    const std::string token = m[2];
    GUIPage::Options o;
    o.target = "/ws?token=" + token;
    while (!page_ && std::chrono::steady_clock::now() < until) {
      page_ = GUIPage::Open(port, o);
      if (!page_) std::this_thread::sleep_for(20ms);
    }
    return page_.get();
  }

  // The next message of that type; others are skipped.
  std::optional<std::string> Next(const std::string& type, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto msg = page_->Receive(left);
      if (!msg) return std::nullopt;
      if (MessageType(*msg) == type) return msg;
    }
  }

  // The next message, whatever its type.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) { return page_->Receive(limit); }

  // Ends the run with SIGTERM; its exit status.
  int Stop() {
    page_.reset();
    run_.Signal(SIGTERM);
    return run_.Wait(60s);
  }

  std::string Log() const { return run_.Log(); }

 private:
  ProgramRun run_;
  std::unique_ptr<GUIPage> page_;
};

std::string Be32(uint32_t n) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(n >> (8 * i)));
  return s;
}
// A map of the given pairs (key and value already encoded), "Type" first.
std::string Frame(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string f(1, static_cast<char>(0x80 | (fields.size() + 1)));
  f += Str("Type") + Str(type);
  for (const auto& [k, v] : fields) f += Str(k) + v;
  return f;
}
std::string Map(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string f(1, static_cast<char>(0x80 | fields.size()));
  for (const auto& [k, v] : fields) f += Str(k) + v;
  return f;
}
// n copies of one encoded value in an array.
std::string Many(uint32_t n, const std::string& v) {
  std::string a = "\xdd" + Be32(n);
  a.reserve(a.size() + n * v.size());
  for (uint32_t i = 0; i < n; ++i) a += v;
  return a;
}
std::string Text(size_t n) { return Str(std::string(n, 'j')); }

TEST(Flood, JunkOverEveryStoringRequestLeavesBoundedRecordsAndAFreshStartAnswersPromptly) {
  TempDir dir;
  FakeExchange ex(dir.path() / "ca");
  ex.SetServerTime(1760000000000);
  FakeIP ip;

  // The records a page stores in earnest, and then the flood.
  GUISettingsSaveRequest settings;
  settings.GUISettings = {"black", "BTCUSDT", "ETHUSDT", {"BTCUSDT", "ETHUSDT"}, false, "203.0.113.7", false, "ru"};
  GUIChartSaveRequest chart;
  chart.GUIChart = GUIChartTable{{"PriceETHUSDT", GUIChartStruct{true, "Kline", 10, 20, 30, 0.5}}};
  BotSaveRequest bot;
  bot.Bot.StepPercent = 7.5;
  {
    Program run(dir.path(), "run1", ex, ip);
    GUIPage* page = run.Page();
    ASSERT_TRUE(page) << run.Log();
    ASSERT_TRUE(page->Send(Req("GUISettingsSave", settings)));
    ASSERT_TRUE(page->Send(Req("GUIChartSave", chart)));
    ASSERT_TRUE(page->Send(Req("BotSave", bot)));
    ASSERT_TRUE(run.Next("Bot"));

    // Each refused with a message to the page under the request's type; the large ones are made
    // one at a time and sent once the one before was answered.
    const std::string big = Text(4 << 20);
    const std::vector<std::pair<const char*, std::function<std::string()>>> told = {
        {"GUISettingsSave",
         [] { return Frame("GUISettingsSave", {{"GUISettings", Map({{"TopSymbol", Many(4000000, Str("ETHUSDT"))}})}}); }},
        {"GUIChartSave",
         [] {
           std::string charts = "\xdf" + Be32(1000000);  // a million series without a look
           for (int i = 0; i < 1000000; ++i) charts += Str("Price" + std::to_string(i)) + "\x80";
           return Frame("GUIChartSave", {{"GUIChart", charts}});
         }},
        {"BotSave",
         [] {
           return Frame("BotSave", {{"Bot", Map({{"Symbol", Str("ETHUSDT")}, {"AttentionCode", Many(40000000, std::string(1, '\0'))}})}});
         }},
        {"BotSave", [&] { return Frame("BotSave", {{"Bot", Map({{"Symbol", Str("ETHUSDT")}, {"B_Unit", big}})}}); }},
        {"NNSave",
         [] {
           return Frame("NNSave", {{"OldName", Str("junk")},
                                   {"NNSet", Map({{"Name", Str("junk")}, {"Info", Many(40000000, "\x80")}})}});
         }},
        {"NNSave",
         [] {
           return Frame("NNSave", {{"OldName", Str("junk")},
                                   {"NNSet", Map({{"NN", Map({{"MLP", Map({{"A_W", Many(40000000, std::string(1, '\0'))}})}})}})}});
         }},
    };
    // Small ones, many times over.
    const std::vector<std::pair<const char*, std::string>> told_often = {
        {"GUISettingsSave", Frame("GUISettingsSave", {{"GUISettings", Map({{"GUI_Theme", Str("neon")}})}})},
        {"GUIChartSave", Frame("GUIChartSave", {{"GUIChart", Map({{"Junk", "\x80"}})}})},
        {"BotSave", Frame("BotSave", {{"Bot", Map({{"Symbol", Str("ETHUSDT")}, {"AttentionCode", Many(10001, "\x01")}})}})},
        {"NNSave", Frame("NNSave", {{"OldName", Str("junk")}, {"NNSet", Map({{"Output", Many(51, "\x80")}})}})},
    };
    // Refused with a log line: a name no set has, keys beyond the key alphabet, a key no
    // database holds.
    const std::vector<std::string> logged = {
        Frame("NNSetCreateDefault", {{"NewName", big}}),
        Frame("NNClone", {{"Name", big}}),
        Frame("NNClearTraining", {{"NameNN", big}}),
        Frame("NormalizationIn", {{"NameNN", big}}),
        Frame("NormalizationOut", {{"NameNN", big}}),
        Frame("NNStartTrain", {{"NameNN", big}}),
        Frame("DB_Manager", {{"Action", Str("Copy")}, {"SelectFile1", Str("User.db")}, {"SelectKey1", big},
                             {"SelectFile2", Str("Bot.db")}}),
        Frame("Authorization", {{"APIKey", big}, {"SecretKey", Text(1 << 20)}}),
    };
    auto refusal = [&](const std::string& id) {
      for (;;) {
        auto m = run.Next("InfoGUI");
        if (!m) return false;
        if (gui_fixture::Decoded<InfoMsg>(*m).ID == id) return true;
      }
    };
    for (const auto& [type, make] : told) {
      ASSERT_TRUE(page->Send(make())) << type;
      ASSERT_TRUE(refusal(type)) << type << "\n" << run.Log().substr(0, 20000);
    }
    for (const std::string& frame : logged) ASSERT_TRUE(page->Send(frame));
    const int kRounds = 25;
    for (int round = 0; round < kRounds; ++round)
      for (const auto& [type, frame] : told_often) ASSERT_TRUE(page->Send(frame)) << type;
    std::map<std::string, int> refused;
    int left = kRounds * static_cast<int>(told_often.size());
    while (left > 0) {
      auto m = run.Next("InfoGUI");
      ASSERT_TRUE(m) << left << " refusals missing\n" << run.Log().substr(0, 20000);
      const std::string id = gui_fixture::Decoded<InfoMsg>(*m).ID;
      for (const auto& t : told_often)
        if (id == t.first) {
          ++refused[id];
          --left;
          break;
        }
    }
    for (const auto& t : told_often) EXPECT_EQ(refused[t.first], kRounds) << t.first;
    ASSERT_TRUE(page->Send(Req("GetApplicationVersion")));
    ASSERT_TRUE(run.Next("ApplicationVersion"));
    EXPECT_EQ(run.Stop(), 0) << run.Log().substr(0, 20000);
  }

  {
    ScopedChdir cd(dir.path());
    std::string json;
    GUISettingsStruct s;
    ASSERT_TRUE(DBLoad("User", "GUISettings", &s).ok());
    EXPECT_TRUE(CheckGUISettings(s).ok());
    EXPECT_EQ(s.GUI_Theme, "black") << "the flood changed nothing";
    std::optional<GUIChartTable> t;
    ASSERT_TRUE(DBLoad("User", "GUIChart", &t).ok());
    ASSERT_TRUE(t);
    EXPECT_TRUE(CheckGUIChart(*t).ok());
    EXPECT_EQ(t->size(), 1u);
    BotStruct b;
    ASSERT_TRUE(DBLoad("Bot", "BotName", &b).ok());
    EXPECT_TRUE(CheckBotBounds(b).ok());
    EXPECT_EQ(b.StepPercent, 7.5);
    EXPECT_TRUE(NNList().empty());
    EXPECT_FALSE(DBLoadJson("Account", "Key", &json).ok());
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator("db"))
      if (e.is_regular_file()) bytes += e.file_size();
    EXPECT_LT(bytes, uintmax_t{4} << 20) << "db/ holds what the flood brought";
  }

  // A fresh start on the same db/ answers the requests the page waits for at start-up, with
  // messages of the records' size.
  Program again(dir.path(), "run2", ex, ip);
  GUIPage* page = again.Page();
  ASSERT_TRUE(page) << again.Log();
  for (const char* type : {"GUISettingsLoad", "GUIChartLoad", "BotLoad"}) ASSERT_TRUE(page->Send(Req(type)));
  // The answers come in any order.
  std::map<std::string, std::string> answers;
  while (answers.size() < 3) {
    auto m = again.Receive(30s);
    ASSERT_TRUE(m) << "answered: " << answers.size() << "\n" << again.Log().substr(0, 20000);
    const std::string type = MessageType(*m);
    if (type == "GUI_GetSettings_R" || type == "GUIChartLoad_R" || type == "Bot") answers[type] = *m;
  }
  for (const auto& [type, m] : answers) EXPECT_LT(m.size(), 65536u) << type;
  EXPECT_EQ(gui_fixture::Decoded<GUIGetSettingsMsg>(answers["GUI_GetSettings_R"]).GUISettings.GUI_Theme, "black");
  auto loaded = gui_fixture::Decoded<GUIChartLoadMsg>(answers["GUIChartLoad_R"]).GUIChart;
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->count("PriceETHUSDT"), 1u);
  EXPECT_EQ(gui_fixture::Decoded<BotMsg>(answers["Bot"]).Bot.StepPercent, 7.5);
  EXPECT_EQ(again.Stop(), 0);
}

}  // namespace

}  // namespace zentrova
