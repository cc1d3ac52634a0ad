// The in-memory key pair: what a signed request reads from it, and the plain copies it wipes.
#include <gtest/gtest.h>

#include <string>

#include "app/AppState.h"

namespace zentrova {
namespace {

TEST(SecretText, HoldsItsOwnCopyAndWipesIt) {
  for (const std::string& text : {std::string("k"), std::string(kAPIKeyTextMax, 'S'), std::string(300, '7')}) {
    std::string source = text;
    SecretText secret(source);
    source.assign(source.size(), '-');  // the holder keeps its own bytes
    ASSERT_EQ(secret.view(), text);
    ASSERT_FALSE(secret.empty());

    const char* bytes = secret.view().data();
    secret.Wipe();
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(secret.view().empty());
    // The buffer stays the holder's until it goes, so what it held can be looked at.
    EXPECT_EQ(std::string(bytes, text.size()), std::string(text.size(), '\0')) << text.size();
    secret.Wipe();  // twice is harmless
  }
  SecretText none;
  EXPECT_TRUE(none.empty());
  SecretText empty{std::string_view{}};
  EXPECT_TRUE(empty.empty());
}

TEST(APIKeys, PartsReadOnTheirOwn) {
  ResetAppStateForTest();
  EXPECT_FALSE(APIKeysPresent());
  EXPECT_TRUE(GetAPISecret().empty());
  EXPECT_TRUE(GetAPIKey().empty());

  struct Case {
    const char* key;
    const char* secret;
    bool present;
  };
  for (const Case& c : {Case{"Key1", "", false}, Case{"", "Secret1", false}, Case{"Key2", "Secret2", true}}) {
    SetAPIKeys({c.key, c.secret});
    EXPECT_EQ(APIKeysPresent(), c.present) << c.key << "/" << c.secret;
    EXPECT_EQ(GetAPIKey(), c.key);
    EXPECT_EQ(GetAPISecret().view(), c.secret);
  }
  // A copy taken before the pair changes keeps the secret it was made with.
  SecretText before = GetAPISecret();
  SetAPIKeys({"Key3", "Secret3"});
  EXPECT_EQ(before.view(), "Secret2");
  EXPECT_EQ(GetAPISecret().view(), "Secret3");
  ResetAppStateForTest();
  EXPECT_FALSE(APIKeysPresent());
}

}  // namespace
}  // namespace zentrova
