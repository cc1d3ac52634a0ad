// Training rows: the stored integer form, the settings text and its digest, input and target
// rows through the row store, stop requests of the caller's own job, the network's outputs over
// stored rows, and the statistics check.

#include "training/NN_DataTrain_DB.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Process.h"
#include "storage/BDPrice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkerFault.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"

namespace zentrova {

namespace {

using namespace training_fixture;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ConvertF64toI16, TableOfValues) {
  const std::vector<double> in = {0.5, -0.5, 1.2, -2, 0.00001, 1.5 / 30000, -1.5 / 30000, 0.99999, kInf, -kInf,
                                  std::nan("")};
  const std::vector<int16_t> want = {15000, -15000, 32767, -32768, 0, 1, -1, 29999, 32767, -32768, 0};
  EXPECT_EQ(ConvertF64toI16(in), want);
  EXPECT_TRUE(ConvertF64toI16(std::vector<double>{}).empty());
  // Far out of range: clamped in double, never converted out of range.
  EXPECT_EQ(ConvertF64toI16(1e300), 32767);
  EXPECT_EQ(ConvertF64toI16(-1e300), -32768);
}

TEST(TextV, ShortestRoundTripForms) {
  const std::pair<double, const char*> cases[] = {
      {0.03, "0.03"},        {1e6, "1e+06"},       {1.5e-5, "1.5e-05"},     {86400, "86400"},
      {-1, "-1"},            {0.0001, "0.0001"},   {123456, "123456"},      {1234567, "1.234567e+06"},
      {0.1 + 0.2, "0.30000000000000004"},          {1e100, "1e+100"},       {0, "0"},
      {999999, "999999"},    {0.00009, "9e-05"},   {-2.5e-7, "-2.5e-07"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(TextV(v), want) << v;
  EXPECT_EQ(TextV(std::vector<double>{0, 0.1, 0.3, 1}), "[0 0.1 0.3 1]");
  EXPECT_EQ(TextV(std::vector<double>{}), "[]");
}

NNSetStruct ExampleSet() {
  NNSetStruct s;
  s.In_Capture = 86400;
  s.In_Points = 20;
  s.NN.InRangeFrom = -1;
  s.NN.InRangeTo = 1;
  s.NN.OutRangeFrom = -1;
  s.NN.OutRangeTo = 1;
  s.In_PN.Px = {0, 0.1, 0.3, 1};
  s.In_PN.Py = {0, 0.5, 0.9, 1};
  OutputStruct o;
  o.StopBuy = o.StopSale = 0.03;
  o.InversePower = 1;
  s.Output = {o};
  return s;
}

TEST(GetSetName, ExampleTextsAndTheirDigests) {
  NNSetStruct s = ExampleSet();
  std::string name, text;
  s.GetSetName("In", "ETHUSDT", &name, &text);
  EXPECT_EQ(text,
            "Symbol = ETHUSDT; Capture = 86400; Points = 20;InRange = -1 1; PN Px = [0 0.1 0.3 1]; "
            "Py = [0 0.5 0.9 1]; ");
  EXPECT_EQ(name, "bd8116a6d1930d608b78d65a2e9cc5f888630be2ae2dec496ea0b954fbad5c72");
  s.GetSetName("Out", "ETHUSDT", &name, &text);
  EXPECT_EQ(text,
            "Symbol = ETHUSDT; Gap = 0; StopBuy = 0.03; StopSale = 0.03; InversePower = 1; Prediction = false; "
            "OutRange =  -1 1;");
  EXPECT_EQ(name, "1f2d8e4068a27c551012597c5094a23404377fed43c552225ef1b6b56f724e81");

  LogCapture log;
  s.GetSetName("Other", "ETHUSDT", &name, &text);
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(log.Contains("ОШИБКА!!! "));
}

TEST(GetSetName, OnlyTheSettingsOfTheRowsChangeTheName) {
  const NNSetStruct base = ExampleSet();
  auto name = [](const NNSetStruct& s, const char* kind) {
    std::string n, t;
    s.GetSetName(kind, "ETHUSDT", &n, &t);
    return n;
  };
  NNSetStruct w = base;
  w.Output[0].Weight = 7;
  EXPECT_EQ(name(w, "Out"), name(base, "Out"));
  NNSetStruct g = base;
  g.Output[0].Gap = 0.01;
  EXPECT_NE(name(g, "Out"), name(base, "Out"));
  NNSetStruct p = base;
  p.In_Points = 21;
  EXPECT_NE(name(p, "In"), name(base, "In"));
  EXPECT_EQ(name(p, "Out"), name(base, "Out"));

  NNSetStruct l = base;
  l.NormalizationInLog = true;
  std::string n, t;
  l.GetSetName("In", "ETHUSDT", &n, &t);
  EXPECT_NE(t.find("NormalizationInLog = true; "), std::string::npos);
  NNSetStruct pr = base;
  pr.Output[0].Prediction = true;
  pr.Output[0].T_AbsMax = 10;
  pr.Output[0].P_Px = {0, 1e-5};
  pr.GetSetName("Out", "ETHUSDT", &n, &t);
  EXPECT_NE(t.find("Prediction = true; T_AbsMax = 10; P_Px = [0 1e-05]; P_Py = []; T_Px = []; T_Py = []; OutRange"),
            std::string::npos);
}

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessCancelFlags();
    SetTrainingWorkers(3);
  }
  void TearDown() override { SetTrainingWorkers(0); }
  std::string StorePath(const NNSetStruct& s, const char* kind) {
    std::string n, t;
    s.GetSetName(kind, "ETHUSDT", &n, &t);
    return "db/DataTrain/" + n + ".db";
  }
  TempDir dir_{"rows"};
  ScopedChdir cd_{dir_.path()};
  std::vector<BDPriceStruct> candles_ = Walk(200);
};

TEST_F(RowsTest, InputRowsAreGeneratedOnceThenLoaded) {
  NNSetStruct s = SmallSet();
  std::vector<std::vector<int16_t>> rows, again;
  std::vector<bool> flags, flags2;
  {
    LogCapture log;
    ASSERT_TRUE(s.GetDB_In(candles_, "ETHUSDT", 0, 199, "TraineNNS", &rows, &flags).ok());
    EXPECT_TRUE(log.Contains("len(KeyPack)="));
    EXPECT_TRUE(log.Contains("* Статистика данных обучения  In"));
  }
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_TRUE(std::filesystem::exists(StorePath(s, "In")));
  int flagged = 0;
  for (size_t i = 0; i < 200; ++i) {
    if (i < 40) {  // below the capture: never sent
      EXPECT_FALSE(flags[i]) << i;
    }
    if (flags[i]) {
      ++flagged;
      EXPECT_EQ(rows[i].size(), 3u);
    }
  }
  EXPECT_GT(flagged, 100);
  {
    LogCapture log;
    ASSERT_TRUE(s.GetDB_In(candles_, "ETHUSDT", 0, 199, "TraineNNS", &again, &flags2).ok());
    EXPECT_FALSE(log.Contains("len(KeyPack)="));  // only "Load": nothing stored again
  }
  EXPECT_EQ(again, rows);
  EXPECT_EQ(flags2, flags);
}

TEST_F(RowsTest, StopRequestEndsOnlyTheJobItNames) {
  NNSetStruct s = SmallSet();
  std::vector<std::vector<int16_t>> rows;
  std::vector<bool> flags;
  ProcessStart("TraineNNS");
  ProcessStop("TraineNNS");  // a cancelled training run of the same set; its flag stays set
  EXPECT_EQ(s.GetDB_In(candles_, "ETHUSDT", 0, 199, "TraineNNS", &rows, &flags).code(), Status::Code::kCancelled);
  EXPECT_GE(std::count(flags.begin(), flags.end(), true), 1);

  // A test of the same set afterwards runs to the end.
  ProcessStart("TestingNNS");
  ASSERT_TRUE(s.GetDB_In(candles_, "ETHUSDT", 0, 199, "TestingNNS", &rows, &flags).ok());
  EXPECT_GT(std::count(flags.begin(), flags.end(), true), 100);
}

// A stopped generation stores the rows it made, those of its searches in candle order up to the
// first it had not finished, under the same name and with the gap state they reached; they are
// the rows of a generation never stopped, and the next generation makes only the rest.
TEST_F(RowsTest, AStoppedGenerationKeepsItsRowsAndTheNextMakesOnlyTheRest) {
  const std::vector<BDPriceStruct> candles = Walk(3000, 5);
  std::vector<std::vector<int16_t>> whole;
  std::vector<bool> wholeFlags;
  {
    TempDir other("rows-whole");
    ScopedChdir cd(other.path());
    NNSetStruct s = SmallSet();
    ASSERT_TRUE(s.GetDB_In(candles, "ETHUSDT", 0, 2999, "", &whole, &wholeFlags).ok());
  }
  const int64_t madeWhole = std::count(wholeFlags.begin(), wholeFlags.end(), true);
  std::string n, t;
  SmallSet().GetSetName("In", "ETHUSDT", &n, &t);
  for (const int64_t workers : {1, 13}) {
    SCOPED_TRACE(workers);
    std::filesystem::remove_all("db/DataTrain");
    SetTrainingWorkers(workers);
    NNSetStruct s = SmallSet();
    std::vector<std::vector<int16_t>> rows;
    std::vector<bool> flags;
    // Stopped at its first row: the searches already handed out still end, a few or a hundred.
    ProcessStart("TraineNNS");
    ProcessStop("TraineNNS");
    ASSERT_EQ(s.GetDB_In(candles, "ETHUSDT", 0, 2999, "TraineNNS", &rows, &flags).code(), Status::Code::kCancelled);
    std::vector<std::optional<std::vector<int16_t>>> stored;
    ASSERT_TRUE(BDDataTrainLoad(n, 0, 2999, 3000, &stored).ok());
    int64_t kept = 0, lastKept = -1;
    for (size_t i = 0; i < stored.size(); ++i)
      if (stored[i]) {
        ++kept;
        lastKept = static_cast<int64_t>(i);
        ASSERT_EQ(*stored[i], whole[i]) << i;
      }
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, madeWhole);
    // No hole: every row a whole generation makes before the last one kept is kept.
    for (int64_t i = 0; i <= lastKept; ++i) ASSERT_EQ(stored[static_cast<size_t>(i)].has_value(), wholeFlags[static_cast<size_t>(i)]) << i;

    ProcessStart("TraineNNS");
    LogCapture log;
    ASSERT_TRUE(s.GetDB_In(candles, "ETHUSDT", 0, 2999, "TraineNNS", &rows, &flags).ok());
    EXPECT_TRUE(log.Contains(fmt::format("len(KeyPack)={}  ", madeWhole - kept)));
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), madeWhole);
    for (size_t i = 0; i < rows.size(); ++i)
      if (static_cast<int64_t>(i) <= lastKept) ASSERT_EQ(rows[i], whole[i]) << i;
  }
}

// A generation task that fails (here out of memory) ends that generation with the task's own
// error: no row is handed back or stored, and the next generation makes the rows a whole run
// makes.
TEST_F(RowsTest, AFailingTaskEndsOnlyItsGenerationWithItsError) {
  std::vector<std::vector<int16_t>> want;
  std::vector<bool> wantFlags;
  {
    TempDir other("rows-whole");
    ScopedChdir cd(other.path());
    NNSetStruct s = SmallSet();
    ASSERT_TRUE(s.GetDB_In(candles_, "ETHUSDT", 0, 199, "", &want, &wantFlags).ok());
  }
  std::string n, t;
  SmallSet().GetSetName("In", "ETHUSDT", &n, &t);
  for (const char* task : {"DataInWorker", "DataInSizing"}) {
    SCOPED_TRACE(task);
    NNSetStruct s = SmallSet();
    std::vector<std::vector<int16_t>> rows;
    std::vector<bool> flags;
    {
      WorkerFault fault(task);
      EXPECT_EQ(s.GetDB_In(candles_, "ETHUSDT", 0, 199, "", &rows, &flags).message(),
                std::string(task) + ": std::bad_alloc");
      EXPECT_TRUE(fault.failed());
    }
    ASSERT_EQ(flags.size(), 200u);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0);
    std::vector<std::optional<std::vector<int16_t>>> stored;
    ASSERT_TRUE(BDDataTrainLoad(n, 0, 199, 200, &stored).ok());
    for (const auto& r : stored) EXPECT_FALSE(r.has_value());
  }
  NNSetStruct s = SmallSet();
  std::vector<std::vector<int16_t>> rows;
  std::vector<bool> flags;
  ASSERT_TRUE(s.GetDB_In(candles_, "ETHUSDT", 0, 199, "", &rows, &flags).ok());
  EXPECT_EQ(rows, want);
  EXPECT_EQ(flags, wantFlags);
}

TEST_F(RowsTest, TargetRowsAreStoredAndRegeneratedWhenOneIsMissing) {
  NNSetStruct s = SmallSet();
  std::vector<std::vector<int16_t>> rows, again;
  std::vector<bool> flags, flags2;
  ASSERT_TRUE(s.GetDB_Out(candles_, "ETHUSDT", 50, 120, &rows, &flags).ok());
  int flagged = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i < 50 || i > 120) {
      EXPECT_FALSE(flags[i]);
    }
    if (flags[i]) {
      ++flagged;
      EXPECT_EQ(static_cast<int64_t>(rows[i].size()), s.NN.NOut);
    }
  }
  EXPECT_GT(flagged, 30);
  EXPECT_TRUE(std::filesystem::exists(StorePath(s, "Out")));
  ASSERT_TRUE(s.GetDB_Out(candles_, "ETHUSDT", 50, 120, &again, &flags2).ok());
  EXPECT_EQ(again, rows);
  EXPECT_EQ(flags2, flags);
}

TEST_F(RowsTest, OutputsStopAtAFailureAndUnfinishedCandlesLoseTheirFlag) {
  NNSetStruct s = SmallSet();
  std::vector<std::vector<double>> out;
  std::vector<bool> flags;
  ASSERT_TRUE(s.GetOutNN(candles_, "ETHUSDT", 0, 199, "TestingNNS", &out, &flags).ok());
  std::vector<size_t> flagged;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) {
      flagged.push_back(i);
      EXPECT_EQ(static_cast<int64_t>(out[i].size()), s.NN.NOut);
    }
  }
  ASSERT_GT(flagged.size(), 100u);

  // A damaged stored row in the middle makes the network refuse it: the loop ends there, and
  // no later candle is left flagged without an output.
  std::string n, t;
  s.GetSetName("In", "ETHUSDT", &n, &t);
  const size_t bad = flagged[flagged.size() / 2];
  ASSERT_TRUE(BDDataTrainSave(n, {static_cast<int64_t>(bad)}, {{1}}).ok());
  LogCapture log;
  EXPECT_FALSE(s.GetOutNN(candles_, "ETHUSDT", 0, 199, "TestingNNS", &out, &flags).ok());
  size_t kept = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) {
      ++kept;
      EXPECT_LT(i, bad);
      EXPECT_EQ(static_cast<int64_t>(out[i].size()), s.NN.NOut);
    }
  }
  EXPECT_EQ(kept, flagged.size() / 2);
}

// Whether the set is refused or a generation task fails, the outputs end with the error,
// written once.
TEST_F(RowsTest, AFailureOfTheOutputsIsLoggedOnce) {
  for (const char* task : {"", "DataInWorker"}) {
    SCOPED_TRACE(task);
    NNSetStruct s = SmallSet();
    if (!*task) s.TriggerTSRadius = 2;
    std::optional<WorkerFault> fault;
    if (*task) fault.emplace(task);
    std::vector<std::vector<double>> out;
    std::vector<bool> flags;
    LogCapture log;
    const Status st = s.GetOutNN(candles_, "ETHUSDT", 0, 199, "TestingNNS", &out, &flags);
    EXPECT_EQ(st.message(), *task ? std::string(task) + ": std::bad_alloc" : "NN set TriggerTSRadius = 2 outside [0, 1]");
    int lines = 0;
    for (const auto& l : log.Lines()) lines += l.find("ОШИБКА!!! " + st.message()) != std::string::npos;
    EXPECT_EQ(lines, 1);
  }
}

TEST_F(RowsTest, OutputProgressEndsAtOneHundred) {
  NNSetStruct s = SmallSet();
  std::vector<std::vector<double>> out;
  std::vector<bool> flags;
  for (const int64_t from : {0, 195}) {  // many candles, and the last five
    SCOPED_TRACE(from);
    s.Info.reset();
    ASSERT_TRUE(s.GetOutNN(candles_, "ETHUSDT", from, 199, "", &out, &flags).ok());
    const NNSetInfoStruct* p = nullptr;
    for (const auto& e : *s.Info)
      if (e.Name1 == "GetOutNN") p = &e;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Data, 100);
  }
}

// Generation on 1, 2 and 13 workers gives the rows of the window schedule walked in candle
// order by one task, byte for byte, fails only where that walk fails, and leaves the set at the
// state it reaches: over the whole history, from a candle inside the history, across a hole in
// the candles (six hours missing, the price jumped), and around rows already stored. The
// schedule is the window's and not one pass: that walk with a lag of 1 gives other rows.
TEST_F(RowsTest, RowsAreThoseOfTheWindowScheduleOnAnyNumberOfWorkers) {
  std::vector<BDPriceStruct> candles = Walk(1500, 11);
  for (size_t i = 800; i < candles.size(); ++i) {
    candles[i].OpenTime += 6 * 3600 * 1000;
    for (double* p : {&candles[i].OpenPrice, &candles[i].ClosePrice, &candles[i].HighPrice, &candles[i].LowPrice})
      *p *= 1.03;
  }
  const int64_t last = static_cast<int64_t>(candles.size()) - 1;
  struct Case {
    int64_t a, b;
    int64_t storedFrom, storedTo;  // rows made and stored by an earlier call, if any
  };
  const Case cases[] = {
      {0, last, 0, -1},
      {3 * 128 + 17, last, 0, -1},
      {700, 1000, 0, -1},
      {700, 1200, 900, 999},
  };
  LogCapture log;  // windows the search cannot cut log their failure
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ".." << c.b);
    std::filesystem::remove_all("db/DataTrain");
    std::vector<std::vector<int16_t>> stored;
    std::vector<bool> storedFlags;
    if (c.storedFrom <= c.storedTo) {
      SetTrainingWorkers(1);
      NNSetStruct first = SmallSet();
      ASSERT_TRUE(first.GetDB_In(candles, "ETHUSDT", c.storedFrom, c.storedTo, "", &stored, &storedFlags).ok());
    }
    const WindowPass want = WindowRows(SmallSet(), candles, c.a, c.b, kGapSearchWindow, stored);
    const WindowPass onePass = WindowRows(SmallSet(), candles, c.a, c.b, 1, stored);
    EXPECT_NE(want.rows, onePass.rows);
    size_t made = 0;
    for (const auto& r : want.rows) made += !r.empty();
    ASSERT_GT(made, static_cast<size_t>(c.b - std::max<int64_t>(c.a, 40) + 1) * 9 / 10);
    const std::string dir = "db-stored";
    std::filesystem::remove_all(dir);
    if (std::filesystem::exists("db/DataTrain")) std::filesystem::copy("db/DataTrain", dir);
    for (const int64_t workers : {1, 2, 13}) {
      SCOPED_TRACE(workers);
      std::filesystem::remove_all("db/DataTrain");
      if (std::filesystem::exists(dir)) std::filesystem::copy(dir, "db/DataTrain");
      SetTrainingWorkers(workers);
      NNSetStruct s = SmallSet();
      std::vector<std::vector<int16_t>> rows, again;
      std::vector<bool> flags, flags2;
      ASSERT_TRUE(s.GetDB_In(candles, "ETHUSDT", c.a, c.b, "", &rows, &flags).ok());
      ASSERT_EQ(rows.size(), want.rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i], want.rows[i]) << i;
        ASSERT_EQ(flags[i], !want.rows[i].empty()) << i;
      }
      {
        ReaderLock r(s.m);
        EXPECT_EQ(s.GapTarget, want.end.Target);
        EXPECT_EQ(s.GapTargetDeviation, want.end.Deviation);
      }
      // The next call over the range takes the stored rows as they are.
      ASSERT_TRUE(s.GetDB_In(candles, "ETHUSDT", c.a, c.b, "", &again, &flags2).ok());
      for (size_t i = 0; i < rows.size(); ++i)
        if (flags[i]) ASSERT_EQ(again[i], rows[i]) << i;
    }
  }
}

// A flat history has no extremes to cut: every candle is passed over, and the worker that
// could not make the row says why.
TEST_F(RowsTest, AWorkerThatCannotMakeARowLogsWhy) {
  std::vector<BDPriceStruct> flat = candles_;
  for (auto& c : flat) c.OpenPrice = c.ClosePrice = c.HighPrice = c.LowPrice = 2000;
  NNSetStruct s = SmallSet();
  std::vector<std::vector<int16_t>> rows;
  std::vector<bool> flags;
  LogCapture log;
  ASSERT_TRUE(s.GetDB_In(flat, "ETHUSDT", 0, 199, "", &rows, &flags).ok());
  EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0);
  int lines = 0;
  for (const auto& l : log.Lines())
    lines += l.find("NN_DataTrain_DB.cpp:") != std::string::npos && l.find("ОШИБКА!!! No data") != std::string::npos;
  EXPECT_EQ(lines, 160);  // one per candle with a window: 40 .. 199
}

TEST(TrainingWorkers, FollowTheProcessorsTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  SetTrainingWorkers(0);
  EXPECT_EQ(AllowedProcessors(), allowed);
  EXPECT_EQ(TrainingWorkers(), std::max(1, allowed - 2));
  // The first one, then the first four the mask allows (as under taskset -c).
  for (const int want : {1, 4}) {
    if (want > allowed) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < want; ++c)
      if (CPU_ISSET(c, &all)) CPU_SET(c, &some), ++n;
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(AllowedProcessors(), want);
    EXPECT_EQ(TrainingWorkers(), std::max(1, want - 2));
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  }
  SetTrainingWorkers(5);
  EXPECT_EQ(TrainingWorkers(), 5);
  SetTrainingWorkers(0);
}

TEST_F(RowsTest, NoInputAnywhereGivesNoOutput) {
  NNSetStruct s = SmallSet();
  std::vector<std::vector<double>> out;
  std::vector<bool> flags;
  const std::vector<BDPriceStruct> few(candles_.begin(), candles_.begin() + 30);  // shorter than a window
  ASSERT_TRUE(s.GetOutNN(few, "ETHUSDT", 0, 29, "", &out, &flags).ok());
  for (bool f : flags) EXPECT_FALSE(f);
  for (const auto& o : out) EXPECT_TRUE(o.empty());
}

TEST_F(RowsTest, StatisticsCheckFlagsValuesOutsideTheRanges) {
  NNSetStruct s = SmallSet();
  s.NN.InRangeFrom = -0.5;
  s.NN.InRangeTo = 0.5;
  LogCapture log;
  s.DataTrainCheck(candles_, {{30000, 0, -3000}, {1}}, {true, true}, "In");
  EXPECT_TRUE(log.Contains("*    Цена: Max = 1; Min = -0.1; "));
  EXPECT_TRUE(log.Contains("ОШИБКА!!! InRangeFrom = -0.5 InRangeTo = 0.5"));
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Размер данных: len(Data[i]) = 1; N = 3"));
  s.DataTrainCheck(candles_, {{3000, -3000}}, {true}, "Out");
  EXPECT_TRUE(log.Contains("*    Сигнал Покупка: Max = 0.1; Min = 0; "));
  EXPECT_TRUE(log.Contains("*    Сигнал Продажа: Max = 0; Min = -0.1; "));
}

}  // namespace

}  // namespace zentrova
