// GRU kind on its own: construction, the passes of its gates, schedules, layout checks, refused
// calls and reshaping. What it shares with the other recurrent kind: recurrent_test.cpp.

#include "nn/NN_GRU.h"

#include <random>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

using namespace nnkinds;

namespace {

// Seeds the generator before construction, so the same seed and sizes give the same starting
// weights. The cell is allocated for exactly the given number of steps, and Forward refuses
// sequences of another length.
NN_GRU_Struct Built(const std::vector<int64_t>& sizes, int64_t steps, uint64_t seed = 7) {
  RandomSeed(seed);
  NN_GRU_Struct g = NewGRU(sizes, "SGD", 0.01);
  EXPECT_TRUE(g.PreAllocate(steps).ok());
  return g;
}

}  // namespace

TEST(GRU, NewGRUBuildsThreeGatesFromTheCopiedList) {
  std::vector<int64_t> sizes = {3, 7, 4};
  RandomSeed(1);
  NN_GRU_Struct g = NewGRU(sizes, "Adam", 0.003);
  EXPECT_EQ(sizes, (std::vector<int64_t>{3, 7, 4}));  // the caller's list is untouched
  EXPECT_EQ(g.NIn, 3);
  EXPECT_EQ(g.NOut, 4);
  for (const NN_MLP_Struct* m : {&g.MLPr, &g.MLPz, &g.MLPh}) {
    // The first entry grows from 3 to 3 + 4 = 7 because each gate reads the step's input joined
    // with the previous output. The hidden and output sizes are taken over as given.
    EXPECT_EQ(m->Struct, (std::vector<int64_t>{7, 7, 4}));
    EXPECT_EQ(m->Optimization, "Adam");
    EXPECT_EQ(m->RateAdam, 0.003);
  }
  EXPECT_EQ(g.MLPr.Name, "GRU A (Reset Gate)");
  EXPECT_EQ(g.MLPz.Name, "GRU B (Update Gate)");
  EXPECT_EQ(g.MLPh.Name, "GRU C (Candidate Hidden State)");
  // There is one entry per layer, with "None" for the input layer. The sigmoid outputs keep the
  // reset and update gates between 0 and 1, so they can act as mixing factors, while the candidate
  // state uses Tanh.
  EXPECT_EQ(g.MLPr.Activation, (std::vector<std::string>{"None", "LeakyReLU", "Sigmoid"}));
  EXPECT_EQ(g.MLPz.Activation, (std::vector<std::string>{"None", "LeakyReLU", "Sigmoid"}));
  EXPECT_EQ(g.MLPh.Activation, (std::vector<std::string>{"None", "LeakyReLU", "Tanh"}));
  EXPECT_EQ(g.InRangeFrom, -1);
  EXPECT_EQ(g.InRangeTo, 1);
  EXPECT_EQ(g.OutRangeFrom, -0.9);
  EXPECT_EQ(g.OutRangeTo, 0.9);
  EXPECT_TRUE(g.Check().ok());
  // The gates draw their own weights.
  EXPECT_FALSE(SameBits(g.MLPr.A_W, g.MLPz.A_W));
}

// The lesson of ForwardSteps and BackwardSteps written with each gate's own public passes
// (ForwardInto, Backward, InGrad, SetOutNeuron), the perceptron's general path: a cell's passes
// must agree with it to the bit, whatever path they take for its gates.
struct ReferenceLesson {
  std::vector<std::vector<double>> in, in2;  // per step: [x ; h] and [x ; r*h]
  // The gate gradients are overwritten at every backward step, so after Run they belong to the
  // first time step. By then dh has been carried back to the gradient for the initial state, while
  // y is the output after the last step.
  std::vector<double> y, dh, gz, gc, gr, inz, inc, inr;

  // Expects g to be in the state the compared cell had before the lesson, and changes it as a
  // lesson does: gradient sums, batch count and, when a batch is complete, the weights.
  void Run(NN_GRU_Struct& g, const NNSteps& x, const std::vector<double>& target) {
    const size_t T = x.size(), k = static_cast<size_t>(g.NIn), n = static_cast<size_t>(g.NOut);
    // H has one entry more than there are steps: H[t] is the state entering step t and H[t + 1]
    // the one leaving it. H[0] stays zero and also serves as the zero vector that fills R, Z and
    // C.
    std::vector<std::vector<double>> H(T + 1, std::vector<double>(n, 0.0)), R(T, H[0]), Z(T, H[0]), C(T, H[0]);
    std::vector<std::vector<double>> outR(T), outZ(T), outC(T);
    in.assign(T, {});
    in2.assign(T, {});
    for (size_t t = 0; t < T; ++t) {
      in[t] = x[t];
      in[t].insert(in[t].end(), H[t].begin(), H[t].end());
      ASSERT_TRUE(g.MLPr.ForwardInto(in[t], R[t]).ok());
      // One gate object serves all steps, so the next ForwardInto replaces its neuron values. They
      // are saved per step because the backward pass must run on the values of its own step.
      outR[t] = g.MLPr.N_Out;
      ASSERT_TRUE(g.MLPz.ForwardInto(in[t], Z[t]).ok());
      outZ[t] = g.MLPz.N_Out;
      in2[t] = x[t];
      for (size_t j = 0; j < n; ++j) in2[t].push_back(R[t][j] * H[t][j]);
      ASSERT_TRUE(g.MLPh.ForwardInto(in2[t], C[t]).ok());
      outC[t] = g.MLPh.N_Out;
      // The update gate mixes the old state with the candidate: with z = 0.25, h = 0.8 and c = 0.4
      // the new state is 0.75 * 0.8 + 0.25 * 0.4 = 0.7. The comparison is by bits, so the form of
      // this arithmetic matters too.
      for (size_t j = 0; j < n; ++j) H[t + 1][j] = (1 - Z[t][j]) * H[t][j] + Z[t][j] * C[t][j];
    }
    y = H[T];
    dh.assign(n, 0.0);
    ASSERT_TRUE(NN_MLP_Struct::OutGradInto(target, y, dh).ok());
    // Scaled once, before the steps, so every gate gradient derived from dh below carries the
    // batch scale already.
    KindBatchScale(dh, g.BatchSize);
    gz = gc = gr = std::vector<double>(n);
    // The index is unsigned, so the test decrements after comparing: the body sees T - 1 down to 0
    // without wrapping. The candidate gate must go before the reset gate, whose gradient is built
    // from the candidate's input gradient.
    for (size_t t = T; t-- > 0;) {
      // The derivative of (1 - z) * h + z * c by z is c - h. This and gc below need dh as it
      // stands for the state leaving the step, so dh may be replaced only at the end of the loop
      // body.
      for (size_t j = 0; j < n; ++j) gz[j] = (C[t][j] - H[t][j]) * dh[j];
      // Puts back the neuron values saved for this step; without it Backward would work on those
      // of the last step run forward.
      g.MLPz.SetOutNeuron(outZ[t]);
      ASSERT_TRUE(g.MLPz.Backward(gz).ok());
      inz = g.MLPz.InGrad();
      for (size_t j = 0; j < n; ++j) gc[j] = dh[j] * Z[t][j];
      g.MLPh.SetOutNeuron(outC[t]);
      ASSERT_TRUE(g.MLPh.Backward(gc).ok());
      inc = g.MLPh.InGrad();
      // The candidate saw r * h in the entries after the k inputs, so the derivative by r is its
      // input gradient there times h.
      for (size_t j = 0; j < n; ++j) gr[j] = inc[k + j] * H[t][j];
      g.MLPr.SetOutNeuron(outR[t]);
      ASSERT_TRUE(g.MLPr.Backward(gr).ok());
      inr = g.MLPr.InGrad();
      // The entering state reaches the result by four paths: directly with weight 1 - z, through
      // the update gate, through the candidate's r * h, and through the reset gate. Floating-point
      // addition is not associative, so reordering the terms can break the bit comparison.
      for (size_t j = 0; j < n; ++j)
        dh[j] = (1 - Z[t][j]) * dh[j] + inz[k + j] + inc[k + j] * R[t][j] + inr[k + j];
    }
    if (KindBatchDone(g.BatchSize, &g.BatchCount)) g.WeightsUpdate();
  }
};

TEST(GRU, LessonsAgreeToTheBitWithTheGatesOwnPasses) {
  struct Case {
    // Each gate's input width is nIn + nOut, so the table gives widths of 3, 4, 2, 7, 9 and 14.
    int64_t nIn, nOut;
    const char *r, *z, *h;
  };
  // Inputs of a block and a tail, a tail alone, whole blocks; every activation; the last gate
  // large enough for the vector kernels.
  const Case cases[] = {
      {1, 2, "Sigmoid", "Sigmoid", "Tanh"},   {2, 2, "Sigmoid", "Sigmoid", "Tanh"},
      {1, 1, "ReLU", "LeakyReLU", "ELU"},     {3, 4, "LeakyReLU", "ELU", "ReLU"},
      {4, 5, "Tanh", "ReLU", "Sigmoid"},      {2, 12, "ELU", "Sigmoid", "LeakyReLU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nIn << " in, " << c.nOut << " out, " << c.r << "/" << c.z << "/" << c.h);
    const int64_t T = 3;
    NN_GRU_Struct g = Built({c.nIn, c.nOut}, T, 21);
    g.SetActivation({"None", c.r}, {"None", c.z}, {"None", c.h}).IgnoreError();  // always ok
    g.BatchSize = 2;
    for (NN_MLP_Struct* m : {&g.MLPr, &g.MLPz, &g.MLPh}) m->ClipGradMaxNorm = 0.5;
    // Copied after the activations, batch size and clipping are set and before the first lesson,
    // so both cells start from equal weights, sums and counters. A setting changed on g after this
    // line would be missing from the reference.
    NN_GRU_Struct ref = g;
    std::mt19937_64 rng(4);
    for (int lesson = 0; lesson < 5; ++lesson) {
      const NNSteps x = RandomSteps(rng, T, static_cast<size_t>(c.nIn));
      const std::vector<double> target = RandomVector(rng, static_cast<size_t>(c.nOut));
      std::span<const double> y;
      ASSERT_TRUE(g.Train(x, target, &y).ok());
      ReferenceLesson want;
      want.Run(ref, x, target);
      // A failed ASSERT inside Run returns only from Run, so the test has to stop here itself
      // before comparing half-filled results.
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      EXPECT_TRUE(SameBits({y.begin(), y.end()}, want.y)) << "lesson " << lesson;
      EXPECT_TRUE(SameBits(g.TempOutGrad, want.dh));
      // The inputs kept by the cell are those of the last forward step, hence back(). The
      // gradients compared below are from the first time step, which the backward pass handles
      // last.
      EXPECT_TRUE(SameBits(g.InputRZ, want.in.back()));
      EXPECT_TRUE(SameBits(g.InputHct, want.in2.back()));
      EXPECT_TRUE(SameBits(g.Rt_h0, std::vector<double>(want.in2.back().begin() + c.nIn, want.in2.back().end())));
      EXPECT_TRUE(SameBits(g.Grad_z_t, want.gz) && SameBits(g.Grad_hc_t, want.gc) && SameBits(g.Grad_r_t, want.gr));
      EXPECT_TRUE(SameBits(g.Grad_in_z, want.inz) && SameBits(g.Grad_in_h, want.inc) &&
                  SameBits(g.Grad_in_r, want.inr));
      EXPECT_EQ(g.BatchCount, ref.BatchCount);
      for (auto [a, b] : {std::pair{&g.MLPr, &ref.MLPr}, {&g.MLPz, &ref.MLPz}, {&g.MLPh, &ref.MLPh}}) {
        SCOPED_TRACE(a->Name);
        for (auto [va, vb] : {std::pair{&a->A_W, &b->A_W}, {&a->N_B, &b->N_B}, {&a->A_v, &b->A_v}, {&a->N_v, &b->N_v},
                              {&a->A_GradSum, &b->A_GradSum}, {&a->N_GradSum, &b->N_GradSum},
                              {&a->N_Out, &b->N_Out}, {&a->N_Grad, &b->N_Grad}})
          EXPECT_TRUE(SameBits(*va, *vb)) << "lesson " << lesson;
      }
    }
  }
}

// The state entering the only step is zero, and the reset gate's gradient is a product with that
// state. Its sums therefore stay exactly 0 whatever gradient is passed in.
TEST(GRU, SingleStepGivesTheResetGateNoGradient) {
  NN_GRU_Struct g = Built({2, 3}, 1);
  std::mt19937_64 rng(3);
  NNSteps seq = RandomSteps(rng, 1, 2);
  std::span<const double> y;
  ASSERT_TRUE(g.Forward(seq, &y).ok());
  std::vector<double> dh = {0.5, -0.25, 1.0};
  // The formula at the end needs the gradient as it was before Backward, which receives dh itself
  // and not a constant copy.
  const std::vector<double> dh0 = dh;
  ASSERT_TRUE(g.Backward(dh).ok());
  for (double s : g.MLPr.A_GradSum) EXPECT_EQ(s, 0);
  for (double s : g.MLPr.N_GradSum) EXPECT_EQ(s, 0);
  // The update gate's output gradient is c_1 * dh (h_0 = 0): its sigmoid output layer turns it
  // into the bias sums c*dh*z*(1-z).
  const int64_t first = g.MLPz.N_Li[1];
  for (int j = 0; j < 3; ++j) {
    const double z = g.Zt[0][j], c = g.Hct[0][j];
    // The gates are {5, 3}, so layer 1 is the output layer and first + j is its neuron j. With c =
    // 0.4, a gradient of 0.5 and z = 0.5 the expected sum is 0.2 * 0.25 = 0.05, where (1 - z) * z
    // is the sigmoid's derivative.
    EXPECT_DOUBLE_EQ(g.MLPz.N_GradSum[first + j], (c * dh0[j]) * ((1 - z) * z));
  }
}

TEST(GRU, BatchExpressionRoundsRefusesAndKeeps) {
  NN_GRU_Struct g = Built({1, 2}, 1);
  g.BatchSize = 7;
  EXPECT_EQ(g.SetBatchExpression(3), 7);  // off: unchanged, nothing evaluated
  g.BatchExpressionOn = true;
  g.BatchExpression = "Epoch + 0.5";
  EXPECT_EQ(g.SetBatchExpression(2), 3);
  EXPECT_EQ(g.BatchSize, 3);
  g.BatchExpression = "0 - 2";
  EXPECT_EQ(g.SetBatchExpression(2), 0);
  EXPECT_EQ(g.BatchSize, 0);
  // Replaces the 0 just stored, so that the 5 expected after the failed evaluation shows the size
  // was kept while the call returned 0.
  g.BatchSize = 5;
  {
    LogCapture log;
    g.BatchExpression = "Epoch +";
    EXPECT_EQ(g.SetBatchExpression(2), 0);
    EXPECT_EQ(g.BatchSize, 5);
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  "));
  }
  {
    LogCapture log;
    g.CheckBatchExpression();
    EXPECT_FALSE(g.BatchExpressionValid);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Expression=Epoch + Epoch=0 err="));
  }
  // The check evaluates at Epoch = 0, where this gives 0. That is a usable number, so the
  // expression counts as valid.
  g.BatchExpression = "50*(Epoch/50)^2";
  g.CheckBatchExpression();
  EXPECT_TRUE(g.BatchExpressionValid);
  g.BatchExpressionOn = false;
  g.BatchExpressionValid = false;
  g.BatchExpression = "Epoch +";
  g.CheckBatchExpression();
  EXPECT_FALSE(g.BatchExpressionValid);  // off: untouched
}

// The switch and the expression belong to each gate, and one call on the cell evaluates all three:
// 0.001 * 4 = 0.004. The result goes to RateSGD because Built selects SGD.
TEST(GRU, RateExpressionReachesEveryGate) {
  NN_GRU_Struct g = Built({1, 2}, 1);
  for (NN_MLP_Struct* m : {&g.MLPr, &g.MLPz, &g.MLPh}) {
    m->RateExpressionOn = true;
    m->RateExpression = "0.001 * Batch";
  }
  g.SetRateExpression(4);
  for (NN_MLP_Struct* m : {&g.MLPr, &g.MLPz, &g.MLPh}) EXPECT_DOUBLE_EQ(m->RateSGD, 0.004);
  g.CheckRateExpression();
  for (NN_MLP_Struct* m : {&g.MLPr, &g.MLPz, &g.MLPh}) EXPECT_TRUE(m->RateExpressionValid);
}

TEST(GRU, CheckReportsLayoutFaults) {
  struct Case {
    const char* name;
    std::function<void(NN_GRU_Struct&)> spoil;
    const char* error;
    const char* extra;
  };
  // Sizes {1, 2} give each gate the layers {3, 2}, and every case spoils one place in a fresh
  // cell. With NIn = 5 the gates still start at 3 while 5 + 2 = 7, which are the two numbers
  // expected in the log.
  const Case cases[] = {
      {"first entries", [](NN_GRU_Struct& g) { g.MLPz.Struct[0] = 9; }, "Struct 0", nullptr},
      {"last entries", [](NN_GRU_Struct& g) { g.MLPh.Struct.back() = 9; }, "Struct -1", nullptr},
      {"NIn", [](NN_GRU_Struct& g) { g.NIn = 5; }, "Struct NIn", "G.MLPr.Struct[0] = 3   G.NIn+G.NOut = 7"},
      {"empty", [](NN_GRU_Struct& g) { g.MLPr.Struct.clear(); }, "Struct Empty", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NN_GRU_Struct g = Built({1, 2}, 1);
    c.spoil(g);
    LogCapture log;
    EXPECT_EQ(g.Check().message(), c.error);
    EXPECT_TRUE(log.Contains(std::string("ОШИБКА!!!  ") + c.error));
    if (c.extra) {
      EXPECT_TRUE(log.Contains(c.extra)) << log.All();
    }
  }
  NN_GRU_Struct g = Built({1, 2}, 1);
  g.NOut = 3;  // also NIn+NOut no longer matches: NOut is the last failed test
  LogCapture log;
  EXPECT_EQ(g.Check().message(), "Struct NOut");
  EXPECT_TRUE(log.Contains("G.MLPr.Struct[len(G.MLPr.Struct)-1] = 2   G.NOut = 3"));
}

TEST(GRU, RefusesCallsItCannotServe) {
  std::mt19937_64 rng(1);
  std::span<const double> y;
  std::vector<double> target = {0.1, 0.2};
  {
    RandomSeed(2);
    NN_GRU_Struct g = NewGRU({1, 2}, "SGD", 0.1);  // no PreAllocate
    // An empty sequence on a cell that was never allocated must be refused for the lack of
    // allocation, not accepted as zero steps.
    EXPECT_EQ(g.Forward(RandomSteps(rng, 0, 1), &y).message(), "NN PreAllocate");
    EXPECT_EQ(g.Train(RandomSteps(rng, 3, 1), target, &y).message(), "NN PreAllocate");
    std::vector<double> dh = {1, 1};
    EXPECT_EQ(g.Backward(dh).message(), "NN PreAllocate");
  }
  NN_GRU_Struct g = Built({1, 2}, 3);
  // The length has to match the allocated 3 steps exactly: a shorter sequence is refused just like
  // a longer one.
  EXPECT_EQ(g.Forward(RandomSteps(rng, 2, 1), &y).message(), "NN Steps");
  EXPECT_EQ(g.Forward(RandomSteps(rng, 4, 1), &y).message(), "NN Steps");
  EXPECT_EQ(g.Forward(RandomSteps(rng, 3, 2), &y).message(), "NN Step width");
  NNSteps ragged = RandomSteps(rng, 3, 1);
  // Only the last step is spoiled, so looking at the width of the first step alone would not be
  // enough to refuse it.
  ragged[2].clear();
  EXPECT_EQ(g.Forward(ragged, &y).message(), "NN Step width");
  EXPECT_EQ(g.Train(RandomSteps(rng, 3, 1), std::vector<double>{0.1}, &y).message(), "NN Target");
  std::vector<double> shortGrad = {1};
  EXPECT_EQ(g.Backward(shortGrad).message(), "NN Gradient");
  // A reshape without a new PreAllocate.
  ASSERT_TRUE(g.SetInOut(1, 3).ok());
  // SetInOut has already changed the layer lists; passing them back through SetStruct makes the
  // gates recompute the lengths derived from them. PreAllocate must follow, because buffers made
  // for 2 outputs do not fit 3 even though the step count is the same.
  g.SetStruct(g.MLPr.Struct, g.MLPz.Struct, g.MLPh.Struct).IgnoreError();
  ASSERT_TRUE(g.ResetTrain().ok());
  EXPECT_EQ(g.Forward(RandomSteps(rng, 3, 1), &y).message(), "NN PreAllocate");
  ASSERT_TRUE(g.PreAllocate(3).ok());
  ASSERT_TRUE(g.Forward(RandomSteps(rng, 3, 1), &y).ok());
  EXPECT_EQ(y.size(), 3u);
  // A record without gates.
  NN_GRU_Struct empty;
  EXPECT_EQ(empty.Forward({}, &y).message(), "NN Struct");
  // A single size cannot supply both an input and an output layer. Construction still returns a
  // record, and the fault is reported by Check.
  EXPECT_EQ(NewGRU({4}, "SGD", 0.1).Check().message(), "Struct Empty");
  EXPECT_EQ(empty.PreAllocate(-1).message(), "NN PreAllocate");
}

TEST(GRU, ReshapeSetsTheGateLists) {
  NN_GRU_Struct g = Built({1, 6, 2}, 1);
  ASSERT_TRUE(g.SetInOut(3, 5).ok());
  EXPECT_EQ(g.NIn, 3);
  EXPECT_EQ(g.NOut, 5);
  for (NN_MLP_Struct* m : {&g.MLPr, &g.MLPz, &g.MLPh}) {
    EXPECT_EQ(m->Struct, (std::vector<int64_t>{8, 6, 5}));
    EXPECT_EQ(m->N_len, 11);  // [3, 6, 2]: not recomputed until SetStruct
  }
  // The gates may differ in depth and hidden sizes as long as each starts with 3 + 5 = 8 and ends
  // with 5.
  ASSERT_TRUE(g.SetStruct({8, 6, 5}, {8, 5}, {8, 4, 4, 5}).ok());
  EXPECT_EQ(g.MLPz.N_len, 13);
  // One weight for each pair of neurons in neighbouring layers: 32 + 16 + 20 = 68.
  EXPECT_EQ(g.MLPh.A_len, 8 * 4 + 4 * 4 + 4 * 5);
  // Each list needs as many entries as its gate has layers, here 3, 2 and 4, so it has to follow
  // the new structure.
  ASSERT_TRUE(g.SetActivation({"None", "Tanh", "Sigmoid"}, {"None", "Sigmoid"}, {"None", "ELU", "ELU", "Tanh"}).ok());
  ASSERT_TRUE(g.ResetTrain().ok());
  ASSERT_TRUE(g.PreAllocate(4).ok());
  // Index 3 is the last of the four allocated steps, and 21 = 8 + 4 + 4 + 5 is the candidate
  // gate's neuron count, input layer included.
  EXPECT_EQ(g.OutHt[3].size(), 21u);
  EXPECT_TRUE(g.Check().ok());
  std::mt19937_64 rng(4);
  std::span<const double> y;
  EXPECT_TRUE(g.Train(RandomSteps(rng, 4, 3), std::vector<double>(5, 0.1), &y).ok());
}

}  // namespace zentrova
