// The bot's start while no trading engine is present: a reconnect does nothing, a start is
// refused with its reason, whatever the link's status.
#include <gtest/gtest.h>

#include "exchange/LWebSocket.h"
#include "trading/Bot.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(BotStart, ReconnectDoesNothingAndStartIsRefusedWithItsReason) {
  const std::string kNoLink = "Отмена запуска робота, по причине отсутствия соединения с Binance";
  struct Case {
    bool link_up;
    const char* mode;
    std::string line;  // "" = no line at all
  };
  const Case cases[] = {
      {false, "ReConnect", ""},
      {true, "ReConnect", ""},
      {false, "Start", kNoLink},
      {true, "Start", "Отмена запуска робота: торговый модуль в этой версии программы отсутствует"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.link_up ? " up" : " down"));
    SetСonnectBinanceStatus(c.link_up);
    LogCapture log;
    BotStart(c.mode);
    if (c.line.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << log.All();
    } else {
      ASSERT_EQ(log.Lines().size(), 1u) << log.All();
      EXPECT_NE(log.Lines()[0].find(": " + c.line + "\n"), std::string::npos) << log.All();
    }
  }
  SetСonnectBinanceStatus(false);
}

}  // namespace
