#pragma once
// The "LSTMMLP" kind: an LSTM (NN_LSTM_Struct) whose last hidden state feeds a perceptron head;
// the head's output is the kind's output. The kind's own batch fields govern training (those
// of its recurrent part are not used); the rate schedules live in the head and in each gate.
//
// Thread safety: none; one instance serves one task at a time. PreAllocate(step count) after
// every load, copy or reshape. A record left by a failed NewLSTMMLP has neither gates nor head:
// every pass and Check refuse it with an error.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Status.h"
#include "nn/NN_LSTM.h"
#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"
#include "nn/NN_RecurrentHeadKind.h"

namespace zentrova {

struct NN_LSTMMLP_Struct : NN_RecurrentHeadKind<NN_LSTMMLP_Struct, NN_LSTM_Struct> {
  NN_LSTM_Struct LSTM;  // recurrent part

  Status SetStruct(const std::vector<int64_t>& i, const std::vector<int64_t>& f, const std::vector<int64_t>& o,
                   const std::vector<int64_t>& c, const std::vector<int64_t>& head);
  Status SetActivation(const std::vector<std::string>& i, const std::vector<std::string>& f,
                       const std::vector<std::string>& o, const std::vector<std::string>& c,
                       const std::vector<std::string>& head);

  static NN_LSTM_Struct& Part(NN_LSTMMLP_Struct& k) { return k.LSTM; }
  static const NN_LSTM_Struct& Part(const NN_LSTMMLP_Struct& k) { return k.LSTM; }
  static const NN_MLP_Struct& FirstGate(const NN_LSTM_Struct& r) { return r.MLPi; }
  static constexpr bool kHeadRatesFirst = false;
};
// Instantiated in nn/NN_LSTM_MLP.cpp.
extern template struct NN_RecurrentHeadKind<NN_LSTMMLP_Struct, NN_LSTM_Struct>;

// On a head whose first size differs from the recurrent list's last, logs
// "ОШИБКА!!! StructMLP[-1]=.. StructMLP[0]=.." and returns a record with only NIn and NOut set;
// *err (when given) then holds "Struct NJoin".
NN_LSTMMLP_Struct NewLSTMMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                           const std::string& optimization, double rate, Status* err = nullptr);

#if __has_include("app/Record.h")
}  // namespace zentrova
#include "app/Record.h"
namespace zentrova {

ZENTROVA_RECORD(NN_LSTMMLP_Struct, LSTM, MLP, NIn, NOut, InRangeFrom, InRangeTo, OutRangeFrom, OutRangeTo,
                BatchExpression, BatchExpressionOn, BatchExpressionValid, BatchSize, BatchCount);
#endif

}  // namespace zentrova
