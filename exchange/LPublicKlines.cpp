#include "exchange/LPublicKlines.h"

#include <emmintrin.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "exchange/LPublic.h"

namespace zentrova {

namespace {

// A pass over one body. Every Scan* starts at the first byte of its token, returns false on a
// text that is not JSON and otherwise leaves p_ just past the token.
class KlineWalker {
 public:
  // With scan, plain decimal texts are noted there instead of read.
  KlineWalker(std::string_view s, KlinesScan* scan)
      : b_(s.data()), p_(s.data()), e_(s.data() + s.size()), scan_(s.size() < UINT32_MAX ? scan : nullptr) {}

  Status Decode(std::vector<BDPriceStruct>* candles, int* bad_element);

 private:
  struct Number {
    std::string_view text;
    bool integer = false;  // no fraction, no exponent
  };

  void Ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool At(char c) const { return p_ < e_ && *p_ == c; }

  bool ScanString(std::string_view* raw, bool* escaped);
  bool ScanPlainText(std::string_view* text);
  bool ScanEscape();
  bool ScanNumber(Number* n);
  bool ScanLiteral(std::string_view word);
  bool ScanScalar();
  // An object member's name and its ':', from the opening quote.
  bool ScanMemberName();
  bool SkipValue();

  // A row as the exchange writes it, from its '[': no white space, an integer open time of up
  // to 18 digits, plain decimal texts, then integers and plain decimal texts only. Such a row
  // is taken as the general walk takes it; for any other row false, nothing taken and p_
  // unmoved, and the general walk goes over it.
  bool PlainRow(BDPriceStruct* c);
  bool Element0(BDPriceStruct* c, Status* err);
  bool ElementText(std::size_t i, double* field, Status* err);

  const char* b_;
  const char* p_;
  const char* e_;
  KlinesScan* scan_;
  std::array<uint32_t, 5> row_offsets_{};
  std::array<uint32_t, 5> row_lengths_{};
  std::string scratch_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::ptrdiff_t kPlainDecimalMax = 300;

// A text from_chars reads whole as a finite decimal: -?[0-9]+(\.[0-9]+)?, short enough that it
// can neither overflow nor underflow.
bool PlainDecimal(std::string_view t) {
  std::size_t i = 0;
  if (t.size() > static_cast<std::size_t>(kPlainDecimalMax)) return false;
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == int_start) return false;
  if (i == t.size()) return true;
  if (t[i] != '.') return false;
  const std::size_t frac_start = ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i > frac_start && i == t.size();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (e - p >= 4 checked by the caller), or -1.
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = Hex(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence whose lead byte (>= 0x80) is at p, 0 when ill-formed.
int Utf8Length(const unsigned char* p, const unsigned char* e) {
  auto in = [&](int i, unsigned lo, unsigned hi) { return e - p > i && p[i] >= lo && p[i] <= hi; };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text of a string already checked by ScanString, its escapes resolved.
void Unescape(std::string_view raw, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    c = raw[++i];
    switch (c) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(Hex4(raw.data() + i + 1));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = static_cast<uint32_t>(Hex4(raw.data() + i + 3));
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out->push_back(c); break;  // '"', '\\', '/'
    }
  }
}

// A number token as a 64-bit float, read in the C locale whatever the program's locale is.
double TokenDouble(std::string_view text, std::string* scratch) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  scratch->assign(text);
  return c_locale != static_cast<locale_t>(0) ? strtod_l(scratch->c_str(), nullptr, c_locale)
                                              : strtod(scratch->c_str(), nullptr);
}

const char* SkipDigits(const char* q, const char* e) {
  while (q < e && IsDigit(*q)) ++q;
  return q;
}

// The sixteen bytes from p (the caller sees they are there), each test giving bit i for byte i:
// a row's short fields are judged without a branch per byte.
class Lanes16 {
 public:
  explicit Lanes16(const char* p) : v_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) {}
  unsigned Is(char c) const { return Mask(_mm_cmpeq_epi8(v_, _mm_set1_epi8(c))); }
  unsigned Digits() const {
    // '0'..'9' moved to the bottom of the signed range, where one comparison finds them.
    const __m128i x = _mm_add_epi8(v_, _mm_set1_epi8(static_cast<char>(0x80 - '0')));
    return Mask(_mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 + 10))));
  }

 private:
  static unsigned Mask(__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
  __m128i v_;
};

// Past the plain decimal text at q (from its opening quote), or nullptr.
const char* PlainTextEnd(const char* q, const char* e) {
  if (e - q > 16) {
    const Lanes16 l(q + 1);
    if (const unsigned quote = l.Is('"'); quote != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(quote));
      const unsigned in = (1u << n) - 1;
      const unsigned digits = l.Digits() & in;
      const unsigned point = l.Is('.') & in;
      const unsigned minus = l.Is('-') & in & 1u;
      // Digits only, besides a leading minus and one point, with a digit first and after the point.
      const bool plain = (digits | point | minus) == in && (point & (point - 1)) == 0 && (digits >> minus & 1u) != 0 &&
                         (point == 0 || ((point << 1) & digits) != 0);
      return plain ? q + n + 2 : nullptr;
    }
  }
  const char* start = ++q;
  if (q < e && *q == '-') ++q;
  const char* digits = q;
  q = SkipDigits(q, e);
  if (q == digits) return nullptr;
  if (q < e && *q == '.') {
    const char* fraction = ++q;
    q = SkipDigits(q, e);
    if (q == fraction) return nullptr;
  }
  if (q >= e || *q != '"' || q - start > kPlainDecimalMax) return nullptr;
  return q + 1;
}

// Past the JSON integer at q (no fraction, no exponent), or nullptr.
const char* IntegerEnd(const char* q, const char* e) {
  if (e - q >= 16) {
    const Lanes16 l(q);
    const unsigned minus = l.Is('-') & 1u;
    if (const unsigned other = ~l.Digits() & ~minus & 0xFFFFu; other != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(other));
      if (n == minus || (q[minus] == '0' && n != minus + 1)) return nullptr;
      return q + n;
    }
  }
  const char* start = q;
  if (*q == '-') ++q;
  if (q < e && *q == '0') {
    ++q;
  } else {
    const char* d = q;
    q = SkipDigits(q, e);
    if (q == d) return nullptr;
  }
  return q - start > 300 ? nullptr : q;
}

// The digits of an open time at q, up to 18 of them, without a leading zero; 0 when there are none.
std::size_t OpenTimeDigits(const char* q, const char* e) {
  if (e - q >= 16) {
    if (const unsigned other = ~Lanes16(q).Digits() & 0xFFFFu; other != 0)
      return *q == '0' ? 0 : static_cast<std::size_t>(__builtin_ctz(other));
  }
  if (q >= e || *q == '0') return 0;
  const char* d = q;
  while (q < e && IsDigit(*q) && q - d < 18) ++q;
  return static_cast<std::size_t>(q - d);
}


}  // namespace

bool KlineWalker::ScanEscape() {
  // p_ is just past the backslash.
  if (p_ >= e_) return false;
  switch (*p_) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      ++p_;
      return true;
    case 'u': {
      if (e_ - p_ < 5) return false;
      int cp = Hex4(p_ + 1);
      if (cp < 0) return false;
      p_ += 5;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        int lo = Hex4(p_ + 2);
        if (lo < 0xDC00 || lo > 0xDFFF) return false;
        p_ += 6;
      }
      return true;
    }
    default:
      return false;
  }
}

bool KlineWalker::ScanString(std::string_view* raw, bool* escaped) {
  ++p_;  // the opening quote
  const char* start = p_;
  *escaped = false;
  while (p_ < e_) {
    // Eight plain bytes at a time (printable ASCII, neither quote nor backslash).
    while (e_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      // A byte's high bit is set in each term exactly when the byte is zero, below 0x20, or
      // (last term) at or above 0x80.
      const uint64_t odd = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w;
      if ((odd & kHigh) != 0) break;
      p_ += 8;
    }
    if (p_ >= e_) break;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') {
      *escaped = true;
      ++p_;
      if (!ScanEscape()) return false;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      ++p_;
    } else {
      int n = Utf8Length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(e_));
      if (n == 0) return false;
      p_ += n;
    }
  }
  return false;
}

// The texts of a reply are nearly all plain decimals: such a text is checked and measured in
// one pass (false, and p_ unmoved, for any other text, which ScanString then takes).
bool KlineWalker::ScanPlainText(std::string_view* text) {
  const char* end = PlainTextEnd(p_, e_);
  if (end == nullptr) return false;
  *text = std::string_view(p_ + 1, static_cast<std::size_t>(end - p_ - 2));
  p_ = end;
  return true;
}

bool KlineWalker::ScanNumber(Number* n) {
  const char* start = p_;
  bool exponent = false;
  n->integer = true;
  if (At('-')) ++p_;
  if (At('0')) {
    ++p_;
  } else if (p_ < e_ && *p_ >= '1' && *p_ <= '9') {
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return false;
  }
  if (At('.')) {
    n->integer = false;
    ++p_;
    if (!(p_ < e_ && *p_ >= '0' && *p_ <= '9')) return false;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (At('e') || At('E')) {
    n->integer = false;
    exponent = true;
    ++p_;
    if (At('+') || At('-')) ++p_;
    if (!(p_ < e_ && *p_ >= '0' && *p_ <= '9')) return false;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  n->text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  // Without an exponent a number of up to 300 characters stays far below the largest float;
  // anything else is read to see whether it overflows, which a strict parser refuses.
  if (exponent || n->text.size() > 300) return std::isfinite(TokenDouble(n->text, &scratch_));
  return true;
}

bool KlineWalker::ScanLiteral(std::string_view word) {
  if (static_cast<std::size_t>(e_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool KlineWalker::ScanScalar() {
  if (p_ >= e_) return false;
  switch (*p_) {
    case '"': {
      std::string_view raw;
      bool escaped;
      return ScanPlainText(&raw) || ScanString(&raw, &escaped);
    }
    case 't': return ScanLiteral("true");
    case 'f': return ScanLiteral("false");
    case 'n': return ScanLiteral("null");
    default: {
      Number n;
      return ScanNumber(&n);
    }
  }
}

bool KlineWalker::ScanMemberName() {
  std::string_view raw;
  bool escaped;
  if (!At('"') || !ScanString(&raw, &escaped)) return false;
  Ws();
  if (!At(':')) return false;
  ++p_;
  return true;
}

bool KlineWalker::SkipValue() {
  Ws();
  if (!At('[') && !At('{')) return ScanScalar();
  // Containers are walked without recursion, so no nesting depth can exhaust the stack.
  std::string open;
  for (;;) {
    // At the start of a value (or, inside an object, of a member).
    Ws();
    if (At('[') || At('{')) {
      open.push_back(*p_++);
      Ws();
      if (At(open.back() == '[' ? ']' : '}')) {
        ++p_;
        open.pop_back();
      } else {
        if (open.back() == '{' && !ScanMemberName()) return false;
        continue;
      }
    } else if (!ScanScalar()) {
      return false;
    }
    // After a value: a separator, or the ends of the containers it closes.
    for (;;) {
      if (open.empty()) return true;
      Ws();
      if (At(',')) {
        ++p_;
        if (open.back() == '{') {
          Ws();
          if (!ScanMemberName()) return false;
        }
        break;
      }
      if (!At(open.back() == '[' ? ']' : '}')) return false;
      ++p_;
      open.pop_back();
    }
  }
}

bool KlineWalker::PlainRow(BDPriceStruct* c) {
  const char* q = p_ + 1;
  const std::size_t n = OpenTimeDigits(q, e_);
  if (n == 0 || e_ - q <= static_cast<std::ptrdiff_t>(n) || q[n] != ',') return false;
  uint64_t t = 0;
  for (std::size_t i = 0; i < n; ++i) t = t * 10 + static_cast<uint64_t>(q[i] - '0');
  q += n + 1;
  std::array<uint32_t, 5> offsets, lengths;
  for (std::size_t i = 0; i < 5; ++i) {
    if (q >= e_ || *q != '"') return false;
    const char* end = PlainTextEnd(q, e_);
    if (end == nullptr || end >= e_) return false;
    offsets[i] = static_cast<uint32_t>(q + 1 - b_);
    lengths[i] = static_cast<uint32_t>(end - q - 2);
    q = end;
    // A shorter row goes the general way, which names the missing element.
    if (i < 4 && *q++ != ',') return false;
  }
  // After the fifth text: integers and plain decimal texts up to the row's end.
  while (*q == ',') {
    if (++q >= e_) return false;
    q = *q == '"' ? PlainTextEnd(q, e_) : IntegerEnd(q, e_);
    if (q == nullptr || q >= e_) return false;
  }
  if (*q++ != ']') return false;
  c->OpenTime = static_cast<int64_t>(t);
  row_offsets_ = offsets;
  row_lengths_ = lengths;
  p_ = q;
  return true;
}

bool KlineWalker::Element0(BDPriceStruct* c, Status* err) {
  if (!(At('-') || (p_ < e_ && *p_ >= '0' && *p_ <= '9'))) {
    *err = Status::InvalidArgument("kline element 0: not a number");
    return SkipValue();
  }
  // The common open time, up to 18 digits without sign, fraction or exponent, read as scanned.
  if (*p_ != '0' && *p_ != '-') {
    const char* q = p_;
    uint64_t v = 0;
    while (q < e_ && IsDigit(*q) && q - p_ < 18) v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    if (q == e_ || !(IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E')) {
      c->OpenTime = static_cast<int64_t>(v);
      p_ = q;
      return true;
    }
  }
  Number n;
  if (!ScanNumber(&n)) return false;
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  if (n.integer) {
    // Integers read as integers while they fit 64 bits (unsigned when not negative), as a
    // strict parser keeps them; longer ones fall through to the float reading.
    if (*first == '-') {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        c->OpenTime = v;
        return true;
      }
    } else {
      uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        if (v > static_cast<uint64_t>(INT64_MAX)) {
          *err = Status::InvalidArgument("kline element 0: out of range");
        } else {
          c->OpenTime = static_cast<int64_t>(v);
        }
        return true;
      }
    }
  }
  const double t = TokenDouble(n.text, &scratch_);
  if (!std::isfinite(t)) return false;
  if (t < -9.2e18 || t > 9.2e18) {
    *err = Status::InvalidArgument("kline element 0: out of range");
    return true;
  }
  c->OpenTime = static_cast<int64_t>(t);
  return true;
}

bool KlineWalker::ElementText(std::size_t i, double* field, Status* err) {
  if (!At('"')) {
    *err = Status::InvalidArgument(fmt::format("kline element {}: not a text", i));
    return SkipValue();
  }
  std::string_view raw;
  if (scan_ != nullptr && ScanPlainText(&raw)) {
    row_offsets_[i - 1] = static_cast<uint32_t>(raw.data() - b_);
    row_lengths_[i - 1] = static_cast<uint32_t>(raw.size());
    return true;
  }
  bool escaped;
  if (!ScanString(&raw, &escaped)) return false;
  if (escaped) {
    Unescape(raw, &scratch_);
    raw = scratch_;
  } else if (scan_ != nullptr && PlainDecimal(raw)) {
    row_offsets_[i - 1] = static_cast<uint32_t>(raw.data() - b_);
    row_lengths_[i - 1] = static_cast<uint32_t>(raw.size());
    return true;
  }
  *err = ParseDecimal(raw, field);
  return true;
}

Status KlineWalker::Decode(std::vector<BDPriceStruct>* candles, int* bad_element) {
  const Status not_lists = Status::Corruption("klines: the reply is not a list of lists");
  // A byte-order mark is let through at the very start only.
  if (e_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
    if (e_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
      return not_lists;
    p_ += 3;
  }
  Ws();
  if (!At('[')) return not_lists;
  ++p_;
  Ws();
  // The first bad row's error; rows after it are still checked as JSON and as lists.
  Status row_error;
  int row_error_element = -1;
  if (At(']')) {
    ++p_;
  } else {
    for (;;) {
      Ws();
      if (!At('[')) return not_lists;
      BDPriceStruct c;
      if (scan_ != nullptr && row_error_element < 0 && PlainRow(&c)) {
        candles->push_back(c);
        scan_->offsets.push_back(row_offsets_);
        scan_->lengths.push_back(row_lengths_);
      } else {
        ++p_;
        Ws();
        double* fields[5] = {&c.OpenPrice, &c.HighPrice, &c.LowPrice, &c.ClosePrice, &c.VolumeBase};
        std::size_t count = 0;
        Status err;
        row_lengths_.fill(0);
        const bool check = row_error_element < 0;
        if (At(']')) {
          ++p_;
        } else {
          for (;;) {
            Ws();
            bool ok;
            if (!check || !err.ok() || count > 5)
              ok = SkipValue();
            else if (count == 0)
              ok = Element0(&c, &err);
            else
              ok = ElementText(count, fields[count - 1], &err);
            if (!ok) return not_lists;
            if (!err.ok() && row_error_element < 0) row_error_element = static_cast<int>(count);
            ++count;
            Ws();
            if (At(',')) {
              ++p_;
              continue;
            }
            if (!At(']')) return not_lists;
            ++p_;
            break;
          }
        }
        if (check) {
          if (row_error_element < 0 && count < 6) {
            row_error_element = static_cast<int>(count);
            err = count == 0 ? Status::InvalidArgument("kline element 0: not a number")
                             : Status::InvalidArgument(fmt::format("kline element {}: not a text", count));
          }
          if (row_error_element < 0) {
            candles->push_back(c);
            if (scan_ != nullptr) {
              scan_->offsets.push_back(row_offsets_);
              scan_->lengths.push_back(row_lengths_);
            }
          } else
            row_error = err;
        }
      }
      Ws();
      if (At(',')) {
        ++p_;
        continue;
      }
      if (!At(']')) return not_lists;
      ++p_;
      break;
    }
  }
  Ws();
  if (p_ != e_) return not_lists;
  if (row_error_element >= 0) {
    *bad_element = row_error_element;
    return row_error;
  }
  return Status::OK();
}

Status DecodeKlinesBody(std::string_view body, std::vector<BDPriceStruct>* candles, int* bad_element) {
  candles->clear();
  *bad_element = -1;
  // Replies of the exchange run to some 130 bytes a row.
  candles->reserve(std::min<std::size_t>(body.size() / 100 + 1, 1 << 16));
  // A NUL byte ends the text wherever it stands, as it does for the document parser the
  // replies were judged by (inside a string it leaves the string unterminated: refused either way).
  if (const void* nul = std::memchr(body.data(), '\0', body.size()))
    body = body.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - body.data()));
  KlineWalker walker(body, nullptr);
  Status st = walker.Decode(candles, bad_element);
  if (!st.ok() && *bad_element < 0) candles->clear();
  return st;
}

Status ScanKlinesBody(std::string_view body, KlinesScan* scan, int* bad_element) {
  scan->candles.clear();
  scan->offsets.clear();
  scan->lengths.clear();
  *bad_element = -1;
  const std::size_t rows = std::min<std::size_t>(body.size() / 100 + 1, 1 << 16);
  scan->candles.reserve(rows);
  scan->offsets.reserve(rows);
  scan->lengths.reserve(rows);
  if (const void* nul = std::memchr(body.data(), '\0', body.size()))
    body = body.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - body.data()));
  KlineWalker walker(body, scan);
  Status st = walker.Decode(&scan->candles, bad_element);
  if (!st.ok() && *bad_element < 0) {
    scan->candles.clear();
    scan->offsets.clear();
    scan->lengths.clear();
  }
  return st;
}

void ReadKlinesTexts(std::string_view body, KlinesScan* scan) {
  for (std::size_t r = 0; r < scan->candles.size() && r < scan->offsets.size(); ++r) {
    BDPriceStruct& c = scan->candles[r];
    double* fields[5] = {&c.OpenPrice, &c.HighPrice, &c.LowPrice, &c.ClosePrice, &c.VolumeBase};
    for (std::size_t f = 0; f < 5; ++f) {
      const uint32_t n = scan->lengths[r][f];
      // Judged plain when scanned, so the reading cannot fail.
      if (n != 0) (void)ParseDecimal(body.substr(scan->offsets[r][f], n), fields[f]);
    }
  }
}

}  // namespace zentrova
