#pragma once
// The price hub: the in-memory one-minute series of every watched symbol, kept current from
// the live-candle queue and served to its readers "GUI" and "Bot".
//
// One instance, PriceHub, for the whole program. Every method but ReferencePrice takes m
// itself (readers its read side, the others its write side). AddReader and
// ConnectBinanceChanged hold the write side across the history sync (REST requests and
// database writes); each request is bounded by the public request time-outs of
// exchange/LPublic.h, so a silent exchange holds the hub for at most those limits.
//
// Lock order: m may be held while the database lock or the GUI connection lock is taken
// (chart sends happen under m); no caller may hold the GUI connection lock, and m is never
// held together with the locks of Streams: AutoUpdatePrice registers in the hub and then in
// Streams, one after the other.
//
// Reading without a copy (the bot):
//   ReaderLock lock(PriceHub.m);
//   const std::vector<BDPriceStruct>* series;
//   if (PriceHub.ReferencePrice(symbol, &series).ok()) { ... use *series while lock lives ... }

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/Clock.h"
#include "app/Mutex.h"
#include "app/Status.h"
#include "storage/BDPrice.h"

namespace zentrova {

template <typename T>
class Channel;
struct ChangedBDPriceChanStruct;

// A watched series known not to be whole: its history sync stopped short, or live candles came
// after minutes that never reached the hub. It is synced again, with a growing pause, until it
// is whole; meanwhile the bot does not take it.
struct SeriesHole {
  std::string cause;  // as HistorySyncEnd (exchange/LPublic.h) gives it; "Missed" for live minutes lost
  int code = 0;
  int64_t until = 0;  // newest open time the sync reached (the candle before the hole)
  ClockSource::MonoTime next_try{};
  int64_t pause_ms = 0;  // the pause before next_try
};

struct PriceHubStruct {
  SharedMutex m;  // guards every other field; callers of ReferencePrice hold its read side
  // Symbol -> its series, oldest first, the newest candle possibly still open. A symbol is
  // here exactly while it is in Readers (its series may be empty).
  std::map<std::string, std::vector<BDPriceStruct>> Price GUARDED_BY(m);
  // Symbol -> its readers ("GUI", "Bot"), each at most once.
  std::map<std::string, std::vector<std::string>> Readers GUARDED_BY(m);
  bool Pause GUARDED_BY(m) = false;  // live candles are dropped while set
  bool Work GUARDED_BY(m) = false;   // the receive task has been started; never cleared
  // Watched symbols whose series has a hole (a symbol is here only while it is in Readers).
  std::map<std::string, SeriesHole> Holes GUARDED_BY(m);

  // Empty tables.
  void Init();
  // Starts the receive task once, and only with a synchronised exchange clock.
  void Start();
  void PauseSet(bool p);
  bool PauseStatus();
  // The newest candle. Errors "No Symbol", "No Slice".
  Status CurrentPrice(const std::string& symbol, BDPriceStruct* out);
  // The newest candle and whether the reader watches the symbol (false + zero candle when no series).
  bool CurrentPriceForReader(const std::string& symbol, const std::string& reader, BDPriceStruct* out);
  // A copy of the whole series. Error "No data" (absent or empty), *out then empty.
  Status CopyPrice(const std::string& symbol, std::vector<BDPriceStruct>* out);
  // The hub's own series, no lock taken: the caller holds m's read side while it uses it.
  // Error "No data" when absent or empty; *out always points to a list (an empty one then).
  Status ReferencePrice(const std::string& symbol, const std::vector<BDPriceStruct>** out) REQUIRES_SHARED(m);
  // Same open time as the newest candle: replaces it; later: appends it. Errors "No Symbol",
  // "No Slice", "Invalid Data" (older than the newest candle; nothing changes).
  Status UpdateCurrentPrice(const std::string& symbol, const BDPriceStruct& candle);
  // A new symbol's series is loaded by the history sync, under the write side.
  void AddReader(const std::string& symbol, const std::string& reader);
  // Empty symbol: every symbol. A symbol left without readers leaves the hub.
  void DeleteReader(const std::string& symbol, const std::string& reader);
  // The link's status notification: down pauses the hub; up reloads every watched series,
  // re-sends the GUI's symbols whole, then ends the pause.
  void ConnectBinanceChanged(bool up);

  // The receive task: drains the live-candle queue for the rest of the process (or until the
  // queue is closed).
  void ReceiveLoop(Channel<ChangedBDPriceChanStruct>* queue);

  // False, with the hole, while the symbol's series is known to miss candles. The caller holds
  // m (its read side at least).
  bool WholeLocked(const std::string& symbol, SeriesHole* hole = nullptr) const REQUIRES_SHARED(m);

 private:
  // Syncs the symbol's series anew; the GUI gets what changed of it when it watches the symbol.
  void ReloadLocked(const std::string& symbol) REQUIRES(m);
  // Notes the hole (or that there is none any more) and tells the page of the change.
  void MarkLocked(const std::string& symbol, bool whole, const std::string& cause, int code, int64_t until)
      REQUIRES(m);
  // The task that syncs holed series again while there are any.
  void StartResyncLocked() REQUIRES(m);
  void ResyncLoop();
  bool resyncing_ GUARDED_BY(m) = false;
  friend bool PriceHubResyncRunningForTest();
  // Symbols whose "No Slice" was logged since their subscription.
  std::set<std::string> no_slice_logged_ GUARDED_BY(m);

  Status UpdateLocked(const std::string& symbol, const BDPriceStruct& candle) REQUIRES(m);
  bool HasReaderLocked(const std::string& symbol, const std::string& reader) const REQUIRES_SHARED(m);
};
// Never destroyed, as the link's records: the receive task is detached and may still read it
// while the process ends.
extern PriceHubStruct& PriceHub;

// The pauses between the syncs of a holed series: the first, doubling up to the largest.
void SetHistoryRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds largest);
// The clock of those pauses: the real one unless set (tests set their own; nullptr restores the
// real one). A resync task asleep on a test clock wakes when that clock is advanced.
void SetPriceHubClock(ClockSource* clock);
// True while the resync task runs (tests).
bool PriceHubResyncRunningForTest();

// "SUBSCRIBE" / "UNSUBSCRIBE" a reader for a symbol, in the hub and then in the stream
// subscriptions. SUBSCRIBE: the stream subscription's result. UNSUBSCRIBE with an empty
// symbol withdraws the reader from every symbol. Takes no lock of its own.
bool AutoUpdatePrice(const std::string& action, const std::string& symbol, const std::string& reader);

}  // namespace zentrova
