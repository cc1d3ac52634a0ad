/*
 * Builds the session the tests start from, with start and current amounts equal so that neither
 * balance has moved yet; fields not set here keep what BotStruct's own initialisation gives.
 */
#include "tests/support/SessionBot.h"

namespace zentrova {

BotStruct SessionBot(double base, double quote) {
  BotStruct b;
  b.Symbol = "ETHUSDT";
  b.B_Unit = "ETH";
  b.Q_Unit = "USDT";
  b.StatusTRADING = b.OrderTypesLIMIT = b.PermissionsSPOT = b.CanTrade = b.StatusAPITrading = true;
  b.TickSize = 0.01;
  b.StepSize = 0.0001;
  b.MinQty = 0.0001;
  b.MinNotional = 5;
  b.MakerCommission = b.TakerCommission = 0.001;
  b.StatusSession = b.StatusCreateOrder = true;
  b.B_Start = b.B_Current = base;
  b.Q_Start = b.Q_Current = quote;
  return b;
}

}  // namespace zentrova
