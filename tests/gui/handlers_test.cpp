// The GUI request handlers through the real GUI socket: a test page sends each request to the
// server with the real request table, against real database files in a working folder of the
// test's own and the loopback exchange. Each test checks the request's log line, the reply,
// what is stored and the failure answers. The fixture's tear-down checks that neither the key
// nor the secret reached the log.

#include <gtest/gtest.h>
#include <string.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/Cipher.h"
#include "app/Endpoints.h"
#include "app/Process.h"
#include "app/Record.h"
#include "app/WebApplication.h"
#include "tests/support/DiskFaultEnv.h"
#include "exchange/LPublic.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "tests/exchange/adapter_fixture.h"
#include "tests/gui/GUIPageFixture.h"
#include "tests/support/GUIPage.h"

namespace zentrova {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace gui_fixture;

// Serves both as the request's type and as the ID of its answer, so Req and NextInfo must get the
// same bytes. The comparison is byte for byte: the spelling with a Latin C looks the same on
// screen but is answered as an unknown request.
const std::string kLinkStatusType = "\xd0\xa1onnectBinanceStatus";  // Cyrillic С first

// An unsigned integer in its smallest MessagePack form.
std::string SmallestUint(uint64_t v) {
  // Writes the low n bytes of x, most significant first, as MessagePack wants its integers. With x
  // = 300 and n = 2 the shifts are 8 and 0, which gives 0x01 and then 0x2c.
  auto be = [](uint64_t x, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(x >> (8 * i)));
    return s;
  };
  // Below 128 the value is its own single byte, without a marker: 127 is sent as 7f, while 128
  // already needs the marker and becomes cc 80.
  if (v < 128) return std::string(1, static_cast<char>(v));
  if (v < 256) return "\xcc" + be(v, 1);
  if (v < 65536) return "\xcd" + be(v, 2);
  if (v < (uint64_t{1} << 32)) return "\xce" + be(v, 4);
  // The wider forms change over at the powers of 256: 255 takes one byte after its marker, 256
  // takes two, 65536 takes four, and a value from 2^32 on takes all eight.
  return "\xcf" + be(v, 8);
}

// Shared fixture of the handler tests. The test thread plays the page: it sends a frame, then
// learns the outcome from a reply, from the captured log or by reading the database directly. The
// handlers work on the server's side of the socket, so an effect without a reply has to be polled
// for and cannot be expected right after Send.
class GUIHandlers : public GUIPageTest<WithPage<SignedApiTest>, 10> {
 protected:
  // The page is opened last, so the cipher key, the endpoints and the cancel flags are in place
  // before a test can send its first request. A step added here that a handler depends on belongs
  // before OpenPage.
  void SetUp() override {
    SignedApiTest::SetUp();
    InstallRecordStore();
    CipherKey key{};
    // A fixed pattern, 1, 8, 15 and so on, cut to a byte. As the key is the same for the handler
    // and the test, the tests can call Decrypt on what a handler stored and compare the texts.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    SetCipherKey(key);
    // The IP lookup goes to a closed loopback port: every lookup fails at once.
    Endpoints ep = GetEndpoints();
    // Just the lookup is replaced in the copy that was read; the other endpoints go back as they
    // were, so the requests to the loopback exchange keep working.
    ep.ip_lookup = HttpEndpoint{"http", "127.0.0.1", 1, ""};
    SetEndpoints(ep);
    InitProcessCancelFlags();
    OpenPage();
  }
  // The page is closed before the scan, and the base class is torn down last. seen_ holds what
  // Next and Drain took from the socket, so a message that a test never read is not looked at
  // here.
  void TearDown() override {
    ClosePage();
    for (const auto& m : seen_) {
      EXPECT_EQ(m.find(kTestSecret), std::string::npos) << "the secret went to the page in " << MessageType(m);
    }
    SignedApiTest::TearDown();
  }

  // Returns the next InfoGUI message with this ID, or nothing when the time runs out. Messages
  // with another ID are taken and passed over, so a test that waits for two IDs must ask for them
  // in the order of their arrival. The limit is for the whole wait and does not start again with
  // each message.
  std::optional<InfoMsg> NextInfo(const std::string& id, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The time left can be zero or negative after a message that was passed over. One
      // millisecond is the least that is asked for, so a message already waiting can still be
      // picked up.
      auto m = Next("InfoGUI", std::max(left, 1ms));
      if (!m) return std::nullopt;
      InfoMsg info = Decoded<InfoMsg>(*m);
      if (info.ID == id) return info;
    }
  }
  // Every message that arrives within the time (the server's probes and memory reports aside).
  std::vector<std::string> Drain(std::chrono::milliseconds limit = 300ms) {
    // Used mostly to prove that something did not come: on a quiet socket the call lasts the whole
    // limit. The end is fixed at the start, so a stream of messages cannot prolong it, and what is
    // taken also goes to seen_ for the scan in TearDown.
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      auto m = page_->Receive(left);
      if (!m) return out;
      seen_.push_back(*m);
      out.push_back(*m);
    }
  }
  // Looks through the log captured so far, not just the lines still to come. A line that the same
  // test has already caused satisfies the wait at once; for a second occurrence compare CountLog
  // with an earlier count.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return WaitUntil([&] { return cap_.Contains(text); }, limit);
  }
  // Counts the lines that hold the text, so a line with the text twice counts once.
  int CountLog(const std::string& text) {
    int n = 0;
    for (const auto& l : cap_.Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Reads the database directly, past the handlers. Any failed load gives "<absent>", whether the
  // key, the bucket or the file is the cause, so the word proves a missing record only where the
  // database itself can be read.
  static std::string Stored(const std::string& db, const std::string& key) {
    std::string json;
    return DBLoadJson(db, key, &json).ok() ? json : "<absent>";
  }
};

// ---- Version, settings, charts ----

TEST_F(GUIHandlers, ApplicationVersion) {
  Send(Req("GetApplicationVersion"));
  auto m = Next("ApplicationVersion");
  ASSERT_TRUE(m);
  // An exact comparison of doubles: this number has to be changed together with the version the
  // program reports.
  EXPECT_EQ(Decoded<ApplicationVersionMsg>(*m).ApplicationVersion, 0.631);
}

// The stages build on one another. Each save is compared with the record the previous one left,
// and that comparison decides whether the address is checked, so moving or removing a stage
// changes what the later ones must expect.
TEST_F(GUIHandlers, SettingsFreshInstallationSaveAndIPWatch) {
  Send(Req("GUISettingsLoad"));
  auto m = Next("GUI_GetSettings_R");
  ASSERT_TRUE(m);
  GUISettingsStruct got = Decoded<GUIGetSettingsMsg>(*m).GUISettings;
  EXPECT_EQ(got.GUI_Theme, "gray");
  EXPECT_EQ(got.OrderSymbol, "ETHUSDT");
  EXPECT_EQ(got.ManualTradeSymbol, "ETHUSDT");
  EXPECT_EQ(got.TopSymbol, (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
  EXPECT_TRUE(got.Online);
  EXPECT_FALSE(got.CheckIP);
  EXPECT_EQ(got.L, "en");
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить настройки GUI."));
  EXPECT_TRUE(cap_.Contains("В БД нет настроек GUI. Генерируем по умолчанию"));
  EXPECT_EQ(Stored("User", "GUISettings"), "<absent>") << "defaults are never stored";

  // First save: stored; compared with the defaults the page started from, so no error and,
  // the watch staying off, no IP check.
  GUISettingsSaveRequest save;
  save.GUISettings = {"black", "BTCUSDT", "ETHUSDT", {"BTCUSDT"}, false, "", false, "ru"};
  Send(Req("GUISettingsSave", save));
  // A save that succeeds sends nothing to the page, so the test polls the record for a value that
  // only the new copy holds.
  ASSERT_TRUE(WaitUntil([&] { return Stored("User", "GUISettings").find("black") != std::string::npos; }));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Сохранить настройки GUI."));
  EXPECT_FALSE(cap_.Contains("ОШИБКА!!!"));
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "InfoGUI");
  GUISettingsStruct stored;
  ASSERT_TRUE(DBLoad("User", "GUISettings", &stored).ok());
  EXPECT_EQ(stored.GUI_Theme, "black");
  EXPECT_EQ(stored.L, "ru");

  // The watch switched on with a new address: the check runs twice.
  save.GUISettings.CheckIP = true;
  save.GUISettings.IP = "203.0.113.7";
  Send(Req("GUISettingsSave", save));
  // Two settings differ from the stored record, the switch and the address, and each change brings
  // a check of its own. The two log lines below name the two causes.
  for (int i = 0; i < 2; ++i) {
    auto info = NextInfo("CheckExternalIP");
    ASSERT_TRUE(info) << i;
    // Preset to the opposite of the expected answer, so that a decode which leaves the variable
    // untouched cannot pass for a result.
    bool up = true;
    ASSERT_TRUE(info->Data.To(&up).ok());
    EXPECT_FALSE(up) << "the lookup fails";
  }
  EXPECT_TRUE(cap_.Contains("Изменился статус отслеживания IP"));
  EXPECT_TRUE(cap_.Contains("Изменился отслеживаемый IP"));

  // The watch off: no check, whatever the address.
  save.GUISettings.CheckIP = false;
  save.GUISettings.IP = "198.51.100.1";
  Send(Req("GUISettingsSave", save));
  ASSERT_TRUE(WaitUntil([&] { return Stored("User", "GUISettings").find("198.51.100.1") != std::string::npos; }));
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "InfoGUI");

  Send(Req("GUISettingsLoad"));
  m = Next("GUI_GetSettings_R");
  ASSERT_TRUE(m);
  EXPECT_EQ(Decoded<GUIGetSettingsMsg>(*m).GUISettings.IP, "198.51.100.1");
}

// The watch switched on in the very first save is checked at once; an unreadable stored record
// leaves nothing to compare with: an error line and no check.
TEST_F(GUIHandlers, SettingsFirstSaveWithTheIPWatchOnAndAnUnreadableRecord) {
  GUISettingsSaveRequest save;
  save.GUISettings = {"gray", "ETHUSDT", "ETHUSDT", {"ETHUSDT"}, true, "", true, "en"};
  Send(Req("GUISettingsSave", save));
  auto info = NextInfo("CheckExternalIP");
  ASSERT_TRUE(info);
  EXPECT_TRUE(cap_.Contains("Изменился статус отслеживания IP"));
  EXPECT_FALSE(cap_.Contains("Изменился отслеживаемый IP")) << "the default address is empty too";
  // On the first save there is no bucket yet. That must count as "nothing stored, use the
  // defaults" and not turn up in the log as an error.
  EXPECT_FALSE(cap_.Contains("Bucket not found"));

  // Valid JSON, but an array where the settings object should be, so the record is found and yet
  // cannot be decoded. The save that follows still replaces it: an unreadable old record must not
  // block a new one.
  ASSERT_TRUE(DBSaveJson("User", "GUISettings", "[1]").ok());
  save.GUISettings.IP = "203.0.113.7";
  Send(Req("GUISettingsSave", save));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! json: cannot unmarshal"));
  ASSERT_TRUE(WaitUntil([&] { return Stored("User", "GUISettings").find("203.0.113.7") != std::string::npos; }));
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "InfoGUI");
}

// A full disk and a read-only db/: each save the page asked for is answered with its reason,
// and the stored record stays as it was.
TEST_F(GUIHandlers, SavesTheDiskRefusesAreAnsweredWithTheirReason) {
  GUISettingsSaveRequest save;
  save.GUISettings = {"gray", "ETHUSDT", "ETHUSDT", {"ETHUSDT"}, true, "", false, "en"};
  Send(Req("GUISettingsSave", save));
  // One record is stored while the disk still works and the chart record is left out. The loop can
  // then check both outcomes of a refusal: an existing record keeps its text, and a missing one is
  // not created.
  ASSERT_TRUE(WaitUntil([&] { return Stored("User", "GUISettings") != "<absent>"; }));
  const std::string before = Stored("User", "GUISettings");
  // The faults apply to the db/ folder, and the scoped object keeps them installed until the
  // test's end. The disk works normally until Full or ReadOnly is called.
  DiskFaultEnv disk("db/");
  ScopedEnv scoped(&disk);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "read-only");
    if (full) disk.Full();
    else disk.ReadOnly();
    const std::string reason = full ? "NoSpace" : "ReadOnly";
    save.GUISettings.GUI_Theme = "black";
    Send(Req("GUISettingsSave", save));
    auto info = NextInfo("GUISettingsSave");
    ASSERT_TRUE(info);
    RecordRefusal why;
    ASSERT_TRUE(info->Data.To(&why).ok());
    EXPECT_EQ(why.Reason, reason);
    // The text must carry the operating system's own wording for the error, ENOSPC for the full
    // disk and EROFS for the read-only one, beside the short reason the page goes by.
    EXPECT_NE(why.Text.find(::strerror(full ? ENOSPC : EROFS)), std::string::npos) << why.Text;
    // An empty table is within the chart record's bounds, so the disk is the one thing left that
    // can refuse it.
    Send(Req("GUIChartSave", GUIChartSaveRequest{GUIChartTable{}}));
    info = NextInfo("GUIChartSave");
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->Data.To(&why).ok());
    EXPECT_EQ(why.Reason, reason);
    // Stored also answers "<absent>" when a read fails. With the disk healthy again, the missing
    // chart record is really missing, and the next round starts without a fault.
    disk.Healthy();
    EXPECT_EQ(Stored("User", "GUISettings"), before);
    EXPECT_EQ(Stored("User", "GUIChart"), "<absent>");
  }
}

// A damaged record database is named to the page with what is used instead, its open line
// names it, and it is left as it was; a folder in its place the same; a db/ that cannot be
// written is still read, and the page hears that saves will fail.
TEST_F(GUIHandlers, ADamagedOrReadOnlyDatabaseIsNamedToThePage) {
  GUISettingsStruct stored{"black", "ETHUSDT", "ETHUSDT", {"ETHUSDT"}, true, "", false, "ru"};
  ASSERT_TRUE(DBSave("User", "GUISettings", stored).ok());
  const auto troubles = [&](const InfoMsg& info) {
    std::vector<DBTrouble> list;
    EXPECT_TRUE(info.Data.To(&list).ok());
    return list;
  };
  // The first list the page gets that names file with reason.
  const auto named = [&](const std::string& file, const std::string& reason) {
    // Each DBTrouble message carries a list, and a list may come that does not name the file yet.
    // Lists without the pair are passed over; the answer is false once NextInfo finds no further
    // one in its time.
    for (;;) {
      auto info = NextInfo("DBTrouble");
      if (!info) return false;
      for (const DBTrouble& t : troubles(*info))
        if (t.File == file && t.Reason == reason) return true;
    }
  };
  const auto bytes = [] {
    std::ifstream f("db/User.db", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  {
    // Both meta pages flipped.
    std::fstream f("db/User.db", std::ios::binary | std::ios::in | std::ios::out);
    // One byte is overwritten at offset 24 and one at 4120, the same place in two neighbouring
    // pages of 4096 bytes, so neither meta page stays whole. The stream is opened for reading and
    // writing together, because opening it for writing alone would empty the file.
    for (std::streamoff at : {24, 4096 + 24}) {
      f.seekp(at);
      f.put(static_cast<char>(0x5a));
    }
  }
  // Read after the inner block has closed its stream, so the two changed bytes have reached the
  // file. This copy is what the later comparison means by "left as it was".
  const std::string damaged = bytes();
  Send(Req("GUISettingsLoad"));
  auto settings = Next("GUI_GetSettings_R");
  ASSERT_TRUE(settings);
  EXPECT_EQ(Decoded<GUIGetSettingsMsg>(*settings).GUISettings.GUI_Theme, "gray") << "the defaults";
  EXPECT_TRUE(named("db/User.db", "Damaged"));
  GUISettingsSaveRequest save{stored};
  // A save must not replace a damaged database with a new file, since that would lose whatever
  // could still be recovered from it. It is refused under the reason "Store", while the load
  // before it was still answered with the defaults.
  Send(Req("GUISettingsSave", save));
  auto info = NextInfo("GUISettingsSave");
  ASSERT_TRUE(info);
  RecordRefusal why;
  ASSERT_TRUE(info->Data.To(&why).ok());
  EXPECT_EQ(why.Reason, "Store");
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Не удалось открыть файл (db/User.db: ")) << "the line names the file";
  EXPECT_EQ(bytes(), damaged) << "left as it was";

  // A folder where the bot's database should be: named, the defaults used.
  std::filesystem::create_directory("db/Bot.db");
  Send(Req("BotLoad"));
  EXPECT_TRUE(named("db/Bot.db", "Unreadable"));  // told as the load finds it, before the bot's defaults
  // The empty folder and the damaged file are both cleared away, so the read-only stage starts
  // with a newly written User.db and its failures can come from the fault alone.
  std::filesystem::remove("db/Bot.db");
  std::filesystem::remove("db/User.db");

  // db/ read-only: the stored settings are read all the same.
  ASSERT_TRUE(DBSave("User", "GUISettings", stored).ok());
  DiskFaultEnv disk("db/");
  ScopedEnv scoped(&disk);
  disk.ReadOnly();
  Send(Req("GUISettingsLoad"));
  settings = Next("GUI_GetSettings_R");
  ASSERT_TRUE(settings);
  EXPECT_EQ(Decoded<GUIGetSettingsMsg>(*settings).GUISettings.GUI_Theme, "black") << "read from the read-only folder";
  EXPECT_TRUE(named("db/", "ReadOnly"));
  // DBTroubles is read directly in this process, without the page. An entry is dropped when its
  // file opens again, so the earlier damage must no longer be listed here.
  for (const DBTrouble& t : DBTroubles()) EXPECT_NE(t.File, "db/User.db") << "the file opens again: its entry is gone";
  // A save there fails, and says so.
  Send(Req("GUISettingsSave", save));
  info = NextInfo("GUISettingsSave");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->Data.To(&why).ok());
  EXPECT_EQ(why.Reason, "ReadOnly");
  disk.Healthy();
  Send(Req("GUISettingsSave", save));
  // At most one entry may be left: db/Bot.db was not opened again after its folder was removed, so
  // nothing has had cause to drop that one. The entries for db/ and db/User.db must be gone.
  ASSERT_TRUE(WaitUntil([] { return DBTroubles().size() <= 1; })) << "written again: db/ is no longer read-only";
}

TEST_F(GUIHandlers, ChartSettingsLoadSaveAndARefusedFrame) {
  Send(Req("GUIChartLoad"));
  auto m = Next("GUIChartLoad_R");
  ASSERT_TRUE(m);
  // Nothing stored and an empty table are different answers: the page gets nil in the first case,
  // which here is seen as an optional without a value.
  EXPECT_FALSE(Decoded<GUIChartLoadMsg>(*m).GUIChart.has_value()) << "nil when nothing is stored";
  EXPECT_TRUE(cap_.Contains("В БД нет настроек графиков."));

  GUIChartSaveRequest save;
  save.GUIChart = GUIChartTable{{"PriceETHUSDT", GUIChartStruct{true, "Kline", 10, 20, 30, 0.5}}};
  Send(Req("GUIChartSave", save));
  ASSERT_TRUE(WaitUntil([&] { return Stored("User", "GUIChart") != "<absent>"; }));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Сохранить настройки графиков."));

  // A text where the table stands: refused, nothing stored, no reply.
  const std::string before = Stored("User", "GUIChart");
  // The frame is put together by hand because Req encodes proper request structs and cannot place
  // a text where a table belongs. 0x82 opens a MessagePack map of two entries, here Type and
  // GUIChart.
  Send("\x82" + Str("Type") + Str("GUIChartSave") + Str("GUIChart") + Str("oops"));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Декодирование JSON."));
  EXPECT_EQ(Stored("User", "GUIChart"), before);
  EXPECT_TRUE(Drain().empty());

  Send(Req("GUIChartLoad"));
  m = Next("GUIChartLoad_R");
  ASSERT_TRUE(m);
  auto chart = Decoded<GUIChartLoadMsg>(*m).GUIChart;
  ASSERT_TRUE(chart);
  ASSERT_EQ(chart->count("PriceETHUSDT"), 1u);
  EXPECT_EQ(chart->at("PriceETHUSDT").ColorG, 20);
  EXPECT_EQ(chart->at("PriceETHUSDT").Type, "Kline");
}

// ---- Bounds of the stored records ----

// A save beyond its record's bounds is refused with a message under the request's type and
// changes nothing; every later request is answered as before.
TEST_F(GUIHandlers, SavesBeyondTheirRecordsBoundsAreRefusedAndChangeNothing) {
  // First three records are stored that pass the checks, then each case changes a copy of one of
  // them. The records are compared with their first state once, after the last case, so a refused
  // save that slipped through anywhere in the list shows at the end.
  GUISettingsSaveRequest settings;
  settings.GUISettings = {"black", "BTCUSDT", "ETHUSDT", {"BTCUSDT"}, false, "203.0.113.7", false, "ru"};
  Send(Req("GUISettingsSave", settings));
  GUIChartSaveRequest chart;
  // The second name is long and still accepted: 14 + 256 + 2 = 272 characters. A case below
  // refuses a Price name of 5 + 259 = 264, so the bound depends on the kind of chart and is not
  // one length for all names.
  chart.GUIChart = GUIChartTable{{"PriceETHUSDT", GUIChartStruct{true, "Kline", 10, 20, 30, 0.5}},
                                 {"OutDataSingleB" + std::string(256, 'n') + "49", GUIChartStruct{false, "", 0, 0, 0, 0}}};
  Send(Req("GUIChartSave", chart));
  BotSaveRequest bot;
  bot.Bot.StepPercent = 7.5;
  bot.Bot.NNWeight = {{"set 1", 1.0}};
  bot.Bot.AttentionCode = {100, 200};
  Send(Req("BotSave", bot));
  ASSERT_TRUE(Next("Bot"));
  // The bot's save is answered with a Bot message, but the other two are silent when they succeed,
  // so their records are polled for before the copies are taken.
  ASSERT_TRUE(WaitUntil([&] {
    return Stored("User", "GUISettings") != "<absent>" && Stored("User", "GUIChart") != "<absent>";
  }));
  // The order matters: the checks at the end go by index, 0 for the settings, 1 for the chart and
  // 2 for the bot.
  const std::string stored[] = {Stored("User", "GUISettings"), Stored("User", "GUIChart"), Stored("Bot", "BotName")};

  struct Case {
    const char* type;
    std::string frame;
    const char* why;
  };
  std::vector<Case> cases;
  // Takes a copy of the accepted settings and changes one thing in it, so the refusal can only be
  // owed to that change. The text in why must appear in the refusal, which shows that the right
  // check answered. The two helpers below do the same for the chart and the bot.
  auto withSettings = [&](const char* why, auto change) {
    GUISettingsSaveRequest r = settings;
    change(&r.GUISettings);
    cases.push_back({"GUISettingsSave", Req("GUISettingsSave", r), why});
  };
  withSettings("TopSymbol holds 10001 entries", [](GUISettingsStruct* g) { g->TopSymbol.assign(10001, "ETHUSDT"); });
  withSettings("TopSymbol: invalid symbol", [](GUISettingsStruct* g) { g->TopSymbol.push_back("eth/usdt"); });
  withSettings("OrderSymbol", [](GUISettingsStruct* g) { g->OrderSymbol = std::string(21, 'A'); });
  withSettings("GUI_Theme", [](GUISettingsStruct* g) { g->GUI_Theme = "neon"; });
  withSettings("L \"de\"", [](GUISettingsStruct* g) { g->L = "de"; });
  withSettings("IP takes 65 bytes", [](GUISettingsStruct* g) { g->IP.assign(65, '1'); });
  // Only 14 bytes long, so the length check does not catch it: the line break itself must be
  // refused. Written to the log as it is, it would begin a line of its own.
  withSettings("IP", [](GUISettingsStruct* g) { g->IP = "1.2.3.4\nforged"; });
  auto withChart = [&](const char* why, auto change) {
    GUIChartSaveRequest r = chart;
    change(&*r.GUIChart);
    cases.push_back({"GUIChartSave", Req("GUIChartSave", r), why});
  };
  // Adds Price0 to Price50000, which is 50001 names, to the two already in the table.
  withChart("more than 50000", [](GUIChartTable* t) {
    for (int i = 0; i < 50001; ++i) (*t)["Price" + std::to_string(i)] = {};
  });
  withChart("no chart of the page", [](GUIChartTable* t) { (*t)["Junk"] = {}; });
  withChart("no chart of the page", [](GUIChartTable* t) { (*t)["Price" + std::string(259, 'P')] = {}; });
  withChart("no painter", [](GUIChartTable* t) { (*t)["VolumeETHUSDT"] = {true, "Laser", 0, 0, 0, 1}; });
  withChart("colour", [](GUIChartTable* t) { (*t)["VolumeETHUSDT"] = {true, "Box", 256, 0, 0, 1}; });
  // NaN compares false with every number, so a check that asks only whether a value lies below or
  // above its range would let it through. JSON has no form for it either.
  withChart("colour", [](GUIChartTable* t) { (*t)["VolumeETHUSDT"] = {true, "Box", 0, 0, 0, std::nan("")}; });
  auto withBot = [&](const char* why, auto change) {
    BotSaveRequest r = bot;
    change(&r.Bot);
    cases.push_back({"BotSave", Req("BotSave", r), why});
  };
  withBot("invalid symbol \"eth/usdt\"", [](BotStruct* b) { b->Symbol = "eth/usdt"; });
  withBot("invalid symbol \"ETHUSDTETHUSDTETHUSDT\"", [](BotStruct* b) { b->Symbol = "ETHUSDTETHUSDTETHUSDT"; });
  withBot("AttentionCode holds 10001 entries", [](BotStruct* b) { b->AttentionCode.assign(10001, 0); });
  withBot("NNWeight holds 101 entries", [](BotStruct* b) {
    for (int i = 0; i < 101; ++i) b->NNWeight["set " + std::to_string(i)] = 1;
  });
  withBot("NNWeight: NN set Name", [](BotStruct* b) { b->NNWeight["a\nforged"] = 1; });
  withBot("B_Unit", [](BotStruct* b) { b->B_Unit = "eth"; });
  withBot("Out_B holds 101 entries", [](BotStruct* b) {
    for (int i = 0; i < 101; ++i) b->Out_B["set " + std::to_string(i)] = {};
  });
  // A single inner list: the bound is on the numbers inside a prediction, not only on how many
  // predictions there are.
  withBot("holds 20001 entries", [](BotStruct* b) { b->Prediction_B = {std::vector<double>(20001, 1.5)}; });
  withBot("bot record takes", [](BotStruct* b) {
    // Every list within its bound, the whole beyond a message.
    b->Order.assign(100000, BotOrderStruct{});
    // 100000 orders with 220 bytes in Side make 22,000,000 bytes from this field alone, so it is
    // the size of the whole record that is refused here.
    for (auto& o : b->Order) o.Side.assign(220, 'S');
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.why);
    Send(c.frame);
    // The longer limit leaves time for the largest frames, which have to be encoded, sent and
    // decoded before they can be refused.
    auto info = NextInfo(c.type, 30s);
    ASSERT_TRUE(info);
    RecordRefusal refusal;
    ASSERT_TRUE(info->Data.To(&refusal).ok());
    EXPECT_NE(refusal.Text.find(c.why), std::string::npos) << refusal.Text;
    // A refused bot save brings a second message, the bot as it is stored. It is read here so that
    // it cannot be taken for the answer to the next case. The codes 100 and 200 come from the
    // accepted copy.
    if (std::string(c.type) == "BotSave") {
      auto m = Next("Bot");
      ASSERT_TRUE(m) << "the page is shown what is stored";
      EXPECT_EQ(Decoded<BotMsg>(*m).Bot.AttentionCode, (std::vector<int>{100, 200}));
    }
  }
  EXPECT_EQ(Stored("User", "GUISettings"), stored[0]);
  EXPECT_EQ(Stored("User", "GUIChart"), stored[1]);
  EXPECT_EQ(Stored("Bot", "BotName"), stored[2]);
  // An ordinary request at the end shows that the connection and the server survived the whole
  // series of oversized frames.
  Send(Req("GetApplicationVersion"));
  EXPECT_TRUE(Next("ApplicationVersion"));
}

// A stored record beyond its bounds (written by an older run, or copied in) is refused at load
// with a message, and the page gets the defaults, promptly, however large the record.
TEST_F(GUIHandlers, StoredRecordsBeyondTheirBoundsAreRefusedAtLoadWithTheDefaults) {
  struct Case {
    const char* db;
    const char* key;
    std::string json;
    const char* load;
    const char* reply;
    const char* why;
  };
  // The oversized texts are built by hand and written with DBSaveJson, which puts them in the
  // database without the checks of the save handlers. That is how a record beyond its bounds comes
  // to be stored at all.
  std::string favourites = R"({"GUI_Theme":"gray","TopSymbol":[)";
  for (int i = 0; i < 10001; ++i) favourites += std::string(i ? "," : "") + "\"ETHUSDT\"";
  favourites += "]}";
  std::string zeros = R"({"Symbol":"ETHUSDT","AttentionCode":[)";
  for (int i = 0; i < 10001; ++i) zeros += i ? ",0" : "0";
  zeros += "]}";
  // The two padded records are just over the limit their message names: 33 << 20 is 34603008
  // against 33554432, and 65 << 20 is 68157440 against 67108864. Decoding them would meet other
  // errors, such as a text where the order list belongs, so the message has to name the size.
  const Case cases[] = {
      {"User", "GUISettings", favourites, "GUISettingsLoad", "GUI_GetSettings_R", "TopSymbol holds 10001 entries"},
      {"User", "GUISettings", R"({"GUI_Theme":"gray","L":"xx"})", "GUISettingsLoad", "GUI_GetSettings_R", "L \"xx\""},
      {"User", "GUIChart", R"({"Junk":{"Visible":true}})", "GUIChartLoad", "GUIChartLoad_R", "no chart of the page"},
      // Beyond the stored text's bound: refused by its size, before it is read.
      {"User", "GUIChart", R"({"PriceETHUSDT":{"Type":")" + std::string(33 << 20, 'x') + R"("}})", "GUIChartLoad",
       "GUIChartLoad_R", "more than 33554432"},
      {"Bot", "BotName", zeros, "BotLoad", "Bot", "AttentionCode holds 10001 entries"},
      {"Bot", "BotName", R"({"Symbol":"ETHUSDT","Order":")" + std::string(65 << 20, 'x') + R"("})", "BotLoad", "Bot",
       "more than 67108864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.load) + ": " + c.why);
    ASSERT_TRUE(DBSaveJson(c.db, c.key, c.json).ok());
    Send(Req(c.load));
    // The refusal comes under the type of the load request and before the reply with the defaults,
    // so the two are read in that order.
    auto info = NextInfo(c.load);
    ASSERT_TRUE(info);
    RecordRefusal refusal;
    ASSERT_TRUE(info->Data.To(&refusal).ok());
    EXPECT_NE(refusal.Text.find(c.why), std::string::npos) << refusal.Text;
    auto m = Next(c.reply);
    ASSERT_TRUE(m);
    EXPECT_LT(m->size(), 4096u) << "the defaults, not the record";
    if (std::string(c.reply) == "GUI_GetSettings_R") {
      EXPECT_EQ(Decoded<GUIGetSettingsMsg>(*m).GUISettings.TopSymbol, (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
    } else if (std::string(c.reply) == "GUIChartLoad_R") {
      EXPECT_FALSE(Decoded<GUIChartLoadMsg>(*m).GUIChart.has_value());
    } else {
      // The zeros record also names ETHUSDT, which is the default pair, so the symbol alone would
      // prove nothing. The empty AttentionCode is what shows that the defaults were sent.
      BotMsg full = Decoded<BotMsg>(*m);
      EXPECT_EQ(full.Bot.Symbol, "ETHUSDT");
      EXPECT_TRUE(full.Bot.AttentionCode.empty());
    }
    EXPECT_TRUE(WaitLog(std::string("ОШИБКА!!! Запись ") ));
  }
}

// ---- Bot ----

TEST_F(GUIHandlers, BotLoadSaveStartAndSessionReset) {
  Send(Req("BotLoad"));
  auto m = Next("Bot");
  ASSERT_TRUE(m);
  // Compares the raw start of the message: a map of five entries, the short texts, then 0xde, the
  // map form with a two-byte count, for Bot. rfind with position 0 finds the text only at the very
  // beginning. The literal is split before "Bot" because B is a hex digit and would be read as
  // part of \xa3.
  EXPECT_EQ(m->rfind("\x85\xa4Type\xa3" "Bot\xa8TypeInfo\xa4" "Full\xa3" "Bot\xde", 0), 0u)
      << "Type, TypeInfo, Bot, StatusWork, StatusWaitConnect";
  BotMsg full = Decoded<BotMsg>(*m);
  EXPECT_EQ(full.TypeInfo, "Full");
  EXPECT_EQ(full.Bot.Symbol, "ETHUSDT");
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить настройки робота."));
  EXPECT_TRUE(cap_.Contains("В БД нет настроек робота. Генерируем по умолчанию"));
  EXPECT_EQ(Stored("Bot", "BotName"), "<absent>");

  // An empty pair is refused and the program goes on.
  BotSaveRequest save;
  save.Bot = full.Bot;
  save.Bot.Symbol = "";
  Send(Req("BotSave", save));
  // The error raised on the empty pair is caught and logged by the server. That nothing was stored
  // and the next save works shows that it stopped this one request and no more.
  ASSERT_TRUE(WaitLog("ЛОВУШКА ОШИБКИ!!!"));
  EXPECT_EQ(Stored("Bot", "BotName"), "<absent>");

  save.Bot.Symbol = "ETHUSDT";
  save.Bot.StepPercent = 7.5;
  Send(Req("BotSave", save));
  m = Next("Bot");
  ASSERT_TRUE(m);
  EXPECT_EQ(Decoded<BotMsg>(*m).Bot.StepPercent, 7.5);
  BotStruct stored;
  ASSERT_TRUE(DBLoad("Bot", "BotName", &stored).ok());
  EXPECT_EQ(stored.StepPercent, 7.5);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Сохранить настройки робота."));

  // A copy that cannot be stored (a value that is no finite number) is answered with the record
  // as it is stored, not with the refused copy.
  for (double bad : {std::nan(""), -HUGE_VAL}) {
    // NaN and negative infinity travel well in MessagePack but have no form in JSON, so the copy
    // reaches the handler and fails on its way to the database. The 7.5 in the reply is read back
    // from the stored record.
    save.Bot.StepPercent = bad;
    Send(Req("BotSave", save));
    m = Next("Bot");
    ASSERT_TRUE(m);
    EXPECT_EQ(Decoded<BotMsg>(*m).Bot.StepPercent, 7.5);
    ASSERT_TRUE(DBLoad("Bot", "BotName", &stored).ok());
    EXPECT_EQ(stored.StepPercent, 7.5);
  }
  save.Bot.StepPercent = 7.5;

  // With the link down a start must end before the bot is marked as working. The reset of the
  // session that follows needs no link and still answers with the full record.
  SetLinkUp(false);
  Send(Req("BotStart"));
  ASSERT_TRUE(WaitLog("Отмена запуска робота, по причине отсутствия соединения с Binance"));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Начать торговлю роботом."));
  EXPECT_FALSE(BotWork());

  Send(Req("BotReSession"));
  m = Next("Bot");
  ASSERT_TRUE(m);
  EXPECT_EQ(Decoded<BotMsg>(*m).TypeInfo, "Full");
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Сброс торговой сессии."));
}

// ---- Price ----

class GUIPriceHandler : public GUIHandlers {
 protected:
  // Streams and PriceHub outlive a single test, so they are reset here and again in TearDown.
  // Readers or a pause left by one test would otherwise be met by the next.
  void SetUp() override {
    GUIHandlers::SetUp();
    SetLinkUp(false);
    Streams.Init();
    PriceHub.Init();
    PriceHub.PauseSet(false);
  }
  void TearDown() override {
    PriceHub.Init();
    Streams.Init();
    PriceHub.PauseSet(false);
    GUIHandlers::TearDown();
  }
};

TEST_F(GUIPriceHandler, SubscribeSendsTheWholeSeriesAndEndsThePause) {
  std::vector<BDPriceStruct> candles;
  // Candles one minute apart with a different number in each field, so a swapped column shows. For
  // i = 1 they are open 101, high 102, low 100, close 101.5 and volume 3.
  for (int i = 0; i < 3; ++i)
    candles.push_back({Fixed64(1700000000000 + i * 60000), 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, 2.0 + i});
  ASSERT_TRUE(BDPriceSave("ETHUSDT", candles).ok());

  Send(Req("Price", PriceRequest{"ETHUSDT", "SUBSCRIBE", Fixed64(0), Fixed64(0)}));
  auto m = Next("DataForChart_R");
  ASSERT_TRUE(m);
  DataForChartStruct price = Decoded<DataForChartStruct>(*m);
  EXPECT_EQ(price.Name1, "Price");
  EXPECT_EQ(price.Name2, "ETHUSDT");
  EXPECT_EQ(price.Yunit, "ETHUSDT");
  EXPECT_EQ(price.Xunit, "time");
  EXPECT_EQ(price.Info, "Kline");
  // The price chart is one flat list with five numbers for each candle: time, open, high, low,
  // close. Three candles make 15 numbers. The volume chart that follows takes two for each, the
  // time and the volume, which makes six.
  std::vector<double> want;
  for (const auto& c : candles)
    want.insert(want.end(), {static_cast<double>(c.OpenTime), c.OpenPrice, c.HighPrice, c.LowPrice, c.ClosePrice});
  EXPECT_EQ(price.Data, want);
  m = Next("DataForChart_R");
  ASSERT_TRUE(m);
  DataForChartStruct volume = Decoded<DataForChartStruct>(*m);
  EXPECT_EQ(volume.Name1, "Volume");
  EXPECT_EQ(volume.Yunit, "Volume");
  EXPECT_EQ(volume.Info, "");
  EXPECT_EQ(volume.Data, (std::vector<double>{1700000000000, 2, 1700000060000, 3, 1700000120000, 4}));
  ASSERT_TRUE(WaitLog("Отправка  графика Volume ETHUSDT, Количество 3. Завершина"));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить данные для графика Price ETHUSDT, Action SUBSCRIBE"));
  EXPECT_TRUE(cap_.Contains("Отправка  графика Price ETHUSDT, Количество 3. Завершина"));
  EXPECT_TRUE(WaitUntil([] { return !PriceHub.PauseStatus(); }));
  {
    // Readers is changed on the server's side, so it is read under the hub's own lock. The count
    // is asserted first because at would throw on a symbol that is not there.
    std::shared_lock lock(PriceHub.m);
    ASSERT_EQ(PriceHub.Readers.count("ETHUSDT"), 1u);
    EXPECT_EQ(PriceHub.Readers.at("ETHUSDT"), std::vector<std::string>{"GUI"});
  }

  Send(Req("Price", PriceRequest{"ETHUSDT", "UNSUBSCRIBE", Fixed64(0), Fixed64(0)}));
  // When its last reader leaves, the symbol's entry must go as a whole; an empty list left behind
  // would fail this check.
  EXPECT_TRUE(WaitUntil([] {
    std::shared_lock lock(PriceHub.m);
    return PriceHub.Readers.count("ETHUSDT") == 0;
  }));
}

TEST_F(GUIPriceHandler, ASymbolWithoutCandlesOrAnUnknownActionSendsNoChart) {
  Send(Req("Price", PriceRequest{"BTCUSDT", "SUBSCRIBE", Fixed64(0), Fixed64(0)}));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Нет данных для пары = BTCUSDT"));
  EXPECT_TRUE(WaitUntil([] { return !PriceHub.PauseStatus(); })) << "live candles of every symbol flow again";
  // Actions are compared exactly, so the lower-case word is an unknown action and is logged as an
  // error instead of being taken for SUBSCRIBE.
  Send(Req("Price", PriceRequest{"BTCUSDT", "subscribe", Fixed64(0), Fixed64(0)}));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! subscribe"));
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "DataForChart_R");
}

// ---- Database manager ----

class GUIDBManager : public GUIHandlers {
 protected:
  // Builds a folder with three real databases, User, NN and Extra, and around them things that
  // only look like one: a backup, a text file, a folder with a .db name, and two links, one to a
  // listed file and one out of db/.
  void SetUp() override {
    GUIHandlers::SetUp();
    ASSERT_TRUE(DBSave("User", "GUISettings", GUISettingsStruct{"gray", "A", "B", {}, true, "", false, "en"}).ok());
    ASSERT_TRUE(DBSaveJson("User", "Other", R"({"x":1})").ok());
    ASSERT_TRUE(DBSaveJson("NN", "setA", R"({"Name":"setA"})").ok());
    // A listed file that is none of the record databases.
    ASSERT_TRUE(DBSavePackRaw("db/Extra.db", kBucketDefault, {DBKeyJson("k")}, {"{}"}).ok());
    // Things in the folder that are no database file of the list.
    std::ofstream("db/NN.db.bak") << "backup";
    std::ofstream("db/notes.txt") << "notes";
    fs::create_directory("db/Dir.db");
    std::ofstream("outside.db") << "outside";
    fs::create_symlink(fs::absolute("db/User.db"), "db/Link.db");
    fs::create_symlink(fs::absolute("outside.db"), "db/Out.db");
  }

  DBManagerData Manage(const DBManagerRequest& req) {
    Send(Req("DB_Manager", req));
    auto info = NextInfo("DB_Manager");
    // EXPECT and not ASSERT, since ASSERT leaves by a plain return and cannot be used in a
    // function with a result. Without a reply the caller gets a struct with no list filled, and
    // its own ASSERT on the list stops the test.
    EXPECT_TRUE(info);
    DBManagerData data;
    if (info) {
      EXPECT_TRUE(info->Data.To(&data).ok());
    }
    return data;
  }

  // Every file below the working folder with its bytes.
  static std::map<std::string, std::string> Tree() {
    // The map from path to bytes shows files that were created, removed or changed when two of
    // them are compared. Folders are not recorded themselves, so an empty one that appears or goes
    // is not noticed.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator("."); it != fs::recursive_directory_iterator(); ++it) {
      // Asked first, because is_regular_file follows a link and would record the bytes of its
      // target. This way the link's own target is kept, and a link replaced by a copy is noticed.
      if (it->is_symlink()) {
        out[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
        continue;
      }
      if (!it->is_regular_file()) continue;
      if (it->path().string().find("/ca/") != std::string::npos) continue;
      std::ifstream f(it->path(), std::ios::binary);
      out[it->path().string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }
};

TEST_F(GUIDBManager, UpdateListsThePlainDatabaseFilesAndTheirKeys) {
  DBManagerData d = Manage({"Update", "User.db", "", ""});
  ASSERT_TRUE(d.ListFile);
  // The list is sorted and leaves out Dir.db, Link.db and Out.db, although their names end in .db:
  // a folder or a link is not offered, not even the link to a listed file.
  EXPECT_EQ(*d.ListFile, (std::vector<std::string>{"Extra.db", "NN.db", "User.db"}));
  ASSERT_TRUE(d.ListKey1);
  EXPECT_EQ(*d.ListKey1, (std::vector<std::string>{"GUISettings", "Other"}));
  EXPECT_FALSE(d.ListKey2) << "nil when not filled";
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Управление данными"));

  // An action the handler does not know is still answered, with none of the lists filled. Both
  // files are listed ones, so it is not refused for their names.
  d = Manage({"Move", "User.db", "", "NN.db"});
  EXPECT_FALSE(d.ListFile);
  EXPECT_FALSE(d.ListKey1);
  EXPECT_FALSE(d.ListKey2);
}

// A database file that holds no record yet (a fresh program reads the account's records before
// any is stored): listed with no keys, which is no error.
TEST_F(GUIDBManager, AFileWithoutRecordsListsNoKeys) {
  std::string json;
  // The read fails, but it leaves an Account.db without a record behind, which is just the state
  // this test needs. Naming that file in both places of the request makes both key lists come
  // back.
  ASSERT_FALSE(DBLoadJson("Account", "Key", &json).ok());
  ASSERT_TRUE(fs::exists("db/Account.db"));
  DBManagerData d = Manage({"Update", "Account.db", "", "Account.db"});
  ASSERT_TRUE(d.ListFile);
  EXPECT_NE(std::find(d.ListFile->begin(), d.ListFile->end(), "Account.db"), d.ListFile->end());
  ASSERT_TRUE(d.ListKey1);
  EXPECT_TRUE(d.ListKey1->empty());
  ASSERT_TRUE(d.ListKey2);
  EXPECT_TRUE(d.ListKey2->empty());
  EXPECT_FALSE(cap_.Contains("ОШИБКА!!!")) << cap_.All();
}

TEST_F(GUIDBManager, CopyAndDeleteOnListedFiles) {
  std::vector<std::string> before;
  ASSERT_TRUE(DBLoadPackRaw("db/User.db", kBucketDefault, {DBKeyJson("GUISettings")}, &before).ok());
  // Onto itself: the same bytes.
  DBManagerData d = Manage({"Copy", "User.db", "GUISettings", "User.db"});
  std::vector<std::string> after;
  ASSERT_TRUE(DBLoadPackRaw("db/User.db", kBucketDefault, {DBKeyJson("GUISettings")}, &after).ok());
  EXPECT_EQ(after, before);

  // Into a listed file of any name, byte for byte; both key lists come back.
  d = Manage({"Copy", "User.db", "Other", "Extra.db"});
  ASSERT_TRUE(d.ListKey2);
  // Keys come in byte order, where capitals stand before small letters: "Other" is ahead of "k".
  EXPECT_EQ(*d.ListKey2, (std::vector<std::string>{"Other", "k"}));
  std::vector<std::string> copied;
  ASSERT_TRUE(DBLoadPackRaw("db/Extra.db", kBucketDefault, {DBKeyJson("Other")}, &copied).ok());
  EXPECT_EQ(copied, std::vector<std::string>{R"({"x":1})"});

  // Into the NN database.
  d = Manage({"Copy", "User.db", "Other", "NN.db"});
  ASSERT_TRUE(d.ListKey2);
  EXPECT_EQ(*d.ListKey2, (std::vector<std::string>{"Other", "setA"}));

  // A key that is not there: its line and no reply.
  Send(Req("DB_Manager", DBManagerRequest{"Copy", "User.db", "Missing", "Extra.db"}));
  // Sent directly and not through Manage, which would wait for a reply that must not come and then
  // fail. The log line shows that the request has been dealt with.
  ASSERT_TRUE(WaitLog("ОШИБКА!!!  Key not found"));
  Send(Req("DB_Manager", DBManagerRequest{"Copy", "User.db", "", "Extra.db"}));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Не указаны параметры копирования"));
  // A key that has no exact stored form (bytes outside UTF-8) copies nothing, not even the key
  // its replaced form would name.
  const std::string replaced = DBKeyJson("Other\xff");
  ASSERT_EQ(replaced, R"("Other\ufffd")");
  // 0xff is not valid in UTF-8, so the stored form of the key would hold the replacement
  // character. A record is placed under exactly that form: if the handler looked the key up after
  // the replacement, it would find this record and copy it.
  ASSERT_TRUE(DBSavePackRaw("db/User.db", kBucketDefault, {replaced}, {R"({"y":2})"}).ok());
  Send(Req("DB_Manager", DBManagerRequest{"Copy", "User.db", "Other\xff", "Extra.db"}));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Кодирование ключа: "));
  std::vector<std::string> none;
  EXPECT_FALSE(DBLoadPackRaw("db/Extra.db", kBucketDefault, {replaced}, &none).ok());
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "InfoGUI");

  // Delete, then compaction: the key is gone and the file whole.
  d = Manage({"Delete", "Extra.db", "Other", ""});
  ASSERT_TRUE(d.ListKey1);
  EXPECT_EQ(*d.ListKey1, std::vector<std::string>{"k"});
  // The compaction writes beside the database under this name, and the file must be gone once the
  // delete has been answered.
  EXPECT_FALSE(fs::exists("db/Extra.db.compact"));
  d = Manage({"Delete", "NN.db", "Other", ""});
  ASSERT_TRUE(d.ListKey1);
  EXPECT_EQ(*d.ListKey1, std::vector<std::string>{"setA"});
}

TEST_F(GUIDBManager, ANameOutsideTheListIsRefusedAndTouchesNoFile) {
  const std::map<std::string, std::string> before = Tree();
  // Twenty names that are not in the list, some of them close to one that is: other case, a
  // trailing slash or line break, a link, a full path. The one with a zero byte is built with its
  // length of 10, since a plain literal would end at the zero and turn into the valid User.db.
  const std::string hostile[] = {"../User.db", "/etc/passwd", "..", ".", "db/User.db", "./User.db", "User",
                                 "User.db/", "Link.db", "Out.db", "Dir.db", "NN.db.bak", "notes.txt",
                                 "USER.DB", "User.db\n", std::string("User.db\0.x", 10), "%2e%2e/User.db",
                                 "..\\User.db", "../outside.db", "/work/db/User.db"};
  int refused = 0;
  for (const std::string& name : hostile) {
    // Each name is tried in five requests, with listed files in the other places, so the name
    // alone can be the reason. Twenty names make 100 refusals, and the count of log lines must
    // reach exactly that.
    for (const DBManagerRequest& req :
         {DBManagerRequest{"Delete", name, "GUISettings", ""}, DBManagerRequest{"Copy", "User.db", "GUISettings", name},
          DBManagerRequest{"Copy", name, "GUISettings", "Extra.db"}, DBManagerRequest{"Update", name, "", ""},
          DBManagerRequest{"Update", "", "", name}}) {
      Send(Req("DB_Manager", req));
      ++refused;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return CountLog("ОШИБКА!!! Файл базы данных не из списка: ") == refused; }))
      << CountLog("ОШИБКА!!! Файл базы данных не из списка: ");
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "InfoGUI") << "a refused request gets no reply";
  EXPECT_EQ(Tree(), before);
  // This line would mean that a request got as far as looking for a bucket. A refused name has to
  // stop before any database is opened.
  EXPECT_FALSE(cap_.Contains("Коллекция не найдена"));

  // An undecodable request: the refusals above took the whole burst of the requests' error lines.
  SetGUIPageLogClock(nullptr);
  // Action is sent as the integer 5 where a text belongs, so the request fails in decoding, before
  // its file names can be looked at.
  Send("\x82" + Str("Type") + Str("DB_Manager") + Str("Action") + "\x05");
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Декодирования."));
  EXPECT_TRUE(Drain().empty());
}

// ---- Exchange rules, link status, IP, close ----

TEST_F(GUIHandlers, ExchangeInformationLinkStatusIPAndCloseAnswer) {
  // The reset makes the exchange rules absent, which the first reply must show as nil. It takes
  // the key pair with it, so the pair is put back.
  ResetAppStateForTest();
  SetAPIKeys({kTestKey, kTestSecret});
  Send(Req("ExchangeInformation"));
  auto m = Next("ExchangeInformation_R");
  ASSERT_TRUE(m);
  EXPECT_FALSE(Decoded<ExchangeInformationMsg>(*m).SI.has_value()) << "nil while absent";
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить список и правила для всех символов."));
  SIStruct si;
  si.Symbol = "ETHUSDT";
  si.TickSize = 0.01;
  SetSymbolRules({{"ETHUSDT", si}});
  Send(Req("ExchangeInformation"));
  m = Next("ExchangeInformation_R");
  ASSERT_TRUE(m);
  auto table = Decoded<ExchangeInformationMsg>(*m).SI;
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("ETHUSDT").TickSize, 0.01);

  for (bool up : {true, false}) {
    SetLinkUp(up);
    Send(Req(kLinkStatusType));
    auto info = NextInfo(kLinkStatusType);
    ASSERT_TRUE(info);
    // Starts as the opposite of the state just set, so each round proves that the value was really
    // decoded.
    bool got = !up;
    ASSERT_TRUE(info->Data.To(&got).ok());
    EXPECT_EQ(got, up);
  }
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Текущее состояние соединения с Binance."));
  // The Latin C is no request.
  Send(Req("ConnectBinanceStatus"));
  ASSERT_TRUE(WaitLog("ОШИБКА. Обработка сообщения не предусмотрена"));

  Send(Req("GetExternalIP"));
  m = Next("ExternalIP");
  ASSERT_TRUE(m);
  // A failed lookup is still answered: the word for an error takes the place of the address, so
  // the page is not left waiting.
  EXPECT_EQ(Decoded<ExternalIPMsg>(*m).ExternalIP, "Ошибка");
  EXPECT_TRUE(cap_.Contains("Не удалось получить внешний IP приложения."));

  Send(Req("CheckExternalIP"));
  ASSERT_TRUE(WaitLog("Данных GUISettings нет. По умолчанию проверка отсутствует."));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Проверить - изменился ли внешний IP приложения."));

  Send(Req("BeforeClose_R", BeforeCloseReply{"Cancel"}));
  ASSERT_TRUE(WaitLog("Ответ пользователя подтверждения завершения работы приложения. Close=Cancel"));
  EXPECT_EQ(CloseAppAnswer(), "Cancel");
  // CloseApp comes as the MessagePack value true instead of a text. The refused frame must leave
  // the earlier answer, Cancel, in place.
  Send("\x82" + Str("Type") + Str("BeforeClose_R") + Str("CloseApp") + "\xc3");
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Декодирование JSON."));
  EXPECT_EQ(CloseAppAnswer(), "Cancel");
  // The answer is kept outside the fixture, so it is emptied here and does not reach a later test.
  SetCloseAppAnswer("");
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "InfoGUI");
}

// ---- Key pair ----

TEST_F(GUIHandlers, AuthorizationConfirmedPairIsStoredEncrypted) {
  // The fixture starts with the pair already in memory. It is cleared so that finding it there
  // later proves that the handler installed it.
  ClearAPIKeys();
  Send(Req("Authorization", AuthorizationRequest{kTestKey, kTestSecret}));
  auto info = NextInfo("Authorization_R");
  ASSERT_TRUE(info);
  bool ok = false;
  ASSERT_TRUE(info->Data.To(&ok).ok());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Авторизация"));
  EXPECT_TRUE(cap_.Contains(" Ключи прошли валидацию на Binance. Сохраняем ключи."));
  EXPECT_EQ(GetAPIKeys().APIKey, kTestKey);
  EXPECT_EQ(GetAPIKeys().SecretKey, kTestSecret);

  const std::string raw = Stored("Account", "Key");
  // The record's raw text is searched first, then each part is decrypted with the fixture's key.
  // Together they show that the pair is stored neither in the clear nor in a form that cannot be
  // turned back.
  EXPECT_EQ(raw.find(kTestSecret), std::string::npos) << "stored in the clear";
  EXPECT_EQ(raw.find(kTestKey), std::string::npos);
  StoredAPIKeys stored;
  ASSERT_TRUE(DBLoad("Account", "Key", &stored).ok());
  std::string key, secret;
  ASSERT_TRUE(Decrypt(stored.APIKey, &key).ok());
  ASSERT_TRUE(Decrypt(stored.SecretKey, &secret).ok());
  EXPECT_EQ(key, kTestKey);
  EXPECT_EQ(secret, kTestSecret);
  AIStruct ai;
  ASSERT_TRUE(DBLoad("Account", "AccountInformation", &ai).ok());
  EXPECT_EQ(ai.BalancesFree.at("USDT"), 1000);
  EXPECT_EQ(ai.TakerCommission, 0.001);
  // The page gets the account of the pair it confirmed without asking.
  auto account = Next("UpdateAI");
  ASSERT_TRUE(account);
  UpdateAIMsg sent = Decoded<UpdateAIMsg>(*account);
  EXPECT_EQ(sent.AI.BalancesFree.at("USDT"), 1000);
  EXPECT_FALSE(sent.Error.has_value());
}

TEST_F(GUIHandlers, AuthorizationRefusedPairNeverReachesMemoryNorTheDatabase) {
  // A confirmed pair first: it stays stored through the refusals below.
  ClearAPIKeys();
  Send(Req("Authorization", AuthorizationRequest{kTestKey, kTestSecret}));
  ASSERT_TRUE(NextInfo("Authorization_R"));
  // The confirmed pair brings the account, which is stored before it is sent.
  ASSERT_TRUE(Next("UpdateAI"));
  const std::string stored_key = Stored("Account", "Key");
  const std::string stored_ai = Stored("Account", "AccountInformation");
  ASSERT_NE(stored_key, "<absent>");

  struct Case {
    const char* what;
    std::string key, secret;
    bool link;
  };
  const std::string bad_secret(64, 'Z');
  for (const Case& c : {Case{"refused by the exchange", kTestKey, bad_secret, true},
                        Case{"unknown key", std::string(64, 'Q'), bad_secret, true},
                        Case{"empty secret", kTestKey, "", true}, Case{"link down", kTestKey, kTestSecret, false}}) {
    SCOPED_TRACE(c.what);
    SetLinkUp(c.link);
    // A refusal clears the pair in memory, so it is installed again for each case; otherwise the
    // later check for an empty pair would prove nothing.
    SetAPIKeys({kTestKey, kTestSecret});
    // Watch the pair in memory while the request runs: the received one never shows up there.
    std::atomic<bool> stop{false}, seen{false};
    // A handler could install the received pair, test it and take it out again before it answers.
    // Reading the pair over and over while the request runs is meant to catch such a short stay,
    // which a look after the reply would miss.
    std::thread watch([&] {
      while (!stop) {
        APIKeysStruct k = GetAPIKeys();
        // In the link-down case the request carries the very pair that is already in memory.
        // Seeing it there means nothing, so that case is left out of the watch.
        const bool installed_before = c.key == kTestKey && c.secret == kTestSecret;
        if (!installed_before && k.APIKey == c.key && k.SecretKey == c.secret) seen = true;
      }
    });
    // The log keeps the lines of the earlier cases, so the check below asks for one more than this
    // count.
    const int refusals = CountLog(" Ключи не прошли валидацию на Binance. Не сохраняем ключи.");
    Send(Req("Authorization", AuthorizationRequest{c.key, c.secret}));
    auto info = NextInfo("Authorization_R");
    // The watcher is stopped and joined before the first ASSERT. A failed ASSERT returns from the
    // test at once, and destroying a std::thread that has not been joined ends the whole program.
    stop = true;
    watch.join();
    ASSERT_TRUE(info);
    bool ok = true;
    ASSERT_TRUE(info->Data.To(&ok).ok());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(seen) << "an unconfirmed pair was put in memory";
    EXPECT_EQ(CountLog(" Ключи не прошли валидацию на Binance. Не сохраняем ключи."), refusals + 1);
    EXPECT_TRUE(GetAPIKeys().APIKey.empty() && GetAPIKeys().SecretKey.empty()) << "a refused pair clears the pair";
    EXPECT_EQ(Stored("Account", "Key"), stored_key);
    EXPECT_EQ(Stored("Account", "AccountInformation"), stored_ai);
    for (const auto& x : Drain(200ms)) EXPECT_NE(MessageType(x), "UpdateAI") << "a refused pair brings no account";
  }
  // No signed request ever went out under the refused secret's signature but the check itself.
  EXPECT_EQ(cap_.All().find(bad_secret), std::string::npos);
}

TEST_F(GUIHandlers, AuthorizationKeysOutsideTheKeyAlphabetNeverReachTheExchange) {
  ClearAPIKeys();
  struct Case {
    const char* what;
    std::string key, secret;
  };
  // The texts would travel in a request's header or signature, where a line break could start a
  // header of its own. The last literal is split because the c of "cret" is a hex digit and would
  // be read as part of \xa9.
  for (const Case& c : {Case{"line break in the key", "abc\r\nX-Injected: yes", kTestSecret},
                        Case{"line break in the secret", kTestKey, kTestSecret + "\nX-Injected: yes"},
                        Case{"blank in the key", "abc def", kTestSecret},
                        Case{"key of 65 characters", std::string(65, 'K'), kTestSecret},
                        Case{"secret beyond the alphabet", kTestKey, "s\xc3\xa9" "cret"}}) {
    SCOPED_TRACE(c.what);
    // The exchange's request count is taken before each attempt. It must not move, which shows
    // that the texts are refused before anything is sent and not by the exchange's answer.
    const size_t requests = ex_.server().Requests().size();
    Send(Req("Authorization", AuthorizationRequest{c.key, c.secret}));
    auto info = NextInfo("Authorization_R");
    ASSERT_TRUE(info);
    bool ok = true;
    ASSERT_TRUE(info->Data.To(&ok).ok());
    EXPECT_FALSE(ok);
    EXPECT_EQ(ex_.server().Requests().size(), requests) << "a request went out signed with the texts";
    EXPECT_EQ(Stored("Account", "Key"), "<absent>");
    EXPECT_TRUE(GetAPIKeys().APIKey.empty() && GetAPIKeys().SecretKey.empty());
  }
  EXPECT_EQ(CountLog("ОШИБКА!!! Ключи не приняты: допускаются только латинские буквы и цифры, не более 64 знаков."), 5);
  // Looks over every request the exchange has received in this test for the header that the line
  // breaks tried to add.
  for (const auto& r : ex_.server().Requests()) EXPECT_EQ(r.headers.count("x-injected"), 0u);
}

TEST_F(GUIHandlers, AuthorizationDeleteLeavesNoTraceOfThePairInTheFile) {
  // A pair stored, then deleted: neither of its ciphertexts stays in the file.
  ClearAPIKeys();
  Send(Req("Authorization", AuthorizationRequest{kTestKey, kTestSecret}));
  ASSERT_TRUE(NextInfo("Authorization_R"));
  const std::string first = Stored("Account", "Key");
  ASSERT_NE(first, "<absent>");
  // A second record in the same file, to show that clearing the pair's bytes out does not take the
  // neighbours along.
  ASSERT_TRUE(DBSaveJson("Account", "Notes", "{\"Kept\":true}").ok());
  Send(Req("AuthorizationDelete"));
  ASSERT_TRUE(WaitLog("API ключи удалены."));
  const auto read_file = [] {
    // Reads the file as raw bytes and not through the store. A deleted record can no longer be
    // loaded, but its bytes may stay behind in a page that is merely marked as free.
    std::ifstream in("db/Account.db", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The ciphertexts as stored (Base64 texts inside the record).
  const nlohmann::json record = nlohmann::json::parse(first);
  const std::string file = read_file();
  ASSERT_FALSE(file.empty());
  for (const char* field : {"APIKey", "SecretKey"}) {
    const std::string b64 = record.at(field).get<std::string>();
    // The first 24 Base64 characters stand for 18 bytes of ciphertext, enough to rule out a chance
    // match, and they would also be found if the rest had been overwritten. The length is checked
    // first so that the search text is never shorter.
    ASSERT_GE(b64.size(), 24u);
    EXPECT_EQ(file.find(b64.substr(0, 24)), std::string::npos) << "a deleted ciphertext is still in the file: " << field;
  }
  // Keys are stored as JSON texts, quotes included, so the quoted form looks for the record's name
  // and does not stop at the letters inside another word.
  EXPECT_EQ(file.find("\"Key\""), std::string::npos);
  EXPECT_EQ(Stored("Account", "Notes"), "{\"Kept\":true}") << "the other records stay";
  EXPECT_EQ(Stored("Account", "Key"), "<absent>");
}

TEST_F(GUIHandlers, AuthorizationDeleteBothCases) {
  // No records at all: the store reports the missing bucket, the pair stays in memory.
  Send(Req("AuthorizationDelete"));
  // This failure must come before the pair in memory is touched: the delete did not succeed, so
  // the program goes on with the pair it had.
  ASSERT_TRUE(WaitLog("Коллекция не найдена"));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Удалить API ключи"));
  EXPECT_FALSE(cap_.Contains("API ключи удалены."));
  EXPECT_EQ(GetAPIKeys().APIKey, kTestKey);

  // Records but no "Key": deleting the missing key succeeds and the pair is cleared.
  ASSERT_TRUE(DBSaveJson("Account", "AccountInformation", "{}").ok());
  Send(Req("AuthorizationDelete"));
  ASSERT_TRUE(WaitLog("API ключи удалены."));
  EXPECT_TRUE(GetAPIKeys().APIKey.empty());
  EXPECT_TRUE(GetAPIKeys().SecretKey.empty());

  // A stored pair is deleted.
  ASSERT_TRUE(DBSave("Account", "Key", StoredAPIKeys{{1, 2}, {3, 4}}).ok());
  // The delete before this one cleared the pair, so it is set again to see it cleared a second
  // time. The bytes just stored are no real ciphertexts, and the delete must work without
  // decrypting them.
  SetAPIKeys({kTestKey, kTestSecret});
  Send(Req("AuthorizationDelete"));
  // The line is already in the log from the delete before, so WaitLog would return at once.
  // Waiting for the count of two makes sure it is this delete that has finished.
  ASSERT_TRUE(WaitUntil([&] { return CountLog("API ключи удалены.") == 2; }));
  EXPECT_EQ(Stored("Account", "Key"), "<absent>");
  EXPECT_EQ(Stored("Account", "AccountInformation"), "{}");
  EXPECT_TRUE(GetAPIKeys().APIKey.empty());
  EXPECT_TRUE(Drain().empty()) << "no reply";
}

TEST_F(GUIHandlers, KeyPermission) {
  Send(Req("GetAPIKeyPermission"));
  auto m = Next("APIKeyPermission");
  ASSERT_TRUE(m);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить информацию об разрешениях API ключа."));
  EXPECT_EQ(MessageType(*m), "APIKeyPermission");

  SetLinkUp(false);
  Send(Req("GetAPIKeyPermission"));
  // Without the link the failure is only logged. The page gets no message at all, so it cannot
  // mistake an empty one for a key without permissions.
  ASSERT_TRUE(WaitLog("Не удалось получить информацию об разрешениях API ключа."));
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "APIKeyPermission");
}

// ---- Account and orders ----

TEST_F(GUIHandlers, UpdateAIFreshAndStored) {
  Send(Req("UpdateAI"));
  auto m = Next("UpdateAI");
  ASSERT_TRUE(m);
  UpdateAIMsg ai = Decoded<UpdateAIMsg>(*m);
  EXPECT_EQ(ai.AI.BalancesFree.at("BTC"), 0.5);
  ASSERT_TRUE(ai.BH);
  EXPECT_EQ(ai.BH->size(), 1u);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить информация по аккаунту (комиссии, разрешения, баланс).."));
  EXPECT_NE(Stored("Account", "AccountInformation"), "<absent>");

  // The exchange unreachable: the stored snapshot and history.
  SetLinkUp(false);
  Send(Req("UpdateAI"));
  m = Next("UpdateAI");
  ASSERT_TRUE(m);
  UpdateAIMsg again = Decoded<UpdateAIMsg>(*m);
  EXPECT_EQ(again.AI.BalancesFree.at("USDT"), 1000);
  ASSERT_TRUE(again.BH);
  // The history still has its one entry: a refresh that falls back on the stored snapshot does not
  // add that snapshot a second time.
  EXPECT_EQ(again.BH->size(), 1u);
}

TEST_F(GUIHandlers, UpdateAISaysWhyItsFiguresAreNotFresh) {
  // Sends one request and decodes the reply. Without a reply it records the failure and returns an
  // empty message, so the checks of the caller still have something to read.
  auto refresh = [&] {
    Send(Req("UpdateAI"));
    auto m = Next("UpdateAI");
    EXPECT_TRUE(m);
    return m ? Decoded<UpdateAIMsg>(*m) : UpdateAIMsg{};
  };
  // No key pair and nothing stored: an empty snapshot, and why.
  ClearAPIKeys();
  UpdateAIMsg r = refresh();
  EXPECT_EQ(r.AI.UpdateTime, 0);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Reason, "NoKeys");

  SetAPIKeys({kTestKey, kTestSecret});
  r = refresh();
  EXPECT_FALSE(r.Error.has_value()) << "a fresh snapshot comes without one";
  const int64_t fetched_at = r.AI.DownloadTime;
  ASSERT_GT(fetched_at, 0);

  struct Case {
    const char* what;
    std::function<void()> fail;
    const char* reason;
    const char* text;  // in the exchange call's error
  };
  // For the two causes the program knows by itself the reason is a fixed word. For the exchange's
  // failures the reason stays empty and the text has to carry the cause.
  const std::vector<Case> cases = {
      {"link down", [] { SetLinkUp(false); }, "NoLink", ""},
      {"no key pair", [] { ClearAPIKeys(); }, "NoKeys", ""},
      {"the exchange's error", [&] { ex_.SetFault("/api/v3/account", FakeExchange::Fault::kErrorObject); }, "", "-1121"},
      {"an HTML error page", [&] { ex_.SetFault("/api/v3/account", FakeExchange::Fault::kHtml5xx); }, "", "502"},
      {"an amount that does not read",
       [&] {
         FakeExchange::Account a = ex_.account();
         // A comma between the thousands makes the amount unreadable as a number. The account must
         // then be refused as a whole, not stored with a wrong or zero balance.
         for (auto& b : a.balances)
           if (b.asset == "USDT") b.free = "1,000.00";
         ex_.SetAccount(a);
       },
       "", "balances[USDT].free"},
  };
  // Taken before the first case runs, since the last one changes the account. Each round puts it
  // back.
  const FakeExchange::Account readable = ex_.account();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fail();
    r = refresh();
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Reason, c.reason);
    // The cases with a fixed reason have an empty text here, and an empty text is found in any
    // string, so this line really tests only the exchange's errors.
    EXPECT_NE(r.Error->Text.find(c.text), std::string::npos) << r.Error->Text;
    if (*c.reason == '\0') EXPECT_FALSE(r.Error->Text.empty());
    EXPECT_EQ(r.AI.DownloadTime, fetched_at) << "the stored figures, with the time they were fetched";
    EXPECT_EQ(r.AI.BalancesFree.at("USDT"), 1000);
    // Undoes all four kinds of fault whichever one the case used, so each case starts from a
    // working exchange and shows its own cause only.
    SetLinkUp(true);
    SetAPIKeys({kTestKey, kTestSecret});
    ex_.SetFault("/api/v3/account", FakeExchange::Fault::kNone);
    ex_.SetAccount(readable);
  }
  EXPECT_FALSE(refresh().Error.has_value());
}

TEST_F(GUIHandlers, OrderHistoryAndItsChart) {
  Send(Req("UpdateOrderHistory", UpdateOrderHistoryRequest{"BTCUSDT"}));
  auto m = Next("UpdateOrderHistory", 30s);
  ASSERT_TRUE(m);
  EXPECT_FALSE(Decoded<UpdateOrderHistoryMsg>(*m).OH.has_value()) << "nil without an order";
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить/обновить информацию по всем ордерам. для пары symbol"));
  for (const auto& x : Drain()) EXPECT_NE(MessageType(x), "DataForChart_R");

  const int64_t t0 = 1600000000000;
  // The later order is added first. The chart below still has to start with the earlier one, which
  // shows that the orders are put in order of time.
  ex_.AddFilledOrder("ETHUSDT", "SELL", "2100", "0.1", t0 + 5000);
  ex_.AddFilledOrder("ETHUSDT", "BUY", "2000", "0.1", t0);
  Send(Req("UpdateOrderHistory", UpdateOrderHistoryRequest{"ETHUSDT"}));
  m = Next("UpdateOrderHistory", 30s);
  ASSERT_TRUE(m);
  auto oh = Decoded<UpdateOrderHistoryMsg>(*m).OH;
  ASSERT_TRUE(oh);
  ASSERT_EQ(oh->size(), 2u);
  m = Next("DataForChart_R");
  ASSERT_TRUE(m);
  DataForChartStruct chart = Decoded<DataForChartStruct>(*m);
  EXPECT_EQ(chart.Name1, "OrderPrice");
  EXPECT_EQ(chart.Name2, "ETHUSDT");
  EXPECT_EQ(chart.Yunit, "ETHUSDT");
  EXPECT_EQ(chart.Info, "Order");
  // Three numbers for each order: time, price and side, with -1 for a buy and 1 for a sell. The
  // buy at 2000 stands first, then the sell at 2100 five seconds later.
  EXPECT_EQ(chart.Data, (std::vector<double>{static_cast<double>(t0), 2000, -1, static_cast<double>(t0 + 5000), 2100, 1}));
}

TEST_F(GUIHandlers, CreateOrderAndCancelIt) {
  Send(Req("CreateOrder", CreateOrderRequest{"BTCUSDT", "BUY", "100", "0.5"}));
  auto m = Next("UpdateOrderHistory");
  ASSERT_TRUE(m);
  auto oh = Decoded<UpdateOrderHistoryMsg>(*m).OH;
  ASSERT_TRUE(oh);
  ASSERT_EQ(oh->size(), 1u);
  const int64_t id = (*oh)[0].OrderID;
  m = Next("CreateOrderInfo");
  ASSERT_TRUE(m);
  EXPECT_EQ(Decoded<CreateOrderInfoMsg>(*m).Info, "Ордер создан. ID " + std::to_string(id));
  EXPECT_EQ(Decoded<CreateOrderInfoMsg>(*m).OrderID, std::to_string(id)) << "for the page to word it";
  ASSERT_TRUE(Next("UpdateAI")) << "the balances follow the order";
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Создать ордер"));
  // In this order: history row, then the info, then the balances.
  std::vector<std::string> types;
  // seen_ keeps the order of arrival, so the first position of each type can be compared. The
  // three Next calls above would not show by themselves that this was the order in which the
  // messages were sent.
  for (const auto& s : seen_) types.push_back(MessageType(s));
  auto pos = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_LT(pos("UpdateOrderHistory"), pos("CreateOrderInfo"));
  EXPECT_LT(pos("CreateOrderInfo"), pos("UpdateAI"));

  // The id sent in its smallest form still decodes.
  Send("\x83" + Str("Type") + Str("OrderCancel") + Str("OrderID") + SmallestUint(static_cast<uint64_t>(id)) +
       Str("Symbol") + Str("BTCUSDT"));
  m = Next("UpdateOrderHistory");
  ASSERT_TRUE(m);
  oh = Decoded<UpdateOrderHistoryMsg>(*m).OH;
  ASSERT_TRUE(oh);
  // The cancelled order stays in the history with its new status; it is not removed from the list.
  // The exchange's own state is checked as well, so a status changed only in the local record
  // would not pass.
  EXPECT_EQ((*oh)[0].Status, "CANCELED");
  ASSERT_TRUE(Next("UpdateAI"));
  EXPECT_EQ(ex_.OrderStatus(id), "CANCELED");
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Отменить ордер по ID"));

  // Failures: a refused order answers its info only; a failed cancel, or one whose id came as
  // a float, nothing.
  ex_.ScriptNextOrder({-2010, "Account has insufficient balance for requested action."});
  Send(Req("CreateOrder", CreateOrderRequest{"BTCUSDT", "BUY", "100", "0.5"}));
  m = Next("CreateOrderInfo");
  ASSERT_TRUE(m);
  EXPECT_EQ(Decoded<CreateOrderInfoMsg>(*m).Info, "Не удалось создать ордер.");
  EXPECT_FALSE(Decoded<CreateOrderInfoMsg>(*m).OrderID.has_value());
  Send(Req("OrderCancel", OrderCancelRequest{Fixed64(999999), "BTCUSDT"}));
  const int decode_lines = CountLog("ОШИБКА!!! Декодирование JSON.");
  // The MessagePack double for 1.0: a whole number by value, but not sent as an integer, so it is
  // refused. The length of 9 is given because the literal holds zero bytes and would otherwise be
  // cut off at the first.
  Send("\x83" + Str("Type") + Str("OrderCancel") + Str("OrderID") + std::string("\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00", 9) +
       Str("Symbol") + Str("BTCUSDT"));
  ASSERT_TRUE(WaitUntil([&] { return CountLog("ОШИБКА!!! Декодирование JSON.") == decode_lines + 1; }));
  for (const auto& x : Drain(500ms)) {
    EXPECT_NE(MessageType(x), "UpdateOrderHistory");
    EXPECT_NE(MessageType(x), "CreateOrderInfo");
  }
  // Only the first order reached the book: the scripted refusal placed nothing, and the failed
  // cancels left no further order behind.
  EXPECT_EQ(ex_.PlacedOrders().size(), 1u);
}

// Every request that takes fields, with each field of the wrong form: its decode line, no
// reply, nothing stored; the program answers afterwards.
TEST_F(GUIHandlers, UndecodableFramesAreLoggedAndUnanswered) {
  struct Case {
    const char* type;
    const char* line;
    std::vector<const char*> fields;
  };
  // Each request type with the line its decoding failure writes and the fields to spoil. The
  // database manager has a line of its own; the other types share one, which is why the expected
  // counts are kept by line and not by type.
  const Case cases[] = {
      {"GUISettingsSave", "ОШИБКА!!! Декодирование JSON.", {"GUISettings"}},
      {"DB_Manager", "ОШИБКА!!! Декодирования.", {"Action", "SelectFile1", "SelectKey1", "SelectFile2"}},
      {"GUIChartSave", "ОШИБКА!!! Декодирование JSON.", {"GUIChart"}},
      {"BotSave", "ОШИБКА!!! Декодирование JSON.", {"Bot"}},
      {"Price", "ОШИБКА!!! Декодирование JSON.", {"Symbol", "Action", "StartTime", "EndTime"}},
      {"CancelProcess", "ОШИБКА!!! Декодирование JSON.", {"NameProcess"}},
      {"Authorization", "ОШИБКА!!! Декодирование JSON.", {"APIKey", "SecretKey"}},
      {"UpdateOrderHistory", "ОШИБКА!!! Декодирование JSON.", {"Symbol"}},
      {"CreateOrder", "ОШИБКА!!! Декодирование JSON.", {"Symbol", "Side", "Price", "Quantity"}},
      {"OrderCancel", "ОШИБКА!!! Декодирование JSON.", {"OrderID", "Symbol"}},
      {"BeforeClose_R", "ОШИБКА!!! Декодирование JSON.", {"CloseApp"}},
  };
  // A float and a flag: no field of these requests takes either.
  const std::string wrong[] = {std::string("\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00", 9), "\xc3"};
  std::map<std::string, int> expected;
  for (const Case& c : cases) expected[c.line] = CountLog(c.line);
  int sent = 0;
  for (const Case& c : cases) {
    for (const char* field : c.fields) {
      // Each field is spoiled once with a float and once with a flag. A frame holds just the type
      // and that one field, so its map has two entries.
      for (const std::string& w : wrong) {
        std::string frame = "\x82";  // appended: g++ 12 warns falsely on a literal before a temporary
        Send(frame + Str("Type") + Str(c.type) + Str(field) + w);
        ++expected[c.line];
        ++sent;
      }
    }
  }
  // The frames are sent without waiting in between, and this is where the test catches up with the
  // server. Once both counts are reached, each frame has been logged, and the checks for silence
  // and for untouched records can follow.
  for (const auto& [line, n] : expected)
    ASSERT_TRUE(WaitUntil([&] { return CountLog(line) == n; })) << line << ": " << CountLog(line) << " of " << n;
  for (const auto& x : Drain(500ms)) ADD_FAILURE() << "reply " << MessageType(x);
  EXPECT_EQ(Stored("User", "GUISettings"), "<absent>");
  EXPECT_EQ(Stored("User", "GUIChart"), "<absent>");
  EXPECT_EQ(Stored("Account", "Key"), "<absent>");
  EXPECT_TRUE(ex_.PlacedOrders().empty());
  // The table has 22 fields, and two wrong values for each make 44 frames. The check keeps the
  // test from passing with a table that has lost its rows.
  EXPECT_GT(sent, 40);
  Send(Req("GetApplicationVersion"));
  EXPECT_TRUE(Next("ApplicationVersion"));
}

}  // namespace

}  // namespace zentrova
