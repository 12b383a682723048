/*
 * Checks the writer's buffer primitives first, then whole records written through schema
 * descriptions. Layouts are compared byte by byte, and most written records go back through the
 * struct reader to show that both sides agree on padding, omitted arrays and field order. Buffers
 * are often prefilled with 0xee, so a zero found there was written by the writer. Blobs read back
 * point into the written bytes, which must therefore outlive the record.
 */
#include "sonmira/support/struct_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sonmira/support/struct_reader.h"
#include "support/struct_format_testing.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::LogCapture;

// A speaker-model-like record: version only, a padded 8-aligned byte array.
struct ModelRecord {
  int64_t verifier_id;
  uint16_t magnitude;
  int32_t train_count;
  int32_t length;
  const int8_t* activations;
  // Four bytes in memory but one on the wire, so a value such as 300 cannot be written.
  int32_t dvector_type;
};

// `activations` has its count in id 4, one-byte elements and 8-byte alignment, and is padded:
// filler follows until its length is a multiple of 8 too.
constexpr FieldDescription kModelFields[] = {
    SM_SCALAR(ModelRecord, verifier_id, 1, kWireInt64, SM_REQUIRED),
    SM_SCALAR(ModelRecord, magnitude, 2, kWireUint16, SM_REQUIRED),
    SM_SCALAR(ModelRecord, train_count, 3, kWireInt32, SM_REQUIRED),
    SM_SCALAR(ModelRecord, length, 4, kWireInt32, SM_REQUIRED),
    SM_BLOB_FIELD(ModelRecord, activations, 5, 4, 1, 8, SM_REQUIRED | kFieldPadded),
    SM_SCALAR(ModelRecord, dvector_type, 6, kWireEnum8, SM_OPTIONAL),
};
// The -1 leaves out the magic number, while version 0 is still written and counts as an entry.
constexpr StructDescription kModelDescription =
    SM_STRUCT_NAMED("ModelRecord", ModelRecord, kModelFields, -1, 0);

// Two arrays sharing a count, of an element width given by a field and
// aligned to that width (which need not be a power of two).
struct SharedCountRecord {
  int8_t width;
  uint16_t count;
  const uint8_t* first;
  const uint8_t* second;
};

// Both arrays name id 2 as their count and id 1 as their width; the final 0 before the flags makes
// the alignment follow that width.
constexpr FieldDescription kSharedCountFields[] = {
    SM_SCALAR(SharedCountRecord, width, 1, kWireInt8, SM_OPTIONAL),
    SM_SCALAR(SharedCountRecord, count, 2, kWireUint16, SM_OPTIONAL),
    SM_BLOB_FIELD_WIDTH_FROM(SharedCountRecord, first, 3, 2, 1, 0, 0, SM_OPTIONAL),
    SM_BLOB_FIELD_WIDTH_FROM(SharedCountRecord, second, 4, 2, 1, 0, 0, SM_OPTIONAL),
};
// With neither magic number nor version, the entry count covers the fields alone.
constexpr StructDescription kSharedCountDescription =
    SM_STRUCT_NAMED("SharedCountRecord", SharedCountRecord, kSharedCountFields, -1, -1);

TEST(WriterBuffer, AlignmentPaddingAndExhaustion) {
  uint8_t bytes[16];
  memset(bytes, 0xee, sizeof(bytes));
  StructWriter w = struct_writer_over(bytes, sizeof(bytes));
  const uint8_t one = 1;
  ASSERT_TRUE(writer_append(&one, 1, 1, &w));
  EXPECT_TRUE(writer_append(&one, 0, 8, &w)) << "0 bytes add no padding";
  EXPECT_EQ(w.used, 1u);
  // Alignment works on the offset in the buffer: from 1 it skips to 4, zeroing bytes 1 to 3, and
  // the single byte ends at 5.
  ASSERT_TRUE(writer_append(&one, 1, 4, &w));
  EXPECT_EQ(w.used, 5u);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4], 1);
  uint8_t* reserved = static_cast<uint8_t*>(writer_reserve(4, 1, 1, &w));
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(reserved[3], 0);
  LogCapture log;
  const uint8_t big[16] = {};
  // From offset 9, alignment to 8 needs 7 bytes of padding, so 7 + 8 = 15 are needed while 16 - 9
  // = 7 remain. Space is checked before the padding is written, so byte 9 keeps its 0xee.
  EXPECT_FALSE(writer_append(big, 8, 8, &w));
  EXPECT_EQ(log.text(), "out of memory! size=8 alignment=8 avail=7 need=15\n");
  EXPECT_EQ(w.used, 9u) << "nothing written on failure";
  EXPECT_EQ(bytes[9], 0xee);
}

TEST(WriterBufferDeathTest, AlignmentMustBeAPowerOfTwo) {
  uint8_t bytes[8];
  StructWriter w = struct_writer_over(bytes, sizeof(bytes));
  // A bad alignment ends the process instead of returning a failure, hence the death test.
  EXPECT_DEATH(writer_reserve(1, 6, 0, &w), "Padding/Alignment value should be a power of 2.");
}

TEST(StructWriter, PaddedArrayLayoutAndRoundTrip) {
  int8_t activations[12];
  for (int i = 0; i < 12; ++i) activations[i] = static_cast<int8_t>(i - 6);
  const ModelRecord model = {0x0102030405060708ll, 77, 3, 12, activations, 5};
  std::vector<uint8_t> bytes(64, 0xee);
  StructWriter w = struct_writer_over(bytes.data(), bytes.size());
  ASSERT_TRUE(struct_write(&kModelDescription, &model, &w));
  // 7 entries, version, ids 1-4, id 5 at 25, 6 zeros, 12 bytes at 32, 4 of
  // filler, then id 6 and its byte.
  ASSERT_EQ(w.used, 34u + 16u);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[25], 5);
  EXPECT_EQ(bytes[26], 0);
  EXPECT_EQ(bytes[31], 0);
  EXPECT_EQ(static_cast<int8_t>(bytes[32]), -6);
  EXPECT_EQ(bytes[44], 0);
  EXPECT_EQ(bytes[47], 0);
  EXPECT_EQ(bytes[48], 6);
  EXPECT_EQ(bytes[49], 5);

  StructArena arena = arena_init_fixed(nullptr, 0);
  StructReader reader = struct_reader_over(bytes.data(), w.used);
  ModelRecord read{};
  int ok = 0;
  // The destination record is supplied and the array stays in the buffer, so the read has nothing
  // to allocate.
  ASSERT_NE(struct_read(&kModelDescription, &reader, &read, &ok, &arena), nullptr)
      << "read in place with an arena that refuses every allocation";
  EXPECT_EQ(read.verifier_id, model.verifier_id);
  EXPECT_EQ(read.magnitude, 77);
  EXPECT_EQ(read.activations, reinterpret_cast<const int8_t*>(bytes.data() + 32));
  EXPECT_EQ(read.dvector_type, 5);
}

TEST(StructWriter, Failures) {
  int8_t activations[8] = {};
  // 300 does not fit the one-byte enum of `dvector_type`; the 64-byte buffer has room for
  // everything else, so only the value can fail.
  ModelRecord model = {1, 1, 0, 8, activations, 300};
  std::vector<uint8_t> bytes(64);
  {
    StructWriter w = struct_writer_over(bytes.data(), bytes.size());
    LogCapture log;
    EXPECT_FALSE(struct_write(&kModelDescription, &model, &w));
    EXPECT_EQ(log.text(), "Storage type for ModelRecord.dvector_type is not large enough.");
  }
  model.dvector_type = 0;
  {
    // The id of `activations` takes offset 25, leaving 30 - 26 = 4 bytes. Its data needs 6 of
    // padding and 8 of content, the 14 in the message.
    StructWriter w = struct_writer_over(bytes.data(), 30);
    LogCapture log;
    EXPECT_FALSE(struct_write(&kModelDescription, &model, &w));
    EXPECT_EQ(log.text(),
              "out of memory! size=8 alignment=8 avail=4 need=14\nFailed to write "
              "ModelRecord.activations\n");
  }
  {
    // With no space at all, even the leading entry count fails, so the message names num_fields
    // and not a field.
    StructWriter w = struct_writer_over(bytes.data(), 0);
    LogCapture log;
    EXPECT_FALSE(struct_write(&kModelDescription, &model, &w));
    EXPECT_EQ(log.text(),
              "out of memory! size=1 alignment=1 avail=0 need=1\nFailed to write ModelRecord "
              "num_fields.\n");
  }
}

// What the reader makes of a file, the writer writes back: an array aligned
// to an element width of 3 starts at a multiple of 3, and an absent array
// whose count another array shares (null, count 2) is left out.
TEST(StructWriter, WritesWhatTheReaderRead) {
  const uint8_t elements[6] = {1, 2, 3, 4, 5, 6};
  // `first` is null although the shared count is 2, so it must be omitted without changing the
  // count that `second` needs.
  const SharedCountRecord record = {3, 2, nullptr, elements};
  std::vector<uint8_t> bytes(64, 0xee);
  StructWriter w = struct_writer_over(bytes.data(), bytes.size());
  ASSERT_TRUE(struct_write(&kSharedCountDescription, &record, &w));
  // 3 entries; width 3 at 1-2, count 2 at 3-5, id 4 at 6, the elements at 6.
  const std::vector<uint8_t> expected = {3, 1, 3, 2, 2, 0, 4, 0, 0, 1, 2, 3, 4, 5, 6};
  // Id 4 ends at offset 7, and two zeros bring the data to 9, the next multiple of the width 3.
  // Rounding with a power-of-two mask would not find that offset.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + w.used), expected);

  StructArena arena = arena_init_fixed(nullptr, 0);
  StructReader reader = struct_reader_over(bytes.data(), w.used);
  SharedCountRecord read{};
  int ok = 0;
  ASSERT_NE(struct_read(&kSharedCountDescription, &reader, &read, &ok, &arena), nullptr);
  EXPECT_EQ(read.first, nullptr);
  EXPECT_EQ(read.second, bytes.data() + 9);
  EXPECT_EQ(reader.pos, w.used);
}

TEST(StructWriter, WritesDependenciesBeforeDependents) {
  // Blob count and width fields carry high ids; they are written first so
  // that the generic reader accepts the result.
  using testing::OuterConfig;
  const uint8_t wide[6] = {1, 2, 3, 4, 5, 6};
  const int16_t blob[3] = {7, 8, 9};
  testing::OptionsConfig options = {4};
  // Zeroing leaves `items` null with `num_items` 0, so this record has no item array.
  OuterConfig outer{};
  outer.inner.window = 2;
  outer.inner.threshold = 0.5f;
  outer.options = &options;
  outer.blob_size = 3;
  outer.blob = blob;
  outer.kind = 1;
  outer.choice.options.level = 6;
  outer.width = 2;
  outer.wide_blob = wide;
  outer.big = -5;
  outer.gain = 2.5f;
  std::vector<uint8_t> bytes(256);
  StructWriter w = struct_writer_over(bytes.data(), bytes.size());
  ASSERT_TRUE(struct_write(&testing::kOuterConfigDescription, &outer, &w));
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(bytes.data(), w.used);
  int ok = 0;
  // A null destination makes the reader allocate the record from the arena, so a heap arena is
  // used here and freed at the end.
  OuterConfig* read = struct_read_as<OuterConfig>(testing::kOuterConfigDescription, &reader,
                                                  nullptr, &ok, &arena);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->options->level, 4);
  EXPECT_EQ(read->blob[2], 9);
  EXPECT_EQ(read->wide_blob[5], 6);
  EXPECT_EQ(read->choice.options.level, 6);
  EXPECT_EQ(read->big, -5);
  // Ending exactly at w.used shows that the reader accounts for all padding and filler the writer
  // produced.
  EXPECT_EQ(reader.pos, w.used);
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
