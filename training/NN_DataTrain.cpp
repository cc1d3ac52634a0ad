// The training run's per-lesson bookkeeping: convergence families, chart points, counters and
// the perceptrons' health indicators.

#include <cmath>
#include <string_view>
#include <utility>

#include "app/Log.h"
#include "app/WebApplication.h"
#include "storage/BDPrice.h"
#include "training/NN.h"

namespace zentrova {

namespace {

enum Family { kAverage, kBuy, kSale, kPrice, kTime, kDecoder, kNone };

Family FamilyOf(std::string_view key) {
  if (key == "Average") return kAverage;
  if (key == "Buy") return kBuy;
  if (key == "Sale") return kSale;
  if (key == "Prediction_Price") return kPrice;
  if (key == "Prediction_Time") return kTime;
  if (key == "Decoder") return kDecoder;
  return kNone;
}

// The inner perceptrons of a kind, in the order of their indicators; false for another kind.
bool Perceptrons(NNStruct& n, std::vector<NN_MLP_Struct*>* out) {
  const std::string& t = n.Type;
  if (t == "MLP") *out = {&n.MLP};
  else if (t == "GRU") *out = {&n.GRU.MLPr, &n.GRU.MLPz, &n.GRU.MLPh};
  else if (t == "LSTM") *out = {&n.LSTM.MLPi, &n.LSTM.MLPf, &n.LSTM.MLPo, &n.LSTM.MLPc};
  else if (t == "AEMLP") *out = {&n.AEMLP.MLPe, &n.AEMLP.MLPd, &n.AEMLP.MLPt};
  else if (t == "GRUMLP") *out = {&n.GRUMLP.GRU.MLPr, &n.GRUMLP.GRU.MLPz, &n.GRUMLP.GRU.MLPh, &n.GRUMLP.MLP};
  else if (t == "LSTMMLP")
    *out = {&n.LSTMMLP.LSTM.MLPi, &n.LSTMMLP.LSTM.MLPf, &n.LSTMMLP.LSTM.MLPo, &n.LSTMMLP.LSTM.MLPc,
            &n.LSTMMLP.MLP};
  else return false;
  return true;
}

}  // namespace

Status NNSetStruct::TrainEndLesson(std::span<const double> target, std::span<const double> output, bool autoSave,
                                   int64_t count) {
  const double w = NN.OutRangeTo - NN.OutRangeFrom;
  const size_t n = std::min(target.size(), output.size());
  auto term = [&](size_t i) { return std::fabs(target[i] - output[i]) / w; };
  // Per family: the sum and count of this lesson's terms.
  double sum[kNone] = {}, cnt[kNone] = {};
  for (size_t i = 0; i < n; ++i) sum[kAverage] += term(i), cnt[kAverage] += 1;
  // Layout of a target vector per group: buy, sell, then with Prediction buy price, sell price,
  // buy time, sell time.
  size_t p = 0;
  for (const OutputStruct& g : Output) {
    if (p + 2 > n) break;
    sum[kBuy] += term(p), cnt[kBuy] += 1;
    sum[kSale] += term(p + 1), cnt[kSale] += 1;
    p += 2;
    if (g.Prediction) {
      if (p + 4 > n) break;
      sum[kPrice] += term(p) + term(p + 1), cnt[kPrice] += 2;
      sum[kTime] += term(p + 2) + term(p + 3), cnt[kTime] += 2;
      p += 4;
    }
  }
  if (NN.Type == "AEMLP" && NN.AEMLP.RatioTrade < 1) {
    const NN_MLP_Struct& e = NN.AEMLP.MLPe;
    const NN_MLP_Struct& d = NN.AEMLP.MLPd;
    if (d.N_Li.size() >= 2) {
      const size_t dOut = static_cast<size_t>(d.N_Li[d.N_Li.size() - 2]);
      for (size_t i = 0; i < static_cast<size_t>(std::max<int64_t>(e.NIn, 0)); ++i) {
        if (i >= e.N_Out.size() || dOut + i >= d.N_Out.size()) break;
        sum[kDecoder] += std::fabs(e.N_Out[i] - d.N_Out[dOut + i]) / w;
        cnt[kDecoder] += 1;
      }
    }
  }
  if (!Convergence) Convergence.emplace();
  // Iterating the six entries finds them without building a key.
  for (auto& [key, c] : *Convergence) {
    const Family f = FamilyOf(key);
    if (f == kNone) continue;
    c.Sum += sum[f];
    c.Count += cnt[f];
  }

  const double L = static_cast<double>(LessonCount);
  const double q = static_cast<double>(NumberLessonsInEpoch) / static_cast<double>(SubEpochShow);
  const bool last = LessonCount + 1 == NumberLessonsInEpoch * Epoch;
  if (LessonCount != 0 && (std::trunc(L / q) < std::trunc((L + 1) / q) || last)) {
    for (auto& [key, c] : *Convergence) {
      double mean = 0;
      if (c.Count != 0) mean = c.Sum / c.Count;
      else if (c.Error.size() >= 2) mean = c.Error.back();
      c.Error.push_back(EpochCount);
      c.Error.push_back(mean);
      // The history is kept across runs: past its bound every second point goes, the first and
      // the newest stay, and the chart keeps its shape over the whole span.
      if (c.Error.size() > 2 * static_cast<size_t>(kNNMaxConvergence)) {
        size_t k = 0;
        for (size_t i = 0; i + 1 < c.Error.size(); i += 4, k += 2) {
          c.Error[k] = c.Error[i];
          c.Error[k + 1] = c.Error[i + 1];
        }
        c.Error.resize(k);
      }
      (void)SendDataForChartGUI("Convergence" + key, Name, "", "iteration", "convergence", "", {EpochCount, mean});
    }
    for (auto& [key, c] : *Convergence) c.Sum = c.Count = 0;
  }

  LessonCount += 1;
  EpochCount += 1 / static_cast<double>(NumberLessonsInEpoch);
  if (autoSave) AutoSaveNN(TimeTrain + count * AutoSaveTime * 60000);

  if (LessonCount % 10000 == 0) {
    std::vector<NN_MLP_Struct*> parts;
    if (!Perceptrons(NN, &parts)) {
      LOG("ОШИБКА!!!");
      return zentrova::Status::Error("NN Type");
    }
    for (NN_MLP_Struct* m : parts) {
      InfoGUI msg;
      msg.ID = "ClipLoad" + m->Name + Name;
      msg.Data = m->ClipGradLoadEMA;
      (void)WebSocketWriteMessageGUI_JSON(msg);
    }
    for (NN_MLP_Struct* m : parts) {
      InfoGUI msg;
      msg.ID = "UpdateWeight" + m->Name + Name;
      msg.Data = m->UpdateWeightEMA;
      (void)WebSocketWriteMessageGUI_JSON(msg);
    }
  } else if (NN.Type != "MLP" && NN.Type != "GRU" && NN.Type != "LSTM" && NN.Type != "AEMLP" &&
             NN.Type != "GRUMLP" && NN.Type != "LSTMMLP") {
    LOG("ОШИБКА!!!");
    return zentrova::Status::Error("NN Type");
  }
  return zentrova::Status::OK();
}

}  // namespace zentrova
