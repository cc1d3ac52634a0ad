#pragma once
// The candle history and training-row stores, the 48-byte candle codec and the chart sender.
//
// Candle database of a symbol: db/Price/<symbol>.db, bucket "BucketDefault"; each entry is a
// pack of up to 10000 candles: key = 8-byte big-endian OpenTime of its first candle, value =
// the candles' binary forms concatenated. Training-row database: db/DataTrain/<name>.db; key
// = the row index in 8 bytes big-endian, value = the row's int16 values, 2 bytes big-endian
// each. Every operation opens its file, runs one transaction and closes it; all are safe to
// call from any thread.

#include <string.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/Record.h"
#include "app/Status.h"

namespace zentrova {

// One one-minute candle: the unit of price history in memory, in storage and in charts.
struct BDPriceStruct {
  Fixed64 OpenTime;  // Unix ms
  double OpenPrice = 0;
  double HighPrice = 0;
  double LowPrice = 0;
  double ClosePrice = 0;
  double VolumeBase = 0;

  // The 48-byte big-endian binary form (OpenTime as a signed 64-bit integer, then the five
  // floats as IEEE 754 bits), appended to *out; on failure *out is as it was.
  Status MarshalBinary(std::string* out) const;
  // The same form through sink.append(const char*, size_t), one call per field; a field the
  // sink cannot take (its append throws: out of memory, out of room) stops with that field's
  // error.
  template <typename Sink>
  Status MarshalBinaryTo(Sink& sink) const;
  // Fills the record from the first 48 bytes; a field cut short stops with its error, the
  // fields before it stay set.
  Status UnmarshalBinary(std::string_view bytes);
};
ZENTROVA_RECORD(BDPriceStruct, OpenTime, OpenPrice, HighPrice, LowPrice, ClosePrice, VolumeBase);

// The fields of the binary form, in its order, as its error texts name them.
inline constexpr const char* kBDPriceFieldNames[6] = {"OpenTime", "OpenPrice", "HighPrice",
                                                      "LowPrice", "ClosePrice", "VolumeBase"};

template <typename Sink>
Status BDPriceStruct::MarshalBinaryTo(Sink& sink) const {
  uint64_t words[6] = {static_cast<uint64_t>(static_cast<int64_t>(OpenTime))};
  const double floats[5] = {OpenPrice, HighPrice, LowPrice, ClosePrice, VolumeBase};
  for (int f = 0; f < 5; ++f) memcpy(&words[f + 1], &floats[f], 8);
  for (int f = 0; f < 6; ++f) {
    const uint64_t be = __builtin_bswap64(words[f]);
    char bytes[8];
    memcpy(bytes, &be, 8);
    try {
      sink.append(bytes, sizeof bytes);
    } catch (const std::exception& e) {
      return Status::Error(fmt::format("ОШИБКА!!! записи {}: {}", kBDPriceFieldNames[f], e.what()));
    }
  }
  return Status::OK();
}

inline constexpr size_t kBDPriceSize = 48;
inline constexpr size_t kBDPricePack = 10000;

// One block of chart points to the GUI; Data holds tuples whose width Info selects.
struct DataForChartStruct {
  std::string Type = "DataForChart_R";
  std::string Name1;
  std::string Name2;
  std::string Name3;
  std::string Yunit;
  std::string Xunit;
  std::string Info;
  std::vector<double> Data;
};
ZENTROVA_RECORD(DataForChartStruct, Type, Name1, Name2, Name3, Yunit, Xunit, Info, Data);

// Stores the candles (in time order, from the first stored one) in packs of 10000, all in
// one transaction. An empty list: "Invalid data".
Status BDPriceSave(const std::string& symbol, const std::vector<BDPriceStruct>& candles);

// The packs BDPriceSave stores, built candle by candle as they come (in the order BDPriceSave
// would take them), so that a long history is marshalled before it is saved.
class BDPricePacks {
 public:
  // expected: how many candles will be added, if known; packs are sized for it.
  explicit BDPricePacks(size_t expected = 0) : expected_(expected) {}
  // Fails only as BDPriceSave does on a candle that cannot be marshalled.
  Status Add(const std::string& symbol, const BDPriceStruct& candle);
  // Takes back the candle added last (none: nothing).
  void DropLast();
  void Clear();
  // Moves every pack but the last (the one later candles go on filling) into a packs object of
  // its own; they are a pack each, whole, and stay as they were built.
  BDPricePacks TakeWhole();
  // How many packs TakeWhole would move.
  size_t whole() const { return keys_.empty() ? 0 : keys_.size() - 1; }
  size_t size() const { return count_; }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> keys_, values_;
  size_t count_ = 0;
  size_t expected_;
};

// Stores the packs in one transaction, as BDPriceSave does the candles added to them. None:
// "Invalid data".
Status BDPriceSavePacks(const std::string& symbol, const BDPricePacks& packs);

// to = 0: the newest candle; to = -1: the newest pack; otherwise every stored candle with
// from <= OpenTime <= to, in time order. Does not take DBMutex (candle files are never
// compacted).
Status BDPriceLoad(const std::string& symbol, int64_t from, int64_t to, std::vector<BDPriceStruct>* candles);

// Stores rows[i] under indices[i], all in one transaction. Empty or unequal lists: "Invalid data".
Status BDDataTrainSave(const std::string& name, const std::vector<int64_t>& indices,
                       const std::vector<std::vector<int16_t>>& rows);

// *rows gets count entries; entry i holds the stored row of index i (first <= i <= last) or
// is absent. A damaged row (odd byte count) is absent. Always returns OK.
Status BDDataTrainLoad(const std::string& name, int64_t first, int64_t last, int64_t count,
                       std::vector<std::optional<std::vector<int16_t>>>* rows);
// As BDDataTrainLoad over first .. last alone: entry j holds the stored row of index first + j.
// A range of a few rows out of a long history then costs memory for those rows only.
Status BDDataTrainLoadRange(const std::string& name, int64_t first, int64_t last,
                            std::vector<std::optional<std::vector<int16_t>>>* rows);

// The chart numbers of the candles with from <= OpenTime <= to: "Kline" 5 per candle, "Simple"
// 2 (time, open), "Volume" 2 (time, volume). A negative from counts back from the last candle;
// to = 0 is the last candle's time.
std::vector<double> BDPriceToDataGUI(const std::vector<BDPriceStruct>& candles, int64_t from, int64_t to,
                                     const std::string& kind);

// The pieces in which a block of Data (tuples whose width Info selects, in rising x) goes to
// the page, each at most about max_numbers numbers: the block itself when it is no larger, or
// is not cut into whole tuples in rising x. Otherwise the first piece holds the block's first
// and last points (all of those with the first x and all with the last), which the page's merge
// takes as the whole block's span; the others hold the points between, in order, each cut
// where x changes, so that merged after it one by one they leave the series the page would
// have made of the whole block.
// A piece is given as the ranges [first, second) of indices into Data that it joins.
using ChartPiece = std::vector<std::pair<std::size_t, std::size_t>>;
std::vector<ChartPiece> ChartBlockPieces(const std::string& Info, const std::vector<double>& Data,
                                         std::size_t max_numbers);

// Numbers of a block beyond which it leaves in pieces (half a MiB of floats): a small message
// to the page waits behind the piece being written, its compression and the page's decoding.
inline constexpr std::size_t kChartPieceNumbers = std::size_t{1} << 16;

// Sends one "DataForChart_R" block, in the pieces of ChartBlockPieces; empty Data: "No data"
// and nothing sent. Note the order: the fourth argument is the x unit, the fifth the y unit.
Status SendDataForChartGUI(const std::string& Name1, const std::string& Name2, const std::string& Name3,
                           const std::string& Xunit, const std::string& Yunit, const std::string& Info,
                           const std::vector<double>& Data);

}  // namespace zentrova
