/*
 * Keeps a bucket as a tree of leaf and branch pages whose leaf values can themselves be the
 * headers of nested buckets. Lookups seek with a cursor through pages, or through the nodes that a
 * writable transaction builds from them; Put, Delete and the bucket calls edit those nodes. The
 * changes stay in nodes_ and buckets_ until spill() places them on pages, nested buckets first,
 * since a parent stores its child's new root. A small bucket has no page of its own: its root is 0
 * and its page image follows the header inside the parent's value. Nodes, child buckets and copied
 * bytes come from the transaction that all these objects share.
 */
#include <algorithm>

#include "storage/kv/Node.h"

namespace zentrova::kv {

// Two lowercase digits per byte, so bytes 0x0a 0xff give "0aff"; bucket names may be arbitrary
// bytes, and this keeps them readable in error texts.
std::string hexBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

BucketImpl::BucketImpl(TxImpl* tx) : tx_(tx) {}
BucketImpl::~BucketImpl() = default;

bool BucketImpl::Writable() const { return tx_->writable_; }

kv::Cursor BucketImpl::Cursor() {
  tx_->stats_.CursorCount++;
  return kv::Cursor(std::make_unique<CursorImpl>(this));
}

// A null result has two meanings, no such bucket or a failed lookup; CreateBucketIfNotExists tells
// them apart by looking at tx_->fatal_.
BucketImpl* BucketImpl::GetBucket(std::string_view name) {
  return guardValue<BucketImpl*>(tx_, nullptr, [&] { return bucketImpl(name); });
}

// In a writable transaction each name maps to one child object, held in buckets_. Two objects for
// the same name would gather separate edits, and spill() visits only what buckets_ holds. A
// read-only transaction has nothing to write back, so it opens a new object on each call.
BucketImpl* BucketImpl::bucketImpl(std::string_view name) {
  if (tx_->writable_) {
    auto it = buckets_.find(name);
    if (it != buckets_.end()) return it->second;
  }
  CursorImpl c(this);
  auto f = c.seek(name);
  // The seek may stop on a neighbouring key when name is absent, so the key is compared; the flag
  // then tells a nested bucket from an ordinary value under the same key.
  if (!f.key || *f.key != name || !(f.flags & bucketLeafFlag)) return nullptr;
  BucketImpl* child = openBucket(*f.value);
  if (tx_->writable_) buckets_.emplace(std::string(name), child);
  return child;
}

// Decodes a header: root in the first 8 bytes, sequence in the next 8. Root 0 means an inline
// bucket, whose page image must follow. page_ then points into value without copying it, so those
// bytes have to outlive the child's use of them.
BucketImpl* BucketImpl::openBucket(std::string_view value) {
  BucketImpl* child = tx_->newBucket();
  if (value.size() < size_t(bucketHeaderSize)) raise(fmt::format("bucket header of {} bytes", value.size()));
  const uint8_t* v = reinterpret_cast<const uint8_t*>(value.data());
  child->bucket_.root = ld64(v);
  child->bucket_.sequence = ld64(v + 8);
  if (child->bucket_.root == 0) {
    if (value.size() < size_t(bucketHeaderSize + pageHeaderSize))
      raise(fmt::format("inline bucket of {} bytes", value.size()));
    child->page_ = PageRef{v + bucketHeaderSize, value.size() - bucketHeaderSize};
  }
  return child;
}

std::pair<BucketImpl*, Status> BucketImpl::CreateBucket(std::string_view name) {
  std::pair<BucketImpl*, Status> r{nullptr, Status::OK()};
  Status st = guardStatus(tx_, [&] {
    r = createBucketImpl(name);
    return r.second;
  });
  // st is tested rather than r.second: if the body ends without returning, r still holds its
  // initial null and OK, which would read as success without a bucket.
  if (!st.ok()) return {nullptr, st};
  return r;
}

// Stores an empty inline bucket under name and opens it through bucketImpl, which also enters it
// in buckets_ so that spill() later writes its final header. A name held by a nested bucket gives
// AlreadyExists, while one held by a plain value is an "incompatible value".
std::pair<BucketImpl*, Status> BucketImpl::createBucketImpl(std::string_view name) {
  if (tx_->db_ == nullptr) return {nullptr, Status::Error("tx closed")};
  if (!tx_->writable_) return {nullptr, Status::Error("tx not writable")};
  if (name.empty()) return {nullptr, Status::InvalidArgument("bucket name required")};
  CursorImpl c(this);
  auto f = c.seek(name);
  if (f.key && *f.key == name) {
    if (f.flags & bucketLeafFlag) return {nullptr, Status::AlreadyExists("bucket already exists")};
    return {nullptr, Status::Error("incompatible value")};
  }
  // An empty inline bucket: header (root 0, sequence 0) and an empty leaf page image.
  uint8_t empty[bucketHeaderSize + pageHeaderSize] = {};
  setPageFlags(empty + bucketHeaderSize, leafPageFlag);
  std::string_view value = tx_->keep(std::string_view(reinterpret_cast<const char*>(empty), sizeof empty));
  std::string_view key = tx_->keep(name);
  // This comes before page_ is cleared, because node() reads an inline bucket's root from page_.
  // Once the node exists, pageNode() serves root 0 from rootNode_.
  c.node()->put(key, key, value, 0, bucketLeafFlag);
  // Read this bucket from its nodes from now on: it may have been inline.
  page_ = PageRef{};
  return {bucketImpl(name), Status::OK()};
}

std::pair<BucketImpl*, Status> BucketImpl::CreateBucketIfNotExists(std::string_view name) {
  auto [b, st] = CreateBucket(name);
  if (st.ok()) return {b, st};
  if (st.IsAlreadyExists()) {
    BucketImpl* e = GetBucket(name);
    // The name was just reported as existing, so a null here together with a fatal error means the
    // lookup itself failed, and that error is passed on.
    if (e == nullptr && !tx_->fatal_.ok()) return {nullptr, tx_->fatal_};
    return {e, Status::OK()};
  }
  return {nullptr, st};
}

Status BucketImpl::DeleteBucket(std::string_view name) {
  return guardStatus(tx_, [&] { return deleteBucketImpl(name); });
}

// Deletes depth first: the nested buckets go before the bucket itself, because free() walks one
// bucket's tree and does not enter the buckets stored in its leaf values.
Status BucketImpl::deleteBucketImpl(std::string_view name) {
  if (tx_->db_ == nullptr) return Status::Error("tx closed");
  if (!tx_->writable_) return Status::Error("tx not writable");
  CursorImpl c(this);
  auto f = c.seek(name);
  if (!f.key || *f.key != name) return Status::NotFound("bucket not found");
  if (!(f.flags & bucketLeafFlag)) return Status::Error("incompatible value");

  BucketImpl* child = bucketImpl(name);
  if (child == nullptr) assertFail("bucket vanished while deleting it");
  // Gather the nested names first: deleting while walking would shift the walk.
  std::vector<std::string> nested;
  // A missing value marks a nested bucket. Names are copied into strings, as the views may not
  // survive the deletes that follow.
  Status st = child->forEachImpl([&](std::string_view k, std::optional<std::string_view> v) {
    if (!v) nested.emplace_back(k);
    return Status::OK();
  });
  if (!st.ok()) return st;
  for (const auto& k : nested) {
    st = child->deleteBucketImpl(k);
    if (!st.ok()) return Status::Error("delete bucket: " + st.message());
  }

  // With the entry left in buckets_, spill() would still visit the deleted child and could look
  // for a header that is no longer there.
  auto it = buckets_.find(name);
  if (it != buckets_.end()) buckets_.erase(it);
  // Dropping the nodes makes the walk in free() follow the stored pages from bucket_.root and hand
  // each to the freelist by its id. Pending edits in those nodes are discarded with the bucket.
  child->nodes_.clear();
  child->rootNode_ = nullptr;
  child->free();
  // The seek above may be stale after the nested deletes touched other nodes; seek again.
  CursorImpl c2(this);
  c2.seek(name);
  c2.node()->del(name);
  return Status::OK();
}

// An absent key and a key that names a nested bucket both give nullopt; a stored empty value is
// told apart from them by being present.
std::optional<std::string_view> BucketImpl::Get(std::string_view key) {
  return guardValue<std::optional<std::string_view>>(tx_, std::nullopt, [&]() -> std::optional<std::string_view> {
    CursorImpl c(this);
    auto f = c.seek(key);
    if (!f.key || *f.key != key) return std::nullopt;
    if (f.flags & bucketLeafFlag) return std::nullopt;
    return f.value;
  });
}

Status BucketImpl::Put(std::string_view key, std::string_view value, bool borrowed) {
  return guardStatus(tx_, [&] {
    if (tx_->db_ == nullptr) return Status::Error("tx closed");
    if (!tx_->writable_) return Status::Error("tx not writable");
    if (key.empty()) return Status::InvalidArgument("key required");
    if (key.size() > size_t(maxKeySize)) return Status::InvalidArgument("key too large");
    if (value.size() > size_t(maxValueSize)) return Status::InvalidArgument("value too large");
    CursorImpl c(this);
    auto f = c.seek(key);
    // The flags first: the found key's bytes are compared only where a bucket might be hit.
    if ((f.flags & bucketLeafFlag) && f.key && *f.key == key) return Status::Error("incompatible value");
    // The node keeps views, not copies, so unless borrowed the bytes are first copied into
    // transaction memory. An empty value takes the copying path even when borrowed.
    std::string_view k = borrowed ? key : tx_->keep(key);
    std::string_view v = borrowed && !value.empty() ? value : tx_->keep(value);
    // The seek's leaf index is the key's place in the node built from that leaf.
    size_t at = size_t(c.stack()[c.depth_ - 1].index);
    c.node()->put(k, k, v, 0, 0, at);
    return Status::OK();
  });
}

Status BucketImpl::Delete(std::string_view key) {
  return guardStatus(tx_, [&] {
    if (tx_->db_ == nullptr) return Status::Error("tx closed");
    if (!tx_->writable_) return Status::Error("tx not writable");
    CursorImpl c(this);
    auto f = c.seek(key);
    // Only a nested bucket under this key is refused, since removing its header alone would leave
    // its pages unfreed; DeleteBucket does that job. An absent key is not reported as an error
    // here.
    if ((f.flags & bucketLeafFlag) && f.key && *f.key == key) return Status::Error("incompatible value");
    c.node()->del(key);
    return Status::OK();
  });
}

Status BucketImpl::ForEach(const std::function<Status(std::string_view, std::optional<std::string_view>)>& fn) {
  return guardStatus(tx_, [&] { return forEachImpl(fn); });
}

// Visits entries in cursor order and stops at the first status from fn that is not OK, returning
// it. fn must not change the bucket while it runs, as that would shift the walk.
Status BucketImpl::forEachImpl(const std::function<Status(std::string_view, std::optional<std::string_view>)>& fn) {
  if (tx_->db_ == nullptr) return Status::Error("tx closed");
  CursorImpl c(this);
  for (Item it = c.firstImpl(); it; it = c.nextImpl()) {
    Status st = fn(*it.key, it.value);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

// The sequence lives in the header kept by the parent, and spill() skips a child without a root
// node. Loading the root makes sure that a change to the sequence alone is still written.
void BucketImpl::materializeRoot() {
  if (rootNode_ == nullptr) node(bucket_.root, nullptr);
}

Status BucketImpl::SetSequence(uint64_t v) {
  return guardStatus(tx_, [&] {
    if (tx_->db_ == nullptr) return Status::Error("tx closed");
    if (!tx_->writable_) return Status::Error("tx not writable");
    materializeRoot();
    bucket_.sequence = v;
    return Status::OK();
  });
}

// Increments before reading, so a new bucket, whose stored sequence is 0, hands out 1 first. On
// failure the number is 0.
std::pair<uint64_t, Status> BucketImpl::NextSequence() {
  uint64_t out = 0;
  Status st = guardStatus(tx_, [&] {
    if (tx_->db_ == nullptr) return Status::Error("tx closed");
    if (!tx_->writable_) return Status::Error("tx not writable");
    materializeRoot();
    bucket_.sequence++;
    out = bucket_.sequence;
    return Status::OK();
  });
  return {st.ok() ? out : 0, st};
}

// Gives the one editable node of a page, building it on first use. Keeping a single node per id in
// nodes_ lets every cursor see the same edits. A null parent makes the node the bucket's root;
// otherwise it joins its parent's children.
kv::Node* BucketImpl::node(kv::PageId id, kv::Node* parent) {
  if (!tx_->writable_) assertFail("nodes map expected");
  auto it = nodes_.find(id);
  if (it != nodes_.end()) return it->second;
  kv::Node* n = tx_->newNode();
  n->bucket = this;
  n->parent = parent;
  PageRef p = page_ ? page_ : tx_->page(id);
  if (!(p.flags() & (branchPageFlag | leafPageFlag))) raise(fmt::format("invalid page type: {}: {:x}", id, p.flags()));
  n->read(p);
  if (page_) n->pgid = 0;  // an inline image owns no page
  if (parent == nullptr)
    rootNode_ = n;
  else
    parent->children.push_back(n);
  nodes_[id] = n;
  tx_->stats_.NodeCount++;
  return n;
}

// Sets exactly one of *p and *n. A node wins over its page because it holds this transaction's
// edits, which the page lacks. An inline bucket has a single page image, so any id but 0 is an
// error.
void BucketImpl::pageNode(kv::PageId id, PageRef* p, kv::Node** n) {
  *p = PageRef{};
  *n = nullptr;
  if (bucket_.root == 0) {
    if (id != 0) raise(fmt::format("inline bucket non-zero page access(2): {} != 0", id));
    if (rootNode_ != nullptr)
      *n = rootNode_;
    else if (page_)
      *p = page_;
    else
      assertFail("inline bucket without page or node");
    return;
  }
  if (!nodes_.empty()) {
    auto it = nodes_.find(id);
    if (it != nodes_.end()) {
      *n = it->second;
      return;
    }
  }
  *p = tx_->page(id);
}

void BucketImpl::rebalance() {
  // Rebalancing a node can remove others from nodes_, which would break a loop over the map
  // itself. Each snapshot entry is therefore checked against the map, by id and by pointer, before
  // its node is touched.
  std::vector<std::pair<kv::PageId, kv::Node*>> snap(nodes_.begin(), nodes_.end());
  for (auto& [id, n] : snap) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second != n) continue;  // merged away meanwhile
    n->rebalance();
  }
  for (auto& [name, child] : buckets_) child->rebalance();
}

// A quarter of a page: 1024 bytes with 4096-byte pages.
int BucketImpl::maxInlineBucketSize() const { return tx_->db_->pageSize_ / 4; }

// Inline form needs a loaded root that is a leaf, no nested buckets, and a total size within the
// limit. With a limit of 1024, two values of 600 bytes are already too much. A child whose root
// was never loaded returns false and takes the other branch of spill(), where it is left as
// stored.
bool BucketImpl::inlineable() const {
  kv::Node* n = rootNode_;
  if (n == nullptr || !n->isLeaf) return false;
  int64_t size = pageHeaderSize;
  const int64_t max = maxInlineBucketSize();
  bool ok = true;
  size_t cnt = n->inodes.size();
  for (size_t i = 0; i < cnt && ok; i++) {
    const Inode& e = n->inodes[i];
    size += leafPageElementSize + int64_t(e.key.size()) + int64_t(e.value.size());
    if (e.flags & bucketLeafFlag) ok = false;
    if (size > max) ok = false;
  }
  return ok;
}

// Builds the inline value in the layout openBucket reads: root, sequence, then the root node as a
// page image. rootNode_ must be set and bucket_.root must already be 0, or the value would be read
// back as a bucket with pages of its own.
std::string_view BucketImpl::write() {
  int64_t sz = bucketHeaderSize + rootNode_->size();
  char* buf = tx_->alloc(size_t(sz));
  std::memset(buf, 0, size_t(sz));
  uint8_t* b = reinterpret_cast<uint8_t*>(buf);
  st64(b, bucket_.root);
  st64(b + 8, bucket_.sequence);
  rootNode_->write(b + bucketHeaderSize, size_t(sz - bucketHeaderSize));
  return std::string_view(buf, size_t(sz));
}

Status BucketImpl::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      // Must precede write(): it releases the pages the bucket held until now and sets its root to
      // 0, which write() copies into the header as the inline mark.
      child->free();
      value = child->write();
    } else {
      Status st = child->spill();
      if (!st.ok()) return st;
      uint8_t hdr[bucketHeaderSize];
      st64(hdr, child->bucket_.root);
      st64(hdr + 8, child->bucket_.sequence);
      value = tx_->keep(std::string_view(reinterpret_cast<const char*>(hdr), sizeof hdr));
    }
    // No root node means nothing in this child was changed, so the header already stored in the
    // parent still holds.
    if (child->rootNode_ == nullptr) continue;
    CursorImpl c(this);
    auto f = c.seek(name);
    if (!f.key || *f.key != name)
      raise(fmt::format("misplaced bucket header: {} -> {}", hexBytes(name), f.key ? hexBytes(*f.key) : ""));
    if (!(f.flags & bucketLeafFlag)) raise(fmt::format("unexpected bucket header flag: {:x}", f.flags));
    std::string_view k = tx_->keep(name);
    c.node()->put(k, k, value, 0, bucketLeafFlag);
  }
  // The children's headers are in place by now; putting one builds nodes here too, so a bucket
  // with a changed child does not stop at this line.
  if (rootNode_ == nullptr) return Status::OK();
  Status st = rootNode_->spill();
  if (!st.ok()) return st;
  // Spilling can split the root and put a new node above it, so the topmost node is looked up
  // again before its page id is recorded.
  rootNode_ = rootNode_->root();
  // Page ids in use lie below the mark: with a mark of 100, a root of 99 passes and 100 raises.
  if (rootNode_->pgid >= tx_->meta_.pgid)
    raise(fmt::format("pgid ({}) above high water mark ({})", rootNode_->pgid, tx_->meta_.pgid));
  bucket_.root = rootNode_->pgid;
  return Status::OK();
}

// Gives back the pages of this bucket's own tree, through the node where one is loaded and by page
// id otherwise. An inline bucket owns none. The root is cleared last, since the walk starts from
// it.
void BucketImpl::free() {
  if (bucket_.root == 0) return;
  forEachPageNode([&](PageRef p, kv::Node* n, int) {
    if (n != nullptr)
      n->free();
    else
      tx_->db_->freelist_->free(tx_->meta_.txid, p.id(), p.overflow());
  });
  bucket_.root = 0;
}

// Walks pages only, never nodes, so edits not yet spilled do not show. An inline bucket yields its
// image once, at depth 0.
void BucketImpl::forEachPage(const std::function<void(PageRef, int)>& fn) {
  if (bucket_.root == 0) {
    if (page_) fn(page_, 0);
    return;
  }
  tx_->forEachPage(bucket_.root, 0, fn);
}

void BucketImpl::forEachPageNode(const std::function<void(PageRef, kv::Node*, int)>& fn) {
  if (bucket_.root == 0) {
    fn(page_, nullptr, 0);
    return;
  }
  forEachPageNodeRec(bucket_.root, 0, fn);
}

void BucketImpl::forEachPageNodeRec(kv::PageId id, int depth, const std::function<void(PageRef, kv::Node*, int)>& fn) {
  // Stops on a damaged tree whose branch pages lead back to one another, which would otherwise
  // recurse without end.
  if (depth >= CursorImpl::kMaxDepth) raise(fmt::format("page {}: tree deeper than {} levels", id, depth));
  PageRef p;
  kv::Node* n;
  pageNode(id, &p, &n);
  // fn runs before the children are visited, and the inodes or page elements are read afterwards,
  // so fn must leave them intact.
  fn(p, n, depth);
  if (n != nullptr) {
    if (!n->isLeaf) {
      size_t cnt = n->inodes.size();
      for (size_t i = 0; i < cnt; i++) forEachPageNodeRec(n->inodes[i].pgid, depth + 1, fn);
    }
  } else if (p.flags() & branchPageFlag) {
    int cnt = p.count();
    for (int i = 0; i < cnt; i++) forEachPageNodeRec(branchElement(p, i).child, depth + 1, fn);
  }
}

BucketStats BucketImpl::Stats() {
  return guardValue<BucketStats>(tx_, BucketStats{}, [&] { return statsImpl(); });
}

// Measures the tree from its pages and adds up nested buckets in sub, which is kept apart until
// the end because depth and allocation combine differently from the plain counts.
BucketStats BucketImpl::statsImpl() {
  BucketStats s, sub;
  const int64_t P = tx_->db_->pageSize_;
  s.BucketN++;
  if (bucket_.root == 0) s.InlineBucketN++;
  forEachPage([&](PageRef p, int depth) {
    uint16_t f = p.flags();
    int cnt = p.count();
    if (f & leafPageFlag) {
      s.KeyN += cnt;
      int64_t used = pageHeaderSize;
      if (cnt > 0) {
        const uint8_t* e = p.data + pageHeaderSize + leafPageElementSize * (cnt - 1);
        leafElement(p, cnt - 1);  // bounds
        // The used part of a page ends where its last element's data ends. For 3 elements that is
        // the page header, two element headers, then the third element's data offset, key length
        // and value length. The bounds check above has to come before these reads.
        used += int64_t(leafPageElementSize) * (cnt - 1) + ld32(e + 4) + ld32(e + 8) + ld32(e + 12);
      }
      if (bucket_.root == 0) {
        s.InlineBucketInuse += used;
      } else {
        s.LeafPageN++;
        s.LeafInuse += used;
        s.LeafOverflowN += p.overflow();
        // Nested buckets are looked for only here: inlineable() refuses a bucket that contains
        // one, so an inline page has none.
        for (int i = 0; i < cnt; i++) {
          LeafElem le = leafElement(p, i);
          if (le.flags & bucketLeafFlag) sub.Add(openBucket(le.value)->statsImpl());
        }
      }
    } else if (f & branchPageFlag) {
      s.BranchPageN++;
      if (cnt > 0) {
        const uint8_t* e = p.data + pageHeaderSize + branchPageElementSize * (cnt - 1);
        branchElement(p, cnt - 1);
        s.BranchInuse += pageHeaderSize + int64_t(branchPageElementSize) * (cnt - 1) + ld32(e) + ld32(e + 4);
      } else {
        s.BranchInuse += pageHeaderSize;
      }
      s.BranchOverflowN += p.overflow();
    }
    if (depth + 1 > s.Depth) s.Depth = depth + 1;
  });
  // Computed before sub is added, while the page counts cover this bucket alone; sub brings its
  // own allocation. Three leaf pages and one overflow page of 4096 bytes give 16384.
  s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * P;
  s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * P;
  // Nested trees hang below this one, so their depth is added: 2 levels here and nested buckets of
  // 3 and 1 levels give 2 + 3 = 5. The maximum taken in Add then leaves 5 as it is.
  s.Depth += sub.Depth;
  s.Add(sub);
  return s;
}

// Sums each counter but Depth, which takes the larger of the two, as sibling buckets lie side by
// side.
void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  if (Depth < o.Depth) Depth = o.Depth;
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

// The public bucket is a BucketImpl: each call goes to the engine's own.
kv::Bucket* Bucket::GetBucket(std::string_view name) { return impl(this)->GetBucket(name); }
std::pair<kv::Bucket*, Status> Bucket::CreateBucket(std::string_view name) { return impl(this)->CreateBucket(name); }
std::pair<kv::Bucket*, Status> Bucket::CreateBucketIfNotExists(std::string_view name) {
  return impl(this)->CreateBucketIfNotExists(name);
}
Status Bucket::DeleteBucket(std::string_view name) { return impl(this)->DeleteBucket(name); }
std::optional<std::string_view> Bucket::Get(std::string_view key) { return impl(this)->Get(key); }
Status Bucket::Put(std::string_view key, std::string_view value) { return impl(this)->Put(key, value); }
// The bytes of key and of a non-empty value are not copied, so the caller must keep them in place
// and unchanged for as long as the transaction may use them.
Status Bucket::PutBorrowed(std::string_view key, std::string_view value) {
  return impl(this)->Put(key, value, /*borrowed=*/true);
}
Status Bucket::Delete(std::string_view key) { return impl(this)->Delete(key); }
Status Bucket::ForEach(const std::function<Status(std::string_view, std::optional<std::string_view>)>& fn) {
  return impl(this)->ForEach(fn);
}
kv::Cursor Bucket::Cursor() { return impl(this)->Cursor(); }
uint64_t Bucket::Sequence() const { return impl(this)->Sequence(); }
Status Bucket::SetSequence(uint64_t v) { return impl(this)->SetSequence(v); }
std::pair<uint64_t, Status> Bucket::NextSequence() { return impl(this)->NextSequence(); }
BucketStats Bucket::Stats() { return impl(this)->Stats(); }
kv::PageId Bucket::Root() const { return impl(this)->Root(); }
kv::Tx* Bucket::Tx() const { return impl(this)->Tx(); }
bool Bucket::Writable() const { return impl(this)->Writable(); }

}  // namespace zentrova::kv
