#pragma once
// Internal to this folder (the engine); storage/kv/DB.h is its interface.
// The engine's on-disk format: page header, page kinds, branch and leaf elements, bucket
// header, meta record and the free list. Every integer is little-endian at a fixed offset;
// pages are read in place, so all access goes through the load/store helpers below.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "app/Status.h"
#include "storage/kv/DB.h"

namespace zentrova::kv {

inline constexpr int pageHeaderSize = 16;
inline constexpr int branchPageElementSize = 16;
inline constexpr int leafPageElementSize = 16;
inline constexpr int pageElementSize = 16;
inline constexpr int bucketHeaderSize = 16;
inline constexpr int metaSize = 64;
inline constexpr int minPageSize = 1024;
inline constexpr int maxPageSize = 65536;
inline constexpr int maxKeySize = 32768;
inline constexpr int64_t maxValueSize = 2147483646;
inline constexpr int64_t maxAllocSize = 2147483646;
inline constexpr int64_t maxMapSize = 281474976710655LL;
inline constexpr int64_t maxMmapStep = 1LL << 30;
inline constexpr uint32_t magic = 0xED0CDAED;
inline constexpr uint32_t version = 2;

inline constexpr uint16_t branchPageFlag = 0x01;
inline constexpr uint16_t leafPageFlag = 0x02;
inline constexpr uint16_t metaPageFlag = 0x04;
inline constexpr uint16_t freelistPageFlag = 0x10;
inline constexpr uint32_t bucketLeafFlag = 0x01;

// A consistency failure: thrown inside the engine, caught at its public boundary, where it
// ends the operation and marks the transaction failed. Never leaves the engine.
struct Fatal {
  std::string msg;
};
[[noreturn]] void raise(std::string msg);
// "assertion failed: " + text.
[[noreturn]] void assertFail(std::string_view text);

inline uint16_t ld16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t ld32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t ld64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void st16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void st32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void st64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file format is little-endian");

// Page header fields at the start of a page buffer.
inline PageId pageId(const uint8_t* p) { return ld64(p); }
inline uint16_t pageFlags(const uint8_t* p) { return ld16(p + 8); }
inline uint16_t pageCount(const uint8_t* p) { return ld16(p + 10); }
inline uint32_t pageOverflow(const uint8_t* p) { return ld32(p + 12); }
inline void setPageId(uint8_t* p, PageId v) { st64(p, v); }
inline void setPageFlags(uint8_t* p, uint16_t v) { st16(p + 8, v); }
inline void setPageCount(uint8_t* p, uint16_t v) { st16(p + 10, v); }
inline void setPageOverflow(uint8_t* p, uint32_t v) { st32(p + 12, v); }

// "branch", "leaf", "meta", "freelist" or "unknown<xx>".
std::string pageTyp(uint16_t flags);

// Bucket header: root page id (0 = inline) and sequence.
struct BucketHeader {
  PageId root = 0;
  uint64_t sequence = 0;
};

// The 64-byte meta record at page offset 16 of pages 0 and 1.
struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  kv::BucketHeader root;
  kv::PageId freelist = 0;
  kv::PageId pgid = 0;
  kv::TxId txid = 0;
  uint64_t checksum = 0;

  static Meta load(const uint8_t* rec);
  void store(uint8_t* rec) const;
  uint64_t sum64() const;
  Status validate() const;
  // Fills a zeroed page buffer as this meta's page (id txid & 1, fresh checksum).
  void write(uint8_t* page) const;
  void copy(Meta* dest) const { *dest = *this; }
};

uint64_t fnv1a64(const uint8_t* p, size_t n);

using PageIds = std::vector<PageId>;
// The ascending union of a and b, duplicates kept.
PageIds merge(const PageIds& a, const PageIds& b);
void mergepgids(PageIds& dst, const PageIds& a, const PageIds& b);

// The in-memory free list: free ids ready for allocation and ids freed by writable
// transactions that wait until no older reader can see them. Changed only by the open and
// by the single writable transaction.
struct FreeList {
  PageIds ids;
  std::map<TxId, PageIds> pending;
  std::unordered_set<PageId> cache;

  int count() const { return free_count() + pending_count(); }
  int free_count() const { return int(ids.size()); }
  int pending_count() const;
  int64_t size() const;
  PageId allocate(int n);
  // Makes the run [id, id+overflow] pending under t.
  void free(TxId t, PageId id, uint32_t overflow);
  void release(TxId t);
  void rollback(TxId t);
  bool freed(PageId id) const { return cache.count(id) != 0; }
  // Loads ids from a free-list page run of len bytes; fails fatally when it does not fit.
  void read(const uint8_t* page, size_t len);
  // Writes ids and every pending id into a buffer sized by size().
  void write(uint8_t* page) const;
  void reload(const uint8_t* page, size_t len);
  void reindex();
  void copyall(PageIds& dst) const;
};

}  // namespace zentrova::kv
