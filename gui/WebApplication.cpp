// The request table and what the handlers share.
#include "gui/WebApplication.h"

#include <mutex>
#include <string>
#include <utility>

#include "app/Log.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"

namespace zentrova {

namespace {

std::mutex g_close_mu;
std::string g_close_answer;  // guarded by g_close_mu

}  // namespace

std::string CloseAppAnswer() {
  std::lock_guard<std::mutex> lock(g_close_mu);
  return g_close_answer;
}

void SetCloseAppAnswer(const std::string& answer) {
  std::lock_guard<std::mutex> lock(g_close_mu);
  g_close_answer = answer;
}

void InitializationWebsocketMessageHandleFunc() {
  const MessageHandlerFunc handlers[] = {
      HandleGetApplicationVersion,
      HandleGUISettingsLoad,
      HandleGUISettingsSave,
      HandleDBManager,
      HandleGUIChartLoad,
      HandleGUIChartSave,
      HandleBotLoad,
      HandleBotSave,
      HandleBotStart,
      HandleBotReSession,
      HandlePrice,
      HandleNNList,
      HandleNNListTraining,
      HandleNNLoad,
      HandleNNSave,
      HandleNNDelete,
      HandleNNClone,
      HandleNNClearTraining,
      HandleNNSetCreateDefault,
      HandleGeneratorInputData,
      HandleGeneratorOutputData,
      HandleNormalizationIn,
      HandleNormalizationOut,
      HandleNNStartTrain,
      HandleCancelProcess,
      HandleTestingTrainedNN,
      HandleExchangeInformation,
      HandleAuthorization,
      HandleAuthorizationDelete,
      HandleGetAPIKeyPermission,
      HandleConnectBinanceStatus,
      HandleUpdateAI,
      HandleUpdateOrderHistory,
      HandleCreateOrder,
      HandleOrderCancel,
      HandleGetExternalIP,
      HandleCheckExternalIP,
      HandleBeforeCloseR,
  };
  static_assert(std::size(handlers) == kGUIRequestTypes.size());
  for (size_t i = 0; i < kGUIRequestTypes.size(); ++i) MessageHandlers[std::string(kGUIRequestTypes[i])] = handlers[i];
}

}  // namespace zentrova
