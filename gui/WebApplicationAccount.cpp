// The exchange rules, the key pair, the account, orders, the public IP and the close answer.
#include <algorithm>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Cipher.h"
#include "app/Log.h"
#include "app/WebApplication.h"
#include "exchange/Account.h"
#include "exchange/Account_Pack.h"
#include "exchange/LWebSocket.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"

namespace zentrova {

namespace {

constexpr const char* kDecodeFailed = "ОШИБКА!!! Декодирование JSON.";

void SendOrderRow(const OrderHistoryStruct& row) {
  UpdateOrderHistoryMsg msg;
  msg.OH = std::vector<OrderHistoryStruct>{row};
  WebSocketWriteMessageGUI_JSON(msg);
}

// Checks the pair on its own, signed with it alone: true when the exchange answers with the
// account. The pair in memory is not touched.
bool ConfirmPair(const APIKeysStruct& pair, AccountStruct* account) {
  if (!GetConnectBinanceStatus() || pair.APIKey.empty() || pair.SecretKey.empty()) return false;
  return GetAccount(pair, account).ok();
}

// Rewrites database "Account" into a fresh file, so that the pages a replaced or deleted pair
// left behind are gone from it (the engine only marks them free). A failure is logged.
void CompactAccount() {
  std::string path;
  if (!DBtoPath("", "Account", &path).ok()) return;
  Status st = Defragmentation(path);
  if (!st.ok()) LOG("ОШИБКА!!! Не удалось сжать БД Account, старые ключи могут оставаться в файле: {}", st.message());
}

// Stores the confirmed pair encrypted under "Key" of database "Account"; false, with nothing
// stored, when either text cannot be encrypted or the record cannot be written.
bool StorePair(const APIKeysStruct& pair) {
  StoredAPIKeys stored;
  if (!Encrypt(pair.APIKey, &stored.APIKey).ok() || !Encrypt(pair.SecretKey, &stored.SecretKey).ok()) {
    LOG("ОШИБКА!!! Ключи не зашифрованы. Не сохраняем ключи.");
    return false;
  }
  if (!DBSave("Account", "Key", stored).ok()) return false;
  CompactAccount();  // the pair it replaced leaves the file; a failure is logged there
  return true;
}

}  // namespace

void HandleExchangeInformation(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить список и правила для всех символов.");
  ExchangeInformationMsg msg;
  msg.SI = GetSymbolRules();
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleAuthorization(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Авторизация");
  AuthorizationRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  APIKeysStruct pair{req.APIKey, req.SecretKey};
  WipeText(&req.APIKey);
  WipeText(&req.SecretKey);
  AccountStruct account;
  bool answer = false;
  // Texts outside the exchange's key alphabet never reach a request (a line break would add
  // headers to it); an empty one is refused below like any unconfirmed pair.
  const bool well_formed = (pair.APIKey.empty() || APIKeyTextValid(pair.APIKey)) &&
                           (pair.SecretKey.empty() || APIKeyTextValid(pair.SecretKey));
  if (!well_formed)
    LOG("ОШИБКА!!! Ключи не приняты: допускаются только латинские буквы и цифры, не более {} знаков.",
        kAPIKeyTextMax);
  if (!well_formed || !ConfirmPair(pair, &account)) {
    LOG(" Ключи не прошли валидацию на Binance. Не сохраняем ключи.");
    ClearAPIKeys();
  } else {
    LOG(" Ключи прошли валидацию на Binance. Сохраняем ключи.");
    Status wrapped;
    const AIStruct snapshot = account.Wrapper(&wrapped);
    answer = StorePair(pair);
    if (answer) {
      SetAPIKeys(pair);
      // An amount that did not read would pass for 0: such a snapshot is not kept.
      if (wrapped.ok()) DBSave("Account", "AccountInformation", snapshot).IgnoreError();  // a failed save is logged by the store
    }
  }
  WipeAPIKeys(&pair);
  SendInfoGUI("Authorization_R", answer);
  // The page has held no account, or another one's, until now.
  if (answer) RunGUIHandler("UpdateAI");
}

void HandleAuthorizationDelete(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Удалить API ключи");
  std::string path;
  if (!DBtoPath("", "Account", &path).ok()) return;
  if (!DBDeleteKey(path, kBucketDefault, "Key").ok()) return;  // logged by the store; the pair stays
  ClearAPIKeys();
  // The record is gone; a failure to drop its freed pages is logged there.
  CompactAccount();
  LOG("API ключи удалены.");
}

void HandleGetAPIKeyPermission(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить информацию об разрешениях API ключа.");
  APIKeyPermissionStruct p;
  if (!GetAPIKeyPermission(&p).ok()) {
    LOG("Не удалось получить информацию об разрешениях API ключа.");
    return;
  }
  APIKeyPermissionMsg msg;
  msg.APIKeyPermission = {p.IPRestrict, Fixed64(p.CreateTime), p.EnableReading, p.EnableSpotAndMarginTrading,
                          p.EnableWithdrawals};
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleConnectBinanceStatus(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Текущее состояние соединения с Binance.");
  SendInfoGUI("СonnectBinanceStatus", GetConnectBinanceStatus());
}

void HandleUpdateAI(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить информация по аккаунту (комиссии, разрешения, баланс)..");
  UpdateAIMsg msg;
  std::vector<BalanceHistoryStruct> history;
  Status fetched;
  UpDateAccountInformation(&msg.AI, &history, &fetched).IgnoreError();  // the stored data when the exchange fails
  if (!history.empty()) msg.BH = std::move(history);
  // The stored figures go with why they are not fresh.
  if (!fetched.ok()) {
    if (!APIKeysPresent())
      msg.Error = AccountRefusal{"NoKeys", ""};
    else if (!GetConnectBinanceStatus())
      msg.Error = AccountRefusal{"NoLink", ""};
    else
      msg.Error = AccountRefusal{"", fetched.message()};
  }
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleUpdateOrderHistory(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Получить/обновить информацию по всем ордерам. для пары symbol");
  UpdateOrderHistoryRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  std::vector<OrderHistoryStruct> orders = UpdateOrderHistory(req.Symbol);
  UpdateOrderHistoryMsg msg;
  if (!orders.empty()) msg.OH = orders;
  WebSocketWriteMessageGUI_JSON(msg);

  std::stable_sort(orders.begin(), orders.end(),
                   [](const OrderHistoryStruct& a, const OrderHistoryStruct& b) { return a.Time < b.Time; });
  std::vector<double> data;
  data.reserve(orders.size() * 3);
  double side = 0;
  for (const auto& o : orders) {
    if (o.Side == "BUY")
      side = -1;
    else if (o.Side == "SELL")
      side = 1;
    else
      LOG("ОШИБКА!!! ");  // keeps the side of the point before
    data.insert(data.end(), {static_cast<double>(o.Time.value), o.Price, side});
  }
  SendDataForChartGUI("OrderPrice", req.Symbol, "", "time", req.Symbol, "Order", data).IgnoreError();  // none without orders
}

void HandleCreateOrder(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Создать ордер");
  CreateOrderRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  OrderNewStruct placed;
  if (!OrderNew(req.Symbol, req.Side, req.Price, req.Quantity, &placed)) {
    WebSocketWriteMessageGUI_JSON(CreateOrderInfoMsg{"CreateOrderInfo", "Не удалось создать ордер.", std::nullopt});
    return;
  }
  const OrderHistoryStruct row = placed.WrapperGUI();
  SendOrderRow(row);
  const std::string id = std::to_string(row.OrderID.value);
  WebSocketWriteMessageGUI_JSON(CreateOrderInfoMsg{"CreateOrderInfo", "Ордер создан. ID " + id, id});
  RunGUIHandler("UpdateAI");
}

void HandleOrderCancel(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Отменить ордер по ID");
  OrderCancelRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  OrderCancelStruct cancelled;
  if (!OrderCancel(req.Symbol, req.OrderID, &cancelled)) return;
  SendOrderRow(cancelled.WrapperGUI());
  RunGUIHandler("UpdateAI");
}

void HandleGetExternalIP(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить внешний IP приложения.");
  ExternalIPMsg msg;
  if (!GetExternalIP(&msg.ExternalIP).ok()) {
    LOG("Не удалось получить внешний IP приложения.");
    msg.ExternalIP = "Ошибка";
  }
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleCheckExternalIP(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Проверить - изменился ли внешний IP приложения.");
  CheckExternalIP();
}

void HandleBeforeCloseR(const std::vector<uint8_t>& frame) {
  LOG("Ответ пользователя подтверждения завершения работы приложения.");
  BeforeCloseReply req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  SetCloseAppAnswer(req.CloseApp);
  LOG("Ответ пользователя подтверждения завершения работы приложения. Close={}", LogBodyText(req.CloseApp));
}

}  // namespace zentrova
