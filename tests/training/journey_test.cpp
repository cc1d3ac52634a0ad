// The journey of a new set on a stored history, in process and in the order the program takes
// it: created and fitted, cut down to small sizes and fitted again, trained, given its triggers
// by the matrix, and tested over the range it was not trained on; its progress reaches the page
// message by message in that order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/Record.h"
#include "storage/BDPrice.h"
#include "tests/training/StoredHistoryFixture.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"
#include "training/NN_Test.h"
#include "training/NN_Trigger.h"

namespace zentrova {

namespace {

using namespace training_fixture;

// Long enough for the default input window of a new set (86400 candles) and a little more.
constexpr size_t kCandles = 87000;
constexpr int64_t Minute(size_t i) { return kT0 + static_cast<int64_t>(i) * 60000; }

bool FourFinite(const std::vector<double>& v) {
  if (v.size() != 4) return false;
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

std::string Json(const auto& v) {
  std::string j;
  EXPECT_TRUE(EncodeJson(v, &j).ok());
  return j;
}

// One step of a job's progress as the page sees it: the entry that the message added or changed
// in the job's list.
struct Step {
  std::string ID, Name1, Name2;
  double Data = 0;
};

// The steps of the messages in order. Every message must differ from the one before under its
// ID in exactly one entry, added at the end or changed in place: a lost message shows as two.
std::vector<Step> Steps(const std::vector<ProgressMessage>& messages) {
  std::vector<Step> steps;
  std::vector<std::pair<std::string, std::vector<NNSetInfoStruct>>> last;  // per ID
  for (const ProgressMessage& m : messages) {
    std::vector<NNSetInfoStruct>* before = nullptr;
    for (auto& [id, list] : last)
      if (id == m.ID) before = &list;
    if (!before) before = &last.emplace_back(m.ID, std::vector<NNSetInfoStruct>{}).second;
    const auto& now = m.Data;
    EXPECT_GE(now.size(), before->size()) << m.ID;
    int changed = 0;
    for (size_t k = 0; k < now.size(); ++k) {
      const bool added = k >= before->size();
      if (!added) {
        EXPECT_EQ(now[k].Name1 + "/" + now[k].Name2, (*before)[k].Name1 + "/" + (*before)[k].Name2) << m.ID;
        if (now[k].Data == (*before)[k].Data) continue;
      }
      ++changed;
      steps.push_back({m.ID, now[k].Name1, now[k].Name2, now[k].Data});
    }
    EXPECT_LE(changed, 1) << m.ID << " " << Json(now);
    EXPECT_LE(now.size(), before->size() + 1) << m.ID;
    *before = now;
  }
  return steps;
}

class JourneyTest : public StoredHistoryTest {
 protected:
  JourneyTest() : StoredHistoryTest("journey", Walk(kCandles, 4)) {}
  void SetUp() override {
    StoredHistoryTest::SetUp();
    OpenPage();
  }
};

TEST_F(JourneyTest, ANewSetIsFittedTrainedGivenItsTriggersAndTested) {
  // Created with the default settings, and fitted on the way.
  const NNSetStruct created = NNSetNew("J");
  EXPECT_TRUE(FourFinite(created.In_PN.Px) && FourFinite(created.In_PN.Py));
  EXPECT_FALSE(created.In_PN.Chart_DensityY.empty());
  EXPECT_FALSE(created.In_PN.Chart_NormY.empty());
  NNSetStruct stored;
  ASSERT_TRUE(LoadNN("J", &stored).ok());
  EXPECT_EQ(stored.In_PN.Px, created.In_PN.Px);

  // Cut down to small sizes as the page would, and fitted again on them. Trained on 600
  // candles, tested on the last 400.
  NNSetStruct edited = stored;
  edited.In_Capture = 40;
  edited.In_Points = 3;
  OutputStruct group;
  group.Gap = 0.002;
  group.InversePower = 2;
  group.Weight = 1;
  group.Prediction = true;
  edited.Output = {group};
  edited.DataTrain = edited.TriggerInterval = {{"ETHUSDT", Minute(kCandles - 1000), Minute(kCandles - 401)}};
  edited.DataStatistic = edited.DataTrain[0];
  edited.Test = {"ETHUSDT", Minute(kCandles - 400), Minute(kCandles - 1)};
  edited.Epoch = 2;
  edited.SubEpochShow = 10;
  edited.NChartPoint = 20;
  edited.TriggerAlgorithm = "TradingSession";
  // Levels from 4 on in steps of 2; with 20 rows they would start at 25, beyond the signals of a
  // network trained for two epochs.
  edited.TriggerTSMatrixSize = 50;
  edited.TriggerSetBuy = -33;  // off the matrix's grid: copied user levels would show
  edited.TriggerSetSale = 33;
  ASSERT_TRUE(EqualNN(&edited, &stored).ok());
  ASSERT_TRUE(edited.NormalizationInputsAutoSet().ok());
  ASSERT_TRUE(edited.NormalizationOutputsAutoSet().ok());
  EXPECT_NE(edited.In_PN.Px, created.In_PN.Px);
  const OutputStruct& fitted = edited.Output[0];
  EXPECT_TRUE(FourFinite(fitted.P_Px) && FourFinite(fitted.P_Py) && FourFinite(fitted.T_Px) && FourFinite(fitted.T_Py));
  EXPECT_EQ(fitted.Chart_P_DensityY.size(), 20u);
  ASSERT_TRUE(SaveNN(edited).ok());

  // Trained by the run of the stored set, which searches its triggers at the end.
  NNSetStruct run;
  ASSERT_TRUE(LoadNN("J", &run).ok());
  ASSERT_TRUE(run.Start().ok());
  EXPECT_EQ(run.LessonCount, 2 * run.NumberLessonsInEpoch);
  EXPECT_GT(run.NumberLessonsInEpoch, 400);

  ASSERT_TRUE(run.TriggerTSMatrix);
  const auto& m = *run.TriggerTSMatrix;
  ASSERT_EQ(m.size(), 50u);
  double orders = 0;
  for (const auto& row : m) {
    ASSERT_EQ(row.size(), 50u);
    for (const auto& c : row) orders += c.NOrder;
  }
  EXPECT_GT(orders, 0);  // the network's signals traded in the matrix
  int64_t bi = -1, si = -1;
  run.SearchBestTrigger_TradingSession(m, &bi, &si);
  EXPECT_EQ(run.TriggerTSBestBi, bi);
  EXPECT_EQ(run.TriggerTSBestSi, si);
  const TradingSessionStruct& best = m[static_cast<size_t>(bi)][static_cast<size_t>(si)];
  EXPECT_EQ(run.TriggerBuy, best.TriggerBuy);
  EXPECT_EQ(run.TriggerSale, best.TriggerSale);
  EXPECT_LT(run.TriggerBuy, 0);
  EXPECT_GT(run.TriggerSale, 0);
  EXPECT_NE(run.TriggerBuy, run.TriggerSetBuy);
  EXPECT_NE(run.TriggerSale, run.TriggerSetSale);
  NNSetStruct trained;
  ASSERT_TRUE(LoadNN("J", &trained).ok());
  EXPECT_EQ(trained.TriggerBuy, run.TriggerBuy);
  EXPECT_EQ(trained.TriggerSale, run.TriggerSale);
  EXPECT_EQ(Json(*trained.TriggerTSMatrix), Json(m));
  EXPECT_EQ(trained.NN.MLP.A_W, run.NN.MLP.A_W);

  // Tested over its own test range, as the test request finds it.
  std::vector<BDPriceStruct> candles;
  ASSERT_TRUE(BDPriceLoad("ETHUSDT", 0, INT64_MAX, &candles).ok());
  ASSERT_EQ(candles.size(), kCandles);
  int64_t first = -1, last = -1;
  for (size_t i = 0; i < candles.size(); ++i) {
    if (first < 0 && candles[i].OpenTime >= trained.Test.TimeStart) first = static_cast<int64_t>(i);
    if (candles[i].OpenTime <= trained.Test.TimeEnd) last = static_cast<int64_t>(i);
  }
  ASSERT_EQ(first, static_cast<int64_t>(kCandles - 400));
  TestingResultStruct r;
  ASSERT_TRUE(TestingTrainedNN("J", "ETHUSDT", candles, first, last, &r).ok());
  ASSERT_EQ(r.OutputsValid.size(), candles.size());
  int valid = 0;
  for (size_t i = 0; i < candles.size(); ++i) {
    if (r.OutputsValid[i]) {
      ++valid;
      EXPECT_GE(static_cast<int64_t>(i), first);
    }
  }
  EXPECT_GT(valid, 300);
  std::vector<double> buy, sell;
  std::vector<std::vector<OutStruct>> recs;
  ASSERT_TRUE(trained.OutDecodeS(r.Outputs, r.OutputsValid, candles, &buy, &sell, &recs).ok());
  const StatisticOutStruct want = StatisticOut(candles, buy, sell, (trained.TriggerBuy + 100) / 100 - 1,
                                               trained.TriggerSale / 100, -1, 1, true, r.OutputsValid);
  EXPECT_EQ(r.OrderType, want.OrderType);
  EXPECT_EQ(r.OrderPrice, want.OrderPrice);
  std::vector<std::vector<double>> targets;
  std::vector<bool> targetsValid;
  ASSERT_TRUE(trained.GeneratorMultiOutput(candles, &recs, &targets, &targetsValid).ok());
  // The targets of the tested candles, as the whole history gives them.
  for (size_t i = 0; i < candles.size(); ++i) {
    if (static_cast<int64_t>(i) >= first && static_cast<int64_t>(i) <= last) continue;
    targets[i].clear();
    targetsValid[i] = false;
  }
  EXPECT_EQ(r.Targets, targets);
  EXPECT_EQ(r.TargetsValid, targetsValid);
  NNSetStruct after;
  ASSERT_TRUE(LoadNN("J", &after).ok());
  EXPECT_EQ(Json(after), Json(trained));  // a test changes nothing stored

  // The page saw every step, in the order of the journey: the run's rows, its lessons, the
  // search's outputs and matrix, completion; then the test's rows, outputs and results.
  const std::vector<ProgressMessage> messages = Progress("TestJ", "TestingCompleted", true);
  const std::vector<Step> steps = Steps(messages);
  std::vector<std::string> stages;
  std::vector<std::vector<double>> values;  // per stage
  for (const Step& s : steps) {
    const std::string stage = s.ID + " " + s.Name1 + (s.Name2.empty() ? "" : " " + s.Name2);
    if (stages.empty() || stages.back() != stage) {
      stages.push_back(stage);
      values.emplace_back();
    }
    values.back().push_back(s.Data);
  }
  const std::vector<std::string> order = {
      "TrainJ GeneratorIn ETHUSDT", "TrainJ GeneratorOut ETHUSDT", "TrainJ TrainProgress",
      "TrainJ GeneratorIn ETHUSDT", "TrainJ GetOutNN ETHUSDT",     "TrainJ SearchTrigger ETHUSDT",
      "TrainJ TrainCompleted",      "TestJ TestingProgress",       "TestJ GeneratorIn ETHUSDT",
      "TestJ GetOutNN ETHUSDT",     "TestJ TestingProgress",       "TestJ TestingIncome",
      "TestJ TestingNOrder",        "TestJ TestingCompleted"};
  ASSERT_EQ(stages, order);
  auto rising = [](const std::vector<double>& v) { return std::is_sorted(v.begin(), v.end()) && v.back() <= 100; };
  std::vector<double> percent, search;
  for (int p = 0; p <= 100; ++p) percent.push_back(p);
  for (int p = 0; p <= 100; p += 2) search.push_back(p);  // one step per row of 50
  EXPECT_TRUE(rising(values[0]));
  EXPECT_EQ(values[1], (std::vector<double>{0, 100}));
  EXPECT_EQ(values[2], percent);  // every lesson percentage, once
  EXPECT_TRUE(rising(values[3]));
  EXPECT_TRUE(rising(values[4]));
  EXPECT_EQ(values[4].back(), 100);
  EXPECT_EQ(values[5], search);
  EXPECT_EQ(values[6], (std::vector<double>{0}));
  EXPECT_EQ(values[7], (std::vector<double>{0}));
  EXPECT_TRUE(rising(values[8]));
  EXPECT_EQ(values[9].back(), 100);
  EXPECT_EQ(values[10], (std::vector<double>{25, 50, 100}));
  EXPECT_EQ(values[11], (std::vector<double>{want.IncomeOrder_Sum}));
  EXPECT_EQ(values[12], (std::vector<double>{want.IncomeOrder_N}));
  EXPECT_EQ(values[13], (std::vector<double>{0}));
  // The run's last message is its whole progress list.
  const ProgressMessage* lastTrain = nullptr;
  for (const ProgressMessage& p : messages)
    if (p.ID == "TrainJ") lastTrain = &p;
  ASSERT_NE(lastTrain, nullptr);
  ASSERT_TRUE(run.Info);
  EXPECT_EQ(Json(lastTrain->Data), Json(*run.Info));
}

}  // namespace

}  // namespace zentrova
