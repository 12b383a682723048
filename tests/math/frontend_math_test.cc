/*
 * Checks the integer square roots and the table-based logarithm against slower computations of the
 * same values. Two reference roots work in different ways: one follows the bit-by-bit method, the
 * other corrects a floating-point guess. The tests sweep small inputs, the top of the range,
 * rounding boundaries and random values, and the logarithm is compared with the standard
 * library's.
 */
#include "sonmira/math/frontend_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "testing/random.h"

namespace sonmira {
namespace {

// floor(sqrt(x)), rounded up when the remainder exceeds the root, capped.
uint64_t rounded_sqrt(uint64_t x, uint64_t max) {
  // The floating-point root is only a first guess, and the two loops move it to the exact floor.
  // 128 bits are needed because (r + 1)^2 reaches 2^64 when r is 4294967295.
  unsigned __int128 r = static_cast<uint64_t>(sqrtl(static_cast<long double>(x)));
  while (r * r > x) --r;
  while ((r + 1) * (r + 1) <= x) ++r;
  // A remainder above r means x lies past (r + 0.5)^2 = r^2 + r + 0.25. For 6 the root 2 leaves 2
  // and stays; for 7 it leaves 3 and becomes 3.
  if (x - r * r > r && r < max) ++r;
  return static_cast<uint64_t>(r);
}

// The bit-by-bit method the library's roots are defined by, transcribed.
uint64_t bitwise_sqrt(uint64_t x, int width) {
  // The leading-zero builtins are undefined for 0.
  if (x == 0) return 0;
  // Setting the low bit makes the count odd, so the shift is even and bit starts as the largest
  // power of four not above x. For 7 and 8 in 32 bits the count becomes 29 and bit is 4.
  const int z = (width == 32 ? __builtin_clz(static_cast<uint32_t>(x)) : __builtin_clzll(x)) | 1;
  uint64_t bit = uint64_t{1} << (width - 1 - z);
  uint64_t res = 0;
  for (int iterations = (width - 1 - z) / 2 + 1; iterations > 0; --iterations) {
    // x shrinks to the remainder while res grows into the root. From 7: bit 4 leaves x = 3 and res
    // = 4, then bit 1 fails against 5 and halves res to 2. The final rounding sees 3 > 2 and
    // returns 3.
    if (x >= res + bit) {
      x -= res + bit;
      res = (res >> 1) + bit;
    } else {
      res >>= 1;
    }
    bit >>= 2;
  }
  const uint64_t max = width == 32 ? 65535 : 4294967295u;
  if (x > res && res != max) ++res;
  return res;
}

TEST(FrontendSqrt, EqualsTheBitByBitMethod) {
  testing::SeededRandom random;
  for (uint32_t x = 0; x < (1u << 20); ++x) {
    ASSERT_EQ(frontend_sqrt32(x), bitwise_sqrt(x, 32)) << x;
  }
  for (int i = 0; i < 300000; ++i) {
    const uint32_t x32 = static_cast<uint32_t>(random.engine()());
    ASSERT_EQ(frontend_sqrt32(x32), bitwise_sqrt(x32, 32)) << x32;
    // Setting bit 32 keeps x64 at 2^32 or more, because just below that frontend_sqrt64 caps at
    // 65535 while the 64-bit reference would give 65536.
    const uint64_t x64 = (random.engine()() >> random.uniform(0, 31)) | (uint64_t{1} << 32);
    ASSERT_EQ(frontend_sqrt64(x64), bitwise_sqrt(x64, 64)) << x64;
  }
  // Ends when x wraps to 0, after UINT64_MAX itself has been tested.
  for (uint64_t x = UINT64_MAX - 100000; x != 0; ++x) {
    ASSERT_EQ(frontend_sqrt64(x), bitwise_sqrt(x, 64)) << x;
  }
}

TEST(FrontendSqrt, KnownValues) {
  struct Case {
    uint64_t x;
    uint32_t root;
  };
  const Case k32[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {6, 2}, {7, 3}, {4294967295u, 65535}};
  for (const Case& c : k32) {
    EXPECT_EQ(frontend_sqrt32(static_cast<uint32_t>(c.x)), c.root) << c.x;
    EXPECT_EQ(frontend_sqrt64(c.x), c.root) << c.x;
  }
  EXPECT_EQ(frontend_sqrt64(uint64_t{1} << 32), 65536u);
  EXPECT_EQ(frontend_sqrt64(UINT64_MAX), 4294967295u);
  // 65535.5^2 = 4294901760.25: above it the root rounds to 65536, which the
  // 16-bit result (and frontend_sqrt64 below 2^32) caps at 65535.
  EXPECT_EQ(frontend_sqrt32(4294901761u), 65535u);
  EXPECT_EQ(frontend_sqrt64(4294901761u), 65535u);
}

// Around every square and every half-way point the rounding must flip exactly.
TEST(FrontendSqrt, MatchesRoundedRootAtBoundariesAndRandomly) {
  testing::SeededRandom random;
  for (uint64_t r = 1; r < 70000; r += (r < 3000 ? 1 : 97)) {
    // For r = 3 these are 8, 9, 12 and 13, with rounded roots 3, 3, 3 and 4.
    for (uint64_t x : {r * r - 1, r * r, r * r + r, r * r + r + 1}) {
      if (x < (uint64_t{1} << 32)) {
        ASSERT_EQ(frontend_sqrt32(static_cast<uint32_t>(x)), rounded_sqrt(x, 65535)) << x;
      }
      ASSERT_EQ(frontend_sqrt64(x), rounded_sqrt(x, x < (uint64_t{1} << 32) ? 65535 : 4294967295u))
          << x;
    }
  }
  for (int i = 0; i < 200000; ++i) {
    const uint32_t x32 = static_cast<uint32_t>(random.engine()());
    ASSERT_EQ(frontend_sqrt32(x32), rounded_sqrt(x32, 65535)) << x32;
    const uint64_t x64 = random.engine()() >> random.uniform(0, 31);
    ASSERT_EQ(frontend_sqrt64(x64), rounded_sqrt(x64, x64 < (uint64_t{1} << 32) ? 65535 : 4294967295u))
        << x64;
  }
  for (uint64_t r = 4294967000u; r <= 4294967295u; ++r) {
    ASSERT_EQ(frontend_sqrt64(r * r), r);
    ASSERT_EQ(frontend_sqrt64(r * r + r), r);
    // At the largest r the next root would be 2^32, which does not fit 32 bits.
    if (r < 4294967295u) {
      ASSERT_EQ(frontend_sqrt64(r * r + r + 1), r + 1);
    }
  }
}

TEST(FrontendLog, TableIsTheRoundedCorrection) {
  for (int i = 0; i < kFrontendLogTableSize; ++i) {
    // An entry is the gap between log2(1 + f) and the straight line f, in Q16. At i = 1 it is
    // about 223.8, stored as 224.
    const double v = 65536.0 * (std::log2(1.0 + i / 128.0) - i / 128.0);
    EXPECT_EQ(kFrontendLogTable[i], static_cast<uint16_t>(std::floor(v + 0.5))) << i;
  }
  EXPECT_EQ(kFrontendLogTable[1], 224);
  EXPECT_EQ(kFrontendLogTable[2], 442);
  EXPECT_EQ(kFrontendLogTable[3], 654);
  EXPECT_EQ(kFrontendLogTable[126], 282);
}

// Values worked out by hand from the segment formula (x, scale → result).
TEST(FrontendLog, KnownValues) {
  struct Case {
    uint32_t x, scale, expected;
  };
  // For 100 the Q16 logarithm is 301804; scaling by 65536 in 32 bits drops four times 65536 and
  // leaves 39660.
  const Case cases[] = {
      {1, 65536, 0},
      {1, 64, 0},
      {2, 65536, 45426},          // ln 2 in Q16
      {3, 1024, 1125},            // segment 64, no in-segment correction
      {1000, 64, 442},
      {123456789, 64, 1192},
      {4294967295u, 64, 1420},
      {65535, 4096, 45432},       // the coarse in-segment term: ln(65535) * 4096 = 45426.03
      {100, 65536, 39660},        // the final 32-bit product wraps
  };
  for (const Case& c : cases) EXPECT_EQ(frontend_log(c.x, c.scale), c.expected) << c.x;
}

TEST(FrontendLog, CloseToNaturalLog) {
  testing::SeededRandom random;
  for (int i = 0; i < 100000; ++i) {
    const uint32_t x = static_cast<uint32_t>(random.engine()() >> random.uniform(32, 62));
    // The logarithm of 0 is infinite, and 1 is checked exactly above.
    if (x < 2) continue;
    const double expected = std::log(static_cast<double>(x)) * 64.0;
    ASSERT_NEAR(static_cast<double>(frontend_log(x, 64)), expected, 1.0) << x;
  }
}

}  // namespace
}  // namespace sonmira
