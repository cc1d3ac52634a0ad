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
#include "app/Record.h"
#include "app/Status.h"

namespace zentrova {

class ExchangeClock;
// The program's own forms of the replies (exchange/Account_Pack.h, which callers of the
// conversion methods below include).
struct AIStruct;
struct OrderHistoryStruct;
struct OrderPlacedBot;
struct OrderPolledBot;

// The replies as records under the exchange's own keys, in the order the exchange sends them
// (and "OrderAll" and "OrderFill" of database "Account" store them). The rows of the list
// replies are read by the lenient rule of replies (JsonRead::kReply); a record reply (account,
// key rights, an order placed, queried or cancelled) with a value of the wrong kind fails.
struct AccountCommissionRatesStruct {
  std::string Maker, Taker, Buyer, Seller;
};
ZENTROVA_RECORD(AccountCommissionRatesStruct, Maker, Taker, Buyer, Seller);
ZENTROVA_JSON_KEY(AccountCommissionRatesStruct, Maker, "maker");
ZENTROVA_JSON_KEY(AccountCommissionRatesStruct, Taker, "taker");
ZENTROVA_JSON_KEY(AccountCommissionRatesStruct, Buyer, "buyer");
ZENTROVA_JSON_KEY(AccountCommissionRatesStruct, Seller, "seller");

struct AccountBalanceStruct {
  std::string Asset, Free, Locked;
};
ZENTROVA_RECORD(AccountBalanceStruct, Asset, Free, Locked);
ZENTROVA_JSON_KEY(AccountBalanceStruct, Asset, "asset");
ZENTROVA_JSON_KEY(AccountBalanceStruct, Free, "free");
ZENTROVA_JSON_KEY(AccountBalanceStruct, Locked, "locked");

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
ZENTROVA_RECORD(AccountStruct, MakerCommission, TakerCommission, BuyerCommission, SellerCommission, CommissionRates,
                CanTrade, CanWithdraw, CanDeposit, Brokered, RequireSelfTradePrevention, UpdateTime, AccountType,
                Balances, Permissions);
ZENTROVA_JSON_KEY(AccountStruct, MakerCommission, "makerCommission");
ZENTROVA_JSON_KEY(AccountStruct, TakerCommission, "takerCommission");
ZENTROVA_JSON_KEY(AccountStruct, BuyerCommission, "buyerCommission");
ZENTROVA_JSON_KEY(AccountStruct, SellerCommission, "sellerCommission");
ZENTROVA_JSON_KEY(AccountStruct, CommissionRates, "commissionRates");
ZENTROVA_JSON_KEY(AccountStruct, CanTrade, "canTrade");
ZENTROVA_JSON_KEY(AccountStruct, CanWithdraw, "canWithdraw");
ZENTROVA_JSON_KEY(AccountStruct, CanDeposit, "canDeposit");
ZENTROVA_JSON_KEY(AccountStruct, Brokered, "brokered");
ZENTROVA_JSON_KEY(AccountStruct, RequireSelfTradePrevention, "requireSelfTradePrevention");
ZENTROVA_JSON_KEY(AccountStruct, UpdateTime, "updateTime");
ZENTROVA_JSON_KEY(AccountStruct, AccountType, "accountType");
ZENTROVA_JSON_KEY(AccountStruct, Balances, "balances");
ZENTROVA_JSON_KEY(AccountStruct, Permissions, "permissions");

struct APIKeyPermissionStruct {
  bool IPRestrict = false;
  int64_t CreateTime = 0;
  bool EnableInternalTransfer = false, EnableFutures = false, EnablePortfolioMarginTrading = false,
       EnableVanillaOptions = false, PermitsUniversalTransfer = false, EnableReading = false,
       EnableSpotAndMarginTrading = false, EnableWithdrawals = false, EnableMargin = false;
};
ZENTROVA_RECORD(APIKeyPermissionStruct, IPRestrict, CreateTime, EnableInternalTransfer, EnableFutures,
                EnablePortfolioMarginTrading, EnableVanillaOptions, PermitsUniversalTransfer, EnableReading,
                EnableSpotAndMarginTrading, EnableWithdrawals, EnableMargin);
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, IPRestrict, "ipRestrict");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, CreateTime, "createTime");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnableInternalTransfer, "enableInternalTransfer");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnableFutures, "enableFutures");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnablePortfolioMarginTrading, "enablePortfolioMarginTrading");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnableVanillaOptions, "enableVanillaOptions");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, PermitsUniversalTransfer, "permitsUniversalTransfer");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnableReading, "enableReading");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnableSpotAndMarginTrading, "enableSpotAndMarginTrading");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnableWithdrawals, "enableWithdrawals");
ZENTROVA_JSON_KEY(APIKeyPermissionStruct, EnableMargin, "enableMargin");

struct OrderNewFillStruct {
  std::string Price, Quantity, Commission, CommissionAsset;
  int64_t TradeId = 0;
};
ZENTROVA_RECORD(OrderNewFillStruct, Price, Quantity, Commission, CommissionAsset, TradeId);
ZENTROVA_JSON_KEY(OrderNewFillStruct, Price, "price");
ZENTROVA_JSON_KEY(OrderNewFillStruct, Quantity, "qty");
ZENTROVA_JSON_KEY(OrderNewFillStruct, Commission, "commission");
ZENTROVA_JSON_KEY(OrderNewFillStruct, CommissionAsset, "commissionAsset");
ZENTROVA_JSON_KEY(OrderNewFillStruct, TradeId, "tradeId");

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
ZENTROVA_RECORD(OrderNewStruct, Symbol, OrderID, OrderListId, ClientOrderID, TransactTime, Price, OrigQuantity,
                ExecutedQuantity, CummulativeQuoteQuantity, Status, TimeInForce, Type, Side, WorkingTime,
                SelfTradePreventionMode, Fills);
ZENTROVA_JSON_KEY(OrderNewStruct, Symbol, "symbol");
ZENTROVA_JSON_KEY(OrderNewStruct, OrderID, "orderId");
ZENTROVA_JSON_KEY(OrderNewStruct, OrderListId, "orderListId");
ZENTROVA_JSON_KEY(OrderNewStruct, ClientOrderID, "clientOrderId");
ZENTROVA_JSON_KEY(OrderNewStruct, TransactTime, "transactTime");
ZENTROVA_JSON_KEY(OrderNewStruct, Price, "price");
ZENTROVA_JSON_KEY(OrderNewStruct, OrigQuantity, "origQty");
ZENTROVA_JSON_KEY(OrderNewStruct, ExecutedQuantity, "executedQty");
ZENTROVA_JSON_KEY(OrderNewStruct, CummulativeQuoteQuantity, "cummulativeQuoteQty");
ZENTROVA_JSON_KEY(OrderNewStruct, Status, "status");
ZENTROVA_JSON_KEY(OrderNewStruct, TimeInForce, "timeInForce");
ZENTROVA_JSON_KEY(OrderNewStruct, Type, "type");
ZENTROVA_JSON_KEY(OrderNewStruct, Side, "side");
ZENTROVA_JSON_KEY(OrderNewStruct, WorkingTime, "workingTime");
ZENTROVA_JSON_KEY(OrderNewStruct, SelfTradePreventionMode, "selfTradePreventionMode");
ZENTROVA_JSON_KEY(OrderNewStruct, Fills, "fills");

struct OrderCancelStruct {
  std::string Symbol, OrigClientOrderId;
  int64_t OrderID = 0, OrderListId = 0;
  std::string ClientOrderId, Price, OrigQuantity, ExecutedQuantity, CummulativeQuoteQuantity, Status, TimeInForce,
      Type, Side, SelfTradePreventionMode;

  // The history row of a cancelled order; *error as for AccountStruct::Wrapper.
  OrderHistoryStruct WrapperGUI(zentrova::Status* error = nullptr) const;
};
ZENTROVA_RECORD(OrderCancelStruct, Symbol, OrigClientOrderId, OrderID, OrderListId, ClientOrderId, Price, OrigQuantity,
                ExecutedQuantity, CummulativeQuoteQuantity, Status, TimeInForce, Type, Side, SelfTradePreventionMode);
ZENTROVA_JSON_KEY(OrderCancelStruct, Symbol, "symbol");
ZENTROVA_JSON_KEY(OrderCancelStruct, OrigClientOrderId, "origClientOrderId");
ZENTROVA_JSON_KEY(OrderCancelStruct, OrderID, "orderId");
ZENTROVA_JSON_KEY(OrderCancelStruct, OrderListId, "orderListId");
ZENTROVA_JSON_KEY(OrderCancelStruct, ClientOrderId, "clientOrderId");
ZENTROVA_JSON_KEY(OrderCancelStruct, Price, "price");
ZENTROVA_JSON_KEY(OrderCancelStruct, OrigQuantity, "origQty");
ZENTROVA_JSON_KEY(OrderCancelStruct, ExecutedQuantity, "executedQty");
ZENTROVA_JSON_KEY(OrderCancelStruct, CummulativeQuoteQuantity, "cummulativeQuoteQty");
ZENTROVA_JSON_KEY(OrderCancelStruct, Status, "status");
ZENTROVA_JSON_KEY(OrderCancelStruct, TimeInForce, "timeInForce");
ZENTROVA_JSON_KEY(OrderCancelStruct, Type, "type");
ZENTROVA_JSON_KEY(OrderCancelStruct, Side, "side");
ZENTROVA_JSON_KEY(OrderCancelStruct, SelfTradePreventionMode, "selfTradePreventionMode");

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
ZENTROVA_RECORD(OrderIdStruct, Symbol, OrderID, OrderListId, ClientOrderID, Price, OrigQuantity, ExecutedQuantity,
                CummulativeQuoteQuantity, Status, TimeInForce, Type, Side, StopPrice, IcebergQuantity, Time,
                UpdateTime, IsWorking, WorkingTime, OrigQuoteOrderQty, SelfTradePreventionMode);
ZENTROVA_JSON_KEY(OrderIdStruct, Symbol, "symbol");
ZENTROVA_JSON_KEY(OrderIdStruct, OrderID, "orderId");
ZENTROVA_JSON_KEY(OrderIdStruct, OrderListId, "orderListId");
ZENTROVA_JSON_KEY(OrderIdStruct, ClientOrderID, "clientOrderId");
ZENTROVA_JSON_KEY(OrderIdStruct, Price, "price");
ZENTROVA_JSON_KEY(OrderIdStruct, OrigQuantity, "origQty");
ZENTROVA_JSON_KEY(OrderIdStruct, ExecutedQuantity, "executedQty");
ZENTROVA_JSON_KEY(OrderIdStruct, CummulativeQuoteQuantity, "cummulativeQuoteQty");
ZENTROVA_JSON_KEY(OrderIdStruct, Status, "status");
ZENTROVA_JSON_KEY(OrderIdStruct, TimeInForce, "timeInForce");
ZENTROVA_JSON_KEY(OrderIdStruct, Type, "type");
ZENTROVA_JSON_KEY(OrderIdStruct, Side, "side");
ZENTROVA_JSON_KEY(OrderIdStruct, StopPrice, "stopPrice");
ZENTROVA_JSON_KEY(OrderIdStruct, IcebergQuantity, "icebergQty");
ZENTROVA_JSON_KEY(OrderIdStruct, Time, "time");
ZENTROVA_JSON_KEY(OrderIdStruct, UpdateTime, "updateTime");
ZENTROVA_JSON_KEY(OrderIdStruct, IsWorking, "isWorking");
ZENTROVA_JSON_KEY(OrderIdStruct, WorkingTime, "workingTime");
ZENTROVA_JSON_KEY(OrderIdStruct, OrigQuoteOrderQty, "origQuoteOrderQty");
ZENTROVA_JSON_KEY(OrderIdStruct, SelfTradePreventionMode, "selfTradePreventionMode");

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
ZENTROVA_RECORD(OrderAllStruct, Symbol, OrderID, OrderListId, ClientOrderID, Price, OrigQuantity, ExecutedQuantity,
                CummulativeQuoteQuantity, Status, TimeInForce, Type, Side, StopPrice, IcebergQuantity, Time,
                UpdateTime, IsWorking, OrigQuoteOrderQty, WorkingTime, SelfTradePreventionMode, PreventedMatchId,
                PreventedQuantity);
ZENTROVA_JSON_KEY(OrderAllStruct, Symbol, "symbol");
ZENTROVA_JSON_KEY(OrderAllStruct, OrderID, "orderId");
ZENTROVA_JSON_KEY(OrderAllStruct, OrderListId, "orderListId");
ZENTROVA_JSON_KEY(OrderAllStruct, ClientOrderID, "clientOrderId");
ZENTROVA_JSON_KEY(OrderAllStruct, Price, "price");
ZENTROVA_JSON_KEY(OrderAllStruct, OrigQuantity, "origQty");
ZENTROVA_JSON_KEY(OrderAllStruct, ExecutedQuantity, "executedQty");
ZENTROVA_JSON_KEY(OrderAllStruct, CummulativeQuoteQuantity, "cummulativeQuoteQty");
ZENTROVA_JSON_KEY(OrderAllStruct, Status, "status");
ZENTROVA_JSON_KEY(OrderAllStruct, TimeInForce, "timeInForce");
ZENTROVA_JSON_KEY(OrderAllStruct, Type, "type");
ZENTROVA_JSON_KEY(OrderAllStruct, Side, "side");
ZENTROVA_JSON_KEY(OrderAllStruct, StopPrice, "stopPrice");
ZENTROVA_JSON_KEY(OrderAllStruct, IcebergQuantity, "icebergQty");
ZENTROVA_JSON_KEY(OrderAllStruct, Time, "time");
ZENTROVA_JSON_KEY(OrderAllStruct, UpdateTime, "updateTime");
ZENTROVA_JSON_KEY(OrderAllStruct, IsWorking, "isWorking");
ZENTROVA_JSON_KEY(OrderAllStruct, OrigQuoteOrderQty, "origQuoteOrderQty");
ZENTROVA_JSON_KEY(OrderAllStruct, WorkingTime, "workingTime");
ZENTROVA_JSON_KEY(OrderAllStruct, SelfTradePreventionMode, "selfTradePreventionMode");
ZENTROVA_JSON_KEY(OrderAllStruct, PreventedMatchId, "preventedMatchId");
ZENTROVA_JSON_KEY(OrderAllStruct, PreventedQuantity, "preventedQuantity");

struct OrderFillStruct {
  std::string Symbol;
  int64_t ID = 0, OrderID = 0, OrderListId = 0;
  std::string Price, Quantity, QuoteQuantity, Commission, CommissionAsset;
  int64_t Time = 0;
  bool IsBuyer = false, IsMaker = false, IsBestMatch = false;
};
ZENTROVA_RECORD(OrderFillStruct, Symbol, ID, OrderID, OrderListId, Price, Quantity, QuoteQuantity, Commission,
                CommissionAsset, Time, IsBuyer, IsMaker, IsBestMatch);
ZENTROVA_JSON_KEY(OrderFillStruct, Symbol, "symbol");
ZENTROVA_JSON_KEY(OrderFillStruct, ID, "id");
ZENTROVA_JSON_KEY(OrderFillStruct, OrderID, "orderId");
ZENTROVA_JSON_KEY(OrderFillStruct, OrderListId, "orderListId");
ZENTROVA_JSON_KEY(OrderFillStruct, Price, "price");
ZENTROVA_JSON_KEY(OrderFillStruct, Quantity, "qty");
ZENTROVA_JSON_KEY(OrderFillStruct, QuoteQuantity, "quoteQty");
ZENTROVA_JSON_KEY(OrderFillStruct, Commission, "commission");
ZENTROVA_JSON_KEY(OrderFillStruct, CommissionAsset, "commissionAsset");
ZENTROVA_JSON_KEY(OrderFillStruct, Time, "time");
ZENTROVA_JSON_KEY(OrderFillStruct, IsBuyer, "isBuyer");
ZENTROVA_JSON_KEY(OrderFillStruct, IsMaker, "isMaker");
ZENTROVA_JSON_KEY(OrderFillStruct, IsBestMatch, "isBestMatch");

struct MessageStruct {
  int64_t Code = 0;
  std::string Message;
};
ZENTROVA_RECORD(MessageStruct, Code, Message);
ZENTROVA_JSON_KEY(MessageStruct, Code, "code");
ZENTROVA_JSON_KEY(MessageStruct, Message, "msg");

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
// The same; *not_found: the exchange answered that it holds no such order (with an empty reply
// and no error, as for any other error status).
Status GetOrderId(const std::string& symbol, int64_t order_id, OrderIdStruct* out, bool* not_found);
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
