#pragma once
// Internal to this folder.
// The workers of one generation of gap searches. Searches run in a fixed window: search k
// starts from the state that searches 0 .. k − lag left (the starting state for k < lag), at
// most lag are in flight, and each search's increment, computed from the state it started from,
// is applied in candle order. So the searches' results and the state they reach are the same
// whatever the number of workers and however they are timed. A worker that has no search to
// start is lent to the searches in flight: each curve shape's run of a gap search depends on the
// window and the starting state alone, so the runs of one search can go to several threads and
// be merged in shape order into exactly the result a single thread gives. Safe to share between
// the workers of one generation.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "app/Mutex.h"
#include "training/NN.h"

namespace zentrova {

class NNGapHelpers {
 public:
  // Helpers alone, no searches of their own to hand out.
  NNGapHelpers() = default;
  // A window over searches 0 .. searches − 1 from start (a state never set starts at 2.0, 0.5).
  // candles: where every search's window lies, if known; the searches then read one copy of
  // their lows and highs, which neighbouring windows share, instead of each copying its own.
  NNGapHelpers(int64_t searches, int lag, NNGapState start, std::span<const BDPriceStruct> candles = {});

  // A worker's loop: search(k, own) for every search it is handed, own holding the state the
  // search starts from, which the search adapts; between searches the worker helps others. Returns
  // when every search has ended or on Close.
  void Work(const std::function<void(int64_t k, NNGapState* own)>& search);

  // The state the searches applied so far reached, and their number (a prefix in candle order).
  NNGapState Reached(int64_t* applied) const;

  // The lows and highs of window from the shared copy: false when it does not lie in the candles
  // given.
  bool Series(std::span<const BDPriceStruct> window, const double** low, const double** high) const;

  // Whether a helper is waiting for work now.
  bool Idle() const { return idle_.load(std::memory_order_relaxed) > 0; }

  // Calls run(j) once for every j < count, on this thread and on any helpers that come to it;
  // returns when every call has returned. Any number of threads may run at once.
  void Run(int count, const std::function<void(int)>& run);

  // Takes part in the runs of others until Close; a worker with nothing left of its own calls it.
  void Serve();

  // Serve returns once the runs it may still take part in are handed out.
  void Close();

 private:
  struct Job {
    const std::function<void(int)>* run;
    int count, next, pending;
  };
  // A search and, once it ended, its result; a state S_j reached after j searches. Slot j
  // holds both kinds for j: the window keeps fewer than lag of each alive at once.
  struct Result {
    NNGapState state;  // S_j
    NNGapState from;   // the state search j started from
    bool ended = false, adapted = false;
    double gap = 0;
  };
  // The next call of the job at the front; the job leaves the queue with its last call.
  int TakeLocked(Job* job) REQUIRES(mu_);
  // Runs the next call of the job at the front, with mu_ released meanwhile.
  void HelpLocked() REQUIRES(mu_);
  // The next search and its starting state, serving shape runs while none may start; -1 when
  // none is left or on Close.
  int64_t NextSearch(NNGapState* from);
  void EndSearch(int64_t k, const NNGapState& own);
  bool SearchReadyLocked() const REQUIRES(mu_);
  size_t Slot(int64_t j) const REQUIRES(mu_) { return static_cast<size_t>(j) % ring_.size(); }

  // Also guards every queued job's next and pending (an annotation on Job would name the
  // job's own member).
  mutable Mutex mu_;
  std::condition_variable_any work_, over_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<int> idle_{0};
  // Set on construction, read-only after.
  const BDPriceStruct* first_ = nullptr;
  std::vector<double> low_, high_;
  const int64_t searches_ = 0;
  const int lag_ = 1;
  int64_t next_ GUARDED_BY(mu_) = 0;     // searches handed out
  int64_t applied_ GUARDED_BY(mu_) = 0;  // searches whose increments are applied
  NNGapState reached_ GUARDED_BY(mu_);
  std::vector<Result> ring_ GUARDED_BY(mu_) = std::vector<Result>(1);
};

}  // namespace zentrova
