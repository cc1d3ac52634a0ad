/*
 * Passes file operations through to the real system while keeping, for each file under the root, a
 * durable image and a queue of unflushed changes, and likewise for names. Files are known by
 * number, so a rename or link moves names without touching content; live_ maps the names the
 * running system sees, durableNames_ those on the disk. Sync moves a file's queue into its durable
 * image, and SyncDir does the same for one folder's names. PowerCut builds the surviving state
 * from both and rewrites the folder. The private helpers that touch this state expect mu_ to be
 * held and do not lock it themselves.
 */
#include "tests/support/PowerCutEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace zentrova {

namespace fs = std::filesystem;

Status PowerCutError() { return Status::IOError("power cut"); }

namespace {

// A file that cannot be read gives an empty vector, and one that came out shorter than its
// reported size is trimmed to the bytes really read.
std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  std::vector<uint8_t> out(ec ? 0 : size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
  out.resize(size_t(in.gcount()));
  return out;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint32_t(st.st_mode & 07777) : 0644;
}

// The mode counts only when the open creates the file; one that already exists is emptied and
// keeps its own.
void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

}  // namespace

PowerCutEnv::PowerCutEnv(const std::string& root, uint32_t seed) : EnvWrapper(RealEnv()), rng_(seed) {
  root_ = Norm(root);
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file()) continue;
    int id = nextId_++;
    files_[id].durable = ReadWhole(e.path().string());
    files_[id].mode = ModeOf(e.path().string());
    live_[e.path().string()] = id;
  }
  // Everything found at the start counts as flushed, so the two name maps begin equal.
  durableNames_ = live_;
}

std::string PowerCutEnv::Norm(const std::string& path) const {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

bool PowerCutEnv::Tracked(const std::string& path) const {
  std::string n = Norm(path);
  // The separator check keeps siblings out: with root /tmp/a, /tmp/a/x is tracked but /tmp/ab is
  // not.
  return n == root_ || (n.size() > root_.size() && n.compare(0, root_.size(), root_) == 0 && n[root_.size()] == '/');
}

// The step is counted from construction, as neither Restart nor PowerCut resets steps_. To stop a
// later run at its third change, pass Steps() + 2.
void PowerCutEnv::CutAt(int64_t step) {
  std::lock_guard<std::mutex> l(mu_);
  cutAt_ = step;
}

void PowerCutEnv::Kill() {
  std::lock_guard<std::mutex> l(mu_);
  dead_ = true;
}

bool PowerCutEnv::Dead() const {
  std::lock_guard<std::mutex> l(mu_);
  return dead_;
}

int64_t PowerCutEnv::Steps() const {
  std::lock_guard<std::mutex> l(mu_);
  return steps_;
}

void PowerCutEnv::Restart() {
  std::lock_guard<std::mutex> l(mu_);
  dead_ = false;
  cutAt_ = -1;
  // Only the descriptors are forgotten. Pending writes and unflushed names stay queued, so a later
  // PowerCut can still lose what the dead process wrote.
  fds_.clear();
}

bool PowerCutEnv::Step() {
  if (dead_) return false;
  // With cutAt_ 5, the changes numbered 0 to 4 pass and raise steps_ to 5; the sixth finds 5 >= 5,
  // turns the power off and is not counted.
  if (cutAt_ >= 0 && steps_ >= cutAt_) {
    dead_ = true;
    return false;
  }
  steps_++;
  return true;
}

int PowerCutEnv::Adopt(const std::string& n) {
  auto it = live_.find(n);
  if (it != live_.end()) return it->second;
  // Made outside this layer after it started: taken to be on the disk.
  int id = nextId_++;
  files_[id].durable = ReadWhole(n);
  files_[id].mode = ModeOf(n);
  live_[n] = id;
  durableNames_[n] = id;
  return id;
}

// The new file has an empty durable image and its name is only queued. Syncing its content is
// therefore not enough to keep it: without a SyncDir of the parent folder the name can still be
// lost.
void PowerCutEnv::Created(const std::string& n, FileHandle fd, uint32_t mode) {
  int id = nextId_++;
  files_[id].mode = mode;
  live_[n] = id;
  fds_[fd] = id;
  names_.push_back({NameOp::kCreate, "", n, id, fs::path(n).parent_path().string()});
}

Status PowerCutEnv::OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) {
  if (!Tracked(path)) return EnvWrapper::OpenFile(path, readOnly, mode, fd);
  std::lock_guard<std::mutex> l(mu_);
  // Opening checks the power but takes no step, even when it creates the file, so a cut set by
  // CutAt never falls on an open.
  if (dead_) return PowerCutError();
  std::string n = Norm(path);
  // Asked before the open, which may itself create the file and hide the difference between Adopt
  // and Created.
  bool existed = EnvWrapper::Exists(n);
  Status st = EnvWrapper::OpenFile(path, readOnly, mode, fd);
  if (!st.ok()) return st;
  if (existed)
    fds_[*fd] = Adopt(n);
  else
    Created(n, *fd, mode);
  return st;
}

Status PowerCutEnv::OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) {
  if (!Tracked(path)) return EnvWrapper::OpenLockFile(path, mode, fd);
  std::lock_guard<std::mutex> l(mu_);
  if (dead_) return PowerCutError();
  std::string n = Norm(path);
  bool existed = EnvWrapper::Exists(n);
  Status st = EnvWrapper::OpenLockFile(path, mode, fd);
  if (!st.ok()) return st;
  if (existed)
    fds_[*fd] = Adopt(n);
  else
    Created(n, *fd, mode);
  return st;
}

Status PowerCutEnv::OpenExisting(const std::string& path, FileHandle* fd) {
  if (!Tracked(path)) return EnvWrapper::OpenExisting(path, fd);
  std::lock_guard<std::mutex> l(mu_);
  if (dead_) return PowerCutError();
  Status st = EnvWrapper::OpenExisting(path, fd);
  if (st.ok()) fds_[*fd] = Adopt(Norm(path));
  return st;
}

Status PowerCutEnv::MakeTemp(std::string* path, FileHandle* fd) {
  if (!Tracked(*path)) return EnvWrapper::MakeTemp(path, fd);
  std::lock_guard<std::mutex> l(mu_);
  if (dead_) return PowerCutError();
  Status st = EnvWrapper::MakeTemp(path, fd);
  if (st.ok()) Created(Norm(*path), *fd, 0600);
  return st;
}

Status PowerCutEnv::Close(FileHandle fd) {
  {
    // Forgotten before the real close: once closed, the same number may be handed to another
    // thread's open, whose new entry must not be erased.
    std::lock_guard<std::mutex> l(mu_);
    fds_.erase(fd);
  }
  return EnvWrapper::Close(fd);
}

Status PowerCutEnv::WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = fds_.find(fd);
  // A descriptor not in fds_ belongs to an untracked file, or was opened before the last Restart
  // or PowerCut; it passes through without a step.
  if (it == fds_.end()) return EnvWrapper::WriteAt(fd, buf, n, off, written);
  if (!Step()) return PowerCutError();
  Status st = EnvWrapper::WriteAt(fd, buf, n, off, written);
  if (st.ok() && *written > 0) {
    Change c;
    c.off = off;
    // Only the bytes the system reported written are queued, so a short write is modelled at its
    // real length.
    c.bytes.assign(buf, buf + *written);
    files_[it->second].pending.push_back(std::move(c));
  }
  return st;
}

Status PowerCutEnv::Sync(FileHandle fd) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return EnvWrapper::Sync(fd);
  if (!Step()) return PowerCutError();
  // The real flush is left out: what reaches the disk is modelled here.
  File& f = files_[it->second];
  // Applied oldest first, since later changes may overlap earlier ones or cut the file shorter.
  for (const Change& c : f.pending) Apply(f.durable, c, c.bytes.size());
  f.pending.clear();
  return Status::OK();
}

Status PowerCutEnv::Truncate(FileHandle fd, int64_t size) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return EnvWrapper::Truncate(fd, size);
  if (!Step()) return PowerCutError();
  Status st = EnvWrapper::Truncate(fd, size);
  if (st.ok()) {
    Change c;
    c.size = size;
    files_[it->second].pending.push_back(std::move(c));
  }
  return st;
}

Status PowerCutEnv::Remove(const std::string& path) {
  if (!Tracked(path)) return EnvWrapper::Remove(path);
  std::lock_guard<std::mutex> l(mu_);
  if (!Step()) return PowerCutError();
  std::string n = Norm(path);
  Status st = EnvWrapper::Remove(n);
  if (st.ok() && live_.count(n)) {
    names_.push_back({NameOp::kRemove, "", n, live_[n], fs::path(n).parent_path().string()});
    live_.erase(n);
  }
  return st;
}

Status PowerCutEnv::Rename(const std::string& from, const std::string& to) {
  if (!Tracked(from) || !Tracked(to)) return EnvWrapper::Rename(from, to);
  std::lock_guard<std::mutex> l(mu_);
  if (!Step()) return PowerCutError();
  std::string f = Norm(from), t = Norm(to);
  Status st = EnvWrapper::Rename(f, t);
  if (st.ok()) {
    int id = Adopt(f);
    names_.push_back({NameOp::kRename, f, t, id, fs::path(t).parent_path().string()});
    live_.erase(f);
    live_[t] = id;
  }
  return st;
}

Status PowerCutEnv::Link(const std::string& from, const std::string& to, bool* exists) {
  if (!Tracked(from) || !Tracked(to)) return EnvWrapper::Link(from, to, exists);
  std::lock_guard<std::mutex> l(mu_);
  if (!Step()) return PowerCutError();
  std::string f = Norm(from), t = Norm(to);
  Status st = EnvWrapper::Link(f, t, exists);
  if (st.ok() && !*exists) {
    int id = Adopt(f);
    names_.push_back({NameOp::kLink, f, t, id, fs::path(t).parent_path().string()});
    live_[t] = id;
  }
  return st;
}

Status PowerCutEnv::SyncDir(const std::string& path) {
  if (!Tracked(path)) return EnvWrapper::SyncDir(path);
  std::lock_guard<std::mutex> l(mu_);
  if (!Step()) return PowerCutError();
  std::string n = Norm(path);
  // Changes of other folders stay queued in their old order. A rename is filed under its target's
  // folder, so syncing only the source folder does not flush it.
  std::vector<NameChange> rest;
  for (const NameChange& c : names_) {
    if (c.folder == n)
      ApplyName(durableNames_, c);
    else
      rest.push_back(c);
  }
  names_ = std::move(rest);
  return Status::OK();
}

void PowerCutEnv::Apply(std::vector<uint8_t>& img, const Change& c, size_t keep) {
  if (c.size >= 0) {
    img.resize(size_t(c.size));
    return;
  }
  size_t end = size_t(c.off) + keep;
  // A write past the end fills the gap with zeros: 4 bytes at offset 10 of a 3-byte image grow it
  // to 14, with bytes 3 to 9 zero. keep must not exceed the size of c.bytes.
  if (img.size() < end) img.resize(end);
  std::copy(c.bytes.begin(), c.bytes.begin() + ptrdiff_t(keep), img.begin() + c.off);
}

void PowerCutEnv::ApplyName(std::map<std::string, int>& names, const NameChange& c) {
  switch (c.op) {
    case NameOp::kCreate:
    case NameOp::kLink: names[c.to] = c.id; break;
    case NameOp::kRename:
      names.erase(c.from);
      names[c.to] = c.id;
      break;
    case NameOp::kRemove: names.erase(c.to); break;
  }
}

void PowerCutEnv::PowerCut(Loss loss) {
  std::lock_guard<std::mutex> l(mu_);
  // Names survive as a prefix of the queue, so a later name change never reaches the disk without
  // the earlier ones. kAll and kAllButNewest keep none of them.
  size_t keepNames = 0;
  if (loss == Loss::kNone) keepNames = names_.size();
  if (loss == Loss::kRandom) keepNames = std::uniform_int_distribution<size_t>(0, names_.size())(rng_);
  std::map<std::string, int> names = durableNames_;
  for (size_t i = 0; i < keepNames; ++i) ApplyName(names, names_[i]);

  std::map<int, std::vector<uint8_t>> content;
  for (auto& [path, id] : names) {
    // Linked names share one number, so its content is drawn once and both names get the same
    // bytes.
    if (content.count(id)) continue;
    File& f = files_[id];
    std::vector<uint8_t> img = f.durable;
    for (size_t i = 0; i < f.pending.size(); ++i) {
      const Change& c = f.pending[i];
      size_t keep = 0;  // bytes of the change that reached the disk
      switch (loss) {
        case Loss::kAll: break;
        case Loss::kNone: keep = SIZE_MAX; break;
        case Loss::kAllButNewest: keep = i + 1 == f.pending.size() ? SIZE_MAX : 0; break;
        case Loss::kRandom: {
          // Of the eight equally likely draws, 0 to 3 lose the change, 4 to 6 keep it whole, and 7
          // tears it if it has more than 512 bytes. A torn write of 1300 bytes keeps 0 or 512, as
          // 1300 / 512 - 1 is 1.
          int r = std::uniform_int_distribution<int>(0, 7)(rng_);
          if (r < 4) {
            keep = 0;
          } else if (r < 7 || c.bytes.size() <= 512) {
            keep = SIZE_MAX;
          } else {
            // Torn: the disk wrote whole sectors of it, from the front.
            keep = 512 * std::uniform_int_distribution<size_t>(0, c.bytes.size() / 512 - 1)(rng_);
          }
          break;
        }
      }
      // Tested before the clamp below: a size change carries no bytes, so its kept length becomes
      // 0 there although it must still be applied.
      if (keep == 0) continue;
      Apply(img, c, std::min(keep, c.bytes.size()));
    }
    content[id] = std::move(img);
  }

  // Names the disk never got are removed first; then each surviving name is written out, which
  // also brings back files whose removal or rename was lost.
  for (const auto& [path, id] : live_)
    if (!names.count(path)) ::unlink(path.c_str());
  for (const auto& [path, id] : names) WriteWhole(path, content[id], files_[id].mode);

  // Only files that still have a name are carried over, with the image just written as their
  // durable content and nothing pending.
  std::map<int, File> kept;
  for (auto& [id, img] : content) {
    kept[id].durable = std::move(img);
    kept[id].mode = files_[id].mode;
  }
  files_ = std::move(kept);
  live_ = names;
  durableNames_ = names;
  names_.clear();
  fds_.clear();
  dead_ = false;
  cutAt_ = -1;
}

}  // namespace zentrova
