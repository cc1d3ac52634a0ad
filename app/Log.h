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

// Writes one line attributed to file:line (file is shortened to its base name).
void LogWrite(const char* file, int line, std::string_view text);

// Makes f the log's only output (nullptr: back to standard error). The log does not own f.
void LogSetOutput(std::FILE* f);

// Test hook: every finished line is also handed to the observer (nullptr removes it).
// Called under the log's lock: the observer must not log.
void LogSetObserver(std::function<void(const std::string&)> observer);

#define LOG(...) ::LogWrite(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
