// The bot's life: new session and resume, refused second starts, two starts at once, stop, a
// lost link and its return, the attention codes of a start, settings changes and session reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "app/AppState.h"
#include "app/Process.h"
#include "exchange/PriceHub.h"
#include "storage/BD.h"
#include "tests/support/FakeClock.h"
#include "tests/support/GUIPage.h"
#include "tests/support/WaitFor.h"
#include "tests/trading/engine_fixture.h"
#include "training/NN.h"
#include "trading/Engine.h"

namespace zentrova {

namespace {

NNSetStruct SmallSet(const std::string& name) {
  NNSetStruct s;
  s.Name = name;
  s.In_Points = 4;
  s.In_Capture = 50;
  s.Output.resize(1);
  s.TriggerTSMatrixSize = s.Normalization_NSamples = s.NChartPoint = s.Epoch = 10;
  s.StatisticIn_NSamples = s.SubEpochShow = 10;
  s.DataTrain = s.TriggerInterval = {{"ETHUSDT", 0, 1}};
  s.Test = s.DataStatistic = {"ETHUSDT", 1, 2};
  s.In_PN.Px = {0, 0.05, 0.1, 0.2};  // price changes up to 20 % onto the whole input range
  s.In_PN.Py = {0, 0.25, 0.5, 1};
  EXPECT_TRUE(s.NN.SetType("MLP").ok());
  EXPECT_TRUE(s.InitDefault().ok());
  EXPECT_TRUE(s.NN.Read_Range().ok());
  EXPECT_TRUE(s.NN.Read_NInNOut().ok());
  return s;
}

// The page's "InfoGUI" "BotStart", as it decodes it.
struct BotRefusalHead {
  std::string Type;
  std::string ID;
  AnyValue Data;
};
struct BotRefusalData {
  std::string Reason;
  std::string Symbol;
  int64_t OpenOrders = 0;
};
struct BotRefusalInfo {
  std::string Type;
  std::string ID;
  BotRefusalData Data;
};

}  // namespace

ZENTROVA_RECORD(BotRefusalHead, Type, ID, Data);
ZENTROVA_RECORD(BotRefusalData, Reason, Symbol, OpenOrders);
ZENTROVA_RECORD(BotRefusalInfo, Type, ID, Data);

namespace {

class BotLife : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(SaveNN(SmallSet("A")).ok());
    SIStruct si;
    si.Symbol = "ETHUSDT";
    si.StatusTRADING = si.OrderTypesLIMIT = si.PermissionsSPOT = true;
    si.TickSize = 0.01;
    si.StepSize = 0.0001;
    si.MinQty = 0.0001;
    si.MinNotional = 5;
    SetSymbolRules({{"ETHUSDT", si}});
    SetBotSubscribe([](const std::string&) { return true; });
    std::vector<BDPriceStruct> series(80);
    for (int i = 0; i < 80; ++i) {
      series[i].OpenTime = 1700000000000 + i * 60000;
      const double p = 2000 * (1 + 0.05 * std::sin(i * 0.7) + 0.02 * std::sin(i * 2.3));
      series[i].OpenPrice = series[i].ClosePrice = p;
      series[i].HighPrice = p * 1.01;
      series[i].LowPrice = p * 0.99;
    }
    {
      std::unique_lock lock(PriceHub.m);
      PriceHub.Price["ETHUSDT"] = series;
      PriceHub.Readers["ETHUSDT"] = {"Bot"};
    }
    BotStruct b;
    b.NNWeight = {{"A", 1}};
    b.B_UserSet = 0.02;
    b.Q_UserSet = 100;
    b.TimeUpdate = 0.1;
    b.Save();
  }
  void TearDown() override {
    Stop();
    SetBotSubscribe(nullptr);
    {
      std::unique_lock lock(PriceHub.m);
      PriceHub.Price.clear();
      PriceHub.Readers.clear();
      PriceHub.Holes.clear();
    }
    BotWorkSet(false);
    BotWaitConnectSet(false);
    EngineTest::TearDown();
  }
  void Stop() {
    ProcessStop("Bot");
    if (!fake_poll_clock_) {
      EXPECT_TRUE(BotWaitIdle(20000));
      return;
    }
    // A poll asleep on the fake clock sees the stop at its next step.
    bool idle = false;
    for (int i = 0; i < 2000 && !(idle = BotWaitIdle(10)); ++i) poll_clock_.Advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(idle);
    SetBotClock(nullptr);
    fake_poll_clock_ = false;
  }
  // The poll loop's waits (and the pause after a signal) on poll_clock_ until the next Stop.
  void UseFakePollClock() {
    SetBotClock(&poll_clock_);
    fake_poll_clock_ = true;
  }
  FakeClock poll_clock_;
  bool fake_poll_clock_ = false;
  static BotStruct Stored() {
    BotStruct b;
    EXPECT_TRUE(DBLoad("Bot", "BotName", &b).ok());
    return b;
  }
};

TEST_F(BotLife, NewSessionThenStopThenResume) {
  UseFakePollClock();
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1) << cap_.All();
  EXPECT_TRUE(BotWork());
  BotStruct s = Stored();
  EXPECT_TRUE(s.StatusSession);
  EXPECT_TRUE(s.StatusCreateOrder) << cap_.All();
  EXPECT_TRUE(cap_.Contains("Результат проверки: Торговля возможна. "));
  EXPECT_EQ(s.B_Start, 0.02);
  EXPECT_EQ(s.Q_Start, 100);
  EXPECT_EQ(s.TickSize, 0.01);
  EXPECT_EQ(s.MakerCommission, 0.001);
  EXPECT_EQ(s.B_AccountFree, 1);
  EXPECT_EQ(s.CurrentTime, 1700000000000 + 79 * 60000);
  EXPECT_TRUE(s.AttentionCode.empty());

  // A second start changes nothing.
  BotStart("Start");
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!!  Робот уже запущен (повторный запуск)"));
  EXPECT_EQ(BotPollTasks(), 1);
  // A reconnect while working does nothing.
  BotStart("ReConnect");
  EXPECT_EQ(BotPollTasks(), 1);

  // The first poll handles the newest candle and then waits on the unchanged one.
  bool waiting = false;
  for (int i = 0; i < 6 && !(waiting = poll_clock_.AwaitSleepers(1)); ++i) {
  }
  ASSERT_TRUE(waiting) << cap_.All();
  Stop();
  EXPECT_FALSE(BotWork());
  EXPECT_TRUE(cap_.Contains("   Автоторговля прервана"));
  s = Stored();
  EXPECT_EQ(s.TimeStartWork, 0);
  EXPECT_GE(s.TimeDurationSession, 0);
  // The first poll handled the newest candle through the set: one point per series.
  ASSERT_EQ(s.Out_B["A"].size(), 1u) << cap_.All();
  EXPECT_EQ(s.Out_S["A"].size(), 1u);
  EXPECT_EQ(s.OutSum_B.size(), 1u);
  EXPECT_EQ(int64_t(s.OutSum_B[0].T), 1700000000000 + 79 * 60000);

  // Resume: an order of the session is checked first, no new snapshot is taken.
  OrderNewStruct r;
  ASSERT_TRUE(OrderNew("ETHUSDT", "BUY", "2000.00", "0.0100", &r));
  s.Order.push_back({false, r.OrderID, r.TransactTime, "BUY", 2000, kStateWorking, 0.999, 20, 0.01, 0, 0, 0, ""});
  s.Q_Current -= 20;
  s.Q_InOrder += 20;
  s.TickSize = 0.05;  // a snapshot of its own, kept by the resume
  s.Save();
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1);
  EXPECT_TRUE(cap_.Contains(fmt::format("   Проверка ордера № 0, ID - {} (BUY)", r.OrderID)));
  EXPECT_EQ(Stored().TickSize, 0.05);
}

// A series with a hole is not fed to the sets: the bot waits, says why, and computes its signal
// again once the hole is filled.
TEST_F(BotLife, ASeriesWithAHoleIsNotFedUntilItIsWhole) {
  {
    std::unique_lock lock(PriceHub.m);
    PriceHub.Holes["ETHUSDT"] = SeriesHole{"Missed", 0, 1700000000000 + 70 * 60000};
  }
  UseFakePollClock();
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1) << cap_.All();
  ASSERT_TRUE(poll_clock_.AwaitSleepers(1)) << cap_.All();
  EXPECT_TRUE(cap_.Contains("Ожидание: в истории свеч ETHUSDT пропуск после")) << cap_.All();
  {
    BotStruct s = Stored();
    EXPECT_TRUE(s.Out_B["A"].empty());
    EXPECT_TRUE(s.OutSum_B.empty());
    EXPECT_EQ(std::count(s.AttentionCode.begin(), s.AttentionCode.end(), kAttentionHistoryHole), 1);
  }

  // Filled: the next candle is fed, and the attention code goes.
  {
    std::unique_lock lock(PriceHub.m);
    PriceHub.Holes.clear();
    auto& series = PriceHub.Price["ETHUSDT"];
    BDPriceStruct c = series.back();
    c.OpenTime = static_cast<int64_t>(c.OpenTime) + 60000;
    c.OpenPrice = c.ClosePrice = c.ClosePrice * 1.01;
    c.HighPrice = c.ClosePrice * 1.01;
    c.LowPrice = c.ClosePrice * 0.99;
    series.push_back(c);
  }
  for (int i = 0; i < 3; ++i) {
    const int sleeps = poll_clock_.sleeps();
    poll_clock_.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(poll_clock_.AwaitSleepsAbove(sleeps));
  }
  Stop();
  BotStruct s = Stored();
  EXPECT_EQ(s.Out_B["A"].size(), 1u) << cap_.All();
  EXPECT_EQ(std::count(s.AttentionCode.begin(), s.AttentionCode.end(), kAttentionHistoryHole), 0);
}

// A resume without its set leaves the session's orders open on the exchange: the refusal tells
// the page how many and on which pair, and a later resume with a set books every one to its end.
TEST_F(BotLife, AResumeWithoutItsSetNamesTheOpenOrdersAndALaterOneBooksThem) {
  UseFakePollClock();
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1) << cap_.All();
  Stop();
  BotStruct s = Stored();
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ex_.ScriptNextOrder({0, "", {}, {{FakeExchange::OrderStep::Kind::kFill, "", ""}}});
    OrderNewStruct r;
    ASSERT_TRUE(OrderNew("ETHUSDT", "BUY", "2000.00", "0.0100", &r));
    s.Order.push_back({false, r.OrderID, r.TransactTime, "BUY", 2000, kStateWorking, 0.999, 20, 0.01, 0, 0, 0, ""});
    s.Q_Current -= 20;
    s.Q_InOrder += 20;
    ids.push_back(static_cast<int64_t>(r.OrderID));
  }
  s.Save();
  std::string path;
  ASSERT_TRUE(DBtoPath("", "NN", &path).ok());
  ASSERT_TRUE(DBDeleteKey(path, kBucketDefault, "A").ok());

  TestGUIServer gui;
  std::unique_ptr<GUIPage> page = GUIPage::Open(gui.port());
  ASSERT_TRUE(page && gui.WaitCurrent(*page));
  BotStart("Start");
  EXPECT_EQ(BotPollTasks(), 0);
  EXPECT_FALSE(BotWork());
  EXPECT_TRUE(cap_.Contains("Остановка торгового робота. НС для робота не назначены."));
  EXPECT_TRUE(cap_.Contains("Открытые ордера робота остаются на бирже: 3 по ETHUSDT.")) << cap_.All();
  std::optional<BotRefusalInfo> told;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!told && std::chrono::steady_clock::now() < until) {
    std::optional<std::string> m = page->Receive(std::chrono::milliseconds(200));
    if (!m || MessageType(*m) != "InfoGUI") continue;
    BotRefusalHead head;
    if (!DecodeMsgpack(*m, &head).ok() || head.ID != "BotStart") continue;
    BotRefusalInfo info;
    ASSERT_TRUE(DecodeMsgpack(*m, &info).ok());
    told = info;
  }
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->Data.Reason, "NoSets");
  EXPECT_EQ(told->Data.Symbol, "ETHUSDT");
  EXPECT_EQ(told->Data.OpenOrders, 3);
  s = Stored();
  EXPECT_TRUE(s.NNWeight.empty());
  EXPECT_TRUE(std::none_of(s.Order.begin(), s.Order.end(), [](const BotOrderStruct& o) { return o.Closed; }));

  // The exchange fills them meanwhile; the set comes back and the bot weighs it again.
  for (int64_t id : ids) ASSERT_TRUE(ex_.AdvanceOrder(id));
  ASSERT_TRUE(SaveNN(SmallSet("A")).ok());
  s.NNWeight = {{"A", 1}};
  s.Save();
  UseFakePollClock();
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1) << cap_.All();
  Stop();
  s = Stored();
  ASSERT_EQ(s.Order.size(), 3u);
  for (const auto& o : s.Order) {
    EXPECT_TRUE(o.Closed) << o.ID;
    EXPECT_EQ(o.Status, kStateFilled) << o.ID;
  }
  EXPECT_NEAR(s.Q_InOrder, 0, 1e-9);
  ExpectInvariants(s);
}

// A long session keeps the newest signal points only, as many as the series' text bound leaves
// room for: every series and its twin the same length, ending at the newest candle, and the
// stored record within its bounds.
TEST_F(BotLife, ALongRunKeepsItsSignalSeriesBounded) {
  constexpr size_t kText = 4000;
  SetBotSignalText(kText);
  SetBotSignalPauseMs(0);
  UseFakePollClock();
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1) << cap_.All();
  ASSERT_TRUE(poll_clock_.AwaitSleepers(1)) << cap_.All();
  int64_t open = 1700000000000 + 79 * 60000;
  for (int i = 0; i < 60; ++i) {
    open += 60000;
    {
      std::unique_lock lock(PriceHub.m);
      auto& series = PriceHub.Price["ETHUSDT"];
      BDPriceStruct c = series.back();
      c.OpenTime = open;
      c.OpenPrice = c.ClosePrice = 2000 * (1 + 0.05 * std::sin(i * 0.9));
      c.HighPrice = c.ClosePrice * 1.01;
      c.LowPrice = c.ClosePrice * 0.99;
      series.push_back(c);
    }
    const int sleeps = poll_clock_.sleeps();
    poll_clock_.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(poll_clock_.AwaitSleepsAbove(sleeps)) << "candle " << i;
  }
  Stop();
  SetBotSignalText(kBotSignalText);
  SetBotSignalPauseMs(10000);
  BotStruct s = Stored();
  const size_t pred = s.Prediction_B.empty() ? 0 : s.Prediction_B.back().size() + s.Prediction_S.back().size();
  const size_t keep = BotSignalPointsKept(1, pred, kText);
  ASSERT_LT(keep, 30u);
  for (const auto* series : {&s.Out_B["A"], &s.Out_S["A"], &s.OutSum_B, &s.OutSum_S}) {
    ASSERT_EQ(series->size(), keep);
    EXPECT_EQ(int64_t(series->back().T), open);
    EXPECT_EQ(int64_t(series->front().T), open - static_cast<int64_t>(keep - 1) * 60000);
  }
  EXPECT_EQ(s.Prediction_B.size(), pred ? keep : 0);
  EXPECT_EQ(s.Prediction_S.size(), s.Prediction_B.size());
  EXPECT_TRUE(CheckBotBounds(s).ok());
}

TEST_F(BotLife, TwoStartsAtOnceStartOneTask) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::thread a([] { BotStart("Start"); });
    std::thread b([] { BotStart("Start"); });
    a.join();
    b.join();
    EXPECT_EQ(BotPollTasks(), 1);
    Stop();
    EXPECT_EQ(BotPollTasks(), 0);
  }
}

TEST_F(BotLife, LostLinkWaitsAndResumesOrStopsWhenCancelled) {
  SetLinkUp(false);
  BotStart("Start");
  EXPECT_TRUE(cap_.Contains("Отмена запуска робота, по причине отсутствия соединения с Binance"));
  EXPECT_FALSE(BotWork());
  BotStart("ReConnect");  // stopped: nothing
  EXPECT_EQ(BotPollTasks(), 0);

  SetLinkUp(true);
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1);
  SetLinkUp(false);
  ASSERT_TRUE(BotWaitIdle(20000));
  EXPECT_TRUE(cap_.Contains("Остановка робота, по причине потери соединения с Binance по WebSocket."));
  EXPECT_TRUE(BotWork());
  EXPECT_TRUE(BotWaitConnect());

  SetLinkUp(true);
  BotStart("ReConnect");
  EXPECT_EQ(BotPollTasks(), 1);
  EXPECT_FALSE(BotWaitConnect());

  // Stop pressed while waiting for the link: the link's return does not resume the bot.
  SetLinkUp(false);
  ASSERT_TRUE(BotWaitIdle(20000));
  ASSERT_TRUE(BotWaitConnect());
  ProcessStop("Bot");
  SetLinkUp(true);
  BotStart("ReConnect");
  EXPECT_EQ(BotPollTasks(), 0);
  EXPECT_FALSE(BotWork());
  EXPECT_FALSE(BotWaitConnect());
}

// The link is up at the start's first look and gone by its look after claiming the run flags:
// the start gives the claim back as it found it and starts no task.
TEST_F(BotLife, AStartRacingALostLinkGivesItsClaimBack) {
  const std::string cancelled = "Отмена запуска робота, по причине отсутствия соединения с Binance";
  auto cancels = [&] {
    const auto lines = cap_.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(cancelled) != std::string::npos; });
  };
  for (const std::string mode : {"Start", "ReConnect"}) {
    SCOPED_TRACE(mode);
    if (mode == "ReConnect") {
      BotWorkSet(true);
      BotWaitConnectSet(true);
    }
    int looks = 0;
    SetBotLinkStatus([&looks] { return looks++ == 0; });
    const auto before = cancels();
    BotStart(mode);
    SetBotLinkStatus(nullptr);
    EXPECT_EQ(looks, 2);
    EXPECT_EQ(cancels(), before + 1);
    EXPECT_EQ(BotPollTasks(), 0);
    EXPECT_EQ(BotWork(), mode == "ReConnect");
    EXPECT_EQ(BotWaitConnect(), mode == "ReConnect");
    BotWorkSet(false);
    BotWaitConnectSet(false);
  }
}

TEST_F(BotLife, HubNoLongerServingThePairStopsTheBot) {
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1);
  {
    std::unique_lock lock(PriceHub.m);
    PriceHub.Readers["ETHUSDT"] = {"GUI"};
  }
  ASSERT_TRUE(BotWaitIdle(20000));
  EXPECT_TRUE(cap_.Contains("Остановка автообновления для Bot"));
  EXPECT_FALSE(BotWork());
}

TEST_F(BotLife, AttentionCodesOfAStart) {
  struct Case {
    const char* name;
    std::function<void(BotStruct&)> setup;
    std::vector<int> codes;
    bool session;  // the start opens a session (else it fails)
    bool real;
  };
  auto rules = [](std::function<void(SIStruct&)> f) {
    return [f](BotStruct&) {
      SymbolRulesTable t = *GetSymbolRules();
      f(t["ETHUSDT"]);
      SetSymbolRules(t);
    };
  };
  const Case cases[] = {
      {"no set", [](BotStruct& b) { b.NNWeight = {{"gone", 1}}; }, {100}, false, false},
      // Saved with the time block on while automatic normalisation was off: no time curve.
      {"set cannot run",
       [](BotStruct&) {
         NNSetStruct s = SmallSet("A");
         s.In_Time = true;
         EXPECT_TRUE(s.NN.Read_NInNOut().ok());
         ASSERT_TRUE(SaveNN(s).ok());
       },
       {kAttentionSetCannotRun}, false, false},
      // Written past the save's checks (a damaged or hand-made record): its sizes are not trusted.
      {"set out of bounds",
       [](BotStruct&) {
         NNSetStruct s = SmallSet("A");
         s.In_Points = 1;
         ASSERT_TRUE(DBSave("NN", "A", s).ok());
       },
       {kAttentionSetOutOfBounds}, false, false},
      {"no price", [](BotStruct&) { SetBotSubscribe([](const std::string&) { return false; }); }, {200}, false, false},
            // The old, empty snapshot is kept and judged as it is.
      {"no pair", [](BotStruct&) { SetSymbolRules({}); }, {400, 600, 700, 800, kAttentionBadSteps}, true, false},
      {"no trade", rules([](SIStruct& s) { s.StatusTRADING = false; }), {600}, true, false},
      {"no limit", rules([](SIStruct& s) { s.OrderTypesLIMIT = false; }), {700}, true, false},
      {"no spot", rules([](SIStruct& s) { s.PermissionsSPOT = false; }), {800}, true, false},
      {"tick 0", rules([](SIStruct& s) { s.TickSize = 0; }), {kAttentionBadSteps}, true, false},
      {"additive", [](BotStruct& b) { b.Additive = 1.5; }, {kAttentionBadAdditive}, true, false},
      {"allocated short", [](BotStruct& b) { b.B_UserSet = 0.001; b.Q_UserSet = 1; }, {1100}, true, false},
      {"fine", [](BotStruct&) {}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    BotStruct b = Stored();
    c.setup(b);
    b.Save();
    LogCapture log;
    BotStart("Start");
    if (!c.session) {
      EXPECT_EQ(BotPollTasks(), 0);
      EXPECT_FALSE(BotWork());
      EXPECT_FALSE(Stored().StatusSession);
      const int code = c.codes[0];
      EXPECT_TRUE(log.Contains(code == 100                        ? "Остановка торгового робота. НС для робота не назначены."
                               : code == kAttentionSetCannotRun   ? "A: NN set input curves need fitting: In_TN"
                               : code == kAttentionSetOutOfBounds ? "A: NN set In_Points = 1 outside [2, 1000]"
                                                                  : "Остановка робота. Не удалось запустить авто обновление цены."))
          << log.All();
      if (code == 100) {
        EXPECT_TRUE(Stored().NNWeight.empty());
      }
      if (code == kAttentionSetCannotRun || code == kAttentionSetOutOfBounds) {
        // The set stays the bot's, to be fitted or mended; no order was placed.
        EXPECT_EQ(Stored().NNWeight.count("A"), 1u);
        EXPECT_TRUE(ex_.PlacedOrders().empty());
      }
    } else {
      EXPECT_EQ(BotPollTasks(), 1);
      BotStruct s = Stored();
      EXPECT_TRUE(s.StatusSession);
      EXPECT_EQ(s.AttentionCode, c.codes);
      EXPECT_EQ(s.StatusCreateOrder, c.real);
    }
    Stop();
    SetBotSubscribe([](const std::string&) { return true; });
  }
  // The account unreadable: code 300 and test mode.
  SetUp();
  ex_.SetFault("/api/v3/account", FakeExchange::Fault::kHtml5xx);
  BotStart("Start");
  EXPECT_EQ(Stored().AttentionCode, (std::vector<int>{300, 500, 1000, 1100}));
  EXPECT_FALSE(Stored().StatusCreateOrder);
  Stop();
  // The key may not trade: 900. The account may not trade: 500.
  SetUp();
  ex_.SetFault("/api/v3/account", FakeExchange::Fault::kNone);
  ex_.SetFault("/sapi/v1/account/apiRestrictions", FakeExchange::Fault::kHtml5xx);
  FakeExchange::Account acc = ex_.account();
  acc.can_trade = false;
  ex_.SetAccount(acc);
  BotStart("Start");
  EXPECT_EQ(Stored().AttentionCode, (std::vector<int>{500, 900}));
  Stop();
}

TEST_F(BotLife, SettingsChangesDuringASessionKeepTheBotsOwnState) {
  BotStruct s = Stored();
  s.StatusSession = true;
  s.Q_Current = 70;
  s.Q_InOrder = 30;
  s.Q_Cost = 0.01;
  s.Order.push_back(EngineTest::ClosedOrder("BUY", 2000));
  s.Save();

  BotStruct page = s;  // an older copy: before the last order
  page.Q_Current = 100;
  page.Q_InOrder = 0;
  page.Q_Cost = 0;
  page.Order.clear();
  page.StepPercent = 2;
  page.SplitCount = 5;
  page.StatusCreateOrder = true;
  BotSet(page);
  BotStruct now = Stored();
  EXPECT_EQ(now.StepPercent, 2);
  EXPECT_EQ(now.SplitCount, 5);
  EXPECT_EQ(now.Q_Current, 70);
  EXPECT_EQ(now.Q_InOrder, 30);
  EXPECT_EQ(now.Q_Cost, 0.01);
  EXPECT_EQ(now.Order.size(), 1u);
  EXPECT_FALSE(now.StatusCreateOrder);

  page.Symbol = "BTCUSDT";
  page.StepPercent = 9;
  BotSet(page);
  EXPECT_TRUE(cap_.Contains("Предупреждение! Для изменения торговой пары, необходимо сбросить торговую сесси."));
  EXPECT_TRUE(cap_.Contains("Предупреждение! Изменения настроек торогового робота не приняты."));
  EXPECT_EQ(Stored().StepPercent, 2);

  // While the bot works nothing is taken.
  BotWorkSet(true);
  page.Symbol = "ETHUSDT";
  BotSet(page);
  ReSession();
  EXPECT_TRUE(cap_.Contains("Предупреждение! Во время работы робота измения его параметров заблокировано"));
  EXPECT_EQ(Stored().StepPercent, 2);
  BotWorkSet(false);

  ReSession();
  now = Stored();
  EXPECT_FALSE(now.StatusSession);
  EXPECT_EQ(now.Q_Current, 0);
  EXPECT_TRUE(now.Order.empty());
  EXPECT_EQ(now.TickSize, s.TickSize);
}

// A page copy older than the session (no session, no orders) never erases a stored session: its
// orders, pending entries and wallet stay; the settings the page edits are taken.
TEST_F(BotLife, APageCopyWithoutASessionKeepsTheStoredSession) {
  OrderNewStruct r;
  ASSERT_TRUE(OrderNew("ETHUSDT", "BUY", "2000.00", "0.0100", &r));
  BotStruct s = Stored();
  s.StatusSession = true;
  s.B_Start = 0.02;
  s.Q_Start = 100;
  s.Q_Current = 80;
  s.Q_InOrder = 20;
  s.Order.push_back({false, r.OrderID, r.TransactTime, "BUY", 2000, kStateWorking, 0.999, 20, 0.01, 0, 0, 0, ""});
  s.Pending.push_back({"zbpending", "SELL", 2100, 0.999, 0.01, 21, 0});
  s.Save();

  BotStruct page = BotDefault();  // a copy from before the session
  page.NNWeight = s.NNWeight;
  page.B_UserSet = s.B_UserSet;
  page.Q_UserSet = s.Q_UserSet;
  page.StepPercent = 3;
  BotSet(page);
  BotStruct now = Stored();
  EXPECT_TRUE(now.StatusSession);
  ASSERT_EQ(now.Order.size(), 1u);
  EXPECT_EQ(int64_t(now.Order[0].ID), r.OrderID);
  ASSERT_EQ(now.Pending.size(), 1u);
  EXPECT_EQ(now.Pending[0].ClientID, "zbpending");
  EXPECT_EQ(now.Q_Current, 80);
  EXPECT_EQ(now.Q_InOrder, 20);
  EXPECT_EQ(now.Q_Start, 100);
  EXPECT_EQ(now.StepPercent, 3);

  // Nor may such a copy change the pair or the amounts of the open session.
  page.Symbol = "BTCUSDT";
  BotSet(page);
  EXPECT_TRUE(cap_.Contains("Предупреждение! Изменения настроек торогового робота не приняты."));
  EXPECT_EQ(Stored().Symbol, "ETHUSDT");
  EXPECT_EQ(Stored().Order.size(), 1u);

  // Only the session reset ends it.
  ReSession();
  EXPECT_FALSE(Stored().StatusSession);
  EXPECT_TRUE(Stored().Order.empty());
  EXPECT_TRUE(Stored().Pending.empty());
}

// The link is seen down by the poll and is back before the bot has said it waits: its
// "ReConnect" found nothing to resume, so the poll takes the wait back and goes on.
TEST_F(BotLife, ALinkBackBeforeThePollWaitsKeepsTheBotWorking) {
  std::atomic<int> looks{0};
  // The start looks twice; the poll's first look finds the link down, every later one up.
  SetBotLinkStatus([&looks] { return looks++ != 2; });
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1) << cap_.All();
  for (int i = 0; i < 1500 && looks < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetBotLinkStatus(nullptr);
  EXPECT_GE(looks, 5);
  EXPECT_TRUE(cap_.Contains("Остановка робота, по причине потери соединения с Binance по WebSocket."));
  EXPECT_EQ(BotPollTasks(), 1);
  EXPECT_TRUE(BotWork());
  EXPECT_FALSE(BotWaitConnect());
}

TEST_F(BotLife, ARefusedBalanceChangeLogsItsNumbersInTheirTextForm) {
  BotStruct s = Stored();
  s.StatusSession = true;
  s.B_UserSet = 0.5;
  s.Q_UserSet = 1000000;
  s.Save();
  BotStruct page = s;
  page.B_UserSet = 0.00005;
  page.Q_UserSet = std::nan("");
  BotSet(page);
  EXPECT_TRUE(cap_.Contains("   Было 0.5 [Base] 1e+06 [Quote]. Изменение  5e-05 [Base] NaN [Quote].")) << cap_.All();
  EXPECT_EQ(Stored().B_UserSet, 0.5);
}

// A Stop while the order checks wait out a rate-limit hold answers at once, not after the
// Retry-After: the wait ends, nothing is asked, the wait is said (attention code) and the hold
// still stands.
TEST_F(BotLife, AStopDuringARateLimitHoldAnswersWithoutWaitingItOut) {
  UseFakePollClock();
  BotStart("Start");
  ASSERT_EQ(BotPollTasks(), 1) << cap_.All();
  Stop();
  BotStruct s = Stored();
  OrderNewStruct r;
  ASSERT_TRUE(OrderNew("ETHUSDT", "BUY", "2000.00", "0.0100", &r));
  s.Order.push_back({false, r.OrderID, r.TransactTime, "BUY", 2000, kStateWorking, 0.999, 20, 0.01, 0, 0, 0, ""});
  s.Q_Current -= 20;
  s.Q_InOrder += 20;
  s.Save();

  FakeSignedClock signer(ex_.ServerTime());
  FakeClock& fake = signer.fake;
  ExchangeClock& clock = signer.clock;
  clock.TakeReply(HttpResponse{429, "", {{"Retry-After", "600"}}});
  ASSERT_EQ(clock.HeldFor(), std::chrono::minutes(10));
  const int hits = ex_.Hits("/api/v3/order");

  UseFakePollClock();
  std::atomic<bool> returned{false};
  std::thread start([&] {
    BotStart("Start");
    returned = true;
  });
  // A start that never returns is let go by the hold's end, so that the test ends.
  struct Join {
    std::thread& t;
    FakeClock& fake;
    std::atomic<bool>& returned;
    ~Join() {
      if (!returned) fake.Advance(std::chrono::hours(1));
      t.join();
    }
  } join{start, fake, returned};
  ASSERT_TRUE(fake.AwaitSleepers(1)) << cap_.All();
  EXPECT_TRUE(cap_.Contains("   Проверка ордеров ждет: биржа ограничила запросы, осталось 10m0s")) << cap_.All();

  ProcessStop("Bot");
  // The hold's clock moves on by one step of the wait, far short of the hold.
  fake.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }, std::chrono::seconds(60))) << cap_.All();
  EXPECT_TRUE(BotWaitIdle(60000));
  EXPECT_FALSE(BotWork());
  EXPECT_GT(clock.HeldFor(), std::chrono::minutes(9));
  EXPECT_EQ(ex_.Hits("/api/v3/order"), hits);
  EXPECT_TRUE(cap_.Contains("   Проверка ордеров прервана: робот остановлен")) << cap_.All();
  s = Stored();
  ASSERT_EQ(s.Order.size(), 1u);
  EXPECT_FALSE(s.Order[0].Closed);
  EXPECT_EQ(std::count(s.AttentionCode.begin(), s.AttentionCode.end(), kAttentionRequestsHeld), 1);
}

TEST_F(BotLife, SplitCountBelowOneBecomesOne) {
  BotStruct b = Stored();
  b.SplitCount = -2;
  b.Save();
  BotStart("Start");
  EXPECT_EQ(Stored().SplitCount, 1);
}

}  // namespace

}  // namespace zentrova
