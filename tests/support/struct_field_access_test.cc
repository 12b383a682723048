/*
 * Reads integer record fields through their schema descriptions, with all bits set in each field.
 * The same bits must come back as -1 from a signed field and as the maximum from an unsigned one,
 * both as an integer and as a double.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "sonmira/support/struct_schema.h"

namespace sonmira {
namespace {

struct Widths {
  int8_t s8;
  uint8_t u8;
  int16_t s16;
  uint16_t u16;
  int32_t s32;
  uint32_t u32;
  int64_t s64;
};

constexpr FieldDescription kWidthsFields[] = {
    SM_SCALAR(Widths, s8, 1, kWireInt8, SM_OPTIONAL),
    SM_SCALAR(Widths, u8, 2, kWireUint8, SM_OPTIONAL),
    SM_SCALAR(Widths, s16, 3, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(Widths, u16, 4, kWireUint16, SM_OPTIONAL),
    SM_SCALAR(Widths, s32, 5, kWireInt32, SM_OPTIONAL),
    SM_SCALAR(Widths, u32, 6, kWireUint32, SM_OPTIONAL),
    SM_SCALAR(Widths, s64, 7, kWireInt64, SM_OPTIONAL),
};

TEST(StructFieldAccess, IntegersKeepTheirSignAtEveryWidth) {
  const Widths all_ones{-1, 0xFF, -1, 0xFFFF, -1, 0xFFFFFFFFu, -1};
  // Parallel to kWidthsFields: 0xFFFF is -1 at index 2 (int16) but 65535 at index 3 (uint16).
  const int64_t expected[] = {-1, 0xFF, -1, 0xFFFF, -1, 0xFFFFFFFFll, -1};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(kWidthsFields[i].name);
    EXPECT_EQ(struct_field_get_int(&all_ones, &kWidthsFields[i]), expected[i]);
    EXPECT_EQ(struct_field_get_number(&all_ones, &kWidthsFields[i]),
              static_cast<double>(expected[i]));
  }
}

}  // namespace
}  // namespace sonmira
