/*
 * Trains an encoder whose output feeds two heads, a decoder and a trade head, and blends the
 * heads' input gradients into the single gradient that goes back through the encoder. Train chains
 * Forward, the output gradients, Backward and, when a batch is full, WeightsUpdate, passing data
 * through the member scratch vectors. Backward works on the layer state that the preceding Forward
 * left in the perceptrons. Forward, Backward and WeightsUpdate each read RatioTrade to decide
 * which heads take part, so it must keep its value from the forward pass to the update.
 */
#include "nn/NN_AE.h"

#include <algorithm>
#include <cmath>

#include "app/Log.h"

namespace zentrova {

NN_AEMLP_Struct NewAE(const std::vector<int64_t>& encoder, std::vector<int64_t> trade,
                      const std::string& optimization, double rate, Status* err) {
  NN_AEMLP_Struct a;
  if (err) *err = Status::OK();
  // Set before the size test, so that a record refused below still carries the outer sizes it was
  // asked for.
  if (!encoder.empty()) a.NIn = encoder.front();
  if (!trade.empty()) a.NOut = trade.back();
  if (encoder.size() < 2 || trade.size() < 2) {
    Status e = KindError("Struct Empty");
    if (err) *err = e;
    return a;
  }
  // With encoder {8, 4, 2} and trade {9, 5, 1} the decoder gets {2, 4, 8} and the trade head {2,
  // 5, 1}; the 9 is overwritten, so a caller may put any number there.
  std::vector<int64_t> decoder(encoder.rbegin(), encoder.rend());
  trade[0] = encoder.back();
  a.MLPe = NewMLP(encoder, "LeakyReLU", "Tanh", optimization, rate);
  a.MLPd = NewMLP(decoder, "LeakyReLU", "Tanh", optimization, rate);
  a.MLPt = NewMLP(trade, "LeakyReLU", "Tanh", optimization, rate);
  a.MLPe.Name = "Autoencoder A (Encoder)";
  a.MLPd.Name = "Autoencoder B (Decoder)";
  a.MLPt.Name = "Autoencoder C (Trade)";
  a.RatioTrade = 0.1;
  a.OffEncoder = false;
  a.InRangeFrom = a.MLPe.InRangeFrom;
  a.InRangeTo = a.MLPe.InRangeTo;
  // Constants, not read from MLPt. The Check below compares them with MLPt's range, but its status
  // is dropped, so a difference does not reach *err.
  a.OutRangeFrom = -0.9;
  a.OutRangeTo = 0.9;
  (void)a.Check();
  return a;
}

// Rewrites only the outer ends of the size lists and leaves the code width alone. The emptiness
// test comes before any write, so a refusal changes nothing.
Status NN_AEMLP_Struct::SetInOut(int64_t nIn, int64_t nOut) {
  if (MLPe.Struct.empty() || MLPd.Struct.empty() || MLPt.Struct.empty()) return KindError("Struct Empty");
  NIn = nIn;
  NOut = nOut;
  MLPe.Struct.front() = nIn;
  MLPd.Struct.back() = nIn;
  MLPt.Struct.back() = nOut;
  return Status::OK();
}

// NIn and NOut stay as they were and the joins are not compared here; Check reports a mismatch and
// Ready makes the passes refuse it.
Status NN_AEMLP_Struct::SetStruct(const std::vector<int64_t>& e, const std::vector<int64_t>& d,
                                  const std::vector<int64_t>& t) {
  MLPe.SetStruct(e);
  MLPd.SetStruct(d);
  MLPt.SetStruct(t);
  return Status::OK();
}

Status NN_AEMLP_Struct::SetActivation(const std::vector<std::string>& e, const std::vector<std::string>& d,
                                      const std::vector<std::string>& t) {
  MLPe.SetActivation(e);
  MLPd.SetActivation(d);
  MLPt.SetActivation(t);
  // Copied after the three calls above, which may change the perceptrons' ranges; Check compares
  // these fields for exact equality.
  InRangeFrom = MLPe.InRangeFrom;
  InRangeTo = MLPe.InRangeTo;
  OutRangeFrom = MLPt.OutRangeFrom;
  OutRangeTo = MLPt.OutRangeTo;
  return Status::OK();
}

int64_t NN_AEMLP_Struct::SetBatchExpression(double epoch) {
  return KindSetBatchExpression(BatchExpression, BatchExpressionOn, epoch, &BatchSize);
}

void NN_AEMLP_Struct::SetRateExpression(int64_t batch) {
  MLPe.SetRateExpression(batch);
  MLPd.SetRateExpression(batch);
  MLPt.SetRateExpression(batch);
}

void NN_AEMLP_Struct::CheckBatchExpression() {
  KindCheckBatchExpression(BatchExpression, BatchExpressionOn, &BatchExpressionValid);
}

void NN_AEMLP_Struct::CheckRateExpression() {
  MLPe.CheckRateExpression();
  MLPd.CheckRateExpression();
  MLPt.CheckRateExpression();
}

Status NN_AEMLP_Struct::ResetTrain() {
  BatchCount = 0;
  Status st;
  // A failure does not stop the loop: the remaining perceptrons are still reset, and the last
  // error is the one returned.
  for (NN_MLP_Struct* m : {&MLPe, &MLPd, &MLPt}) {
    Status s = m->ResetTrain();
    if (!s.ok()) st = s;
  }
  return st;
}

Status NN_AEMLP_Struct::Check() const {
  if (MLPe.Struct.empty() || MLPd.Struct.empty() || MLPt.Struct.empty()) return KindError("Struct Empty");
  // Later findings overwrite earlier ones, so the caller gets the last mismatch, not the first.
  Status err;
  if (MLPe.Struct.front() != MLPd.Struct.back()) err = KindError("Struct NIn");
  if (MLPe.Struct.back() != MLPd.Struct.front()) err = KindError("Struct Join");
  if (MLPe.Struct.back() != MLPt.Struct.front()) err = KindError("Struct Join");
  if (MLPe.Struct.front() != NIn) err = KindError("Struct NIn");
  if (MLPt.Struct.back() != NOut) err = KindError("Struct NOut");
  if (!(InRangeFrom == MLPe.InRangeFrom) || !(InRangeTo == MLPe.InRangeTo)) {
    err = Status::Error("Struct InRange");
    LOG("Предупреждение!  {}", err.message());
  }
  if (!(OutRangeFrom == MLPt.OutRangeFrom) || !(OutRangeTo == MLPt.OutRangeTo)) {
    err = Status::Error("Struct OutRange");
    LOG("Предупреждение!  {}", err.message());
  }
  return err;
}

Status NN_AEMLP_Struct::CheckValueNN() const {
  // Any part's failure fails the whole network, not only the trade head's.
  Status result;
  for (const NN_MLP_Struct* m : {&MLPe, &MLPd, &MLPt}) {
    Status s = m->CheckValueNN();
    if (!s.ok()) {
      LOG("ОШИБКА!!!  {}", s.message());
      result = s;
    }
  }
  return result;
}

Status NN_AEMLP_Struct::Ready() const {
  if (!MLPUsable(MLPe) || !MLPUsable(MLPd) || !MLPUsable(MLPt)) return Status::Error("NN Struct");
  const int64_t code = MLPe.Struct.back();
  if (MLPe.Struct.front() != NIn || MLPd.Struct.front() != code || MLPd.Struct.back() != NIn ||
      MLPt.Struct.front() != code || MLPt.Struct.back() != NOut)
    return Status::Error("NN Struct");
  return Status::OK();
}

Status NN_AEMLP_Struct::Forward(std::span<const double> in, std::vector<double>* rec, std::vector<double>* trade) {
  if (Status s = Ready(); !s.ok()) return KindError(s.message());
  // A shorter input is let through; only one longer than NIn is refused.
  if (in.size() > static_cast<size_t>(NIn)) return KindError("NN Input");
  code_.resize(static_cast<size_t>(MLPe.NOut));
  Status s = MLPe.ForwardInto(in, code_);
  if (!s.ok()) return s;
  if (RatioTrade < 1) {
    rec->resize(static_cast<size_t>(MLPd.NOut));
    s = MLPd.ForwardInto(code_, *rec);
    if (!s.ok()) return s;
  } else {
    rec->clear();
  }
  trade->resize(static_cast<size_t>(MLPt.NOut));
  return MLPt.ForwardInto(code_, *trade);
}

Status NN_AEMLP_Struct::Train(std::span<const double> in, std::span<const double> target, std::vector<double>* out) {
  // NaN fails both R > 0 and R < 1, so neither head would get a gradient; it is refused before any
  // pass runs.
  if (std::isnan(RatioTrade)) return KindError("NN RatioTrade");
  if (target.size() > static_cast<size_t>(NOut)) return KindError("NN Target");
  Status s = Forward(in, &rec_, out);
  if (!s.ok()) return s;
  const double R = RatioTrade;
  // Scaling each lesson makes a batch weigh as its mean: with BatchSize 4 every gradient is
  // multiplied by 0.25. Sizes 0 and 1 leave it unscaled.
  const double inv = BatchSize > 1 ? 1.0 / static_cast<double>(BatchSize) : 1.0;
  gt_.clear();
  gd_.clear();
  if (R > 0) {
    KindZeros(gt_, MLPt.NOut);
    s = NN_MLP_Struct::OutGradInto(target, *out, gt_);
    if (!s.ok()) return s;
    if (BatchSize > 1)
      for (double& g : gt_) g *= inv;
  }
  if (R < 1) {
    KindZeros(gd_, MLPd.NOut);
    // The decoder's target is the lesson's own input.
    s = NN_MLP_Struct::OutGradInto(in, rec_, gd_);
    if (!s.ok()) return s;
    if (BatchSize > 1)
      for (double& g : gd_) g *= inv;
  }
  s = Backward(gd_, gt_);
  if (!s.ok()) return s;
  if (BatchSize < 2) {
    WeightsUpdate();
  } else {
    ++BatchCount;
    // The test is >= because BatchSize can shrink in mid-batch through SetBatchExpression: with 5
    // lessons counted and the size lowered from 8 to 4, the next lesson makes 6 and updates at
    // once.
    if (BatchCount >= BatchSize) {
      BatchCount = 0;
      WeightsUpdate();
    }
  }
  return Status::OK();
}

Status NN_AEMLP_Struct::Backward(std::span<const double> gd, std::span<const double> gt) {
  if (Status s = Ready(); !s.ok()) return KindError(s.message());
  const double R = RatioTrade;
  if (std::isnan(R)) return KindError("NN RatioTrade");
  const size_t code = static_cast<size_t>(MLPe.NOut);
  // Only the gradients that RatioTrade puts to use need their full width; the other span may be
  // empty, as Train leaves it at the extremes.
  if ((R > 0 && gt.size() < static_cast<size_t>(MLPt.NOut)) || (R < 1 && gd.size() < static_cast<size_t>(MLPd.NOut)))
    return KindError("NN Gradient");
  ge_.resize(code);
  Status s;
  if (R >= 1) {
    s = MLPt.Backward(gt);
    if (!s.ok()) return s;
    MLPt.InGradInto(ge_);
  } else if (R <= 0) {
    s = MLPd.Backward(gd);
    if (!s.ok()) return s;
    MLPd.InGradInto(ge_);
  } else {
    s = MLPd.Backward(gd);
    if (!s.ok()) return s;
    s = MLPt.Backward(gt);
    if (!s.ok()) return s;
    MLPd.InGradInto(ge_);
    gin_.resize(code);
    MLPt.InGradInto(gin_);
    // Only the encoder's gradient is weighted by R; each head has already gone back with its full
    // gradient. With R = 0.1, a decoder value of 2 and a trade value of 5, the result is 2 * 0.9 +
    // 0.1 * 5 = 2.3.
    for (size_t i = 0; i < code; ++i) ge_[i] = ge_[i] * (1 - R) + R * gin_[i];
  }
  if (OffEncoder) return Status::OK();
  return MLPe.Backward(ge_);
}

// Uses the same conditions as Backward. A momentum step can move weights even at zero gradient, so
// a part that took no part in the lesson is skipped, not updated with zeros.
void NN_AEMLP_Struct::WeightsUpdate() {
  if (!OffEncoder) MLPe.WeightsUpdate();
  if (RatioTrade > 0) MLPt.WeightsUpdate();
  if (RatioTrade < 1) MLPd.WeightsUpdate();
}

Status NN_AEMLP_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                                std::vector<double>* out) {
  if (target.size() > output.size()) return KindError("NN Target");
  // The result is as long as the target, not the output: 2 targets against 5 outputs give 2
  // values.
  out->assign(target.size(), 0.0);
  return NN_MLP_Struct::OutGradInto(target, output, *out);
}

std::vector<double> NN_AEMLP_Struct::GetOutDecoder() const { return MLPe.GetLastIn(); }

std::vector<double> NN_AEMLP_Struct::GetOutNNDecoder() const { return MLPd.GetLastOutNN(); }

}  // namespace zentrova
