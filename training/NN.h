#pragma once
// The NN set record, as far as the network core needs it today: the fields that decide the
// network's sizes. The full record (ranges, normalisation, triggers, convergence, ...) takes
// this place with the same names.

#include <cstdint>
#include <vector>

#include "app/Status.h"
#include "nn/NN_Join.h"

// One output group of an NN set.
struct OutputStruct {
  bool Prediction = false;  // also the price and time of the next buy and sell signal
};

struct NNSetStruct {
  int64_t In_Points = 0;   // extremum points of one input block = time steps
  bool In_Volume = false;  // each point also carries a volume value
  bool In_Time = false;    // each point also carries a time value
  NNStruct NN;
  std::vector<OutputStruct> Output;

  // NIn for NN.In_Type, NOut, the flat input length and NOut again; see NNSetSizes.
  Status Calc_NInNOut(int64_t* nIn, int64_t* nOut, int64_t* nInFixed, int64_t* nOut2) const {
    return NNSetSizes(*this, nIn, nOut, nInFixed, nOut2);
  }
};

#if __has_include("app/Record.h")
#include "app/Record.h"
ZENTROVA_RECORD(OutputStruct, Prediction);
ZENTROVA_RECORD(NNSetStruct, In_Points, In_Volume, In_Time, NN, Output);
#endif
