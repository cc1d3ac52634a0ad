#pragma once
// The "AEMLP" kind: an autoencoder with a trade head, three perceptrons joined at a code layer.
// The encoder maps the flat input to the code, the decoder maps the code back to a
// reconstruction of the input, the trade head maps the code to the kind's output. The encoder
// learns from (1 - RatioTrade) of the decoder's error signal plus RatioTrade of the trade head's;
// OffEncoder freezes it. The kind's own batch fields govern all three perceptrons; their rate
// fields and rate schedules are their own.
//
// Thread safety: none; the layer outputs of the last pass live in the perceptrons, so one
// instance serves one task at a time.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Status.h"
#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"

namespace zentrova {

struct NN_AEMLP_Struct {
  NN_MLP_Struct MLPe;  // encoder: input -> code
  NN_MLP_Struct MLPd;  // decoder: code -> reconstruction of the input
  NN_MLP_Struct MLPt;  // trade head: code -> output
  int64_t NIn = 0;
  int64_t NOut = 0;
  double InRangeFrom = 0, InRangeTo = 0;    // the encoder's
  double OutRangeFrom = 0, OutRangeTo = 0;  // the trade head's
  double RatioTrade = 0;  // any value: >= 1 trade head only, <= 0 decoder only
  bool OffEncoder = false;
  std::string BatchExpression;
  bool BatchExpressionOn = false;
  bool BatchExpressionValid = false;
  int64_t BatchSize = 0;  // up to 1: every lesson
  int64_t BatchCount = 0;

  Status SetInOut(int64_t nIn, int64_t nOut);
  Status SetStruct(const std::vector<int64_t>& e, const std::vector<int64_t>& d, const std::vector<int64_t>& t);
  Status SetActivation(const std::vector<std::string>& e, const std::vector<std::string>& d,
                       const std::vector<std::string>& t);

  int64_t SetBatchExpression(double epoch);
  void SetRateExpression(int64_t batch);
  void CheckBatchExpression();
  void CheckRateExpression();

  Status ResetTrain();
  Status Check() const;
  // Non-finite biases or weights in any of the three perceptrons: "Value NN invalid".
  Status CheckValueNN() const;

  // rec receives the reconstruction (empty when RatioTrade >= 1: the decoder is not run),
  // trade the trade head's output. The capacities of both are reused.
  Status Forward(std::span<const double> in, std::vector<double>* rec, std::vector<double>* trade);
  // One lesson; out receives the trade head's output of the lesson's forward pass.
  Status Train(std::span<const double> in, std::span<const double> target, std::vector<double>* out);
  // gd: gradient at the decoder's outputs (read when RatioTrade < 1), gt: at the trade head's
  // outputs (read when RatioTrade > 0).
  Status Backward(std::span<const double> gd, std::span<const double> gt);
  void WeightsUpdate();

  static Status OutGrad(std::span<const double> target, std::span<const double> output, std::vector<double>* out);

  // The decoder's target of the last pass: the input as the encoder holds it (NIn values).
  std::vector<double> GetOutDecoder() const;
  // The reconstruction of the last pass (current only while RatioTrade < 1).
  std::vector<double> GetOutNNDecoder() const;

  // Whether the three perceptrons join and match NIn and NOut (error text or ok).
  Status Ready() const;

  // Lesson scratch, not part of the record.
  std::vector<double> code_, rec_, gd_, gt_, ge_, gin_;
};

// Decoder = the encoder's sizes reversed; the trade head's first size becomes the code width.
// Every perceptron LeakyReLU inside, Tanh at its output. Lists of fewer than two sizes: logged,
// a record without perceptrons comes back, and *err (when given) holds the error.
NN_AEMLP_Struct NewAE(const std::vector<int64_t>& encoder, std::vector<int64_t> trade,
                      const std::string& optimization, double rate, Status* err = nullptr);

#if __has_include("app/Record.h")
}  // namespace zentrova
#include "app/Record.h"
namespace zentrova {

ZENTROVA_RECORD(NN_AEMLP_Struct, MLPe, MLPd, MLPt, NIn, NOut, InRangeFrom, InRangeTo, OutRangeFrom, OutRangeTo,
                RatioTrade, OffEncoder, BatchExpression, BatchExpressionOn, BatchExpressionValid, BatchSize,
                BatchCount);
#endif

}  // namespace zentrova
