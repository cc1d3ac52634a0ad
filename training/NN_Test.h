#pragma once
// The test of a trained NN set over a range it was not trained on: the network runs over the
// range, its decoded signals are replayed with the set's triggers, and income and order count
// go to the set's progress list ("InfoGUI" "Test" + name). Runs in the caller's task on a copy
// of the set loaded afresh; the stored set is never changed.

#include <cstdint>
#include <string>
#include <vector>

#include "app/Status.h"
#include "storage/BDPrice.h"

namespace zentrova {

// What the page draws of a test: one element per candle of the history each.
struct TestingResultStruct {
  std::vector<double> OrderType;   // the simulation's order signals, 0 for none
  std::vector<double> OrderPrice;  // their prices, 0 for none
  std::vector<std::vector<double>> Outputs;  // network outputs, empty where there is none
  std::vector<bool> OutputsValid;
  std::vector<std::vector<double>> Targets;
  std::vector<bool> TargetsValid;
};

// Tests the stored set name over candles[first .. last] of symbol (candles: the symbol's whole
// history, oldest first). Errors: the set's load error, or input curves that need fitting
// (InputCurvesReady), before any search (nothing is run); "NN set Test range gives no row" when
// no candle of the range has an input row (nothing is decoded, the result is empty); a decoding error or
// signals that do not cover the history (the simulation is not run, the outputs are kept);
// kCancelled when "TestingNN" + name was stopped during the outputs (only the outputs and
// their flags are filled). A failure of the targets is logged and the partial targets kept.
Status TestingTrainedNN(const std::string& name, const std::string& symbol, const std::vector<BDPriceStruct>& candles,
                        int64_t first, int64_t last, TestingResultStruct* result);

}  // namespace zentrova
