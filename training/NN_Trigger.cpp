// The trading simulation of the trigger search, the test and the output statistics.

#include "training/NN_Trigger.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zentrova {

namespace {

// Replays one imaginary account over the candles and gathers the order, wait, signal-width and
// income figures for a pair of trigger levels. The first candle on which a signal fires seeds the
// account with 100 of one currency, and after that orders alternate between buying and selling the
// whole amount. Signal widths are measured on each valid candle, even before trading starts. The
// orders write straight into the result's per-candle lists, and the groups are turned into
// averages once the loop ends.
constexpr double kCandleMs = 60000;

// Avg holds the running sum until Finish divides it by N. The extremes start reversed so that the
// first Add sets both.
struct Group {
  double Max = -std::numeric_limits<double>::max();
  double Min = std::numeric_limits<double>::max();
  double Avg = 0;
  double N = 0;
  void Add(double x) {
    Min = std::min(Min, x);
    Max = std::max(Max, x);
    Avg += x;
    N += 1;
  }
  // Mean, or all zero without a value.
  void Finish(double* max, double* min, double* avg, double* n) const {
    if (N != 0) {
      *max = Max, *min = Min, *avg = Avg / N, *n = N;
    } else {
      *max = *min = *avg = *n = 0;
    }
  }
};

enum class Side { kNone, kBuy, kSale };

// The account of one replay.
struct Replay {
  bool noLoss = false;
  // Spending a currency does not zero its amount: Q and B keep what the last accepted order into
  // each returned, which the loss test and the final income rely on.
  double Q = 0, Qprev = 0, B = 0, Bprev = 0;
  Side holding = Side::kNone;  // kBuy: holds base (after a buy); kSale: holds quote
  Side start = Side::kNone;
  size_t last = 0;
  int64_t nts = 0;
  Group wait, income;
  double* orderType = nullptr;
  double* orderPrice = nullptr;

  bool SimBuy(size_t i, double low, double signal) {
    B = Q / low;
    // The 0.1 % fee: 100 quote at a low of 50 gives 2, less 0.002, so 1.998 base.
    B = B - 0.001 * B;
    if (B < Bprev) {
      if (noLoss) {
        // Undoes the trial amount, since the final income may read B; holding and last stay, so a
        // later signal can try again.
        B = Bprev;
        return false;
      }
      ++nts;
    }
    // Only an order back into the starting currency closes a round trip and yields an income.
    if (start == Side::kSale && Bprev != 0) income.Add(100 * (B / Bprev - 1));
    wait.Add(static_cast<double>(i - last) * kCandleMs);
    last = i;
    Bprev = B;
    orderType[i] = signal;
    orderPrice[i] = low;
    holding = Side::kBuy;
    return true;
  }

  bool SimSale(size_t i, double high, double signal) {
    Q = B * high;
    Q = Q - 0.001 * Q;
    if (Q < Qprev) {
      if (noLoss) {
        Q = Qprev;
        return false;
      }
      ++nts;
    }
    if (start == Side::kBuy && Qprev != 0) income.Add(100 * (Q / Qprev - 1));
    wait.Add(static_cast<double>(i - last) * kCandleMs);
    last = i;
    Qprev = Q;
    orderType[i] = signal;
    orderPrice[i] = high;
    holding = Side::kSale;
    return true;
  }
};

}  // namespace

StatisticOutStruct StatisticOut(const std::vector<BDPriceStruct>& candles, const std::vector<double>& buy,
                                const std::vector<double>& sell, double triggerBuy, double triggerSale, double lower,
                                double upper, bool noLoss, const std::vector<bool>& valid) {
  StatisticOutStruct r;
  const size_t total = candles.size();
  r.OrderType.assign(total, 0.0);
  r.OrderPrice.assign(total, 0.0);
  // Every caller passes lists of one value per candle; a shorter one ends the replay early
  // instead of reading past it.
  const size_t n = std::min({total, buy.size(), sell.size(), valid.size()});

  Replay a;
  a.noLoss = noLoss;
  a.orderType = r.OrderType.data();
  a.orderPrice = r.OrderPrice.data();
  Group widthSale, widthBuy;
  const double mid = (lower + upper) / 2;
  double wSale = 0, wBuy = 0;
  bool started = false;

  for (size_t i = 0; i < n; ++i) {
    if (!valid[i]) continue;
    const double b = buy[i], s = sell[i];
    const bool buyFire = b <= triggerBuy, saleFire = s >= triggerSale;
    const bool lastCandle = i + 1 == total;
    if (!started) {
      if (buyFire) {
        a.Q = a.Qprev = 100, a.B = a.Bprev = 0;
        a.holding = Side::kSale, a.start = Side::kBuy;
      }
      // When both signals fire at the start, this seeding replaces the one above and the account
      // begins with base.
      if (saleFire) {
        a.Q = a.Qprev = 0, a.B = a.Bprev = 100;
        a.holding = Side::kBuy, a.start = Side::kSale;
      }
      if (buyFire || saleFire) {
        a.last = i;
        if (!noLoss) ++a.nts;
        started = true;
      }
    }

    if (s > mid) wSale += kCandleMs;
    if (b < mid) wBuy += kCandleMs;
    // A sale run ends when the buy signal reaches full strength, not when s falls back to mid;
    // weaker candles between add nothing. The last candle closes a run still open.
    if ((std::fabs(b - lower) <= 1e-8 || lastCandle) && wSale > 0) {
      widthSale.Add(wSale);
      wSale = 0;
    }
    if ((std::fabs(s - upper) <= 1e-8 || lastCandle) && wBuy > 0) {
      widthBuy.Add(wBuy);
      wBuy = 0;
    }

    if (!started) continue;
    const BDPriceStruct& c = candles[i];
    const bool quote = a.holding == Side::kSale;  // holds quote: may buy
    if (buyFire && saleFire) {
      // A rising candle is taken to reach its low before its high, so a buy can be followed by a
      // sale; otherwise the high comes first and the order is reversed.
      if (c.ClosePrice > c.OpenPrice) {
        if (quote) {
          if (a.SimBuy(i, c.LowPrice, b)) a.SimSale(i, c.HighPrice, s);
        } else {
          a.SimSale(i, c.HighPrice, s);
        }
      } else {
        if (quote) {
          a.SimBuy(i, c.LowPrice, b);
        } else if (a.SimSale(i, c.HighPrice, s)) {
          a.SimBuy(i, c.LowPrice, b);
        }
      }
    } else if (buyFire) {
      if (quote) a.SimBuy(i, c.LowPrice, b);
    } else if (saleFire) {
      if (!quote) a.SimSale(i, c.HighPrice, s);
    }
  }

  a.wait.Finish(&r.WaitOrder_Max, &r.WaitOrder_Min, &r.WaitOrder_Avg, &r.WaitOrder_N);
  widthSale.Finish(&r.WidthSignalSale_Max, &r.WidthSignalSale_Min, &r.WidthSignalSale_Avg, &r.WidthSignalSale_N);
  widthBuy.Finish(&r.WidthSignalBuy_Max, &r.WidthSignalBuy_Min, &r.WidthSignalBuy_Avg, &r.WidthSignalBuy_N);
  if (a.income.N != 0) {
    // Compounded from the starting 100, not the sum of the single incomes: two gains of 10 % give
    // 21.
    r.IncomeOrder_Sum = a.start == Side::kBuy ? (a.Q / 100 - 1) * 100 : (a.B / 100 - 1) * 100;
    a.income.Finish(&r.IncomeOrder_Max, &r.IncomeOrder_Min, &r.IncomeOrder_Avg, &r.IncomeOrder_N);
  }
  r.NTS = a.nts;
  return r;
}

}  // namespace zentrova
