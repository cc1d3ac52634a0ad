#include "storage/kv/Node.h"

#include <algorithm>

namespace zentrova::kv {

void elementOutsideRun(PageRef p, int i) {
  raise(fmt::format("page {}: element {} outside its page run", p.id(), i));
}

std::string_view elementKey(PageRef p, int i) {
  if (p.flags() & branchPageFlag) return branchElement(p, i).key;
  return leafElement(p, i).key;
}

Node* Node::root() {
  Node* n = this;
  // A parent chain is at most the tree's depth; a longer one is a broken invariant.
  for (int guard = 0; n->parent != nullptr; guard++) {
    if (guard > 1000) assertFail("node parent chain too long");
    n = n->parent;
  }
  return n;
}

int64_t Node::size() const {
  int64_t sz = pageHeaderSize;
  inodes.each([&](const Inode& e) { sz += pageElementSize + int64_t(e.key.size()) + int64_t(e.value.size()); });
  return sz;
}

bool Node::sizeLessThan(int64_t v) const {
  int64_t sz = pageHeaderSize;
  return inodes.every([&](const Inode& e) {
    sz += pageElementSize + int64_t(e.key.size()) + int64_t(e.value.size());
    return sz < v;
  });
}

Node* Node::childAt(int index) {
  if (isLeaf) raise(fmt::format("invalid childAt({}) on a leaf node", index));
  if (index < 0 || size_t(index) >= inodes.size()) assertFail("childAt index out of range");
  return bucket->node(inodes[size_t(index)].pgid, this);
}

int Node::childIndex(Node* child) const { return int(inodes.lowerBound(child->key)); }

Node* Node::nextSibling() {
  if (parent == nullptr) return nullptr;
  int index = parent->childIndex(this);
  if (index >= parent->numChildren() - 1) return nullptr;
  return parent->childAt(index + 1);
}

Node* Node::prevSibling() {
  if (parent == nullptr) return nullptr;
  int index = parent->childIndex(this);
  if (index == 0) return nullptr;
  return parent->childAt(index - 1);
}

void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, kv::PageId child,
               uint32_t flags, size_t hint) {
  const Meta& m = bucket->tx_->meta_;
  if (child >= m.pgid) raise(fmt::format("pgid ({}) above high water mark ({})", child, m.pgid));
  if (oldKey.empty()) raise("put: zero-length old key");
  if (newKey.empty()) raise("put: zero-length new key");
  const size_t n = inodes.size();
  size_t i = SIZE_MAX;
  int c = 1;  // compareKeys(inodes[i].key, oldKey), for i < n
  if (hint <= n) {
    // The neighbours are ordered by their heads where those differ: their key bytes, elsewhere
    // in memory, are read only on equal heads.
    const uint64_t h = keyHead(oldKey);
    if ((hint == 0 || compareHead(inodes[hint - 1], h, oldKey) < 0) &&
        (hint == n || (c = compareHead(inodes[hint], h, oldKey)) >= 0))
      i = hint;
  }
  if (i == SIZE_MAX) {
    i = inodes.lowerBound(oldKey);
    c = i < n ? compareKeys(inodes[i].key, oldKey) : 1;
  }
  bool exact = i < n && c == 0;
  Inode e;
  e.flags = flags;
  e.key = newKey;
  e.value = value;
  e.pgid = child;
  if (exact)
    inodes.set(i, e);
  else
    inodes.insert(i, e);
}

void Node::del(std::string_view k) {
  size_t i = inodes.lowerBound(k);
  if (i >= inodes.size() || inodes[i].key != k) return;
  inodes.erase(i);
  unbalanced = true;
}

void Node::read(PageRef p) {
  pgid = p.id();
  uint16_t f = p.flags();
  isLeaf = (f & leafPageFlag) != 0;
  int n = p.count();
  inodes.assign(size_t(n), [&](size_t i, Inode& e) {
    if (isLeaf) {
      LeafElem le = leafElement(p, int(i));
      e.flags = le.flags;
      e.key = le.key;
      e.value = le.value;
    } else {
      BranchElem be = branchElement(p, int(i));
      e.pgid = be.child;
      e.key = be.key;
    }
    if (e.key.empty()) assertFail("read: zero-length inode key");
  });
  if (n > 0) {
    key = inodes[0].key;
    if (key.empty()) assertFail("read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::write(uint8_t* buf, size_t len) const { write(buf, len, 0, inodes.size()); }

namespace {
// How many elements ahead of the one being written its key and value bytes are asked for:
// after a bulk of puts in random order they lie scattered over the transaction's memory, and
// waiting for each in turn cost more than the copying.
constexpr size_t kWriteAhead = 32;
constexpr size_t kPrefetchFrom = 512;
inline void prefetchBytes(const Inode& e) {
  __builtin_prefetch(e.key.data());
  if (!e.value.empty()) {
    __builtin_prefetch(e.value.data());
    __builtin_prefetch(e.value.data() + e.value.size() - 1);
  }
}
}  // namespace

void Node::write(uint8_t* buf, size_t len, size_t begin, size_t end) const {
  setPageFlags(buf, pageFlags(buf) | (isLeaf ? leafPageFlag : branchPageFlag));
  size_t n = end - begin;
  if (n >= 0xFFFF) raise(fmt::format("inode overflow: {} (pgid={})", n, pageId(buf)));
  setPageCount(buf, uint16_t(n));
  if (n == 0) return;
  size_t off = pageHeaderSize + pageElementSize * n;
  kv::PageId self = pageId(buf);
  size_t i = 0;
  auto put = [&](const Inode& e) {
    if (e.key.empty()) assertFail("write: zero-length inode key");
    size_t pos = pageHeaderSize + pageElementSize * i;
    if (off + e.key.size() + e.value.size() > len) assertFail("write: node larger than its page run");
    uint8_t* el = buf + pos;
    if (isLeaf) {
      st32(el, e.flags);
      st32(el + 4, uint32_t(off - pos));
      st32(el + 8, uint32_t(e.key.size()));
      st32(el + 12, uint32_t(e.value.size()));
    } else {
      if (e.pgid == self) assertFail("write: circular dependency occurred");
      st32(el, uint32_t(off - pos));
      st32(el + 4, uint32_t(e.key.size()));
      st64(el + 8, e.pgid);
    }
    std::memcpy(buf + off, e.key.data(), e.key.size());
    off += e.key.size();
    if (!e.value.empty()) std::memcpy(buf + off, e.value.data(), e.value.size());
    off += e.value.size();
    i++;
  };
  // A node read from its page holds a page's worth of elements whose bytes lie in that page;
  // only a node grown by many puts has them scattered. Past end as well: the next piece of a
  // split node is written next.
  if (inodes.size() > kPrefetchFrom)
    inodes.eachIn(begin, end, kWriteAhead, prefetchBytes, put);
  else
    inodes.eachIn(begin, end, put);
}

// The cuts are those of cutting the first piece off again and again (a piece is cut only
// when it has more than 4 elements and reaches the page size; each cut lies where the
// running size passes the fill threshold, leaving at least 2 elements before it and 3
// after). They are found in one pass, so a node of n elements splits in O(n).
std::vector<size_t> Node::cuts(int pageSize) const {
  const size_t N = inodes.size();
  if (N <= 4 || sizeLessThan(pageSize)) return {};
  double fill = bucket->FillPercent;
  if (fill < 0.1) fill = 0.1;
  if (fill > 1.0) fill = 1.0;
  const int64_t threshold = int64_t(double(pageSize) * fill);

  // Element sizes are read in place: a table of them for a node of a million elements was
  // megabytes of fresh memory.
  auto es = [&](size_t j) {
    const Inode& e = inodes[j];
    return pageElementSize + int64_t(e.key.size()) + int64_t(e.value.size());
  };

  std::vector<size_t> cuts;
  size_t start = 0;
  while (true) {
    const size_t cnt = N - start;
    if (cnt <= 4) break;
    int64_t sz = pageHeaderSize;
    bool less = true;
    for (size_t j = start; j < N; j++) {
      sz += es(j);
      if (sz >= pageSize) {
        less = false;
        break;
      }
    }
    if (less) break;
    int64_t run = pageHeaderSize;
    size_t index = 0;
    for (size_t j = 0; j + 2 < cnt; j++) {
      index = j;
      const int64_t e = es(start + j);
      if (j >= 2 && run + e > threshold) break;
      run += e;
    }
    start += index;
    cuts.push_back(start);
  }
  return cuts;
}

int64_t Node::rangeSize(size_t begin, size_t end) const {
  int64_t sz = pageHeaderSize;
  inodes.eachIn(begin, end,
                [&](const Inode& e) { sz += pageElementSize + int64_t(e.key.size()) + int64_t(e.value.size()); });
  return sz;
}

Status Node::spill() {
  TxImpl* tx = bucket->tx_;
  if (spilled) return Status::OK();
  std::stable_sort(children.begin(), children.end(), [](Node* a, Node* b) {
    std::string_view ka = a->inodes.empty() ? std::string_view() : a->inodes[0].key;
    std::string_view kb = b->inodes.empty() ? std::string_view() : b->inodes[0].key;
    return compareKeys(ka, kb) < 0;
  });
  for (size_t i = 0; i < children.size(); i++) {
    Status st = children[i]->spill();
    if (!st.ok()) return st;
  }
  children.clear();
  const int P = tx->db_->pageSize_;
  // Each piece is written straight from this node's elements: the first stays this node,
  // the others exist only as elements of the parent, so a node of a million elements
  // spills without being copied into piece nodes first.
  const std::vector<size_t> cut = cuts(P);
  if (!cut.empty() && parent == nullptr) {
    parent = tx->newNode();
    parent->bucket = bucket;
    parent->children.push_back(this);
  }
  const size_t N = inodes.size();
  for (size_t piece = 0; piece <= cut.size(); piece++) {
    const size_t begin = piece == 0 ? 0 : cut[piece - 1];
    const size_t end = piece < cut.size() ? cut[piece] : N;
    if (piece == 0 && pgid > 0) {
      PageRef p = tx->page(pgid);
      tx->db_->freelist_->free(tx->meta_.txid, p.id(), p.overflow());
      pgid = 0;
    }
    int64_t sz = rangeSize(begin, end);
    auto [buf, st] = tx->allocate(int(sz / P + 1));
    if (!st.ok()) return st;
    kv::PageId id = pageId(buf);
    if (id >= tx->meta_.pgid) raise(fmt::format("pgid ({}) above high water mark ({})", id, tx->meta_.pgid));
    write(buf, size_t(pageOverflow(buf) + 1) * size_t(P), begin, end);
    if (piece == 0) {
      pgid = id;
      spilled = true;
    } else {
      tx->stats_.Split++;
    }
    if (parent != nullptr) {
      if (begin == end) assertFail("spill: zero-length node key");
      std::string_view first = inodes[begin].key;
      if (first.empty()) assertFail("spill: zero-length node key");
      std::string_view k = piece == 0 && !key.empty() ? key : first;
      parent->put(k, first, {}, id, 0);
      if (piece == 0) key = first;
    }
    tx->stats_.Spill++;
  }
  if (!cut.empty()) inodes.truncate(cut[0]);
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return Status::OK();
}

void Node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  TxImpl* tx = bucket->tx_;
  tx->stats_.Rebalance++;
  const int threshold = tx->db_->pageSize_ / 4;
  if (!sizeLessThan(int64_t(threshold) + 1) && numChildren() > minKeys()) return;

  auto& nodes = bucket->nodes_;
  if (parent == nullptr) {
    if (!isLeaf && numChildren() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      inodes.each([&](const Inode& e) {
        auto it = nodes.find(e.pgid);
        if (it != nodes.end()) it->second->parent = this;
      });
      child->parent = nullptr;
      nodes.erase(child->pgid);
      child->free();
    }
    return;
  }

  if (numChildren() == 0) {
    parent->del(key);
    parent->removeChild(this);
    nodes.erase(pgid);
    free();
    parent->rebalance();
    return;
  }

  if (parent->numChildren() <= 1) assertFail("parent must have at least 2 children");

  auto adopt = [&](Node* into, Node* from) {
    from->inodes.each([&](const Inode& e) {
      auto it = nodes.find(e.pgid);
      if (it != nodes.end() && it->second != from) {
        Node* child = it->second;
        if (child->parent != nullptr) child->parent->removeChild(child);
        child->parent = into;
        into->children.push_back(child);
      }
    });
  };

  if (parent->childIndex(this) == 0) {
    Node* target = nextSibling();
    if (target == nullptr) assertFail("parent must have at least 2 children");
    if (!isLeaf != !target->isLeaf) assertFail("rebalance: siblings of different kinds");
    adopt(this, target);
    inodes.append(target->inodes);
    parent->del(target->key);
    parent->removeChild(target);
    nodes.erase(target->pgid);
    target->free();
  } else {
    Node* target = prevSibling();
    if (target == nullptr) assertFail("parent must have at least 2 children");
    if (!isLeaf != !target->isLeaf) assertFail("rebalance: siblings of different kinds");
    adopt(target, this);
    target->inodes.append(inodes);
    parent->del(key);
    parent->removeChild(this);
    nodes.erase(pgid);
    free();
  }
  parent->rebalance();
}

void Node::removeChild(Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

void Node::free() {
  if (pgid != 0) {
    TxImpl* tx = bucket->tx_;
    PageRef p = tx->page(pgid);
    tx->db_->freelist_->free(tx->meta_.txid, p.id(), p.overflow());
    pgid = 0;
  }
}

}  // namespace zentrova::kv
