// The NN set record: defaults of a new set, the default network of every kind, the merge of an
// edited set with the stored one, renames, loading, progress, reset, validation, and the whole
// set through JSON and MessagePack.

#include "training/NN.h"

#include <cmath>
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

namespace zentrova {

namespace {

constexpr int64_t kT = 1'700'000'040'000;  // open time of the newest stored candle
constexpr int64_t kDay = 86400000;
const char* const kKinds[] = {"MLP", "GRU", "LSTM", "AEMLP", "GRUMLP", "LSTMMLP"};

class NNSetTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(s.NN.MLP.Struct, (std::vector<int64_t>{20, 50, 50, 50, 50, 50, 50, 2}));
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
  EXPECT_EQ(s.GapTarget, 0);
  EXPECT_EQ(s.TriggerBuy, 0);
  EXPECT_FALSE(s.Info.has_value());
  EXPECT_FALSE(s.TriggerTSMatrix.has_value());
  EXPECT_TRUE(s.Validate().ok()) << s.Validate().message();

  NNSetStruct back;
  ASSERT_TRUE(LoadNN("A", &back).ok());
  EXPECT_EQ(Json(back), Json(s));
  const std::string j = Json(s);
  EXPECT_NE(j.find("\"Info\":null"), std::string::npos);
  EXPECT_NE(j.find("\"TriggerTSMatrix\":null"), std::string::npos);
  EXPECT_NE(j.find("\"Convergence\":null"), std::string::npos);
  EXPECT_EQ(j.find("\"m\""), std::string::npos);
}

TEST_F(NNSetTest, WithoutEthCandlesNothingIsStored) {
  LogCapture log;
  NNSetStruct s = NNSetNew("A");
  EXPECT_EQ(s.Name, "A");
  EXPECT_TRUE(s.DataTrain.empty());
  EXPECT_FALSE(Stored("A"));
  EXPECT_TRUE(log.Contains("Старт. Создать НС с настройками по умолчанию "));
}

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
  s.NN.Type = "CNN";
  LogCapture log;
  EXPECT_EQ(s.InitDefault().message(), "NN Type");
  EXPECT_TRUE(log.Contains("ОШИБКА!!!"));
}

TEST_F(NNSetTest, KindSwitchAndBackKeepsTheFormerNetwork) {
  RandomSeed(3);
  NNSetStruct stored = Basic("MLP");
  const std::vector<double> weights = stored.NN.MLP.A_W;
  NNSetStruct edited = stored;
  ASSERT_TRUE(edited.NN.SetType("GRU").ok());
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

void Train(NNSetStruct* s) {
  s->EpochCount = 2.5;
  s->TimeTrain = 1234;
  s->LessonCount = 77;
  s->TriggerBuy = -10;
  s->TriggerSale = 12;
  s->Convergence.emplace()["Average"].Error = {1, 0.5};
  s->TriggerTSMatrix.emplace(1, std::vector<TradingSessionStruct>(1));
}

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
    RandomSeed(11);
    NNSetStruct stored = Basic("MLP");
    Train(&stored);
    NNSetStruct edited = stored;
    c.edit(&edited);
    EXPECT_TRUE(EqualNN(&edited, &stored).ok());
    int64_t nIn, nOut, a, b;
    ASSERT_TRUE(edited.Calc_NInNOut(&nIn, &nOut, &a, &b).ok());
    EXPECT_EQ(edited.NN.MLP.Struct.front(), nIn);
    EXPECT_EQ(edited.NN.MLP.Struct.back(), nOut);
    EXPECT_EQ(edited.NN.NIn, nIn);
    EXPECT_EQ(edited.NN.NOut, nOut);
    EXPECT_EQ(edited.LessonCount, 77);  // the last run's count stays either way
    if (c.reset) {
      EXPECT_NE(edited.NN.MLP.A_W, stored.NN.MLP.A_W);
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
  EXPECT_TRUE(EqualNN(&edited, &stored).ok());
  EXPECT_TRUE(stored.NN.LSTM.MLPi.Struct.empty());
  EXPECT_EQ(edited.NN.LSTM.MLPi.Struct, (std::vector<int64_t>{3, 2}));
}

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
  bad.NN.MLP.A_W[0] = std::numeric_limits<double>::quiet_NaN();
  LogCapture log;
  EXPECT_FALSE(SaveNN(bad, "New").ok());
  EXPECT_TRUE(Stored("New"));
  EXPECT_FALSE(Stored("Newer"));
}

TEST_F(NNSetTest, ValidateRefusesSizesThatWouldAllocateWithoutBound) {
  using Edit = void (*)(NNSetStruct*);
  const std::pair<const char*, Edit> cases[] = {
      {"In_Points", [](NNSetStruct* s) { s->In_Points = 1; }},
      {"In_Points", [](NNSetStruct* s) { s->In_Points = std::numeric_limits<int64_t>::max(); }},
      {"In_Capture", [](NNSetStruct* s) { s->In_Capture = s->In_Points; }},
      {"In_Capture", [](NNSetStruct* s) { s->In_Capture = 2000000; }},
      {"TriggerTSMatrixSize", [](NNSetStruct* s) { s->TriggerTSMatrixSize = 0; }},
      {"TriggerTSMatrixSize", [](NNSetStruct* s) { s->TriggerTSMatrixSize = 1001; }},
      {"Normalization_NSamples", [](NNSetStruct* s) { s->Normalization_NSamples = -1; }},
      {"NChartPoint", [](NNSetStruct* s) { s->NChartPoint = 100000; }},
      {"Epoch", [](NNSetStruct* s) { s->Epoch = 0; }},
      {"Output", [](NNSetStruct* s) { s->Output.clear(); }},
      {"layer", [](NNSetStruct* s) { s->NN.MLP.Struct[1] = 1000000000; }},
      {"layer", [](NNSetStruct* s) { s->NN.GRU.MLPr.Struct = {3, -2}; }},
      {"weights", [](NNSetStruct* s) { s->NN.MLP.Struct = {4, 90000, 90000, 2}; }},
      {"DataTrain", [](NNSetStruct* s) { s->DataTrain[0].Symbol = "../NN"; }},
      {"TriggerInterval", [](NNSetStruct* s) { s->TriggerInterval.push_back({"eth/usdt", 0, 1}); }},
      {"Test", [](NNSetStruct* s) { s->Test.Symbol = ""; }},
  };
  for (const auto& [field, edit] : cases) {
    SCOPED_TRACE(field);
    NNSetStruct stored = Basic("MLP");
    ASSERT_TRUE(stored.Validate().ok());
    ASSERT_TRUE(SaveNN(stored).ok());
    NNSetStruct edited = stored;
    edit(&edited);
    const Status v = edited.Validate();
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.message().find(field), std::string::npos) << v.message();
    const std::string before = Json(edited);
    LogCapture log;
    EXPECT_FALSE(EqualNN(&edited, &stored).ok());
    EXPECT_EQ(Json(edited), before) << "a refused set is left as sent";
    EXPECT_FALSE(SaveNN(edited).ok());
    NNSetStruct back;
    ASSERT_TRUE(LoadNN("S", &back).ok());
    EXPECT_EQ(Json(back), Json(stored)) << "nothing stored changes";
  }
}

TEST_F(NNSetTest, RangeSymbolsReachFilesOnlyThroughTheNameCheck) {
  StoreCandles();
  NNSetStruct s = Basic("MLP");
  std::vector<BDPriceStruct> c;
  ASSERT_TRUE(s.LoadRange({"ETHUSDT", kT - 60000, kT}, &c).ok());
  EXPECT_EQ(c.size(), 2u);
  for (const char* bad : {"../NN", "..", "ETH/USDT", "/tmp/x", "eth", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(s.LoadRange({bad, 0, kT}, &c).ok());
    EXPECT_TRUE(c.empty());
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator("."))
    if (e.is_regular_file() && e.path().string().find("ETHUSDT") == std::string::npos &&
        e.path().extension() == ".db")
      ++files;
  EXPECT_EQ(files, 0u) << "no database file but the stored symbol's was made";
}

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
  none.Name = "x";
  EXPECT_FALSE(LoadNN("missing", &none).ok());
  EXPECT_TRUE(log.Contains("   Нет данных NN"));
  EXPECT_EQ(Json(none), Json(NNSetStruct()));
}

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
  for (const char* k : kKinds) {
    ASSERT_TRUE(s.NN.SetType(k).ok());
    ASSERT_TRUE(s.InitDefault().ok());
  }
  s.In_Points = 4;
  // Optimiser state of a run in the middle of a batch.
  ASSERT_TRUE(s.NN.SetType("MLP").ok());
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
  EXPECT_TRUE(j1 == j2);
  NNSetStruct c;
  ASSERT_TRUE(DecodeJson(j2, &c).ok());
  std::string p2;
  ASSERT_TRUE(EncodeMsgpack(c, &p2).ok());
  EXPECT_TRUE(p1 == p2);
  NNSetStruct d;
  ASSERT_TRUE(DecodeMsgpack(p2, &d).ok());
  EXPECT_TRUE(Json(d) == j2);
  EXPECT_TRUE(std::signbit(d.NN.MLP.A_W[0]));
}

}  // namespace

}  // namespace zentrova
