/*
 * Encodes a float field from doubles that no integer type can carry and compares the resulting bit
 * patterns. Bits are compared instead of values because a NaN is unequal even to itself.
 */
#include "testing/struct_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/struct_format_testing.h"

namespace sonmira {
namespace {

// Float fields take any float value, including those no integer holds.
TEST(StructEncoder, FloatFieldsKeepNonFiniteAndHugeValues) {
  const struct {
    const char* label;
    double value;
    uint32_t bits;
  } cases[] = {
      {"nan", std::nan(""), 0x7fc00000u},
      {"infinity", std::numeric_limits<double>::infinity(), 0x7f800000u},
      {"minus infinity", -std::numeric_limits<double>::infinity(), 0xff800000u},
      {"beyond int64", 1e30, 0x7149f2cau},
  };
  for (const auto& c : cases) {
    StructEncoder inner(testing::kInnerConfigDescription);
    inner.set("threshold", c.value);
    const std::vector<uint8_t> bytes = inner.encode();
    // One entry-count byte, one id byte and four float bytes; the unset `window` is not emitted.
    // The float therefore starts at offset 2, which memcpy reads without needing alignment.
    ASSERT_EQ(bytes.size(), 6u) << c.label;
    uint32_t bits;
    memcpy(&bits, bytes.data() + 2, 4);
    EXPECT_EQ(bits, c.bits) << c.label;
  }
}

}  // namespace
}  // namespace sonmira
