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
// key and the value, so the caller's buffers may go away at once.
//
// Errors come back as Status with the engine's fixed lower-case texts ("tx closed",
// "key required", ...). A damaged page or a broken invariant is a consistency failure
// ("assertion failed: ..." and the others): it ends the operation, the transaction is
// marked failed and is rolled back when it ends, so no meta page of it is written.

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/Mutex.h"
#include "app/Platform.h"
#include "app/Status.h"
#include "storage/kv/DB_Internal.h"
#include "storage/kv/Page.h"

namespace kv {

class Env;
class Tx;
class DB;
class Bucket;
class Cursor;
struct Node;
struct BatchRun;

// A reader/writer gate that any thread may release (a transaction may end on another
// thread than the one that began it).
class Gate {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
};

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

class Cursor {
 public:
  Item First();
  Item Last();
  Item Next();
  Item Prev();
  // The first element whose key is not less than k.
  Item Seek(std::string_view k);
  Status Delete();
  kv::Bucket* Bucket() const { return bucket_; }

 private:
  friend class kv::Bucket;
  friend class kv::Tx;
  friend struct kv::Node;
  explicit Cursor(kv::Bucket* b) : bucket_(b) {}

  struct Found {
    std::optional<std::string_view> key, value;
    uint32_t flags = 0;
  };
  Found seek(std::string_view k);
  void search(std::string_view k, kv::PageId id);
  void first();
  void last();
  Found next();
  Found keyValue() const;
  Item item(const Found& f) const;
  Item firstImpl();
  Item lastImpl();
  Item nextImpl();
  Item prevImpl();
  Item seekImpl(std::string_view k);
  kv::Node* node();
  void push(const ElemRef& e);
  ElemRef refFor(kv::PageId id);

  static constexpr int kMaxDepth = 64;
  // Raw storage: a cursor is made for every lookup, and only the levels in use are written.
  ElemRef* stack() { return reinterpret_cast<ElemRef*>(stackBuf_); }
  const ElemRef* stack() const { return reinterpret_cast<const ElemRef*>(stackBuf_); }
  kv::Bucket* bucket_;
  int depth_ = 0;
  alignas(ElemRef) unsigned char stackBuf_[sizeof(ElemRef) * kMaxDepth];
};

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
  Status Delete(std::string_view key);
  // value none for nested buckets; the first error of fn ends the walk and is returned.
  Status ForEach(const std::function<Status(std::string_view key, std::optional<std::string_view> value)>& fn);
  kv::Cursor Cursor();
  uint64_t Sequence() const { return bucket_.sequence; }
  Status SetSequence(uint64_t v);
  std::pair<uint64_t, Status> NextSequence();
  BucketStats Stats();
  kv::PageId Root() const { return bucket_.root; }
  kv::Tx* Tx() const { return tx_; }
  bool Writable() const;

  // How full split packs each page but the last; set before the changes are spilled.
  double FillPercent = 0.5;

  Bucket(kv::Tx* tx);
  ~Bucket();
  Bucket(const kv::Bucket&) = delete;
  kv::Bucket& operator=(const kv::Bucket&) = delete;

 private:
  friend class kv::Tx;
  friend class kv::Cursor;
  friend struct kv::Node;

  kv::Bucket* openBucket(std::string_view value);
  kv::Bucket* bucketImpl(std::string_view name);
  std::pair<kv::Bucket*, Status> createBucketImpl(std::string_view name);
  Status deleteBucketImpl(std::string_view name);
  Status forEachImpl(const std::function<Status(std::string_view, std::optional<std::string_view>)>& fn);
  void materializeRoot();
  kv::Node* node(kv::PageId id, kv::Node* parent);
  void pageNode(kv::PageId id, PageRef* p, kv::Node** n);
  void rebalance();
  Status spill();
  bool inlineable() const;
  int maxInlineBucketSize() const;
  std::string_view write();
  void free();
  void dereference();
  void forEachPage(const std::function<void(PageRef, int)>& fn);
  void forEachPageNode(const std::function<void(PageRef, kv::Node*, int)>& fn);
  void forEachPageNodeRec(kv::PageId id, int depth, const std::function<void(PageRef, kv::Node*, int)>& fn);
  BucketStats statsImpl();

  BucketHeader bucket_;
  kv::Tx* tx_;
  // Nested buckets opened in this writable transaction, by name (ordered for determinism).
  std::map<std::string, kv::Bucket*, std::less<>> buckets_;
  PageRef page_;  // inline bucket: its page image
  kv::Node* rootNode_ = nullptr;
  std::unordered_map<kv::PageId, kv::Node*> nodes_;

  friend class DB;
};

class DB;

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  TxId ID() const { return meta_.txid; }
  kv::DB* DB() const { return db_; }
  int64_t Size() const;
  bool Writable() const { return writable_; }
  kv::Cursor Cursor();
  kv::TxStats Stats() const { return stats_; }

  kv::Bucket* Bucket(std::string_view name);
  std::pair<kv::Bucket*, Status> CreateBucket(std::string_view name);
  std::pair<kv::Bucket*, Status> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  Status ForEach(const std::function<Status(std::string_view name, kv::Bucket* b)>& fn);
  void OnCommit(std::function<void()> fn) { commitHandlers_.push_back(std::move(fn)); }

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
  const Status& failure() const { return fatal_; }
  // Marks the transaction failed (the first failure is kept); it rolls back when it ends.
  void fail(const std::string& msg);

 private:
  friend class kv::DB;
  friend class kv::Bucket;
  friend class kv::Cursor;
  friend struct kv::Node;
  friend struct kv::FreeList;
  Tx() = default;

  void init(kv::DB* db);
  inline PageRef page(kv::PageId id);
  std::pair<uint8_t*, Status> allocate(int count);
  Status writePages();
  Status writeMeta();
  Status commitImpl();
  void rollbackImpl();
  void close();
  std::string_view keep(std::string_view s);
  char* alloc(size_t n);
  kv::Node* newNode();
  kv::Bucket* newBucket();
  void forEachPage(kv::PageId id, int depth, const std::function<void(PageRef, int)>& fn);
  void checkBucket(kv::Bucket* b, std::vector<bool>& reachable, const std::vector<bool>& freed,
                   std::vector<std::string>& errs, int depth);

  bool writable_ = false;
  bool managed_ = false;
  kv::DB* db_ = nullptr;
  Meta meta_;
  std::unique_ptr<kv::Bucket> root_;
  // Dirty page runs by first id; their memory comes from slabs_, freed when the
  // transaction object goes away.
  std::unordered_map<kv::PageId, uint8_t*> pages_;
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<uint8_t, FreeDeleter>> slabs_;
  uint8_t* slabPos_ = nullptr;
  size_t slabLeft_ = 0;
  bool slabZeroed_ = false;  // the current slab came zeroed
  kv::TxStats stats_;
  std::vector<std::function<void()>> commitHandlers_;
  Status fatal_;

  // Memory the transaction owns: copied keys and values, nodes, bucket handles.
  std::vector<std::unique_ptr<char[]>> arena_;
  size_t arenaLeft_ = 0;
  char* arenaPos_ = nullptr;
  std::vector<std::unique_ptr<kv::Node>> nodePool_;
  std::vector<std::unique_ptr<kv::Bucket>> bucketPool_;
};

class DB {
 public:
  static constexpr int DefaultMaxBatchSize = 1000;
  static constexpr int64_t DefaultMaxBatchDelay = 10'000'000;  // ns
  static constexpr int DefaultAllocSize = 16 * 1024 * 1024;

  // Opens (creating when missing, with mode) the file at path and takes its lock file.
  static Status Open(const std::string& path, uint32_t mode, const Options* options, std::unique_ptr<DB>* out);
  ~DB();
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
  bool IsReadOnly() const { return readOnly_; }
  std::string Path() const { return path_; }
  // Whether the open file is still the one at Path(): another process may have renamed a new
  // file over it, and an inode number seen earlier may since belong to a different file.
  bool FileIsAtPath() const;
  std::string String() const;
  std::string GoString() const;

  bool StrictMode = false;
  bool NoSync = false;
  bool NoGrowSync = false;
  int MaxBatchSize = DefaultMaxBatchSize;
  int64_t MaxBatchDelay = DefaultMaxBatchDelay;
  int AllocSize = DefaultAllocSize;

 private:
  friend class kv::Tx;
  friend class kv::Bucket;
  friend class kv::Cursor;
  friend struct kv::Node;
  friend struct kv::BatchRun;
  DB();

  Status init();
  Status mmap(int64_t minsz);
  Status munmap();
  Status mmapSize(int64_t size, int64_t* out) const;
  Status grow(int64_t sz);
  Status lock(bool exclusive, int64_t timeout, uint32_t mode);
  Status unlock();
  Status close();
  Status validMeta(const uint8_t* rec) const;  // against the mapped view
  Status validMeta(const uint8_t* rec, uint64_t pages) const;
  // At open, before the first map may grow the file: one of its meta pages is sound.
  Status checkMetaPages(int64_t size, int64_t minsz);
  bool metaCurrent(Meta* out, Status* err) const;
  inline PageRef pageAt(kv::PageId id) const;
  bool inMap(std::string_view s) const;
  void removeTx(kv::Tx* tx);
  void endRwTx(kv::Tx* tx);

  std::string path_;
  Env* env_ = nullptr;
  FileHandle fd_;
  FileHandle lockfd_;
  bool locked_ = false;
  const uint8_t* data_ = nullptr;
  int64_t datasz_ = 0;
  int64_t filesz_ = 0;
  int64_t fileLimit_ = 0;  // bytes of the view backed by the file
  uint64_t filePages_ = 0;  // fileLimit_ in pages
  const uint8_t* meta0_ = nullptr;
  const uint8_t* meta1_ = nullptr;
  int pageSize_ = 0;
  bool opened_ = false;
  kv::Tx* rwtx_ = nullptr;
  std::vector<kv::Tx*> txs_;
  std::unique_ptr<FreeList> freelist_;
  kv::Stats stats_ GUARDED_BY(statlock_);
  Mutex batchMu_;
  std::shared_ptr<kv::BatchRun> batch_ GUARDED_BY(batchMu_);
  std::atomic<int> batchThreads_{0};
  Gate rwlock_;
  std::mutex metalock_;
  Gate mmaplock_;
  SharedMutex statlock_;
  bool readOnly_ = false;
  // Views replaced while a writable transaction was open; unmapped when it ends, so that
  // keys, values and cursors it handed out stay readable until then.
  std::vector<std::pair<const uint8_t*, int64_t>> oldMaps_;
};

// Inline: every step of a search or a scan resolves a page id.
inline PageRef DB::pageAt(kv::PageId id) const {
  const uint64_t P = uint64_t(pageSize_);
  const uint64_t pages = filePages_;
  if (id >= pages) [[unlikely]]
    raise(fmt::format("page {}: outside the file", id));
  const uint8_t* p = data_ + id * P;
  uint64_t ov = pageOverflow(p);
  if (id + ov + 1 > pages) [[unlikely]]
    raise(fmt::format("page {}: run of {} pages outside the file", id, ov + 1));
  if (pageId(p) != id) [[unlikely]]
    raise(fmt::format("page {}: header holds id {}", id, pageId(p)));
  return PageRef{p, size_t((ov + 1) * P)};
}

inline PageRef Tx::page(kv::PageId id) {
  if (!pages_.empty()) {
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      const uint8_t* p = it->second;
      return PageRef{p, size_t(pageOverflow(p) + 1) * size_t(db_->pageSize_)};
    }
  }
  if (id >= meta_.pgid) [[unlikely]]
    raise(fmt::format("page {}: above high water mark {}", id, meta_.pgid));
  return db_->pageAt(id);
}

}  // namespace kv
