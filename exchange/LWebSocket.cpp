#include "exchange/LWebSocket.h"

СonnectBinanceStruct СonnectBinance;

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

bool SetСonnectBinanceStatus(bool up) {
  std::unique_lock lock(СonnectBinance.mu);
  bool changed = СonnectBinance.LinkStatus != up;
  СonnectBinance.LinkStatus = up;
  СonnectBinance.StatusKnown = true;
  return changed;
}

void СhangedСonnectBinanceStatus(bool) {}
void WebSocketСonnectBinance() {}
bool PingPong(int) { return false; }
void WebSocketReadMessageBinance(int) {}
bool WebSocketWriteMessageBinance(std::string_view) { return false; }
void SetLinkNotificationHooks(std::function<void()>, std::function<void(const std::string&)>) {}
