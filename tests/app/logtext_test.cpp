// Outside texts as log lines take them: escaped, never split across lines, cut to a bound.
#include <gtest/gtest.h>

#include <string>

#include "app/Log.h"

namespace zentrova {

namespace {

TEST(LogBodyText, EscapesWhatCouldForgeOrDriveATerminal) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"Привет, €, 😀", "Привет, €, 😀"},
      {"tab\tand \\backslash", "tab\tand \\backslash"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"nul\0end"s, "nul\\x00end"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"del\x7f", "del\\x7F"},
      {"csi\xc2\x9b" "2J", "csi\\xC2\\x9B2J"},     // U+009B, the one-character CSI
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

}  // namespace

}  // namespace zentrova
