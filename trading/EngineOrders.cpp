// Order tracking and the wallet: fills booked with the fee, refunds with their cost, pending
// orders adopted or dropped, and the reconciliation against the account.
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "app/Clock.h"
#include "app/Log.h"
#include "exchange/Account.h"
#include "exchange/Account_Pack.h"
#include "trading/Engine.h"

namespace zentrova {

void BookPlacement(BotStruct& b, const BotPendingStruct& p, int64_t id, int64_t time, int state) {
  const double give = p.GiveBalanceFull, cost = p.GiveBalanceFullCost;
  if (p.Side == "BUY") {
    b.Q_Current -= give;
    LOG("   Списываем залог: {:f}, Получаем баланс на кошельке {:f} [Quote]", give, b.Q_Current);
    LOG("   Уменьшилась и стоимость кошелька: Была {:f} [Base]", b.Q_Cost);
    b.Q_Cost -= cost;
    LOG("   Уменьшилась и стоимость кошелька: Стала {:f} [Base]", b.Q_Cost);
    b.Q_InOrder += give;
    LOG("   Баланс, который сейчас находиться в ордере (недоступен) {:f} [Quote]", b.Q_InOrder);
  } else {
    b.B_Current -= give;
    LOG("   Списываем залог: {:f}, Получаем баланс на кошельке {:f} [Base]", give, b.B_Current);
    LOG("   Уменьшилась и стоимость кошелька: Была {:f} [Quote]", b.B_Cost);
    b.B_Cost -= cost;
    LOG("   Уменьшилась и стоимость кошелька: Стала {:f} [Quote]", b.B_Cost);
    b.B_InOrder += give;
    LOG("   Баланс, который сейчас находиться в ордере (недоступен) {:f} [Base]", b.B_InOrder);
  }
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
  b.Order.push_back(o);
  LOG("   Добавлен новый ордер, в список ордеров текущей торговой сессии.");
}

namespace {

std::atomic<int64_t> gPendingSettleMs{kPendingSettleMs};

// When this process first asked the exchange about each pending order, on the exchange's
// clock. The order was signed before that moment: in this process before its send returned,
// in a process that died before this one started.
std::mutex gFirstAskedMu;
std::map<std::string, int64_t> gFirstAsked;  // under gFirstAskedMu

// True once a request signed before the first lookup of clientId can no longer be accepted.
bool PastItsWindow(const std::string& clientId) {
  const int64_t now = CurrentTimestamp();
  std::lock_guard<std::mutex> lock(gFirstAskedMu);
  const int64_t first = gFirstAsked.try_emplace(clientId, now).first->second;
  return now - first >= gPendingSettleMs.load();
}

void Forget(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(gFirstAskedMu);
  gFirstAsked.erase(clientId);
}

}  // namespace

void SetPendingSettleMs(int64_t ms) { gPendingSettleMs.store(ms); }

void BotStruct::ResolvePending() {
  std::vector<BotPendingStruct> keep;
  for (const BotPendingStruct& p : Pending) {
    OrderIdStruct q;
    bool notFound = false;
    Status st = GetOrderByClientId(Symbol, p.ClientID, &q, &notFound);
    if (!st.ok()) {
      LOG("   Не удалось проверить отправленный ордер {}. Проверим в следующий раз.", p.ClientID);
      keep.push_back(p);
      continue;
    }
    if (notFound) {
      // A request still on its way may arrive after this answer: only once its time window
      // has passed can the exchange no longer take it.
      if (!PastItsWindow(p.ClientID)) {
        LOG("   Отправленный ордер {} на бирже пока не найден. Проверим в следующий раз.", p.ClientID);
        keep.push_back(p);
        continue;
      }
      Forget(p.ClientID);
      LOG("   Отправленный ордер {} на бирже отсутствует: снимаем его с учета.", p.ClientID);
      continue;
    }
    Forget(p.ClientID);
    bool known = false;
    for (const auto& o : Order)
      if (o.ID == q.OrderID) known = true;
    if (known) continue;
    LOG("   Отправленный ордер {} найден на бирже (ID {}): принимаем его к учету.", p.ClientID, q.OrderID);
    // Booked as working: the order check that follows books its fills and closes it.
    BookPlacement(*this, p, q.OrderID, q.Time, 1);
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

void BotStruct::CheckOrder() {
  if (!Pending.empty()) ResolvePending();
  bool closed = false, open = false;
  for (std::size_t i = 0; i < Order.size(); ++i) {
    BotOrderStruct& o = Order[i];
    LOG("   Проверка ордера № {}, ID - {} ({})", i, int64_t(o.ID), o.Side);
    if (o.Closed) {
      LOG("      Ордер закрыт");
      continue;
    }
    OrderIdStruct reply;
    if (!GetOrderId(Symbol, o.ID, &reply).ok()) {
      LOG("   Не удалось получить статус ордера. Проверим в следующий раз.");
      continue;
    }
    const OrderPolledBot w = reply.WrapperBot();
    if (!w.Error.ok() || !std::isfinite(w.ExecutedQuantity) || !std::isfinite(w.CummulativeQuoteQuantity)) {
      LOG("   Не удалось получить инфо по ордеру. Проверим в следующий раз.");
      continue;
    }
    const double executed = w.ExecutedQuantity, cumQuote = w.CummulativeQuoteQuantity;
    o.Status = w.State;
    if (w.State == 0) {
      LOG("   ВНИМАНИЕ! Ордер изменил статус на отмененный. Далее будет отмечен как закрытый.");
      o.Closed = true;
      closed = true;
    } else if (w.State == 1) {
      LOG("   Проверяемый ордер до сих пор не заполнен. Время ожидания {}", UnixToDuration(CurrentTimestamp() - o.Time));
      open = true;
    } else {
      LOG("   Ордер изменил статус на заполненный. Далее будет отмечен как закрытый. ");
      o.Closed = true;
      closed = true;
    }
    if (o.Side == "BUY") {
      LOG("   Ордер покупки. Обновляем заполняемость.");
      const double plus = executed - o.TakeBalanceNow;
      LOG("      Заполняемость +{:f} [Base]. Было {:f}, Стало {:f}", plus, o.TakeBalanceNow, executed);
      if (plus > 0) {
        o.TakeBalanceNow = executed;
        B_Current += plus * o.KCommission;
        LOG("   Баланс в кошельке стал  {:f} [Base] (с учотом комиссии).", B_Current);
      } else if (plus < 0) {
        LOG("ОШИБКА!!!  Не валидный показатель заполнения B_Plus = {:f} ", plus);
      } else {
        LOG("      Заполняемость [Base] НЕ изменилась");
      }
      const double minus = cumQuote - o.GiveBalanceNow;
      LOG("      Заполняемость -{:f} [Quote]. Было {:f}, Стало {:f}", minus, o.GiveBalanceNow, cumQuote);
      if (minus > 0) {
        o.GiveBalanceNow = cumQuote;
        B_Cost += minus;
        LOG("      Стоимость баланса базовой валюты кошелька, стал  {:f} [Quote]", B_Cost);
        Q_InOrder -= minus;
        LOG("      Баланс, который сейчас находиться в ордере (недоступен) {:f} [Quote]", Q_InOrder);
      } else if (minus < 0) {
        LOG("ОШИБКА!!!  Не валидный показатель заполнения Q_Minus = {:f} ", minus);
      } else {
        LOG("      Заполняемость [Quote] НЕ изменилась");
      }
      if (o.Status == 0) {
        LOG("   Ордер покупки. Ордер был отменен.");
        const double rest = o.GiveBalanceFull - o.GiveBalanceNow;
        if (rest > 0) {
          Q_Current += rest;
          Q_InOrder -= rest;
          Q_Cost += rest / o.GiveBalanceFull * o.GiveBalanceFullCost;
          LOG("      Возвращаем залог = {:f} [Quote] ", rest);
          LOG("      Баланс на кошельке теперь = {:f} [Quote] ", Q_Current);
          LOG("      Стоимость этого кошелька теперь = {:f} [Base] ", Q_Cost);
          LOG("      Баланс, который сейчас находиться в ордере (недоступен) {:f} [Quote]", Q_InOrder);
        }
      }
      const double spent = o.GiveBalanceNow, expected = o.Price * o.TakeBalanceNow;
      if (std::fabs(spent - expected) < 1e-8) {
        LOG("   Фактическая и Теоретическая сумма потраченной валюты СОВПАЛИ. {:f} [Quote] ", spent);
      } else {
        LOG("   ВНИМАНИЕ! Несоответствие Фактической и Теоретической сумме потраченной валюты.");
        if (spent > expected)
          LOG("   Фактически я потратил на {:f} [Quote] БОЛЬШЕ чем ожидалось ", spent - expected);
        else
          LOG("   Фактически я потратил на {:f} [Quote] МЕНЬШЕ чем ожидалось ", expected - spent);
      }
    } else {
      LOG("   Ордер продажи. Обновляем заполняемость.");
      const double plus = cumQuote - o.TakeBalanceNow;
      LOG("      Заполняемость +{:f} [Quote]. Было {:f}, Стало {:f}", plus, o.TakeBalanceNow, cumQuote);
      if (plus > 0) {
        o.TakeBalanceNow = cumQuote;
        Q_Current += plus * o.KCommission;
        LOG("   Баланс в кошельке стал  {:f} [Quote] (с учотом комиссии).", Q_Current);
      } else if (plus < 0) {
        LOG("ОШИБКА!!!  Не валидный показатель заполнения Q_Plus = {:f} ", plus);
      } else {
        LOG("      Заполняемость [Quote] НЕ изменилась");
      }
      const double minus = executed - o.GiveBalanceNow;
      LOG("      Заполняемость -{:f} [Base]. Было {:f}, Стало {:f}", minus, o.GiveBalanceNow, executed);
      if (minus > 0) {
        o.GiveBalanceNow = executed;
        Q_Cost += minus;
        LOG("      Стоимость баланса котируемой валюты кошелька, стал  {:f} [Base]", Q_Cost);
        B_InOrder -= minus;
        LOG("      Баланс, который сейчас находиться в ордере (недоступен) {:f} [Base]", B_InOrder);
      } else if (minus < 0) {
        LOG("ОШИБКА!!!  Не валидный показатель заполнения B_Minus = {:f} ", minus);
      } else {
        LOG("      Заполняемость [Base] НЕ изменилась");
      }
      if (o.Status == 0) {
        LOG("   Ордер продажи. Ордер был отменен.");
        const double rest = o.GiveBalanceFull - o.GiveBalanceNow;
        if (rest > 0) {
          B_Current += rest;
          B_InOrder -= rest;
          B_Cost += rest / o.GiveBalanceFull * o.GiveBalanceFullCost;
          LOG("      Возвращаем залог = {:f} [Base] ", rest);
          LOG("      Баланс на кошельке теперь = {:f} [Base] ", B_Current);
          LOG("      Стоимость этого кошелька теперь = {:f} [Quote] ", B_Cost);
          LOG("      Баланс, который сейчас находиться в ордере (недоступен) {:f} [Base]", B_InOrder);
        }
      }
      const double spent = o.GiveBalanceNow;
      const double expected = o.Price > 0 ? o.TakeBalanceNow / o.Price : 0;
      if (std::fabs(spent - expected) < 1e-8) {
        LOG("   Фактическая и Теоретическая сумма потраченной валюты СОВПАЛИ. {:f} [Base] ", spent);
      } else {
        LOG("   ВНИМАНИЕ! Несоответствие Фактической и Теоретической сумме потраченной валюты.");
        if (spent > expected)
          LOG("   Фактически я потратил на {:f} [Base] БОЛЬШЕ чем ожидалось ", spent - expected);
        else
          LOG("   Фактически я потратил на {:f} [Base] МЕНЬШЕ чем ожидалось ", expected - spent);
      }
    }
  }
  if (closed || open) Reconcile(*this);
}

}  // namespace zentrova
