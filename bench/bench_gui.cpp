// The GUI link under a bulk answer, measured against the same link at rest.
//
// small_during_bulk: a page asks for "GetApplicationVersion" every 20 ms while the program sends
// the target preview ("GeneratorOutputData", all groups) of a history of 1,000,000 candles: four
// chart blocks of 16 MB and a statistic of 18 MB. The page offers compression, as a browser
// does (the program declines it), and takes the socket's bytes at 40 MB/s, a slow page's rate
// (headless Chromium takes these messages at some 55-160 MB/s; `scripts/bench web` times a
// real page); the answer times of the small requests sent while the bulk answer is under way,
// against those of the same requests with nothing else to send, and the time the whole preview
// took to arrive (bulk_ms). Beside them the same with a page that takes each message at
// 40 MB/s, in turn.
//
// memory_after_bulk: in a child process, resident memory and heap in use at rest, after 12
// such previews, and whether the heap in use came back to its resting size (retention by the
// allocator, not a leak).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Log.h"
#include "app/Record.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "tests/support/GUIPage.h"
#include "training/NN.h"

namespace zentrova {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Req {
  std::string Type;
  std::string NameNN;
  int SelectOutput = -1;
};

}  // namespace

ZENTROVA_RECORD(Req, Type, NameNN, SelectOutput);

namespace {

constexpr int64_t kT0 = 1600000000000;
constexpr int64_t kCandles = 1000000;

std::string Pack(const Req& r) {
  std::string out;
  (void)EncodeMsgpack(r, &out);
  return out;
}

void StoreHistory() {
  std::vector<BDPriceStruct> c(kCandles);
  for (int64_t i = 0; i < kCandles; ++i) {
    const double p = 2000 * (1 + 0.1 * std::sin(i * 0.001) + 0.02 * std::sin(i * 0.037) + 0.005 * std::sin(i * 0.9));
    c[i] = {kT0 + i * 60000, p, p * 1.002, p * 0.998, p, double(10 + i % 13)};
  }
  (void)BDPriceSave("ETHUSDT", c);
}

NNSetStruct PreviewSet() {
  NNSetStruct s = NNSetNew("B", {.fitInputs = false});
  s.DataStatistic = {"ETHUSDT", 0, INT64_MAX};
  (void)SaveNN(s);
  return s;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// How the page takes what the program sends.
enum class PageLink {
  kBytes,     // takes the socket's bytes at 40 MB/s
  kMessages,  // reads at once, then takes each message at 40 MB/s, one after another (a page
              // that decodes messages in turn)
};

// Answer times (ms) of "GetApplicationVersion" sent every 20 ms by a page that reads at 40 MB/s:
// with bulk, those sent from the arrival of the preview's first chart block to that of its
// statistic; without, 60 of them.
// bulk_ms, when given: the time from the preview's request to the arrival of its statistic.
std::vector<double> SmallAnswerTimes(int port, bool bulk, PageLink link, double* bulk_ms = nullptr) {
  RawConnection page(port, 1 << 16);
  if (!page.Connected() || !page.Upgrade(true)) return {};
  std::this_thread::sleep_for(200ms);  // registered as the GUI connection
  std::mutex mu;
  std::vector<Clock::time_point> sent;
  std::vector<bool> counted;  // sent while the bulk answer was arriving (or at rest)
  std::atomic<bool> done{false}, arriving{!bulk};
  std::thread asker([&] {
    for (int i = 0; !done && i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        sent.push_back(Clock::now());
        counted.push_back(arriving.load());
      }
      if (!page.Write(RawConnection::Frame(2, true, Pack(Req{"GetApplicationVersion", "", 0})))) break;
      std::this_thread::sleep_for(20ms);
      if (!bulk && i >= 59) break;
    }
  });
  const auto asked = Clock::now();
  if (bulk) page.Write(RawConnection::Frame(2, true, Pack(Req{"GeneratorOutputData", "B", -1})));
  std::vector<double> times;
  bool statistic = !bulk;
  size_t answered = 0;
  ServerMessages messages;
  std::string chunk;
  const auto end = Clock::now() + 120s;
  auto next_read = Clock::now();
  // The page's pace: 40 MB/s. Sleeps that overshoot are made up for, time without data is not.
  auto take = [&](size_t bytes) {
    next_read = std::max(next_read, Clock::now() - 5ms) + std::chrono::microseconds(bytes / 40);
    std::this_thread::sleep_until(next_read);
  };
  while (Clock::now() < end) {
    if (!bulk && answered >= 60) break;
    if (statistic && bulk) {
      done = true;  // no more asking; the answers still on their way are read
      std::lock_guard<std::mutex> lock(mu);
      if (answered >= sent.size()) break;
    }
    if (!page.ReadSome(&chunk, 1 << 16, 100ms)) break;
    if (link == PageLink::kBytes) take(chunk.size());
    for (const std::string& m : messages.Take(chunk)) {
      if (link == PageLink::kMessages) take(m.size());
      const auto now = Clock::now();
      const std::string type = MessageType(m);
      if (type == "DataForChart_R") arriving = true;
      if (type == "OutputDataStatistic") {
        if (bulk_ms) *bulk_ms = std::chrono::duration<double, std::milli>(now - asked).count();
        statistic = true;
        arriving = false;
      }
      if (type != "ApplicationVersion") continue;
      std::lock_guard<std::mutex> lock(mu);
      if (answered < sent.size() && counted[answered])
        times.push_back(std::chrono::duration<double, std::milli>(now - sent[answered]).count());
      ++answered;
    }
    if (!messages.ok()) break;
  }
  done = true;
  asker.join();
  return times;
}

struct Memory {
  double rss_mb = 0, in_use_mb = 0;
};

Memory Now() {
  Memory m;
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  m.rss_mb = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
  m.in_use_mb = static_cast<double>(HeapInUseBytes()) / 1e6;
  return m;
}

// Runs n previews one after another over a page that reads at once.
void Previews(int port, int n) {
  auto page = GUIPage::Open(port);
  if (!page) return;
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < n; ++i) {
    page->Send(Pack(Req{"GeneratorOutputData", "B", -1}));
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end) {
      auto m = page->Receive(1s);
      if (m && MessageType(*m) == "OutputDataStatistic") break;
    }
  }
}

}  // namespace

}  // namespace zentrova

int main(int argc, char** argv) {
  using namespace zentrova;
  // "memory" or "latency" runs that part alone.
  const std::string only = argc > 1 ? argv[1] : "";
  const auto dir = std::filesystem::temp_directory_path() / ("bench_gui_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::FILE* log = std::fopen("run.log", "w");
  if (log) LogSetOutput(log);
  InstallRecordStore();
  StoreHistory();
  PreviewSet();

  // The memory figures in a child started before any thread, so that nothing else the bench
  // did plays a part in them.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = only == "latency" ? -1 : fork();
  if (child == 0) {
    close(fds[0]);
    std::string line;
    {
      TestGUIServer server([] { InitializationWebsocketMessageHandleFunc(); });
      const Memory rest = Now();
      Previews(server.port(), 12);
      std::this_thread::sleep_for(500ms);
      const Memory after = Now();
      char text[256];
      std::snprintf(text, sizeof text,
                    "gui memory_after_bulk runs=12 rss_rest_mb=%.0f rss_after_mb=%.0f in_use_rest_mb=%.0f "
                    "in_use_after_mb=%.0f\n",
                    rest.rss_mb, after.rss_mb, rest.in_use_mb, after.in_use_mb);
      line = text;
    }
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  close(fds[1]);
  std::string child_line;
  if (child < 0) close(fds[0]);
  char buf[512];
  for (ssize_t got; child > 0 && (got = read(fds[0], buf, sizeof buf)) > 0;) child_line.append(buf, static_cast<size_t>(got));
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);

  if (only != "memory") {
    TestGUIServer server([] { InitializationWebsocketMessageHandleFunc(); });
    const std::vector<double> rest = SmallAnswerTimes(server.port(), false, PageLink::kBytes);
    double bulk_ms = -1;
    const std::vector<double> during = SmallAnswerTimes(server.port(), true, PageLink::kBytes, &bulk_ms);
    const std::vector<double> in_turn = SmallAnswerTimes(server.port(), true, PageLink::kMessages);
    std::printf("gui small_during_bulk p95_ms=%.1f goal_ms=200 p50_ms=%.1f max_ms=%.1f n=%zu at_rest_p95_ms=%.1f "
                "decoded_in_turn_p95_ms=%.1f bulk_ms=%.0f\n",
                Percentile(during, 0.95), Percentile(during, 0.5),
                during.empty() ? -1.0 : *std::max_element(during.begin(), during.end()), during.size(),
                Percentile(rest, 0.95), Percentile(in_turn, 0.95), bulk_ms);
    if (std::getenv("BENCH_GUI_TIMES"))
      for (double t : during) std::printf("%.0f ", t);
  }
  std::fputs(child_line.c_str(), stdout);
  std::fflush(stdout);
  LogSetOutput(nullptr);
  if (log) std::fclose(log);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
