#pragma once
// JSON read from outside the process (replies, stream frames, stored records). Nesting is
// bounded while the value is built, so no later walk over it (dump, a decoder's recursion)
// can exhaust a thread's stack, and the cost is linear in the text for both kinds of value.
// Stateless: safe from any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/Status.h"

namespace zentrova {

// Far deeper than any reply or frame of the exchange or the IP lookup (a few levels).
inline constexpr int kJsonMaxDepth = 64;

// Parses text into *out (left null on failure). Corruption when the text is not one JSON value
// (the parser's message) or opens more than max_depth arrays and objects inside one another.
Status ParseJson(std::string_view text, nlohmann::json* out, int max_depth = kJsonMaxDepth);

// The same, each object keeping its members in the text's order; a repeated name keeps its
// first place and takes its last value, as the library's own parse does.
Status ParseJson(std::string_view text, nlohmann::ordered_json* out, int max_depth = kJsonMaxDepth);

// A short text of an outside value for a log line or an error: a scalar as JSON (a text only
// when short), a list or an object by its kind and size, never the whole value.
std::string JsonBrief(const nlohmann::json& v);

}  // namespace zentrova
