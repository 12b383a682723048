// Speaker models: the written layout byte by byte, the reader's refusals,
// write failures in buffers that are too small, the compatibility test,
// loading (and the complete restore of a slot it refuses), clearing, and the
// running average of enrollment and adaptation.
#include "sonmira/hotword/speaker_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hotword/speaker_testing.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::kTestVerifierId;
using testing::LogCapture;
using testing::speaker_model_bytes;
using testing::SpeakerModelOptions;
using testing::test_verifier_config;
using testing::TestVerifier;

// Consecutive values, so a copy that is shifted, reversed or cut short differs from the expected
// one. The cast to int8_t is unchecked: start + n - 1 has to stay at or below 127, as in ramp(10,
// 40), which ends at 49.
std::vector<int8_t> ramp(int n, int start) {
  std::vector<int8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int8_t>(start + i);
  return v;
}

// A slot over a local buffer of 16 activations.
struct LocalSlot {
  // At most 16 values may be passed, because the copy into buffer has no bound of its own. Bytes
  // after the values stay zero, and length is the number of values, not the size of the buffer.
  explicit LocalSlot(const std::vector<int8_t>& values, int32_t dvector_type = 2) {
    memset(buffer, 0, sizeof(buffer));
    std::copy(values.begin(), values.end(), buffer);
    // The magnitude 0x1234 has two different bytes, so the layout test can tell their order in the
    // file.
    slot = {kTestVerifierId, 0x1234, 3, static_cast<int32_t>(values.size()), buffer, dvector_type};
  }
  int8_t buffer[16];
  // slot.activations points into this object's own buffer. A copied LocalSlot would still point at
  // the first one's buffer, so use it in place and keep it alive as long as the slot is used.
  SpeakerModelSlot slot;
};

// Every field of two slots, the activations by address.
bool same_slot(const SpeakerModelSlot& a, const SpeakerModelSlot& b) {
  // Equal activations here means the same buffer, not the same contents. Tests that also need the
  // contents unchanged keep a copy of the bytes and compare it separately.
  return a.verifier_id == b.verifier_id && a.magnitude == b.magnitude &&
         a.train_count == b.train_count && a.length == b.length &&
         a.activations == b.activations && a.dvector_type == b.dvector_type;
}

// Serializes a slot into a fresh buffer and returns the bytes used. A failed write is reported but
// does not end the calling test, which then compares whatever was written up to that point.
std::vector<uint8_t> written(const SpeakerModelSlot& slot, size_t capacity) {
  // The fill is not zero, so a filler byte that the writer skips instead of clearing shows up as
  // 0xee in the comparison.
  std::vector<uint8_t> bytes(capacity, 0xee);
  StructWriter w = struct_writer_over(bytes.data(), bytes.size());
  EXPECT_TRUE(speaker_model_write(&slot, &w));
  bytes.resize(w.used);
  return bytes;
}

// The header is 3 + 9 + 3 + 5 = 20 bytes: the count and version, then three fields that each start
// with a one-byte id. Numbers are stored low byte first and without alignment; the activations are
// the part that gets filler.
TEST(SpeakerModelFormat, WrittenLayout) {
  const std::vector<uint8_t> header = {
      7,    0,    0,                                        // entries, version 0
      1,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // verifier_id
      2,    0x34, 0x12,                                     // magnitude
      3,    3,    0,    0,    0,                            // train_count
  };
  {
    SCOPED_TRACE("10 activations");
    const LocalSlot local(ramp(10, -5));
    std::vector<uint8_t> expected = header;
    // Bytes 20 to 31: id 4 with the length as four bytes, id 5 at 25, then six filler bytes that
    // bring the activations from 26 to a multiple of 8.
    for (uint8_t b : {4, 10, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
    ASSERT_EQ(expected.size(), 32u) << "activations start at 32";
    for (int8_t a : ramp(10, -5)) expected.push_back(static_cast<uint8_t>(a));
    // The ten activations end at 42, and six zeros carry the file on to 48, the next multiple of
    // 8, before field 6.
    for (int i = 0; i < 6; ++i) expected.push_back(0);
    expected.push_back(6);  // at 48
    expected.push_back(2);
    EXPECT_EQ(written(local.slot, 64), expected);
    EXPECT_EQ(speaker_model_size(10), 50u);
  }
  {
    SCOPED_TRACE("no activations");
    LocalSlot local({}, 1);
    std::vector<uint8_t> expected = header;
    // With length 0, field 5 is its id alone, with no filler before or after it. Field 6 follows
    // directly at 26, which gives 20 + 8 = 28 bytes.
    for (uint8_t b : {4, 0, 0, 0, 0, 5, 6, 1}) expected.push_back(b);
    EXPECT_EQ(written(local.slot, 64), expected);
    EXPECT_EQ(speaker_model_size(0), 28u);
  }
  // A model with activations takes 32 bytes before them, their count rounded up to a multiple of
  // 8, and 2 for field 6. So 1 and 8 both give 32 + 8 + 2 = 42, and 9 gives 32 + 16 + 2 = 50.
  EXPECT_EQ(speaker_model_size(1), 42u);
  EXPECT_EQ(speaker_model_size(8), 42u);
  EXPECT_EQ(speaker_model_size(9), 50u);
  EXPECT_EQ(written(LocalSlot(ramp(8, 0)).slot, 64).size(), speaker_model_size(8));
}

TEST(SpeakerModelFormat, ReadsWhatItWrites) {
  const LocalSlot local(ramp(10, -5));
  const std::vector<uint8_t> bytes = written(local.slot, 64);
  // The record is supplied, so an arena that refuses everything will do.
  StructArena none = arena_init_fixed(nullptr, 0);
  SpeakerModelSlot read;
  ASSERT_EQ(speaker_model_read(bytes.data(), bytes.size(), &read, &none), &read);
  EXPECT_EQ(read.verifier_id, kTestVerifierId);
  EXPECT_EQ(read.magnitude, 0x1234);
  EXPECT_EQ(read.train_count, 3);
  EXPECT_EQ(read.length, 10);
  // The reader does not copy the activations: the record points into the source bytes at offset
  // 32. Those bytes have to outlive the record, which is why loading into a slot needs a copy of
  // its own.
  EXPECT_EQ(read.activations, reinterpret_cast<const int8_t*>(bytes.data() + 32));
  EXPECT_EQ(read.dvector_type, 2);

  // Without field 6 the dvector type is 0.
  SpeakerModelOptions options;
  options.dvector_type.reset();
  options.activations = {1, 2};
  const std::vector<uint8_t> short_model = speaker_model_bytes(options);
  // The record is reused with a stale type of 5, which shows that the reader sets the default
  // itself and does not just leave the field as it was.
  read.dvector_type = 5;
  ASSERT_NE(speaker_model_read(short_model.data(), short_model.size(), &read, &none), nullptr);
  EXPECT_EQ(read.dvector_type, 0);
}

// The result is nullptr for each bad input, so the exact log text is what shows that the intended
// check refused it and not an earlier or later one.
TEST(SpeakerModelFormat, ReaderRefusals) {
  SpeakerModelOptions options;
  options.activations = ramp(10, 1);
  options.dvector_type = 0;
  const std::vector<uint8_t> valid = speaker_model_bytes(options);
  ASSERT_EQ(valid.size(), 50u);
  auto prefix = [&](size_t n) { return std::vector<uint8_t>(valid.begin(), valid.begin() + n); };
  // Encoding from the description lets a test leave out single fields while the rest stays well
  // formed, which cutting bytes off a valid model cannot do.
  StructEncoder no_magnitude(kDeepVerifierSpeakerModelDescription);
  no_magnitude.set_int("verifier_id", 1).set_int("train_count", 1).set_blob("activations",
                                                                            ramp(3, 0));
  StructEncoder no_activations(kDeepVerifierSpeakerModelDescription);
  no_activations.set_int("verifier_id", 1).set_int("magnitude", 1).set_int("train_count", 1)
      .set_int("activations_size", 3);
  // The cuts follow the offsets of the 50-byte model. At 2 the version has one of its two bytes;
  // at 40 the activations, 32 to 41, are incomplete; at 45 the filler up to 48 is; at 48 (0x30)
  // the id of field 6 is due. The input {2, 0, 0, 5} names the activations before their length,
  // without which the reader cannot tell how far they extend.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string log;
  } cases[] = {
      {"version 1", testing::speaker_model_encoder(options).version(1).encode(),
       "Invalid version number for DeepVerifierSpeakerModel.\n"},
      {"no version", prefix(2),
       "read failed &version_number buffer.size 2 length 2 pos 1\n"
       "Failed to read DeepVerifierSpeakerModel's version number.\n"},
      {"no fields", {1, 0, 0}, "verifier_id has not been set in DeepVerifierSpeakerModel.\n"},
      {"no magnitude", no_magnitude.encode(),
       "magnitude has not been set in DeepVerifierSpeakerModel.\n"},
      {"no activations", no_activations.encode(),
       "activations has not been set in DeepVerifierSpeakerModel.\n"},
      {"activations before their size", {2, 0, 0, 5},
       "activations_size has not been set yet, and it is a dependency for activations.\n"},
      {"truncated in the activations", prefix(40),
       "skip failed obj->activations buffer.size 40 length 10 pos 32\n"
       "Could not offset into loaded data for DeepVerifierSpeakerModel.activations\n"},
      {"truncated in the filler", prefix(45),
       "Padding on DeepVerifierSpeakerModel.activations is over the end of the source.\n"},
      {"truncated before field 6", prefix(48),
       "read failed &field_id buffer.size 48 length 1 pos 48\n"
       "Missing field id in a DeepVerifierSpeakerModel 0x30\n"},
  };
  StructArena none = arena_init_fixed(nullptr, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SpeakerModelSlot record;
    LogCapture log;
    EXPECT_EQ(speaker_model_read(c.bytes.data(), c.bytes.size(), &record, &none), nullptr);
    EXPECT_EQ(log.text(), c.log);
  }
  LogCapture log;
  // Without a supplied record the reader has to take one from the arena. This arena has no space,
  // so even a valid model is refused.
  EXPECT_EQ(speaker_model_read(valid.data(), valid.size(), nullptr, &none), nullptr);
  EXPECT_EQ(log.text(), "out of memory! size=" + std::to_string(sizeof(SpeakerModelSlot)) +
                            " align_size=16 avail=0 need=" +
                            std::to_string(sizeof(SpeakerModelSlot)) +
                            "\nFailed to alloc DeepVerifierSpeakerModel.\n");
}

TEST(SpeakerModelFormat, WriteFailuresInSmallBuffers) {
  const LocalSlot local(ramp(10, -5));
  const std::string oom1 = "out of memory! size=1 alignment=1 avail=0 need=1\n";
  // Each capacity ends inside a different part of the 50 bytes. At 11 the id's value starts at 4
  // and finds 7 of its 8 bytes. At 30 the writer stands at 26 with 4 left, and needs 6 bytes of
  // filler plus 10 activations, 16 together. At 45 it stands at 42 with 3 left for 6 bytes of
  // filler.
  const struct {
    size_t capacity;
    std::string log;
  } cases[] = {
      {0, oom1 + "Failed to write DeepVerifierSpeakerModel num_fields.\n"},
      {2, "out of memory! size=2 alignment=1 avail=1 need=2\n"
          "Failed to write DeepVerifierSpeakerModel's version number.\n"},
      {3, oom1 + "Failed to write verifier_id's field id\n"},
      {11, "out of memory! size=8 alignment=1 avail=7 need=8\n"
           "Failed to write DeepVerifierSpeakerModel.verifier_id\n"},
      {30, "out of memory! size=10 alignment=8 avail=4 need=16\n"
           "Failed to write DeepVerifierSpeakerModel.activations\n"},
      {45, "out of memory! size=6 alignment=1 avail=3 need=6\n"
           "Failed to write padding for DeepVerifierSpeakerModel.activations\n"},
      {48, oom1 + "Failed to write dvector_type's field id\n"},
      {49, oom1 + "Failed to write DeepVerifierSpeakerModel.dvector_type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    // One byte more than the writer is told about, so that there is real storage behind the
    // pointer even when the capacity is 0.
    std::vector<uint8_t> bytes(c.capacity + 1);
    StructWriter w = struct_writer_over(bytes.data(), c.capacity);
    LogCapture log;
    EXPECT_FALSE(speaker_model_write(&local.slot, &w));
    EXPECT_EQ(log.text(), c.log);
  }
  // Every capacity short of the model's size fails; the size itself fits.
  for (size_t capacity = 0; capacity <= 50; ++capacity) {
    std::vector<uint8_t> bytes(capacity + 1);
    StructWriter w = struct_writer_over(bytes.data(), capacity);
    LogCapture log;
    EXPECT_EQ(speaker_model_write(&local.slot, &w), capacity == 50) << capacity;
  }
  // The type is stored in one byte, and 256 is the first value that does not fit. A buffer of 64
  // is ample for two activations (42 bytes), so this refusal comes from the value and not from
  // lack of space.
  LocalSlot wide(ramp(2, 0), 256);
  std::vector<uint8_t> bytes(64);
  StructWriter w = struct_writer_over(bytes.data(), bytes.size());
  LogCapture log;
  EXPECT_FALSE(speaker_model_write(&wide.slot, &w));
  EXPECT_EQ(log.text(),
            "Storage type for DeepVerifierSpeakerModel.dvector_type is not large enough.");
}

// Compatibility rests on the verifier id and the dvector type, and needs a verifier and a speaker
// network to be present. The length is not part of it: 9 activations pass here against a network
// of 4, and it is speaker_model_load that refuses a wrong length.
TEST(SpeakerModelCompatibility, VerifierIdAndDvectorType) {
  const DeepVerifierConfig config = test_verifier_config(kTestVerifierId, 0);
  TestVerifier v(config, 4, 1);
  ASSERT_TRUE(v.built());
  // Passing std::nullopt as the type leaves field 6 out of the file, which is different from
  // writing a 0 there, though both read as type 0.
  auto model = [](int64_t id, std::optional<int32_t> type, int n) {
    SpeakerModelOptions options;
    options.verifier_id = id;
    options.dvector_type = type;
    options.activations = ramp(n, 1);
    return speaker_model_bytes(options);
  };
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    const DeepVerifierConfig* config;
    const DeepVerifierData* verifier;
    bool network;
    bool compatible;
  } cases[] = {
      {"same id and type", model(kTestVerifierId, 0, 4), &v.config, v.data, true, true},
      {"no field 6 is type 0", model(kTestVerifierId, std::nullopt, 4), &v.config, v.data, true,
       true},
      {"another length", model(kTestVerifierId, 0, 9), &v.config, v.data, true, true},
      {"another id", model(kTestVerifierId + 1, 0, 4), &v.config, v.data, true, false},
      {"another type", model(kTestVerifierId, 1, 4), &v.config, v.data, true, false},
      {"no verifier", model(kTestVerifierId, 0, 4), nullptr, nullptr, true, false},
      {"no speaker network", model(kTestVerifierId, 0, 4), &v.config, v.data, false, false},
      {"unreadable", {7, 0, 0, 1}, &v.config, v.data, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(speaker_model_compatible(c.config, c.verifier, c.network, c.bytes.data(),
                                       c.bytes.size()),
              c.compatible);
  }
  // A model without field 6 does not fit a verifier that pools by maximum.
  const DeepVerifierConfig maximum = test_verifier_config(kTestVerifierId, 1);
  const std::vector<uint8_t> untyped = model(kTestVerifierId, std::nullopt, 4);
  EXPECT_FALSE(speaker_model_compatible(&maximum, v.data, true, untyped.data(), untyped.size()));
}

// The reader's record points into the source, so the load has to copy the activations and keep the
// slot's own pointer. The test checks the address, the values and the cleared filler behind them.
TEST(SpeakerModelLoad, CopiesIntoTheSlotsOwnBuffer) {
  TestVerifier v(test_verifier_config(kTestVerifierId, 2), 10, 1);
  ASSERT_TRUE(v.built());
  SpeakerModelSlot& slot = v.slots[0];
  int8_t* own = slot.activations;
  SpeakerModelOptions options;
  options.magnitude = 77;
  options.train_count = 4;
  options.activations = ramp(10, -3);
  options.dvector_type = 2;
  std::vector<uint8_t> bytes = speaker_model_bytes(options);
  ASSERT_EQ(speaker_model_load(&slot, &v.config, v.data, true, bytes.data(), bytes.size()),
            kSpeakerModelOk);
  // If the slot still pointed into the model's bytes, its activations would now read as -1.
  std::fill(bytes.begin(), bytes.end(), 0xff);  // the slot no longer needs them
  EXPECT_EQ(slot.activations, own);
  EXPECT_EQ(std::vector<int8_t>(own, own + 10), ramp(10, -3));
  // Ten activations occupy 16 bytes of the slot's buffer; the last six are filler and have to be
  // zero after a load.
  EXPECT_EQ(own[10], 0);
  EXPECT_EQ(own[15], 0);
  EXPECT_EQ(slot.verifier_id, kTestVerifierId);
  EXPECT_EQ(slot.magnitude, 77);
  EXPECT_EQ(slot.train_count, 4);
  EXPECT_EQ(slot.length, 10);
  EXPECT_EQ(slot.dvector_type, 2);
}

TEST(SpeakerModelLoad, RefusalRestoresTheSlotCompletely) {
  // Builds a model that the verifier would accept and then applies one change, so each refusal has
  // a single cause. The lambdas capture nothing, which is what lets them convert to a plain
  // function pointer.
  auto model = [](void (*change)(SpeakerModelOptions*)) {
    SpeakerModelOptions options;
    options.activations = ramp(10, 20);
    options.dvector_type = 0;
    options.train_count = 2;
    options.magnitude = 99;
    change(&options);
    return speaker_model_bytes(options);
  };
  const std::vector<uint8_t> valid = model([](SpeakerModelOptions*) {});
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    bool verifier;
    bool network;
    std::string log;  // the load's own message; reader messages are not compared
  } cases[] = {
      {"version 1", testing::speaker_model_encoder({}).version(1).encode(), true, true, ""},
      {"truncated", std::vector<uint8_t>(valid.begin(), valid.begin() + 45), true, true, ""},
      {"another verifier id", model([](SpeakerModelOptions* s) { s->verifier_id = 5; }), true,
       true, ""},
      {"another dvector type", model([](SpeakerModelOptions* s) { s->dvector_type = 2; }), true,
       true, ""},
      {"no verifier", valid, false, true, ""},
      {"no speaker network", valid, true, false, ""},
      {"9 activations", model([](SpeakerModelOptions* s) { s->activations.resize(9); }), true, true,
       "DeepVerifierSpeakerModel has 9 activations but the speaker network gives 10.\n"},
      {"11 activations", model([](SpeakerModelOptions* s) { s->activations.resize(11); }), true,
       true, "DeepVerifierSpeakerModel has 11 activations but the speaker network gives 10.\n"},
      {"negative train count", model([](SpeakerModelOptions* s) { s->train_count = -1; }), true,
       true, "DeepVerifierSpeakerModel train_count -1 is negative.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestVerifier v(test_verifier_config(), 10, 1);
    ASSERT_TRUE(v.built());
    // The slot's magnitude, train count and activations all differ from the model's (1234 against
    // 99, 7 against 2, -60 and up against 20 and up), so a partly applied load would be noticed.
    v.train(0, ramp(10, -60), 1234, 7);
    SpeakerModelSlot& slot = v.slots[0];
    // This copies the pointer, not the bytes behind it, so the activations are saved separately,
    // including the six filler bytes.
    const SpeakerModelSlot before = slot;
    const std::vector<int8_t> activations(slot.activations, slot.activations + 16);
    LogCapture log;
    EXPECT_EQ(speaker_model_load(&slot, &v.config, c.verifier ? v.data : nullptr, c.network,
                                 c.bytes.data(), c.bytes.size()),
              kSpeakerModelInvalid);
    // An empty text means that the message is not compared, not that nothing may be logged.
    if (!c.log.empty()) {
      EXPECT_EQ(log.text(), c.log);
    }
    EXPECT_TRUE(same_slot(slot, before));
    EXPECT_EQ(std::vector<int8_t>(slot.activations, slot.activations + 16), activations);
  }
}

// Slot 0 has never been trained and slot 1 was trained and then cleared. The loop holds both to
// the same state, so clearing has to restore exactly what building gives: the verifier's id and
// type, magnitude 1, count 0 and zeroed activations.
TEST(SpeakerModelSlots, UntrainedAfterBuildAndClear) {
  DeepVerifierConfig config = test_verifier_config(kTestVerifierId, 1);
  TestVerifier v(config, 5, 2);
  ASSERT_TRUE(v.built());
  v.train(1, ramp(5, 1), 9, 3);
  EXPECT_EQ(speaker_model_clear_at(v.slots, 2, 1), kSpeakerModelOk);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const SpeakerModelSlot& slot = v.slots[s];
    EXPECT_EQ(slot.verifier_id, kTestVerifierId);
    EXPECT_EQ(slot.magnitude, 1);
    EXPECT_EQ(slot.train_count, 0);
    EXPECT_EQ(slot.length, 5);
    EXPECT_EQ(slot.dvector_type, 1);
    // Five activations round up to 8 bytes, so the filler is checked too.
    EXPECT_EQ(std::vector<int8_t>(slot.activations, slot.activations + 8),
              std::vector<int8_t>(8, 0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slot.activations) % 16, 0u);
  }
  EXPECT_NE(v.slots[0].activations, v.slots[1].activations);
  LogCapture log;
  SpeakerModelSlot slot;
  EXPECT_FALSE(speaker_model_slot_init(v.data, -2, &slot, &v.arena));
  EXPECT_EQ(log.text(), "SpeakerModelSlot length -2 is negative.\n");
}

// The new value is (utterance + count × slot) / (count + 1), cut toward zero. With count 1, (21 +
// 10) / 2 = 15.5 gives 15, and the negative case gives -15, not -16. With count 0 the slot's old
// values drop out. The score is the new count over itself plus one, so 2 gives 2/3 and 3 gives
// 3/4.
TEST(SpeakerModelUpdate, RunningAverage) {
  const struct {
    const char* label;
    int32_t train_count;
    std::vector<int8_t> slot;
    std::vector<int16_t> utterance;
    std::vector<int8_t> expected;
    int32_t expected_count;
    uint16_t magnitude;  // rounded root of the expected values' squares
    float score;
  } cases[] = {
      {"trained once", 1, {10}, {21}, {15}, 2, 15, 2.0f / 3.0f},
      {"toward zero", 1, {-10}, {-21}, {-15}, 2, 15, 2.0f / 3.0f},
      // (127 + 2 × 10) / 3 = 49, (127 - 2 × 128) / 3 = -43; √4250 = 65.2.
      {"trained twice", 2, {10, -128}, {127, 127}, {49, -43}, 3, 65, 0.75f},
      // √450 = 21.2.
      {"untrained", 0, {}, {21, -3}, {21, -3}, 1, 21, 0.5f},
      // (-128 + (2^31 - 1) × 100) / 2^31 = 99.99...; the count stays.
      {"largest count", INT_MAX, {100}, {-128}, {99}, INT_MAX, 99, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestVerifier v(test_verifier_config(kTestVerifierId, kDvectorLast), 4, 1);
    ASSERT_TRUE(v.built());
    // The slot starts with magnitude 1, which is not the root of its values, so the expected
    // magnitude can only come from the update computing it anew.
    v.train(0, c.slot, 1, c.train_count);
    std::vector<int16_t> output = c.utterance;
    output.resize(4, 0);
    // Pooling has to come first: speaker_model_update takes the utterance from v.state, not as an
    // argument.
    v.pool(output);
    EXPECT_FLOAT_EQ(speaker_model_update(v.data, v.state, &v.slots[0]), c.score);
    std::vector<int8_t> expected = c.expected;
    expected.resize(8, 0);
    const SpeakerModelSlot& slot = v.slots[0];
    EXPECT_EQ(std::vector<int8_t>(slot.activations, slot.activations + 8), expected);
    EXPECT_EQ(slot.train_count, c.expected_count);
    EXPECT_EQ(slot.magnitude, c.magnitude);
  }
}

TEST(SpeakerModelUpdate, NothingPooledChangesNothing) {
  TestVerifier v(test_verifier_config(), 4, 1);
  ASSERT_TRUE(v.built());
  v.train(0, {1, 2}, 3, 3);
  // The score still follows from the existing count, 3 / (3 + 1) = 0.75, although the slot is not
  // touched.
  EXPECT_EQ(speaker_model_update(v.data, v.state, &v.slots[0]), 0.75f);
  EXPECT_EQ(v.slots[0].train_count, 3);
  EXPECT_EQ(v.slots[0].magnitude, 3);
  EXPECT_EQ(v.slots[0].activations[1], 2);
}

// A recognizer makes a model of the last utterance without disturbing its
// slot 0: back it up, clear, adapt, write the new model, load the backup.
TEST(SpeakerModelSlots, NewModelFromTheLastUtteranceKeepsSlotZero) {
  TestVerifier v(test_verifier_config(kTestVerifierId, kDvectorLast), 10, 2);
  ASSERT_TRUE(v.built());
  v.train(0, ramp(10, 40), 150, 5);
  const SpeakerModelSlot before = v.slots[0];
  const std::vector<int8_t> activations(before.activations, before.activations + 16);
  std::vector<int16_t> utterance(10);
  // Runs from -12 to 15, inside the int8_t range, so the new model can hold the utterance exactly.
  for (int i = 0; i < 10; ++i) utterance[static_cast<size_t>(i)] = static_cast<int16_t>(3 * i - 12);
  v.pool(utterance);

  const size_t size = speaker_model_size(10);
  std::vector<uint8_t> backup(size), model(size);
  // The order matters: the backup has to be written before the clear, and the new model before the
  // backup is loaded, because each later step overwrites slot 0.
  ASSERT_EQ(speaker_model_write_at(v.slots, 2, 0, backup.data(), size), kSpeakerModelOk);
  ASSERT_EQ(speaker_model_clear_at(v.slots, 2, 0), kSpeakerModelOk);
  // Clearing set the count to 0, so the average is the utterance alone and the score is 1/2.
  // Without the clear, the five earlier trainings would be mixed into the new model.
  EXPECT_EQ(speaker_model_update(v.data, v.state, &v.slots[0]), 0.5f);
  ASSERT_EQ(speaker_model_write_at(v.slots, 2, 0, model.data(), size), kSpeakerModelOk);
  ASSERT_EQ(speaker_model_load_at(v.slots, 2, 0, &v.config, v.data, true, backup.data(), size),
            kSpeakerModelOk);
  EXPECT_TRUE(same_slot(v.slots[0], before));
  // before.activations is the address of slot 0's live buffer, so this reads the restored bytes
  // and compares them with the copy saved at the start.
  EXPECT_EQ(std::vector<int8_t>(before.activations, before.activations + 16), activations);

  StructArena none = arena_init_fixed(nullptr, 0);
  SpeakerModelSlot made;
  ASSERT_NE(speaker_model_read(model.data(), model.size(), &made, &none), nullptr);
  EXPECT_EQ(made.train_count, 1);
  EXPECT_EQ(made.length, 10);
  EXPECT_EQ(made.dvector_type, kDvectorLast);
  // Squares of -12, -9, ..., 15 sum to 765; √765 = 27.66.
  EXPECT_EQ(made.magnitude, 28);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(made.activations[i], 3 * i - 12) << i;
}

TEST(SpeakerModelSlots, IndexChecks) {
  TestVerifier v(test_verifier_config(), 10, 2);
  ASSERT_TRUE(v.built());
  const std::vector<uint8_t> model = [] {
    SpeakerModelOptions options;
    options.activations = ramp(10, 0);
    options.dvector_type = 0;
    return speaker_model_bytes(options);
  }();
  std::vector<uint8_t> out(speaker_model_size(10));
  // One below the range, the first index past two slots, and the largest value.
  for (int32_t index : {-1, 2, INT_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(speaker_model_load_at(v.slots, 2, index, &v.config, v.data, true, model.data(),
                                    model.size()),
              kSpeakerModelBadIndex);
    EXPECT_EQ(speaker_model_clear_at(v.slots, 2, index), kSpeakerModelBadIndex);
    EXPECT_EQ(speaker_model_write_at(v.slots, 2, index, out.data(), out.size()),
              kSpeakerModelBadIndex);
  }
  EXPECT_EQ(speaker_model_load_at(v.slots, 2, 1, &v.config, v.data, true, model.data(),
                                  model.size()),
            kSpeakerModelOk);
  LogCapture log;
  // One byte short fails with its own status, distinct from that of a bad index, and the next call
  // shows that the slot can still be written in full.
  EXPECT_EQ(speaker_model_write_at(v.slots, 2, 1, out.data(), out.size() - 1),
            kSpeakerModelWriteFailed);
  EXPECT_EQ(speaker_model_write_at(v.slots, 2, 1, out.data(), out.size()), kSpeakerModelOk);
  // Loading and writing back reproduces the file byte for byte, so a load keeps the stored
  // magnitude and count as they are and does not recompute them.
  EXPECT_EQ(out, model);
}

// Every prefix of a valid model, and every value of every single byte, is
// refused or read within the bytes; a refused load leaves the slot alone.
// Each input is an exact-size heap copy, so the sanitizers see any read past
// its end.
TEST(SpeakerModelFormat, TruncationsAndCorruptionsAreHandled) {
  SpeakerModelOptions options;
  options.activations = ramp(10, -5);
  options.dvector_type = 0;
  options.train_count = 2;
  const std::vector<uint8_t> valid = speaker_model_bytes(options);
  TestVerifier v(test_verifier_config(), 10, 1);
  ASSERT_TRUE(v.built());
  v.train(0, ramp(10, 30), 321, 6);
  const SpeakerModelSlot before = v.slots[0];
  const std::vector<int8_t> activations(before.activations, before.activations + 16);
  StructArena none = arena_init_fixed(nullptr, 0);
  LogCapture log;
  auto check = [&](const std::vector<uint8_t>& input, const std::string& label) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    std::copy(input.begin(), input.end(), bytes.get());
    SpeakerModelSlot read;
    // The pointer is checked only when there are activations to locate; start and end both have to
    // lie within the input.
    if (speaker_model_read(bytes.get(), input.size(), &read, &none) != nullptr && read.length > 0) {
      const uint8_t* start = reinterpret_cast<const uint8_t*>(read.activations);
      EXPECT_GE(start, bytes.get()) << label;
      EXPECT_LE(start + read.length, bytes.get() + input.size()) << label;
    }
    SpeakerModelSlot& slot = v.slots[0];
    const int32_t status =
        speaker_model_load(&slot, &v.config, v.data, true, bytes.get(), input.size());
    // Success is not an error here: one of the 256 values tried at each position is the byte
    // already there, so that input is the valid model itself.
    if (status != kSpeakerModelOk) {
      EXPECT_TRUE(same_slot(slot, before)) << label;
      EXPECT_EQ(std::vector<int8_t>(slot.activations, slot.activations + 16), activations)
          << label;
    }
    // An accepted load changes the slot, so the fields and then the buffer are put back. Otherwise
    // the next refusal would be compared with a state that the slot no longer had.
    slot = before;
    memcpy(slot.activations, activations.data(), activations.size());
  };
  for (size_t n = 0; n < valid.size(); ++n) check({valid.begin(), valid.begin() + n}, "prefix");
  // For the 50 bytes of this model that makes 50 × 256 = 12800 inputs, after the 50 prefixes of
  // length 0 to 49.
  for (size_t at = 0; at < valid.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::vector<uint8_t> corrupted = valid;
      corrupted[at] = static_cast<uint8_t>(value);
      check(corrupted, "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
  }
}

}  // namespace
}  // namespace sonmira
