// Damaged and hostile files: truncated, zero-filled, random bytes and mutated valid files.
// Built with the engine's sources under address and undefined-behaviour sanitizers; every
// file must give an error or a usable handle, never a crash or a hang. Runs for a bounded
// time (KV_FUZZ_SECONDS, default 30).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "storage/kv/DB.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes makeValid(const std::string& path) {
  std::remove(path.c_str());
  {
    auto db = kvtest::MustOpen(path);
    db->NoSync = true;
    std::mt19937 rng(3);
    for (int r = 0; r < 4; r++) {
      db->Update([&](kv::Tx& tx) {
        auto [b, st] = tx.CreateBucketIfNotExists("BucketDefault");
        for (int i = 0; i < 300; i++) b->Put("k" + std::to_string(rng() % 2000), std::string(rng() % 200, 'v')).IgnoreError();
        auto [n, st2] = b->CreateBucketIfNotExists("inline");
        n->Put("x", "y").IgnoreError();
        auto [m, st3] = b->CreateBucketIfNotExists("regular");
        for (int i = 0; i < 80; i++) m->Put("m" + std::to_string(i), std::string(90, 'm')).IgnoreError();
        for (int i = 0; i < 50; i++) b->Delete("k" + std::to_string(rng() % 2000)).IgnoreError();
        return Status::OK();
      }).IgnoreError();
    }
  }
  std::remove((path + ".lock").c_str());
  return kvtest::ReadFile(path);
}

// Walks everything reachable, with a cap on the steps a hostile tree can ask for.
void walk(kv::Bucket* b, int depth, int* budget) {
  if (b == nullptr || depth > 4) return;
  kv::Cursor c = b->Cursor();
  std::vector<std::string> nested;
  for (kv::Item it = c.First(); it && (*budget)-- > 0; it = c.Next()) {
    if (!it.value) nested.emplace_back(*it.key);
    else
      b->Get(*it.key);
  }
  for (kv::Item it = c.Last(); it && (*budget)-- > 0; it = c.Prev()) {
  }
  c.Seek("k5");
  c.Seek("");
  for (const auto& n : nested) walk(b->GetBucket(n), depth + 1, budget);
}

void exercise(const std::string& path) {
  std::unique_ptr<kv::DB> db;
  kv::Options o;
  o.Timeout = 1'000'000'000;
  Status st = kv::DB::Open(path, 0644, &o, &db);
  if (!st.ok()) return;
  db->NoSync = true;
  db->View([&](kv::Tx& tx) {
    int budget = 20000;
    tx.ForEach([&](std::string_view, kv::Bucket* b) {
      walk(b, 0, &budget);
      return Status::OK();
    }).IgnoreError();
    tx.Check();
    for (kv::PageId i = 0; i < 8; i++) tx.Page(i);
    return Status::OK();
  }).IgnoreError();
  db->Update([&](kv::Tx& tx) {
    auto [b, e] = tx.CreateBucketIfNotExists("BucketDefault");
    if (b == nullptr) return e;
    for (int i = 0; i < 40; i++) b->Put("k" + std::to_string(i * 7), std::string(size_t(i * 13), 'w')).IgnoreError();
    for (int i = 0; i < 40; i++) b->Delete("k" + std::to_string(i * 11)).IgnoreError();
    if (kv::Bucket* r = b->GetBucket("regular")) r->Put("m1", "changed").IgnoreError();
    b->DeleteBucket("inline").IgnoreError();
    return Status::OK();
  }).IgnoreError();
  db->View([&](kv::Tx& tx) {
    tx.Check();
    return Status::OK();
  }).IgnoreError();
  db->Close().IgnoreError();
}

TEST(KvBadFiles, NeverCrashOrHang) {
  TempDir dir;
  const std::string valid = dir.str() + "/valid.db";
  const std::string path = dir.str() + "/bad.db";
  Bytes good = makeValid(valid);
  ASSERT_GT(good.size(), 8192u);
  const int P = int(::sysconf(_SC_PAGESIZE));
  int seconds = 30;
  if (const char* s = std::getenv("KV_FUZZ_SECONDS")) seconds = std::atoi(s);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::mt19937_64 rng(11);
  int runs = 0;
  // At least kMinRuns files of every kind, however slow the machine; more while time is left.
  constexpr int kMinRuns = 120;
  for (; runs < kMinRuns || std::chrono::steady_clock::now() < deadline; runs++) {
    Bytes f;
    switch (runs % 6) {
      case 0:  // truncated
        f.assign(good.begin(), good.begin() + long(rng() % good.size()));
        break;
      case 1:  // zero-filled
        f.assign(size_t(P) * (1 + rng() % 12), 0);
        break;
      case 2: {  // random bytes
        f.resize(size_t(P) * (1 + rng() % 12));
        for (auto& c : f) c = uint8_t(rng());
        break;
      }
      default: {  // mutated valid file: bytes of data pages, sometimes the metas too
        f = good;
        int flips = 1 + int(rng() % 16);
        size_t from = runs % 6 == 5 ? 0 : size_t(2 * P);
        for (int i = 0; i < flips; i++) {
          size_t at = from + rng() % (f.size() - from);
          if (rng() % 3 == 0)
            f[at] = uint8_t(rng());
          else
            f[at] ^= uint8_t(1u << (rng() % 8));
        }
        if (rng() % 4 == 0) {
          // A run of plausible small integers over an element array or header.
          size_t at = from + rng() % (f.size() - from - 16);
          for (int k = 0; k < 16; k += 4) f[at + size_t(k)] = uint8_t(rng() % 40);
        }
        break;
      }
    }
    kvtest::WriteFile(path, f);
    std::remove((path + ".lock").c_str());
    exercise(path);
  }
  std::printf("bad-file runs: %d\n", runs);
}

}  // namespace

}  // namespace zentrova
