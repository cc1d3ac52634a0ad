// The trigger search: the user's levels, the cells of the matrix against single replays, the
// choice of the best cell, the sum over intervals and stops at every polling point.

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Process.h"
#include "app/Record.h"
#include "storage/BDPrice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkerFault.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_Trigger.h"

namespace zentrova {

namespace {

using namespace training_fixture;
using Matrix = std::vector<std::vector<TradingSessionStruct>>;

std::string Json(const NNSetStruct& s) {
  std::string j;
  EXPECT_TRUE(EncodeJson(s, &j).ok());
  return j;
}

const NNSetInfoStruct* FindInfo(const NNSetStruct& s, const std::string& n1, const std::string& n2) {
  if (!s.Info) return nullptr;
  for (const auto& e : *s.Info)
    if (e.Name1 == n1 && e.Name2 == n2) return &e;
  return nullptr;
}

// Signals that fire often on both sides, with candles where both fire, and a valid flag off
// here and there.
struct Signals {
  std::vector<BDPriceStruct> candles = Walk(400, 11);
  std::vector<double> buy, sell;
  std::vector<bool> valid;
  explicit Signals(double from, double to) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t i = 0; i < candles.size(); ++i) {
      buy.push_back(from * u(rng) * u(rng));
      sell.push_back(to * u(rng) * u(rng));
      valid.push_back(u(rng) > 0.1);
    }
  }
};

class TriggerCells : public ::testing::Test {
 protected:
  void SetUp() override { InitProcessCancelFlags(); }
  void TearDown() override { SetTrainingWorkers(0); }
};

TEST_F(TriggerCells, EveryCellIsOneReplayOfItsGridLevelsOnAnyNumberOfTasks) {
  NNSetStruct s = SmallSet();
  s.TriggerTSMatrixSize = 100;
  s.OutRangeFrom = -1;
  s.OutRangeTo = 1;
  Signals g(-1, 1);
  SetTrainingWorkers(1);
  const Matrix one = s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid);
  SetTrainingWorkers(4);
  const Matrix four = s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid);
  ASSERT_EQ(one.size(), 100u);
  EXPECT_DOUBLE_EQ(one[0][0].TriggerBuy, -0.0001);
  EXPECT_DOUBLE_EQ(one[99][0].TriggerBuy, -0.9901);
  EXPECT_DOUBLE_EQ(one[0][99].TriggerSale, 0.9901);
  EXPECT_DOUBLE_EQ(one[0][0].TriggerSale, 0.0001);
  int64_t orders = 0;
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(one[i].size(), 100u);
    for (size_t j = 0; j < 100; ++j) {
      const TradingSessionStruct& c = one[i][j];
      const StatisticOutStruct r =
          StatisticOut(g.candles, g.buy, g.sell, c.TriggerBuy, c.TriggerSale, -100, 100, false, g.valid);
      ASSERT_EQ(c.Income, r.IncomeOrder_Sum) << i << " " << j;
      ASSERT_EQ(c.NOrder, r.IncomeOrder_N) << i << " " << j;
      ASSERT_EQ(c.NTS, r.NTS) << i << " " << j;
      EXPECT_EQ(PrintRecord(c), PrintRecord(four[i][j])) << i << " " << j;
      orders += static_cast<int64_t>(c.NOrder);
    }
  }
  EXPECT_GT(orders, 10000);  // the cells trade: the comparison is not one of empty replays
  ASSERT_NE(FindInfo(s, "SearchTrigger", "ETHUSDT"), nullptr);
  EXPECT_EQ(FindInfo(s, "SearchTrigger", "ETHUSDT")->Data, 100);
}

TEST_F(TriggerCells, AnEmptyOutputRangeStillGivesTheReplaysOfItsLevels) {
  NNSetStruct s = SmallSet();
  s.TriggerTSMatrixSize = 5;
  s.OutRangeFrom = s.OutRangeTo = 0;  // every level 0
  Signals g(-1, 1);
  const Matrix m = s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid);
  const StatisticOutStruct r = StatisticOut(g.candles, g.buy, g.sell, 0, 0, -100, 100, false, g.valid);
  for (const auto& row : m)
    for (const auto& c : row) {
      EXPECT_EQ(c.Income, r.IncomeOrder_Sum);
      EXPECT_EQ(c.NTS, r.NTS);
    }
}

TEST_F(TriggerCells, AStopEndsTheMatrixAfterTheCurrentRow) {
  NNSetStruct s = SmallSet();  // N = 10
  Signals g(-100, 100);
  ProcessStart("TraineNNS");
  ASSERT_TRUE(ProcessStop("TraineNNS"));
  LogCapture log;
  const Matrix m = s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid);
  ASSERT_EQ(m.size(), 10u);
  EXPECT_NE(m[0][9].TriggerSale, 0);
  for (size_t i = 1; i < 10; ++i)
    for (const auto& c : m[i]) EXPECT_EQ(PrintRecord(c), PrintRecord(TradingSessionStruct())) << i;
  EXPECT_EQ(FindInfo(s, "SearchTrigger", "ETHUSDT")->Data, 10);
  EXPECT_FALSE(log.Contains("Контроль"));
}

// A task of the matrix that fails (here out of memory) ends that matrix with its error, no cell
// of it left; the next matrix is whole, as the process goes on.
TEST_F(TriggerCells, AFailingTaskEndsOnlyItsMatrixWithItsError) {
  NNSetStruct s = SmallSet();  // N = 10
  s.OutRangeFrom = -1;
  s.OutRangeTo = 1;
  Signals g(-1, 1);
  SetTrainingWorkers(4);
  const Matrix good = s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid);
  for (const char* task : {"TriggerRows", "TriggerReplays"}) {
    SCOPED_TRACE(task);
    WorkerFault fault(task, 2);
    Status st;
    const Matrix m = s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid, &st);
    EXPECT_EQ(st.message(), std::string(task) + ": std::bad_alloc");
    EXPECT_TRUE(fault.failed());
    ASSERT_EQ(m.size(), 10u);
    for (const auto& row : m)
      for (const auto& c : row) EXPECT_EQ(PrintRecord(c), PrintRecord(TradingSessionStruct()));
  }
  Status st;
  const Matrix again = s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid, &st);
  EXPECT_TRUE(st.ok());
  ASSERT_EQ(again.size(), good.size());
  for (size_t i = 0; i < good.size(); ++i)
    for (size_t j = 0; j < good.size(); ++j) EXPECT_EQ(PrintRecord(again[i][j]), PrintRecord(good[i][j]));
}

TEST_F(TriggerCells, ControlLinesOnlyForCellsTheMatrixHas) {
  NNSetStruct s = SmallSet();
  s.TriggerTSMatrixSize = 50;
  Signals g(-100, 100);
  LogCapture log;
  (void)s.TradingSessionAnalysisTrigger(g.candles, g.buy, "ETHUSDT", g.sell, g.valid);
  // c = 2: the grid −c·(i + c) runs from −4 to −102.
  EXPECT_TRUE(log.Contains("  Контроль:  TriggerTSMatrix[49][49] = {TriggerBuy:-102 TriggerSale:102 "));
  EXPECT_FALSE(log.Contains("TriggerTSMatrix[75][75]"));
  EXPECT_FALSE(log.Contains("TriggerTSMatrix[50][50]"));  // 50 is outside 0 .. 49
  EXPECT_TRUE(log.Contains("  Контроль:  TriggerTSMatrix[25][25] = {TriggerBuy:-54 "));
  EXPECT_TRUE(log.Contains("  Контроль:  TriggerTSMatrix[00][00] = {TriggerBuy:-4 TriggerSale:4 "));
  EXPECT_TRUE(log.Contains(". S ETHUSDT"));
}

// A matrix of N × N cells with the grid's levels for the default range.
Matrix Cells(size_t n, double income, double orders) {
  Matrix m(n, std::vector<TradingSessionStruct>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) m[i][j] = {-(i + 1.0), j + 1.0, income, orders, 1};
  return m;
}

TEST(TriggerChoice, TheRadiusSquareAroundEachCellDecidesItsIncomeScore) {
  NNSetStruct s = SmallSet();
  s.TriggerTSRadius = 0.1;  // d = 10 for N = 100
  // No orders: only the Income score counts, and the weight of strong levels puts the choice in
  // the last row and column unless a loss lies within 10 cells of them.
  Matrix m = Cells(100, 10, 0);
  int64_t bi = -1, si = -1;
  s.SearchBestTrigger_TradingSession(m, &bi, &si);
  EXPECT_EQ(bi, 99);
  EXPECT_EQ(si, 99);
  m[89][89].Income = -5;
  {
    LogCapture log;
    s.SearchBestTrigger_TradingSession(m, &bi, &si);
    EXPECT_TRUE(log.Contains("   ***Выбранный триггер: S"));
    EXPECT_TRUE(log.Contains("      Тригер. TriggerBuy = -79.000000, TriggerSale = 100.000000"));
    EXPECT_TRUE(log.Contains("      Доход  10.000000%, Количество сделок 0, Количество торговых сессий 1"));
  }
  // Cells whose square reaches row and column 89 score 0; of the two strongest others, equal
  // by symmetry, the first in row order wins.
  EXPECT_EQ(bi, 78);
  EXPECT_EQ(si, 99);
}

TEST(TriggerChoice, QualityCountsWhereOrdersWereMade) {
  NNSetStruct s = SmallSet();
  s.TriggerTSRadius = 0.1;
  Matrix m = Cells(100, 10, 0);
  m[89][89].Income = -5;
  m[99][99].NOrder = 1;  // income per order: the only Quality score, 1 after normalising
  int64_t bi = -1, si = -1;
  s.SearchBestTrigger_TradingSession(m, &bi, &si);
  EXPECT_EQ(bi, 99);
  EXPECT_EQ(si, 99);
}

TEST(TriggerChoice, NoCellAboveZeroChoosesTheFirst) {
  NNSetStruct s = SmallSet();
  int64_t bi = -1, si = -1;
  for (const double income : {0.0, -3.0}) {
    s.SearchBestTrigger_TradingSession(Cells(10, income, 2), &bi, &si);
    EXPECT_EQ(bi, 0);
    EXPECT_EQ(si, 0);
  }
  // One cell: its weight would divide by N − 1 = 0; it is the choice.
  s.SearchBestTrigger_TradingSession(Cells(1, 5, 1), &bi, &si);
  EXPECT_EQ(bi, 0);
  EXPECT_EQ(si, 0);
  s.SearchBestTrigger_TradingSession({}, &bi, &si);
  EXPECT_EQ(bi, 0);
  EXPECT_EQ(si, 0);
}

// The square minimum against the scan it replaces, on random matrices with repeated values,
// signed zeros, infinities and cells that are not a number, for radii from none to beyond the
// matrix.
TEST(TriggerChoice, TheRunningSquareMinimumEqualsTheScanCellForCell) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> pick(0, 19);
  std::normal_distribution<double> income(0, 20);
  const double special[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::nan(""), 3.0};
  for (const size_t n : {1, 2, 3, 7, 40, 64}) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<double> v(n * n);
      for (double& x : v) {
        const int k = pick(rng);
        x = k < 6 ? special[k] : income(rng);
      }
      for (const int64_t d : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, static_cast<int64_t>(n / 3),
                              static_cast<int64_t>(n / 2), static_cast<int64_t>(n), static_cast<int64_t>(n) + 5}) {
        const std::vector<double> quick = SquareMinimum(v, n, d), scan = SquareMinimumScan(v, n, d);
        ASSERT_EQ(quick.size(), n * n);
        ASSERT_EQ(scan.size(), n * n);
        for (size_t k = 0; k < n * n; ++k) ASSERT_EQ(quick[k], scan[k]) << "n=" << n << " d=" << d << " cell " << k;
      }
    }
  }
}

TEST(TriggerChoice, ARadiusBeyondTheMatrixTakesTheWholeMatrixAndNoneTakesTheCell) {
  NNSetStruct s = SmallSet();
  Matrix m = Cells(100, 10, 0);
  m[50][50].Income = -5;
  m[10][10].NOrder = 1;  // the only Quality score
  int64_t bi = -1, si = -1;
  // Every square holds the loss: the Income scores are all 0 and Quality alone decides.
  for (const double r : {1.0, 1e300, std::numeric_limits<double>::infinity()}) {
    s.TriggerTSRadius = r;
    s.SearchBestTrigger_TradingSession(m, &bi, &si);
    EXPECT_EQ(bi, 10) << r;
    EXPECT_EQ(si, 10) << r;
  }
  // No radius: each cell's own income, and the strongest levels win.
  for (const double r : {0.0, -0.5, std::nan("")}) {
    s.TriggerTSRadius = r;
    s.SearchBestTrigger_TradingSession(m, &bi, &si);
    EXPECT_EQ(bi, 99) << r;
    EXPECT_EQ(si, 99) << r;
  }
}

TEST(TriggerChoice, AStopEndsTheChoiceWithoutAChoice) {
  InitProcessCancelFlags();
  ProcessStart("TraineNNS");
  ASSERT_TRUE(ProcessStop("TraineNNS"));
  NNSetStruct s = SmallSet();
  s.TriggerTSRadius = 0.1;
  int64_t bi = -1, si = -1;
  s.SearchBestTrigger_TradingSession(Cells(100, 10, 0), &bi, &si);
  EXPECT_EQ(bi, 0);
  EXPECT_EQ(si, 0);
  InitProcessCancelFlags();
}

// A set with stored candles and an untrained network: its signals are as good as any for the
// search, which only replays them.
class GetTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessCancelFlags();
    SetTrainingWorkers(3);
    ASSERT_TRUE(BDPriceSave("ETHUSDT", candles_).ok());
    ProcessStart("TraineNNS");
    set_ = SmallSet();
    set_.TriggerAlgorithm = "TradingSession";
    set_.TriggerTSRadius = 0.1;
    set_.TriggerTSMatrixSize = 100;  // c = 1: levels 1 … 100, within the signals' range
    // What an earlier search left: kept whenever this one does not finish.
    set_.TriggerBuy = -7;
    set_.TriggerSale = 9;
    set_.TriggerTSBestBi = 3;
    set_.TriggerTSBestSi = 4;
    set_.TriggerTSMatrix = Cells(2, 1, 1);
  }
  void TearDown() override {
    LogSetObserver(nullptr);
    SetTrainingWorkers(0);
  }
  NNSetDataStruct Window(int64_t from, int64_t to) const {
    return {"ETHUSDT", kT0 + from * 60000, kT0 + to * 60000};
  }
  void ExpectOldTriggers(const NNSetStruct& s) {
    EXPECT_EQ(s.TriggerBuy, -7);
    EXPECT_EQ(s.TriggerSale, 9);
    EXPECT_EQ(s.TriggerTSBestBi, 3);
    EXPECT_EQ(s.TriggerTSBestSi, 4);
    ASSERT_TRUE(s.TriggerTSMatrix);
    EXPECT_EQ(PrintRecord(*s.TriggerTSMatrix), PrintRecord(Cells(2, 1, 1)));
  }
  // Stops the search at the count-th log line holding text.
  void StopAt(const std::string& text, int count) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    LogSetObserver([text, count, seen](const std::string& line) {
      if (line.find(text) != std::string::npos && ++*seen == count) ProcessStop("TraineNNS");
    });
  }
  TempDir dir_{"trigger"};
  ScopedChdir cd_{dir_.path()};
  std::vector<BDPriceStruct> candles_ = Walk(300);
  NNSetStruct set_;
};

TEST_F(GetTriggerTest, ManualCopiesTheUserLevelsAndLeavesTheMatrix) {
  set_.TriggerAlgorithm = "Manual";
  set_.TriggerSetBuy = -30;
  set_.TriggerSetSale = 40;
  LogCapture log;
  ASSERT_TRUE(set_.GetTrigger().ok());
  EXPECT_TRUE(log.Contains("Алгоритм. Ручной."));
  EXPECT_EQ(set_.TriggerBuy, -30);
  EXPECT_EQ(set_.TriggerSale, 40);
  EXPECT_EQ(set_.TriggerTSBestBi, 3);
  EXPECT_EQ(set_.TriggerTSBestSi, 4);
  EXPECT_EQ(PrintRecord(*set_.TriggerTSMatrix), PrintRecord(Cells(2, 1, 1)));
  ASSERT_NE(FindInfo(set_, "SearchTrigger", ""), nullptr);
  EXPECT_EQ(FindInfo(set_, "SearchTrigger", "")->Data, 100);
}

TEST_F(GetTriggerTest, AnUnknownAlgorithmChangesNothing) {
  set_.TriggerAlgorithm = "Random";
  const std::string before = Json(set_);
  LogCapture log;
  const Status st = set_.GetTrigger();
  EXPECT_EQ(st.message(), "Undefined parameters");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Алгоритм триггера неопределен"));
  EXPECT_EQ(Json(set_), before);
}

TEST_F(GetTriggerTest, TheMatrixSumsItsIntervalsAndTheBestCellSetsTheLevels) {
  auto search = [&](std::vector<NNSetDataStruct> intervals) {
    NNSetStruct s = set_;
    s.TriggerInterval = std::move(intervals);
    EXPECT_TRUE(s.GetTrigger().ok());
    return s;
  };
  const NNSetStruct a = search({Window(60, 180)});
  const NNSetStruct b = search({Window(181, 299)});
  // An interval before the first stored candle contributes nothing.
  const NNSetStruct both = search({Window(60, 180), Window(-500, -10), Window(181, 299)});
  ASSERT_TRUE(a.TriggerTSMatrix && b.TriggerTSMatrix && both.TriggerTSMatrix);
  const Matrix &ma = *a.TriggerTSMatrix, &mb = *b.TriggerTSMatrix, &m = *both.TriggerTSMatrix;
  ASSERT_EQ(m.size(), 100u);
  int64_t orders = 0;
  for (size_t i = 0; i < 100; ++i)
    for (size_t j = 0; j < 100; ++j) {
      EXPECT_EQ(m[i][j].TriggerBuy, -(i + 1.0));
      EXPECT_EQ(m[i][j].TriggerSale, j + 1.0);
      EXPECT_EQ(m[i][j].Income, ma[i][j].Income + mb[i][j].Income);
      EXPECT_EQ(m[i][j].NOrder, ma[i][j].NOrder + mb[i][j].NOrder);
      EXPECT_EQ(m[i][j].NTS, ma[i][j].NTS + mb[i][j].NTS);
      orders += static_cast<int64_t>(m[i][j].NOrder);
    }
  EXPECT_GT(orders, 0);
  int64_t bi = -1, si = -1;
  both.SearchBestTrigger_TradingSession(m, &bi, &si);
  EXPECT_EQ(both.TriggerTSBestBi, bi);
  EXPECT_EQ(both.TriggerTSBestSi, si);
  EXPECT_EQ(both.TriggerBuy, m[bi][si].TriggerBuy);
  EXPECT_EQ(both.TriggerSale, m[bi][si].TriggerSale);
  // An interval reaching back before the history takes its candles from the first one on.
  const NNSetStruct early = search({Window(-1000, 180)});
  const NNSetStruct fromFirst = search({Window(0, 180)});
  EXPECT_EQ(PrintRecord(*early.TriggerTSMatrix), PrintRecord(*fromFirst.TriggerTSMatrix));
}

TEST_F(GetTriggerTest, AStopAtAnyPollingPointKeepsTheOldTriggers) {
  set_.TriggerInterval = {Window(60, 120), Window(121, 200), Window(201, 299)};
  struct Case {
    const char* what;
    const char* line;  // the stop comes with the count-th such line
    int count;
  };
  const Case cases[] = {
      {"after the outputs", "* Статистика данных обучения  In", 2},
      {"after the matrix", "  Контроль:  TriggerTSMatrix[99][99]", 2},
      {"during the choice", "Старт. Выбор лучшего триггера", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessStart("TraineNNS");
    NNSetStruct s = set_;
    StopAt(c.line, c.count);
    EXPECT_TRUE(s.GetTrigger().ok());
    LogSetObserver(nullptr);
    ExpectOldTriggers(s);
  }
  // Stopped before it began: the first poll after the first interval's outputs.
  NNSetStruct s = set_;
  ASSERT_TRUE(ProcessStop("TraineNNS"));
  LogCapture log;
  EXPECT_TRUE(s.GetTrigger().ok());
  ExpectOldTriggers(s);
  EXPECT_FALSE(log.Contains("Старт. Выбор лучшего триггера"));
}

TEST_F(GetTriggerTest, FailuresEndTheSearchWithTheirErrorAndKeepTheOldTriggers) {
  // A symbol that the storage layer refuses as a file name.
  set_.TriggerInterval = {{"../x", 0, INT64_MAX}};
  NNSetStruct s = set_;
  LogCapture log;
  EXPECT_FALSE(s.GetTrigger().ok());
  EXPECT_TRUE(log.Contains("ОШИБКА!!! "));
  ExpectOldTriggers(s);
  // No cell to choose: nothing chosen, nothing failed.
  NNSetStruct none = set_;
  none.TriggerTSMatrixSize = 0;
  none.TriggerInterval = {Window(60, 120)};
  EXPECT_TRUE(none.GetTrigger().ok());
  ExpectOldTriggers(none);
}

}  // namespace

}  // namespace zentrova
