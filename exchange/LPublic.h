#pragma once
// The public (unsigned) REST requests of the exchange: the reachability ping and the exchange
// information (trading rules of every symbol and the per-minute request-weight limit). Each
// call blocks its caller for the length of its request; safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/SIStruct.h"
#include "app/Status.h"

// True when the ping request completed (whatever its status or body).
bool TestConnectionBinance();

// Rules of the given symbols (empty: all), the per-minute weight limit (0 when the reply gives
// none) and the reply's server time. False on a failed request, and on a reply that holds no
// usable rules (not a JSON object, an error object, no symbols): such a reply must not pass
// for an exchange without symbols.
bool GetExchangeInformation(const std::vector<std::string>& symbols, SymbolRulesTable* rules,
                            int* request_weight_min, int64_t* server_time);

// The exchange-information reply as read (only the members the program uses).
struct EIRateLimitStruct {
  std::string RateLimitType;
  std::string Interval;
  int64_t IntervalNum = 0;
  int64_t Limit = 0;
};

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
  // Each filter: its members as JSON texts ("filterType" -> "\"PRICE_FILTER\"", ...).
  std::vector<std::map<std::string, std::string>> Filters;
  std::vector<std::vector<std::string>> PermissionsSets;
};

struct ExchangeInfoStruct {
  std::string Timezone;
  int64_t ServerTime = 0;
  std::vector<EIRateLimitStruct> RateLimits;
  std::vector<EISymbolStruct> Symbols;
  bool HasSymbols = false;  // the reply carried a "symbols" list
};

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
