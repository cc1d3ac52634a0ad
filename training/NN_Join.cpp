// The set-level network operations: the default network of each kind, the recurrent buffers,
// and the merge of a set edited on the page with the stored one.

#include <string>
#include <vector>

#include "app/Log.h"
#include "training/NN.h"

namespace zentrova {

namespace {

// A kind record that was never built, edited or trained encodes exactly as a fresh one.
template <class K>
bool AllZero(const K& k) {
  // Both records are encoded and the bytes compared, so no field list has to be kept here. If an
  // encoding fails the answer is false, which makes InitDefault keep the record instead of
  // overwriting it.
  std::string a, b;
  if (!EncodeMsgpack(k, &a).ok() || !EncodeMsgpack(K{}, &b).ok()) return false;
  return a == b;
}

constexpr double kClip = 1.5996335688986918;
// Read as plain arithmetic, a batch of 100 gives a rate of 0.005 * 10 = 0.05.
constexpr const char* kRateExpression = "0.005*Batch^0.5";
// Read the same way, epoch 50 gives a batch of 50 and epoch 100 gives 200.
constexpr const char* kBatchExpression = "50*(Epoch/50)^2";

// Sets the fields held by each single network. The batch expression is not among them: it belongs
// to the record of the whole kind, so InitDefault sets it separately.
void Tune(NN_MLP_Struct& m) {
  m.ClipGradMaxNorm = kClip;
  m.RateExpression = kRateExpression;
}

// Each pair is an edited and a stored network. The vectors compare by length and by element, and
// the fold stops at the first pair that differs.
template <class... M>
bool SameStructs(const M&... pairs) {
  return ((pairs.first->Struct == pairs.second->Struct) && ...);
}
template <class... M>
bool SameActivations(const M&... pairs) {
  return ((pairs.first->Activation == pairs.second->Activation) && ...);
}
using MP = std::pair<const NN_MLP_Struct*, const NN_MLP_Struct*>;

}  // namespace

// Builds only the record of the current kind, and only while it still encodes as a fresh one, so
// calling this on a network already built or trained changes nothing and returns OK.
Status NNSetStruct::InitDefault() {
  int64_t nIn = 0, nOut = 0, a = 0, b = 0;
  (void)Calc_NInNOut(&nIn, &nOut, &a, &b);  // its errors are logged; the sizes are then 0
  NNStruct& n = NN;
  const std::string& t = n.Type;
  if (t == "MLP") {
    if (!AllZero(n.MLP)) return zentrova::Status::OK();
    // Eight layer sizes: the inputs, six hidden layers of 50 and the outputs.
    n.MLP = NewMLP({nIn, 50, 50, 50, 50, 50, 50, nOut}, "LeakyReLU", "Tanh", "Momentum", 0.01);
    Tune(n.MLP);
    n.MLP.BatchExpression = kBatchExpression;
  } else if (t == "GRU") {
    if (!AllZero(n.GRU)) return zentrova::Status::OK();
    n.GRU = NewGRU({nIn, nOut}, "Momentum", 0.01);
    for (auto* m : {&n.GRU.MLPr, &n.GRU.MLPz, &n.GRU.MLPh}) Tune(*m);
    n.GRU.BatchExpression = kBatchExpression;
  } else if (t == "LSTM") {
    if (!AllZero(n.LSTM)) return zentrova::Status::OK();
    n.LSTM = NewLSTM({nIn, nOut}, "Momentum", 0.01);
    for (auto* m : {&n.LSTM.MLPi, &n.LSTM.MLPf, &n.LSTM.MLPo, &n.LSTM.MLPc}) Tune(*m);
    n.LSTM.BatchExpression = kBatchExpression;
  } else if (t == "AEMLP") {
    if (!AllZero(n.AEMLP)) return zentrova::Status::OK();
    // The first list narrows the inputs to 10 and the second list starts at that same 10, so the
    // two must be changed together.
    n.AEMLP = NewAE({nIn, 50, 45, 40, 35, 30, 25, 20, 15, 10}, {10, 20, 10, nOut}, "Momentum", 0.01);
    for (auto* m : {&n.AEMLP.MLPe, &n.AEMLP.MLPd, &n.AEMLP.MLPt}) Tune(*m);
    n.AEMLP.BatchExpression = kBatchExpression;
  } else if (t == "GRUMLP") {
    if (!AllZero(n.GRUMLP)) return zentrova::Status::OK();
    // The recurrent part ends in 24 values and the MLP after it starts with 24; the two numbers
    // have to stay equal. The LSTMMLP default does the same with 32.
    n.GRUMLP = NewGRUMLP({nIn, 24}, {24, nOut}, "Momentum", 0.01);
    for (auto* m : {&n.GRUMLP.GRU.MLPr, &n.GRUMLP.GRU.MLPz, &n.GRUMLP.GRU.MLPh, &n.GRUMLP.MLP}) Tune(*m);
    n.GRUMLP.BatchExpression = kBatchExpression;
  } else if (t == "LSTMMLP") {
    if (!AllZero(n.LSTMMLP)) return zentrova::Status::OK();
    n.LSTMMLP = NewLSTMMLP({nIn, 32}, {32, nOut}, "Momentum", 0.01);
    for (auto* m : {&n.LSTMMLP.LSTM.MLPi, &n.LSTMMLP.LSTM.MLPf, &n.LSTMMLP.LSTM.MLPo, &n.LSTMMLP.LSTM.MLPc,
                    &n.LSTMMLP.MLP})
      Tune(*m);
    n.LSTMMLP.BatchExpression = kBatchExpression;
  } else {
    // An unknown kind leaves every record as it was; the caller learns of it from the status.
    LOG("ОШИБКА!!!");
    return zentrova::Status::Error("NN Type");
  }
  return zentrova::Status::OK();
}

// Only the four kinds with a recurrent part get buffers, sized by In_Points. MLP and AEMLP pass
// silently, and another name is only logged, since nothing is returned.
void NNSetStruct::PreAllocateNN() {
  const std::string& t = NN.Type;
  if (t == "GRU") (void)NN.GRU.PreAllocate(In_Points);
  else if (t == "LSTM") (void)NN.LSTM.PreAllocate(In_Points);
  else if (t == "GRUMLP") (void)NN.GRUMLP.GRU.PreAllocate(In_Points);
  else if (t == "LSTMMLP") (void)NN.LSTMMLP.LSTM.PreAllocate(In_Points);
  else if (t != "MLP" && t != "AEMLP") LOG("ОШИБКА!!!");
}

namespace {

// A kind other than the stored one: both sets take it, the edited one with its default
// network. A damaged stored record must not size a network: its new kind is then left unbuilt,
// so every list below differs and the edited set is re-initialised from its own sizes.
void TakeEditedKind(NNSetStruct* edited, NNSetStruct* stored) {
  // Must be taken before the loop, which changes the kind of the stored set and may rebuild its
  // network.
  const bool storedSane = stored->Validate().ok();
  if (edited->NN.Type == stored->NN.Type) return;
  // A copy, because SetType is called on the very record that owns this string.
  const std::string kind = edited->NN.Type;
  for (NNSetStruct* s : {edited, stored}) {
    (void)s->NN.SetType(kind);  // an unknown kind is logged; the merge below refuses it
    // The edited set has already passed Validate in EqualNN, so its sizes may be used for building
    // here.
    if (s == edited || storedSane) (void)s->InitDefault();
    (void)s->NN.Read_Range();
    (void)s->NN.Read_NInNOut();
  }
}

// What the merge of one kind's networks found: the layer sizes changed (the weights are drawn
// anew), or only the activations did.
struct KindMerge {
  // Input as well as output: EqualNN sets it when the input or output counts disagree, and the
  // merge functions then refit the outer layers before comparing.
  bool changed = false;
  bool activation = false;
};

// The outer layers are refitted first, so that a new input count shows up as a structure
// difference. With {10, 50, 2} on both sides and nIn now 12, the edited list becomes {12, 50, 2},
// differs from the stored one and goes through SetStruct.
void MergeMLP(NN_MLP_Struct& m, const NN_MLP_Struct& o, int64_t nIn, int64_t nOut, KindMerge* k) {
  if (k->changed) {
    m.NIn = nIn;
    m.NOut = nOut;
    // front() and back() are undefined on an empty vector.
    if (!m.Struct.empty()) {
      m.Struct.front() = nIn;
      m.Struct.back() = nOut;
    }
  }
  if (!SameStructs(MP{&m, &o})) {
    // The list is passed as a copy, so the argument stays intact whatever the call does to
    // m.Struct. The other merges do the same.
    m.SetStruct(std::vector<int64_t>(m.Struct));
    k->changed = true;
  }
  // Compared after the structure step, so it sees the activation lists as that step left them.
  if (!SameActivations(MP{&m, &o})) {
    m.SetActivation(std::vector<std::string>(m.Activation));
    k->activation = true;
  }
}

// The three networks are treated as one unit: a difference in one of them passes all three lists
// to SetStruct, or to SetActivation.
void MergeGRU(NN_GRU_Struct& g, const NN_GRU_Struct& o, int64_t nIn, int64_t nOut, KindMerge* k) {
  if (k->changed) (void)g.SetInOut(nIn, nOut);
  if (!SameStructs(MP{&g.MLPr, &o.MLPr}, MP{&g.MLPz, &o.MLPz}, MP{&g.MLPh, &o.MLPh})) {
    (void)g.SetStruct(std::vector<int64_t>(g.MLPr.Struct), std::vector<int64_t>(g.MLPz.Struct),
                      std::vector<int64_t>(g.MLPh.Struct));
    k->changed = true;
  }
  if (!SameActivations(MP{&g.MLPr, &o.MLPr}, MP{&g.MLPz, &o.MLPz}, MP{&g.MLPh, &o.MLPh})) {
    (void)g.SetActivation(std::vector<std::string>(g.MLPr.Activation), std::vector<std::string>(g.MLPz.Activation),
                          std::vector<std::string>(g.MLPh.Activation));
    k->activation = true;
  }
}

// The same steps as MergeGRU over four networks: fit the ends, compare structures, then compare
// activations.
void MergeLSTM(NN_LSTM_Struct& l, const NN_LSTM_Struct& o, int64_t nIn, int64_t nOut, KindMerge* k) {
  if (k->changed) (void)l.SetInOut(nIn, nOut);
  if (!SameStructs(MP{&l.MLPi, &o.MLPi}, MP{&l.MLPf, &o.MLPf}, MP{&l.MLPo, &o.MLPo}, MP{&l.MLPc, &o.MLPc})) {
    (void)l.SetStruct(std::vector<int64_t>(l.MLPi.Struct), std::vector<int64_t>(l.MLPf.Struct),
                      std::vector<int64_t>(l.MLPo.Struct), std::vector<int64_t>(l.MLPc.Struct));
    k->changed = true;
  }
  if (!SameActivations(MP{&l.MLPi, &o.MLPi}, MP{&l.MLPf, &o.MLPf}, MP{&l.MLPo, &o.MLPo}, MP{&l.MLPc, &o.MLPc})) {
    (void)l.SetActivation(std::vector<std::string>(l.MLPi.Activation), std::vector<std::string>(l.MLPf.Activation),
                          std::vector<std::string>(l.MLPo.Activation), std::vector<std::string>(l.MLPc.Activation));
    k->activation = true;
  }
}

void MergeAEMLP(NN_AEMLP_Struct& a, const NN_AEMLP_Struct& o, int64_t nIn, int64_t nOut, KindMerge* k) {
  // MLPd ends in nIn because it gives back the inputs, while MLPt ends in nOut. Only the outer
  // ends are touched; the sizes where the networks meet stay as edited.
  auto patch = [&] {
    a.NIn = nIn;
    a.NOut = nOut;
    if (!a.MLPe.Struct.empty()) a.MLPe.Struct.front() = nIn;
    if (!a.MLPd.Struct.empty()) a.MLPd.Struct.back() = nIn;
    if (!a.MLPt.Struct.empty()) a.MLPt.Struct.back() = nOut;
  };
  // Before the comparison, so that outdated ends count as a difference.
  if (k->changed) patch();
  if (!SameStructs(MP{&a.MLPe, &o.MLPe}, MP{&a.MLPd, &o.MLPd}, MP{&a.MLPt, &o.MLPt})) {
    (void)a.SetStruct(std::vector<int64_t>(a.MLPe.Struct), std::vector<int64_t>(a.MLPd.Struct),
                      std::vector<int64_t>(a.MLPt.Struct));
    // Again after SetStruct, so that the ends fit the set whatever that call left in them.
    patch();
    k->changed = true;
  }
  if (!SameActivations(MP{&a.MLPe, &o.MLPe}, MP{&a.MLPd, &o.MLPd}, MP{&a.MLPt, &o.MLPt})) {
    (void)a.SetActivation(std::vector<std::string>(a.MLPe.Activation), std::vector<std::string>(a.MLPd.Activation),
                          std::vector<std::string>(a.MLPt.Activation));
    k->activation = true;
  }
}

// The recurrent part and the MLP after it are compared together, so an edit to either one rebuilds
// both. SetInOut runs once before the comparison and once more after SetStruct, for the same
// reasons as the patch in MergeAEMLP.
void MergeGRUMLP(NN_GRUMLP_Struct& g, const NN_GRUMLP_Struct& o, int64_t nIn, int64_t nOut, KindMerge* k) {
  if (k->changed) (void)g.SetInOut(nIn, nOut);
  if (!SameStructs(MP{&g.GRU.MLPr, &o.GRU.MLPr}, MP{&g.GRU.MLPz, &o.GRU.MLPz}, MP{&g.GRU.MLPh, &o.GRU.MLPh},
                   MP{&g.MLP, &o.MLP})) {
    (void)g.SetStruct(std::vector<int64_t>(g.GRU.MLPr.Struct), std::vector<int64_t>(g.GRU.MLPz.Struct),
                      std::vector<int64_t>(g.GRU.MLPh.Struct), std::vector<int64_t>(g.MLP.Struct));
    (void)g.SetInOut(nIn, nOut);
    k->changed = true;
  }
  if (!SameActivations(MP{&g.GRU.MLPr, &o.GRU.MLPr}, MP{&g.GRU.MLPz, &o.GRU.MLPz}, MP{&g.GRU.MLPh, &o.GRU.MLPh},
                       MP{&g.MLP, &o.MLP})) {
    (void)g.ChangeActivation(std::vector<std::string>(g.GRU.MLPr.Activation),
                             std::vector<std::string>(g.GRU.MLPz.Activation),
                             std::vector<std::string>(g.GRU.MLPh.Activation), std::vector<std::string>(g.MLP.Activation));
    k->activation = true;
  }
}

// MergeGRUMLP with five networks, the four of the LSTM and the MLP behind them.
void MergeLSTMMLP(NN_LSTMMLP_Struct& l, const NN_LSTMMLP_Struct& o, int64_t nIn, int64_t nOut, KindMerge* k) {
  if (k->changed) (void)l.SetInOut(nIn, nOut);
  if (!SameStructs(MP{&l.LSTM.MLPi, &o.LSTM.MLPi}, MP{&l.LSTM.MLPf, &o.LSTM.MLPf}, MP{&l.LSTM.MLPo, &o.LSTM.MLPo},
                   MP{&l.LSTM.MLPc, &o.LSTM.MLPc}, MP{&l.MLP, &o.MLP})) {
    (void)l.SetStruct(std::vector<int64_t>(l.LSTM.MLPi.Struct), std::vector<int64_t>(l.LSTM.MLPf.Struct),
                      std::vector<int64_t>(l.LSTM.MLPo.Struct), std::vector<int64_t>(l.LSTM.MLPc.Struct),
                      std::vector<int64_t>(l.MLP.Struct));
    (void)l.SetInOut(nIn, nOut);
    k->changed = true;
  }
  if (!SameActivations(MP{&l.LSTM.MLPi, &o.LSTM.MLPi}, MP{&l.LSTM.MLPf, &o.LSTM.MLPf},
                       MP{&l.LSTM.MLPo, &o.LSTM.MLPo}, MP{&l.LSTM.MLPc, &o.LSTM.MLPc}, MP{&l.MLP, &o.MLP})) {
    (void)l.SetActivation(std::vector<std::string>(l.LSTM.MLPi.Activation),
                          std::vector<std::string>(l.LSTM.MLPf.Activation),
                          std::vector<std::string>(l.LSTM.MLPo.Activation),
                          std::vector<std::string>(l.LSTM.MLPc.Activation), std::vector<std::string>(l.MLP.Activation));
    k->activation = true;
  }
}

// The edited network of the set's kind against the stored one, sized for nIn inputs and nOut
// outputs; an unknown kind changes nothing.
void MergeKind(NNStruct& e, const NNStruct& s, int64_t nIn, int64_t nOut, KindMerge* k) {
  const std::string& t = e.Type;
  if (t == "MLP") {
    MergeMLP(e.MLP, s.MLP, nIn, nOut, k);
  } else if (t == "GRU") {
    MergeGRU(e.GRU, s.GRU, nIn, nOut, k);
  } else if (t == "LSTM") {
    MergeLSTM(e.LSTM, s.LSTM, nIn, nOut, k);
  } else if (t == "AEMLP") {
    MergeAEMLP(e.AEMLP, s.AEMLP, nIn, nOut, k);
  } else if (t == "GRUMLP") {
    MergeGRUMLP(e.GRUMLP, s.GRUMLP, nIn, nOut, k);
  } else if (t == "LSTMMLP") {
    MergeLSTMMLP(e.LSTMMLP, s.LSTMMLP, nIn, nOut, k);
  } else {
    LOG("ОШИБКА!!!");
    // Clears even a size mismatch found by EqualNN, so that no reset follows and Check gives the
    // result.
    k->changed = k->activation = false;
  }
}

}  // namespace

// Changes edited in place; stored changes only when the kinds differ. A refusal by the first
// Validate leaves both sets untouched, whereas one by the second comes after edited has already
// been merged.
Status EqualNN(NNSetStruct* edited, NNSetStruct* stored) {
  // Sizes from the page decide allocations below: refuse them before anything is built.
  Status st = edited->Validate();
  if (!st.ok()) {
    LOG("ОШИБКА!!!  {}", st.message());
    return st;
  }
  // Has to come before the sizes are computed and the networks compared: MergeKind picks the
  // records by the edited kind and reads the same kind from stored.
  TakeEditedKind(edited, stored);

  int64_t nIn = 0, nOut = 0, nIn2 = 0, nOut2 = 0, x = 0, y = 0;
  (void)edited->Calc_NInNOut(&nIn, &nOut, &x, &y);
  (void)stored->Calc_NInNOut(&nIn2, &nOut2, &x, &y);
  NNStruct& e = edited->NN;
  KindMerge k;
  // Compares the set's sizes with those of the stored set and also with the sizes the network
  // itself records. If both sets need 12 inputs but e.NIn is 10, the last two tests still catch
  // it.
  k.changed = nIn != nIn2 || nOut != nOut2 || nIn != e.NIn || nOut != e.NOut;

  (void)e.CheckBatchExpression();
  (void)e.CheckRateExpression();
  MergeKind(e, stored->NN, nIn, nOut, &k);

  // A new activation alone is enough to restart training, even though the layer sizes are
  // unchanged.
  if (k.activation || k.changed) {
    // The sizes as fitted to the set's inputs and outputs: refused before a weight is drawn.
    st = edited->Validate();
    if (!st.ok()) {
      LOG("ОШИБКА!!!  {}", st.message());
      return st;
    }
    if (e.Type == "GRU") LOG("Инициализация весов и смещения.");
    (void)edited->ResetTrain();
    (void)e.Read_Range();
    (void)e.Read_NInNOut();
  }

  // The statuses of the rebuilding calls above are dropped, so this check decides what the caller
  // is told. It also runs when nothing changed.
  st = e.Check();
  if (!st.ok()) LOG("ОШИБКА!!!  {}", st.message());
  return st;
}

}  // namespace zentrova
