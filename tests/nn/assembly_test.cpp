// The vector kernels: both implementations give the same bytes, and the results follow the
// defined operation order (lane sums, fused tail, unfused products where the order says so).

#include "nn/Assembly.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zentrova {

namespace {

// The NaN that x86 generates itself (0*Inf, Inf-Inf): sign set, quiet. Using it as the input
// NaN keeps the NaN bits independent of which operand an instruction happens to propagate, which
// the language leaves open for commutative operations.
double GeneratedNaN() {
  volatile double z = 0, inf = std::numeric_limits<double>::infinity();
  return z * inf;
}

bool SameBytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

uint64_t Bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Random values with the special ones sprinkled in when special is set.
std::vector<double> Values(std::mt19937_64& rng, size_t n, bool special) {
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  if (special && n > 0) {
    const double inf = std::numeric_limits<double>::infinity();
    const double sp[] = {0.0, -0.0, inf, -inf, GeneratedNaN(), 1e300, -1e-300, 5e-324};
    for (size_t i = 0; i < n; i += 3) v[i] = sp[(i / 3) % 8];
  }
  return v;
}

class AssemblyPair : public ::testing::Test {
 protected:
  void SetUp() override {
    avx2_ = AssemblyAvx2();
    if (!avx2_) GTEST_SKIP() << "no AVX2+FMA on this processor";
  }
  const AssemblyKernels& scalar_ = AssemblyScalar();
  const AssemblyKernels* avx2_ = nullptr;
};

// Lengths 0..70, starts at offsets 0..3 doubles from an aligned base (so 8-byte aligned and
// unaligned to 32 bytes), finite values and special values.
TEST_F(AssemblyPair, ElementwiseKernelsIdenticalBytes) {
  std::mt19937_64 rng(7);
  for (int special = 0; special < 2; ++special) {
    for (size_t off = 0; off < 4; ++off) {
      for (size_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " off=" << off << " special=" << special);
        const std::vector<double> g0 = Values(rng, n + off, special), y = Values(rng, n + off, special),
                                  s0 = Values(rng, n + off, special), v0 = Values(rng, n + off, special);
        // Derivative kernels.
        using Deriv = void (*)(double*, const double*, double*, int64_t);
        const std::pair<Deriv, Deriv> derivs[] = {{scalar_.DerivSigmoid, avx2_->DerivSigmoid},
                                                  {scalar_.DerivTanh, avx2_->DerivTanh},
                                                  {scalar_.DerivReLU, avx2_->DerivReLU}};
        for (auto [fs, fa] : derivs) {
          auto ga = g0, gb = g0, sa = s0, sb = s0;
          fs(ga.data() + off, y.data() + off, sa.data() + off, n);
          fa(gb.data() + off, y.data() + off, sb.data() + off, n);
          EXPECT_TRUE(SameBytes(ga, gb));
          EXPECT_TRUE(SameBytes(sa, sb));
        }
        {
          auto ga = g0, gb = g0, sa = s0, sb = s0;
          scalar_.DerivLeakyReLU(ga.data() + off, y.data() + off, sa.data() + off, n, 0.01);
          avx2_->DerivLeakyReLU(gb.data() + off, y.data() + off, sb.data() + off, n, 0.01);
          EXPECT_TRUE(SameBytes(ga, gb));
          EXPECT_TRUE(SameBytes(sa, sb));
        }
        {
          auto a = g0, b = g0;
          scalar_.ActFReLU(a.data() + off, n);
          avx2_->ActFReLU(b.data() + off, n);
          EXPECT_TRUE(SameBytes(a, b));
          a = g0, b = g0;
          scalar_.ActFLeakyReLU(a.data() + off, n, 0.01);
          avx2_->ActFLeakyReLU(b.data() + off, n, 0.01);
          EXPECT_TRUE(SameBytes(a, b));
          a = g0, b = g0;
          scalar_.ClippingGradientScale(a.data() + off, n, 0.37);
          avx2_->ClippingGradientScale(b.data() + off, n, 0.37);
          EXPECT_TRUE(SameBytes(a, b));
          const double ra = scalar_.ClippingGradientSumSquare(g0.data() + off, n);
          const double rb = avx2_->ClippingGradientSumSquare(g0.data() + off, n);
          EXPECT_EQ(Bits(ra), Bits(rb));
        }
        {
          auto va = v0, vb = v0, wa = y, wb = y, ga = g0, gb = g0;
          scalar_.WeightsUpdateMomentum(va.data() + off, wa.data() + off, ga.data() + off, n, 0.01, 0.1);
          avx2_->WeightsUpdateMomentum(vb.data() + off, wb.data() + off, gb.data() + off, n, 0.01, 0.1);
          EXPECT_TRUE(SameBytes(va, vb));
          EXPECT_TRUE(SameBytes(wa, wb));
          EXPECT_TRUE(SameBytes(ga, gb));
        }
      }
    }
  }
}

// The three matrix kernels over every (rows, cols) up to 70 x 70 in steps that cover each row
// group and each tail length, at unaligned starts.
TEST_F(AssemblyPair, MatrixKernelsIdenticalBytes) {
  std::mt19937_64 rng(11);
  const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 23, 31, 32, 33, 36, 39, 40, 47, 50, 64, 67, 70};
  for (int special = 0; special < 2; ++special) {
    for (size_t n : sizes) {
      for (size_t m : sizes) {
        const size_t off = (n + m) % 4;
        SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m << " special=" << special);
        const auto w = Values(rng, n * m + off, special);
        const auto in = Values(rng, m + off, special);
        const auto bias = Values(rng, n + off, special);
        const auto cur = Values(rng, n + off, special);
        std::vector<double> oa(n + off, 9), ob(n + off, 9);
        scalar_.Forward(oa.data() + off, n, w.data() + off, in.data() + off, m, bias.data() + off);
        avx2_->Forward(ob.data() + off, n, w.data() + off, in.data() + off, m, bias.data() + off);
        EXPECT_TRUE(SameBytes(oa, ob));

        auto pa = Values(rng, m + off, special);
        auto pb = pa;
        scalar_.BackwardGrad(pa.data() + off, m, w.data() + off, cur.data() + off, n);
        avx2_->BackwardGrad(pb.data() + off, m, w.data() + off, cur.data() + off, n);
        EXPECT_TRUE(SameBytes(pa, pb));

        auto sa = Values(rng, n * m + off, special);
        auto sb = sa;
        scalar_.BackwardGradSum(sa.data() + off, in.data() + off, m, cur.data() + off, n);
        avx2_->BackwardGradSum(sb.data() + off, in.data() + off, m, cur.data() + off, n);
        EXPECT_TRUE(SameBytes(sa, sb));
      }
    }
  }
}

// Larger shapes, as the benchmark and real networks use them.
TEST_F(AssemblyPair, LargeShapesIdenticalBytes) {
  std::mt19937_64 rng(5);
  for (auto [n, m] : {std::pair<size_t, size_t>{256, 256}, {50, 20}, {2, 50}, {131, 257}}) {
    const auto w = Values(rng, n * m, false), in = Values(rng, m, false), bias = Values(rng, n, false);
    std::vector<double> oa(n), ob(n);
    scalar_.Forward(oa.data(), n, w.data(), in.data(), m, bias.data());
    avx2_->Forward(ob.data(), n, w.data(), in.data(), m, bias.data());
    EXPECT_TRUE(SameBytes(oa, ob));
    auto pa = Values(rng, m, false);
    auto pb = pa;
    scalar_.BackwardGrad(pa.data(), m, w.data(), bias.data(), n);
    avx2_->BackwardGrad(pb.data(), m, w.data(), bias.data(), n);
    EXPECT_TRUE(SameBytes(pa, pb));
  }
}

// Every implementation of this processor, for the worked examples.
std::vector<const AssemblyKernels*> All() {
  std::vector<const AssemblyKernels*> r{&AssemblyScalar()};
  if (AssemblyAvx2()) r.push_back(AssemblyAvx2());
  return r;
}

TEST(Assembly, ForwardWorkedExamples) {
  for (const AssemblyKernels* k : All()) {
    SCOPED_TRACE(k->name);
    const double in[] = {1, 1, 1, 1, 1}, row[] = {1, 2, 3, 4, 5}, bias[] = {1};
    double out[1] = {0};
    k->Forward(out, 1, row, in, 5, bias);
    EXPECT_EQ(out[0], 16.0);

    // m = 0: the bias (plus 0) for every neuron.
    const double b3[] = {0.5, -2, 7};
    double o3[3] = {9, 9, 9};
    k->Forward(o3, 3, nullptr, nullptr, 0, b3);
    EXPECT_EQ(o3[0], 0.5);
    EXPECT_EQ(o3[1], -2);
    EXPECT_EQ(o3[2], 7);
  }
}

// The order itself: lanes s0..s3 summed as (s0 + s2) + (s1 + s3), added to the fused tail
// chain last. Values chosen so that another order rounds differently.
TEST(Assembly, ForwardFollowsLaneOrder) {
  const double big = 0x1p53;
  // Blocks: s0 = big, s1 = 1, s2 = -big, s3 = 1; tail: 1 (m = 5), bias 0.
  const double in[] = {1, 1, 1, 1, 1}, row[] = {big, 1, -big, 1, 1}, bias[] = {0};
  // (s0 + s2) + (s1 + s3) = 0 + 2 = 2; t = fma(1, 1, 0) = 1; out = 3. A plain left-to-right
  // sum would give ((big + 1) - big) + 1 + 1 = 2.
  for (const AssemblyKernels* k : All()) {
    double out[1];
    k->Forward(out, 1, row, in, 5, bias);
    EXPECT_EQ(out[0], 3.0) << k->name;
  }
  // Tail fused into the bias: fma(x, x, bias) rounds once. x = 1 + 2^-30, bias = -1:
  // x*x = 1 + 2^-29 + 2^-60; fused gives 2^-29 + 2^-60, a rounded product gives 2^-29.
  const double x = 1 + 0x1p-30;
  const double in2[] = {x}, row2[] = {x}, bias2[] = {-1};
  for (const AssemblyKernels* k : All()) {
    double out[1];
    k->Forward(out, 1, row2, in2, 1, bias2);
    EXPECT_EQ(out[0], 0x1p-29 + 0x1p-60) << k->name;
  }
}

TEST(Assembly, SumSquareOrder) {
  for (const AssemblyKernels* k : All()) {
    SCOPED_TRACE(k->name);
    const double tail[] = {3, 4};
    EXPECT_EQ(k->ClippingGradientSumSquare(tail, 2), 25.0);
    EXPECT_EQ(k->ClippingGradientSumSquare(tail, 0), 0.0);
    // Seven values: lanes of the first four combined, then 5, 6, 7 added one by one. Squares
    // [2^52, 1, 2^52, 1 | 1, 1, 1]: (2^52 + 2^52) + (1 + 1) = 2^53 + 2, then + 1 three times
    // with ties to even: 2^53 + 4. A left-to-right sum would lose every 1 and give 2^53.
    const double big = 0x1p26;
    const double seven[] = {big, 1, big, 1, 1, 1, 1};
    EXPECT_EQ(k->ClippingGradientSumSquare(seven, 7), 0x1p53 + 4);
  }
}

TEST(Assembly, MomentumWorkedExample) {
  for (const AssemblyKernels* k : All()) {
    double v[] = {1}, w[] = {1}, g[] = {2};
    k->WeightsUpdateMomentum(v, w, g, 1, 0.25, 0.5);
    EXPECT_EQ(v[0], 2.5) << k->name;
    EXPECT_EQ(w[0], 0.375) << k->name;
    EXPECT_EQ(g[0], 0.0) << k->name;
  }
}

TEST(Assembly, DerivativeAndActivationEdgeValues) {
  const double nan = GeneratedNaN();
  for (const AssemblyKernels* k : All()) {
    SCOPED_TRACE(k->name);
    {
      double grad[] = {1, 2, 3, 4, 5}, out[] = {0, 0, 0, 0, 0}, sum[] = {0, 0, 0, 0, 0};
      k->DerivLeakyReLU(grad, out, sum, 5, 0.01);
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(grad[i], (i + 1) * 0.01);
        EXPECT_EQ(sum[i], grad[i]);
      }
    }
    {
      double grad[] = {7, 8}, out[] = {0, 1}, sum[] = {1, 1};
      k->DerivReLU(grad, out, sum, 2);
      EXPECT_EQ(grad[0], 0);
      EXPECT_EQ(grad[1], 8);
      EXPECT_EQ(sum[0], 1);
      EXPECT_EQ(sum[1], 9);
    }
    {
      // ReLU: -0 and NaN become +0; LeakyReLU keeps 0, -0 and NaN.
      double x[] = {-0.0, nan, 0.0, -1, 2, -0.0};
      k->ActFReLU(x, 6);
      EXPECT_EQ(Bits(x[0]), Bits(0.0));
      EXPECT_EQ(Bits(x[1]), Bits(0.0));
      EXPECT_EQ(x[3], 0);
      EXPECT_EQ(x[4], 2);
      EXPECT_EQ(Bits(x[5]), Bits(0.0));
      double y[] = {-0.0, nan, 0.0, -1, 2};
      k->ActFLeakyReLU(y, 5, 0.01);
      EXPECT_EQ(Bits(y[0]), Bits(-0.0));
      EXPECT_TRUE(std::isnan(y[1]));
      EXPECT_EQ(Bits(y[2]), Bits(0.0));
      EXPECT_EQ(y[3], -0.01);
      EXPECT_EQ(y[4], 2);
    }
    {
      // A count of 0 changes nothing.
      double a[] = {5}, b[] = {6}, c[] = {7};
      k->DerivSigmoid(a, b, c, 0);
      k->DerivTanh(a, b, c, 0);
      k->ActFReLU(a, 0);
      k->WeightsUpdateMomentum(a, b, c, 0, 1, 1);
      k->ClippingGradientScale(a, 0, 3);
      k->Forward(a, 0, b, c, 1, b);
      k->BackwardGrad(a, 0, b, c, 1);
      k->BackwardGradSum(a, b, 0, c, 1);
      EXPECT_EQ(a[0], 5);
      EXPECT_EQ(b[0], 6);
      EXPECT_EQ(c[0], 7);
    }
  }
}

// Contraction canary: the build must not fuse y*y into 1 - y*y. With y = 1 + 2^-27,
// y*y = 1 + 2^-26 + 2^-54: rounded on its own it is 1 + 2^-26, so 1 - y*y = -2^-26 exactly,
// while a fused multiply-add keeps the 2^-54. Five lanes cover both the block and the tail path.
TEST(Assembly, TanhDerivativeIsNotContracted) {
  const double y = 1 + 0x1p-27;
  volatile double product = y * y;  // volatile: rounded through memory whatever the flags
  const double unfused = 1.0 - product;
  const double fused = std::fma(-y, y, 1.0);
  ASSERT_NE(unfused, fused) << "the canary value must tell the two apart";
  ASSERT_EQ(unfused, -0x1p-26);
  for (const AssemblyKernels* k : All()) {
    double grad[5] = {1, 1, 1, 1, 1}, out[5] = {y, y, y, y, y}, sum[5] = {};
    k->DerivTanh(grad, out, sum, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(grad[i], unfused) << k->name << " lane " << i;
  }
  // The active kernels too, as the network calls them.
  double grad[5] = {1, 1, 1, 1, 1}, out[5] = {y, y, y, y, y}, sum[5] = {};
  A_DerivTanh(grad, out, sum, 5);
  for (double g : grad) EXPECT_EQ(g, unfused);
}

TEST(Assembly, ActiveIsAvx2WhenAvailable) {
  if (AssemblyAvx2())
    EXPECT_STREQ(AssemblyActive().name, "avx2");
  else
    EXPECT_STREQ(AssemblyActive().name, "scalar");
}

}  // namespace

}  // namespace zentrova
