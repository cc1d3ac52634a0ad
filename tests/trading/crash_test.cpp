// The bot killed at random moments around order placement and restarted against the same
// exchange: the exchange's orders and the bot's books are the same set, none placed twice, and
// the amounts the bot holds in orders are what the exchange holds locked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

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

TEST_F(Crash, KilledAroundPlacementLosesNoOrderAndPlacesNoneTwice) {
  FakeExchange::Account acc;
  acc.balances = {{"ETH", "1.00000000", "0.00000000"}, {"USDT", "10000.00000000", "0.00000000"}};
  ex_.SetAccount(acc);
  Run("init");
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    int fd = -1;
    pid_t pid = Spawn("trade", &fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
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
    if (HasFailure()) return;
  }
  EXPECT_FALSE(ex_.PlacedOrders().empty());  // the kills did land around placements
}

}  // namespace

}  // namespace zentrova
