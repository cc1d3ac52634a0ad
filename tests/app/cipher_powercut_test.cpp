// Power cuts while the key file is made: at every write, flush, link, removal and folder flush
// the power goes off and the disk forgets what was not flushed. A key handed out must be the
// key on the disk afterwards (else records encrypted with it become unreadable), and a key file
// that is there holds a whole key.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/Cipher.h"
#include "app/Platform.h"
#include "tests/support/PowerCutEnv.h"
#include "tests/support/Seeds.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(CipherKeyPowerCut, AKeyHandedOutSurvivesAndNoPartKeyIsLeft) {
  auto fresh = [](TempDir& d) {
    fs::create_directories(d.path() / "zentrova");
    return d.path() / "zentrova" / "cipher.key";
  };
  int64_t total = 0;
  {
    TempDir d("keypowercut");
    fs::path file = fresh(d);
    PowerCutEnv env(d.str());
    ScopedEnv scoped(&env);
    CipherKey key{};
    ASSERT_TRUE(LoadOrCreateCipherKey(file, &key).ok());
    total = env.Steps();
  }
  ASSERT_GE(total, 3);  // the write, its flush, the link and the folder flush at the least

  std::vector<std::pair<PowerCutEnv::Loss, uint32_t>> losses = {
      {PowerCutEnv::Loss::kAll, 1}, {PowerCutEnv::Loss::kAllButNewest, 1}, {PowerCutEnv::Loss::kNone, 1}};
  const SeedRange seeds = Seeds("CIPHER_POWERCUT", 1, 8);
  for (uint64_t seed = seeds.first; seed <= seeds.last; ++seed)
    losses.push_back({PowerCutEnv::Loss::kRandom, static_cast<uint32_t>(seed)});

  for (int64_t cut = 0; cut <= total; ++cut) {
    for (auto [loss, seed] : losses) {
      SCOPED_TRACE(testing::Message() << "power cut before change " << cut << " of " << total << ", loss "
                                      << int(loss) << ", seed " << seed);
      TempDir d("keypowercut");
      fs::path file = fresh(d);
      PowerCutEnv env(d.str(), seed);
      CipherKey handed{};
      Status s;
      {
        ScopedEnv scoped(&env);
        env.CutAt(cut == total ? -1 : cut);
        s = LoadOrCreateCipherKey(file, &handed);
        env.Kill();
      }
      env.PowerCut(loss);

      if (fs::exists(file)) {
        EXPECT_EQ(Read(file).size(), handed.size()) << "a part key was left";
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      } else {
        EXPECT_FALSE(s.ok()) << "the key handed out is gone";
      }
      // The next start reads the key that was handed out, or makes one when none was.
      CipherKey next{};
      Status n = LoadOrCreateCipherKey(file, &next);
      EXPECT_TRUE(n.ok()) << n.message();
      if (s.ok()) {
        EXPECT_TRUE(next == handed) << "the key handed out was replaced";
      }
      // A cut may leave the private temporary file beside it, never another name.
      for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path() != file) {
          EXPECT_EQ(e.path().filename().string().rfind(".cipher.key.", 0), 0u) << e.path();
        }
      if (HasFailure()) return;
    }
  }
}

// A run killed at any step while it makes the key file, the next run reading what it left, then
// a power cut: the key the next run handed out is still the one on the disk.
TEST(CipherKeyPowerCut, AKeyReadAfterAKilledRunSurvivesAPowerCut) {
  for (int64_t cut = 0; cut <= 5; ++cut) {
    SCOPED_TRACE(testing::Message() << "run killed before change " << cut);
    TempDir d("keypowercut");
    fs::create_directories(d.path() / "zentrova");
    fs::path file = d.path() / "zentrova" / "cipher.key";
    PowerCutEnv env(d.str());
    ScopedEnv scoped(&env);
    CipherKey first{}, second{};
    env.CutAt(cut);
    LoadOrCreateCipherKey(file, &first).IgnoreError();
    env.Restart();
    ASSERT_TRUE(LoadOrCreateCipherKey(file, &second).ok());
    env.PowerCut(PowerCutEnv::Loss::kAll);
    CipherKey third{};
    ASSERT_TRUE(LoadOrCreateCipherKey(file, &third).ok());
    EXPECT_TRUE(third == second) << "the key the second run used is gone";
  }
}

}  // namespace

}  // namespace zentrova
