// The NN set record: defaults of a new set, the default network of every kind, the merge of an
// edited set with the stored one, renames, loading, progress, reset, validation, and the whole
// set through JSON and MessagePack.

#include "training/NN.h"

#include <cmath>
#include <functional>
#include <random>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "app/AppState.h"
#include "app/WebApplication.h"

namespace zentrova {

namespace {

// The value is a whole number of minutes (28333334 x 60000), so candles stepped back from it by
// 60000 ms stay on minute boundaries. The default ranges of a new set are checked as distances
// from this time.
constexpr int64_t kT = 1'700'000'040'000;  // open time of the newest stored candle
constexpr int64_t kDay = 86400000;
const char* const kKinds[] = {"MLP", "GRU", "LSTM", "AEMLP", "GRUMLP", "LSTMMLP"};

// Each test gets its own empty store. cd_ is built from dir_.path(), so it has to stay declared
// after dir_; members are destroyed in reverse order, so cd_ also goes before the directory it
// points into.
class NNSetTest : public ::testing::Test {
 protected:
  // Stores three one-minute candles at kT - 120000, kT - 60000 and kT with flat prices 2000, 2001
  // and 2002. That is enough for NNSetNew, which takes its ranges from the newest candle, and for
  // range loads that must cut the history.
  void StoreCandles() {
    std::vector<BDPriceStruct> c(3);
    for (int i = 0; i < 3; ++i) {
      c[i].OpenTime = kT - (2 - i) * 60000;
      c[i].OpenPrice = c[i].HighPrice = c[i].LowPrice = c[i].ClosePrice = 2000 + i;
    }
    ASSERT_TRUE(BDPriceSave("ETHUSDT", c).ok());
  }
  TempDir dir_{"nnset"};
  ScopedChdir cd_{dir_.path()};
};

// Turns the whole set into text so that two sets can be compared in one step, fields added later
// included. A failed encoding is reported but does not stop the caller, because a function that
// returns a value can't use ASSERT.
std::string Json(const NNSetStruct& s) {
  std::string j;
  EXPECT_TRUE(EncodeJson(s, &j).ok());
  return j;
}

bool Stored(const std::string& name) {
  for (const auto& n : NNList())
    if (n == name) return true;
  return false;
}

TEST_F(NNSetTest, NewSetHasEveryDefaultAndIsStored) {
  StoreCandles();
  RandomSeed(1);
  // The defaults alone: the fit of the input curves has tests of its own.
  NNSetStruct s = NNSetNew("A", {.fitInputs = false});
  EXPECT_EQ(s.Version, 0.631);
  EXPECT_EQ(s.Name, "A");
  ASSERT_EQ(s.DataTrain.size(), 1u);
  EXPECT_EQ(s.DataTrain[0].Symbol, "ETHUSDT");
  // 99792000000 ms is 1155 days and 5184000000 ms is 60 days, so training covers the history up to
  // 60 days before the newest candle. The expected times don't depend on how much history is
  // stored: three candles give the same ranges.
  EXPECT_EQ(int64_t(s.DataTrain[0].TimeStart), kT - 99792000000);
  EXPECT_EQ(int64_t(s.DataTrain[0].TimeEnd), kT - 5184000000);
  EXPECT_EQ(s.In_Capture, 86400);
  EXPECT_EQ(s.In_Points, 20);
  ASSERT_EQ(s.Output.size(), 1u);
  const OutputStruct& o = s.Output[0];
  EXPECT_EQ(o.Gap, 0);
  EXPECT_EQ(o.StopBuy, 0.03);
  EXPECT_EQ(o.StopSale, 0.03);
  EXPECT_EQ(o.InversePower, 1.0);
  EXPECT_EQ(o.Weight, 1.0);
  EXPECT_FALSE(o.Prediction);
  EXPECT_FALSE(s.In_Time);
  EXPECT_FALSE(s.In_Volume);
  EXPECT_EQ(s.In_VolumeGap, 0.2);
  EXPECT_EQ(s.In_VolumeKline, 5);
  EXPECT_EQ(s.NN.Type, "MLP");
  EXPECT_EQ(s.NN.In_Type, "Fixed");
  // The ends of the structure follow from the settings above: 20 points with volume and time off
  // give 20 inputs, and one output group without Prediction gives 2 outputs. NIn and NOut must
  // repeat these two numbers.
  EXPECT_EQ(s.NN.MLP.Struct, (std::vector<int64_t>{20, 50, 50, 50, 50, 50, 50, 2}));
  // One entry per layer of Struct, eight in all. The input layer computes nothing, hence "None".
  EXPECT_EQ(s.NN.MLP.Activation,
            (std::vector<std::string>{"None", "LeakyReLU", "LeakyReLU", "LeakyReLU", "LeakyReLU", "LeakyReLU",
                                      "LeakyReLU", "Tanh"}));
  EXPECT_EQ(s.NN.MLP.Optimization, "Momentum");
  EXPECT_EQ(s.NN.MLP.RateMomentum, 0.01);
  EXPECT_EQ(s.NN.MLP.ClipGradMaxNorm, 1.5996335688986918);
  EXPECT_EQ(s.NN.MLP.RateExpression, "0.005*Batch^0.5");
  EXPECT_EQ(s.NN.MLP.BatchExpression, "50*(Epoch/50)^2");
  EXPECT_EQ(s.NN.NIn, 20);
  EXPECT_EQ(s.NN.NOut, 2);
  EXPECT_TRUE(s.TriggerFullInterval);
  ASSERT_EQ(s.TriggerInterval.size(), 1u);
  EXPECT_EQ(int64_t(s.TriggerInterval[0].TimeStart), int64_t(s.DataTrain[0].TimeStart));
  EXPECT_EQ(s.TriggerAlgorithm, "TradingSession");
  EXPECT_EQ(s.TriggerTSRadius, 0.1);
  EXPECT_EQ(s.TriggerTSMatrixSize, 100);
  EXPECT_EQ(s.TriggerSetBuy, -50);
  EXPECT_EQ(s.TriggerSetSale, 50);
  EXPECT_EQ(s.OutRangeFrom, -100);
  EXPECT_EQ(s.OutRangeTo, 100);
  EXPECT_EQ(s.Description, "");
  // The test range starts exactly where training ends, at kT minus 60 days, and runs to the newest
  // candle, while the statistics range equals the training range.
  EXPECT_EQ(int64_t(s.Test.TimeStart), kT - 60 * kDay);
  EXPECT_EQ(int64_t(s.Test.TimeEnd), kT);
  EXPECT_EQ(int64_t(s.DataStatistic.TimeStart), kT - 1155 * kDay);
  EXPECT_EQ(int64_t(s.DataStatistic.TimeEnd), kT - 60 * kDay);
  EXPECT_EQ(s.Epoch, 15);
  EXPECT_EQ(s.SubEpochShow, 100);
  EXPECT_EQ(s.AutoSaveTime, 20);
  EXPECT_EQ(s.AutoSaveEpoch, 0);
  EXPECT_EQ(s.StatisticIn_NSamples, 500);
  EXPECT_EQ(s.Normalization_NSamples, 200);
  EXPECT_EQ(s.NChartPoint, 100);
  // State that only a run produces starts at zero. TriggerBuy is the level a search finds and is
  // separate from the user's TriggerSetBuy, which is already -50 here.
  EXPECT_EQ(s.GapTarget, 0);
  EXPECT_EQ(s.TriggerBuy, 0);
  EXPECT_FALSE(s.Info.has_value());
  EXPECT_FALSE(s.TriggerTSMatrix.has_value());
  EXPECT_TRUE(s.Validate().ok()) << s.Validate().message();

  NNSetStruct back;
  ASSERT_TRUE(LoadNN("A", &back).ok());
  // NNSetNew has to store the very set it returns: a default filled in after the save would show
  // as a difference here.
  EXPECT_EQ(Json(back), Json(s));
  const std::string j = Json(s);
  // Absent optionals are written as explicit nulls, not left out, so a reader finds the keys in a
  // set that has never run. The lock m of the set must not appear as a field.
  EXPECT_NE(j.find("\"Info\":null"), std::string::npos);
  EXPECT_NE(j.find("\"TriggerTSMatrix\":null"), std::string::npos);
  EXPECT_NE(j.find("\"Convergence\":null"), std::string::npos);
  EXPECT_EQ(j.find("\"m\""), std::string::npos);
}

// The default ranges hang on the time of the newest ETHUSDT candle. With no candle the call stops
// early and returns a set that has its name but no ranges, and nothing is written under that name.
TEST_F(NNSetTest, WithoutEthCandlesNothingIsStored) {
  LogCapture log;
  NNSetStruct s = NNSetNew("A");
  EXPECT_EQ(s.Name, "A");
  EXPECT_TRUE(s.DataTrain.empty());
  EXPECT_FALSE(Stored("A"));
  EXPECT_TRUE(log.Contains("Старт. Создать НС с настройками по умолчанию "));
}

// Builds a small valid set of the given kind for the tests to edit. Points, groups and kind are
// set first because InitDefault sizes the network from them; Read_Range and Read_NInNOut then
// bring the network's own ranges and sizes in line. Weights are drawn at random, so a test that
// needs repeatable ones calls RandomSeed before this.
NNSetStruct Basic(const std::string& kind) {
  NNSetStruct s;
  s.Name = "S";
  s.In_Points = 4;
  s.In_Capture = 50;
  s.Output.resize(1);
  s.TriggerTSMatrixSize = s.Normalization_NSamples = s.NChartPoint = s.Epoch = 10;
  s.StatisticIn_NSamples = s.SubEpochShow = 10;
  s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, 1}};
  s.Test = s.DataStatistic = {"ETHUSDT", 1, 2};
  EXPECT_TRUE(s.NN.SetType(kind).ok());
  EXPECT_TRUE(s.InitDefault().ok());
  EXPECT_TRUE(s.NN.Read_Range().ok());
  EXPECT_TRUE(s.NN.Read_NInNOut().ok());
  return s;
}

// The expected shapes follow from the sizes. A recurrent gate takes the step's input together with
// the state, so GRU has 1 + 2 = 3 inputs and 2 outputs, GRUMLP has 1 + 24 = 25 and LSTMMLP 1 + 32
// = 33. In the two combined kinds the closing perceptron maps the state, 24 or 32 wide, to the 2
// outputs.
TEST_F(NNSetTest, DefaultNetworkOfEveryKind) {
  struct Case {
    const char* kind;
    std::vector<std::vector<int64_t>> structs;  // of the inner perceptrons, in the table's order
  };
  // NIn = 4 ("Fixed") or 1 per step ("Time"), NOut = 2.
  const Case cases[] = {
      {"MLP", {{4, 50, 50, 50, 50, 50, 50, 2}}},
      {"GRU", {{3, 2}, {3, 2}, {3, 2}}},
      {"LSTM", {{3, 2}, {3, 2}, {3, 2}, {3, 2}}},
      {"AEMLP", {{4, 50, 45, 40, 35, 30, 25, 20, 15, 10}, {10, 15, 20, 25, 30, 35, 40, 45, 50, 4}, {10, 20, 10, 2}}},
      {"GRUMLP", {{25, 24}, {25, 24}, {25, 24}, {24, 2}}},
      {"LSTMMLP", {{33, 32}, {33, 32}, {33, 32}, {33, 32}, {32, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    NNSetStruct s = Basic(c.kind);
    NNStruct& n = s.NN;
    std::vector<NN_MLP_Struct*> inner;
    std::string batch;
    std::string k = c.kind;
    // The comma keeps both assignments under the one if. A kind that matches no branch leaves
    // inner empty, and the size assertion below stops the test before any element is read.
    if (k == "MLP") inner = {&n.MLP}, batch = n.MLP.BatchExpression;
    if (k == "GRU") inner = {&n.GRU.MLPr, &n.GRU.MLPz, &n.GRU.MLPh}, batch = n.GRU.BatchExpression;
    if (k == "LSTM")
      inner = {&n.LSTM.MLPi, &n.LSTM.MLPf, &n.LSTM.MLPo, &n.LSTM.MLPc}, batch = n.LSTM.BatchExpression;
    if (k == "AEMLP") inner = {&n.AEMLP.MLPe, &n.AEMLP.MLPd, &n.AEMLP.MLPt}, batch = n.AEMLP.BatchExpression;
    if (k == "GRUMLP")
      inner = {&n.GRUMLP.GRU.MLPr, &n.GRUMLP.GRU.MLPz, &n.GRUMLP.GRU.MLPh, &n.GRUMLP.MLP},
      batch = n.GRUMLP.BatchExpression;
    if (k == "LSTMMLP")
      inner = {&n.LSTMMLP.LSTM.MLPi, &n.LSTMMLP.LSTM.MLPf, &n.LSTMMLP.LSTM.MLPo, &n.LSTMMLP.LSTM.MLPc,
               &n.LSTMMLP.MLP},
      batch = n.LSTMMLP.BatchExpression;
    ASSERT_EQ(inner.size(), c.structs.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      EXPECT_EQ(inner[i]->Struct, c.structs[i]) << i;
      EXPECT_EQ(inner[i]->ClipGradMaxNorm, 1.5996335688986918);
      EXPECT_EQ(inner[i]->RateExpression, "0.005*Batch^0.5");
      EXPECT_EQ(inner[i]->Optimization, "Momentum");
    }
    EXPECT_EQ(batch, "50*(Epoch/50)^2");
    EXPECT_TRUE(n.Check().ok());
    // A kind that holds anything keeps it.
    const std::string before = Json(s);
    EXPECT_TRUE(s.InitDefault().ok());
    EXPECT_EQ(Json(s), before);
  }
  NNSetStruct s = Basic("MLP");
  // Type is written directly instead of through SetType, so InitDefault itself meets a kind for
  // which it has no default. It must return an error and log it.
  s.NN.Type = "CNN";
  LogCapture log;
  EXPECT_EQ(s.InitDefault().message(), "NN Type");
  EXPECT_TRUE(log.Contains("ОШИБКА!!!"));
}

// A set holds a network record for every kind and Type only selects one. Switching therefore fills
// the newly chosen record if it is empty and leaves the others alone, which is what lets a user go
// back without losing trained weights.
TEST_F(NNSetTest, KindSwitchAndBackKeepsTheFormerNetwork) {
  RandomSeed(3);
  NNSetStruct stored = Basic("MLP");
  const std::vector<double> weights = stored.NN.MLP.A_W;
  NNSetStruct edited = stored;
  ASSERT_TRUE(edited.NN.SetType("GRU").ok());
  // EqualNN works on the edited set in place. The GRU record was still empty, so the merge gives
  // it the default shape, 3 inputs to 2 outputs.
  EXPECT_TRUE(EqualNN(&edited, &stored).ok());
  EXPECT_EQ(edited.NN.Type, "GRU");
  EXPECT_EQ(edited.NN.GRU.MLPr.Struct, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(edited.NN.MLP.A_W, weights);
  // Back to the perceptron: the old network is found unchanged.
  NNSetStruct again = edited;
  ASSERT_TRUE(again.NN.SetType("MLP").ok());
  const std::vector<double> gru = edited.NN.GRU.MLPr.A_W;
  EXPECT_TRUE(EqualNN(&again, &edited).ok());
  EXPECT_EQ(again.NN.Type, "MLP");
  EXPECT_EQ(again.NN.MLP.A_W, weights);
  EXPECT_EQ(again.NN.GRU.MLPr.A_W, gru);
}

// Marks a set as if a run had finished, without touching the weights. Each field gets a value that
// differs from its zero default, so the tests can tell a field that was kept from one that was
// reset.
void Train(NNSetStruct* s) {
  s->EpochCount = 2.5;
  s->TimeTrain = 1234;
  s->LessonCount = 77;
  s->TriggerBuy = -10;
  s->TriggerSale = 12;
  s->Convergence.emplace()["Average"].Error = {1, 0.5};
  s->TriggerTSMatrix.emplace(1, std::vector<TradingSessionStruct>(1));
}

// The merge must restart training when an edit changes the network's shape or function, and keep
// it for other settings. Changing only the activation keeps all sizes but still resets, because
// weights fitted to one function don't suit another.
TEST_F(NNSetTest, SizeChangesReinitialiseOtherEditsKeepTheTraining) {
  using Edit = void (*)(NNSetStruct*);
  struct Case {
    const char* what;
    Edit edit;
    bool reset;
  };
  const Case cases[] = {
      {"In_Points", [](NNSetStruct* s) { s->In_Points = 5; }, true},
      {"In_Volume", [](NNSetStruct* s) { s->In_Volume = true; }, true},
      {"In_Time", [](NNSetStruct* s) { s->In_Time = true; }, true},
      {"another group", [](NNSetStruct* s) { s->Output.push_back(s->Output[0]); }, true},
      {"Prediction", [](NNSetStruct* s) { s->Output[0].Prediction = true; }, true},
      {"layers", [](NNSetStruct* s) { s->NN.MLP.Struct = {4, 7, 2}; s->NN.MLP.Activation = {"None", "ReLU", "Tanh"}; }, true},
      {"activation", [](NNSetStruct* s) { s->NN.MLP.Activation[1] = "ELU"; }, true},
      {"Epoch", [](NNSetStruct* s) { s->Epoch = 30; }, false},
      {"AutoSaveTime", [](NNSetStruct* s) { s->AutoSaveTime = 5; }, false},
      {"ranges", [](NNSetStruct* s) { s->DataTrain.push_back({"BTCUSDT", 1, 2}); }, false},
      {"triggers", [](NNSetStruct* s) { s->TriggerSetBuy = -20; s->TriggerTSRadius = 0.3; }, false},
      {"Description", [](NNSetStruct* s) { s->Description = "note"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded once per case and not again before the merge. The generator has moved on by the time
    // EqualNN draws new weights, so they differ from the stored ones even where the sizes are the
    // same.
    RandomSeed(11);
    NNSetStruct stored = Basic("MLP");
    Train(&stored);
    NNSetStruct edited = stored;
    c.edit(&edited);
    EXPECT_TRUE(EqualNN(&edited, &stored).ok());
    int64_t nIn, nOut, a, b;
    // The sizes are worked out afresh from the edited settings and must agree with the first and
    // last layer. With 4 points, adding volume gives 2 x 4 = 8 inputs, a second group gives 4
    // outputs, and Prediction on the single group gives 6.
    ASSERT_TRUE(edited.Calc_NInNOut(&nIn, &nOut, &a, &b).ok());
    EXPECT_EQ(edited.NN.MLP.Struct.front(), nIn);
    EXPECT_EQ(edited.NN.MLP.Struct.back(), nOut);
    EXPECT_EQ(edited.NN.NIn, nIn);
    EXPECT_EQ(edited.NN.NOut, nOut);
    EXPECT_EQ(edited.LessonCount, 77);  // the last run's count stays either way
    if (c.reset) {
      EXPECT_NE(edited.NN.MLP.A_W, stored.NN.MLP.A_W);
      // Checks the array against the new A_len: after In_Points goes from 4 to 5 an array of the
      // old length would no longer match the layers.
      EXPECT_EQ(edited.NN.MLP.A_W.size(), size_t(edited.NN.MLP.A_len));
      EXPECT_EQ(edited.EpochCount, 0);
      EXPECT_EQ(int64_t(edited.TimeTrain), 0);
      EXPECT_EQ(edited.TriggerBuy, 0);
      EXPECT_FALSE(edited.Convergence.has_value());
      EXPECT_FALSE(edited.TriggerTSMatrix.has_value());
    } else {
      EXPECT_EQ(edited.NN.MLP.A_W, stored.NN.MLP.A_W);
      EXPECT_EQ(edited.EpochCount, 2.5);
      EXPECT_EQ(edited.TriggerSale, 12);
      ASSERT_TRUE(edited.Convergence.has_value());
    }
  }
}

// Volume adds a second block of 4 values and Prediction raises the outputs from 2 to 6. Each kind
// must come out of the merge with layers that fit together and be able to compute with the new
// sizes.
TEST_F(NNSetTest, ResizeOfEveryKindGivesAConsistentNetwork) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    RandomSeed(5);
    NNSetStruct stored = Basic(kind);
    NNSetStruct edited = stored;
    edited.In_Volume = true;
    edited.Output[0].Prediction = true;
    EXPECT_TRUE(EqualNN(&edited, &stored).ok());
    EXPECT_EQ(edited.NN.NOut, 6);
    EXPECT_TRUE(edited.NN.Check().ok());
    edited.PreAllocateNN();
    // The same input in both layouts: 8 flat values, or 4 time steps of 2 values. Forward gets
    // both, so one call serves the "Fixed" kinds and the "Time" kinds.
    std::vector<double> flat(8, 0.1), out;
    NNSteps steps(4, std::vector<double>(2, 0.1));
    EXPECT_TRUE(edited.NN.Forward(flat, steps, &out).ok());
    EXPECT_EQ(out.size(), 6u);
  }
}

TEST_F(NNSetTest, ADamagedStoredSetSizesNothing) {
  RandomSeed(4);
  NNSetStruct stored = Basic("MLP");
  stored.In_Points = int64_t(1) << 40;  // would build a gate of 2^40 inputs on the kind switch
  NNSetStruct edited = Basic("MLP");
  ASSERT_TRUE(edited.NN.SetType("LSTM").ok());
  // Only the edited set has to be valid. The merge succeeds although the stored one could not pass
  // Validate, builds the LSTM from the edited set's own 4 points, and leaves the stored LSTM
  // empty.
  EXPECT_TRUE(EqualNN(&edited, &stored).ok());
  EXPECT_TRUE(stored.NN.LSTM.MLPi.Struct.empty());
  EXPECT_EQ(edited.NN.LSTM.MLPi.Struct, (std::vector<int64_t>{3, 2}));
}

// A rename is two steps: EqualNN accepts the new name but deletes nothing, then SaveNN with the
// former name writes the new key and only afterwards removes the old one. A failure in between can
// leave the set under its old name but can't lose it.
TEST_F(NNSetTest, RenameStoresUnderTheNewNameBeforeTheOldKeyGoes) {
  NNSetStruct s = Basic("MLP");
  s.Name = "Old";
  ASSERT_TRUE(SaveNN(s).ok());
  ASSERT_TRUE(DBSave("NN", "Old_r", s).ok());
  NNSetStruct edited = s;
  edited.Name = "New";
  ASSERT_TRUE(EqualNN(&edited, &s).ok());
  EXPECT_TRUE(Stored("Old")) << "the merge itself deletes nothing";
  ASSERT_TRUE(SaveNN(edited, "Old").ok());
  EXPECT_TRUE(Stored("New"));
  EXPECT_FALSE(Stored("Old"));
  EXPECT_TRUE(Stored("Old_r")) << "the auto-saved copy stays";

  // A save that fails (a non-finite weight cannot be stored) keeps the set under its old name.
  NNSetStruct bad = edited;
  bad.Name = "Newer";
  // The failure is provoked in the encoding, before anything is written. If the old key went
  // first, the set would now exist under neither name.
  bad.NN.MLP.A_W[0] = std::numeric_limits<double>::quiet_NaN();
  LogCapture log;
  EXPECT_FALSE(SaveNN(bad, "New").ok());
  EXPECT_TRUE(Stored("New"));
  EXPECT_FALSE(Stored("Newer"));
}

// Each case breaks one rule of an otherwise valid set, and the message must contain the given
// word. Kinds that are not selected are checked too: the GRU and LSTMMLP cases fail on a set whose
// Type is "MLP". The "network" cases concern the total: {4, 3000, 200, 2} needs 12000 + 600000 +
// 400 = 612400 weights.
TEST_F(NNSetTest, ValidateRefusesSizesThatWouldAllocateWithoutBound) {
  using Edit = void (*)(NNSetStruct*);
  const std::pair<const char*, Edit> cases[] = {
      {"In_Points", [](NNSetStruct* s) { s->In_Points = 1; }},
      {"In_Points", [](NNSetStruct* s) { s->In_Points = std::numeric_limits<int64_t>::max(); }},
      {"In_Capture", [](NNSetStruct* s) { s->In_Capture = s->In_Points; }},
      {"In_Capture", [](NNSetStruct* s) { s->In_Capture = 2000000; }},
      {"TriggerTSMatrixSize", [](NNSetStruct* s) { s->TriggerTSMatrixSize = 0; }},
      {"TriggerTSMatrixSize", [](NNSetStruct* s) { s->TriggerTSMatrixSize = 301; }},
      {"TriggerTSRadius", [](NNSetStruct* s) { s->TriggerTSRadius = -0.1; }},
      {"TriggerTSRadius", [](NNSetStruct* s) { s->TriggerTSRadius = 1.5; }},
      {"TriggerTSRadius", [](NNSetStruct* s) { s->TriggerTSRadius = 1e300; }},
      {"Normalization_NSamples", [](NNSetStruct* s) { s->Normalization_NSamples = -1; }},
      {"NChartPoint", [](NNSetStruct* s) { s->NChartPoint = 100000; }},
      {"OutRangeFrom", [](NNSetStruct* s) { s->OutRangeFrom = -1e160; }},
      {"OutRangeFrom = 100.5 above OutRangeTo = 100", [](NNSetStruct* s) { s->OutRangeFrom = 100.5, s->OutRangeTo = 100; }},
      {"OutRangeFrom = 5 above OutRangeTo = -5", [](NNSetStruct* s) { s->OutRangeFrom = 5, s->OutRangeTo = -5; }},
      {"SubEpochShow", [](NNSetStruct* s) { s->SubEpochShow = -1; }},
      {"Output", [](NNSetStruct* s) { s->Output.clear(); }},
      {"Output", [](NNSetStruct* s) { s->Output.resize(51); }},
      {"In_Points", [](NNSetStruct* s) { s->In_Points = 1001, s->In_Capture = 2000; }},
      {"layer", [](NNSetStruct* s) { s->NN.MLP.Struct[1] = 1000000000; }},
      {"layer", [](NNSetStruct* s) { s->NN.GRU.MLPr.Struct = {3, -2}; }},
      {"network", [](NNSetStruct* s) { s->NN.MLP.Struct = {4, 90000, 90000, 2}; }},
      {"network", [](NNSetStruct* s) { s->NN.MLP.Struct = {4, 3000, 200, 2}; }},
      // Twenty perceptrons each within bounds, together more than a message holds.
      {"network", [](NNSetStruct* s) { s->NN.LSTMMLP.LSTM.MLPi.Struct = s->NN.LSTMMLP.LSTM.MLPf.Struct = {4, 1000, 300, 2}; }},
      {"TriggerTSMatrix", [](NNSetStruct* s) { s->TriggerTSMatrix.emplace(301, std::vector<TradingSessionStruct>(1)); }},
      {"TriggerTSMatrix row", [](NNSetStruct* s) { s->TriggerTSMatrix.emplace(1, std::vector<TradingSessionStruct>(301)); }},
      {"Convergence history", [](NNSetStruct* s) { s->Convergence.emplace()["Average"].Error.resize(20002); }},
      {"In_PN", [](NNSetStruct* s) { s->In_PN.Chart_NormY.resize(1001); }},
      {"Output chart", [](NNSetStruct* s) { s->Output[0].Chart_T_DensityX.resize(1001); }},
      {"Description", [](NNSetStruct* s) { s->Description.assign(65537, 'x'); }},
      {"DataTrain", [](NNSetStruct* s) { s->DataTrain.resize(101, s->DataTrain[0]); }},
      {"MLP", [](NNSetStruct* s) { s->NN.MLP.Optimization.assign(257, 'x'); }},
      {"Info", [](NNSetStruct* s) { s->Info.emplace(1, NNSetInfoStruct{std::string(257, 'x'), "", 0}); }},
      {"DataTrain", [](NNSetStruct* s) { s->DataTrain[0].Symbol = "../NN"; }},
      {"TriggerInterval", [](NNSetStruct* s) { s->TriggerInterval.push_back({"eth/usdt", 0, 1}); }},
      {"Test", [](NNSetStruct* s) { s->Test.Symbol = ""; }},
  };
  for (const auto& [field, edit] : cases) {
    SCOPED_TRACE(field);
    NNSetStruct stored = Basic("MLP");
    // Shows that the set was valid before the edit, so the refusal below can only come from the
    // edited field.
    ASSERT_TRUE(stored.Validate().ok());
    ASSERT_TRUE(SaveNN(stored).ok());
    NNSetStruct edited = stored;
    edit(&edited);
    const Status v = edited.Validate();
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.message().find(field), std::string::npos) << v.message();
    // Taken before the merge is tried. EqualNN has to validate before it changes anything,
    // otherwise a refused set would come back half merged.
    const std::string before = Json(edited);
    LogCapture log;
    EXPECT_FALSE(EqualNN(&edited, &stored).ok());
    EXPECT_EQ(Json(edited), before) << "a refused set is left as sent";
    // SaveNN refuses by itself, so a caller that skips EqualNN can't store an oversized set
    // either. The load that follows confirms that the earlier record is still whole.
    EXPECT_FALSE(SaveNN(edited).ok());
    NNSetStruct back;
    ASSERT_TRUE(LoadNN("S", &back).ok());
    EXPECT_EQ(Json(back), Json(stored)) << "nothing stored changes";
  }
}

TEST_F(NNSetTest, ARadiusOrAnOutputRangeThatIsNotANumberIsRefused) {
  // NaN compares false with everything, so a check written only as "below the minimum or above the
  // maximum" would let it through. The infinities are tried on both sides.
  for (const double r : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // Pointers to members let one body run over three fields, nine combinations in all. The
    // message may name either end of the output range, hence the looser search below.
    for (double NNSetStruct::*field : {&NNSetStruct::TriggerTSRadius, &NNSetStruct::OutRangeFrom, &NNSetStruct::OutRangeTo}) {
      NNSetStruct s = Basic("MLP");
      s.*field = r;
      const Status v = s.Validate();
      ASSERT_FALSE(v.ok()) << r;
      EXPECT_TRUE(v.message().find("TriggerTSRadius") != std::string::npos ||
                  v.message().find("OutRange") != std::string::npos)
          << v.message();
    }
  }
}

TEST_F(NNSetTest, ValidateAdmitsWhatARunTakes) {
  NNSetStruct s = Basic("MLP");
  // Counts that no message and no allocation depends on are the user's.
  for (const int64_t epoch : {int64_t{-1}, int64_t{-1000000}, int64_t{1001}, int64_t{1} << 40}) {
    s.Epoch = epoch;
    EXPECT_TRUE(s.Validate().ok()) << epoch << ": " << s.Validate().message();
  }
  s.Normalization_NSamples = 1001;
  s.StatisticIn_NSamples = 1000001;
  EXPECT_TRUE(s.Validate().ok()) << s.Validate().message();
  // Together with the table above this brackets the bound on the output range: a magnitude of
  // 1e100 is admitted and 1e160 is refused.
  s.OutRangeFrom = -1e100;
  s.OutRangeTo = 1e100;
  EXPECT_TRUE(s.Validate().ok()) << s.Validate().message();
  s.OutRangeFrom = -100;
  s.OutRangeTo = 100;
  s.Epoch = 0;  // the run only searches the triggers
  s.SubEpochShow = 0;  // only the last lesson draws a point
  s.TriggerTSRadius = 0;
  EXPECT_TRUE(s.Validate().ok()) << s.Validate().message();
  // The upper ends are inclusive: radius 1, matrix size 300 and 1000 points pass here, while 1.5,
  // 301 and 1001 are refused above.
  s.TriggerTSRadius = 1;
  s.TriggerTSMatrixSize = 300;
  s.In_Points = 1000;
  s.In_Capture = 1000000;
  EXPECT_TRUE(s.Validate().ok()) << s.Validate().message();
}

// A name is used as a storage key and appears in log lines and messages, so it must be non-empty,
// at most 256 bytes of valid UTF-8 and free of line breaks. Spaces, Cyrillic, a no-break space and
// emoji are all allowed.
TEST(NNSetName, WhereANameEntersItIsOneLineOfBoundedUtf8) {
  for (const char* good : {"A", "2026-12-15 10:00", "Сеть №1", "a\u00a0b", "emoji \xf0\x9f\x98\x80"})
    EXPECT_TRUE(CheckNNSetName(good).ok()) << good;
  EXPECT_TRUE(CheckNNSetName(std::string(256, 'n')).ok());
  // The names are std::string and not const char*, because one contains a zero byte that would end
  // a C string early. The Unicode line separators U+2028 and U+2029 and the control U+0085 count
  // as control characters. The UTF-8 cases are a cut sequence, an overlong form, an encoded
  // surrogate and a byte that never occurs in UTF-8.
  const std::pair<std::string, const char*> bad[] = {
      {"", "length"},
      {std::string(257, 'n'), "length"},
      {std::string(1 << 20, 'n'), "length"},
      {"a\nforged", "control"},
      {"a\rb", "control"},
      {std::string("a\0b", 3), "control"},
      {"esc\x1b[31m", "control"},
      {"del\x7f", "control"},
      {"c1 \xc2\x85", "control"},
      {"line \xe2\x80\xa8", "control"},
      {"para \xe2\x80\xa9", "control"},
      {"broken \xc3", "UTF-8"},
      {"overlong \xc0\xaf", "UTF-8"},
      {"surrogate \xed\xa0\x80", "UTF-8"},
      {"\xff", "UTF-8"},
  };
  for (const auto& [name, why] : bad) {
    const Status st = CheckNNSetName(name);
    // Only the first 40 bytes are printed on a failure, since one of the names is a megabyte long.
    EXPECT_FALSE(st.ok()) << name.substr(0, 40);
    EXPECT_NE(st.message().find(why), std::string::npos) << st.message();
  }
}

// Every value of v a 9-byte double that is not a whole number.
void Fill(std::vector<double>* v, size_t n, std::mt19937_64* rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  v->resize(n);
  // A MessagePack double is a type byte and eight bytes of value, so n such values cost 9n bytes.
  // The small shift keeps the draws off whole numbers, which an encoder may write shorter.
  for (double& x : *v) x = u(*rng) + 1e-7;
}

// A perceptron's every array at its full size.
void Build(NN_MLP_Struct* m, std::mt19937_64* rng) {
  // Passes a copy, so that the argument isn't a reference to the very member SetStruct works on.
  // This call must come before A_len and N_len are read below, as they depend on the layers.
  m->SetStruct(std::vector<int64_t>(m->Struct));
  ASSERT_TRUE(m->InitWeightBias().ok());
  const size_t A = static_cast<size_t>(m->A_len), N = static_cast<size_t>(m->N_len), L = m->Struct.size();
  // Seven arrays of A_len values and, below, eight of N_len: 7 x 9 = 63 bytes for each weight and
  // 8 x 9 = 72 for each neuron. The weights therefore decide how wide a network still fits a
  // message.
  for (auto* v : {&m->A_W, &m->A_GradSum, &m->A_v, &m->A_m, &m->A_n, &m->A_GradSumPrev, &m->A_W_Old}) Fill(v, A, rng);
  for (auto* v : {&m->N_B, &m->N_Out, &m->N_Grad, &m->N_GradSum, &m->N_v, &m->N_m, &m->N_n, &m->N_GradSumPrev})
    Fill(v, N, rng);
  Fill(&m->UpdateWeightEMA, L, rng);
  m->Activation.assign(L, std::string(64, 'a'));
  for (auto* t : {&m->Name, &m->Optimization, &m->RateExpression, &m->BatchExpression}) t->assign(256, 'x');
}

}  // namespace

// A set as the page sends it to be saved, decoded within the values a set may carry.
struct LargestSave {
  std::string OldName;
  NNSetStruct NNSet;
};
ZENTROVA_RECORD(LargestSave, OldName, NNSet);
// Holds the decoding of this record to kNNMaxValues values, so the test below also proves that
// this limit is not too tight for the largest set.
ZENTROVA_MAX_VALUES(LargestSave, kNNMaxValues);

namespace {

// Every size Validate bounds at its bound, every value a full double, every text at its length:
// the set, grown as far as runs grow it, still travels as one GUI message.
TEST_F(NNSetTest, TheLargestAdmittedSetFitsOneGUIMessage) {
  std::mt19937_64 rng(3);
  NNSetStruct s = Basic("MLP");
  s.Name.assign(256, 'N');
  s.Description.assign(kNNMaxText, 'd');
  s.Status.assign(256, 's');
  s.TriggerAlgorithm.assign(256, 't');
  s.In_Points = kNNMaxPoints;
  s.In_Capture = kNNMaxCapture;
  s.In_Volume = s.In_Time = true;
  s.TriggerTSMatrixSize = kNNMaxMatrix;
  s.NChartPoint = s.Normalization_NSamples = kNNMaxCount;
  std::uniform_real_distribution<double> u(-100, 100);
  s.TriggerTSMatrix.emplace(kNNMaxMatrix, std::vector<TradingSessionStruct>(kNNMaxMatrix));
  // Four fractional doubles and the largest int64 take 9 bytes each, so the values of one cell
  // cost 45 bytes before any field names.
  for (auto& row : *s.TriggerTSMatrix)
    for (auto& c : row) c = {u(rng), u(rng), u(rng), u(rng), std::numeric_limits<int64_t>::max()};
  s.Output.resize(kNNMaxOutputGroups);
  for (OutputStruct& o : s.Output) {
    o.Prediction = true;
    for (auto* v : {&o.P_Px, &o.P_Py, &o.T_Px, &o.T_Py, &o.Chart_P_DensityY, &o.Chart_T_DensityY, &o.Chart_P_DensityX,
                    &o.Chart_T_DensityX, &o.Chart_P_NormY, &o.Chart_T_NormY, &o.Chart_P_NormX, &o.Chart_T_NormX})
      Fill(v, kNNMaxCount, &rng);
  }
  for (NormalizationStruct* c : {&s.In_PN, &s.In_VN, &s.In_TN})
    for (auto* v : {&c->Px, &c->Py, &c->Chart_DensityX, &c->Chart_DensityY, &c->Chart_NormX, &c->Chart_NormY})
      Fill(v, kNNMaxCount, &rng);
  auto& families = s.Convergence.emplace();
  // Eight families with distinct keys: the repeated letter differs, so no entry overwrites another
  // in the map.
  for (int f = 0; f < 8; ++f) Fill(&families[std::string(63, 'a' + f)].Error, 2 * kNNMaxConvergence, &rng);
  s.Info.emplace();
  // Pushed directly and not through InfoSend. There are only ten different names here, and
  // InfoSend would merge equal ones down to ten entries.
  for (int i = 0; i < 1000; ++i) s.Info->push_back({std::string(255, 'a') + std::to_string(i % 10), std::string(256, 'b'), 1.5});
  s.DataTrain.assign(kNNMaxRanges, {std::string(20, 'E'), std::numeric_limits<int64_t>::min(), -1});
  s.TriggerInterval = s.DataTrain;
  for (int i = 0; i < kNNMaxSymbols; ++i) s.VolumeBaseAvg[std::string(60, 'S') + std::to_string(1000 + i)] = 1.25;
  ASSERT_TRUE(s.Validate().ok()) << s.Validate().message();

  // The largest perceptron of a shape that the network's bound admits.
  auto largest = [&](auto shape) {
    int64_t lo = 1, hi = kNNMaxLayer;
    // Binary search for the largest admitted h, relying on Validate to refuse every width above
    // the first one it refuses. The midpoint is rounded up: with lo = 1 and hi = 2 it is 2, so the
    // range shrinks either way, whereas rounding down would give 1 and loop forever when 1 is
    // admitted. Width 1 is assumed to fit; the assertion after the call checks the result.
    while (lo < hi) {
      const int64_t mid = (lo + hi + 1) / 2;
      NNSetStruct t = s;
      shape(&t, mid);
      if (t.Validate().ok()) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  // Three input blocks of kNNMaxPoints each, and 6 outputs for each group because Prediction is
  // on. With both ends fixed the weight count grows linearly in h.
  auto wide = [](NNSetStruct* t, int64_t h) { t->NN.MLP.Struct = {3 * kNNMaxPoints, h, 2 * 3 * kNNMaxOutputGroups}; };
  // A recurrent kind: its step buffers grow with In_Points.
  auto recurrent = [](NNSetStruct* t, int64_t h) {
    // Each gate takes the step's 3 values and the h state values. For h = 10 that is four gates of
    // 13 x 10 = 130 weights, 520 together, so the count grows with the square of h.
    for (NN_MLP_Struct* g : {&t->NN.LSTM.MLPi, &t->NN.LSTM.MLPf, &t->NN.LSTM.MLPo, &t->NN.LSTM.MLPc}) g->Struct = {3 + h, h};
  };
  struct Shape {
    const char* what;
    std::function<void(NNSetStruct*, int64_t)> make;
  };
  const Shape shapes[] = {{"a wide perceptron", wide}, {"an LSTM", recurrent}};
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.what);
    const int64_t h = largest(sh.make);
    NNSetStruct t = s;
    sh.make(&t, h);
    ASSERT_TRUE(t.Validate().ok());
    NNSetStruct over = t;
    // One step wider must be refused, which shows that h really sits on the bound and the message
    // measured below is the largest case.
    sh.make(&over, h + 1);
    EXPECT_FALSE(over.Validate().ok());
    if (std::string(sh.what) == "an LSTM") {
      ASSERT_TRUE(t.NN.SetType("LSTM").ok());
      for (NN_MLP_Struct* g : {&t.NN.LSTM.MLPi, &t.NN.LSTM.MLPf, &t.NN.LSTM.MLPo, &t.NN.LSTM.MLPc}) Build(g, &rng);
      // The sizes of the LSTM are set before PreAllocateNN, which makes the step buffers that also
      // travel in the message.
      ASSERT_TRUE(t.NN.LSTM.SetInOut(3, h).ok());
      t.PreAllocateNN();
    } else {
      Build(&t.NN.MLP, &rng);
    }
    NNLoad_R_Struct msg;
    // Moves the set instead of copying its large arrays; t must not be used after this.
    msg.NNSet = std::move(t);
    std::string bytes;
    ASSERT_TRUE(EncodeMsgpack(msg, &bytes).ok());
    // Checked from both sides. Above the limit the page could not receive an admitted set; below
    // half of it the bounds would refuse networks that still fit.
    EXPECT_LT(bytes.size(), kGUIFrameMax) << bytes.size();
    EXPECT_GT(bytes.size(), kGUIFrameMax / 2) << "the bound leaves the page most of a message";
    // The page sends it back to be saved: a decode bounded by what a set may carry takes it.
    LargestSave back;
    const Status st = DecodeMsgpack(bytes, &back);
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

TEST_F(NNSetTest, RangeSymbolsReachFilesOnlyThroughTheNameCheck) {
  StoreCandles();
  NNSetStruct s = Basic("MLP");
  std::vector<BDPriceStruct> c;
  // Both ends of a range are inclusive: from kT - 60000 to kT two of the three stored candles are
  // returned.
  ASSERT_TRUE(s.LoadRange({"ETHUSDT", kT - 60000, kT}, &c).ok());
  EXPECT_EQ(c.size(), 2u);
  for (const char* bad : {"../NN", "..", "ETH/USDT", "/tmp/x", "eth", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(s.LoadRange({bad, 0, kT}, &c).ok());
    // c still holds two candles from the call above, so a refused load has to clear the caller's
    // vector and not just return an error.
    EXPECT_TRUE(c.empty());
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator("."))
    if (e.is_regular_file() && e.path().string().find("ETHUSDT") == std::string::npos &&
        e.path().extension() == ".db")
      ++files;
  EXPECT_EQ(files, 0u) << "no database file but the stored symbol's was made";
}

// A range names a candle file and what the exchange is asked for: only the exchange's symbols,
// and once its rules are stored only a listed pair.
TEST_F(NNSetTest, ValidateTakesOnlyTheExchangesSymbols) {
  NNSetStruct s = Basic("MLP");
  ASSERT_TRUE(s.Validate().ok());
  // Edits a copy, so each symbol is tried on the same valid set.
  auto with = [&](const std::string& symbol) {
    NNSetStruct e = s;
    e.DataTrain[0].Symbol = symbol;
    return e.Validate();
  };
  // Lower case, a space, a line break, a single letter, 21 letters and a non-ASCII letter. They
  // are refused by form alone, before any symbol rules are stored.
  for (const char* bad : {"eth", "ETH USDT", "ETH\nUSDT", "E", "ABCDEFGHIJKLMNOPQRSTU", "ÉTHUSDT"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(with(bad).ok());
  }
  EXPECT_TRUE(with("QQQQUSDT").ok()) << "a well-formed symbol before the rules are known";
  // From here on a well-formed symbol must also be listed, so the earlier check of QQQQUSDT has to
  // stay above this line.
  SetSymbolRules({{"ETHUSDT", SIStruct{}}});
  Status st = with("QQQQUSDT");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("QQQQUSDT"), std::string::npos) << st.message();
  EXPECT_TRUE(with("ETHUSDT").ok());
  NNSetStruct t = s;
  t.Test.Symbol = "BTCUSDT";
  EXPECT_FALSE(t.Validate().ok());
}

// Status and Info describe a run in progress. They are stored with the set but mean nothing once
// it is loaded again, so LoadNN drops them and keeps the weights.
TEST_F(NNSetTest, LoadClearsStatusAndInfoAndAMissingNameGivesAZeroSet) {
  NNSetStruct s = Basic("LSTM");
  s.Status = "Train";
  s.InfoSend("TrainProgress", "", 0.5);
  ASSERT_TRUE(SaveNN(s).ok());
  NNSetStruct back;
  ASSERT_TRUE(LoadNN("S", &back).ok());
  EXPECT_EQ(back.Status, "");
  EXPECT_FALSE(back.Info.has_value());
  EXPECT_EQ(back.NN.LSTM.MLPi.A_W, s.NN.LSTM.MLPi.A_W);
  LogCapture log;
  NNSetStruct none;
  // Gives the target something to lose: a failed load must overwrite it with a zero set, so no
  // caller goes on with old contents.
  none.Name = "x";
  EXPECT_FALSE(LoadNN("missing", &none).ok());
  EXPECT_TRUE(log.Contains("   Нет данных NN"));
  EXPECT_EQ(Json(none), Json(NNSetStruct()));
}

// An entry is identified by Name1 and Name2 together. Sending the same pair again changes the
// value in place, and a new pair is appended, so the positions of earlier entries never shift.
TEST_F(NNSetTest, InfoSendUpsertsByBothNames) {
  NNSetStruct s;
  s.InfoSend("TrainProgress", "", 0.1);
  s.InfoSend("TrainProgress", "", 0.2);
  ASSERT_EQ(s.Info->size(), 1u);
  EXPECT_EQ((*s.Info)[0].Data, 0.2);
  s.InfoSend("TrainProgress", "BTCUSDT", 0.3);
  s.InfoSend("GeneratorIn", "", 4);
  ASSERT_EQ(s.Info->size(), 3u);
  EXPECT_EQ((*s.Info)[1].Name2, "BTCUSDT");
  EXPECT_EQ((*s.Info)[0].Data, 0.2);
}

// A reset clears the results and draws new weights, but LessonCount and GapTarget are not part of
// what it clears. The best trigger index goes back to 0 because the matrix it pointed into is
// gone.
TEST_F(NNSetTest, ResetTrainKeepsLessonCountAndGapState) {
  RandomSeed(2);
  NNSetStruct s = Basic("GRUMLP");
  Train(&s);
  s.GapTarget = 0.02;
  s.TriggerTSBestBi = 3;
  const std::vector<double> w = s.NN.GRUMLP.MLP.A_W;
  ASSERT_TRUE(s.ResetTrain().ok());
  EXPECT_EQ(s.LessonCount, 77);
  EXPECT_EQ(s.GapTarget, 0.02);
  EXPECT_EQ(s.TriggerTSBestBi, 0);
  EXPECT_EQ(s.EpochCount, 0);
  EXPECT_FALSE(s.Convergence.has_value());
  EXPECT_NE(s.NN.GRUMLP.MLP.A_W, w);
}

// The copy is stored under the name with "_r" added and carries the elapsed time passed in.
// Neither may leak into the running set, which would otherwise continue under the copy's name.
TEST_F(NNSetTest, AutoSaveStoresACopyAndLeavesTheRunningSet) {
  NNSetStruct s = Basic("AEMLP");
  s.AutoSaveNN(5555);
  EXPECT_EQ(s.Name, "S");
  EXPECT_EQ(int64_t(s.TimeTrain), 0);
  NNSetStruct copy;
  ASSERT_TRUE(LoadNN("S_r", &copy).ok());
  EXPECT_EQ(copy.Name, "S_r");
  EXPECT_EQ(int64_t(copy.TimeTrain), 5555);
  EXPECT_EQ(copy.NN.AEMLP.MLPe.A_W, s.NN.AEMLP.MLPe.A_W);
}

// A set of every kind with training state: JSON -> MessagePack -> JSON gives the same text, and
// a second trip the same bytes.
TEST_F(NNSetTest, WholeSetTravelsJsonMsgpackJsonUnchanged) {
  RandomSeed(9);
  NNSetStruct s = Basic("MLP");
  // Fills the record of every kind in one set, so the round trip covers all of them and not just
  // the selected one.
  for (const char* k : kKinds) {
    ASSERT_TRUE(s.NN.SetType(k).ok());
    ASSERT_TRUE(s.InitDefault().ok());
  }
  s.In_Points = 4;
  // Optimiser state of a run in the middle of a batch.
  ASSERT_TRUE(s.NN.SetType("MLP").ok());
  // Batches of 3 and four lessons: the first batch is complete, so the optimiser has state, and
  // the fourth lesson leaves the second batch open. The two assertions below make sure that both
  // conditions really hold before the set is encoded.
  s.NN.MLP.BatchSize = 3;
  std::vector<double> out, target = {0.5, -0.5};
  for (int i = 0; i < 4; ++i) {
    const std::vector<double> in = {0.1 * i, 0.2, -0.3, 0.4};
    ASSERT_TRUE(s.NN.Train(in, {}, target, &out).ok());
  }
  ASSERT_FALSE(s.NN.MLP.A_v.empty());
  ASSERT_NE(s.NN.MLP.BatchCount, 0);
  ASSERT_TRUE(s.NN.SetType("LSTMMLP").ok());
  s.PreAllocateNN();
  Train(&s);
  s.InfoSend("TrainProgress", "", 0.25);
  s.VolumeBaseAvg["ETHUSDT"] = 123.5;
  s.In_PN.Px = {0, 0.1, 0.2, 0.3};
  s.Output[0].P_Px = {0, 1, 2, 3};
  // Values that a careless conversion loses: a negative zero, the smallest positive double and,
  // below, the lowest int64, whose magnitude doesn't fit a positive int64.
  s.NN.MLP.A_W[0] = -0.0;
  s.NN.MLP.A_W[1] = 5e-324;
  s.TimeTrain = std::numeric_limits<int64_t>::min();

  const std::string j1 = Json(s);
  NNSetStruct a;
  ASSERT_TRUE(DecodeJson(j1, &a).ok());
  std::string p1;
  ASSERT_TRUE(EncodeMsgpack(a, &p1).ok());
  NNSetStruct b;
  ASSERT_TRUE(DecodeMsgpack(p1, &b).ok());
  const std::string j2 = Json(b);
  // Compared inside EXPECT_TRUE, so that a mismatch doesn't print two complete sets.
  EXPECT_TRUE(j1 == j2);
  NNSetStruct c;
  ASSERT_TRUE(DecodeJson(j2, &c).ok());
  std::string p2;
  ASSERT_TRUE(EncodeMsgpack(c, &p2).ok());
  EXPECT_TRUE(p1 == p2);
  NNSetStruct d;
  ASSERT_TRUE(DecodeMsgpack(p2, &d).ok());
  EXPECT_TRUE(Json(d) == j2);
  // -0.0 equals 0.0 in a comparison, so the sign has to be asked for explicitly.
  EXPECT_TRUE(std::signbit(d.NN.MLP.A_W[0]));
}

}  // namespace

}  // namespace zentrova
