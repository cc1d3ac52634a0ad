// The NN page's data previews, refits, training runs and tests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Process.h"
#include "app/Task.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "training/NN.h"
#include "training/NN_Test.h"
#include "training/NN_Trigger.h"

namespace zentrova {

namespace {

// Upper time bound for loads that start at 0: no OpenTime can exceed it, so nothing is cut off at
// the recent end.
constexpr int64_t kWholeHistory = std::numeric_limits<int64_t>::max();

// The named set, checked before its sizes drive a preview, refit or test (its epoch settings
// play no part there). False (logged) when it cannot be loaded or is refused.
bool LoadCheckedNN(const std::string& name, NNSetStruct* set) {
  // Validate runs only on a set that did load. Callers return at once on false, before the set's
  // counts and ranges serve as sizes or indices.
  if (!LoadNN(name, set).ok()) return false;
  Status st = set->Validate();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return false;
  }
  return true;
}

// A target or decoded signal scaled into the set's output range.
double BuyValue(const NNSetStruct& set, double b) { return set.OutRangeFrom + (0 - set.OutRangeFrom) * (b + 1); }
// Both scalings meet at 0. With OutRangeFrom -100 and OutRangeTo 100, BuyValue turns -1 into -100,
// -0.5 into -100 + 100 * 0.5 = -50 and 0 into 0, while SellValue turns 0.5 into 50.
double SellValue(const NNSetStruct& set, double s) { return set.OutRangeTo * s; }

double Time(const BDPriceStruct& c) { return static_cast<double>(static_cast<int64_t>(c.OpenTime)); }

void SendChart(const std::string& name1, const std::string& name2, const std::string& name3, const std::string& yunit,
               const std::string& info, const std::vector<double>& data) {
  Status st = SendDataForChartGUI(name1, name2, name3, "time", yunit, info, data);
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
}

// Told whenever a name leaves the training list.
Mutex g_left_mu;
std::condition_variable_any g_left_cv;
// A count of departures rather than a flag: a waiter compares it with the value it read earlier,
// so nothing has to be reset after a wakeup.
uint64_t g_left GUARDED_BY(g_left_mu) = 0;

// Removes name from the training list; true when it stood there.
bool LeaveTrainingList(const std::string& name) {
  {
    // The name goes first and the count second, so a waiter that sees the new count finds the list
    // already shorter. The two locks are held one after the other, not nested.
    std::unique_lock lock(DBMutex);
    auto it = std::find(TrainingNNList.begin(), TrainingNNList.end(), name);
    if (it == TrainingNNList.end()) return false;
    TrainingNNList.erase(it);
  }
  {
    MutexLock lock(g_left_mu);
    ++g_left;
  }
  g_left_cv.notify_all();
  return true;
}

// Returns a copy, so the caller can log and stop runs without holding DBMutex, which
// LeaveTrainingList needs exclusively.
std::vector<std::string> TrainingNames() {
  std::shared_lock lock(DBMutex);
  return TrainingNNList;
}

// Body of the training task. It owns its set, because the handler that started it may have
// returned. The name is in TrainingNNList on entry and is removed once Start returns, whether it
// succeeded or not.
void TrainingRun(NNSetStruct set) {
  RunGUIHandler("NNListTraining");
  RunGUIHandler("NNList");
  Status st = set.Start();
  if (!st.ok() && !st.logged()) LOG("ОШИБКА!!! {}", st.message());
  // Comes before the second pair of handler calls, so that they run against a list without this
  // name.
  LeaveTrainingList(set.Name);
  RunGUIHandler("NNListTraining");
  RunGUIHandler("NNList");
  if (st.ok()) SendNNLoad(set);
  else SendInfoGUI("NNStartTrain", NNRefusalOf(set.Name, st.message()));  // why the run left the list
  ReleaseFreeHeap();  // the run's rows and workers are gone by now
}

}  // namespace

void HandleGeneratorInputData(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Просмотр графика алгоритма компрессии");
  NNSetNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  HeavyRequest place("GeneratorInputData", req.NameNN);
  if (!place) return;
  NNSetStruct set;
  if (!LoadCheckedNN(req.NameNN, &set)) return;
  const NNSetDataStruct& range = set.DataStatistic;
  std::vector<BDPriceStruct> candles;
  Status st = BDPriceLoad(range.Symbol, range.TimeStart, range.TimeEnd, &candles);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  // The window is the last In_Capture candles: 1000 candles with In_Capture 300 give offset 700,
  // and 200 candles give offset 0, the whole load.
  const size_t offset = candles.size() > static_cast<size_t>(set.In_Capture) ? candles.size() - set.In_Capture : 0;
  std::span<const BDPriceStruct> window(candles.data() + offset, candles.size() - offset);
  std::vector<double> points, volumes, times;
  std::vector<int64_t> index;
  st = set.GetPointFromCutPrice(window, &points, &volumes, &times, &index);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  std::vector<double> price, volume;
  for (size_t k = 0; k < index.size(); ++k) {
    // index counts from the window's start, so offset 700 and index 5 mean candle 705. Points and
    // volumes are tested separately because either may be shorter than index; each kept entry adds
    // a time and value pair.
    const size_t at = offset + static_cast<size_t>(index[k]);
    if (index[k] < 0 || at >= candles.size()) continue;
    if (k < points.size()) price.insert(price.end(), {Time(candles[at]), points[k]});
    if (k < volumes.size()) volume.insert(volume.end(), {Time(candles[at]), volumes[k]});
  }
  SendChart("Compression", set.Name, "", range.Symbol, "", price);
  if (set.In_Volume) SendChart("VolumeCompression", set.Name, "", "Volume", "", volume);

  InputDataStatisticMsg msg;
  st = set.StatisticIn(candles, set.StatisticIn_NSamples, range.Symbol, &msg.StatisticIn);  // logs its failures
  if (!st.ok()) return;
  msg.NameNN = set.Name;
  WebSocketWriteMessageGUI_JSON(msg);
}

// Previews the training targets of a set. SelectOutput -1 draws every output group plus the
// decoded result, while an index from 0 draws that group's signals alone. Both branches fill the
// same statistics message, sent last.
void HandleGeneratorOutputData(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Просмотр графика алгоритма GeneratorOutput");
  GeneratorOutputDataRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  HeavyRequest place("GeneratorOutputData", req.NameNN);
  if (!place) return;
  NNSetStruct set;
  if (!LoadCheckedNN(req.NameNN, &set)) return;
  const int64_t groups = static_cast<int64_t>(set.Output.size());
  if (req.SelectOutput < -1 || req.SelectOutput >= groups) {
    LOG("ОШИБКА!!! Нет такого выхода НС: {}", req.SelectOutput);
    return;
  }
  const NNSetDataStruct& range = set.DataStatistic;
  std::vector<BDPriceStruct> candles;
  // The generators get the whole history, and inRange then cuts what is shown and counted, so
  // results near the edges of the range can draw on candles outside it.
  Status st = BDPriceLoad(range.Symbol, 0, kWholeHistory, &candles);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  auto inRange = [&](const BDPriceStruct& c) { return range.TimeStart <= c.OpenTime && c.OpenTime <= range.TimeEnd; };
  OutputDataStatisticMsg msg;
  msg.NameNN = set.Name;

  if (req.SelectOutput == -1) {
    std::vector<std::vector<OutStruct>> records;
    std::vector<std::vector<double>> targets;
    std::vector<bool> valid;
    st = set.GeneratorMultiOutput(candles, &records, &targets, &valid);
    if (!st.ok()) {
      if (!st.logged()) LOG("ОШИБКА!!! {}", st.message());
      return;
    }
    // One flag per candle, false where none was given, so valid[k] can be read for every k.
    // Clearing the flags outside the range limits the group charts, the decoding and the replay
    // alike.
    valid.resize(candles.size(), false);
    for (size_t k = 0; k < candles.size(); ++k)
      if (!inRange(candles[k])) valid[k] = false;
    for (int64_t g = 0; g < groups; ++g) {
      std::vector<double> b, s;
      for (size_t k = 0; k < candles.size() && k < records.size(); ++k) {
        if (!valid[k] || static_cast<size_t>(g) >= records[k].size()) continue;
        b.insert(b.end(), {Time(candles[k]), BuyValue(set, records[k][g].B_Signal)});
        s.insert(s.end(), {Time(candles[k]), SellValue(set, records[k][g].S_Signal)});
      }
      SendChart("OutDataSingleB", req.NameNN, std::to_string(g), "100", "", b);
      SendChart("OutDataSingleS", req.NameNN, std::to_string(g), "100", "", s);
    }
    std::vector<double> buy, sell;
    std::vector<std::vector<OutStruct>> decoded;
    st = set.OutDecodeS(targets, valid, candles, &buy, &sell, &decoded);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return;
    }
    // Missing entries become 0, which both scalings leave at 0. Invalid candles are scaled too,
    // because StatisticOut takes whole arrays with valid as their mask.
    buy.resize(candles.size(), 0);
    sell.resize(candles.size(), 0);
    std::vector<double> b, s;
    for (size_t k = 0; k < candles.size(); ++k) {
      buy[k] = BuyValue(set, buy[k]);
      sell[k] = SellValue(set, sell[k]);
      if (!valid[k]) continue;
      b.insert(b.end(), {Time(candles[k]), buy[k]});
      s.insert(s.end(), {Time(candles[k]), sell[k]});
    }
    SendChart("OutDataResultB", req.NameNN, "", "100", "", b);
    SendChart("OutDataResultS", req.NameNN, "", "100", "", s);
    // A replay that trades only at full-strength signals.
    msg.StatisticOut = StatisticOut(candles, buy, sell, set.OutRangeFrom, set.OutRangeTo, set.OutRangeFrom,
                                    set.OutRangeTo, true, valid);
  } else {
    const OutputStruct& g = set.Output[req.SelectOutput];
    std::vector<OutStruct> signals;
    st = set.SignalGenerator(candles, g.Gap, g.StopBuy, g.StopSale, g.InversePower, &signals);
    if (!st.ok()) {
      LOG("ОШИБКА!!! {}", st.message());
      return;
    }
    // Full-length arrays keep positions aligned with candles. A candle outside the range, with an
    // invalid signal or beyond the end of signals stays unmarked.
    std::vector<bool> marks(candles.size(), false);
    std::vector<double> rawB(candles.size(), 0), rawS(candles.size(), 0), b, s;
    for (size_t k = 0; k < candles.size() && k < signals.size(); ++k) {
      if (!signals[k].Valid || !inRange(candles[k])) continue;
      marks[k] = true;
      rawB[k] = signals[k].B_Signal;
      rawS[k] = signals[k].S_Signal;
      b.insert(b.end(), {Time(candles[k]), BuyValue(set, rawB[k])});
      s.insert(s.end(), {Time(candles[k]), SellValue(set, rawS[k])});
    }
    const std::string index = std::to_string(req.SelectOutput);
    SendChart("OutDataSingleB", set.Name, index, "100", "", b);
    SendChart("OutDataSingleS", set.Name, index, "100", "", s);
    // The raw arrays are unscaled, hence limits of -1 and 1 where the other branch passes the
    // output range.
    msg.StatisticOut = StatisticOut(candles, rawB, rawS, -1, 1, -1, 1, true, marks);
  }
  WebSocketWriteMessageGUI_JSON(msg);
}

namespace {

// Recomputes the input or output normalization of a stored set, saves it and sends it to the page.
// A failed refit returns before SaveNN, so the stored set keeps its former values.
void Refit(const std::vector<uint8_t>& frame, bool inputs) {
  NNSetNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  HeavyRequest place(inputs ? "NormalizationIn" : "NormalizationOut", req.NameNN);
  if (!place) return;
  NNSetStruct set;
  if (!LoadCheckedNN(req.NameNN, &set)) return;  // an empty set would be stored under the empty name
  Status st = inputs ? set.NormalizationInputsAutoSet() : set.NormalizationOutputsAutoSet();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  st = SaveNN(set);
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  SendNNLoad(set);
}

}  // namespace

void HandleNormalizationIn(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Обновить нормализацию входных данных");
  Refit(frame, true);
}

void HandleNormalizationOut(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Обновить нормализацию выходных данных.");
  Refit(frame, false);
}

// Enters the set's name in TrainingNNList and hands the set to a task. Validate is not called
// here; a failure of Start reaches the page through TrainingRun.
void HandleNNStartTrain(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Начать обучение НС.");
  NNSetNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  NNSetStruct set;
  // No save or deletion of the set comes between its load and its entry in the list.
  MutexLock change(NNSetChangeMutex());
  if (!LoadNN(req.NameNN, &set).ok()) return;
  {
    // The test and the addition under one hold: of two requests at once, one starts a run.
    std::unique_lock lock(DBMutex);
    if (std::find(TrainingNNList.begin(), TrainingNNList.end(), set.Name) != TrainingNNList.end()) {
      lock.unlock();
      LOG("ОШИБКА!!! НС уже обучается: {}", LogBodyText(set.Name));
      SendInfoGUI("NNStartTrain", NNRefusalOf(set.Name, kNNSetTraining));
      return;
    }
    TrainingNNList.push_back(set.Name);
  }
  change.unlock();
  // Copied first: the set is moved into the task, so its Name is no longer usable if StartTask
  // fails.
  const std::string name = set.Name;
  if (!StartTask("TrainingRun", [set = std::move(set)]() mutable { TrainingRun(std::move(set)); })) {
    // Otherwise the name would stay listed with no run behind it, and later requests to train this
    // set would be refused as already training.
    LeaveTrainingList(name);
    RunGUIHandler("NNListTraining");
    RunGUIHandler("NNList");
  }
}

// Asks the listed runs to stop and waits for the list to empty: true when it did, false when names
// remain at the deadline. With timeout_ms 500 and no departures, rounds fall near 0, 200, 400 and
// 500 ms; a timeout of 0 still asks once.
bool EndTrainingRuns(int64_t timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> logged;
  for (;;) {
    std::vector<std::string> names = TrainingNames();
    if (names.empty()) return true;
    for (const auto& name : names) {
      if (std::find(logged.begin(), logged.end(), name) == logged.end()) {
        LOG("Завершение программы: прерываем обучение НС {}", LogBodyText(name));
        logged.push_back(name);
      }
      // Asked again each round: a run that had not registered its flag yet clears it as it does.
      ProcessStop("TraineNN" + name);
    }
    MutexLock lock(g_left_mu);
    // A departure between the copy of the names and this read is already counted in seen and will
    // not end the wait; the 200 ms step bounds that delay.
    const uint64_t seen = g_left;
    if (std::chrono::steady_clock::now() >= until) {
      for (const auto& name : names)
        LOG("ОШИБКА!!! Обучение НС {} не завершилось за {} мс: программа завершается без его сохранения",
            LogBodyText(name), timeout_ms);
      return false;
    }
    const auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    g_left_cv.wait_until(lock, step, [&]() REQUIRES(g_left_mu) { return g_left != seen; });
  }
}

// Runs the trained set over its Test range and charts targets, network outputs, predictions and
// orders. The whole history is loaded, and first and last mark the test rows inside it.
void HandleTestingTrainedNN(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Протестировать обученную НС");
  NNSetNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  HeavyRequest place("TestingTrainedNN", req.NameNN);
  if (!place) return;
  NNSetStruct set;
  if (!LoadCheckedNN(req.NameNN, &set)) return;
  const NNSetDataStruct& range = set.Test;
  std::vector<BDPriceStruct> candles;
  Status st = BDPriceLoad(range.Symbol, 0, kWholeHistory, &candles);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  int64_t first = -1, last = -1;
  for (size_t k = 0; k < candles.size(); ++k) {
    // Stopping here relies on candles ascending by OpenTime. For times 10, 20, 30, 40 and a range
    // of 15 to 35, first becomes 1 and last 2. For 21 to 29, last reaches 1 but first stays -1,
    // the empty case refused below.
    if (candles[k].OpenTime > range.TimeEnd) break;
    if (first < 0 && candles[k].OpenTime >= range.TimeStart) first = static_cast<int64_t>(k);
    last = static_cast<int64_t>(k);
  }
  if (first < 0 || last < first) {
    LOG("ОШИБКА!!! Нет свечей в интервале теста");
    SendInfoGUI("TestingTrainedNN", NNRefusalOf(req.NameNN, "NN set Test range gives no row"));
    return;
  }
  TestingResultStruct r;
  st = TestingTrainedNN(req.NameNN, range.Symbol, candles, first, last, &r);
  // A cancelled test ends quietly: no error line, no note to the page, no charts.
  if (ProcessCancelCheck("TestingNN" + req.NameNN)) return;
  if (!st.ok() && !st.logged()) LOG("ОШИБКА!!! {}", st.message());
  // A test that could not run says why next to the set.
  if (!st.ok() && r.OutputsValid.empty()) SendInfoGUI("TestingTrainedNN", NNRefusalOf(req.NameNN, st.message()));
  // A failed test that still filled its outputs passes here, and its charts are drawn. The resizes
  // then give the other arrays one entry per candle, since the loop below indexes them all by k.
  if (r.OutputsValid.size() != candles.size()) return;  // the set did not run
  r.Outputs.resize(candles.size());
  r.Targets.resize(candles.size());
  r.TargetsValid.resize(candles.size(), false);
  r.OrderType.resize(candles.size(), 0);
  r.OrderPrice.resize(candles.size(), 0);

  std::vector<double> nb, ns, tb, ts;
  std::vector<std::vector<OutStruct>> records, unused;
  // Outputs and targets go through the same decoder, which keeps their curves comparable. Only the
  // records of the outputs are used later, for the prediction segments.
  st = set.OutDecodeS(r.Outputs, r.OutputsValid, candles, &nb, &ns, &records);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  st = set.OutDecodeS(r.Targets, r.TargetsValid, candles, &tb, &ts, &unused);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  nb.resize(candles.size(), 0), ns.resize(candles.size(), 0), tb.resize(candles.size(), 0),
      ts.resize(candles.size(), 0), records.resize(candles.size());
  // The midpoint of the output range means no order: for -100 and 100 it is 0, so an OrderType of
  // 100 is drawn and 0 is not. The 1e-8 tolerance absorbs rounding.
  const double none = (set.OutRangeFrom + set.OutRangeTo) / 2;
  std::vector<double> resB, resS, predB, predS, nnB, nnS, orders;
  for (size_t k = 0; k < candles.size(); ++k) {
    const double t = Time(candles[k]);
    if (r.OutputsValid[k]) {
      nnB.insert(nnB.end(), {t, BuyValue(set, nb[k])});
      nnS.insert(nnS.end(), {t, SellValue(set, ns[k])});
      std::vector<double> segB, segS;
      set.OutToPrediction(records[k], candles[k], &segB, &segS);
      predB.insert(predB.end(), segB.begin(), segB.end());
      predS.insert(predS.end(), segS.begin(), segS.end());
      if (std::fabs(r.OrderType[k] - none) >= 1e-8) orders.insert(orders.end(), {t, r.OrderPrice[k], r.OrderType[k]});
    }
    if (r.TargetsValid[k]) {
      resB.insert(resB.end(), {t, BuyValue(set, tb[k])});
      resS.insert(resS.end(), {t, SellValue(set, ts[k])});
    }
  }
  SendChart("OutDataResultB", req.NameNN, "", "100", "", resB);
  SendChart("OutDataResultS", req.NameNN, "", "100", "", resS);
  SendChart("PredictionB", req.NameNN, "", range.Symbol, "Prediction", predB);
  SendChart("PredictionS", req.NameNN, "", range.Symbol, "Prediction", predS);
  SendChart("OutNNResultB", req.NameNN, "", "100", "", nnB);
  SendChart("OutNNResultS", req.NameNN, "", "100", "", nnS);
  SendChart("OrderPrice", req.NameNN, "", range.Symbol, "Order", orders);
}

}  // namespace zentrova
