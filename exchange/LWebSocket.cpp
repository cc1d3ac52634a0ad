#include "exchange/LWebSocket.h"

СonnectBinanceStruct СonnectBinance;
StreamsStruct Streams;
PriceHubStruct PriceHub;
std::unique_ptr<Channel<ChangedBDPriceChanStruct>> ChangedBDPriceChan;

void InitChangedBDPriceChan() { ChangedBDPriceChan = std::make_unique<Channel<ChangedBDPriceChanStruct>>(50); }

void InitСonnectBinanceQueues() {
  СonnectBinance.NoticeChan = std::make_unique<Channel<LivenessNotice>>(0);
  СonnectBinance.ChanMode = std::make_unique<Channel<bool>>(0);
}

bool SetСonnectBinanceMode(bool online) {
  std::unique_lock lock(СonnectBinance.mu);
  bool changed = СonnectBinance.LinkMode != online;
  СonnectBinance.LinkMode = online;
  return changed;
}

bool GetСonnectBinanceMode() {
  std::shared_lock lock(СonnectBinance.mu);
  return СonnectBinance.LinkMode;
}

bool GetСonnectBinanceStatus() {
  std::shared_lock lock(СonnectBinance.mu);
  return СonnectBinance.LinkStatus;
}

bool GetСonnectBinanceStatusKnown() {
  std::shared_lock lock(СonnectBinance.mu);
  return СonnectBinance.StatusKnown;
}

void WebSocketСonnectBinance() {}

void StreamsStruct::Init() {
  std::unique_lock request_lock(RequestMu);
  std::unique_lock reader_lock(ReaderMu);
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

void PriceHubStruct::Init() {
  std::unique_lock lock(m);
  Readers.clear();
}

void PriceHubStruct::Start() {}
