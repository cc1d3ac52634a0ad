#pragma once
// Internal to this folder (the storage layer): one engine handle for the length of one operation.

#include <memory>
#include <string>

#include "app/Status.h"
#include "storage/kv/DB.h"

namespace zentrova {

// Database and lock files are the owner's alone, whatever the mode of their folder: they hold
// the bot, the NN sets and the encrypted key pair.
inline constexpr uint32_t kBDFileMode = 0600;

// An engine handle that closes itself when it goes out of scope.
class BDFile {
 public:
  BDFile() = default;
  // An operation that cares for the close's error calls Close() itself.
  ~BDFile() { Close().IgnoreError(); }
  BDFile(const BDFile&) = delete;
  BDFile& operator=(const BDFile&) = delete;

  // Opens (creating an empty database when missing) with mode kBDFileMode and default options;
  // waits for the file's lock without limit. Once it returns, the handle holds the lock of
  // the file that is at path now, even when a compaction in another process replaced the
  // file while this open was waiting for its lock.
  // With readable, a file whose folder cannot be written is opened for reading only (see
  // read_only()), so that a read-only db/ is still read.
  Status Open(const std::string& path, bool readable = false);
  bool read_only() const { return db_ && db_->IsReadOnly(); }
  kv::DB* operator->() const { return db_.get(); }
  Status Close() {
    Status st;
    if (db_) st = db_->Close();
    db_.reset();
    return st;
  }

 private:
  Status OpenAt(const std::string& path, const kv::Options* options);
  std::unique_ptr<kv::DB> db_;
};

// Whether a failure comes from a file or folder that cannot be written.
bool BDReadOnlyFailure(const Status& st);
// What an operation found of a record database: opened and read (read-only or not), or failed
// (at the open, or inside its transaction). See DBTroubles.
void BDNoteOpened(const std::string& path, bool readOnly);
void BDNoteFailure(const std::string& path, const Status& st, bool opening);

// A path handed to a raw operation must be a usable file name.
Status BDCheckPath(const std::string& path);

// The error of a read of a file without the bucket.
inline Status BDBucketNotFound() { return Status::NotFound("Bucket not found"); }

}  // namespace zentrova
