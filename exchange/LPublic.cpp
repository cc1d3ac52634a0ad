#include "exchange/LPublic.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/AppState.h"
#include "app/Channel.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Http.h"
#include "app/Json.h"
#include "app/Log.h"
#include "app/WebApplication.h"
#include "app/WorkerPool.h"
#include "exchange/LPublicKlines.h"
#include "exchange/LWebSocket.h"
#include "storage/BD.h"

namespace zentrova {

using nlohmann::json;
using nlohmann::ordered_json;

Status ParseDecimal(std::string_view text, double* out) {
  *out = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range)
    return Status::InvalidArgument(fmt::format("parsing \"{}\": value out of range", text));
  if (ec != std::errc() || ptr != last || text.empty() || !std::isfinite(v))
    return Status::InvalidArgument(fmt::format("parsing \"{}\": invalid syntax", text));
  *out = v;
  return Status::OK();
}

Status DecodeExchangeInfo(std::string_view body, ExchangeInfoStruct* out) {
  *out = ExchangeInfoStruct{};
  ordered_json doc;
  if (Status st = ParseJson(body, &doc); !st.ok())
    return Status::Corruption("exchange information: not JSON (" + st.message() + ")");
  if (!doc.is_object()) return Status::Corruption("exchange information: not a JSON object");
  DecodeJsonValue(doc, out, JsonRead::kReply).IgnoreError();  // never fails: what does not read is left out
  auto syms = doc.find("symbols");
  if (syms == doc.end() || !syms->is_array()) return Status::OK();
  out->HasSymbols = true;
  for (const auto& s : *syms) {
    if (!s.is_object()) continue;
    EISymbolStruct e;
    DecodeJsonValue(s, &e, JsonRead::kReply).IgnoreError();  // never fails: what does not read is left out
    if (auto it = s.find("filters"); it != s.end() && it->is_array()) {
      for (const auto& f : *it) {
        if (!f.is_object()) continue;
        std::map<std::string, std::string> members;
        for (auto m = f.begin(); m != f.end(); ++m) members[m.key()] = m.value().dump();
        e.Filters.push_back(std::move(members));
      }
    }
    out->Symbols.push_back(std::move(e));
  }
  return Status::OK();
}

int RequestWeightFromRateLimits(const std::vector<EIRateLimitStruct>& limits) {
  for (const auto& r : limits) {
    if (r.RateLimitType != "REQUEST_WEIGHT") continue;
    if (r.Interval != "MINUTE") {
      LOG("ОШИБКА!!!   получения данных. Ожидалась MINUTE, пришло {}:", r.Interval);
      return 0;
    }
    // An interval count of 0 (or less) cannot spread the limit: take the limit as it is.
    int64_t per_minute = r.IntervalNum > 0 ? r.Limit / r.IntervalNum : r.Limit;
    if (per_minute < 0) return 0;
    return per_minute > INT32_MAX ? INT32_MAX : static_cast<int>(per_minute);
  }
  return 0;
}

namespace {

// A filter member holding a decimal text; false (the field stays 0) when absent or unusable.
void FilterNumber(const std::map<std::string, std::string>& filter, const char* key, double* field) {
  auto it = filter.find(key);
  Status st;
  if (it == filter.end()) {
    st = Status::InvalidArgument(fmt::format("filter member \"{}\" missing", key));
  } else {
    json v;
    if (!ParseJson(it->second, &v).ok() || !v.is_string())
      st = Status::InvalidArgument(fmt::format("filter member \"{}\" is not a text", key));
    else
      st = ParseDecimal(v.get_ref<const std::string&>(), field);
  }
  if (!st.ok()) {
    *field = 0;
    LOG("ОШИБКА!!!   Преобразование типов: {}", st.message());
  }
}

}  // namespace

SIStruct SymbolRuleFromEntry(const EISymbolStruct& e) {
  SIStruct si;
  si.Symbol = e.Symbol;
  si.StatusTRADING = e.Status == "TRADING";
  si.BaseAsset = e.BaseAsset;
  si.BasePrecision = e.BasePrecision;
  si.QuoteAsset = e.QuoteAsset;
  si.QuotePrecision = e.QuotePrecision;
  si.OrderTypesLIMIT = std::find(e.OrderTypes.begin(), e.OrderTypes.end(), "LIMIT") != e.OrderTypes.end();
  for (const auto& f : e.Filters) {
    auto type_it = f.find("filterType");
    if (type_it == f.end()) continue;
    json type;
    if (!ParseJson(type_it->second, &type).ok() || !type.is_string()) continue;
    const std::string& t = type.get_ref<const std::string&>();
    if (t == "PRICE_FILTER") {
      FilterNumber(f, "minPrice", &si.MinPrice);
      FilterNumber(f, "tickSize", &si.TickSize);
    } else if (t == "LOT_SIZE") {
      FilterNumber(f, "minQty", &si.MinQty);
      FilterNumber(f, "stepSize", &si.StepSize);
    } else if (t == "NOTIONAL") {
      auto apply = f.find("applyMinToMarket");
      if (apply != f.end() && apply->second == "true")
        FilterNumber(f, "minNotional", &si.MinNotional);
      else
        si.MinNotional = 0;
    }
  }
  for (const auto& set : e.PermissionsSets)
    if (std::find(set.begin(), set.end(), "SPOT") != set.end()) si.PermissionsSPOT = true;
  si.BaseCommissionPrecision = e.BaseCommissionPrecision;
  si.QuoteCommissionPrecision = e.QuoteCommissionPrecision;
  return si;
}

namespace {

std::atomic<ExchangeClock*> g_public_clock{nullptr};

}  // namespace

void SetPublicClock(ExchangeClock* clock) { g_public_clock.store(clock); }

ExchangeClock& PublicClock() {
  ExchangeClock* c = g_public_clock.load();
  return c ? *c : TheExchangeClock();
}

bool TestConnectionBinance() {
  if (GetRequestWeightMin() != 0) PublicClock().WeightBinance(1);
  HttpEndpoint rest = GetEndpoints().rest;
  const std::string target = "/api/v3/ping";
  HttpResponse res;
  Status st = PublicClock().Send(rest, HttpRequest{"GET", target, {}, ""}, &res, GetPublicRequestTimeouts());
  if (!st.ok() && !res.body_failed) {
    LOG("ОШИБКА!!!   (Отсутствие интернета) Get запроса на сайт Binance. Адрес : {}", HttpUrl(rest, target));
    LOG("{}", st.message());
    return false;
  }
  // The exchange answered: a body cut off is only logged.
  if (!st.ok()) LOG("{}", st.message());
  return true;
}

bool GetExchangeInformation(const std::vector<std::string>& symbols, SymbolRulesTable* rules,
                            int* request_weight_min, int64_t* server_time) {
  rules->clear();
  *request_weight_min = 0;
  *server_time = 0;
  LOG("Старт. Получить правила торговли");
  if (GetRequestWeightMin() != 0) PublicClock().WeightBinance(20);

  std::string target = "/api/v3/exchangeInfo";
  if (!symbols.empty()) {
    target += "?symbols=[";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i) target += ",";
      target += "\"" + symbols[i] + "\"";
    }
    target += "]";
  }
  HttpEndpoint rest = GetEndpoints().rest;
  HttpResponse res;
  Status st = PublicClock().Send(rest, HttpRequest{"GET", target, {}, ""}, &res, GetPublicRequestTimeouts());
  if (!st.ok() && !res.body_failed) {
    LOG("ОШИБКА!!!   Get запроса на сайт Binance. Адрес : {}", HttpUrl(rest, target));
    LOG("{}", st.message());
    return false;
  }
  // A body cut off goes on with what came, which then holds no rules.
  if (!st.ok()) LOG("{}", st.message());

  ExchangeInfoStruct info;
  st = DecodeExchangeInfo(res.body, &info);
  if (!st.ok()) LOG("{}", st.message());
  if (!st.ok() || !info.HasSymbols || info.Symbols.empty()) {
    // An error object, a proxy's page or a reply without symbols carries no rules: taken as
    // rules it would leave every symbol unknown for the whole run and be stored as such.
    LOG("ОШИБКА!!!   Ответ Binance не содержит правил торговли (HTTP {}, {} байт)", res.status, res.body.size());
    return false;
  }

  int limit = RequestWeightFromRateLimits(info.RateLimits);
  SymbolRulesTable table;
  for (const auto& e : info.Symbols) table[e.Symbol] = SymbolRuleFromEntry(e);

  LOG("      {} Время последнего обновления", UnixToTime(info.ServerTime));
  LOG("      {} Ограничение веса в минуту.", limit);
  LOG("Стоп. Получить правила торговли");
  *rules = std::move(table);
  *request_weight_min = limit;
  *server_time = info.ServerTime;
  return true;
}

namespace {

std::mutex g_timeouts_mu;
HttpTimeouts g_timeouts;

bool AllOf(const std::string& s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

}  // namespace

void SetPublicRequestTimeouts(const HttpTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  g_timeouts = timeouts;
}

HttpTimeouts GetPublicRequestTimeouts() {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  return g_timeouts;
}

Status CheckQueryInterval(const std::string& interval) {
  static const std::regex re("^[0-9]{1,3}[smhdwM]$");
  if (!std::regex_match(interval, re))
    return Status::InvalidArgument(fmt::format("invalid interval \"{}\"", LogBodyText(interval)));
  return Status::OK();
}

Status CheckQueryInteger(const std::string& text) {
  if (text.empty() || text.size() > 18 || !AllOf(text, [](char c) { return c >= '0' && c <= '9'; }))
    return Status::InvalidArgument(fmt::format("invalid integer \"{}\"", LogBodyText(text)));
  return Status::OK();
}

namespace {

std::string KlinesTarget(const std::string& symbol, const std::string& interval, const std::string& limit,
                         int64_t start, int64_t end) {
  std::string target = "/api/v3/klines?symbol=" + symbol + "&interval=" + interval;
  if (!limit.empty()) target += "&limit=" + limit;
  if (start != -1) target += "&startTime=" + std::to_string(start);
  if (end != -1) target += "&endTime=" + std::to_string(end);
  return target;
}

// How the history sync goes on after a page.
enum class PageEnd {
  kMore,     // the next page is asked for
  kFailed,   // failed request, bad reply or no candles
  kWild,     // a candle with an incredible open time
  kStalled,  // the page did not reach the asked start
  kOpen,     // the page ended with the minute still open
};

// One klines request as sent and received, its reply judged but its decimals not yet read, so
// that the next page can be asked for while this one is read.
struct KlinesPage {
  HttpEndpoint rest;
  std::string target;
  int64_t start = -1;
  bool refused = false;  // the query was refused: nothing sent
  Status request;
  bool body_failed = false;  // the request failed in reading the reply's body
  std::string body;
  Status decode;
  int bad_element = -1;
  KlinesScan scan;
  PageEnd end = PageEnd::kFailed;
  int64_t latest = 0;  // the latest credible open time when the page was judged
};

KlinesPage FetchKlinesPage(const std::string& symbol, const std::string& interval, const std::string& limit,
                           int64_t start, int64_t end) {
  KlinesPage p;
  p.start = start;
  Status st = CheckQuerySymbol(symbol);
  if (st.ok()) st = CheckQueryInterval(interval);
  if (st.ok() && !limit.empty()) st = CheckQueryInteger(limit);
  if (!st.ok()) {
    p.refused = true;
    p.request = st;
    return p;
  }
  PublicClock().WeightBinance(2);
  p.target = KlinesTarget(symbol, interval, limit, start, end);
  p.rest = GetEndpoints().rest;
  HttpResponse res;
  p.request = PublicClock().Send(p.rest, HttpRequest{"GET", p.target, {}, ""}, &res, GetPublicRequestTimeouts());
  p.body_failed = res.body_failed;
  if (!p.request.ok()) return p;
  p.body = std::move(res.body);
  p.decode = ScanKlinesBody(p.body, &p.scan, &p.bad_element);
  return p;
}

// The log lines of the request, the decimals read; the request's result as GetKlineInformation gives it.
Status FinishKlinesPage(KlinesPage* p) {
  if (p->refused) {
    LOG("ОШИБКА!!!   Запрос свечей не отправлен: {}", p->request.message());
    return p->request;
  }
  if (!p->request.ok() && p->body_failed) {
    LOG("ОШИБКА!!! {}", p->request.message());
    return p->request;
  }
  if (!p->request.ok()) {
    LOG("ОШИБКА!!!    Не удалось соединиться с сервером.");
    LOG("{}", p->request.message());
    return p->request;
  }
  ReadKlinesTexts(p->body, &p->scan);
  if (!p->decode.ok() && p->bad_element < 0) {
    LOG("ОШИБКА!!!   body={}", LogBodyText(p->body));
    return p->decode;
  }
  if (!p->decode.ok()) {
    LOG("ОШИБКА!!!  Парсинга Kline[{}].", p->bad_element);
    return p->decode;
  }
  if (p->scan.candles.empty()) {
    LOG("ОШИБКА!!!   BDPrice=nil");
    LOG("Запрос : {}", HttpUrl(p->rest, p->target));
    LOG("Запрос startTime: {},  CurrentTimestamp: {}", UnixToTime(p->start), UnixToTime(CurrentTimestamp()));
    LOG("body={}", LogBodyText(p->body));
  }
  return Status::OK();
}

}  // namespace

Status GetKlineInformation(const std::string& symbol, const std::string& interval, const std::string& limit,
                           int64_t start, int64_t end, std::vector<BDPriceStruct>* candles) {
  candles->clear();
  KlinesPage p = FetchKlinesPage(symbol, interval, limit, start, end);
  Status st = FinishKlinesPage(&p);
  *candles = std::move(p.scan.candles);
  return st;
}

namespace {

std::string CandleText(const BDPriceStruct& c) {
  return fmt::format("{{{} {} {} {} {} {}}}", static_cast<int64_t>(c.OpenTime), c.OpenPrice, c.HighPrice, c.LowPrice,
                     c.ClosePrice, c.VolumeBase);
}

// Open times the sync takes: not before 2017 and at most a day past the exchange clock (its
// fixed bound when the clock is not synchronised). Every time arithmetic of the sync stays far
// inside int64 for these.
int64_t LatestCredibleOpenTime() {
  constexpr int64_t kDay = 86400000;
  const int64_t now = CurrentTimestamp();
  return now >= kEarliestExchangeTime && now <= kLatestExchangeTime ? now + kDay : kLatestExchangeTime;
}
bool CredibleOpenTime(int64_t t, int64_t latest) { return t >= kEarliestExchangeTime && t <= latest; }

bool ByOpenTime(const BDPriceStruct& a, const BDPriceStruct& b) {
  return static_cast<int64_t>(a.OpenTime) < static_cast<int64_t>(b.OpenTime);
}

constexpr int64_t kMinute = 60000;
// Whole packs a sync stores together while it goes on (some 2 MB).
constexpr std::size_t kPacksSavedTogether = 4;

// Whether the sync asks for the page after p (asked from want) and, when the page is taken,
// the last open time after it. Reads the open times only.
PageEnd JudgePage(KlinesPage& p, int64_t want, int64_t* last) {
  const std::vector<BDPriceStruct>& page = p.scan.candles;
  if (p.refused || !p.request.ok() || !p.decode.ok() || page.empty()) return PageEnd::kFailed;
  // A page with an incredible time is not taken: it would page on past int64, or store it.
  p.latest = LatestCredibleOpenTime();
  for (const BDPriceStruct& c : page)
    if (!CredibleOpenTime(static_cast<int64_t>(c.OpenTime), p.latest)) return PageEnd::kWild;
  const int64_t page_last = page.back().OpenTime;
  *last = std::max(*last, page_last);
  // A server whose pages do not reach the asked start would be asked the same page forever.
  if (page_last < want) return PageEnd::kStalled;
  return CurrentTimestamp() < *last + kMinute ? PageEnd::kOpen : PageEnd::kMore;
}

// Why a page ended the sync short, in the words of HistorySyncEnd.
void PageCause(const KlinesPage& p, PageEnd end, HistorySyncEnd* out) {
  out->code = 0;
  if (end == PageEnd::kWild || end == PageEnd::kStalled || p.refused) {
    out->cause = "BadReply";
  } else if (!p.request.ok()) {
    out->cause = "Unreachable";
  } else if (!p.decode.ok()) {
    out->cause = "BadReply";
    if (p.bad_element < 0) {
      const json reply = json::parse(p.body, nullptr, false);
      if (reply.is_object() && reply.contains("code") && reply["code"].is_number_integer()) {
        out->code = reply["code"].get<int>();
        out->cause = out->code == -1003 ? "RateLimit" : "Exchange";
      }
    }
  } else {
    out->cause = "Empty";
  }
}

}  // namespace

namespace {

// One sync of a symbol's history with the exchange, from the newest stored candle on.
//
// The pages are asked for on a task of their own (HistoryFetcher): while one page's decimals are
// read, logged and kept, the next is on its way. Whether and from where to ask is judged on that
// task from the open times alone, the same judgement TakePage follows; at most two pages are
// held at once besides the one in the request. Whole packs are stored on a task of their own
// (HistorySaver, started with the first of them) while later pages come, so that a long
// history does not wait for one long save at its end. What they hold is the first part of
// fetched, in order: from then on it counts as stored history.
class HistorySync {
 public:
  HistorySync(const std::string& symbol, int64_t newest_stored)
      : symbol_(symbol), newest_stored_(newest_stored), last_(newest_stored), packed_last_(newest_stored) {}

  // Fetches every page and stores the whole packs; the failure of one of the tasks, after the
  // loop has stopped.
  Status FetchPages() {
    WorkerPool tasks([this] {
      pages_.Close();
      to_save_.Close();
    });
    start_status_ = tasks.Start("HistoryFetcher", [this, from = last_] { FetchFrom(from); });
    while (start_status_.ok() && TakeNextPage(&tasks)) {
    }
    pages_.Close();
    to_save_.Close();
    Status st = tasks.Join();
    return start_status_.ok() ? st : start_status_;
  }

  // The failed save's error, read after FetchPages.
  bool save_failed() const { return save_failed_.load(); }
  // Whether the pages reached the open minute, and why not; read after FetchPages.
  const HistorySyncEnd& end() const { return end_; }
  const Status& save_status() const { return save_status_; }

  // Stores what the sync fetched after the packs saved on the way, cleaned; the stored history
  // followed by the new candles and the open minute. Empty when the store fails.
  std::vector<BDPriceStruct> StoreRest(std::vector<BDPriceStruct> stored);

 private:
  void FetchFrom(int64_t from) {
    int64_t last = from;
    for (;;) {
      const int64_t want = last + kMinute;
      KlinesPage p = FetchKlinesPage(symbol_, "1m", "1000", want, -1);
      p.end = JudgePage(p, want, &last);
      const bool more = p.end == PageEnd::kMore;
      if (!pages_.Send(std::move(p)) || !more) break;
    }
  }

  void SaveFrom() {
    while (std::optional<BDPricePacks> batch = to_save_.Receive()) {
      if (save_failed_.load()) continue;
      Status s = BDPriceSavePacks(symbol_, *batch);
      if (!s.ok()) {
        save_status_ = s;
        save_failed_.store(true);
      }
    }
  }

  // Takes the next page, logs it and keeps its candles; whether to ask for more.
  bool TakeNextPage(WorkerPool* tasks);
  // Marshals the page's candles while every one follows the one before.
  void PackPage(const std::vector<BDPriceStruct>& page);
  // Hands the whole packs to HistorySaver, started with the first of them.
  void SaveWholePacks(WorkerPool* tasks);
  // The candles after the packs saved on the way: what the server sent again of the stored
  // history dropped, sorted, duplicates removed.
  std::vector<BDPriceStruct> CleanRest();

  const std::string& symbol_;
  const int64_t newest_stored_;
  int64_t last_;
  Channel<KlinesPage> pages_{1};
  std::vector<BDPriceStruct> fetched_;
  BDPricePacks packs_;
  bool packed_ = true;
  int64_t packed_last_;
  Channel<BDPricePacks> to_save_{64};
  std::atomic<bool> save_failed_{false};
  Status save_status_;  // the failed save's; read after the task has ended
  bool saver_started_ = false;
  Status start_status_;  // a task that could not be started
  std::size_t early_saved_ = 0;  // candles handed to the task, fetched's first ones
  HistorySyncEnd end_{false, "Unreachable", 0, 0, {}, {}};
};

bool HistorySync::TakeNextPage(WorkerPool* tasks) {
  const int64_t want = last_ + kMinute;
  if (save_failed_.load()) return false;
  std::optional<KlinesPage> next = pages_.Receive();
  if (!next) return false;
  Status pst = FinishKlinesPage(&*next);
  std::vector<BDPriceStruct> page = std::move(next->scan.candles);
  const PageEnd end = next->end;
  const int64_t latest_judged = next->latest;
  if (end == PageEnd::kOpen) end_ = HistorySyncEnd{};
  else if (end != PageEnd::kMore) PageCause(*next, end, &end_);
  next.reset();
  if (end == PageEnd::kFailed) {
    LOG("ОШИБКА!!!   Неудалось обновить свечи {}", pst.ok() ? std::string("<nil>") : pst.message());
    return false;
  }
  if (end == PageEnd::kWild) {
    auto wild = std::find_if(page.begin(), page.end(), [&](const BDPriceStruct& c) {
      return !CredibleOpenTime(static_cast<int64_t>(c.OpenTime), latest_judged);
    });
    LOG("ОШИБКА!!!   Неудалось обновить свечи {}: свеча с неверным временем открытия {} (запрошено с {})", symbol_,
        static_cast<int64_t>(wild->OpenTime), want);
    return false;
  }
  if (last_ != 0 && static_cast<int64_t>(page.front().OpenTime) != want)
    LOG("ОШИБКА!!! Запрашиваемая свеча ({}) и Полученая свеча ({}) - разные!", want,
        static_cast<int64_t>(page.front().OpenTime));
  const int64_t page_last = page.back().OpenTime;
  last_ = std::max(last_, page_last);
  LOG("   Получено свечей {} {}. Последняя открыта в {} ({})", page.size(), symbol_, UnixToTime(page_last),
      page.back().ClosePrice);
  SendInfoGUI("UpdateDataChart", UpdateDataChartStruct{"Price", symbol_, Fixed64(last_)});
  if (fetched_.empty()) {
    // Room for every minute up to now, so a long history is not copied again at each growth;
    // bounded, since a server's first time is not to be trusted with the program's memory.
    const int64_t now = CurrentTimestamp();
    const int64_t minutes = now > page_last ? (now - static_cast<int64_t>(page.front().OpenTime)) / kMinute + 2 : 0;
    fetched_.reserve(static_cast<std::size_t>(std::clamp<int64_t>(minutes, 0, int64_t{1} << 22)));
    packs_ = BDPricePacks(fetched_.capacity());
  }
  fetched_.insert(fetched_.end(), page.begin(), page.end());
  PackPage(page);
  SaveWholePacks(tasks);
  if (!start_status_.ok()) return false;
  if (end == PageEnd::kStalled) {
    LOG("ОШИБКА!!!   История свеч {} не продвигается: запрошено с {}, последняя получена {}", symbol_, want,
        page_last);
    return false;
  }
  return end == PageEnd::kMore;
}

void HistorySync::PackPage(const std::vector<BDPriceStruct>& page) {
  // While every candle follows the one before (and the stored history), the list needs no
  // cleaning and is marshalled now, while the next page is on its way.
  for (const BDPriceStruct& c : page) {
    if (!packed_) break;
    packed_ = static_cast<int64_t>(c.OpenTime) > packed_last_ && packs_.Add(symbol_, c).ok();
    packed_last_ = c.OpenTime;
  }
  if (!packed_) packs_.Clear();
}

void HistorySync::SaveWholePacks(WorkerPool* tasks) {
  // A pack is whole once a later candle has started the next one; the newest candle, the
  // minute still open, is never in one.
  if (!packed_ || packs_.whole() < kPacksSavedTogether) return;
  if (!saver_started_) {
    start_status_ = tasks->Start("HistorySaver", [this] { SaveFrom(); });
    if (!start_status_.ok()) return;
    saver_started_ = true;
  }
  BDPricePacks batch = packs_.TakeWhole();
  const std::size_t n = batch.size();
  if (to_save_.Send(std::move(batch))) early_saved_ += n;
}

std::vector<BDPriceStruct> HistorySync::CleanRest() {
  std::vector<BDPriceStruct> rest(fetched_.begin() + static_cast<std::ptrdiff_t>(early_saved_), fetched_.end());
  fetched_.resize(early_saved_);
  // What the server sent again of the stored history is not added a second time.
  const int64_t newest_saved = early_saved_ != 0 ? static_cast<int64_t>(fetched_.back().OpenTime) : newest_stored_;
  if (newest_saved != 0) {
    std::size_t before = rest.size();
    std::erase_if(rest, [&](const BDPriceStruct& c) { return static_cast<int64_t>(c.OpenTime) <= newest_saved; });
    if (rest.size() != before) LOG("Предупреждение!   Отброшено {} свечей, уже имеющихся в БД", before - rest.size());
  }
  if (!std::is_sorted(rest.begin(), rest.end(), ByOpenTime)) {
    LOG("Предупреждение! Слайс BDPrice_Save не отсортирован, выполняем сортировку.");
    std::stable_sort(rest.begin(), rest.end(), ByOpenTime);
  }
  for (std::size_t i = 0; i + 1 < rest.size();) {
    if (rest[i].OpenTime == rest[i + 1].OpenTime) {
      LOG("Предупреждение!   Найден дубликат:  {} (удален)==  {} ", CandleText(rest[i]), CandleText(rest[i + 1]));
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return rest;
}

// Logs every gap between consecutive candles of the saved part and the rest.
void LogGaps(const std::vector<BDPriceStruct>& saved, const std::vector<BDPriceStruct>& rest) {
  const auto check = [](int64_t a, int64_t b) {
    if (b - a == kMinute) return;
    LOG("Внимание! Нарушена целостность данных. Пропущено свечей с {}", UnixToTime(a));
    LOG("Внимание!!!  целостности данных {} -> {}", a, b);
    LOG("     Пропущено с {} по {}", UnixToTime(a), UnixToTime(b));
    LOG("     Продолжительность {}", UnixToDuration(b - a));
  };
  for (std::size_t i = 0; i + 1 < saved.size(); ++i) check(saved[i].OpenTime, saved[i + 1].OpenTime);
  if (!saved.empty() && !rest.empty()) check(saved.back().OpenTime, rest.front().OpenTime);
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) check(rest[i].OpenTime, rest[i + 1].OpenTime);
}

std::vector<BDPriceStruct> HistorySync::StoreRest(std::vector<BDPriceStruct> stored) {
  std::vector<BDPriceStruct> rest = CleanRest();
  // The newest candle is the minute still open: it is returned, never stored.
  std::optional<BDPriceStruct> open;
  if (!rest.empty()) {
    open = rest.back();
    rest.pop_back();
  }
  LogGaps(fetched_, rest);
  if (!rest.empty()) {
    Status sst;
    if (packed_) packs_.DropLast();  // the open candle
    if (packed_ && packs_.size() == rest.size()) {
      sst = BDPriceSavePacks(symbol_, packs_);
    } else {
      sst = BDPriceSave(symbol_, rest);
    }
    if (!sst.ok()) {
      LOG("ОШИБКА!!! {}", sst.message());
      return {};
    }
  }
  if (early_saved_ + rest.size() != 0) LOG("   В БД было добавлено {} свечей.", early_saved_ + rest.size());
  if (stored.empty())
    stored = std::move(fetched_);
  else
    stored.insert(stored.end(), fetched_.begin(), fetched_.end());
  stored.insert(stored.end(), rest.begin(), rest.end());
  if (open) stored.push_back(*open);
  return stored;
}

}  // namespace

namespace {

// A candle file that exists but cannot be read is moved aside, beside it, under a name no
// other file has, so that the history can be fetched anew into a fresh file and the damaged
// one is kept for whoever wants to look at it. False (logged) when it could not be moved.
bool SetDamagedFileAside(const std::string& symbol, const Status& load, HistorySyncEnd* end) {
  std::string path;
  if (!DBtoPath("Price", symbol, &path).ok()) return false;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  std::string kept;
  for (int i = 0; i < 1000; ++i) {
    kept = path + (i == 0 ? std::string(".damaged") : fmt::format(".damaged{}", i));
    if (!std::filesystem::exists(kept, ec) && !ec) break;
    kept.clear();
  }
  if (kept.empty()) return false;
  std::filesystem::rename(path, kept, ec);
  if (ec) {
    LOG("ОШИБКА!!! Файл истории свеч {} не читается ({}) и не может быть переименован: {}", path, load.message(),
        ec.message());
    return false;
  }
  LOG("ОШИБКА!!! Файл истории свеч {} не читается ({}): сохранен как {}, история загружается заново", path,
      load.message(), kept);
  end->damaged_file = path;
  end->kept_as = kept;
  return true;
}

}  // namespace

std::vector<BDPriceStruct> BDPriceUpdate(const std::string& symbol, HistorySyncEnd* end) {
  HistorySyncEnd own;
  if (end == nullptr) end = &own;
  *end = HistorySyncEnd{};
  const auto finish = [end](std::vector<BDPriceStruct> series) {
    end->until = series.empty() ? 0 : static_cast<int64_t>(series.back().OpenTime);
    return series;
  };
  LOG("Обновление истории свеч для пары: {}", symbol);
  constexpr int64_t kAll = 9223372036854775807;
  std::vector<BDPriceStruct> stored;
  if (!GetConnectBinanceMode()) {
    Status st = BDPriceLoad(symbol, 0, kAll, &stored);
    if (!st.ok()) {
      LOG("ОШИБКА!!! Не удалось получить данные Price из БД и с Binance {}", st.message());
      stored.clear();
    }
    return finish(std::move(stored));
  }

  int64_t last = 0;
  Status st = BDPriceLoad(symbol, 0, kAll, &stored);
  // A file that is there but cannot be read would make every sync fetch the history and fail
  // to store it.
  if (!st.ok() && !st.IsNotFound() && SetDamagedFileAside(symbol, st, end)) stored.clear();
  if (!st.ok() || stored.empty()) {
    LOG("БД пустая. Полная загрузка всей истории Price");
    stored.clear();
  } else {
    last = stored.back().OpenTime;
    if (!CredibleOpenTime(last, LatestCredibleOpenTime())) {
      LOG("ОШИБКА!!!   История свеч {} не обновлена: в БД свеча с неверным временем открытия {}", symbol, last);
      end->whole = false;
      end->cause = "BadReply";
      return finish(std::move(stored));
    }
  }
  HistorySync sync(symbol, last);
  st = sync.FetchPages();
  const std::string damaged = end->damaged_file, kept = end->kept_as;
  *end = sync.end();
  end->damaged_file = damaged;
  end->kept_as = kept;
  if (st.ok() && sync.save_failed()) st = sync.save_status();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    end->whole = false;
    end->cause = "Store";
    return finish({});
  }
  std::vector<BDPriceStruct> series = sync.StoreRest(std::move(stored));
  if (series.empty() && end->whole) {
    // The fetched candles could not be stored.
    end->whole = false;
    end->cause = "Store";
  }
  return finish(std::move(series));
}

}  // namespace zentrova
