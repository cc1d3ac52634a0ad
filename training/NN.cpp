// The NN set as a whole: defaults, validation, loading, saving, auto-save, progress and reset.

#include "training/NN.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "app/AppState.h"
#include "app/Log.h"
#include "app/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "training/NN_DataTrain_DB.h"

namespace zentrova {

namespace {

// Checks, builds, stores and resets NN sets. The checks are small functions returning a Status
// that names the first bound broken; Validate chains five of them and ValidateBounds four, both
// stopping at the first failure. Layer sizes are checked before the byte estimate, which
// multiplies neighbouring layers and counts on their being bounded. SaveNN runs Validate before it
// writes, while NNSetNew and AutoSaveNN hand their sets straight to the storage layer. AutoSaveNN
// and InfoSend also push what they changed to the page.
constexpr int64_t kDay = 86400000;

// Both ends are inclusive, so lo and hi themselves pass; the message carries the field, the value
// and the limits.
Status Bound(const char* field, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) return Status::OK();
  return Status::InvalidArgument(fmt::format("NN set {} = {} outside [{}, {}]", field, v, lo, hi));
}

// Checks an upper limit alone: an empty list passes. hi must not be negative, since the cast to
// size_t would turn it into a huge limit.
Status Count(const char* field, size_t n, int64_t hi) {
  if (n <= static_cast<size_t>(hi)) return Status::OK();
  return Status::InvalidArgument(fmt::format("NN set {} holds {} entries, more than {}", field, n, hi));
}

// A borrowed view: m points into the NNStruct given to Perceptrons, which must outlive the list,
// and where is a string literal used in error messages.
struct Perceptron {
  const NN_MLP_Struct* m;
  const char* where;
};

// Every perceptron a set carries, built or not: the message holds all six kinds.
std::vector<Perceptron> Perceptrons(const NNStruct& n) {
  // CheckNetworkSize and NNNetworkBytes both walk this list of 20. A perceptron added to NNStruct
  // but not here would escape the layer checks and go uncounted in the memory estimate.
  return {
      {&n.MLP, "MLP"},
      {&n.GRU.MLPr, "GRU.MLPr"},
      {&n.GRU.MLPz, "GRU.MLPz"},
      {&n.GRU.MLPh, "GRU.MLPh"},
      {&n.LSTM.MLPi, "LSTM.MLPi"},
      {&n.LSTM.MLPf, "LSTM.MLPf"},
      {&n.LSTM.MLPo, "LSTM.MLPo"},
      {&n.LSTM.MLPc, "LSTM.MLPc"},
      {&n.AEMLP.MLPe, "AEMLP.MLPe"},
      {&n.AEMLP.MLPd, "AEMLP.MLPd"},
      {&n.AEMLP.MLPt, "AEMLP.MLPt"},
      {&n.GRUMLP.GRU.MLPr, "GRUMLP.GRU.MLPr"},
      {&n.GRUMLP.GRU.MLPz, "GRUMLP.GRU.MLPz"},
      {&n.GRUMLP.GRU.MLPh, "GRUMLP.GRU.MLPh"},
      {&n.GRUMLP.MLP, "GRUMLP.MLP"},
      {&n.LSTMMLP.LSTM.MLPi, "LSTMMLP.LSTM.MLPi"},
      {&n.LSTMMLP.LSTM.MLPf, "LSTMMLP.LSTM.MLPf"},
      {&n.LSTMMLP.LSTM.MLPo, "LSTMMLP.LSTM.MLPo"},
      {&n.LSTMMLP.LSTM.MLPc, "LSTMMLP.LSTM.MLPc"},
      {&n.LSTMMLP.MLP, "LSTMMLP.MLP"},
  };
}

// The limit counts bytes, not characters, so a Cyrillic text in UTF-8 reaches it at half as many
// letters. An empty text passes.
Status Text(const char* field, const std::string& text, int64_t hi) {
  if (text.size() <= static_cast<size_t>(hi)) return Status::OK();
  return Status::InvalidArgument(fmt::format("NN set {} length {} bytes outside [0, {}]", field, text.size(), hi));
}

// Layer sizes of one perceptron: every layer 1 .. kNNMaxLayer neurons; an empty perceptron (a
// kind never built) passes. Its texts and tables are no larger than the program makes them.
Status CheckLayers(const NN_MLP_Struct& m, const char* where) {
  // An empty Struct skips this loop, but the texts and tables below are checked for it all the
  // same.
  for (size_t i = 0; i < m.Struct.size(); ++i) {
    const int64_t s = m.Struct[i];
    if (s < 1 || s > kNNMaxLayer)
      return Status::InvalidArgument(fmt::format("NN set {} layer {} size {} outside [1, {}]", where, i, s, kNNMaxLayer));
  }
  Status st;
  // Errors from these texts name the perceptron, not the single field, because where is passed as
  // the field name.
  for (const std::string* t : {&m.Name, &m.Optimization, &m.RateExpression, &m.BatchExpression})
    if (!(st = Text(where, *t, kNNMaxName)).ok()) return st;
  // Bounds the length of each name, not their number. The number is held down by PerceptronBytes,
  // which adds 80 bytes per activation, so an overlong list fails the network's memory bound
  // instead.
  for (const std::string& a : m.Activation)
    if (!(st = Text(where, a, 64)).ok()) return st;
  // The limits here (32 ranges, names of 64 bytes, 8 entries a range) are the ones
  // kPerceptronTexts is computed from: 4 * 256 + 32 * 656 + 1024 = 23040 bytes. Raising one means
  // raising the other, or the estimate falls short.
  if (m.ActivationRange.size() > 32)
    return Status::InvalidArgument(fmt::format("NN set {} activation ranges {} more than 32", where, m.ActivationRange.size()));
  for (const auto& [name, range] : m.ActivationRange) {
    if (!(st = Text(where, name, 64)).ok()) return st;
    if (range.size() > 8) return Status::InvalidArgument(fmt::format("NN set {} activation range {} entries", where, range.size()));
    for (const auto& [k, v] : range)
      if (!(st = Text(where, k, 64)).ok()) return st;
  }
  return Status::OK();
}

// The texts and tables of one perceptron at their bounds: names, the activation ranges.
constexpr int64_t kPerceptronTexts = 4 * 256 + 32 * (64 + 8 * (64 + 10)) + 1024;

// Bytes of one perceptron in a message: seven arrays per weight (weights, gradient sums,
// optimiser moments, previous weights), eleven per neuron, five per layer, 9 bytes a value,
// an activation name per layer, and its names, texts and constants. Saturates above the network's bound; sizes already
// checked against kNNMaxLayer.
int64_t PerceptronBytes(const NN_MLP_Struct& m) {
  // An activation name per layer, as many as the page sends.
  const int64_t activations = 80 * static_cast<int64_t>(m.Activation.size());
  // A perceptron that was never built still costs its text allowance. With all 20 empty and no
  // activations the estimate is 20 * 23040 = 460800 bytes, well inside the 32 MiB bound.
  if (m.Struct.empty()) return kPerceptronTexts + activations;
  int64_t weights = 0, neurons = 0;
  // Stops as soon as the weights alone pass the bound, so a long list of wide layers cannot add up
  // to an overflow. The neuron sum may then be incomplete, which does no harm because the next
  // check returns without using it.
  for (size_t i = 0; i < m.Struct.size() && weights <= kNNMaxNetworkBytes; ++i) {
    neurons += m.Struct[i];
    if (i > 0) weights += m.Struct[i - 1] * m.Struct[i];  // each factor <= 1e5: no overflow
  }
  if (weights > kNNMaxNetworkBytes) return kNNMaxNetworkBytes + 1;
  // Layers 20, 10, 2 give 20 * 10 + 10 * 2 = 220 weights and 32 neurons: 9 * (1540 + 352 + 15 +
  // 16) = 17307 bytes. Three layers add 240, three activation names another 240 and the texts
  // 23040, in all 40827.
  return 9 * (7 * weights + 11 * neurons + 5 * static_cast<int64_t>(m.Struct.size()) + 16) +
         80 * static_cast<int64_t>(m.Struct.size()) + activations + kPerceptronTexts;
}

// Sums all layers, the input layer included; 0 for an empty perceptron.
int64_t Neurons(const NN_MLP_Struct& m) {
  int64_t n = 0;
  for (int64_t s : m.Struct) n += s;
  return n;
}

// The step buffers of a recurrent part after PreAllocate(steps): per step the gates' neuron
// outputs and a dozen vectors of the part's width.
int64_t RecurrentBytes(int64_t steps, int64_t nIn, int64_t nOut, std::initializer_list<const NN_MLP_Struct*> gates) {
  // Three gates of layers 30, 10 with nIn = nOut = 30 and 20 steps: n = 120, width = 60, so 9 *
  // (21 * (120 + 720) + 1200) = 169560 bytes.
  int64_t n = 0;
  for (const NN_MLP_Struct* g : gates) {
    // One empty gate is enough to count the whole recurrent part as not built, even if its other
    // gates have layers.
    if (g->Struct.empty()) return 0;  // never built: no buffers
    n += Neurons(*g);
  }
  const int64_t width = std::max<int64_t>(0, nIn) + std::max<int64_t>(0, nOut);
  return 9 * ((steps + 1) * (n + 12 * width) + 20 * width);
}

}  // namespace

// Adds up the perceptrons first, then the step buffers of the four recurrent parts. Any result
// above the bound comes back as the bound plus one, so callers can compare it but must not read it
// as the true size.
int64_t NNNetworkBytes(const NNSetStruct& set) {
  int64_t bytes = 0;
  for (const auto& [m, where] : Perceptrons(set.NN)) {
    bytes += PerceptronBytes(*m);
    // Each term is at most the bound plus one, so leaving here keeps the running sum below about
    // twice the bound and far from overflow.
    if (bytes > kNNMaxNetworkBytes) return kNNMaxNetworkBytes + 1;
  }
  // The function is public and may get a set that was not validated, so In_Points is forced into 0
  // .. kNNMaxPoints before it multiplies the buffers.
  const int64_t T = std::clamp<int64_t>(set.In_Points, 0, kNNMaxPoints);
  const NNStruct& n = set.NN;
  // The first layer of one gate stands for the width of its part: MLPh for the GRU kinds, MLPc for
  // the LSTM kinds. It is passed below as both nIn and nOut. The cap at kNNMaxLayer keeps the
  // products small for unchecked sizes, and an empty gate gives 0.
  auto width = [](const NN_MLP_Struct& m) { return m.Struct.empty() ? 0 : std::min(m.Struct.front(), kNNMaxLayer); };
  const int64_t wGRU = width(n.GRU.MLPh), wLSTM = width(n.LSTM.MLPc);
  const int64_t wGRUMLP = width(n.GRUMLP.GRU.MLPh), wLSTMMLP = width(n.LSTMMLP.LSTM.MLPc);
  bytes += RecurrentBytes(T, wGRU, wGRU, {&n.GRU.MLPr, &n.GRU.MLPz, &n.GRU.MLPh});
  bytes += RecurrentBytes(T, wLSTM, wLSTM, {&n.LSTM.MLPi, &n.LSTM.MLPf, &n.LSTM.MLPo, &n.LSTM.MLPc});
  bytes += RecurrentBytes(T, wGRUMLP, wGRUMLP, {&n.GRUMLP.GRU.MLPr, &n.GRUMLP.GRU.MLPz, &n.GRUMLP.GRU.MLPh});
  bytes += RecurrentBytes(T, wLSTMMLP, wLSTMMLP,
                          {&n.LSTMMLP.LSTM.MLPi, &n.LSTMMLP.LSTM.MLPf, &n.LSTMMLP.LSTM.MLPo, &n.LSTMMLP.LSTM.MLPc});
  return std::min(bytes, kNNMaxNetworkBytes + 1);
}

// Decodes the name one code point at a time, because the forbidden separators and the second
// control range take several bytes in UTF-8 and cannot be found byte by byte. Error positions are
// byte offsets of the character's first byte.
Status CheckNNSetName(const std::string& name) {
  if (name.empty() || name.size() > static_cast<size_t>(kNNMaxName))
    return Status::InvalidArgument(
        fmt::format("NN set Name length {} bytes outside [1, {}]", name.size(), kNNMaxName));
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  // i moves by the length of the character just accepted, so it stands on a lead byte at the start
  // of each pass.
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    uint32_t cp = 0;
    size_t len = 0;
    // The lead byte gives the length and the top bits. For é, bytes c3 a9: c3 & 1f = 3, then (3 <<
    // 6) | 29 = e9. A stray continuation byte, c0, c1 and anything from f5 up match no branch and
    // leave len at 0.
    if (c < 0x80) cp = c, len = 1;
    else if (c >= 0xc2 && c <= 0xdf) cp = c & 0x1f, len = 2;
    else if (c >= 0xe0 && c <= 0xef) cp = c & 0x0f, len = 3;
    else if (c >= 0xf0 && c <= 0xf4) cp = c & 0x07, len = 4;
    // Must come before the continuation bytes are read: a name cut off in the middle of a
    // character would otherwise be read past its end.
    if (len == 0 || i + len > n)
      return Status::InvalidArgument(fmt::format("NN set Name is not UTF-8 at byte {}", i));
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80)
        return Status::InvalidArgument(fmt::format("NN set Name is not UTF-8 at byte {}", i));
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Refuses a character written with more bytes than it needs. e0 80 80 decodes to 0 in three
    // bytes, below 0x800, and fails here, so a control character cannot pass in a longer spelling.
    const bool shortest = len == 1 || (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800) || (len == 4 && cp >= 0x10000);
    // Surrogates (ed a0 80 gives d800) and values past the last code point (f4 90 80 80 gives
    // 110000) have acceptable lead bytes, so they are caught by value.
    if (!shortest || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
      return Status::InvalidArgument(fmt::format("NN set Name is not UTF-8 at byte {}", i));
    // Covers tab and line breaks below 0x20, DEL and the range up to 0x9f, and the line and
    // paragraph separators. An ordinary space passes.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
      return Status::InvalidArgument(fmt::format("NN set Name holds a control character at byte {}", i));
    i += len;
  }
  return Status::OK();
}

namespace {

// The counts and scalars a run is sized by.
Status CheckSettingBounds(const NNSetStruct& set) {
  zentrova::Status s;
  if (!(s = Bound("In_Points", set.In_Points, 2, kNNMaxPoints)).ok()) return s;
  // In_Points is bounded just above, so adding 1 cannot overflow. With In_Points = 20 the window
  // must hold 21 to 1000000 candles: the gap search picks In_Points + 1 points, which need that
  // many places.
  if (!(s = Bound("In_Capture", set.In_Capture, set.In_Points + 1, kNNMaxCapture)).ok()) return s;
  if (!(s = Bound("TriggerTSMatrixSize", set.TriggerTSMatrixSize, 1, kNNMaxMatrix)).ok()) return s;
  // NaN fails both comparisons.
  if (!(set.TriggerTSRadius >= 0 && set.TriggerTSRadius <= 1))
    return Status::InvalidArgument(
        fmt::format("NN set TriggerTSRadius = {} outside [0, 1]", TextV(set.TriggerTSRadius)));
  // Every curve chart travels in the set.
  if (!(s = Bound("NChartPoint", set.NChartPoint, 1, kNNMaxCount)).ok()) return s;
  // Epoch is free: 0 only searches the triggers, and a negative count stages the rows and feeds
  // no epoch. A statistic bounds the values it takes itself (StatisticIn), whatever the samples.
  constexpr int64_t kAny = std::numeric_limits<int64_t>::max();
  if (!(s = Bound("StatisticIn_NSamples", set.StatisticIn_NSamples, 1, kAny)).ok()) return s;
  if (!(s = Bound("Normalization_NSamples", set.Normalization_NSamples, 1, kAny)).ok()) return s;
  // Trigger levels grow with the square of the range's width: bounded so that they stay finite.
  for (const auto& [v, field] :
       {std::pair{set.OutRangeFrom, "OutRangeFrom"}, std::pair{set.OutRangeTo, "OutRangeTo"}})
    if (!(std::fabs(v) <= kNNMaxOutRange))
      return Status::InvalidArgument(
          fmt::format("NN set {} = {} outside [{}, {}]", field, TextV(v), TextV(-kNNMaxOutRange), TextV(kNNMaxOutRange)));
  // A plain comparison is enough, as NaN was refused by the negated test above. Equal ends pass;
  // decoding then gives no signal.
  if (set.OutRangeFrom > set.OutRangeTo)
    return Status::InvalidArgument(fmt::format("NN set OutRangeFrom = {} above OutRangeTo = {}",
                                               TextV(set.OutRangeFrom), TextV(set.OutRangeTo)));
  // 0: only the run's last lesson draws a point.
  return Bound("SubEpochShow", set.SubEpochShow, 0, kNNMaxSamples);
}

// The lists of the set and the texts it carries.
Status CheckListsAndTexts(const NNSetStruct& set) {
  zentrova::Status s;
  // Unlike the lists below, the output groups must not be empty.
  if (!(s = Bound("Output", static_cast<int64_t>(set.Output.size()), 1, kNNMaxOutputGroups)).ok()) return s;
  if (!(s = Count("DataTrain", set.DataTrain.size(), kNNMaxRanges)).ok()) return s;
  if (!(s = Count("TriggerInterval", set.TriggerInterval.size(), kNNMaxRanges)).ok()) return s;
  if (!(s = Count("VolumeBaseAvg", set.VolumeBaseAvg.size(), kNNMaxSymbols)).ok()) return s;
  for (const auto& [symbol, v] : set.VolumeBaseAvg)
    if (!(s = Text("VolumeBaseAvg", symbol, 64)).ok()) return s;
  if (set.Description.size() > static_cast<size_t>(kNNMaxText))
    return Status::InvalidArgument(
        fmt::format("NN set Description length {} bytes outside [0, {}]", set.Description.size(), kNNMaxText));
  if (set.Name.size() > static_cast<size_t>(kNNMaxName))
    return Status::InvalidArgument(
        fmt::format("NN set Name length {} bytes outside [1, {}]", set.Name.size(), kNNMaxName));
  const NNStruct& nn = set.NN;
  // The texts outside the perceptrons, held as pointers to avoid copying them. MLP has no entry
  // because its own texts, the batch expression among them, are checked by CheckLayers.
  const std::pair<const std::string*, const char*> texts[] = {
      {&set.Status, "Status"},
      {&set.TriggerAlgorithm, "TriggerAlgorithm"},
      {&nn.Type, "NN.Type"},
      {&nn.In_Type, "NN.In_Type"},
      {&nn.GRU.BatchExpression, "GRU.BatchExpression"},
      {&nn.LSTM.BatchExpression, "LSTM.BatchExpression"},
      {&nn.AEMLP.BatchExpression, "AEMLP.BatchExpression"},
      {&nn.GRUMLP.BatchExpression, "GRUMLP.BatchExpression"},
      {&nn.LSTMMLP.BatchExpression, "LSTMMLP.BatchExpression"},
  };
  for (const auto& [t, field] : texts)
    if (!(s = Text(field, *t, kNNMaxName)).ok()) return s;
  return Status::OK();
}

// What the page sends back is carried again: a matrix, curves and histories no larger than the
// backend makes them.
Status CheckCarriedCharts(const NNSetStruct& set) {
  zentrova::Status s;
  // Null until a trigger search has run, and then there is nothing to bound. Rows are counted
  // before their cells, and both are held to kNNMaxMatrix, not to the set's own
  // TriggerTSMatrixSize.
  if (set.TriggerTSMatrix) {
    if (!(s = Count("TriggerTSMatrix", set.TriggerTSMatrix->size(), kNNMaxMatrix)).ok()) return s;
    for (const auto& row : *set.TriggerTSMatrix)
      if (!(s = Count("TriggerTSMatrix row", row.size(), kNNMaxMatrix)).ok()) return s;
  }
  auto curve = [&](const NormalizationStruct& c, const char* field) -> zentrova::Status {
    for (const std::vector<double>* v : {&c.Px, &c.Py, &c.Chart_DensityX, &c.Chart_DensityY, &c.Chart_NormX, &c.Chart_NormY})
      if (v->size() > static_cast<size_t>(kNNMaxCount))
        return Count(field, v->size(), kNNMaxCount);
    return zentrova::Status::OK();
  };
  if (!(s = curve(set.In_PN, "In_PN")).ok() || !(s = curve(set.In_VN, "In_VN")).ok() ||
      !(s = curve(set.In_TN, "In_TN")).ok())
    return s;
  for (const OutputStruct& o : set.Output)
    for (const std::vector<double>* v :
         {&o.P_Px, &o.P_Py, &o.T_Px, &o.T_Py, &o.Chart_P_DensityY, &o.Chart_T_DensityY, &o.Chart_P_DensityX,
          &o.Chart_T_DensityX, &o.Chart_P_NormY, &o.Chart_T_NormY, &o.Chart_P_NormX, &o.Chart_T_NormX})
      if (!(s = Count("Output chart", v->size(), kNNMaxCount)).ok()) return s;
  if (set.Convergence) {
    if (!(s = Count("Convergence", set.Convergence->size(), 8)).ok()) return s;
    for (const auto& [key, c] : *set.Convergence) {
      if (key.size() > 64) return Status::InvalidArgument("NN set Convergence key longer than 64 bytes");
      // Error stores two numbers per chart point, so 10000 kept points are 20000 values.
      if (!(s = Count("Convergence history", c.Error.size(), 2 * kNNMaxConvergence)).ok()) return s;
    }
  }
  if (set.Info) {
    if (!(s = Count("Info", set.Info->size(), kNNMaxInfo)).ok()) return s;
    for (const NNSetInfoStruct& e : *set.Info)
      if (!(s = Text("Info", e.Name1, kNNMaxName)).ok() || !(s = Text("Info", e.Name2, kNNMaxName)).ok()) return s;
  }
  return Status::OK();
}

// Symbols become file names of the candle store and requests to the exchange: only the
// exchange's symbols, and once its rules are stored only listed pairs.
Status CheckRangeSymbols(const NNSetStruct& set) {
  // Takes a list so that the single ranges Test and DataStatistic go through the same check as
  // one-element lists. The message of CheckQuerySymbol is kept, with the field put before it.
  auto symbols = [&](const std::vector<NNSetDataStruct>& ranges, const char* field) -> zentrova::Status {
    for (const auto& r : ranges) {
      zentrova::Status c = CheckQuerySymbol(r.Symbol);
      if (!c.ok()) return zentrova::Status::InvalidArgument(fmt::format("NN set {} symbol: {}", field, c.message()));
    }
    return zentrova::Status::OK();
  };
  zentrova::Status s;
  if (!(s = symbols(set.DataTrain, "DataTrain")).ok()) return s;
  if (!(s = symbols(set.TriggerInterval, "TriggerInterval")).ok()) return s;
  if (!(s = symbols({set.Test}, "Test")).ok()) return s;
  return symbols({set.DataStatistic}, "DataStatistic");
}

// The layers of every perceptron and the memory of the whole network.
Status CheckNetworkSize(const NNSetStruct& set) {
  zentrova::Status s;
  // Has to run before NNNetworkBytes: the estimate multiplies neighbouring layer sizes and relies
  // on each being between 1 and kNNMaxLayer.
  for (const auto& [p, where] : Perceptrons(set.NN))
    if (!(s = CheckLayers(*p, where)).ok()) return s;
  // Saturated at the bound plus one, which shifts down to 32 MiB; that is why the message says "or
  // more".
  const int64_t bytes = NNNetworkBytes(set);
  if (bytes > kNNMaxNetworkBytes)
    return Status::InvalidArgument(
        fmt::format("NN set network of {} MiB or more outside [0, {}] MiB: fewer or smaller layers, or fewer In_Points",
                    bytes >> 20, kNNMaxNetworkBytes >> 20));
  return Status::OK();
}

}  // namespace

// Collects all missing curves before it answers, so that one error lists them together, for
// example "In_PN, In_TN".
Status NNSetStruct::InputCurvesReady() const {
  std::string missing;
  auto need = [&](const NormalizationStruct& c, const char* name) {
    // Px and Py must both hold exactly four numbers; a curve with one list filled counts as
    // missing.
    if (c.Px.size() == 4 && c.Py.size() == 4) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  need(In_PN, "In_PN");
  // The volume and time curves matter only while their input block is on; an unfitted curve of a
  // block that is off is no obstacle.
  if (In_Volume) need(In_VN, "In_VN");
  if (In_Time) need(In_TN, "In_TN");
  if (missing.empty()) return zentrova::Status::OK();
  return zentrova::Status::InvalidArgument("NN set input curves need fitting: " + missing);
}

Status NNSetStruct::Validate() const {
  // The namespace is spelled out because the member Status, a string, hides the type inside this
  // struct's methods.
  zentrova::Status s;
  // The error returned is that of the first check to fail, in this order. A new check needs the
  // same signature to join the list, and a place in ValidateBounds too unless it concerns the
  // ranges' symbols.
  for (auto check : {CheckSettingBounds, CheckListsAndTexts, CheckCarriedCharts, CheckRangeSymbols, CheckNetworkSize})
    if (!(s = check(*this)).ok()) return s;
  return s;
}

Status NNSetStruct::ValidateBounds() const {
  zentrova::Status s;
  for (auto check : {CheckSettingBounds, CheckListsAndTexts, CheckCarriedCharts, CheckNetworkSize})
    if (!(s = check(*this)).ok()) return s;
  return s;
}

// Fills the set in stages and returns it as far as it got when a stage fails. A caller cannot tell
// a stored set from a partial one by the return value; options.stored is written only when the
// save was tried.
NNSetStruct NNSetNew(const std::string& name, NNSetNewOptions options) {
  LOG("Старт. Создать НС с настройками по умолчанию ");
  NNSetStruct set;
  set.Version = 0.631;
  set.Name = name;

  std::vector<BDPriceStruct> newest;
  Status st = BDPriceLoad("ETHUSDT", 0, 0, &newest);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return set;
  }
  // Without a candle there is no time to anchor the ranges to, so the set comes back with just its
  // version and name filled in.
  if (newest.empty()) return set;
  const int64_t T = newest.back().OpenTime;

  // Training covers the 1095 days from T - 1155 to T - 60 days, and Test below takes the last 60.
  // Ranges include both ends, so a candle exactly at T - 60 days belongs to both.
  set.DataTrain = {NNSetDataStruct{"ETHUSDT", T - 1155 * kDay, T - 60 * kDay}};
  set.In_Capture = 86400;
  set.In_Points = 20;
  OutputStruct out;
  out.StopBuy = 0.03;
  out.StopSale = 0.03;
  out.InversePower = 1.0;
  out.Weight = 1.0;
  set.Output = {out};
  set.In_Time = false;
  set.In_Volume = false;
  set.In_VolumeGap = 0.2;
  set.In_VolumeKline = 5;

  (void)set.NN.SetType("MLP");  // one of the six: cannot fail
  (void)set.InitDefault();
  (void)set.NN.Read_Range();
  (void)set.NN.Read_NInNOut();
  // The results of the four calls above are dropped; this check alone decides whether the build
  // goes on.
  st = set.NN.Check();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return set;
  }

  set.TriggerFullInterval = true;
  // A copy of the training range: later changes to DataTrain do not move the trigger search.
  set.TriggerInterval = set.DataTrain;
  set.TriggerAlgorithm = "TradingSession";
  set.TriggerTSRadius = 0.1;
  set.TriggerTSMatrixSize = 100;
  set.TriggerSetBuy = -50;
  set.TriggerSetSale = 50;
  set.OutRangeFrom = -100;
  set.OutRangeTo = 100;
  set.Description.clear();
  set.Test = NNSetDataStruct{"ETHUSDT", T - 60 * kDay, T};
  set.DataStatistic = NNSetDataStruct{"ETHUSDT", T - 1155 * kDay, T - 60 * kDay};
  set.Epoch = 15;
  set.SubEpochShow = 100;
  set.AutoSaveTime = 20;
  set.NormalizationInAuto = false;
  set.NormalizationOutAuto = false;
  set.StatisticIn_NSamples = 500;
  set.Normalization_NSamples = 200;
  set.NChartPoint = 100;

  // Comes after the settings above because the fit reads them from the set, such as the symbols of
  // DataTrain. A failed fit returns before the save, so nothing is stored under the name.
  if (options.fitInputs) {
    st = set.NormalizationInputsAutoSet();
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return set;
    }
  }
  Status saved = DBSave("NN", name, set);  // a failed save is logged by the storage layer
  if (options.stored) *options.stored = saved;
  return set;
}

Status LoadNN(const std::string& name, NNSetStruct* set) {
  *set = NNSetStruct();
  // The target was reset first, so a failed load does not leave the caller's earlier set in place.
  // The loaded set is not validated here.
  Status st = DBLoad("NN", name, set);
  if (!st.ok()) {
    LOG("   Нет данных NN");
    return st;
  }
  // Progress and status belong to a job, not to the stored set. A saved copy may carry those of
  // the run that wrote it, and Status would become part of the next progress ID.
  set->Info.reset();
  set->Status.clear();
  return Status::OK();
}

Status NNSetStruct::LoadRange(const NNSetDataStruct& range, std::vector<BDPriceStruct>* candles) const {
  return BDPriceLoad(range.Symbol, range.TimeStart, range.TimeEnd, candles);
}

Status SaveNN(const NNSetStruct& set, const std::string& oldName) {
  // Runs before the first write, so a refused set leaves both the new and the old name as they
  // were.
  Status st = set.Validate();
  if (!st.ok()) {
    LOG("ОШИБКА!!!  {}", st.message());
    return st;
  }
  st = DBSave("NN", set.Name, set);
  if (!st.ok()) return st;
  // Renaming "A" to "B" has stored "B" by now and goes on to delete "A". With no old name, or the
  // same one, deleting would remove the set just saved or nothing at all, so the work ends here.
  if (oldName.empty() || oldName == set.Name) return Status::OK();
  std::string path;
  st = DBtoPath("", "NN", &path);
  if (!st.ok()) return st;
  // The set is stored under its new name already: a failure here leaves a second copy, never none.
  return DBDeleteKey(path, kBucketDefault, oldName);
}

void NNSetStruct::AutoSaveNN(int64_t trainTime) {
  LOG("   Автосохранение. НС {}", Name);
  NNSetStruct copy;
  // The new name and training time go into a deep copy, so the set being trained keeps its own
  // name and shares no data with what is saved and sent.
  if (!DeepCopyObj(*this, &copy).ok()) {
    LOG("ОШИБКА!!! {} ", "DeepCopyObj");
    return;
  }
  copy.Name = Name + "_r";
  copy.TimeTrain = trainTime;
  // A failed copy is logged; the run goes on.
  if (zentrova::Status st = DBSave("NN", copy.Name, copy); !st.ok()) LOG("ОШИБКА!!! {}", st.message());
  NNLoad_R_Struct msg;
  // Moving empties copy, so this must follow the save. The page gets the set even if storing it
  // failed.
  msg.NNSet = std::move(copy);
  (void)WebSocketWriteMessageGUI_JSON(msg);
  // Runs after the save so that the refreshed list can include the "_r" entry.
  RunGUIHandler("NNList");
}

// Sends the full list on each call, not just the changed value, so a message the page missed is
// made good by the next one.
void NNSetStruct::InfoSend(const std::string& Name1, const std::string& Name2, double Data) {
  if (!Info) Info.emplace();
  bool found = false;
  for (auto& e : *Info) {
    if (e.Name1 == Name1 && e.Name2 == Name2) {
      e.Data = Data;
      found = true;
      break;
    }
  }
  // New pairs go to the end and existing ones keep their place. Validate admits at most kNNMaxInfo
  // entries, so callers have to reuse their names: a pair that changes on each call would in time
  // make the set impossible to save.
  if (!found) Info->push_back(NNSetInfoStruct{Name1, Name2, Data});
  InfoGUI msg;
  // "Train" with a set named "A" gives "TrainA", which keeps the progress of a training run and of
  // a test of the same set apart.
  msg.ID = Status + Name;
  msg.Data = *Info;
  (void)WebSocketWriteMessageGUI_JSON(msg);
}

Status NNSetStruct::ResetTrain() {
  TimeTrain = 0;
  Convergence.reset();
  EpochCount = 0;
  // The matrix, the best cell's indexes and the levels taken from it are cleared together, since
  // the indexes mean nothing without the matrix. The user's own levels TriggerSetBuy and
  // TriggerSetSale are kept.
  TriggerTSMatrix.reset();
  TriggerTSBestSi = 0;
  TriggerTSBestBi = 0;
  TriggerBuy = 0;
  TriggerSale = 0;
  return NN.ResetTrain();
}

}  // namespace zentrova
