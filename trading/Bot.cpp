#include "trading/Bot.h"

// The trading engine is not built yet: no bot is ever working, so a reconnect has nothing to resume.
void BotStart(const std::string&) {}
