// Record-store keys: the JSON text of the key string, HTML-safe.

#include <nlohmann/json.hpp>

#include "storage/BD.h"

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there starts none.
size_t ValidUtf8Length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string DBKeyJson(const std::string& key) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < key.size()) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = ValidUtf8Length(key, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(key[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(key[i + 2]) == 0xA8 || static_cast<unsigned char>(key[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(key[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(key, i, n);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

Status DBKeyFromJson(const std::string& stored, std::string* key) {
  try {
    nlohmann::json j = nlohmann::json::parse(stored);
    if (!j.is_string()) return Status::Corruption("json: key is a " + std::string(j.type_name()) + ", not a text");
    *key = j.get<std::string>();
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Corruption(e.what());
  }
}
