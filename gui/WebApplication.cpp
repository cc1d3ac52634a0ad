// The request table.
#include "gui/WebApplication.h"

#include <string>
#include <utility>

#include "app/WebApplication.h"

namespace {

// The request is accepted and answers nothing.
void Unanswered(const std::vector<uint8_t>&) {}

}  // namespace

void InitializationWebsocketMessageHandleFunc() {
  const std::pair<const char*, MessageHandlerFunc> table[] = {
      {"GetApplicationVersion", Unanswered},
      {"GUISettingsLoad", Unanswered},
      {"GUISettingsSave", Unanswered},
      {"DB_Manager", Unanswered},
      {"GUIChartLoad", Unanswered},
      {"GUIChartSave", Unanswered},
      {"BotLoad", Unanswered},
      {"BotSave", Unanswered},
      {"BotStart", Unanswered},
      {"BotReSession", Unanswered},
      {"Price", Unanswered},
      {"NNList", Unanswered},
      {"NNListTraining", Unanswered},
      {"NNLoad", Unanswered},
      {"NNSave", Unanswered},
      {"NNDelete", Unanswered},
      {"NNClone", Unanswered},
      {"NNClearTraining", Unanswered},
      {"NNSetCreateDefault", Unanswered},
      {"GeneratorInputData", Unanswered},
      {"GeneratorOutputData", Unanswered},
      {"NormalizationIn", Unanswered},
      {"NormalizationOut", Unanswered},
      {"NNStartTrain", Unanswered},
      {"CancelProcess", HandleCancelProcess},
      {"TestingTrainedNN", Unanswered},
      {"ExchangeInformation", Unanswered},
      {"Authorization", Unanswered},
      {"AuthorizationDelete", Unanswered},
      {"GetAPIKeyPermission", Unanswered},
      {"СonnectBinanceStatus", Unanswered},  // Cyrillic С (U+0421) first
      {"UpdateAI", Unanswered},
      {"UpdateOrderHistory", Unanswered},
      {"CreateOrder", Unanswered},
      {"OrderCancel", Unanswered},
      {"GetExternalIP", HandleGetExternalIP},
      {"CheckExternalIP", HandleCheckExternalIP},
      {"BeforeClose_R", Unanswered},
  };
  for (const auto& [type, handler] : table) MessageHandlers[type] = handler;
}
