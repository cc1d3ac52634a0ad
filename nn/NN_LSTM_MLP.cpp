#include "nn/NN_LSTM_MLP.h"

#include "nn/NN_RecurrentHead.h"

namespace zentrova {

NN_LSTMMLP_Struct NewLSTMMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                             const std::string& optimization, double rate, Status* err) {
  return NewRecurrentHead(&NN_LSTMMLP_Struct::LSTM, NewLSTM, recurrent, head, optimization, rate, err);
}

Status NN_LSTMMLP_Struct::SetInOut(int64_t nIn, int64_t nOut) { return HeadSetInOut(*this, LSTM, nIn, nOut); }

Status NN_LSTMMLP_Struct::SetStruct(const std::vector<int64_t>& i, const std::vector<int64_t>& f,
                                    const std::vector<int64_t>& o, const std::vector<int64_t>& c,
                                    const std::vector<int64_t>& head) {
  Status st = LSTM.SetStruct(i, f, o, c);
  if (!st.ok()) return st;
  MLP.SetStruct(head);
  return Status::OK();
}

Status NN_LSTMMLP_Struct::SetActivation(const std::vector<std::string>& i, const std::vector<std::string>& f,
                                        const std::vector<std::string>& o, const std::vector<std::string>& c,
                                        const std::vector<std::string>& head) {
  Status st = LSTM.SetActivation(i, f, o, c);
  if (!st.ok()) return st;
  MLP.SetActivation(head);
  HeadTakeRanges(*this, LSTM);
  return Status::OK();
}

int64_t NN_LSTMMLP_Struct::SetBatchExpression(double epoch) {
  return KindSetBatchExpression(BatchExpression, BatchExpressionOn, epoch, &BatchSize);
}

void NN_LSTMMLP_Struct::SetRateExpression(int64_t batch) {
  LSTM.SetRateExpression(batch);
  MLP.SetRateExpression(batch);
}

void NN_LSTMMLP_Struct::CheckBatchExpression() {
  KindCheckBatchExpression(BatchExpression, BatchExpressionOn, &BatchExpressionValid);
}

void NN_LSTMMLP_Struct::CheckRateExpression() {
  LSTM.CheckRateExpression();
  MLP.CheckRateExpression();
}

Status NN_LSTMMLP_Struct::ResetTrain() { return HeadResetTrain(*this, LSTM); }

Status NN_LSTMMLP_Struct::Check() { return HeadCheck(*this, LSTM, LSTM.MLPi); }

Status NN_LSTMMLP_Struct::CheckValueNN() const { return HeadCheckValueNN(*this, LSTM); }

Status NN_LSTMMLP_Struct::PreAllocate(int64_t steps) { return LSTM.PreAllocate(steps); }

Status NN_LSTMMLP_Struct::Forward(const NNSteps& steps, std::vector<double>* out) {
  return HeadForward(*this, LSTM, steps, out);
}

Status NN_LSTMMLP_Struct::Backward(std::span<const double> g) { return HeadBackward(*this, LSTM, g); }

Status NN_LSTMMLP_Struct::Train(const NNSteps& steps, std::span<const double> target, std::vector<double>* out) {
  return HeadTrain(*this, steps, target, out);
}

void NN_LSTMMLP_Struct::WeightsUpdate() {
  MLP.WeightsUpdate();
  LSTM.WeightsUpdate();
}

Status NN_LSTMMLP_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                                  std::vector<double>* out) {
  return NN_LSTM_Struct::OutGrad(target, output, out);
}

}  // namespace zentrova
