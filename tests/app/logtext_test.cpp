// Outside texts as log lines take them: escaped, never split across lines, cut to a bound.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Record.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

TEST(LogBodyText, EscapesWhatCouldForgeOrDriveATerminal) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"Привет, €, 😀", "Привет, €, 😀"},
      {"tab\tand \\backslash", "tab\\tand \\backslash"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"nul\0end"s, "nul\\x00end"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"del\x7f", "del\\x7F"},
      {"csi\xc2\x9b" "2J", "csi\\u009B2J"},          // U+009B, the one-character CSI
      {"nel\xc2\x85next", "nel\\u0085next"},         // U+0085, a line break to some readers
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"dash\xe2\x80\x94", "dash\xe2\x80\x94"},    // U+2014 is printable
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},            // U+00A0 is printable
      {"lone\x9b", "lone\\x9B"},                   // not UTF-8
      {"bad\xff\xfe", "bad\\xFF\\xFE"},
      {"overlong\xc0\xaf", "overlong\\xC0\\xAF"},
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
      {"cut\xe2\x82", "cut\\xE2\\x82"},             // a sequence missing its end
  };
  for (const auto& c : cases) EXPECT_EQ(LogBodyText(c.in), c.out) << c.in;
}

TEST(LogBodyText, LongTextsAreCutOnACharacterBoundary) {
  EXPECT_EQ(LogBodyText(std::string(512, 'x')), std::string(512, 'x'));
  EXPECT_EQ(LogBodyText(std::string(513, 'x')), std::string(512, 'x') + "... (513 байт)");
  // 511 bytes, then a two-byte letter across the cut: the letter goes whole.
  std::string s = std::string(511, 'x') + "ж" + "tail";
  EXPECT_EQ(LogBodyText(s), std::string(511, 'x') + "... (" + std::to_string(s.size()) + " байт)");
  // However many line breaks, one bounded line.
  std::string breaks(100000, '\n');
  std::string out = LogBodyText(breaks);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_LT(out.size(), 1100u);
}

// The log itself escapes whatever a line's values hold, whoever logs them: each LOG is one line,
// ending in its own line break only.
TEST(LogWrite, EveryCallIsOneLineWhateverItsValuesHold) {
  using namespace std::string_literals;
  LogCapture cap;
  const std::string hostile = "EVIL\n06:00:00 X.cpp:1: forged\r\x1b[2J\0\xc2\x85\xe2\x80\xa8\xff"s;
  LOG("Символ: {}, Слушатель: GUI", hostile);
  LOG("{}", "ends with its own break\n");
  LOG("{}", "two breaks\n\n");
  LOG("{}", LogBodyText("already escaped\n"));
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  auto text = [](const std::string& line) { return line.substr(line.find(": ") + 2); };
  EXPECT_EQ(text(lines[0]),
            "Символ: EVIL\\n06:00:00 X.cpp:1: forged\\r\\x1B[2J\\x00\\u0085\\u2028\\xFF, Слушатель: GUI\n");
  EXPECT_EQ(text(lines[1]), "ends with its own break\n");
  EXPECT_EQ(text(lines[2]), "two breaks\\n\n");
  EXPECT_EQ(text(lines[3]), "already escaped\\n\n") << "escaped text is printable and passes unchanged";
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_TRUE(l.find(" logtext_test.cpp:") == 8) << l;
  }
}

// Floats in log lines take the program's one text form, whoever prints them: fmt's "{}", the
// record printer, and the non-finite values of lines whose format fixes the decimals.
TEST(LogWrite, FloatsTakeTheProgramsTextForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0.0001, "0.0001"},      {0.00005, "5e-05"},     {1.5e-5, "1.5e-05"},   {100000, "100000"},
      {999999.5, "999999.5"},  {1000000, "1e+06"},     {1234567, "1.234567e+06"}, {0.5, "0.5"},
      {-2.5e-7, "-2.5e-07"},   {0, "0"},               {-1, "-1"},            {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},       {std::nan(""), "NaN"},  {kInf, "+Inf"},        {-kInf, "-Inf"},
  };
  LogCapture cap;
  for (const auto& [v, want] : cases) LOG("v={};", v);
  LOG("{} {}", 0.1f, 1e-5f);
  LOG("{:f} {:f} {:.2f} {:f} {:f}", 0.5, 1e-7, 2.0 / 3, std::nan(""), -kInf);
  LOG("{}", PrintRecord(std::vector<double>{0.0001, 1e6, std::nan(""), 2}));
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 3);
  auto text = [](const std::string& line) { return line.substr(line.find(": ") + 2); };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(text(lines[i]), std::string("v=") + cases[i].second + ";\n") << cases[i].first;
  EXPECT_EQ(text(lines[std::size(cases)]), "0.1 1e-05\n");
  EXPECT_EQ(text(lines[std::size(cases) + 1]), "0.500000 0.000000 0.67 NaN -Inf\n") << "fixed decimals kept";
  EXPECT_EQ(text(lines[std::size(cases) + 2]), "[0.0001 1e+06 NaN 2]\n");
}

// Lines that outside clients provoke: a burst, then one per period, and the next line that goes
// tells how many were left out.
TEST(LogRateLimit, BurstThenOnePerPeriodAndTheDroppedCountIsTold) {
  using namespace std::chrono_literals;
  FakeClock clock;
  LogRateLimit limit(3, 10s, &clock);
  LogCapture cap;
  for (int i = 0; i < 10; ++i) LOG_OUTSIDE(&limit, "line {}", i);
  clock.Advance(9999ms);
  LOG_OUTSIDE(&limit, "early");
  clock.Advance(1ms);
  LOG_OUTSIDE(&limit, "after a period");
  LOG_OUTSIDE(&limit, "too soon");
  // Idle for long: the whole burst again, never more.
  clock.Advance(1h);
  for (int i = 0; i < 5; ++i) LOG_OUTSIDE(&limit, "again {}", i);
  clock.Advance(10s);
  LOG_OUTSIDE(&limit, "last");

  std::vector<std::string> texts;
  for (const auto& l : cap.Lines()) texts.push_back(l.substr(l.find(": ") + 2));
  const std::string dropped = "Предупреждение! Не записано строк, вызванных клиентами сервера GUI: ";
  const std::vector<std::string> want = {
      "line 0\n", "line 1\n", "line 2\n",
      dropped + "8 (слишком часто)\n", "after a period\n",
      dropped + "1 (слишком часто)\n", "again 0\n", "again 1\n", "again 2\n",
      dropped + "2 (слишком часто)\n", "last\n",
  };
  EXPECT_EQ(texts, want);
}

// Past the output's size bound the log says so once and keeps only what matters: errors of
// the program's own work, the bot's lines, start-up and shutdown; never an outside client's.
TEST(LogWrite, PastTheSizeBoundOnlyTheLinesThatMatter) {
  LogCapture cap;
  LogSetSizeBound(4000);
  LogRateLimit limit(1000, std::chrono::seconds(1));
  for (int i = 0; i < 100; ++i) LOG("ordinary line {}", i);
  LOG("ОШИБКА!!! Не удалось открыть файл ({})", "own error");
  LOG_OUTSIDE(&limit, "ОШИБКА!!!  подключения вебсокета GUI: {}", "outside");
  LogWrite("/src/trading/EngineOrders.cpp", 7, "   Добавлен новый ордер, в список ордеров текущей торговой сессии.");
  LogWrite("/src/app/Zentrova.cpp", 61, "Стоп. Программа. Программа завершена нормально");
  LOG("   ВНИМАНИЕ! alert");
  LOG("one more ordinary line");
  const std::vector<std::string> lines = cap.Lines();
  LogSetSizeBound(0);

  uint64_t size = 0;
  size_t ordinary = 0, told = 0;
  for (const auto& l : lines) {
    size += l.size();
    ordinary += l.find("ordinary line") != std::string::npos;
    told += l.find("Предупреждение! Лог этого запуска достиг 4000 байт") != std::string::npos;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_GT(ordinary, 10u);
  EXPECT_LT(ordinary, 100u);
  EXPECT_LT(size, 4000u + 1000u);
  ASSERT_GE(lines.size(), 4u);
  auto text = [](const std::string& line) { return line.substr(line.find(": ") + 2); };
  const size_t n = lines.size();
  EXPECT_EQ(text(lines[n - 4]), "ОШИБКА!!! Не удалось открыть файл (own error)\n");
  EXPECT_EQ(text(lines[n - 3]), "   Добавлен новый ордер, в список ордеров текущей торговой сессии.\n");
  EXPECT_EQ(lines[n - 3].substr(8, 20), " EngineOrders.cpp:7:");
  EXPECT_EQ(text(lines[n - 2]), "Стоп. Программа. Программа завершена нормально\n");
  EXPECT_EQ(text(lines[n - 1]), "   ВНИМАНИЕ! alert\n");

  // A new output starts its own count.
  LogCapture after;
  LOG("ordinary line after");
  EXPECT_TRUE(after.Contains("ordinary line after"));
}

// Past the bound the lines that matter have a bound of their own: one line says when it is
// reached, and from then on nothing is written, the bot's lines neither.
TEST(LogWrite, TheLinesThatMatterHaveABoundOfTheirOwn) {
  LogCapture cap;
  LogSetSizeBound(4000, 2000);
  for (int i = 0; i < 1000; ++i) LOG("ОШИБКА!!! error line {}", i);
  LogWrite("/src/trading/EngineOrders.cpp", 7, "a line of the bot");
  const std::vector<std::string> lines = cap.Lines();
  LogSetSizeBound(0);

  uint64_t size = 0;
  size_t errors = 0, told = 0;
  for (const auto& l : lines) {
    size += l.size();
    errors += l.find("error line") != std::string::npos;
    told += l.find("Предупреждение! Лог этого запуска достиг 6000 байт: дальше не записывается ничего") !=
            std::string::npos;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_GT(errors, 40u);
  EXPECT_LT(errors, 1000u);
  EXPECT_LT(size, 6000u + 500u);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("дальше не записывается ничего"), std::string::npos) << lines.back();
}

}  // namespace

}  // namespace zentrova
