#pragma once
// The signed REST requests on the user's exchange account. Every query begins with
// "recvWindow=5000&timestamp=<exchange time>", is signed with HMAC-SHA256 under the secret key
// over exactly the bytes sent, and goes with the API key in the "X-MBX-APIKEY" header. Texts
// from callers are checked before anything is built, so none can add or change a parameter.
// No key, secret, signature or header ever reaches a log line. Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppState.h"
#include "app/Http.h"
#include "app/Status.h"

namespace zentrova {

class ExchangeClock;
// The program's own forms of the replies (exchange/Account_Pack.h, which callers of the
// conversion methods below include).
struct AIStruct;
struct OrderHistoryStruct;
struct OrderPlacedBot;
struct OrderPolledBot;

struct AccountCommissionRatesStruct {
  std::string Maker, Taker, Buyer, Seller;
};
struct AccountBalanceStruct {
  std::string Asset, Free, Locked;
};
struct AccountStruct {
  int64_t MakerCommission = 0, TakerCommission = 0, BuyerCommission = 0, SellerCommission = 0;
  AccountCommissionRatesStruct CommissionRates;
  bool CanTrade = false, CanWithdraw = false, CanDeposit = false, Brokered = false,
       RequireSelfTradePrevention = false;
  int64_t UpdateTime = 0;
  std::string AccountType;
  std::vector<AccountBalanceStruct> Balances;
  std::vector<std::string> Permissions;

  // The account snapshot. *error (when given) is set to the first amount that did not read
  // as a number: such a snapshot must not be taken for the account.
  AIStruct Wrapper(Status* error = nullptr) const;
};
struct APIKeyPermissionStruct {
  bool IPRestrict = false;
  int64_t CreateTime = 0;
  bool EnableInternalTransfer = false, EnableFutures = false, EnablePortfolioMarginTrading = false,
       EnableVanillaOptions = false, PermitsUniversalTransfer = false, EnableReading = false,
       EnableSpotAndMarginTrading = false, EnableWithdrawals = false, EnableMargin = false;
};
struct OrderNewFillStruct {
  std::string Price, Quantity, Commission, CommissionAsset;
  int64_t TradeId = 0;
};
struct OrderNewStruct {
  std::string Symbol;
  int64_t OrderID = 0, OrderListId = 0;
  std::string ClientOrderID;
  int64_t TransactTime = 0;
  std::string Price, OrigQuantity, ExecutedQuantity, CummulativeQuoteQuantity, Status, TimeInForce, Type, Side;
  int64_t WorkingTime = 0;
  std::string SelfTradePreventionMode;
  std::vector<OrderNewFillStruct> Fills;

  // Order id, transaction time and the bot's order state (1 working, 2 filled, 0 ended).
  OrderPlacedBot WrapperBot() const;
  // The history row of a freshly placed order; *error as for AccountStruct::Wrapper.
  OrderHistoryStruct WrapperGUI(zentrova::Status* error = nullptr) const;
};
struct OrderCancelStruct {
  std::string Symbol, OrigClientOrderId;
  int64_t OrderID = 0, OrderListId = 0;
  std::string ClientOrderId, Price, OrigQuantity, ExecutedQuantity, CummulativeQuoteQuantity, Status, TimeInForce,
      Type, Side, SelfTradePreventionMode;

  // The history row of a cancelled order; *error as for AccountStruct::Wrapper.
  OrderHistoryStruct WrapperGUI(zentrova::Status* error = nullptr) const;
};
struct OrderIdStruct {
  std::string Symbol;
  int64_t OrderID = 0, OrderListId = 0;
  std::string ClientOrderID, Price, OrigQuantity, ExecutedQuantity, CummulativeQuoteQuantity, Status, TimeInForce,
      Type, Side, StopPrice, IcebergQuantity;
  int64_t Time = 0, UpdateTime = 0;
  bool IsWorking = false;
  int64_t WorkingTime = 0;
  std::string OrigQuoteOrderQty, SelfTradePreventionMode;

  // The bot's order state (1 working, 2 filled, 0 ended, -1 unknown status) with the executed
  // base quantity and quote amount.
  OrderPolledBot WrapperBot() const;
};
struct OrderAllStruct {
  std::string Symbol;
  int64_t OrderID = 0, OrderListId = 0;
  std::string ClientOrderID, Price, OrigQuantity, ExecutedQuantity, CummulativeQuoteQuantity, Status, TimeInForce,
      Type, Side, StopPrice, IcebergQuantity;
  int64_t Time = 0, UpdateTime = 0;
  bool IsWorking = false;
  std::string OrigQuoteOrderQty;
  int64_t WorkingTime = 0;
  std::string SelfTradePreventionMode;
  int64_t PreventedMatchId = 0;
  std::string PreventedQuantity;
};
struct OrderFillStruct {
  std::string Symbol;
  int64_t ID = 0, OrderID = 0, OrderListId = 0;
  std::string Price, Quantity, QuoteQuantity, Commission, CommissionAsset;
  int64_t Time = 0;
  bool IsBuyer = false, IsMaker = false, IsBestMatch = false;
};
struct MessageStruct {
  int64_t Code = 0;
  std::string Message;
};

// 64 lower-case hex digits of HMAC-SHA256(secret, query).
std::string get_signature(std::string_view query);
std::string get_signature(std::string_view secret, std::string_view query);

// Logs an error reply and re-synchronises the exchange clock on code -1021.
void ErrorBinance(std::string_view body);

// A side "BUY" or "SELL"; a price or quantity as a plain decimal ("0.1", "12", no sign or exponent).
Status CheckQuerySide(const std::string& side);
Status CheckQueryDecimal(const std::string& text);
// A client order id: 1 to 36 of [0-9A-Za-z_-].
Status CheckQueryClientId(const std::string& id);

Status GetAccount(AccountStruct* out);
// The same request signed with pair instead of the pair in memory: checks a pair before it is
// entered, so that no other request is ever signed with one the exchange has not confirmed.
Status GetAccount(const APIKeysStruct& pair, AccountStruct* out);
Status GetAPIKeyPermission(APIKeyPermissionStruct* out);
// client_id, when given, goes as newClientOrderId: the order can then be found by it even when
// the reply was lost.
bool OrderNew(const std::string& symbol, const std::string& side, const std::string& price,
              const std::string& quantity, OrderNewStruct* out, const std::string& client_id = {});
bool OrderCancel(const std::string& symbol, int64_t order_id, OrderCancelStruct* out);
Status GetOrderId(const std::string& symbol, int64_t order_id, OrderIdStruct* out);
// The order placed with client_id. *not_found: the exchange answered that no such order exists
// (then no error); any other failure is an error and proves nothing.
Status GetOrderByClientId(const std::string& symbol, const std::string& client_id, OrderIdStruct* out,
                          bool* not_found);
bool GetOrderAll(const std::string& symbol, int64_t start, int64_t end, int64_t limit, std::vector<OrderAllStruct>* out);
bool GetOrderFill(const std::string& symbol, int64_t start, int64_t end, int64_t limit,
                  std::vector<OrderFillStruct>* out);

// The exchange clock whose time stamps the queries and whose limiter takes the weights
// (TheExchangeClock() unless set; nullptr sets it back). For tests; clock must outlive its use.
void SetSignedClock(ExchangeClock* clock);
ExchangeClock& SignedClock();

// Time-outs of the signed requests (the defaults of app/Http.h unless set); an expiry takes
// the way of a send failure.
void SetSignedRequestTimeouts(const HttpTimeouts& timeouts);

}  // namespace zentrova
