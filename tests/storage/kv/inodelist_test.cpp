// A node's element list against a plain sorted vector: runs of in-order appends (which fill
// whole chunks and grow the chunk index in place) mixed with inserts, erases and lookups
// anywhere, so the index is checked both grown and rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "storage/kv/InodeList.h"

namespace zentrova {

namespace {

TEST(KvInodeList, AgreesWithASortedVector) {
  std::mt19937 rng(7);
  std::vector<std::string> keys;  // backing store for the views; never shrinks
  keys.reserve(200000);
  std::vector<std::string_view> model;
  kv::InodeList list;
  auto key = [&](uint32_t v) {
    char k[16];
    std::snprintf(k, sizeof k, "%010u", v);
    keys.emplace_back(k);
    return std::string_view(keys.back());
  };
  uint32_t next = 1000000;  // appended keys lie above every random one
  for (int round = 0; round < 400; ++round) {
    const int op = static_cast<int>(rng() % 4);
    if (op == 0) {
      // A run of appends, through insert at the end and through push_back.
      const int n = 1 + static_cast<int>(rng() % 700);
      for (int i = 0; i < n; ++i) {
        kv::Inode e;
        e.key = key(next++);
        if (rng() % 2)
          list.insert(list.size(), e);
        else
          list.push_back(e);
        model.push_back(e.key);
      }
    } else if (op == 1) {
      for (int i = 0; i < 50; ++i) {
        kv::Inode e;
        e.key = key(static_cast<uint32_t>(rng() % 999999));
        const size_t at = list.lowerBound(e.key);
        ASSERT_EQ(at, static_cast<size_t>(std::lower_bound(model.begin(), model.end(), e.key) - model.begin()));
        list.insert(at, e);
        model.insert(model.begin() + static_cast<long>(at), e.key);
      }
    } else if (op == 2 && !model.empty()) {
      for (int i = 0; i < 30 && !model.empty(); ++i) {
        const size_t at = rng() % model.size();
        list.erase(at);
        model.erase(model.begin() + static_cast<long>(at));
      }
    } else {
      for (int i = 0; i < 100 && !model.empty(); ++i) {
        const size_t at = rng() % model.size();
        ASSERT_EQ(list[at].key, model[at]) << round << " " << at;
        ASSERT_EQ(list.lowerBound(model[at]), static_cast<size_t>(std::lower_bound(model.begin(), model.end(), model[at]) - model.begin()));
      }
    }
    ASSERT_EQ(list.size(), model.size());
  }
  size_t i = 0;
  list.each([&](const kv::Inode& e) { ASSERT_EQ(e.key, model[i++]); });
  for (size_t j = 0; j < model.size(); j += 97) ASSERT_EQ(list[j].key, model[j]) << j;
}

}  // namespace

}  // namespace zentrova
