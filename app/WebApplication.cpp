// The GUI connection: registration, read loop and dispatch, the send routine, the memory report.
#include "app/WebApplication.h"

#include <malloc.h>

#include <exception>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/Log.h"
#include "app/Record.h"
#include "app/Tools.h"
#include "app/WebApplicationSocket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Never destroyed: detached request threads may still use them while the process ends.
std::map<std::string, MessageHandlerFunc>& MessageHandlers = *new std::map<std::string, MessageHandlerFunc>();
std::atomic<int> PortGUI{8080};
std::mutex& GUISessionMutex = *new std::mutex();
СonnectGUIStruct& GUIConnection = *new СonnectGUIStruct();

namespace {

// The envelope of an incoming message: only its type is read.
struct GUIEnvelope {
  std::string Type;
};

std::atomic<int64_t> g_write_timeout_ms{30000};

struct Hooks {
  std::mutex mu;
  std::function<void()> withdraw;
};

Hooks& TheHooks() {
  static Hooks* h = new Hooks();
  return *h;
}

// Starts fn on a thread of its own; false (logged) when no thread can be made.
template <typename F>
bool StartTask(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
    return true;
  } catch (const std::exception& e) {
    LOG("ОШИБКА!!! Не удалось запустить задачу: {}", e.what());
    return false;
  }
}

}  // namespace

ZENTROVA_RECORD(GUIEnvelope, Type);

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

void GUISocket::CloseNow() {
  if (closed_.exchange(true)) return;
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void GUISocket::StartReading(FrameFn on_frame, EndFn on_end) {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self, on_frame = std::move(on_frame), on_end = std::move(on_end)]() mutable {
    self->on_frame_ = std::move(on_frame);
    self->on_end_ = std::move(on_end);
    self->ReadNext();
  });
}

void GUISocket::ReadNext() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
    if (ec) {
      ReadEnd end;
      if (ec == websocket::error::closed) {
        const websocket::close_reason& r = self->ws_.reason();
        end.going_away = r.code == websocket::close_code::going_away && r.reason.empty();
        end.error = r.reason.empty() ? fmt::format("websocket: close {}", static_cast<int>(r.code))
                                     : fmt::format("websocket: close {}: {}", static_cast<int>(r.code),
                                                   std::string(r.reason.data(), r.reason.size()));
      } else {
        end.error = ec.message();
      }
      EndFn on_end = std::move(self->on_end_);
      self->on_frame_ = nullptr;
      self->on_end_ = nullptr;
      if (on_end) on_end(self, end);
      return;
    }
    auto data = self->buffer_.cdata();
    const auto* p = static_cast<const uint8_t*>(data.data());
    std::vector<uint8_t> frame(p, p + data.size());
    self->buffer_.consume(self->buffer_.size());
    if (self->on_frame_ && self->on_frame_(self, std::move(frame))) {
      self->ReadNext();
      return;
    }
    self->on_frame_ = nullptr;
    self->on_end_ = nullptr;
  });
}

// ---------------------------------------------------------------------------------------------
// СonnectGUIStruct

void СonnectGUIStruct::Connect(std::shared_ptr<GUISocket> ws) {
  std::lock_guard<std::mutex> session(GUISessionMutex);
  std::unique_lock<std::shared_mutex> lock(mu);
  WS = std::move(ws);
  Status = true;
}

void СonnectGUIStruct::Disconnect(const std::shared_ptr<GUISocket>& ws) {
  std::lock_guard<std::mutex> session(GUISessionMutex);
  {
    std::unique_lock<std::shared_mutex> lock(mu);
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

void СonnectGUIStruct::WebSocketReadMessageGUI(const std::shared_ptr<GUISocket>& ws) {
  ws->StartReading(
      [](const std::shared_ptr<GUISocket>&, std::vector<uint8_t> frame) {
        GUIEnvelope env;
        ::Status st = DecodeMsgpack(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), &env);
        if (!st.ok()) {
          LOG("ОШИБКА!!! Декодирование JSON.{}", st.message());
          return false;
        }
        auto it = MessageHandlers.find(env.Type);
        if (it == MessageHandlers.end()) {
          LOG("ОШИБКА. Обработка сообщения не предусмотрена: {}", env.Type);
          return true;
        }
        const MessageHandlerFunc* handler = &it->second;
        StartTask([handler, frame = std::move(frame)] {
          try {
            (*handler)(frame);
          } catch (const std::exception& e) {
            LOG("ОШИБКА!!! {}", e.what());
          }
        });
        return true;
      },
      [](const std::shared_ptr<GUISocket>& self, const GUISocket::ReadEnd& end) {
        if (!end.going_away) LOG("ОШИБКА!!! Неизвестная. Чтения сообщения из websocket GUI: {}", end.error);
        // Disconnect waits for GUISessionMutex, which a withdrawal may hold for seconds: not on
        // the I/O thread.
        if (!StartTask([self] { GUIConnection.Disconnect(self); })) self->Close();
      });
}

bool СonnectGUIStruct::WebSocketWriteMessageGUI(std::string_view bytes) {
  std::unique_lock<std::shared_mutex> lock(mu);
  if (!Status || !WS) return false;
  std::shared_ptr<GUISocket> ws = WS;
  ::Status st = ws->Write(bytes, std::chrono::milliseconds(g_write_timeout_ms.load()));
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
