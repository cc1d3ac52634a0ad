#pragma once
// Tasks are threads: the one way the program starts a task that runs on its own.

#include <exception>
#include <thread>
#include <utility>

#include "app/Log.h"

namespace zentrova {

// Starts fn on a detached thread of its own. When no thread can be made, logs
// "ОШИБКА!!! Не удалось запустить задачу: <reason>" and returns false; fn then never runs
// and the caller undoes what it prepared for the task.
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

}  // namespace zentrova
