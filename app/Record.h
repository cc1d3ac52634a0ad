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
//   ZENTROVA_JSON_KEY(CandleStruct, OpenTime, "t");  // its key in JSON (both directions)
//
// ZENTROVA_RECORD and the flag macros stand at global scope right after the struct, before any
// use of the record; a field list may hold up to 256 names, in the order they travel.
//
// Field types: bool; every integer type (shortest MessagePack form); enums, as their underlying
// integer (any value of it, named or not, travels and reads back); Fixed64 (always 0xd3 + 8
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
// field as it was; lists are read afresh, tables add the keys the text names. Two more modes
// read what comes from outside (see JsonRead).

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

#include <nlohmann/json_fwd.hpp>

#include "app/Status.h"

namespace zentrova {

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

// How DecodeJson reads a text.
enum class JsonRead {
  kLenient,  // the rule above (stored records, the GUI's frames)
  // An outside reply: as kLenient, except that a value of the wrong kind is no failure (its
  // field keeps its value) and a list entry of the wrong kind (null included) is left out.
  kReply,
  // An outside event: a value of the wrong kind anywhere fails the whole decode, and *dst is
  // left as it was; a null member counts as absent, a null in place of the whole value fails.
  kStrict,
};
}  // namespace zentrova

#include "app/Record_Internal.h"

namespace zentrova {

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
#define ZR_FIELD(T, f) ::zentrova::record_detail::Field<&T::f>{#f}

#define ZENTROVA_RECORD(Type, ...)                                              \
  template <>                                                                  \
  struct zentrova::record_detail::Traits<Type> {                               \
    static constexpr bool kIsRecord = true;                                    \
    static constexpr const char* kName = #Type;                                \
    static constexpr auto Fields() { return std::make_tuple(ZR_FOR_EACH(ZR_FIELD, Type, __VA_ARGS__)); } \
  }

// The field is left out of MessagePack: not sent, and skipped as an unknown key when received.
#define ZENTROVA_NOT_SENT(Type, field) \
  template <>                          \
  struct zentrova::record_detail::NotSent<&Type::field> { static constexpr bool value = true; }

// The field is left out of JSON: not stored, and ignored when a stored text names it.
#define ZENTROVA_NOT_STORED(Type, field) \
  template <>                            \
  struct zentrova::record_detail::NotStored<&Type::field> { static constexpr bool value = true; }

// The field's key in JSON (written and looked up) is key instead of its name; MessagePack and
// printing keep the name.
#define ZENTROVA_JSON_KEY(Type, field, key) \
  template <>                               \
  struct zentrova::record_detail::JsonKey<&Type::field> { static constexpr const char* value = key; }

// A list or table field holds at most n entries (a list of lists: n, and m in each inner list).
// A MessagePack decode refuses more as it reads the list's header, before it builds anything.
#define ZENTROVA_MAX_ENTRIES(Type, field, n)                       \
  template <>                                                       \
  struct zentrova::record_detail::MaxEntries<&Type::field> {        \
    static constexpr uint64_t value = n;                            \
    static constexpr uint64_t inner = UINT64_MAX;                   \
  }
#define ZENTROVA_MAX_ENTRIES_2D(Type, field, n, m)                 \
  template <>                                                       \
  struct zentrova::record_detail::MaxEntries<&Type::field> {        \
    static constexpr uint64_t value = n;                            \
    static constexpr uint64_t inner = m;                            \
  }
// A MessagePack decode into Type meets at most n values (every scalar, text, list, table and
// key counted), refused as they are read.
#define ZENTROVA_MAX_VALUES(Type, n) \
  template <>                        \
  struct zentrova::record_detail::MaxValues<Type> { static constexpr uint64_t value = n; }

// ---------------------------------------------------------------------------------------------
// The operations.

// JSON of v (records as objects keyed by field names in field order). A NaN or an infinity
// anywhere fails, with a log line naming the field; out is then unspecified.
template <class V>
Status EncodeJson(const V& v, std::string* out);

// Decode of JSON text into *dst by mode (see the top of this file and JsonRead). Malformed
// text leaves *dst unchanged; "null" leaves it as it was (kStrict: fails).
template <class V>
Status DecodeJson(std::string_view text, V* dst, JsonRead mode = JsonRead::kLenient);
// The same from a value parsed before, so that a text read once is not parsed again.
template <class V>
Status DecodeJsonValue(const nlohmann::ordered_json& value, V* dst, JsonRead mode);

// MessagePack of v, replacing *out.
template <class V>
Status EncodeMsgpack(const V& v, std::string* out);

// Strict decode of one MessagePack value into a fresh V (value-initialised, so default member
// values count as the zero values), moved into *dst on success only. What V may carry bounds
// the decode (ZENTROVA_MAX_ENTRIES, ZENTROVA_MAX_VALUES, and the typed values at most a small
// multiple of data): beyond it, OutOfRange, refused while the bytes are read.
template <class V>
Status DecodeMsgpack(std::string_view data, V* dst);

// The text at path (keys of nested maps from the top) in one MessagePack value, read without
// decoding the rest; NotFound when the path holds no text.
Status MsgpackTextAt(std::string_view data, const std::vector<std::string_view>& path, std::string* out);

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

}  // namespace zentrova

#include "app/RecordImpl.h"
