#pragma once
// A disk that fails under the files below one folder, for tests: Full() makes every write and
// size change there fail as a full disk does ("No space left on device"); ReadOnly() makes the
// folder read-only as a read-only mount does: files and lock files open for reading only, and
// nothing can be made, written or renamed there. Reads pass through. Install it with ScopedEnv
// while no other thread works on files. Safe to share between threads.

#include <errno.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "app/Platform.h"

namespace zentrova {

class DiskFaultEnv : public EnvWrapper {
 public:
  explicit DiskFaultEnv(std::string folder) : EnvWrapper(RealEnv()), folder_(std::move(folder)) {}

  void Full() { mode_ = kFull; }
  void ReadOnly() { mode_ = kReadOnly; }
  void Healthy() { mode_ = kHealthy; }

  Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) override {
    if (mode_ == kReadOnly && Below(path) && (!readOnly || !Exists(path))) return ErrnoStatus("open " + path, EROFS);
    Status st = EnvWrapper::OpenFile(path, readOnly, mode, fd);
    if (st.ok() && Below(path)) {
      std::lock_guard lock(mu_);
      below_[fd->native()] = true;
    }
    return st;
  }
  Status OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) override {
    if (mode_ == kReadOnly && Below(path) && !Exists(path)) return ErrnoStatus("open " + path, EROFS);
    return EnvWrapper::OpenLockFile(path, mode, fd);
  }
  Status Close(FileHandle fd) override {
    {
      std::lock_guard lock(mu_);
      below_.erase(fd.native());
    }
    return EnvWrapper::Close(fd);
  }
  Status WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) override {
    if (Failing(fd)) return ErrnoStatus("write", mode_ == kFull ? ENOSPC : EROFS);
    return EnvWrapper::WriteAt(fd, buf, n, off, written);
  }
  Status Truncate(FileHandle fd, int64_t size) override {
    // A full disk still takes a length the file has already.
    int64_t now = 0;
    if (Failing(fd) && (mode_ == kReadOnly || !FileSize(fd, &now).ok() || size > now))
      return ErrnoStatus("truncate", mode_ == kFull ? ENOSPC : EROFS);
    return EnvWrapper::Truncate(fd, size);
  }
  Status MakeTemp(std::string* path, FileHandle* fd) override {
    if (mode_ != kHealthy && Below(*path)) return ErrnoStatus("mkstemp " + *path, mode_ == kFull ? ENOSPC : EROFS);
    return EnvWrapper::MakeTemp(path, fd);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (mode_ == kReadOnly && (Below(from) || Below(to))) return ErrnoStatus("rename " + from, EROFS);
    return EnvWrapper::Rename(from, to);
  }
  Status Remove(const std::string& path) override {
    if (mode_ == kReadOnly && Below(path)) return ErrnoStatus("remove " + path, EROFS);
    return EnvWrapper::Remove(path);
  }

 private:
  enum Mode { kHealthy, kFull, kReadOnly };
  bool Below(const std::string& path) const { return path.rfind(folder_, 0) == 0; }
  bool Failing(FileHandle fd) {
    if (mode_ == kHealthy) return false;
    std::lock_guard lock(mu_);
    return below_.count(fd.native()) != 0;
  }

  const std::string folder_;
  std::atomic<Mode> mode_{kHealthy};
  std::mutex mu_;
  std::map<int64_t, bool> below_;  // the open files below folder_
};

}  // namespace zentrova
