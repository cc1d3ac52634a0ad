#pragma once
// The perceptron: one fully connected feed-forward network held in flat arrays with layer
// offsets, and the building block of every network kind (the autoencoder's parts, every GRU and
// LSTM gate, every perceptron head).
//
// Thread safety: none. Every pass writes the scratch arrays (N_Out, N_Grad) and the gradient
// sums, so one instance belongs to one task at a time; callers work on their own copies.
//
// Layout (L layers, input layer included):
//   the weight from neuron j of layer i-1 into neuron k of layer i is
//   A_W[A_Li[i-1] + k*Struct[i-1] + j]; layer i owns entries [N_Li[i], N_Li[i+1]) of every
//   per-neuron array. A_GradSum, A_v, A_m, A_n, A_GradSumPrev and A_W_Old share A_W's index.
//
// Every field is part of the stored and transported record, scratch arrays included.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "app/Record.h"
#include "app/Status.h"

namespace zentrova {

struct NN_MLP_Struct {
  std::string Name;
  std::vector<int64_t> Struct;  // layer sizes, input layer first
  int64_t NIn = 0;
  int64_t NOut = 0;
  double InRangeFrom = 0, InRangeTo = 0;    // input range of layer 1's activation
  double OutRangeFrom = 0, OutRangeTo = 0;  // output range of the output activation

  std::string Optimization;
  double MomentumMomentum = 0;
  double MomentumNesterov = 0;
  double RateSGD = 0, RateMomentum = 0, RateNesterov = 0, RateRMSProp = 0, RateAdam = 0, RateAdan = 0;
  std::string RateExpression;  // rate as an expression of "Batch"
  bool RateExpressionOn = false;
  bool RateExpressionValid = false;

  std::vector<std::string> Activation;  // one per layer; entry 0 is "None"
  // Activation name -> {"InFrom", "InTo", "OutFrom", "OutTo"}. Part of the record: a later
  // change of ELU_k does not touch the "ELU" entry.
  std::map<std::string, std::map<std::string, double>> ActivationRange;
  double LeakyReLU_k = 0;
  double ELU_k = 0;
  int64_t CounterWeightChanges = 0;  // number of the coming weight update, from 1

  double RMSPropBeta = 0, RMSPropEpsilon = 0;
  double AdamBeta_1 = 0, AdamBeta_2 = 0, AdamEpsilon = 0;
  double AdanBeta_1 = 0, AdanBeta_2 = 0, AdanBeta_3 = 0, AdanEpsilon = 0;

  int64_t A_len = 0;  // number of weights
  int64_t N_len = 0;  // number of neurons, input layer included
  std::vector<int64_t> A_Li;  // L entries
  std::vector<int64_t> N_Li;  // L+1 entries
  std::vector<double> A_W;
  std::vector<double> A_GradSum;
  std::vector<double> N_B;  // the input layer's entries are never used
  std::vector<double> N_Out;
  std::vector<double> N_Grad;
  std::vector<double> N_GradSum;
  std::vector<double> N_v, N_m, N_n;
  std::vector<double> N_GradSumPrev;
  std::vector<double> A_v, A_m, A_n;
  std::vector<double> A_GradSumPrev;

  double InitBias = 0;
  double ClipGradMaxNorm = 0;  // 0: clipping off
  double ClipGradLoadEMA = 0;
  double ClipGradLoadEMA_Size = 0;
  double WeightDecay = 0;  // 0: decay off
  std::vector<double> UpdateWeightEMA;  // L entries; entry 0 stays 0
  std::vector<double> A_W_Old;
  double UpdateWeightEMA_Size = 0;
  int64_t UpdateWeightEMA_iCheck = 0;

  std::string BatchExpression;  // batch size as an expression of "Epoch"
  bool BatchExpressionOn = false;
  bool BatchExpressionValid = false;
  int64_t BatchSize = 0;  // up to 1: every lesson
  int64_t BatchCount = 0;

  // ---- Shape and initialisation ----
  // Takes the list as Struct, recomputes NIn, NOut, A_len, N_len; arrays stay as they are.
  void SetStruct(const std::vector<int64_t>& sizes);
  // Sets NIn, NOut and the first and last Struct entries; A_len and N_len stay.
  Status SetInOut(int64_t nIn, int64_t nOut);
  // Entry 0 becomes "None"; takes the four range fields from ActivationRange.
  void SetActivation(const std::vector<std::string>& activation);
  // Rebuilds offsets and arrays and draws new weights from the process-wide random source.
  Status InitWeightBias();
  // BatchCount 0, CounterWeightChanges 1, then InitWeightBias.
  Status ResetTrain();

  // ---- Passes ----
  // Every pass refuses (error, nothing touched) a network whose arrays do not match Struct.
  // At most NIn input values are taken; missing ones keep the previous pass's values.
  // Copies as many output values as both the output layer and out hold.
  Status ForwardInto(std::span<const double> in, std::span<double> out);
  // ForwardInto a fresh list of NOut values.
  Status Forward(std::span<const double> in, std::vector<double>* out);
  // g must hold at least NOut values; adds to the gradient sums.
  Status Backward(std::span<const double> g);
  // One lesson; out receives the output before the update. A target longer than NOut is refused.
  Status Train(std::span<const double> in, std::span<const double> target, std::vector<double>* out);
  // Activation of layer i applied in place to N_Out[first, end).
  void ActF(int64_t layer, int64_t first, int64_t end);
  // N_Grad[first, end) scaled by the derivative and added to N_GradSum.
  void ActFDerivative(int64_t layer, int64_t first, int64_t end);

  // ---- Accessors used by the composite kinds ----
  void GetOutNeuronInto(std::span<double> dst) const;  // as many values as both hold
  void SetOutNeuron(std::span<const double> src);      // as many values as both hold
  std::vector<double> GetLastOutNN() const;            // NOut values
  std::vector<double> GetLastIn() const;               // NIn values
  // dst[n] = (output[n] - target[n])*2 for n below the target's length; refuses a target
  // longer than output or dst.
  static Status OutGradInto(std::span<const double> target, std::span<const double> output, std::span<double> dst);
  // The same into a fresh list of NOut values (entries beyond the target are 0).
  Status OutGrad(std::span<const double> target, std::span<const double> output, std::vector<double>* out) const;
  void InGradInto(std::span<double> dst) const;  // at most NIn values
  std::vector<double> InGrad() const;            // NIn values

  // ---- Checks ----
  Status Check() const;  // no test
  // Logs and counts NaN and infinite values; error "Value NN invalid".
  Status CheckValueNN() const;

  // ---- Weight update (optimisers, clipping, decay, change indicator) ----
  void SetOptimization(const std::string& name, double rate);
  void WeightsUpdate();
  void ClippingGradient();
  void UpdateWeightIndicator();
  void L2Regularization();

  // ---- Batch and rate schedules ----
  int64_t SetBatchExpression(double epoch);
  void SetRateExpression(int64_t batch);
  void CheckBatchExpression();
  void CheckRateExpression();
};

// The defaults: no layers yet, "Momentum", the standard rates and constants, ActivationRange filled.
NN_MLP_Struct InitNN();
// Builds and initialises a network: hidden activation for layers 1..L-2, output activation last.
NN_MLP_Struct NewMLP(const std::vector<int64_t>& sizes, const std::string& hiddenActivation,
                     const std::string& outputActivation, const std::string& optimization, double rate);

ZENTROVA_RECORD(NN_MLP_Struct, Name, Struct, NIn, NOut, InRangeFrom, InRangeTo, OutRangeFrom, OutRangeTo,
                Optimization, MomentumMomentum, MomentumNesterov, RateSGD, RateMomentum, RateNesterov,
                RateRMSProp, RateAdam, RateAdan, RateExpression, RateExpressionOn, RateExpressionValid,
                Activation, ActivationRange, LeakyReLU_k, ELU_k, CounterWeightChanges, RMSPropBeta,
                RMSPropEpsilon, AdamBeta_1, AdamBeta_2, AdamEpsilon, AdanBeta_1, AdanBeta_2, AdanBeta_3,
                AdanEpsilon, A_len, N_len, A_Li, N_Li, A_W, A_GradSum, N_B, N_Out, N_Grad, N_GradSum, N_v,
                N_m, N_n, N_GradSumPrev, A_v, A_m, A_n, A_GradSumPrev, InitBias, ClipGradMaxNorm,
                ClipGradLoadEMA, ClipGradLoadEMA_Size, WeightDecay, UpdateWeightEMA, A_W_Old,
                UpdateWeightEMA_Size, UpdateWeightEMA_iCheck, BatchExpression, BatchExpressionOn,
                BatchExpressionValid, BatchSize, BatchCount);

}  // namespace zentrova
