/*
 * Supplies repeatable random numbers to tests by running one engine from a single seed. The
 * default constructor picks the seed and delegates to the seeded one. Draws share the engine's
 * state, so adding or reordering calls changes the values that follow.
 */
#include "testing/random.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace sonmira::testing {

namespace {

uint64_t default_seed() {
  // Text that is not a number parses as seed 0.
  if (const char* env = std::getenv("SONMIRA_TEST_SEED")) return std::strtoull(env, nullptr, 10);
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                     : std::string("sonmira");
  // The hash differs between standard libraries, so repeating a run elsewhere needs the printed
  // seed.
  return std::hash<std::string>{}(name);
}

}  // namespace

SeededRandom::SeededRandom() : SeededRandom(default_seed()) {}

SeededRandom::SeededRandom(uint64_t seed)
    : seed_(seed),
      engine_(seed),
      trace_(__FILE__, __LINE__, "random seed " + std::to_string(seed) +
                                     " (rerun with SONMIRA_TEST_SEED=" + std::to_string(seed) +
                                     ")") {}

// Requires low <= high.
int64_t SeededRandom::uniform(int64_t low, int64_t high) {
  return std::uniform_int_distribution<int64_t>(low, high)(engine_);
}

std::vector<int16_t> SeededRandom::int16_values(size_t n, int low, int high) {
  std::vector<int16_t> out(n);
  std::uniform_int_distribution<int> dist(low, high);
  for (auto& v : out) v = static_cast<int16_t>(dist(engine_));
  return out;
}

}  // namespace sonmira::testing
