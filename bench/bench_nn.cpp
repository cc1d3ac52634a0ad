// Network benchmarks, each case side by side with a plain Eigen implementation of the same
// step, in one run, single thread. One line per case:
//   nn <case> zentrova=<ns> eigen=<ns> ratio=<zentrova/eigen> peak=<fraction of AVX2 FMA peak or ->
//
// Cases live in the table built by Cases(), one section per network kind; a new kind adds a
// section there (a name, a setup that returns the two timed steps, and the FLOPs of one step
// when a peak fraction makes sense).
//
// The binary is compiled for AVX2+FMA so that Eigen runs at its best; the network kernels
// choose their implementation at run time as in the program.

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn/Assembly.h"
#include "nn/NN_MLP.h"
#include "nn/Random.h"

namespace {

using Clock = std::chrono::steady_clock;
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;

// One timed step, run `iters` times in a row.
using Step = std::function<void(int64_t iters)>;

struct Timed {
  Step zentrova;
  Step eigen;
  double flops = 0;  // of one step; 0: no peak fraction
};

struct Case {
  std::string name;
  std::function<Timed()> setup;
};

// ---------------------------------------------------------------------------------------------
// Measurement.

// The core clock, from a chain of dependent integer adds (one cycle each).
double MeasureClockHz() {
  // Short rounds, best of many: a round that the scheduler interrupts only reads slower.
  double best = 0;
  for (int rep = 0; rep < 40; ++rep) {
    uint64_t x = 0;
    constexpr int64_t kIters = 50'000;
    const auto t0 = Clock::now();
    for (int64_t i = 0; i < kIters; ++i) asm volatile(".rept 100\n\tadd $1, %0\n\t.endr" : "+r"(x));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(x);
    best = std::max(best, static_cast<double>(kIters) * 100 / s);
  }
  return best;
}

double NsPerStep(const Step& f, int64_t iters) {
  const auto t0 = Clock::now();
  f(iters);
  benchmark::ClobberMemory();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(iters);
}

// Iterations for about 2 ms: short rounds, so that on a busy machine many of them run
// without being interrupted.
int64_t Calibrate(const Step& f) {
  int64_t n = 1;
  for (;;) {
    const double ns = NsPerStep(f, n);
    if (ns * static_cast<double>(n) > 2e6 || n > (int64_t{1} << 40)) return n;
    n = ns * static_cast<double>(n) < 1e4 ? n * 10 : static_cast<int64_t>(2e6 / ns) + 1;
  }
}

// Best of many rounds, the two sides alternating so that both see the same machine load.
std::pair<double, double> Measure(const Timed& t) {
  const int64_t nz = Calibrate(t.zentrova), ne = Calibrate(t.eigen);
  double bz = 1e300, be = 1e300;
  for (int round = 0; round < 60; ++round) {
    bz = std::min(bz, NsPerStep(t.zentrova, nz));
    be = std::min(be, NsPerStep(t.eigen, ne));
  }
  return {bz, be};
}

// ---------------------------------------------------------------------------------------------
// Perceptron (NN_MLP_Struct).

std::vector<double> RandomVector(std::mt19937_64& rng, size_t n) {
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// A_Forward against y = b; y += W x with a row-major W.
Timed ForwardCase(int64_t rows, int64_t cols) {
  struct State {
    std::vector<double, Eigen::aligned_allocator<double>> w, in, bias, out;
    RowMat W;
    Vec x, b, y;
  };
  auto s = std::make_shared<State>();
  std::mt19937_64 rng(1);
  auto fill = [&rng](auto& v, int64_t n) {
    const std::vector<double> r = RandomVector(rng, static_cast<size_t>(n));
    v.assign(r.begin(), r.end());
  };
  fill(s->w, rows * cols);
  fill(s->in, cols);
  fill(s->bias, rows);
  s->out.assign(static_cast<size_t>(rows), 0);
  s->W = Eigen::Map<RowMat>(s->w.data(), rows, cols);
  s->x = Eigen::Map<Vec>(s->in.data(), cols);
  s->b = Eigen::Map<Vec>(s->bias.data(), rows);
  s->y = Vec::Zero(rows);
  Timed t;
  t.zentrova = [s, rows, cols](int64_t iters) {
    for (int64_t i = 0; i < iters; ++i) {
      A_Forward(s->out.data(), rows, s->w.data(), s->in.data(), cols, s->bias.data());
      benchmark::DoNotOptimize(s->out.data());
      benchmark::ClobberMemory();
    }
  };
  t.eigen = [s](int64_t iters) {
    for (int64_t i = 0; i < iters; ++i) {
      s->y = s->b;
      s->y.noalias() += s->W * s->x;
      benchmark::DoNotOptimize(s->y.data());
      benchmark::ClobberMemory();
    }
  };
  t.flops = 2.0 * static_cast<double>(rows) * static_cast<double>(cols);
  return t;
}

// The same perceptron in Eigen: LeakyReLU hidden layers, Tanh output, summed squared error,
// momentum step v = v*mu + g, w -= rate*v, g = 0 after every lesson.
struct EigenMLP {
  std::vector<RowMat> W, gW, vW;
  std::vector<Vec> b, gb, vb, y, d;
  double k = 0.01, rate = 0.01, mu = 0.1;

  explicit EigenMLP(const NN_MLP_Struct& M) {
    const size_t L = M.Struct.size();
    W.resize(L), gW.resize(L), vW.resize(L), b.resize(L), gb.resize(L), vb.resize(L), y.resize(L), d.resize(L);
    for (size_t i = 0; i < L; ++i) {
      y[i] = Vec::Zero(M.Struct[i]);
      d[i] = Vec::Zero(M.Struct[i]);
      if (i == 0) continue;
      const int64_t n = M.Struct[i], m = M.Struct[i - 1];
      W[i] = Eigen::Map<const RowMat>(M.A_W.data() + M.A_Li[i - 1], n, m);
      gW[i] = RowMat::Zero(n, m);
      vW[i] = RowMat::Zero(n, m);
      b[i] = Eigen::Map<const Vec>(M.N_B.data() + M.N_Li[i], n);
      gb[i] = Vec::Zero(n);
      vb[i] = Vec::Zero(n);
    }
    k = M.LeakyReLU_k;
    rate = M.RateMomentum;
    mu = M.MomentumMomentum;
  }

  void Lesson(const Vec& x, const Vec& t) {
    const size_t L = W.size();
    y[0] = x;
    for (size_t i = 1; i < L; ++i) {
      y[i] = b[i];
      y[i].noalias() += W[i] * y[i - 1];
      if (i + 1 < L)
        y[i] = (y[i].array() > 0).select(y[i], y[i] * k);
      else
        y[i] = y[i].array().tanh();
    }
    d[L - 1] = 2 * (y[L - 1] - t);
    for (size_t i = L - 1; i >= 1; --i) {
      if (i + 1 < L)
        d[i] = (y[i].array() > 0).select(d[i], d[i] * k);
      else
        d[i].array() *= 1 - y[i].array().square();
      gb[i] += d[i];
      d[i - 1].noalias() = W[i].transpose() * d[i];
      gW[i].noalias() += d[i] * y[i - 1].transpose();
    }
    for (size_t i = 1; i < L; ++i) {
      vW[i] = vW[i] * mu + gW[i];
      W[i] -= rate * vW[i];
      gW[i].setZero();
      vb[i] = vb[i] * mu + gb[i];
      b[i] -= rate * vb[i];
      gb[i].setZero();
    }
  }
};

Timed LessonCase(const std::vector<int64_t>& sizes) {
  struct State {
    NN_MLP_Struct M;
    std::unique_ptr<EigenMLP> E;
    std::vector<double> x, t, o;
    Vec ex, et;
  };
  auto s = std::make_shared<State>();
  RandomSeed(3);
  s->M = NewMLP(sizes, "LeakyReLU", "Tanh", "Momentum", 0.01);
  s->M.BatchSize = 1;
  s->E = std::make_unique<EigenMLP>(s->M);
  std::mt19937_64 rng(2);
  s->x = RandomVector(rng, static_cast<size_t>(sizes.front()));
  s->t = RandomVector(rng, static_cast<size_t>(sizes.back()));
  for (double& v : s->t) v *= 0.8;
  s->ex = Eigen::Map<Vec>(s->x.data(), static_cast<int64_t>(s->x.size()));
  s->et = Eigen::Map<Vec>(s->t.data(), static_cast<int64_t>(s->t.size()));
  Timed t;
  t.zentrova = [s](int64_t iters) {
    for (int64_t i = 0; i < iters; ++i) {
      if (!s->M.Train(s->x, s->t, &s->o).ok()) std::abort();
      benchmark::DoNotOptimize(s->o.data());
    }
  };
  t.eigen = [s](int64_t iters) {
    for (int64_t i = 0; i < iters; ++i) {
      s->E->Lesson(s->ex, s->et);
      benchmark::DoNotOptimize(s->E->y.back().data());
    }
  };
  return t;
}

std::vector<Case> Cases() {
  std::vector<Case> c;
  // ---- Perceptron ----
  c.push_back({"A_Forward_50x50", [] { return ForwardCase(50, 50); }});
  c.push_back({"A_Forward_256x256", [] { return ForwardCase(256, 256); }});
  c.push_back({"A_Forward_1024x1024", [] { return ForwardCase(1024, 1024); }});
  c.push_back({"Lesson_MLP_20-50x6-2", [] { return LessonCase({20, 50, 50, 50, 50, 50, 50, 2}); }});
  c.push_back({"Lesson_MLP_256-256-256-2", [] { return LessonCase({256, 256, 256, 2}); }});
  // ---- Other network kinds: their sections go here. ----
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  Eigen::setNbThreads(1);
  const double hz = MeasureClockHz();
  const double peak = 16.0 * hz;  // AVX2: two 4-wide FMA units, 2 FLOP each, per cycle
  std::printf("nn clock=%.3fGHz kernels=%s peak=%.1fGFLOP/s\n", hz / 1e9, AssemblyActive().name, peak / 1e9);
  for (const Case& c : Cases()) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    const Timed t = c.setup();
    const auto [z, e] = Measure(t);
    char peakText[32] = "-";
    if (t.flops > 0) std::snprintf(peakText, sizeof peakText, "%.3f", t.flops / (z * 1e-9) / peak);
    std::printf("nn %s zentrova=%.1f eigen=%.1f ratio=%.3f peak=%s\n", c.name.c_str(), z, e, z / e, peakText);
    std::fflush(stdout);
  }
  return 0;
}
