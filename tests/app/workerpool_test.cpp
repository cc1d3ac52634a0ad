// The worker pool: every worker joined on every way out, a worker's exception the job's error
// with its own text, the job's stop run once, and one failing job leaving the others be.

#include "app/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/Channel.h"
#include "app/Task.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WorkerFault.h"

namespace zentrova {

namespace {

// A job of the pools' usual shape: workers take numbers from a channel until it is closed and
// sum them; the stop closes it. fail_at: the number on which a worker throws (-1: none).
struct SumJob {
  explicit SumJob(int64_t fail_at = -1) : fail_at(fail_at) {}
  Status Run(int64_t workers, int64_t items, Env* env = nullptr) {
    WorkerPool pool([this] { work.Close(); }, env);
    Status st = pool.Start("SumWorker", workers, [this](int64_t) {
      while (auto v = work.Receive()) {
        if (*v == fail_at) throw std::runtime_error("bad item " + std::to_string(*v));
        sum.fetch_add(*v);
        done.fetch_add(1);
      }
    });
    if (!st.ok()) return st;
    for (int64_t i = 0; i < items; ++i)
      if (!work.Send(i)) break;  // closed: a worker failed
    work.Close();
    return pool.Join();
  }
  const int64_t fail_at;
  Channel<int64_t> work{4};
  std::atomic<int64_t> sum{0}, done{0};
};

TEST(WorkerPoolTest, EveryWorkerRunsAndJoinSaysOk) {
  SumJob job;
  ASSERT_TRUE(job.Run(3, 1000).ok());
  EXPECT_EQ(job.sum.load(), 999 * 1000 / 2);
}

// The failure ends its own job with the worker's text, and only that job: another job running
// at the same time gets all its work done.
TEST(WorkerPoolTest, AThrowingWorkerEndsOnlyItsJobWithItsError) {
  SumJob failing(500), other;
  Status other_status;
  std::atomic<bool> other_done{false};
  WorkerPool others;
  ASSERT_TRUE(others.Start("OtherJob", [&] {
    other_status = other.Run(2, 20000);
    other_done.store(true);
  }).ok());
  const Status st = failing.Run(3, 100000);
  EXPECT_EQ(st.message(), "SumWorker: bad item 500");
  EXPECT_LT(failing.done.load(), 100000);
  ASSERT_TRUE(others.Join().ok());
  EXPECT_TRUE(other_done.load());
  EXPECT_TRUE(other_status.ok());
  EXPECT_EQ(other.done.load(), 20000);
}

// A worker out of memory before any work (the tests' fault) is the same kind of error.
TEST(WorkerPoolTest, AWorkerOutOfMemorySaysSo) {
  WorkerFault fault("SumWorker", 2);
  SumJob job;
  EXPECT_EQ(job.Run(3, 1000).message(), "SumWorker: std::bad_alloc");
  EXPECT_TRUE(fault.failed());
}

// An early return leaves no worker behind: the destructor stops the job and waits for all.
TEST(WorkerPoolTest, LeavingTheScopeStopsAndJoinsEveryWorker) {
  Channel<int> never;
  std::atomic<int> ended{0};
  {
    WorkerPool pool([&] { never.Close(); });
    ASSERT_TRUE(pool.Start("Waiter", 4, [&](int64_t) {
      (void)never.Receive();
      ended.fetch_add(1);
    }).ok());
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(WorkerPoolTest, TheStopRunsOnceForManyFailures) {
  std::atomic<int> stops{0};
  WorkerPool pool([&] { stops.fetch_add(1); });
  ASSERT_TRUE(pool.Start("Thrower", 5, [](int64_t k) { throw std::logic_error("worker " + std::to_string(k)); }).ok());
  const Status st = pool.Join();
  EXPECT_EQ(st.message().rfind("Thrower: worker ", 0), 0u) << st.message();
  pool.Stop();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(pool.failed());
}

TEST(WorkerPoolTest, SomethingNotAnExceptionIsAnErrorToo) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Start("Odd", [] { throw 42; }).ok());
  EXPECT_EQ(pool.Join().message(), "Odd: unknown exception");
}

// A thread that cannot be made: the error names the worker, the ones started are stopped and
// joined, and the job's stop is what releases them.
TEST(WorkerPoolTest, AThreadThatCannotBeMadeIsTheJobsError) {
  NoThreadEnv env("Late");
  Channel<int> never;
  std::atomic<int> ended{0};
  Status st;
  {
    WorkerPool pool([&] { never.Close(); }, &env);
    ASSERT_TRUE(pool.Start("Early", [&] {
      (void)never.Receive();
      ended.fetch_add(1);
    }).ok());
    st = pool.Start("Late", [] {});
  }
  EXPECT_EQ(st.message(), "Late: Resource temporarily unavailable");
  EXPECT_EQ(ended.load(), 1);
}

TEST(WorkerPoolTest, ATaskThatCannotStartIsLoggedAndNeverRuns) {
  NoThreadEnv env("Refused");
  ScopedEnv scoped(&env);
  LogCapture log;
  bool ran = false;
  EXPECT_FALSE(StartTask("Refused", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Не удалось запустить задачу: Resource temporarily unavailable"));
}

}  // namespace

}  // namespace zentrova
