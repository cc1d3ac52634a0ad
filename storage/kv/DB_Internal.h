#pragma once
// Internal to this folder (the engine); storage/kv/DB.h is its interface.
// The state behind the public classes: each public object is the base of one of the classes
// below (a DB is a DBImpl, a Tx a TxImpl, a Bucket a BucketImpl), and a Cursor holds a
// CursorImpl. The engine's parts reach each other's state directly; nothing outside the
// engine sees it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/Mutex.h"
#include "app/Platform.h"
#include "app/Status.h"
#include "app/WorkerPool.h"
#include "storage/kv/DB.h"
#include "storage/kv/Page.h"

namespace zentrova::kv {

struct Node;
struct BatchRun;
class BucketImpl;
class TxImpl;
class DBImpl;

// A view of one page run (or an inline page image): `data` is its first byte, `len` the
// bytes that belong to it. Every read inside it is checked against `len`.
struct PageRef {
  const uint8_t* data = nullptr;
  size_t len = 0;
  explicit operator bool() const { return data != nullptr; }
  kv::PageId id() const { return pageId(data); }
  uint16_t flags() const { return pageFlags(data); }
  uint16_t count() const { return pageCount(data); }
  uint32_t overflow() const { return pageOverflow(data); }
};

// Stack entry of a cursor: a page or a materialised node, and the element index there.
struct ElemRef {
  PageRef page;
  kv::Node* node = nullptr;
  int index = 0;
  int count() const;
  bool isLeaf() const;
};

// A reader/writer gate that any thread may release (a transaction may end on another
// thread than the one that began it). The write side is the capability, the read side its
// shared hold.
class CAPABILITY("mutex") Gate {
 public:
  void lock() ACQUIRE();
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();

 private:
  void enter(bool writer) EXCLUDES(m_);
  void leave(bool writer) EXCLUDES(m_);

  Mutex m_;
  std::condition_variable_any cv_;
  int readers_ GUARDED_BY(m_) = 0;
  bool writer_ GUARDED_BY(m_) = false;
};

// The engine's cursor. Lookups inside the engine make one on the stack; a public Cursor
// owns one on the heap.
class CursorImpl {
 public:
  explicit CursorImpl(BucketImpl* b) : bucket_(b) {}

  Item First();
  Item Last();
  Item Next();
  Item Prev();
  Item Seek(std::string_view k);
  Status Delete();
  BucketImpl* Bucket() const { return bucket_; }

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
  BucketImpl* bucket_;
  int depth_ = 0;
  alignas(ElemRef) unsigned char stackBuf_[sizeof(ElemRef) * kMaxDepth];
};

class BucketImpl : public kv::Bucket {
 public:
  explicit BucketImpl(TxImpl* tx);
  ~BucketImpl();
  BucketImpl(const BucketImpl&) = delete;
  BucketImpl& operator=(const BucketImpl&) = delete;

  BucketImpl* GetBucket(std::string_view name);
  std::pair<BucketImpl*, Status> CreateBucket(std::string_view name);
  std::pair<BucketImpl*, Status> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  std::optional<std::string_view> Get(std::string_view key);
  // borrowed: key and value are not copied (they outlive the transaction).
  Status Put(std::string_view key, std::string_view value, bool borrowed = false);
  Status Delete(std::string_view key);
  Status ForEach(const std::function<Status(std::string_view key, std::optional<std::string_view> value)>& fn);
  kv::Cursor Cursor();
  uint64_t Sequence() const { return bucket_.sequence; }
  Status SetSequence(uint64_t v);
  std::pair<uint64_t, Status> NextSequence();
  BucketStats Stats();
  kv::PageId Root() const { return bucket_.root; }
  TxImpl* Tx() const { return tx_; }
  bool Writable() const;

  BucketImpl* openBucket(std::string_view value);
  BucketImpl* bucketImpl(std::string_view name);
  std::pair<BucketImpl*, Status> createBucketImpl(std::string_view name);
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
  void forEachPage(const std::function<void(PageRef, int)>& fn);
  void forEachPageNode(const std::function<void(PageRef, kv::Node*, int)>& fn);
  void forEachPageNodeRec(kv::PageId id, int depth, const std::function<void(PageRef, kv::Node*, int)>& fn);
  BucketStats statsImpl();

  BucketHeader bucket_;
  TxImpl* tx_;
  // Nested buckets opened in this writable transaction, by name (ordered for determinism).
  std::map<std::string, BucketImpl*, std::less<>> buckets_;
  PageRef page_;  // inline bucket: its page image
  kv::Node* rootNode_ = nullptr;
  std::unordered_map<kv::PageId, kv::Node*> nodes_;
};

class TxImpl : public kv::Tx {
 public:
  TxImpl() = default;
  ~TxImpl() override;

  TxId ID() const { return meta_.txid; }
  DBImpl* DB() const { return db_; }
  int64_t Size() const;
  bool Writable() const { return writable_; }
  kv::Cursor Cursor();
  kv::TxStats Stats() const { return stats_; }

  BucketImpl* Bucket(std::string_view name);
  std::pair<BucketImpl*, Status> CreateBucket(std::string_view name);
  std::pair<BucketImpl*, Status> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  Status ForEach(const std::function<Status(std::string_view name, kv::Bucket* b)>& fn);
  void OnCommit(std::function<void()> fn) { commitHandlers_.push_back(std::move(fn)); }

  Status Commit();
  Status Rollback();

  Status WriteTo(const std::function<Status(const uint8_t* data, size_t n)>& w, int64_t* written);
  Status Copy(const std::function<Status(const uint8_t* data, size_t n)>& w);
  Status CopyFile(const std::string& path, uint32_t mode);
  std::vector<std::string> Check();
  std::pair<std::optional<PageInfo>, Status> Page(kv::PageId id);

  const Status& failure() const { return fatal_; }
  void fail(const std::string& msg);

  void init(DBImpl* db);
  inline PageRef page(kv::PageId id);
  std::pair<uint8_t*, Status> allocate(int count);
  // growSync: the known file size grew, so the flush after the pages is owed even under NoSync.
  Status writePages(bool growSync);
  Status writeMeta();
  Status commitImpl();
  void rollbackImpl();
  void close();
  std::string_view keep(std::string_view s);
  char* alloc(size_t n);
  kv::Node* newNode();
  BucketImpl* newBucket();
  void forEachPage(kv::PageId id, int depth, const std::function<void(PageRef, int)>& fn);
  void checkBucket(BucketImpl* b, std::vector<bool>& reachable, const std::vector<bool>& freed,
                   std::vector<std::string>& errs, int depth);

  bool writable_ = false;
  bool managed_ = false;
  DBImpl* db_ = nullptr;
  Meta meta_;
  std::unique_ptr<BucketImpl> root_;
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
  // Runs that follow each other in the file are built here and written out as soon as the
  // next run does not follow or the buffer is full: a large commit writes hundreds of
  // megabytes, and fresh memory for all of them costs more in page faults than the writes.
  // Staged runs are in pages_ until they are written; later the mapping holds them.
  std::unique_ptr<uint8_t, FreeDeleter> stage_;
  kv::PageId stageFirst_ = 0;
  size_t stagePages_ = 0;
  Status flushStage();
  kv::TxStats stats_;
  std::vector<std::function<void()>> commitHandlers_;
  Status fatal_;

  // Memory the transaction owns: copied keys and values, nodes, bucket handles.
  std::vector<std::unique_ptr<char[]>> arena_;
  size_t arenaLeft_ = 0;
  char* arenaPos_ = nullptr;
  // The end of the open block's memory that is known to be backed by pages.
  char* arenaBacked_ = nullptr;
  std::vector<std::unique_ptr<kv::Node>> nodePool_;
  std::vector<std::unique_ptr<BucketImpl>> bucketPool_;
};

// Locks, in the order they are taken: rwlock_ (held by the writable transaction from Begin
// until it ends), metalock_, mmaplock_ (held shared by every read transaction for its life,
// exclusively while the view is replaced), statlock_. batchMu_ stands apart.
class DBImpl : public kv::DB {
 public:
  DBImpl() = default;
  ~DBImpl() override;

  Status Close();
  Status Begin(bool writable, std::unique_ptr<TxImpl>* tx);
  Status Update(const std::function<Status(kv::Tx&)>& fn);
  Status View(const std::function<Status(kv::Tx&)>& fn);
  Status Batch(const std::function<Status(kv::Tx&)>& fn);
  Status Sync();
  kv::Stats Stats() EXCLUDES(statlock_);
  kv::Info Info() const;
  bool IsReadOnly() const { return readOnly_; }
  std::string Path() const { return path_; }
  bool FileIsAtPath() const;
  Status RestrictMode(uint32_t mode);
  std::string String() const;
  std::string GoString() const;

  Status init();
  Status mmap(int64_t minsz);
  Status munmap();
  Status mmapSize(int64_t size, int64_t* out) const;
  // *sync: the new size is owed a flush before the meta page; the commit's flush after its
  // pages is that flush (nothing but those pages is written between the two).
  Status grow(int64_t sz, bool* sync);
  Status lock(bool exclusive, int64_t timeout, uint32_t mode);
  Status unlock();
  Status close();
  Status validMeta(const uint8_t* rec) const;  // against the mapped view
  Status validMeta(const uint8_t* rec, uint64_t pages) const;
  // At open, before the first map may grow the file: one of its meta pages is sound.
  Status checkMetaPages(int64_t size, int64_t minsz);
  bool metaCurrent(Meta* out, Status* err) const;
  inline PageRef pageAt(kv::PageId id) const;
  // A read transaction ends: it lets go of its hold of mmaplock_.
  void removeTx(TxImpl* tx) EXCLUDES(metalock_, statlock_);
  // The writable transaction ends: it lets go of rwlock_.
  void endRwTx(TxImpl* tx) EXCLUDES(statlock_);
  // A transaction's own hold, from Begin until removeTx or endRwTx: mmaplock_ shared for a
  // read transaction, rwlock_ for the writable one. It outlives the calls that take and
  // release it, which the analysis cannot follow, so only these two touch it.
  void takeTxHold(bool writable) NO_THREAD_SAFETY_ANALYSIS;
  void dropTxHold(bool writable) NO_THREAD_SAFETY_ANALYSIS;
  // The oldest transaction id a reader still sees (TxId max when none).
  TxId oldestReader() const REQUIRES(metalock_);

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
  TxImpl* rwtx_ = nullptr;
  std::vector<TxImpl*> txs_ GUARDED_BY(metalock_);
  std::unique_ptr<FreeList> freelist_;
  kv::Stats stats_ GUARDED_BY(statlock_);
  Mutex batchMu_;
  std::shared_ptr<BatchRun> batch_ GUARDED_BY(batchMu_);
  Gate rwlock_ ACQUIRED_BEFORE(metalock_);
  Mutex metalock_ ACQUIRED_BEFORE(mmaplock_);
  Gate mmaplock_ ACQUIRED_BEFORE(statlock_);
  SharedMutex statlock_;
  bool readOnly_ = false;
  // Views replaced while a writable transaction was open; unmapped when it ends, so that
  // keys, values and cursors it handed out, and the elements of its nodes that still point
  // into them, stay readable until then (a growing map copies nothing).
  std::vector<std::pair<const uint8_t*, int64_t>> oldMaps_;
  // The batches' threads (Batch starts one per batch); joined by Close. Last, so that it is
  // left first: no batch touches the handle's state after it.
  std::unique_ptr<WorkerPool> batchPool_;
};

// The engine object behind a public one: every public object is made as its engine class.
inline BucketImpl* impl(kv::Bucket* b) { return static_cast<BucketImpl*>(b); }
inline const BucketImpl* impl(const kv::Bucket* b) { return static_cast<const BucketImpl*>(b); }
inline TxImpl* impl(kv::Tx* t) { return static_cast<TxImpl*>(t); }
inline const TxImpl* impl(const kv::Tx* t) { return static_cast<const TxImpl*>(t); }
inline DBImpl* impl(kv::DB* d) { return static_cast<DBImpl*>(d); }
inline const DBImpl* impl(const kv::DB* d) { return static_cast<const DBImpl*>(d); }

// Inline: every step of a search or a scan resolves a page id.
inline PageRef DBImpl::pageAt(kv::PageId id) const {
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

inline PageRef TxImpl::page(kv::PageId id) {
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

}  // namespace zentrova::kv
