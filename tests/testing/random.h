// Seeded random input for tests. The seed comes from SONMIRA_TEST_SEED when
// set, else from the test's name, and is attached to every failure message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace sonmira::testing {

class SeededRandom {
 public:
  SeededRandom();
  explicit SeededRandom(uint64_t seed);

  uint64_t seed() const { return seed_; }
  std::mt19937_64& engine() { return engine_; }

  // A uniform integer in [low, high].
  int64_t uniform(int64_t low, int64_t high);
  // `n` uniform int16 values in [low, high].
  std::vector<int16_t> int16_values(size_t n, int low = -32768, int high = 32767);

 private:
  uint64_t seed_;
  std::mt19937_64 engine_;
  ::testing::ScopedTrace trace_;
};

}  // namespace sonmira::testing
