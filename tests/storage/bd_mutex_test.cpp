#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/BDMutex.h"

namespace zentrova {

namespace {

using namespace std::chrono_literals;

// A writer that queues behind readers goes before readers that arrive after it, even when
// readers keep the lock busy without a break.
TEST(BDMutex, WaitingWriterIsNotStarvedByNewReaders) {
  BDRWMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> readsAfterWriterQueued{0};
  std::atomic<bool> writerQueued{false};
  std::atomic<bool> writerDone{false};

  std::atomic<int> readersIn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop) {
        std::shared_lock<BDRWMutex> l(mu);
        if (!counted) {
          ++readersIn;
          counted = true;
        }
        if (writerQueued && !writerDone) ++readsAfterWriterQueued;
        std::this_thread::sleep_for(1ms);  // overlapping readers: never a moment without one
      }
    });
  }
  // Every reader at work before the writer comes.
  for (auto until = std::chrono::steady_clock::now() + 60s; readersIn < 4 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(readersIn.load(), 4);
  std::thread writer([&] {
    writerQueued = true;
    std::unique_lock<BDRWMutex> l(mu);
    writerDone = true;
  });
  // Without writer preference the writer would wait for as long as the readers run.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!writerDone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(writerDone.load());
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  // Only readers that had the lock already (or raced the flag) got in; at most one per thread.
  EXPECT_LE(readsAfterWriterQueued.load(), 8);
}

TEST(BDMutex, ExclusiveExcludesEveryone) {
  BDRWMutex mu;
  int64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 2000; ++k) {
        if ((k + i) % 4 == 0) {
          std::unique_lock<BDRWMutex> l(mu);
          if (inside.fetch_add(1) != 0) overlap = true;
          ++counter;
          inside.fetch_sub(1);
        } else {
          std::shared_lock<BDRWMutex> l(mu);
          (void)counter;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 8 * 500);
}

TEST(BDMutex, TryLockRespectsHoldersAndWaiters) {
  BDRWMutex mu;
  mu.lock_shared();
  EXPECT_FALSE(mu.try_lock());
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  std::thread w([&] { mu.lock(); mu.unlock(); });
  // Once the writer queues, new shared attempts fail.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && mu.try_lock_shared();) {
    mu.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock_shared();
  w.join();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

}  // namespace

}  // namespace zentrova
