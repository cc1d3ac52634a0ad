// The test of a stored set over a range: its results against the simulation run by hand, its
// progress as the page receives it, a stop during the outputs, and the failures that end it.

#include "training/NN_Test.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Process.h"
#include "app/WebApplication.h"
#include "storage/BDPrice.h"
#include "tests/support/GUIPage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/training/StoredHistoryFixture.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_Trigger.h"

namespace zentrova {

namespace {

using namespace std::chrono_literals;
using namespace training_fixture;

class TestingTest : public StoredHistoryTest {
 protected:
  TestingTest() : StoredHistoryTest("testing", Walk(300)) {}
  void SetUp() override {
    StoredHistoryTest::SetUp();
    OpenPage();
  }
  void TearDown() override {
    LogSetObserver(nullptr);
    StoredHistoryTest::TearDown();
  }
  // The progress lists "Test" + name that reached the page, in order, until one holds last
  // (or nothing more comes).
  std::vector<std::vector<NNSetInfoStruct>> Progress(const std::string& last) { return Lists("TestS", last); }
  static double Value(const std::vector<NNSetInfoStruct>& list, const std::string& name1) {
    for (const auto& e : list)
      if (e.Name1 == name1) return e.Data;
    ADD_FAILURE() << "no " << name1;
    return -1;
  }
};

TEST_F(TestingTest, ResultsAreTheSimulationOfTheDecodedSignalsWithTheMappedTriggers) {
  struct Case {
    double buy, sale;  // the set's triggers
    double buyThreshold, saleThreshold;
  };
  // Triggers never searched (0, 0) test at thresholds 0 and 0.
  for (const Case c : {Case{-50, 50, -0.5, 0.5}, Case{0, 0, 0, 0}}) {
    SCOPED_TRACE(c.buy);
    NNSetStruct s = SmallSet();
    s.TriggerBuy = c.buy;
    s.TriggerSale = c.sale;
    ASSERT_TRUE(SaveNN(s).ok());
    TestingResultStruct r;
    LogCapture log;
    ASSERT_TRUE(TestingTrainedNN("S", "ETHUSDT", candles_, 150, 299, &r).ok());
    EXPECT_TRUE(log.Contains(fmt::format("   TriggerBuy = {:f} TriggerSale = {:f}", c.buy, c.sale)));

    ASSERT_EQ(r.Outputs.size(), candles_.size());
    ASSERT_EQ(r.OutputsValid.size(), candles_.size());
    int flagged = 0;
    for (size_t i = 0; i < candles_.size(); ++i) {
      if (i < 150) {
        EXPECT_FALSE(r.OutputsValid[i]) << i;  // outside the range
      }
      flagged += r.OutputsValid[i];
    }
    EXPECT_GT(flagged, 100);
    std::vector<double> buy, sell;
    std::vector<std::vector<OutStruct>> recs;
    ASSERT_TRUE(s.OutDecodeS(r.Outputs, r.OutputsValid, candles_, &buy, &sell, &recs).ok());
    const StatisticOutStruct want =
        StatisticOut(candles_, buy, sell, c.buyThreshold, c.saleThreshold, -1, 1, true, r.OutputsValid);
    EXPECT_EQ(r.OrderType, want.OrderType);
    EXPECT_EQ(r.OrderPrice, want.OrderPrice);
    if (c.buy == 0) {
      EXPECT_LT(std::count(r.OrderType.begin(), r.OrderType.end(), 0.0), 300);  // orders were made
    }
    // The targets of the tested candles, as those of the whole history give them.
    std::vector<std::vector<double>> targets;
    std::vector<bool> targetsValid;
    ASSERT_TRUE(s.GeneratorMultiOutput(candles_, &recs, &targets, &targetsValid).ok());
    for (size_t i = 0; i < 150; ++i) {
      targets[i].clear();
      targetsValid[i] = false;
    }
    EXPECT_EQ(r.Targets, targets);
    EXPECT_EQ(r.TargetsValid, targetsValid);

    const auto lists = Progress("TestingCompleted");
    ASSERT_FALSE(lists.empty());
    const auto& final = lists.back();
    EXPECT_EQ(Value(final, "TestingProgress"), 100);
    EXPECT_EQ(Value(final, "TestingIncome"), want.IncomeOrder_Sum);
    EXPECT_EQ(Value(final, "TestingNOrder"), want.IncomeOrder_N);
    EXPECT_EQ(Value(final, "TestingCompleted"), 0);
    // In the order of their first appearance, the generation and output entries between.
    std::vector<std::string> order;
    for (const auto& e : final) order.push_back(e.Name1);
    EXPECT_EQ(order, (std::vector<std::string>{"TestingProgress", "GeneratorIn", "GetOutNN", "TestingIncome",
                                               "TestingNOrder", "TestingCompleted"}));
    EXPECT_EQ(lists.front().size(), 1u);  // the list starts empty: the first message has 0 only
    EXPECT_EQ(lists.front()[0].Data, 0);
  }
}

TEST_F(TestingTest, TargetsOfARangeInsideTheHistoryAreThoseOfTheWholeHistory) {
  // The walk back from the newest candle (a plain group, one with predictions) and the group
  // records of the whole history (a group whose sales never stop, which the walk does not take
  // and whose targets fail part-way): bit for bit the targets of the whole history, for the
  // tested candles only.
  struct Case {
    const char* name;
    bool prediction;
    double stopSale;
  };
  for (const Case c : {Case{"plain", false, 0}, Case{"prediction", true, 0}, Case{"no stop", false, -1}}) {
    SCOPED_TRACE(c.name);
    NNSetStruct s = SmallSet();
    s.Output[0].Prediction = c.prediction;
    s.Output[0].StopSale = c.stopSale;
    NNSetStruct none;
    ASSERT_TRUE(EqualNN(&s, &none).ok());
    ASSERT_TRUE(SaveNN(s).ok());
    ASSERT_TRUE(LoadNN("S", &s).ok());
    EXPECT_EQ(s.OutputStreamable(static_cast<int64_t>(candles_.size())), c.stopSale != -1);
    TestingResultStruct r;
    ASSERT_TRUE(TestingTrainedNN("S", "ETHUSDT", candles_, 100, 199, &r).ok());

    std::vector<std::vector<OutStruct>> recs;
    std::vector<std::vector<double>> targets;
    std::vector<bool> valid;
    EXPECT_EQ(s.GeneratorMultiOutput(candles_, &recs, &targets, &valid).ok(), c.stopSale != -1);
    ASSERT_EQ(r.Targets.size(), candles_.size());
    ASSERT_EQ(r.TargetsValid.size(), candles_.size());
    int flagged = 0;
    for (size_t i = 0; i < candles_.size(); ++i) {
      if (i < 100 || i > 199) {
        EXPECT_FALSE(r.TargetsValid[i]) << i;
        EXPECT_TRUE(r.Targets[i].empty()) << i;
        continue;
      }
      EXPECT_EQ(r.TargetsValid[i], valid[i]) << i;
      ASSERT_EQ(r.Targets[i].size(), targets[i].size()) << i;
      for (size_t k = 0; k < targets[i].size(); ++k)
        EXPECT_EQ(std::bit_cast<uint64_t>(r.Targets[i][k]), std::bit_cast<uint64_t>(targets[i][k])) << i << " " << k;
      flagged += r.TargetsValid[i];
    }
    EXPECT_GT(flagged, 10);
  }
}

TEST_F(TestingTest, AStopDuringTheOutputsReturnsOnlyTheOutputs) {
  ASSERT_TRUE(SaveNN(SmallSet()).ok());
  // The stop arrives once the input rows are stored, before the network runs over them.
  LogSetObserver([](const std::string& line) {
    if (line.find("len(KeyPack)=") != std::string::npos) ProcessStop("TestingNNS");
  });
  TestingResultStruct r;
  const Status st = TestingTrainedNN("S", "ETHUSDT", candles_, 150, 299, &r);
  LogSetObserver(nullptr);
  EXPECT_EQ(st.code(), Status::Code::kCancelled);
  ASSERT_EQ(r.OutputsValid.size(), candles_.size());
  int outputs = 0;
  for (bool f : r.OutputsValid) outputs += f;
  EXPECT_EQ(outputs, 1);  // the network stopped at the next candle
  EXPECT_TRUE(r.OrderType.empty());
  EXPECT_TRUE(r.OrderPrice.empty());
  EXPECT_TRUE(r.Targets.empty());
  EXPECT_TRUE(r.TargetsValid.empty());
  const auto lists = Progress("TestingCompleted");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(Value(lists.back(), "TestingProgress"), 25);
  for (const auto& l : lists)
    for (const auto& e : l) EXPECT_NE(e.Name1, "TestingCompleted");
  // The next test starts with its flag cleared.
  ASSERT_TRUE(TestingTrainedNN("S", "ETHUSDT", candles_, 150, 299, &r).ok());
}

TEST_F(TestingTest, ASetThatCannotBeLoadedIsNotTested) {
  TestingResultStruct r;
  LogCapture log;
  const Status st = TestingTrainedNN("Missing", "ETHUSDT", candles_, 150, 299, &r);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(log.Contains("ОШИБКА!!!"));
  EXPECT_FALSE(log.Contains("TriggerBuy ="));
  EXPECT_TRUE(r.Outputs.empty());
  EXPECT_TRUE(r.OrderType.empty());
  EXPECT_FALSE(std::filesystem::exists("db/DataTrain"));  // no rows were made for a set that is not there
}

// A test that cannot run is refused with its reason and runs nothing: input curves that need
// fitting before any search (no row store is opened), a range that gives no row before any
// decoding or replay.
TEST_F(TestingTest, TestsThatCannotRunAreRefused) {
  struct Case {
    const char* what;
    bool timeCurveGone;
    int64_t first, last;
    const char* message;
  };
  const Case cases[] = {
      {"time curve not fitted", true, 150, 299, "NN set input curves need fitting: In_TN"},
      {"range shorter than the window", false, 0, 30, "NN set Test range gives no row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("db/DataTrain");
    NNSetStruct s = SmallSet();
    if (c.timeCurveGone) {
      s.In_Time = true;
      s.In_TN = {};
      (void)s.NN.Read_NInNOut();
    }
    ASSERT_TRUE(SaveNN(s).ok());
    TestingResultStruct r;
    LogCapture log;
    const Status st = TestingTrainedNN("S", "ETHUSDT", candles_, c.first, c.last, &r);
    EXPECT_EQ(st.message(), c.message);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! " + std::string(c.message)));
    EXPECT_FALSE(log.Contains("TriggerBuy ="));
    EXPECT_TRUE(r.OutputsValid.empty());
    EXPECT_TRUE(r.OrderType.empty());
    if (c.timeCurveGone) EXPECT_FALSE(std::filesystem::exists("db/DataTrain"));
  }
}

TEST_F(TestingTest, OutputsThatDecodeToNoSignalsEndTheTestWithTheError) {
  // A group with predictions whose price curve is gone: its outputs cannot be decoded.
  NNSetStruct s = SmallSet();
  s.Output[0].Prediction = true;
  (void)s.InitDefault();
  (void)s.NN.Read_NInNOut();
  s.Output[0].P_Px.clear();
  ASSERT_TRUE(SaveNN(s).ok());
  TestingResultStruct r;
  LogCapture log;
  const Status st = TestingTrainedNN("S", "ETHUSDT", candles_, 150, 299, &r);
  EXPECT_EQ(st.message(), "Invalid data");
  EXPECT_FALSE(log.Contains("TriggerBuy ="));  // no simulation ran
  EXPECT_EQ(r.OutputsValid.size(), candles_.size());
  EXPECT_TRUE(r.OrderType.empty());
  const auto lists = Progress("TestingCompleted");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(Value(lists.back(), "TestingProgress"), 25);
}

}  // namespace

}  // namespace zentrova
