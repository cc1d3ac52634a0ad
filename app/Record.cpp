/*
 * Reads and writes records as MessagePack and JSON, and holds values of no fixed type as ordered
 * JSON trees. ReadMsgpack parses a message twice: the first pass checks sizes, depth and form
 * while building nothing, the second hands each value to a stack of frames that fill the
 * destination. The writers append to a string the caller owns, and the contexts carry the path and
 * the error of a failure. A refused message can be analysed without building its tree: ScanGeneric
 * finds repeated keys and non-finite numbers, MergeRepeatedKeys rewrites the message, and
 * MsgJsonOffset counts where a value would end in the JSON text.
 */
#include "app/Record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <optional>
#include <cmath>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "app/Json.h"
#include "app/Log.h"

namespace zentrova {

using ordered_json = nlohmann::ordered_json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when the first byte does not
// start one.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  // The caller must pass at least one byte, since p[0] is read before n is looked at.
  const unsigned char b = p[0];
  // The range of the second byte depends on the first, which shuts out overlong forms, surrogates
  // and code points above U+10FFFF. The index test comes first, so a sequence cut off by the end
  // gives 0: E2 82 AC returns 3, but E2 82 with n = 2 returns 0.
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (b >= 0xC2 && b <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;  // no surrogates
  if (b == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// A sink that only counts what it is given: the length of a text written elsewhere.
struct CountingSink {
  // The three methods mirror the calls AppendQuoted makes on a std::string, so the count equals
  // the length of the text it would write.
  size_t n = 0;
  void push_back(char) { ++n; }
  void append(const char* p) { n += std::strlen(p); }
  void append(const char*, size_t k) { n += k; }
};

// Writes s as a JSON string literal into a string or a CountingSink. Bytes that need no escape are
// gathered into a run and copied in one append; an escape first flushes the run before it and then
// starts a new one behind it. Counting and writing share this one routine, so a counted length
// cannot drift from the written text.
template <class Out>
void AppendQuoted(Out* out, std::string_view s) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t end) {
    if (end > run) out->append(s.data() + run, end - run);
  };
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      run = ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush(i);
      out->append("\\ufffd");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 are valid in JSON but end a line in older JavaScript, so they are written
    // as escapes. Their UTF-8 forms are E2 80 A8 and E2 80 A9.
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush(i);
      out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush(n);
  out->push_back('"');
}

// Has the write method that msgpack::packer calls, so that packed bytes go straight to the end of
// the string without a buffer between.
struct StringSink {
  std::string* s;
  void write(const char* p, size_t n) { s->append(p, n); }
};

// Fills exactly 9 bytes at d: the float64 marker and then the bits, most significant byte first.
// The swap presumes a little-endian machine. 1.0 becomes cb 3f f0 followed by six zero bytes.
inline void StoreDouble(char* d, double v) {
  d[0] = static_cast<char>(0xcb);
  uint64_t bits = __builtin_bswap64(std::bit_cast<uint64_t>(v));
  std::memcpy(d + 1, &bits, 8);
}

// The JSON nodes carry an untyped pointer, so the JSON library stays out of their interface; p
// must really point to an ordered_json.
const ordered_json* Js(const void* p) { return static_cast<const ordered_json*>(p); }

void AppendNumber(std::string* out, double v, bool is_float32) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same number. A float must be narrowed
  // first: 0.1f gives 0.1 as a float, but 0.10000000149011612 as a double. The value has to be
  // finite, which JsonWriter's Double and Float test before they call.
  auto r = is_float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v)) : std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out->append(s);
  // Keep the number a float for the reader: "-0" would read back as the integer 0.
  if (s.find_first_of(".e") == std::string_view::npos) out->append(".0");
}

// The deepest nesting of lists and tables accepted. Several methods here recurse over the generic
// tree, so this also bounds their use of the stack.
constexpr int kMaxGenericDepth = 1000;

}  // namespace

std::string JsonQuoteKey(std::string_view key) {
  std::string out;
  // Room for the key and its two quotes; a key with escapes makes the string grow further.
  out.reserve(key.size() + 2);
  AppendQuoted(&out, key);
  return out;
}

namespace record_detail {

// ---------------------------------------------------------------------------------------------

void MsgWriter::Nil() { out_->push_back(static_cast<char>(0xc0)); }
void MsgWriter::Bool(bool v) { out_->push_back(static_cast<char>(v ? 0xc3 : 0xc2)); }
// The packer picks the shortest form that holds the value: 5 takes one byte, 200 takes two. Use
// Fixed where the length must not depend on the value.
void MsgWriter::Int(int64_t v) {
  StringSink s{out_};
  msgpack::packer<StringSink>(s).pack_int64(v);
}
void MsgWriter::Uint(uint64_t v) {
  StringSink s{out_};
  msgpack::packer<StringSink>(s).pack_uint64(v);
}
void MsgWriter::Fixed(int64_t v) {
  StringSink s{out_};
  // Takes 9 bytes for whatever value, a marker and eight bytes of integer.
  msgpack::packer<StringSink>(s).pack_fix_int64(v);
}
void MsgWriter::Double(double v) {
  char buf[9];
  // Stored by hand because the library's packer would write a whole number such as 2.0 as an
  // integer, and the reader would then see another kind.
  StoreDouble(buf, v);
  out_->append(buf, 9);
}
void MsgWriter::Str(std::string_view v) {
  StringSink s{out_};
  msgpack::packer<StringSink> pk(s);
  // The format's length field has at most 32 bits, so a text or a binary must be shorter than 4
  // GiB.
  pk.pack_str(static_cast<uint32_t>(v.size()));
  pk.pack_str_body(v.data(), static_cast<uint32_t>(v.size()));
}
void MsgWriter::Bin(const uint8_t* p, size_t n) {
  StringSink s{out_};
  msgpack::packer<StringSink> pk(s);
  pk.pack_bin(static_cast<uint32_t>(n));
  pk.pack_bin_body(reinterpret_cast<const char*>(p), static_cast<uint32_t>(n));
}
// Writes the header alone. The caller must follow it with exactly n values, or after Map with n
// pairs of key and value; otherwise whatever comes next in the message is taken for part of this
// container.
void MsgWriter::Array(size_t n) {
  StringSink s{out_};
  msgpack::packer<StringSink>(s).pack_array(static_cast<uint32_t>(n));
}
void MsgWriter::Map(size_t n) {
  StringSink s{out_};
  msgpack::packer<StringSink>(s).pack_map(static_cast<uint32_t>(n));
}
void MsgWriter::Doubles(const double* p, size_t n) {
  Array(n);
  // One pass over the output: reserve without touching, then append from a small staging block.
  out_->reserve(out_->size() + 9 * n);
  // The values are encoded into a block on the stack and appended a block at a time. With n = 1000
  // there are two appends, of 512 and 488 values, or 4608 and 4392 bytes. With n = 0 only the list
  // header is written.
  constexpr size_t kBlock = 512;
  char buf[9 * kBlock];
  for (size_t i = 0; i < n; i += kBlock) {
    const size_t m = std::min(kBlock, n - i);
    for (size_t j = 0; j < m; ++j) StoreDouble(buf + 9 * j, p[i + j]);
    out_->append(buf, 9 * m);
  }
}

namespace {

// Reads a value's headers against a shape, building nothing: a list or table longer than its
// field's bound, more values than the type may meet, or containers nested too deeply stop it at
// that header. Texts are seen in place. It also notes the first header the library's own reader
// refuses in a message of this size (a list or table claiming more entries than the bytes could
// hold, nesting past its depth) and whether the bytes end early or are malformed.
class ShapeCheck : public msgpack::null_visitor {
 public:
  // A visitor method that returns false stops the parse. pending_ holds the shape expected of the
  // next value and starts as the root's; the frames remember the shape and current key of each
  // open container, from which pending_ is set again for every entry.
  ShapeCheck(const MsgShape* root, uint64_t max_values, bool shaped, size_t size)
      : pending_(root), left_(max_values), max_(max_values), shaped_(shaped), size_(size) {}

  const std::string& error() const { return error_; }
  // "msgpack: ..." for a message the library would not read, else empty.
  const std::string& malformed() const { return malformed_; }

  bool visit_nil() { return Count(); }
  bool visit_boolean(bool) { return Count(); }
  bool visit_positive_integer(uint64_t) { return Count(); }
  bool visit_negative_integer(int64_t) { return Count(); }
  bool visit_float32(float) { return Count(); }
  bool visit_float64(double) { return Count(); }
  bool visit_bin(const char*, uint32_t) { return Count(); }
  bool visit_ext(const char*, uint32_t) { return Count(); }
  bool visit_str(const char* p, uint32_t n) {
    // The key is only a view into the message, so the message must stay in place during the parse.
    // Keys count as values as well: a table with one entry uses up three, for the table, the key
    // and the value.
    if (!frames_.empty() && frames_.back().in_key) frames_.back().key = std::string_view(p, n);
    return Count();
  }
  bool start_array(uint32_t n) { return Open(MsgShape::Kind::kList, n); }
  bool start_array_item() {
    const Frame& f = frames_.back();
    pending_ = f.shape ? f.shape->elem : nullptr;
    return true;
  }
  bool end_array() { return Close(); }
  bool start_map(uint32_t n) { return Open(MsgShape::Kind::kTable, n); }
  bool start_map_key() {
    Frame& f = frames_.back();
    f.in_key = true;
    // Cleared so that a key that is not a text cannot leave the previous entry's name standing. A
    // container used as a key gets no shape.
    f.key = {};
    pending_ = nullptr;
    return true;
  }
  bool end_map_key() {
    frames_.back().in_key = false;
    return true;
  }
  bool start_map_value() {
    const Frame& f = frames_.back();
    pending_ = nullptr;
    if (!f.shape) return true;
    if (f.shape->kind == MsgShape::Kind::kTable) {
      pending_ = f.shape->elem;
    } else {
      // A record finds the shape by the field's name. An unknown name leaves pending_ null: its
      // content is not measured against a bound of its own, but its values still count towards the
      // total.
      for (const auto& [name, shape] : f.shape->fields)
        if (name == f.key) {
          pending_ = shape;
          break;
        }
    }
    return true;
  }
  bool end_map() { return Close(); }
  void parse_error(size_t, size_t) { Malformed("parse error"); }
  void insufficient_bytes(size_t, size_t) { Malformed("insufficient bytes"); }

 private:
  struct Frame {
    const MsgShape* shape;  // nullptr: content the decode does not read by shape
    bool in_key = false;
    bool map = false;
    std::string_view key;   // of the value being read, in a map
  };

  // max_ values pass and the next one is refused. max_ itself stays unchanged for the message,
  // while left_ runs down.
  bool Count() {
    if (left_ == 0) return Refuse(fmt::format("msgpack: the message holds more than {} values", max_));
    --left_;
    return true;
  }
  // Judges a container by its header, before any entry is read. In a message of 10 bytes a list
  // may claim at most 10 entries and a table at most 6, which is 10 / 2 + 1. Such a claim is only
  // noted by Malformed; whether the parse stops is decided below.
  bool Open(MsgShape::Kind kind, uint32_t n) {
    // The library's reader, bounded by the message's size: every element takes at least a byte.
    if (kind == MsgShape::Kind::kList ? n > size_ : n > size_ / 2 + 1)
      Malformed(kind == MsgShape::Kind::kList ? "array size overflow" : "map size overflow");
    else if (frames_.size() >= static_cast<size_t>(kMaxGenericDepth))
      Malformed("depth size overflow");
    // Unshaped, nothing else is refused: the first fault is the answer.
    if (!shaped_) {
      if (!malformed_.empty()) return false;
      frames_.push_back({nullptr, false, kind != MsgShape::Kind::kList, {}});
      return true;
    }
    // With limits set, a malformed header does not end the pass by itself, so a broken limit at
    // this or a later header is still found. ReadMsgpack reports that limit ahead of the malformed
    // header.
    if (!Count()) return false;
    if (frames_.size() >= static_cast<size_t>(kMaxGenericDepth)) return Refuse("msgpack: value nested too deeply");
    const MsgShape* s = pending_;
    // A record is read from a map; a list or table only from its own kind.
    const bool fits = s && (s->kind == kind || (kind == MsgShape::Kind::kTable && s->kind == MsgShape::Kind::kRecord));
    // A container of another kind than the shape expects is not refused here. It loses its shape,
    // and the typed pass decides what to make of it.
    if (!fits) s = nullptr;
    // A count equal to max passes. Records are exempt, because their entries are matched by field
    // name and not bounded as a list.
    if (s && s->kind != MsgShape::Kind::kRecord && n > s->max) {
      // Names the place by the current keys of the open tables, each cut to 64 bytes so a hostile
      // or huge key cannot swell the message. List positions are left out: a list at b, inside a
      // list of tables at a, is named a.b.
      std::string path;
      for (const Frame& f : frames_)
        if (f.map && !f.key.empty()) path += (path.empty() ? "" : ".") + std::string(f.key.substr(0, 64));
      return Refuse(fmt::format("msgpack: field {} holds {} entries, more than {}", path.empty() ? "-" : path, n, s->max));
    }
    // A shape that is not marked bounded is dropped at this point, so nothing below it is looked
    // up by shape any more.
    frames_.push_back({s && s->bounded ? s : nullptr, false, kind != MsgShape::Kind::kList, {}});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }
  // Keeps the first reason and returns false, which stops the parse. Malformed below also keeps
  // the first reason but returns nothing, since the pass may go on after it.
  bool Refuse(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }
  void Malformed(std::string_view what) {
    if (malformed_.empty()) malformed_ = "msgpack: " + std::string(what);
  }

  // Null wherever no shape applies to the next value.
  const MsgShape* pending_;
  uint64_t left_;
  uint64_t max_;
  bool shaped_;
  size_t size_;
  std::vector<Frame> frames_;
  std::string error_;
  std::string malformed_;
};

// Hands the values of a message checked before to the typed frames as the library parses it;
// a list or table no frame opens is skipped whole.
class TypedRead : public msgpack::null_visitor {
 public:
  // The first value goes to root, which may open a frame for its entries in r. From then on the
  // innermost frame receives keys and values, and it is popped when its container closes.
  TypedRead(MsgRootFn root, void* dst, MsgReader& r) : root_(root), dst_(dst), r_(r) {}

  bool visit_nil() { return Plain(MsgKind::kNil); }
  bool visit_boolean(bool v) {
    MsgItem it{MsgKind::kBool};
    it.b = v;
    return Item(it);
  }
  bool visit_positive_integer(uint64_t v) {
    MsgItem it{MsgKind::kPosInt};
    it.u = v;
    return Item(it);
  }
  bool visit_negative_integer(int64_t v) {
    // A signed form can carry a value that is not negative, as the bytes d0 05 do. Passing it on
    // as a positive integer lets the frames see one kind for 5, however it was packed.
    if (v >= 0) return visit_positive_integer(static_cast<uint64_t>(v));
    MsgItem it{MsgKind::kNegInt};
    it.i = v;
    return Item(it);
  }
  // Widening a float to double is exact, so the frames need to know one kind of float only.
  bool visit_float32(float v) { return visit_float64(v); }
  bool visit_float64(double v) {
    MsgItem it{MsgKind::kFloat};
    it.d = v;
    return Item(it);
  }
  bool visit_str(const char* p, uint32_t n) { return Text(MsgKind::kStr, p, n); }
  bool visit_bin(const char* p, uint32_t n) { return Text(MsgKind::kBin, p, n); }
  bool visit_ext(const char*, uint32_t) { return Plain(MsgKind::kOther); }
  bool start_array(uint32_t n) { return Open(MsgKind::kArray, n); }
  bool end_array_item() { return Done(); }
  bool end_array() { return Close(); }
  bool start_map(uint32_t n) { return Open(MsgKind::kMap, n); }
  bool start_map_key() { return InKey(true); }
  bool end_map_key() { return InKey(false); }
  bool end_map_value() { return Done(); }
  bool end_map() { return Close(); }
  void parse_error(size_t, size_t) {}
  void insufficient_bytes(size_t, size_t) {}

 private:
  bool Plain(MsgKind k) { return Item(MsgItem{k}); }
  bool Text(MsgKind k, const char* p, uint32_t n) {
    MsgItem it{k};
    it.s = std::string_view(p, n);
    return Item(it);
  }
  // A false result from the root function or a frame stops the parse, and ReadMsgpack then reports
  // the error left in the reader's context.
  bool Item(const MsgItem& it) {
    if (skip_) return true;
    auto& frames = r_.frames();
    if (frames.empty()) return root_(it, dst_, r_);
    MsgFrame& f = *frames.back();
    return f.in_key ? f.Key(it, r_) : f.Value(it, r_);
  }
  bool Open(MsgKind k, uint32_t n) {
    if (skip_) {
      ++skip_;
      return true;
    }
    const size_t open = r_.frames().size();
    MsgItem it{k};
    it.n = n;
    if (!Item(it)) return false;
    // Whether the receiver wants the container shows in the number of frames: if Item opened none,
    // its whole content is skipped. Further containers inside only move the depth, so skipping [1,
    // [2]] takes skip_ through 1, 2, 1 and 0.
    if (r_.frames().size() == open) skip_ = 1;
    return true;
  }
  bool Close() {
    // The container that closes is either a skipped one or the innermost frame, never both.
    // Popping a skipped one from the frames would take away the frame around it.
    if (skip_) --skip_;
    else r_.frames().pop_back();
    return true;
  }
  bool InKey(bool in) {
    if (!skip_) r_.frames().back()->in_key = in;
    return true;
  }
  bool Done() {
    // Called when an entry is complete. A container in that entry has been closed by then, so the
    // last frame is again the one the entry belongs to.
    if (!skip_) r_.frames().back()->Done(r_);
    return true;
  }

  MsgRootFn root_;
  void* dst_;
  MsgReader& r_;
  uint64_t skip_ = 0;  // depth inside a list or table being skipped
};

}  // namespace

namespace {

// Finds the text at a path of map keys, building nothing.
class TextAt : public msgpack::null_visitor {
 public:
  // Keeps a reference to the path, which must outlive the parse.
  explicit TextAt(const std::vector<std::string_view>& path) : path_(path) {}
  const std::optional<std::string>& found() const { return found_; }

  bool visit_str(const char* p, uint32_t n) {
    if (!frames_.empty() && frames_.back().in_key) {
      frames_.back().key = std::string_view(p, n);
      return true;
    }
    // The text matches when as many containers are open as the path has keys and each of them lies
    // on it. For the path a, b and the message {a: {b: "x"}}, two frames are open at "x". An empty
    // path matches a message that is itself a text.
    if (frames_.size() == path_.size() && OnPath()) {
      found_.emplace(p, n);
      return false;  // nothing more to read
    }
    return true;
  }
  bool start_array(uint32_t) { return Push(false); }
  bool end_array() { return Pop(); }
  bool start_map(uint32_t) { return Push(true); }
  bool start_map_key() {
    frames_.back().in_key = true;
    // Without this, a value whose key is not a text would be judged by the key before it.
    frames_.back().key = {};
    return true;
  }
  bool end_map_key() {
    frames_.back().in_key = false;
    return true;
  }
  bool end_map() { return Pop(); }
  void parse_error(size_t, size_t) {}
  void insufficient_bytes(size_t, size_t) {}

 private:
  struct Frame {
    bool map;
    // Whether the container itself stands on the path. It is settled once on opening, so OnPath
    // need only look at the last frame.
    bool on_path;
    bool in_key = false;
    std::string_view key;
  };
  // Whether the value now read stands at the path's first frames_.size() keys.
  bool OnPath() const {
    if (frames_.empty()) return true;
    const Frame& f = frames_.back();
    // A list is never on the path, since the path has only map keys. The size test must stand
    // before the index, because more containers may be open than the path has steps.
    return f.map && f.on_path && frames_.size() <= path_.size() && f.key == path_[frames_.size() - 1];
  }
  bool Push(bool map) {
    // Too deep a message ends the search, and the text counts as not found.
    if (frames_.size() >= static_cast<size_t>(kMaxGenericDepth)) return false;
    frames_.push_back({map, map && OnPath(), false, {}});
    return true;
  }
  bool Pop() {
    frames_.pop_back();
    return true;
  }

  const std::vector<std::string_view>& path_;
  std::vector<Frame> frames_;
  std::optional<std::string> found_;
};

}  // namespace

// Charges n to the memory budget before the caller allocates. A refused charge leaves the budget
// as it was: from 100, Take(60) leaves 40 and then Take(50) fails. The budget must not be negative
// on entry, as the cast would turn it into a huge number. Setting beyond makes ReadMsgpack answer
// OutOfRange instead of Corruption.
bool MsgDecodeCtx::Take(uint64_t n) {
  if (n <= static_cast<uint64_t>(budget)) {
    budget -= static_cast<int64_t>(n);
    return true;
  }
  beyond = true;
  return Fail("the message would take more memory decoded than its size allows");
}

// Checks the whole message before root sees any of it, so the frames may rely on the counts in the
// headers. A failure in the second pass can leave dst partly filled.
Status ReadMsgpack(std::string_view data, const MsgLimits& limits, MsgRootFn root, void* dst, MsgReader& r) {
  if (data.empty()) return Status::Corruption("msgpack: empty message");
  const bool shaped = limits.shape || limits.max_values != kNoBound;
  // The result of the first parse is not used: the check has noted why it stopped, and off tells
  // how far it came.
  ShapeCheck check(limits.shape, shaped ? limits.max_values : kNoBound, shaped, data.size());
  size_t off = 0;
  try {
    (void)msgpack::parse(data.data(), data.size(), off, check);
  } catch (const std::exception& e) {
    return Status::Corruption(std::string("msgpack: ") + e.what());
  }
  // The order of these tests decides the answer. A broken limit comes before malformed bytes, and
  // only a message read whole can be judged for trailing bytes.
  if (!check.error().empty()) return Status::OutOfRange(check.error());
  if (!check.malformed().empty()) return Status::Corruption(check.malformed());
  if (off != data.size()) return Status::Corruption("msgpack: trailing bytes after the message");
  TypedRead read(root, dst, r);
  // The first pass has left off at the end of the message; the second must begin again at its
  // start.
  off = 0;
  try {
    // The texts are viewed in place: data outlives every use of them.
    if (msgpack::parse(data.data(), data.size(), off, read)) return Status::OK();
  } catch (const std::exception& e) {
    return Status::Corruption(std::string("msgpack: ") + e.what());
  }
  // The parse stopped but no frame gave a reason, so the caller still gets an error with a text.
  if (r.c.error.empty()) return Status::Corruption("msgpack: the message could not be read");
  return r.c.beyond ? Status::OutOfRange(r.c.error) : Status::Corruption(r.c.error);
}

}  // namespace record_detail

// Reads no further than the text, so damage behind it goes unnoticed. Data damaged before it gives
// NotFound like a missing key, and so does a value of another kind. When keys repeat, the first
// text at the path is taken. *out is written only on success.
Status MsgpackTextAt(std::string_view data, const std::vector<std::string_view>& path, std::string* out) {
  record_detail::TextAt at(path);
  size_t off = 0;
  try {
    (void)msgpack::parse(data.data(), data.size(), off, at);  // stops at the text when found
  } catch (const std::exception&) {
  }
  if (!at.found()) return Status::NotFound("msgpack: no text at the path");
  *out = *at.found();
  return Status::OK();
}

namespace record_detail {

// ---------------------------------------------------------------------------------------------

void JsonWriter::Int(int64_t v) {
  // The longest values of both integer types take 20 characters, sign included. to_chars adds no
  // closing zero, so the end comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}
void JsonWriter::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}
bool JsonWriter::Double(double v) {
  // JSON has no form for NaN or infinity. Nothing is written in that case, and the caller reports
  // the value through its context.
  if (!std::isfinite(v)) return false;
  AppendNumber(out_, v, false);
  return true;
}
bool JsonWriter::Float(float v) {
  if (!std::isfinite(v)) return false;
  AppendNumber(out_, v, true);
  return true;
}
void JsonWriter::Str(std::string_view v) { AppendQuoted(out_, v); }
void JsonWriter::Base64(const uint8_t* p, size_t n) {
  out_->push_back('"');
  const size_t old = out_->size();
  // The encoder writes four characters for every three bytes begun, plus a closing zero that needs
  // room too. The second resize cuts that zero off again. Four bytes of input need 8 + 1
  // characters, of which 8 stay.
  out_->resize(old + 4 * ((n + 2) / 3) + 1);
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out_->data() + old), p, static_cast<int>(n));
  out_->resize(old + static_cast<size_t>(len));
  out_->push_back('"');
}
// Returns -1 when all is written, else the index of the first number JSON cannot hold. The text is
// then left unfinished: for 1 and NaN it returns 1 and leaves [1.0, behind, so the caller must
// discard the output.
int64_t JsonWriter::Doubles(const double* p, size_t n) {
  out_->push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i) out_->push_back(',');
    if (!Double(p[i])) return static_cast<int64_t>(i);
  }
  out_->push_back(']');
  return -1;
}

JsonKind JsonNode::kind() const {
  switch (Js(j_)->type()) {
    case ordered_json::value_t::null: return JsonKind::kNull;
    case ordered_json::value_t::boolean: return JsonKind::kBool;
    case ordered_json::value_t::number_integer: return JsonKind::kInt;
    case ordered_json::value_t::number_unsigned: return JsonKind::kUint;
    case ordered_json::value_t::number_float: return JsonKind::kFloat;
    case ordered_json::value_t::string: return JsonKind::kStr;
    case ordered_json::value_t::array: return JsonKind::kArray;
    case ordered_json::value_t::object: return JsonKind::kObject;
    default: return JsonKind::kOther;
  }
}
// The library throws when a value is read as an unrelated type, so look at kind() before using
// these accessors. Between number types it converts silently: AsInt of 2.7 is 2.
bool JsonNode::AsBool() const { return Js(j_)->get<bool>(); }
int64_t JsonNode::AsInt() const { return Js(j_)->get<int64_t>(); }
uint64_t JsonNode::AsUint() const { return Js(j_)->get<uint64_t>(); }
double JsonNode::AsDouble() const { return Js(j_)->get<double>(); }
// The view points into the document, so it must not be used after the JsonDoc is gone.
std::string_view JsonNode::AsStr() const { return Js(j_)->get_ref<const std::string&>(); }
size_t JsonNode::Size() const { return Js(j_)->size(); }
JsonNode JsonNode::At(size_t i) const { return JsonNode(&(*Js(j_))[i]); }
std::string_view JsonNode::KeyAt(size_t i) const {
  // An ordered_json object is a vector of pairs in the order of the text, so entry i is reached by
  // adding to the iterator. The index is not tested and must be below Size().
  const auto& obj = Js(j_)->get_ref<const ordered_json::object_t&>();
  return (obj.begin() + static_cast<std::ptrdiff_t>(i))->first;
}
JsonNode JsonNode::ValueAt(size_t i) const {
  const auto& obj = Js(j_)->get_ref<const ordered_json::object_t&>();
  return JsonNode(&(obj.begin() + static_cast<std::ptrdiff_t>(i))->second);
}
std::string JsonNode::Describe() const {
  switch (kind()) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kInt:
    case JsonKind::kUint:
    case JsonKind::kFloat: return "number " + Js(j_)->dump();
    case JsonKind::kStr: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
    default: return "value";
  }
}

struct JsonDoc::Impl {
  ordered_json root;
};
JsonDoc::JsonDoc() : impl_(std::make_unique<Impl>()) {}
JsonDoc::~JsonDoc() = default;
Status JsonDoc::Parse(std::string_view text) {
  // Room for a generic value at its full depth inside the record's own structs.
  Status st = ParseJson(text, &impl_->root, kMaxGenericDepth + 64);
  // Whatever the parser's own code was, the caller sees Corruption, with the parser's message
  // behind a prefix.
  if (!st.ok()) return Status::Corruption("json: " + st.message());
  return Status::OK();
}
// The node only points at the root held here; the document must outlive it and every node taken
// from it.
JsonNode JsonDoc::Root() const { return JsonNode(&impl_->root); }

// Accepts padded standard base64 without line breaks or spaces. The text is tested first because
// EVP_DecodeBlock tolerates white space at the ends and does not say where a fault lies. An empty
// text gives empty output.
bool DecodeBase64(std::string_view text, Bytes* out, std::string* err) {
  auto valid = [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
  };
  const size_t n = text.size();
  size_t bad = n;
  // A length that is no multiple of four is blamed on the start of the incomplete group, so 6
  // characters report byte 4. The loop below is then skipped, as bad no longer equals n.
  if (n % 4 != 0) bad = n - n % 4;
  size_t pad = 0;
  for (size_t i = 0; i < n && bad == n; ++i) {
    char ch = text[i];
    if (valid(ch)) {
      // A letter after padding is an error: ab=c reports byte 3.
      if (pad) bad = i;
      continue;
    }
    // Padding may stand in the last two places only, so pad ends at 2 at most. A=== is refused at
    // byte 1.
    if (ch == '=' && i + 2 >= n && i >= n - 2 && n >= 4) {
      ++pad;
      continue;
    }
    bad = i;
  }
  if (bad != n) {
    *err = "illegal base64 data at input byte " + std::to_string(bad);
    return false;
  }
  out->assign(n / 4 * 3, 0);
  if (n) {
    int len = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(n));
    if (len < 0) {
      *err = "illegal base64 data at input byte 0";
      return false;
    }
    // The decoder counts padding as zero bytes, and pad takes them off. QQ== decodes to three
    // bytes, of which one stays, the letter A.
    out->resize(static_cast<size_t>(len) - pad);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

std::string Path::Dotted() const {
  std::string s;
  for (const auto& e : elems) {
    // List positions are left out, so element 3 of a, field b, reads a.b. An error inside a list
    // therefore names the field but not the element.
    if (e.is_index) continue;
    if (!s.empty()) s.push_back('.');
    s.append(e.name);
  }
  return s;
}

static std::string WithPath(std::string_view what, const Path& p) {
  std::string s(what);
  std::string d = p.Dotted();
  if (!d.empty()) s += " (field " + d + ")";
  return s;
}

// Keeps the first error, with the path as it stands at that moment, and returns false so that a
// caller can return the call itself. Errors raised later while the decode unwinds do not cover the
// cause.
bool MsgDecodeCtx::Fail(std::string_view what) {
  if (error.empty()) error = WithPath("msgpack: " + std::string(what), path);
  return false;
}
bool MsgDecodeCtx::FailIndex(std::string_view what, int64_t index) {
  path.PushIndex(static_cast<size_t>(index));
  Fail(what);
  // Restores the path, so the caller's own push and pop stay in balance.
  path.Pop();
  return false;
}

static std::string NonFiniteName(double v) {
  // The sign test comes after NaN, which compares false with everything and would otherwise be
  // named -Inf.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

bool JsonEncodeCtx::FailNumber(double v) {
  error = "json: unsupported value: " + NonFiniteName(v);
  // The path is copied as text now, because callers leave it unwound or change it after a failure.
  field = path.Dotted();
  return false;
}
bool JsonEncodeCtx::FailNumberAt(double v, int64_t index) {
  path.PushIndex(static_cast<size_t>(index));
  FailNumber(v);
  path.Pop();
  return false;
}

void LogJsonEncodeFailure(const JsonEncodeCtx& c) {
  LOG("ОШИБКА!!! Кодирование JSON: {}; поле {}", c.error, c.field.empty() ? "-" : c.field);
}

void JsonDecodeCtx::Mismatch(std::string expected_type, const JsonNode& found_node) {
  // In the reply mode a mismatch is passed over without a trace. The test stands here as well as
  // in the overload, so that no description of the node is built for nothing.
  if (failed || mode == JsonRead::kReply) return;
  Mismatch(std::move(expected_type), found_node.Describe());
}
void JsonDecodeCtx::Mismatch(std::string expected_type, std::string found_text) {
  if (failed || mode == JsonRead::kReply) return;
  failed = true;
  mismatch = true;
  field = path.Dotted();
  expected = std::move(expected_type);
  found = std::move(found_text);
  // Records the path in steps of two parts: a key is its name with -1, a list position is an empty
  // name with its index. Element 2 of a, field b, becomes (a, -1), ("", 2), (b, -1), the form in
  // which JsonGeneric takes its target.
  pointer.clear();
  for (const auto& e : path.elems)
    pointer.emplace_back(e.is_index ? std::string() : std::string(e.name), e.is_index ? static_cast<int64_t>(e.index) : -1);
  error = "json: cannot unmarshal " + found + " into field " + (field.empty() ? "-" : field) + " of type " + expected;
}
void JsonDecodeCtx::Other(std::string message) {
  if (failed || mode == JsonRead::kReply) return;
  // Unlike a mismatch, this leaves the mismatch flag and the expected and found texts alone, so
  // the two kinds of failure can be told apart.
  failed = true;
  error = std::move(message);
}

void PrintDouble(std::string* s, double v) { s->append(TextV(v)); }

// ---------------------------------------------------------------------------------------------
// The generic form of a decoded AnyValue.

namespace {

// Writes the tree depth first, with table entries in their stored order. Each header carries the
// size, so every element must write exactly one value; that is why an unknown type still writes
// nil.
void PackGeneric(MsgWriter& w, const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null: w.Nil(); break;
    case ordered_json::value_t::boolean: w.Bool(j.get<bool>()); break;
    case ordered_json::value_t::number_integer: w.Int(j.get<int64_t>()); break;
    case ordered_json::value_t::number_unsigned: w.Uint(j.get<uint64_t>()); break;
    case ordered_json::value_t::number_float: w.Double(j.get<double>()); break;
    case ordered_json::value_t::string: w.Str(j.get_ref<const std::string&>()); break;
    case ordered_json::value_t::binary: {
      const auto& b = j.get_binary();
      w.Bin(b.data(), b.size());
      break;
    }
    case ordered_json::value_t::array:
      w.Array(j.size());
      for (const auto& e : j) PackGeneric(w, e);
      break;
    case ordered_json::value_t::object:
      w.Map(j.size());
      for (const auto& [k, e] : j.items()) {
        w.Str(k);
        PackGeneric(w, e);
      }
      break;
    default: w.Nil();
  }
}

// Writes j; when target is set, *offset gets the end offset of the value at that path.
using Pointer = std::vector<std::pair<std::string, int64_t>>;

// c.path must equal the path of j on entry, since both the error's field and the target are judged
// by it. After a false return the text is incomplete and the path stays where the failure
// happened. *offset must start negative.
bool JsonGeneric(JsonWriter& w, const ordered_json& j, JsonEncodeCtx& c, const Pointer* target, int64_t* offset) {
  switch (j.type()) {
    case ordered_json::value_t::null: w.Null(); break;
    case ordered_json::value_t::boolean: w.Bool(j.get<bool>()); break;
    case ordered_json::value_t::number_integer: w.Int(j.get<int64_t>()); break;
    case ordered_json::value_t::number_unsigned: w.Uint(j.get<uint64_t>()); break;
    case ordered_json::value_t::number_float:
      if (!w.Double(j.get<double>())) return c.FailNumber(j.get<double>());
      break;
    case ordered_json::value_t::string: w.Str(j.get_ref<const std::string&>()); break;
    case ordered_json::value_t::binary: {
      // JSON has no binary type, so the bytes become a base64 string.
      const auto& b = j.get_binary();
      w.Base64(b.data(), b.size());
      break;
    }
    case ordered_json::value_t::array: {
      w.Raw('[');
      size_t i = 0;
      for (const auto& e : j) {
        if (i) w.Raw(',');
        c.path.PushIndex(i++);
        if (!JsonGeneric(w, e, c, target, offset)) return false;
        c.path.Pop();
      }
      w.Raw(']');
      break;
    }
    case ordered_json::value_t::object: {
      w.Raw('{');
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) w.Raw(',');
        first = false;
        w.Key(k);
        c.path.Push(k);
        if (!JsonGeneric(w, e, c, target, offset)) return false;
        c.path.Pop();
      }
      w.Raw('}');
      break;
    }
    default: w.Null();
  }
  // Runs after the value is written, so the size of the output is the offset just past it. For the
  // tree {"a":[1,20]} and the target a, element 1, the text so far is {"a":[1,20 and the offset is
  // 10. The test for a negative offset keeps the first match.
  if (target && *offset < 0 && c.path.elems.size() == target->size()) {
    bool same = true;
    for (size_t i = 0; i < target->size() && same; ++i) {
      const auto& a = c.path.elems[i];
      const auto& b = (*target)[i];
      // A negative second part marks a key step, so a key never matches a list position, even if
      // the key's name is a number.
      same = a.is_index ? b.second == static_cast<int64_t>(a.index) : (b.second < 0 && a.name == b.first);
    }
    if (same) *offset = static_cast<int64_t>(w.out()->size());
  }
  return true;
}

// Prints for people, not for parsing: texts go out without quotes or escapes, and entries are
// parted by spaces. A table with a = 1 and b = [2, 3] prints as map[a:1 b:[2 3]], and binary
// prints as decimal bytes in brackets.
void PrintGeneric(std::string* s, const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null: s->append("<nil>"); break;
    case ordered_json::value_t::boolean: s->append(j.get<bool>() ? "true" : "false"); break;
    case ordered_json::value_t::number_integer: s->append(std::to_string(j.get<int64_t>())); break;
    case ordered_json::value_t::number_unsigned: s->append(std::to_string(j.get<uint64_t>())); break;
    case ordered_json::value_t::number_float: PrintDouble(s, j.get<double>()); break;
    case ordered_json::value_t::string: s->append(j.get_ref<const std::string&>()); break;
    case ordered_json::value_t::binary: {
      s->push_back('[');
      bool first = true;
      for (uint8_t b : j.get_binary()) {
        if (!first) s->push_back(' ');
        first = false;
        s->append(std::to_string(b));
      }
      s->push_back(']');
      break;
    }
    case ordered_json::value_t::array: {
      s->push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) s->push_back(' ');
        first = false;
        PrintGeneric(s, e);
      }
      s->push_back(']');
      break;
    }
    case ordered_json::value_t::object: {
      s->append("map[");
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) s->push_back(' ');
        first = false;
        s->append(k);
        s->push_back(':');
        PrintGeneric(s, e);
      }
      s->push_back(']');
      break;
    }
    default: break;
  }
}

// An estimate built from fixed charges, not a measurement of the tree's memory. Two booleans in a
// list give 24 + 2 * (16 + 1) = 58.
int64_t SizeGeneric(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null: return 0;
    case ordered_json::value_t::boolean: return 1;
    case ordered_json::value_t::string: return 16 + static_cast<int64_t>(j.get_ref<const std::string&>().size());
    case ordered_json::value_t::binary: return 24 + static_cast<int64_t>(j.get_binary().size());
    case ordered_json::value_t::array: {
      int64_t s = 24;
      for (const auto& e : j) s += 16 + SizeGeneric(e);
      return s;
    }
    case ordered_json::value_t::object: {
      int64_t s = 8;
      for (const auto& [k, e] : j.items()) s += 16 + static_cast<int64_t>(k.size()) + 16 + SizeGeneric(e);
      // The charge per entry is cut to a whole number after multiplying by the count. For
      // {"a":"xy"} the sum is 8 + 16 + 1 + 16 + 18 = 59, and the extra 10 make 69.
      return s + static_cast<int64_t>(static_cast<double>(j.size()) * 10.79);
    }
    default: return 8;
  }
}

// Gives the generic tree the interface that AnyValue works through. Typed answers null for every
// type, since the tree holds no typed object, and Clone copies the whole tree, so the copies do
// not share it.
struct GenericHolder final : AnyHolder {
  explicit GenericHolder(ordered_json j) : value(std::move(j)) {}
  void Pack(MsgWriter& w) const override { PackGeneric(w, value); }
  bool Json(JsonWriter& w, JsonEncodeCtx& c) const override { return JsonGeneric(w, value, c, nullptr, nullptr); }
  void Print(std::string* s) const override { PrintGeneric(s, value); }
  int64_t Size() const override { return SizeGeneric(value); }
  std::shared_ptr<const AnyHolder> Clone() const override { return std::make_shared<GenericHolder>(value); }
  const void* Typed(const std::type_info&) const override { return nullptr; }
  ordered_json value;
};

bool FillGeneric(ordered_json* out, const MsgItem& n, int depth, bool as_json, MsgReader& r);

// The entries of a list or table inside a decoded AnyValue, filled in place.
class GenericFrame final : public MsgFrame {
 public:
  // out points into the parent's container and must not move while this frame is open. It does
  // not: a list has its full length before its frame opens, and a table gets its next key only
  // after the frame of the current value has closed.
  GenericFrame(ordered_json* out, int depth, bool as_json) : out_(out), depth_(depth), as_json_(as_json) {}
  bool Key(const MsgItem& k, MsgReader& r) override {
    switch (k.kind()) {
      case MsgKind::kStr:
      case MsgKind::kBin:
        if (as_json_) key_ = JsonTextOfStr(k.AsStr());
        else key_.assign(k.AsStr());
        return true;
      // Integer keys become decimal text, so the key 1 and the key "1" of one table fall on the
      // same entry.
      case MsgKind::kPosInt: key_ = std::to_string(k.AsUint()); return true;
      case MsgKind::kNegInt: key_ = std::to_string(k.AsInt()); return true;
      default: return r.c.Fail("table key is not a text");
    }
  }
  bool Value(const MsgItem& n, MsgReader& r) override {
    // A later entry of the same key replaces the value in the first one's place.
    ordered_json* e = out_->is_array() ? &(*out_)[i_] : &(*out_)[key_];
    return FillGeneric(e, n, depth_ + 1, as_json_, r);
  }
  // The index moves on only when the element is complete. Tables go by key_ and make no use of it.
  void Done(MsgReader&) override { ++i_; }

 private:
  ordered_json* out_;
  int depth_;
  bool as_json_;
  size_t i_ = 0;
  std::string key_;
};

// Stores a plain value at once. For a list or table it stores an empty container and opens a
// frame, whose Value comes back here for each entry with depth one higher; the nesting thus lives
// in the reader's frames and not on the call stack.
bool FillGeneric(ordered_json* out, const MsgItem& n, int depth, bool as_json, MsgReader& r) {
  if (depth > kMaxGenericDepth) return r.c.Fail("value nested too deeply");
  switch (n.kind()) {
    case MsgKind::kNil: *out = nullptr; return true;
    case MsgKind::kBool: *out = n.AsBool(); return true;
    case MsgKind::kPosInt: *out = n.AsUint(); return true;
    case MsgKind::kNegInt: *out = n.AsInt(); return true;
    case MsgKind::kFloat: *out = n.AsDouble(); return true;
    case MsgKind::kStr:
      *out = as_json ? JsonTextOfStr(n.AsStr()) : std::string(n.AsStr());
      return true;
    case MsgKind::kBin: {
      if (as_json) {
        *out = JsonTextOfBin(n.AsStr());
        return true;
      }
      const auto* p = reinterpret_cast<const uint8_t*>(n.AsStr().data());
      *out = ordered_json::binary(std::vector<uint8_t>(p, p + n.AsStr().size()));
      return true;
    }
    case MsgKind::kArray:
      *out = ordered_json::array();
      // Sized once, so the elements keep their addresses while frames point at them. ReadMsgpack's
      // first pass has already refused a count that the bytes of the message could not hold.
      out->get_ref<ordered_json::array_t&>().resize(n.Size());
      r.Open(std::make_unique<GenericFrame>(out, depth, as_json));
      return true;
    case MsgKind::kMap:
      *out = ordered_json::object();
      r.Open(std::make_unique<GenericFrame>(out, depth, as_json));
      return true;
    default: return r.c.Fail("unsupported extension value");
  }
}

}  // namespace

namespace {
// For a list or table this returns while *out is still empty inside; the entries arrive through
// the frames it opened. *out must therefore keep its holder until the read ends, and a failed read
// may leave it partly filled. Nil gives an AnyValue without a holder.
bool ReadAnyImpl(const MsgItem& n, AnyValue* out, bool as_json, MsgReader& r) {
  if (n.kind() == MsgKind::kNil) {
    out->reset();
    return true;
  }
  // Held from the start and filled in place as its entries arrive.
  auto h = std::make_shared<GenericHolder>(ordered_json());
  ordered_json* value = &h->value;
  *out = AnyValue::FromHolder(std::move(h));
  return FillGeneric(value, n, 0, as_json, r);
}
}  // namespace

bool ReadAny(const MsgItem& n, AnyValue* out, MsgReader& r) { return ReadAnyImpl(n, out, false, r); }
bool ReadAnyAsJson(const MsgItem& n, AnyValue* out, MsgReader& r) { return ReadAnyImpl(n, out, true, r); }

namespace {
// left is the number of container levels still allowed: with 1, [1] passes and [[1]] does not. The
// recursion goes no deeper than left, however deep the tree is.
bool JsonDepthWithin(const ordered_json& j, int left) {
  if (!j.is_structured()) return true;
  if (left == 0) return false;
  for (const auto& e : j)
    if (!JsonDepthWithin(e, left - 1)) return false;
  return true;
}
}  // namespace

AnyValue AnyFromJson(JsonNode n, JsonDecodeCtx& c) {
  const auto* j = Js(n.raw());
  if (j->is_null()) return AnyValue();
  // Tested before the copy, because copying and later encoding recurse through the tree. In the
  // reply mode the context records no error, and the caller gets just an empty value.
  if (!JsonDepthWithin(*j, kMaxGenericDepth)) {
    c.Other("json: value nested too deeply");
    return AnyValue();
  }
  return AnyValue::FromHolder(std::make_shared<GenericHolder>(*j));
}

// Encodes the whole value again to learn the offset. It gives -1 when v holds no generic tree or
// the target is not in it. The result of the encoding is ignored, since a failure behind the
// target does not change an offset already found.
int64_t GenericJsonOffset(const AnyValue& v, const Pointer& target) {
  const auto* h = dynamic_cast<const GenericHolder*>(v.holder());
  if (!h) return -1;
  std::string text;
  JsonWriter w(&text);
  JsonEncodeCtx c;
  int64_t offset = -1;
  JsonGeneric(w, h->value, c, &target, &offset);
  return offset;
}

bool IsGenericMap(const AnyValue& v) {
  const auto* h = dynamic_cast<const GenericHolder*>(v.holder());
  return h && h->value.is_object();
}

// ---------------------------------------------------------------------------------------------
// The analysis of a refused message, read without its generic value or JSON text.

std::string JsonTextOfStr(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  std::string out;
  size_t i = 0;
  // Looks for the first invalid byte. A text that is valid throughout is returned as a plain copy,
  // and otherwise the valid beginning is copied in one piece.
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return std::string(s);
  out.reserve(n + 8);
  out.append(s.data(), i);
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      // These are the three bytes of U+FFFD itself, one replacement for each invalid byte.
      // AppendQuoted, given the raw text, writes the six-character escape instead, so the two
      // differ in length.
      out.append("\xef\xbf\xbd");
      ++i;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

std::string JsonTextOfBin(std::string_view b) {
  std::string quoted;
  JsonWriter(&quoted).Base64(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  // Base64 puts the text in quotes, which are cut off here.
  return quoted.substr(1, quoted.size() - 2);
}

std::string JsonTextOfKey(const MsgItem& k) {
  switch (k.kind()) {
    case MsgKind::kStr:
    case MsgKind::kBin: return JsonTextOfStr(k.AsStr());
    case MsgKind::kPosInt: return std::to_string(k.AsUint());
    case MsgKind::kNegInt: return std::to_string(k.AsInt());
    // Kinds that cannot be a table key give an empty text.
    default: return {};
  }
}

// Uses the words of JsonNode::Describe, so a value is described alike from either format. Binary
// counts as a string because base64 text is what it becomes in JSON.
std::string DescribeAsJson(const MsgItem& n) {
  switch (n.kind()) {
    case MsgKind::kNil: return "null";
    case MsgKind::kBool: return "bool";
    case MsgKind::kPosInt: return "number " + ordered_json(n.AsUint()).dump();
    case MsgKind::kNegInt: return "number " + ordered_json(n.AsInt()).dump();
    case MsgKind::kFloat: return "number " + ordered_json(n.AsDouble()).dump();
    case MsgKind::kStr:
    case MsgKind::kBin: return "string";
    case MsgKind::kArray: return "array";
    case MsgKind::kMap: return "object";
    default: return "value";
  }
}

namespace {

struct ScanState {
  GenericScan* out;
  bool root_map = false;
  // The next map's number. MergeKeys numbers maps in the same order of opening, and the two must
  // agree for repeated_maps to point at the right ones.
  uint32_t maps = 0;  // opened so far
};

bool ScanValue(const MsgItem& n, int depth, ScanState& s, MsgReader& r);

// The entries of a list or table as the generic decode would take them; a table's keys, as
// their JSON texts, are kept hashed until it closes, to find two alike.
class ScanFrame final : public MsgFrame {
 public:
  // For a list the number and the key count are 0; it never receives a key, so it is never
  // reported.
  ScanFrame(ScanState* s, int depth, size_t keys, uint32_t map) : s_(s), depth_(depth), map_(map) {
    keys_.reserve(keys);
  }
  ~ScanFrame() override {
    // Sorting brings equal hashes together, so one pass over neighbours finds a repeat. Tables
    // inside close before the one around them, which is why the numbers are not collected in order
    // and ScanGeneric sorts them. Two different keys with one hash would also be reported, but
    // MergeKeys compares the keys themselves and then keeps both.
    std::sort(keys_.begin(), keys_.end());
    if (std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end()) return;
    s_->out->repeated = true;
    s_->out->repeated_maps.push_back(map_);
  }
  bool Key(const MsgItem& k, MsgReader& r) override {
    const std::hash<std::string_view> hash;
    switch (k.kind()) {
      case MsgKind::kStr:
      case MsgKind::kBin: {
        // Compared as JSON text, so keys that differ only in invalid bytes count as equal: the
        // single bytes FE and FF both become U+FFFD.
        const std::string text = JsonTextOfStr(k.AsStr());
        keys_.push_back(hash(text));
        return true;
      }
      case MsgKind::kPosInt:
      case MsgKind::kNegInt: keys_.push_back(hash(JsonTextOfKey(k))); return true;
      default: return r.c.Fail("table key is not a text");
    }
  }
  bool Value(const MsgItem& n, MsgReader& r) override { return ScanValue(n, depth_ + 1, *s_, r); }
  void Done(MsgReader&) override {}

 private:
  ScanState* s_;
  int depth_;
  uint32_t map_;
  std::vector<uint64_t> keys_;
};

// Refuses the same depth, key kinds and extension values as FillGeneric, so a message that passes
// here could also be decoded to a tree. Of several non-finite numbers only the first is kept.
bool ScanValue(const MsgItem& n, int depth, ScanState& s, MsgReader& r) {
  if (depth > kMaxGenericDepth) return r.c.Fail("value nested too deeply");
  switch (n.kind()) {
    case MsgKind::kFloat:
      if (!std::isfinite(n.AsDouble()) && !s.out->non_finite) {
        s.out->non_finite = true;
        s.out->first_non_finite = n.AsDouble();
      }
      return true;
    case MsgKind::kArray: r.Open(std::make_unique<ScanFrame>(&s, depth, 0, 0)); return true;
    case MsgKind::kMap: r.Open(std::make_unique<ScanFrame>(&s, depth, n.Size(), s.maps++)); return true;
    case MsgKind::kOther: return r.c.Fail("unsupported extension value");
    default: return true;
  }
}

// The root function for ReadMsgpack; dst must be the ScanState that ScanGeneric passes along.
bool ScanRoot(const MsgItem& n, void* dst, MsgReader& r) {
  auto* s = static_cast<ScanState*>(dst);
  s->root_map = n.kind() == MsgKind::kMap;
  return ScanValue(n, 0, *s, r);
}

// Walks a message as JsonGeneric writes its generic value, counting the text's bytes, and stops
// at the end of the value at the target path.
class JsonOffsetAt : public msgpack::null_visitor {
 public:
  // Every text JsonGeneric would write is counted in len_ instead, so no tree or text is built.
  // Entries are counted as they stand, repeated ones too, so the count fits the generic value's
  // text only when no table repeats a key.
  explicit JsonOffsetAt(const Pointer& target) : target_(target) {}
  int64_t found() const { return found_; }

  bool visit_nil() { return Scalar(4); }
  bool visit_boolean(bool v) { return Scalar(v ? 4 : 5); }
  bool visit_positive_integer(uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    // An integer key is written as a quoted text, so it is counted by Key with quotes and colon
    // and not as a number.
    if (InKey()) return Key(std::string(buf, res.ptr));
    return Scalar(static_cast<size_t>(res.ptr - buf));
  }
  bool visit_negative_integer(int64_t v) {
    if (v >= 0) return visit_positive_integer(static_cast<uint64_t>(v));
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    if (InKey()) return Key(std::string(buf, res.ptr));
    return Scalar(static_cast<size_t>(res.ptr - buf));
  }
  bool visit_float32(float v) { return visit_float64(v); }
  bool visit_float64(double v) {
    std::string text;
    AppendNumber(&text, v, false);
    return Scalar(text.size());
  }
  bool visit_str(const char* p, uint32_t n) { return Text(std::string_view(p, n)); }
  bool visit_bin(const char* p, uint32_t n) {
    if (InKey()) return Key(std::string(p, n));
    // Two quotes and four characters for every three bytes begun: 4 bytes of binary count as 2 + 8
    // = 10.
    return Scalar(2 + 4 * ((static_cast<size_t>(n) + 2) / 3));
  }
  bool start_array(uint32_t) { return Open(false); }
  bool start_array_item() {
    // The comma belongs before every entry but the first; start_map_key does the same for tables.
    if (frames_.back().count) ++len_;
    return true;
  }
  bool end_array_item() {
    // Raised only at the end of an item, so while one is being read count is its index, which
    // OnPath compares with the target's step.
    ++frames_.back().count;
    return true;
  }
  bool end_array() { return Close(); }
  bool start_map(uint32_t) { return Open(true); }
  bool start_map_key() {
    Frame& f = frames_.back();
    if (f.count) ++len_;
    f.in_key = true;
    return true;
  }
  bool end_map_key() {
    frames_.back().in_key = false;
    return true;
  }
  bool end_map_value() {
    ++frames_.back().count;
    return true;
  }
  bool end_map() { return Close(); }
  void parse_error(size_t, size_t) {}
  void insufficient_bytes(size_t, size_t) {}

 private:
  struct Frame {
    bool map;
    bool on_path;  // the path to this list or table is the target's beginning
    bool in_key = false;
    uint64_t count = 0;  // entries read whole
    std::string key;     // of the entry being read, as the generic value keys it
  };

  bool InKey() const { return !frames_.empty() && frames_.back().in_key; }
  // Whether the value being read stands where target's first frames_.size() steps lead.
  bool OnPath() const {
    const size_t d = frames_.size();
    if (d == 0) return true;
    // The last frame answers for all the steps before it through on_path, so only the newest step
    // is compared: by name in a table, by position in a list.
    const Frame& f = frames_.back();
    if (!f.on_path || d > target_.size()) return false;
    const auto& step = target_[d - 1];
    return f.map ? step.second < 0 && step.first == f.key : step.second == static_cast<int64_t>(f.count);
  }
  bool Key(std::string text) {
    CountingSink quoted;
    AppendQuoted(&quoted, text);
    // The quoted key and the colon after it.
    len_ += static_cast<int64_t>(quoted.n) + 1;
    frames_.back().key = std::move(text);
    return true;
  }
  bool Text(std::string_view s) {
    if (InKey()) return Key(std::string(s));
    CountingSink quoted;
    AppendQuoted(&quoted, s);
    return Scalar(quoted.n);
  }
  bool Scalar(size_t n) {
    len_ += static_cast<int64_t>(n);
    return End();
  }
  bool Open(bool map) {
    // OnPath is worked out before the push, so it speaks of the new container's own place and not
    // of its first entry.
    frames_.push_back({map, OnPath()});
    ++len_;
    return true;
  }
  bool Close() {
    // Popped before End, so that the end is judged at the container's own place. The added byte is
    // the closing bracket.
    frames_.pop_back();
    ++len_;
    return End();
  }
  // The value just read ends here; false (stop) when it is the target.
  bool End() {
    // With the target b in {"a":true,"b":"x"}, len_ is 9 after true, 14 after the second key and
    // its colon, and 17 after "x", where the walk stops. An empty target is met at the end of the
    // whole message.
    if (frames_.size() != target_.size() || !OnPath()) return true;
    found_ = len_;
    return false;
  }

  const Pointer& target_;
  std::vector<Frame> frames_;
  int64_t len_ = 0;
  int64_t found_ = -1;
};

}  // namespace

// Walks the message through the same two passes as a real decode but keeps only key hashes and
// findings. The outcome is in g.st, and a message whose root is not a map is reported there too.
GenericScan ScanGeneric(std::string_view data) {
  GenericScan g;
  ScanState s{&g};
  MsgReader r;
  Status st = ReadMsgpack(data, MsgLimits{}, &ScanRoot, &s, r);
  if (!st.ok()) g.st = st;
  else if (!s.root_map) g.st = Status::Corruption("msgpack: the message is not a map");
  // MergeKeys looks the numbers up with a binary search, which needs them in order.
  std::sort(g.repeated_maps.begin(), g.repeated_maps.end());
  return g;
}

namespace {

// Writes a message again, every key as its text; a map with a repeated key is written aside
// entry by entry and then merged into its parent: one entry per key, where it first stood,
// with its last value.
class MergeKeys : public msgpack::null_visitor {
 public:
  // repeated must be sorted and must come from a scan of the same message. It and out are held by
  // reference and pointer and have to outlive the parse.
  MergeKeys(const std::vector<uint32_t>& repeated, bool as_json, std::string* out)
      : repeated_(repeated), as_json_(as_json), out_(out) {}

  bool visit_nil() { return Put([](auto& pk) { pk.pack_nil(); }); }
  bool visit_boolean(bool v) { return Put([&](auto& pk) { v ? pk.pack_true() : pk.pack_false(); }); }
  bool visit_positive_integer(uint64_t v) {
    if (InKey()) return Key(std::to_string(v));
    return Put([&](auto& pk) { pk.pack_uint64(v); });
  }
  bool visit_negative_integer(int64_t v) {
    if (v >= 0) return visit_positive_integer(static_cast<uint64_t>(v));
    if (InKey()) return Key(std::to_string(v));
    return Put([&](auto& pk) { pk.pack_int64(v); });
  }
  bool visit_float32(float v) { return visit_float64(v); }
  bool visit_float64(double v) {
    // As 0xcb always: the library's packer writes a whole float as an integer.
    char buf[9];
    StoreDouble(buf, v);
    Out()->append(buf, 9);
    return true;
  }
  bool visit_str(const char* p, uint32_t n) {
    // as_json changes keys only; text and binary values are copied as they are.
    if (InKey()) return Key(as_json_ ? JsonTextOfStr(std::string_view(p, n)) : std::string(p, n));
    return Put([&](auto& pk) {
      pk.pack_str(n);
      pk.pack_str_body(p, n);
    });
  }
  bool visit_bin(const char* p, uint32_t n) {
    if (InKey()) return Key(as_json_ ? JsonTextOfStr(std::string_view(p, n)) : std::string(p, n));
    return Put([&](auto& pk) {
      pk.pack_bin(n);
      pk.pack_bin_body(p, n);
    });
  }
  bool start_array(uint32_t n) {
    // Every open container has an entry, lists as well, so that end_array and end_map each take
    // off their own.
    opened_.push_back(false);
    return Put([&](auto& pk) { pk.pack_array(n); });
  }
  bool end_array() {
    opened_.pop_back();
    return true;
  }
  // A map with repeated keys gets no header yet, because the number of entries left is known only
  // when it closes. Its entries go to a buffer of their own, with their offsets noted.
  bool start_map(uint32_t n) {
    const uint32_t map = maps_++;
    const bool aside = std::binary_search(repeated_.begin(), repeated_.end(), map);
    opened_.push_back(aside);
    if (aside) {
      aside_.emplace_back();
      return true;
    }
    return Put([&](auto& pk) { pk.pack_map(n); });
  }
  bool start_map_key() {
    in_key_ = true;
    // An entry's three offsets are filled in as its parts begin and end: the key here, the value
    // when the key ends, the end when the value does. They have 32 bits, so one map's bytes must
    // stay below 4 GiB.
    if (opened_.back()) aside_.back().entries.push_back({static_cast<uint32_t>(aside_.back().buf.size()), 0, 0});
    return true;
  }
  bool end_map_key() {
    in_key_ = false;
    if (opened_.back()) aside_.back().entries.back().value = static_cast<uint32_t>(aside_.back().buf.size());
    return true;
  }
  bool end_map_value() {
    if (opened_.back()) aside_.back().entries.back().end = static_cast<uint32_t>(aside_.back().buf.size());
    return true;
  }
  bool end_map() {
    const bool aside = opened_.back();
    opened_.pop_back();
    if (!aside) return true;
    // Taken off the stack before Out() is asked, so the merged map lands in the buffer around it:
    // that of an enclosing map written aside, or the final output.
    Aside a = std::move(aside_.back());
    aside_.pop_back();
    std::string* out = Out();
    const std::string_view buf = a.buf;
    // Compares packed bytes. Every key was packed as a text by the same method, so equal texts
    // have equal bytes.
    auto key = [&](const Entry& e) { return buf.substr(e.key, e.value - e.key); };
    // Entries by key, in order within a key: the first one's place, the last one's value.
    std::vector<uint32_t> order(a.entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable, as it leaves entries with the same key in message order, and so the
    // first and the last of each group are the ones sought. For a=1, b=2, a=3 the order is 0, 2,
    // 1.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return key(a.entries[x]) < key(a.entries[y]); });
    std::vector<uint32_t> last(a.entries.size(), UINT32_MAX);  // first entry of a key -> its last
    for (size_t i = 0; i < order.size();) {
      size_t j = i;
      while (j + 1 < order.size() && key(a.entries[order[j + 1]]) == key(a.entries[order[i]])) ++j;
      // In that example last becomes 2, 1 and none, so two entries are kept and the result is a=3,
      // b=2.
      last[order[i]] = order[j];
      i = j + 1;
    }
    // Frees the index before the output grows, as a map may have very many entries.
    order.clear();
    order.shrink_to_fit();
    uint32_t kept = 0;
    for (uint32_t l : last) kept += l != UINT32_MAX;
    StringSink sink{out};
    msgpack::packer<StringSink>(sink).pack_map(kept);
    for (uint32_t i = 0; i < a.entries.size(); ++i) {
      if (last[i] == UINT32_MAX) continue;
      const Entry& first = a.entries[i];
      const Entry& value = a.entries[last[i]];
      // The key comes from the first entry and the value from the last, each copied with its
      // packed header.
      out->append(buf.substr(first.key, first.value - first.key));
      out->append(buf.substr(value.value, value.end - value.value));
    }
    return true;
  }
  void parse_error(size_t, size_t) {}
  void insufficient_bytes(size_t, size_t) {}

 private:
  struct Entry {
    uint32_t key, value, end;  // offsets in the map's own bytes
  };
  struct Aside {
    std::string buf;
    std::vector<Entry> entries;
  };

  bool InKey() const { return in_key_; }
  // Everything is written through here, so containers nested in a map written aside land in its
  // buffer without knowing it.
  std::string* Out() { return aside_.empty() ? out_ : &aside_.back().buf; }
  template <class F>
  bool Put(F&& f) {
    StringSink sink{Out()};
    msgpack::packer<StringSink> pk(sink);
    f(pk);
    return true;
  }
  bool Key(const std::string& text) {
    return Put([&](auto& pk) {
      pk.pack_str(static_cast<uint32_t>(text.size()));
      pk.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
    });
  }

  const std::vector<uint32_t>& repeated_;
  bool as_json_;
  std::string* out_;
  uint32_t maps_ = 0;
  // One flag is enough, because a message the scan accepted has no list or table as a key.
  bool in_key_ = false;
  std::vector<bool> opened_;  // of each open list or table: a map written aside
  std::vector<Aside> aside_;
};

}  // namespace

// Integer and binary keys come out as texts, and floats in the 9-byte form. The scan must have
// accepted this same data: a parse that stops early is not reported here and would leave the
// output short.
std::string MergeRepeatedKeys(std::string_view data, const GenericScan& scan, bool as_json) {
  std::string out;
  out.reserve(data.size());
  MergeKeys merge(scan.repeated_maps, as_json, &out);
  size_t off = 0;
  try {
    (void)msgpack::parse(data.data(), data.size(), off, merge);
  } catch (const std::exception&) {
  }
  return out;
}

// Gives the offset just past the target's value in the JSON text, or -1 when the target is not
// there or the data breaks off before it. Damage behind the target is never reached.
int64_t MsgJsonOffset(std::string_view data, const Pointer& target) {
  JsonOffsetAt at(target);
  size_t off = 0;
  try {
    (void)msgpack::parse(data.data(), data.size(), off, at);  // stops at the target's end
  } catch (const std::exception&) {
  }
  return at.found();
}

}  // namespace record_detail

}  // namespace zentrova
