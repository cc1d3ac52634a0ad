#pragma once
// The process-wide log. Each line: "hh:mm:ss file.cpp:line: text\n", written whole under
// the log's own lock, so any thread may log at any time. Until the run's file is opened,
// lines go to standard error.
//
//   LOG("ОШИБКА!!! Не удалось открыть файл ({})", err);
//
// Format strings are fmt's ({} placeholders), checked at compile time.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zentrova {

// Writes one line attributed to file:line (file is shortened to its base name).
void LogWrite(const char* file, int line, std::string_view text);

// A text from outside (a reply body, a name or type a page sent) as one log line takes it:
// line breaks as \n and \r, every other control byte (NUL, ESC, DEL, C1 controls) and every
// byte that is not part of well-formed UTF-8 as \xNN, so that it can neither start a line of
// its own nor drive a terminal; tabs and backslashes stay. Longer than 512 bytes, it is cut
// (never inside a UTF-8 sequence) and ends with "... (N байт)", N its whole length.
std::string LogBodyText(std::string_view text);

// Makes f the log's only output (nullptr: back to standard error). The log does not own f.
void LogSetOutput(std::FILE* f);

// Test hook: every finished line is also handed to the observer (nullptr removes it).
// Called under the log's lock: the observer must not log.
void LogSetObserver(std::function<void(const std::string&)> observer);

#define LOG(...) ::zentrova::LogWrite(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

}  // namespace zentrova
