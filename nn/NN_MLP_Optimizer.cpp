// Weight update of the perceptron: global-norm clipping, the weight-change indicator, the six
// optimisers (and "Momentum_Original"), decoupled weight decay.

#include <algorithm>
#include <cmath>
#include <string_view>

#include "app/Log.h"
#include "nn/Assembly.h"
#include "nn/NN_MLP.h"
#include "nn/NN_MLP_Internal.h"

namespace zentrova {

namespace {

constexpr const char* kUnknownOptimization = "ОШИБКА!!!  Алгоритмы оптимизации неопределен";

// Smoothing factor 2/size of an EMA. A size of 0 (or below) would give an infinite factor and
// turn the EMA into NaN for good; there the EMA takes the new value as it is.
double EmaFactor(double size) {
  const double k = 2.0 / size;
  return (size > 0 && std::isfinite(k)) ? k : 1.0;
}

// The rate field of a name of the six-optimiser table, or nullptr.
double* RateField(NN_MLP_Struct& M, const std::string& name) {
  if (name == "SGD") return &M.RateSGD;
  if (name == "Momentum") return &M.RateMomentum;
  if (name == "Nesterov") return &M.RateNesterov;
  if (name == "RMSProp") return &M.RateRMSProp;
  if (name == "Adam") return &M.RateAdam;
  if (name == "Adan") return &M.RateAdan;
  return nullptr;
}

}  // namespace

void NN_MLP_Struct::SetOptimization(const std::string& name, double rate) {
  Optimization = name;
  if (double* r = RateField(*this, name)) {
    *r = rate;
  } else {
    LOG("{}", kUnknownOptimization);
  }
}

void NN_MLP_Struct::ClippingGradient() {
  if (ClipGradMaxNorm == 0) return;
  const double s = A_ClippingGradientSumSquare(N_GradSum.data(), static_cast<int64_t>(N_GradSum.size())) +
                   A_ClippingGradientSumSquare(A_GradSum.data(), static_cast<int64_t>(A_GradSum.size()));
  const double norm = std::sqrt(s);
  const double k = EmaFactor(ClipGradLoadEMA_Size);
  ClipGradLoadEMA = (norm / ClipGradMaxNorm) * k + (1 - k) * ClipGradLoadEMA;
  if (norm > ClipGradMaxNorm) {
    const double f = ClipGradMaxNorm / norm;
    A_ClippingGradientScale(N_GradSum.data(), static_cast<int64_t>(N_GradSum.size()), f);
    A_ClippingGradientScale(A_GradSum.data(), static_cast<int64_t>(A_GradSum.size()), f);
  }
}

void NN_MLP_Struct::UpdateWeightIndicator() {
  const int64_t c = CounterWeightChanges;
  const int64_t P = UpdateWeightEMA_iCheck;
  if (P < 1) return;
  if (c % P == 0) {
    A_W_Old = A_W;
    return;
  }
  if ((c - 1) % P != 0) return;
  // Before the first snapshot the old copy holds the zeros of initialisation: a ratio against
  // it is the weights' norm times 1e8, not a change, so that sample is skipped.
  if (std::all_of(A_W_Old.begin(), A_W_Old.end(), [](double x) { return x == 0; })) return;
  const double k = EmaFactor(UpdateWeightEMA_Size);
  const size_t L = Struct.size();
  for (size_t i = 1; i < L; ++i) {
    double sa = 0, sb = 0;
    for (int64_t j = A_Li[i - 1]; j < A_Li[i]; ++j) {
      const double d = A_W[j] - A_W_Old[j];
      sa = sa + d * d;
      sb = sb + A_W_Old[j] * A_W_Old[j];
    }
    const double a = std::sqrt(sa), b = std::sqrt(sb);
    UpdateWeightEMA[i] = (1 - k) * UpdateWeightEMA[i] + (a / (b + 1e-8)) * k;
  }
}

void NN_MLP_Struct::L2Regularization() {
  if (WeightDecay == 0) return;
  double eta = 0;
  if (double* r = RateField(*this, Optimization)) {
    eta = *r;
  } else {
    LOG("{}", kUnknownOptimization);
  }
  const double f = 1 - eta * WeightDecay;
  for (double& w : A_W) w = w * f;
}

void NN_MLP_Struct::WeightsUpdate() {
  if (!nn_mlp_internal::ShapeStatus(*this).ok()) return;
  ClippingGradient();
  UpdateWeightIndicator();

  // Biases of layers 1..L-1 are one contiguous range, the weights another.
  const size_t b0 = static_cast<size_t>(N_Li[1]);
  const size_t nb = static_cast<size_t>(N_len) - b0;
  const size_t na = static_cast<size_t>(A_len);
  const double t = static_cast<double>(CounterWeightChanges);

  // One optimiser step over (p, g, state...) for biases and weights alike.
  auto forBoth = [&](auto&& step) {
    for (size_t i = b0; i < b0 + nb; ++i) step(N_B[i], N_GradSum[i], N_v[i], N_m[i], N_n[i], N_GradSumPrev[i]);
    for (size_t i = 0; i < na; ++i) step(A_W[i], A_GradSum[i], A_v[i], A_m[i], A_n[i], A_GradSumPrev[i]);
  };

  const std::string_view opt = Optimization;  // compares lengths before bytes
  if (opt == "SGD") {
    const double eta = RateSGD;
    forBoth([&](double& p, double& g, double&, double&, double&, double&) {
      p = p - g * eta;
      g = 0;
    });
  } else if (opt == "Momentum") {
    A_WeightsUpdateMomentum(N_v.data() + b0, N_B.data() + b0, N_GradSum.data() + b0, static_cast<int64_t>(nb),
                            RateMomentum, MomentumMomentum);
    A_WeightsUpdateMomentum(A_v.data(), A_W.data(), A_GradSum.data(), static_cast<int64_t>(na), RateMomentum,
                            MomentumMomentum);
  } else if (opt == "Momentum_Original") {
    const double eta = RateMomentum, mu = MomentumMomentum;
    forBoth([&](double& p, double& g, double& v, double&, double&, double&) {
      v = v * mu + g;
      p = p - v * eta;
      g = 0;
    });
  } else if (opt == "Nesterov") {
    const double eta = RateNesterov, mu = MomentumNesterov;
    forBoth([&](double& p, double& g, double& v, double&, double&, double&) {
      v = v * mu + g;
      p = p - (v * mu + g) * eta;
      g = 0;
    });
  } else if (opt == "RMSProp") {
    const double eta = RateRMSProp, beta = RMSPropBeta, eps = RMSPropEpsilon;
    forBoth([&](double& p, double& g, double& v, double&, double&, double&) {
      v = g * g * (1 - beta) + v * beta;
      p = p - (g * eta) / (std::sqrt(v) + eps);
      g = 0;
    });
  } else if (opt == "Adam") {
    const double eta = RateAdam, b1 = AdamBeta_1, b2 = AdamBeta_2, eps = AdamEpsilon;
    const double c1 = 1 - std::pow(b1, t), c2 = 1 - std::pow(b2, t);
    forBoth([&](double& p, double& g, double& v, double& m, double&, double&) {
      m = (1 - b1) * g + m * b1;
      v = g * g * (1 - b2) + v * b2;
      p = p - ((m / c1) * eta) / (std::sqrt(v / c2) + eps);
      g = 0;
    });
  } else if (opt == "Adan") {
    const double eta = RateAdan, b1 = AdanBeta_1, b2 = AdanBeta_2, b3 = AdanBeta_3, eps = AdanEpsilon;
    const double c1 = 1 - std::pow(b1, t), c2 = 1 - std::pow(b2, t), c3 = 1 - std::pow(b3, t);
    forBoth([&](double& p, double& g, double& v, double& m, double& n, double& q) {
      const double d = g - q;
      m = (1 - b1) * g + m * b1;
      v = v * b2 + d * (1 - b2);
      const double e = d * b2 + g;
      n = n * b3 + e * e * (1 - b3);
      p = p - ((v / c2 * b2 + m / c1) * eta) / (std::sqrt(n / c3) + eps);
      q = g;
      g = 0;
    });
  } else {
    LOG("{}", kUnknownOptimization);
  }

  L2Regularization();
  CounterWeightChanges += 1;
}

}  // namespace zentrova
