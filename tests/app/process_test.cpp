// The named-process cancel registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/Process.h"

namespace zentrova {

namespace {

TEST(CancelRegistry, FlagsFollowStartAndStop) {
  InitProcessCancelFlags();
  EXPECT_FALSE(ProcessCancelCheck("never seen"));

  // A stop before any start is not kept (the start would clear it anyway); a stop after the
  // start stays until the next start.
  EXPECT_FALSE(ProcessStop("Bot"));
  EXPECT_FALSE(ProcessCancelCheck("Bot"));
  ProcessStart("Bot");
  EXPECT_FALSE(ProcessCancelCheck("Bot"));
  EXPECT_TRUE(ProcessStop("Bot"));
  EXPECT_TRUE(ProcessCancelCheck("Bot"));
  ProcessStart("Bot");
  EXPECT_FALSE(ProcessCancelCheck("Bot"));

  // Names are separate entries, compared as exact texts.
  ProcessStart("TraineNNalpha");
  ProcessStart("TestingNNalpha");
  ProcessStop("TraineNNalpha");
  EXPECT_TRUE(ProcessCancelCheck("TraineNNalpha"));
  EXPECT_FALSE(ProcessCancelCheck("TestingNNalpha"));
  EXPECT_FALSE(ProcessCancelCheck("TraineNNAlpha"));
  EXPECT_FALSE(ProcessCancelCheck("Bot"));

  // A second stop stays a stop; start-up's table is empty again.
  ProcessStop("TraineNNalpha");
  EXPECT_TRUE(ProcessCancelCheck("TraineNNalpha"));
  InitProcessCancelFlags();
  EXPECT_FALSE(ProcessCancelCheck("TraineNNalpha"));
}

TEST(CancelRegistry, JobSeesStopAtItsNextPoll) {
  InitProcessCancelFlags();
  ProcessStart("TraineNNbeta");
  std::atomic<int> polls{0};
  std::thread job([&] {
    while (!ProcessCancelCheck("TraineNNbeta")) {
      ++polls;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i)
    others.emplace_back([i] {
      for (int k = 0; k < 1000; ++k) {
        ProcessStart("Other" + std::to_string(i));
        ProcessCancelCheck("Other" + std::to_string(i));
      }
    });
  for (auto& t : others) t.join();
  ProcessStop("TraineNNbeta");
  job.join();
  EXPECT_TRUE(ProcessCancelCheck("TraineNNbeta"));
}

}  // namespace

}  // namespace zentrova
