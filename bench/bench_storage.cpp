// Storage layer against its peers, side by side in one run:
//   record2k   DBSave + DBLoad of a 2 KB record, each with its own open and close, against
//              SQLite doing open / INSERT OR REPLACE / close and open / SELECT / close.
//   candles1m  BDPriceSave then a full BDPriceLoad of 1,000,000 candles, against writing the
//              same 48-byte records to a plain file (flushed to disk) and reading them back.
//   price_load_long  a full BDPriceLoad of 1,700,000 stored candles, against reading the same
//              file's stored bytes into memory and decoding 1,700,000 candles from them in a
//              plain loop: the pace of memory.
//   space_sequential  the bytes on disk of a store written in key order (training rows in the
//              trainer's batches, a candle history in its packs) against the bytes its records
//              need in the file (key + value + the 16-byte element, summed).
// Prints "storage <workload> zentrova=<...> peer=<...> ratio=<zentrova/peer>".

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/Record.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"

namespace zentrova {

struct BenchRecordStruct {
  std::string Name;
  Fixed64 Time;
  double Value = 0;
  std::string Payload;
};
ZENTROVA_RECORD(BenchRecordStruct, Name, Time, Value, Payload);

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double Best(int reps, F f) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < reps; ++i) best = std::min(best, f());
  return best;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "bench_storage: %s\n", what.c_str());
  std::exit(1);
}

// ---- record2k ----

constexpr int kRecordOps = 200;

double ZentrovaRecords() {
  BenchRecordStruct rec{"record", 1700000000000, 1.5, std::string(2000, 'x')};
  const auto start = Clock::now();
  for (int i = 0; i < kRecordOps; ++i) {
    rec.Time = 1700000000000 + i;
    const std::string key = "key" + std::to_string(i % 20);
    if (!DBSave("User", key, rec).ok()) Die("DBSave failed");
    BenchRecordStruct got;
    if (!DBLoad("User", key, &got).ok() || got.Payload.size() != rec.Payload.size()) Die("DBLoad failed");
  }
  return Seconds(Clock::now() - start) / kRecordOps;
}

double SqliteRecords(const std::string& file) {
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("sqlite open");
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  BenchRecordStruct rec{"record", 1700000000000, 1.5, std::string(2000, 'x')};
  const auto start = Clock::now();
  for (int i = 0; i < kRecordOps; ++i) {
    rec.Time = 1700000000000 + i;
    const std::string key = "\"key" + std::to_string(i % 20) + "\"";
    std::string json;
    if (!EncodeJson(rec, &json).ok()) Die("encode");
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("sqlite open");
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Die("sqlite insert");
    sqlite3_finalize(st);
    sqlite3_close(db);

    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("sqlite open");
    sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW) Die("sqlite select");
    std::string got(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    BenchRecordStruct back;
    if (!DecodeJson(got, &back).ok() || back.Payload.size() != rec.Payload.size()) Die("sqlite decode");
  }
  return Seconds(Clock::now() - start) / kRecordOps;
}

// ---- candles1m ----

constexpr size_t kCandles = 1'000'000;

std::vector<BDPriceStruct> MakeCandles() {
  std::vector<BDPriceStruct> v(kCandles);
  for (size_t i = 0; i < kCandles; ++i) {
    v[i].OpenTime = 1500000000000 + static_cast<int64_t>(i) * 60000;
    v[i].OpenPrice = 100 + static_cast<double>(i % 1000) * 0.01;
    v[i].HighPrice = v[i].OpenPrice + 1;
    v[i].LowPrice = v[i].OpenPrice - 1;
    v[i].ClosePrice = v[i].OpenPrice + 0.5;
    v[i].VolumeBase = static_cast<double>(i % 777);
  }
  return v;
}

double ZentrovaCandles(const std::vector<BDPriceStruct>& candles, int round) {
  const std::string symbol = "BENCH" + std::to_string(round);
  const auto start = Clock::now();
  if (!BDPriceSave(symbol, candles).ok()) Die("BDPriceSave failed");
  std::vector<BDPriceStruct> got;
  if (!BDPriceLoad(symbol, 0, std::numeric_limits<int64_t>::max(), &got).ok() || got.size() != candles.size())
    Die("BDPriceLoad failed");
  return Seconds(Clock::now() - start);
}

// The physical limit: the same 48-byte records written to one file, flushed, and read back.
double PlainFileCandles(const std::vector<BDPriceStruct>& candles, const std::string& file) {
  const auto start = Clock::now();
  std::string buf;
  buf.reserve(candles.size() * kBDPriceSize);
  for (const auto& c : candles) c.MarshalBinary(&buf).IgnoreError();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()) || ::fsync(fd) != 0)
    Die("plain write");
  ::close(fd);
  std::string in(buf.size(), '\0');
  fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0 || ::read(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) Die("plain read");
  ::close(fd);
  std::vector<BDPriceStruct> got(in.size() / kBDPriceSize);
  for (size_t i = 0; i < got.size(); ++i) got[i].UnmarshalBinary(std::string_view(in).substr(i * kBDPriceSize)).IgnoreError();
  if (got.size() != candles.size()) Die("plain decode");
  return Seconds(Clock::now() - start);
}

// ---- price_load_long, space_sequential ----

constexpr size_t kLongCandles = 1'700'000;
const std::string kRowsSet(64, 'b');  // a set's name: 64 hex digits

// Bytes the file holds on disk (its length is the mapping's, most of it never written).
int64_t StoredBytes(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) Die("stat " + path);
  return static_cast<int64_t>(sb.st_blocks) * 512;
}

std::string StorePath(const std::string& kind, const std::string& name) {
  std::string path;
  if (!DBtoPath(kind, name, &path).ok()) Die("DBtoPath");
  return path;
}

double ZentrovaLongLoad(const std::string& symbol) {
  const auto start = Clock::now();
  std::vector<BDPriceStruct> got;
  if (!BDPriceLoad(symbol, 0, std::numeric_limits<int64_t>::max(), &got).ok() || got.size() != kLongCandles)
    Die("BDPriceLoad failed");
  return Seconds(Clock::now() - start);
}

// The same stored bytes read in one call, and as many candles decoded from them in a loop.
double PlainLongLoad(const std::string& path) {
  const auto start = Clock::now();
  const int64_t n = StoredBytes(path);
  std::string in(static_cast<size_t>(n), '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::pread(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size())) Die("plain read");
  ::close(fd);
  const size_t count = std::min(kLongCandles, in.size() / kBDPriceSize);
  std::vector<BDPriceStruct> got(count);
  for (size_t i = 0; i < count; ++i) got[i].UnmarshalBinary(std::string_view(in).substr(i * kBDPriceSize)).IgnoreError();
  if (got.size() != kLongCandles) Die("plain decode");
  return Seconds(Clock::now() - start);
}

void PrintSpace(const char* store, int64_t onDisk, int64_t needed) {
  std::printf("storage space_sequential store=%s file=%.1fMB records=%.1fMB ratio=%.2f\n", store, onDisk / 1e6,
              needed / 1e6, static_cast<double>(onDisk) / static_cast<double>(needed));
  std::fflush(stdout);
}

// Training rows of 96 inputs, stored in key order in the trainer's batches of 10,000.
void SpaceTrainingRows() {
  constexpr int64_t kRows = 300'000, kBatch = 10'000, kWidth = 96;
  int64_t needed = 0;
  for (int64_t from = 0; from < kRows; from += kBatch) {
    std::vector<int64_t> keys;
    std::vector<std::vector<int16_t>> rows;
    for (int64_t i = from; i < from + kBatch; ++i) {
      keys.push_back(i);
      rows.emplace_back(static_cast<size_t>(kWidth), static_cast<int16_t>(i % 3000));
      needed += 8 + kWidth * 2 + 16;
    }
    if (!BDDataTrainSave(kRowsSet, keys, rows).ok()) Die("BDDataTrainSave failed");
  }
  PrintSpace("DataTrain", StoredBytes(StorePath("DataTrain", kRowsSet)), needed);
}

void SpaceCandles(const std::string& symbol, size_t candles) {
  int64_t needed = 0;
  for (size_t left = candles; left > 0; left -= std::min(left, kBDPricePack))
    needed += 8 + static_cast<int64_t>(std::min(left, kBDPricePack) * kBDPriceSize) + 16;
  PrintSpace("Price", StoredBytes(StorePath("Price", symbol)), needed);
}

void Print(const char* workload, double z, double p, const char* unit, double scale) {
  std::printf("storage %s zentrova=%.1f%s peer=%.1f%s ratio=%.2f\n", workload, z * scale, unit, p * scale, unit, z / p);
  std::fflush(stdout);
}

}  // namespace

}  // namespace zentrova

int main() {
  using namespace zentrova;
  // A scratch working folder on the same file system for both sides, removed at the end.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-storage-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) Die("mkdtemp failed");
  const std::string dir = tmpl;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  const double zr = Best(3, [] { return ZentrovaRecords(); });
  const double sr = Best(3, [&] { return SqliteRecords(dir + "/peer.sqlite"); });
  Print("record2k", zr, sr, "us", 1e6);

  const auto candles = MakeCandles();
  int round = 0;
  const double zc = Best(3, [&] { return ZentrovaCandles(candles, round++); });
  const double pc = Best(3, [&] { return PlainFileCandles(candles, dir + "/peer.bin"); });
  Print("candles1m", zc, pc, "ms", 1e3);

  {
    std::vector<BDPriceStruct> longHistory(kLongCandles);
    for (size_t i = 0; i < kLongCandles; ++i) {
      longHistory[i] = candles[i % kCandles];
      longHistory[i].OpenTime = 1400000000000 + static_cast<int64_t>(i) * 60000;
    }
    if (!BDPriceSave("BENCHLONG", longHistory).ok()) Die("BDPriceSave failed");
  }
  const std::string longPath = StorePath("Price", "BENCHLONG");
  const double zl = Best(3, [] { return ZentrovaLongLoad("BENCHLONG"); });
  const double pl = Best(3, [&] { return PlainLongLoad(longPath); });
  Print("price_load_long", zl, pl, "ms", 1e3);

  SpaceTrainingRows();
  SpaceCandles("BENCHLONG", kLongCandles);
  std::filesystem::current_path(old);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
