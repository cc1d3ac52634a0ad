#pragma once
// Bytes as hexadecimal text and back, for tests that pin the bytes on the wire or on disk.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova {

// Two lower-case digits a byte, sep between bytes.
std::string Hex(std::string_view bytes, std::string_view sep = "");
std::string Hex(std::span<const uint8_t> bytes, std::string_view sep = "");
// The bytes of hexadecimal text (either case); spaces between digit pairs are skipped.
std::string Unhex(std::string_view hex);
std::vector<uint8_t> UnhexBytes(std::string_view hex);

}  // namespace zentrova
