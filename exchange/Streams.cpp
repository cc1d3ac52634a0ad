/*
 * Sends subscription requests over the exchange link, matches their replies, and turns stream
 * events into queued candles or log lines. Action files a request in WaitAction under its ID, then
 * polls; ResponseOf removing that entry is the success signal, and an entry still there when the
 * wait ends means failure. AddPriceReader and DeletePriceReader keep PriceReaders and send a
 * request only for a symbol's first reader and after its last. RestoreReaders holds what must be
 * subscribed again: ReConnectPrice(false) fills it and ReConnectPrice(true) works it off. Init
 * must run first, since it sets the method names and the wait limit.
 */
#include "exchange/Streams.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "app/Json.h"
#include "app/Log.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"

namespace zentrova {

StreamsStruct& Streams = *new StreamsStruct();
std::unique_ptr<Channel<ChangedBDPriceChanStruct>>& ChangedBDPriceChan =
    *new std::unique_ptr<Channel<ChangedBDPriceChanStruct>>();

namespace {

using nlohmann::json;

// Atomic because tests may change it while a request is waiting; Action reads it once per request,
// so a wait keeps the period it began with.
std::atomic<int> g_poll_ms{100};

// Lowers the symbol and appends the suffix: "BTCUSDT" with "@kline_1m" gives "btcusdt@kline_1m".
// ReConnectPrice compares this text with the exchange's own list, so both sides must be spelled
// alike.
std::string StreamName(const std::string& symbol, const std::string& suffix) {
  std::string s = symbol;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s + suffix;
}

// Names as the log lines print a list: "[a b]".
std::string ListText(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
  return s + "]";
}

// Drops the symbol together with its last reader, so no empty list stays behind. For PriceReaders
// and RestoreReaders, a symbol being present therefore means that it has a reader.
void RemoveReader(std::map<std::string, std::vector<std::string>>& table, const std::string& symbol,
                  const std::string& reader) {
  auto it = table.find(symbol);
  if (it == table.end()) return;
  // Takes out every copy of the reader, which matters for RestoreReaders, where repeated failed
  // subscriptions can add the same name twice.
  std::erase(it->second, reader);
  if (it->second.empty()) table.erase(it);
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// ---------------------------------------------------------------------------------------------
// The exchange's stream records, decoded by hand under the exchange's member names. A member of
// the wrong kind fails the whole decode; a missing member keeps its zero value.

struct JsonError {
  // Thrown by the decoders below and caught in each handler. It does not derive from
  // std::exception, so a handler has to catch it by this type.
  std::string what;
};

// A JSON null counts as missing, so the field keeps its default instead of failing the decode. The
// pointer is into obj and lives no longer than it does.
const json* Member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

void Get(const json& obj, const char* name, std::string* out) {
  const json* v = Member(obj, name);
  if (!v) return;
  if (!v->is_string()) throw JsonError{fmt::format("cannot decode {} into the text field \"{}\"", v->type_name(), name)};
  *out = v->get<std::string>();
}

// A number written with a fraction, such as 5.0, is refused too, because the parser stores it as
// floating point.
void Get(const json& obj, const char* name, int64_t* out) {
  const json* v = Member(obj, name);
  if (!v) return;
  if (!v->is_number_integer())
    throw JsonError{fmt::format("cannot decode {} into the integer field \"{}\"", v->type_name(), name)};
  *out = v->get<int64_t>();
}

void Get(const json& obj, const char* name, bool* out) {
  const json* v = Member(obj, name);
  if (!v) return;
  if (!v->is_boolean()) throw JsonError{fmt::format("cannot decode {} into the bool field \"{}\"", v->type_name(), name)};
  *out = v->get<bool>();
}

// The frame's object: the one the read loop parsed, or parsed here from the text into *holder.
const json& ObjectOf(const json& value) {
  if (!value.is_object()) throw JsonError{fmt::format("cannot decode {} into an object", value.type_name())};
  return value;
}
// The two overloads let one decoder template serve both kinds of frame. This one leaves the holder
// unused, as the value is already parsed and belongs to the caller.
const json& ObjectOf(ParsedFrame frame, json*) { return ObjectOf(frame.value); }
// The result refers into *holder, so the caller must keep the holder alive for as long as it reads
// the object.
const json& ObjectOf(std::string_view frame, json* holder) {
  if (Status st = ParseJson(frame, holder); !st.ok()) throw JsonError{st.message()};
  return ObjectOf(*holder);
}

struct KlineDataStruct {
  int64_t OpenTime = 0, CloseTime = 0;
  std::string Symbol, Interval;
  int64_t FirstTrade = 0, LastTrade = 0;
  std::string OpenPrice, ClosePrice, HighPrice, LowPrice, VolumeBase;
  int64_t NumberTrade = 0;
  bool IsKlineClosed = false;
  std::string VolumeQuote, VolumeTakerBuyBase, VolumeTakerBuyQuote, Ignore;
};
struct KlineEventStruct {
  std::string EventType;
  int64_t EventTime = 0;
  std::string Symbol;
  KlineDataStruct KlineData;
};

// Key lookup is case-sensitive and several members differ only by case: "t" and "T" are the open
// and close times, "v" and "V" two different volumes. An event without "k" still decodes and
// leaves KlineData at its defaults.
template <class Frame>
KlineEventStruct DecodeKline(const Frame& frame) {
  json holder;
  const json& j = ObjectOf(frame, &holder);
  KlineEventStruct e;
  Get(j, "e", &e.EventType);
  Get(j, "E", &e.EventTime);
  Get(j, "s", &e.Symbol);
  if (const json* k = Member(j, "k")) {
    if (!k->is_object()) throw JsonError{fmt::format("cannot decode {} into the record field \"k\"", k->type_name())};
    KlineDataStruct& d = e.KlineData;
    Get(*k, "t", &d.OpenTime);
    Get(*k, "T", &d.CloseTime);
    Get(*k, "s", &d.Symbol);
    Get(*k, "i", &d.Interval);
    Get(*k, "f", &d.FirstTrade);
    Get(*k, "L", &d.LastTrade);
    Get(*k, "o", &d.OpenPrice);
    Get(*k, "c", &d.ClosePrice);
    Get(*k, "h", &d.HighPrice);
    Get(*k, "l", &d.LowPrice);
    Get(*k, "v", &d.VolumeBase);
    Get(*k, "n", &d.NumberTrade);
    Get(*k, "x", &d.IsKlineClosed);
    Get(*k, "q", &d.VolumeQuote);
    Get(*k, "V", &d.VolumeTakerBuyBase);
    Get(*k, "Q", &d.VolumeTakerBuyQuote);
    Get(*k, "B", &d.Ignore);
  }
  return e;
}

struct WsTradeStruct {
  std::string EventType;
  int64_t EventTime = 0;
  std::string Symbol;
  int64_t TradeID = 0;
  std::string Price, Quantity;
  int64_t BuyerOrderID = 0, SellerOrderID = 0, TradeTime = 0;
  bool IsBuyerMaker = false, Ignore = false;
};

struct WsAggTradeStruct {
  std::string EventType;
  int64_t EventTime = 0;
  std::string Symbol;
  int64_t AggTradeID = 0;
  std::string Price, Quantity;
  int64_t FirstTradeID = 0, LastTradeID = 0, TradeTime = 0;
  bool IsBuyerMaker = false, Ignore = false;
};

struct WsBookTickerStruct {
  int64_t UpdateID = 0;
  std::string Symbol, BestBidPrice, BestBidQty, BestAskPrice, BestAskQty;
};

// The reply to a request: "result" (null, or a list of texts), "id"; has_error: an "error" member.
struct MessageStruct {
  // Empty for a null or missing "result", which is what an accepted SUBSCRIBE carries. An empty
  // list is a value, and so is not the same thing.
  std::optional<std::vector<std::string>> Result;
  int64_t ID = 0;
  bool has_error = false;
};

template <class Frame>
MessageStruct DecodeReply(const Frame& frame) {
  json holder;
  const json& j = ObjectOf(frame, &holder);
  MessageStruct m;
  Get(j, "id", &m.ID);
  if (const json* r = Member(j, "result")) {
    if (!r->is_array()) throw JsonError{fmt::format("cannot decode {} into the list field \"result\"", r->type_name())};
    std::vector<std::string> list;
    for (const auto& e : *r) {
      if (!e.is_string()) throw JsonError{fmt::format("cannot decode {} into a text of \"result\"", e.type_name())};
      list.push_back(e.get<std::string>());
    }
    m.Result = std::move(list);
  }
  // Tests only for presence, unlike Member, so even an "error" of null sets the flag.
  m.has_error = j.contains("error");
  return m;
}

}  // namespace

void InitChangedBDPriceChan() {
  if (!ChangedBDPriceChan) ChangedBDPriceChan = std::make_unique<Channel<ChangedBDPriceChanStruct>>(50);
}

// Zero or a negative period falls back to 100, which keeps the divisor in Action above zero.
void SetStreamsPollPeriodForTest(int ms) { g_poll_ms = ms > 0 ? ms : 100; }

// Takes both locks in the order ReaderMu, RequestMu. The method names and the suffix carry no lock
// and are read without one by the other methods, so this must finish before any of them runs.
void StreamsStruct::Init() {
  WriterLock reader_lock(ReaderMu);
  WriterLock request_lock(RequestMu);
  LastID = 0;
  WaitAction.clear();
  WaitLimit = 5000;
  Subscriptions.clear();
  MethodSubscribe = "SUBSCRIBE";
  MethodUnsubscribe = "UNSUBSCRIBE";
  MethodList = "LIST_SUBSCRIPTIONS";
  StreamSuffix = "@kline_1m";
  PriceReaders.clear();
  RestoreReaders.clear();
}

// The caller's thread sleeps here until the reply is seen or the limit runs out. No lock of this
// method is held during the sleep, so ResponseOf can take RequestMu between two looks.
bool StreamsStruct::Action(const std::string& method, const std::vector<std::string>& names) {
  // With the link down the request fails at once, without using up an ID or waiting.
  if (!GetConnectBinanceStatus()) return false;
  int id = 0;
  int wait_limit = 0;
  {
    WriterLock lock(RequestMu);
    id = ++LastID;
    wait_limit = WaitLimit;
  }
  nlohmann::ordered_json request;  // the members go out in this order
  request["method"] = method;
  if (method == MethodList) {
    request["params"] = nullptr;
  } else {
    if (names.empty()) {
      if (method == MethodSubscribe)
        LOG("ОШИБКА!!! Streams.Action. Входные данные пусты ID {} Streams {}", id, ListText(names));
      else
        LOG("ОШИБКА!!! Streams.Action. Входные данные пусты ID={}, {}", id, ListText(names));
      return false;
    }
    request["params"] = names;
  }
  request["id"] = id;
  std::string text;
  // dump throws when a name is not valid UTF-8; at this point nothing has been filed in
  // WaitAction, so there is nothing to undo.
  try {
    text = request.dump();
  } catch (const std::exception& e) {
    LOG("ОШИБКА!!! Streams.Action.  Кодирования JSON. {}", e.what());
    return false;
  }
  {
    // Before the write: a reply that comes at once must find its request.
    WriterLock lock(RequestMu);
    WaitAction[id] = method;
  }
  if (!WebSocketWriteMessageBinance(text)) {
    {
      WriterLock lock(RequestMu);
      // Nothing was sent, so no reply will come to remove this entry.
      WaitAction.erase(id);
    }
    LOG("ОШИБКА!!! Streams.Action.  Отправка сообщения.");
    return false;
  }
  const auto written = std::chrono::steady_clock::now();
  const int poll = g_poll_ms.load();
  // With a limit of 5000 ms and a poll of 100 ms this gives 51 looks, the last one 5100 ms after
  // the write. The extra look catches a reply that arrives right at the limit.
  const int looks = wait_limit / poll + 1;
  for (int i = 1; i <= looks; ++i) {
    // Each wake-up is counted from the moment of the write, so the time spent on locks and late
    // wake-ups does not add up over the looks.
    std::this_thread::sleep_until(written + std::chrono::milliseconds(i * poll));
    ReaderLock lock(RequestMu);
    if (!WaitAction.count(id)) return true;
  }
  // The entry stays in WaitAction after a timeout, so a late reply is still recognised by its ID.
  return false;
}

void StreamsStruct::Response(std::string_view frame) { ResponseOf(frame); }
void StreamsStruct::Response(ParsedFrame frame) { ResponseOf(frame); }

// Looks up the request by ID to learn its method, because the reply itself does not name it. A
// reply that cannot be decoded is logged and dropped, and its request then runs into the timeout.
template <class Frame>
void StreamsStruct::ResponseOf(const Frame& frame) {
  MessageStruct reply;
  try {
    reply = DecodeReply(frame);
  } catch (const JsonError& e) {
    LOG("ОШИБКА!!! Streams.Response. Декодирование JSON. {}", e.what);
    return;
  }
  std::string method;
  {
    ReaderLock lock(RequestMu);
    auto it = WaitAction.find(static_cast<int>(reply.ID));
    // The range check guards against the narrowing above: an ID of 4294967297 would become 1 and
    // match a foreign request. IDs start at 1, so a reply without one, decoded as 0, never
    // matches.
    if (reply.ID > 0 && reply.ID <= INT32_MAX && it != WaitAction.end()) method = it->second;
  }
  if (method.empty()) {
    LOG(" Streams.Response. Пришло неожиданное сообщение :ID={}, WaitAction {}", reply.ID, "");
    return;
  }
  const int id = static_cast<int>(reply.ID);
  // An "error" member is a refusal too: the request fails when its wait ends.
  const bool refused = reply.Result.has_value() || reply.has_error;
  if (method == MethodList) {
    WriterLock lock(RequestMu);
    WaitAction.erase(id);
    // Stored under the same lock as the removal of the ID, so once Action sees the ID gone, the
    // new list is there to read.
    Subscriptions = reply.Result.value_or(std::vector<std::string>{});
  } else if (method == MethodSubscribe) {
    if (refused) {
      LOG("ОШИБКА!!! Streams.Response. Не получилось подписаться на потоки websocket:ID={}, {}", id, method);
      return;
    }
    WriterLock lock(RequestMu);
    WaitAction.erase(id);
  } else if (method == MethodUnsubscribe) {
    if (refused) {
      LOG("ОШИБКА!!! Streams.Response. Не получилось отписаться от потоков websocket:ID={}, {}", id, method);
      return;
    }
    WriterLock lock(RequestMu);
    WaitAction.erase(id);
  }
}

// Only the first reader of a symbol sends a SUBSCRIBE; later ones join the list and get true
// without a request. ReaderMu is held throughout, so a second reader cannot slip in while the
// first request is pending.
bool StreamsStruct::AddPriceReader(const std::string& symbol, const std::string& reader) {
  WriterLock lock(ReaderMu);
  auto it = PriceReaders.find(symbol);
  if (it != PriceReaders.end()) {
    if (!Contains(it->second, reader)) {
      it->second.push_back(reader);
      RemoveReader(RestoreReaders, symbol, reader);
    }
    return true;
  }
  // Recorded before the request and kept even if it fails. A failed reader is then in both tables,
  // and the next ReConnectPrice(true) tries it again.
  PriceReaders[symbol] = {reader};
  bool ok = Action(MethodSubscribe, {StreamName(symbol, StreamSuffix)});
  if (ok)
    RemoveReader(RestoreReaders, symbol, reader);
  else
    RestoreReaders[symbol].push_back(reader);
  return ok;
}

// Removes the reader from the restore table too, or a reconnect would subscribe it again. The
// result of UNSUBSCRIBE is not used: the record is gone whether or not the exchange accepts it.
void StreamsStruct::DeletePriceReader(const std::string& symbol, const std::string& reader) {
  WriterLock lock(ReaderMu);
  for (auto it = PriceReaders.begin(); it != PriceReaders.end();) {
    if (!symbol.empty() && it->first != symbol) {
      ++it;
      continue;
    }
    // A copy, because erasing the entry below destroys the key while the name is still needed.
    const std::string sym = it->first;
    std::erase(it->second, reader);
    if (it->second.empty()) {
      it = PriceReaders.erase(it);
      Action(MethodUnsubscribe, {StreamName(sym, StreamSuffix)});
    } else {
      ++it;
    }
    RemoveReader(RestoreReaders, sym, reader);
  }
}

// Going down only notes what to restore and leaves PriceReaders as it is. Coming up sends requests
// and waits for their replies, so it can take several wait limits when many symbols are restored.
void StreamsStruct::ReConnectPrice(bool up) {
  WriterLock lock(ReaderMu);
  if (!up) {
    for (const auto& [symbol, readers] : PriceReaders) RestoreReaders[symbol] = readers;
    return;
  }
  // Streams the exchange still lists as active need no new request and leave the restore table. If
  // the list cannot be had, every symbol in the table is subscribed again.
  if (Action(MethodList, {})) {
    std::vector<std::string> listed;
    {
      ReaderLock request_lock(RequestMu);
      listed = Subscriptions;
    }
    for (auto it = RestoreReaders.begin(); it != RestoreReaders.end();) {
      std::string stream = StreamName(it->first, StreamSuffix);
      if (Contains(listed, stream)) {
        LOG("Streams.ReСonnectPrice. В очереди на востановление подписки, есть символ с активной подпиской (Сивол: {}, "
            "SUBSCRIPTIONS: {})",
            it->first, stream);
        it = RestoreReaders.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    WriterLock request_lock(RequestMu);
    Subscriptions.clear();
  }
  // A copy, because AddPriceReader changes RestoreReaders during the loop and would invalidate the
  // iteration.
  const std::map<std::string, std::vector<std::string>> copy = RestoreReaders;
  for (const auto& [symbol, restore] : copy) {
    // Readers that came while the link was down are not in the restore copy: they are added
    // again after it, or the symbol would lose them (and be unsubscribed under them later).
    std::vector<std::string> readers = restore;
    auto now = PriceReaders.find(symbol);
    if (now != PriceReaders.end())
      for (const auto& r : now->second)
        if (!Contains(readers, r)) readers.push_back(r);
    // With the symbol gone from PriceReaders, the first AddPriceReader below sends a real
    // SUBSCRIBE instead of just joining. With restore [GUI] and current [GUI Bot], GUI sends the
    // request and Bot joins it.
    PriceReaders.erase(symbol);
    for (const auto& reader : readers) {
      // AddPriceReader takes ReaderMu itself, and the lock is not recursive, so holding it here
      // would deadlock.
      lock.unlock();
      AddPriceReader(symbol, reader);
      lock.lock();
    }
  }
}

namespace {
// Builds the live candle from the inner "k" record, including its own symbol, not the one of the
// outer event. One price or volume that does not parse rejects the whole candle, so no half-filled
// one reaches the queue.
template <class Frame>
bool WSKlineOf(const Frame& frame) {
  KlineEventStruct e;
  try {
    e = DecodeKline(frame);
  } catch (const JsonError& err) {
    LOG("ОШИБКА!!! Декодирование JSON. {}", err.what);
    return false;
  }
  const KlineDataStruct& k = e.KlineData;
  ChangedBDPriceChanStruct live;
  live.Symbol = k.Symbol;
  live.BDPrice.OpenTime = k.OpenTime;
  live.IsKlineClosed = k.IsKlineClosed;
  const std::pair<const std::string*, double*> fields[] = {{&k.OpenPrice, &live.BDPrice.OpenPrice},
                                                           {&k.HighPrice, &live.BDPrice.HighPrice},
                                                           {&k.LowPrice, &live.BDPrice.LowPrice},
                                                           {&k.ClosePrice, &live.BDPrice.ClosePrice},
                                                           {&k.VolumeBase, &live.BDPrice.VolumeBase}};
  for (const auto& [text, value] : fields) {
    Status st = ParseDecimal(*text, value);
    if (!st.ok()) {
      LOG("ОШИБКА!!!  Преобразование типов: {}", st.message());
      return false;
    }
  }
  // Never waits: a full queue (the hub is busy) loses this candle, not the link's reading.
  if (ChangedBDPriceChan) ChangedBDPriceChan->TrySend(std::move(live));
  // True means the candle was built, even if the queue was full or had not been made yet.
  return true;
}
}  // namespace

bool WSKline(std::string_view frame) { return WSKlineOf(frame); }
bool WSKline(ParsedFrame frame) { return WSKlineOf(frame); }

namespace {
// Only price, quantity and trade ID are logged, but a wrong kind in any decoded member still fails
// the event. The heading is written before decoding, so it appears even then.
template <class Frame>
void HTradeOf(const Frame& frame) {
  LOG("Информация по сделкам (подробная).");
  WsTradeStruct t;
  try {
    json holder;
    const json& j = ObjectOf(frame, &holder);
    Get(j, "e", &t.EventType);
    Get(j, "E", &t.EventTime);
    Get(j, "s", &t.Symbol);
    Get(j, "t", &t.TradeID);
    Get(j, "p", &t.Price);
    Get(j, "q", &t.Quantity);
    Get(j, "b", &t.BuyerOrderID);
    Get(j, "a", &t.SellerOrderID);
    Get(j, "T", &t.TradeTime);
    Get(j, "m", &t.IsBuyerMaker);
    Get(j, "M", &t.Ignore);
  } catch (const JsonError& e) {
    LOG("ОШИБКА!!! Декодирование JSON. {}", e.what);
    return;
  }
  LOG("   Цена за базовый актив  {}. Кол-во базового актива {}", t.Price, t.Quantity);
  LOG("   ID этой сделки {}", t.TradeID);
}
}  // namespace

void HTrade(std::string_view frame) { HTradeOf(frame); }
void HTrade(ParsedFrame frame) { HTradeOf(frame); }

namespace {
// The same letters do not mean the same as in HTradeOf: "a" is the aggregate trade's ID here and
// the seller's order ID there.
template <class Frame>
void HAggTradeOf(const Frame& frame) {
  LOG("Информация по совершенным сделкам (агрегированная).");
  WsAggTradeStruct t;
  try {
    json holder;
    const json& j = ObjectOf(frame, &holder);
    Get(j, "e", &t.EventType);
    Get(j, "E", &t.EventTime);
    Get(j, "s", &t.Symbol);
    Get(j, "a", &t.AggTradeID);
    Get(j, "p", &t.Price);
    Get(j, "q", &t.Quantity);
    Get(j, "f", &t.FirstTradeID);
    Get(j, "l", &t.LastTradeID);
    Get(j, "T", &t.TradeTime);
    Get(j, "m", &t.IsBuyerMaker);
    Get(j, "M", &t.Ignore);
  } catch (const JsonError& e) {
    LOG("ОШИБКА!!! Декодирование JSON. {}", e.what);
    return;
  }
  LOG("   Цена за базовый актив  {}. Кол-во базового актива {}", t.Price, t.Quantity);
  LOG("   ID этой, совокупной (агрегированной)сделки {}", t.AggTradeID);
  LOG("   ID первой сделки {}. ID последней сделки {}", t.FirstTradeID, t.LastTradeID);
}
}  // namespace

void HAggTrade(std::string_view frame) { HAggTradeOf(frame); }
void HAggTrade(ParsedFrame frame) { HAggTradeOf(frame); }

namespace {
// Here "b", "B", "a" and "A" are texts holding prices and quantities, while a trade event has
// integers under "b" and "a", so the two decoders cannot be swapped.
template <class Frame>
void HDepthOf(const Frame& frame) {
  WsBookTickerStruct t;
  try {
    json holder;
    const json& j = ObjectOf(frame, &holder);
    Get(j, "u", &t.UpdateID);
    Get(j, "s", &t.Symbol);
    Get(j, "b", &t.BestBidPrice);
    Get(j, "B", &t.BestBidQty);
    Get(j, "a", &t.BestAskPrice);
    Get(j, "A", &t.BestAskQty);
  } catch (const JsonError& e) {
    LOG("ОШИБКА!!! Декодирование JSON. {}", e.what);
    return;
  }
  // Doubled braces print as single ones, so the record comes out on one line inside { }.
  LOG("{{UpdateID:{} Symbol:{} BestBidPrice:{} BestBidQty:{} BestAskPrice:{} BestAskQty:{}}}", t.UpdateID, t.Symbol,
      t.BestBidPrice, t.BestBidQty, t.BestAskPrice, t.BestAskQty);
}
}  // namespace

void HDepth(std::string_view frame) { HDepthOf(frame); }
void HDepth(ParsedFrame frame) { HDepthOf(frame); }

}  // namespace zentrova
