// The process's layer: hands every call to the real one or to the one a test installed.

#include <atomic>
#include <string>

#include "app/Platform.h"

namespace kv {

namespace {

std::atomic<Env*> installed{nullptr};

Env* target() {
  static Env real;
  Env* e = installed.load(std::memory_order_acquire);
  return e != nullptr ? e : &real;
}

// Hands every call to the installed layer, so that what holds PosixEnv() follows ScopedEnv.
class ProcessEnv final : public Env {
 public:
  Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, int* fd) override {
    return target()->OpenFile(path, readOnly, mode, fd);
  }
  Status OpenExisting(const std::string& path, int* fd) override { return target()->OpenExisting(path, fd); }
  Status MakeTemp(std::string* path, int* fd) override { return target()->MakeTemp(path, fd); }
  Status OpenLockFile(const std::string& path, uint32_t mode, int* fd) override {
    return target()->OpenLockFile(path, mode, fd);
  }
  Status Close(int fd) override { return target()->Close(fd); }
  Status FileSize(int fd, int64_t* size) override { return target()->FileSize(fd, size); }
  Status Stat(int fd, FileStat* st) override { return target()->Stat(fd, st); }
  Status SetMode(int fd, uint32_t mode) override { return target()->SetMode(fd, mode); }
  Status ReadAt(int fd, uint8_t* buf, size_t n, int64_t off, size_t* got) override {
    return target()->ReadAt(fd, buf, n, off, got);
  }
  Status WriteAt(int fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) override {
    return target()->WriteAt(fd, buf, n, off, written);
  }
  Status Sync(int fd) override { return target()->Sync(fd); }
  Status Truncate(int fd, int64_t size) override { return target()->Truncate(fd, size); }
  Status Lock(int fd, bool exclusive, bool* busy) override { return target()->Lock(fd, exclusive, busy); }
  Status Unlock(int fd) override { return target()->Unlock(fd); }
  bool SameFile(int fd, const std::string& path) override { return target()->SameFile(fd, path); }
  bool Exists(const std::string& path) override { return target()->Exists(path); }
  Status Remove(const std::string& path) override { return target()->Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override { return target()->Rename(from, to); }
  Status Link(const std::string& from, const std::string& to, bool* exists) override {
    return target()->Link(from, to, exists);
  }
  Status MakeDir(const std::string& path, uint32_t mode) override { return target()->MakeDir(path, mode); }
  Status IsDir(const std::string& path, bool* dir) override { return target()->IsDir(path, dir); }
  Status SyncDir(const std::string& path) override { return target()->SyncDir(path); }
  Status Map(int fd, int64_t size, const uint8_t** addr) override { return target()->Map(fd, size, addr); }
  Status Unmap(const uint8_t* addr, int64_t size) override { return target()->Unmap(addr, size); }
  int PageSize() override { return target()->PageSize(); }
  void SleepMs(int ms) override { target()->SleepMs(ms); }
  int64_t NowNs() override { return target()->NowNs(); }
};

}  // namespace

Env* PosixEnv() {
  static ProcessEnv env;
  return &env;
}

ScopedEnv::ScopedEnv(Env* env) : old_(installed.exchange(env, std::memory_order_acq_rel)) {}

ScopedEnv::~ScopedEnv() { installed.store(old_, std::memory_order_release); }

}  // namespace kv
