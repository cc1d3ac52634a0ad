// Extremum points: the zig-zag, the adaptive gap search of a window, and the volume and age of
// each point.

#include "training/NN_Tools.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "app/Clock.h"
#include "app/Log.h"
#include "training/NN.h"
#include "training/NN_GapHelpers.h"
#include "training/NN_Normalization.h"

namespace zentrova {

int NNGapHelpers::TakeLocked(Job* job) {
  const int j = job->next++;
  if (job->next == job->count) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
  return j;
}

void NNGapHelpers::Run(int count, const std::function<void(int)>& run) {
  if (count <= 0) return;
  Job job{&run, count, 0, count};
  MutexLock l(mu_);
  jobs_.push_back(&job);
  work_.notify_all();
  while (job.next < job.count) {
    const int j = TakeLocked(&job);
    l.unlock();
    run(j);
    l.lock();
    --job.pending;
  }
  // The job lives on this frame: no helper may still be in one of its calls.
  over_.wait(l, [&] { return job.pending == 0; });
}

void NNGapHelpers::Serve() {
  MutexLock l(mu_);
  for (;;) {
    idle_.fetch_add(1, std::memory_order_relaxed);
    work_.wait(l, [&]() REQUIRES(mu_) { return closed_ || !jobs_.empty(); });
    idle_.fetch_sub(1, std::memory_order_relaxed);
    if (jobs_.empty()) return;
    HelpLocked();
  }
}

void NNGapHelpers::HelpLocked() {
  Job* job = jobs_.front();
  const int j = TakeLocked(job);
  mu_.unlock();
  (*job->run)(j);
  mu_.lock();
  if (--job->pending == 0) over_.notify_all();
}

void NNGapHelpers::Close() {
  MutexLock l(mu_);
  closed_ = true;
  work_.notify_all();
}

NNGapHelpers::NNGapHelpers(int64_t searches, int lag, NNGapState start, std::span<const BDPriceStruct> candles)
    : first_(candles.data()),
      low_(candles.size()),
      high_(candles.size()),
      searches_(searches),
      lag_(std::max(1, lag)),
      ring_(static_cast<size_t>(2 * std::max(1, lag) + 2)) {
  for (size_t i = 0; i < candles.size(); ++i) {
    low_[i] = candles[i].LowPrice;
    high_[i] = candles[i].HighPrice;
  }
  if (start.Target == 0 && start.Deviation == 0) start = NNGapState{2.0, 0.5};
  start.Gap = 0;
  start.Adapted = false;
  reached_ = start;
  ring_[0].state = start;
}

bool NNGapHelpers::Series(std::span<const BDPriceStruct> window, const double** low, const double** high) const {
  if (first_ == nullptr || window.data() < first_ || window.data() + window.size() > first_ + low_.size())
    return false;
  const size_t at = static_cast<size_t>(window.data() - first_);
  *low = low_.data() + at;
  *high = high_.data() + at;
  return true;
}

bool NNGapHelpers::SearchReadyLocked() const {
  return next_ < searches_ && next_ - lag_ + 1 <= applied_;
}

int64_t NNGapHelpers::NextSearch(NNGapState* from) {
  MutexLock l(mu_);
  for (;;) {
    if (closed_) return -1;
    if (SearchReadyLocked()) {
      const int64_t k = next_++;
      *from = ring_[Slot(std::max<int64_t>(0, k - lag_ + 1))].state;
      // The slot of search k keeps its starting state until its increment is applied.
      Result& r = ring_[Slot(k)];
      r.from = *from;
      r.ended = false;
      return k;
    }
    if (next_ >= searches_ && applied_ >= searches_) return -1;
    if (!jobs_.empty()) {
      HelpLocked();
      continue;
    }
    idle_.fetch_add(1, std::memory_order_relaxed);
    work_.wait(l);
    idle_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void NNGapHelpers::EndSearch(int64_t k, const NNGapState& own) {
  MutexLock l(mu_);
  Result& r = ring_[Slot(k)];
  r.ended = true;
  r.adapted = own.Adapted;
  r.gap = own.Gap;
  bool moved = false;
  // Increments in candle order, each from the state its own search started from.
  while (applied_ < next_ && ring_[Slot(applied_)].ended) {
    const Result& done = ring_[Slot(applied_)];
    if (done.adapted)
      AddGapIncrement(&reached_.Target, &reached_.Deviation, done.gap, done.from.Target, done.from.Deviation);
    ++applied_;
    ring_[Slot(applied_)].state = reached_;
    moved = true;
  }
  if (moved || applied_ >= searches_) work_.notify_all();
}

NNGapState NNGapHelpers::Reached(int64_t* applied) const {
  MutexLock l(mu_);
  *applied = applied_;
  return reached_;
}

void NNGapHelpers::Work(const std::function<void(int64_t k, NNGapState* own)>& search) {
  NNGapState own;
  for (int64_t k; (k = NextSearch(&own)) >= 0;) {
    own.Adapted = false;
    search(k, &own);
    EndSearch(k, own);
  }
}

namespace {

// The direction phase: whether the first point to confirm, walking back from the newest
// candle last, is a maximum.
bool FirstTurnIsMax(const double* Low, const double* High, int64_t last, const double* G, size_t nG) {
  double hi = High[last], lo = Low[last];
  int64_t hiI = last, loI = last;
  double t = G[2];
  size_t c = 2;
  bool P = true;
  for (int64_t i = last - 1; i >= 0; --i) {
    if (High[i] > hi) hi = High[i], hiI = i;
    if (Low[i] < lo) lo = Low[i], loI = i;
    if (hi - lo > lo * t) {
      if (hiI == loI) {
        if (c < nG) {
          t = G[c++];
          P = !P;
          hi = High[i];
          lo = Low[i];
          hiI = loI = i;
          continue;
        }
        LOG("Предупреждение! len(GapBezier) = {} ", nG);
        return false;
      }
      return loI == i ? !P : (hiI == i && P);
    }
  }
  return false;
}

// The zig-zag walk back from the newest candle last, seeking a maximum first when seekMax:
// appends each confirmed turn, newest first, until L points are collected or the candles end.
void CollectTurns(const double* Low, const double* High, int64_t last, const double* G, int64_t L, bool seekMax,
                  std::vector<double>* prices, std::vector<int64_t>* index) {
  double M = High[last], m = Low[last];
  int64_t Mi = last, mi = last;
  double v = G[2];
  for (int64_t q = last - 1; q >= 0; --q) {
    if (seekMax) {
      if (Mi == last) {
        if (High[q] > M) M = High[q], Mi = q;
        continue;
      }
      double M2 = M;
      if (High[q] > M) M2 = High[q], Mi = q;
      if (M - Low[q] > M * v) {
        prices->push_back(M2);
        index->push_back(Mi);
        if (static_cast<int64_t>(prices->size()) >= L) break;
        seekMax = false;
        m = Low[q];
        mi = q;
        v = G[prices->size()];
      }
      M = M2;
    } else {
      if (mi == last) {
        if (Low[q] < m) m = Low[q], mi = q;
        continue;
      }
      double m2 = m;
      if (Low[q] < m) m2 = Low[q], mi = q;
      if (High[q] - m > m * v) {
        prices->push_back(m2);
        index->push_back(mi);
        if (static_cast<int64_t>(prices->size()) >= L) break;
        seekMax = true;
        M = High[q];
        Mi = q;
        v = G[prices->size()];
      }
      m = m2;
    }
  }
}

}  // namespace

Status MaxMinPointGet(const double* Low, const double* High, size_t n, const double* G, size_t nG, int64_t L,
                      std::vector<double>* prices, std::vector<int64_t>* index) {
  prices->clear();
  index->clear();
  if (static_cast<int64_t>(n) < L) {
    LOG("  Предупреждение! LimitPoints = {} len(LowPrice) = {}", L, n);
    return Status::OutOfRange("Short length Price");
  }
  if (static_cast<int64_t>(nG) < L) {
    LOG("  Предупреждение! LimitPoints = {} len(GapBezier) = {}", L, nG);
    return Status::Error("Short length GapBezier");
  }
  if (L < 3) return Status::Error("LimitPoints too small (minimum 3 required)");

  const int64_t last = static_cast<int64_t>(n) - 1;
  const bool seekMax = FirstTurnIsMax(Low, High, last, G, nG);
  // Newest first while collecting; reversed at the end.
  if (seekMax) {
    prices->push_back(Low[last]);
    prices->push_back(High[last]);
  } else {
    prices->push_back(High[last]);
    prices->push_back(Low[last]);
  }
  index->push_back(last);
  index->push_back(last);
  CollectTurns(Low, High, last, G, L, seekMax, prices, index);
  std::reverse(prices->begin(), prices->end());
  std::reverse(index->begin(), index->end());
  return Status::OK();
}

Status MaxMinPointGet(const std::vector<double>& low, const std::vector<double>& high, const std::vector<double>& gaps,
                      int64_t limitPoints, std::vector<double>* prices, std::vector<int64_t>* index) {
  const size_t n = std::min(low.size(), high.size());
  return MaxMinPointGet(low.data(), high.data(), n, gaps.data(), gaps.size(), limitPoints, prices, index);
}

std::vector<double> NNSetStruct::GapCurve(double a, double g) const {
  const int64_t N = In_Points + 1;
  if (N <= 0) return {};
  std::vector<double> x(static_cast<size_t>(N));
  const double step = 1.0 / static_cast<double>(N);
  for (int64_t k = 0; k < N; ++k) x[static_cast<size_t>(k)] = static_cast<double>(k) * step;
  std::vector<double> y = NormalizationBezier4Dot(x, {0, 1 - a, 1 - a, 1}, {0, a, a, 1});
  for (double& v : y) v = (g - kGapFloor) * v + kGapFloor;
  return y;
}

void NNSetStruct::PointSetQuality(const std::vector<int64_t>& index, int* spanFlag, int* positionFlag,
                                  double* score) const {
  *spanFlag = -1;
  *positionFlag = 0;
  *score = 0;
  if (index.size() < 2) return;
  const double first = static_cast<double>(index.front());
  const double last = static_cast<double>(index.back());
  if (!(last > first) || In_Capture <= 0) {
    *score = -1;  // no span to rate: never better than nothing
    return;
  }
  const double s = (last - first) / static_cast<double>(In_Capture);
  *spanFlag = s < 0.8 ? -1 : 0;
  double sum = 0;
  for (int64_t i : index) sum += static_cast<double>(i);
  const double mu = (sum / static_cast<double>(index.size()) - first) / (last - first);
  *positionFlag = mu < 0.4 ? -1 : (mu > 0.9 ? 1 : 0);
  const double q = 1 - std::fabs(mu - 0.65) / 0.65;
  *score = 0.8 * s + 0.2 * q;
}

namespace {

// The curve shapes of the gap search, in the order their runs are merged.
constexpr std::array<double, 6> kGapShapes = {0.5, 0.6, 0.7, 0.8, 0.9, 1.0};

// One shape's run of the gap search: the first of its point lists with its best score, whether
// it met a list good enough to end the search, and a failure that ended it (with the run's last
// lists). A run left off as an earlier shape ended the search is never read.
struct GapShapeRun {
  bool found = false, done = false, failed = false, tooMany = false;
  double score = -1, gap = 0;
  std::vector<double> points;
  std::vector<int64_t> index;
  Status failure;
};

// The series and the starting state every shape's run of one gap search reads.
struct GapSearchInput {
  const double* low;
  const double* high;
  size_t n;
  int64_t L;      // the points wanted
  bool possible;  // L points can come from n candles
  double T0, D0;  // the gap target and its deviation the search starts from
};

// The gap target and deviation a search starts from: own's, or the set's under its lock; a
// state never set starts at 2.0 and 0.5.
void StartingGap(NNSetStruct& set, NNGapState* own, double* T0, double* D0) {
  if (own) {
    if (own->Target == 0 && own->Deviation == 0) *own = NNGapState{2.0, 0.5};
    *T0 = own->Target;
    *D0 = own->Deviation;
    return;
  }
  {
    ReaderLock r(set.m);
    *T0 = set.GapTarget;
    *D0 = set.GapTargetDeviation;
  }
  if (*T0 == 0 && *D0 == 0) {
    WriterLock w(set.m);
    if (set.GapTarget == 0 && set.GapTargetDeviation == 0) {
      set.GapTarget = 2.0;
      set.GapTargetDeviation = 0.5;
    }
    *T0 = set.GapTarget;
    *D0 = set.GapTargetDeviation;
  }
}

// Shape j's run: gaps narrowed and widened from T0 until a list of exactly L points rates well
// enough, the step runs out, or the zig-zag fails. Left off once a shape before j has ended the
// search (needed <= j); one that ends it lowers needed to j.
void RunGapShape(const NNSetStruct& set, const GapSearchInput& in, int j, GapShapeRun& r, std::atomic<int>& needed) {
  const double a = kGapShapes[static_cast<size_t>(j)];
  const int64_t L = in.L;
  std::vector<double> runP;
  std::vector<int64_t> runI;
  runP.reserve(static_cast<size_t>(std::clamp<int64_t>(L, 0, static_cast<int64_t>(in.n))) + 1);
  runI.reserve(runP.capacity());
  double g = in.T0, h = in.T0, s = in.D0;
  for (int it = 0; it < 1000; ++it) {
    if (needed.load(std::memory_order_relaxed) <= j) return;
    int64_t count = 0;
    if (in.possible || L < 3) {
      const std::vector<double> G = set.GapCurve(a, g);
      zentrova::Status e = MaxMinPointGet(in.low, in.high, in.n, G.data(), G.size(), L, &runP, &runI);
      if (!e.ok() && !e.IsOutOfRange()) {
        r.failed = true;
        r.failure = e;
        r.points = std::move(runP);
        r.index = std::move(runI);
        break;
      }
      if (e.ok()) count = static_cast<int64_t>(runP.size());
    }
    if (count > L) {
      r.failed = r.tooMany = true;
      break;
    }
    double ns, ng;
    if (count < L) {
      if (g < h) ns = 1.5 * s, ng = g - 1.5 * s;
      else ns = 0.5 * s, ng = g - 0.5 * s;
      if (ng < kGapFloor) ng = kGapFloor;
    } else {
      int sf, pf;
      double score;
      set.PointSetQuality(runI, &sf, &pf, &score);
      if (score > r.score) {
        r.points = runP;
        r.index = runI;
        r.gap = g;
        r.score = score;
        r.found = true;
      }
      if (sf == 0 && pf == 0) {
        r.done = true;
        break;
      }
      if (g > h) ns = 1.5 * s, ng = g + 1.5 * s;
      else ns = 0.5 * s, ng = g + 0.5 * s;
    }
    if (ns < 0.001) break;
    h = g;
    g = ng;
    s = ns;
  }
  if (r.done || r.failed) {
    int was = needed.load();
    while (was > j && !needed.compare_exchange_weak(was, j)) {
    }
  }
}

// Each shape's run depends on the series and the starting state alone; merged in shape order,
// the runs give what one run after another gives, on one thread or on several.
void RunGapShapes(const NNSetStruct& set, const GapSearchInput& in, NNGapHelpers* helpers,
                  std::array<GapShapeRun, kGapShapes.size()>* runs) {
  // Shapes from this one on come after one that ended the search: their runs are never used.
  std::atomic<int> needed{static_cast<int>(kGapShapes.size())};
  auto runShape = [&](int j) { RunGapShape(set, in, j, (*runs)[static_cast<size_t>(j)], needed); };
  // Offered to the helpers even when none is idle now: one that comes free later, as the window
  // waits on this search, takes the shapes not yet begun.
  if (helpers != nullptr) {
    helpers->Run(static_cast<int>(kGapShapes.size()), runShape);
  } else {
    for (size_t j = 0; j < kGapShapes.size(); ++j) {
      runShape(static_cast<int>(j));
      if ((*runs)[j].done || (*runs)[j].failed) break;
    }
  }
}

// The runs merged in shape order into *best (best->found: a list was found). A failed run ends
// the merge with its failure, its last lists in points and index.
zentrova::Status MergeGapRuns(std::array<GapShapeRun, kGapShapes.size()>* runs, GapShapeRun* best,
                              std::vector<double>* points, std::vector<int64_t>* index) {
  double B = -1;
  for (GapShapeRun& r : *runs) {
    if (r.failed) {
      if (r.tooMany) {
        LOG("ОШИБКА!!!  NNSet.MaxMinPoint не должен отдавать количество точек больше TargetPoints");
        return zentrova::Status::Error("Invalid data");
      }
      LOG("ОШИБКА!!! {}", r.failure.message());
      *points = std::move(r.points);
      *index = std::move(r.index);
      return r.failure;
    }
    // A later shape takes the place only with a better score, as the search's running best does.
    if (r.found && r.score > B) {
      best->points = std::move(r.points);
      best->index = std::move(r.index);
      best->gap = r.gap;
      B = r.score;
      best->found = true;
    }
    if (r.done) break;
  }
  return zentrova::Status::OK();
}

// The gap state moves toward the gap c the search found.
void AdaptGap(NNSetStruct& set, NNGapState* own, double c, double T0, double D0) {
  if (own) {
    AddGapIncrement(&own->Target, &own->Deviation, c, T0, D0);
    own->Gap = c;
    own->Adapted = true;
  } else {
    WriterLock w(set.m);
    AddGapIncrement(&set.GapTarget, &set.GapTargetDeviation, c, T0, D0);
  }
}

}  // namespace

void AddGapIncrement(double* target, double* deviation, double c, double T0, double D0) {
  *deviation = *deviation + 0.1 * (std::fabs(c - T0) - D0);
  *target = *target + 0.01 * (c - T0);
  if (*deviation < 0.01) *deviation = 0.01;
  if (*target < kGapFloor) *target = kGapFloor;
}

Status NNSetStruct::GetPointFromCutPrice(std::span<const BDPriceStruct> window, std::vector<double>* points,
                                         std::vector<double>* volumes, std::vector<double>* times,
                                         std::vector<int64_t>* index, NNGapState* own, NNGapHelpers* helpers) {
  points->clear();
  volumes->clear();
  times->clear();
  index->clear();
  if (static_cast<int64_t>(window.size()) < In_Capture) {
    LOG("ОШИБКА!!!");
    return zentrova::Status::OK();
  }
  double T0, D0;
  StartingGap(*this, own, &T0, &D0);

  const int64_t L = In_Points + 1;
  const size_t n = window.size();
  const double* low = nullptr;
  const double* high = nullptr;
  if (helpers == nullptr || !helpers->Series(window, &low, &high)) {
    // Per-task series: a window's two series are large enough that fresh ones per call would be
    // mapped and unmapped by the allocator every time, serialising the worker tasks in the kernel.
    thread_local std::vector<double> ownLow, ownHigh;
    ownLow.resize(n);
    ownHigh.resize(n);
    for (size_t i = 0; i < n; ++i) {
      ownLow[i] = window[i].LowPrice;
      ownHigh[i] = window[i].HighPrice;
    }
    low = ownLow.data();
    high = ownHigh.data();
  }
  // A window shorter than L points can never yield them: skip building gap lists that a huge
  // In_Points would make enormous; every run then counts as empty, as the zig-zag would say.
  // The series are this thread's own or the window's shared copy: helpers get them through the
  // input.
  const GapSearchInput in{low, high, n, L, L <= static_cast<int64_t>(n), T0, D0};
  std::array<GapShapeRun, kGapShapes.size()> runs;
  RunGapShapes(*this, in, helpers, &runs);
  GapShapeRun best;
  zentrova::Status merged = MergeGapRuns(&runs, &best, points, index);
  if (!merged.ok()) return merged;
  if (!best.found) {
    LOG("ОШИБКА!!! len(MaxMinPoint) = {}; TargetPoints = {}", 0, L);
    LOG("Область ошибки от {} до {}", UnixToTime(window.front().OpenTime), UnixToTime(window.back().OpenTime));
    return zentrova::Status::Error("No data");
  }
  AdaptGap(*this, own, best.gap, T0, D0);
  *points = std::move(best.points);
  *index = std::move(best.index);

  if (In_Volume) {
    zentrova::Status e = VolumePoint(window, *points, *index, volumes);
    if (!e.ok()) {
      LOG("ОШИБКА!!! {}", e.message());
      return e;
    }
    if (static_cast<int64_t>(volumes->size()) != L) {
      LOG("ОШИБКА!!! {}", "No data");
      return zentrova::Status::Error("No data");
    }
  }
  if (In_Time) *times = TimePoint(*index);
  return zentrova::Status::OK();
}

Status NNSetStruct::VolumePoint(std::span<const BDPriceStruct> window, const std::vector<double>& points,
                                const std::vector<int64_t>& index, std::vector<double>* volumes) const {
  double w = In_VolumeGap;
  if (w < 0) {
    LOG(" Предупреждение!!!  VolumeGap={} < 0", w);
    w = 0;
  } else if (w > 0.5) {
    LOG(" Предупреждение!!!  VolumeGap={} > 0.5", w);
    w = 0.5;
  }
  int64_t K = In_VolumeKline;
  if (K < 0) {
    LOG(" Предупреждение!!!  VolumeKline={} < 0", K);
    K = 0;
  }
  const size_t n = std::min(points.size(), index.size());
  volumes->assign(n, 0.0);
  if (n < 2) return zentrova::Status::OK();
  const int64_t size = static_cast<int64_t>(window.size());
  for (size_t k = 0; k < n; ++k)
    if (index[k] < 0 || index[k] >= size) return zentrova::Status::InvalidArgument("Invalid data");
  std::vector<double>& vol = *volumes;
  vol[n - 2] = window[static_cast<size_t>(index[n - 2])].VolumeBase;
  auto C = [&](int64_t i) -> const BDPriceStruct& { return window[static_cast<size_t>(i)]; };
  for (size_t k = 0; k + 2 < n; ++k) {
    const double P = points[k], Q = points[k + 1];
    const int64_t j = index[k], e = index[k + 1];
    int64_t a, end;
    if (e - j < 2 * K) a = end = (j + e) / 2;
    else end = j + K, a = e - K;
    if (P >= Q) {
      const double b = (P - Q) * w;
      for (int64_t i = j; i <= end && i < size && C(i).HighPrice >= P - b; ++i) vol[k] += C(i).VolumeBase;
      for (int64_t i = e - 1; i >= a && i >= 0 && C(i).LowPrice <= Q + b; --i) vol[k + 1] += C(i).VolumeBase;
      if (k == 0)
        for (int64_t i = j - 1; i >= std::max<int64_t>(0, j - K) && C(i).HighPrice >= P - b; --i)
          vol[0] += C(i).VolumeBase;
    } else {
      const double b = (Q - P) * w;
      for (int64_t i = j; i <= end && i < size && C(i).LowPrice <= P + b; ++i) vol[k] += C(i).VolumeBase;
      for (int64_t i = e - 1; i >= a && i >= 0 && C(i).HighPrice >= Q - b; --i) vol[k + 1] += C(i).VolumeBase;
      if (k == 0)
        for (int64_t i = j - 1; i >= std::max<int64_t>(0, j - K) && C(i).LowPrice <= P + b; --i)
          vol[0] += C(i).VolumeBase;
    }
  }
  vol[n - 1] = vol[n - 2];
  return zentrova::Status::OK();
}

std::vector<double> NNSetStruct::TimePoint(const std::vector<int64_t>& index) const {
  std::vector<double> t(index.size());
  if (index.empty()) return t;
  const int64_t last = index.back();
  for (size_t k = 0; k < index.size(); ++k) t[k] = static_cast<double>(last - index[k]);
  return t;
}

}  // namespace zentrova
