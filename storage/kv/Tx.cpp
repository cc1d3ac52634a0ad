/*
 * Carries a transaction from init, which copies the current meta, to close, which clears db_ so
 * that later calls find the transaction closed. Writers take pages through allocate: short runs
 * gather in a small stage buffer that goes to the file as soon as it fills or the ids break off,
 * long runs wait in slabs until writePages. A commit rebalances and spills the buckets, stores the
 * free list, writes the pages and writes the meta last, which makes the new state current. A
 * failure before that ends in rollbackImpl, which restores the shared free list. Check, Page and
 * WriteTo read the state that meta_ describes.
 */
#include <algorithm>

#include "storage/kv/Node.h"
#include "storage/kv/Platform.h"
#include "storage/kv/Prefault.h"

namespace zentrova::kv {

// Accumulates another transaction's counters and times into this one, field by field. A counter
// added to the struct needs a line here and one in Sub, or totals and differences leave it out.
void TxStats::add(const TxStats& o) {
  PageCount += o.PageCount;
  PageAlloc += o.PageAlloc;
  CursorCount += o.CursorCount;
  NodeCount += o.NodeCount;
  NodeDeref += o.NodeDeref;
  Rebalance += o.Rebalance;
  RebalanceTime += o.RebalanceTime;
  Split += o.Split;
  Spill += o.Spill;
  SpillTime += o.SpillTime;
  Write += o.Write;
  WriteTime += o.WriteTime;
}

TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d;
  d.PageCount = PageCount - o.PageCount;
  d.PageAlloc = PageAlloc - o.PageAlloc;
  d.CursorCount = CursorCount - o.CursorCount;
  d.NodeCount = NodeCount - o.NodeCount;
  d.NodeDeref = NodeDeref - o.NodeDeref;
  d.Rebalance = Rebalance - o.Rebalance;
  d.RebalanceTime = RebalanceTime - o.RebalanceTime;
  d.Split = Split - o.Split;
  d.Spill = Spill - o.Spill;
  d.SpillTime = SpillTime - o.SpillTime;
  d.Write = Write - o.Write;
  d.WriteTime = WriteTime - o.WriteTime;
  return d;
}

// Counters become differences, while the four free-list values are levels and keep their current
// reading: with TxN 12 now and 10 before the result says 2, but FreePageN stays what it is now.
// The number of open transactions is reported as 0, and a null other gives the statistics
// unchanged.
Stats Stats::Sub(const Stats* other) const {
  if (other == nullptr) return *this;
  Stats d;
  d.FreePageN = FreePageN;
  d.PendingPageN = PendingPageN;
  d.FreeAlloc = FreeAlloc;
  d.FreelistInuse = FreelistInuse;
  d.TxN = TxN - other->TxN;
  d.TxStats = TxStats.Sub(other->TxStats);
  d.OpenTxN = 0;
  return d;
}

// A non-null db_ means that neither Commit nor Rollback has ended the transaction, so it is rolled
// back here. The Fatal is swallowed because an exception leaving a destructor would terminate the
// program.
TxImpl::~TxImpl() {
  if (db_ != nullptr) {
    try {
      rollbackImpl();
    } catch (const Fatal&) {
    }
  }
}

// The first failure wins; later ones usually follow from it. Once set, the status makes commitImpl
// roll back instead of writing.
void TxImpl::fail(const std::string& msg) {
  if (fatal_.ok()) fatal_ = Status::Corruption(msg);
}

namespace {

// With kSmallBlocks at 16, the arena grows in 64 KiB steps for its first 16 blocks and in 16 MiB
// steps after that.
constexpr size_t kSmallBlock = 65536;
constexpr size_t kLargeBlock = size_t(16) << 20;
// Arena blocks in use before a transaction counts as large and gets kLargeBlock blocks.
constexpr size_t kSmallBlocks = 16;
// How far ahead of its use a large arena block is backed by pages.
constexpr size_t kBackAhead = size_t(1) << 20;

// The most bytes one write call hands the file. The page cache keeps what one call wrote in
// folios as large as the call (up to megabytes), and every later single-page write or flush
// inside such a folio walks all of its blocks: after a bulk load written in one call, each
// page a small commit wrote cost tens of microseconds and its flush milliseconds. From 64 KiB
// up a page written into such a folio still costs about twice one written into a small one,
// and the commit's flush a third more; writing a bulk load 32 KiB at a time costs it about
// 40 ms more per 256 MiB.
constexpr size_t kMaxWrite = size_t(32) << 10;

}  // namespace

// Hands out bytes from the open block, back to back and with no padding for alignment, so the
// memory suits character data. There is no way to give a piece back; the blocks belong to arena_.
char* TxImpl::alloc(size_t n) {
  if (n > arenaLeft_) {
    size_t block = arena_.size() < kSmallBlocks ? kSmallBlock : kLargeBlock;
    // A piece over half a block gets a block of its own, so the rest of the open one is not lost.
    // While blocks are small, 40000 bytes qualify; once they are 16 MiB, only a piece over 8 MiB
    // does. Such blocks count towards kSmallBlocks too.
    if (n > 32768 && n > block / 2) block = n;
    arena_.emplace_back(new char[block]);
    char* m = arena_.back().get();
    if (block == n) {  // a block of its own, filled at once; keep the open block for small pieces
      if (n >= kBackAhead) prefault(m, n);
      return m;
    }
    arenaPos_ = m;
    arenaLeft_ = block;
    // Small blocks fault in page by page: a short transaction touches a few pages of them.
    arenaBacked_ = block >= kLargeBlock ? m : m + block;
  }
  char* p = arenaPos_;
  arenaPos_ += n;
  arenaLeft_ -= n;
  // In a small block arenaBacked_ is the block's end, so this test fails there. In a large one the
  // first 100-byte piece backs the memory up to 1 MiB past itself, and the next call to prefault
  // comes when a piece crosses that mark.
  if (arenaPos_ > arenaBacked_) {
    // The large blocks are backed a window ahead of use, so a transaction pays for the pages
    // it fills and not for the whole block.
    char* end = std::min(arenaPos_ + arenaLeft_, arenaPos_ + kBackAhead);
    prefault(arenaBacked_, size_t(end - arenaBacked_));
    arenaBacked_ = end;
  }
  return p;
}

// Copies the bytes into the arena, so the result no longer depends on the caller's buffer. An
// empty view still comes back with a non-null pointer.
std::string_view TxImpl::keep(std::string_view s) {
  if (s.empty()) return std::string_view("", 0);
  char* p = alloc(s.size());
  std::memcpy(p, s.data(), s.size());
  return std::string_view(p, s.size());
}

// The pool owns the node and the caller gets a plain pointer, which stays valid when the pool
// grows because only the unique_ptr moves.
Node* TxImpl::newNode() {
  nodePool_.push_back(std::make_unique<Node>());
  return nodePool_.back().get();
}

BucketImpl* TxImpl::newBucket() {
  bucketPool_.push_back(std::make_unique<BucketImpl>(this));
  return bucketPool_.back().get();
}

// Works on a private copy of the meta, so changes to the root, the high-water mark or the
// free-list page stay unseen by others until writeMeta. A writer takes the next transaction id,
// whose lowest bit also picks the meta page: after 7 on page 1 comes 8 on page 0, and the
// committed meta is not overwritten.
void TxImpl::init(DBImpl* db) {
  db_ = db;
  Status err;
  if (!db->metaCurrent(&meta_, &err)) raise("Kivo.DB.meta(): invalid meta pages");
  root_ = std::make_unique<BucketImpl>(this);
  root_->bucket_ = meta_.root;
  if (writable_) meta_.txid += 1;
}

// Counts up to the high-water mark pgid, pages taken by this transaction included; 0 once closed.
int64_t TxImpl::Size() const { return int64_t(meta_.pgid) * (db_ ? db_->pageSize_ : 0); }

// Returns a zeroed run of count pages with its id and overflow set. A run that fits in kMaxWrite
// comes from the stage, so the caller must finish filling it before the next call, which may write
// the stage out and reuse its memory. With 4096-byte pages, 8 pages are staged and 9 go to a slab.
// Memory is obtained before page ids, so running out of it takes no ids.
std::pair<uint8_t*, Status> TxImpl::allocate(int count) {
  const size_t P = size_t(db_->pageSize_);
  const size_t bytes = size_t(count) * P;
  const bool staged = bytes <= kMaxWrite;
  if (!staged && bytes > slabLeft_) {
    // The first slab is left unzeroed and each run zeroed as it is handed out: once the
    // allocator keeps blocks of this size on its heap, a calloc of it clears all of it, and
    // a short transaction uses a few pages of it. Later slabs are large: callocs of fresh,
    // already zero pages. (Huge pages are not asked for: where the kernel compacts memory
    // to make them, a large commit waited on it longer than on the small pages' faults.)
    const bool first = slabs_.empty();
    // A run larger than the usual slab gets a slab of exactly its size. What was left of the
    // previous slab is not used again.
    size_t slab = std::max(bytes, first ? size_t(4) << 20 : size_t(32) << 20);
    uint8_t* m = static_cast<uint8_t*>(first ? std::malloc(slab) : std::calloc(1, slab));
    if (m == nullptr) return {nullptr, Status::IOError("out of memory")};
    slabs_.emplace_back(m);
    slabPos_ = m;
    slabLeft_ = slab;
    slabZeroed_ = !first;
  }
  if (staged && !stage_) {
    stage_.reset(static_cast<uint8_t*>(std::malloc(kMaxWrite)));
    if (!stage_) return {nullptr, Status::IOError("out of memory")};
  }
  // Page 0 holds a meta and is not handed out, so 0 can mean that no free run is long enough. The
  // run is then taken at the high-water mark, and the map is enlarged first if needed: id 100 with
  // 3 pages of 4096 bytes asks for 104 * 4096 = 425984 bytes.
  kv::PageId id = db_->freelist_->allocate(count);
  if (id == 0) {
    id = meta_.pgid;
    int64_t minsz = int64_t(id + PageId(count) + 1) * int64_t(P);
    if (minsz >= db_->datasz_) {
      Status st = db_->mmap(minsz);
      if (!st.ok()) return {nullptr, Status::IOError("mmap allocate error: " + st.message())};
    }
    meta_.pgid += PageId(count);
  }
  uint8_t* buf;
  if (staged) {
    // The stage goes out as one contiguous write, so it holds consecutive ids only. With 10, 11
    // and 12 staged, 13 joins them, while 20 first sends three pages to offset 10 * P and then
    // starts the stage anew.
    if (stagePages_ > 0 && (id != stageFirst_ + stagePages_ || (stagePages_ + size_t(count)) * P > kMaxWrite)) {
      Status st = flushStage();
      if (!st.ok()) return {nullptr, st};
    }
    if (stagePages_ == 0) stageFirst_ = id;
    buf = stage_.get() + stagePages_ * P;
    stagePages_ += size_t(count);
    // The stage still holds the bytes of pages written earlier, which would otherwise show up in
    // the new run.
    std::memset(buf, 0, bytes);
  } else {
    buf = slabPos_;
    if (!slabZeroed_) std::memset(buf, 0, bytes);
    slabPos_ += bytes;
    slabLeft_ -= bytes;
  }
  setPageId(buf, id);
  // Overflow counts the pages after the first, so a single page has 0. Later steps get the run's
  // length from this field alone.
  setPageOverflow(buf, uint32_t(count - 1));
  pages_[id] = buf;
  stats_.PageCount++;
  stats_.PageAlloc += int64_t(bytes);
  return {buf, Status::OK()};
}

// Writes the staged pages and takes them out of pages_, since their buffer is about to be reused
// and writePages must not write them again. They reach the file before the commit, which is
// harmless to the stored state because no written meta refers to them yet.
Status TxImpl::flushStage() {
  if (stagePages_ == 0) return Status::OK();
  const size_t P = size_t(db_->pageSize_);
  const size_t n = stagePages_ * P;
  stagePages_ = 0;
  // Steps from run to run by their headers: an overflow of 2 moves on three pages. The id and
  // overflow set by allocate must therefore still be in place.
  for (size_t off = 0; off < n; off += size_t(pageOverflow(stage_.get() + off) + 1) * P)
    pages_.erase(pageId(stage_.get() + off));
  Status st = WriteFull(db_->env_, db_->fd_, stage_.get(), n, int64_t(stageFirst_) * int64_t(P));
  stats_.Write++;
  return st;
}

kv::Cursor TxImpl::Cursor() { return root_->Cursor(); }
BucketImpl* TxImpl::Bucket(std::string_view name) { return root_->GetBucket(name); }
std::pair<BucketImpl*, Status> TxImpl::CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
std::pair<BucketImpl*, Status> TxImpl::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
Status TxImpl::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }

// The value is ignored and each key is looked up as a bucket; a status that fn returns is passed
// to the bucket's own ForEach.
Status TxImpl::ForEach(const std::function<Status(std::string_view, kv::Bucket*)>& fn) {
  return root_->ForEach([&](std::string_view k, std::optional<std::string_view>) { return fn(k, root_->GetBucket(k)); });
}

// A managed transaction is ended by the code that runs it, so a direct call is refused and also
// marks it failed. A Fatal raised anywhere in the commit becomes a Corruption status here, after a
// rollback.
Status TxImpl::Commit() {
  if (managed_) {
    fail("assertion failed: managed tx commit not allowed");
    return fatal_;
  }
  try {
    return commitImpl();
  } catch (const Fatal& e) {
    fail(e.msg);
    rollbackImpl();
    return Status::Corruption(e.msg);
  }
}

// Every early return after the first two checks rolls back, so a failed commit also ends the
// transaction.
Status TxImpl::commitImpl() {
  if (db_ == nullptr) return Status::Error("tx closed");
  if (!writable_) return Status::Error("tx not writable");
  if (!fatal_.ok()) {
    rollbackImpl();
    return fatal_;
  }
  Env* env = db_->env_;
  const int P = db_->pageSize_;

  int64_t start = env->NowNs();
  root_->rebalance();
  if (stats_.Rebalance > 0) stats_.RebalanceTime += env->NowNs() - start;

  start = env->NowNs();
  Status st = root_->spill();
  if (!st.ok()) {
    rollbackImpl();
    return st;
  }
  stats_.SpillTime += env->NowNs() - start;

  // Read only after spill, which may have given the root bucket another page.
  meta_.root.root = root_->bucket_.root;
  kv::PageId opgid = meta_.pgid;

  PageRef fl = db_->pageAt(meta_.freelist);
  // The old free-list run becomes pending before size() is asked, so the new list has room for its
  // ids. Pending pages are not allocated, so the committed list stays intact on disk if this
  // commit fails.
  db_->freelist_->free(meta_.txid, fl.id(), fl.overflow());

  // The division plus one rounds up and gives a spare page at exact multiples: with 4096-byte
  // pages, 4000 bytes need one page and 4096 get two.
  auto [p, ast] = allocate(int(db_->freelist_->size() / P + 1));
  if (!ast.ok()) {
    rollbackImpl();
    return ast;
  }
  db_->freelist_->write(p);
  meta_.freelist = pageId(p);

  bool growSync = false;
  if (meta_.pgid > opgid) {
    st = db_->grow(int64_t(meta_.pgid + 1) * P, &growSync);
    if (!st.ok()) {
      rollbackImpl();
      return st;
    }
  }

  start = env->NowNs();
  // The pages must be written, and synced unless NoSync is set, before the meta that points to
  // them. A crash in between then leaves the previous meta with its complete tree.
  st = writePages(growSync);
  if (!st.ok()) {
    rollbackImpl();
    return st;
  }

  if (db_->StrictMode) {
    // Runs while the previous meta is still the current one, so a raise here leaves the new state
    // uncommitted.
    std::vector<std::string> errs = Check();
    if (!errs.empty()) {
      std::string all;
      for (size_t i = 0; i < errs.size(); i++) all += (i ? "\n" : "") + errs[i];
      raise("check fail: " + all);
    }
  }

  st = writeMeta();
  if (!st.ok()) {
    rollbackImpl();
    return st;
  }
  stats_.WriteTime += env->NowNs() - start;

  // Handlers run after the meta is written and the transaction closed: a failed commit does not
  // reach them, and a call they make on this transaction finds it closed.
  close();
  for (auto& h : commitHandlers_) h();
  return Status::OK();
}

// Flushing the stage first leaves the slab runs in pages_. Sorting them by id puts the writes in
// file order and brings neighbours together for joining.
Status TxImpl::writePages(bool growSync) {
  Status sst = flushStage();
  if (!sst.ok()) return sst;
  std::vector<std::pair<kv::PageId, uint8_t*>> runs(pages_.begin(), pages_.end());
  pages_.clear();
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t P = size_t(db_->pageSize_);
  Env* env = db_->env_;
  // Runs that follow each other both in the file and in memory go out in one write.
  size_t i = 0;
  while (i < runs.size()) {
    kv::PageId id = runs[i].first;
    uint8_t* buf = runs[i].second;
    size_t total = size_t(pageOverflow(buf) + 1) * P;
    size_t j = i + 1;
    // Joins a run only if it follows in both id and address: a 9-page run at id 40 is joined by
    // one at id 49 whose buffer starts 36864 bytes later, for 4096-byte pages. Joined runs still
    // go out in pieces of kMaxWrite, so these 73728 bytes take three writes.
    while (j < runs.size() && runs[j].first == id + total / P && runs[j].second == buf + total &&
           total + size_t(pageOverflow(runs[j].second) + 1) * P <= size_t(maxAllocSize)) {
      total += size_t(pageOverflow(runs[j].second) + 1) * P;
      j++;
    }
    int64_t off = int64_t(id) * int64_t(P);
    size_t done = 0;
    while (done < total) {
      size_t n = std::min(total - done, kMaxWrite);
      Status st = WriteFull(env, db_->fd_, buf + done, n, off + int64_t(done));
      stats_.Write++;
      if (!st.ok()) return st;
      done += n;
    }
    i = j;
  }
  // A file that has just grown is synced even under NoSync when grow asks for it.
  if (!db_->NoSync || growSync) {
    Status st = env->Sync(db_->fd_);
    if (!st.ok()) return db_->NoSync ? Status::IOError("file sync error: " + st.message()) : st;
  }
  return Status::OK();
}

// Writes a whole page, zero after the record, to the slot chosen by the transaction id. The other
// slot keeps the previous meta as the state to fall back on if this write is cut short.
Status TxImpl::writeMeta() {
  const size_t P = size_t(db_->pageSize_);
  std::vector<uint8_t> buf(P, 0);
  meta_.write(buf.data());
  Env* env = db_->env_;
  Status st = WriteFull(env, db_->fd_, buf.data(), P, int64_t(meta_.txid & 1) * int64_t(P));
  if (!st.ok()) return st;
  if (!db_->NoSync) {
    st = env->Sync(db_->fd_);
    if (!st.ok()) return st;
  }
  stats_.Write++;
  return Status::OK();
}

Status TxImpl::Rollback() {
  if (managed_) {
    fail("assertion failed: managed tx rollback not allowed");
    return fatal_;
  }
  if (db_ == nullptr) return Status::Error("tx closed");
  rollbackImpl();
  return Status::OK();
}

// Does nothing on a closed transaction, so error paths may call it again. The free list is shared
// with later transactions: first the ids this one made pending are undone, then the committed list
// is read back to recover those allocate took out.
void TxImpl::rollbackImpl() {
  if (db_ == nullptr) return;
  if (writable_) {
    db_->freelist_->rollback(meta_.txid);
    Meta cur;
    Status err;
    try {
      if (db_->metaCurrent(&cur, &err)) {
        PageRef fl = db_->pageAt(cur.freelist);
        db_->freelist_->reload(fl.data, fl.len);
      }
    } catch (const Fatal&) {
      // The free list stays as the rollback left it: at worst pages leak, none is reused.
    }
  }
  close();
}

// Clearing db_ is what marks the transaction as ended. Pages still staged or waiting are forgotten
// unwritten; slabs, arena and pools are not released here.
void TxImpl::close() {
  if (db_ == nullptr) return;
  if (writable_) {
    db_->endRwTx(this);
  } else {
    db_->removeTx(this);
  }
  db_ = nullptr;
  pages_.clear();
  stagePages_ = 0;
}

Status TxImpl::Copy(const std::function<Status(const uint8_t*, size_t)>& w) {
  int64_t n = 0;
  return WriteTo(w, &n);
}

// Sends a complete database file to w: two metas made from this transaction's own, then pages 2 up
// to the high-water mark read from the file. written counts the bytes w accepted, also when the
// copy fails midway.
Status TxImpl::WriteTo(const std::function<Status(const uint8_t*, size_t)>& w, int64_t* written) {
  *written = 0;
  if (db_ == nullptr) return Status::Error("tx closed");
  Env* env = db_->env_;
  const size_t P = size_t(db_->pageSize_);
  FileHandle fd;
  Status st = env->OpenFile(db_->path_, WriteFlag == 0, 0600, &fd);  // the file exists: its mode stays
  if (!st.ok()) return st;
  std::vector<uint8_t> buf(P, 0);
  setPageId(buf.data(), 0);
  setPageFlags(buf.data(), metaPageFlag);
  Meta m = meta_;
  m.checksum = m.sum64();
  m.store(buf.data() + pageHeaderSize);
  st = w(buf.data(), P);
  if (!st.ok()) {
    env->Close(fd).IgnoreError();  // read only: the copy's own error is the one that counts
    return Status::IOError("meta 0 copy: " + st.message());
  }
  *written += int64_t(P);
  setPageId(buf.data(), 1);
  // Both metas describe the same tree, but page 1 gets the lower id, so page 0 is the newer of the
  // two: for transaction 9 they carry 9 and 8. The checksum covers the id and has to be computed
  // again before the record is stored.
  m.txid -= 1;
  m.checksum = m.sum64();
  m.store(buf.data() + pageHeaderSize);
  st = w(buf.data(), P);
  if (!st.ok()) {
    env->Close(fd).IgnoreError();  // read only: the copy's own error is the one that counts
    return Status::IOError("meta 1 copy: " + st.message());
  }
  *written += int64_t(P);
  // With pgid 10 and 4096-byte pages, 8 pages or 32768 bytes remain, which is one chunk.
  int64_t left = int64_t(meta_.pgid - 2) * int64_t(P);
  int64_t off = 2 * int64_t(P);
  std::vector<uint8_t> chunk(kMaxWrite);
  while (left > 0) {
    size_t n = size_t(std::min<int64_t>(left, int64_t(chunk.size())));
    size_t got = 0;
    st = env->ReadAt(fd, chunk.data(), n, off, &got);
    // The file must reach the high-water mark; a short read is an error, so no truncated copy
    // passes as complete.
    if (st.ok() && got != n) st = Status::IOError("read: unexpected end of file");
    if (!st.ok()) break;
    st = w(chunk.data(), n);
    if (!st.ok()) break;
    *written += int64_t(n);
    off += int64_t(n);
    left -= int64_t(n);
  }
  env->Close(fd).IgnoreError();  // read only: closing it loses nothing
  return st;
}

// Emptying the file first keeps the tail of a longer existing one out of the copy. An error from
// Close is returned only if the copy itself succeeded, since the earlier error tells more.
Status TxImpl::CopyFile(const std::string& path, uint32_t mode) {
  if (db_ == nullptr) return Status::Error("tx closed");
  Env* env = db_->env_;
  FileHandle fd;
  Status st = env->OpenFile(path, false, mode, &fd);
  if (!st.ok()) return st;
  st = env->Truncate(fd, 0);
  int64_t off = 0;
  if (st.ok()) {
    int64_t n = 0;
    st = WriteTo(
        [&](const uint8_t* d, size_t len) {
          Status s = WriteFull(env, fd, d, len, off);
          off += int64_t(len);
          return s;
        },
        &n);
  }
  Status cst = env->Close(fd);
  return st.ok() ? cst : st;
}

std::pair<std::optional<PageInfo>, Status> TxImpl::Page(kv::PageId id) {
  if (db_ == nullptr) return {std::nullopt, Status::Error("tx closed")};
  // An id past the high-water mark is not an error: no page information comes back and the status
  // is OK, which lets a caller count upwards until the pages end.
  if (id >= meta_.pgid) return {std::nullopt, Status::OK()};
  try {
    PageRef p = page(id);
    PageInfo info;
    info.ID = int64_t(id);
    info.Count = p.count();
    info.OverflowCount = int(p.overflow());
    // The free list is asked first because a freed page may still carry the header of its former
    // use.
    info.Type = db_->freelist_->freed(id) ? "free" : pageTyp(p.flags());
    return {info, Status::OK()};
  } catch (const Fatal& e) {
    return {std::nullopt, Status::Corruption(e.msg)};
  }
}

// Visits a page before its children. The depth limit ends the recursion if damaged child ids form
// a cycle.
void TxImpl::forEachPage(kv::PageId id, int depth, const std::function<void(PageRef, int)>& fn) {
  if (depth >= CursorImpl::kMaxDepth) raise(fmt::format("page {}: tree deeper than {} levels", id, depth));
  PageRef p = page(id);
  fn(p, depth);
  if (p.flags() & branchPageFlag) {
    int cnt = p.count();
    for (int i = 0; i < cnt; i++) forEachPage(branchElement(p, i).child, depth + 1, fn);
  }
}

// Sorts every page below the high-water mark into reachable or freed and reports those that are
// neither, both, or reached twice. With 8 pages, metas in 0 and 1, the free list in 2, a tree in 3
// and 4 and page 5 free, pages 6 and 7 are reported. Errors are collected, not thrown, so one
// damaged page does not hide the others.
std::vector<std::string> TxImpl::Check() {
  std::vector<std::string> errs;
  if (db_ == nullptr) {
    errs.push_back("tx closed");
    return errs;
  }
  const kv::PageId hw = meta_.pgid;
  std::vector<bool> freed(hw, false), reachable(hw, false);
  PageIds all;
  db_->freelist_->copyall(all);
  for (size_t i = 0; i < all.size(); i++) {
    // Compares neighbours only, so it relies on copyall giving the ids in ascending order.
    if (i > 0 && all[i] == all[i - 1]) errs.push_back(fmt::format("page {}: already freed", all[i]));
    if (all[i] < hw) freed[all[i]] = true;
  }
  if (hw > 0) reachable[0] = true;
  if (hw > 1) reachable[1] = true;
  try {
    PageRef fl = page(meta_.freelist);
    for (kv::PageId i = 0; i <= fl.overflow() && meta_.freelist + i < hw; i++) reachable[meta_.freelist + i] = true;
  } catch (const Fatal& e) {
    errs.push_back(e.msg);
  }
  checkBucket(root_.get(), reachable, freed, errs, 0);
  for (kv::PageId i = 0; i < hw; i++)
    if (!reachable[i] && !freed[i]) errs.push_back(fmt::format("page {}: unreachable unfreed", i));
  return errs;
}

// Marks the pages of one bucket's tree, then does the same for the buckets nested in it. An inline
// bucket has root 0 and no pages of its own, so only its nested buckets are looked at.
void TxImpl::checkBucket(BucketImpl* b, std::vector<bool>& reachable, const std::vector<bool>& freed,
                     std::vector<std::string>& errs, int depth) {
  if (depth > CursorImpl::kMaxDepth) {
    errs.push_back("buckets nested too deep");
    return;
  }
  if (b->bucket_.root != 0) {
    const kv::PageId hw = meta_.pgid;
    std::function<void(kv::PageId, int)> walk = [&](kv::PageId id, int d) {
      // Tested before the page is read and before either bitmap is indexed, as both end at hw.
      if (id >= hw) {
        errs.push_back(fmt::format("page {}: out of bounds: {}", id, hw));
        return;
      }
      if (d >= CursorImpl::kMaxDepth) {
        errs.push_back(fmt::format("page {}: tree deeper than {} levels", id, d));
        return;
      }
      PageRef p;
      try {
        p = page(id);
      } catch (const Fatal& e) {
        errs.push_back(e.msg);
        return;
      }
      bool again = false;
      for (kv::PageId i = 0; i <= p.overflow(); i++) {
        if (id + i >= hw) break;
        if (reachable[id + i]) {
          errs.push_back(fmt::format("page {}: multiple references", id + i));
          again = true;
        }
        reachable[id + i] = true;
      }
      if (again) return;  // already walked from there; a cycle must not loop
      uint16_t f = p.flags();
      if (freed[id])
        errs.push_back(fmt::format("page {}: reachable freed", id));
      else if (!(f & (branchPageFlag | leafPageFlag)))
        errs.push_back(fmt::format("page {}: invalid type: {}", id, pageTyp(f)));
      if (f & branchPageFlag) {
        int cnt = p.count();
        for (int i = 0; i < cnt; i++) {
          kv::PageId child;
          try {
            child = branchElement(p, i).child;
          } catch (const Fatal& e) {
            errs.push_back(e.msg);
            return;
          }
          walk(child, d + 1);
        }
      }
    };
    walk(b->bucket_.root, 0);
  }
  // An item without a value is a nested bucket. The names are copied and the buckets opened only
  // after the cursor has finished; if it fails midway, those found so far are still checked.
  std::vector<std::string> nested;
  try {
    CursorImpl c(b);
    for (Item it = c.firstImpl(); it; it = c.nextImpl())
      if (!it.value) nested.emplace_back(*it.key);
  } catch (const Fatal& e) {
    errs.push_back(e.msg);
  }
  for (const auto& name : nested) {
    BucketImpl* child = nullptr;
    try {
      child = b->bucketImpl(name);
    } catch (const Fatal& e) {
      errs.push_back(e.msg);
    }
    if (child != nullptr) checkBucket(child, reachable, freed, errs, depth + 1);
  }
}

// The public transaction is a TxImpl: each call goes to the engine's own.
TxId Tx::ID() const { return impl(this)->ID(); }
kv::DB* Tx::DB() const { return impl(this)->DB(); }
int64_t Tx::Size() const { return impl(this)->Size(); }
bool Tx::Writable() const { return impl(this)->Writable(); }
kv::Cursor Tx::Cursor() { return impl(this)->Cursor(); }
kv::TxStats Tx::Stats() const { return impl(this)->Stats(); }
kv::Bucket* Tx::Bucket(std::string_view name) { return impl(this)->Bucket(name); }
// The pair converts implicitly, as BucketImpl derives from the public kv::Bucket.
std::pair<kv::Bucket*, Status> Tx::CreateBucket(std::string_view name) { return impl(this)->CreateBucket(name); }
std::pair<kv::Bucket*, Status> Tx::CreateBucketIfNotExists(std::string_view name) {
  return impl(this)->CreateBucketIfNotExists(name);
}
Status Tx::DeleteBucket(std::string_view name) { return impl(this)->DeleteBucket(name); }
Status Tx::ForEach(const std::function<Status(std::string_view, kv::Bucket*)>& fn) { return impl(this)->ForEach(fn); }
void Tx::OnCommit(std::function<void()> fn) { impl(this)->OnCommit(std::move(fn)); }
Status Tx::Commit() { return impl(this)->Commit(); }
Status Tx::Rollback() { return impl(this)->Rollback(); }
Status Tx::WriteTo(const std::function<Status(const uint8_t*, size_t)>& w, int64_t* written) {
  return impl(this)->WriteTo(w, written);
}
Status Tx::Copy(const std::function<Status(const uint8_t*, size_t)>& w) { return impl(this)->Copy(w); }
Status Tx::CopyFile(const std::string& path, uint32_t mode) { return impl(this)->CopyFile(path, mode); }
// A closed transaction yields the single entry "tx closed", so an empty list means the check ran
// and found nothing.
std::vector<std::string> Tx::Check() { return impl(this)->Check(); }
std::pair<std::optional<PageInfo>, Status> Tx::Page(kv::PageId id) { return impl(this)->Page(id); }
const Status& Tx::failure() const { return impl(this)->failure(); }
void Tx::fail(const std::string& msg) { impl(this)->fail(msg); }

}  // namespace zentrova::kv
