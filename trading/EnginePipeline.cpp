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
#include "trading/EngineInternal.h"

namespace zentrova {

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

namespace {

// The candles of signal points the record keeps for its sets and its last prediction.
size_t SignalPointsToKeep(const BotStruct& b) {
  ReaderLock lock(b.m);
  const size_t pred = (b.Prediction_B.empty() ? 0 : b.Prediction_B.back().size()) +
                      (b.Prediction_S.empty() ? 0 : b.Prediction_S.back().size());
  return BotSignalPointsKept(std::max({b.NNSet.size(), b.Out_B.size(), b.Out_S.size()}), pred, g_signal_text);
}

// The set's network output for the newest candle of the pair; false (logged) without one, or
// when a value of it is not finite.
bool RunSetOnNewest(BotStruct& b, const std::string& name, NNSetStruct& set, std::vector<double>* out) {
  std::vector<double> in;
  {
    ReaderLock hub(PriceHub.m);
    const std::vector<BDPriceStruct>* series = nullptr;
    Status st = PriceHub.ReferencePrice(b.Symbol, &series);
    if (!st.ok()) {
      LOG("ОШИБКА!!!    {} ", st.message());
      return false;
    }
    st = set.GetInFromPrice(*series, static_cast<int64_t>(series->size()) - 1, b.Symbol, &in);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return false;
    }
  }
  Status st = set.NN.Forward(in, set.ConvertIn_Fixed_to_Time(in), out);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return false;
  }
  // A value that is not finite would end every later save of the record: it stops here.
  for (double v : *out)
    if (!std::isfinite(v)) {
      LOG("ОШИБКА!!! Выход НС {} не является конечным числом. Сигнал не учитывается.", name);
      b.Attention(kAttentionNotFinite);
      return false;
    }
  return true;
}

// One set's vote on the newest candle: its signal points go to the series, its prediction
// numbers are appended to PB and PS. False (logged) when the set gives no usable vote.
bool SetVote(BotStruct& b, const std::string& name, NNSetStruct& set, bool newCandle, size_t keep, BotVote* vote,
             std::vector<double>* PB, std::vector<double>* PS) {
  std::vector<double> out;
  if (!RunSetOnNewest(b, name, set, &out)) return false;
  double buy = 0, sell = 0;
  std::vector<OutStruct> records;
  Status st = set.OutDecode(out, b.CurrentBDPrice, &buy, &sell, &records);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return false;
  }
  const double xB = ConvertRangeNumber(buy, -1, 0, set.OutRangeFrom, 0);
  const double xS = ConvertRangeNumber(sell, 0, 1, 0, set.OutRangeTo);
  const double e = b.OutTrigger(xB, set);
  const double h = b.OutTrigger(xS, set);
  auto wi = b.NNWeight.find(name);
  const double w = wi == b.NNWeight.end() ? 0 : wi->second;
  if (!std::isfinite(e) || !std::isfinite(h) || !std::isfinite(w)) {
    LOG("ОШИБКА!!! Сигнал или вес НС {} не является конечным числом (сигнал {} {}, вес {}). Сигнал не учитывается.",
        name, e, h, w);
    b.Attention(kAttentionNotFinite);
    return false;
  }
  std::vector<double> pb, ps;
  set.OutToPrediction(records, b.CurrentBDPrice, &pb, &ps);
  PB->insert(PB->end(), pb.begin(), pb.end());
  PS->insert(PS->end(), ps.begin(), ps.end());
  {
    WriterLock lock(b.m);
    auto& ob = b.Out_B[name];
    auto& os = b.Out_S[name];
    const bool append = newCandle || ob.empty();
    PutPoint(&ob, e, b.CurrentTime, append, keep);
    PutPoint(&os, h, b.CurrentTime, append, keep);
  }
  *vote = {e, h, w, set.OutRangeFrom, set.OutRangeTo};
  return true;
}

// The candle's prediction numbers of all sets: a new entry for a new candle, else in place of
// the last.
void PutPrediction(BotStruct& b, const std::vector<double>& PB, const std::vector<double>& PS, bool newCandle,
                   size_t keep) {
  WriterLock lock(b.m);
  if (PB.empty() || PS.empty()) return;
  if (newCandle || b.Prediction_B.empty()) {
    b.Prediction_B.push_back(PB);
    b.Prediction_S.push_back(PS);
    KeepNewest(&b.Prediction_B, keep);
    KeepNewest(&b.Prediction_S, keep);
  } else {
    b.Prediction_B.back() = PB;
    if (b.Prediction_S.empty())
      b.Prediction_S.push_back(PS);
    else
      b.Prediction_S.back() = PS;
  }
}

// The trade step of one side, the record stored after it and the page told.
void TradeAndReport(BotStruct& b, const std::string& side) {
  b.Trade(side);
  b.Save();
  b.SendBotInfo("Trade");
}

// The trade step of a buy (B <= -100) or sell (S >= 100) signal, within the first trade's price
// limits; a session in test mode only logs it.
void ActOnSignal(BotStruct& b, double B, double S) {
  const bool signal = B <= -100 || S >= 100;
  if (!b.StatusCreateOrder) {
    if (signal)
      LOG("Сигнал сделки. Отмена (тестовый режим). Цена {:.3f}, Время {}", b.CurrentPrice,
          UnixToTime(CurrentTimestamp()));
    return;
  }
  if (B <= -100) {
    LOG("Сигнал: ПОКУПКА. Цена {:.3f}, Время {}", b.CurrentPrice, UnixToTime(CurrentTimestamp()));
    if (b.Price_MaxBuy == 0 || !b.Order.empty() || b.Price_MaxBuy >= b.CurrentPrice) {
      TradeAndReport(b, "BUY");
    } else {
      LOG("Ограничение для первой сделки. Текущая цена {:.3f} выше максимальной цена покупки {:.3f}", b.CurrentPrice,
          b.Price_MaxBuy);
    }
  }
  if (S >= 100) {
    LOG("Сигнал: ПРОДАЖА. Цена {:.3f}, Время {}", b.CurrentPrice, UnixToTime(CurrentTimestamp()));
    if (b.Price_MinSell == 0 || !b.Order.empty() || b.Price_MinSell <= b.CurrentPrice) {
      TradeAndReport(b, "SELL");
    } else {
      LOG("Ограничение для первой сделки. Текущая цена {:.3f} ниже минимальной цены продажи {:.3f}", b.CurrentPrice,
          b.Price_MinSell);
    }
  }
}

}  // namespace

namespace {

// Whether the pair's series can be fed to the sets: one that misses minutes would stretch every
// input window across the hole, so the bot waits for it to be filled, and says so.
bool SeriesWhole(BotStruct& b) {
  SeriesHole hole;
  bool whole;
  {
    ReaderLock hub(PriceHub.m);
    whole = PriceHub.WholeLocked(b.Symbol, &hole);
  }
  const auto held = std::find(b.AttentionCode.begin(), b.AttentionCode.end(), kAttentionHistoryHole);
  if (whole) {
    if (held != b.AttentionCode.end()) {
      b.AttentionCode.erase(held);
      LOG("   История свеч {} снова полная: сигнал считается.", b.Symbol);
    }
    return true;
  }
  if (held == b.AttentionCode.end()) {
    LOG("Ожидание: в истории свеч {} пропуск после {} ({}): сигнал не считается, пока пропуск не заполнен.",
        b.Symbol, UnixToTime(hole.until), hole.cause);
    b.Attention(kAttentionHistoryHole);
    b.Save();
    b.SendBotInfo("Full");
  }
  return false;
}

}  // namespace

void BotStruct::NewPriceHandling(bool newCandle) {
  if (newCandle) Save();
  if (!SeriesWhole(*this)) return;
  const size_t keep = SignalPointsToKeep(*this);
  std::vector<BotVote> votes;
  std::vector<double> PB, PS;
  for (auto& [name, set] : NNSet) {
    BotVote vote;
    if (!SetVote(*this, name, set, newCandle, keep, &vote, &PB, &PS)) return;
    votes.push_back(vote);
  }
  PutPrediction(*this, PB, PS, newCandle, keep);
  double B = 0, S = 0;
  ClampedVote(votes, &B, &S);
  {
    WriterLock lock(m);
    const bool append = newCandle || OutSum_B.empty();
    PutPoint(&OutSum_B, B, CurrentTime, append, keep);
    PutPoint(&OutSum_S, S, CurrentTime, append, keep);
  }
  SendBotInfo("NNOut");
  ActOnSignal(*this, B, S);
  if (B <= -100 || S >= 100) WaitAfterSignal();
}

}  // namespace zentrova
