#pragma once
// Internal to this folder (the engine); storage/kv/DB.h is its interface.
// The element list of a node, in key order. Kept behind this small interface so that the
// representation can favour large transactions (many inserts into one node before commit).

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "storage/kv/Page.h"
#include "storage/kv/Prefault.h"

namespace zentrova::kv {

struct Inode {
  uint32_t flags = 0;
  kv::PageId pgid = 0;
  std::string_view key;
  std::string_view value;
  // The key's first 8 bytes as a big-endian word (zero-padded), set by InodeList: a search
  // orders most elements by it without reading the key's bytes from elsewhere in memory.
  uint64_t head = 0;
};

inline uint64_t keyHead(std::string_view k) {
  uint64_t w = 0;
  if (!k.empty()) std::memcpy(&w, k.data(), k.size() < 8 ? k.size() : 8);
  return __builtin_bswap64(w);
}

// Byte-wise comparison, a proper prefix sorting first. Eight bytes at a time, read as
// big-endian words so that word order is byte order: keys are short and a call to memcmp
// per step of a search costs more than the compare.
inline int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, pa + i, 8);
    std::memcpy(&y, pb + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; i++)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// compareKeys(e.key, k) where head is keyHead(k). Heads order keys as the bytes do: they
// differ first at a byte both keys have, or where the shorter key's zero padding meets a
// nonzero byte of the longer one; equal heads fall back to the bytes.
inline int compareHead(const Inode& e, uint64_t head, std::string_view k) {
  if (e.head != head) return e.head < head ? -1 : 1;
  return compareKeys(e.key, k);
}


// Elements sit in chunks of at most kMaxChunk, with a Fenwick tree of chunk sizes for
// index lookups: a node that receives many random inserts before its commit costs
// O(chunk + log n) per insert instead of moving every later element.
class InodeList {
 public:
  static constexpr size_t kMaxChunk = 256;

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Mutable access for every field but the key's bytes: a key may only be replaced by an
  // equal copy (set() replaces an element with another key).
  Inode& operator[](size_t i) {
    size_t off;
    size_t ch = locate(i, &off);
    return c_[ch][off];
  }
  const Inode& operator[](size_t i) const {
    size_t off;
    size_t ch = locate(i, &off);
    return c_[ch][off];
  }
  // Index of the first element whose key is not less than k. Leaves the position cache on
  // the chunk found, so that reading its neighbours next costs no index walk.
  size_t lowerBound(std::string_view k) const {
    const uint64_t h = keyHead(k);
    if (dirty_) rebuild();
    // Past the last key: keys that come in order (a bulk load) skip the search.
    if (!c_.empty() && (last_.back() != h ? last_.back() < h : compareKeys(c_.back().back().key, k) < 0)) return n_;
    size_t lo = 0, hi = c_.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      // last_ first: it is small and stays in cache, where the chunks' elements do not.
      if (last_[mid] != h ? last_[mid] < h : compareKeys(c_[mid].back().key, k) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == c_.size()) return n_;
    const std::vector<Inode>& v = c_[lo];
    size_t a = 0, b = v.size();
    while (a < b) {
      size_t mid = (a + b) / 2;
      if (compareHead(v[mid], h, k) < 0)
        a = mid + 1;
      else
        b = mid;
    }
    size_t start = prefix(lo);
    cacheValid_ = true;
    cacheCh_ = lo;
    cacheStart_ = start;
    return start + a;
  }
  // Replaces element i.
  void set(size_t i, const Inode& e) {
    size_t off;
    size_t ch = locate(i, &off);
    Inode& d = c_[ch][off];
    d = e;
    d.head = keyHead(e.key);
    if (!dirty_) last_[ch] = c_[ch].back().head;
  }
  void insert(size_t i, Inode e) {
    e.head = keyHead(e.key);
    if (n_ == 0) {
      c_.clear();
      c_.emplace_back();
      c_.back().reserve(kMaxChunk / 4);
      c_.back().push_back(e);
      n_ = 1;
      touch(true);
      return;
    }
    size_t ch, off;
    if (i >= n_ && c_.back().size() >= kMaxChunk) {
      // Keys that come in order fill whole chunks: a split would leave every chunk half full,
      // and the next chunk will be full too, so it is made at its full size at once.
      push_back(e, kMaxChunk);
      return;
    }
    if (i >= n_) {
      ch = c_.size() - 1;
      off = c_[ch].size();
    } else {
      ch = locate(i, &off);
    }
    std::vector<Inode>& v = c_[ch];
    v.insert(v.begin() + long(off), e);
    n_++;
    if (v.size() > kMaxChunk) {
      std::vector<Inode> tail(v.begin() + long(v.size() / 2), v.end());
      v.resize(v.size() / 2);
      const uint64_t tailLast = tail.back().head;
      const uint64_t keptLast = v.back().head;
      c_.insert(c_.begin() + long(ch) + 1, std::move(tail));
      if (dirty_) {
        touch(true);
      } else {
        last_[ch] = keptLast;
        last_.insert(last_.begin() + long(ch) + 1, tailLast);
        recount();
        touch(false);
      }
    } else {
      fwAdd(ch, 1);
      touch(false);
      if (!dirty_) last_[ch] = v.back().head;
    }
  }
  void erase(size_t i) {
    size_t off;
    size_t ch = locate(i, &off);
    std::vector<Inode>& v = c_[ch];
    v.erase(v.begin() + long(off));
    n_--;
    if (v.empty()) {
      c_.erase(c_.begin() + long(ch));
      if (dirty_ || c_.empty()) {
        touch(true);
      } else {
        last_.erase(last_.begin() + long(ch));
        recount();
        touch(false);
      }
    } else {
      fwAdd(ch, -1);
      touch(false);
      if (!dirty_) last_[ch] = v.back().head;
    }
  }
  // capacity: room made for a new chunk.
  void push_back(Inode e, size_t capacity = 16) {
    e.head = keyHead(e.key);
    if (c_.empty() || c_.back().size() >= kMaxChunk) {
      c_.emplace_back();
      c_.back().reserve(capacity);
      if (capacity >= kMaxChunk) prefault(c_.back().data(), capacity * sizeof(Inode));
      c_.back().push_back(e);
      n_++;
      // A chunk added at the end extends the index in O(log n) instead of rebuilding it.
      if (dirty_ || c_.size() == 1) {
        touch(true);
      } else {
        appendChunkIndex();
        touch(false);
      }
      return;
    } else {
      fwAdd(c_.size() - 1, 1);
      touch(false);
    }
    c_.back().push_back(e);
    n_++;
    if (!dirty_) last_.back() = e.head;
  }
  void append(const InodeList& o) {
    o.each([&](const Inode& e) { push_back(e); });
  }
  void clear() {
    c_.clear();
    n_ = 0;
    touch(true);
  }
  // Replaces the list by n elements in key order, make(i, e) filling all but the head of
  // element i: a node read from its page is built without growing its chunks step by step.
  template <class F>
  void assign(size_t n, F&& make) {
    std::vector<std::vector<Inode>> c;  // taken only whole: make may throw on a damaged page
    c.reserve((n + kMaxChunk - 1) / kMaxChunk);
    for (size_t start = 0; start < n; start += kMaxChunk) {
      const size_t m = n - start < kMaxChunk ? n - start : kMaxChunk;
      std::vector<Inode>& v = c.emplace_back(m);
      for (size_t j = 0; j < m; j++) {
        make(start + j, v[j]);
        v[j].head = keyHead(v[j].key);
      }
    }
    c_.swap(c);
    n_ = n;
    touch(true);
  }
  template <class F>
  void each(F&& f) {
    for (auto& v : c_)
      for (auto& e : v) f(e);
  }
  template <class F>
  void each(F&& f) const {
    for (const auto& v : c_)
      for (const auto& e : v) f(e);
  }
  // Whether f holds for every element, asked in order until it first does not.
  template <class F>
  bool every(F&& f) const {
    for (const auto& v : c_)
      for (const auto& e : v)
        if (!f(e)) return false;
    return true;
  }
  // f on the elements [begin, end) in order.
  template <class F>
  void eachIn(size_t begin, size_t end, F&& f) const {
    if (begin >= end) return;
    size_t off;
    size_t ch = locate(begin, &off);
    for (size_t left = end - begin; left > 0 && ch < c_.size(); ch++, off = 0) {
      const std::vector<Inode>& v = c_[ch];
      for (; off < v.size() && left > 0; off++, left--) f(v[off]);
    }
  }
  // The same, calling pre on each element `ahead` places before f reaches it, past end as well
  // up to the end of the list (for prefetching what f will read).
  template <class Pre, class F>
  void eachIn(size_t begin, size_t end, size_t ahead, Pre&& pre, F&& f) const {
    if (begin >= end) return;
    size_t off;
    size_t ch = locate(begin, &off);
    const size_t nch = c_.size();
    size_t lch = ch;
    const Inode* lp = c_[ch].data() + off;
    const Inode* le = c_[ch].data() + c_[ch].size();
    auto lead = [&] {
      if (lp == le) {
        if (lch + 1 >= nch) return;
        lch++;
        lp = c_[lch].data();
        le = lp + c_[lch].size();
      }
      pre(*lp++);
    };
    for (size_t k = 0; k < ahead; k++) lead();
    for (size_t left = end - begin; left > 0 && ch < c_.size(); ch++, off = 0) {
      const std::vector<Inode>& v = c_[ch];
      for (; off < v.size() && left > 0; off++, left--) {
        lead();
        f(v[off]);
      }
    }
  }
  // Keeps the first n elements.
  void truncate(size_t n) {
    if (n >= n_) return;
    size_t off;
    size_t ch = locate(n, &off);
    c_[ch].resize(off);
    c_.resize(off == 0 ? ch : ch + 1);
    n_ = n;
    touch(true);
  }

 private:
  void touch(bool structural) {
    if (structural) dirty_ = true;
    cacheValid_ = false;
  }
  void rebuild() const {
    last_.resize(c_.size());
    for (size_t j = 0; j < c_.size(); j++) last_[j] = c_[j].back().head;
    recount();
    dirty_ = false;
  }
  // The chunk index from the chunk sizes alone, with last_ already current: a chunk added or
  // removed in the middle shifts every later entry, and reading the sizes from the chunk list
  // costs a fraction of reading every chunk's last element (a cache miss each).
  void recount() const {
    fw_.assign(c_.size() + 1, 0);
    for (size_t j = 1; j <= c_.size(); j++) {
      fw_[j] += c_[j - 1].size();
      size_t up = j + (j & (~j + 1));
      if (up <= c_.size()) fw_[up] += fw_[j];
    }
    step_ = 1;
    while (step_ * 2 <= c_.size()) step_ *= 2;
  }
  // The index entries of the chunk just added at the end; the index of the others is current.
  void appendChunkIndex() {
    const size_t j = c_.size();
    const size_t low = j & (~j + 1);
    // Entry j covers chunks (j - low, j]: the new one and the low - 1 before it.
    size_t sum = c_.back().size();
    if (low > 1) sum += prefix(j - 1) - prefix(j - low);
    fw_.push_back(sum);
    last_.push_back(c_.back().back().head);
    while (step_ * 2 <= c_.size()) step_ *= 2;
  }
  void fwAdd(size_t ch, long d) {
    if (dirty_) return;
    for (size_t j = ch + 1; j < fw_.size(); j += j & (~j + 1)) fw_[j] = size_t(long(fw_[j]) + d);
  }
  // Sum of the sizes of chunks [0, ch).
  size_t prefix(size_t ch) const {
    if (dirty_) rebuild();
    size_t s = 0;
    for (size_t j = ch; j > 0; j -= j & (~j + 1)) s += fw_[j];
    return s;
  }
  // Inline where the cache holds i's chunk (the common case: neighbours of the element found
  // last), out of line where the index is walked.
  size_t locate(size_t i, size_t* off) const {
    if (cacheValid_ && i - cacheStart_ < c_[cacheCh_].size()) {
      *off = i - cacheStart_;
      return cacheCh_;
    }
    return locateWalk(i, off);
  }
  [[gnu::noinline]] size_t locateWalk(size_t i, size_t* off) const {
    if (dirty_) rebuild();
    size_t pos = 0, rem = i;
    for (size_t st = step_; st > 0; st >>= 1) {
      if (pos + st < fw_.size() && fw_[pos + st] <= rem) {
        pos += st;
        rem -= fw_[pos];
      }
    }
    cacheValid_ = true;
    cacheCh_ = pos;
    cacheStart_ = i - rem;
    *off = rem;
    return pos;
  }

  std::vector<std::vector<Inode>> c_;
  size_t n_ = 0;
  mutable std::vector<size_t> fw_;
  // The head of every chunk's last element; rebuilt with fw_, kept up by every change.
  mutable std::vector<uint64_t> last_;
  mutable size_t step_ = 0;
  mutable bool dirty_ = true;
  mutable bool cacheValid_ = false;
  mutable size_t cacheCh_ = 0, cacheStart_ = 0;
};

}  // namespace zentrova::kv
