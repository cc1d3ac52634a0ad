// The exchange link's interface: its mode and status, the status notification, the read loop
// with the frames' dispatch, the writer and the ping.
#include "exchange/LWebSocket.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "app/Cipher.h"
#include "app/Clock.h"
#include "app/Json.h"
#include "app/Log.h"
#include "app/Task.h"
#include "app/WebApplication.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket_Internal.h"
#include "exchange/LWebSocket_Transport.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"

namespace zentrova {

ConnectBinanceStruct& ConnectBinance = *new ConnectBinanceStruct();

namespace {

Mutex g_config_mu;
LinkTimings g_timings GUARDED_BY(g_config_mu);
std::function<void()> g_init_app_conn GUARDED_BY(g_config_mu);
std::function<void(const std::string&)> g_bot_start GUARDED_BY(g_config_mu);
std::function<void()> g_after_write GUARDED_BY(g_config_mu);

LinkTimings Timings() {
  MutexLock lock(g_config_mu);
  return g_timings;
}

// The frame's kind and its handler, on the connection's I/O thread.
void DispatchStreamFrame(const std::string& frame) {
  // Parsed once here; the handlers take the parsed object.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  nlohmann::ordered_json parsed;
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
    std::vector<std::string_view> unknown;  // logged in the order of their names
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key() == "id" || it.key() == "result")
        reply = true;
      else
        unknown.push_back(it.key());
    }
    std::sort(unknown.begin(), unknown.end());
    for (std::string_view key : unknown)
      LOG("Предупреждение! В сообщениии есть неопределенное поле = {}  (Проверить API Binance)", LogBodyText(key));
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

}  // namespace

void PostLinkNotice(bool done, int64_t time_ms) {
  Channel<LivenessNotice>* chan = ConnectBinance.NoticeChan.get();
  if (chan) chan->Send(LivenessNotice{done, time_ms, LinkNow()});
}

std::shared_ptr<LinkConnection> CurrentLinkConn() {
  ReaderLock lock(ConnectBinance.mu);
  return ConnectBinance.LinkConn;
}

void CloseCurrentLink() {
  std::shared_ptr<LinkConnection> conn = CurrentLinkConn();
  if (!conn || conn->Closed()) return;
  std::string err;
  if (!conn->Close(&err)) LOG("ОШИБКА!!! Закрытие WebSocket.({})", err);
}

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
  StartSupervisor();
  if (GetConnectBinanceMode()) {
    LOG("Инициализация подключения WebSocket соединения с Binance");
    WebSocketCheckBinance();
    LOG("Состояние соединения с Binance определенно: {}", GetConnectBinanceStatusKnown());
  }
  if (!GetConnectBinanceStatus()) SendInfoGUI("СonnectBinanceStatus", false);
}

bool PingPong(int budget_ms) {
  std::shared_ptr<LinkConnection> conn = CurrentLinkConn();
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

namespace {

// The answer to a ping of the server that came in at local time t: up to three pongs with its
// payload, each given budget/6 ms to go out and budget/6 ms apart, then the liveness notice says
// whether one went out. On a task of its own, since the tries wait and the connection's I/O
// thread may not. `answering` is cleared once the tries are over and before the notice, so that
// whoever sees the notice handled knows the next ping starts an answer of its own.
void AnswerServerPing(const std::weak_ptr<LinkConnection>& weak, const std::string& payload, int budget_ms,
                      int64_t t, std::atomic<bool>& answering) {
  const int wait_ms = budget_ms / 6;
  bool done = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::shared_ptr<LinkConnection> conn = weak.lock();
    std::optional<std::string> err =
        conn ? conn->Pong(payload, wait_ms) : std::optional<std::string>("use of closed network connection");
    if (!err) {
      done = true;
      break;
    }
    LOG("Предупреждение! Не удалось отправить Pong(ответ). Попытка №{}. Время ожидания {}. Ошибка {}", attempt,
        UnixToDuration(GetCurrentTimeUnix_ms() - t), *err);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  answering.store(false);
  if (!done) {
    // Only the current connection's failure says the link is in doubt.
    ReaderLock lock(ConnectBinance.mu);
    if (ConnectBinance.LinkConn == nullptr || ConnectBinance.LinkConn != weak.lock()) return;
  }
  PostLinkNotice(done, t);
}

}  // namespace

void WebSocketReadMessageBinance(int budget_ms) {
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
    PostLinkNotice(true, GetCurrentTimeUnix_ms());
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
    if (current && up) PostLinkNotice(false, t);
    if (current) {
      WriterLock lock(ConnectBinance.mu);
      if (ConnectBinance.LinkConn.get() == self) ConnectBinance.ReaderStarted = false;
    }
  };
  // The server's ping. One answer runs at a time; a ping that comes in meanwhile has only the
  // pong the WebSocket layer sends by itself.
  auto answering = std::make_shared<std::atomic<bool>>(false);
  cb.ping = [weak = std::weak_ptr<LinkConnection>(conn), budget_ms, answering](std::string payload) {
    const int64_t t = GetCurrentTimeUnix_ms();
    if (answering->exchange(true)) return;
    if (!StartTask([weak, payload = std::move(payload), budget_ms, t, answering] {
          AnswerServerPing(weak, payload, budget_ms, t, *answering);
        }))
      answering->store(false);
  };
  conn->StartReading(std::move(cb));
}

bool WebSocketWriteMessageBinance(std::string_view bytes) {
  if (!GetConnectBinanceStatus()) return false;
  std::shared_ptr<LinkConnection> conn = CurrentLinkConn();
  if (!conn) return false;
  const int64_t t = GetCurrentTimeUnix_ms();
  const auto stamp = LinkNow();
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
  PostLinkNotice(false, t);  // ordered by when it failed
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

}  // namespace zentrova
