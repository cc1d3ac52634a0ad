#pragma once
// Internal to this folder: the codec machinery behind app/Record.h (writers and readers over
// the libraries, field lists, the any-value holder). Include app/Record.h, not this file.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "app/Status.h"

namespace zentrova::record_detail {

// ---------------------------------------------------------------------------------------------
// Writers and readers over the libraries; the templates below see only these.

class MsgWriter {
 public:
  explicit MsgWriter(std::string* out) : out_(out) {}
  void Nil();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Fixed(int64_t v);
  void Double(double v);
  void Str(std::string_view v);
  void Bin(const uint8_t* p, size_t n);
  void Array(size_t n);
  void Map(size_t n);
  void Doubles(const double* p, size_t n);  // an array of 0xcb values
  std::string* out() { return out_; }

 private:
  std::string* out_;
};

enum class MsgKind : uint8_t { kNil, kBool, kPosInt, kNegInt, kFloat, kStr, kBin, kArray, kMap, kOther };

// One value as the reader meets it: a plain value, or the header of a list (kArray) or table
// (kMap) whose entries follow. Texts are views into the message.
struct MsgItem {
  MsgKind k = MsgKind::kNil;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
  uint32_t n = 0;  // entries of a list or table
  MsgKind kind() const { return k; }
  bool AsBool() const { return b; }
  uint64_t AsUint() const { return u; }
  int64_t AsInt() const { return i; }
  double AsDouble() const { return d; }
  std::string_view AsStr() const { return s; }  // str or bin
  size_t Size() const { return n; }
};

class MsgReader;

// Where the entries of one open list or table go while the message is read.
class MsgFrame {
 public:
  virtual ~MsgFrame() = default;
  // A table's key; a list or table met here and not opened is skipped unread.
  virtual bool Key(const MsgItem& key, MsgReader& r) = 0;
  // A list's element or a table's value; the same for a list or table not opened.
  virtual bool Value(const MsgItem& v, MsgReader& r) = 0;
  // The element or value handed to Value has been read whole.
  virtual void Done(MsgReader& r) = 0;
  bool in_key = false;
};

inline constexpr uint64_t kNoBound = UINT64_MAX;

// What a MessagePack decode into a type may meet, read off its field list: the lists, tables and
// records it holds, with the entry bounds their fields declare. Anything else (a plain value, an
// AnyValue, a key the record does not have) is kAny and bounded only by the count of values.
struct MsgShape {
  enum class Kind : uint8_t { kAny, kList, kTable, kRecord };
  Kind kind = Kind::kAny;
  uint64_t max = kNoBound;         // entries of a list or table
  const MsgShape* elem = nullptr;  // the shape of a list's or table's entries
  std::vector<std::pair<std::string_view, const MsgShape*>> fields;  // a record's sent fields
  bool bounded = false;            // a bound stands here or below
};

// What one decode may take, checked while the bytes are read, before anything is built.
struct MsgLimits {
  const MsgShape* shape = nullptr;  // nullptr: no shape bound
  uint64_t max_values = kNoBound;   // every value counts: scalars, texts, lists, tables, keys
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}
  void Null() { out_->append("null"); }
  void Bool(bool v) { out_->append(v ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  bool Double(double v);  // false for NaN and infinities, nothing written
  bool Float(float v);
  void Str(std::string_view v);
  void Base64(const uint8_t* p, size_t n);
  void Raw(char c) { out_->push_back(c); }
  void Key(std::string_view k) { Str(k); out_->push_back(':'); }
  int64_t Doubles(const double* p, size_t n);  // index of the first non-finite value, or -1
  std::string* out() { return out_; }

 private:
  std::string* out_;
};

enum class JsonKind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kStr, kArray, kObject, kOther };

class JsonNode {
 public:
  explicit JsonNode(const void* j) : j_(j) {}
  JsonKind kind() const;
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsDouble() const;
  std::string_view AsStr() const;
  size_t Size() const;
  JsonNode At(size_t i) const;
  std::string_view KeyAt(size_t i) const;
  JsonNode ValueAt(size_t i) const;
  std::string Describe() const;  // "number 2.5", "string", "bool", "array", "object", "null"
  const void* raw() const { return j_; }
  static JsonNode Of(const nlohmann::ordered_json& v) { return JsonNode(&v); }

 private:
  const void* j_;
};

class JsonDoc {
 public:
  JsonDoc();
  ~JsonDoc();
  Status Parse(std::string_view text);
  JsonNode Root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool DecodeBase64(std::string_view text, Bytes* out, std::string* err);

// One step of a path inside a value: a field or table key, or a list index.
struct PathElem {
  std::string_view name;
  size_t index = 0;
  bool is_index = false;
};

struct Path {
  std::vector<PathElem> elems;
  void Push(std::string_view name) { elems.push_back({name, 0, false}); }
  void PushIndex(size_t i) { elems.push_back({{}, i, true}); }
  void Pop() { elems.pop_back(); }
  std::string Dotted() const;  // names only, joined with "."
};

struct MsgDecodeCtx {
  Path path;
  std::string error;
  bool beyond = false;  // the failure is the budget's, not a wrong value
  // Bytes the typed values may still take: a few values of the frame may become large records.
  int64_t budget = INT64_MAX;
  bool Fail(std::string_view what);
  bool FailIndex(std::string_view what, int64_t index);
  // Takes n bytes of the budget; false (failed) when it is spent.
  bool Take(uint64_t n);
};

struct JsonDecodeCtx;

// A typed decode under way: its context and the open lists and tables, innermost last.
class MsgReader {
 public:
  MsgDecodeCtx c;
  // Set for a read by the JSON rules (ReadMsgpackAsJson): where its first fault is kept.
  JsonDecodeCtx* json = nullptr;
  // Reads the list or table just met into f.
  void Open(std::unique_ptr<MsgFrame> f) { frames_.push_back(std::move(f)); }
  std::vector<std::unique_ptr<MsgFrame>>& frames() { return frames_; }

 private:
  std::vector<std::unique_ptr<MsgFrame>> frames_;
};

using MsgRootFn = bool (*)(const MsgItem&, void* dst, MsgReader& r);

// Reads one value of data into dst through root and the frames it opens: first the whole
// message against limits, building nothing (beyond them: OutOfRange; malformed: Corruption),
// then the typed values straight from the library's parse, with no tree between.
Status ReadMsgpack(std::string_view data, const MsgLimits& limits, MsgRootFn root, void* dst, MsgReader& r);

struct JsonEncodeCtx {
  Path path;
  std::string error;
  std::string field;  // dotted path of the failing value
  bool FailNumber(double v);
  bool FailNumberAt(double v, int64_t index);
};

struct JsonDecodeCtx {
  JsonRead mode = JsonRead::kLenient;
  Path path;
  bool failed = false;
  std::string error;     // the first failure, as returned
  std::string field;     // dotted path of the first mismatch
  std::string expected;  // the field's type name
  std::string found;     // what the text held
  std::vector<std::pair<std::string, int64_t>> pointer;  // full path of the first mismatch:
                                                         // names, or list indices (name empty)
  bool mismatch = false;
  // In kReply mode neither is a failure.
  void Mismatch(std::string expected_type, const JsonNode& found_node);
  void Mismatch(std::string expected_type, std::string found_text);
  void Other(std::string message);
};

// ---------------------------------------------------------------------------------------------
// Field lists.

template <class T>
struct Traits {
  static constexpr bool kIsRecord = false;
};

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Type = V;
};

template <auto M>
struct NotSent {
  static constexpr bool value = false;
};
template <auto M>
struct NotStored {
  static constexpr bool value = false;
};
template <auto M>
struct JsonKey {
  static constexpr const char* value = nullptr;
};
// Entries a list or table field may hold in a MessagePack decode (inner: of each inner list).
template <auto M>
struct MaxEntries {
  static constexpr uint64_t value = UINT64_MAX;
  static constexpr uint64_t inner = UINT64_MAX;
};
// Values a MessagePack decode into a type may meet.
template <class T>
struct MaxValues {
  static constexpr uint64_t value = UINT64_MAX;
};

template <auto M>
struct Field {
  using Type = typename MemberOf<decltype(M)>::Type;
  static constexpr auto kPtr = M;
  const char* name;
  // The field's key in JSON: its own name unless ZENTROVA_JSON_KEY gives another.
  const char* json() const { return JsonKey<M>::value ? JsonKey<M>::value : name; }
};

template <class T>
concept RecordType = Traits<T>::kIsRecord;

template <class T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](auto... fd) { (f(fd), ...); }, Traits<T>::Fields());
}

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool kUnsupported = false;

template <class V>
std::string TypeName();

// The holder of an AnyValue: one value of any supported type, never changed once made.
struct AnyHolder {
  virtual ~AnyHolder() = default;
  virtual void Pack(MsgWriter& w) const = 0;
  virtual bool Json(JsonWriter& w, JsonEncodeCtx& c) const = 0;
  virtual void Print(std::string* s) const = 0;
  virtual int64_t Size() const = 0;
  virtual std::shared_ptr<const AnyHolder> Clone() const = 0;
  virtual const void* Typed(const std::type_info& t) const = 0;
};

template <class V>
void PackValue(MsgWriter& w, const V& v);
template <class V>
bool WriteJson(JsonWriter& w, const V& v, JsonEncodeCtx& c);
template <class V>
void PrintValue(std::string* s, const V& v);
template <class V>
int64_t SizeOf(const V& v);

template <class V>
struct TypedHolder final : AnyHolder {
  explicit TypedHolder(V v) : value(std::move(v)) {}
  void Pack(MsgWriter& w) const override { PackValue(w, value); }
  bool Json(JsonWriter& w, JsonEncodeCtx& c) const override { return WriteJson(w, value, c); }
  void Print(std::string* s) const override { PrintValue(s, value); }
  int64_t Size() const override { return SizeOf(value); }
  std::shared_ptr<const AnyHolder> Clone() const override { return std::make_shared<TypedHolder<V>>(value); }
  const void* Typed(const std::type_info& t) const override { return t == typeid(V) ? &value : nullptr; }
  V value;
};

bool ReadAny(const MsgItem& n, AnyValue* out, MsgReader& r);
// As ReadAny, but the value as its JSON text reads back: bin as Base64 text, every byte outside
// valid UTF-8 of a text or key as U+FFFD.
bool ReadAnyAsJson(const MsgItem& n, AnyValue* out, MsgReader& r);

// ---------------------------------------------------------------------------------------------
// A message read by the rules its JSON text would be read by, without writing that text: the
// analysis of a frame the strict decode refused.

// What the generic decode of a message (DecodeMsgpack into an AnyValue) finds, read without
// building anything.
struct GenericScan {
  Status st;                 // that decode's failure, or the root not being a map
  bool repeated = false;     // a map holds two keys alike as read or as their JSON texts
  bool non_finite = false;   // a NaN or an infinity stands in the message
  double first_non_finite = 0;
  std::vector<uint32_t> repeated_maps;  // those maps, by their order of opening, ascending
};
GenericScan ScanGeneric(std::string_view data);

// The message with each map of scan.repeated_maps holding one entry per key where the key first
// stood, with its last value, as the generic value holds it: keys alike as read (as_json false)
// or as their JSON texts (true); every key written as that text. Built from the bytes, never
// as a generic value.
std::string MergeRepeatedKeys(std::string_view data, const GenericScan& scan, bool as_json);

// A text, a bin or a key of a message as its JSON text reads back.
std::string JsonTextOfStr(std::string_view s);
std::string JsonTextOfBin(std::string_view b);
std::string JsonTextOfKey(const MsgItem& k);
// "number 2.5" and the other kinds as JsonNode::Describe names them.
std::string DescribeAsJson(const MsgItem& n);

// End offset, in the JSON text of the message's generic value, of the value at target (-1:
// none); for a message without repeated keys (GenericScan), whose text is its values in order.
int64_t MsgJsonOffset(std::string_view data, const std::vector<std::pair<std::string, int64_t>>& target);
AnyValue AnyFromJson(JsonNode n, JsonDecodeCtx& c);
// For decoded values only: end offset, in their JSON text, of the value at target (-1: none).
int64_t GenericJsonOffset(const AnyValue& v, const std::vector<std::pair<std::string, int64_t>>& target);
bool IsGenericMap(const AnyValue& v);

}  // namespace zentrova::record_detail
