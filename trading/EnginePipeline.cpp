// The signal pipeline: every changed candle through every NN set of the bot, the weighted vote,
// the signal series, and on a signal the trade step.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "app/Clock.h"
#include "app/Log.h"
#include "exchange/PriceHub.h"
#include "trading/Engine.h"

namespace zentrova {

void WaitAfterSignal();

double ConvertRangeNumber(double x, double a, double b, double c, double d) { return c + (d - c) * (x - a) / (b - a); }

double BotStruct::OutTrigger(double x, const NNSetStruct& set) const {
  const double from = set.OutRangeFrom, to = set.OutRangeTo;
  const double mid = 0.5 * (from + to);
  const double tb = set.TriggerBuy, ts = set.TriggerSale;
  if (x < mid) {
    if (tb == mid) return from;
    return from + (mid - from) * (x - tb) / (mid - tb);
  }
  if (x > mid) {
    if (ts == mid) return to;
    return mid + (to - mid) * (x - mid) / (ts - mid);
  }
  return 0;
}

void ClampedVote(const std::vector<BotVote>& votes, double* B, double* S) {
  double b = 0, s = 0, lo = 0, hi = 0;
  for (const BotVote& v : votes) {
    b += v.w * v.e;
    s += v.w * v.h;
    lo = v.From;
    hi = v.To;
  }
  *B = std::min(std::max(b, lo), hi);
  *S = std::min(std::max(s, lo), hi);
}

namespace {

std::atomic<size_t> g_signal_text{kBotSignalText};

// Drops the oldest entries beyond keep.
template <typename T>
void KeepNewest(std::vector<T>* v, size_t keep) {
  if (v->size() > keep) v->erase(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(v->size() - keep));
}

void PutPoint(std::vector<DTStruct>* series, double v, int64_t t, bool append, size_t keep) {
  if (append || series->empty()) {
    series->push_back({v, t});
    KeepNewest(series, keep);
  } else {
    series->back() = {v, t};
  }
}

}  // namespace

size_t BotSignalPointsKept(size_t sets, size_t pred, size_t text) {
  // Stored text of a point {"D":-0.12345678901234566,"T":1700000000000} and of a prediction
  // number, with room for separators.
  constexpr size_t kPointText = 48, kNumberText = 26;
  const size_t candle = (2 * sets + 2) * kPointText + pred * kNumberText + 8;
  return std::clamp<size_t>(text / candle, 1, kBotMaxPoints);
}

void SetBotSignalText(size_t bytes) { g_signal_text = bytes; }

void BotStruct::NewPriceHandling(bool newCandle) {
  if (newCandle) Save();
  size_t keep = 0;
  {
    ReaderLock lock(m);
    const size_t pred = (Prediction_B.empty() ? 0 : Prediction_B.back().size()) +
                        (Prediction_S.empty() ? 0 : Prediction_S.back().size());
    keep = BotSignalPointsKept(std::max({NNSet.size(), Out_B.size(), Out_S.size()}), pred, g_signal_text);
  }
  std::vector<BotVote> votes;
  std::vector<double> PB, PS;
  for (auto& [name, set] : NNSet) {
    std::vector<double> in;
    {
      ReaderLock hub(PriceHub.m);
      const std::vector<BDPriceStruct>* series = nullptr;
      Status st = PriceHub.ReferencePrice(Symbol, &series);
      if (!st.ok()) {
        LOG("ОШИБКА!!!    {} ", st.message());
        return;
      }
      st = set.GetInFromPrice(*series, static_cast<int64_t>(series->size()) - 1, Symbol, &in);
      if (!st.ok()) {
        LOG("ОШИБКА!!! {}", st.message());
        return;
      }
    }
    std::vector<double> out;
    Status st = set.NN.Forward(in, set.ConvertIn_Fixed_to_Time(in), &out);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return;
    }
    // A value that is not finite would end every later save of the record: it stops here.
    for (double v : out)
      if (!std::isfinite(v)) {
        LOG("ОШИБКА!!! Выход НС {} не является конечным числом. Сигнал не учитывается.", name);
        Attention(kAttentionNotFinite);
        return;
      }
    double b = 0, s = 0;
    std::vector<OutStruct> records;
    st = set.OutDecode(out, CurrentBDPrice, &b, &s, &records);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return;
    }
    const double xB = ConvertRangeNumber(b, -1, 0, set.OutRangeFrom, 0);
    const double xS = ConvertRangeNumber(s, 0, 1, 0, set.OutRangeTo);
    const double e = OutTrigger(xB, set);
    const double h = OutTrigger(xS, set);
    auto wi = NNWeight.find(name);
    const double w = wi == NNWeight.end() ? 0 : wi->second;
    if (!std::isfinite(e) || !std::isfinite(h) || !std::isfinite(w)) {
      LOG("ОШИБКА!!! Сигнал или вес НС {} не является конечным числом (сигнал {} {}, вес {}). Сигнал не учитывается.",
          name, e, h, w);
      Attention(kAttentionNotFinite);
      return;
    }
    std::vector<double> pb, ps;
    set.OutToPrediction(records, CurrentBDPrice, &pb, &ps);
    PB.insert(PB.end(), pb.begin(), pb.end());
    PS.insert(PS.end(), ps.begin(), ps.end());
    {
      WriterLock lock(m);
      auto& ob = Out_B[name];
      auto& os = Out_S[name];
      const bool append = newCandle || ob.empty();
      PutPoint(&ob, e, CurrentTime, append, keep);
      PutPoint(&os, h, CurrentTime, append, keep);
    }
    votes.push_back({e, h, w, set.OutRangeFrom, set.OutRangeTo});
  }
  {
    WriterLock lock(m);
    if (!PB.empty() && !PS.empty()) {
      if (newCandle || Prediction_B.empty()) {
        Prediction_B.push_back(PB);
        Prediction_S.push_back(PS);
        KeepNewest(&Prediction_B, keep);
        KeepNewest(&Prediction_S, keep);
      } else {
        Prediction_B.back() = PB;
        if (Prediction_S.empty())
          Prediction_S.push_back(PS);
        else
          Prediction_S.back() = PS;
      }
    }
  }
  double B = 0, S = 0;
  ClampedVote(votes, &B, &S);
  {
    WriterLock lock(m);
    const bool append = newCandle || OutSum_B.empty();
    PutPoint(&OutSum_B, B, CurrentTime, append, keep);
    PutPoint(&OutSum_S, S, CurrentTime, append, keep);
  }
  SendBotInfo("NNOut");
  const bool signal = B <= -100 || S >= 100;
  if (StatusCreateOrder) {
    if (B <= -100) {
      LOG("Сигнал: ПОКУПКА. Цена {:.3f}, Время {}", CurrentPrice, UnixToTime(CurrentTimestamp()));
      if (Price_MaxBuy == 0 || !Order.empty() || Price_MaxBuy >= CurrentPrice) {
        Trade("BUY");
        Save();
        SendBotInfo("Trade");
      } else {
        LOG("Ограничение для первой сделки. Текущая цена {:.3f} выше максимальной цена покупки {:.3f}", CurrentPrice,
            Price_MaxBuy);
      }
    }
    if (S >= 100) {
      LOG("Сигнал: ПРОДАЖА. Цена {:.3f}, Время {}", CurrentPrice, UnixToTime(CurrentTimestamp()));
      if (Price_MinSell == 0 || !Order.empty() || Price_MinSell <= CurrentPrice) {
        Trade("SELL");
        Save();
        SendBotInfo("Trade");
      } else {
        LOG("Ограничение для первой сделки. Текущая цена {:.3f} ниже минимальной цены продажи {:.3f}", CurrentPrice,
            Price_MinSell);
      }
    }
  } else if (signal) {
    LOG("Сигнал сделки. Отмена (тестовый режим). Цена {:.3f}, Время {}", CurrentPrice,
        UnixToTime(CurrentTimestamp()));
  }
  if (signal) WaitAfterSignal();
}

}  // namespace zentrova
