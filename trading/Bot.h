#pragma once
// The trading bot's entry points used below the trading engine (trading/Engine.h has the rest).

#include <string>

namespace zentrova {

// Starts or resumes the bot. mode: "Start" (the GUI's request) or "ReConnect" (the exchange
// link came back: resumes a bot that waits for the link, else does nothing).
void BotStart(const std::string& mode);

}  // namespace zentrova
