// GRU with perceptron head: construction and its failure, reshaping, gradients through the head
// and through time against finite differences, batching, checks, refused calls, learning and
// record round trips.

#include "nn/NN_GRU_MLP.h"

#include <random>

#include <gtest/gtest.h>

#include "nn/Random.h"
#include "tests/nn/NNKindsFixture.h"
#include "tests/support/LogCapture.h"

using namespace nnkinds;

namespace {

using Kind = NN_GRUMLP_Struct;
#define REC GRU
#define HEAD_SUITE GRUMLP
const char* const kRecName = "GRU";

Kind Make(const std::vector<int64_t>& rec, const std::vector<int64_t>& head, const std::string& opt, double rate,
          Status* err = nullptr) {
  return NewGRUMLP(rec, head, opt, rate, err);
}

std::vector<NN_MLP_Struct*> Parts(Kind& k) { return {&k.MLP, &k.GRU.MLPr, &k.GRU.MLPz, &k.GRU.MLPh}; }
const NN_MLP_Struct& FirstGate(const Kind& k) { return k.GRU.MLPr; }

Status Reshape(Kind& k, const std::vector<std::vector<int64_t>>& lists) {
  return k.SetStruct(lists[0], lists[1], lists[2], lists[3]);
}
Status Activate(Kind& k, const std::vector<std::string>& gate, const std::vector<std::string>& head) {
  return k.ChangeActivation(gate, gate, gate, head);
}
constexpr int kGates = 3;

#include "tests/nn/HeadKindTests.inc"
