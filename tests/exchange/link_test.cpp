// The exchange link against the fake exchange's stream: start, status notification, faults
// and redial, liveness, the read loop's frame kinds.
#include <cstdio>
#include <optional>

#include "app/WebApplication.h"
#include "tests/exchange/link_fixture.h"
#include "tests/support/DeepJson.h"
#include "tests/support/GUIPage.h"

namespace zentrova {

namespace {

const std::string kUp = "Изменился статус соединения с Binance на true.";
const std::string kDown = "Изменился статус соединения с Binance на false.";

bool IsStatusNotice(const std::string& msgpack, bool* data) {
  if (MessageType(msgpack) != "InfoGUI") return false;
  InfoGUI info;
  if (!DecodeMsgpack(msgpack, &info).ok() || info.ID != "СonnectBinanceStatus") return false;
  std::string json;
  EncodeJson(info, &json).IgnoreError();
  *data = json.find("\"Data\":true") != std::string::npos;
  return true;
}

// The Data of the first status notice among the page's next ten messages; none when none came.
std::optional<bool> ReceiveStatusNotice(GUIPage& page) {
  for (int i = 0; i < 10; ++i) {
    auto m = page.Receive(60s);
    if (!m) break;
    bool data = false;
    if (IsStatusNotice(*m, &data)) return data;
  }
  return std::nullopt;
}

// Where the first line holding text stands; lines.size() when none does.
std::ptrdiff_t LineIndex(const std::vector<std::string>& lines, const std::string& text) {
  return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
         lines.begin();
}

TEST_F(LinkTest, OnlineStartIsUpBeforeItReturnsAndRestoresReadersInOrder) {
  TestGUIServer gui;
  auto page = GUIPage::Open(gui.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(gui.WaitCurrent(*page));
  LogCapture log;
  // Registered while no link runs: waits for the link to come up.
  EXPECT_FALSE(Streams.AddPriceReader("ETHUSDT", "Bot"));

  const std::thread::id me = std::this_thread::get_id();
  std::thread::id init_thread;
  SetLinkNotificationHooks(
      [&] {
        init_thread = std::this_thread::get_id();
        events_.Add("InitAppConn");
      },
      [this](const std::string& mode) { events_.Add("BotStart " + mode); });
  ASSERT_TRUE(StartOnline());

  EXPECT_EQ(init_thread, me);  // the link-up notification ran on the starting thread
  EXPECT_TRUE(log.Contains("Состояние соединения с Binance определенно: true"));
  EXPECT_EQ(fs_.Subscribed(), (std::set<std::string>{Stream("ethusdt")}));
  EXPECT_EQ(events_.Get(), (std::vector<std::string>{"InitAppConn", "fake LIST_SUBSCRIPTIONS", "fake SUBSCRIBE",
                                                     "BotStart ReConnect"}));
  EXPECT_EQ(ReceiveStatusNotice(*page), std::optional<bool>(true));
  // The notification's own order in the log: status line, then the restore of the readers.
  auto lines = log.Lines();
  EXPECT_LT(LineIndex(lines, "Удалось подключиться по websocket к серверу Binance. "), LineIndex(lines, kUp));
  EXPECT_EQ(CountLines(log, kUp), 1);
  // The clock is synchronised only after this line: it shows the local time, and no error.
  ASSERT_FALSE(TheExchangeClock().Synchronised());
  EXPECT_EQ(lines[LineIndex(lines, kUp)].find("1970."), std::string::npos) << lines[LineIndex(lines, kUp)];
  EXPECT_FALSE(log.Contains("ОШИБКА!!!  Время не синхронизировано с сервером."));
}

TEST_F(LinkTest, UnreachableStartReportsDownAndRedialsEveryCheckPeriod) {
  TestGUIServer gui;
  auto page = GUIPage::Open(gui.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(gui.WaitCurrent(*page));
  UseFakeClock();
  LogCapture log;
  fs_.Accept(false);
  const auto began = clock_.MonotonicNow();
  EXPECT_FALSE(StartOnline());
  EXPECT_TRUE(log.Contains("Состояние соединения с Binance определенно: false"));
  EXPECT_FALSE(log.Contains("Удалось подключиться"));
  EXPECT_EQ(events_.Count("InitAppConn"), 0);
  EXPECT_EQ(ReceiveStatusNotice(*page), std::optional<bool>(false));

  // One dial at the start, then one per check period (600 ms): a redial comes, and never more
  // than the periods that passed allow.
  ASSERT_TRUE(Advance(600ms));
  ASSERT_TRUE(WaitFor([&] { return ex_.Hits("/ws") >= 2; }, 60s)) << "no redial";
  ASSERT_TRUE(AdvanceInSteps(1500ms));
  const int dials = ex_.Hits("/ws");
  const auto periods = (clock_.MonotonicNow() - began) / 600ms;
  EXPECT_LE(dials, 2 + periods) << "over " << periods << " check periods";
  fs_.Accept(true);
  ASSERT_TRUE(Advance(600ms));
  EXPECT_TRUE(WaitFor([] { return GetConnectBinanceStatus(); }, 60s));
  // The status is up before the notification runs.
  EXPECT_TRUE(WaitFor([&] { return events_.Count("InitAppConn") == 1; }, 60s));
}

TEST_F(LinkTest, OfflineStartDialsOnlyWhenSwitchedOnline) {
  UseFakeClock();
  LogCapture log;
  SetConnectBinanceMode(false);
  WebSocketConnectBinance();
  ASSERT_TRUE(AdvanceInSteps(1500ms));  // more than two check periods
  EXPECT_EQ(ex_.Hits("/ws"), 0);
  EXPECT_FALSE(GetConnectBinanceStatus());
  EXPECT_FALSE(log.Contains("Инициализация подключения WebSocket"));

  EXPECT_TRUE(SetConnectBinanceMode(true));
  EXPECT_TRUE(WaitFor([] { return GetConnectBinanceStatus(); }, 60s));
  EXPECT_EQ(fs_.Accepted(), 1);
}

TEST_F(LinkTest, SameModeIsNoChangeAndGoesNowhere) {
  ASSERT_TRUE(StartOnline());
  LogCapture log;
  EXPECT_FALSE(SetConnectBinanceMode(true));
  EXPECT_FALSE(log.Contains("СonnectBinance.ChanMode"));
  EXPECT_TRUE(log.Contains("WebSocketСonnectBinance() Запущен."));
  WebSocketConnectBinance();
  EXPECT_TRUE(log.Contains("WebSocketСonnectBinance Повторное включение. Отмена"));
  EXPECT_EQ(fs_.Accepted(), 1);
}

TEST_F(LinkTest, OfflineClosesAndNotifiesOnceAlsoWhenAlreadyDown) {
  UseFakeClock();
  ASSERT_TRUE(StartOnline());
  {
    LogCapture log;
    EXPECT_TRUE(SetConnectBinanceMode(false));
    EXPECT_TRUE(WaitFor([&] { return CountLines(log, kDown) == 1; }, 60s));
    EXPECT_TRUE(WaitFor([&] { return fs_.Open() == 0; }, 60s));  // the connection is closed
    ASSERT_TRUE(AdvanceInSteps(1500ms));                        // no redial while offline
    EXPECT_EQ(fs_.Accepted(), 1);
    EXPECT_EQ(CountLines(log, kDown), 1);
  }
  // Down already (online, but the exchange refuses): the switch still notifies, once.
  fs_.Accept(false);
  const int dials = ex_.Hits("/ws");
  EXPECT_TRUE(SetConnectBinanceMode(true));
  ASSERT_TRUE(WaitFor([&] { return ex_.Hits("/ws") > dials; }, 60s));  // the refused dial
  EXPECT_FALSE(GetConnectBinanceStatus());
  LogCapture log;
  EXPECT_TRUE(SetConnectBinanceMode(false));
  EXPECT_TRUE(WaitFor([&] { return CountLines(log, kDown) == 1; }, 60s));
  ASSERT_TRUE(Advance(700ms));  // past a check period
  EXPECT_EQ(CountLines(log, kDown), 1);
}

TEST_F(LinkTest, WriteWhileDownFailsWithoutALogLine) {
  LogCapture log;
  EXPECT_FALSE(WebSocketWriteMessageBinance("{}"));
  EXPECT_TRUE(log.Lines().empty());
}

// Every way the link can break: it goes down, the notification runs (down, then up with the
// restore), it redials at once and subscribes again exactly the symbols that have readers.
enum class Fault { kDropTcp, kCloseFrame, kSilentPeer };

class LinkFault : public LinkTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(LinkFault, GoesDownRedialsAndResubscribesTheReadersSymbols) {
  UseFakeClock();
  ASSERT_TRUE(StartOnline());
  ASSERT_TRUE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  ASSERT_TRUE(Streams.AddPriceReader("BTCUSDT", "Bot"));
  ASSERT_TRUE(Streams.AddPriceReader("BTCUSDT", "GUI"));
  ASSERT_TRUE(Streams.AddPriceReader("XRPUSDT", "GUI"));
  Streams.DeletePriceReader("XRPUSDT", "GUI");
  const std::set<std::string> want = {Stream("btcusdt"), Stream("ethusdt")};
  ASSERT_EQ(fs_.Subscribed(), want);

  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case Fault::kDropTcp:
      ASSERT_TRUE(fs_.DropTcp());
      break;
    case Fault::kCloseFrame:
      ASSERT_TRUE(fs_.SendClose());
      break;
    case Fault::kSilentPeer:
      ASSERT_TRUE(fs_.StopPongs());
      ASSERT_TRUE(Advance(600ms));  // the silence lasts a check period: the ping finds it
      break;
  }
  ASSERT_TRUE(fs_.WaitAccepted(2, 60s));
  ASSERT_TRUE(WaitFor([&] { return CountLines(log, kUp) == 1 && GetConnectBinanceStatus(); }, 60s));
  ASSERT_TRUE(fs_.WaitSubscribed(want, 60s));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("fault %d: resubscribed %zu symbols %lld ms after the fault\n", static_cast<int>(GetParam()), want.size(),
              static_cast<long long>(ms.count()));

  // Down before up, once each.
  auto lines = log.Lines();
  EXPECT_EQ(CountLines(log, kDown), 1);
  EXPECT_LT(LineIndex(lines, kDown), LineIndex(lines, kUp));
  if (GetParam() == Fault::kSilentPeer) {
    EXPECT_TRUE(log.Contains("Не пришел Pong(ответ)"));
    EXPECT_TRUE(log.Contains("PingPong: Соединения отсутствует "));
  } else {
    EXPECT_TRUE(log.Contains("WebSocketСonnectBinance(): Была ошибка соединения, включаем восстановление соединения "));
  }

  // On the new connection: one LIST (params null), then one SUBSCRIBE per symbol with readers.
  auto second = RequestsOf(2);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].method, "LIST_SUBSCRIPTIONS");
  EXPECT_TRUE(second[0].params_null);
  std::set<std::string> subscribed;
  for (std::size_t i = 1; i < second.size(); ++i) {
    EXPECT_EQ(second[i].method, "SUBSCRIBE");
    ASSERT_EQ(second[i].params.size(), 1u);
    subscribed.insert(second[i].params[0]);
  }
  EXPECT_EQ(subscribed, want);
  // The notification ends with the bot's restart, after the restore has finished.
  ASSERT_TRUE(WaitFor([&] { return events_.Count("BotStart ReConnect") == 2; }, 60s));
  std::shared_lock lock(Streams.ReaderMu);
  EXPECT_TRUE(Streams.RestoreReaders.empty());
  EXPECT_EQ(Streams.PriceReaders["BTCUSDT"], (std::vector<std::string>{"Bot", "GUI"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkFault, ::testing::Values(Fault::kDropTcp, Fault::kCloseFrame, Fault::kSilentPeer),
                         [](const auto& info) {
                           switch (info.param) {
                             case Fault::kDropTcp: return std::string("DropTcp");
                             case Fault::kCloseFrame: return std::string("CloseFrame");
                             default: return std::string("SilentPeer");
                           }
                         });

// A stream that drops right after each dial is redialled with growing pauses (each between half
// and the whole of its doubling step, capped); a link that then stays up starts them afresh.
constexpr auto kNoRedial = std::chrono::steady_clock::time_point::max();

TEST_F(LinkTest, RedialsBackOffAndStartAfreshAfterAStableLink) {
  UseFakeClock();
  LinkTimings t = GetLinkTimings();
  t.check_period_ms = 30000;  // no check comes due between the drops
  t.redial_pause_ms = 1000;
  t.redial_pause_max_ms = 8000;
  t.link_stable_ms = 60000;
  SetLinkTimings(t);
  ASSERT_TRUE(StartOnline());
  // Drops the link; its redial must come within [low, high] of the drop (low 0: at once).
  const auto drop = [&](std::chrono::milliseconds low, std::chrono::milliseconds high) {
    const int accepted = fs_.Accepted();
    ASSERT_TRUE(WaitFor([] { return GetConnectBinanceStatus(); }, 60s));
    const auto dropped = clock_.MonotonicNow();
    ASSERT_TRUE(fs_.DropTcp());
    // Redialled at once, or deferred to a time of its own.
    ASSERT_TRUE(WaitFor([&] { return fs_.Accepted() > accepted || LinkRedialDueForTest() != kNoRedial; }, 60s));
    if (fs_.Accepted() > accepted) {
      EXPECT_EQ(low, 0ms) << "redial " << accepted + 1 << " came at once";
      return;
    }
    EXPECT_GT(low, 0ms) << "redial " << accepted + 1 << " was deferred";
    const auto pause = LinkRedialDueForTest() - dropped;
    EXPECT_GE(pause, low) << "redial " << accepted + 1;
    EXPECT_LE(pause, high) << "redial " << accepted + 1;
    // Not before its time.
    ASSERT_TRUE(Advance(pause - 10ms));
    EXPECT_EQ(fs_.Accepted(), accepted);
    ASSERT_TRUE(Advance(20ms));
    ASSERT_TRUE(fs_.WaitAccepted(accepted + 1, 60s));
  };
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> want[] = {
      {0ms, 0ms}, {500ms, 1000ms}, {1000ms, 2000ms}, {2000ms, 4000ms}, {4000ms, 8000ms}, {4000ms, 8000ms}};
  for (const auto& [low, high] : want) {
    drop(low, high);
    if (HasFatalFailure()) return;
  }
  // Up for longer than the stable time: the pauses start afresh, as after the first dial.
  ASSERT_TRUE(WaitFor([] { return GetConnectBinanceStatus(); }, 60s));
  ASSERT_TRUE(AdvanceInSteps(61000ms, 1000ms));
  for (const auto& [low, high] : {want[0], want[0], want[1]}) {
    drop(low, high);
    if (HasFatalFailure()) return;
  }
}

TEST_F(LinkTest, SilenceForACheckPeriodSendsOnePingAndAPongKeepsTheLink) {
  UseFakeClock();
  LogCapture log;
  const auto began = clock_.MonotonicNow();
  ASSERT_TRUE(StartOnline());
  // After a check period (600 ms) of silence: a ping, and its pong; the pong's activity
  // means at most one ping per period.
  ASSERT_TRUE(Advance(600ms));
  ASSERT_TRUE(WaitFor([&] { return CountLines(log, "Пришел Pong(ответ)") >= 1; }, 60s)) << log.All();
  const auto periods = (clock_.MonotonicNow() - began) / 600ms;
  EXPECT_GE(CountLines(log, "Удалось отправить Ping(запрос)"), 1);
  EXPECT_LE(CountLines(log, "Удалось отправить Ping(запрос)"), 1 + periods);
  EXPECT_TRUE(log.Contains("Проверка соединение c Binance, по истечению TimeCheck"));
  EXPECT_TRUE(GetConnectBinanceStatus());
  EXPECT_EQ(fs_.Accepted(), 1);
}

// A pong that cannot go out (the peer stopped reading, and a long frame holds the writer behind
// the full socket) is tried three times, each failed try logged; then the link is dialled anew.
TEST_F(LinkTest, APongThatCannotGoOutIsTriedThreeTimesAndTheLinkChecked) {
  UseFakeClock();  // no check period ends: the failed answer alone must bring the new link
  ASSERT_TRUE(StartOnline());
  LogCapture log;
  ASSERT_TRUE(fs_.StallReads());
  std::thread writer([] { WebSocketWriteMessageBinance(std::string(64 << 20, 'x')); });
  // A failed check leaves the write held: the link's reset ends it, then the thread is joined.
  struct Join {
    std::thread& t;
    ~Join() {
      if (!t.joinable()) return;
      ResetLinkForTest();
      t.join();
    }
  } join{writer};
  // Pings one at a time until one comes in while the writer is held: each waits for its answer
  // to be over (its notice handled, stamped after the step below) or for its first failed try,
  // since a ping that comes while an answer is under way gets none, and once the write is held
  // the link reads no further ping. Writing the long frame takes a while on a slow build.
  const std::string kTry = "Предупреждение! Не удалось отправить Pong(ответ). Попытка №";
  while (!log.Contains(kTry + "1. Время ожидания ")) {
    ASSERT_TRUE(Advance(1us));
    const auto now = clock_.MonotonicNow();
    ASSERT_TRUE(fs_.PushPing("p"));
    ASSERT_TRUE(WaitFor([&] { return LinkLastActivityForTest() >= now || log.Contains(kTry + "1. Время ожидания "); },
                        120s))
        << log.All();
  }
  ASSERT_TRUE(WaitFor([&] { return log.Contains(kTry + "3. Время ожидания "); }, 120s)) << log.All();
  EXPECT_TRUE(log.Contains(kTry + "1. Время ожидания "));
  EXPECT_TRUE(log.Contains(kTry + "2. Время ожидания "));
  EXPECT_TRUE(log.Contains(". Ошибка i/o timeout"));
  // The failed answer's notice: a new link.
  ASSERT_TRUE(fs_.WaitAccepted(2, 60s));
  writer.join();
}

TEST_F(LinkTest, FramesFlowingMeanNoPing) {
  UseFakeClock();
  ASSERT_TRUE(StartOnline());
  // A frame (then a ping of the server, answered by the read) every 100 ms of the link's clock
  // for more than two check periods (600 ms), each taken by the supervisor before time moves on.
  using Push = bool (FakeStream::*)(const std::string&);
  const std::pair<const char*, Push> kinds[] = {{"frames", nullptr}, {"server pings", &FakeStream::PushPing}};
  for (const auto& [name, push] : kinds) {
    SCOPED_TRACE(name);
    LogCapture log;
    for (int i = 0; i < 15; ++i) {
      ASSERT_TRUE(Advance(100ms));
      const auto now = clock_.MonotonicNow();
      ASSERT_TRUE(push ? (fs_.*push)("p") : fs_.PushRaw(R"({"e":"24hrTicker"})"));
      ASSERT_TRUE(WaitFor([&] { return LinkLastActivityForTest() >= now; }, 60s)) << i;
    }
    EXPECT_EQ(CountLines(log, "Ping(запрос)"), 0) << log.All();
  }
  EXPECT_TRUE(GetConnectBinanceStatus());
}

// Notices are ordered by their monotonic stamp: a failure in the same instant as the last
// activity, or stamped while the wall clock stepped back, still brings the link down.
TEST_F(LinkTest, FailureNoticeInTheSameInstantOrAfterAWallClockStepBackIsNotLost) {
  UseFakeClock();
  ASSERT_TRUE(StartOnline());
  struct Case {
    const char* name;
    int64_t failure_wall_offset_ms;
  };
  for (const Case& c : {Case{"same instant", 0}, Case{"wall clock stepped back", -60000}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitFor([] { return GetConnectBinanceStatus(); }, 60s));
    LogCapture log;
    const int accepted = fs_.Accepted();
    const auto stamp = clock_.MonotonicNow() + 50ms;  // after anything the link did so far
    const int64_t wall = GetCurrentTimeUnix_ms();
    ConnectBinance.NoticeChan->Send(LivenessNotice{true, wall, stamp});
    ConnectBinance.NoticeChan->Send(LivenessNotice{false, wall + c.failure_wall_offset_ms, stamp});
    EXPECT_TRUE(WaitFor([&] { return CountLines(log, kDown) == 1; }, 60s));
    EXPECT_TRUE(fs_.WaitAccepted(accepted + 1, 60s));
  }
}

TEST_F(LinkTest, SuccessNoticeNoNewerThanTheLastActivityIsDropped) {
  UseFakeClock();
  ASSERT_TRUE(StartOnline());
  fs_.Accept(false);
  ASSERT_TRUE(fs_.DropTcp());
  ASSERT_TRUE(WaitFor([] { return !GetConnectBinanceStatus(); }, 60s));
  ASSERT_TRUE(Advance(1ms));  // the redial (refused) has set the last activity
  LogCapture log;
  const auto old = clock_.MonotonicNow() - 5s;
  ConnectBinance.NoticeChan->Send(LivenessNotice{true, GetCurrentTimeUnix_ms(), old});
  // A failure behind it on the same queue: once its line is there, the old one was handled.
  ConnectBinance.NoticeChan->Send(LivenessNotice{false, GetCurrentTimeUnix_ms(), clock_.MonotonicNow()});
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Была ошибка соединения"); }, 60s));
  ASSERT_TRUE(Advance(700ms));  // past a check period
  EXPECT_FALSE(GetConnectBinanceStatus());
  EXPECT_EQ(CountLines(log, kUp), 0);
}

// The read loop's dispatch: what each kind of frame leads to, in the log.
TEST_F(LinkTest, FrameKindsReachTheirHandlers) {
  ASSERT_TRUE(StartOnline());
  struct Case {
    std::string frame;
    std::vector<std::string> lines;  // in this order
    int warnings;                    // "неопределенное поле" lines
  };
  const std::vector<Case> cases = {
      {R"({"result":null,"id":99})", {" Streams.Response. Пришло неожиданное сообщение :ID=99, WaitAction "}, 0},
      {R"({"e":5})",
       {R"(ОШИБКА!!! Распознания типа. сообщение. {"e":5})", R"(ОШИБКА!!! Пришло нераспознанное сообщение. {"e":5})"},
       0},
      {R"({"id":7,"code":1})",
       {"Предупреждение! В сообщениии есть неопределенное поле = code  (Проверить API Binance)",
        " Streams.Response. Пришло неожиданное сообщение :ID=7, WaitAction "},
       1},
      {R"({"foo":1})", {"неопределенное поле = foo", R"(ОШИБКА!!! Пришло нераспознанное сообщение. {"foo":1})"}, 1},
      {"not json",
       {"ОШИБКА!!! Декодирование JSON.(тип в сообщении может быть не указан) ",
        "ОШИБКА!!! Пришло нераспознанное сообщение. not json"},
       0},
      {R"({"e":"trade","p":"1.5","q":"2","t":12})",
       {"Информация по сделкам (подробная).", "   Цена за базовый актив  1.5. Кол-во базового актива 2",
        "   ID этой сделки 12"},
       0},
      {R"({"e":"depthUpdate","u":1,"s":"BNBBTC","b":[["1","2"]],"a":[]})",
       {"ОШИБКА!!! Декодирование JSON. "},
       0},
      {R"({"e":"24hrMiniTicker"})", {}, 0},
      // Nested past any stack a recursive walk has: refused, and the frame cut in the log.
      {R"({"e":"kline","k":)" + NestedLists(100000) + "}",
       {"ОШИБКА!!! Декодирование JSON.(тип в сообщении может быть не указан) value nested too deeply",
        R"(ОШИБКА!!! Пришло нераспознанное сообщение. {"e":"kline","k":[[[)"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    LogCapture log;
    ASSERT_TRUE(fs_.PushRaw(c.frame));
    // A reply to no request, handled after c.frame: its line marks that the loop has passed.
    ASSERT_TRUE(fs_.PushRaw(R"({"result":null,"id":2000000000})"));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("неожиданное сообщение :ID=2000000000"); }, 60s)) << log.All();
    auto lines = log.Lines();
    std::size_t pos = 0;
    for (const auto& want : c.lines) {
      auto it = std::find_if(lines.begin() + pos, lines.end(),
                             [&](const std::string& l) { return l.find(want) != std::string::npos; });
      ASSERT_NE(it, lines.end()) << want << "\n" << log.All();
      pos = static_cast<std::size_t>(it - lines.begin()) + 1;
    }
    EXPECT_EQ(CountLines(log, "неопределенное поле"), c.warnings) << log.All();
    for (const auto& l : lines) EXPECT_LT(l.size(), 1000u) << l.substr(0, 100);
    if (c.lines.empty()) {
      EXPECT_FALSE(log.Contains("ОШИБКА")) << log.All();
    }
  }
  EXPECT_TRUE(GetConnectBinanceStatus());
}

}  // namespace

namespace {

// The stream's certificate must chain to the trusted roots.
TEST_F(LinkTest, StreamWhoseCertificateIsNotTrustedNeverComesUp) {
  TestCA other(dir_.path() / "other", "Some Other CA");
  struct Case {
    const char* name;
    std::string host;
    std::string ca_file;
  };
  const Case cases[] = {
      {"another CA", "localhost", other.ca_file()},
      {"another CA, address literal", "127.0.0.1", other.ca_file()},
  };
  SetConnectBinanceMode(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints e = GetEndpoints();
    e.stream = fs_.Endpoint();
    e.stream.host = c.host;
    e.stream.ca_file = c.ca_file;
    SetEndpoints(e);
    UseFakeClock();
    LogCapture log;
    const int before = fs_.Accepted();
    WebSocketConnectBinance();
    ASSERT_TRUE(Advance(700ms));  // past a check period: its redial is refused as well
    EXPECT_FALSE(GetConnectBinanceStatus());
    EXPECT_EQ(fs_.Accepted(), before);
    EXPECT_FALSE(log.Contains("Удалось подключиться"));
    ResetLinkForTest();
    SetConnectBinanceMode(true);
    SetLinkTimings(LinkTimings{600, 600, 3000});
  }
}

}  // namespace

}  // namespace zentrova
