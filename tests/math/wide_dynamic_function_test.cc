/*
 * Tests a table that replaces a function of a 32-bit input with one quadratic per octave, held in
 * 16-bit coefficients. The builder samples a callback, passing it an opaque argument, and the
 * lookup evaluates the table. The tests check the layout, the error of the lookup, the use of
 * caller storage and the refusal of coefficients that do not fit. Tables built without caller
 * storage live in the fixture's arena until the test ends.
 */
#include "sonmira/math/wide_dynamic_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

// The PCAN gain at the defaults (strength 0.95, offset 0.001, gain_bits 21,
// input_bits 0 - 3 + 32 in five bits = 29).
int32_t pcan_like(uint32_t x, const void*) {
  const float e = powf(static_cast<float>(x) / static_cast<float>(1u << 29) + 0.001f, -0.95f) *
                  static_cast<float>(1u << 21);
  return e > 32767.0f ? 32767 : static_cast<int32_t>(e + 0.5f);
}

struct Points {
  int32_t y0, y1, y2;  // values at 2, 3, 4; 32767 above
};

// Shapes only the octave from 2 to 4. The refusal cases set y2 to 32767, so the octaves above are
// flat and cannot be what fails.
int32_t three_points(uint32_t x, const void* arg) {
  const Points* p = static_cast<const Points*>(arg);
  if (x <= 2) return p->y0;
  if (x == 3) return p->y1;
  if (x == 4) return p->y2;
  return 32767;
}

class WideDynamicTable : public ::testing::Test {
 protected:
  ~WideDynamicTable() override { arena_free_all(&arena_); }
  StructArena arena_ = arena_init_heap();
};

TEST_F(WideDynamicTable, LayoutAndExactPoints) {
  int16_t* table = wide_dynamic_table_build(pcan_like, nullptr, nullptr, 0, &arena_);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0], pcan_like(0, nullptr));
  EXPECT_EQ(table[1], pcan_like(1, nullptr));
  for (int i = 0; i <= 30; ++i) {
    // Octave i starts at 2^(i + 1), so i = 0 covers 2 to 4 and i = 30 starts at 2^31.
    const uint32_t x0 = 1u << (i + 1);
    const int32_t y0 = pcan_like(x0, nullptr);
    const int32_t y1 = pcan_like(x0 + x0 / 2, nullptr);
    // The end of the last octave would be 2^32, which wraps to 0, so the largest input stands in
    // for it.
    const int32_t y2 = pcan_like(i == 30 ? UINT32_MAX : 2 * x0, nullptr);
    EXPECT_EQ(table[4 * i + 2], y0) << i;
    // With t running from 0 to 1 over the octave, y0 + a1 t + a2 t^2 passes through y0, y1 and y2
    // at 0, 0.5 and 1. Points 0, 1, 4 give a1 = 0 and a2 = 4.
    EXPECT_EQ(table[4 * i + 3], 4 * y1 - 3 * y0 - y2) << i;
    EXPECT_EQ(table[4 * i + 4], 2 * y2 + 2 * y0 - 4 * y1) << i;
    // The quadratic passes through its octave's start and middle.
    EXPECT_EQ(wide_dynamic_lookup(x0, table), y0) << i;
    EXPECT_NEAR(wide_dynamic_lookup(x0 + x0 / 2, table), y1, 1) << i;
  }
  // Inputs up to 2 are direct entries, as table[2] is also the start value of octave 0.
  for (uint32_t x = 0; x <= 2; ++x) EXPECT_EQ(wide_dynamic_lookup(x, table), table[x]);
}

TEST_F(WideDynamicTable, ApproximatesTheFunction) {
  int16_t* table = wide_dynamic_table_build(pcan_like, nullptr, nullptr, 0, &arena_);
  ASSERT_NE(table, nullptr);
  testing::SeededRandom random;
  for (int i = 0; i < 100000; ++i) {
    const uint32_t x = static_cast<uint32_t>(random.engine()() >> random.uniform(32, 63));
    const double g = pcan_like(x, nullptr);
    ASSERT_NEAR(static_cast<uint16_t>(wide_dynamic_lookup(x, table)), g, 2.0 + 0.02 * g) << x;
  }
}

TEST_F(WideDynamicTable, CallerStorageMustHoldTheTable) {
  int16_t storage[kWideDynamicTableSize + 3] = {};
  // Storage one entry short must fail and not fall back to the arena, which the block count below
  // confirms.
  EXPECT_EQ(wide_dynamic_table_build(pcan_like, nullptr, storage, kWideDynamicTableSize - 1,
                                     &arena_),
            nullptr);
  EXPECT_EQ(wide_dynamic_table_build(pcan_like, nullptr, storage, kWideDynamicTableSize + 3,
                                     &arena_),
            storage);
  EXPECT_EQ(arena_.block_count, 0u);
}

TEST_F(WideDynamicTable, RefusesCoefficientsOutsideInt16WithTheCheckLine) {
  struct Case {
    const char* label;
    Points points;
    const char* line;  // the logged check, after "<file>:<line> "
  };
  // The first a1 is 4 * 32767 - 32767 = 98301 and the second is -3 * 32767 - 32767 = -131068. In
  // the third a1 is -32767, which just fits, so the check on a2 is reached.
  const Case cases[] = {
      {"a1 above", {0, 32767, 32767}, "CHECK_INT_LE(a1, INT16_MAX)\na1=98301\nINT16_MAX=32767\n"},
      {"a1 below", {32767, 0, 32767}, "CHECK_INT_GE(a1, INT16_MIN)\na1=-131068\nINT16_MIN=-32768\n"},
      {"a2 above", {0, 0, 32767}, "CHECK_INT_LE(a2, INT16_MAX)\na2=65534\nINT16_MAX=32767\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    EXPECT_EQ(wide_dynamic_table_build(three_points, &c.points, nullptr, 0, &arena_), nullptr);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the line number open.
    EXPECT_EQ(log.text().rfind("math/wide_dynamic_function_alloc.cc:", 0), 0u) << log.text();
    EXPECT_NE(log.text().find(std::string(" ") + c.line), std::string::npos) << log.text();
  }
}

}  // namespace
}  // namespace sonmira
