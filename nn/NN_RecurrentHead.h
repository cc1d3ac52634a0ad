#pragma once
// The common body of the "recurrent part + perceptron head" kinds (GRUMLP, LSTMMLP). C is the
// kind's record (fields MLP, NIn, NOut, the ranges and the batch fields, scratch lessonGrad_);
// R is its recurrent part (NN_GRU_Struct or NN_LSTM_Struct), passed next to it because each
// kind names that field after itself. The calls the kinds share (NN_RecurrentHeadKind) are
// defined at the end; each kind's source instantiates them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Status.h"
#include "nn/NN_Kind.h"
#include "nn/NN_MLP.h"
#include "nn/NN_RecurrentHeadKind.h"

namespace zentrova {

// newRec(recurrent, optimization, rate) builds the recurrent part. On a failure the record
// keeps only NIn and NOut (see NewGRUMLP / NewLSTMMLP).
template <typename C, typename R, typename NewRec>
C NewRecurrentHead(R C::*part, NewRec newRec, const std::vector<int64_t>& recurrent,
                   const std::vector<int64_t>& head, const std::string& optimization, double rate, Status* err) {
  C c;
  if (err) *err = Status::OK();
  if (!recurrent.empty()) c.NIn = recurrent.front();
  if (!head.empty()) c.NOut = head.back();
  if (recurrent.size() < 2 || head.size() < 2) {
    Status e = KindError("Struct Empty");
    if (err) *err = e;
    return c;
  }
  if (head.front() != recurrent.back()) {
    LOG("ОШИБКА!!! StructMLP[-1]={}  StructMLP[0]={}", recurrent.back(), head.front());
    if (err) *err = Status::Error("Struct NJoin");
    return c;
  }
  R& rec = c.*part;
  rec = newRec(recurrent, optimization, rate);
  c.MLP = NewMLP(head, "LeakyReLU", "Tanh", optimization, rate);
  c.InRangeFrom = rec.InRangeFrom;
  c.InRangeTo = rec.InRangeTo;
  c.OutRangeFrom = c.MLP.OutRangeFrom;
  c.OutRangeTo = c.MLP.OutRangeTo;
  (void)c.Check();
  return c;
}

template <typename C, typename R>
Status HeadSetInOut(C& c, R& rec, int64_t nIn, int64_t nOut) {
  if (c.MLP.Struct.empty()) return KindError("Struct Empty");
  Status s = rec.SetInOut(nIn, c.MLP.Struct.front());
  if (!s.ok()) return s;
  c.NIn = nIn;
  c.NOut = nOut;
  c.MLP.Struct.back() = nOut;
  return Status::OK();
}

// After new activations: the kind's ranges follow its parts'.
template <typename C, typename R>
void HeadTakeRanges(C& c, const R& rec) {
  c.InRangeFrom = rec.InRangeFrom;
  c.InRangeTo = rec.InRangeTo;
  c.OutRangeFrom = c.MLP.OutRangeFrom;
  c.OutRangeTo = c.MLP.OutRangeTo;
}

template <typename C, typename R>
Status HeadResetTrain(C& c, R& rec) {
  c.BatchCount = 0;
  Status a = rec.ResetTrain();
  Status b = c.MLP.ResetTrain();
  return a.ok() ? b : a;
}

// firstGate: the recurrent part's first gate; empty means a failed construction, whose own
// Check already told.
template <typename C, typename R>
Status HeadCheck(C& c, R& rec, const NN_MLP_Struct& firstGate) {
  Status err = rec.Check();
  if (firstGate.Struct.empty()) return err;
  if (c.MLP.Struct.empty()) return KindError("Struct Empty");
  Status own;
  if (rec.NIn != c.NIn) own = KindError("Struct NIn");
  if (c.MLP.NOut != c.NOut) own = KindError("Struct NOut");
  if (!(c.InRangeFrom == rec.InRangeFrom) || !(c.InRangeTo == rec.InRangeTo)) own = KindError("Struct InRangeFrom");
  if (!(c.OutRangeFrom == c.MLP.OutRangeFrom) || !(c.OutRangeTo == c.MLP.OutRangeTo))
    own = KindError("Struct InRangeTo");
  if (c.MLP.Struct.front() != firstGate.Struct.back()) own = KindError("Struct NJoin");
  return own.ok() ? err : own;
}

template <typename C, typename R>
Status HeadCheckValueNN(const C& c, const R& rec) {
  Status head = c.MLP.CheckValueNN();
  if (!head.ok()) LOG("ОШИБКА!!!  {}", head.message());
  Status r = rec.CheckValueNN();
  return r.ok() ? head : r;
}

template <typename C, typename R>
Status HeadForward(C& c, R& rec, const NNSteps& steps, std::vector<double>* out) {
  if (!MLPFits(c.MLP, rec.NOut, c.NOut) || rec.NIn != c.NIn) return KindError("NN Struct");
  std::span<const double> h;
  Status s = rec.Forward(steps, &h);
  if (!s.ok()) return s;
  out->resize(static_cast<size_t>(c.NOut));
  return c.MLP.ForwardInto(h, *out);
}

template <typename C, typename R>
Status HeadBackward(C& c, R& rec, std::span<const double> g) {
  if (!MLPFits(c.MLP, rec.NOut, c.NOut)) return KindError("NN Struct");
  if (g.size() < static_cast<size_t>(c.NOut)) return KindError("NN Gradient");
  Status s = c.MLP.Backward(g);
  if (!s.ok()) return s;
  // The recurrent part's own output-gradient buffer is free here: the head kind never runs
  // the recurrent part's Train.
  std::vector<double>& dh = rec.TempOutGrad;
  if (dh.size() != static_cast<size_t>(rec.NOut)) return KindError("NN PreAllocate");
  c.MLP.InGradInto(dh);
  return rec.Backward(dh);
}

// One lesson through c.Forward and c.Backward; weights change once per BatchSize lessons.
template <typename C>
Status HeadTrain(C& c, const NNSteps& steps, std::span<const double> target, std::vector<double>* out) {
  if (target.size() != static_cast<size_t>(c.NOut)) return KindError("NN Target");
  Status s = c.Forward(steps, out);
  if (!s.ok()) return s;
  c.lessonGrad_.resize(target.size());
  s = NN_MLP_Struct::OutGradInto(target, *out, c.lessonGrad_);
  if (!s.ok()) return s;
  KindBatchScale(c.lessonGrad_, c.BatchSize);
  s = c.Backward(c.lessonGrad_);
  if (!s.ok()) return s;
  if (!KindBatchDone(c.BatchSize, &c.BatchCount)) return Status::OK();
  c.WeightsUpdate();
  return Status::OK();
}

// The kinds' shared calls; each kind's source instantiates them for itself.

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::SetInOut(int64_t nIn, int64_t nOut) {
  return HeadSetInOut(*this, part(), nIn, nOut);
}

template <class K, class R>
int64_t NN_RecurrentHeadKind<K, R>::SetBatchExpression(double epoch) {
  return KindSetBatchExpression(BatchExpression, BatchExpressionOn, epoch, &BatchSize);
}

template <class K, class R>
void NN_RecurrentHeadKind<K, R>::SetRateExpression(int64_t batch) {
  if (K::kHeadRatesFirst) MLP.SetRateExpression(batch);
  part().SetRateExpression(batch);
  if (!K::kHeadRatesFirst) MLP.SetRateExpression(batch);
}

template <class K, class R>
void NN_RecurrentHeadKind<K, R>::CheckBatchExpression() {
  KindCheckBatchExpression(BatchExpression, BatchExpressionOn, &BatchExpressionValid);
}

template <class K, class R>
void NN_RecurrentHeadKind<K, R>::CheckRateExpression() {
  if (K::kHeadRatesFirst) MLP.CheckRateExpression();
  part().CheckRateExpression();
  if (!K::kHeadRatesFirst) MLP.CheckRateExpression();
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::ResetTrain() {
  return HeadResetTrain(*this, part());
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::Check() {
  return HeadCheck(*this, part(), K::FirstGate(part()));
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::CheckValueNN() const {
  return HeadCheckValueNN(*this, part());
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::PreAllocate(int64_t steps) {
  return part().PreAllocate(steps);
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::Forward(const NNSteps& steps, std::vector<double>* out) {
  return HeadForward(*this, part(), steps, out);
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::Backward(std::span<const double> g) {
  return HeadBackward(*this, part(), g);
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::Train(const NNSteps& steps, std::span<const double> target,
                                         std::vector<double>* out) {
  return HeadTrain(kind(), steps, target, out);
}

template <class K, class R>
void NN_RecurrentHeadKind<K, R>::WeightsUpdate() {
  MLP.WeightsUpdate();
  part().WeightsUpdate();
}

template <class K, class R>
Status NN_RecurrentHeadKind<K, R>::OutGrad(std::span<const double> target, std::span<const double> output,
                                           std::vector<double>* out) {
  return R::OutGrad(target, output, out);
}

}  // namespace zentrova
