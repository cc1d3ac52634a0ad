// The bounded JSON parse every outside text goes through.
#include <gtest/gtest.h>

#include <string>

#include "app/Json.h"
#include "tests/support/DeepJson.h"

namespace zentrova {

TEST(ParseJson, DepthLimitAndWhatIsRefused) {
  struct Case {
    std::string text;
    bool ok;
    const char* message;  // part of the refusal
  };
  // The limit itself is allowed and one more level is not. Lists and objects count together:
  // kJsonMaxDepth - 1 objects around "[[]]" come to one level too many. Brackets inside a string
  // do not count.
  const Case cases[] = {
      {NestedLists(kJsonMaxDepth), true, ""},
      {NestedObjects(kJsonMaxDepth), true, ""},
      {NestedLists(kJsonMaxDepth + 1), false, "nested too deeply"},
      {NestedObjects(kJsonMaxDepth - 1, "[[]]"), false, "nested too deeply"},
      {NestedLists(100000), false, "nested too deeply"},
      {NestedObjects(1000000), false, "nested too deeply"},
      {R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true, ""},
      {"", false, "parse error"},
      {"{} x", false, "parse error"},
      {R"({"a":1,})", false, "parse error"},
      {"[1,2", false, "parse error"},
      {"[\"" + std::string(1000000, 'x'), false, "parse error"},
  };
  for (const auto& c : cases) {
    // Both start as 5, so the null checks below show that a refusal resets the output.
    nlohmann::json j = 5;
    nlohmann::ordered_json o = 5;
    Status a = ParseJson(c.text, &j);
    Status b = ParseJson(c.text, &o);
    EXPECT_EQ(a.ok(), c.ok) << c.text.substr(0, 80) << ": " << a.message();
    EXPECT_EQ(b.ok(), c.ok) << c.text.substr(0, 80) << ": " << b.message();
    if (!c.ok) {
      EXPECT_NE(a.message().find(c.message), std::string::npos) << a.message();
      EXPECT_NE(b.message().find(c.message), std::string::npos) << b.message();
      // Holds even for the million-character unfinished string.
      EXPECT_LT(a.message().size(), 400u);
      EXPECT_TRUE(j.is_null());
      EXPECT_TRUE(o.is_null());
    }
  }
}

TEST(ParseJson, ValuesAsTheLibraryReadsThem) {
  // The repeated "z" keeps its first place but takes the last value, 0. The number under "y" is
  // the largest uint64, which a signed or floating reading would lose.
  const std::string text = R"({"z":[1,-2,3.5,"t",true,null,{}],"a":{"y":18446744073709551615,"b":[]},"z":0})";
  nlohmann::json j;
  nlohmann::ordered_json o;
  ASSERT_TRUE(ParseJson(text, &j).ok());
  ASSERT_TRUE(ParseJson(text, &o).ok());
  EXPECT_EQ(j, nlohmann::json::parse(text));
  // Compared as text, because the order of the members is part of what is checked.
  EXPECT_EQ(o.dump(), nlohmann::ordered_json::parse(text).dump());
  EXPECT_EQ(o.dump(), R"({"z":0,"a":{"y":18446744073709551615,"b":[]}})");
}

}  // namespace zentrova
