// Training-data benchmarks over one year of generated one-minute candles at the default NN set
// (In_Capture 86400, In_Points 20). Three lines:
//   training gap_search median_ms=<m> p99_ms=<m>         one gap search per candle window
//   training input_rows per_worker=<r/s> all=<r/s> workers=<n>   input vectors per second
//   training bezier zentrova=<ns> plain=<ns> ratio=<r>   ns per value of NormalizationBezier4Dot
//                                                         over 10^6 values, and of a plain loop
//                                                         evaluating the same cubic
//   training simulation ns_per_candle=<ns>               one replay of the year's signals
//   training datagen rows_per_s=<r/s> one_worker_rows_per_s=<r/s> workers=<n> allowed=<p> window=<L>
//                    ratio=<r> goal_ratio=<g> default_set_first_run_min=<m>
//                                                         input rows of the default set made and
//                                                         stored per second over the year by n
//                                                         workers (from the p processors the
//                                                         affinity mask allows) and by one worker,
//                                                         in the same run on the same candles;
//                                                         ratio = the first over the second, goal
//                                                         0.6 x min(n, L); and the minutes a default
//                                                         set's first run (1095 days of rows) takes
//                                                         at that rate
//   training window_vs_one_pass candles=<n> rows=<r> window=<L> fresh_rows_differing_pct=<p>
//                    settled_rows_differing_pct=<p> fresh_gaptarget_max_abs_diff=<d>
//                    settled_gaptarget_max_abs_diff=<d> fresh_gaptarget_end=<w>/<o>
//                    settled_gaptarget_end=<w>/<o>
//                                                         r rows of the default set in the window
//                                                         schedule against one pass over the same
//                                                         candles, on a fresh set and then on the
//                                                         r candles after from the state one pass
//                                                         left: rows differing, the largest gap of
//                                                         the two GapTarget trajectories, and
//                                                         where each ends (window/one pass)
//   training lessons_per_s kind=<kind> zentrova=<l/s> eigen=<l/s> ratio=<r>
//                                                         the lesson loop of whole runs (feeder,
//                                                         workers, the run's task) at a set's
//                                                         default network of the kind, against
//                                                         the same network's forward, backward
//                                                         and update written with Eigen in one
//                                                         loop on one core over the same rows;
//                                                         ratio = zentrova time / Eigen time
//   training trigger_search n=100 candles=525600 s=<s> cores=<k>   the default 100 × 100 trigger
//                                                         matrix over the year, on 1 and on k tasks
//   training trigger_choice n=1000 radius=0.5 s=<s> goal_s=0.1     the best-cell choice of a
//                                                         1000 × 1000 matrix (best of three)
//   training trigger_choice square_minimum n=200 radius=0.5 zentrova_s=<s> scan_s=<s> ratio=<r>
//                                                         the choice's square minima against the
//                                                         scan of every square; ratio = zentrova / scan
//   training targets candles=<n> peak_rss_mb=<m> range_mb=<m> whole_records_mb=<m> candles_mb=<m> ratio=<r>
//                                                         peak resident memory of the target rows
//                                                         of a whole history of 500000 and of
//                                                         2000000 candles as the row store takes
//                                                         them (one walk back through the history
//                                                         on disk), against the range's targets
//                                                         from the candle list in memory, the
//                                                         records and targets of every candle at
//                                                         once, and the candles alone
//   training autofit s_per_curve=<s>                     clipping, grid fit, histogram and chart of
//                                                         one curve from 4000 sampled values

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/EigenPeers.h"
#include "nn/Random.h"
#include "storage/BDPrice.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_Normalization.h"
#include "training/NN_Trigger.h"

namespace zentrova {

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A random walk with a daily rhythm in volatility, 0.05 % per minute on average, one candle at a
// time.
class YearWalk {
 public:
  BDPriceStruct Next() {
    BDPriceStruct c;
    const double vol = 0.0005 * (1 + 0.5 * std::sin(static_cast<double>(i_ % 1440) / 1440 * 6.283185307179586));
    const double open = p_;
    p_ *= std::exp(vol * z_(rng_));
    c.OpenTime = 1'600'000'000'000 + static_cast<int64_t>(i_) * 60000;
    c.OpenPrice = open;
    c.ClosePrice = p_;
    c.HighPrice = std::max(open, p_) * (1 + vol * std::fabs(z_(rng_)) * 0.5);
    c.LowPrice = std::min(open, p_) * (1 - vol * std::fabs(z_(rng_)) * 0.5);
    c.VolumeBase = 10 + 5 * std::fabs(z_(rng_));
    ++i_;
    return c;
  }

 private:
  std::mt19937_64 rng_{42};
  std::normal_distribution<double> z_{0, 1};
  double p_ = 2000;
  size_t i_ = 0;
};

std::vector<BDPriceStruct> Year(size_t n = 365 * 1440) {
  YearWalk w;
  std::vector<BDPriceStruct> c(n);
  for (auto& k : c) k = w.Next();
  return c;
}

NNSetStruct DefaultSet() {
  NNSetStruct s;
  s.In_Capture = 86400;
  s.In_Points = 20;
  s.In_VolumeGap = 0.2;
  s.In_VolumeKline = 5;
  s.In_PN.Px = {0, 0.01, 0.05, 0.2};
  s.In_PN.Py = {0, 0.4, 0.8, 1};
  s.NN.InRangeFrom = -1;
  s.NN.InRangeTo = 1;
  return s;
}

// The default set with one output group of the gap and stops, runnable over the whole history.
NNSetStruct RowSet(double gap, double stop) {
  NNSetStruct s = DefaultSet();
  OutputStruct o;
  o.Gap = gap;
  o.StopBuy = o.StopSale = stop;
  o.InversePower = 1;
  s.Output = {o};
  s.TriggerTSMatrixSize = s.Normalization_NSamples = s.NChartPoint = s.StatisticIn_NSamples = 10;
  s.Epoch = 1;
  s.SubEpochShow = 100;
  s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, INT64_MAX}};
  s.Test = s.DataStatistic = {"ETHUSDT", 0, INT64_MAX};
  return s;
}

// The set's default network of the kind.
void Network(NNSetStruct* s, const std::string& kind) {
  (void)s->NN.SetType(kind);
  (void)s->InitDefault();
  (void)s->NN.Read_Range();
  (void)s->NN.Read_NInNOut();
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

void GapSearch(const std::vector<BDPriceStruct>& c) {
  NNSetStruct s = DefaultSet();
  std::vector<double> p, vol, t, times;
  std::vector<int64_t> idx;
  // Windows an hour apart over the year after the first capture, as generation walks them; the
  // first few settle the adaptive gap state and are not counted.
  const size_t first = 86400, step = 60;
  int k = 0;
  for (size_t end = first; end + 1 <= c.size(); end += step, ++k) {
    std::span<const BDPriceStruct> w(c.data() + (end - 86400), 86401);
    const auto t0 = Clock::now();
    (void)s.GetPointFromCutPrice(w, &p, &vol, &t, &idx);
    const double ms = Ms(Clock::now() - t0);
    if (k >= 20) times.push_back(ms);
    if (times.size() >= 2000) break;
  }
  std::printf("training gap_search median_ms=%.3f p99_ms=%.3f\n", Percentile(times, 0.5), Percentile(times, 0.99));
}

void InputRows(const std::vector<BDPriceStruct>& c) {
  NNSetStruct s = DefaultSet();
  std::vector<double> in;
  for (int i = 0; i < 20; ++i) (void)s.GetInFromPrice(c, 86400 + i * 60, "ETHUSDT", &in);  // settle the gap state

  const int64_t rows = 400;
  auto t0 = Clock::now();
  for (int64_t r = 0; r < rows; ++r) (void)s.GetInFromPrice(c, 100000 + r, "ETHUSDT", &in);
  const double perWorker = static_cast<double>(rows) / (Ms(Clock::now() - t0) / 1000);

  SetTrainingWorkers(0);
  const int64_t workers = TrainingWorkers();
  std::atomic<int64_t> next{0};
  const int64_t total = rows * workers;
  std::vector<std::thread> ts;
  t0 = Clock::now();
  for (int64_t w = 0; w < workers; ++w)
    ts.emplace_back([&] {
      std::vector<double> v;
      for (int64_t r; (r = next.fetch_add(1)) < total;) (void)s.GetInFromPrice(c, 150000 + r, "ETHUSDT", &v);
    });
  for (auto& t : ts) t.join();
  const double all = static_cast<double>(total) / (Ms(Clock::now() - t0) / 1000);
  std::printf("training input_rows per_worker=%.0f all=%.0f workers=%lld\n", perWorker, all,
              static_cast<long long>(workers));
}

// The mapping written out plainly: the same bisection on the same cubic, in place.
void Plain(const double* v, size_t n, const double* px, const double* py, double* out) {
  const double end = px[3], tol = end / 2000;
  for (size_t i = 0; i < n; ++i) {
    const double r = std::fabs(v[i]);
    double y = py[3];
    if (r < end) {
      double lo = 0, hi = 1, prev = -end, t = 0.5;
      for (int s = 0; s < 1001; ++s) {
        t = (lo + hi) / 2;
        const double u = 1 - t;
        const double X = px[0] * u * u * u + 3 * px[1] * t * u * u + 3 * px[2] * t * t * u + px[3] * t * t * t;
        if (std::fabs(X - prev) < tol) break;
        if (r < X) hi = t;
        else lo = t;
        if (X == r) break;
        prev = X;
      }
      const double u = 1 - t;
      y = py[0] * u * u * u + 3 * py[1] * t * u * u + 3 * py[2] * t * t * u + py[3] * t * t * t;
    }
    out[i] = v[i] >= 0 ? y : -y;
  }
}

void Bezier() {
  const std::vector<double> px = {0, 0.01, 0.05, 0.2}, py = {0, 0.4, 0.8, 1};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.25, 0.25);
  std::vector<double> v(1000000);
  for (double& x : v) x = u(rng);
  std::vector<double> a, b(v.size());
  double best_z = 1e300, best_p = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = Clock::now();
    a = NormalizationBezier4Dot(v, px, py);
    best_z = std::min(best_z, Ms(Clock::now() - t0));
    t0 = Clock::now();
    Plain(v.data(), v.size(), px.data(), py.data(), b.data());
    best_p = std::min(best_p, Ms(Clock::now() - t0));
  }
  if (a != b) std::printf("training bezier: results differ\n");
  const double z = best_z * 1e6 / static_cast<double>(v.size()), p = best_p * 1e6 / static_cast<double>(v.size());
  std::printf("training bezier zentrova=%.2f plain=%.2f ratio=%.3f\n", z, p, z / p);
}

// Signals that swing with the price so that orders come every few hours, as a trained set's do.
void Simulation(const std::vector<BDPriceStruct>& c) {
  const size_t n = c.size();
  std::vector<double> buy(n), sell(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = std::sin(static_cast<double>(i) / 97) * std::cos(static_cast<double>(i) / 331);
    buy[i] = std::min(0.0, x);
    sell[i] = std::max(0.0, -x);
  }
  const std::vector<bool> valid(n, true);
  double best = 1e300, income = 0;
  for (int r = 0; r < 15; ++r) {
    const auto t0 = Clock::now();
    const StatisticOutStruct s = StatisticOut(c, buy, sell, -0.5, 0.5, -1, 1, false, valid);
    best = std::min(best, Ms(Clock::now() - t0));
    income += s.IncomeOrder_N;
  }
  if (income == 0) std::printf("training simulation: no order\n");
  std::printf("training simulation ns_per_candle=%.2f\n", best * 1e6 / static_cast<double>(n));
}

constexpr int64_t kBlock = 128;

// Input rows of the default set made and stored over one slice of the year, by one worker and by
// the default number, in this run on the same candles from the same gap state; each measurement
// starts with an empty row store; each rate is the median of three rounds. Both make the same rows (the window schedule does not depend
// on the workers), and the gap search that makes them is compute-bound, so the ratio is what a
// user waits for against one core. The goal: at least 0.6 of min(workers, window).
void DataGen(const std::vector<BDPriceStruct>& c) {
  const int64_t a = 200000, rows = 2000;
  auto rate = [&](int64_t workers) {
    std::filesystem::remove_all("db/DataTrain");
    NNSetStruct s = RowSet(0.01, 0);
    (void)s.NN.SetType("MLP");
    SetTrainingWorkers(workers);
    std::vector<std::vector<int16_t>> out;
    std::vector<bool> flags;
    std::vector<double> in;
    for (int i = 0; i < 20; ++i) (void)s.GetInFromPrice(c, a - 2000 + i * 60, "ETHUSDT", &in);  // settle the gap state
    const auto t0 = Clock::now();
    (void)s.GetDB_In(c, "ETHUSDT", a, a + rows - 1, "", &out, &flags);
    const double secs = Ms(Clock::now() - t0) / 1000;
    int64_t made = 0;
    for (bool f : flags) made += f;
    return static_cast<double>(made) / secs;
  };
  SetTrainingWorkers(0);
  const int64_t n = TrainingWorkers();
  // The parallel measurement lasts about a second, so one slow search or a clock change of the
  // machine moves it by a quarter: the median of three rounds, taken in turn with one worker.
  constexpr int kRounds = 3;
  std::vector<double> ones, alls;
  for (int r = 0; r < kRounds; ++r) {
    ones.push_back(rate(1));
    alls.push_back(rate(n));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double one = median(ones);
  const double all = median(alls);
  SetTrainingWorkers(0);
  std::filesystem::remove_all("db/DataTrain");
  const double scaling = all / one;
  const double goal = 0.6 * static_cast<double>(std::min<int64_t>(n, kGapSearchWindow));
  const double defaultDays = 1095.0 * 1440;  // a default set's first run: three years of rows
  std::printf(
      "training datagen rows_per_s=%.0f one_worker_rows_per_s=%.0f workers=%lld allowed=%lld window=%d "
      "ratio=%.2f goal_ratio=%.2f default_set_first_run_min=%.1f\n",
      all, one, static_cast<long long>(n), static_cast<long long>(AllowedProcessors()), kGapSearchWindow, scaling, goal,
      defaultDays / all / 60);
  std::fflush(stdout);
}

// The rows of the window schedule against those of one pass (every search from the state all
// before it left), over the same candles of the year: on a fresh set, from the state a set never
// trained starts at, and then on the candles after, from the state that one pass reached.
// Both schedules run here on this thread, search by search.
void WindowVsOnePass(const std::vector<BDPriceStruct>& c) {
  const int64_t rows = 10000, a = 300000;
  struct Gap {
    double target = 0;
    double deviation = 0;
  };
  // The share of rows differing, in percent, and the largest distance of the two GapTarget
  // trajectories; *onePass: the state one pass starts from and ends at.
  auto compare = [&](int64_t from, Gap* onePass, double* maxDiff, double* windowEnd) {
    NNSetStruct s = RowSet(0.01, 0);
    std::vector<Gap> reached{*onePass};  // reached[j]: the window's state after j searches
    NNGapState one{onePass->target, onePass->deviation};
    std::vector<double> in;
    int64_t differing = 0;
    *maxDiff = 0;
    for (int64_t k = 0; k < rows; ++k) {
      (void)s.GetInFromPrice(c, from + k, "ETHUSDT", &in, &one);
      const std::vector<int16_t> alone = ConvertF64toI16(in);
      const Gap start = reached[static_cast<size_t>(std::max<int64_t>(0, k - kGapSearchWindow + 1))];
      NNGapState own{start.target, start.deviation};
      (void)s.GetInFromPrice(c, from + k, "ETHUSDT", &in, &own);
      differing += ConvertF64toI16(in) != alone;
      Gap next = reached.back();
      if (own.Adapted) AddGapIncrement(&next.target, &next.deviation, own.Gap, start.target, start.deviation);
      reached.push_back(next);
      *maxDiff = std::max(*maxDiff, std::fabs(next.target - one.Target));
    }
    *onePass = Gap{one.Target, one.Deviation};
    *windowEnd = reached.back().target;
    return 100.0 * static_cast<double>(differing) / static_cast<double>(rows);
  };
  Gap state{2.0, 0.5};
  double freshDiff = 0, settledDiff = 0, freshEnd = 0, settledEnd = 0;
  const double fresh = compare(a, &state, &freshDiff, &freshEnd);
  const double freshOne = state.target;
  const double settled = compare(a + rows, &state, &settledDiff, &settledEnd);
  std::printf(
      "training window_vs_one_pass candles=%zu rows=%lld window=%d fresh_rows_differing_pct=%.1f "
      "settled_rows_differing_pct=%.1f fresh_gaptarget_max_abs_diff=%.5f settled_gaptarget_max_abs_diff=%.5f "
      "fresh_gaptarget_end=%.5f/%.5f settled_gaptarget_end=%.5f/%.5f\n",
      c.size(), static_cast<long long>(rows), kGapSearchWindow, fresh, settled, freshDiff, settledDiff, freshEnd,
      freshOne, settledEnd, state.target);
  std::fflush(stdout);
}

using eigen_peers::EigenGRU;
using eigen_peers::EigenLSTM;
using eigen_peers::EigenMLP;
using eigen_peers::Vec;

// A set of the kind at its default network (20 points, one output group) over the first
// `candles` candles of the year, with a shorter capture so that its rows are made quickly.
NNSetStruct LessonSet(const std::string& kind) {
  NNSetStruct s = RowSet(0.005, 0);
  s.Name = "Bench" + kind;
  s.In_Capture = 1440;
  RandomSeed(6);
  Network(&s, kind);
  return s;
}

void Lessons(const std::vector<BDPriceStruct>& year, const std::string& kind) {
  const size_t candles = 12000;
  std::filesystem::remove_all("db");
  const std::vector<BDPriceStruct> c(year.begin(), year.begin() + candles);
  if (!BDPriceSave("ETHUSDT", c).ok()) return;
  SetTrainingWorkers(0);
  // The first run makes and stores the rows; the two measured runs differ only in epochs, so
  // that their difference is the lesson loop alone.
  NNSetStruct warm = LessonSet(kind);
  warm.Epoch = 1;
  if (!warm.Start({.triggerSearch = false}).ok()) return;
  const int64_t rows = warm.NumberLessonsInEpoch;
  auto run = [&](int64_t epochs) {
    NNSetStruct s = LessonSet(kind);
    s.Epoch = epochs;
    const auto t0 = Clock::now();
    (void)s.Start({.triggerSearch = false});
    return Ms(Clock::now() - t0) / 1000;
  };
  // The fastest of three runs of each length, as for the peer: a difference of single runs
  // carries the variation of both.
  const int64_t e1 = 2, e2 = 12;
  double t1 = 1e300, t2 = 1e300;
  for (int rep = 0; rep < 3; ++rep) t1 = std::min(t1, run(e1)), t2 = std::min(t2, run(e2));
  const double z = (t2 - t1) / static_cast<double>((e2 - e1) * rows);

  // The Eigen peer over the same rows in one loop: shuffled order, the division by 30000 and,
  // for the recurrent kind, the time-step layout included.
  NNSetStruct s = LessonSet(kind);
  std::vector<std::vector<int16_t>> in, out;
  std::vector<bool> fin, fout;
  (void)s.GetDB_In(c, "ETHUSDT", 0, static_cast<int64_t>(candles) - 1, "", &in, &fin);
  (void)s.GetDB_Out(c, "ETHUSDT", 0, static_cast<int64_t>(candles) - 1, &out, &fout);
  std::vector<int16_t> In, Out;
  for (size_t k = 0; k < candles; ++k)
    if (fin[k] && fout[k]) {
      In.insert(In.end(), in[k].begin(), in[k].end());
      Out.insert(Out.end(), out[k].begin(), out[k].end());
    }
  const int64_t nIn = static_cast<int64_t>(in[candles - 1].size()), nOut = 2;
  const int64_t n = static_cast<int64_t>(Out.size()) / nOut;
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  std::mt19937_64 rng(9);
  std::shuffle(order.begin(), order.end(), rng);
  Vec x(nIn), t(nOut);
  std::vector<Vec> steps(static_cast<size_t>(nIn), Vec::Zero(1));
  double e = 1e300;
  if (kind == "MLP") {
    EigenMLP net(s.NN.MLP, true);
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = Clock::now();
      for (int64_t b : order) {
        for (int64_t j = 0; j < nIn; ++j) x[j] = In[static_cast<size_t>(b * nIn + j)] / 30000.0;
        for (int64_t j = 0; j < nOut; ++j) t[j] = Out[static_cast<size_t>(b * nOut + j)] / 30000.0;
        net.Lesson(x, t);
      }
      e = std::min(e, Ms(Clock::now() - t0) / 1000 / static_cast<double>(n));
    }
  } else {
    auto measure = [&](auto& net, const NN_MLP_Struct& gate) {
      const double rate = gate.RateMomentum, mu = gate.MomentumMomentum;
      for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        for (int64_t b : order) {
          for (int64_t j = 0; j < nIn; ++j)
            steps[static_cast<size_t>(j)][0] = In[static_cast<size_t>(b * nIn + j)] / 30000.0;
          for (int64_t j = 0; j < nOut; ++j) t[j] = Out[static_cast<size_t>(b * nOut + j)] / 30000.0;
          net.Lesson(steps, t, rate, mu);
        }
        e = std::min(e, Ms(Clock::now() - t0) / 1000 / static_cast<double>(n));
      }
    };
    if (kind == "GRU") {
      EigenGRU net(s.NN.GRU, nIn, true);
      measure(net, s.NN.GRU.MLPz);
    } else {
      EigenLSTM net(s.NN.LSTM, nIn, true);
      measure(net, s.NN.LSTM.MLPi);
    }
  }
  std::printf("training lessons_per_s kind=%s zentrova=%.0f eigen=%.0f ratio=%.3f\n", kind.c_str(), 1 / z, 1 / e,
              z / e);
  std::fflush(stdout);
}

// ---- Trigger search and curve fit ----

void TriggerSearch(const std::vector<BDPriceStruct>& c) {
  const size_t n = c.size();
  std::vector<double> buy(n), sell(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = std::sin(static_cast<double>(i) / 97) * std::cos(static_cast<double>(i) / 331);
    // Buy strength while the swing is down, sale strength while it is up, with some noise: a
    // level fires on runs of candles, as a trained set's signals do.
    const double e = 0.1 * std::sin(static_cast<double>(i) * 0.7);
    buy[i] = 100 * std::clamp(x + e, -1.0, 0.0);
    sell[i] = 100 * std::clamp(x + e, 0.0, 1.0);
  }
  const std::vector<bool> valid(n, true);
  NNSetStruct s = DefaultSet();
  s.Name = "bench";
  s.TriggerTSMatrixSize = 100;
  s.OutRangeFrom = -100;
  s.OutRangeTo = 100;
  SetTrainingWorkers(0);
  const int64_t k = TrainingWorkers();
  std::vector<std::vector<TradingSessionStruct>> first;
  for (const int64_t cores : {int64_t{1}, k}) {
    SetTrainingWorkers(cores);
    const auto t0 = Clock::now();
    auto m = s.TradingSessionAnalysisTrigger(c, buy, "ETHUSDT", sell, valid);
    const double sec = Ms(Clock::now() - t0) / 1000;
    if (first.empty()) first = std::move(m);
    else if (PrintRecord(m) != PrintRecord(first)) std::printf("training trigger_search: results differ\n");
    std::printf("training trigger_search n=100 candles=%zu s=%.2f cores=%lld\n", n, sec,
                static_cast<long long>(cores));
  }
  SetTrainingWorkers(0);
  if (first[50][50].NOrder == 0) std::printf("training trigger_search: no order\n");
}

// A summed trigger matrix as a search over a year leaves it: incomes rising toward strong
// levels, with losses and noise.
std::vector<std::vector<TradingSessionStruct>> ChoiceMatrix(size_t n) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> z(0, 3);
  std::vector<std::vector<TradingSessionStruct>> m(n, std::vector<TradingSessionStruct>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      const double x = static_cast<double>(i + j) / static_cast<double>(2 * n);
      m[i][j] = {-(i + 1.0), j + 1.0, 20 * x - 5 + z(rng), 1.0 + static_cast<double>((i * 7 + j) % 40), 1};
    }
  return m;
}

// The best-cell choice of a matrix: the whole choice at N = 1000, radius 0.5 (a square of up to
// 1001 cells a side around every cell), and its square minima against the scan of every
// square at a size the scan still ends at.
void TriggerChoice() {
  NNSetStruct s = DefaultSet();
  s.Name = "bench";
  s.TriggerTSRadius = 0.5;
  auto best = [](auto f) {
    double b = 1e300;
    for (int r = 0; r < 3; ++r) {
      const auto t0 = Clock::now();
      f();
      b = std::min(b, Ms(Clock::now() - t0) / 1000);
    }
    return b;
  };
  const auto big = ChoiceMatrix(1000);
  int64_t bi = 0, si = 0;
  const double whole = best([&] { s.SearchBestTrigger_TradingSession(big, &bi, &si); });
  std::printf("training trigger_choice n=1000 radius=0.5 s=%.4f goal_s=0.1\n", whole);
  const size_t n = 200;
  const auto small = ChoiceMatrix(n);
  std::vector<double> income(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) income[i * n + j] = small[i][j].Income;
  const int64_t d = 100;
  std::vector<double> a, b;
  const double quick = best([&] { a = SquareMinimum(income, n, d); });
  const double scan = best([&] { b = SquareMinimumScan(income, n, d); });
  if (a != b) std::printf("training trigger_choice: results differ\n");
  std::printf("training trigger_choice square_minimum n=%zu radius=0.5 zentrova_s=%.6f scan_s=%.3f ratio=%.5f\n", n,
              quick, scan, quick / scan);
  std::fflush(stdout);
}

// Candles kept in a file, read a pack's worth at a time: the history on disk.
class FileCandles : public CandleReader {
 public:
  FileCandles(int fd, int64_t n) : fd_(fd), n_(n) {}
  int64_t size() const override { return n_; }
  const BDPriceStruct& at(int64_t i) override {
    if (i < from_ || i >= from_ + static_cast<int64_t>(win_.size())) {
      from_ = std::max<int64_t>(0, i - static_cast<int64_t>(kBDPricePack) + 1);
      win_.resize(static_cast<size_t>(std::min<int64_t>(n_ - from_, kBDPricePack)));
      const size_t bytes = win_.size() * sizeof(BDPriceStruct);
      if (::pread(fd_, win_.data(), bytes, static_cast<off_t>(from_) * static_cast<off_t>(sizeof(BDPriceStruct))) !=
          static_cast<ssize_t>(bytes))
        win_.assign(win_.size(), BDPriceStruct{});
    }
    return win_[static_cast<size_t>(i - from_)];
  }

 private:
  int fd_;
  int64_t n_, from_ = 0;
  std::vector<BDPriceStruct> win_;
};
static_assert(std::is_trivially_copyable_v<BDPriceStruct>);

// The default output group, as the row store's generation takes it.
NNSetStruct TargetsSet() {
  NNSetStruct s = RowSet(0, 0.03);
  Network(&s, "MLP");
  return s;
}

// The peak resident memory of making the target rows of a whole history at the default output
// group, each way in a process of its own so that nothing else counts:
//   stream  the walk back through the history on disk, a pack of candles at a time per reader,
//           the rows stored in batches as they come (what GetDB_Out does, apart from the list
//           of candles and rows it is handed and hands back);
//   range   the range's targets from the candle list in memory, one group's records at a time;
//   whole   the records and targets of every candle at once.
// candles_mb: the process with the candle list in memory, before any generation.
void TargetsMemory(size_t n) {
  enum Way { kStream, kRange, kWhole };
  auto peak = [&](Way way) {
    int fd[2];
    if (::pipe(fd) != 0) return std::pair<double, double>{0, 0};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fd[0]);
      struct rusage r {};
      double mb[2] = {0, 0};
      const NNSetStruct s = TargetsSet();
      const int64_t last = static_cast<int64_t>(n) - 1;
      bool ok = true;
      if (way == kStream) {
        char path[] = "candles_XXXXXX";
        const int file = ::mkstemp(path);
        YearWalk w;
        std::vector<BDPriceStruct> pack;
        for (size_t i = 0; i < n && file >= 0; i += pack.size()) {
          pack.resize(std::min(n - i, kBDPricePack));
          for (auto& k : pack) k = w.Next();
          ok = ok && ::write(file, pack.data(), pack.size() * sizeof(BDPriceStruct)) ==
                         static_cast<ssize_t>(pack.size() * sizeof(BDPriceStruct));
        }
        std::vector<BDPriceStruct>().swap(pack);
        std::string name, text;
        s.GetSetName("Out", "ETHUSDT", &name, &text);
        std::vector<int64_t> keys;
        std::vector<std::vector<int16_t>> rows;
        auto save = [&] {
          if (keys.empty()) return;
          ok = ok && BDDataTrainSave(name, keys, rows).ok();
          keys.clear();
          rows.clear();
        };
        ok = ok && file >= 0 &&
             s.GeneratorOutputStream([&] { return std::make_unique<FileCandles>(file, static_cast<int64_t>(n)); }, 0,
                                     last,
                                     [&](int64_t i, std::vector<int16_t> row) {
                                       keys.push_back(i);
                                       rows.push_back(std::move(row));
                                       if (keys.size() >= 4096) save();
                                     })
                 .ok();
        save();
        ::unlink(path);
      } else {
        const std::vector<BDPriceStruct> c = Year(n);
        ::getrusage(RUSAGE_SELF, &r);
        mb[1] = static_cast<double>(r.ru_maxrss) / 1024;
        std::vector<std::vector<OutStruct>> records;
        std::vector<std::vector<double>> targets;
        std::vector<bool> valid;
        ok = (way == kRange ? s.GeneratorMultiOutputRange(c, 0, last, nullptr, &targets, &valid)
                            : s.GeneratorMultiOutput(c, &records, &targets, &valid))
                 .ok();
      }
      ::getrusage(RUSAGE_SELF, &r);
      mb[0] = ok ? static_cast<double>(r.ru_maxrss) / 1024 : -1;
      (void)!::write(fd[1], mb, sizeof mb);
      ::_exit(0);
    }
    ::close(fd[1]);
    double mb[2] = {0, 0};
    (void)!::read(fd[0], mb, sizeof mb);
    ::close(fd[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return std::pair<double, double>{mb[0], mb[1]};
  };
  std::filesystem::remove_all("db/DataTrain");
  const double stream = peak(kStream).first;
  std::filesystem::remove_all("db/DataTrain");
  const double range = peak(kRange).first;
  const auto [whole, candles] = peak(kWhole);
  if (stream < 0 || range < 0 || whole < 0) std::printf("training targets: failed\n");
  std::printf(
      "training targets candles=%zu peak_rss_mb=%.0f range_mb=%.0f whole_records_mb=%.0f candles_mb=%.0f "
      "ratio=%.2f\n",
      n, stream, range, whole, candles, whole > 0 ? stream / whole : 0);
  std::fflush(stdout);
}

void AutoFit() {
  NNSetStruct s = DefaultSet();
  s.NChartPoint = 100;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> z(0, 0.03);
  const int curves = 5;
  double total = 0;
  for (int k = 0; k < curves; ++k) {
    std::vector<double> v(4000);
    for (double& x : v) x = z(rng);
    std::vector<double> px, py, x, y;
    const auto t0 = Clock::now();
    const std::vector<double> clipped = s.GetClippingAbs(&v, 0.005);
    s.CalculateBestBezierFit(clipped, &px, &py);
    s.DensityChart(clipped, 100, &x, &y);
    s.BezierChart(px, py, 100, &x, &y);
    total += Ms(Clock::now() - t0) / 1000;
    if (px.size() != 4) std::printf("training autofit: no curve\n");
  }
  std::printf("training autofit s_per_curve=%.3f\n", total / curves);
}

}  // namespace

}  // namespace zentrova

// Arguments name the lines to measure (gap_search input_rows bezier simulation datagen
// window_vs_one_pass lessons_per_s, which MLP, GRU or LSTM narrow to one kind, trigger_search trigger_choice targets
// autofit); none: all of them.
int main(int argc, char** argv) {
  using namespace zentrova;
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == name) return true;
    return false;
  };
  const std::vector<BDPriceStruct> c = Year();
  // The row store and the staging files go to a folder of this run's own.
  char tmpl[] = "/tmp/bench_training_XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir || ::chdir(dir) != 0) return 1;
  if (wanted("gap_search")) GapSearch(c);
  if (wanted("input_rows")) InputRows(c);
  if (wanted("bezier")) Bezier();
  if (wanted("simulation")) Simulation(c);
  if (wanted("datagen")) DataGen(c);
  if (wanted("window_vs_one_pass")) WindowVsOnePass(c);
  if (wanted("lessons_per_s"))
    for (const char* kind : {"MLP", "GRU", "LSTM"})
      if (argc < 3 || wanted(kind)) Lessons(c, kind);
  if (wanted("trigger_search")) TriggerSearch(c);
  if (wanted("trigger_choice")) TriggerChoice();
  if (wanted("targets"))
    for (const size_t n : {size_t{500000}, size_t{2000000}}) TargetsMemory(n);
  if (wanted("autofit")) AutoFit();
  if (::chdir("/") == 0) std::filesystem::remove_all(dir);
  return 0;
}
