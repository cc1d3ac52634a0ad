#pragma once
// What the "recurrent part + perceptron head" kinds (GRUMLP, LSTMMLP) share: the fields after
// the recurrent part and the calls that forward to both parts. Kind is the kind's record,
// which declares its recurrent part (of type Recurrent) itself, because the stored record names
// that field after the kind's part ("GRU", "LSTM"); Kind gives it through Part(Kind&) and
// Part(const Kind&), and says with kHeadRatesFirst whether the head's rate schedule
// is set and checked before the part's.
//
// Thread safety: none; one instance serves one task at a time.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Status.h"
#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"

namespace zentrova {

template <class Kind, class Recurrent>
struct NN_RecurrentHeadKind {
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

 private:
  Kind& kind() { return static_cast<Kind&>(*this); }
  const Kind& kind() const { return static_cast<const Kind&>(*this); }
  Recurrent& part() { return Kind::Part(kind()); }
  const Recurrent& part() const { return Kind::Part(kind()); }
};

}  // namespace zentrova
