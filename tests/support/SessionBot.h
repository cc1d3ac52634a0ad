#pragma once
// A bot with an open session on "ETHUSDT": the pair's rules as the exchange gives them (tick
// 0.01, step and least quantity 0.0001, least notional 5, fees 0.1 %) and a wallet of base and
// quote, every order allowed. The engine tests, the crash test's child and the trading
// benchmark start from it.

#include "trading/Engine.h"

namespace zentrova {

BotStruct SessionBot(double base, double quote);

}  // namespace zentrova
