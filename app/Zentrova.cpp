#include "app/Zentrova.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>

#include "app/AppState.h"
#include "app/Cipher.h"
#include "app/Clock.h"
#include "app/Files.h"
#include "app/GUISettings.h"
#include "app/Log.h"
#include "app/Process.h"
#include "app/Task.h"
#include "app/WebApplication.h"
#include "exchange/LPublic.h"
#include "exchange/LWebSocket.h"
#include "exchange/PriceHub.h"
#include "exchange/Streams.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "trading/Engine.h"
#include "training/NN.h"
#include "window/DesktopWindow.h"

namespace zentrova {

namespace {

constexpr int64_t kExchangeInfoFreshMs = 86400000;
// How long the end waits for the training runs to store their sets.
constexpr int64_t kTrainingEndWaitMs = 30000;

// Whether stored rules made at `made` (exchange ms) are still fresh. A time no exchange could
// have sent, or more than a day past the exchange clock, proves nothing: the rules are fetched
// again.
bool ExchangeInfoFresh(int64_t made) {
  const int64_t now = CurrentTimestamp();
  const bool credible = made >= kEarliestExchangeTime && made <= kLatestExchangeTime &&
                        (now == 0 || made <= now + kExchangeInfoFreshMs);
  if (!credible) {
    LOG("ОШИБКА!!!   Правила торговли в БД с неверным временем обновления {}", made);
    return false;
  }
  return now < made + kExchangeInfoFreshMs;
}

std::mutex& InitAppConnMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The run's log file, closed as the very last step.
std::FILE* g_log_file = nullptr;

// Writes the final line (unless a failure no one handled ends the process: the log must not
// claim a normal end), closes the log and ends the process without static destructors.
[[noreturn]] void EndProcess(int code, bool final_line = true) {
  if (final_line) LOG("Стоп. Программа. Программа завершена нормально");
  LogSetOutput(nullptr);
  if (g_log_file) std::fclose(g_log_file);
  g_log_file = nullptr;
  std::fflush(nullptr);
  _exit(code);
}

[[noreturn]] void OnTerminate() {
  // A failure no one handled: it is logged first, so the end is not read as a normal one.
  std::exception_ptr e = std::current_exception();
  std::string what = "неизвестная ошибка";
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  LOG("ОШИБКА!!! Аварийное завершение программы: {}", what);
  EndProcess(1, false);
}

// Ends this copy at once when another program works in this working folder: two copies would
// overwrite each other's records and could trade one account twice.
void HoldWorkingFolderOrEnd() {
  std::string holder;
  Status st = HoldWorkingFolder(&holder);
  if (st.ok()) return;
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  std::string line;
  if (st.code() == Status::Code::kAlreadyExists)
    line = fmt::format("ОШИБКА!!! В рабочей папке {} уже работает программа (pid {}). Эта копия завершается.",
                       folder, holder.empty() ? "?" : holder);
  else
    line = fmt::format("ОШИБКА!!! Не удалось занять рабочую папку {}: {}. Программа завершается.", folder,
                       st.message());
  LOG("{}", line);
  std::printf("%s\n", line.c_str());
  EndProcess(1, false);
}

// Online unless the stored GUI settings say otherwise (no record, or an unreadable one: online).
bool LoadWantedMode() {
  GUISettingsStruct settings;
  if (DBLoad("User", "GUISettings", &settings).ok()) return settings.Online;
  return true;
}

}  // namespace

void InitAppKey() {
  APIKeysStruct keys = GetAPIKeys();
  if (!keys.APIKey.empty() && !keys.SecretKey.empty()) {
    WipeAPIKeys(&keys);
    return;
  }
  StoredAPIKeys stored;
  if (DBLoad("Account", "Key", &stored).ok()) {
    std::string api, secret;
    // A failure leaves the text empty (the key is then asked for again); logged by Decrypt.
    Decrypt(stored.APIKey, &api).IgnoreError();
    Decrypt(stored.SecretKey, &secret).IgnoreError();
    // A stored text outside the key alphabet would add headers to every signed request.
    if ((!api.empty() && !APIKeyTextValid(api)) || (!secret.empty() && !APIKeyTextValid(secret))) {
      LOG("ОШИБКА!!! Ключи в БД не приняты: допускаются только латинские буквы и цифры, не более {} знаков.",
          kAPIKeyTextMax);
      WipeText(&api);
      WipeText(&secret);
    }
    keys.APIKey = api;
    keys.SecretKey = secret;
    SetAPIKeys(keys);
    WipeText(&api);
    WipeText(&secret);
  }
  const bool present = !keys.APIKey.empty() && !keys.SecretKey.empty();
  WipeAPIKeys(&keys);
  if (present)
    LOG(" В БД имеются ключи входа в аккаунт.");
  else
    LOG(" Отсутствуют ключи входа в аккаунт.");
}

void InitAppData() {
  Streams.Init();
  PriceHub.Init();
  InitChangedBDPriceChan();
  InitConnectBinanceQueues();
  InitProcessCancelFlags();

  SetConnectBinanceMode(LoadWantedMode());

  InitAppKey();
}

void InitAppConn() {
  std::lock_guard<std::mutex> lock(InitAppConnMutex());
  const bool online = GetConnectBinanceMode();
  if (online) {
    if (!TestConnectionBinance()) LOG("ОШИБКА!!!   (Отсутствие интернета) Соединение с Binance не установлено");
    if (!TheExchangeClock().Synchronised()) GetServerTime();
    if (!TheExchangeClock().Synchronised())
      LOG("ОШИБКА!!!  (Отсутствие интернета) Время не синхронизировано с сервером. Функция CurrentTimestamp() - "
          "работать не будет");
  }

  if (!SymbolRulesPresent()) {
    ExchangeInfoCache cache;
    Status loaded = DBLoad("ExchangeInformation", "API", &cache);
    if (online) {
      if (loaded.ok() && ExchangeInfoFresh(cache.LastUpdateTime)) {
        SetRequestWeightMin(cache.RequestWeightMin);
        SetSymbolRules(cache.SI);
      } else {
        SymbolRulesTable rules;
        int limit = 0;
        int64_t server_time = 0;
        if (GetExchangeInformation({}, &rules, &limit, &server_time)) {
          SetRequestWeightMin(limit);
          SetSymbolRules(rules);
          ExchangeInfoCache fetched;
          fetched.LastUpdateTime = server_time;
          fetched.RequestWeightMin = limit;
          fetched.SI = std::move(rules);
          // A cache: a failure is logged by the store, and the rules are fetched again next time.
          DBSave("ExchangeInformation", "API", fetched).IgnoreError();
        }
      }
    } else if (loaded.ok()) {
      SetRequestWeightMin(cache.RequestWeightMin);
      SetSymbolRules(cache.SI);
    }
  }

  if (GetRequestWeightMin() == 0)
    LOG("ОШИБКА!!!  (Отсутствие соединения) Правило ограничения веса в минуту не установлено. Функция "
        "WeightBinance() - работать не будет");

  if (online) PriceHub.Start();
}

int ZentrovaMain(int argc, char** argv) {
  // The key pair and the GUI's access secret live in this process's memory: no core file and
  // no other process of the user may read it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) std::perror("prctl(PR_SET_DUMPABLE)");
  // Before any thread starts: the close signals are taken by the window's wait, and a peer
  // closing a socket must not end the process.
  BlockCloseSignals();
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(OnTerminate);

  InstallRecordStore();
  SetClockLinkStatusHook([] { return GetConnectBinanceStatus(); });
  SetGUIServerLinkStatus([] { return GetConnectBinanceStatusKnown(); }, [] { return GetConnectBinanceStatus(); });
  SetGUIPriceWithdrawal([] { AutoUpdatePrice("UNSUBSCRIBE", "", "GUI"); });
  SetLinkNotificationHooks(InitAppConn, BotStart);
  g_log_file = LogDataSet(argc > 0 && argv[0] ? argv[0] : "");
  LOG("Старт. Программа");
  HoldWorkingFolderOrEnd();

  int code = 0;
  try {
    InitAppData();
    WebSocketConnectBinance();
    InitAppConn();
    SetMessageHandlersInit(InitializationWebsocketMessageHandleFunc);
    std::shared_ptr<GUIListener> listener = PreparationWebApplication();
    if (StartTask("WebApplication", [listener] { StartWebApplication(listener); })) {
      RunDesktopWindow();
      // A run ended by the close keeps what it has learnt, as a cancelled one does.
      (void)EndTrainingRuns(kTrainingEndWaitMs);
      LOG(" Программа завершена нормально");
    } else {
      code = 1;  // no GUI server: nothing to show the window
    }
  } catch (const std::exception& e) {
    LOG("ОШИБКА!!! Аварийное завершение программы: {}", e.what());
    code = 1;
  } catch (...) {
    LOG("ОШИБКА!!! Аварийное завершение программы: {}", "неизвестная ошибка");
    code = 1;
  }
  EndProcess(code);
}

}  // namespace zentrova
