// "CancelProcess".
#include <string>
#include <string_view>

#include "app/Log.h"
#include "app/Process.h"
#include "app/Record.h"
#include "gui/WebApplication.h"

namespace {

struct CancelProcessRequest {
  std::string NameProcess;
};

}  // namespace

ZENTROVA_RECORD(CancelProcessRequest, NameProcess);

void HandleCancelProcess(const std::vector<uint8_t>& frame) {
  CancelProcessRequest req;
  if (!DecodeMsgpack(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), &req).ok()) {
    LOG("ОШИБКА!!! Декодирование JSON.");
    return;
  }
  LOG("Запрос GUI. Прервать процесс. {}", LogBodyText(req.NameProcess));
  ProcessStop(req.NameProcess);  // a name no job registered is not kept
}
