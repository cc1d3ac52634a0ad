#pragma once
// The public (unsigned) REST requests of the exchange: the reachability ping and the exchange
// information (trading rules of every symbol and the per-minute request-weight limit). Each
// call blocks its caller for the length of its request; safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppState.h"
#include "app/Http.h"
#include "app/Log.h"
#include "app/Record.h"
#include "app/SIStruct.h"
#include "app/Status.h"
#include "storage/BDPrice.h"

namespace zentrova {

// True when the ping request completed (whatever its status or body).
bool TestConnectionBinance();

// Rules of the given symbols (empty: all), the per-minute weight limit (0 when the reply gives
// none) and the reply's server time. False on a failed request, and on a reply that holds no
// usable rules (not a JSON object, an error object, no symbols): such a reply must not pass
// for an exchange without symbols.
bool GetExchangeInformation(const std::vector<std::string>& symbols, SymbolRulesTable* rules,
                            int* request_weight_min, int64_t* server_time);

// The exchange-information reply as read (only the members the program uses), under the
// exchange's keys by the lenient rule of replies (JsonRead::kReply).
struct EIRateLimitStruct {
  std::string RateLimitType;
  std::string Interval;
  int64_t IntervalNum = 0;
  int64_t Limit = 0;
};
ZENTROVA_RECORD(EIRateLimitStruct, RateLimitType, Interval, IntervalNum, Limit);
ZENTROVA_JSON_KEY(EIRateLimitStruct, RateLimitType, "rateLimitType");
ZENTROVA_JSON_KEY(EIRateLimitStruct, Interval, "interval");
ZENTROVA_JSON_KEY(EIRateLimitStruct, IntervalNum, "intervalNum");
ZENTROVA_JSON_KEY(EIRateLimitStruct, Limit, "limit");

struct EISymbolStruct {
  std::string Symbol;
  std::string Status;
  std::string BaseAsset;
  int BasePrecision = 0;
  std::string QuoteAsset;
  int QuotePrecision = 0;
  int BaseCommissionPrecision = 0;
  int QuoteCommissionPrecision = 0;
  std::vector<std::string> OrderTypes;
  // Each filter: its members as JSON texts ("filterType" -> "\"PRICE_FILTER\"", ...); read
  // apart from the record.
  std::vector<std::map<std::string, std::string>> Filters;
  std::vector<std::vector<std::string>> PermissionsSets;
};
ZENTROVA_RECORD(EISymbolStruct, Symbol, Status, BaseAsset, BasePrecision, QuoteAsset, QuotePrecision,
                BaseCommissionPrecision, QuoteCommissionPrecision, OrderTypes, PermissionsSets);
ZENTROVA_JSON_KEY(EISymbolStruct, Symbol, "symbol");
ZENTROVA_JSON_KEY(EISymbolStruct, Status, "status");
ZENTROVA_JSON_KEY(EISymbolStruct, BaseAsset, "baseAsset");
ZENTROVA_JSON_KEY(EISymbolStruct, BasePrecision, "baseAssetPrecision");
ZENTROVA_JSON_KEY(EISymbolStruct, QuoteAsset, "quoteAsset");
ZENTROVA_JSON_KEY(EISymbolStruct, QuotePrecision, "quotePrecision");
ZENTROVA_JSON_KEY(EISymbolStruct, BaseCommissionPrecision, "baseCommissionPrecision");
ZENTROVA_JSON_KEY(EISymbolStruct, QuoteCommissionPrecision, "quoteCommissionPrecision");
ZENTROVA_JSON_KEY(EISymbolStruct, OrderTypes, "orderTypes");
ZENTROVA_JSON_KEY(EISymbolStruct, PermissionsSets, "permissionSets");

struct ExchangeInfoStruct {
  std::string Timezone;
  int64_t ServerTime = 0;
  std::vector<EIRateLimitStruct> RateLimits;
  std::vector<EISymbolStruct> Symbols;  // read apart from the record, with their filters
  bool HasSymbols = false;               // the reply carried a "symbols" list
};
ZENTROVA_RECORD(ExchangeInfoStruct, Timezone, ServerTime, RateLimits);
ZENTROVA_JSON_KEY(ExchangeInfoStruct, Timezone, "timezone");
ZENTROVA_JSON_KEY(ExchangeInfoStruct, ServerTime, "serverTime");
ZENTROVA_JSON_KEY(ExchangeInfoStruct, RateLimits, "rateLimits");

// Decodes the reply member by member: members of the wrong type are left out. Fails when the
// body is not a JSON object.
Status DecodeExchangeInfo(std::string_view body, ExchangeInfoStruct* out);

// The per-minute limit of the first "REQUEST_WEIGHT" entry (0 when there is none or it is not
// per minute, with its log line).
int RequestWeightFromRateLimits(const std::vector<EIRateLimitStruct>& limits);

// One symbol's rules from its entry (filter numbers that do not parse stay 0, with a log line).
SIStruct SymbolRuleFromEntry(const EISymbolStruct& entry);

// A decimal text as a 64-bit float: the whole text must be one number.
Status ParseDecimal(std::string_view text, double* out);

// Time-outs of the public requests (klines included); the defaults of app/Http.h unless set.
void SetPublicRequestTimeouts(const HttpTimeouts& timeouts);
HttpTimeouts GetPublicRequestTimeouts();

class ExchangeClock;
// The clock whose limiter paces the ping, the exchange information and the candles requests,
// and which takes their replies' rate-limit headers (TheExchangeClock() unless set; nullptr
// sets it back). For tests; clock must outlive its use.
void SetPublicClock(ExchangeClock* clock);
ExchangeClock& PublicClock();

// Texts that go into a query are checked before any request is built, so nothing from outside
// can add or change a parameter. A symbol by CheckQuerySymbol (app/AppState.h).
// A kline interval: digits followed by one of s m h d w M ("1m", "15m", "1M").
Status CheckQueryInterval(const std::string& interval);
// A plain unsigned decimal integer of at most 18 digits.
Status CheckQueryInteger(const std::string& text);

// LogBodyText (app/Log.h) cuts and escapes reply bodies for the log.

// The candles of symbol in the order of the reply. limit "" is not sent; start/end -1 are not
// sent. An empty reply gives no candles and OK; a bad row gives the rows before it and an error.
Status GetKlineInformation(const std::string& symbol, const std::string& interval, const std::string& limit,
                           int64_t start, int64_t end, std::vector<BDPriceStruct>* candles);

// The progress notice of the history sync ("InfoGUI" with ID "UpdateDataChart").
struct UpdateDataChartStruct {
  std::string Name1 = "Price";
  std::string Name2;
  Fixed64 Time;
};
ZENTROVA_RECORD(UpdateDataChartStruct, Name1, Name2, Time);

// How a history sync ended. whole: the series reaches the exchange's open minute (offline: the
// stored series was read). Otherwise cause names why it stops short: "RateLimit" (the
// exchange's -1003), "Exchange" (another error object, its code in code), "Unreachable" (no
// answer, or the connection dropped), "BadReply" (a reply that is no list of candles),
// "Empty" (no candles where some were due), "Store" (the history could not be stored).
// A candle file that could not be read was set aside as kept_as when damaged_file is set.
struct HistorySyncEnd {
  bool whole = true;
  std::string cause;
  int code = 0;
  int64_t until = 0;  // open time of the series' newest candle; 0 when it has none
  std::string damaged_file;
  std::string kept_as;
};

// Brings the stored one-minute history of symbol up to date (online) and returns the whole
// series, oldest first, the still-open candle last. Offline: the stored series only.
std::vector<BDPriceStruct> BDPriceUpdate(const std::string& symbol, HistorySyncEnd* end = nullptr);

// The notices of a history sync that stopped short ("InfoGUI" "HistoryShort"), of a series
// made whole again ("HistoryWhole") and of a damaged candle file set aside
// ("PriceFileDamaged").
struct HistoryShortData {
  std::string Symbol;
  std::string Cause;
  int Code = 0;
  Fixed64 Until;
};
ZENTROVA_RECORD(HistoryShortData, Symbol, Cause, Code, Until);
struct HistoryWholeData {
  std::string Symbol;
};
ZENTROVA_RECORD(HistoryWholeData, Symbol);
struct PriceFileDamagedData {
  std::string Symbol;
  std::string File;
  std::string KeptAs;
};
ZENTROVA_RECORD(PriceFileDamagedData, Symbol, File, KeptAs);

}  // namespace zentrova
