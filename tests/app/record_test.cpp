/*
 * Pins how records turn into MessagePack, JSON and printed text and back, and how they are copied
 * and measured, all driven by the field list each macro attaches to a struct. MessagePack decoding
 * builds a fresh record and replaces the destination only on success. The default JSON decoding
 * merges into the destination and keeps the good fields even when it reports an error; the reply
 * and strict modes handle mismatches differently. Sample() feeds the round-trip, merge and copy
 * tests, and many checks compare encoded bytes or PrintRecord text instead of single fields.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "app/Record.h"
#include "tests/support/Hex.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal. memcpy reads the bits
// without breaking the aliasing rules.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

}  // namespace

// A record of one field encodes as a one-entry map, so the bytes after its key are exactly the
// form of the value.
struct IntRec {
  int64_t N = 0;
};
ZENTROVA_RECORD(IntRec, N);

// Fixed64 is the integer kind that does not shrink on the wire: 5 takes nine bytes here and a
// single byte in IntRec.
struct FixRec {
  Fixed64 T;
};
ZENTROVA_RECORD(FixRec, T);

struct DblRec {
  double D = 0;
};
ZENTROVA_RECORD(DblRec, D);

// Six fields of eight bytes each; the size test relies on the resulting 48.
struct CandleRec {
  Fixed64 OpenTime;
  double OpenPrice = 0, HighPrice = 0, LowPrice = 0, ClosePrice = 0, VolumeBase = 0;
};
ZENTROVA_RECORD(CandleRec, OpenTime, OpenPrice, HighPrice, LowPrice, ClosePrice, VolumeBase);

// One field for each integer width, so the range check of each can be tested, plus a float that
// travels as a double and is narrowed on reading.
struct Widths {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F = 0;
};
ZENTROVA_RECORD(Widths, I8, I16, I32, I64, U8, U16, U32, U64, F);

struct Inner {
  std::string Name;
  int Count = 0;
  std::vector<double> Values;
};
ZENTROVA_RECORD(Inner, Name, Count, Values);

// Has a field for each kind the encoders treat differently: scalars, bytes, nested records, lists,
// tables, optionals and a generic value. A new field changes the key count and byte sequence
// expected below.
struct Outer {
  std::string Type;
  Fixed64 Time;
  int Code = 0;
  double Price = 0;
  bool On = false;
  Bytes Raw;
  Inner One;
  std::vector<Inner> List;
  std::map<std::string, Inner> Table;
  // Absent and empty are different states: absent is written as nil or null, empty as a list with
  // no entries.
  std::optional<std::vector<int>> MaybeList;
  std::optional<std::map<std::string, double>> MaybeTable;
  std::vector<std::vector<double>> Grid;
  // After a decode this holds a generic value, not the type that was put in; To converts it back
  // into a record.
  AnyValue Data;
  std::string Secret;  // not sent
  int Scratch = 0;     // not stored
  std::map<std::string, std::vector<std::string>> Names;
  std::optional<Bytes> MaybeRaw;
};
// The order of the names here is the order of the keys in both encodings, and the byte-exact tests
// depend on it.
ZENTROVA_RECORD(Outer, Type, Time, Code, Price, On, Raw, One, List, Table, MaybeList, MaybeTable, Grid, Data, Secret,
                Scratch, Names, MaybeRaw);
// Leaves the field out of MessagePack in both directions; JSON still carries it.
ZENTROVA_NOT_SENT(Outer, Secret);
// The counterpart for JSON: neither written nor read there, but still sent in MessagePack.
ZENTROVA_NOT_STORED(Outer, Scratch);

// Values picked to show losses: "<&>" needs JSON escapes, 0.1 has no exact binary form, and Raw
// holds bytes that are not text. MaybeList is present but empty while MaybeTable and MaybeRaw stay
// absent, so both states pass through each test.
Outer Sample() {
  Outer o;
  o.Type = "Test<&>";
  o.Time = 1700000000123;
  o.Code = -7;
  o.Price = 0.1;
  o.On = true;
  o.Raw = {0, 1, 2, 250, 255};
  o.One = {"one", 1, {1.5, -2.25}};
  o.List = {{"a", 2, {}}, {"b", 3, {3.0}}};
  o.Table["x"] = {"x", 4, {4.0, 5.0}};
  o.MaybeList = std::vector<int>{};
  o.Grid = {{1, 2}, {}, {3}};
  o.Data = Inner{"any", 9, {9.5}};
  o.Secret = "s";
  o.Scratch = 5;
  o.Names["k"] = {"v1", "v2"};
  return o;
}

// ------------------------------------------------------------------------------------------------
// MessagePack forms.

TEST(RecordMsgpack, ScalarFormsAreByteExact) {
  // The buffer is reused without clearing, so each encode has to replace its content. In the first
  // result 81 opens a map of one entry, a1 4e is the key "N" and 05 the value.
  std::string out;
  ASSERT_TRUE(EncodeMsgpack(IntRec{5}, &out).ok());
  EXPECT_EQ(Hex(out, " "), "81 a1 4e 05");
  ASSERT_TRUE(EncodeMsgpack(FixRec{5}, &out).ok());
  EXPECT_EQ(Hex(out, " "), "81 a1 54 d3 00 00 00 00 00 00 00 05");
  ASSERT_TRUE(EncodeMsgpack(DblRec{1}, &out).ok());
  EXPECT_EQ(Hex(out, " "), "81 a1 44 cb 3f f0 00 00 00 00 00 00");
}

TEST(RecordMsgpack, IntegersTakeTheShortestForm) {
  struct Case {
    int64_t v;
    const char* hex;
  };
  // Values on both sides of each change of form: 127 fits in one byte and 128 needs cc; -32 fits
  // in one byte and -33 needs d0. Positive numbers take the unsigned forms although the type is
  // signed.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65536, "ce 00 01 00 00"},
      {int64_t{1} << 32, "cf 00 00 00 01 00 00 00 00"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32769, "d2 ff ff 7f ff"},
      {std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(EncodeMsgpack(c.v, &out).ok());
    EXPECT_EQ(Hex(out, " "), c.hex) << c.v;
  }
  std::string out;
  EncodeMsgpack(std::numeric_limits<uint64_t>::max(), &out).IgnoreError();
  EXPECT_EQ(Hex(out, " "), "cf ff ff ff ff ff ff ff ff");
  // A plain -1 is the single byte ff; Fixed64 keeps its full nine bytes.
  EncodeMsgpack(Fixed64(-1), &out).IgnoreError();
  EXPECT_EQ(Hex(out, " "), "d3 ff ff ff ff ff ff ff ff");
}

TEST(RecordMsgpack, FloatsAlwaysTravelAs64Bit) {
  struct Case {
    double v;
    const char* hex;
  };
  // Whole numbers are not shortened to integers, and the sign of -0.0 survives. The infinities and
  // NaN are legal here, though JSON refuses them.
  const Case cases[] = {
      {0.0, "cb 00 00 00 00 00 00 00 00"},
      {-0.0, "cb 80 00 00 00 00 00 00 00"},
      {2.0, "cb 40 00 00 00 00 00 00 00"},
      {std::numeric_limits<double>::infinity(), "cb 7f f0 00 00 00 00 00 00"},
      {-std::numeric_limits<double>::infinity(), "cb ff f0 00 00 00 00 00 00"},
      {std::numeric_limits<double>::quiet_NaN(), "cb 7f f8 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::string out;
    EncodeMsgpack(c.v, &out).IgnoreError();
    EXPECT_EQ(Hex(out, " "), c.hex) << c.v;
  }
  std::string out;
  EncodeMsgpack(std::vector<double>{1.0, 0.5}, &out).IgnoreError();
  EXPECT_EQ(Hex(out, " "), "92 cb 3f f0 00 00 00 00 00 00 cb 3f e0 00 00 00 00 00 00");
  // A float is widened before writing, so the reader sees the same cb form as for a double.
  EncodeMsgpack(1.5f, &out).IgnoreError();
  EXPECT_EQ(Hex(out, " "), "cb 3f f8 00 00 00 00 00 00");
}

TEST(RecordMsgpack, KeysInFieldOrderNilVersusEmptyAndNotSentLeftOut) {
  Outer o;
  std::string out;
  ASSERT_TRUE(EncodeMsgpack(o, &out).ok());
  // 16 keys: every field but Secret, empty ones included.
  std::string expect = "de 00 10 ";
  // The byte before each name is 0xa0 plus its length, a4 for four letters. It is a literal of its
  // own because a hex escape takes all hex digits that follow: "\xa4Code" would swallow the C. The
  // header above is de 00 10 because the one-byte map form ends at 15 entries.
  expect += Hex(std::string("\xa4") + "Type", " ") + " a0 ";
  expect += Hex(std::string("\xa4") + "Time", " ") + " d3 00 00 00 00 00 00 00 00 ";
  expect += Hex(std::string("\xa4") + "Code", " ") + " 00 ";
  expect += Hex(std::string("\xa5") + "Price", " ") + " cb 00 00 00 00 00 00 00 00 ";
  expect += Hex(std::string("\xa2") + "On", " ") + " c2 ";
  expect += Hex(std::string("\xa3") + "Raw", " ") + " c4 00 ";
  expect += Hex(std::string("\xa3") + "One", " ") + " 83 " + Hex(std::string("\xa4") + "Name", " ") + " a0 " +
            Hex(std::string("\xa5") + "Count", " ") + " 00 " + Hex(std::string("\xa6") + "Values", " ") + " 90 ";
  expect += Hex(std::string("\xa4") + "List", " ") + " 90 ";
  expect += Hex(std::string("\xa5") + "Table", " ") + " 80 ";
  expect += Hex(std::string("\xa9") + "MaybeList", " ") + " c0 ";
  expect += Hex(std::string("\xaa") + "MaybeTable", " ") + " c0 ";
  expect += Hex(std::string("\xa4") + "Grid", " ") + " 90 ";
  expect += Hex(std::string("\xa4") + "Data", " ") + " c0 ";
  expect += Hex(std::string("\xa7") + "Scratch", " ") + " 00 ";
  expect += Hex(std::string("\xa5") + "Names", " ") + " 80 ";
  expect += Hex(std::string("\xa8") + "MaybeRaw", " ") + " c0";
  EXPECT_EQ(Hex(out, " "), expect);

  // The same fields, now present but empty, turn from c0 (nil) into 90 and 80, an empty list and
  // an empty map.
  o.MaybeList = std::vector<int>{};
  o.MaybeTable = std::map<std::string, double>{};
  ASSERT_TRUE(EncodeMsgpack(o, &out).ok());
  EXPECT_NE(Hex(out, " ").find(Hex(std::string("\xa9") + "MaybeList", " ") + " 90"), std::string::npos);
  EXPECT_NE(Hex(out, " ").find(Hex(std::string("\xaa") + "MaybeTable", " ") + " 80"), std::string::npos);
}

TEST(RecordMsgpack, RoundTripKeepsEverythingSent) {
  Outer o = Sample();
  std::string out;
  ASSERT_TRUE(EncodeMsgpack(o, &out).ok());
  Outer back;
  back.Secret = "kept?";
  Status st = DecodeMsgpack(out, &back);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(back.Secret, "");  // not sent, and a decode starts from a fresh record
  o.Secret.clear();
  std::string again;
  // Encoding the decoded record again and comparing bytes covers all the sent fields at once,
  // without an equality operator for Outer.
  EncodeMsgpack(back, &again).IgnoreError();
  EXPECT_EQ(Hex(again, " "), Hex(out, " "));
  ASSERT_TRUE(back.MaybeList.has_value());
  EXPECT_TRUE(back.MaybeList->empty());
  EXPECT_FALSE(back.MaybeTable.has_value());
  Inner any;
  // The receiver was not told the type of Data, so it arrives as a generic map; To reads that map
  // into Inner by its keys.
  ASSERT_TRUE(back.Data.To(&any).ok());
  EXPECT_EQ(any.Name, "any");
  EXPECT_EQ(any.Values, std::vector<double>{9.5});
}

// ------------------------------------------------------------------------------------------------
// Strict decoding.

TEST(RecordMsgpack, FloatInIntegerFieldFailsTheWholeMessage) {
  // {"Code": 1, "List": [{"Name": "a", "Count": 2.5}]}
  std::string msg = Unhex("82 a4 43 6f 64 65 01 a4 4c 69 73 74 91 82 a4 4e 61 6d 65 a1 61 a5 43 6f 75 6e 74 cb 40 04 00 00 00 00 00 00");
  Outer dst;
  // The message sets Code to 1 before the fault in List is reached. Finding 42 afterwards shows
  // that the values were not written straight into the destination.
  dst.Code = 42;
  Status st = DecodeMsgpack(msg, &dst);
  EXPECT_FALSE(st.ok());
  // The path names the fields on the way down, without the index of the list entry.
  EXPECT_NE(st.message().find("List.Count"), std::string::npos) << st.message();
  EXPECT_EQ(dst.Code, 42);  // untouched
  EXPECT_TRUE(dst.List.empty());
}

TEST(RecordMsgpack, IntegerIntoDoubleAndTextFromBin) {
  // {"Price": 2, "Type": bin "ab", "Raw": str "xy"}
  std::string msg = Unhex("83 a5 50 72 69 63 65 02 a4 54 79 70 65 c4 02 61 62 a3 52 61 77 a2 78 79");
  Outer dst;
  ASSERT_TRUE(DecodeMsgpack(msg, &dst).ok());
  EXPECT_EQ(dst.Price, 2.0);
  EXPECT_EQ(dst.Type, "ab");
  // Text and bytes are read into each other, and an integer is accepted where a double is wanted;
  // a float in an integer field is not.
  EXPECT_EQ(dst.Raw, (Bytes{'x', 'y'}));
  // float32 and negative integers into a double
  std::vector<double> v;
  // 93 opens three entries: ca 3f c0 00 00 is 1.5 as a float32, ff is -1 and d0 80 is -128.
  ASSERT_TRUE(DecodeMsgpack(Unhex("93 ca 3f c0 00 00 ff d0 80"), &v).ok());
  EXPECT_EQ(v, (std::vector<double>{1.5, -1, -128}));
}

TEST(RecordMsgpack, UnknownKeysOfEveryKindAreSkipped) {
  // {"X": {"a": [1, 2.5]}, "Y": bin, 7: "int key", "Code": 3, "Z": ext, "Q": 2.5}
  std::string msg = Unhex(
      "86 a1 58 81 a1 61 92 01 cb 40 04 00 00 00 00 00 00 a1 59 c4 01 00 07 a7 69 6e 74 20 6b 65 79 "
      "a4 43 6f 64 65 03 a1 5a d4 01 02 a1 51 cb 40 04 00 00 00 00 00 00");
  Outer dst;
  Status st = DecodeMsgpack(msg, &dst);
  ASSERT_TRUE(st.ok()) << st.message();
  // Code sits between skipped entries, so it reads as 3 only if each skipped value was passed over
  // by its exact length.
  EXPECT_EQ(dst.Code, 3);
}

TEST(RecordMsgpack, MissingKeysNilAndBadInputs) {
  // Starting from a filled record makes the reset visible: a MessagePack decode does not merge, so
  // fields the message leaves out go back to their defaults.
  Outer dst = Sample();
  // {"Code": nil}: every other field back to zero, Code zero too.
  ASSERT_TRUE(DecodeMsgpack(Unhex("81 a4 43 6f 64 65 c0"), &dst).ok());
  EXPECT_EQ(dst.Code, 0);
  EXPECT_EQ(dst.Type, "");
  EXPECT_TRUE(dst.List.empty());
  EXPECT_TRUE(dst.Data.empty());

  struct Case {
    const char* name;
    std::string hex;
  };
  // Each numeric case lies outside its field's range: cd 01 2c is 300 for an int8, ff is -1 for a
  // uint8, cf 00 00 00 01 00 00 00 00 is 4294967296 for a uint32, and d2 ff ff 00 00 is -65536 for
  // an int16.
  const Case bad[] = {
      {"int8 overflow", "81 a2 49 38 cd 01 2c"},
      {"negative into unsigned", "81 a2 55 38 ff"},
      {"uint32 overflow", "81 a3 55 33 32 cf 00 00 00 01 00 00 00 00"},
      {"int16 underflow", "81 a3 49 31 36 d2 ff ff 00 00"},
      {"text in an integer", "81 a3 49 36 34 a1 31"},
      {"bool in a float", "81 a1 46 c3"},
      {"not a map", "91 01"},
      {"truncated", "81 a2 49 38"},
      {"trailing bytes", "80 00"},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    Widths w;
    // Any refusal must leave this 99 in place, even one found only after a valid map, as with the
    // trailing bytes.
    w.I64 = 99;
    EXPECT_FALSE(DecodeMsgpack(Unhex(c.hex), &w).ok()) << c.name;
    EXPECT_EQ(w.I64, 99) << c.name;
  }
  Widths w;
  // The extremes that do fit. cd 7f ff is an unsigned form, yet 32767 is accepted by the signed
  // I16: the value decides, not the form it was sent in.
  ASSERT_TRUE(DecodeMsgpack(Unhex("84 a2 49 38 d0 80 a3 55 36 34 cf ff ff ff ff ff ff ff ff a3 49 31 36 cd 7f ff a1 46 ca 3f c0 00 00"), &w).ok());
  EXPECT_EQ(w.I8, -128);
  EXPECT_EQ(w.U64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w.I16, 32767);
  EXPECT_EQ(w.F, 1.5f);
}

TEST(RecordMsgpack, HugeLengthClaimsAreRefused) {
  std::vector<double> v;
  // Five bytes that claim 4294967295 entries. Reserving by the claim would ask for about 32 GiB of
  // doubles, so the count has to be checked against the bytes that are there.
  EXPECT_FALSE(DecodeMsgpack(Unhex("dd ff ff ff ff"), &v).ok());
  std::string s;
  EXPECT_FALSE(DecodeMsgpack(Unhex("db ff ff ff ff 00"), &s).ok());
  AnyValue a;
  // One byte opens each level, so a short message can nest far; the generic value has to stop at a
  // limit.
  EXPECT_FALSE(DecodeMsgpack(std::string(5000, '\x91') + "\x01", &a).ok());  // nested too deeply
  EXPECT_FALSE(DecodeJson(std::string(100000, '[') + std::string(100000, ']'), &a).ok());
  EXPECT_TRUE(a.empty());
}

// Every answer of the MessagePack decode, pinned case by case: what each value reads as, and
// which fault wins when a message holds several (a bound beyond the type, then a malformed
// message, then a value of the wrong kind), with their messages.
struct StreamItem {
  std::string Name;
  int N = 0;
};
ZENTROVA_RECORD(StreamItem, Name, N);
// None of its fields has a bound. StreamBounded below has one, and the two tables show how that
// changes which fault is reported.
struct StreamRec {
  int N = 0;
  std::vector<double> V;
  std::vector<int> I;
  // A fixed-size array takes the first two entries and ignores the rest, whatever their kind.
  std::array<int, 2> A{};
  std::map<std::string, StreamItem> T;
  std::vector<std::vector<double>> G;
  std::optional<std::vector<bool>> B;
  AnyValue Any;
};
ZENTROVA_RECORD(StreamRec, N, V, I, A, T, G, B, Any);
struct StreamBounded {
  std::vector<double> V;
  AnyValue Any;
};
ZENTROVA_RECORD(StreamBounded, V, Any);
// A bound on a single field is enough to give the whole type the checks for oversized claims.
ZENTROVA_MAX_ENTRIES(StreamBounded, V, 4);

// Folds a decode into one comparable text: "ok" with the printed record, "refused" for a bound
// exceeded, "bad" for other failures. An absent optional prints as [], so this text cannot tell it
// from an empty one.
template <class T>
std::string DecodeAnswer(const std::string& msg) {
  T dst{};
  Status st = DecodeMsgpack(msg, &dst);
  if (st.ok()) return "ok " + PrintRecord(dst);
  return (st.IsOutOfRange() ? "refused " : "bad ") + st.message();
}

TEST(RecordMsgpack, EveryAnswerOfTheDecodeIsPinned) {
  struct Case {
    const char* name;
    std::string msg;
    const char* want;
  };
  // Under the top map: 999 lists open 1000 values, the most a message may nest.
  const std::string nest999 = std::string(999, '\x91') + '\x01';
  // One list more than above: with the top map around it, the value passes the nesting limit.
  const std::string nest1000 = std::string(1000, '\x91') + '\x01';
  const std::string lists999 = std::string(999, '[') + "1" + std::string(999, ']');
  // Kept as named strings because Case stores a bare pointer: c_str() of a temporary would dangle
  // before the loops read it.
  const std::string deep999 = "ok {N:0 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:" + lists999 + "}";
  const std::string deep999b = "ok {V:[] Any:" + lists999 + "}";
  // Malformed bytes win over a wrong kind met earlier. In 82 a1 4e a1 78 a1 56 dd 00 10 00 00, N
  // holds a text, but the answer is about V, which claims 1048576 entries that are not there. A
  // wrong kind is thus reported only once the whole message has proved well formed.
  const Case rec[] = {
      {"a later key wins", Unhex("82 a1 4e 01 a1 4e 02"),
       "ok {N:2 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:<nil>}"},
      {"keys that are not texts are skipped with their values", Unhex("83 01 92 01 02 91 01 a1 78 a1 4e 05"),
       "ok {N:5 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:<nil>}"},
      {"array entries past its size are unread", Unhex("81 a1 41 94 01 02 a1 78 91 c3"),
       "ok {N:0 V:[] I:[] A:[1 2] T:map[] G:[] B:[] Any:<nil>}"},
      {"numbers of every form in a float list", Unhex("81 a1 56 95 c0 01 ff ca 3f c0 00 00 cd 01 00"),
       "ok {N:0 V:[0 1 -1 1.5 256] I:[] A:[0 0] T:map[] G:[] B:[] Any:<nil>}"},
      {"bool in a float list", Unhex("81 a1 56 93 01 c3 02"),
       "bad msgpack: wrong kind of value for float64 (field V)"},
      {"list in a float list", Unhex("81 a1 56 92 01 90"),
       "bad msgpack: wrong kind of value for float64 (field V)"},
      {"float in an integer list", Unhex("81 a1 49 92 01 cb 3f f0 00 00 00 00 00 00"),
       "bad msgpack: float value in integer field of type int (field I)"},
      {"wrong kind inside a table entry", Unhex("81 a1 54 81 a1 6b 81 a1 4e a1 78"),
       "bad msgpack: wrong kind of value for int (field T.k.N)"},
      {"integer table key", Unhex("81 a1 54 81 01 80"),
       "bad msgpack: table key is not a text (field T)"},
      {"a later table key wins", Unhex("81 a1 54 82 a1 6b 81 a1 4e 01 a1 6b 82 a1 4e 02 a4 4e 61 6d 65 a1 6e"),
       "ok {N:0 V:[] I:[] A:[0 0] T:map[k:{Name:n N:2}] G:[] B:[] Any:<nil>}"},
      {"list of lists", Unhex("81 a1 47 93 92 01 02 c0 90"),
       "ok {N:0 V:[] I:[] A:[0 0] T:map[] G:[[1 2] [] []] B:[] Any:<nil>}"},
      {"wrong kind in an inner list", Unhex("81 a1 47 92 91 01 91 a1 78"),
       "bad msgpack: wrong kind of value for float64 (field G)"},
      {"optional list of bools", Unhex("82 a1 42 92 c3 c0 a1 4e 01"),
       "ok {N:1 V:[] I:[] A:[0 0] T:map[] G:[] B:[true false] Any:<nil>}"},
      {"optional nil", Unhex("82 a1 42 c0 a1 4e 01"),
       "ok {N:1 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:<nil>}"},
      {"any value: integer keys, a later key wins", Unhex("81 a3 41 6e 79 83 01 a1 61 a1 6b 92 c3 c0 a1 6b 80"),
       "ok {N:0 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:map[1:a k:map[]]}"},
      {"any value: bin and float32", Unhex("81 a3 41 6e 79 92 c4 02 01 02 ca 3f c0 00 00"),
       "ok {N:0 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:[[1 2] 1.5]}"},
      {"any value: ext", Unhex("81 a3 41 6e 79 91 d4 01 02"),
       "bad msgpack: unsupported extension value (field Any)"},
      {"any value: bool key", Unhex("81 a3 41 6e 79 81 c3 01"),
       "bad msgpack: table key is not a text (field Any)"},
      {"any value: nil", Unhex("82 a3 41 6e 79 c0 a1 4e 01"),
       "ok {N:1 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:<nil>}"},
      {"unknown key holding an ext and a deep list", Unhex("82 a1 58 92 d4 01 02 91 91 91 80 a1 4e 03"),
       "ok {N:3 V:[] I:[] A:[0 0] T:map[] G:[] B:[] Any:<nil>}"},
      {"wrong kind before a claim beyond the bytes", Unhex("82 a1 4e a1 78 a1 56 dd 00 10 00 00"),
       "bad msgpack: array size overflow"},
      {"wrong kind before a table claim beyond the bytes", Unhex("82 a1 4e a1 78 a1 54 df 00 10 00 00"),
       "bad msgpack: map size overflow"},
      {"wrong kind before the bytes end", Unhex("82 a1 4e a1 78 a1 56 92 01"),
       "bad msgpack: insufficient bytes"},
      {"wrong kind before a malformed byte", Unhex("82 a1 4e a1 78 a1 56 c1"),
       "bad msgpack: parse error"},
      {"trailing bytes", Unhex("81 a1 4e 01 01"),
       "bad msgpack: trailing bytes after the message"},
      {"any value nested 999 deep", Unhex("81 a3 41 6e 79") + nest999,
       deep999.c_str()},
      {"any value nested 1000 deep", Unhex("81 a3 41 6e 79") + nest1000,
       "bad msgpack: depth size overflow"},
  };
  for (const auto& c : rec) EXPECT_EQ(DecodeAnswer<StreamRec>(c.msg), c.want) << c.name;
  // A claim beyond the bound also wins over an earlier wrong kind, and is refused even when its
  // entries are missing. A malformed byte met before that claim still wins, as reading stops
  // there. Too deep a value is "refused" for this type but "bad" for the unbounded one.
  const Case bounded[] = {
      {"within the bound", Unhex("81 a1 56 94 01 02 03 04"),
       "ok {V:[1 2 3 4] Any:<nil>}"},
      {"beyond the bound", Unhex("81 a1 56 95 01 01 01 01 01"),
       "refused msgpack: field V holds 5 entries, more than 4"},
      {"wrong kind within the bound", Unhex("81 a1 56 92 01 c3"),
       "bad msgpack: wrong kind of value for float64 (field V)"},
      {"wrong kind before a claim beyond the bound", Unhex("82 a1 56 92 01 c3 a1 56 dd 00 10 00 00"),
       "refused msgpack: field V holds 1048576 entries, more than 4"},
      {"claim beyond the bytes under an unknown key", Unhex("82 a1 56 92 01 c3 a1 58 dd 00 10 00 00"),
       "bad msgpack: array size overflow"},
      {"malformed before a claim beyond the bound", Unhex("82 a1 58 c1 a1 56 95 01 01 01 01 01"),
       "bad msgpack: parse error"},
      {"nested 999 deep in the any value", Unhex("81 a3 41 6e 79") + nest999,
       deep999b.c_str()},
      {"nested 1000 deep in the any value", Unhex("81 a3 41 6e 79") + nest1000,
       "refused msgpack: value nested too deeply"},
  };
  for (const auto& c : bounded) EXPECT_EQ(DecodeAnswer<StreamBounded>(c.msg), c.want) << c.name;
}

// What a record may carry bounds its decode: a list, table or inner list beyond its field's
// bound, or more values than the type may meet, is refused at the header that says so, before
// any value is built; everything within the bounds decodes as before.
struct BoundedItem {
  std::string Name;
  double V = 0;
};
ZENTROVA_RECORD(BoundedItem, Name, V);
// Its bounds also hold when it is nested: BoundedRequest has no list of its own, yet refusals name
// paths such as Rec.Items.
struct BoundedRec {
  std::vector<BoundedItem> Items;
  std::map<std::string, double> Table;
  std::optional<std::vector<std::vector<double>>> Matrix;
  std::vector<double> Free;  // no bound of its own
  BoundedItem One;
};
ZENTROVA_RECORD(BoundedRec, Items, Table, Matrix, Free, One);
// The bound is inclusive: three items decode and four are refused.
ZENTROVA_MAX_ENTRIES(BoundedRec, Items, 3);
ZENTROVA_MAX_ENTRIES(BoundedRec, Table, 2);
// Two numbers for two levels: at most 2 rows, each with at most 3 entries.
ZENTROVA_MAX_ENTRIES_2D(BoundedRec, Matrix, 2, 3);
struct BoundedRequest {
  std::string Name;
  BoundedRec Rec;
};
ZENTROVA_RECORD(BoundedRequest, Name, Rec);
// Limits the values of the whole message, which covers what no field bound does: the list Free and
// anything under unknown keys.
ZENTROVA_MAX_VALUES(BoundedRequest, 5000);

TEST(RecordMsgpack, DecodeRefusesWhatTheTypeMayNotCarryAsItReads) {
  // Builds a short text with its length in the header byte, so "Rec" starts with a3. That form
  // holds up to 31 bytes; longer names would need another header.
  auto str = [](const std::string& t) { return std::string(1, static_cast<char>(0xa0 | t.size())) + t; };
  // Writes the four-byte count with its highest byte first, then n copies of the entry: for n = 4
  // the header is dd 00 00 00 04. The entries really follow, so a refusal cannot come from missing
  // bytes.
  auto array32 = [](uint32_t n, const std::string& each) {
    std::string a = "\xdd";
    for (int i = 3; i >= 0; --i) a.push_back(static_cast<char>(n >> (8 * i)));
    for (uint32_t i = 0; i < n; ++i) a += each;
    return a;
  };
  // Wraps the fields of Rec in a full message. n must equal the number of key and value pairs in
  // rec_fields and stay below 16 to fit the one-byte map header. "Type" is no field of
  // BoundedRequest and is skipped.
  auto request = [&](const std::string& rec_fields, int n) {
    return "\x83" + str("Type") + str("Save") + str("Name") + str("n") + str("Rec") +
           std::string(1, static_cast<char>(0x80 | n)) + rec_fields;
  };
  struct Case {
    const char* what;
    std::string frame;
    const char* refused;  // nullptr: decodes
  };
  // The zero entries are built as std::string(1, '\0') because the literal "\0" would convert to
  // an empty string and leave the list without its bytes.
  const Case cases[] = {
      {"within every bound",
       request(str("Items") + array32(3, "\x80") + str("Table") + "\x82" + str("a") + "\x01" + str("b") + "\x02" +
                   str("Matrix") + "\x92" + array32(3, "\x01") + "\x90" + str("Free") + array32(900, std::string(1, '\0')),
               4),
       nullptr},
      {"a list beyond its bound", request(str("Items") + array32(4000000, "\x80"), 1),
       "msgpack: field Rec.Items holds 4000000 entries, more than 3"},
      {"a table beyond its bound", request(str("Table") + "\x83" + str("a") + "\x01" + str("b") + "\x02" + str("c") + "\x03", 1),
       "msgpack: field Rec.Table holds 3 entries, more than 2"},
      {"an inner list beyond its bound", request(str("Matrix") + "\x92\x90" + array32(4, "\x01"), 1),
       "msgpack: field Rec.Matrix holds 4 entries, more than 3"},
      {"more values than the type meets", request(str("Free") + array32(4000000, std::string(1, '\0')), 1),
       "msgpack: the message holds more than 5000 values"},
      {"more values under a key the record does not have", request(str("Junk") + array32(4000000, "\xc0"), 1),
       "msgpack: the message holds more than 5000 values"},
      {"a bounded field of another kind is not read by its bound",
       request(str("Items") + "\x81" + str("x") + "\x01", 1), "msgpack: wrong kind of value for []BoundedItem"},
      {"nesting", std::string(1100, '\x91') + "\x01", "msgpack: value nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundedRequest r;
    // The frames made by request carry the name "n", which comes before Rec. Still finding "kept"
    // after a refusal shows that nothing was stored on the way.
    r.Name = "kept";
    const Status st = DecodeMsgpack(c.frame, &r);
    if (!c.refused) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(r.Rec.Items.size(), 3u);
      EXPECT_EQ(r.Rec.Table.size(), 2u);
      ASSERT_TRUE(r.Rec.Matrix);
      EXPECT_EQ(r.Rec.Matrix->at(0).size(), 3u);
      EXPECT_EQ(r.Rec.Free.size(), 900u);
      continue;
    }
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.refused), std::string::npos) << st.message();
    EXPECT_EQ(r.Name, "kept");
  }
  // Refused by the bounds, not as a wrong value: told apart for the caller.
  BoundedRequest r;
  // Four items exceed the bound of three. The next line has a bool in place of the list, which is
  // an ordinary decode error, so a caller can treat the two differently.
  EXPECT_TRUE(DecodeMsgpack(request(str("Items") + array32(4, "\x80"), 1), &r).IsOutOfRange());
  EXPECT_FALSE(DecodeMsgpack(request(str("Items") + "\xc3", 1), &r).IsOutOfRange());
  // A type without bounds decodes what its bytes hold, as before.
  std::vector<BoundedItem> plain;
  // The 5000 entries exceed the bounds set above, but those belong to BoundedRec and
  // BoundedRequest. A plain list of BoundedItem has none.
  ASSERT_TRUE(DecodeMsgpack(array32(5000, "\x80"), &plain).ok());
  EXPECT_EQ(plain.size(), 5000u);
}

// The typed values of a decode take at most a small multiple of its bytes: a list of empty
// records, each a byte on the wire and 4 KiB decoded, is refused before the list is made.
struct WideItem {
  std::array<double, 512> A{};
};
ZENTROVA_RECORD(WideItem, A);

TEST(RecordMsgpack, TypedValuesAreBoundedByTheMessagesSize) {
  // Each 80 is an empty map, which decodes to a whole WideItem with its defaults.
  auto empties = [](uint32_t n) {
    std::string a = "\xdd";
    for (int i = 3; i >= 0; --i) a.push_back(static_cast<char>(n >> (8 * i)));
    return a.append(n, '\x80');
  };
  std::vector<WideItem> items;
  // These 1005 bytes decode to 4096000 and still pass, although the ratio is the same as in the
  // refused message below. The limit therefore leaves room for small messages and is not a ratio
  // alone.
  ASSERT_TRUE(DecodeMsgpack(empties(1000), &items).ok());
  EXPECT_EQ(items.size(), 1000u);
  const Status st = DecodeMsgpack(empties(20000), &items);  // 80 MiB from 20 KB
  EXPECT_TRUE(st.IsOutOfRange()) << st.message();
  EXPECT_EQ(items.size(), 1000u) << "left as it was";
}

// ------------------------------------------------------------------------------------------------
// JSON.

TEST(RecordJson, RoundTripOfNestedRecordsListsTablesBytesAndOptionals) {
  Outer o = Sample();
  std::string json;
  ASSERT_TRUE(EncodeJson(o, &json).ok());
  EXPECT_EQ(json.find("Scratch"), std::string::npos);
  EXPECT_NE(json.find("\"Type\":\"Test\\u003c\\u0026\\u003e\""), std::string::npos) << json;
  // Bytes are stored as base64: 00 01 02 becomes AAEC, and fa ff becomes +v8= with one padding
  // sign.
  EXPECT_NE(json.find("\"Raw\":\"AAEC+v8=\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"MaybeList\":[],\"MaybeTable\":null"), std::string::npos) << json;
  EXPECT_EQ(json.substr(0, 9), "{\"Type\":\"");

  Outer back;
  // Unlike the MessagePack decode, this one starts from what the destination holds, so a field
  // missing from the text keeps its value.
  back.Scratch = 77;
  Status st = DecodeJson(json, &back);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(back.Scratch, 77);  // not stored: kept
  back.Scratch = o.Scratch;
  std::string again;
  ASSERT_TRUE(EncodeJson(back, &again).ok());
  EXPECT_EQ(again, json);
  EXPECT_EQ(back.Raw, o.Raw);
  EXPECT_EQ(back.Table.at("x").Values, (std::vector<double>{4.0, 5.0}));
  EXPECT_EQ(back.Names.at("k"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(back.MaybeRaw.has_value());
  Inner any;
  ASSERT_TRUE(back.Data.To(&any).ok());
  EXPECT_EQ(any.Count, 9);
}

TEST(RecordJson, EveryFiniteDoubleRoundTripsBitExactly) {
  // A fixed seed gives the same numbers in each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  std::vector<double> v = {0.0,
                           -0.0,
                           1.0,
                           0.1,
                           1e21,
                           1e-7,
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           4.9406564584124654e-324 * 12345,
                           9007199254740993.0};
  // Random bit patterns reach all exponents, including tiny denormals that random decimal values
  // would hardly hit. Infinities and NaN are thrown away because JSON has no form for them.
  while (v.size() < 20000) {
    uint64_t b = rng();
    double d;
    std::memcpy(&d, &b, 8);
    if (std::isfinite(d)) v.push_back(d);
  }
  std::string json;
  ASSERT_TRUE(EncodeJson(v, &json).ok());
  std::vector<double> back;
  ASSERT_TRUE(DecodeJson(json, &back).ok());
  ASSERT_EQ(back.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(Bits(back[i]), Bits(v[i])) << i << " " << v[i];

  // Floats are tried apart from doubles, since their text has to give back the same 32 bits. The
  // list may end up shorter than 2000, as non-finite patterns are dropped.
  std::vector<float> f;
  for (int i = 0; i < 2000; ++i) {
    uint32_t b = static_cast<uint32_t>(rng());
    float x;
    std::memcpy(&x, &b, 4);
    if (std::isfinite(x)) f.push_back(x);
  }
  ASSERT_TRUE(EncodeJson(f, &json).ok());
  std::vector<float> fb;
  ASSERT_TRUE(DecodeJson(json, &fb).ok());
  ASSERT_EQ(fb.size(), f.size());
  for (size_t i = 0; i < f.size(); ++i) ASSERT_EQ(std::memcmp(&fb[i], &f[i], 4), 0) << f[i];
}

TEST(RecordJson, NonFiniteNumbersAreRefusedWithTheirField) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    LogCapture log;
    Outer o = Sample();
    // Buried in a record inside a table, so the logged path has to name the table key as well:
    // Table.x.Values.
    o.Table["x"].Values[1] = d;
    std::string json;
    Status st = EncodeJson(o, &json);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("unsupported value"), std::string::npos);
    EXPECT_TRUE(log.Contains("Table.x.Values")) << log.All();
  }
  Outer o;
  // A generic value hides its type from the field list, so the check has to reach inside it too,
  // both in a list and, below, for a lone number.
  o.Data = std::vector<double>{1, std::nan("")};
  std::string json;
  EXPECT_FALSE(EncodeJson(o, &json).ok());
  o.Data = std::nan("");
  EXPECT_FALSE(EncodeJson(o, &json).ok());
  // MessagePack carries them.
  EXPECT_TRUE(EncodeMsgpack(o, &json).ok());
}

TEST(RecordJson, LenientDecodeSetsNamedFieldsAndKeepsTheRest) {
  Outer dst = Sample();
  // Named fields set, unknown keys ignored, others kept.
  ASSERT_TRUE(DecodeJson(R"({"Code":12,"Unknown":{"a":[1,2]},"One":{"Count":5}})", &dst).ok());
  EXPECT_EQ(dst.Code, 12);
  EXPECT_EQ(dst.Type, "Test<&>");
  EXPECT_EQ(dst.One.Count, 5);
  EXPECT_EQ(dst.One.Name, "one");  // nested records merge too

  // null leaves the destination as it was; malformed leaves it unchanged and fails.
  Outer before = dst;
  // A null document counts as success and changes nothing; strict mode refuses the same text.
  EXPECT_TRUE(DecodeJson("null", &dst).ok());
  EXPECT_FALSE(DecodeJson(R"({"Code":13,)", &dst).ok());
  EXPECT_FALSE(DecodeJson("", &dst).ok());
  EXPECT_EQ(dst.Code, before.Code);

  // A value of the wrong kind leaves that field and fills the others.
  Status st = DecodeJson(R"({"Code":2.5,"Price":3,"Type":7,"On":true,"Time":"x","Raw":"@@@@","Grid":[[1],[2]]})", &dst);
  // An error here does not mean that nothing changed: Price, On and Grid are filled although the
  // status reports a mismatch. A caller that needs all or nothing has to use strict mode.
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("number 2.5"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("Code"), std::string::npos) << st.message();
  // Still the 12 set by the first decode of this test: 2.5 is not rounded into an integer field.
  EXPECT_EQ(dst.Code, 12);
  EXPECT_EQ(dst.Price, 3.0);
  EXPECT_EQ(dst.Type, "Test<&>");
  EXPECT_TRUE(dst.On);
  EXPECT_EQ(dst.Time, before.Time);
  EXPECT_EQ(dst.Raw, before.Raw);
  // A list is replaced as a whole, while nested records and tables are merged.
  EXPECT_EQ(dst.Grid, (std::vector<std::vector<double>>{{1}, {2}}));

  // null in a field: plain values kept, lists, tables and optionals cleared.
  ASSERT_TRUE(DecodeJson(R"({"Code":null,"List":null,"MaybeList":null,"Data":null})", &dst).ok());
  EXPECT_EQ(dst.Code, 12);
  EXPECT_TRUE(dst.List.empty());
  EXPECT_FALSE(dst.MaybeList.has_value());
  EXPECT_TRUE(dst.Data.empty());

  // Integers out of range are mismatches; a table merges its keys.
  Widths w;
  w.I8 = 3;
  // 300 is above 127 and -1 is below zero, so both fields keep their values, while I16 from the
  // same text is set.
  EXPECT_FALSE(DecodeJson(R"({"I8":300,"U8":-1,"I16":7})", &w).ok());
  EXPECT_EQ(w.I8, 3);
  EXPECT_EQ(w.U8, 0);
  EXPECT_EQ(w.I16, 7);
  std::map<std::string, int> m{{"a", 1}};
  ASSERT_TRUE(DecodeJson(R"({"b":2})", &m).ok());
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
}

// Fields with keys of their own in JSON, the way outside replies and events are read.
struct KeyedItem {
  std::string Name;
  int64_t Count = 0;
};
ZENTROVA_RECORD(KeyedItem, Name, Count);
// Only Name gets a key of its own; Count keeps the field name as its key, so both ways are tried
// in one record.
ZENTROVA_JSON_KEY(KeyedItem, Name, "n");

// Mixes renamed fields with Tags, which keeps its name, and holds the renamed KeyedItem both alone
// and in a list.
struct KeyedRec {
  std::string Symbol;
  int64_t Time = 0;
  bool Working = false;
  KeyedItem Item;
  std::vector<KeyedItem> Items;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Result;
};
ZENTROVA_RECORD(KeyedRec, Symbol, Time, Working, Item, Items, Tags, Result);
ZENTROVA_JSON_KEY(KeyedRec, Symbol, "s");
ZENTROVA_JSON_KEY(KeyedRec, Time, "T");
ZENTROVA_JSON_KEY(KeyedRec, Working, "isWorking");
ZENTROVA_JSON_KEY(KeyedRec, Item, "k");
ZENTROVA_JSON_KEY(KeyedRec, Items, "items");
ZENTROVA_JSON_KEY(KeyedRec, Result, "result");

TEST(RecordJson, KeysOfTheirOwnAreWrittenAndLookedUpInJsonOnly) {
  KeyedRec r;
  r.Symbol = "BTCUSDT";
  r.Time = 7;
  r.Item = {"a", 2};
  r.Items = {{"b", 3}};
  std::string json;
  ASSERT_TRUE(EncodeJson(r, &json).ok());
  EXPECT_EQ(json, R"({"s":"BTCUSDT","T":7,"isWorking":false,"k":{"n":"a","Count":2},"items":[{"n":"b","Count":3}],)"
                  R"("Tags":[],"result":null})");
  KeyedRec back;
  ASSERT_TRUE(DecodeJson(json, &back).ok());
  EXPECT_EQ(PrintRecord(back), PrintRecord(r));
  // The field's name is no key of the text once it has one of its own.
  KeyedRec named;
  // "Symbol", "Time" and "Name" are unknown keys now and are ignored without an error, while
  // "Count" is still read.
  ASSERT_TRUE(DecodeJson(R"({"Symbol":"X","Time":9,"k":{"Name":"z","Count":1}})", &named).ok());
  EXPECT_EQ(PrintRecord(named), "{Symbol: Time:0 Working:false Item:{Name: Count:1} Items:[] Tags:[] Result:[]}");
  // MessagePack and printing keep the names.
  std::string pack;
  ASSERT_TRUE(EncodeMsgpack(r.Item, &pack).ok());
  // The bytes spell the full field name, a4 4e 61 6d 65, and not "n".
  EXPECT_EQ(Hex(pack), "82a44e616d65a161a5436f756e7402");
  EXPECT_EQ(PrintRecord(r.Item), "{Name:a Count:2}");
}

TEST(RecordJson, ReplyModeLeavesOutWhatIsOfAnotherKindAndNeverFails) {
  KeyedRec r;
  // Each mismatch is dropped on its own. 5 is no text, 18446744073709551615 does not fit an int64,
  // and a list is no KeyedItem, so those fields keep their defaults. In the lists, entries of
  // another kind and nulls are removed, while the item with a bad Count stays with 0.
  Status st = DecodeJson(R"({"s":5,"T":18446744073709551615,"isWorking":true,"k":[1],)"
                         R"("items":[{"n":"a","Count":"1"},7,null,{"n":"b"}],"Tags":["x",1,null,"y"],"extra":{}})",
                         &r, JsonRead::kReply);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(PrintRecord(r), "{Symbol: Time:0 Working:true Item:{Name: Count:0} Items:[{Name:a Count:0} {Name:b Count:0}] "
                            "Tags:[x y] Result:[]}");
  // Only text that is not JSON fails.
  EXPECT_FALSE(DecodeJson("{", &r, JsonRead::kReply).ok());
  // The stored rule keeps a zero entry in place of one of another kind, and reports it.
  KeyedRec stored;
  EXPECT_FALSE(DecodeJson(R"({"Tags":["x",1,"y"]})", &stored).ok());
  // The empty text holds the place of the number, so later entries keep their positions. Reply
  // mode closes the gap instead.
  EXPECT_EQ(stored.Tags, (std::vector<std::string>{"x", "", "y"}));
}

TEST(RecordJson, StrictModeFailsWholeOnAnyValueOfAnotherKind) {
  KeyedRec good;
  // Strictness concerns kinds only: a null in a field and an unknown key are still accepted, and
  // missing fields are no error.
  ASSERT_TRUE(DecodeJson(R"({"s":"ETHUSDT","T":null,"k":{"n":"a"},"result":null,"other":[1]})", &good,
                         JsonRead::kStrict)
                  .ok());
  EXPECT_EQ(good.Symbol, "ETHUSDT");
  EXPECT_EQ(good.Item.Name, "a");
  EXPECT_FALSE(good.Result.has_value());
  const std::string before = PrintRecord(good);
  struct Case {
    const char* text;
    const char* in_message;
  };
  // Messages name the JSON keys, so the nested fault is "k.n" and not Item.Name. One bad entry in
  // a list is enough to fail the whole text.
  for (const Case& c : std::vector<Case>{{R"({"s":"X","T":"1"})", "T"},
                                         {R"({"s":"X","k":{"n":5}})", "k.n"},
                                         {R"({"s":"X","T":1.5})", "number 1.5"},
                                         {R"({"s":"X","T":18446744073709551615})", "T"},
                                         {R"({"s":"X","result":"ok"})", "result"},
                                         {R"({"s":"X","result":["a",2]})", "result"},
                                         {R"({"s":"X","items":[3]})", "items"},
                                         {"[1,2]", "array"},
                                         {"null", "null"},
                                         {"{", "json"}}) {
    SCOPED_TRACE(c.text);
    // The record texts give "s" as "X" before the bad value, so a partial write would change the
    // Symbol copied from good.
    KeyedRec r = good;
    Status st = DecodeJson(c.text, &r, JsonRead::kStrict);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.in_message), std::string::npos) << st.message();
    EXPECT_EQ(PrintRecord(r), before);  // left as it was
  }
}

struct HoldRec {
  std::string Name;
  AnyValue Data;
};
ZENTROVA_RECORD(HoldRec, Name, Data);

// A stored record holding a generic value is written back byte for byte as it was read, in
// JSON and MessagePack: members in their stored order; a repeated name keeps its first place
// and takes its last value.
TEST(RecordJson, GenericValuesKeepTheirStoredBytes) {
  struct Case {
    std::string text, json, msgpack;
  };
  // An empty json means that the text must come back unchanged. In the second case "b" stays ahead
  // of "a" but ends with the later value {"q":4}, and the inner "q" follows the same rule.
  const Case cases[] = {
      {R"({"Name":"n","Data":{"z":1,"a":[true,null,"x"],"m":{"y":2.5,"b":-3}}})", "",
       "82 a4 4e 61 6d 65 a1 6e a4 44 61 74 61 83 a1 7a 01 a1 61 93 c3 c0 a1 78 a1 6d 82 a1 79 cb 40 04 00 00 00 00 00 "
       "00 a1 62 fd"},
      {R"({"Name":"d","Data":{"b":1,"a":2,"b":{"q":3,"q":4}}})", R"({"Name":"d","Data":{"b":{"q":4},"a":2}})",
       "82 a4 4e 61 6d 65 a1 64 a4 44 61 74 61 82 a1 62 81 a1 71 04 a1 61 02"},
  };
  for (const auto& c : cases) {
    HoldRec r;
    ASSERT_TRUE(DecodeJson(c.text, &r).ok()) << c.text;
    std::string j, m;
    ASSERT_TRUE(EncodeJson(r, &j).ok());
    EXPECT_EQ(j, c.json.empty() ? c.text : c.json);
    EncodeMsgpack(r, &m).IgnoreError();
    EXPECT_EQ(Hex(m, " "), c.msgpack) << c.text;
  }

  // Many members, names sharing a long prefix, in reverse order: the same bytes back.
  std::string text = R"({"Name":"big","Data":{)";
  // Counting down means that a table sorted by name would give back another order. The shared
  // prefix and the 60000 members also exercise the search for repeated names at size.
  for (int i = 60000; i > 0; --i) {
    if (i != 60000) text += ',';
    text.append("\"SYMBOL").append(std::to_string(i)).append("\":").append(std::to_string(i));
  }
  text += "}}";
  HoldRec big;
  ASSERT_TRUE(DecodeJson(text, &big).ok());
  std::string j;
  ASSERT_TRUE(EncodeJson(big, &j).ok());
  // Compared as a bool so that a failure prints 200 characters and not two texts of over a
  // megabyte.
  EXPECT_TRUE(j == text) << j.substr(0, 200);
}

// Nesting: a generic value as deep as its limit reads; deeper, or a text nested far deeper
// than any stack could walk, is refused without harm.
TEST(RecordJson, NestingIsBounded) {
  auto lists = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  HoldRec r;
  // The thousand lists are counted below Data; the object around them does not use up the limit.
  // One list more is refused.
  EXPECT_TRUE(DecodeJson(R"({"Data":)" + lists(1000) + "}", &r).ok());
  Status st = DecodeJson(R"({"Data":)" + lists(1001) + "}", &r);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("nested too deeply"), std::string::npos) << st.message();
  st = DecodeJson(R"({"Data":)" + lists(100000) + "}", &r);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("nested too deeply"), std::string::npos) << st.message();
}

TEST(RecordJson, QuoteKeyEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"GUISettings", "\"GUISettings\""},
      {"a<b&c", "\"a\\u003cb\\u0026c\""},
      {"x>y", "\"x\\u003ey\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xc3(b", "\"a\\ufffd(b\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},              // overlong
      {"Привет €𝄞", "\"Привет €𝄞\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuoteKey(c.in), c.out) << c.in;
  // Eleven letters and two quotes: the size covers the quotes too.
  EXPECT_EQ(JsonQuoteKey("GUISettings").size(), 13u);
  // Values use the same escapes, and read back.
  std::string json;
  EncodeJson(std::string("a<b&c\xe2\x80\xa8"), &json).IgnoreError();
  EXPECT_EQ(json, "\"a\\u003cb\\u0026c\\u2028\"");
  std::string back;
  ASSERT_TRUE(DecodeJson(json, &back).ok());
  EXPECT_EQ(back, "a<b&c\xe2\x80\xa8");
}

// ------------------------------------------------------------------------------------------------
// AnyValue, copy, size, print.

TEST(RecordAny, TravelsByTheRulesOfItsValue) {
  struct Case {
    AnyValue v;
    const char* msgpack;
    const char* json;
  };
  // The C++ type of the value picks the form: 5 is an int and travels as 05, while 2.0 is a
  // double, takes nine bytes and is written "2.0" in JSON, which sets it apart from an integer.
  const Case cases[] = {
      {AnyValue(), "c0", "null"},
      {true, "c3", "true"},
      {5, "05", "5"},
      {2.0, "cb 40 00 00 00 00 00 00 00", "2.0"},
      {"hi", "a2 68 69", "\"hi\""},
      {FixRec{5}, "81 a1 54 d3 00 00 00 00 00 00 00 05", "{\"T\":5}"},
      {std::vector<bool>{true, false}, "92 c3 c2", "[true,false]"},
  };
  for (const auto& c : cases) {
    std::string m, j;
    EncodeMsgpack(c.v, &m).IgnoreError();
    EXPECT_EQ(Hex(m, " "), c.msgpack);
    ASSERT_TRUE(EncodeJson(c.v, &j).ok());
    EXPECT_EQ(j, c.json);
    // A decoded copy keeps the forms.
    AnyValue d;
    ASSERT_TRUE(DecodeMsgpack(m, &d).ok());
    std::string m2;
    EncodeMsgpack(d, &m2).IgnoreError();
    // The exception is Fixed64: a generic decode keeps the number but not its fixed width, so
    // encoding it again gives the short 05. The other forms come back unchanged.
    EXPECT_EQ(Hex(m2, " "), c.msgpack == std::string("81 a1 54 d3 00 00 00 00 00 00 00 05") ? "81 a1 54 05" : c.msgpack);
  }
  AnyValue a = CandleRec{Fixed64(1), 2, 3, 4, 5, 6};
  ASSERT_NE(a.Get<CandleRec>(), nullptr);
  // Get answers only for the stored type and returns null for another; it does not convert. To,
  // used below, does the converting and reports failure by its status.
  EXPECT_EQ(a.Get<int>(), nullptr);
  AnyValue bin = Bytes{1, 2};
  std::string m;
  EncodeMsgpack(bin, &m).IgnoreError();
  AnyValue d;
  ASSERT_TRUE(DecodeMsgpack(m, &d).ok());
  std::string j;
  ASSERT_TRUE(EncodeJson(d, &j).ok());
  // The decoded value still knows it is bytes and not text or a list of numbers, so JSON writes it
  // as base64.
  EXPECT_EQ(j, "\"AQI=\"");
  Bytes b;
  ASSERT_TRUE(d.To(&b).ok());
  EXPECT_EQ(b, (Bytes{1, 2}));
  int n = 0;
  EXPECT_FALSE(d.To(&n).ok());
}

TEST(RecordCopy, ZeroFieldsAndEmptyListsAreNotCarried) {
  Outer src = Sample();
  Outer dst;
  ASSERT_TRUE(DeepCopyObj(src, &dst).ok());
  EXPECT_EQ(dst.Type, src.Type);
  EXPECT_EQ(dst.List.size(), 2u);
  EXPECT_EQ(dst.Secret, "s");   // copies ignore the wire flags
  EXPECT_EQ(dst.Scratch, 5);
  EXPECT_FALSE(dst.MaybeList.has_value());  // empty list becomes absent
  std::string a, b;
  // The copy has already turned the empty list into an absent one, so the source is brought to the
  // same state before the bytes are compared. Secret is checked by itself above because these
  // bytes leave it out.
  src.MaybeList.reset();
  EncodeMsgpack(src, &a).IgnoreError();
  EncodeMsgpack(dst, &b).IgnoreError();
  EXPECT_EQ(a, b);
  // No shared memory: changing the source leaves the copy.
  src.List[0].Name = "changed";
  src.Table["x"].Values.push_back(1);
  EXPECT_EQ(dst.List[0].Name, "a");
  EXPECT_EQ(dst.Table["x"].Values.size(), 2u);

  // Zero fields of the source leave what the destination had; tables are carried even empty.
  Outer zero;
  // A present but empty table counts as a value to copy, unlike an empty list.
  zero.MaybeTable = std::map<std::string, double>{};
  Outer keep = Sample();
  ASSERT_TRUE(DeepCopyObj(zero, &keep).ok());
  // A zero Code in the source means "not set" and cannot overwrite the -7. Copying therefore
  // cannot be used to clear a number or a list in the destination.
  EXPECT_EQ(keep.Code, -7);
  EXPECT_EQ(keep.List.size(), 2u);
  EXPECT_TRUE(keep.Table.empty());
  ASSERT_TRUE(keep.MaybeTable.has_value());
  EXPECT_TRUE(keep.MaybeTable->empty());
}

TEST(RecordSize, EstimatesByKind) {
  EXPECT_EQ(SizeVariable(CandleRec{}), 48);
  CandleRec c;
  // A pointer is measured by the record it points to; a null one counts as the pointer's own 8
  // bytes.
  EXPECT_EQ(SizeVariable(&c), 48);
  EXPECT_EQ(SizeVariable(static_cast<const CandleRec*>(nullptr)), 8);
  // Sixteen for the string itself and three for its letters.
  EXPECT_EQ(SizeVariable(std::string("abc")), 19);
  std::vector<double> v(3);
  v.reserve(5);
  // Capacity counts, not length: three doubles with room for five give 24 + 40 = 64.
  EXPECT_EQ(SizeVariable(v), 24 + 5 * 8);
  std::map<std::string, int> m{{"a", 1}, {"bb", 2}};
  // The keys count as texts, 16 + 1 and 16 + 2, each with a 4-byte int beside it; the whole comes
  // to 72.
  EXPECT_EQ(SizeVariable(m), 8 + (17 + 4) + (18 + 4) + 21);
  EXPECT_EQ(SizeVariable(std::vector<CandleRec>(2)), 24 + 96);
  EXPECT_EQ(SizeVariable(AnyValue(1.0)), 16 + 8);
  // An absent list is measured like an empty one, by its 24-byte header.
  EXPECT_EQ(SizeVariable(std::optional<std::vector<int>>{}), 24);
}

TEST(RecordPrint, FieldNamesAndValues) {
  Inner i{"n", 2, {1.5, 2}};
  EXPECT_EQ(PrintRecord(i), "{Name:n Count:2 Values:[1.5 2]}");
  std::map<std::string, Inner> m{{"k", i}};
  EXPECT_EQ(PrintRecord(m), "map[k:{Name:n Count:2 Values:[1.5 2]}]");
  // Absent and empty lists print alike, so a log line cannot tell them apart; an empty generic
  // value does show as <nil>.
  EXPECT_EQ(PrintRecord(std::optional<std::vector<int>>{}), "[]");
  EXPECT_EQ(PrintRecord(AnyValue()), "<nil>");
}

// A record of many fields compiles and keeps its order.
#define ZR_F(n) int F##n = n;
// Each field starts with its own number, so a name paired with the wrong member shows up as a
// wrong value.
struct Wide {
  ZR_F(0) ZR_F(1) ZR_F(2) ZR_F(3) ZR_F(4) ZR_F(5) ZR_F(6) ZR_F(7) ZR_F(8) ZR_F(9) ZR_F(10) ZR_F(11) ZR_F(12)
  ZR_F(13) ZR_F(14) ZR_F(15) ZR_F(16) ZR_F(17) ZR_F(18) ZR_F(19) ZR_F(20) ZR_F(21) ZR_F(22) ZR_F(23) ZR_F(24)
  ZR_F(25) ZR_F(26) ZR_F(27) ZR_F(28) ZR_F(29) ZR_F(30) ZR_F(31) ZR_F(32) ZR_F(33) ZR_F(34) ZR_F(35) ZR_F(36)
  ZR_F(37) ZR_F(38) ZR_F(39) ZR_F(40) ZR_F(41) ZR_F(42) ZR_F(43) ZR_F(44) ZR_F(45) ZR_F(46) ZR_F(47) ZR_F(48)
  ZR_F(49) ZR_F(50) ZR_F(51) ZR_F(52) ZR_F(53) ZR_F(54) ZR_F(55) ZR_F(56) ZR_F(57) ZR_F(58) ZR_F(59) ZR_F(60)
  ZR_F(61) ZR_F(62) ZR_F(63) ZR_F(64) ZR_F(65) ZR_F(66) ZR_F(67) ZR_F(68) ZR_F(69) ZR_F(70) ZR_F(71) ZR_F(72)
  ZR_F(73) ZR_F(74) ZR_F(75) ZR_F(76) ZR_F(77) ZR_F(78) ZR_F(79) ZR_F(80) ZR_F(81) ZR_F(82) ZR_F(83) ZR_F(84)
  ZR_F(85) ZR_F(86) ZR_F(87) ZR_F(88) ZR_F(89) ZR_F(90) ZR_F(91) ZR_F(92) ZR_F(93) ZR_F(94) ZR_F(95) ZR_F(96)
  ZR_F(97) ZR_F(98) ZR_F(99)
};
// All hundred names go through one macro call, so this also tests how many fields the macro can
// expand.
ZENTROVA_RECORD(Wide, F0, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
                F21, F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35, F36, F37, F38, F39, F40, F41,
                F42, F43, F44, F45, F46, F47, F48, F49, F50, F51, F52, F53, F54, F55, F56, F57, F58, F59, F60, F61, F62,
                F63, F64, F65, F66, F67, F68, F69, F70, F71, F72, F73, F74, F75, F76, F77, F78, F79, F80, F81, F82, F83,
                F84, F85, F86, F87, F88, F89, F90, F91, F92, F93, F94, F95, F96, F97, F98, F99);

TEST(RecordWide, HundredFields) {
  std::string json;
  ASSERT_TRUE(EncodeJson(Wide{}, &json).ok());
  EXPECT_EQ(json.rfind("{\"F0\":0,\"F1\":1,\"F2\":2,", 0), 0u);
  EXPECT_NE(json.find("\"F99\":99}"), std::string::npos);
  std::string m;
  EncodeMsgpack(Wide{}, &m).IgnoreError();
  Wide w;
  // Changed first so that the 50 read below shows the decode replaced what the destination held.
  w.F50 = 0;
  ASSERT_TRUE(DecodeMsgpack(m, &w).ok());
  EXPECT_EQ(w.F50, 50);
}

TEST(RecordFlags, MarkedFieldsAreIgnoredWhenReceivedToo) {
  // {"Secret": "x", "Code": 1}: Secret is not sent, so it is an unknown key here.
  Outer o;
  // The text for Secret is passed over like any unknown key, and decoding goes on to Code.
  ASSERT_TRUE(DecodeMsgpack(Unhex("82 a6 53 65 63 72 65 74 a1 78 a4 43 6f 64 65 01"), &o).ok());
  EXPECT_EQ(o.Secret, "");
  EXPECT_EQ(o.Code, 1);
  o.Scratch = 4;
  ASSERT_TRUE(DecodeJson(R"({"Scratch":9,"Secret":"y"})", &o).ok());
  // The two marks work apart: the same JSON text leaves Scratch at 4 but does set Secret.
  EXPECT_EQ(o.Scratch, 4);  // not stored
  EXPECT_EQ(o.Secret, "y");
}

}  // namespace zentrova

// The record and log macros from outside the namespace, as code that is not the project's may
// use them.
struct OutsideRecord {
  int64_t Code = 0;
  std::string Secret;
};
// Used at global scope, so the macros have to name what they need from zentrova in full; a short
// name inside them would not compile here.
ZENTROVA_RECORD(OutsideRecord, Code, Secret);
ZENTROVA_NOT_SENT(OutsideRecord, Secret);

namespace {

std::string OutsideEncodeAndLog(const OutsideRecord& r) {
  std::string m;
  zentrova::EncodeMsgpack(r, &m).IgnoreError();
  // Encoded, {7, "x"} takes 7 bytes: one for the map, five for the key "Code" and one for the
  // value. The test below looks for that number in the log.
  LOG("outside {}", m.size());
  return m;
}

}  // namespace

namespace zentrova {

TEST(RecordMacros, WorkOutsideTheNamespace) {
  LogCapture log;
  // {"Code": 7}: Secret is not sent.
  EXPECT_EQ(OutsideEncodeAndLog({7, "x"}), Unhex("81 a4 43 6f 64 65 07"));
  EXPECT_TRUE(log.Contains("outside 7"));
}

}  // namespace zentrova
