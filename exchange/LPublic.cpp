#include "exchange/LPublic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Http.h"
#include "app/Log.h"

using nlohmann::json;

namespace {

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

int SmallInt(const json& obj, const char* key) {
  int64_t v = Int(obj, key);
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
}

std::vector<std::string> Texts(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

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
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return Status::Corruption("exchange information: not JSON");
  if (!doc.is_object()) return Status::Corruption("exchange information: not a JSON object");
  out->Timezone = Text(doc, "timezone");
  out->ServerTime = Int(doc, "serverTime");
  if (auto it = doc.find("rateLimits"); it != doc.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (!r.is_object()) continue;
      out->RateLimits.push_back({Text(r, "rateLimitType"), Text(r, "interval"), Int(r, "intervalNum"), Int(r, "limit")});
    }
  }
  auto syms = doc.find("symbols");
  if (syms == doc.end() || !syms->is_array()) return Status::OK();
  out->HasSymbols = true;
  for (const auto& s : *syms) {
    if (!s.is_object()) continue;
    EISymbolStruct e;
    e.Symbol = Text(s, "symbol");
    e.Status = Text(s, "status");
    e.BaseAsset = Text(s, "baseAsset");
    e.BasePrecision = SmallInt(s, "baseAssetPrecision");
    e.QuoteAsset = Text(s, "quoteAsset");
    e.QuotePrecision = SmallInt(s, "quotePrecision");
    e.BaseCommissionPrecision = SmallInt(s, "baseCommissionPrecision");
    e.QuoteCommissionPrecision = SmallInt(s, "quoteCommissionPrecision");
    if (auto it = s.find("orderTypes"); it != s.end()) e.OrderTypes = Texts(*it);
    if (auto it = s.find("filters"); it != s.end() && it->is_array()) {
      for (const auto& f : *it) {
        if (!f.is_object()) continue;
        std::map<std::string, std::string> members;
        for (auto m = f.begin(); m != f.end(); ++m) members[m.key()] = m.value().dump();
        e.Filters.push_back(std::move(members));
      }
    }
    if (auto it = s.find("permissionSets"); it != s.end() && it->is_array())
      for (const auto& set : *it) e.PermissionsSets.push_back(Texts(set));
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
    json v = json::parse(it->second, nullptr, false);
    if (!v.is_string())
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
    json type = json::parse(type_it->second, nullptr, false);
    if (!type.is_string()) continue;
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

bool TestConnectionBinance() {
  if (GetRequestWeightMin() != 0) WeightBinance(1);
  HttpEndpoint rest = GetEndpoints().rest;
  const std::string target = "/api/v3/ping";
  HttpResponse res;
  Status st = HttpDo(rest, HttpRequest{"GET", target, {}, ""}, &res);
  if (!st.ok()) {
    LOG("ОШИБКА!!!   (Отсутствие интернета) Get запроса на сайт Binance. Адрес : {}", HttpUrl(rest, target));
    LOG("{}", st.message());
    return false;
  }
  return true;
}

bool GetExchangeInformation(const std::vector<std::string>& symbols, SymbolRulesTable* rules,
                            int* request_weight_min, int64_t* server_time) {
  rules->clear();
  *request_weight_min = 0;
  *server_time = 0;
  LOG("Старт. Получить правила торговли");
  if (GetRequestWeightMin() != 0) WeightBinance(20);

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
  Status st = HttpDo(rest, HttpRequest{"GET", target, {}, ""}, &res);
  if (!st.ok()) {
    LOG("ОШИБКА!!!   Get запроса на сайт Binance. Адрес : {}", HttpUrl(rest, target));
    LOG("{}", st.message());
    return false;
  }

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
