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

namespace zentrova {

struct NN_LSTMMLP_Struct {
  NN_LSTM_Struct LSTM;  // recurrent part
  NN_MLP_Struct MLP;  // head, reading h_T
  int64_t NIn = 0;    // values per step
  int64_t NOut = 0;   // the head's outputs
  double InRangeFrom = 0, InRangeTo = 0;
  double OutRangeFrom = 0, OutRangeTo = 0;
  std::string BatchExpression;
  bool BatchExpressionOn = false;
  bool BatchExpressionValid = false;
  int64_t BatchSize = 0;
  int64_t BatchCount = 0;

  // nIn per step, nOut outputs; the hidden size (the head's first size) stays.
  Status SetInOut(int64_t nIn, int64_t nOut);
  Status SetStruct(const std::vector<int64_t>& i, const std::vector<int64_t>& f, const std::vector<int64_t>& o,
                   const std::vector<int64_t>& c, const std::vector<int64_t>& head);
  Status SetActivation(const std::vector<std::string>& i, const std::vector<std::string>& f,
                       const std::vector<std::string>& o, const std::vector<std::string>& c,
                       const std::vector<std::string>& head);

  int64_t SetBatchExpression(double epoch);
  void SetRateExpression(int64_t batch);
  void CheckBatchExpression();
  void CheckRateExpression();

  Status ResetTrain();
  Status Check();
  // Non-finite biases or weights in the head or any gate: "Value NN invalid".
  Status CheckValueNN() const;

  Status PreAllocate(int64_t steps);
  // *out receives the head's NOut outputs (its capacity is reused).
  Status Forward(const NNSteps& steps, std::vector<double>* out);
  Status Train(const NNSteps& steps, std::span<const double> target, std::vector<double>* out);
  // g: the gradient at the head's outputs.
  Status Backward(std::span<const double> g);
  void WeightsUpdate();

  static Status OutGrad(std::span<const double> target, std::span<const double> output, std::vector<double>* out);

  // Lesson scratch, not part of the record.
  std::vector<double> lessonGrad_;
};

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
