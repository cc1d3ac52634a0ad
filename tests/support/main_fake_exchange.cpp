// fake_exchange: the loopback exchange and IP lookup for trying the program by hand.
//   fake_exchange [folder for the CA files]
// Prints where they listen and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"

int main(int argc, char** argv) {
  using namespace zentrova;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "zentrova-fake-exchange";
  FakeExchange exchange(dir);
  FakeIP ip;
  std::printf("rest https://localhost:%u ca=%s\n", exchange.port(), exchange.ca_file().c_str());
  std::printf("ip http://127.0.0.1:%u\n", ip.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  exchange.Stop();
  return 0;
}
