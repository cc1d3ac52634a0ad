/*
 * Shows the program's page in a WebKit view inside a GTK window and runs GTK's loop until that
 * window is destroyed; without a display it gives out a browser address and waits for a signal.
 * The close button, a close signal and a request from code all end in the same delete event. The
 * first such event is held back while a separate task looks for running work and, if there is
 * some, waits for the user's answer; the stored answer then decides the repeated event. Other
 * threads reach the window only through jobs queued to GTK's thread.
 */
#include "window/DesktopWindow.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "app/Log.h"
#include "app/Task.h"
#include "app/WebApplication.h"
#include "app/WebApplicationFiles.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "trading/Engine.h"

namespace zentrova {

namespace {

constexpr const char* kScheme = "zentrova";
constexpr const char* kStartPage = "zentrova://app/index.html";
constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 768;

sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The open window; touched only on GTK's thread.
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;

// Runs f on GTK's thread.
void OnWindowThread(std::function<void()> f) {
  // The job lives on the heap because the caller returns before GTK's loop gets to it.
  // G_SOURCE_REMOVE makes it run once, and the destroy callback then frees it.
  auto* job = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The shared lock covers only the look at the list, so the answer is a snapshot: training may
// start or end right after it.
bool TrainingRuns() {
  std::shared_lock<BDRWMutex> lock(DBMutex);
  return !TrainingNNList.empty();
}

// Asks for the close again; beforeClose decides, as for the close button.
void QuitRequest() {
  OnWindowThread([] {
    if (g_window) gtk_window_close(GTK_WINDOW(g_window));
  });
}

// Runs as its own task, since waiting for the user on GTK's thread would freeze the page that has
// to show the question. With no work running it answers "Close" itself and no question is sent.
void CloseWatcher() {
  const bool training = TrainingRuns();
  const bool trading = BotWork();
  if (!training && !trading) {
    LOG("Нет процессов. Закрываем. ");
    // The answer must be stored before the request: the repeated delete event reads it, and an
    // empty one would start another watcher instead of closing.
    SetCloseAppAnswer("Close");
    QuitRequest();
    return;
  }
  LOG("Есть процессы Training = {}, Trading = {}", training, trading);
  BeforeCloseMsg question;
  question.Training = training;
  question.Trading = trading;
  WebSocketWriteMessageGUI_JSON(question);
  SetCloseAppAnswer("Wait");
  for (;;) {
    // The answer is polled five times a second with no time limit; an empty state counts as not
    // answered yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string state = CloseAppAnswer();
    if (state.empty() || state == "Wait") continue;
    if (state == "Close") {
      LOG(" Закрываем");
      QuitRequest();
    } else if (state == "Cancel") {
      LOG(" Отменяем");
      // Clearing the answer makes the next close attempt start from the beginning, with a new
      // check and a new question.
      SetCloseAppAnswer("");
    } else {
      LOG("ОШИБКА!!!  G.CloseApp = {}", state);
    }
    break;
  }
  LOG("Выход из цикла ожидания");
}

// beforeClose: true keeps the window open.
bool BeforeClose() {
  LOG("Приложение собирается завершить работу");
  const std::string state = CloseAppAnswer();
  if (state.empty()) {
    // If the task cannot start, nobody could ever answer, so the window is allowed to close at
    // once rather than stay open for good.
    if (!StartTask("CloseWatcher", CloseWatcher)) return false;
    LOG("Не закрываем. Будем ждать ответ пользователя.  G.CloseApp = {}", state);
    return true;
  }
  if (state == "Close") {
    LOG("Повторный вызов. Закрываем.  G.CloseApp = {}", state);
    return false;
  }
  LOG("ОШИБКА!!!  G.CloseApp = {}", state);
  return false;
}

// The page files under zentrova://app/.
void ServePageFile(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const WebFile* file = FindWebFile(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    // WebKit does not take over the error passed to it, so it is freed here.
    g_error_free(error);
    return;
  }
  // The table is static: the stream reads it in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), file->data.size(), nullptr);
  // Only the part before ';' is passed on: "text/html; charset=utf-8" gives "text/html". Without a
  // ';' find returns npos and the whole text is kept.
  std::string mime(file->content_type.substr(0, file->content_type.find(';')));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->data.size()), mime.c_str());
  // The request holds its own reference to the stream, so this one can be dropped before the page
  // has read the data.
  g_object_unref(stream);
}

// The page's socket needs the port and the run's access secret: {"Port": n, "Token": text}.
gboolean OnGetPortGUI(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  const int port = PortGUI.load();
  LOG("Запрос на получение PortGUI {}", port);
  // The context is borrowed from the value and is not released here, unlike the three values
  // created below.
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* result = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* port_value = jsc_value_new_number(context, port);
  JSCValue* token_value = jsc_value_new_string(context, GUIAccessToken().c_str());
  jsc_value_object_set_property(result, "Port", port_value);
  jsc_value_object_set_property(result, "Token", token_value);
  g_object_unref(port_value);
  g_object_unref(token_value);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) LOG("Загружены ресурсов фронтенда");
}

// TRUE stops GTK's default handling, which would destroy the window; FALSE lets it go on to the
// "destroy" handler.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer) { return BeforeClose() ? TRUE : FALSE; }

// Without a display: the GUI in a browser until SIGINT or SIGTERM.
void ServeToBrowser(const sigset_t& set) {
  // The address holds the run's access secret: it goes only to the owner's terminal and log.
  const std::string address = GUIBrowserAddress();
  LOG("Нет дисплея: окно не открыто, GUI открывается в браузере по адресу {}", address);
  std::printf("%s\n", address.c_str());
  // When stdout is redirected it is buffered in blocks; without the flush the address could stay
  // unseen during the whole wait.
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  LOG("Получен сигнал {}: закрытие окна", sig);
}

}  // namespace

namespace {

// A close signal is meant for the window's wait. Should it reach a thread that does not block
// it (one a library made with a mask of its own), the default action would end the program
// without its closing lines: the thread blocks it from then on and hands it back to the process,
// where the wait takes it.
void PassCloseSignalOn(int sig, siginfo_t*, void* context) {
  // The mask saved in the context is restored when the handler returns, so the change outlasts the
  // handler. A pthread_sigmask call here would be undone at that moment.
  auto* uc = static_cast<ucontext_t*>(context);
  sigaddset(&uc->uc_sigmask, SIGINT);
  sigaddset(&uc->uc_sigmask, SIGTERM);
  kill(getpid(), sig);
}

}  // namespace

// The mask applies to the calling thread and is inherited by threads it creates later, so this
// belongs before other threads start. The handlers serve those that do not inherit it.
void BlockCloseSignals() {
  sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = PassCloseSignalOn;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  // Both signals stay blocked while the handler runs, so the one it sends again cannot interrupt
  // it on the same thread.
  sa.sa_mask = set;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void DesktopWindowRequestClose() { QuitRequest(); }

// Returns at once; done is called later on GTK's thread. It gets the result as text, or an empty
// string when there is no view or the script fails.
void DesktopWindowEvaluate(const std::string& script, std::function<void(std::string)> done) {
  OnWindowThread([script, done] {
    if (!g_view) {
      done("");
      return;
    }
    auto* cb = new std::function<void(std::string)>(done);
    webkit_web_view_evaluate_javascript(
        g_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer p) {
          // Takes ownership back from the raw pointer, so the callback is freed after done has
          // run.
          std::unique_ptr<std::function<void(std::string)>> f(static_cast<std::function<void(std::string)>*>(p));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
          std::string text;
          if (value) {
            char* s = jsc_value_to_string(value);
            if (s) text = s;
            g_free(s);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          (*f)(text);
        },
        cb);
  });
}

// Captures only the visible part of the page. done runs on GTK's thread and gets true only once
// the PNG has been written.
void DesktopWindowSnapshot(const std::string& path, std::function<void(bool)> done) {
  OnWindowThread([path, done] {
    if (!g_view) {
      done(false);
      return;
    }
    struct Job {
      std::string path;
      std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Job> job(static_cast<Job*>(p));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
          bool ok = false;
          if (surface) {
            ok = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          if (error) g_error_free(error);
          job->done(ok);
        },
        new Job{path, done});
  });
}

void RunDesktopWindow() {
  sigset_t set = CloseSignals();
  // sigwait needs its signals blocked in the waiting thread; the browser wait runs on this thread,
  // and the watcher task gets the set by value.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  LOG("Запуск окна приложения");
  if (!gtk_init_check(nullptr, nullptr)) {
    ServeToBrowser(set);
    return;
  }

  // startup
  LOG("Приложение запущенно");

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, ServePageFile, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message from the page can arrive
  // without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::GetPortGUI", G_CALLBACK(OnGetPortGUI), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "GetPortGUI", nullptr);

  // Context and content manager can be set only while the view is being constructed, hence the
  // generic constructor with properties.
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(g_view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
  webkit_web_view_set_background_color(g_view, &white);
  g_signal_connect(g_view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Zentrova");
  gtk_window_set_default_size(GTK_WINDOW(g_window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowWidth;
  hints.min_height = kWindowHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(g_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(g_window), TRUE);
  gtk_window_maximize(GTK_WINDOW(g_window));
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  g_signal_connect(g_window, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  // Clearing both pointers lets jobs still queued see that the window is gone; gtk_main_quit then
  // makes the gtk_main call below return.
  g_signal_connect(g_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_window = nullptr;
                     g_view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  // A signal asks for the close like the close button.
  // Without it the window still closes by its button.
  (void)StartTask("SignalWatcher", [set] {
    // Keeps waiting after a signal, because the user may cancel that close and a later signal must
    // be able to ask again.
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      LOG("Получен сигнал {}: закрытие окна", sig);
      QuitRequest();
    }
  });

  webkit_web_view_load_uri(g_view, kStartPage);
  gtk_widget_show_all(g_window);
  gtk_main();

  // shutdown
  LOG("Приложение завершиило работу");
}

}  // namespace zentrova
