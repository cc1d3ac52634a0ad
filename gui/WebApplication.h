#pragma once
// The GUI request handlers: one per request type the page sends. Each takes the raw bytes of
// one incoming frame (an empty list when other code runs it directly), decodes its own
// request, does its work on the thread it was started on, and answers, where it answers,
// through the GUI send routine of app/WebApplication.h. A frame a handler cannot decode is
// logged and gets no reply. Request and message records: gui/Messages.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "app/Mutex.h"
#include "app/Record.h"

namespace zentrova {

// Puts the handlers of kGUIRequests into MessageHandlers under their message types. Called once,
// before the GUI listener opens (install it with SetMessageHandlersInit).
void InitializationWebsocketMessageHandleFunc();

// Settings, charts, the bot, the live price chart, the database manager.
void HandleGetApplicationVersion(const std::vector<uint8_t>& frame);
void HandleGUISettingsLoad(const std::vector<uint8_t>& frame);
void HandleGUISettingsSave(const std::vector<uint8_t>& frame);
void HandleDBManager(const std::vector<uint8_t>& frame);
void HandleGUIChartLoad(const std::vector<uint8_t>& frame);
void HandleGUIChartSave(const std::vector<uint8_t>& frame);
void HandleBotLoad(const std::vector<uint8_t>& frame);
void HandleBotSave(const std::vector<uint8_t>& frame);
void HandleBotStart(const std::vector<uint8_t>& frame);
void HandleBotReSession(const std::vector<uint8_t>& frame);
void HandlePrice(const std::vector<uint8_t>& frame);

// The NN sets, their previews, refits, training runs and tests.
void HandleNNList(const std::vector<uint8_t>& frame);
void HandleNNListTraining(const std::vector<uint8_t>& frame);
void HandleNNLoad(const std::vector<uint8_t>& frame);
void HandleNNSave(const std::vector<uint8_t>& frame);
void HandleNNDelete(const std::vector<uint8_t>& frame);
void HandleNNClone(const std::vector<uint8_t>& frame);
void HandleNNClearTraining(const std::vector<uint8_t>& frame);
void HandleNNSetCreateDefault(const std::vector<uint8_t>& frame);
void HandleGeneratorInputData(const std::vector<uint8_t>& frame);
void HandleGeneratorOutputData(const std::vector<uint8_t>& frame);
void HandleNormalizationIn(const std::vector<uint8_t>& frame);
void HandleNormalizationOut(const std::vector<uint8_t>& frame);
// "NNStartTrain": starts the set's training run in a task of its own unless it is training.
void HandleNNStartTrain(const std::vector<uint8_t>& frame);
// Ends every training run as "CancelProcess" does, so that each stores its set with the weights
// reached, and waits until every run has left the training list; false when timeout_ms passed
// first (the runs left are logged). For the program's end.
bool EndTrainingRuns(int64_t timeout_ms);
// "TestingTrainedNN": tests the set on its test range; ends when the charts are sent.
void HandleTestingTrainedNN(const std::vector<uint8_t>& frame);

// The place of one heavy request (one that loads a set's whole candle history and starts
// worker tasks: a data preview, a refit, a test) among those the process runs at once. At most
// kHeavyRunning run and kHeavyWaiting wait for a place; one of a type on a set runs at a time.
// A request of the same type on the same set as one running or waiting, or one beyond the
// waiting places, is refused with a log line: a flood of requests can take neither the memory
// nor the threads of the process. Safe to use from any thread.
inline constexpr int kHeavyRunning = 2;
inline constexpr int kHeavyWaiting = 8;
class HeavyRequest {
 public:
  // Waits for a place; false (logged) when refused.
  HeavyRequest(std::string_view type, const std::string& set);
  ~HeavyRequest();
  HeavyRequest(const HeavyRequest&) = delete;
  HeavyRequest& operator=(const HeavyRequest&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  std::string key_;
  bool admitted_ = false;
};

// Sends "NNLoad_R" with set.
struct NNSetStruct;
void SendNNLoad(const NNSetStruct& set);

// Held across a look at the training list and the change that depends on it (a run's start, a
// set's save or deletion), so that no set is changed under a run that starts meanwhile. Taken
// before any database operation, never inside one.
Mutex& NNSetChangeMutex();
// Whether the set of that name stands in the training list.
bool NNSetTraining(const std::string& name);
// Answers a refused set request of that type: "InfoGUI" {ID: type, Data: NNRefusalOf(name, text)}, logged.
void SendNNRefusal(const std::string& type, const std::string& name, const std::string& text);

// The reason of a request refused because its set is training.
inline constexpr char kNNSetTraining[] = "NN set is training: stop its run first";

// "InfoGUI" "DBTrouble": every record database this run could not open or read, and a db/
// that cannot be written (DBTroubles).
void SendDBTroubles();
// A refusal's text and, where it is one of the set's checks, its reason in parts (gui/Messages.h).
// A store that failed for want of room or of write access has Reason "NoSpace" or "ReadOnly";
// the saves at a training run's end (their lines begin "NN set run not stored: " and "NN set
// triggers not stored: ") have Field "Run" or "Triggers" and the store's reason ("Store" for
// any other).
struct NNRefusal;
NNRefusal NNRefusalOf(const std::string& name, const std::string& text);

// "CancelProcess" {NameProcess}: requests the cancellation of the named job.
void HandleCancelProcess(const std::vector<uint8_t>& frame);

// The exchange account, the key pair, orders, the public IP and the close answer.
void HandleExchangeInformation(const std::vector<uint8_t>& frame);
void HandleAuthorization(const std::vector<uint8_t>& frame);
void HandleAuthorizationDelete(const std::vector<uint8_t>& frame);
void HandleGetAPIKeyPermission(const std::vector<uint8_t>& frame);
void HandleConnectBinanceStatus(const std::vector<uint8_t>& frame);
void HandleUpdateAI(const std::vector<uint8_t>& frame);
void HandleUpdateOrderHistory(const std::vector<uint8_t>& frame);
void HandleCreateOrder(const std::vector<uint8_t>& frame);
void HandleOrderCancel(const std::vector<uint8_t>& frame);
// "GetExternalIP": answers "ExternalIP" with the public IP address ("Ошибка" when unknown).
void HandleGetExternalIP(const std::vector<uint8_t>& frame);
// "CheckExternalIP": runs the public-IP check, which answers "InfoGUI" "CheckExternalIP".
void HandleCheckExternalIP(const std::vector<uint8_t>& frame);
void HandleBeforeCloseR(const std::vector<uint8_t>& frame);

// The request types of the page with their handlers, in the order the request table enters
// them. The first letter of "СonnectBinanceStatus" is the Cyrillic С (U+0421).
struct GUIRequest {
  std::string_view type;
  void (*handler)(const std::vector<uint8_t>& frame);
};
inline constexpr GUIRequest kGUIRequests[] = {
    {"GetApplicationVersion", HandleGetApplicationVersion},
    {"GUISettingsLoad", HandleGUISettingsLoad},
    {"GUISettingsSave", HandleGUISettingsSave},
    {"DB_Manager", HandleDBManager},
    {"GUIChartLoad", HandleGUIChartLoad},
    {"GUIChartSave", HandleGUIChartSave},
    {"BotLoad", HandleBotLoad},
    {"BotSave", HandleBotSave},
    {"BotStart", HandleBotStart},
    {"BotReSession", HandleBotReSession},
    {"Price", HandlePrice},
    {"NNList", HandleNNList},
    {"NNListTraining", HandleNNListTraining},
    {"NNLoad", HandleNNLoad},
    {"NNSave", HandleNNSave},
    {"NNDelete", HandleNNDelete},
    {"NNClone", HandleNNClone},
    {"NNClearTraining", HandleNNClearTraining},
    {"NNSetCreateDefault", HandleNNSetCreateDefault},
    {"GeneratorInputData", HandleGeneratorInputData},
    {"GeneratorOutputData", HandleGeneratorOutputData},
    {"NormalizationIn", HandleNormalizationIn},
    {"NormalizationOut", HandleNormalizationOut},
    {"NNStartTrain", HandleNNStartTrain},
    {"CancelProcess", HandleCancelProcess},
    {"TestingTrainedNN", HandleTestingTrainedNN},
    {"ExchangeInformation", HandleExchangeInformation},
    {"Authorization", HandleAuthorization},
    {"AuthorizationDelete", HandleAuthorizationDelete},
    {"GetAPIKeyPermission", HandleGetAPIKeyPermission},
    {"СonnectBinanceStatus", HandleConnectBinanceStatus},
    {"UpdateAI", HandleUpdateAI},
    {"UpdateOrderHistory", HandleUpdateOrderHistory},
    {"CreateOrder", HandleCreateOrder},
    {"OrderCancel", HandleOrderCancel},
    {"GetExternalIP", HandleGetExternalIP},
    {"CheckExternalIP", HandleCheckExternalIP},
    {"BeforeClose_R", HandleBeforeCloseR},
};

// The user's answer to the close question ("Close", "Cancel", or "" while none came), behind a
// lock of its own. Written by "BeforeClose_R"; the desktop window reads and resets it.
std::string CloseAppAnswer();
void SetCloseAppAnswer(const std::string& answer);

// Decodes a request frame into *req; on failure logs fail_line (as the caller's line) and
// returns false.
template <typename T>
bool DecodeGUIRequest(const std::vector<uint8_t>& frame, T* req, std::string_view fail_line,
                      const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (DecodeMsgpack(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), req).ok())
    return true;
  LogWrite(file, line, fail_line);
  return false;
}

}  // namespace zentrova
