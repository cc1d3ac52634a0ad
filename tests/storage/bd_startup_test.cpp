// The real program started in an empty working folder (against the loopback exchange) and
// stopped: every database file it left is a sound engine file, with no lock or copy left over.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/BD.h"
#include "storage/kv/DB.h"
#include "tests/support/FakeExchange.h"
#include "tests/support/FakeIP.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace zentrova {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test entry of the main routine sits in the tests' build folder, one above this one.
std::string EntryPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zentrova_startup_entry").string();
}

TEST(BDStartup, FreshFolderLeavesSoundDatabaseFiles) {
  TempDir dir("bdstartup");
  FakeExchange ex(dir.path() / "ca");
  ex.SetServerTime(1760000000000);
  FakeIP ip;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / "program");

  std::vector<std::string> args{EntryPath(), (work / "program" / "zentrova").string(), std::to_string(ex.port()),
                                ex.ca_file(), std::to_string(ip.port())};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("HOME=", 0) != 0 && s.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(s);
  }
  env.push_back("HOME=" + dir.str());
  env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string wd = work.string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    if (::chdir(wd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);

  // Running once the GUI address is printed.
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (out.find("http://localhost:") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_NE(out.find("http://localhost:"), std::string::npos) << out;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not stop";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(fs::is_directory(work / "db"));
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / "db")) {
    if (!e.is_regular_file()) continue;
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
