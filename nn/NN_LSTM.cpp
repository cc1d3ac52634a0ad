/*
 * Runs and trains a recurrent cell made of four perceptrons, which all read the current step
 * joined with the previous hidden state. NewLSTM builds the gates and PreAllocate sizes the
 * buffers for a fixed number of steps, which a pass then requires. The forward pass stores each
 * step's gate outputs, neurons and states; the backward pass walks these snapshots from the last
 * step to the first, so it depends on the forward pass before it. Train joins both and updates the
 * weights when a batch is full.
 */
#include "nn/NN_LSTM.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/Log.h"
#include "nn/NN_MLP_Internal.h"

namespace zentrova {

NN_LSTM_Struct NewLSTM(const std::vector<int64_t>& sizes, const std::string& optimization, double rate) {
  NN_LSTM_Struct l;
  // A single size is kept as both NIn and NOut, but no gates are built from it.
  if (sizes.size() < 2) {
    LOG("ОШИБКА!!!  {}", "Struct");
    if (!sizes.empty()) l.NIn = l.NOut = sizes[0];
    return l;
  }
  l.NIn = sizes.front();
  l.NOut = sizes.back();
  std::vector<int64_t> gate = sizes;
  // The gates read x_t and h_{t-1} together, so sizes {3, 8, 2} become the gate layers {5, 8, 2}.
  gate[0] = l.NIn + l.NOut;
  l.MLPi = NewMLP(gate, "LeakyReLU", "Sigmoid", optimization, rate);
  l.MLPf = NewMLP(gate, "LeakyReLU", "Sigmoid", optimization, rate);
  l.MLPo = NewMLP(gate, "LeakyReLU", "Sigmoid", optimization, rate);
  // The sigmoid gates yield shares between 0 and 1, while the candidate needs tanh so that it can
  // move the cell state up or down.
  l.MLPc = NewMLP(gate, "LeakyReLU", "Tanh", optimization, rate);
  l.MLPi.Name = "LSTM A (Input Gate)";
  l.MLPf.Name = "LSTM B (Forget Gate)";
  l.MLPo.Name = "LSTM C (Output Gate)";
  l.MLPc.Name = "LSTM D (Candidate Cell State)";
  l.InRangeFrom = l.MLPi.InRangeFrom;
  l.InRangeTo = l.MLPi.InRangeTo;
  // The output is tanh(c) times a sigmoid value and so lies within -1 to 1; the declared range
  // sits a little inside that.
  l.OutRangeFrom = -0.9;
  l.OutRangeTo = 0.9;
  (void)l.Check();
  // The step buffers are still empty here, so Ready refuses the record until PreAllocate has run.
  return l;
}

Status NN_LSTM_Struct::SetInOut(int64_t nIn, int64_t nOut) {
  return KindGatesSetInOut(Gates(), nIn, nOut, &NIn, &NOut);
}

Status NN_LSTM_Struct::SetStruct(const std::vector<int64_t>& i, const std::vector<int64_t>& f,
                                 const std::vector<int64_t>& o, const std::vector<int64_t>& c) {
  // NIn and NOut are not adjusted to the new layer lists; Check compares the two.
  MLPi.SetStruct(i);
  MLPf.SetStruct(f);
  MLPo.SetStruct(o);
  MLPc.SetStruct(c);
  return Status::OK();
}

Status NN_LSTM_Struct::SetActivation(const std::vector<std::string>& i, const std::vector<std::string>& f,
                                     const std::vector<std::string>& o, const std::vector<std::string>& c) {
  MLPi.SetActivation(i);
  MLPf.SetActivation(f);
  MLPo.SetActivation(o);
  MLPc.SetActivation(c);
  // The range is taken from the input gate alone. Check narrows it if another gate accepts less.
  InRangeFrom = MLPi.InRangeFrom;
  InRangeTo = MLPi.InRangeTo;
  return Status::OK();
}

int64_t NN_LSTM_Struct::SetBatchExpression(double epoch) {
  return KindSetBatchExpression(BatchExpression, BatchExpressionOn, epoch, &BatchSize);
}

void NN_LSTM_Struct::SetRateExpression(int64_t batch) { KindGatesSetRateExpression(Gates(), batch); }

void NN_LSTM_Struct::CheckBatchExpression() {
  KindCheckBatchExpression(BatchExpression, BatchExpressionOn, &BatchExpressionValid);
}

void NN_LSTM_Struct::CheckRateExpression() { KindGatesCheckRateExpression(Gates()); }

Status NN_LSTM_Struct::ResetTrain() {
  // Lessons counted before the reset must not bring the next weight update forward.
  BatchCount = 0;
  return KindGatesResetTrain(Gates());
}

Status NN_LSTM_Struct::Check() {
  const auto gates = std::as_const(*this).Gates();
  for (const NN_MLP_Struct* m : gates)
    if (m->Struct.empty()) return KindError("Struct Empty");
  // Each finding is logged but overwrites err, so the caller sees only the last one, and a range
  // warning replaces a structural error.
  Status err;
  bool firstSame = true, lastSame = true;
  for (const NN_MLP_Struct* m : gates) {
    if (m->Struct.front() != MLPi.Struct.front()) firstSame = false;
    if (m->Struct.back() != MLPi.Struct.back()) lastSame = false;
  }
  if (!firstSame) err = KindError("Struct 0");
  if (!lastSame) err = KindError("Struct -1");
  // The loop above compared every gate with MLPi, so testing MLPi against NIn and NOut is enough
  // for all four.
  if (MLPi.Struct.front() != NIn + NOut) err = KindError("Struct NIn");
  if (MLPi.Struct.back() != NOut) err = KindError("Struct NOut");
  return KindGatesCheckInRange(gates, &InRangeFrom, &InRangeTo, err);
}

Status NN_LSTM_Struct::CheckValueNN() const { return KindGatesCheckValueNN(Gates()); }

Status NN_LSTM_Struct::PreAllocate(int64_t steps) {
  // A negative count would turn into a huge size_t in the casts below.
  if (steps < 0 || NIn < 0 || NOut < 0) return KindError("NN PreAllocate");
  const auto T = static_cast<size_t>(steps), n = static_cast<size_t>(NOut), m = static_cast<size_t>(NIn + NOut);
  auto sized = [](size_t count, size_t width) {
    return std::vector<std::vector<double>>(count, std::vector<double>(width, 0.0));
  };
  auto len = [](const NN_MLP_Struct& g) { return static_cast<size_t>(std::max<int64_t>(g.N_len, 0)); };
  // The size of Int is the record of T that Ready, Steps and the passes use. Its rows stay empty
  // until a forward pass fills them.
  Int.assign(T, {});
  // The states need one row more than the steps, as row 0 is the state before the first step. With
  // 3 steps, Ht[3] is the output, while the gate values of step 3 sit in It[2].
  Ht = sized(T + 1, n);
  Ct = sized(T + 1, n);
  It = sized(T, n);
  Ft = sized(T, n);
  Ot = sized(T, n);
  Cct = sized(T, n);
  OutIt = sized(T, len(MLPi));
  OutFt = sized(T, len(MLPf));
  OutOt = sized(T, len(MLPo));
  OutCt = sized(T, len(MLPc));
  for (auto* v : {&TempOutGrad, &Grad_c, &Grad_o, &Grad_c_total, &Grad_f, &Grad_i, &Grad_cc}) v->assign(n, 0.0);
  for (auto* v : {&Input_xt, &Grad_in_o, &Grad_in_f, &Grad_in_i, &Grad_in_g}) v->assign(m, 0.0);
  return Status::OK();
}

Status NN_LSTM_Struct::Ready() const {
  const int64_t m = NIn + NOut;
  if (NIn < 0 || NOut < 0 || !MLPFits(MLPi, m, NOut) || !MLPFits(MLPf, m, NOut) || !MLPFits(MLPo, m, NOut) ||
      !MLPFits(MLPc, m, NOut))
    return Status::Error("NN Struct");
  const size_t T = Int.size(), n = static_cast<size_t>(NOut), w = static_cast<size_t>(m);
  // The passes swap these snapshots with the gates' N_Out, so a row of another width would leave a
  // gate with a neuron vector of the wrong length.
  auto len = [](const NN_MLP_Struct& g) { return static_cast<size_t>(g.N_len); };
  if (!KindSizesAre(Ht, T + 1, n) || !KindSizesAre(Ct, T + 1, n) || !KindSizesAre(It, T, n) ||
      !KindSizesAre(Ft, T, n) || !KindSizesAre(Ot, T, n) || !KindSizesAre(Cct, T, n) ||
      !KindSizesAre(OutIt, T, len(MLPi)) || !KindSizesAre(OutFt, T, len(MLPf)) ||
      !KindSizesAre(OutOt, T, len(MLPo)) || !KindSizesAre(OutCt, T, len(MLPc)))
    return Status::Error("NN PreAllocate");
  for (const auto* v : {&TempOutGrad, &Grad_c, &Grad_o, &Grad_c_total, &Grad_f, &Grad_i, &Grad_cc})
    if (v->size() != n) return Status::Error("NN PreAllocate");
  for (const auto* v : {&Input_xt, &Grad_in_o, &Grad_in_f, &Grad_in_i, &Grad_in_g})
    if (v->size() != w) return Status::Error("NN PreAllocate");
  return Status::OK();
}

Status NN_LSTM_Struct::ForwardReady(const NNSteps& steps) const {
  // Ready only returns its error; it is logged here, where a pass is refused.
  if (Status s = Ready(); !s.ok()) return KindError(s.message());
  const size_t T = Int.size();
  if (steps.size() != T) return KindError("NN Steps");
  for (const auto& x : steps)
    if (x.size() != static_cast<size_t>(NIn)) return KindError("NN Step width");
  // The gates' shapes cannot change within a pass: each is checked once, in the order of use.
  if (T > 0)
    for (const NN_MLP_Struct* m : {&MLPi, &MLPf, &MLPo, &MLPc})
      if (Status s = nn_mlp_internal::ShapeStatus(*m); !s.ok()) return s;
  return Status::OK();
}

Status NN_LSTM_Struct::BackwardReady(std::span<const double> dh) const {
  if (Status s = Ready(); !s.ok()) return KindError(s.message());
  // A longer gradient is accepted, and only its first NOut values are read and replaced.
  if (dh.size() < static_cast<size_t>(NOut)) return KindError("NN Gradient");
  // Without steps no gate runs, so the shapes need no check and the gradient comes back unchanged.
  if (!Int.empty())
    for (const NN_MLP_Struct* m : {&MLPo, &MLPf, &MLPi, &MLPc})
      if (Status s = nn_mlp_internal::ShapeStatus(*m); !s.ok()) return s;
  return Status::OK();
}

// A gate's neurons of a step are kept by exchanging its neuron vector with the step's snapshot
// (both N_len long, as Ready found), not by copying them out and back: the pass that follows
// writes every neuron before reading it. Only the pass's last state is copied, so that the gate
// holds what it held when the snapshots were copies. With tanhC, tanh(c_t) of every step is
// kept there (T x NOut) for the backward pass of the same lesson.
void NN_LSTM_Struct::ForwardSteps(const NNSteps& steps, std::vector<double>* tanhC) {
  const size_t T = Int.size();
  const size_t k = static_cast<size_t>(NIn), n = static_cast<size_t>(NOut);
  if (tanhC) tanhC->resize(T * n);
  // Each sequence starts from a zero state; nothing carries over from the previous one.
  std::fill(Ht[0].begin(), Ht[0].end(), 0.0);
  std::fill(Ct[0].begin(), Ct[0].end(), 0.0);
  for (size_t t = 1; t <= T; ++t) {
    const std::vector<double>& x = steps[t - 1];
    Int[t - 1].assign(x.begin(), x.end());
    std::copy(x.begin(), x.end(), Input_xt.begin());
    // The hidden state follows the NIn step values. BackwardSteps relies on this layout when it
    // reads the input gradients from index k on.
    std::copy(Ht[t - 1].begin(), Ht[t - 1].end(), Input_xt.begin() + k);
    nn_mlp_internal::ForwardShaped(MLPi, Input_xt, It[t - 1]);
    MLPi.N_Out.swap(OutIt[t - 1]);
    nn_mlp_internal::ForwardShaped(MLPf, Input_xt, Ft[t - 1]);
    MLPf.N_Out.swap(OutFt[t - 1]);
    nn_mlp_internal::ForwardShaped(MLPo, Input_xt, Ot[t - 1]);
    MLPo.N_Out.swap(OutOt[t - 1]);
    nn_mlp_internal::ForwardShaped(MLPc, Input_xt, Cct[t - 1]);
    MLPc.N_Out.swap(OutCt[t - 1]);
    const std::vector<double>& i = It[t - 1];
    const std::vector<double>& f = Ft[t - 1];
    const std::vector<double>& o = Ot[t - 1];
    const std::vector<double>& g = Cct[t - 1];
    const std::vector<double>& cp = Ct[t - 1];
    std::vector<double>& c = Ct[t];
    std::vector<double>& h = Ht[t];
    double* th = tanhC ? tanhC->data() + (t - 1) * n : nullptr;
    // The forget gate scales the old cell state and the input gate scales the candidate. With f =
    // 0.5, cp = 2, i = 1 and g = 0.5, c = 1.5, tanh(c) is about 0.905, and o = 0.5 gives h of
    // about 0.453.
    for (size_t j = 0; j < n; ++j) {
      c[j] = f[j] * cp[j] + i[j] * g[j];
      const double tc = std::tanh(c[j]);
      if (th) th[j] = tc;
      h[j] = tc * o[j];
    }
  }
  if (T > 0) {
    MLPi.SetOutNeuron(OutIt[T - 1]);
    MLPf.SetOutNeuron(OutFt[T - 1]);
    MLPo.SetOutNeuron(OutOt[T - 1]);
    MLPc.SetOutNeuron(OutCt[T - 1]);
  }
}

// tanhC: what ForwardSteps kept for this lesson, or nullptr to compute tanh(c_t) here.
Status NN_LSTM_Struct::BackwardSteps(std::span<double> dh, const std::vector<double>* tanhC) {
  const size_t k = static_cast<size_t>(NIn), n = static_cast<size_t>(NOut);
  // The error is taken at h_T only, so no gradient reaches the last cell state from a later step.
  KindZero(Grad_c);
  // Lends the gate the neurons of the step being processed. The second swap comes before the
  // status is looked at, so the snapshot returns to its place even when the pass fails.
  auto pass = [](NN_MLP_Struct& m, std::vector<double>& snapshot, std::span<const double> g) {
    m.N_Out.swap(snapshot);
    Status s = nn_mlp_internal::BackwardShaped(m, g);
    m.N_Out.swap(snapshot);
    return s;
  };
  // t is unsigned, so the loop counts T down to 1 and uses t - 1 as the index; testing for t >= 0
  // would never end.
  for (size_t t = Int.size(); t >= 1; --t) {
    const std::vector<double>& i = It[t - 1];
    const std::vector<double>& f = Ft[t - 1];
    const std::vector<double>& o = Ot[t - 1];
    const std::vector<double>& g = Cct[t - 1];
    const std::vector<double>& c = Ct[t];
    const std::vector<double>& cp = Ct[t - 1];
    tanhStep_.resize(n);
    double* th = tanhStep_.data();
    if (tanhC) std::copy_n(tanhC->data() + (t - 1) * n, n, th);
    else
      for (size_t j = 0; j < n; ++j) th[j] = std::tanh(c[j]);
    // Since h = tanh(c) * o, the gradient at the output gate is the one at h times tanh(c).
    for (size_t j = 0; j < n; ++j) Grad_o[j] = th[j] * dh[j];
    Status s = pass(MLPo, OutOt[t - 1], Grad_o);
    if (!s.ok()) return s;
    MLPo.InGradInto(Grad_in_o);
    for (size_t j = 0; j < n; ++j) {
      // The cell state acts through h of this step, with tanh's slope 1 - tanh², and through the
      // next cell state, whose share is in Grad_c. With th = 0.6, dh = 2, o = 0.5 and Grad_c = 0.1
      // the sum is 0.64 * 1 + 0.1 = 0.74.
      Grad_c_total[j] = (1 - th[j] * th[j]) * (dh[j] * o[j]) + Grad_c[j];
      // From c = f * cp + i * g, each factor's gradient is the total times its partner. With a
      // total of 0.74 and cp = 2, Grad_f is 1.48.
      Grad_f[j] = Grad_c_total[j] * cp[j];
      Grad_i[j] = Grad_c_total[j] * g[j];
      Grad_cc[j] = Grad_c_total[j] * i[j];
    }
    s = pass(MLPf, OutFt[t - 1], Grad_f);
    if (!s.ok()) return s;
    MLPf.InGradInto(Grad_in_f);
    s = pass(MLPi, OutIt[t - 1], Grad_i);
    if (!s.ok()) return s;
    MLPi.InGradInto(Grad_in_i);
    s = pass(MLPc, OutCt[t - 1], Grad_cc);
    if (!s.ok()) return s;
    MLPc.InGradInto(Grad_in_g);
    for (size_t j = 0; j < n; ++j) {
      // dh now becomes the gradient at h_{t-1}, so this must come after its last use for step t.
      // All four gates read h_{t-1}, hence the sum; the first k entries belong to the step input
      // and are not needed.
      dh[j] = Grad_in_o[k + j] + Grad_in_f[k + j] + Grad_in_i[k + j] + Grad_in_g[k + j];
      // The old cell state enters c_t scaled by f, so the same factor carries the gradient back to
      // the step before.
      Grad_c[j] = Grad_c_total[j] * f[j];
    }
  }
  if (!Int.empty()) {
    // The walk ended at the first step, so the gates are left holding that step's neurons.
    MLPo.SetOutNeuron(OutOt[0]);
    MLPf.SetOutNeuron(OutFt[0]);
    MLPi.SetOutNeuron(OutIt[0]);
    MLPc.SetOutNeuron(OutCt[0]);
  }
  return Status::OK();
}

Status NN_LSTM_Struct::Forward(const NNSteps& steps, std::span<const double>* out) {
  if (Status s = ForwardReady(steps); !s.ok()) return s;
  ForwardSteps(steps, nullptr);
  *out = std::span<const double>(Ht[Int.size()]);
  return Status::OK();
}

// Call it after Forward on the same sequence: the checks compare sizes only and cannot tell whose
// values the snapshots hold.
Status NN_LSTM_Struct::Backward(std::span<double> dh) {
  if (Status s = BackwardReady(dh); !s.ok()) return s;
  // tanhC_ is filled only by Train and may stem from another sequence, so tanh is computed afresh
  // from Ct.
  return BackwardSteps(dh, nullptr);
}

// The backward pass works in place on TempOutGrad, which ends as the gradient at h_0. *out stays
// intact because that pass only reads Ht. With BatchSize 4 each gradient is scaled by 1/4 and the
// fourth lesson updates the weights.
Status NN_LSTM_Struct::Train(const NNSteps& steps, std::span<const double> target, std::span<const double>* out) {
  // What the forward pass found ready stays so for the backward pass of the same lesson.
  return KindCellLesson(
      *this, target, out, [&] { return ForwardReady(steps); },
      [&] {
        ForwardSteps(steps, &tanhC_);
        return std::span<const double>(Ht[Int.size()]);
      },
      [&](std::span<double> g) { return BackwardSteps(g, &tanhC_); });
}

// One BatchCount serves the whole cell, so the four gates are updated together.
void NN_LSTM_Struct::WeightsUpdate() {
  MLPi.WeightsUpdate();
  MLPf.WeightsUpdate();
  MLPo.WeightsUpdate();
  MLPc.WeightsUpdate();
}

Status NN_LSTM_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                               std::vector<double>* out) {
  // An output longer than the target is accepted; the gradient then has the target's length.
  if (target.size() > output.size()) return KindError("NN Target");
  out->assign(target.size(), 0.0);
  return NN_MLP_Struct::OutGradInto(target, output, *out);
}

}  // namespace zentrova
