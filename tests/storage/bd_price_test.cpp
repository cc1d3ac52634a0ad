// Candle codec, candle packs and window loads, training rows, chart numbers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/Record.h"
#include "app/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDFile.h"
#include "storage/BDPrice.h"
#include "storage/kv/DB.h"
#include "tests/support/GUIPage.h"
#include "tests/support/Hex.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMinute = 60000;
constexpr int64_t kT0 = 1'600'000'020'000;  // a candle open time

class BDPriceTest : public ::testing::Test {
 protected:
  TempDir dir_{"bdprice"};
  ScopedChdir cd_{dir_.path()};
};

BDPriceStruct Candle(int64_t t, double base) {
  BDPriceStruct c;
  c.OpenTime = t;
  c.OpenPrice = base;
  c.HighPrice = base + 2;
  c.LowPrice = base - 1;
  c.ClosePrice = base + 0.5;
  c.VolumeBase = base * 10;
  return c;
}

std::vector<BDPriceStruct> Series(int64_t t0, int64_t step, size_t n) {
  std::vector<BDPriceStruct> v;
  for (size_t i = 0; i < n; ++i) v.push_back(Candle(t0 + static_cast<int64_t>(i) * step, 100 + static_cast<double>(i)));
  return v;
}

void ExpectSame(const std::vector<BDPriceStruct>& a, const std::vector<BDPriceStruct>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(static_cast<int64_t>(a[i].OpenTime), static_cast<int64_t>(b[i].OpenTime)) << i;
    ASSERT_EQ(a[i].OpenPrice, b[i].OpenPrice) << i;
    ASSERT_EQ(a[i].HighPrice, b[i].HighPrice) << i;
    ASSERT_EQ(a[i].LowPrice, b[i].LowPrice) << i;
    ASSERT_EQ(a[i].ClosePrice, b[i].ClosePrice) << i;
    ASSERT_EQ(a[i].VolumeBase, b[i].VolumeBase) << i;
  }
}

TEST(BDPriceCodec, GoldenBytes) {
  BDPriceStruct one;
  one.OpenTime = 1;
  std::string b;
  ASSERT_TRUE(one.MarshalBinary(&b).ok());
  EXPECT_EQ(Hex(b), "0000000000000001" + std::string(80, '0'));

  BDPriceStruct c;
  c.OpenTime = -2;
  c.OpenPrice = 1.0;
  c.HighPrice = -2.5;
  c.LowPrice = 0.1;
  c.ClosePrice = std::numeric_limits<double>::infinity();
  c.VolumeBase = 65536.0;
  b.clear();
  ASSERT_TRUE(c.MarshalBinary(&b).ok());
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(Hex(b),
            "fffffffffffffffe"
            "3ff0000000000000"
            "c004000000000000"
            "3fb999999999999a"
            "7ff0000000000000"
            "40f0000000000000");
  BDPriceStruct back;
  ASSERT_TRUE(back.UnmarshalBinary(b + "trailing bytes are ignored").ok());
  EXPECT_EQ(static_cast<int64_t>(back.OpenTime), -2);
  EXPECT_EQ(back.HighPrice, -2.5);
  EXPECT_EQ(back.LowPrice, 0.1);
  EXPECT_EQ(back.VolumeBase, 65536.0);
}

TEST(BDPriceCodec, ShortInputNamesTheField) {
  BDPriceStruct one;
  one.OpenTime = 1;
  std::string b;
  ASSERT_TRUE(one.MarshalBinary(&b).ok());
  struct Case {
    size_t len;
    const char* err;
  };
  const Case cases[] = {
      {47, "ОШИБКА!!!  чтения VolumeBase: unexpected EOF"},
      {40, "ОШИБКА!!!  чтения VolumeBase: EOF"},
      {12, "ОШИБКА!!! чтения OpenPrice: unexpected EOF"},
      {0, "ОШИБКА!!! чтения OpenTime: EOF"},
      {3, "ОШИБКА!!! чтения OpenTime: unexpected EOF"},
      {24, "ОШИБКА!!! чтения LowPrice: EOF"},
  };
  for (const Case& c : cases) {
    BDPriceStruct d;
    d.VolumeBase = 7;
    Status st = d.UnmarshalBinary(std::string_view(b).substr(0, c.len));
    EXPECT_EQ(st.message(), c.err) << c.len;
    if (c.len >= 8) {
      EXPECT_EQ(static_cast<int64_t>(d.OpenTime), 1) << "fields read before the failure stay set";
    }
  }
}

// A sink that takes a given number of fields, then has no room.
struct RoomFor {
  int fields = 0;
  std::string bytes;
  void append(const char* p, size_t n) {
    if (fields-- <= 0) throw std::length_error("no room");
    bytes.append(p, n);
  }
};

// The twelve field errors: each field's write error when the sink refuses that field, and its
// read error when a stored pack ends inside (or before) that field of its second candle; the
// load logs its line and returns the field's error with the whole candle before it.
TEST_F(BDPriceTest, EachFieldHasItsWriteAndReadError) {
  struct Case {
    int field;
    const char* write_err;
    size_t cut;  // bytes of the second candle that were stored
    const char* read_err;
  };
  const Case cases[] = {
      {0, "ОШИБКА!!! записи OpenTime: no room", 5, "ОШИБКА!!! чтения OpenTime: unexpected EOF"},
      {1, "ОШИБКА!!! записи OpenPrice: no room", 13, "ОШИБКА!!! чтения OpenPrice: unexpected EOF"},
      {2, "ОШИБКА!!! записи HighPrice: no room", 16, "ОШИБКА!!! чтения HighPrice: EOF"},
      {3, "ОШИБКА!!! записи LowPrice: no room", 31, "ОШИБКА!!! чтения LowPrice: unexpected EOF"},
      {4, "ОШИБКА!!! записи ClosePrice: no room", 32, "ОШИБКА!!! чтения ClosePrice: EOF"},
      {5, "ОШИБКА!!! записи VolumeBase: no room", 41, "ОШИБКА!!!  чтения VolumeBase: unexpected EOF"},
  };
  const BDPriceStruct first = Candle(kT0, 100), second = Candle(kT0 + kMinute, 101);
  std::string path;
  ASSERT_TRUE(DBtoPath("Price", "BTCUSDT", &path).ok());
  std::string whole;
  ASSERT_TRUE(first.MarshalBinary(&whole).ok());
  ASSERT_TRUE(second.MarshalBinary(&whole).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(kBDPriceFieldNames[c.field]);
    RoomFor sink{c.field, {}};
    Status st = second.MarshalBinaryTo(sink);
    EXPECT_EQ(st.message(), c.write_err);
    EXPECT_EQ(sink.bytes, whole.substr(48, 8 * c.field)) << "the fields before it were written";

    ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {std::string(8, '\0')}, {whole.substr(0, 48 + c.cut)}).ok());
    LogCapture log;
    std::vector<BDPriceStruct> got;
    st = BDPriceLoad("BTCUSDT", 0, -1, &got);
    EXPECT_EQ(st.message(), c.read_err);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Десериализация  свечи")) << log.All();
    ExpectSame(got, {first});
  }
}

TEST_F(BDPriceTest, PacksOfTenThousand) {
  const auto candles = Series(kT0, kMinute, 25000);
  ASSERT_TRUE(BDPriceSave("BTCUSDT", candles).ok());
  std::vector<std::string> k, v;
  ASSERT_TRUE(DBLoadIntervalRaw("db/Price/BTCUSDT.db", kBucketDefault, std::nullopt, "Key-Value", std::nullopt, &k, &v).ok());
  ASSERT_EQ(k.size(), 3u);
  const size_t firsts[] = {0, 10000, 20000};
  const size_t sizes[] = {10000, 10000, 5000};
  for (int i = 0; i < 3; ++i) {
    BDPriceStruct key;
    ASSERT_TRUE(key.UnmarshalBinary(k[i] + std::string(40, '\0')).ok());
    EXPECT_EQ(static_cast<int64_t>(key.OpenTime), static_cast<int64_t>(candles[firsts[i]].OpenTime));
    EXPECT_EQ(v[i].size(), sizes[i] * 48);
  }
  std::vector<BDPriceStruct> got;
  ASSERT_TRUE(BDPriceLoad("BTCUSDT", 0, std::numeric_limits<int64_t>::max(), &got).ok());
  ExpectSame(got, candles);

  ASSERT_TRUE(BDPriceLoad("BTCUSDT", 0, 0, &got).ok());
  ExpectSame(got, {candles.back()});
  ASSERT_TRUE(BDPriceLoad("BTCUSDT", 0, -1, &got).ok());
  ExpectSame(got, std::vector<BDPriceStruct>(candles.begin() + 20000, candles.end()));

  const int64_t t = candles[12345].OpenTime;
  ASSERT_TRUE(BDPriceLoad("BTCUSDT", t, t, &got).ok());
  ExpectSame(got, {candles[12345]});
  LogCapture log;
  ASSERT_TRUE(BDPriceLoad("BTCUSDT", t + 1, t + 100, &got).ok());
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(log.Contains("Предупреждение! Запрошенный интервал "));
  EXPECT_TRUE(log.Contains("  отсутствует "));
}

// Packs built candle by candle (the open candle taken back at the end) store the same file,
// byte for byte, as BDPriceSave of the list, at a pack boundary and inside a pack.
TEST_F(BDPriceTest, PacksBuiltAsTheyComeStoreWhatTheSaveStores) {
  for (size_t n : {1u, 9999u, 10000u, 10001u, 25000u}) {
    const auto candles = Series(kT0, kMinute, n);
    ASSERT_TRUE(BDPriceSave("AAA", candles).ok());
    BDPricePacks packs(n / 2);
    for (const auto& c : candles) ASSERT_TRUE(packs.Add("BBB", c).ok());
    ASSERT_TRUE(packs.Add("BBB", Candle(kT0 + static_cast<int64_t>(n) * kMinute, 7)).ok());
    packs.DropLast();
    ASSERT_EQ(packs.size(), n);
    ASSERT_TRUE(BDPriceSavePacks("BBB", packs).ok());
    auto bytes = [](const char* path) {
      std::ifstream f(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string a = bytes("db/Price/AAA.db");
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == bytes("db/Price/BBB.db")) << n;
    fs::remove("db/Price/AAA.db");
    fs::remove("db/Price/BBB.db");
  }
  LogCapture log;
  EXPECT_FALSE(BDPriceSavePacks("BBB", BDPricePacks()).ok());
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Invalid data"));
}

TEST_F(BDPriceTest, SaveAndLoadErrors) {
  LogCapture log;
  EXPECT_EQ(BDPriceSave("BTCUSDT", {}).message(), "Invalid data");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Invalid data"));
  std::vector<BDPriceStruct> got;
  EXPECT_EQ(BDPriceLoad("ETHUSDT", 0, std::numeric_limits<int64_t>::max(), &got).message(), "Bucket not found");
  EXPECT_TRUE(fs::is_regular_file("db/Price/ETHUSDT.db"));
  // Symbols are refused before they become paths.
  for (const char* bad : {"../x", "a/b", "", "btc", "BTC USDT"}) {
    EXPECT_EQ(BDPriceSave(bad, Series(kT0, kMinute, 1)).code(), Status::Code::kInvalidArgument) << bad;
    EXPECT_EQ(BDPriceLoad(bad, 0, 0, &got).code(), Status::Code::kInvalidArgument) << bad;
  }
  EXPECT_EQ(fs::directory_iterator("db/Price")->path().filename(), "ETHUSDT.db");
  // A damaged pack ends the load with the candles decoded before it.
  ASSERT_TRUE(DBSavePackRaw("db/Price/ETHUSDT.db", kBucketDefault, {std::string(8, '\0')},
                            {std::string(48, '\0') + std::string(20, '\1')}).ok());
  LogCapture log2;
  Status st = BDPriceLoad("ETHUSDT", 0, -1, &got);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(log2.Contains("ОШИБКА!!! Десериализация  свечи"));
}

// With gaps in the history a pack can span far more than 10000 minutes; a window inside such
// a pack must still find its candles.
TEST_F(BDPriceTest, WindowLoadsAcrossGaps) {
  std::vector<BDPriceStruct> all = Series(kT0, 10 * kMinute, 10000);              // pack 0: 100000 minutes
  const int64_t afterGap = all.back().OpenTime + 40LL * 24 * 60 * kMinute;          // a 40-day gap
  for (const auto& c : Series(afterGap, kMinute, 15000)) all.push_back(c);          // packs 1 and 2
  ASSERT_TRUE(BDPriceSave("ETHBTC", all).ok());

  const auto expectWindow = [&](int64_t from, int64_t to) -> size_t {
    std::vector<BDPriceStruct> want;
    for (const auto& c : all) {
      if (c.OpenTime >= from && c.OpenTime <= to) want.push_back(c);
    }
    std::vector<BDPriceStruct> got;
    EXPECT_TRUE(BDPriceLoad("ETHBTC", from, to, &got).ok());
    ExpectSame(got, want);
    return want.size();
  };
  // Deep inside pack 0, far more than 10000 minutes after its first candle.
  EXPECT_EQ(expectWindow(kT0 + 700000 * kMinute / 10, kT0 + 800000 * kMinute / 10), 1001u);
  // From the tail of pack 0 across the gap into pack 1.
  EXPECT_GT(expectWindow(all[9990].OpenTime, afterGap + 30 * kMinute), 40u);
  // Inside the gap only: nothing, no error.
  EXPECT_EQ(expectWindow(all[9999].OpenTime + 1, afterGap - 1), 0u);
  // Across the boundary of packs 1 and 2, and before the history starts.
  EXPECT_EQ(expectWindow(afterGap + 9990 * kMinute, afterGap + 10010 * kMinute), 21u);
  EXPECT_EQ(expectWindow(0, kT0), 1u);
  EXPECT_EQ(expectWindow(afterGap + 14999 * kMinute, std::numeric_limits<int64_t>::max()), 1u);
}

TEST_F(BDPriceTest, TrainingRows) {
  const std::string set(64, 'c');
  ASSERT_TRUE(BDDataTrainSave(set, {1, 3, 7}, {{1, -2, 32767}, {-32768, 0}, {5}}).ok());
  std::vector<std::optional<std::vector<int16_t>>> rows;
  ASSERT_TRUE(BDDataTrainLoad(set, 0, 4, 5, &rows).ok());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_FALSE(rows[0] || rows[2] || rows[4]);
  EXPECT_EQ(*rows[1], (std::vector<int16_t>{1, -2, 32767}));
  EXPECT_EQ(*rows[3], (std::vector<int16_t>{-32768, 0}));
  // Index 7 is outside a count of 5 even when the interval reaches it.
  ASSERT_TRUE(BDDataTrainLoad(set, 0, 10, 5, &rows).ok());
  EXPECT_EQ(rows.size(), 5u);
  // The stored form: 8-byte big-endian index, 2-byte big-endian values.
  std::vector<std::string> v;
  ASSERT_TRUE(DBLoadPackRaw("db/DataTrain/" + set + ".db", kBucketDefault, {std::string("\0\0\0\0\0\0\0\1", 8)}, &v).ok());
  EXPECT_EQ(Hex(v.at(0)), "0001fffe7fff");
  // An odd byte count is a damaged row: absent.
  ASSERT_TRUE(DBSavePackRaw("db/DataTrain/" + set + ".db", kBucketDefault, {std::string("\0\0\0\0\0\0\0\2", 8)},
                            {std::string("\1\2\3", 3)}).ok());
  ASSERT_TRUE(BDDataTrainLoad(set, 0, 4, 5, &rows).ok());
  EXPECT_FALSE(rows[2]);
  EXPECT_TRUE(rows[1] && rows[3]);
  // A range alone: entry j is index first + j, the damaged row stays absent, and the rows
  // around the range are not taken in.
  ASSERT_TRUE(BDDataTrainLoadRange(set, 2, 7, &rows).ok());
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_FALSE(rows[0] || rows[2] || rows[3] || rows[4]);
  EXPECT_EQ(*rows[1], (std::vector<int16_t>{-32768, 0}));
  EXPECT_EQ(*rows[5], (std::vector<int16_t>{5}));
  ASSERT_TRUE(BDDataTrainLoadRange(set, 4, 6, &rows).ok());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0] || rows[1] || rows[2]);
  ASSERT_TRUE(BDDataTrainLoadRange(set, 4, 3, &rows).ok());
  EXPECT_TRUE(rows.empty());

  LogCapture log;
  EXPECT_EQ(BDDataTrainSave(set, {}, {}).message(), "Invalid data");
  EXPECT_EQ(BDDataTrainSave(set, {1, 2}, {{1}}).message(), "Invalid data");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Invalid data"));
  // Nothing stored yet under another set: every row absent, no error.
  ASSERT_TRUE(BDDataTrainLoad(std::string(64, 'd'), 0, 4, 3, &rows).ok());
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0] || rows[1] || rows[2]);
  EXPECT_FALSE(BDDataTrainSave("../../x", {1}, {{1}}).ok());
  EXPECT_FALSE(fs::exists("db/x.db"));
}

// Stores written in key order fill their pages; a general store keeps room between its keys.
// Measured on the leaves of the files, for rows saved in several batches as the trainer does.
TEST_F(BDPriceTest, KeyOrderStoresFillTheirPages) {
  const auto leafFill = [](const std::string& path) {
    BDFile db;
    EXPECT_TRUE(db.Open(path).ok());
    double fill = 0;
    db->View([&](kv::Tx& tx) {
      kv::BucketStats st = tx.Bucket(kBucketDefault)->Stats();
      fill = static_cast<double>(st.LeafInuse) / static_cast<double>(st.LeafAlloc);
      return Status::OK();
    }).IgnoreError();
    return fill;
  };
  const std::string set(64, 'e');
  std::vector<std::string> keys, values;
  for (int64_t from = 0; from < 20000; from += 5000) {
    std::vector<int64_t> idx;
    std::vector<std::vector<int16_t>> rows;
    for (int64_t i = from; i < from + 5000; ++i) {
      idx.push_back(i);
      rows.emplace_back(40, static_cast<int16_t>(i));
      keys.push_back(std::string(reinterpret_cast<const char*>(&i), 8));
      values.push_back(std::string(80, 'r'));
    }
    ASSERT_TRUE(BDDataTrainSave(set, idx, rows).ok());
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_TRUE(DBSavePackRaw("db/General.db", kBucketDefault, keys, values).ok());
  EXPECT_GT(leafFill("db/DataTrain/" + set + ".db"), 0.85);
  EXPECT_LT(leafFill("db/General.db"), 0.6);
}

TEST(BDPriceChart, NumbersForTheGUI) {
  const auto candles = Series(kT0, kMinute, 120);
  // The last hour, the last candle included.
  std::vector<double> d = BDPriceToDataGUI(candles, -60 * kMinute, 0, "Kline");
  ASSERT_EQ(d.size(), 61u * 5);
  EXPECT_EQ(d[0], static_cast<double>(candles[59].OpenTime));
  EXPECT_EQ(d[1], candles[59].OpenPrice);
  EXPECT_EQ(d[4], candles[59].ClosePrice);
  EXPECT_EQ(d[d.size() - 5], static_cast<double>(candles.back().OpenTime));
  d = BDPriceToDataGUI(candles, candles[10].OpenTime, candles[12].OpenTime, "Volume");
  EXPECT_EQ(d, (std::vector<double>{static_cast<double>(candles[10].OpenTime), candles[10].VolumeBase,
                                    static_cast<double>(candles[11].OpenTime), candles[11].VolumeBase,
                                    static_cast<double>(candles[12].OpenTime), candles[12].VolumeBase}));
  d = BDPriceToDataGUI(candles, candles[0].OpenTime, candles[0].OpenTime, "Simple");
  EXPECT_EQ(d, (std::vector<double>{static_cast<double>(candles[0].OpenTime), candles[0].OpenPrice}));
  LogCapture log;
  EXPECT_TRUE(BDPriceToDataGUI(candles, candles[0].OpenTime, candles[1].OpenTime, "Other").empty());
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(BDPriceToDataGUI({}, 0, 0, "Kline").empty());
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  BDPriceToDataGUI BDPrice 0 длинны "));
}

TEST(BDPriceChart, BlockReachesThePage) {
  TestGUIServer server;
  // Without a GUI connected a block is dropped quietly.
  EXPECT_TRUE(SendDataForChartGUI("BTCUSDT", "", "", "time", "BTCUSDT", "Kline", {1, 2, 3, 4, 5}).ok());
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));

  EXPECT_EQ(SendDataForChartGUI("BTCUSDT", "", "", "time", "BTCUSDT", "Kline", {}).message(), "No data");
  ASSERT_TRUE(SendDataForChartGUI("BTC", "Price", "", "time", "USDT", "Kline", {1.5, 2}).ok());
  auto m = page->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ(MessageType(*m), "DataForChart_R") << "the empty block was sent";
  // Field order: Yunit before Xunit; the fourth argument fills Xunit. Data as 64-bit floats.
  std::string want = "\x88\xa4Type\xae" "DataForChart_R\xa5Name1\xa3" "BTC\xa5Name2\xa5Price\xa5Name3\xa0";
  want += "\xa5Yunit\xa4USDT\xa5Xunit\xa4time\xa4Info\xa5Kline\xa4" "Data\x92";
  want += std::string("\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00", 9);
  want += std::string("\xcb\x40\x00\x00\x00\x00\x00\x00\x00", 9);
  EXPECT_EQ(Hex(*m), Hex(want));
}

// The page's merge of a block into a series (Web/Script/ChartStandard.js, ChartMergeData), on
// tuples of width w; false where the page refuses the combination.
using Tuples2D = std::vector<std::vector<double>>;
bool PageMerge(Tuples2D* od, const Tuples2D& nd) {
  if (nd.empty()) return true;
  if (od->empty()) {
    *od = nd;
    return true;
  }
  const double OS = od->front()[0], OE = od->back()[0], NS = nd.front()[0], NE = nd.back()[0];
  auto below = [&](double x) {  // old tuples with X < x
    return Tuples2D(od->begin(), std::find_if(od->begin(), od->end(), [&](const auto& t) { return t[0] >= x; }));
  };
  auto above = [&](double x) {  // old tuples with X > x
    return Tuples2D(std::find_if(od->begin(), od->end(), [&](const auto& t) { return t[0] > x; }), od->end());
  };
  auto join = [](std::initializer_list<Tuples2D> parts) {
    Tuples2D out;
    for (const Tuples2D& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  if (NS <= OS && NE >= OE) *od = nd;
  else if (NS == OS && NE < OE) *od = join({nd, above(NE)});
  else if (OS < NS && NE == OE) *od = nd.size() == 1 ? join({Tuples2D(od->begin(), od->end() - 1), nd}) : join({below(NS), nd});
  else if (OS < NS && NE < OE) *od = join({below(NS), nd, above(NE)});
  else if (OE < NS) *od = join({*od, nd});
  else if (OS > NE) *od = join({nd, *od});
  else return false;
  return true;
}

Tuples2D Tuples(const std::vector<double>& flat, size_t w) {
  Tuples2D out;
  for (size_t i = 0; i + w <= flat.size(); i += w) out.emplace_back(flat.begin() + i, flat.begin() + i + w);
  return out;
}

std::vector<double> Join(const std::vector<double>& data, const ChartPiece& piece) {
  std::vector<double> out;
  for (auto [from, to] : piece) out.insert(out.end(), data.begin() + from, data.begin() + to);
  return out;
}

TEST(BDPriceChart, PiecesMergeOnThePageAsTheWholeBlock) {
  // A prediction block (width 4) with several points at its first, last and inner times, cut
  // into pieces of at most 40 numbers: merged one by one into any series the whole block merges
  // into, they leave what the whole block leaves.
  std::vector<double> block;
  for (int t = 10; t <= 60; ++t)
    for (int k = 0; k < (t == 10 || t == 60 || t % 7 == 0 ? 3 : 1); ++k) block.insert(block.end(), {double(t), 1.0 * k, 2, 3});
  const std::vector<ChartPiece> pieces = ChartBlockPieces("Prediction", block, 40);
  ASSERT_GT(pieces.size(), 3u);
  // The first piece spans the block; every point once, in order.
  const Tuples2D first = Tuples(Join(block, pieces[0]), 4);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first.front()[0], 10);
  EXPECT_EQ(first.back()[0], 60);
  Tuples2D all = first;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::vector<double> numbers = Join(block, pieces[i]);
    EXPECT_LE(numbers.size(), 40u + 8u);  // cut where x changes: at most a few points more
    const Tuples2D p = Tuples(numbers, 4);
    all.insert(all.end() - 3, p.begin(), p.end());
  }
  EXPECT_EQ(all, Tuples(block, 4));

  const Tuples2D whole = Tuples(block, 4);
  auto old = [](std::initializer_list<int> xs) {
    Tuples2D s;
    for (int x : xs) s.push_back({double(x), -1, -1, -1});
    return s;
  };
  const std::vector<Tuples2D> olds = {{}, old({10, 60}), old({5, 70}), old({10, 20, 40}), old({20, 40, 60}),
                                    old({5, 20, 70}), old({1, 2}), old({80, 90}), old({0, 10, 30, 60, 99})};
  for (const Tuples2D& o : olds) {
    Tuples2D want = o, got = o;
    ASSERT_TRUE(PageMerge(&want, whole)) << o.size();
    for (const ChartPiece& piece : pieces) ASSERT_TRUE(PageMerge(&got, Tuples(Join(block, piece), 4))) << o.size();
    EXPECT_EQ(got, want) << o.size();
  }

  // Small blocks, and blocks that are not in rising x or not whole tuples, go whole.
  for (const auto& [info, data] : std::vector<std::pair<std::string, std::vector<double>>>{
           {"", {1, 2, 3, 4}}, {"", std::vector<double>(100, 5)}, {"", {3, 1, 2, 1, 1, 1, 4, 1, 5, 1, 6, 1}},
           {"Kline", std::vector<double>(101, 1)}}) {
    const auto p = ChartBlockPieces(info, data, 8);
    ASSERT_EQ(p.size(), 1u) << info << " " << data.size();
    EXPECT_EQ(Join(data, p[0]), data);
  }
}

TEST(BDPriceChart, ALongBlockReachesThePageInPieces) {
  TestGUIServer server;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));
  std::vector<double> data;
  for (size_t i = 0; i < kChartPieceNumbers; ++i) data.insert(data.end(), {double(i), double(i % 7)});
  ASSERT_TRUE(SendDataForChartGUI("OutDataResultB", "S", "", "time", "100", "", data).ok());
  Tuples2D got;
  size_t blocks = 0;
  while (got.size() < data.size() / 2) {
    auto m = page->Receive(std::chrono::seconds(20));
    ASSERT_TRUE(m);
    DataForChartStruct b;
    ASSERT_TRUE(DecodeMsgpack(*m, &b).ok());
    EXPECT_EQ(b.Name1 + b.Name2 + b.Yunit + b.Xunit, "OutDataResultBS100time");
    EXPECT_LE(b.Data.size(), kChartPieceNumbers + 2);
    ASSERT_TRUE(PageMerge(&got, Tuples(b.Data, 2)));
    ++blocks;
  }
  EXPECT_GE(blocks, 3u);
  EXPECT_EQ(got, Tuples(data, 2));
}

struct Ask {
  std::string Type;
};

}  // namespace

ZENTROVA_RECORD(Ask, Type);

namespace {

TEST(BDPriceChart, ASmallAnswerWaitsBehindAboutOnePieceOfALongBlock) {
  // A page that has read the first piece of a block of 2^20 numbers (its two ends) and the
  // start of the next asks for a small answer, then reads on: the answer goes out after the
  // piece being written, so the numbers that reach the page before it are that piece's and
  // what the system's socket buffers took of the next (some 0.5 MB), not megabytes.
  using namespace std::chrono_literals;
  constexpr std::size_t kNumbers = std::size_t{1} << 20;
  std::atomic<bool> small_queued{false};
  TestGUIServer server([&] {
    MessageHandlers["Long"] = [](const std::vector<uint8_t>&) {
      std::vector<double> data;
      data.reserve(kNumbers);
      for (std::size_t i = 0; i < kNumbers / 2; ++i) data.insert(data.end(), {double(i), double(i % 7)});
      (void)SendDataForChartGUI("OutDataResultB", "S", "", "time", "100", "", data);
    };
    MessageHandlers["Small"] = [&](const std::vector<uint8_t>&) {
      WebSocketWriteMessageGUI_JSON(Ask{"SmallAnswer"});
      small_queued = true;
    };
  });
  RawConnection page(server.port(), 4096);
  ASSERT_TRUE(page.Connected());
  ASSERT_TRUE(page.Upgrade(false));
  ASSERT_TRUE(WaitFor([] {
    ReaderLock g(GUIConnection.mu);
    return GUIConnection.Status;
  }, 60s));
  auto frame = [](const std::string& type) {
    std::string bytes;
    EXPECT_TRUE(EncodeMsgpack(Ask{type}, &bytes).ok());
    return RawConnection::Frame(2, true, bytes);
  };
  ASSERT_TRUE(page.Write(frame("Long")));

  ServerMessages messages;
  std::string chunk;
  bool ends = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!ends && std::chrono::steady_clock::now() < deadline && page.ReadSome(&chunk, 4096, 100ms))
    for (const std::string& m : messages.Take(chunk)) ends |= MessageType(m) == "DataForChart_R";
  ASSERT_TRUE(ends);
  // Some of the next piece too, so that it is the one being written.
  std::size_t next = 0;
  while (next < (std::size_t{64} << 10) && std::chrono::steady_clock::now() < deadline && page.ReadSome(&chunk, 4096, 100ms)) {
    next += chunk.size();
    ASSERT_TRUE(messages.Take(chunk).empty());
  }
  ASSERT_GE(next, std::size_t{64} << 10);
  ASSERT_TRUE(page.Write(frame("Small")));
  ASSERT_TRUE(WaitFor([&] { return small_queued.load(); }, 60s));

  std::size_t behind = 0;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline && page.ReadSome(&chunk, std::size_t{1} << 20, 100ms)) {
    for (const std::string& m : messages.Take(chunk)) {
      if (MessageType(m) == "SmallAnswer") {
        answered = true;
        break;
      }
      DataForChartStruct b;
      ASSERT_TRUE(DecodeMsgpack(m, &b).ok());
      behind += b.Data.size();
    }
  }
  ASSERT_TRUE(answered);
  // Two pieces of 2^16 numbers: 1 MiB of floats.
  EXPECT_LE(behind, std::size_t{1} << 17);
  EXPECT_LT(behind, kNumbers);
}

}  // namespace

}  // namespace zentrova
