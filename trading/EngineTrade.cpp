// Pre-trade checks, order sizing and pricing, and the placement of one LIMIT order.
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "app/Log.h"
#include "exchange/Account.h"
#include "exchange/Account_Pack.h"
#include "trading/Engine.h"
#include "trading/EngineBooks.h"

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

bool BotStruct::CheckStart(double* base, double* quote) {
  LOG("Старт. Проверка данных перед запуском автоторговли.");
  bool allowed = CanTrade;
  if (CanTrade) {
    LOG("   Порядок. Торговля для пользователя разрешена");
  } else {
    LOG("   Предупреждение! Торговля для пользователя запрещена");
    AttentionCode.push_back(500);
  }
  if (StatusTRADING) {
    LOG("   Порядок. Торговля парой разрешена");
  } else {
    LOG("   Предупреждение! Торговля парой НЕ разрешена");
    AttentionCode.push_back(600);
    allowed = false;
  }
  if (OrderTypesLIMIT) {
    LOG("   Порядок. Можно создать ордер типа LIMIT, для этой пары");
  } else {
    LOG("   Предупреждение! НЕЛЬЗЯ создать ордер типа LIMIT, для этой пары");
    AttentionCode.push_back(700);
    allowed = false;
  }
  if (PermissionsSPOT) {
    LOG("   Порядок. Разрешена торговля типа SPOT, для этой пары");
  } else {
    LOG("   Предупреждение! НЕ разрешена торговля типа SPOT, для этой пары");
    AttentionCode.push_back(800);
    allowed = false;
  }
  if (StatusAPITrading) {
    LOG("   Порядок. API ключу разрешена торговля");
  } else {
    LOG("   Предупреждение! API ключу запрещена торговля");
    AttentionCode.push_back(900);
    allowed = false;
  }
  // Rules that cannot price or size an order keep the session in test mode.
  if (!StepsUsable(TickSize, StepSize)) {
    LOG("   Предупреждение! Шаг цены или объема пары не позволяет создать ордер: TickSize = {} StepSize = {}", TickSize,
        StepSize);
    Attention(kAttentionBadSteps);
    allowed = false;
  }
  if (!AdditiveUsable(Additive)) {
    LOG("   Предупреждение! Отступ цены ордера Additive = {} вне диапазона [0, 1)", Additive);
    Attention(kAttentionBadAdditive);
    allowed = false;
  }
  double minBase = 0, minQuote = 0;
  MinBalance(CurrentPrice, &minBase, &minQuote);
  const bool baseShort = minBase > B_AccountFree;
  const bool quoteShort = minQuote > Q_AccountFree;
  if (baseShort) {
    LOG("       Внимание. Имеющийся на аккаунте объем базовой валюты, меньше минимально требуемого. Ордер на продажу "
        "по текущей цене создать не получиться.");
    LOG("       Объем базовая валюты на аккаунте (доступный к использованию) = {:f}  [Base]", B_AccountFree);
    LOG("       Для создания ордера требуется как минимум = {:f}  [Base]", minBase);
  } else {
    LOG("       Порядок. Имеющийся на аккаунте объем базовой валюты, больше минимально требуемого.");
  }
  if (quoteShort) {
    LOG("       Внимание.  Имеющийся на аккаунте объем квотируемой валюты, меньше минимально требуемого. Ордер на "
        "покупку по текущей цене создать не получиться.");
    LOG("       Объем квотируемой валюты на аккаунте (доступный к использованию) = {:f} [Quote]", Q_AccountFree);
    LOG("       Для создания ордера требуется как минимум = {:f} [Quote]", minQuote);
  } else {
    LOG("       Порядок. Имеющийся на аккаунте объем квотируемой валюты, больше минимально требуемого.");
  }
  if (baseShort && quoteShort) {
    LOG("   Предупреждение! На аккаунте недостаточно средств, для создание ордера.");
    LOG("   Предупреждение! Пополните баланс на аккаунте, и перезапустите программу.");
    AttentionCode.push_back(1000);
    allowed = false;
  }
  LOG("      Установленный пользователем баланс {:f} [Base] {:f} [Quote]", B_UserSet, Q_UserSet);
  *base = B_UserSet;
  if (B_UserSet > B_AccountFree) {
    LOG("      Корекция объема. Установленный пользователем баланс {:f} [Base] больше доступного на аккаунте {:f} "
        "[Base]",
        B_UserSet, B_AccountFree);
    *base = B_AccountFree;
  }
  *quote = Q_UserSet;
  if (Q_UserSet > Q_AccountFree) {
    LOG("      Корекция объема. Установленный пользователем баланс {:f} [Quote] больше доступного на аккаунте {:f} "
        "[Quote]",
        Q_UserSet, Q_AccountFree);
    *quote = Q_AccountFree;
  }
  if (minBase > *base && minQuote > *quote) {
    AttentionCode.push_back(1100);
    LOG("   Предупреждение! Выделенных средств для авто торговли, не достаточно, для создание ордера.");
    LOG("      Скорректированный баланс {:f} [Base], минимальный объем, для создания ордера {:f} [Base]", *base,
        minBase);
    LOG("      Скорректированный баланс {:f} [Quote], минимальный объем, для создания ордера {:f} [Quote]", *quote,
        minQuote);
    allowed = false;
    *base = *quote = 0;
  }
  LOG("Стоп. Проверка данных перед запуском автоторговли.");
  return allowed;
}

// Books the placement of an order the exchange holds.
void BookPlacement(BotStruct& b, const BotPendingStruct& p, int64_t id, int64_t time, BotOrderState state);
// The reply names the order sent with clientId and side on the bot's pair.
bool OrderReplyIsOurs(const BotStruct& b, const OrderIdStruct& q, const std::string& clientId,
                      const std::string& side);
// An order of another client id than clientId holds id, confirmed or still open.
bool IdHeldForAnother(const BotStruct& b, int64_t id, const std::string& clientId);
// Takes id off the closed orders of other client ids that hold it unconfirmed.
void ReleaseUnconfirmedId(BotStruct& b, int64_t id, const std::string& clientId);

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

}  // namespace

void BotStruct::Trade(const std::string& side) {
  CheckOrder();
  if (side != "BUY" && side != "SELL") return;
  const Books w = BooksOf(*this, side == "BUY");
  if (!Pending.empty()) {
    // The previous order's fate is not known yet: a second one could place it twice.
    LOG("   Отмена сделки! Предыдущий ордер еще не подтвержден биржей. Проверим в следующий раз.");
    return;
  }
  for (const BotOrderStruct& o : Order) {
    if (o.Closed || o.LookupsUnsettled == 0) continue;
    // The exchange has not said under which ID it holds that order: what it answers for a new
    // one could not be told from it.
    LOG("   Отмена сделки! Биржа еще не подтвердила открытый ордер {} (клиентский ID {}). Проверим в следующий раз.",
        int64_t(o.ID), o.ClientID);
    return;
  }
  if (!StepsUsable(TickSize, StepSize)) {
    LOG("ОШИБКА!!! Отмена сделки! Шаг цены или объема пары не позволяет создать ордер: TickSize = {} StepSize = {}",
        TickSize, StepSize);
    Attention(kAttentionBadSteps);
    return;
  }
  if (!AdditiveUsable(Additive)) {
    LOG("ОШИБКА!!! Отмена сделки! Отступ цены ордера Additive = {} вне диапазона [0, 1)", Additive);
    Attention(kAttentionBadAdditive);
    return;
  }
  // Off the market by Additive on the side's own way, and rounded onto the tick that way.
  const double price = MultiNumber((1 + w.away * Additive) * CurrentPrice, TickSize, w.away);
  double minBase = 0, minQuote = 0;
  MinBalance(price, &minBase, &minQuote);
  const double minGive = w.Given(minBase, minQuote);
  // The free amount on its own grid: the base on the pair's step, the quote as it is.
  const double avail = MultiNumber(w.giveCurrent, w.Given(StepSize, 0), -1);
  if (avail < minGive) {
    LOG("   Отмена сделки! Недостаточно средств для создания ордера. Баланс на локальном кошельке {:f}{}, "
        "требуется {:f}{}",
        avail, w.fundsUnit, minGive, w.fundsUnit);
    return;
  }
  LOG("   Достаточно средств для создания ордера.");
  if (!Order.empty() && Order.back().Side == side) {
    // A second order of a side needs a price StepPercent further on that side's way.
    const double limit = (1 + w.away * StepPercent / 100) * Order.back().Price;
    if (w.away * (price - limit) < 0) {
      LOG("   Отмена сделки! Проверка изменение цены для двух однотипных сделок подряд не пройдеа");
      return;
    }
  }
  const double split = SplitCount < 1 ? 1 : SplitCount;
  const double K = 1 - std::max(MakerCommission, TakerCommission);
  const int pricePrecision = PrecisionFromValue(TickSize), qtyPrecision = PrecisionFromValue(StepSize);
  const std::string priceText = fmt::format("{:.{}f}", price, pricePrecision);
  const double free = w.giveCurrent;
  // A share of the wallet's whole worth in the given currency at the market price, at least the
  // exchange's minimum, at most what is free; as a base quantity at the order's price.
  const double share =
      (w.giveInOrder + w.giveCurrent + w.TakenInGiven(w.takeInOrder + w.takeCurrent, CurrentPrice)) / split;
  double quantity = MultiNumber(w.GivenInBase(std::min(avail, std::max(minGive, share)), price), StepSize, -1);
  double give = 0, take = 0;
  std::string qtyText;
  // The amounts are booked as the exchange books the texts sent: the quantity on its grid, the
  // quote as the exact product of the two texts. The rounding onto the grid may still overshoot
  // the free amount by noise; then the order is one step smaller.
  for (int pass = 0; pass < 2; ++pass) {
    qtyText = fmt::format("{:.{}f}", quantity, qtyPrecision);
    const double q = ReadNumber(qtyText);
    double product = NAN;
    if (!DecimalProduct(qtyText, priceText, &product)) product = NAN;
    give = w.Given(q, product);
    take = w.Taken(q, product);
    if (!(give > free) || pass == 1) {
      quantity = q;
      break;
    }
    quantity = MultiNumber(quantity - StepSize, StepSize, -1);
  }
  const double receive = take * K;
  // What the given amount cost: its share of the holding's cost.
  const double cost = free > 0 ? w.giveCost * give / free : 0;
  LOG("   Объем приобретаемой валюты, при полном заполнении ордера. С учетом комиссии.{}: {:f} [{}]", w.receiveGap,
      receive, w.takeUnit);
  if (w.logsGiveCost) LOG("   Стоимость продаваемой валюты : {:f} [{}]", w.giveCost, w.takeUnit);
  LOG("   Стоимость части продаваемой объема валюты : {:f} [{}]", cost, w.takeUnit);
  // Nothing that is not a finite positive amount reaches the exchange or the books.
  for (double v : {price, quantity, give, take, receive, cost, K})
    if (!std::isfinite(v)) {
      LOG("ОШИБКА!!! Отмена сделки! Цена или объем ордера не является конечным числом: цена {} объем {} стоимость {}",
          price, quantity, cost);
      Attention(kAttentionNotFinite);
      return;
    }
  if (price <= 0 || quantity <= 0) {
    LOG("ОШИБКА!!! Отмена сделки! Цена или объем ордера не положительны: цена {} объем {}", price, quantity);
    return;
  }
  if (give > free) {
    LOG("ОШИБКА!!! Отмена сделки! Ордер отдает {} больше свободного остатка {}", give, free);
    return;
  }
  if (!(cost < receive)) {
    LOG("   Отмена сделки! Защита от убыточных сделок: Сделка не выгодная.");
    return;
  }
  LOG("   Сделка выгодная.");
  LOG("   Создаем ордер {}: {}, Цена {} (рыночная {:f}), Объем {} [Base]", w.createWords, side, priceText,
      CurrentPrice, qtyText);

  BotPendingStruct p;
  p.ClientID = NewClientOrderId();
  p.Side = side;
  p.Price = price;
  p.KCommission = K;
  p.GiveBalanceFull = give;
  p.TakeBalanceFull = take;
  p.GiveBalanceFullCost = cost;
  Pending.push_back(p);
  // Stored before it is sent: a crash from here on finds the order by its client id.
  if (!SaveChecked().ok()) {
    Pending.pop_back();
    LOG("ОШИБКА!!! Отмена сделки! Не удалось сохранить ордер перед отправкой.");
    return;
  }
  OrderNewStruct reply;
  const bool ok = OrderNew(Symbol, side, priceText, qtyText, &reply, p.ClientID);
  const OrderPlacedBot placed = reply.WrapperBot();
  // A reply that is not about this order, or whose status says nothing, proves nothing either.
  bool known = ok && placed.State != kStateUnknown && reply.Symbol == Symbol && reply.Side == side &&
               reply.ClientOrderID == p.ClientID && placed.OrderID > 0 &&
               !IdHeldForAnother(*this, placed.OrderID, p.ClientID);
  if (ok && !known)
    LOG("   Ответ биржи о новом ордере {} не распознан (ID {}, статус {}): ордер остается на учете до ответа биржи.",
        p.ClientID, placed.OrderID, LogBodyText(reply.Status));
  // The exchange is asked by the client id; the order stays pending until it answers.
  auto askByClientId = [&](bool endedAtPlacement) {
    const std::size_t before = Order.size();
    ResolvePending(endedAtPlacement);
    if (Order.size() > before) {
      CheckOrder();
      SendBotInfo("Order");
    } else if (!Pending.empty()) {
      LOG("   Судьба ордера {} неизвестна. Проверим в следующий раз.", p.ClientID);
    }
  };
  if (!known) {
    // No answer proves nothing: the exchange may hold the order.
    askByClientId(false);
    return;
  }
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
    askByClientId(true);
    return;
  }
  if (placed.State == kStateEnded) {
    // It ended at once but traded first: booked, and the check below returns the rest.
    LOG("   ОШИБКА!!! {}Ордер не принят в работу.", w.refusedMark);
  }
  Pending.pop_back();
  ReleaseUnconfirmedId(*this, placed.OrderID, p.ClientID);
  BookPlacement(*this, p, placed.OrderID, placed.TransactTime, placed.State == kStateEnded ? kStateWorking : placed.State);
  CheckOrder();
  SendBotInfo("Order");
}

}  // namespace zentrova
