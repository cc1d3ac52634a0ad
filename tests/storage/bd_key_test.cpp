/*
 * Checks how a key becomes the JSON string it is stored as and how it is read back, and how a kind
 * and a name become a database path under db/. The key tests work on strings alone. The path tests
 * first change into a temporary folder, because the paths are relative and an accepted kind can
 * create its folder.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "storage/BD.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

namespace fs = std::filesystem;

TEST(BDKey, StoredFormIsHtmlSafeJson) {
  struct Case {
    std::string key, stored;
  };
  // The lengths given for the control and NUL keys keep a zero byte from ending the string. The
  // literal after \xff is split because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"GUISettings", "\"GUISettings\""},
      {"a<b&c", "\"a\\u003cb\\u0026c\""},
      {"x>y", "\"x\\u003ey\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"Тест €😀", "\"Тест €😀\""},
      // Every byte outside a valid UTF-8 sequence becomes U+FFFD on its own.
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},          // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DBKeyJson(c.key), c.stored) << c.stored;
    std::string back;
    ASSERT_TRUE(DBKeyFromJson(c.stored, &back).ok()) << c.stored;
    // Replacement loses the original byte, so those keys decode but cannot equal what went in.
    if (c.stored.find("fffd") == std::string::npos) {
      EXPECT_EQ(back, c.key);
    }
  }
  // Three plain characters, two escapes of six bytes and two quotes make 17; the next key has 11
  // characters plus quotes.
  EXPECT_EQ(DBKeyJson("a<b&c").size(), 17u);
  EXPECT_EQ(DBKeyJson("GUISettings").size(), 13u);
}

TEST(BDKey, NonTextKeysDoNotDecode) {
  std::string k;
  // Valid JSON that is not a string is refused just like broken text.
  for (const char* s : {"12", "{\"a\":1}", "not json", "", "\"open", "null"}) {
    EXPECT_FALSE(DBKeyFromJson(s, &k).ok()) << s;
  }
}

TEST(BDPath, KindsAndNames) {
  TempDir dir("bdpath");
  ScopedChdir cd(dir.path());
  std::string p;
  ASSERT_TRUE(DBtoPath("", "NN", &p).ok());
  EXPECT_EQ(p, "db/NN.db");
  ASSERT_TRUE(DBtoPath("Price", "BTCUSDT", &p).ok());
  EXPECT_EQ(p, "db/Price/BTCUSDT.db");
  EXPECT_TRUE(fs::is_directory("db/Price"));
  struct stat sb;
  ASSERT_EQ(::stat("db/Price", &sb), 0);
  // umask can be read only by setting it, so the old value is put back at once. With a mask of 077
  // the expected mode is 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(sb.st_mode & 0777, 0750u & ~mask);
  const std::string set(64, 'a');
  ASSERT_TRUE(DBtoPath("DataTrain", set, &p).ok());
  EXPECT_EQ(p, "db/DataTrain/" + set + ".db");
  for (const char* n : {"User", "Account", "ExchangeInformation", "Bot", "NN"}) EXPECT_TRUE(DBtoPath("", n, &p).ok());
}

// A hostile or broken name never becomes a path: refused before anything is touched.
TEST(BDPath, RefusedNamesTouchNoFile) {
  TempDir dir("bdrefuse");
  ScopedChdir cd(dir.path());
  // The explicit length keeps the zero byte inside the name; otherwise it would be plain BT.
  const std::string nul("BT\0C", 4);
  struct Case {
    std::string kind, name;
  };
  // Some cases miss by one rule only: 62 letters plus "/." have the right length of 64 but wrong
  // characters.
  const Case cases[] = {
      {"", "../x"}, {"", "a/b"}, {"", ""}, {"", nul}, {"", std::string(300, 'U')}, {"", "user"}, {"", "Other"},
      {"Price", "../x"}, {"Price", "a/b"}, {"Price", ""}, {"Price", nul}, {"Price", std::string(21, 'A')},
      {"Price", "B"}, {"Price", "btcusdt"}, {"Price", "BTC.USDT"}, {"Price", "BTC/../../x"},
      {"DataTrain", std::string(63, 'a')}, {"DataTrain", std::string(65, 'a')}, {"DataTrain", std::string(64, 'A')},
      {"DataTrain", std::string(62, 'a') + "/."}, {"DataTrain", "../x"}, {"DataTrain", ""},
      {"../etc", "NN"}, {"Other", "BTCUSDT"}, {"Price/..", "NN"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    // Starts non-empty, so the check below shows that a refusal clears the output.
    std::string p = "unchanged";
    Status st = DBtoPath(c.kind, c.name, &p);
    EXPECT_FALSE(st.ok()) << c.kind << "/" << c.name;
    EXPECT_EQ(st.code(), Status::Code::kInvalidArgument);
    EXPECT_TRUE(p.empty());
  }
  EXPECT_TRUE(log.Contains("ОШИБКА!!! недопустимое имя базы данных \"../x\""));
  // Not even the db folder may appear.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a refused name created something";
}

}  // namespace

}  // namespace zentrova
