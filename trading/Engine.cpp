// The bot record, the "Bot" messages, the run flags, session reset, settings changes, start,
// resume after a lost link, and the polling task.
#include "trading/Engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Log.h"
#include "app/Mutex.h"
#include "app/Task.h"
#include "app/Process.h"
#include "app/WebApplication.h"
#include "exchange/Account.h"
#include "exchange/Account_Pack.h"
#include "exchange/LWebSocket.h"
#include "exchange/PriceHub.h"
#include "storage/BD.h"
#include "trading/EngineInternal.h"

namespace zentrova {

namespace {

// ---- Messages to the page ----

struct BotMsgFull {
  std::string Type = "Bot";
  std::string TypeInfo = "Full";
  BotStruct Bot;
  bool StatusWork = false;
  bool StatusWaitConnect = false;
};

struct BotStartPart {
  double B_Start = 0, Q_Start = 0, B_Current = 0, Q_Current = 0, B_InOrder = 0, Q_InOrder = 0, B_Cost = 0,
         Q_Cost = 0;
  std::map<std::string, double> NNWeight;
  bool StatusSession = false;
  bool StatusCreateOrder = false;
  std::vector<int> AttentionCode;
};

struct BotTradePart {
  double B_Start = 0, Q_Start = 0, B_Current = 0, Q_Current = 0, B_InOrder = 0, Q_InOrder = 0, B_Cost = 0,
         Q_Cost = 0;
};

template <typename Part>
struct BotMsgPart {
  std::string Type = "Bot";
  std::string TypeInfo;
  Part Bot;
  bool StatusWork = false;
  bool StatusWaitConnect = false;
};

struct BotNNOutPart {
  std::map<std::string, std::vector<DTStruct>> Out_B;
  std::map<std::string, std::vector<DTStruct>> Out_S;
  std::optional<std::vector<DTStruct>> OutSum_B;
  std::optional<std::vector<DTStruct>> OutSum_S;
  std::optional<std::vector<std::vector<double>>> Prediction_B;
  std::optional<std::vector<std::vector<double>>> Prediction_S;
};

struct BotMsgNNOut {
  std::string Type = "Bot";
  std::string TypeInfo = "NNOut";
  BotNNOutPart Bot;
};

struct BotMsgOrder {
  std::string Type = "Bot";
  std::string TypeInfo = "Order";
  std::vector<BotOrderStruct> Order;
};

// "InfoGUI" "BotStart": a start refused for want of NN sets, with the orders the session still
// holds open (placed, and sent but not yet booked) on its pair.
struct BotStartRefusal {
  std::string Reason = "NoSets";
  std::string Symbol;
  int64_t OpenOrders = 0;
};

struct BotMsgStatus {
  std::string Type = "Bot";
  std::string TypeInfo = "Status";
  bool StatusWork = false;
  bool StatusWaitConnect = false;
};

}  // namespace

ZENTROVA_RECORD(BotMsgFull, Type, TypeInfo, Bot, StatusWork, StatusWaitConnect);
ZENTROVA_RECORD(BotStartPart, B_Start, Q_Start, B_Current, Q_Current, B_InOrder, Q_InOrder, B_Cost, Q_Cost, NNWeight,
                StatusSession, StatusCreateOrder, AttentionCode);
ZENTROVA_RECORD(BotTradePart, B_Start, Q_Start, B_Current, Q_Current, B_InOrder, Q_InOrder, B_Cost, Q_Cost);
ZENTROVA_RECORD(BotMsgPart<BotStartPart>, Type, TypeInfo, Bot, StatusWork, StatusWaitConnect);
ZENTROVA_RECORD(BotMsgPart<BotTradePart>, Type, TypeInfo, Bot, StatusWork, StatusWaitConnect);
ZENTROVA_RECORD(BotNNOutPart, Out_B, Out_S, OutSum_B, OutSum_S, Prediction_B, Prediction_S);
ZENTROVA_RECORD(BotMsgNNOut, Type, TypeInfo, Bot);
ZENTROVA_RECORD(BotMsgOrder, Type, TypeInfo, Order);
ZENTROVA_RECORD(BotMsgStatus, Type, TypeInfo, StatusWork, StatusWaitConnect);
ZENTROVA_RECORD(BotStartRefusal, Reason, Symbol, OpenOrders);

namespace {

// ---- Run flags ----

struct BotRunFlagsStruct {
  SharedMutex mu;
  bool Work GUARDED_BY(mu) = false;
  bool WaitConnect GUARDED_BY(mu) = false;
};
BotRunFlagsStruct& Flags() {
  static BotRunFlagsStruct* f = new BotRunFlagsStruct;
  return *f;
}

Mutex g_tasks_mu;
std::condition_variable_any g_tasks_cv;
int g_tasks GUARDED_BY(g_tasks_mu) = 0;

Mutex g_hooks_mu;
std::function<bool(const std::string&)> g_subscribe GUARDED_BY(g_hooks_mu);
std::function<bool()> g_link_up GUARDED_BY(g_hooks_mu);
std::atomic<int64_t> g_signal_pause_ms{10000};
std::atomic<ClockSource*> g_bot_clock{nullptr};  // nullptr: the real clock

bool Subscribe(const std::string& symbol) {
  std::function<bool(const std::string&)> f;
  {
    MutexLock lock(g_hooks_mu);
    f = g_subscribe;
  }
  if (f) return f(symbol);
  return AutoUpdatePrice("SUBSCRIBE", symbol, "Bot");
}

bool LinkUp() {
  std::function<bool()> f;
  {
    MutexLock lock(g_hooks_mu);
    f = g_link_up;
  }
  return f ? f() : GetConnectBinanceStatus();
}

template <typename Part>
void FillWallet(const BotStruct& b, Part* p) {
  p->B_Start = b.B_Start;
  p->Q_Start = b.Q_Start;
  p->B_Current = b.B_Current;
  p->Q_Current = b.Q_Current;
  p->B_InOrder = b.B_InOrder;
  p->Q_InOrder = b.Q_InOrder;
  p->B_Cost = b.B_Cost;
  p->Q_Cost = b.Q_Cost;
}

const char kWorkBlocked[] = "Предупреждение! Во время работы робота измения его параметров заблокировано";

bool BotStopped() { return ProcessCancelCheck("Bot"); }

// Waits ms in steps of 100 ms (at least one), ending early on the cancel of "Bot".
void WaitCancellable(int64_t ms) {
  ClockSource* c = g_bot_clock.load();
  ClockSource& clock = c ? *c : RealClock();
  auto end = clock.MonotonicNow() + std::chrono::milliseconds(ms);
  do {
    clock.SleepUntil(clock.MonotonicNow() + std::chrono::milliseconds(100));
    if (ProcessCancelCheck("Bot")) return;
  } while (clock.MonotonicNow() < end);
}

}  // namespace

// ---- Record ----

void BotStruct::Attention(int code) {
  for (int c : AttentionCode)
    if (c == code && code >= kAttentionBadSteps) return;
  AttentionCode.push_back(code);
}

void BotStruct::SendBotInfo(const std::string& kind) const {
  if (kind == "Full") {
    BotMsgFull msg;
    {
      ReaderLock lock(m);
      msg.Bot = *this;
    }
    msg.StatusWork = BotWork();
    msg.StatusWaitConnect = BotWaitConnect();
    WebSocketWriteMessageGUI_JSON(msg);
  } else if (kind == "Start") {
    BotMsgPart<BotStartPart> msg;
    msg.TypeInfo = "Start";
    FillWallet(*this, &msg.Bot);
    msg.Bot.NNWeight = NNWeight;
    msg.Bot.StatusSession = StatusSession;
    msg.Bot.StatusCreateOrder = StatusCreateOrder;
    msg.Bot.AttentionCode = AttentionCode;
    msg.StatusWork = BotWork();
    msg.StatusWaitConnect = BotWaitConnect();
    WebSocketWriteMessageGUI_JSON(msg);
  } else if (kind == "Trade") {
    BotMsgPart<BotTradePart> msg;
    msg.TypeInfo = "Trade";
    FillWallet(*this, &msg.Bot);
    msg.StatusWork = BotWork();
    msg.StatusWaitConnect = BotWaitConnect();
    WebSocketWriteMessageGUI_JSON(msg);
  } else if (kind == "NNOut") {
    BotMsgNNOut msg;
    {
      ReaderLock lock(m);
      for (const auto& [name, set] : NNSet) {
        (void)set;
        auto b = Out_B.find(name);
        if (b != Out_B.end() && !b->second.empty()) msg.Bot.Out_B[name] = {b->second.back()};
        auto s = Out_S.find(name);
        if (s != Out_S.end() && !s->second.empty()) msg.Bot.Out_S[name] = {s->second.back()};
      }
      if (!OutSum_B.empty()) msg.Bot.OutSum_B = std::vector<DTStruct>{OutSum_B.back()};
      if (!OutSum_S.empty()) msg.Bot.OutSum_S = std::vector<DTStruct>{OutSum_S.back()};
      if (!Prediction_B.empty()) msg.Bot.Prediction_B = std::vector<std::vector<double>>{Prediction_B.back()};
      if (!Prediction_S.empty()) msg.Bot.Prediction_S = std::vector<std::vector<double>>{Prediction_S.back()};
    }
    WebSocketWriteMessageGUI_JSON(msg);
  } else if (kind == "Order") {
    BotMsgOrder msg;
    msg.Order = Order;
    WebSocketWriteMessageGUI_JSON(msg);
  } else if (kind == "Status") {
    BotMsgStatus msg;
    msg.StatusWork = BotWork();
    msg.StatusWaitConnect = BotWaitConnect();
    WebSocketWriteMessageGUI_JSON(msg);
  } else {
    LOG("ОШИБКА!!!   ");
  }
}

namespace {
// Whether the bot's last save failed: the page hears of the first failure and of the first save
// after it, not of every one between (a working bot saves at every candle).
std::atomic<bool> g_botSaveFailing{false};
}  // namespace

Status BotStruct::SaveChecked() const {
  Status st;
  {
    WriterLock lock(m);
    st = DBSave("Bot", "BotName", *this);
  }
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  if (g_botSaveFailing.exchange(!st.ok()) != !st.ok())
    SendInfoGUI("BotStore", st.ok() ? DBStoreFailure{} : DBStoreFailure{st.message(), DBStoreFailureReason(st)});
  return st;
}

void BotStruct::Save() const { (void)SaveChecked(); }

void BotStruct::TimeWork(const std::string& what) {
  if (what == "Start") {
    if (TimeStartWork != 0 || TimeEndWork != 0) TimeDurationSession += TimeEndWork - TimeStartWork;
    TimeStartWork = TimeEndWork = GetCurrentTimeUnix_ms();
  } else if (what == "End") {
    TimeDurationSession += TimeEndWork - TimeStartWork;
    TimeStartWork = TimeEndWork = 0;
  }
}

BotStruct BotDefault() { return BotStruct{}; }

namespace {

Status Entries(std::string_view field, size_t n, size_t max) {
  if (n <= max) return Status::OK();
  return Status::InvalidArgument(fmt::format("bot {} holds {} entries, more than {}", field, n, max));
}

Status AssetName(std::string_view field, const std::string& s) {
  const bool shape = s.size() <= kBotMaxAsset && std::all_of(s.begin(), s.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
  if (shape) return Status::OK();
  return Status::InvalidArgument(fmt::format("bot {} \"{}\" is no asset name", field, LogBodyText(s)));
}

template <typename Table>
Status SetNames(std::string_view field, const Table& t) {
  if (Status st = Entries(field, t.size(), kBotMaxSets); !st.ok()) return st;
  for (const auto& [name, v] : t) {
    (void)v;
    if (Status st = CheckNNSetName(name); !st.ok()) return Status::InvalidArgument(fmt::format("bot {}: {}", field, st.message()));
  }
  return Status::OK();
}

}  // namespace

Status CheckBotBounds(const BotStruct& b) {
  b.Unshared();
  Status st = CheckSymbolShape(b.Symbol);
  if (!st.ok()) return Status::InvalidArgument("bot Symbol: " + st.message());
  if (!(st = AssetName("B_Unit", b.B_Unit)).ok() || !(st = AssetName("Q_Unit", b.Q_Unit)).ok()) return st;
  if (!(st = SetNames("NNWeight", b.NNWeight)).ok() || !(st = SetNames("NNSet", b.NNSet)).ok() ||
      !(st = SetNames("Out_B", b.Out_B)).ok() || !(st = SetNames("Out_S", b.Out_S)).ok())
    return st;
  for (const auto* series : {&b.Out_B, &b.Out_S})
    for (const auto& [name, points] : *series)
      if (!(st = Entries("signal series", points.size(), kBotMaxPoints)).ok()) return st;
  if (!(st = Entries("Order", b.Order.size(), kBotMaxOrders)).ok() ||
      !(st = Entries("Pending", b.Pending.size(), kBotMaxOrders)).ok() ||
      !(st = Entries("OutSum_B", b.OutSum_B.size(), kBotMaxPoints)).ok() ||
      !(st = Entries("OutSum_S", b.OutSum_S.size(), kBotMaxPoints)).ok() ||
      !(st = Entries("Prediction_B", b.Prediction_B.size(), kBotMaxPoints)).ok() ||
      !(st = Entries("Prediction_S", b.Prediction_S.size(), kBotMaxPoints)).ok() ||
      !(st = Entries("AttentionCode", b.AttentionCode.size(), kBotMaxAttention)).ok())
    return st;
  for (const auto* p : {&b.Prediction_B, &b.Prediction_S})
    for (const auto& e : *p)
      if (!(st = Entries("prediction", e.size(), kBotMaxPrediction)).ok()) return st;
  // The lists within their bounds may still add up to more than a message carries.
  std::string bytes, sets;
  (void)EncodeMsgpack(b, &bytes);
  (void)EncodeMsgpack(b.NNSet, &sets);
  if (bytes.size() - std::min(bytes.size(), sets.size()) > kBotMaxMessage)
    return Status::InvalidArgument(fmt::format("bot record takes {} bytes in a message, more than {}",
                                               bytes.size() - sets.size(), kBotMaxMessage));
  std::string json;
  if (EncodeJson(b, &json).ok() && json.size() > kBotMaxText)
    return Status::InvalidArgument(fmt::format("bot record takes {} bytes stored, more than {}", json.size(), kBotMaxText));
  return Status::OK();
}

Status BotLoadStored(BotStruct* out) {
  std::string json;
  Status st = DBLoadJson("Bot", "BotName", &json);
  if (!st.ok()) return st;
  // Measured before it is read: a record beyond the bounds would take minutes and gigabytes.
  if (json.size() > kBotMaxText)
    st = Status::InvalidArgument(fmt::format("stored bot record takes {} bytes, more than {}", json.size(), kBotMaxText));
  BotStruct b;
  if (st.ok()) {
    if (st = DecodeJson(std::string_view(json), &b); !st.ok()) {
      DBLogDecodeFailure("Bot", "BotName", st);
      return Status::Corruption(st.message());
    }
    st = CheckBotBounds(b);
  }
  if (!st.ok()) {
    LOG("ОШИБКА!!! Запись робота в БД отклонена: {}", st.message());
    return st;
  }
  *out = std::move(b);
  return Status::OK();
}

BotStruct BotLoadOrDefault() {
  BotStruct b;
  if (!BotLoadStored(&b).ok()) {
    LOG("    Предупреждение! Нет настроек робота в БД");
    b = BotDefault();
  }
  b.NNSet.clear();
  return b;
}

// ---- Run flags ----

bool BotWork() {
  ReaderLock lock(Flags().mu);
  return Flags().Work;
}
bool BotWaitConnect() {
  ReaderLock lock(Flags().mu);
  return Flags().WaitConnect;
}
void BotWorkSet(bool v) {
  WriterLock lock(Flags().mu);
  Flags().Work = v;
}
void BotWaitConnectSet(bool v) {
  WriterLock lock(Flags().mu);
  Flags().WaitConnect = v;
}

int BotPollTasks() {
  MutexLock lock(g_tasks_mu);
  return g_tasks;
}

bool BotWaitIdle(int64_t timeout_ms) {
  MutexLock lock(g_tasks_mu);
  return g_tasks_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), []() REQUIRES(g_tasks_mu) { return g_tasks == 0; });
}

void SetBotSubscribe(std::function<bool(const std::string& symbol)> subscribe) {
  MutexLock lock(g_hooks_mu);
  g_subscribe = std::move(subscribe);
}

void SetBotLinkStatus(std::function<bool()> link_up) {
  MutexLock lock(g_hooks_mu);
  g_link_up = std::move(link_up);
}

void SetBotSignalPauseMs(int64_t ms) { g_signal_pause_ms = ms; }
void SetBotClock(ClockSource* clock) { g_bot_clock.store(clock); }
int64_t BotSignalPauseMs() { return g_signal_pause_ms; }

std::string NewClientOrderId() {
  static Mutex mu;
  static std::mt19937_64 rng GUARDED_BY(mu){std::random_device{}() ^ static_cast<uint64_t>(GetCurrentTimeUnix_ms())};
  MutexLock lock(mu);
  return fmt::format("zb{:x}{:016x}", GetCurrentTimeUnix_ms(), rng());
}

// ---- Session reset and settings ----

void ReSession() {
  if (BotWork()) {
    LOG("{}", kWorkBlocked);
    return;
  }
  BotStruct b = BotLoadOrDefault();
  b.Unshared();
  b.B_Start = b.Q_Start = b.B_Current = b.Q_Current = b.B_Cost = b.Q_Cost = b.B_InOrder = b.Q_InOrder = 0;
  b.TimeStartWork = b.TimeEndWork = b.TimeDurationSession = 0;
  b.Order.clear();
  b.Pending.clear();
  b.Out_B.clear();
  b.Out_S.clear();
  b.OutSum_B.clear();
  b.OutSum_S.clear();
  b.Prediction_B.clear();
  b.Prediction_S.clear();
  b.NNSet.clear();
  b.AttentionCode.clear();
  b.StatusSession = false;
  b.Save();
  b.SendBotInfo("Full");
}

void BotSet(BotStruct received) {
  if (BotWork()) {
    LOG("{}", kWorkBlocked);
    return;
  }
  const BotStruct stored = BotLoadOrDefault();
  BotStruct next;
  if (!stored.StatusSession && !received.StatusSession) {
    next = received;
  } else {
    bool refused = false;
    if (received.B_UserSet != stored.B_UserSet || received.Q_UserSet != stored.Q_UserSet) {
      LOG("Предупреждение! Для изменения начального объема, необходимо сбросить торговую сессию.");
      LOG("   Было {} [Base] {} [Quote]. Изменение  {} [Base] {} [Quote].", stored.B_UserSet, stored.Q_UserSet,
          received.B_UserSet, received.Q_UserSet);
      refused = true;
    }
    if (received.Symbol != stored.Symbol) {
      LOG("Предупреждение! Для изменения торговой пары, необходимо сбросить торговую сесси.");
      refused = true;
    }
    if (refused) {
      LOG("Предупреждение! Изменения настроек торогового робота не приняты.");
      BotStruct answer = stored;
      answer.NNSet = std::move(received.NNSet);
      answer.SendBotInfo("Full");
      return;
    }
    // A stored session's wallet, orders, pending entries, snapshots and series are the bot's
    // own: a page copy may be older than the last trade (or than the session itself), so only
    // the settings the page edits are taken from it.
    next = stored;
    next.Additive = received.Additive;
    next.Price_MaxBuy = received.Price_MaxBuy;
    next.Price_MinSell = received.Price_MinSell;
    next.SplitCount = received.SplitCount;
    next.StepPercent = received.StepPercent;
    next.NNWeight = received.NNWeight;
    next.TimeUpdate = received.TimeUpdate;
  }
  // The page never holds the pending entries: they stay as stored.
  next.Pending = stored.Pending;
  // The answer shows what is stored: the new record, or the old one when it could not be stored.
  BotStruct answer = next.SaveChecked().ok() ? std::move(next) : stored;
  answer.NNSet = std::move(received.NNSet);
  answer.SendBotInfo("Full");
}

// ---- Start ----

namespace {

// Test and set of the run flags in one hold: false when the call must end as step 1 ends it.
bool ClaimFlags(const std::string& mode, bool* logged_running) {
  WriterLock lock(Flags().mu);
  *logged_running = false;
  if (mode == "Start") {
    if (Flags().Work) {
      *logged_running = true;
      return false;
    }
    Flags().Work = true;
    Flags().WaitConnect = false;
    return true;
  }
  if (!(Flags().Work && Flags().WaitConnect)) return false;
  Flags().WaitConnect = false;
  return true;
}

// Clears WaitConnect when it is still set; false when a "ReConnect" cleared it first.
bool TakeBackWaitConnect() {
  WriterLock lock(Flags().mu);
  if (!Flags().WaitConnect) return false;
  Flags().WaitConnect = false;
  return true;
}

// How long a start waits for a polling task on its way out.
constexpr int64_t kBotExitWaitMs = 30000;

void FailedStart(BotStruct& b) {
  BotWorkSet(false);
  b.TimeWork("End");
  b.SendBotInfo("Start");
}

void TaskEnter() {
  MutexLock lock(g_tasks_mu);
  ++g_tasks;
}
void TaskLeave() {
  {
    MutexLock lock(g_tasks_mu);
    --g_tasks;
  }
  g_tasks_cv.notify_all();
}

double AssetAmount(const std::map<std::string, double>& table, const std::string& asset) {
  auto it = table.find(asset);
  return it == table.end() ? 0 : it->second;
}

// The early answers and the claim of the run flags: false when this start goes no further
// (the flags as they were).
bool ClaimTheStart(const std::string& mode) {
  // Cheap early answers; the claim below decides.
  if (mode == "Start" && BotWork()) {
    LOG("ОШИБКА!!!  Робот уже запущен (повторный запуск)");
    return false;
  }
  if (mode == "ReConnect" && !(BotWork() && BotWaitConnect())) return false;
  if (!LinkUp()) {
    LOG("Отмена запуска робота, по причине отсутствия соединения с Binance");
    return false;
  }
  bool running = false;
  if (!ClaimFlags(mode, &running)) {
    if (running) LOG("ОШИБКА!!!  Робот уже запущен (повторный запуск)");
    return false;
  }
  // The link may have gone between the check and the claim: give the claim back as it was.
  if (!LinkUp()) {
    LOG("Отмена запуска робота, по причине отсутствия соединения с Binance");
    if (mode == "Start")
      BotWorkSet(false);
    else
      BotWaitConnectSet(true);
    return false;
  }
  if (mode == "ReConnect" && ProcessCancelCheck("Bot")) {
    {
      WriterLock lock(Flags().mu);
      Flags().Work = false;
      Flags().WaitConnect = false;
    }
    LOG("   Автоторговля прервана");
    BotStruct().SendBotInfo("Status");
    return false;
  }
  // A polling task on its way out (stopped, or gone to wait for the link) still saves its copy:
  // the start loads the record only after that.
  if (!BotWaitIdle(kBotExitWaitMs)) {
    LOG("ОШИБКА!!!  Предыдущий запуск робота еще не завершен. Отмена запуска.");
    if (mode == "Start")
      BotWorkSet(false);
    else
      BotWaitConnectSet(true);
    return false;
  }
  return true;
}

// A start without sets (or with one that cannot run) leaves the session's open orders on the exchange with nothing following
// them: the page is told how many (and which pair), before the refusal itself, so that the user
// can give the bot a set or cancel them.
void TellOpenOrders(const BotStruct& b, const char* reason = "NoSets") {
  BotStartRefusal r;
  r.Reason = reason;
  r.Symbol = b.Symbol;
  for (const auto& o : b.Order)
    if (!o.Closed) ++r.OpenOrders;
  r.OpenOrders += static_cast<int64_t>(b.Pending.size());
  if (r.OpenOrders > 0)
    LOG("    Открытые ордера робота остаются на бирже: {} по {}. За ними снова следят, когда робот начнёт торговать.",
        r.OpenOrders, b.Symbol);
  SendInfoGUI("BotStart", r);
}

// The sets the bot weighs, loaded and ready to run; one no longer stored leaves the list.
// False (the start failed) when none is left.
bool LoadWeighedSets(BotStruct& b) {
  std::vector<std::string> names;
  for (const auto& [name, w] : b.NNWeight) names.push_back(name);
  auto refuse = [&b](const std::string& name, const Status& why, int code) {
    LOG("ОШИБКА!!! {}: {}", name, why.message());
    b.NNSet.clear();
    b.Attention(code);
    TellOpenOrders(b, "SetCannotRun");
    FailedStart(b);
    return false;
  };
  for (const auto& name : names) {
    NNSetStruct set;
    if (!LoadNN(name, &set).ok()) {
      LOG("    Предупреждение! В БД нет НС {}. Удаляем НС из списка", name);
      b.NNWeight.erase(name);
      b.Save();
      b.SendBotInfo("Start");
      continue;
    }
    // A stored record is not trusted to be in bounds: its sizes decide what is allocated.
    if (const Status valid = set.ValidateBounds(); !valid.ok()) return refuse(name, valid, kAttentionSetOutOfBounds);
    // A set that can make no input would leave the bot trading on nothing.
    if (const Status ready = set.InputCurvesReady(); !ready.ok()) return refuse(name, ready, kAttentionSetCannotRun);
    set.PreAllocateNN();
    b.NNSet[name] = std::move(set);
  }
  if (b.NNSet.empty()) {
    LOG("Остановка торгового робота. НС для робота не назначены.");
    b.AttentionCode.push_back(100);
    TellOpenOrders(b);
    FailedStart(b);
    return false;
  }
  return true;
}

// The price subscription and the pair's current candle; false (the start failed) without them.
bool TakeStartPrice(BotStruct& b) {
  const char kNoPrice[] = "Остановка робота. Не удалось запустить авто обновление цены.";
  if (!Subscribe(b.Symbol)) {
    LOG("{}", kNoPrice);
    b.AttentionCode.push_back(200);
    FailedStart(b);
    return false;
  }
  BDPriceStruct candle;
  if (!PriceHub.CurrentPrice(b.Symbol, &candle).ok()) {
    LOG("{}", kNoPrice);
    b.AttentionCode.push_back(200);
    FailedStart(b);
    return false;
  }
  b.CurrentPrice = candle.ClosePrice;
  b.CurrentTime = candle.OpenTime;
  return true;
}

// The pair's trading rules from the exchange; false when it could not say them.
bool ReadPairRules(BotStruct& b) {
  std::optional<SymbolRulesTable> rules = GetSymbolRules();
  auto r = rules ? rules->find(b.Symbol) : SymbolRulesTable::iterator{};
  if (!rules || r == rules->end()) {
    LOG("Не удалось получить информация по торговой паре.");
    b.AttentionCode.push_back(400);
    return false;
  }
  const SIStruct& si = r->second;
  b.StatusTRADING = si.StatusTRADING;
  b.OrderTypesLIMIT = si.OrderTypesLIMIT;
  b.PermissionsSPOT = si.PermissionsSPOT;
  b.MinPrice = si.MinPrice;
  b.TickSize = si.TickSize;
  b.MinQty = si.MinQty;
  b.StepSize = si.StepSize;
  b.MinNotional = si.MinNotional;
  return true;
}

// The account's fees, permission and holdings of the pair's assets; false when it could not be read.
bool ReadAccount(BotStruct& b) {
  AccountStruct acc;
  Status st = GetAccount(&acc);
  if (!st.ok()) {
    LOG("   Не удалось получить данные аккаунта для сверки: {}", st.message());
    b.AttentionCode.push_back(300);
    return false;
  }
  AIStruct ai = acc.Wrapper();
  b.MakerCommission = ai.MakerCommission;
  b.TakerCommission = ai.TakerCommission;
  b.CanTrade = ai.CanTrade;
  b.AccountPermissionsSPOT = ai.PermissionsSPOT;
  b.B_AccountFree = AssetAmount(ai.BalancesFree, b.B_Unit);
  b.Q_AccountFree = AssetAmount(ai.BalancesFree, b.Q_Unit);
  b.B_AccountLocked = AssetAmount(ai.BalancesLocked, b.B_Unit);
  b.Q_AccountLocked = AssetAmount(ai.BalancesLocked, b.Q_Unit);
  LOG("       Объем базовая валюты на аккаунте (доступный к использованию) = {:f}  [Base]", b.B_AccountFree);
  LOG("       Объем квотируемой валюты на аккаунте (доступный к использованию) = {:f} [Quote]", b.Q_AccountFree);
  LOG("      Установленный пользователем баланс {:f} [Base] {:f} [Quote]", b.B_UserSet, b.Q_UserSet);
  return true;
}

// A new session: the pair's rules, the account and the key's permission from the exchange, the
// checks, and the session's starting wallet.
void OpenSession(BotStruct& b) {
  b.TimeStartSession = GetCurrentTimeUnix_ms();
  const bool code400 = !ReadPairRules(b);
  const bool code300 = !ReadAccount(b);
  APIKeyPermissionStruct perm;
  if (!GetAPIKeyPermission(&perm).ok()) {
    LOG("Не удалось получить информация по настройкам API ключа.");
    b.StatusAPITrading = false;
  } else {
    b.StatusAPITrading = perm.EnableSpotAndMarginTrading;
  }
  double base = 0, quote = 0;
  bool allowed = b.CheckStart(&base, &quote);
  b.StatusCreateOrder = allowed && !code300 && !code400;
  if (b.StatusCreateOrder)
    LOG("Результат проверки: Торговля возможна. ");
  else
    LOG("Результат проверки: Торговля в тестовом режиме.");
  b.B_Start = b.B_Current = base;
  b.Q_Start = b.Q_Current = quote;
  double minBase = 0, minQuote = 0;
  b.MinBalance(b.CurrentPrice, &minBase, &minQuote);
  LOG("   Установленный пользователем баланс   : {:f} [Base]  {:f} [Quote] ", b.B_UserSet, b.Q_UserSet);
  LOG("   Скорректированный баланс (торгуемый)  : {:f} [Base]  {:f} [Quote] ", b.B_Start, b.Q_Start);
  LOG("   Баланс на аккаунте. Доступный к использованию : {:f} [Base]  {:f} [Quote] ", b.B_AccountFree,
      b.Q_AccountFree);
  LOG("   Минимальный баланс. Правила торговли.: {:f} [Base] ИЛИ  {:f} [Quote] ", minBase, minQuote);
  b.StatusSession = true;
}

// Hands the running copy to its polling task; without one the bot is not running.
void StartPolling(BotStruct b) {
  TaskEnter();
  if (!StartTask([bot = std::move(b)]() mutable {
        BotPollLoop(std::move(bot));
        TaskLeave();
      })) {
    TaskLeave();
    BotWorkSet(false);
  }
}

}  // namespace

void BotStart(const std::string& mode) {
  if (mode != "Start" && mode != "ReConnect") return;
  if (!ClaimTheStart(mode)) return;
  ProcessStart("Bot");
  const HoldInterrupt stop_holds(BotStopped);

  BotStruct b = BotLoadOrDefault();
  if (b.SplitCount <= 1) b.SplitCount = 1;
  b.TimeWork("Start");
  b.SendBotInfo("Full");
  if (!LoadWeighedSets(b)) return;
  const Fixed64 oldTime = b.CurrentTime;
  const double oldPrice = b.CurrentPrice;
  if (!TakeStartPrice(b)) return;

  if (b.StatusSession)
    b.CheckOrder();
  else
    OpenSession(b);
  b.Save();
  b.SendBotInfo("Start");
  b.CurrentTime = oldTime;
  b.CurrentPrice = oldPrice;
  StartPolling(std::move(b));
}

// ---- Polling task ----

void BotPollLoop(BotStruct bot) {
  // A Stop during a rate-limit hold of the exchange answers at once, not after its Retry-After.
  const HoldInterrupt stop_holds(BotStopped);
  auto normal_exit = [&bot] {
    bot.TimeEndWork = GetCurrentTimeUnix_ms();
    bot.TimeWork("End");
    bot.Save();
    bot.SendBotInfo("Full");
  };
  for (;;) {
    if (ProcessCancelCheck("Bot")) {
      LOG("   Автоторговля прервана");
      BotWorkSet(false);
      normal_exit();
      return;
    }
    if (!LinkUp()) {
      LOG("Остановка робота, по причине потери соединения с Binance по WebSocket.");
      BotWaitConnectSet(true);
      // The link may have come back before the flag was set, its "ReConnect" then finding
      // nothing to resume: take the flag back and go on. A "ReConnect" that took it first
      // starts the bot anew once this task has saved its copy and ended.
      if (LinkUp() && TakeBackWaitConnect()) {
        LOG("   Соединение с Binance восстановлено. Продолжаем работу.");
        continue;
      }
      LOG("Робот запуститься при появлении соединения");
      normal_exit();
      return;
    }
    BDPriceStruct candle;
    if (!PriceHub.CurrentPriceForReader(bot.Symbol, "Bot", &candle)) {
      LOG("Остановка автообновления для Bot");
      BotWorkSet(false);
      bot.TimeWork("End");
      bot.Save();
      bot.SendBotInfo("Full");
      return;
    }
    const BDPriceStruct& last = bot.CurrentBDPrice;
    if (candle.LowPrice != last.LowPrice || candle.HighPrice != last.HighPrice ||
        bot.CurrentTime != last.OpenTime) {
      const int64_t oldTime = bot.CurrentTime;
      bot.CurrentBDPrice = candle;
      bot.CurrentPrice = candle.ClosePrice;
      bot.CurrentTime = candle.OpenTime;
      bot.TimeEndWork = GetCurrentTimeUnix_ms();
      bot.NewPriceHandling(candle.OpenTime != oldTime);
      continue;
    }
    const double period = std::isfinite(bot.TimeUpdate) ? std::clamp(bot.TimeUpdate, 0.0, 86400.0) : 0.0;
    int64_t ms = static_cast<int64_t>(period) * 1000;
    WaitCancellable(ms);
  }
}

// ---- Signal pipeline helpers used by the other files ----

void WaitAfterSignal() {
  if (BotSignalPauseMs() > 0) WaitCancellable(BotSignalPauseMs());
}

}  // namespace zentrova
