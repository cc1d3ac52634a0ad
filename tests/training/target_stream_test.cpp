// Target rows made in one walk back through the candles, read through readers that each hold a
// short stretch of them: the same rows as those of the whole candle list, for ranges that start
// and end anywhere, and the same rows stored by the row store.

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Process.h"
#include "storage/BDPrice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"

namespace zentrova {

namespace {

using namespace training_fixture;
using Rows = std::map<int64_t, std::vector<int16_t>>;

// A walk with swings of a few percent, a flat stretch at a low (runs of full buys) and at a
// high (runs of full sales), and an hour missing from the history.
std::vector<BDPriceStruct> History(size_t n) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z(0, 0.002);
  std::vector<BDPriceStruct> c(n);
  double p = 2000;
  for (size_t i = 0; i < n; ++i) {
    const double open = p;
    const bool flat = (i >= 2400 && i < 2460) || (i >= 4100 && i < 4130);
    if (!flat) p *= std::exp(z(rng) + 0.003 * std::sin(static_cast<double>(i) / 150));
    c[i].OpenTime = kT0 + static_cast<int64_t>(i + (i >= 3000 ? 60 : 0)) * 60000;
    c[i].OpenPrice = open;
    c[i].ClosePrice = p;
    c[i].HighPrice = flat ? p : std::max(open, p) * 1.0007;
    c[i].LowPrice = flat ? p : std::min(open, p) * 0.9993;
    c[i].VolumeBase = 5;
  }
  return c;
}

// The network's sizes after a change of the groups.
void Renew(NNSetStruct* s) {
  s->NN.MLP = NN_MLP_Struct{};  // a network of the new sizes
  (void)s->InitDefault();
  (void)s->NN.Read_Range();
  (void)s->NN.Read_NInNOut();
}

// One group without and one with the price and time targets.
NNSetStruct TwoGroups() {
  NNSetStruct s = SmallSet();
  OutputStruct plain;
  plain.Gap = 0.004;
  plain.StopBuy = 0.002;
  plain.StopSale = 0.003;
  plain.InversePower = 2;
  plain.Weight = 1;
  OutputStruct pred = plain;
  pred.Gap = 0.01;
  pred.InversePower = 1;
  pred.Prediction = true;
  pred.T_AbsMax = 400;
  pred.P_Px = {0, 0.01, 0.05, 0.2};
  pred.P_Py = {0, 0.4, 0.8, 1};
  pred.T_Px = pred.T_Py = kLine;
  s.Output = {plain, pred};
  Renew(&s);
  return s;
}

// A reader that holds one window of w candles, loaded afresh whenever a candle outside it is
// asked for, so that a reference kept past the next call would read another candle.
class Windows : public CandleReader {
 public:
  Windows(const std::vector<BDPriceStruct>& c, int64_t w, int64_t* loads) : c_(c), w_(w), loads_(loads) {}
  int64_t size() const override { return static_cast<int64_t>(c_.size()); }
  const BDPriceStruct& at(int64_t i) override {
    if (i < from_ || i >= from_ + static_cast<int64_t>(win_.size())) {
      from_ = std::max<int64_t>(0, i - w_ + 1);
      const int64_t to = std::min<int64_t>(size(), from_ + w_);
      win_.assign(c_.begin() + from_, c_.begin() + to);
      ++*loads_;
    }
    return win_[static_cast<size_t>(i - from_)];
  }

 private:
  const std::vector<BDPriceStruct>& c_;
  int64_t w_, from_ = 0;
  std::vector<BDPriceStruct> win_;
  int64_t* loads_;
};

Rows Reference(const NNSetStruct& s, const std::vector<BDPriceStruct>& c, int64_t a, int64_t b) {
  std::vector<std::vector<double>> targets;
  std::vector<bool> valid;
  EXPECT_TRUE(s.GeneratorMultiOutputRange(c, a, b, nullptr, &targets, &valid).ok());
  Rows rows;
  for (size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) rows[std::max<int64_t>(a, 0) + static_cast<int64_t>(i)] = ConvertF64toI16(targets[i]);
  return rows;
}

std::string Digest(const Rows& rows) {
  std::string bytes;
  for (const auto& [i, r] : rows) {
    bytes.append(reinterpret_cast<const char*>(&i), sizeof i);
    bytes.append(reinterpret_cast<const char*>(r.data()), r.size() * sizeof(int16_t));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", md[k]);
  return hex;
}

TEST(TargetWalk, RowsAreThoseOfTheWholeListWhereverTheWindowsEnd) {
  const std::vector<BDPriceStruct> c = History(6000);
  const int64_t n = static_cast<int64_t>(c.size());
  NNSetStruct one = TwoGroups();
  one.Output = {one.Output[1]};
  Renew(&one);
  const NNSetStruct sets[] = {TwoGroups(), one};
  const std::pair<int64_t, int64_t> ranges[] = {
      {0, n - 1}, {1234, 4321}, {2410, 2450}, {2990, 3010}, {n - 300, n + 50}, {-5, 99}, {700, 699}};
  for (const NNSetStruct& s : sets)
    for (const auto& [a, b] : ranges) {
      const Rows want = Reference(s, c, a, b);
      for (const int64_t w : {int64_t{1}, int64_t{7}, int64_t{97}, int64_t{1000}, n}) {
        int64_t loads = 0, readers = 0;
        Rows got;
        ASSERT_TRUE(s.GeneratorOutputStream(
                         [&] {
                           ++readers;
                           return std::make_unique<Windows>(c, w, &loads);
                         },
                         a, b, [&](int64_t i, std::vector<int16_t> row) { got[i] = std::move(row); })
                        .ok());
        ASSERT_EQ(got, want) << "groups " << s.Output.size() << " range " << a << ".." << b << " window " << w;
        // Every reader walks back once (the zig-zag's twice: its direction is found first).
        EXPECT_LE(loads, readers * 2 * (n / w + 2)) << w;
      }
    }
  // The fixture reaches what the walk has to get right: rows in the look-ahead of a window's
  // end, full-buy and full-sale runs, candles without a target.
  const Rows all = Reference(sets[0], c, 0, n - 1);
  EXPECT_GT(all.size(), 4000u);
  EXPECT_LT(all.size(), 5900u);
  // Rows of full-buy (full-sale) candles whose newer neighbour is one too: a run's targets.
  int64_t buyRuns = 0, saleRuns = 0;
  const int16_t full[2] = {ConvertF64toI16(sets[0].NN.OutRangeFrom), ConvertF64toI16(sets[0].NN.OutRangeTo)};
  for (const auto& [i, r] : all) {
    const auto next = all.find(i + 1);
    if (next == all.end()) continue;
    buyRuns += r[2] == full[0] && next->second[2] == full[0];
    saleRuns += r[3] == full[1] && next->second[3] == full[1];
  }
  EXPECT_GT(buyRuns, 0);
  EXPECT_GT(saleRuns, 0);
}

class TargetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { InitProcessCancelFlags(); }
  TempDir dir_{"targets"};
  ScopedChdir cd_{dir_.path()};
};

// The stored rows, byte for byte as the row store held them before the walk made them.
TEST_F(TargetStoreTest, StoredRowsAreUnchanged) {
  const std::vector<BDPriceStruct> c = History(6000);
  const int64_t n = static_cast<int64_t>(c.size());
  const NNSetStruct base = TwoGroups();
  struct Case {
    int64_t a, b;
    const char* digest;
  };
  const Case cases[] = {
      {0, n - 1, "bc0b1cf410375a5647d7917538a09a500c7bdc6b34b0696c4aa47a4d4c9a5d34"},
      {1234, 4321, "1bd57599d60624456bac3b0938b8743615b4fb6a6213a6aa4833559cd863feaa"},
      {2990, 5998, "908f16476894754381a04337191de2779fdfd8e498088674464dde08bd821773"},
  };
  for (const Case& k : cases) {
    NNSetStruct s = base;
    std::vector<std::vector<int16_t>> rows;
    std::vector<bool> flags;
    ASSERT_TRUE(s.GetDB_Out(c, "ETHUSDT", k.a, k.b, &rows, &flags).ok());
    std::string name, text;
    s.GetSetName("Out", "ETHUSDT", &name, &text);
    std::vector<std::optional<std::vector<int16_t>>> stored;
    ASSERT_TRUE(BDDataTrainLoad(name, 0, n - 1, n, &stored).ok());
    Rows got;
    for (int64_t i = 0; i < n; ++i)
      if (stored[static_cast<size_t>(i)]) got[i] = *stored[static_cast<size_t>(i)];
    EXPECT_EQ(Digest(got), k.digest) << k.a << ".." << k.b;
    std::filesystem::remove_all("db/DataTrain");
  }
}

// Where targets cannot be made, nothing is stored and the failure reads as it always has.
TEST_F(TargetStoreTest, FailuresStoreNothing) {
  const std::vector<BDPriceStruct> c = History(6000);
  NNSetStruct narrow = TwoGroups();
  narrow.NN.NOut = 2;  // a network narrower than the groups' targets
  NNSetStruct shortHistory = TwoGroups();
  const struct {
    NNSetStruct* set;
    std::vector<BDPriceStruct> candles;
    std::vector<std::string> lines;
  } cases[] = {
      {&narrow, c, {"ОШИБКА!!! Invalid data", "len(Out) 8    NNSet.NN.NOut 2"}},
      {&shortHistory,
       {c.begin(), c.begin() + 2},
       {"ОШИБКА!!! err = LimitPoints too small (minimum 3 required)",
        "ОШИБКА!!! LimitPoints too small (minimum 3 required)"}},
  };
  for (const auto& k : cases) {
    std::vector<std::vector<int16_t>> rows;
    std::vector<bool> flags;
    LogCapture log;
    EXPECT_FALSE(k.set->GetDB_Out(k.candles, "ETHUSDT", 0, 5999, &rows, &flags).ok());
    for (const std::string& line : k.lines) EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0);
    std::string name, text;
    k.set->GetSetName("Out", "ETHUSDT", &name, &text);
    std::vector<std::optional<std::vector<int16_t>>> stored;
    ASSERT_TRUE(BDDataTrainLoad(name, 0, 5999, 6000, &stored).ok());
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& r) { return r.has_value(); }), 0);
  }
}

}  // namespace

}  // namespace zentrova
