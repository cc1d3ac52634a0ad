/*
 * Runs a fully connected network over flat arrays: building, forward and backward passes, training
 * by single lessons, and a scan for non-finite values. A forward pass leaves the outputs of all
 * layers in N_Out, and the backward pass reads them there, so a gradient belongs to the latest
 * forward pass. Backward adds to the gradient sums, and Train calls WeightsUpdate after one lesson
 * or after a full batch. When Struct changes, InitWeightBias has to follow, because ShapeStatus
 * refuses a net whose offsets or arrays no longer fit.
 */
#include "nn/NN_MLP.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "app/Log.h"
#include "nn/Assembly.h"
#include "nn/NN_MLP_Internal.h"
#include "nn/Random.h"

namespace zentrova {

namespace {

// Two sizes at this bound multiply to 2^62, which still fits int64_t.
constexpr int64_t kMaxLayerSize = int64_t{1} << 31;

// Uses find rather than operator[], so an unknown activation or key gives 0 and the map gains no
// entry.
double RangeValue(const NN_MLP_Struct& M, const std::string& activation, const char* key) {
  auto it = M.ActivationRange.find(activation);
  if (it == M.ActivationRange.end()) return 0;
  auto jt = it->second.find(key);
  return jt == it->second.end() ? 0 : jt->second;
}

// Entry 0 belongs to the input layer, so layer 1 supplies the input range and the last layer the
// output range. With the table from InitNN, {None, ReLU, Sigmoid} gives 0..1 for input and
// 0.1..0.9 for output.
void TakeRanges(NN_MLP_Struct& M) {
  static const std::string kNone;
  const std::string& first = M.Activation.size() > 1 ? M.Activation[1] : kNone;
  const std::string& last = M.Activation.size() > 1 ? M.Activation.back() : kNone;
  M.InRangeFrom = RangeValue(M, first, "InFrom");
  M.InRangeTo = RangeValue(M, first, "InTo");
  M.OutRangeFrom = RangeValue(M, last, "OutFrom");
  M.OutRangeTo = RangeValue(M, last, "OutTo");
}

// Layer counts from Struct; false when a size is negative or absurd.
bool Counts(const std::vector<int64_t>& s, int64_t* aLen, int64_t* nLen) {
  int64_t a = 0, n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] < 0 || s[i] > kMaxLayerSize) return false;
    n += s[i];
    // Sizes {3, 4, 2} give n = 3 + 4 + 2 = 9 neurons and a = 3*4 + 4*2 = 20 weights. The results
    // are written after the loop, so a refused list leaves the caller's variables alone.
    if (i > 0) a += s[i - 1] * s[i];
  }
  *aLen = a;
  *nLen = n;
  return true;
}

void Fill(std::vector<double>& v, int64_t n) { v.assign(static_cast<size_t>(n), 0.0); }

// Whether a names the literal: lengths first, then bytes of a known count, which the compiler
// compares in place. These run for every layer of every pass.
template <size_t N>
bool Is(std::string_view a, const char (&literal)[N]) {
  // N includes the literal's terminating zero, hence N - 1. The equal length keeps memcmp inside
  // a, which need not be zero-terminated.
  return a.size() == N - 1 && std::memcmp(a.data(), literal, N - 1) == 0;
}

}  // namespace

namespace nn_mlp_internal {

// Gatekeeper of the passes: ForwardShaped and BackwardShaped index through raw pointers and rely
// on what is established here. The tests build on each other, list lengths first, so that no later
// test indexes past the end of a list.
Status ShapeStatus(const NN_MLP_Struct& M) {
  const size_t L = M.Struct.size();
  bool ok = L >= 2 && M.Activation.size() == L && M.NIn == M.Struct[0] && M.NOut == M.Struct[L - 1] &&
            M.N_Li.size() == L + 1 && M.A_Li.size() == L && M.UpdateWeightEMA.size() == L;
  if (ok) {
    int64_t aLen = 0, nLen = 0;
    // Recounts from Struct instead of relying on the stored totals. After SetInOut(5, 2) on a {3,
    // 4, 2} net the recount gives 28 weights while A_len is still 20, so the net is refused until
    // InitWeightBias has run.
    ok = Counts(M.Struct, &aLen, &nLen) && aLen == M.A_len && nLen == M.N_len && M.N_Li[0] == 0 && M.A_Li[0] == 0;
    for (size_t i = 0; ok && i < L; ++i) {
      ok = M.N_Li[i + 1] == M.N_Li[i] + M.Struct[i];
      if (ok && i > 0) ok = M.A_Li[i] == M.A_Li[i - 1] + M.Struct[i - 1] * M.Struct[i];
    }
  }
  if (ok) {
    const size_t n = static_cast<size_t>(M.N_len), a = static_cast<size_t>(M.A_len);
    for (const std::vector<double>* v : {&M.N_B, &M.N_Out, &M.N_Grad, &M.N_GradSum, &M.N_v, &M.N_m, &M.N_n,
                                         &M.N_GradSumPrev})
      ok = ok && v->size() == n;
    for (const std::vector<double>* v : {&M.A_W, &M.A_GradSum, &M.A_v, &M.A_m, &M.A_n, &M.A_GradSumPrev, &M.A_W_Old})
      ok = ok && v->size() == a;
  }
  if (ok) return Status::OK();
  LOG("ОШИБКА!!!  Массивы НС ({}) не соответствуют структуре", M.Name);
  return Status::InvalidArgument("NN arrays do not match Struct");
}

}  // namespace nn_mlp_internal

using nn_mlp_internal::ShapeStatus;

// Fields not assigned here keep their in-class defaults, so BatchSize is 0 and a net trained as it
// comes updates after each lesson.
NN_MLP_Struct InitNN() {
  NN_MLP_Struct M;
  M.Name = "MLP";
  M.Optimization = "Momentum";
  M.MomentumMomentum = 0.1;
  M.MomentumNesterov = 0.1;
  M.RateSGD = 0.001;
  M.RateMomentum = 0.01;
  M.RateNesterov = 0.01;
  M.RateRMSProp = 0.00005;
  M.RateAdam = 0.0002;
  M.RateAdan = 0.0002;
  M.LeakyReLU_k = 0.01;
  M.ELU_k = 1;
  M.CounterWeightChanges = 1;
  M.RMSPropBeta = 0.999;
  M.RMSPropEpsilon = 1e-8;
  M.AdamBeta_1 = 0.9;
  M.AdamBeta_2 = 0.999;
  M.AdamEpsilon = 1e-8;
  M.AdanBeta_1 = 0.98;
  M.AdanBeta_2 = 0.92;
  M.AdanBeta_3 = 0.99;
  M.AdanEpsilon = 1e-6;
  M.InitBias = 0.01;
  M.ClipGradMaxNorm = 0;
  M.ClipGradLoadEMA_Size = 10000;
  M.UpdateWeightEMA_Size = 100;
  M.UpdateWeightEMA_iCheck = 100;
  auto range = [](double inFrom, double inTo, double outFrom, double outTo) {
    return std::map<std::string, double>{{"InFrom", inFrom}, {"InTo", inTo}, {"OutFrom", outFrom}, {"OutTo", outTo}};
  };
  M.ActivationRange["Sigmoid"] = range(-1, 1, 0.1, 0.9);
  M.ActivationRange["Tanh"] = range(-1, 1, -0.9, 0.9);
  M.ActivationRange["ReLU"] = range(0, 1, 0, 1);
  M.ActivationRange["LeakyReLU"] = range(-1, 1, -1, 1);
  // Reads ELU_k, so it has to stay below the assignment of that constant.
  M.ActivationRange["ELU"] = range(-1, 1, -M.ELU_k, M.ELU_k);
  return M;
}

NN_MLP_Struct NewMLP(const std::vector<int64_t>& sizes, const std::string& hiddenActivation,
                     const std::string& outputActivation, const std::string& optimization, double rate) {
  NN_MLP_Struct M = InitNN();
  // Four sizes with ReLU and Sigmoid give {None, ReLU, ReLU, Sigmoid}, one entry per layer. The
  // loop tests i + 1 < size rather than i < size - 1, which would wrap around for an empty list.
  std::vector<std::string> act{"None"};
  for (size_t i = 1; i + 1 < sizes.size(); ++i) act.push_back(hiddenActivation);
  if (sizes.size() >= 2) act.push_back(outputActivation);
  // Activations must be in place before InitWeightBias, which picks each layer's weight range by
  // its activation.
  M.Activation = act;
  M.SetStruct(sizes);
  TakeRanges(M);
  // Fewer than two layers leave the net without weights, logged there; every later use of
  // it then answers "NN Struct invalid".
  M.InitWeightBias().IgnoreError();
  M.SetOptimization(optimization, rate);
  return M;
}

void NN_MLP_Struct::SetStruct(const std::vector<int64_t>& sizes) {
  Struct = sizes;
  NIn = sizes.empty() ? 0 : sizes.front();
  NOut = sizes.empty() ? 0 : sizes.back();
  A_len = 0;
  N_len = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    N_len += sizes[i];
    if (i > 0) A_len += sizes[i - 1] * sizes[i];
  }
}

// With a single layer, front and back are the same entry and nOut is what remains. Weights and
// offsets still describe the old shape afterwards, so InitWeightBias has to follow before the next
// pass.
Status NN_MLP_Struct::SetInOut(int64_t nIn, int64_t nOut) {
  NIn = nIn;
  NOut = nOut;
  if (!Struct.empty()) {
    Struct.front() = nIn;
    Struct.back() = nOut;
  }
  return Status::OK();
}

// Weights are not redrawn, although their range was chosen for the former activations. The list's
// length is not compared with Struct here; ShapeStatus does that at the next pass.
void NN_MLP_Struct::SetActivation(const std::vector<std::string>& activation) {
  Activation = activation;
  if (!Activation.empty()) Activation[0] = "None";
  TakeRanges(*this);
}

Status NN_MLP_Struct::InitWeightBias() {
  // The counts follow Struct here, so that a network reshaped by SetInOut alone gets arrays
  // that match its layers.
  int64_t aLen = 0, nLen = 0;
  // Refusal comes before the first assignment, so a net with a bad Struct keeps its former arrays
  // and totals.
  if (Struct.size() < 2 || !Counts(Struct, &aLen, &nLen)) {
    LOG("ОШИБКА!!!  Структура НС ({}) неверная", Name);
    return Status::InvalidArgument("NN Struct invalid");
  }
  A_len = aLen;
  N_len = nLen;
  const size_t L = Struct.size();

  A_W.assign(static_cast<size_t>(A_len), 0.0);
  size_t w = 0;
  for (size_t i = 1; i < L; ++i) {
    const int64_t n = Struct[i - 1], m = Struct[i];
    // One branch is a temporary, so the conditional yields a copy whose life the reference
    // extends. A layer without an entry gets an empty name and lands in the unknown case below.
    const std::string& act = i < Activation.size() ? Activation[i] : std::string();
    double limit = 0;
    bool known = true;
    // The ReLU family scales by incoming connections alone, Sigmoid and Tanh by incoming plus
    // outgoing ones: n = 6 gives a limit of 1 here, n = 4 with m = 2 gives 1 below. An empty layer
    // can make the quotient infinite, but n * m is then 0 and nothing is drawn.
    if (act == "ReLU" || act == "LeakyReLU" || act == "ELU") {
      limit = std::sqrt(6.0 / static_cast<double>(n));
    } else if (act == "Sigmoid" || act == "Tanh") {
      limit = std::sqrt(6.0 / static_cast<double>(n + m));
    } else {
      known = false;
    }
    // The index w runs on across layers, so the blocks lie one after another exactly as A_Li
    // describes them. With an unknown activation the block keeps its zeros, and w still has to
    // advance.
    for (int64_t c = 0; c < n * m; ++c, ++w) {
      if (known) {
        // Centres the draw on zero: 0.5 becomes 0, and 0 becomes -limit.
        A_W[w] = (RandomUniform() - 0.5) * 2 * limit;
      } else {
        LOG("ОШИБКА!!!  Функции активации не верная");
      }
    }
  }

  N_B.assign(static_cast<size_t>(N_len), InitBias);
  // For {3, 4, 2}, N_Li becomes {0, 3, 7, 9} and A_Li becomes {0, 12, 20}. The extra N_Li entry
  // lets N_Li[i + 1] serve as the end of the last layer too; weights into layer i start at A_Li[i
  // - 1].
  N_Li.assign(L + 1, 0);
  A_Li.assign(L, 0);
  for (size_t i = 0; i < L; ++i) {
    N_Li[i + 1] = N_Li[i] + Struct[i];
    if (i > 0) A_Li[i] = A_Li[i - 1] + Struct[i - 1] * Struct[i];
  }
  // Optimiser moments and gradient sums were gathered for the old weights, so they are cleared
  // together with the redraw.
  for (std::vector<double>* v : {&A_GradSum, &A_v, &A_m, &A_n, &A_GradSumPrev, &A_W_Old}) Fill(*v, A_len);
  for (std::vector<double>* v : {&N_Out, &N_Grad, &N_GradSum, &N_v, &N_m, &N_n, &N_GradSumPrev}) Fill(*v, N_len);
  UpdateWeightEMA.assign(L, 0.0);
  return Status::OK();
}

// The counters are reset first, so they change even if InitWeightBias then refuses the structure.
// ClipGradLoadEMA is not reset.
Status NN_MLP_Struct::ResetTrain() {
  BatchCount = 0;
  CounterWeightChanges = 1;
  return InitWeightBias();
}

// Expects a net that has passed ShapeStatus. The input is copied to the front of N_Out, as N_Li[0]
// is 0, and gets no activation.
void nn_mlp_internal::ForwardShaped(NN_MLP_Struct& M, std::span<const double> in, std::span<double> out) {
  const size_t L = M.Struct.size();
  std::copy_n(in.begin(), std::min<size_t>(in.size(), static_cast<size_t>(M.NIn)), M.N_Out.begin());
  double* o = M.N_Out.data();
  for (size_t i = 1; i < L; ++i) {
    // Layer i reads the finished outputs of layer i - 1 from the same N_Out, so layers must be
    // computed in rising order and activated before the next one starts.
    A_Forward(o + M.N_Li[i], M.Struct[i], M.A_W.data() + M.A_Li[i - 1], o + M.N_Li[i - 1], M.Struct[i - 1],
              M.N_B.data() + M.N_Li[i]);
    M.ActF(static_cast<int64_t>(i), M.N_Li[i], M.N_Li[i + 1]);
  }
  const size_t k = std::min<size_t>(out.size(), static_cast<size_t>(M.NOut));
  std::copy_n(M.N_Out.begin() + M.N_Li[L - 1], k, out.begin());
}

Status NN_MLP_Struct::ForwardInto(std::span<const double> in, std::span<double> out) {
  if (Status st = ShapeStatus(*this); !st.ok()) return st;
  nn_mlp_internal::ForwardShaped(*this, in, out);
  return Status::OK();
}

Status NN_MLP_Struct::Forward(std::span<const double> in, std::vector<double>* out) {
  // NOut has not been checked yet at this point; without the clamp a negative value would become a
  // huge unsigned length. The caller's list is replaced on success alone.
  std::vector<double> o(static_cast<size_t>(std::max<int64_t>(NOut, 0)), 0.0);
  Status st = ForwardInto(in, o);
  if (st.ok()) *out = std::move(o);
  return st;
}

// Bad bounds return without a log entry. An unrecognised activation is logged and leaves the raw
// values in N_Out.
void NN_MLP_Struct::ActF(int64_t layer, int64_t first, int64_t end) {
  if (layer < 0 || static_cast<size_t>(layer) >= Activation.size() || first < 0 || end < first ||
      static_cast<size_t>(end) > N_Out.size())
    return;
  const std::string_view act = Activation[static_cast<size_t>(layer)];
  double* z = N_Out.data() + first;
  const int64_t n = end - first;
  if (Is(act, "LeakyReLU")) {
    A_ActFLeakyReLU(z, n, LeakyReLU_k);
  } else if (Is(act, "ReLU")) {
    A_ActFReLU(z, n);
  } else if (Is(act, "Sigmoid")) {
    // Extreme values stay finite: for z = -1000 the exponential is infinite and the quotient 0; z
    // = 0 gives 0.5.
    for (int64_t i = 0; i < n; ++i) z[i] = 1.0 / (std::exp(-z[i]) + 1.0);
  } else if (Is(act, "Tanh")) {
    for (int64_t i = 0; i < n; ++i) z[i] = std::tanh(z[i]);
  } else if (Is(act, "ELU")) {
    // Negative inputs level off at -ELU_k, positive ones pass unchanged.
    for (int64_t i = 0; i < n; ++i) z[i] = z[i] > 0 ? z[i] : (std::exp(z[i]) - 1.0) * ELU_k;
  } else {
    LOG("ОШИБКА!!!  Функции активации нераспознана {} ", act);
  }
}

// ActF has overwritten the raw sums, so the derivative is worked out from the output y. The
// gradient is scaled in place, hence one call per layer and backward pass. An unrecognised
// activation leaves both the gradient and its sum as they were.
void NN_MLP_Struct::ActFDerivative(int64_t layer, int64_t first, int64_t end) {
  if (layer < 0 || static_cast<size_t>(layer) >= Activation.size() || first < 0 || end < first ||
      static_cast<size_t>(end) > N_Out.size() || static_cast<size_t>(end) > N_Grad.size() ||
      static_cast<size_t>(end) > N_GradSum.size())
    return;
  const std::string_view act = Activation[static_cast<size_t>(layer)];
  double* d = N_Grad.data() + first;
  const double* y = N_Out.data() + first;
  double* sum = N_GradSum.data() + first;
  const int64_t n = end - first;
  if (Is(act, "LeakyReLU")) {
    A_DerivLeakyReLU(d, y, sum, n, LeakyReLU_k);
  } else if (Is(act, "ReLU")) {
    A_DerivReLU(d, y, sum, n);
  } else if (Is(act, "Sigmoid")) {
    A_DerivSigmoid(d, y, sum, n);
  } else if (Is(act, "Tanh")) {
    A_DerivTanh(d, y, sum, n);
  } else if (Is(act, "ELU")) {
    for (int64_t i = 0; i < n; ++i) {
      // For y = (e^z - 1) * k the slope is k * e^z, which equals y + k: with k = 1 and y = -0.5
      // the factor is 0.5.
      d[i] = y[i] > 0 ? d[i] : d[i] * (y[i] + ELU_k);
      sum[i] = sum[i] + d[i];
    }
  } else {
    LOG("ОШИБКА!!!  Функции активации нераспознана {} ", act);
  }
}

// Expects a net that has passed ShapeStatus and a forward pass whose outputs are still in N_Out.
// Values of g beyond NOut are ignored.
Status nn_mlp_internal::BackwardShaped(NN_MLP_Struct& M, std::span<const double> g) {
  if (g.size() < static_cast<size_t>(M.NOut)) {
    LOG("ОШИБКА!!!  Градиент короче выхода НС ({} < {})", g.size(), M.NOut);
    return Status::InvalidArgument("Gradient shorter than NOut");
  }
  const size_t L = M.Struct.size();
  // N_Grad starts afresh for each lesson, whereas the gradient sums are left standing so that they
  // can build up over a batch.
  std::fill(M.N_Grad.begin(), M.N_Grad.end(), 0.0);
  std::copy_n(g.begin(), static_cast<size_t>(M.NOut), M.N_Grad.begin() + M.N_Li[L - 1]);
  double* grad = M.N_Grad.data();
  // Runs from the output down, since layer i must be scaled by its derivative before its gradient
  // is passed to layer i - 1. The unsigned index stops at 1, so it does not wrap. The input layer
  // receives a gradient without a derivative step, and InGrad hands that on.
  for (size_t i = L - 1; i >= 1; --i) {
    M.ActFDerivative(static_cast<int64_t>(i), M.N_Li[i], M.N_Li[i + 1]);
    A_BackwardGrad(grad + M.N_Li[i - 1], M.Struct[i - 1], M.A_W.data() + M.A_Li[i - 1], grad + M.N_Li[i],
                   M.Struct[i]);
  }
  // Starts at layer 1 because no weights lead into the input layer. By now N_Grad holds the scaled
  // gradient of each later layer, to be paired with the outputs of the layer before it.
  for (size_t i = 1; i < L; ++i)
    A_BackwardGradSum(M.A_GradSum.data() + M.A_Li[i - 1], M.N_Out.data() + M.N_Li[i - 1], M.Struct[i - 1],
                      grad + M.N_Li[i], M.Struct[i]);
  return Status::OK();
}

Status NN_MLP_Struct::Backward(std::span<const double> g) {
  if (Status st = ShapeStatus(*this); !st.ok()) return st;
  return nn_mlp_internal::BackwardShaped(*this, g);
}

Status NN_MLP_Struct::Train(std::span<const double> in, std::span<const double> target, std::vector<double>* out) {
  if (Status st = ShapeStatus(*this); !st.ok()) return st;
  if (target.size() > static_cast<size_t>(NOut)) {
    LOG("ОШИБКА!!!  Цель длиннее выхода НС ({} > {})", target.size(), NOut);
    return Status::InvalidArgument("Target longer than NOut");
  }
  std::vector<double> o;
  if (Status st = Forward(in, &o); !st.ok()) return st;
  // Outputs beyond a shorter target keep a zero gradient and so add no error of their own.
  std::vector<double> g(static_cast<size_t>(NOut), 0.0);
  // Derivative of the squared error: output 0.8 against target 0.5 gives 0.6.
  for (size_t n = 0; n < target.size(); ++n) g[n] = (o[n] - target[n]) * 2;
  if (BatchSize > 1) {
    // Dividing each lesson by the batch size turns the sum into a mean. With BatchSize 4, a
    // gradient of 0.6 enters as 0.15, and four such lessons add up to 0.6 again.
    const double r = 1.0 / static_cast<double>(BatchSize);
    for (double& x : g) x = x * r;
  }
  if (Status st = Backward(g); !st.ok()) return st;
  if (BatchSize <= 1) {
    WeightsUpdate();
  } else {
    BatchCount += 1;
    // Reaching or passing: a batch size lowered below the count must still update.
    if (BatchCount >= BatchSize) {
      BatchCount = 0;
      WeightsUpdate();
    }
  }
  *out = std::move(o);
  return Status::OK();
}

// Copies from the start of N_Out, which is the input layer; GetLastOutNN is the one that returns
// the output layer.
void NN_MLP_Struct::GetOutNeuronInto(std::span<double> dst) const {
  std::copy_n(N_Out.begin(), std::min(dst.size(), N_Out.size()), dst.begin());
}

// Counterpart of GetOutNeuronInto: putting back a saved copy lets Backward work on that earlier
// pass instead of the latest one.
void NN_MLP_Struct::SetOutNeuron(std::span<const double> src) {
  std::copy_n(src.begin(), std::min(src.size(), N_Out.size()), N_Out.begin());
}

// Works without ShapeStatus, so it tests the offsets itself and returns zeros where they do not
// fit.
std::vector<double> NN_MLP_Struct::GetLastOutNN() const {
  std::vector<double> r(static_cast<size_t>(std::max<int64_t>(NOut, 0)), 0.0);
  if (Struct.size() >= 2 && N_Li.size() == Struct.size() + 1) {
    const int64_t from = N_Li[Struct.size() - 1];
    // Keeps the unsigned subtraction in the copy from wrapping; an offset equal to the size copies
    // nothing.
    if (from >= 0 && static_cast<size_t>(from) <= N_Out.size())
      std::copy_n(N_Out.begin() + from, std::min(r.size(), N_Out.size() - static_cast<size_t>(from)), r.begin());
  }
  return r;
}

std::vector<double> NN_MLP_Struct::GetLastIn() const {
  std::vector<double> r(static_cast<size_t>(std::max<int64_t>(NIn, 0)), 0.0);
  std::copy_n(N_Out.begin(), std::min(r.size(), N_Out.size()), r.begin());
  return r;
}

// Both lengths are tested before the first write, so a refusal leaves dst untouched, as are
// entries past the target on success.
Status NN_MLP_Struct::OutGradInto(std::span<const double> target, std::span<const double> output,
                                  std::span<double> dst) {
  if (target.size() > output.size() || target.size() > dst.size()) {
    LOG("ОШИБКА!!!  Цель длиннее выхода НС ({} > {})", target.size(), std::min(output.size(), dst.size()));
    return Status::InvalidArgument("Target longer than output");
  }
  for (size_t n = 0; n < target.size(); ++n) dst[n] = (output[n] - target[n]) * 2;
  return Status::OK();
}

Status NN_MLP_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                              std::vector<double>* out) const {
  std::vector<double> g(static_cast<size_t>(std::max<int64_t>(NOut, 0)), 0.0);
  // The scratch list has NOut entries, so a target longer than NOut is refused even when output is
  // long enough.
  if (Status st = OutGradInto(target, output, g); !st.ok()) return st;
  *out = std::move(g);
  return Status::OK();
}

// Reads the input layer's part of N_Grad, which the latest Backward left there. A chained network
// can take it as the gradient of its own output.
void NN_MLP_Struct::InGradInto(std::span<double> dst) const {
  const size_t n = std::min({dst.size(), static_cast<size_t>(std::max<int64_t>(NIn, 0)), N_Grad.size()});
  std::copy_n(N_Grad.begin(), n, dst.begin());
}

std::vector<double> NN_MLP_Struct::InGrad() const {
  std::vector<double> r(static_cast<size_t>(std::max<int64_t>(NIn, 0)), 0.0);
  InGradInto(r);
  return r;
}

Status NN_MLP_Struct::Check() const { return Status::OK(); }

// Findings do not end the scan: each is logged and sets the same error, so one call reports all
// affected fields.
Status NN_MLP_Struct::CheckValueNN() const {
  auto bad = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); });
  };
  Status result;
  const auto nb = bad(N_B);
  if (nb == 0) {
    LOG("Смещения (M.N_B) валидны");
  } else {
    LOG("ОШИБКА!!!  Смещения (M.N_B). Количество аномальных значений {} ", nb);
    result = Status::Error("Value NN invalid");
  }
  const auto nw = bad(A_W);
  if (nw == 0) {
    LOG("Веса (M.A_W) валидны");
  } else {
    LOG("ОШИБКА!!!  Веса (M.A_W). Количество аномальных значений {} ", nw);
    result = Status::Error("Value NN invalid");
  }
  // Any other non-finite value makes the stored record just as unstorable.
  const std::pair<const char*, const std::vector<double>*> arrays[] = {
      {"A_GradSum", &A_GradSum}, {"N_Out", &N_Out}, {"N_Grad", &N_Grad}, {"N_GradSum", &N_GradSum},
      {"N_v", &N_v}, {"N_m", &N_m}, {"N_n", &N_n}, {"N_GradSumPrev", &N_GradSumPrev}, {"A_v", &A_v},
      {"A_m", &A_m}, {"A_n", &A_n}, {"A_GradSumPrev", &A_GradSumPrev}, {"UpdateWeightEMA", &UpdateWeightEMA},
      {"A_W_Old", &A_W_Old}};
  // The table holds pointers, so large arrays are scanned without being copied.
  for (const auto& [name, v] : arrays) {
    if (const auto c = bad(*v); c != 0) {
      LOG("ОШИБКА!!!  Массив (M.{}). Количество аномальных значений {} ", name, c);
      result = Status::Error("Value NN invalid");
    }
  }
  const std::pair<const char*, double> scalars[] = {
      {"InRangeFrom", InRangeFrom}, {"InRangeTo", InRangeTo}, {"OutRangeFrom", OutRangeFrom},
      {"OutRangeTo", OutRangeTo}, {"MomentumMomentum", MomentumMomentum}, {"MomentumNesterov", MomentumNesterov},
      {"RateSGD", RateSGD}, {"RateMomentum", RateMomentum}, {"RateNesterov", RateNesterov},
      {"RateRMSProp", RateRMSProp}, {"RateAdam", RateAdam}, {"RateAdan", RateAdan}, {"LeakyReLU_k", LeakyReLU_k},
      {"ELU_k", ELU_k}, {"RMSPropBeta", RMSPropBeta}, {"RMSPropEpsilon", RMSPropEpsilon},
      {"AdamBeta_1", AdamBeta_1}, {"AdamBeta_2", AdamBeta_2}, {"AdamEpsilon", AdamEpsilon},
      {"AdanBeta_1", AdanBeta_1}, {"AdanBeta_2", AdanBeta_2}, {"AdanBeta_3", AdanBeta_3},
      {"AdanEpsilon", AdanEpsilon}, {"InitBias", InitBias}, {"ClipGradMaxNorm", ClipGradMaxNorm},
      {"ClipGradLoadEMA", ClipGradLoadEMA}, {"ClipGradLoadEMA_Size", ClipGradLoadEMA_Size},
      {"WeightDecay", WeightDecay}, {"UpdateWeightEMA_Size", UpdateWeightEMA_Size}};
  // The table above is written out by hand; a new floating-point field is covered once it is added
  // there.
  for (const auto& [name, x] : scalars) {
    if (!std::isfinite(x)) {
      LOG("ОШИБКА!!!  Значение (M.{}) аномально: {} ", name, x);
      result = Status::Error("Value NN invalid");
    }
  }
  // The ranges are part of the record too, so their values get the same test, reported by
  // activation and key.
  for (const auto& [act, r] : ActivationRange) {
    for (const auto& [key, x] : r) {
      if (!std::isfinite(x)) {
        LOG("ОШИБКА!!!  Значение (M.ActivationRange[{}][{}]) аномально: {} ", act, key, x);
        result = Status::Error("Value NN invalid");
      }
    }
  }
  return result;
}

}  // namespace zentrova
