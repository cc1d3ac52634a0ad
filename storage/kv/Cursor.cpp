#include "storage/kv/Node.h"

#include <algorithm>

namespace zentrova::kv {

int ElemRef::count() const { return node != nullptr ? int(node->inodes.size()) : int(page.count()); }
bool ElemRef::isLeaf() const { return node != nullptr ? node->isLeaf : (page.flags() & leafPageFlag) != 0; }

void CursorImpl::push(const ElemRef& e) {
  if (depth_ >= kMaxDepth) raise(fmt::format("tree deeper than {} levels", kMaxDepth));
  stack()[depth_++] = e;
}

namespace {
void checkClosed(BucketImpl* b) {
  if (b->Tx()->DB() == nullptr) assertFail("tx closed");
}
}  // namespace

// The page or node for id, refused unless it is a branch or a leaf. A bucket with pages and
// no node of this transaction (every read, and a write before its first change) resolves
// the id to its mapped page here, without the node lookup.
inline ElemRef CursorImpl::refFor(PageId id) {
  BucketImpl* b = bucket_;
  ElemRef r{};
  if (b->bucket_.root != 0 && b->nodes_.empty())
    r.page = b->tx_->page(id);
  else
    b->pageNode(id, &r.page, &r.node);
  if (r.node == nullptr && !(r.page.flags() & (branchPageFlag | leafPageFlag))) [[unlikely]]
    raise(fmt::format("invalid page type: {}: {:x}", r.page.id(), r.page.flags()));
  return r;
}

CursorImpl::Found CursorImpl::seek(std::string_view k) {
  checkClosed(bucket_);
  depth_ = 0;
  search(k, bucket_->bucket_.root);
  const ElemRef& ref = stack()[depth_ - 1];
  if (ref.index >= ref.count()) return {};
  return keyValue();
}

namespace {
// Every step of a binary search over a page reads one element of its array and then that
// element's key further on in the page: ask at once for the array's cache lines and for
// those of the page's first 4 KiB, where the keys of an ordinary page lie, rather than
// waiting for two misses per step. (Reading a whole page this way took half the time of
// the search that fetched only the array.)
inline void prefetchElements(PageRef p, int cnt) {
  const size_t elems = size_t(pageHeaderSize) + size_t(cnt) * size_t(pageElementSize);
  const size_t end = std::min(p.len, std::max(elems, size_t(4096)));
  for (size_t off = 64; off < end; off += 64) __builtin_prefetch(p.data + off);
}
}  // namespace

void CursorImpl::search(std::string_view k, PageId id) {
  while (true) {
    ElemRef r = refFor(id);
    push(r);
    ElemRef& ref = stack()[depth_ - 1];
    int cnt = ref.count();
    if (ref.node == nullptr) prefetchElements(ref.page, cnt);
    if (ref.isLeaf()) {
      if (ref.node != nullptr) {
        ref.index = int(ref.node->inodes.lowerBound(k));
      } else {
        int lo = 0, hi = cnt;
        while (lo < hi) {
          int mid = (lo + hi) / 2;
          if (compareKeys(leafElement(ref.page, mid).key, k) < 0)
            lo = mid + 1;
          else
            hi = mid;
        }
        ref.index = lo;
      }
      return;
    }
    if (cnt == 0) raise(fmt::format("branch page {} without elements", ref.page ? ref.page.id() : ref.node->pgid));
    PageId child;
    if (ref.node != nullptr) {
      size_t idx = ref.node->inodes.lowerBound(k);
      bool exact = idx < ref.node->inodes.size() && ref.node->inodes[idx].key == k;
      if (!exact && idx > 0) idx--;
      ref.index = int(idx);
      child = ref.node->inodes[idx].pgid;
    } else {
      int lo = 0, hi = cnt;
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (compareKeys(branchElement(ref.page, mid).key, k) < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      bool exact = lo < cnt && branchElement(ref.page, lo).key == k;
      if (!exact && lo > 0) lo--;
      ref.index = lo;
      child = branchElement(ref.page, lo).child;
    }
    id = child;
  }
}

namespace {
PageId childOf(const ElemRef& ref) {
  if (ref.index < 0 || ref.index >= ref.count()) raise("cursor index outside its branch");
  if (ref.node != nullptr) return ref.node->inodes[size_t(ref.index)].pgid;
  return branchElement(ref.page, ref.index).child;
}
}  // namespace

void CursorImpl::first() {
  while (true) {
    const ElemRef& ref = stack()[depth_ - 1];
    if (ref.isLeaf()) break;
    ElemRef r = refFor(childOf(ref));
    r.index = 0;
    push(r);
  }
}

void CursorImpl::last() {
  while (true) {
    const ElemRef& ref = stack()[depth_ - 1];
    if (ref.isLeaf()) break;
    ElemRef r = refFor(childOf(ref));
    r.index = r.count() - 1;
    push(r);
  }
}

CursorImpl::Found CursorImpl::next() {
  // Within one leaf: the common step of a scan.
  if (depth_ > 0) {
    ElemRef& top = stack()[depth_ - 1];
    if (top.isLeaf() && top.index >= 0 && top.index < top.count() - 1) {
      top.index++;
      return keyValue();
    }
  }
  while (true) {
    int i;
    for (i = depth_ - 1; i >= 0; i--) {
      ElemRef& e = stack()[i];
      if (e.index < e.count() - 1) {
        e.index++;
        break;
      }
    }
    if (i == -1) return {};
    depth_ = i + 1;
    first();
    if (stack()[depth_ - 1].count() == 0) continue;
    return keyValue();
  }
}

CursorImpl::Found CursorImpl::keyValue() const {
  if (depth_ == 0) return {};
  const ElemRef& ref = stack()[depth_ - 1];
  int cnt = ref.count();
  if (cnt == 0 || ref.index < 0 || ref.index >= cnt) return {};
  Found f;
  if (ref.node != nullptr) {
    const Inode& e = ref.node->inodes[size_t(ref.index)];
    f.key = e.key;
    f.value = e.value;
    f.flags = e.flags;
  } else {
    LeafElem le = leafElement(ref.page, ref.index);
    f.key = le.key;
    f.value = le.value;
    f.flags = le.flags;
  }
  return f;
}

Item CursorImpl::item(const Found& f) const {
  Item it;
  if (!f.key) return it;
  it.key = f.key;
  if (!(f.flags & bucketLeafFlag)) it.value = f.value;
  return it;
}

Item CursorImpl::firstImpl() {
  checkClosed(bucket_);
  depth_ = 0;
  ElemRef r = refFor(bucket_->bucket_.root);
  r.index = 0;
  push(r);
  first();
  if (stack()[depth_ - 1].count() == 0) next();
  return item(keyValue());
}

Item CursorImpl::lastImpl() {
  checkClosed(bucket_);
  depth_ = 0;
  ElemRef r = refFor(bucket_->bucket_.root);
  r.index = r.count() - 1;
  push(r);
  last();
  return item(keyValue());
}

Item CursorImpl::nextImpl() {
  checkClosed(bucket_);
  // The next element of the same mapped leaf: the step a scan takes on nearly every call,
  // read straight from the page.
  if (depth_ > 0) {
    ElemRef& top = stack()[depth_ - 1];
    if (top.node == nullptr && (top.page.flags() & leafPageFlag) && top.index >= 0 &&
        top.index < int(top.page.count()) - 1) {
      top.index++;
      LeafElem le = leafElement(top.page, top.index);
      Item it;
      it.key = le.key;
      if (!(le.flags & bucketLeafFlag)) it.value = le.value;
      return it;
    }
  }
  return item(next());
}

Item CursorImpl::prevImpl() {
  checkClosed(bucket_);
  for (int i = depth_ - 1; i >= 0; i--) {
    ElemRef& e = stack()[i];
    if (e.index > 0) {
      e.index--;
      break;
    }
    depth_ = i;
  }
  if (depth_ == 0) return {};
  last();
  return item(keyValue());
}

Item CursorImpl::seekImpl(std::string_view k) {
  Found f = seek(k);
  const ElemRef& ref = stack()[depth_ - 1];
  if (ref.index >= ref.count()) f = next();
  if (!f.key) return {};
  return item(f);
}

Item CursorImpl::First() {
  return guardValue<Item>(bucket_->tx_, Item{}, [&] { return firstImpl(); });
}
Item CursorImpl::Last() {
  return guardValue<Item>(bucket_->tx_, Item{}, [&] { return lastImpl(); });
}
Item CursorImpl::Next() {
  return guardValue<Item>(bucket_->tx_, Item{}, [&] { return nextImpl(); });
}
Item CursorImpl::Prev() {
  return guardValue<Item>(bucket_->tx_, Item{}, [&] { return prevImpl(); });
}
Item CursorImpl::Seek(std::string_view k) {
  return guardValue<Item>(bucket_->tx_, Item{}, [&] { return seekImpl(k); });
}

Status CursorImpl::Delete() {
  return guardStatus(bucket_->tx_, [&] {
    TxImpl* tx = bucket_->tx_;
    if (tx->db_ == nullptr) return Status::Error("tx closed");
    if (!tx->writable_) return Status::Error("tx not writable");
    Found f = keyValue();
    if (f.flags & bucketLeafFlag) return Status::Error("incompatible value");
    if (!f.key) return Status::OK();
    std::string_view k = *f.key;
    node()->del(k);
    return Status::OK();
  });
}

Node* CursorImpl::node() {
  if (depth_ == 0) assertFail("accessing a node with a zero-length cursor stack");
  const ElemRef& top = stack()[depth_ - 1];
  if (top.node != nullptr && top.node->isLeaf) return top.node;
  kv::Node* n = stack()[0].node;
  if (n == nullptr) n = bucket_->node(bucket_->bucket_.root, nullptr);
  for (int i = 0; i < depth_ - 1; i++) {
    if (n->isLeaf) assertFail("expected branch node");
    n = n->childAt(stack()[i].index);
  }
  if (!n->isLeaf) assertFail("expected leaf node");
  return n;
}

// The public cursor hands every call to its engine cursor.
Cursor::Cursor(std::unique_ptr<CursorImpl> impl) : impl_(std::move(impl)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Item Cursor::First() { return impl_->First(); }
Item Cursor::Last() { return impl_->Last(); }
Item Cursor::Next() { return impl_->Next(); }
Item Cursor::Prev() { return impl_->Prev(); }
Item Cursor::Seek(std::string_view k) { return impl_->Seek(k); }
Status Cursor::Delete() { return impl_->Delete(); }
kv::Bucket* Cursor::Bucket() const { return impl_->Bucket(); }

}  // namespace zentrova::kv
