// The GUI socket: registration and replacement of pages, the read loop and its dispatch, the
// send routine with its wire forms and time-out, the memory report. Real sockets on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/Channel.h"
#include "app/Record.h"
#include "app/Process.h"
#include "app/WebApplication.h"
#include "gui/WebApplication.h"
#include "tests/support/FakeClock.h"
#include "tests/support/GUIPage.h"
#include "tests/support/Hex.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace zentrova {

using namespace std::chrono_literals;

namespace {

struct WireForms {
  std::string Type = "WireForms";
  int Plain = 5;
  Fixed64 Fixed = 5;
  double Float = 1;
};

struct EchoRequest {
  std::string Type = "Echo";
  std::string Text;
};

struct NoType {
  std::string Text;
};

struct RamMessage {
  std::string Type;
  double Ram = 0;
};

struct ChartBlock {
  std::string Type = "DataForChart_R";
  std::string Name1, Name2, Name3, Yunit, Xunit, Info;
  std::vector<double> Data;
};

}  // namespace

ZENTROVA_RECORD(WireForms, Type, Plain, Fixed, Float);
ZENTROVA_RECORD(EchoRequest, Type, Text);
ZENTROVA_RECORD(NoType, Text);
ZENTROVA_RECORD(RamMessage, Type, Ram);
ZENTROVA_RECORD(ChartBlock, Type, Name1, Name2, Name3, Yunit, Xunit, Info, Data);

namespace {

template <class T>
std::string Pack(const T& v) {
  std::string out;
  EXPECT_TRUE(EncodeMsgpack(v, &out).ok());
  return out;
}

std::string Echo(const std::string& text) {
  EchoRequest r;
  r.Text = text;
  return Pack(r);
}

// Handlers of the test table: "Echo" hands each request's Text to the test.
struct Requests {
  Channel<std::string> texts{1000};
  void Fill() {
    MessageHandlers["Echo"] = [this](const std::vector<uint8_t>& frame) {
      EchoRequest r;
      if (DecodeMsgpack(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), &r).ok())
        texts.TrySend(r.Text);
    };
  }
};

// A withdrawal hook that counts its runs and can be held inside until released. Its state is
// shared with the hook: a disconnect may still run the hook while the test that made it ends.
struct WithdrawalState {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool hold = false;
  bool inside = false;
  bool status_at_end = true;  // GUIConnection.Status as the withdrawal ends
};

struct Withdrawal {
  std::shared_ptr<WithdrawalState> s = std::make_shared<WithdrawalState>();
  bool& hold = s->hold;
  bool& status_at_end = s->status_at_end;

  ~Withdrawal() { SetGUIPriceWithdrawal(nullptr); }

  std::function<void()> Hook() {
    return [s = s] {
      std::unique_lock<std::mutex> lock(s->mu);
      s->inside = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->hold; });
      {
        ReaderLock g(GUIConnection.mu);
        s->status_at_end = GUIConnection.Status;
      }
      s->inside = false;
      ++s->runs;
      s->cv.notify_all();
    };
  }
  bool WaitRuns(int n, std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lock(s->mu);
    return s->cv.wait_for(lock, t, [&] { return s->runs >= n; });
  }
  bool WaitInside(std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lock(s->mu);
    return s->cv.wait_for(lock, t, [&] { return s->inside; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(s->mu);
    s->hold = false;
    s->cv.notify_all();
  }
  int Runs() {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->runs;
  }
};


}  // namespace

TEST(GUISocket, SendWithoutPageReturnsFalseAndLogsNothing) {
  TestGUIServer server;
  LogCapture log;
  EXPECT_FALSE(WebSocketWriteMessageGUI_JSON(WireForms{}));
  EXPECT_FALSE(SendInfoGUI("СonnectBinanceStatus", true));
  // The server's own start lines come from its thread and may land in the capture.
  for (const auto& line : log.Lines()) {
    bool start_line = line.find("Состояние соединения с Binance определенно") != std::string::npos ||
                      line.find("Соединения с Binance:") != std::string::npos ||
                      line.find("Запуск сервер для GUI") != std::string::npos;
    EXPECT_TRUE(start_line) << line;
  }
}

TEST(GUISocket, WireFormsAreByteExact) {
  TestGUIServer server;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));

  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(WireForms{}));
  auto m = page->Receive(60s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(page->LastWasBinary());
  // {Type: "WireForms", Plain: 5 (fixint), Fixed: 5 (int 64), Float: 1.0 (float 64)}
  std::string want = "\x84\xa4Type\xa9WireForms";
  want += std::string("\xa5Plain\x05", 7);
  want += std::string("\xa5" "Fixed\xd3\x00\x00\x00\x00\x00\x00\x00\x05", 15);
  want += std::string("\xa5" "Float\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00", 15);
  EXPECT_EQ(Hex(*m), Hex(want));

  // "InfoGUI": Data travels by the rules of the value it holds.
  ASSERT_TRUE(SendInfoGUI("СonnectBinanceStatus", true));
  m = page->Receive(60s);
  ASSERT_TRUE(m);
  std::string id = "СonnectBinanceStatus";
  std::string want_info = "\x83\xa4Type\xa7InfoGUI\xa2ID";
  want_info += static_cast<char>(0xa0 | id.size());
  want_info += id;
  want_info += "\xa4" "Data\xc3";
  EXPECT_EQ(Hex(*m), Hex(want_info));

  ASSERT_TRUE(SendInfoGUI("UpdateDataChart", Fixed64(0)));
  m = page->Receive(60s);
  ASSERT_TRUE(m);
  EXPECT_EQ(Hex(m->substr(m->size() - 9)), "d30000000000000000");
}

TEST(GUISocket, UnknownTypeIsLoggedAndReadingGoesOn) {
  Requests requests;
  TestGUIServer server([&] { requests.Fill(); });
  LogCapture log;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));

  EchoRequest unknown;
  unknown.Type = "Nope";
  ASSERT_TRUE(page->Send(Pack(unknown)));
  ASSERT_TRUE(page->Send(Pack(NoType{"x"})));
  // Latin C in place of the Cyrillic one: no such request.
  unknown.Type = "ConnectBinanceStatus";
  ASSERT_TRUE(page->Send(Pack(unknown)));
  // An unknown extra key is skipped by the envelope.
  ASSERT_TRUE(page->Send(Echo("after")));

  auto text = requests.texts.ReceiveFor(60s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "after");
  EXPECT_TRUE(log.Contains("ОШИБКА. Обработка сообщения не предусмотрена: Nope\n")) << log.All();
  EXPECT_TRUE(log.Contains("ОШИБКА. Обработка сообщения не предусмотрена: \n")) << log.All();
  EXPECT_TRUE(log.Contains("ОШИБКА. Обработка сообщения не предусмотрена: ConnectBinanceStatus\n")) << log.All();
  EXPECT_FALSE(log.Contains("Декодирование"));
}

TEST(GUISocket, RequestsRunSideBySide) {
  // A handler that waits for a later request of the same page: only possible when each
  // request runs on a task of its own and the loop reads on at once.
  std::mutex mu;
  std::condition_variable cv;
  bool second = false;
  Channel<std::string> done(10);
  TestGUIServer server([&] {
    MessageHandlers["Slow"] = [&](const std::vector<uint8_t>&) {
      std::unique_lock<std::mutex> lock(mu);
      bool ok = cv.wait_for(lock, 5s, [&] { return second; });
      done.TrySend(ok ? "slow done" : "slow timed out");
    };
    MessageHandlers["Echo"] = [&](const std::vector<uint8_t>&) {
      std::lock_guard<std::mutex> lock(mu);
      second = true;
      cv.notify_all();
    };
  });
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  EchoRequest slow;
  slow.Type = "Slow";
  ASSERT_TRUE(page->Send(Pack(slow)));
  ASSERT_TRUE(page->Send(Echo("go")));
  auto r = done.ReceiveFor(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "slow done");
}

TEST(GUISocket, UndecodableEnvelopeEndsReadingButSendsStillArrive) {
  Requests requests;
  TestGUIServer server([&] { requests.Fill(); });
  Withdrawal withdrawal;
  SetGUIPriceWithdrawal(withdrawal.Hook());
  LogCapture log;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));

  ASSERT_TRUE(page->Send(std::string("\x92\x01\x02", 3)));  // an array, not a map
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ОШИБКА!!! Декодирование JSON."); }, 60s)) << log.All();
  ASSERT_TRUE(page->Send(Echo("unread")));
  EXPECT_FALSE(requests.texts.ReceiveFor(300ms).has_value());

  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(WireForms{}));
  auto m = page->Receive(60s);
  ASSERT_TRUE(m);
  EXPECT_EQ(MessageType(*m), "WireForms");
  EXPECT_EQ(withdrawal.Runs(), 0);
  EXPECT_FALSE(log.Contains("Disconnect."));
}

TEST(GUISocket, EnvelopeWithWrongTypeKindEndsReading) {
  Requests requests;
  TestGUIServer server([&] { requests.Fill(); });
  LogCapture log;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->Send(std::string("\x81\xa4Type\x05", 7)));  // {Type: 5}
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ОШИБКА!!! Декодирование JSON."); }, 60s)) << log.All();
  ASSERT_TRUE(page->Send(Echo("unread")));
  EXPECT_FALSE(requests.texts.ReceiveFor(300ms).has_value());
}

TEST(GUISocket, SecondPageReplacesTheFirst) {
  Requests requests;
  TestGUIServer server([&] { requests.Fill(); });
  Withdrawal withdrawal;
  SetGUIPriceWithdrawal(withdrawal.Hook());
  LogCapture log;

  auto first = GUIPage::Open(server.port());
  ASSERT_TRUE(first);
  ASSERT_TRUE(server.WaitCurrent(*first));
  // A frame the first page sends as the second one takes over is not run (its answer would
  // reach the second page).
  auto second = GUIPage::Open(server.port());
  ASSERT_TRUE(second);
  ASSERT_TRUE(server.WaitCurrent(*second));

  // The first page is closed with a close frame that says why; its end changes nothing else.
  ASSERT_TRUE(WaitFor([&] { return first->Ended(); }, 60s));
  EXPECT_EQ(first->CloseReason(), "1008 replaced by a newer connection");
  EXPECT_FALSE(first->Send(Echo("from the first")) && requests.texts.ReceiveFor(500ms).has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(withdrawal.Runs(), 0);
  EXPECT_FALSE(log.Contains("Disconnect. Закрываем Websocket соединение c GUI"));
  EXPECT_FALSE(log.Contains("Неизвестная")) << log.All();

  // Later sends reach the second page only, and it keeps its socket.
  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(WireForms{}));
  EXPECT_TRUE(second->Receive(60s).has_value());
  EXPECT_FALSE(second->Ended());
}

// Two pages opened one after the other: the second is the receiver even when the first one's
// registering task runs after the second's. Every registering task is held here until the test
// lets it go, the second's first.
TEST(GUISocket, ThePageAcceptedLastWinsWhateverOrderTheTasksRun) {
  // Shared with the held tasks, which may outlive a failed test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> held;  // orders of the tasks that reached the hook
    std::vector<uint64_t> released;
  };
  auto gate = std::make_shared<Gate>();
  SetGUIConnectTaskHook([gate](uint64_t order) {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->held.push_back(order);
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 30s, [&] {
      return std::find(gate->released.begin(), gate->released.end(), order) != gate->released.end();
    });
  });
  std::mutex& mu = gate->mu;
  std::condition_variable& cv = gate->cv;
  std::vector<uint64_t>& held = gate->held;
  std::vector<uint64_t>& released = gate->released;
  TestGUIServer server;
  auto first = GUIPage::Open(server.port());
  ASSERT_TRUE(first);
  auto second = GUIPage::Open(server.port());
  ASSERT_TRUE(second);
  std::vector<uint64_t> orders;
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held.size() == 2; }));
    orders = held;
    std::sort(orders.begin(), orders.end());
    released.push_back(orders[1]);  // the second page's task first
    cv.notify_all();
  }
  ASSERT_TRUE(server.WaitCurrent(*second));
  {
    std::lock_guard<std::mutex> lock(mu);
    released.push_back(orders[0]);
    cv.notify_all();
  }
  // The first page, registering late, is closed as replaced; the second keeps the link.
  ASSERT_TRUE(WaitFor([&] { return first->Ended() || second->Ended(); }, 60s));
  EXPECT_TRUE(first->Ended());
  EXPECT_EQ(first->CloseReason(), "1008 replaced by a newer connection");
  SetGUIConnectTaskHook(nullptr);
  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(WireForms{}));
  EXPECT_TRUE(second->Receive(60s).has_value());
  EXPECT_FALSE(second->Ended());
}

// Pages that replace one another never pile up: each replaced socket is closed, so the
// connection cap is never reached by one user's reloads.
TEST(GUISocket, ReplacedSocketsDoNotReachTheConnectionCap) {
  TestGUIServer server;
  std::unique_ptr<GUIPage> last;
  for (int i = 0; i < 80; ++i) {
    auto page = GUIPage::Open(server.port());
    ASSERT_TRUE(page) << i;
    ASSERT_TRUE(server.WaitCurrent(*page)) << i;
    if (last) {
      ASSERT_TRUE(WaitFor([&] { return last->Ended(); }, 60s)) << i;
    }
    last = std::move(page);
  }
  ASSERT_TRUE(WebSocketWriteMessageGUI_JSON(WireForms{}));
  EXPECT_TRUE(last->Receive(60s).has_value());
}

TEST(GUISocket, ReloadWithdrawsBeforeTheNewPageRegisters) {
  TestGUIServer server;
  Withdrawal withdrawal;
  withdrawal.hold = true;
  SetGUIPriceWithdrawal(withdrawal.Hook());
  LogCapture log;

  auto old_page = GUIPage::Open(server.port());
  ASSERT_TRUE(old_page);
  ASSERT_TRUE(server.WaitCurrent(*old_page));

  old_page->Close(1001);  // what a browser sends when the page is left or reloaded
  ASSERT_TRUE(withdrawal.WaitInside(60s));
  // The reloaded page connects while the withdrawal still runs: it must wait for it.
  auto new_page = GUIPage::Open(server.port());
  ASSERT_TRUE(new_page);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(WebSocketWriteMessageGUI_JSON(WireForms{}));
  withdrawal.Release();
  ASSERT_TRUE(withdrawal.WaitRuns(1, 60s));
  EXPECT_FALSE(withdrawal.status_at_end) << "the new page registered during the withdrawal";

  ASSERT_TRUE(server.WaitCurrent(*new_page));
  EXPECT_EQ(withdrawal.Runs(), 1);
  EXPECT_FALSE(log.Contains("Неизвестная")) << log.All();
  EXPECT_TRUE(log.Contains("Disconnect. Закрываем Websocket соединение c GUI\n"));
  EXPECT_TRUE(log.Contains(fmt::format("Ссылка на GUI сервер: localhost:{}\n", server.port())));
}

// A browser closing its tab: the close frame 1001, then a reset before the server's close
// reply. The page said it went away; that is no error.
TEST(GUISocket, GoingAwayFollowedByResetIsNoError) {
  TestGUIServer server;
  Withdrawal withdrawal;
  SetGUIPriceWithdrawal(withdrawal.Hook());
  LogCapture log;
  for (int i = 0; i < 20; ++i) {
    RawConnection page(server.port());
    ASSERT_TRUE(page.Upgrade());
    ASSERT_TRUE(page.Write(RawConnection::Frame(8, true, std::string("\x03\xe9", 2))));
    page.Reset();
    ASSERT_TRUE(withdrawal.WaitRuns(i + 1, 60s));
  }
  EXPECT_FALSE(log.Contains("Неизвестная")) << log.All();
}

TEST(GUISocket, CloseOtherThanGoingAwayIsLoggedAndDisconnects) {
  TestGUIServer server;
  Withdrawal withdrawal;
  SetGUIPriceWithdrawal(withdrawal.Hook());
  LogCapture log;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));
  page->Close(1000);
  ASSERT_TRUE(withdrawal.WaitRuns(1, 60s));
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Неизвестная. Чтения сообщения из websocket GUI: ")) << log.All();
  EXPECT_FALSE(WebSocketWriteMessageGUI_JSON(WireForms{}));
}

TEST(GUISocket, PageThatStopsReadingTimesOutAndIsDropped) {
  TestGUIServer server;
  Withdrawal withdrawal;
  SetGUIPriceWithdrawal(withdrawal.Hook());
  SetGUIWriteTimeout(300ms);
  LogCapture log;

  GUIPage::Options opt;
  opt.read = false;
  opt.receive_buffer = 4096;
  auto page = GUIPage::Open(server.port(), opt);
  ASSERT_TRUE(page);
  ASSERT_TRUE(WaitFor([] {
    ReaderLock g(GUIConnection.mu);
    return GUIConnection.Status;
  }, 5s));

  EchoRequest big;
  big.Text.assign(1 << 20, 'x');
  int sent = 0;
  bool failed = false;
  auto start = std::chrono::steady_clock::now();
  for (; sent < 200; ++sent) {
    if (!WebSocketWriteMessageGUI_JSON(big)) {
      failed = true;
      break;
    }
  }
  ASSERT_TRUE(failed) << "sent " << sent << " MiB to a page that never reads";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(log.Contains("ОШИБКА! Отправка сообщения: ")) << log.All();
  ASSERT_TRUE(withdrawal.WaitRuns(1, 60s));
  EXPECT_FALSE(WebSocketWriteMessageGUI_JSON(WireForms{}));
}

TEST(GUISocket, SlowReaderKeepsItsConnectionWhileChartPointsFlood) {
  // A page that takes some 2 KB a millisecond while the program sends far more: convergence
  // points, the live candle over and over, and a price history of 9 MB among them, which such a
  // page needs seconds to take. Every point arrives, the live candle ends at its last value,
  // and the connection stays.
  TestGUIServer server;
  // Progress, not speed, keeps a connection: the bound is well above any stall of the reader
  // thread on a loaded machine under the race check.
  SetGUIWriteTimeout(5s);
  LogCapture log;
  RawConnection page(server.port(), 4096);
  ASSERT_TRUE(page.Connected());
  ASSERT_TRUE(page.Upgrade());
  ASSERT_TRUE(WaitFor([] {
    ReaderLock g(GUIConnection.mu);
    return GUIConnection.Status;
  }, 5s));

  constexpr int kPoints = 3000;
  constexpr double kLive = 1.7e12;
  constexpr int kHistory = 200000;
  std::mutex mu;
  std::vector<ChartBlock> got;
  std::atomic<bool> ended{false}, done{false};
  std::thread reader([&] {
    ServerMessages messages;
    std::string chunk;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (!page.ReadSome(&chunk, 2048, 100ms)) {
        ended = true;
        return;
      }
      for (const std::string& f : messages.Take(chunk)) {
        ChartBlock b;
        if (MessageType(f) != "DataForChart_R" || !DecodeMsgpack(f, &b).ok()) continue;
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(std::move(b));
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  auto block = [](std::string name1, std::string info, std::vector<double> data) {
    ChartBlock b;
    b.Name1 = std::move(name1);
    b.Name2 = b.Name1 == "Price" ? "ETHUSDT" : "set";
    b.Info = std::move(info);
    b.Data = std::move(data);
    return b;
  };
  bool all_sent = true;
  for (int i = 0; i < kPoints; ++i) {
    all_sent &= WebSocketWriteMessageGUI_JSON(block("ConvergenceAverage", "", {double(i), 1.0 / (i + 1)}));
    all_sent &= WebSocketWriteMessageGUI_JSON(block("Price", "Kline", {kLive, 1, 2, 0.5, double(i)}));
    if (i == 100) {
      std::vector<double> history;
      for (int k = 0; k < kHistory; ++k) history.insert(history.end(), {kLive - (kHistory - k) * 60000.0, 1, 2, 0.5, 1});
      all_sent &= WebSocketWriteMessageGUI_JSON(block("Price", "Kline", std::move(history)));
    }
  }
  EXPECT_TRUE(all_sent);

  auto last_arrived = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return !got.empty() && got.back().Name1 == "Price" && got.back().Data.size() == 5 &&
           got.back().Data[4] == kPoints - 1;
  };
  EXPECT_TRUE(WaitFor([&] { return last_arrived() || ended; }, 120s));
  done = true;
  reader.join();
  EXPECT_FALSE(ended) << log.All();
  EXPECT_FALSE(log.Contains("ОШИБКА! Отправка сообщения")) << log.All();
  {
    ReaderLock g(GUIConnection.mu);
    EXPECT_TRUE(GUIConnection.Status);
  }

  std::vector<double> xs;
  int live = 0, histories = 0;
  double live_close = -1;
  for (const ChartBlock& b : got) {
    if (b.Name1 == "ConvergenceAverage") {
      ASSERT_EQ(b.Data.size(), 2u);
      xs.push_back(b.Data[0]);
    } else if (b.Data.size() == 5) {
      ++live;
      EXPECT_GT(b.Data[4], live_close) << "live candles keep their order";
      live_close = b.Data[4];
    } else {
      ++histories;
      EXPECT_EQ(b.Data.size(), size_t{5} * kHistory);
    }
  }
  std::vector<double> want;
  for (int i = 0; i < kPoints; ++i) want.push_back(i);
  EXPECT_EQ(xs, want) << "every convergence point once, in order";
  EXPECT_EQ(histories, 1);
  EXPECT_EQ(live_close, kPoints - 1);
  // Behind the history the waiting live candles gave way to newer ones.
  EXPECT_LT(live, kPoints / 2);
}

TEST(GUISocket, SmallAnswerPassesTheBulkFramesOfAnotherRequest) {
  // A page that has taken nothing yet of a bulk answer of two 16 MiB frames (more than the
  // system's socket buffers hold) asks for a small answer: it is queued at once and goes out
  // right after the bulk frame being written, before the bulk answer ends, whose own small
  // closing message keeps its place. The page offers compression, as a browser does.
  std::atomic<bool> bulk_queued{false}, small_queued{false};
  TestGUIServer server([&] {
    MessageHandlers["Bulk"] = [&](const std::vector<uint8_t>&) {
      for (char part : {'a', 'b'}) {
        EchoRequest b;
        b.Type = "BulkPart";
        b.Text.assign(std::size_t{16} << 20, part);
        WebSocketWriteMessageGUI_JSON(b);
      }
      bulk_queued = true;
      EchoRequest end;
      end.Type = "BulkEnd";  // small, yet behind its sender's bulk frames
      WebSocketWriteMessageGUI_JSON(end);
    };
    MessageHandlers["Small"] = [&](const std::vector<uint8_t>&) {
      EchoRequest r;
      r.Type = "SmallAnswer";
      WebSocketWriteMessageGUI_JSON(r);
      small_queued = true;
    };
  });
  RawConnection page(server.port(), 4096);
  ASSERT_TRUE(page.Connected());
  ASSERT_TRUE(page.Upgrade(true));
  ASSERT_FALSE(page.Deflated());
  ASSERT_TRUE(WaitFor([] {
    ReaderLock g(GUIConnection.mu);
    return GUIConnection.Status;
  }, 5s));
  EchoRequest bulk, small;
  bulk.Type = "Bulk";
  small.Type = "Small";
  ASSERT_TRUE(page.Write(RawConnection::Frame(2, true, Pack(bulk))));
  ASSERT_TRUE(WaitFor([&] { return bulk_queued.load(); }, 60s));
  ASSERT_TRUE(page.Write(RawConnection::Frame(2, true, Pack(small))));
  // Not held back until the page has read the bulk frames.
  EXPECT_TRUE(WaitFor([&] { return small_queued.load(); }, 60s));

  std::vector<std::string> order;
  ServerMessages messages;
  std::string chunk;
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  while (order.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    if (!page.ReadSome(&chunk, std::size_t{1} << 20, 100ms)) break;
    for (const std::string& f : messages.Take(chunk)) {
      const std::string type = MessageType(f);
      if (type == "BulkPart" || type == "SmallAnswer" || type == "BulkEnd") order.push_back(type);
    }
  }
  EXPECT_TRUE(messages.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"BulkPart", "SmallAnswer", "BulkPart", "BulkEnd"}));
}

TEST(GUISocket, MemoryReportSendsOnceWhileTheHeapIsSteady) {
  // The C library's heap figures: an instrumented build's own allocator leaves them at zero.
  if (HeapInUseBytes() == 0) GTEST_SKIP() << "the allocator in use reports no heap";
  TestGUIServer server;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));
  while (page->Receive(10ms, true)) {
  }

  // Move the heap to a 0.01 GiB step the report has not taken yet: two steps up, or three
  // when an earlier test left the report's last figure on the first.
  const double gib = 1073741824.0;
  double steps = std::round(static_cast<double>(HeapInUseBytes()) / gib * 100);
  double target = 0;
  std::vector<std::unique_ptr<char[]>> held;
  std::optional<std::string> first;
  for (int up = 2; up <= 3 && !first; ++up) {
    target = (steps + up) / 100;
    auto extra = static_cast<size_t>(target * gib - static_cast<double>(HeapInUseBytes()));
    held.emplace_back(new char[extra]);
    volatile char* keep = held.back().get();
    keep[0] = 1;
    keep[extra - 1] = 1;
    ASSERT_GE(static_cast<double>(HeapInUseBytes()), (target - 0.004) * gib);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!first && std::chrono::steady_clock::now() < deadline) {
      auto m = page->Receive(200ms, true);
      if (m && MessageType(*m) == "InfoRAM") first = m;
    }
  }
  ASSERT_TRUE(first) << "no InfoRAM";
  RamMessage ram;
  ASSERT_TRUE(DecodeMsgpack(*first, &ram).ok());
  EXPECT_DOUBLE_EQ(ram.Ram, target);
  EXPECT_EQ(Hex(first->substr(first->size() - 9, 1)), "cb");
  // {"Type": "InfoRAM", "Ram": <float64>}, in that order.
  EXPECT_EQ(Hex(first->substr(0, first->size() - 8)), "82a454797065a7496e666f52414da352616dcb");

  int more = 0;
  auto quiet_until = std::chrono::steady_clock::now() + 1600ms;
  while (std::chrono::steady_clock::now() < quiet_until) {
    auto m = page->Receive(100ms, true);
    if (m && MessageType(*m) == "InfoRAM") ++more;
  }
  EXPECT_EQ(more, 0);
  held.clear();
}

TEST(GUIHandlers, TableHoldsTheThirtyEightRequests) {
  MessageHandlers.clear();
  InitializationWebsocketMessageHandleFunc();
  EXPECT_EQ(MessageHandlers.size(), 38u);
  for (const char* type : {"GetApplicationVersion", "NNStartTrain", "CancelProcess", "GetExternalIP",
                           "CheckExternalIP", "BeforeClose_R", "СonnectBinanceStatus"}) {
    EXPECT_EQ(MessageHandlers.count(type), 1u) << type;
  }
  EXPECT_EQ(MessageHandlers.count("ConnectBinanceStatus"), 0u);  // Latin C
  MessageHandlers.clear();
}

TEST(GUIHandlers, CancelProcessSetsTheFlagOverTheSocket) {
  TestGUIServer server([] { InitializationWebsocketMessageHandleFunc(); });
  LogCapture log;
  ProcessStart("TraineNNset1");
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  // {Type: "CancelProcess", NameProcess: "TraineNNset1"}
  std::string req = "\x82\xa4Type\xad" "CancelProcess\xab" "NameProcess\xac" "TraineNNset1";
  ASSERT_TRUE(page->Send(req));
  ASSERT_TRUE(WaitFor([] { return ProcessCancelCheck("TraineNNset1"); }, 60s));
  EXPECT_TRUE(log.Contains("Запрос GUI. Прервать процесс. TraineNNset1\n")) << log.All();

  // An undecodable request: logged, nothing flagged.
  ProcessStart("Bot");
  std::string bad = "\x82\xa4Type\xad" "CancelProcess\xab" "NameProcess\x05";
  ASSERT_TRUE(page->Send(bad));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("ОШИБКА!!! Декодирование JSON.\n"); }, 60s)) << log.All();
  EXPECT_FALSE(ProcessCancelCheck("Bot"));
}

namespace {

// Lines of log that hold text.
int LinesWith(const LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace

// The error lines a page's frames provoke, in the read loop (an unknown type) and in the
// requests' tasks (a refusal), are written in a burst and then one a second, with the count of
// those left out: past the log's bound, where such lines are still written, a flood of them adds
// a bounded number of bytes.
TEST(GUISocket, ErrorLinesThatFramesProvokeAreLimited) {
  FakeClock clock;
  std::atomic<int> refused{0};
  Requests requests;
  TestGUIServer server([&] {
    requests.Fill();
    MessageHandlers["Refuse"] = [&](const std::vector<uint8_t>&) {
      LOG("ОШИБКА!!! {}", "the request is refused");
      ++refused;
    };
  });
  SetGUIServerLogClock(&clock);
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  ASSERT_TRUE(server.WaitCurrent(*page));
  struct BoundAgain {
    ~BoundAgain() { LogSetSizeBound(0); }
  } bound_again;
  LogCapture log;
  LogSetSizeBound(4096);
  for (int i = 0; i < 200; ++i) LOG("filler line {}", i);
  ASSERT_TRUE(log.Contains("Предупреждение! Лог этого запуска достиг 4096 байт"));
  auto bytes = [&] { return log.All().size(); };

  constexpr int kFrames = 3000;
  const std::string dropped = "Предупреждение! Не записано строк, вызванных запросами страницы GUI: ";
  EchoRequest unknown;
  unknown.Type = std::string(600, 'u');
  const std::string unknown_line = "ОШИБКА. Обработка сообщения не предусмотрена: uuuu";
  struct Case {
    const char* what;
    std::string frame;
    std::string line;
    std::function<bool(int)> done;  // whether every frame sent so far (its argument) was taken
  };
  const Case cases[] = {
      {"unknown type", Pack(unknown), unknown_line,
       [&](int) {
         EXPECT_TRUE(page->Send(Echo("after")));
         return requests.texts.ReceiveFor(60s).has_value();
       }},
      {"refused request", "\x81\xa4Type\xa6Refuse", "ОШИБКА!!! the request is refused",
       [&](int frames) { return WaitFor([&] { return refused.load() >= frames; }, 60s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t start = bytes();
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(page->Send(c.frame)) << i;
    ASSERT_TRUE(c.done(kFrames));
    EXPECT_LT(bytes() - start, 100u << 10);
    EXPECT_EQ(LinesWith(log, c.line), 100) << "a burst";
    EXPECT_EQ(LinesWith(log, dropped), 0);

    // Once the second has passed, the next line goes with the count of those left out.
    clock.Advance(1s);
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(page->Send(c.frame)) << i;
    ASSERT_TRUE(c.done(2 * kFrames));
    EXPECT_LT(bytes() - start, 100u << 10);
    EXPECT_EQ(LinesWith(log, c.line), 101);
    EXPECT_EQ(LinesWith(log, dropped + std::to_string(kFrames - 100) + " (слишком часто)"), 1) << log.All().substr(start);
    log.Clear();
  }
}

TEST(GUISocket, OversizedFrameClosesOnlyThatConnection) {
  Requests requests;
  TestGUIServer server([&] { requests.Fill(); });

  // Headers claiming 2^40 and 2^63-1 bytes, one just past the limit, and a message that grows
  // past the limit over continuation frames: each closes its own connection.
  const std::string chunk(kGUIFrameMax / 4, 'x');
  std::vector<std::vector<std::string>> attacks = {
      {RawConnection::Frame(2, true, "", uint64_t{1} << 40)},
      {RawConnection::Frame(2, true, "", (uint64_t{1} << 63) - 1)},
      {RawConnection::Frame(2, true, "", kGUIFrameMax + 1)},
      {RawConnection::Frame(2, false, chunk), RawConnection::Frame(0, false, chunk),
       RawConnection::Frame(0, false, chunk), RawConnection::Frame(0, false, chunk),
       RawConnection::Frame(0, true, "x")},
  };
  for (size_t i = 0; i < attacks.size(); ++i) {
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Upgrade()) << i;
    for (const auto& f : attacks[i]) {
      if (!raw.Write(f)) break;
    }
    EXPECT_TRUE(raw.WaitClosed(60s)) << i;
    // The server goes on serving: a new page is read.
    auto page = GUIPage::Open(server.port());
    ASSERT_TRUE(page) << i;
    ASSERT_TRUE(page->Send(Echo("still " + std::to_string(i))));
    auto text = requests.texts.ReceiveFor(60s);
    ASSERT_TRUE(text) << i;
    EXPECT_EQ(*text, "still " + std::to_string(i));
  }

  // A message just within the limit is read whole.
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  std::string big = Echo(std::string(kGUIFrameMax - 64, 'y'));
  ASSERT_LE(big.size(), kGUIFrameMax);
  ASSERT_TRUE(page->Send(big));
  auto text = requests.texts.ReceiveFor(60s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kGUIFrameMax - 64);
  EXPECT_FALSE(page->Ended());
}

TEST(GUISocket, CompressionOfferedIsDeclinedAndACompressedFrameClosesTheSocket) {
  // A page that offers permessage-deflate, as a browser does, gets a socket without it; a frame
  // it compresses all the same (some kilobytes that would inflate past the limit) closes its
  // connection, and nothing of it reaches a handler. The next page is served as before.
  Requests requests;
  TestGUIServer server([&] { requests.Fill(); });
  {
    const std::string frame = RawConnection::DeflatedFrame(Echo(std::string(kGUIFrameMax, 'z')));
    ASSERT_LT(frame.size(), std::size_t{1} << 20);
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Upgrade(true));
    EXPECT_FALSE(raw.Deflated());
    ASSERT_TRUE(raw.Write(frame));
    EXPECT_TRUE(raw.WaitClosed(60s));
  }
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Upgrade(true));
  ASSERT_TRUE(raw.Write(RawConnection::Frame(2, true, Echo("plain"))));
  auto text = requests.texts.ReceiveFor(60s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "plain");
  EXPECT_FALSE(requests.texts.ReceiveFor(200ms));
}

TEST(GUISocket, OutsideTextsMakeOneEscapedLogLine) {
  TestGUIServer server([] { InitializationWebsocketMessageHandleFunc(); });
  LogCapture log;
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  const std::string name = "x\n12:00:00 forged.cpp:1: Стоп\r" + std::string(1, '\0') + "\x1b[2J\xc2\x9b\xff";

  // An unknown Type and a cancel of a name: each one line, with the outside text escaped.
  EchoRequest unknown;
  unknown.Type = name;
  ASSERT_TRUE(page->Send(Pack(unknown)));
  std::string req = std::string("\x82\xa4Type\xad" "CancelProcess\xab" "NameProcess") + "\xd9" +
                    static_cast<char>(name.size()) + name;
  ASSERT_TRUE(page->Send(req));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Запрос GUI. Прервать процесс."); }, 60s)) << log.All();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Обработка сообщения не предусмотрена"); }, 60s)) << log.All();

  const std::string escaped = "x\\n12:00:00 forged.cpp:1: Стоп\\r\\x00\\x1B[2J\\u009B\\xFF";
  EXPECT_TRUE(log.Contains("Запрос GUI. Прервать процесс. " + escaped + "\n")) << log.All();
  EXPECT_TRUE(log.Contains("ОШИБКА. Обработка сообщения не предусмотрена: " + escaped + "\n")) << log.All();
  EXPECT_EQ(LinesWith(log, "forged.cpp"), 2) << log.All();
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_EQ(l.find('\0'), std::string::npos) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
  }

  // A long name is cut; and no name a job never registered is kept.
  const std::string long_name(100000, 'n');
  std::string req2 = std::string("\x82\xa4Type\xad" "CancelProcess\xab" "NameProcess") +
                     std::string("\xdb\x00\x01\x86\xa0", 5) + long_name;  // str32 of 100000 bytes
  ASSERT_TRUE(page->Send(req2));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("(100000 байт)"); }, 60s)) << log.All();
  for (const auto& l : log.Lines()) EXPECT_LT(l.size(), 1024u);
  EXPECT_FALSE(ProcessCancelCheck(long_name));
  EXPECT_FALSE(ProcessCancelCheck(name));
}

TEST(GUISocket, LargeRequestsWaitWhileRunningHandlersHoldTheBudget) {
  // Handlers that hold their request until released: while three large ones run, the estimate
  // of what they may take is past the budget, so the next request waits; none is lost.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  Requests requests;
  TestGUIServer server([&] {
    requests.Fill();
    MessageHandlers["Hold"] = [&](const std::vector<uint8_t>&) {
      ++holding;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 30s, [&] { return release; });
    };
  });
  auto page = GUIPage::Open(server.port());
  ASSERT_TRUE(page);
  // {Type: "Hold", Pad: [nil x 4 Mi]}: some 100 MiB each as the budget counts it.
  const uint32_t n = 4u << 20;
  std::string hold = std::string("\x82\xa4Type\xa4Hold\xa3Pad\xdd", 16) + static_cast<char>(n >> 24) +
                     static_cast<char>(n >> 16) + static_cast<char>(n >> 8) + static_cast<char>(n) +
                     std::string(n, '\xc0');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page->Send(hold));
  ASSERT_TRUE(WaitFor([&] { return holding.load() == 3; }, 60s));
  ASSERT_TRUE(page->Send(Echo("after the large ones")));
  EXPECT_FALSE(requests.texts.ReceiveFor(500ms).has_value());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto text = requests.texts.ReceiveFor(60s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "after the large ones");
}

}  // namespace zentrova
