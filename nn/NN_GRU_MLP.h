#pragma once
// The "GRUMLP" kind: a GRU (NN_GRU_Struct) whose last hidden state feeds a perceptron head;
// the head's output is the kind's output. The kind's own batch fields govern training (those
// of its recurrent part are not used); the rate schedules live in the head and in each gate.
//
// Thread safety: none; one instance serves one task at a time. PreAllocate(step count) after
// every load, copy or reshape. A record left by a failed NewGRUMLP has neither gates nor head:
// every pass and Check refuse it with an error.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Status.h"
#include "nn/NN_GRU.h"
#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"
#include "nn/NN_RecurrentHeadKind.h"

namespace zentrova {

struct NN_GRUMLP_Struct : NN_RecurrentHeadKind<NN_GRUMLP_Struct, NN_GRU_Struct> {
  NN_GRU_Struct GRU;  // recurrent part

  Status SetStruct(const std::vector<int64_t>& r, const std::vector<int64_t>& z, const std::vector<int64_t>& h,
                   const std::vector<int64_t>& head);
  Status ChangeActivation(const std::vector<std::string>& r, const std::vector<std::string>& z,
                          const std::vector<std::string>& h, const std::vector<std::string>& head);

  static NN_GRU_Struct& Part(NN_GRUMLP_Struct& k) { return k.GRU; }
  static const NN_GRU_Struct& Part(const NN_GRUMLP_Struct& k) { return k.GRU; }
  static const NN_MLP_Struct& FirstGate(const NN_GRU_Struct& r) { return r.MLPr; }
  static constexpr bool kHeadRatesFirst = true;
};
// Instantiated in nn/NN_GRU_MLP.cpp.
extern template struct NN_RecurrentHeadKind<NN_GRUMLP_Struct, NN_GRU_Struct>;

// On a head whose first size differs from the recurrent list's last, logs
// "ОШИБКА!!! StructMLP[-1]=.. StructMLP[0]=.." and returns a record with only NIn and NOut set;
// *err (when given) then holds "Struct NJoin".
NN_GRUMLP_Struct NewGRUMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                           const std::string& optimization, double rate, Status* err = nullptr);

#if __has_include("app/Record.h")
}  // namespace zentrova
#include "app/Record.h"
namespace zentrova {

ZENTROVA_RECORD(NN_GRUMLP_Struct, GRU, MLP, NIn, NOut, InRangeFrom, InRangeTo, OutRangeFrom, OutRangeTo,
                BatchExpression, BatchExpressionOn, BatchExpressionValid, BatchSize, BatchCount);
#endif

}  // namespace zentrova
