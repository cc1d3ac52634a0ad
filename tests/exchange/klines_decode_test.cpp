// The klines body decoder against a reference built on a DOM parser: every body, well-formed
// or not, must come out the same (status, bad element, candles to the last bit).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/LPublic.h"
#include "exchange/LPublicKlines.h"

namespace zentrova {

namespace {

using nlohmann::json;

// Reads element i of a row as a decimal. A row too short for i and an element that is not a string
// get the same error, so "[[1]]" fails with "kline element 1: not a text". The size test must come
// first, because indexing a const json array past its end is undefined.
Status ReferenceText(const json& row, std::size_t i, double* out) {
  if (row.size() <= i || !row[i].is_string())
    return Status::InvalidArgument("kline element " + std::to_string(i) + ": not a text");
  // A status from ParseDecimal is passed on unchanged, so its wording is also part of what the
  // decoders must reproduce.
  return ParseDecimal(row[i].get_ref<const std::string&>(), out);
}

// What the reply decoding was built as: a document first, then the rows.
Status ReferenceDecode(const std::string& body, std::vector<BDPriceStruct>* candles, int* bad) {
  // Both outputs are reset before anything can fail. A bad value of -1 means that no single
  // element is at fault, which holds on success and also when the body as a whole is refused.
  candles->clear();
  *bad = -1;
  // The last argument turns exceptions off: a body that does not parse gives a discarded value
  // instead of a throw.
  json doc = json::parse(body, nullptr, false);
  bool shape = !doc.is_discarded() && doc.is_array();
  if (shape)
    for (const auto& row : doc)
      if (!row.is_array()) shape = false;
  // The shape of the whole document is settled before any row is read. A body whose second row has
  // a bad price and whose third entry is 1 therefore gives Corruption, no candles and bad = -1,
  // not the price error.
  if (!shape) return Status::Corruption("klines: the reply is not a list of lists");
  for (const auto& row : doc) {
    BDPriceStruct c;
    // "[[]]" passes the shape test, so the empty row has to be caught here before row[0] is
    // touched.
    if (row.empty() || !row[0].is_number()) {
      *bad = 0;
      return Status::InvalidArgument("kline element 0: not a number");
    }
    // The parser stores a number with a fraction or an exponent as a float, and also an integer
    // too long for 64 bits. The range is tested before the cast because converting a double
    // outside int64_t is undefined; 9.2e18 lies just under the limit of about 9.223e18.
    if (row[0].is_number_float()) {
      double t = row[0].get<double>();
      if (!std::isfinite(t) || t < -9.2e18 || t > 9.2e18) {
        *bad = 0;
        return Status::InvalidArgument("kline element 0: out of range");
      }
      // The cast cuts toward zero: 1.9 becomes 1, -1.9 becomes -1 and 25e-1 becomes 2.
      c.OpenTime = static_cast<int64_t>(t);
    } else if (row[0].is_number_unsigned() && row[0].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      *bad = 0;
      // Non-negative integers are held as unsigned, so the top of the signed range needs its own
      // test: 9223372036854775807 is accepted and 9223372036854775808 ends here.
      return Status::InvalidArgument("kline element 0: out of range");
    } else {
      // What is left is a negative integer or an unsigned one that fits, so the conversion loses
      // nothing.
      c.OpenTime = row[0].get<int64_t>();
    }
    // Element i of the row goes to fields[i - 1]: element 1 is the open price and element 5 the
    // volume. Elements from 6 on are not looked at, though they had to be valid JSON for the parse
    // to succeed.
    double* fields[5] = {&c.OpenPrice, &c.HighPrice, &c.LowPrice, &c.ClosePrice, &c.VolumeBase};
    for (std::size_t i = 1; i <= 5; ++i) {
      Status st = ReferenceText(row, i, fields[i - 1]);
      if (!st.ok()) {
        *bad = static_cast<int>(i);
        // Candles of earlier rows stay in the output and the half-filled one is dropped. If the
        // third row is bad, the caller gets two candles, the error and the number of the element.
        return st;
      }
    }
    candles->push_back(c);
  }
  return Status::OK();
}

// Compares representations, not values: 0.0 and -0.0 count as different, while two NaNs with the
// same bits count as equal. The == operator would answer the other way in both cases.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Empty when the decoder agrees with the reference on body, else what differs.
std::string Disagreement(const std::vector<BDPriceStruct>& want, int want_bad,
                         const Status& w, const std::vector<BDPriceStruct>& got, int got_bad, const Status& g) {
  // The checks run from coarse to fine, and the first difference is the one reported. The statuses
  // are compared as a whole, not just ok against not ok.
  if (!(w == g)) return "status: want \"" + w.message() + "\" got \"" + g.message() + "\"";
  if (want_bad != got_bad) return "bad element: want " + std::to_string(want_bad) + " got " + std::to_string(got_bad);
  // Equal sizes must be established before the loop below, which indexes both vectors with the
  // same i.
  if (want.size() != got.size())
    return "candles: want " + std::to_string(want.size()) + " got " + std::to_string(got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& a = want[i];
    const auto& b = got[i];
    if (static_cast<int64_t>(a.OpenTime) != static_cast<int64_t>(b.OpenTime) || !SameBits(a.OpenPrice, b.OpenPrice) ||
        !SameBits(a.HighPrice, b.HighPrice) || !SameBits(a.LowPrice, b.LowPrice) ||
        !SameBits(a.ClosePrice, b.ClosePrice) || !SameBits(a.VolumeBase, b.VolumeBase))
      return "candle " + std::to_string(i) + " differs";
  }
  return "";
}

// Empty when both decoders, the one-pass one and the scan read afterwards, agree with the reference.
std::string Disagreement(const std::string& body) {
  std::vector<BDPriceStruct> want, got;
  // The reference sets its value to -1 at once and never leaves -2, so a decoder that forgets to
  // write its bad element shows up as a disagreement.
  int want_bad = -2, got_bad = -2;
  Status w = ReferenceDecode(body, &want, &want_bad);
  Status g = DecodeKlinesBody(body, &got, &got_bad);
  std::string d = Disagreement(want, want_bad, w, got, got_bad, g);
  if (!d.empty()) return d;
  KlinesScan scan;
  int scan_bad = -2;
  Status s = ScanKlinesBody(body, &scan, &scan_bad);
  // The texts are read even when the scan reported an error, because the candles of the rows
  // before the fault must match the reference too. This has to happen before the comparison, which
  // looks at the prices.
  ReadKlinesTexts(body, &scan);
  d = Disagreement(want, want_bad, w, scan.candles, scan_bad, s);
  // The prefix tells a fault of the two-step path from one of DecodeKlinesBody, which is compared
  // first.
  return d.empty() ? "" : "scan: " + d;
}

const std::string kRow = R"([1700000000000,"37000.01000000","37010.5","36990.00000001","37005.25","12.345",1700000059999,"0",1,"0","0","0"])";

// Both arguments are raw JSON, so a text must bring its own quotes: Row("1", "7") gives
// [1,"1.5","2.5",7,"3.5","4.5"], which fails at element 3. With two good texts before it and two
// after it, a wrong element number is noticed.
std::string Row(const std::string& e0, const std::string& e3 = R"("36990.5")") {
  return "[" + e0 + R"(,"1.5","2.5",)" + e3 + R"(,"3.5","4.5"])";
}

TEST(KlinesDecode, AgreesWithTheDocumentDecoderOnEveryKindOfBody) {
  // 400 nines are beyond the range of a double, while the prefixes of 300 and 301 digits used
  // below still fit.
  const std::string big(400, '9');
  // Pieces holding a NUL are built with an explicit length, since a std::string made from a plain
  // literal would stop at the NUL and lose the case. The length must be corrected whenever such a
  // piece is edited.
  const std::vector<std::string> bodies = {
      // Whole-body shapes.
      "", " ", "[]", " \t\r\n[ ]\n", "[", "]", "[[]]", "[[],]", "[,]", "[1]", "{}", "null", R"("[]")",
      "[" + kRow + "]", "[" + kRow + "," + kRow + "]", " [ " + kRow + " , " + kRow + " ] ",
      "[" + kRow + "],", "[" + kRow + "] x", "[" + kRow + "]]", "[" + kRow + ",]",
      // A NUL byte ends the text.
      "[" + kRow + std::string("]\0", 2), "[" + kRow + std::string("] \0x]", 5), "[" + kRow + std::string(",\0", 2),
      "[" + Row("1", std::string("\"1\0\"", 4)) + "]", std::string("[1\0", 3),
      "\xEF\xBB\xBF[" + kRow + "]", "\xEF\xBB[" + kRow + "]", " \xEF\xBB\xBF[]", "[" + kRow + ",{}]",
      "[" + kRow + ",1]", "[" + kRow + "," + kRow.substr(0, 40),
      // Element 0.
      "[" + Row("0") + "]", "[" + Row("-0") + "]", "[" + Row("1.9") + "]", "[" + Row("-1.9") + "]",
      "[" + Row("1e3") + "]", "[" + Row("1E+3") + "]", "[" + Row("25e-1") + "]", "[" + Row("1e-400") + "]",
      "[" + Row("1e400") + "]", "[" + Row("-1e400") + "]", "[" + Row(big) + "]", "[" + Row(big.substr(0, 30)) + "]",
      "[" + Row("9223372036854775807") + "]", "[" + Row("9223372036854775808") + "]",
      "[" + Row("18446744073709551615") + "]", "[" + Row("18446744073709551616") + "]",
      "[" + Row("-9223372036854775808") + "]", "[" + Row("-9223372036854775809") + "]",
      "[" + Row("9.2e18") + "]", "[" + Row("9.3e18") + "]", "[" + Row("01") + "]", "[" + Row("-") + "]",
      "[" + Row("999999999999999999") + "]", "[" + Row("1234567890123456789") + "]",
      "[" + Row("123456789012345678.5") + "]", "[" + Row("123456789012345678e1") + "]", "[" + Row("17e2") + "]",
      "[" + Row("1700000000000.") + "]", "[[1700000000000]]", "[1700000000000",
      "[" + Row("1.") + "]", "[" + Row(".5") + "]", "[" + Row("+1") + "]", "[" + Row("1e") + "]",
      "[" + Row("true") + "]", "[" + Row("null") + "]", "[" + Row(R"("1")") + "]", "[" + Row("[1]") + "]",
      "[" + Row(R"({"a":1})") + "]", "[" + Row("nul") + "]", "[" + Row("NaN") + "]",
      // Elements 1 to 5.
      "[" + Row("1", R"("\u0031.5")") + "]", "[" + Row("1", R"("1\/2")") + "]", "[" + Row("1", R"("1e400")") + "]",
      "[" + Row("1", R"("1e-400")") + "]", "[" + Row("1", R"("nan")") + "]", "[" + Row("1", R"("inf")") + "]",
      "[" + Row("1", R"("")") + "]", "[" + Row("1", R"(" 1")") + "]", "[" + Row("1", R"("+1")") + "]",
      "[" + Row("1", R"("0x10")") + "]", "[" + Row("1", R"("1.5x")") + "]", "[" + Row("1", "1.5") + "]",
      "[" + Row("1", "null") + "]", "[" + Row("1", R"("\ud83d\ude00")") + "]", "[" + Row("1", R"("\udc00")") + "]",
      "[" + Row("1", R"("\ud83d")") + "]", "[" + Row("1", R"("\ud83d\u0041")") + "]", "[" + Row("1", R"("\x")") + "]",
      "[" + Row("1", R"("\u12")") + "]", "[" + Row("1", "\"1\t\"") + "]", "[" + Row("1", "\"\xff\"") + "]",
      "[" + Row("1", "\"\xc0\x80\"") + "]", "[" + Row("1", "\"\xed\xa0\x80\"") + "]",
      "[" + Row("1", "\"\xf0\x9f\x98\x80\"") + "]", "[" + Row("1", "\"\xf4\x90\x80\x80\"") + "]",
      "[" + Row("1", "\"\xe2\x82\"") + "]", "[" + Row("1", "\"\x7f\"") + "]", "[" + Row("1", "\"1.5") + "]",
      // Plain decimals, read after the scan, at the edges of what counts as plain.
      "[" + Row("1", R"("-1.5")") + "]", "[" + Row("1", R"("007")") + "]", "[" + Row("1", R"("1.")") + "]",
      "[" + Row("1", R"("-")") + "]", "[" + Row("1", R"("-.5")") + "]", "[" + Row("1", R"("1.2.3")") + "]",
      "[" + Row("1", "\"" + big.substr(0, 300) + "\"") + "]", "[" + Row("1", "\"" + big.substr(0, 301) + "\"") + "]",
      "[" + Row("1", "\"0." + std::string(297, '0') + "1\"") + "]",
      "[" + Row("1", "\"0." + std::string(400, '0') + "1\"") + "]",
      // Short rows and later elements of any kind.
      "[[1]]", R"([[1,"2"]])", R"([[1,"2","3","4","5"]])", R"([[1,"2","3","4","5","6"]])",
      R"([[1,"2","3","4","5","6",{"k":[1,{"x":null,"y":[true,false]}],"e":{}},[],[[]],"\u00e9"]])",
      R"([[1,"2","3","4","5","6",{"a" 1}]])", R"([[1,"2","3","4","5","6",{1:2}]])",
      R"([[1,"2","3","4","5","6",{"a":1,}]])", R"([[1,"2","3","4","5","6",[1 2]]])",
      R"([[1,"2","3","4","5","6",tru]])", R"([[1,"2","3","4","5","6",1e400]])",
      "[[1,\"2\",\"3\",\"4\",\"5\",\"6\"," + std::string(10000, '[') + std::string(10000, ']') + "]]",
      // Rows of the exchange's own shape, and near it.
      R"([[123456789012345678,"1","2","3","4","5"]])", R"([[1,"2","3","4","5","6",-0,"7",0,-12,"-8.5"]])",
      R"([[1,"2","3","4","5","6",01]])", R"([[1,"2","3","4","5","6",-]])", R"([[1,"2","3","4","5","6",1.5]])",
      R"([[1,"2","3","4","5","6",01,"7","8","9","10","11"]])", R"([[1,"2","3","4","5","6",-01,"7","8","9","10"]])",
      R"([[1,"2","3","4","5","6",-,"7","8","9","10","11"]])", R"([[1,"2","3","4","5","6",0,-0,"7","8","9","10"]])",
      R"([[1,"2","3","4","5","6","7"x]])", R"([[1,"2","3","4","5","6",]])", R"([[1,"2","3","4","5","6"],[2,"1"]])",
      R"([[1,"2"x"3","4","5","6",7,"8","9","10","11","12"]])", R"([[1,"2" ,"3","4","5","6",7,"8","9","10","11"]])",
      "[[1,\"2\",\"3\",\"4\",\"5\",\"6\"," + big.substr(0, 300) + "," + big.substr(0, 301) + "]]",
      "[[1,\"2\",\"3\",\"4\",\"5\",\"6\",\"" + big.substr(0, 301) + "\"]]",
      // The first bad row decides, and a broken text after it still wins.
      "[" + kRow + "," + Row("1", "7") + "," + Row("true") + "]", "[" + kRow + "," + Row("1", "7") + ",1]",
      "[" + kRow + "," + Row("1", "7") + "," + kRow + "] x", "[" + kRow + "," + Row("1", "7") + "," + Row("1e400") + "]",
      "[" + Row("1", R"("x")") + "," + Row("1", "\"\xff\"") + "]",
  };
  // EXPECT lets the remaining bodies run after a failure, and the cut at 200 bytes keeps the body
  // with 10,000 nested brackets from flooding the report.
  for (const auto& body : bodies) EXPECT_EQ(Disagreement(body), "") << body.substr(0, 200);
}

// Bodies near the exchange's shape, each piece now and then a little wrong, so that most of
// them get past the first bytes and the faults sit deep inside.
class BodyMaker {
 public:
  explicit BodyMaker(uint32_t seed) : rng_(seed) {}

  std::string Body() {
    std::string b = Pick(20) ? " " : "";
    b += "[";
    // Zero to three rows, so the empty list turns up regularly too.
    const int rows = static_cast<int>(rng_() % 4);
    for (int r = 0; r < rows; ++r) {
      if (r) b += Pick(40) ? ",," : ",";
      b += Space() + Row() + Space();
    }
    if (Pick(40)) b += ",";
    b += "]";
    if (Pick(40)) b += Pick(2) ? " x" : "\n";
    // One body in four also gets a single byte changed after it is put together, so the fault can
    // fall anywhere, even inside an escape or between two rows.
    if (Pick(4) && !b.empty()) Damage(&b);
    return b;
  }

 private:
  // True once in one_in calls on average; one_in must not be 0. Each call uses up a random number,
  // so adding or removing one changes every body generated after it.
  bool Pick(int one_in) { return rng_() % static_cast<uint32_t>(one_in) == 0; }
  std::string Space() { return Pick(5) ? std::string(" \t\r\n").substr(rng_() % 4, 1) : ""; }
  // Gives 1 to max digits, and the first may be 0. Inside a text that is harmless, but as a bare
  // number something like 042 is not valid JSON.
  std::string Digits(int max) {
    std::string d;
    const int n = 1 + static_cast<int>(rng_() % static_cast<uint32_t>(max));
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng_() % 10);
    return d;
  }
  // One number in six comes from the odd list, which mixes malformed spellings with valid ones at
  // the limits. The others are well-formed: the integer part is a lone 0 or starts with 1 to 9, as
  // in -17.5e-3.
  std::string Number() {
    static const char* const kOdd[] = {"-", "1.", ".5", "01", "-01", "1e", "1e+", "+1", "1E400", "-1e400",
                                       "1e-400", "-0", "0.0e0", "9223372036854775808", "18446744073709551616",
                                       "-9223372036854775809", "9.3e18", "Infinity", "NaN"};
    if (Pick(6)) return kOdd[rng_() % (sizeof kOdd / sizeof kOdd[0])];
    std::string n = Pick(4) ? "-" : "";
    n += Pick(5) ? "0" : std::to_string(1 + rng_() % 9) + Digits(13);
    if (Pick(4)) n += "." + Digits(6);
    if (Pick(6)) n += std::string(Pick(2) ? "e" : "E") + (Pick(2) ? "-" : "") + Digits(2);
    return n;
  }
  std::string Text(bool decimal) {
    static const char* const kPieces[] = {"\\u0031", "\\u00e9", "\\ud83d\\ude00", "\\ud83d", "\\udc00",
                                          "\\ud83d\\u0041", "\\/", "\\n", "\\x", "\\u12", "\xc3\xa9",
                                          "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc0\x80",
                                          "\xed\xa0\x80", "\xe2\x82", "\x01", "\x7f", " ", "+", "e", "nan",
                                          "inf", "0x1", "."};
    std::string t;
    // One decimal in eight is a bare run of up to 400 digits, which can exceed the range of a
    // double; the rest look like 123.4567.
    if (decimal) t = Pick(8) ? Digits(400) : Digits(6) + "." + Digits(8);
    const int extra = Pick(4) ? 1 + static_cast<int>(rng_() % 2) : 0;
    for (int i = 0; i < extra; ++i) {
      std::string piece = kPieces[rng_() % (sizeof kPieces / sizeof kPieces[0])];
      // The position may be anywhere from the start to the end of the text, so a second piece can
      // split the escape or the UTF-8 sequence of the first.
      t.insert(t.empty() ? 0 : rng_() % (t.size() + 1), piece);
    }
    // One text in sixty lacks its closing quote and so runs on into whatever follows it.
    return "\"" + t + (Pick(60) ? "" : "\"");
  }
  std::string Value(int depth) {
    // Beyond depth 2 only the first four cases can be drawn, and none of them nests. Row starts at
    // depth 1, so containers go at most two deep and the recursion ends.
    switch (rng_() % (depth > 2 ? 4 : 6)) {
      case 0: return Number();
      case 1: return Text(false);
      case 2: {
        static const char* const kWords[] = {"true", "false", "null", "tru", "nul", "True"};
        return kWords[rng_() % 6];
      }
      case 3: return Pick(2) ? Number() : Text(Pick(2));
      case 4: {
        std::string a = "[";
        const int n = static_cast<int>(rng_() % 3);
        for (int i = 0; i < n; ++i) a += (i ? "," : "") + Space() + Value(depth + 1);
        return a + (Pick(30) ? ",]" : "]");
      }
      default: {
        std::string o = "{";
        const int n = static_cast<int>(rng_() % 3);
        // A key is now and then the bare number 1, or its colon is missing; either makes the whole
        // document invalid.
        for (int i = 0; i < n; ++i)
          o += (i ? "," : "") + (Pick(30) ? std::string("1") : Text(false)) + Space() + (Pick(30) ? "" : ":") +
               Value(depth + 1);
        return o + (Pick(30) ? ",}" : "}");
      }
    }
  }
  std::string Row() {
    std::string r = "[";
    // One row in eight has 0 to 5 elements, too few for a candle; the others have 6 to 9.
    const int n = Pick(8) ? static_cast<int>(rng_() % 6) : 6 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) r += ",";
      r += Space();
      // One element in ten is of any kind, whatever its place. Otherwise element 0 is a number,
      // elements 1 to 5 are decimal texts and the later ones are free.
      if (Pick(10))
        r += Value(1);
      else
        r += i == 0 ? (Pick(3) ? Number() : Digits(13)) : i <= 5 ? Text(true) : Value(1);
    }
    return r + "]";
  }
  // Needs a non-empty body, because the position is taken modulo its size.
  void Damage(std::string* b) {
    static const char kBytes[] = "[]{},:\"\\0123456789.-eE \xff\0";
    const std::size_t at = rng_() % b->size();
    // The array ends in a written NUL plus the one the literal adds. Subtracting 1 drops only the
    // added one, so NUL stays among the bytes that can be drawn.
    const char c = kBytes[rng_() % (sizeof kBytes - 1)];
    switch (rng_() % 3) {
      case 0: (*b)[at] = c; break;
      case 1: b->erase(at, 1); break;
      default: b->insert(b->begin() + static_cast<std::ptrdiff_t>(at), c); break;
    }
  }

  // The single source of randomness for all the pieces, so the order of the calls decides what
  // each body looks like.
  std::mt19937 rng_;
};

TEST(KlinesDecode, AgreesOnGeneratedBodies) {
  // A fixed seed makes a failing run repeatable with the same build.
  BodyMaker maker(20240611);
  int disagreements = 0;
  // Stops after five disagreements, since one fault in a decoder would otherwise fill the log with
  // thousands of bodies.
  for (int n = 0; n < 30000 && disagreements < 5; ++n) {
    const std::string body = maker.Body();
    const std::string d = Disagreement(body);
    if (!d.empty()) {
      ++disagreements;
      // Prints the body in full, so it can be added to the list in the test above as a case of its
      // own.
      ADD_FAILURE() << d << "\nbody: " << body;
    }
  }
}

}  // namespace

}  // namespace zentrova
