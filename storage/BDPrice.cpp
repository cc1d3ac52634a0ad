/*
 * Turns candles and training rows into byte pairs for the raw database operations and back, and
 * prepares chart series for the page. Candles are appended into packs, each stored under the open
 * time of its first candle, so one key covers a stretch of history; training rows get one key per
 * index. Saving encodes everything in memory before the single write transaction, while loading
 * walks the packs with a cursor and filters by time. A candle list can then be flattened into
 * numbers, which the sender splits into pieces.
 */
#include "storage/BDPrice.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include "app/Clock.h"
#include "app/Log.h"
#include "app/Tools.h"
#include "app/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDFile.h"

namespace zentrova {

namespace {

// The copy allows p to sit at any alignment inside a value; the swap gives the number on a
// little-endian host.
inline uint64_t GetBE64(const char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline double BitsDouble(uint64_t u) {
  double d;
  memcpy(&d, &u, 8);
  return d;
}

// The 8-byte big-endian form of a signed 64-bit integer: the keys of both stores.
std::string Key8(int64_t v) {
  // These bytes sort in numeric order only from zero upwards: a negative value has its top bit set
  // and lands behind them, which is why BDPriceLoad clamps its start at 0.
  const Bytes b = NtoB<int64_t>(v);
  return std::string(b.begin(), b.end());
}

}  // namespace

// Appends to what out already holds, so a pack can grow candle by candle; a failed encode cuts out
// back to its former length.
Status BDPriceStruct::MarshalBinary(std::string* out) const {
  const size_t before = out->size();
  Status st = MarshalBinaryTo(*out);
  if (!st.ok()) out->resize(before);
  return st;
}

// Only the leading record of a longer input is read, which DecodePack relies on. In a shorter one,
// the fields before the break are filled although an error returns.
Status BDPriceStruct::UnmarshalBinary(std::string_view bytes) {
  if (bytes.size() >= kBDPriceSize) {
    const char* p = bytes.data();
    OpenTime = static_cast<int64_t>(GetBE64(p));
    OpenPrice = BitsDouble(GetBE64(p + 8));
    HighPrice = BitsDouble(GetBE64(p + 16));
    LowPrice = BitsDouble(GetBE64(p + 24));
    ClosePrice = BitsDouble(GetBE64(p + 32));
    VolumeBase = BitsDouble(GetBE64(p + 40));
    return Status::OK();
  }
  double* floats[5] = {&OpenPrice, &HighPrice, &LowPrice, &ClosePrice, &VolumeBase};
  for (size_t f = 0; f < 6; ++f) {
    const size_t off = f * 8;
    if (bytes.size() < off + 8) {
      // For the field at offset 16, an input of 16 bytes gives "EOF" and one of 20 bytes
      // "unexpected EOF".
      const char* cause = bytes.size() <= off ? "EOF" : "unexpected EOF";
      // The last field's text has two blanks.
      const char* sep = f == 5 ? "  " : " ";
      return Status::Corruption(fmt::format("ОШИБКА!!!{}чтения {}: {}", sep, kBDPriceFieldNames[f], cause));
    }
    const uint64_t v = GetBE64(bytes.data() + off);
    if (f == 0) {
      OpenTime = static_cast<int64_t>(v);
    } else {
      *floats[f - 1] = BitsDouble(v);
    }
  }
  return Status::OK();
}

Status BDPricePacks::Add(const std::string& symbol, const BDPriceStruct& candle) {
  // A multiple of the pack size starts a new pack, keyed by this candle's open time. Candles must
  // come in ascending time, or the search by key in BDPriceLoad would miss some.
  if (count_ % kBDPricePack == 0) {
    keys_.push_back(Key8(static_cast<int64_t>(candle.OpenTime)));
    // With two and a half packs expected, the third reserves half a pack; past the expected
    // number, room for one candle is reserved and the string grows as needed.
    const size_t left = expected_ > count_ ? expected_ - count_ : 1;
    values_.emplace_back().reserve(std::min(left, kBDPricePack) * kBDPriceSize);
  }
  Status ms = candle.MarshalBinary(&values_.back());
  if (!ms.ok()) {
    return Status::Error(fmt::format("ошибка маршалинга свечи #{} (индекс {}) в пакете для символа {}: {}", count_,
                                     count_ % kBDPricePack, symbol, ms.message()));
  }
  ++count_;
  return Status::OK();
}

void BDPricePacks::DropLast() {
  if (count_ == 0) return;
  values_.back().resize(values_.back().size() - kBDPriceSize);
  // A multiple here means the last pack is now empty; its key and value go too, so the next Add
  // opens a new pack.
  if (--count_ % kBDPricePack == 0) {
    keys_.pop_back();
    values_.pop_back();
  }
}

// Moves the full packs out for saving and keeps the partly filled one, which slides to the front
// together with its key.
BDPricePacks BDPricePacks::TakeWhole() {
  BDPricePacks out;
  const size_t n = whole();
  if (n == 0) return out;
  out.keys_.assign(std::make_move_iterator(keys_.begin()), std::make_move_iterator(keys_.begin() + n));
  out.values_.assign(std::make_move_iterator(values_.begin()), std::make_move_iterator(values_.begin() + n));
  keys_.erase(keys_.begin(), keys_.begin() + n);
  values_.erase(values_.begin(), values_.begin() + n);
  out.count_ = n * kBDPricePack;
  // With two full packs and one candle over, count_ becomes 1, so the next Add continues the open
  // pack.
  count_ -= out.count_;
  expected_ = expected_ > out.count_ ? expected_ - out.count_ : 0;
  return out;
}

// expected_ is kept, so packs filled afterwards are still sized by it.
void BDPricePacks::Clear() {
  keys_.clear();
  values_.clear();
  count_ = 0;
}

namespace {

Status InvalidSaveData() {
  Status err = Status::InvalidArgument("Invalid data");
  LOG("ОШИБКА!!! {}", err.message());
  return err;
}

}  // namespace

Status BDPriceSavePacks(const std::string& symbol, const BDPricePacks& packs) {
  if (packs.size() == 0) return InvalidSaveData();
  std::string path;
  Status st = DBtoPath("Price", symbol, &path);
  if (!st.ok()) return st;
  return DBSavePackRaw(path, kBucketDefault, packs.keys(), packs.values(), kBDFillKeyOrder);
}

// Pack borders count from the first candle given, so a stored pack is replaced only when a new one
// starts at the same open time.
Status BDPriceSave(const std::string& symbol, const std::vector<BDPriceStruct>& candles) {
  if (candles.empty()) return InvalidSaveData();
  std::string path;
  Status st = DBtoPath("Price", symbol, &path);
  if (!st.ok()) return st;
  BDPricePacks packs(candles.size());
  // Encoding ends before the file is opened, so a failing candle leaves the store as it was.
  for (const BDPriceStruct& c : candles) {
    st = packs.Add(symbol, c);
    if (!st.ok()) return st;
  }
  return DBSavePackRaw(path, kBucketDefault, packs.keys(), packs.values(), kBDFillKeyOrder);
}

namespace {

// Decodes the candles of one pack value; keep(c) says which to append.
template <typename Keep>
Status DecodePack(std::string_view v, std::vector<BDPriceStruct>* out, Keep keep) {
  // A tail shorter than one record is an error; candles appended before it stay in out.
  for (size_t off = 0; off < v.size(); off += kBDPriceSize) {
    BDPriceStruct c;
    Status st = c.UnmarshalBinary(v.substr(off));
    if (!st.ok()) {
      LOG("ОШИБКА!!! Десериализация  свечи");
      return st;
    }
    if (keep(c)) out->push_back(c);
  }
  return Status::OK();
}

}  // namespace

// A to of -1 gives the whole last pack, 0 the last candle alone, and other values a window with
// both ends included. Opening creates a missing file, so a symbol without one ends in "Bucket not
// found". After an error the list may hold the candles decoded so far.
Status BDPriceLoad(const std::string& symbol, int64_t from, int64_t to, std::vector<BDPriceStruct>* candles) {
  candles->clear();
  std::string path;
  Status st = DBtoPath("Price", symbol, &path);
  if (!st.ok()) return st;
  BDFile db;
  st = db.Open(path);
  if (!st.ok()) {
    LOG("ОШИБКА!!! Не удалось открыть файл ({})", st.message());
    return st;
  }
  bool windowLoad = false;
  st = db->View([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.Bucket(kBucketDefault);
    if (b == nullptr) return BDBucketNotFound();
    kv::Cursor c = b->Cursor();
    const auto all = [](const BDPriceStruct&) { return true; };
    if (to == 0 || to == -1) {
      kv::Item last = c.Last();
      if (!last || !last.value) return Status::OK();
      std::string_view v = *last.value;
      if (to == -1) return DecodePack(v, candles, all);
      if (v.size() > kBDPriceSize) v = v.substr(v.size() - kBDPriceSize);
      return DecodePack(v, candles, all);
    }
    windowLoad = true;
    // Packs hold consecutive stretches of the history, so the candles at `from` lie in the
    // last pack whose key is at or before it, however long the gaps between candles are.
    const std::string startKey = Key8(std::max<int64_t>(0, from));
    const std::string endKey = Key8(to);
    // With packs at 1000 and 2000 and from 1500, Seek stops at 2000 and Prev steps back to 1000.
    // Past the last key, the last pack is taken; before the first, Prev finds nothing and the seek
    // is repeated to restore the cursor.
    kv::Item it = c.Seek(startKey);
    if (!it) {
      it = c.Last();
    } else if (*it.key > std::string_view(startKey)) {
      kv::Item prev = c.Prev();
      it = prev ? prev : c.Seek(startKey);
    }
    const auto inWindow = [&](const BDPriceStruct& p) {
      const int64_t t = static_cast<int64_t>(p.OpenTime);
      return t >= from && t <= to;
    };
    // Room for every candle of the packs first: a long history would otherwise be moved
    // over and over as the list grows.
    std::size_t room = 0;
    // Copied because the counting pass moves the cursor, and the decoding pass must start from the
    // same pack.
    const std::string firstKey = it ? std::string(*it.key) : std::string();
    for (kv::Item p = it; p; p = c.Next()) {
      if (*p.key > std::string_view(endKey)) break;
      if (p.value) room += p.value->size() / kBDPriceSize;
    }
    // An upper bound, since the outer packs may hold candles outside the window.
    candles->reserve(room);
    if (it) it = c.Seek(firstKey);
    for (; it; it = c.Next()) {
      if (*it.key > std::string_view(endKey)) break;
      if (!it.value) continue;
      Status ds = DecodePack(*it.value, candles, inWindow);
      if (!ds.ok()) return ds;
    }
    return Status::OK();
  });
  db.Close().IgnoreError();  // read only: closing loses nothing
  if (st.ok() && windowLoad && candles->empty()) {
    LOG("Предупреждение! Запрошенный интервал {} - {}  отсутствует ", UnixToTime(from), UnixToTime(to));
  }
  return st;
}

// Row i is stored under indices[i]; a repeated index keeps its last row.
Status BDDataTrainSave(const std::string& name, const std::vector<int64_t>& indices,
                       const std::vector<std::vector<int16_t>>& rows) {
  if (indices.empty() || indices.size() != rows.size()) {
    Status err = Status::InvalidArgument("Invalid data");
    LOG("ОШИБКА!!! {}", err.message());
    return err;
  }
  std::string path;
  Status st = DBtoPath("DataTrain", name, &path);
  if (!st.ok()) return st;
  std::vector<std::string> keys, values;
  keys.reserve(indices.size());
  values.reserve(rows.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    keys.push_back(Key8(indices[i]));
    const Bytes b = NtoBSlice<int16_t>(rows[i]);
    values.emplace_back(b.begin(), b.end());
  }
  return DBSavePackRaw(path, kBucketDefault, keys, values, kBDFillKeyOrder);
}

namespace {

// The stored rows of first .. last into the entries of *rows, entry index - base; indices
// outside the entries are skipped.
Status LoadDataTrainRows(const std::string& name, int64_t first, int64_t last, int64_t base,
                         std::vector<std::optional<std::vector<int16_t>>>* rows) {
  std::string path;
  Status st = DBtoPath("DataTrain", name, &path);
  if (!st.ok()) return st;
  std::vector<std::string> keys, values;
  st = DBLoadIntervalRaw(path, kBucketDefault, Key8(first), "Key-Value", Key8(last), &keys, &values);
  if (!st.ok()) return Status::OK();  // callers tell missing rows by their absence
  const int64_t count = static_cast<int64_t>(rows->size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // With base 100, the key 103 fills entry 3.
    const int64_t at = BtoN<int64_t>(keys[i]) - base;
    if (at < 0 || at >= count) continue;
    std::vector<int16_t> row = BtoNSlice<int16_t>(values[i]);
    // An odd byte count is a damaged row (the codec logs it): it stays absent.
    if (values[i].size() % 2 == 0) (*rows)[static_cast<size_t>(at)] = std::move(row);
  }
  return Status::OK();
}

}  // namespace

Status BDDataTrainLoad(const std::string& name, int64_t first, int64_t last, int64_t count,
                       std::vector<std::optional<std::vector<int16_t>>>* rows) {
  rows->assign(static_cast<size_t>(std::max<int64_t>(0, count)), std::nullopt);
  return LoadDataTrainRows(name, first, last, 0, rows);
}

Status BDDataTrainLoadRange(const std::string& name, int64_t first, int64_t last,
                            std::vector<std::optional<std::vector<int16_t>>>* rows) {
  rows->assign(static_cast<size_t>(std::max<int64_t>(0, last - first + 1)), std::nullopt);
  // A last below first leaves the file unopened; 10 to 12 gives three entries, the first for row
  // 10.
  if (rows->empty()) return Status::OK();
  return LoadDataTrainRows(name, first, last, first, rows);
}

// Candles must be in ascending time, as both borders are found by binary search; both ends are
// included.
std::vector<double> BDPriceToDataGUI(const std::vector<BDPriceStruct>& candles, int64_t from, int64_t to,
                                     const std::string& kind) {
  std::vector<double> out;
  if (candles.empty()) {
    LOG("ОШИБКА!!!  BDPriceToDataGUI BDPrice 0 длинны ");
    return out;
  }
  const int64_t lastTime = static_cast<int64_t>(candles.back().OpenTime);
  // A negative from counts back from the last candle: 10000 and -3000 give 7000.
  if (from < 0) from += lastTime;
  if (to == 0) to = lastTime;
  const std::size_t width = kind == "Kline" ? 5 : 2;
  const auto time = [](const BDPriceStruct& c) { return static_cast<int64_t>(c.OpenTime); };
  const auto first = std::partition_point(candles.begin(), candles.end(), [&](const BDPriceStruct& c) { return time(c) < from; });
  // Searching from first makes a to before from an empty range, not a negative length.
  const auto last = std::partition_point(first, candles.end(), [&](const BDPriceStruct& c) { return time(c) <= to; });
  if (kind != "Kline" && kind != "Simple" && kind != "Volume") {
    for (auto c = first; c != last; ++c) LOG("ОШИБКА!!!");
    return out;
  }
  // Written in place, a tuple a candle: a long history is some tens of millions of numbers.
  out.resize(static_cast<std::size_t>(last - first) * width);
  const bool volume = kind == "Volume";
  double* o = out.data();
  for (auto c = first; c != last; ++c, o += width) {
    o[0] = static_cast<double>(time(*c));
    if (width == 5) {
      o[1] = c->OpenPrice;
      o[2] = c->HighPrice;
      o[3] = c->LowPrice;
      o[4] = c->ClosePrice;
    } else {
      o[1] = volume ? c->VolumeBase : c->OpenPrice;
    }
  }
  return out;
}

// Plans index ranges without copying numbers. When the series is cut, the first piece carries both
// of its ends, so the full x range is known at once; the others fill the middle in order.
std::vector<ChartPiece> ChartBlockPieces(const std::string& Info, const std::vector<double>& Data,
                                         std::size_t max_numbers) {
  const std::size_t width = Info == "Kline" ? 5 : Info == "Order" ? 3 : Info == "Prediction" ? 4 : 2;
  const std::size_t n = Data.size() / width;
  auto x = [&](std::size_t i) { return Data[i * width]; };
  // Room for at least one tuple keeps step at 1 or more, so the loop below advances.
  bool cut = Data.size() > max_numbers && Data.size() % width == 0 && max_numbers >= width;
  for (std::size_t i = 1; cut && i < n; ++i)
    if (!(x(i - 1) <= x(i))) cut = false;  // NaN too: the page merges by x
  // [0, head) share the first x, [tail, n) the last.
  std::size_t head = 0, tail = n;
  if (cut) {
    while (head < n && x(head) == x(0)) ++head;
    while (tail > 0 && x(tail - 1) == x(n - 1)) --tail;
    if (head >= tail) cut = false;  // nothing between the ends
  }
  if (!cut) return {ChartPiece{{0, Data.size()}}};
  std::vector<ChartPiece> pieces;
  pieces.push_back(ChartPiece{{0, head * width}, {tail * width, n * width}});
  const std::size_t step = max_numbers / width;
  // Width 2, x from 1 to 5 and a limit of 4 give head 1 and tail 4: numbers 0-2 with 8-10, then
  // 2-6, then 6-8, upper ends excluded. Equal x values can push a piece over the limit.
  for (std::size_t from = head; from < tail;) {
    std::size_t to = std::min(tail, from + step);
    while (to < tail && x(to) == x(to - 1)) ++to;  // points of one x stay together
    pieces.push_back(ChartPiece{{from * width, to * width}});
    from = to;
  }
  return pieces;
}

// Each message repeats the names and units with its own part of Data; only an empty Data returns
// an error.
Status SendDataForChartGUI(const std::string& Name1, const std::string& Name2, const std::string& Name3,
                           const std::string& Xunit, const std::string& Yunit, const std::string& Info,
                           const std::vector<double>& Data) {
  if (Data.empty()) return Status::InvalidArgument("No data");
  DataForChartStruct m;
  m.Name1 = Name1;
  m.Name2 = Name2;
  m.Name3 = Name3;
  m.Yunit = Yunit;
  m.Xunit = Xunit;
  m.Info = Info;
  // One piece at a time: a long series is never held twice over.
  for (const ChartPiece& piece : ChartBlockPieces(Info, Data, kChartPieceNumbers)) {
    m.Data.clear();
    for (auto [from, to] : piece)
      m.Data.insert(m.Data.end(), Data.begin() + static_cast<std::ptrdiff_t>(from),
                    Data.begin() + static_cast<std::ptrdiff_t>(to));
    if (!WebSocketWriteMessageGUI_JSON(m)) break;  // not sent without a GUI: no error either way
  }
  return Status::OK();
}

}  // namespace zentrova
