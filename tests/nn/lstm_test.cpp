// LSTM kind: construction, reshaping checks, forward over steps, back-propagation through time
// against finite differences, batching, schedules, refused calls and record round trips.

#include "nn/NN_LSTM.h"

#include <random>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

using namespace nnkinds;

namespace {

std::vector<NN_MLP_Struct*> Gates(NN_LSTM_Struct& l) { return {&l.MLPi, &l.MLPf, &l.MLPo, &l.MLPc}; }

std::vector<ParamRef> Params(NN_LSTM_Struct& l) {
  std::vector<ParamRef> p;
  AddParams(l.MLPi, "i", &p);
  AddParams(l.MLPf, "f", &p);
  AddParams(l.MLPo, "o", &p);
  AddParams(l.MLPc, "c", &p);
  return p;
}

NN_LSTM_Struct Built(const std::vector<int64_t>& sizes, int64_t steps, uint64_t seed = 7) {
  RandomSeed(seed);
  NN_LSTM_Struct l = NewLSTM(sizes, "SGD", 0.01);
  EXPECT_TRUE(l.PreAllocate(steps).ok());
  return l;
}

}  // namespace

TEST(LSTM, NewLSTMBuildsFourGatesFromTheCopiedList) {
  std::vector<int64_t> sizes = {3, 7, 4};
  RandomSeed(1);
  NN_LSTM_Struct l = NewLSTM(sizes, "RMSProp", 0.003);
  EXPECT_EQ(sizes, (std::vector<int64_t>{3, 7, 4}));
  EXPECT_EQ(l.NIn, 3);
  EXPECT_EQ(l.NOut, 4);
  for (NN_MLP_Struct* m : Gates(l)) {
    EXPECT_EQ(m->Struct, (std::vector<int64_t>{7, 7, 4}));
    EXPECT_EQ(m->Optimization, "RMSProp");
    EXPECT_EQ(m->RateRMSProp, 0.003);
  }
  EXPECT_EQ(l.MLPi.Name, "LSTM A (Input Gate)");
  EXPECT_EQ(l.MLPf.Name, "LSTM B (Forget Gate)");
  EXPECT_EQ(l.MLPo.Name, "LSTM C (Output Gate)");
  EXPECT_EQ(l.MLPc.Name, "LSTM D (Candidate Cell State)");
  for (NN_MLP_Struct* m : {&l.MLPi, &l.MLPf, &l.MLPo})
    EXPECT_EQ(m->Activation, (std::vector<std::string>{"None", "LeakyReLU", "Sigmoid"}));
  EXPECT_EQ(l.MLPc.Activation, (std::vector<std::string>{"None", "LeakyReLU", "Tanh"}));
  EXPECT_EQ(l.InRangeFrom, -1);
  EXPECT_EQ(l.InRangeTo, 1);
  EXPECT_EQ(l.OutRangeFrom, -0.9);
  EXPECT_EQ(l.OutRangeTo, 0.9);
  EXPECT_TRUE(l.Check().ok());
}

TEST(LSTM, GradientsThroughTimeMatchFiniteDifferences) {
  ExpectRecurrentGradientsMatch<NN_LSTM_Struct>([](int64_t T) { return Built({2, 5, 3}, T, 21 + T); },
                                                [](NN_LSTM_Struct& l) { return Params(l); }, 200);
}

TEST(LSTM, SingleStepGivesTheForgetGateNoGradient) {
  NN_LSTM_Struct l = Built({2, 3}, 1);
  std::mt19937_64 rng(3);
  NNSteps seq = RandomSteps(rng, 1, 2);
  std::span<const double> y;
  ASSERT_TRUE(l.Forward(seq, &y).ok());
  std::vector<double> dh = {0.5, -0.25, 1.0};
  const std::vector<double> dh0 = dh;
  ASSERT_TRUE(l.Backward(dh).ok());
  for (double s : l.MLPf.A_GradSum) EXPECT_EQ(s, 0);
  for (double s : l.MLPf.N_GradSum) EXPECT_EQ(s, 0);
  // The output gate's output gradient is tanh(c_1) * dh, scaled by its sigmoid derivative.
  const int64_t first = l.MLPo.N_Li[1];
  for (int j = 0; j < 3; ++j) {
    const double o = l.Ot[0][j];
    EXPECT_DOUBLE_EQ(l.MLPo.N_GradSum[first + j], (std::tanh(l.Ct[1][j]) * dh0[j]) * ((1 - o) * o));
  }
}

TEST(LSTM, ZeroStepsGiveZeroOutputAndLeaveTheGradient) {
  NN_LSTM_Struct l = Built({2, 3}, 0);
  std::span<const double> y;
  ASSERT_TRUE(l.Forward({}, &y).ok());
  ASSERT_EQ(y.size(), 3u);
  for (double v : y) EXPECT_EQ(v, 0);
  std::vector<double> dh = {1, 2, 3};
  ASSERT_TRUE(l.Backward(dh).ok());
  EXPECT_EQ(dh, (std::vector<double>{1, 2, 3}));
}

TEST(LSTM, ForwardIsRepeatableAndStartsFromZeroState) {
  NN_LSTM_Struct l = Built({2, 4, 3}, 5);
  std::mt19937_64 rng(5);
  NNSteps a = RandomSteps(rng, 5, 2), b = RandomSteps(rng, 5, 2);
  std::span<const double> y;
  ASSERT_TRUE(l.Forward(a, &y).ok());
  std::vector<double> first(y.begin(), y.end());
  ASSERT_TRUE(l.Forward(b, &y).ok());
  ASSERT_TRUE(l.Forward(a, &y).ok());
  EXPECT_TRUE(SameBits(first, std::vector<double>(y.begin(), y.end())));
  EXPECT_EQ(y.data(), l.Ht[5].data());
}

TEST(LSTM, BatchSizeScalesAndDelaysTheUpdate) {
  std::mt19937_64 rng(9);
  NNSteps seq = RandomSteps(rng, 4, 2);
  std::vector<double> target = {0.3, -0.2, 0.1};
  for (int64_t batch : {-3, 0, 1}) {
    NN_LSTM_Struct l = Built({2, 3}, 4);
    l.BatchSize = batch;
    const auto w0 = l.MLPc.A_W;
    std::span<const double> y;
    ASSERT_TRUE(l.Train(seq, target, &y).ok());
    EXPECT_FALSE(SameBits(w0, l.MLPc.A_W)) << "batch " << batch;
  }
  NN_LSTM_Struct one = Built({2, 3}, 4);
  NN_LSTM_Struct four = Built({2, 3}, 4);
  four.BatchSize = 4;
  std::span<const double> y;
  ASSERT_TRUE(one.Forward(seq, &y).ok());
  std::vector<double> g1(3);
  ASSERT_TRUE(NN_MLP_Struct::OutGradInto(target, y, g1).ok());
  ASSERT_TRUE(one.Backward(g1).ok());
  const auto w0 = four.MLPf.A_W;
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  for (size_t i = 0; i < one.MLPf.A_GradSum.size(); ++i)
    EXPECT_NEAR(four.MLPf.A_GradSum[i], one.MLPf.A_GradSum[i] / 4, 1e-12);
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  EXPECT_EQ(four.BatchCount, 3);
  EXPECT_TRUE(SameBits(w0, four.MLPf.A_W));
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  EXPECT_EQ(four.BatchCount, 0);
  EXPECT_FALSE(SameBits(w0, four.MLPf.A_W));
  for (NN_MLP_Struct* m : Gates(four))
    for (double s : m->A_GradSum) EXPECT_EQ(s, 0);
}

TEST(LSTM, SchedulesFollowTheKindAndTheGates) {
  NN_LSTM_Struct l = Built({1, 2}, 1);
  l.BatchExpressionOn = true;
  l.BatchExpression = "2.5";
  EXPECT_EQ(l.SetBatchExpression(9), 3);
  l.BatchExpression = "Epochs * 2";
  EXPECT_EQ(l.SetBatchExpression(9), 0);
  EXPECT_EQ(l.BatchSize, 3);
  l.CheckBatchExpression();
  EXPECT_FALSE(l.BatchExpressionValid);
  for (NN_MLP_Struct* m : Gates(l)) {
    m->RateExpressionOn = true;
    m->RateExpression = "0.5 / Batch";
  }
  l.SetRateExpression(0);  // evaluated with Batch = 1
  for (NN_MLP_Struct* m : Gates(l)) EXPECT_EQ(m->RateSGD, 0.5);
}

TEST(LSTM, CheckNarrowsTheInputRange) {
  NN_LSTM_Struct l = Built({1, 2}, 1);
  ASSERT_TRUE(l.SetActivation({"None", "Sigmoid"}, {"None", "ReLU"}, {"None", "Sigmoid"}, {"None", "Tanh"}).ok());
  {
    LogCapture log;
    EXPECT_EQ(l.Check().message(), "Struct InRangeFrom");
    EXPECT_TRUE(log.Contains("Предупреждение!  Struct InRangeFrom"));
    EXPECT_FALSE(log.Contains("Struct InRangeTo"));
  }
  EXPECT_EQ(l.InRangeFrom, 0);
  EXPECT_EQ(l.InRangeTo, 1);
  NN_LSTM_Struct m = Built({1, 2}, 1);
  m.InRangeTo = 0.8;
  EXPECT_EQ(m.Check().message(), "Struct InRangeTo");
  EXPECT_EQ(m.InRangeTo, 1);
  EXPECT_EQ(m.InRangeFrom, -1);
}

TEST(LSTM, CheckReportsLayoutFaults) {
  struct Case {
    const char* name;
    std::function<void(NN_LSTM_Struct&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"first entries", [](NN_LSTM_Struct& l) { l.MLPc.Struct[0] = 9; }, "Struct 0"},
      {"last entries", [](NN_LSTM_Struct& l) { l.MLPo.Struct.back() = 9; }, "Struct -1"},
      {"NIn", [](NN_LSTM_Struct& l) { l.NIn = 5; }, "Struct NIn"},
      {"NOut", [](NN_LSTM_Struct& l) { l.NOut = 3; }, "Struct NOut"},
      {"empty", [](NN_LSTM_Struct& l) { l.MLPf.Struct.clear(); }, "Struct Empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NN_LSTM_Struct l = Built({1, 2}, 1);
    c.spoil(l);
    LogCapture log;
    EXPECT_EQ(l.Check().message(), c.error);
    EXPECT_TRUE(log.Contains(std::string("ОШИБКА!!!  ") + c.error));
  }
}

TEST(LSTM, CheckValueNNReportsAnyGate) {
  NN_LSTM_Struct l = Built({1, 2}, 1);
  EXPECT_TRUE(l.CheckValueNN().ok());
  l.MLPf.A_W[0] = INFINITY;  // the forget gate alone
  LogCapture log;
  EXPECT_EQ(l.CheckValueNN().message(), "Value NN invalid");
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Value NN invalid"));
}

TEST(LSTM, RefusesCallsItCannotServe) {
  std::mt19937_64 rng(1);
  std::span<const double> y;
  std::vector<double> target = {0.1, 0.2};
  {
    RandomSeed(2);
    NN_LSTM_Struct l = NewLSTM({1, 2}, "SGD", 0.1);
    EXPECT_EQ(l.Forward({}, &y).message(), "NN PreAllocate");
    EXPECT_EQ(l.Train(RandomSteps(rng, 3, 1), target, &y).message(), "NN PreAllocate");
  }
  NN_LSTM_Struct l = Built({1, 2}, 3);
  EXPECT_EQ(l.Forward(RandomSteps(rng, 2, 1), &y).message(), "NN Steps");
  EXPECT_EQ(l.Forward(RandomSteps(rng, 3, 3), &y).message(), "NN Step width");
  EXPECT_EQ(l.Train(RandomSteps(rng, 3, 1), std::vector<double>{0.1, 0.2, 0.3}, &y).message(), "NN Target");
  ASSERT_TRUE(l.SetInOut(2, 2).ok());
  l.SetStruct(l.MLPi.Struct, l.MLPf.Struct, l.MLPo.Struct, l.MLPc.Struct).IgnoreError();
  ASSERT_TRUE(l.ResetTrain().ok());
  EXPECT_EQ(l.Forward(RandomSteps(rng, 3, 2), &y).message(), "NN PreAllocate");
  ASSERT_TRUE(l.PreAllocate(3).ok());
  EXPECT_TRUE(l.Forward(RandomSteps(rng, 3, 2), &y).ok());
  NN_LSTM_Struct empty;
  EXPECT_EQ(empty.Forward({}, &y).message(), "NN Struct");
  EXPECT_EQ(NewLSTM({}, "SGD", 0.1).Check().message(), "Struct Empty");
}

TEST(LSTM, LearnsTheSignOfARunningSum) {
  RandomSeed(2024);
  NN_LSTM_Struct l = NewLSTM({1, 8, 2}, "Adam", 0.01);
  SignTask task(5, 1);
  ASSERT_TRUE(l.PreAllocate(task.steps).ok());
  auto forward = [&](const NNSteps& s, std::vector<double>* y) {
    std::span<const double> o;
    Status st = l.Forward(s, &o);
    y->assign(o.begin(), o.end());
    return st;
  };
  const double before = task.TestLoss(forward);
  std::span<const double> y;
  for (int i = 0; i < 8000; ++i) {
    task.Next();
    ASSERT_TRUE(l.Train(task.seq, task.target, &y).ok());
  }
  EXPECT_LT(task.TestLoss(forward), 0.05) << "before " << before;
}

TEST(LSTM, RecordRoundTripIsBitIdenticalAndTrainsOnAlike) {
  std::mt19937_64 rng(41);
  const int64_t T = 6;
  std::vector<NNSteps> seqs;
  std::vector<std::vector<double>> targets;
  for (int i = 0; i < 12; ++i) {
    seqs.push_back(RandomSteps(rng, T, 2));
    targets.push_back(RandomVector(rng, 3));
  }
  NN_LSTM_Struct l = Built({2, 4, 3}, T);
  l.BatchSize = 2;
  l.MLPo.Optimization = "Adam";
  l.MLPi.WeightDecay = 0.01;
  l.MLPc.ClipGradMaxNorm = 0.5;
  std::span<const double> y;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.Train(seqs[i], targets[i], &y).ok());
  for (int via = 0; via < 2; ++via) {
    NN_LSTM_Struct copy = via == 0 ? ThroughJson(l) : ThroughMsgpack(l);
    EXPECT_EQ(Pack(copy), Pack(l));
    NN_LSTM_Struct straight = l;
    ASSERT_TRUE(copy.PreAllocate(T).ok());
    for (int i = 5; i < 12; ++i) {
      std::span<const double> a, b;
      ASSERT_TRUE(straight.Train(seqs[i], targets[i], &a).ok());
      ASSERT_TRUE(copy.Train(seqs[i], targets[i], &b).ok());
      EXPECT_TRUE(SameBits({a.begin(), a.end()}, {b.begin(), b.end()}));
    }
    EXPECT_EQ(Pack(copy), Pack(straight));
  }
}

}  // namespace zentrova
