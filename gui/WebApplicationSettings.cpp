// "GetApplicationVersion", the GUI and chart settings, the bot's requests and the live price chart.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

Status Fail(std::string text) { return Status::InvalidArgument(std::move(text)); }

// A pair the page names; empty where none was chosen.
Status PairOrNone(std::string_view field, const std::string& s) {
  if (s.empty()) return Status::OK();
  Status st = CheckSymbolShape(s);
  return st.ok() ? st : Fail(fmt::format("GUI settings {}: {}", field, st.message()));
}

// Loads a record of database "User" that the page stores: NotFound when none is stored,
// Corruption when it cannot be read, InvalidArgument (logged, and told to the page under id)
// when it lies beyond its bounds.
template <typename T>
Status LoadPageRecord(const char* key, size_t max_text, Status (*check)(const T&), const char* id, T* out) {
  std::string json;
  Status st = DBLoadJson("User", key, &json);
  if (!st.ok()) return st;
  T v{};
  // Measured before it is read: a record beyond the bounds would take minutes and gigabytes.
  if (json.size() > max_text) {
    st = Fail(fmt::format("stored record {} takes {} bytes, more than {}", key, json.size(), max_text));
  } else if (st = DecodeJson(std::string_view(json), &v); !st.ok()) {
    DBLogDecodeFailure("User", key, st);
    return Status::Corruption(st.message());
  } else {
    st = check(v);
  }
  if (!st.ok()) {
    LOG("ОШИБКА!!! Запись {} в БД отклонена: {}", key, st.message());
    if (id) SendInfoGUI(id, RecordRefusal{st.message(), "Bounds"});
    return st;
  }
  *out = std::move(v);
  return Status::OK();
}

// A save outside the bounds: logged and told to the page; nothing is stored.
void RefuseRecord(const char* id, const Status& st) {
  LOG("ОШИБКА!!! {}", st.message());
  SendInfoGUI(id, RecordRefusal{st.message(), "Bounds"});
}

// A save the store refused (logged there): the page hears why, under the request's type.
void AnswerStoreFailure(const char* id, const Status& st) {
  if (!st.ok()) SendInfoGUI(id, RecordRefusal{st.message(), DBStoreFailureReason(st)});
}

// Decodes a save request; a frame beyond what the request may carry is refused as a save
// beyond the bounds is.
template <typename T>
Status DecodeSave(const std::vector<uint8_t>& frame, T* req, const char* id) {
  Status st = DecodeMsgpack(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), req);
  if (st.ok()) return st;
  LOG("{}", kDecodeFailed);
  if (st.IsOutOfRange()) RefuseRecord(id, st);
  return st;
}

const char* const kChartKinds[] = {
    "ConvergenceAverage", "ConvergenceBuy", "ConvergenceSale", "ConvergencePrediction_Price",
    "ConvergencePrediction_Time", "ConvergenceDecoder", "Price", "Volume", "VolumeCompression", "Compression",
    "OutDataSingleB", "OutDataSingleS", "OutDataResultB", "OutDataResultS", "OutNNResultB", "OutNNResultS",
    "SignalTradingSingleB", "SignalTradingSingleS", "SignalTradingResultB", "SignalTradingResultS", "OrderPrice",
    "OrderPriceBot", "PredictionB", "PredictionS", "Interval"};
// The painters of the page; empty for a kind it has no default for.
const char* const kChartPainters[] = {"", "Line", "Kline", "MinMax", "Box", "Dot", "Vector", "LineSeparated", "Interval"};

bool ChartKeyKnown(const std::string& key) {
  for (const char* kind : kChartKinds) {
    const std::string_view k(kind);
    if (key.size() >= k.size() && key.compare(0, k.size(), k) == 0 && key.size() - k.size() <= kGUIChartMaxKeyTail)
      return true;
  }
  return false;
}

bool Within(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

// Ends the price hub's pause on every way out of a chart copy.
class HubPause {
 public:
  HubPause() { PriceHub.PauseSet(true); }
  ~HubPause() { PriceHub.PauseSet(false); }
  HubPause(const HubPause&) = delete;
  HubPause& operator=(const HubPause&) = delete;
};

}  // namespace

Status CheckGUISettings(const GUISettingsStruct& s) {
  // Empty where an older record has no such field: the page takes its own default.
  if (!s.GUI_Theme.empty() && s.GUI_Theme != "bright" && s.GUI_Theme != "gray" && s.GUI_Theme != "black")
    return Fail(fmt::format("GUI settings GUI_Theme \"{}\" is none of bright, gray, black", LogBodyText(s.GUI_Theme)));
  if (!s.L.empty() && s.L != "en" && s.L != "ru")
    return Fail(fmt::format("GUI settings L \"{}\" is neither en nor ru", LogBodyText(s.L)));
  Status st;
  if (!(st = PairOrNone("OrderSymbol", s.OrderSymbol)).ok() ||
      !(st = PairOrNone("ManualTradeSymbol", s.ManualTradeSymbol)).ok())
    return st;
  if (s.TopSymbol.size() > kGUIMaxFavourites)
    return Fail(fmt::format("GUI settings TopSymbol holds {} entries, more than {}", s.TopSymbol.size(), kGUIMaxFavourites));
  for (const std::string& p : s.TopSymbol)
    if (Status st2 = CheckSymbolShape(p); !st2.ok()) return Fail("GUI settings TopSymbol: " + st2.message());
  if (s.IP.size() > kGUIMaxIPText)
    return Fail(fmt::format("GUI settings IP takes {} bytes, more than {}", s.IP.size(), kGUIMaxIPText));
  if (!std::all_of(s.IP.begin(), s.IP.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return Fail(fmt::format("GUI settings IP \"{}\" holds characters of no address", LogBodyText(s.IP)));
  return Status::OK();
}

Status CheckGUIChart(const GUIChartTable& t) {
  if (t.size() > kGUIChartMaxSeries)
    return Fail(fmt::format("GUIChart holds {} series, more than {}", t.size(), kGUIChartMaxSeries));
  for (const auto& entry : t) {
    const std::string& key = entry.first;
    const auto& c = entry.second;  // a named reference: a lambda below takes it
    if (!ChartKeyKnown(key)) return Fail(fmt::format("GUIChart series \"{}\" is no chart of the page", LogBodyText(key)));
    if (std::find_if(std::begin(kChartPainters), std::end(kChartPainters), [&](const char* p) { return c.Type == p; }) ==
        std::end(kChartPainters))
      return Fail(fmt::format("GUIChart series \"{}\": Type \"{}\" is no painter", LogBodyText(key), LogBodyText(c.Type)));
    if (!Within(c.ColorR, 0, 255) || !Within(c.ColorG, 0, 255) || !Within(c.ColorB, 0, 255) || !Within(c.ColorA, 0, 1))
      return Fail(fmt::format("GUIChart series \"{}\": colour outside 0 to 255, or opacity outside 0 to 1", LogBodyText(key)));
  }
  return Status::OK();
}

namespace {
Status CheckStoredChart(const std::optional<GUIChartTable>& t) { return t ? CheckGUIChart(*t) : Status::OK(); }
}  // namespace

void HandleGetApplicationVersion(const std::vector<uint8_t>&) { WebSocketWriteMessageGUI_JSON(ApplicationVersionMsg{}); }

void HandleGUISettingsLoad(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить настройки GUI.");
  GUIGetSettingsMsg msg;
  if (!LoadPageRecord("GUISettings", kGUISettingsMaxText, CheckGUISettings, "GUISettingsLoad", &msg.GUISettings).ok()) {
    LOG("В БД нет настроек GUI. Генерируем по умолчанию");
    msg.GUISettings = GUISettingsDefault();
  }
  WebSocketWriteMessageGUI_JSON(msg);
  // A page that starts hears of the databases found damaged before it came.
  if (!DBTroubles().empty()) SendDBTroubles();
}

void HandleGUISettingsSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки GUI.");
  GUISettingsSaveRequest req;
  if (!DecodeSave(frame, &req, "GUISettingsSave").ok()) return;
  const GUISettingsStruct& now = req.GUISettings;
  if (Status st = CheckGUISettings(now); !st.ok()) return RefuseRecord("GUISettingsSave", st);
  GUISettingsStruct old;
  Status loaded = LoadPageRecord("GUISettings", kGUISettingsMaxText, CheckGUISettings, nullptr, &old);
  // Nothing stored yet: the page started from the defaults, so the watch is compared with
  // them (switched on at a first start, it is checked at once).
  if (loaded.IsNotFound()) {
    old = GUISettingsDefault();
    loaded = Status::OK();
  }
  AnswerStoreFailure("GUISettingsSave", DBSave("User", "GUISettings", now));
  // Applied for this run all the same: the page shows the mode it asked for.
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
  if (!LoadPageRecord("GUIChart", kGUIChartMaxText, CheckStoredChart, "GUIChartLoad", &msg.GUIChart).ok()) {
    LOG("В БД нет настроек графиков.");
    msg.GUIChart.reset();
  }
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleGUIChartSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки графиков.");
  GUIChartSaveRequest req;
  if (!DecodeSave(frame, &req, "GUIChartSave").ok()) return;
  if (req.GUIChart) {
    if (Status st = CheckGUIChart(*req.GUIChart); !st.ok()) return RefuseRecord("GUIChartSave", st);
  }
  AnswerStoreFailure("GUIChartSave", DBSave("User", "GUIChart", req.GUIChart));
}

void HandleBotLoad(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить настройки робота.");
  BotStruct bot;
  if (Status st = BotLoadStored(&bot); !st.ok()) {
    if (st.code() == Status::Code::kInvalidArgument) SendInfoGUI("BotLoad", RecordRefusal{st.message(), "Bounds"});
    LOG("В БД нет настроек робота. Генерируем по умолчанию");
    bot = BotDefault();
  }
  bot.SendBotInfo("Full");
}

void HandleBotSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки робота.");
  BotSaveRequest req;
  if (Status st = DecodeSave(frame, &req, "BotSave"); !st.ok()) {
    if (st.IsOutOfRange()) BotLoadOrDefault().SendBotInfo("Full");  // the page shows what is stored
    return;
  }
  if (req.Bot.Symbol.empty()) {
    LOG("ЛОВУШКА ОШИБКИ!!!");
    return;
  }
  // A stored symbol that is no pair would hold every later start of the page and of the bot.
  Status st = CheckQuerySymbol(req.Bot.Symbol);
  if (st.ok()) st = CheckBotBounds(req.Bot);
  if (!st.ok()) {
    RefuseRecord("BotSave", st);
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
    // Both blocks are read from the hub's own series, not from a copy of it: years of candles
    // are some 80 MB, and copying them took longer than reading them out.
    std::vector<double> kline, volume;
    std::size_t count = 0;
    {
      ReaderLock lock(PriceHub.m);
      const std::vector<BDPriceStruct>* candles = nullptr;
      if (PriceHub.ReferencePrice(req.Symbol, &candles).ok()) {
        count = candles->size();
        kline = BDPriceToDataGUI(*candles, req.StartTime, req.EndTime, "Kline");
        volume = BDPriceToDataGUI(*candles, req.StartTime, req.EndTime, "Volume");
      }
    }
    if (count == 0) {
      LOG("ОШИБКА!!! Нет данных для пары = {}", req.Symbol);
      SendInfoGUI("Price", PriceRefusedData{req.Symbol, "no price history"});
      return;
    }
    SendDataForChartGUI("Price", req.Symbol, "", "time", req.Symbol, "Kline", kline).IgnoreError();  // an empty block is not sent
    kline = {};
    LOG("Отправка  графика Price {}, Количество {}. Завершина", req.Symbol, count);
    SendDataForChartGUI("Volume", req.Symbol, "", "time", "Volume", "", volume).IgnoreError();
    LOG("Отправка  графика Volume {}, Количество {}. Завершина", req.Symbol, count);
  } else if (req.Action == "UNSUBSCRIBE") {
    AutoUpdatePrice("UNSUBSCRIBE", req.Symbol, "GUI");
  } else {
    LOG("ОШИБКА!!! {}", LogBodyText(req.Action));
  }
}

}  // namespace zentrova
