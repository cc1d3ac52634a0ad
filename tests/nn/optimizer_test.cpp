// The weight update: each optimiser's step, clipping, the change indicator, weight decay, and
// training to a loss threshold under every optimiser.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "nn/NN_MLP.h"
#include "nn/Random.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

using Vec = std::vector<double>;

// One input, one output, no hidden layer: one weight, one computing bias.
NN_MLP_Struct Tiny(const std::string& opt, double rate) {
  NN_MLP_Struct M = NewMLP({1, 1}, "Tanh", "Tanh", opt, rate);
  M.A_W = {1};
  M.N_B = {5, 1};
  return M;
}

TEST(Optimizer, SGDWorkedExample) {
  NN_MLP_Struct M = Tiny("SGD", 0.5);
  M.A_GradSum = {2};
  M.N_GradSum = {7, 2};
  M.WeightsUpdate();
  EXPECT_EQ(M.A_W[0], 0);
  EXPECT_EQ(M.N_B[1], 0);
  EXPECT_EQ(M.A_GradSum[0], 0);
  EXPECT_EQ(M.N_GradSum[1], 0);
  EXPECT_EQ(M.N_B[0], 5) << "the input layer's bias is never touched";
  EXPECT_EQ(M.N_GradSum[0], 7);
  EXPECT_EQ(M.CounterWeightChanges, 2);
}

TEST(Optimizer, AdamWorkedExample) {
  NN_MLP_Struct M = Tiny("Adam", 1);
  M.AdamBeta_1 = 0.5;
  M.AdamBeta_2 = 0.5;
  M.AdamEpsilon = 0;
  M.A_GradSum = {2};
  M.WeightsUpdate();
  EXPECT_EQ(M.A_m[0], 1);
  EXPECT_EQ(M.A_v[0], 2);
  EXPECT_EQ(M.A_W[0], 0) << "moved by exactly 1";
}

TEST(Optimizer, NesterovWorkedExample) {
  NN_MLP_Struct M = Tiny("Nesterov", 1);
  M.MomentumNesterov = 0.5;
  M.A_GradSum = {1};
  M.WeightsUpdate();
  EXPECT_EQ(M.A_v[0], 1);
  EXPECT_EQ(M.A_W[0], 1 - 1.5);
}

TEST(Optimizer, MomentumBothForms) {
  // Fused kernel form: v = fma(v, mu, g), p = fma(-rate, v, p).
  NN_MLP_Struct M = Tiny("Momentum", 0.25);
  M.MomentumMomentum = 0.5;
  M.A_v = {1};
  M.A_GradSum = {2};
  M.WeightsUpdate();
  EXPECT_EQ(M.A_v[0], 2.5);
  EXPECT_EQ(M.A_W[0], 0.375);
  EXPECT_EQ(M.A_GradSum[0], 0);

  // "Momentum_Original" rounds each product: with values where fusing differs.
  const double v0 = 1 + 0x1p-30, mu = 1 + 0x1p-30, g = -1;
  NN_MLP_Struct O = Tiny("Momentum_Original", 0);
  O.Optimization = "Momentum_Original";
  O.RateMomentum = 0;
  O.MomentumMomentum = mu;
  O.A_v = {v0};
  O.A_GradSum = {g};
  O.WeightsUpdate();
  volatile double prod = v0 * mu;
  EXPECT_EQ(O.A_v[0], prod + g);
  EXPECT_NE(O.A_v[0], std::fma(v0, mu, g));
}

TEST(Optimizer, RMSPropAndAdanFirstStep) {
  NN_MLP_Struct R = Tiny("RMSProp", 0.1);
  R.A_GradSum = {2};
  R.WeightsUpdate();
  const double v = 2 * 2 * (1 - 0.999) + 0 * 0.999;
  EXPECT_EQ(R.A_v[0], v);
  EXPECT_EQ(R.A_W[0], 1 - (2 * 0.1) / (std::sqrt(v) + 1e-8));

  // Adan at its first update sees q = 0, so d = g; afterwards q holds g.
  NN_MLP_Struct A = Tiny("Adan", 0.5);
  A.A_GradSum = {2};
  A.WeightsUpdate();
  const double b1 = 0.98, b2 = 0.92, b3 = 0.99;
  const double m = (1 - b1) * 2, vv = 2 * (1 - b2), e = 2 * b2 + 2, n = e * e * (1 - b3);
  EXPECT_EQ(A.A_m[0], m);
  EXPECT_EQ(A.A_v[0], vv);
  EXPECT_EQ(A.A_n[0], n);
  EXPECT_EQ(A.A_GradSumPrev[0], 2);
  const double c1 = 1 - b1, c2 = 1 - b2, c3 = 1 - b3;
  EXPECT_EQ(A.A_W[0], 1 - ((vv / c2 * b2 + m / c1) * 0.5) / (std::sqrt(n / c3) + 1e-6));
  // Second update: d = g - q.
  A.A_GradSum = {3};
  A.WeightsUpdate();
  EXPECT_EQ(A.A_v[0], vv * b2 + (3 - 2) * (1 - b2));
  EXPECT_EQ(A.A_GradSumPrev[0], 3);
}

TEST(Optimizer, SetOptimizationAndUnknownNames) {
  NN_MLP_Struct M = Tiny("SGD", 0.5);
  M.SetOptimization("Adam", 0.125);
  EXPECT_EQ(M.Optimization, "Adam");
  EXPECT_EQ(M.RateAdam, 0.125);
  const NN_MLP_Struct before = M;
  LogCapture log;
  M.SetOptimization("Momentum_Original", 9);
  EXPECT_EQ(M.Optimization, "Momentum_Original");
  EXPECT_EQ(M.RateMomentum, before.RateMomentum);
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Алгоритмы оптимизации неопределен"));

  // A name outside the table moves nothing, lets the sums grow and still counts the update.
  M.SetOptimization("Lion", 1);
  M.WeightDecay = 0.01;
  M.A_GradSum = {1};
  M.WeightsUpdate();
  M.A_GradSum[0] += 1;
  M.WeightsUpdate();
  EXPECT_EQ(M.A_W, before.A_W);
  EXPECT_EQ(M.N_B, before.N_B);
  EXPECT_EQ(M.A_GradSum[0], 2);
  EXPECT_EQ(M.CounterWeightChanges, before.CounterWeightChanges + 2);
}

TEST(Optimizer, ClippingWorkedExample) {
  NN_MLP_Struct M = NewMLP({2, 2}, "Tanh", "Tanh", "SGD", 0);
  M.ClipGradMaxNorm = 1;
  M.N_GradSum = {0, 0, 3, 0};
  M.A_GradSum = {0, 4, 0, 0};
  M.ClippingGradient();
  EXPECT_DOUBLE_EQ(M.N_GradSum[2], 0.6);
  EXPECT_DOUBLE_EQ(M.A_GradSum[1], 0.8);
  EXPECT_DOUBLE_EQ(M.ClipGradLoadEMA, 0.001);

  // Under the threshold the sums stay, the load still moves.
  M.N_GradSum = {0, 0, 0.3, 0};
  M.A_GradSum = {0, 0.4, 0, 0};
  M.ClipGradLoadEMA = 0;
  M.ClippingGradient();
  EXPECT_EQ(M.N_GradSum[2], 0.3);
  EXPECT_EQ(M.A_GradSum[1], 0.4);
  EXPECT_GT(M.ClipGradLoadEMA, 0);

  // Off: neither the sums nor the load change.
  M.ClipGradMaxNorm = 0;
  M.N_GradSum = {0, 0, 30, 0};
  M.ClipGradLoadEMA = 0.5;
  M.ClippingGradient();
  EXPECT_EQ(M.N_GradSum[2], 30);
  EXPECT_EQ(M.ClipGradLoadEMA, 0.5);
}

// A smoothing length of 0 would make the factor 2/0 infinite and the EMAs NaN for good.
TEST(Optimizer, ZeroEmaSizesStayFinite) {
  NN_MLP_Struct M = NewMLP({2, 3, 1}, "Tanh", "Tanh", "SGD", 0.1);
  M.ClipGradMaxNorm = 1;
  M.ClipGradLoadEMA_Size = 0;
  M.UpdateWeightEMA_Size = 0;
  M.UpdateWeightEMA_iCheck = 1 + 1;
  Vec o;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(M.Train(Vec{0.5, -0.5}, Vec{0.7}, &o).ok());
  EXPECT_TRUE(std::isfinite(M.ClipGradLoadEMA));
  EXPECT_GT(M.ClipGradLoadEMA, 0);
  for (double e : M.UpdateWeightEMA) EXPECT_TRUE(std::isfinite(e));
  EXPECT_GT(M.UpdateWeightEMA[1], 0);
  EXPECT_TRUE(M.CheckValueNN().ok());
}

// With P = 100, over counters 2 to 250: copies at 100 and 200, samples at 101 and 201 only.
TEST(Optimizer, ChangeIndicatorSchedule) {
  NN_MLP_Struct M = NewMLP({2, 3, 2}, "Tanh", "Tanh", "SGD", 0.01);
  M.CounterWeightChanges = 2;
  std::vector<int64_t> copies, samples;
  for (int64_t c = 2; c <= 250; ++c) {
    ASSERT_EQ(M.CounterWeightChanges, c);
    const Vec oldCopy = M.A_W_Old, ema = M.UpdateWeightEMA, w = M.A_W;
    for (size_t i = 0; i < M.A_GradSum.size(); ++i) M.A_GradSum[i] = 0.01 * static_cast<double>(i + 1);
    M.WeightsUpdate();
    if (M.A_W_Old != oldCopy) {
      copies.push_back(c);
      EXPECT_EQ(M.A_W_Old, w) << "the snapshot holds the weights before step " << c;
    }
    if (M.UpdateWeightEMA != ema) samples.push_back(c);
    EXPECT_EQ(M.UpdateWeightEMA[0], 0);
  }
  EXPECT_EQ(copies, (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(samples, (std::vector<int64_t>{101, 201}));
  // The sample is the relative change of one step: k = 2/100 of it.
  EXPECT_GT(M.UpdateWeightEMA[1], 0);
  EXPECT_LT(M.UpdateWeightEMA[1], 0.01);
}

// The first sample after initialisation falls at counter 1, before any snapshot: against the
// zeros of the old copy it would be the weights' norm times 1e8. It is skipped.
TEST(Optimizer, FirstIndicatorSampleWithoutSnapshotIsSkipped) {
  NN_MLP_Struct M = NewMLP({2, 3, 2}, "Tanh", "Tanh", "SGD", 0.01);
  M.UpdateWeightEMA_iCheck = 3;
  ASSERT_EQ(M.CounterWeightChanges, 1);
  M.A_GradSum.assign(M.A_GradSum.size(), 0.5);
  M.WeightsUpdate();  // counter 1: would sample against zeros
  EXPECT_EQ(M.UpdateWeightEMA, Vec(3, 0.0));
  M.WeightsUpdate();  // 2: nothing
  M.A_GradSum.assign(M.A_GradSum.size(), 0.5);
  M.WeightsUpdate();  // 3: snapshot
  EXPECT_EQ(M.UpdateWeightEMA, Vec(3, 0.0));
  M.A_GradSum.assign(M.A_GradSum.size(), 0.5);
  M.WeightsUpdate();  // 4: a real sample
  EXPECT_GT(M.UpdateWeightEMA[1], 0);
  EXPECT_LT(M.UpdateWeightEMA[1], 1);
}

TEST(Optimizer, WeightDecayAfterTheStep) {
  NN_MLP_Struct M = NewMLP({2, 2}, "Tanh", "Tanh", "SGD", 0.1);
  M.WeightDecay = 0.01;
  M.A_W = {1, 2, 3, 4};
  M.N_B = {0, 0, 1, 1};
  M.A_GradSum = {1, 0, 0, 0};
  M.N_GradSum = {0, 0, 1, 0};
  M.WeightsUpdate();
  const double f = 1 - 0.1 * 0.01;
  EXPECT_EQ(M.A_W[0], (1 - 1 * 0.1) * f);
  EXPECT_EQ(M.A_W[3], 4 * f);
  EXPECT_EQ(M.N_B[2], 1 - 0.1);
  EXPECT_EQ(M.N_B[3], 1);
}

struct Sample {
  Vec x, t;
};

double MeanLoss(NN_MLP_Struct& M, const std::vector<Sample>& data) {
  double s = 0;
  Vec o;
  for (const Sample& d : data) {
    EXPECT_TRUE(M.Forward(d.x, &o).ok());
    for (size_t i = 0; i < d.t.size(); ++i) s += (o[i] - d.t[i]) * (o[i] - d.t[i]);
  }
  return s / static_cast<double>(data.size());
}

// Trains until the mean loss is under the threshold; returns the epochs taken, or -1.
int TrainTo(NN_MLP_Struct& M, const std::vector<Sample>& data, double threshold, int maxEpochs) {
  Vec o;
  for (int e = 1; e <= maxEpochs; ++e) {
    for (const Sample& d : data) EXPECT_TRUE(M.Train(d.x, d.t, &o).ok());
    if (e % 10 == 0 && MeanLoss(M, data) < threshold) return e;
  }
  return -1;
}

struct OptCase {
  const char* name;
  double rate;
};
const OptCase kOptimizers[] = {{"SGD", 0.05},    {"Momentum", 0.05}, {"Nesterov", 0.05},
                               {"RMSProp", 0.003}, {"Adam", 0.005},    {"Adan", 0.005}};

TEST(Optimizer, XorUnderEveryOptimizer) {
  const std::vector<Sample> xorData{{{0, 0}, {-0.8}}, {{0, 1}, {0.8}}, {{1, 0}, {0.8}}, {{1, 1}, {-0.8}}};
  for (const OptCase& c : kOptimizers) {
    RandomSeed(2024);
    NN_MLP_Struct M = NewMLP({2, 8, 1}, "LeakyReLU", "Tanh", c.name, c.rate);
    const int epochs = TrainTo(M, xorData, 0.01, 20000);
    EXPECT_GT(epochs, 0) << c.name << " final loss " << MeanLoss(M, xorData);
    EXPECT_TRUE(M.CheckValueNN().ok());
  }
}

TEST(Optimizer, SineFitUnderEveryOptimizer) {
  std::vector<Sample> sine;
  for (int i = 0; i < 40; ++i) {
    const double x = -1 + 2.0 * i / 39;
    sine.push_back({{x}, {0.8 * std::sin(M_PI * x)}});
  }
  for (const OptCase& c : kOptimizers) {
    RandomSeed(7);
    NN_MLP_Struct M = NewMLP({1, 16, 16, 1}, "LeakyReLU", "Tanh", c.name, c.rate);
    const int epochs = TrainTo(M, sine, 0.005, 10000);
    EXPECT_GT(epochs, 0) << c.name << " final loss " << MeanLoss(M, sine);
  }
}

}  // namespace

}  // namespace zentrova
