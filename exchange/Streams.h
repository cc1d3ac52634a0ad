#pragma once
// Stream subscriptions over the exchange link (kline streams per symbol and reader, restored
// after a reconnect) and the handlers of the stream's events.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/Channel.h"
#include "app/Mutex.h"
#include "storage/BDPrice.h"

namespace zentrova {

// A frame as the read loop parsed it, so that a handler does not parse its text again.
struct ParsedFrame {
  const nlohmann::json& value;
};

// One live candle from the exchange stream.
struct ChangedBDPriceChanStruct {
  std::string Symbol;
  BDPriceStruct BDPrice;
  bool IsKlineClosed = false;  // carried, not used by the hub
};
// The live-candle queue (capacity 50) from the stream's kline handler to the price hub.
// Made by start-up before any task runs.
// Never destroyed: the hub's receive task may still wait on it while the process ends.
extern std::unique_ptr<Channel<ChangedBDPriceChanStruct>>& ChangedBDPriceChan;
// Makes the queue once; later calls keep the queue in use.
void InitChangedBDPriceChan();

// The stream-subscription record, one instance Streams.
//
// Lock order: ReaderMu, then RequestMu. AddPriceReader, DeletePriceReader and ReConnectPrice
// hold ReaderMu across their requests (up to WaitLimit + one poll each), so requests, and the
// text frames of the link, go out one at a time. Action waits for its reply and so must never
// run on the link's I/O thread, where Response runs.
struct StreamsStruct {
  SharedMutex RequestMu ACQUIRED_AFTER(ReaderMu);  // the request lock
  int LastID GUARDED_BY(RequestMu) = 0;
  std::map<int, std::string> WaitAction GUARDED_BY(RequestMu);
  int WaitLimit GUARDED_BY(RequestMu) = 0;  // ms
  std::vector<std::string> Subscriptions GUARDED_BY(RequestMu);
  std::string MethodSubscribe;
  std::string MethodUnsubscribe;
  std::string MethodList;
  std::string StreamSuffix;
  SharedMutex ReaderMu;  // the reader lock (outer)
  std::map<std::string, std::vector<std::string>> PriceReaders GUARDED_BY(ReaderMu);
  std::map<std::string, std::vector<std::string>> RestoreReaders GUARDED_BY(ReaderMu);

  // The first values of start-up.
  void Init();
  // Sends one request and waits for its reply; true when it came in time and was no refusal
  // (a non-null "result" to SUBSCRIBE / UNSUBSCRIBE, or an "error" member).
  bool Action(const std::string& method, const std::vector<std::string>& names) EXCLUDES(RequestMu);
  // A frame without "e" but with "id" or "result", from the read loop.
  void Response(std::string_view frame);
  void Response(ParsedFrame frame);
  // True when the symbol already had readers, otherwise the result of its SUBSCRIBE.
  bool AddPriceReader(const std::string& symbol, const std::string& reader) EXCLUDES(ReaderMu);
  // Empty symbol: every symbol.
  void DeletePriceReader(const std::string& symbol, const std::string& reader);
  void ReConnectPrice(bool up);

 private:
  template <class Frame>
  void ResponseOf(const Frame& frame);
};
// Never destroyed, as ChangedBDPriceChan.
extern StreamsStruct& Streams;

// How often Action looks for its reply (100 ms); tests shorten it.
void SetStreamsPollPeriodForTest(int ms);

// Kline event → live candle on ChangedBDPriceChan (never waits); true when a candle was built.
// Each takes the frame's text or, from the read loop, the frame as it parsed it once.
bool WSKline(std::string_view frame);
bool WSKline(ParsedFrame frame);
void HTrade(std::string_view frame);
void HTrade(ParsedFrame frame);
void HAggTrade(std::string_view frame);
void HAggTrade(ParsedFrame frame);
void HDepth(std::string_view frame);
void HDepth(ParsedFrame frame);

}  // namespace zentrova
