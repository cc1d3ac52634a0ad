#pragma once
// The element list of a node, in key order. Kept behind this small interface so that the
// representation can favour large transactions (many inserts into one node before commit).

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "storage/kv/Page.h"

namespace kv {

struct inode {
  uint32_t flags = 0;
  kv::pgid pgid = 0;
  std::string_view key;
  std::string_view value;
};

// Byte-wise comparison, a proper prefix sorting first.
inline int compareKeys(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}


class InodeList {
 public:
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  inode& operator[](size_t i) { return v_[i]; }
  const inode& operator[](size_t i) const { return v_[i]; }
  // Index of the first element whose key is not less than k.
  size_t lowerBound(std::string_view k) const {
    size_t lo = 0, hi = v_.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (compareKeys(v_[mid].key, k) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  void insert(size_t i, const inode& e) { v_.insert(v_.begin() + long(i), e); }
  void erase(size_t i) { v_.erase(v_.begin() + long(i)); }
  void push_back(const inode& e) { v_.push_back(e); }
  void append(const InodeList& o) { v_.insert(v_.end(), o.v_.begin(), o.v_.end()); }
  // Moves elements [i, size) into a new list.
  InodeList splitOff(size_t i) {
    InodeList t;
    t.v_.assign(v_.begin() + long(i), v_.end());
    v_.resize(i);
    return t;
  }
  void clear() { v_.clear(); }
  void reserve(size_t n) { v_.reserve(n); }
  template <class F>
  void each(F&& f) {
    for (auto& e : v_) f(e);
  }
  template <class F>
  void each(F&& f) const {
    for (const auto& e : v_) f(e);
  }

 private:
  std::vector<inode> v_;
};

}  // namespace kv
