// The POSIX operating-system layer.

#include "app/Platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace zentrova {

Status ErrnoStatus(const std::string& context, int err) {
  std::string m = context.empty() ? std::string(std::strerror(err)) : context + ": " + std::strerror(err);
  return err == ENOENT ? Status::NotFound(std::move(m)) : Status::IOError(std::move(m));
}

namespace {

int Fd(FileHandle f) { return int(f.native()); }

// The real layer: each call is one system call (or a loop of them), with no state of its own.
class EnvPosix final : public Env {
 public:
  Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) override;
  Status OpenExisting(const std::string& path, FileHandle* fd) override;
  Status MakeTemp(std::string* path, FileHandle* fd) override;
  Status OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) override;
  Status Close(FileHandle fd) override;
  Status FileSize(FileHandle fd, int64_t* size) override;
  Status Stat(FileHandle fd, FileStat* st) override;
  Status SetMode(FileHandle fd, uint32_t mode) override;
  Status ReadAt(FileHandle fd, uint8_t* buf, size_t n, int64_t off, size_t* got) override;
  Status WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) override;
  Status Sync(FileHandle fd) override;
  Status Truncate(FileHandle fd, int64_t size) override;
  Status Lock(FileHandle fd, bool exclusive, bool* busy) override;
  Status Unlock(FileHandle fd) override;
  bool SameFile(FileHandle fd, const std::string& path) override;
  bool Exists(const std::string& path) override;
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Link(const std::string& from, const std::string& to, bool* exists) override;
  Status MakeDir(const std::string& path, uint32_t mode) override;
  Status IsDir(const std::string& path, bool* dir) override;
  Status SyncDir(const std::string& path) override;
  Status Map(FileHandle fd, int64_t size, const uint8_t** addr) override;
  Status Unmap(const uint8_t* addr, int64_t size) override;
  int PageSize() override;
  void SleepMs(int ms) override;
  int64_t NowNs() override;
};

}  // namespace

Env* RealEnv() {
  static EnvPosix env;
  return &env;
}

namespace {

// Opens path without following a symbolic link at its end: a link there would have the
// program create or write a file wherever it points.
Status OpenNoFollow(const std::string& path, int flags, uint32_t mode, FileHandle* fd) {
  int f;
  do f = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); while (f < 0 && errno == EINTR);
  if (f < 0) {
    const int e = errno;
    if (e == ELOOP) return Status::InvalidArgument(fmt::format("open {}: symbolic link, not followed", path));
    return ErrnoStatus("open " + path, e);
  }
  *fd = FileHandle::FromNative(f);
  return Status::OK();
}

}  // namespace

Status EnvPosix::OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) {
  return OpenNoFollow(path, (readOnly ? O_RDONLY : O_RDWR) | O_CREAT, mode, fd);
}

Status EnvPosix::OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) {
  return OpenNoFollow(path, O_RDONLY | O_CREAT, mode, fd);
}

Status EnvPosix::OpenExisting(const std::string& path, FileHandle* fd) {
  int f;
  do f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); while (f < 0 && errno == EINTR);
  if (f < 0) {
    const int e = errno;
    if (e == ELOOP) return Status::InvalidArgument(fmt::format("open {}: {}", path, std::strerror(e)));
    return ErrnoStatus("open " + path, e);
  }
  *fd = FileHandle::FromNative(f);
  return Status::OK();
}

Status EnvPosix::MakeTemp(std::string* path, FileHandle* fd) {
  int f = ::mkostemp(path->data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (f < 0) return ErrnoStatus("create " + *path, errno);
  *fd = FileHandle::FromNative(f);
  return Status::OK();
}

Status EnvPosix::Close(FileHandle fd) {
  // close() must not be retried on EINTR: the descriptor is gone either way.
  if (::close(Fd(fd)) != 0 && errno != EINTR) return ErrnoStatus("close", errno);
  return Status::OK();
}

Status EnvPosix::FileSize(FileHandle fd, int64_t* size) {
  struct stat st;
  if (::fstat(Fd(fd), &st) != 0) return ErrnoStatus("stat", errno);
  *size = st.st_size;
  return Status::OK();
}

Status EnvPosix::Stat(FileHandle fd, FileStat* out) {
  struct stat st;
  if (::fstat(Fd(fd), &st) != 0) return ErrnoStatus("stat", errno);
  out->regular = S_ISREG(st.st_mode);
  out->mode = uint32_t(st.st_mode & 07777);
  out->size = st.st_size;
  return Status::OK();
}

Status EnvPosix::SetMode(FileHandle fd, uint32_t mode) {
  if (::fchmod(Fd(fd), mode_t(mode)) != 0) return ErrnoStatus("chmod", errno);
  return Status::OK();
}

Status EnvPosix::ReadAt(FileHandle fd, uint8_t* buf, size_t n, int64_t off, size_t* got) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(Fd(fd), buf + done, n - done, off + int64_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("read", errno);
    }
    if (r == 0) break;
    done += size_t(r);
  }
  *got = done;
  return Status::OK();
}

Status EnvPosix::WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) {
  ssize_t r;
  do r = ::pwrite(Fd(fd), buf, n, off); while (r < 0 && errno == EINTR);
  if (r < 0) return ErrnoStatus("write", errno);
  *written = size_t(r);
  return Status::OK();
}

Status WriteFull(Env* env, FileHandle fd, const uint8_t* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    size_t w = 0;
    Status st = env->WriteAt(fd, buf + done, n - done, off + int64_t(done), &w);
    if (!st.ok()) return st;
    if (w == 0) return Status::IOError("write: no progress");
    done += w;
  }
  return Status::OK();
}

Status EnvPosix::Sync(FileHandle fd) {
  int r;
  do r = ::fdatasync(Fd(fd)); while (r != 0 && errno == EINTR);
  if (r != 0) return ErrnoStatus("fdatasync", errno);
  return Status::OK();
}

Status EnvPosix::Truncate(FileHandle fd, int64_t size) {
  int r;
  do r = ::ftruncate(Fd(fd), size); while (r != 0 && errno == EINTR);
  if (r != 0) return ErrnoStatus("", errno);
  return Status::OK();
}

Status EnvPosix::Lock(FileHandle fd, bool exclusive, bool* busy) {
  *busy = false;
  // flock, not fcntl: fcntl locks belong to the process, so two handles of one process
  // would not exclude each other.
  while (::flock(Fd(fd), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *busy = true;
      return Status::OK();
    }
    return ErrnoStatus("flock", errno);
  }
  return Status::OK();
}

Status EnvPosix::Unlock(FileHandle fd) {
  int r;
  do r = ::flock(Fd(fd), LOCK_UN); while (r != 0 && errno == EINTR);
  if (r != 0) return ErrnoStatus("funlock", errno);
  return Status::OK();
}

bool EnvPosix::SameFile(FileHandle fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(Fd(fd), &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status EnvPosix::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoStatus("remove", errno);
  return Status::OK();
}

bool EnvPosix::Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status EnvPosix::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return ErrnoStatus("rename " + from + " " + to, errno);
  return Status::OK();
}

Status EnvPosix::Link(const std::string& from, const std::string& to, bool* exists) {
  *exists = false;
  if (::link(from.c_str(), to.c_str()) == 0) return Status::OK();
  if (errno == EEXIST) {
    *exists = true;
    return Status::OK();
  }
  return ErrnoStatus("link " + from + " " + to, errno);
}

Status EnvPosix::MakeDir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), mode_t(mode)) == 0 || errno == EEXIST) return Status::OK();
  return ErrnoStatus("mkdir " + path, errno);
}

Status EnvPosix::IsDir(const std::string& path, bool* dir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  *dir = S_ISDIR(st.st_mode);
  return Status::OK();
}

Status EnvPosix::SyncDir(const std::string& path) {
  int f;
  do f = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); while (f < 0 && errno == EINTR);
  if (f < 0) return ErrnoStatus("open " + path, errno);
  int r;
  do r = ::fsync(f); while (r != 0 && errno == EINTR);
  int e = errno;
  ::close(f);
  // EINVAL: the file system has no folder flush; its names are as durable as it makes them.
  if (r != 0 && e != EINVAL) return ErrnoStatus("fsync " + path, e);
  return Status::OK();
}

Status EnvPosix::Map(FileHandle fd, int64_t size, const uint8_t** addr) {
  void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, Fd(fd), 0);
  if (p == MAP_FAILED) return ErrnoStatus("mmap", errno);
  *addr = static_cast<const uint8_t*>(p);
  return Status::OK();
}

Status EnvPosix::Unmap(const uint8_t* addr, int64_t size) {
  if (::munmap(const_cast<uint8_t*>(addr), size_t(size)) != 0) return ErrnoStatus("", errno);
  return Status::OK();
}

int EnvPosix::PageSize() { return int(::sysconf(_SC_PAGESIZE)); }

void EnvPosix::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t EnvPosix::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace zentrova
