#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/Channel.h"
#include "app/Log.h"
#include "tests/support/LogCapture.h"

TEST(Channel, BoundedTrySendDropsWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, RendezvousSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseWakesEveryone) {
  Channel<int> ch(0);
  std::thread r([&] { EXPECT_FALSE(ch.Receive().has_value()); });
  std::thread s([&] {
    Channel<int> other(1);
    other.Send(1);
    EXPECT_FALSE(other.TrySend(2));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  r.join();
  s.join();
  EXPECT_FALSE(ch.Send(1));
}

TEST(Log, LineFormat) {
  LogCapture cap;
  LOG("проверка {}", 42);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // hh:mm:ss channel_test.cpp:NN: text
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d channel_test\.cpp:\d+: проверка 42\n)")));
}
