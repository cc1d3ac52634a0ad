#include "app/Log.h"

#include <ctime>
#include <mutex>

namespace {

struct LogState {
  std::mutex mu;
  std::FILE* out = nullptr;  // nullptr: standard error
  std::function<void(const std::string&)> observer;
};

LogState& State() {
  // Never destroyed: threads may still log while the process ends.
  static LogState* s = new LogState();
  return *s;
}

std::string_view BaseName(const char* file) {
  std::string_view f(file);
  auto pos = f.find_last_of('/');
  return pos == std::string_view::npos ? f : f.substr(pos + 1);
}

}  // namespace

void LogWrite(const char* file, int line, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string s = fmt::format("{:02}:{:02}:{:02} {}:{}: {}", tm.tm_hour, tm.tm_min, tm.tm_sec, BaseName(file), line, text);
  if (s.empty() || s.back() != '\n') s.push_back('\n');

  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  std::FILE* out = st.out ? st.out : stderr;
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
  if (st.observer) st.observer(s);
}

void LogSetOutput(std::FILE* f) {
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  st.out = f;
}

void LogSetObserver(std::function<void(const std::string&)> observer) {
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  st.observer = std::move(observer);
}
