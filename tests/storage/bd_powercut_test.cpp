// Power cuts during a compaction and the first save after it: at every write, flush, rename
// and folder flush the power goes off and the disk forgets what was not flushed (everything,
// all but the newest write of each file, or a random torn subset; names changed since their
// folder's last flush are undone). Afterwards the database holds every record it held, and
// every record whose save had returned.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/BD.h"
#include "storage/kv/DB.h"
#include "storage/kv/Platform.h"
#include "tests/storage/kv/KvTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PowerCutEnv.h"
#include "tests/support/Seeds.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

namespace fs = std::filesystem;
using Pairs = std::map<std::string, std::string>;

Pairs Dump(const std::string& path) {
  std::vector<std::string> k, v;
  Status st = DBLoadIntervalRaw(path, kBucketDefault, std::nullopt, "Key-Value", std::nullopt, &k, &v);
  EXPECT_TRUE(st.ok()) << st.message();
  Pairs p;
  for (size_t i = 0; i < k.size(); ++i) p[k[i]] = v[i];
  return p;
}

std::vector<std::string> CheckFile(const std::string& path) {
  std::vector<std::string> errs;
  std::unique_ptr<kv::DB> db;
  Status st = kv::DB::Open(path, 0644, nullptr, &db);
  if (!st.ok()) return {st.message()};
  st = db->View([&](kv::Tx& tx) {
    errs = tx.Check();
    return Status::OK();
  });
  if (!st.ok()) errs.push_back(st.message());
  db->Close().IgnoreError();
  return errs;
}

class BDPowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DBtoPath("", "NN", &path_).ok());
    std::vector<std::string> keys, values;
    for (int i = 0; i < 450; ++i) {
      keys.push_back("\"key" + std::to_string(i) + "\"");
      values.push_back(std::string(size_t(100 + i % 150), char('a' + i % 26)));
    }
    ASSERT_TRUE(DBSavePackRaw(path_, kBucketDefault, keys, values).ok());
    // Most records go: the compaction has free pages to drop and a smaller file to write.
    {
      std::unique_ptr<kv::DB> db = kvtest::MustOpen(path_);
      ASSERT_TRUE(db->Update([&](kv::Tx& tx) {
                      kv::Bucket* b = tx.Bucket(kBucketDefault);
                      for (size_t i = 0; i < keys.size(); ++i) {
                        if (i % 3 == 0) {
                          all_[keys[i]] = values[i];
                          continue;
                        }
                        Status st = b->Delete(keys[i]);
                        if (!st.ok()) return st;
                      }
                      return Status::OK();
                    }).ok());
      db->Close().IgnoreError();
    }
    ASSERT_TRUE(Dump(path_) == all_);
    base_ = kvtest::ReadFile(path_);
    for (int i = 0; i < 20; ++i) {
      extraKeys_.push_back("\"after" + std::to_string(i) + "\"");
      extraValues_.push_back(std::string(size_t(100 + i), 'z'));
    }
  }

  void Reset() {
    for (const auto& e : fs::directory_iterator("db")) fs::remove(e.path());
    kvtest::WriteFile(path_, base_);
  }

  struct Outcome {
    bool compacted = false;
    bool saved = false;
    int64_t steps = 0;
  };

  // The compaction, then a save into the compacted file; the power goes off before change
  // number cut (-1: after both).
  Outcome Run(PowerCutEnv& env, int64_t cut) {
    ScopedEnv scoped(&env);
    env.CutAt(cut);
    Outcome o;
    o.compacted = Defragmentation(path_).ok();
    o.saved = DBSavePackRaw(path_, kBucketDefault, extraKeys_, extraValues_).ok();
    o.steps = env.Steps();
    env.Kill();
    return o;
  }

  TempDir dir_{"bdpowercut"};
  ScopedChdir cd_{dir_.path()};
  std::string path_;
  Pairs all_;
  std::vector<uint8_t> base_;
  std::vector<std::string> extraKeys_, extraValues_;
};

TEST_F(BDPowerCut, CompactionCutAtAnyStepKeepsEveryRecord) {
  int64_t total = 0;
  {
    Reset();
    PowerCutEnv env(dir_.str());
    Outcome o = Run(env, -1);
    ASSERT_TRUE(o.compacted && o.saved);
    total = o.steps;
    env.PowerCut(PowerCutEnv::Loss::kAll);
    Pairs want = all_;
    for (size_t i = 0; i < extraKeys_.size(); ++i) want[extraKeys_[i]] = extraValues_[i];
    ASSERT_TRUE(Dump(path_) == want);
    ASSERT_LT(fs::file_size(path_), base_.size());
  }

  std::vector<std::pair<PowerCutEnv::Loss, uint32_t>> losses = {
      {PowerCutEnv::Loss::kAll, 1}, {PowerCutEnv::Loss::kAllButNewest, 1}, {PowerCutEnv::Loss::kNone, 1}};
  const SeedRange seeds = Seeds("BD_POWERCUT", 1, 4);
  for (uint64_t seed = seeds.first; seed <= seeds.last; ++seed)
    losses.push_back({PowerCutEnv::Loss::kRandom, static_cast<uint32_t>(seed)});

  for (int64_t cut = 0; cut <= total; ++cut) {
    for (auto [loss, seed] : losses) {
      SCOPED_TRACE(testing::Message() << "power cut before change " << cut << " of " << total << ", loss "
                                      << int(loss) << ", seed " << seed);
      Reset();
      PowerCutEnv env(dir_.str(), seed);
      Outcome o;
      {
        LogCapture quiet;
        o = Run(env, cut == total ? -1 : cut);
      }
      env.PowerCut(loss);
      // The checks need no real flushes: a layer that loses nothing stands in for the disk.
      PowerCutEnv after(dir_.str());
      ScopedEnv scoped(&after);

      for (const auto& e : CheckFile(path_)) ADD_FAILURE() << e;
      Pairs got = Dump(path_);
      Pairs with = all_;
      for (size_t i = 0; i < extraKeys_.size(); ++i) with[extraKeys_[i]] = extraValues_[i];
      if (o.saved)
        EXPECT_TRUE(got == with) << "a save that returned was lost: " << got.size() << " records of " << with.size();
      else
        EXPECT_TRUE(got == all_ || got == with) << got.size() << " records of " << all_.size();
      // What an interrupted compaction left behind is cleared by the next one.
      {
        LogCapture quiet;
        ASSERT_TRUE(Defragmentation(path_).ok());
      }
      EXPECT_TRUE(Dump(path_) == got) << "the next compaction changed the records";
      if (HasFailure()) return;
    }
  }
}

}  // namespace

}  // namespace zentrova
