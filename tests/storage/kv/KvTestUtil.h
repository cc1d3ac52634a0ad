/*
 * Moves whole files to and from byte vectors and opens databases, reporting a failed open through
 * gtest.
 */
#pragma once
// Small helpers shared by the engine's tests: whole-file reads and writes, opening a handle.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "storage/kv/DB.h"

namespace zentrova::kvtest {

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A failed open is recorded without ending the test, so the caller must check the pointer before
// using it.
inline std::unique_ptr<kv::DB> MustOpen(const std::string& path, const kv::Options* o = nullptr) {
  std::unique_ptr<kv::DB> db;
  Status st = kv::DB::Open(path, 0644, o, &db);
  EXPECT_TRUE(st.ok()) << st.message();
  return db;
}

}  // namespace zentrova::kvtest
