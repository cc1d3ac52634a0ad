/*
 * Points the process-wide endpoints, time-outs and exchange clock at a loopback exchange and puts
 * them back after a test.
 */
#include "tests/support/ExchangeFixture.h"

#include "app/AppState.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"

namespace zentrova {

void UseFakeExchange(const FakeExchange& ex) {
  ResetAppStateForTest();
  Endpoints e = DefaultEndpoints();
  e.rest = ex.RestEndpoint();
  SetEndpoints(e);
}

void SetExchangeTime(FakeExchange& ex, int64_t now_ms) {
  ex.SetServerTime(now_ms);
  // Both clocks get the same now_ms, so they differ only by the time between the two calls.
  TheExchangeClock().Synchronise(now_ms, RealClock().MonotonicNow());
}

void SyncExchangeClock(const FakeExchange& ex) {
  TheExchangeClock().Synchronise(ex.ServerTime(), RealClock().MonotonicNow());
}

void PublicApiTest::SetUp() {
  UseFakeExchange(ex_);
  SetConnectBinanceMode(true);
  SetPublicRequestTimeouts(kTestRequestTimeouts);
  SetExchangeTime(ex_, now_ms_);
}

void PublicApiTest::TearDown() {
  SetEndpoints(DefaultEndpoints());
  SetConnectBinanceMode(false);
  // Restores the defaults, not whatever was set before SetUp.
  SetPublicRequestTimeouts(HttpTimeouts{});
}

}  // namespace zentrova
