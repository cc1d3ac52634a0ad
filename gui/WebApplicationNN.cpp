// The NN-set handlers: list, load, save, delete, clone, reset and create sets stored in
// database "NN", and the list of the sets now training.
#include <algorithm>
#include <cstdint>
#include <mutex>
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
#include "training/NN.h"

namespace zentrova {

void RunGUIHandler(const std::string& type) {
  auto it = MessageHandlers.find(type);
  if (it != MessageHandlers.end() && it->second) it->second({});
}

namespace {

bool HasSymbol(const std::vector<NNSetDataStruct>& ranges, const std::string& symbol) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const NNSetDataStruct& r) { return r.Symbol == symbol; });
}

// Recomputes a curve's chart series from its control points.
void CurveChart(const NNSetStruct& set, const std::vector<double>& Px, const std::vector<double>& Py,
                std::vector<double>* x, std::vector<double>* y) {
  set.BezierChart(Px, Py, set.NChartPoint, x, y);
}

}  // namespace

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

void HandleNNSave(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сохранить настройки НС.");
  NNSaveRequest req;
  Status st = DebugDecode(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), &req);
  if (!st.ok()) {
    LOG("ОШИБКА!!! Декодирование JSON: {}", st.message());
    return;
  }
  NNSetStruct& E = req.NNSet;
  // The page's sizes decide the allocations below (networks, curve charts): refused first.
  st = E.Validate();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  NNSetStruct S;
  (void)LoadNN(req.OldName, &S);
  st = EqualNN(&E, &S);
  if (!st.ok()) LOG("ОШИБКА!!! ");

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

  const bool inRefit = pairChange || E.In_Capture != S.In_Capture || E.In_Points != S.In_Points ||
                       (E.In_Volume && !S.In_Volume) || (E.In_Time && !S.In_Time);
  if (inRefit) {
    if (E.NormalizationInAuto) {
      st = E.NormalizationInputsAutoSet();
      if (!st.ok()) {
        LOG("ОШИБКА!!! {}", st.message());
        return;
      }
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
      st = E.NormalizationOutputsAutoSet();
      if (!st.ok()) {
        LOG("ОШИБКА!!! {}", st.message());
        return;
      }
    } else {
      E.NormalizationOutNeed = true;
    }
  }
  LOG("AutoUpdateOut");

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

  if (E.TriggerFullInterval) E.TriggerInterval = E.DataTrain;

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
      return;
    }
  }
  LOG("TriggerAlgorithm");
  if (E.TriggerAlgorithm == "Manual") {
    E.TriggerBuy = E.TriggerSetBuy;
    E.TriggerSale = E.TriggerSetSale;
  }

  const bool renamed = E.Name != S.Name;
  // Stored under the new name before the old key goes: a failed store loses nothing.
  st = SaveNN(E, S.Name);
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    if (renamed && !S.Name.empty()) {
      LOG("ОШИБКА!!! НС не сохранена под новым именем, осталась под прежним: {}", LogBodyText(S.Name));
      RunGUIHandler("NNList");
      SendNNLoad(S);
      return;
    }
  } else if (renamed) {
    RunGUIHandler("NNList");
  }
  SendNNLoad(E);
  LOG("Запрос GUI. Сохранить настройки НС. Выполнен");
}

void HandleNNDelete(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Удалить НС.");
  NNNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  std::string path;
  if (DBtoPath("", "NN", &path).ok()) (void)DBDeleteKey(path, kBucketDefault, req.Name);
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
  set.Name = name;
  Status st = SaveNN(set);
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  RunGUIHandler("NNList");
}

void HandleNNClearTraining(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Сброс обучения НС.");
  NNSetNameRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  NNSetStruct set;
  if (!LoadNN(req.NameNN, &set).ok()) return;  // nothing to reset
  // The weights are drawn from the stored sizes: a damaged record is not reset.
  Status st = set.Validate();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return;
  }
  st = set.ResetTrain();
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  st = SaveNN(set);
  if (!st.ok()) LOG("ОШИБКА!!! {}", st.message());
  SendNNLoad(set);
}

void HandleNNSetCreateDefault(const std::vector<uint8_t>& frame) {
  LOG("Запрос GUI. Создать НС.");
  NNSetCreateDefaultRequest req;
  if (!DecodeGUIRequest(frame, &req, "ОШИБКА!!! Декодирование JSON.")) return;
  (void)NNSetNew(req.NewName);
  // A set that could not be made (too little ETHUSDT history, say) is only logged; the page is
  // told too, so that the click does not seem to be lost.
  const std::vector<std::string> names = NNList();
  if (std::find(names.begin(), names.end(), req.NewName) == names.end()) SendInfoGUI("NNSetCreateDefault", req.NewName);
  RunGUIHandler("NNList");
}

}  // namespace zentrova
