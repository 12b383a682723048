#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sonmira/support/arena.h"
#include "sonmira/support/struct_reader.h"
#include "sonmira/support/struct_schema.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

// A count and a width that an in-place array depends on.
struct DependentBlob {
  uint32_t size;
  int8_t width;
  const uint8_t* data;
};

inline constexpr FieldDescription kDependentBlobFields[] = {
    SM_SCALAR(DependentBlob, size, 254, kWireUint32, SM_REQUIRED),
    SM_SCALAR(DependentBlob, width, 2, kWireInt8, SM_REQUIRED),
    SM_BLOB_FIELD_WIDTH_FROM(DependentBlob, data, 1, 254, 2, 1, 1, SM_REQUIRED),
};
inline constexpr StructDescription kDependentBlobDescription =
    SM_STRUCT(DependentBlob, kDependentBlobFields);

DependentBlob* read(const std::vector<uint8_t>& bytes, StructArena* arena) {
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  return struct_read_as<DependentBlob>(kDependentBlobDescription, &reader, nullptr, &ok, arena);
}

// After an in-place array is read, its count or element width appearing again
// would leave a record that claims more bytes than the array took, so every
// user of the count would read past it. Such input is refused.
TEST(StructReaderDependencies, CountOrWidthAfterTheArrayIsRefused) {
  StructArena arena = arena_init_heap();
  // size 2, width 1, data (2 bytes), then size 200000 again.
  const std::vector<uint8_t> recount = {4,   254, 2, 0, 0, 0, 2, 1,  1, 7,
                                        9,   254, 0x40, 0x0D, 0x03, 0x00};
  {
    testing::LogCapture log;
    EXPECT_EQ(read(recount, &arena), nullptr);
    EXPECT_EQ(log.text(),
              "DependentBlob.size appears again after DependentBlob.data, which depends on it.\n");
  }
  const std::vector<uint8_t> rewidth = {4, 254, 2, 0, 0, 0, 2, 1, 1, 7, 9, 2, 8};
  {
    testing::LogCapture log;
    EXPECT_EQ(read(rewidth, &arena), nullptr);
    EXPECT_EQ(log.text(),
              "DependentBlob.width appears again after DependentBlob.data, which depends on it.\n");
  }
  // Repeating them before the array stays allowed: the last value sizes it.
  const std::vector<uint8_t> before = {4, 254, 9, 0, 0, 0, 254, 2, 0, 0, 0, 2, 1, 1, 7, 9};
  DependentBlob* ok = read(before, &arena);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->size, 2u);
  EXPECT_EQ(ok->data[1], 9);
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
