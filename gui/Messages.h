#pragma once
// The GUI message catalogue: every request the page sends and every message the backend sends
// to it, each one record declared once. Field order is the order on the wire; Fixed64 fields
// always travel in the 9-byte form, other integers in the smallest form, floats as 64-bit
// floats; an optional list or table that was never filled travels as nil.
//
// Records other folders own travel as they declare them: "InfoGUI" and "InfoRAM" (app/),
// "DataForChart_R" (storage/BDPrice.h), "NNLoad_R" (training/NN.h), "Bot" (trading/), the data of "InfoGUI" "UpdateDataChart" (exchange/LPublic.h).
//
// Requests are decoded strictly (app/Record.h): keys a request record lacks, "Type" among
// them, are skipped; a value of the wrong form makes the whole frame undecodable.
//
// Plain values: each handler works on its own copy.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/GUISettings.h"
#include "app/Record.h"
#include "app/SIStruct.h"
#include "exchange/Account_Pack.h"
#include "trading/Engine.h"
#include "training/NN.h"
#include "training/NN_Trigger.h"

namespace zentrova {

// ---- Shared parts ----

// The appearance of one chart series: stored whole, as a table from series name (Name1 + Name2 +
// Name3) to record, under "GUIChart" of database "User".
struct GUIChartStruct {
  bool Visible = false;
  std::string Type;  // the painter
  double ColorR = 0, ColorG = 0, ColorB = 0;  // 0 to 255
  double ColorA = 0;                          // opacity 0 to 1
};
ZENTROVA_RECORD(GUIChartStruct, Visible, Type, ColorR, ColorG, ColorB, ColorA);

using GUIChartTable = std::map<std::string, GUIChartStruct>;

// Bounds of the page's own records, checked before a save stores them and when a load reads
// them (a record beyond them, stored by an older run, is refused and the defaults are used).
// The favourites: kGUIMaxFavourites (app/GUISettings.h).
inline constexpr size_t kGUIMaxIPText = 64;  // the watched address as typed (IPv6 text is at most 45)
// One appearance per series the page has shown: per pair a handful of kinds, per NN set about
// 120 (50 output groups with two series each), so that the table of 100 sets and every pair
// still fits; a key is a chart kind, a set's or pair's name and an output index.
inline constexpr size_t kGUIChartMaxSeries = 50000;
inline constexpr size_t kGUIChartMaxKeyTail = kNNMaxName + 2;
// The stored texts, read whole before they are checked.
inline constexpr size_t kGUISettingsMaxText = size_t{1} << 20;
inline constexpr size_t kGUIChartMaxText = size_t{32} << 20;

// Whether the record lies within the bounds above and holds only names the page knows; the
// error names the first field beyond them.
Status CheckGUISettings(const GUISettingsStruct& s);
Status CheckGUIChart(const GUIChartTable& t);

// "InfoGUI" Data of a refused save or of a stored record refused at load ("GUISettingsSave",
// "GUIChartSave", "BotSave", "GUISettingsLoad", "GUIChartLoad", "BotLoad"): one line saying why.
struct RecordRefusal {
  std::string Text;
  std::string Reason;  // "Bounds", or why the store failed (DBStoreFailureReason)
};
ZENTROVA_RECORD(RecordRefusal, Text, Reason);

// ---- Requests (the types without fields have no record) ----

struct GUISettingsSaveRequest {
  GUISettingsStruct GUISettings;
};
ZENTROVA_RECORD(GUISettingsSaveRequest, GUISettings);
// The request's own values beside the favourites.
ZENTROVA_MAX_VALUES(GUISettingsSaveRequest, kGUIMaxFavourites + 64);

// SelectFile1 and SelectFile2 are file names as "DB_Manager" lists them ("NN.db"); SelectKey1 a
// key as listed (without its JSON quotes).
struct DBManagerRequest {
  std::string Action;  // "Copy", "Delete" or "Update"
  std::string SelectFile1;
  std::string SelectKey1;
  std::string SelectFile2;
};
ZENTROVA_RECORD(DBManagerRequest, Action, SelectFile1, SelectKey1, SelectFile2);

struct GUIChartSaveRequest {
  std::optional<GUIChartTable> GUIChart;
};
ZENTROVA_RECORD(GUIChartSaveRequest, GUIChart);
ZENTROVA_MAX_ENTRIES(GUIChartSaveRequest, GUIChart, kGUIChartMaxSeries);
// A key and a map of six fields for each series, beside the request's own values.
ZENTROVA_MAX_VALUES(GUIChartSaveRequest, kGUIChartMaxSeries * 16 + 64);

struct BotSaveRequest {
  BotStruct Bot;
};
ZENTROVA_RECORD(BotSaveRequest, Bot);
// The page's copy may hold the sets the bot ran with: as many values as the largest set.
ZENTROVA_MAX_VALUES(BotSaveRequest, kNNMaxValues);

struct PriceRequest {
  std::string Symbol;
  std::string Action;  // "SUBSCRIBE" or "UNSUBSCRIBE"
  Fixed64 StartTime;   // Unix ms; negative: back from the newest candle
  Fixed64 EndTime;     // Unix ms; 0: the newest candle
};
ZENTROVA_RECORD(PriceRequest, Symbol, Action, StartTime, EndTime);

// "NNLoad", "NNDelete", "NNClone".
struct NNNameRequest {
  std::string Name;
};
ZENTROVA_RECORD(NNNameRequest, Name);

struct NNSaveRequest {
  std::string OldName;
  NNSetStruct NNSet;
};
ZENTROVA_RECORD(NNSaveRequest, OldName, NNSet);
ZENTROVA_MAX_VALUES(NNSaveRequest, kNNMaxValues);

// "NNClearTraining", "GeneratorInputData", "NormalizationIn", "NormalizationOut", "NNStartTrain",
// "TestingTrainedNN".
struct NNSetNameRequest {
  std::string NameNN;
};
ZENTROVA_RECORD(NNSetNameRequest, NameNN);

// "InfoGUI" Data of a refused set request ("NNSave", "NNDelete", "NNClone", "NNClearTraining",
// "NNSetCreateDefault"): the set's name as the page sent it and one line saying
// why, and the same reason in parts for the page to word in its language: Reason its kind
// ("Training", "Bot", "Bound", "Length", "Layer", "Count", "Network", "Symbol", "UnknownSymbol",
// "Name", "NoData", "InvalidData", "TriggerAlgorithm"; empty for any other), Field the set's
// field, Layer a layer's index, Value the refused value, Min and Max the bounds, Symbol a
// refused pair; each empty where the reason has none.
struct NNRefusal {
  std::string Name;
  std::string Text;
  std::string Reason;
  std::string Field;
  std::string Layer;
  std::string Value;
  std::string Min;
  std::string Max;
  std::string Symbol;
};
ZENTROVA_RECORD(NNRefusal, Name, Text, Reason, Field, Layer, Value, Min, Max, Symbol);

struct NNSetCreateDefaultRequest {
  std::string NewName;
};
ZENTROVA_RECORD(NNSetCreateDefaultRequest, NewName);

struct GeneratorOutputDataRequest {
  std::string NameNN;
  int64_t SelectOutput = 0;
};
ZENTROVA_RECORD(GeneratorOutputDataRequest, NameNN, SelectOutput);

struct CancelProcessRequest {
  std::string NameProcess;
};
ZENTROVA_RECORD(CancelProcessRequest, NameProcess);

// The key pair as the user typed it. Never logged, printed or echoed.
struct AuthorizationRequest {
  std::string APIKey;
  std::string SecretKey;
};
ZENTROVA_RECORD(AuthorizationRequest, APIKey, SecretKey);

struct UpdateOrderHistoryRequest {
  std::string Symbol;
};
ZENTROVA_RECORD(UpdateOrderHistoryRequest, Symbol);

// Texts passed to the exchange as they are (checked there before any query is built).
struct CreateOrderRequest {
  std::string Symbol;
  std::string Side;  // "BUY" or "SELL"
  std::string Price;
  std::string Quantity;
};
ZENTROVA_RECORD(CreateOrderRequest, Symbol, Side, Price, Quantity);

struct OrderCancelRequest {
  Fixed64 OrderID;
  std::string Symbol;
};
ZENTROVA_RECORD(OrderCancelRequest, OrderID, Symbol);

struct BeforeCloseReply {
  std::string CloseApp;  // "Close" or "Cancel"
};
ZENTROVA_RECORD(BeforeCloseReply, CloseApp);

// ---- Messages to the page ----

inline constexpr double kApplicationVersion = 0.631;

struct ApplicationVersionMsg {
  std::string Type = "ApplicationVersion";
  double ApplicationVersion = kApplicationVersion;
};
ZENTROVA_RECORD(ApplicationVersionMsg, Type, ApplicationVersion);

struct GUIGetSettingsMsg {
  std::string Type = "GUI_GetSettings_R";
  GUISettingsStruct GUISettings;
};
ZENTROVA_RECORD(GUIGetSettingsMsg, Type, GUISettings);

struct GUIChartLoadMsg {
  std::string Type = "GUIChartLoad_R";
  std::optional<GUIChartTable> GUIChart;  // nil when nothing is stored
};
ZENTROVA_RECORD(GUIChartLoadMsg, Type, GUIChart);

struct NNListMsg {
  std::string Type = "NNList_R";
  std::optional<std::vector<std::string>> NNList;  // nil when database "NN" cannot be read
};
ZENTROVA_RECORD(NNListMsg, Type, NNList);

struct InputDataStatisticMsg {
  std::string Type = "InputDataStatistic";
  std::string NameNN;
  StatisticInStruct StatisticIn;
};
ZENTROVA_RECORD(InputDataStatisticMsg, Type, NameNN, StatisticIn);

struct OutputDataStatisticMsg {
  std::string Type = "OutputDataStatistic";
  std::string NameNN;
  StatisticOutStruct StatisticOut;
};
ZENTROVA_RECORD(OutputDataStatisticMsg, Type, NameNN, StatisticOut);

struct ExchangeInformationMsg {
  std::string Type = "ExchangeInformation_R";
  std::optional<SymbolRulesTable> SI;  // nil while the symbol rules are absent
};
ZENTROVA_RECORD(ExchangeInformationMsg, Type, SI);

// Why an account refresh brought no fresh snapshot: Reason "NoKeys" (no key pair), "NoLink" (no
// link to the exchange) or empty, with Text the exchange call's error.
struct AccountRefusal {
  std::string Reason;
  std::string Text;
};
ZENTROVA_RECORD(AccountRefusal, Reason, Text);

// Error is nil for a fresh snapshot; otherwise AI and BH are the stored ones (empty when none).
struct UpdateAIMsg {
  std::string Type = "UpdateAI";
  AIStruct AI;
  std::optional<std::vector<BalanceHistoryStruct>> BH;
  std::optional<AccountRefusal> Error;
};
ZENTROVA_RECORD(UpdateAIMsg, Type, AI, BH, Error);

struct UpdateOrderHistoryMsg {
  std::string Type = "UpdateOrderHistory";
  std::optional<std::vector<OrderHistoryStruct>> OH;  // nil without an order
};
ZENTROVA_RECORD(UpdateOrderHistoryMsg, Type, OH);

// OrderID, the placed order's identifier in decimal, is nil when the order was not placed.
struct CreateOrderInfoMsg {
  std::string Type = "CreateOrderInfo";
  std::string Info;
  std::optional<std::string> OrderID;
};
ZENTROVA_RECORD(CreateOrderInfoMsg, Type, Info, OrderID);

struct APIKeyPermissionRecord {
  bool IPRestrict = false;
  Fixed64 CreateTime;
  bool EnableReading = false;
  bool EnableSpotAndMarginTrading = false;
  bool EnableWithdrawals = false;
};
ZENTROVA_RECORD(APIKeyPermissionRecord, IPRestrict, CreateTime, EnableReading, EnableSpotAndMarginTrading,
                EnableWithdrawals);

struct APIKeyPermissionMsg {
  std::string Type = "APIKeyPermission";
  APIKeyPermissionRecord APIKeyPermission;
};
ZENTROVA_RECORD(APIKeyPermissionMsg, Type, APIKeyPermission);

struct ExternalIPMsg {
  std::string Type = "ExternalIP";
  std::string ExternalIP;
};
ZENTROVA_RECORD(ExternalIPMsg, Type, ExternalIP);

// The close question to the page.
struct BeforeCloseMsg {
  std::string Type = "BeforeClose";
  bool Training = false;
  bool Trading = false;
};
ZENTROVA_RECORD(BeforeCloseMsg, Type, Training, Trading);

// Data of "InfoGUI" "DB_Manager".
struct DBManagerData {
  std::optional<std::vector<std::string>> ListFile;
  std::optional<std::vector<std::string>> ListKey1;
  std::optional<std::vector<std::string>> ListKey2;
};
ZENTROVA_RECORD(DBManagerData, ListFile, ListKey1, ListKey2);

// Data of "InfoGUI" "Price": a "SUBSCRIBE" that brings no chart, the symbol as the page sent it
// and why (a refused symbol, or no price history to show).
struct PriceRefusedData {
  std::string Symbol;
  std::string Text;
};
ZENTROVA_RECORD(PriceRefusedData, Symbol, Text);

}  // namespace zentrova
