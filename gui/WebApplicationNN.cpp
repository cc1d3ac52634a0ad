// The NN-set handlers: list, load, save, delete, clone, reset and create sets stored in
// database "NN", and the list of the sets now training.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "app/Tools.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "trading/Engine.h"
#include "training/NN.h"

namespace zentrova {

namespace {

bool HasSymbol(const std::vector<NNSetDataStruct>& ranges, const std::string& symbol) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const NNSetDataStruct& r) { return r.Symbol == symbol; });
}

// Recomputes a curve's chart series from its control points.
void CurveChart(const NNSetStruct& set, const std::vector<double>& Px, const std::vector<double>& Py,
                std::vector<double>* x, std::vector<double>* y) {
  set.BezierChart(Px, Py, set.NChartPoint, x, y);
}

// A refused save: the reason, then the set as it is stored (the empty set where none is), so
// that the page shows what is stored.
void RefuseSave(const std::string& name, const std::string& text) {
  SendNNRefusal("NNSave", name, text);
  NNSetStruct stored;
  (void)LoadNN(name, &stored);  // a set not stored is logged there; the page gets the empty set
  SendNNLoad(stored);
}

const char* const kTraining = kNNSetTraining;
const char kBotHolds[] = "NN set is used by the bot: take it out of auto-trading first";

// Whether the bot weighs the set, working or with its session suspended: without it the bot could
// not start again and nothing would follow its open orders. A record that cannot be read holds
// none (the bot would start from the defaults).
bool BotHoldsSet(const std::string& name) {
  BotStruct bot;
  if (!BotLoadStored(&bot).ok()) return false;
  return bot.NNWeight.count(name) > 0;
}

}  // namespace

Mutex& NNSetChangeMutex() {
  static Mutex* mu = new Mutex();  // never destroyed: handlers may run while the process ends
  return *mu;
}

bool NNSetTraining(const std::string& name) {
  std::shared_lock lock(DBMutex);
  return std::find(TrainingNNList.begin(), TrainingNNList.end(), name) != TrainingNNList.end();
}

NNRefusal NNRefusalOf(const std::string& name, const std::string& text) {
  NNRefusal r;
  r.Name = name;
  r.Text = text;
  // The reasons of the set's checks, in the forms they are written in.
  static const std::regex bound(R"re(^NN set (\S+) = (\S+) outside \[(\S+), (\S+)\]$)re");
  static const std::regex length(R"re(^NN set (\S+) length (\d+) bytes outside \[(\d+), (\d+)\]$)re");
  static const std::regex layer(R"re(^NN set (\S+) layer (\d+) size (-?\d+) outside \[(\d+), (\d+)\]$)re");
  static const std::regex count(R"re(^NN set (\S+(?: row| history| chart)?) holds (\d+) entries, more than (\d+)$)re");
  static const std::regex network(R"re(^NN set network of (\d+) MiB or more outside \[(\d+), (\d+)\] MiB)re");
  static const std::regex symbol(R"re(^NN set (\S+) symbol: (invalid|unknown) symbol "(.*)"$)re");
  std::smatch m;
  // The checks' lines are short; a longer one (a store's message, say) is not taken apart, so
  // that no match runs deep over it.
  if (text.size() > 4096) return r;
  if (text == kTraining) {
    r.Reason = "Training";
  } else if (text == kBotHolds) {
    r.Reason = "Bot";
  } else if (std::regex_match(text, m, bound)) {
    r.Reason = "Bound", r.Field = m[1], r.Value = m[2], r.Min = m[3], r.Max = m[4];
  } else if (std::regex_match(text, m, length)) {
    r.Reason = "Length", r.Field = m[1], r.Value = m[2], r.Min = m[3], r.Max = m[4];
  } else if (std::regex_match(text, m, layer)) {
    r.Reason = "Layer", r.Field = m[1], r.Layer = m[2], r.Value = m[3], r.Min = m[4], r.Max = m[5];
  } else if (std::regex_match(text, m, count)) {
    r.Reason = "Count", r.Field = m[1], r.Value = m[2], r.Max = m[3];
  } else if (std::regex_search(text, m, network)) {
    r.Reason = "Network", r.Value = m[1], r.Min = m[2], r.Max = m[3];
  } else if (std::regex_match(text, m, symbol)) {
    r.Reason = m[2] == "invalid" ? "Symbol" : "UnknownSymbol", r.Field = m[1], r.Symbol = m[3];
  } else if (text.rfind("NN set Name ", 0) == 0) {
    r.Reason = "Name", r.Field = "Name";
  } else if (text == "No data") {
    r.Reason = "NoData";
  } else if (text == "Invalid data") {
    r.Reason = "InvalidData";
  } else if (text.rfind("NN set TriggerAlgorithm ", 0) == 0) {
    r.Reason = "TriggerAlgorithm", r.Field = "TriggerAlgorithm";
  } else if (text.rfind("NN set input curves need fitting: ", 0) == 0) {
    r.Reason = "CurvesNeedFitting", r.Field = text.substr(std::string("NN set input curves need fitting: ").size());
  } else if (text == "NN set DataTrain ranges give no row") {
    r.Reason = "NoRows", r.Field = "DataTrain";
  } else if (text == "NN set Test range gives no row") {
    r.Reason = "NoRows", r.Field = "Test";
  } else if (text == "NN set run ended with no lesson") {
    r.Reason = "NoLesson", r.Field = "Epoch";
  } else if (text.rfind(kNNRunNotStored, 0) == 0 || text.rfind(kNNTriggersNotStored, 0) == 0) {
    const bool run = text.rfind(kNNRunNotStored, 0) == 0;
    r.Field = run ? "Run" : "Triggers";
    r.Reason = DBStoreFailureReason(Status::IOError(text.substr(std::string_view(run ? kNNRunNotStored : kNNTriggersNotStored).size())));
  } else if (const std::string why = DBStoreFailureReason(Status::IOError(text)); why != "Store") {
    r.Reason = why;
  }
  return r;
}

void SendNNRefusal(const std::string& type, const std::string& name, const std::string& text) {
  LOG("ОШИБКА!!! {}: {}", LogBodyText(name), text);
  SendInfoGUI(type, NNRefusalOf(name, text));
}

void SendNNLoad(const NNSetStruct& set) {
  NNLoad_R_Struct msg;
  msg.NNSet = set;
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleNNList(const std::vector<uint8_t>&) {
  NNListMsg msg;
  std::vector<std::string> names = NNList();
  if (!names.empty()) msg.NNList = std::move(names);  // an empty database and an unreadable one alike
  WebSocketWriteMessageGUI_JSON(msg);
}

void HandleNNListTraining(const std::vector<uint8_t>&) {
  // Sent under the lock, so a list taken before a change never reaches the page after it.
  std::shared_lock lock(DBMutex);
  SendInfoGUI("NNListTraining", TrainingNNList);
}

void HandleNNLoad(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Получить настройки НС по имени.");
  NNNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  NNSetStruct set;
  (void)LoadNN(req.Name, &set);  // a failed load is logged there; the page gets the empty set
  SendNNLoad(set);
}

namespace {

// A save request that did not decode: beyond what a set may carry, or a set the page cannot
// have meant (a float in an integer field), the page is told, next to the set it sent. Other
// junk gets no answer.
void RefuseUndecodedSave(std::string_view bytes, const Status& st) {
  LOG("ОШИБКА!!! Декодирование JSON: {}", st.message());
  std::string shown;
  if (!MsgpackTextAt(bytes, {"OldName"}, &shown).ok() || shown.empty())
    (void)MsgpackTextAt(bytes, {"NNSet", "Name"}, &shown);  // none: the refusal names no set
  if (shown.size() > static_cast<size_t>(kNNMaxName)) shown.clear();  // no set the page shows
  if (st.IsOutOfRange() || !shown.empty()) RefuseSave(shown, st.message());
}

// A set in training is stored again at the run's end: a change now would be lost.
bool EitherNameTraining(const NNSaveRequest& req) {
  for (const std::string* n : {&req.OldName, &req.NNSet.Name})
    if (!n->empty() && NNSetTraining(*n)) return true;
  return false;
}

// Whether the pairs of the training ranges differ from the stored set's (each change logged).
bool PairsChanged(const NNSetStruct& E, const NNSetStruct& S) {
  bool pairChange = false;
  for (const auto& r : E.DataTrain) {
    if (!HasSymbol(S.DataTrain, r.Symbol)) {
      LOG("  Добавлена новая пара, будут обновлены параметры нормализации входных данных");
      pairChange = true;
    }
  }
  for (const auto& r : S.DataTrain) {
    if (!HasSymbol(E.DataTrain, r.Symbol)) {
      LOG("  Удалена прежняя пара, будут обновлены параметры нормализации входных данных");
      pairChange = true;
    }
  }
  return pairChange;
}

// The input and output curves fitted anew (or marked for it) where what they are fitted to changed.
Status RefitNormalization(NNSetStruct& E, const NNSetStruct& S, bool pairChange) {
  const bool inRefit = pairChange || E.In_Capture != S.In_Capture || E.In_Points != S.In_Points ||
                       (E.In_Volume && !S.In_Volume) || (E.In_Time && !S.In_Time);
  if (inRefit) {
    if (E.NormalizationInAuto) {
      Status st = E.NormalizationInputsAutoSet();
      if (!st.ok()) return st;
    } else {
      E.NormalizationInNeed = true;
    }
  }
  bool outRefit = false;
  for (size_t i = 0; i < E.Output.size() && !outRefit; ++i) {
    const OutputStruct& g = E.Output[i];
    if (!g.Prediction) continue;
    outRefit = i >= S.Output.size() || !S.Output[i].Prediction || g.Gap != S.Output[i].Gap ||
               g.StopBuy != S.Output[i].StopBuy || g.StopSale != S.Output[i].StopSale || pairChange;
  }
  if (outRefit) {
    if (E.NormalizationOutAuto) {
      Status st = E.NormalizationOutputsAutoSet();
      if (!st.ok()) return st;
    } else {
      E.NormalizationOutNeed = true;
    }
  }
  LOG("AutoUpdateOut");
  return Status::OK();
}

// The chart series of every curve whose control points changed (of the outputs, all).
void RedrawCurves(NNSetStruct& E, const NNSetStruct& S) {
  auto curve = [&](NormalizationStruct& e, const NormalizationStruct& s) {
    if (e.Px != s.Px || e.Py != s.Py) CurveChart(E, e.Px, e.Py, &e.Chart_NormX, &e.Chart_NormY);
  };
  curve(E.In_PN, S.In_PN);
  if (E.In_Volume) curve(E.In_VN, S.In_VN);
  if (E.In_Time) curve(E.In_TN, S.In_TN);
  for (OutputStruct& g : E.Output) {
    if (!g.Prediction) continue;
    CurveChart(E, g.P_Px, g.P_Py, &g.Chart_P_NormX, &g.Chart_P_NormY);
    CurveChart(E, g.T_Px, g.T_Py, &g.Chart_T_NormX, &g.Chart_T_NormY);
  }
}

// The triggers of the set's trigger algorithm: the set ones of "Manual", the best cell's of a
// newly chosen "TradingSession".
Status TakeTriggers(NNSetStruct& E, const NNSetStruct& S) {
  if (E.TriggerAlgorithm != S.TriggerAlgorithm) {
    LOG("   Изменился алгоритм поиска лучшего триггера");
    if (E.TriggerAlgorithm == "Manual") {
      LOG("Алгоритм. Ручной. Manual");
      E.TriggerBuy = E.TriggerSetBuy;
      E.TriggerSale = E.TriggerSetSale;
    } else if (E.TriggerAlgorithm == "TradingSession") {
      LOG("Алгоритм. Автоматический. Торговая сессия. TradingSession");
      const int64_t bi = E.TriggerTSBestBi, si = E.TriggerTSBestSi;
      if (E.TriggerTSMatrix && bi >= 0 && si >= 0 && static_cast<size_t>(bi) < E.TriggerTSMatrix->size() &&
          static_cast<size_t>(si) < (*E.TriggerTSMatrix)[bi].size()) {
        const TradingSessionStruct& cell = (*E.TriggerTSMatrix)[bi][si];
        E.TriggerBuy = cell.TriggerBuy;
        E.TriggerSale = cell.TriggerSale;
      }
    } else {
      LOG("ОШИБКА!!! Алгоритм триггера неопределен");
      return Status::InvalidArgument("NN set TriggerAlgorithm is neither \"TradingSession\" nor \"Manual\"");
    }
  }
  LOG("TriggerAlgorithm");
  if (E.TriggerAlgorithm == "Manual") {
    E.TriggerBuy = E.TriggerSetBuy;
    E.TriggerSale = E.TriggerSetSale;
  }
  return Status::OK();
}

// The edited set checked and merged with the stored one S (loaded here under the old name).
Status MergeEditedSet(const NNSaveRequest& req, NNSetStruct& E, NNSetStruct* S) {
  if (EitherNameTraining(req)) return Status::Error(kTraining);
  if (E.Name != req.OldName) {
    Status st = CheckNNSetName(E.Name);
    if (!st.ok()) return st;
  }
  // The page's sizes decide the allocations below (networks, curve charts): refused first.
  Status st = E.Validate();
  if (!st.ok()) return st;
  (void)LoadNN(req.OldName, S);
  st = EqualNN(&E, S);
  if (!st.ok()) LOG("ОШИБКА!!! ");
  // The sizes as fitted to the set's inputs and outputs.
  st = E.Validate();
  if (!st.ok()) return st;
  st = RefitNormalization(E, *S, PairsChanged(E, *S));
  if (!st.ok()) return st;
  RedrawCurves(E, *S);
  if (E.TriggerFullInterval) E.TriggerInterval = E.DataTrain;
  return TakeTriggers(E, *S);
}

}  // namespace

void HandleNNSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки НС.");
  NNSaveRequest req;
  const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  Status st = DebugDecode(bytes, &req);
  if (!st.ok()) return RefuseUndecodedSave(bytes, st);
  NNSetStruct& E = req.NNSet;
  // The set as the page knows it: under its old name, or under its own for a new one.
  const std::string shown = req.OldName.empty() ? E.Name : req.OldName;
  NNSetStruct S;
  st = MergeEditedSet(req, E, &S);
  if (!st.ok()) return RefuseSave(shown, st.message());

  const bool renamed = E.Name != S.Name;
  {
    MutexLock change(NNSetChangeMutex());
    // A run may have started while the set was merged.
    if (EitherNameTraining(req)) return RefuseSave(shown, kTraining);
    // A rename removes the old key: the bot would lose its set as by a delete.
    if (renamed && BotHoldsSet(S.Name)) return RefuseSave(shown, kBotHolds);
    // Stored under the new name before the old key goes: a failed store loses nothing.
    st = SaveNN(E, S.Name);
  }
  if (!st.ok()) {
    if (renamed && !S.Name.empty())
      LOG("ОШИБКА!!! НС не сохранена под новым именем, осталась под прежним: {}", LogBodyText(S.Name));
    return RefuseSave(shown, st.message());
  }
  if (renamed) RunGUIHandler("NNList");
  SendNNLoad(E);
  LOG("Запрос GUI. Сохранить настройки НС. Выполнен");
}

void HandleNNDelete(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Удалить НС.");
  NNNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  std::string path;
  {
    MutexLock change(NNSetChangeMutex());
    // The run's last save would bring the set back.
    if (NNSetTraining(req.Name)) return SendNNRefusal("NNDelete", req.Name, kTraining);
    if (BotHoldsSet(req.Name)) return SendNNRefusal("NNDelete", req.Name, kBotHolds);
    if (DBtoPath("", "NN", &path).ok()) (void)DBDeleteKey(path, kBucketDefault, req.Name);
  }
  RunGUIHandler("NNList");
  if (!path.empty()) (void)Defragmentation(path);
}

void HandleNNClone(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Дублировать НС.");
  NNNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  NNSetStruct set;
  if (!LoadNN(req.Name, &set).ok()) return;  // nothing to copy
  const std::vector<std::string> names = NNList();
  std::string name = set.Name + "_c";
  while (std::find(names.begin(), names.end(), name) != names.end()) name += "_c";
  Status st = CheckNNSetName(name);
  if (!st.ok()) return SendNNRefusal("NNClone", req.Name, st.message());
  set.Name = name;
  st = SaveNN(set);
  if (!st.ok()) SendNNRefusal("NNClone", req.Name, st.message());
  RunGUIHandler("NNList");
}

void HandleNNClearTraining(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сброс обучения НС.");
  NNSetNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  NNSetStruct set;
  if (NNSetTraining(req.NameNN)) return SendNNRefusal("NNClearTraining", req.NameNN, kTraining);
  if (!LoadNN(req.NameNN, &set).ok()) return;  // nothing to reset
  // The weights are drawn from the stored sizes: a damaged record is not reset.
  Status st = set.Validate();
  if (!st.ok()) return SendNNRefusal("NNClearTraining", req.NameNN, st.message());
  st = set.ResetTrain();
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  {
    MutexLock change(NNSetChangeMutex());
    if (NNSetTraining(req.NameNN)) return SendNNRefusal("NNClearTraining", req.NameNN, kTraining);
    st = SaveNN(set);
  }
  if (!st.ok()) {
    SendNNRefusal("NNClearTraining", req.NameNN, st.message());
    (void)LoadNN(req.NameNN, &set);  // the page shows what stays stored
  }
  SendNNLoad(set);
}

void HandleNNSetCreateDefault(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Создать НС.");
  NNSetCreateDefaultRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  Status st = CheckNNSetName(req.NewName);
  if (!st.ok()) return SendNNRefusal("NNSetCreateDefault", req.NewName, st.message());
  NNSetNewOptions options;
  Status stored = Status::Aborted("not saved");  // stays when the set was not made
  options.stored = &stored;
  (void)NNSetNew(req.NewName, options);
  // A set that could not be made (too little ETHUSDT history, say) is only logged; the page is
  // told too, so that the click does not seem to be lost. A store that failed gives its reason.
  const std::vector<std::string> names = NNList();
  if (!stored.ok() && !stored.IsAborted()) SendInfoGUI("NNSetCreateDefault", NNRefusalOf(req.NewName, stored.message()));
  else if (std::find(names.begin(), names.end(), req.NewName) == names.end()) SendInfoGUI("NNSetCreateDefault", req.NewName);
  RunGUIHandler("NNList");
}

}  // namespace zentrova
