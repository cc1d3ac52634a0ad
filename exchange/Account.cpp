/*
 * Sends signed Binance REST requests for the user's account, orders and trades, and decodes the
 * JSON replies into records. A public call checks its texts, appends its own parameters to the
 * common query, and hands it to SendSigned, which signs, sends and sorts the result into an
 * Outcome. The caller then maps that Outcome to its own Status or bool, and only a kOK reply goes
 * on to DecodeBody. Error replies pass through ErrorBinance, which logs them and may resynchronise
 * the clock. The shared state here is the replaceable clock pointer and the time-outs, the first
 * atomic and the second under a mutex.
 */
#include "exchange/Account.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Json.h"
#include "app/Log.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"

namespace zentrova {

using nlohmann::ordered_json;

namespace {

// Guards g_timeouts only; it is never held while a request is on the wire.
std::mutex g_timeouts_mu;
HttpTimeouts g_timeouts;
// Not owned. Null means that SignedClock falls back to TheExchangeClock().
std::atomic<ExchangeClock*> g_clock{nullptr};

// Returns a copy, so a later SetSignedRequestTimeouts affects the next request and not one already
// under way.
HttpTimeouts SignedTimeouts() {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  return g_timeouts;
}

// A list reply's rows are read by the lenient rule of replies (exchange/Account.h), so only
// their outer shape can fail. A record reply is what an operation acts on: a value of the wrong
// kind in it is a decoding failure (the record as far as it was decoded), never a zero taken
// for the exchange's word.
template <typename T>
Status DecodeBody(const std::string& body, T* out) {
  ordered_json doc;
  if (!ParseJson(body, &doc).ok()) return Status::Corruption("invalid character in the reply: not JSON");
  // A type with push_back of its value_type is a list reply, and anything else is a record reply,
  // so the caller's out type alone selects the decoding rule.
  if constexpr (requires { out->push_back(typename T::value_type{}); }) {
    if (!doc.is_array()) return Status::Corruption("the reply is not a JSON list");
    for (const auto& e : doc) {
      // Rows before the bad one have already been appended: if the third element is a number, the
      // call fails with two rows left in out.
      if (!e.is_object()) return Status::Corruption("a row of the reply is not a JSON object");
      typename T::value_type v;
      DecodeJsonValue(e, &v, JsonRead::kReply).IgnoreError();  // never fails: what does not read is left out
      out->push_back(std::move(v));
    }
  } else {
    if (!doc.is_object()) return Status::Corruption("the reply is not a JSON object");
    return DecodeJsonValue(doc, out, JsonRead::kLenient);
  }
  return Status::OK();
}

// kBuildFailed: nothing was sent. kStatus: a status of 300 or more (error holds the read's
// failure when the body could not be read either). kReadFailed: a status below 300 whose body
// could not be read.
enum class Outcome { kOK, kBuildFailed, kSendFailed, kStatus, kReadFailed };

// What SendSigned learned. status stays 0 when no reply arrived. With kStatus, error is OK if the
// body was read in full, so callers must look at outcome and not at error alone.
struct Signed {
  Outcome outcome = Outcome::kOK;
  Status error;
  int status = 0;
  std::string body;
};

// Sends one signed request. The URL in log lines never carries the signature.
Signed SendSigned(const char* method, const char* path, const std::string& params, int weight, bool log_done,
                  bool order_new_status_line, const APIKeysStruct* pair = nullptr) {
  Signed s;
  // Taken once, so that the weight, the timestamp and the send all use the same clock even if
  // SetSignedClock is called meanwhile.
  ExchangeClock& clock = SignedClock();
  // The weight is taken before the timestamp is read: if the limiter makes this call wait, the
  // wait does not eat into the 5000 ms of recvWindow.
  clock.WeightBinance(weight);
  // params must be empty or begin with "&", since it is joined directly to the timestamp.
  std::string query = "recvWindow=5000&timestamp=" + std::to_string(clock.CurrentTimestamp()) + params;
  std::string signature;
  {
    // The plain secret lives only while the signature is computed.
    const SecretText secret = pair ? SecretText(pair->SecretKey) : GetAPISecret();
    signature = get_signature(secret.view(), query);
  }
  HttpEndpoint rest = GetEndpoints().rest;
  // Built for the log from the same query, before the signature is added.
  std::string shown = HttpUrl(rest, std::string(path) + "?" + query);
  // The signature goes last because it covers exactly the query text before it; changing or
  // reordering that text after signing would make the exchange refuse the request.
  HttpRequest req{method, std::string(path) + "?" + query + "&signature=" + signature,
                  {{"X-MBX-APIKEY", pair ? pair->APIKey : GetAPIKey()}}, ""};
  // Stops before anything is sent, though the weight has already been taken.
  if (Status built = HttpCheckRequest(rest, req); !built.ok()) {
    s.outcome = Outcome::kBuildFailed;
    s.error = built;
    return s;
  }
  HttpResponse res;
  Status st = clock.Send(rest, req, &res, SignedTimeouts());
  // A failure with body_failed set still carries a status, so it is not a send failure and goes on
  // to be judged below.
  if (!st.ok() && !res.body_failed) {
    s.outcome = Outcome::kSendFailed;
    s.error = st;
    return s;
  }
  // Says only that a reply came; it is logged before the status is looked at, so it also appears
  // for error replies.
  if (log_done) LOG("   Запрос выполнен");
  s.status = res.status;
  s.body = std::move(res.body);
  // Both conditions can hold at once. A 200 with a broken body ends as kReadFailed; a 502 with a
  // broken body is first marked kReadFailed, then becomes kStatus and keeps the read's failure in
  // error.
  if (s.status >= 300 || !st.ok()) {
    LOG("ОШИБКА!!! Request: {} {}", method, shown);
    if (!st.ok()) {
      LOG("ОШИБКА!!! Не удалось получить ответ от сервер Binance.({})", st.message());
      s.error = st;
      s.outcome = Outcome::kReadFailed;
    }
    if (s.status >= 300) {
      if (order_new_status_line)
        LOG("ОШИБКА!!!  ответа с кодом состояния: {} . тело ответа: {}", s.status, LogBodyText(s.body));
      else
        LOG("ОШИБКА!!!  ответа с кодом состояния: {}", s.status);
      ErrorBinance(s.body);
      s.outcome = Outcome::kStatus;
    }
  }
  return s;
}

// Logs a refused symbol as a failed send and returns the check's status, so callers returning
// either bool or Status can use it.
Status CheckSymbolLogged(const std::string& symbol) {
  Status st = CheckQuerySymbol(symbol);
  if (!st.ok()) LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", st.message());
  return st;
}

// Matches the exact upper-case names. An empty or unknown status gives the error line, which is
// only logged and does not make the order call fail.
const char* OrderStatusLine(const std::string& status) {
  if (status == "NEW") return "   Статус ордера: Заказ был принят обработчиком.";
  if (status == "PARTIALLY_FILLED") return "   Статус ордера: Часть заказа выполнена.";
  if (status == "FILLED") return "   Статус ордера: Заказ выполнен.";
  if (status == "CANCELED") return "   Статус ордера: Заказ был отменен пользователем.";
  if (status == "PENDING_CANCEL") return "   Статус ордера: Ожидает отмены. В настоящее время не используется.";
  if (status == "REJECTED") return "   Статус ордера: Заказ не принят обработчиком и не обработан.";
  if (status == "EXPIRED") return "   Статус ордера: Ордер был отменен в соответствии с правилами типа ордера или биржей.";
  return "   ОШИБКА!!!  обработки сообщения (Статус ордера).";
}

// Zero or a negative value means "not given" and adds nothing: Optional("limit", 500) gives
// "&limit=500", Optional("limit", 0) gives "".
std::string Optional(const char* key, int64_t v) { return v > 0 ? std::string("&") + key + "=" + std::to_string(v) : ""; }

}  // namespace

void SetSignedClock(ExchangeClock* clock) { g_clock.store(clock); }

ExchangeClock& SignedClock() {
  ExchangeClock* c = g_clock.load();
  return c ? *c : TheExchangeClock();
}

void SetSignedRequestTimeouts(const HttpTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  g_timeouts = timeouts;
}

std::string get_signature(std::string_view secret, std::string_view query) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null pointer, and OpenSSL treats a null key differently from a key of
  // length 0, so an empty secret is passed as a valid pointer with size 0.
  HMAC(EVP_sha256(), secret.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(secret.data()), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(query.data()), query.size(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first: 0xAB is 10 and 11, hence "ab". The 32 bytes of
  // SHA-256 become 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The view is used within the same full expression as GetAPISecret(), so even a temporary secret
// lives until the signature is done.
std::string get_signature(std::string_view query) { return get_signature(GetAPISecret().view(), query); }

void ErrorBinance(std::string_view body) {
  LOG("ОШИБКА!!!  тело ответа: {}", LogBodyText(body));
  // Code stays 0 when the body is not a JSON object or has no readable code, and the switch then
  // takes the default branch.
  MessageStruct m;
  ordered_json doc;
  const bool parsed = ParseJson(body, &doc).ok();
  if (!parsed || !doc.is_object())
    LOG("{}", !parsed ? "invalid character in the error reply: not JSON" : "the error reply is not a JSON object");
  else
    DecodeJsonValue(doc, &m, JsonRead::kReply).IgnoreError();  // never fails: what does not read is left out
  switch (m.Code) {
    case -2015:
      LOG("Неверный API-ключ, IP или недостаточно прав для этого действия.");
      break;
    case -2014:
      LOG("Неверный формат API-ключа.");
      break;
    // The clock is resynchronised for later requests; the refused request is not sent again, and
    // its caller still gets the error status.
    case -1021: {
      LOG("Время, указанное в этом запросе, находится за пределами окна recvWindow. ");
      std::string server = UnixToTime(SignedClock().CurrentTimestamp());  // "YYYY.MM.DD hh:mm:ss"
      // Turns the date's dots into dashes: "2024.05.01 10:00:00" becomes "2024-05-01 10:00:00".
      // The size test keeps a shorter text from being indexed past its end.
      for (std::size_t i : {4u, 7u})
        if (server.size() > i) server[i] = '-';
      LOG("   Текущее время на сервере = {}", server);
      LOG("   RecvWindow = {}[мс]", "5000");
      // Integer division drops the milliseconds: 1700000000123 becomes 1700000000000.
      std::string local = UnixToTime(GetCurrentTimeUnix_ms() / 1000 * 1000);
      // Leaves out the first two characters, the century, so "2024.05.01" is shown as "24.05.01".
      LOG("Локальное время  = {}", local.size() > 2 ? local.substr(2) : local);
      LOG("Повторная синхронизация ");
      SignedClock().GetServerTime();
      break;
    }
    // Also reached by -2013, so an order that does not exist is logged as an unknown error before
    // the lookups below recognise it.
    default:
      LOG("Неизвестная ошибка");
  }
}

// Case matters: "buy" is refused. The accepted text goes into the query as it stands, without
// escaping.
Status CheckQuerySide(const std::string& side) {
  if (side == "BUY" || side == "SELL") return Status::OK();
  return Status::InvalidArgument(fmt::format("invalid side \"{}\"", LogBodyText(side)));
}

Status CheckQueryClientId(const std::string& id) {
  bool ok = !id.empty() && id.size() <= 36;
  // Explicit ranges rather than isalnum keep the test independent of the locale. As "&", "=" and
  // "%" are refused, an id cannot start another parameter of the query.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      ok = false;
  if (ok) return Status::OK();
  return Status::InvalidArgument(fmt::format("invalid client order id \"{}\"", LogBodyText(id)));
}

// Checks the form only, not the value, so "0" passes.
Status CheckQueryDecimal(const std::string& text) {
  std::size_t digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++dots;
    else
      return Status::InvalidArgument(fmt::format("invalid decimal \"{}\"", LogBodyText(text)));
  }
  // digits == 0 is tested first, so front() and back() are never called on an empty text. "0.1"
  // passes; ".5", "5." and "1.2.3" are refused here, "-1" and "1e5" already in the loop.
  if (digits == 0 || dots > 1 || text.size() > 40 || text.front() == '.' || text.back() == '.')
    return Status::InvalidArgument(fmt::format("invalid decimal \"{}\"", LogBodyText(text)));
  return Status::OK();
}

namespace {

// A null pair means the keys held in memory; otherwise the request is checked and signed with the
// given pair alone.
Status GetAccountSigned(const APIKeysStruct* pair, AccountStruct* out) {
  *out = AccountStruct{};
  // No connection, and likewise no keys below, gives OK with an empty record and sends nothing. OK
  // alone therefore does not prove that the account was read.
  if (!GetConnectBinanceStatus()) {
    LOG("Предупреждение! Соединение отсутствует.");
    return Status::OK();
  }
  // The conditional covers the whole test: a given pair needs both halves non-empty, and without
  // one the keys in memory are asked for.
  if (pair ? pair->APIKey.empty() || pair->SecretKey.empty() : !APIKeysPresent()) {
    LOG("Предупреждение! Отсутствуют ключи входа в аккаунт.");
    return Status::OK();
  }
  Signed s = SendSigned("GET", "/api/v3/account", "", 20, false, false, pair);
  if (s.outcome == Outcome::kBuildFailed) {
    LOG("ОШИБКА!!! Не удалось создать запрос: {}", s.error.message());
    return s.error;
  }
  if (s.outcome == Outcome::kSendFailed) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", s.error.message());
    return s.error;
  }
  // Here an error status is a failure with the status and body in its text, which is how a pair
  // the exchange refuses becomes visible to the caller.
  if (s.outcome == Outcome::kStatus)
    return Status::Error(fmt::format("binance HTTP error: {} — {}", s.status, LogBodyText(s.body)));
  if (s.outcome == Outcome::kReadFailed) return s.error;
  Status st = DecodeBody(s.body, out);
  if (!st.ok()) LOG("{}", st.message());
  return st;
}

}  // namespace

Status GetAccount(AccountStruct* out) { return GetAccountSigned(nullptr, out); }

Status GetAccount(const APIKeysStruct& pair, AccountStruct* out) { return GetAccountSigned(&pair, out); }

Status GetAPIKeyPermission(APIKeyPermissionStruct* out) {
  *out = APIKeyPermissionStruct{};
  // Unlike GetAccount, a missing connection or missing keys is an error here.
  if (!GetConnectBinanceStatus()) {
    LOG("Предупреждение! Соединение отсутствует.");
    return Status::Error("Disconnection");
  }
  if (!APIKeysPresent()) {
    LOG("Предупреждение! Отсутствуют ключи входа в аккаунт.");
    return Status::Error("No API Key");
  }
  Signed s = SendSigned("GET", "/sapi/v1/account/apiRestrictions", "", 1, false, false);
  if (s.outcome == Outcome::kSendFailed || s.outcome == Outcome::kBuildFailed) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", s.error.message());
    return s.error;
  }
  // An error status is an empty record; a body that could not be read is the read's error.
  if (s.outcome == Outcome::kStatus || s.outcome == Outcome::kReadFailed) return s.error;
  Status st = DecodeBody(s.body, out);
  if (!st.ok()) LOG("{}", st.message());
  return st;
}

// Places a LIMIT order that stays open until cancelled (GTC). False does not prove that no order
// exists: a time-out or an unreadable reply can follow an accepted order. A caller that gave
// client_id can settle it with GetOrderByClientId.
bool OrderNew(const std::string& symbol, const std::string& side, const std::string& price,
              const std::string& quantity, OrderNewStruct* out, const std::string& client_id) {
  *out = OrderNewStruct{};
  LOG("Старт. Создание нового ордера");
  Status st = CheckQuerySymbol(symbol);
  // Each check runs only if those before it passed, so st holds the first failure and that is the
  // one logged.
  if (st.ok()) st = CheckQuerySide(side);
  if (st.ok()) st = CheckQueryDecimal(price);
  if (st.ok()) st = CheckQueryDecimal(quantity);
  // An empty client_id means "not given" and is left out of the query, so it must skip the check,
  // which refuses empty ids.
  if (st.ok() && !client_id.empty()) st = CheckQueryClientId(client_id);
  if (!st.ok()) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", st.message());
    return false;
  }
  // For BTCUSDT, BUY, price 30000 and quantity 0.01 the parameters are
  // "&symbol=BTCUSDT&type=LIMIT&side=BUY&quantity=0.01&price=30000&timeInForce=GTC". The decimals
  // go as the caller's text, so no rounding takes place.
  Signed s = SendSigned("POST", "/api/v3/order",
                        "&symbol=" + symbol + "&type=LIMIT&side=" + side + "&quantity=" + quantity + "&price=" + price +
                            "&timeInForce=GTC" + (client_id.empty() ? "" : "&newClientOrderId=" + client_id),
                        1, true, true);
  if (s.outcome == Outcome::kSendFailed || s.outcome == Outcome::kBuildFailed) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", s.error.message());
    return false;
  }
  if (s.outcome != Outcome::kOK) return false;
  st = DecodeBody(s.body, out);
  // A reply that fails to decode may leave out partly filled.
  if (!st.ok()) {
    LOG("{}", st.message());
    return false;
  }
  // From here on the reply is only logged. The result is true whatever Status says, REJECTED or
  // EXPIRED included, so callers must read it from out.
  const OrderNewStruct& o = *out;
  LOG("Ответ после создания ордера:");
  LOG("   {} Пара", o.Symbol);
  LOG("   {} ID ордера, установленное сайтом", o.OrderID);
  LOG("   {} ID ордера, установленное мной", o.ClientOrderID);
  LOG("   {} Время транзакции ({})", o.TransactTime, UnixToTime(o.TransactTime));
  LOG("   {} Цена продажи/покупки", o.Price);
  LOG("   {} Объем покупаемой/продаваемой валюты, установленный при создании ордера", o.OrigQuantity);
  LOG("   {} Выполненный объем покупаемой/продаваемой валюты ", o.ExecutedQuantity);
  LOG("   {} Совокупный объем валюты, который я уже получил в результате сделки по уже выполненному объему "
      "executedQty (вроде буз учета комиссии) В квотируемой валюте? ",
      o.CummulativeQuoteQuantity);
  LOG("{}", OrderStatusLine(o.Status));
  LOG("   {} Тип ордера", o.Type);
  LOG("   {} Тип ордера", o.Side);
  LOG("   {} Условия при которых ордер будет отменен.", o.TimeInForce);
  LOG("   Заполнение ордера:");
  for (std::size_t i = 0; i < o.Fills.size(); ++i) {
    const auto& f = o.Fills[i];
    LOG("      № {}", i);
    LOG("      {} Цена продажи/покупки", f.Price);
    LOG("      {} Объем проданного/купленного", f.Quantity);
    LOG("      {} Комиссия", f.Commission);
    LOG("      {} С какой валюты будет удержана комиссия", f.CommissionAsset);
    LOG("      {} ID сделки", f.TradeId);
  }
  LOG("Стоп. Создание нового ордера");
  return true;
}

// True means that the exchange accepted the request and its reply was decoded. As with OrderNew,
// false after a send or read failure leaves open whether the order was cancelled.
bool OrderCancel(const std::string& symbol, int64_t order_id, OrderCancelStruct* out) {
  *out = OrderCancelStruct{};
  LOG("Старт. Отмена ордера, по его ID.");
  if (!CheckSymbolLogged(symbol).ok()) return false;
  Signed s = SendSigned("DELETE", "/api/v3/order", "&symbol=" + symbol + "&orderId=" + std::to_string(order_id), 1,
                        true, false);
  if (s.outcome == Outcome::kSendFailed || s.outcome == Outcome::kBuildFailed) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", s.error.message());
    return false;
  }
  if (s.outcome != Outcome::kOK) return false;
  Status st = DecodeBody(s.body, out);
  if (!st.ok()) {
    LOG("{}", st.message());
    return false;
  }
  LOG("Стоп. Отмена ордера, по его ID.");
  return true;
}

namespace {

// Only the exchange's own "Order does not exist." proves that it holds no such order.
bool OrderDoesNotExist(const std::string& body) {
  MessageStruct m;
  ordered_json doc;
  // Parsing and shape are tested before decoding, and a missing code stays 0, so a proxy's HTML
  // page or an unrelated error never counts as proof.
  return ParseJson(body, &doc).ok() && doc.is_object() && DecodeJsonValue(doc, &m, JsonRead::kReply).ok() &&
         m.Code == -2013;
}

}  // namespace

// Drops the not_found answer: the caller then sees a missing order as OK with an empty record,
// whose OrderID is 0.
Status GetOrderId(const std::string& symbol, int64_t order_id, OrderIdStruct* out) {
  bool not_found = false;
  return GetOrderId(symbol, order_id, out, &not_found);
}

Status GetOrderId(const std::string& symbol, int64_t order_id, OrderIdStruct* out, bool* not_found) {
  *out = OrderIdStruct{};
  *not_found = false;
  LOG("Старт. Получить информацию по созданному ордеру.");
  if (Status st = CheckSymbolLogged(symbol); !st.ok()) return st;
  Signed s = SendSigned("GET", "/api/v3/order", "&symbol=" + symbol + "&orderId=" + std::to_string(order_id), 2, true,
                        false);
  if (s.outcome == Outcome::kSendFailed || s.outcome == Outcome::kBuildFailed) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", s.error.message());
    return s.error;
  }
  // When the error body was read, s.error is OK and the call returns OK with an empty record.
  // Callers must check not_found or OrderID before using the reply. A body cut short returns the
  // read's failure and never sets not_found.
  if (s.outcome == Outcome::kStatus) {
    *not_found = s.error.ok() && OrderDoesNotExist(s.body);
    return s.error;
  }
  if (s.outcome == Outcome::kReadFailed) return s.error;
  Status st = DecodeBody(s.body, out);
  if (!st.ok()) {
    LOG("{}", st.message());
    return st;
  }
  LOG("Стоп. Получить информацию по созданному ордеру.");
  return Status::OK();
}

// Serves to find out whether an order went through when its reply was lost, so it keeps "no such
// order" strictly apart from "could not tell".
Status GetOrderByClientId(const std::string& symbol, const std::string& client_id, OrderIdStruct* out,
                          bool* not_found) {
  *out = OrderIdStruct{};
  *not_found = false;
  LOG("Старт. Получить информацию по ордеру, по его клиентскому ID.");
  if (Status st = CheckSymbolLogged(symbol); !st.ok()) return st;
  // An empty id is refused here, unlike in OrderNew, because it is the only key of the lookup.
  if (Status st = CheckQueryClientId(client_id); !st.ok()) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", st.message());
    return st;
  }
  Signed s = SendSigned("GET", "/api/v3/order", "&symbol=" + symbol + "&origClientOrderId=" + client_id, 2, true,
                        false);
  if (s.outcome == Outcome::kSendFailed || s.outcome == Outcome::kBuildFailed) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", s.error.message());
    return s.error;
  }
  if (s.outcome == Outcome::kStatus) {
    if (s.error.ok() && OrderDoesNotExist(s.body)) {
      *not_found = true;
      return Status::OK();
    }
    // Every other error status becomes an error, unlike in GetOrderId: a 500 with a readable body
    // gives "binance HTTP error: 500".
    return s.error.ok() ? Status::IOError(fmt::format("binance HTTP error: {}", s.status)) : s.error;
  }
  if (s.outcome == Outcome::kReadFailed) return s.error;
  Status st = DecodeBody(s.body, out);
  if (!st.ok()) {
    LOG("{}", st.message());
    return st;
  }
  LOG("Стоп. Получить информацию по ордеру, по его клиентскому ID.");
  return Status::OK();
}

namespace {

// Common path of the list requests. Row is deduced from out and must be a record type that
// DecodeJsonValue can fill; start, end and limit are left out of the query when not positive.
template <typename Row>
bool ListRequest(const char* path, const char* start_line, const char* done_line, bool log_done,
                 const std::string& symbol, int64_t start, int64_t end, int64_t limit, std::vector<Row>* out) {
  // DecodeBody appends, so without this the rows of an earlier call would stay in front of the new
  // ones.
  out->clear();
  LOG("{}", start_line);
  if (!APIKeysPresent()) {
    LOG("Предупреждение! Отсутствуют ключи входа в аккаунт.");
    return false;
  }
  if (!CheckSymbolLogged(symbol).ok()) return false;
  Signed s = SendSigned("GET", path,
                        "&symbol=" + symbol + Optional("startTime", start) + Optional("endTime", end) +
                            Optional("limit", limit),
                        10, log_done, false);
  if (s.outcome == Outcome::kBuildFailed) {
    LOG("ОШИБКА!!! Не удалось отправить запрос на сервер Binance.({})", s.error.message());
    return false;
  }
  if (s.outcome == Outcome::kSendFailed) {
    LOG("{}", s.error.message());
    return false;
  }
  if (s.outcome != Outcome::kOK) return false;
  // An empty list is a success with no rows. On failure out may hold the rows read before the bad
  // one, so it must not be used.
  Status st = DecodeBody(s.body, out);
  if (!st.ok()) {
    LOG("{}", st.message());
    return false;
  }
  // The format arrives as a parameter, so it cannot be checked at compile time: done_line must
  // have places for the row count and then the symbol.
  LOG(fmt::runtime(done_line), out->size(), symbol);
  return true;
}

}  // namespace

// Fetches a single reply with no paging; a caller wanting more rows must move start or end itself.
bool GetOrderAll(const std::string& symbol, int64_t start, int64_t end, int64_t limit, std::vector<OrderAllStruct>* out) {
  return ListRequest("/api/v3/allOrders", "Старт. GetOrderAll. Получить информацию по созданному ордеру.",
                     "GetOrderAll: Добавлено новых ордеров {}, для пары {}", false, symbol, start, end, limit, out);
}

// Returns individual trades rather than orders, so one order filled in three parts gives three
// rows with the same OrderID.
bool GetOrderFill(const std::string& symbol, int64_t start, int64_t end, int64_t limit,
                  std::vector<OrderFillStruct>* out) {
  return ListRequest("/api/v3/myTrades", "Старт. Получить информацию по созданному ордеру.",
                     "GetMyTrades: Добавлено новых ордеров {}, для пары {}", true, symbol, start, end, limit, out);
}

}  // namespace zentrova
