// The perceptron: layout, initialisation, forward and backward passes, the lesson, the value
// check, and the refusals that keep every pass within its arrays.

#include "nn/NN_MLP.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

using Vec = std::vector<double>;

TEST(MLP, LayoutOfThreeFourTwo) {
  NN_MLP_Struct M = NewMLP({3, 4, 2}, "ReLU", "Sigmoid", "Momentum", 0.01);
  // Weights lie between neighbouring layers, 3 * 4 + 4 * 2 = 20; neurons include the input layer,
  // 3 + 4 + 2 = 9.
  EXPECT_EQ(M.A_len, 20);
  EXPECT_EQ(M.N_len, 9);
  // The index tables hold the start of a layer and, as a last entry, the total length. Layer 1
  // thus occupies neurons 3 to 6, and the weights into the output layer are 12 to 19.
  EXPECT_EQ(M.N_Li, (std::vector<int64_t>{0, 3, 7, 9}));
  EXPECT_EQ(M.A_Li, (std::vector<int64_t>{0, 12, 20}));
  EXPECT_EQ(M.Activation, (std::vector<std::string>{"None", "ReLU", "Sigmoid"}));
  EXPECT_EQ(M.NIn, 3);
  EXPECT_EQ(M.NOut, 2);
  // The input range follows the hidden activation (ReLU, 0 to 1) and the output range the output
  // activation (Sigmoid, 0.1 to 0.9).
  EXPECT_EQ(M.InRangeFrom, 0);
  EXPECT_EQ(M.InRangeTo, 1);
  EXPECT_EQ(M.OutRangeFrom, 0.1);
  EXPECT_EQ(M.OutRangeTo, 0.9);
  // The bounds depend on the activation a layer feeds. For ReLU it is sqrt(6 / 3) from the 3
  // incoming neurons, for Sigmoid sqrt(6 / (4 + 2)) = 1 from both sides of the weights.
  const double l1 = std::sqrt(2.0), l2 = 1.0;
  for (int64_t i = 0; i < 12; ++i) {
    EXPECT_GE(M.A_W[i], -l1);
    EXPECT_LT(M.A_W[i], l1);
  }
  for (int64_t i = 12; i < 20; ++i) {
    EXPECT_GE(M.A_W[i], -l2);
    EXPECT_LT(M.A_W[i], l2);
  }
  for (double b : M.N_B) EXPECT_EQ(b, 0.01);
  for (const Vec* v : {&M.A_GradSum, &M.A_v, &M.A_m, &M.A_n, &M.A_GradSumPrev, &M.A_W_Old}) EXPECT_EQ(*v, Vec(20, 0.0));
  for (const Vec* v : {&M.N_Out, &M.N_Grad, &M.N_GradSum, &M.N_v, &M.N_m, &M.N_n, &M.N_GradSumPrev})
    EXPECT_EQ(*v, Vec(9, 0.0));
  // One average per layer, input layer included, hence 3 and not 2.
  EXPECT_EQ(M.UpdateWeightEMA, Vec(3, 0.0));
  EXPECT_EQ(M.Optimization, "Momentum");
  EXPECT_EQ(M.RateMomentum, 0.01);

  // The weight from input 2 into hidden neuron 1 is A_W[1*3 + 2]: only that one moves the
  // hidden neuron's pre-activation when input 2 changes.
  M.ActivationRange.clear();
  M.Activation = {"None", "LeakyReLU", "LeakyReLU"};
  M.LeakyReLU_k = 1;  // linear
  M.A_W.assign(20, 0.0);
  M.A_W[1 * 3 + 2] = 0.5;
  Vec out;
  ASSERT_TRUE(M.Forward(Vec{0, 0, 4}, &out).ok());
  // Hidden neurons start at index 3, so this is hidden neuron 1: bias 0.01 plus 0.5 * 4. Its
  // neighbour at index 3 has zero weights and shows the bare bias.
  EXPECT_EQ(M.N_Out[3 + 1], 0.01 + 2.0);
  EXPECT_EQ(M.N_Out[3 + 0], 0.01);
}

TEST(MLP, DefaultsAndRangeTable) {
  const NN_MLP_Struct M = InitNN();
  EXPECT_EQ(M.Name, "MLP");
  EXPECT_TRUE(M.Struct.empty());
  EXPECT_EQ(M.MomentumMomentum, 0.1);
  EXPECT_EQ(M.MomentumNesterov, 0.1);
  EXPECT_EQ(M.RateSGD, 0.001);
  EXPECT_EQ(M.RateNesterov, 0.01);
  EXPECT_EQ(M.RateRMSProp, 0.00005);
  EXPECT_EQ(M.RateAdam, 0.0002);
  EXPECT_EQ(M.RateAdan, 0.0002);
  EXPECT_EQ(M.LeakyReLU_k, 0.01);
  EXPECT_EQ(M.ELU_k, 1);
  EXPECT_EQ(M.CounterWeightChanges, 1);
  EXPECT_EQ(M.RMSPropBeta, 0.999);
  EXPECT_EQ(M.RMSPropEpsilon, 1e-8);
  EXPECT_EQ(M.AdamBeta_1, 0.9);
  EXPECT_EQ(M.AdamBeta_2, 0.999);
  EXPECT_EQ(M.AdamEpsilon, 1e-8);
  EXPECT_EQ(M.AdanBeta_1, 0.98);
  EXPECT_EQ(M.AdanBeta_2, 0.92);
  EXPECT_EQ(M.AdanBeta_3, 0.99);
  EXPECT_EQ(M.AdanEpsilon, 1e-6);
  EXPECT_EQ(M.InitBias, 0.01);
  EXPECT_EQ(M.ClipGradMaxNorm, 0);
  EXPECT_EQ(M.ClipGradLoadEMA_Size, 10000);
  EXPECT_EQ(M.UpdateWeightEMA_Size, 100);
  EXPECT_EQ(M.UpdateWeightEMA_iCheck, 100);
  EXPECT_EQ(M.BatchSize, 0);
  using R = std::map<std::string, double>;
  EXPECT_EQ(M.ActivationRange.at("Sigmoid"), (R{{"InFrom", -1}, {"InTo", 1}, {"OutFrom", 0.1}, {"OutTo", 0.9}}));
  EXPECT_EQ(M.ActivationRange.at("Tanh"), (R{{"InFrom", -1}, {"InTo", 1}, {"OutFrom", -0.9}, {"OutTo", 0.9}}));
  EXPECT_EQ(M.ActivationRange.at("ReLU"), (R{{"InFrom", 0}, {"InTo", 1}, {"OutFrom", 0}, {"OutTo", 1}}));
  EXPECT_EQ(M.ActivationRange.at("LeakyReLU"), (R{{"InFrom", -1}, {"InTo", 1}, {"OutFrom", -1}, {"OutTo", 1}}));
  EXPECT_EQ(M.ActivationRange.at("ELU"), (R{{"InFrom", -1}, {"InTo", 1}, {"OutFrom", -1}, {"OutTo", 1}}));
  EXPECT_EQ(M.ActivationRange.size(), 5u);

  // The table is part of the record: ELU_k later does not move it; unknown names read 0.
  NN_MLP_Struct E = NewMLP({2, 3, 1}, "ELU", "ELU", "SGD", 0.5);
  E.ELU_k = 3;
  E.SetActivation({"x", "ELU", "ELU"});
  // Entry 0 belongs to the input layer, which computes nothing, so whatever name is passed there
  // is replaced.
  EXPECT_EQ(E.Activation[0], "None");
  EXPECT_EQ(E.OutRangeFrom, -1);
  E.SetActivation({"None", "Swish", "Swish"});
  EXPECT_EQ(E.InRangeFrom, 0);
  EXPECT_EQ(E.OutRangeTo, 0);
  EXPECT_EQ(E.RateSGD, 0.5);
  EXPECT_EQ(E.Optimization, "SGD");
}

TEST(MLP, ShapeSetters) {
  NN_MLP_Struct M = NewMLP({3, 4, 2}, "Tanh", "Tanh", "Momentum", 0.01);
  ASSERT_TRUE(M.SetInOut(5, 1).ok());
  EXPECT_EQ(M.Struct, (std::vector<int64_t>{5, 4, 1}));
  EXPECT_EQ(M.A_len, 20);  // stays until the arrays are rebuilt
  Vec out;
  // Struct already says 5 inputs while the weights are still those of 3, 4, 2. Running the pass
  // would index past them, so the mismatch is refused.
  EXPECT_FALSE(M.Forward(Vec{1, 2, 3, 4, 5}, &out).ok()) << "arrays still sized for the old shape";
  ASSERT_TRUE(M.InitWeightBias().ok());
  // 5 * 4 + 4 * 1 = 24 weights and 5 + 4 + 1 = 10 neurons.
  EXPECT_EQ(M.A_len, 24);
  EXPECT_EQ(M.N_len, 10);
  EXPECT_TRUE(M.Forward(Vec{1, 2, 3, 4, 5}, &out).ok());
  EXPECT_EQ(out.size(), 1u);

  // Unlike SetInOut, this recounts the lengths at once. The arrays themselves get their 66 entries
  // from ResetTrain further down.
  M.SetStruct({2, 6, 6, 3});
  EXPECT_EQ(M.NIn, 2);
  EXPECT_EQ(M.NOut, 3);
  EXPECT_EQ(M.A_len, 12 + 36 + 18);
  EXPECT_EQ(M.N_len, 17);
  M.SetActivation({"None", "ReLU", "ReLU", "Sigmoid"});
  EXPECT_EQ(M.InRangeFrom, 0);
  EXPECT_EQ(M.OutRangeTo, 0.9);
  M.CounterWeightChanges = 7;
  M.BatchCount = 2;
  M.ClipGradLoadEMA = 0.3;
  ASSERT_TRUE(M.ResetTrain().ok());
  EXPECT_EQ(M.CounterWeightChanges, 1);
  EXPECT_EQ(M.BatchCount, 0);
  // The reset clears the update counter and the open batch but keeps this average, so a caller who
  // wants it cleared must do so separately.
  EXPECT_EQ(M.ClipGradLoadEMA, 0.3);
  EXPECT_EQ(M.A_W.size(), 66u);
  EXPECT_EQ(M.UpdateWeightEMA.size(), 4u);
}

// A network of given weights computed by hand: 2 inputs, 2 Tanh hidden, 1 Sigmoid output.
TEST(MLP, ForwardByHand) {
  NN_MLP_Struct M = NewMLP({2, 2, 1}, "Tanh", "Sigmoid", "SGD", 0.1);
  // The first four weights are the rows of the two hidden neurons, the last two the row of the
  // output. The first two biases belong to input neurons and enter no sum.
  M.A_W = {0.5, -0.25, 1.5, 2, -1, 0.75};
  M.N_B = {0, 0, 0.1, -0.2, 0.3};
  Vec out;
  ASSERT_TRUE(M.Forward(Vec{0.4, -0.6}, &out).ok());
  // Worked out, the arguments are 0.1 + 0.2 + 0.15 = 0.45 here and -0.2 + 0.6 - 1.2 = -0.8 for the
  // second neuron.
  const double h0 = std::tanh(0.1 + (0.4 * 0.5 + -0.6 * -0.25));
  const double h1 = std::tanh(-0.2 + (0.4 * 1.5 + -0.6 * 2));
  const double o = 1.0 / (std::exp(-(0.3 + (h0 * -1 + h1 * 0.75))) + 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0], o);
  EXPECT_EQ(M.GetLastOutNN(), out);
  EXPECT_EQ(M.GetLastIn(), (Vec{0.4, -0.6}));

  // A shorter input keeps the other inputs of the previous pass; a longer one is cut at NIn.
  ASSERT_TRUE(M.Forward(Vec{0.9}, &out).ok());
  // The -0.6 left from the earlier pass is still in place. A caller with a short input must
  // therefore expect old values in the rest, not zeros.
  EXPECT_EQ(M.GetLastIn(), (Vec{0.9, -0.6}));
  ASSERT_TRUE(M.Forward(Vec{0.1, 0.2, 0.3}, &out).ok());
  EXPECT_EQ(M.GetLastIn(), (Vec{0.1, 0.2}));
  // The output list takes as many values as both hold.
  double two[2] = {7, 7};
  ASSERT_TRUE(M.ForwardInto(Vec{0.1, 0.2}, two).ok());
  EXPECT_EQ(two[1], 7);
}

// Summed squared error of a copy of the network.
double Loss(const NN_MLP_Struct& M, const Vec& x, const Vec& t) {
  NN_MLP_Struct C = M;
  Vec o;
  EXPECT_TRUE(C.Forward(x, &o).ok());
  double s = 0;
  for (size_t i = 0; i < t.size(); ++i) s += (o[i] - t[i]) * (o[i] - t[i]);
  return s;
}

// The tolerance is 1e-6 for gradients up to 1 and grows with larger ones, so a gradient of 50 may
// be off by 5e-5.
void ExpectClose(double analytic, double numeric, const std::string& what) {
  EXPECT_NEAR(analytic, numeric, 1e-6 * std::max(1.0, std::fabs(numeric))) << what;
}

// Finite differences against the analytic gradients of Backward: every weight, every bias of
// the computing layers, every input, for each activation in the hidden and the output layers.
TEST(MLP, GradientsMatchFiniteDifferences) {
  RandomSeed(42);
  for (const char* act : {"Sigmoid", "Tanh", "ReLU", "LeakyReLU", "ELU"}) {
    for (const char* outAct : {act, "Tanh"}) {
      SCOPED_TRACE(std::string(act) + "/" + outAct);
      NN_MLP_Struct M = NewMLP({3, 5, 4, 2}, act, outAct, "SGD", 0.1);
      // Both constants differ from their defaults, so a derivative with a fixed constant in place
      // of the field would fail.
      M.LeakyReLU_k = 0.1;
      M.ELU_k = 0.7;
      for (double& b : M.N_B) b = 0.05;
      const Vec x{0.3, -0.7, 0.55}, t{0.2, -0.4};
      Vec o, g;
      ASSERT_TRUE(M.Forward(x, &o).ok());
      ASSERT_TRUE(M.OutGrad(t, o, &g).ok());
      ASSERT_TRUE(M.Backward(g).ok());
      const double h = 1e-6;
      for (size_t i = 0; i < M.A_W.size(); ++i) {
        // Central difference: the loss is taken h above and h below, and the error shrinks with
        // the square of h. Copying the whole network keeps one shift from leaking into the next.
        NN_MLP_Struct P = M, Q = M;
        P.A_W[i] += h;
        Q.A_W[i] -= h;
        ExpectClose(M.A_GradSum[i], (Loss(P, x, t) - Loss(Q, x, t)) / (2 * h), "weight " + std::to_string(i));
      }
      // Starts behind the input layer, whose biases play no part in the output.
      for (int64_t i = M.N_Li[1]; i < M.N_len; ++i) {
        NN_MLP_Struct P = M, Q = M;
        P.N_B[i] += h;
        Q.N_B[i] -= h;
        ExpectClose(M.N_GradSum[i], (Loss(P, x, t) - Loss(Q, x, t)) / (2 * h), "bias " + std::to_string(i));
      }
      // Backward carries the gradient one layer past the first weights, to the inputs. An earlier
      // part of a larger network can continue the chain from there.
      const Vec ig = M.InGrad();
      for (size_t j = 0; j < x.size(); ++j) {
        Vec xp = x, xm = x;
        xp[j] += h;
        xm[j] -= h;
        ExpectClose(ig[j], (Loss(M, xp, t) - Loss(M, xm, t)) / (2 * h), "input " + std::to_string(j));
      }
      // The input layer's bias sums stay 0.
      for (int64_t i = 0; i < M.N_Li[1]; ++i) EXPECT_EQ(M.N_GradSum[i], 0);
    }
  }
}

// Derivatives at the points the definitions single out.
TEST(MLP, DerivativeEdgePoints) {
  NN_MLP_Struct M = NewMLP({1, 1}, "LeakyReLU", "LeakyReLU", "SGD", 0.1);
  M.N_Out = {0, 0};
  M.N_Grad = {0, 2};
  // The arguments are the layer and the half-open range of its neurons, here just neuron 1. The
  // derivative is computed from the stored output, not from the sum before activation, so setting
  // N_Out by hand is enough.
  M.ActFDerivative(1, 1, 2);
  // At exactly 0 the lower slope applies: 2 * 0.01. ReLU below gives 0 at the same point.
  EXPECT_EQ(M.N_Grad[1], 2 * 0.01);
  M.Activation[1] = "ReLU";
  M.N_Grad = {0, 2};
  M.ActFDerivative(1, 1, 2);
  EXPECT_EQ(M.N_Grad[1], 0);
  M.Activation[1] = "ELU";
  // For negative outputs the ELU derivative is output + ELU_k, here -0.5 + 1 = 0.5, which turns
  // the gradient 2 into 1. The same value is added to the bias sum.
  M.N_Out = {0, -0.5};
  M.N_Grad = {0, 2};
  M.N_GradSum = {0, 0};
  M.ActFDerivative(1, 1, 2);
  EXPECT_EQ(M.N_Grad[1], 1.0);
  EXPECT_EQ(M.N_GradSum[1], 1.0);
}

TEST(MLP, UnknownActivationIsLinearAndLogged) {
  LogCapture log;
  NN_MLP_Struct M = NewMLP({2, 3, 1}, "Swish", "Tanh", "SGD", 0.1);
  // Without a known activation there is no rule for the initial bounds, so the 2 * 3 weights into
  // that layer stay 0. The message is logged once per weight, which is why six lines are counted.
  for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(M.A_W[i], 0);
  int lines = 0;
  for (const auto& l : log.Lines()) lines += l.find("ОШИБКА!!!  Функции активации не верная") != std::string::npos;
  EXPECT_EQ(lines, 6);
  M.A_W[0] = 1;
  Vec o;
  ASSERT_TRUE(M.Forward(Vec{-3, 0}, &o).ok());
  EXPECT_EQ(M.N_Out[2], 0.01 - 3);  // no activation applied
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Функции активации нераспознана Swish "));
  ASSERT_TRUE(M.Backward(Vec{1}).ok());
  EXPECT_EQ(M.N_GradSum[2], 0);  // the layer's bias sums are left alone
}

TEST(MLP, TargetShorterThanOutputGivesZeroGradient) {
  NN_MLP_Struct M = NewMLP({2, 3}, "Tanh", "Tanh", "SGD", 0.1);
  Vec o{0.5, 0.25, -1}, g;
  ASSERT_TRUE(M.OutGrad(Vec{0.5 - 1}, o, &g).ok());
  // The one target is -0.5, which gives 2 * (0.5 + 0.5) = 2. Outputs without a target get 0 and so
  // add nothing to the lesson.
  EXPECT_EQ(g, (Vec{2, 0, 0}));
  double d[3] = {9, 9, 9};
  ASSERT_TRUE(NN_MLP_Struct::OutGradInto(Vec{1, 1}, o, d).ok());
  EXPECT_EQ(d[0], -1);
  EXPECT_EQ(d[1], -1.5);
  // The variant writing into the caller's array stops at the end of the target and leaves the rest
  // as it was. A caller with a short target has to clear the array beforehand.
  EXPECT_EQ(d[2], 9);
}

TEST(MLP, BatchOfThree) {
  NN_MLP_Struct M = NewMLP({2, 3, 1}, "Tanh", "Tanh", "SGD", 0.1);
  M.BatchSize = 3;
  const Vec w0 = M.A_W;
  Vec o;
  ASSERT_TRUE(M.Train(Vec{0.1, 0.2}, Vec{0.5}, &o).ok());
  ASSERT_TRUE(M.Train(Vec{0.1, 0.2}, Vec{0.5}, &o).ok());
  EXPECT_EQ(M.A_W, w0);
  EXPECT_EQ(M.BatchCount, 2);
  EXPECT_NE(M.A_GradSum, Vec(M.A_GradSum.size(), 0.0));
  ASSERT_TRUE(M.Train(Vec{0.1, 0.2}, Vec{0.5}, &o).ok());
  EXPECT_NE(M.A_W, w0);
  EXPECT_EQ(M.BatchCount, 0);
  EXPECT_EQ(M.A_GradSum, Vec(M.A_GradSum.size(), 0.0));
  // The counter starts at 1 and counts updates, not lessons: three lessons made one update.
  EXPECT_EQ(M.CounterWeightChanges, 2);

  // Sizes 0 and 1 both mean no batching. Three lessons give three updates, so the counter ends at
  // 1 + 3 = 4.
  for (int64_t b : {0, 1}) {
    NN_MLP_Struct N = NewMLP({2, 3, 1}, "Tanh", "Tanh", "SGD", 0.1);
    N.BatchSize = b;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(N.Train(Vec{0.1, 0.2}, Vec{0.5}, &o).ok());
    EXPECT_EQ(N.CounterWeightChanges, 4);
    EXPECT_EQ(N.BatchCount, 0);
  }
}

// The sums a batch accumulates are the per-lesson gradients, each scaled by 1/B, and Train
// returns the output before the update.
TEST(MLP, BatchSumsArePerLessonSumsOverB) {
  NN_MLP_Struct M = NewMLP({3, 4, 2}, "LeakyReLU", "Tanh", "SGD", 0.1);
  M.BatchSize = 4;
  const std::vector<Vec> xs{{0.1, 0.2, 0.3}, {-0.5, 0.4, 0.0}, {0.9, -0.9, 0.2}};
  const std::vector<Vec> ts{{0.5, -0.5}, {0.1, 0.2}, {-0.3, 0.8}};
  Vec sumW(M.A_W.size(), 0.0), sumB(M.N_B.size(), 0.0);
  for (size_t l = 0; l < xs.size(); ++l) {
    // The copy has batch size 4 as well, yet its sums come out unscaled: the division by the batch
    // size belongs to Train, not to a direct call of Backward.
    NN_MLP_Struct single = M;
    // Backward adds to the sums, so what M has gathered in earlier lessons must be cleared from
    // the copy to isolate this lesson.
    single.A_GradSum.assign(M.A_GradSum.size(), 0.0);
    single.N_GradSum.assign(M.N_GradSum.size(), 0.0);
    Vec o, g;
    ASSERT_TRUE(single.Forward(xs[l], &o).ok());
    ASSERT_TRUE(single.OutGrad(ts[l], o, &g).ok());
    ASSERT_TRUE(single.Backward(g).ok());
    for (size_t i = 0; i < sumW.size(); ++i) sumW[i] += single.A_GradSum[i];
    for (size_t i = 0; i < sumB.size(); ++i) sumB[i] += single.N_GradSum[i];
    Vec trained;
    ASSERT_TRUE(M.Train(xs[l], ts[l], &trained).ok());
    EXPECT_EQ(trained, o);
  }
  // Three lessons stay below the batch size, so M's sums are still there to read. The small
  // tolerance allows for rounding, as dividing before or after the addition can differ in the last
  // bits.
  for (size_t i = 0; i < sumW.size(); ++i) EXPECT_NEAR(M.A_GradSum[i], sumW[i] / 4, 1e-15);
  for (size_t i = 0; i < sumB.size(); ++i) EXPECT_NEAR(M.N_GradSum[i], sumB[i] / 4, 1e-15);
}

// A batch size lowered below the lessons already counted still completes the batch.
TEST(MLP, LoweredBatchSizeStillUpdates) {
  NN_MLP_Struct M = NewMLP({2, 3, 1}, "Tanh", "Tanh", "SGD", 0.1);
  M.BatchSize = 10;
  Vec o;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(M.Train(Vec{0.1, 0.2}, Vec{0.5}, &o).ok());
  EXPECT_EQ(M.BatchCount, 5);
  M.BatchSize = 3;
  const Vec w0 = M.A_W;
  // The count goes from 5 to 6 while the size is now 3. The batch closes because the count has
  // reached or passed the size; a test for equality would never fire again.
  ASSERT_TRUE(M.Train(Vec{0.1, 0.2}, Vec{0.5}, &o).ok());
  EXPECT_NE(M.A_W, w0);
  EXPECT_EQ(M.BatchCount, 0);
  EXPECT_EQ(M.CounterWeightChanges, 2);
}

// Lengths that would take a pass outside its arrays are refused, and nothing is touched.
TEST(MLP, WrongLengthsAndUnsizedArraysAreRefused) {
  NN_MLP_Struct M = NewMLP({3, 4, 2}, "Tanh", "Tanh", "SGD", 0.1);
  const NN_MLP_Struct before = M;
  // A marker value: the refused lesson must leave the caller's output list alone as well.
  Vec o{42};
  EXPECT_FALSE(M.Train(Vec{1, 2, 3}, Vec{1, 2, 3}, &o).ok()) << "target longer than NOut";
  EXPECT_EQ(o, Vec{42});
  EXPECT_FALSE(M.Backward(Vec{1}).ok()) << "gradient shorter than NOut";
  EXPECT_EQ(M.N_Grad, before.N_Grad);
  EXPECT_EQ(M.A_GradSum, before.A_GradSum);
  EXPECT_FALSE(M.OutGrad(Vec{1, 2, 3}, Vec{1, 2, 3}, &o).ok());
  double d[1];
  EXPECT_FALSE(NN_MLP_Struct::OutGradInto(Vec{1, 2}, Vec{1, 2}, d).ok());
  Vec two(2);
  EXPECT_FALSE(NN_MLP_Struct::OutGradInto(Vec{1, 2}, Vec{1}, two).ok());

  // Before the arrays are sized: a fresh record, a reshaped one, a damaged one.
  NN_MLP_Struct fresh = InitNN();
  EXPECT_FALSE(fresh.Forward(Vec{1}, &o).ok());
  EXPECT_FALSE(fresh.Backward(Vec{1}).ok());
  EXPECT_FALSE(fresh.Train(Vec{1}, Vec{1}, &o).ok());
  // Returns no status, so the unchanged counter is the evidence that nothing was applied to the
  // empty arrays.
  fresh.WeightsUpdate();
  EXPECT_EQ(fresh.CounterWeightChanges, 1);
  fresh.SetStruct({3, 4, 2});
  EXPECT_FALSE(fresh.Forward(Vec{1, 2, 3}, &o).ok());
  // Sized now, but with no activation list: the layers get zero weights, and a pass is still
  // refused because it would read an activation per layer.
  EXPECT_TRUE(fresh.InitWeightBias().ok());
  EXPECT_EQ(fresh.A_W, Vec(20, 0.0));
  EXPECT_FALSE(fresh.Forward(Vec{1, 2, 3}, &o).ok());
  fresh.SetActivation({"None", "Tanh", "Tanh"});
  EXPECT_TRUE(fresh.Forward(Vec{1, 2, 3}, &o).ok());
  EXPECT_FALSE(InitNN().InitWeightBias().ok()) << "no layers";
  // The cases break array lengths, the index table, the layer list and the activation list in
  // turn. A_v is among them although a forward pass has no use for it: the layout is checked as a
  // whole before any pass.
  for (auto damage : std::vector<void (*)(NN_MLP_Struct&)>{
           [](NN_MLP_Struct& N) { N.A_W.pop_back(); },
           [](NN_MLP_Struct& N) { N.N_Out.resize(3); },
           [](NN_MLP_Struct& N) { N.A_v.clear(); },
           [](NN_MLP_Struct& N) { N.N_Li[2] = 100; },
           [](NN_MLP_Struct& N) { N.Struct[1] = 40; },
           [](NN_MLP_Struct& N) { N.Activation.pop_back(); },
           [](NN_MLP_Struct& N) { N.Struct = {3}; },
           [](NN_MLP_Struct& N) { N.Struct[1] = -4; },
       }) {
    NN_MLP_Struct N = before;
    damage(N);
    EXPECT_FALSE(N.Forward(Vec{1, 2, 3}, &o).ok());
    EXPECT_FALSE(N.Backward(Vec{1, 2}).ok());
    EXPECT_FALSE(N.Train(Vec{1, 2, 3}, Vec{1, 2}, &o).ok());
  }
  // Accessors copy only what exists.
  NN_MLP_Struct N = before;
  N.N_Out.clear();
  N.N_Grad.clear();
  // The result keeps the length the caller expects from NOut or NIn and is filled with zeros where
  // the array has nothing to copy.
  EXPECT_EQ(N.GetLastOutNN(), Vec(2, 0.0));
  EXPECT_EQ(N.GetLastIn(), Vec(3, 0.0));
  EXPECT_EQ(N.InGrad(), Vec(3, 0.0));
  N.SetOutNeuron(Vec{1, 2, 3});
  EXPECT_TRUE(N.N_Out.empty());
  // Neither layer 5 nor neuron 99 exists. These calls have no result to check; the test passes
  // when they return without touching memory outside the arrays.
  N.ActF(5, 0, 100);
  N.ActFDerivative(1, 0, 100);
}

TEST(MLP, NeuronSnapshotsRoundTrip) {
  NN_MLP_Struct M = NewMLP({2, 3, 1}, "Tanh", "Tanh", "SGD", 0.1);
  Vec o;
  ASSERT_TRUE(M.Forward(Vec{0.3, 0.4}, &o).ok());
  // The snapshot needs room for all neurons, input layer included, here 2 + 3 + 1 = 6.
  Vec snap(static_cast<size_t>(M.N_len));
  M.GetOutNeuronInto(snap);
  EXPECT_EQ(snap, M.N_Out);
  ASSERT_TRUE(M.Forward(Vec{-0.9, 0.1}, &o).ok());
  // Putting an earlier pass back is what lets its derivatives be taken later, since they are
  // computed from the stored outputs.
  M.SetOutNeuron(snap);
  EXPECT_EQ(M.N_Out, snap);
}

TEST(MLP, CheckValueNN) {
  NN_MLP_Struct M = NewMLP({2, 3, 1}, "Tanh", "Tanh", "SGD", 0.1);
  {
    LogCapture log;
    EXPECT_TRUE(M.CheckValueNN().ok());
    EXPECT_TRUE(log.Contains("Смещения (M.N_B) валидны"));
    EXPECT_TRUE(log.Contains("Веса (M.A_W) валидны"));
  }
  {
    NN_MLP_Struct N = M;
    N.A_W[2] = std::nan("");
    LogCapture log;
    Status st = N.CheckValueNN();
    EXPECT_EQ(st.message(), "Value NN invalid");
    // Biases and weights are reported separately: a fault in one doesn't stop the other's line
    // from being written.
    EXPECT_TRUE(log.Contains("Смещения (M.N_B) валидны"));
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  Веса (M.A_W). Количество аномальных значений 1 "));
  }
  {
    NN_MLP_Struct N = M;
    // Both infinities count as invalid, and the message carries their number, 2.
    N.N_B[1] = INFINITY;
    N.N_B[2] = -INFINITY;
    LogCapture log;
    EXPECT_FALSE(N.CheckValueNN().ok());
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  Смещения (M.N_B). Количество аномальных значений 2 "));
    EXPECT_TRUE(log.Contains("Веса (M.A_W) валидны"));
  }
  // Any other array or value that would make the stored record unstorable is found as well.
  for (auto spoil : std::vector<void (*)(NN_MLP_Struct&)>{
           [](NN_MLP_Struct& N) { N.N_Out[0] = NAN; }, [](NN_MLP_Struct& N) { N.A_v[1] = INFINITY; },
           [](NN_MLP_Struct& N) { N.A_GradSum[0] = NAN; }, [](NN_MLP_Struct& N) { N.N_GradSumPrev[4] = NAN; },
           [](NN_MLP_Struct& N) { N.UpdateWeightEMA[1] = NAN; }, [](NN_MLP_Struct& N) { N.A_W_Old[0] = NAN; },
           [](NN_MLP_Struct& N) { N.ClipGradLoadEMA = NAN; }, [](NN_MLP_Struct& N) { N.RateAdam = INFINITY; },
           [](NN_MLP_Struct& N) { N.ActivationRange["Tanh"]["InTo"] = NAN; }}) {
    NN_MLP_Struct N = M;
    spoil(N);
    LogCapture log;
    // The log still calls weights and biases valid in these cases, so the returned status is what
    // decides whether a record can be stored, not the log lines.
    EXPECT_EQ(N.CheckValueNN().message(), "Value NN invalid");
    EXPECT_TRUE(log.Contains("Смещения (M.N_B) валидны"));
    EXPECT_TRUE(log.Contains("Веса (M.A_W) валидны"));
  }
  EXPECT_TRUE(M.Check().ok());
}

TEST(MLP, RandomSourceSeedHookAndThreads) {
  RandomSeed(123);
  const NN_MLP_Struct a = NewMLP({4, 8, 2}, "ReLU", "Tanh", "SGD", 0.1);
  // Seeding again is needed because building the first network has already advanced the shared
  // source.
  RandomSeed(123);
  const NN_MLP_Struct b = NewMLP({4, 8, 2}, "ReLU", "Tanh", "SGD", 0.1);
  EXPECT_EQ(a.A_W, b.A_W);
  RandomSeed(124);
  const NN_MLP_Struct c = NewMLP({4, 8, 2}, "ReLU", "Tanh", "SGD", 0.1);
  EXPECT_NE(a.A_W, c.A_W);

  std::vector<std::thread> threads;
  std::vector<double> sums(4, 0);
  // Each thread adds to its own slot of sums, so the test itself needs no lock, and t is captured
  // by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&sums, t] {
      for (int i = 0; i < 20000; ++i) {
        const double u = RandomUniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sums[t] += u;
      }
    });
  for (auto& th : threads) th.join();
  // The mean of 20000 uniform draws has a standard deviation of about 0.002, so a limit of 0.02
  // leaves a factor of ten against chance failures.
  for (double s : sums) EXPECT_NEAR(s / 20000, 0.5, 0.02);
}

}  // namespace

}  // namespace zentrova
