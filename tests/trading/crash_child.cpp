// The bot's trade step in a process of its own, for the crash test: "init" stores a fresh
// session, "trade" places orders until it is killed, writing "TRADE" before each placement and
// "TRADED" after it, "resume" runs the order check of a resumed session and prints what the
// books hold.
//   crash_child <port> <ca file> <work dir> <server ms> <mode>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "exchange/Account.h"
#include "exchange/LWebSocket.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/SessionBot.h"
#include "trading/Engine.h"

int main(int argc, char** argv) {
  using namespace zentrova;
  if (argc != 6) return 2;
  if (chdir(argv[3]) != 0) return 2;
  Endpoints e = DefaultEndpoints();
  e.rest = HttpEndpoint{"https", "localhost", static_cast<uint16_t>(std::atoi(argv[1])), argv[2]};
  SetEndpoints(e);
  SetAPIKeys({std::getenv("ZB_KEY"), std::getenv("ZB_SECRET")});
  {
    std::unique_lock lock(ConnectBinance.mu);
    ConnectBinance.LinkStatus = true;
    ConnectBinance.StatusKnown = true;
  }
  SetSignedRequestTimeouts(kTestRequestTimeouts);
  TheExchangeClock().Synchronise(std::atoll(argv[4]), RealClock().MonotonicNow());
  const std::string mode = argv[5];
  if (mode == "init") {
    BotStruct b = SessionBot(1, 10000);
    b.CurrentPrice = 2000;
    b.SplitCount = 1000;
    return b.SaveChecked().ok() ? 0 : 1;
  }
  BotStruct b = BotLoadOrDefault();
  if (mode == "trade") {
    // Markers on the standard output, unbuffered, so the test kills by what was reached.
    for (int i = 0;; ++i) {
      if (write(1, "TRADE\n", 6) != 6) return 1;
      b.Trade(i % 2 ? "SELL" : "BUY");
      if (write(1, "TRADED\n", 7) != 7) return 1;
      b.Save();
    }
  }
  // An order the killed process had on its way may reach the exchange after the first look:
  // ask again until its window has passed.
  for (int i = 0; i < 100; ++i) {
    b.CheckOrder();
    if (b.Pending.empty()) break;
    usleep(100000);
  }
  b.Save();
  std::printf("PENDING %zu\nWALLET %.10f %.10f %.10f %.10f\nORDERS", b.Pending.size(), b.B_Current, b.B_InOrder,
              b.Q_Current, b.Q_InOrder);
  for (const auto& o : b.Order) std::printf(" %lld", static_cast<long long>(o.ID));
  std::printf("\n");
  return 0;
}
