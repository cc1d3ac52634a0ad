// "CancelProcess".
#include "app/Log.h"
#include "app/Process.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"

namespace zentrova {

void HandleCancelProcess(const std::vector<uint8_t>& frame) {
  CancelProcessRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  LOG("Запрос GUI. Прервать процесс. {}", LogBodyText(req.NameProcess));
  ProcessStop(req.NameProcess);  // a name no job registered is not kept
}

}  // namespace zentrova
