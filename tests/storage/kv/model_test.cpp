// Randomised runs against a model (std::map): puts, deletes, nested buckets, cursors, seeks,
// rolled-back transactions and reopens, with Check after every commit.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/kv/DB.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/Seeds.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

// A bucket of the model: plain values and nested buckets by name.
struct MBucket {
  std::map<std::string, std::string> values;
  std::map<std::string, MBucket> buckets;
};

// Binary keys: long shared heads (the first eight bytes alike, equal or differing only past
// them), bytes at the signed/unsigned edges, zero bytes inside and at the end of short keys.
bool binaryKeys = false;

std::string randBinaryKey(std::mt19937& rng) {
  static const char edges[] = {'\x00', '\x01', '\x7f', '\x80', '\xff', 'a'};
  static const std::string heads[] = {std::string(8, '\0'), std::string(8, '\xff'), "abcdefgh", "abcdefg",
                                      std::string("a\0", 2), ""};
  std::string k = heads[rng() % 6];
  size_t tail = rng() % 4 == 0 ? rng() % 12 : rng() % 3;
  for (size_t i = 0; i < tail; i++) k += edges[rng() % 6];
  if (k.empty()) k += edges[rng() % 6];
  return k;
}

std::string randKey(std::mt19937& rng) {
  if (binaryKeys) return randBinaryKey(rng);
  static const char alphabet[] = "abcdefgh";
  size_t len = 1 + rng() % (rng() % 4 == 0 ? 40 : 6);
  std::string k;
  for (size_t i = 0; i < len; i++) k += alphabet[rng() % 8];
  return k;
}

std::string randValue(std::mt19937& rng) {
  size_t len = rng() % 10 == 0 ? rng() % 3000 : rng() % 120;
  std::string v(len, 'a');
  for (auto& c : v) c = char('a' + rng() % 26);
  return v;
}

void compare(kv::Bucket* b, const MBucket& m, std::mt19937& rng) {
  ASSERT_NE(b, nullptr);
  // Forward walk.
  std::map<std::string, bool> all;  // name -> is bucket
  for (const auto& [k, v] : m.values) all[k] = false;
  for (const auto& [k, v] : m.buckets) all[k] = true;
  kv::Cursor c = b->Cursor();
  auto it = all.begin();
  for (kv::Item i = c.First(); i; i = c.Next(), ++it) {
    ASSERT_NE(it, all.end());
    ASSERT_EQ(*i.key, it->first);
    ASSERT_EQ(!i.value.has_value(), it->second);
    if (i.value) {
      ASSERT_EQ(*i.value, m.values.at(it->first));
    }
  }
  ASSERT_EQ(it, all.end());
  // Backward walk.
  auto rit = all.rbegin();
  for (kv::Item i = c.Last(); i; i = c.Prev(), ++rit) {
    ASSERT_NE(rit, all.rend());
    ASSERT_EQ(*i.key, rit->first);
  }
  ASSERT_EQ(rit, all.rend());
  // Seeks and gets of random keys.
  for (int n = 0; n < 20; n++) {
    std::string k = randKey(rng);
    auto lb = all.lower_bound(k);
    kv::Item i = c.Seek(k);
    if (lb == all.end()) {
      ASSERT_FALSE(i) << k;
    } else {
      ASSERT_TRUE(i) << k;
      ASSERT_EQ(*i.key, lb->first);
    }
    auto g = b->Get(k);
    auto mv = m.values.find(k);
    ASSERT_EQ(g.has_value(), mv != m.values.end());
    if (g) {
      ASSERT_EQ(*g, mv->second);
    }
  }
  for (const auto& [name, sub] : m.buckets) compare(b->GetBucket(name), sub, rng);
}

// Applies one random change to both the engine's bucket and the model.
Status change(kv::Bucket* b, MBucket& m, std::mt19937& rng, int depth) {
  int op = int(rng() % 100);
  if (op < 8 && !m.buckets.empty() && depth < 3) {
    auto it = m.buckets.begin();
    std::advance(it, long(rng() % m.buckets.size()));
    return change(b->GetBucket(it->first), it->second, rng, depth + 1);
  }
  std::string k = randKey(rng);
  bool isBucket = m.buckets.count(k) != 0, isValue = m.values.count(k) != 0;
  if (op < 55) {
    Status st = b->Put(k, randValue(rng));
    if (isBucket) return st.message() == "incompatible value" ? Status::OK() : Status::Error("put over bucket");
    if (!st.ok()) return st;
    m.values[k] = std::string(*b->Get(k));
  } else if (op < 85) {
    Status st = b->Delete(k);
    if (isBucket) return st.message() == "incompatible value" ? Status::OK() : Status::Error("delete of bucket");
    if (!st.ok()) return st;
    m.values.erase(k);
  } else if (op < 95) {
    if (depth >= 3) return Status::OK();
    auto [nb, st] = b->CreateBucket(k);
    if (isBucket) return st.message() == "bucket already exists" ? Status::OK() : Status::Error("dup bucket");
    if (isValue) return st.message() == "incompatible value" ? Status::OK() : Status::Error("bucket over value");
    if (!st.ok()) return st;
    m.buckets[k];
  } else {
    if (m.buckets.empty()) return Status::OK();
    auto it = m.buckets.begin();
    std::advance(it, long(rng() % m.buckets.size()));
    Status st = b->DeleteBucket(it->first);
    if (!st.ok()) return st;
    m.buckets.erase(it);
  }
  return Status::OK();
}

void randomRuns(const SeedRange& seeds, int rounds, int maxOps) {
  for (uint64_t seed = seeds.first; seed <= seeds.last; seed++) {
    SCOPED_TRACE(seed);
    TempDir dir;
    std::string path = dir.str() + "/m.db";
    auto db = kvtest::MustOpen(path);
    db->NoSync = true;  // durability is not what this run checks
    std::mt19937 rng(static_cast<uint32_t>(seed));
    MBucket model;  // the root bucket's children are the top-level buckets
    for (int round = 0; round < rounds; round++) {
      bool rollback = rng() % 6 == 0;
      MBucket next = model;
      Status st = db->Update([&](kv::Tx& tx) {
        if (next.buckets.empty() || rng() % 10 == 0) {
          std::string name = "top" + std::to_string(rng() % 3);
          auto [b, e] = tx.CreateBucketIfNotExists(name);
          if (!e.ok()) return e;
          next.buckets[name];
        }
        int ops = int(rng() % unsigned(maxOps));
        for (int i = 0; i < ops; i++) {
          auto it = next.buckets.begin();
          std::advance(it, long(rng() % next.buckets.size()));
          Status s = change(tx.Bucket(it->first), it->second, rng, 1);
          if (!s.ok()) return s;
        }
        if (rng() % 3 == 0) {
          // Mid-transaction reads see the transaction's own changes.
          for (const auto& [name, sub] : next.buckets) compare(tx.Bucket(name), sub, rng);
        }
        return rollback ? Status::Error("roll back") : Status::OK();
      });
      if (rollback) {
        ASSERT_EQ(st.message(), "roll back");
      } else {
        ASSERT_TRUE(st.ok()) << st.message();
        model = std::move(next);
      }
      if (rng() % 8 == 0) {
        ASSERT_TRUE(db->Close().ok());
        db = kvtest::MustOpen(path);
        db->NoSync = true;
      }
      ASSERT_TRUE(db->View([&](kv::Tx& tx) {
                      for (const auto& e : tx.Check()) ADD_FAILURE() << e;
                      std::map<std::string, bool> top;
                      tx.ForEach([&](std::string_view name, kv::Bucket* b) {
                        top[std::string(name)] = b != nullptr;
                        return Status::OK();
                      }).IgnoreError();
                      EXPECT_EQ(top.size(), model.buckets.size());
                      for (const auto& [name, sub] : model.buckets) compare(tx.Bucket(name), sub, rng);
                      return Status::OK();
                    }).ok());
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(KvModel, RandomRunsMatchAMap) { randomRuns(Seeds("KV_MODEL", 1, 24), 40, 200); }

// Keys that order by their later bytes and by zero bytes, in transactions large enough that
// one node holds several hundred elements before its commit.
TEST(KvModel, BinaryKeysAndLargeTransactionsMatchAMap) {
  binaryKeys = true;
  randomRuns(Seeds("KV_MODEL_LONG", 1, 6), 12, 4000);
  binaryKeys = false;
}

// One transaction of thousands of puts, as a history save makes them, in the key orders that
// matter to a node filled in one go: each is read back whole, checked and reopened. Its pages
// reach the file in many writes of runs that follow each other, and values larger than one
// such write go out on their own.
TEST(KvModel, LargeCommitsInEveryKeyOrderReadBackWhole) {
  constexpr int kKeys = 6000;
  auto key = [](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "k%08d", i * 2 + 2);
    return std::string(b);
  };
  auto value = [](int i, int round) {
    // Now and then a value longer than a write of runs, and overflow runs of a few pages.
    size_t len = i % 1999 == 7 ? 300000 + size_t(i) : i % 97 == 3 ? 9000 : 100 + size_t(i % 60);
    return std::string(len, char('a' + (i + round) % 26));
  };
  struct Order {
    const char* name;
    std::vector<std::pair<std::string, std::string>> puts;
  };
  std::vector<Order> orders(4);
  orders[0].name = "ascending";
  orders[1].name = "ascending with a key put twice";
  orders[2].name = "ascending then one below";
  orders[3].name = "descending";
  for (int i = 0; i < kKeys; i++) {
    orders[0].puts.emplace_back(key(i), value(i, 0));
    orders[1].puts.emplace_back(key(i), value(i, 0));
    if (i == kKeys / 2) orders[1].puts.emplace_back(key(i), value(i, 1));
    orders[2].puts.emplace_back(key(i), value(i, 0));
    orders[3].puts.emplace_back(key(kKeys - 1 - i), value(kKeys - 1 - i, 0));
  }
  orders[2].puts.emplace_back("k00000001", value(1, 2));  // below every other key
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    TempDir dir;
    std::string path = dir.str() + "/bulk.db";
    std::map<std::string, std::string> model;
    {
      auto db = kvtest::MustOpen(path);
      ASSERT_TRUE(db);
      db->StrictMode = true;  // Check inside the commit, after the pages were written
      Status st = db->Update([&](kv::Tx& tx) {
        auto [b, err] = tx.CreateBucket("history");
        if (!err.ok()) return err;
        for (const auto& [k, v] : o.puts) {
          if (Status s = b->Put(k, v); !s.ok()) return s;
        }
        return Status::OK();
      });
      ASSERT_TRUE(st.ok()) << st.message();
      for (const auto& [k, v] : o.puts) model[k] = v;
      db->Close().IgnoreError();
    }
    auto db = kvtest::MustOpen(path);
    ASSERT_TRUE(db);
    Status st = db->View([&](kv::Tx& tx) {
      std::vector<std::string> errs = tx.Check();
      EXPECT_TRUE(errs.empty()) << errs.front();
      kv::Bucket* b = tx.Bucket("history");
      if (b == nullptr) return Status::Error("no bucket");
      auto it = model.begin();
      size_t n = 0;
      Status fe = b->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
        if (it == model.end() || k != it->first || !v || *v != it->second)
          return Status::Error("differs at " + std::string(k));
        ++it;
        ++n;
        return Status::OK();
      });
      if (!fe.ok()) return fe;
      EXPECT_EQ(n, model.size());
      for (int i = 0; i < kKeys; i += 517) {
        auto v = b->Get(key(i));
        EXPECT_TRUE(v && *v == model[key(i)]) << key(i);
      }
      return Status::OK();
    });
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

}  // namespace

}  // namespace zentrova
