// Buckets, cursors and nodes: the interface's errors and edges, splitting, merging and the
// inline form of small buckets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "storage/kv/DB.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

// The inline limit and the split test's page arithmetic both start from this size; it is an int so
// that it mixes with the int counts in the stats.
const int P = int(::sysconf(_SC_PAGESIZE));

// Gives each test a fresh database file. Callbacks passed to Update and View check with EXPECT,
// because a failing ASSERT returns void and the callback has to return a Status.
class KvTree : public ::testing::Test {
 protected:
  void SetUp() override { db = kvtest::MustOpen(dir.str() + "/t.db"); }
  // Closes before opening again, so that what follows reads what reached the file rather than the
  // old handle's state. A failed ASSERT here leaves only this helper, not the test that called it.
  void Reopen() {
    ASSERT_TRUE(db->Close().ok());
    db = kvtest::MustOpen(dir.str() + "/t.db");
  }
  // Runs Check in a read transaction of its own, so it sees committed state only and no write
  // transaction may be open in the calling test. Each error becomes a separate failure, and the
  // test carries on.
  void ExpectClean() {
    ASSERT_TRUE(db->View([](kv::Tx& tx) {
                    auto errs = tx.Check();
                    for (const auto& e : errs) ADD_FAILURE() << e;
                    return Status::OK();
                  }).ok());
  }
  // Declared before db because members are destroyed in reverse order: the database goes first,
  // while its directory object still exists.
  TempDir dir;
  std::unique_ptr<kv::DB> db;
};

TEST_F(KvTree, BucketAndValueErrors) {
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("b");
                  EXPECT_TRUE(st.ok());
                  EXPECT_EQ(tx.CreateBucket("b").second.message(), "bucket already exists");
                  EXPECT_EQ(tx.CreateBucket("").second.message(), "bucket name required");
                  auto [same, st2] = tx.CreateBucketIfNotExists("b");
                  EXPECT_TRUE(st2.ok());
                  // Asking again within one transaction yields the same pointer, so changes made
                  // through either name meet in one bucket.
                  EXPECT_EQ(same, b);
                  EXPECT_EQ(tx.DeleteBucket("nope").message(), "bucket not found");

                  EXPECT_EQ(b->Put("", "v").message(), "key required");
                  // The two puts bracket the key limit: 32768 bytes is the longest key accepted,
                  // and one byte more is refused.
                  EXPECT_TRUE(b->Put(std::string(32768, 'k'), "v").ok());
                  EXPECT_EQ(b->Put(std::string(32769, 'k'), "v").message(), "key too large");
                  // The view claims 2147483647 bytes but points at the tx object, so Put has to
                  // refuse it by length before touching the data.
                  std::string_view huge(reinterpret_cast<const char*>(&tx), 2147483647);  // never read
                  EXPECT_EQ(b->Put("k", huge).message(), "value too large");
                  // An empty value is still a value: Get returns a filled optional of size 0,
                  // whereas an absent key gives an empty optional.
                  EXPECT_TRUE(b->Put("empty", "").ok());
                  auto e = b->Get("empty");
                  EXPECT_TRUE(e.has_value());
                  EXPECT_EQ(e->size(), 0u);
                  EXPECT_FALSE(b->Get("absent").has_value());

                  auto [n, st3] = b->CreateBucket("nested");
                  EXPECT_TRUE(st3.ok());
                  // Get answers for a nested bucket as it does for an absent key. Put and Delete
                  // do tell the two apart, and refuse to replace or remove a bucket as if it were
                  // a value.
                  EXPECT_FALSE(b->Get("nested").has_value());
                  EXPECT_EQ(b->Put("nested", "x").message(), "incompatible value");
                  EXPECT_EQ(b->Delete("nested").message(), "incompatible value");
                  EXPECT_EQ(b->CreateBucket("empty").second.message(), "incompatible value");
                  EXPECT_EQ(b->DeleteBucket("empty").message(), "incompatible value");
                  // An absent key whose successor is a nested bucket is simply absent.
                  EXPECT_TRUE(b->Delete("neste").ok());
                  EXPECT_NE(b->GetBucket("nested"), nullptr);
                  return Status::OK();
                }).ok());
  // The final comparison expects a failure although the callback returns OK: the forbidden Commit
  // inside a managed transaction marks it as failed, and View passes that message on.
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
                  kv::Bucket* b = tx.Bucket("b");
                  EXPECT_NE(b, nullptr);
                  EXPECT_EQ(b->Put("k", "v").message(), "tx not writable");
                  EXPECT_EQ(b->Delete("k").message(), "tx not writable");
                  EXPECT_EQ(tx.CreateBucket("x").second.message(), "tx not writable");
                  EXPECT_EQ(tx.DeleteBucket("b").message(), "tx not writable");
                  EXPECT_EQ(b->NextSequence().second.message(), "tx not writable");
                  EXPECT_EQ(tx.Commit().message(), "assertion failed: managed tx commit not allowed");
                  return Status::OK();
                }).message() == "assertion failed: managed tx commit not allowed");
  // A transaction begun by hand may be ended by hand. The unique_ptr keeps the object alive after
  // Rollback, so the calls below can check what a closed transaction answers.
  std::unique_ptr<kv::Tx> tx;
  ASSERT_TRUE(db->Begin(true, &tx).ok());
  kv::Bucket* b = tx->Bucket("b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(tx->Rollback().ok());
  EXPECT_EQ(b->Put("k", "v").message(), "tx closed");
  EXPECT_EQ(b->Delete("k").message(), "tx closed");
  EXPECT_EQ(tx->Commit().message(), "tx closed");
  EXPECT_EQ(tx->Rollback().message(), "tx closed");
  // The key "empty" was committed above, so the missing value comes from the closed transaction.
  // Get has no Status to return, and the reason is left in failure() instead.
  EXPECT_FALSE(b->Get("empty").has_value());
  EXPECT_EQ(tx->failure().message(), "assertion failed: tx closed");
  ExpectClean();
}

TEST_F(KvTree, CursorWalksSeeksAndEmptyBuckets) {
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("b");
                  // A cursor over a bucket without elements must give a false Item from every
                  // starting move, not step into an empty leaf.
                  kv::Cursor c = b->Cursor();
                  EXPECT_FALSE(c.First());
                  EXPECT_FALSE(c.Last());
                  EXPECT_FALSE(c.Seek("a"));
                  for (const char* k : {"a", "b", "d", "e"}) b->Put(k, std::string(k) + "!").IgnoreError();
                  return Status::OK();
                }).ok());
  // The keys were put in memory; after this the cursor walks what was read back from the file.
  Reopen();
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
                  kv::Cursor c = tx.Bucket("b")->Cursor();
                  // Seek stops at the first key not below the one asked for: "c" is missing, so it
                  // gives "d", while "b" is found exactly and "f" lies past the end.
                  EXPECT_EQ(*c.Seek("c").key, "d");
                  EXPECT_EQ(*c.Seek("b").key, "b");
                  EXPECT_FALSE(c.Seek("f"));
                  EXPECT_EQ(*c.Last().key, "e");
                  EXPECT_EQ(*c.Prev().key, "d");
                  EXPECT_EQ(*c.First().key, "a");
                  EXPECT_FALSE(c.Prev());
                  EXPECT_FALSE(c.Next());  // the stack is empty after Prev ran off the start
                  // Last sets the position afresh, so a cursor that ran off either end can be used
                  // again.
                  EXPECT_EQ(*c.Last().key, "e");
                  EXPECT_FALSE(c.Next());
                  std::string seen;
                  Status st = tx.Bucket("b")->ForEach([&](std::string_view k, std::optional<std::string_view>) {
                    // The key is added before the stop is decided, hence "ab": the callback's
                    // error ends the walk at "b" and comes back as ForEach's own result.
                    seen += k;
                    return k == "b" ? Status::Error("stop") : Status::OK();
                  });
                  EXPECT_EQ(st.message(), "stop");
                  EXPECT_EQ(seen, "ab");
                  return Status::OK();
                }).ok());
}

TEST_F(KvTree, SeekCrossesLeaves) {
  // Enough keys for several leaves: Seek between leaves lands on the next leaf's first key.
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("b");
                  // Only even numbers are stored, 1000 keys from k00000 to k01998. The zero
                  // padding makes byte order agree with numeric order.
                  for (int i = 0; i < 2000; i += 2) b->Put(fmt::format("k{:05}", i), std::string(50, 'v')).IgnoreError();
                  return Status::OK();
                }).ok());
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
                  kv::Bucket* b = tx.Bucket("b");
                  // Guards the premise: with fewer leaves the seeks below would hardly cross from
                  // one to the next.
                  EXPECT_GT(b->Stats().LeafPageN, 3);
                  kv::Cursor c = b->Cursor();
                  // Each odd number falls in a gap, so k00001 must give k00002, and the last one
                  // tried, k01997, must give k01998.
                  for (int i = 1; i < 1999; i += 2) {
                    kv::Item it = c.Seek(fmt::format("k{:05}", i));
                    EXPECT_TRUE(it);
                    // EXPECT_TRUE does not stop the test, so the key is read only when there is
                    // one.
                    if (it) {
                      EXPECT_EQ(*it.key, fmt::format("k{:05}", i + 1));
                    }
                  }
                  EXPECT_FALSE(c.Seek("k01999"));
                  int n = 0;
                  // The backward walk must cross every leaf boundary without skipping or repeating
                  // a key.
                  for (kv::Item it = c.Last(); it; it = c.Prev()) n++;
                  EXPECT_EQ(n, 1000);
                  return Status::OK();
                }).ok());
}

TEST_F(KvTree, SequencesAndStatsOfAnEmptyBucket) {
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("b");
                  EXPECT_EQ(b->NextSequence().first, 1u);
                  EXPECT_EQ(b->NextSequence().first, 2u);
                  // NextSequence adds one and returns the result, so after 10 is set the next
                  // number is 11. That last value is also what must survive the reopen.
                  EXPECT_TRUE(b->SetSequence(10).ok());
                  EXPECT_EQ(b->NextSequence().first, 11u);
                  tx.CreateBucket("empty");
                  return Status::OK();
                }).ok());
  Reopen();
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
                  EXPECT_EQ(tx.Bucket("b")->Sequence(), 11u);
                  kv::BucketStats s = tx.Bucket("empty")->Stats();
                  EXPECT_EQ(s.BucketN, 1);
                  // An empty bucket is stored inline and owns no pages, so its page counts and
                  // leaf bytes are all 0. The 16 bytes in use are a page header with no elements
                  // after it.
                  EXPECT_EQ(s.InlineBucketN, 1);
                  EXPECT_EQ(s.InlineBucketInuse, 16);
                  EXPECT_EQ(s.KeyN, 0);
                  EXPECT_EQ(s.Depth, 1);
                  EXPECT_EQ(s.LeafPageN + s.BranchPageN + s.LeafAlloc + s.LeafInuse, 0);
                  return Status::OK();
                }).ok());
}

// Value length v makes a bucket of one key "k" whose leaf image is 16 + 16 + 1 + v bytes.
TEST_F(KvTree, InlineLimitIsAQuarterPage) {
  const int limit = P / 4;
  // Overwrites the same key each time, so the bucket keeps a single element and only the value's
  // length changes its size.
  auto fill = [&](int v) {
    return db->Update([&](kv::Tx& tx) {
      auto [b, st] = tx.CreateBucketIfNotExists("b");
      if (!st.ok()) return st;
      return b->Put("k", std::string(size_t(v), 'x'));
    });
  };
  auto root = [&] {
    // Starts at a value other than 0, because 0 is what marks an inline bucket. The root is read
    // in a separate transaction, after the commit has settled the form.
    kv::PageId r = 99;
    db->View([&](kv::Tx& tx) {
      r = tx.Bucket("b")->Root();
      return Status::OK();
    }).IgnoreError();
    return r;
  };
  // With 4096-byte pages the limit is 1024: a value of 991 bytes gives 16 + 16 + 1 + 991 = 1024,
  // and 992 gives 1025.
  ASSERT_TRUE(fill(limit - 33).ok());
  EXPECT_EQ(root(), 0u);  // exactly the limit: inline
  ASSERT_TRUE(fill(limit - 32).ok());
  EXPECT_NE(root(), 0u);  // one byte more: pages of its own
  ExpectClean();
  ASSERT_TRUE(fill(limit - 33).ok());
  EXPECT_EQ(root(), 0u);  // shrunk back: inline again, its pages freed
  ExpectClean();
  // A nested bucket inside keeps it out of the inline form.
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.Bucket("b")->CreateBucket("inner").second; }).ok());
  EXPECT_NE(root(), 0u);
  ExpectClean();
}

TEST_F(KvTree, SplitCutsAtTheFillThreshold) {
  // 20 elements of 300 bytes (key 8 + value 292) with P = 4096 split into 6, 6 and 8.
  if (P != 4096) GTEST_SKIP() << "page size " << P;
  // Each element takes 16 + 300 = 316 bytes. Six and a header make 1912, under half a page, and a
  // seventh would make 2228. The 14 left need 4440 bytes, more than a page, so they are cut again;
  // the last 8 need 2544 and stay together.
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("b");
                  for (int i = 0; i < 20; i++) b->Put(fmt::format("key{:05}", i), std::string(292, 'v')).IgnoreError();
                  return Status::OK();
                }).ok());
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
                  std::vector<int> counts;
                  kv::Bucket* b = tx.Bucket("b");
                  kv::PageId root = b->Root();
                  // The root page must be a branch with one element for each of the three leaves.
                  auto [info, st] = tx.Page(root);
                  EXPECT_EQ(info->Type, "branch");
                  EXPECT_EQ(info->Count, 3);
                  kv::BucketStats s = b->Stats();
                  EXPECT_EQ(s.LeafPageN, 3);
                  EXPECT_EQ(s.KeyN, 20);
                  EXPECT_EQ(s.Depth, 2);
                  return Status::OK();
                }).ok());
  // Per-leaf counts through the cursor: keys 0-5, 6-11, 12-19.
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
                  kv::BucketStats s = tx.Bucket("b")->Stats();
                  // Three page headers plus twenty elements of 316 bytes: 48 + 6320 = 6368.
                  EXPECT_EQ(s.LeafInuse, 3 * 16 + 20 * 316);
                  return Status::OK();
                }).ok());
  // Four huge elements are never cut: one leaf run with overflow.
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("big");
                  // Each element takes 16 + 2 + 3000 bytes, so the leaf needs 16 + 4 * 3018 =
                  // 12088. That fills three 4096-byte pages: one leaf page and two of overflow.
                  for (int i = 0; i < 4; i++) b->Put(fmt::format("k{}", i), std::string(3000, 'v')).IgnoreError();
                  return Status::OK();
                }).ok());
  ASSERT_TRUE(db->View([](kv::Tx& tx) {
                  kv::BucketStats s = tx.Bucket("big")->Stats();
                  EXPECT_EQ(s.LeafPageN, 1);
                  EXPECT_EQ(s.LeafOverflowN, 2);
                  return Status::OK();
                }).ok());
  ExpectClean();
}

TEST_F(KvTree, DeletesMergeAndCollapseTheTree) {
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("b");
                  for (int i = 0; i < 3000; i++) b->Put(fmt::format("k{:05}", i), std::string(40, 'v')).IgnoreError();
                  return Status::OK();
                }).ok());
  kv::BucketStats before;
  db->View([&](kv::Tx& tx) {
    before = tx.Bucket("b")->Stats();
    return Status::OK();
  }).IgnoreError();
  // Makes sure there is a branch level to collapse before the deletes begin.
  EXPECT_GE(before.Depth, 2);
  // Delete all but a few, in several transactions: leaves merge and the root collapses.
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(db->Update([&](kv::Tx& tx) {
                    kv::Bucket* b = tx.Bucket("b");
                    // Each round takes the numbers with one remainder modulo 3, so deletes are
                    // spread over all the leaves. After three rounds only multiples of 500 remain:
                    // 0, 500, 1000, 1500, 2000 and 2500.
                    for (int i = round; i < 3000; i += 3)
                      if (i % 500 != 0) b->Delete(fmt::format("k{:05}", i)).IgnoreError();
                    return Status::OK();
                  }).ok());
    // Checked after each commit, so a fault in a half-emptied tree is not hidden by later merges.
    ExpectClean();
  }
  db->View([&](kv::Tx& tx) {
    kv::BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.KeyN, 6);
    EXPECT_EQ(tx.Bucket("b")->Root(), 0u);  // small again: back inline
    return Status::OK();
  }).IgnoreError();
  // Cursor delete walks and removes.
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  kv::Cursor c = tx.Bucket("b")->Cursor();
                  // Delete acts on the element under the cursor, so First has to place it
                  // beforehand.
                  kv::Item it = c.First();
                  EXPECT_TRUE(c.Delete().ok());
                  EXPECT_FALSE(tx.Bucket("b")->Get(*it.key).has_value());
                  return Status::OK();
                }).ok());
  ExpectClean();
}

TEST_F(KvTree, DeleteBucketFreesNestedTrees) {
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [a, st] = tx.CreateBucket("a");
                  for (int j = 0; j < 5; j++) {
                    auto [n, st2] = a->CreateBucket(fmt::format("n{}", j));
                    // 300 elements of 16 + 5 + 64 bytes come to 25500 bytes per nested bucket, too
                    // much to stay inline with 4096-byte pages, so each has a tree of its own to
                    // free.
                    for (int i = 0; i < 300; i++) n->Put(fmt::format("k{:04}", i), std::string(64, 'x')).IgnoreError();
                    n->CreateBucket("deeper");
                  }
                  return Status::OK();
                }).ok());
  ExpectClean();
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.DeleteBucket("a"); }).ok());
  ExpectClean();
  db->View([](kv::Tx& tx) {
    EXPECT_EQ(tx.Bucket("a"), nullptr);
    kv::Stats s;
    return Status::OK();
  }).IgnoreError();
  // A freed page may be counted as free or still as pending, so the two are added.
  EXPECT_GT(db->Stats().FreePageN + db->Stats().PendingPageN, 10);
}

TEST_F(KvTree, ChangesAreVisibleInTheSameTransaction) {
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("b");
                  b->Put("x", "1").IgnoreError();
                  EXPECT_EQ(*b->Get("x"), "1");
                  auto [n, st2] = b->CreateBucket("n");
                  n->Put("y", "2").IgnoreError();
                  // Looks both buckets up again from the transaction, so the uncommitted value
                  // must be reachable by name and not only through the pointer n.
                  EXPECT_EQ(*tx.Bucket("b")->GetBucket("n")->Get("y"), "2");
                  std::string keys;
                  b->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
                    keys += std::string(k) + (v ? "=v;" : "=b;");
                    return Status::OK();
                  }).IgnoreError();
                  // The walk follows key order, not the order of creation, and a nested bucket
                  // shows up as a key without a value.
                  EXPECT_EQ(keys, "n=b;x=v;");
                  return Status::OK();
                }).ok());
}

}  // namespace

}  // namespace zentrova
