#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when
// the object dies. Tests that need a working folder chdir into it with ScopedChdir.

#include <filesystem>
#include <string>

namespace zentrova {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zentrova");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Changes the working folder for its lifetime. The working folder is process-wide:
// tests that use it must not run threads that rely on it after the scope ends.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& to);
  ~ScopedChdir();

 private:
  std::filesystem::path old_;
};

}  // namespace zentrova
