// The trigger search: the user's levels, or the best cell of the matrix of simulated trading
// over the set's trigger intervals.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <functional>
#include <vector>

#include <emmintrin.h>

#include "app/Log.h"
#include "app/Mutex.h"
#include "app/Process.h"
#include "app/Tools.h"
#include "app/WorkerPool.h"
#include "storage/BDPrice.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_Trigger.h"

namespace zentrova {

namespace {

using Matrix = std::vector<std::vector<TradingSessionStruct>>;

// The score of one cell during the choice; normalised Income and Quality in [0, 1].
struct TriggerScoreStruct {
  double Income = 0;
  double Quality = 0;
  double Noise = 0;
  double Final = 0;
};

constexpr int64_t kWholeHistory = std::numeric_limits<int64_t>::max();

// The candles of one interval in the form the cell replay reads: for each, how many rows
// fire a buy (rows 0 .. buyLevel−1, since the buy levels fall with the row) and how many
// columns fire a sale, and the prices a trade uses. Built once per interval; read-only after.
struct Replays {
  std::vector<uint16_t> buyLevel, saleLevel;
  std::vector<double> low, high;
  std::vector<uint8_t> up;  // ClosePrice > OpenPrice: a candle firing both buys first
};

// The sums a cell keeps of one replay, equal to those of StatisticOut with the no-loss flag
// off.
struct CellSums {
  double income = 0;
  double n = 0;
  int64_t nts = 0;
};

// The first k in [p, n) with a[k] > t, else n; eight levels per comparison (levels < 2^15).
size_t NextAbove(const uint16_t* a, size_t p, size_t n, int64_t t) {
  const __m128i thr = _mm_set1_epi16(static_cast<int16_t>(t));
  for (; p + 8 <= n; p += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + p));
    const int mask = _mm_movemask_epi8(_mm_cmpgt_epi16(v, thr));
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)) >> 1);
  }
  for (; p < n; ++p)
    if (a[p] > t) return p;
  return n;
}

// Holding quote, only a candle that fires a buy changes the account; holding base, only one
// that fires a sale. The replay therefore jumps from one such candle to the next.
CellSums ReplayCell(const Replays& d, int64_t row, int64_t col) {
  const uint16_t* bl = d.buyLevel.data();
  const uint16_t* sl = d.saleLevel.data();
  const size_t n = d.buyLevel.size();
  size_t k = std::min(NextAbove(bl, 0, n, row), NextAbove(sl, 0, n, col));
  CellSums r;
  if (k == n) return r;
  double Q = 0, Qprev = 0, B = 0, Bprev = 0;
  double orders = 0;
  int64_t nts = 1;
  bool bf = bl[k] > row, sf = sl[k] > col;
  const int start = sf ? 2 : 1;  // 1: began with a buy, 2: with a sale
  bool quote = start == 1;
  if (start == 1) Q = Qprev = 100;
  else B = Bprev = 100;
  auto buy = [&](double low) {
    B = Q / low;
    B = B - 0.001 * B;
    if (B < Bprev) ++nts;
    if (start == 2 && Bprev != 0) orders += 1;
    Bprev = B;
    quote = false;
  };
  auto sale = [&](double high) {
    Q = B * high;
    Q = Q - 0.001 * Q;
    if (Q < Qprev) ++nts;
    if (start == 1 && Qprev != 0) orders += 1;
    Qprev = Q;
    quote = true;
  };
  for (;;) {
    if (bf && sf) {
      if (d.up[k]) {
        if (quote) buy(d.low[k]);
        sale(d.high[k]);
      } else {
        if (!quote) sale(d.high[k]);
        buy(d.low[k]);
      }
    } else if (bf) {
      if (quote) buy(d.low[k]);
    } else if (!quote) {
      sale(d.high[k]);
    }
    k = quote ? NextAbove(bl, k + 1, n, row) : NextAbove(sl, k + 1, n, col);
    if (k == n) break;
    bf = bl[k] > row;
    sf = sl[k] > col;
  }
  r.nts = nts;
  if (orders != 0) {
    r.income = start == 1 ? (Q / 100 - 1) * 100 : (B / 100 - 1) * 100;
    r.n = orders;
  }
  return r;
}

// Rows fire at buy <= levels[i] and columns at sell >= levels[j]; the level form needs the
// buy levels falling and the sale levels rising, which every non-empty output range gives.
bool Monotone(const std::vector<double>& tb, const std::vector<double>& ts) {
  for (size_t i = 1; i < tb.size(); ++i)
    if (!(tb[i] < tb[i - 1]) || !(ts[i] > ts[i - 1])) return false;
  return !tb.empty() && std::isfinite(tb.back()) && std::isfinite(ts.back());
}

// An invalid candle gets levels 0: it fires in no row and no column, as if skipped. Filled in
// chunks by up to workers tasks; a task's failure is the error.
Status BuildReplays(const std::vector<BDPriceStruct>& candles, const std::vector<double>& buy,
                    const std::vector<double>& sell, const std::vector<bool>& valid, const std::vector<double>& tb,
                    const std::vector<double>& ts, int64_t workers, Replays* out) {
  Replays& d = *out;
  const size_t n = std::min({candles.size(), buy.size(), sell.size(), valid.size()});
  d.buyLevel.assign(n, 0);
  d.saleLevel.assign(n, 0);
  d.low.assign(n, 0.0);
  d.high.assign(n, 0.0);
  d.up.assign(n, 0);
  auto fill = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      if (!valid[k]) continue;
      // Rows 0 .. bl−1 have tb >= buy[k]; columns 0 .. sl−1 have ts <= sell[k].
      const auto bl = std::partition_point(tb.begin(), tb.end(), [&](double t) { return buy[k] <= t; }) - tb.begin();
      const auto sl =
          std::partition_point(ts.begin(), ts.end(), [&](double t) { return sell[k] >= t; }) - ts.begin();
      d.buyLevel[k] = static_cast<uint16_t>(bl);
      d.saleLevel[k] = static_cast<uint16_t>(sl);
      d.low[k] = candles[k].LowPrice;
      d.high[k] = candles[k].HighPrice;
      d.up[k] = candles[k].ClosePrice > candles[k].OpenPrice ? 1 : 0;
    }
  };
  const size_t parts = static_cast<size_t>(std::max<int64_t>(1, workers));
  const size_t chunk = (n + parts - 1) / parts;
  WorkerPool pool;  // each chunk is short: nothing to stop
  for (size_t from = chunk; from < n; from += chunk) {
    Status st = pool.Start("TriggerReplays", [&fill, from, to = std::min(n, from + chunk)] { fill(from, to); });
    if (!st.ok()) return st;
  }
  fill(0, std::min(n, chunk));
  return pool.Join();
}

int64_t HalfAway(double x) { return static_cast<int64_t>(std::llround(x)); }

constexpr double kNoIncome = std::numeric_limits<double>::max();

// What a scan starting from the largest double and keeping the smaller value makes of a cell.
double Comparable(double v) { return std::isnan(v) ? kNoIncome : std::min(v, kNoIncome); }

// out[p·os] = min of in[k·is] for k in [p − d, p + d] ∩ [0, n): each index enters and leaves
// the queue of ascending candidates once.
void RunningMinimum(const double* in, size_t is, double* out, size_t os, size_t n, size_t d, std::vector<size_t>* q) {
  q->resize(n);
  size_t head = 0, tail = 0, next = 0;
  for (size_t p = 0; p < n; ++p) {
    const size_t hi = std::min(n - 1, p + d);
    for (; next <= hi; ++next) {
      const double v = in[next * is];
      while (tail > head && !(in[(*q)[tail - 1] * is] < v)) --tail;
      (*q)[tail++] = next;
    }
    while ((*q)[head] + d < p) ++head;
    out[p * os] = in[(*q)[head] * is];
  }
}

// The square's half side of a matrix of n cells a side: at most n, 0 for no radius at all.
int64_t SquareRadius(size_t n, double radius) {
  const double x = static_cast<double>(n) * radius;
  if (!(x > 0)) return 0;
  return x >= static_cast<double>(n) ? static_cast<int64_t>(n) : HalfAway(x);
}

// Rows 0 .. n−1 made by computeRow, handed to reported in order on the calling task, as a
// single task would; reported returning true stops after that row (*stoppedAt). Rows are
// independent: with more than one worker they are made by tasks taking them in turn, and every
// cell is the same whichever task makes it. A task's failure is the error.
Status ComputeRowsInOrder(int64_t n, int64_t workers, const std::function<void(int64_t)>& computeRow,
                          const std::function<bool(int64_t)>& reported, int64_t* stoppedAt) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  struct RowsDone {
    explicit RowsDone(size_t n) : done(n, 0) {}
    Mutex mu;
    std::vector<uint8_t> done GUARDED_BY(mu);
    bool failed GUARDED_BY(mu) = false;
  } rows(static_cast<size_t>(n));
  std::condition_variable_any cv;
  WorkerPool pool([&] {
    stop.store(true);
    MutexLock l(rows.mu);
    rows.failed = true;
    cv.notify_all();
  });
  if (workers > 1) {
    Status st = pool.Start("TriggerRows", workers, [&](int64_t) {
      for (int64_t i; !stop.load() && (i = next.fetch_add(1)) < n;) {
        computeRow(i);
        {
          MutexLock l(rows.mu);
          rows.done[static_cast<size_t>(i)] = 1;
        }
        cv.notify_all();
      }
    });
    if (!st.ok()) return st;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (workers > 1) {
      MutexLock l(rows.mu);
      cv.wait(l, [&]() REQUIRES(rows.mu) { return rows.done[static_cast<size_t>(i)] != 0 || rows.failed; });
      if (rows.done[static_cast<size_t>(i)] == 0) break;  // a task failed: its error below
    } else {
      computeRow(i);
    }
    if (reported(i)) {
      *stoppedAt = i;
      break;
    }
  }
  stop.store(true);
  return pool.Join();
}

}  // namespace

std::vector<double> SquareMinimum(const std::vector<double>& values, size_t n, int64_t d) {
  std::vector<double> v(n * n), rows(n * n);
  if (n == 0 || values.size() < n * n) return {};
  for (size_t k = 0; k < n * n; ++k) v[k] = Comparable(values[k]);
  const size_t r = static_cast<size_t>(std::clamp<int64_t>(d, 0, static_cast<int64_t>(n)));
  std::vector<size_t> q;
  for (size_t i = 0; i < n; ++i) RunningMinimum(&v[i * n], 1, &rows[i * n], 1, n, r, &q);
  for (size_t j = 0; j < n; ++j) RunningMinimum(&rows[j], n, &v[j], n, n, r, &q);
  return v;
}

std::vector<double> SquareMinimumScan(const std::vector<double>& values, size_t n, int64_t d) {
  if (n == 0 || values.size() < n * n) return {};
  std::vector<double> out(n * n);
  const int64_t last = static_cast<int64_t>(n) - 1, r = std::max<int64_t>(0, d);
  for (int64_t i = 0; i <= last; ++i)
    for (int64_t j = 0; j <= last; ++j) {
      double lo = kNoIncome;
      for (int64_t k = std::max<int64_t>(0, i - r); k <= std::min(last, i + r); ++k)
        for (int64_t l = std::max<int64_t>(0, j - r); l <= std::min(last, j + r); ++l)
          lo = std::min(lo, values[static_cast<size_t>(k * (last + 1) + l)]);
      out[static_cast<size_t>(i * (last + 1) + j)] = lo;
    }
  return out;
}

Status NNSetStruct::GetTrigger() {
  if (TriggerAlgorithm == "Manual") {
    LOG("Алгоритм. Ручной.");
    TriggerBuy = TriggerSetBuy;
    TriggerSale = TriggerSetSale;
    InfoSend("SearchTrigger", "", 100);
    return zentrova::Status::OK();
  }
  if (TriggerAlgorithm != "TradingSession") {
    LOG("ОШИБКА!!! Алгоритм триггера неопределен");
    return zentrova::Status::InvalidArgument("Undefined parameters");
  }
  const int64_t N = TriggerTSMatrixSize;
  if (N < 1 || N > kNNMaxCount) {
    LOG("ОШИБКА!!! TriggerTSMatrixSize = {}", N);
    return zentrova::Status::OK();  // no cell to choose: the set keeps its triggers
  }
  // Everything is built aside and taken over only at the end, so that a stopped or failed
  // search never leaves the set with half a matrix and levels that fire on any signal.
  Matrix sum(static_cast<size_t>(N), std::vector<TradingSessionStruct>(static_cast<size_t>(N)));
  const std::string job = "TraineNN" + Name;
  for (const NNSetDataStruct& iv : TriggerInterval) {
    std::vector<BDPriceStruct> candles;
    zentrova::Status st = BDPriceLoad(iv.Symbol, 0, kWholeHistory, &candles);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return st.Logged();
    }
    const auto first = std::lower_bound(candles.begin(), candles.end(), int64_t(iv.TimeStart),
                                        [](const BDPriceStruct& c, int64_t t) { return int64_t(c.OpenTime) < t; });
    const auto end = std::upper_bound(candles.begin(), candles.end(), int64_t(iv.TimeEnd),
                                      [](int64_t t, const BDPriceStruct& c) { return t < int64_t(c.OpenTime); });
    if (first >= end) continue;
    const int64_t a = first - candles.begin(), b = (end - candles.begin()) - 1;

    std::vector<std::vector<double>> outputs;
    std::vector<bool> flags;
    st = GetOutNN(candles, iv.Symbol, a, b, job, &outputs, &flags);
    if (ProcessCancelCheck(job)) return zentrova::Status::OK();
    // Signals of a network that failed part-way would score levels on a part of the interval.
    if (!st.ok()) return st;  // logged by GetOutNN
    if (outputs.size() != candles.size()) {
      LOG("ОШИБКА!!! Размеры слайсов разные len(NNOut) ={}  len(BDPrice) {}", outputs.size(), candles.size());
      return zentrova::Status::InvalidArgument("Invalid data");
    }
    std::vector<double> buy, sell;
    std::vector<std::vector<OutStruct>> records;
    st = OutDecodeS(outputs, flags, candles, &buy, &sell, &records);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return st.Logged();
    }
    for (double& x : buy) x = (x + 1) * (0 - OutRangeFrom) + OutRangeFrom;
    for (double& x : sell) x = x * OutRangeTo;

    const Matrix m = TradingSessionAnalysisTrigger(candles, buy, iv.Symbol, sell, flags, &st);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return st.Logged();
    }
    if (ProcessCancelCheck(job)) return zentrova::Status::OK();
    for (size_t i = 0; i < sum.size() && i < m.size(); ++i)
      for (size_t j = 0; j < sum[i].size() && j < m[i].size(); ++j) {
        TradingSessionStruct& c = sum[i][j];
        c.TriggerBuy = m[i][j].TriggerBuy;
        c.TriggerSale = m[i][j].TriggerSale;
        c.Income += m[i][j].Income;
        c.NOrder += m[i][j].NOrder;
        c.NTS += m[i][j].NTS;
      }
  }
  int64_t bi = 0, si = 0;
  SearchBestTrigger_TradingSession(sum, &bi, &si);
  if (ProcessCancelCheck(job)) return zentrova::Status::OK();
  TriggerBuy = sum[static_cast<size_t>(bi)][static_cast<size_t>(si)].TriggerBuy;
  TriggerSale = sum[static_cast<size_t>(bi)][static_cast<size_t>(si)].TriggerSale;
  TriggerTSBestBi = bi;
  TriggerTSBestSi = si;
  TriggerTSMatrix = std::move(sum);
  return zentrova::Status::OK();
}

std::vector<std::vector<TradingSessionStruct>> NNSetStruct::TradingSessionAnalysisTrigger(
    const std::vector<BDPriceStruct>& candles, const std::vector<double>& buy, const std::string& symbol,
    const std::vector<double>& sell, const std::vector<bool>& valid, zentrova::Status* status) {
  if (status) *status = zentrova::Status::OK();
  const int64_t N = std::clamp<int64_t>(TriggerTSMatrixSize, 0, kNNMaxCount);
  Matrix m(static_cast<size_t>(N), std::vector<TradingSessionStruct>(static_cast<size_t>(N)));
  if (N == 0) return m;
  const double c = (OutRangeTo - OutRangeFrom) / (2 * static_cast<double>(N));
  std::vector<double> tb(static_cast<size_t>(N)), ts(static_cast<size_t>(N));
  for (int64_t i = 0; i < N; ++i) {
    tb[static_cast<size_t>(i)] = -c * (static_cast<double>(i) + c);
    ts[static_cast<size_t>(i)] = c * (static_cast<double>(i) + c);
  }
  InfoSend("SearchTrigger", symbol, 0);

  const std::string job = "TraineNN" + Name;
  const int64_t workers = std::clamp<int64_t>(TrainingWorkers(), 1, N);
  const bool levels = Monotone(tb, ts);
  Replays d;
  zentrova::Status st = levels ? BuildReplays(candles, buy, sell, valid, tb, ts, workers, &d) : zentrova::Status::OK();
  auto computeRow = [&](int64_t i) {
    std::vector<TradingSessionStruct>& row = m[static_cast<size_t>(i)];
    for (int64_t j = 0; j < N; ++j) {
      TradingSessionStruct& cell = row[static_cast<size_t>(j)];
      cell.TriggerBuy = tb[static_cast<size_t>(i)];
      cell.TriggerSale = ts[static_cast<size_t>(j)];
      if (levels) {
        const CellSums r = ReplayCell(d, i, j);
        cell.Income = r.income;
        cell.NOrder = r.n;
        cell.NTS = r.nts;
      } else {
        const StatisticOutStruct r =
            StatisticOut(candles, buy, sell, cell.TriggerBuy, cell.TriggerSale, -100, 100, false, valid);
        cell.Income = r.IncomeOrder_Sum;
        cell.NOrder = r.IncomeOrder_N;
        cell.NTS = r.NTS;
      }
    }
  };

  int64_t lastP = 0, stoppedAt = -1;
  auto reported = [&](int64_t i) {
    const int64_t p = HalfAway((static_cast<double>(i) * 100 + 100) / static_cast<double>(N));
    if (p != lastP) {
      InfoSend("SearchTrigger", symbol, static_cast<double>(p));
      lastP = p;
    }
    return ProcessCancelCheck(job);
  };
  if (st.ok()) st = ComputeRowsInOrder(N, workers, computeRow, reported, &stoppedAt);
  if (!st.ok()) {
    if (status) *status = st;
    return Matrix(static_cast<size_t>(N), std::vector<TradingSessionStruct>(static_cast<size_t>(N)));
  }
  if (stoppedAt >= 0) {
    // What a single task would have left: nothing after the row of the stop.
    for (size_t i = static_cast<size_t>(stoppedAt) + 1; i < m.size(); ++i)
      std::fill(m[i].begin(), m[i].end(), TradingSessionStruct());
    return m;
  }

  const size_t n = static_cast<size_t>(N);
  LOG("  Контроль:  TriggerTSMatrix[{}][{}] = {}. {} {}", N - 1, N - 1, PrintRecord(m[n - 1][n - 1]), Name, symbol);
  const std::pair<size_t, const char*> control[] = {{75, "75"}, {50, "50"}, {25, "25"}, {0, "00"}};
  for (const auto& [k, text] : control)
    if (k < n) LOG("  Контроль:  TriggerTSMatrix[{}][{}] = {}. {} {}", text, text, PrintRecord(m[k][k]), Name, symbol);
  return m;
}

void NNSetStruct::SearchBestTrigger_TradingSession(const std::vector<std::vector<TradingSessionStruct>>& M,
                                                    int64_t* bi, int64_t* si) const {
  *bi = *si = 0;
  LOG("Старт. Выбор лучшего триггера {}", Name);
  const size_t N = M.size();
  for (const auto& r : M)
    if (r.size() != N) {
      LOG("ОШИБКА!!! {}", "Invalid data");
      return;
    }
  if (N == 0) {
    LOG("Стоп. Выбор лучшего триггера {}", Name);
    return;
  }
  const int64_t d = SquareRadius(N, TriggerTSRadius);
  std::vector<double> income(N * N);
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) income[i * N + j] = M[i][j].Income;
  const std::vector<double> lowest = SquareMinimum(income, N, d);
  const std::string job = "TraineNN" + Name;
  std::vector<TriggerScoreStruct> score(N * N);
  double maxIncome = 0, maxQuality = 0;
  const int64_t last = static_cast<int64_t>(N) - 1;
  // The weight of a cell is the product of its row's and its column's.
  std::vector<double> strength(N);
  for (int64_t k = 0; k <= last && last > 0; ++k)
    strength[static_cast<size_t>(k)] = RationalS(static_cast<double>(k) / static_cast<double>(last), 0.001, 3);
  for (int64_t i = 0; i <= last; ++i) {
    // A stop is seen within a row's work; the caller takes nothing from a stopped choice.
    if (ProcessCancelCheck(job)) return;
    for (int64_t j = 0; j <= last; ++j) {
      const size_t k = static_cast<size_t>(i) * N + static_cast<size_t>(j);
      TriggerScoreStruct& s = score[k];
      s.Income = lowest[k] > 0 ? lowest[k] : 0;
      const TradingSessionStruct& c = M[static_cast<size_t>(i)][static_cast<size_t>(j)];
      s.Quality = c.NOrder > 0 ? c.Income / c.NOrder : 0;
      if (s.Quality < 0) s.Quality = 0;
      // A single cell has no strength to weigh: it is the choice.
      s.Noise = last == 0 ? 1 : strength[static_cast<size_t>(i)] * strength[static_cast<size_t>(j)];
      maxIncome = std::max(maxIncome, s.Income);
      maxQuality = std::max(maxQuality, s.Quality);
    }
  }
  double best = -1;
  for (size_t k = 0; k < score.size(); ++k) {
    TriggerScoreStruct& s = score[k];
    s.Income = maxIncome > 0 ? s.Income / maxIncome : 0;
    s.Quality = maxQuality > 0 ? s.Quality / maxQuality : 0;
    s.Final = (0.7 * s.Income + 0.3 * s.Quality) * s.Noise;
    if (s.Final > best) {
      best = s.Final;
      *bi = static_cast<int64_t>(k / N);
      *si = static_cast<int64_t>(k % N);
    }
  }
  const TradingSessionStruct& c = M[static_cast<size_t>(*bi)][static_cast<size_t>(*si)];
  const TriggerScoreStruct& s = score[static_cast<size_t>(*bi) * N + static_cast<size_t>(*si)];
  LOG("   ***Выбранный триггер: {}", Name);
  LOG("      Тригер. TriggerBuy = {:f}, TriggerSale = {:f}", c.TriggerBuy, c.TriggerSale);
  LOG("      Оценки: Income={:.2f}, Quality={:.2f}, Noise={:.2f}, Final={:.2f}", s.Income, s.Quality, s.Noise, s.Final);
  LOG("      Доход  {:f}%, Количество сделок {}, Количество торговых сессий {}", c.Income, TextV(c.NOrder), c.NTS);
  LOG("Стоп. Выбор лучшего триггера {}", Name);
}

}  // namespace zentrova
