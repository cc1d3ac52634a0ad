#pragma once
// Internal to this folder: the passes of a single-layer perceptron gate (Struct {m, n}) as the
// recurrent cells run them at every step. The arithmetic is that of ForwardShaped and
// BackwardShaped over the kernels of Assembly.h, operation for operation and in the same
// order, so the bits are the same; what goes is the per-pass cost of the general path (kernel
// dispatch, layer loops, bounds checks, activation names, copies through scratch vectors),
// which at gate sizes of a few neurons is most of a pass.
//
// Everything here is inline, so that a cell can compile its step loop for AVX2+FMA as well as
// for the portable instruction set and choose one per pass. The multiply-add comes from the
// policy F (F::Fma(a, b, c) = fma(a, b, c), rounded once): FmaPortable, or FmaAvx2 inside
// functions built for AVX2+FMA, where it is one instruction instead of a library call.

#include <cmath>
#include <cstddef>
#include <string_view>

#include "nn/NN_MLP.h"

namespace zentrova::nn_gate {

struct FmaPortable {
  static double Fma(double a, double b, double c) { return std::fma(a, b, c); }
};

struct FmaAvx2 {
  __attribute__((target("avx2,fma"))) static double Fma(double a, double b, double c) { return std::fma(a, b, c); }
};

enum class Act { kLeakyReLU, kReLU, kSigmoid, kTanh, kELU, kUnknown };

inline Act ActOf(std::string_view name) {
  if (name == "LeakyReLU") return Act::kLeakyReLU;
  if (name == "ReLU") return Act::kReLU;
  if (name == "Sigmoid") return Act::kSigmoid;
  if (name == "Tanh") return Act::kTanh;
  if (name == "ELU") return Act::kELU;
  return Act::kUnknown;
}

// One gate as a pass sees it. Neuron lists are N_len = m + n long: the input first, then the
// outputs (N_Out, N_Grad and the cells' per-step snapshots all share that layout).
struct Gate {
  NN_MLP_Struct* M = nullptr;
  size_t m = 0, n = 0;
  const double* W = nullptr;  // n rows of m weights
  const double* b = nullptr;  // n biases
  Act act = Act::kUnknown;
  double leaky = 0, elu = 0;
};

// Past about this many weights the vector kernels of the general path are faster.
constexpr int64_t kMaxWeights = 96;

// Whether M takes this path: one layer of at most kMaxWeights weights over arrays that match
// it (a shape already checked by ShapeStatus), and an activation this path knows; *g receives
// the gate.
inline bool Single(NN_MLP_Struct& M, Gate* g) {
  if (M.Struct.size() != 2 || M.Struct[0] * M.Struct[1] > kMaxWeights) return false;
  g->M = &M;
  g->m = static_cast<size_t>(M.Struct[0]);
  g->n = static_cast<size_t>(M.Struct[1]);
  g->W = M.A_W.data();
  g->b = M.N_B.data() + g->m;
  g->act = ActOf(M.Activation[1]);
  g->leaky = M.LeakyReLU_k;
  g->elu = M.ELU_k;
  return g->act != Act::kUnknown;
}

// nr[m + k] = activation(b[k] + row k . nr[0, m)): the four lane sums of A_Forward over the
// blocks, the tail fused into the bias, then t + ((s0 + s2) + (s1 + s3)); the activation as ActF.
template <class F>
void Forward(const Gate& g, double* nr) {
  const size_t m = g.m, mb = m & ~size_t{3};
  const double* in = nr;
  double* out = nr + m;
  for (size_t k = 0; k < g.n; ++k) {
    const double* row = g.W + k * m;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t j = 0; j < mb; j += 4) {
      s0 = F::Fma(in[j], row[j], s0);
      s1 = F::Fma(in[j + 1], row[j + 1], s1);
      s2 = F::Fma(in[j + 2], row[j + 2], s2);
      s3 = F::Fma(in[j + 3], row[j + 3], s3);
    }
    double t = g.b[k];
    for (size_t j = mb; j < m; ++j) t = F::Fma(in[j], row[j], t);
    out[k] = t + ((s0 + s2) + (s1 + s3));
  }
  const size_t n = g.n;
  switch (g.act) {
    case Act::kLeakyReLU:
      for (size_t i = 0; i < n; ++i) out[i] = out[i] > 0 ? out[i] : out[i] * g.leaky;
      break;
    case Act::kReLU:
      for (size_t i = 0; i < n; ++i) out[i] = out[i] > 0 ? out[i] : 0.0;
      break;
    case Act::kSigmoid:
      for (size_t i = 0; i < n; ++i) out[i] = 1.0 / (std::exp(-out[i]) + 1.0);
      break;
    case Act::kTanh:
      for (size_t i = 0; i < n; ++i) out[i] = std::tanh(out[i]);
      break;
    case Act::kELU:
      for (size_t i = 0; i < n; ++i) out[i] = out[i] > 0 ? out[i] : (std::exp(out[i]) - 1.0) * g.elu;
      break;
    case Act::kUnknown:
      break;
  }
}

// The backward pass of BackwardShaped on the neurons nr of the step (N_len values) and the
// gradient dOut at the outputs (n values): N_Grad becomes [input gradient ; output gradient
// through the derivative], the derivative is added to the bias sums (N_GradSum) and the
// products to the weight sums (A_GradSum). The input gradient of A_BackwardGrad and the weight
// sums of A_BackwardGradSum are taken row by row in one sweep; every sum keeps its order.
template <class F>
void Backward(const Gate& g, const double* __restrict nr, const double* __restrict dOut) {
  NN_MLP_Struct& M = *g.M;
  const size_t m = g.m, n = g.n;
  double* __restrict grad = M.N_Grad.data();
  double* __restrict d = grad + m;
  double* __restrict bsum = M.N_GradSum.data() + m;
  double* __restrict gs = M.A_GradSum.data();
  const double* __restrict W = g.W;
  const double* y = nr + m;
  switch (g.act) {
    case Act::kLeakyReLU:
      for (size_t i = 0; i < n; ++i) d[i] = y[i] > 0 ? dOut[i] : dOut[i] * g.leaky;
      break;
    case Act::kReLU:
      for (size_t i = 0; i < n; ++i) d[i] = y[i] > 0 ? dOut[i] : 0.0;
      break;
    case Act::kSigmoid:
      for (size_t i = 0; i < n; ++i) d[i] = dOut[i] * ((1.0 - y[i]) * y[i]);
      break;
    case Act::kTanh:
      for (size_t i = 0; i < n; ++i) d[i] = dOut[i] * (1.0 - y[i] * y[i]);
      break;
    case Act::kELU:
      for (size_t i = 0; i < n; ++i) d[i] = y[i] > 0 ? dOut[i] : dOut[i] * (y[i] + g.elu);
      break;
    case Act::kUnknown:
      break;
  }
  for (size_t j = 0; j < m; ++j) grad[j] = 0;
  for (size_t k = 0; k < n; ++k) {
    const double x = d[k];
    bsum[k] = bsum[k] + x;
    const double* row = W + k * m;
    double* sum = gs + k * m;
    for (size_t j = 0; j < m; ++j) {
      grad[j] = F::Fma(row[j], x, grad[j]);
      sum[j] = F::Fma(nr[j], x, sum[j]);
    }
  }
}

}  // namespace zentrova::nn_gate
