#include "exchange/LWebSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "app/Cipher.h"
#include "app/Clock.h"
#include "app/Endpoints.h"
#include "app/Http.h"
#include "app/Json.h"
#include "app/Log.h"
#include "app/Task.h"
#include "app/WebApplication.h"
#include "exchange/LPublic.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"

namespace zentrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

ConnectBinanceStruct& ConnectBinance = *new ConnectBinanceStruct();

namespace {

std::atomic<int> g_connections_alive{0};

Mutex g_config_mu;
LinkTimings g_timings GUARDED_BY(g_config_mu);
std::function<void()> g_init_app_conn GUARDED_BY(g_config_mu);
std::function<void(const std::string&)> g_bot_start GUARDED_BY(g_config_mu);
std::function<void()> g_after_write GUARDED_BY(g_config_mu);

LinkTimings Timings() {
  MutexLock lock(g_config_mu);
  return g_timings;
}

std::string HostHeader(const HttpEndpoint& ep) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return ep.port == 443 ? host : host + ":" + std::to_string(ep.port);
}

}  // namespace

// One TLS WebSocket connection, driven by its own I/O thread: every operation on the stream
// runs there (posted by the other threads, which wait for the result where they need it).
// The thread holds the connection alive until Close has run and the last operation has
// finished; then it ends.
class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
 public:
  struct Callbacks {
    std::function<void(std::string frame)> frame;
    std::function<void(const beast::error_code&)> end;
    std::function<void()> ping;  // a ping of the server came in (its pong is on its way)
  };
  struct PongWait {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
  };

  LinkConnection() : ctx_(ssl::context::tls_client), work_(asio::make_work_guard(ioc_)), ws_(ioc_, ctx_) {
    ++g_connections_alive;
  }
  ~LinkConnection() { --g_connections_alive; }

  // Without a thread the dial below times out and the next check dials again.
  void Run() {
    StartTask([self = shared_from_this()] {
      try {
        self->ioc_.run();
      } catch (const std::exception& e) {
        LOG("ОШИБКА!!! WebSocket Binance: {}", e.what());
      }
    });
  }

  // Resolve, TCP connect, TLS handshake with peer and host-name verification, WebSocket
  // handshake; all within timeout_ms.
  Status Dial(const HttpEndpoint& ep, const std::string& path, int timeout_ms) {
    Status setup = TlsClientSetup(ws_.next_layer().native_handle(), ep);
    if (!setup.ok()) return setup;

    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> result = done->get_future();
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string host = HostHeader(ep);
    auto finish = [done](Status s) { done->set_value(std::move(s)); };
    bool posted = Post([this, ep, path, host, deadline, finish] {
      resolver_.async_resolve(ep.host, std::to_string(ep.port), [this, path, host, deadline, finish](
                                                                     beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) return finish(Status::IOError(fmt::format("resolve: {}", ec.message())));
        beast::get_lowest_layer(ws_).expires_at(deadline);
        beast::get_lowest_layer(ws_).async_connect(r, [this, path, host, deadline, finish](beast::error_code ec,
                                                                                            const tcp::endpoint&) {
          if (ec) return finish(Status::IOError(fmt::format("connect: {}", ec.message())));
          ws_.next_layer().async_handshake(ssl::stream_base::client, [this, path, host, deadline,
                                                                       finish](beast::error_code ec) {
            if (ec) {
              long vr = SSL_get_verify_result(ws_.next_layer().native_handle());
              if (vr != X509_V_OK)
                return finish(Status::IOError(
                    fmt::format("tls handshake: certificate verification failed ({})", X509_verify_cert_error_string(vr))));
              return finish(Status::IOError(fmt::format("tls handshake: {}", ec.message())));
            }
            beast::get_lowest_layer(ws_).expires_never();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            websocket::stream_base::timeout opt{};
            opt.handshake_timeout = std::max(left, std::chrono::milliseconds(1));
            opt.idle_timeout = websocket::stream_base::none();
            opt.keep_alive_pings = false;
            ws_.set_option(opt);
            ws_.async_handshake(host, path, [this, finish](beast::error_code ec) {
              if (ec) return finish(Status::IOError(fmt::format("websocket handshake: {}", ec.message())));
              ws_.text(true);
              ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { OnControl(kind); });
              finish(Status::OK());
            });
          });
        });
      });
    });
    if (!posted) return Status::IOError("closed");
    return result.get();
  }

  // Starts reading; every frame and the end of reading reach the callbacks on the I/O thread.
  void StartReading(Callbacks cb) {
    Post([this, cb = std::move(cb)]() mutable {
      cb_ = std::move(cb);
      ReadNext();
    });
  }

  // Writes one text frame; blocks until it is written or failed.
  bool Write(std::string_view text, std::string* err) {
    auto op = std::make_shared<WriteOp>();
    op->data.assign(text.data(), text.size());
    std::future<beast::error_code> result = op->done.get_future();
    if (!Post([this, op] {
          writes_.push_back(op);
          if (writes_.size() == 1) WriteNext();
        })) {
      *err = "use of closed network connection";
      return false;
    }
    beast::error_code ec = result.get();
    if (ec) *err = ec.message();
    return !ec;
  }

  // A fresh pong flag: only pongs that come after this call set it.
  std::shared_ptr<PongWait> ArmPong() {
    MutexLock lock(pong_mu_);
    pong_ = std::make_shared<PongWait>();
    return pong_;
  }

  // One ping try: sends an empty ping (unless one is still on its way) and waits at most
  // wait_ms for it to be written. Empty error: written.
  std::optional<std::string> Ping(int wait_ms) {
    std::shared_ptr<PingOp> op;
    {
      MutexLock lock(ping_mu_);
      if (!ping_ || ping_->done) {
        op = std::make_shared<PingOp>();
        if (!Post([this, op] {
              ws_.async_ping({}, [op](beast::error_code ec) {
                std::lock_guard<std::mutex> l(op->mu);
                op->ec = ec;
                op->done = true;
                op->cv.notify_all();
              });
            }))
          return std::string("use of closed network connection");
        ping_ = op;
      } else {
        op = ping_;
      }
    }
    std::unique_lock<std::mutex> l(op->mu);
    if (!op->cv.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return op->done.load(); }))
      return std::string("i/o timeout");
    if (op->ec) return op->ec.message();
    return std::nullopt;
  }

  // Closes the socket (no closing handshake). False, with *err, when closing failed.
  bool Close(std::string* err) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    auto close = [this, done] {
      {
        MutexLock lock(state_mu_);
        closing_ = true;
      }
      beast::error_code ec;
      resolver_.cancel();
      auto& sock = beast::get_lowest_layer(ws_).socket();
      if (sock.is_open()) {
        beast::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ec);
      }
      work_.reset();
      done->set_value(ec);
    };
    if (ioc_.get_executor().running_in_this_thread()) {
      close();
    } else if (!Post(close)) {
      return true;  // already closed
    }
    beast::error_code ec = result.get();
    if (ec && err) *err = ec.message();
    return !ec;
  }

  bool Closed() {
    MutexLock lock(state_mu_);
    return closing_;
  }

 private:
  struct WriteOp {
    std::string data;
    std::promise<beast::error_code> done;
  };
  struct PingOp {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    beast::error_code ec;
  };

  // Queues fn on the I/O thread; false once Close has run there. A handler posted while this
  // returns true always runs: the I/O thread only ends after Close, and Close runs in order.
  template <typename F>
  bool Post(F&& fn) {
    MutexLock lock(state_mu_);
    if (closing_) return false;
    asio::post(ioc_, std::forward<F>(fn));
    return true;
  }

  void ReadNext() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (cb_.end) cb_.end(ec);
        return;
      }
      std::string frame = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      if (cb_.frame) cb_.frame(std::move(frame));
      ReadNext();
    });
  }

  void WriteNext() {
    ws_.async_write(asio::buffer(writes_.front()->data), [this](beast::error_code ec, std::size_t) {
      std::shared_ptr<WriteOp> op = writes_.front();
      writes_.pop_front();
      op->done.set_value(ec);
      if (!writes_.empty()) WriteNext();
    });
  }

  void OnControl(websocket::frame_type kind) {
    if (kind == websocket::frame_type::ping) {
      if (cb_.ping) cb_.ping();
    } else if (kind == websocket::frame_type::pong) {
      std::shared_ptr<PongWait> w;
      {
        MutexLock lock(pong_mu_);
        w = pong_;
      }
      if (!w) return;
      std::lock_guard<std::mutex> lock(w->mu);
      w->got = true;
      w->cv.notify_all();
    }
  }

  asio::io_context ioc_{1};
  ssl::context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_{ioc_};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer rbuf_;
  std::deque<std::shared_ptr<WriteOp>> writes_;  // I/O thread only
  Callbacks cb_;                                 // I/O thread only

  Mutex state_mu_;
  bool closing_ GUARDED_BY(state_mu_) = false;
  Mutex ping_mu_;
  std::shared_ptr<PingOp> ping_ GUARDED_BY(ping_mu_);
  Mutex pong_mu_;
  std::shared_ptr<PongWait> pong_ GUARDED_BY(pong_mu_);
};

namespace {

// ---------------------------------------------------------------------------------------------
// The supervisor's state and its one event queue.

struct SupervisorEvent {
  enum Kind { kMode, kNotice, kRun } kind = kMode;
  bool mode = false;
  LivenessNotice notice{};
  std::function<void()> run{};  // kRun: runs on the supervisor (tests)
};

struct SupervisorState {
  Mutex mu;
  SteadyClock::time_point last_activity GUARDED_BY(mu){};
  SteadyClock::time_point tick_deadline GUARDED_BY(mu){};
  std::mutex check_mu;  // check steps (and the switch to offline) never overlap
  std::once_flag threads_once;
  // Unbounded: the forwarders never wait on it.
  Channel<SupervisorEvent> events{std::numeric_limits<std::size_t>::max()};
};

SupervisorState& Sup() {
  static SupervisorState* s = new SupervisorState();
  return *s;
}

void SetLastActivityNow() {
  MutexLock lock(Sup().mu);
  Sup().last_activity = SteadyClock::now();
}

void RestartTicker() {
  auto period = std::chrono::milliseconds(Timings().check_period_ms);
  MutexLock lock(Sup().mu);
  Sup().tick_deadline = SteadyClock::now() + period;
}

void PostNotice(bool done, int64_t time_ms) {
  Channel<LivenessNotice>* chan = ConnectBinance.NoticeChan.get();
  if (chan) chan->Send(LivenessNotice{done, time_ms, SteadyClock::now()});
}

std::shared_ptr<LinkConnection> CurrentConn() {
  ReaderLock lock(ConnectBinance.mu);
  return ConnectBinance.LinkConn;
}

void CloseCurrent() {
  std::shared_ptr<LinkConnection> conn = CurrentConn();
  if (!conn || conn->Closed()) return;
  std::string err;
  if (!conn->Close(&err)) LOG("ОШИБКА!!! Закрытие WebSocket.({})", err);
}

// Read loop steps 4 to 6: the frame's kind and its handler, on the connection's I/O thread.
void DispatchStreamFrame(const std::string& frame) {
  // Parsed once here; the handlers take the parsed object.
  nlohmann::json obj = nlohmann::json::object();
  nlohmann::json parsed;
  if (Status st = ParseJson(frame, &parsed); !st.ok())
    LOG("ОШИБКА!!! Декодирование JSON.(тип в сообщении может быть не указан) {}", st.message());
  else if (parsed.is_object())
    obj = std::move(parsed);
  else
    LOG("ОШИБКА!!! Декодирование JSON.(тип в сообщении может быть не указан) {}",
        fmt::format("cannot decode {} into an object", parsed.type_name()));
  std::string kind;
  bool reply = false;
  auto e = obj.find("e");
  if (e != obj.end()) {
    if (e->is_string())
      kind = e->get<std::string>();
    else
      LOG("ОШИБКА!!! Распознания типа. сообщение. {}", LogBodyText(frame));
  } else {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key() == "id" || it.key() == "result")
        reply = true;
      else
        LOG("Предупреждение! В сообщениии есть неопределенное поле = {}  (Проверить API Binance)", LogBodyText(it.key()));
    }
  }
  if (reply)
    Streams.Response(ParsedFrame{obj});
  else if (kind == "kline")
    WSKline(ParsedFrame{obj});
  else if (kind == "trade")
    HTrade(ParsedFrame{obj});
  else if (kind == "aggTrade")
    HAggTrade(ParsedFrame{obj});
  else if (kind == "depthUpdate")
    HDepth(ParsedFrame{obj});
  else if (kind == "24hrTicker" || kind == "24hrMiniTicker")
    return;
  else
    LOG("ОШИБКА!!! Пришло нераспознанное сообщение. {}", LogBodyText(frame));
}

// The check step: ping a live link, dial a dead one.
void CheckStepLocked() {
  const LinkTimings t = Timings();
  if (GetConnectBinanceStatus()) {
    bool ok = PingPong(t.ping_budget_ms);
    SetLastActivityNow();
    if (ok) {
      LOG("PingPong: Соединения присутствует ");
    } else {
      LOG("PingPong: Соединения отсутствует ");
      CloseCurrent();
      SetConnectBinanceStatus(false);
      ChangedConnectBinanceStatus(false);
    }
  }
  if (GetConnectBinanceStatus()) return;

  CloseCurrent();
  Endpoints ep = GetEndpoints();
  auto conn = std::make_shared<LinkConnection>();
  conn->Run();
  Status dialed = conn->Dial(ep.stream, ep.stream_path, t.handshake_timeout_ms);
  SetLastActivityNow();
  if (!dialed.ok()) {
    conn->Close(nullptr);
    WriterLock lock(ConnectBinance.mu);
    ConnectBinance.LinkConn = nullptr;
    ConnectBinance.ReaderStarted = false;
    return;
  }
  {
    WriterLock lock(ConnectBinance.mu);
    ConnectBinance.LinkConn = conn;
    ConnectBinance.ReaderStarted = false;
  }
  LOG("Удалось подключиться по websocket к серверу Binance. ");
  SetConnectBinanceStatus(true);
  WebSocketReadMessageBinance(t.ping_budget_ms);
  ChangedConnectBinanceStatus(true);
}

void WebSocketCheckBinance() {
  std::lock_guard<std::mutex> lock(Sup().check_mu);
  CheckStepLocked();
}

void GoOffline() {
  std::lock_guard<std::mutex> lock(Sup().check_mu);
  SetConnectBinanceStatus(false);
  CloseCurrent();
  ChangedConnectBinanceStatus(false);
}

void OnNotice(const LivenessNotice& n) {
  if (!GetConnectBinanceMode()) return;
  {
    MutexLock lock(Sup().mu);
    // A success must be newer than the last activity; a failure only not older, so one in the
    // same instant is not lost.
    if (n.Done ? n.Stamp <= Sup().last_activity : n.Stamp < Sup().last_activity) return;
    Sup().last_activity = n.Stamp;
  }
  RestartTicker();
  if (SetConnectBinanceStatus(n.Done)) ChangedConnectBinanceStatus(n.Done);
  if (!n.Done) {
    LOG("WebSocketСonnectBinance(): Была ошибка соединения, включаем восстановление соединения ");
    WebSocketCheckBinance();
  }
}

void OnTick() {
  if (GetConnectBinanceMode()) {
    LOG("Проверка соединение c Binance, по истечению TimeCheck");
    WebSocketCheckBinance();
    SetLastActivityNow();
  }
  RestartTicker();
}

void WebSocketSuperviseBinance() {
  Channel<SupervisorEvent>& events = Sup().events;
  for (;;) {
    SteadyClock::time_point deadline;
    {
      MutexLock lock(Sup().mu);
      deadline = Sup().tick_deadline;
    }
    SteadyClock::time_point now = SteadyClock::now();
    std::optional<SupervisorEvent> ev = now < deadline ? events.ReceiveFor(deadline - now) : events.TryReceive();
    if (!ev) {
      OnTick();
      continue;
    }
    switch (ev->kind) {
      case SupervisorEvent::kMode:
        if (ev->mode)
          WebSocketCheckBinance();
        else
          GoOffline();
        break;
      case SupervisorEvent::kNotice:
        OnNotice(ev->notice);
        break;
      case SupervisorEvent::kRun:
        ev->run();
        break;
    }
  }
}

void StartSupervisorThreads() {
  std::call_once(Sup().threads_once, [] {
    Channel<bool>* modes = ConnectBinance.ChanMode.get();
    Channel<LivenessNotice>* notices = ConnectBinance.NoticeChan.get();
    // Each failure is logged; the link then stays as it is, as without a network.
    StartTask([modes] {
      while (std::optional<bool> m = modes->Receive()) Sup().events.Send(SupervisorEvent{SupervisorEvent::kMode, *m});
    });
    StartTask([notices] {
      while (std::optional<LivenessNotice> n = notices->Receive()) {
        SupervisorEvent ev;
        ev.kind = SupervisorEvent::kNotice;
        ev.notice = *n;
        Sup().events.Send(std::move(ev));
      }
    });
    StartTask(WebSocketSuperviseBinance);
  });
}

}  // namespace

void InitConnectBinanceQueues() {
  if (!ConnectBinance.NoticeChan)
    ConnectBinance.NoticeChan = std::make_unique<Channel<LivenessNotice>>(std::numeric_limits<std::size_t>::max());
  if (!ConnectBinance.ChanMode) ConnectBinance.ChanMode = std::make_unique<Channel<bool>>(0);
}

bool SetConnectBinanceMode(bool online) {
  bool old = false, started = false;
  {
    WriterLock lock(ConnectBinance.mu);
    old = ConnectBinance.LinkMode;
    ConnectBinance.LinkMode = online;
    started = ConnectBinance.SupervisorStarted;
  }
  if (!started) {
    LOG("WebSocketСonnectBinance() Еще не запущен. Отмена отправки режима в канал");
    return old != online;
  }
  LOG("WebSocketСonnectBinance() Запущен.");
  if (old == online) return false;
  LOG("   Режим соединения c Binance изменился на {}", online);
  LOG("СonnectBinance.ChanMode");
  ConnectBinance.ChanMode->Send(online);
  LOG("   Unlock");
  return true;
}

bool GetConnectBinanceMode() {
  ReaderLock lock(ConnectBinance.mu);
  return ConnectBinance.LinkMode;
}

bool GetConnectBinanceStatus() {
  ReaderLock lock(ConnectBinance.mu);
  return ConnectBinance.LinkStatus;
}

bool GetConnectBinanceStatusKnown() {
  ReaderLock lock(ConnectBinance.mu);
  return ConnectBinance.StatusKnown;
}

bool SetConnectBinanceStatus(bool up) {
  WriterLock lock(ConnectBinance.mu);
  bool changed = ConnectBinance.LinkStatus != up;
  ConnectBinance.LinkStatus = up;
  ConnectBinance.StatusKnown = true;
  return changed;
}

void ChangedConnectBinanceStatus(bool up) {
  std::function<void()> init_app_conn;
  std::function<void(const std::string&)> bot_start;
  {
    MutexLock lock(g_config_mu);
    init_app_conn = g_init_app_conn;
    bot_start = g_bot_start;
  }
  // The first link-up comes before the clock is synchronised (InitAppConn below does that):
  // the local time then, not an error line about the clock at every start.
  const int64_t when = TheExchangeClock().Synchronised() ? CurrentTimestamp() : GetCurrentTimeUnix_ms();
  LOG("{}. Изменился статус соединения с Binance на {}.", UnixToTime(when), up);
  if (up && init_app_conn) init_app_conn();
  SendInfoGUI("СonnectBinanceStatus", up);
  Streams.ReConnectPrice(up);
  PriceHub.ConnectBinanceChanged(up);
  if (up && bot_start) bot_start("ReConnect");
  CheckExternalIP();
}

void WebSocketConnectBinance() {
  {
    WriterLock lock(ConnectBinance.mu);
    if (ConnectBinance.SupervisorStarted) {
      lock.unlock();
      LOG("WebSocketСonnectBinance Повторное включение. Отмена");
      return;
    }
    ConnectBinance.SupervisorStarted = true;
  }
  InitConnectBinanceQueues();
  RestartTicker();
  SetLastActivityNow();
  StartSupervisorThreads();
  if (GetConnectBinanceMode()) {
    LOG("Инициализация подключения WebSocket соединения с Binance");
    WebSocketCheckBinance();
    LOG("Состояние соединения с Binance определенно: {}", GetConnectBinanceStatusKnown());
  }
  if (!GetConnectBinanceStatus()) SendInfoGUI("СonnectBinanceStatus", false);
}

bool PingPong(int budget_ms) {
  std::shared_ptr<LinkConnection> conn = CurrentConn();
  if (!conn) return false;
  std::shared_ptr<LinkConnection::PongWait> pong = conn->ArmPong();
  const int64_t began = GetCurrentTimeUnix_ms();
  const int write_wait = budget_ms / 12;
  bool sent = false;
  for (int attempt = 1; attempt <= 3 && !sent; ++attempt) {
    std::optional<std::string> err = conn->Ping(write_wait);
    if (!err) {
      sent = true;
      break;
    }
    LOG("Предупреждение! Не удалось отправить Ping(запрос). Попытка №{}. Время ожидания {}. Ошибка {}", attempt,
        UnixToDuration(GetCurrentTimeUnix_ms() - began), *err);
    std::this_thread::sleep_for(std::chrono::milliseconds(write_wait));
  }
  if (!sent) {
    LOG("ОШИБКА!!! Не удалось отправить Ping(запрос) сообщение ");
    return false;
  }
  LOG("Удалось отправить Ping(запрос). Время ожидания {}", UnixToDuration(GetCurrentTimeUnix_ms() - began));
  const int64_t sent_at = GetCurrentTimeUnix_ms();
  // Ten looks at the flag, (budget - budget/2)/10 apart: woken at once by the pong instead.
  const auto wait = std::chrono::milliseconds((budget_ms - budget_ms / 2) / 10 * 10);
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(pong->mu);
    got = pong->cv.wait_for(lock, wait, [&] { return pong->got; });
  }
  if (got) {
    LOG("Пришел Pong(ответ). Время ожидания {}", UnixToDuration(GetCurrentTimeUnix_ms() - sent_at));
    return true;
  }
  LOG("Не пришел Pong(ответ). Время ожидания {}", UnixToDuration(GetCurrentTimeUnix_ms() - sent_at));
  return false;
}

void WebSocketReadMessageBinance(int) {
  std::shared_ptr<LinkConnection> conn;
  {
    WriterLock lock(ConnectBinance.mu);
    if (ConnectBinance.ReaderStarted) {
      lock.unlock();
      LOG("WebSocketReadMessageBinance Повторное включение. Отмена");
      return;
    }
    conn = ConnectBinance.LinkConn;
    if (!conn) return;
    ConnectBinance.ReaderStarted = true;
  }
  LinkConnection* self = conn.get();  // the callbacks live inside the connection
  LinkConnection::Callbacks cb;
  cb.frame = [](std::string frame) {
    PostNotice(true, GetCurrentTimeUnix_ms());
    DispatchStreamFrame(frame);
  };
  cb.end = [self](const beast::error_code& ec) {
    const int64_t t = GetCurrentTimeUnix_ms();
    LOG("Предупреждение!  Чтение сообщений: {}", ec.message());
    bool current = false, up = false;
    {
      ReaderLock lock(ConnectBinance.mu);
      current = ConnectBinance.LinkConn.get() == self;
      up = ConnectBinance.LinkStatus;
    }
    if (current && up) PostNotice(false, t);
    if (current) {
      WriterLock lock(ConnectBinance.mu);
      if (ConnectBinance.LinkConn.get() == self) ConnectBinance.ReaderStarted = false;
    }
  };
  // The server's ping: the pong goes out with the read (a failed one ends the read loop).
  cb.ping = [] { PostNotice(true, GetCurrentTimeUnix_ms()); };
  conn->StartReading(std::move(cb));
}

bool WebSocketWriteMessageBinance(std::string_view bytes) {
  if (!GetConnectBinanceStatus()) return false;
  std::shared_ptr<LinkConnection> conn = CurrentConn();
  if (!conn) return false;
  const int64_t t = GetCurrentTimeUnix_ms();
  const auto stamp = SteadyClock::now();
  std::string err;
  bool ok = conn->Write(bytes, &err);
  if (ok) {
    std::function<void()> hook;
    {
      MutexLock lock(g_config_mu);
      hook = g_after_write;
    }
    if (hook) hook();
    if (Channel<LivenessNotice>* chan = ConnectBinance.NoticeChan.get()) chan->Send(LivenessNotice{true, t, stamp});
    return true;
  }
  LOG("ОШИБКА!!!  отправки сообщения websocket: {}", err);
  PostNotice(false, t);  // ordered by when it failed
  return false;
}

void SetLinkNotificationHooks(std::function<void()> init_app_conn, std::function<void(const std::string&)> bot_start) {
  MutexLock lock(g_config_mu);
  g_init_app_conn = std::move(init_app_conn);
  g_bot_start = std::move(bot_start);
}

void SetLinkTimings(const LinkTimings& timings) {
  MutexLock lock(g_config_mu);
  g_timings = timings;
}

LinkTimings GetLinkTimings() { return Timings(); }

void SetLinkAfterWriteHookForTest(std::function<void()> after_write) {
  MutexLock lock(g_config_mu);
  g_after_write = std::move(after_write);
}

void ResetLinkForTest() {
  auto reset = [] {
    std::lock_guard<std::mutex> lock(Sup().check_mu);
    CloseCurrent();
    WriterLock l(ConnectBinance.mu);
    ConnectBinance.LinkConn = nullptr;
    ConnectBinance.SupervisorStarted = false;
    ConnectBinance.ReaderStarted = false;
    ConnectBinance.LinkStatus = false;
    ConnectBinance.LinkMode = false;
    ConnectBinance.StatusKnown = false;
  };
  bool running = false;
  {
    ReaderLock lock(ConnectBinance.mu);
    running = ConnectBinance.SupervisorStarted;
  }
  if (running) {
    auto done = std::make_shared<std::promise<void>>();
    SupervisorEvent ev;
    ev.kind = SupervisorEvent::kRun;
    ev.run = [reset, done] {
      reset();
      done->set_value();
    };
    Sup().events.Send(std::move(ev));
    done->get_future().wait();
  } else {
    reset();
  }
  SetLinkTimings(LinkTimings{});
  SetLinkAfterWriteHookForTest(nullptr);
}

int LinkConnectionsAlive() { return g_connections_alive.load(); }

}  // namespace zentrova
