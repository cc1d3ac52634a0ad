#include "nn/NN_GRU_MLP.h"

#include "nn/NN_RecurrentHead.h"

namespace zentrova {

NN_GRUMLP_Struct NewGRUMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                           const std::string& optimization, double rate, Status* err) {
  return NewRecurrentHead(&NN_GRUMLP_Struct::GRU, NewGRU, recurrent, head, optimization, rate, err);
}

Status NN_GRUMLP_Struct::SetInOut(int64_t nIn, int64_t nOut) { return HeadSetInOut(*this, GRU, nIn, nOut); }

Status NN_GRUMLP_Struct::SetStruct(const std::vector<int64_t>& r, const std::vector<int64_t>& z,
                                   const std::vector<int64_t>& h, const std::vector<int64_t>& head) {
  Status st = GRU.SetStruct(r, z, h);
  if (!st.ok()) return st;
  MLP.SetStruct(head);
  return Status::OK();
}

Status NN_GRUMLP_Struct::ChangeActivation(const std::vector<std::string>& r, const std::vector<std::string>& z,
                                          const std::vector<std::string>& h,
                                          const std::vector<std::string>& head) {
  Status st = GRU.SetActivation(r, z, h);
  if (!st.ok()) return st;
  MLP.SetActivation(head);
  HeadTakeRanges(*this, GRU);
  return Status::OK();
}

int64_t NN_GRUMLP_Struct::SetBatchExpression(double epoch) {
  return KindSetBatchExpression(BatchExpression, BatchExpressionOn, epoch, &BatchSize);
}

void NN_GRUMLP_Struct::SetRateExpression(int64_t batch) {
  MLP.SetRateExpression(batch);
  GRU.SetRateExpression(batch);
}

void NN_GRUMLP_Struct::CheckBatchExpression() {
  KindCheckBatchExpression(BatchExpression, BatchExpressionOn, &BatchExpressionValid);
}

void NN_GRUMLP_Struct::CheckRateExpression() {
  MLP.CheckRateExpression();
  GRU.CheckRateExpression();
}

Status NN_GRUMLP_Struct::ResetTrain() { return HeadResetTrain(*this, GRU); }

Status NN_GRUMLP_Struct::Check() { return HeadCheck(*this, GRU, GRU.MLPr); }

Status NN_GRUMLP_Struct::CheckValueNN() const { return HeadCheckValueNN(*this, GRU); }

Status NN_GRUMLP_Struct::PreAllocate(int64_t steps) { return GRU.PreAllocate(steps); }

Status NN_GRUMLP_Struct::Forward(const NNSteps& steps, std::vector<double>* out) {
  return HeadForward(*this, GRU, steps, out);
}

Status NN_GRUMLP_Struct::Backward(std::span<const double> g) { return HeadBackward(*this, GRU, g); }

Status NN_GRUMLP_Struct::Train(const NNSteps& steps, std::span<const double> target, std::vector<double>* out) {
  return HeadTrain(*this, steps, target, out);
}

void NN_GRUMLP_Struct::WeightsUpdate() {
  MLP.WeightsUpdate();
  GRU.WeightsUpdate();
}

Status NN_GRUMLP_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                                 std::vector<double>* out) {
  return NN_GRU_Struct::OutGrad(target, output, out);
}

}  // namespace zentrova
