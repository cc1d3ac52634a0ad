// Stream subscriptions over the link to the fake stream, and the handlers of stream events.
#include <nlohmann/json.hpp>

#include "tests/exchange/link_fixture.h"

namespace zentrova {

namespace {

using Readers = std::map<std::string, std::vector<std::string>>;

// The map is copied while the shared lock is held, so a test can look at it at leisure. It also
// makes indexing harmless: PriceReaders()["ETHUSDT"] would insert a missing key, but only into the
// copy and never into the live table.
Readers PriceReaders() {
  std::shared_lock lock(Streams.ReaderMu);
  return Streams.PriceReaders;
}
// The readers whose symbols still wait to be subscribed. It is guarded by the same mutex as the
// price readers, but two separate calls are two separate snapshots, so a test compares them only
// once the state has settled.
Readers RestoreReaders() {
  std::shared_lock lock(Streams.ReaderMu);
  return Streams.RestoreReaders;
}

class StreamsTest : public LinkTest {
 protected:
  void SetUp() override {
    // The override hides the base fixture's setup, so it has to be called by hand; without this
    // line the link and the fakes would not be prepared.
    LinkTest::SetUp();
    // Replies come at once; 10 ms looks keep the tests short without changing what they show.
    SetStreamsPollPeriodForTest(10);
  }
  // Returns a snapshot. A vector kept from an earlier call does not grow, so tests call this again
  // after each step and count from a base taken once the link is up.
  std::vector<StreamRequest> Sent() const { return fs_.Requests(); }
};

TEST_F(StreamsTest, FirstReaderSubscribesLastUnsubscribesSharedSymbolCostsOne) {
  ASSERT_TRUE(StartOnline());
  const std::size_t base = Sent().size();  // the link-up's LIST_SUBSCRIPTIONS

  EXPECT_TRUE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  auto sent = Sent();
  // This stops the test when the count is wrong, since back() on an empty list would be undefined.
  // Counting from base keeps the link-up's own request out of the result.
  ASSERT_EQ(sent.size(), base + 1);
  EXPECT_EQ(sent.back().method, "SUBSCRIBE");
  EXPECT_EQ(sent.back().params, std::vector<std::string>{"ethusdt@kline_1m"});
  // The whole text is pinned, member order and spacing included. The id is taken from the request
  // itself, because its value depends on how many requests went before.
  EXPECT_EQ(sent.back().text, R"({"method":"SUBSCRIBE","params":["ethusdt@kline_1m"],"id":)" +
                                  std::to_string(sent.back().id) + "}");

  EXPECT_TRUE(Streams.AddPriceReader("ETHUSDT", "Bot"));  // a second reader sends nothing
  EXPECT_TRUE(Streams.AddPriceReader("ETHUSDT", "Bot"));  // and the same reader counts once
  EXPECT_EQ(Sent().size(), base + 1);
  // Readers are kept in the order they joined, and the repeated "Bot" has left no second entry.
  // With a duplicate, one withdrawal would not be enough to reach the last reader.
  EXPECT_EQ(PriceReaders()["ETHUSDT"], (std::vector<std::string>{"GUI", "Bot"}));

  Streams.DeletePriceReader("ETHUSDT", "GUI");
  // "Bot" still reads the symbol, so removing "GUI" changes the table only. The count moves to
  // base + 2 when the second reader goes.
  EXPECT_EQ(Sent().size(), base + 1);
  Streams.DeletePriceReader("ETHUSDT", "Bot");
  sent = Sent();
  ASSERT_EQ(sent.size(), base + 2);
  EXPECT_EQ(sent.back().method, "UNSUBSCRIBE");
  EXPECT_EQ(sent.back().params, std::vector<std::string>{"ethusdt@kline_1m"});
  // The symbol itself must be gone, not left behind with an empty list of readers.
  EXPECT_TRUE(PriceReaders().empty());
  EXPECT_TRUE(fs_.Subscribed().empty());
}

// The four calls give ETHUSDT the reader GUI, BTCUSDT both GUI and Bot, and XRPUSDT only Bot. One
// withdrawal of GUI therefore meets all three situations: last reader, one of two, and not a
// reader.
TEST_F(StreamsTest, EmptySymbolWithdrawsTheReaderEverywhere) {
  ASSERT_TRUE(StartOnline());
  ASSERT_TRUE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  ASSERT_TRUE(Streams.AddPriceReader("BTCUSDT", "GUI"));
  ASSERT_TRUE(Streams.AddPriceReader("BTCUSDT", "Bot"));
  ASSERT_TRUE(Streams.AddPriceReader("XRPUSDT", "Bot"));
  const std::size_t base = Sent().size();

  Streams.DeletePriceReader("", "GUI");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), base + 1);  // only ETHUSDT lost its last reader
  EXPECT_EQ(sent.back().method, "UNSUBSCRIBE");
  EXPECT_EQ(sent.back().params, std::vector<std::string>{"ethusdt@kline_1m"});
  EXPECT_EQ(PriceReaders(), (Readers{{"BTCUSDT", {"Bot"}}, {"XRPUSDT", {"Bot"}}}));
  EXPECT_EQ(fs_.Subscribed(), (std::set<std::string>{"btcusdt@kline_1m", "xrpusdt@kline_1m"}));
}

TEST_F(StreamsTest, ReadersAddedAndWithdrawnWhileDownAreRestoredWhenTheLinkComesUp) {
  // Connections are refused before the first start, so this run begins without a link and the
  // tables are filled purely by calls that cannot reach the exchange.
  fs_.Accept(false);
  EXPECT_FALSE(StartOnline());
  LogCapture log;
  // Down: every request fails at once, without a line and without using an id.
  EXPECT_FALSE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  EXPECT_FALSE(Streams.AddPriceReader("BTCUSDT", "Bot"));
  // This one succeeds although the link is down: BTCUSDT already has the reader "Bot", so no
  // request is needed. For the same reason "GUI" is missing from the restore entry checked below.
  EXPECT_TRUE(Streams.AddPriceReader("BTCUSDT", "GUI"));
  EXPECT_FALSE(Streams.AddPriceReader("XRPUSDT", "GUI"));
  // Withdrawing while down has to clear both tables. If XRPUSDT stayed in the restore table, the
  // next link-up would subscribe a symbol that nobody reads.
  Streams.DeletePriceReader("XRPUSDT", "GUI");
  // Meanwhile the link may redial (once a check period) and log that; the requests log nothing.
  std::vector<std::string> requestLines;
  // Lines are sorted by the source file named in them, since the redialling goes on beside the
  // test and may add its own lines at any moment.
  for (const auto& l : log.Lines())
    if (l.find("LWebSocket_Supervisor.cpp:") == std::string::npos && l.find("LWebSocket_Transport.cpp:") == std::string::npos)
      requestLines.push_back(l);
  EXPECT_TRUE(requestLines.empty()) << log.All();
  EXPECT_EQ(Streams.LastID, 0);
  EXPECT_EQ(PriceReaders(), (Readers{{"BTCUSDT", {"Bot", "GUI"}}, {"ETHUSDT", {"GUI"}}}));
  // The restore table holds the readers whose request failed, not a full copy of the readers:
  // BTCUSDT lists Bot alone here, while the table above lists Bot and GUI.
  EXPECT_EQ(RestoreReaders(), (Readers{{"BTCUSDT", {"Bot"}}, {"ETHUSDT", {"GUI"}}}));

  fs_.Accept(true);
  ASSERT_TRUE(fs_.WaitSubscribed({"btcusdt@kline_1m", "ethusdt@kline_1m"}, 60s));
  // The fake can show a subscription before the client has handled the reply to it. The event is
  // awaited as well, so that the restore table is looked at only after the restore has finished.
  ASSERT_TRUE(WaitFor([&] { return events_.Count("BotStart ReConnect") == 1; }, 60s));
  EXPECT_TRUE(RestoreReaders().empty());
  EXPECT_EQ(PriceReaders(), (Readers{{"BTCUSDT", {"Bot", "GUI"}}, {"ETHUSDT", {"GUI"}}}));
}

// A reader that joins a symbol while the link is down, after the restore copy was taken, is
// kept: otherwise the symbol's other reader leaving would unsubscribe it under this one.
TEST_F(StreamsTest, ReaderJoiningWhileDownIsKeptByTheRestore) {
  ASSERT_TRUE(StartOnline());
  ASSERT_TRUE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  // Refusing new connections before the drop keeps the link down. Otherwise a quick redial could
  // finish the restore before the second reader joins.
  fs_.Accept(false);
  ASSERT_TRUE(fs_.DropTcp());
  ASSERT_TRUE(WaitFor([&] { return !RestoreReaders().empty(); }, 60s));  // the down notification ran
  // The join succeeds without a link because "GUI" is already a reader. It changes the reader
  // table only, which is why the restore must not simply put its own older copy back.
  EXPECT_TRUE(Streams.AddPriceReader("ETHUSDT", "Bot"));
  fs_.Accept(true);
  // The count is two because the first link-up in StartOnline has already raised this event once.
  ASSERT_TRUE(WaitFor([&] { return events_.Count("BotStart ReConnect") == 2; }, 60s));
  EXPECT_EQ(PriceReaders(), (Readers{{"ETHUSDT", {"GUI", "Bot"}}}));
  const std::size_t before = Sent().size();
  Streams.DeletePriceReader("ETHUSDT", "GUI");
  EXPECT_EQ(Sent().size(), before);  // "Bot" still reads: no UNSUBSCRIBE
  EXPECT_EQ(fs_.Subscribed(), (std::set<std::string>{"ethusdt@kline_1m"}));
}

// ETHUSDT and BTCUSDT both get a reader, then BTCUSDT is unsubscribed through Action, which leaves
// the reader table alone. The fake thus lists only ETHUSDT while both symbols have readers, and
// the restore has to tell them apart.
TEST_F(StreamsTest, SymbolStillListedAfterReconnectIsNotSubscribedAgain) {
  ASSERT_TRUE(StartOnline());
  ASSERT_TRUE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  ASSERT_TRUE(Streams.AddPriceReader("BTCUSDT", "GUI"));
  // The connection survived (the notification ran without losing it): the listing shows ETH.
  ASSERT_TRUE(Streams.Action("UNSUBSCRIBE", {"btcusdt@kline_1m"}));
  LogCapture log;
  const std::size_t base = Sent().size();
  // The two notifications are called by hand, down and then up, with the connection left
  // untouched. That is how a subscription can still be active when the restore begins.
  Streams.ReConnectPrice(false);
  Streams.ReConnectPrice(true);
  auto sent = Sent();
  // Two requests are expected, the listing and one SUBSCRIBE. The second names only BTCUSDT, as
  // ETHUSDT was found in the listing and needs nothing but the log line.
  ASSERT_EQ(sent.size(), base + 2);
  EXPECT_EQ(sent[base].method, "LIST_SUBSCRIPTIONS");
  EXPECT_EQ(sent[base].text, R"({"method":"LIST_SUBSCRIPTIONS","params":null,"id":)" + std::to_string(sent[base].id) + "}");
  EXPECT_EQ(sent[base + 1].method, "SUBSCRIBE");
  EXPECT_EQ(sent[base + 1].params, std::vector<std::string>{"btcusdt@kline_1m"});
  EXPECT_TRUE(log.Contains("Streams.ReСonnectPrice. В очереди на востановление подписки, есть символ с активной подпиской "
                           "(Сивол: ETHUSDT, SUBSCRIPTIONS: ethusdt@kline_1m)"));
  EXPECT_TRUE(RestoreReaders().empty());
  // The listing serves one restore and is emptied afterwards, so a later restore cannot judge by
  // old subscriptions.
  EXPECT_TRUE(Streams.Subscriptions.empty());
}

TEST_F(StreamsTest, RepliesLateRefusedOrErrorFailTheRequest) {
  ASSERT_TRUE(StartOnline());
  // The limit is cut to 300 ms so that four failing requests stay short. It must remain below the
  // 450 ms delay of the late case, or that reply would arrive in time.
  Streams.WaitLimit = 300;
  struct Case {
    const char* name;
    FakeStream::Reply reply;
    const char* line;  // logged by the reply, "" for none
  };
  // In the late case the request gives up at 300 ms and its reply comes about 150 ms later. The
  // two refusals are answered at once and are told from the silent cases by their log line.
  const Case cases[] = {
      {"late", {FakeStream::Reply::kNormal, 450}, ""},
      {"no reply", {FakeStream::Reply::kOmit, 0}, ""},
      {"empty result", {FakeStream::Reply::kEmptyResult, 0},
       "ОШИБКА!!! Streams.Response. Не получилось подписаться на потоки websocket:ID="},
      {"error member", {FakeStream::Reply::kError, 0},
       "ОШИБКА!!! Streams.Response. Не получилось подписаться на потоки websocket:ID="},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new symbol. A failed request leaves its reader in place, so adding the
    // same one again would send nothing and return true.
    const std::string symbol = "SYM" + std::to_string(n++) + "USDT";
    fs_.SetReply("SUBSCRIBE", c.reply);
    LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Streams.AddPriceReader(symbol, "GUI"));
    // The lower bound holds for the refused cases too: a refusal is logged when it arrives, but
    // the request still waits out its limit before it returns false.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    // The reader stays and waits to be subscribed at the next link-up.
    EXPECT_EQ(PriceReaders()[symbol], std::vector<std::string>{"GUI"});
    // The failed symbol is queued under the same reader in both tables, so the reader need not ask
    // again after a reconnect.
    EXPECT_EQ(RestoreReaders()[symbol], std::vector<std::string>{"GUI"});
    if (*c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << log.All();
    }
    // Only the late case has a delay. Its id must stay registered after the request has given up;
    // otherwise the reply would find no match and be logged as unexpected.
    if (c.reply.delay_ms > 0) {
      // The late reply removes its id without a line.
      EXPECT_TRUE(WaitFor(
          [] {
            std::shared_lock lock(Streams.RequestMu);
            return Streams.WaitAction.empty();
          },
          60s));
      EXPECT_FALSE(log.Contains("неожиданное")) << log.All();
    }
  }
  // Normal replies and a roomy limit are put back, then one more request shows that the four
  // failures have not blocked those that follow.
  fs_.SetReply("SUBSCRIBE", {});
  Streams.WaitLimit = 5000;
  EXPECT_TRUE(Streams.AddPriceReader("OKUSDT", "GUI"));
}

TEST_F(StreamsTest, ReplyBeforeTheWriteReturnsCompletesTheRequest) {
  ASSERT_TRUE(StartOnline());
  SetStreamsPollPeriodForTest(100);
  // The writer is held after its frame went out until the fake has answered it and the read
  // loop has handled the reply.
  SetLinkAfterWriteHookForTest([this] {
    // The hook runs on the writer's side, so the writer cannot go on while it waits here. First
    // the fake must have received the SUBSCRIBE frame.
    WaitFor([&] { return !Sent().empty() && Sent().back().method == "SUBSCRIBE"; }, 30s);
    // An empty WaitAction means that the read loop has matched the reply and removed its id, all
    // before the write has returned. The request must then notice a reply that came before it
    // began to wait.
    EXPECT_TRUE(WaitFor(
        [] {
          std::shared_lock lock(Streams.RequestMu);
          return Streams.WaitAction.empty();
        },
        30s));
  });
  LogCapture log;
  // A reply the request missed would leave it waiting for the whole limit.
  Streams.WaitLimit = 60000;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  // The bound is half of the 60 s limit. A request that missed its reply would run to the limit
  // and fail here, even if it returned in the end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_FALSE(log.Contains("неожиданное"));
}

TEST_F(StreamsTest, IdsOnlyGrowAcrossFailuresAndReconnects) {
  ASSERT_TRUE(StartOnline());
  // The first request is left unanswered to show that its id is spent: the next request must take
  // a higher one and not use it again.
  Streams.WaitLimit = 100;
  fs_.SetReply("SUBSCRIBE", {FakeStream::Reply::kOmit, 0});
  EXPECT_FALSE(Streams.AddPriceReader("AAAUSDT", "GUI"));
  fs_.SetReply("SUBSCRIBE", {});
  EXPECT_TRUE(Streams.AddPriceReader("BBBUSDT", "GUI"));
  // Empty names: an id is used, nothing is sent.
  LogCapture log;
  // Both calls fail before anything is sent, yet each takes an id. If the request before them had
  // id n, these have n + 1 and n + 2.
  EXPECT_FALSE(Streams.Action("SUBSCRIBE", {}));
  EXPECT_FALSE(Streams.Action("UNSUBSCRIBE", {}));
  // LastID now belongs to the second call, so the SUBSCRIBE line carries LastID - 1. The two lines
  // are worded differently and both forms are pinned.
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Streams.Action. Входные данные пусты ID " + std::to_string(Streams.LastID - 1) +
                           " Streams []"));
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Streams.Action. Входные данные пусты ID=" + std::to_string(Streams.LastID) + ", []"));
  ASSERT_TRUE(fs_.DropTcp());
  ASSERT_TRUE(WaitFor([&] { return events_.Count("BotStart ReConnect") == 2; }, 60s));
  // The ids are compared as strictly growing, not as consecutive, because the two empty requests
  // leave a gap that no frame fills. After the reconnect the unanswered AAAUSDT is subscribed
  // along with BBBUSDT.
  std::vector<int64_t> ids;
  for (auto& r : Sent()) ids.push_back(r.id);
  ASSERT_GE(ids.size(), 6u);  // LIST, SUB, SUB | LIST, SUB, SUB
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << i;
}

// The live-candle queue holds 50: the 51st candle is dropped while nobody drains it, and the
// read loop goes on reading.
TEST_F(StreamsTest, The51stKlineIsDroppedWithoutStallingTheReadLoop) {
  ASSERT_TRUE(StartOnline());
  ASSERT_TRUE(Streams.AddPriceReader("ETHUSDT", "GUI"));
  const int64_t first = 1700000040000;
  // Candles 0 to 49 are sent as closed and number 50 as still open, each a minute after the one
  // before, so the open time alone tells which one was dropped.
  for (int i = 0; i < 51; ++i) ASSERT_EQ(fs_.PushKline("ETHUSDT", first + i * 60000, i < 50), 1);
  ASSERT_TRUE(WaitFor([] { return ChangedBDPriceChan->Size() == 50; }, 60s));
  // The loop still reads: a request's reply arrives after all 51 events.
  EXPECT_TRUE(Streams.AddPriceReader("BTCUSDT", "GUI"));
  // The reply to BTCUSDT came after the 51 candles on the same connection, so they have all been
  // handled by now. A size of 50 is therefore final and not just a moment before the last one
  // arrives.
  EXPECT_EQ(ChangedBDPriceChan->Size(), 50u);
  // The queue gives back candles 0 to 49 in order. It is the newest candle that is lost when the
  // queue is full; the older ones are not pushed out.
  for (int i = 0; i < 50; ++i) {
    auto c = ChangedBDPriceChan->TryReceive();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Symbol, "ETHUSDT");
    EXPECT_EQ(static_cast<int64_t>(c->BDPrice.OpenTime), first + i * 60000);
  }
}

// WSKline on its own: what becomes a candle and what is dropped with which line.
TEST(StreamHandlers, KlineFramesBecomeCandlesOrAreDroppedWithTheirLine) {
  InitChangedBDPriceChan();
  // The queue is shared by the whole process, so candles left by an earlier test are drained
  // first. Otherwise the first receive below could return one of them.
  while (ChangedBDPriceChan->TryReceive()) {
  }
  const int64_t open = 1700000040000;
  const std::string good = FakeStream::KlineText("ETHUSDT", open, true, open + 1234);
  LogCapture log;
  ASSERT_TRUE(WSKline(good));
  auto c = ChangedBDPriceChan->TryReceive();
  ASSERT_TRUE(c);
  // The fake derives its values from the open time, in the order open, high, low, close, volume.
  // The expected numbers can thus be worked out here without reading the frame.
  auto v = FakeExchange::CandleValues(open);
  EXPECT_EQ(c->Symbol, "ETHUSDT");
  EXPECT_EQ(static_cast<int64_t>(c->BDPrice.OpenTime), open);
  EXPECT_EQ(c->BDPrice.OpenPrice, v[0]);
  EXPECT_EQ(c->BDPrice.HighPrice, v[1]);
  EXPECT_EQ(c->BDPrice.LowPrice, v[2]);
  EXPECT_EQ(c->BDPrice.ClosePrice, v[3]);
  EXPECT_EQ(c->BDPrice.VolumeBase, v[4]);
  EXPECT_TRUE(c->IsKlineClosed);
  EXPECT_TRUE(log.Lines().empty());

  // Replaces one member of the good frame's "k" object. The value is JSON text, so "5" becomes a
  // number while a quoted abc becomes a string; this lets a case choose a wrong type or only a
  // wrong content.
  auto with = [&](const std::string& member, const std::string& value) {
    auto j = nlohmann::ordered_json::parse(good);
    j["k"][member] = nlohmann::ordered_json::parse(value);
    return j.dump();
  };
  struct Case {
    std::string frame;
    std::string line;
  };
  // Two kinds of failure are kept apart. A string that is no number decodes well and fails in the
  // conversion, while a member of the wrong JSON type, or a frame that is no such object, fails in
  // the decoding.
  const Case cases[] = {
      {with("o", R"("abc")"), "ОШИБКА!!!  Преобразование типов: "},
      {with("v", R"("")"), "ОШИБКА!!!  Преобразование типов: "},
      {with("o", "5"), "ОШИБКА!!! Декодирование JSON. "},
      {with("t", R"("1")"), "ОШИБКА!!! Декодирование JSON. "},
      {"[1,2]", "ОШИБКА!!! Декодирование JSON. "},
      {"{", "ОШИБКА!!! Декодирование JSON. "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.frame);
    LogCapture l;
    EXPECT_FALSE(WSKline(k.frame));
    EXPECT_TRUE(l.Contains(k.line)) << l.All();
    // A dropped frame must leave nothing behind, not even a candle filled in part.
    EXPECT_EQ(ChangedBDPriceChan->Size(), 0u);
  }
}

TEST(StreamHandlers, TradeAggTradeAndBookTickerAreOnlyLogged) {
  struct Case {
    void (*handler)(std::string_view);
    std::string frame;
    std::vector<std::string> lines;
  };
  // The broken trade frame expects two lines because HTrade writes its heading before it decodes.
  // HDepth has no heading, so its broken frame gives the error line alone.
  const Case cases[] = {
      {HTrade,
       R"({"e":"trade","E":1,"s":"BNBBTC","t":12345,"p":"0.001","q":"100","b":88,"a":50,"T":2,"m":true,"M":true})",
       {"Информация по сделкам (подробная).", "   Цена за базовый актив  0.001. Кол-во базового актива 100",
        "   ID этой сделки 12345"}},
      {HTrade, R"({"e":"trade","t":"x"})", {"Информация по сделкам (подробная).", "ОШИБКА!!! Декодирование JSON. "}},
      {HAggTrade,
       R"({"e":"aggTrade","E":1,"s":"BNBBTC","a":7,"p":"0.002","q":"3","f":100,"l":105,"T":2,"m":true,"M":true})",
       {"Информация по совершенным сделкам (агрегированная).", "   Цена за базовый актив  0.002. Кол-во базового актива 3",
        "   ID этой, совокупной (агрегированной)сделки 7", "   ID первой сделки 100. ID последней сделки 105"}},
      {HDepth, R"({"u":400900217,"s":"BNBUSDT","b":"25.35","B":"31.21","a":"25.36","A":"40.66"})",
       {"{UpdateID:400900217 Symbol:BNBUSDT BestBidPrice:25.35 BestBidQty:31.21 BestAskPrice:25.36 BestAskQty:40.66}"}},
      {HDepth, R"({"e":"depthUpdate","u":1,"b":[["0.1","2"]],"a":[]})", {"ОШИБКА!!! Декодирование JSON. "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    LogCapture log;
    c.handler(c.frame);
    auto lines = log.Lines();
    // The exact count catches extra lines, and stopping here keeps the loop below from indexing
    // past the expected list.
    ASSERT_EQ(lines.size(), c.lines.size()) << log.All();
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
  }
}

TEST(StreamHandlers, UndecodableReplyIsLogged) {
  Streams.Init();
  // All three texts are valid JSON and fail only on a type: an id that is a string, a result list
  // holding a number, and a result that is an object.
  for (const char* frame : {R"({"id":"seven"})", R"({"id":1,"result":[1]})", R"({"id":1,"result":{}})"}) {
    SCOPED_TRACE(frame);
    LogCapture log;
    Streams.Response(frame);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Streams.Response. Декодирование JSON. ")) << log.All();
  }
}

}  // namespace

// Every member of the event records under the exchange's key; a null member counts as absent.
TEST(StreamHandlers, EventRecordsReadEveryMemberUnderItsKey) {
  // Some keys differ only in case: t and T, l and L, v and V, q and Q. Each of these carries its
  // own value, so a reader that ignored case or swapped two of them would show in the printed
  // record.
  KlineEventStruct k;
  ASSERT_TRUE(DecodeJson(R"({"e":"kline","E":123456789,"s":"BNBBTC","k":{"t":123400000,"T":123460000,"s":"BNBBTC",)"
                         R"("i":"1m","f":100,"L":200,"o":"0.0010","c":"0.0020","h":"0.0025","l":"0.0015",)"
                         R"("v":"1000","n":100,"x":false,"q":"1.0000","V":"500","Q":"0.500","B":"123456"}})",
                         &k, JsonRead::kStrict)
                  .ok());
  // Prices and volumes stay strings, so "0.0010" is printed with its last zero. Turning them into
  // numbers on the way would lose it.
  EXPECT_EQ(PrintRecord(k),
            "{EventType:kline EventTime:123456789 Symbol:BNBBTC KlineData:{OpenTime:123400000 CloseTime:123460000 "
            "Symbol:BNBBTC Interval:1m FirstTrade:100 LastTrade:200 OpenPrice:0.0010 ClosePrice:0.0020 "
            "HighPrice:0.0025 LowPrice:0.0015 VolumeBase:1000 NumberTrade:100 IsKlineClosed:false VolumeQuote:1.0000 "
            "VolumeTakerBuyBase:500 VolumeTakerBuyQuote:0.500 Ignore:123456}}");
  // "M" is null while "m" is true. The record must print Ignore as false and IsBuyerMaker as true,
  // which also shows that the two keys are not mixed up.
  WsTradeStruct t;
  ASSERT_TRUE(DecodeJson(R"({"e":"trade","E":1,"s":"BNBBTC","t":12345,"p":"0.001","q":"100","b":88,"a":50,"T":2,)"
                         R"("m":true,"M":null})",
                         &t, JsonRead::kStrict)
                  .ok());
  EXPECT_EQ(PrintRecord(t),
            "{EventType:trade EventTime:1 Symbol:BNBBTC TradeID:12345 Price:0.001 Quantity:100 BuyerOrderID:88 "
            "SellerOrderID:50 TradeTime:2 IsBuyerMaker:true Ignore:false}");
  // The key "a" means the aggregate's own id here but the seller's order id in a plain trade, so
  // the two records cannot share one key table.
  WsAggTradeStruct a;
  ASSERT_TRUE(DecodeJson(R"({"e":"aggTrade","E":1,"s":"BNBBTC","a":7,"p":"0.002","q":"3","f":100,"l":105,"T":2,)"
                         R"("m":true,"M":true})",
                         &a, JsonRead::kStrict)
                  .ok());
  EXPECT_EQ(PrintRecord(a),
            "{EventType:aggTrade EventTime:1 Symbol:BNBBTC AggTradeID:7 Price:0.002 Quantity:3 FirstTradeID:100 "
            "LastTradeID:105 TradeTime:2 IsBuyerMaker:true Ignore:true}");
}
}  // namespace zentrova
