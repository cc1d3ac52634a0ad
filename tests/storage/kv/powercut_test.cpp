// Power cuts during commits: the layer under the engine forgets what was not flushed, in the
// ways a disk may (everything unflushed, all but the newest write, a random subset with torn
// sectors), at every write and flush of a run of commits. Reopened, the file must be sound and
// hold the last commit that returned or the one that was under way.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/kv/DB.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/PowerCutEnv.h"
#include "tests/support/Seeds.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

using State = std::map<std::string, std::string>;

constexpr int kRounds = 4;
constexpr int kKeys = 400;

std::string Value(int round, int i) {
  std::string v(size_t(40 + (i * 37 + round * 11) % 360), '\0');
  for (size_t j = 0; j < v.size(); ++j) v[j] = char('a' + (i + round * 7 + int(j)) % 26);
  return v;
}

// One commit's changes, scattered over the tree so that it writes several separate page runs,
// frees pages that a later round reuses, and adds an overflow value that grows the file.
Status Round(kv::Tx& tx, int round) {
  auto [a, err] = tx.CreateBucketIfNotExists("a");
  if (!err.ok()) return err;
  for (int i = round; i < kKeys; i += 3 + round) {
    Status st = a->Put(std::string("k") + std::to_string(i), Value(round, i));
    if (!st.ok()) return st;
  }
  for (int i = round; i < kKeys; i += 13) {
    Status st = a->Delete(std::string("k") + std::to_string(i * 7 % kKeys));
    if (!st.ok()) return st;
  }
  Status st = a->Put(std::string("big") + std::to_string(round), std::string(size_t(3 * 4096 + round * 100), char('A' + round)));
  if (!st.ok()) return st;
  if (round == 1) {
    auto [b, berr] = tx.CreateBucket("b");
    if (!berr.ok()) return berr;
    for (int i = 0; i < 50; ++i) {
      st = b->Put(std::string("b") + std::to_string(i), Value(round, i));
      if (!st.ok()) return st;
    }
  }
  if (round == 3) return tx.DeleteBucket("b");
  return Status::OK();
}

State Dump(kv::DB* db) {
  State s;
  Status st = db->View([&](kv::Tx& tx) {
    return tx.ForEach([&](std::string_view name, kv::Bucket* b) {
      return b->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
        s[std::string(name) + '/' + std::string(k)] = v ? std::string(*v) : "<bucket>";
        return Status::OK();
      });
    });
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return s;
}

std::vector<std::string> CheckFile(kv::DB* db) {
  std::vector<std::string> errs;
  Status st = db->View([&](kv::Tx& tx) {
    errs = tx.Check();
    return Status::OK();
  });
  if (!st.ok()) errs.push_back(st.message());
  return errs;
}

const char* LossName(PowerCutEnv::Loss l) {
  switch (l) {
    case PowerCutEnv::Loss::kAll: return "all unflushed lost";
    case PowerCutEnv::Loss::kAllButNewest: return "all but the newest write lost";
    case PowerCutEnv::Loss::kRandom: return "random subset lost";
    case PowerCutEnv::Loss::kNone: return "nothing lost";
  }
  return "";
}

class KvPowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file as it stands before the rounds, flushed; and each round's state, from a run
    // without faults.
    TempDir d("kvpowercut");
    std::string path = (d.path() / "t.db").string();
    auto db = kvtest::MustOpen(path);
    ASSERT_TRUE(db->Update([](kv::Tx& tx) { return Round(tx, 0); }).ok());
    states_.push_back(Dump(db.get()));
    db->Close().IgnoreError();
    base_ = kvtest::ReadFile(path);
    db = kvtest::MustOpen(path);
    for (int r = 1; r <= kRounds; ++r) {
      ASSERT_TRUE(db->Update([&](kv::Tx& tx) { return Round(tx, r); }).ok());
      states_.push_back(Dump(db.get()));
    }
    db->Close().IgnoreError();
    for (size_t i = 1; i < states_.size(); ++i) ASSERT_NE(states_[i], states_[i - 1]);
  }

  struct Outcome {
    int committed = 0;  // rounds whose commit returned success
    int64_t steps = 0;  // changes made under the layer
  };

  // Runs the rounds over a copy of the base file with the power going off before change
  // number cut (-1: after the last round).
  Outcome Run(PowerCutEnv& env, const std::string& path, int64_t cut) {
    Outcome out;
    kv::Options o;
    o.env = &env;
    std::unique_ptr<kv::DB> db;
    Status st = kv::DB::Open(path, 0644, &o, &db);
    EXPECT_TRUE(st.ok()) << st.message();
    if (!st.ok()) return out;
    // Counting starts with the commits: opening changes nothing on the disk.
    int64_t opened = env.Steps();
    if (cut >= 0) env.CutAt(opened + cut);
    for (int r = 1; r <= kRounds; ++r) {
      if (!db->Update([&](kv::Tx& tx) { return Round(tx, r); }).ok()) break;
      out.committed = r;
    }
    out.steps = env.Steps() - opened;
    env.Kill();
    db->Close().IgnoreError();
    return out;
  }

  std::vector<uint8_t> base_;
  std::vector<State> states_;
};

TEST_F(KvPowerCut, EveryWriteAndFlushOfACommitRunLeavesTheLastOrTheInterruptedCommit) {
  int64_t total = 0;
  {
    TempDir d("kvpowercut");
    std::string path = (d.path() / "t.db").string();
    kvtest::WriteFile(path, base_);
    PowerCutEnv env(d.str());
    Outcome o = Run(env, path, -1);
    ASSERT_EQ(o.committed, kRounds);
    total = o.steps;
  }
  // Two writes and two flushes per commit at the very least.
  ASSERT_GE(total, 4 * kRounds);

  std::vector<std::pair<PowerCutEnv::Loss, uint32_t>> losses = {
      {PowerCutEnv::Loss::kAll, 1}, {PowerCutEnv::Loss::kAllButNewest, 1}, {PowerCutEnv::Loss::kNone, 1}};
  const SeedRange seeds = Seeds("KV_POWERCUT", 1, 6);
  for (uint64_t seed = seeds.first; seed <= seeds.last; ++seed)
    losses.push_back({PowerCutEnv::Loss::kRandom, static_cast<uint32_t>(seed)});

  int sawInterrupted = 0;
  for (int64_t cut = 0; cut <= total; ++cut) {
    for (auto [loss, seed] : losses) {
      SCOPED_TRACE(testing::Message() << "power cut before change " << cut << " of " << total << ", "
                                      << LossName(loss) << ", seed " << seed);
      TempDir d("kvpowercut");
      std::string path = (d.path() / "t.db").string();
      kvtest::WriteFile(path, base_);
      PowerCutEnv env(d.str(), seed);
      Outcome o = Run(env, path, cut == total ? -1 : cut);
      env.PowerCut(loss);

      std::unique_ptr<kv::DB> db;
      Status st = kv::DB::Open(path, 0644, nullptr, &db);
      ASSERT_TRUE(st.ok()) << st.message();
      std::vector<std::string> errs = CheckFile(db.get());
      for (const auto& e : errs) ADD_FAILURE() << e;
      State got = Dump(db.get());
      db->Close().IgnoreError();
      bool last = got == states_[size_t(o.committed)];
      bool next = o.committed < kRounds && got == states_[size_t(o.committed) + 1];
      EXPECT_TRUE(last || next) << o.committed << " commits had returned";
      if (next) sawInterrupted++;
      if (!errs.empty() || !(last || next)) return;
    }
  }
  // The cut between a commit's last flush and its return keeps that commit: the test reaches it.
  EXPECT_GT(sawInterrupted, 0);
}

// A new file's name lives in its folder: a commit into a file that open just made is lost
// with the name unless the folder was flushed before the commit returned.
TEST(KvPowerCutNewFile, ACommitIntoANewFileSurvivesTheCut) {
  TempDir d("kvpowercut");
  std::string path = (d.path() / "new.db").string();
  PowerCutEnv env(d.str());
  kv::Options o;
  o.env = &env;
  std::unique_ptr<kv::DB> db;
  Status st = kv::DB::Open(path, 0644, &o, &db);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(db->Update([](kv::Tx& tx) {
                  auto [b, err] = tx.CreateBucketIfNotExists("a");
                  if (!err.ok()) return err;
                  return b->Put("k", "v");
                }).ok());
  env.Kill();
  db->Close().IgnoreError();
  env.PowerCut(PowerCutEnv::Loss::kAll);

  st = kv::DB::Open(path, 0644, nullptr, &db);
  ASSERT_TRUE(st.ok()) << st.message();
  State got = Dump(db.get());
  db->Close().IgnoreError();
  EXPECT_EQ(got, (State{{"a/k", "v"}}));
}

}  // namespace

}  // namespace zentrova
