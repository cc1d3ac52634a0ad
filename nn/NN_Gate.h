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
#include <span>
#include <string_view>

#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"

namespace zentrova {

struct NN_GRU_Struct;

namespace nn_gate {

// The GRU's ForwardSteps and BackwardSteps when all three gates take this path (NN_GRU_Gates.cpp);
// false, touching nothing, when one does not. The record is one that ForwardReady (BackwardReady)
// found ready.
bool GRUForwardSteps(NN_GRU_Struct& g, const NNSteps& steps);
bool GRUBackwardSteps(NN_GRU_Struct& g, std::span<double> dh);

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
constexpr int64_t kMaxWeights = 48;

// Whether M takes this path: one layer of one output or more and at most kMaxWeights weights over arrays that match
// it (a shape already checked by ShapeStatus), and an activation this path knows; *g receives
// the gate.
inline bool Single(NN_MLP_Struct& M, Gate* g) {
  if (M.Struct.size() != 2 || M.Struct[1] < 1 || M.Struct[0] * M.Struct[1] > kMaxWeights) return false;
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

// The activation of ActF on one value.
inline double Activate(const Gate& g, double x) {
  switch (g.act) {
    case Act::kLeakyReLU: return x > 0 ? x : x * g.leaky;
    case Act::kReLU: return x > 0 ? x : 0.0;
    case Act::kSigmoid: return 1.0 / (std::exp(-x) + 1.0);
    case Act::kTanh: return std::tanh(x);
    case Act::kELU: return x > 0 ? x : (std::exp(x) - 1.0) * g.elu;
    case Act::kUnknown: break;
  }
  return x;
}

// The derivative step of ActFDerivative on the gradient d at the output y.
inline double Derive(const Gate& g, double d, double y) {
  switch (g.act) {
    case Act::kLeakyReLU: return y > 0 ? d : d * g.leaky;
    case Act::kReLU: return y > 0 ? d : 0.0;
    case Act::kSigmoid: return d * ((1.0 - y) * y);
    case Act::kTanh: return d * (1.0 - y * y);
    case Act::kELU: return y > 0 ? d : d * (y + g.elu);
    case Act::kUnknown: break;
  }
  return d;
}

// nr[m + k] = dst[k] = activation(b[k] + row k . nr[0, m)): the four lane sums of A_Forward over
// the blocks, the tail fused into the bias, then t + ((s0 + s2) + (s1 + s3)).
template <class F>
void Forward(const Gate& g, double* __restrict nr, double* __restrict dst) {
  const size_t m = g.m, mb = m & ~size_t{3};
  const double* __restrict in = nr;
  for (size_t k = 0; k < g.n; ++k) {
    const double* __restrict row = g.W + k * m;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t j = 0; j < mb; j += 4) {
      s0 = F::Fma(in[j], row[j], s0);
      s1 = F::Fma(in[j + 1], row[j + 1], s1);
      s2 = F::Fma(in[j + 2], row[j + 2], s2);
      s3 = F::Fma(in[j + 3], row[j + 3], s3);
    }
    double t = g.b[k];
    for (size_t j = mb; j < m; ++j) t = F::Fma(in[j], row[j], t);
    dst[k] = nr[m + k] = Activate(g, t + ((s0 + s2) + (s1 + s3)));
  }
}

// The backward pass of BackwardShaped on the neurons nr of the step (N_len values) and the
// gradient dOut at the outputs (n values, at least one): N_Grad becomes [input gradient ; output
// gradient through the derivative], the derivative is added to the bias sums (N_GradSum) and
// the products to the weight sums (A_GradSum). The input gradient of A_BackwardGrad and the
// weight sums of A_BackwardGradSum are taken row by row in one sweep, the first row's products
// added to the zero the general path starts from; every sum keeps its order.
template <class F>
void Backward(const Gate& g, const double* __restrict nr, const double* __restrict dOut) {
  NN_MLP_Struct& M = *g.M;
  const size_t m = g.m, n = g.n;
  double* __restrict grad = M.N_Grad.data();
  double* __restrict d = grad + m;
  double* __restrict bsum = M.N_GradSum.data() + m;
  double* __restrict gs = M.A_GradSum.data();
  const double* __restrict W = g.W;
  const double* __restrict y = nr + m;
  for (size_t k = 0; k < n; ++k) {
    const double x = Derive(g, dOut[k], y[k]);
    d[k] = x;
    bsum[k] = bsum[k] + x;
    const double* __restrict row = W + k * m;
    double* __restrict sum = gs + k * m;
    if (k == 0)
      for (size_t j = 0; j < m; ++j) grad[j] = F::Fma(row[j], x, 0.0);
    else
      for (size_t j = 0; j < m; ++j) grad[j] = F::Fma(row[j], x, grad[j]);
    for (size_t j = 0; j < m; ++j) sum[j] = F::Fma(nr[j], x, sum[j]);
  }
}

}  // namespace nn_gate

}  // namespace zentrova
