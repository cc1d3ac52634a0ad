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

// The request types of the page, in the order the request table enters them. The first letter
// of "СonnectBinanceStatus" is the Cyrillic С (U+0421).
inline constexpr std::array<std::string_view, 38> kGUIRequestTypes = {
    "GetApplicationVersion", "GUISettingsLoad", "GUISettingsSave", "DB_Manager", "GUIChartLoad",
    "GUIChartSave", "BotLoad", "BotSave", "BotStart", "BotReSession", "Price", "NNList", "NNListTraining",
    "NNLoad", "NNSave", "NNDelete", "NNClone", "NNClearTraining", "NNSetCreateDefault", "GeneratorInputData",
    "GeneratorOutputData", "NormalizationIn", "NormalizationOut", "NNStartTrain", "CancelProcess",
    "TestingTrainedNN", "ExchangeInformation", "Authorization", "AuthorizationDelete", "GetAPIKeyPermission",
    "СonnectBinanceStatus", "UpdateAI", "UpdateOrderHistory", "CreateOrder", "OrderCancel", "GetExternalIP",
    "CheckExternalIP", "BeforeClose_R"};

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

// ---- Requests (the types without fields have no record) ----

struct GUISettingsSaveRequest {
  GUISettingsStruct GUISettings;
};
ZENTROVA_RECORD(GUISettingsSaveRequest, GUISettings);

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

struct BotSaveRequest {
  BotStruct Bot;
};
ZENTROVA_RECORD(BotSaveRequest, Bot);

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

// The names of an "NNSave" whose set cannot be read, to answer it.
struct NNSetNameOnly {
  std::string Name;
};
ZENTROVA_RECORD(NNSetNameOnly, Name);
struct NNSaveNames {
  std::string OldName;
  NNSetNameOnly NNSet;
};
ZENTROVA_RECORD(NNSaveNames, OldName, NNSet);

// "NNClearTraining", "GeneratorInputData", "NormalizationIn", "NormalizationOut", "NNStartTrain",
// "TestingTrainedNN".
struct NNSetNameRequest {
  std::string NameNN;
};
ZENTROVA_RECORD(NNSetNameRequest, NameNN);

// "InfoGUI" Data of a refused set request ("NNSave", "NNDelete", "NNClone", "NNClearTraining",
// "NNSetCreateDefault"): the set's name as the page sent it and one line saying
// why, which the page shows next to the set.
struct NNRefusal {
  std::string Name;
  std::string Text;
};
ZENTROVA_RECORD(NNRefusal, Name, Text);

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

struct UpdateAIMsg {
  std::string Type = "UpdateAI";
  AIStruct AI;
  std::optional<std::vector<BalanceHistoryStruct>> BH;
};
ZENTROVA_RECORD(UpdateAIMsg, Type, AI, BH);

struct UpdateOrderHistoryMsg {
  std::string Type = "UpdateOrderHistory";
  std::optional<std::vector<OrderHistoryStruct>> OH;  // nil without an order
};
ZENTROVA_RECORD(UpdateOrderHistoryMsg, Type, OH);

struct CreateOrderInfoMsg {
  std::string Type = "CreateOrderInfo";
  std::string Info;
};
ZENTROVA_RECORD(CreateOrderInfoMsg, Type, Info);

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
