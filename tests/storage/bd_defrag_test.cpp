// Compaction: every record kept byte for byte, the file shrinks, and a crash at any point of
// it loses nothing.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/BD.h"
#include "storage/kv/DB.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

namespace fs = std::filesystem;
using Pairs = std::map<std::string, std::string>;

class BDDefragTest : public ::testing::Test {
 protected:
  TempDir dir_{"bddefrag"};
  ScopedChdir cd_{dir_.path()};
};

Pairs Dump(const std::string& path) {
  std::vector<std::string> k, v;
  Status st = DBLoadIntervalRaw(path, kBucketDefault, std::nullopt, "Key-Value", std::nullopt, &k, &v);
  EXPECT_TRUE(st.ok()) << st.message();
  Pairs p;
  for (size_t i = 0; i < k.size(); ++i) p[k[i]] = v[i];
  return p;
}

// Every page reachable and accounted for: the file is a sound engine file.
void ExpectSoundFile(const std::string& path) {
  std::unique_ptr<kv::DB> db;
  ASSERT_TRUE(kv::DB::Open(path, 0644, nullptr, &db).ok());
  Status st = db->View([](kv::Tx& tx) {
    std::vector<std::string> errs = tx.Check();
    for (const auto& e : errs) ADD_FAILURE() << e;
    return Status::OK();
  });
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(db->Close().ok());
}

std::string Value(int i, size_t len) {
  std::string v(len, '\0');
  std::mt19937 rng(i);
  for (auto& c : v) c = static_cast<char>(rng());
  return v;
}

Pairs Fill(const std::string& path, int n, size_t len) {
  Pairs all;
  std::vector<std::string> keys, values;
  for (int i = 0; i < n; ++i) {
    keys.push_back("\"key" + std::to_string(i) + "\"");
    values.push_back(Value(i, len + i % 97));
    all[keys.back()] = values.back();
  }
  EXPECT_TRUE(DBSavePackRaw(path, kBucketDefault, keys, values).ok());
  return all;
}

TEST_F(BDDefragTest, KeepsEveryRecordAndShrinks) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "NN", &path).ok());
  Pairs all = Fill(path, 4000, 1000);
  // Lose most of the keys in one transaction: their pages go to the free list, the file keeps
  // its length.
  {
    std::unique_ptr<kv::DB> db;
    ASSERT_TRUE(kv::DB::Open(path, 0644, nullptr, &db).ok());
    ASSERT_TRUE(db->Update([&](kv::Tx& tx) {
                    kv::Bucket* b = tx.Bucket(kBucketDefault);
                    for (int i = 0; i < 4000; ++i) {
                      if (i % 10 == 0) continue;
                      const std::string k = "\"key" + std::to_string(i) + "\"";
                      Status st = b->Delete(k);
                      if (!st.ok()) return st;
                      all.erase(k);
                    }
                    return Status::OK();
                  }).ok());
    EXPECT_TRUE(db->Close().ok());
  }
  const auto before = fs::file_size(path);
  ASSERT_EQ(Dump(path), all);
  ASSERT_TRUE(Defragmentation(path).ok());
  EXPECT_LT(fs::file_size(path), before / 2);
  EXPECT_EQ(Dump(path), all);
  ExpectSoundFile(path);
  for (const char* leftover : {".bak", ".compact", ".compact.lock", ".lock"}) EXPECT_FALSE(fs::exists(path + leftover)) << leftover;
  // Still writable afterwards.
  ASSERT_TRUE(DBSavePackRaw(path, kBucketDefault, {"\"after\""}, {"x"}).ok());
  EXPECT_EQ(Dump(path).size(), all.size() + 1);
}

TEST_F(BDDefragTest, MissingFileFailsAndCreatesNothing) {
  ASSERT_TRUE(fs::create_directory("db"));
  LogCapture log;
  Status st = Defragmentation("db/User.db");
  EXPECT_EQ(st.message().rfind("rename err: ", 0), 0u) << st.message();
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Не удалось переименовать файл ("));
  EXPECT_TRUE(fs::is_empty("db"));
}

TEST_F(BDDefragTest, FileWithoutBucketGetsAnEmptyOne) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "Bot", &path).ok());
  std::vector<std::string> v;
  EXPECT_EQ(DBLoadPackRaw(path, kBucketDefault, {"x"}, &v).message(), "Bucket not found");
  LogCapture log;
  ASSERT_TRUE(Defragmentation(path).ok());
  EXPECT_TRUE(log.Contains("Коллекция не найдена!"));
  EXPECT_TRUE(Dump(path).empty());
}

// Leftovers of an interrupted compaction: a stale copy is dropped, an old backup removed, and a
// backup that is the only copy (the file itself gone) is put back.
TEST_F(BDDefragTest, LeftoversAreCleanedOrRestored) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "User", &path).ok());
  Pairs all = Fill(path, 50, 100);
  { std::ofstream(path + ".bak") << "old backup"; }
  { std::ofstream(path + ".compact") << "half a copy"; }
  ASSERT_TRUE(Defragmentation(path).ok());
  EXPECT_FALSE(fs::exists(path + ".bak"));
  EXPECT_FALSE(fs::exists(path + ".compact"));
  EXPECT_EQ(Dump(path), all);

  fs::rename(path, path + ".bak");
  ASSERT_TRUE(Defragmentation(path).ok());
  EXPECT_FALSE(fs::exists(path + ".bak"));
  EXPECT_EQ(Dump(path), all);
}

// A compaction that cannot write its copy keeps the old file and says so after the failure's
// line; one that succeeded beside a backup it cannot remove says that.
TEST_F(BDDefragTest, TheBackupLines) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "User", &path).ok());
  Pairs all = Fill(path, 50, 100);
  // A folder where the copy would be: it can be neither removed nor opened.
  ASSERT_TRUE(fs::create_directories(path + ".compact/inside"));
  {
    LogCapture log;
    EXPECT_FALSE(Defragmentation(path).ok());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.All();
    EXPECT_NE(lines[0].find("ОШИБКА!!! Не удалось открыть файл ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ОШИБКА!!!  Востановливаем старый файл  "), std::string::npos) << lines[1];
    EXPECT_EQ(Dump(path), all);
  }
  fs::remove_all(path + ".compact");
  ASSERT_TRUE(fs::create_directories(path + ".bak/inside"));
  {
    LogCapture log;
    EXPECT_TRUE(Defragmentation(path).ok());
    EXPECT_TRUE(log.Contains("Внимание: БД дефрагментирована, но не удалось удалить бэкап: remove: ")) << log.All();
    EXPECT_FALSE(log.Contains("Востановливаем")) << log.All();
    EXPECT_EQ(Dump(path), all);
  }
  fs::remove_all(path + ".bak");
  LogCapture log;
  EXPECT_TRUE(Defragmentation(path).ok());
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

// A child compacts over and over and is killed with SIGKILL at a random moment; every record
// must still be there afterwards, and the next compaction must work.
TEST_F(BDDefragTest, KilledAtAnyPointLosesNothing) {
  std::string path;
  ASSERT_TRUE(DBtoPath("", "NN", &path).ok());
  Pairs all = Fill(path, 3000, 600);
  std::mt19937 rng(12345);
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  int interrupted = 0;  // runs killed while a copy was being written
  // Every third child is killed as soon as its copy is seen, so some kill lands inside a
  // compaction however fast or slow the machine; the others at a random moment. At least ten
  // runs and one interrupted copy, more while time is left.
  auto more = [&] { return runs < 60 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20); };
  while (runs < 10 || interrupted == 0 || more()) {
    ASSERT_LT(runs, 300) << "no kill landed inside a compaction";
    const bool atCopy = runs % 3 == 2;
    ++runs;
    const int delayUs = std::uniform_int_distribution<int>(0, 40000)(rng);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        if (!Defragmentation(path).ok()) _exit(3);
      }
    }
    if (atCopy) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(path + ".compact") && std::chrono::steady_clock::now() < until) usleep(200);
    } else {
      usleep(delayUs);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    interrupted += fs::exists(path + ".compact");
    ASSERT_EQ(Dump(path), all) << "after run " << runs << " killed at " << delayUs << " us";
  }
  ASSERT_TRUE(Defragmentation(path).ok());
  EXPECT_EQ(Dump(path), all);
  ExpectSoundFile(path);
}

}  // namespace

}  // namespace zentrova
