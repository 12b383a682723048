// Record field accessors of the schema descriptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sonmira/support/struct_reader.h"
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

// The cases below address this table by position, so entry order matters: index 4 is s32, whose id
// is 5.
constexpr FieldDescription kWidthFields[] = {
    SM_SCALAR(Widths, s8, 1, kWireInt8, SM_OPTIONAL),
    SM_SCALAR(Widths, u8, 2, kWireUint8, SM_OPTIONAL),
    SM_SCALAR(Widths, s16, 3, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(Widths, u16, 4, kWireUint16, SM_OPTIONAL),
    SM_SCALAR(Widths, s32, 5, kWireInt32, SM_OPTIONAL),
    SM_SCALAR(Widths, u32, 6, kWireUint32, SM_OPTIONAL),
    SM_SCALAR(Widths, s64, 7, kWireInt64, SM_OPTIONAL),
};

// Every width reads back its extremes with its own signedness (a negative
// int32 once came back as its unsigned twin).
TEST(StructField, IntegerAccessorsKeepSignAtEveryWidth) {
  // Signed widths are tried at both signs, since a wrong extension only shows when the top bit is
  // set: -128 in an int8 has the same bits as 128 in a uint8.
  const struct {
    int index;
    int64_t value;
  } cases[] = {
      {0, -128}, {0, 127}, {1, 255}, {2, -32768}, {2, 32767}, {3, 65535},
      {4, std::numeric_limits<int32_t>::min()}, {4, -1}, {4, std::numeric_limits<int32_t>::max()},
      {5, std::numeric_limits<uint32_t>::max()}, {6, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    const FieldDescription* f = &kWidthFields[c.index];
    SCOPED_TRACE(::testing::Message() << f->name << " = " << c.value);
    // A fresh zeroed record per case keeps an earlier value from satisfying the check.
    Widths record{};
    struct_field_set_int(&record, f, c.value);
    EXPECT_EQ(struct_field_get_int(&record, f), c.value);
    // The comparison in double is exact even for the int64 minimum, because -2^63 is a power of
    // two.
    EXPECT_EQ(struct_field_get_number(&record, f), static_cast<double>(c.value));
  }
}

}  // namespace
}  // namespace sonmira
