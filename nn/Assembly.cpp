/*
 * Computes the inner loops of network training on plain double arrays: weighted sums, gradient
 * accumulation, momentum steps, clipping, activations and their derivatives. Each kernel exists in
 * a scalar and an AVX2+FMA form that round the same operations in the same order, so a change to
 * one must be mirrored in the other to keep results equal. Two tables collect the forms,
 * AssemblyActive picks one by CPU, and the A_ functions call through it. Matrices are stored row
 * by row, n rows of m. The kernels allocate nothing and check neither pointers nor lengths.
 */
#include "nn/Assembly.h"

#include <immintrin.h>

#include <cmath>

namespace zentrova {

// The build never contracts a*b + c on its own (-ffp-contract=off): every fused step below is
// an explicit std::fma or _mm256_fmadd_pd, every other product and sum rounds on its own.

namespace {

// ---------------------------------------------------------------------------------------------
// Scalar implementation.

void ScalarForward(double* out, int64_t n, const double* weights, const double* in, int64_t m, const double* bias) {
  // Largest multiple of 4 not above m. For m = 10 it is 8: two blocks feed the four sums, and
  // columns 8 and 9 are left to the tail. Below 4 the sums stay 0 and the tail does all the work.
  const int64_t mb = m & ~int64_t{3};
  for (int64_t k = 0; k < n; ++k) {
    const double* row = weights + k * m;
    // Four separate sums mirror the four lanes of a vector register. A single running sum would
    // round differently and part the scalar results from the AVX2 ones.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int64_t b = 0; b < mb; b += 4) {
      s0 = std::fma(in[b], row[b], s0);
      s1 = std::fma(in[b + 1], row[b + 1], s1);
      s2 = std::fma(in[b + 2], row[b + 2], s2);
      s3 = std::fma(in[b + 3], row[b + 3], s3);
    }
    // The tail starts from the bias, not from the lane sums, which are joined afterwards as (s0 +
    // s2) + (s1 + s3). Floating-point addition is not associative, so both orders must match
    // Avx2Forward.
    double t = bias[k];
    for (int64_t j = mb; j < m; ++j) t = std::fma(in[j], row[j], t);
    out[k] = t + ((s0 + s2) + (s1 + s3));
  }
}

void ScalarBackwardGrad(double* prevGrad, int64_t m, const double* weights, const double* curGrad, int64_t n) {
  for (int64_t k = 0; k < n; ++k) {
    const double x = curGrad[k];
    const double* row = weights + k * m;
    for (int64_t j = 0; j < m; ++j) prevGrad[j] = std::fma(row[j], x, prevGrad[j]);
  }
}

// Adds the outer product of curGrad and prevOut: element (k, j) grows by curGrad[k] * prevOut[j].
// Repeated calls keep adding, and nothing here clears gradSum.
void ScalarBackwardGradSum(double* gradSum, const double* prevOut, int64_t m, const double* curGrad, int64_t n) {
  for (int64_t k = 0; k < n; ++k) {
    const double x = curGrad[k];
    double* row = gradSum + k * m;
    for (int64_t j = 0; j < m; ++j) row[j] = std::fma(prevOut[j], x, row[j]);
  }
}

// Keeps a decaying gradient sum in v and steps w against it. With v = 1, momentum 0.5, g = 2 and
// rate 0.1, v becomes 2.5 and w falls by 0.25. The step uses the new v, so the order of the lines
// matters, and g is zeroed for the next accumulation.
void ScalarWeightsUpdateMomentum(double* v, double* w, double* g, int64_t n, double rate, double momentum) {
  const double negRate = -rate;
  for (int64_t i = 0; i < n; ++i) {
    v[i] = std::fma(v[i], momentum, g[i]);
    w[i] = std::fma(negRate, v[i], w[i]);
    g[i] = 0;
  }
}

// Returns the sum of squares without taking a root, and 0 for n = 0. Unlike ScalarForward, product
// and sum round separately, and the tail is added after the four sums are joined.
double ScalarClippingGradientSumSquare(const double* x, int64_t n) {
  const int64_t nb = n & ~int64_t{3};
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int64_t b = 0; b < nb; b += 4) {
    s0 = s0 + x[b] * x[b];
    s1 = s1 + x[b + 1] * x[b + 1];
    s2 = s2 + x[b + 2] * x[b + 2];
    s3 = s3 + x[b + 3] * x[b + 3];
  }
  double r = (s0 + s2) + (s1 + s3);
  for (int64_t j = nb; j < n; ++j) r = r + x[j] * x[j];
  return r;
}

void ScalarClippingGradientScale(double* x, int64_t n, double factor) {
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] * factor;
}

// The slope comes from the sigmoid's output, so its input is not needed. For y = 0.5 the slope is
// 0.25, and a gradient of 2 becomes 0.5. grad is overwritten, while biasSum accumulates the new
// value.
void ScalarDerivSigmoid(double* grad, const double* out, double* biasSum, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const double y = out[i];
    grad[i] = grad[i] * ((1.0 - y) * y);
    biasSum[i] = biasSum[i] + grad[i];
  }
}

// Slope of tanh from its output: y = 0.5 gives 1 - 0.25 = 0.75. The square rounds before the
// subtraction.
void ScalarDerivTanh(double* grad, const double* out, double* biasSum, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const double y = out[i];
    grad[i] = grad[i] * (1.0 - y * y);
    biasSum[i] = biasSum[i] + grad[i];
  }
}

// An output of exactly 0 or NaN fails the comparison, so its gradient becomes 0.
void ScalarDerivReLU(double* grad, const double* out, double* biasSum, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    grad[i] = out[i] > 0 ? grad[i] : 0.0;
    biasSum[i] = biasSum[i] + grad[i];
  }
}

// Tests the output in place of the input, which holds for k >= 0: the output is then positive
// exactly when the input was. With k = 0.01, a gradient of 2 at a negative output becomes 0.02.
void ScalarDerivLeakyReLU(double* grad, const double* out, double* biasSum, int64_t n, double k) {
  for (int64_t i = 0; i < n; ++i) {
    grad[i] = out[i] > 0 ? grad[i] : grad[i] * k;
    biasSum[i] = biasSum[i] + grad[i];
  }
}

// Overwrites the inputs with the outputs, which is what the derivative kernels read. NaN stays NaN
// here, whereas ScalarActFReLU turns it into 0.
void ScalarActFLeakyReLU(double* x, int64_t n, double k) {
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0 ? x[i] : x[i] * k;
}

void ScalarActFReLU(double* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0 ? x[i] : 0.0;
}

// ---------------------------------------------------------------------------------------------
// AVX2+FMA implementation. One 256-bit register holds the four lane sums of one row, so the
// block loop is the scalar loop four lanes at a time; several rows run interleaved to hide the
// latency of the fused multiply-add, each row keeping its own order.

#define ZV_TARGET __attribute__((target("avx2,fma")))

// [r(a), r(b), r(c), r(d)] with r(x) = (x0 + x2) + (x1 + x3), each row reduced in that order.
ZV_TARGET inline __m256d Reduce4(__m256d a, __m256d b, __m256d c, __m256d d) {
  // Selector 0x20 joins the low halves of two rows and 0x31 the high halves, so one addition forms
  // x0 + x2 and x1 + x3 for both. Pairing neighbouring lanes first would round in another order
  // than the scalar code.
  const __m256d ac = _mm256_add_pd(_mm256_permute2f128_pd(a, c, 0x20), _mm256_permute2f128_pd(a, c, 0x31));
  const __m256d bd = _mm256_add_pd(_mm256_permute2f128_pd(b, d, 0x20), _mm256_permute2f128_pd(b, d, 0x31));
  // ac = [a0+a2, a1+a3, c0+c2, c1+c3]; hadd pairs lanes 0,1 and 2,3 of each.
  return _mm256_hadd_pd(ac, bd);
}

// One-row counterpart of Reduce4: [1, 2, 3, 4] becomes [4, 6] and then 10.
ZV_TARGET inline double Reduce1(__m256d a) {
  const __m128d lo = _mm256_castpd256_pd128(a);
  const __m128d hi = _mm256_extractf128_pd(a, 1);
  const __m128d s = _mm_add_pd(lo, hi);  // [a0+a2, a1+a3]
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Bias with the tail fused in, for one row.
ZV_TARGET inline double TailInto(double t, const double* row, const double* in, int64_t mb, int64_t m) {
  // std::fma rounds once, as the vector instruction does, so the tail agrees with the scalar loop.
  // When m is a multiple of 4 the bias comes back unchanged.
  for (int64_t j = mb; j < m; ++j) t = std::fma(in[j], row[j], t);
  return t;
}

ZV_TARGET void Avx2Forward(double* out, int64_t n, const double* weights, const double* in, int64_t m,
                           const double* bias) {
  const int64_t mb = m & ~int64_t{3};
  int64_t k = 0;
  // Rows are taken by 8, then 4, 2 and 1, so n = 15 uses each loop once. The grouping affects
  // speed only, because no row's sums mix with another's.
  for (; k + 8 <= n; k += 8) {
    const double* r0 = weights + k * m;
    const double* r1 = r0 + m;
    const double* r2 = r1 + m;
    const double* r3 = r2 + m;
    const double* r4 = r3 + m;
    const double* r5 = r4 + m;
    const double* r6 = r5 + m;
    const double* r7 = r6 + m;
    // Eight sums and the shared input block need nine of the sixteen vector registers. The eight
    // chains are independent, so a multiply-add need not wait for the one of the row before it.
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int64_t b = 0; b < mb; b += 4) {
      const __m256d x = _mm256_loadu_pd(in + b);
      a0 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r0 + b), a0);
      a1 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r1 + b), a1);
      a2 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r2 + b), a2);
      a3 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r3 + b), a3);
      a4 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r4 + b), a4);
      a5 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r5 + b), a5);
      a6 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r6 + b), a6);
      a7 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r7 + b), a7);
    }
    // _mm256_set_pd lists lanes from the highest down, so row k + 3 comes first and lane 0 belongs
    // to row k, matching the lane order of Reduce4.
    const __m256d t0 = _mm256_set_pd(TailInto(bias[k + 3], r3, in, mb, m), TailInto(bias[k + 2], r2, in, mb, m),
                                     TailInto(bias[k + 1], r1, in, mb, m), TailInto(bias[k], r0, in, mb, m));
    const __m256d t1 = _mm256_set_pd(TailInto(bias[k + 7], r7, in, mb, m), TailInto(bias[k + 6], r6, in, mb, m),
                                     TailInto(bias[k + 5], r5, in, mb, m), TailInto(bias[k + 4], r4, in, mb, m));
    // Results are stored while later rows still have to read in, so out must not overlap it.
    _mm256_storeu_pd(out + k, _mm256_add_pd(t0, Reduce4(a0, a1, a2, a3)));
    _mm256_storeu_pd(out + k + 4, _mm256_add_pd(t1, Reduce4(a4, a5, a6, a7)));
  }
  for (; k + 4 <= n; k += 4) {
    const double* r0 = weights + k * m;
    const double* r1 = r0 + m;
    const double* r2 = r1 + m;
    const double* r3 = r2 + m;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t b = 0; b < mb; b += 4) {
      const __m256d x = _mm256_loadu_pd(in + b);
      a0 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r0 + b), a0);
      a1 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r1 + b), a1);
      a2 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r2 + b), a2);
      a3 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r3 + b), a3);
    }
    const __m256d t0 = _mm256_set_pd(TailInto(bias[k + 3], r3, in, mb, m), TailInto(bias[k + 2], r2, in, mb, m),
                                     TailInto(bias[k + 1], r1, in, mb, m), TailInto(bias[k], r0, in, mb, m));
    _mm256_storeu_pd(out + k, _mm256_add_pd(t0, Reduce4(a0, a1, a2, a3)));
  }
  for (; k + 2 <= n; k += 2) {
    const double* r0 = weights + k * m;
    const double* r1 = r0 + m;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0;
    for (int64_t b = 0; b < mb; b += 4) {
      const __m256d x = _mm256_loadu_pd(in + b);
      a0 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r0 + b), a0);
      a1 = _mm256_fmadd_pd(x, _mm256_loadu_pd(r1 + b), a1);
    }
    // Too few rows are left to fill a four-lane result, so each is reduced alone, still as tail
    // plus lane sum.
    out[k] = TailInto(bias[k], r0, in, mb, m) + Reduce1(a0);
    out[k + 1] = TailInto(bias[k + 1], r1, in, mb, m) + Reduce1(a1);
  }
  for (; k < n; ++k) {
    const double* r0 = weights + k * m;
    __m256d a0 = _mm256_setzero_pd();
    for (int64_t b = 0; b < mb; b += 4) a0 = _mm256_fmadd_pd(_mm256_loadu_pd(in + b), _mm256_loadu_pd(r0 + b), a0);
    out[k] = TailInto(bias[k], r0, in, mb, m) + Reduce1(a0);
  }
}

// Column strips of prevGrad stay in registers over all k, so each element still takes the
// products in the order of k.
ZV_TARGET void Avx2BackwardGrad(double* prevGrad, int64_t m, const double* weights, const double* curGrad, int64_t n) {
  // Columns are taken in strips of 32, 8 and 4, then singly: m = 47 splits into 32 + 8 + 4 + 3. A
  // strip is loaded once and stored after the last k, which saves a load and store per row but
  // requires that prevGrad overlap neither weights nor curGrad.
  int64_t j = 0;
  for (; j + 32 <= m; j += 32) {
    double* p = prevGrad + j;
    __m256d g0 = _mm256_loadu_pd(p), g1 = _mm256_loadu_pd(p + 4), g2 = _mm256_loadu_pd(p + 8),
            g3 = _mm256_loadu_pd(p + 12), g4 = _mm256_loadu_pd(p + 16), g5 = _mm256_loadu_pd(p + 20),
            g6 = _mm256_loadu_pd(p + 24), g7 = _mm256_loadu_pd(p + 28);
    // Starts at column j of row 0 and moves down one row per k by stepping m elements, so the
    // strip stays on the same columns.
    const double* w = weights + j;
    for (int64_t k = 0; k < n; ++k, w += m) {
      const __m256d x = _mm256_broadcast_sd(curGrad + k);
      g0 = _mm256_fmadd_pd(_mm256_loadu_pd(w), x, g0);
      g1 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 4), x, g1);
      g2 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 8), x, g2);
      g3 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 12), x, g3);
      g4 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 16), x, g4);
      g5 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 20), x, g5);
      g6 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 24), x, g6);
      g7 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 28), x, g7);
    }
    _mm256_storeu_pd(p, g0);
    _mm256_storeu_pd(p + 4, g1);
    _mm256_storeu_pd(p + 8, g2);
    _mm256_storeu_pd(p + 12, g3);
    _mm256_storeu_pd(p + 16, g4);
    _mm256_storeu_pd(p + 20, g5);
    _mm256_storeu_pd(p + 24, g6);
    _mm256_storeu_pd(p + 28, g7);
  }
  for (; j + 8 <= m; j += 8) {
    double* p = prevGrad + j;
    __m256d g0 = _mm256_loadu_pd(p), g1 = _mm256_loadu_pd(p + 4);
    const double* w = weights + j;
    for (int64_t k = 0; k < n; ++k, w += m) {
      const __m256d x = _mm256_broadcast_sd(curGrad + k);
      g0 = _mm256_fmadd_pd(_mm256_loadu_pd(w), x, g0);
      g1 = _mm256_fmadd_pd(_mm256_loadu_pd(w + 4), x, g1);
    }
    _mm256_storeu_pd(p, g0);
    _mm256_storeu_pd(p + 4, g1);
  }
  for (; j + 4 <= m; j += 4) {
    double* p = prevGrad + j;
    __m256d g0 = _mm256_loadu_pd(p);
    const double* w = weights + j;
    for (int64_t k = 0; k < n; ++k, w += m) g0 = _mm256_fmadd_pd(_mm256_loadu_pd(w), _mm256_broadcast_sd(curGrad + k), g0);
    _mm256_storeu_pd(p, g0);
  }
  for (; j < m; ++j) {
    double s = prevGrad[j];
    const double* w = weights + j;
    for (int64_t k = 0; k < n; ++k, w += m) s = std::fma(*w, curGrad[k], s);
    prevGrad[j] = s;
  }
}

ZV_TARGET void Avx2BackwardGradSum(double* gradSum, const double* prevOut, int64_t m, const double* curGrad, int64_t n) {
  // For m = 23, m16 is 16 and m4 is 20: one step of 16 columns, one of 4, then three single ones.
  // Each element takes one fused step per k, so the step width cannot change the rounding.
  const int64_t m16 = m & ~int64_t{15};
  const int64_t m4 = m & ~int64_t{3};
  for (int64_t k = 0; k < n; ++k) {
    const double xs = curGrad[k];
    const __m256d x = _mm256_set1_pd(xs);
    double* row = gradSum + k * m;
    int64_t j = 0;
    for (; j < m16; j += 16) {
      _mm256_storeu_pd(row + j, _mm256_fmadd_pd(_mm256_loadu_pd(prevOut + j), x, _mm256_loadu_pd(row + j)));
      _mm256_storeu_pd(row + j + 4, _mm256_fmadd_pd(_mm256_loadu_pd(prevOut + j + 4), x, _mm256_loadu_pd(row + j + 4)));
      _mm256_storeu_pd(row + j + 8, _mm256_fmadd_pd(_mm256_loadu_pd(prevOut + j + 8), x, _mm256_loadu_pd(row + j + 8)));
      _mm256_storeu_pd(row + j + 12,
                       _mm256_fmadd_pd(_mm256_loadu_pd(prevOut + j + 12), x, _mm256_loadu_pd(row + j + 12)));
    }
    for (; j < m4; j += 4)
      _mm256_storeu_pd(row + j, _mm256_fmadd_pd(_mm256_loadu_pd(prevOut + j), x, _mm256_loadu_pd(row + j)));
    for (; j < m; ++j) row[j] = std::fma(prevOut[j], xs, row[j]);
  }
}

ZV_TARGET void Avx2WeightsUpdateMomentum(double* v, double* w, double* g, int64_t n, double rate, double momentum) {
  const double negRate = -rate;
  const __m256d mu = _mm256_set1_pd(momentum);
  const __m256d nr = _mm256_set1_pd(negRate);
  const __m256d zero = _mm256_setzero_pd();
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  for (; i < nb; i += 4) {
    // vn feeds both stores, so the weights move by the updated velocity as in the scalar loop. v,
    // w and g must be separate arrays, since four elements of each are handled at once.
    const __m256d vn = _mm256_fmadd_pd(_mm256_loadu_pd(v + i), mu, _mm256_loadu_pd(g + i));
    _mm256_storeu_pd(v + i, vn);
    _mm256_storeu_pd(w + i, _mm256_fmadd_pd(nr, vn, _mm256_loadu_pd(w + i)));
    _mm256_storeu_pd(g + i, zero);
  }
  for (; i < n; ++i) {
    v[i] = std::fma(v[i], momentum, g[i]);
    w[i] = std::fma(negRate, v[i], w[i]);
    g[i] = 0;
  }
}

ZV_TARGET double Avx2ClippingGradientSumSquare(const double* x, int64_t n) {
  const int64_t nb = n & ~int64_t{3};
  // The four lanes stand for s0 to s3 of the scalar version. A fused multiply-add below would skip
  // the rounding of v * v and could change the last bits.
  __m256d s = _mm256_setzero_pd();
  for (int64_t b = 0; b < nb; b += 4) {
    const __m256d v = _mm256_loadu_pd(x + b);
    s = _mm256_add_pd(s, _mm256_mul_pd(v, v));
  }
  double r = Reduce1(s);
  for (int64_t j = nb; j < n; ++j) r = r + x[j] * x[j];
  return r;
}

ZV_TARGET void Avx2ClippingGradientScale(double* x, int64_t n, double factor) {
  const __m256d f = _mm256_set1_pd(factor);
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  // Each element is a single multiplication of its own, so working four at a time gives the scalar
  // result.
  for (; i < nb; i += 4) _mm256_storeu_pd(x + i, _mm256_mul_pd(_mm256_loadu_pd(x + i), f));
  for (; i < n; ++i) x[i] = x[i] * factor;
}

ZV_TARGET void Avx2DerivSigmoid(double* grad, const double* out, double* biasSum, int64_t n) {
  const __m256d one = _mm256_set1_pd(1.0);
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  for (; i < nb; i += 4) {
    const __m256d y = _mm256_loadu_pd(out + i);
    // The slope is formed before it meets the gradient, as the scalar parentheses demand; another
    // grouping could differ in the last bit.
    const __m256d g = _mm256_mul_pd(_mm256_loadu_pd(grad + i), _mm256_mul_pd(_mm256_sub_pd(one, y), y));
    _mm256_storeu_pd(grad + i, g);
    _mm256_storeu_pd(biasSum + i, _mm256_add_pd(_mm256_loadu_pd(biasSum + i), g));
  }
  for (; i < n; ++i) {
    const double y = out[i];
    grad[i] = grad[i] * ((1.0 - y) * y);
    biasSum[i] = biasSum[i] + grad[i];
  }
}

ZV_TARGET void Avx2DerivTanh(double* grad, const double* out, double* biasSum, int64_t n) {
  const __m256d one = _mm256_set1_pd(1.0);
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  for (; i < nb; i += 4) {
    const __m256d y = _mm256_loadu_pd(out + i);
    // A separate multiply and subtract keep both roundings of 1.0 - y * y. A fused form would drop
    // one.
    const __m256d g = _mm256_mul_pd(_mm256_loadu_pd(grad + i), _mm256_sub_pd(one, _mm256_mul_pd(y, y)));
    _mm256_storeu_pd(grad + i, g);
    _mm256_storeu_pd(biasSum + i, _mm256_add_pd(_mm256_loadu_pd(biasSum + i), g));
  }
  for (; i < n; ++i) {
    const double y = out[i];
    grad[i] = grad[i] * (1.0 - y * y);
    biasSum[i] = biasSum[i] + grad[i];
  }
}

ZV_TARGET void Avx2DerivReLU(double* grad, const double* out, double* biasSum, int64_t n) {
  const __m256d zero = _mm256_setzero_pd();
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  for (; i < nb; i += 4) {
    // The mask is all ones where the output is positive and all zeros elsewhere. The ordered
    // comparison is false for NaN, like the scalar test, and the AND then yields either the
    // gradient's own bits or +0.0.
    const __m256d pos = _mm256_cmp_pd(_mm256_loadu_pd(out + i), zero, _CMP_GT_OQ);
    const __m256d g = _mm256_and_pd(_mm256_loadu_pd(grad + i), pos);
    _mm256_storeu_pd(grad + i, g);
    _mm256_storeu_pd(biasSum + i, _mm256_add_pd(_mm256_loadu_pd(biasSum + i), g));
  }
  for (; i < n; ++i) {
    grad[i] = out[i] > 0 ? grad[i] : 0.0;
    biasSum[i] = biasSum[i] + grad[i];
  }
}

ZV_TARGET void Avx2DerivLeakyReLU(double* grad, const double* out, double* biasSum, int64_t n, double k) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d kv = _mm256_set1_pd(k);
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  for (; i < nb; i += 4) {
    const __m256d pos = _mm256_cmp_pd(_mm256_loadu_pd(out + i), zero, _CMP_GT_OQ);
    const __m256d g0 = _mm256_loadu_pd(grad + i);
    // blendv takes its second operand where the mask is set. The product with k is computed for
    // every lane and discarded where the output is positive, which avoids a branch.
    const __m256d g = _mm256_blendv_pd(_mm256_mul_pd(g0, kv), g0, pos);
    _mm256_storeu_pd(grad + i, g);
    _mm256_storeu_pd(biasSum + i, _mm256_add_pd(_mm256_loadu_pd(biasSum + i), g));
  }
  for (; i < n; ++i) {
    grad[i] = out[i] > 0 ? grad[i] : grad[i] * k;
    biasSum[i] = biasSum[i] + grad[i];
  }
}

ZV_TARGET void Avx2ActFLeakyReLU(double* x, int64_t n, double k) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d kv = _mm256_set1_pd(k);
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  for (; i < nb; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    // The comparison uses the loaded v, not memory, so overwriting x in place cannot disturb the
    // choice between v and v * k.
    _mm256_storeu_pd(x + i, _mm256_blendv_pd(_mm256_mul_pd(v, kv), v, _mm256_cmp_pd(v, zero, _CMP_GT_OQ)));
  }
  for (; i < n; ++i) x[i] = x[i] > 0 ? x[i] : x[i] * k;
}

ZV_TARGET void Avx2ActFReLU(double* x, int64_t n) {
  const __m256d zero = _mm256_setzero_pd();
  const int64_t nb = n & ~int64_t{3};
  int64_t i = 0;
  for (; i < nb; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    // Negative values, -0.0 and NaN all come out as +0.0, the same as in the scalar tail.
    _mm256_storeu_pd(x + i, _mm256_and_pd(v, _mm256_cmp_pd(v, zero, _CMP_GT_OQ)));
  }
  for (; i < n; ++i) x[i] = x[i] > 0 ? x[i] : 0.0;
}

#undef ZV_TARGET

// The initializers are positional and must follow the field order of AssemblyKernels. The sigmoid,
// tanh and ReLU derivatives share one signature, as do gradient scaling and leaky ReLU activation,
// so a swap among them would compile and silently compute the wrong function.
const AssemblyKernels kScalar = {
    "scalar",
    ScalarForward,
    ScalarBackwardGrad,
    ScalarBackwardGradSum,
    ScalarWeightsUpdateMomentum,
    ScalarClippingGradientSumSquare,
    ScalarClippingGradientScale,
    ScalarDerivSigmoid,
    ScalarDerivTanh,
    ScalarDerivReLU,
    ScalarDerivLeakyReLU,
    ScalarActFLeakyReLU,
    ScalarActFReLU,
};

// Same field order as kScalar. These functions use instructions that an unsupported CPU cannot
// execute, so the table is handed out only after the check in AssemblyAvx2.
const AssemblyKernels kAvx2 = {
    "avx2",
    Avx2Forward,
    Avx2BackwardGrad,
    Avx2BackwardGradSum,
    Avx2WeightsUpdateMomentum,
    Avx2ClippingGradientSumSquare,
    Avx2ClippingGradientScale,
    Avx2DerivSigmoid,
    Avx2DerivTanh,
    Avx2DerivReLU,
    Avx2DerivLeakyReLU,
    Avx2ActFLeakyReLU,
    Avx2ActFReLU,
};

// Both features are required, because the kernels are compiled for the two together and the CPU
// reports them separately.
bool HasAvx2Fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

const AssemblyKernels& AssemblyScalar() { return kScalar; }

// Returns null where the CPU lacks support, so a caller must test the pointer. The local static
// runs the query once, even when threads arrive together.
const AssemblyKernels* AssemblyAvx2() {
  static const bool has = HasAvx2Fma();
  return has ? &kAvx2 : nullptr;
}

// The choice is made on the first call and holds for the life of the process, so one run does not
// mix the two forms. Both tables have static storage, which keeps the reference valid.
const AssemblyKernels& AssemblyActive() {
  static const AssemblyKernels* active = AssemblyAvx2() ? AssemblyAvx2() : &kScalar;
  return *active;
}

// Computes bias[k] plus the product of row k and in for each of n outputs. For n = 2 and m = 3,
// weights holds 6 doubles and row 1 starts at element 3.
void A_Forward(double* out, int64_t n, const double* weights, const double* in, int64_t m, const double* bias) {
  AssemblyActive().Forward(out, n, weights, in, m, bias);
}
void A_BackwardGrad(double* prevGrad, int64_t m, const double* weights, const double* curGrad, int64_t n) {
  AssemblyActive().BackwardGrad(prevGrad, m, weights, curGrad, n);
}
void A_BackwardGradSum(double* gradSum, const double* prevOut, int64_t m, const double* curGrad, int64_t n) {
  AssemblyActive().BackwardGradSum(gradSum, prevOut, m, curGrad, n);
}
void A_WeightsUpdateMomentum(double* v, double* w, double* g, int64_t n, double rate, double momentum) {
  AssemblyActive().WeightsUpdateMomentum(v, w, g, n, rate, momentum);
}
// Being a plain sum of squares, the results for several arrays can be added before one root is
// taken for their joint norm.
double A_ClippingGradientSumSquare(const double* x, int64_t n) { return AssemblyActive().ClippingGradientSumSquare(x, n); }
void A_ClippingGradientScale(double* x, int64_t n, double factor) { AssemblyActive().ClippingGradientScale(x, n, factor); }
// As in the other derivative entry points, out holds activation outputs, not their inputs. On
// return grad holds the scaled gradient, ready to be passed as curGrad, and biasSum has grown by
// it.
void A_DerivSigmoid(double* grad, const double* out, double* biasSum, int64_t n) {
  AssemblyActive().DerivSigmoid(grad, out, biasSum, n);
}
void A_DerivTanh(double* grad, const double* out, double* biasSum, int64_t n) {
  AssemblyActive().DerivTanh(grad, out, biasSum, n);
}
void A_DerivReLU(double* grad, const double* out, double* biasSum, int64_t n) {
  AssemblyActive().DerivReLU(grad, out, biasSum, n);
}
void A_DerivLeakyReLU(double* grad, const double* out, double* biasSum, int64_t n, double k) {
  AssemblyActive().DerivLeakyReLU(grad, out, biasSum, n, k);
}
void A_ActFLeakyReLU(double* x, int64_t n, double k) { AssemblyActive().ActFLeakyReLU(x, n, k); }
void A_ActFReLU(double* x, int64_t n) { AssemblyActive().ActFReLU(x, n); }

}  // namespace zentrova
