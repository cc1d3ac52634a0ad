/*
 * Starts the test entry as a child with its standard output on a pipe, then lets the test wait on
 * that output, on the log files or on the exit. Output is gathered in stdout_ only while
 * WaitStdoutUntil runs; nothing else drains the pipe, so a child that fills it blocks until the
 * next such wait. Wait reaps the child and sets exited_, which tells the destructor whether a
 * process is left to kill.
 */
#include "tests/support/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zentrova {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The test entry sits in the tests' build folder, one above the test's executable.
std::string EntryPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zentrova_startup_entry").string();
}

}  // namespace

ProgramRun::ProgramRun(const fs::path& dir, const std::string& name, const FakeExchange& ex, const FakeIP& ip,
                       const std::vector<std::string>& extra)
    : program_dir_(dir / name) {
  fs::create_directories(program_dir_);
  std::vector<std::string> args{EntryPath(), (program_dir_ / "zentrova").string(), std::to_string(ex.port()),
                                ex.ca_file(), std::to_string(ip.port())};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<std::string> env;
  // The inherited home settings are dropped before the test's own are added, so the child never
  // sees two entries for one name.
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("HOME=" + dir.string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  // These arrays point into the strings of args and env, which must not change from here on. They
  // are built before the fork because allocating in the child could deadlock if another thread
  // held the allocator's lock.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  // Close-on-exec drops both pipe ends when the entry starts; the copy made on descriptor 1 does
  // not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string wd = dir.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    // Exit status 126 means the working folder could not be entered, 127 that the entry could not
    // be started. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (::chdir(wd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd_ = fds[0];
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ProgramRun::WaitStdoutUntil(const std::function<bool(const std::string&)>& done, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done(stdout_)) {
    // Worked out afresh each round, so output arriving in small pieces cannot stretch the total
    // wait beyond timeout.
    const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return done(stdout_);
    stdout_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool ProgramRun::WaitStdout(const std::string& text, milliseconds timeout) {
  return WaitStdoutUntil([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

void ProgramRun::Signal(int sig) { ::kill(pid_, sig); }

int ProgramRun::Wait(milliseconds timeout) {
  // The process's descriptor becomes readable when it exits: no polling of its status.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Where the descriptor cannot be had, the waitpid below blocks until the child ends and timeout
  // has no effect.
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
  }
  int status = 0;
  // With WNOHANG a child still running gives 0, hence -1 here; exited_ stays false, so Wait can be
  // called again and the destructor still kills the child.
  if (::waitpid(pid_, &status, fd >= 0 ? WNOHANG : 0) != pid_) return -1;
  exited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ProgramRun::LogLines() const {
  std::vector<std::string> lines;
  std::vector<fs::path> files;
  if (fs::exists(program_dir_ / "log"))
    for (const auto& e : fs::directory_iterator(program_dir_ / "log")) files.push_back(e.path());
  // Directory iteration has no set order, so the names are sorted to make the result repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  return lines;
}

std::string ProgramRun::Log() const {
  std::string s;
  for (const auto& l : LogLines()) s += l + "\n";
  return s;
}

bool ProgramRun::LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

bool ProgramRun::WaitLog(const std::string& text, milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!LogHas(text)) {
    // Checked only after the text was looked for, so even a zero timeout reads the log once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));  // polls; the condition decides
  }
  return true;
}

uint64_t ProgramRun::LogBytes() const {
  uint64_t n = 0;
  if (fs::exists(program_dir_ / "log"))
    for (const auto& e : fs::directory_iterator(program_dir_ / "log")) n += fs::file_size(e.path());
  return n;
}

}  // namespace zentrova
