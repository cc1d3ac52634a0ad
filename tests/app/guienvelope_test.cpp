// The GUI frame envelope: `Type` read by a scan that builds nothing, agreeing with a decode of
// the frame into a record holding only `Type`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Record.h"
#include "app/WebApplicationEnvelope.h"

namespace zentrova {

namespace {

// Serves as the yardstick for the scan: each frame in the first test's table is decoded into this
// record and scanned into a GUIFrameEnvelope, and the two must agree on success and, when both
// succeed, on Type. A second test checks the scan's count of values.
struct TypeOnly {
  std::string Type;
};

}  // namespace

ZENTROVA_RECORD(TypeOnly, Type);

namespace {

// Byte 0x91 opens a one-element array, so Nested(2, "\xc0") is [[nil]]. An inner "\x90", an empty
// array, adds a level of its own: Nested(999, "\x90") is 1000 arrays deep.
std::string Nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '\x91') + inner;
}

// n goes into the low four bits of the header, so it must be 0 to 15. It is what the header claims
// and isn't checked against pairs: "truncated map" claims 2 and supplies one.
std::string Map(const std::string& pairs, int n) { return std::string(1, static_cast<char>(0x80 | n)) + pairs; }

TEST(GUIEnvelope, ScanAgreesWithTheRecordDecode) {
  // 0xa4 heads a 4-byte string. Literals below are split where a hex digit follows an escape, as
  // in "\xa1" "a", since the escape would otherwise swallow it.
  const std::string type = "\xa4Type";
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"empty", ""},
      {"nil root", "\xc0"},
      {"plain", Map(type + "\xa4" "Echo", 1)},
      {"no Type", Map("\xa4Text\xa1x", 1)},
      {"Type nil", Map(type + "\xc0", 1)},
      {"Type bin", Map(type + "\xc4\x02hi", 1)},
      {"Type number", Map(type + "\x05", 1)},
      {"Type array", Map(type + "\x91\x01", 1)},
      {"Type map", Map(type + "\x80", 1)},
      {"key as bin", Map(std::string("\xc4\x04Type\xa2ok", 8), 1)},
      {"last Type counts", Map(type + "\xa1" "a" + type + "\xa1" "b", 2)},
      {"bad Type after good", Map(type + "\xa1" "a" + type + "\xc3", 2)},
      {"non-text key", Map("\x01\xa1x" + type + "\xa2ok", 2)},
      {"Type key nested, not at root", Map("\xa1x" + Map(type + "\xa2no", 1) + type + "\xa3yes", 2)},
      {"array root", "\x92\x01\x02"},
      {"string root", "\xa1x"},
      {"trailing byte", Map(type + "\xa1x", 1) + "\xc0"},
      {"truncated string", Map(type + "\xa5" "ab", 1)},
      {"truncated map", Map(type + "\xa1x", 2)},
      {"reserved byte", Map(type + "\xc1", 1)},
      {"array claiming 2^32-1", Map("\xa1x\xdd\xff\xff\xff\xff" + type, 2)},
      {"map claiming 2^32-1", std::string("\xdf\xff\xff\xff\xff", 5) + type + "\xa1x"},
      {"str32 claiming 2^32-1", Map(std::string("\xa1x\xdb\xff\xff\xff\xff", 7), 1)},
      {"ext and fixext", Map(std::string("\xa1x\xc7\x02\x01\xaa\xbb\xa1y\xd4\x01\x02", 12) + type + "\xa1z", 3)},
      {"floats and ints", Map("\xa1x\x94\xcb" + std::string(8, '\0') + "\xca" + std::string(4, '\0') +
                                  "\xd3" + std::string(8, '\xff') + "\xcf" + std::string(8, '\xff') + type + "\xa1t",
                              2)},
      {"depth 999", Map(type + "\xa1t" "\xa1x" + Nested(999, "\xc0"), 2)},
      {"depth 1000", Map(type + "\xa1t" "\xa1x" + Nested(999, "\x90"), 2)},
      {"depth 1001", Map(type + "\xa1t" "\xa1x" + Nested(1000, "\x90"), 2)},
      {"depth 5000", Map(type + "\xa1t" "\xa1x" + Nested(5000, "\xc0"), 2)},
      {"nil array", Map(type + "\xa1t" "\xa1x\xdc\x03\xe8" + std::string(1000, '\xc0'), 2)},
  };
  for (const auto& c : cases) {
    TypeOnly decoded;
    // The table holds no expected outcomes; the decode supplies them.
    Status want = DecodeMsgpack(c.frame, &decoded);
    GUIFrameEnvelope env;
    Status got = ScanGUIEnvelope(c.frame, &env);
    EXPECT_EQ(got.ok(), want.ok()) << c.what << ": scan " << got.message() << " / decode " << want.message();
    if (got.ok() && want.ok()) {
      EXPECT_EQ(env.Type, decoded.Type) << c.what;
    }
    if (!got.ok()) {
      // Searching from position 0 with rfind can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(got.message().rfind("msgpack: ", 0), 0u) << c.what;
    }
  }
}

TEST(GUIEnvelope, CountsEveryValue) {
  GUIFrameEnvelope env;
  // {Type: "E", X: [nil, nil, [1]]}: map, 2 keys, "E", array, 2 nils, array, 1.
  ASSERT_TRUE(ScanGUIEnvelope("\x82\xa4Type\xa1" "E\xa1X\x93\xc0\xc0\x91\x01", &env).ok());
  EXPECT_EQ(env.Type, "E");
  // Keys and containers count just as leaves do.
  EXPECT_EQ(env.values, 9u);
}

}  // namespace

}  // namespace zentrova
