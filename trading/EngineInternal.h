#pragma once
// Internal to this folder: what the trading engine's files share. The wallet as one order sees
// it: a BUY gives quote and takes base, a SELL gives base and takes quote. Placement, fills and
// refunds are booked once, over this view, with the side as data, so that the two sides cannot
// drift apart.

#include <cstdint>
#include <string>

#include "exchange/Account_Pack.h"
#include "trading/Engine.h"

namespace zentrova {

// The wallet's fields an order books into, by its side: the holding it gives from (with the
// amount held in open orders) and the holding it takes into, and the words of their log lines.
// A view: it refers to the bot's own fields and lives no longer than the bot.
struct Books {
  double& giveCurrent;
  double& giveInOrder;
  double& giveCost;   // what the given holding cost, in the taken currency
  double& takeCurrent;
  double& takeInOrder;
  double& takeCost;   // what the taken holding cost, in the given currency
  bool givesQuote;    // a BUY
  double away;        // where the order is priced from the market: −1 below (BUY), +1 above (SELL)
  const char* giveUnit;      // "Quote" for a BUY
  const char* takeUnit;      // "Base" for a BUY
  const char* takeFigure;    // the name of the received figure in the invalid-figure line
  const char* giveFigure;
  const char* takeCostWord;  // "базовой" for a BUY: the holding whose cost grows
  const char* sideWords;     // "покупки" for a BUY
  // Words of the placement's log lines.
  const char* fundsUnit;     // " [Quote]" for a BUY, "  [Base]" for a SELL
  const char* receiveGap;    // "" for a BUY, " " for a SELL
  const char* createWords;   // "на покупку" for a BUY
  const char* refusedMark;   // "" for a BUY, "! " for a SELL
  bool logsGiveCost;         // a SELL also logs what its whole holding cost

  // Of a pair of base and quote figures, the one this side gives, and the one it takes.
  double Given(double base, double quote) const { return givesQuote ? quote : base; }
  double Taken(double base, double quote) const { return givesQuote ? base : quote; }
  // An amount of the given currency in base at price.
  double GivenInBase(double amount, double price) const { return givesQuote ? amount / price : amount; }
  // An amount of the taken currency in the given one at price.
  double TakenInGiven(double amount, double price) const { return givesQuote ? amount * price : amount / price; }
};

inline Books BooksOf(BotStruct& b, bool buy) {
  if (buy)
    return {b.Q_Current, b.Q_InOrder, b.Q_Cost, b.B_Current, b.B_InOrder, b.B_Cost, true, -1, "Quote", "Base",
            "B_Plus", "Q_Minus", "базовой", "покупки", " [Quote]", "", "на покупку", "", false};
  return {b.B_Current, b.B_InOrder, b.B_Cost, b.Q_Current, b.Q_InOrder, b.Q_Cost, false, 1, "Base", "Quote",
          "Q_Plus", "B_Minus", "котируемой", "продажи", "  [Base]", " ", "на продажу", "! ", true};
}

// Books the placement of an order the exchange holds.
void BookPlacement(BotStruct& b, const BotPendingStruct& p, int64_t id, int64_t time, BotOrderState state);
// The reply names the order sent with clientId and side on the bot's pair.
bool OrderReplyIsOurs(const BotStruct& b, const OrderIdStruct& q, const std::string& clientId,
                      const std::string& side);
// An order of another client id than clientId holds id, confirmed or still open.
bool IdHeldForAnother(const BotStruct& b, int64_t id, const std::string& clientId);
// Takes id off the closed orders of other client ids that hold it unconfirmed.
void ReleaseUnconfirmedId(BotStruct& b, int64_t id, const std::string& clientId);

// The pause after a signal, on the bot's clock; cut short by a stop.
void WaitAfterSignal();

}  // namespace zentrova
