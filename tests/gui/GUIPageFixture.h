#pragma once
// What the GUI request handler tests share: requests framed as the page frames them, replies
// decoded as the page decodes them, and a test page on the GUI server with the real request
// table over a fixture of the test's own (its working folder and what it installs).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Record.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "tests/support/GUIPage.h"

namespace zentrova {

// "InfoGUI" and "Bot" as the page decodes them.
struct InfoMsg {
  std::string Type;
  std::string ID;
  AnyValue Data;
};
struct BotMsg {
  std::string Type;
  std::string TypeInfo;
  BotStruct Bot;
};
ZENTROVA_RECORD(InfoMsg, Type, ID, Data);
ZENTROVA_RECORD(BotMsg, Type, TypeInfo, Bot);

}  // namespace zentrova

namespace zentrova::gui_fixture {

// A MessagePack string.
inline std::string Str(const std::string& s) {
  if (s.size() < 32) return std::string(1, static_cast<char>(0xa0 | s.size())) + s;
  std::string out = "\xdb";
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(s.size() >> (8 * i)));
  return out + s;
}

// A request without fields.
inline std::string Req(const std::string& type) { return "\x81" + Str("Type") + Str(type); }

// A request: "Type" first, then the record's fields.
template <typename R>
std::string Req(const std::string& type, const R& r) {
  std::string body;
  EXPECT_TRUE(EncodeMsgpack(r, &body).ok());
  const auto head = static_cast<unsigned char>(body[0]);
  EXPECT_TRUE((head & 0xf0) == 0x80 && (head & 0x0f) < 15);
  return std::string(1, static_cast<char>(head + 1)) + Str("Type") + Str(type) + body.substr(1);
}

template <typename T>
T Decoded(const std::string& payload) {
  T v;
  EXPECT_TRUE(DecodeMsgpack(payload, &v).ok()) << MessageType(payload);
  return v;
}

// Adds the page's server gui_ and the page page_ to a fixture that has none.
template <class Base>
class WithPage : public Base {
 protected:
  using Base::Base;
  std::unique_ptr<TestGUIServer> gui_;
  std::unique_ptr<GUIPage> page_;
};

// The test page over Base, which holds its server gui_ and the page page_ (as StoredHistoryTest
// does, or through WithPage). Base's SetUp and TearDown stay the derived fixture's: it calls
// OpenPage() once Base is set up and ClosePage() before Base tears down. Waits last
// kWaitSeconds unless a call says otherwise.
template <class Base, int kWaitSeconds>
class GUIPageTest : public Base {
 protected:
  using Base::Base;
  static constexpr std::chrono::milliseconds kWait{int64_t{kWaitSeconds} * 1000};

  template <typename F>
  static bool WaitUntil(F done, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The GUI server with the real request table, and the page connected as the current GUI.
  void OpenPage() {
    this->gui_ = std::make_unique<TestGUIServer>([] { InitializationWebsocketMessageHandleFunc(); });
    this->page_ = GUIPage::Open(this->gui_->port());
    ASSERT_TRUE(this->page_);
    ASSERT_TRUE(this->gui_->WaitCurrent(*this->page_));
  }
  void ClosePage() {
    this->page_.reset();
    this->gui_.reset();
    MessageHandlers.clear();
  }

  void Send(const std::string& frame) { ASSERT_TRUE(this->page_->Send(frame)); }

  // The next message of that type; other messages on the way are kept in seen_ and skipped.
  std::optional<std::string> Next(const std::string& type, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto m = this->page_->Receive(left);
      if (!m) return std::nullopt;
      seen_.push_back(*m);
      if (MessageType(*m) == type) return m;
    }
  }

  std::vector<std::string> seen_;
};

}  // namespace zentrova::gui_fixture
