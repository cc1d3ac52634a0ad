#pragma once
// The exchange link (one stream connection to the exchange), the stream-subscription record
// and the price hub, in their first form: the wanted mode is kept, the link is never dialled
// and reads as down, the hub holds its empty tables and starts no task.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/Channel.h"
#include "storage/BDPrice.h"

// {Done, TimeUnix_ms}: what every read, write and ping answer of the link reports.
struct LivenessNotice {
  bool Done = false;
  int64_t TimeUnix_ms = 0;
};

// The one exchange-link record. The two queues are made by start-up (InitСonnectBinanceQueues).
struct СonnectBinanceStruct {
  std::unique_ptr<Channel<LivenessNotice>> NoticeChan;  // unbuffered
  std::unique_ptr<Channel<bool>> ChanMode;              // unbuffered; true = online
  bool SupervisorStarted = false;
  bool LinkStatus = false;
  bool LinkMode = false;
  bool StatusKnown = false;
  std::shared_mutex mu;  // guards the flags
};
extern СonnectBinanceStruct СonnectBinance;

// Makes the link's two unbuffered queues.
void InitСonnectBinanceQueues();
// Sets the wanted mode (true = online); true when it changed.
bool SetСonnectBinanceMode(bool online);
bool GetСonnectBinanceMode();
// Whether the link is up.
bool GetСonnectBinanceStatus();
// Whether the link's status has been set at least once.
bool GetСonnectBinanceStatusKnown();
// Starts the link's supervisor.
void WebSocketСonnectBinance();

// One live candle from the exchange stream.
struct ChangedBDPriceChanStruct {
  std::string Symbol;
  BDPriceStruct BDPrice;
  bool IsKlineClosed = false;  // carried, not used by the hub
};
// The live-candle queue (capacity 50) from the stream's kline handler to the price hub.
// Made by start-up before any task runs.
extern std::unique_ptr<Channel<ChangedBDPriceChanStruct>> ChangedBDPriceChan;
void InitChangedBDPriceChan();

// The stream-subscription record, one instance Streams.
struct StreamsStruct {
  std::shared_mutex RequestMu;  // guards LastID, WaitAction, Subscriptions
  int LastID = 0;
  std::map<int, std::string> WaitAction;
  int WaitLimit = 0;  // ms
  std::vector<std::string> Subscriptions;
  std::string MethodSubscribe;
  std::string MethodUnsubscribe;
  std::string MethodList;
  std::string StreamSuffix;
  std::shared_mutex ReaderMu;  // guards PriceReaders, RestoreReaders
  std::map<std::string, std::vector<std::string>> PriceReaders;
  std::map<std::string, std::vector<std::string>> RestoreReaders;

  // The first values of start-up.
  void Init();
};
extern StreamsStruct Streams;

// The price hub, one instance PriceHub.
struct PriceHubStruct {
  std::shared_mutex m;
  std::map<std::string, std::vector<std::string>> Readers;
  bool Pause = false;
  bool Work = false;

  // Empty tables.
  void Init();
  // Starts the receive task once, with a synchronised clock.
  void Start();
};
extern PriceHubStruct PriceHub;
