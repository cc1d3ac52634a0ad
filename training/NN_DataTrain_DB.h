#pragma once
// Training rows: the conversion of values to stored 16-bit integers, the text forms of the
// settings text whose digest names a row store, and the worker count of the jobs that generate
// rows and train. The row operations themselves are methods of NNSetStruct (training/NN.h).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/Log.h"  // TextV, the text form of the settings text
#include "training/NN_Tools.h"

namespace zentrova {

class ClockSource;

// Every value through ConvertF64toI16 (training/NN_Tools.h); an empty list gives an empty list.
std::vector<int16_t> ConvertF64toI16(std::span<const double> values);

// The processors this process may run on (its affinity mask), at least 1.
int64_t AllowedProcessors();

// Gap searches in flight at once when rows or input statistics are made: search k starts from
// the state searches 0 .. k − 8 left, so that the rows are the same on every machine. A lag of
// 16 or more lets the deviation's feedback swing; 8 follows one pass closely.
inline constexpr int kGapSearchWindow = 8;

// Worker tasks of every job that generates rows, computes statistics or trains:
// max(1, AllowedProcessors() − 2) unless set. Process-wide; tests and benchmarks set it, n <= 0
// restores the default.
int64_t TrainingWorkers();
void SetTrainingWorkers(int64_t n);

// The clock of a training run's timings and time auto-saves: the real one unless set. Tests
// set their own; nullptr restores the real clock.
ClockSource& TrainingClock();
void SetTrainingClock(ClockSource* clock);

}  // namespace zentrova
