#pragma once
// The program's own forms of the signed replies and the account's history in database
// "Account":
//   "AccountInformation"  the last account snapshot (AIStruct)
//   "BalanceHistory"      BalanceHistoryStruct entries, oldest first; one appended per change
//   "OrderFill"           symbol -> the user's trades (OrderFillStruct, the exchange's JSON keys)
//   "OrderAll"            symbol -> the user's orders (OrderAllStruct, the exchange's JSON keys)
//   "OrderHistory"        symbol -> OrderHistoryStruct rows, newest UpdateTime first
// No operation here removes an entry of those records.
//
// The conversion methods (Wrapper, WrapperBot, WrapperGUI) are declared with their reply
// records in exchange/Account.h; they keep no state and are safe from any thread. Every
// decimal text is read with ParseDecimal (the whole text one number); one that does not read
// is logged and reported to the caller instead of passing for 0.
//
// UpDateAccountInformation and UpdateOrderHistory each run under a lock of their own for
// their whole length, so two runs never store over each other's changes; they block their
// caller for the length of their requests.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/Record.h"
#include "app/Status.h"
#include "exchange/Account.h"

namespace zentrova {

// The account snapshot. Commissions are fractions (the exchange's units of 1/10000 divided by
// 10000); the two tables hold only amounts above 0.
struct AIStruct {
  double MakerCommission = 0;
  double TakerCommission = 0;
  double BuyerCommission = 0;
  double SellerCommission = 0;
  bool CanTrade = false;
  bool CanWithdraw = false;
  bool CanDeposit = false;
  std::string AccountType;
  Fixed64 UpdateTime;    // Unix ms: the exchange's last change of the account
  Fixed64 DownloadTime;  // Unix ms by the exchange clock; 0 while it is unsynchronised
  std::map<std::string, double> BalancesFree;
  std::map<std::string, double> BalancesLocked;
  bool PermissionsSPOT = false;
};
ZENTROVA_RECORD(AIStruct, MakerCommission, TakerCommission, BuyerCommission, SellerCommission, CanTrade, CanWithdraw,
                CanDeposit, AccountType, UpdateTime, DownloadTime, BalancesFree, BalancesLocked, PermissionsSPOT);

// One balance snapshot: the snapshot's UpdateTime and its two tables.
struct BalanceHistoryStruct {
  Fixed64 Time;
  std::map<std::string, double> Free;
  std::map<std::string, double> Locked;
};
ZENTROVA_RECORD(BalanceHistoryStruct, Time, Free, Locked);
bool operator==(const BalanceHistoryStruct& a, const BalanceHistoryStruct& b);

// One order as the user sees it.
struct OrderHistoryStruct {
  std::string Symbol;
  Fixed64 OrderID;
  double Price = 0;
  double PriceEnd = 0;  // price of the order's fill; 0 without one
  double OrigQuantity = 0;
  double ExecutedQuantity = 0;
  double OrigQuoteOrderQty = 0;
  double CummulativeQuoteQuantity = 0;
  double Commission = 0;
  std::string CommissionAsset;
  std::string Status;
  std::string Side;
  Fixed64 Time;        // Unix ms: the order was made
  Fixed64 UpdateTime;  // Unix ms: its last change
};
ZENTROVA_RECORD(OrderHistoryStruct, Symbol, OrderID, Price, PriceEnd, OrigQuantity, ExecutedQuantity,
                OrigQuoteOrderQty, CummulativeQuoteQuantity, Commission, CommissionAsset, Status, Side, Time,
                UpdateTime);

// The bot's order state by an exchange reply's status; the integer is what the bot's order
// record stores (its Status) and the page reads. A stored integer outside these is read back
// as it is and names no state: it is never taken for one.
enum class BotOrderState : int {
  kUnknown = -1,  // a status word the program does not know: the order may be live
  kEnded = 0,     // ended without a full fill
  kWorking = 1,
  kFilled = 2,
};
inline constexpr BotOrderState kStateUnknown = BotOrderState::kUnknown;
inline constexpr BotOrderState kStateEnded = BotOrderState::kEnded;
inline constexpr BotOrderState kStateWorking = BotOrderState::kWorking;
inline constexpr BotOrderState kStateFilled = BotOrderState::kFilled;

// WrapperBot of a new-order reply.
struct OrderPlacedBot {
  int64_t OrderID = 0;
  int64_t TransactTime = 0;
  BotOrderState State = kStateEnded;
};

// WrapperBot of an order-query reply.
struct OrderPolledBot {
  BotOrderState State = kStateEnded;
  double ExecutedQuantity = 0;
  double CummulativeQuoteQuantity = 0;
  Status Error;
};

// The tables of "OrderFill", "OrderAll" and "OrderHistory".
using OrderFillTable = std::map<std::string, std::vector<OrderFillStruct>>;
using OrderAllTable = std::map<std::string, std::vector<OrderAllStruct>>;
using OrderHistoryTable = std::map<std::string, std::vector<OrderHistoryStruct>>;

// Fetches the account, stores its snapshot and appends the balances to "BalanceHistory" when
// they differ from its last entry. When the fetch fails (or answers an empty record, or an
// amount that does not read) nothing is stored: *ai and *history are the stored ones, and the
// error is the fetch's only when no snapshot was stored. fetched, when given, gets the fetch's
// own outcome, also when the stored snapshot came back: ok only for a fresh one.
Status UpDateAccountInformation(AIStruct* ai, std::vector<BalanceHistoryStruct>* history, Status* fetched = nullptr);

// Brings the order history of symbol up to date from the exchange's order and trade lists
// and returns it, newest UpdateTime first.
std::vector<OrderHistoryStruct> UpdateOrderHistory(const std::string& symbol);

// The first time the order history asks for (2016-12-31 22:00:00 UTC).
inline constexpr int64_t kOrderHistoryStart = 1483221600000;

// The stored order and trade tables, as UpdateOrderHistory reads them.
Status LoadOrderFillTable(OrderFillTable* table);
Status LoadOrderAllTable(OrderAllTable* table);

}  // namespace zentrova
