#include "exchange/PriceHub.h"

#include <algorithm>
#include <thread>

#include "app/AppState.h"
#include "app/Channel.h"
#include "app/Clock.h"
#include "app/Log.h"
#include "app/Task.h"
#include "exchange/LPublic.h"
#include "exchange/Streams.h"

namespace zentrova {

PriceHubStruct& PriceHub = *new PriceHubStruct();

namespace {

const std::vector<BDPriceStruct> kNoSeries;

// The two chart blocks of a series; an empty series sends nothing (the chart sender refuses it).
void SendPriceBlock(const std::string& symbol, const std::vector<BDPriceStruct>& series) {
  // No page connected, or nothing to send: the next change of the series sends it again.
  SendDataForChartGUI("Price", symbol, "", "time", symbol, "Kline", BDPriceToDataGUI(series, 0, 0, "Kline"))
      .IgnoreError();
}
void SendVolumeBlock(const std::string& symbol, const std::vector<BDPriceStruct>& series) {
  SendDataForChartGUI("Volume", symbol, "", "time", "Volume", "", BDPriceToDataGUI(series, 0, 0, "Volume"))
      .IgnoreError();
}

}  // namespace

void PriceHubStruct::Init() {
  WriterLock lock(m);
  Price.clear();
  Readers.clear();
}

void PriceHubStruct::Start() {
  Channel<ChangedBDPriceChanStruct>* queue = ChangedBDPriceChan.get();
  {
    WriterLock lock(m);
    if (Work) return;
    if (CurrentTimestamp() == 0) {
      LOG("ОШИБКА!!! (Отсутствие интернета) Для работы PriceHub необходимо синхронизировать время с сервером.");
      return;
    }
    if (queue == nullptr) {
      LOG("ОШИБКА!!! PriceHub: очередь свечей не создана");
      return;
    }
    Work = true;
  }
  if (!StartTask([this, queue] { ReceiveLoop(queue); })) {
    WriterLock lock(m);
    Work = false;  // a later start tries again
  }
}

void PriceHubStruct::ReceiveLoop(Channel<ChangedBDPriceChanStruct>* queue) {
  for (;;) {
    std::optional<ChangedBDPriceChanStruct> live = queue->Receive();
    if (!live) return;
    // The pause is looked at under the same hold as the update, so a candle taken before a
    // link-up reload can never land on the freshly loaded series.
    WriterLock lock(m);
    if (Pause) continue;
    Status st = UpdateLocked(live->Symbol, live->BDPrice);
    if (!st.ok()) {
      LOG("ОШИБКА!!!  Не удалось обновить текущую цену err = {}", st.message());
      continue;
    }
    if (HasReaderLocked(live->Symbol, "GUI")) {
      const std::vector<BDPriceStruct> one{live->BDPrice};
      SendPriceBlock(live->Symbol, one);
      SendVolumeBlock(live->Symbol, one);
    }
  }
}

void PriceHubStruct::PauseSet(bool p) {
  WriterLock lock(m);
  Pause = p;
}

bool PriceHubStruct::PauseStatus() {
  ReaderLock lock(m);
  return Pause;
}

Status PriceHubStruct::CurrentPrice(const std::string& symbol, BDPriceStruct* out) {
  ReaderLock lock(m);
  auto it = Price.find(symbol);
  if (it == Price.end()) return Status::NotFound("No Symbol");
  if (it->second.empty()) return Status::NotFound("No Slice");
  *out = it->second.back();
  return Status::OK();
}

bool PriceHubStruct::CurrentPriceForReader(const std::string& symbol, const std::string& reader,
                                           BDPriceStruct* out) {
  ReaderLock lock(m);
  auto it = Price.find(symbol);
  if (it == Price.end() || it->second.empty()) {
    *out = BDPriceStruct{};
    return false;
  }
  *out = it->second.back();
  return HasReaderLocked(symbol, reader);
}

Status PriceHubStruct::CopyPrice(const std::string& symbol, std::vector<BDPriceStruct>* out) {
  ReaderLock lock(m);
  out->clear();
  auto it = Price.find(symbol);
  if (it == Price.end() || it->second.empty()) return Status::NotFound("No data");
  *out = it->second;
  return Status::OK();
}

Status PriceHubStruct::ReferencePrice(const std::string& symbol, const std::vector<BDPriceStruct>** out) {
  auto it = Price.find(symbol);
  if (it == Price.end()) {
    *out = &kNoSeries;
    return Status::NotFound("No data");
  }
  *out = &it->second;
  if (it->second.empty()) return Status::NotFound("No data");
  return Status::OK();
}

Status PriceHubStruct::UpdateCurrentPrice(const std::string& symbol, const BDPriceStruct& candle) {
  WriterLock lock(m);
  return UpdateLocked(symbol, candle);
}

Status PriceHubStruct::UpdateLocked(const std::string& symbol, const BDPriceStruct& candle) {
  auto it = Price.find(symbol);
  if (it == Price.end()) return Status::NotFound("No Symbol");
  std::vector<BDPriceStruct>& series = it->second;
  if (series.empty()) return Status::NotFound("No Slice");
  const int64_t newest = series.back().OpenTime;
  const int64_t open = candle.OpenTime;
  if (open == newest) {
    series.back() = candle;
  } else if (open > newest) {
    series.push_back(candle);
    LOG("   {}: {:.6f} ({})", symbol, candle.ClosePrice, UnixToTime(open));
  } else {
    return Status::InvalidArgument("Invalid Data");
  }
  return Status::OK();
}

bool PriceHubStruct::HasReaderLocked(const std::string& symbol, const std::string& reader) const {
  auto it = Readers.find(symbol);
  return it != Readers.end() && std::find(it->second.begin(), it->second.end(), reader) != it->second.end();
}

void PriceHubStruct::AddReader(const std::string& symbol, const std::string& reader) {
  WriterLock lock(m);
  LOG("Добавление подписчика. Символ: {}, Слушатель: {}", symbol, reader);
  auto it = Readers.find(symbol);
  if (it != Readers.end()) {
    if (std::find(it->second.begin(), it->second.end(), reader) != it->second.end()) {
      LOG("AddReader: Подписка на символ у этого слушателя уже есть");
      return;
    }
    it->second.push_back(reader);
    return;
  }
  Price[symbol] = BDPriceUpdate(symbol);
  Readers[symbol] = {reader};
}

void PriceHubStruct::DeleteReader(const std::string& symbol, const std::string& reader) {
  WriterLock lock(m);
  for (auto it = Readers.begin(); it != Readers.end();) {
    if (!symbol.empty() && it->first != symbol) {
      ++it;
      continue;
    }
    std::erase(it->second, reader);
    if (it->second.empty()) {
      Price.erase(it->first);
      it = Readers.erase(it);
    } else {
      ++it;
    }
  }
}

void PriceHubStruct::ConnectBinanceChanged(bool up) {
  WriterLock lock(m);
  Pause = true;
  if (!up) return;
  for (const auto& [symbol, readers] : Readers) {
    std::vector<BDPriceStruct>& series = Price[symbol];
    series = BDPriceUpdate(symbol);
    if (std::find(readers.begin(), readers.end(), "GUI") != readers.end()) {
      SendPriceBlock(symbol, series);
      LOG("Отправка  графика Price {}. Завершина", symbol);
      SendVolumeBlock(symbol, series);
      LOG("Отправка  графика Volume {}. Завершина", symbol);
    }
  }
  Pause = false;
}

bool AutoUpdatePrice(const std::string& action, const std::string& symbol, const std::string& reader) {
  if ((action == "SUBSCRIBE" && symbol.empty()) || (action == "UNSUBSCRIBE" && reader.empty())) {
    LOG("ПРЕДУПРЕЖДЕНИЕ!!!  AutoUpdatePrice() некорректный запрос, - отклонён");
    return false;
  }
  if (action == "SUBSCRIBE") {
    // Every reader's symbol, the page's or a stored bot's, is checked before the hub loads it
    // from a file and the stream subscribes it.
    if (Status st = CheckQuerySymbol(symbol); !st.ok()) {
      LOG("ПРЕДУПРЕЖДЕНИЕ!!!  AutoUpdatePrice() некорректный запрос, - отклонён");
      LOG("ОШИБКА!!! {}", st.message());
      return false;
    }
    PriceHub.AddReader(symbol, reader);
    return Streams.AddPriceReader(symbol, reader);
  }
  if (action == "UNSUBSCRIBE") {
    PriceHub.DeleteReader(symbol, reader);
    Streams.DeletePriceReader(symbol, reader);
    return true;
  }
  LOG("ОШИБКА!!!  AutoUpdatePrice. Неправельный запрос Action {} ", action);
  return false;
}

}  // namespace zentrova
