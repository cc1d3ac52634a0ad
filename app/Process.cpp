/*
 * Keeps one cancel flag per job name in a map that the whole process shares. Starting and stopping
 * a job take the lock exclusively, while polling takes it shared, so that pollers do not hold each
 * other up.
 */
#include "app/Process.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace zentrova {

namespace {

struct Registry {
  std::shared_mutex mu;  // guards flags
  std::map<std::string, bool> flags;
};

Registry& ProcessCancelFlags() {
  static Registry* r = new Registry();  // never destroyed: jobs may poll while the process ends
  return *r;
}

}  // namespace

void InitProcessCancelFlags() {
  std::unique_lock lock(ProcessCancelFlags().mu);
  ProcessCancelFlags().flags.clear();
}

void ProcessStart(const std::string& name) {
  std::unique_lock lock(ProcessCancelFlags().mu);
  ProcessCancelFlags().flags[name] = false;
}

bool ProcessStop(const std::string& name) {
  std::unique_lock lock(ProcessCancelFlags().mu);
  auto it = ProcessCancelFlags().flags.find(name);
  // Looking the name up with find, not operator[], keeps a request for an unknown name from adding
  // an entry.
  if (it == ProcessCancelFlags().flags.end()) return false;
  it->second = true;
  return true;
}

bool ProcessCancelCheck(const std::string& name) {
  std::shared_lock lock(ProcessCancelFlags().mu);
  auto it = ProcessCancelFlags().flags.find(name);
  return it != ProcessCancelFlags().flags.end() && it->second;
}

}  // namespace zentrova
