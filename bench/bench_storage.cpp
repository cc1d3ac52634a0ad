// Storage layer against its peers, side by side in one run:
//   record2k   DBSave + DBLoad of a 2 KB record, each with its own open and close, against
//              SQLite doing open / INSERT OR REPLACE / close and open / SELECT / close.
//   candles1m  BDPriceSave then a full BDPriceLoad of 1,000,000 candles, against writing the
//              same 48-byte records to a plain file (flushed to disk) and reading them back.
// Prints "storage <workload> zentrova=<...> peer=<...> ratio=<zentrova/peer>".

#include <fcntl.h>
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
  std::filesystem::current_path(old);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
