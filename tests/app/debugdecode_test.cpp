/*
 * Checks, byte for byte, the texts DebugDecode gives for a msgpack message that the strict decoder
 * refuses. The Dd records are the decode targets, and Frame with its helpers writes messages entry
 * by entry, wrong ones included. Cases() pairs fixed frames with the expected analysis text and
 * strict error, while RandomFrame makes frames from seeds. Both kinds also go through
 * ThroughJsonText, the longer way by generic value, JSON text and JSON read, and the two ways must
 * give the same text. A last test reads a frame with 3000 weights into NNSaveRequest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/Tools.h"
#include "gui/Messages.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Seeds.h"

// Innermost record, reached as Layers.Inner and as a value of the Named table, so a fault in it
// yields a path of several parts such as 'Layers.Inner.Deep'.
struct DdInner {
  int64_t Deep = 0;
  std::string Tag;
};
ZENTROVA_RECORD(DdInner, Deep, Tag);

// Middle record, held in a list. Error paths carry no list index: a fault in the second layer's
// Sizes reads 'Layers.Sizes'.
struct DdLayer {
  std::vector<int> Sizes;
  // Eight bits wide so that a small number such as 300 overflows it.
  int8_t Small = 0;
  std::optional<DdInner> Inner;
};
ZENTROVA_RECORD(DdLayer, Sizes, Small, Inner);

// Root record with one field for each kind of target the cases need. The type names in the
// expected texts come from these declarations: uint32_t shows as uint, double as float64, a vector
// of DdLayer as []DdLayer.
struct DdSet {
  std::string Name;
  uint32_t Count = 0;
  double Rate = 0;
  bool On = false;
  std::vector<DdLayer> Layers;
  std::map<std::string, int> Table;
  std::vector<double> Weights;
  zentrova::Bytes Blob;
  // Fixed size: a message may hold more than two elements, and the surplus is skipped whatever its
  // type.
  std::array<int, 2> Pair{};
  std::map<std::string, DdInner> Named;
  std::vector<std::vector<int64_t>> Grid;
  int Hidden = 0;
};
ZENTROVA_RECORD(DdSet, Name, Count, Rate, On, Layers, Table, Weights, Blob, Pair, Named, Grid, Hidden);
// Only the JSON name changes. The strict msgpack read still looks for "Rate", so the same fault is
// 'r' in the analysis and "field Rate" in the strict error.
ZENTROVA_JSON_KEY(DdSet, Rate, "r");
// The JSON read skips Hidden while the msgpack read still fills it, so a bad Hidden is refused by
// the strict decode alone.
ZENTROVA_NOT_STORED(DdSet, Hidden);

namespace zentrova {

namespace {

using W = record_detail::MsgWriter;

// A message written entry by entry, in the order given.
std::string Frame(const std::function<void(W&)>& write) {
  // The writer appends to this string. Map(n) and Array(n) write just a header with the count, so
  // the callback must follow with exactly n entries or elements, unless a broken message is
  // wanted.
  std::string out;
  W w(&out);
  write(w);
  return out;
}

// Takes ints because byte values above 127, such as 0xca, would be a narrowing error in a braced
// list of signed chars. Zero bytes are kept, since the string grows by push_back.
std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A layer list whose second layer holds v at Sizes[1].
void LayersWithSize(W& w, const std::function<void(W&)>& v) {
  w.Array(2);
  w.Map(1);
  w.Str("Small");
  w.Int(1);
  w.Map(1);
  w.Str("Sizes");
  w.Array(2);
  w.Int(7);
  // The caller's value becomes the second element after 7, so its JSON offset also counts the "7,"
  // before it.
  v(w);
}

// Keys and values of every kind the set does not know, before the field that fails.
void UnknownShapes(W& w) {
  // Writes one key and its value, so the caller's map header must count it as a single entry.
  w.Str("Junk");
  // The seven keys are the escaped one, the one with bad UTF-8, num, bin, deep, f32 and empty.
  w.Map(7);
  w.Str("esc\"\\\n\t<>&\x01\xe2\x80\xa8");
  // The array ends after null, true and false. The next two texts are therefore a key with invalid
  // UTF-8 and its value, not further elements.
  w.Array(3);
  w.Nil();
  w.Bool(true);
  w.Bool(false);
  w.Str("bad\xff\xfeutf");
  w.Str("\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80");
  w.Str("num");
  // Numbers whose JSON spelling is easy to get wrong. Later offsets depend on the exact length:
  // 3.0 keeps its ".0", and 1e300 takes six characters as 1e+300.
  w.Array(6);
  w.Int(-17);
  w.Uint(18446744073709551615ull);
  w.Double(-0.0);
  w.Double(1e300);
  w.Double(3.0);
  w.Double(0.1);
  w.Str("bin");
  const uint8_t bin[] = {0, 1, 2, 250, 251};
  w.Bin(bin, sizeof bin);
  w.Str("deep");
  w.Array(1);
  w.Array(1);
  w.Map(1);
  w.Str("");
  w.Map(0);
  w.Str("f32");
  // A raw 32-bit float, as Double writes 64 bits. Widened to a double it prints as
  // 0.10000000149011612, 19 characters, where the 64-bit 0.1 above takes three.
  w.out()->append(Raw({0xca, 0x3d, 0xcc, 0xcc, 0xcd}));
  w.Str("empty");
  w.Array(0);
}

// One refused frame with both of its errors. They may name different fields, since the strict
// decode stops on its own rules and the analysis reads the message as JSON.
struct Case {
  const char* what;
  std::string frame;
  std::string message;  // DebugDecode's error, byte for byte
  std::string first;    // the strict decode's error in the log line
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  // The offset counts bytes of the message's JSON text up to the end of the bad value, with keys
  // in message order. Here {"Name":"n", is 12, "Layers":[ makes 22, {"Small":1}, makes 34,
  // {"Sizes":[ makes 44, 7, makes 46 and 2.5 ends at 49.
  c.push_back({"float_for_int_depth3", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Name");
                 w.Str("n");
                 w.Str("Layers");
                 LayersWithSize(w, [](W& x) { x.Double(2.5); });
               }),
               "Невалидное поле структуры:  'Layers.Sizes' Ожидался тип: int Пришло значение: number 2.5 (offset 49)\n",
               "msgpack: float value in integer field of type int (field Layers.Sizes)"});
  c.push_back({"string_for_list", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Name");
                 w.Str("n");
                 w.Str("Layers");
                 w.Str("x");
               }),
               "Невалидное поле структуры:  'Layers' Ожидался тип: []DdLayer Пришло значение: string (offset 24)\n",
               "msgpack: wrong kind of value for []DdLayer (field Layers)"});
  c.push_back({"string_for_int_depth4", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Layers");
                 w.Array(2);
                 // A nil list element is accepted for a record and counts as the four letters of
                 // null in the offset.
                 w.Nil();
                 w.Map(1);
                 w.Str("Inner");
                 w.Map(2);
                 w.Str("Tag");
                 w.Str("t");
                 w.Str("Deep");
                 w.Str("s");
               }),
               "Невалидное поле структуры:  'Layers.Inner.Deep' Ожидался тип: int64 Пришло значение: string (offset 46)\n",
               "msgpack: wrong kind of value for int64 (field Layers.Inner.Deep)"});
  // {"Layers":[{"Small": is 20 bytes and 300 ends at 23. The value is a valid number, so just the
  // range of int8 refuses it.
  c.push_back({"int8_overflow", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Layers");
                 w.Array(1);
                 w.Map(1);
                 w.Str("Small");
                 w.Int(300);
               }),
               "Невалидное поле структуры:  'Layers.Small' Ожидался тип: int8 Пришло значение: number 300 (offset 23)\n",
               "msgpack: integer overflows int8 (field Layers.Small)"});
  c.push_back({"negative_for_uint", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Count");
                 w.Int(-1);
               }),
               "Невалидное поле структуры:  'Count' Ожидался тип: uint Пришло значение: number -1 (offset 11)\n",
               "msgpack: negative integer in uint (field Count)"});
  c.push_back({"map_for_string", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Name");
                 w.Map(0);
               }),
               "Невалидное поле структуры:  'Name' Ожидался тип: string Пришло значение: object (offset 10)\n",
               "msgpack: wrong kind of value for string (field Name)"});
  c.push_back({"list_for_record", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Named");
                 w.Map(1);
                 w.Str("k");
                 w.Array(0);
               }),
               "Невалидное поле структуры:  'Named.k' Ожидался тип: DdInner Пришло значение: array (offset 16)\n",
               "msgpack: wrong kind of value for DdInner (field Named.k)"});
  // For a bad list element the expected type is that of the element, float64, not of the list. The
  // whole double 1 is written as 1.0, so {"Weights":[1.0,2, is 18 bytes and true ends at 22. The
  // integer 2 is accepted for a double.
  c.push_back({"bool_for_float_in_list", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Weights");
                 w.Array(3);
                 w.Double(1);
                 w.Int(2);
                 w.Bool(true);
               }),
               "Невалидное поле структуры:  'Weights' Ожидался тип: float64 Пришло значение: bool (offset 22)\n",
               "msgpack: wrong kind of value for float64 (field Weights)"});
  // The value is the largest unsigned 64-bit number. It must keep all 20 digits in the text, so it
  // cannot pass through a double on the way: 15 bytes before it, 35 after.
  c.push_back({"uint64_for_int64_2d", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Grid");
                 w.Array(2);
                 w.Array(0);
                 w.Array(2);
                 w.Int(1);
                 w.Uint(18446744073709551615ull);
               }),
               "Невалидное поле структуры:  'Grid' Ожидался тип: int64 Пришло значение: number 18446744073709551615 (offset 35)\n",
               "msgpack: integer overflows int64 (field Grid)"});
  c.push_back({"float32_for_string", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Name");
                 w.out()->append(Raw({0xca, 0x3d, 0xcc, 0xcc, 0xcd}));
               }),
               "Невалидное поле структуры:  'Name' Ожидался тип: string Пришло значение: number 0.10000000149011612 (offset 27)\n",
               "msgpack: wrong kind of value for string (field Name)"});
  // The three entries are Junk, Name and Layers. A single wrong escape or number spelling inside
  // Junk would shift the offset 294.
  c.push_back({"after_unknown_shapes", Frame([](W& w) {
                 w.Map(3);
                 UnknownShapes(w);
                 w.Str("Name");
                 w.Str("n");
                 w.Str("Layers");
                 LayersWithSize(w, [](W& x) { x.Str("s"); });
               }),
               "Невалидное поле структуры:  'Layers.Sizes' Ожидался тип: int Пришло значение: string (offset 294)\n",
               "msgpack: wrong kind of value for int (field Layers.Sizes)"});
  // The text under "Rate" is unknown to JSON, which complains of "r" instead; the strict decode
  // does the reverse. The skipped entry still counts: "r": begins at 26 and "x" ends at 33.
  c.push_back({"json_key_differs", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Rate");
                 w.Str("ignored by JSON");
                 w.Str("r");
                 w.Str("x");
               }),
               "Невалидное поле структуры:  'r' Ожидался тип: float64 Пришло значение: string (offset 33)\n",
               "msgpack: wrong kind of value for float64 (field Rate)"});
  // Each of the three faults is one JSON does not see: Hidden is skipped, the integer key 1 in
  // Table becomes the text "1", and "Rate" is not the JSON key. The read succeeds, so the general
  // hint is given instead of a field.
  c.push_back({"only_msgpack_refuses", Frame([](W& w) {
                 w.Map(3);
                 w.Str("Hidden");
                 w.Str("not stored");
                 w.Str("Table");
                 w.out()->append(Raw({0x82, 0x01, 0x02, 0xa1, 'b', 0x03}));
                 w.Str("Rate");
                 w.Str("x");
               }),
               "JSON смог переварить данные, а Msgpack нет. Проверьте переполнения (int8 vs int64) или бинарные поля",
               "msgpack: wrong kind of value for int (field Hidden)"});
  // Pair takes 1 and 2, and the text beyond them is no error for either decoder. The first fault
  // is then On, where the number 1 is not accepted as a bool.
  c.push_back({"array_beyond_its_size", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Pair");
                 w.Array(3);
                 w.Int(1);
                 w.Int(2);
                 w.Str("beyond");
                 w.Str("On");
                 w.Int(1);
               }),
               "Невалидное поле структуры:  'On' Ожидался тип: bool Пришло значение: number 1 (offset 29)\n",
               "msgpack: wrong kind of value for bool (field On)"});
  // The analysis shows the bad key byte as the replacement character and the strict error as \xFF.
  // No position is reported for such a key, hence offset -1.
  c.push_back({"table_key_invalid_utf8", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Table");
                 w.Map(2);
                 w.Str("ok");
                 w.Int(1);
                 w.Str("k\xff");
                 w.Str("v");
               }),
               "Невалидное поле структуры:  'Table.k\xef\xbf\xbd' Ожидался тип: int Пришло значение: string (offset -1)\n",
               "msgpack: wrong kind of value for int (field Table.k\\xFF)"});
  // The first key is the integer -5, which the strict decode refuses as a key. JSON turns it into
  // "-5", so the analysis goes on to the next entry, where "y" ends at 24.
  c.push_back({"int_key_in_table", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Table");
                 w.out()->append(Raw({0x82, 0xd0, 0xfb, 0x07, 0xa1, 'x', 0xa1, 'y'}));
               }),
               "Невалидное поле структуры:  'Table.x' Ожидался тип: int Пришло значение: string (offset 24)\n",
               "msgpack: table key is not a text (field Table)"});
  // JSON carries Blob as base64 text. A bad character there is an error of the JSON decoder and
  // not a type mismatch, so the text has no field or offset.
  c.push_back({"base64_in_blob", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Hidden");
                 w.Str("not stored");
                 w.Str("Blob");
                 w.Str("AA\xff=");
               }),
               "ошибка JSON декодера: illegal base64 data at input byte 4",
               "msgpack: wrong kind of value for int (field Hidden)"});
  // JSON has no infinity or NaN, so the conversion fails before any field is compared, and the bad
  // Name goes unmentioned. The first such value met, +Inf, is the one named.
  c.push_back({"nan_in_unknown", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Name");
                 w.Int(1);
                 w.Str("X");
                 w.Array(2);
                 w.Double(std::numeric_limits<double>::infinity());
                 w.Double(std::nan(""));
               }),
               "ошибка конвертации в JSON для анализа: json: unsupported value: +Inf",
               "msgpack: wrong kind of value for string (field Name)"});
  c.push_back({"minus_inf_in_field", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Weights");
                 w.Array(2);
                 w.Str("s");
                 w.Double(-std::numeric_limits<double>::infinity());
               }),
               "ошибка конвертации в JSON для анализа: json: unsupported value: -Inf",
               "msgpack: wrong kind of value for float64 (field Weights)"});
  // From here on come messages the generic read cannot take as a map of text keys. The analysis
  // then ends at its first step with the reader's own error.
  c.push_back({"root_is_a_list", Frame([](W& w) {
                 w.Array(1);
                 w.Int(1);
               }),
               "фатальная ошибка: структура данных повреждена, даже map не читается: msgpack: the message is not a map",
               "msgpack: wrong kind of value for DdSet"});
  c.push_back({"extension_value", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Name");
                 w.Int(1);
                 w.Str("X");
                 w.out()->append(Raw({0xd4, 0x01, 0x02}));
               }),
               "фатальная ошибка: структура данных повреждена, даже map не читается: msgpack: unsupported extension value",
               "msgpack: wrong kind of value for string (field Name)"});
  c.push_back({"float_key", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Name");
                 w.Int(1);
                 w.Double(1.5);
                 w.Int(1);
               }),
               "фатальная ошибка: структура данных повреждена, даже map не читается: msgpack: table key is not a text",
               "msgpack: wrong kind of value for string (field Name)"});
  // The header promises two entries and one follows. Running out of bytes outranks the type fault
  // in Name even in the strict error, unlike the extension value and the float key above.
  c.push_back({"truncated", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Name");
                 w.Int(1);
               }),
               "фатальная ошибка: структура данных повреждена, даже map не читается: msgpack: insufficient bytes",
               "msgpack: insufficient bytes"});
  c.push_back({"trailing_bytes", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Name");
                 w.Int(1);
                 w.Int(1);
               }),
               "фатальная ошибка: структура данных повреждена, даже map не читается: msgpack: trailing bytes after the message",
               "msgpack: trailing bytes after the message"});
  // The generic value keeps the last of repeated keys, so JSON sees the valid "ok". The strict
  // decode stops at the first, an integer.
  c.push_back({"repeated_key_last_wins", Frame([](W& w) {
                 w.Map(2);
                 w.Str("Name");
                 w.Int(1);
                 w.Str("Name");
                 w.Str("ok");
               }),
               "JSON смог переварить данные, а Msgpack нет. Проверьте переполнения (int8 vs int64) или бинарные поля",
               "msgpack: wrong kind of value for string (field Name)"});
  // A repeated key keeps its first place but takes its last value, so X is written first as 1.
  // {"X":1, is 7 bytes, "Count": makes 15 and "c" ends at 18; with the older list of three numbers
  // it would end at 30.
  c.push_back({"repeated_key_moves_offset", Frame([](W& w) {
                 w.Map(3);
                 w.Str("X");
                 w.Array(3);
                 w.Int(100);
                 w.Int(200);
                 w.Int(300);
                 w.Str("Count");
                 w.Str("c");
                 w.Str("X");
                 w.Int(1);
               }),
               "Невалидное поле структуры:  'Count' Ожидался тип: uint Пришло значение: string (offset 18)\n",
               "msgpack: wrong kind of value for uint (field Count)"});
  // The two keys differ in msgpack, but as JSON text both turn into the replacement character. The
  // strict error still tells them apart and names \xFE.
  c.push_back({"keys_alike_as_json", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Table");
                 w.Map(3);
                 w.Str("\xff");
                 w.Int(1);
                 w.Str("\xfe");
                 w.Str("s");
                 w.Str("\xff");
                 w.Int(3);
               }),
               "Невалидное поле структуры:  'Table.\xef\xbf\xbd' Ожидался тип: int Пришло значение: string (offset -1)\n",
               "msgpack: wrong kind of value for int (field Table.\\xFE)"});
  // The NaN under the first "a" is replaced by the later map, so the conversion does not fail on
  // it. Layers likewise stands before Name with its last value, which gives 77, while the strict
  // decode refuses the earlier text "dropped".
  c.push_back({"repeated_nested_and_dropped_nan", Frame([](W& w) {
                 w.Map(4);
                 w.Str("Junk");
                 w.Map(3);
                 w.Str("a");
                 w.Double(std::nan(""));
                 w.Str("b");
                 w.Str("long text");
                 w.Str("a");
                 w.Map(2);
                 w.Str("x");
                 w.Int(1);
                 w.Str("x");
                 w.Array(0);
                 w.Str("Layers");
                 w.Str("dropped");
                 w.Str("Name");
                 w.Int(5);
                 w.Str("Layers");
                 LayersWithSize(w, [](W& x) { x.Bool(true); });
               }),
               "Невалидное поле структуры:  'Layers.Sizes' Ожидался тип: int Пришло значение: bool (offset 77)\n",
               "msgpack: wrong kind of value for []DdLayer (field Layers)"});
  // The text key "7" and the integer key 7 read alike in JSON. The offset 17 is the end of the
  // table's first entry, a one-letter text.
  c.push_back({"int_key_repeats_text_key", Frame([](W& w) {
                 w.Map(1);
                 w.Str("Table");
                 w.out()->append(Raw({0x83, 0xa1, '7', 0xa1, 's', 0xa1, 'y', 0x01, 0x07, 0xa1, 'z'}));
               }),
               "Невалидное поле структуры:  'Table.7' Ожидался тип: int Пришло значение: string (offset 17)\n",
               "msgpack: wrong kind of value for int (field Table.7)"});
  return c;
}

// The analysis through the generic value, its JSON text and a JSON read of that text: what the
// texts are measured against.
template <class T>
std::string ThroughJsonText(std::string_view data) {
  T dst;
  AnyValue generic;
  std::string json;
  // Fails for a message that is broken or holds a non-finite number, and its error is then the
  // whole analysis.
  Status st = tools_detail::DebugDecodeGeneric(data, &generic, &json);
  if (!st.ok()) return st.message();
  record_detail::JsonDecodeCtx c;
  if (record_detail::DecodeJsonDetailed(json, &dst, &c).ok())
    return "JSON смог переварить данные, а Msgpack нет. Проверьте переполнения (int8 vs int64) или бинарные поля";
  // The position is worked out from the generic value and the path of the mismatch. An error that
  // is no mismatch, such as bad base64, has no path to look up and passes -1.
  return tools_detail::DebugDecodeExplain(c, c.mismatch ? record_detail::GenericJsonOffset(generic, c.pointer) : -1)
      .message();
}

// Random messages shaped like the set: its field names and some others, values of every kind,
// nested a few levels.
class RandomFrame {
 public:
  // The seed fixes the whole frame, so a failing seed can be run again with the same standard
  // library. Any added or reordered Pick changes the frames of every seed.
  explicit RandomFrame(uint64_t seed) : rng_(seed) {}
  std::string Make() {
    std::string out;
    W w(&out);
    Map(w, 0);
    return out;
  }

 private:
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap around.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void Map(W& w, int depth) {
    // Names from all three records appear at any level, so a key is often unknown where it lands.
    // The last three test invalid UTF-8, a multi-byte letter and characters that JSON escapes.
    static const char* const kKeys[] = {"Name", "Count", "r", "Rate", "On", "Layers", "Table", "Weights", "Blob",
                                        "Pair", "Named", "Grid", "Hidden", "Sizes", "Small", "Inner", "Deep",
                                        "Tag", "Junk", "k\xff", "\xc3\xa9", "a\"<"};
    // Up to four entries. An empty map is possible and is one way the nesting ends.
    const size_t n = Pick(5);
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) {
      std::string k = kKeys[Pick(std::size(kKeys))];
      // Mostly distinct keys, now and then one repeated.
      if (Pick(20) != 0)
        while (std::find(keys.begin(), keys.end(), k) != keys.end()) k += "_";
      keys.push_back(k);
    }
    w.Map(n);
    for (const std::string& k : keys) {
      // About one key in 30 is written as an integer from -1 to 1. k still decides below which
      // kind of value follows.
      if (Pick(30) == 0) w.Int(static_cast<int64_t>(Pick(3)) - 1);
      else w.Str(k);
      // The tables and records of the set often get a map, to reach inside them.
      if ((k == "Table" || k == "Named" || k == "Inner") && Pick(2) == 0) Map(w, depth + 1);
      else Value(w, depth + 1);
    }
  }
  void Value(W& w, int depth) {
    // Deeper than level 3 only the first ten cases can come up. They hold no lists or maps, so
    // nesting made through Value stops there.
    switch (Pick(depth > 3 ? 10 : 13)) {
      case 0: w.Nil(); break;
      case 1: w.Bool(Pick(2) == 1); break;
      case 2: w.Int(static_cast<int64_t>(Pick(400)) - 200); break;
      // The largest unsigned 64-bit number overflows int64, and 4294967296 is one more than
      // uint32_t can hold.
      case 3: w.Uint(Pick(2) ? 18446744073709551615ull : 4294967296ull); break;
      case 4: w.Double(Pick(2) ? 2.5 : -0.0); break;
      // One in eight of these is a NaN, which makes the JSON conversion fail if it survives in the
      // message.
      case 5: w.Double(Pick(8) ? 1e300 : std::nan("")); break;
      // The first text is valid base64 and so fits Blob; the second has an invalid UTF-8 byte and
      // a character that JSON escapes.
      case 6: w.Str(Pick(2) ? "QUJD" : "s\xfe<"); break;
      case 7: {
        const uint8_t b[] = {1, 2, 250};
        // Pick(4) gives 0 to 3, so the length stays within the three bytes of b, and an empty blob
        // occurs too.
        w.Bin(b, Pick(4));
        break;
      }
      case 8: w.out()->append(Raw({0xca, 0x3d, 0xcc, 0xcc, 0xcd})); break;
      case 9: w.Int(Pick(2) ? 300 : 1); break;
      case 10:
      case 11: {
        const size_t n = Pick(4);
        w.Array(n);
        for (size_t i = 0; i < n; ++i) Value(w, depth + 1);
        break;
      }
      default: Map(w, depth); break;
    }
  }
  std::mt19937_64 rng_;
};

}  // namespace

// The analysis read straight from the message gives the texts of the analysis through its JSON
// text, frame for frame.
TEST(DebugDecodeTexts, AsThroughTheJsonText) {
  // The two counters below guard against a generator that drifts until its frames are accepted,
  // when the comparison would pass without testing anything.
  const SeedRange seeds = Seeds("DEBUGDECODE", 1, 3000);
  int analysed = 0, mismatches = 0;
  for (uint64_t seed = seeds.first; seed <= seeds.last; ++seed) {
    const std::string frame = RandomFrame(seed).Make();
    DdSet d;
    const Status strict = DecodeMsgpack(frame, &d);
    if (strict.ok() || strict.IsOutOfRange()) continue;  // never analysed
    ++analysed;
    const std::string want = ThroughJsonText<DdSet>(frame);
    // Tests for a prefix: rfind from position 0 can match only at the start. This counts the texts
    // that name a field.
    if (want.rfind("Невалидное", 0) == 0) ++mismatches;
    ASSERT_EQ(DebugDecode(frame, &d).message(), want) << "seed " << seed;
  }
  // Most frames are refused, many with a field the JSON read refuses too.
  EXPECT_GT(analysed, static_cast<int>(seeds.last - seeds.first) / 2);
  EXPECT_GT(mismatches, analysed / 10);
}

// Every text the analysis of a refused frame gives, byte for byte, over faults of every kind
// and depth and over every shape the message may hold around them.
TEST(DebugDecodeTexts, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    DdSet d;
    Status st = DebugDecode(c.frame, &d);
    ASSERT_FALSE(st.ok());
    // On failure the message prints the case name with the actual text in the form of a table row.
    EXPECT_EQ(st.message(), c.message) << "{\"" << c.what << "\", \"" << st.message() << "\"}";
    // Holds the reference path to the same fixed text, so the random comparison rests on a path
    // that is itself checked.
    EXPECT_EQ(ThroughJsonText<DdSet>(c.frame), c.message);
    const std::string line = "⚠️ Ошибка Msgpack: " + c.first + ". Запускаем глубокий анализ...";
    EXPECT_TRUE(log.Contains(line)) << log.All();
  }
}

// The refused weights frame of the memory benchmark, shrunk: the page's NNSave with a float in
// the layer sizes after a long list of zero weights.
TEST(DebugDecodeTexts, NNSaveFloatInLayerSizes) {
  std::string frame = Frame([](W& w) {
    w.Map(3);
    w.Str("Type");
    w.Str("NNSave");
    w.Str("OldName");
    w.Str("junk");
    w.Str("NNSet");
    w.Map(1);
    w.Str("NN");
    w.Map(1);
    w.Str("MLP");
    w.Map(2);
    w.Str("A_W");
    w.Array(3000);
    for (int i = 0; i < 3000; ++i) w.Int(0);
    w.Str("Struct");
    w.Array(1);
    // The list before it dominates the offset: 63 bytes up to its bracket, then 3000 zeros and
    // 2999 commas make 6062. ],"Struct":[ brings it to 6074, and 1.5 ends at 6077.
    w.Double(1.5);
  });
  NNSaveRequest req;
  Status st = DebugDecode(frame, &req);
  EXPECT_EQ(st.message(),
            "Невалидное поле структуры:  'NNSet.NN.MLP.Struct' Ожидался тип: int64 Пришло значение: number 1.5 (offset 6077)\n");
}

}  // namespace zentrova
