// The on-disk format: golden bytes built from the format tables, the choice of meta page,
// the free list and its page.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "storage/kv/DB.h"
#include "storage/kv/Page.h"
#include "tests/storage/kv/FormatImage.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/TempDir.h"

namespace zentrova {

using kvimg::Bytes;

namespace {

// Checks the byte layout in both directions. Some tests let kv::DB write a file and compare it
// with an image built by the kvimg helpers; others build an image, sound or damaged, and see which
// meta page or which error Open comes up with. The rest drive FreeList, Meta and the page helpers
// on plain buffers, with no database behind them. P is the system's page size, while the fixed
// 32768-byte sizes equal eight pages only when P is 4096.
const uint32_t P = uint32_t(::sysconf(_SC_PAGESIZE));

// The expected first four pages of a fresh database: metas with txid 0 or 1 on pages 0 and 1, an
// empty free list on 2, an empty root leaf on 3. Only the page size and page 1's txid are set
// here; the rest relies on the defaults of kvimg::Meta, so changing those shifts the golden images
// built on this function.
Bytes newFile() {
  kvimg::Meta m0, m1;
  m0.pageSize = m1.pageSize = P;
  m1.txid = 1;
  return kvimg::fileOf(P, 4,
                       {{0, kvimg::metaPage(P, 0, m0)},
                        {1, kvimg::metaPage(P, 1, m1)},
                        {2, kvimg::freelistPage(P, 2, {})},
                        {3, kvimg::leafPage(P, 3, {})}});
}

TEST(KvFormat, NewFileIsFourPagesThenTheFirstMapSize) {
  TempDir dir;
  std::string path = dir.str() + "/a.db";
  auto db = kvtest::MustOpen(path);
  ASSERT_TRUE(db);
  Bytes f = kvtest::ReadFile(path);
  // This must stay an ASSERT ahead of the comparison: std::equal below gets no end for f and would
  // read past a shorter file.
  ASSERT_EQ(f.size(), 32768u);
  Bytes want = newFile();
  ASSERT_TRUE(std::equal(want.begin(), want.end(), f.begin()));
  // The last 16384 bytes come from growing the file to its first map size, so they hold nothing
  // yet.
  EXPECT_TRUE(std::all_of(f.begin() + long(want.size()), f.end(), [](uint8_t c) { return c == 0; }));
  // Page 0 starts with eight zero bytes, then 04 00, zeros up to 16, then ED DA 0C ED.
  const uint8_t head[20] = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xED, 0xDA, 0x0C, 0xED};
  EXPECT_TRUE(std::equal(head, head + 20, f.begin()));
  EXPECT_TRUE(db->Close().ok());
}

// Both halves make one commit on a new file, so txid becomes 2 and the meta lands on page 0 (2 %
// 2). The commit writes its pages from 4 upward and frees the old free list and root leaf, which
// is why 2 and 3 appear in the new free list.
TEST(KvFormat, SmallTreesHaveTheirGoldenBytes) {
  TempDir dir;
  {
    // An inline bucket: the whole nested tree lives in the root leaf's value.
    std::string path = dir.str() + "/inline.db";
    auto db = kvtest::MustOpen(path);
    ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                    auto [b, st] = tx.CreateBucket("BucketDefault");
                    if (!st.ok()) return st;
                    // Put in reverse order on purpose: the golden leaf lists a before b, so the
                    // stored order is by key and not by insertion.
                    if (Status s = b->Put("b", "22"); !s.ok()) return s;
                    return b->Put("a", "1");
                  }).ok());
    ASSERT_TRUE(db->Close().ok());
    Bytes want = newFile();
    want.resize(32768, 0);
    kvimg::Meta m;
    m.pageSize = P;
    m.txid = 2;
    // Root leaf on 4 and free list on 5 make 6 the first page never used, which is what pgid
    // holds. The regular bucket below needs one page more, so its numbers are 5, 6 and 7.
    m.root = 4;
    m.freelist = 5;
    m.pgid = 6;
    // Root page 0 marks the bucket as inline, with its elements following in the same value. A
    // bucket with its own page stores that page's id instead, as bucketValue(4, 0) does below. The
    // leading number of a leaf element is 1 for a nested bucket and 0 for a plain pair.
    std::string bv = kvimg::bucketValue(0, 0, {{0, "a", "1"}, {0, "b", "22"}});
    Bytes expect = kvimg::fileOf(P, 8,
                                 {{0, kvimg::metaPage(P, 0, m)},
                                  {4, kvimg::leafPage(P, 4, {{1, "BucketDefault", bv}})},
                                  {5, kvimg::freelistPage(P, 5, {2, 3})}});
    for (size_t i = P; i < 4 * P; i++) expect[i] = want[i];  // pages 1-3 as the new file left them
    EXPECT_EQ(kvtest::ReadFile(path), expect);
  }
  {
    // A bucket over a quarter page gets a leaf page of its own.
    std::string path = dir.str() + "/regular.db";
    auto db = kvtest::MustOpen(path);
    std::vector<kvimg::Leaf> elems;
    // Five values of 250 bytes come to 1250 bytes before any headers, over the 1024 that are a
    // quarter of a 4096-byte page.
    for (char c = 'a'; c <= 'e'; c++) elems.push_back({0, std::string(1, c), std::string(250, c)});
    ASSERT_TRUE(db->Update([&](kv::Tx& tx) {
                    auto [b, st] = tx.CreateBucket("BucketDefault");
                    if (!st.ok()) return st;
                    for (const auto& e : elems)
                      if (Status s = b->Put(e.key, e.value); !s.ok()) return s;
                    return Status::OK();
                  }).ok());
    ASSERT_TRUE(db->Close().ok());
    Bytes f = kvtest::ReadFile(path);
    ASSERT_EQ(f.size(), 32768u);
    kvimg::Meta m;
    m.pageSize = P;
    m.txid = 2;
    m.root = 5;
    m.freelist = 6;
    m.pgid = 7;
    auto page = [&](size_t id) { return Bytes(f.begin() + long(id * P), f.begin() + long((id + 1) * P)); };
    EXPECT_EQ(page(0), kvimg::metaPage(P, 0, m));
    // The bucket's leaf takes page 4 before the root leaf takes 5, because the root leaf has to
    // store the bucket's page id.
    EXPECT_EQ(page(4), kvimg::leafPage(P, 4, elems));
    EXPECT_EQ(page(5), kvimg::leafPage(P, 5, {{1, "BucketDefault", kvimg::bucketValue(4, 0)}}));
    EXPECT_EQ(page(6), kvimg::freelistPage(P, 6, {2, 3}));
  }
}

TEST(KvFormat, MetaChoiceOnTiesAndDamage) {
  TempDir dir;
  struct Case {
    const char* name;
    uint64_t tx0, tx1;
    bool damage1, zero0;
    uint64_t wantTx, wantSeq;
  };
  // wantSeq is 100 when page 0 must be chosen and 101 when page 1 must be. In the tie both txids
  // are 7, so only the sequence can tell the pages apart. In the third row page 1 is newer but its
  // checksum is wrong, so Open falls back to txid 7.
  const Case cases[] = {
      {"tie takes page 0", 7, 7, false, false, 7, 100},
      {"newer page 1 wins", 7, 8, false, false, 8, 101},
      {"newer page 1 damaged", 7, 8, true, false, 7, 100},
      {"zero checksum is accepted", 9, 8, false, true, 9, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvimg::Meta m0, m1;
    m0.pageSize = m1.pageSize = P;
    m0.txid = c.tx0;
    m1.txid = c.tx1;
    m0.sequence = 100;  // the root bucket's sequence tells which meta is current
    m1.sequence = 101;
    m1.damageChecksum = c.damage1;
    m0.zeroChecksum = c.zero0;
    Bytes f = kvimg::fileOf(P, 8,
                            {{0, kvimg::metaPage(P, 0, m0)},
                             {1, kvimg::metaPage(P, 1, m1)},
                             {2, kvimg::freelistPage(P, 2, {})},
                             {3, kvimg::leafPage(P, 3, {})}});
    std::string path = dir.str() + "/m.db";
    kvtest::WriteFile(path, f);
    auto db = kvtest::MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->View([&](kv::Tx& tx) {
                    EXPECT_EQ(tx.ID(), c.wantTx);
                    // A cursor made from the transaction itself walks the root bucket, so its
                    // Bucket() gives access to the sequence stored in the chosen meta.
                    EXPECT_EQ(tx.Cursor().Bucket()->Sequence(), c.wantSeq);
                    return Status::OK();
                  }).ok());
    EXPECT_TRUE(db->Close().ok());
  }
}

TEST(KvFormat, BadMetaAndPageSizeAreRefused) {
  TempDir dir;
  std::string path = dir.str() + "/bad.db";
  // Writes the image over the previous one, tries to open it and returns the message. A refused
  // Open must also leave the handle null.
  auto openErr = [&](const Bytes& f) {
    kvtest::WriteFile(path, f);
    std::unique_ptr<kv::DB> db;
    Status st = kv::DB::Open(path, 0644, nullptr, &db);
    EXPECT_FALSE(db);
    return st.message();
  };
  kvimg::Meta m;
  m.pageSize = P;
  Bytes good = kvimg::fileOf(P, 8, {{0, kvimg::metaPage(P, 0, m)}, {1, kvimg::metaPage(P, 1, m)},
                                    {2, kvimg::freelistPage(P, 2, {})}, {3, kvimg::leafPage(P, 3, {})}});
  Bytes f = good;
  // A meta starts after the 16-byte page header: magic at 16, version at 20, pgid at 56. Both
  // pages have to be spoiled, since one sound meta is enough to open the file. Here they fail
  // differently, and the expected message is the one for page 0.
  f[16] ^= 0xFF;           // magic of page 0
  f[P + 20] ^= 0xFF;       // version of page 1
  EXPECT_EQ(openErr(f), "invalid database");
  f = good;
  // The stored checksum is not recomputed, yet the version error is the one reported, because
  // validate looks at the version before the sum.
  f[20] = 3;  // version of page 0
  f[P + 20] = 3;
  EXPECT_EQ(openErr(f), "version mismatch");
  f = good;
  f[56] ^= 1;  // pgid of page 0, checksum now wrong
  f[P + 56] ^= 1;
  EXPECT_EQ(openErr(f), "checksum error");
  // Only page 0 is replaced. Page 1 still carries a sound meta with the right page size, and the
  // file is refused all the same.
  for (uint32_t ps : {512u, 3000u, 131072u}) {
    kvimg::Meta bad = m;
    bad.pageSize = ps;
    Bytes g = good;
    Bytes mp = kvimg::metaPage(P, 0, bad);
    std::copy(mp.begin(), mp.end(), g.begin());
    EXPECT_EQ(openErr(g), fmt::format("invalid page size: {}", ps));
  }
  // A valid-looking meta whose ids run past the file is damaged, not trusted.
  kvimg::Meta far = m;
  // Root 999 lies below pgid 1000, so the two agree with each other; only the file's length of
  // eight pages contradicts them.
  far.pgid = 1000;
  far.root = 999;
  Bytes g = kvimg::fileOf(P, 8, {{0, kvimg::metaPage(P, 0, far)}, {1, kvimg::metaPage(P, 1, far)},
                                 {2, kvimg::freelistPage(P, 2, {})}, {3, kvimg::leafPage(P, 3, {})}});
  EXPECT_EQ(openErr(g), "invalid database");
}

// A refused file is left as it was: nothing is written, nor is the file grown to the first map
// size, before one of its meta pages is found sound.
TEST(KvFormat, RefusedFilesAreLeftAsTheyWere) {
  TempDir dir;
  kvimg::Meta m;
  m.pageSize = P;
  // Four pages are less than the first map size of eight, so a file that Open had grown before
  // refusing it would show up in the size check below.
  auto fourPages = [&](const kvimg::Meta& meta) {
    return kvimg::fileOf(P, 4, {{0, kvimg::metaPage(P, 0, meta)}, {1, kvimg::metaPage(P, 1, meta)},
                                {2, kvimg::freelistPage(P, 2, {})}, {3, kvimg::leafPage(P, 3, {})}});
  };
  kvimg::Meta badSum = m;
  badSum.damageChecksum = true;
  kvimg::Meta far = m;
  far.pgid = 1000;
  far.root = 999;
  struct Case {
    const char* name;
    Bytes file;
    const char* err;
  };
  const std::string text = "not a database\n";
  // The sizes pick the check that fails: 15 bytes are stopped by the length test, while two or
  // three whole pages pass it and fail on the magic.
  const Case cases[] = {
      {"a few foreign bytes", Bytes(text.begin(), text.end()), "file size too small"},
      {"a foreign file of three pages", Bytes(size_t(3 * P), 'x'), "invalid database"},
      {"two zero pages", Bytes(size_t(2 * P), 0), "invalid database"},
      {"both meta checksums damaged", fourPages(badSum), "checksum error"},
      {"both metas past the file's end", fourPages(far), "invalid database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.str() + "/refused.db";
    kvtest::WriteFile(path, c.file);
    std::unique_ptr<kv::DB> db;
    EXPECT_EQ(kv::DB::Open(path, 0644, nullptr, &db).message(), c.err);
    EXPECT_FALSE(db);
    EXPECT_EQ(std::filesystem::file_size(path), c.file.size());
    EXPECT_TRUE(kvtest::ReadFile(path) == c.file);
  }
}

// Repairs one field at a time, so each message shows which check comes next: magic, then version,
// then checksum.
TEST(KvFormat, MetaValidateOrder) {
  kv::Meta m;
  m.magic = 1;
  m.version = 9;
  EXPECT_EQ(m.validate().message(), "invalid database");
  m.magic = kv::magic;
  EXPECT_EQ(m.validate().message(), "version mismatch");
  m.version = 2;
  m.pgid = 77;
  m.checksum = 0;  // accepted without computing the sum
  EXPECT_TRUE(m.validate().ok());
  m.checksum = 5;
  EXPECT_EQ(m.validate().message(), "checksum error");
  // The sum is taken while checksum still holds 5 and is valid once stored there, so the field
  // does not enter its own sum. Set the other fields before calling sum64.
  m.checksum = m.sum64();
  EXPECT_TRUE(m.validate().ok());
}

// The page header's count has 16 bits, and 0xFFFF is kept as a marker that the real count sits in
// the eight bytes after the header. From 65535 ids on, the ids therefore start at 24 instead of
// 16. 65534 is the last count stored directly, 65535 the first that needs the marker although it
// would fit.
TEST(KvFormat, FreelistPageAtTheCountBoundary) {
  for (size_t n : {size_t(65534), size_t(65535), size_t(70000)}) {
    SCOPED_TRACE(n);
    kv::FreeList fl;
    // Ids begin at 2, since 0 and 1 are the meta pages, and so end at n + 1.
    for (size_t i = 0; i < n; i++) fl.ids.push_back(kv::PageId(i + 2));
    fl.reindex();
    const int64_t want = n >= 65535 ? 24 + 8 * int64_t(n) : 16 + 8 * int64_t(n);
    ASSERT_EQ(fl.size(), want);
    // Always one page more than the whole ones: 65534 ids need exactly 524288 bytes, or 128 pages,
    // and still get 129. The overflow count set below leaves out the first page, so it is 128
    // there.
    size_t pages = size_t(want) / 4096 + 1;
    std::vector<uint8_t> buf(pages * 4096, 0);
    kv::setPageOverflow(buf.data(), uint32_t(pages - 1));
    fl.write(buf.data());
    Bytes expect = kvimg::freelistPage(4096, 0, fl.ids);
    EXPECT_EQ(buf, expect);
    if (n == 65534) {
      EXPECT_EQ(kv::pageCount(buf.data()), 65534);
    }
    if (n >= 65535) {
      EXPECT_EQ(kv::pageCount(buf.data()), 0xFFFF);
      EXPECT_EQ(kvimg::get64(buf, 16), n);
    }
    kv::FreeList back;
    back.read(buf.data(), buf.size());
    EXPECT_EQ(back.ids, fl.ids);
    EXPECT_EQ(back.ids.back(), kv::PageId(n + 1));
  }
}

TEST(KvFormat, FreelistPageRunTooShortIsRefused) {
  std::vector<uint8_t> buf(4096, 0);
  kv::setPageCount(buf.data(), 600);  // needs 16 + 4800 bytes
  kv::FreeList fl;
  EXPECT_THROW(fl.read(buf.data(), buf.size()), kv::Fatal);
  kv::setPageCount(buf.data(), 0xFFFF);
  // With the marker set, the count is read from here. Eight times 2^60 is 2^63, too large for
  // int64_t, so a length check done carelessly in signed arithmetic would overflow rather than
  // refuse the page.
  kv::st64(buf.data() + 16, 1ULL << 60);
  EXPECT_THROW(fl.read(buf.data(), buf.size()), kv::Fatal);
}

// Returns the message of the kv::Fatal that f throws, or an empty string if f returns normally, so
// comparing with a non-empty text also proves that it threw. Other exceptions pass through.
std::string fatalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const kv::Fatal& e) {
    return e.msg;
  }
  return "";
}

TEST(KvFormat, FreelistOperations) {
  kv::FreeList fl;
  fl.ids = {3, 4, 6, 7, 8, 9};
  fl.reindex();
  // allocate returns the first id of the lowest run long enough: 3, 4 is too short for three pages
  // and 5 is missing, so 6, 7, 8 is taken.
  EXPECT_EQ(fl.allocate(3), 6u);
  EXPECT_EQ(fl.ids, (kv::PageIds{3, 4, 9}));
  EXPECT_EQ(fl.allocate(2), 3u);
  EXPECT_EQ(fl.ids, (kv::PageIds{9}));
  EXPECT_FALSE(fl.freed(3));
  // Only page 9 is left. Zero means that no run fits, which cannot be confused with a page because
  // page 0 holds a meta.
  EXPECT_EQ(fl.allocate(2), 0u);
  kv::FreeList empty;
  EXPECT_EQ(empty.allocate(1), 0u);

  kv::FreeList f2;
  // The arguments are the txid, the first page and its overflow count, so two overflow pages put
  // 10, 11 and 12 in pending under transaction 100. They are not in ids yet, but freeing 11 again
  // is already caught.
  f2.free(100, 10, 2);
  EXPECT_EQ(f2.pending[100], (kv::PageIds{10, 11, 12}));
  EXPECT_EQ(fatalText([&] { f2.free(100, 11, 0); }), "page 11 already freed");
  EXPECT_EQ(fatalText([&] { f2.free(100, 1, 0); }), "cannot free page 0 or 1: 1");
  kv::FreeList bad;
  bad.ids = {1, 2};
  EXPECT_EQ(fatalText([&] { bad.allocate(1); }), "invalid page allocation: 1");

  kv::FreeList f3;
  f3.free(4, 20, 0);
  f3.free(5, 21, 0);
  f3.free(6, 22, 0);
  // Moves the pages freed by transactions up to and including 5 into ids; those of 6 stay pending.
  // count() covers both groups, hence 2 + 1 = 3.
  f3.release(5);
  EXPECT_EQ(f3.ids, (kv::PageIds{20, 21}));
  EXPECT_EQ(f3.pending.size(), 1u);
  EXPECT_EQ(f3.pending[6], (kv::PageIds{22}));
  EXPECT_EQ(f3.count(), 3);
  EXPECT_EQ(f3.free_count(), 2);
  EXPECT_EQ(f3.pending_count(), 1);

  // Rollback: the page allocated from ids comes back from the page, the freed one is gone.
  kv::FreeList f4;
  Bytes page = kvimg::freelistPage(4096, 2, {7, 8});
  f4.read(page.data(), page.size());
  EXPECT_EQ(f4.allocate(1), 7u);
  f4.free(9, 12, 0);
  // rollback comes first, to drop what transaction 9 had freed; reload then takes the free ids
  // from the page, which still lists 7. The page must be unchanged since the read for this to
  // restore the earlier state.
  f4.rollback(9);
  f4.reload(page.data(), page.size());
  EXPECT_TRUE(f4.freed(7));
  EXPECT_FALSE(f4.freed(12));
  EXPECT_EQ(f4.ids, (kv::PageIds{7, 8}));
}

TEST(KvFormat, MergeAndTyp) {
  // Both inputs are sorted, and an id found in both is kept twice, not folded into one.
  EXPECT_EQ(kv::merge({2, 5}, {5, 9}), (kv::PageIds{2, 5, 5, 9}));
  EXPECT_EQ(kv::merge({}, {1, 2}), (kv::PageIds{1, 2}));
  EXPECT_EQ(kv::merge({4, 8, 9}, {1, 5, 10}), (kv::PageIds{1, 4, 5, 8, 9, 10}));
  // mergepgids writes into a list the caller has already sized, so two slots for three ids are
  // refused.
  kv::PageIds small(2);
  EXPECT_EQ(fatalText([&] { kv::mergepgids(small, {1, 2}, {3}); }), "mergepgids bad len 2 < 2 + 1");
  // 0x03 has both the branch and the leaf bit set, and branch wins. An unknown flag is printed in
  // hexadecimal.
  EXPECT_EQ(kv::pageTyp(0x03), "branch");
  EXPECT_EQ(kv::pageTyp(0x02), "leaf");
  EXPECT_EQ(kv::pageTyp(0x04), "meta");
  EXPECT_EQ(kv::pageTyp(0x10), "freelist");
  EXPECT_EQ(kv::pageTyp(0x20), "unknown<20>");
}

// The mark is exclusive: pgid 4 means pages 0 to 3 exist, so a root equal to 4 is already refused,
// though the message says "above".
TEST(KvFormat, MetaWriteRefusesIdsAboveTheHighWaterMark) {
  kv::Meta m;
  m.magic = kv::magic;
  m.version = kv::version;
  m.pgid = 4;
  m.root.root = 4;
  m.freelist = 2;
  std::vector<uint8_t> buf(4096, 0);
  EXPECT_EQ(fatalText([&] { m.write(buf.data()); }), "root bucket pgid (4) above high water mark (4)");
  m.root.root = 3;
  m.freelist = 5;
  EXPECT_EQ(fatalText([&] { m.write(buf.data()); }), "freelist pgid (5) above high water mark (4)");
  m.freelist = 2;
  // An odd txid selects meta page 1 (3 % 2), and write puts that id into the page header itself.
  m.txid = 3;
  m.write(buf.data());
  EXPECT_EQ(kv::pageId(buf.data()), 1u);
  EXPECT_EQ(kv::pageFlags(buf.data()), 0x04);
  EXPECT_TRUE(kv::Meta::load(buf.data() + 16).validate().ok());
}

}  // namespace

}  // namespace zentrova
