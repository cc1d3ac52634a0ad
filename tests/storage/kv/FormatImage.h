/*
 * Plain functions that lay out database pages as little-endian byte vectors, each page starting
 * with a 16-byte header. The put helpers write at offsets into a buffer the caller has already
 * sized, and the page builders are made of them. A bucket value with root 0 carries a page image
 * from the leaf builder, and finished pages are placed by id into one file image. Nothing is kept
 * between calls, so equal inputs give equal bytes.
 */
#pragma once
// Builds database pages byte by byte from the file-format tables, with no engine code, so
// that golden comparisons check the engine against the format rather than against itself.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zentrova::kvimg {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t o, uint16_t v) {
  b[o] = uint8_t(v);
  b[o + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; i++) b[o + size_t(i)] = uint8_t(v >> (8 * i));
}
inline void put64(Bytes& b, size_t o, uint64_t v) {
  for (int i = 0; i < 8; i++) b[o + size_t(i)] = uint8_t(v >> (8 * i));
}
inline uint64_t get64(const Bytes& b, size_t o) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[o + size_t(i)];
  return v;
}

// 64-bit FNV-1a: the xor comes before the multiply, and swapping them would give different sums.
inline uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

inline void header(Bytes& b, size_t at, uint64_t id, uint16_t flags, uint16_t count, uint32_t overflow) {
  put64(b, at, id);
  put16(b, at + 8, flags);
  put16(b, at + 10, count);
  put32(b, at + 12, overflow);
}

struct Meta {
  uint32_t pageSize = 4096;
  uint64_t root = 3, sequence = 0, freelist = 2, pgid = 4, txid = 0;
  bool zeroChecksum = false;
  bool damageChecksum = false;
};

inline Bytes metaPage(uint32_t P, uint64_t id, const Meta& m) {
  Bytes b(P, 0);
  header(b, 0, id, 0x04, 0, 0);
  put32(b, 16, 0xED0CDAED);
  put32(b, 20, 2);
  put32(b, 24, m.pageSize);
  put32(b, 28, 0);
  put64(b, 32, m.root);
  put64(b, 40, m.sequence);
  put64(b, 48, m.freelist);
  put64(b, 56, m.pgid);
  put64(b, 64, m.txid);
  // The sum covers the 56 bytes at offsets 16 to 71, so it is taken after all those fields are
  // written and leaves out the page header and itself.
  uint64_t sum = m.zeroChecksum ? 0 : fnv(b.data() + 16, 56);
  if (m.damageChecksum) sum ^= 1;
  put64(b, 72, sum);
  return b;
}

inline Bytes freelistPage(uint32_t P, uint64_t id, const std::vector<uint64_t>& ids) {
  size_t n = ids.size();
  size_t bytes = 16 + 8 * n + (n >= 65535 ? 8 : 0);
  // An exact fit still gets a further page: with P 4096, 510 ids need 4096 bytes and give 2 pages,
  // so the header's overflow is 1.
  size_t pages = bytes / P + 1;
  Bytes b(pages * P, 0);
  header(b, 0, id, 0x10, n >= 65535 ? 0xFFFF : uint16_t(n), uint32_t(pages - 1));
  size_t at = 16;
  // The 16-bit count cannot hold this many, so it is 0xFFFF and the real count takes the first
  // 8-byte slot, moving the ids to offset 24.
  if (n >= 65535) {
    put64(b, 16, n);
    at = 24;
  }
  for (size_t i = 0; i < n; i++) put64(b, at + 8 * i, ids[i]);
  return b;
}

struct Leaf {
  uint32_t flags;
  std::string key, value;
};

// A leaf page, or (with P = 0) a leaf page image sized to its content.
inline Bytes leafPage(uint32_t P, uint64_t id, const std::vector<Leaf>& elems) {
  size_t need = 16;
  for (const auto& e : elems) need += 16 + e.key.size() + e.value.size();
  Bytes b(P ? P : need, 0);
  header(b, 0, id, 0x02, uint16_t(elems.size()), 0);
  size_t data = 16 + 16 * elems.size();
  for (size_t i = 0; i < elems.size(); i++) {
    size_t el = 16 + 16 * i;
    put32(b, el, elems[i].flags);
    // The offset counts from the element, not the page: a single element sits at 16 with its key
    // at 32, so it stores 16.
    put32(b, el + 4, uint32_t(data - el));
    put32(b, el + 8, uint32_t(elems[i].key.size()));
    put32(b, el + 12, uint32_t(elems[i].value.size()));
    for (char c : elems[i].key) b[data++] = uint8_t(c);
    for (char c : elems[i].value) b[data++] = uint8_t(c);
  }
  return b;
}

struct Branch {
  std::string key;
  uint64_t child;
};

inline Bytes branchPage(uint32_t P, uint64_t id, const std::vector<Branch>& elems) {
  Bytes b(P, 0);
  header(b, 0, id, 0x01, uint16_t(elems.size()), 0);
  size_t data = 16 + 16 * elems.size();
  for (size_t i = 0; i < elems.size(); i++) {
    size_t el = 16 + 16 * i;
    put32(b, el, uint32_t(data - el));
    put32(b, el + 4, uint32_t(elems[i].key.size()));
    put64(b, el + 8, elems[i].child);
    for (char c : elems[i].key) b[data++] = uint8_t(c);
  }
  return b;
}

// A nested bucket's value: the 16-byte header, then (inline) the leaf page image.
inline std::string bucketValue(uint64_t root, uint64_t sequence, const std::vector<Leaf>& inlineElems = {}) {
  Bytes h(16, 0);
  put64(h, 0, root);
  put64(h, 8, sequence);
  std::string v(h.begin(), h.end());
  // Root 0 marks an inline bucket; with any other root inlineElems is ignored.
  if (root == 0) {
    Bytes img = leafPage(0, 0, inlineElems);
    v.append(img.begin(), img.end());
  }
  return v;
}

// Concatenates pages into a file image of `pages` pages of P bytes.
inline Bytes fileOf(uint32_t P, size_t pages, const std::vector<std::pair<uint64_t, Bytes>>& content) {
  Bytes f(pages * P, 0);
  // A page longer than P runs on into the following ids, and a later entry overwrites an earlier
  // one.
  for (const auto& [id, page] : content)
    for (size_t i = 0; i < page.size(); i++) f[id * P + i] = page[i];
  return f;
}

}  // namespace zentrova::kvimg
