// The bot killed around order placement and restarted against the same exchange: as the
// exchange has placed an order and not yet answered, as the bot has the answer and has not yet
// saved, and as it begins a placement. The kills follow what the bot has reached (its markers,
// the exchange's requests), never the time, so they land there on any machine. After each, the
// exchange's orders and the bot's books are the same set, none placed twice, and the amounts
// the bot holds in orders are what the exchange holds locked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/exchange/adapter_fixture.h"

namespace zentrova {

namespace {

class Crash : public SignedApiTest {
 protected:
  pid_t Spawn(const std::string& mode, int* out_fd) {
    const std::string port = std::to_string(ex_.port()), now = std::to_string(ex_.ServerTime());
    const std::string dir = dir_.path().string();
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(fds[0]);
      setenv("ZB_KEY", kTestKey.c_str(), 1);
      setenv("ZB_SECRET", kTestSecret.c_str(), 1);
      execl(ZB_CRASH_CHILD, ZB_CRASH_CHILD, port.c_str(), ex_.ca_file().c_str(), dir.c_str(), now.c_str(),
            mode.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    *out_fd = fds[0];
    return pid;
  }
  // Runs mode to its end; its standard output.
  std::string Run(const std::string& mode) {
    int fd = -1;
    pid_t pid = Spawn(mode, &fd);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << " " << status;
    return out;
  }
};

// Where the kill lands: as the exchange has placed the order and not yet answered, as the bot
// has the answer and has not yet saved it, as the bot begins the placement.
enum class Kill { kPlacedUnanswered, kAnsweredUnsaved, kPlacing };

// Each kind's rounds in shards, each a test of its own: a round starts two processes, which on a
// starved core take seconds each.
constexpr int kShards = 4;
class CrashAround : public Crash, public ::testing::WithParamInterface<std::tuple<Kill, int>> {};

// Rounds of each kind of kill (three kinds: 200 in all), shared by its shards.
constexpr int kRounds = 67;

TEST_P(CrashAround, KilledAroundPlacementLosesNoOrderAndPlacesNoneTwice) {
  const auto [kind, shard] = GetParam();
  FakeExchange::Account acc;
  acc.balances = {{"ETH", "1.00000000", "0.00000000"}, {"USDT", "10000.00000000", "0.00000000"}};
  ex_.SetAccount(acc);
  Run("init");
  std::atomic<pid_t> target{0};
  std::atomic<int> placedInRound{0}, killAtPlacement{0};
  ex_.SetSignedReplyFilter([&](const FakeRequest& req, FakeResponse& r) {
    if (req.method != "POST" || req.path != "/api/v3/order" || r.status != 200) return;
    if (++placedInRound != killAtPlacement.load()) return;
    // The child's id is stored just after the fork; this waits only for that.
    pid_t pid = 0;
    for (int i = 0; i < 30000 && (pid = target.load()) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (pid > 0) kill(pid, SIGKILL);
  });
  std::mt19937 rng(7 + shard);
  for (int round = shard; round < kRounds; round += kShards) {
    SCOPED_TRACE(round);
    const int nth = 1 + static_cast<int>(rng() % 3);  // the placement of this run it lands around
    placedInRound = 0;
    killAtPlacement = kind == Kill::kPlacedUnanswered ? nth : 0;
    int fd = -1;
    pid_t pid = Spawn("trade", &fd);
    target = pid;
    // Until the child ends: the reply filter kills it, or a marker here does. One that begins
    // placement after placement with none reaching the exchange is killed and fails.
    FILE* markers = fdopen(fd, "r");
    int begun = 0, answered = 0;
    for (char line[64]; fgets(line, sizeof line, markers);) {
      const std::string m(line);
      if (m == "TRADE\n") ++begun;
      if (m == "TRADED\n") ++answered;
      if ((kind == Kill::kPlacing && begun == nth) || (kind == Kill::kAnsweredUnsaved && answered == nth) ||
          begun > nth + 20) {
        kill(pid, SIGKILL);
        break;
      }
    }
    killAtPlacement = 0;
    target = 0;
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(markers);
    ASSERT_LE(begun, nth + 20) << "no placement reached the exchange";
    const int reached = kind == Kill::kPlacing ? begun : kind == Kill::kAnsweredUnsaved ? answered : placedInRound.load();
    EXPECT_GE(reached, nth) << "the kill landed before the placement it was meant for";
    std::istringstream in(Run("resume"));
    std::string word;
    size_t pending = 99;
    double bCur = 0, bIn = 0, qCur = 0, qIn = 0;
    std::multiset<int64_t> books;
    while (in >> word) {
      if (word == "PENDING") in >> pending;
      if (word == "WALLET") in >> bCur >> bIn >> qCur >> qIn;
      if (word == "ORDERS")
        for (int64_t id; in >> id;) books.insert(id);
    }
    EXPECT_EQ(pending, 0u);
    std::multiset<int64_t> placed;
    for (const auto& o : ex_.PlacedOrders()) placed.insert(o.id);
    if (books != placed) {
      std::ostringstream diff;
      for (int64_t id : books)
        if (books.count(id) != placed.count(id)) diff << " books:" << id << "x" << books.count(id);
      for (int64_t id : placed)
        if (books.count(id) != placed.count(id)) diff << " exchange:" << id << "x" << placed.count(id);
      FAIL() << "the bot's books and the exchange's orders differ:" << diff.str();
    }
    // Nothing fills: what the bot holds in orders is what the exchange locked, and nothing is lost.
    double ethLocked = 0, usdtLocked = 0;
    for (const auto& b : ex_.account().balances) {
      if (b.asset == "ETH") ethLocked = std::stod(b.locked);
      if (b.asset == "USDT") usdtLocked = std::stod(b.locked);
    }
    EXPECT_NEAR(bIn, ethLocked, 1e-8);
    EXPECT_NEAR(qIn, usdtLocked, 1e-8);
    EXPECT_NEAR(bCur + bIn, 1, 1e-8);
    EXPECT_NEAR(qCur + qIn, 10000, 1e-8);
    if (HasFailure()) break;
  }
  ex_.SetSignedReplyFilter(nullptr);
  EXPECT_FALSE(ex_.PlacedOrders().empty());  // the kills did land around placements
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashAround,
                         ::testing::Combine(::testing::Values(Kill::kPlacedUnanswered, Kill::kAnsweredUnsaved,
                                                              Kill::kPlacing),
                                            ::testing::Range(0, kShards)),
                         [](const auto& info) {
                           const Kill kind = std::get<0>(info.param);
                           const std::string name = kind == Kill::kPlacedUnanswered ? "PlacedUnanswered"
                                                    : kind == Kill::kAnsweredUnsaved ? "AnsweredUnsaved"
                                                                                     : "Placing";
                           return name + "_" + std::to_string(std::get<1>(info.param) + 1);
                         });

}  // namespace

}  // namespace zentrova
