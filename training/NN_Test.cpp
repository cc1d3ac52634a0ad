// The test of a trained set: outputs, signals, simulated trading and targets of one range.

#include "training/NN_Test.h"

#include <algorithm>

#include "app/Log.h"
#include "app/Process.h"
#include "training/NN.h"
#include "training/NN_Trigger.h"

namespace zentrova {

namespace {

const char kTestNoRows[] = "NN set Test range gives no row";

// Status is cleared on every way out, so that a copy handed on never claims a running test.
struct TestStatus {
  NNSetStruct& set;
  explicit TestStatus(NNSetStruct& s) : set(s) { set.Status = "Test"; }
  ~TestStatus() { set.Status.clear(); }
};

}  // namespace

Status TestingTrainedNN(const std::string& name, const std::string& symbol, const std::vector<BDPriceStruct>& candles,
                        int64_t first, int64_t last, TestingResultStruct* result) {
  *result = TestingResultStruct();
  const std::string job = "TestingNN" + name;
  ProcessStart(job);
  NNSetStruct set;
  Status st = LoadNN(name, &set);
  if (!st.ok()) {
    // An empty set would test a network that does not exist.
    LOG("ОШИБКА!!! {}", st.message());
    return st;
  }
  // Refused before any search: no row could be made.
  st = set.InputCurvesReady();
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return st.Logged();
  }
  TestStatus status(set);
  set.Info.emplace();
  set.InfoSend("TestingProgress", "", 0);

  st = set.GetOutNN(candles, symbol, first, last, job, &result->Outputs, &result->OutputsValid);
  set.InfoSend("TestingProgress", "", 25);
  if (ProcessCancelCheck(job)) return Status::Cancelled("Cancel");
  // Without a row there is nothing to decode or replay: a test of nothing is not a result.
  if (st.ok() && std::find(result->OutputsValid.begin(), result->OutputsValid.end(), true) == result->OutputsValid.end()) {
    LOG("ОШИБКА!!! {}", kTestNoRows);
    *result = TestingResultStruct();
    return Status::Error(kTestNoRows).Logged();
  }
  // A network error has been logged where it happened; the test goes on with what was computed.

  std::vector<double> buy, sell;
  std::vector<std::vector<OutStruct>> records;
  st = set.OutDecodeS(result->Outputs, result->OutputsValid, candles, &buy, &sell, &records);
  if (st.ok() && (buy.size() < candles.size() || sell.size() < candles.size()))
    st = Status::InvalidArgument("Invalid data");
  if (!st.ok()) {
    LOG("ОШИБКА!!! {}", st.message());
    return st;
  }
  set.InfoSend("TestingProgress", "", 50);

  LOG("   TriggerBuy = {:f} TriggerSale = {:f}", set.TriggerBuy, set.TriggerSale);
  // The triggers are read on the fixed scale −100 … 100, whatever the set's output range.
  const double buyThreshold = (set.TriggerBuy + 100) / 100 - 1;
  const double saleThreshold = set.TriggerSale / 100;
  StatisticOutStruct stat =
      StatisticOut(candles, buy, sell, buyThreshold, saleThreshold, -1, 1, true, result->OutputsValid);
  set.InfoSend("TestingProgress", "", 100);
  set.InfoSend("TestingIncome", "", stat.IncomeOrder_Sum);
  set.InfoSend("TestingNOrder", "", stat.IncomeOrder_N);
  result->OrderType = std::move(stat.OrderType);
  result->OrderPrice = std::move(stat.OrderPrice);

  // The targets of the tested candles only: those of the whole history would take more memory
  // than the test itself, and the page draws the tested range.
  st = set.GeneratorRangeTargets(candles, first, last, &result->Targets, &result->TargetsValid);
  if (!st.ok() && !st.logged()) LOG("ОШИБКА!!! {}", st.message());
  set.InfoSend("TestingCompleted", "", 0);
  return Status::OK();
}

}  // namespace zentrova
