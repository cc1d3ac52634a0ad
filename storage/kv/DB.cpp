#include "storage/kv/DB.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>

#include "app/Log.h"
#include "storage/kv/Node.h"
#include "storage/kv/Platform.h"

namespace zentrova::kv {

// The gate's own state is under m_; what the gate guards is held between the calls. The
// analysis leaves the bodies of the gate's own lock and unlock functions unchecked, so the
// state is changed in enter() and leave(), which it checks.
void Gate::lock() { enter(true); }
void Gate::unlock() { leave(true); }
void Gate::lock_shared() { enter(false); }
void Gate::unlock_shared() { leave(false); }

void Gate::enter(bool writer) {
  MutexLock l(m_);
  if (writer) {
    cv_.wait(l, [&]() REQUIRES(m_) { return !writer_ && readers_ == 0; });
    writer_ = true;
  } else {
    cv_.wait(l, [&]() REQUIRES(m_) { return !writer_; });
    readers_++;
  }
}

void Gate::leave(bool writer) {
  MutexLock l(m_);
  if (writer) {
    writer_ = false;
    cv_.notify_all();
  } else if (--readers_ == 0) {
    cv_.notify_all();
  }
}

// One Batch call: the function and the slot for its result.
struct BatchCall {
  std::function<Status(kv::Tx&)> fn;
  Mutex m;
  std::condition_variable_any cv;
  bool done GUARDED_BY(m) = false;
  Status err GUARDED_BY(m);
  void set(Status s) {
    MutexLock l(m);
    err = std::move(s);
    done = true;
    cv.notify_all();
  }
  Status wait() {
    MutexLock l(m);
    cv.wait(l, [&]() REQUIRES(m) { return done; });
    return err;
  }
};

static const char* const kRerunSolo = "batch function returned an error and should be re-run solo";

struct BatchRun {
  DBImpl* db = nullptr;
  std::vector<BatchCall*> calls;
  Mutex m;
  std::condition_variable_any cv;
  bool full GUARDED_BY(m) = false;  // run now: the batch is full or its database closes
  std::atomic<bool> started{false};

  void wake() {
    MutexLock l(m);
    full = true;
    cv.notify_all();
  }

  void run() {
    if (started.exchange(true)) return;
    {
      MutexLock l(db->batchMu_);
      if (db->batch_.get() == this) db->batch_.reset();
    }
    while (!calls.empty()) {
      int failIdx = -1;
      Status st = db->Update([&](kv::Tx& tx) {
        for (size_t i = 0; i < calls.size(); i++) {
          Status e;
          try {
            e = calls[i]->fn(tx);
          } catch (const Fatal& f) {
            e = Status::Corruption(f.msg);
          } catch (const std::exception& x) {
            e = Status::Error(fmt::format("panic: {}", x.what()));
          }
          if (!e.ok()) {
            failIdx = int(i);
            return e;
          }
        }
        return Status::OK();
      });
      if (failIdx >= 0) {
        BatchCall* c = calls[size_t(failIdx)];
        calls[size_t(failIdx)] = calls.back();
        calls.pop_back();
        c->set(Status::Aborted(kRerunSolo));
        continue;
      }
      for (BatchCall* c : calls) c->set(st);
      calls.clear();
    }
  }
};

namespace {
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

bool validPageSize(uint32_t p) { return p >= uint32_t(minPageSize) && p <= uint32_t(maxPageSize) && (p & (p - 1)) == 0; }
}  // namespace

DBImpl::~DBImpl() {
  Close().IgnoreError();  // a destructor has nobody to tell; Close() logs what matters
  batchPool_.reset();     // a batch begun during the close has ended before the handle goes
}

Status DB::Open(const std::string& path, uint32_t mode, const Options* options, std::unique_ptr<DB>* out) {
  out->reset();
  Options defaults;
  if (options == nullptr) options = &defaults;
  std::unique_ptr<DBImpl> db(new DBImpl());
  db->opened_ = true;
  db->env_ = options->env != nullptr ? options->env : PosixEnv();
  db->NoGrowSync = options->NoGrowSync;
  db->readOnly_ = options->ReadOnly;
  db->MaxBatchSize = DefaultMaxBatchSize;
  db->MaxBatchDelay = DefaultMaxBatchDelay;
  db->AllocSize = DefaultAllocSize;
  db->path_ = path;
  db->batchPool_ = std::make_unique<WorkerPool>(std::function<void()>{}, db->env_);
  Env* env = db->env_;
  // Every exit before the handle is handed out releases what was taken so far; the error
  // that stopped the open is the one reported, not a second one of the release.
  struct CloseOnExit {
    DBImpl* db;
    ~CloseOnExit() {
      if (db != nullptr) db->close().IgnoreError();
    }
  } guard{db.get()};

  Status st = env->OpenFile(path, db->readOnly_, mode, &db->fd_);
  if (!st.ok()) return st;
  st = db->lock(!db->readOnly_, options->Timeout, mode);
  if (!st.ok()) return st;

  int64_t size = 0;
  st = env->FileSize(db->fd_, &size);
  if (!st.ok()) return st;
  if (size == 0) {
    st = db->init();
    if (!st.ok()) return st;
  } else {
    uint8_t buf[4096];
    size_t got = 0;
    st = env->ReadAt(db->fd_, buf, sizeof buf, 0, &got);
    if (!st.ok()) return st;
    db->pageSize_ = env->PageSize();
    if (got == sizeof buf) {
      Meta m = Meta::load(buf + pageHeaderSize);
      if (m.validate().ok()) {
        if (!validPageSize(m.pageSize)) {
          return Status::Corruption(fmt::format("invalid page size: {}", m.pageSize));
        }
        db->pageSize_ = int(m.pageSize);
      }
    }
  }

  if (size > 0) {
    st = db->checkMetaPages(size, options->InitialMmapSize);
    if (!st.ok()) return st;
  }
  st = db->mmap(options->InitialMmapSize);
  if (!st.ok()) return st;

  db->freelist_ = std::make_unique<FreeList>();
  Meta cur;
  if (!db->metaCurrent(&cur, &st)) return st;
  try {
    PageRef fl = db->pageAt(cur.freelist);
    if (!(fl.flags() & freelistPageFlag)) raise(fmt::format("page {}: not a free-list page", cur.freelist));
    db->freelist_->read(fl.data, fl.len);
    for (PageId id : db->freelist_->ids)
      if (id < 2 || id >= cur.pgid) raise(fmt::format("free-list id {} outside the file", id));
  } catch (const Fatal& e) {
    return Status::Corruption(e.msg);
  }
  guard.db = nullptr;
  *out = std::move(db);
  return Status::OK();
}

Status DBImpl::init() {
  pageSize_ = env_->PageSize();
  const size_t P = size_t(pageSize_);
  std::vector<uint8_t> buf(4 * P, 0);
  for (int i = 0; i < 2; i++) {
    uint8_t* p = buf.data() + size_t(i) * P;
    setPageId(p, PageId(i));
    setPageFlags(p, metaPageFlag);
    Meta m;
    m.magic = kv::magic;
    m.version = kv::version;
    m.pageSize = uint32_t(pageSize_);
    m.freelist = 2;
    m.root.root = 3;
    m.pgid = 4;
    m.txid = TxId(i);
    m.checksum = m.sum64();
    m.store(p + pageHeaderSize);
  }
  uint8_t* fl = buf.data() + 2 * P;
  setPageId(fl, 2);
  setPageFlags(fl, freelistPageFlag);
  setPageCount(fl, 0);
  uint8_t* leaf = buf.data() + 3 * P;
  setPageId(leaf, 3);
  setPageFlags(leaf, leafPageFlag);
  setPageCount(leaf, 0);
  Status st = WriteFull(env_, fd_, buf.data(), buf.size(), 0);
  if (!st.ok()) return st;
  st = env_->Sync(fd_);
  if (!st.ok()) return st;
  // The file may be new: until its folder is flushed a power cut can take its name, and with
  // it every commit that returned.
  const size_t slash = path_.find_last_of('/');
  return env_->SyncDir(slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash));
}

Status DBImpl::lock(bool exclusive, int64_t timeout, uint32_t mode) {
  const std::string lockPath = path_ + ".lock";
  int64_t start = env_->NowNs();
  for (int attempt = 0;; attempt++) {
    if (!lockfd_.valid()) {
      Status st = env_->OpenLockFile(lockPath, mode, &lockfd_);
      // A reader in a folder where no lock file can be made: no writer holds one there (a
      // writer makes it before it writes), so the reader goes on without.
      if (!st.ok() && !exclusive && !env_->Exists(lockPath)) return Status::OK();
      if (!st.ok()) return st;
    }
    if (attempt > 0 && timeout > 0 && env_->NowNs() - start > timeout) return Status::Timeout("timeout");
    bool busy = false;
    Status st = env_->Lock(lockfd_, exclusive, &busy);
    if (!st.ok()) return st;
    if (busy) {
      env_->SleepMs(50);
      continue;
    }
    // The holder before us removes the lock file at its close: a lock on a file that is
    // no longer at the path excludes nobody, so open the path again.
    if (!env_->SameFile(lockfd_, lockPath)) {
      env_->Close(lockfd_).IgnoreError();  // an unlocked stale descriptor: nothing to lose
      lockfd_ = FileHandle();
      continue;
    }
    locked_ = true;
    return Status::OK();
  }
}

bool DBImpl::FileIsAtPath() const { return fd_.valid() && env_->SameFile(fd_, path_); }

Status DBImpl::RestrictMode(uint32_t mode) {
  if (readOnly_) return Status::Error("database not open for writing");
  for (FileHandle fd : {fd_, lockfd_}) {
    if (!fd.valid()) continue;
    FileStat st;
    Status s = env_->Stat(fd, &st);
    if (s.ok() && (st.mode & ~mode & 0777) != 0) s = env_->SetMode(fd, st.mode & mode);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status DBImpl::unlock() {
  Status st;
  if (locked_) {
    // While still holding it. A lock file left behind only costs the next open a retry.
    if (!readOnly_) env_->Remove(path_ + ".lock").IgnoreError();
    st = env_->Unlock(lockfd_);
    locked_ = false;
  }
  // The lock is gone with the unlock above (or was never taken); closing cannot undo it.
  if (lockfd_.valid()) env_->Close(lockfd_).IgnoreError();
  lockfd_ = FileHandle();
  return st;
}

Status DBImpl::mmapSize(int64_t size, int64_t* out) const {
  for (int i = 15; i <= 30; i++) {
    if (size <= (int64_t(1) << i)) {
      *out = int64_t(1) << i;
      return Status::OK();
    }
  }
  if (size > maxMapSize) return Status::Error("mmap too large");
  int64_t sz = size;
  int64_t rem = sz % maxMmapStep;
  if (rem > 0) sz += maxMmapStep - rem;
  int64_t P = pageSize_;
  if (sz % P != 0) sz = (sz / P + 1) * P;
  if (sz > maxMapSize) sz = maxMapSize;
  *out = sz;
  return Status::OK();
}

Status DBImpl::mmap(int64_t minsz) {
  BasicMutexLock<Gate> l(mmaplock_);
  int64_t size = 0;
  Status st = env_->FileSize(fd_, &size);
  if (!st.ok()) return Status::IOError("mmap stat error: " + st.message());
  if (size < 2 * int64_t(pageSize_)) return Status::Corruption("file size too small");
  int64_t sz = 0;
  st = mmapSize(std::max(size, minsz), &sz);
  if (!st.ok()) return st;

  if (data_ != nullptr) {
    if (rwtx_ != nullptr) {
      oldMaps_.emplace_back(data_, datasz_);
    } else {
      st = env_->Unmap(data_, datasz_);
      if (!st.ok()) return Status::IOError("unmap error: " + st.message());
    }
    data_ = nullptr;
    datasz_ = 0;
    filePages_ = 0;
    meta0_ = meta1_ = nullptr;
  }
  if (!readOnly_) {
    st = env_->Truncate(fd_, sz);
    if (!st.ok()) return Status::IOError("truncate: " + st.message());
  }
  const uint8_t* addr = nullptr;
  st = env_->Map(fd_, sz, &addr);
  if (!st.ok()) return st;
  data_ = addr;
  datasz_ = sz;
  fileLimit_ = readOnly_ ? std::min(size, sz) : sz;
  filePages_ = uint64_t(fileLimit_) / uint64_t(pageSize_);
  meta0_ = data_ + pageHeaderSize;
  meta1_ = data_ + pageSize_ + pageHeaderSize;
  Status e0 = validMeta(meta0_);
  Status e1 = validMeta(meta1_);
  if (!e0.ok() && !e1.ok()) return e0;
  return Status::OK();
}

Status DBImpl::munmap() {
  Status st;
  // Views no reader uses any more; a failed unmap leaks address space, not data.
  for (auto& [p, n] : oldMaps_) env_->Unmap(p, n).IgnoreError();
  oldMaps_.clear();
  if (data_ != nullptr) {
    st = env_->Unmap(data_, datasz_);
    if (!st.ok()) st = Status::IOError("unmap error: " + st.message());
  }
  data_ = nullptr;
  datasz_ = 0;
  filePages_ = 0;
  meta0_ = meta1_ = nullptr;
  return st;
}

Status DBImpl::checkMetaPages(int64_t size, int64_t minsz) {
  // The first map grows the file to the map size: before that, a file must show a sound meta
  // page by the same rules the map applies, read from the file itself, so that a foreign or
  // damaged file is refused as it was found.
  const int64_t P = pageSize_;
  if (size < 2 * P) return Status::Corruption("file size too small");
  int64_t sz = 0;
  Status st = mmapSize(std::max(size, minsz), &sz);
  if (!st.ok()) return st;
  std::vector<uint8_t> buf(size_t(2 * P));
  size_t got = 0;
  st = env_->ReadAt(fd_, buf.data(), buf.size(), 0, &got);
  if (!st.ok()) return st;
  if (got != buf.size()) return Status::Corruption("file size too small");
  const uint64_t pages = uint64_t(readOnly_ ? std::min(size, sz) : sz) / uint64_t(P);
  Status e0 = validMeta(buf.data() + pageHeaderSize, pages);
  if (e0.ok() || validMeta(buf.data() + P + pageHeaderSize, pages).ok()) return Status::OK();
  return e0;
}

Status DBImpl::validMeta(const uint8_t* rec) const { return validMeta(rec, uint64_t(fileLimit_) / uint64_t(pageSize_)); }

Status DBImpl::validMeta(const uint8_t* rec, uint64_t pages) const {
  Meta m = Meta::load(rec);
  Status st = m.validate();
  if (!st.ok()) return st;
  // Past the checksum, a record must still describe this file: its page size, and ids
  // inside the pages the file holds. A record that does not is treated as damaged.
  if (m.pageSize != uint32_t(pageSize_) || m.pgid < 4 || m.pgid > pages || m.root.root < 2 ||
      m.root.root >= m.pgid || m.freelist < 2 || m.freelist >= m.pgid)
    return Status::Corruption("invalid database");
  return Status::OK();
}

bool DBImpl::metaCurrent(Meta* out, Status* err) const {
  if (meta0_ == nullptr || meta1_ == nullptr) {
    *err = Status::Error("database not open");
    return false;
  }
  Meta m0 = Meta::load(meta0_), m1 = Meta::load(meta1_);
  const uint8_t* a = meta0_;
  const uint8_t* b = meta1_;
  if (m1.txid > m0.txid) std::swap(a, b);
  Status ea = validMeta(a);
  if (ea.ok()) {
    *out = Meta::load(a);
    return true;
  }
  Status eb = validMeta(b);
  if (eb.ok()) {
    *out = Meta::load(b);
    return true;
  }
  *err = validMeta(meta0_);
  return false;
}

Status DBImpl::grow(int64_t sz, bool* sync) {
  *sync = false;
  if (sz <= filesz_) return Status::OK();
  if (datasz_ < AllocSize)
    sz = datasz_;
  else
    sz += AllocSize;
  *sync = !NoGrowSync && !readOnly_;
  filesz_ = sz;
  return Status::OK();
}

Status DBImpl::Close() {
  // The collecting batch runs now instead of after its delay, and the close goes on only once
  // every batch has ended: no batch runs against a closed file, none outlives its database.
  {
    MutexLock l(batchMu_);
    if (batch_) batch_->wake();
  }
  if (batchPool_) batchPool_->Join().IgnoreError();  // a batch's failures went to its callers
  rwlock_.lock();
  MutexLock ml(metalock_);
  // Exclusive: the view goes away only after every read transaction has ended.
  BasicMutexLock<Gate> mm(mmaplock_);
  Status st = close();
  mm.unlock();
  rwlock_.unlock();
  return st;
}

Status DBImpl::close() {
  if (!opened_) return Status::OK();
  opened_ = false;
  freelist_.reset();
  Status first = munmap();
  if (fd_.valid()) {
    if (!readOnly_) {
      Status st = unlock();
      if (!st.ok()) LOG("Kivo.Close(): funlock error: {}", st.message());
    } else if (lockfd_.valid()) {
      unlock().IgnoreError();  // a shared lock of a reader: nothing to keep consistent
    }
    Status st = env_->Close(fd_);
    fd_ = FileHandle();
    if (!st.ok() && first.ok()) first = Status::IOError("db file close: " + st.message());
  } else if (lockfd_.valid()) {
    unlock().IgnoreError();  // no file was opened: the lock guards nothing yet
  }
  path_.clear();
  return first;
}

void DBImpl::takeTxHold(bool writable) {
  if (writable)
    rwlock_.lock();
  else
    mmaplock_.lock_shared();
}

void DBImpl::dropTxHold(bool writable) {
  if (writable)
    rwlock_.unlock();
  else
    mmaplock_.unlock_shared();
}

TxId DBImpl::oldestReader() const {
  TxId minid = std::numeric_limits<TxId>::max();
  for (TxImpl* t : txs_) minid = std::min(minid, t->meta_.txid);
  return minid;
}

Status DBImpl::Begin(bool writable, std::unique_ptr<TxImpl>* out) {
  out->reset();
  if (!writable) {
    MutexLock ml(metalock_);
    takeTxHold(false);
    if (!opened_) {
      dropTxHold(false);
      return Status::Error("database not open");
    }
    std::unique_ptr<TxImpl> tx(new TxImpl());
    try {
      tx->init(this);
    } catch (const Fatal& e) {
      tx->db_ = nullptr;
      dropTxHold(false);
      return Status::Corruption(e.msg);
    }
    txs_.push_back(tx.get());
    int64_t n = int64_t(txs_.size());
    ml.unlock();
    {
      WriterLock sl(statlock_);
      stats_.TxN++;
      stats_.OpenTxN = n;
    }
    *out = std::move(tx);
    return Status::OK();
  }
  if (readOnly_) return Status::Error("database is in read-only mode");
  takeTxHold(true);
  MutexLock ml(metalock_);
  if (!opened_) {
    dropTxHold(true);
    return Status::Error("database not open");
  }
  std::unique_ptr<TxImpl> tx(new TxImpl());
  tx->writable_ = true;
  try {
    tx->init(this);
  } catch (const Fatal& e) {
    tx->db_ = nullptr;
    dropTxHold(true);
    return Status::Corruption(e.msg);
  }
  rwtx_ = tx.get();
  TxId minid = oldestReader();
  if (minid > 0) freelist_->release(minid - 1);
  *out = std::move(tx);
  return Status::OK();
}

void DBImpl::removeTx(TxImpl* tx) {
  dropTxHold(false);
  int64_t n;
  {
    MutexLock ml(metalock_);
    auto it = std::find(txs_.begin(), txs_.end(), tx);
    if (it != txs_.end()) {
      *it = txs_.back();
      txs_.pop_back();
    }
    n = int64_t(txs_.size());
  }
  WriterLock sl(statlock_);
  stats_.OpenTxN = n;
  stats_.TxStats.add(tx->stats_);
}

void DBImpl::endRwTx(TxImpl* tx) {
  int64_t freeN = freelist_ ? freelist_->free_count() : 0;
  int64_t pendN = freelist_ ? freelist_->pending_count() : 0;
  int64_t inuse = freelist_ ? freelist_->size() : 0;
  rwtx_ = nullptr;
  // Nothing refers to the replaced views any more: every reader began on the current one.
  // A failed unmap leaks address space, not data.
  for (auto& [p, n] : oldMaps_) env_->Unmap(p, n).IgnoreError();
  oldMaps_.clear();
  dropTxHold(true);
  WriterLock sl(statlock_);
  stats_.FreePageN = freeN;
  stats_.PendingPageN = pendN;
  stats_.FreeAlloc = (freeN + pendN) * pageSize_;
  stats_.FreelistInuse = inuse;
  stats_.TxStats.add(tx->stats_);
}

Status DBImpl::Update(const std::function<Status(kv::Tx&)>& fn) {
  std::unique_ptr<TxImpl> t;
  Status st = Begin(true, &t);
  if (!st.ok()) return st;
  t->managed_ = true;
  Status r;
  try {
    r = fn(*t);
  } catch (const Fatal& e) {
    t->fail(e.msg);
  }
  t->managed_ = false;
  if (!r.ok()) {
    t->rollbackImpl();
    return r;
  }
  if (!t->fatal_.ok()) {
    t->rollbackImpl();
    return t->fatal_;
  }
  return t->Commit();
}

Status DBImpl::View(const std::function<Status(kv::Tx&)>& fn) {
  std::unique_ptr<TxImpl> t;
  Status st = Begin(false, &t);
  if (!st.ok()) return st;
  t->managed_ = true;
  Status r;
  try {
    r = fn(*t);
  } catch (const Fatal& e) {
    t->fail(e.msg);
  }
  t->managed_ = false;
  t->rollbackImpl();
  if (!r.ok()) return r;
  return t->fatal_;
}

Status DBImpl::Batch(const std::function<Status(kv::Tx&)>& fn) {
  BatchCall c;
  c.fn = fn;
  {
    MutexLock l(batchMu_);
    if (!batch_ || int(batch_->calls.size()) >= MaxBatchSize) {
      auto b = std::make_shared<kv::BatchRun>();
      b->db = this;
      int64_t delay = MaxBatchDelay;
      Status started = batchPool_->Start("kv batch", [b, delay] {
        {
          MutexLock bl(b->m);
          b->cv.wait_for(bl, std::chrono::nanoseconds(delay), [&]() REQUIRES(b->m) { return b->full; });
        }
        b->run();
      });
      if (!started.ok()) return started;
      batch_ = b;
    }
    batch_->calls.push_back(&c);
    if (int(batch_->calls.size()) >= MaxBatchSize) batch_->wake();
  }
  Status st = c.wait();
  if (st.IsAborted()) return Update(fn);
  return st;
}

Status DBImpl::Sync() {
  if (!fd_.valid()) return Status::Error("database not open");
  return env_->Sync(fd_);
}

kv::Stats DBImpl::Stats() {
  ReaderLock l(statlock_);
  return stats_;
}

kv::Info DBImpl::Info() const { return kv::Info{reinterpret_cast<uintptr_t>(data_), pageSize_}; }

std::string DBImpl::String() const { return "DB<" + quote(path_) + ">"; }
std::string DBImpl::GoString() const { return "Kivo.DB{path:" + quote(path_) + "}"; }

// The public handle is a DBImpl: each call goes to the engine's own.
Status DB::Close() { return impl(this)->Close(); }
Status DB::Begin(bool writable, std::unique_ptr<kv::Tx>* tx) {
  std::unique_ptr<TxImpl> t;
  Status st = impl(this)->Begin(writable, &t);
  *tx = std::move(t);
  return st;
}
Status DB::Update(const std::function<Status(kv::Tx&)>& fn) { return impl(this)->Update(fn); }
Status DB::View(const std::function<Status(kv::Tx&)>& fn) { return impl(this)->View(fn); }
Status DB::Batch(const std::function<Status(kv::Tx&)>& fn) { return impl(this)->Batch(fn); }
Status DB::Sync() { return impl(this)->Sync(); }
kv::Stats DB::Stats() { return impl(this)->Stats(); }
kv::Info DB::Info() const { return impl(this)->Info(); }
bool DB::IsReadOnly() const { return impl(this)->IsReadOnly(); }
std::string DB::Path() const { return impl(this)->Path(); }
bool DB::FileIsAtPath() const { return impl(this)->FileIsAtPath(); }
Status DB::RestrictMode(uint32_t mode) { return impl(this)->RestrictMode(mode); }
std::string DB::String() const { return impl(this)->String(); }
std::string DB::GoString() const { return impl(this)->GoString(); }

}  // namespace zentrova::kv
