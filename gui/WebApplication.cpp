// The request table and what the handlers share.
#include "gui/WebApplication.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "app/Log.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"

namespace zentrova {

namespace {

std::mutex g_close_mu;
std::string g_close_answer;  // guarded by g_close_mu

struct HeavyPlaces {
  std::mutex mu;  // guards the fields below; taken alone
  std::condition_variable freed;
  std::set<std::string> held;  // type + "\n" + set of every request running or waiting
  int running = 0;
  int waiting = 0;
};

HeavyPlaces& TheHeavyPlaces() {
  static HeavyPlaces* p = new HeavyPlaces();  // never destroyed: handler tasks may outlive any owner
  return *p;
}

}  // namespace

HeavyRequest::HeavyRequest(std::string_view type, const std::string& set) : key_(std::string(type) + "\n" + set) {
  HeavyPlaces& p = TheHeavyPlaces();
  std::unique_lock<std::mutex> lock(p.mu);
  if (p.held.count(key_) != 0) {
    lock.unlock();
    LOG("Предупреждение! Запрос {} для НС {} уже выполняется: повторный отклонён", type, LogBodyText(set));
    return;
  }
  if (p.running >= kHeavyRunning && p.waiting >= kHeavyWaiting) {
    lock.unlock();
    LOG("Предупреждение! Выполняется слишком много запросов: запрос {} для НС {} отклонён", type, LogBodyText(set));
    return;
  }
  p.held.insert(key_);
  ++p.waiting;
  p.freed.wait(lock, [&] { return p.running < kHeavyRunning; });
  --p.waiting;
  ++p.running;
  admitted_ = true;
}

HeavyRequest::~HeavyRequest() {
  if (!admitted_) return;
  HeavyPlaces& p = TheHeavyPlaces();
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.held.erase(key_);
    --p.running;
    last = p.running == 0 && p.waiting == 0;
  }
  p.freed.notify_one();
  // The job's candles and charts are freed by now (they were made after this place was taken).
  if (last) ReleaseFreeHeap();
}

std::string CloseAppAnswer() {
  std::lock_guard<std::mutex> lock(g_close_mu);
  return g_close_answer;
}

void SetCloseAppAnswer(const std::string& answer) {
  std::lock_guard<std::mutex> lock(g_close_mu);
  g_close_answer = answer;
}

void InitializationWebsocketMessageHandleFunc() {
  for (const GUIRequest& r : kGUIRequests) MessageHandlers[std::string(r.type)] = r.handler;
}

}  // namespace zentrova
