#include "exchange/Account_Pack.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/Clock.h"
#include "app/Json.h"
#include "app/Log.h"
#include "exchange/LPublic.h"
#include "storage/BD.h"

namespace zentrova {

namespace {

constexpr const char* kDB = "Account";

// A decimal text of a reply as a number. A text that does not read is logged (a fill's
// commission with its own line), gives 0 and sets *first when that is still OK.
double Number(const std::string& text, Status* first, bool commission_line = false) {
  double v = 0;
  Status st = ParseDecimal(text, &v);
  if (!st.ok()) {
    if (commission_line)
      LOG("ОШИБКА!!!  Преобразование типов. {}", st.message());
    else
      LOG("ОШИБКА!!!  Преобразование типов: {}", st.message());
    if (first != nullptr && first->ok()) *first = st;
  }
  return v;
}

// Price × quantity of two finite decimals may still overflow; such a value is no amount and
// would make the whole stored table unwritable. Logged, and sets *first as Number does.
double Product(double a, double b, const char* what, Status* first) {
  const double v = a * b;
  if (std::isfinite(v)) return v;
  Status st = Status::InvalidArgument(fmt::format("{} = {} × {} is not a finite number", what, a, b));
  LOG("ОШИБКА!!!  Преобразование типов: {}", st.message());
  if (first != nullptr && first->ok()) *first = st;
  return v;
}

void SetError(Status* out, const Status& st) {
  if (out != nullptr) *out = st;
}

// The GUI row's fields that a new-order and a cancel reply both carry; *first as for Number.
template <typename Reply>
OrderHistoryStruct OrderRow(const Reply& r, Status* first) {
  OrderHistoryStruct h;
  h.Symbol = r.Symbol;
  h.OrderID = r.OrderID;
  h.Price = Number(r.Price, first);
  h.OrigQuantity = Number(r.OrigQuantity, first);
  h.ExecutedQuantity = Number(r.ExecutedQuantity, first);
  h.CummulativeQuoteQuantity = Number(r.CummulativeQuoteQuantity, first);
  h.OrigQuoteOrderQty = Product(h.Price, h.OrigQuantity, "OrigQuoteOrderQty", first);
  h.Status = r.Status;
  h.Side = r.Side;
  return h;
}

// True for the answer of a load whose record (or database bucket) simply is not there yet.
bool Absent(const Status& st) { return st.code() == Status::Code::kNotFound; }

}  // namespace

bool operator==(const BalanceHistoryStruct& a, const BalanceHistoryStruct& b) {
  return a.Time == b.Time && a.Free == b.Free && a.Locked == b.Locked;
}

AIStruct AccountStruct::Wrapper(Status* error) const {
  Status first;
  AIStruct ai;
  ai.MakerCommission = static_cast<double>(MakerCommission) / 10000.0;
  ai.TakerCommission = static_cast<double>(TakerCommission) / 10000.0;
  ai.BuyerCommission = static_cast<double>(BuyerCommission) / 10000.0;
  ai.SellerCommission = static_cast<double>(SellerCommission) / 10000.0;
  ai.CanTrade = CanTrade;
  ai.CanWithdraw = CanWithdraw;
  ai.CanDeposit = CanDeposit;
  ai.AccountType = AccountType;
  ai.UpdateTime = UpdateTime;
  ai.PermissionsSPOT = std::find(Permissions.begin(), Permissions.end(), "SPOT") != Permissions.end();
  // The first amount that does not read, named by its asset and field.
  auto amount = [&first](const AccountBalanceStruct& b, const std::string& text, const char* field) {
    Status st;
    const double v = Number(text, &st);
    if (!st.ok() && first.ok())
      first = Status::InvalidArgument(fmt::format("balances[{}].{}: {}", b.Asset, field, st.message()));
    return v;
  };
  for (const auto& b : Balances) {
    double free = amount(b, b.Free, "free");
    if (free > 0) ai.BalancesFree[b.Asset] = free;
    double locked = amount(b, b.Locked, "locked");
    if (locked > 0) ai.BalancesLocked[b.Asset] = locked;
  }
  LOG("   Текущий баланс (список):");
  for (const auto& [asset, free] : ai.BalancesFree) {
    auto it = ai.BalancesLocked.find(asset);
    LOG("       Валюта - {}, Доступно {:.8f}, Заблокировано (в ордере) {:.8f}", asset, free,
        it == ai.BalancesLocked.end() ? 0.0 : it->second);
  }
  ai.DownloadTime = SignedClock().CurrentTimestamp();
  if (ai.DownloadTime == 0) LOG("ОШИБКА!!!  Время не синхронизировано с сервером.");
  SetError(error, first);
  return ai;
}

OrderPlacedBot OrderNewStruct::WrapperBot() const {
  OrderPlacedBot r{OrderID, TransactTime, kStateEnded};
  // A pending cancel has not ended: the order still holds its amount and may still trade.
  if (Status == "NEW" || Status == "PARTIALLY_FILLED" || Status == "REJECTED" || Status == "PENDING_CANCEL") {
    r.State = kStateWorking;
  } else if (Status == "FILLED") {
    r.State = kStateFilled;
  } else if (Status == "CANCELED" || Status == "EXPIRED") {
    r.State = kStateEnded;
  } else if (Status == "EXPIRED_IN_MATCH") {
    LOG("ОШИБКА!!!  обработки сообщения (Статус ордера).");
    r.State = kStateEnded;
  } else {
    // A status word not known here (or none at all) says nothing about whether the order
    // lives: the bot must ask the exchange, not take it for ended.
    LOG("ОШИБКА!!!  обработки сообщения (Статус ордера).");
    r.State = kStateUnknown;
  }
  return r;
}

OrderPolledBot OrderIdStruct::WrapperBot() const {
  OrderPolledBot r;
  zentrova::Status st;
  r.ExecutedQuantity = Number(ExecutedQuantity, &st);
  if (!st.ok()) return {kStateEnded, r.ExecutedQuantity, 0, st};
  r.CummulativeQuoteQuantity = Number(CummulativeQuoteQuantity, &st);
  if (!st.ok()) return {kStateEnded, r.ExecutedQuantity, r.CummulativeQuoteQuantity, st};
  if (Status == "NEW" || Status == "PARTIALLY_FILLED" || Status == "PENDING_CANCEL") {
    r.State = kStateWorking;
  } else if (Status == "FILLED") {
    r.State = kStateFilled;
  } else if (Status == "CANCELED" || Status == "EXPIRED" || Status == "REJECTED" || Status == "EXPIRED_IN_MATCH") {
    r.State = kStateEnded;
  } else {
    LOG("ОШИБКА!!!  Неизвестный статус: {}", Status);
    r.State = kStateUnknown;
    r.Error = zentrova::Status::Error("Invalid Status");
  }
  return r;
}

OrderHistoryStruct OrderNewStruct::WrapperGUI(zentrova::Status* error) const {
  zentrova::Status first;
  OrderHistoryStruct h = OrderRow(*this, &first);
  if (!Fills.empty()) {
    h.PriceEnd = Number(Fills.back().Price, &first);
    for (const auto& f : Fills) h.Commission += Number(f.Commission, &first);
    h.CommissionAsset = Fills.front().CommissionAsset;
  }
  h.Time = TransactTime;
  h.UpdateTime = TransactTime;
  SetError(error, first);
  return h;
}

OrderHistoryStruct OrderCancelStruct::WrapperGUI(zentrova::Status* error) const {
  zentrova::Status first;
  OrderHistoryStruct h = OrderRow(*this, &first);
  SetError(error, first);
  return h;
}

// ---------------------------------------------------------------------------------------------
// Account snapshot and balance history.

namespace {

std::mutex g_account_mu;  // one UpDateAccountInformation at a time
std::mutex g_orders_mu;   // one UpdateOrderHistory at a time

}  // namespace

Status UpDateAccountInformation(AIStruct* ai, std::vector<BalanceHistoryStruct>* history, Status* fetched) {
  std::lock_guard<std::mutex> lock(g_account_mu);
  *ai = AIStruct{};
  history->clear();
  if (fetched) *fetched = Status::OK();

  AccountStruct reply;
  Status st = GetAccount(&reply);
  AIStruct fresh;
  // A reply with an amount that does not read is the exchange's, but not the account.
  Status unreadable;
  if (st.ok() && reply.UpdateTime != 0) fresh = reply.Wrapper(&unreadable);
  if (!st.ok() || reply.UpdateTime == 0 || !unreadable.ok()) {
    LOG(" Не получилось обновить информацию об аккаунте на Binace.");
    if (fetched) *fetched = !st.ok() ? st : !unreadable.ok() ? unreadable : Status::Error("No account information");
    AIStruct stored;
    Status load = DBLoad(kDB, "AccountInformation", &stored);
    if (!load.ok()) {
      LOG(" В БД не было сохраненной информации об аккаунте на Binace.: {}", load.message());
      // An empty reply (link down, no key pair) comes without an error; with nothing stored
      // either, the caller must not take the empty snapshot for the account.
      if (st.ok()) st = unreadable.ok() ? Status::Error("No account information") : unreadable;
    } else {
      *ai = stored;
      // The stored snapshot stands in for a fetch that failed; an amount that did not read is
      // told, or the balances would stop updating with no sign.
      st = unreadable;
    }
    std::vector<BalanceHistoryStruct> list;
    if (DBLoad(kDB, "BalanceHistory", &list).ok()) *history = std::move(list);
    return st;
  }

  *ai = fresh;
  // A cache of what the exchange answered: a failure is logged by the store, and the caller
  // has the fresh answer either way.
  DBSave(kDB, "AccountInformation", fresh).IgnoreError();
  std::vector<BalanceHistoryStruct> list;
  Status load = DBLoad(kDB, "BalanceHistory", &list);
  // A history that exists but does not read must not be replaced by a list of one entry.
  bool storable = load.ok() || Absent(load);
  if (!load.ok()) list.clear();
  BalanceHistoryStruct entry{fresh.UpdateTime, fresh.BalancesFree, fresh.BalancesLocked};
  if (!list.empty() && list.back() == entry) {
    *history = std::move(list);
    return Status::OK();
  }
  list.push_back(std::move(entry));
  if (storable)
    DBSave(kDB, "BalanceHistory", list).IgnoreError();  // logged by the store; the next call retries
  else
    LOG("Предупреждение! История баланса не сохранена: запись в БД не читается ({})", load.message());
  *history = std::move(list);
  return Status::OK();
}

// ---------------------------------------------------------------------------------------------
// Order history.

namespace {

using nlohmann::ordered_json;

// A stored table reads its rows as replies are read (exchange/Account.h); a row that is no
// object is kept as an empty one.
template <typename Row>
Status LoadTable(const char* key, std::map<std::string, std::vector<Row>>* table) {
  table->clear();
  std::string text;
  Status st = DBLoadJson(kDB, key, &text);
  if (!st.ok()) return st;
  ordered_json doc;
  if (!ParseJson(text, &doc).ok() || !doc.is_object()) {
    st = Status::Corruption(fmt::format("the stored {} is not a JSON object", key));
    DBLogDecodeFailure(kDB, key, st);
    return st;
  }
  for (const auto& [symbol, rows] : doc.items()) {
    if (!rows.is_array()) {
      st = Status::Corruption(fmt::format("the stored {} of {} is not a JSON list", key, symbol));
      DBLogDecodeFailure(kDB, key, st);
      table->clear();
      return st;
    }
    auto& list = (*table)[symbol];
    for (const auto& r : rows) {
      Row row;
      // Never fails: what does not read is left out.
      if (r.is_object()) DecodeJsonValue(r, &row, JsonRead::kReply).IgnoreError();
      list.push_back(std::move(row));
    }
  }
  return Status::OK();
}

template <typename Row>
Status SaveTable(const char* key, const std::map<std::string, std::vector<Row>>& table) {
  std::string text;
  if (Status st = EncodeJson(table, &text); !st.ok()) {
    LOG("Предупреждение! Marshal: {} \n", st.message());
    return st;
  }
  return DBSaveJson(kDB, key, text);
}

template <typename Row>
int64_t MaxTime(const std::vector<Row>& rows, int64_t floor) {
  int64_t t = floor;
  for (const auto& r : rows) t = std::max<int64_t>(t, r.Time);
  return t;
}

// Pages one list in from start (inclusive): each page starts at the greatest time of the one
// before, and the paging stops at a failed, empty or not advancing page.
template <typename Row, typename Fetch>
std::vector<Row> PageIn(const std::string& symbol, int64_t start, Fetch fetch, const char* failed_line,
                        const char* empty_line, const char* done_line) {
  constexpr int64_t kPage = 1000;
  std::vector<Row> all;
  for (;;) {
    std::vector<Row> page;
    if (!fetch(symbol, start, 0, kPage, &page)) {
      LOG("{}", failed_line);
      break;
    }
    if (page.empty()) {
      LOG("{}", empty_line);
      break;
    }
    int64_t newest = MaxTime(page, INT64_MIN);
    bool full = static_cast<int64_t>(page.size()) >= kPage;
    all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (newest > start) {
      start = newest;
      continue;
    }
    LOG("{}", done_line);
    // A full page that does not advance: more rows than one page share this time, and the
    // ones past the page cannot be reached by time.
    if (full) LOG("Предупреждение! Страница из {} строк с одним временем {}: часть строк могла не попасть в историю", kPage, start);
    break;
  }
  return all;
}

// Keeps one row per OrderID (rows sorted by OrderID, stably): the one with the greatest
// UpdateTime; of equal times the later one, so a fetched row replaces a stored one and a
// rebuilt history row a stored one.
template <typename Row>
void KeepNewestPerOrder(std::vector<Row>* rows) {
  std::stable_sort(rows->begin(), rows->end(),
                   [](const Row& a, const Row& b) { return int64_t{a.OrderID} < int64_t{b.OrderID}; });
  std::vector<Row> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    if (!out.empty() && int64_t{out.back().OrderID} == int64_t{r.OrderID}) {
      if (int64_t{r.UpdateTime} >= int64_t{out.back().UpdateTime}) out.back() = std::move(r);
      continue;
    }
    out.push_back(std::move(r));
  }
  *rows = std::move(out);
}

// One history row of an order and its fill (nullptr: none). False, with a log line, when a
// decimal text of either does not read: such a row is not made, and a stored row of the
// order stays.
bool HistoryRow(const OrderAllStruct& o, const OrderFillStruct* f, OrderHistoryStruct* h) {
  Status bad;
  h->Symbol = o.Symbol;
  h->OrderID = o.OrderID;
  h->Status = o.Status;
  h->Side = o.Side;
  h->Time = o.Time;
  h->UpdateTime = o.UpdateTime;
  h->Price = Number(o.Price, &bad);
  h->OrigQuantity = Number(o.OrigQuantity, &bad);
  h->ExecutedQuantity = Number(o.ExecutedQuantity, &bad);
  h->OrigQuoteOrderQty = Number(o.OrigQuoteOrderQty, &bad);
  h->CummulativeQuoteQuantity = Number(o.CummulativeQuoteQuantity, &bad);
  if (h->OrigQuoteOrderQty == 0) h->OrigQuoteOrderQty = Product(h->Price, h->OrigQuantity, "OrigQuoteOrderQty", &bad);
  if (f != nullptr) {
    h->Commission = Number(f->Commission, &bad, true);
    h->CommissionAsset = f->CommissionAsset;
    h->PriceEnd = Number(f->Price, &bad);
    if (h->CummulativeQuoteQuantity == 0) {
      LOG("Предупреждение! OrderID={}:AO.CummulativeQuoteQuantity == 0.", o.OrderID);
      h->CummulativeQuoteQuantity = Number(f->QuoteQuantity, &bad);
    }
    if (f->QuoteQuantity != o.CummulativeQuoteQuantity)
      LOG("Предупреждение! OrderID={}: MT.QuoteQuantity ({}) != AO.CummulativeQuoteQuantity ({}).", o.OrderID,
          f->QuoteQuantity, o.CummulativeQuoteQuantity);
    if (f->Time != o.UpdateTime)
      LOG("Предупреждение! OrderID={}: MT.Time ({}) != AO.UpdateTime ({}).", o.OrderID, f->Time, o.UpdateTime);
  }
  if (!bad.ok()) {
    LOG("Предупреждение! OrderID={}: строка истории не построена, числа ордера не читаются ({})", o.OrderID,
        bad.message());
    return false;
  }
  return true;
}

}  // namespace

Status LoadOrderFillTable(OrderFillTable* table) { return LoadTable("OrderFill", table); }
Status LoadOrderAllTable(OrderAllTable* table) { return LoadTable("OrderAll", table); }

namespace {

// Where the order list is fetched again from: after the newest stored order, or from the
// oldest one still working (a working order may still change: its row comes again).
int64_t OrdersFrom(const std::vector<OrderAllStruct>& orders) {
  int64_t start = MaxTime(orders, kOrderHistoryStart);
  for (const auto& o : orders)
    if (o.IsWorking && o.Time < start) start = o.Time;
  return start;
}

// One fill per order: the newest (by time, then trade id); each dropped one is logged.
void KeepNewestFillPerOrder(std::vector<OrderFillStruct>* fills) {
  std::stable_sort(fills->begin(), fills->end(), [](const OrderFillStruct& a, const OrderFillStruct& b) {
    if (a.OrderID != b.OrderID) return a.OrderID < b.OrderID;
    if (a.Time != b.Time) return a.Time < b.Time;
    return a.ID < b.ID;
  });
  std::vector<OrderFillStruct> kept;
  kept.reserve(fills->size());
  for (std::size_t i = 0; i < fills->size(); ++i) {
    if (i + 1 < fills->size() && (*fills)[i].OrderID == (*fills)[i + 1].OrderID) {
      LOG("   Найден дубликат: OrderID = {}  ", (*fills)[i].OrderID);
      continue;
    }
    kept.push_back(std::move((*fills)[i]));
  }
  *fills = std::move(kept);
}

// The history row of every order that makes one, with its fill where there is one.
std::vector<OrderHistoryStruct> HistoryRows(const std::vector<OrderAllStruct>& orders,
                                            const std::vector<OrderFillStruct>& fills) {
  std::unordered_map<int64_t, const OrderFillStruct*> fill_of;
  for (const auto& f : fills) fill_of.emplace(f.OrderID, &f);
  std::vector<OrderHistoryStruct> made;
  made.reserve(orders.size());
  for (const auto& o : orders) {
    auto it = fill_of.find(o.OrderID);
    OrderHistoryStruct h;
    if (HistoryRow(o, it == fill_of.end() ? nullptr : it->second, &h)) made.push_back(std::move(h));
  }
  return made;
}

// Stores the three tables. A table that exists but did not read is not written over: the
// other symbols' rows in it would be lost. A failed write is logged there; the next call retries.
void StoreOrderTables(const OrderFillTable& fill_table, const Status& fill_load, const OrderAllTable& all_table,
                      const Status& all_load, const OrderHistoryTable& history_table, const Status& history_load) {
  auto storable = [](const Status& load) { return load.ok() || Absent(load); };
  if (storable(fill_load))
    SaveTable("OrderFill", fill_table).IgnoreError();
  else
    LOG("Предупреждение! OrderFill не сохранен: запись в БД не читается ({})", fill_load.message());
  if (storable(all_load))
    SaveTable("OrderAll", all_table).IgnoreError();
  else
    LOG("Предупреждение! OrderAll не сохранен: запись в БД не читается ({})", all_load.message());
  if (storable(history_load))
    DBSave(kDB, "OrderHistory", history_table).IgnoreError();
  else
    LOG("Предупреждение! OrderHistory не сохранен: запись в БД не читается ({})", history_load.message());
}

}  // namespace

// In phases: the stored tables and where to fetch from, the new pages, the merged and
// de-duplicated lists, the history rows, and the store.
std::vector<OrderHistoryStruct> UpdateOrderHistory(const std::string& symbol) {
  std::lock_guard<std::mutex> lock(g_orders_mu);
  LOG("Старт. Обновление информацию по всем ордерам для пары: {}", LogBodyText(symbol));
  // The symbol becomes a key of three stored tables and a query parameter: refuse it before
  // anything is read or stored.
  if (Status st = CheckQuerySymbol(symbol); !st.ok()) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", st.message());
    return {};
  }

  OrderFillTable fill_table;
  OrderAllTable all_table;
  Status fill_load = LoadTable("OrderFill", &fill_table);
  Status all_load = LoadTable("OrderAll", &all_table);
  std::vector<OrderFillStruct> fills = fill_table[symbol];
  std::vector<OrderAllStruct> orders = all_table[symbol];

  const int64_t fill_start = fill_load.ok() ? MaxTime(fills, kOrderHistoryStart) : kOrderHistoryStart;
  const int64_t order_start = all_load.ok() ? OrdersFrom(orders) : kOrderHistoryStart;
  LOG("Ордеров OF в БД  = {}", fills.size());
  LOG("Ордеров OA в БД  = {}", orders.size());

  std::vector<OrderFillStruct> new_fills = PageIn<OrderFillStruct>(
      symbol, fill_start, GetOrderFill, "Предупреждение! Не удалось получить OrderFill",
      "Обновление информации GetOF окончено.   len(OFNew) == 0",
      "Обновление информации GetOF окончено:  Получены самые последние ордера");
  std::vector<OrderAllStruct> new_orders = PageIn<OrderAllStruct>(
      symbol, order_start, GetOrderAll, "Предупреждение! Не удалось получить OrderAll",
      "Обновление информации GetOA окончено: len(OANew) == 0",
      "Обновление информации GetOA окончено: Получены самые последние ордера");
  LOG("Обновленных ордеров OF   = {}", new_fills.size());
  LOG("Обновленных ордеров OA   = {}", new_orders.size());

  OrderHistoryTable history_table;
  Status history_load = DBLoad(kDB, "OrderHistory", &history_table);
  if (!history_load.ok()) history_table.clear();
  std::vector<OrderHistoryStruct> stored_history = history_table[symbol];

  if (new_fills.empty() && new_orders.empty()) {
    LOG("   Новых ордеров нет. Возвращаем те что есть.");
    if (history_load.ok()) return stored_history;
  }

  fills.insert(fills.end(), new_fills.begin(), new_fills.end());
  orders.insert(orders.end(), new_orders.begin(), new_orders.end());
  LOG("Всего ордеров OF  после обновления  = {}", fills.size());
  LOG("Всего ордеров OA после обновления  = {}", orders.size());

  KeepNewestFillPerOrder(&fills);
  KeepNewestPerOrder(&orders);
  LOG("Всего ордеров OF  после очистки  = {}", fills.size());
  LOG("Всего ордеров OA после очистки  = {}", orders.size());

  std::vector<OrderHistoryStruct> made = HistoryRows(orders, fills);
  LOG("Ордеров OH  в БД = {}", stored_history.size());
  LOG("Обновленных ордеров OH = {}", made.size());

  std::vector<OrderHistoryStruct> history = std::move(stored_history);
  history.insert(history.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  LOG("Всего ордеров OH  после обновления  = {}", history.size());
  KeepNewestPerOrder(&history);
  LOG("Всего ордеров OH после очистки  = {}", history.size());
  std::stable_sort(history.begin(), history.end(), [](const OrderHistoryStruct& a, const OrderHistoryStruct& b) {
    return int64_t{a.UpdateTime} > int64_t{b.UpdateTime};
  });

  fill_table[symbol] = std::move(fills);
  all_table[symbol] = std::move(orders);
  history_table[symbol] = history;
  StoreOrderTables(fill_table, fill_load, all_table, all_load, history_table, history_load);

  LOG("Стоп. Обновление информацию по всем ордерам для пары: {}", LogBodyText(symbol));
  return history;
}

}  // namespace zentrova
