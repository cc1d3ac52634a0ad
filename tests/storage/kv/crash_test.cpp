// Crash safety: real processes killed in the middle of commits, and injected write faults
// (a failing write, short writes, a torn meta page). Every reopen must show the last
// committed state or the one before it, and Check must be clean.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "storage/kv/DB.h"
#include "storage/kv/Platform.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

const int P = int(::sysconf(_SC_PAGESIZE));

// The state after commit n: counter n, keys k0..k(n-1) with values depending on n, and a
// nested bucket that flips between inline and regular.
Status commitStep(kv::DB* db, uint64_t n) {
  return db->Update([&](kv::Tx& tx) {
    auto [b, st] = tx.CreateBucketIfNotExists("BucketDefault");
    if (!st.ok()) return st;
    auto v = b->Get("n");
    uint64_t cur = v ? std::stoull(std::string(*v)) : 0;
    if (cur + 1 != n) return Status::Error("unexpected counter");
    if (Status s = b->Put("n", std::to_string(n)); !s.ok()) return s;
    if (Status s = b->Put(std::string("k") + std::to_string(n - 1), std::string(50 + (n * 37) % 700, char('a' + n % 26))); !s.ok())
      return s;
    if (n % 5 == 0) b->Delete(std::string("k") + std::to_string(n / 2)).IgnoreError();
    auto [nb, st2] = b->CreateBucketIfNotExists("nested");
    if (!st2.ok()) return st2;
    return nb->Put("big", std::string(n % 2 ? 2000 : 10, 'n'));
  });
}

// Reads the counter and verifies the whole state it implies; -1 when inconsistent.
int64_t verifyState(kv::DB* db, std::string* why) {
  int64_t n = -1;
  Status st = db->View([&](kv::Tx& tx) {
    for (const auto& e : tx.Check()) {
      *why += e + "\n";
      return Status::Error("check");
    }
    kv::Bucket* b = tx.Bucket("BucketDefault");
    if (b == nullptr) {
      n = 0;
      return Status::OK();
    }
    uint64_t c = std::stoull(std::string(*b->Get("n")));
    for (uint64_t i = 1; i <= c; i++) {
      // Commit j (a multiple of 5) deleted k(j/2): j is 2(i-1) or 2(i-1)+1.
      bool deleted = false;
      for (uint64_t j : {2 * (i - 1), 2 * (i - 1) + 1})
        if (j >= 5 && j <= c && j % 5 == 0) deleted = true;
      auto v = b->Get(std::string("k") + std::to_string(i - 1));
      if (deleted) {
        if (v) *why += "deleted key present\n";
        continue;
      }
      if (!v || *v != std::string(50 + (i * 37) % 700, char('a' + i % 26))) *why += std::string("key k") + std::to_string(i - 1) + "\n";
    }
    if (b->Get(std::string("k") + std::to_string(c))) *why += "key of a later commit\n";
    auto big = b->GetBucket("nested")->Get("big");
    if (!big || big->size() != (c % 2 ? 2000u : 10u)) *why += "nested value\n";
    n = int64_t(c);
    return Status::OK();
  });
  if (!st.ok() || !why->empty()) return -1;
  return n;
}

// Every other child is killed only after it reported a commit, so the state moves on in at
// least those rounds however slow the machine; the others die at any moment, opening included.
// The rounds go on until enough kills and commits were seen, or a deadline has passed.
TEST(KvCrash, KilledWritersLeaveTheLastOrPreviousCommit) {
  TempDir dir;
  std::string path = dir.str() + "/crash.db";
  std::mt19937 rng(7);
  uint64_t committed = 0;  // the newest state the parent knows was committed
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int rounds = 0;
  int afterCommit = 0;  // rounds killed after the child had committed
  while (rounds < 100 || committed < 200) {
    if (rounds >= 20 && std::chrono::steady_clock::now() >= deadline) break;
    const bool waitForCommit = rounds % 2 == 1;
    rounds++;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::unique_ptr<kv::DB> db;
      if (!kv::DB::Open(path, 0644, nullptr, &db).ok()) ::_exit(2);
      std::string why;
      int64_t n = verifyState(db.get(), &why);
      if (n < 0) ::_exit(3);
      for (uint64_t i = uint64_t(n) + 1;; i++) {
        if (!commitStep(db.get(), i).ok()) ::_exit(4);
        // Reported only after Update returned: the parent may see one commit more.
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
    ::close(fds[1]);
    uint64_t v;
    if (waitForCommit) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no commit within a minute";
      ASSERT_EQ(::read(fds[0], &v, sizeof v), ssize_t(sizeof v));
      ASSERT_GT(v, committed);
      committed = v;
      afterCommit++;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 15000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &v, sizeof v) == sizeof v) committed = v;
    ::close(fds[0]);

    auto db = kvtest::MustOpen(path);
    ASSERT_TRUE(db);
    std::string why;
    int64_t n = verifyState(db.get(), &why);
    ASSERT_GE(n, 0) << why;
    ASSERT_TRUE(uint64_t(n) == committed || uint64_t(n) == committed + 1) << n << " vs " << committed;
    committed = uint64_t(n);
  }
  // Each round that waited for a report moved the state on by at least one commit.
  EXPECT_GE(committed, uint64_t(afterCommit));
  std::printf("%d rounds, %llu commits\n", rounds, static_cast<unsigned long long>(committed));
}

// Fails or tears chosen writes to the database file.
class FaultEnv : public EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(RealEnv()) {}
  enum class Mode { kNone, kFailNth, kShort, kTornMeta };
  Mode mode = Mode::kNone;
  int nth = 0;  // kFailNth: the nth write (from 1) fails
  int writes = 0;

  Status WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) override {
    writes++;
    switch (mode) {
      case Mode::kNone:
        break;
      case Mode::kFailNth:
        if (writes == nth) return Status::IOError("write: injected failure");
        break;
      case Mode::kShort:
        if (n > 1) n = 1 + n / 3;  // the engine must loop until all is written
        break;
      case Mode::kTornMeta:
        if (n == size_t(P) && (off == 0 || off == P)) {
          // Only the start of the meta page reaches the file, then the write fails.
          size_t w = 0;
          EnvWrapper::WriteAt(fd, buf, 40, off, &w).IgnoreError();
          return Status::IOError("write: torn");
        }
        break;
    }
    return EnvWrapper::WriteAt(fd, buf, n, off, written);
  }
};

TEST(KvCrash, WriteFaultsKeepThePreviousState) {
  for (int nth = 1; nth <= 6; nth++) {
    for (FaultEnv::Mode mode : {FaultEnv::Mode::kFailNth, FaultEnv::Mode::kTornMeta, FaultEnv::Mode::kShort}) {
      SCOPED_TRACE(::testing::Message() << "nth " << nth << " mode " << int(mode));
      TempDir dir;
      std::string path = dir.str() + "/f.db";
      FaultEnv env;
      kv::Options o;
      o.env = &env;
      auto db = kvtest::MustOpen(path, &o);
      for (uint64_t i = 1; i <= 10; i++) ASSERT_TRUE(commitStep(db.get(), i).ok());
      env.writes = 0;
      env.mode = mode;
      env.nth = nth;
      Status st = commitStep(db.get(), 11);
      env.mode = FaultEnv::Mode::kNone;
      std::string why;
      if (mode == FaultEnv::Mode::kShort) {
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(verifyState(db.get(), &why), 11) << why;
        continue;
      }
      if (mode == FaultEnv::Mode::kFailNth && nth > env.writes) {
        ASSERT_TRUE(st.ok());  // fewer writes than nth: nothing failed
        continue;
      }
      ASSERT_FALSE(st.ok());
      // In the same handle, and after a reopen, the previous state is current.
      EXPECT_EQ(verifyState(db.get(), &why), 10) << why;
      ASSERT_TRUE(commitStep(db.get(), 11).ok());
      EXPECT_EQ(verifyState(db.get(), &why), 11) << why;
      db->Close().IgnoreError();
      auto again = kvtest::MustOpen(path);
      EXPECT_EQ(verifyState(again.get(), &why), 11) << why;
    }
  }
}

// A commit of thousands of keys writes its pages while it builds them, before the free list
// and the meta: a write that fails there leaves the previous state, and the same commit then
// goes through.
TEST(KvCrash, WriteFaultsInALargeCommitKeepThePreviousState) {
  auto bulk = [](kv::DB* db) {
    return db->Update([](kv::Tx& tx) {
      auto [b, st] = tx.CreateBucket("bulk");
      if (!st.ok()) return st;
      for (int i = 0; i < 6000; i++) {
        char k[16];
        std::snprintf(k, sizeof k, "b%08d", i);
        if (Status s = b->Put(k, std::string(120, char('a' + i % 26))); !s.ok()) return s;
      }
      return Status::OK();
    });
  };
  auto bulkKeys = [](kv::DB* db) {
    size_t n = 0;
    Status st = db->View([&](kv::Tx& tx) {
      kv::Bucket* b = tx.Bucket("bulk");
      if (b == nullptr) return Status::OK();
      return b->ForEach([&](std::string_view, std::optional<std::string_view> v) {
        if (v && *v == std::string(120, char('a' + n % 26))) n++;
        return Status::OK();
      });
    });
    EXPECT_TRUE(st.ok()) << st.message();
    return n;
  };
  int clean = 0;  // writes of the commit without faults
  for (int nth = 1; clean == 0 || nth <= clean; nth++) {
    SCOPED_TRACE(::testing::Message() << "nth " << nth);
    TempDir dir;
    std::string path = dir.str() + "/bulk.db";
    FaultEnv env;
    kv::Options o;
    o.env = &env;
    auto db = kvtest::MustOpen(path, &o);
    for (uint64_t i = 1; i <= 3; i++) ASSERT_TRUE(commitStep(db.get(), i).ok());
    env.writes = 0;
    if (clean == 0) {
      ASSERT_TRUE(bulk(db.get()).ok());
      clean = env.writes;
      // The pages go out in several writes before the last ones of the commit.
      ASSERT_GT(clean, 4);
      continue;
    }
    env.mode = FaultEnv::Mode::kFailNth;
    env.nth = nth;
    EXPECT_FALSE(bulk(db.get()).ok());
    env.mode = FaultEnv::Mode::kNone;
    std::string why;
    EXPECT_EQ(verifyState(db.get(), &why), 3) << why;
    EXPECT_EQ(bulkKeys(db.get()), 0u);
    ASSERT_TRUE(bulk(db.get()).ok());
    db->Close().IgnoreError();
    auto again = kvtest::MustOpen(path);
    EXPECT_EQ(verifyState(again.get(), &why), 3) << why;
    EXPECT_EQ(bulkKeys(again.get()), 6000u);
  }
}

TEST(KvCrash, TornMetaOnDiskFallsBackAfterReopen) {
  TempDir dir;
  std::string path = dir.str() + "/torn.db";
  FaultEnv env;
  kv::Options o;
  o.env = &env;
  {
    auto db = kvtest::MustOpen(path, &o);
    for (uint64_t i = 1; i <= 4; i++) ASSERT_TRUE(commitStep(db.get(), i).ok());
    env.mode = FaultEnv::Mode::kTornMeta;
    EXPECT_FALSE(commitStep(db.get(), 5).ok());
    env.mode = FaultEnv::Mode::kNone;
  }
  auto db = kvtest::MustOpen(path);
  std::string why;
  EXPECT_EQ(verifyState(db.get(), &why), 4) << why;
}

}  // namespace

}  // namespace zentrova
