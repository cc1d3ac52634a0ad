#pragma once
// The trading rules of one symbol, as the rest of the program uses them. Built from the
// exchange-information reply (exchange/LPublic); kept for the run in SymbolRules
// (app/AppState.h) and stored in record "API" of database "ExchangeInformation".
// A plain value: copy freely.

#include <map>
#include <string>

#include "app/Record.h"

namespace zentrova {

struct SIStruct {
  std::string Symbol;
  bool StatusTRADING = false;
  std::string BaseAsset{};
  int BasePrecision = 0;
  std::string QuoteAsset{};
  int QuotePrecision = 0;
  bool OrderTypesLIMIT = false;
  double MinPrice = 0;
  double TickSize = 0;
  double MinQty = 0;
  double StepSize = 0;
  double MinNotional = 0;
  bool PermissionsSPOT = false;
  int BaseCommissionPrecision = 0;
  int QuoteCommissionPrecision = 0;
};
ZENTROVA_RECORD(SIStruct, Symbol, StatusTRADING, BaseAsset, BasePrecision, QuoteAsset, QuotePrecision,
                OrderTypesLIMIT, MinPrice, TickSize, MinQty, StepSize, MinNotional, PermissionsSPOT,
                BaseCommissionPrecision, QuoteCommissionPrecision);

// Symbol text -> its rules.
using SymbolRulesTable = std::map<std::string, SIStruct>;

}  // namespace zentrova
