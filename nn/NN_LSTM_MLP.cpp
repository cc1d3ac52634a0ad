#include "nn/NN_LSTM_MLP.h"

#include "app/Log.h"

NN_LSTMMLP_Struct NewLSTMMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                             const std::string& optimization, double rate, Status* err) {
  NN_LSTMMLP_Struct l;
  if (err) *err = Status::OK();
  if (!recurrent.empty()) l.NIn = recurrent.front();
  if (!head.empty()) l.NOut = head.back();
  if (recurrent.size() < 2 || head.size() < 2) {
    Status e = KindError("Struct Empty");
    if (err) *err = e;
    return l;
  }
  if (head.front() != recurrent.back()) {
    LOG("ОШИБКА!!! StructMLP[-1]={}  StructMLP[0]={}", recurrent.back(), head.front());
    if (err) *err = Status::Error("Struct NJoin");
    return l;
  }
  l.LSTM = NewLSTM(recurrent, optimization, rate);
  l.MLP = NewMLP(head, "LeakyReLU", "Tanh", optimization, rate);
  l.InRangeFrom = l.LSTM.InRangeFrom;
  l.InRangeTo = l.LSTM.InRangeTo;
  l.OutRangeFrom = l.MLP.OutRangeFrom;
  l.OutRangeTo = l.MLP.OutRangeTo;
  (void)l.Check();
  return l;
}

Status NN_LSTMMLP_Struct::SetInOut(int64_t nIn, int64_t nOut) {
  if (MLP.Struct.empty()) return KindError("Struct Empty");
  Status s = LSTM.SetInOut(nIn, MLP.Struct.front());
  if (!s.ok()) return s;
  NIn = nIn;
  NOut = nOut;
  MLP.Struct.back() = nOut;
  return Status::OK();
}

Status NN_LSTMMLP_Struct::SetStruct(const std::vector<int64_t>& i, const std::vector<int64_t>& f,
                                    const std::vector<int64_t>& o, const std::vector<int64_t>& c,
                                    const std::vector<int64_t>& head) {
  LSTM.SetStruct(i, f, o, c);
  MLP.SetStruct(head);
  return Status::OK();
}

Status NN_LSTMMLP_Struct::SetActivation(const std::vector<std::string>& i, const std::vector<std::string>& f,
                                        const std::vector<std::string>& o, const std::vector<std::string>& c,
                                        const std::vector<std::string>& head) {
  LSTM.SetActivation(i, f, o, c);
  MLP.SetActivation(head);
  InRangeFrom = LSTM.InRangeFrom;
  InRangeTo = LSTM.InRangeTo;
  OutRangeFrom = MLP.OutRangeFrom;
  OutRangeTo = MLP.OutRangeTo;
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

Status NN_LSTMMLP_Struct::ResetTrain() {
  BatchCount = 0;
  Status a = LSTM.ResetTrain();
  Status b = MLP.ResetTrain();
  return a.ok() ? b : a;
}

Status NN_LSTMMLP_Struct::Check() {
  Status err = LSTM.Check();
  if (LSTM.MLPi.Struct.empty()) return err;
  if (MLP.Struct.empty()) return KindError("Struct Empty");
  Status own;
  if (LSTM.NIn != NIn) own = KindError("Struct NIn");
  if (MLP.NOut != NOut) own = KindError("Struct NOut");
  if (!(InRangeFrom == LSTM.InRangeFrom) || !(InRangeTo == LSTM.InRangeTo)) own = KindError("Struct InRangeFrom");
  if (!(OutRangeFrom == MLP.OutRangeFrom) || !(OutRangeTo == MLP.OutRangeTo)) own = KindError("Struct InRangeTo");
  if (MLP.Struct.front() != LSTM.MLPi.Struct.back()) own = KindError("Struct NJoin");
  return own.ok() ? err : own;
}

Status NN_LSTMMLP_Struct::CheckValueNN() const {
  Status head = MLP.CheckValueNN();
  if (!head.ok()) LOG("ОШИБКА!!!  {}", head.message());
  Status rec = LSTM.CheckValueNN();
  return rec.ok() ? head : rec;
}

Status NN_LSTMMLP_Struct::PreAllocate(int64_t steps) { return LSTM.PreAllocate(steps); }

Status NN_LSTMMLP_Struct::Forward(const NNSteps& steps, std::vector<double>* out) {
  if (!MLPFits(MLP, LSTM.NOut, NOut) || LSTM.NIn != NIn) return KindError("NN Struct");
  std::span<const double> h;
  Status s = LSTM.Forward(steps, &h);
  if (!s.ok()) return s;
  out->resize(static_cast<size_t>(NOut));
  return MLP.ForwardInto(h, *out);
}

Status NN_LSTMMLP_Struct::Backward(std::span<const double> g) {
  if (!MLPFits(MLP, LSTM.NOut, NOut)) return KindError("NN Struct");
  if (g.size() < static_cast<size_t>(NOut)) return KindError("NN Gradient");
  Status s = MLP.Backward(g);
  if (!s.ok()) return s;
  // The recurrent part's own output-gradient buffer is free here: the head kind never runs
  // the recurrent part's Train.
  std::vector<double>& dh = LSTM.TempOutGrad;
  if (dh.size() != static_cast<size_t>(LSTM.NOut)) return KindError("NN PreAllocate");
  MLP.InGradInto(dh);
  return LSTM.Backward(dh);
}

Status NN_LSTMMLP_Struct::Train(const NNSteps& steps, std::span<const double> target, std::vector<double>* out) {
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

void NN_LSTMMLP_Struct::WeightsUpdate() {
  MLP.WeightsUpdate();
  LSTM.WeightsUpdate();
}

Status NN_LSTMMLP_Struct::OutGrad(std::span<const double> target, std::span<const double> output,
                                  std::vector<double>* out) {
  return NN_LSTM_Struct::OutGrad(target, output, out);
}
