#include "trading/Bot.h"

#include "app/Log.h"
#include "exchange/LWebSocket.h"

// No bot is ever working in this version: a reconnect has nothing to resume, and a start,
// once the link is up, is refused with its reason.
void BotStart(const std::string& mode) {
  if (mode == "ReConnect") return;
  if (!GetСonnectBinanceStatus()) {
    LOG("Отмена запуска робота, по причине отсутствия соединения с Binance");
    return;
  }
  LOG("Отмена запуска робота: торговый модуль в этой версии программы отсутствует");
}
