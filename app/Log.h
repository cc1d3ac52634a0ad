#pragma once
// The process-wide log. Each line: "hh:mm:ss file.cpp:line: text\n", written whole under
// the log's own lock, so any thread may log at any time. Until the run's file is opened,
// lines go to standard error.
//
//   LOG("ОШИБКА!!! Не удалось открыть файл ({})", err);
//
// Format strings are fmt's ({} placeholders), checked at compile time.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zentrova {

// Writes one line attributed to file:line (file is shortened to its base name). The text is
// written as LogBodyText escapes it, uncut: whatever it holds and wherever it came from, it
// stays on its one line. A single line break at its end is the line's own end.
void LogWrite(const char* file, int line, std::string_view text);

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
