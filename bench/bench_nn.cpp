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

#include "bench/EigenPeers.h"
#include "nn/Assembly.h"
#include "nn/NN_MLP.h"
#include "nn/Random.h"

// Network kinds section.
#include <cmath>
#include <cstdlib>
#include <span>

#include "nn/NN_Join.h"
#include "tests/support/CountingNew.h"

namespace zentrova {

namespace {

using Clock = std::chrono::steady_clock;
using eigen_peers::EigenGRU;
using eigen_peers::EigenLSTM;
using eigen_peers::EigenMLP;
using eigen_peers::RowMat;
using eigen_peers::Vec;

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
  s->E = std::make_unique<EigenMLP>(s->M, false);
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

// ---------------------------------------------------------------------------------------------
// Network kinds (autoencoder, GRU, LSTM and their head kinds) and the dispatcher.
//
// Two kinds of lines:
//   nn <case> zentrova=<ns> eigen=<ns> ratio=<zentrova/eigen> peak=-
//     one GRU or LSTM step (a forward pass, or a training lesson, over 20 steps divided by 20)
//     at hidden size 32 and 128 against the same cell written in Eigen;
//   nn KindLesson_<kind> lessons_per_s=<n> allocs_per_lesson=<n>
//     one training lesson through NNStruct at the default sizes of an NN set (20 points, one
//     output group): the perceptron [20, 50x6, 2], the autoencoder 20->50->...->10 with head
//     [10, 20, 10, 2], GRU and LSTM gates [3, 2] over 20 steps, GRUMLP gates [25, 24] + head
//     [24, 2], LSTMMLP gates [33, 32] + head [32, 2], with the set's default clipping.

constexpr int64_t kSteps = 20;

// A recurrent step at hidden size h (one input value per step, single-layer gates [1+h, h]):
// train = false times a forward pass, true a whole lesson; both per step.
template <class Net, class EigenNet, class NewFn>
Timed RecurrentCase(int64_t h, bool train, NewFn make) {
  struct State {
    Net net;
    std::unique_ptr<EigenNet> E;
    NNSteps seq;
    std::vector<Vec> eseq;
    std::vector<double> target;
    Vec etarget;
  };
  auto s = std::make_shared<State>();
  RandomSeed(4);
  s->net = make(std::vector<int64_t>{1, h}, "Momentum", 0.01);
  if (!s->net.PreAllocate(kSteps).ok()) std::abort();
  s->E = std::make_unique<EigenNet>(s->net, kSteps, false);
  std::mt19937_64 rng(5);
  for (int64_t t = 0; t < kSteps; ++t) {
    s->seq.push_back(RandomVector(rng, 1));
    s->eseq.push_back(Eigen::Map<Vec>(s->seq.back().data(), 1));
  }
  s->target = RandomVector(rng, static_cast<size_t>(h));
  for (double& v : s->target) v *= 0.8;
  s->etarget = Eigen::Map<Vec>(s->target.data(), h);
  const double rate = 0.01, mu = 0.1;
  Timed t;
  t.zentrova = [s, train](int64_t iters) {
    std::span<const double> y;
    for (int64_t i = 0; i < iters; i += kSteps) {
      Status st = train ? s->net.Train(s->seq, s->target, &y) : s->net.Forward(s->seq, &y);
      if (!st.ok()) std::abort();
      benchmark::DoNotOptimize(y.data());
    }
  };
  t.eigen = [s, train, rate, mu](int64_t iters) {
    for (int64_t i = 0; i < iters; i += kSteps) {
      if (train)
        s->E->Lesson(s->eseq, s->etarget, rate, mu);
      else
        benchmark::DoNotOptimize(s->E->Forward(s->eseq).data());
      benchmark::ClobberMemory();
    }
  };
  return t;
}

// The default network of each kind of a new NN set, through the dispatcher.
NNStruct DefaultNetwork(const std::string& kind) {
  // A set-up that fails would measure nothing: stop the run.
  auto must = [&](const Status& st) {
    if (st.ok()) return;
    std::fprintf(stderr, "bench_nn: %s network: %s\n", kind.c_str(), st.message().c_str());
    std::exit(1);
  };
  NNStruct nn;
  must(nn.SetType(kind));
  const int64_t points = 20, nOut = 2;
  const int64_t nIn = kind == "MLP" || kind == "AEMLP" ? points : 1;
  RandomSeed(6);
  auto clip = [](NN_MLP_Struct& m) {
    m.ClipGradMaxNorm = 1.5996335688986918;
    m.RateExpression = "0.005*Batch^0.5";
  };
  if (kind == "MLP") {
    nn.MLP = NewMLP({nIn, 50, 50, 50, 50, 50, 50, nOut}, "LeakyReLU", "Tanh", "Momentum", 0.01);
    clip(nn.MLP);
  } else if (kind == "AEMLP") {
    nn.AEMLP = NewAE({nIn, 50, 45, 40, 35, 30, 25, 20, 15, 10}, {10, 20, 10, nOut}, "Momentum", 0.01);
    for (NN_MLP_Struct* m : {&nn.AEMLP.MLPe, &nn.AEMLP.MLPd, &nn.AEMLP.MLPt}) clip(*m);
  } else if (kind == "GRU") {
    nn.GRU = NewGRU({nIn, nOut}, "Momentum", 0.01);
    for (NN_MLP_Struct* m : {&nn.GRU.MLPr, &nn.GRU.MLPz, &nn.GRU.MLPh}) clip(*m);
    must(nn.GRU.PreAllocate(points));
  } else if (kind == "LSTM") {
    nn.LSTM = NewLSTM({nIn, nOut}, "Momentum", 0.01);
    for (NN_MLP_Struct* m : {&nn.LSTM.MLPi, &nn.LSTM.MLPf, &nn.LSTM.MLPo, &nn.LSTM.MLPc}) clip(*m);
    must(nn.LSTM.PreAllocate(points));
  } else if (kind == "GRUMLP") {
    nn.GRUMLP = NewGRUMLP({nIn, 24}, {24, nOut}, "Momentum", 0.01);
    auto& g = nn.GRUMLP;
    for (NN_MLP_Struct* m : {&g.MLP, &g.GRU.MLPr, &g.GRU.MLPz, &g.GRU.MLPh}) clip(*m);
    must(g.PreAllocate(points));
  } else if (kind == "LSTMMLP") {
    nn.LSTMMLP = NewLSTMMLP({nIn, 32}, {32, nOut}, "Momentum", 0.01);
    auto& l = nn.LSTMMLP;
    for (NN_MLP_Struct* m : {&l.MLP, &l.LSTM.MLPi, &l.LSTM.MLPf, &l.LSTM.MLPo, &l.LSTM.MLPc}) clip(*m);
    must(l.PreAllocate(points));
  }
  must(nn.Read_Range());
  must(nn.Read_NInNOut());
  return nn;
}

void RunKindLessons(const std::string& only) {
  for (const char* kind : {"MLP", "AEMLP", "GRU", "LSTM", "GRUMLP", "LSTMMLP"}) {
    const std::string name = std::string("KindLesson_") + kind;
    if (!only.empty() && name.find(only) == std::string::npos) continue;
    NNStruct nn = DefaultNetwork(kind);
    std::mt19937_64 rng(7);
    const std::vector<double> flat = RandomVector(rng, 20);
    NNSteps steps;
    for (double v : flat) steps.push_back({v});
    std::vector<double> target = RandomVector(rng, 2), out;
    for (double& v : target) v *= 0.8;
    auto lessons = [&](int64_t n) {
      for (int64_t i = 0; i < n; ++i)
        if (!nn.Train(flat, steps, target, &out).ok()) std::abort();
    };
    lessons(10);  // sizes every scratch vector once
    counting_new::allocs = 0;
    counting_new::everyThread = true;
    lessons(100);
    counting_new::everyThread = false;
    const double allocs = static_cast<double>(counting_new::allocs.load()) / 100;
    const Step step = [&](int64_t n) { lessons(n); };
    const int64_t n = Calibrate(step);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) best = std::min(best, NsPerStep(step, n));
    std::printf("nn %s lessons_per_s=%.0f allocs_per_lesson=%.2f\n", name.c_str(), 1e9 / best, allocs);
    std::fflush(stdout);
  }
}

void AddKindCases(std::vector<Case>* c) {
  for (int64_t h : {32, 128}) {
    const std::string hs = std::to_string(h);
    c->push_back({"GRU_step_forward_h" + hs, [h] { return RecurrentCase<NN_GRU_Struct, EigenGRU>(h, false, NewGRU); }});
    c->push_back({"GRU_step_train_h" + hs, [h] { return RecurrentCase<NN_GRU_Struct, EigenGRU>(h, true, NewGRU); }});
    c->push_back(
        {"LSTM_step_forward_h" + hs, [h] { return RecurrentCase<NN_LSTM_Struct, EigenLSTM>(h, false, NewLSTM); }});
    c->push_back({"LSTM_step_train_h" + hs, [h] { return RecurrentCase<NN_LSTM_Struct, EigenLSTM>(h, true, NewLSTM); }});
  }
}
// ---- End of the network kinds section. ----

std::vector<Case> Cases() {
  std::vector<Case> c;
  // ---- Perceptron ----
  c.push_back({"A_Forward_50x50", [] { return ForwardCase(50, 50); }});
  c.push_back({"A_Forward_256x256", [] { return ForwardCase(256, 256); }});
  c.push_back({"A_Forward_1024x1024", [] { return ForwardCase(1024, 1024); }});
  c.push_back({"Lesson_MLP_20-50x6-2", [] { return LessonCase({20, 50, 50, 50, 50, 50, 50, 2}); }});
  c.push_back({"Lesson_MLP_256-256-256-2", [] { return LessonCase({256, 256, 256, 2}); }});
  // ---- Other network kinds: their sections go here. ----
  AddKindCases(&c);
  return c;
}

}  // namespace

}  // namespace zentrova

int main(int argc, char** argv) {
  using namespace zentrova;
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
  RunKindLessons(only);  // network kinds section: lessons per second, no peer
  return 0;
}
