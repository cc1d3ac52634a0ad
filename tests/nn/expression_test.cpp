// The expression evaluator and the batch and rate schedules built on it.

#include "nn/Expression.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/NN_MLP.h"
#include "tests/support/LogCapture.h"

namespace zentrova {

namespace {

// For expressions that must compile: a bad status is recorded as a test failure, yet the call
// still returns whatever the evaluator left in r. The variable is bound under the name "Epoch", so
// an expression using another name fails here.
double Eval(const std::string& e, double x, Status* st = nullptr) {
  double r = -1;
  Status s = Eval1Var(e, "Epoch", x, &r);
  if (st) *st = s;
  EXPECT_TRUE(s.ok()) << e << ": " << s.message();
  return r;
}

TEST(Expression, Arithmetic) {
  EXPECT_EQ(Eval("10 + Epoch ^ 2", 3), 19);
  EXPECT_EQ(Eval("1/2", 0), 0.5) << "real division";
  EXPECT_EQ(Eval("7/2*2", 0), 7);
  EXPECT_EQ(Eval("2 + 3 * 4", 0), 14);
  EXPECT_EQ(Eval("(2 + 3) * 4", 0), 20);
  EXPECT_EQ(Eval("10 - 4 - 3", 0), 3) << "left to right";
  EXPECT_EQ(Eval("2 * 3 ^ 2", 0), 18) << "^ binds tighter than *";
  EXPECT_EQ(Eval("2 ^ 3 ^ 2", 0), 512) << "^ groups from the right";
  EXPECT_EQ(Eval("-Epoch", 4), -4);
  EXPECT_EQ(Eval("3 - -2", 0), 5);
  // Compared with EQ against the same product computed in C++, so the evaluator must parse 0.001
  // to the same double and multiply in double precision.
  EXPECT_EQ(Eval("0.001 * Epoch", 20), 0.001 * 20);
  EXPECT_EQ(Eval("1.5e2", 0), 150);
  EXPECT_EQ(Eval("Epoch", 2.25), 2.25);
  // Division by zero is no evaluation error: the status stays ok and the infinity or NaN is handed
  // back, so callers such as the schedules have to reject it themselves.
  EXPECT_TRUE(std::isinf(Eval("1/0", 0)));
  EXPECT_TRUE(std::isnan(Eval("0/0", 0)));
}

// Unary minus binds less tightly than ^: -2^2 is -(2^2) = -4, as in written mathematics
// (the sign applies to the power, not to its base).
TEST(Expression, UnaryMinusAndPower) {
  EXPECT_EQ(Eval("-2^2", 0), -4);
  EXPECT_EQ(Eval("(-2)^2", 0), 4);
  EXPECT_EQ(Eval("2^-1", 0), 0.5);
}

TEST(Expression, EverythingElseFailsToCompile) {
  for (const char* e : {"Epochs * 2", "Epoch +", "sin(Epoch)", "pi", "_pi", "e", "Epoch > 1", "Epoch == 1", "1 ? 2 : 3",
                        "Epoch = 3", "Epoch && 1", "2 3", "(1", "", "abs(-1)", "Batch", "1 % 2", "3m", "1,2"}) {
    LogCapture log;
    // Starts nonzero so that the 0 expected below proves that a failed call writes the result
    // instead of leaving it alone.
    double r = 5;
    Status st = Eval1Var(e, "Epoch", 1, &r);
    EXPECT_FALSE(st.ok()) << e;
    EXPECT_EQ(r, 0) << e;
    EXPECT_TRUE(log.Contains("ОШИБКА!!!")) << e;
  }
  LogCapture log;
  double r;
  EXPECT_FALSE(Eval1Var("Epoch +", "Epoch", 1, &r).ok());
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Компиляции  "));
}

// A quoted string gets a different error from a syntax fault: the refusal concerns the type of the
// result. The output is still set to 0, which the starting value of 1 makes visible.
TEST(Expression, TextResultIsRefused) {
  LogCapture log;
  double r = 1;
  Status st = Eval1Var("\"abc\"", "Epoch", 1, &r);
  EXPECT_EQ(st.message(), "Unexpected result type");
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(log.Contains("ОШИБКА!!! Неожиданный тип результата: "));
}

// Each thread passes a different value at the same i, so a variable shared between calls would
// show up as a wrong result: at i = 5, thread 0 expects 11 and thread 3 expects 17. Failures are
// counted per thread and read only after the joins, so the vector needs no lock.
TEST(Expression, ConcurrentCalls) {
  std::vector<std::thread> ts;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&bad, t] {
      for (int i = 0; i < 300; ++i) {
        double r = 0;
        if (!Eval1Var("Batch * 2 + 1", "Batch", i + t, &r).ok() || r != (i + t) * 2 + 1) ++bad[t];
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// The starting size 7 is a marker: no case in the table below wants it, so a size that was not
// replaced is easy to tell from a computed one.
NN_MLP_Struct WithBatch(const std::string& e) {
  NN_MLP_Struct M = NewMLP({2, 2}, "Tanh", "Tanh", "Adam", 0.0002);
  M.BatchExpression = e;
  M.BatchExpressionOn = true;
  M.BatchSize = 7;
  return M;
}

TEST(Schedule, BatchExpression) {
  struct Case {
    const char* expr;
    double epoch;
    int64_t want;
  };
  // Results round to the nearest integer with halves going up: 2.4 * 2 = 4.8 gives 5, 2.5 gives 3
  // and 2 / 4 = 0.5 gives 1. Negative, infinite and NaN values become 0, and so does anything
  // beyond int64_t: 2^62 still fits, 2^63 does not.
  const Case cases[] = {{"Epoch * 2", 2.4, 5}, {"2.5", 0, 3},       {"0 - 2.5", 0, 0}, {"0 - 1", 0, 0},
                        {"Epoch / 4", 2, 1},   {"1e30", 0, 0},      {"0/0", 0, 0},     {"1/0", 0, 0},
                        {"-0.4", 0, 0},        {"Epoch + 0.5", 3, 4}, {"2^62", 0, int64_t{1} << 62}, {"2^63", 0, 0}};
  for (const Case& c : cases) {
    NN_MLP_Struct M = WithBatch(c.expr);
    EXPECT_EQ(M.SetBatchExpression(c.epoch), c.want) << c.expr;
    EXPECT_EQ(M.BatchSize, c.want) << c.expr;
  }
  // Batch size 0 from "0 - 1": the network then updates after every lesson.
  NN_MLP_Struct M = WithBatch("0 - 1");
  M.SetBatchExpression(1);
  std::vector<double> o;
  ASSERT_TRUE(M.Train(std::vector<double>{0.1, 0.2}, std::vector<double>{0.3}, &o).ok());
  EXPECT_EQ(M.CounterWeightChanges, 2);
}

TEST(Schedule, BatchExpressionOffOrFailing) {
  NN_MLP_Struct M = WithBatch("Epoch +");
  M.BatchExpressionOn = false;
  EXPECT_EQ(M.SetBatchExpression(3), 7);
  M.BatchExpressionOn = true;
  LogCapture log;
  // On a compile error the return value and the stored size differ: 0 comes back while BatchSize
  // stays 7. A computed value that is out of range is instead stored as 0, as the table above
  // shows.
  EXPECT_EQ(M.SetBatchExpression(3), 0);
  EXPECT_EQ(M.BatchSize, 7) << "kept on an error";
  EXPECT_TRUE(log.Contains("ОШИБКА!!!  Компиляции  "));
  int errors = 0;
  for (const auto& l : log.Lines()) errors += l.find("ОШИБКА!!!") != std::string::npos;
  EXPECT_EQ(errors, 2) << "logged by the evaluator and by the schedule";
}

// The starting Adam rate 0.0002 is what the tests below look for when an expression is refused,
// fails or is switched off.
NN_MLP_Struct WithRate(const std::string& e) {
  NN_MLP_Struct M = NewMLP({2, 2}, "Tanh", "Tanh", "Adam", 0.0002);
  M.RateExpression = e;
  M.RateExpressionOn = true;
  return M;
}

TEST(Schedule, RateExpression) {
  NN_MLP_Struct M = WithRate("0.001 * Batch");
  M.SetRateExpression(0);  // evaluated with Batch = 1
  EXPECT_EQ(M.RateAdam, 0.001);
  M.SetRateExpression(4);
  EXPECT_EQ(M.RateAdam, 0.001 * 4);
  EXPECT_EQ(M.RateSGD, 0.001) << "only the current optimiser's rate";
  // The rate 0.5 set here differs from the expected 0.001, so that value can only come from the
  // expression. A batch of -3 is evaluated as 1, like 0 above, giving 0.001 * 1.
  M.SetOptimization("SGD", 0.5);
  M.SetRateExpression(-3);
  EXPECT_EQ(M.RateSGD, 0.001);

  // These all compile but give 0, -1, infinity, NaN and -2 for a batch of 2. A rate has to be
  // finite and above zero, otherwise the old one stays in force.
  for (const char* refused : {"0", "0 - 1", "1/0", "0/0", "-Batch"}) {
    NN_MLP_Struct N = WithRate(refused);
    LogCapture log;
    N.SetRateExpression(2);
    EXPECT_EQ(N.RateAdam, 0.0002) << refused;
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Некорректный Rate ")) << refused;
  }
  {
    NN_MLP_Struct N = WithRate("0");
    LogCapture log;
    N.SetRateExpression(2);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Некорректный Rate 0"));
  }
  {
    // The rate schedule defines only Batch, so the batch schedule's variable Epoch is an unknown
    // name here and fails to compile.
    NN_MLP_Struct N = WithRate("Epoch");
    LogCapture log;
    N.SetRateExpression(2);
    EXPECT_EQ(N.RateAdam, 0.0002);
    EXPECT_TRUE(log.Contains("ОШИБКА!!!  Компиляции  "));
  }
  NN_MLP_Struct Off = WithRate("1");
  Off.RateExpressionOn = false;
  Off.SetRateExpression(2);
  EXPECT_EQ(Off.RateAdam, 0.0002);
}

TEST(Schedule, Checks) {
  NN_MLP_Struct M = WithBatch("Epoch +");
  // Set by hand so that the false expected after the check must have been written by the check.
  M.BatchExpressionValid = true;
  {
    LogCapture log;
    M.CheckBatchExpression();
    EXPECT_FALSE(M.BatchExpressionValid);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Expression=Epoch + Epoch=0 err="));
  }
  M.BatchExpression = "0 - Epoch";  // a result refused later still passes the check
  M.CheckBatchExpression();
  EXPECT_TRUE(M.BatchExpressionValid);
  M.BatchExpressionOn = false;
  M.BatchExpression = "(";
  M.CheckBatchExpression();
  EXPECT_TRUE(M.BatchExpressionValid) << "off: flag kept";

  NN_MLP_Struct R = WithRate("Batch * x");
  {
    LogCapture log;
    R.CheckRateExpression();
    EXPECT_FALSE(R.RateExpressionValid);
    EXPECT_TRUE(log.Contains("ОШИБКА!!! Expression=Batch * x Batch=1 err="));
  }
  // SetRateExpression would refuse a rate of 0, but the check only asks whether the expression
  // evaluates without an error at Batch = 1.
  R.RateExpression = "0";
  R.CheckRateExpression();
  EXPECT_TRUE(R.RateExpressionValid);
  R.RateExpression = "1 / (Batch - 1)";  // infinite at Batch = 1, but no error
  R.CheckRateExpression();
  EXPECT_TRUE(R.RateExpressionValid);
}

}  // namespace

}  // namespace zentrova
