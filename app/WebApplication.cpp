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

void RunGUIHandler(const std::string& type) {
  auto it = MessageHandlers.find(type);
  if (it != MessageHandlers.end() && it->second) it->second({});
}
std::atomic<int> PortGUI{8080};
std::mutex& GUISessionMutex = *new std::mutex();
ConnectGUIStruct& GUIConnection = *new ConnectGUIStruct();

namespace {

std::atomic<int64_t> g_write_timeout_ms{30000};

// The error lines a page's frames provoke, the read loop's and those of the requests' tasks
// each under a limit of its own: a burst at once, then a line a second.
constexpr int kPageLineBurst = 100;
constexpr std::chrono::milliseconds kPageLineEvery{1000};

LogRateLimit& FrameLines() {
  static auto* l = new LogRateLimit(kPageLineBurst, kPageLineEvery);
  return *l;
}
LogRateLimit& RequestLines() {
  static auto* l = new LogRateLimit(kPageLineBurst, kPageLineEvery);
  return *l;
}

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

GUISocket::GUISocket(beast::tcp_stream&& stream) : ws_(std::move(stream)), watch_(ws_.get_executor()) {
  // Bytes the system holds for the page are beyond the lanes' reach: a small frame would wait
  // behind as much bulk as the system buffers (some megabytes by default).
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(kSystemSendBuffer), ec);
}

namespace {

// A frame of ws could not go out; the connection is closed right after.
void WriteFailed(const std::shared_ptr<GUISocket>& ws, const Status& error) {
  LOG("ОШИБКА! Отправка сообщения: {}", error.message());
  // Disconnect waits for GUISessionMutex: not on the I/O thread.
  if (!StartTask([ws] { GUIConnection.Disconnect(ws); })) ws->Close();
}

}  // namespace

GUISocket::Lane GUISocket::LaneFor(const Outgoing& out) const {
  if (out.bytes.size() > kBulkFrame) return kBulkLane;
  if (bulk_senders_.contains(out.sender)) return kBulkLane;
  if (out.chart) {
    auto found = charts_.find(out.chart->series);
    if (found != charts_.end())
      for (const Queued& q : found->second)
        if (q.lane == kBulkLane) return kBulkLane;
  }
  return kSmallLane;
}

void GUISocket::Unqueue(Lane lane, std::list<Outgoing>::iterator it) {
  lane_bytes_[lane] -= it->bytes.size();
  if (lane == kBulkLane) {
    auto found = bulk_senders_.find(it->sender);
    if (--found->second == 0) bulk_senders_.erase(found);
  }
  lanes_[lane].erase(it);
}

namespace {

// The sending thread: unlike its system id, never the same for a thread started after it ended.
uint64_t SenderId() {
  static std::atomic<uint64_t> next{0};
  thread_local const uint64_t id = ++next;
  return id;
}

}  // namespace

Status GUISocket::Send(std::string bytes, std::chrono::milliseconds timeout) {
  Outgoing out;
  ChartBlockSpan span;
  if (ScanChartBlock(bytes, &span)) out.chart = std::move(span);
  out.bytes = std::move(bytes);
  out.sender = SenderId();
  bool start = false;
  {
    std::unique_lock<std::mutex> lock(queue_mu_);
    room_.wait(lock, [&] { return closed_.load() || lane_bytes_[LaneFor(out)] < kQueueMax; });
    if (closed_) return Status::IOError(beast::error_code(asio::error::not_connected).message());
    timeout_ = timeout;
    if (out.chart) {
      // Older blocks of the series whose points this one covers.
      auto& same = charts_[out.chart->series];
      std::erase_if(same, [&](const Queued& q) {
        if (q.it->chart->first < out.chart->first || q.it->chart->last > out.chart->last) return false;
        Unqueue(q.lane, q.it);
        return true;
      });
    }
    const Lane lane = LaneFor(out);
    lane_bytes_[lane] += out.bytes.size();
    if (lane == kBulkLane) ++bulk_senders_[out.sender];
    lanes_[lane].push_back(std::move(out));
    auto it = std::prev(lanes_[lane].end());
    if (it->chart) charts_[it->chart->series].push_back(Queued{lane, it});
    if (!writing_) writing_ = start = true;
  }
  if (start) {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self] { self->WriteNext(); });
  }
  return Status::OK();
}

void GUISocket::WriteNext() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    const Lane lane = !lanes_[kSmallLane].empty() ? kSmallLane : kBulkLane;
    if (closed_ || lanes_[lane].empty()) {
      writing_ = false;
      return;
    }
    auto next = lanes_[lane].begin();
    if (next->chart) {
      auto found = charts_.find(next->chart->series);
      std::erase_if(found->second, [&](const Queued& q) { return q.it == next; });
      if (found->second.empty()) charts_.erase(found);
    }
    current_ = std::move(next->bytes);
    lane_bytes_[lane] -= current_.size();
    next->bytes.clear();  // its size is accounted for already
    Unqueue(lane, next);
    watch_timeout_ = timeout_;
  }
  room_.notify_all();
  in_flight_ = true;
  ++generation_;
  if (!watching_) {
    watching_ = true;
    watch_generation_ = generation_;
    watch_acked_ = 0;
    SocketBytesAcked(beast::get_lowest_layer(ws_).socket().native_handle(), &watch_acked_);
    progress_at_ = std::chrono::steady_clock::now();
    ArmWatch();
  }
  auto self = shared_from_this();
  ws_.binary(true);
  ws_.async_write(asio::buffer(current_), [self](beast::error_code ec, std::size_t) {
    self->in_flight_ = false;
    if (ec) {
      // A time-out is told where it is found; a connection closed by this side for another
      // reason has nothing to tell.
      if (!self->closed_.load()) {
        WriteFailed(self, Status::IOError(ec.message()));
        self->CloseNow();
      }
      return;
    }
    // Not kept for the next frame: a bulk frame's buffer would stay with an idle connection.
    std::string().swap(self->current_);
    self->WriteNext();
  });
}

void GUISocket::ArmWatch() {
  // A few looks per time-out, so that a page that takes bytes now and then keeps its connection.
  watch_.expires_after(std::max<std::chrono::milliseconds>(watch_timeout_ / 4, std::chrono::milliseconds(5)));
  auto self = shared_from_this();
  watch_.async_wait([self](beast::error_code ec) {
    if (ec || self->closed_ || !self->in_flight_) {
      self->watching_ = false;
      return;
    }
    uint64_t acked = self->watch_acked_;
    SocketBytesAcked(beast::get_lowest_layer(self->ws_).socket().native_handle(), &acked);
    const auto now = std::chrono::steady_clock::now();
    if (self->generation_ != self->watch_generation_ || acked != self->watch_acked_) {
      self->watch_generation_ = self->generation_;
      self->watch_acked_ = acked;
      self->progress_at_ = now;
    } else if (now - self->progress_at_ >= self->watch_timeout_) {
      self->watching_ = false;
      // Told before the close wakes the senders that wait for room.
      WriteFailed(self, Status::Timeout(beast::error_code(beast::error::timeout).message()));
      self->CloseNow();  // the pending write completes with an error
      return;
    }
    self->ArmWatch();
  });
}

void GUISocket::DropQueue() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    for (auto& lane : lanes_) lane.clear();
    charts_.clear();
    bulk_senders_.clear();
    lane_bytes_[kSmallLane] = lane_bytes_[kBulkLane] = 0;
  }
  room_.notify_all();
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
  DropQueue();
  watch_.cancel();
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

uint64_t TakeGUIAcceptOrder() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

void ConnectGUIStruct::Connect(std::shared_ptr<GUISocket> ws, uint64_t order) {
  std::shared_ptr<GUISocket> replaced;
  {
    std::lock_guard<std::mutex> session(GUISessionMutex);
    WriterLock lock(mu);
    if (order < WSOrder) {
      // A newer page registered first: this one is replaced already.
      replaced = std::move(ws);
    } else {
      replaced = std::move(WS);
      WS = std::move(ws);
      WSOrder = order;
      Status = true;
      if (replaced == WS) replaced.reset();
    }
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
    LogFromPageScope from_page(&RequestLines());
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
          LOG_FROM_PAGE(&FrameLines(), "ОШИБКА!!! Декодирование JSON.{}", st.message());
          return GUISocket::ReadOn::kStop;
        }
        auto it = MessageHandlers.find(env.Type);
        if (it == MessageHandlers.end()) {
          LOG_FROM_PAGE(&FrameLines(), "ОШИБКА. Обработка сообщения не предусмотрена: {}", LogBodyText(env.Type));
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
  std::shared_ptr<GUISocket> ws;
  {
    ReaderLock lock(mu);
    if (!Status || !WS) return false;
    ws = WS;
  }
  // Frames of one sender keep their order in the socket's queue; a full queue holds the
  // sender there, never under the GUI connection lock.
  return ws->Send(std::string(bytes), std::chrono::milliseconds(g_write_timeout_ms.load())).ok();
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

void SetGUIPageLogClock(ClockSource* clock) {
  FrameLines().Reset(clock);
  RequestLines().Reset(clock);
}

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

void ReleaseFreeHeap() { malloc_trim(0); }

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
