#pragma once
// Internal to this folder (the engine); storage/kv/DB.h is its interface.
// In-memory B+tree nodes of a writable transaction: pages that a change reached, changed in
// memory and written to new pages at commit (rebalance, then spill).

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/kv/DB_Internal.h"
#include "storage/kv/InodeList.h"

namespace zentrova {

namespace kv {

struct Node {
  BucketImpl* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  std::string_view key;
  kv::PageId pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  InodeList inodes;

  Node* root();
  int minKeys() const { return isLeaf ? 1 : 2; }
  int64_t size() const;
  bool sizeLessThan(int64_t v) const;
  int numChildren() const { return int(inodes.size()); }
  Node* childAt(int index);
  int childIndex(Node* child) const;
  Node* nextSibling();
  Node* prevSibling();
  // hint: where a cursor found oldKey's place in this node; used only when the neighbours
  // confirm it, so a stale hint costs a search, never a misplaced element.
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, kv::PageId pgid, uint32_t flags,
           size_t hint = SIZE_MAX);
  void del(std::string_view key);
  void read(PageRef p);
  // Writes into a zeroed buffer of len bytes whose header already holds id and overflow.
  void write(uint8_t* buf, size_t len) const;
  // The same for the elements [begin, end) alone.
  void write(uint8_t* buf, size_t len, size_t begin, size_t end) const;
  // Where the node is cut into pieces that fit pages: the first index of every piece after
  // the first; empty when it fits as it is.
  std::vector<size_t> cuts(int pageSize) const;
  // Page bytes of the elements [begin, end).
  int64_t rangeSize(size_t begin, size_t end) const;
  Status spill();
  void rebalance();
  void removeChild(Node* target);
  void free();
};

}  // namespace kv

namespace kv {

// Checked access to the elements of a branch or leaf page: an element, key or value that
// would reach outside the page run is a consistency failure.
struct LeafElem {
  uint32_t flags;
  std::string_view key;
  std::string_view value;
};
struct BranchElem {
  std::string_view key;
  kv::PageId child;
};
[[noreturn]] void elementOutsideRun(PageRef p, int i);
// Inline: a search or a scan reads one element per step.
inline LeafElem leafElement(PageRef p, int i) {
  uint64_t pos = pageHeaderSize + uint64_t(leafPageElementSize) * uint64_t(i);
  if (i < 0 || pos + leafPageElementSize > p.len) [[unlikely]]
    elementOutsideRun(p, i);
  const uint8_t* e = p.data + pos;
  uint64_t koff = ld32(e + 4), klen = ld32(e + 8), vlen = ld32(e + 12);
  uint64_t start = pos + koff;
  if (start + klen + vlen > p.len) [[unlikely]]
    elementOutsideRun(p, i);
  const char* k = reinterpret_cast<const char*>(p.data + start);
  return {ld32(e), std::string_view(k, klen), std::string_view(k + klen, vlen)};
}
inline BranchElem branchElement(PageRef p, int i) {
  uint64_t pos = pageHeaderSize + uint64_t(branchPageElementSize) * uint64_t(i);
  if (i < 0 || pos + branchPageElementSize > p.len) [[unlikely]]
    elementOutsideRun(p, i);
  const uint8_t* e = p.data + pos;
  uint64_t koff = ld32(e), klen = ld32(e + 4);
  uint64_t start = pos + koff;
  if (start + klen > p.len) [[unlikely]]
    elementOutsideRun(p, i);
  return {std::string_view(reinterpret_cast<const char*>(p.data + start), klen), ld64(e + 8)};
}
// The key of element i of a branch or leaf page.
std::string_view elementKey(PageRef p, int i);

}  // namespace kv

namespace kv {

// Runs f; a consistency failure inside it marks tx failed and comes back as an error.
template <class F>
Status guardStatus(TxImpl* tx, F&& f) {
  try {
    return f();
  } catch (const Fatal& e) {
    tx->fail(e.msg);
    return Status::Corruption(e.msg);
  }
}

// Runs f; a consistency failure inside it marks tx failed and gives fallback.
template <class R, class F>
R guardValue(TxImpl* tx, R fallback, F&& f) {
  try {
    return f();
  } catch (const Fatal& e) {
    tx->fail(e.msg);
    return fallback;
  }
}

std::string hexBytes(std::string_view s);

}  // namespace kv

}  // namespace zentrova
