#pragma once
// Pieces shared by the composite network kinds (autoencoder, GRU, LSTM and their head kinds):
// the kind-level batch schedule, the usability test of an inner perceptron, and the step-matrix
// type of the recurrent kinds. The kinds' own batch fields govern their training; the rate
// schedule lives in every inner perceptron.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Status.h"
#include "nn/NN_MLP.h"

namespace zentrova {

// One lesson of a "Time" kind: a list of time steps, each a vector of NIn values.
using NNSteps = std::vector<std::vector<double>>;

// The batch schedule on a kind's own fields: when on, BatchExpression is evaluated at "Epoch",
// rounded half away from zero (negative, NaN or out of range: 0) and stored in *batchSize.
// An evaluation error is logged, *batchSize stays and 0 is returned. Off: *batchSize unchanged.
int64_t KindSetBatchExpression(const std::string& expression, bool on, double epoch, int64_t* batchSize);

// The check of a kind's batch expression at Epoch = 0, 1, 2, 3, 10, 100, 1000; sets *valid.
// Off: nothing changes.
void KindCheckBatchExpression(const std::string& expression, bool on, bool* valid);

// True when the perceptron has at least two layers and its arrays match its Struct, so its
// passes can run; a gate of a failed construction (no layers) is not usable.
bool MLPUsable(const NN_MLP_Struct& m);

// True when the perceptron is usable and reads nIn values and yields nOut values.
bool MLPFits(const NN_MLP_Struct& m, int64_t nIn, int64_t nOut);

// Logs "ОШИБКА!!!  <text>" and returns the error of that text.
Status KindError(const std::string& text);

// The steps a recurrent kind takes over every gate alike, the gates in the kind's order.
using KindGates = std::span<NN_MLP_Struct* const>;
using KindConstGates = std::span<const NN_MLP_Struct* const>;
// Sets *nInOf and *nOutOf and every gate's first and last layer; "Struct Empty" (logged) when
// a gate has no layers, and then nothing changes.
Status KindGatesSetInOut(KindGates gates, int64_t nIn, int64_t nOut, int64_t* nInOf, int64_t* nOutOf);
void KindGatesSetRateExpression(KindGates gates, int64_t batch);
void KindGatesCheckRateExpression(KindGates gates);
// The last failure of the gates' resets.
Status KindGatesResetTrain(KindGates gates);
// Any gate's failure (each logged) fails the whole network.
Status KindGatesCheckValueNN(KindConstGates gates);
// The kind's input range against its gates': where any gate's differs, the range narrows to
// what every gate takes, with a warning; returns err, or the last such warning.
Status KindGatesCheckInRange(KindConstGates gates, double* inFrom, double* inTo, Status err);

// Sets every entry of v to 0 without changing its size.
inline void KindZero(std::vector<double>& v) {
  for (double& x : v) x = 0;
}
// Sizes v to n zeros (keeps its capacity).
inline void KindZeros(std::vector<double>& v, int64_t n) {
  v.assign(static_cast<size_t>(n < 0 ? 0 : n), 0.0);
}
// True when v holds count vectors of width values each.
inline bool KindSizesAre(const std::vector<std::vector<double>>& v, size_t count, size_t width) {
  if (v.size() != count) return false;
  for (const auto& x : v)
    if (x.size() != width) return false;
  return true;
}

// Lesson gradient of a kind trained in batches: each lesson carries 1/batchSize of its gradient.
inline void KindBatchScale(std::vector<double>& g, int64_t batchSize) {
  if (batchSize > 1) {
    const double inv = 1.0 / static_cast<double>(batchSize);
    for (double& x : g) x *= inv;
  }
}
// Counts one lesson of the batch; true when the weights are due for an update.
inline bool KindBatchDone(int64_t batchSize, int64_t* batchCount) {
  if (batchSize > 1) {
    ++*batchCount;
    if (*batchCount < batchSize) return false;
    *batchCount = 0;
  }
  return true;
}

// One lesson of a recurrent cell c (fields NOut, TempOutGrad, BatchSize, BatchCount): ready()
// checks the record and the steps once for both passes, forward() runs the forward pass and
// views h_T, backward(g) runs the backward pass on the gradient at h_T; the weights change once
// per BatchSize lessons. *out views h_T as forward() left it.
template <class Cell, class Ready, class Forward, class Backward>
Status KindCellLesson(Cell& c, std::span<const double> target, std::span<const double>* out, Ready ready,
                      Forward forward, Backward backward) {
  if (target.size() != static_cast<size_t>(c.NOut)) return KindError("NN Target");
  if (Status s = ready(); !s.ok()) return s;
  const std::span<const double> y = forward();
  Status s = NN_MLP_Struct::OutGradInto(target, y, c.TempOutGrad);
  if (!s.ok()) return s;
  KindBatchScale(c.TempOutGrad, c.BatchSize);
  s = backward(std::span<double>(c.TempOutGrad));
  if (!s.ok()) return s;
  *out = y;
  if (KindBatchDone(c.BatchSize, &c.BatchCount)) c.WeightsUpdate();
  return Status::OK();
}

}  // namespace zentrova
