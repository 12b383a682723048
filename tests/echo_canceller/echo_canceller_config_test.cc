/*
 * Checks how serialized configurations become EchoCancellerConfig records: which defaults fill
 * absent fields, and what exact log text accompanies a refusal. StructEncoder builds most of the
 * input bytes, the fixture's read() decodes them over a patterned record, and describe() flattens
 * an accepted record to text for a single string comparison. Order matters inside the eraser
 * struct, where eraser_type decides how additional_config is read and so has to come first. The
 * arena and log capture belong to the fixture, so the cases of one table share them.
 */
#include "sonmira/echo_canceller/echo_canceller_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/struct_encoder.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

class EchoCancellerConfigTest : public ::testing::Test {
 protected:
  // The arena is released after the test body, so whatever struct_read placed in it outlives the
  // comparisons.
  ~EchoCancellerConfigTest() override { arena_free_all(&arena_); }

  // Reads `bytes` as `description` into `record`, which starts filled with a
  // pattern so that nothing is left unread; false on failure.
  bool read(const StructDescription& description, const std::vector<uint8_t>& bytes,
            void* record, size_t size) {
    memset(record, 0x5a, size);
    StructReader reader = struct_reader_over(bytes.data(), bytes.size());
    // Starting from -1 makes a reader that leaves ok unwritten fail the check below, whether the
    // read succeeded (1 expected) or failed (0 expected).
    int ok = -1;
    void* out = struct_read(&description, &reader, record, &ok, &arena_);
    EXPECT_EQ(ok, out != nullptr ? 1 : 0);
    return out != nullptr;
  }

  StructArena arena_ = arena_init_heap();
  testing::LogCapture log_;
};

// Every field of a configuration, one per line, for exact comparisons with
// readable differences.
std::string describe(const SubbandEraserConfig& s) {
  // std::to_string prints floating-point values with six decimals, so 0.99 appears as 0.990000 and
  // the expected strings must be written that way.
  return "subband order " + std::to_string(s.predictor_order) + " rate " +
         std::to_string(s.update_rate) + " threshold " + std::to_string(s.threshold) +
         " history " + std::to_string(s.prediction_coefficient_history_ms) + " lag " +
         std::to_string(s.cross_correlation_config.max_lag) + " forgetting " +
         std::to_string(s.cross_correlation_config.forgetting_factor) + "\n";
}

std::string describe(const EchoCancellerConfig& c) {
  const AlignerConfig& a = c.aligner_config;
  const EraserConfig& e = c.eraser_config;
  std::string text = "aligner " + std::to_string(a.min_reference_signal_ms) + " " +
                     std::to_string(a.max_reference_signal_ms) + " " +
                     std::to_string(a.min_mixed_signal_ms) + " " +
                     std::to_string(a.max_mixed_signal_ms) + " threshold " +
                     std::to_string(a.latch_threshold) + " step " +
                     std::to_string(a.signal_step_ms) + " slide " +
                     std::to_string(a.slide_reference_signal) + "\n";
  text += "eraser support " + std::to_string(e.support_ms) + " smoothing " +
          std::to_string(e.frequency_smoothing_iterations) + " type " +
          std::to_string(e.eraser_type) + " data type " + std::to_string(e.eraser_data_type) +
          "\n";
  // additional_config is interpreted by eraser_type, so the text shows just the alternative that
  // the type selects; the other one has no meaning for this record.
  text += e.eraser_type == kEraserTypeLpc
              ? describe(e.additional_config.lpc_eraser.subband_eraser_config)
              : "empty " + std::to_string(e.additional_config.empty.empty_field) + "\n";
  text += "history " + std::to_string(c.sample_buffer_history_ms) + " precomputed " +
          std::to_string(c.precomputed_alignment) + "\n";
  return text;
}

// The text for input that sets no field at all. A changed default in the struct descriptions has
// to be changed here and in the LPC expectations too.
constexpr char kDefaults[] =
    "aligner 1200 1200 900 900 threshold 0.140000 step 100 slide 0\n"
    "eraser support 128 smoothing 3 type 0 data type 0\n"
    "empty 0\n"
    "history 64 precomputed -1\n";

// Apart from eraser_type, the values differ from the defaults, so a field that was dropped or
// stored in the wrong place changes the described text. The order is shuffled, but eraser_type
// still precedes additional_config, as the reader requires.
std::vector<uint8_t> every_field() {
  StructEncoder aligner(kAlignerConfigDescription);
  aligner.set("min_reference_signal_ms", 600)
      .set("max_reference_signal_ms", 1500)
      .set("min_mixed_signal_ms", 300)
      .set("max_mixed_signal_ms", 1000)
      .set("latch_threshold", 0.25)
      .set("signal_step_ms", 50)
      .set("slide_reference_signal", 1);
  StructEncoder eraser(kEraserConfigDescription);
  eraser.set("eraser_data_type", 1)
      .set("support_ms", 64)
      .set("eraser_type", 0)
      .set_struct("additional_config",
                  StructEncoder(kEmptyStructDescription).set("empty_field", 7))
      .set("frequency_smoothing_iterations", 0);
  StructEncoder top(kEchoCancellerConfigDescription);
  top.set("precomputed_alignment", 480)
      .set_struct("eraser_config", eraser)
      .set("sample_buffer_history_ms", 10)
      .set_struct("aligner_config", aligner);
  return top.encode();
}

// Wraps a subband struct in its two enclosing levels and the top-level config. Type 1 is set
// before additional_config so that the reader already knows to expect an LPCEraserConfig.
std::vector<uint8_t> lpc_eraser_of(const StructEncoder& subband) {
  StructEncoder top(kEchoCancellerConfigDescription);
  top.set_struct("eraser_config",
                 StructEncoder(kEraserConfigDescription)
                     .set("eraser_type", 1)
                     .set_struct("additional_config",
                                 StructEncoder(kLPCEraserConfigDescription)
                                     .set_struct("subband_eraser_config", subband)));
  return top.encode();
}

TEST_F(EchoCancellerConfigTest, ReadsDefaultsAndEveryField) {
  const std::string lpc_lines =
      "aligner 1200 1200 900 900 threshold 0.140000 step 100 slide 0\n"
      "eraser support 128 smoothing 3 type 1 data type 0\n";
  // The LPC case without additional_config shows that choosing type 1 is enough to fill the nested
  // defaults, such as order 3 and lag 2. The one after it sets two subband fields and expects
  // their neighbours to keep those defaults.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {"entry count 0", {0}, kDefaults},
      {"zero-length buffer", {}, kDefaults},
      {"every field, out of id order", every_field(),
       "aligner 600 1500 300 1000 threshold 0.250000 step 50 slide 1\n"
       "eraser support 64 smoothing 0 type 0 data type 1\n"
       "empty 7\n"
       "history 10 precomputed 480\n"},
      {"LPC eraser without additional config",
       StructEncoder(kEchoCancellerConfigDescription)
           .set_struct("eraser_config",
                       StructEncoder(kEraserConfigDescription).set("eraser_type", 1))
           .encode(),
       lpc_lines +
           "subband order 3 rate 30 threshold 0.000000 history 0 lag 2 forgetting 0.990000\n" +
           "history 64 precomputed -1\n"},
      {"LPC eraser with some subband fields",
       lpc_eraser_of(StructEncoder(kSubbandEraserConfigDescription)
                         .set("predictor_order", 5)
                         .set("threshold", 0.5)),
       lpc_lines +
           "subband order 5 rate 30 threshold 0.500000 history 0 lag 2 forgetting 0.990000\n" +
           "history 64 precomputed -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EchoCancellerConfig config;
    ASSERT_TRUE(read(kEchoCancellerConfigDescription, c.bytes, &config, sizeof(config)));
    EXPECT_EQ(describe(config), c.expected);
  }
  // The log is not cleared between the cases, so this one check covers them together: an accepted
  // configuration logs nothing.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(EchoCancellerConfigTest, RefusalsNameTheirCause) {
  // This message has no trailing newline, unlike the next one, so in the nested case the outer
  // struct's line follows it directly.
  const std::string not_valid =
      "EraserConfig.eraser_type is not a valid type for EraserConfig.additional_config";
  const std::string dependency =
      "eraser_type has not been set yet, and it is a dependency for additional_config.\n";
  // id 4 (an EmptyStruct with no fields) before id 3: the type comes too late.
  StructEncoder union_first(kEraserConfigDescription);
  union_first.set_struct("additional_config", StructEncoder(kEmptyStructDescription))
      .set("eraser_type", 0);
  // Leaving additional_config out shows that a bad type is refused on its own, even when no field
  // depending on it arrives.
  auto eraser_type = [](int type, bool with_additional_config) {
    StructEncoder eraser(kEraserConfigDescription);
    eraser.set("eraser_type", type);
    if (with_additional_config) {
      eraser.set_struct("additional_config", StructEncoder(kEmptyStructDescription));
    }
    return eraser;
  };
  // One level of nesting adds a second log line naming the outer field, after the message of the
  // inner failure.
  auto nested = [](const StructEncoder& eraser) {
    return StructEncoder(kEchoCancellerConfigDescription)
        .set_struct("eraser_config", eraser)
        .encode();
  };
  StructEncoder lpc_field_one(kLPCEraserConfigDescription);
  // Writes a field by bare id, because the description has none with id 1 to look up by name. The
  // encoded eraser is seven bytes: count, id 3, type, id 4, nested count, nested id 1 and this
  // payload byte. The reader stops after the nested id, hence pos 6 of size 7 in the expected log.
  lpc_field_one.set_raw(1, {0});
  StructEncoder lpc_eraser(kEraserConfigDescription);
  lpc_eraser.set("eraser_type", 1).set_struct("additional_config", lpc_field_one);

  const struct {
    const char* label;
    const StructDescription* description;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"additional config before its type", &kEraserConfigDescription, union_first.encode(),
       dependency},
      {"the same, nested", &kEchoCancellerConfigDescription, nested(union_first),
       dependency + "Failed to read EchoCancellerConfig.eraser_config\n"},
      {"type 2 with id 4", &kEraserConfigDescription, eraser_type(2, true).encode(), not_valid},
      {"type 2 without id 4", &kEraserConfigDescription, eraser_type(2, false).encode(),
       not_valid},
      {"type 255 without id 4", &kEraserConfigDescription, eraser_type(255, false).encode(),
       not_valid},
      {"type 2, nested", &kEchoCancellerConfigDescription, nested(eraser_type(2, false)),
       not_valid + "Failed to read EchoCancellerConfig.eraser_config\n"},
      {"LPCEraserConfig has no field 1", &kEraserConfigDescription, lpc_eraser.encode(),
       "Unknown field id 1 in LPCEraserConfig\n"
       "Unknown field diagnostics for struct LPCEraserConfig:\n"
       "Buffer: pos = 6 size = 7 contents = 00000000000000000000000000000000\n"
       "Fields set: 2 = 0"
       "Failed to read EraserConfig.additional_config\n"},
      // Entry count 1, id 4 (precomputed_alignment) and only two of its bytes.
      {"truncated scalar", &kEchoCancellerConfigDescription, {1, 4, 0xe0, 0x01},
       "read failed &read_target buffer.size 4 length 4 pos 2\n"
       "Failed to read EchoCancellerConfig.precomputed_alignment at 0x2\n"},
  };
  // In the truncated case the count and the id bring the reader to position 2. The scalar needs 4
  // bytes, and 2 + 4 = 6 runs past the buffer's size of 4; the message reports these three
  // numbers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Messages are compared whole, so text left from the previous case would make this one fail.
    log_.clear();
    // Some cases decode a bare eraser struct into this larger record. It has room because it
    // contains an EraserConfig, and its contents are not looked at after a refusal.
    EchoCancellerConfig config;
    EXPECT_FALSE(read(*c.description, c.bytes, &config, sizeof(config)));
    EXPECT_EQ(log_.text(), c.message);
  }
}

}  // namespace
}  // namespace sonmira
