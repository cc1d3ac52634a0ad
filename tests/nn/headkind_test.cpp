// The perceptron-head kinds, GRU and LSTM with a head: construction and its failure,
// reshaping, gradients through the head and through time against finite differences, batching,
// checks, refused calls, learning and record round trips; each test runs for both kinds.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/NN_GRU_MLP.h"
#include "nn/NN_LSTM_MLP.h"
#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

using namespace nnkinds;

namespace {

// What a test needs of a kind: how to make it, its recurrent part, its perceptrons (the head
// first, then the gates) and how to reshape and re-activate them.
struct GRUMLPKind {
  using Kind = NN_GRUMLP_Struct;
  static constexpr const char* kSuite = "GRUMLP";
  static constexpr const char* kRecName = "GRU";
  // Has to agree with two other members: Parts returns kGates + 1 pointers, and Reshape reads
  // kGates gate lists plus one for the head.
  static constexpr int kGates = 3;
  static Kind Make(const std::vector<int64_t>& rec, const std::vector<int64_t>& head, const std::string& opt,
                   double rate, Status* err = nullptr) {
    return NewGRUMLP(rec, head, opt, rate, err);
  }
  static NN_GRU_Struct& Rec(Kind& k) { return k.GRU; }
  // The pointers lead into k itself, so they hold only while that record stays alive and in place.
  static std::vector<NN_MLP_Struct*> Parts(Kind& k) { return {&k.MLP, &k.GRU.MLPr, &k.GRU.MLPz, &k.GRU.MLPh}; }
  static const NN_MLP_Struct& FirstGate(const Kind& k) { return k.GRU.MLPr; }
  // Takes the gate lists first and the head's list last, the reverse of the order in Parts. The
  // indexes are unchecked, so a caller must pass kGates + 1 lists.
  static Status Reshape(Kind& k, const std::vector<std::vector<int64_t>>& lists) {
    return k.SetStruct(lists[0], lists[1], lists[2], lists[3]);
  }
  static Status Activate(Kind& k, const std::vector<std::string>& gate, const std::vector<std::string>& head) {
    return k.ChangeActivation(gate, gate, gate, head);
  }
};

struct LSTMMLPKind {
  using Kind = NN_LSTMMLP_Struct;
  static constexpr const char* kSuite = "LSTMMLP";
  static constexpr const char* kRecName = "LSTM";
  static constexpr int kGates = 4;
  static Kind Make(const std::vector<int64_t>& rec, const std::vector<int64_t>& head, const std::string& opt,
                   double rate, Status* err = nullptr) {
    return NewLSTMMLP(rec, head, opt, rate, err);
  }
  static NN_LSTM_Struct& Rec(Kind& k) { return k.LSTM; }
  static std::vector<NN_MLP_Struct*> Parts(Kind& k) {
    return {&k.MLP, &k.LSTM.MLPi, &k.LSTM.MLPf, &k.LSTM.MLPo, &k.LSTM.MLPc};
  }
  static const NN_MLP_Struct& FirstGate(const Kind& k) { return k.LSTM.MLPi; }
  static Status Reshape(Kind& k, const std::vector<std::vector<int64_t>>& lists) {
    return k.SetStruct(lists[0], lists[1], lists[2], lists[3], lists[4]);
  }
  // One list serves all four gates, the candidate part included. The wrapper also hides that this
  // kind's call is SetActivation where the GRU kind has ChangeActivation.
  static Status Activate(Kind& k, const std::vector<std::string>& gate, const std::vector<std::string>& head) {
    return k.SetActivation(gate, gate, gate, gate, head);
  }
};

// Flattens the parameters of all parts into one list for the gradient check. Labels follow the
// order of Parts, so "part0" is the head and "part1" the first gate.
template <class T>
std::vector<ParamRef> Params(typename T::Kind& k) {
  std::vector<ParamRef> p;
  int i = 0;
  for (NN_MLP_Struct* m : T::Parts(k)) AddParams(*m, "part" + std::to_string(i++), &p);
  return p;
}

// Seeds before building, so two calls with the same arguments give equal weights; the batching
// test depends on that to compare two networks. Failures are reported with EXPECT because gtest's
// ASSERT macros need a function returning void.
template <class T>
typename T::Kind Built(const std::vector<int64_t>& rec, const std::vector<int64_t>& head, int64_t steps,
                       uint64_t seed = 7) {
  RandomSeed(seed);
  Status err;
  typename T::Kind k = T::Make(rec, head, "SGD", 0.01, &err);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(k.PreAllocate(steps).ok());
  return k;
}

// Empty on purpose of the typed-test scheme: gtest needs a class template to instantiate per kind,
// while the tests reach their kind through the static members of TypeParam.
template <class T>
class HeadKind : public ::testing::Test {};

// gtest calls GetName for the types in the list, so suites appear as HeadKind/GRUMLP and
// HeadKind/LSTMMLP instead of with a bare index.
struct KindName {
  template <class T>
  static std::string GetName(int) {
    return T::kSuite;
  }
};
using HeadKinds = ::testing::Types<GRUMLPKind, LSTMMLPKind>;
// Has to stand before the first TYPED_TEST, which uses the type list registered here.
TYPED_TEST_SUITE(HeadKind, HeadKinds, KindName);

}  // namespace

TYPED_TEST(HeadKind, BuildsTheRecurrentPartAndTheHead) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  RandomSeed(3);
  Status err;
  Kind k = K::Make({2, 24}, {24, 2}, "Nesterov", 0.02, &err);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(k.NIn, 2);
  EXPECT_EQ(k.NOut, 2);
  EXPECT_EQ(K::Rec(k).NIn, 2);
  EXPECT_EQ(K::Rec(k).NOut, 24);
  // A gate sees the step's inputs joined with the previous hidden output, so its first layer is 2
  // + 24 = 26 wide.
  EXPECT_EQ(K::FirstGate(k).Struct, (std::vector<int64_t>{26, 24}));
  EXPECT_EQ(k.MLP.Struct, (std::vector<int64_t>{24, 2}));
  EXPECT_EQ(k.MLP.Activation, (std::vector<std::string>{"None", "Tanh"}));
  EXPECT_EQ(k.MLP.Optimization, "Nesterov");
  EXPECT_EQ(k.MLP.RateNesterov, 0.02);
  EXPECT_EQ(k.InRangeFrom, K::Rec(k).InRangeFrom);
  EXPECT_EQ(k.InRangeTo, K::Rec(k).InRangeTo);
  // The outer output range comes from the head's last activation: Tanh is listed with -0.9 to 0.9.
  // The input range, by contrast, is taken over from the recurrent part.
  EXPECT_EQ(k.OutRangeFrom, -0.9);
  EXPECT_EQ(k.OutRangeTo, 0.9);
  EXPECT_EQ(k.BatchSize, 0);
  EXPECT_TRUE(k.Check().ok());
}

TYPED_TEST(HeadKind, AHeadThatDoesNotFitFailsAndLeavesAnUnusableRecord) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  // Opened before Make, since the join error is logged during construction.
  LogCapture log;
  Status err;
  Kind k = K::Make({1, 24}, {32, 2}, "SGD", 0.1, &err);
  EXPECT_EQ(err.message(), "Struct NJoin");
  EXPECT_TRUE(log.Contains("ОШИБКА!!! StructMLP[-1]=24  StructMLP[0]=32"));
  // The outer sizes are still filled in from the two lists, 1 from the front of the recurrent list
  // and 2 from the end of the head's, although no part has layers. Sizes that look right therefore
  // don't prove that a record is usable; the status does.
  EXPECT_EQ(k.NIn, 1);
  EXPECT_EQ(k.NOut, 2);
  EXPECT_TRUE(k.MLP.Struct.empty());
  EXPECT_TRUE(K::FirstGate(k).Struct.empty());
  // Every call refuses it with an error instead of reading past its empty parts.
  std::vector<double> out;
  // Allocation succeeds even on the empty record. The refusals below thus come from the layout
  // check ("NN Struct") and not from absent step buffers, which would read "NN PreAllocate".
  EXPECT_TRUE(k.PreAllocate(3).ok());
  EXPECT_EQ(k.Forward(NNSteps(3, {0.1}), &out).message(), "NN Struct");
  EXPECT_EQ(k.Train(NNSteps(3, {0.1}), std::vector<double>{0, 0}, &out).message(), "NN Struct");
  EXPECT_EQ(k.Backward(std::vector<double>{0, 0}).message(), "NN Struct");
  EXPECT_EQ(k.Check().message(), "Struct Empty");
  EXPECT_EQ(k.SetInOut(1, 2).message(), "Struct Empty");
  Status e2;
  K::Make({}, {2}, "SGD", 0.1, &e2);
  EXPECT_EQ(e2.message(), "Struct Empty");
}

TYPED_TEST(HeadKind, GradientsThroughHeadAndTimeMatchFiniteDifferences) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  // One step exercises the gates without any recurrence; 3 and 20 steps add the path back through
  // time, where an error in the carried gradient would build up.
  for (int64_t T : {1, 3, 20}) {
    SCOPED_TRACE("T=" + std::to_string(T));
    Kind k = Built<K>({2, 4}, {4, 5, 3}, T, 50 + T);
    std::mt19937_64 rng(300 + T);
    NNSteps seq = RandomSteps(rng, T, 2);
    std::vector<double> target = RandomVector(rng, 3);
    std::vector<double> y;
    ASSERT_TRUE(k.Forward(seq, &y).ok());
    std::vector<double> g(3);
    // Fills g with 2 * (y - target), the derivative of the summed squared error, which is what the
    // loss below has to measure for the two gradients to agree.
    ASSERT_TRUE(NN_MLP_Struct::OutGradInto(target, y, g).ok());
    ASSERT_TRUE(k.Backward(g).ok());
    // Runs k itself, so that a parameter shifted in k changes the loss. It must stay with Forward:
    // a Backward here would add to the very sums being compared.
    auto loss = [&] {
      std::vector<double> o;
      EXPECT_TRUE(k.Forward(seq, &o).ok());
      return SquaredError(o, target);
    };
    EXPECT_EQ(CheckGradients(Params<K>(k), loss), 0);
  }
}

TYPED_TEST(HeadKind, BatchSizeScalesAndDelaysTheUpdate) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  std::mt19937_64 rng(9);
  NNSteps seq = RandomSteps(rng, 4, 2);
  std::vector<double> target = {0.3, -0.2};
  // Both networks get the default seed and hence the same starting weights. The first keeps batch
  // size 0 and runs a bare Forward and Backward, so its sums hold the unscaled gradient of one
  // lesson as the reference.
  Kind one = Built<K>({2, 3}, {3, 2}, 4);
  Kind four = Built<K>({2, 3}, {3, 2}, 4);
  four.BatchSize = 4;
  std::vector<double> y;
  ASSERT_TRUE(one.Forward(seq, &y).ok());
  std::vector<double> g(2);
  ASSERT_TRUE(NN_MLP_Struct::OutGradInto(target, y, g).ok());
  ASSERT_TRUE(one.Backward(g).ok());
  const auto head0 = four.MLP.A_W;
  const auto gate0 = K::FirstGate(four).A_W;
  // Three of four lessons: the weights must stand still while the sums grow.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(four.Train(seq, target, &y).ok());
  EXPECT_EQ(four.BatchCount, 3);
  EXPECT_EQ(K::Rec(four).BatchCount, 0);  // the recurrent part's batch fields are not used
  EXPECT_TRUE(SameBits(head0, four.MLP.A_W));
  EXPECT_TRUE(SameBits(gate0, K::FirstGate(four).A_W));
  // With the weights unmoved and the same sequence repeated, a lesson adds a quarter of the
  // reference gradient g. After three lessons the sum is 3 * g / 4, for example 0.6 where g is
  // 0.8.
  for (size_t i = 0; i < one.MLP.A_GradSum.size(); ++i)
    EXPECT_NEAR(four.MLP.A_GradSum[i], 3 * one.MLP.A_GradSum[i] / 4, 1e-12);
  // The fourth lesson fills the batch: head and gates are updated together, then the count and the
  // sums of all parts go back to 0.
  ASSERT_TRUE(four.Train(seq, target, &y).ok());
  EXPECT_EQ(four.BatchCount, 0);
  EXPECT_FALSE(SameBits(head0, four.MLP.A_W));
  EXPECT_FALSE(SameBits(gate0, K::FirstGate(four).A_W));
  for (NN_MLP_Struct* m : K::Parts(four))
    for (double s : m->A_GradSum) EXPECT_EQ(s, 0);
  // Without batching every lesson updates every part.
  Kind each = Built<K>({2, 3}, {3, 2}, 4);
  each.BatchSize = 1;
  std::vector<std::vector<double>> before;
  for (NN_MLP_Struct* m : K::Parts(each)) before.push_back(m->A_W);
  ASSERT_TRUE(each.Train(seq, target, &y).ok());
  int i = 0;
  // The saved weights are matched by position, which works because Parts lists the parts in a
  // fixed order.
  for (NN_MLP_Struct* m : K::Parts(each)) EXPECT_FALSE(SameBits(before[i++], m->A_W));
}

TYPED_TEST(HeadKind, ReshapeKeepsTheJoinAndRefitsTheOutputs) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  Kind k = Built<K>({1, 6}, {6, 4, 2}, 2);
  // Changes the outer ends and leaves the join at 6. The gates' input layer follows as 3 + 6 = 9,
  // and the head becomes 6, 4, 5.
  ASSERT_TRUE(k.SetInOut(3, 5).ok());
  EXPECT_EQ(k.NIn, 3);
  EXPECT_EQ(k.NOut, 5);
  EXPECT_EQ(K::Rec(k).NIn, 3);
  EXPECT_EQ(K::Rec(k).NOut, 6);
  EXPECT_EQ(K::FirstGate(k).Struct, (std::vector<int64_t>{9, 6}));
  EXPECT_EQ(k.MLP.Struct, (std::vector<int64_t>{6, 4, 5}));
  std::vector<std::vector<int64_t>> lists(K::kGates, std::vector<int64_t>{9, 6});
  lists.push_back({6, 4, 5});
  ASSERT_TRUE(K::Reshape(k, lists).ok());
  // The new last activation moves the output range from Tanh's -0.9..0.9 to Sigmoid's 0.1..0.9.
  ASSERT_TRUE(K::Activate(k, {"None", "Sigmoid"}, {"None", "LeakyReLU", "Sigmoid"}).ok());
  EXPECT_EQ(k.OutRangeFrom, 0.1);
  EXPECT_EQ(k.OutRangeTo, 0.9);
  // Rebuilding the arrays for the new shape also invalidates the step buffers. The order is
  // therefore reshape, ResetTrain, PreAllocate, and only then a pass; Forward refuses until the
  // last of these is done.
  ASSERT_TRUE(k.ResetTrain().ok());
  std::vector<double> y;
  EXPECT_EQ(k.Forward(NNSteps(2, std::vector<double>(3, 0.1)), &y).message(), "NN PreAllocate");
  ASSERT_TRUE(k.PreAllocate(2).ok());
  ASSERT_TRUE(k.Train(NNSteps(2, std::vector<double>(3, 0.1)), std::vector<double>(5, 0.5), &y).ok());
  EXPECT_EQ(y.size(), 5u);
  EXPECT_TRUE(k.Check().ok());
}

TYPED_TEST(HeadKind, CheckReportsItsOwnFaultsAfterThoseOfTheRecurrentPart) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  struct Case {
    const char* name;
    std::function<void(Kind&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"NIn", [](Kind& k) { k.NIn = 4; }, "Struct NIn"},
      {"NOut", [](Kind& k) { k.NOut = 4; }, "Struct NOut"},
      {"InRange", [](Kind& k) { k.InRangeTo = 0.5; }, "Struct InRangeFrom"},
      {"OutRange", [](Kind& k) { k.OutRangeFrom = -1; }, "Struct InRangeTo"},
      {"join", [](Kind& k) { k.MLP.Struct[0] = 7; }, "Struct NJoin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kind k = Built<K>({1, 3}, {3, 2}, 1);
    // The damage is done on a network built afresh for the case, so faults can't add up and hide
    // which check answered.
    c.spoil(k);
    LogCapture log;
    EXPECT_EQ(k.Check().message(), c.error);
    EXPECT_TRUE(log.Contains(std::string("ОШИБКА!!!  ") + c.error));
  }
  // Without faults of its own the recurrent part's result comes back.
  Kind k = Built<K>({1, 3}, {3, 2}, 1);
  K::Rec(k).InRangeTo = 0.8;
  EXPECT_EQ(k.Check().message(), "Struct InRangeTo");
}

TYPED_TEST(HeadKind, CheckValueNNReportsTheHeadAndEveryGate) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  // Runs over kGates + 1 indexes, 0 being the head and the rest the gates. A gate left out of the
  // check would show up at its own index.
  for (size_t part = 0; part < static_cast<size_t>(K::kGates) + 1; ++part) {
    SCOPED_TRACE(part);
    Kind k = Built<K>({1, 3}, {3, 2}, 1);
    EXPECT_TRUE(k.CheckValueNN().ok());
    // A single NaN in the last output bias has to be enough, so the scan must reach the end of the
    // array.
    K::Parts(k)[part]->N_B.back() = std::nan("");
    LogCapture log;
    EXPECT_EQ(k.CheckValueNN().message(), "Value NN invalid");
  }
}

TYPED_TEST(HeadKind, RefusesSequencesAndTargetsOfTheWrongShape) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  Kind k = Built<K>({2, 3}, {3, 2}, 4);
  std::mt19937_64 rng(2);
  std::vector<double> y;
  EXPECT_EQ(k.Forward(RandomSteps(rng, 3, 2), &y).message(), "NN Steps");
  EXPECT_EQ(k.Forward(RandomSteps(rng, 4, 1), &y).message(), "NN Step width");
  EXPECT_EQ(k.Train(RandomSteps(rng, 4, 2), std::vector<double>{0.1}, &y).message(), "NN Target");
  EXPECT_EQ(k.Backward(std::vector<double>{0.1}).message(), "NN Gradient");
  // Shape and sequence are right here; what is absent is PreAllocate, which Make doesn't do for
  // the caller.
  Kind fresh = K::Make({2, 3}, {3, 2}, "SGD", 0.1);
  EXPECT_EQ(fresh.Forward(RandomSteps(rng, 4, 2), &y).message(), "NN PreAllocate");
}

TYPED_TEST(HeadKind, LearnsTheSignOfARunningSum) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  RandomSeed(2025);
  Kind k = K::Make({2, 8}, {8, 2}, "Adam", 0.005);
  SignTask task(5, 2);
  ASSERT_TRUE(k.PreAllocate(task.steps).ok());
  auto forward = [&](const NNSteps& s, std::vector<double>* y) { return k.Forward(s, y); };
  // Kept for the failure message alone. The pass mark is the absolute loss of 0.05, not an
  // improvement over this value.
  const double before = task.TestLoss(forward);
  std::vector<double> y;
  for (int i = 0; i < 8000; ++i) {
    task.Next();
    ASSERT_TRUE(k.Train(task.seq, task.target, &y).ok());
  }
  EXPECT_LT(task.TestLoss(forward), 0.05) << K::kRecName << " before " << before;
}

TYPED_TEST(HeadKind, RecordRoundTripIsBitIdenticalAndTrainsOnAlike) {
  using K = TypeParam;
  using Kind = typename K::Kind;
  std::mt19937_64 rng(61);
  const int64_t T = 5;
  std::vector<NNSteps> seqs;
  std::vector<std::vector<double>> targets;
  for (int i = 0; i < 12; ++i) {
    seqs.push_back(RandomSteps(rng, T, 2));
    targets.push_back(RandomVector(rng, 2));
  }
  // Seven lessons at batch size 3 update after the third and sixth and leave one pending. The
  // record is thus stored in the middle of a batch, and a format that dropped the count or the
  // partial sums would drift apart from the original.
  Kind k = Built<K>({2, 5, 4}, {4, 3, 2}, T);
  k.BatchSize = 3;
  // Set on the head alone, while the gates stay with SGD. Adan carries moments and the previous
  // gradient between updates, so those arrays have to survive the round trip too.
  k.MLP.Optimization = "Adan";
  std::vector<double> y;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(k.Train(seqs[i], targets[i], &y).ok());
  for (int via = 0; via < 2; ++via) {
    Kind copy = via == 0 ? ThroughJson(k) : ThroughMsgpack(k);
    EXPECT_EQ(Pack(copy), Pack(k));
    // A copy in memory that trains on without a new PreAllocate, whereas the record read back is
    // given its step buffers first. k stays untouched, so both formats start from the same state.
    Kind straight = k;
    ASSERT_TRUE(copy.PreAllocate(T).ok());
    // The five lessons finish the pending batch and fill one more, so two updates run on restored
    // state before the final comparison.
    for (int i = 7; i < 12; ++i) {
      std::vector<double> a, b;
      ASSERT_TRUE(straight.Train(seqs[i], targets[i], &a).ok());
      ASSERT_TRUE(copy.Train(seqs[i], targets[i], &b).ok());
      EXPECT_TRUE(SameBits(a, b));
    }
    EXPECT_EQ(Pack(copy), Pack(straight));
  }
}

}  // namespace zentrova
