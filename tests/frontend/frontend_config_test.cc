// The schema descriptions of the frontend's serialized structs: required
// fields, their reporting order and the defaults.
#include "sonmira/frontend/frontend_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonmira/frontend/nn_input.h"
#include "testing/struct_encoder.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

// Decodes one encoded struct and returns true just when the reader set ok to 1. The captured log
// is handed back on success and on failure alike. The arena is released before the return, so a
// caller may inspect the values stored in *out itself, but a pointer into the arena would dangle.
template <typename T>
bool read(const StructDescription& description, const std::vector<uint8_t>& bytes, T* out,
          std::string* log_text = nullptr) {
  // Constructed before the read so that messages logged while decoding fall inside the capture's
  // lifetime.
  testing::LogCapture log;
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  // Starts at 0, so a reader that leaves it untouched counts as a failure.
  int ok = 0;
  struct_read_as(description, &reader, out, &ok, &arena);
  arena_free_all(&arena);
  if (log_text != nullptr) *log_text = log.text();
  return ok == 1;
}

// Sets just the four required filterbank fields. Leaving out bits_NOT_USED and
// use_sqrt_correction_scale matters: DefaultsOfEveryOptionalField uses this encoder and expects
// their defaults, 12 and 1.
StructEncoder filterbank() {
  StructEncoder e(kFilterbankConfigDescription);
  e.set("channels", 40).set("upper_band_limit", 7500.0).set("lower_band_limit", 125.0).set(
      "output_scale", 64);
  return e;
}

// Walks the required list by growing prefixes: with missing = 2, frame_step_ms and frame_size_ms
// are encoded and window_preemp must be named. A new required field has to go into the list at the
// place where the reader checks it, or the prefix no longer ends just before the reported field.
TEST(FrontendConfigSchema, MissingRequiredFieldsAreReportedInOrder) {
  // Each row sets the fields before the one that must be reported.
  const std::vector<std::string> required = {"frame_step_ms", "frame_size_ms", "window_preemp",
                                             "stacker_left_context", "stacker_right_context"};
  // The bound is inclusive because the last round, with the five scalars set, leaves
  // filterbank_config as the one still absent. It is kept out of the list since it needs
  // set_struct.
  for (size_t missing = 0; missing <= required.size(); ++missing) {
    StructEncoder e(kFrontendConfigDescription);
    for (size_t i = 0; i < missing; ++i) e.set(required[i].c_str(), 1);
    // The optional fields and the later required ones do not change which is named.
    e.set("OBSOLETE_stacker_step", 1).set("apply_log_to_filterbank_output", 0);
    FrontendConfig config{};
    std::string text;
    EXPECT_FALSE(read(kFrontendConfigDescription, e.encode(), &config, &text));
    const std::string name = missing < required.size() ? required[missing] : "filterbank_config";
    // Comparing the whole text also proves that reading stops at the first gap: with missing = 0,
    // six required fields are absent, yet one line is logged.
    EXPECT_EQ(text, name + " has not been set in FrontendConfig.\n");
  }
}

// The first half repeats the prefix scheme on a filterbank alone. The second puts an incomplete
// filterbank inside an otherwise complete FrontendConfig to see how the failure travels outwards.
TEST(FrontendConfigSchema, FilterbankRequiredFieldsAreReportedInOrder) {
  const char* required[] = {"channels", "upper_band_limit", "lower_band_limit", "output_scale"};
  for (int missing = 0; missing < 4; ++missing) {
    StructEncoder fb(kFilterbankConfigDescription);
    for (int i = 0; i < missing; ++i) fb.set(required[i], 1);
    fb.set("bits_NOT_USED", 3);
    FilterbankConfig config{};
    std::string text;
    EXPECT_FALSE(read(kFilterbankConfigDescription, fb.encode(), &config, &text));
    EXPECT_EQ(text, std::string(required[missing]) + " has not been set in FilterbankConfig.\n");
  }
  // The outer required fields are present, so the failure has to come from the nested struct,
  // where channels alone is set and upper_band_limit is next in order.
  StructEncoder e(kFrontendConfigDescription);
  e.set("frame_step_ms", 10).set("frame_size_ms", 25).set("window_preemp", 0.0)
      .set("stacker_left_context", 0).set("stacker_right_context", 0)
      .set_struct("filterbank_config", StructEncoder(kFilterbankConfigDescription).set("channels", 4));
  FrontendConfig config{};
  std::string text;
  EXPECT_FALSE(read(kFrontendConfigDescription, e.encode(), &config, &text));
  // The inner message comes first, then the outer reader adds the path of the field it was
  // reading.
  EXPECT_EQ(text,
            "upper_band_limit has not been set in FilterbankConfig.\n"
            "Failed to read FrontendConfig.filterbank_config\n");
}

// The spectral subtraction, gain control and PCAN structs are not encoded at all, so their values
// show that an absent nested struct is filled with its own field defaults instead of causing a
// failure.
TEST(FrontendConfigSchema, DefaultsOfEveryOptionalField) {
  StructEncoder e(kFrontendConfigDescription);
  e.set("frame_step_ms", 10).set("frame_size_ms", 25).set("window_preemp", 0.97)
      .set("stacker_left_context", 3).set("stacker_right_context", 1)
      .set_struct("filterbank_config", filterbank());
  FrontendConfig c{};
  ASSERT_TRUE(read(kFrontendConfigDescription, e.encode(), &c));
  EXPECT_EQ(c.frame_step_ms, 10u);
  EXPECT_EQ(c.frame_size_ms, 25u);
  EXPECT_FLOAT_EQ(c.window_preemp, 0.97f);
  EXPECT_EQ(c.OBSOLETE_stacker_step, 3);
  EXPECT_EQ(c.filterbank_config.bits_NOT_USED, 12);
  EXPECT_EQ(c.filterbank_config.channels, 40);
  EXPECT_EQ(c.filterbank_config.use_sqrt_correction_scale, 1);
  EXPECT_EQ(c.spectral_subtraction_config.smoothing, 0.04f);
  EXPECT_EQ(c.spectral_subtraction_config.min_signal_remaining, 0.05f);
  EXPECT_EQ(c.spectral_subtraction_config.clamping, 0u);
  EXPECT_EQ(c.spectral_subtraction_config.smoothing_bits, 0);
  EXPECT_EQ(c.spectral_subtraction_config.alternate_smoothing, 0.0f);
  EXPECT_EQ(c.auto_gain_control_config.enabled, 0u);
  EXPECT_EQ(c.auto_gain_control_config.max_signal_gain, 30.0f);
  EXPECT_EQ(c.auto_gain_control_config.max_noise_gain, 10.0f);
  EXPECT_EQ(c.auto_gain_control_config.max_snr, 10);
  EXPECT_EQ(c.auto_gain_control_config.buffer_ms, 100.0f);
  EXPECT_EQ(c.auto_gain_control_config.ramp_step_ms, 10);
  EXPECT_EQ(c.auto_scale_fft_input, 0u);
  EXPECT_EQ(c.pcan_auto_gain_control_config.mode, 0u);
  EXPECT_EQ(c.pcan_auto_gain_control_config.strength, 0.95f);
  EXPECT_EQ(c.pcan_auto_gain_control_config.offset, 0.001f);
  EXPECT_EQ(c.pcan_auto_gain_control_config.gain_bits, 21);
  EXPECT_EQ(c.apply_log_to_filterbank_output, 1u);
}

// The optional values encoded here differ from the defaults, for instance 1 against 3 for
// OBSOLETE_stacker_step, so a reader that ignored the wire and filled in defaults would fail.
TEST(FrontendConfigSchema, NestedStructsReadFromTheWire) {
  StructEncoder e(kFrontendConfigDescription);
  e.set("frame_step_ms", 20).set("frame_size_ms", 30).set("window_preemp", 0.5)
      .set("stacker_left_context", 2).set("stacker_right_context", 0)
      .set("OBSOLETE_stacker_step", 1).set("auto_scale_fft_input", 1)
      .set("apply_log_to_filterbank_output", 0)
      .set_struct("spectral_subtraction_config",
                  StructEncoder(kSpectralSubtractionConfigDescription)
                      .set("smoothing_bits", 10).set("alternate_smoothing", 0.06))
      .set_struct("auto_gain_control_config",
                  StructEncoder(kAutoGainControlConfigDescription).set("enabled", 1).set("ramp_step_ms", 7))
      .set_struct("pcan_auto_gain_control_config",
                  StructEncoder(kPcanAutoGainControlConfigDescription).set("mode", 2).set("gain_bits", -3))
      .set_struct("filterbank_config", filterbank());
  FrontendConfig c{};
  ASSERT_TRUE(read(kFrontendConfigDescription, e.encode(), &c));
  EXPECT_EQ(c.frame_step_ms, 20u);
  EXPECT_EQ(c.OBSOLETE_stacker_step, 1);
  EXPECT_EQ(c.auto_scale_fft_input, 1u);
  EXPECT_EQ(c.apply_log_to_filterbank_output, 0u);
  EXPECT_EQ(c.spectral_subtraction_config.smoothing_bits, 10);
  EXPECT_EQ(c.spectral_subtraction_config.alternate_smoothing, 0.06f);
  EXPECT_EQ(c.spectral_subtraction_config.smoothing, 0.04f);  // default beside set fields
  EXPECT_EQ(c.auto_gain_control_config.enabled, 1u);
  EXPECT_EQ(c.auto_gain_control_config.ramp_step_ms, 7);
  EXPECT_EQ(c.auto_gain_control_config.buffer_ms, 100.0f);
  EXPECT_EQ(c.pcan_auto_gain_control_config.mode, 2u);
  // A negative value must keep its sign through encoding and reading.
  EXPECT_EQ(c.pcan_auto_gain_control_config.gain_bits, -3);
  EXPECT_EQ(c.filterbank_config.output_scale, 64);
}

// Covers both levels: the two required contexts of the stacker, then the stacker itself as a
// required struct of the outer config.
TEST(NNInputConfigSchema, RequiredFieldsAndDefaults) {
  FrontendToNNInputStackerConfig stacker{};
  std::string text;
  EXPECT_FALSE(read(kFrontendToNNInputStackerConfigDescription,
                    StructEncoder(kFrontendToNNInputStackerConfigDescription)
                        .set("stacked_frame_right_context", 1).set("process_steps", 2).encode(),
                    &stacker, &text));
  EXPECT_EQ(text, "stacked_frame_left_context has not been set in FrontendToNNInputStackerConfig.\n");
  // With the left context present the check moves on to the right one, which fixes the order of
  // the two.
  EXPECT_FALSE(read(kFrontendToNNInputStackerConfigDescription,
                    StructEncoder(kFrontendToNNInputStackerConfigDescription)
                        .set("stacked_frame_left_context", 1).encode(),
                    &stacker, &text));
  EXPECT_EQ(text, "stacked_frame_right_context has not been set in FrontendToNNInputStackerConfig.\n");

  FrontendToNNInputConfig config{};
  EXPECT_FALSE(read(kFrontendToNNInputConfigDescription,
                    StructEncoder(kFrontendToNNInputConfigDescription).set("num_nn_input_channels", 2).encode(),
                    &config, &text));
  EXPECT_EQ(text, "stacker has not been set in FrontendToNNInputConfig.\n");

  StructEncoder s(kFrontendToNNInputStackerConfigDescription);
  // The right context of -2 is accepted and returned unchanged, so reading the schema applies no
  // range check to it.
  s.set("stacked_frame_left_context", 4).set("stacked_frame_right_context", -2);
  ASSERT_TRUE(read(kFrontendToNNInputConfigDescription,
                   StructEncoder(kFrontendToNNInputConfigDescription).set_struct("stacker", s).encode(),
                   &config));
  EXPECT_EQ(config.stacker.stacked_frame_left_context, 4);
  EXPECT_EQ(config.stacker.stacked_frame_right_context, -2);
  EXPECT_EQ(config.stacker.stacked_frame_step, 0);
  EXPECT_EQ(config.stacker.rewind_steps, 0);
  EXPECT_EQ(config.stacker.process_steps, 1);
  EXPECT_EQ(config.num_nn_input_channels, 1);
}

}  // namespace
}  // namespace sonmira
