// Hostile GUI socket traffic against the real server on loopback: frames whose headers claim
// huge lengths, nested container headers, large nil arrays, continuation floods, broken
// MessagePack, hostile types and names. Built with the GUI link's sources under address and
// undefined-behaviour sanitizers. After every case the process is alive, its peak memory
// (VmHWM) is under kMemoryBound, every log line is one escaped line of bounded length, and a
// fresh page's "GetExternalIP" is answered. Runs for a bounded time (GUI_FUZZ_SECONDS,
// default 25).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/Endpoints.h"
#include "app/Log.h"
#include "app/Process.h"
#include "app/WebApplication.h"
#include "gui/WebApplication.h"
#include "tests/support/GUIPage.h"
#include "tests/support/Seeds.h"

namespace zentrova {

using namespace std::chrono_literals;

namespace {

// Peak resident memory allowed to the whole test process. The worst single case is a frame at
// the limit under a known type: 48 MiB of nils, which its handler's decode turns into some
// 1.2 GB of MessagePack objects; the handler budget keeps a second one from starting meanwhile.
constexpr int64_t kMemoryBound = int64_t{2} << 30;

int64_t StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::strtoll(line.c_str() + k.size(), nullptr, 10);
  return -1;
}

// Every log line: one line, no control byte but the tab, bounded length (an outside text
// gives at most 512 bytes, 2 KiB once escaped).
struct LogCheck {
  std::mutex mu;
  std::string bad;
  int64_t lines = 0;
  size_t longest = 0;
  void Install() {
    LogSetObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      ++lines;
      longest = std::max(longest, line.size());
      bool ok = line.size() < 4096 && !line.empty() && line.back() == '\n';
      for (size_t i = 0; ok && i + 1 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) ok = false;
      }
      if (!ok && bad.empty()) bad = line.substr(0, 300);
    });
  }
  std::string Bad() {
    std::lock_guard<std::mutex> lock(mu);
    return bad;
  }
};

std::string U32(uint32_t n) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(n >> (8 * i)));
  return s;
}

std::string Str(const std::string& s) {
  if (s.size() < 32) return std::string(1, static_cast<char>(0xa0 | s.size())) + s;
  return "\xdb" + U32(static_cast<uint32_t>(s.size())) + s;
}

// {Type: type, NameProcess: name, Pad: pad} with pad already encoded.
std::string Request(const std::string& type, const std::string& name, const std::string& pad) {
  return "\x83" + Str("Type") + Str(type) + Str("NameProcess") + Str(name) + Str("Pad") + pad;
}

std::string NilArray(uint32_t n) { return "\xdd" + U32(n) + std::string(n, '\xc0'); }

const char* const kTypes[] = {"CancelProcess", "GetExternalIP", "NNSave", "Price", "BotSave", "Nope", ""};

std::string HostileText(std::mt19937_64& rng, size_t max) {
  std::string s(rng() % max, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  if (!s.empty() && rng() % 2) s[rng() % s.size()] = '\n';
  return s;
}

// One case: the frames (already in wire form) a hostile client sends on a connection of its own.
std::vector<std::string> MakeCase(std::mt19937_64& rng, int kind, std::string* what) {
  using RC = RawConnection;
  const std::string type = kTypes[rng() % std::size(kTypes)];
  switch (kind) {
    case 0: {  // a header claiming a huge length, then some bytes
      const uint64_t claims[] = {uint64_t{1} << 40, (uint64_t{1} << 63) - 1, kGUIFrameMax + 1 + rng() % 1000,
                                 rng() | (uint64_t{1} << 32)};
      uint64_t claim = claims[rng() % std::size(claims)];
      *what = "length claim " + std::to_string(claim);
      return {RC::Frame(2, true, std::string(rng() % 100000, '\xc0'), claim)};
    }
    case 1: {  // nested container headers, deeper than any decode allows or just within it
      size_t n = rng() % 2 ? (kGUIFrameMax - 64) : 999;
      std::string nest = rng() % 2 ? std::string(n, '\x91') : std::string();
      if (nest.empty())
        for (size_t i = 0; i < n / 3; ++i) nest += "\xdc\x00\x01";
      *what = "nested headers " + std::to_string(n);
      return {RC::Frame(2, true, Request(type, "n", nest + "\xc0"))};
    }
    case 2: {  // a large nil array under a known or unknown type
      uint32_t n = static_cast<uint32_t>(rng() % 4 == 0 ? kGUIFrameMax - 256 : rng() % (kGUIFrameMax / 4));
      *what = "nil array " + std::to_string(n) + " under " + type;
      return {RC::Frame(2, true, Request(type, "FuzzName", NilArray(n)))};
    }
    case 3: {  // a continuation flood: many small fragments, ending or growing past the limit
      std::vector<std::string> frames = {RC::Frame(2, false, "\x83")};
      const bool past = rng() % 2;
      const size_t piece = past ? (size_t{1} << 20) : 1 + rng() % 16;
      const size_t count = past ? kGUIFrameMax / piece + 2 : 20000;
      std::string body = std::string(piece, '\xc0');
      std::string flood;
      for (size_t i = 0; i < count; ++i) flood += RC::Frame(0, false, body);
      frames.push_back(std::move(flood));
      frames.push_back(RC::Frame(0, true, "\xc0"));
      *what = "continuation flood of " + std::to_string(count) + " x " + std::to_string(piece);
      return frames;
    }
    case 4: {  // hostile types and names, many requests on one connection
      std::string batch;
      for (int i = 0; i < 300; ++i) {
        std::string t = rng() % 3 ? "CancelProcess" : HostileText(rng, 300);
        batch += RC::Frame(2, true, Request(t, HostileText(rng, 100000), "\xc0"));
      }
      *what = "hostile types and names";
      return {batch};
    }
    case 5: {  // a valid request mutated byte by byte, and random bytes
      std::string req = Request(type, "TraineNNset", NilArray(16));
      for (int i = 0; i < 4; ++i) req[rng() % req.size()] = static_cast<char>(rng());
      std::string junk = HostileText(rng, 4096);
      *what = "mutated and random frames";
      return {RC::Frame(2, true, req), RC::Frame(2, true, junk), RC::Frame(1, true, junk)};
    }
    default: {  // protocol breaches: a lone continuation, an oversized ping, a reserved opcode
      const std::string breaches[] = {RC::Frame(0, true, "x"), RC::Frame(9, true, std::string(200, 'p')),
                                      RC::Frame(3, true, "x"), RC::Frame(8, true, "\x03")};
      *what = "protocol breach";
      return {breaches[rng() % std::size(breaches)]};
    }
  }
}

struct ExternalIPReply {
  std::string Type;
  std::string ExternalIP;
};

}  // namespace

ZENTROVA_RECORD(ExternalIPReply, Type, ExternalIP);

TEST(GUISocketFuzz, HostileFramesNeitherKillNorExhaustTheServer) {
  const char* env = std::getenv("GUI_FUZZ_SECONDS");
  const int seconds = env ? std::atoi(env) : 25;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ASSERT_NE(devnull, nullptr);
  LogSetOutput(devnull);
  LogCheck logs;
  logs.Install();

  // The IP lookup goes to a closed loopback port: "GetExternalIP" answers at once, with "Ошибка".
  Endpoints ep = GetEndpoints();
  ep.ip_lookup = HttpEndpoint{"http", "127.0.0.1", 1, ""};
  SetEndpoints(ep);
  InitProcessCancelFlags();
  TestGUIServer server([] { InitializationWebsocketMessageHandleFunc(); });

  // A red run is repeated with its seed (of a range, the first); what it sends also depends on
  // how many rounds fit in the time given.
  std::mt19937_64 rng(Seeds("GUISOCKET_FUZZ", 20261215, 20261215).first);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int cases = 0;
  int64_t peak = 0;
  for (int kind = 0; cases < 7 || std::chrono::steady_clock::now() < end; kind = (kind + 1) % 7, ++cases) {
    std::string what;
    std::vector<std::string> frames = MakeCase(rng, kind, &what);
    {
      RawConnection raw(server.port());
      ASSERT_TRUE(raw.Connected()) << what;
      ASSERT_TRUE(raw.Upgrade()) << what;
      for (const auto& f : frames)
        if (!raw.Write(f)) break;
      // Breaches close the connection; other cases are left to be read, then dropped by us.
      raw.WaitClosed(kind == 0 || kind == 6 ? 10s : 200ms);
    }

    auto page = GUIPage::Open(server.port());
    ASSERT_TRUE(page) << "case " << cases << ": " << what;
    ASSERT_TRUE(server.WaitCurrent(*page, 60s)) << what;
    ASSERT_TRUE(page->Send("\x81\xa4Type\xad" "GetExternalIP")) << what;
    std::optional<std::string> m;
    ExternalIPReply reply;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      m = page->Receive(30s);
      if (!m || MessageType(*m) == "ExternalIP") break;
    }
    ASSERT_TRUE(m) << "case " << cases << ": " << what << ": no answer";
    ASSERT_TRUE(DecodeMsgpack(*m, &reply).ok());
    EXPECT_EQ(reply.ExternalIP, "Ошибка");

    const int64_t hwm = StatusKiB("VmHWM") * 1024;
    peak = std::max(peak, hwm);
    ASSERT_LT(hwm, kMemoryBound) << "case " << cases << ": " << what;
    ASSERT_EQ(logs.Bad(), "") << what;
  }
  // Nothing a name no job registered has been kept.
  EXPECT_FALSE(ProcessCancelCheck("FuzzName"));
  std::printf("GUI socket fuzz: %d cases, peak VmHWM %.0f MiB (bound %.0f MiB), VmRSS now %.0f MiB, %lld log lines (longest %zu bytes)\n",
              cases, peak / 1048576.0, kMemoryBound / 1048576.0, StatusKiB("VmRSS") / 1024.0,
              static_cast<long long>(logs.lines), logs.longest);
  LogSetObserver(nullptr);
  LogSetOutput(nullptr);
  std::fclose(devnull);
}

}  // namespace zentrova
