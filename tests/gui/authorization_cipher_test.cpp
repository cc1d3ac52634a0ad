// "Authorization" when the credential cipher cannot be set up: the exchange confirms the pair,
// but nothing is stored, the pair is not entered and the answer is false. A process of its
// own, since the cipher key, once read, stays for the run.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/AppState.h"
#include "app/Record.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "tests/exchange/adapter_fixture.h"
#include "tests/support/GUIPage.h"

namespace zentrova {

using namespace std::chrono_literals;

namespace {

struct AnswerMsg {
  std::string Type;
  std::string ID;
  bool Data = true;
};

}  // namespace

ZENTROVA_RECORD(AnswerMsg, Type, ID, Data);

namespace {

class GUIAuthorizationCipher : public SignedApiTest {};

TEST_F(GUIAuthorizationCipher, AFailedEncryptStoresNothingAndAnswersFalse) {
  // A key file of the wrong size is refused, not used.
  const std::filesystem::path config = dir_.path() / "config";
  std::filesystem::create_directories(config / "zentrova");
  ::chmod(config.c_str(), 0700);
  ::chmod((config / "zentrova").c_str(), 0700);
  std::ofstream(config / "zentrova" / "cipher.key") << "short";
  ::chmod((config / "zentrova" / "cipher.key").c_str(), 0600);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  ClearAPIKeys();
  {
    TestGUIServer server([] { InitializationWebsocketMessageHandleFunc(); });
    auto page = GUIPage::Open(server.port());
    ASSERT_TRUE(page);
    ASSERT_TRUE(server.WaitCurrent(*page));
    ASSERT_TRUE(page->Send("\x83\xa4Type\xad" "Authorization\xa6" "APIKey\xd9\x40" + kTestKey + "\xa9SecretKey\xd9\x40" +
                           kTestSecret));
    std::optional<AnswerMsg> answer;
    for (int i = 0; i < 50 && !answer; ++i) {
      auto m = page->Receive(60s);
      ASSERT_TRUE(m);
      ASSERT_EQ(m->find(kTestSecret), std::string::npos);
      AnswerMsg a;
      if (MessageType(*m) == "InfoGUI" && DecodeMsgpack(*m, &a).ok() && a.ID == "Authorization_R") answer = a;
    }
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->Data);
    MessageHandlers.clear();
  }
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(cap_.Contains(" Ключи прошли валидацию на Binance. Сохраняем ключи."));
  std::string json;
  EXPECT_FALSE(DBLoadJson("Account", "Key", &json).ok());
  EXPECT_FALSE(DBLoadJson("Account", "AccountInformation", &json).ok());
  EXPECT_TRUE(GetAPIKeys().APIKey.empty()) << "a pair that could not be stored is not entered";
  EXPECT_TRUE(GetAPIKeys().SecretKey.empty());
}

}  // namespace

}  // namespace zentrova
