#pragma once
// The operating-system calls of the engine, the storage layer's compaction and the cipher key
// file, behind one small interface: files, folders and names in them, the lock file and the
// read-only mapping. Tests derive from Env to inject faults (a failing or short write, a torn
// page, a power cut that loses what was not flushed) without a switch in the program.
// Every method returns an error Status whose message carries the system's text.
//
// Durability is what the methods promise and no more: a write is on the disk only after Sync
// of its file, and a name made, changed or removed (OpenFile creating, MakeTemp, Rename, Link,
// Remove) only after SyncDir of its folder.
//
// An Env is safe to share between threads; the real one holds no state.

#include <cstdint>
#include <string>

#include "app/Status.h"

namespace kv {

struct FileStat {
  bool regular = false;
  uint32_t mode = 0;  // permission bits (07777)
  int64_t size = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Opens path for reading and writing (reading only with readOnly), creating it with mode.
  virtual Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, int* fd);
  // Opens an existing file for reading, never following a symbolic link at path: NotFound when
  // there is none, InvalidArgument when path is a symbolic link.
  virtual Status OpenExisting(const std::string& path, int* fd);
  // Creates a new file from a template ending in "XXXXXX" (replaced in *path), mode 0600.
  virtual Status MakeTemp(std::string* path, int* fd);
  // Opens path for reading, creating it with mode: the lock file.
  virtual Status OpenLockFile(const std::string& path, uint32_t mode, int* fd);
  virtual Status Close(int fd);
  virtual Status FileSize(int fd, int64_t* size);
  virtual Status Stat(int fd, FileStat* st);
  virtual Status SetMode(int fd, uint32_t mode);
  // Reads up to n bytes at off; *got is what was read (short at the end of the file).
  virtual Status ReadAt(int fd, uint8_t* buf, size_t n, int64_t off, size_t* got);
  // Writes once at off; *written may be short. Callers loop (see WriteFull).
  virtual Status WriteAt(int fd, const uint8_t* buf, size_t n, int64_t off, size_t* written);
  // Flushes the file's data (and its size) to the disk.
  virtual Status Sync(int fd);
  virtual Status Truncate(int fd, int64_t size);
  // Non-blocking lock of the whole lock file: *busy is set when another handle holds it.
  virtual Status Lock(int fd, bool exclusive, bool* busy);
  virtual Status Unlock(int fd);
  // Whether fd is still the file at path (same device and inode).
  virtual bool SameFile(int fd, const std::string& path);
  // Whether anything (a symbolic link included) has the name path.
  virtual bool Exists(const std::string& path);
  virtual Status Remove(const std::string& path);
  // Replaces to by from in one step.
  virtual Status Rename(const std::string& from, const std::string& to);
  // A second name to for the file from; *exists is set (and OK returned) when to is taken.
  virtual Status Link(const std::string& from, const std::string& to, bool* exists);
  // Creates the folder with mode; OK when something of that name is there already.
  virtual Status MakeDir(const std::string& path, uint32_t mode);
  // Whether path is a folder; NotFound when nothing has that name.
  virtual Status IsDir(const std::string& path, bool* dir);
  // Flushes the folder's names (made, renamed or removed in it) to the disk.
  virtual Status SyncDir(const std::string& path);
  virtual Status Map(int fd, int64_t size, const uint8_t** addr);
  virtual Status Unmap(const uint8_t* addr, int64_t size);
  virtual int PageSize();
  virtual void SleepMs(int ms);
  virtual int64_t NowNs();

  // Writes all n bytes at off, looping on short writes and interrupted calls.
  Status WriteFull(int fd, const uint8_t* buf, size_t n, int64_t off);
};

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

}  // namespace kv
