// The process's layer: hands every call to the real one or to the one a test installed.

#include <atomic>

#include "app/Platform.h"

namespace zentrova {

namespace {

std::atomic<Env*> installed{nullptr};

// Hands every call to the installed layer, so that what holds PosixEnv() follows ScopedEnv.
class ProcessEnv final : public EnvWrapper {
 public:
  ProcessEnv() : EnvWrapper(nullptr) {}

 protected:
  Env* target() const override {
    Env* e = installed.load(std::memory_order_acquire);
    return e != nullptr ? e : RealEnv();
  }
};

}  // namespace

Env* PosixEnv() {
  static ProcessEnv env;
  return &env;
}

ScopedEnv::ScopedEnv(Env* env) : old_(installed.exchange(env, std::memory_order_acq_rel)) {}

ScopedEnv::~ScopedEnv() { installed.store(old_, std::memory_order_release); }

}  // namespace zentrova
