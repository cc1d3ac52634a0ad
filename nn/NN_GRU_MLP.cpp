#include "nn/NN_GRU_MLP.h"

#include "app/Log.h"

NN_GRUMLP_Struct NewGRUMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                           const std::string& optimization, double rate, Status* err) {
  NN_GRUMLP_Struct g;
  if (err) *err = Status::OK();
  if (!recurrent.empty()) g.NIn = recurrent.front();
  if (!head.empty()) g.NOut = head.back();
  if (recurrent.size() < 2 || head.size() < 2) {
    Status e = KindError("Struct Empty");
    if (err) *err = e;
    return g;
  }
  if (head.front() != recurrent.back()) {
    LOG("ОШИБКА!!! StructMLP[-1]={}  StructMLP[0]={}", recurrent.back(), head.front());
    if (err) *err = Status::Error("Struct NJoin");
    return g;
  }
  g.GRU = NewGRU(recurrent, optimization, rate);
  g.MLP = NewMLP(head, "LeakyReLU", "Tanh", optimization, rate);
  g.InRangeFrom = g.GRU.InRangeFrom;
  g.InRangeTo = g.GRU.InRangeTo;
  g.OutRangeFrom = g.MLP.OutRangeFrom;
  g.OutRangeTo = g.MLP.OutRangeTo;
  (void)g.Check();
  return g;
}

Status NN_GRUMLP_Struct::SetInOut(int64_t nIn, int64_t nOut) {
  if (MLP.Struct.empty()) return KindError("Struct Empty");
  Status s = GRU.SetInOut(nIn, MLP.Struct.front());
  if (!s.ok()) return s;
  NIn = nIn;
  NOut = nOut;
  MLP.Struct.back() = nOut;
  return Status::OK();
}

Status NN_GRUMLP_Struct::SetStruct(const std::vector<int64_t>& r, const std::vector<int64_t>& z,
                                   const std::vector<int64_t>& h, const std::vector<int64_t>& head) {
  GRU.SetStruct(r, z, h);
  MLP.SetStruct(head);
  return Status::OK();
}

Status NN_GRUMLP_Struct::ChangeActivation(const std::vector<std::string>& r, const std::vector<std::string>& z,
                                          const std::vector<std::string>& h,
                                          const std::vector<std::string>& head) {
  GRU.SetActivation(r, z, h);
  MLP.SetActivation(head);
  InRangeFrom = GRU.InRangeFrom;
  InRangeTo = GRU.InRangeTo;
  OutRangeFrom = MLP.OutRangeFrom;
  OutRangeTo = MLP.OutRangeTo;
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

Status NN_GRUMLP_Struct::ResetTrain() {
  BatchCount = 0;
  Status a = GRU.ResetTrain();
  Status b = MLP.ResetTrain();
  return a.ok() ? b : a;
}

Status NN_GRUMLP_Struct::Check() {
  Status err = GRU.Check();
  if (GRU.MLPr.Struct.empty()) return err;
  if (MLP.Struct.empty()) return KindError("Struct Empty");
  Status own;
  if (GRU.NIn != NIn) own = KindError("Struct NIn");
  if (MLP.NOut != NOut) own = KindError("Struct NOut");
  if (!(InRangeFrom == GRU.InRangeFrom) || !(InRangeTo == GRU.InRangeTo)) own = KindError("Struct InRangeFrom");
  if (!(OutRangeFrom == MLP.OutRangeFrom) || !(OutRangeTo == MLP.OutRangeTo)) own = KindError("Struct InRangeTo");
  if (MLP.Struct.front() != GRU.MLPr.Struct.back()) own = KindError("Struct NJoin");
  return own.ok() ? err : own;
}

Status NN_GRUMLP_Struct::CheckValueNN() const {
  Status head = MLP.CheckValueNN();
  if (!head.ok()) LOG("ОШИБКА!!!  {}", head.message());
  Status rec = GRU.CheckValueNN();
  return rec.ok() ? head : rec;
}

Status NN_GRUMLP_Struct::PreAllocate(int64_t steps) { return GRU.PreAllocate(steps); }

Status NN_GRUMLP_Struct::Forward(const NNSteps& steps, std::vector<double>* out) {
  if (!MLPFits(MLP, GRU.NOut, NOut) || GRU.NIn != NIn) return KindError("NN Struct");
  std::span<const double> h;
  Status s = GRU.Forward(steps, &h);
  if (!s.ok()) return s;
  out->resize(static_cast<size_t>(NOut));
  return MLP.ForwardInto(h, *out);
}

Status NN_GRUMLP_Struct::Backward(std::span<const double> g) {
  if (!MLPFits(MLP, GRU.NOut, NOut)) return KindError("NN Struct");
  if (g.size() < static_cast<size_t>(NOut)) return KindError("NN Gradient");
  Status s = MLP.Backward(g);
  if (!s.ok()) return s;
  // The recurrent part's own output-gradient buffer is free here: the head kind never runs
  // the recurrent part's Train.
  std::vector<double>& dh = GRU.TempOutGrad;
  if (dh.size() != static_cast<size_t>(GRU.NOut)) return KindError("NN PreAllocate");
  MLP.InGradInto(dh);
  return GRU.Backward(dh);
}

Status NN_GRUMLP_Struct::Train(const NNSteps& steps, std::span<const double> target, std::vector<double>* out) {
  if (target.size() != static_cast<size_t>(NOut)) return KindError("NN Target");
  Status s = Forward(steps, out);
  if (!s.ok()) return s;
  lessonGrad_.resize(target.size());
  s = NN_MLP_Struct::OutGradInto(target, *out, lessonGrad_);
  if (!s.ok()) return s;
  if (BatchSize > 1) {
    const double inv = 1.0 / static_cast<double>(BatchSize);
    for (double& g : lessonGrad_) g *= inv;
  }
  s = Backward(lessonGrad_);
  if (!s.ok()) return s;
  if (BatchSize > 1) {
    ++BatchCount;
    if (BatchCount < BatchSize) return Status::OK();
    BatchCount = 0;
  }
  WeightsUpdate();
  return Status::OK();
}

void NN_GRUMLP_Struct::WeightsUpdate() {
  MLP.WeightsUpdate();
  GRU.WeightsUpdate();
}

Status NN_GRUMLP_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                                 std::vector<double>* out) {
  return NN_GRU_Struct::OutGrad(target, output, out);
}
