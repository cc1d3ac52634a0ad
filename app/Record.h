#pragma once
// Records: plain structs whose one field list drives their JSON, MessagePack, deep copy, size
// estimate and printing.
//
//   struct CandleStruct {
//     Fixed64 OpenTime;
//     double OpenPrice = 0;
//     std::vector<double> Data;
//     std::optional<std::map<std::string, CandleStruct>> Table;   // nil / null when absent
//     std::shared_mutex Mu;                                         // not listed: never encoded
//   };
//   ZENTROVA_RECORD(CandleStruct, OpenTime, OpenPrice, Data, Table);
//   ZENTROVA_NOT_SENT(CandleStruct, Data);     // left out of MessagePack (both directions)
//   ZENTROVA_NOT_STORED(CandleStruct, Table);  // left out of JSON (both directions)
//
// ZENTROVA_RECORD and the flag macros stand at global scope right after the struct, before any
// use of the record; a field list may hold up to 256 names, in the order they travel.
//
// Field types: bool; every integer type (shortest MessagePack form); Fixed64 (always 0xd3 + 8
// bytes); float and double (always 0xcb + 8 bytes); std::string; Bytes (MessagePack bin, Base64
// in JSON); std::vector<T> and std::array<T, N> (arrays); std::map<std::string, T> (tables);
// std::optional<T> (nil / null when absent, distinct from an empty list or table); nested
// records; AnyValue. std::vector<uint8_t> is Bytes, never a list of numbers.
//
// Every function below takes any value of those types, not only records, and is safe to call
// from any thread on values that no other thread writes meanwhile.
//
// MessagePack decoding is strict (a float in an integer field, an integer that does not fit its
// field, or a value of the wrong kind makes the whole message undecodable, and the destination is
// left as it was); missing keys give zero values, unknown keys are skipped. JSON decoding is
// lenient: fields the text names are set, others keep the destination's values, a value of the
// wrong kind leaves that field alone and fills the rest, and the first such mismatch is returned.
// A JSON null in a field clears a list, table, optional, Bytes or AnyValue and leaves any other
// field as it was; lists are read afresh, tables add the keys the text names.

#include <array>
#include <cstdint>
#include <cstring>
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

using Bytes = std::vector<uint8_t>;

// A signed 64-bit integer that always travels in the 9-byte MessagePack form: times, identifiers.
struct Fixed64 {
  int64_t value = 0;
  constexpr Fixed64() = default;
  constexpr Fixed64(int64_t v) : value(v) {}  // NOLINT: converts freely, as an int64_t would
  constexpr operator int64_t() const { return value; }
  constexpr Fixed64& operator+=(int64_t d) { value += d; return *this; }
  constexpr Fixed64& operator-=(int64_t d) { value -= d; return *this; }
  constexpr Fixed64& operator++() { ++value; return *this; }
  constexpr Fixed64& operator--() { --value; return *this; }
};

// The JSON text of a string key, quotes included, with the HTML-safe escapes of the record store:
// \" \\ \n \r \t \b \f, other controls as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, each byte outside valid UTF-8 as \ufffd; every other character as its bytes.
std::string JsonQuoteKey(std::string_view key);

class AnyValue;

namespace record_detail {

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

// A view of one decoded MessagePack value; lives as long as its MsgDoc.
class MsgNode {
 public:
  explicit MsgNode(const void* o) : o_(o) {}
  MsgKind kind() const;
  bool AsBool() const;
  uint64_t AsUint() const;
  int64_t AsInt() const;
  double AsDouble() const;
  std::string_view AsStr() const;  // str or bin
  size_t Size() const;             // array elements or map pairs
  MsgNode At(size_t i) const;
  MsgNode KeyAt(size_t i) const;
  MsgNode ValueAt(size_t i) const;
  // Fills out from an array of numbers; returns the index of the first element that is not a
  // number, or -1.
  int64_t ReadDoubles(std::vector<double>* out) const;
  const void* raw() const { return o_; }

 private:
  const void* o_;
};

class MsgDoc {
 public:
  MsgDoc();
  ~MsgDoc();
  Status Parse(std::string_view data);  // one value, no trailing bytes
  MsgNode Root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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
  bool Fail(std::string_view what);
  bool FailIndex(std::string_view what, int64_t index);
};

struct JsonEncodeCtx {
  Path path;
  std::string error;
  std::string field;  // dotted path of the failing value
  bool FailNumber(double v);
  bool FailNumberAt(double v, int64_t index);
};

struct JsonDecodeCtx {
  Path path;
  bool failed = false;
  std::string error;     // the first failure, as returned
  std::string field;     // dotted path of the first mismatch
  std::string expected;  // the field's type name
  std::string found;     // what the text held
  std::vector<std::pair<std::string, int64_t>> pointer;  // full path of the first mismatch:
                                                         // names, or list indices (name empty)
  bool mismatch = false;
  void Mismatch(std::string expected_type, const JsonNode& found_node);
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
struct Field {
  using Type = typename MemberOf<decltype(M)>::Type;
  static constexpr auto kPtr = M;
  const char* name;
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

AnyValue AnyFromMsg(MsgNode n, MsgDecodeCtx& c, bool* ok);
AnyValue AnyFromJson(JsonNode n, JsonDecodeCtx& c);
// For decoded values only: end offset, in their JSON text, of the value at target (-1: none).
int64_t GenericJsonOffset(const AnyValue& v, const std::vector<std::pair<std::string, int64_t>>& target);
bool IsGenericMap(const AnyValue& v);

}  // namespace record_detail

// A field that may hold a value of any supported type (bool, number, text, record, list, ...);
// it travels by the rules of the value it holds, and an empty one as nil / null. A decoded
// AnyValue keeps a generic form (maps, lists, numbers, texts); To() turns it into a typed value
// by the MessagePack rules. Copies share the held value, which is never changed in place.
class AnyValue {
 public:
  AnyValue() = default;
  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, AnyValue>)
  AnyValue(V&& v) {  // NOLINT: any value converts
    using D = std::decay_t<V>;
    if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> || std::is_same_v<D, std::string_view>)
      h_ = std::make_shared<record_detail::TypedHolder<std::string>>(std::string(v));
    else
      h_ = std::make_shared<record_detail::TypedHolder<D>>(std::forward<V>(v));
  }
  bool empty() const { return h_ == nullptr; }
  void reset() { h_.reset(); }

  // The held value when it was set as exactly type V (not for decoded values), else nullptr.
  template <class V>
  const V* Get() const {
    return h_ ? static_cast<const V*>(h_->Typed(typeid(V))) : nullptr;
  }
  // The held value converted to V by the strict MessagePack rules.
  template <class V>
  Status To(V* out) const;

  // For the codecs.
  const record_detail::AnyHolder* holder() const { return h_.get(); }
  static AnyValue FromHolder(std::shared_ptr<const record_detail::AnyHolder> h) {
    AnyValue a;
    a.h_ = std::move(h);
    return a;
  }

 private:
  std::shared_ptr<const record_detail::AnyHolder> h_;
};

// ---------------------------------------------------------------------------------------------
// The record macros.

#define ZR_PARENS ()
#define ZR_EXPAND(...) ZR_EXPAND4(ZR_EXPAND4(ZR_EXPAND4(ZR_EXPAND4(__VA_ARGS__))))
#define ZR_EXPAND4(...) ZR_EXPAND3(ZR_EXPAND3(ZR_EXPAND3(ZR_EXPAND3(__VA_ARGS__))))
#define ZR_EXPAND3(...) ZR_EXPAND2(ZR_EXPAND2(ZR_EXPAND2(ZR_EXPAND2(__VA_ARGS__))))
#define ZR_EXPAND2(...) ZR_EXPAND1(ZR_EXPAND1(ZR_EXPAND1(ZR_EXPAND1(__VA_ARGS__))))
#define ZR_EXPAND1(...) __VA_ARGS__
#define ZR_FOR_EACH(macro, T, ...) __VA_OPT__(ZR_EXPAND(ZR_FOR_EACH_HELPER(macro, T, __VA_ARGS__)))
#define ZR_FOR_EACH_HELPER(macro, T, a1, ...) macro(T, a1) __VA_OPT__(, ZR_FOR_EACH_AGAIN ZR_PARENS(macro, T, __VA_ARGS__))
#define ZR_FOR_EACH_AGAIN() ZR_FOR_EACH_HELPER
#define ZR_FIELD(T, f) ::record_detail::Field<&T::f>{#f}

#define ZENTROVA_RECORD(Type, ...)                                              \
  template <>                                                                  \
  struct record_detail::Traits<Type> {                                         \
    static constexpr bool kIsRecord = true;                                    \
    static constexpr const char* kName = #Type;                                \
    static constexpr auto Fields() { return std::make_tuple(ZR_FOR_EACH(ZR_FIELD, Type, __VA_ARGS__)); } \
  }

// The field is left out of MessagePack: not sent, and skipped as an unknown key when received.
#define ZENTROVA_NOT_SENT(Type, field) \
  template <>                          \
  struct record_detail::NotSent<&Type::field> { static constexpr bool value = true; }

// The field is left out of JSON: not stored, and ignored when a stored text names it.
#define ZENTROVA_NOT_STORED(Type, field) \
  template <>                            \
  struct record_detail::NotStored<&Type::field> { static constexpr bool value = true; }

// ---------------------------------------------------------------------------------------------
// The operations.

// JSON of v (records as objects keyed by field names in field order). A NaN or an infinity
// anywhere fails, with a log line naming the field; out is then unspecified.
template <class V>
Status EncodeJson(const V& v, std::string* out);

// Lenient decode of JSON text into *dst (see the top of this file). Malformed text leaves *dst
// unchanged; "null" leaves it as it was.
template <class V>
Status DecodeJson(std::string_view text, V* dst);

// MessagePack of v, replacing *out.
template <class V>
Status EncodeMsgpack(const V& v, std::string* out);

// Strict decode of one MessagePack value into a fresh V (value-initialised, so default member
// values count as the zero values), moved into *dst on success only.
template <class V>
Status DecodeMsgpack(std::string_view data, V* dst);

// Deep copy sharing no memory with src. Fields that hold their zero value, absent optionals and
// empty lists are not carried (dst keeps what it had; a fresh dst thus gets them zero or absent);
// tables are carried whenever they exist, an empty one as empty.
template <class V>
Status DeepCopyObj(const V& src, V* dst);

// Estimated bytes held by v (text header 16, list header 24, table header 8 + 10.79 per entry,
// any-value holder 16, absent optional record 8); -1 when a part cannot be measured.
template <class V>
int64_t SizeVariable(const V& v);
// Through a pointer: the record it points to (8, one reference, for nullptr).
template <class V>
int64_t SizeVariable(V* v);

// v printed with field names: {Name:value Other:[1 2 3] Table:map[a:1]}.
template <class V>
std::string PrintRecord(const V& v);

#include "app/RecordImpl.h"
