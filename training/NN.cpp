// The NN set as a whole: defaults, validation, loading, saving, auto-save, progress and reset.

#include "training/NN.h"

#include <utility>

#include "app/Log.h"
#include "app/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"

namespace zentrova {

namespace {

constexpr int64_t kDay = 86400000;

Status Bound(const char* field, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) return Status::OK();
  return Status::InvalidArgument(fmt::format("NN set {} = {} outside [{}, {}]", field, v, lo, hi));
}

// Layer sizes of one perceptron: every layer 1 .. kNNMaxLayer neurons, at most kNNMaxWeights
// weights; an empty perceptron (a kind never built) passes.
Status CheckLayers(const NN_MLP_Struct& m, const char* where) {
  if (m.Struct.empty()) return Status::OK();
  int64_t weights = 0;
  for (size_t i = 0; i < m.Struct.size(); ++i) {
    const int64_t s = m.Struct[i];
    if (s < 1 || s > kNNMaxLayer)
      return Status::InvalidArgument(fmt::format("NN set {} layer {} size {} outside [1, {}]", where, i, s, kNNMaxLayer));
    if (i > 0) weights += s * m.Struct[i - 1];  // each factor <= 1e5: no overflow
    if (weights > kNNMaxWeights)
      return Status::InvalidArgument(fmt::format("NN set {} has more than {} weights", where, kNNMaxWeights));
  }
  return Status::OK();
}

}  // namespace

Status NNSetStruct::Validate() const {
  zentrova::Status s;
  if (!(s = Bound("In_Points", In_Points, 2, kNNMaxCapture - 1)).ok()) return s;
  if (!(s = Bound("In_Capture", In_Capture, In_Points + 1, kNNMaxCapture)).ok()) return s;
  if (!(s = Bound("TriggerTSMatrixSize", TriggerTSMatrixSize, 1, kNNMaxCount)).ok()) return s;
  if (!(s = Bound("Normalization_NSamples", Normalization_NSamples, 1, kNNMaxCount)).ok()) return s;
  if (!(s = Bound("NChartPoint", NChartPoint, 1, kNNMaxCount)).ok()) return s;
  if (!(s = Bound("Epoch", Epoch, 1, kNNMaxCount)).ok()) return s;
  if (!(s = Bound("StatisticIn_NSamples", StatisticIn_NSamples, 1, kNNMaxSamples)).ok()) return s;
  if (!(s = Bound("SubEpochShow", SubEpochShow, 1, kNNMaxSamples)).ok()) return s;
  if (!(s = Bound("Output", static_cast<int64_t>(Output.size()), 1, kNNMaxOutputGroups)).ok()) return s;
  // Symbols become file names of the candle store: only names the storage layer accepts.
  auto symbols = [&](const std::vector<NNSetDataStruct>& ranges, const char* field) -> zentrova::Status {
    for (const auto& r : ranges) {
      zentrova::Status c = DBCheckName("Price", r.Symbol);
      if (!c.ok()) return zentrova::Status::InvalidArgument(fmt::format("NN set {} symbol: {}", field, c.message()));
    }
    return zentrova::Status::OK();
  };
  if (!(s = symbols(DataTrain, "DataTrain")).ok()) return s;
  if (!(s = symbols(TriggerInterval, "TriggerInterval")).ok()) return s;
  if (!(s = symbols({Test}, "Test")).ok()) return s;
  if (!(s = symbols({DataStatistic}, "DataStatistic")).ok()) return s;
  const NNStruct& n = NN;
  const std::pair<const NN_MLP_Struct*, const char*> parts[] = {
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
  for (const auto& [p, where] : parts)
    if (!(s = CheckLayers(*p, where)).ok()) return s;
  return Status::OK();
}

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
  if (newest.empty()) return set;
  const int64_t T = newest.back().OpenTime;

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
  st = set.NN.Check();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return set;
  }

  set.TriggerFullInterval = true;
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

  if (options.fitInputs) {
    st = set.NormalizationInputsAutoSet();
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return set;
    }
  }
  (void)DBSave("NN", name, set);  // a failed save is logged by the storage layer
  return set;
}

Status LoadNN(const std::string& name, NNSetStruct* set) {
  *set = NNSetStruct();
  Status st = DBLoad("NN", name, set);
  if (!st.ok()) {
    LOG("   Нет данных NN");
    return st;
  }
  set->Info.reset();
  set->Status.clear();
  return Status::OK();
}

Status NNSetStruct::LoadRange(const NNSetDataStruct& range, std::vector<BDPriceStruct>* candles) const {
  return BDPriceLoad(range.Symbol, range.TimeStart, range.TimeEnd, candles);
}

Status SaveNN(const NNSetStruct& set, const std::string& oldName) {
  Status st = set.Validate();
  if (!st.ok()) {
    LOG("ОШИБКА!!!  {}", st.message());
    return st;
  }
  st = DBSave("NN", set.Name, set);
  if (!st.ok()) return st;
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
  if (!DeepCopyObj(*this, &copy).ok()) {
    LOG("ОШИБКА!!! {} ", "DeepCopyObj");
    return;
  }
  copy.Name = Name + "_r";
  copy.TimeTrain = trainTime;
  // A failed copy is logged; the run goes on.
  if (zentrova::Status st = DBSave("NN", copy.Name, copy); !st.ok()) LOG("ОШИБКА!!! {}", st.message());
  NNLoad_R_Struct msg;
  msg.NNSet = std::move(copy);
  (void)WebSocketWriteMessageGUI_JSON(msg);
  auto it = MessageHandlers.find("NNList");
  if (it != MessageHandlers.end() && it->second) it->second({});
}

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
  if (!found) Info->push_back(NNSetInfoStruct{Name1, Name2, Data});
  InfoGUI msg;
  msg.ID = Status + Name;
  msg.Data = *Info;
  (void)WebSocketWriteMessageGUI_JSON(msg);
}

Status NNSetStruct::ResetTrain() {
  TimeTrain = 0;
  Convergence.reset();
  EpochCount = 0;
  TriggerTSMatrix.reset();
  TriggerTSBestSi = 0;
  TriggerTSBestBi = 0;
  TriggerBuy = 0;
  TriggerSale = 0;
  return NN.ResetTrain();
}

}  // namespace zentrova
