// "GetApplicationVersion", the GUI and chart settings, the bot's requests and the live price chart.
#include <string>
#include <utility>

#include "app/AppState.h"
#include "app/Cipher.h"
#include "app/Log.h"
#include "app/WebApplication.h"
#include "exchange/LWebSocket.h"
#include "exchange/PriceHub.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "trading/Engine.h"

namespace zentrova {

namespace {

constexpr const char* kDecodeFailed = "ОШИБКА!!! Декодирование JSON.";

GUISettingsStruct GUISettingsDefault() {
  GUISettingsStruct s;
  s.GUI_Theme = "gray";
  s.OrderSymbol = "ETHUSDT";
  s.ManualTradeSymbol = "ETHUSDT";
  s.TopSymbol = {"ETHUSDT", "BTCUSDT"};
  s.Online = true;
  s.CheckIP = false;
  s.L = "en";
  return s;
}

// Ends the price hub's pause on every way out of a chart copy.
class HubPause {
 public:
  HubPause() { PriceHub.PauseSet(true); }
  ~HubPause() { PriceHub.PauseSet(false); }
  HubPause(const HubPause&) = delete;
  HubPause& operator=(const HubPause&) = delete;
};

}  // namespace

void HandleGetApplicationVersion(const std::vector<uint8_t>&) { WebSocketWriteMessageGUI_JSON(ApplicationVersionMsg{}); }

void HandleGUISettingsLoad(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить настройки GUI.");
  GUIGetSettingsMsg msg;
  if (!DBLoad("User", "GUISettings", &msg.GUISettings).ok()) {
    LOG("В БД нет настроек GUI. Генерируем по умолчанию");
    msg.GUISettings = GUISettingsDefault();
  }
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleGUISettingsSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки GUI.");
  GUISettingsSaveRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  const GUISettingsStruct& now = req.GUISettings;
  GUISettingsStruct old;
  Status loaded = DBLoad("User", "GUISettings", &old);
  // Nothing stored yet: the page started from the defaults, so the watch is compared with
  // them (switched on at a first start, it is checked at once).
  if (loaded.IsNotFound()) {
    old = GUISettingsDefault();
    loaded = Status::OK();
  }
  DBSave("User", "GUISettings", now).IgnoreError();  // a failed save is logged by the store
  SetConnectBinanceMode(now.Online);
  if (!loaded.ok()) {
    LOG("ОШИБКА!!! {}", loaded.message());
    return;
  }
  if (now.CheckIP && !old.CheckIP) {
    LOG("Изменился статус отслеживания IP");
    CheckExternalIP();
  }
  if (now.CheckIP && now.IP != old.IP) {
    LOG("Изменился отслеживаемый IP");
    CheckExternalIP();
  }
}

void HandleGUIChartLoad(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить настройки графиков.");
  GUIChartLoadMsg msg;
  if (!DBLoad("User", "GUIChart", &msg.GUIChart).ok()) {
    LOG("В БД нет настроек графиков.");
    msg.GUIChart.reset();
  }
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleGUIChartSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки графиков.");
  GUIChartSaveRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  DBSave("User", "GUIChart", req.GUIChart).IgnoreError();  // a failed save is logged by the store
}

void HandleBotLoad(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить настройки робота.");
  BotStruct bot;
  if (!DBLoad("Bot", "BotName", &bot).ok()) {
    LOG("В БД нет настроек робота. Генерируем по умолчанию");
    bot = BotDefault();
  }
  bot.SendBotInfo("Full");
}

void HandleBotSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки робота.");
  BotSaveRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  if (req.Bot.Symbol.empty()) {
    LOG("ЛОВУШКА ОШИБКИ!!!");
    return;
  }
  // A stored symbol that is no pair would hold every later start of the page and of the bot.
  if (Status st = CheckQuerySymbol(req.Bot.Symbol); !st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    BotLoadOrDefault().SendBotInfo("Full");  // the page shows what is stored
    return;
  }
  BotSet(std::move(req.Bot));
}

void HandleBotStart(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Начать торговлю роботом.");
  BotStart("Start");
}

void HandleBotReSession(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Сброс торговой сессии.");
  ReSession();
}

void HandlePrice(const std::vector<uint8_t>& frame) {
  PriceRequest req;
  if (!DecodeGUIRequest(frame, &req, kDecodeFailed)) return;
  LOG("Запрос GUI. Получить данные для графика Price {}, Action {}", LogBodyText(req.Symbol), LogBodyText(req.Action));
  // Nothing of a symbol that is no pair reaches the hub, the stream or a file.
  if (Status st = CheckQuerySymbol(req.Symbol); !st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    if (req.Action == "SUBSCRIBE") SendInfoGUI("Price", PriceRefusedData{req.Symbol, st.message()});
    return;
  }
  if (req.Action == "SUBSCRIBE") {
    // While paused the hub drops the live candles of every symbol, so none is applied or sent
    // between the copy and the two blocks.
    HubPause pause;
    AutoUpdatePrice("SUBSCRIBE", req.Symbol, "GUI");
    std::vector<BDPriceStruct> candles;
    if (!PriceHub.CopyPrice(req.Symbol, &candles).ok()) {
      LOG("ОШИБКА!!! Нет данных для пары = {}", req.Symbol);
      SendInfoGUI("Price", PriceRefusedData{req.Symbol, "no price history"});
      return;
    }
    SendDataForChartGUI("Price", req.Symbol, "", "time", req.Symbol, "Kline",
                        BDPriceToDataGUI(candles, req.StartTime, req.EndTime, "Kline")).IgnoreError();  // an empty block is not sent
    LOG("Отправка  графика Price {}, Количество {}. Завершина", req.Symbol, candles.size());
    SendDataForChartGUI("Volume", req.Symbol, "", "time", "Volume", "",
                        BDPriceToDataGUI(candles, req.StartTime, req.EndTime, "Volume")).IgnoreError();
    LOG("Отправка  графика Volume {}, Количество {}. Завершина", req.Symbol, candles.size());
  } else if (req.Action == "UNSUBSCRIBE") {
    AutoUpdatePrice("UNSUBSCRIBE", req.Symbol, "GUI");
  } else {
    LOG("ОШИБКА!!! {}", LogBodyText(req.Action));
  }
}

}  // namespace zentrova
