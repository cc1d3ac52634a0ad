#pragma once
// Internal to this folder: the page views a cursor stacks and a bucket keeps. They stand in a
// header because the engine's classes hold them by value; nothing outside the engine uses them.

#include <cstddef>
#include <cstdint>

#include "storage/kv/Page.h"

namespace kv {

struct Node;

// A view of one page run (or an inline page image): `data` is its first byte, `len` the
// bytes that belong to it. Every read inside it is checked against `len`.
struct PageRef {
  const uint8_t* data = nullptr;
  size_t len = 0;
  explicit operator bool() const { return data != nullptr; }
  kv::PageId id() const { return pageId(data); }
  uint16_t flags() const { return pageFlags(data); }
  uint16_t count() const { return pageCount(data); }
  uint32_t overflow() const { return pageOverflow(data); }
};

// Stack entry of a cursor: a page or a materialised node, and the element index there.
struct ElemRef {
  PageRef page;
  kv::Node* node = nullptr;
  int index = 0;
  int count() const;
  bool isLeaf() const;
};

}  // namespace kv
