/*
 * Dispatches calls on one network record to the kind its Type string selects, so that callers need
 * not know which kind they hold. Operations with the same form for each kind go through Route,
 * while Forward and Train switch by hand because perceptron kinds read the flat input and
 * recurrent kinds read the steps. The ranges and sizes held here are copies: Read_Range and
 * Read_NInNOut refresh them from the chosen kind, and Check logs where they have drifted apart. An
 * unknown Type ends in an error status.
 */
#include "nn/NN_Join.h"

namespace zentrova {

namespace {

enum class Kind { kMLP, kGRU, kLSTM, kAEMLP, kGRUMLP, kLSTMMLP, kUnknown };

// The match is exact and case-sensitive: "gru" gives kUnknown.
Kind KindOf(const std::string& type) {
  if (type == "MLP") return Kind::kMLP;
  if (type == "GRU") return Kind::kGRU;
  if (type == "LSTM") return Kind::kLSTM;
  if (type == "AEMLP") return Kind::kAEMLP;
  if (type == "GRUMLP") return Kind::kGRUMLP;
  if (type == "LSTMMLP") return Kind::kLSTMMLP;
  return Kind::kUnknown;
}

Status TypeError() {
  LOG("ОШИБКА!!!");
  return Status::Error("NN Type");
}

// Calls f on the chosen kind record; the records share the field names that f reads.
template <class F>
Status Route(NNStruct& nn, F&& f) {
  // f is compiled against each of the six record types, so whatever it reads or calls must exist
  // in them all, even if only one kind is ever used.
  switch (KindOf(nn.Type)) {
    case Kind::kMLP: return f(nn.MLP);
    case Kind::kGRU: return f(nn.GRU);
    case Kind::kLSTM: return f(nn.LSTM);
    case Kind::kAEMLP: return f(nn.AEMLP);
    case Kind::kGRUMLP: return f(nn.GRUMLP);
    case Kind::kLSTMMLP: return f(nn.LSTMMLP);
    case Kind::kUnknown: break;
  }
  return TypeError();
}

}  // namespace

Status NNStruct::SetType(const std::string& type) {
  // Stored before it is checked, so after an error the record keeps the unknown name and later
  // dispatches fail too.
  Type = type;
  switch (KindOf(type)) {
    case Kind::kMLP:
    case Kind::kAEMLP: In_Type = "Fixed"; return Status::OK();
    case Kind::kGRU:
    case Kind::kLSTM:
    case Kind::kGRUMLP:
    case Kind::kLSTMMLP: In_Type = "Time"; return Status::OK();
    case Kind::kUnknown: break;
  }
  return TypeError();
}

Status NNStruct::Read_Range() {
  return Route(*this, [this](auto& r) {
    InRangeFrom = r.InRangeFrom;
    InRangeTo = r.InRangeTo;
    OutRangeFrom = r.OutRangeFrom;
    OutRangeTo = r.OutRangeTo;
    return Status::OK();
  });
}

Status NNStruct::Read_NInNOut() {
  return Route(*this, [this](auto& r) {
    NIn = r.NIn;
    NOut = r.NOut;
    return Status::OK();
  });
}

Status NNStruct::Forward(std::span<const double> in, const NNSteps& steps, std::vector<double>* out) {
  // Cleared up front, so an unknown type or a failed GRU or LSTM pass leaves no values of an
  // earlier call behind.
  out->clear();
  switch (KindOf(Type)) {
    case Kind::kMLP: {
      if (!MLPUsable(MLP)) return KindError("NN Struct");
      out->resize(static_cast<size_t>(MLP.NOut));
      return MLP.ForwardInto(in, *out);
    }
    case Kind::kAEMLP: return AEMLP.Forward(in, &AEMLP.rec_, out);
    case Kind::kGRU: {
      std::span<const double> y;
      Status s = GRU.Forward(steps, &y);
      // y only views the hidden state inside the record, which the next pass overwrites, hence the
      // copy.
      if (s.ok()) out->assign(y.begin(), y.end());
      return s;
    }
    case Kind::kLSTM: {
      std::span<const double> y;
      Status s = LSTM.Forward(steps, &y);
      if (s.ok()) out->assign(y.begin(), y.end());
      return s;
    }
    case Kind::kGRUMLP: return GRUMLP.Forward(steps, out);
    case Kind::kLSTMMLP: return LSTMMLP.Forward(steps, out);
    case Kind::kUnknown: break;
  }
  return TypeError();
}

Status NNStruct::Train(std::span<const double> in, const NNSteps& steps, std::span<const double> target,
                       std::vector<double>* out) {
  out->clear();
  switch (KindOf(Type)) {
    case Kind::kMLP: return TrainMLP(in, target, out);
    case Kind::kAEMLP: return AEMLP.Train(in, target, out);
    case Kind::kGRU: {
      std::span<const double> y;
      Status s = GRU.Train(steps, target, &y);
      if (s.ok()) out->assign(y.begin(), y.end());
      return s;
    }
    case Kind::kLSTM: {
      std::span<const double> y;
      Status s = LSTM.Train(steps, target, &y);
      if (s.ok()) out->assign(y.begin(), y.end());
      return s;
    }
    case Kind::kGRUMLP: return GRUMLP.Train(steps, target, out);
    case Kind::kLSTMMLP: return LSTMMLP.Train(steps, target, out);
    case Kind::kUnknown: break;
  }
  return TypeError();
}

// The perceptron's lesson (its Train, value for value) into the caller's vector and the
// dispatcher's scratch gradient, so that a lesson allocates nothing once the vectors are sized.
Status NNStruct::TrainMLP(std::span<const double> in, std::span<const double> target, std::vector<double>* out) {
  if (!MLPUsable(MLP)) return KindError("NN Struct");
  // A target shorter than NOut is accepted; only a longer one is refused, before the pass runs.
  if (target.size() > static_cast<size_t>(MLP.NOut)) return KindError("NN Target");
  out->resize(static_cast<size_t>(MLP.NOut));
  Status s = MLP.ForwardInto(in, *out);
  if (!s.ok()) return s;
  // Zeroed for each lesson, so outputs beyond a short target start from a zero gradient instead of
  // the previous lesson's.
  lessonGrad_.assign(static_cast<size_t>(MLP.NOut), 0.0);
  s = NN_MLP_Struct::OutGradInto(target, *out, lessonGrad_);
  if (!s.ok()) return s;
  // Scaling each lesson by 1/BatchSize makes the summed gradients a mean: with BatchSize 4 each
  // lesson counts 0.25, and BatchCount runs 1, 2, 3, 4 before the weights move and it returns to
  // 0. A size of 1 or less updates after every lesson and leaves BatchCount alone.
  if (MLP.BatchSize > 1) {
    const double r = 1.0 / static_cast<double>(MLP.BatchSize);
    for (double& g : lessonGrad_) g = g * r;
  }
  s = MLP.Backward(lessonGrad_);
  if (!s.ok()) return s;
  if (MLP.BatchSize <= 1) {
    MLP.WeightsUpdate();
  } else if (++MLP.BatchCount >= MLP.BatchSize) {
    MLP.BatchCount = 0;
    MLP.WeightsUpdate();
  }
  return Status::OK();
}

Status NNStruct::ResetTrain() {
  return Route(*this, [](auto& r) { return r.ResetTrain(); });
}

// *batch is zeroed first, so it reads 0 when the type is unknown.
Status NNStruct::SetBatchExpression(double epoch, int64_t* batch) {
  *batch = 0;
  return Route(*this, [&](auto& r) {
    *batch = r.SetBatchExpression(epoch);
    return Status::OK();
  });
}

Status NNStruct::SetRateExpression(int64_t batch) {
  return Route(*this, [&](auto& r) {
    r.SetRateExpression(batch);
    return Status::OK();
  });
}

Status NNStruct::CheckBatchExpression() {
  return Route(*this, [](auto& r) {
    r.CheckBatchExpression();
    return Status::OK();
  });
}

Status NNStruct::CheckRateExpression() {
  return Route(*this, [](auto& r) {
    r.CheckRateExpression();
    return Status::OK();
  });
}

// Mismatches of In_Type, ranges or sizes are only logged; the returned status is that of the
// kind's own Check.
Status NNStruct::Check() {
  const Kind kind = KindOf(Type);
  // Settled before Route because the expected In_Type depends on the kind.
  if (kind == Kind::kUnknown) {
    LOG("ОШИБКА!!!");
    Status err = Status::Error("NN Type");
    LOG("ОШИБКА!!!  {}", err.message());
    return err;
  }
  const bool fixed = kind == Kind::kMLP || kind == Kind::kAEMLP;
  return Route(*this, [&](auto& r) {
    if (In_Type != (fixed ? "Fixed" : "Time")) LOG("ОШИБКА!!!  {}", "In_Type");
    // Compared before r.Check() runs, since the GRU's check may narrow its input range. A NaN
    // bound equals nothing, so it is logged as a mismatch as well.
    if (!(InRangeFrom == r.InRangeFrom) || !(InRangeTo == r.InRangeTo) || !(OutRangeFrom == r.OutRangeFrom) ||
        !(OutRangeTo == r.OutRangeTo))
      LOG("ОШИБКА!!!  {}", "Range");
    if (NIn != r.NIn || NOut != r.NOut) LOG("ОШИБКА!!!  {}", "NInNOut");
    Status s = r.Check();
    if (!s.ok()) LOG("ОШИБКА!!!  {}", s.message());
    return s;
  });
}

Status NNStruct::CheckValueNN() {
  return Route(*this, [](auto& r) {
    Status s = r.CheckValueNN();
    if (!s.ok()) LOG("ОШИБКА!!!  {}", s.message());
    return s;
  });
}

}  // namespace zentrova
