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
  ~EchoCancellerConfigTest() override { arena_free_all(&arena_); }

  // Reads `bytes` as `description` into `record`; false on failure.
  bool read(const StructDescription& description, const std::vector<uint8_t>& bytes,
            void* record) {
    StructReader reader = struct_reader_over(bytes.data(), bytes.size());
    int ok = -1;
    void* out = struct_read(&description, &reader, record, &ok, &arena_);
    EXPECT_EQ(ok, out != nullptr ? 1 : 0);
    return out != nullptr;
  }

  StructArena arena_ = arena_init_heap();
  testing::LogCapture log_;
};

TEST_F(EchoCancellerConfigTest, EmptyConfigurationTakesEveryDefault) {
  EchoCancellerConfig config;
  memset(&config, 0x5a, sizeof(config));
  ASSERT_TRUE(read(kEchoCancellerConfigDescription, {0}, &config));
  const AlignerConfig& a = config.aligner_config;
  EXPECT_EQ(a.min_reference_signal_ms, 1200);
  EXPECT_EQ(a.max_reference_signal_ms, 1200);
  EXPECT_EQ(a.min_mixed_signal_ms, 900);
  EXPECT_EQ(a.max_mixed_signal_ms, 900);
  EXPECT_EQ(a.latch_threshold, 0.14f);
  EXPECT_EQ(a.signal_step_ms, 100);
  EXPECT_EQ(a.slide_reference_signal, 0);
  const EraserConfig& e = config.eraser_config;
  EXPECT_EQ(e.support_ms, 128);
  EXPECT_EQ(e.frequency_smoothing_iterations, 3);
  EXPECT_EQ(e.eraser_type, kEraserTypeOriginal);
  EXPECT_EQ(e.additional_config.empty.empty_field, 0);
  EXPECT_EQ(e.eraser_data_type, kEraserDataTypeFloat);
  EXPECT_EQ(config.sample_buffer_history_ms, 64);
  EXPECT_EQ(config.precomputed_alignment, -1);
  EXPECT_EQ(log_.text(), "");

  // A zero-length buffer reads as an entry count of 0.
  EchoCancellerConfig from_nothing;
  ASSERT_TRUE(read(kEchoCancellerConfigDescription, {}, &from_nothing));
  EXPECT_EQ(from_nothing.precomputed_alignment, -1);
  EXPECT_EQ(from_nothing.aligner_config.max_mixed_signal_ms, 900);
}

TEST_F(EchoCancellerConfigTest, EveryFieldIsRead) {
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
  EchoCancellerConfig config;
  ASSERT_TRUE(read(kEchoCancellerConfigDescription, top.encode(), &config));
  EXPECT_EQ(config.aligner_config.min_reference_signal_ms, 600);
  EXPECT_EQ(config.aligner_config.max_reference_signal_ms, 1500);
  EXPECT_EQ(config.aligner_config.min_mixed_signal_ms, 300);
  EXPECT_EQ(config.aligner_config.max_mixed_signal_ms, 1000);
  EXPECT_EQ(config.aligner_config.latch_threshold, 0.25f);
  EXPECT_EQ(config.aligner_config.signal_step_ms, 50);
  EXPECT_EQ(config.aligner_config.slide_reference_signal, 1);
  EXPECT_EQ(config.eraser_config.support_ms, 64);
  EXPECT_EQ(config.eraser_config.frequency_smoothing_iterations, 0);
  EXPECT_EQ(config.eraser_config.eraser_type, 0);
  EXPECT_EQ(config.eraser_config.additional_config.empty.empty_field, 7);
  EXPECT_EQ(config.eraser_config.eraser_data_type, 1);
  EXPECT_EQ(config.sample_buffer_history_ms, 10);
  EXPECT_EQ(config.precomputed_alignment, 480);
}

TEST_F(EchoCancellerConfigTest, LpcEraserWithoutAdditionalConfigTakesItsDefaults) {
  EraserConfig config;
  memset(&config, 0x5a, sizeof(config));
  ASSERT_TRUE(read(kEraserConfigDescription,
                   StructEncoder(kEraserConfigDescription).set("eraser_type", 1).encode(),
                   &config));
  const SubbandEraserConfig& s = config.additional_config.lpc_eraser.subband_eraser_config;
  EXPECT_EQ(s.predictor_order, 3);
  EXPECT_EQ(s.update_rate, 30);
  EXPECT_EQ(s.threshold, 0.0f);
  EXPECT_EQ(s.prediction_coefficient_history_ms, 0);
  EXPECT_EQ(s.cross_correlation_config.max_lag, 2);
  EXPECT_EQ(s.cross_correlation_config.forgetting_factor, 0.99f);
}

TEST_F(EchoCancellerConfigTest, LpcEraserConfigIsReadIntoClearedStorage) {
  StructEncoder subband(kSubbandEraserConfigDescription);
  subband.set("predictor_order", 5).set("threshold", 0.5);
  StructEncoder eraser(kEraserConfigDescription);
  eraser.set("eraser_type", 1)
      .set_struct("additional_config",
                  StructEncoder(kLPCEraserConfigDescription).set_struct("subband_eraser_config",
                                                                        subband));
  EraserConfig config;
  memset(&config, 0x5a, sizeof(config));
  ASSERT_TRUE(read(kEraserConfigDescription, eraser.encode(), &config));
  const SubbandEraserConfig& s = config.additional_config.lpc_eraser.subband_eraser_config;
  EXPECT_EQ(s.predictor_order, 5);
  EXPECT_EQ(s.threshold, 0.5f);
  EXPECT_EQ(s.update_rate, 30);
  EXPECT_EQ(s.cross_correlation_config.max_lag, 2);
}

TEST_F(EchoCancellerConfigTest, AdditionalConfigBeforeEraserTypeFailsWithTheDependency) {
  // id 4 (an EmptyStruct with no fields), then id 3; the type follows too late.
  StructEncoder eraser(kEraserConfigDescription);
  eraser.set_struct("additional_config", StructEncoder(kEmptyStructDescription))
      .set("eraser_type", 0);
  EraserConfig config;
  EXPECT_FALSE(read(kEraserConfigDescription, eraser.encode(), &config));
  EXPECT_EQ(log_.text(),
            "eraser_type has not been set yet, and it is a dependency for additional_config.\n");

  log_.clear();
  EchoCancellerConfig top;
  EXPECT_FALSE(read(kEchoCancellerConfigDescription,
                    StructEncoder(kEchoCancellerConfigDescription)
                        .set_struct("eraser_config", eraser)
                        .encode(),
                    &top));
  EXPECT_EQ(log_.text(),
            "eraser_type has not been set yet, and it is a dependency for additional_config.\n"
            "Failed to read EchoCancellerConfig.eraser_config\n");
}

TEST_F(EchoCancellerConfigTest, UnknownEraserTypeIsNotAValidType) {
  const char kMessage[] =
      "EraserConfig.eraser_type is not a valid type for EraserConfig.additional_config";
  struct Case {
    const char* label;
    bool with_additional_config;
    int eraser_type;
  };
  for (const Case& c : {Case{"type 2 with id 4", true, 2}, Case{"type 2 without id 4", false, 2},
                        Case{"type 255 without id 4", false, 255}}) {
    SCOPED_TRACE(c.label);
    StructEncoder eraser(kEraserConfigDescription);
    eraser.set("eraser_type", c.eraser_type);
    if (c.with_additional_config) {
      eraser.set_struct("additional_config", StructEncoder(kEmptyStructDescription));
    }
    log_.clear();
    EraserConfig config;
    EXPECT_FALSE(read(kEraserConfigDescription, eraser.encode(), &config));
    EXPECT_EQ(log_.text(), kMessage);
  }

  // Through the top level, the absent eraser_config's defaults are fine but a
  // given one with a bad type fails and names the nested field.
  log_.clear();
  EchoCancellerConfig top;
  EXPECT_FALSE(read(kEchoCancellerConfigDescription,
                    StructEncoder(kEchoCancellerConfigDescription)
                        .set_struct("eraser_config",
                                    StructEncoder(kEraserConfigDescription).set("eraser_type", 2))
                        .encode(),
                    &top));
  EXPECT_EQ(log_.text(), std::string(kMessage) + "Failed to read EchoCancellerConfig.eraser_config\n");
}

TEST_F(EchoCancellerConfigTest, LpcEraserConfigHasNoFieldOne) {
  StructEncoder lpc(kLPCEraserConfigDescription);
  lpc.set_raw(1, {0});
  StructEncoder eraser(kEraserConfigDescription);
  eraser.set("eraser_type", 1).set_struct("additional_config", lpc);
  EraserConfig config;
  EXPECT_FALSE(read(kEraserConfigDescription, eraser.encode(), &config));
  const std::string text = log_.text();
  EXPECT_EQ(text.rfind("Unknown field id 1 in LPCEraserConfig\n", 0), 0u) << text;
  EXPECT_NE(text.find("Fields set: 2 = 0"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to read EraserConfig.additional_config\n"), std::string::npos)
      << text;
}

TEST_F(EchoCancellerConfigTest, TruncatedScalarFails) {
  // Entry count 1, id 4 (precomputed_alignment) and only two of its four bytes.
  EchoCancellerConfig config;
  EXPECT_FALSE(read(kEchoCancellerConfigDescription, {1, 4, 0xe0, 0x01}, &config));
  EXPECT_EQ(log_.text(),
            "read failed &read_target buffer.size 4 length 4 pos 2\n"
            "Failed to read EchoCancellerConfig.precomputed_alignment at 0x2\n");
}

}  // namespace
}  // namespace sonmira
