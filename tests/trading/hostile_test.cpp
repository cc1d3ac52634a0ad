// The trading engine against an exchange whose replies lie: over many seeds every reply of the
// signed API (placement, query, lookup by client id, account) may be replaced by a hostile one,
// and a page copy from an earlier moment may arrive between steps. After every step the wallet
// stays within what it was given and really received, every booked fill is one the exchange
// really reported, and every order the exchange holds for the bot is in its books.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/Account.h"
#include "storage/BD.h"
#include "tests/support/Seeds.h"
#include "tests/trading/engine_fixture.h"
#include "trading/Engine.h"

namespace zentrova {

namespace {

using OJ = nlohmann::ordered_json;
using K = FakeExchange::OrderStep::Kind;

// What the hostile exchange may answer in place of the true reply.
enum class Lie {
  kZeroQuote,
  kNegativeQuote,
  kOverFill,
  kAnotherOrder,
  kUnknownStatus,
  kDoesNotExist,
  kFeeInThirdAsset,
  kDuplicate,
  kFigureDown,
  kLate,
  kCount,
};

// The request time-out of this test, and a delay that outlives it.
constexpr auto kTimeout = std::chrono::milliseconds(400);
constexpr auto kLate = std::chrono::milliseconds(550);

double Num(const OJ& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return NAN;
  return std::strtod(it->get<std::string>().c_str(), nullptr);
}

std::string Dec(double v) { return fmt::format("{:.8f}", v); }

class Hostile : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetSignedRequestTimeouts({std::chrono::milliseconds(2000), kTimeout});
    ex_.SetSignedReplyFilter([this](const FakeRequest& req, FakeResponse& r) { Filter(req, r); });
  }
  void TearDown() override {
    ex_.SetSignedReplyFilter(nullptr);
    EngineTest::TearDown();
  }

  // Records the true reply, then at random replaces it.
  void Filter(const FakeRequest& req, FakeResponse& r) {
    std::unique_lock lock(mu_);
    OJ j = OJ::parse(r.body, nullptr, false);
    const bool order = req.path == "/api/v3/order";
    if (order && req.method == "GET" && req.params.count("origClientOrderId"))
      ++lookups_[req.params.at("origClientOrderId")];
    if (r.status == 200 && order && j.is_object() && j.contains("orderId")) {
      truth_[j["orderId"].get<int64_t>()].insert({Num(j, "executedQty"), Num(j, "cummulativeQuoteQty")});
      seen_[req.method].push_back(r.body);
    }
    if (!on_ || !(order || req.path == "/api/v3/account") || rng_() % 4 != 0) return;
    const Lie lie = static_cast<Lie>(rng_() % static_cast<int>(Lie::kCount));
    ++lies_;
    switch (lie) {
      case Lie::kDoesNotExist:
        r.status = 400;
        r.body = order ? R"({"code":-2013,"msg":"Order does not exist."})" : R"({"code":-1000,"msg":"Unknown error."})";
        return;
      case Lie::kLate:
        if (rng_() % 3 != 0) return;  // rarer than the others: each costs a time-out
        lock.unlock();
        std::this_thread::sleep_for(kLate);  // the client has given up; the exchange has acted
        return;
      case Lie::kDuplicate: {
        const auto& earlier = seen_[req.method];
        if (!earlier.empty()) r.body = earlier[rng_() % earlier.size()];
        return;
      }
      default:
        break;
    }
    if (!j.is_object()) return;
    if (!order) {
      // The account: amounts below zero or beyond reason; the bot only reports it.
      for (auto& b : j["balances"]) b["free"] = lie == Lie::kOverFill ? "1000000000.00000000" : "-1.00000000";
      r.body = j.dump();
      return;
    }
    if (r.status != 200) return;
    const double qty = Num(j, "origQty"), price = Num(j, "price"), executed = Num(j, "executedQty");
    switch (lie) {
      case Lie::kZeroQuote:
        if (executed == 0) j["executedQty"] = Dec(qty);
        j["cummulativeQuoteQty"] = Dec(0);
        j["status"] = "FILLED";
        break;
      case Lie::kNegativeQuote:
        j["cummulativeQuoteQty"] = "-1.00000000";
        break;
      case Lie::kOverFill:
        j["executedQty"] = Dec(2 * qty);
        j["cummulativeQuoteQty"] = Dec(2 * qty * price);
        j["status"] = "FILLED";
        break;
      case Lie::kAnotherOrder: {
        const int what = rng_() % 4;
        if (what == 0) j["orderId"] = j["orderId"].get<int64_t>() + 1 + rng_() % 3;  // maybe one of the bot's
        if (what == 3) j["orderId"] = 900000 + rng_() % 1000;                        // one the exchange never had
        if (what == 1) j["side"] = j["side"] == "BUY" ? "SELL" : "BUY";
        if (what == 2) j["symbol"] = "BTCUSDT";
        j["status"] = "FILLED";
        j["executedQty"] = Dec(qty);
        j["cummulativeQuoteQty"] = Dec(qty * price);
        break;
      }
      case Lie::kUnknownStatus:
        j["status"] = "PENDING_NEW";
        if (req.method == "POST") j["orderId"] = 4242;
        break;
      case Lie::kFeeInThirdAsset:
        if (j.contains("fills"))
          for (auto& f : j["fills"]) f["commissionAsset"] = "BNB";
        break;
      case Lie::kFigureDown: {
        // The figures of the order's first reply (or none at all), under its present status.
        const auto& pairs = truth_[j["orderId"].get<int64_t>()];
        const auto first = pairs.empty() ? std::pair<double, double>{0, 0} : *pairs.begin();
        j["executedQty"] = Dec(first.first);
        j["cummulativeQuoteQty"] = Dec(first.second);
        break;
      }
      default:
        break;
    }
    r.body = j.dump();
  }

  void Lies(bool on) {
    std::lock_guard lock(mu_);
    on_ = on;
  }

  // Every booked fill is a pair of cumulative figures the exchange truly reported for the order.
  void ExpectBookedFillsAreTrue(const BotStruct& b) {
    std::lock_guard lock(mu_);
    for (const auto& o : b.Order) {
      const bool buy = o.Side == "BUY";
      const double base = buy ? o.TakeBalanceNow : o.GiveBalanceNow;
      const double quote = buy ? o.GiveBalanceNow : o.TakeBalanceNow;
      if (base == 0 && quote == 0) continue;
      bool found = false;
      for (const auto& [e, q] : truth_[o.ID])
        if (std::fabs(e - base) < 1e-12 && std::fabs(q - quote) < 1e-9) found = true;
      EXPECT_TRUE(found) << "order " << o.ID << " booked " << base << " [Base] " << quote << " [Quote]";
    }
  }

  std::mutex mu_;
  std::mt19937 rng_{1};
  bool on_ = false;
  int lies_ = 0;
  std::map<int64_t, std::set<std::pair<double, double>>> truth_;
  std::map<std::string, std::vector<std::string>> seen_;
  std::map<std::string, int> lookups_;  // lookups by client id received
};

// Sums over the exchange's orders placed for the bot (client ids of NewClientOrderId).
struct Received {
  double base = 0, quote = 0;
};

// Failures of the running test so far.
int FailuresSoFar() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i)
    if (r->GetTestPartResult(i).failed()) ++n;
  return n;
}

// The first line of the running test's failure number i (from 0).
std::string FailureLine(int i) {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int k = 0, n = 0; k < r->total_part_count(); ++k) {
    const auto& part = r->GetTestPartResult(k);
    if (!part.failed() || n++ != i) continue;
    std::string m = part.message();
    // The message's own last line names the invariant where one is given.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= m.size()) {
      const auto nl = m.find('\n', at);
      lines.push_back(m.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    std::string file = part.file_name() ? part.file_name() : "?";
    file = file.substr(file.find_last_of('/') + 1);
    std::string where = fmt::format("{}:{}", file, part.line_number());
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!it->empty() && it->find("Google Test trace") == std::string::npos && it->rfind("seed", 0) != 0 &&
          it->find("hostile_test.cpp") == std::string::npos)
        return where + ": " + *it;
    return where;
  }
  return "";
}

// Whether the bot says why an order stays pending: an attention code of its own, none of the
// codes of the other causes.
bool PendingFlagged(const BotStruct& b) {
  static const std::set<int> others = {500,
                                       600,
                                       700,
                                       800,
                                       900,
                                       1000,
                                       1100,
                                       kAttentionBadSteps,
                                       kAttentionBadAdditive,
                                       kAttentionNotFinite,
                                       kAttentionFillBeyondOrder,
                                       kAttentionReplyRefused,
                                       kAttentionOrderGone};
  for (int c : b.AttentionCode)
    if (!others.count(c)) return true;
  return false;
}

// Checks an order may stay pending before the bot says why: a few lookups by its client id.
constexpr int kPendingChecks = kOrderAnswerTries + 1;
// Checks an open order may stay without an ID before the bot says why: it is looked up by its
// client id at each, and found, booked as gone or flagged once either the lookups that answer
// "does not exist" or those that cannot settle it reach their count.
constexpr int kNoIdChecks = 2 * kOrderAnswerTries - 1;

TEST_F(Hostile, NoReplyBreaksTheCostPromiseOrTheBooks) {
  constexpr double kFee = 0.001;  // the fake's rates of 10/10000
  constexpr double eps = 1e-9;
  const SeedRange seeds = Seeds("HOSTILE", 1, 40);
  const int first = static_cast<int>(seeds.first), count = static_cast<int>(seeds.last - seeds.first + 1);
  int lies = 0;
  std::vector<std::string> failed;  // the seeds that failed, each with its first failure
  for (int seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(fmt::format("seed {} (ZENTROVA_SEED_HOSTILE={})", seed, seed));
    const int failuresBefore = FailuresSoFar();
    auto seedFailed = [&] { return FailuresSoFar() > failuresBefore; };
    auto noteFailure = [&] {
      failed.push_back(fmt::format("seed {}: {}", seed, FailureLine(failuresBefore)));
      std::printf("hostile %s\n", failed.back().c_str());
      std::fflush(stdout);
    };
    {
      std::lock_guard lock(mu_);
      rng_.seed(seed);
      truth_.clear();
      seen_.clear();
      lookups_.clear();
      lies_ = 0;
    }
    std::mt19937 rng(1000 + seed);
    FakeExchange::Account acc;
    acc.balances = {{"ETH", "1.00000000", "0.00000000"}, {"USDT", "10000.00000000", "0.00000000"}};
    ex_.SetAccount(acc);
    BotStruct b = SessionBot(0.05, 100);
    b.SplitCount = 1 + rng() % 4;
    b.StepSize = 0.001;
    b.Save();
    const std::size_t firstPlaced = ex_.PlacedOrders().size();
    std::vector<BotStruct> copies{b};  // what a page may still hold

    // The base and quote the bot's orders really received, net of the fee.
    auto received = [&] {
      Received r;
      const auto placed = ex_.PlacedOrders();
      std::lock_guard lock(mu_);
      for (std::size_t i = firstPlaced; i < placed.size(); ++i) {
        double e = 0, q = 0;
        for (const auto& [te, tq] : truth_[placed[i].id]) e = std::max(e, te), q = std::max(q, tq);
        if (placed[i].side == "BUY") r.base += e * (1 - kFee);
        else r.quote += q * (1 - kFee);
      }
      return r;
    };
    // Checks each pending client id has stayed through, by client id.
    std::map<std::string, int> pendingFor;
    // Checks each open order without an ID has stayed through so, by client id.
    std::map<std::string, int> noIdFor;
    auto check = [&] {
      // A session starts with both costs 0.
      ExpectInvariants(b, CostStart{0, 0});
      ExpectBookedFillsAreTrue(b);
      const Received r = received();
      EXPECT_GE(b.B_Current, -eps);
      EXPECT_GE(b.Q_Current, -eps);
      EXPECT_GE(b.B_InOrder, -eps);
      EXPECT_GE(b.Q_InOrder, -eps);
      EXPECT_LE(b.B_Current + b.B_InOrder, b.B_Start + r.base + eps);
      EXPECT_LE(b.Q_Current + b.Q_InOrder, b.Q_Start + r.quote + eps);
      // Every order the exchange holds for the bot's client ids is in the books once: booked or
      // pending.
      std::set<int64_t> ids;
      std::set<std::string> clients;
      for (const auto& o : b.Order) {
        // An ID of 0 is none: the order gave it up to the one the exchange gave it to.
        if (o.ID != 0) EXPECT_TRUE(ids.insert(o.ID).second) << "order " << o.ID << " booked twice";
        EXPECT_TRUE(clients.insert(o.ClientID).second) << "order " << o.ClientID << " booked twice";
      }
      for (const auto& p : b.Pending) EXPECT_TRUE(clients.insert(p.ClientID).second) << p.ClientID << " twice";
      // No order stays pending through several lookups without an attention code.
      {
        std::lock_guard lock(mu_);
        for (const auto& p : b.Pending)
          if (lookups_[p.ClientID] >= kOrderAnswerTries)
            EXPECT_EQ(Count(b, kAttentionPendingUnresolved), 1) << p.ClientID << " pending, unflagged";
      }
      const auto placed = ex_.PlacedOrders();
      for (std::size_t i = firstPlaced; i < placed.size(); ++i)
        EXPECT_TRUE(clients.count(placed[i].client_id))
            << "order " << placed[i].id << " (" << placed[i].client_id << ") not in the books";
      // Booked once: the ID the exchange gives one of the bot's orders is booked for that order
      // or for none; never for another.
      std::map<int64_t, std::string> clientOf;
      for (std::size_t i = firstPlaced; i < placed.size(); ++i)
        if (!ex_.OrderStatus(placed[i].id).empty()) clientOf[placed[i].id] = placed[i].client_id;
      for (const auto& o : b.Order) {
        auto it = clientOf.find(o.ID);
        if (it != clientOf.end())
          EXPECT_EQ(o.ClientID, it->second)
              << "order " << o.ClientID << " booked under ID " << o.ID << ", the exchange's ID of " << it->second
              << ": order booked once, under the exchange's ID";
      }
      // No order stays pending longer than a few checks without an attention code.
      std::map<std::string, int> still;
      for (const auto& p : b.Pending) still[p.ClientID] = pendingFor[p.ClientID];
      pendingFor = std::move(still);
      std::map<std::string, int> noId;
      for (const auto& o : b.Order)
        if (!o.Closed && o.ID == 0) noId[o.ClientID] = noIdFor[o.ClientID];
      noIdFor = std::move(noId);
    };
    // One more check of the orders the bot made (a trade step or an order check).
    auto checked = [&] {
      for (const auto& p : b.Pending) {
        auto it = pendingFor.find(p.ClientID);
        if (it != pendingFor.end() && ++it->second > kPendingChecks)
          EXPECT_TRUE(PendingFlagged(b)) << "order " << p.ClientID << " pending for " << it->second
                                         << " checks: no order pending without an attention code";
      }
      for (const auto& o : b.Order) {
        auto it = noIdFor.find(o.ClientID);
        if (!o.Closed && o.ID == 0 && it != noIdFor.end() && ++it->second > kNoIdChecks)
          EXPECT_TRUE(PendingFlagged(b)) << "order " << o.ClientID << " open without an ID for " << it->second
                                         << " checks: no order unresolved without an attention code";
      }
    };

    Lies(true);
    for (int step = 0; step < 12; ++step) {
      b.CurrentPrice = 2000 + int(rng() % 4001) / 100.0 - 20;
      const int what = rng() % 7;
      if (what <= 2) {
        FakeExchange::OrderScript s;
        const int kind = rng() % 4;
        if (kind == 0) s.at_placement = {{K::kFill, "0.0010", ""}};
        if (kind == 1) s.later = {{K::kFill, "0.0010", ""}, {K::kExpire, "", ""}};
        if (kind == 2) s.later = {{K::kFill, "", ""}};
        if (kind == 3) s.later = {{K::kCancel, "", ""}};
        ex_.ScriptNextOrder(s);
        // The cost promise at placement (no order gives for less than what it gives cost, fees
        // included) is among the wallet's invariants; its costs are true as the fills are.
        b.Trade(what == 0 ? "SELL" : "BUY");
        ex_.ClearScripts();
        checked();
      } else if (what <= 4) {
        const auto placed = ex_.PlacedOrders();
        if (placed.size() > firstPlaced) ex_.AdvanceOrder(placed[firstPlaced + rng() % (placed.size() - firstPlaced)].id);
        b.CheckOrder();
        checked();
      } else if (what == 6) {
        // The exchange forgets an order that has not traded.
        const auto placed = ex_.PlacedOrders();
        if (placed.size() > firstPlaced) ex_.ForgetOrder(placed[firstPlaced + rng() % (placed.size() - firstPlaced)].id);
        b.CheckOrder();
        checked();
      } else {
        // The page sends a copy from an earlier moment, with or without the session, while the
        // bot is stopped; the bot then resumes from what is stored.
        BotStruct page = copies[rng() % copies.size()];
        if (rng() % 2) page.StatusSession = false;
        b.Save();
        BotSet(page);
        BotStruct stored;
        ASSERT_TRUE(DBLoad("Bot", "BotName", &stored).ok());
        stored.CurrentPrice = b.CurrentPrice;
        b = stored;
      }
      copies.push_back(b);
      check();
      if (seedFailed()) break;
    }
    if (seedFailed()) {
      noteFailure();
      // Every order ends, so that none of this seed's trades reaches the next seed's account.
      Lies(false);
      {
        std::lock_guard lock(mu_);
        lies += lies_;
      }
      for (const auto& p : ex_.PlacedOrders())
        while (ex_.AdvanceOrder(p.id)) {
        }
      continue;
    }

    // An honest exchange from here on: every order ends and the books settle on the truth.
    Lies(false);
    {
      std::lock_guard lock(mu_);
      lies += lies_;
    }
    for (const auto& p : ex_.PlacedOrders())
      while (ex_.AdvanceOrder(p.id)) {
      }
    for (int i = 0; i < kOrderAnswerTries + 2; ++i) {
      b.CheckOrder();
      checked();
    }
    check();
    // Each booked order under its own ID, and every one the exchange holds booked, not pending.
    std::map<std::string, int64_t> idOf;
    for (const auto& p : ex_.PlacedOrders()) idOf[p.client_id] = p.id;
    for (const auto& o : b.Order) {
      if (idOf.count(o.ClientID)) {
        EXPECT_EQ(int64_t(o.ID), idOf[o.ClientID]) << o.ClientID;
      }
    }
    for (const auto& p : b.Pending) EXPECT_EQ(idOf.count(p.ClientID), 0u) << p.ClientID << " still pending";
    for (const auto& o : b.Order) {
      if (!o.Closed) {
        const std::string st = ex_.OrderStatus(o.ID);
        EXPECT_TRUE(st == "NEW" || st == "PARTIALLY_FILLED") << "order " << o.ID << " open in the books, " << st;
        continue;
      }
      if (o.Status == kStateEnded && ex_.OrderStatus(o.ID).empty()) continue;  // booked as gone
      const std::string st = ex_.OrderStatus(o.ID);
      EXPECT_TRUE(st == "FILLED" || st == "CANCELED" || st == "EXPIRED") << "order " << o.ID << " " << st;
    }
    // And the books agree with the account to the last unit.
    double eth = 0, usdt = 0;
    for (const auto& bal : ex_.account().balances) {
      const double total = std::stod(bal.free) + std::stod(bal.locked);
      if (bal.asset == "ETH") eth = total;
      if (bal.asset == "USDT") usdt = total;
    }
    EXPECT_NEAR(eth - 1, b.B_Current + b.B_InOrder - b.B_Start, 1e-8);
    EXPECT_NEAR(usdt - 10000, b.Q_Current + b.Q_InOrder - b.Q_Start, 1e-8);
    if (seedFailed()) noteFailure();
  }
  EXPECT_GT(lies, count >= 40 ? count * 5 / 2 : 0);  // the exchange did lie
  std::printf("hostile seeds %d-%d: %zu failed\n", first, first + count - 1, failed.size());
  for (const auto& f : failed) std::printf("  %s\n", f.c_str());
  std::fflush(stdout);
}

}  // namespace

}  // namespace zentrova
