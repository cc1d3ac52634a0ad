#pragma once
// The program aimed at the loopback exchange: what every test of its REST client there sets up.
// The endpoints, time-outs and the exchange clock are process-wide; a test that changes them
// puts them back in its tear-down.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "app/Http.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/TempDir.h"

namespace zentrova {

// From a reset app state, the program's REST requests go to ex; the other endpoints stay at
// their defaults. SetEndpoints(DefaultEndpoints()) undoes it.
void UseFakeExchange(const FakeExchange& ex);

// Request time-outs that let a stalled exchange fail a test in seconds rather than a minute.
inline const HttpTimeouts kTestRequestTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};

// The exchange's clock set to now_ms, and the program's exchange clock synchronised to it.
void SetExchangeTime(FakeExchange& ex, int64_t now_ms);
// The program's exchange clock synchronised to the exchange's clock as it reads now.
void SyncExchangeClock(const FakeExchange& ex);

// A test of the public REST client: a working folder of its own, the program aimed at the
// loopback exchange with its clock at now_ms and the link switched on; all put back after.
class PublicApiTest : public ::testing::Test {
 protected:
  explicit PublicApiTest(int64_t now_ms) : now_ms_(now_ms) {}
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  mutable FakeExchange ex_{dir_.path() / "ca"};

 private:
  int64_t now_ms_;
};

}  // namespace zentrova
