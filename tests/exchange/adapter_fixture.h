#pragma once
// The signed API of the loopback exchange with a key pair entered, the link up, the exchange
// clock synchronised and a working folder of its own for database "Account". Every test that
// uses it ends by checking that no key, secret, signature or key header reached the log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "exchange/Account.h"
#include "exchange/LWebSocket.h"
#include "tests/support/ExchangeFixture.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zentrova {

inline const std::string kTestKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
inline const std::string kTestSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

inline void SetLinkUp(bool up) {
  std::unique_lock lock(ConnectBinance.mu);
  ConnectBinance.LinkStatus = up;
  ConnectBinance.StatusKnown = true;
}

class SignedApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeExchange(ex_);
    ex_.EnableSignedApi(kTestKey, kTestSecret);
    SetAPIKeys({kTestKey, kTestSecret});
    SetLinkUp(true);
    SetSignedRequestTimeouts(kTestRequestTimeouts);
    SyncExchangeClock(ex_);
  }
  void TearDown() override {
    SetSignedClock(nullptr);
    SetEndpoints(DefaultEndpoints());
    SetLinkUp(false);
    SetSignedRequestTimeouts(HttpTimeouts{});
    ResetAppStateForTest();
    std::string all = cap_.All();
    EXPECT_EQ(all.find(kTestKey), std::string::npos);
    EXPECT_EQ(all.find(kTestSecret), std::string::npos);
    EXPECT_EQ(all.find("signature="), std::string::npos);
    EXPECT_EQ(all.find("X-MBX-APIKEY"), std::string::npos);
  }
  FakeRequest Last() const { return ex_.server().Requests().back(); }
  // Requests received for path, in order.
  std::vector<FakeRequest> RequestsTo(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : ex_.server().Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  LogCapture cap_;
  TempDir dir_;
  ScopedChdir in_dir_{dir_.path()};
  mutable FakeExchange ex_{dir_.path() / "ca"};
};

}  // namespace zentrova
