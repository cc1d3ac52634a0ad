// The handle and its transactions: open and its refusals, the file lock across handles and
// processes, snapshots, commit and rollback, batches, copies and page reports.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "storage/kv/DB.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkerFault.h"

namespace zentrova {

namespace fs = std::filesystem;

namespace {

const int P = int(::sysconf(_SC_PAGESIZE));

Status putOne(kv::DB* db, const std::string& k, const std::string& v) {
  return db->Update([&](kv::Tx& tx) {
    auto [b, st] = tx.CreateBucketIfNotExists("BucketDefault");
    if (!st.ok()) return st;
    return b->Put(k, v);
  });
}

std::optional<std::string> getOne(kv::DB* db, const std::string& k) {
  std::optional<std::string> out;
  db->View([&](kv::Tx& tx) {
    kv::Bucket* b = tx.Bucket("BucketDefault");
    if (b != nullptr)
      if (auto v = b->Get(k)) out = std::string(*v);
    return Status::OK();
  }).IgnoreError();
  return out;
}

TEST(KvDB, OpenRefusalsLeaveNothingBehind) {
  TempDir dir;
  std::string path = dir.str() + "/small.db";
  kvtest::WriteFile(path, std::vector<uint8_t>(4096, 0));
  std::unique_ptr<kv::DB> db;
  Status st = kv::DB::Open(path, 0644, nullptr, &db);
  EXPECT_EQ(st.message(), "file size too small");
  EXPECT_FALSE(db);
  EXPECT_FALSE(fs::exists(path + ".lock"));
  // The lock is free again: a second refusal does not wait.
  EXPECT_EQ(kv::DB::Open(path, 0644, nullptr, &db).message(), "file size too small");

  std::string missing = dir.str() + "/no/such/dir.db";
  EXPECT_FALSE(kv::DB::Open(missing, 0644, nullptr, &db).ok());
}

TEST(KvDB, TransactionsAndTheirErrors) {
  TempDir dir;
  // Large enough a first map that the commit below, made while a reader is open, need not
  // grow it: growing waits for every reader to end.
  kv::Options big;
  big.InitialMmapSize = 1 << 20;
  auto db = kvtest::MustOpen(dir.str() + "/t.db", &big);
  std::unique_ptr<kv::Tx> tx;
  ASSERT_TRUE(db->Begin(false, &tx).ok());
  EXPECT_EQ(tx->Commit().message(), "tx not writable");
  EXPECT_TRUE(tx->Rollback().ok());
  EXPECT_EQ(tx->Commit().message(), "tx closed");

  // An Update that changes nothing still commits: txid rises, meta pages alternate.
  kv::TxId before = 0;
  db->View([&](kv::Tx& t) {
    before = t.ID();
    return Status::OK();
  }).IgnoreError();
  EXPECT_EQ(before, 1u);
  ASSERT_TRUE(db->Update([](kv::Tx&) { return Status::OK(); }).ok());
  db->View([&](kv::Tx& t) {
    EXPECT_EQ(t.ID(), 2u);
    return Status::OK();
  }).IgnoreError();
  auto f = kvtest::ReadFile(dir.str() + "/t.db");
  EXPECT_EQ(f[16 + 48], 2);      // page 0 now holds txid 2
  EXPECT_EQ(f[P + 16 + 48], 1);  // page 1 still txid 1

  // A failing function's error comes back unchanged and leaves no trace.
  EXPECT_EQ(db->Update([](kv::Tx& t) {
                auto [b, st] = t.CreateBucket("x");
                b->Put("k", "v").IgnoreError();
                return Status::NotFound("mine");
              }).message(),
            "mine");
  db->View([](kv::Tx& t) {
    EXPECT_EQ(t.Bucket("x"), nullptr);
    EXPECT_EQ(t.ID(), 2u);
    return Status::OK();
  }).IgnoreError();

  // A read transaction keeps its snapshot across a commit.
  ASSERT_TRUE(putOne(db.get(), "k", "old").ok());
  std::unique_ptr<kv::Tx> reader;
  ASSERT_TRUE(db->Begin(false, &reader).ok());
  std::thread w([&] { EXPECT_TRUE(putOne(db.get(), "k", "new").ok()); });
  w.join();
  EXPECT_EQ(*reader->Bucket("BucketDefault")->Get("k"), "old");
  reader->Rollback().IgnoreError();
  EXPECT_EQ(*getOne(db.get(), "k"), "new");

  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok());
  EXPECT_EQ(db->Begin(false, &tx).message(), "database not open");
  EXPECT_EQ(db->Begin(true, &tx).message(), "database not open");
  EXPECT_FALSE(fs::exists(dir.str() + "/t.db.lock"));
}

TEST(KvDB, ReadOnlyHandles) {
  TempDir dir;
  std::string path = dir.str() + "/r.db";
  {
    auto db = kvtest::MustOpen(path);
    ASSERT_TRUE(putOne(db.get(), "a", "1").ok());
  }
  kv::Options o;
  o.ReadOnly = true;
  auto r1 = kvtest::MustOpen(path, &o);
  auto r2 = kvtest::MustOpen(path, &o);  // shared locks coexist
  std::unique_ptr<kv::Tx> tx;
  EXPECT_EQ(r1->Begin(true, &tx).message(), "database is in read-only mode");
  EXPECT_EQ(*getOne(r2.get(), "a"), "1");
  // A writer waits for the readers.
  kv::Options t;
  t.Timeout = 150'000'000;
  std::unique_ptr<kv::DB> w;
  EXPECT_EQ(kv::DB::Open(path, 0644, &t, &w).message(), "timeout");
  EXPECT_TRUE(r1->Close().ok());
  EXPECT_TRUE(r2->Close().ok());
  EXPECT_TRUE(kv::DB::Open(path, 0644, &t, &w).ok());
}

TEST(KvDB, TwoHandlesInOneProcessExcludeEachOther) {
  TempDir dir;
  std::string path = dir.str() + "/l.db";
  auto a = kvtest::MustOpen(path);
  kv::Options o;
  o.Timeout = 200'000'000;
  std::unique_ptr<kv::DB> b;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kv::DB::Open(path, 0644, &o, &b).message(), "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(path + ".lock"));  // the loser must not remove the holder's lock file

  std::atomic<bool> opened{false}, closing{false};
  std::thread waiter([&] {
    std::unique_ptr<kv::DB> c;
    EXPECT_TRUE(kv::DB::Open(path, 0644, nullptr, &c).ok());
    // Decided by order: the holder lets go only in its Close.
    EXPECT_TRUE(closing.load()) << "opened while the other handle held the file";
    opened = true;
    EXPECT_EQ(*getOne(c.get(), "k"), "v");
  });
  // Paces only: the waiter's time to open wrongly, were it able to.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(putOne(a.get(), "k", "v").ok());
  closing = true;
  EXPECT_TRUE(a->Close().ok());
  waiter.join();
  EXPECT_TRUE(opened.load());
}

TEST(KvDB, ProcessesIncrementOneCounter) {
  TempDir dir;
  std::string path = dir.str() + "/c.db";
  const int N = 4, M = 40;
  std::vector<pid_t> kids;
  for (int i = 0; i < N; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int j = 0; j < M; j++) {
        std::unique_ptr<kv::DB> db;
        if (!kv::DB::Open(path, 0644, nullptr, &db).ok()) {
          bad++;
          continue;
        }
        Status st = db->Update([](kv::Tx& tx) {
          auto [b, e] = tx.CreateBucketIfNotExists("BucketDefault");
          if (!e.ok()) return e;
          auto v = b->Get("n");
          uint64_t n = v ? std::stoull(std::string(*v)) : 0;
          return b->Put("n", std::to_string(n + 1));
        });
        if (!st.ok()) bad++;
        if (!db->Close().ok()) bad++;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto db = kvtest::MustOpen(path);
  EXPECT_EQ(*getOne(db.get(), "n"), std::to_string(N * M));
}

TEST(KvDB, BatchRunsCallsTogetherAndFailuresAlone) {
  TempDir dir;
  auto db = kvtest::MustOpen(dir.str() + "/b.db");
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.CreateBucket("BucketDefault").second; }).ok());
  kv::TxId start = 0;
  db->View([&](kv::Tx& tx) {
    start = tx.ID();
    return Status::OK();
  }).IgnoreError();
  const int T = 20;
  // The batch runs once all T calls have joined it, or after a delay long enough for every
  // thread to be started on a slow machine, so the count of commits does not hang on timing.
  db->MaxBatchSize = T;
  db->MaxBatchDelay = 10'000'000'000;  // ns
  std::latch ready(T);
  std::vector<std::thread> ts;
  std::vector<Status> res(T);
  for (int i = 0; i < T; i++) {
    ts.emplace_back([&, i] {
      ready.arrive_and_wait();
      res[size_t(i)] = db->Batch([i](kv::Tx& tx) {
        if (i == 7) return Status::Error("seven fails");
        return tx.Bucket("BucketDefault")->Put(std::string("k") + std::to_string(i), "v");
      });
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < T; i++) {
    if (i == 7)
      EXPECT_EQ(res[size_t(i)].message(), "seven fails");
    else
      EXPECT_TRUE(res[size_t(i)].ok()) << i << res[size_t(i)].message();
  }
  db->View([&](kv::Tx& tx) {
    for (int i = 0; i < T; i++) EXPECT_EQ(tx.Bucket("BucketDefault")->Get(std::string("k") + std::to_string(i)).has_value(), i != 7);
    // Far fewer commits than calls.
    EXPECT_LT(tx.ID() - start, kv::TxId(T / 2));
    return Status::OK();
  }).IgnoreError();
}

// The batch's thread comes from the handle's Env; a close does not leave a waiting batch to a
// later timer but runs it and returns once it has committed.
class BatchStartEnv : public EnvWrapper {
 public:
  BatchStartEnv() : EnvWrapper(RealEnv()) {}
  Status StartThread(const std::string& name, std::function<void()> fn) override {
    Status st = EnvWrapper::StartThread(name, std::move(fn));
    if (name == "kv batch") started.count_down();
    return st;
  }
  std::latch started{1};
};

TEST(KvDB, CloseRunsThePendingBatchAndWaitsForIt) {
  TempDir dir;
  std::string path = dir.str() + "/b.db";
  BatchStartEnv env;
  kv::Options o;
  o.env = &env;
  auto db = kvtest::MustOpen(path, &o);
  ASSERT_TRUE(db->Update([](kv::Tx& tx) { return tx.CreateBucket("BucketDefault").second; }).ok());
  db->MaxBatchDelay = 60'000'000'000;  // ns: only the close makes it run in time
  Status res = Status::Error("not returned");
  std::thread caller([&] {
    res = db->Batch([](kv::Tx& tx) { return tx.Bucket("BucketDefault")->Put("k", "v"); });
  });
  // The batch's thread is started and the call joins the batch under one lock, which the
  // close takes first.
  env.started.wait();
  EXPECT_TRUE(db->Close().ok());
  caller.join();
  EXPECT_TRUE(res.ok()) << res.message();
  db.reset();
  auto again = kvtest::MustOpen(path);
  EXPECT_EQ(*getOne(again.get(), "k"), "v");
}

TEST(KvDB, BatchWithoutAThreadReportsIt) {
  TempDir dir;
  NoThreadEnv env("kv batch");
  kv::Options o;
  o.env = &env;
  auto db = kvtest::MustOpen(dir.str() + "/b.db", &o);
  Status st = db->Batch([](kv::Tx& tx) { return tx.CreateBucket("BucketDefault").second; });
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("Resource temporarily unavailable"), std::string::npos) << st.message();
  EXPECT_FALSE(getOne(db.get(), "k").has_value());
}

TEST(KvDB, CopiesArePlainDatabases) {
  TempDir dir;
  auto db = kvtest::MustOpen(dir.str() + "/src.db");
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, st] = tx.CreateBucket("BucketDefault");
                  for (int i = 0; i < 500; i++) EXPECT_TRUE(b->Put(fmt::format("k{}", i), std::string(100, 'z')).ok());
                  return Status::OK();
                }).ok());
  std::string copy = dir.str() + "/copy.db";
  ASSERT_TRUE(db->View([&](kv::Tx& tx) { return tx.CopyFile(copy, 0600); }).ok());
  int64_t written = 0;
  std::string mem;
  db->View([&](kv::Tx& tx) {
    return tx.WriteTo(
        [&](const uint8_t* d, size_t n) {
          mem.append(reinterpret_cast<const char*>(d), n);
          return Status::OK();
        },
        &written);
  }).IgnoreError();
  EXPECT_EQ(size_t(written), mem.size());
  EXPECT_TRUE(db->Close().ok());
  auto c = kvtest::MustOpen(copy);
  c->View([](kv::Tx& tx) {
    EXPECT_EQ(tx.Bucket("BucketDefault")->Stats().KeyN, 500);
    for (const auto& e : tx.Check()) ADD_FAILURE() << e;
    return Status::OK();
  }).IgnoreError();
}

// A transaction that borrows its keys and values writes the file a copying one writes; once
// it has ended, the caller's buffers are free to change.
TEST(KvDB, BorrowedPutsWriteWhatCopiedPutsWrite) {
  TempDir dir;
  std::vector<std::string> keys, values;
  for (int i = 0; i < 300; i++) {
    keys.push_back(fmt::format("k{:04}", (i * 37) % 300));
    values.push_back(std::string(size_t(i % 7 == 0 ? 3 * P + i : i % 5 == 0 ? 0 : 40 + i), char('a' + i % 26)));
  }
  keys.push_back("k0001");  // again in the same transaction: the later value holds
  values.push_back("again");
  auto build = [&](const std::string& path, bool borrowed) {
    auto db = kvtest::MustOpen(path);
    EXPECT_TRUE(db->Update([&](kv::Tx& tx) {
                    auto [b, st] = tx.CreateBucket("BucketDefault");
                    if (!st.ok()) return st;
                    for (size_t i = 0; i < keys.size(); i++) {
                      Status ps = borrowed ? b->PutBorrowed(keys[i], values[i]) : b->Put(keys[i], values[i]);
                      if (!ps.ok()) return ps;
                    }
                    return Status::OK();
                  }).ok());
    EXPECT_TRUE(db->Close().ok());
  };
  build(dir.str() + "/copied.db", false);
  build(dir.str() + "/borrowed.db", true);
  for (auto& v : values) std::fill(v.begin(), v.end(), '#');
  EXPECT_TRUE(kvtest::ReadFile(dir.str() + "/copied.db") == kvtest::ReadFile(dir.str() + "/borrowed.db"));
  auto db = kvtest::MustOpen(dir.str() + "/borrowed.db");
  EXPECT_EQ(getOne(db.get(), "k0001"), "again");
  EXPECT_EQ(getOne(db.get(), "k0259"), std::string(size_t(3 * P + 7), 'h'));  // i = 7: an overflow value
  EXPECT_EQ(getOne(db.get(), "k0185"), "");  // i = 5: an empty value
  db->View([](kv::Tx& tx) {
    for (const auto& e : tx.Check()) ADD_FAILURE() << e;
    return Status::OK();
  }).IgnoreError();
}

TEST(KvDB, PageReportsAndStats) {
  TempDir dir;
  auto db = kvtest::MustOpen(dir.str() + "/p.db");
  ASSERT_TRUE(putOne(db.get(), "k", "v").ok());
  db->View([](kv::Tx& tx) {
    EXPECT_EQ(tx.Page(0).first->Type, "meta");
    EXPECT_EQ(tx.Page(3).first->Type, "free");  // the first root leaf, replaced by the commit
    EXPECT_FALSE(tx.Page(1000).first.has_value());
    EXPECT_TRUE(tx.Page(1000).second.ok());
    return Status::OK();
  }).IgnoreError();
  kv::Stats s = db->Stats();
  EXPECT_EQ(s.OpenTxN, 0);
  EXPECT_GE(s.TxN, 1);
  EXPECT_EQ(db->String(), "DB<\"" + dir.str() + "/p.db\">");
}

TEST(KvDB, StrictModeChecksEveryCommit) {
  TempDir dir;
  auto db = kvtest::MustOpen(dir.str() + "/s.db");
  db->StrictMode = true;
  for (int r = 0; r < 5; r++)
    ASSERT_TRUE(db->Update([&](kv::Tx& tx) {
                    auto [b, st] = tx.CreateBucketIfNotExists("BucketDefault");
                    for (int i = 0; i < 400; i++) b->Put(std::to_string(r * 1000 + i), std::string(60, 'q')).IgnoreError();
                    return Status::OK();
                  }).ok());
}

TEST(KvDB, GrowingMapKeepsEarlierViewsReadable) {
  // A value read early in a writable transaction stays readable after later writes in the
  // same transaction have grown the mapping.
  TempDir dir;
  auto db = kvtest::MustOpen(dir.str() + "/g.db");
  ASSERT_TRUE(putOne(db.get(), "first", std::string(1000, 'f')).ok());
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  kv::Bucket* b = tx.Bucket("BucketDefault");
                  std::string_view early = *b->Get("first");
                  kv::Cursor c = b->Cursor();
                  c.First();
                  for (int i = 0; i < 20000; i++) EXPECT_TRUE(b->Put(fmt::format("n{}", i), std::string(200, 'x')).ok());
                  EXPECT_EQ(early, std::string(1000, 'f'));
                  return Status::OK();
                }).ok());
}

TEST(KvDB, CloseWaitsForReaders) {
  TempDir dir;
  auto db = kvtest::MustOpen(dir.str() + "/w.db");
  ASSERT_TRUE(putOne(db.get(), "k", "v").ok());
  std::unique_ptr<kv::Tx> reader;
  ASSERT_TRUE(db->Begin(false, &reader).ok());
  std::string_view v = *reader->Bucket("BucketDefault")->Get("k");
  std::atomic<bool> closed{false}, released{false};
  std::thread t([&] {
    EXPECT_TRUE(db->Close().ok());
    // Decided by order: the reader ends only after this is set.
    EXPECT_TRUE(released.load()) << "closed while a reader was open";
    closed = true;
  });
  // Paces only: the close's time to return wrongly, were it able to.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(v, "v");  // still mapped
  released = true;
  reader->Rollback().IgnoreError();
  t.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace

}  // namespace zentrova
