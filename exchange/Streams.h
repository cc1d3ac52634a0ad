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
#include "app/Record.h"
#include "storage/BDPrice.h"

namespace zentrova {

// A frame as the read loop parsed it, so that a handler does not parse its text again.
struct ParsedFrame {
  const nlohmann::ordered_json& value;
};

// The exchange's stream events under its member names, read strictly (JsonRead::kStrict): a
// member of another kind drops the whole frame, a missing one keeps its zero value.
struct KlineDataStruct {
  int64_t OpenTime = 0, CloseTime = 0;
  std::string Symbol, Interval;
  int64_t FirstTrade = 0, LastTrade = 0;
  std::string OpenPrice, ClosePrice, HighPrice, LowPrice, VolumeBase;
  int64_t NumberTrade = 0;
  bool IsKlineClosed = false;
  std::string VolumeQuote, VolumeTakerBuyBase, VolumeTakerBuyQuote, Ignore;
};
ZENTROVA_RECORD(KlineDataStruct, OpenTime, CloseTime, Symbol, Interval, FirstTrade, LastTrade, OpenPrice, ClosePrice,
                HighPrice, LowPrice, VolumeBase, NumberTrade, IsKlineClosed, VolumeQuote, VolumeTakerBuyBase,
                VolumeTakerBuyQuote, Ignore);
ZENTROVA_JSON_KEY(KlineDataStruct, OpenTime, "t");
ZENTROVA_JSON_KEY(KlineDataStruct, CloseTime, "T");
ZENTROVA_JSON_KEY(KlineDataStruct, Symbol, "s");
ZENTROVA_JSON_KEY(KlineDataStruct, Interval, "i");
ZENTROVA_JSON_KEY(KlineDataStruct, FirstTrade, "f");
ZENTROVA_JSON_KEY(KlineDataStruct, LastTrade, "L");
ZENTROVA_JSON_KEY(KlineDataStruct, OpenPrice, "o");
ZENTROVA_JSON_KEY(KlineDataStruct, ClosePrice, "c");
ZENTROVA_JSON_KEY(KlineDataStruct, HighPrice, "h");
ZENTROVA_JSON_KEY(KlineDataStruct, LowPrice, "l");
ZENTROVA_JSON_KEY(KlineDataStruct, VolumeBase, "v");
ZENTROVA_JSON_KEY(KlineDataStruct, NumberTrade, "n");
ZENTROVA_JSON_KEY(KlineDataStruct, IsKlineClosed, "x");
ZENTROVA_JSON_KEY(KlineDataStruct, VolumeQuote, "q");
ZENTROVA_JSON_KEY(KlineDataStruct, VolumeTakerBuyBase, "V");
ZENTROVA_JSON_KEY(KlineDataStruct, VolumeTakerBuyQuote, "Q");
ZENTROVA_JSON_KEY(KlineDataStruct, Ignore, "B");

struct KlineEventStruct {
  std::string EventType;
  int64_t EventTime = 0;
  std::string Symbol;
  KlineDataStruct KlineData;
};
ZENTROVA_RECORD(KlineEventStruct, EventType, EventTime, Symbol, KlineData);
ZENTROVA_JSON_KEY(KlineEventStruct, EventType, "e");
ZENTROVA_JSON_KEY(KlineEventStruct, EventTime, "E");
ZENTROVA_JSON_KEY(KlineEventStruct, Symbol, "s");
ZENTROVA_JSON_KEY(KlineEventStruct, KlineData, "k");

struct WsTradeStruct {
  std::string EventType;
  int64_t EventTime = 0;
  std::string Symbol;
  int64_t TradeID = 0;
  std::string Price, Quantity;
  int64_t BuyerOrderID = 0, SellerOrderID = 0, TradeTime = 0;
  bool IsBuyerMaker = false, Ignore = false;
};
ZENTROVA_RECORD(WsTradeStruct, EventType, EventTime, Symbol, TradeID, Price, Quantity, BuyerOrderID, SellerOrderID,
                TradeTime, IsBuyerMaker, Ignore);
ZENTROVA_JSON_KEY(WsTradeStruct, EventType, "e");
ZENTROVA_JSON_KEY(WsTradeStruct, EventTime, "E");
ZENTROVA_JSON_KEY(WsTradeStruct, Symbol, "s");
ZENTROVA_JSON_KEY(WsTradeStruct, TradeID, "t");
ZENTROVA_JSON_KEY(WsTradeStruct, Price, "p");
ZENTROVA_JSON_KEY(WsTradeStruct, Quantity, "q");
ZENTROVA_JSON_KEY(WsTradeStruct, BuyerOrderID, "b");
ZENTROVA_JSON_KEY(WsTradeStruct, SellerOrderID, "a");
ZENTROVA_JSON_KEY(WsTradeStruct, TradeTime, "T");
ZENTROVA_JSON_KEY(WsTradeStruct, IsBuyerMaker, "m");
ZENTROVA_JSON_KEY(WsTradeStruct, Ignore, "M");

struct WsAggTradeStruct {
  std::string EventType;
  int64_t EventTime = 0;
  std::string Symbol;
  int64_t AggTradeID = 0;
  std::string Price, Quantity;
  int64_t FirstTradeID = 0, LastTradeID = 0, TradeTime = 0;
  bool IsBuyerMaker = false, Ignore = false;
};
ZENTROVA_RECORD(WsAggTradeStruct, EventType, EventTime, Symbol, AggTradeID, Price, Quantity, FirstTradeID,
                LastTradeID, TradeTime, IsBuyerMaker, Ignore);
ZENTROVA_JSON_KEY(WsAggTradeStruct, EventType, "e");
ZENTROVA_JSON_KEY(WsAggTradeStruct, EventTime, "E");
ZENTROVA_JSON_KEY(WsAggTradeStruct, Symbol, "s");
ZENTROVA_JSON_KEY(WsAggTradeStruct, AggTradeID, "a");
ZENTROVA_JSON_KEY(WsAggTradeStruct, Price, "p");
ZENTROVA_JSON_KEY(WsAggTradeStruct, Quantity, "q");
ZENTROVA_JSON_KEY(WsAggTradeStruct, FirstTradeID, "f");
ZENTROVA_JSON_KEY(WsAggTradeStruct, LastTradeID, "l");
ZENTROVA_JSON_KEY(WsAggTradeStruct, TradeTime, "T");
ZENTROVA_JSON_KEY(WsAggTradeStruct, IsBuyerMaker, "m");
ZENTROVA_JSON_KEY(WsAggTradeStruct, Ignore, "M");

struct WsBookTickerStruct {
  int64_t UpdateID = 0;
  std::string Symbol, BestBidPrice, BestBidQty, BestAskPrice, BestAskQty;
};
ZENTROVA_RECORD(WsBookTickerStruct, UpdateID, Symbol, BestBidPrice, BestBidQty, BestAskPrice, BestAskQty);
ZENTROVA_JSON_KEY(WsBookTickerStruct, UpdateID, "u");
ZENTROVA_JSON_KEY(WsBookTickerStruct, Symbol, "s");
ZENTROVA_JSON_KEY(WsBookTickerStruct, BestBidPrice, "b");
ZENTROVA_JSON_KEY(WsBookTickerStruct, BestBidQty, "B");
ZENTROVA_JSON_KEY(WsBookTickerStruct, BestAskPrice, "a");
ZENTROVA_JSON_KEY(WsBookTickerStruct, BestAskQty, "A");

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
