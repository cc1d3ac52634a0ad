#pragma once
// The seeds of a property test: its default range, or the one ZENTROVA_SEED_<NAME> gives ("7"
// or "1-200"), so that a red run can be repeated seed for seed and a longer one asked for. The
// range in use is printed as "seeds ZENTROVA_SEED_<NAME>=<first>-<last>", the line
// scripts/test gathers from the runs' output. A value that is not a range fails the test.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zentrova {

struct SeedRange {
  uint64_t first = 0, last = 0;  // both included
};

inline SeedRange Seeds(const std::string& name, uint64_t first, uint64_t last) {
  const std::string var = "ZENTROVA_SEED_" + name;
  SeedRange r{first, last};
  if (const char* v = std::getenv(var.c_str()); v != nullptr && *v != '\0') {
    const std::string text = v;
    const char* end = text.data() + text.size();
    std::from_chars_result got = std::from_chars(text.data(), end, r.first);
    r.last = r.first;
    if (got.ec == std::errc() && got.ptr != end && *got.ptr == '-') got = std::from_chars(got.ptr + 1, end, r.last);
    if (got.ec != std::errc() || got.ptr != end || r.last < r.first) {
      ADD_FAILURE() << var << "=\"" << text << "\" is not a seed or a range of seeds (\"7\", \"1-200\")";
      r = {first, last};
    }
  }
  std::printf("seeds %s=%llu-%llu\n", var.c_str(), static_cast<unsigned long long>(r.first),
              static_cast<unsigned long long>(r.last));
  std::fflush(stdout);
  return r;
}

}  // namespace zentrova
