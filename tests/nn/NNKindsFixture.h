#pragma once
// Shared fixtures of the network-kind tests: a central finite-difference checker over the
// biases and weights of a set of perceptrons, sequence makers, and record round trips.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Record.h"
#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"

namespace zentrova::nnkinds {

// Every trainable value of a perceptron (weights, and the biases of computing layers) with the
// gradient sum that belongs to it.
struct ParamRef {
  double* value;
  const double* grad;
  std::string where;
};

inline void AddParams(NN_MLP_Struct& m, const std::string& name, std::vector<ParamRef>* out) {
  for (size_t i = 0; i < m.A_W.size(); ++i) out->push_back({&m.A_W[i], &m.A_GradSum[i], name + ".A_W[" + std::to_string(i) + "]"});
  const size_t first = m.N_Li.size() > 1 ? static_cast<size_t>(m.N_Li[1]) : m.N_B.size();
  for (size_t j = first; j < m.N_B.size(); ++j)
    out->push_back({&m.N_B[j], &m.N_GradSum[j], name + ".N_B[" + std::to_string(j) + "]"});
}

inline void ZeroSums(NN_MLP_Struct& m) {
  for (double& g : m.A_GradSum) g = 0;
  for (double& g : m.N_GradSum) g = 0;
}

// Compares each analytic gradient (read through ParamRef::grad, taken before the loop) with the
// central difference of loss() at step eps. scale multiplies the analytic value (for a loss
// that the analytic sums see scaled). Returns the number of mismatches (each reported).
inline int CheckGradients(const std::vector<ParamRef>& params, const std::function<double()>& loss,
                          double scale = 1.0, double eps = 1e-6, double rtol = 2e-4, double atol = 2e-7) {
  std::vector<double> analytic;
  analytic.reserve(params.size());
  for (const auto& p : params) analytic.push_back(*p.grad * scale);
  int bad = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    double* v = params[i].value;
    const double keep = *v;
    *v = keep + eps;
    const double lp = loss();
    *v = keep - eps;
    const double lm = loss();
    *v = keep;
    const double numeric = (lp - lm) / (2 * eps);
    const double a = analytic[i];
    if (!(std::fabs(a - numeric) <= atol + rtol * std::max(std::fabs(a), std::fabs(numeric)))) {
      if (bad < 10) ADD_FAILURE() << params[i].where << ": analytic " << a << " numeric " << numeric;
      ++bad;
    }
  }
  return bad;
}

inline double SquaredError(std::span<const double> y, std::span<const double> t) {
  double s = 0;
  for (size_t i = 0; i < t.size(); ++i) s += (y[i] - t[i]) * (y[i] - t[i]);
  return s;
}

inline NNSteps RandomSteps(std::mt19937_64& rng, size_t steps, size_t width, double lo = -1, double hi = 1) {
  std::uniform_real_distribution<double> u(lo, hi);
  NNSteps s(steps, std::vector<double>(width));
  for (auto& x : s)
    for (double& v : x) v = u(rng);
  return s;
}

inline std::vector<double> RandomVector(std::mt19937_64& rng, size_t n, double lo = -0.8, double hi = 0.8) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

// MessagePack bytes of a value: equal bytes mean every double is bit-identical.
template <class T>
std::string Pack(const T& v) {
  std::string out;
  Status s = EncodeMsgpack(v, &out);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

// v through JSON into a fresh record.
template <class T>
T ThroughJson(const T& v) {
  std::string text;
  Status s = EncodeJson(v, &text);
  EXPECT_TRUE(s.ok()) << s.message();
  T back{};
  s = DecodeJson(text, &back);
  EXPECT_TRUE(s.ok()) << s.message();
  return back;
}

// v through MessagePack into a fresh record.
template <class T>
T ThroughMsgpack(const T& v) {
  T back{};
  Status s = DecodeMsgpack(Pack(v), &back);
  EXPECT_TRUE(s.ok()) << s.message();
  return back;
}

inline bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
  return true;
}

// The sign of a running sum: steps of one value +-0.8 (odd count, so the sum is never 0, and
// optional extra noise values); target {s, -s} with s = +-0.5 by the sign of the first values'
// sum. A fixed held-out set measures the mean squared error.
struct SignTask {
  SignTask(int64_t steps, int64_t width, uint64_t seed = 77) : steps(steps), width(width), rng(seed) {
    for (int i = 0; i < 200; ++i) {
      Next();
      testSeq.push_back(seq);
      testTarget.push_back(target);
    }
  }
  void Next() {
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    seq.assign(static_cast<size_t>(steps), std::vector<double>(static_cast<size_t>(width)));
    double sum = 0;
    for (auto& x : seq) {
      x[0] = coin(rng) ? 0.8 : -0.8;
      sum += x[0];
      for (size_t j = 1; j < x.size(); ++j) x[j] = u(rng);
    }
    const double s = sum > 0 ? 0.5 : -0.5;
    target = {s, -s};
  }
  // forward(seq, &y): the network's output for one sequence.
  template <class F>
  double TestLoss(F&& forward) {
    double l = 0;
    std::vector<double> y;
    for (size_t i = 0; i < testSeq.size(); ++i) {
      EXPECT_TRUE(forward(testSeq[i], &y).ok());
      l += SquaredError(y, testTarget[i]);
    }
    return l / static_cast<double>(testSeq.size());
  }
  // The flat form of seq (step after step), for the "Fixed" kinds.
  std::vector<double> Flat(const NNSteps& s) const {
    std::vector<double> f;
    for (const auto& x : s) f.insert(f.end(), x.begin(), x.end());
    return f;
  }

  int64_t steps, width;
  std::mt19937_64 rng;
  NNSteps seq;
  std::vector<double> target;
  std::vector<NNSteps> testSeq;
  std::vector<std::vector<double>> testTarget;
};

// Back-propagation through time of a recurrent kind (GRU, LSTM) checked against central
// differences over every gate parameter, for sequences of 1, 3 and 20 steps.
// built(T) gives a PreAllocated net of sizes {2, 5, 3}; rngSeed + T seeds the data.
template <typename R, typename Built, typename Params>
void ExpectRecurrentGradientsMatch(Built built, Params params, uint64_t rngSeed) {
  for (int64_t T : {1, 3, 20}) {
    SCOPED_TRACE("T=" + std::to_string(T));
    R net = built(T);
    std::mt19937_64 rng(rngSeed + T);
    NNSteps seq = RandomSteps(rng, T, 2);
    std::vector<double> target = RandomVector(rng, 3);
    std::span<const double> y;
    ASSERT_TRUE(net.Forward(seq, &y).ok());
    std::vector<double> dh(3);
    ASSERT_TRUE(NN_MLP_Struct::OutGradInto(target, y, dh).ok());
    ASSERT_TRUE(net.Backward(dh).ok());
    auto loss = [&] {
      std::span<const double> o;
      EXPECT_TRUE(net.Forward(seq, &o).ok());
      return SquaredError(o, target);
    };
    EXPECT_EQ(CheckGradients(params(net), loss), 0);
  }
}

}  // namespace zentrova::nnkinds
