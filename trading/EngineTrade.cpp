// Pre-trade checks, order sizing and pricing, and the placement of one LIMIT order.
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "app/Log.h"
#include "exchange/Account.h"
#include "exchange/Account_Pack.h"
#include "trading/Engine.h"
#include "trading/EngineInternal.h"

namespace zentrova {

double MultiNumber(double value, double step, double mode) {
  if (step <= 0) return value;
  const double q = value / step;
  const double tol = 1e-12 * std::max(1.0, std::fabs(q));
  const double r = std::round(q);
  if (std::fabs(q - r) < tol) return step * r;
  if (mode > 0) return step * std::ceil(q - tol);
  return step * std::floor(q + tol);
}

int PrecisionFromValue(double x) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (res.ec != std::errc()) return 0;
  std::string s(buf, res.ptr);
  auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

void BotStruct::MinBalance(double price, double* minBase, double* minQuote) const {
  *minBase = std::max(MinQty, MultiNumber(MinNotional / price, StepSize, 1));
  *minQuote = std::max(MinNotional, price * *minBase);
}

namespace {

bool StepsUsable(double tick, double step) {
  return std::isfinite(tick) && std::isfinite(step) && tick > 0 && step > 0;
}

bool AdditiveUsable(double a) { return std::isfinite(a) && a >= 0 && a < 1; }

}  // namespace

namespace {

// The account's, the pair's and the key's permissions and the pair's rules: whether they let
// the session place orders.
bool TradingPermitted(BotStruct& b) {
  bool allowed = b.CanTrade;
  if (b.CanTrade) {
    LOG("   Порядок. Торговля для пользователя разрешена");
  } else {
    LOG("   Предупреждение! Торговля для пользователя запрещена");
    b.AttentionCode.push_back(500);
  }
  if (b.StatusTRADING) {
    LOG("   Порядок. Торговля парой разрешена");
  } else {
    LOG("   Предупреждение! Торговля парой НЕ разрешена");
    b.AttentionCode.push_back(600);
    allowed = false;
  }
  if (b.OrderTypesLIMIT) {
    LOG("   Порядок. Можно создать ордер типа LIMIT, для этой пары");
  } else {
    LOG("   Предупреждение! НЕЛЬЗЯ создать ордер типа LIMIT, для этой пары");
    b.AttentionCode.push_back(700);
    allowed = false;
  }
  if (b.PermissionsSPOT) {
    LOG("   Порядок. Разрешена торговля типа SPOT, для этой пары");
  } else {
    LOG("   Предупреждение! НЕ разрешена торговля типа SPOT, для этой пары");
    b.AttentionCode.push_back(800);
    allowed = false;
  }
  if (b.StatusAPITrading) {
    LOG("   Порядок. API ключу разрешена торговля");
  } else {
    LOG("   Предупреждение! API ключу запрещена торговля");
    b.AttentionCode.push_back(900);
    allowed = false;
  }
  // Rules that cannot price or size an order keep the session in test mode.
  if (!StepsUsable(b.TickSize, b.StepSize)) {
    LOG("   Предупреждение! Шаг цены или объема пары не позволяет создать ордер: TickSize = {} StepSize = {}",
        b.TickSize, b.StepSize);
    b.Attention(kAttentionBadSteps);
    allowed = false;
  }
  if (!AdditiveUsable(b.Additive)) {
    LOG("   Предупреждение! Отступ цены ордера Additive = {} вне диапазона [0, 1)", b.Additive);
    b.Attention(kAttentionBadAdditive);
    allowed = false;
  }
  return allowed;
}

// Whether the account's free holdings give the exchange's minimum order on at least one side.
bool AccountHoldsAnOrder(BotStruct& b, double minBase, double minQuote) {
  const bool baseShort = minBase > b.B_AccountFree;
  const bool quoteShort = minQuote > b.Q_AccountFree;
  if (baseShort) {
    LOG("       Внимание. Имеющийся на аккаунте объем базовой валюты, меньше минимально требуемого. Ордер на продажу "
        "по текущей цене создать не получиться.");
    LOG("       Объем базовая валюты на аккаунте (доступный к использованию) = {:f}  [Base]", b.B_AccountFree);
    LOG("       Для создания ордера требуется как минимум = {:f}  [Base]", minBase);
  } else {
    LOG("       Порядок. Имеющийся на аккаунте объем базовой валюты, больше минимально требуемого.");
  }
  if (quoteShort) {
    LOG("       Внимание.  Имеющийся на аккаунте объем квотируемой валюты, меньше минимально требуемого. Ордер на "
        "покупку по текущей цене создать не получиться.");
    LOG("       Объем квотируемой валюты на аккаунте (доступный к использованию) = {:f} [Quote]", b.Q_AccountFree);
    LOG("       Для создания ордера требуется как минимум = {:f} [Quote]", minQuote);
  } else {
    LOG("       Порядок. Имеющийся на аккаунте объем квотируемой валюты, больше минимально требуемого.");
  }
  if (baseShort && quoteShort) {
    LOG("   Предупреждение! На аккаунте недостаточно средств, для создание ордера.");
    LOG("   Предупреждение! Пополните баланс на аккаунте, и перезапустите программу.");
    b.AttentionCode.push_back(1000);
    return false;
  }
  return true;
}

// The amounts the user set for the session, no more than the account holds free; both 0 (and
// false) when neither side reaches the exchange's minimum order.
bool SessionAmounts(BotStruct& b, double minBase, double minQuote, double* base, double* quote) {
  LOG("      Установленный пользователем баланс {:f} [Base] {:f} [Quote]", b.B_UserSet, b.Q_UserSet);
  *base = b.B_UserSet;
  if (b.B_UserSet > b.B_AccountFree) {
    LOG("      Корекция объема. Установленный пользователем баланс {:f} [Base] больше доступного на аккаунте {:f} "
        "[Base]",
        b.B_UserSet, b.B_AccountFree);
    *base = b.B_AccountFree;
  }
  *quote = b.Q_UserSet;
  if (b.Q_UserSet > b.Q_AccountFree) {
    LOG("      Корекция объема. Установленный пользователем баланс {:f} [Quote] больше доступного на аккаунте {:f} "
        "[Quote]",
        b.Q_UserSet, b.Q_AccountFree);
    *quote = b.Q_AccountFree;
  }
  if (minBase > *base && minQuote > *quote) {
    b.AttentionCode.push_back(1100);
    LOG("   Предупреждение! Выделенных средств для авто торговли, не достаточно, для создание ордера.");
    LOG("      Скорректированный баланс {:f} [Base], минимальный объем, для создания ордера {:f} [Base]", *base,
        minBase);
    LOG("      Скорректированный баланс {:f} [Quote], минимальный объем, для создания ордера {:f} [Quote]", *quote,
        minQuote);
    *base = *quote = 0;
    return false;
  }
  return true;
}

}  // namespace

bool BotStruct::CheckStart(double* base, double* quote) {
  LOG("Старт. Проверка данных перед запуском автоторговли.");
  bool allowed = TradingPermitted(*this);
  double minBase = 0, minQuote = 0;
  MinBalance(CurrentPrice, &minBase, &minQuote);
  if (!AccountHoldsAnOrder(*this, minBase, minQuote)) allowed = false;
  if (!SessionAmounts(*this, minBase, minQuote, base, quote)) allowed = false;
  LOG("Стоп. Проверка данных перед запуском автоторговли.");
  return allowed;
}

namespace {

// A plain decimal text ("2000.00", "0.0300") as digits and the count of them after the point.
bool ReadDecimal(const std::string& text, unsigned __int128* digits, int* scale) {
  *digits = 0;
  *scale = 0;
  bool dot = false, any = false;
  for (char c : text) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      if (*digits > (static_cast<unsigned __int128>(1) << 100)) return false;
      *digits = *digits * 10 + static_cast<unsigned>(c - '0');
      if (dot) ++*scale;
      any = true;
    } else {
      return false;
    }
  }
  return any;
}

// The nearest double to the exact product of two plain decimal texts: what the exchange books
// for price × quantity, free of the noise of a product of two doubles.
bool DecimalProduct(const std::string& a, const std::string& b, double* out) {
  unsigned __int128 da = 0, db = 0;
  int sa = 0, sb = 0;
  if (!ReadDecimal(a, &da, &sa) || !ReadDecimal(b, &db, &sb)) return false;
  if (da != 0 && db > (~static_cast<unsigned __int128>(0)) / da) return false;
  unsigned __int128 p = da * db;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(p % 10)));
    p /= 10;
  } while (p != 0);
  const std::size_t scale = static_cast<std::size_t>(sa + sb);
  if (digits.size() <= scale) digits = std::string(scale + 1 - digits.size(), '0') + digits;
  const std::string text = digits.substr(0, digits.size() - scale) + "." + digits.substr(digits.size() - scale);
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && std::isfinite(*out);
}

double ReadNumber(const std::string& text) {
  double v = NAN;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() ? v : NAN;
}

// Whether a new order may be placed now: no earlier one is in doubt and the pair's rules can
// price it.
bool ReadyForAnOrder(BotStruct& b) {
  if (!b.Pending.empty()) {
    // The previous order's fate is not known yet: a second one could place it twice.
    LOG("   Отмена сделки! Предыдущий ордер еще не подтвержден биржей. Проверим в следующий раз.");
    return false;
  }
  for (const BotOrderStruct& o : b.Order) {
    if (o.Closed || o.LookupsUnsettled == 0) continue;
    // The exchange has not said under which ID it holds that order: what it answers for a new
    // one could not be told from it.
    LOG("   Отмена сделки! Биржа еще не подтвердила открытый ордер {} (клиентский ID {}). Проверим в следующий раз.",
        int64_t(o.ID), o.ClientID);
    return false;
  }
  if (!StepsUsable(b.TickSize, b.StepSize)) {
    LOG("ОШИБКА!!! Отмена сделки! Шаг цены или объема пары не позволяет создать ордер: TickSize = {} StepSize = {}",
        b.TickSize, b.StepSize);
    b.Attention(kAttentionBadSteps);
    return false;
  }
  if (!AdditiveUsable(b.Additive)) {
    LOG("ОШИБКА!!! Отмена сделки! Отступ цены ордера Additive = {} вне диапазона [0, 1)", b.Additive);
    b.Attention(kAttentionBadAdditive);
    return false;
  }
  return true;
}

// An order as it is sent (its texts) and booked (its amounts in the given and taken currency,
// what it receives after the fee, what the given amount cost).
struct OrderDraft {
  double price = 0, quantity = 0, give = 0, take = 0, receive = 0, cost = 0, K = 0;
  double free = 0;  // the free amount of the given currency
  std::string priceText, qtyText;
};

// The order's price, off the market by Additive on the side's own way and rounded onto the
// tick that way, with the free amount on its grid and the exchange's minimum in the given
// currency; false when the funds or the side's last order rule the order out.
bool PriceWithinFunds(const BotStruct& b, const Books& w, const std::string& side, double* price, double* avail,
                      double* minGive) {
  *price = MultiNumber((1 + w.away * b.Additive) * b.CurrentPrice, b.TickSize, w.away);
  double minBase = 0, minQuote = 0;
  b.MinBalance(*price, &minBase, &minQuote);
  *minGive = w.Given(minBase, minQuote);
  // The free amount on its own grid: the base on the pair's step, the quote as it is.
  *avail = MultiNumber(w.giveCurrent, w.Given(b.StepSize, 0), -1);
  if (*avail < *minGive) {
    LOG("   Отмена сделки! Недостаточно средств для создания ордера. Баланс на локальном кошельке {:f}{}, "
        "требуется {:f}{}",
        *avail, w.fundsUnit, *minGive, w.fundsUnit);
    return false;
  }
  LOG("   Достаточно средств для создания ордера.");
  if (!b.Order.empty() && b.Order.back().Side == side) {
    // A second order of a side needs a price StepPercent further on that side's way.
    const double limit = (1 + w.away * b.StepPercent / 100) * b.Order.back().Price;
    if (w.away * (*price - limit) < 0) {
      LOG("   Отмена сделки! Проверка изменение цены для двух однотипных сделок подряд не пройдеа");
      return false;
    }
  }
  return true;
}

// The quantity of d->price and its amounts: a share of the wallet's whole worth in the given
// currency at the market price, at least the exchange's minimum, at most what is free; as a
// base quantity at the order's price.
void SizeQuantity(const BotStruct& b, const Books& w, double avail, double minGive, OrderDraft* d) {
  const double split = b.SplitCount < 1 ? 1 : b.SplitCount;
  const int qtyPrecision = PrecisionFromValue(b.StepSize);
  const double share =
      (w.giveInOrder + w.giveCurrent + w.TakenInGiven(w.takeInOrder + w.takeCurrent, b.CurrentPrice)) / split;
  double quantity = MultiNumber(w.GivenInBase(std::min(avail, std::max(minGive, share)), d->price), b.StepSize, -1);
  // The amounts are booked as the exchange books the texts sent: the quantity on its grid, the
  // quote as the exact product of the two texts. The rounding onto the grid may still overshoot
  // the free amount by noise; then the order is one step smaller.
  for (int pass = 0; pass < 2; ++pass) {
    d->qtyText = fmt::format("{:.{}f}", quantity, qtyPrecision);
    const double q = ReadNumber(d->qtyText);
    double product = NAN;
    if (!DecimalProduct(d->qtyText, d->priceText, &product)) product = NAN;
    d->give = w.Given(q, product);
    d->take = w.Taken(q, product);
    if (!(d->give > d->free) || pass == 1) {
      quantity = q;
      break;
    }
    quantity = MultiNumber(quantity - b.StepSize, b.StepSize, -1);
  }
  d->quantity = quantity;
}

bool DraftOrder(const BotStruct& b, const Books& w, const std::string& side, OrderDraft* d) {
  double avail = 0, minGive = 0;
  if (!PriceWithinFunds(b, w, side, &d->price, &avail, &minGive)) return false;
  d->K = 1 - std::max(b.MakerCommission, b.TakerCommission);
  d->priceText = fmt::format("{:.{}f}", d->price, PrecisionFromValue(b.TickSize));
  d->free = w.giveCurrent;
  SizeQuantity(b, w, avail, minGive, d);
  d->receive = d->take * d->K;
  // What the given amount cost: its share of the holding's cost.
  d->cost = d->free > 0 ? w.giveCost * d->give / d->free : 0;
  LOG("   Объем приобретаемой валюты, при полном заполнении ордера. С учетом комиссии.{}: {:f} [{}]", w.receiveGap,
      d->receive, w.takeUnit);
  if (w.logsGiveCost) LOG("   Стоимость продаваемой валюты : {:f} [{}]", w.giveCost, w.takeUnit);
  LOG("   Стоимость части продаваемой объема валюты : {:f} [{}]", d->cost, w.takeUnit);
  return true;
}

// Nothing that is not a finite positive amount, beyond the free amount or sold below its cost
// reaches the exchange or the books.
bool DraftSound(BotStruct& b, const OrderDraft& d) {
  for (double v : {d.price, d.quantity, d.give, d.take, d.receive, d.cost, d.K})
    if (!std::isfinite(v)) {
      LOG("ОШИБКА!!! Отмена сделки! Цена или объем ордера не является конечным числом: цена {} объем {} стоимость {}",
          d.price, d.quantity, d.cost);
      b.Attention(kAttentionNotFinite);
      return false;
    }
  if (d.price <= 0 || d.quantity <= 0) {
    LOG("ОШИБКА!!! Отмена сделки! Цена или объем ордера не положительны: цена {} объем {}", d.price, d.quantity);
    return false;
  }
  if (d.give > d.free) {
    LOG("ОШИБКА!!! Отмена сделки! Ордер отдает {} больше свободного остатка {}", d.give, d.free);
    return false;
  }
  if (!(d.cost < d.receive)) {
    LOG("   Отмена сделки! Защита от убыточных сделок: Сделка не выгодная.");
    return false;
  }
  return true;
}

// The exchange is asked by the client id; the order stays pending until it answers.
void AskPlacedByClientId(BotStruct& b, const std::string& clientId, bool endedAtPlacement) {
  const std::size_t before = b.Order.size();
  b.ResolvePending(endedAtPlacement);
  if (b.Order.size() > before) {
    b.CheckOrder();
    b.SendBotInfo("Order");
  } else if (!b.Pending.empty()) {
    LOG("   Судьба ордера {} неизвестна. Проверим в следующий раз.", clientId);
  }
}

// Books a placement reply that names the order p: an order that ended at once with nothing
// executed is left to a lookup.
void BookPlacedReply(BotStruct& b, const Books& w, const BotPendingStruct& p, const OrderNewStruct& reply,
                     const OrderPlacedBot& placed) {
  double executed = 0;
  {
    auto r = std::from_chars(reply.ExecutedQuantity.data(), reply.ExecutedQuantity.data() + reply.ExecutedQuantity.size(),
                             executed);
    if (r.ec != std::errc()) executed = 0;
  }
  if (placed.State == kStateEnded && executed <= 0) {
    LOG("   ОШИБКА!!! {}Ордер не принят в работу.", w.refusedMark);
    // The placement reply's word alone does not drop an order that may still be live on the
    // exchange, its amount locked there: one lookup settles it.
    AskPlacedByClientId(b, p.ClientID, true);
    return;
  }
  if (placed.State == kStateEnded) {
    // It ended at once but traded first: booked, and the check below returns the rest.
    LOG("   ОШИБКА!!! {}Ордер не принят в работу.", w.refusedMark);
  }
  b.Pending.pop_back();
  ReleaseUnconfirmedId(b, placed.OrderID, p.ClientID);
  BookPlacement(b, p, placed.OrderID, placed.TransactTime,
                placed.State == kStateEnded ? kStateWorking : placed.State);
  b.CheckOrder();
  b.SendBotInfo("Order");
}

// Stores the order as pending, sends it and books what the exchange answers.
void PlaceDraft(BotStruct& b, const Books& w, const std::string& side, const OrderDraft& d) {
  const BotPendingStruct p{.ClientID = NewClientOrderId(),
                           .Side = side,
                           .Price = d.price,
                           .KCommission = d.K,
                           .GiveBalanceFull = d.give,
                           .TakeBalanceFull = d.take,
                           .GiveBalanceFullCost = d.cost};
  // A hold of the exchange's is waited out before the order is stored: a bot stopped meanwhile
  // leaves no pending order that was never sent.
  if (!SignedClock().AwaitHold()) {
    LOG("   Отмена сделки! Робот остановлен, пока биржа ограничивала запросы.");
    return;
  }
  b.Pending.push_back(p);
  // Stored before it is sent: a crash from here on finds the order by its client id.
  if (!b.SaveChecked().ok()) {
    b.Pending.pop_back();
    LOG("ОШИБКА!!! Отмена сделки! Не удалось сохранить ордер перед отправкой.");
    return;
  }
  OrderNewStruct reply;
  const bool ok = OrderNew(b.Symbol, side, d.priceText, d.qtyText, &reply, p.ClientID);
  const OrderPlacedBot placed = reply.WrapperBot();
  // A reply that is not about this order, or whose status says nothing, proves nothing either.
  bool known = ok && placed.State != kStateUnknown && reply.Symbol == b.Symbol && reply.Side == side &&
               reply.ClientOrderID == p.ClientID && placed.OrderID > 0 &&
               !IdHeldForAnother(b, placed.OrderID, p.ClientID);
  if (ok && !known)
    LOG("   Ответ биржи о новом ордере {} не распознан (ID {}, статус {}): ордер остается на учете до ответа биржи.",
        p.ClientID, placed.OrderID, LogBodyText(reply.Status));
  if (!known) {
    // No answer proves nothing: the exchange may hold the order.
    AskPlacedByClientId(b, p.ClientID, false);
    return;
  }
  BookPlacedReply(b, w, p, reply, placed);
}

}  // namespace

void BotStruct::Trade(const std::string& side) {
  CheckOrder();
  if (side != "BUY" && side != "SELL") return;
  const Books w = BooksOf(*this, side == "BUY");
  if (!ReadyForAnOrder(*this)) return;
  OrderDraft d;
  if (!DraftOrder(*this, w, side, &d) || !DraftSound(*this, d)) return;
  LOG("   Сделка выгодная.");
  LOG("   Создаем ордер {}: {}, Цена {} (рыночная {:f}), Объем {} [Base]", w.createWords, side, d.priceText,
      CurrentPrice, d.qtyText);
  PlaceDraft(*this, w, side, d);
}

}  // namespace zentrova
