#pragma once
// The process-wide log. Each line: "hh:mm:ss file.cpp:line: text\n", written whole under
// the log's own lock, so any thread may log at any time. Until the run's file is opened,
// lines go to standard error.
//
//   LOG("ОШИБКА!!! Не удалось открыть файл ({})", err);
//
// Format strings are fmt's ({} placeholders), checked at compile time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/Mutex.h"

namespace zentrova {

class ClockSource;

// Writes one line attributed to file:line (file is shortened to its base name). The text is
// written as LogBodyText escapes it, uncut: whatever it holds and wherever it came from, it
// stays on its one line. A single line break at its end is the line's own end.
//
// The run's output has a size bound (LogSetSizeBound, 128 MiB unless a test sets another). The
// first line that would pass it is preceded by one line that says so; from then on only the
// lines that matter are written: errors and alerts of the program's own work (texts holding
// "ОШИБКА" or beginning with "ВНИМАНИЕ"), every line of the bot (trading/) and the start-up
// and shutdown lines (app/Zentrova.cpp). Those have a bound of their own past it
// (LogSetSizeBound, 64 MiB unless a test sets another): past that, one more line says so and
// nothing is written any more, so that the log never fills the disk the databases share.
void LogWrite(const char* file, int line, std::string_view text);

// How often lines that outside clients provoke may be written: burst at once, then one more per
// every. A line refused is counted; the count is told in a line of its own just before the next
// line that goes. Safe to share between threads.
class LogRateLimit {
 public:
  // clock: nullptr for the real one; it must outlive the limit.
  LogRateLimit(int burst, std::chrono::milliseconds every, ClockSource* clock = nullptr);
  LogRateLimit(const LogRateLimit&) = delete;
  LogRateLimit& operator=(const LogRateLimit&) = delete;

  // Whether a line may go now; when it may, *dropped is the count refused since the last one
  // that went (and starts again from 0).
  bool Take(uint64_t* dropped) EXCLUDES(mu_);
  // Starts afresh (a whole burst) on clock (nullptr: the real one). For tests.
  void Reset(ClockSource* clock) EXCLUDES(mu_);

 private:
  const int burst_;
  const std::chrono::milliseconds every_;
  Mutex mu_;
  ClockSource* clock_ GUARDED_BY(mu_);
  int credit_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point since_ GUARDED_BY(mu_){};  // the instant credit_ was counted to
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

// LogWrite for a line that a client without the GUI's access secret can provoke at will (a
// page file served, a refused upgrade): written only as limit allows, and never past the
// output's size bound. Outside texts in it are cut with LogBodyText by the caller.
void LogWriteOutside(const char* file, int line, std::string_view text, LogRateLimit* limit);

// LogWrite for a line that a page's request provokes (an unknown type, a request that cannot be
// decoded, a refusal): a line that matters goes only as limit allows, and the count of those
// refused is told in a line of its own as LogWriteOutside tells it. Others go as LogWrite.
void LogWriteFromPage(const char* file, int line, std::string_view text, LogRateLimit* limit);

// While it lives, every line of the calling thread is written as LogWriteFromPage writes it,
// under limit (which must outlive it): for a task that serves one request of the page. Scopes
// nest; the innermost one counts.
class LogFromPageScope {
 public:
  explicit LogFromPageScope(LogRateLimit* limit);
  ~LogFromPageScope();
  LogFromPageScope(const LogFromPageScope&) = delete;
  LogFromPageScope& operator=(const LogFromPageScope&) = delete;

 private:
  LogRateLimit* outer_;
};

// A text from outside (a reply body, a name or type a page sent) cut for the log: longer than
// 512 bytes, it is cut (never inside a UTF-8 sequence) and ends with "... (N байт)", N its whole
// length. Escaped as every log line is: line breaks, CR and tab as \n, \r and \t; every other
// C0 control and DEL as \xNN; the C1 controls and the line and paragraph separators as \uNNNN
// (\u0085, \u2028); every byte that is not part of well-formed UTF-8 as \xNN. Everything else,
// backslashes and letters of any script, stays. The result holds printable text only, which
// the log writes unchanged.
std::string LogBodyText(std::string_view text);

// Makes f the log's only output (nullptr: back to standard error). The log does not own f.
void LogSetOutput(std::FILE* f);

// The size bound of one output in bytes (see LogWrite); counted from the last LogSetOutput.
inline constexpr uint64_t kLogSizeBound = uint64_t{128} << 20;
// What the lines that matter may add past it.
inline constexpr uint64_t kLogMattersBound = uint64_t{64} << 20;
// For tests: other bounds (0: kLogSizeBound, kLogMattersBound again); the count of bytes
// written starts afresh.
void LogSetSizeBound(uint64_t bytes, uint64_t matters_bytes = 0);

// Test hook: every finished line is also handed to the observer (nullptr removes it).
// Called under the log's lock: the observer must not log.
void LogSetObserver(std::function<void(const std::string&)> observer);

// The default text form of a number: the shortest decimal that reads back as the same value,
// plain for 0.0001 <= |v| < 1000000 (and 0), otherwise mantissa, "e", sign and at least two
// exponent digits (1e+06, 1.5e-05); "NaN", "+Inf", "-Inf". Lists as "[a b c]". Log lines, the
// record printer and the settings text of training rows print floats this way.
std::string TextV(double v);
std::string TextV(float v);
std::string TextV(const std::vector<double>& v);

// A float as a log line's value: "{}" prints TextV; a spec of its own ("{:f}", "{:.2f}") is
// kept for finite values, while NaN and the infinities are always written as TextV writes them.
template <typename F>
struct LogFloat {
  F v;
};

namespace log_detail {
template <typename T>
using Arg = std::conditional_t<std::is_floating_point_v<std::remove_cvref_t<T>>, LogFloat<std::remove_cvref_t<T>>, T>;
template <typename T>
decltype(auto) Wrap(T&& v) {
  if constexpr (std::is_floating_point_v<std::remove_cvref_t<T>>) return LogFloat<std::remove_cvref_t<T>>{v};
  else return std::forward<T>(v);
}
}  // namespace log_detail

// fmt::format with every float argument as a LogFloat, checked at compile time.
template <typename... Args>
std::string LogFormat(fmt::format_string<log_detail::Arg<Args>...> f, Args&&... args) {
  return fmt::format(f, log_detail::Wrap(std::forward<Args>(args))...);
}

#define LOG(...) ::zentrova::LogWrite(__FILE__, __LINE__, ::zentrova::LogFormat(__VA_ARGS__))
// LOG for a line outside clients provoke, under the LogRateLimit* limit (see LogWriteOutside).
#define LOG_OUTSIDE(limit, ...) \
  ::zentrova::LogWriteOutside(__FILE__, __LINE__, ::zentrova::LogFormat(__VA_ARGS__), (limit))
// LOG for a line a page's request provokes, under the LogRateLimit* limit (see LogWriteFromPage).
#define LOG_FROM_PAGE(limit, ...) \
  ::zentrova::LogWriteFromPage(__FILE__, __LINE__, ::zentrova::LogFormat(__VA_ARGS__), (limit))

}  // namespace zentrova

template <typename F>
struct fmt::formatter<zentrova::LogFloat<F>> : fmt::formatter<F> {
  bool plain = true;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    plain = ctx.begin() == ctx.end() || *ctx.begin() == '}';
    return fmt::formatter<F>::parse(ctx);
  }
  template <typename Context>
  auto format(zentrova::LogFloat<F> f, Context& ctx) const {
    if (plain || !std::isfinite(f.v)) {
      const std::string s = zentrova::TextV(f.v);
      return std::copy(s.begin(), s.end(), ctx.out());
    }
    return fmt::formatter<F>::format(f.v, ctx);
  }
};
