#pragma once
// The operating-system calls of the engine, the storage layer's compaction and the cipher key
// file, behind one small interface: files, folders and names in them, the lock file and the
// read-only mapping; the starting of threads and the monotonic clock, for every folder (see
// app/Task.h, app/WorkerPool.h). Every method is pure virtual; the POSIX layer (app/EnvPosix.cpp) is the one
// implementation. Tests derive from EnvWrapper and override what they change to inject faults
// (a failing or short write, a torn page, a power cut that loses what was not flushed) without
// a switch in the program. Every error is a Status whose message carries the context and the
// system's text (see ErrnoStatus).
//
// Durability is what the methods promise and no more: a write is on the disk only after Sync
// of its file, and a name made, changed or removed (OpenFile creating, MakeTemp, Rename, Link,
// Remove) only after SyncDir of its folder.
//
// Threads: an Env is safe to share between threads, and an implementation must keep it so (the
// real one holds no state; a test's guards its own). A FileHandle belongs to the Env that
// opened it; two threads may use one handle at once only for reads (ReadAt, Map, Stat).

#include <cstdint>
#include <functional>
#include <string>

#include "app/Status.h"

namespace zentrova {

// An open file of an Env: only the Env that opened it knows what it stands for. Copies name the
// same open file; Close ends it for all of them.
class FileHandle {
 public:
  FileHandle() = default;
  bool valid() const { return v_ >= 0; }
  friend bool operator==(FileHandle a, FileHandle b) { return a.v_ == b.v_; }
  friend bool operator<(FileHandle a, FileHandle b) { return a.v_ < b.v_; }
  // For implementations of Env only.
  static FileHandle FromNative(int64_t v) {
    FileHandle h;
    h.v_ = v;
    return h;
  }
  int64_t native() const { return v_; }

 private:
  int64_t v_ = -1;
};

// The one mapping of an errno value: "context: system text" (the text alone without a
// context); ENOENT is NotFound, anything else IOError.
Status ErrnoStatus(const std::string& context, int err);

struct FileStat {
  bool regular = false;
  uint32_t mode = 0;  // permission bits (07777)
  int64_t size = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Opens path for reading and writing (reading only with readOnly), creating it with mode.
  virtual Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) = 0;
  // Opens an existing file for reading, never following a symbolic link at path: NotFound when
  // there is none, InvalidArgument when path is a symbolic link.
  virtual Status OpenExisting(const std::string& path, FileHandle* fd) = 0;
  // Creates a new file from a template ending in "XXXXXX" (replaced in *path), mode 0600.
  virtual Status MakeTemp(std::string* path, FileHandle* fd) = 0;
  // Opens path for reading, creating it with mode: the lock file.
  virtual Status OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) = 0;
  virtual Status Close(FileHandle fd) = 0;
  virtual Status FileSize(FileHandle fd, int64_t* size) = 0;
  virtual Status Stat(FileHandle fd, FileStat* st) = 0;
  virtual Status SetMode(FileHandle fd, uint32_t mode) = 0;
  // Reads up to n bytes at off; *got is what was read (short at the end of the file).
  virtual Status ReadAt(FileHandle fd, uint8_t* buf, size_t n, int64_t off, size_t* got) = 0;
  // Writes once at off; *written may be short. Callers loop (see WriteFull).
  virtual Status WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) = 0;
  // Flushes the file's data (and its size) to the disk.
  virtual Status Sync(FileHandle fd) = 0;
  virtual Status Truncate(FileHandle fd, int64_t size) = 0;
  // Non-blocking lock of the whole lock file: *busy is set when another handle holds it.
  virtual Status Lock(FileHandle fd, bool exclusive, bool* busy) = 0;
  virtual Status Unlock(FileHandle fd) = 0;
  // Whether fd is still the file at path (same device and inode).
  virtual bool SameFile(FileHandle fd, const std::string& path) = 0;
  // Whether anything (a symbolic link included) has the name path.
  virtual bool Exists(const std::string& path) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Replaces to by from in one step.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // A second name to for the file from; *exists is set (and OK returned) when to is taken.
  virtual Status Link(const std::string& from, const std::string& to, bool* exists) = 0;
  // Creates the folder with mode; OK when something of that name is there already.
  virtual Status MakeDir(const std::string& path, uint32_t mode) = 0;
  // Whether path is a folder; NotFound when nothing has that name.
  virtual Status IsDir(const std::string& path, bool* dir) = 0;
  // Flushes the folder's names (made, renamed or removed in it) to the disk.
  virtual Status SyncDir(const std::string& path) = 0;
  virtual Status Map(FileHandle fd, int64_t size, const uint8_t** addr) = 0;
  virtual Status Unmap(const uint8_t* addr, int64_t size) = 0;
  virtual int PageSize() = 0;
  virtual void SleepMs(int ms) = 0;
  // The monotonic clock, from an arbitrary start.
  virtual int64_t NowNs() = 0;
  int64_t NowMicros() { return NowNs() / 1000; }
  // Runs fn on a new thread of its own, which ends when fn returns; nobody joins it (whoever
  // must wait for fn arranges that with fn, as WorkerPool does). name says what the thread does,
  // for debuggers and for tests that single it out. An error, and fn never runs, when no thread
  // can be made. fn must not throw: what it throws ends the process.
  virtual Status StartThread(const std::string& name, std::function<void()> fn) = 0;
};

// Writes all n bytes at off, looping on short writes and interrupted calls.
Status WriteFull(Env* env, FileHandle fd, const uint8_t* buf, size_t n, int64_t off);

// Hands every call to another Env: tests derive from it and override what they change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) override {
    return target()->OpenFile(path, readOnly, mode, fd);
  }
  Status OpenExisting(const std::string& path, FileHandle* fd) override {
    return target()->OpenExisting(path, fd);
  }
  Status MakeTemp(std::string* path, FileHandle* fd) override { return target()->MakeTemp(path, fd); }
  Status OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) override {
    return target()->OpenLockFile(path, mode, fd);
  }
  Status Close(FileHandle fd) override { return target()->Close(fd); }
  Status FileSize(FileHandle fd, int64_t* size) override { return target()->FileSize(fd, size); }
  Status Stat(FileHandle fd, FileStat* st) override { return target()->Stat(fd, st); }
  Status SetMode(FileHandle fd, uint32_t mode) override { return target()->SetMode(fd, mode); }
  Status ReadAt(FileHandle fd, uint8_t* buf, size_t n, int64_t off, size_t* got) override {
    return target()->ReadAt(fd, buf, n, off, got);
  }
  Status WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) override {
    return target()->WriteAt(fd, buf, n, off, written);
  }
  Status Sync(FileHandle fd) override { return target()->Sync(fd); }
  Status Truncate(FileHandle fd, int64_t size) override { return target()->Truncate(fd, size); }
  Status Lock(FileHandle fd, bool exclusive, bool* busy) override {
    return target()->Lock(fd, exclusive, busy);
  }
  Status Unlock(FileHandle fd) override { return target()->Unlock(fd); }
  bool SameFile(FileHandle fd, const std::string& path) override { return target()->SameFile(fd, path); }
  bool Exists(const std::string& path) override { return target()->Exists(path); }
  Status Remove(const std::string& path) override { return target()->Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return target()->Rename(from, to);
  }
  Status Link(const std::string& from, const std::string& to, bool* exists) override {
    return target()->Link(from, to, exists);
  }
  Status MakeDir(const std::string& path, uint32_t mode) override { return target()->MakeDir(path, mode); }
  Status IsDir(const std::string& path, bool* dir) override { return target()->IsDir(path, dir); }
  Status SyncDir(const std::string& path) override { return target()->SyncDir(path); }
  Status Map(FileHandle fd, int64_t size, const uint8_t** addr) override {
    return target()->Map(fd, size, addr);
  }
  Status Unmap(const uint8_t* addr, int64_t size) override { return target()->Unmap(addr, size); }
  int PageSize() override { return target()->PageSize(); }
  void SleepMs(int ms) override { target()->SleepMs(ms); }
  int64_t NowNs() override { return target()->NowNs(); }
  Status StartThread(const std::string& name, std::function<void()> fn) override {
    return target()->StartThread(name, std::move(fn));
  }

 protected:
  virtual Env* target() const { return target_; }

 private:
  Env* target_;
};

// The POSIX layer itself, whatever a test installed: what a test's wrapper hands calls to.
Env* RealEnv();

// The process's operating-system layer: the real one, unless a test has put its own in its
// place with ScopedEnv. Components given no Env use this one.
Env* PosixEnv();

// For tests: makes env the process's layer until this object goes away. Only calls that start
// afterwards use it; install it while no other thread works on files.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* old_;
};

}  // namespace zentrova
