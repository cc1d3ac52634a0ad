#include "exchange/PriceHub.h"

#include <algorithm>
#include <thread>

#include "app/AppState.h"
#include "app/Channel.h"
#include "app/Clock.h"
#include "app/Log.h"
#include "app/Task.h"
#include "app/WebApplication.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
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

// What the page lacks of a reloaded series: the candles from the first one that differs from
// what it held, or that it did not hold (the page's merge takes a block as its whole span, so
// the later candles it held are replaced by the block's). Nothing when nothing changed: the
// newest candle it held, open or not, goes again only when its values did change.
std::vector<BDPriceStruct> ChangedTail(const std::vector<BDPriceStruct>& held, const std::vector<BDPriceStruct>& now) {
  std::size_t i = 0;
  const auto same = [](const BDPriceStruct& a, const BDPriceStruct& b) {
    return a.OpenTime == b.OpenTime && a.OpenPrice == b.OpenPrice && a.HighPrice == b.HighPrice &&
           a.LowPrice == b.LowPrice && a.ClosePrice == b.ClosePrice && a.VolumeBase == b.VolumeBase;
  };
  while (i < held.size() && i < now.size() && same(held[i], now[i])) ++i;
  return std::vector<BDPriceStruct>(now.begin() + static_cast<std::ptrdiff_t>(i), now.end());
}

constexpr int64_t kHubMinute = 60000;

Mutex g_retry_mu;
std::chrono::milliseconds g_first_pause GUARDED_BY(g_retry_mu){1000};
std::chrono::milliseconds g_largest_pause GUARDED_BY(g_retry_mu){60000};
ClockSource* g_hub_clock GUARDED_BY(g_retry_mu) = nullptr;

ClockSource& HubClock() {
  MutexLock lock(g_retry_mu);
  return g_hub_clock != nullptr ? *g_hub_clock : RealClock();
}

}  // namespace

void SetHistoryRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds largest) {
  MutexLock lock(g_retry_mu);
  g_first_pause = std::max(first, std::chrono::milliseconds(1));
  g_largest_pause = std::max(largest, g_first_pause);
}

void SetPriceHubClock(ClockSource* clock) {
  MutexLock lock(g_retry_mu);
  g_hub_clock = clock;
}

bool PriceHubResyncRunningForTest() {
  ReaderLock lock(PriceHub.m);
  return PriceHub.resyncing_;
}

void PriceHubStruct::Init() {
  WriterLock lock(m);
  Price.clear();
  Readers.clear();
  Holes.clear();
  no_slice_logged_.clear();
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
    auto it = Price.find(live->Symbol);
    const int64_t newest = it != Price.end() && !it->second.empty() ? static_cast<int64_t>(it->second.back().OpenTime) : 0;
    Status st = UpdateLocked(live->Symbol, live->BDPrice);
    if (!st.ok()) {
      // A symbol whose history did not load would log this with every live candle.
      if (st.message() != "No Slice" || no_slice_logged_.insert(live->Symbol).second)
        LOG("ОШИБКА!!!  Не удалось обновить текущую цену err = {}", st.message());
      continue;
    }
    if (static_cast<int64_t>(live->BDPrice.OpenTime) > newest + kHubMinute && !Holes.count(live->Symbol)) {
      LOG("Внимание! В серии {} пропущены свечи после {}: история будет запрошена снова", live->Symbol,
          UnixToTime(newest));
      MarkLocked(live->Symbol, false, "Missed", 0, newest);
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
  Readers[symbol] = {reader};
  no_slice_logged_.erase(symbol);
  HistorySyncEnd end;
  Price[symbol] = BDPriceUpdate(symbol, &end);
  MarkLocked(symbol, end.whole, end.cause, end.code, end.until);
  if (!end.damaged_file.empty())
    SendInfoGUI("PriceFileDamaged", PriceFileDamagedData{symbol, end.damaged_file, end.kept_as});
}

bool PriceHubStruct::WholeLocked(const std::string& symbol, SeriesHole* hole) const {
  auto it = Holes.find(symbol);
  if (it == Holes.end()) return true;
  if (hole != nullptr) *hole = it->second;
  return false;
}

void PriceHubStruct::MarkLocked(const std::string& symbol, bool whole, const std::string& cause, int code,
                                int64_t until) {
  auto it = Holes.find(symbol);
  if (whole) {
    if (it == Holes.end()) return;
    Holes.erase(it);
    LOG("История свеч {} снова полная", symbol);
    SendInfoGUI("HistoryWhole", HistoryWholeData{symbol});
    return;
  }
  if (!Readers.count(symbol)) return;
  std::chrono::milliseconds first, largest;
  {
    MutexLock lock(g_retry_mu);
    first = g_first_pause;
    largest = g_largest_pause;
  }
  const bool told = it != Holes.end() && it->second.cause == cause && it->second.code == code;
  SeriesHole& h = Holes[symbol];
  // Each try that leaves the hole doubles the pause before the next.
  h.pause_ms = h.pause_ms == 0 ? first.count() : std::min<int64_t>(h.pause_ms * 2, largest.count());
  h.next_try = HubClock().MonotonicNow() + std::chrono::milliseconds(h.pause_ms);
  h.cause = cause;
  h.code = code;
  h.until = until;
  LOG("Внимание! История свеч {} неполная ({} {}), последняя свеча {}: повтор через {} мс", symbol, cause, code,
      UnixToTime(until), h.pause_ms);
  if (!told) SendInfoGUI("HistoryShort", HistoryShortData{symbol, cause, code, Fixed64(until)});
  StartResyncLocked();
}

void PriceHubStruct::ReloadLocked(const std::string& symbol) {
  auto readers = Readers.find(symbol);
  if (readers == Readers.end()) return;
  std::vector<BDPriceStruct>& series = Price[symbol];
  HistorySyncEnd end;
  std::vector<BDPriceStruct> fresh = BDPriceUpdate(symbol, &end);
  std::vector<BDPriceStruct> tail;
  // A sync that brought nothing (a failed store) leaves the series as it was.
  if (!fresh.empty() || series.empty()) {
    tail = ChangedTail(series, fresh);
    series = std::move(fresh);
  }
  if (std::find(readers->second.begin(), readers->second.end(), "GUI") != readers->second.end()) {
    // Nothing the page lacks: nothing goes (the chart sender would refuse an empty block).
    if (!tail.empty()) SendPriceBlock(symbol, tail);
    LOG("Отправка  графика Price {}. Завершина", symbol);
    if (!tail.empty()) SendVolumeBlock(symbol, tail);
    LOG("Отправка  графика Volume {}. Завершина", symbol);
  }
  if (!end.damaged_file.empty())
    SendInfoGUI("PriceFileDamaged", PriceFileDamagedData{symbol, end.damaged_file, end.kept_as});
  MarkLocked(symbol, end.whole, end.cause, end.code, end.until);
}

void PriceHubStruct::StartResyncLocked() {
  if (resyncing_) return;
  resyncing_ = true;
  if (!StartTask("PriceHubResync", [this] { ResyncLoop(); })) resyncing_ = false;  // the next hole tries again
}

void PriceHubStruct::ResyncLoop() {
  for (;;) {
    ClockSource::MonoTime due;
    {
      WriterLock lock(m);
      if (Holes.empty()) {
        resyncing_ = false;
        return;
      }
      due = ClockSource::MonoTime::max();
      for (const auto& [symbol, hole] : Holes) due = std::min(due, hole.next_try);
    }
    // In slices, so a test clock swapped meanwhile, or an earlier hole, is seen within one.
    ClockSource& clock = HubClock();
    const ClockSource::MonoTime now = clock.MonotonicNow();
    if (due > now) {
      clock.SleepUntil(std::min(due, now + std::chrono::seconds(1)));
      continue;
    }
    WriterLock lock(m);
    std::vector<std::string> due_now;
    for (const auto& [symbol, hole] : Holes)
      if (hole.next_try <= now) due_now.push_back(symbol);
    // Offline nothing can be fetched: the link-up reload takes the holes up.
    if (!GetConnectBinanceMode()) {
      Holes.clear();
      resyncing_ = false;
      return;
    }
    for (const std::string& symbol : due_now) {
      LOG("Повторная загрузка истории свеч {}", symbol);
      ReloadLocked(symbol);
    }
  }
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
      Holes.erase(it->first);
      no_slice_logged_.erase(it->first);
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
  std::vector<std::string> symbols;
  for (const auto& entry : Readers) symbols.push_back(entry.first);
  for (const std::string& symbol : symbols) {
    // A fresh start of the pauses: the link has just come back.
    if (auto hole = Holes.find(symbol); hole != Holes.end()) hole->second.pause_ms = 0;
    ReloadLocked(symbol);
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
