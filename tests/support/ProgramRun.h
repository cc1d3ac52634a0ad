#pragma once
// The program's main routine run as a child process (zentrova_startup_entry) on a working
// folder of a test's own, against the loopback exchange and address service: its standard
// output read as it comes, its log files read back, ended by a signal or by itself.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"

namespace zentrova {

class ProgramRun {
 public:
  // Working folder dir, program folder dir/name (its log/ lands there); HOME and
  // XDG_CONFIG_HOME point into dir. extra goes after the entry's own arguments.
  ProgramRun(const std::filesystem::path& dir, const std::string& name, const FakeExchange& ex, const FakeIP& ip,
             const std::vector<std::string>& extra = {});
  // A child still running is killed.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Reads the child's standard output until done holds for it, or timeout has passed (or the
  // output ended); whether it holds.
  bool WaitStdoutUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& Stdout() const { return stdout_; }

  void Signal(int sig);
  pid_t Pid() const { return pid_; }
  // The exit status, or -1 when the child did not exit in time or ended by a signal.
  int Wait(std::chrono::milliseconds timeout);

  // Every line of the run's log file(s), the files in name order.
  std::vector<std::string> LogLines() const;
  std::string Log() const;
  bool LogHas(const std::string& text) const;
  // Waits until the log holds text, or timeout has passed; whether it does.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // Bytes of the run's log file(s).
  uint64_t LogBytes() const;

 private:
  std::filesystem::path program_dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  std::string stdout_;
};

}  // namespace zentrova
