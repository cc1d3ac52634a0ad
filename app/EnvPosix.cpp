// The POSIX operating-system layer.

#include "app/Platform.h"

#include <fcntl.h>
#include <pthread.h>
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
  Status StartThread(const std::string& name, std::function<void()> fn) override;
};

}  // namespace

Env* RealEnv() {
  static EnvPosix env;
  return &env;
}

namespace {

Status LinkRefused(const std::string& path) {
  return Status::InvalidArgument(fmt::format("open {}: symbolic link, not followed", path));
}

// Whether the last component of path may be a symbolic link to a folder: the first component
// of a relative path, or any of an absolute one.
bool FollowsLastFolder(const std::string& path) {
  return path.empty() || path[0] == '/' || path.find('/') == std::string::npos;
}

// The folder that holds the last component of a path, open as a descriptor, and that
// component. In a relative path every folder below the first is entered without following a
// symbolic link (openat, one component at a time): the folders under the program's data folder
// ("db/Price", "db/DataTrain") are its own, and a link among them would have it create or
// write files wherever the link points. The first folder of a relative path ("db") and the
// folders of an absolute path are taken as they are.
class ParentDir {
 public:
  ParentDir() = default;
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;
  ~ParentDir() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Errors name path, or the folder that is a link.
  Status Open(const std::string& path) {
    path_ = &path;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      leaf_ = p;
      return Status::OK();
    }
    leaf_ = p.substr(slash + 1);
    const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
    if (dir[0] == '/') return OpenAt(AT_FDCWD, dir, dir, false);
    size_t pos = 0;
    bool first = true;
    while (pos < dir.size()) {
      size_t next = dir.find('/', pos);
      if (next == std::string::npos) next = dir.size();
      const std::string part = dir.substr(pos, next - pos);
      if (!part.empty() && part != ".") {
        Status st = OpenAt(fd_ >= 0 ? fd_ : AT_FDCWD, part, dir.substr(0, next), !first);
        if (!st.ok()) return st;
        first = false;
      }
      pos = next + 1;
    }
    return Status::OK();
  }

  int fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  const char* leaf() const { return leaf_.c_str(); }

 private:
  // Enters the folder name below at; shown is the path up to it.
  Status OpenAt(int at, const std::string& name, const std::string& shown, bool no_follow) {
    int f;
    do f = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    while (f < 0 && errno == EINTR);
    if (f < 0) {
      const int e = errno;
      struct stat st;
      if (no_follow && (e == ENOTDIR || e == ELOOP) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return LinkRefused(shown);
      return ErrnoStatus("open " + *path_, e);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
    return Status::OK();
  }

  int fd_ = -1;
  std::string leaf_;
  const std::string* path_ = nullptr;
};

// Opens path without following a symbolic link at its end, nor at a folder below the first of a
// relative path (see ParentDir): a link there would have the program create or write a file
// wherever it points.
Status OpenNoFollow(const std::string& path, int flags, uint32_t mode, FileHandle* fd) {
  ParentDir dir;
  Status st = dir.Open(path);
  if (!st.ok()) return st;
  int f;
  do f = ::openat(dir.fd(), dir.leaf(), flags | O_NOFOLLOW | O_CLOEXEC, mode); while (f < 0 && errno == EINTR);
  if (f < 0) {
    const int e = errno;
    if (e == ELOOP) return LinkRefused(path);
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
  ParentDir dir;
  Status st = dir.Open(path);
  if (!st.ok()) return st;
  int f;
  do f = ::openat(dir.fd(), dir.leaf(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); while (f < 0 && errno == EINTR);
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

// The operations on names below enter folders as ParentDir does and never follow a link at
// the name itself (but IsDir and SyncDir at a folder that may be one, see FollowsLastFolder).

bool EnvPosix::SameFile(FileHandle fd, const std::string& path) {
  ParentDir dir;
  struct stat a, b;
  if (!dir.Open(path).ok() || ::fstat(Fd(fd), &a) != 0 || ::fstatat(dir.fd(), dir.leaf(), &b, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status EnvPosix::Remove(const std::string& path) {
  ParentDir dir;
  Status st = dir.Open(path);
  if (!st.ok()) return st;
  if (::unlinkat(dir.fd(), dir.leaf(), 0) != 0) return ErrnoStatus("remove", errno);
  return Status::OK();
}

bool EnvPosix::Exists(const std::string& path) {
  ParentDir dir;
  struct stat st;
  return dir.Open(path).ok() && ::fstatat(dir.fd(), dir.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status EnvPosix::Rename(const std::string& from, const std::string& to) {
  ParentDir a, b;
  Status st = a.Open(from);
  if (st.ok()) st = b.Open(to);
  if (!st.ok()) return st;
  if (::renameat(a.fd(), a.leaf(), b.fd(), b.leaf()) != 0) return ErrnoStatus("rename " + from + " " + to, errno);
  return Status::OK();
}

Status EnvPosix::Link(const std::string& from, const std::string& to, bool* exists) {
  *exists = false;
  ParentDir a, b;
  Status st = a.Open(from);
  if (st.ok()) st = b.Open(to);
  if (!st.ok()) return st;
  if (::linkat(a.fd(), a.leaf(), b.fd(), b.leaf(), 0) == 0) return Status::OK();
  if (errno == EEXIST) {
    *exists = true;
    return Status::OK();
  }
  return ErrnoStatus("link " + from + " " + to, errno);
}

Status EnvPosix::MakeDir(const std::string& path, uint32_t mode) {
  ParentDir dir;
  Status st = dir.Open(path);
  if (!st.ok()) return st;
  if (::mkdirat(dir.fd(), dir.leaf(), mode_t(mode)) == 0 || errno == EEXIST) return Status::OK();
  return ErrnoStatus("mkdir " + path, errno);
}

Status EnvPosix::IsDir(const std::string& path, bool* dir) {
  ParentDir parent;
  Status s = parent.Open(path);
  if (!s.ok()) return s;
  const bool follow = FollowsLastFolder(path);
  struct stat st;
  if (::fstatat(parent.fd(), parent.leaf(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return ErrnoStatus("stat " + path, errno);
  if (S_ISLNK(st.st_mode)) return LinkRefused(path);
  *dir = S_ISDIR(st.st_mode);
  return Status::OK();
}

Status EnvPosix::SyncDir(const std::string& path) {
  ParentDir parent;
  Status s = parent.Open(path);
  if (!s.ok()) return s;
  const bool follow = FollowsLastFolder(path);
  int f;
  do f = ::openat(parent.fd(), parent.leaf(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  while (f < 0 && errno == EINTR);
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

Status EnvPosix::StartThread(const std::string& name, std::function<void()> fn) {
  try {
    std::thread t(std::move(fn));
    // The system takes at most 15 bytes; a longer name is cut (a failure changes nothing).
    (void)::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    t.detach();
    return Status::OK();
  } catch (const std::exception& e) {  // std::system_error, or no memory for the thread's state
    return Status::Error(e.what());
  }
}

}  // namespace zentrova
