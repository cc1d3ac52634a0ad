// Convergence families and chart points of the training run's per-lesson bookkeeping.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/CountingNew.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/training/TrainingFixture.h"
#include "training/NN.h"

namespace zentrova {

namespace {

using namespace training_fixture;
// Drives TrainEndLesson with fixed target and output rows and checks what it leaves in the
// Convergence map. Errors add up from lesson to lesson until a point is due; a point appends an x
// and a mean error to each family's Error, so even indexes hold x and odd ones the error.
// LessonCount and SubEpochShow decide when a point falls due, while EpochCount supplies x. The
// later tests cover the bound on the history, allocation, an unknown NN.Type and the timed save.
const char* const kFamilies[] = {"Average", "Buy", "Sale", "Prediction_Price", "Prediction_Time", "Decoder"};

NNSetStruct Fresh(int64_t lessons, int64_t show, int64_t epoch = 1) {
  NNSetStruct s = SmallSet();
  s.NumberLessonsInEpoch = lessons;
  s.SubEpochShow = show;
  s.Epoch = epoch;
  s.NN.OutRangeFrom = -1;  // w = 2
  s.NN.OutRangeTo = 1;
  s.Convergence.emplace();
  // Indexing a map creates the missing entry, so every family starts with an empty Error list.
  for (const char* k : kFamilies) (*s.Convergence)[k];
  return s;
}

// Lesson numbers (from 1) after which a point was drawn.
std::vector<int64_t> Lessons(NNSetStruct* s, int64_t lessons) {
  std::vector<int64_t> at;
  const std::vector<double> target = {0.5, -0.5}, out = {0.25, -0.5};
  for (int64_t l = 1; l <= lessons; ++l) {
    const size_t before = (*s->Convergence)["Average"].Error.size();
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a vector cannot do.
    EXPECT_TRUE(s->TrainEndLesson(target, out, false, 0).ok());
    if ((*s->Convergence)["Average"].Error.size() != before) at.push_back(l);
  }
  return at;
}

TEST(Convergence, ThousandLessonsWithAHundredPointsPerEpoch) {
  NNSetStruct s = Fresh(1000, 100);
  const std::vector<int64_t> at = Lessons(&s, 1000);
  ASSERT_EQ(at.size(), 100u);
  // 1000 lessons over 100 points is one point every 10 lessons: 10, 20, up to 1000.
  for (size_t k = 0; k < at.size(); ++k) EXPECT_EQ(at[k], static_cast<int64_t>(10 * (k + 1)));
  EXPECT_EQ(s.LessonCount, 1000);
  EXPECT_NEAR(s.EpochCount, 1, 1e-9);
  // 100 points at two values each.
  for (const char* k : kFamilies) EXPECT_EQ((*s.Convergence)[k].Error.size(), 200u) << k;
  // |0.5 − 0.25| / 2 and 0: the mean over both values; Buy holds the first, Sale the second.
  const auto& avg = (*s.Convergence)["Average"].Error;
  EXPECT_NEAR(avg[1], 0.0625, 1e-12);
  EXPECT_NEAR((*s.Convergence)["Buy"].Error[1], 0.125, 1e-12);
  EXPECT_NEAR((*s.Convergence)["Sale"].Error[1], 0, 1e-12);
  // The first point's x: EpochCount before its lesson is counted, 9 lessons in.
  EXPECT_NEAR(avg[0], 0.009, 1e-12);
  // No group with Prediction, no autoencoder: those families repeat 0.
  for (const char* k : {"Prediction_Price", "Prediction_Time", "Decoder"})
    for (size_t i = 1; i < 200; i += 2) EXPECT_EQ((*s.Convergence)[k].Error[i], 0) << k;
  // Lesson 1000 drew a point, and drawing one empties the running sum, so nothing is left pending.
  EXPECT_EQ((*s.Convergence)["Average"].Count, 0);
}

TEST(Convergence, FewerLessonsThanPointsGiveAPointAfterEveryLessonButTheFirst) {
  NNSetStruct s = Fresh(5, 10);
  EXPECT_EQ(Lessons(&s, 5), (std::vector<int64_t>{2, 3, 4, 5}));
}

TEST(Convergence, NoPointsPerEpochStillDrawsTheRunsLastLesson) {
  NNSetStruct s = Fresh(4, 0, 2);
  // Two epochs of 4 lessons end the run at lesson 8; the end of the first epoch, lesson 4, draws
  // nothing.
  EXPECT_EQ(Lessons(&s, 8), (std::vector<int64_t>{8}));
}

TEST(Convergence, SecondRunContinuesTheHistory) {
  NNSetStruct s = Fresh(20, 4);
  Lessons(&s, 20);
  const size_t first = (*s.Convergence)["Buy"].Error.size();
  // Only the lesson counter restarts; EpochCount and the history stay. The new run's first point
  // comes at its lesson 5, at x = 1 + 4/20 = 1.2.
  s.LessonCount = 0;
  EXPECT_EQ(Lessons(&s, 20), (std::vector<int64_t>{5, 10, 15, 20}));
  EXPECT_EQ((*s.Convergence)["Buy"].Error.size(), first + 8);
  EXPECT_GT((*s.Convergence)["Buy"].Error[first], 1.0);  // x keeps rising across runs
}

// A point per lesson over runs: the kept history stays within its bound, in rising x, from the
// first point to the newest.
TEST(Convergence, TheKeptHistoryIsThinnedAtItsBound) {
  NNSetStruct s = Fresh(1000, 1000, 30);
  const std::vector<double> target = {0.5, -0.5}, out = {0.25, -0.5};
  const double firstX = [&] {
    // Two lessons, because with a point due every lesson the first one still draws none and
    // Error[0] would not exist.
    for (int l = 0; l < 2; ++l) EXPECT_TRUE(s.TrainEndLesson(target, out, false, 0).ok());
    return (*s.Convergence)["Average"].Error[0];
  }();
  for (int l = 2; l < 30000; ++l) ASSERT_TRUE(s.TrainEndLesson(target, out, false, 0).ok());
  for (const char* k : kFamilies) {
    const std::vector<double>& e = (*s.Convergence)[k].Error;
    // The bound counts points and Error holds two values per point, so these two checks keep the
    // history between half the bound and the full bound.
    ASSERT_LE(e.size(), 2 * static_cast<size_t>(kNNMaxConvergence)) << k;
    ASSERT_GE(e.size(), static_cast<size_t>(kNNMaxConvergence)) << k;
    EXPECT_EQ(e[0], firstX) << k;
    for (size_t i = 2; i < e.size(); i += 2) ASSERT_LT(e[i - 2], e[i]) << k << " " << i;
    // x is taken before the lesson is counted, so the newest point lies one lesson, 1/1000 of an
    // epoch, behind EpochCount.
    EXPECT_NEAR(e[e.size() - 2], s.EpochCount - 1.0 / 1000, 1e-9) << k;  // the newest point
  }
  EXPECT_TRUE(s.Validate().ok()) << s.Validate().message();
}

TEST(Convergence, PredictionGroupsFeedPriceAndTimeFamilies) {
  NNSetStruct s = Fresh(2, 1);
  s.Output[0].Prediction = true;
  const std::vector<double> t = {0, 0, 1, 1, 0.5, 0.5}, o = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.TrainEndLesson(t, o, false, 0).ok());
  // Errors are divided by the range width 2: the targets of 1 give 0.5 here, and those of 0.5 give
  // 0.25 for time. Both lessons are alike, so their mean is the same.
  EXPECT_NEAR((*s.Convergence)["Prediction_Price"].Error.back(), 0.5, 1e-12);
  EXPECT_NEAR((*s.Convergence)["Prediction_Time"].Error.back(), 0.25, 1e-12);
}

TEST(Convergence, LessonsBetweenPointsAllocateNothing) {
  NNSetStruct s = Fresh(100000, 1);
  s.Output[0].Prediction = true;
  const std::vector<double> t = {0, 0, 1, 1, 0.5, 0.5}, o = {0, 0, 0, 0, 0, 0};
  // One lesson runs before counting starts, so anything allocated once is left out; it also makes
  // the final LessonCount 5001. With one point per 100000 lessons, none falls due inside the loop.
  ASSERT_TRUE(s.TrainEndLesson(t, o, false, 0).ok());
  counting_new::allocs = 0;
  counting_new::everyThread = true;
  for (int i = 0; i < 5000; ++i) (void)s.TrainEndLesson(t, o, false, 0);
  counting_new::everyThread = false;
  EXPECT_EQ(counting_new::allocs.load(), 0);
  EXPECT_EQ(s.LessonCount, 5001);
}

TEST(Convergence, UnknownKindCountsTheLessonAndFails) {
  NNSetStruct s = Fresh(10, 1);
  s.NN.Type = "Other";
  LogCapture log;
  EXPECT_EQ(s.TrainEndLesson(std::vector<double>{0, 0}, std::vector<double>{0, 0}, false, 0).message(), "NN Type");
  EXPECT_EQ(s.LessonCount, 1);
  EXPECT_TRUE(log.Contains("ОШИБКА!!!"));
}

TEST(Convergence, TimeAutoSaveStoresACopy) {
  TempDir dir("conv");
  // Declared after dir, so it is destroyed first, while the directory still exists.
  ScopedChdir cd(dir.path());
  NNSetStruct s = Fresh(10, 1);
  s.Name = "C";
  s.AutoSaveTime = 20;
  s.TimeTrain = 1000;
  ASSERT_TRUE(s.TrainEndLesson(std::vector<double>{0, 0}, std::vector<double>{0, 0}, true, 2).ok());
  NNSetStruct back;
  ASSERT_TRUE(LoadNN("C_r", &back).ok());
  // 2 times 20 minutes in milliseconds is 2400000, so the copy holds 2401000: the time is added
  // before the set is written.
  EXPECT_EQ(static_cast<int64_t>(back.TimeTrain), 1000 + 2 * 20 * 60000);
}

}  // namespace

}  // namespace zentrova
