// The request table and what the handlers share.
#include "gui/WebApplication.h"

#include <condition_variable>
#include <set>
#include <string>
#include <utility>

#include "app/Log.h"
#include "app/Mutex.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "storage/BD.h"

namespace zentrova {

namespace {

Mutex g_close_mu;
std::string g_close_answer GUARDED_BY(g_close_mu);

struct HeavyPlaces {
  Mutex mu;  // taken alone
  std::condition_variable_any freed;
  std::set<std::string> held GUARDED_BY(mu);  // type + "\n" + set of every request running or waiting
  int running GUARDED_BY(mu) = 0;
  int waiting GUARDED_BY(mu) = 0;
};

HeavyPlaces& TheHeavyPlaces() {
  static HeavyPlaces* p = new HeavyPlaces();  // never destroyed: handler tasks may outlive any owner
  return *p;
}

}  // namespace

HeavyRequest::HeavyRequest(std::string_view type, const std::string& set) : key_(std::string(type) + "\n" + set) {
  HeavyPlaces& p = TheHeavyPlaces();
  MutexLock lock(p.mu);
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
  p.freed.wait(lock, [&]() REQUIRES(p.mu) { return p.running < kHeavyRunning; });
  --p.waiting;
  ++p.running;
  admitted_ = true;
}

HeavyRequest::~HeavyRequest() {
  if (!admitted_) return;
  HeavyPlaces& p = TheHeavyPlaces();
  bool last = false;
  {
    MutexLock lock(p.mu);
    p.held.erase(key_);
    --p.running;
    last = p.running == 0 && p.waiting == 0;
  }
  p.freed.notify_one();
  // The job's candles and charts are freed by now (they were made after this place was taken).
  if (last) ReleaseFreeHeap();
}

std::string CloseAppAnswer() {
  MutexLock lock(g_close_mu);
  return g_close_answer;
}

void SetCloseAppAnswer(const std::string& answer) {
  MutexLock lock(g_close_mu);
  g_close_answer = answer;
}

void SendDBTroubles() { SendInfoGUI("DBTrouble", DBTroubles()); }

void InitializationWebsocketMessageHandleFunc() {
  for (const GUIRequest& r : kGUIRequests) MessageHandlers[std::string(r.type)] = r.handler;
  SetDBTroubleHook(SendDBTroubles);
}

}  // namespace zentrova
