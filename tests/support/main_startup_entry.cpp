// zentrova_startup_entry: the program's main routine against loopback services, for tests.
//   zentrova_startup_entry <program path> <rest port> <rest CA file> <ip port> [throw-on-line]
// The program path becomes the first argument the main routine sees (its folder receives log/).
// With throw-on-line, the first log line containing that text throws from inside the logging
// call, as an unhandled failure of the start-up thread; with "thread:" before the text, a new
// thread throws instead, as an unhandled failure of some other task.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Endpoints.h"
#include "app/Log.h"
#include "app/Zentrova.h"

int main(int argc, char** argv) {
  using namespace zentrova;
  if (argc < 5) return 2;
  Endpoints e = GetEndpoints();
  e.rest = HttpEndpoint{"https", "localhost", static_cast<uint16_t>(std::atoi(argv[2])), argv[3]};
  e.stream = HttpEndpoint{"https", "localhost", static_cast<uint16_t>(std::atoi(argv[2])), argv[3]};
  e.ip_lookup = HttpEndpoint{"http", "127.0.0.1", static_cast<uint16_t>(std::atoi(argv[4])), ""};
  SetEndpoints(e);
  if (argc > 5) {
    static std::string needle = argv[5];
    static bool other_thread = needle.rfind("thread:", 0) == 0;
    if (other_thread) needle.erase(0, 7);
    static bool thrown = false;
    LogSetObserver([](const std::string& line) {
      if (!thrown && line.find(needle) != std::string::npos) {
        thrown = true;
        if (other_thread) {
          std::thread([] { throw std::runtime_error("injected failure"); }).detach();
          return;
        }
        throw std::runtime_error("injected failure");
      }
    });
  }
  std::vector<char*> args{argv[1], nullptr};
  return ZentrovaMain(1, args.data());
}
