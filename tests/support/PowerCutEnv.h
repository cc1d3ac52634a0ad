#pragma once
// A power cut for tests: an operating-system layer that writes through to the real files under
// one folder and remembers what the disk would not yet hold. Every write and size change since
// the last Sync of a file, and every name made, renamed or removed since the last SyncDir of
// its folder, can be lost. Reads see what a live system would, so the code under test runs
// unchanged.
//
//   PowerCutEnv env(dir);
//   env.CutAt(5);                 // the 6th change (write, flush, rename, ...) never happens
//   ... run the code with &env ...
//   ... close every handle ...
//   env.PowerCut(PowerCutEnv::Loss::kAllButNewest);  // the folder as the disk held it
//
// After the cut (reaching CutAt's step, or Kill) every change fails with "power cut" and
// touches nothing, so the code under test stops as a machine would. Files outside the folder
// pass through untouched. Safe to share between threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/Platform.h"

namespace zentrova {

class PowerCutEnv : public EnvWrapper {
 public:
  // What the disk lost of the changes it had not flushed.
  enum class Loss {
    kAll,            // every unflushed write and name
    kAllButNewest,   // every unflushed write but the newest of each file; every unflushed name
    kRandom,         // a random subset of the writes (some torn at a sector), a random prefix of the names
    kNone,           // nothing: what a killed process leaves
  };

  // Tracks the files under root as they are now, taken to be on the disk.
  explicit PowerCutEnv(const std::string& root, uint32_t seed = 1);

  // The cut comes just before change number step (0 = the first); -1: never by count.
  void CutAt(int64_t step);
  // The cut comes now.
  void Kill();
  bool Dead() const;
  // Changes made so far (writes, flushes, size changes and names).
  int64_t Steps() const;

  // The process died but the machine did not: what it wrote stays where the system keeps it,
  // no more on the disk than before, and the layer is alive again for the next run.
  void Restart();

  // Rewrites the folder as the disk held it at the cut, dropping what loss says; the files
  // must be closed. The layer is alive again afterwards and takes the result as flushed.
  void PowerCut(Loss loss);

  Status OpenFile(const std::string& path, bool readOnly, uint32_t mode, FileHandle* fd) override;
  Status OpenExisting(const std::string& path, FileHandle* fd) override;
  Status MakeTemp(std::string* path, FileHandle* fd) override;
  Status OpenLockFile(const std::string& path, uint32_t mode, FileHandle* fd) override;
  Status Close(FileHandle fd) override;
  Status WriteAt(FileHandle fd, const uint8_t* buf, size_t n, int64_t off, size_t* written) override;
  Status Sync(FileHandle fd) override;
  Status Truncate(FileHandle fd, int64_t size) override;
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Link(const std::string& from, const std::string& to, bool* exists) override;
  Status SyncDir(const std::string& path) override;

 private:
  struct Change {
    int64_t off = 0;
    std::vector<uint8_t> bytes;  // a write
    int64_t size = -1;           // a size change (bytes unused)
  };
  struct File {
    std::vector<uint8_t> durable;
    std::vector<Change> pending;
    uint32_t mode = 0644;
  };
  enum class NameOp { kCreate, kRename, kLink, kRemove };
  struct NameChange {
    NameOp op;
    std::string from, to;  // kCreate/kRemove: to only
    int id = -1;
    std::string folder;
  };

  bool Tracked(const std::string& path) const;
  std::string Norm(const std::string& path) const;
  // Counts a change; false when the power is off (now or from this step on).
  bool Step();
  void Created(const std::string& n, FileHandle fd, uint32_t mode);
  // The file at the normalised name n, taken to be on the disk when this layer has not seen it.
  int Adopt(const std::string& n);
  static void Apply(std::vector<uint8_t>& img, const Change& c, size_t keep);
  static void ApplyName(std::map<std::string, int>& names, const NameChange& c);

  mutable std::mutex mu_;
  std::string root_;
  std::mt19937 rng_;
  int64_t steps_ = 0;
  int64_t cutAt_ = -1;
  bool dead_ = false;
  int nextId_ = 0;
  std::map<int, File> files_;
  std::map<FileHandle, int> fds_;                 // open descriptor -> file
  std::map<std::string, int> live_;         // names as the running system sees them
  std::map<std::string, int> durableNames_; // names as the disk holds them
  std::vector<NameChange> names_;           // unflushed name changes, oldest first
};

Status PowerCutError();

}  // namespace zentrova
