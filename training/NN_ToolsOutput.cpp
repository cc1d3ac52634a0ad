// Targets of the output groups cut from hindsight, and the decoding of network outputs.

#include <algorithm>
#include <cmath>

#include "app/Log.h"
#include "training/NN.h"
#include "training/NN_Normalization.h"
#include "training/NN_Tools.h"

namespace zentrova {

namespace {

constexpr double kFee = 0.001;
constexpr double kFee2 = 0.998001;  // 0.999², a purchase and a sale

// NaN (an empty band, 0/0) is no signal.
double Clamp(double x, double lo, double hi) {
  if (std::isnan(x)) return 0;
  return std::min(std::max(x, lo), hi);
}

bool HasCurves(const OutputStruct& o) {
  return o.P_Px.size() == 4 && o.P_Py.size() == 4 && o.T_Px.size() == 4 && o.T_Py.size() == 4;
}

}  // namespace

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
  for (int64_t i = 1; i <= np - 4; ++i) {
    const double lo = std::min(points[i - 1], points[i]);
    const double hi = std::max(points[i - 1], points[i]);
    double pmin;
    st = GetPmin(hi, kFee, StopSale, &pmin);
    if (!st.ok()) {
      LOG("ОШИБКА!!! err = {}", st.message());
      return st;
    }
    const double buyTop = lo * (1 + StopBuy) / kFee2;
    for (int64_t j = index[i - 1]; j <= index[i]; ++j) {
      OutStruct& r = (*out)[static_cast<size_t>(j)];
      const BDPriceStruct& c = candles[static_cast<size_t>(j)];
      r.Valid = true;
      if (c.HighPrice > pmin)
        r.S_Signal = Clamp(std::pow(std::max(0.0, (c.HighPrice - pmin) / (hi - pmin)), power), 0, 1);
      if (buyTop > c.LowPrice) {
        const double x = std::min((c.LowPrice - lo) / (buyTop - lo) - 1, 0.0);
        r.B_Signal = Clamp(-std::pow(-x, power), -1, 0);
      }
    }
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::PredictionFromSignal(const std::vector<BDPriceStruct>& candles, std::vector<OutStruct>* out) const {
  std::vector<OutStruct>& r = *out;
  const int64_t n = static_cast<int64_t>(std::min(candles.size(), r.size()));
  // Whether candle i's buy (sell) side got a target: a full-buy candle copies its newer
  // neighbour's, and one whose neighbour has none gets none (no price to point to).
  std::vector<char> buyOk(static_cast<size_t>(n) + 1, 0), sellOk(static_cast<size_t>(n) + 1, 0);
  bool seenBuy = false, seenSale = false;
  int64_t buyI = 0, saleI = 0;
  double buyLow = 0, saleHigh = 0;
  for (int64_t i = n - 1; i >= 0; --i) {
    OutStruct& o = r[static_cast<size_t>(i)];
    if (!o.Valid) continue;
    const BDPriceStruct& c = candles[static_cast<size_t>(i)];
    const bool fullBuy = o.B_Signal < -0.9999, fullSale = o.S_Signal > 0.9999;
    if (fullBuy) seenBuy = true, buyI = i, buyLow = c.LowPrice;
    if (fullSale) seenSale = true, saleI = i, saleHigh = c.HighPrice;

    bool ok = true;
    if (!seenBuy) {
      ok = false;
    } else if (!fullBuy) {
      o.B_Price = buyLow;
      o.B_Time = static_cast<double>(buyI - i);
      buyOk[static_cast<size_t>(i)] = 1;
    } else if (buyOk[static_cast<size_t>(i) + 1]) {
      const OutStruct& next = r[static_cast<size_t>(i) + 1];
      o.B_Price = next.B_Price;
      o.B_Time = next.B_Time + 1;
      buyOk[static_cast<size_t>(i)] = 1;
    } else {
      ok = false;
    }
    if (!seenSale) {
      o.Valid = false;
      continue;
    }
    if (!fullSale) {
      o.S_Price = saleHigh;
      o.S_Time = static_cast<double>(saleI - i);
      sellOk[static_cast<size_t>(i)] = 1;
    } else if (sellOk[static_cast<size_t>(i) + 1]) {
      const OutStruct& next = r[static_cast<size_t>(i) + 1];
      o.S_Price = next.S_Price;
      o.S_Time = next.S_Time + 1;
      sellOk[static_cast<size_t>(i)] = 1;
    } else {
      ok = false;
    }
    o.Valid = ok;
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::PreOutput(const std::vector<BDPriceStruct>& candles, size_t k, std::vector<OutStruct>* out) const {
  if (k >= Output.size()) return zentrova::Status::InvalidArgument("Invalid data");
  const OutputStruct& g = Output[k];
  zentrova::Status st = SignalGenerator(candles, g.Gap, g.StopBuy, g.StopSale, g.InversePower, out);
  if (!st.ok() || !g.Prediction) return st;
  (void)PredictionFromSignal(candles, out);
  for (size_t i = 0; i < out->size(); ++i) {
    OutStruct& o = (*out)[i];
    if (!o.Valid) continue;
    o.NB_Price = RelativeChange(candles[i].LowPrice, o.B_Price);
    o.NS_Price = RelativeChange(candles[i].HighPrice, o.S_Price);
    o.NB_Time = o.B_Time / g.T_AbsMax;
    o.NS_Time = o.S_Time / g.T_AbsMax;
    // A zero price or a zero time scale gives no target rather than an infinity or a NaN.
    if (!std::isfinite(o.NB_Price) || !std::isfinite(o.NS_Price) || !std::isfinite(o.NB_Time) ||
        !std::isfinite(o.NS_Time))
      o.Valid = false;
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::GeneratorMultiOutput(const std::vector<BDPriceStruct>& candles,
                                         std::vector<std::vector<OutStruct>>* out,
                                         std::vector<std::vector<double>>* targets, std::vector<bool>* valid) const {
  return GeneratorMultiOutputRange(candles, 0, static_cast<int64_t>(candles.size()) - 1, out, targets, valid);
}

Status NNSetStruct::GeneratorMultiOutputRange(const std::vector<BDPriceStruct>& candles, int64_t a, int64_t b,
                                              std::vector<std::vector<OutStruct>>* out,
                                              std::vector<std::vector<double>>* targets,
                                              std::vector<bool>* valid) const {
  const size_t lo = static_cast<size_t>(std::max<int64_t>(a, 0));
  const size_t end = static_cast<size_t>(std::clamp<int64_t>(b + 1, 0, static_cast<int64_t>(candles.size())));
  const size_t n = end > lo ? end - lo : 0;
  if (out) out->assign(n, std::vector<OutStruct>(Output.size()));
  targets->assign(n, {});
  valid->assign(n, true);
  const double from = NN.OutRangeFrom, to = NN.OutRangeTo;
  std::vector<OutStruct> recs;
  std::vector<double> x(2);
  for (size_t k = 0; k < Output.size(); ++k) {
    const OutputStruct& g = Output[k];
    if (g.Prediction && !HasCurves(g)) {
      LOG("ОШИБКА!!! {}", "Invalid data");
      return zentrova::Status::InvalidArgument("Invalid data");
    }
    zentrova::Status st = PreOutput(candles, k, &recs);
    if (!st.ok()) return st;
    for (size_t i = 0; i < n; ++i) {
      const OutStruct& r = recs[lo + i];
      if (!r.Valid) {
        (*valid)[i] = false;
        continue;
      }
      if (out) (*out)[i][k] = r;
      std::vector<double>& t = (*targets)[i];
      t.push_back(from + (r.B_Signal + 1) * (to - from));
      t.push_back(from + r.S_Signal * (to - from));
      if (g.Prediction) {
        x[0] = r.NB_Price;
        x[1] = r.NS_Price;
        std::vector<double> p = NormalizationBezier4Dot(x, g.P_Px, g.P_Py);
        x[0] = r.NB_Time;
        x[1] = r.NS_Time;
        std::vector<double> tm = NormalizationBezier4Dot(x, g.T_Px, g.T_Py);
        if (p.size() != 2 || tm.size() != 2) {
          LOG("ОШИБКА!!! {}", "Invalid data");
          return zentrova::Status::InvalidArgument("Invalid data");
        }
        for (double y : p) t.push_back(from + (to - from) * (y + 1) * 0.5);
        for (double y : tm) t.push_back(from + (to - from) * y);
      }
    }
  }
  return zentrova::Status::OK();
}

Status NNSetStruct::OutSeparateS(const std::vector<std::vector<double>>& vectors, const std::vector<bool>& flags,
                                 std::vector<std::vector<OutStruct>>* out) const {
  out->assign(vectors.size(), {});
  size_t need = 0;
  for (const auto& g : Output) need += g.Prediction ? 6 : 2;
  for (size_t i = 0; i < vectors.size(); ++i) {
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
        r.B_Price = RelativeChangeInv(c[0], candles[i].LowPrice);
        r.S_Price = RelativeChangeInv(c[1], candles[i].HighPrice);
        r.B_Time = t[0] * g.T_AbsMax;
        r.S_Time = t[1] * g.T_AbsMax;
      }
      sb += g.Weight * r.NB_Signal;
      ss += g.Weight * r.NS_Signal;
    }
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

void NNSetStruct::OutToPrediction(const std::vector<OutStruct>& records, const BDPriceStruct& candle,
                                  std::vector<double>* buy, std::vector<double>* sell) const {
  buy->clear();
  sell->clear();
  const double t = static_cast<double>(int64_t(candle.OpenTime));
  for (size_t k = 0; k < Output.size() && k < records.size(); ++k) {
    if (!Output[k].Prediction) continue;
    const OutStruct& r = records[k];
    buy->insert(buy->end(), {t, candle.LowPrice, t + r.B_Time * 60000, r.B_Price});
    sell->insert(sell->end(), {t, candle.HighPrice, t + r.S_Time * 60000, r.S_Price});
  }
}

}  // namespace zentrova
