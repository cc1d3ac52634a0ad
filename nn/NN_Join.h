#pragma once
// NNStruct: the one network an NN set owns. It holds a record of each of the six kinds side by
// side, names the one in use in Type and hands every operation to that record, so that callers
// run, train and check a network without knowing its kind. Beside the routing it keeps copies
// of the chosen record's ranges and sizes (Read_Range, Read_NInNOut), which Check compares.
//
// Thread safety: none; the kinds keep their scratch buffers inside their records, so one
// instance serves one task at a time. Outputs are handed out as the caller's own copies.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Status.h"
#include "nn/NN_AE.h"
#include "nn/NN_GRU.h"
#include "nn/NN_GRU_MLP.h"
#include "nn/NN_Kind.h"
#include "nn/NN_LSTM.h"
#include "nn/NN_LSTM_MLP.h"
#include "nn/NN_MLP.h"

namespace zentrova {

struct NNStruct {
  std::string Type;     // "MLP", "GRU", "LSTM", "AEMLP", "GRUMLP" or "LSTMMLP", exact
  std::string In_Type;  // "Fixed": one flat vector; "Time": a sequence of steps
  double OutRangeFrom = 0, OutRangeTo = 0;  // copies of the chosen record's
  double InRangeFrom = 0, InRangeTo = 0;
  int64_t NIn = 0, NOut = 0;  // "Fixed": flat input length; "Time": values per step
  NN_MLP_Struct MLP;
  NN_GRU_Struct GRU;
  NN_LSTM_Struct LSTM;
  NN_GRUMLP_Struct GRUMLP;
  NN_LSTMMLP_Struct LSTMMLP;
  NN_AEMLP_Struct AEMLP;

  // Type takes the name whatever it is; In_Type follows for the six names ("NN Type" otherwise).
  Status SetType(const std::string& type);
  Status Read_Range();
  Status Read_NInNOut();
  // in: the flat input ("Fixed" kinds), steps: the step matrix ("Time" kinds); the other may be
  // empty. *out receives a copy of the output.
  Status Forward(std::span<const double> in, const NNSteps& steps, std::vector<double>* out);
  // One lesson; *out receives a copy of the lesson's forward output.
  Status Train(std::span<const double> in, const NNSteps& steps, std::span<const double> target,
               std::vector<double>* out);
  Status ResetTrain();
  // *batch receives the batch size in force (0 for an unknown Type).
  Status SetBatchExpression(double epoch, int64_t* batch);
  Status SetRateExpression(int64_t batch);
  Status CheckBatchExpression();
  Status CheckRateExpression();
  Status Check();
  Status CheckValueNN();

  // Lesson scratch, not part of the record.
  std::vector<double> lessonGrad_;

 private:
  Status TrainMLP(std::span<const double> in, std::span<const double> target, std::vector<double>* out);
};

// The sizes an NN set asks of its network, from the fields that decide them. set must offer
// In_Points, In_Volume, In_Time, NN.In_Type and Output (each element with Prediction).
// Results: the network input width for NN.In_Type, NOut, NInFixed (the flat vector's length
// whatever the input form) and NOut again. Errors "NN In_Points", "NN In_Type", "NN Output".
template <class Set>
Status NNSetSizes(const Set& set, int64_t* nIn, int64_t* nOut, int64_t* nInFixed, int64_t* nOut2) {
  *nIn = *nOut = *nInFixed = *nOut2 = 0;
  // A negative count would size negative vectors, a huge one overflow the product below.
  if (set.In_Points <= 0 || set.In_Points > INT64_MAX / 3) {
    LOG("ОШИБКА!!!");
    return Status::Error("NN In_Points");
  }
  const int64_t w = 1 + (set.In_Volume ? 1 : 0) + (set.In_Time ? 1 : 0);
  *nInFixed = static_cast<int64_t>(set.In_Points) * w;
  if (set.NN.In_Type == "Time") {
    *nIn = w;
  } else if (set.NN.In_Type == "Fixed") {
    *nIn = *nInFixed;
  } else {
    LOG("ОШИБКА!!!");
    return Status::Error("NN In_Type");
  }
  if (set.Output.empty()) {
    LOG("ОШИБКА!!!");
    return Status::Error("NN Output");
  }
  int64_t predictions = 0;
  for (const auto& o : set.Output)
    if (o.Prediction) ++predictions;
  *nOut = *nOut2 = 2 * (static_cast<int64_t>(set.Output.size()) + 2 * predictions);
  return Status::OK();
}

#if __has_include("app/Record.h")
}  // namespace zentrova
#include "app/Record.h"
namespace zentrova {

ZENTROVA_RECORD(NNStruct, Type, In_Type, OutRangeFrom, OutRangeTo, InRangeFrom, InRangeTo, NIn, NOut, MLP, GRU,
                LSTM, GRUMLP, LSTMMLP, AEMLP);
#endif

}  // namespace zentrova
