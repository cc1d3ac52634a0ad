/*
 * Wraps the POSIX calls for files, names, locks, mappings and the clock, so that a failed call
 * comes back as a Status carrying the system's text, or as false from the two yes-or-no questions.
 * The methods work on their arguments alone and share no state, and the caller owns each
 * descriptor until it passes it to Close. Opening by path, reading, writing, flushing and locking
 * start again when a signal interrupts them. WriteFull builds on WriteAt, which may write less
 * than it was given.
 */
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

namespace kv {

namespace {
// The error number is a parameter, so the caller reads errno at the failing call, before
// formatting or another call can change it.
Status sysErr(const char* what, int e) { return Status::IOError(fmt::format("{}: {}", what, std::strerror(e))); }
}  // namespace

Status Env::OpenFile(const std::string& path, bool readOnly, uint32_t mode, int* fd) {
  // O_CREAT is set for read-only opens too, so a missing file is made empty rather than reported.
  // The mode counts only when the file is created, and the process's umask takes bits from it.
  int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC;
  int f;
  do f = ::open(path.c_str(), flags, mode); while (f < 0 && errno == EINTR);
  if (f < 0) return Status::IOError(fmt::format("open {}: {}", path, std::strerror(errno)));
  *fd = f;
  return Status::OK();
}

Status Env::OpenLockFile(const std::string& path, uint32_t mode, int* fd) {
  int f;
  // flock needs no write access, so a read-only descriptor is enough to take even the exclusive
  // lock.
  do f = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode); while (f < 0 && errno == EINTR);
  if (f < 0) return Status::IOError(fmt::format("open {}: {}", path, std::strerror(errno)));
  *fd = f;
  return Status::OK();
}

Status Env::OpenExisting(const std::string& path, int* fd) {
  int f;
  // O_NOFOLLOW looks at the last part of the path only; links in the folders above it are still
  // followed. A link in the last place fails with ELOOP.
  do f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); while (f < 0 && errno == EINTR);
  if (f < 0) {
    std::string m = fmt::format("open {}: {}", path, std::strerror(errno));
    if (errno == ENOENT) return Status::NotFound(std::move(m));
    if (errno == ELOOP) return Status::InvalidArgument(std::move(m));
    return Status::IOError(std::move(m));
  }
  *fd = f;
  return Status::OK();
}

Status Env::MakeTemp(std::string* path, int* fd) {
  // mkostemp writes the chosen name over the X characters in the caller's own string, which is why
  // path is both input and output.
  int f = ::mkostemp(path->data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (f < 0) return Status::IOError(fmt::format("create {}: {}", *path, std::strerror(errno)));
  *fd = f;
  return Status::OK();
}

Status Env::Close(int fd) {
  // close() must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return sysErr("close", errno);
  return Status::OK();
}

Status Env::FileSize(int fd, int64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysErr("stat", errno);
  *size = st.st_size;
  return Status::OK();
}

Status Env::Stat(int fd, FileStat* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysErr("stat", errno);
  out->regular = S_ISREG(st.st_mode);
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  out->mode = uint32_t(st.st_mode & 07777);
  out->size = st.st_size;
  return Status::OK();
}

Status Env::SetMode(int fd, uint32_t mode) {
  if (::fchmod(fd, mode_t(mode)) != 0) return sysErr("chmod", errno);
  return Status::OK();
}

Status Env::ReadAt(int fd, uint8_t* buf, size_t n, int64_t off, size_t* got) {
  size_t done = 0;
  // One pread may return less than asked, so the loop goes on until n bytes are there or the file
  // ends. With 100 bytes left after off and n = 4096, the second call returns 0 and *got is 100
  // with an OK status.
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, off + int64_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysErr("read", errno);
    }
    if (r == 0) break;
    done += size_t(r);
  }
  *got = done;
  return Status::OK();
}

Status Env::WriteAt(int fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) {
  ssize_t r;
  do r = ::pwrite(fd, buf, n, off); while (r < 0 && errno == EINTR);
  if (r < 0) return sysErr("write", errno);
  *written = size_t(r);
  return Status::OK();
}

Status Env::WriteFull(int fd, const uint8_t* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    size_t w = 0;
    Status st = WriteAt(fd, buf + done, n - done, off + int64_t(done), &w);
    if (!st.ok()) return st;
    // A write that reports success but moves nothing would keep this loop running forever, so it
    // becomes an error.
    if (w == 0) return Status::IOError("write: no progress");
    done += w;
  }
  return Status::OK();
}

Status Env::Sync(int fd) {
  int r;
  // fdatasync flushes the data and the metadata needed to read it back, such as a changed size,
  // but may leave out timestamps.
  do r = ::fdatasync(fd); while (r != 0 && errno == EINTR);
  if (r != 0) return sysErr("fdatasync", errno);
  return Status::OK();
}

Status Env::Truncate(int fd, int64_t size) {
  int r;
  do r = ::ftruncate(fd, size); while (r != 0 && errno == EINTR);
  if (r != 0) return Status::IOError(std::strerror(errno));
  return Status::OK();
}

Status Env::Lock(int fd, bool exclusive, bool* busy) {
  *busy = false;
  // flock, not fcntl: fcntl locks belong to the process, so two handles of one process
  // would not exclude each other.
  while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // LOCK_NB makes flock return at once. A lock held elsewhere is an answer, not an error: the
    // status is OK and the caller must look at *busy.
    if (errno == EWOULDBLOCK) {
      *busy = true;
      return Status::OK();
    }
    return sysErr("flock", errno);
  }
  return Status::OK();
}

Status Env::Unlock(int fd) {
  int r;
  do r = ::flock(fd, LOCK_UN); while (r != 0 && errno == EINTR);
  if (r != 0) return sysErr("funlock", errno);
  return Status::OK();
}

bool Env::SameFile(int fd, const std::string& path) {
  struct stat a, b;
  // stat follows a symbolic link at path, so the comparison is with the file it leads to. A
  // failure of either call counts as not the same file, as when the name was removed meanwhile.
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status Env::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysErr("remove", errno);
  return Status::OK();
}

bool Env::Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a link whose target is gone still exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

Status Env::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Status::IOError(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
  return Status::OK();
}

Status Env::Link(const std::string& from, const std::string& to, bool* exists) {
  *exists = false;
  if (::link(from.c_str(), to.c_str()) == 0) return Status::OK();
  if (errno == EEXIST) {
    *exists = true;
    return Status::OK();
  }
  return Status::IOError(fmt::format("link {} {}: {}", from, to, std::strerror(errno)));
}

Status Env::MakeDir(const std::string& path, uint32_t mode) {
  // EEXIST is also what a plain file of that name gives, so OK does not prove a folder; IsDir
  // tells them apart.
  if (::mkdir(path.c_str(), mode_t(mode)) == 0 || errno == EEXIST) return Status::OK();
  return Status::IOError(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
}

Status Env::IsDir(const std::string& path, bool* dir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string m = fmt::format("stat {}: {}", path, std::strerror(errno));
    return errno == ENOENT ? Status::NotFound(std::move(m)) : Status::IOError(std::move(m));
  }
  *dir = S_ISDIR(st.st_mode);
  return Status::OK();
}

Status Env::SyncDir(const std::string& path) {
  int f;
  do f = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); while (f < 0 && errno == EINTR);
  if (f < 0) return Status::IOError(fmt::format("open {}: {}", path, std::strerror(errno)));
  int r;
  do r = ::fsync(f); while (r != 0 && errno == EINTR);
  // Saved here because the close that follows may change errno.
  int e = errno;
  ::close(f);
  // EINVAL: the file system has no folder flush; its names are as durable as it makes them.
  if (r != 0 && e != EINVAL) return Status::IOError(fmt::format("fsync {}: {}", path, std::strerror(e)));
  return Status::OK();
}

Status Env::Map(int fd, int64_t size, const uint8_t** addr) {
  // mmap refuses a length of 0, so an empty file cannot be mapped. The mapping outlives the
  // descriptor and ends with Unmap, which needs the same size.
  void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return sysErr("mmap", errno);
  *addr = static_cast<const uint8_t*>(p);
  return Status::OK();
}

Status Env::Unmap(const uint8_t* addr, int64_t size) {
  if (::munmap(const_cast<uint8_t*>(addr), size_t(size)) != 0) return Status::IOError(std::strerror(errno));
  return Status::OK();
}

int Env::PageSize() { return int(::sysconf(_SC_PAGESIZE)); }

void Env::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t Env::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kv
