// Order tracking and the wallet: fills booked with the fee, refunds with their cost, pending
// orders adopted or dropped, and the reconciliation against the account.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/Clock.h"
#include "app/Log.h"
#include "exchange/Account.h"
#include "exchange/Account_Pack.h"
#include "exchange/LPublic.h"
#include "trading/Engine.h"
#include "trading/EngineInternal.h"

namespace zentrova {

void BookPlacement(BotStruct& b, const BotPendingStruct& p, int64_t id, int64_t time, BotOrderState state) {
  const Books w = BooksOf(b, p.Side == "BUY");
  const double give = p.GiveBalanceFull, cost = p.GiveBalanceFullCost;
  // The order takes its amount out of the free holding together with the same share of its cost.
  w.giveCurrent -= give;
  LOG("   Списываем залог: {:f}, Получаем баланс на кошельке {:f} [{}]", give, w.giveCurrent, w.giveUnit);
  LOG("   Уменьшилась и стоимость кошелька: Была {:f} [{}]", w.giveCost, w.takeUnit);
  w.giveCost -= cost;
  LOG("   Уменьшилась и стоимость кошелька: Стала {:f} [{}]", w.giveCost, w.takeUnit);
  w.giveInOrder += give;
  LOG("   Баланс, который сейчас находиться в ордере (недоступен) {:f} [{}]", w.giveInOrder, w.giveUnit);
  BotOrderStruct o;
  o.Closed = false;
  o.ID = id;
  o.Time = time;
  o.Side = p.Side;
  o.Price = p.Price;
  o.Status = state;
  o.KCommission = p.KCommission;
  o.GiveBalanceFull = p.GiveBalanceFull;
  o.TakeBalanceFull = p.TakeBalanceFull;
  o.GiveBalanceFullCost = p.GiveBalanceFullCost;
  o.ClientID = p.ClientID;
  b.Order.push_back(o);
  LOG("   Добавлен новый ордер, в список ордеров текущей торговой сессии.");
}

bool OrderReplyIsOurs(const BotStruct& b, const OrderIdStruct& q, const std::string& clientId, const std::string& side) {
  return q.Symbol == b.Symbol && q.Side == side && q.ClientOrderID == clientId && q.OrderID > 0;
}

// A reply naming id for clientId contradicts an order of another client id that holds id
// confirmed by a query, or one without a client id that is still open (it has no other way to
// be found). An ID no query has confirmed is only what a placement reply or a lookup said: it
// yields to the order a reply names it for (see ReleaseUnconfirmedId).
bool IdHeldForAnother(const BotStruct& b, int64_t id, const std::string& clientId) {
  for (const auto& o : b.Order) {
    if (o.ID != id || (!o.ClientID.empty() && o.ClientID == clientId)) continue;
    if (o.IDConfirmed || (o.ClientID.empty() && !o.Closed)) return true;
  }
  return false;
}

// id is now clientId's: an order of another client id that held it unconfirmed (from a
// placement reply or a lookup that named the wrong order) keeps no ID, so that no two orders
// are booked under one. An open one is then asked for by its client id.
void ReleaseUnconfirmedId(BotStruct& b, int64_t id, const std::string& clientId) {
  for (auto& o : b.Order) {
    if (o.ID != id || o.IDConfirmed || (!o.ClientID.empty() && o.ClientID == clientId)) continue;
    if (o.ClientID.empty() && !o.Closed) continue;  // IdHeldForAnother keeps it
    if (o.Closed) {
      LOG("   ID {} закрытого ордера {} биржей не подтвержден и теперь принадлежит ордеру {}: снимаем его.", id,
          LogBodyText(o.ClientID), clientId);
    } else {
      LOG("   ID {} открытого ордера {} биржей не подтвержден и теперь принадлежит ордеру {}: снимаем его, ордер "
          "найдем по клиентскому ID.",
          id, LogBodyText(o.ClientID), clientId);
    }
    o.ID = 0;
    o.AnswersRefused = o.AnswersNotFound = o.LookupsNotFound = 0;
  }
}

namespace {

std::atomic<int64_t> gPendingSettleMs{kPendingSettleMs};

// True once a request signed before the first lookup of p can no longer be accepted. The order
// was signed before that moment: in this process before its send returned, in a process that
// died before this one loaded it. The monotonic clock of the signing clock: a
// re-synchronisation of the exchange time must not shorten the wait.
bool PastItsWindow(BotPendingStruct& p) {
  const auto now = SignedClock().source().MonotonicNow();
  if (!p.Asked) {
    p.Asked = true;
    p.FirstAsked = now;
  }
  return now - p.FirstAsked >= std::chrono::milliseconds(gPendingSettleMs.load());
}

// The answers by ID met in a row for an open order: replies that could not be booked, and
// answers that the exchange does not know the order. A bookable reply clears both.
int CountRefused(BotOrderStruct& o) {
  o.AnswersNotFound = 0;
  return ++o.AnswersRefused;
}

int CountNotFound(BotOrderStruct& o) {
  o.AnswersRefused = 0;
  return ++o.AnswersNotFound;
}

void ClearAnswers(BotOrderStruct& o) {
  o.AnswersRefused = o.AnswersNotFound = o.LookupsNotFound = o.LookupsUnsettled = 0;
}

enum class PendingFate { kKept, kAdopted, kDropped };

// One lookup of a pending order by its client id. endedAtPlacement: its placement reply said
// that it ended with nothing executed; a lookup that says the same drops it.
PendingFate LookUpPending(BotStruct& b, BotPendingStruct& p, bool endedAtPlacement) {
  OrderIdStruct q;
  bool notFound = false;
  Status st = GetOrderByClientId(b.Symbol, p.ClientID, &q, &notFound);
  if (!st.ok()) {
    LOG("   Не удалось проверить отправленный ордер {}. Проверим в следующий раз.", p.ClientID);
    return PendingFate::kKept;
  }
  if (notFound) {
    // A request still on its way may arrive after this answer: only once its time window
    // has passed can the exchange no longer take it.
    if (!PastItsWindow(p)) {
      LOG("   Отправленный ордер {} на бирже пока не найден. Проверим в следующий раз.", p.ClientID);
      return PendingFate::kKept;
    }
    LOG("   Отправленный ордер {} на бирже отсутствует: снимаем его с учета.", p.ClientID);
    return PendingFate::kDropped;
  }
  if (!OrderReplyIsOurs(b, q, p.ClientID, p.Side)) {
    LOG("   Ответ биржи по отправленному ордеру {} относится к другому ордеру (ID {}, {}, {}, {}): не учитываем. "
        "Проверим в следующий раз.",
        p.ClientID, q.OrderID, LogBodyText(q.ClientOrderID), LogBodyText(q.Side), LogBodyText(q.Symbol));
    return PendingFate::kKept;
  }
  for (const auto& o : b.Order)
    if (o.ID == q.OrderID && !o.ClientID.empty() && o.ClientID == p.ClientID) return PendingFate::kDropped;
  if (IdHeldForAnother(b, q.OrderID, p.ClientID)) {
    // Another order holds that ID: one of the two answers is wrong, and the order stays
    // pending until they agree.
    LOG("   Отправленный ордер {} (ID {}): этот ID учтен за другим ордером. Проверим в следующий раз.", p.ClientID,
        q.OrderID);
    return PendingFate::kKept;
  }
  if (endedAtPlacement) {
    const OrderPolledBot r = q.WrapperBot();
    if (r.Error.ok() && r.State == kStateEnded && r.ExecutedQuantity == 0 && r.CummulativeQuoteQuantity == 0) {
      LOG("   Отправленный ордер {} (ID {}) закрыт биржей без исполнения: снимаем его с учета.", p.ClientID,
          q.OrderID);
      return PendingFate::kDropped;
    }
  }
  LOG("   Отправленный ордер {} найден на бирже (ID {}): принимаем его к учету.", p.ClientID, q.OrderID);
  ReleaseUnconfirmedId(b, q.OrderID, p.ClientID);
  // Booked as working: the order check that follows books its fills and closes it.
  BookPlacement(b, p, q.OrderID, q.Time, kStateWorking);
  return PendingFate::kAdopted;
}

}  // namespace

void SetPendingSettleMs(int64_t ms) { gPendingSettleMs.store(ms); }

void BotStruct::ResolvePending(bool endedAtPlacement) {
  std::vector<BotPendingStruct> keep;
  std::vector<BotPendingStruct> all = std::move(Pending);
  Pending.clear();
  for (BotPendingStruct& p : all) {
    if (LookUpPending(*this, p, endedAtPlacement) != PendingFate::kKept) continue;
    if (++p.Lookups >= kOrderAnswerTries) {
      LOG("   ВНИМАНИЕ! Отправленный ордер {} не удалось подтвердить на бирже ({} проверок подряд): новые ордера не "
          "создаются до ответа биржи.",
          p.ClientID, p.Lookups);
      Attention(kAttentionPendingUnresolved);
    }
    keep.push_back(std::move(p));
  }
  Pending = std::move(keep);
}

namespace {

double Amount(const std::map<std::string, double>& t, const std::string& asset) {
  auto it = t.find(asset);
  return it == t.end() ? 0 : it->second;
}

void Reconcile(const BotStruct& b) {
  LOG("  Сверяем локальный кошелек с балансом на бирже. ");
  AccountStruct acc;
  Status st = GetAccount(&acc);
  if (!st.ok()) {
    LOG("   Не удалось получить данные аккаунта для сверки: {}", st.message());
    return;
  }
  const AIStruct ai = acc.Wrapper();
  const double p = b.CurrentPrice;
  const std::string& Bn = b.B_Unit;
  const std::string& Qn = b.Q_Unit;
  const double Bs = b.B_AccountFree + b.B_AccountLocked, Qs = b.Q_AccountFree + b.Q_AccountLocked;
  const double startB = Qs / p + Bs, startQ = Qs + Bs * p;
  const double Bf = Amount(ai.BalancesFree, Bn), Bl = Amount(ai.BalancesLocked, Bn);
  const double Qf = Amount(ai.BalancesFree, Qn), Ql = Amount(ai.BalancesLocked, Qn);
  const double nowB = (Qf + Ql) / p + (Bf + Bl), nowQ = Qf + Ql + (Bf + Bl) * p;
  const double accB = nowB - startB, accQ = nowQ - startQ;
  const double wStartB = b.Q_Start / p + b.B_Start, wStartQ = b.B_Start * p + b.Q_Start;
  const double wNowB = (b.Q_Current + b.Q_InOrder) / p + b.B_Current + b.B_InOrder;
  const double wNowQ = b.Q_Current + b.Q_InOrder + (b.B_Current + b.B_InOrder) * p;
  const double botB = wNowB - wStartB, botQ = wNowQ - wStartQ;
  const double botBp = 100 * wNowB / wStartB - 100, botQp = 100 * wNowQ / wStartQ - 100;
  const double accBp = (wStartB + accB) * 100 / wStartB - 100, accQp = (wStartQ + accQ) * 100 / wStartQ - 100;
  LOG("   Из информации по аккаунту: ");
  LOG("      До начала торгов на аккаунте был доступный баланс       : {:f} [{}], {:f} [{}]", b.B_AccountFree, Bn,
      b.Q_AccountFree, Qn);
  LOG("      До начала торгов на аккаунте был заблокированный баланс : {:f} [{}], {:f} [{}]", b.B_AccountLocked, Bn,
      b.Q_AccountLocked, Qn);
  LOG("      До начала торгов на аккаунте был сумарный баланс для пары: {:f} [{}] или {:f} [{}]. По текущей цене {:f}",
      startB, Bn, startQ, Qn, p);
  LOG("      Сейчас на аккаунте баланс доступный баланс       : {:f} [{}], {:f} [{}]", Bf, Bn, Qf, Qn);
  LOG("      Сейчас на аккаунте баланс заблокированный баланс : {:f} [{}], {:f} [{}]", Bl, Bn, Ql, Qn);
  LOG("      Сейчас на аккаунте сумарный баланс для пары: {:f} [{}] или {:f} [{}]. По текущей цене {:f}", nowB, Bn,
      nowQ, Qn, p);
  LOG("      Итого из данных аккаунта: Прибыль текущей сессии = {:f} [{}] или {:f} [{}]", accB, Bn, accQ, Qn);
  LOG("   Из информации по кашельку робота: ");
  LOG("      Стартовый баланс робота: {:f} [{}], {:f} [{}]", b.B_Start, Bn, b.Q_Start, Qn);
  LOG("      Сейчас на кошельке баланс   доступный   : {:f} [{}], {:f} [{}]", b.B_Current, Bn, b.Q_Current, Qn);
  LOG("      Сейчас на кошельке баланс   в сделках   : {:f} [{}], {:f} [{}]", b.B_InOrder, Bn, b.Q_InOrder, Qn);
  LOG("      Сумарный стартовый баланс робота для пары: {:f} [{}] или {:f} [{}]. По текущей цене {:f}", wStartB, Bn,
      wStartQ, Qn, p);
  LOG("      Сумарный текущий   баланс робота для пары: {:f} [{}] или {:f} [{}]. По текущей цене {:f}", wNowB, Bn,
      wNowQ, Qn, p);
  LOG("      Итого из данных робота: Прибыль текущей сессии = {:f} [{}] или {:f} [{}]", botB, Bn, botQ, Qn);
  LOG("      Итого из данных робота: Прибыль текущей сессии = {:f}% для {} или {:f}% {}", botBp, Bn, botQp, Qn);
  LOG("      Итого из данных аккаунта: Прибыль текущей сессии = {:f}% для {} или {:f}% {}", accBp, Bn, accQp, Qn);
  auto compare = [](double acc, double bot, const std::string& name) {
    if (std::fabs(acc - bot) < 1e-8) {
      LOG("   Порядок! Теоретический и фактический баланс на аккаунте совпали [{}]", name);
    } else {
      LOG("   ВНИМАНИЕ! Теоретический и фактический баланс на аккаунте отличаются. Доход  {:f} (аккаунт)!= {:f} "
          "(робот) [{}]",
          acc, bot, name);
      LOG("             Отличия могут быть в следствиии совершения сторонних сделок (не роботом)");
    }
  };
  compare(accB, botB, Bn);
  compare(accQ, botQ, Qn);
}

}  // namespace

namespace {

// How a reply's cumulative figures stand against what the order could give and take.
enum class FillVerdict {
  kBook,         // within the order: booked
  kCannotBook,   // figures that carry no cost or go back: not booked, the order is checked again
  kBeyondOrder,  // more than the order could give or take: refused
  kOffMarket,    // priced further from the market than it could have traded: booked only once
                 // the exchange's trade list confirms it
};

// How far beyond the prices the bot knows (the order's limit, the last candle's range and
// close) a new fill's average price may lie and still be booked on the order reply's word. A
// LIMIT order trades at a better price than its own only when it meets the book as it is placed,
// at the market of that moment, which the last candle spans but for the move of a minute or
// two; a fill further out is not impossible (a sudden move), so it is not refused but checked
// against the trade list. The band is what a lying reply can shift a booked cost by.
constexpr double kFillBand = 0.02;

// The lowest and highest average price a new fill of the order may have without confirmation.
struct PriceBand {
  double low = 0;
  double high = 0;
};

PriceBand FillBandOf(const BotStruct& b, const BotOrderStruct& o) {
  double low = o.Price, high = o.Price;
  for (double p : {b.CurrentPrice, b.CurrentBDPrice.LowPrice, b.CurrentBDPrice.HighPrice})
    if (std::isfinite(p) && p > 0) low = std::min(low, p), high = std::max(high, p);
  return {low * (1 - kFillBand), high * (1 + kFillBand)};
}

// A figure of the exchange may stand above the order's own only by the noise of a double (the
// order's figures were read from the same decimal texts, or once computed as double products);
// a quote amount also by half a unit of its eighth decimal, to which the exchange rounds it.
bool AboveBase(double figure, double own) { return figure > own + 1e-12 * std::fabs(own); }
bool AboveQuote(double figure, double own) { return figure > own + 5e-9 + 1e-12 * std::fabs(own); }

// The reply's cumulative base quantity and quote amount against the order: the base never
// beyond the order's quantity, a BUY's quote never beyond what it holds, every new fill at the
// order's price or better (a BUY pays at most, a SELL gets at least, price × base) yet within
// the band of the market, quote moving only with base, a figure never below the booked one, and
// a filled order filled whole.
FillVerdict CheckFill(const BotOrderStruct& o, const PriceBand& band, BotOrderState state, double executed,
                      double cumQuote, std::string* why) {
  const bool buy = o.Side == "BUY";
  const double qty = buy ? o.TakeBalanceFull : o.GiveBalanceFull;
  const double base0 = buy ? o.TakeBalanceNow : o.GiveBalanceNow;
  const double quote0 = buy ? o.GiveBalanceNow : o.TakeBalanceNow;
  const double dBase = executed - base0, dQuote = cumQuote - quote0;
  // The exchange's figures have 8 decimals; the order's own are products of doubles.
  auto tol = [](double x) { return 1e-8 + 1e-9 * std::fabs(x); };
  if (AboveBase(executed, qty)) {
    *why = fmt::format("исполнено {} [Base] больше объема ордера {} [Base]", executed, qty);
    return FillVerdict::kBeyondOrder;
  }
  if (buy && AboveQuote(cumQuote, o.GiveBalanceFull)) {
    *why = fmt::format("потрачено {} [Quote] больше залога ордера {} [Quote]", cumQuote, o.GiveBalanceFull);
    return FillVerdict::kBeyondOrder;
  }
  if (dBase < 0 || dQuote < 0) {
    *why = fmt::format("показатель заполнения меньше учтенного: {} [Base] (было {}), {} [Quote] (было {})", executed,
                       base0, cumQuote, quote0);
    return FillVerdict::kCannotBook;
  }
  if (dBase == 0 && dQuote > 0) {
    *why = fmt::format("изменился объем {} [Quote] без изменения объема [Base]", cumQuote);
    return FillVerdict::kBeyondOrder;
  }
  const double atPrice = o.Price * dBase;
  if (buy && dQuote > atPrice + tol(atPrice)) {
    *why = fmt::format("за {} [Base] потрачено {} [Quote], больше чем по цене ордера {}", dBase, dQuote, o.Price);
    return FillVerdict::kBeyondOrder;
  }
  if (dBase > 0 && (dQuote <= 0 || (!buy && dQuote < atPrice - tol(atPrice)))) {
    *why = fmt::format("за {} [Base] учтено {} [Quote], что не соответствует цене ордера {}", dBase, dQuote, o.Price);
    return FillVerdict::kCannotBook;
  }
  if (state == kStateFilled && executed < qty - tol(qty)) {
    *why = fmt::format("ордер заполнен, но исполнено {} [Base] из {} [Base]", executed, qty);
    return FillVerdict::kCannotBook;
  }
  if (dBase > 0) {
    const double least = band.low * dBase, most = band.high * dBase;
    if (buy && dQuote < least - tol(least)) {
      *why = fmt::format("за {} [Base] потрачено {} [Quote], меньше чем по цене {} (рынок не ниже)", dBase, dQuote,
                         band.low);
      return FillVerdict::kOffMarket;
    }
    if (!buy && dQuote > most + tol(most)) {
      *why = fmt::format("за {} [Base] получено {} [Quote], больше чем по цене {} (рынок не выше)", dBase, dQuote,
                         band.high);
      return FillVerdict::kOffMarket;
    }
  }
  return FillVerdict::kBook;
}

// What the exchange's own trade list says of a reply's cumulative figures.
enum class TradesSay {
  kConfirm,     // the order's trades sum to the reply's figures
  kContradict,  // the same base quantity traded for another quote amount
  kDiffer,      // other figures (trades after the reply, or a list cut short): nothing proven
  kUnreadable,  // the list could not be read
};

// The order's trades from the exchange's trade list, summed, against the reply's figures.
TradesSay AskTradeList(const BotStruct& b, const BotOrderStruct& o, double executed, double cumQuote) {
  constexpr int64_t kLimit = 1000;
  std::vector<OrderFillStruct> rows;
  if (!GetOrderFill(b.Symbol, o.Time > 0 ? int64_t(o.Time) : 0, 0, kLimit, &rows)) return TradesSay::kUnreadable;
  double base = 0, quote = 0;
  int trades = 0;
  for (const OrderFillStruct& t : rows) {
    if (t.Symbol != b.Symbol || t.OrderID != o.ID) continue;
    ++trades;
    double q = 0, qq = 0;
    if (!ParseDecimal(t.Quantity, &q).ok() || !ParseDecimal(t.QuoteQuantity, &qq).ok() || !std::isfinite(q) ||
        !std::isfinite(qq))
      return TradesSay::kUnreadable;
    base += q;
    quote += qq;
  }
  // Each trade's quote amount is rounded to 8 decimals on its own, the order's sum once.
  auto same = [&](double a, double b) { return std::fabs(a - b) <= 1e-8 * (1 + trades) + 1e-9 * std::fabs(b); };
  LOG("   Сделки ордера {} по списку сделок биржи: {} [Base], {} [Quote].", int64_t(o.ID), base, quote);
  if (same(base, executed) && same(quote, cumQuote)) return TradesSay::kConfirm;
  if (same(base, executed) && rows.size() < static_cast<std::size_t>(kLimit)) return TradesSay::kContradict;
  return TradesSay::kDiffer;
}

// Returns what an ended order did not give, with the same share of its cost.
void Refund(BotOrderStruct& o, const Books& w) {
  LOG("   Ордер {}. Ордер был отменен.", w.sideWords);
  const double rest = o.GiveBalanceFull - o.GiveBalanceNow;
  if (rest <= 0) return;
  w.giveCurrent += rest;
  w.giveInOrder -= rest;
  w.giveCost += rest / o.GiveBalanceFull * o.GiveBalanceFullCost;
  LOG("      Возвращаем залог = {:f} [{}] ", rest, w.giveUnit);
  LOG("      Баланс на кошельке теперь = {:f} [{}] ", w.giveCurrent, w.giveUnit);
  LOG("      Стоимость этого кошелька теперь = {:f} [{}] ", w.giveCost, w.takeUnit);
  LOG("      Баланс, который сейчас находиться в ордере (недоступен) {:f} [{}]", w.giveInOrder, w.giveUnit);
}

// Books a checked reply: the new fills with the fee, the refund of an ended order, the fill check.
void BookFill(BotOrderStruct& o, const Books& w, double executed, double cumQuote) {
  const bool buy = o.Side == "BUY";
  LOG("   Ордер {}. Обновляем заполняемость.", w.sideWords);
  // Never beyond the order's own figures: what CheckFill let pass above them is noise.
  const double base = std::min(executed, buy ? o.TakeBalanceFull : o.GiveBalanceFull);
  const double take = buy ? base : cumQuote, give = buy ? std::min(cumQuote, o.GiveBalanceFull) : base;
  const double plus = take - o.TakeBalanceNow;
  LOG("      Заполняемость +{:f} [{}]. Было {:f}, Стало {:f}", plus, w.takeUnit, o.TakeBalanceNow, take);
  if (plus > 0) {
    o.TakeBalanceNow = take;
    w.takeCurrent += plus * o.KCommission;
    LOG("   Баланс в кошельке стал  {:f} [{}] (с учотом комиссии).", w.takeCurrent, w.takeUnit);
  } else {
    LOG("      Заполняемость [{}] НЕ изменилась", w.takeUnit);
  }
  const double minus = give - o.GiveBalanceNow;
  LOG("      Заполняемость -{:f} [{}]. Было {:f}, Стало {:f}", minus, w.giveUnit, o.GiveBalanceNow, give);
  if (minus > 0) {
    o.GiveBalanceNow = give;
    w.takeCost += minus;
    LOG("      Стоимость баланса {} валюты кошелька, стал  {:f} [{}]", w.takeCostWord, w.takeCost, w.giveUnit);
    w.giveInOrder -= minus;
    LOG("      Баланс, который сейчас находиться в ордере (недоступен) {:f} [{}]", w.giveInOrder, w.giveUnit);
  } else {
    LOG("      Заполняемость [{}] НЕ изменилась", w.giveUnit);
  }
  if (o.Status == kStateEnded) Refund(o, w);
  const double spent = o.GiveBalanceNow;
  const double expected = buy ? o.Price * o.TakeBalanceNow : (o.Price > 0 ? o.TakeBalanceNow / o.Price : 0);
  if (std::fabs(spent - expected) < 1e-8) {
    LOG("   Фактическая и Теоретическая сумма потраченной валюты СОВПАЛИ. {:f} [{}] ", spent, w.giveUnit);
  } else {
    LOG("   ВНИМАНИЕ! Несоответствие Фактической и Теоретической сумме потраченной валюты.");
    if (spent > expected)
      LOG("   Фактически я потратил на {:f} [{}] БОЛЬШЕ чем ожидалось ", spent - expected, w.giveUnit);
    else
      LOG("   Фактически я потратил на {:f} [{}] МЕНЬШЕ чем ожидалось ", expected - spent, w.giveUnit);
  }
}

// The invalid-figure lines of a cumulative figure below the booked one.
void LogFiguresDown(const BotOrderStruct& o, const Books& w, double executed, double cumQuote) {
  const bool buy = o.Side == "BUY";
  const double plus = (buy ? executed : cumQuote) - o.TakeBalanceNow;
  const double minus = (buy ? cumQuote : executed) - o.GiveBalanceNow;
  if (plus < 0) LOG("ОШИБКА!!!  Не валидный показатель заполнения {} = {:f} ", w.takeFigure, plus);
  if (minus < 0) LOG("ОШИБКА!!!  Не валидный показатель заполнения {} = {:f} ", w.giveFigure, minus);
}

// A reply the order's figures could not be booked from: checked again, flagged when it stays so.
int RefuseAnswer(BotStruct& b, BotOrderStruct& o, int code) {
  if (code != 0) b.Attention(code);
  const int n = CountRefused(o);
  if (n >= kOrderAnswerTries) b.Attention(kAttentionReplyRefused);
  return n;
}

bool ReplyAnswersFor(const BotStruct& b, const BotOrderStruct& o, const OrderIdStruct& r, int64_t id) {
  return r.OrderID == id && r.Side == o.Side && r.Symbol == b.Symbol &&
         (o.ClientID.empty() || r.ClientOrderID == o.ClientID);
}

// A lookup by client id that found no ID of this order: it stays open as it is, and once
// that has happened several times it is flagged (and new orders wait for it).
void CountUnsettled(BotStruct& b, BotOrderStruct& o) {
  if (++o.LookupsUnsettled < kOrderAnswerTries) return;
  LOG("   ВНИМАНИЕ! Ордер {} не удалось найти на бирже по клиентскому ID {} ({} проверок): новые ордера не "
      "создаются до ответа биржи.",
      int64_t(o.ID), o.ClientID, o.LookupsUnsettled);
  b.Attention(kAttentionPendingUnresolved);
}

// What one check of an open order with the exchange came to.
enum class OrderAsk {
  kAnswered,   // the reply is the exchange's answer by the order's confirmed ID
  kUnsettled,  // nothing to book: asked again next time
  kStaysOpen,  // unknown to the exchange though it has traded: stays open with what it booked
  kGone,       // unknown to the exchange: booked as gone, its locked amounts returned
};

// The order by its ID. Nothing when its client id has to be asked: it has no ID, or the
// answers by ID said "does not exist" or named another order several times in a row.
std::optional<OrderAsk> AskOrderById(BotStruct& b, BotOrderStruct& o, OrderIdStruct* reply, bool* notFound) {
  if (o.ID == 0 && !o.ClientID.empty()) {
    // Its ID was given to another order: only its client id can find it, and until then
    // the exchange knows no ID of it.
    *notFound = true;
    return std::nullopt;
  }
  if (!GetOrderId(b.Symbol, o.ID, reply, notFound).ok()) {
    LOG("   Не удалось получить статус ордера. Проверим в следующий раз.");
    return OrderAsk::kUnsettled;
  }
  if (!*notFound && reply->OrderID == 0 && reply->Status.empty()) {
    // An error status other than "does not exist" (a rate limit, a server page) leaves an
    // empty reply: it says nothing about the order, which is left as it was.
    LOG("   Не удалось получить инфо по ордеру. Проверим в следующий раз.");
    return OrderAsk::kUnsettled;
  }
  if (!*notFound && ReplyAnswersFor(b, o, *reply, o.ID)) {
    o.IDConfirmed = true;
    o.LookupsNotFound = o.LookupsUnsettled = 0;
    return OrderAsk::kAnswered;
  }
  // Answered by ID "does not exist", or about another order: the client id has the last
  // word once that happened several times in a row.
  int n = 0;
  if (*notFound) {
    n = CountNotFound(o);
    LOG("   Биржа не нашла ордер {} ({} из {}). Проверим в следующий раз.", int64_t(o.ID), n, kOrderAnswerTries);
  } else {
    LOG("   Ответ биржи относится к другому ордеру (ID {}, {}, {}): не учитываем. Проверим в следующий раз.",
        reply->OrderID, LogBodyText(reply->Side), LogBodyText(reply->Symbol));
    n = RefuseAnswer(b, o, 0);
  }
  if (n < kOrderAnswerTries) return OrderAsk::kUnsettled;
  return std::nullopt;
}

// The order neither its client id nor (when notFound) its ID finds on the exchange.
OrderAsk SettleUnknownOrder(BotStruct& b, BotOrderStruct& o, const Books& w, bool notFound) {
  if (!notFound) {
    // About another order by its ID, and unknown by its client id: neither settles it.
    if (!o.ClientID.empty()) CountUnsettled(b, o);
    return OrderAsk::kUnsettled;
  }
  if (o.GiveBalanceNow > 0 || o.TakeBalanceNow > 0) {
    // It has traded, so it existed: what it booked stays, and so does what it still holds.
    LOG("   ВНИМАНИЕ! Биржа не знает ордер {}, по которому уже было исполнение: ордер остается открытым. "
        "Проверим в следующий раз.",
        int64_t(o.ID));
    b.Attention(kAttentionTradedOrderUnknown);
    return OrderAsk::kStaysOpen;
  }
  // One answer by client id may be wrong, and an order booked as gone is never asked
  // again: only several in a row give a live order up.
  if (!o.ClientID.empty() && ++o.LookupsNotFound < kOrderAnswerTries) {
    LOG("   Биржа не нашла ордер {} и по клиентскому ID {} ({} из {}). Проверим в следующий раз.", int64_t(o.ID),
        o.ClientID, o.LookupsNotFound, kOrderAnswerTries);
    return OrderAsk::kUnsettled;
  }
  LOG("   ВНИМАНИЕ! Биржа не знает ордер {}: снимаем его с учета и возвращаем залог в кошелек.", int64_t(o.ID));
  b.Attention(kAttentionOrderGone);
  ClearAnswers(o);
  o.Status = kStateEnded;
  o.Closed = true;
  Refund(o, w);
  return OrderAsk::kGone;
}

// The order by its client id, then by the ID that lookup named: the lookup's own word neither
// moves an ID nor books figures, only a reply by that ID does.
OrderAsk AskOrderByClientId(BotStruct& b, BotOrderStruct& o, const Books& w, OrderIdStruct* reply, bool notFound) {
  bool goneByClient = o.ClientID.empty();
  if (!goneByClient) {
    LOG("   Ищем ордер {} по клиентскому ID {}.", int64_t(o.ID), o.ClientID);
    if (!GetOrderByClientId(b.Symbol, o.ClientID, reply, &goneByClient).ok()) {
      LOG("   Не удалось найти ордер {} по клиентскому ID {}. Проверим в следующий раз.", int64_t(o.ID), o.ClientID);
      CountUnsettled(b, o);
      return OrderAsk::kUnsettled;
    }
  }
  if (goneByClient) return SettleUnknownOrder(b, o, w, notFound);
  if (!OrderReplyIsOurs(b, *reply, o.ClientID, o.Side) ||
      (reply->OrderID != o.ID && IdHeldForAnother(b, reply->OrderID, o.ClientID))) {
    LOG("   Ответ биржи по клиентскому ID {} относится к другому ордеру (ID {}): не учитываем.", o.ClientID,
        reply->OrderID);
    CountUnsettled(b, o);
    return OrderAsk::kUnsettled;
  }
  // A lookup may name another order's ID, one that no query has confirmed for it yet: taken
  // on its word, the two orders could pass the ID between them.
  const int64_t id = reply->OrderID;
  bool idNotFound = false;
  if (!GetOrderId(b.Symbol, id, reply, &idNotFound).ok() || idNotFound || !ReplyAnswersFor(b, o, *reply, id)) {
    LOG("   Ответ биржи по ID {} не подтверждает ордер {} (клиентский ID {}): ID не меняем. Проверим в следующий "
        "раз.",
        id, int64_t(o.ID), o.ClientID);
    CountUnsettled(b, o);
    return OrderAsk::kUnsettled;
  }
  if (id != o.ID) {
    LOG("   Ордер {} найден на бирже по клиентскому ID {} под ID {}: исправляем его ID.", int64_t(o.ID), o.ClientID,
        id);
    ReleaseUnconfirmedId(b, id, o.ClientID);
    o.ID = id;
  }
  o.IDConfirmed = true;
  ClearAnswers(o);
  return OrderAsk::kAnswered;
}

OrderAsk AskOrder(BotStruct& b, BotOrderStruct& o, const Books& w, OrderIdStruct* reply) {
  bool notFound = false;
  if (const std::optional<OrderAsk> byId = AskOrderById(b, o, reply, &notFound)) return *byId;
  return AskOrderByClientId(b, o, w, reply, notFound);
}

// An off-market report (or an ended order's partial one) against the exchange's trade list.
bool TradeListConfirms(BotStruct& b, BotOrderStruct& o, double executed, double cumQuote, const std::string& why) {
  LOG("   ВНИМАНИЕ! Отчет биржи по ордеру {}: {}. Сверяем со списком сделок.", int64_t(o.ID), why);
  const TradesSay says = AskTradeList(b, o, executed, cumQuote);
  if (says == TradesSay::kContradict) {
    LOG("ОШИБКА!!! Список сделок биржи не подтверждает отчет по ордеру {}. Не учитываем.", int64_t(o.ID));
    RefuseAnswer(b, o, kAttentionFillBeyondOrder);
    return false;
  }
  if (says != TradesSay::kConfirm) {
    LOG("   Не удалось подтвердить отчет биржи по ордеру {} списком сделок. Проверим в следующий раз.",
        int64_t(o.ID));
    RefuseAnswer(b, o, 0);
    return false;
  }
  LOG("   Список сделок биржи подтверждает отчет по ордеру {}.", int64_t(o.ID));
  return true;
}

// The reply's state and figures when they can be booked; a refused reply is counted.
std::optional<OrderPolledBot> BookableReport(BotStruct& b, BotOrderStruct& o, const Books& w,
                                             const OrderIdStruct& reply) {
  const OrderPolledBot r = reply.WrapperBot();
  const bool knownState = r.State == kStateEnded || r.State == kStateWorking || r.State == kStateFilled;
  if (!r.Error.ok() || !knownState || !std::isfinite(r.ExecutedQuantity) ||
      !std::isfinite(r.CummulativeQuoteQuantity)) {
    LOG("   Не удалось получить инфо по ордеру. Проверим в следующий раз.");
    return std::nullopt;
  }
  const double executed = r.ExecutedQuantity, cumQuote = r.CummulativeQuoteQuantity;
  std::string why;
  FillVerdict verdict = CheckFill(o, FillBandOf(b, o), r.State, executed, cumQuote, &why);
  if (verdict == FillVerdict::kBeyondOrder) {
    LOG("ОШИБКА!!! Отчет биржи по ордеру {} больше, чем ордер мог отдать или получить: {}. Не учитываем.",
        int64_t(o.ID), why);
    RefuseAnswer(b, o, kAttentionFillBeyondOrder);
    return std::nullopt;
  }
  if (verdict == FillVerdict::kCannotBook) {
    LogFiguresDown(o, w, executed, cumQuote);
    LOG("   Не удалось учесть отчет биржи по ордеру {}: {}. Проверим в следующий раз.", int64_t(o.ID), why);
    RefuseAnswer(b, o, 0);
    return std::nullopt;
  }
  // An ended order's refund is final: what it says was not traded comes back for good, so
  // its figures are taken only once the trade list agrees.
  const bool refunds = r.State == kStateEnded && (o.Side == "BUY" ? cumQuote : executed) < o.GiveBalanceFull;
  if (verdict == FillVerdict::kBook && refunds) {
    why = "ордер завершен не полностью";
    verdict = FillVerdict::kOffMarket;
  }
  if (verdict == FillVerdict::kOffMarket && !TradeListConfirms(b, o, executed, cumQuote, why)) return std::nullopt;
  return r;
}

// The order takes the state of a booked report; whether it closed or stays open.
void TakeReportedState(BotOrderStruct& o, BotOrderState state, bool* closed, bool* open) {
  ClearAnswers(o);
  o.Status = state;
  switch (state) {
    case kStateEnded:
      LOG("   ВНИМАНИЕ! Ордер изменил статус на отмененный. Далее будет отмечен как закрытый.");
      o.Closed = true;
      *closed = true;
      break;
    case kStateWorking:
      LOG("   Проверяемый ордер до сих пор не заполнен. Время ожидания {}",
          UnixToDuration(CurrentTimestamp() - o.Time));
      *open = true;
      break;
    case kStateFilled:
      LOG("   Ордер изменил статус на заполненный. Далее будет отмечен как закрытый. ");
      o.Closed = true;
      *closed = true;
      break;
    case kStateUnknown:
      break;  // refused before
  }
}

}  // namespace

void BotStruct::CheckOrder() {
  // The checks ask the exchange, and after a 429 or 418 its limiter holds every request until
  // the Retry-After has passed: the wait is told before it begins.
  const bool toCheck = !Pending.empty() || std::any_of(Order.begin(), Order.end(), [](const BotOrderStruct& o) {
                         return !o.Closed;
                       });
  if (const auto held = SignedClock().HeldFor(); toCheck && held.count() > 0) {
    LOG("   Проверка ордеров ждет: биржа ограничила запросы, осталось {}", UnixToDuration(held.count()));
    Attention(kAttentionRequestsHeld);
    SendBotInfo("Start");
    // Stopped during the wait: nothing is asked, every order stays as it was for the next start.
    if (!SignedClock().AwaitHold()) {
      LOG("   Проверка ордеров прервана: робот остановлен");
      return;
    }
  }
  if (!Pending.empty()) ResolvePending();
  bool closed = false, open = false;
  for (std::size_t i = 0; i < Order.size(); ++i) {
    BotOrderStruct& o = Order[i];
    LOG("   Проверка ордера № {}, ID - {} ({})", i, int64_t(o.ID), o.Side);
    if (o.Closed) {
      LOG("      Ордер закрыт");
      continue;
    }
    const Books w = BooksOf(*this, o.Side == "BUY");
    OrderIdStruct reply;
    const OrderAsk asked = AskOrder(*this, o, w, &reply);
    if (asked == OrderAsk::kGone) closed = true;
    if (asked == OrderAsk::kStaysOpen) open = true;
    if (asked != OrderAsk::kAnswered) continue;
    const std::optional<OrderPolledBot> r = BookableReport(*this, o, w, reply);
    if (!r) continue;
    TakeReportedState(o, r->State, &closed, &open);
    BookFill(o, w, r->ExecutedQuantity, r->CummulativeQuoteQuantity);
  }
  if (closed || open) Reconcile(*this);
}

}  // namespace zentrova
