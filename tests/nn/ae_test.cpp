// Autoencoder with trade head: construction, the mixed encoder gradient against finite
// differences of (1-R)*L_dec + R*L_trade for R inside, at and beyond 0 and 1, which parts learn,
// OffEncoder, batching, checks, refused calls, learning and record round trips.

#include "nn/NN_AE.h"

#include <random>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

using namespace nnkinds;

namespace {

// Exercises an autoencoder made of three perceptrons, where the output of MLPe is the input of
// both MLPd and MLPt. Built seeds the random source before construction, so two calls with equal
// arguments start from equal weights, which the tests that compare networks rely on. The manual
// path is Forward, OutGrad for the outputs in use, then Backward, which leaves the gradient sums
// readable. Train does a whole lesson from input and target and may also apply the update. State
// copied beforehand then shows which parts moved.
NN_AEMLP_Struct Built(const std::vector<int64_t>& enc, const std::vector<int64_t>& trade, uint64_t seed = 7,
                      const std::string& opt = "SGD") {
  RandomSeed(seed);
  Status err;
  NN_AEMLP_Struct a = NewAE(enc, trade, opt, 0.01, &err);
  EXPECT_TRUE(err.ok());
  return a;
}

// Holds copies, so later training of the network cannot alter them. Optimizer moments such as A_v
// and A_m are not included and need their own comparison.
struct Snapshot {
  std::vector<double> w, b, gw, gb;
  int64_t counter;
  explicit Snapshot(const NN_MLP_Struct& m)
      : w(m.A_W), b(m.N_B), gw(m.A_GradSum), gb(m.N_GradSum), counter(m.CounterWeightChanges) {}
  // True only if every copied value and the counter are unchanged, so a false result proves that
  // something moved, not that all of it did.
  bool Same(const NN_MLP_Struct& m) const {
    return SameBits(w, m.A_W) && SameBits(b, m.N_B) && SameBits(gw, m.A_GradSum) && SameBits(gb, m.N_GradSum) &&
           counter == m.CounterWeightChanges;
  }
};

}  // namespace

TEST(AE, NewAEMirrorsTheEncoderAndJoinsTheTradeHead) {
  // The first trade size need not fit: 9 is replaced by the encoder's last size 2, so {9, 5, 3}
  // becomes {2, 5, 3}. The decoder is the encoder reversed.
  std::vector<int64_t> enc = {6, 4, 2}, trade = {9, 5, 3};
  RandomSeed(1);
  LogCapture log;
  NN_AEMLP_Struct a = NewAE(enc, trade, "Momentum", 0.01);
  EXPECT_EQ(a.MLPe.Struct, (std::vector<int64_t>{6, 4, 2}));
  EXPECT_EQ(a.MLPd.Struct, (std::vector<int64_t>{2, 4, 6}));
  EXPECT_EQ(a.MLPt.Struct, (std::vector<int64_t>{2, 5, 3}));
  EXPECT_EQ(a.NIn, 6);
  EXPECT_EQ(a.NOut, 3);
  EXPECT_EQ(a.OutRangeFrom, -0.9);
  EXPECT_EQ(a.OutRangeTo, 0.9);
  EXPECT_EQ(a.InRangeFrom, a.MLPe.InRangeFrom);
  EXPECT_EQ(a.InRangeTo, a.MLPe.InRangeTo);
  EXPECT_EQ(a.RatioTrade, 0.1);
  EXPECT_FALSE(a.OffEncoder);
  EXPECT_EQ(a.BatchSize, 0);
  EXPECT_EQ(a.MLPe.Name, "Autoencoder A (Encoder)");
  EXPECT_EQ(a.MLPd.Name, "Autoencoder B (Decoder)");
  EXPECT_EQ(a.MLPt.Name, "Autoencoder C (Trade)");
  // All three parts have three layers here, so one expected list fits them; entry 0 belongs to the
  // input layer, which has no activation.
  for (const NN_MLP_Struct* m : {&a.MLPe, &a.MLPd, &a.MLPt})
    EXPECT_EQ(m->Activation, (std::vector<std::string>{"None", "LeakyReLU", "Tanh"}));
  EXPECT_TRUE(a.Check().ok());
  EXPECT_FALSE(log.Contains("ОШИБКА"));
  Status err;
  NewAE({6}, {2, 3}, "SGD", 0.1, &err);
  EXPECT_EQ(err.message(), "Struct Empty");
}

// Backward runs once on a fresh network, so the sums hold the gradient of a single sample and can
// be compared directly with the slope of each loss.
TEST(AE, EachPartsGradientMatchesItsLoss) {
  // R inside (0, 1), at both ends and beyond them.
  for (double R : {0.25, 0.1, 0.0, 1.0, 1.5, -0.2}) {
    SCOPED_TRACE("R=" + std::to_string(R));
    NN_AEMLP_Struct a = Built({5, 4, 3}, {3, 4, 2}, 17);
    a.RatioTrade = R;
    std::mt19937_64 rng(5);
    const std::vector<double> x = RandomVector(rng, 5), t = RandomVector(rng, 2);
    std::vector<double> rec, out;
    ASSERT_TRUE(a.Forward(x, &rec, &out).ok());
    // From R = 1 upwards no reconstruction is handed out, so code that reads rec must test R
    // first.
    EXPECT_EQ(rec.empty(), R >= 1);
    ASSERT_EQ(out.size(), 2u);
    // A side that takes no part keeps an empty gradient, which Backward accepts: gd stays empty
    // for R = 1.5 and gt for R = -0.2.
    std::vector<double> gd, gt;
    if (R < 1) {
      ASSERT_TRUE(NN_AEMLP_Struct::OutGrad(x, rec, &gd).ok());
    }
    if (R > 0) {
      ASSERT_TRUE(NN_AEMLP_Struct::OutGrad(t, out, &gt).ok());
    }
    ASSERT_TRUE(a.Backward(gd, gt).ok());
    // The network is captured by reference and run again on each call, so the loss follows any
    // weight changed in between.
    auto lossDec = [&] {
      std::vector<double> r, o;
      EXPECT_TRUE(a.Forward(x, &r, &o).ok());
      return SquaredError(r, x);
    };
    auto lossTrade = [&] {
      std::vector<double> r, o;
      EXPECT_TRUE(a.Forward(x, &r, &o).ok());
      return SquaredError(o, t);
    };
    // R acts as if limited to 0..1: 1.5 gives the pure trade loss, not -0.5 and 1.5 as factors. R
    // = 0.25 gives 0.75 of the decoder loss plus 0.25 of the trade loss. The early return also
    // avoids lossDec when there is no reconstruction.
    auto lossEnc = [&] {
      if (R >= 1) return lossTrade();
      if (R <= 0) return lossDec();
      return (1 - R) * lossDec() + R * lossTrade();
    };
    std::vector<ParamRef> pe, pd, pt;
    AddParams(a.MLPe, "e", &pe);
    AddParams(a.MLPd, "d", &pd);
    AddParams(a.MLPt, "t", &pt);
    EXPECT_EQ(CheckGradients(pe, lossEnc), 0);
    // The decoder is held against its full loss, without the factor 1 - R, because the mixing
    // applies to what the encoder receives. The trade head below is treated the same way.
    if (R < 1) {
      EXPECT_EQ(CheckGradients(pd, lossDec), 0);
    } else {
      for (const auto& p : pd) EXPECT_EQ(*p.grad, 0) << p.where;
    }
    if (R > 0) {
      EXPECT_EQ(CheckGradients(pt, lossTrade), 0);
    } else {
      for (const auto& p : pt) EXPECT_EQ(*p.grad, 0) << p.where;
    }
  }
}

TEST(AE, EncoderReceivesTheMixOfBothInputGradients) {
  NN_AEMLP_Struct a = Built({4, 3}, {3, 2}, 3);
  a.RatioTrade = 0.25;
  std::mt19937_64 rng(8);
  const std::vector<double> x = RandomVector(rng, 4), t = RandomVector(rng, 2);
  std::vector<double> rec, out, gd, gt;
  ASSERT_TRUE(a.Forward(x, &rec, &out).ok());
  ASSERT_TRUE(NN_AEMLP_Struct::OutGrad(x, rec, &gd).ok());
  ASSERT_TRUE(NN_AEMLP_Struct::OutGrad(t, out, &gt).ok());
  ASSERT_TRUE(a.Backward(gd, gt).ok());
  // Both heads start from the encoder's three outputs, so their input gradients have three entries
  // each and can be mixed entry by entry.
  const std::vector<double> d = a.MLPd.InGrad(), h = a.MLPt.InGrad();
  // Layer 1 is the output layer of a {4, 3} encoder; the same offset serves N_Out and N_GradSum.
  const int64_t first = a.MLPe.N_Li[1];
  for (int i = 0; i < 3; ++i) {
    // The comparison below is exact, so the order of operations matters: an algebraically equal
    // form could round differently in the last bit.
    const double ge = d[i] * (1 - 0.25) + 0.25 * h[i];
    const double y = a.MLPe.N_Out[first + i];
    EXPECT_EQ(a.MLPe.N_GradSum[first + i], ge * (1 - y * y));  // through the Tanh output layer
  }
  // The mix in plain numbers: a decoder gradient of 1 and a trade gradient of -1 give 0.75 - 0.25.
  EXPECT_EQ(1 * (1 - 0.25) + 0.25 * -1, 0.5);
}

TEST(AE, RatioDecidesWhichPartsLearn) {
  std::mt19937_64 rng(12);
  const std::vector<double> x = RandomVector(rng, 5), t = RandomVector(rng, 2);
  for (double R : {1.0, 1.5}) {
    NN_AEMLP_Struct a = Built({5, 3}, {3, 2});
    a.RatioTrade = R;
    // Taken before the lesson; with the default batch size of 0 a single Train already applies its
    // update.
    const Snapshot e(a.MLPe), d(a.MLPd), h(a.MLPt);
    std::vector<double> out;
    ASSERT_TRUE(a.Train(x, t, &out).ok());
    EXPECT_EQ(out.size(), 2u);
    EXPECT_FALSE(e.Same(a.MLPe));
    // The counter is compared as well, so the idle decoder must skip the update altogether, not
    // just apply one with zero gradients.
    EXPECT_TRUE(d.Same(a.MLPd)) << R;
    EXPECT_FALSE(h.Same(a.MLPt));
  }
  for (double R : {0.0, -0.2}) {
    NN_AEMLP_Struct a = Built({5, 3}, {3, 2});
    a.RatioTrade = R;
    const Snapshot e(a.MLPe), d(a.MLPd), h(a.MLPt);
    std::vector<double> rec, fwd, out;
    // Must come before Train, which returns the output computed with the weights from before its
    // own update.
    ASSERT_TRUE(a.Forward(x, &rec, &fwd).ok());
    ASSERT_TRUE(a.Train(x, t, &out).ok());
    EXPECT_TRUE(SameBits(fwd, out));  // the trade head still runs and its output comes back
    EXPECT_FALSE(e.Same(a.MLPe));
    EXPECT_FALSE(d.Same(a.MLPd));
    EXPECT_TRUE(h.Same(a.MLPt)) << R;
  }
}

TEST(AE, OffEncoderLeavesTheEncoderBitIdentical) {
  NN_AEMLP_Struct a = Built({5, 4, 3}, {3, 2}, 9, "Adam");
  a.OffEncoder = true;
  a.RatioTrade = 0.1;
  const Snapshot e(a.MLPe), d(a.MLPd), h(a.MLPt);
  // The moments are outside Snapshot, yet a frozen encoder must not gather any, or it would move
  // differently once switched on again.
  const auto v = a.MLPe.A_v, m = a.MLPe.A_m;
  std::mt19937_64 rng(4);
  std::vector<double> out;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.Train(RandomVector(rng, 5), RandomVector(rng, 2), &out).ok());
  EXPECT_TRUE(e.Same(a.MLPe));
  EXPECT_TRUE(SameBits(v, a.MLPe.A_v));
  EXPECT_TRUE(SameBits(m, a.MLPe.A_m));
  EXPECT_FALSE(d.Same(a.MLPd));
  EXPECT_FALSE(h.Same(a.MLPt));
}

TEST(AE, BatchSizeScalesAndDelaysTheUpdate) {
  std::mt19937_64 rng(21);
  const std::vector<double> x = RandomVector(rng, 4), t = RandomVector(rng, 2);
  // Batch sizes up to 1 all mean an update after each lesson, which also clears the gradient sums.
  for (int64_t batch : {-1, 0, 1}) {
    NN_AEMLP_Struct a = Built({4, 3}, {3, 2});
    a.BatchSize = batch;
    const Snapshot e(a.MLPe);
    std::vector<double> out;
    ASSERT_TRUE(a.Train(x, t, &out).ok());
    EXPECT_FALSE(e.Same(a.MLPe));
    for (double s : a.MLPe.A_GradSum) EXPECT_EQ(s, 0);
  }
  // Same seed and shape, so both networks hold equal weights; one supplies the unscaled gradient
  // of a sample, four the batched one.
  NN_AEMLP_Struct one = Built({4, 3}, {3, 2});
  NN_AEMLP_Struct four = Built({4, 3}, {3, 2});
  four.BatchSize = 4;
  std::vector<double> rec, out, gd, gt;
  ASSERT_TRUE(one.Forward(x, &rec, &out).ok());
  ASSERT_TRUE(NN_AEMLP_Struct::OutGrad(x, rec, &gd).ok());
  ASSERT_TRUE(NN_AEMLP_Struct::OutGrad(t, out, &gt).ok());
  ASSERT_TRUE(one.Backward(gd, gt).ok());
  const auto w0 = four.MLPd.A_W;
  ASSERT_TRUE(four.Train(x, t, &out).ok());
  // Each sample is scaled as it arrives, so after one of four lessons the sum is already a quarter
  // of the full gradient. The tolerance allows for a different rounding order.
  for (size_t i = 0; i < one.MLPd.A_GradSum.size(); ++i)
    EXPECT_NEAR(four.MLPd.A_GradSum[i], one.MLPd.A_GradSum[i] * 0.25, 1e-12);
  // The Train above was lesson 1. Lesson 3 leaves BatchCount 3 and counter 1, lesson 4 gives 0 and
  // 2, lesson 8 gives 0 and 3; the counter starts at 1.
  for (int lesson = 2; lesson <= 8; ++lesson) {
    ASSERT_TRUE(four.Train(x, t, &out).ok());
    EXPECT_EQ(four.BatchCount, lesson % 4);
    EXPECT_EQ(four.MLPd.CounterWeightChanges, 1 + lesson / 4);
  }
  EXPECT_FALSE(SameBits(w0, four.MLPd.A_W));
}

TEST(AE, DecoderReadersShowTheLastPass) {
  NN_AEMLP_Struct a = Built({4, 3}, {3, 2});
  const std::vector<double> x = {0.1, -0.2, 0.3, -0.4};
  std::vector<double> rec, out;
  ASSERT_TRUE(a.Forward(x, &rec, &out).ok());
  // This reader returns what the decoder should reproduce, namely the input; the next one returns
  // what it actually produced.
  EXPECT_EQ(a.GetOutDecoder(), x);
  EXPECT_EQ(a.GetOutNNDecoder(), rec);
}

TEST(AE, CheckReportsJoinsAndRanges) {
  NN_AEMLP_Struct a = Built({6, 4, 2}, {2, 5, 3});
  // The encoder still ends in 2 neurons, so a decoder starting with 3 no longer joins it.
  a.MLPd.Struct[0] = 3;
  {
    LogCapture log;
    EXPECT_EQ(a.Check().message(), "Struct Join");
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  Struct Join"));
  }
  NN_AEMLP_Struct b = Built({6, 4, 2}, {2, 5, 3});
  // With both ranges off, the check logs both warnings and returns the later one, so it does not
  // stop at the first.
  b.InRangeFrom = 0;
  b.OutRangeTo = 1;
  {
    LogCapture log;
    EXPECT_EQ(b.Check().message(), "Struct OutRange");
    EXPECT_TRUE(log.Contains("Предупреждение!  Struct InRange"));
    EXPECT_TRUE(log.Contains("Предупреждение!  Struct OutRange"));
  }
  NN_AEMLP_Struct c = Built({6, 4, 2}, {2, 5, 3});
  c.NOut = 4;
  EXPECT_EQ(c.Check().message(), "Struct NOut");
  c.NIn = 5;
  EXPECT_EQ(c.Check().message(), "Struct NOut");  // NIn fails earlier, NOut last
  NN_AEMLP_Struct empty;
  EXPECT_EQ(empty.Check().message(), "Struct Empty");
}

TEST(AE, CheckValueNNReportsEveryPart) {
  for (int part = 0; part < 3; ++part) {
    NN_AEMLP_Struct a = Built({4, 3}, {3, 2});
    EXPECT_TRUE(a.CheckValueNN().ok());
    NN_MLP_Struct* m[] = {&a.MLPe, &a.MLPd, &a.MLPt};
    m[part]->A_W[0] = std::nan("");
    // Capturing starts after the healthy check has passed, so the logged error can come only from
    // the call on the poisoned part.
    LogCapture log;
    EXPECT_EQ(a.CheckValueNN().message(), "Value NN invalid") << part;
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  Value NN invalid"));
  }
}

TEST(AE, ReshapeSetters) {
  NN_AEMLP_Struct a = Built({6, 4, 2}, {2, 5, 3});
  // Just the outer sizes change: the encoder's input, the decoder's output and the trade head's
  // output. Hidden layers and the joins stay.
  ASSERT_TRUE(a.SetInOut(8, 4).ok());
  EXPECT_EQ(a.MLPe.Struct, (std::vector<int64_t>{8, 4, 2}));
  EXPECT_EQ(a.MLPd.Struct, (std::vector<int64_t>{2, 4, 8}));
  EXPECT_EQ(a.MLPt.Struct, (std::vector<int64_t>{2, 5, 4}));
  EXPECT_EQ(a.MLPe.NIn, 6);  // the perceptrons follow only through SetStruct
  ASSERT_TRUE(a.SetStruct({8, 3}, {3, 8}, {3, 4}).ok());
  // The first name is a placeholder for the input layer and is replaced by None. The output range
  // is derived anew, moving from -0.9..0.9 to 0..1.
  ASSERT_TRUE(a.SetActivation({"x", "Sigmoid"}, {"x", "Tanh"}, {"x", "ReLU"}).ok());
  EXPECT_EQ(a.MLPe.Activation[0], "None");
  EXPECT_EQ(a.InRangeFrom, -1);
  EXPECT_EQ(a.OutRangeFrom, 0);
  EXPECT_EQ(a.OutRangeTo, 1);
  std::vector<double> out;
  // After a change of structure, training is refused until ResetTrain has run.
  EXPECT_EQ(a.Train(std::vector<double>(8, 0.1), std::vector<double>(4, 0.1), &out).message(), "NN Struct");
  ASSERT_TRUE(a.ResetTrain().ok());
  EXPECT_TRUE(a.Train(std::vector<double>(8, 0.1), std::vector<double>(4, 0.1), &out).ok());
  EXPECT_TRUE(a.Check().ok());
}

TEST(AE, RefusesWhatItCannotServe) {
  NN_AEMLP_Struct a = Built({4, 3}, {3, 2});
  std::vector<double> rec, out;
  EXPECT_EQ(a.Forward(std::vector<double>(5, 0.1), &rec, &out).message(), "NN Input");
  EXPECT_EQ(a.Train(std::vector<double>(4, 0.1), std::vector<double>(3, 0.1), &out).message(), "NN Target");
  // Comparisons with NaN are false, so neither R < 1 nor R > 0 would hold and no side would learn;
  // Train reports it instead.
  a.RatioTrade = std::nan("");
  EXPECT_EQ(a.Train(std::vector<double>(4, 0.1), std::vector<double>(2, 0.1), &out).message(), "NN RatioTrade");
  NN_AEMLP_Struct empty;
  EXPECT_EQ(empty.Forward(std::vector<double>(4, 0.1), &rec, &out).message(), "NN Struct");
  EXPECT_EQ(empty.SetInOut(4, 2).message(), "Struct Empty");
}

TEST(AE, SchedulesFollowTheKindAndItsParts) {
  NN_AEMLP_Struct a = Built({4, 3}, {3, 2});
  a.BatchExpressionOn = true;
  a.BatchExpression = "10 + Epoch ^ 2";
  // 10 + 3 ^ 2 = 19. The result is then passed on as Batch, giving the parts a rate of 0.001 * 19
  // = 0.019.
  EXPECT_EQ(a.SetBatchExpression(3), 19);
  a.CheckBatchExpression();
  EXPECT_TRUE(a.BatchExpressionValid);
  for (NN_MLP_Struct* m : {&a.MLPe, &a.MLPd, &a.MLPt}) {
    m->RateExpressionOn = true;
    m->RateExpression = "0.001 * Batch";
  }
  a.SetRateExpression(19);
  for (NN_MLP_Struct* m : {&a.MLPe, &a.MLPd, &a.MLPt}) EXPECT_DOUBLE_EQ(m->RateSGD, 0.019);
  // An incomplete expression in one part must not spoil the validity flag of another.
  a.MLPd.RateExpression = "Batch +";
  a.CheckRateExpression();
  EXPECT_TRUE(a.MLPe.RateExpressionValid);
  EXPECT_FALSE(a.MLPd.RateExpressionValid);
}

TEST(AE, LearnsTheSignOfASum) {
  RandomSeed(2026);
  NN_AEMLP_Struct a = NewAE({5, 8, 4}, {4, 8, 2}, "Adam", 0.005);
  a.RatioTrade = 0.5;
  SignTask task(5, 1);
  // Adapts the network to the task's loss function: the steps are flattened and the reconstruction
  // is dropped.
  auto forward = [&](const NNSteps& s, std::vector<double>* y) {
    std::vector<double> rec;
    return a.Forward(task.Flat(s), &rec, y);
  };
  const double before = task.TestLoss(forward);
  std::vector<double> y;
  for (int i = 0; i < 6000; ++i) {
    task.Next();
    ASSERT_TRUE(a.Train(task.Flat(task.seq), task.target, &y).ok());
  }
  EXPECT_LT(task.TestLoss(forward), 0.05) << "before " << before;
}

TEST(AE, RecordRoundTripIsBitIdenticalAndTrainsOnAlike) {
  std::mt19937_64 rng(71);
  std::vector<std::vector<double>> xs, ts;
  for (int i = 0; i < 12; ++i) {
    xs.push_back(RandomVector(rng, 6));
    ts.push_back(RandomVector(rng, 2));
  }
  NN_AEMLP_Struct a = Built({6, 5, 3}, {3, 4, 2}, 5, "Adan");
  a.BatchSize = 3;
  a.RatioTrade = 0.3;
  std::vector<double> y;
  // Seven lessons in batches of three leave one sample pending, so the record must carry partial
  // sums and the batch count as well as weights.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(a.Train(xs[i], ts[i], &y).ok());
  for (int via = 0; via < 2; ++via) {
    NN_AEMLP_Struct copy = via == 0 ? ThroughJson(a) : ThroughMsgpack(a);
    EXPECT_EQ(Pack(copy), Pack(a));
    // Trains a copy, so a stays at lesson seven and the second format starts from the same state.
    NN_AEMLP_Struct straight = a;
    for (int i = 7; i < 12; ++i) {
      std::vector<double> p, q;
      ASSERT_TRUE(straight.Train(xs[i], ts[i], &p).ok());
      ASSERT_TRUE(copy.Train(xs[i], ts[i], &q).ok());
      EXPECT_TRUE(SameBits(p, q));
    }
    EXPECT_EQ(Pack(copy), Pack(straight));
  }
}

}  // namespace zentrova
