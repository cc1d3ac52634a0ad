#pragma once
// The process-wide pseudo-random source behind weight initialisation. Safe for concurrent use;
// seeded unpredictably at first use.

#include <cstdint>

namespace zentrova {

// A uniform draw from [0, 1) with 53 random bits.
double RandomUniform();

// Test hook: makes the sequence reproducible from seed.
void RandomSeed(uint64_t seed);

}  // namespace zentrova
