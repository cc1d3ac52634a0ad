#pragma once
// The vector kernels of the perceptron, its momentum step and its gradient clipping.
//
// Results are fixed to the last bit: the four-lane partial sums, which products are fused
// (one rounding) and which are rounded on their own, and the order of every reduction are part
// of the contract, because they decide the trained weights. Two implementations give the same
// bits: AVX2+FMA, chosen at run time when the processor has it, and portable scalar code.
//
// Terms: a block is four consecutive elements starting at index 0, 4, 8, ...; the tail is the
// last n mod 4 elements, processed one at a time after all blocks.
//
// No kernel allocates, keeps state or checks lengths; lists may start at any address. Two calls
// may run at the same time on lists that do not overlap.

#include <cstdint>

namespace zentrova {

// out[k] = bias[k] + row k . in, for k < n, rows of m weights: four lane sums s_l fused over
// the blocks, the tail fused into the bias (t), then out[k] = t + ((s0 + s2) + (s1 + s3)).
void A_Forward(double* out, int64_t n, const double* weights, const double* in, int64_t m, const double* bias);
// prevGrad[j] = fma(weights[k*m + j], curGrad[k], prevGrad[j]) for k = 0..n-1 in order, j < m.
void A_BackwardGrad(double* prevGrad, int64_t m, const double* weights, const double* curGrad, int64_t n);
// gradSum[k*m + j] = fma(prevOut[j], curGrad[k], gradSum[k*m + j]).
void A_BackwardGradSum(double* gradSum, const double* prevOut, int64_t m, const double* curGrad, int64_t n);
// v = fma(v, momentum, g); w = fma(-rate, v, w); g = 0; for every i < n.
void A_WeightsUpdateMomentum(double* v, double* w, double* g, int64_t n, double rate, double momentum);
// Four lane sums s_l = s_l + x*x (not fused), r = (s0 + s2) + (s1 + s3), tail added in order.
double A_ClippingGradientSumSquare(const double* x, int64_t n);
void A_ClippingGradientScale(double* x, int64_t n, double factor);
// grad[i] scaled by the derivative at y = out[i], stored, then biasSum[i] += grad[i].
void A_DerivSigmoid(double* grad, const double* out, double* biasSum, int64_t n);    // grad*((1-y)*y)
void A_DerivTanh(double* grad, const double* out, double* biasSum, int64_t n);       // grad*(1 - y*y), not fused
void A_DerivReLU(double* grad, const double* out, double* biasSum, int64_t n);       // y > 0 ? grad : +0
void A_DerivLeakyReLU(double* grad, const double* out, double* biasSum, int64_t n, double k);  // y > 0 ? grad : grad*k
void A_ActFLeakyReLU(double* x, int64_t n, double k);  // x > 0 ? x : x*k
void A_ActFReLU(double* x, int64_t n);                 // x > 0 ? x : +0

// One implementation of every kernel. Exposed so that tests compare them bit for bit.
struct AssemblyKernels {
  const char* name;
  void (*Forward)(double*, int64_t, const double*, const double*, int64_t, const double*);
  void (*BackwardGrad)(double*, int64_t, const double*, const double*, int64_t);
  void (*BackwardGradSum)(double*, const double*, int64_t, const double*, int64_t);
  void (*WeightsUpdateMomentum)(double*, double*, double*, int64_t, double, double);
  double (*ClippingGradientSumSquare)(const double*, int64_t);
  void (*ClippingGradientScale)(double*, int64_t, double);
  void (*DerivSigmoid)(double*, const double*, double*, int64_t);
  void (*DerivTanh)(double*, const double*, double*, int64_t);
  void (*DerivReLU)(double*, const double*, double*, int64_t);
  void (*DerivLeakyReLU)(double*, const double*, double*, int64_t, double);
  void (*ActFLeakyReLU)(double*, int64_t, double);
  void (*ActFReLU)(double*, int64_t);
};

const AssemblyKernels& AssemblyScalar();
// nullptr when the processor lacks AVX2 or FMA.
const AssemblyKernels* AssemblyAvx2();
// The implementation the A_ functions use: AVX2+FMA when available, else scalar.
const AssemblyKernels& AssemblyActive();

}  // namespace zentrova
