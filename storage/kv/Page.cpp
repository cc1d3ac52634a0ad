/*
 * Converts metas and freelists between page bytes and memory, and tracks which pages may be
 * reused. A freed page id waits in pending under its transaction until release merges it into the
 * sorted ids, where allocate looks for runs; rollback drops it instead. cache holds the ids of
 * both groups so that a double free is caught, and a change to either group must keep it in step.
 * Failed checks throw Fatal, except in Meta::validate, which returns a Status.
 */
#include "storage/kv/Page.h"

#include <algorithm>

namespace zentrova::kv {

void raise(std::string msg) { throw Fatal{std::move(msg)}; }
void assertFail(std::string_view text) { throw Fatal{"assertion failed: " + std::string(text)}; }

// The first matching bit decides, so flags with several bits set still give one name.
std::string pageTyp(uint16_t flags) {
  if (flags & branchPageFlag) return "branch";
  if (flags & leafPageFlag) return "leaf";
  if (flags & metaPageFlag) return "meta";
  if (flags & freelistPageFlag) return "freelist";
  return fmt::format("unknown<{:02x}>", flags);
}

uint64_t fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

Meta Meta::load(const uint8_t* r) {
  Meta m;
  m.magic = ld32(r);
  m.version = ld32(r + 4);
  m.pageSize = ld32(r + 8);
  m.flags = ld32(r + 12);
  m.root.root = ld64(r + 16);
  m.root.sequence = ld64(r + 24);
  m.freelist = ld64(r + 32);
  m.pgid = ld64(r + 40);
  m.txid = ld64(r + 48);
  m.checksum = ld64(r + 56);
  return m;
}

void Meta::store(uint8_t* r) const {
  st32(r, magic);
  st32(r + 4, version);
  st32(r + 8, pageSize);
  st32(r + 12, flags);
  st64(r + 16, root.root);
  st64(r + 24, root.sequence);
  st64(r + 32, freelist);
  st64(r + 40, pgid);
  st64(r + 48, txid);
  st64(r + 56, checksum);
}

// Hashes the 56 bytes that store puts before the checksum, so the result does not depend on the
// checksum field. A field added to the layout must move this bound too.
uint64_t Meta::sum64() const {
  uint8_t r[metaSize];
  store(r);
  return fnv1a64(r, 56);
}

Status Meta::validate() const {
  if (magic != kv::magic) return Status::Corruption("invalid database");
  if (version != kv::version) return Status::Corruption("version mismatch");
  if (checksum != 0 && checksum != sum64()) return Status::Corruption("checksum error");
  return Status::OK();
}

void Meta::write(uint8_t* page) const {
  if (root.root >= pgid)
    raise(fmt::format("root bucket pgid ({}) above high water mark ({})", root.root, pgid));
  if (freelist >= pgid) raise(fmt::format("freelist pgid ({}) above high water mark ({})", freelist, pgid));
  // The transaction id's parity picks the page: txid 7 goes to page 1, txid 8 to page 0, so the
  // previous transaction's meta is not overwritten.
  setPageId(page, txid & 1);
  setPageFlags(page, pageFlags(page) | metaPageFlag);
  // The checksum is set on a copy, after the range checks; this object keeps its old one.
  Meta m = *this;
  m.checksum = m.sum64();
  m.store(page + pageHeaderSize);
}

PageIds merge(const PageIds& a, const PageIds& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  PageIds d(a.size() + b.size());
  mergepgids(d, a, b);
  return d;
}

void mergepgids(PageIds& dst, const PageIds& a, const PageIds& b) {
  if (dst.size() < a.size() + b.size())
    raise(fmt::format("mergepgids bad len {} < {} + {}", dst.size(), a.size(), b.size()));
  if (a.empty()) {
    std::copy(b.begin(), b.end(), dst.begin());
    return;
  }
  if (b.empty()) {
    std::copy(a.begin(), a.end(), dst.begin());
    return;
  }
  // A stable two-way merge: at equal ids the lead list's run comes first, as the
  // lead/follower description gives.
  const PageIds* lead = &a;
  const PageIds* follow = &b;
  // The lead must start with the smaller id. After each swap the new lead's next id is below the
  // other's, so every round makes progress. With a = 3 5 9 and b = 4 5: 3 from a, 4 5 from b, then
  // the rest of a, 5 9.
  if (b[0] < a[0]) std::swap(lead, follow);
  size_t li = 0, fi = 0, out = 0;
  while (true) {
    size_t n = li;
    while (n < lead->size() && (*lead)[n] <= (*follow)[fi]) n++;
    for (size_t k = li; k < n; k++) dst[out++] = (*lead)[k];
    if (n == lead->size()) break;
    std::swap(lead, follow);
    li = fi;
    fi = n;
  }
  for (size_t k = fi; k < follow->size(); k++) dst[out++] = (*follow)[k];
}

int FreeList::pending_count() const {
  size_t n = 0;
  for (const auto& [t, l] : pending) n += l.size();
  return int(n);
}

int64_t FreeList::size() const {
  int64_t n = count();
  if (n >= 0xFFFF) n++;  // the first slot holds the count
  return pageHeaderSize + 8 * n;
}

// Takes the lowest run of n consecutive ids, or returns 0 when there is none; 0 is never a valid
// result, as ids up to 1 raise. With ids 3 4 6 7 8 and n = 3, the gap restarts the run at 6, and
// at 8 the length is 3, so 6 is returned and 3 4 stay.
PageId FreeList::allocate(int n) {
  if (ids.empty()) return 0;
  PageId initial = 0, previd = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    PageId id = ids[i];
    if (id <= 1) raise(fmt::format("invalid page allocation: {}", id));
    if (previd == 0 || id - previd != 1) initial = id;
    if (id - initial + 1 == PageId(n)) {
      size_t start = i + 1 - size_t(n);
      ids.erase(ids.begin() + long(start), ids.begin() + long(i) + 1);
      // Without this, freeing these pages again later would raise as a double free.
      for (int k = 0; k < n; k++) cache.erase(initial + PageId(k));
      return initial;
    }
    previd = id;
  }
  return 0;
}

void FreeList::free(TxId t, PageId id, uint32_t overflow) {
  if (id <= 1) raise(fmt::format("cannot free page 0 or 1: {}", id));
  auto& l = pending[t];
  // The range includes both ends: id 10 with overflow 2 frees 10, 11 and 12.
  for (PageId i = id; i <= id + overflow; i++) {
    if (cache.count(i)) raise(fmt::format("page {} already freed", i));
    l.push_back(i);
    cache.insert(i);
  }
}

// cache needs no change, since the ids only move from pending to ids.
void FreeList::release(TxId t) {
  PageIds m;
  for (auto it = pending.begin(); it != pending.end() && it->first <= t;) {
    m.insert(m.end(), it->second.begin(), it->second.end());
    it = pending.erase(it);
  }
  std::sort(m.begin(), m.end());
  ids = merge(ids, m);
}

// Pages the transaction had allocated are not put back into ids here.
void FreeList::rollback(TxId t) {
  auto it = pending.find(t);
  if (it == pending.end()) return;
  for (PageId id : it->second) cache.erase(id);
  pending.erase(it);
}

void FreeList::read(const uint8_t* p, size_t len) {
  if (len < size_t(pageHeaderSize)) raise("freelist page out of bounds");
  size_t idx = 0;
  uint64_t n = pageCount(p);
  if (n == 0xFFFF) {
    if (len < size_t(pageHeaderSize) + 8) raise("freelist page out of bounds");
    idx = 1;
    n = ld64(p + pageHeaderSize);
  }
  // The division comes first so that a huge count cannot overflow the multiplication after it.
  if (n > (len - pageHeaderSize) / 8 || (n + idx) * 8 > len - pageHeaderSize)
    raise(fmt::format("freelist count {} past its page run", n));
  ids.clear();
  ids.reserve(n);
  const uint8_t* q = p + pageHeaderSize + idx * 8;
  for (uint64_t i = 0; i < n; i++) ids.push_back(ld64(q + 8 * i));
  std::sort(ids.begin(), ids.end());
  reindex();
}

void FreeList::write(uint8_t* p) const {
  setPageFlags(p, pageFlags(p) | freelistPageFlag);
  size_t n = size_t(count());
  if (n == 0) {
    setPageCount(p, 0);
  } else if (n < 0xFFFF) {
    setPageCount(p, uint16_t(n));
    PageIds all;
    copyall(all);
    for (size_t i = 0; i < n; i++) st64(p + pageHeaderSize + 8 * i, all[i]);
  } else {
    // A count of exactly 65535 also takes this form, because that value in the header is the
    // marker read looks for.
    setPageCount(p, 0xFFFF);
    st64(p + pageHeaderSize, n);
    PageIds all;
    copyall(all);
    for (size_t i = 0; i < n; i++) st64(p + pageHeaderSize + 8 + 8 * i, all[i]);
  }
}

// write stores pending ids along with the free ones, so those still pending here must be taken out
// again, or allocate could hand them out before their release.
void FreeList::reload(const uint8_t* p, size_t len) {
  read(p, len);
  std::unordered_set<PageId> pcache;
  for (const auto& [t, l] : pending)
    for (PageId id : l) pcache.insert(id);
  PageIds a;
  for (PageId id : ids)
    if (!pcache.count(id)) a.push_back(id);
  ids = std::move(a);
  reindex();
}

void FreeList::reindex() {
  cache.clear();
  cache.reserve(ids.size());
  for (PageId id : ids) cache.insert(id);
  for (const auto& [t, l] : pending)
    for (PageId id : l) cache.insert(id);
}

void FreeList::copyall(PageIds& dst) const {
  PageIds m;
  m.reserve(size_t(pending_count()));
  for (const auto& [t, l] : pending) m.insert(m.end(), l.begin(), l.end());
  // Each transaction's list is in order of freeing, while mergepgids needs sorted input.
  std::sort(m.begin(), m.end());
  dst.assign(ids.size() + m.size(), 0);
  mergepgids(dst, ids, m);
}

}  // namespace zentrova::kv
