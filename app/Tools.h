#pragma once
// Small shared tools with exact contracts: big-endian number codecs, rounding, the finiteness
// check, the clamped S-curve, and the explaining MessagePack decoder. Deep copy and the size
// estimate of any record are DeepCopyObj and SizeVariable of app/Record.h.
// All functions are pure and may run on any thread.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/Log.h"
#include "app/Record.h"
#include "app/Status.h"

namespace zentrova {

namespace tools_detail {

// Width in bytes of a number type the codecs carry, 0 for any other type.
template <class T>
constexpr size_t CodecWidth() {
  if constexpr (std::is_same_v<T, int16_t>) return 2;
  else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, float>) return 4;
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long> || std::is_same_v<T, unsigned long> ||
                     std::is_same_v<T, unsigned long long> || std::is_same_v<T, double>)
    return 8;
  else return 0;
}

// List types BtoNSlice reads: the signed integers and the floats.
template <class T>
constexpr bool kSliceReadable = CodecWidth<T>() != 0 && (std::is_signed_v<T> || std::is_floating_point_v<T>);

template <class T>
void Store(T n, uint8_t* out) {
  constexpr size_t w = CodecWidth<T>();
  using U = std::conditional_t<w == 2, uint16_t, std::conditional_t<w == 4, uint32_t, uint64_t>>;
  U bits;
  std::memcpy(&bits, &n, w);
  for (size_t i = 0; i < w; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (w - 1 - i)));
}

template <class T>
T Load(const uint8_t* in) {
  constexpr size_t w = CodecWidth<T>();
  using U = std::conditional_t<w == 2, uint16_t, std::conditional_t<w == 4, uint32_t, uint64_t>>;
  U bits = 0;
  for (size_t i = 0; i < w; ++i) bits = static_cast<U>((bits << 8) | in[i]);
  T n;
  std::memcpy(&n, &bits, w);
  return n;
}

}  // namespace tools_detail

// The bytes of n, most significant first (floats as their IEEE 754 bits): 2 bytes for int16_t,
// 4 for int32_t, uint32_t and float, 8 for the 64-bit integers and double. Any other type logs
// "ОШИБКА!!! " and gives no bytes.
template <class T>
Bytes NtoB(T n) {
  constexpr size_t w = tools_detail::CodecWidth<T>();
  if constexpr (w == 0) {
    LOG("ОШИБКА!!! ");
    return {};
  } else {
    Bytes b(w);
    tools_detail::Store(n, b.data());
    return b;
  }
}

// The number held by the first bytes (further bytes ignored); too few bytes or an unsupported
// type log "ОШИБКА!!! " and give 0.
template <class T>
T BtoN(std::span<const uint8_t> b) {
  constexpr size_t w = tools_detail::CodecWidth<T>();
  if constexpr (w == 0) {
    LOG("ОШИБКА!!! ");
    return T{};
  } else {
    if (b.size() < w) {
      LOG("ОШИБКА!!! ");
      return T{};
    }
    return tools_detail::Load<T>(b.data());
  }
}
template <class T>
T BtoN(std::string_view b) {
  return BtoN<T>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// NtoB of every element, concatenated; an unsupported type logs "ОШИБКА!!! " and gives no bytes.
template <class T>
Bytes NtoBSlice(const std::vector<T>& list) {
  constexpr size_t w = tools_detail::CodecWidth<T>();
  if constexpr (w == 0) {
    LOG("ОШИБКА!!! ");
    return {};
  } else {
    Bytes b(w * list.size());
    for (size_t i = 0; i < list.size(); ++i) tools_detail::Store(list[i], b.data() + i * w);
    return b;
  }
}

// The numbers the bytes hold, in order. A byte count that is not a multiple of the width, or a
// type other than the signed integers and the floats, logs "ОШИБКА!!! " and gives an empty list.
template <class T>
std::vector<T> BtoNSlice(std::span<const uint8_t> b) {
  if constexpr (!tools_detail::kSliceReadable<T>) {
    LOG("ОШИБКА!!! ");
    return {};
  } else {
    constexpr size_t w = tools_detail::CodecWidth<T>();
    if (b.size() % w != 0) {
      LOG("ОШИБКА!!! ");
      return {};
    }
    std::vector<T> out(b.size() / w);
    for (size_t i = 0; i < out.size(); ++i) out[i] = tools_detail::Load<T>(b.data() + i * w);
    return out;
  }
}
template <class T>
std::vector<T> BtoNSlice(std::string_view b) {
  return BtoNSlice<T>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// x rounded to n decimals (n may be negative), halves away from zero; the product x·10^n is
// formed in double first, so RoundFloat(1.005, 2) is 1. Magnitudes of 2^52 or more, infinities
// and NaN stay as they are.
double RoundFloat(double x, int n);

// "NaN or Inf value" for NaN and both infinities.
Status CheckNumber(double v);

// The clamped S-curve 1 / ((k·x/(1−x))^(−p) + 1): 0 for x ≤ 0, 1 for x ≥ 1, NaN for NaN.
double RationalS(double x, double k, double p);

namespace tools_detail {
// The log line, then the generic reading of data, building nothing: its failure, or the first
// value its JSON text could not hold. When a map repeats a key, *merged is set, *as_text gets
// the message as its generic value holds it and, when keys are alike as JSON texts too, *as_json
// as that text reads back (MergeRepeatedKeys); else data, or *as_text, stands for them.
Status DebugDecodeScan(std::string_view data, const Status& first, bool* merged, std::string* as_text,
                       std::string* as_json);
// The error for a failed JSON read; offset: the mismatched value's end in the JSON text.
Status DebugDecodeExplain(const record_detail::JsonDecodeCtx& c, int64_t offset);
// The analysis through the generic value and its JSON text, which the one above reads without
// building either: the generic decode and its JSON text.
Status DebugDecodeGeneric(std::string_view data, AnyValue* generic, std::string* json);
}  // namespace tools_detail

// Decodes MessagePack into *dst; when that fails, explains why in the returned error (after the
// log line "⚠️ Ошибка Msgpack: ..."), by reading the message as its JSON text would read into T:
// the field, the expected type, the value that came and its end offset in that text. The
// message is read as it stands, a few times, and never built as a generic value or a text, so
// that memory stays a small multiple of the message.
// *dst may hold a partial result whenever an error is returned.
template <class T>
Status DebugDecode(std::string_view data, T* dst) {
  Status st = DecodeMsgpack(data, dst);
  // Beyond what T may carry: refused as read, never decoded generically.
  if (st.ok() || st.IsOutOfRange()) return st;
  bool merged = false;
  std::string as_text, as_json;
  st = tools_detail::DebugDecodeScan(data, st, &merged, &as_text, &as_json);
  if (!st.ok()) return st;
  const std::string_view text = merged ? std::string_view(as_text) : data;
  const std::string_view json = as_json.empty() ? text : std::string_view(as_json);
  record_detail::JsonDecodeCtx c;
  record_detail::ReadMsgpackAsJson<T>(json, nullptr, &c, 0);
  if (c.failed) return tools_detail::DebugDecodeExplain(c, c.mismatch ? record_detail::MsgJsonOffset(text, c.pointer) : -1);
  // No fault: what the JSON read gives, within the budget of a strict decode.
  record_detail::JsonDecodeCtx fill;
  record_detail::ReadMsgpackAsJson(json, dst, &fill, record_detail::MsgDecodeBudget(data.size()));
  return Status::Error("JSON смог переварить данные, а Msgpack нет. Проверьте переполнения (int8 vs int64) или бинарные поля");
}

}  // namespace zentrova
