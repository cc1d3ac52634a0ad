/*
 * Reads MessagePack frames in place, one value header at a time, without building a tree. Reader
 * moves a cursor through the bytes and hands back texts as views into the frame, so they last only
 * as long as its bytes. ScanGUIEnvelope follows nesting with a stack of counters instead of
 * recursion, while ScanChartBlock accepts one flat map of a narrow shape. Both write *out only
 * after the whole frame has passed, so a refused frame leaves it unchanged.
 */
#include "app/WebApplicationEnvelope.h"

#include <array>
#include <cstring>

namespace zentrova {

namespace {

enum class Kind { kNil, kScalar, kText, kArray, kMap };

struct Header {
  Kind kind = Kind::kNil;
  uint64_t count = 0;        // array elements or map pairs
  std::string_view text;     // str or bin payload
};

class Reader {
 public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), end_(p_ + data.size()) {}

  bool AtEnd() const { return p_ == end_; }

  // Reads one 64-bit float (code 0xcb); false, reading nothing, for any other value.
  bool NextFloat64(double* v) {
    // Nine bytes are the code and eight of payload; testing the length first keeps *p_ from being
    // read at the end.
    if (Left() < 9 || *p_ != 0xcb) return false;
    uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = (bits << 8) | p_[i];
    std::memcpy(v, &bits, sizeof bits);
    p_ += 9;
    return true;
  }

  // Reads one value's header (and a scalar's or text's payload). False with *error set.
  bool Next(Header* h, const char** error) {
    if (p_ == end_) return Fail(error, "insufficient bytes");
    const uint8_t c = *p_++;
    h->text = {};
    h->count = 0;
    // The ranges are tested in rising order, so each test relies on the ones before it. A small
    // integer is its own code byte and has no payload left to skip.
    if (c <= 0x7f || c >= 0xe0) return Scalar(h, 0, error);
    if (c <= 0x8f) return Container(h, Kind::kMap, c & 0x0f);
    if (c <= 0x9f) return Container(h, Kind::kArray, c & 0x0f);
    // The low five bits are the length: 0xa4 announces a text of 4 bytes.
    if (c <= 0xbf) return Text(h, c & 0x1f, error);
    uint64_t n = 0;
    switch (c) {
      case 0xc0: h->kind = Kind::kNil; return true;
      case 0xc1: return Fail(error, "parse error");
      case 0xc2: case 0xc3: return Scalar(h, 0, error);
      case 0xc4: return Uint(1, &n, error) && Text(h, n, error);
      case 0xc5: return Uint(2, &n, error) && Text(h, n, error);
      case 0xc6: return Uint(4, &n, error) && Text(h, n, error);
      // The stored length leaves out the extension's type byte, hence n + 1; 64 bits keep that
      // from wrapping at the largest 32-bit length.
      case 0xc7: return Uint(1, &n, error) && Scalar(h, n + 1, error);
      case 0xc8: return Uint(2, &n, error) && Scalar(h, n + 1, error);
      case 0xc9: return Uint(4, &n, error) && Scalar(h, n + 1, error);
      case 0xca: return Scalar(h, 4, error);
      case 0xcb: return Scalar(h, 8, error);
      case 0xcc: case 0xd0: return Scalar(h, 1, error);
      case 0xcd: case 0xd1: return Scalar(h, 2, error);
      case 0xce: case 0xd2: return Scalar(h, 4, error);
      case 0xcf: case 0xd3: return Scalar(h, 8, error);
      case 0xd4: return Scalar(h, 2, error);
      case 0xd5: return Scalar(h, 3, error);
      case 0xd6: return Scalar(h, 5, error);
      case 0xd7: return Scalar(h, 9, error);
      case 0xd8: return Scalar(h, 17, error);
      case 0xd9: return Uint(1, &n, error) && Text(h, n, error);
      case 0xda: return Uint(2, &n, error) && Text(h, n, error);
      case 0xdb: return Uint(4, &n, error) && Text(h, n, error);
      case 0xdc: return Uint(2, &n, error) && Container(h, Kind::kArray, n);
      case 0xdd: return Uint(4, &n, error) && Container(h, Kind::kArray, n);
      case 0xde: return Uint(2, &n, error) && Container(h, Kind::kMap, n);
      default: return Uint(4, &n, error) && Container(h, Kind::kMap, n);  // 0xdf
    }
  }

 private:
  static bool Fail(const char** error, const char* what) {
    *error = what;
    return false;
  }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  bool Uint(size_t width, uint64_t* n, const char** error) {
    if (Left() < width) return Fail(error, "insufficient bytes");
    *n = 0;
    for (size_t i = 0; i < width; ++i) *n = (*n << 8) | *p_++;
    return true;
  }
  bool Scalar(Header* h, uint64_t payload, const char** error) {
    // Comparing with what is left, before moving, keeps p_ from passing end_ whatever length the
    // frame claims.
    if (Left() < payload) return Fail(error, "insufficient bytes");
    p_ += payload;
    h->kind = Kind::kScalar;
    return true;
  }
  bool Text(Header* h, uint64_t len, const char** error) {
    if (Left() < len) return Fail(error, "insufficient bytes");
    h->text = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    h->kind = Kind::kText;
    return true;
  }
  // Consumes none of the elements: the caller has to read count values, or twice that for a map,
  // through further calls.
  static bool Container(Header* h, Kind kind, uint64_t count) {
    h->kind = kind;
    h->count = count;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

Status Corrupt(std::string_view what) { return Status::Corruption("msgpack: " + std::string(what)); }

}  // namespace

Status ScanGUIEnvelope(std::string_view frame, GUIFrameEnvelope* out) {
  if (frame.empty()) return Corrupt("empty message");
  Reader r(frame);
  const char* error = "";
  // left[d]: values still to read in the container open at depth d (maps count keys and values).
  // Every value takes at least one byte, so no count can outrun the input unnoticed.
  std::array<uint64_t, kMaxEnvelopeDepth + 1> left{};
  int depth = 0;
  // Depth 0 stands for a container holding just the root, which is why the array has one slot more
  // than the depth limit.
  left[0] = 1;
  uint64_t values = 0;
  uint64_t root_pairs = 0;  // the root map's size, for telling keys from values at depth 1
  bool next_is_type = false;
  std::string type;

  while (true) {
    while (depth > 0 && left[depth] == 0) --depth;
    if (left[depth] == 0) break;  // depth 0: the root is read
    // Taken before the decrement below: a root of 2 pairs starts with left[1] = 4, giving 0, 1, 2,
    // 3 in turn, where even means key and odd means value.
    const uint64_t index_at_root = depth == 1 ? 2 * root_pairs - left[1] : 0;
    --left[depth];
    Header h;
    if (!r.Next(&h, &error)) return Corrupt(error);
    ++values;

    if (depth == 0 && h.kind != Kind::kMap && h.kind != Kind::kNil)
      return Corrupt("wrong kind of value for envelope");
    if (depth == 1) {
      if (index_at_root % 2 == 0) {
        // Set afresh at each root key, so a repeated "Type" replaces the earlier one; a container
        // used as a key does not match.
        next_is_type = h.kind == Kind::kText && h.text == "Type";
      } else if (next_is_type) {
        if (h.kind == Kind::kText)
          type.assign(h.text);
        else if (h.kind == Kind::kNil)
          type.clear();
        else
          return Corrupt("Type: wrong kind of value for string");
        next_is_type = false;
      }
    }
    if (h.kind == Kind::kArray || h.kind == Kind::kMap) {
      // Refusing before ++depth keeps the index inside left; an empty container beyond the limit
      // is refused too.
      if (depth == kMaxEnvelopeDepth) return Corrupt("depth size overflow");
      const uint64_t n = h.kind == Kind::kMap ? 2 * h.count : h.count;  // h.count < 2^32
      if (depth == 0) root_pairs = h.count;
      left[++depth] = n;
    }
  }
  if (!r.AtEnd()) return Corrupt("trailing bytes after the message");
  out->Type = std::move(type);
  out->values = values;
  return Status::OK();
}

bool ScanChartBlock(std::string_view frame, ChartBlockSpan* out) {
  Reader r(frame);
  const char* error = "";
  Header h;
  if (!r.Next(&h, &error) || h.kind != Kind::kMap) return false;
  std::string_view type, name1, name2, name3, info, yunit;
  uint64_t points = 0;
  double first = 0, last = 0;
  bool data = false;
  for (uint64_t pair = 0; pair < h.count; ++pair) {
    Header key, value;
    if (!r.Next(&key, &error) || key.kind != Kind::kText) return false;
    if (!r.Next(&value, &error)) return false;
    if (value.kind == Kind::kText) {
      if (key.text == "Type") type = value.text;
      else if (key.text == "Name1") name1 = value.text;
      else if (key.text == "Name2") name2 = value.text;
      else if (key.text == "Name3") name3 = value.text;
      else if (key.text == "Info") info = value.text;
      else if (key.text == "Yunit") yunit = value.text;
      else if (key.text != "Xunit") return false;
      continue;
    }
    // Data comes after the texts that give its tuple width.
    if (key.text != "Data" || value.kind != Kind::kArray || data) return false;
    data = true;
    const uint64_t width = info == "Kline" ? 5 : info == "Order" ? 3 : info == "Prediction" ? 4 : 2;
    // Zero passes the remainder test, so the first comparison is what refuses an empty list and
    // keeps value.count - width from wrapping.
    if (value.count < width || value.count % width != 0) return false;
    points = value.count / width;
    for (uint64_t i = 0; i < value.count; ++i) {
      double v = 0;
      if (!r.NextFloat64(&v)) return false;
      if (i == 0) first = v;
      // Each point starts with its x: 10 values under "Kline" make 2 points of 5, so last comes
      // from index 5.
      if (i == value.count - width) last = v;
    }
  }
  if (!r.AtEnd() || type != "DataForChart_R" || !data || points == 0 || name1 == "Interval") return false;
  // Written as a negation so that a NaN at either end is refused as well.
  if (!(first <= last)) return false;
  out->series.clear();
  for (std::string_view part : {name1, name2, name3, info, yunit}) {
    out->series.append(part);
    // The separator keeps the names "AB", "C" distinct from "A", "BC".
    out->series.push_back('\0');
  }
  out->first = first;
  out->last = last;
  return true;
}

}  // namespace zentrova
