/*
 * Runs a gated recurrent cell over a sequence of steps and trains it by walking the same steps
 * backwards. PreAllocate must come first: it sizes the per-step buffers, and the length of Int is
 * from then on the step count of the passes. The forward pass stores the states, the gate outputs
 * and a snapshot of each gate's neurons per step, and the backward pass reads them from the last
 * step to the first, so it has to follow a forward pass on the same buffers. ForwardSteps and
 * BackwardSteps rely on the checks made by ForwardReady and BackwardReady.
 */
#include "nn/NN_GRU.h"

#include <algorithm>
#include <utility>

#include "app/Log.h"
#include "nn/NN_Gate.h"
#include "nn/NN_MLP_Internal.h"

namespace zentrova {

NN_GRU_Struct NewGRU(const std::vector<int64_t>& sizes, const std::string& optimization, double rate) {
  NN_GRU_Struct g;
  if (sizes.size() < 2) {
    LOG("ОШИБКА!!!  {}", "Struct");
    // A single size serves as both input and output width; the record has no gates built, and
    // Check answers it with an error.
    if (!sizes.empty()) g.NIn = g.NOut = sizes[0];
    return g;
  }
  g.NIn = sizes.front();
  g.NOut = sizes.back();
  // A gate sees the step's input followed by the previous state, so its first size is the sum of
  // both: sizes {3, 8, 2} give three gates of {5, 8, 2}.
  std::vector<int64_t> gate = sizes;
  gate[0] = g.NIn + g.NOut;
  g.MLPr = NewMLP(gate, "LeakyReLU", "Sigmoid", optimization, rate);
  g.MLPz = NewMLP(gate, "LeakyReLU", "Sigmoid", optimization, rate);
  g.MLPh = NewMLP(gate, "LeakyReLU", "Tanh", optimization, rate);
  g.MLPr.Name = "GRU A (Reset Gate)";
  g.MLPz.Name = "GRU B (Update Gate)";
  g.MLPh.Name = "GRU C (Candidate Hidden State)";
  g.InRangeFrom = g.MLPr.InRangeFrom;
  g.InRangeTo = g.MLPr.InRangeTo;
  g.OutRangeFrom = -0.9;
  g.OutRangeTo = 0.9;
  (void)g.Check();
  return g;
}

Status NN_GRU_Struct::SetInOut(int64_t nIn, int64_t nOut) {
  return KindGatesSetInOut(Gates(), nIn, nOut, &NIn, &NOut);
}

// Each list must start with NIn + NOut and end with NOut, which is not tested here. If a gate's
// N_len changes, PreAllocate has to run again, because Ready compares the snapshot widths with it.
Status NN_GRU_Struct::SetStruct(const std::vector<int64_t>& r, const std::vector<int64_t>& z,
                                const std::vector<int64_t>& h) {
  MLPr.SetStruct(r);
  MLPz.SetStruct(z);
  MLPh.SetStruct(h);
  return Status::OK();
}

Status NN_GRU_Struct::SetActivation(const std::vector<std::string>& r, const std::vector<std::string>& z,
                                    const std::vector<std::string>& h) {
  MLPr.SetActivation(r);
  MLPz.SetActivation(z);
  MLPh.SetActivation(h);
  // The input range follows the reset gate alone; the output range keeps its value whatever the
  // candidate's activation is.
  InRangeFrom = MLPr.InRangeFrom;
  InRangeTo = MLPr.InRangeTo;
  return Status::OK();
}

int64_t NN_GRU_Struct::SetBatchExpression(double epoch) {
  return KindSetBatchExpression(BatchExpression, BatchExpressionOn, epoch, &BatchSize);
}

void NN_GRU_Struct::SetRateExpression(int64_t batch) { KindGatesSetRateExpression(Gates(), batch); }

void NN_GRU_Struct::CheckBatchExpression() {
  KindCheckBatchExpression(BatchExpression, BatchExpressionOn, &BatchExpressionValid);
}

void NN_GRU_Struct::CheckRateExpression() { KindGatesCheckRateExpression(Gates()); }

Status NN_GRU_Struct::ResetTrain() {
  // Lessons already counted towards an unfinished batch are forgotten, so the next batch starts at
  // its full length.
  BatchCount = 0;
  return KindGatesResetTrain(Gates());
}

Status NN_GRU_Struct::Check() {
  if (MLPr.Struct.empty() || MLPz.Struct.empty() || MLPh.Struct.empty()) return KindError("Struct Empty");
  Status err;
  if (!(MLPr.Struct.front() == MLPz.Struct.front() && MLPr.Struct.front() == MLPh.Struct.front()))
    err = KindError("Struct 0");
  if (!(MLPr.Struct.back() == MLPz.Struct.back() && MLPr.Struct.back() == MLPh.Struct.back()))
    err = KindError("Struct -1");
  // Testing MLPr alone is enough here, as the comparisons above have already reported a gate that
  // differs from it. As the findings overwrite each other, the later one is handed on.
  if (MLPr.Struct.front() != NIn + NOut) {
    LOG("G.MLPr.Struct[0] = {}   G.NIn+G.NOut = {}", MLPr.Struct.front(), NIn + NOut);
    err = KindError("Struct NIn");
  }
  if (MLPr.Struct.back() != NOut) {
    LOG("G.MLPr.Struct[len(G.MLPr.Struct)-1] = {}   G.NOut = {}", MLPr.Struct.back(), NOut);
    err = KindError("Struct NOut");
  }
  return KindGatesCheckInRange(std::as_const(*this).Gates(), &InRangeFrom, &InRangeTo, err);
}

Status NN_GRU_Struct::CheckValueNN() const { return KindGatesCheckValueNN(Gates()); }

Status NN_GRU_Struct::PreAllocate(int64_t steps) {
  if (steps < 0 || NIn < 0 || NOut < 0) return KindError("NN PreAllocate");
  const auto T = static_cast<size_t>(steps), n = static_cast<size_t>(NOut), m = static_cast<size_t>(NIn + NOut);
  auto sized = [](size_t count, size_t width) {
    return std::vector<std::vector<double>>(count, std::vector<double>(width, 0.0));
  };
  // The inputs start as empty vectors and get their width when ForwardSteps assigns them; Ready
  // looks only at their number.
  Int.assign(T, {});
  // One row more than the other buffers: Ht[0] is the state before the first step and Ht[t] the
  // state after step t. Three steps give 4 rows here and 3 in Rt, Zt and Hct.
  Ht = sized(T + 1, n);
  Rt = sized(T, n);
  Zt = sized(T, n);
  Hct = sized(T, n);
  // A negative N_len would turn into a huge size_t, so it is raised to 0 first.
  OutRt = sized(T, static_cast<size_t>(std::max<int64_t>(MLPr.N_len, 0)));
  OutZt = sized(T, static_cast<size_t>(std::max<int64_t>(MLPz.N_len, 0)));
  OutHt = sized(T, static_cast<size_t>(std::max<int64_t>(MLPh.N_len, 0)));
  for (auto* v : {&TempOutGrad, &Rt_h0, &Grad_z_t, &Grad_hc_t, &Grad_r_t}) v->assign(n, 0.0);
  for (auto* v : {&InputRZ, &InputHct, &Grad_in_z, &Grad_in_h, &Grad_in_r}) v->assign(m, 0.0);
  return Status::OK();
}

Status NN_GRU_Struct::Ready() const {
  const int64_t m = NIn + NOut;
  if (NIn < 0 || NOut < 0 || !MLPFits(MLPr, m, NOut) || !MLPFits(MLPz, m, NOut) || !MLPFits(MLPh, m, NOut))
    return Status::Error("NN Struct");
  // The T + 1 rows expected of Ht also catch a missing PreAllocate: a fresh record has T = 0 but
  // no row at all, while PreAllocate(0) leaves one.
  const size_t T = Int.size(), n = static_cast<size_t>(NOut), w = static_cast<size_t>(m);
  if (!KindSizesAre(Ht, T + 1, n) || !KindSizesAre(Rt, T, n) || !KindSizesAre(Zt, T, n) ||
      !KindSizesAre(Hct, T, n) || !KindSizesAre(OutRt, T, static_cast<size_t>(MLPr.N_len)) ||
      !KindSizesAre(OutZt, T, static_cast<size_t>(MLPz.N_len)) ||
      !KindSizesAre(OutHt, T, static_cast<size_t>(MLPh.N_len)))
    return Status::Error("NN PreAllocate");
  for (const auto* v : {&TempOutGrad, &Rt_h0, &Grad_z_t, &Grad_hc_t, &Grad_r_t})
    if (v->size() != n) return Status::Error("NN PreAllocate");
  for (const auto* v : {&InputRZ, &InputHct, &Grad_in_z, &Grad_in_h, &Grad_in_r})
    if (v->size() != w) return Status::Error("NN PreAllocate");
  return Status::OK();
}

Status NN_GRU_Struct::ForwardReady(const NNSteps& steps) const {
  if (Status s = Ready(); !s.ok()) return KindError(s.message());
  const size_t T = Int.size();
  if (steps.size() != T) return KindError("NN Steps");
  // The width must match exactly: ForwardSteps copies each whole step to the front of InputRZ and
  // InputHct, where a longer one would run into the slots of the state.
  for (const auto& x : steps)
    if (x.size() != static_cast<size_t>(NIn)) return KindError("NN Step width");
  // The gates' shapes cannot change within a pass: each is checked once, in the order of use.
  if (T > 0)
    for (const NN_MLP_Struct* m : {&MLPr, &MLPz, &MLPh})
      if (Status s = nn_mlp_internal::ShapeStatus(*m); !s.ok()) return s;
  return Status::OK();
}

Status NN_GRU_Struct::BackwardReady(std::span<const double> dh) const {
  if (Status s = Ready(); !s.ok()) return KindError(s.message());
  // A longer gradient is accepted; only its first NOut values are read and rewritten.
  if (dh.size() < static_cast<size_t>(NOut)) return KindError("NN Gradient");
  if (!Int.empty())
    for (const NN_MLP_Struct* m : {&MLPz, &MLPh, &MLPr})
      if (Status s = nn_mlp_internal::ShapeStatus(*m); !s.ok()) return s;
  return Status::OK();
}

// A gate's neurons of a step are kept by exchanging its neuron vector with the step's snapshot
// (both N_len long, as Ready found), not by copying them out and back: the pass that follows
// writes every neuron before reading it. Only the pass's last state is copied, so that the gate
// holds what it held when the snapshots were copies.
void NN_GRU_Struct::ForwardSteps(const NNSteps& steps) {
  // A true result means the gate kernel has done the whole pass; otherwise the loop below does it.
  if (nn_gate::GRUForwardSteps(*this, steps)) return;
  const size_t T = Int.size();
  const size_t k = static_cast<size_t>(NIn), n = static_cast<size_t>(NOut);
  // Each pass starts from a zero state; nothing carries over from the sequence before.
  std::fill(Ht[0].begin(), Ht[0].end(), 0.0);
  for (size_t t = 1; t <= T; ++t) {
    const std::vector<double>& x = steps[t - 1];
    Int[t - 1].assign(x.begin(), x.end());
    const std::vector<double>& hp = Ht[t - 1];
    // Layout of the gate input: the step first, the previous state from index k on. With NIn = 3
    // and NOut = 2 the step fills 0 to 2 and the state 3 to 4. BackwardSteps reads the input
    // gradients at the same offsets.
    std::copy(x.begin(), x.end(), InputRZ.begin());
    std::copy(hp.begin(), hp.end(), InputRZ.begin() + k);
    nn_mlp_internal::ForwardShaped(MLPr, InputRZ, Rt[t - 1]);
    MLPr.N_Out.swap(OutRt[t - 1]);
    nn_mlp_internal::ForwardShaped(MLPz, InputRZ, Zt[t - 1]);
    MLPz.N_Out.swap(OutZt[t - 1]);
    const std::vector<double>& r = Rt[t - 1];
    // The candidate sees the previous state only after the reset gate has scaled it, so MLPr has
    // to run before MLPh.
    for (size_t j = 0; j < n; ++j) Rt_h0[j] = r[j] * hp[j];
    std::copy(x.begin(), x.end(), InputHct.begin());
    std::copy(Rt_h0.begin(), Rt_h0.end(), InputHct.begin() + k);
    nn_mlp_internal::ForwardShaped(MLPh, InputHct, Hct[t - 1]);
    MLPh.N_Out.swap(OutHt[t - 1]);
    const std::vector<double>& z = Zt[t - 1];
    const std::vector<double>& c = Hct[t - 1];
    std::vector<double>& h = Ht[t];
    // The update gate mixes old state and candidate: z = 0.25, a previous state of 0.4 and a
    // candidate of 0.8 give 0.75 * 0.4 + 0.25 * 0.8 = 0.5. At z = 0 the old state passes
    // unchanged.
    for (size_t j = 0; j < n; ++j) h[j] = (1 - z[j]) * hp[j] + z[j] * c[j];
  }
  if (T > 0) {
    MLPr.SetOutNeuron(OutRt[T - 1]);
    MLPz.SetOutNeuron(OutZt[T - 1]);
    MLPh.SetOutNeuron(OutHt[T - 1]);
  }
}

// dh is rewritten in place: it enters as the gradient at the last state and leaves as the gradient
// at Ht[0].
Status NN_GRU_Struct::BackwardSteps(std::span<double> dh) {
  if (nn_gate::GRUBackwardSteps(*this, dh)) return Status::OK();
  const size_t k = static_cast<size_t>(NIn), n = static_cast<size_t>(NOut);
  // t stays one above the buffer index, so the unsigned counter stops at 1 instead of wrapping
  // below zero, and zero steps skip the loop.
  for (size_t t = Int.size(); t >= 1; --t) {
    const std::vector<double>& z = Zt[t - 1];
    const std::vector<double>& r = Rt[t - 1];
    const std::vector<double>& c = Hct[t - 1];
    const std::vector<double>& hp = Ht[t - 1];
    // The new state changes with z by c - hp: for c = 0.8, hp = 0.4 and dh = 0.5 the gate receives
    // 0.2.
    for (size_t j = 0; j < n; ++j) Grad_z_t[j] = (c[j] - hp[j]) * dh[j];
    MLPz.N_Out.swap(OutZt[t - 1]);
    Status s = nn_mlp_internal::BackwardShaped(MLPz, Grad_z_t);
    // Swapped back before the status is tested, so that a failed step still leaves the snapshot in
    // its place.
    MLPz.N_Out.swap(OutZt[t - 1]);
    if (!s.ok()) return s;
    MLPz.InGradInto(Grad_in_z);
    for (size_t j = 0; j < n; ++j) Grad_hc_t[j] = dh[j] * z[j];
    MLPh.N_Out.swap(OutHt[t - 1]);
    s = nn_mlp_internal::BackwardShaped(MLPh, Grad_hc_t);
    MLPh.N_Out.swap(OutHt[t - 1]);
    if (!s.ok()) return s;
    MLPh.InGradInto(Grad_in_h);
    // The reset gate acts only through r * hp in the candidate's input. Its gradient is therefore
    // the state part of MLPh's input gradient times hp, which is why MLPh goes back before MLPr.
    for (size_t j = 0; j < n; ++j) Grad_r_t[j] = Grad_in_h[k + j] * hp[j];
    MLPr.N_Out.swap(OutRt[t - 1]);
    s = nn_mlp_internal::BackwardShaped(MLPr, Grad_r_t);
    MLPr.N_Out.swap(OutRt[t - 1]);
    if (!s.ok()) return s;
    MLPr.InGradInto(Grad_in_r);
    // The previous state reaches the new one by four paths, summed here: directly with weight 1 -
    // z, through the update gate, through the candidate's input scaled by r, and through the reset
    // gate. This must come last in the step, since the gradients for MLPz and MLPh are built from
    // the old dh.
    for (size_t j = 0; j < n; ++j)
      dh[j] = (1 - z[j]) * dh[j] + Grad_in_z[k + j] + Grad_in_h[k + j] * r[j] + Grad_in_r[k + j];
  }
  if (!Int.empty()) {
    // Step 1 is the last one visited, so the gates end up holding its neurons, not those of the
    // final step.
    MLPz.SetOutNeuron(OutZt[0]);
    MLPh.SetOutNeuron(OutHt[0]);
    MLPr.SetOutNeuron(OutRt[0]);
  }
  return Status::OK();
}

// *out is a view into Ht, not a copy: the next pass overwrites its values and PreAllocate may free
// them. With zero steps it shows Ht[0], the zero state.
Status NN_GRU_Struct::Forward(const NNSteps& steps, std::span<const double>* out) {
  if (Status s = ForwardReady(steps); !s.ok()) return s;
  ForwardSteps(steps);
  *out = std::span<const double>(Ht[Int.size()]);
  return Status::OK();
}

Status NN_GRU_Struct::Backward(std::span<double> dh) {
  if (Status s = BackwardReady(dh); !s.ok()) return s;
  return BackwardSteps(dh);
}

Status NN_GRU_Struct::Train(const NNSteps& steps, std::span<const double> target, std::span<const double>* out) {
  // What the forward pass found ready stays so for the backward pass of the same lesson.
  return KindCellLesson(
      *this, target, out, [&] { return ForwardReady(steps); },
      [&] {
        ForwardSteps(steps);
        return std::span<const double>(Ht[Int.size()]);
      },
      [&](std::span<double> g) { return BackwardSteps(g); });
}

// BackwardSteps takes each gate back once per step without an update in between, so one call here
// serves the whole sequence.
void NN_GRU_Struct::WeightsUpdate() {
  MLPz.WeightsUpdate();
  MLPr.WeightsUpdate();
  MLPh.WeightsUpdate();
}

Status NN_GRU_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                              std::vector<double>* out) {
  // A target shorter than the output is allowed, and the result then has the target's length.
  if (target.size() > output.size()) return KindError("NN Target");
  out->assign(target.size(), 0.0);
  return NN_MLP_Struct::OutGradInto(target, output, *out);
}

}  // namespace zentrova
