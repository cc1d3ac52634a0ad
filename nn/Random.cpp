/*
 * A single 64-bit Mersenne Twister is built on the first call; draws and reseeding take turns on
 * its mutex.
 */
#include "nn/Random.h"

#include <chrono>
#include <random>

#include "app/Mutex.h"

namespace zentrova {

namespace {

struct RandomSource {
  Mutex mu;
  std::mt19937_64 gen GUARDED_BY(mu);
  RandomSource() {
    std::random_device rd;
    const uint64_t t = static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    // seed_seq keeps 32 bits per value, so the clock count goes in as two halves.
    std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(t), static_cast<unsigned>(t >> 32)};
    gen.seed(seq);
  }
};

RandomSource& Source() {
  static RandomSource* s = new RandomSource();  // never destroyed: tasks may draw while the process ends
  return *s;
}

}  // namespace

double RandomUniform() {
  RandomSource& s = Source();
  uint64_t x;
  {
    MutexLock lock(s.mu);
    x = s.gen();
  }
  // 53 bits fit a double exactly, so the largest result is 1 - 2^-53, never 1.
  return static_cast<double>(x >> 11) * 0x1p-53;
}

void RandomSeed(uint64_t seed) {
  RandomSource& s = Source();
  MutexLock lock(s.mu);
  s.gen.seed(seed);
}

}  // namespace zentrova
