// Hostile requests of every type against the real request table over the GUI socket: random
// frames, valid requests mutated byte by byte, and requests whose fields hold values of random
// forms (wrong types, missing fields, huge lists, deep nesting, hostile names and paths), built
// with the GUI link and the request handlers under address and undefined-behaviour sanitizers.
// The exchange and the IP lookup point at closed loopback ports and the link is down, so every
// outside call fails at once. After every round the process is alive and a fresh page's
// "GetApplicationVersion" is answered. Runs for a bounded time (GUI_FUZZ_SECONDS, default 30).

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/Endpoints.h"
#include "app/Log.h"
#include "app/Process.h"
#include "app/WebApplication.h"
#include "app/WebApplicationEnvelope.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "tests/support/GUIPage.h"
#include "tests/support/Seeds.h"

namespace zentrova {

using namespace std::chrono_literals;

namespace {

std::string BE(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string Str(const std::string& s) {
  if (s.size() < 32) return std::string(1, static_cast<char>(0xa0 | s.size())) + s;
  return "\xdb" + BE(s.size(), 4) + s;
}

std::string MapHead(size_t n) { return n < 16 ? std::string(1, static_cast<char>(0x80 | n)) : "\xdf" + BE(n, 4); }
std::string ArrayHead(size_t n) { return n < 16 ? std::string(1, static_cast<char>(0x90 | n)) : "\xdd" + BE(n, 4); }

// The fields of each request that takes any, with a well-formed value each.
struct FieldSpec {
  const char* name;
  std::string valid;
};

std::string Encoded(const auto& v) {
  std::string out;
  EncodeMsgpack(v, &out).IgnoreError();
  return out;
}

std::vector<FieldSpec> Fields(const std::string& type) {
  const std::string fixed0 = "\xd3" + BE(0, 8);
  if (type == "GUISettingsSave") {
    GUISettingsStruct s{"gray", "ETHUSDT", "ETHUSDT", {"ETHUSDT"}, false, "203.0.113.7", true, "en"};
    return {{"GUISettings", Encoded(s)}};
  }
  if (type == "DB_Manager")
    return {{"Action", Str("Copy")}, {"SelectFile1", Str("User.db")}, {"SelectKey1", Str("GUISettings")},
            {"SelectFile2", Str("Bot.db")}};
  if (type == "GUIChartSave") return {{"GUIChart", Encoded(GUIChartTable{{"s", GUIChartStruct{true, "Line", 1, 2, 3, 1}}})}};
  if (type == "BotSave") return {{"Bot", Encoded(BotStruct{})}};
  if (type == "Price")
    return {{"Symbol", Str("ETHUSDT")}, {"Action", Str("SUBSCRIBE")}, {"StartTime", fixed0}, {"EndTime", fixed0}};
  if (type == "NNLoad" || type == "NNDelete" || type == "NNClone") return {{"Name", Str("set")}};
  if (type == "NNSave") return {{"OldName", Str("set")}, {"NNSet", Encoded(NNSetStruct{})}};
  if (type == "NNClearTraining" || type == "GeneratorInputData" || type == "NormalizationIn" ||
      type == "NormalizationOut" || type == "NNStartTrain" || type == "TestingTrainedNN")
    return {{"NameNN", Str("set")}};
  if (type == "NNSetCreateDefault") return {{"NewName", Str("set")}};
  if (type == "GeneratorOutputData") return {{"NameNN", Str("set")}, {"SelectOutput", "\x01"}};
  if (type == "CancelProcess") return {{"NameProcess", Str("TraineNNset")}};
  if (type == "Authorization") return {{"APIKey", Str("key")}, {"SecretKey", Str("secret")}};
  if (type == "UpdateOrderHistory") return {{"Symbol", Str("ETHUSDT")}};
  if (type == "CreateOrder")
    return {{"Symbol", Str("ETHUSDT")}, {"Side", Str("BUY")}, {"Price", Str("100")}, {"Quantity", Str("0.1")}};
  if (type == "OrderCancel") return {{"OrderID", "\xd3" + BE(5, 8)}, {"Symbol", Str("ETHUSDT")}};
  if (type == "BeforeClose_R") return {{"CloseApp", Str("Cancel")}};
  return {};
}

const char* const kTexts[] = {"User.db", "NN.db", "Bot.db", "Account.db", "../User.db", "/etc/passwd", "..",
                              "db/User.db", "User", "Copy", "Delete", "Update", "SUBSCRIBE", "UNSUBSCRIBE",
                              "ETHUSDT", "BTCUSDT", "GUISettings", "GUIChart", "BotName", "Key", "BUY", "SELL",
                              "1e400", "-1", "", "\xd0\xa1", "\xff\xfe", "a\nb", "NaN"};

std::string RandomText(std::mt19937_64& rng) {
  if (rng() % 3) return kTexts[rng() % std::size(kTexts)];
  std::string s(rng() % 64, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A value of a random form.
std::string RandomValue(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 3 ? 8 : 12)) {
    case 0: return "\xc0";
    case 1: return rng() % 2 ? "\xc3" : "\xc2";
    case 2: return std::string(1, static_cast<char>(rng() % 256));  // a fixint or a lone header
    case 3: return "\xd3" + BE(rng(), 8);
    case 4: return "\xcf" + BE(rng(), 8);
    case 5: return "\xcb" + BE(rng(), 8);
    case 6: return Str(RandomText(rng));
    case 7: {
      const size_t n = rng() % 32;
      return "\xc4" + BE(n, 1) + std::string(n, 'b');
    }
    case 8: {
      size_t n = rng() % 5;
      std::string s = ArrayHead(n);
      for (size_t i = 0; i < n; ++i) s += RandomValue(rng, depth + 1);
      return s;
    }
    case 9: {
      size_t n = rng() % 4;
      std::string s = MapHead(n);
      for (size_t i = 0; i < n; ++i) s += Str(RandomText(rng)) + RandomValue(rng, depth + 1);
      return s;
    }
    case 10: {  // a large list of nils
      uint32_t n = static_cast<uint32_t>(rng() % (1u << 20));
      return "\xdd" + BE(n, 4) + std::string(n, '\xc0');
    }
    default: {  // deep nesting
      size_t n = 10 + rng() % 2000;
      return std::string(n, '\x91') + "\xc0";
    }
  }
}

std::string Request(const std::string& type, const std::vector<FieldSpec>& fields, std::mt19937_64& rng, int mode) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (const auto& f : fields) {
    if (mode == 1 && rng() % 4 == 0) continue;  // a missing field
    kv.emplace_back(f.name, mode == 1 && rng() % 2 ? RandomValue(rng, 0) : f.valid);
  }
  if (mode == 1 && rng() % 3 == 0) kv.emplace_back(RandomText(rng), RandomValue(rng, 0));
  std::string s = MapHead(kv.size() + 1) + Str("Type") + Str(type);
  for (const auto& [k, v] : kv) s += Str(k) + v;
  return s;
}

std::string MakeFrame(std::mt19937_64& rng) {
  const std::string type(kGUIRequests[rng() % std::size(kGUIRequests)].type);
  const auto fields = Fields(type);
  switch (rng() % 4) {
    case 0: {  // random bytes, sometimes behind a valid "Type"
      std::string junk(rng() % 512, '\0');
      for (auto& c : junk) c = static_cast<char>(rng());
      return rng() % 2 ? junk : "\x82" + Str("Type") + Str(type) + junk;
    }
    case 1: {  // a valid request mutated byte by byte (its "Type" left whole)
      std::string req = Request(type, fields, rng, 0);
      const size_t head = 1 + 5 + 1 + type.size();
      if (req.size() > head)
        for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
          req[head + rng() % (req.size() - head)] = static_cast<char>(rng());
      return req;
    }
    case 2: return Request(type, fields, rng, 1);  // fields of random forms, missing or extra
    default: return Request(type, fields, rng, 0);  // a valid request
  }
}

}  // namespace

TEST(GUIHandlersFuzz, HostileRequestsOfEveryTypeNeitherCrashNorHang) {
  const char* env = std::getenv("GUI_FUZZ_SECONDS");
  const int seconds = std::min(env ? std::atoi(env) : 30, 60);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  LogSetOutput(devnull);
  // What the handlers logged: their request lines and their refusals of undecodable frames.
  std::atomic<int64_t> requests{0}, refused{0};
  LogSetObserver([&](const std::string& line) {
    if (line.find("Запрос GUI.") != std::string::npos) ++requests;
    if (line.find("ОШИБКА!!! Декодирован") != std::string::npos) ++refused;
  });

  char tmpl[] = "/tmp/zentrova-guifuzz-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path work = tmpl;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(work);

  // Nothing leaves the machine: the exchange and the IP lookup are closed loopback ports.
  Endpoints ep = GetEndpoints();
  ep.rest = HttpEndpoint{"https", "127.0.0.1", 1, ""};
  ep.ip_lookup = HttpEndpoint{"http", "127.0.0.1", 1, ""};
  SetEndpoints(ep);
  InstallRecordStore();
  InitProcessCancelFlags();
  // Records for the database manager and the loads to work on.
  DBSave("User", "GUISettings", GUISettingsStruct{"gray", "ETHUSDT", "ETHUSDT", {}, false, "", true, "en"}).IgnoreError();
  DBSaveJson("Bot", "other", "{}").IgnoreError();

  {
    TestGUIServer server([] { InitializationWebsocketMessageHandleFunc(); });
    // A red run is repeated with its seed (of a range, the first); what it sends also depends on
    // how many rounds fit in the time given.
    std::mt19937_64 rng(Seeds("GUI_HANDLERS_FUZZ", 20261215, 20261215).first);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int rounds = 0;
    int64_t frames = 0;
    while (rounds < 5 || std::chrono::steady_clock::now() < end) {
      {
        auto hostile = GUIPage::Open(server.port());
        ASSERT_TRUE(hostile) << "round " << rounds;
        // A frame that is no well-formed map ends the connection's read loop: such frames go
        // last, so that the others reach their handlers.
        std::string breaking;
        for (int i = 0; i < 40; ++i, ++frames) {
          std::string f = MakeFrame(rng);
          GUIFrameEnvelope env;
          if (!ScanGUIEnvelope(f, &env).ok()) {
            breaking = std::move(f);
            continue;
          }
          if (!hostile->Send(f)) break;
        }
        if (!breaking.empty()) hostile->Send(breaking);
        std::this_thread::sleep_for(50ms);
      }
      auto page = GUIPage::Open(server.port());
      ASSERT_TRUE(page) << "round " << rounds;
      // Generous: on a machine busy with other builds the hostile round's handlers may take long.
      ASSERT_TRUE(server.WaitCurrent(*page, 120s)) << "round " << rounds;
      ASSERT_TRUE(page->Send("\x81\xa4Type\xb5GetApplicationVersion"));
      std::optional<std::string> m;
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < deadline) {
        m = page->Receive(120s);
        if (!m || MessageType(*m) == "ApplicationVersion") break;
      }
      ASSERT_TRUE(m && MessageType(*m) == "ApplicationVersion") << "round " << rounds << ": no answer";
      ++rounds;
    }
    std::printf("GUI handlers fuzz: %d rounds, %lld frames of %zu request types, %lld request lines, %lld refused frames\n",
                rounds, static_cast<long long>(frames), std::size(kGUIRequests),
                static_cast<long long>(requests.load()), static_cast<long long>(refused.load()));
    EXPECT_GT(requests.load(), frames / 10) << "the frames reached the handlers";
    EXPECT_GT(refused.load(), 0);
    // Handlers still at work finish on the files before they go.
    std::this_thread::sleep_for(1s);
  }
  MessageHandlers.clear();
  LogSetObserver(nullptr);
  std::filesystem::current_path(old);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  LogSetOutput(nullptr);
  std::fclose(devnull);
}

}  // namespace zentrova
