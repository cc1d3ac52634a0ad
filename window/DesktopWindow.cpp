#include "window/DesktopWindow.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "app/Log.h"
#include "app/WebApplication.h"

namespace {

sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockCloseSignals() {
  sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RunDesktopWindow() {
  sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int port = PortGUI.load();
  if (port > 0) {
    std::printf("http://localhost:%d/\n", port);
    std::fflush(stdout);
  }
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  LOG("Получен сигнал {}: закрытие окна", sig);
}
