// The training run end to end on a small stored history: rows made and stored under their
// digest, reloaded on the next run, staging files on every way out, Epoch 0, cancellation,
// auto-saves, the worker count, failures of the end, and the lesson loop's allocations.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Clock.h"
#include "app/Platform.h"
#include "app/Process.h"
#include "app/Record.h"
#include "app/WebApplication.h"
#include "nn/Random.h"
#include "storage/BD.h"
#include "storage/BDPrice.h"
#include "tests/support/CountingNew.h"
#include "tests/support/GUIPage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkerFault.h"
#include "tests/training/StoredHistoryFixture.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"
#include "training/NN_DataTrain_DB.h"

namespace zentrova {

namespace {

using namespace training_fixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The runs here keep their triggers: the search after the lessons has tests of its own.
constexpr NNRunOptions kLessonsOnly{.triggerSearch = false};

// A clock that moves one minute on at every reading.
class TickingClock : public ClockSource {
 public:
  MonoTime MonotonicNow() override { return MonoTime{} + std::chrono::minutes(++ticks_); }
  int64_t WallNowMs() override { return 0; }
  void SleepUntil(MonoTime) override {}

 private:
  std::atomic<int64_t> ticks_{0};
};

double InfoValue(const NNSetStruct& s, const std::string& key, double absent = -1) {
  if (!s.Info) return absent;
  for (const auto& e : *s.Info)
    if (e.Name1 == key) return e.Data;
  return absent;
}

int CountLines(const LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

class TrainRunTest : public StoredHistoryTest {
 protected:
  TrainRunTest() : StoredHistoryTest("trainrun", Walk(400)) {}
  void TearDown() override {
    SetTrainingClock(nullptr);
    StoredHistoryTest::TearDown();
  }
  // Staging files left in the working folder.
  static int Staging() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("."))
      if (e.path().filename().string().rfind("In_", 0) == 0 || e.path().filename().string().rfind("Out_", 0) == 0) ++n;
    return n;
  }
  static std::string Store(const NNSetStruct& s, const char* kind) {
    std::string n, t;
    s.GetSetName(kind, "ETHUSDT", &n, &t);
    return "db/DataTrain/" + n + ".db";
  }
};

TEST_F(TrainRunTest, WholeRunStoresRowsReloadsThemAndReportsToThePage) {
  OpenPage();

  NNSetStruct s = SmallSet();
  const std::vector<double> before = s.NN.MLP.A_W;
  {
    LogCapture log;
    ASSERT_TRUE(s.Start(kLessonsOnly).ok());
    EXPECT_TRUE(log.Contains("Старт. Обучение НС S"));
    EXPECT_TRUE(log.Contains("len(KeyPack)="));  // rows made and stored
    EXPECT_TRUE(log.Contains("Стоп. Обучение НС S"));
  }
  EXPECT_GT(s.NumberLessonsInEpoch, 100);
  EXPECT_EQ(s.LessonCount, 2 * s.NumberLessonsInEpoch);
  EXPECT_NEAR(s.EpochCount, 2, 1e-9);
  EXPECT_NE(s.NN.MLP.A_W, before);
  EXPECT_TRUE(s.Status.empty());
  EXPECT_EQ(InfoValue(s, "TrainProgress"), 100);
  EXPECT_EQ(InfoValue(s, "TrainCompleted"), 0);
  EXPECT_EQ(InfoValue(s, "TrainCancel"), -1);
  EXPECT_TRUE(fs::exists(Store(s, "In")));
  EXPECT_TRUE(fs::exists(Store(s, "Out")));
  EXPECT_EQ(Staging(), 0);

  NNSetStruct stored;
  ASSERT_TRUE(LoadNN("S", &stored).ok());
  EXPECT_EQ(stored.NN.MLP.A_W, s.NN.MLP.A_W);
  EXPECT_EQ(stored.LessonCount, s.LessonCount);

  // The page saw the progress under "Train" + name, completion last.
  std::vector<double> progress;
  bool completed = false;
  while (!completed) {
    auto m = page_->Receive(60s);
    if (!m) break;
    if (MessageType(*m) != "InfoGUI") continue;
    ProgressMessage info;
    if (!DecodeMsgpack(*m, &info).ok() || info.ID != "TrainS") continue;
    for (const auto& e : info.Data) {
      if (e.Name1 == "TrainCompleted") completed = true;
    }
    if (!info.Data.empty() && info.Data.back().Name1 == "TrainProgress" && !completed)
      progress.push_back(info.Data.back().Data);
  }
  EXPECT_TRUE(completed);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_LE(progress.size(), 101u + 5);  // only changes of the rounded percentage

  // The second run of the stored set loads every row.
  NNSetStruct again;
  ASSERT_TRUE(LoadNN("S", &again).ok());
  {
    LogCapture log;
    ASSERT_TRUE(again.Start(kLessonsOnly).ok());
    EXPECT_FALSE(log.Contains("len(KeyPack)="));
  }
  EXPECT_EQ(again.NumberLessonsInEpoch, s.NumberLessonsInEpoch);
  EXPECT_NEAR(again.EpochCount, 4, 1e-9);
  EXPECT_EQ(Staging(), 0);
}

TEST_F(TrainRunTest, EpochZeroStagesNothingAndLeavesTheNetwork) {
  NNSetStruct s = SmallSet();
  s.Epoch = 0;
  const std::vector<double> before = s.NN.MLP.A_W;
  LogCapture log;
  ASSERT_TRUE(s.Start(kLessonsOnly).ok());
  EXPECT_TRUE(log.Contains("   Отмена обучения НС S. Количество эпох = 0."));
  EXPECT_FALSE(fs::exists("db/DataTrain"));
  EXPECT_EQ(s.NN.MLP.A_W, before);
  EXPECT_EQ(s.LessonCount, 0);
  EXPECT_EQ(InfoValue(s, "TrainCompleted"), 0);
  NNSetStruct stored;
  ASSERT_TRUE(LoadNN("S", &stored).ok());
  EXPECT_EQ(stored.NN.MLP.A_W, before);
}

// A run that cannot learn is refused with its reason, never completed: no completion entry, no
// save (so no trigger), no staging file left; curves that need fitting are refused before any
// search, so no row store is even opened.
TEST_F(TrainRunTest, RunsThatCannotLearnAreRefused) {
  struct Case {
    const char* what;
    std::function<void(NNSetStruct&)> change;
    const char* message;
    bool searches;
  };
  const Case cases[] = {
      {"range before the history", [](NNSetStruct& s) { s.DataTrain = {{"ETHUSDT", 0, kT0 - 1}}; },
       "NN set DataTrain ranges give no row", true},
      {"negative Epoch", [](NNSetStruct& s) { s.Epoch = -1; }, "NN set run ended with no lesson", true},
      {"time curve not fitted",
       [](NNSetStruct& s) {
         s.In_Time = true;
         s.In_TN = {};
         s.NormalizationInNeed = true;
       },
       "NN set input curves need fitting: In_TN", false},
      {"volume and time curves not fitted",
       [](NNSetStruct& s) {
         s.In_Volume = s.In_Time = true;
         s.In_VN = s.In_TN = {};
       },
       "NN set input curves need fitting: In_VN, In_TN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("db/DataTrain");
    NNSetStruct s = SmallSet();
    c.change(s);
    (void)s.NN.Read_NInNOut();
    LogCapture log;
    const Status st = s.Start(kLessonsOnly);
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(CountLines(log, c.message), 1);
    EXPECT_EQ(InfoValue(s, "TrainCompleted"), -1);
    EXPECT_EQ(s.LessonCount, 0);
    NNSetStruct stored;
    EXPECT_FALSE(LoadNN("S", &stored).ok());
    if (!c.searches) EXPECT_FALSE(fs::exists("db/DataTrain"));
    EXPECT_EQ(Staging(), 0);
  }
}

TEST_F(TrainRunTest, TwoRangesLessonAcrossBoth) {
  NNSetStruct one = SmallSet();
  one.DataTrain = {{"ETHUSDT", 0, kT0 + 199 * 60000}};
  ASSERT_TRUE(one.Start(kLessonsOnly).ok());
  NNSetStruct two = SmallSet();
  two.DataTrain = {{"ETHUSDT", kT0 + 200 * 60000, INT64_MAX}};
  ASSERT_TRUE(two.Start(kLessonsOnly).ok());
  NNSetStruct both = SmallSet();
  both.DataTrain = {one.DataTrain[0], two.DataTrain[0]};
  ASSERT_TRUE(both.Start(kLessonsOnly).ok());
  EXPECT_EQ(both.NumberLessonsInEpoch, one.NumberLessonsInEpoch + two.NumberLessonsInEpoch);
  EXPECT_EQ(both.LessonCount, 2 * both.NumberLessonsInEpoch);
  EXPECT_EQ(Staging(), 0);
}

TEST_F(TrainRunTest, AnErrorStoresNothingAndRemovesStagingAndLeftovers) {
  // Leftovers of a killed run: a file and a link planted in the file's place.
  { std::ofstream("In_0_123") << "xx"; }
  { std::ofstream("victim") << "keep"; }
  fs::create_symlink("victim", "Out_3_456");
  NNSetStruct s = SmallSet();
  // The first range is staged; the second has no stored history.
  s.DataTrain = {{"ETHUSDT", 0, INT64_MAX}, {"BTCUSDT", 0, INT64_MAX}};
  LogCapture log;
  const Status st = s.Start(kLessonsOnly);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(log.Contains("ОШИБКА!!! "));
  EXPECT_EQ(InfoValue(s, "TrainCompleted"), -1);
  EXPECT_TRUE(s.Status.empty());
  NNSetStruct stored;
  EXPECT_FALSE(LoadNN("S", &stored).ok());
  EXPECT_EQ(Staging(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status("Out_3_456")));
  std::ifstream v("victim");
  std::string text;
  v >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(TrainRunTest, NonFiniteWeightsAreNotStoredAndNotReportedAsCompleted) {
  NNSetStruct good = SmallSet();
  good.Epoch = 1;
  ASSERT_TRUE(good.Start(kLessonsOnly).ok());
  NNSetStruct s;
  ASSERT_TRUE(LoadNN("S", &s).ok());
  s.NN.MLP.RateMomentum = 1e300;  // the first update blows the weights up
  s.NN.MLP.RateExpressionOn = false;
  s.NN.MLP.ClipGradMaxNorm = 0;
  EXPECT_FALSE(s.Start(kLessonsOnly).ok());
  EXPECT_EQ(InfoValue(s, "TrainCompleted"), -1);
  NNSetStruct stored;
  ASSERT_TRUE(LoadNN("S", &stored).ok());
  EXPECT_EQ(stored.NN.MLP.A_W, good.NN.MLP.A_W);  // the last good set stands
}

TEST_F(TrainRunTest, AFailedFinalSaveIsAFailureAndKeepsTheStoredSet) {
  NNSetStruct good = SmallSet();
  good.Epoch = 1;
  ASSERT_TRUE(good.Start(kLessonsOnly).ok());
  NNSetStruct s;
  ASSERT_TRUE(LoadNN("S", &s).ok());
  // The record store refuses the save: its file is replaced by a folder.
  std::string path;
  ASSERT_TRUE(DBtoPath("", "NN", &path).ok());
  const fs::path moved = path + ".moved";
  fs::rename(path, moved);
  fs::create_directory(path);
  s.Epoch = 2;
  s.AutoSaveEpoch = 1;
  {
    LogCapture log;
    EXPECT_FALSE(s.Start(kLessonsOnly).ok());
    // The auto-saves failed too: logged, and the run went on to its last lesson.
    EXPECT_EQ(CountLines(log, "   Автосохранение. НС S"), 2);
    EXPECT_GE(CountLines(log, "ОШИБКА!!! "), 3);
  }
  EXPECT_EQ(s.LessonCount, 2 * s.NumberLessonsInEpoch);
  EXPECT_EQ(InfoValue(s, "TrainCompleted"), -1);
  EXPECT_EQ(Staging(), 0);
  fs::remove(path);
  fs::rename(moved, path);
  NNSetStruct stored;
  ASSERT_TRUE(LoadNN("S", &stored).ok());
  EXPECT_EQ(stored.NN.MLP.A_W, good.NN.MLP.A_W);
}

TEST_F(TrainRunTest, CancelStopsBeforeTheNextLessonAndSavesTheWeightsReached) {
  OpenPage();
  NNSetStruct s = SmallSet();
  s.Epoch = 1000;
  const std::vector<double> before = s.NN.MLP.A_W;
  Status st = Status::Error("not run");
  std::thread run([&] { st = s.Start(kLessonsOnly); });
  // The page asks to stop once the run is under way.
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    auto m = page_->Receive(1s);
    if (!m || MessageType(*m) != "InfoGUI") continue;
    ProgressMessage info;
    if (!DecodeMsgpack(*m, &info).ok() || info.ID != "TrainS") continue;
    for (const auto& e : info.Data)
      if (e.Name1 == "TrainProgress" && e.Data >= 1) stopped = true;
    if (stopped) ProcessStop("TraineNNS");
  }
  run.join();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_GT(s.LessonCount, 0);
  EXPECT_LT(s.LessonCount, 1000 * s.NumberLessonsInEpoch / 2);
  EXPECT_EQ(InfoValue(s, "TrainCancel"), 0);
  EXPECT_EQ(InfoValue(s, "TrainCompleted"), 0);
  ASSERT_GE(s.Info->size(), 2u);
  EXPECT_EQ(s.Info->back().Name1, "TrainCompleted");
  EXPECT_EQ((*s.Info)[s.Info->size() - 2].Name1, "TrainCancel");
  EXPECT_EQ(Staging(), 0);
  NNSetStruct stored;
  ASSERT_TRUE(LoadNN("S", &stored).ok());
  EXPECT_EQ(stored.NN.MLP.A_W, s.NN.MLP.A_W);
  EXPECT_NE(stored.NN.MLP.A_W, before);
  EXPECT_EQ(stored.LessonCount, s.LessonCount);

  // A test of the same set afterwards is not stopped by the cancelled run's flag.
  ProcessStart("TestingNNS");
  std::vector<BDPriceStruct> candles;
  ASSERT_TRUE(BDPriceLoad("ETHUSDT", 0, INT64_MAX, &candles).ok());
  std::vector<std::vector<double>> out;
  std::vector<bool> flags;
  ASSERT_TRUE(stored.GetOutNN(candles, "ETHUSDT", 0, 399, "TestingNNS", &out, &flags).ok());
  int flagged = 0;
  for (bool f : flags) flagged += f;
  EXPECT_GT(flagged, 100);
}

TEST_F(TrainRunTest, AutoSavesByEpochAndByTime) {
  NNSetStruct s = SmallSet();
  s.Epoch = 4;
  s.AutoSaveEpoch = 2;
  {
    LogCapture log;
    ASSERT_TRUE(s.Start(kLessonsOnly).ok());
    EXPECT_EQ(CountLines(log, "   Автосохранение. НС S"), 2);
  }
  NNSetStruct copy;
  ASSERT_TRUE(LoadNN("S_r", &copy).ok());
  EXPECT_EQ(copy.Name, "S_r");
  EXPECT_NEAR(copy.EpochCount, 4, 1e-9);

  TickingClock clock;  // every lesson ends a minute after the previous one
  SetTrainingClock(&clock);
  NNSetStruct t = SmallSet("MLP", "T");
  t.Epoch = 1;
  t.AutoSaveTime = 20;
  {
    LogCapture log;
    ASSERT_TRUE(t.Start(kLessonsOnly).ok());
    const int64_t saves = t.NumberLessonsInEpoch / 20;
    EXPECT_EQ(CountLines(log, "   Автосохранение. НС T"), saves);
    NNSetStruct r;
    ASSERT_TRUE(LoadNN("T_r", &r).ok());
    EXPECT_EQ(int64_t{r.TimeTrain}, saves * 20 * 60000);
  }
}

// An exception inside the lesson loop (here from the list refresh of an epoch auto-save) ends
// the run as an error: its tasks are released and joined, nothing is stored.
TEST_F(TrainRunTest, AnExceptionEndsTheRunAsAnError) {
  MessageHandlers.clear();
  MessageHandlers["NNList"] = [](const std::vector<uint8_t>&) { throw std::runtime_error("list failed"); };
  NNSetStruct s = SmallSet();
  s.Epoch = 3;
  s.AutoSaveEpoch = 1;
  LogCapture log;
  const Status st = s.Start(kLessonsOnly);
  MessageHandlers.clear();
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(log.Contains("ОШИБКА!!! list failed"));
  EXPECT_EQ(InfoValue(s, "TrainCompleted"), -1);
  EXPECT_LT(s.LessonCount, 3 * s.NumberLessonsInEpoch);
  NNSetStruct stored;
  EXPECT_FALSE(LoadNN("S", &stored).ok());
  EXPECT_EQ(Staging(), 0);
}

// An error of the run is logged once, by Start, with the error's own text.
TEST_F(TrainRunTest, AnErrorIsLoggedOnce) {
  NNSetStruct s = SmallSet();
  s.DataTrain = {{"BTCUSDT", 0, INT64_MAX}};  // no stored history
  LogCapture log;
  const Status st = s.Start(kLessonsOnly);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(CountLines(log, "ОШИБКА!!! " + st.message()), 1);
}

// A failed trigger search after the lessons: every line of it is written once, the search's
// own and the run's, and where the search has logged the error in the run's words the run
// leaves it out.
TEST_F(TrainRunTest, AnErrorOfTheTriggerSearchIsLoggedOnce) {
  {
    NNSetStruct s = SmallSet();
    s.TriggerAlgorithm = "TradingSession";
    s.TriggerInterval = {{"BTCUSDT", 0, INT64_MAX}};  // no stored history
    LogCapture log;
    const Status st = s.Start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(CountLines(log, "ОШИБКА!!! " + st.message()), 1);
  }
  NNSetStruct s = SmallSet();
  s.TriggerAlgorithm = "Other";
  LogCapture log;
  EXPECT_EQ(s.Start().message(), "Undefined parameters");
  EXPECT_EQ(CountLines(log, "ОШИБКА!!! Алгоритм триггера неопределен"), 1);
  EXPECT_EQ(CountLines(log, "ОШИБКА!!! Undefined parameters"), 1);
}

// Target rows that cannot be made end the run; each line of the failure is written once.
TEST_F(TrainRunTest, AnErrorOfTheTargetRowsIsLoggedOnce) {
  ASSERT_TRUE(BDPriceSave("BTCUSDT", {candles_.begin(), candles_.begin() + 2}).ok());
  NNSetStruct narrow = SmallSet();
  narrow.NN.NOut += 1;  // a network wider than the groups' targets
  NNSetStruct shortHistory = SmallSet();
  shortHistory.DataTrain = {{"BTCUSDT", 0, INT64_MAX}};
  NNSetStruct noCurves = SmallSet();
  noCurves.Output[0].Prediction = true;
  noCurves.Output[0].T_Py = {0, 1};  // a prediction's curves have four points each
  const struct {
    NNSetStruct* set;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {&narrow, "Invalid data", {"ОШИБКА!!! Invalid data", "len(Out) 2    NNSet.NN.NOut 3"}},
      {&shortHistory,
       "LimitPoints too small (minimum 3 required)",
       {"ОШИБКА!!! err = LimitPoints too small (minimum 3 required)",
        "ОШИБКА!!! LimitPoints too small (minimum 3 required)"}},
      {&noCurves, "Invalid data", {"ОШИБКА!!! Invalid data"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    LogCapture log;
    EXPECT_EQ(k.set->Start(kLessonsOnly).message(), k.error);
    for (const std::string& line : k.lines) EXPECT_EQ(CountLines(log, line), 1) << line;
    EXPECT_EQ(InfoValue(*k.set, "TrainCompleted"), -1);
    EXPECT_EQ(Staging(), 0);
  }
}

// A lesson task that fails (here out of memory) ends its run with the task's own error, logged
// once: nothing is stored, no staging file is left, and the process and the next run go on.
TEST_F(TrainRunTest, AFailingTaskEndsOnlyItsRunWithItsError) {
  SetTrainingWorkers(3);
  struct Reset {
    ~Reset() { SetTrainingWorkers(0); }
  } reset;
  for (const auto& [task, nth] : {std::pair{"TrainWorker", 2}, std::pair{"LessonFeeder", 1},
                                  std::pair{"DataInSizing", 1}, std::pair{"DataInWorker", 1}}) {
    SCOPED_TRACE(task);
    NNSetStruct s = SmallSet();
    s.Epoch = 3;
    WorkerFault fault(task, nth);
    LogCapture log;
    const Status st = s.Start(kLessonsOnly);
    EXPECT_EQ(st.message(), std::string(task) + ": std::bad_alloc");
    EXPECT_EQ(CountLines(log, std::string(task) + ": std::bad_alloc"), 1);
    EXPECT_TRUE(fault.failed());
    EXPECT_EQ(InfoValue(s, "TrainCompleted"), -1);
    NNSetStruct stored;
    EXPECT_FALSE(LoadNN("S", &stored).ok());
    EXPECT_EQ(Staging(), 0);
  }
  NNSetStruct next = SmallSet();
  ASSERT_TRUE(next.Start(kLessonsOnly).ok());
  EXPECT_EQ(next.LessonCount, 2 * next.NumberLessonsInEpoch);
  EXPECT_EQ(InfoValue(next, "TrainCompleted"), 0);
}

// While the second range is staged, the first range's files wait to be read back: they are
// owner-only whatever the umask, and one swapped for a link to another file is read through
// its own descriptor and removed as a link, the file it points at untouched.
TEST_F(TrainRunTest, StagingFilesAreOwnerOnlyAndALinkInTheirPlaceIsNeverFollowed) {
  { std::ofstream("victim") << "keep"; }
  NNSetStruct s = SmallSet();
  s.DataTrain = {{"ETHUSDT", 0, kT0 + 199 * 60000}, {"ETHUSDT", kT0 + 200 * 60000, INT64_MAX}};
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<unsigned> modes;
  std::string swapped;
  LogSetObserver([&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    if (!swapped.empty()) return;
    for (const auto& e : fs::directory_iterator(".")) {
      const std::string n = e.path().filename().string();
      if (n.rfind("In_0_", 0) != 0 && n.rfind("Out_0_", 0) != 0) continue;
      struct stat st {};
      if (::lstat(n.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      seen.push_back(n);
      modes.push_back(st.st_mode & 07777);
      if (n.rfind("Out_0_", 0) == 0) swapped = n;
    }
    if (swapped.empty()) return;
    fs::remove(swapped);
    fs::create_symlink("victim", swapped);
  });
  const mode_t mask = ::umask(0);
  const Status st = s.Start(kLessonsOnly);
  ::umask(mask);
  LogSetObserver(nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(seen.size(), 2u);
  for (unsigned m : modes) EXPECT_EQ(m, 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(swapped)));
  std::ifstream v("victim");
  std::string text;
  v >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(Staging(), 0);
  // The first range's rows were read back in full.
  NNSetStruct second = SmallSet();
  second.DataTrain = {s.DataTrain[1]};
  ASSERT_TRUE(second.Start(kLessonsOnly).ok());
  EXPECT_GT(s.NumberLessonsInEpoch, second.NumberLessonsInEpoch);
  EXPECT_EQ(s.LessonCount, 2 * s.NumberLessonsInEpoch);
}

// Where the order of lessons cannot matter (one update at the end of the only epoch), the number
// of workers changes nothing but rounding.
TEST_F(TrainRunTest, WorkerCountChangesNothingInADeterministicRun) {
  NNSetStruct first = SmallSet();
  first.Epoch = 1;
  ASSERT_TRUE(first.Start(kLessonsOnly).ok());
  std::vector<NNSetStruct> runs(2);
  for (auto& r : runs) {
    ASSERT_TRUE(LoadNN("S", &r).ok());
    r.NN.MLP.BatchExpressionOn = false;
    r.NN.MLP.RateExpressionOn = false;
    r.NN.MLP.BatchSize = first.NumberLessonsInEpoch;
    r.NN.MLP.ClipGradMaxNorm = 0;
  }
  const int64_t workers[] = {1, 4};
  for (size_t i = 0; i < 2; ++i) {
    SetTrainingWorkers(workers[i]);
    RandomSeed(11);
    ASSERT_TRUE(runs[i].Start(kLessonsOnly).ok());
  }
  EXPECT_EQ(runs[0].LessonCount, runs[1].LessonCount);
  EXPECT_EQ(runs[0].NumberLessonsInEpoch, runs[1].NumberLessonsInEpoch);
  EXPECT_EQ(runs[0].EpochCount, runs[1].EpochCount);
  ASSERT_EQ(runs[0].NN.MLP.A_W.size(), runs[1].NN.MLP.A_W.size());
  EXPECT_NE(runs[0].NN.MLP.A_W, first.NN.MLP.A_W);
  for (size_t k = 0; k < runs[0].NN.MLP.A_W.size(); ++k)
    ASSERT_NEAR(runs[0].NN.MLP.A_W[k], runs[1].NN.MLP.A_W[k], 1e-9) << k;
  EXPECT_EQ((*runs[0].Convergence)["Average"].Error.size(), (*runs[1].Convergence)["Average"].Error.size());
}

// With any number of workers the network sees the lessons exactly in the feeder's shuffled
// order, epoch after epoch: the run matches the same lessons applied by hand in that order, an
// update after every lesson, and not the same lessons in another order.
TEST_F(TrainRunTest, EveryWorkerCountAppliesLessonsInTheShuffledOrder) {
  NNSetStruct first = SmallSet();
  first.Epoch = 1;
  ASSERT_TRUE(first.Start(kLessonsOnly).ok());  // rows made and stored
  // The run saves over the stored set: every copy starts from this one.
  NNSetStruct base;
  ASSERT_TRUE(LoadNN("S", &base).ok());
  base.NN.MLP.BatchExpressionOn = false;
  base.NN.MLP.RateExpressionOn = false;
  base.NN.MLP.BatchSize = 1;
  base.Epoch = 3;
  auto prepared = [&] {
    NNSetStruct r;
    EXPECT_TRUE(DeepCopyObj(base, &r).ok());
    return r;
  };
  // The staged rows: usable candles in increasing order.
  NNSetStruct ref = prepared();
  std::vector<BDPriceStruct> candles;
  ASSERT_TRUE(BDPriceLoad("ETHUSDT", 0, INT64_MAX, &candles).ok());
  std::vector<std::vector<int16_t>> in, out;
  std::vector<bool> fin, fout;
  const int64_t last = static_cast<int64_t>(candles.size()) - 1;
  ASSERT_TRUE(ref.GetDB_In(candles, "ETHUSDT", 0, last, "", &in, &fin).ok());
  ASSERT_TRUE(ref.GetDB_Out(candles, "ETHUSDT", 0, last, &out, &fout).ok());
  std::vector<std::vector<double>> lessonsIn, lessonsOut;
  for (size_t k = 0; k < candles.size(); ++k) {
    if (!fin[k] || !fout[k]) continue;
    lessonsIn.emplace_back(in[k].begin(), in[k].end());
    lessonsOut.emplace_back(out[k].begin(), out[k].end());
    for (double& v : lessonsIn.back()) v /= 30000.0;
    for (double& v : lessonsOut.back()) v /= 30000.0;
  }
  const size_t n = lessonsIn.size();
  ASSERT_EQ(static_cast<int64_t>(n), first.NumberLessonsInEpoch);
  ASSERT_GT(n, 100u);  // more than one group of lessons

  auto byHand = [&](uint64_t seed) {
    NNSetStruct r = prepared();
    r.PreAllocateNN();
    RandomSeed(seed);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::vector<double> y;
    for (int64_t e = 0; e < r.Epoch; ++e) {
      for (size_t i = n; i > 1; --i) {
        const size_t j = std::min(i - 1, static_cast<size_t>(RandomUniform() * static_cast<double>(i)));
        std::swap(order[i - 1], order[j]);
      }
      r.TrainStartEpoch();
      for (size_t b : order) EXPECT_TRUE(r.NN.Train(lessonsIn[b], {}, lessonsOut[b], &y).ok());
    }
    return r.NN.MLP.A_W;
  };
  const std::vector<double> expected = byHand(21), otherOrder = byHand(22);
  for (const int64_t workers : {1, 3, 6}) {
    SCOPED_TRACE(workers);
    SetTrainingWorkers(workers);
    NNSetStruct run = prepared();
    RandomSeed(21);
    ASSERT_TRUE(run.Start(kLessonsOnly).ok());
    ASSERT_EQ(run.LessonCount, 3 * first.NumberLessonsInEpoch);
    ASSERT_EQ(run.NN.MLP.A_W.size(), expected.size());
    EXPECT_EQ(run.NN.MLP.A_W, expected);
    EXPECT_NE(run.NN.MLP.A_W, otherOrder);
  }
}

TEST_F(TrainRunTest, GRUTrainsOnTimeSteps) {
  NNSetStruct s = SmallSet("GRU");
  const std::vector<double> before = s.NN.GRU.MLPz.A_W;
  ASSERT_TRUE(s.Start(kLessonsOnly).ok());
  EXPECT_EQ(s.LessonCount, 2 * s.NumberLessonsInEpoch);
  EXPECT_NE(s.NN.GRU.MLPz.A_W, before);
}

// The bits a whole run leaves in the recurrent kinds' weights, biases, momentum and pending
// gradient sums, fixed from a known-good build: the lesson loop, the cells and their gates may be
// rearranged for speed, but every floating-point operation must stay the same and in the same
// order. Two values per step (price and volume), so that the time-step layout counts as well.
TEST_F(TrainRunTest, RecurrentKindsTrainToTheSameBits) {
  struct Golden {
    const char* kind;
    uint64_t digest;
  };
  const Golden golden[] = {
      {"GRU", 0x918645c6bbb03f49ULL},
      {"LSTM", 0xaf9c2c912835dcccULL},
      {"GRUMLP", 0x009e4a0d081bc807ULL},
      {"LSTMMLP", 0xc351b5ca18ab604cULL},
  };
  auto gates = [](NNStruct& n) -> std::vector<const NN_MLP_Struct*> {
    if (n.Type == "GRU") return {&n.GRU.MLPr, &n.GRU.MLPz, &n.GRU.MLPh};
    if (n.Type == "LSTM") return {&n.LSTM.MLPi, &n.LSTM.MLPf, &n.LSTM.MLPo, &n.LSTM.MLPc};
    if (n.Type == "GRUMLP") return {&n.GRUMLP.GRU.MLPr, &n.GRUMLP.GRU.MLPz, &n.GRUMLP.GRU.MLPh, &n.GRUMLP.MLP};
    return {&n.LSTMMLP.LSTM.MLPi, &n.LSTMMLP.LSTM.MLPf, &n.LSTMMLP.LSTM.MLPo, &n.LSTMMLP.LSTM.MLPc,
            &n.LSTMMLP.MLP};
  };
  for (const Golden& g : golden) {
    SCOPED_TRACE(g.kind);
    RandomSeed(31);
    NNSetStruct s = SmallSet();
    s.Name = std::string("Bits") + g.kind;
    s.In_Volume = true;
    s.Epoch = 3;
    ASSERT_TRUE(s.NN.SetType(g.kind).ok());
    ASSERT_TRUE(s.InitDefault().ok());
    ASSERT_TRUE(s.NN.Read_Range().ok());
    ASSERT_TRUE(s.NN.Read_NInNOut().ok());
    // The rows the bits were fixed on, given: those of one pass in candle order.
    std::vector<BDPriceStruct> candles;
    ASSERT_TRUE(BDPriceLoad("ETHUSDT", 0, INT64_MAX, &candles).ok());
    const WindowPass given = WindowRows(s, candles, 0, static_cast<int64_t>(candles.size()) - 1, 1);
    std::vector<int64_t> keys;
    std::vector<std::vector<int16_t>> rows;
    for (size_t i = 0; i < given.rows.size(); ++i)
      if (!given.rows[i].empty()) keys.push_back(static_cast<int64_t>(i)), rows.push_back(given.rows[i]);
    std::string name, text;
    s.GetSetName("In", "ETHUSDT", &name, &text);
    ASSERT_TRUE(BDDataTrainSave(name, keys, rows).ok());
    ASSERT_TRUE(s.Start(kLessonsOnly).ok());
    ASSERT_GT(s.LessonCount, 600);
    // FNV-1a over the bytes of every array, gate after gate.
    uint64_t h = 0xcbf29ce484222325ULL;
    size_t values = 0;
    for (const NN_MLP_Struct* m : gates(s.NN))
      for (const std::vector<double>* v : {&m->A_W, &m->N_B, &m->A_v, &m->N_v, &m->A_GradSum, &m->N_GradSum}) {
        values += v->size();
        const auto* b = reinterpret_cast<const unsigned char*>(v->data());
        for (size_t i = 0; i < v->size() * sizeof(double); ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
      }
    ASSERT_GT(values, 100u);
    EXPECT_EQ(h, g.digest) << std::hex << "0x" << h;
  }
}

// Lessons of the run's own task allocate nothing: four more epochs cost only what every epoch
// costs (its chart point and schedule), far below one allocation per lesson.
TEST_F(TrainRunTest, TheLessonLoopDoesNotAllocatePerLesson) {
  // Epochs of about 900 lessons, against a few dozen allocations of an epoch's own.
  ASSERT_TRUE(BDPriceSave("ETHUSDT", Walk(1000)).ok());
  for (const char* kind : {"MLP", "GRU"}) {
    NNSetStruct warm = SmallSet(kind);
    warm.Epoch = 1;
    ASSERT_TRUE(warm.Start(kLessonsOnly).ok());  // rows made and stored
    long allocs[2] = {};
    int64_t lessons[2] = {};
    const int64_t epochs[2] = {2, 6};
    for (int i = 0; i < 2; ++i) {
      NNSetStruct s = SmallSet(kind);
      s.Epoch = epochs[i];
      s.SubEpochShow = 1;
      counting_new::allocs = 0;
      counting_new::thisThread = true;
      const Status st = s.Start(kLessonsOnly);
      counting_new::thisThread = false;
      ASSERT_TRUE(st.ok());
      allocs[i] = counting_new::allocs.load();
      lessons[i] = s.LessonCount;
    }
    const long extra = allocs[1] - allocs[0];
    const int64_t more = lessons[1] - lessons[0];
    ASSERT_GT(more, 3000);
    EXPECT_LT(extra, more / 4) << kind << ": " << extra << " allocations for " << more << " more lessons";
  }
}

}  // namespace

}  // namespace zentrova
