// LSTM kind on its own: construction, the passes of its gates, schedules, layout checks, refused
// calls and reshaping. What it shares with the other recurrent kind: recurrent_test.cpp.

#include "nn/NN_LSTM.h"

#include <random>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

using namespace nnkinds;

namespace {

// Input, forget, output and candidate part, in the order SetStruct takes their lists. The pointers
// lead into l and end with it.
std::vector<NN_MLP_Struct*> Gates(NN_LSTM_Struct& l) { return {&l.MLPi, &l.MLPf, &l.MLPo, &l.MLPc}; }

// Reseeds on every call, so a test's weights don't depend on which tests ran before it.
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
  // The caller's list must come back unchanged, although the gates need a different first entry.
  EXPECT_EQ(sizes, (std::vector<int64_t>{3, 7, 4}));
  EXPECT_EQ(l.NIn, 3);
  EXPECT_EQ(l.NOut, 4);
  for (NN_MLP_Struct* m : Gates(l)) {
    // The first 7 is 3 inputs + 4 fed-back outputs; the second 7 is the hidden layer from the
    // list. They are equal here by coincidence of the numbers.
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
  // The three gates end in Sigmoid because they act as factors between 0 and 1. The candidate ends
  // in Tanh so that it can also lower the cell state.
  EXPECT_EQ(l.MLPc.Activation, (std::vector<std::string>{"None", "LeakyReLU", "Tanh"}));
  EXPECT_EQ(l.InRangeFrom, -1);
  EXPECT_EQ(l.InRangeTo, 1);
  EXPECT_EQ(l.OutRangeFrom, -0.9);
  EXPECT_EQ(l.OutRangeTo, 0.9);
  EXPECT_TRUE(l.Check().ok());
}

TEST(LSTM, SingleStepGivesTheForgetGateNoGradient) {
  NN_LSTM_Struct l = Built({2, 3}, 1);
  std::mt19937_64 rng(3);
  NNSteps seq = RandomSteps(rng, 1, 2);
  std::span<const double> y;
  ASSERT_TRUE(l.Forward(seq, &y).ok());
  std::vector<double> dh = {0.5, -0.25, 1.0};
  // The expected values below are computed from this copy, so they hold even if Backward writes
  // into the buffer it was given.
  const std::vector<double> dh0 = dh;
  ASSERT_TRUE(l.Backward(dh).ok());
  // The forget gate scales the cell state from before the step. At the first step that state is
  // zero, so nothing the gate does can change the output and its gradient must be exactly 0.
  for (double s : l.MLPf.A_GradSum) EXPECT_EQ(s, 0);
  for (double s : l.MLPf.N_GradSum) EXPECT_EQ(s, 0);
  // The output gate's output gradient is tanh(c_1) * dh, scaled by its sigmoid derivative.
  const int64_t first = l.MLPo.N_Li[1];
  for (int j = 0; j < 3; ++j) {
    // The two arrays are offset by one: Ot[0] belongs to the first step, while the cell state
    // after that step is Ct[1], since Ct[0] holds the state before it.
    const double o = l.Ot[0][j];
    EXPECT_DOUBLE_EQ(l.MLPo.N_GradSum[first + j], (std::tanh(l.Ct[1][j]) * dh0[j]) * ((1 - o) * o));
  }
}

TEST(LSTM, SchedulesFollowTheKindAndTheGates) {
  NN_LSTM_Struct l = Built({1, 2}, 1);
  l.BatchExpressionOn = true;
  l.BatchExpression = "2.5";
  // A fractional result is turned into a whole size, 2.5 into 3.
  EXPECT_EQ(l.SetBatchExpression(9), 3);
  l.BatchExpression = "Epochs * 2";
  // An expression that can't be used yields 0 as the return value but leaves the size at the last
  // good 3, so a bad edit doesn't switch batching off.
  EXPECT_EQ(l.SetBatchExpression(9), 0);
  EXPECT_EQ(l.BatchSize, 3);
  l.CheckBatchExpression();
  EXPECT_FALSE(l.BatchExpressionValid);
  // The rate schedule is kept per gate, so it has to be switched on in all four. Passing 0 counts
  // as batch 1, which gives 0.5 / 1 = 0.5 instead of a division by zero.
  for (NN_MLP_Struct* m : Gates(l)) {
    m->RateExpressionOn = true;
    m->RateExpression = "0.5 / Batch";
  }
  l.SetRateExpression(0);  // evaluated with Batch = 1
  for (NN_MLP_Struct* m : Gates(l)) EXPECT_EQ(m->RateSGD, 0.5);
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
    // A good record has gate lists of {3, 2} here, so the 9s used as damage make one gate disagree
    // with the others.
    NN_LSTM_Struct l = Built({1, 2}, 1);
    c.spoil(l);
    LogCapture log;
    EXPECT_EQ(l.Check().message(), c.error);
    EXPECT_TRUE(log.Contains(std::string("ОШИБКА!!!  ") + c.error));
  }
}

TEST(LSTM, RefusesCallsItCannotServe) {
  std::mt19937_64 rng(1);
  std::span<const double> y;
  std::vector<double> target = {0.1, 0.2};
  {
    RandomSeed(2);
    NN_LSTM_Struct l = NewLSTM({1, 2}, "SGD", 0.1);
    // Allocation is checked first: an empty sequence isn't let through as zero steps matching zero
    // buffers.
    EXPECT_EQ(l.Forward({}, &y).message(), "NN PreAllocate");
    EXPECT_EQ(l.Train(RandomSteps(rng, 3, 1), target, &y).message(), "NN PreAllocate");
  }
  NN_LSTM_Struct l = Built({1, 2}, 3);
  EXPECT_EQ(l.Forward(RandomSteps(rng, 2, 1), &y).message(), "NN Steps");
  EXPECT_EQ(l.Forward(RandomSteps(rng, 3, 3), &y).message(), "NN Step width");
  EXPECT_EQ(l.Train(RandomSteps(rng, 3, 1), std::vector<double>{0.1, 0.2, 0.3}, &y).message(), "NN Target");
  ASSERT_TRUE(l.SetInOut(2, 2).ok());
  l.SetStruct(l.MLPi.Struct, l.MLPf.Struct, l.MLPo.Struct, l.MLPc.Struct).IgnoreError();
  // After the resize the old buffers for three steps no longer count. The next Forward has the
  // right number and width of steps and is still refused until PreAllocate runs again.
  ASSERT_TRUE(l.ResetTrain().ok());
  EXPECT_EQ(l.Forward(RandomSteps(rng, 3, 2), &y).message(), "NN PreAllocate");
  ASSERT_TRUE(l.PreAllocate(3).ok());
  EXPECT_TRUE(l.Forward(RandomSteps(rng, 3, 2), &y).ok());
  // With no layers at all the layout error comes before the one about allocation.
  NN_LSTM_Struct empty;
  EXPECT_EQ(empty.Forward({}, &y).message(), "NN Struct");
  EXPECT_EQ(NewLSTM({}, "SGD", 0.1).Check().message(), "Struct Empty");
}

}  // namespace zentrova
