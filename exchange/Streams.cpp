#include "exchange/Streams.h"

StreamsStruct Streams;
std::unique_ptr<Channel<ChangedBDPriceChanStruct>> ChangedBDPriceChan;

void InitChangedBDPriceChan() { ChangedBDPriceChan = std::make_unique<Channel<ChangedBDPriceChanStruct>>(50); }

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

// The link is never up yet: every request fails at once.
bool StreamsStruct::Action(const std::string&, const std::vector<std::string>&) { return false; }
void StreamsStruct::Response(std::string_view) {}

bool StreamsStruct::AddPriceReader(const std::string& symbol, const std::string& reader) {
  std::unique_lock lock(ReaderMu);
  auto& list = PriceReaders[symbol];
  for (const auto& r : list)
    if (r == reader) return true;
  list.push_back(reader);
  return false;
}

void StreamsStruct::DeletePriceReader(const std::string& symbol, const std::string& reader) {
  std::unique_lock lock(ReaderMu);
  for (auto it = PriceReaders.begin(); it != PriceReaders.end();) {
    if (!symbol.empty() && it->first != symbol) { ++it; continue; }
    std::erase(it->second, reader);
    it = it->second.empty() ? PriceReaders.erase(it) : std::next(it);
  }
}

void StreamsStruct::ReСonnectPrice(bool) {}
bool WSKline(std::string_view) { return false; }
void HTrade(std::string_view) {}
void HAggTrade(std::string_view) {}
void HDepth(std::string_view) {}
