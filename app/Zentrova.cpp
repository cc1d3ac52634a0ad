#include "app/Zentrova.h"

#include "app/Log.h"

int ZentrovaMain(int, char**) {
  LOG("Старт. Программа");
  return 0;
}
