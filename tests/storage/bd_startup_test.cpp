// The real program started in an empty working folder (against the loopback exchange) and
// stopped: every database file it left is a sound engine file, with no lock or copy left over.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/BD.h"
#include "storage/kv/DB.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

namespace zentrova {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BDStartup, FreshFolderLeavesSoundDatabaseFiles) {
  TempDir dir("bdstartup");
  FakeExchange ex(dir.path() / "ca");
  ex.SetServerTime(1760000000000);
  FakeIP ip;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / "program");

  {
    // The program folder is work/program; the working folder and home are work.
    ProgramRun run(work, "program", ex, ip);
    // Running once the GUI address is printed.
    EXPECT_TRUE(run.WaitStdout("http://localhost:", 60s)) << run.Stdout();
    run.Signal(SIGTERM);
    ASSERT_EQ(run.Wait(30s), 0) << "the program did not stop, or not normally";
  }

  ASSERT_TRUE(fs::is_directory(work / "db"));
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / "db")) {
    if (!e.is_regular_file()) continue;
    // The working folder's own lock stays between runs: only a running program holds it.
    if (e.path() == work / kWorkingFolderLock) continue;
    const std::string p = e.path().string();
    ASSERT_EQ(e.path().extension(), ".db") << "left over: " << p;
    ++files;
    std::unique_ptr<kv::DB> db;
    kv::Options ro;
    ro.ReadOnly = true;
    ASSERT_TRUE(kv::DB::Open(p, 0644, &ro, &db).ok()) << p;
    Status st = db->View([&](kv::Tx& tx) {
      for (const auto& err : tx.Check()) ADD_FAILURE() << p << ": " << err;
      return Status::OK();
    });
    EXPECT_TRUE(st.ok()) << p;
    EXPECT_TRUE(db->Close().ok());
  }
  EXPECT_GT(files, 0);
  // The exchange rules fetched at the first start were stored as a record.
  ScopedChdir cd(work);
  std::vector<std::string> keys;
  ASSERT_TRUE(DBKeyList("ExchangeInformation", &keys).ok());
  EXPECT_EQ(keys, std::vector<std::string>{"API"});
}

}  // namespace

}  // namespace zentrova
