/*
 * Handles record values with one function template per operation: an if constexpr chain picks the
 * branch for a type, and the function calls itself for elements, entries and fields, which
 * ForEachField supplies. The writers, PackValue and WriteJson, append to one output as they walk
 * the value. MessagePack reading is driven by the parse instead: ReadMsgpack hands over items,
 * UnpackValue or JsUnpack stores plain ones and opens a frame for a list, table or record, and the
 * frame then takes the entries. JSON is parsed first and ReadJson walks the result. A context
 * carries the path, the error and the memory budget along, and the public functions at the end set
 * it up and decide when the destination changes.
 */
#pragma once
// Internal to this folder: the template bodies of app/Record.h; include app/Record.h, not this file.

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace zentrova {

namespace record_detail {

// Builds the type name shown in error messages, recursing into element types: a
// std::map<std::string, std::vector<double>> gives "map[string][]float64". An optional is named as
// the value it holds, and an enum as its underlying integer.
template <class V>
std::string TypeName() {
  // The order of these tests matters: bool must come before the integers, and Bytes before the
  // general list test, or Bytes would be named by its element type.
  if constexpr (std::is_same_v<V, bool>) return "bool";
  else if constexpr (std::is_same_v<V, Fixed64>) return "int64";
  else if constexpr (std::is_enum_v<V>) return TypeName<std::underlying_type_t<V>>();
  else if constexpr (kIsInt<V>) {
    // int and unsigned are named without a width; other integers get their size in bits, so a
    // uint16_t gives "uint16" (2 * 8).
    std::string s = std::is_signed_v<V> ? "int" : "uint";
    if constexpr (std::is_same_v<V, int> || std::is_same_v<V, unsigned>) return s;
    return s + std::to_string(sizeof(V) * 8);
  } else if constexpr (std::is_same_v<V, double>) return "float64";
  else if constexpr (std::is_same_v<V, float>) return "float32";
  else if constexpr (std::is_same_v<V, std::string>) return "string";
  else if constexpr (std::is_same_v<V, Bytes>) return "[]uint8";
  else if constexpr (std::is_same_v<V, AnyValue>) return "interface {}";
  else if constexpr (IsVector<V>::value) return "[]" + TypeName<typename V::value_type>();
  else if constexpr (IsStdArray<V>::value)
    return "[" + std::to_string(std::tuple_size_v<V>) + "]" + TypeName<typename V::value_type>();
  else if constexpr (IsStringMap<V>::value) return "map[string]" + TypeName<typename V::mapped_type>();
  else if constexpr (IsOptional<V>::value) return TypeName<typename V::value_type>();
  else if constexpr (RecordType<V>) return Traits<V>::kName;
  else return "?";
}

// Counts the fields PackValue writes for T. It is worked out at compile time and becomes the map
// header, so its NotSent test must stay the same as the one in PackValue.
template <class T>
constexpr size_t SentFieldCount() {
  size_t n = 0;
  ForEachField<T>([&](auto fd) {
    if (!NotSent<decltype(fd)::kPtr>::value) ++n;
  });
  return n;
}

// ---------------------------------------------------------------------------------------------
// MessagePack writing.

template <class V>
void PackValue(MsgWriter& w, const V& v) {
  // Bool, Fixed64, enums and Bytes are tested before the wider groups they could fall into. A
  // Fixed64 converts freely to an integer, but its own branch is what keeps it in the 9-byte form.
  if constexpr (std::is_same_v<V, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<V, Fixed64>) {
    w.Fixed(v.value);
  } else if constexpr (std::is_enum_v<V>) {
    PackValue(w, static_cast<std::underlying_type_t<V>>(v));
  } else if constexpr (kIsInt<V>) {
    if constexpr (std::is_signed_v<V>) w.Int(v);
    else w.Uint(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    // A float is widened to double first, so both floating types travel in the same 8-byte form;
    // the reader narrows it again.
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<V, std::string>) {
    w.Str(v);
  } else if constexpr (std::is_same_v<V, Bytes>) {
    w.Bin(v.data(), v.size());
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    if (v.holder()) v.holder()->Pack(w);
    else w.Nil();
  } else if constexpr (IsVector<V>::value || IsStdArray<V>::value) {
    // A list of doubles goes to the writer in one call over its contiguous storage; other element
    // types are written one by one after the header.
    if constexpr (std::is_same_v<typename V::value_type, double>) {
      w.Doubles(v.data(), v.size());
    } else {
      w.Array(v.size());
      for (const auto& e : v) PackValue(w, e);
    }
  } else if constexpr (IsStringMap<V>::value) {
    w.Map(v.size());
    for (const auto& [k, e] : v) {
      w.Str(k);
      PackValue(w, e);
    }
  } else if constexpr (IsOptional<V>::value) {
    if (v) PackValue(w, *v);
    else w.Nil();
  } else if constexpr (RecordType<V>) {
    // The header announces the number of pairs before any is written. If n differed from the pairs
    // that follow, a reader would take later bytes for missing entries or leave some over.
    constexpr size_t n = SentFieldCount<V>();
    w.Map(n);
    ForEachField<V>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      if constexpr (!NotSent<M>::value) {
        w.Str(fd.name);
        PackValue(w, v.*M);
      }
    });
  } else {
    // The condition depends on V, so the assertion fires only when this branch is instantiated for
    // an unsupported type, not whenever the header is read.
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
}

// ---------------------------------------------------------------------------------------------
// The shape of a type for a bounded decode.

template <class V, uint64_t Max = kNoBound, uint64_t Inner = kNoBound>
const MsgShape* ShapeOf();

// Describes V for a bounded decode. Max limits the entries of the outermost list or table, and
// Inner becomes the Max of its elements: a list of lists of double with 10 and 20 gets max 10 on
// the outer shape and 20 on each inner one. Different bounds are different instantiations, so two
// fields of the same type can have different limits.
template <class V, uint64_t Max, uint64_t Inner>
MsgShape MakeShape() {
  MsgShape s;
  // An optional adds no level of its own: its bounds pass straight to the value inside, so a limit
  // on an optional list limits that list.
  if constexpr (IsOptional<V>::value) {
    return MakeShape<typename V::value_type, Max, Inner>();
  } else if constexpr (std::is_same_v<V, Bytes>) {
    // a text or bin: a plain value
  } else if constexpr (IsVector<V>::value || IsStdArray<V>::value) {
    s.kind = MsgShape::Kind::kList;
    s.max = Max;
    // Only the Max argument is given, so anything nested deeper than the second level falls back
    // to no bound unless a record field inside sets its own.
    s.elem = ShapeOf<typename V::value_type, Inner>();
  } else if constexpr (IsStringMap<V>::value) {
    s.kind = MsgShape::Kind::kTable;
    s.max = Max;
    s.elem = ShapeOf<typename V::mapped_type, Inner>();
  } else if constexpr (RecordType<V>) {
    s.kind = MsgShape::Kind::kRecord;
    ForEachField<V>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      // A field that is not sent has no shape, matching MsgFieldTable, where its key is unknown
      // and its value is skipped.
      if constexpr (!NotSent<M>::value)
        s.fields.emplace_back(fd.name, ShapeOf<typename decltype(fd)::Type, MaxEntries<M>::value, MaxEntries<M>::inner>());
    });
  }
  // Becomes true when this level or anything below it has an entry limit. DecodeMsgpack reads it
  // at the root and leaves the shape out when no limit applies.
  s.bounded = s.max != kNoBound || (s.elem && s.elem->bounded) ||
              std::any_of(s.fields.begin(), s.fields.end(), [](const auto& f) { return f.second->bounded; });
  return s;
}

template <class V, uint64_t Max, uint64_t Inner>
const MsgShape* ShapeOf() {
  static const MsgShape shape = MakeShape<V, Max, Inner>();
  return &shape;
}

// ---------------------------------------------------------------------------------------------
// MessagePack reading (strict), straight from the parse: a plain value is read where it is met,
// a list or table through a frame that takes its entries as they come.

template <class V>
bool UnpackInt(const MsgItem& n, V* out, MsgDecodeCtx& c) {
  using L = std::numeric_limits<V>;
  // Ranges are tested in 64 bits before the value is narrowed: 300 for a uint8_t is above 255 and
  // fails, and -200 for an int8_t is below -128 and fails. On failure *out is not written.
  switch (n.kind()) {
    case MsgKind::kNil:
      *out = 0;
      return true;
    case MsgKind::kPosInt: {
      uint64_t u = n.AsUint();
      if (u > static_cast<uint64_t>(L::max())) return c.Fail("integer overflows " + TypeName<V>());
      *out = static_cast<V>(u);
      return true;
    }
    case MsgKind::kNegInt: {
      int64_t i = n.AsInt();
      if constexpr (!std::is_signed_v<V>) {
        return c.Fail("negative integer in " + TypeName<V>());
      } else {
        if (i < static_cast<int64_t>(L::min())) return c.Fail("integer overflows " + TypeName<V>());
        *out = static_cast<V>(i);
        return true;
      }
    }
    // A float is refused even when it has no fraction, so 3.0 does not read as 3.
    case MsgKind::kFloat:
      return c.Fail("float value in integer field of type " + TypeName<V>());
    default:
      return c.Fail("wrong kind of value for " + TypeName<V>());
  }
}

// Declared ahead because the field functions and frames below call it, while its definition needs
// the frames to be complete.
template <class V>
bool UnpackValue(const MsgItem& n, V* out, MsgReader& r);

template <class T>
using FieldUnpackFn = bool (*)(const MsgItem&, T*, MsgReader&);

// Turns a member pointer known at compile time into an ordinary function. The functions for one
// record share a type, so they can sit in a table and be chosen by a key met at run time.
template <class T, auto M>
bool UnpackField(const MsgItem& n, T* obj, MsgReader& r) {
  return UnpackValue(n, &(obj->*M), r);
}

template <class T>
struct MsgFieldEntry {
  std::string_view name;
  FieldUnpackFn<T> fn;
};

// The sent fields of T in declaration order, built at the first call and unchanged afterwards.
// MsgRecordFrame keeps pointers and positions into it, so the table must not be rebuilt or
// reordered later.
template <class T>
const std::vector<MsgFieldEntry<T>>& MsgFieldTable() {
  static const std::vector<MsgFieldEntry<T>> table = [] {
    std::vector<MsgFieldEntry<T>> t;
    ForEachField<T>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      // A field left out here is not found by name, which is how a received value for it comes to
      // be skipped.
      if constexpr (!NotSent<M>::value) t.push_back({fd.name, &UnpackField<T, M>});
    });
    return t;
  }();
  return table;
}

// The elements of a std::vector, sized from the list's header.
template <class V>
class MsgListFrame final : public MsgFrame {
  using E = typename V::value_type;

 public:
  explicit MsgListFrame(V* out) : out_(out) {}
  // List elements have no keys, so there is nothing to check or remember.
  bool Key(const MsgItem&, MsgReader&) override { return true; }
  // Writes into element i_, which exists because UnpackValue resized the list to the header's
  // count before opening this frame. The list must not be resized while the frame is open: nested
  // frames hold pointers to its elements.
  bool Value(const MsgItem& n, MsgReader& r) override {
    // Doubles are read here without touching the path, which saves a push and a pop per number; a
    // failure passes its index to FailIndex instead.
    if constexpr (std::is_same_v<E, double>) {
      double& d = (*out_)[i_];
      switch (n.kind()) {
        case MsgKind::kFloat: d = n.AsDouble(); return true;
        // Integers are accepted as doubles. Above 2^53 they may round: 9007199254740993 becomes
        // 9007199254740992.
        case MsgKind::kPosInt: d = static_cast<double>(n.AsUint()); return true;
        case MsgKind::kNegInt: d = static_cast<double>(n.AsInt()); return true;
        case MsgKind::kNil: d = 0; return true;
        default: return r.c.FailIndex("wrong kind of value for float64", static_cast<int64_t>(i_));
      }
    } else {
      r.c.path.PushIndex(i_);
      if constexpr (std::is_same_v<E, bool>) {  // std::vector<bool> hands out proxies
        bool b = false;
        if (!UnpackValue(n, &b, r)) return false;
        (*out_)[i_] = b;
        return true;
      } else {
        return UnpackValue(n, &(*out_)[i_], r);
      }
    }
  }
  // Takes off the path entry that Value pushed. Value cannot do this itself, because for a nested
  // list or record it returns after opening a frame, before the contents are read. Doubles pushed
  // nothing, so they pop nothing.
  void Done(MsgReader& r) override {
    if constexpr (!std::is_same_v<E, double>) r.c.path.Pop();
    ++i_;
  }

 private:
  V* out_;
  size_t i_ = 0;
};

// The elements of a std::array; those past its size are skipped unread.
template <class V>
class MsgArrayFrame final : public MsgFrame {
 public:
  explicit MsgArrayFrame(V* out) : out_(out) {}
  bool Key(const MsgItem&, MsgReader&) override { return true; }
  bool Value(const MsgItem& n, MsgReader& r) override {
    // Returning true without opening a frame makes the reader pass over the value. For an array of
    // 3, a message with 5 elements has its last two skipped; with 2 elements, the third keeps the
    // zero value that UnpackValue set beforehand.
    if (i_ >= out_->size()) return true;
    r.c.path.PushIndex(i_);
    return UnpackValue(n, &(*out_)[i_], r);
  }
  void Done(MsgReader& r) override {
    // The same test as in Value, made before i_ moves on, so that pushes and pops match.
    if (i_ < out_->size()) r.c.path.Pop();
    ++i_;
  }

 private:
  V* out_;
  size_t i_ = 0;
};

// The entries of a table: each value read whole, then stored under its key.
template <class V>
class MsgTableFrame final : public MsgFrame {
  using E = typename V::mapped_type;

 public:
  explicit MsgTableFrame(V* out) : out_(out) {}
  bool Key(const MsgItem& k, MsgReader& r) override {
    // A key of another kind fails the whole decode here, whereas MsgRecordFrame merely skips such
    // an entry.
    if (k.kind() != MsgKind::kStr && k.kind() != MsgKind::kBin) return r.c.Fail("table key is not a text");
    // This is a view and not a copy, so the bytes behind it must stay in place until Done makes
    // the owned key.
    key_ = k.AsStr();
    return true;
  }
  bool Value(const MsgItem& n, MsgReader& r) override {
    // Each entry starts from a fresh value, so nothing of the previous one remains. The value
    // stays in this member because a nested frame may go on writing to it after Value returns.
    entry_.emplace();
    r.c.path.Push(key_);
    return UnpackValue(n, &*entry_, r);
  }
  // Moves the finished entry into the table. This has to wait until here, since moving it in Value
  // would leave a nested frame filling the emptied member. Assignment through operator[] means a
  // later entry with the same key replaces the earlier one.
  void Done(MsgReader& r) override {
    r.c.path.Pop();
    (*out_)[std::string(key_)] = std::move(*entry_);
  }

 private:
  V* out_;
  std::string_view key_;
  std::optional<E> entry_;
};

// The fields of a record; unknown keys and keys that are not texts are skipped with their values.
template <class V>
class MsgRecordFrame final : public MsgFrame {
 public:
  explicit MsgRecordFrame(V* out) : out_(out) {}
  // Looks up the field for a key and leaves the result in hit_ for Value and Done. A null hit_
  // means the value that follows is to be skipped.
  bool Key(const MsgItem& k, MsgReader&) override {
    hit_ = nullptr;
    if (k.kind() != MsgKind::kStr && k.kind() != MsgKind::kBin) return true;
    const auto& table = MsgFieldTable<V>();
    std::string_view ks = k.AsStr();
    // Keys usually arrive in field order, as PackValue writes them, so the field after the last
    // one found is tried first. With fields A, B, C, once A is read, B matches with one
    // comparison; a key out of order falls back to the search below.
    if (hint_ < table.size() && table[hint_].name == ks) {
      hit_ = &table[hint_];
    } else {
      for (const auto& e : table)
        if (e.name == ks) {
          hit_ = &e;
          break;
        }
    }
    return true;
  }
  bool Value(const MsgItem& n, MsgReader& r) override {
    if (!hit_) return true;
    // The position after the field just found. After the last field it equals the table's size,
    // which Key checks before using it.
    hint_ = static_cast<size_t>(hit_ - MsgFieldTable<V>().data()) + 1;
    r.c.path.Push(hit_->name);
    return hit_->fn(n, out_, r);
  }
  // Pops only when Value pushed, which is when a field was found; a skipped value left the path as
  // it was.
  void Done(MsgReader& r) override {
    if (hit_) r.c.path.Pop();
    hit_ = nullptr;
  }

 private:
  V* out_;
  const MsgFieldEntry<V>* hit_ = nullptr;
  size_t hint_ = 0;
};

// Reads one strict value. Plain values are stored at once, while a list, table or record only
// opens a frame, so true means the value was accepted, not that its contents have been read. *out
// must therefore keep its address until that frame has finished.
template <class V>
bool UnpackValue(const MsgItem& n, V* out, MsgReader& r) {
  MsgDecodeCtx& c = r.c;
  const MsgKind k = n.kind();
  if constexpr (std::is_same_v<V, bool>) {
    if (k == MsgKind::kNil) *out = false;
    else if (k == MsgKind::kBool) *out = n.AsBool();
    else return c.Fail("wrong kind of value for bool");
    return true;
  } else if constexpr (std::is_same_v<V, Fixed64>) {
    return UnpackInt(n, &out->value, c);
  } else if constexpr (std::is_enum_v<V>) {
    // Read into a local integer first, so the enum is written only when the number fits its
    // underlying type.
    std::underlying_type_t<V> u{};
    if (!UnpackInt(n, &u, c)) return false;
    *out = static_cast<V>(u);
    return true;
  } else if constexpr (kIsInt<V>) {
    return UnpackInt(n, out, c);
  } else if constexpr (std::is_floating_point_v<V>) {
    switch (k) {
      case MsgKind::kNil: *out = 0; return true;
      case MsgKind::kFloat: *out = static_cast<V>(n.AsDouble()); return true;
      case MsgKind::kPosInt: *out = static_cast<V>(n.AsUint()); return true;
      case MsgKind::kNegInt: *out = static_cast<V>(n.AsInt()); return true;
      default: return c.Fail("wrong kind of value for " + TypeName<V>());
    }
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Bytes>) {
    if (k == MsgKind::kNil) {
      out->clear();
    } else if (k == MsgKind::kStr || k == MsgKind::kBin) {
      std::string_view s = n.AsStr();
      // The text's length is charged to the budget before the copy is made, so a message over its
      // budget stops without allocating for it.
      if (!c.Take(s.size())) return false;
      out->assign(s.begin(), s.end());
    } else {
      return c.Fail("wrong kind of value for " + TypeName<V>());
    }
    return true;
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    return ReadAny(n, out, r);
  } else if constexpr (IsVector<V>::value) {
    using E = typename V::value_type;
    // Emptied first, so nil gives an empty list and old elements do not survive into the new one:
    // resize would otherwise keep them.
    out->clear();
    if (k == MsgKind::kNil) return true;
    if (k != MsgKind::kArray) return c.Fail("wrong kind of value for " + TypeName<V>());
    // The header's count is charged before the memory is taken. A list of doubles announcing
    // 1,000,000 elements costs 8,000,000 bytes of budget, and when that is not available resize is
    // not reached.
    if (!c.Take(n.Size() * sizeof(E))) return false;
    out->resize(n.Size());
    r.Open(std::make_unique<MsgListFrame<V>>(out));
    return true;
  } else if constexpr (IsStdArray<V>::value) {
    *out = V{};
    if (k == MsgKind::kNil) return true;
    if (k != MsgKind::kArray) return c.Fail("wrong kind of value for " + TypeName<V>());
    // Nothing is charged for the array itself, since its storage is already part of the
    // destination; what its elements allocate is charged as they are read.
    r.Open(std::make_unique<MsgArrayFrame<V>>(out));
    return true;
  } else if constexpr (IsStringMap<V>::value) {
    out->clear();
    if (k == MsgKind::kNil) return true;
    if (k != MsgKind::kMap) return c.Fail("wrong kind of value for " + TypeName<V>());
    // A tree node per entry beside its key and value.
    if (!c.Take(n.Size() * (sizeof(typename V::value_type) + 32))) return false;
    // The table starts empty and grows by one node as each entry is finished, so the charge above
    // is made for all the entries in advance.
    r.Open(std::make_unique<MsgTableFrame<V>>(out));
    return true;
  } else if constexpr (IsOptional<V>::value) {
    if (k == MsgKind::kNil) {
      out->reset();
      return true;
    }
    // Makes a fresh value even when one was held. Presence is decided here: an empty list in the
    // message gives a present, empty list, while nil gave an absent one above.
    out->emplace();
    return UnpackValue(n, &**out, r);
  } else if constexpr (RecordType<V>) {
    if (k == MsgKind::kNil) {
      *out = V{};
      return true;
    }
    if (k != MsgKind::kMap) return c.Fail("wrong kind of value for " + TypeName<V>());
    // The fields are not reset here. Missing keys get their default values because the callers
    // supply a fresh record: DecodeMsgpack's root, a newly sized list, a new table entry or an
    // emplaced optional. A new caller has to do the same.
    r.Open(std::make_unique<MsgRecordFrame<V>>(out));
    return true;
  } else {
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
}

// Bytes the typed values of a message of size bytes may take: most take about what their bytes
// take, a few several times.
inline int64_t MsgDecodeBudget(size_t size) {
  // Sixteen bytes for each byte of the message plus a fixed 64 MiB, so a 1 MiB message may take 80
  // MiB. Size is capped at INT64_MAX / 64 before the multiplication, which keeps the sum within
  // int64_t.
  return static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX / 64) * 16 + (int64_t{64} << 20));
}

// Fits ReadMsgpack, which takes a plain function and an untyped destination. dst must point to a
// V, since the cast cannot check it.
template <class V>
bool UnpackRoot(const MsgItem& n, void* dst, MsgReader& r) {
  return UnpackValue(n, static_cast<V*>(dst), r);
}

// ---------------------------------------------------------------------------------------------
// JSON writing.

template <class V>
bool WriteJson(JsonWriter& w, const V& v, JsonEncodeCtx& c) {
  // Returns false at the first number JSON cannot hold. What was written before it stays in the
  // output, and the path is deliberately not popped on the way out, so it still leads to the
  // failing value.
  if constexpr (std::is_same_v<V, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<V, Fixed64>) {
    w.Int(v.value);
  } else if constexpr (std::is_enum_v<V>) {
    return WriteJson(w, static_cast<std::underlying_type_t<V>>(v), c);
  } else if constexpr (kIsInt<V>) {
    if constexpr (std::is_signed_v<V>) w.Int(v);
    else w.Uint(v);
  } else if constexpr (std::is_same_v<V, double>) {
    if (!w.Double(v)) return c.FailNumber(v);
  } else if constexpr (std::is_same_v<V, float>) {
    // Not widened to double first: 0.1f as a double is 0.10000000149011612, and those extra digits
    // would be part of the value written.
    if (!w.Float(v)) return c.FailNumber(v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    w.Str(v);
  } else if constexpr (std::is_same_v<V, Bytes>) {
    w.Base64(v.data(), v.size());
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    if (!v.holder()) w.Null();
    else return v.holder()->Json(w, c);
  } else if constexpr (IsVector<V>::value || IsStdArray<V>::value) {
    if constexpr (std::is_same_v<typename V::value_type, double>) {
      // The result is the index of an entry that could not be written, or negative when the whole
      // list went through; the index then serves as the last step of the path.
      int64_t bad = w.Doubles(v.data(), v.size());
      if (bad >= 0) return c.FailNumberAt(v[bad], bad);
    } else {
      w.Raw('[');
      size_t i = 0;
      for (const auto& e : v) {
        if (i) w.Raw(',');
        c.path.PushIndex(i++);
        if (!WriteJson(w, e, c)) return false;
        c.path.Pop();
      }
      w.Raw(']');
    }
  } else if constexpr (IsStringMap<V>::value) {
    w.Raw('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Raw(',');
      first = false;
      w.Key(k);
      c.path.Push(k);
      if (!WriteJson(w, e, c)) return false;
      c.path.Pop();
    }
    w.Raw('}');
  } else if constexpr (IsOptional<V>::value) {
    if (!v) w.Null();
    else return WriteJson(w, *v, c);
  } else if constexpr (RecordType<V>) {
    w.Raw('{');
    bool first = true;
    // ForEachField offers the callback no way to stop, so after a failure ok turns the remaining
    // calls into no-ops. Without it, later fields would still be written and the path would gain
    // further entries.
    bool ok = true;
    ForEachField<V>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      if constexpr (!NotStored<M>::value) {
        if (!ok) return;
        if (!first) w.Raw(',');
        first = false;
        // The JSON key, which may differ from the field's name, is used both in the text and in
        // the path, so an error names the key as it appears in the JSON.
        w.Key(fd.json());
        c.path.Push(fd.json());
        ok = WriteJson(w, v.*M, c);
        if (ok) c.path.Pop();
      }
    });
    if (!ok) return false;
    w.Raw('}');
  } else {
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// JSON reading (lenient).

template <class V>
void ReadJson(JsonNode n, V* out, JsonDecodeCtx& c);

template <class T>
using FieldReadFn = void (*)(JsonNode, T*, JsonDecodeCtx&);

// One instantiation per member, all with the same signature for a given T, so the field table can
// hold them as plain function pointers.
template <class T, auto M>
void ReadField(JsonNode n, T* obj, JsonDecodeCtx& c) {
  ReadJson(n, &(obj->*M), c);
}

// A stored field under its JSON key, with the function that reads it.
template <class Fn>
struct JsonFieldEntry {
  std::string_view name;
  Fn fn;
};

// The stored fields of T under their JSON keys, each with the reader pick gives its member
// (pick.template operator()<M>()); one table for each reader kind.
template <class T, class Fn, class Pick>
const std::vector<JsonFieldEntry<Fn>>& StoredFieldTable(Pick pick) {
  // Built at the first call for this combination of types; the pick passed to later calls is not
  // used. It must therefore carry no state that changes between calls, which holds for the
  // captureless lambdas passed here.
  static const std::vector<JsonFieldEntry<Fn>> table = [&] {
    std::vector<JsonFieldEntry<Fn>> t;
    ForEachField<T>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      if constexpr (!NotStored<M>::value) t.push_back({fd.json(), pick.template operator()<M>()});
    });
    return t;
  }();
  return table;
}

template <class T>
const std::vector<JsonFieldEntry<FieldReadFn<T>>>& JsonFieldTable() {
  // The template lambda is called once per stored member and returns the address of that member's
  // reader; it reads nothing itself.
  return StoredFieldTable<T, FieldReadFn<T>>([]<auto M>() { return &ReadField<T, M>; });
}

template <class V>
void ReadJsonInt(JsonNode n, V* out, JsonDecodeCtx& c) {
  using L = std::numeric_limits<V>;
  // A value that does not fit is reported through c and *out keeps what it had. A float node goes
  // to the default branch, so it is a mismatch even when it is whole.
  switch (n.kind()) {
    case JsonKind::kUint: {
      uint64_t u = n.AsUint();
      if (u > static_cast<uint64_t>(L::max())) return c.Mismatch(TypeName<V>(), n);
      *out = static_cast<V>(u);
      return;
    }
    case JsonKind::kInt: {
      int64_t i = n.AsInt();
      // A node of this kind may also hold a non-negative number, so both ends of the range are
      // tested. For unsigned types the sign comes first: cast straight away, -1 would become a
      // huge positive number.
      if constexpr (std::is_signed_v<V>) {
        if (i >= static_cast<int64_t>(L::min()) && i <= static_cast<int64_t>(L::max())) {
          *out = static_cast<V>(i);
          return;
        }
      } else {
        if (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(L::max())) {
          *out = static_cast<V>(i);
          return;
        }
      }
      return c.Mismatch(TypeName<V>(), n);
    }
    default:
      return c.Mismatch(TypeName<V>(), n);
  }
}

// Whether n is of a kind that V reads (the outer kind only; what is inside may still differ).
template <class V>
bool KindFits(JsonNode n) {
  // No branch accepts null, and an optional asks on behalf of the type it holds. A null entry is
  // therefore left out even from a list of optionals when ReadJson filters by this test.
  const JsonKind k = n.kind();
  if constexpr (std::is_same_v<V, bool>) return k == JsonKind::kBool;
  else if constexpr (kIsInt<V> || std::is_same_v<V, Fixed64> || std::is_enum_v<V>)
    return k == JsonKind::kInt || k == JsonKind::kUint;
  else if constexpr (std::is_floating_point_v<V>)
    return k == JsonKind::kInt || k == JsonKind::kUint || k == JsonKind::kFloat;
  else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Bytes>) return k == JsonKind::kStr;
  else if constexpr (std::is_same_v<V, AnyValue>) return k != JsonKind::kNull;
  else if constexpr (IsVector<V>::value || IsStdArray<V>::value) return k == JsonKind::kArray;
  else if constexpr (IsStringMap<V>::value || RecordType<V>) return k == JsonKind::kObject;
  else if constexpr (IsOptional<V>::value) return KindFits<typename V::value_type>(n);
  else return false;
}

// Reads one value by the JSON rules. It returns nothing: mismatches are recorded in c and the walk
// goes on, so that one bad field does not keep the others from being filled. Callers learn of a
// failure from c afterwards.
template <class V>
void ReadJson(JsonNode n, V* out, JsonDecodeCtx& c) {
  const JsonKind k = n.kind();
  if constexpr (IsVector<V>::value || IsStringMap<V>::value || IsOptional<V>::value ||
                std::is_same_v<V, AnyValue> || std::is_same_v<V, Bytes>) {
    if (k == JsonKind::kNull) {  // null clears what can be absent
      if constexpr (std::is_same_v<V, AnyValue> || IsOptional<V>::value) out->reset();
      else out->clear();
      return;
    }
  } else {
    if (k == JsonKind::kNull) return;  // null leaves plain values as they were
  }
  if constexpr (std::is_same_v<V, bool>) {
    if (k == JsonKind::kBool) *out = n.AsBool();
    else c.Mismatch("bool", n);
  } else if constexpr (std::is_same_v<V, Fixed64>) {
    ReadJsonInt(n, &out->value, c);
  } else if constexpr (std::is_enum_v<V>) {
    // Starts from the current value, so that after a mismatch the assignment below puts the same
    // value back.
    auto u = static_cast<std::underlying_type_t<V>>(*out);
    ReadJsonInt(n, &u, c);
    *out = static_cast<V>(u);
  } else if constexpr (kIsInt<V>) {
    ReadJsonInt(n, out, c);
  } else if constexpr (std::is_floating_point_v<V>) {
    if (k == JsonKind::kFloat || k == JsonKind::kInt || k == JsonKind::kUint) *out = static_cast<V>(n.AsDouble());
    else c.Mismatch(TypeName<V>(), n);
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (k == JsonKind::kStr) out->assign(n.AsStr());
    else c.Mismatch("string", n);
  } else if constexpr (std::is_same_v<V, Bytes>) {
    if (k != JsonKind::kStr) return c.Mismatch("[]uint8", n);
    // Decoded into a local first, so text that is not valid Base64 leaves the field as it was.
    Bytes b;
    std::string err;
    if (!DecodeBase64(n.AsStr(), &b, &err)) return c.Other(err);
    *out = std::move(b);
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    *out = AnyFromJson(n, c);
  } else if constexpr (IsVector<V>::value) {
    if (k != JsonKind::kArray) return c.Mismatch(TypeName<V>(), n);
    // The list is built aside and moved in at the end, replacing the old one whole rather than
    // merging element by element.
    V fresh;
    const size_t size = n.Size();
    // Reading [1,"x",3] into a list of int gives 1, 3 in this mode. In the others the list is
    // sized in advance, so positions are kept and the result is 1, 0, 3, with the mismatch
    // recorded.
    if (c.mode == JsonRead::kReply) {  // entries of another kind are left out
      using E = typename V::value_type;
      fresh.reserve(size);
      for (size_t i = 0; i < size; ++i) {
        const JsonNode e = n.At(i);
        if (!KindFits<E>(e)) continue;
        E v{};
        // The index is the position in the source array, not in the shortened result, so an error
        // inside an entry points to where it stands in the text.
        c.path.PushIndex(i);
        ReadJson(e, &v, c);
        c.path.Pop();
        fresh.push_back(std::move(v));
      }
      *out = std::move(fresh);
      return;
    }
    fresh.resize(size);
    for (size_t i = 0; i < size; ++i) {
      c.path.PushIndex(i);
      if constexpr (std::is_same_v<typename V::value_type, bool>) {  // std::vector<bool> hands out proxies
        bool b = false;
        ReadJson(n.At(i), &b, c);
        fresh[i] = b;
      } else {
        ReadJson(n.At(i), &fresh[i], c);
      }
      c.path.Pop();
    }
    *out = std::move(fresh);
  } else if constexpr (IsStdArray<V>::value) {
    if (k != JsonKind::kArray) return c.Mismatch(TypeName<V>(), n);
    V fresh{};
    // Extra elements are ignored, and when there are too few the rest of the array is zero rather
    // than what it held before.
    const size_t size = std::min(n.Size(), fresh.size());
    for (size_t i = 0; i < size; ++i) {
      c.path.PushIndex(i);
      ReadJson(n.At(i), &fresh[i], c);
      c.path.Pop();
    }
    *out = std::move(fresh);
  } else if constexpr (IsStringMap<V>::value) {
    if (k != JsonKind::kObject) return c.Mismatch(TypeName<V>(), n);
    const size_t size = n.Size();
    for (size_t i = 0; i < size; ++i) {
      std::string_view key = n.KeyAt(i);
      // Each entry is read into a fresh value and then replaces any entry under the same key, so
      // an existing record in the table is not merged with the new one. Keys the text does not
      // name stay.
      typename V::mapped_type e{};
      c.path.Push(key);
      ReadJson(n.ValueAt(i), &e, c);
      c.path.Pop();
      (*out)[std::string(key)] = std::move(e);
    }
  } else if constexpr (IsOptional<V>::value) {
    // A value already present is kept and read into, so a record inside an optional is merged:
    // fields the text does not name keep their values.
    if (!*out) out->emplace();
    ReadJson(n, &**out, c);
  } else if constexpr (RecordType<V>) {
    if (k != JsonKind::kObject) return c.Mismatch(TypeName<V>(), n);
    const auto& table = JsonFieldTable<V>();
    const size_t size = n.Size();
    // The position after the last field found, tried first because WriteJson writes in field
    // order. An unknown key leaves it unchanged, so an extra key in the middle does not spoil the
    // guess for the next one.
    size_t hint = 0;
    for (size_t i = 0; i < size; ++i) {
      std::string_view key = n.KeyAt(i);
      const JsonFieldEntry<FieldReadFn<V>>* hit = nullptr;
      if (hint < table.size() && table[hint].name == key) {
        hit = &table[hint];
      } else {
        for (const auto& e : table)
          if (e.name == key) {
            hit = &e;
            break;
          }
      }
      if (!hit) continue;
      hint = static_cast<size_t>(hit - table.data()) + 1;
      c.path.Push(hit->name);
      hit->fn(n.ValueAt(i), out, c);
      c.path.Pop();
    }
  } else {
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
}

// The common end of the JSON decodes. Outside kStrict the walk writes straight into *dst, so an
// error can be returned while the fields that did read have already changed.
template <class V>
Status DecodeJsonNode(JsonNode root, V* dst, JsonDecodeCtx* c) {
  if (c->mode == JsonRead::kStrict) {
    V fresh = *dst;  // *dst changes only when the whole value reads
    if (root.kind() == JsonKind::kNull) c->Mismatch(TypeName<V>(), root);
    else ReadJson(root, &fresh, *c);
    if (c->failed) return Status::Error(c->error);
    *dst = std::move(fresh);
    return Status::OK();
  }
  // A null at the root is not passed on, because ReadJson would clear a list, table or optional
  // for it; here the destination is to stay as it was.
  if (root.kind() != JsonKind::kNull) ReadJson(root, dst, *c);
  if (c->failed) return Status::Error(c->error);
  return Status::OK();
}

template <class V>
Status DecodeJsonDetailed(std::string_view text, V* dst, JsonDecodeCtx* c) {
  JsonDoc doc;
  Status st = doc.Parse(text);
  if (!st.ok()) {
    // A parse failure is recorded in the context too, so a caller that passed its own context
    // finds the message there as well as in the status.
    c->Other(st.message());
    return st;
  }
  return DecodeJsonNode(doc.Root(), dst, c);
}

// ---------------------------------------------------------------------------------------------
// MessagePack read by the JSON rules above (kLenient), straight from the parse: the faults
// ReadJson would meet in the message's JSON text, met in the same order, without the text.
// A null destination reads nothing in: the read only looks for the first fault. Every read
// stops at its first fault.

template <class V>
bool JsUnpack(const MsgItem& n, V* out, MsgReader& r);

// Returns false so that callers can end with it in one statement. r.json must be set, as
// ReadMsgpackAsJson does; the strict decode leaves it alone.
inline bool JsMismatch(std::string expected, const MsgItem& n, MsgReader& r) {
  r.json->Mismatch(std::move(expected), DescribeAsJson(n));
  return false;
}

template <class V>
bool JsUnpackInt(const MsgItem& n, V* out, MsgReader& r) {
  using L = std::numeric_limits<V>;
  // Values out of range leave the switch by break and share the mismatch at the end. Range checks
  // run even when out is null, since that mode is there to find faults. Nil does not get this far:
  // JsUnpack deals with it first.
  switch (n.kind()) {
    case MsgKind::kPosInt:
      if (n.AsUint() > static_cast<uint64_t>(L::max())) break;
      if (out) *out = static_cast<V>(n.AsUint());
      return true;
    case MsgKind::kNegInt:
      if constexpr (std::is_signed_v<V>) {
        if (n.AsInt() < static_cast<int64_t>(L::min())) break;
        if (out) *out = static_cast<V>(n.AsInt());
        return true;
      }
      break;
    default: break;
  }
  return JsMismatch(TypeName<V>(), n, r);
}

template <class T>
using JsFieldFn = bool (*)(const MsgItem&, T*, MsgReader&);

// A null record stays null for its fields. The test is needed because a member's address may not
// be formed from a null object.
template <class T, auto M>
bool JsUnpackField(const MsgItem& n, T* obj, MsgReader& r) {
  return JsUnpack(n, obj ? &(obj->*M) : nullptr, r);
}

// The fields ReadJson reads, under their JSON keys.
template <class T>
const std::vector<JsonFieldEntry<JsFieldFn<T>>>& JsFieldTable() {
  return StoredFieldTable<T, JsFieldFn<T>>([]<auto M>() { return &JsUnpackField<T, M>; });
}

// The elements of a std::vector (read afresh) or a std::array (those past its size unread).
template <class V>
class JsListFrame final : public MsgFrame {
  using E = typename V::value_type;

 public:
  explicit JsListFrame(V* out) : out_(out) {}
  bool Key(const MsgItem&, MsgReader&) override { return true; }
  bool Value(const MsgItem& n, MsgReader& r) override {
    // The length comes from the type, not from out_, which may be null when only looking for
    // faults.
    if constexpr (IsStdArray<V>::value) {
      if (i_ >= std::tuple_size_v<V>) return true;
    }
    r.json->path.PushIndex(i_);
    if constexpr (std::is_same_v<E, bool>) {  // std::vector<bool> hands out proxies
      bool b = out_ ? static_cast<bool>((*out_)[i_]) : false;
      if (!JsUnpack(n, out_ ? &b : nullptr, r)) return false;
      if (out_) (*out_)[i_] = b;
      return true;
    } else {
      return JsUnpack(n, out_ ? &(*out_)[i_] : nullptr, r);
    }
  }
  void Done(MsgReader& r) override {
    // Repeats the test in Value, so that skipped elements, which pushed nothing, do not take an
    // outer entry off the path.
    bool read = true;
    if constexpr (IsStdArray<V>::value) read = i_ < std::tuple_size_v<V>;
    if (read) r.json->path.Pop();
    ++i_;
  }

 private:
  V* out_;
  size_t i_ = 0;
};

// The entries of a table, added to those it holds: each value read whole, then stored.
template <class V>
class JsTableFrame final : public MsgFrame {
  using E = typename V::mapped_type;

 public:
  explicit JsTableFrame(V* out) : out_(out) {}
  // Keys that are not texts are turned into text rather than refused, unlike in MsgTableFrame. The
  // result is a new string, so the frame owns it until Done.
  bool Key(const MsgItem& k, MsgReader&) override {
    key_ = JsonTextOfKey(k);
    return true;
  }
  bool Value(const MsgItem& n, MsgReader& r) override {
    // Without a destination no entry is built; the null is passed on and the value is only
    // checked.
    if (out_) entry_.emplace();
    r.json->path.Push(key_);
    return JsUnpack(n, out_ ? &*entry_ : nullptr, r);
  }
  // Stores the entry once its value is complete, replacing one with the same key. As in
  // MsgTableFrame, a nested frame may be writing to entry_ up to this point.
  void Done(MsgReader& r) override {
    r.json->path.Pop();
    if (out_) (*out_)[key_] = std::move(*entry_);
  }

 private:
  V* out_;
  std::string key_;
  std::optional<E> entry_;
};

// The fields of a record, read in place; keys it does not read are skipped with their values.
template <class V>
class JsRecordFrame final : public MsgFrame {
 public:
  explicit JsRecordFrame(V* out) : out_(out) {}
  // Compares the key in its JSON form with the JSON keys of the fields, from the start of the
  // table each time. With no match hit_ stays null and the value is skipped.
  bool Key(const MsgItem& k, MsgReader&) override {
    hit_ = nullptr;
    const std::string key = JsonTextOfKey(k);
    for (const auto& e : JsFieldTable<V>())
      if (e.name == key) {
        hit_ = &e;
        break;
      }
    return true;
  }
  bool Value(const MsgItem& n, MsgReader& r) override {
    if (!hit_) return true;
    r.json->path.Push(hit_->name);
    return hit_->fn(n, out_, r);
  }
  void Done(MsgReader& r) override {
    if (hit_) r.json->path.Pop();
    hit_ = nullptr;
  }

 private:
  V* out_;
  const JsonFieldEntry<JsFieldFn<V>>* hit_ = nullptr;
};

// The counterpart of ReadJson for a MessagePack item, with out null when only faults are wanted.
// Unlike ReadJson it returns false at the first fault, which ends the read. As in UnpackValue,
// lists, tables and records open a frame and are filled after the return.
template <class V>
bool JsUnpack(const MsgItem& n, V* out, MsgReader& r) {
  const MsgKind k = n.kind();
  const bool number = k == MsgKind::kPosInt || k == MsgKind::kNegInt || k == MsgKind::kFloat;
  const bool text = k == MsgKind::kStr || k == MsgKind::kBin;
  if (k == MsgKind::kNil) {  // null clears what can be absent, leaves plain values as they were
    if constexpr (std::is_same_v<V, AnyValue> || IsOptional<V>::value) {
      if (out) out->reset();
    } else if constexpr (IsVector<V>::value || IsStringMap<V>::value || std::is_same_v<V, Bytes>) {
      if (out) out->clear();
    }
    return true;
  }
  if constexpr (std::is_same_v<V, bool>) {
    if (k != MsgKind::kBool) return JsMismatch("bool", n, r);
    if (out) *out = n.AsBool();
    return true;
  } else if constexpr (std::is_same_v<V, Fixed64>) {
    return JsUnpackInt(n, out ? &out->value : nullptr, r);
  } else if constexpr (std::is_enum_v<V>) {
    // JsUnpackInt works on this local in both modes, so the number is checked even without a
    // destination; a null out starts it from 0.
    std::underlying_type_t<V> u = out ? static_cast<std::underlying_type_t<V>>(*out) : 0;
    if (!JsUnpackInt(n, &u, r)) return false;
    if (out) *out = static_cast<V>(u);
    return true;
  } else if constexpr (kIsInt<V>) {
    return JsUnpackInt(n, out, r);
  } else if constexpr (std::is_floating_point_v<V>) {
    if (!number) return JsMismatch(TypeName<V>(), n, r);
    if (out) {
      // Integers pass through double even when V is float, because ReadJson takes them from
      // AsDouble. Rounding twice can differ from converting directly, so the extra cast keeps the
      // two readers in agreement.
      if (k == MsgKind::kFloat) *out = static_cast<V>(n.AsDouble());
      else if (k == MsgKind::kPosInt) *out = static_cast<V>(static_cast<double>(n.AsUint()));
      else *out = static_cast<V>(static_cast<double>(n.AsInt()));
    }
    return true;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!text) return JsMismatch("string", n, r);
    if (out) {
      // Charged by the length in the message, before the conversion to JSON text is made.
      if (!r.c.Take(n.AsStr().size())) return false;
      *out = k == MsgKind::kStr ? JsonTextOfStr(n.AsStr()) : JsonTextOfBin(n.AsStr());
    }
    return true;
  } else if constexpr (std::is_same_v<V, Bytes>) {
    if (!text) return JsMismatch("[]uint8", n, r);
    if (k == MsgKind::kBin) {  // its Base64 text reads back as the bytes
      if (out) {
        if (!r.c.Take(n.AsStr().size())) return false;
        out->assign(n.AsStr().begin(), n.AsStr().end());
      }
      return true;
    }
    // A text item is taken as Base64, as it would be in JSON, and is decoded even without a
    // destination because malformed Base64 is one of the faults looked for.
    Bytes b;
    std::string err;
    if (!DecodeBase64(JsonTextOfStr(n.AsStr()), &b, &err)) {
      r.json->Other(err);
      return false;
    }
    if (out) *out = std::move(b);
    return true;
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    // Any value reads; nothing inside it is checked.
    return out ? ReadAnyAsJson(n, out, r) : true;
  } else if constexpr (IsVector<V>::value || IsStdArray<V>::value) {
    if (k != MsgKind::kArray) return JsMismatch(TypeName<V>(), n, r);
    // Only a real destination is charged and sized. Clearing before the resize gives fresh
    // elements, as ReadJson does with its separate list, but here the old list is gone even if a
    // later element fails.
    if (out) {
      if constexpr (IsVector<V>::value) {
        if (!r.c.Take(n.Size() * sizeof(typename V::value_type))) return false;
        out->clear();
        out->resize(n.Size());
      } else {
        *out = V{};
      }
    }
    r.Open(std::make_unique<JsListFrame<V>>(out));
    return true;
  } else if constexpr (IsStringMap<V>::value) {
    if (k != MsgKind::kMap) return JsMismatch(TypeName<V>(), n, r);
    // The table is not cleared, so existing entries stay and the message's are added. The 32 bytes
    // per entry match the allowance for a tree node in UnpackValue.
    if (out && !r.c.Take(n.Size() * (sizeof(typename V::value_type) + 32))) return false;
    r.Open(std::make_unique<JsTableFrame<V>>(out));
    return true;
  } else if constexpr (IsOptional<V>::value) {
    // The type is spelled out because it cannot be deduced from nullptr.
    if (!out) return JsUnpack<typename V::value_type>(n, nullptr, r);
    if (!*out) out->emplace();
    return JsUnpack(n, &**out, r);
  } else if constexpr (RecordType<V>) {
    if (k != MsgKind::kMap) return JsMismatch(TypeName<V>(), n, r);
    r.Open(std::make_unique<JsRecordFrame<V>>(out));
    return true;
  } else {
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
}

template <class V>
bool JsUnpackRoot(const MsgItem& n, void* dst, MsgReader& r) {
  return JsUnpack(n, static_cast<V*>(dst), r);
}

// Reads data by the JSON rules into *dst (nullptr: into nothing, looking for the first fault),
// the fault in *c. Filling *dst takes at most budget bytes; beyond it the read stops, *dst
// partly filled. For a message ScanGeneric read whole and found no repeated keys in.
template <class V>
void ReadMsgpackAsJson(std::string_view data, V* dst, JsonDecodeCtx* c, int64_t budget) {
  // The returned status is dropped because mismatches go to *c through r.json. The reader's own
  // context supplies the budget, so it must be set before the read starts.
  MsgReader r;
  r.json = c;
  r.c.budget = budget;
  (void)ReadMsgpack(data, MsgLimits{}, &JsUnpackRoot<V>, dst, r);
}

// ---------------------------------------------------------------------------------------------
// Deep copy.

template <class V>
bool IsZero(const V& v) {
  // Meant for single numbers, enums and Fixed64; other types give false. Floating values are
  // compared by their bits, since -0.0 == 0 is true and the sign would be lost.
  if constexpr (std::is_same_v<V, bool>) return !v;
  else if constexpr (std::is_same_v<V, Fixed64>) return v.value == 0;
  else if constexpr (std::is_enum_v<V>) return static_cast<std::underlying_type_t<V>>(v) == 0;
  else if constexpr (kIsInt<V>) return v == 0;
  else if constexpr (std::is_same_v<V, double>) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b == 0;  // -0.0 is carried
  } else if constexpr (std::is_same_v<V, float>) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b == 0;
  } else return false;
}

// Merges src into *dst: whatever counts as zero or empty is passed over and leaves the
// destination's value. It equals a plain copy only when *dst starts out fresh.
template <class V>
void CopyInto(const V& src, V* dst) {
  if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, Fixed64> || std::is_enum_v<V>) {
    if (!IsZero(src)) *dst = src;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!src.empty()) *dst = src;
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    // The holder is cloned because copying an AnyValue would share it, and the copy is to share no
    // memory with the source.
    if (src.holder()) *dst = AnyValue::FromHolder(src.holder()->Clone());
  } else if constexpr (IsVector<V>::value) {
    if (src.empty()) return;
    using E = typename V::value_type;
    // Lists of plain values are copied whole, zeros included: {0, 5} onto {7, 8, 9} gives {0, 5}.
    if constexpr (std::is_arithmetic_v<E> || std::is_same_v<E, Fixed64> || std::is_enum_v<E>) {
      *dst = src;
    } else {
      // Built from fresh elements, so a zero field that CopyInto passes over ends up as the
      // element's default and not as something the old list held.
      V fresh(src.size());
      for (size_t i = 0; i < src.size(); ++i) CopyInto(src[i], &fresh[i]);
      *dst = std::move(fresh);
    }
  } else if constexpr (IsStdArray<V>::value) {
    // Arrays are merged in place, unlike lists: {0, 5} onto {7, 8} gives {7, 5}, because the zero
    // is not carried.
    for (size_t i = 0; i < src.size(); ++i) CopyInto(src[i], &(*dst)[i]);
  } else if constexpr (IsStringMap<V>::value) {
    V fresh;
    // fresh[k] creates the entry before the copy, so a key whose value is zero is still present.
    // The old table is replaced whole, and an empty source empties it.
    for (const auto& [k, e] : src) CopyInto(e, &fresh[k]);
    *dst = std::move(fresh);
  } else if constexpr (IsOptional<V>::value) {
    if (!src) return;
    // A present but empty list counts as absent here; an empty table goes on and is carried.
    if constexpr (IsVector<typename V::value_type>::value) {
      if (src->empty()) return;
    }
    // Presence is carried even when the value is not: a present 0 makes an absent destination a
    // present 0, but leaves a present 5 at 5.
    if (!*dst) dst->emplace();
    CopyInto(*src, &**dst);
  } else if constexpr (RecordType<V>) {
    // Goes through the listed fields without looking at NotSent or NotStored, so fields left out
    // of either encoding are still copied.
    ForEachField<V>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      CopyInto(src.*M, &(dst->*M));
    });
  } else {
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
}

// ---------------------------------------------------------------------------------------------
// Size estimate.

inline int64_t AddSize(int64_t a, int64_t b) { return (a < 0 || b < 0) ? -1 : a + b; }

// Adds up the parts through AddSize, which turns the total into -1 as soon as one part is negative
// and keeps it there.
template <class V>
int64_t SizeOf(const V& v) {
  if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, Fixed64> || std::is_enum_v<V>) {
    return static_cast<int64_t>(sizeof(V));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return 16 + static_cast<int64_t>(v.size());
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    return v.holder() ? AddSize(16, v.holder()->Size()) : 16;
  } else if constexpr (IsVector<V>::value) {
    using E = typename V::value_type;
    // Spare capacity is counted too. A list of 3 doubles with room for 4 gives 24 + 8 here and 24
    // more for the elements, 56 in all.
    int64_t s = 24 + static_cast<int64_t>(v.capacity() - v.size()) * static_cast<int64_t>(sizeof(E));
    if constexpr (std::is_arithmetic_v<E> || std::is_same_v<E, Fixed64> || std::is_enum_v<E>) {
      return s + static_cast<int64_t>(v.size() * sizeof(E));
    } else {
      for (const auto& e : v) s = AddSize(s, SizeOf(e));
      return s;
    }
  } else if constexpr (IsStdArray<V>::value) {
    int64_t s = 0;
    for (const auto& e : v) s = AddSize(s, SizeOf(e));
    return s;
  } else if constexpr (IsStringMap<V>::value) {
    int64_t s = 8;
    for (const auto& [k, e] : v) s = AddSize(s, AddSize(SizeOf(k), SizeOf(e)));
    // The per-entry overhead is rounded down as a whole: 3 entries give 32.37, so 32. With
    // one-letter keys and int64_t values the table comes to 8 + 3 * (17 + 8) + 32 = 115.
    return AddSize(s, static_cast<int64_t>(static_cast<double>(v.size()) * 10.79));
  } else if constexpr (IsOptional<V>::value) {
    using E = typename V::value_type;
    // A list or table already has a header in its own estimate, so the optional adds nothing, and
    // an absent one costs as much as an empty one. Other types add 8 to the value's size.
    if constexpr (IsVector<E>::value || IsStringMap<E>::value) {
      return v ? SizeOf(*v) : (IsVector<E>::value ? 24 : 8);
    } else {
      return v ? AddSize(8, SizeOf(*v)) : 8;
    }
  } else if constexpr (RecordType<V>) {
    int64_t s = 0;
    int64_t declared = 0;
    ForEachField<V>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      s = AddSize(s, SizeOf(v.*M));
      declared += static_cast<int64_t>(sizeof(typename decltype(fd)::Type));
    });
    // Adds the part of the struct no listed field covers: padding and unlisted members. A record
    // of an int64_t and a bool is typically 16 bytes with 9 declared, so 7 are added and the total
    // is 16.
    return AddSize(s, static_cast<int64_t>(sizeof(V)) - declared);
  } else {
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
}

// ---------------------------------------------------------------------------------------------
// Printing.

void PrintDouble(std::string* s, double v);

// Appends v in readable form. Texts go in as they are, without quotes or escapes, so the result
// cannot be parsed back reliably. Bytes has no branch of its own and prints as a list of numbers,
// such as [1 2].
template <class V>
void PrintValue(std::string* s, const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    s->append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<V, Fixed64>) {
    s->append(std::to_string(v.value));
  } else if constexpr (std::is_enum_v<V>) {
    s->append(std::to_string(static_cast<std::underlying_type_t<V>>(v)));
  } else if constexpr (kIsInt<V>) {
    s->append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    PrintDouble(s, static_cast<double>(v));
  } else if constexpr (std::is_same_v<V, std::string>) {
    s->append(v);
  } else if constexpr (std::is_same_v<V, AnyValue>) {
    if (v.holder()) v.holder()->Print(s);
    else s->append("<nil>");
  } else if constexpr (IsVector<V>::value || IsStdArray<V>::value) {
    s->push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) s->push_back(' ');
      first = false;
      PrintValue(s, e);
    }
    s->push_back(']');
  } else if constexpr (IsStringMap<V>::value) {
    s->append("map[");
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) s->push_back(' ');
      first = false;
      s->append(k);
      s->push_back(':');
      PrintValue(s, e);
    }
    s->push_back(']');
  } else if constexpr (IsOptional<V>::value) {
    using E = typename V::value_type;
    // An absent list or table prints just like an empty one, so the printed form does not tell
    // them apart; other absent values show as <nil>.
    if (v) PrintValue(s, *v);
    else if constexpr (IsVector<E>::value) s->append("[]");
    else if constexpr (IsStringMap<E>::value) s->append("map[]");
    else s->append("<nil>");
  } else if constexpr (RecordType<V>) {
    s->push_back('{');
    bool first = true;
    // Prints every listed field under its own name, including those left out of MessagePack or
    // JSON.
    ForEachField<V>([&](auto fd) {
      constexpr auto M = decltype(fd)::kPtr;
      if (!first) s->push_back(' ');
      first = false;
      s->append(fd.name);
      s->push_back(':');
      PrintValue(s, v.*M);
    });
    s->push_back('}');
  } else {
    static_assert(kUnsupported<V>, "type not supported by records (a struct needs ZENTROVA_RECORD)");
  }
}

void LogJsonEncodeFailure(const JsonEncodeCtx& c);

}  // namespace record_detail

// ---------------------------------------------------------------------------------------------

template <class V>
Status EncodeJson(const V& v, std::string* out) {
  // The writer appends to *out as it goes, so old text is cleared first and a failure leaves the
  // part written so far.
  out->clear();
  record_detail::JsonWriter w(out);
  record_detail::JsonEncodeCtx c;
  if (!record_detail::WriteJson(w, v, c)) {
    record_detail::LogJsonEncodeFailure(c);
    return Status::InvalidArgument(c.error);
  }
  return Status::OK();
}

// The mode travels in the context, where ReadJson and DecodeJsonNode look it up at each point that
// depends on it.
template <class V>
Status DecodeJson(std::string_view text, V* dst, JsonRead mode) {
  record_detail::JsonDecodeCtx c;
  c.mode = mode;
  return record_detail::DecodeJsonDetailed(text, dst, &c);
}

// Nothing is parsed here, so the errors that can come back are those of the walk: mismatches and
// bad Base64.
template <class V>
Status DecodeJsonValue(const nlohmann::ordered_json& value, V* dst, JsonRead mode) {
  record_detail::JsonDecodeCtx c;
  c.mode = mode;
  return record_detail::DecodeJsonNode(record_detail::JsonNode::Of(value), dst, &c);
}

// PackValue has no failure to report, so the status is OK even for a NaN or an infinity, which
// EncodeJson refuses.
template <class V>
Status EncodeMsgpack(const V& v, std::string* out) {
  out->clear();
  record_detail::MsgWriter w(out);
  record_detail::PackValue(w, v);
  return Status::OK();
}

// Reads into a separate value and moves it over only after the whole message has been read, so a
// failure halfway through leaves *dst untouched.
template <class V>
Status DecodeMsgpack(std::string_view data, V* dst) {
  record_detail::MsgLimits limits;
  const record_detail::MsgShape* shape = record_detail::ShapeOf<V>();
  // The shape is handed over only when some list or table below has a limit; the limit on values
  // and the budget apply either way.
  if (shape->bounded) limits.shape = shape;
  limits.max_values = record_detail::MaxValues<V>::value;
  V fresh{};
  record_detail::MsgReader r;
  r.c.budget = record_detail::MsgDecodeBudget(data.size());
  Status st = record_detail::ReadMsgpack(data, limits, &record_detail::UnpackRoot<V>, &fresh, r);
  if (!st.ok()) return st;
  *dst = std::move(fresh);
  return Status::OK();
}

template <class V>
Status DeepCopyObj(const V& src, V* dst) {
  record_detail::CopyInto(src, dst);
  return Status::OK();
}

template <class V>
int64_t SizeVariable(const V& v) {
  return record_detail::SizeOf(v);
}

// Overload resolution prefers this one for pointers, since it is the more specialised template.
// The pointer itself adds nothing to the size of the record it points to.
template <class V>
int64_t SizeVariable(V* v) {
  return v ? record_detail::SizeOf(*v) : 8;
}

template <class V>
std::string PrintRecord(const V& v) {
  std::string s;
  record_detail::PrintValue(&s, v);
  return s;
}

// Converts by encoding the held value to MessagePack and decoding that as V, which works alike for
// typed and decoded values. Fields of a held record that are not sent are lost on the way, and an
// empty AnyValue travels as nil and gives V's zero value. V's entry and value limits apply, and
// *out changes only on success.
template <class V>
Status AnyValue::To(V* out) const {
  std::string buf;
  Status st = EncodeMsgpack(*this, &buf);
  if (!st.ok()) return st;
  return DecodeMsgpack(buf, out);
}

}  // namespace zentrova
