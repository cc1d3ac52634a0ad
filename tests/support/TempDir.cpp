/*
 * Ties a temporary folder and a change of working folder to object lifetimes; both destructors use
 * the error_code overloads, so a failed clean-up is ignored rather than thrown.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace zentrova {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so path_ is taken from tmpl afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(to);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

}  // namespace zentrova
