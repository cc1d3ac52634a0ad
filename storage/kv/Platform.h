#pragma once
// The operating-system calls of the engine, behind one small interface: files, the lock
// file and the read-only mapping. The program uses PosixEnv(); tests derive from it to
// inject faults (a failing or short write, a torn page) without a switch in the program.
// Every method returns an error Status whose message carries the system's text.

#include <cstdint>
#include <string>

#include "app/Status.h"

namespace kv {

class Env {
 public:
  virtual ~Env() = default;

  // Opens path for reading and writing (reading only with readOnly), creating it with mode.
  virtual Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, int* fd);
  // Opens path for reading, creating it with mode: the lock file.
  virtual Status OpenLockFile(const std::string& path, uint32_t mode, int* fd);
  virtual Status Close(int fd);
  virtual Status FileSize(int fd, int64_t* size);
  // Reads up to n bytes at off; *got is what was read (short at the end of the file).
  virtual Status ReadAt(int fd, uint8_t* buf, size_t n, int64_t off, size_t* got);
  // Writes once at off; *written may be short. Callers loop (see WriteFull).
  virtual Status WriteAt(int fd, const uint8_t* buf, size_t n, int64_t off, size_t* written);
  virtual Status Sync(int fd);
  virtual Status Truncate(int fd, int64_t size);
  // Non-blocking lock of the whole lock file: *busy is set when another handle holds it.
  virtual Status Lock(int fd, bool exclusive, bool* busy);
  virtual Status Unlock(int fd);
  // Whether fd is still the file at path (same device and inode).
  virtual bool SameFile(int fd, const std::string& path);
  virtual Status Remove(const std::string& path);
  virtual Status Map(int fd, int64_t size, const uint8_t** addr);
  virtual Status Unmap(const uint8_t* addr, int64_t size);
  virtual int PageSize();
  virtual void SleepMs(int ms);
  virtual int64_t NowNs();

  // Writes all n bytes at off, looping on short writes and interrupted calls.
  Status WriteFull(int fd, const uint8_t* buf, size_t n, int64_t off);
};

// The process's real operating-system layer.
Env* PosixEnv();

}  // namespace kv
