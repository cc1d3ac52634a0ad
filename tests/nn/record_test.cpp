// The perceptron as a stored and transported record: every field travels, every double comes
// back with the same bits, and a network saved in mid-training continues exactly as one that
// never left memory.

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app/Record.h"
#include "nn/NN_MLP.h"
#include "nn/Random.h"

namespace zentrova {

namespace {

using Vec = std::vector<double>;

// Byte-exact identity of two networks: MessagePack carries every double as 0xcb + its 8 bytes,
// so equal encodings mean equal bits everywhere; the main arrays are compared directly as well.
void ExpectSameBits(const NN_MLP_Struct& a, const NN_MLP_Struct& b) {
  std::string ea, eb;
  ASSERT_TRUE(EncodeMsgpack(a, &ea).ok());
  ASSERT_TRUE(EncodeMsgpack(b, &eb).ok());
  EXPECT_TRUE(ea == eb) << "encodings differ";
  for (auto field : {&NN_MLP_Struct::A_W, &NN_MLP_Struct::N_B, &NN_MLP_Struct::A_v, &NN_MLP_Struct::N_Out}) {
    const Vec &x = a.*field, &y = b.*field;
    ASSERT_EQ(x.size(), y.size());
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0);
  }
}

// A network with every kind of state filled in, and awkward doubles in its settings.
NN_MLP_Struct Trained(const std::string& opt) {
  RandomSeed(99);
  NN_MLP_Struct M = NewMLP({3, 5, 2}, "ELU", "Tanh", opt, 0.01);
  M.ClipGradMaxNorm = 0.5;
  M.WeightDecay = 1e-4;
  M.UpdateWeightEMA_iCheck = 2;
  M.BatchSize = 3;
  M.RateExpression = "0.001 * Batch";
  M.BatchExpression = "Epoch + 1";
  M.BatchExpressionOn = true;
  M.InitBias = -0.0;
  M.RMSPropEpsilon = 5e-324;  // the smallest subnormal
  M.AdamEpsilon = std::numeric_limits<double>::max();
  M.InRangeTo = 0.1 + 0.2;  // not the shortest decimal of anything simple
  Vec o;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(M.Train(Vec{0.1 * i, -0.3, 0.7}, Vec{0.2, -0.1}, &o).ok());
  return M;
}

TEST(MLPRecord, JsonAndMsgpackRoundTripsKeepEveryBit) {
  for (const char* opt : {"Momentum", "Adan", "Adam"}) {
    SCOPED_TRACE(opt);
    const NN_MLP_Struct M = Trained(opt);
    ASSERT_NE(M.BatchCount, 0) << "stored in the middle of a batch";

    std::string json;
    ASSERT_TRUE(EncodeJson(M, &json).ok());
    NN_MLP_Struct J;
    ASSERT_TRUE(DecodeJson(json, &J).ok());
    ExpectSameBits(M, J);
    EXPECT_EQ(std::signbit(J.InitBias), true) << "-0 stays -0";
    EXPECT_EQ(J.RMSPropEpsilon, 5e-324);
    EXPECT_EQ(J.ActivationRange, M.ActivationRange);
    EXPECT_EQ(J.Activation, M.Activation);
    EXPECT_EQ(J.RateExpression, M.RateExpression);

    std::string mp;
    ASSERT_TRUE(EncodeMsgpack(M, &mp).ok());
    NN_MLP_Struct P;
    ASSERT_TRUE(DecodeMsgpack(mp, &P).ok());
    ExpectSameBits(M, P);

    NN_MLP_Struct C;
    ASSERT_TRUE(DeepCopyObj(M, &C).ok());
    ExpectSameBits(M, C);
  }
}

TEST(MLPRecord, FieldNamesAndShapes) {
  const NN_MLP_Struct M = NewMLP({2, 3, 1}, "LeakyReLU", "Tanh", "Momentum", 0.01);
  std::string json;
  ASSERT_TRUE(EncodeJson(M, &json).ok());
  EXPECT_EQ(json.rfind("{\"Name\":\"MLP\",\"Struct\":[2,3,1],\"NIn\":2,\"NOut\":1,", 0), 0u) << json.substr(0, 80);
  EXPECT_NE(json.find("\"ActivationRange\":{\"ELU\":{\"InFrom\":-1"), std::string::npos);
  // A map of maps: each activation's record under the keys InFrom, InTo, OutFrom, OutTo.
  size_t at = json.find("\"LeakyReLU\":{");
  ASSERT_NE(at, std::string::npos);
  for (const char* key : {"\"InFrom\":", "\"InTo\":", "\"OutFrom\":", "\"OutTo\":"}) {
    const size_t next = json.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    EXPECT_LT(next - at, 30u) << key;
    at = next;
  }
  EXPECT_NE(json.find("\"BatchSize\":0,\"BatchCount\":0}"), std::string::npos);
  // Scratch arrays and optimiser state travel too.
  for (const char* f : {"\"N_Out\":", "\"N_Grad\":", "\"A_W_Old\":", "\"A_GradSumPrev\":", "\"UpdateWeightEMA\":"})
    EXPECT_NE(json.find(f), std::string::npos) << f;

  // Plain integers in their shortest MessagePack form: "NIn" then positive fixint 2.
  std::string mp;
  ASSERT_TRUE(EncodeMsgpack(M, &mp).ok());
  const std::string nin = std::string("\xa3NIn\x02", 5);
  EXPECT_NE(mp.find(nin), std::string::npos);
  // A double setting as 0xcb + 8 bytes even when it is integral: ELU_k = 1.
  const std::string elu = std::string("\xa5" "ELU_k\xcb\x3f\xf0\0\0\0\0\0\0", 15);
  EXPECT_NE(mp.find(elu), std::string::npos);
}

TEST(MLPRecord, NonFiniteValueMakesTheRecordUnstorable) {
  NN_MLP_Struct M = NewMLP({2, 2}, "Tanh", "Tanh", "Momentum", 0.01);
  M.A_m[1] = std::nan("");
  std::string json;
  EXPECT_FALSE(EncodeJson(M, &json).ok());
  EXPECT_FALSE(M.CheckValueNN().ok()) << "the value check finds what storing would refuse";
}

// Save in the middle of a batch, load, train on: the same bits as training straight through.
TEST(MLPRecord, SaveLoadTrainEqualsStraightThrough) {
  for (const char* opt : {"SGD", "Momentum", "Nesterov", "RMSProp", "Adam", "Adan"}) {
    for (int codec = 0; codec < 2; ++codec) {
      SCOPED_TRACE(std::string(opt) + (codec ? " msgpack" : " json"));
      NN_MLP_Struct straight = Trained(opt);
      std::string bytes;
      NN_MLP_Struct loaded;
      if (codec == 0) {
        ASSERT_TRUE(EncodeJson(straight, &bytes).ok());
        ASSERT_TRUE(DecodeJson(bytes, &loaded).ok());
      } else {
        ASSERT_TRUE(EncodeMsgpack(straight, &bytes).ok());
        ASSERT_TRUE(DecodeMsgpack(bytes, &loaded).ok());
      }
      Vec a, b;
      for (int i = 0; i < 25; ++i) {
        const Vec x{0.05 * i, 0.4 - 0.01 * i, -0.2}, t{0.3, -0.6};
        ASSERT_TRUE(straight.Train(x, t, &a).ok());
        ASSERT_TRUE(loaded.Train(x, t, &b).ok());
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
      }
      ExpectSameBits(straight, loaded);
    }
  }
}

}  // namespace

}  // namespace zentrova
