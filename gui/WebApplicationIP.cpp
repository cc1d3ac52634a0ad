// "GetExternalIP" and "CheckExternalIP".
#include <string>

#include "app/Cipher.h"
#include "app/Log.h"
#include "app/WebApplication.h"
#include "gui/WebApplication.h"

namespace {

// The "ExternalIP" answer.
struct ExternalIPStruct {
  // Preset here, since the handler fills in only the address.
  std::string Type = "ExternalIP";
  std::string ExternalIP;
};

}  // namespace

ZENTROVA_RECORD(ExternalIPStruct, Type, ExternalIP);

void HandleGetExternalIP(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Получить внешний IP приложения.");
  ExternalIPStruct msg;
  if (!GetExternalIP(&msg.ExternalIP).ok()) {
    LOG("Не удалось получить внешний IP приложения.");
    // Overwrites whatever the failed call left in the field, so the page still gets an answer,
    // with this word in place of an address.
    msg.ExternalIP = "Ошибка";
  }
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleCheckExternalIP(const std::vector<uint8_t>&) {
  LOG("Запрос GUI. Проверить - изменился ли внешний IP приложения.");
  // Nothing is answered from here; the outcome is left to the call.
  CheckExternalIP();
}
