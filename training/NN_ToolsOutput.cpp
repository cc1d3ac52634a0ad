// Targets of the output groups cut from hindsight, and the decoding of network outputs.

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include "app/Log.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"
#include "training/NN_Normalization.h"
#include "training/NN_Tools.h"

namespace zentrova {

namespace {

// The sell band takes its fee from kFee through GetPmin, the buy band from kFee2 in MakeLeg, so
// the two constants have to change together.
constexpr double kFee = 0.001;
constexpr double kFee2 = 0.998001;  // 0.999², a purchase and a sale

// NaN (an empty band, 0/0) is no signal.
double Clamp(double x, double lo, double hi) {
  // This test must come first: every comparison with NaN is false, so std::max and std::min would
  // hand the NaN straight through.
  if (std::isnan(x)) return 0;
  return std::min(std::max(x, lo), hi);
}

// Checks only that each axis has its four control values; whether those values are usable numbers
// is tested separately in OutputStreamable.
bool HasCurves(const OutputStruct& o) {
  return o.P_Px.size() == 4 && o.P_Py.size() == 4 && o.T_Px.size() == 4 && o.T_Py.size() == 4;
}

}  // namespace

// Gives the price at which a purchase, sold again at price, still earns stop after the fee is paid
// twice. With price 100, fee 0.001 and stop 0.05 that is 100 * 0.998001 / 1.05, about 95.05. On
// failure *pmin is left at 0, so the status has to be checked first.
Status GetPmin(double price, double fee, double stop, double* pmin) {
  *pmin = 0;
  if (stop == -1) {
    // With a fee the formula divides by zero as well: no sell band can exist.
    LOG("ОШИБКА!!! err = {}", "Division by 0");
    return Status::Error("Division by 0");
  }
  *pmin = fee != 0 ? price * (1 - fee) * (1 - fee) / (1 + stop) : price / (1 + stop);
  return Status::OK();
}

namespace {

// One leg of the zig-zag as its candles see it.
struct Leg {
  // lo and hi are the prices of the leg's two ends. A candle whose high is above pmin gets a sell
  // signal, and one whose low is below buyTop gets a buy signal; the two bands may overlap.
  double lo = 0, hi = 0, pmin = 0, buyTop = 0;
};

// The ends are sorted by price, so rising and falling legs are treated alike. buyTop mirrors pmin
// from the other side: with a low of 100 and StopBuy 0.05 it is 105 / 0.998001, about 105.21.
Status MakeLeg(double older, double newer, double StopBuy, double StopSale, Leg* leg) {
  leg->lo = std::min(older, newer);
  leg->hi = std::max(older, newer);
  leg->buyTop = leg->lo * (1 + StopBuy) / kFee2;
  return GetPmin(leg->hi, kFee, StopSale, &leg->pmin);
}

// A candle shared by two legs takes the older leg's values first, then the newer one's.
void ApplyLeg(const Leg& l, const BDPriceStruct& c, double power, OutStruct& r) {
  // Being on a leg is enough to be valid, even outside both bands. A signal not written below
  // keeps what an older leg gave it.
  r.Valid = true;
  // The share of the band the high has climbed, bent by the power: with pmin 95 and hi 100, a high
  // of 97.5 gives 0.5, and a power of 0.5 turns that into about 0.71. The inner max keeps the base
  // from going negative, since a fractional power of a negative number is NaN.
  if (c.HighPrice > l.pmin)
    r.S_Signal = Clamp(std::pow(std::max(0.0, (c.HighPrice - l.pmin) / (l.hi - l.pmin)), power), 0, 1);
  if (l.buyTop > c.LowPrice) {
    // x runs from -1 at the leg's low to 0 at buyTop. With lo 100 and buyTop 105, a low of 102.5
    // gives -0.5. The power is taken of -x and the sign put back, so the base stays non-negative;
    // a low under lo is cut to -1 by the clamp.
    const double x = std::min((c.LowPrice - l.lo) / (l.buyTop - l.lo) - 1, 0.0);
    r.B_Signal = Clamp(-std::pow(-x, power), -1, 0);
  }
}

// The walk from the newest candle to the oldest that points every valid record to the next full
// buy and the next full sale after its candle; fed one candle at a time, newest first. A
// full-buy candle copies its newer neighbour's target, and one whose neighbour has none gets
// none (no price to point to).
class PredictionWalk {
 public:
  // o comes in with Valid and the two signals set and leaves with prices and times added. i must
  // fall by one from call to call, because the neighbour's values are extended by exactly one
  // candle.
  void Step(int64_t i, const BDPriceStruct& c, OutStruct& o) {
    bool buyOk = false, sellOk = false;
    if (o.Valid) {
      // The margin below 1 absorbs rounding in the power, and lets a low or high a hair away from
      // the leg's end count as full too.
      const bool fullBuy = o.B_Signal < -0.9999, fullSale = o.S_Signal > 0.9999;
      // Stored before the targets are chosen, yet the candle never points to itself: a full buy
      // goes to the copying branch below, and only older candles use the new values.
      if (fullBuy) seenBuy_ = true, buyI_ = i, buyLow_ = c.LowPrice;
      if (fullSale) seenSale_ = true, saleI_ = i, saleHigh_ = c.HighPrice;
      bool ok = true;
      if (!seenBuy_) {
        ok = false;
      } else if (!fullBuy) {
        o.B_Price = buyLow_;
        // Distance in candles: with the full buy at 10, candle 7 gets 3.
        o.B_Time = static_cast<double>(buyI_ - i);
        buyOk = true;
      } else if (nextBuyOk_) {
        o.B_Price = next_.B_Price;
        // If candle 11 looks 4 ahead to a full buy at 15, a full buy at 10 gets 5 and the same
        // price.
        o.B_Time = next_.B_Time + 1;
        buyOk = true;
      } else {
        ok = false;
      }
      if (!seenSale_) {
        ok = false;
      } else if (!fullSale) {
        o.S_Price = saleHigh_;
        o.S_Time = static_cast<double>(saleI_ - i);
        sellOk = true;
      } else if (nextSellOk_) {
        o.S_Price = next_.S_Price;
        o.S_Time = next_.S_Time + 1;
        sellOk = true;
      } else {
        ok = false;
      }
      // Both sides are needed: a record that found a buy target but no sale target becomes
      // invalid.
      o.Valid = ok;
      // Kept even when the record has just become invalid, because the side that did find its
      // target may still be copied by the next older candle. The two flags below tell which side
      // of it may be used.
      next_ = o;
    }
    // A record that came in invalid leaves both flags false, so next_, which is then out of date,
    // is not read by the following candle and the chain of copies breaks there.
    nextBuyOk_ = buyOk;
    nextSellOk_ = sellOk;
  }

 private:
  OutStruct next_;
  bool nextBuyOk_ = false, nextSellOk_ = false;
  bool seenBuy_ = false, seenSale_ = false;
  int64_t buyI_ = 0, saleI_ = 0;
  double buyLow_ = 0, saleHigh_ = 0;
};

// The prediction targets of a valid record in the network's scale.
void ScalePrediction(const OutputStruct& g, const BDPriceStruct& c, OutStruct& o) {
  // Prices are expressed relative to this candle's own low for the buy and high for the sale, and
  // OutDecodeS must use the same references to get them back. Times become shares of T_AbsMax: 30
  // candles with T_AbsMax 60 give 0.5.
  if (!o.Valid) return;
  o.NB_Price = RelativeChange(c.LowPrice, o.B_Price);
  o.NS_Price = RelativeChange(c.HighPrice, o.S_Price);
  o.NB_Time = o.B_Time / g.T_AbsMax;
  o.NS_Time = o.S_Time / g.T_AbsMax;
  // A zero price or a zero time scale gives no target rather than an infinity or a NaN.
  if (!std::isfinite(o.NB_Price) || !std::isfinite(o.NS_Price) || !std::isfinite(o.NB_Time) ||
      !std::isfinite(o.NS_Time))
    o.Valid = false;
}

// Appends the group's 2 or 6 target values of a valid record.
Status AppendTargets(const OutputStruct& g, const OutStruct& r, double from, double to, std::vector<double>* t) {
  // The buy signal lies in -1..0 and is shifted to 0..1 first, so a full buy lands on from and no
  // buy on to, while a full sale lands on to. The order of the values pushed here is the one
  // OutSeparateS reads back.
  t->push_back(from + (r.B_Signal + 1) * (to - from));
  t->push_back(from + r.S_Signal * (to - from));
  if (!g.Prediction) return Status::OK();
  std::vector<double> p = NormalizationBezier4Dot({r.NB_Price, r.NS_Price}, g.P_Px, g.P_Py);
  std::vector<double> tm = NormalizationBezier4Dot({r.NB_Time, r.NS_Time}, g.T_Px, g.T_Py);
  // By now the two signals are already in t, so after this error the row is incomplete and must be
  // dropped.
  if (p.size() != 2 || tm.size() != 2) {
    LOG("ОШИБКА!!! {}", "Invalid data");
    return Status::InvalidArgument("Invalid data");
  }
  // Price values are taken as -1..1 and time values as 0..1, hence the different formulas: a price
  // value of -0.5 falls a quarter of the way from from to to.
  for (double y : p) t->push_back(from + (to - from) * (y + 1) * 0.5);
  for (double y : tm) t->push_back(from + (to - from) * y);
  return Status::OK();
}

struct Point {
  double price = 0;
  int64_t index = 0;
  int64_t rank = 0;  // 0 for the newest point
};

// The zig-zag of MaxMinPointGet with one gap for every point and as many points as candles,
// walked from the newest candle back one candle at a time: it yields the points newest first,
// each as soon as it is confirmed, and keeps nothing of the candles it has passed.
class ZigZagWalk {
 public:
  // Keeps the bare pointer, so the reader has to outlive the walk. last_ is computed from n_,
  // which relies on n_ being declared before it.
  ZigZagWalk(CandleReader* candles, double gap) : c_(candles), n_(candles->size()), last_(n_ - 1), v_(gap) {}

  // False once no point is left.
  bool Next(Point* p) {
    // The first call reads the newest candle, so the reader must hold at least one.
    if (!started_) Start();
    // The first two points both sit on the newest candle, its high and its low; those after them
    // come from the scan below.
    if (queued_ < 2) {
      *p = Point{first_[queued_], last_, count_};
      ++queued_, ++count_;
      return true;
    }
    while (!done_ && q_ >= 0) {
      // q_ moves on before the candle is judged, so that after a point is returned the next call
      // resumes with the next older candle.
      const int64_t q = q_--;
      const BDPriceStruct& k = c_->at(q);
      const double high = k.HighPrice, low = k.LowPrice;
      bool found = false;
      if (seekMax_) {
        // While the maximum is still the newest candle's own, nothing can be confirmed: the walk
        // first waits for a higher high.
        if (Mi_ == last_) {
          if (high > M_) M_ = high, Mi_ = q;
          continue;
        }
        // The new maximum waits in M2 while the drop is still measured from the old one. With M_
        // 100 and v_ 0.05, a candle with high 103 and low 94 drops 6, more than 5, so it confirms
        // the point at its own high of 103 and also starts the search for a minimum at 94.
        double M2 = M_;
        if (high > M_) M2 = high, Mi_ = q;
        if (M_ - low > M_ * v_) {
          *p = Point{M2, Mi_, count_++};
          found = true;
          seekMax_ = false;
          m_ = low;
          mi_ = q;
        }
        M_ = M2;
      } else {
        if (mi_ == last_) {
          if (low < m_) m_ = low, mi_ = q;
          continue;
        }
        // The same with the sides swapped: from a minimum of 100 and v_ 0.05 the high must pass
        // 105 to confirm it.
        double m2 = m_;
        if (low < m_) m2 = low, mi_ = q;
        if (high - m_ > m_ * v_) {
          *p = Point{m2, mi_, count_++};
          found = true;
          seekMax_ = true;
          M_ = high;
          Mi_ = q;
        }
        m_ = m2;
      }
      if (found) {
        // The cap on the number of points: the point just found is still returned, and the next
        // call ends the walk.
        if (count_ >= n_) done_ = true;
        return true;
      }
    }
    done_ = true;
    return false;
  }

 private:
  // Whether the first point to confirm is a maximum or a minimum.
  void Start() {
    // Scans back from the newest candle until high and low are more than the gap apart; whichever
    // extreme was reached last decides the direction. If no such spread exists, seekMax_ stays
    // false.
    started_ = true;
    double hi = c_->at(last_).HighPrice, lo = c_->at(last_).LowPrice;
    int64_t hiI = last_, loI = last_;
    int64_t gaps = 2;
    bool P = true;
    for (int64_t i = last_ - 1; i >= 0; --i) {
      const BDPriceStruct& k = c_->at(i);
      if (k.HighPrice > hi) hi = k.HighPrice, hiI = i;
      if (k.LowPrice < lo) lo = k.LowPrice, loI = i;
      if (hi - lo > lo * v_) {
        // One candle holds both extremes, so their order is unknown. The scan restarts from that
        // candle with the roles swapped through P.
        if (hiI == loI) {
          if (gaps < n_) {
            ++gaps;
            P = !P;
            hi = k.HighPrice;
            lo = k.LowPrice;
            hiI = loI = i;
            continue;
          }
          LOG("Предупреждение! len(GapBezier) = {} ", n_);
          seekMax_ = false;
          break;
        }
        // With P still true: if the newest candle is near 100, the gap 0.05 and an older low of 94
        // completes the spread, loI equals i and a minimum is sought first; an older high of 106
        // leads to a maximum.
        seekMax_ = loI == i ? !P : (hiI == i && P);
        break;
      }
    }
    // The scan above settled only the direction, so the walk begins again at the newest candle.
    // The reader must therefore be able to return to newer candles after reading older ones.
    const BDPriceStruct& k = c_->at(last_);
    M_ = k.HighPrice;
    m_ = k.LowPrice;
    first_[0] = seekMax_ ? m_ : M_;
    first_[1] = seekMax_ ? M_ : m_;
    // Equality with last_ is the mark Next uses for an extreme not yet found beyond the newest
    // candle.
    Mi_ = mi_ = last_;
    q_ = last_ - 1;
  }

  CandleReader* c_;
  int64_t n_, last_;
  double v_;
  bool started_ = false, done_ = false, seekMax_ = false;
  double first_[2] = {0, 0};
  int queued_ = 0;
  // count_ is the number of points handed out so far and so also the rank of the next one.
  int64_t count_ = 0, q_ = 0;
  double M_ = 0, m_ = 0;
  int64_t Mi_ = 0, mi_ = 0;
};

// One output group's records, candle by candle from the newest: the zig-zag runs ahead (into the
// past) only until the legs over the current candle are known, and only the points of those
// legs are kept.
class GroupWalk {
 public:
  // zz_ takes the raw pointer out of reader_, so reader_ must stay declared before it. Moving the
  // object keeps that pointer good, as the reader itself stays where it is on the heap. g is held
  // by reference and must outlive the walk.
  GroupWalk(const OutputStruct& g, std::unique_ptr<CandleReader> reader)
      : g_(g), reader_(std::move(reader)), zz_(reader_.get(), SignalGap(g.Gap, g.StopBuy, g.StopSale)),
        power_(1 / g.InversePower) {}

  // Candles must come newest first, one by one.
  Status Record(int64_t j, const BDPriceStruct& c, OutStruct* out) {
    // Goes on until the oldest kept point lies strictly before j, since a candle at a turning
    // point belongs to two legs. With points at 20, 12 and 5, candle 12 needs the point at 5 as
    // well.
    while (!ended_ && (points_.empty() || points_.back().index >= j)) {
      Point p;
      if (zz_.Next(&p)) points_.push_back(p);
      else ended_ = true;
    }
    // A leg whose older end lies after j covers neither j nor any older candle.
    while (points_.size() >= 2 && points_[1].index > j) points_.pop_front();
    // For points at 20, 12 and 5 and j = 12, top becomes 2.
    size_t top = 0;  // the legs over j: (points_[t + 1], points_[t]) for t < top
    while (top + 1 < points_.size() && points_[top].index >= j) ++top;
    OutStruct r;
    // Counting down applies the older leg first, as ApplyLeg expects: 5 to 12, then 12 to 20.
    for (size_t t = top; t-- > 0;) {
      // The three newest legs have no confirmed end.
      if (points_[t].rank < 3) continue;
      Leg leg;
      Status st = MakeLeg(points_[t + 1].price, points_[t].price, g_.StopBuy, g_.StopSale, &leg);
      if (!st.ok()) return st;
      ApplyLeg(leg, c, power_, r);
    }
    if (g_.Prediction) {
      // Called for records without a leg too, because the walk has to see each candle. Scaling
      // comes after it, so a record that scaling rejects can still pass its target on to its older
      // neighbour.
      walk_.Step(j, c, r);
      ScalePrediction(g_, c, r);
    }
    *out = r;
    return Status::OK();
  }

 private:
  const OutputStruct& g_;
  std::unique_ptr<CandleReader> reader_;
  ZigZagWalk zz_;
  double power_;
  bool ended_ = false;
  std::deque<Point> points_;
  PredictionWalk walk_;
};

// The comparison is negated so that a NaN, for which it is false, fails as well.
bool Finite(const std::vector<double>& v) {
  // Far from overflow as well, so that the curve's cubic stays finite.
  for (double x : v)
    if (!(std::fabs(x) <= 1e150)) return false;
  return true;
}

}  // namespace

// The whole-list counterpart of GroupWalk, with points running from oldest to newest. Both must
// cut legs and apply them in the same way, or the streamed targets would differ from these.
Status NNSetStruct::SignalGenerator(const std::vector<BDPriceStruct>& candles, double Gap, double StopBuy,
                                    double StopSale, double InversePower, std::vector<OutStruct>* out) const {
  out->clear();
  const double T = SignalGap(Gap, StopBuy, StopSale);
  const size_t n = candles.size();
  std::vector<double> low(n), high(n), gaps(n, T);
  for (size_t i = 0; i < n; ++i) {
    low[i] = candles[i].LowPrice;
    high[i] = candles[i].HighPrice;
  }
  std::vector<double> points;
  std::vector<int64_t> index;
  zentrova::Status st = MaxMinPointGet(low, high, gaps, static_cast<int64_t>(n), &points, &index);
  if (!st.ok()) {
    LOG("ОШИБКА!!! err = {}", st.message());
    return st;
  }
  if (points.size() < 2) {
    LOG("ОШИБКА!!! err = {}", "Short length Price");
    return zentrova::Status::Error("Short length Price");
  }
  out->assign(n, OutStruct{});
  const double power = 1 / InversePower;
  const int64_t np = static_cast<int64_t>(points.size());
  // Stopping at np - 4 leaves out the three newest legs, matching the rank test in
  // GroupWalk::Record. With 10 points the last leg used joins points 5 and 6; with fewer than five
  // points no leg is applied at all.
  for (int64_t i = 1; i <= np - 4; ++i) {
    Leg leg;
    // A failure here leaves out already sized with unfinished records, so callers have to go by
    // the status.
    st = MakeLeg(points[i - 1], points[i], StopBuy, StopSale, &leg);
    if (!st.ok()) {
      LOG("ОШИБКА!!! err = {}", st.message());
      return st;
    }
    for (int64_t j = index[i - 1]; j <= index[i]; ++j)
      ApplyLeg(leg, candles[static_cast<size_t>(j)], power, (*out)[static_cast<size_t>(j)]);
  }
  return zentrova::Status::OK();
}

// Works in place on records that already carry their signals. Going from the last index down is
// what PredictionWalk requires.
Status NNSetStruct::PredictionFromSignal(const std::vector<BDPriceStruct>& candles, std::vector<OutStruct>* out) const {
  std::vector<OutStruct>& r = *out;
  const int64_t n = static_cast<int64_t>(std::min(candles.size(), r.size()));
  PredictionWalk walk;
  for (int64_t i = n - 1; i >= 0; --i) walk.Step(i, candles[static_cast<size_t>(i)], r[static_cast<size_t>(i)]);
  return zentrova::Status::OK();
}

Status NNSetStruct::PreOutput(const std::vector<BDPriceStruct>& candles, size_t k, std::vector<OutStruct>* out) const {
  if (k >= Output.size()) return zentrova::Status::InvalidArgument("Invalid data");
  const OutputStruct& g = Output[k];
  zentrova::Status st = SignalGenerator(candles, g.Gap, g.StopBuy, g.StopSale, g.InversePower, out);
  // One exit for two cases: an error, and a group without prediction whose signals are already its
  // full result.
  if (!st.ok() || !g.Prediction) return st;
  (void)PredictionFromSignal(candles, out);
  for (size_t i = 0; i < out->size(); ++i) ScalePrediction(g, candles[i], (*out)[i]);
  return zentrova::Status::OK();
}

Status NNSetStruct::GeneratorMultiOutput(const std::vector<BDPriceStruct>& candles,
                                         std::vector<std::vector<OutStruct>>* out,
                                         std::vector<std::vector<double>>* targets, std::vector<bool>* valid) const {
  return GeneratorMultiOutputRange(candles, 0, static_cast<int64_t>(candles.size()) - 1, out, targets, valid);
}

// a and b are inclusive and are cut to the list. Records are still built from all candles, since a
// target inside the range may point to a candle after it; only the copying is limited.
Status NNSetStruct::GeneratorMultiOutputRange(const std::vector<BDPriceStruct>& candles, int64_t a, int64_t b,
                                              std::vector<std::vector<OutStruct>>* out,
                                              std::vector<std::vector<double>>* targets,
                                              std::vector<bool>* valid) const {
  const size_t lo = static_cast<size_t>(std::max<int64_t>(a, 0));
  // With 10 candles, a = -2 and b = 3, lo is 0, end is 4 and four rows come out.
  const size_t end = static_cast<size_t>(std::clamp<int64_t>(b + 1, 0, static_cast<int64_t>(candles.size())));
  const size_t n = end > lo ? end - lo : 0;
  if (out) out->assign(n, std::vector<OutStruct>(Output.size()));
  targets->assign(n, {});
  valid->assign(n, true);
  const double from = NN.OutRangeFrom, to = NN.OutRangeTo;
  std::vector<OutStruct> recs;
  for (size_t k = 0; k < Output.size(); ++k) {
    const OutputStruct& g = Output[k];
    if (g.Prediction && !HasCurves(g)) {
      LOG("ОШИБКА!!! {}", "Invalid data");
      return zentrova::Status::InvalidArgument("Invalid data").Logged();
    }
    zentrova::Status st = PreOutput(candles, k, &recs);
    if (!st.ok()) return st;
    for (size_t i = 0; i < n; ++i) {
      const OutStruct& r = recs[lo + i];
      // One invalid group spoils the row, but the other groups still append theirs. Such a row is
      // shorter and its positions have shifted, so targets may be read only where valid is true.
      if (!r.Valid) {
        (*valid)[i] = false;
        continue;
      }
      if (out) (*out)[i][k] = r;
      st = AppendTargets(g, r, from, to, &(*targets)[i]);
      if (!st.ok()) return st;
    }
  }
  return zentrova::Status::OK();
}

// Streaming hands rows over while it runs, so settings that would fail midway are refused
// beforehand: a StopSale of -1 makes GetPmin fail, and wrong curve sizes make the targets
// impossible.
bool NNSetStruct::OutputStreamable(int64_t candles) const {
  if (candles < 3) return false;
  for (const OutputStruct& g : Output) {
    if (g.StopSale == -1) return false;
    if (g.Prediction && !(HasCurves(g) && Finite(g.P_Px) && Finite(g.P_Py) && Finite(g.T_Px) && Finite(g.T_Py)))
      return false;
  }
  return true;
}

// Rows arrive newest first, and candles without a complete target are left out, so the receiver
// must use the index rather than count calls.
Status NNSetStruct::GeneratorOutputStream(const CandleReaders& open, int64_t a, int64_t b,
                                          const std::function<void(int64_t, std::vector<int16_t>)>& row) const {
  return GeneratorTargetStream(open, a, b, [&](int64_t j, const std::vector<double>& t, bool valid) {
    if (valid) row(j, ConvertF64toI16(t));
  });
}

Status NNSetStruct::GeneratorTargetStream(
    const CandleReaders& open, int64_t a, int64_t b,
    const std::function<void(int64_t, const std::vector<double>&, bool)>& target) const {
  // This reader serves the main loop; each group opens its own, because its zig-zag reads ahead at
  // its own pace.
  std::unique_ptr<CandleReader> candles = open();
  const int64_t n = candles->size();
  const int64_t lo = std::max<int64_t>(a, 0), hi = std::min<int64_t>(b, n - 1);
  if (lo > hi) return zentrova::Status::OK();
  std::vector<GroupWalk> groups;
  groups.reserve(Output.size());
  for (const OutputStruct& g : Output) groups.emplace_back(g, open());
  const double from = NN.OutRangeFrom, to = NN.OutRangeTo;
  std::vector<double> t;
  OutStruct r;
  // Every candle after the range as well: the targets point to what follows them.
  for (int64_t j = n - 1; j >= lo; --j) {
    const BDPriceStruct c = candles->at(j);
    bool valid = true;
    t.clear();
    for (size_t k = 0; k < groups.size(); ++k) {
      // Called for every group on every candle, even after another group proved invalid or while j
      // is beyond the range: a skipped candle would break that group's walk.
      zentrova::Status st = groups[k].Record(j, c, &r);
      if (!st.ok()) return st;
      if (j > hi || !r.Valid) {
        valid = false;
        continue;
      }
      st = AppendTargets(Output[k], r, from, to, &t);
      if (!st.ok()) return st;
    }
    // Invalid candles are reported too, with an incomplete t. The vector is reused for the next
    // candle, so the receiver must copy what it wants to keep.
    if (j <= hi) target(j, t, valid);
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::GeneratorRangeTargets(const std::vector<BDPriceStruct>& candles, int64_t a, int64_t b,
                                          std::vector<std::vector<double>>* targets, std::vector<bool>* valid) const {
  const int64_t n = static_cast<int64_t>(candles.size());
  // Both results are as long as the candle list and indexed by candle; outside the range the rows
  // are empty and the flags false.
  targets->assign(candles.size(), {});
  valid->assign(candles.size(), false);
  const int64_t lo = std::max<int64_t>(a, 0), hi = std::min<int64_t>(b, n - 1);
  if (lo > hi) return zentrova::Status::OK();
  if (OutputStreamable(n)) {
    return GeneratorTargetStream([&] { return CandleListReader(candles); }, lo, hi,
                                 [&](int64_t j, const std::vector<double>& t, bool ok) {
                                   (*targets)[static_cast<size_t>(j)] = t;
                                   (*valid)[static_cast<size_t>(j)] = ok;
                                 });
  }
  // Settings the walk does not take: the range's targets from whole records of each group.
  std::vector<std::vector<double>> range;
  std::vector<bool> rangeValid;
  // The rows are copied over even if this fails, and some flags may then be true beside incomplete
  // rows, so the returned status decides whether they can be used.
  zentrova::Status st = GeneratorMultiOutputRange(candles, lo, hi, nullptr, &range, &rangeValid);
  for (size_t i = 0; i < range.size() && i < rangeValid.size(); ++i) {
    (*targets)[static_cast<size_t>(lo) + i] = std::move(range[i]);
    (*valid)[static_cast<size_t>(lo) + i] = rangeValid[i];
  }
  return st;
}

// The reader holds a reference, not a copy, so the list must outlive it and must not be resized
// meanwhile. Indexes are not checked.
std::unique_ptr<CandleReader> CandleListReader(const std::vector<BDPriceStruct>& candles) {
  class List : public CandleReader {
   public:
    explicit List(const std::vector<BDPriceStruct>& c) : c_(c) {}
    int64_t size() const override { return static_cast<int64_t>(c_.size()); }
    const BDPriceStruct& at(int64_t i) override { return c_[static_cast<size_t>(i)]; }

   private:
    const std::vector<BDPriceStruct>& c_;
  };
  return std::make_unique<List>(candles);
}

Status NNSetStruct::OutSeparateS(const std::vector<std::vector<double>>& vectors, const std::vector<bool>& flags,
                                 std::vector<std::vector<OutStruct>>* out) const {
  out->assign(vectors.size(), {});
  size_t need = 0;
  // One plain group and one with prediction need 2 + 6 = 8 values. Longer vectors are accepted and
  // their tail is ignored.
  for (const auto& g : Output) need += g.Prediction ? 6 : 2;
  for (size_t i = 0; i < vectors.size(); ++i) {
    // A missing flag counts as false, and the entry keeps an empty record list.
    if (i >= flags.size() || !flags[i]) continue;
    const std::vector<double>& v = vectors[i];
    if (v.size() < need) {
      LOG("ОШИБКА!!! {}", "Invalid data");
      return zentrova::Status::InvalidArgument("Invalid data");
    }
    std::vector<OutStruct>& recs = (*out)[i];
    recs.resize(Output.size());
    size_t p = 0;
    for (size_t k = 0; k < Output.size(); ++k) {
      OutStruct& r = recs[k];
      // The values are stored as the network gave them, still in its output range; OutDecodeS
      // turns them into signals, prices and times.
      r.NB_Signal = v[p++];
      r.NS_Signal = v[p++];
      if (Output[k].Prediction) {
        r.NB_Price = v[p++];
        r.NS_Price = v[p++];
        r.NB_Time = v[p++];
        r.NS_Time = v[p++];
      }
    }
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::OutSeparate(const std::vector<double>& vector, std::vector<OutStruct>* out) const {
  std::vector<std::vector<OutStruct>> all;
  zentrova::Status st = OutSeparateS({vector}, {true}, &all);
  *out = st.ok() ? std::move(all[0]) : std::vector<OutStruct>();
  return st;
}

Status NNSetStruct::OutDecodeS(const std::vector<std::vector<double>>& vectors, const std::vector<bool>& flags,
                               const std::vector<BDPriceStruct>& candles, std::vector<double>* buy,
                               std::vector<double>* sell, std::vector<std::vector<OutStruct>>* out) const {
  buy->clear();
  sell->clear();
  out->clear();
  if (vectors.size() != candles.size() || flags.size() != vectors.size()) {
    LOG("ОШИБКА!!! {}", "Invalid data");
    return zentrova::Status::InvalidArgument("Invalid data");
  }
  zentrova::Status st = OutSeparateS(vectors, flags, out);
  if (!st.ok()) return st;
  const double from = NN.OutRangeFrom, to = NN.OutRangeTo, span = to - from;
  buy->assign(vectors.size(), 0.0);
  sell->assign(vectors.size(), 0.0);
  double W = 0;
  // Every group adds its weight, with or without prediction, because the combined signals use them
  // all.
  for (const auto& g : Output) W += g.Weight;
  // An empty output range or weights summing to 0 decode to 0/0: no signal.
  const bool decodable = span != 0 && std::isfinite(span);
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!flags[i]) continue;
    std::vector<OutStruct>& recs = (*out)[i];
    if (!decodable) continue;
    double sb = 0, ss = 0;
    for (size_t k = 0; k < Output.size(); ++k) {
      const OutputStruct& g = Output[k];
      OutStruct& r = recs[k];
      // Undoes AppendTargets: with a range of -1 to 1, an output of 0 decodes to a buy signal of
      // -0.5 and a sell signal of 0.5. Nothing is clamped, so outputs beyond the range give
      // signals beyond theirs.
      r.B_Signal = (r.NB_Signal - from) / span - 1;
      r.S_Signal = (r.NS_Signal - from) / span;
      if (g.Prediction) {
        if (!HasCurves(g)) {
          LOG("ОШИБКА!!! {}", "Invalid data");
          return zentrova::Status::InvalidArgument("Invalid data");
        }
        std::vector<double> c =
            NormalizationBezier4DotInv({(r.NB_Price - from) * 2 / span - 1, (r.NS_Price - from) * 2 / span - 1},
                                       g.P_Px, g.P_Py);
        std::vector<double> t = NormalizationBezier4DotInv({(r.NB_Time - from) / span, (r.NS_Time - from) / span},
                                                           g.T_Px, g.T_Py);
        if (c.size() != 2 || t.size() != 2) {
          LOG("ОШИБКА!!! {}", "Invalid data");
          return zentrova::Status::InvalidArgument("Invalid data");
        }
        // The curve result is relative to this same candle, so vectors and candles must be in
        // matching order.
        r.B_Price = RelativeChangeInv(c[0], candles[i].LowPrice);
        r.S_Price = RelativeChangeInv(c[1], candles[i].HighPrice);
        r.B_Time = t[0] * g.T_AbsMax;
        r.S_Time = t[1] * g.T_AbsMax;
      }
      // Raw outputs are averaged and decoded once at the end; as decoding is linear, this equals
      // the weighted mean of the decoded signals. Weights 1 and 3 with buy signals -1 and 0 give
      // -0.25.
      sb += g.Weight * r.NB_Signal;
      ss += g.Weight * r.NS_Signal;
    }
    // The groups' records are already decoded here; only the combined signals stay 0.
    if (W == 0 || !std::isfinite(W)) continue;
    const double b = (sb / W - from) / span - 1, s = (ss / W - from) / span;
    (*buy)[i] = std::isfinite(b) ? b : 0;
    (*sell)[i] = std::isfinite(s) ? s : 0;
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::OutDecode(const std::vector<double>& vector, const BDPriceStruct& candle, double* buy, double* sell,
                              std::vector<OutStruct>* out) const {
  std::vector<double> b, s;
  std::vector<std::vector<OutStruct>> recs;
  zentrova::Status st = OutDecodeS({vector}, {true}, {candle}, &b, &s, &recs);
  *buy = st.ok() ? b[0] : 0;
  *sell = st.ok() ? s[0] : 0;
  *out = st.ok() ? std::move(recs[0]) : std::vector<OutStruct>();
  return st;
}

// Each group with prediction adds four numbers per side: time and price of the candle, then time
// and price of the target. The records must already be decoded, as B_Price and B_Time are read,
// not their network-scale forms.
void NNSetStruct::OutToPrediction(const std::vector<OutStruct>& records, const BDPriceStruct& candle,
                                  std::vector<double>* buy, std::vector<double>* sell) const {
  buy->clear();
  sell->clear();
  const double t = static_cast<double>(int64_t(candle.OpenTime));
  for (size_t k = 0; k < Output.size() && k < records.size(); ++k) {
    if (!Output[k].Prediction) continue;
    const OutStruct& r = records[k];
    // B_Time counts candles, and each one adds 60000 to OpenTime: a target 5 candles ahead lies
    // 300000 later.
    buy->insert(buy->end(), {t, candle.LowPrice, t + r.B_Time * 60000, r.B_Price});
    sell->insert(sell->end(), {t, candle.HighPrice, t + r.S_Time * 60000, r.S_Price});
  }
}

}  // namespace zentrova
