// The GUI connection: registration, read loop and dispatch, the send routine, the memory report.
#include "app/WebApplication.h"

#include <malloc.h>

#include <deque>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/Log.h"
#include "app/Record.h"
#include "app/Task.h"
#include "app/Tools.h"
#include "app/WebApplicationEnvelope.h"
#include "app/WebApplicationSocket.h"

namespace zentrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Never destroyed: detached request threads may still use them while the process ends.
std::map<std::string, MessageHandlerFunc>& MessageHandlers = *new std::map<std::string, MessageHandlerFunc>();
std::atomic<int> PortGUI{8080};
std::mutex& GUISessionMutex = *new std::mutex();
ConnectGUIStruct& GUIConnection = *new ConnectGUIStruct();

namespace {

std::atomic<int64_t> g_write_timeout_ms{30000};

struct Hooks {
  std::mutex mu;
  std::function<void()> withdraw;
};

Hooks& TheHooks() {
  static Hooks* h = new Hooks();
  return *h;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GUISocket

GUISocket::GUISocket(beast::tcp_stream&& stream) : ws_(std::move(stream)) {}

Status GUISocket::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  struct WriteState {
    std::string bytes;
    std::promise<beast::error_code> done;
    bool finished = false;  // strand only
    bool timed_out = false;  // strand only
  };
  auto st = std::make_shared<WriteState>();
  st->bytes.assign(bytes.data(), bytes.size());
  std::future<beast::error_code> result = st->done.get_future();
  auto self = shared_from_this();

  asio::post(ws_.get_executor(), [self, st, timeout] {
    if (self->closed_) {
      st->done.set_value(asio::error::not_connected);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor(), timeout);
    timer->async_wait([self, st, timer](beast::error_code ec) {
      if (ec || st->finished) return;
      st->timed_out = true;
      self->CloseNow();  // the pending write completes with an error
    });
    self->ws_.binary(true);
    self->ws_.async_write(asio::buffer(st->bytes), [self, st, timer](beast::error_code ec, std::size_t) {
      st->finished = true;
      timer->cancel();
      if (st->timed_out) ec = beast::error::timeout;
      st->done.set_value(ec);
    });
  });

  // The strand always answers once the socket is closed; the margin only covers a server
  // whose I/O threads have stopped.
  if (result.wait_for(timeout + std::chrono::seconds(5)) != std::future_status::ready) {
    Close();
    return Status::Timeout(beast::error_code(beast::error::timeout).message());
  }
  beast::error_code ec = result.get();
  if (ec) {
    if (ec == beast::error::timeout) return Status::Timeout(ec.message());
    return Status::IOError(ec.message());
  }
  return Status::OK();
}

void GUISocket::Close() {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self] { self->CloseNow(); });
}

void GUISocket::CloseReplaced() {
  if (replaced_.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self] {
    if (self->closed_) return;
    // A peer that never answers the close frame is cut off.
    auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor(), std::chrono::seconds(5));
    timer->async_wait([self, timer](beast::error_code ec) {
      if (!ec) self->CloseNow();
    });
    self->ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "replaced by a newer connection"),
                          [self, timer](beast::error_code) {
                            timer->cancel();
                            self->CloseNow();
                          });
  });
}

void GUISocket::CloseNow() {
  if (closed_.exchange(true)) return;
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
  token_.reset();
}

void GUISocket::StartReading(FrameFn on_frame, EndFn on_end) {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self, on_frame = std::move(on_frame), on_end = std::move(on_end)]() mutable {
    self->on_frame_ = std::move(on_frame);
    self->on_end_ = std::move(on_end);
    self->ReadNext();
  });
}

void GUISocket::ResumeReading() {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self] {
    if (!self->paused_) return;
    self->paused_ = false;
    if (self->on_frame_) self->ReadNext();
  });
}

void GUISocket::ReadNext() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
    if (ec) {
      ReadEnd end;
      // A browser closing its tab sends its close frame and may reset the connection before
      // the close reply goes out: the read then ends with the reset, but the page said why.
      if (ec == websocket::error::closed || self->ws_.reason().code != websocket::close_code::none) {
        const websocket::close_reason& r = self->ws_.reason();
        end.going_away = r.code == websocket::close_code::going_away && r.reason.empty();
        end.error = r.reason.empty() ? fmt::format("websocket: close {}", static_cast<int>(r.code))
                                     : fmt::format("websocket: close {}: {}", static_cast<int>(r.code),
                                                   LogBodyText(std::string_view(r.reason.data(), r.reason.size())));
      } else {
        end.error = ec.message();
      }
      EndFn on_end = std::move(self->on_end_);
      self->on_frame_ = nullptr;
      self->on_end_ = nullptr;
      if (on_end) on_end(self, end);
      return;
    }
    ReadOn next = ReadOn::kStop;
    try {
      auto data = self->buffer_.cdata();
      const auto* p = static_cast<const uint8_t*>(data.data());
      std::vector<uint8_t> frame(p, p + data.size());
      self->buffer_.consume(self->buffer_.size());
      // A large message leaves no large buffer behind on an idle connection.
      if (self->buffer_.capacity() > (std::size_t{1} << 20)) self->buffer_.shrink_to_fit();
      if (self->on_frame_) next = self->on_frame_(self, std::move(frame));
    } catch (const std::exception& e) {
      // This connection alone is dropped; the server serves on.
      ReadEnd end;
      end.error = e.what();
      EndFn on_end = std::move(self->on_end_);
      self->on_frame_ = nullptr;
      self->on_end_ = nullptr;
      self->CloseNow();
      if (on_end) on_end(self, end);
      return;
    }
    if (next == ReadOn::kNext) {
      self->ReadNext();
    } else if (next == ReadOn::kPause) {
      self->paused_ = true;
    } else {
      self->on_frame_ = nullptr;
      self->on_end_ = nullptr;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// ConnectGUIStruct

void ConnectGUIStruct::Connect(std::shared_ptr<GUISocket> ws) {
  std::shared_ptr<GUISocket> replaced;
  {
    std::lock_guard<std::mutex> session(GUISessionMutex);
    WriterLock lock(mu);
    replaced = std::move(WS);
    WS = std::move(ws);
    Status = true;
    if (replaced == WS) replaced.reset();
  }
  // The replaced page is told, so that it does not wait for answers that now go elsewhere; its
  // end changes nothing here (Disconnect finds it is no longer the GUI connection).
  if (replaced) replaced->CloseReplaced();
}

void ConnectGUIStruct::Disconnect(const std::shared_ptr<GUISocket>& ws) {
  std::lock_guard<std::mutex> session(GUISessionMutex);
  {
    WriterLock lock(mu);
    if (WS != ws) {
      if (ws && ws->IsOpen()) ws->Close();
      return;
    }
    Status = false;
    ws->Close();
    WS.reset();
  }
  LOG("Disconnect. Закрываем Websocket соединение c GUI");
  std::function<void()> withdraw;
  {
    std::lock_guard<std::mutex> hl(TheHooks().mu);
    withdraw = TheHooks().withdraw;
  }
  if (withdraw) withdraw();
  LOG("Ссылка на GUI сервер: localhost:{}", PortGUI.load());
}

namespace {

// What the handlers of incoming messages may hold at once, as an estimate in bytes: each running
// handler counts its frame, the tree its decode may build (kDecodeBytesPerValue per value)
// and its task. A message that would start while the estimate is at kHandlerBudget waits
// (its connection stops reading) until running handlers end, so neither a flood of requests
// nor a flood of large ones can take the memory or the threads of the process. A page's own
// requests stay far below it (the largest, an NN set, counts some 4 times its size).
constexpr int64_t kHandlerBudget = int64_t{256} << 20;
constexpr int64_t kDecodeBytesPerValue = 24;
constexpr int64_t kTaskBytes = int64_t{64} << 10;
// Handler tasks running at once, whatever their estimate: each is a thread of the process.
constexpr int kMaxRunningHandlers = 64;

struct PendingFrame {
  std::shared_ptr<GUISocket> ws;
  const MessageHandlerFunc* handler;
  std::vector<uint8_t> frame;
  int64_t cost;
};

struct HandlerBudget {
  std::mutex mu;  // guards held and waiting; taken alone
  int64_t held = 0;
  int running = 0;  // handler tasks started and not ended
  std::deque<PendingFrame> waiting;  // at most one per connection (its reading is paused)
};

HandlerBudget& TheHandlerBudget() {
  static HandlerBudget* b = new HandlerBudget();  // never destroyed: handler tasks may outlive any owner
  return *b;
}

void StartHandler(PendingFrame job);

// Gives back cost and starts what waited while the budget allows.
void ReleaseHandlerCost(int64_t cost) {
  std::vector<PendingFrame> start;
  {
    HandlerBudget& b = TheHandlerBudget();
    std::lock_guard<std::mutex> lock(b.mu);
    b.held -= cost;
    --b.running;
    while (!b.waiting.empty() && b.held < kHandlerBudget && b.running < kMaxRunningHandlers) {
      b.held += b.waiting.front().cost;
      ++b.running;
      start.push_back(std::move(b.waiting.front()));
      b.waiting.pop_front();
    }
  }
  for (auto& job : start) {
    std::shared_ptr<GUISocket> ws = job.ws;
    StartHandler(std::move(job));
    ws->ResumeReading();
  }
}

// Runs the handler on a task of its own (its cost is already counted).
void StartHandler(PendingFrame job) {
  const int64_t cost = job.cost;
  const MessageHandlerFunc* handler = job.handler;
  auto frame = std::make_shared<std::vector<uint8_t>>(std::move(job.frame));
  job.ws.reset();
  bool started = StartTask([handler, frame, cost]() mutable {
    try {
      (*handler)(*frame);
    } catch (const std::exception& e) {
      LOG("ОШИБКА!!! {}", e.what());
    }
    frame.reset();
    ReleaseHandlerCost(cost);
  });
  if (!started) ReleaseHandlerCost(cost);
}

// Starts the frame's handler, or queues it and pauses the connection when the budget is spent.
GUISocket::ReadOn Dispatch(const std::shared_ptr<GUISocket>& ws, const MessageHandlerFunc* handler,
                           std::vector<uint8_t> frame, uint64_t values) {
  PendingFrame job{ws, handler, std::move(frame), 0};
  job.cost = static_cast<int64_t>(job.frame.size()) + kDecodeBytesPerValue * static_cast<int64_t>(values) + kTaskBytes;
  {
    HandlerBudget& b = TheHandlerBudget();
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.held >= kHandlerBudget || b.running >= kMaxRunningHandlers) {
      b.waiting.push_back(std::move(job));
      return GUISocket::ReadOn::kPause;
    }
    b.held += job.cost;
    ++b.running;
  }
  StartHandler(std::move(job));
  return GUISocket::ReadOn::kNext;
}

}  // namespace

void ConnectGUIStruct::WebSocketReadMessageGUI(const std::shared_ptr<GUISocket>& ws) {
  ws->StartReading(
      [](const std::shared_ptr<GUISocket>& self, std::vector<uint8_t> frame) {
        // A replaced page's requests are not run: their answers would reach the newer page.
        if (self->Replaced()) return GUISocket::ReadOn::kNext;
        GUIFrameEnvelope env;
        zentrova::Status st =
            ScanGUIEnvelope(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), &env);
        if (!st.ok()) {
          LOG("ОШИБКА!!! Декодирование JSON.{}", st.message());
          return GUISocket::ReadOn::kStop;
        }
        auto it = MessageHandlers.find(env.Type);
        if (it == MessageHandlers.end()) {
          LOG("ОШИБКА. Обработка сообщения не предусмотрена: {}", LogBodyText(env.Type));
          return GUISocket::ReadOn::kNext;
        }
        return Dispatch(self, &it->second, std::move(frame), env.values);
      },
      [](const std::shared_ptr<GUISocket>& self, const GUISocket::ReadEnd& end) {
        if (!end.going_away && !self->Replaced()) LOG("ОШИБКА!!! Неизвестная. Чтения сообщения из websocket GUI: {}", end.error);
        // Disconnect waits for GUISessionMutex, which a withdrawal may hold for seconds: not on
        // the I/O thread.
        if (!StartTask([self] { GUIConnection.Disconnect(self); })) self->Close();
      });
}

bool ConnectGUIStruct::WebSocketWriteMessageGUI(std::string_view bytes) {
  WriterLock lock(mu);
  if (!Status || !WS) return false;
  std::shared_ptr<GUISocket> ws = WS;
  zentrova::Status st = ws->Write(bytes, std::chrono::milliseconds(g_write_timeout_ms.load()));
  if (!st.ok()) {
    LOG("ОШИБКА! Отправка сообщения: {}", st.message());
    // Disconnect takes this lock: it runs once the lock is released.
    if (!StartTask([ws] { GUIConnection.Disconnect(ws); })) ws->Close();
    return false;
  }
  return true;
}

bool WebSocketWriteMessageGUI(std::string_view bytes) { return GUIConnection.WebSocketWriteMessageGUI(bytes); }

void LogGUIEncodeFailure(const Status& error, const std::string& printed_record) {
  LOG("ОШИБКА!!!  кодирования JSON.{}", error.message());
  LOG("ОШИБКА!!!  message = {}", printed_record);
}

bool SendInfoGUI(std::string id, AnyValue data) {
  InfoGUI msg;
  msg.ID = std::move(id);
  msg.Data = std::move(data);
  return WebSocketWriteMessageGUI_JSON(msg);
}

void SetGUIWriteTimeout(std::chrono::milliseconds timeout) { g_write_timeout_ms = timeout.count(); }

void SetGUIPriceWithdrawal(std::function<void()> withdraw) {
  std::lock_guard<std::mutex> lock(TheHooks().mu);
  TheHooks().withdraw = std::move(withdraw);
}

// ---------------------------------------------------------------------------------------------
// Memory report

namespace {

// The "InfoRAM" message.
struct InfoRAMStruct {
  std::string Type = "InfoRAM";
  double Ram = 0;
};

}  // namespace

ZENTROVA_RECORD(InfoRAMStruct, Type, Ram);

// In use = bytes handed out by malloc from the arenas (uordblks) plus the blocks it mapped
// separately (hblkhd): what the program holds, not what the allocator keeps in reserve.
int64_t HeapInUseBytes() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks) + static_cast<int64_t>(mi.hblkhd);
}

void InfoRamSend() {
  StartTask([] {
    double last = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::milliseconds(500);
      std::this_thread::sleep_until(next);
      double ram = RoundFloat(static_cast<double>(HeapInUseBytes()) / 1073741824.0, 2);
      if (ram == last) continue;
      last = ram;
      InfoRAMStruct msg;
      msg.Ram = ram;
      WebSocketWriteMessageGUI_JSON(msg);
    }
  });
}

}  // namespace zentrova
