#pragma once
// The GRU kind ("GRU"): a gated recurrent unit whose reset gate, update gate and candidate are
// each a whole perceptron. Every gate reads [x_t ; h_{t-1}] (the candidate [x_t ; r_t*h_{t-1}]);
// the output is the hidden state after the last step. Training is back-propagation through
// time with the error taken after the last step; the gates' gradient sums collect every step
// and every lesson of a batch until WeightsUpdate.
//
// Thread safety: none. The record carries its per-step snapshots and scratch vectors, so one
// instance serves one task at a time. PreAllocate(step count) must run after every load, copy
// or reshape before a pass; a pass refuses (with an error, touching nothing) a record whose
// buffers, gates or sequence do not agree.
//
// Every field, buffers included, is part of the stored and transported record.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Status.h"
#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"

namespace zentrova {

struct NN_GRU_Struct {
  NN_MLP_Struct MLPr;  // reset gate
  NN_MLP_Struct MLPz;  // update gate
  NN_MLP_Struct MLPh;  // candidate hidden state
  int64_t NIn = 0;     // values per step
  int64_t NOut = 0;    // hidden-state size = number of outputs
  double InRangeFrom = 0, InRangeTo = 0;
  double OutRangeFrom = 0, OutRangeTo = 0;  // declared, not enforced: -0.9 .. 0.9

  // Per-step snapshots of the last forward pass (T = number of steps of PreAllocate).
  std::vector<std::vector<double>> Int;   // T step inputs
  std::vector<std::vector<double>> Rt;    // T x NOut
  std::vector<std::vector<double>> Zt;    // T x NOut
  std::vector<std::vector<double>> Ht;    // T+1 x NOut; h_0 = 0
  std::vector<std::vector<double>> Hct;   // T x NOut
  std::vector<std::vector<double>> OutRt, OutZt, OutHt;  // T x gate N_len

  std::vector<double> TempOutGrad;  // NOut
  std::vector<double> InputRZ;      // NIn+NOut
  std::vector<double> Rt_h0;        // NOut
  std::vector<double> InputHct;     // NIn+NOut
  std::vector<double> Grad_z_t, Grad_hc_t, Grad_r_t;     // NOut each
  std::vector<double> Grad_in_z, Grad_in_h, Grad_in_r;   // NIn+NOut each

  std::string BatchExpression;
  bool BatchExpressionOn = false;
  bool BatchExpressionValid = false;
  int64_t BatchSize = 0;  // up to 1: every lesson
  int64_t BatchCount = 0;

  // ---- Reshaping (follow with SetStruct, SetActivation, ResetTrain, PreAllocate) ----
  // Every gate list gets first entry nIn+nOut and last entry nOut.
  Status SetInOut(int64_t nIn, int64_t nOut);
  Status SetStruct(const std::vector<int64_t>& r, const std::vector<int64_t>& z, const std::vector<int64_t>& h);
  Status SetActivation(const std::vector<std::string>& r, const std::vector<std::string>& z,
                       const std::vector<std::string>& h);

  // ---- Schedules ----
  int64_t SetBatchExpression(double epoch);
  void SetRateExpression(int64_t batch);
  void CheckBatchExpression();
  void CheckRateExpression();

  Status ResetTrain();
  // Structure check; logs every finding, narrows the input range to what all gates accept.
  Status Check();
  // Non-finite biases or weights in any gate: "Value NN invalid".
  Status CheckValueNN() const;

  // Sizes every per-step buffer and scratch vector for `steps` steps, all zero.
  Status PreAllocate(int64_t steps);
  // Exactly T steps of exactly NIn values. *out views h_T, owned by this record and valid until
  // the next pass.
  Status Forward(const NNSteps& steps, std::span<const double>* out);
  // One lesson against a target of NOut values; *out as for Forward (the output before the update).
  Status Train(const NNSteps& steps, std::span<const double> target, std::span<const double>* out);
  // g: the gradient at h_T (NOut values), replaced in place by the gradient at h_0. Needs the
  // snapshots of the last Forward.
  Status Backward(std::span<double> g);
  void WeightsUpdate();

  // Twice the element-wise difference output - target, for each entry of the target.
  static Status OutGrad(std::span<const double> target, std::span<const double> output, std::vector<double>* out);

  // Whether the gates and buffers agree with NIn, NOut and a PreAllocate (error text or ok).
  Status Ready() const;
  int64_t Steps() const { return static_cast<int64_t>(Int.size()); }
  // The gates in their order: reset, update, candidate.
  std::array<NN_MLP_Struct*, 3> Gates() { return {&MLPr, &MLPz, &MLPh}; }
  std::array<const NN_MLP_Struct*, 3> Gates() const { return {&MLPr, &MLPz, &MLPh}; }

 private:
  // The checks of a pass, and the pass itself on a record they found ready.
  Status ForwardReady(const NNSteps& steps) const;
  Status BackwardReady(std::span<const double> dh) const;
  void ForwardSteps(const NNSteps& steps);
  Status BackwardSteps(std::span<double> dh);
};

// Gates built from a copy of sizes whose first entry is NIn+NOut (NIn = sizes[0],
// NOut = sizes.back()); reset and update gates LeakyReLU/Sigmoid, candidate LeakyReLU/Tanh.
// Fewer than two sizes: logged, and a record without gates comes back.
NN_GRU_Struct NewGRU(const std::vector<int64_t>& sizes, const std::string& optimization, double rate);

#if __has_include("app/Record.h")
}  // namespace zentrova
#include "app/Record.h"
namespace zentrova {

ZENTROVA_RECORD(NN_GRU_Struct, MLPr, MLPz, MLPh, NIn, NOut, InRangeFrom, InRangeTo, OutRangeFrom, OutRangeTo,
                Int, Rt, Zt, Ht, Hct, OutRt, OutZt, OutHt, TempOutGrad, InputRZ, Rt_h0, InputHct, Grad_z_t,
                Grad_hc_t, Grad_r_t, Grad_in_z, Grad_in_h, Grad_in_r, BatchExpression, BatchExpressionOn,
                BatchExpressionValid, BatchSize, BatchCount);
#endif

}  // namespace zentrova
