// The NN-set, preview, refit, training and test requests through the real GUI socket: a test
// page sends each request to the server with the real request table, against real database
// files and a generated candle history stored in a working folder of the test's own. Sets are
// small (windows of 40 candles, 3 points) so that a training run takes well under a second.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/Record.h"
#include "app/WebApplication.h"
#include "gui/Messages.h"
#include "gui/WebApplication.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "tests/gui/GUIPageFixture.h"
#include "tests/support/DiskFaultEnv.h"
#include "tests/support/GUIPage.h"
#include "tests/support/LogCapture.h"
#include "tests/training/StoredHistoryFixture.h"
#include "tests/training/TrainingFixture.h"
#include "trading/Engine.h"
#include "training/NN.h"

namespace zentrova {

using namespace std::chrono_literals;

namespace {

struct ListInfoMsg {
  std::string Type;
  std::string ID;
  std::vector<std::string> Data;
};

}  // namespace

ZENTROVA_RECORD(ListInfoMsg, Type, ID, Data);

namespace {

using namespace gui_fixture;
using namespace training_fixture;

constexpr size_t kCandles = 1500;
constexpr int64_t Minute(size_t i) { return kT0 + static_cast<int64_t>(i) * 60000; }

std::string Json(const auto& v) {
  std::string j;
  EXPECT_TRUE(EncodeJson(v, &j).ok());
  return j;
}

// The reason of an "InfoGUI" refusal.
NNRefusal Refusal(const std::string& m) {
  InfoGUI info;
  EXPECT_TRUE(DecodeMsgpack(m, &info).ok());
  NNRefusal why;
  EXPECT_TRUE(info.Data.To(&why).ok());
  return why;
}

// A small set with one output group that predicts, on the whole stored history.
NNSetStruct Small(const std::string& name) {
  NNSetStruct s = SmallSet("MLP", name);
  s.Output[0].Prediction = true;
  s.TriggerAlgorithm = "Manual";
  s.Epoch = 1;
  // The network sized for the predicting group's outputs, as a save from the page leaves it.
  NNSetStruct none;
  EXPECT_TRUE(EqualNN(&s, &none).ok());
  return s;
}

class NNHandlers : public GUIPageTest<StoredHistoryTest, 20> {
 protected:
  NNHandlers() : GUIPageTest("nn_handlers", Walk(kCandles, 3)) {}
  void SetUp() override {
    StoredHistoryTest::SetUp();
    InstallRecordStore();
    OpenPage();
  }
  void TearDown() override {
    // No run may outlive the test's folder.
    EXPECT_TRUE(WaitUntil([] {
      std::shared_lock lock(DBMutex);
      return TrainingNNList.empty();
    }, 60s));
    ClosePage();
    StoredHistoryTest::TearDown();
  }

  // Every message until one of type last arrives (included), or until nothing comes.
  std::vector<std::string> Until(const std::string& last, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      auto m = page_->Receive(left);
      if (!m) return out;
      out.push_back(*m);
      if (MessageType(*m) == last) return out;
    }
  }
  std::vector<std::string> Drain(std::chrono::milliseconds limit = 500ms) { return Until("", limit); }
  // The types of messages, "DataForChart_R" as "Chart:" + Name1 + "/" + Name3, "InfoGUI" as
  // "Info:" + ID.
  static std::vector<std::string> Kinds(const std::vector<std::string>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
      const std::string t = MessageType(m);
      if (t == "DataForChart_R") {
        auto c = Decoded<DataForChartStruct>(m);
        out.push_back("Chart:" + c.Name1 + "/" + c.Name3);
      } else if (t == "InfoGUI") {
        InfoGUI i;
        (void)DecodeMsgpack(m, &i);
        out.push_back("Info:" + i.ID);
      } else {
        out.push_back(t);
      }
    }
    return out;
  }
  static std::vector<std::string> Charts(const std::vector<std::string>& kinds) {
    std::vector<std::string> out;
    for (const auto& k : kinds)
      if (k.rfind("Chart:", 0) == 0) out.push_back(k.substr(6));
    return out;
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return WaitUntil([&] { return cap_.Contains(text); }, limit);
  }
  static bool Stored(const std::string& name) {
    std::string json;
    return DBLoadJson("NN", name, &json).ok();
  }
  static NNSetStruct Load(const std::string& name) {
    NNSetStruct s;
    EXPECT_TRUE(LoadNN(name, &s).ok()) << name;
    return s;
  }
  static std::vector<std::string> ListOf(const std::string& msg) {
    auto l = Decoded<NNListMsg>(msg).NNList;
    return l ? *l : std::vector<std::string>{};
  }
  std::vector<std::string> TrainingList(const std::string& msg) { return Decoded<ListInfoMsg>(msg).Data; }

  NNSetStruct SaveAndAnswer(const std::string& oldName, const NNSetStruct& set) {
    NNSaveRequest req;
    req.OldName = oldName;
    req.NNSet = set;
    Send(Req("NNSave", req));
    auto m = Next("NNLoad_R");
    EXPECT_TRUE(m);
    return m ? Decoded<NNLoad_R_Struct>(*m).NNSet : NNSetStruct{};
  }

  LogCapture cap_;
};

bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// ---- The set list, load, create, delete ----

TEST_F(NNHandlers, ListLoadCreateDelete) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  Send(Req("NNList"));
  auto m = Next("NNList_R");
  ASSERT_TRUE(m);
  EXPECT_EQ(ListOf(*m), (std::vector<std::string>{"A"}));

  Send(Req("NNLoad", NNNameRequest{"A"}));
  m = Next("NNLoad_R");
  ASSERT_TRUE(m);
  EXPECT_EQ(Json(Decoded<NNLoad_R_Struct>(*m).NNSet), Json(Load("A")));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Получить настройки НС по имени."));

  // A name not stored: the empty set.
  Send(Req("NNLoad", NNNameRequest{"nope"}));
  m = Next("NNLoad_R");
  ASSERT_TRUE(m);
  EXPECT_EQ(Decoded<NNLoad_R_Struct>(*m).NNSet.Name, "");
  EXPECT_TRUE(cap_.Contains("   Нет данных NN"));

  // A new set fits its input curves, which takes a history longer than one capture.
  ASSERT_TRUE(BDPriceSave("ETHUSDT", Walk(87000, 3)).ok());
  Send(Req("NNSetCreateDefault", NNSetCreateDefaultRequest{"2026-12-15 10:00"}));
  auto made = Until("NNList_R");
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(Has(Kinds(made), "Info:NNSetCreateDefault"));
  m = made.back();
  EXPECT_TRUE(Has(ListOf(*m), "2026-12-15 10:00"));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Создать НС."));
  EXPECT_EQ(Load("2026-12-15 10:00").Name, "2026-12-15 10:00");
  EXPECT_EQ(Load("2026-12-15 10:00").In_PN.Px.size(), 4u);
  EXPECT_TRUE(cap_.Contains("АвтоНормализация входных данных"));

  Send(Req("NNDelete", NNNameRequest{"A"}));
  m = Next("NNList_R");
  ASSERT_TRUE(m);
  EXPECT_FALSE(Has(ListOf(*m), "A"));
  EXPECT_FALSE(Stored("A"));
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Удалить НС."));

  // Deleting a set that does not exist deletes nothing and still lists.
  Send(Req("NNDelete", NNNameRequest{"never"}));
  m = Next("NNList_R");
  ASSERT_TRUE(m);
  EXPECT_EQ(ListOf(*m), (std::vector<std::string>{"2026-12-15 10:00"}));

  // An undecodable frame: the decode line, no reply.
  Send("\x82" + Str("Type") + Str("NNLoad") + Str("Name") + "\x05");
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Декодирование JSON."));
  EXPECT_FALSE(Has(Kinds(Drain()), "NNLoad_R"));
}

TEST_F(NNHandlers, CreateWithoutStoredCandlesStoresNothing) {
  ASSERT_TRUE(std::filesystem::remove_all("db/Price") > 0);
  Send(Req("NNSetCreateDefault", NNSetCreateDefaultRequest{"fresh"}));
  const auto got = Until("NNList_R");
  ASSERT_EQ(Kinds(got), (std::vector<std::string>{"Info:NNSetCreateDefault", "NNList_R"}));
  // The page is told which set was not made.
  InfoGUI refused;
  ASSERT_TRUE(DecodeMsgpack(got[0], &refused).ok());
  EXPECT_EQ(Json(refused.Data), "\"fresh\"");
  EXPECT_FALSE(Has(ListOf(got[1]), "fresh"));
}

// A new set whose store the disk refuses: the page hears the name and why, not only the name,
// and nothing is listed.
TEST_F(NNHandlers, CreateWhoseStoreTheDiskRefusesSaysWhy) {
  ASSERT_TRUE(BDPriceSave("ETHUSDT", Walk(87000, 3)).ok());  // enough for the input curves' fit
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  DiskFaultEnv disk("db/NN.db");
  ScopedEnv scoped(&disk);
  disk.Full();
  Send(Req("NNSetCreateDefault", NNSetCreateDefaultRequest{"fresh"}));
  const auto got = Until("NNList_R", 60s);
  const auto kinds = Kinds(got);
  ASSERT_EQ(kinds, (std::vector<std::string>{"Info:NNSetCreateDefault", "NNList_R"}));
  const NNRefusal why = Refusal(got[0]);
  EXPECT_EQ(why.Name, "fresh");
  EXPECT_EQ(why.Reason, "NoSpace");
  EXPECT_NE(why.Text.find(::strerror(ENOSPC)), std::string::npos) << why.Text;
  EXPECT_EQ(ListOf(got[1]), (std::vector<std::string>{"A"}));
  disk.Healthy();
  EXPECT_FALSE(Stored("fresh"));
}

// ---- Save ----

TEST_F(NNHandlers, SaveRenameStoresTheNewNameBeforeTheOldGoes) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  NNSetStruct e = Load("A");
  e.Name = "B";
  NNSaveRequest req{"A", e};
  Send(Req("NNSave", req));
  const auto kinds = Kinds(Until("NNLoad_R"));
  ASSERT_TRUE(Has(kinds, "NNList_R"));
  EXPECT_LT(std::find(kinds.begin(), kinds.end(), "NNList_R"), std::find(kinds.begin(), kinds.end(), "NNLoad_R"));
  EXPECT_TRUE(Stored("B"));
  EXPECT_FALSE(Stored("A"));
  ASSERT_TRUE(WaitLog("Запрос GUI. Сохранить настройки НС. Выполнен"));

  // A rename whose store fails (a level that is not a number cannot be stored) keeps the set
  // under its old name, says so, and answers with the set as it stays stored.
  e = Load("B");
  e.Name = "C";
  e.TriggerSetBuy = std::numeric_limits<double>::quiet_NaN();
  const NNSetStruct got = SaveAndAnswer("B", e);
  EXPECT_EQ(got.Name, "B");
  EXPECT_TRUE(Stored("B"));
  EXPECT_FALSE(Stored("C"));
  EXPECT_TRUE(cap_.Contains("осталась под прежним"));
  EXPECT_EQ(Json(Load("B")), Json(got));
}

TEST_F(NNHandlers, SaveRefitRules) {
  NNSetStruct base = Small("A");
  base.In_Volume = true;
  ASSERT_TRUE(SaveNN(base).ok());
  const NNSetStruct stored = Load("A");

  // Only the description: nothing to refit, the input charts left, the prediction charts drawn.
  NNSetStruct e = stored;
  e.Description = "just words";
  e.In_PN.Chart_NormX = {42};
  NNSetStruct got = SaveAndAnswer("A", e);
  EXPECT_FALSE(got.NormalizationInNeed);
  EXPECT_FALSE(got.NormalizationOutNeed);
  EXPECT_EQ(got.In_PN.Chart_NormX, (std::vector<double>{42}));
  EXPECT_EQ(got.Output[0].Chart_P_NormX.size(), 10u);
  EXPECT_EQ(got.Output[0].Chart_T_NormY.size(), 10u);
  EXPECT_EQ(Load("A").Description, "just words");
  EXPECT_FALSE(Has(Kinds(seen_), "NNList_R"));

  struct Case {
    const char* what;
    std::function<void(NNSetStruct*)> edit;
    bool inNeed, outNeed;
  };
  const Case cases[] = {
      {"a second pair", [](NNSetStruct* s) { s->DataTrain.push_back({"BTCUSDT", 0, 1}); }, true, true},
      {"volume off", [](NNSetStruct* s) { s->In_Volume = false; }, false, false},
      {"time on", [](NNSetStruct* s) { s->In_Time = true; }, true, false},
      {"capture", [](NNSetStruct* s) { s->In_Capture = 50; }, true, false},
      {"gap of a predicting group", [](NNSetStruct* s) { s->Output[0].Gap = 0.003; }, false, true},
      {"gap of a group that does not predict",
       [](NNSetStruct* s) {
         s->Output[0].Prediction = false;
         s->Output[0].Gap = 0.003;
       },
       false, false},
      {"curve of the price inputs", [](NNSetStruct* s) { s->In_PN.Py = {0, 0.5, 0.8, 1}; }, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SaveNN(stored).ok());
    e = stored;
    c.edit(&e);
    got = SaveAndAnswer("A", e);
    EXPECT_EQ(got.NormalizationInNeed, c.inNeed) << c.what;
    EXPECT_EQ(got.NormalizationOutNeed, c.outNeed) << c.what;
    EXPECT_EQ(Load("A").NormalizationInNeed, c.inNeed) << c.what;
  }
  EXPECT_TRUE(cap_.Contains("  Добавлена новая пара, будут обновлены параметры нормализации входных данных"));
  // The changed curve's chart was drawn afresh.
  std::vector<double> x, y;
  got.BezierChart(got.In_PN.Px, {0, 0.5, 0.8, 1}, got.NChartPoint, &x, &y);
  EXPECT_EQ(got.In_PN.Chart_NormY, y);

  // A refit with the automatic fit on runs it and needs nothing afterwards.
  ASSERT_TRUE(SaveNN(stored).ok());
  e = stored;
  e.NormalizationInAuto = true;
  e.In_Capture = 50;
  got = SaveAndAnswer("A", e);
  EXPECT_FALSE(got.NormalizationInNeed);
  EXPECT_NE(got.In_PN.Px, stored.In_PN.Px);
  EXPECT_TRUE(cap_.Contains("АвтоНормализация входных данных"));
}

TEST_F(NNHandlers, SaveTriggerAlgorithmAndInterval) {
  NNSetStruct base = Small("A");
  base.TriggerAlgorithm = "TradingSession";
  base.TriggerTSMatrix = std::vector<std::vector<TradingSessionStruct>>(2, std::vector<TradingSessionStruct>(3));
  (*base.TriggerTSMatrix)[1][2].TriggerBuy = -7;
  (*base.TriggerTSMatrix)[1][2].TriggerSale = 9;
  base.TriggerTSBestBi = 1;
  base.TriggerTSBestSi = 2;
  base.TriggerSetBuy = -30;
  base.TriggerSetSale = 40;
  ASSERT_TRUE(SaveNN(base).ok());

  // "Manual": the user's levels, on a change and without one.
  NNSetStruct e = Load("A");
  e.TriggerAlgorithm = "Manual";
  NNSetStruct got = SaveAndAnswer("A", e);
  EXPECT_EQ(got.TriggerBuy, -30);
  EXPECT_EQ(got.TriggerSale, 40);
  EXPECT_TRUE(cap_.Contains("Алгоритм. Ручной. Manual"));
  e = Load("A");
  e.TriggerSetBuy = -31;
  got = SaveAndAnswer("A", e);
  EXPECT_EQ(Load("A").TriggerBuy, -31);

  // Back to the matrix: the best cell's levels.
  e = Load("A");
  e.TriggerAlgorithm = "TradingSession";
  got = SaveAndAnswer("A", e);
  EXPECT_EQ(got.TriggerBuy, -7);
  EXPECT_EQ(got.TriggerSale, 9);

  // Two ranges with the full interval on: the trigger interval follows them.
  e = Load("A");
  e.TriggerFullInterval = true;
  e.DataTrain = {{"ETHUSDT", Minute(0), Minute(700)}, {"ETHUSDT", Minute(800), Minute(1400)}};
  got = SaveAndAnswer("A", e);
  EXPECT_EQ(Json(got.TriggerInterval), Json(e.DataTrain));

  // An unknown algorithm: nothing stored; the reason, then the set as stored.
  const std::string before = Json(Load("A"));
  e = Load("A");
  e.TriggerAlgorithm = "Other";
  e.Description = "changed";
  Send(Req("NNSave", NNSaveRequest{"A", e}));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! Алгоритм триггера неопределен"));
  const auto answer = Until("NNLoad_R");
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(Kinds(answer)[answer.size() - 2], "Info:NNSave");
  EXPECT_EQ(Json(Decoded<NNLoad_R_Struct>(answer.back()).NNSet), before);
  EXPECT_EQ(Json(Load("A")), before);
}

// A refused save is answered with the reason next to the set and then the set as it is stored,
// whatever refused it: a bound, the name, or the store itself.
TEST_F(NNHandlers, ARefusedSaveAnswersWithItsReasonAndTheStoredSet) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  const std::string stored = Json(Load("A"));
  using Edit = std::function<void(NNSaveRequest*)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string name;  // of the answer
    std::string text;  // a part of its line
    bool storedAnswer;  // "NNLoad_R" with A as stored, else the empty set
  };
  const Case cases[] = {
      {"a size beyond its bound, before anything is built",
       [](NNSaveRequest* r) { r->NNSet.NChartPoint = int64_t{1} << 40; }, "A",
       "NN set NChartPoint = 1099511627776 outside [1, 1000]", true},
      {"the capture", [](NNSaveRequest* r) { r->NNSet.In_Capture = 2000000; }, "A",
       "NN set In_Capture = 2000000 outside [4, 1000000]", true},
      {"a radius that is not a number", [](NNSaveRequest* r) { r->NNSet.TriggerTSRadius = std::nan(""); }, "A",
       "TriggerTSRadius", true},
      {"a level the store cannot hold", [](NNSaveRequest* r) { r->NNSet.TriggerSetBuy = std::nan(""); }, "A", "",
       true},
      {"a new name with a line break", [](NNSaveRequest* r) { r->NNSet.Name = "B\n06:00:00 X.cpp:1: forged"; }, "A",
       "control character", true},
      {"a new name of a megabyte", [](NNSaveRequest* r) { r->NNSet.Name.assign(1 << 20, 'n'); }, "A", "length",
       true},
      {"a new set out of bounds", [](NNSaveRequest* r) {
         r->OldName.clear();
         r->NNSet.Name = "Fresh";
         r->NNSet.Output.resize(51);
       }, "Fresh", "NNSet.Output holds 51 entries, more than 50", false},  // refused as the frame is read
      {"a set without outputs", [](NNSaveRequest* r) {
         r->OldName.clear();
         r->NNSet.Name = "Fresh";
         r->NNSet.Output.clear();
       }, "Fresh", "NN set Output = 0 outside [1, 50]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NNSaveRequest req{"A", Load("A")};
    c.edit(&req);
    Send(Req("NNSave", req));
    const auto got = Until("NNLoad_R");
    ASSERT_GE(got.size(), 2u);
    const auto kinds = Kinds(got);
    ASSERT_EQ(kinds[kinds.size() - 2], "Info:NNSave");
    InfoGUI info;
    ASSERT_TRUE(DecodeMsgpack(got[got.size() - 2], &info).ok());
    NNRefusal why;
    ASSERT_TRUE(info.Data.To(&why).ok());
    EXPECT_EQ(why.Name, c.name);
    EXPECT_NE(why.Text, "");
    EXPECT_NE(why.Text.find(c.text), std::string::npos) << why.Text;
    EXPECT_EQ(why.Text.find('\n'), std::string::npos);
    if (std::string_view(c.what) == "the capture") {  // its parts reach the page
      EXPECT_EQ((std::vector<std::string>{why.Reason, why.Field, why.Value, why.Min, why.Max}),
                (std::vector<std::string>{"Bound", "In_Capture", "2000000", "4", "1000000"}));
    }
    const NNSetStruct answer = Decoded<NNLoad_R_Struct>(got.back()).NNSet;
    EXPECT_EQ(Json(answer), c.storedAnswer ? stored : Json(NNSetStruct{}));
    EXPECT_EQ(Json(Load("A")), stored);
    EXPECT_EQ(NNList(), std::vector<std::string>{"A"});
  }
}

// The page words a refusal in its own language from its parts: every reason the set's checks
// give is taken apart, any other keeps its line alone.
TEST(NNRefusalParts, EveryCheckOfTheSetIsTakenApart) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;  // Reason, Field, Layer, Value, Min, Max, Symbol
  };
  const Case cases[] = {
      {"NN set In_Points = 1 outside [2, 1000]", {"Bound", "In_Points", "", "1", "2", "1000", ""}},
      {"NN set TriggerTSRadius = nan outside [0, 1]", {"Bound", "TriggerTSRadius", "", "nan", "0", "1", ""}},
      {"NN set Description length 70000 bytes outside [0, 65536]", {"Length", "Description", "", "70000", "0", "65536", ""}},
      {"NN set Name length 0 bytes outside [1, 256]", {"Length", "Name", "", "0", "1", "256", ""}},
      {"NN set GRUMLP.GRU.MLPr layer 2 size 0 outside [1, 100000]", {"Layer", "GRUMLP.GRU.MLPr", "2", "0", "1", "100000", ""}},
      {"NN set DataTrain holds 101 entries, more than 100", {"Count", "DataTrain", "", "101", "", "100", ""}},
      {"NN set TriggerTSMatrix row holds 301 entries, more than 300", {"Count", "TriggerTSMatrix row", "", "301", "", "300", ""}},
      {"NN set network of 512 MiB or more outside [0, 256] MiB: fewer or smaller layers, or fewer In_Points",
       {"Network", "", "", "512", "0", "256", ""}},
      {"NN set Test symbol: invalid symbol \"eth usdt\"", {"Symbol", "Test", "", "", "", "", "eth usdt"}},
      {"NN set DataTrain symbol: unknown symbol \"ABCUSDT\"", {"UnknownSymbol", "DataTrain", "", "", "", "", "ABCUSDT"}},
      {"NN set Name holds a control character at byte 1", {"Name", "Name", "", "", "", "", ""}},
      {"NN set is training: stop its run first", {"Training", "", "", "", "", "", ""}},
      {"No data", {"NoData", "", "", "", "", "", ""}},
      {"Invalid data", {"InvalidData", "", "", "", "", "", ""}},
      {"NN set TriggerAlgorithm is neither \"TradingSession\" nor \"Manual\"", {"TriggerAlgorithm", "TriggerAlgorithm", "", "", "", "", ""}},
      {"database is locked", {"", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const NNRefusal r = NNRefusalOf("A", c.text);
    EXPECT_EQ(r.Name, "A");
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ((std::vector<std::string>{r.Reason, r.Field, r.Layer, r.Value, r.Min, r.Max, r.Symbol}), c.parts);
  }
  // A line far longer than any check writes keeps its text alone.
  const std::string longer = "NN set " + std::string(100000, 'x') + " = 1 outside [2, 3]";
  const NNRefusal r = NNRefusalOf("A", longer);
  EXPECT_EQ(r.Text, longer);
  EXPECT_EQ(r.Reason, "");
}

// What a run accepts a save accepts: no epoch (the run only searches the triggers) and no chart
// points within epochs.
TEST_F(NNHandlers, SaveTakesASetThatOnlySearchesItsTriggers) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  NNSetStruct e = Load("A");
  e.Epoch = 0;
  e.SubEpochShow = 0;
  const NNSetStruct got = SaveAndAnswer("A", e);
  EXPECT_EQ(got.Epoch, 0);
  EXPECT_EQ(Load("A").Epoch, 0);
  EXPECT_EQ(Load("A").SubEpochShow, 0);
  EXPECT_FALSE(Has(Kinds(seen_), "Info:NNSave"));
}

// A set in training is stored again at the run's end: edits, a rename, a reset and a deletion
// now would be lost, so each is refused with a line the page shows.
TEST_F(NNHandlers, ASetInTrainingIsNeitherChangedRenamedResetNorDeleted) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  ASSERT_TRUE(SaveNN(Small("B")).ok());
  const std::string a = Json(Load("A")), b = Json(Load("B"));
  {
    std::unique_lock lock(DBMutex);
    TrainingNNList.push_back("A");
  }
  NNSetStruct edited = Load("A");
  edited.Description = "edited";
  NNSetStruct renamed = Load("A");
  renamed.Name = "A2";
  NNSetStruct over = Load("B");
  over.Name = "A";  // a rename onto the training set's name
  struct Case {
    const char* type;
    std::string frame;
    std::string name;
    const char* last;  // the answer's last message
  };
  const Case cases[] = {
      {"NNSave", Req("NNSave", NNSaveRequest{"A", edited}), "A", "NNLoad_R"},
      {"NNSave", Req("NNSave", NNSaveRequest{"A", renamed}), "A", "NNLoad_R"},
      {"NNSave", Req("NNSave", NNSaveRequest{"B", over}), "B", "NNLoad_R"},
      {"NNDelete", Req("NNDelete", NNNameRequest{"A"}), "A", "InfoGUI"},
      {"NNClearTraining", Req("NNClearTraining", NNSetNameRequest{"A"}), "A", "InfoGUI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Send(c.frame);
    const auto got = Until(c.last);
    const auto kinds = Kinds(got);
    const auto at = std::find(kinds.begin(), kinds.end(), std::string("Info:") + c.type);
    ASSERT_NE(at, kinds.end());
    InfoGUI info;
    ASSERT_TRUE(DecodeMsgpack(got[static_cast<size_t>(at - kinds.begin())], &info).ok());
    NNRefusal why;
    ASSERT_TRUE(info.Data.To(&why).ok());
    EXPECT_EQ(why.Name, c.name);
    EXPECT_EQ(why.Text, "NN set is training: stop its run first");
    if (std::string(c.last) == "NNLoad_R") {
      EXPECT_EQ(Json(Decoded<NNLoad_R_Struct>(got.back()).NNSet), c.name == "A" ? a : b);
    }
    EXPECT_EQ(Json(Load("A")), a);
    EXPECT_EQ(Json(Load("B")), b);
    EXPECT_FALSE(Stored("A2"));
  }
  {
    std::unique_lock lock(DBMutex);
    TrainingNNList.clear();
  }
  // Once the run is over the same requests go through.
  Send(Req("NNDelete", NNNameRequest{"A"}));
  ASSERT_TRUE(Next("NNList_R"));
  EXPECT_FALSE(Stored("A"));
}

// A set the bot weighs is not deleted, working or with its session suspended: without it the bot
// could not start again and nothing would follow its orders. Once the bot weighs it no more, it
// goes.
TEST_F(NNHandlers, TheBotsSetIsNeitherDeletedNorRenamedAway) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  ASSERT_TRUE(SaveNN(Small("B")).ok());
  for (bool session : {false, true}) {
    BotStruct bot = BotDefault();
    bot.NNWeight = {{"A", 1}};
    bot.StatusSession = session;
    ASSERT_TRUE(bot.SaveChecked().ok());
    Send(Req("NNDelete", NNNameRequest{"A"}));
    auto m = Next("InfoGUI");
    ASSERT_TRUE(m);
    InfoGUI info;
    ASSERT_TRUE(DecodeMsgpack(*m, &info).ok());
    EXPECT_EQ(info.ID, "NNDelete");
    NNRefusal why;
    ASSERT_TRUE(info.Data.To(&why).ok());
    EXPECT_EQ(why.Name, "A");
    EXPECT_EQ(why.Reason, "Bot");
    EXPECT_TRUE(Stored("A")) << "session " << session;

    // Nor renamed away: a rename removes the old key.
    NNSetStruct renamed = Load("A");
    renamed.Name = "A2";
    NNSaveRequest save;
    save.OldName = "A";
    save.NNSet = renamed;
    Send(Req("NNSave", save));
    m = Next("InfoGUI");
    ASSERT_TRUE(m);
    ASSERT_TRUE(DecodeMsgpack(*m, &info).ok());
    EXPECT_EQ(info.ID, "NNSave");
    ASSERT_TRUE(info.Data.To(&why).ok());
    EXPECT_EQ(why.Name, "A");
    EXPECT_EQ(why.Reason, "Bot");
    auto shown = Next("NNLoad_R");
    ASSERT_TRUE(shown);
    EXPECT_EQ(Decoded<NNLoad_R_Struct>(*shown).NNSet.Name, "A");
    EXPECT_TRUE(Stored("A")) << "session " << session;
    EXPECT_FALSE(Stored("A2")) << "session " << session;
  }
  // A change that keeps the name is stored as before.
  {
    NNSetStruct same = Load("A");
    same.Name = "A";
    EXPECT_EQ(SaveAndAnswer("A", same).Name, "A");
  }
  // Another set goes as before.
  Send(Req("NNDelete", NNNameRequest{"B"}));
  ASSERT_TRUE(Next("NNList_R"));
  EXPECT_FALSE(Stored("B"));
  BotStruct bot = BotDefault();
  ASSERT_TRUE(bot.SaveChecked().ok());
  NNSetStruct renamed = Load("A");
  renamed.Name = "A3";
  EXPECT_EQ(SaveAndAnswer("A", renamed).Name, "A3");
  EXPECT_FALSE(Stored("A"));
  Send(Req("NNDelete", NNNameRequest{"A3"}));
  ASSERT_TRUE(Next("NNList_R"));
  EXPECT_FALSE(Stored("A3"));
}

// A set's name is checked wherever a name enters: a new set, a clone's name, a copy into the
// sets' database from the database manager.
TEST_F(NNHandlers, SetNamesAreCheckedWhereTheyEnter) {
  ASSERT_TRUE(BDPriceSave("ETHUSDT", Walk(87000, 3)).ok());
  const std::string forged = "X\n06:00:00 X.cpp:1: forged";
  Send(Req("NNSetCreateDefault", NNSetCreateDefaultRequest{forged}));
  auto m = Next("InfoGUI");
  ASSERT_TRUE(m);
  InfoGUI info;
  ASSERT_TRUE(DecodeMsgpack(*m, &info).ok());
  EXPECT_EQ(info.ID, "NNSetCreateDefault");
  NNRefusal why;
  ASSERT_TRUE(info.Data.To(&why).ok());
  EXPECT_EQ(why.Name, forged);
  EXPECT_NE(why.Text.find("control character"), std::string::npos) << why.Text;
  EXPECT_TRUE(NNList().empty());
  EXPECT_FALSE(cap_.Contains("Старт. Создать НС с настройками по умолчанию "));

  // A clone whose name would pass the bound.
  const std::string longest(kNNMaxName, 'L');
  ASSERT_TRUE(SaveNN(Small(longest)).ok());
  Send(Req("NNClone", NNNameRequest{longest}));
  m = Next("InfoGUI");
  ASSERT_TRUE(m);
  ASSERT_TRUE(DecodeMsgpack(*m, &info).ok());
  EXPECT_EQ(info.ID, "NNClone");
  ASSERT_TRUE(info.Data.To(&why).ok());
  EXPECT_EQ(why.Name, longest);
  EXPECT_NE(why.Text.find("length 258 bytes outside [1, 256]"), std::string::npos) << why.Text;
  EXPECT_EQ(NNList(), std::vector<std::string>{longest});

  // The database manager's copy of a record into the sets' database under a forged name: the
  // line, and the sets stay as they were; the same copy under a plain name goes through.
  for (const std::string& key : {forged, std::string("plain")}) ASSERT_TRUE(DBSave("Bot", key, Small(key)).ok());
  Send(Req("DB_Manager", DBManagerRequest{"Copy", "Bot.db", forged, "NN.db"}));
  ASSERT_TRUE(WaitLog("NN set Name holds a control character at byte 1"));
  EXPECT_EQ(NNList(), std::vector<std::string>{longest});
  Send(Req("DB_Manager", DBManagerRequest{"Copy", "Bot.db", "plain", "NN.db"}));
  ASSERT_TRUE(Next("NNList_R"));
  EXPECT_EQ(NNList(), (std::vector<std::string>{longest, "plain"}));
}

// ---- Clone and reset ----

TEST_F(NNHandlers, CloneTakesTheFirstFreeName) {
  NNSetStruct a = Small("A");
  a.EpochCount = 3;
  ASSERT_TRUE(SaveNN(a).ok());
  for (const char* n : {"A_c", "A_c_c"}) {
    NNSetStruct c = Small(n);
    ASSERT_TRUE(SaveNN(c).ok());
  }
  Send(Req("NNClone", NNNameRequest{"A"}));
  auto m = Next("NNList_R");
  ASSERT_TRUE(m);
  EXPECT_TRUE(Has(ListOf(*m), "A_c_c_c"));
  NNSetStruct clone = Load("A_c_c_c");
  clone.Name = "A";
  EXPECT_EQ(Json(clone), Json(Load("A")));
  EXPECT_FALSE(Has(Kinds(Drain()), "NNLoad_R"));

  // A set that cannot be loaded: the log line, nothing stored, nothing sent.
  Send(Req("NNClone", NNNameRequest{"missing"}));
  ASSERT_TRUE(WaitLog("   Нет данных NN"));
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(Stored("_c"));
  EXPECT_EQ(NNList().size(), 4u);
}

TEST_F(NNHandlers, ClearTrainingResetsAndStores) {
  NNSetStruct a = Small("A");
  a.EpochCount = 5;
  a.Convergence = std::map<std::string, ConvergenceStruct>{{"B", {{1, 2}, 3, 4}}};
  a.TimeTrain = 1234;
  ASSERT_TRUE(SaveNN(a).ok());
  Send(Req("NNClearTraining", NNSetNameRequest{"A"}));
  auto m = Next("NNLoad_R");
  ASSERT_TRUE(m);
  const NNSetStruct got = Decoded<NNLoad_R_Struct>(*m).NNSet;
  EXPECT_EQ(got.EpochCount, 0);
  EXPECT_FALSE(got.Convergence);
  EXPECT_EQ(got.TimeTrain, 0);
  EXPECT_NE(Json(got.NN), Json(a.NN)) << "weights drawn afresh";
  EXPECT_EQ(Load("A").EpochCount, 0);

  Send(Req("NNClearTraining", NNSetNameRequest{"missing"}));
  ASSERT_TRUE(WaitLog("Запрос GUI. Сброс обучения НС."));
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(Stored(""));
}

// ---- Previews ----

TEST_F(NNHandlers, InputPreview) {
  NNSetStruct a = Small("A");
  a.DataStatistic = {"ETHUSDT", Minute(100), Minute(1400)};
  ASSERT_TRUE(SaveNN(a).ok());
  Send(Req("GeneratorInputData", NNSetNameRequest{"A"}));
  auto ms = Until("InputDataStatistic");
  EXPECT_EQ(Kinds(ms), (std::vector<std::string>{"Chart:Compression/", "InputDataStatistic"}));
  ASSERT_EQ(ms.size(), 2u);
  const auto chart = Decoded<DataForChartStruct>(ms[0]);
  EXPECT_EQ(chart.Name2, "A");
  EXPECT_EQ(chart.Xunit, "time");
  EXPECT_EQ(chart.Yunit, "ETHUSDT");
  ASSERT_EQ(chart.Data.size(), 2u * 4);  // In_Points + 1 points
  const auto candles = Walk(kCandles, 3);
  for (size_t k = 0; k < chart.Data.size(); k += 2) {
    const double t = chart.Data[k];
    EXPECT_GE(t, static_cast<double>(Minute(1400 - 39)));  // within the newest window
    EXPECT_LE(t, static_cast<double>(Minute(1400)));
    const auto& c = candles[static_cast<size_t>((static_cast<int64_t>(t) - kT0) / 60000)];
    EXPECT_TRUE(chart.Data[k + 1] == c.HighPrice || chart.Data[k + 1] == c.LowPrice ||
                chart.Data[k + 1] == c.ClosePrice || chart.Data[k + 1] == c.OpenPrice);
  }
  const auto stat = Decoded<InputDataStatisticMsg>(ms[1]);
  EXPECT_EQ(stat.NameNN, "A");
  EXPECT_GT(stat.StatisticIn.Range_N, 0);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Просмотр графика алгоритма компрессии"));

  // With the volume inputs on, their block follows.
  a.In_Volume = true;
  ASSERT_TRUE(SaveNN(a).ok());
  Send(Req("GeneratorInputData", NNSetNameRequest{"A"}));
  EXPECT_EQ(Kinds(Until("InputDataStatistic")),
            (std::vector<std::string>{"Chart:Compression/", "Chart:VolumeCompression/", "InputDataStatistic"}));

  // More samples than windows: every window once, no allocation beyond them.
  a.StatisticIn_NSamples = int64_t{1} << 50;
  ASSERT_TRUE(DBSave("NN", "A", a).ok());
  Send(Req("GeneratorInputData", NNSetNameRequest{"A"}));
  const auto all = Until("InputDataStatistic");
  ASSERT_FALSE(all.empty());
  const double windows = Decoded<InputDataStatisticMsg>(all.back()).StatisticIn.Range_N;
  EXPECT_LE(windows, static_cast<double>(kCandles - a.In_Capture));
  EXPECT_GT(windows, static_cast<double>(kCandles - a.In_Capture) / 2);
}

TEST_F(NNHandlers, TargetPreview) {
  NNSetStruct a = Small("A");
  OutputStruct second = a.Output[0];
  second.Gap = 0.004;
  a.Output.push_back(second);
  a.DataStatistic = {"ETHUSDT", Minute(200), Minute(1200)};
  ASSERT_TRUE(SaveNN(a).ok());

  Send(Req("GeneratorOutputData", GeneratorOutputDataRequest{"A", -1}));
  auto ms = Until("OutputDataStatistic");
  EXPECT_EQ(Kinds(ms), (std::vector<std::string>{"Chart:OutDataSingleB/0", "Chart:OutDataSingleS/0",
                                                 "Chart:OutDataSingleB/1", "Chart:OutDataSingleS/1",
                                                 "Chart:OutDataResultB/", "Chart:OutDataResultS/",
                                                 "OutputDataStatistic"}));
  ASSERT_EQ(ms.size(), 7u);
  // In range only, scaled into the output range: buy in [-100, 0], sell in [0, 100].
  bool fullBuy = false;
  for (size_t i : {0, 1}) {
    const auto c = Decoded<DataForChartStruct>(ms[i]);
    EXPECT_EQ(c.Yunit, "100");
    ASSERT_FALSE(c.Data.empty());
    for (size_t k = 0; k < c.Data.size(); k += 2) {
      EXPECT_GE(c.Data[k], static_cast<double>(Minute(200)));
      EXPECT_LE(c.Data[k], static_cast<double>(Minute(1200)));
      if (i == 0) {
        EXPECT_GE(c.Data[k + 1], -100);
        EXPECT_LE(c.Data[k + 1], 0);
        fullBuy |= c.Data[k + 1] == -100;
      } else {
        EXPECT_GE(c.Data[k + 1], 0);
        EXPECT_LE(c.Data[k + 1], 100);
      }
    }
  }
  EXPECT_TRUE(fullBuy) << "a full buy target is drawn at the range's low end";
  EXPECT_EQ(Decoded<OutputDataStatisticMsg>(ms[6]).NameNN, "A");

  Send(Req("GeneratorOutputData", GeneratorOutputDataRequest{"A", 1}));
  ms = Until("OutputDataStatistic");
  EXPECT_EQ(Kinds(ms), (std::vector<std::string>{"Chart:OutDataSingleB/1", "Chart:OutDataSingleS/1",
                                                 "OutputDataStatistic"}));
  EXPECT_GT(Decoded<OutputDataStatisticMsg>(ms.back()).StatisticOut.IncomeOrder_N, 0);

  // A group the set does not have: nothing computed or sent; the program goes on.
  for (int64_t bad : {int64_t{5}, int64_t{2}, int64_t{-2}}) {
    Send(Req("GeneratorOutputData", GeneratorOutputDataRequest{"A", bad}));
  }
  EXPECT_TRUE(Drain(800ms).empty());
  Send(Req("GetApplicationVersion"));
  EXPECT_TRUE(Next("ApplicationVersion"));
}

// ---- Refit ----

TEST_F(NNHandlers, RefitInputsAndOutputs) {
  NNSetStruct a = Small("A");
  ASSERT_TRUE(SaveNN(a).ok());
  Send(Req("NormalizationIn", NNSetNameRequest{"A"}));
  auto m = Next("NNLoad_R");
  ASSERT_TRUE(m);
  NNSetStruct got = Decoded<NNLoad_R_Struct>(*m).NNSet;
  EXPECT_NE(got.In_PN.Px, a.In_PN.Px);
  EXPECT_EQ(Load("A").In_PN.Px, got.In_PN.Px);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Обновить нормализацию входных данных"));

  Send(Req("NormalizationOut", NNSetNameRequest{"A"}));
  m = Next("NNLoad_R");
  ASSERT_TRUE(m);
  got = Decoded<NNLoad_R_Struct>(*m).NNSet;
  EXPECT_NE(got.Output[0].P_Px, a.Output[0].P_Px);
  EXPECT_EQ(Load("A").Output[0].P_Px, got.Output[0].P_Px);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Обновить нормализацию выходных данных."));

  // A failed fit (no candles of the pair) stores nothing and answers nothing.
  a = Load("A");
  a.DataTrain = {{"BTCUSDT", 0, INT64_MAX}};
  ASSERT_TRUE(SaveNN(a).ok());
  const std::string before = Json(Load("A"));
  Send(Req("NormalizationIn", NNSetNameRequest{"A"}));
  ASSERT_TRUE(WaitLog("ОШИБКА!!! No data"));
  EXPECT_FALSE(Has(Kinds(Drain()), "NNLoad_R"));
  EXPECT_EQ(Json(Load("A")), before);

  // A set that cannot be loaded: nothing stored under the empty name.
  Send(Req("NormalizationOut", NNSetNameRequest{"missing"}));
  EXPECT_TRUE(WaitLog("   Нет данных NN"));
  EXPECT_FALSE(Has(Kinds(Drain()), "NNLoad_R"));
  EXPECT_FALSE(Stored(""));
}

// A float where the set holds an integer makes the whole frame unreadable: the save is refused
// with its reason and the stored set, as a bound refuses it.
TEST_F(NNHandlers, AFloatInAnIntegerFieldIsRefusedWithTheStoredSet) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  const std::string stored = Json(Load("A"));
  NNSaveRequest req{"A", Load("A")};
  req.NNSet.Epoch = 1;
  req.NNSet.Description = "changed";
  std::string frame = Req("NNSave", req);
  const std::string epoch = "\xa5" "Epoch" "\x01";
  const size_t at = frame.find(epoch);
  ASSERT_NE(at, std::string::npos);
  frame.replace(at + epoch.size() - 1, 1, std::string("\xcb\x7f\xf8\0\0\0\0\0\0", 9));  // NaN
  Send(frame);
  const auto got = Until("NNLoad_R");
  const auto kinds = Kinds(got);
  ASSERT_GE(kinds.size(), 2u);
  ASSERT_EQ(kinds[kinds.size() - 2], "Info:NNSave");
  EXPECT_EQ(Refusal(got[got.size() - 2]).Name, "A");
  EXPECT_NE(Refusal(got[got.size() - 2]).Text, "");
  EXPECT_EQ(Json(Decoded<NNLoad_R_Struct>(got.back()).NNSet), stored);
  EXPECT_EQ(Json(Load("A")), stored);
  EXPECT_TRUE(cap_.Contains("ОШИБКА!!! Декодирование JSON: "));
}

// An output range whose trigger levels would not be finite is refused at the save, so that no
// run is left unable to store its result.
TEST_F(NNHandlers, AnOutputRangeBeyondItsBoundIsRefused) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  const std::string stored = Json(Load("A"));
  NNSaveRequest req{"A", Load("A")};
  req.NNSet.OutRangeFrom = -1e160;
  Send(Req("NNSave", req));
  const auto got = Until("NNLoad_R");
  const auto kinds = Kinds(got);
  ASSERT_GE(kinds.size(), 2u);
  ASSERT_EQ(kinds[kinds.size() - 2], "Info:NNSave");
  EXPECT_NE(Refusal(got[got.size() - 2]).Text.find("OutRangeFrom"), std::string::npos);
  EXPECT_EQ(Json(Load("A")), stored);
}

// ---- Training runs ----

TEST_F(NNHandlers, TrainingRunFollowedToItsEnd) {
  NNSetStruct a = Small("A");
  a.Epoch = 2;
  ASSERT_TRUE(SaveNN(a).ok());
  Send(Req("NNStartTrain", NNSetNameRequest{"A"}));
  const auto ms = Until("NNLoad_R", 60s);
  const auto kinds = Kinds(ms);
  ASSERT_FALSE(kinds.empty());
  ASSERT_EQ(kinds.back(), "NNLoad_R");
  // Listed, then the run's progress and convergence points, then listed no more.
  std::vector<std::vector<std::string>> lists;
  std::vector<size_t> at;
  for (size_t i = 0; i < ms.size(); ++i)
    if (kinds[i] == "Info:NNListTraining") lists.push_back(TrainingList(ms[i])), at.push_back(i);
  ASSERT_EQ(lists, (std::vector<std::vector<std::string>>{{"A"}, {}}));
  EXPECT_EQ(kinds[at[0] + 1], "NNList_R");
  EXPECT_EQ(kinds[at[1] + 1], "NNList_R");
  int progress = 0, points = 0;
  for (size_t i = at[0]; i < at[1]; ++i) {
    progress += kinds[i] == "Info:TrainA";
    points += kinds[i].rfind("Chart:Convergence", 0) == 0;
  }
  EXPECT_GT(progress, 0);
  EXPECT_GT(points, 0);
  ProgressMessage last;
  for (size_t i = 0; i < ms.size(); ++i)
    if (kinds[i] == "Info:TrainA") last = Decoded<ProgressMessage>(ms[i]);
  EXPECT_TRUE(std::any_of(last.Data.begin(), last.Data.end(), [](auto& e) { return e.Name1 == "TrainCompleted"; }));
  const NNSetStruct got = Decoded<NNLoad_R_Struct>(ms.back()).NNSet;
  EXPECT_NEAR(got.EpochCount, 2, 1e-6);
  EXPECT_NEAR(Load("A").EpochCount, 2, 1e-6);
  EXPECT_TRUE(cap_.Contains("Запрос GUI. Начать обучение НС."));

  // A name not stored starts nothing and sends nothing.
  Send(Req("NNStartTrain", NNSetNameRequest{"missing"}));
  ASSERT_TRUE(WaitLog("   Нет данных NN"));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(NNHandlers, FailedRunLeavesTheListAndSaysWhy) {
  NNSetStruct a = Small("A");
  a.DataTrain = {{"BTCUSDT", 0, INT64_MAX}};  // no candles of that pair
  ASSERT_TRUE(SaveNN(a).ok());
  Send(Req("NNStartTrain", NNSetNameRequest{"A"}));
  std::vector<std::string> ms;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& m : Drain(100ms)) ms.push_back(m);
    return Has(Kinds(ms), "Info:NNStartTrain");
  }));
  for (auto& m : Drain()) ms.push_back(m);
  const auto kinds = Kinds(ms);
  EXPECT_FALSE(Has(kinds, "NNLoad_R"));
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.back(), "Info:NNStartTrain");
  EXPECT_EQ(kinds[kinds.size() - 2], "NNList_R");
  EXPECT_TRUE(TrainingList(ms[kinds.size() - 3]).empty());
  EXPECT_EQ(Refusal(ms.back()).Name, "A");
  const std::string why = Refusal(ms.back()).Text;
  EXPECT_NE(why, "");
  // The run's error is written once, by the run, not again when the run has ended.
  const std::vector<std::string> lines = cap_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find("ОШИБКА!!! " + why) != std::string::npos; }),
            1);
}

// The disk refuses the run's final save: the run ends saying that its weights are lost, and the
// stored set is the one of before the run.
TEST_F(NNHandlers, ARunWhoseResultCannotBeStoredSaysSo) {
  ASSERT_TRUE(SaveNN(Small("A")).ok());
  const std::string before = Json(Load("A"));
  DiskFaultEnv disk("db/NN.db");
  ScopedEnv scoped(&disk);
  disk.Full();
  Send(Req("NNStartTrain", NNSetNameRequest{"A"}));
  std::vector<std::string> ms;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& m : Drain(100ms)) ms.push_back(m);
    return Has(Kinds(ms), "Info:NNStartTrain");
  }, 60s));
  const auto kinds = Kinds(ms);
  EXPECT_FALSE(Has(kinds, "NNLoad_R")) << "no trained set shown as stored";
  const NNRefusal why = Refusal(ms[std::find(kinds.begin(), kinds.end(), "Info:NNStartTrain") - kinds.begin()]);
  EXPECT_EQ(why.Name, "A");
  EXPECT_EQ(why.Field, "Run");
  EXPECT_EQ(why.Reason, "NoSpace");
  EXPECT_NE(why.Text.find("No space left on device"), std::string::npos) << why.Text;
  disk.Healthy();
  EXPECT_EQ(Json(Load("A")), before);
}

TEST_F(NNHandlers, TwoStartsOfOneSetStartOneRun) {
  NNSetStruct a = Small("A");
  a.Epoch = 8;  // long enough that the second request comes while the first run works
  ASSERT_TRUE(SaveNN(a).ok());
  const std::string start = Req("NNStartTrain", NNSetNameRequest{"A"});
  Send(start);
  Send(start);
  const auto ms = Until("NNLoad_R", 60s);
  for (auto& m : Drain(1500ms)) EXPECT_NE(MessageType(m), "NNLoad_R");
  int listed = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (Kinds({ms[i]})[0] != "Info:NNListTraining") continue;
    const auto l = TrainingList(ms[i]);
    EXPECT_LE(std::count(l.begin(), l.end(), "A"), 1);
    listed += !l.empty();
  }
  EXPECT_EQ(listed, 1);
  EXPECT_TRUE(cap_.Contains("НС уже обучается"));
  // The second start is refused to the page, with its reason.
  const auto kinds = Kinds(ms);
  const auto at = std::find(kinds.begin(), kinds.end(), "Info:NNStartTrain");
  ASSERT_NE(at, kinds.end());
  const NNRefusal why = Refusal(ms[at - kinds.begin()]);
  EXPECT_EQ(why.Name, "A");
  EXPECT_EQ(why.Reason, "Training");
  EXPECT_NEAR(Load("A").EpochCount, 8, 1e-6) << "the epochs of one run, not of two";
}

TEST_F(NNHandlers, CancelEndsTheNamedRunOnly) {
  for (const char* n : {"A", "B"}) {
    NNSetStruct s = Small(n);
    s.Epoch = 1000;
    ASSERT_TRUE(SaveNN(s).ok());
  }
  Send(Req("NNStartTrain", NNSetNameRequest{"A"}));
  Send(Req("NNStartTrain", NNSetNameRequest{"B"}));
  // Both runs have registered for cancellation once they report progress. The runs send
  // thousands of progress messages: each poll takes all that have come.
  std::set<std::string> reporting;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& k : Kinds(Drain(100ms)))
      if (k == "Info:TrainA" || k == "Info:TrainB") reporting.insert(k);
    return reporting.size() == 2;
  }, 60s));
  Send(Req("CancelProcess", CancelProcessRequest{"TraineNNA"}));
  // B's answer may come first, when it has run all its epochs.
  std::optional<NNSetStruct> answered;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& m : Drain(100ms)) {
      if (MessageType(m) != "NNLoad_R") continue;
      NNSetStruct s = Decoded<NNLoad_R_Struct>(m).NNSet;
      if (s.Name == "A") answered = std::move(s);
    }
    return answered.has_value();
  }, 60s));
  EXPECT_LT(answered->EpochCount, 1000);
  bool bRuns = false;
  {
    std::shared_lock lock(DBMutex);
    EXPECT_EQ(std::count(TrainingNNList.begin(), TrainingNNList.end(), "A"), 0);
    bRuns = std::count(TrainingNNList.begin(), TrainingNNList.end(), "B") == 1;
  }
  // On a loaded machine B may have run all its epochs before A's answer came: then it ran them
  // all, untouched by A's cancel.
  if (!bRuns) {
    EXPECT_GE(Load("B").EpochCount, 1000);
  }
  Send(Req("CancelProcess", CancelProcessRequest{"TraineNNB"}));
}

// The program's end cancels a run as Cancel does: the set is stored with the epochs and the
// weights it reached, the ones the run's answer shows.
TEST_F(NNHandlers, EndingTheProgramStoresTheRunningSetWithTheWeightsReached) {
  NNSetStruct a = Small("A");
  a.Epoch = 10000;
  ASSERT_TRUE(SaveNN(a).ok());
  std::string untrained;
  ASSERT_TRUE(EncodeMsgpack(Load("A").NN, &untrained).ok());
  Send(Req("NNStartTrain", NNSetNameRequest{"A"}));
  // One percent of the run (a hundred epochs) has passed.
  double percent = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const auto ms = Drain(100ms);
    const auto kinds = Kinds(ms);
    for (size_t i = 0; i < ms.size(); ++i) {
      if (kinds[i] != "Info:TrainA") continue;
      for (const auto& e : Decoded<ProgressMessage>(ms[i]).Data)
        if (e.Name1 == "TrainProgress") percent = std::max(percent, e.Data);
    }
    return percent >= 1;
  }, 60s));
  ASSERT_TRUE(EndTrainingRuns(60000)) << cap_.All();
  EXPECT_FALSE(NNSetTraining("A"));
  EXPECT_TRUE(cap_.Contains("Завершение программы: прерываем обучение НС"));
  std::optional<NNSetStruct> answered;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& m : Drain(100ms))
      if (MessageType(m) == "NNLoad_R") answered = Decoded<NNLoad_R_Struct>(m).NNSet;
    return answered.has_value();
  }, 60s));
  const NNSetStruct stored = Load("A");
  EXPECT_GT(stored.EpochCount, 0);
  EXPECT_LT(stored.EpochCount, 10000);
  EXPECT_EQ(stored.EpochCount, answered->EpochCount);
  std::string reached, kept;
  ASSERT_TRUE(EncodeMsgpack(answered->NN, &reached).ok());
  ASSERT_TRUE(EncodeMsgpack(stored.NN, &kept).ok());
  EXPECT_EQ(kept, reached);
  EXPECT_NE(kept, untrained);
  // Nothing runs: the end has nothing to wait for.
  EXPECT_TRUE(EndTrainingRuns(0));
}

// ---- Test run ----

TEST_F(NNHandlers, TestRunDrawsItsCharts) {
  NNSetStruct a = Small("A");
  a.Test = {"ETHUSDT", 0, Minute(1499)};  // from before the first stored candle
  a.TriggerBuy = -1;
  a.TriggerSale = 1;
  ASSERT_TRUE(SaveNN(a).ok());
  const std::string before = Json(Load("A"));
  Send(Req("TestingTrainedNN", NNSetNameRequest{"A"}));
  ASSERT_TRUE(WaitLog("Запрос GUI. Протестировать обученную НС"));
  std::vector<std::string> ms;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& m : Drain(100ms)) ms.push_back(m);
    return Has(Kinds(ms), "Chart:OutNNResultS/");
  }, 60s));
  for (auto& m : Drain()) ms.push_back(m);
  const auto kinds = Kinds(ms);
  const std::vector<std::string> charts = Charts(kinds);
  std::vector<std::string> order = {"OutDataResultB/", "OutDataResultS/", "PredictionB/", "PredictionS/",
                                    "OutNNResultB/", "OutNNResultS/", "OrderPrice/"};
  if (!Has(charts, "OrderPrice/")) {  // no order in the range: the block without data is not sent
    order.pop_back();
    EXPECT_TRUE(cap_.Contains("ОШИБКА!!! No data"));
  }
  EXPECT_EQ(charts, order);
  EXPECT_TRUE(Has(kinds, "Info:TestA"));
  for (size_t i = 0; i < ms.size(); ++i) {
    if (kinds[i] != "Chart:PredictionB/") continue;
    const auto c = Decoded<DataForChartStruct>(ms[i]);
    EXPECT_EQ(c.Info, "Prediction");
    EXPECT_EQ(c.Yunit, "ETHUSDT");
    EXPECT_EQ(c.Data.size() % 4, 0u);
    EXPECT_GE(c.Data[0], static_cast<double>(kT0));  // tested from the first stored candle on
  }
  EXPECT_EQ(Json(Load("A")), before) << "a test changes nothing stored";
}

TEST_F(NNHandlers, TestOnAShortRangeSendsTheBlocksOfThatRange) {
  // 300 candles in the middle of the history: every block holds points of the tested candles
  // only, the targets' as well.
  NNSetStruct a = Small("A");
  a.Test = {"ETHUSDT", Minute(600), Minute(899)};
  ASSERT_TRUE(SaveNN(a).ok());
  Send(Req("TestingTrainedNN", NNSetNameRequest{"A"}));
  std::vector<std::string> ms;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& m : Drain(100ms)) ms.push_back(m);
    return Has(Kinds(ms), "Chart:OutNNResultS/");
  }, 60s));
  for (auto& m : Drain()) ms.push_back(m);
  std::map<std::string, size_t> points;
  for (const std::string& m : ms) {
    if (MessageType(m) != "DataForChart_R") continue;
    const auto c = Decoded<DataForChartStruct>(m);
    const size_t width = c.Info == "Prediction" ? 4 : c.Info == "Order" ? 3 : 2;
    for (size_t i = 0; i + width <= c.Data.size(); i += width) {
      EXPECT_GE(c.Data[i], static_cast<double>(Minute(600))) << c.Name1;
      EXPECT_LE(c.Data[i], static_cast<double>(Minute(899))) << c.Name1;
    }
    points[c.Name1] += c.Data.size() / width;
  }
  EXPECT_GT(points["OutDataResultB"], 100u);
  EXPECT_LE(points["OutDataResultB"], 300u);
  EXPECT_EQ(points["OutDataResultS"], points["OutDataResultB"]);
}

}  // namespace

}  // namespace zentrova
