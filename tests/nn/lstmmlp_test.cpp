// LSTM with perceptron head: construction and its failure, reshaping, gradients through the head
// and through time against finite differences, batching, checks, refused calls, learning and
// record round trips.

#include "nn/NN_LSTM_MLP.h"

#include <random>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

using namespace nnkinds;

namespace {

using Kind = NN_LSTMMLP_Struct;
#define REC LSTM
#define HEAD_SUITE LSTMMLP
const char* const kRecName = "LSTM";

Kind Make(const std::vector<int64_t>& rec, const std::vector<int64_t>& head, const std::string& opt, double rate,
          Status* err = nullptr) {
  return NewLSTMMLP(rec, head, opt, rate, err);
}

std::vector<NN_MLP_Struct*> Parts(Kind& k) {
  return {&k.MLP, &k.LSTM.MLPi, &k.LSTM.MLPf, &k.LSTM.MLPo, &k.LSTM.MLPc};
}
const NN_MLP_Struct& FirstGate(const Kind& k) { return k.LSTM.MLPi; }

Status Reshape(Kind& k, const std::vector<std::vector<int64_t>>& lists) {
  return k.SetStruct(lists[0], lists[1], lists[2], lists[3], lists[4]);
}
Status Activate(Kind& k, const std::vector<std::string>& gate, const std::vector<std::string>& head) {
  return k.SetActivation(gate, gate, gate, gate, head);
}
constexpr int kGates = 4;

#include "tests/nn/HeadKindTests.inc"
