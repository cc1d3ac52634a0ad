// Batch-size and rate schedules of the perceptron: expressions of the epoch count and of the
// batch size, checked at fixed sample values.

#include <cmath>

#include "app/Log.h"
#include "nn/Expression.h"
#include "nn/NN_MLP.h"

namespace zentrova {

int64_t NN_MLP_Struct::SetBatchExpression(double epoch) {
  if (!BatchExpressionOn) return BatchSize;
  double r = 0;
  if (Status st = Eval1Var(BatchExpression, "Epoch", epoch, &r); !st.ok()) {
    LOG("ОШИБКА!!!  {}", st.message());
    return 0;
  }
  // Halves away from zero; NaN, negatives and values beyond a signed 64-bit integer give 0.
  const double rounded = std::round(r);
  int64_t b = 0;
  if (rounded >= 0 && rounded < 9223372036854775808.0) b = static_cast<int64_t>(rounded);
  BatchSize = b;
  return b;
}

void NN_MLP_Struct::SetRateExpression(int64_t batch) {
  if (!RateExpressionOn) return;
  const int64_t b = batch <= 0 ? 1 : batch;
  double r = 0;
  if (Status st = Eval1Var(RateExpression, "Batch", static_cast<double>(b), &r); !st.ok()) {
    LOG("ОШИБКА!!!  {}", st.message());
    return;
  }
  if (!(std::isfinite(r) && r > 0)) {
    LOG("ОШИБКА!!! Некорректный Rate {}", r);
    return;
  }
  SetOptimization(Optimization, r);
}

void NN_MLP_Struct::CheckBatchExpression() {
  if (!BatchExpressionOn) return;
  for (int64_t e : {0, 1, 2, 3, 10, 100, 1000}) {
    double r = 0;
    if (Status st = Eval1Var(BatchExpression, "Epoch", static_cast<double>(e), &r); !st.ok()) {
      BatchExpressionValid = false;
      LOG("ОШИБКА!!! Expression={} Epoch={} err={}", BatchExpression, e, st.message());
      return;
    }
  }
  BatchExpressionValid = true;
}

void NN_MLP_Struct::CheckRateExpression() {
  if (!RateExpressionOn) return;
  for (int64_t b : {1, 2, 3, 10, 100, 1000}) {
    double r = 0;
    if (Status st = Eval1Var(RateExpression, "Batch", static_cast<double>(b), &r); !st.ok()) {
      RateExpressionValid = false;
      LOG("ОШИБКА!!! Expression={} Batch={} err={}", RateExpression, b, st.message());
      return;
    }
  }
  RateExpressionValid = true;
}

}  // namespace zentrova
