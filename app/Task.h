#pragma once
// Tasks are threads: the one way the program starts a task that runs on its own.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "app/Log.h"
#include "app/Platform.h"

namespace zentrova {

// Starts fn on a detached thread of its own, through the process's Env; name says what the
// task does. When no thread can be made, logs "ОШИБКА!!! Не удалось запустить задачу: <reason>"
// and returns false; fn then never runs and the caller undoes what it prepared for the task.
// fn may be move-only; it is destroyed on the task's thread after it has run.
template <typename F>
bool StartTask(const std::string& name, F&& fn) {
  auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  Status st = PosixEnv()->StartThread(name, [held]() mutable {
    std::shared_ptr<std::decay_t<F>> own = std::move(held);
    (*own)();
  });
  if (st.ok()) return true;
  LOG("ОШИБКА!!! Не удалось запустить задачу: {}", st.message());
  return false;
}

template <typename F>
bool StartTask(F&& fn) {
  return StartTask("Task", std::forward<F>(fn));
}

}  // namespace zentrova
