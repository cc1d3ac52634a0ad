#pragma once
// JSON texts nested far deeper than any real reply, as a hostile peer sends them.

#include <string>
#include <string_view>

namespace zentrova {

// inner inside `depth` lists: [[[...inner...]]].
inline std::string NestedLists(int depth, std::string_view inner = "1") {
  std::string s(static_cast<std::size_t>(depth), '[');
  s += inner;
  s.append(static_cast<std::size_t>(depth), ']');
  return s;
}

// inner inside `depth` objects of one member "a": {"a":{"a":...inner...}}.
inline std::string NestedObjects(int depth, std::string_view inner = "1") {
  std::string s;
  s.reserve(static_cast<std::size_t>(depth) * 6 + inner.size());
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  s += inner;
  s.append(static_cast<std::size_t>(depth), '}');
  return s;
}

}  // namespace zentrova
