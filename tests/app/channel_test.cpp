#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "app/Channel.h"
#include "app/Log.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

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
  std::atomic<bool> sent{false}, receiving{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    EXPECT_TRUE(receiving.load()) << "the send returned before anyone received";
    sent = true;
  });
  // The value is seen only once the sender has let go of the lock, which it does in its wait.
  WaitFor([&] { return ch.Size() != 0; }, std::chrono::seconds(60));
  ASSERT_EQ(ch.Size(), 1u);
  receiving = true;
  EXPECT_EQ(ch.Receive(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

// A receiver on an empty channel, a sender on a full one and a rendezvous sender whose value
// nobody takes: Close ends every wait, both sends report failure, and what is left drains.
TEST(Channel, CloseWakesEveryone) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> rendezvous(0);
  std::thread r([&] { EXPECT_FALSE(empty.Receive().has_value()); });
  std::thread s([&] { EXPECT_FALSE(full.Send(2)); });
  std::thread t([&] { EXPECT_FALSE(rendezvous.Send(3)); });
  // The rendezvous sender has handed its value over and now waits for a receiver to take it.
  WaitFor([&] { return rendezvous.Size() != 0; }, std::chrono::seconds(60));
  EXPECT_EQ(rendezvous.Size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others reach their waits
  empty.Close();
  full.Close();
  rendezvous.Close();
  r.join();
  s.join();
  t.join();
  EXPECT_FALSE(empty.Send(1));
  EXPECT_EQ(full.Receive(), 1);
  EXPECT_FALSE(full.Receive().has_value());
}

// Wake-ups go only to threads that wait: with many senders and receivers on a queue that is
// always nearly empty or full, a missed one would leave a thread asleep beside a value or room
// and hang the test.
TEST(Channel, ManySendersAndReceiversLoseNoValueAndNoWakeup) {
  for (std::size_t capacity : {0, 1, 3}) {
    Channel<int> ch(capacity);
    constexpr int kSenders = 4, kReceivers = 4, kEach = 5000;
    std::atomic<long> sum{0}, count{0};
    std::vector<std::thread> ts;
    for (int s = 0; s < kSenders; ++s)
      ts.emplace_back([&, s] {
        for (int i = 1; i <= kEach; ++i) {
          // Some values go by TrySend, so a sender that never blocks is mixed in.
          if (i % 7 == 0 && ch.TrySend(s * kEach + i)) continue;
          EXPECT_TRUE(ch.Send(s * kEach + i));
        }
      });
    for (int r = 0; r < kReceivers; ++r)
      ts.emplace_back([&, r] {
        for (;;) {
          // One receiver gives up now and then, so waiters also leave by timeout.
          std::optional<int> v = r == 0 ? ch.ReceiveFor(std::chrono::microseconds(50)) : ch.Receive();
          if (!v) {
            if (ch.Closed()) return;
            continue;
          }
          sum += *v;
          ++count;
        }
      });
    for (int s = 0; s < kSenders; ++s) ts[static_cast<std::size_t>(s)].join();
    ASSERT_TRUE(WaitFor([&] { return count.load() == kSenders * kEach; }, std::chrono::seconds(60)));
    ch.Close();
    for (std::size_t i = kSenders; i < ts.size(); ++i) ts[i].join();
    const long n = kSenders * kEach;
    EXPECT_EQ(count.load(), n) << capacity;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2) << capacity;
  }
}

TEST(Log, LineFormat) {
  LogCapture cap;
  LOG("проверка {}", 42);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // hh:mm:ss channel_test.cpp:NN: text
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d channel_test\.cpp:\d+: проверка 42\n)")));
}

}  // namespace zentrova
