// What the GRU and LSTM kinds share, one suite over both: forward over steps, back-propagation
// through time against finite differences, batching, the input range and value checks,
// learning, and record round trips.

#include <random>

#include <gtest/gtest.h>

#include "nn/NN_GRU.h"
#include "nn/NN_LSTM.h"
#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

using namespace nnkinds;

namespace {

// Adapter that lets the typed suite drive the GRU: the tests reach the net type, constructor,
// gates and test settings only through K, so LSTMKind must offer the same member names.
struct GRUKind {
  using Net = NN_GRU_Struct;
  static constexpr const char* kName = "GRU";
  static Net New(const std::vector<int64_t>& sizes, const std::string& opt, double rate) {
    return NewGRU(sizes, opt, rate);
  }
  // The pointers lead into g itself, so writes through them change the net, and they hold only
  // while g lives. Order counts: the batching test takes index 1 and the last entry.
  static std::vector<NN_MLP_Struct*> Gates(Net& g) { return {&g.MLPr, &g.MLPz, &g.MLPh}; }
  static std::vector<ParamRef> Params(Net& g) {
    std::vector<ParamRef> p;
    AddParams(g.MLPr, "r", &p);
    AddParams(g.MLPz, "z", &p);
    AddParams(g.MLPh, "h", &p);
    return p;
  }
  // The first gate's activations leave no negative inputs: its input range narrows to [0, 1].
  static Status NarrowInputs(Net& g) {
    return g.SetActivation({"None", "Sigmoid"}, {"None", "ReLU"}, {"None", "Tanh"});
  }
  static constexpr uint64_t kGradientSeed = 11, kGradientRng = 100;
  // The round trip's net, trained part-way into a batch.
  static constexpr uint64_t kTripRng = 31;
  static constexpr int64_t kTripSteps = 5;
  // Seven lessons at BatchSize 3 give updates after lessons 3 and 6 and leave one lesson pending,
  // so the record is taken with a part-filled batch.
  static constexpr int kTripMid = 7;
  static void TripVariety(Net& g) {
    g.BatchSize = 3;
    // Built makes each gate SGD; switching one to Adan puts its moment arrays and previous
    // gradient into the record as well.
    g.MLPz.Optimization = "Adan";
  }
};

struct LSTMKind {
  using Net = NN_LSTM_Struct;
  static constexpr const char* kName = "LSTM";
  static Net New(const std::vector<int64_t>& sizes, const std::string& opt, double rate) {
    return NewLSTM(sizes, opt, rate);
  }
  static std::vector<NN_MLP_Struct*> Gates(Net& l) { return {&l.MLPi, &l.MLPf, &l.MLPo, &l.MLPc}; }
  static std::vector<ParamRef> Params(Net& l) {
    std::vector<ParamRef> p;
    AddParams(l.MLPi, "i", &p);
    AddParams(l.MLPf, "f", &p);
    AddParams(l.MLPo, "o", &p);
    AddParams(l.MLPc, "c", &p);
    return p;
  }
  static Status NarrowInputs(Net& l) {
    return l.SetActivation({"None", "Sigmoid"}, {"None", "ReLU"}, {"None", "Sigmoid"}, {"None", "Tanh"});
  }
  static constexpr uint64_t kGradientSeed = 21, kGradientRng = 200;
  static constexpr uint64_t kTripRng = 41;
  static constexpr int64_t kTripSteps = 6;
  // Five lessons at BatchSize 2: updates after 2 and 4, one lesson pending when the record is
  // taken.
  static constexpr int kTripMid = 5;
  static void TripVariety(Net& l) {
    l.BatchSize = 2;
    // Optimiser, decay and clipping are each changed on a different gate, so settings mixed up
    // between gates would show after the round trip.
    l.MLPo.Optimization = "Adam";
    l.MLPi.WeightDecay = 0.01;
    l.MLPc.ClipGradMaxNorm = 0.5;
  }
};

// Seeds before construction, so equal seeds and sizes give equal starting weights; the batching
// test relies on this to compare two nets. EXPECT is used because ASSERT cannot return from a
// function with a result.
template <class K>
typename K::Net Built(const std::vector<int64_t>& sizes, int64_t steps, uint64_t seed = 7) {
  RandomSeed(seed);
  typename K::Net n = K::New(sizes, "SGD", 0.01);
  EXPECT_TRUE(n.PreAllocate(steps).ok());
  return n;
}

template <class K>
class Recurrent : public ::testing::Test {};

struct KindName {
  template <class K>
  static std::string GetName(int) {
    return K::kName;
  }
};
using Kinds = ::testing::Types<GRUKind, LSTMKind>;
TYPED_TEST_SUITE(Recurrent, Kinds, KindName);

}  // namespace

TYPED_TEST(Recurrent, GradientsThroughTimeMatchFiniteDifferences) {
  using K = TypeParam;
  // The seed moves with the length: for the GRU, T = 3 builds from seed 14, so each length gets
  // its own starting weights.
  ExpectRecurrentGradientsMatch<typename K::Net>(
      [](int64_t T) { return Built<K>({2, 5, 3}, T, K::kGradientSeed + T); },
      [](typename K::Net& n) { return K::Params(n); }, K::kGradientRng);
}

TYPED_TEST(Recurrent, ZeroStepsGiveZeroOutputAndLeaveTheGradient) {
  auto n = Built<TypeParam>({2, 3}, 0);
  std::span<const double> y;
  ASSERT_TRUE(n.Forward({}, &y).ok());
  ASSERT_EQ(y.size(), 3u);
  for (double v : y) EXPECT_EQ(v, 0);
  // Backward works on dh in place; with no step to pass through, the values must come out as they
  // went in.
  std::vector<double> dh = {1, 2, 3};
  ASSERT_TRUE(n.Backward(dh).ok());
  EXPECT_EQ(dh, (std::vector<double>{1, 2, 3}));
}

TYPED_TEST(Recurrent, ForwardIsRepeatableAndStartsFromZeroState) {
  auto n = Built<TypeParam>({2, 4, 3}, 5);
  std::mt19937_64 rng(5);
  NNSteps a = RandomSteps(rng, 5, 2), b = RandomSteps(rng, 5, 2);
  std::span<const double> y;
  ASSERT_TRUE(n.Forward(a, &y).ok());
  // Copied because y is a view of the net's own memory, which the next Forward overwrites.
  std::vector<double> first(y.begin(), y.end());
  // A different sequence in between leaves another final state behind; if Forward carried state
  // over, the second pass over a would differ from the first.
  ASSERT_TRUE(n.Forward(b, &y).ok());
  ASSERT_TRUE(n.Forward(a, &y).ok());
  EXPECT_TRUE(SameBits(first, std::vector<double>(y.begin(), y.end())));
  EXPECT_EQ(y.data(), n.Ht[5].data());  // the kind's own last-state vector
}

TYPED_TEST(Recurrent, BatchSizeScalesAndDelaysTheUpdate) {
  using K = TypeParam;
  std::mt19937_64 rng(9);
  NNSteps seq = RandomSteps(rng, 4, 2);
  std::vector<double> target = {0.3, -0.2, 0.1};
  // Sizes below 1 must act like 1: an update after the single lesson, and the counter back at 0.
  for (int64_t batch : {-3, 0, 1}) {
    auto n = Built<K>({2, 3}, 4);
    n.BatchSize = batch;
    const auto w0 = K::Gates(n).back()->A_W;
    std::span<const double> y;
    ASSERT_TRUE(n.Train(seq, target, &y).ok());
    EXPECT_FALSE(SameBits(w0, K::Gates(n).back()->A_W)) << "batch " << batch;
    EXPECT_EQ(n.BatchCount, 0);
  }
  // Both nets come from the default seed 7, so their weights match and their gradient sums can be
  // compared.
  auto one = Built<K>({2, 3}, 4);
  auto four = Built<K>({2, 3}, 4);
  four.BatchSize = 4;
  std::span<const double> y;
  // The unscaled sums of one lesson, without an update.
  ASSERT_TRUE(one.Forward(seq, &y).ok());
  std::vector<double> g1(3);
  ASSERT_TRUE(NN_MLP_Struct::OutGradInto(target, y, g1).ok());
  ASSERT_TRUE(one.Backward(g1).ok());
  // References into the nets, not copies: they outlive the temporary pointer list and show the
  // sums and weights as training changes them.
  const NN_MLP_Struct& gate = *K::Gates(four)[1];
  const NN_MLP_Struct& alone = *K::Gates(one)[1];
  const auto w0 = gate.A_W;
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  EXPECT_EQ(four.BatchCount, 1);
  EXPECT_TRUE(SameBits(w0, gate.A_W));
  // Each lesson adds a quarter of its gradient: a raw sum of 0.2 must appear as 0.05. The
  // tolerance allows for rounding in the scaling.
  for (size_t i = 0; i < alone.A_GradSum.size(); ++i) EXPECT_NEAR(gate.A_GradSum[i], alone.A_GradSum[i] / 4, 1e-12);
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  EXPECT_EQ(four.BatchCount, 3);
  EXPECT_TRUE(SameBits(w0, gate.A_W));
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  EXPECT_EQ(four.BatchCount, 0);
  EXPECT_FALSE(SameBits(w0, gate.A_W));
  for (NN_MLP_Struct* m : K::Gates(four))
    for (double s : m->A_GradSum) EXPECT_EQ(s, 0);  // WeightsUpdate cleared them
}

TYPED_TEST(Recurrent, CheckNarrowsTheInputRange) {
  using K = TypeParam;
  auto n = Built<K>({1, 2}, 1);
  ASSERT_TRUE(K::NarrowInputs(n).ok());
  EXPECT_EQ(n.InRangeFrom, -1);  // the first gate's, until the check
  {
    // The inner scope ends this capture before the second one below starts.
    LogCapture log;
    EXPECT_EQ(n.Check().message(), "Struct InRangeFrom");
    EXPECT_TRUE(log.Contains("Предупреждение!  Struct InRangeFrom"));
    EXPECT_FALSE(log.Contains("Struct InRangeTo"));
  }
  EXPECT_EQ(n.InRangeFrom, 0);
  EXPECT_EQ(n.InRangeTo, 1);

  auto m = Built<K>({1, 2}, 1);
  // The opposite direction: the gate's bound is 1, so Check moves 0.8 up to it and leaves the
  // lower bound alone.
  m.InRangeTo = 0.8;
  LogCapture log;
  EXPECT_EQ(m.Check().message(), "Struct InRangeTo");
  EXPECT_TRUE(log.Contains("Предупреждение!  Struct InRangeTo"));
  EXPECT_EQ(m.InRangeTo, 1);
  EXPECT_EQ(m.InRangeFrom, -1);
}

TYPED_TEST(Recurrent, CheckValueNNReportsAnyGate) {
  using K = TypeParam;
  // A non-finite weight or bias in any one gate fails the network, not only the log.
  auto n = Built<K>({1, 2}, 1);
  EXPECT_TRUE(n.CheckValueNN().ok());
  for (size_t g = 0; g < K::Gates(n).size(); ++g) {
    SCOPED_TRACE("gate " + std::to_string(g));
    NN_MLP_Struct& gate = *K::Gates(n)[g];
    // INFINITY is a float, and the braces make it a double so that both list elements have one
    // type.
    for (double bad : {std::nan(""), double{INFINITY}}) {
      const double w = gate.A_W[1];
      gate.A_W[1] = bad;
      LogCapture log;
      EXPECT_EQ(n.CheckValueNN().message(), "Value NN invalid");
      EXPECT_TRUE(log.Contains("ОШИБКА!!!  Value NN invalid"));
      // Restored before the bias is spoiled, so that each failure has exactly one cause; the last
      // check confirms nothing was left behind.
      gate.A_W[1] = w;
      const double b = gate.N_B[3];
      gate.N_B[3] = bad;
      EXPECT_EQ(n.CheckValueNN().message(), "Value NN invalid");
      gate.N_B[3] = b;
    }
  }
  EXPECT_TRUE(n.CheckValueNN().ok());
}

TYPED_TEST(Recurrent, LearnsTheSignOfARunningSum) {
  using K = TypeParam;
  RandomSeed(2024);
  auto n = K::New({1, 8, 2}, "Adam", 0.01);
  SignTask task(5, 1);
  // This net is made without Built, so the step buffers must be allocated here before the first
  // Forward.
  ASSERT_TRUE(n.PreAllocate(task.steps).ok());
  auto forward = [&](const NNSteps& s, std::vector<double>* y) {
    std::span<const double> o;
    Status st = n.Forward(s, &o);
    y->assign(o.begin(), o.end());
    return st;
  };
  const double before = task.TestLoss(forward);
  std::span<const double> y;
  for (int i = 0; i < 8000; ++i) {
    task.Next();
    ASSERT_TRUE(n.Train(task.seq, task.target, &y).ok());
  }
  EXPECT_LT(task.TestLoss(forward), 0.05) << "before " << before;
}

TYPED_TEST(Recurrent, RecordRoundTripIsBitIdenticalAndTrainsOnAlike) {
  using K = TypeParam;
  std::mt19937_64 rng(K::kTripRng);
  const int64_t T = K::kTripSteps;
  std::vector<NNSteps> seqs;
  std::vector<std::vector<double>> targets;
  for (int i = 0; i < 12; ++i) {
    seqs.push_back(RandomSteps(rng, T, 2));
    targets.push_back(RandomVector(rng, 3));
  }
  auto n = Built<K>({2, 4, 3}, T);
  K::TripVariety(n);
  std::span<const double> y;
  for (int i = 0; i < K::kTripMid; ++i) ASSERT_TRUE(n.Train(seqs[i], targets[i], &y).ok());  // mid-batch
  for (int via = 0; via < 2; ++via) {
    typename K::Net copy = via == 0 ? ThroughJson(n) : ThroughMsgpack(n);
    EXPECT_EQ(Pack(copy), Pack(n));
    // Training goes on in a copy, so n stays at lesson 7 for the second codec.
    typename K::Net straight = n;
    ASSERT_TRUE(copy.PreAllocate(T).ok());
    for (int i = K::kTripMid; i < 12; ++i) {
      std::span<const double> a, b;
      ASSERT_TRUE(straight.Train(seqs[i], targets[i], &a).ok());
      ASSERT_TRUE(copy.Train(seqs[i], targets[i], &b).ok());
      EXPECT_TRUE(SameBits({a.begin(), a.end()}, {b.begin(), b.end()}));
    }
    // Lesson 12 ends a batch for both kinds (12/3 and 12/2), and no compared output has used the
    // weights from that last update; only the packed records show them.
    EXPECT_EQ(Pack(copy), Pack(straight));
  }
}

}  // namespace zentrova
