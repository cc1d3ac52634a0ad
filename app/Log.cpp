/*
 * Formats texts into timed, escaped single lines and writes them to one process-wide output. An
 * ordinary line is built before the lock is taken; WriteLines then applies the size bounds and
 * Emit writes, under the mutex of the shared LogState. Lines that clients provoke may first have
 * to pass a LogRateLimit, given directly or set for the thread by LogFromPageScope. LogDataSet
 * thins the old files, opens the run's own and switches the output last, so the lines it logs
 * itself go to the previous output.
 */
#include "app/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/Clock.h"
#include "app/Files.h"

namespace zentrova {

namespace {

// written and the two told flags belong together: a new output or new bounds reset all three, so
// each notice can appear again.
struct LogState {
  std::mutex mu;
  std::FILE* out = nullptr;  // nullptr: standard error
  std::function<void(const std::string&)> observer;
  uint64_t bound = kLogSizeBound;
  uint64_t matters_bound = kLogMattersBound;  // what the lines that matter may add past bound
  uint64_t written = 0;  // bytes written to out since it became the output
  bool bound_told = false;
  bool matters_bound_told = false;
};

// The limit of the page's request the calling thread serves (LogFromPageScope), or nullptr.
thread_local LogRateLimit* t_page_limit = nullptr;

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

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the length before it reads, and the tests below call it before they look at b(i + 1),
  // so a sequence cut off by the end of s gives 0 without a read past it.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could begin nothing but overlong forms; like stray continuation bytes and
  // anything from 0xF5 up, they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Appends text[0, end) to out as a log line holds it (see LogBodyText).
void AppendEscaped(std::string_view text, std::size_t end, std::string* out) {
  auto hex = [out](unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out->append({'\\', 'x', kDigits[c >> 4], kDigits[c & 15]});
  };
  for (std::size_t i = 0; i < end;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = Utf8Length(text, i);
    // Just one byte is escaped and decoding starts again at the next, so a broken sequence does
    // not swallow good text after it. A sequence that runs past end counts as broken too.
    if (n == 0 || i + n > end) {
      hex(c);
      ++i;
    } else if (n == 1) {  // C0 controls and DEL
      switch (c) {
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: hex(c);
      }
      ++i;
    } else {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // After a lead byte of 0xC2 the second byte equals the code point: C2 85 is U+0085.
      const bool c1_control = c == 0xC2 && c1 < 0xA0;                                  // U+0080..U+009F
      const bool separator = n == 3 && c == 0xE2 && c1 == 0x80 &&
                             (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;  // U+2028, U+2029
      if (c1_control) {
        out->append(fmt::format("\\u{:04X}", c1));
      } else if (separator) {
        out->append(fmt::format("\\u{:04X}", 0x2000 + (static_cast<unsigned char>(text[i + 2]) - 0x80)));
      } else {
        out->append(text.substr(i, n));
      }
      i += n;
    }
  }
}


// Whether a line of the program's own work is still written past the size bound.
bool LineMatters(std::string_view file, std::string_view text) {
  if (file.find("/trading/") != std::string_view::npos || file.ends_with("/app/Zentrova.cpp")) return true;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // The first word counts anywhere in the text, the second just at its start, after spaces.
  return text.find("ОШИБКА") != std::string_view::npos || text.starts_with("ВНИМАНИЕ");
}

std::string FormatLine(const char* file, int line, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, since threads format their lines at the same time, outside the log's lock.
  localtime_r(&now, &tm);
  // One trailing line break is the line's own end; every other one is part of the text.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string s = fmt::format("{:02}:{:02}:{:02} {}:{}: ", tm.tm_hour, tm.tm_min, tm.tm_sec, BaseName(file), line);
  s.reserve(s.size() + text.size() + 1);
  AppendEscaped(text, text.size(), &s);
  s.push_back('\n');
  return s;
}

// Under st.mu.
void Emit(LogState& st, const std::string& s) {
  std::FILE* out = st.out ? st.out : stderr;
  std::fwrite(s.data(), 1, s.size(), out);
  // Flushed line by line, so a written line does not sit in the buffer if the process dies.
  std::fflush(out);
  st.written += s.size();
  if (st.observer) st.observer(s);
}

// Writes the lines (formatted already) that belong together, as the size bound allows.
void WriteLines(const std::vector<std::string>& lines, bool matters) {
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // Lines are measured together, so a count of refused lines and the line it precedes are both
  // written or both left out.
  uint64_t size = 0;
  for (const auto& l : lines) size += l.size();
  if (st.written + size > st.bound) {
    if (!st.bound_told) {
      st.bound_told = true;
      // Goes through Emit, not LOG: mu is held here and is not recursive. The notice adds to
      // written like any other line.
      Emit(st, FormatLine(__FILE__, __LINE__,
                          fmt::format("Предупреждение! Лог этого запуска достиг {} байт: дальше записываются только "
                                      "ошибки программы, строки робота, запуска и остановки",
                                      st.bound)));
    }
    if (!matters) return;
    // With the default bounds the sum is 128 + 64 = 192 MiB.
    if (st.written + size > st.bound + st.matters_bound) {
      if (!st.matters_bound_told) {
        st.matters_bound_told = true;
        Emit(st, FormatLine(__FILE__, __LINE__,
                            fmt::format("Предупреждение! Лог этого запуска достиг {} байт: дальше не записывается "
                                        "ничего",
                                        st.bound + st.matters_bound)));
      }
      return;
    }
  }
  for (const auto& l : lines) Emit(st, l);
}

// Writes text, and before it the count of the lines limit refused since the last one it let go
// (provoked_by: whose requests provoke them), when limit lets it go now.
void WriteLimited(const char* file, int line, std::string_view text, LogRateLimit* limit, bool matters,
                  std::string_view provoked_by) {
  uint64_t dropped = 0;
  // Asked before any formatting, so a refused line costs little and leaves just the limit's count
  // behind.
  if (!limit->Take(&dropped)) return;
  std::vector<std::string> lines;
  if (dropped > 0) lines.push_back(FormatLine(file, line, fmt::format("Предупреждение! Не записано строк, вызванных {}: {} (слишком часто)", provoked_by, dropped)));
  lines.push_back(FormatLine(file, line, text));
  WriteLines(lines, matters);
}

void WriteFromPage(const char* file, int line, std::string_view text, LogRateLimit* limit) {
  if (!LineMatters(file, text)) {
    WriteLines({FormatLine(file, line, text)}, false);
    return;
  }
  WriteLimited(file, line, text, limit, true, "запросами страницы GUI");
}

}  // namespace

void LogWrite(const char* file, int line, std::string_view text) {
  if (t_page_limit) return WriteFromPage(file, line, text, t_page_limit);
  WriteLines({FormatLine(file, line, text)}, LineMatters(file, text));
}

void LogWriteFromPage(const char* file, int line, std::string_view text, LogRateLimit* limit) {
  WriteFromPage(file, line, text, limit);
}

// The destructor puts the outer limit back, so a scope must end on the thread that made it, and
// inner scopes before outer ones.
LogFromPageScope::LogFromPageScope(LogRateLimit* limit) : outer_(t_page_limit) { t_page_limit = limit; }
LogFromPageScope::~LogFromPageScope() { t_page_limit = outer_; }

LogRateLimit::LogRateLimit(int burst, std::chrono::milliseconds every, ClockSource* clock)
    : burst_(burst), every_(every), clock_(clock), credit_(burst) {}

// A line takes one credit, and each whole every_ gives one back, up to burst_. With burst 3, every
// 1000 ms and credit 0, a call 2500 ms later gains 2, moves since_ on by 2000 ms and takes one,
// leaving 1; the other 500 ms count towards the next credit.
bool LogRateLimit::Take(uint64_t* dropped) {
  MutexLock lock(mu_);
  const auto now = (clock_ ? clock_ : &RealClock())->MonotonicNow();
  if (!started_) {
    started_ = true;
    since_ = now;
  }
  if (now > since_) {
    const int64_t gained = (now - since_) / every_;
    if (gained > 0) {
      // Summed in 64 bits, because after a long pause gained need not fit an int.
      credit_ = static_cast<int>(std::min<int64_t>(burst_, credit_ + gained));
      // At a full burst the remaining time is dropped, so a quiet spell cannot save up more than
      // burst_.
      since_ = credit_ == burst_ ? now : since_ + gained * every_;
    }
  }
  if (credit_ == 0) {
    ++dropped_;
    return false;
  }
  --credit_;
  *dropped = dropped_;
  dropped_ = 0;
  return true;
}

void LogRateLimit::Reset(ClockSource* clock) {
  MutexLock lock(mu_);
  clock_ = clock;
  credit_ = burst_;
  // The next Take sets since_ from the new clock; an instant of the old one could not be compared
  // with it.
  started_ = false;
  dropped_ = 0;
}

void LogWriteOutside(const char* file, int line, std::string_view text, LogRateLimit* limit) {
  WriteLimited(file, line, text, limit, false, "клиентами сервера GUI");
}

std::string LogBodyText(std::string_view text) {
  constexpr std::size_t kMax = 512;
  // The limit counts source bytes; escaping can make the result up to four times longer. If
  // text[511] and text[512] form one letter, text[512] is a continuation byte and the cut moves
  // back to 511.
  std::size_t cut = text.size();
  if (cut > kMax) {
    cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  out.reserve(cut + 16);
  AppendEscaped(text, cut, &out);
  if (cut < text.size()) out += fmt::format("... ({} байт)", text.size());
  return out;
}

namespace {

// Works in the type F itself: the shortest digits of 0.1f are 0.1, while the same value as a
// double would print 0.10000000149011612.
template <typename F>
std::string ShortestText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits decide the decimal exponent; the form follows from it.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = std::find(buf, r.ptr, 'e');
  int exp = 0;
  // from_chars takes no plus sign, so it is skipped: "+06" is read as 6, "-05" as -5.
  std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp);
  // 123456 has exponent 5 and is printed plain; 1000000 has 6 and keeps "1e+06". The narrow range
  // also keeps the plain form well within buf.
  if (v == 0 || (exp >= -4 && exp < 6)) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string TextV(double v) { return ShortestText(v); }
std::string TextV(float v) { return ShortestText(v); }

std::string TextV(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += TextV(v[i]);
  }
  return s + "]";
}

void LogSetOutput(std::FILE* f) {
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // The previous file is not closed here. Emit has flushed its lines, and once this returns no
  // further line goes to it, so its owner may close it.
  st.out = f;
  st.written = 0;
  st.bound_told = false;
  st.matters_bound_told = false;
}

void LogSetSizeBound(uint64_t bytes, uint64_t matters_bytes) {
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  st.bound = bytes == 0 ? kLogSizeBound : bytes;
  st.matters_bound = matters_bytes == 0 ? kLogMattersBound : matters_bytes;
  st.written = 0;
  st.bound_told = false;
  st.matters_bound_told = false;
}

void LogSetObserver(std::function<void(const std::string&)> observer) {
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // Swapped under the lock that the calls are made under, so once this returns the former observer
  // is no longer called.
  st.observer = std::move(observer);
}

namespace {

namespace fs = std::filesystem;

// Fixed widths with leading zeros, the form ParseFileTime reads back when a later run thins the
// folder.
std::string LocalFileTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}.{:02}.{:02} {:02}.{:02}.{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Reads "YYYY.MM.DD hh.mm.ss" into seconds (the zone does not matter: only the order is used).
bool ParseFileTime(std::string_view text, int64_t* seconds, std::string* err) {
  // Serves as length, pattern and error text: a dot or space must stand in the same place in text,
  // and a digit where the form has a letter.
  static constexpr std::string_view kForm = "YYYY.MM.DD hh.mm.ss";
  auto fail = [&] {
    *err = fmt::format("cannot parse \"{}\" as {}", text, kForm);
    return false;
  };
  if (text.size() != kForm.size()) return fail();
  int v[6];
  const int starts[6] = {0, 5, 8, 11, 14, 17};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    bool digit = kForm[i] != '.' && kForm[i] != ' ';
    if (digit ? (text[i] < '0' || text[i] > '9') : text[i] != kForm[i]) return fail();
  }
  for (int k = 0; k < 6; ++k) {
    v[k] = 0;
    for (int i = 0; i < widths[k]; ++i) v[k] = v[k] * 10 + (text[starts[k] + i] - '0');
  }
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = v[0], mon = v[1], day = v[2];
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes kDays. The table gives February 29 days, and the leap
  // test refuses the 29th in other years: 2000 has it, 1900 does not.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap) || v[3] > 23 ||
      v[4] > 59 || v[5] > 59) {
    *err = fmt::format("parsing \"{}\": value out of range", text);
    return false;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  *seconds = static_cast<int64_t>(timegm(&tm));
  return true;
}

struct LogFileEntry {
  std::string path;
  std::string name;
};

// Collects every entry below dir that is neither a folder nor a symbolic link; sub-folders are
// entered, links never. False when dir itself cannot be read.
bool WalkLogFolder(const fs::path& dir, const fs::path& root, std::vector<LogFileEntry>* out, std::string* err) {
  // ec belongs to the walk through dir, sec to a single entry: a bad entry is logged and skipped,
  // while an error in ec ends this folder's listing and keeps what was collected.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    *err = ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Looks at the entry itself; following links could lead out of the folder or round in a
    // circle.
    fs::file_status st = it->symlink_status(sec);
    if (sec) {
      LOG("ОШИБКА!!! Не удалось просканировать root={} ({})", root.string(), sec.message());
      continue;
    }
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      std::string sub_err;
      if (!WalkLogFolder(it->path(), root, out, &sub_err))
        LOG("ОШИБКА!!! Не удалось просканировать root={} ({})", root.string(), sub_err);
      continue;
    }
    out->push_back({it->path().string(), it->path().filename().string()});
  }
  if (ec) LOG("ОШИБКА!!! Не удалось просканировать root={} ({})", root.string(), ec.message());
  return true;
}

}  // namespace

// Returns the opened file, which the caller must keep open while it is the output, or nullptr with
// the output unchanged. Thinning comes before the new file is made.
std::FILE* LogDataSet(const std::string& program_path) {
  // The line form (local hh:mm:ss, short file name and line) is fixed by LogWrite.
  std::error_code ec;
  fs::path program_dir;
  if (program_path.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    fs::path abs = fs::absolute(fs::path(program_path), ec);
    // Normalised as text, without the disk: "." and ".." go before the parent is taken, and links
    // stay unresolved.
    if (!ec) program_dir = abs.lexically_normal().parent_path();
  }
  if (ec) {
    LOG("ОШИБКА!!! Не удалось вычислить директорию программы ({})", ec.message());
    return nullptr;
  }
  LOG("Директория программы {}", program_dir.string());

  fs::path log_dir = program_dir / "log";
  DirCreat(log_dir.string());

  struct stat lst;
  // lstat reports the link, where stat would report its target. A link stops just the thinning;
  // the run's file is still opened through it.
  if (::lstat(log_dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // The folder is a link: thinning would remove files elsewhere, so nothing is removed.
    LOG("ОШИБКА!!! Не удалось просканировать root={} ({})", log_dir.string(), "symbolic link, not followed");
  } else {
    std::vector<LogFileEntry> files;
    std::string walk_err;
    if (!WalkLogFolder(log_dir, log_dir, &files, &walk_err)) {
      LOG("ОШИБКА!!! Не удалось просмотреть каталог ({})", walk_err);
      return nullptr;
    }
    struct Dated {
      std::string path;
      int64_t seconds;
    };
    std::vector<Dated> dated;
    for (const auto& f : files) {
      std::string err;
      int64_t secs = 0;
      // Keeps size() - 4 below from wrapping round. A name of exactly 4 characters leaves an empty
      // text, which ParseFileTime refuses by its length.
      if (f.name.size() < 4) {
        LOG("Не удалось извлеч дату из назваеия лог файла ({})", fmt::format("name \"{}\" is too short", f.name));
        continue;
      }
      // The last four characters are dropped unread, as room for ".txt". A file whose name does
      // not parse is logged and stays, since deletions come from dated alone.
      if (!ParseFileTime(std::string_view(f.name).substr(0, f.name.size() - 4), &secs, &err)) {
        LOG("Не удалось извлеч дату из назваеия лог файла ({})", err);
        continue;
      }
      dated.push_back({f.path, secs});
    }
    std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) { return a.seconds > b.seconds; });
    // Newest first, so indexes 0 to 3 stay: of 7 dated files the 3 oldest go, and the new file
    // joins the 4 left.
    for (std::size_t i = 4; i < dated.size(); ++i) {
      if (::unlink(dated[i].path.c_str()) != 0)
        LOG("ОШИБКА!!! Не удалось удалить файла ({})", fmt::format("{}: {}", dated[i].path, std::strerror(errno)));
    }
  }

  std::string file_path = program_dir.string() + "/" + "log" + "/" + LocalFileTime(std::time(nullptr)) + ".txt";
  // The owner's alone: the log holds the GUI's address with its access secret.
  int fd = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // a file of this second that existed already
  // On success f takes over fd, and closing f closes it; "a+" agrees with the flags fd was opened
  // with.
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "a+") : nullptr;
  if (!f) {
    // Saved first, because close may change errno. When fdopen is what failed, fd still has to be
    // closed here.
    int err = errno;
    if (fd >= 0) ::close(fd);
    LOG("ОШИБКА!!! Не удалось открыть файл ({})", fmt::format("{}: {}", file_path, std::strerror(err)));
    return nullptr;
  }
  LogSetOutput(f);
  return f;
}

}  // namespace zentrova
