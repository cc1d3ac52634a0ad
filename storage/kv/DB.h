#pragma once
// The single-file B+tree key-value engine: one DB handle per open file, transactions that
// see a snapshot of it, buckets of sorted byte keys and cursors that walk them.
//
//   std::unique_ptr<kv::DB> db;
//   Status st = kv::DB::Open("db/User.db", 0644, nullptr, &db);
//   st = db->Update([&](kv::Tx& tx) {
//     auto [b, err] = tx.CreateBucketIfNotExists("BucketDefault");
//     if (!err.ok()) return err;
//     return b->Put("key", "value");
//   });
//   db->Close();
//
// Threads: a DB may be shared by any number of threads. A Tx, with the Bucket and Cursor
// handles it gives out, belongs to one thread at a time and lives until the transaction
// ends. One writable transaction runs at a time per handle; read transactions run side by
// side. A thread must never hold a read transaction while it runs a writable one on the
// same handle (growing the file waits for every reader).
//
// Keys and values handed out point into the file's mapping or the transaction's memory and
// stay valid until the transaction ends; copy them to keep them longer. Put copies both the
// key and the value, so the caller's buffers may go away at once (PutBorrowed does not).
//
// Errors come back as Status with the engine's fixed lower-case texts ("tx closed",
// "key required", ...). A damaged page or a broken invariant is a consistency failure
// ("assertion failed: ..." and the others): it ends the operation, the transaction is
// marked failed and is rolled back when it ends, so no meta page of it is written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Platform.h"
#include "app/Status.h"

namespace zentrova::kv {

class Tx;
class DB;
class Bucket;
class Cursor;
class CursorImpl;

using PageId = uint64_t;
using TxId = uint64_t;

// Open options; all zero by default.
struct Options {
  int64_t Timeout = 0;  // nanoseconds to wait for the lock file; 0 waits without limit
  bool NoGrowSync = false;
  bool ReadOnly = false;
  int InitialMmapSize = 0;
  // The operating-system layer; nullptr uses the real one. Tests inject faults through it.
  Env* env = nullptr;
};

struct TxStats {
  int64_t PageCount = 0;
  int64_t PageAlloc = 0;
  int64_t CursorCount = 0;
  int64_t NodeCount = 0;
  int64_t NodeDeref = 0;
  int64_t Rebalance = 0;
  int64_t RebalanceTime = 0;
  int64_t Split = 0;
  int64_t Spill = 0;
  int64_t SpillTime = 0;
  int64_t Write = 0;
  int64_t WriteTime = 0;

  void add(const TxStats& o);
  TxStats Sub(const TxStats& o) const;
};

struct Stats {
  int64_t FreePageN = 0;
  int64_t PendingPageN = 0;
  int64_t FreeAlloc = 0;
  int64_t FreelistInuse = 0;
  int64_t TxN = 0;
  int64_t OpenTxN = 0;
  kv::TxStats TxStats;

  Stats Sub(const Stats* other) const;
};

struct BucketStats {
  int64_t BranchPageN = 0;
  int64_t BranchOverflowN = 0;
  int64_t LeafPageN = 0;
  int64_t LeafOverflowN = 0;
  int64_t KeyN = 0;
  int64_t Depth = 0;
  int64_t BranchAlloc = 0;
  int64_t BranchInuse = 0;
  int64_t LeafAlloc = 0;
  int64_t LeafInuse = 0;
  int64_t BucketN = 0;
  int64_t InlineBucketN = 0;
  int64_t InlineBucketInuse = 0;

  void Add(const BucketStats& o);
};

struct Info {
  uintptr_t Data = 0;
  int PageSize = 0;
};

struct PageInfo {
  int64_t ID = 0;
  std::string Type;
  int Count = 0;
  int OverflowCount = 0;
};

// One element as a cursor sees it: key none at the end or on an empty bucket; value none
// for a nested bucket.
struct Item {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  explicit operator bool() const { return key.has_value(); }
};

// Made by Bucket::Cursor and Tx::Cursor; movable, not copyable.
class Cursor {
 public:
  Item First();
  Item Last();
  Item Next();
  Item Prev();
  // The first element whose key is not less than k.
  Item Seek(std::string_view k);
  Status Delete();
  kv::Bucket* Bucket() const;

  explicit Cursor(std::unique_ptr<CursorImpl> impl);
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;

 private:
  std::unique_ptr<CursorImpl> impl_;
};

// Handed out by a Tx, which owns it.
class Bucket {
 public:
  // A nested bucket, or nullptr when name holds none. (A C++ class cannot have a method
  // named after itself, so the bucket's own lookup is GetBucket; Tx::Bucket does the same.)
  kv::Bucket* GetBucket(std::string_view name);
  std::pair<kv::Bucket*, Status> CreateBucket(std::string_view name);
  std::pair<kv::Bucket*, Status> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  // none when the key is absent or names a nested bucket.
  std::optional<std::string_view> Get(std::string_view key);
  Status Put(std::string_view key, std::string_view value);
  // As Put, but the transaction points at the caller's bytes instead of copying them: they
  // must stay unchanged until the transaction ends. For large batches already in memory.
  Status PutBorrowed(std::string_view key, std::string_view value);
  Status Delete(std::string_view key);
  // value none for nested buckets; the first error of fn ends the walk and is returned.
  Status ForEach(const std::function<Status(std::string_view key, std::optional<std::string_view> value)>& fn);
  kv::Cursor Cursor();
  uint64_t Sequence() const;
  Status SetSequence(uint64_t v);
  std::pair<uint64_t, Status> NextSequence();
  BucketStats Stats();
  kv::PageId Root() const;
  kv::Tx* Tx() const;
  bool Writable() const;

  // How full split packs each page but the last; set before the changes are spilled.
  double FillPercent = 0.5;

  Bucket(const kv::Bucket&) = delete;
  kv::Bucket& operator=(const kv::Bucket&) = delete;

 protected:
  Bucket() = default;
  ~Bucket() = default;
};

// Made by DB::Begin (owned by the caller) or by DB::Update, View and Batch (owned by them).
class Tx {
 public:
  virtual ~Tx() = default;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  TxId ID() const;
  kv::DB* DB() const;
  int64_t Size() const;
  bool Writable() const;
  kv::Cursor Cursor();
  kv::TxStats Stats() const;

  kv::Bucket* Bucket(std::string_view name);
  std::pair<kv::Bucket*, Status> CreateBucket(std::string_view name);
  std::pair<kv::Bucket*, Status> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  Status ForEach(const std::function<Status(std::string_view name, kv::Bucket* b)>& fn);
  void OnCommit(std::function<void()> fn);

  Status Commit();
  Status Rollback();

  // A consistent copy of the database as of this transaction.
  Status WriteTo(const std::function<Status(const uint8_t* data, size_t n)>& w, int64_t* written);
  Status Copy(const std::function<Status(const uint8_t* data, size_t n)>& w);
  Status CopyFile(const std::string& path, uint32_t mode);
  // Every inconsistency found, as texts; empty when the file is sound.
  std::vector<std::string> Check();
  std::pair<std::optional<PageInfo>, Status> Page(kv::PageId id);

  int WriteFlag = 0;

  // The consistency failure that ended an operation of this transaction, if any.
  const Status& failure() const;
  // Marks the transaction failed (the first failure is kept); it rolls back when it ends.
  void fail(const std::string& msg);

 protected:
  Tx() = default;
};

class DB {
 public:
  static constexpr int DefaultMaxBatchSize = 1000;
  static constexpr int64_t DefaultMaxBatchDelay = 10'000'000;  // ns
  static constexpr int DefaultAllocSize = 16 * 1024 * 1024;

  // Opens (creating when missing, with mode) the file at path and takes its lock file.
  static Status Open(const std::string& path, uint32_t mode, const Options* options, std::unique_ptr<DB>* out);
  virtual ~DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the open transactions, unmaps and releases the file and its lock file.
  // A second call does nothing.
  Status Close();
  Status Begin(bool writable, std::unique_ptr<kv::Tx>* tx);
  Status Update(const std::function<Status(kv::Tx&)>& fn);
  Status View(const std::function<Status(kv::Tx&)>& fn);
  // Runs fn with others' calls in one writable transaction (see MaxBatchSize/MaxBatchDelay).
  Status Batch(const std::function<Status(kv::Tx&)>& fn);
  Status Sync();
  kv::Stats Stats();
  kv::Info Info() const;
  bool IsReadOnly() const;
  std::string Path() const;
  // Whether the open file is still the one at Path(): another process may have renamed a new
  // file over it, and an inode number seen earlier may since belong to a different file.
  bool FileIsAtPath() const;
  // Takes from the open file (and its lock file) every permission that mode does not grant: a
  // file that an older run created with a wider mode. Read-write handles only.
  Status RestrictMode(uint32_t mode);
  std::string String() const;
  std::string GoString() const;

  bool StrictMode = false;
  bool NoSync = false;
  bool NoGrowSync = false;
  int MaxBatchSize = DefaultMaxBatchSize;
  int64_t MaxBatchDelay = DefaultMaxBatchDelay;
  int AllocSize = DefaultAllocSize;

 protected:
  DB() = default;
};

}  // namespace zentrova::kv
