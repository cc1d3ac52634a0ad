/*
 * Checks the conversions between numbers and big-endian bytes, rounding and a clamped curve, the
 * size of a record, and the decoding of MessagePack with an explanation of what went wrong. The
 * codec tests compare hex dumps or make a round trip, and refused input must give an empty or zero
 * result plus a log line. The last test encodes deliberately wrong data into one shared string,
 * decodes it into a typed record and compares the returned message, which names the field, the
 * expected type and the value that came.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/Tools.h"
#include "tests/support/Hex.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

// Takes ints so that a call can list values such as 0xFF without casts; each is cut to its low
// eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

}  // namespace

TEST(Codecs, NumberToBytes) {
  EXPECT_EQ(Hex(NtoB<int16_t>(-2), " "), "ff fe");
  EXPECT_EQ(Hex(NtoB<int64_t>(1), " "), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(Hex(NtoB<double>(1.0), " "), "3f f0 00 00 00 00 00 00");
  EXPECT_EQ(Hex(NtoB<int32_t>(-1), " "), "ff ff ff ff");
  EXPECT_EQ(Hex(NtoB<uint32_t>(0x01020304u), " "), "01 02 03 04");
  EXPECT_EQ(Hex(NtoB<float>(1.0f), " "), "3f 80 00 00");
  EXPECT_EQ(Hex(NtoB<uint64_t>(0x0102030405060708ull), " "), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(Hex(NtoB<long long>(-1), " "), "ff ff ff ff ff ff ff ff");
  LogCapture log;
  // These two types have no encoding, so the result is empty and the refusal goes to the log.
  EXPECT_TRUE(NtoB<uint16_t>(1).empty());
  EXPECT_TRUE(NtoB<int8_t>(1).empty());
  EXPECT_TRUE(log.Contains("ОШИБКА!!! "));
}

TEST(Codecs, BytesToNumber) {
  // Only the leading two bytes are read; the trailing 0xFF is ignored.
  EXPECT_EQ(BtoN<int16_t>(B({0x00, 0x05, 0xFF})), 5);
  EXPECT_EQ(BtoN<int16_t>(B({0xFF, 0xFE})), -2);
  EXPECT_EQ(BtoN<int64_t>(NtoB<int64_t>(-123456789012345)), -123456789012345);
  EXPECT_EQ(BtoN<double>(NtoB<double>(-0.1)), -0.1);
  EXPECT_EQ(BtoN<float>(NtoB<float>(2.5f)), 2.5f);
  EXPECT_EQ(BtoN<uint32_t>(B({0xFF, 0xFF, 0xFF, 0xFF})), 0xFFFFFFFFu);
  // The explicit length is needed: the text begins with a zero byte, where a plain C string would
  // end. The seventh byte is 1, hence 256.
  EXPECT_EQ(BtoN<int64_t>(std::string_view("\x00\x00\x00\x00\x00\x00\x01\x00", 8)), 256);
  {
    // Zero is also a valid number, so the log line is what tells a refusal from a real 0. Each
    // block has its own capture, so one refusal cannot satisfy the other's check.
    LogCapture log;
    EXPECT_EQ(BtoN<int16_t>(B({0x01})), 0);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! "));
  }
  {
    LogCapture log;
    EXPECT_EQ(BtoN<uint16_t>(B({0x01, 0x02})), 0);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! "));
  }
}

TEST(Codecs, Slices) {
  EXPECT_EQ(BtoNSlice<int16_t>(B({0x00, 0x01, 0xFF, 0xFF})), (std::vector<int16_t>{1, -1}));
  EXPECT_EQ(Hex(NtoBSlice<int16_t>({1, -1}), " "), "00 01 ff ff");
  EXPECT_TRUE(NtoBSlice<int16_t>({}).empty());
  EXPECT_TRUE(BtoNSlice<int16_t>(Bytes{}).empty());
  std::vector<double> d = {1.5, -0.0, 1e300};
  EXPECT_EQ(BtoNSlice<double>(NtoBSlice(d)), d);
  std::vector<int64_t> l = {1, -2, 3};
  EXPECT_EQ(BtoNSlice<int64_t>(NtoBSlice(l)), l);
  std::vector<float> f = {1.5f, -2};
  EXPECT_EQ(BtoNSlice<float>(NtoBSlice(f)), f);
  EXPECT_EQ(Hex(NtoBSlice<uint32_t>({1}), " "), "00 00 00 01");  // writable, not readable
  LogCapture log;
  // Three bytes are not a whole number of 16-bit values, so nothing is returned, not even the
  // first value.
  EXPECT_TRUE(BtoNSlice<int16_t>(B({0x00, 0x01, 0xFF})).empty());
  // Refused for its type, not its length: a single uint32_t can be read by BtoN, a slice of them
  // cannot.
  EXPECT_TRUE(BtoNSlice<uint32_t>(B({0, 0, 0, 1})).empty());
  EXPECT_TRUE(BtoNSlice<uint64_t>(Bytes(8)).empty());
  EXPECT_TRUE(NtoBSlice<uint16_t>({1}).empty());
  EXPECT_EQ(log.Lines().size(), 4u);
}

TEST(Numeric, RoundFloat) {
  struct Case {
    double x;
    int n;
    double want;
  };
  // Halves go away from zero, and a negative n rounds left of the decimal point. 1.005 is stored
  // slightly below its written value, so it gives 1, not 1.01. The last two guard the range:
  // adding 0.5 to 2^52 + 1 would itself round up to the next even number, and 1e300 scaled by 1e10
  // would overflow to infinity.
  const Case cases[] = {
      {1234.5678, -2, 1200},
      {0.125, 2, 0.13},
      {1.005, 2, 1},
      {2.5, 0, 3},
      {-2.5, 0, -3},
      {-0.125, 2, -0.13},
      {1.23456, 3, 1.235},
      {4503599627370497.0, 0, 4503599627370497.0},
      {1e300, 10, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundFloat(c.x, c.n), c.want) << c.x << " " << c.n;
  EXPECT_TRUE(std::isnan(RoundFloat(std::nan(""), 2)));
  EXPECT_EQ(RoundFloat(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
}

TEST(Numeric, CheckNumberAndRationalS) {
  EXPECT_TRUE(CheckNumber(1e308).ok());
  EXPECT_TRUE(CheckNumber(0).ok());
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
    Status st = CheckNumber(bad);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "NaN or Inf value");
  }
  EXPECT_DOUBLE_EQ(RationalS(0.5, 1, 2), 0.5);
  // Outside 0 to 1 the result is held at the nearer end, whatever k and p are, even a negative p.
  for (double k : {0.1, 1.0, 7.0})
    for (double p : {-3.0, 0.5, 2.0}) {
      EXPECT_EQ(RationalS(0, k, p), 0);
      EXPECT_EQ(RationalS(-1, k, p), 0);
      EXPECT_EQ(RationalS(1, k, p), 1);
      EXPECT_EQ(RationalS(2, k, p), 1);
      double v = RationalS(0.3, k, p);
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 1);
    }
  EXPECT_TRUE(std::isnan(RationalS(std::nan(""), 1, 2)));
}

struct CandleT {
  Fixed64 OpenTime;
  double OpenPrice = 0, HighPrice = 0, LowPrice = 0, ClosePrice = 0, VolumeBase = 0;
};
ZENTROVA_RECORD(CandleT, OpenTime, OpenPrice, HighPrice, LowPrice, ClosePrice, VolumeBase);

struct LayerT {
  std::vector<int> Sizes;
  // Narrow on purpose: 300 does not fit, which the overflow case below needs.
  int8_t Small = 0;
};
ZENTROVA_RECORD(LayerT, Sizes, Small);

struct SetT {
  std::string Name;
  std::vector<LayerT> Layers;
  std::map<std::string, int> Table;
};
ZENTROVA_RECORD(SetT, Name, Layers, Table);

// The five doubles take 40 bytes and OpenTime the other 8.
TEST(Tools, SizeVariableOfACandle) { EXPECT_EQ(SizeVariable(CandleT{}), 48); }

TEST(Tools, DebugDecode) {
  SetT good{"n", {{{1, 2}, 3}}, {{"a", 1}}};
  std::string msg;
  EncodeMsgpack(good, &msg).IgnoreError();
  SetT dst;
  EXPECT_TRUE(DebugDecode(msg, &dst).ok());
  EXPECT_EQ(dst.Layers[0].Sizes, (std::vector<int>{1, 2}));

  // A float in an integer field: explained with path, type, value and offset.
  {
    // The offset counts bytes of the JSON form, where the sorted map puts Layers before Name. The
    // text up to the comma after 1 takes 23 bytes and 2.5 three more, giving 26.
    AnyValue bad = std::map<std::string, AnyValue>{
        {"Name", "n"}, {"Layers", std::vector<AnyValue>{std::map<std::string, AnyValue>{{"Sizes", std::vector<AnyValue>{1, 2.5}}}}}};
    EncodeMsgpack(bad, &msg).IgnoreError();
    LogCapture log;
    SetT d;
    Status st = DebugDecode(msg, &d);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(log.Contains("⚠️ Ошибка Msgpack: ")) << log.All();
    EXPECT_TRUE(log.Contains(". Запускаем глубокий анализ...")) << log.All();
    // {"Layers":[{"Sizes":[1,2.5]}],"Name":"n"}: 2.5 ends at byte 27.
    EXPECT_EQ(st.message(),
              "Невалидное поле структуры:  'Layers.Sizes' Ожидался тип: int Пришло значение: number 2.5 (offset 26)\n");
  }
  // An overflow that JSON also refuses.
  {
    AnyValue bad = std::map<std::string, AnyValue>{{"Layers", std::vector<AnyValue>{std::map<std::string, AnyValue>{{"Small", 300}}}}};
    EncodeMsgpack(bad, &msg).IgnoreError();
    SetT d;
    Status st = DebugDecode(msg, &d);
    EXPECT_NE(st.message().find("'Layers.Small' Ожидался тип: int8 Пришло значение: number 300"), std::string::npos)
        << st.message();
  }
  // Not a map at all.
  {
    // Only the start of the message is compared, since the decoder's own text follows it.
    EncodeMsgpack(std::vector<int>{1}, &msg).IgnoreError();
    SetT d;
    Status st = DebugDecode(msg, &d);
    EXPECT_EQ(st.message().rfind("фатальная ошибка: структура данных повреждена, даже map не читается: ", 0), 0u)
        << st.message();
  }
  // A NaN cannot become JSON.
  {
    // Name is a text field, so the typed decoding fails first; the conversion to JSON then fails
    // on the value itself.
    AnyValue bad = std::map<std::string, AnyValue>{{"Name", std::nan("")}};
    EncodeMsgpack(bad, &msg).IgnoreError();
    SetT d;
    Status st = DebugDecode(msg, &d);
    EXPECT_EQ(st.message().rfind("ошибка конвертации в JSON для анализа: ", 0), 0u) << st.message();
  }
  // Table keys that are integers: MessagePack refuses them, the generic road reads them as texts.
  {
    // A map of one entry, Table, holding a map from the integer 1 to 2. The destination is filled
    // by way of JSON, with key "1", although the status still carries a message.
    std::string m = "\x81\xa5Table\x81\x01\x02";
    SetT d;
    Status st = DebugDecode(m, &d);
    EXPECT_EQ(st.message(), "JSON смог переварить данные, а Msgpack нет. Проверьте переполнения (int8 vs int64) или бинарные поля");
    EXPECT_EQ(d.Table.at("1"), 2);
  }
}

}  // namespace zentrova
