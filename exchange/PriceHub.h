#pragma once
// The price hub: the in-memory one-minute series of every watched symbol, kept current from
// the live-candle queue and served to its readers "GUI" and "Bot".

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/Status.h"
#include "storage/BDPrice.h"

struct PriceHubStruct {
  std::shared_mutex m;  // guards every other field; callers of ReferencePrice hold its read side
  std::map<std::string, std::vector<BDPriceStruct>> Price;
  std::map<std::string, std::vector<std::string>> Readers;
  bool Pause = false;
  bool Work = false;

  // Empty tables.
  void Init();
  // Starts the receive task once, with a synchronised clock.
  void Start();
  void PauseSet(bool p);
  bool PauseStatus();
  // Errors "No Symbol", "No Slice".
  Status CurrentPrice(const std::string& symbol, BDPriceStruct* out);
  // The newest candle and whether the reader watches the symbol (false + zero candle when no series).
  bool CurrentPriceForReader(const std::string& symbol, const std::string& reader, BDPriceStruct* out);
  // Error "No data".
  Status CopyPrice(const std::string& symbol, std::vector<BDPriceStruct>* out);
  // The hub's own series, no lock taken: the caller holds m's read side while it uses it. Error "No data".
  Status ReferencePrice(const std::string& symbol, const std::vector<BDPriceStruct>** out);
  // Errors "No Symbol", "No Slice", "Invalid Data".
  Status UpdateCurrentPrice(const std::string& symbol, const BDPriceStruct& candle);
  void AddReader(const std::string& symbol, const std::string& reader);
  // Empty symbol: every symbol.
  void DeleteReader(const std::string& symbol, const std::string& reader);
  void СonnectBinanceСhanged(bool up);
};
extern PriceHubStruct PriceHub;

// "SUBSCRIBE" / "UNSUBSCRIBE" a reader for a symbol, in the hub and then in the stream subscriptions.
bool AutoUpdatePrice(const std::string& action, const std::string& symbol, const std::string& reader);
