// The main routine end to end: the real start-up in a temporary working folder against the
// loopback exchange, run as a child process (zentrova_startup_entry) and ended by a signal or
// by a failure of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/GUISettings.h"
#include "app/Zentrova.h"
#include "exchange/LWebSocket.h"
#include "storage/BD.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"
#include "tests/support/GUIPage.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kFinalLine = "Стоп. Программа. Программа завершена нормально";
constexpr const char* kNormalEnd = " Программа завершена нормально";

// Starts, waits for the GUI address, ends the run with sig; the exit status.
int RunUntilSignal(ProgramRun& run, int sig = SIGTERM) {
  EXPECT_TRUE(run.WaitStdout("http://localhost:", milliseconds(30000))) << "stdout: " << run.Stdout() << "\nlog:\n"
                                                                        << run.Log();
  // The GUI server's own task logs its start lines concurrently; let them land first so the
  // closing lines are the last ones.
  run.WaitLog("Запуск сервер для GUI по адрессу", milliseconds(30000));
  run.Signal(sig);
  return run.Wait(milliseconds(30000));
}

// The text of a log line after "hh:mm:ss file:line: ".
std::string TextOf(const std::string& line) {
  auto p = line.find(": ");
  return p == std::string::npos ? line : line.substr(p + 2);
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { ex_.SetServerTime(1760000000000); }

  Status LoadCache(ExchangeInfoCache* cache) {
    ScopedChdir cd(dir_.path());
    return DBLoad("ExchangeInformation", "API", cache);
  }
  void StoreCache(const ExchangeInfoCache& cache) {
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(DBSave("ExchangeInformation", "API", cache).ok());
  }
  void StoreOnline(bool online) {
    ScopedChdir cd(dir_.path());
    GUISettingsStruct s;
    s.Online = online;
    ASSERT_TRUE(DBSave("User", "GUISettings", s).ok());
  }

  TempDir dir_;
  FakeExchange ex_{dir_.path() / "ca"};
  FakeIP ip_;
};

TEST_F(Startup, OnlineFirstStartFetchesStoresAndEndsInOrder) {
  {
    ProgramRun run(dir_.path(), "run1", ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run, SIGTERM), 0) << run.Log();
    std::vector<std::string> lines = run.LogLines();
    ASSERT_GE(lines.size(), 4u) << run.Log();
    EXPECT_EQ(TextOf(lines.front()), "Старт. Программа");
    EXPECT_EQ(TextOf(lines[lines.size() - 2]), kNormalEnd) << run.Log();
    EXPECT_EQ(TextOf(lines.back()), kFinalLine);
    EXPECT_TRUE(run.LogHas(" Отсутствуют ключи входа в аккаунт."));
    EXPECT_TRUE(run.LogHas("Время синхронизировано с сервером = "));
    EXPECT_TRUE(run.LogHas("      6000 Ограничение веса в минуту."));
    EXPECT_FALSE(run.LogHas("Правило ограничения веса в минуту не установлено")) << run.Log();
    EXPECT_FALSE(run.LogHas("ОШИБКА!!!   (Отсутствие интернета)")) << run.Log();
  }
  EXPECT_EQ(ex_.Hits("/api/v3/ping"), 1);
  EXPECT_EQ(ex_.Hits("/api/v3/time"), 1);
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 1);

  ExchangeInfoCache cache;
  ASSERT_TRUE(LoadCache(&cache).ok());
  EXPECT_EQ(cache.RequestWeightMin, 6000);
  EXPECT_EQ(cache.SI.size(), 4u);
  EXPECT_EQ(cache.SI["BTCUSDT"].TickSize, 0.01);
  EXPECT_GE(cache.LastUpdateTime, 1760000000000);
  EXPECT_LT(cache.LastUpdateTime, 1760000000000 + 600000);

  // The stored record is fresh: a second start does not fetch again. SIGINT ends it the same way.
  ProgramRun again(dir_.path(), "run2", ex_, ip_);
  EXPECT_EQ(RunUntilSignal(again, SIGINT), 0);
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 1);
  EXPECT_EQ(TextOf(again.LogLines().back()), kFinalLine);
  EXPECT_FALSE(again.LogHas("Правило ограничения веса в минуту не установлено"));
}

// The printed address carries the run's access secret, which the GUI socket asks for; the log
// that holds it is the owner's alone; and the process writes no core file that would hold the
// key pair.
TEST_F(Startup, PrintedAddressCarriesTheSecretLogIsPrivateNoCoreFile) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &old), 0);
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &unlimited), 0);  // inherited by the child
  ProgramRun run(dir_.path(), "run1", ex_, ip_);
  ::setrlimit(RLIMIT_CORE, &old);

  ASSERT_TRUE(run.WaitStdout("\n", milliseconds(30000))) << run.Stdout();
  std::smatch m;
  const std::string out = run.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://localhost:(\d+)/\?token=([0-9a-f]{64})\n)"))) << out;
  const int port = std::stoi(m[1]);
  const std::string token = m[2];
  run.WaitLog("Запуск сервер для GUI по адрессу", milliseconds(30000));

  EXPECT_EQ(UpgradeStatus(port, {}, "GET", "/ws?token=" + token), 101);
  std::string wrong = token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(UpgradeStatus(port, {}, "GET", "/ws?token=" + wrong), 403);
  EXPECT_EQ(UpgradeStatus(port, {}, "GET", "/ws?token="), 403);
  EXPECT_EQ(UpgradeStatus(port, {}, "GET", "/ws?token=" + token.substr(0, 63)), 403);
  run.WaitLog("access token missing", milliseconds(10000));
  const std::string log = run.Log();
  EXPECT_NE(log.find("ОШИБКА!!!  подключения вебсокета GUI: websocket: access token not valid"), std::string::npos) << log;
  EXPECT_NE(log.find("ОШИБКА!!!  подключения вебсокета GUI: websocket: access token missing"), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos) << "an offered secret was logged";
  EXPECT_NE(log.find("по адресу http://localhost:" + std::to_string(port) + "/?token=" + token), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_.path() / "run1" / "log")) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }

  // A crash with core files allowed: the kernel writes none for this process.
  run.Signal(SIGABRT);
  EXPECT_EQ(run.Wait(milliseconds(60000)), -1);
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string where;
  std::getline(pattern, where);
  if (!where.empty() && where[0] != '|' && where.find('/') == std::string::npos) {
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_NE(e.path().filename().string().rfind("core", 0), 0u) << "a core file was written: " << e.path();
  }
}

// Any local program, without the access secret, gets its requests logged only within bounds: a
// burst of refused upgrades with long origins and of pipelined page requests on one kept-alive
// connection grows the run's log by little, whatever the burst's length.
TEST_F(Startup, RequestsWithoutTheSecretGrowTheLogByLittle) {
  ProgramRun run(dir_.path(), "flood", ex_, ip_);
  ASSERT_TRUE(run.WaitStdout("\n", milliseconds(30000))) << run.Stdout();
  std::smatch m;
  const std::string out = run.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://localhost:(\d+)/\?token=([0-9a-f]{64})\n)"))) << out;
  const int port = std::stoi(m[1]);
  const std::string token = m[2];
  run.WaitLog("Запуск сервер для GUI по адрессу", milliseconds(30000));
  const uint64_t before = run.LogBytes();

  // 1000 refused upgrades, each with a 7.6 KB origin: 7.6 MB of log when logged whole. Each
  // refusal is logged before its connection closes.
  const std::string origin = "http://" + std::string(7600, 'a') + ".example";
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
      origin + "\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    RawConnection c(port);
    ASSERT_TRUE(c.Connected()) << i;
    ASSERT_TRUE(c.Write(upgrade)) << i;
    std::string reply;
    ASSERT_TRUE(c.ReadSome(&reply, 64, milliseconds(10000))) << i;
    ASSERT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << i << ": " << reply;
    ASSERT_TRUE(c.WaitClosed(milliseconds(10000))) << i;
  }
  // 5000 pipelined HEAD requests on one connection, in rounds of 100 answered before the next;
  // each answer comes after its request's line.
  RawConnection keep(port);
  ASSERT_TRUE(keep.Connected());
  std::string heads;
  for (int i = 0; i < 100; ++i) heads += "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(keep.Write(heads)) << round;
    std::string got, chunk;
    size_t answers = 0, at = 0;
    while (answers < 100) {
      ASSERT_TRUE(keep.ReadSome(&chunk, 1 << 16, milliseconds(10000))) << round;
      ASSERT_FALSE(chunk.empty()) << round << ": no answer within 10 s";
      got += chunk;
      while ((at = got.find("HTTP/1.1 200", at)) != std::string::npos) {
        ++answers;
        at += 12;
      }
      at = got.size() >= 12 ? got.size() - 11 : 0;
    }
  }
  const uint64_t grown = run.LogBytes() - before;
  // Logged whole, the burst takes more than 7.6 MB; limited, 50 lines of each kind and one
  // more per 10 s of the burst.
  EXPECT_LT(grown, uint64_t{256} << 10) << "the log grew by " << grown << " bytes";
  const std::string log = run.Log();
  EXPECT_NE(log.find("ОШИБКА!!!  подключения вебсокета GUI: websocket: request origin not allowed: http://aaa"),
            std::string::npos);
  EXPECT_NE(log.find("... (7615 байт)"), std::string::npos) << "a refused origin is cut";
  EXPECT_NE(log.find("Функция отдаст файл index.html клиенту"), std::string::npos);
  // The page still gets its socket.
  EXPECT_EQ(UpgradeStatus(port, {}, "GET", "/ws?token=" + token), 101);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(milliseconds(30000)), 0);
}

TEST_F(Startup, StoredRulesAreFreshForADayByTheExchangeClock) {
  const int64_t day = 86400000;
  ExchangeInfoCache cache;
  cache.RequestWeightMin = 1234;
  cache.SI["OLDUSDT"] = SIStruct{};
  cache.SI["OLDUSDT"].Symbol = "OLDUSDT";

  cache.LastUpdateTime = ex_.ServerTime() - day + 120000;  // two minutes short of a day old
  StoreCache(cache);
  {
    ProgramRun run(dir_.path(), "fresh", ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run), 0);
  }
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 0);

  cache.LastUpdateTime = ex_.ServerTime() - day - 1000;  // a second past the day
  StoreCache(cache);
  {
    ProgramRun run(dir_.path(), "stale", ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run), 0);
    EXPECT_TRUE(run.LogHas("      6000 Ограничение веса в минуту."));
  }
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 1);
  ExchangeInfoCache stored;
  ASSERT_TRUE(LoadCache(&stored).ok());
  EXPECT_EQ(stored.RequestWeightMin, 6000);
  EXPECT_EQ(stored.SI.count("OLDUSDT"), 0u);

  // A time no exchange sent (where a day added to it overflows), or one far past the exchange
  // clock, proves nothing: the rules are fetched again.
  int fetches = 1;
  for (int64_t made : {INT64_MAX, INT64_MAX - day / 2, ex_.ServerTime() + 2 * day, INT64_MIN}) {
    cache.LastUpdateTime = made;
    StoreCache(cache);
    ProgramRun run(dir_.path(), "wild" + std::to_string(fetches), ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run), 0);
    EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), ++fetches) << made;
    EXPECT_TRUE(run.LogHas("ОШИБКА!!!   Правила торговли в БД с неверным временем обновления " + std::to_string(made)))
        << made;
    ASSERT_TRUE(LoadCache(&stored).ok());
    EXPECT_EQ(stored.SI.count("OLDUSDT"), 0u) << made;
  }
}

TEST_F(Startup, OfflineUsesWhateverIsStored) {
  StoreOnline(false);
  {
    ProgramRun run(dir_.path(), "empty", ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run), 0);
    EXPECT_TRUE(run.LogHas("ОШИБКА!!!  (Отсутствие соединения) Правило ограничения веса в минуту не установлено. "
                           "Функция WeightBinance() - работать не будет"));
  }
  ExchangeInfoCache cache;
  cache.LastUpdateTime = 1;  // decades old
  cache.RequestWeightMin = 1200;
  cache.SI["BTCUSDT"].Symbol = "BTCUSDT";
  StoreCache(cache);
  {
    ProgramRun run(dir_.path(), "stored", ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run), 0);
    EXPECT_FALSE(run.LogHas("Правило ограничения веса в минуту не установлено")) << run.Log();
  }
  EXPECT_EQ(ex_.Hits("/api/v3/ping"), 0);
  EXPECT_EQ(ex_.Hits("/api/v3/time"), 0);
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 0);
}

TEST_F(Startup, UnusableExchangeReplyStoresNothing) {
  ex_.SetFault("/api/v3/exchangeInfo", FakeExchange::Fault::kHtml5xx);
  ex_.SetFault("/api/v3/time", FakeExchange::Fault::kNoServerTime);
  {
    ProgramRun run(dir_.path(), "faults", ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run), 0);
    EXPECT_TRUE(run.LogHas("Время не синхронизировано с сервером. Функция CurrentTimestamp() - работать не будет"));
    EXPECT_TRUE(run.LogHas("Правило ограничения веса в минуту не установлено"));
    EXPECT_EQ(TextOf(run.LogLines().back()), kFinalLine);
  }
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 1);
  ExchangeInfoCache cache;
  EXPECT_FALSE(LoadCache(&cache).ok());

  // The next start tries again and, with a sound reply, stores it.
  ex_.SetFault("/api/v3/exchangeInfo", FakeExchange::Fault::kNone);
  ex_.SetFault("/api/v3/time", FakeExchange::Fault::kNone);
  {
    ProgramRun run(dir_.path(), "healed", ex_, ip_);
    EXPECT_EQ(RunUntilSignal(run), 0);
  }
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 2);
  EXPECT_TRUE(LoadCache(&cache).ok());
}

TEST_F(Startup, UnhandledFailureIsLoggedBeforeTheFinalLine) {
  StoreOnline(false);
  ProgramRun run(dir_.path(), "crash", ex_, ip_, {" Отсутствуют ключи входа в аккаунт."});
  EXPECT_EQ(run.Wait(milliseconds(30000)), 1) << run.Log();
  std::vector<std::string> lines = run.LogLines();
  ASSERT_GE(lines.size(), 3u) << run.Log();
  EXPECT_EQ(TextOf(lines[lines.size() - 2]), "ОШИБКА!!! Аварийное завершение программы: injected failure") << run.Log();
  EXPECT_EQ(TextOf(lines.back()), kFinalLine);
  for (const auto& l : lines) EXPECT_NE(TextOf(l), kNormalEnd);
  EXPECT_EQ(run.Stdout().find("http://localhost:"), std::string::npos);
}

// A failure no one handles on another thread ends the process with the failure as the log's
// last line: nothing claims a normal end.
TEST_F(Startup, UnhandledFailureOnAnotherThreadDoesNotLogANormalEnd) {
  StoreOnline(false);
  ProgramRun run(dir_.path(), "crash", ex_, ip_, {"thread:Запуск сервер для GUI по адрессу"});
  EXPECT_EQ(run.Wait(milliseconds(30000)), 1) << run.Log();
  std::vector<std::string> lines = run.LogLines();
  ASSERT_GE(lines.size(), 2u) << run.Log();
  EXPECT_EQ(TextOf(lines.back()), "ОШИБКА!!! Аварийное завершение программы: injected failure") << run.Log();
  for (const auto& l : lines) {
    EXPECT_NE(TextOf(l), kNormalEnd);
    EXPECT_NE(TextOf(l), kFinalLine);
  }
}

// One program per working folder: a second copy ends at once, naming the folder and the copy that
// holds it, before it reads or writes anything; the first goes on. The lock is the system's: a
// killed holder keeps no later start out.
TEST_F(Startup, SecondCopyInTheSameFolderEndsAtOnceAndAKilledOneBlocksNothing) {
  StoreOnline(false);
  const std::string folder = fs::canonical(dir_.path()).string();
  const std::string refusal = "ОШИБКА!!! В рабочей папке " + folder + " уже работает программа (pid ";
  ProgramRun first(dir_.path(), "first", ex_, ip_);
  ASSERT_TRUE(first.WaitStdout("http://localhost:", milliseconds(60000))) << first.Log();
  {
    ProgramRun second(dir_.path(), "second", ex_, ip_);
    EXPECT_EQ(second.Wait(milliseconds(60000)), 1) << second.Log();
    second.WaitStdout("\n", milliseconds(60000));
    const std::string named = refusal + std::to_string(first.Pid()) + "). Эта копия завершается.";
    EXPECT_NE(second.Stdout().find(named), std::string::npos) << second.Stdout();
    EXPECT_EQ(second.Stdout().find("http://localhost:"), std::string::npos);
    EXPECT_TRUE(second.LogHas(named)) << second.Log();
    // It ended before start-up read a record.
    EXPECT_FALSE(second.LogHas("ключи входа в аккаунт")) << second.Log();
    EXPECT_FALSE(second.LogHas(kFinalLine));
  }
  first.WaitLog("Запуск сервер для GUI по адрессу", milliseconds(30000));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(milliseconds(60000)), 0) << first.Log();
  EXPECT_EQ(TextOf(first.LogLines().back()), kFinalLine);
  EXPECT_FALSE(first.LogHas("ОШИБКА!!! В рабочей папке")) << first.Log();

  {
    ProgramRun killed(dir_.path(), "killed", ex_, ip_);
    ASSERT_TRUE(killed.WaitStdout("http://localhost:", milliseconds(60000))) << killed.Log();
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(milliseconds(60000)), -1);
  }
  ProgramRun after(dir_.path(), "after", ex_, ip_);
  EXPECT_EQ(RunUntilSignal(after), 0) << after.Stdout() << after.Log();
  EXPECT_FALSE(after.LogHas("ОШИБКА!!! В рабочей папке")) << after.Log();
}

// In this process: the link-up notification runs InitAppConn again after start-up did.
TEST_F(Startup, SecondInitAppConnPingsAgainButNeitherResyncsNorRefetches) {
  ScopedChdir cd(dir_.path());
  UseFakeExchange(ex_);
  SetConnectBinanceMode(true);

  InitAppConn();
  EXPECT_TRUE(SymbolRulesPresent());
  EXPECT_EQ(GetRequestWeightMin(), 6000);
  int64_t now = CurrentTimestamp();
  EXPECT_GE(now, 1760000000000);
  EXPECT_LT(now, 1760000000000 + 600000);

  InitAppConn();
  EXPECT_EQ(ex_.Hits("/api/v3/ping"), 2);
  EXPECT_EQ(ex_.Hits("/api/v3/time"), 1);
  EXPECT_EQ(ex_.Hits("/api/v3/exchangeInfo"), 1);
  SIStruct eth;
  EXPECT_TRUE(GetSymbolRule("ETHUSDT", &eth));
  EXPECT_EQ(eth.MinNotional, 5.0);
  SetEndpoints(DefaultEndpoints());
}

}  // namespace

}  // namespace zentrova
