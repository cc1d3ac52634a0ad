#pragma once
// The LSTM kind ("LSTM"): a long short-term memory network whose input, forget and output
// gates and candidate are each a whole perceptron reading [x_t ; h_{t-1}]; the output is the
// hidden state after the last step. Training is back-propagation through time with the error
// taken after the last step; the gates' gradient sums collect every step and every lesson of a
// batch until WeightsUpdate.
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

struct NN_LSTM_Struct {
  NN_MLP_Struct MLPi;  // input gate
  NN_MLP_Struct MLPf;  // forget gate
  NN_MLP_Struct MLPo;  // output gate
  NN_MLP_Struct MLPc;  // candidate cell state
  int64_t NIn = 0;     // values per step
  int64_t NOut = 0;    // hidden and cell size = number of outputs
  double InRangeFrom = 0, InRangeTo = 0;
  double OutRangeFrom = 0, OutRangeTo = 0;  // declared, not enforced: -0.9 .. 0.9

  // Per-step snapshots of the last forward pass (T = number of steps of PreAllocate).
  std::vector<std::vector<double>> Int;  // T step inputs
  std::vector<std::vector<double>> It;   // T x NOut
  std::vector<std::vector<double>> Ft;   // T x NOut
  std::vector<std::vector<double>> Ot;   // T x NOut
  std::vector<std::vector<double>> Ct;   // T+1 x NOut; c_0 = 0
  std::vector<std::vector<double>> Ht;   // T+1 x NOut; h_0 = 0
  std::vector<std::vector<double>> Cct;  // T x NOut
  std::vector<std::vector<double>> OutIt, OutFt, OutOt, OutCt;  // T x gate N_len

  std::vector<double> Input_xt;     // NIn+NOut
  std::vector<double> TempOutGrad;  // NOut
  std::vector<double> Grad_c;       // NOut
  std::vector<double> Grad_o;       // NOut
  std::vector<double> Grad_in_o, Grad_in_f, Grad_in_i, Grad_in_g;  // NIn+NOut each
  std::vector<double> Grad_c_total;                               // NOut
  std::vector<double> Grad_f, Grad_i, Grad_cc;                    // NOut each

  std::string BatchExpression;
  bool BatchExpressionOn = false;
  bool BatchExpressionValid = false;
  int64_t BatchSize = 0;  // up to 1: every lesson
  int64_t BatchCount = 0;

  // ---- Reshaping (follow with SetStruct, SetActivation, ResetTrain, PreAllocate) ----
  Status SetInOut(int64_t nIn, int64_t nOut);
  Status SetStruct(const std::vector<int64_t>& i, const std::vector<int64_t>& f, const std::vector<int64_t>& o,
                   const std::vector<int64_t>& c);
  Status SetActivation(const std::vector<std::string>& i, const std::vector<std::string>& f,
                       const std::vector<std::string>& o, const std::vector<std::string>& c);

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

  Status PreAllocate(int64_t steps);
  // Exactly T steps of exactly NIn values. *out views h_T, owned by this record and valid until
  // the next pass.
  Status Forward(const NNSteps& steps, std::span<const double>* out);
  Status Train(const NNSteps& steps, std::span<const double> target, std::span<const double>* out);
  // g: the gradient at h_T (NOut values), replaced in place by the gradient at h_0.
  Status Backward(std::span<double> g);
  void WeightsUpdate();

  static Status OutGrad(std::span<const double> target, std::span<const double> output, std::vector<double>* out);

  Status Ready() const;
  int64_t Steps() const { return static_cast<int64_t>(Int.size()); }
  // The gates in their order: input, forget, output, candidate.
  std::array<NN_MLP_Struct*, 4> Gates() { return {&MLPi, &MLPf, &MLPo, &MLPc}; }
  std::array<const NN_MLP_Struct*, 4> Gates() const { return {&MLPi, &MLPf, &MLPo, &MLPc}; }

  // Lesson scratch, not part of the record: tanh(c_t) of a lesson's steps, and of one step.
  std::vector<double> tanhC_, tanhStep_;

 private:
  // The checks of a pass, and the pass itself on a record they found ready.
  Status ForwardReady(const NNSteps& steps) const;
  Status BackwardReady(std::span<const double> dh) const;
  void ForwardSteps(const NNSteps& steps, std::vector<double>* tanhC);
  Status BackwardSteps(std::span<double> dh, const std::vector<double>* tanhC);
};

// Gates built from a copy of sizes whose first entry is NIn+NOut; input, forget and output
// gates LeakyReLU/Sigmoid, candidate LeakyReLU/Tanh. Fewer than two sizes: logged, and a
// record without gates comes back.
NN_LSTM_Struct NewLSTM(const std::vector<int64_t>& sizes, const std::string& optimization, double rate);

#if __has_include("app/Record.h")
}  // namespace zentrova
#include "app/Record.h"
namespace zentrova {

ZENTROVA_RECORD(NN_LSTM_Struct, MLPi, MLPf, MLPo, MLPc, NIn, NOut, InRangeFrom, InRangeTo, OutRangeFrom,
                OutRangeTo, Int, It, Ft, Ot, Ct, Ht, Cct, OutIt, OutFt, OutOt, OutCt, Input_xt, TempOutGrad,
                Grad_c, Grad_o, Grad_in_o, Grad_in_f, Grad_in_i, Grad_in_g, Grad_c_total, Grad_f, Grad_i,
                Grad_cc, BatchExpression, BatchExpressionOn, BatchExpressionValid, BatchSize, BatchCount);
#endif

}  // namespace zentrova
