// Many threads and processes on the same and on different databases at once; compaction
// against running operations. Paths are absolute where threads are involved.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/BD.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

using namespace std::chrono_literals;

// Reads the default bucket into a map, so the size checks of the tests count distinct keys. A
// failed load is reported here and the test goes on with whatever was filled in.
std::map<std::string, std::string> Dump(const std::string& path) {
  std::vector<std::string> k, v;
  Status st = DBLoadIntervalRaw(path, kBucketDefault, std::nullopt, "Key-Value", std::nullopt, &k, &v);
  EXPECT_TRUE(st.ok()) << st.message();
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < k.size(); ++i) m[k[i]] = v[i];
  return m;
}

// The dash keeps numbers apart: worker 1 with i 11 gives w1-11, worker 11 with i 1 gives w11-1.
std::string Key(int worker, int i) { return std::string("w") + std::to_string(worker) + std::string("-") + std::to_string(i); }
// The letter names the writer, and length and tail depend on i: Val(1, 3) is 203 times 'b'
// followed by "3". A value stored under a wrong key therefore differs from the expected one.
std::string Val(int worker, int i) { return std::string(200 + i % 50, static_cast<char>('a' + worker % 26)) + std::to_string(i); }

TEST(BDConcurrency, ThreadsOnSameAndDifferentFiles) {
  TempDir dir("bdthreads");
  const std::string shared = dir.str() + "/shared.db";
  std::vector<std::string> own;
  constexpr int kThreads = 8, kOps = 24;
  // Filled before the first thread starts. The threads hold references into this vector, and a
  // later push_back could move its strings.
  for (int t = 0; t < kThreads; ++t) own.push_back(dir.str() + std::string("/own") + std::to_string(t) + ".db");
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be captured by
    // reference since the threads are joined before it goes out of scope.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const std::string& path = i % 2 ? shared : own[t];
        if (!DBSavePackRaw(path, kBucketDefault, {Key(t, i)}, {Val(t, i)}).ok()) ++failures;
        std::vector<std::string> v;
        // ok() is tested first, so at(0) is reached only after a successful load. Nobody else
        // writes this key, so the value just saved must come back.
        if (!DBLoadPackRaw(path, kBucketDefault, {Key(t, i)}, &v).ok() || v.at(0) != Val(t, i)) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = Dump(shared);
  // Odd i go to the shared file: 8 threads * 24 / 2 = 96 records, and 12 in each own file.
  EXPECT_EQ(s.size(), static_cast<size_t>(kThreads * kOps / 2));
  for (int t = 0; t < kThreads; ++t) {
    auto o = Dump(own[t]);
    EXPECT_EQ(o.size(), static_cast<size_t>(kOps / 2));
    // operator[] inserts an empty string for a missing key, which never equals Val, so a lost
    // record fails here. It also grows the map, so the sizes are compared first.
    for (int i = 0; i < kOps; ++i) EXPECT_EQ((i % 2 ? s : o)[Key(t, i)], Val(t, i));
  }
}

// Processes share no DBMutex: only the engine's lock file keeps them apart.
TEST(BDConcurrency, ProcessesOnSameAndDifferentFiles) {
  TempDir dir("bdprocs");
  const std::string shared = dir.str() + "/shared.db";
  constexpr int kProcs = 4, kOps = 24;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string own = dir.str() + std::string("/own") + std::to_string(p) + ".db";
      for (int i = 0; i < kOps; ++i) {
        const std::string& path = i % 2 ? shared : own;
        // _exit ends the child without running destructors or exit handlers copied from the
        // parent. Code 1 is a failed save, 2 a failed or wrong read.
        if (!DBSavePackRaw(path, kBucketDefault, {Key(p, i)}, {Val(p, i)}).ok()) _exit(1);
        std::vector<std::string> v;
        if (!DBLoadPackRaw(path, kBucketDefault, {Key(p, i)}, &v).ok() || v.at(0) != Val(p, i)) _exit(2);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails too. The raw status is printed, so on Linux exit code 2
    // shows as 512.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto s = Dump(shared);
  EXPECT_EQ(s.size(), static_cast<size_t>(kProcs * kOps / 2));
  for (int p = 0; p < kProcs; ++p) {
    auto o = Dump(dir.str() + std::string("/own") + std::to_string(p) + ".db");
    EXPECT_EQ(o.size(), static_cast<size_t>(kOps / 2));
    for (int i = 0; i < kOps; ++i) EXPECT_EQ((i % 2 ? s : o)[Key(p, i)], Val(p, i));
  }
}

// Compaction replaces the file; writers in other processes that were waiting for its lock
// must write into the new file, not the replaced one.
TEST(BDConcurrency, ProcessesSaveWhileAnotherCompacts) {
  TempDir dir("bdproccompact");
  const std::string path = dir.str() + "/NN.db";
  // The parent may compact before any child has saved, and compaction fails on a missing file. The
  // seed also accounts for the 1 in the final count.
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {"seed"}, {"v"}).ok());
  constexpr int kProcs = 3, kOps = 15;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kOps; ++i) {
        if (!DBSavePackRaw(path, kBucketDefault, {Key(p, i)}, {Val(p, i)}).ok()) _exit(1);
        usleep(3000);  // let the compactions in between
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  int compactions = 0;
  size_t done = 0;
  // done starts below the number of children, so at least one compaction runs, and they repeat
  // until every child has ended.
  while (done < pids.size()) {
    EXPECT_TRUE(Defragmentation(path).ok());
    ++compactions;
    done = 0;
    // Counted afresh each round. With WNOHANG waitpid gives 0 for a running child, its pid once
    // when it is reaped and -1 from then on, so a child reaped in an earlier round still counts.
    for (pid_t pid : pids) done += waitpid(pid, nullptr, WNOHANG) != 0 || kill(pid, 0) != 0;
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  EXPECT_GE(compactions, 1);
  auto all = Dump(path);
  // The seed and 3 * 15 saves: 46 records. A child that stopped early shows up as missing keys.
  EXPECT_EQ(all.size(), 1u + kProcs * kOps);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kOps; ++i) EXPECT_EQ(all[Key(p, i)], Val(p, i)) << p << " " << i;
}

TEST(BDConcurrency, CompactionWaitsForOperationsAndTheyWaitForIt) {
  TempDir dir("bdcompact");
  const std::string path = dir.str() + "/NN.db";
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {"k"}, {"v"}).ok());

  // A running operation (shared holder) keeps compaction out.
  DBMutex.lock_shared();
  // Keep EXPECT, not ASSERT, while DBMutex is held: an early return would leave it locked, and the
  // future's destructor would wait for a task that cannot finish.
  auto compaction = std::async(std::launch::async, [&] { return Defragmentation(path); });
  // A timeout is the wanted result. A slow machine cannot fail this check, only a compaction that
  // finishes within 200 ms despite the lock.
  EXPECT_EQ(compaction.wait_for(200ms), std::future_status::timeout);
  DBMutex.unlock_shared();
  EXPECT_TRUE(compaction.get().ok());

  // A compaction (exclusive holder) keeps operations out.
  DBMutex.lock();
  auto save = std::async(std::launch::async, [&] { return DBSavePackRaw(path, kBucketDefault, {"k2"}, {"v2"}); });
  EXPECT_EQ(save.wait_for(200ms), std::future_status::timeout);
  DBMutex.unlock();
  EXPECT_TRUE(save.get().ok());

  // Writers running while compactions come and go lose nothing.
  std::atomic<bool> stop{false};
  // Shared by the writers and the compactor, and read once all of them are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (!DBSavePackRaw(path, kBucketDefault, {Key(t, i)}, {Val(t, i)}).ok()) ++failures;
      }
    });
  }
  std::thread compactor([&] {
    while (!stop) {
      if (!Defragmentation(path).ok()) ++failures;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Writers are joined first so that compactions go on for as long as any save runs; stop must be
  // set before the compactor is joined, or its loop would not end.
  for (auto& w : writers) w.join();
  stop = true;
  compactor.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = Dump(path);
  // k and k2 from the steps above plus 4 * 15 = 60 writer records.
  EXPECT_EQ(all.size(), 2u + 4 * 15);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 15; ++i) EXPECT_EQ(all[Key(t, i)], Val(t, i));
}

}  // namespace

}  // namespace zentrova
