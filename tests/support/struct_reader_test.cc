/*
 * Feeds byte buffers to the struct reader and checks the resulting records, the final read
 * position and the exact diagnostics. Valid input comes from StructEncoder, mostly grown from a
 * minimal outer record, while malformed input is spelled out byte by byte. Records and nested
 * structs are allocated in the fixture's arena, but blobs point into the input buffer, so both
 * must outlive the checks. A dependent field is readable only after its count, width or selector,
 * which is why field order matters in these inputs.
 */
#include "sonmira/support/struct_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/struct_encoder.h"
#include "support/struct_format_testing.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::InnerConfig;
using testing::kInnerConfigDescription;
using testing::kOuterConfigDescription;
using testing::LogCapture;
using testing::OuterConfig;

// Reads `bytes` as an OuterConfig into an arena that the fixture frees.
class StructReaderTest : public ::testing::Test {
 protected:
  void TearDown() override { arena_free_all(&arena_); }

  // Keeps a copy of the input in `bytes_` because the record's blobs point into it; the next read
  // replaces that copy, so finish checking one record before reading another. `ok` starts at -1, a
  // value the reader must overwrite with 1 on success or 0 on failure.
  OuterConfig* read_outer(const std::vector<uint8_t>& bytes) {
    bytes_ = bytes;
    StructReader reader = struct_reader_over(bytes_.data(), bytes_.size());
    int ok = -1;
    OuterConfig* outer = struct_read_as<OuterConfig>(kOuterConfigDescription, &reader, nullptr,
                                                     &ok, &arena_);
    EXPECT_EQ(ok, outer != nullptr ? 1 : 0);
    position_ = reader.pos;
    return outer;
  }

  InnerConfig* read_inner(const std::vector<uint8_t>& bytes) {
    bytes_ = bytes;
    StructReader reader = struct_reader_over(bytes_.data(), bytes_.size());
    int ok = -1;
    return struct_read_as<InnerConfig>(kInnerConfigDescription, &reader, nullptr, &ok, &arena_);
  }

  // The smallest valid outer record, with only the required `inner`. It takes 10 bytes: 5 of
  // header, the id, then the nested entry count, the id of `window` and its two bytes. Tests
  // append further fields to it.
  static StructEncoder outer() {
    StructEncoder e(kOuterConfigDescription);
    StructEncoder inner(kInnerConfigDescription);
    inner.set("window", 3);
    e.set_struct("inner", inner);
    return e;
  }

  StructArena arena_ = arena_init_heap();
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

TEST_F(StructReaderTest, WorkedExampleAndDefaults) {
  StructEncoder target(kInnerConfigDescription);
  target.set("window", 5).set("threshold", 0.5);
  // Entry count 2, then id 1 with 5 as a little-endian int16, then id 2 with the bits of 0.5f,
  // 0x3F000000, lowest byte first.
  const std::vector<uint8_t> expected = {0x02, 0x01, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x3F};
  EXPECT_EQ(target.encode(), expected);
  InnerConfig* inner = read_inner(expected);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->window, 5);
  EXPECT_EQ(inner->threshold, 0.5f);

  // Nothing but `inner` is present here, so the checks below cover the defaults: null for pointers
  // and arrays, the schema's value where one is declared, zero otherwise.
  OuterConfig* o = read_outer(outer().encode());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->inner.window, 3);
  EXPECT_EQ(o->inner.threshold, 0.25f);
  EXPECT_EQ(o->options, nullptr);
  EXPECT_EQ(o->items, nullptr);
  EXPECT_EQ(o->blob, nullptr);
  EXPECT_EQ(o->kind, 0u);
  EXPECT_EQ(o->choice.empty.empty_field, 0) << "default union alternative of kind 0";
  EXPECT_EQ(o->big, -1);
  EXPECT_EQ(o->gain, 1.5f);
}

TEST_F(StructReaderTest, EveryFieldForm) {
  StructEncoder options(testing::kOptionsConfigDescription);
  options.set("level", 9);
  std::vector<StructEncoder> items;
  for (int i = 0; i < 2; ++i) {
    StructEncoder item(kInnerConfigDescription);
    item.set("window", 10 + i);
    items.push_back(item);
  }
  const std::vector<int16_t> blob = {1, -2, 3};
  const std::vector<uint8_t> wide = {1, 2, 3, 4, 5, 6};
  StructEncoder e = outer();
  // `kind` goes in before `choice` and `width` before `wide_blob`, as the reader needs. The counts
  // are never set by hand: set_array and set_blob supply `num_items` and `blob_size`. Both blobs
  // have 3 elements because they share that count.
  e.set_struct("options", options)
      .set_array("items", items)
      .set_int("kind", 1)
      .set_struct("choice", options)
      .set_int("width", 2)
      .set_blob("blob", blob)
      .set_blob("wide_blob", wide.data(), 3)
      .set_int("big", 1ll << 40)
      .set("gain", -2.0);
  OuterConfig* o = read_outer(e.encode());
  ASSERT_NE(o, nullptr);
  ASSERT_NE(o->options, nullptr);
  EXPECT_EQ(o->options->level, 9);
  EXPECT_EQ(o->num_items, 2);
  ASSERT_NE(o->items, nullptr);
  EXPECT_EQ(o->items[1].window, 11);
  EXPECT_EQ(o->items[1].threshold, 0.25f);
  EXPECT_EQ(o->choice.options.level, 9);
  ASSERT_NE(o->blob, nullptr);
  // The difference is in int16_t units, so a multiple of 8 is a multiple of 16 bytes. It is
  // measured from the buffer start, not from the absolute address.
  EXPECT_EQ((o->blob - reinterpret_cast<const int16_t*>(bytes_.data())) % 8, 0)
      << "16-byte alignment from the buffer start";
  EXPECT_EQ(o->blob[1], -2);
  EXPECT_EQ(o->blob_size, 3);
  EXPECT_EQ(o->wide_blob[5], 6) << "element width taken from the width field";
  EXPECT_EQ(o->big, 1ll << 40);
  EXPECT_EQ(o->gain, -2.0f);
  EXPECT_EQ(position_, bytes_.size());
}

TEST_F(StructReaderTest, InPlaceArrayAlignmentAndFiller) {
  // Header 5 bytes, inner 5, blob_size 3, big 9 + 9, gain 5: the blob's id
  // ends at offset 37, so its 16-byte aligned data starts at 48; 7 filler
  // elements (14 bytes) follow its single element.
  StructEncoder f = outer();
  const std::vector<int16_t> one = {42};
  // `big` appears twice only to move the blob's offset; a scalar may repeat as long as no array
  // already read depends on it.
  f.set_int("blob_size", 1).set_int("big", 0).set_int("big", 0).set("gain", 1.0);
  f.set_blob("blob", one);
  std::vector<uint8_t> bytes = f.encode();
  ASSERT_EQ(bytes.size(), 48u + 2u + 14u);
  OuterConfig* o = read_outer(bytes);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(o->blob) - bytes_.data(), 48);
  EXPECT_EQ(o->blob[0], 42);
  EXPECT_EQ(position_, bytes.size());

  // A count of 0 consumes no alignment and no filler.
  StructEncoder g = outer();
  // Writes id 5 with no data behind it. That id ends at offset 14, so aligning to 16 would skip
  // into `gain`; reading 1.0 back shows the position did not move.
  g.set_int("blob_size", 0).set_raw(5, {}).set("gain", 1.0);
  bytes = g.encode();
  o = read_outer(bytes);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->blob, nullptr);
  EXPECT_EQ(o->gain, 1.0f);
}

// `log` is the complete expected output, compared exactly, including whether it ends in a line
// end.
struct FailureCase {
  const char* label;
  std::vector<uint8_t> bytes;
  std::string log;
};

// The entry count includes the magic number and the version, so a record with n fields passes n +
// 2. The caller gives it by hand, which lets a case claim more entries than it holds. 0x34, 0x12
// is 4660 with the low byte first.
std::vector<uint8_t> with_header(std::vector<uint8_t> fields, int count) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(count), 0x34, 0x12, 0x02, 0x00};
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

TEST_F(StructReaderTest, Failures) {
  // Together with its id this fills offsets 5 to 9, so the first field a case adds has its id at
  // 10 and its data at 11, the 0xb in several messages below.
  const std::vector<uint8_t> inner = {0x01, 0x01, 0x03, 0x00};  // id 1: {window = 3}
  auto fields = [&](std::vector<uint8_t> rest) {
    std::vector<uint8_t> out = {0x01};
    out.insert(out.end(), inner.begin(), inner.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  // Positions in the messages follow from the bytes. In "blob past the end" the blob id sits at
  // 13, its data is aligned from 14 to 16, and 4 elements of 2 bytes need 8 where none are left.
  // In "negative width" a width of -1 times a count of 1 becomes 2^64 - 1 as an unsigned length.
  // In "default of an invalid union type" `choice` is absent, yet `kind` is still used to pick its
  // default, so 5 fails.
  const std::vector<FailureCase> cases = {
      {"missing required field", with_header({}, 2), "inner has not been set in OuterConfig.\n"},
      {"truncated after the count", with_header({}, 3),
       "read failed &field_id buffer.size 5 length 1 pos 5\nMissing field id in a OuterConfig "
       "0x5\n"},
      {"short magic", {0x02, 0x34},
       "read failed &magic_number buffer.size 2 length 2 pos 1\nFailed to read OuterConfig's "
       "magic number.\n"},
      {"wrong magic", {0x02, 0x35, 0x12, 0x02, 0x00}, "Invalid magic number for OuterConfig.\n"},
      {"wrong version", {0x02, 0x34, 0x12, 0x03, 0x00}, "Invalid version number for OuterConfig.\n"},
      {"count below the header entries", {0x01, 0x34, 0x12, 0x02, 0x00},
       "Invalid entry count 1 for OuterConfig.\n"},
      {"truncated int", with_header(fields({0x03, 0x01, 0x00}), 4),
       "read failed &read_target buffer.size 13 length 4 pos 11\nFailed to read "
       "OuterConfig.num_items at 0xb\n"},
      {"truncated float", with_header(fields({0x0b, 0x00}), 4),
       "read failed obj->gain buffer.size 12 length 4 pos 11\nFailed to read OuterConfig.gain at "
       "0xb\n"},
      {"truncated enum", with_header(fields({0x06}), 4),
       "read failed &tmp buffer.size 11 length 1 pos 11\nFailed to read OuterConfig.kind at "
       "0xb\n"},
      {"nested failure", with_header({0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, 3),
       "window has not been set in InnerConfig.\nFailed to read OuterConfig.inner\n"},
      {"array before its count", with_header(fields({0x04}), 4),
       "num_items has not been set yet, and it is a dependency for items.\n"},
      {"failing array element", with_header(fields({0x03, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00}), 5),
       "window has not been set in InnerConfig.\nFailed to read element 0 of obj.items.\n"},
      {"array count beyond the bytes", with_header(fields({0x03, 0x10, 0x00, 0x00, 0x00, 0x04}), 5),
       "Failed to alloc OuterConfig.items.\n"},
      {"pointer with nothing to peek", with_header(fields({0x02}), 4),
       "peek failed &tmp_fields buffer.size 11 length 1 pos 11\nFailed to read fields of "
       "OuterConfig.options\n"},
      {"blob past the end", with_header(fields({0xfe, 0x04, 0x00, 0x05, 0x01, 0x02}), 5),
       "skip failed obj->blob buffer.size 16 length 8 pos 16\nCould not offset into loaded data "
       "for OuterConfig.blob\n"},
      {"filler past the end",
       with_header(fields({0xfe, 0x01, 0x00, 0x05, 0x00, 0x00, 0x07, 0x00}), 5),
       "Padding on OuterConfig.blob is over the end of the source.\n"},
      {"width blob before its width", with_header(fields({0xfe, 0x01, 0x00, 0x09}), 5),
       "width has not been set yet, and it is a dependency for wide_blob.\n"},
      {"negative width", with_header(fields({0xfe, 0x01, 0x00, 0x08, 0xff, 0x09}), 6),
       "skip failed obj->wide_blob buffer.size 16 length 18446744073709551615 pos 16\nCould not "
       "offset into loaded data for OuterConfig.wide_blob\n"},
      {"union before its selector", with_header(fields({0x07, 0x00}), 4),
       "kind has not been set yet, and it is a dependency for choice.\n"},
      {"union of an invalid type", with_header(fields({0x06, 0x02, 0x07, 0x00}), 5),
       "OuterConfig.kind is not a valid type for OuterConfig.choice"},
      {"default of an invalid union type", with_header(fields({0x06, 0x05}), 4),
       "OuterConfig.kind is not a valid type for OuterConfig.choice"},
      {"array of records above its bound",
       with_header(fields([] {
                     // 2^21 + 1 items, each with (at least) its entry-count byte.
                     std::vector<uint8_t> rest = {0x03, 0x01, 0x00, 0x20, 0x00, 0x04};
                     // The items' bytes really are supplied, so that the size bound is what fails
                     // and not the count-beyond-the-bytes case above: 2097153 records of 8 bytes
                     // make 16777224.
                     rest.resize(rest.size() + (size_t{1} << 21) + 1, 0x00);
                     return rest;
                   }()),
                   5),
       "OuterConfig.items (num_items records of 8 bytes) is 16777224, above its bound of "
       "16777216 bytes.\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    // The arena is shared by all cases and may hold blocks from earlier ones, so the count is
    // compared with its value before this read, not with zero.
    const size_t blocks_before = arena_.block_count;
    EXPECT_EQ(read_outer(c.bytes), nullptr);
    EXPECT_EQ(log.text(), c.log);
    // The label text selects this check, so renaming a magic or version case silently drops it.
    if (std::string(c.label).find("magic") != std::string::npos ||
        std::string(c.label).find("version") != std::string::npos) {
      EXPECT_EQ(arena_.block_count, blocks_before) << "header failures allocate nothing";
    }
  }
}

TEST_F(StructReaderTest, UnknownFieldDiagnostics) {
  // An unknown id 7 in a struct with ids 1 and 2 after id 1 has been read.
  const std::vector<uint8_t> bytes = {0x02, 0x01, 0x05, 0x00, 0x07, 0xaa, 0xbb};
  LogCapture log;
  EXPECT_EQ(read_inner(bytes), nullptr);
  // Position 5 is just after the unknown id; the dump shows the two bytes left, aa and bb, filled
  // with zeros to 16. The last line shows `window` as read and `threshold` as not yet read.
  EXPECT_EQ(log.text(),
            "Unknown field id 7 in InnerConfig\n"
            "Unknown field diagnostics for struct InnerConfig:\n"
            "Buffer: pos = 5 size = 7 contents = aabb0000000000000000000000000000\n"
            "Fields set: 1 = 1, 2 = 0");
}

TEST_F(StructReaderTest, AbsentPointerAndCountZeroStruct) {
  StructEncoder e = outer();
  // `gain` follows the absent pointer, so reading 3.0 shows that the absence marker was consumed
  // exactly.
  e.set_absent("options").set("gain", 3.0);
  OuterConfig* o = read_outer(e.encode());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->options, nullptr);
  EXPECT_EQ(o->gain, 3.0f);

  // A nested struct with entry count 0 takes all its defaults.
  StructEncoder options(testing::kOptionsConfigDescription);
  StructEncoder f = outer();
  f.set_struct("options", options);
  o = read_outer(f.encode());
  ASSERT_NE(o, nullptr);
  ASSERT_NE(o->options, nullptr);
  EXPECT_EQ(o->options->level, 7);
}

// Every truncation and every single-byte corruption of a valid encoding either
// reads or fails cleanly; nothing reads past the buffer (checked by the
// sanitizer build, which copies each prefix into an exact-size allocation).
TEST_F(StructReaderTest, TruncationsAndCorruptionsFailCleanly) {
  StructEncoder options(testing::kOptionsConfigDescription);
  options.set("level", 9);
  StructEncoder item(kInnerConfigDescription);
  item.set("window", 10);
  const std::vector<int16_t> blob = {1, -2, 3};
  StructEncoder e = outer();
  e.set_struct("options", options)
      .set_array("items", {item, item})
      .set_int("kind", 1)
      .set_struct("choice", options)
      .set_int("width", 2)
      .set_blob("blob", blob)
      .set_blob("wide_blob", blob.data(), 3);
  const std::vector<uint8_t> valid = e.encode();
  // Collects the diagnostics of the many failing reads below; their text is not compared.
  LogCapture log;
  for (size_t n = 0; n <= valid.size(); ++n) {
    std::vector<uint8_t> prefix(valid.begin(), valid.begin() + static_cast<long>(n));
    OuterConfig* o = read_outer(prefix);
    // Even a cut inside the filler after `wide_blob` must fail, since filler has to lie within the
    // source. The full length is read too, without a check on its result.
    if (n < valid.size()) {
      EXPECT_EQ(o, nullptr) << "prefix of " << n;
    }
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0xff}}) {
      std::vector<uint8_t> corrupt = valid;
      corrupt[i] = value;
      // A corrupted byte may still give a valid record, so the result is left open; read_outer
      // still checks that `ok` agrees with the returned pointer.
      read_outer(corrupt);
    }
  }
}

}  // namespace
}  // namespace sonmira
