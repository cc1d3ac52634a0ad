#pragma once
// The trading engine: the one bot's record (stored as JSON under "BotName" in database "Bot"),
// its start, stop and resume after a lost link, the polling task, the signal pipeline, the
// pre-trade checks, order sizing and pricing, and the order tracking that books fills into the
// bot's own wallet.
//
// Ownership: every GUI request works on a copy loaded from the database; a started bot runs in
// one polling task (BotPollLoop) that owns the running copy and is its only writer. The record's
// lock guards the signal series (written by the pipeline, read for "NNOut") and is write-locked
// by Save. The price hub's read lock and the record's lock are never held together.
//
// Money: the wallet never gives more than it holds, never gives an amount away for less than it
// cost, and an order is stored as pending under the client order id it is sent with before it is
// sent, so a crash or a lost reply never loses an order from the books nor places it twice.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/Record.h"
#include "app/RecordLock.h"
#include "app/Status.h"
#include "exchange/Account_Pack.h"
#include "storage/BDPrice.h"
#include "training/NN.h"

namespace zentrova {

class ClockSource;

// The bot record's lock.
using BotLock = RecordLock;

// One point of a signal series: value and the open time of its candle.
struct DTStruct {
  double D = 0;
  Fixed64 T;
};
ZENTROVA_RECORD(DTStruct, D, T);

// One order of the session.
struct BotOrderStruct {
  bool Closed = false;
  Fixed64 ID;
  Fixed64 Time;
  std::string Side;
  double Price = 0;
  // Stored and sent as its integer: 1 working, 2 filled, 0 ended without a full fill.
  BotOrderState Status = kStateEnded;
  double KCommission = 0;
  double GiveBalanceFull = 0;
  double TakeBalanceFull = 0;
  double GiveBalanceNow = 0;
  double TakeBalanceNow = 0;
  double GiveBalanceFullCost = 0;
  // The client order id it was sent with (empty for orders booked before it was kept): the
  // exchange can be asked by it when it no longer answers by ID. Stored, not sent.
  std::string ClientID;
  // The order's tracking, stored with it (not sent), so that a restart goes on where it was:
  // whether a query by ID has answered about this order (until then the ID is only what a
  // placement reply or a lookup said, and once the order is closed it holds no other order off
  // it), the answers by ID met in a row that could not be booked and that said the order
  // does not exist, the lookups by client id that said it does not exist, and those that could
  // not settle it otherwise (failed, named another order's ID, or an ID that a query by it did
  // not confirm), both since it was last found. Records stored before they were kept load them
  // as false and 0. An ID of 0 is none: it was taken off because the exchange gave it to another
  // order, and the order is asked for by its client id.
  bool IDConfirmed = false;
  int AnswersRefused = 0;
  int AnswersNotFound = 0;
  int LookupsNotFound = 0;
  int LookupsUnsettled = 0;
};
ZENTROVA_RECORD(BotOrderStruct, Closed, ID, Time, Side, Price, Status, KCommission, GiveBalanceFull, TakeBalanceFull,
                GiveBalanceNow, TakeBalanceNow, GiveBalanceFullCost, ClientID, IDConfirmed, AnswersRefused,
                AnswersNotFound, LookupsNotFound, LookupsUnsettled);
ZENTROVA_NOT_SENT(BotOrderStruct, ClientID);
ZENTROVA_NOT_SENT(BotOrderStruct, IDConfirmed);
ZENTROVA_NOT_SENT(BotOrderStruct, AnswersRefused);
ZENTROVA_NOT_SENT(BotOrderStruct, AnswersNotFound);
ZENTROVA_NOT_SENT(BotOrderStruct, LookupsNotFound);
ZENTROVA_NOT_SENT(BotOrderStruct, LookupsUnsettled);

// An order stored before it is sent: what it will give and get, and the client order id by
// which the exchange can be asked whether it arrived.
struct BotPendingStruct {
  std::string ClientID;
  std::string Side;
  double Price = 0;
  double KCommission = 0;
  double GiveBalanceFull = 0;
  double TakeBalanceFull = 0;
  double GiveBalanceFullCost = 0;
  // Lookups by the client id that left it pending, in a row (stored; 0 in older records).
  int Lookups = 0;
  // When this process first asked the exchange about it, on the monotonic clock of the clock
  // that signs the requests; not stored: a loaded entry starts its wait at its first lookup,
  // which is later than its sending.
  std::chrono::steady_clock::time_point FirstAsked{};
  bool Asked = false;
};
ZENTROVA_RECORD(BotPendingStruct, ClientID, Side, Price, KCommission, GiveBalanceFull, TakeBalanceFull,
                GiveBalanceFullCost, Lookups);

struct BotStruct {
  std::string Symbol = "ETHUSDT";
  std::string B_Unit = "ETH";
  std::string Q_Unit = "USDT";
  double Additive = 0;
  double B_UserSet = 0;
  double Q_UserSet = 0;
  double Price_MaxBuy = 0;
  double Price_MinSell = 0;
  int SplitCount = 3;
  double StepPercent = 5.0;
  std::map<std::string, double> NNWeight;
  bool StatusTRADING = false;
  bool OrderTypesLIMIT = false;
  bool PermissionsSPOT = false;
  double MinPrice = 0;
  double TickSize = 0;
  double MinQty = 0;
  double StepSize = 0;
  double MinNotional = 0;
  double MakerCommission = 0;
  double TakerCommission = 0;
  bool CanTrade = false;
  double B_AccountFree = 0;
  double Q_AccountFree = 0;
  double B_AccountLocked = 0;
  double Q_AccountLocked = 0;
  bool AccountPermissionsSPOT = false;
  bool StatusAPITrading = false;
  double B_Start = 0;
  double Q_Start = 0;
  double B_Current = 0;
  double Q_Current = 0;
  double B_Cost = 0;
  double Q_Cost = 0;
  double B_InOrder = 0;
  double Q_InOrder = 0;
  std::vector<BotOrderStruct> Order;
  double CurrentPrice = 0;
  Fixed64 CurrentTime;
  BDPriceStruct CurrentBDPrice;  // not listed: neither stored nor sent
  std::map<std::string, NNSetStruct> NNSet;
  std::map<std::string, std::vector<DTStruct>> Out_B GUARDED_BY(m);
  std::map<std::string, std::vector<DTStruct>> Out_S GUARDED_BY(m);
  std::vector<DTStruct> OutSum_B GUARDED_BY(m);
  std::vector<DTStruct> OutSum_S GUARDED_BY(m);
  std::vector<std::vector<double>> Prediction_B GUARDED_BY(m);
  std::vector<std::vector<double>> Prediction_S GUARDED_BY(m);
  bool StatusSession = false;
  bool StatusCreateOrder = false;
  std::vector<int> AttentionCode;
  Fixed64 TimeStartSession;
  Fixed64 TimeDurationSession;
  Fixed64 TimeStartWork;
  Fixed64 TimeEndWork;
  double TimeUpdate = 1.0;
  // Orders sent (or about to be) whose placement is not yet booked; stored, not sent.
  std::vector<BotPendingStruct> Pending;
  mutable BotLock m;  // guards the signal series; write-locked by Save
  // For a copy no other thread can reach (just loaded, received or being built): its series
  // may be touched without m. Takes nothing.
  void Unshared() const ASSERT_CAPABILITY(m) {}

  void SendBotInfo(const std::string& kind) const;
  void Save() const;
  // Save with its result: a pending order is sent only once it is stored.
  Status SaveChecked() const;
  void TimeWork(const std::string& what);

  // Signal pipeline.
  void NewPriceHandling(bool newCandle);
  double OutTrigger(double x, const NNSetStruct& set) const;

  // Checks, sizing and pricing.
  void MinBalance(double price, double* minBase, double* minQuote) const;
  bool CheckStart(double* base, double* quote);
  void Trade(const std::string& side);

  // Order tracking and the wallet.
  void CheckOrder();
  // Looks every pending order up by its client order id: adopted into the books when the
  // exchange has it, dropped when the exchange still answers that it does not exist once
  // kPendingSettleMs have passed since this process first asked (a request still on its way
  // may arrive later), kept otherwise; one kept through kOrderAnswerTries lookups in a row is
  // flagged. endedAtPlacement: the placement replies of the entries (the trade step's own) said
  // that they ended with nothing executed; a lookup that says the same drops them.
  void ResolvePending(bool endedAtPlacement = false);

  // Appends code once.
  void Attention(int code);
};
ZENTROVA_RECORD(BotStruct, Symbol, B_Unit, Q_Unit, Additive, B_UserSet, Q_UserSet, Price_MaxBuy, Price_MinSell,
                SplitCount, StepPercent, NNWeight, StatusTRADING, OrderTypesLIMIT, PermissionsSPOT, MinPrice, TickSize,
                MinQty, StepSize, MinNotional, MakerCommission, TakerCommission, CanTrade, B_AccountFree,
                Q_AccountFree, B_AccountLocked, Q_AccountLocked, AccountPermissionsSPOT, StatusAPITrading, B_Start,
                Q_Start, B_Current, Q_Current, B_Cost, Q_Cost, B_InOrder, Q_InOrder, Order, CurrentPrice, CurrentTime,
                NNSet, Out_B, Out_S, OutSum_B, OutSum_S, Prediction_B, Prediction_S, StatusSession, StatusCreateOrder,
                AttentionCode, TimeStartSession, TimeDurationSession, TimeStartWork, TimeEndWork, TimeUpdate, Pending);
ZENTROVA_NOT_STORED(BotStruct, NNSet);
ZENTROVA_NOT_SENT(BotStruct, Pending);

// How long a pending order the exchange does not know is kept before it is dropped: the
// signed requests' recvWindow (5000 ms) and a margin for the clocks. Settable for tests.
inline constexpr int64_t kPendingSettleMs = 7000;
void SetPendingSettleMs(int64_t ms);

// Attention codes beyond those of the start checks: the pair's tick or step size cannot price
// an order; the price offset lies outside [0, 1); a value that is not finite met on its way to
// an order (price, quantity, network output, weight).
inline constexpr int kAttentionBadSteps = 1200;
inline constexpr int kAttentionBadAdditive = 1300;
inline constexpr int kAttentionNotFinite = 1400;
// Attention codes of the order tracking: an exchange report of a fill beyond what the order
// could give or take (refused, not booked); a reply about an order that could not be booked
// (another order's, or figures without a cost) several checks in a row; an order the exchange
// no longer knows, booked as gone with its locked amounts returned.
inline constexpr int kAttentionFillBeyondOrder = 1500;
inline constexpr int kAttentionReplyRefused = 1600;
inline constexpr int kAttentionOrderGone = 1700;
// A sent order that several lookups by its client id in a row could not settle (adopted or
// dropped), or an open order they could not find under an ID of its own: it stays pending, or
// open, and holds new orders back; an order that has traded which the exchange no longer knows:
// it stays open with what it has booked.
inline constexpr int kAttentionPendingUnresolved = 1800;
inline constexpr int kAttentionTradedOrderUnknown = 1900;
// A start refused: a weighed NN set's input curves need fitting, so it would give no signal.
inline constexpr int kAttentionSetCannotRun = 2100;
// A start refused: a weighed NN set is stored with settings outside their bounds (a damaged or
// hand-made record), which no run could size safely.
inline constexpr int kAttentionSetOutOfBounds = 2300;
// The pair's candle series misses minutes (an outage, a history fetch cut short): no signal is
// computed on it until it is whole again, when the code goes.
inline constexpr int kAttentionHistoryHole = 2200;
// The exchange held requests back (a 429 or 418 with its Retry-After): the order checks waited
// until it let them through.
inline constexpr int kAttentionRequestsHeld = 2000;
// Checks in a row that end an order's exchange answer as refused or "does not exist" before
// it is flagged, or looked up by its client id; lookups in a row that answer "does not exist"
// before an order that has not traded is booked as gone, or that could not settle it before it
// is flagged.
inline constexpr int kOrderAnswerTries = 3;

// Bounds of the bot's record, checked before a save from the page stores it and when a load
// reads it: its "Full" message travels in one GUI message, with room to spare. The lists are
// the session's: orders, and one signal point per set and candle (half a million is about a
// year of one-minute candles); the sets are those the bot weighs.
inline constexpr size_t kBotMaxSets = 100;          // NNWeight, Out_B, Out_S, NNSet
inline constexpr size_t kBotMaxOrders = 100000;     // Order, Pending
inline constexpr size_t kBotMaxPoints = 500000;     // each signal series, Prediction_B, Prediction_S
inline constexpr size_t kBotMaxAttention = 10000;   // AttentionCode
inline constexpr size_t kBotMaxAsset = 20;          // B_Unit, Q_Unit: bytes of A-Z and 0-9
// The record in its "Full" message (the sets it ran with aside), with room in a GUI message, and
// the stored JSON text, read whole before it is checked.
inline constexpr size_t kBotMaxMessage = size_t{40} << 20;
inline constexpr size_t kBotMaxText = size_t{64} << 20;
// Four numbers per output group and set: the prediction of one candle.
inline constexpr size_t kBotMaxPrediction = kBotMaxSets * kNNMaxOutputGroups * 4;
// What the running bot keeps of its signal series (Out_B, Out_S, OutSum_B, OutSum_S and the
// prediction lists): the newest points, as many candles as take about this much stored text
// (never more than kBotMaxPoints), so that the record with its orders stays within the bounds
// above however long a session runs. About two months of one set, a week of ten.
inline constexpr size_t kBotSignalText = size_t{32} << 20;
// The candles of signal points kept for sets sets and pred prediction numbers (buy and sell)
// a candle, within text bytes.
size_t BotSignalPointsKept(size_t sets, size_t pred, size_t text = kBotSignalText);

ZENTROVA_MAX_ENTRIES(BotStruct, NNWeight, kBotMaxSets);
ZENTROVA_MAX_ENTRIES(BotStruct, Order, kBotMaxOrders);
ZENTROVA_MAX_ENTRIES(BotStruct, NNSet, kBotMaxSets);
ZENTROVA_MAX_ENTRIES_2D(BotStruct, Out_B, kBotMaxSets, kBotMaxPoints);
ZENTROVA_MAX_ENTRIES_2D(BotStruct, Out_S, kBotMaxSets, kBotMaxPoints);
ZENTROVA_MAX_ENTRIES(BotStruct, OutSum_B, kBotMaxPoints);
ZENTROVA_MAX_ENTRIES(BotStruct, OutSum_S, kBotMaxPoints);
ZENTROVA_MAX_ENTRIES_2D(BotStruct, Prediction_B, kBotMaxPoints, kBotMaxPrediction);
ZENTROVA_MAX_ENTRIES_2D(BotStruct, Prediction_S, kBotMaxPoints, kBotMaxPrediction);
ZENTROVA_MAX_ENTRIES(BotStruct, AttentionCode, kBotMaxAttention);

// Whether the record lies within the bounds above (the pair's shape among them); the error
// names the first field beyond them.
Status CheckBotBounds(const BotStruct& b);

BotStruct BotDefault();
// The stored record into *out. A stored record beyond the bounds is refused with a log line
// (InvalidArgument, *out untouched); NotFound when none is stored, Corruption when unreadable.
Status BotLoadStored(BotStruct* out);
// The stored record or BotDefault (with its warning).
BotStruct BotLoadOrDefault();

void ReSession();
void BotSet(BotStruct received);
void BotStart(const std::string& mode);
bool BotWork();
bool BotWaitConnect();
void BotWorkSet(bool v);
void BotWaitConnectSet(bool v);
void BotPollLoop(BotStruct bot);

// Rounding and the exchange minimum.
double MultiNumber(double value, double step, double mode);
int PrecisionFromValue(double x);
double ConvertRangeNumber(double x, double a, double b, double c, double d);

// One set's vote: its trigger-mapped buy e and sell h, its weight and its scale.
struct BotVote {
  double e = 0, h = 0, w = 0, From = 0, To = 0;
};
// The weighted sums clamped to the scale of the last vote (0 and 0 without votes).
void ClampedVote(const std::vector<BotVote>& votes, double* B, double* S);

// Polling tasks running now (for tests and the close watcher's patience).
int BotPollTasks();
// Waits until no polling task runs; false when timeout_ms passed first.
bool BotWaitIdle(int64_t timeout_ms);

// The price subscription of the start (AutoUpdatePrice "SUBSCRIBE" for "Bot" unless set; an
// empty function sets it back). For tests.
void SetBotSubscribe(std::function<bool(const std::string& symbol)> subscribe);
// The link status a start checks (the exchange link's unless set; an empty function sets it
// back). For tests.
void SetBotLinkStatus(std::function<bool()> link_up);
// The pause after a signal, ms (10000 unless set; 0: none). For tests and the benchmark.
void SetBotSignalPauseMs(int64_t ms);
// The stored text the signal series may take (kBotSignalText unless set). For tests.
void SetBotSignalText(size_t bytes);
// The clock of the poll loop's waits and the pause after a signal: the real one unless set.
// Tests set their own; nullptr restores the real clock. clock must outlive every wait on it.
void SetBotClock(ClockSource* clock);
// A fresh client order id.
std::string NewClientOrderId();

}  // namespace zentrova
