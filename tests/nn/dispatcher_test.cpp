// The network-kind dispatcher NNStruct and the network sizes of an NN set: routing by Type,
// unknown kinds refused, sizes from Calc_NInNOut, the consistency check, outputs handed out as
// copies, and save -> load -> PreAllocate -> train equal to training straight through.

#include "nn/NN_Join.h"

#include <random>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"
#include "training/NN.h"

namespace zentrova {

using namespace nnkinds;

namespace {

// Drives networks through NNStruct, which passes each call to the member that its Type string
// names. Prepared keeps the order a new set needs: choose the kind, compute the sizes, build the
// network, copy its ranges and sizes up into NNStruct, and give recurrent kinds their step
// buffers. MakeLesson supplies one sample both flat and as steps, so the same Train call serves
// perceptron and recurrent kinds. The tests then compare output bits and packed records, which
// also reveals changes in members that should have stayed idle.
const char* const kKinds[] = {"MLP", "AEMLP", "GRU", "LSTM", "GRUMLP", "LSTMMLP"};

// Adds one output per entry of predictions, so an empty list gives a set without outputs. The
// input form is written directly, without SetType, which lets tests use forms that are not
// accepted.
NNSetStruct Set(int64_t points, bool volume, bool time, std::vector<bool> predictions, const std::string& inType) {
  NNSetStruct s;
  s.In_Points = points;
  s.In_Volume = volume;
  s.In_Time = time;
  s.NN.In_Type = inType;
  for (bool p : predictions) {
    OutputStruct o;
    o.Prediction = p;
    s.Output.push_back(o);
  }
  return s;
}

// A set of the given kind with its default network built from the set's sizes, as a new set
// gets it, and the recurrent buffers sized for In_Points steps.
NNSetStruct Prepared(const std::string& kind, uint64_t seed = 5) {
  // Price and volume over 6 points make 12 fixed inputs or 2 per step, and one output without
  // prediction makes 2 network outputs. The form given here is overwritten by SetType.
  NNSetStruct s = Set(6, true, false, {false}, "Fixed");
  // Has to precede the size calculation, because the kind decides the input form and with it
  // whether nIn is 12 or 2.
  EXPECT_TRUE(s.NN.SetType(kind).ok());
  int64_t nIn, nOut, nInFixed, nOut2;
  EXPECT_TRUE(s.Calc_NInNOut(&nIn, &nOut, &nInFixed, &nOut2).ok());
  // Seeding directly before construction makes the weights depend on the seed and the kind alone,
  // so repeated calls give equal networks.
  RandomSeed(seed);
  NNStruct& nn = s.NN;
  if (kind == "MLP") nn.MLP = NewMLP({nIn, 10, 10, nOut}, "LeakyReLU", "Tanh", "Momentum", 0.01);
  if (kind == "AEMLP") nn.AEMLP = NewAE({nIn, 8, 5}, {5, 6, nOut}, "Momentum", 0.01);
  if (kind == "GRU") nn.GRU = NewGRU({nIn, nOut}, "Momentum", 0.01);
  if (kind == "LSTM") nn.LSTM = NewLSTM({nIn, nOut}, "Momentum", 0.01);
  if (kind == "GRUMLP") nn.GRUMLP = NewGRUMLP({nIn, 6}, {6, nOut}, "Momentum", 0.01);
  if (kind == "LSTMMLP") nn.LSTMMLP = NewLSTMMLP({nIn, 6}, {6, nOut}, "Momentum", 0.01);
  // Check compares the range and size copies in NNStruct with those of the network, so they are
  // read up first.
  EXPECT_TRUE(nn.Read_Range().ok());
  EXPECT_TRUE(nn.Read_NInNOut().ok());
  EXPECT_TRUE(nn.Check().ok()) << kind;
  // The recurrent kinds need buffers for as many steps as the lessons have; MLP and AEMLP take the
  // flat input and have none to size.
  if (kind == "GRU") {
    EXPECT_TRUE(nn.GRU.PreAllocate(s.In_Points).ok());
  }
  if (kind == "LSTM") {
    EXPECT_TRUE(nn.LSTM.PreAllocate(s.In_Points).ok());
  }
  if (kind == "GRUMLP") {
    EXPECT_TRUE(nn.GRUMLP.PreAllocate(s.In_Points).ok());
  }
  if (kind == "LSTMMLP") {
    EXPECT_TRUE(nn.LSTMMLP.PreAllocate(s.In_Points).ok());
  }
  return s;
}

// The same sample in both input forms, with one target for either.
struct Lesson {
  std::vector<double> flat;
  NNSteps steps;
  std::vector<double> target;
};

// One lesson in both input forms: In_Points steps of {price, volume}; the flat form is the
// price block followed by the volume block.
Lesson MakeLesson(std::mt19937_64& rng, int64_t points, size_t nOut) {
  Lesson l;
  // Two values per step match a set with volume on and time off; another choice of inputs would
  // need another width.
  l.steps = RandomSteps(rng, points, 2);
  // The outer loop runs over the values and not the steps. With 6 points, the price of step 2
  // lands at index 2 and its volume at index 8.
  for (int b = 0; b < 2; ++b)
    for (const auto& x : l.steps) l.flat.push_back(x[b]);
  l.target = RandomVector(rng, nOut);
  return l;
}

}  // namespace

TEST(NNStruct, SetTypeSetsTheInputForm) {
  NNStruct nn;
  for (const char* k : {"MLP", "AEMLP"}) {
    EXPECT_TRUE(nn.SetType(k).ok());
    EXPECT_EQ(nn.In_Type, "Fixed");
  }
  for (const char* k : {"GRU", "LSTM", "GRUMLP", "LSTMMLP"}) {
    EXPECT_TRUE(nn.SetType(k).ok());
    EXPECT_EQ(nn.In_Type, "Time");
  }
  LogCapture log;
  // The unknown name is stored even though the call fails, so later operations on this record are
  // refused too.
  EXPECT_EQ(nn.SetType("CNN").message(), "NN Type");
  EXPECT_EQ(nn.Type, "CNN");
  EXPECT_EQ(nn.In_Type, "Time");  // the previous form stays
  EXPECT_TRUE(log.Contains("ОШИБКА!!!"));
}

// Names must match exactly, including case: mlp and Lstm are refused like a kind that does not
// exist.
TEST(NNStruct, UnknownKindsAreRefusedByEveryOperationAndTouchNothing) {
  for (const char* type : {"mlp", "", "Lstm", "CNN"}) {
    SCOPED_TRACE(std::string("Type=") + type);
    // A complete GRU network is present, so an operation that fell back to it would succeed or
    // change the packed record.
    NNSetStruct s = Prepared("GRU");
    NNStruct& nn = s.NN;
    nn.Type = type;
    // Packed after Type is changed, so any difference later comes from the operations themselves.
    const std::string before = Pack(nn);
    LogCapture log;
    // Filled beforehand, as is batch, to show that a refused call clears its result and does not
    // leave old values behind.
    std::vector<double> out = {1, 2};
    int64_t batch = 7;
    EXPECT_EQ(nn.Read_Range().message(), "NN Type");
    EXPECT_EQ(nn.Read_NInNOut().message(), "NN Type");
    EXPECT_EQ(nn.Forward({}, NNSteps(6, {0.1, 0.2}), &out).message(), "NN Type");
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_EQ(nn.Train({}, NNSteps(6, {0.1, 0.2}), std::vector<double>{0, 0}, &out).message(), "NN Type");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(nn.ResetTrain().message(), "NN Type");
    EXPECT_EQ(nn.SetBatchExpression(3, &batch).message(), "NN Type");
    EXPECT_EQ(batch, 0);
    EXPECT_EQ(nn.SetRateExpression(3).message(), "NN Type");
    EXPECT_EQ(nn.CheckBatchExpression().message(), "NN Type");
    EXPECT_EQ(nn.CheckRateExpression().message(), "NN Type");
    EXPECT_EQ(nn.CheckValueNN().message(), "NN Type");
    EXPECT_EQ(nn.Check().message(), "NN Type");
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  NN Type"));
    EXPECT_EQ(Pack(nn), before);
    // Counts the lines, since finding the text once would not show that each refusal was logged.
    int errors = 0;
    for (const auto& line : log.Lines())
      if (line.find("ОШИБКА!!!") != std::string::npos) ++errors;
    EXPECT_EQ(errors, 12);  // one per each of the eleven operations, Check one more
  }
}

TEST(NNStruct, CalcNInNOutCases) {
  // A null error marks a case that must succeed.
  struct Case {
    NNSetStruct set;
    int64_t nIn, nOut, nInFixed;
    const char* error;
  };
  // Each point has a price plus optional volume and time: 20 points with all three give 60 fixed
  // inputs, or 3 per step. An output takes 2 values, one with prediction 6, so {true, false} gives
  // 8. Sizes known before a failure are kept: a bad form still reports 40 fixed inputs, and a set
  // without outputs also reports nIn, while a count of points at or below 0 leaves zeros.
  const Case cases[] = {
      {Set(0, true, true, {true, false}, "Fixed"), 0, 0, 0, "NN In_Points"},
      {Set(20, true, false, {false}, ""), 0, 0, 40, "NN In_Type"},
      {Set(20, true, false, {false}, "fixed"), 0, 0, 40, "NN In_Type"},
      {Set(20, false, true, {}, "Time"), 2, 0, 40, "NN Output"},
      {Set(20, true, true, {false, false, false}, "Fixed"), 60, 6, 60, nullptr},
      {Set(20, true, true, {false, false, false}, "Time"), 3, 6, 60, nullptr},
      {Set(20, true, false, {true, false}, "Fixed"), 40, 8, 40, nullptr},
      {Set(20, true, false, {true, false}, "Time"), 2, 8, 40, nullptr},
      {Set(20, false, false, {false}, "Fixed"), 20, 2, 20, nullptr},  // a new set's sizes
      {Set(-3, false, false, {false}, "Fixed"), 0, 0, 0, "NN In_Points"},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that all four results are written, even when the call fails.
    int64_t nIn = -1, nOut = -1, nInFixed = -1, nOut2 = -1;
    LogCapture log;
    Status s = c.set.Calc_NInNOut(&nIn, &nOut, &nInFixed, &nOut2);
    EXPECT_EQ(s.message(), c.error ? c.error : "");
    EXPECT_EQ(nIn, c.nIn);
    EXPECT_EQ(nOut, c.nOut);
    EXPECT_EQ(nInFixed, c.nInFixed);
    EXPECT_EQ(nOut2, c.nOut);
    EXPECT_EQ(log.Contains("ОШИБКА!!!"), c.error != nullptr);
  }
}

TEST(NNStruct, EveryKindIsSizedFromTheSetAndRoutedThrough) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    NNSetStruct s = Prepared(kind);
    int64_t nIn, nOut, nInFixed, nOut2;
    ASSERT_TRUE(s.Calc_NInNOut(&nIn, &nOut, &nInFixed, &nOut2).ok());
    EXPECT_EQ(s.NN.NIn, nIn);
    EXPECT_EQ(s.NN.NOut, nOut);
    EXPECT_EQ(nInFixed, 12);
    std::mt19937_64 rng(3);
    // Both forms are passed to each kind below, and the dispatcher picks the one that fits.
    Lesson l = MakeLesson(rng, s.In_Points, nOut2);
    ASSERT_EQ(static_cast<int64_t>(l.flat.size()), nInFixed);
    std::vector<double> out;
    ASSERT_TRUE(s.NN.Forward(l.flat, l.steps, &out).ok());
    EXPECT_EQ(static_cast<int64_t>(out.size()), nOut);
    ASSERT_TRUE(s.NN.Train(l.flat, l.steps, l.target, &out).ok());
    EXPECT_EQ(static_cast<int64_t>(out.size()), nOut);
    EXPECT_TRUE(s.NN.CheckValueNN().ok());
    EXPECT_TRUE(s.NN.Check().ok());
    EXPECT_TRUE(s.NN.ResetTrain().ok());
  }
}

TEST(NNStruct, OnlyTheChosenRecordIsTouched) {
  NNSetStruct s = Prepared("GRU");
  // Other members get real networks as well, so a call routed to the wrong one would have
  // something to change.
  s.NN.LSTM = Prepared("LSTM").NN.LSTM;
  s.NN.MLP = Prepared("MLP").NN.MLP;
  const std::string lstm = Pack(s.NN.LSTM), mlp = Pack(s.NN.MLP), gru = Pack(s.NN.GRU);
  std::mt19937_64 rng(3);
  Lesson l = MakeLesson(rng, 6, 2);
  std::vector<double> out;
  ASSERT_TRUE(s.NN.Train(l.flat, l.steps, l.target, &out).ok());
  ASSERT_TRUE(s.NN.ResetTrain().ok());
  EXPECT_EQ(Pack(s.NN.LSTM), lstm);
  EXPECT_EQ(Pack(s.NN.MLP), mlp);
  // Without this, the test would also pass if the calls had reached no network at all.
  EXPECT_NE(Pack(s.NN.GRU), gru);
}

TEST(NNStruct, OutputsAreTheCallersOwnCopies) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    NNSetStruct s = Prepared(kind);
    std::mt19937_64 rng(13);
    Lesson a = MakeLesson(rng, 6, 2), b = MakeLesson(rng, 6, 2);
    std::vector<double> first, second;
    ASSERT_TRUE(s.NN.Forward(a.flat, a.steps, &first).ok());
    const std::vector<double> kept = first;
    ASSERT_TRUE(s.NN.Forward(b.flat, b.steps, &second).ok());
    EXPECT_TRUE(SameBits(first, kept));
    EXPECT_FALSE(SameBits(first, second));
    std::vector<double> trained;
    // Its output must equal the first Forward on a, although b ran in between. This holds for
    // recurrent kinds only if no state carries over from one sequence to the next.
    ASSERT_TRUE(s.NN.Train(a.flat, a.steps, a.target, &trained).ok());
    const std::vector<double> keptTrained = trained;
    ASSERT_TRUE(s.NN.Train(b.flat, b.steps, b.target, &second).ok());
    ASSERT_TRUE(s.NN.Forward(b.flat, b.steps, &second).ok());
    EXPECT_TRUE(SameBits(trained, keptTrained));
    EXPECT_TRUE(SameBits(trained, kept));  // the output before the lesson's update
  }
}

TEST(NNStruct, PerceptronLessonsEqualThePerceptronsOwnTrain) {
  // With 0 each lesson updates; with 3, ten lessons make three updates and leave one sample
  // pending, so the final comparison covers partial sums too.
  for (int64_t batch : {0, 3}) {
    NNSetStruct s = Prepared("MLP");
    s.NN.MLP.BatchSize = batch;
    s.NN.MLP.Optimization = "Adam";
    s.NN.MLP.ClipGradMaxNorm = 0.3;
    // Copied after the settings are changed, so both networks start identical and differ only in
    // how they are called.
    NN_MLP_Struct direct = s.NN.MLP;
    std::mt19937_64 rng(6);
    for (int i = 0; i < 10; ++i) {
      Lesson l = MakeLesson(rng, 6, 2);
      std::vector<double> a, b;
      ASSERT_TRUE(s.NN.Train(l.flat, {}, l.target, &a).ok());
      ASSERT_TRUE(direct.Train(l.flat, l.target, &b).ok());
      EXPECT_TRUE(SameBits(a, b));
      // Train returns the output from before its update, so this second pass is what compares the
      // updated weights.
      ASSERT_TRUE(s.NN.Forward(l.flat, {}, &a).ok());
      ASSERT_TRUE(direct.Forward(l.flat, &b).ok());
      EXPECT_TRUE(SameBits(a, b));
    }
    EXPECT_EQ(Pack(s.NN.MLP), Pack(direct));
  }
  // A kind has been chosen but no network built, so the call is routed and then refused by the
  // perceptron, with its own message.
  NNStruct empty;
  ASSERT_TRUE(empty.SetType("MLP").ok());
  std::vector<double> out;
  EXPECT_EQ(empty.Train(std::vector<double>{1}, {}, std::vector<double>{1}, &out).message(), "NN Struct");
  EXPECT_EQ(empty.Forward(std::vector<double>{1}, {}, &out).message(), "NN Struct");
}

TEST(NNStruct, AutoencoderHandsOutTheTradeHeadOnly) {
  NNSetStruct s = Prepared("AEMLP");
  s.NN.AEMLP.RatioTrade = 0.5;
  std::mt19937_64 rng(1);
  Lesson l = MakeLesson(rng, 6, 2);
  std::vector<double> out;
  ASSERT_TRUE(s.NN.Forward(l.flat, {}, &out).ok());
  EXPECT_EQ(out.size(), 2u);
  // The reconstruction has the size of the input, 6 points times 2 values, and must be asked for
  // separately.
  EXPECT_EQ(s.NN.AEMLP.GetOutNNDecoder().size(), 12u);
}

TEST(NNStruct, CheckComparesTheCopiesAndReturnsTheKindsResult) {
  {
    NNSetStruct s = Prepared("MLP");
    // Changes the copy in NNStruct and not the network. Such a mismatch is logged, but the
    // returned status stays that of the network's own check.
    s.NN.InRangeTo = 0.5;
    LogCapture log;
    EXPECT_TRUE(s.NN.Check().ok());
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  Range"));
  }
  {
    NNSetStruct s = Prepared("GRU");
    s.NN.In_Type = "Fixed";
    s.NN.NOut = 9;
    LogCapture log;
    EXPECT_TRUE(s.NN.Check().ok());  // the GRU's own check passes
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  In_Type"));
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  NInNOut"));
  }
  {
    NNSetStruct s = Prepared("LSTMMLP");
    // The LSTM part delivers 6 values, so a perceptron starting with 5 no longer joins it. This
    // fault lies in the network itself and is therefore returned.
    s.NN.LSTMMLP.MLP.Struct[0] = 5;
    LogCapture log;
    EXPECT_EQ(s.NN.Check().message(), "Struct NJoin");
    int lines = 0;
    for (const auto& line : log.Lines())
      if (line.find("ОШИБКА!!!  Struct NJoin") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 2);  // the kind's line and the dispatcher's
  }
  {
    NNSetStruct s = Prepared("GRUMLP");
    // The bad value sits in a perceptron inside the GRU inside the combined kind, so the check has
    // to descend through all levels.
    s.NN.GRUMLP.GRU.MLPh.A_W[0] = std::nan("");
    LogCapture log;
    EXPECT_EQ(s.NN.CheckValueNN().message(), "Value NN invalid");
  }
}

TEST(NNStruct, SchedulesReachTheChosenKind) {
  NNSetStruct s = Prepared("LSTMMLP");
  auto& k = s.NN.LSTMMLP;
  k.BatchExpressionOn = true;
  // The power binds before the product: epoch 100 gives 50 * 2 ^ 2 = 200. That batch size feeds
  // the rate, 0.005 * sqrt(200), about 0.0707.
  k.BatchExpression = "50*(Epoch/50)^2";
  k.MLP.RateExpressionOn = true;
  k.MLP.RateExpression = "0.005*Batch^0.5";
  int64_t batch = -1;
  ASSERT_TRUE(s.NN.SetBatchExpression(100, &batch).ok());
  EXPECT_EQ(batch, 200);
  ASSERT_TRUE(s.NN.SetRateExpression(batch).ok());
  // Prepared builds its networks with Momentum, so that is the rate the expression sets.
  EXPECT_DOUBLE_EQ(k.MLP.RateMomentum, 0.005 * std::sqrt(200.0));
  ASSERT_TRUE(s.NN.CheckBatchExpression().ok());
  ASSERT_TRUE(s.NN.CheckRateExpression().ok());
  EXPECT_TRUE(k.BatchExpressionValid);
  EXPECT_TRUE(k.MLP.RateExpressionValid);
  NNSetStruct m = Prepared("MLP");
  m.NN.MLP.BatchSize = 6;
  ASSERT_TRUE(m.NN.SetBatchExpression(1, &batch).ok());
  EXPECT_EQ(batch, 6);  // the perceptron's own, expression off
}

TEST(NNStruct, SaveLoadPreAllocateTrainEqualsTrainingStraightThrough) {
  for (const char* kind : kKinds) {
    for (int via = 0; via < 2; ++via) {
      SCOPED_TRACE(std::string(kind) + (via == 0 ? " JSON" : " MessagePack"));
      NNSetStruct s = Prepared(kind, 40);
      s.NN.MLP.BatchSize = 2;
      s.NN.AEMLP.BatchSize = 2;
      s.NN.GRU.BatchSize = 2;
      s.NN.LSTM.BatchSize = 2;
      s.NN.GRUMLP.BatchSize = 2;
      s.NN.LSTMMLP.BatchSize = 2;
      std::mt19937_64 rng(8);
      std::vector<Lesson> lessons;
      for (int i = 0; i < 9; ++i) lessons.push_back(MakeLesson(rng, 6, 2));
      std::vector<double> out;
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.NN.Train(lessons[i].flat, lessons[i].steps, lessons[i].target, &out).ok());
      NNSetStruct loaded = via == 0 ? ThroughJson(s) : ThroughMsgpack(s);
      EXPECT_EQ(Pack(loaded), Pack(s));
      // What the set's owner does after every load.
      NNStruct& nn = loaded.NN;
      // The loaded record has to be given its step buffers again before it trains, with the same
      // number of steps as before.
      if (nn.Type == "GRU") {
        ASSERT_TRUE(nn.GRU.PreAllocate(loaded.In_Points).ok());
      }
      if (nn.Type == "LSTM") {
        ASSERT_TRUE(nn.LSTM.PreAllocate(loaded.In_Points).ok());
      }
      if (nn.Type == "GRUMLP") {
        ASSERT_TRUE(nn.GRUMLP.PreAllocate(loaded.In_Points).ok());
      }
      if (nn.Type == "LSTMMLP") {
        ASSERT_TRUE(nn.LSTMMLP.PreAllocate(loaded.In_Points).ok());
      }
      // The pending sample is completed by the first of these lessons, so a lost gradient sum
      // would show in the outputs that follow.
      for (int i = 5; i < 9; ++i) {
        std::vector<double> a, b;
        ASSERT_TRUE(s.NN.Train(lessons[i].flat, lessons[i].steps, lessons[i].target, &a).ok());
        ASSERT_TRUE(nn.Train(lessons[i].flat, lessons[i].steps, lessons[i].target, &b).ok());
        EXPECT_TRUE(SameBits(a, b));
      }
      EXPECT_EQ(Pack(loaded), Pack(s));
    }
  }
}

TEST(NNStruct, EveryDoubleSurvivesTheRoundTripBitForBit) {
  NNSetStruct s = Prepared("LSTMMLP");
  // Signed zero, the smallest subnormal and normal values, both finite limits, and sums and
  // fractions that need all digits. The last literal is 2^53 + 1, which a double stores as 2^53.
  const double awkward[] = {-0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
                            0.1 + 0.2, 1.0 / 3.0, -123456789.123456789, 1e-300, 9007199254740993.0};
  size_t i = 0;
  for (double v : awkward) {
    // The remainder keeps the index inside the array, whatever its size.
    s.NN.LSTMMLP.LSTM.MLPf.A_W[i % s.NN.LSTMMLP.LSTM.MLPf.A_W.size()] = v;
    s.NN.LSTMMLP.LSTM.Ct[0][i % s.NN.LSTMMLP.LSTM.Ct[0].size()] = v;
    s.NN.AEMLP.RatioTrade = v;
    ++i;
  }
  // Empty inner lists must survive too, as entries of their own, which the size check of 3 below
  // confirms.
  s.NN.GRU.Int = {{}, {-0.0, 4.9e-324}, {}};
  s.NN.InRangeFrom = -0.0;
  for (int via = 0; via < 3; ++via) {
    NNSetStruct back;
    if (via == 0) back = ThroughJson(s);
    if (via == 1) back = ThroughMsgpack(s);
    if (via == 2) {
      ASSERT_TRUE(DeepCopyObj(s, &back).ok());
    }
    EXPECT_EQ(Pack(back), Pack(s));
    // -0.0 == 0.0 is true, so an ordinary comparison would miss a lost sign.
    EXPECT_TRUE(std::signbit(back.NN.InRangeFrom));
    EXPECT_TRUE(SameBits(back.NN.LSTMMLP.LSTM.MLPf.A_W, s.NN.LSTMMLP.LSTM.MLPf.A_W));
    EXPECT_EQ(back.NN.GRU.Int.size(), 3u);
  }
  // A record holding a non-finite value cannot be stored.
  s.NN.LSTMMLP.MLP.N_B[0] = INFINITY;
  std::string text;
  LogCapture log;
  // JSON has no number for infinity, so encoding must fail and not write a substitute.
  EXPECT_FALSE(EncodeJson(s, &text).ok());
}

}  // namespace zentrova
