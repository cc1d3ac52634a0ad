/*
 * Steps that composite networks share: turning an expression into a batch size, testing an inner
 * perceptron's arrays against its layer list, and applying one operation to a list of gates.
 * Nothing is kept between calls; the functions work on perceptrons and fields that the caller owns
 * and passes in.
 */
#include "nn/NN_Kind.h"

#include <algorithm>
#include <cmath>

#include "app/Log.h"
#include "nn/Expression.h"

namespace zentrova {

int64_t KindSetBatchExpression(const std::string& expression, bool on, double epoch, int64_t* batchSize) {
  if (!on) return *batchSize;
  double r = 0;
  Status err = Eval1Var(expression, "Epoch", epoch, &r);
  if (!err.ok()) {
    LOG("ОШИБКА!!!  {}", err.message());
    return 0;
  }
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so such results
  // skip the conversion and leave 0. Otherwise 2.5 becomes 3 and 0.4 becomes 0.
  int64_t b = 0;
  // 2^63 is the first double a signed 64-bit integer cannot hold.
  if (!std::isnan(r) && r >= 0 && r < 9223372036854775808.0) {
    double rounded = std::round(r);  // halves away from zero
    b = rounded >= 9223372036854775808.0 ? 0 : static_cast<int64_t>(rounded);
  }
  *batchSize = b;
  return b;
}

void KindCheckBatchExpression(const std::string& expression, bool on, bool* valid) {
  if (!on) return;
  static const int kEpochs[] = {0, 1, 2, 3, 10, 100, 1000};
  // The first epoch that fails to evaluate ends the check. Only evaluation errors count: a result
  // of -5 still passes, and KindSetBatchExpression later turns it into 0.
  for (int e : kEpochs) {
    double r = 0;
    Status err = Eval1Var(expression, "Epoch", e, &r);
    if (!err.ok()) {
      *valid = false;
      LOG("ОШИБКА!!! Expression={} Epoch={} err={}", expression, e, err.message());
      return;
    }
  }
  *valid = true;
}

bool MLPUsable(const NN_MLP_Struct& m) {
  const size_t L = m.Struct.size();
  if (L < 2) return false;
  // n sums the neurons and a the weights between neighbouring layers. For Struct {3, 4, 2}, n = 9
  // and a = 3*4 + 4*2 = 20.
  int64_t a = 0, n = 0;
  for (size_t i = 0; i < L; ++i) {
    if (m.Struct[i] < 0) return false;
    n += m.Struct[i];
    if (i > 0) a += m.Struct[i - 1] * m.Struct[i];
  }
  const auto A = static_cast<size_t>(a), N = static_cast<size_t>(n);
  return m.Activation.size() == L && m.A_Li.size() == L && m.N_Li.size() == L + 1 &&
         m.A_W.size() == A && m.A_GradSum.size() == A && m.N_B.size() == N && m.N_Out.size() == N &&
         m.N_Grad.size() == N && m.N_GradSum.size() == N && m.NIn == m.Struct.front() &&
         m.NOut == m.Struct.back();
}

bool MLPFits(const NN_MLP_Struct& m, int64_t nIn, int64_t nOut) {
  return MLPUsable(m) && m.Struct.front() == nIn && m.Struct.back() == nOut;
}

Status KindError(const std::string& text) {
  LOG("ОШИБКА!!!  {}", text);
  return Status::Error(text);
}

Status KindGatesSetInOut(KindGates gates, int64_t nIn, int64_t nOut, int64_t* nInOf, int64_t* nOutOf) {
  for (const NN_MLP_Struct* m : gates)
    if (m->Struct.empty()) return KindError("Struct Empty");
  *nInOf = nIn;
  *nOutOf = nOut;
  // Only the layer lists change here, the weight and neuron arrays keep their sizes. With nIn = 3
  // and nOut = 2 each gate gets 5 inputs and 2 outputs.
  for (NN_MLP_Struct* m : gates) {
    m->Struct.front() = nIn + nOut;
    m->Struct.back() = nOut;
  }
  return Status::OK();
}

void KindGatesSetRateExpression(KindGates gates, int64_t batch) {
  for (NN_MLP_Struct* m : gates) m->SetRateExpression(batch);
}

void KindGatesCheckRateExpression(KindGates gates) {
  for (NN_MLP_Struct* m : gates) m->CheckRateExpression();
}

Status KindGatesResetTrain(KindGates gates) {
  Status st;
  for (NN_MLP_Struct* m : gates) {
    Status s = m->ResetTrain();
    // A failure does not stop the loop, so the remaining gates are still reset.
    if (!s.ok()) st = s;
  }
  return st;
}

Status KindGatesCheckValueNN(KindConstGates gates) {
  Status result;
  for (const NN_MLP_Struct* m : gates) {
    Status s = m->CheckValueNN();
    if (!s.ok()) {
      LOG("ОШИБКА!!!  {}", s.message());
      result = s;
    }
  }
  return result;
}

Status KindGatesCheckInRange(KindConstGates gates, double* inFrom, double* inTo, Status err) {
  bool fromDiffers = false, toDiffers = false;
  // The list must not be empty. The kind's own old bound takes no part in the maximum or minimum:
  // gates starting at -1 and 0 give 0, whatever *inFrom was.
  double fromMax = gates.front()->InRangeFrom, toMin = gates.front()->InRangeTo;
  for (const NN_MLP_Struct* m : gates) {
    if (!(*inFrom == m->InRangeFrom)) fromDiffers = true;
    if (!(*inTo == m->InRangeTo)) toDiffers = true;
    fromMax = std::max(fromMax, m->InRangeFrom);
    toMin = std::min(toMin, m->InRangeTo);
  }
  if (fromDiffers) {
    err = Status::Error("Struct InRangeFrom");
    LOG("Предупреждение!  {}", err.message());
    *inFrom = fromMax;
  }
  if (toDiffers) {
    err = Status::Error("Struct InRangeTo");
    LOG("Предупреждение!  {}", err.message());
    *inTo = toMin;
  }
  return err;
}

}  // namespace zentrova
