/*
 * Converts bytes to lowercase hexadecimal text and back, with the byte-span and vector forms
 * passing through the string ones.
 */
#include "tests/support/Hex.h"

#include <stdexcept>

namespace zentrova {

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("not a hexadecimal digit: ") + c);
}

}  // namespace

std::string Hex(std::string_view bytes, std::string_view sep) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(sep);
    // Without the cast, a byte from 0x80 up could be negative where char is signed and index
    // outside the table.
    const auto c = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Hex(std::span<const uint8_t> bytes, std::string_view sep) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), sep);
}

// Spaces may stand between bytes but not inside one: "0a ff" gives two bytes, while "0 a" throws
// from Digit. Empty input gives an empty string.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= hex.size()) throw std::invalid_argument("an odd number of hexadecimal digits");
    out.push_back(static_cast<char>(Digit(hex[i]) * 16 + Digit(hex[i + 1])));
    i += 2;
  }
  return out;
}

std::vector<uint8_t> UnhexBytes(std::string_view hex) {
  const std::string s = Unhex(hex);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace zentrova
