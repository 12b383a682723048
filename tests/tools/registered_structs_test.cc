// The library's own structs in the tool's registry: every top-level struct
// round-trips JSON -> data -> JSON -> data; EchoCancellerConfig files are
// verified by the stream's reader and data build, DnnEndpointerDataFile files
// by the data object's load and a stream build, MicroHotwordDataFile files by
// the data object's load and a recognizer's stage and network states, with
// the library's messages; DeepVerifierSpeakerModel files by the speaker model
// reader; FrontendConfig is nested, shown by schema and refused as a file of
// its own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "endpointer/endpointer_testing.h"
#include "hotword/hotword_testing.h"
#include "sonmira/echo_canceller/echo_canceller_config.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/hotword/speaker_model.h"
#include "sonmira/support/struct_reader.h"
#include "tools/sonmira/lib/datafile_codec.h"
#include "tools/sonmira/lib/struct_registry.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::run_tool;
using testing::TempDir;
using testing::ToolRun;

// The registry passed here is what makes the library's structs known to the datafile commands.
ToolRun run(const std::vector<std::string>& args) {
  return run_tool(args, tool::tool_struct_registry());
}

// Every field, with the original eraser in fixed point.
constexpr char kFullOriginal[] = R"({
  "struct": "EchoCancellerConfig",
  "value": {
    "aligner_config": {"min_reference_signal_ms": 1000, "max_reference_signal_ms": 1500,
                       "min_mixed_signal_ms": 700, "max_mixed_signal_ms": 800,
                       "latch_threshold": 0.2, "signal_step_ms": 50, "slide_reference_signal": 1},
    "eraser_config": {"support_ms": 64, "frequency_smoothing_iterations": 2, "eraser_type": 0,
                      "additional_config": {"empty_field": 7}, "eraser_data_type": 1},
    "sample_buffer_history_ms": 100,
    "precomputed_alignment": -1
  }
})";

// The LPC eraser with every nested struct, and the fields in another order.
constexpr char kFullLpc[] = R"({
  "struct": "EchoCancellerConfig",
  "value": {
    "precomputed_alignment": 320,
    "eraser_config": {
      "eraser_type": 1,
      "additional_config": {
        "subband_eraser_config": {
          "cross_correlation_config": {"max_lag": 4, "forgetting_factor": 0.95},
          "predictor_order": 5, "update_rate": 20, "threshold": 0.25,
          "prediction_coefficient_history_ms": 40
        }
      },
      "support_ms": 256
    },
    "aligner_config": {"latch_threshold": 0.3}
  }
})";

// JSON -> data -> JSON -> data: the same bytes and the same JSON twice.
void expect_round_trip(const TempDir& dir, const std::string& json,
                       const std::vector<std::string>& flags,
                       const std::string& name = "EchoCancellerConfig") {
  // Works through a.json, a.data, b.json, b.data and c.json in the given directory and leaves them
  // there; tests below read a.data and b.json afterwards. The flags go to both compile and dump.
  // The first JSON is not compared with the dumped one, as its layout and number spelling may
  // differ; the comparison starts with the data.
  testing::write_text(dir.file("a.json"), json);
  std::vector<std::string> compile = {"datafile", "compile", dir.file("a.json"), "-o",
                                      dir.file("a.data")};
  // Flags are appended at the end so that the positions reused below stay put: 2 is the input and
  // 4 the output of compile, 2 the input and 6 the output of dump.
  compile.insert(compile.end(), flags.begin(), flags.end());
  const ToolRun first = run(compile);
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<std::string> dump = {"datafile", "dump", dir.file("a.data"), "--struct", name,
                                   "-o", dir.file("b.json")};
  dump.insert(dump.end(), flags.begin(), flags.end());
  const ToolRun dumped = run(dump);
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.err, "");
  // The second pass swaps the file names in the same argument lists, so both passes run with
  // identical options.
  compile[2] = dir.file("b.json");
  compile[4] = dir.file("b.data");
  const ToolRun second = run(compile);
  ASSERT_EQ(second.status, 0) << second.err;
  // Equal data shows that the dump lost nothing that the encoder writes. The JSON comparison
  // further down then shows that the dump's own form is stable.
  EXPECT_EQ(testing::read_bytes(dir.file("b.data")), testing::read_bytes(dir.file("a.data")));
  dump[2] = dir.file("b.data");
  dump[6] = dir.file("c.json");
  ASSERT_EQ(run(dump).status, 0);
  EXPECT_EQ(testing::read_bytes(dir.file("c.json")), testing::read_bytes(dir.file("b.json")));
}

// Reads the bytes with the library's reader rather than the tool's decoder, so that a mistake
// shared by the tool's two directions still shows.
EchoCancellerConfig read_config(const std::vector<uint8_t>& bytes) {
  EchoCancellerConfig config;
  // The struct starts out filled with a nonzero pattern, so a field the reader fails to set shows
  // as garbage instead of passing for a zero default.
  memset(&config, 0xAB, sizeof(config));
  // The arena has no memory behind it, so this read has to manage without allocating.
  StructArena arena = arena_init_fixed(nullptr, 0);
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  // EXPECT_NE is used because the function returns a value, which the ASSERT forms do not allow. A
  // failed read is recorded and the struct is returned all the same.
  EXPECT_NE(struct_read_as(kEchoCancellerConfigDescription, &reader, &config, &ok, &arena),
            nullptr);
  return config;
}

TEST(EchoCancellerConfigFile, DefaultsOnly) {
  TempDir dir;
  expect_round_trip(dir, R"({"struct": "EchoCancellerConfig"})", {});
  // A struct without a value encodes as a single zero byte, its field count. The dump gives back
  // an empty value and does not spell out the defaults.
  EXPECT_EQ(testing::read_bytes(dir.file("a.data")), std::vector<uint8_t>{0});
  EXPECT_EQ(run({"datafile", "dump", dir.file("a.data"), "--struct", "EchoCancellerConfig"}).out,
            "{\n  \"struct\": \"EchoCancellerConfig\",\n  \"value\": {}\n}\n");
}

TEST(EchoCancellerConfigFile, EveryFieldOfTheOriginalEraser) {
  TempDir dir;
  expect_round_trip(dir, kFullOriginal, {});
  // These checks catch what a round trip cannot: two fields swapped in both the encoder and the
  // decoder would still reproduce the same bytes, but would land in the wrong members here.
  const EchoCancellerConfig c = read_config(testing::read_bytes(dir.file("a.data")));
  EXPECT_EQ(c.aligner_config.max_reference_signal_ms, 1500);
  EXPECT_FLOAT_EQ(c.aligner_config.latch_threshold, 0.2f);
  EXPECT_EQ(c.aligner_config.slide_reference_signal, 1);
  // The additional_config member read here goes with eraser_type 0. The LPC test below, with
  // eraser_type 1, reads the same part of the config through lpc_eraser.
  EXPECT_EQ(c.eraser_config.additional_config.empty.empty_field, 7);
  EXPECT_EQ(c.eraser_config.eraser_data_type, kEraserDataTypeFixed);
  EXPECT_EQ(c.sample_buffer_history_ms, 100);
}

// The stream refuses the LPC eraser, so its file needs --no-verify both ways.
TEST(EchoCancellerConfigFile, LpcEraserWithEveryNestedStruct) {
  TempDir dir;
  // The flag reaches the dump as well as the compile, since both verify by default and both would
  // refuse this eraser.
  expect_round_trip(dir, kFullLpc, {"--no-verify"});
  const EchoCancellerConfig c = read_config(testing::read_bytes(dir.file("a.data")));
  const SubbandEraserConfig& s = c.eraser_config.additional_config.lpc_eraser.subband_eraser_config;
  EXPECT_EQ(s.cross_correlation_config.max_lag, 4);
  EXPECT_FLOAT_EQ(s.cross_correlation_config.forgetting_factor, 0.95f);
  EXPECT_EQ(s.predictor_order, 5);
  EXPECT_EQ(s.update_rate, 20);
  EXPECT_FLOAT_EQ(s.threshold, 0.25f);
  EXPECT_EQ(s.prediction_coefficient_history_ms, 40);
  EXPECT_EQ(c.precomputed_alignment, 320);
  EXPECT_EQ(c.eraser_config.support_ms, 256);
  // The dump keeps the file's field order.
  const ToolRun dumped = run({"datafile", "dump", dir.file("a.data"), "--struct",
                              "EchoCancellerConfig", "--no-verify"});
  // The sample lists precomputed_alignment, then eraser_config, then aligner_config, which is not
  // the order of the other sample. Comparing positions shows that the file's order survives
  // instead of being sorted by field number.
  EXPECT_LT(dumped.out.find("\"precomputed_alignment\""), dumped.out.find("\"eraser_config\""));
  EXPECT_LT(dumped.out.find("\"eraser_config\""), dumped.out.find("\"aligner_config\""));
}

// Verification is the stream's own: its reader, then its data build at the
// sample rate, each refusal with the library's messages.
TEST(EchoCancellerConfigFile, RefusalsCarryTheLibraryMessages) {
  TempDir dir;
  // The '@' in the expected messages stands for the temporary directory, whose path is known only
  // at run time. The order of the cases matters: the step case is last because its in.json is used
  // again after the loop.
  const struct {
    const char* label;
    std::string json;
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {"LPC eraser", kFullLpc, {},
       "sonmira datafile compile: the library refuses the EchoCancellerConfig built from "
       "'@/in.json' (nothing written; --no-verify writes it anyway):\n"
       "  LPC eraser is not supported in echo_canceller_legacy\n"},
      {"eraser type 2",
       R"({"struct": "EchoCancellerConfig", "value": {"eraser_config":
          {"eraser_type": 2}}})",
       {},
       "sonmira datafile compile: the library refuses the EchoCancellerConfig built from "
       "'@/in.json' (nothing written; --no-verify writes it anyway):\n"
       "  EraserConfig.eraser_type is not a valid type for EraserConfig.additional_config\n"
       "  Failed to read EchoCancellerConfig.eraser_config\n"},
      {"step of no sample at the given rate",
       R"({"struct": "EchoCancellerConfig", "value": {"aligner_config": {"signal_step_ms": 1}}})",
       {"--sample-rate", "500"},
       "sonmira datafile compile: the library refuses the EchoCancellerConfig built from "
       "'@/in.json' (nothing written; --no-verify writes it anyway):\n"
       "  AlignerConfig.signal_step_ms 1 is less than one sample at 500 Hz.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_text(dir.file("in.json"), c.json);
    std::vector<std::string> args = {"datafile", "compile", dir.file("in.json"), "-o",
                                     dir.file("out.data")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 1);
    std::string expected = c.err;
    // Each pass replaces one '@' and searches again from the start. This relies on the directory's
    // path holding no '@' itself.
    for (size_t at; (at = expected.find('@')) != std::string::npos;) {
      expected.replace(at, 1, dir.path());
    }
    EXPECT_EQ(result.err, expected);
    // The output must be missing after each refusal. No case removes it, so one wrongly written
    // file would also fail the cases that follow.
    EXPECT_FALSE(testing::file_exists(dir.file("out.data")));
  }
  // The same step is fine at 16 kHz, the default rate.
  const ToolRun at_16k = run({"datafile", "compile", dir.file("in.json"), "-o",
                              dir.file("out.data")});
  EXPECT_EQ(at_16k.status, 0) << at_16k.err;
  // dump verifies the same way.
  testing::write_bytes(dir.file("lpc.data"), {1, 2, 1, 3, 1});  // eraser_config {eraser_type 1}
  const ToolRun dumped = run({"datafile", "dump", dir.file("lpc.data"), "--struct",
                              "EchoCancellerConfig"});
  EXPECT_EQ(dumped.status, 1);
  EXPECT_EQ(dumped.err, "sonmira datafile dump: '" + dir.file("lpc.data") +
                            "' is not a valid EchoCancellerConfig:\n"
                            "  LPC eraser is not supported in echo_canceller_legacy\n");
  // With no magic or version number, the file is told by reading it as the
  // one registered struct that has neither.
  const ToolRun detected = run({"datafile", "dump", dir.file("out.data")});
  EXPECT_EQ(detected.status, 0) << detected.err;
  EXPECT_EQ(detected.out.find("{\n  \"struct\": \"EchoCancellerConfig\""), 0u) << detected.out;
}

// An endpointer data file with every struct it holds: the settings with all
// six fields, a frontend with every optional stage, all eight machine
// settings, a two-layer network (the energy scorer of the endpointer tests,
// speech at output 1 here) and a sealed model id.
constexpr char kFullEndpointer[] = R"({
  "struct": "DnnEndpointerDataFile",
  "model_name": "tool-test-endpointer-v2",
  "value": {
    "config": {
      "threshold": 0.625, "num_targets": 2, "target_class": 1,
      "frontend_config": {
        "frame_step_ms": 10, "frame_size_ms": 25, "window_preemp": 0.97,
        "stacker_left_context": 1, "stacker_right_context": 0, "OBSOLETE_stacker_step": 1,
        "filterbank_config": {"bits_NOT_USED": 12, "channels": 16, "upper_band_limit": 7000,
                              "lower_band_limit": 100, "output_scale": 64,
                              "use_sqrt_correction_scale": 1},
        "spectral_subtraction_config": {"smoothing": 0.02, "min_signal_remaining": 0.1,
                                        "clamping": 0, "smoothing_bits": 8,
                                        "alternate_smoothing": 0.01},
        "auto_gain_control_config": {"enabled": 0, "max_signal_gain": 20, "max_noise_gain": 5,
                                     "max_snr": 12, "buffer_ms": 80, "ramp_step_ms": 10},
        "auto_scale_fft_input": 0,
        "pcan_auto_gain_control_config": {"mode": 0, "strength": 0.9, "offset": 0.01,
                                          "gain_bits": 21},
        "apply_log_to_filterbank_output": 1
      },
      "ep_machine_config": {"endpoint_margin": 15, "onset_window": 12, "speech_on_window": 31,
                            "offset_window": 14, "onset_detect_dur": 7, "onset_confirm_dur": 6,
                            "on_maintain_dur": 8, "offset_confirm_dur": 11},
      "OBSOLETE_stacker_step": 3
    },
    "ep_nn_config": {
      "num_layers": 2,
      "layers": [
        {"weights_size": 32, "bytes_per_weight": 1,
         "weights": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1],
         "biases_size": 1, "bytes_per_bias": 4, "biases": [-3840],
         "output_scale": 128, "input_dimension": 32, "output_dimension": 1,
         "weights_stride": 32, "activation_type": 0, "filter_type": 0,
         "delay_before_output": 0, "use_partial_input": 0},
        {"weights_size": 16, "bytes_per_weight": 1,
         "weights": [-4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0],
         "biases_size": 2, "bytes_per_bias": 4, "biases": [80, -80],
         "output_scale": 4, "input_dimension": 1, "output_dimension": 2,
         "weights_stride": 8, "activation_type": 1}
      ],
      "weight_type": 1, "bias_type": 2, "flags": 0, "model_type": 0,
      "model_output_scale": 1, "output_function": 1, "num_state_tensors": 0
    }
  }
})";

// A hotword data file with every struct it holds and every field of each:
// four log-mel channels, a main stage of two targets with a threshold table
// and slider factors, coarse and reference stages, speaker verification
// with an interval, every input stacker, the four networks (band scorers of
// the hotword tests) and a sealed model id.
constexpr char kFullHotword[] = R"({
  "struct": "MicroHotwordDataFile",
  "model_name": "tool-test-hotword-v1",
  "value": {
    "config": {
      "frontend_config": {
        "frame_step_ms": 10, "frame_size_ms": 25, "window_preemp": 0.0,
        "stacker_left_context": 0, "stacker_right_context": 0, "OBSOLETE_stacker_step": 1,
        "filterbank_config": {"channels": 4, "upper_band_limit": 7500.0, "lower_band_limit": 125.0,
                              "output_scale": 64},
        "spectral_subtraction_config": {"min_signal_remaining": 1.0}
      },
      "hotword_config": {
        "num_hotwords": 1, "num_targets": 2,
        "hotwords": [
          {"threshold": 0.5, "num_targets": 2, "target_ids": [0, 1],
           "phrase_size": 10, "phrase": {"text": "ok sonmira"},
           "threshold_table_size": 1,
           "threshold_table_config": [
             {"threshold": 0.3, "lower_threshold": 0.2, "enrollment_threshold": 0.1,
              "near_miss_threshold": 0.15, "cleaner_low_threshold": 0.2,
              "federated_caching_threshold": 0.25}],
           "lower_threshold": 0.4, "enrollment_threshold": 0.3, "score_target_id": -1,
           "near_miss_threshold": 0.25, "near_miss_min_frame_separation": 10,
           "near_miss_max_frame_separation": 40, "hotword_score_history_size": 8,
           "cleaner_low_threshold": 0.35, "enable_sid": 1, "start_time_ms_offset": 50,
           "federated_caching_threshold": 0.45, "near_miss_timeout_frames": 30}
        ],
        "targets": [{"smoothing_window_size": 2, "threshold": 0.05},
                    {"smoothing_window_size": 3, "threshold": 0.0}],
        "sliding_window_size": 50,
        "num_slider_threshold_adjustment_factors": 3,
        "slider_threshold_adjustment_factors": [10, -20, 30]
      },
      "hotword_frontend_to_nn_input": {
        "stacker": {"stacked_frame_left_context": 0, "stacked_frame_right_context": 0,
                    "stacked_frame_step": 1, "rewind_steps": 0, "process_steps": 1},
        "num_nn_input_channels": 1
      },
      "speaker_id_config": {
        "id": 123456789, "threshold": 0.6, "dvector_type": 0, "OBSOLETE_rewind_frames": -1,
        "adaptation_threshold": 0.8, "authentication_threshold": 0.9,
        "OBSOLETE_unstacked_rewind_frames": 6, "max_voice_unlock_impostor_attempts": 5,
        "offset_from_last_hotword_target_for_rewind": 1, "num_intervals": 1,
        "intervals": [{"label": 1, "left_boundary_inclusive": 0.5,
                       "right_boundary_exclusive": 1.0}]
      },
      "speaker_id_frontend_to_nn_input": {
        "stacker": {"stacked_frame_left_context": 0, "stacked_frame_right_context": 0,
                    "stacked_frame_step": 2}
      },
      "coarse_hotword_config": {
        "num_hotwords": 1, "num_targets": 1,
        "hotwords": [{"threshold": 0.2, "num_targets": 1, "target_ids": [0]}],
        "targets": [{"smoothing_window_size": 1, "threshold": 0.0}],
        "sliding_window_size": 100
      },
      "coarse_hotword_frontend_to_nn_input": {
        "stacker": {"stacked_frame_left_context": 0, "stacked_frame_right_context": 0}
      },
      "reference_hotword_config": {
        "num_hotwords": 1, "num_targets": 1,
        "hotwords": [{"threshold": 0.7, "num_targets": 1, "target_ids": [0]}],
        "targets": [{"smoothing_window_size": 1, "threshold": 0.0}],
        "sliding_window_size": 100
      },
      "reference_hotword_frontend_to_nn_input": {
        "stacker": {"stacked_frame_left_context": 0, "stacked_frame_right_context": 1}
      },
      "flags": 1, "rewind_frames": 30, "coarse_pad_frames": 3, "audio_pad_ms": 100,
      "maximum_audio_preamble_ms": 1000
    },
    "hotword_nn_config": {
      "num_layers": 2,
      "layers": [
        {"weights_size": 16, "bytes_per_weight": 1,
         "weights": [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0],
         "biases_size": 2, "bytes_per_bias": 4, "biases": [-900, -900], "output_scale": 4,
         "input_dimension": 4, "output_dimension": 2, "weights_stride": 8, "activation_type": 0},
        {"weights_size": 16, "bytes_per_weight": 1,
         "weights": [127, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 0, 0, 0, 0],
         "biases_size": 2, "bytes_per_bias": 4, "biases": [0, 0], "output_scale": 2,
         "input_dimension": 2, "output_dimension": 2, "weights_stride": 8, "activation_type": 1}
      ],
      "weight_type": 1, "bias_type": 2, "flags": 0, "output_function": 5
    },
    "coarse_hotword_nn_config": {
      "num_layers": 2,
      "layers": [
        {"weights_size": 8, "bytes_per_weight": 1, "weights": [1, 1, 1, 1, 0, 0, 0, 0],
         "biases_size": 1, "bytes_per_bias": 4, "biases": [-1800], "output_scale": 9,
         "input_dimension": 4, "output_dimension": 1, "weights_stride": 8, "activation_type": 0},
        {"weights_size": 8, "bytes_per_weight": 1, "weights": [127, 0, 0, 0, 0, 0, 0, 0],
         "biases_size": 1, "bytes_per_bias": 4, "biases": [0], "output_scale": 2,
         "input_dimension": 1, "output_dimension": 1, "weights_stride": 8, "activation_type": 1}
      ],
      "weight_type": 1, "bias_type": 2, "flags": 0, "output_function": 5
    },
    "speaker_id_nn_config": {
      "num_layers": 2,
      "layers": [
        {"weights_size": 16, "bytes_per_weight": 1,
         "weights": [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0],
         "biases_size": 2, "bytes_per_bias": 4, "biases": [-900, -900], "output_scale": 4,
         "input_dimension": 4, "output_dimension": 2, "weights_stride": 8, "activation_type": 0},
        {"weights_size": 16, "bytes_per_weight": 1,
         "weights": [127, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 0, 0, 0, 0],
         "biases_size": 2, "bytes_per_bias": 4, "biases": [0, 0], "output_scale": 2,
         "input_dimension": 2, "output_dimension": 2, "weights_stride": 8, "activation_type": 1}
      ],
      "weight_type": 1, "bias_type": 2, "flags": 0, "output_function": 2
    },
    "minor_version": 1,
    "reference_hotword_nn_config": {
      "num_layers": 2,
      "layers": [
        {"weights_size": 8, "bytes_per_weight": 1, "weights": [1, 1, 1, 1, 0, 0, 0, 0],
         "biases_size": 1, "bytes_per_bias": 4, "biases": [-1800], "output_scale": 9,
         "input_dimension": 8, "output_dimension": 1, "weights_stride": 8, "activation_type": 0},
        {"weights_size": 8, "bytes_per_weight": 1, "weights": [127, 0, 0, 0, 0, 0, 0, 0],
         "biases_size": 1, "bytes_per_bias": 4, "biases": [0], "output_scale": 2,
         "input_dimension": 1, "output_dimension": 1, "weights_stride": 8, "activation_type": 1}
      ],
      "weight_type": 1, "bias_type": 2, "flags": 0, "output_function": 5
    }
  }
})";

// A speaker model of 10 activations with every field.
constexpr char kFullSpeakerModel[] = R"({
  "struct": "DeepVerifierSpeakerModel",
  "value": {
    "verifier_id": 72623859790382856, "magnitude": 4660, "train_count": 3,
    "activations_size": 10, "activations": [-5, -4, -3, -2, -1, 0, 1, 2, 3, 4],
    "dvector_type": 2
  }
})";

// JSON -> data -> JSON -> data for every top-level struct the tool knows; a
// struct registered without a sample here fails.
const std::map<std::string, std::string>& top_level_samples() {
  // The keys must equal the registered names, because the tests below look samples up by entry
  // name. The map is a function-local static, built on first use, so the returned reference stays
  // valid for the rest of the run.
  static const std::map<std::string, std::string> samples = {
      {"EchoCancellerConfig", kFullOriginal},
      {"DnnEndpointerDataFile", kFullEndpointer},
      {"MicroHotwordDataFile", kFullHotword},
      {"DeepVerifierSpeakerModel", kFullSpeakerModel},
  };
  return samples;
}

TEST(RegisteredStructs, EveryTopLevelStructRoundTrips) {
  for (const tool::RegisteredStruct& entry : tool::tool_struct_registry().entries()) {
    // Nested structs are skipped because the datafile commands refuse them as files of their own.
    if (entry.role != tool::StructRole::kTopLevel) continue;
    SCOPED_TRACE(entry.name);
    auto sample = top_level_samples().find(entry.name);
    if (sample == top_level_samples().end()) {
      // A missing sample is recorded as a failure and the loop goes on, so that one gap does not
      // hide the results of the remaining structs.
      ADD_FAILURE() << "no round-trip sample for " << entry.name;
      continue;
    }
    TempDir dir;
    // No flags are given, so verification is on: a sample has to satisfy the library as well as
    // survive the conversion.
    expect_round_trip(dir, sample->second, {}, entry.name);
  }
}

// The library's writer and the tool's encoder write every registered struct
// byte for byte alike: the top-level samples, the LPC configuration, and each
// nested struct as it stands inside a sample.
TEST(RegisteredStructs, WriterAndEncoderAgreeOnEveryStruct) {
  const tool::StructRegistry& registry = tool::tool_struct_registry();
  // Several samples may stand under one name. EchoCancellerConfig gets two because a single file
  // can hold just one of the two eraser kinds.
  std::map<std::string, std::vector<std::string>> samples;
  for (const auto& [name, json] : top_level_samples()) samples[name].push_back(json);
  samples["EchoCancellerConfig"].push_back(kFullLpc);
  const tool::Json endpointer = tool::Json::parse(kFullEndpointer);
  // The frontend sample is lifted out of the endpointer sample, so a change made to that text is
  // covered here without a second copy.
  samples["FrontendConfig"].push_back(
      tool::Json{{"struct", "FrontendConfig"},
                 {"value", endpointer["value"]["config"]["frontend_config"]}}
          .dump());
  for (const tool::RegisteredStruct& entry : registry.entries()) {
    SCOPED_TRACE(entry.name);
    // The square brackets create an empty list for an unknown name. That is reported here, and the
    // loop below then has nothing to run.
    if (samples[entry.name].empty()) ADD_FAILURE() << "no sample for " << entry.name;
    for (const std::string& json : samples[entry.name]) {
      std::vector<uint8_t> bytes;
      std::string error;
      // The conversion function is called directly because the compile command would refuse two of
      // these samples: FrontendConfig as a nested struct, and the LPC configuration when it is
      // verified.
      ASSERT_TRUE(tool::datafile_compile(tool::Json::parse(json), registry, ".", &bytes, nullptr,
                                         &error))
          << error;
      testing::expect_writers_agree(registry, entry, bytes);
    }
  }
  // Files written by the endpointer tests' builders, in their own field order.
  const tool::RegisteredStruct* file = registry.find("DnnEndpointerDataFile");
  testing::EndpointerFileOptions context = testing::scene_endpointer_options();
  context.left_context = 3;
  context.stacker_step = 2;
  testing::expect_writers_agree(registry, *file, testing::endpointer_file_bytes(context));
}

TEST(DnnEndpointerDataFile, EveryFieldReachesTheLoadedData) {
  TempDir dir;
  // The round trip leaves a.data and b.json in the directory; the rest of the test uses the first
  // for loading and the second for comparing the dump.
  expect_round_trip(dir, kFullEndpointer, {}, "DnnEndpointerDataFile");
  const std::vector<uint8_t> file = testing::read_bytes(dir.file("a.data"));
  // This buffer must outlive the loaded object, whose model id points into it, as the pointer
  // check further down shows.
  const testing::AlignedBytes bytes(file);
  LoadedEndpointerData* loaded = endpointer_data_load(bytes.data(), bytes.size(), 16000);
  ASSERT_NE(loaded, nullptr);
  const EndpointerData* data = loaded->data;
  EXPECT_FLOAT_EQ(data->threshold, 0.625f);
  EXPECT_EQ(data->num_targets, 2);
  EXPECT_EQ(data->target_class, 1);
  EXPECT_EQ(data->config.OBSOLETE_stacker_step, 3);
  // A step of 10 ms at 16000 Hz is 160 samples, so the loaded value depends on the rate given to
  // the load call.
  EXPECT_EQ(data->frontend.frame_step, 160);
  EXPECT_EQ(data->frontend.left_context, 1);
  EXPECT_EQ(data->frontend.filterbank.num_channels, 16);
  const FrontendConfig& frontend = data->config.frontend_config;
  EXPECT_FLOAT_EQ(frontend.window_preemp, 0.97f);
  EXPECT_EQ(frontend.spectral_subtraction_config.smoothing_bits, 8);
  EXPECT_EQ(frontend.auto_gain_control_config.max_snr, 12);
  EXPECT_FLOAT_EQ(frontend.pcan_auto_gain_control_config.strength, 0.9f);
  // The eight values stand in the order of the struct's members, which is also their order in the
  // sample. Comparing the memory covers them in one go, so a swapped pair is found too.
  const EndpointerMachineConfig expected{15, 12, 31, 14, 7, 6, 8, 11};
  EXPECT_EQ(memcmp(&data->machine, &expected, sizeof(expected)), 0);
  EXPECT_EQ(data->network->num_layers, 2u);
  // The 32 inputs are 16 channels times two frames, the current one and one of left context.
  // Changing channels or contexts in the sample means changing this layer too.
  EXPECT_EQ(data->network->layers[0].input_dimension, 32);
  EXPECT_EQ(data->network->output_function, 1u);
  // The stored id is the name plus 23 further bytes, here 23 + 23 = 46. The 23 in the next
  // comparison is the length of the name and equals the other number by chance.
  ASSERT_EQ(loaded->model_id_length, strlen("tool-test-endpointer-v2") + 23);
  EXPECT_EQ(memcmp(loaded->model_id, "tool-test-endpointer-v2", 23), 0);
  // The id ends exactly where the file ends. The corruption tests depend on this when they count
  // back from the end to reach the name.
  EXPECT_EQ(loaded->model_id + loaded->model_id_length, bytes.data() + bytes.size());
  loaded_endpointer_data_free(loaded);
  // The magic number tells the struct: no --struct needed.
  const ToolRun dumped = run({"datafile", "dump", dir.file("a.data")});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  const std::vector<uint8_t> json = testing::read_bytes(dir.file("b.json"));
  // The dump to standard output must match the file written with -o during the round trip, byte
  // for byte.
  EXPECT_EQ(dumped.out, std::string(json.begin(), json.end()));
}

// Files written by the endpointer tests' StructEncoder builders (contexts,
// a stacker step, no model id, defaults left out) dump to JSON that
// compiles back to the same bytes.
TEST(DnnEndpointerDataFile, EncodedFilesRebuildFromTheirDump) {
  TempDir dir;
  // Two frames of right context and a stacker step of 2 are set here, which the hand-written
  // sample does not cover: it has no right context and a step of 1.
  testing::EndpointerFileOptions context = testing::scene_endpointer_options();
  context.left_context = 3;
  context.right_context = 2;
  context.stacker_step = 2;
  testing::EndpointerFileOptions unsealed;
  unsealed.target_class = 0;
  unsealed.num_targets = 2;
  const struct {
    const char* label;
    testing::EndpointerFileOptions options;
  } cases[] = {{"scene file", testing::scene_endpointer_options()},
               {"contexts and stacker step", context},
               {"no model id", unsealed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> file = testing::endpointer_file_bytes(c.options);
    testing::write_bytes(dir.file("in.data"), file);
    // No --struct is given, so the struct is found from the file itself in each case, also in the
    // one without a model id.
    const ToolRun dumped = run({"datafile", "dump", dir.file("in.data"), "-o", dir.file("in.json")});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.err, "");
    const ToolRun compiled = run({"datafile", "compile", dir.file("in.json"), "-o",
                                  dir.file("out.data")});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    // The comparison is against the builder's bytes, which did not come from the tool. It holds
    // only if the dump keeps the field order and does not add the defaults that the builder left
    // out.
    EXPECT_EQ(testing::read_bytes(dir.file("out.data")), file);
  }
}

// Verification is the data object's own load (reader, frontend and network
// builds, checksum) at the sample rate, then a stream build.
TEST(DnnEndpointerDataFile, RefusalsCarryTheLibraryMessages) {
  TempDir dir;
  std::vector<uint8_t> corrupted = testing::endpointer_file_bytes(testing::scene_endpointer_options());
  // 23 bytes follow the name, so the byte 24 from the end is the last one of the name. Flipping
  // one bit there leaves the lengths and the structure intact, and the checksum alone can notice
  // it.
  corrupted[corrupted.size() - 24] ^= 1;  // the model name's last letter
  testing::write_bytes(dir.file("corrupted.data"), corrupted);
  std::vector<uint8_t> version = testing::endpointer_file_bytes({});
  version[3] = 1;  // after the field count and the magic number
  testing::write_bytes(dir.file("version.data"), version);
  // The file without its network: everything before ep_nn_config, closed.
  const std::string full = kFullEndpointer;
  // The cut starts at the comma before ep_nn_config, so no comma is left hanging, and the added
  // text closes the value and the outer object. The result is valid JSON and fails in the library,
  // not in the parser.
  const std::string no_network = full.substr(0, full.find(",\n    \"ep_nn_config\"")) + "\n  }\n}";
  std::string wrong_target = kFullEndpointer;
  // The 17 characters replaced are the whole search text. The network's outputs are numbered 0 and
  // 1, so 2 is the first class out of range.
  wrong_target.replace(wrong_target.find("\"target_class\": 1"), 17, "\"target_class\": 2");
  const std::string compile_head =
      "sonmira datafile compile: the library refuses the DnnEndpointerDataFile built from "
      "'@/in.json' (nothing written; --no-verify writes it anyway):\n";
  // Dump cases leave the json empty because they read the files prepared above. The 8000 Hz case
  // comes last because its unmodified sample is compiled again after the loop. At that rate the
  // spectrum ends at 4000 Hz, below the sample's upper band limit of 7000 Hz.
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string json;  // written to in.json when set
    std::string err;
  } cases[] = {
      {"dump: checksum", {"datafile", "dump", "@/corrupted.data"}, "",
       "sonmira datafile dump: '@/corrupted.data' is not a valid DnnEndpointerDataFile:\n"
       "  Checksum of endpointer data file differs.\n"},
      {"dump: version 1", {"datafile", "dump", "@/version.data"}, "",
       "sonmira datafile dump: '@/version.data' is not a valid DnnEndpointerDataFile:\n"
       "  Invalid version number for DnnEndpointerDataFile.\n"},
      {"compile: no network", {"datafile", "compile", "@/in.json", "-o", "@/out.data"},
       no_network,
       compile_head + "  Endpointer data file has no ep_nn_config: the endpointer needs a "
                      "network.\n"},
      {"compile: target class", {"datafile", "compile", "@/in.json", "-o", "@/out.data"},
       wrong_target,
       compile_head + "  Endpointer target_class 2 is not an output of the network, which "
                      "has 2.\n"},
      {"compile: filterbank above 4 kHz at 8 kHz",
       {"datafile", "compile", "@/in.json", "-o", "@/out.data", "--sample-rate", "8000"},
       kFullEndpointer, compile_head + "  Filterbank end_index is above spectrum size.\n"},
  };
  // Takes its text by value and works on the copy, so the case table stays unchanged. It serves
  // the arguments and the expected message alike.
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.json.empty()) testing::write_text(dir.file("in.json"), c.json);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expand(c.err));
    // Dump cases have no output file, and compile cases must not leave one, so the same check fits
    // both.
    EXPECT_FALSE(testing::file_exists(dir.file("out.data")));
  }
  // The same file is fine at 16 kHz.
  const ToolRun at_16k = run({"datafile", "compile", dir.file("in.json"), "-o",
                              dir.file("out.data")});
  EXPECT_EQ(at_16k.status, 0) << at_16k.err;
}

TEST(MicroHotwordDataFile, EveryFieldReachesTheLoadedData) {
  TempDir dir;
  expect_round_trip(dir, kFullHotword, {}, "MicroHotwordDataFile");
  const std::vector<uint8_t> file = testing::read_bytes(dir.file("a.data"));
  // The buffer has to stay alive until the release further down, because the model id is compared
  // through the loaded object.
  const testing::AlignedBytes bytes(file);
  LoadedHotwordData* loaded = hotword_data_load(bytes.data(), bytes.size(), 16000, nullptr,
                                                nullptr, 1);
  ASSERT_NE(loaded, nullptr);
  const HotwordData* data = loaded->data;
  const MicroHotwordConfig& c = data->config;
  EXPECT_EQ(c.flags, 1);
  EXPECT_EQ(c.rewind_frames, 30);
  EXPECT_EQ(c.coarse_pad_frames, 3);
  EXPECT_EQ(data->audio_pad_ms, 100);
  EXPECT_EQ(data->maximum_audio_preamble_ms, 1000);
  EXPECT_EQ(data->frontend.filterbank.num_channels, 4);
  const HotwordEntry& h = data->main.decision->hotwords[0];
  // Thresholds are loaded as fractions of 32768 with the remainder cut off. 0.5 gives 16384
  // exactly, 0.35 gives 11468.8 and is stored as 11468, and 0.1 in the table gives 3276.8 and is
  // stored as 3276. Rounding to nearest would fail these checks.
  EXPECT_EQ(h.thresholds.threshold, 16384);
  EXPECT_EQ(h.thresholds.cleaner_low, 11468);  // 0.35
  EXPECT_EQ(h.near_miss_max_frame_separation, 40);
  EXPECT_EQ(h.hotword_score_history_size, 8);
  EXPECT_EQ(h.start_time_ms_offset, 50);
  EXPECT_EQ(h.near_miss_timeout_frames, 30);
  // Checked with ASSERT because the next line reads the first table entry, which must exist.
  ASSERT_EQ(h.threshold_table_size, 1);
  EXPECT_EQ(h.threshold_table[0].enrollment, 3276);  // 0.1
  // The phrase is compared over its stored size of 10 bytes, so the check does not rely on a
  // terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.phrase), h.phrase_size), "ok sonmira");
  EXPECT_EQ(data->main.decision->sliding_window, 50);
  EXPECT_EQ(data->main.decision->num_slider_factors, 3);
  EXPECT_EQ(data->main.decision->slider_factors[1], -20);
  EXPECT_EQ(data->verifier->id, 123456789);
  // Speaker thresholds use a coarser scale than the hotword ones: 0.9 × 256 is 230.4, stored as
  // 230.
  EXPECT_EQ(data->verifier->authentication_threshold, 230);  // 0.9 × 256
  EXPECT_EQ(hotword_data_max_impostor_attempts(data), 5);
  EXPECT_EQ(hotword_data_num_confidence_intervals(data), 1);
  // OBSOLETE_unstacked_rewind_frames 6 over a speaker step of 2.
  EXPECT_EQ(data->speaker_input_spec->rewind_steps, 3);
  EXPECT_EQ(data->speaker_input_spec->process_steps, 4);
  EXPECT_EQ(data->speaker_input_spec->step, 1);
  EXPECT_EQ(data->coarse.decision->hotwords[0].thresholds.threshold, 6553);  // 0.2
  EXPECT_EQ(data->reference.input_spec->right_context, 1);
  // The sample's own frontend_config gives 0 for both contexts, so the load works these values out
  // from other parts of the file. Changing a stage's input or the padding in the sample can
  // therefore change them.
  EXPECT_EQ(data->frontend.left_context, 3);
  EXPECT_EQ(data->frontend.right_context, 1);
  // The name has 20 characters and 23 bytes follow it, so the id is 43 bytes long.
  ASSERT_EQ(loaded->model_id_length, strlen("tool-test-hotword-v1") + 23);
  EXPECT_EQ(memcmp(loaded->model_id, "tool-test-hotword-v1", 20), 0);
  // The release comes after the last use of the pointers taken from the loaded object: data, the
  // config and the hotword entry.
  hotword_data_release(loaded);
  // The magic number tells the struct.
  const ToolRun dumped = run({"datafile", "dump", dir.file("a.data")});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  const std::vector<uint8_t> json = testing::read_bytes(dir.file("b.json"));
  EXPECT_EQ(dumped.out, std::string(json.begin(), json.end()));
}

// Files of the hotword tests' builders (defaults left out, legacy files,
// every stage) dump to JSON that compiles back to the same bytes.
TEST(MicroHotwordDataFile, EncodedFilesRebuildFromTheirDump) {
  TempDir dir;
  testing::HotwordFileOptions sealed;
  sealed.model_id = "builder-file";
  // A legacy file's speaker network loses its last layer: give it three.
  testing::HotwordFileOptions legacy;
  // Clearing minor_version leaves the field out of the file, which is what marks it as a legacy
  // one here.
  legacy.minor_version.reset();
  legacy.speaker.emplace();
  legacy.speaker->network = testing::band_network_layers(testing::kHotwordChannels, 1, 0, 4);
  // Passing the vector's own last element to push_back is allowed, since the standard library
  // copes with an argument that lies inside the vector when it grows.
  legacy.speaker->network->push_back(legacy.speaker->network->back());
  // Copied from the sealed options, so this case combines a model id with the extra stages and the
  // changed main input.
  testing::HotwordFileOptions stages = sealed;
  stages.coarse.emplace();
  stages.reference.emplace();
  stages.main.input.emplace();
  stages.main.input->channels = 2;
  const struct {
    const char* label;
    testing::HotwordFileOptions options;
  } cases[] = {{"defaults", {}}, {"sealed", sealed}, {"legacy with a speaker", legacy},
               {"coarse, reference, two input channels", stages}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> file = testing::hotword_file_bytes(c.options);
    testing::write_bytes(dir.file("in.data"), file);
    const ToolRun dumped = run({"datafile", "dump", dir.file("in.data"), "-o", dir.file("in.json")});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.err, "");
    const ToolRun compiled = run({"datafile", "compile", dir.file("in.json"), "-o",
                                  dir.file("out.data")});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    // The rebuilt file must equal the builder's own bytes, including for the legacy file, so the
    // dump may not add the minor version that file lacks.
    EXPECT_EQ(testing::read_bytes(dir.file("out.data")), file);
  }
}

// Verification is the data object's own load, then the recognizer's states.
TEST(MicroHotwordDataFile, RefusalsCarryTheLibraryMessages) {
  TempDir dir;
  testing::HotwordFileOptions sealed;
  sealed.model_id = "corrupted";
  std::vector<uint8_t> corrupted = testing::hotword_file_bytes(sealed);
  // As in the endpointer test, 23 bytes follow the name, so this hits its last letter and leaves
  // the file's structure readable.
  corrupted[corrupted.size() - 24] ^= 1;  // the model name's last letter
  testing::write_bytes(dir.file("corrupted.data"), corrupted);
  // The id is replaced in the encoder before encoding, so the lengths in the file are consistent.
  // Ten bytes are fewer than the 23 that follow a name, which makes the id itself the fault that
  // is reported.
  StructEncoder short_id = testing::hotword_file_encoder({});
  short_id.set_blob("model_id", std::vector<uint8_t>(10, 'x'));
  testing::write_bytes(dir.file("short_id.data"), short_id.encode());
  std::string wrong_target = kFullHotword;
  // The trailing space keeps the replacement as long as the 21 characters it replaces. The stage
  // has targets 0 and 1, so 2 is the first number out of range.
  wrong_target.replace(wrong_target.find("\"score_target_id\": -1"), 21, "\"score_target_id\": 2 ");
  // A first layer delay with the network's input window of one frame gives
  // a start-up delay the network state refuses.
  std::string delayed = kFullHotword;
  // The search finds the first layer of the hotword network, because that network is the first one
  // in the sample. Moving another network ahead of it would put the delay elsewhere.
  delayed.replace(delayed.find("\"activation_type\": 0}"), 21,
                  "\"activation_type\": 0, \"delay_before_output\": 3}");
  const std::string compile_head =
      "sonmira datafile compile: the library refuses the MicroHotwordDataFile built from "
      "'@/in.json' (nothing written; --no-verify writes it anyway):\n";
  // The last case shows why verification goes on after the load: its file is refused when the
  // network state is set up, which the load alone does not do.
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string json;
    std::string err;
  } cases[] = {
      {"dump: checksum", {"datafile", "dump", "@/corrupted.data"}, "",
       "sonmira datafile dump: '@/corrupted.data' is not a valid MicroHotwordDataFile:\n"
       "  Checksum of hotword data file differs.\n"},
      {"dump: model id of 10 bytes", {"datafile", "dump", "@/short_id.data"}, "",
       "sonmira datafile dump: '@/short_id.data' is not a valid MicroHotwordDataFile:\n"
       "  Invalid model ID length found in data buffer.\n"},
      {"compile: score target", {"datafile", "compile", "@/in.json", "-o", "@/out.data"},
       wrong_target,
       compile_head + "  HotwordConfig 0 score_target_id is 2: it must be -1 or one of the "
                      "stage's 2 targets.\n"},
      {"compile: network state", {"datafile", "compile", "@/in.json", "-o", "@/out.data"},
       delayed, compile_head + "  Invalid initial delay generated - invalid stacker config?\n"},
  };
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases without JSON are dumps of files written above, and they leave in.json alone.
    if (!c.json.empty()) testing::write_text(dir.file("in.json"), c.json);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expand(c.err));
    EXPECT_FALSE(testing::file_exists(dir.file("out.data")));
  }
}

// A compiled model has the bytes the library writes for the same slot, is
// told by its version number alone, and is verified by the library's reader.
TEST(DeepVerifierSpeakerModelFile, LibraryLayoutDetectionAndRefusals) {
  TempDir dir;
  testing::write_text(dir.file("m.json"), kFullSpeakerModel);
  ASSERT_EQ(run({"datafile", "compile", dir.file("m.json"), "-o", dir.file("m.data")}).status, 0);
  // Ten of the sixteen elements are given and the rest are zero. The slot's count of 10 decides
  // how many belong to the model.
  int8_t activations[16] = {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4};
  // The values repeat the sample in member order: 0x0102030405060708 is the sample's verifier_id
  // 72623859790382856, whose eight bytes all differ, so a wrong byte order would show.
  const SpeakerModelSlot slot = {0x0102030405060708, 4660, 3, 10, activations, 2};
  // The buffer has exactly the size the library states for 10 activations, so the comparison below
  // checks that size along with the contents.
  std::vector<uint8_t> expected(speaker_model_size(10));
  StructWriter writer = struct_writer_over(expected.data(), expected.size());
  ASSERT_TRUE(speaker_model_write(&slot, &writer));
  EXPECT_EQ(testing::read_bytes(dir.file("m.data")), expected);
  const ToolRun dumped = run({"datafile", "dump", dir.file("m.data")});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("\"struct\": \"DeepVerifierSpeakerModel\""), std::string::npos);

  std::vector<uint8_t> version = expected;
  // The version is the second byte, after the field count. In the data files with a magic number
  // it comes later, at index 3.
  version[1] = 1;
  testing::write_bytes(dir.file("version.data"), version);
  // The struct is named explicitly because this format is recognised by its version number, which
  // has just been changed. Without the name the file could not be matched to this reader and its
  // message.
  const ToolRun refused = run({"datafile", "dump", dir.file("version.data"), "--struct",
                               "DeepVerifierSpeakerModel"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "sonmira datafile dump: '" + dir.file("version.data") +
                             "' is not a valid DeepVerifierSpeakerModel:\n"
                             "  Invalid version number for DeepVerifierSpeakerModel.\n");
}

TEST(FrontendConfigEntry, NestedShownBySchemaRefusedAsAFile) {
  TempDir dir;
  const ToolRun list = run({"datafile", "schema"});
  EXPECT_EQ(list.out, "EchoCancellerConfig\nDnnEndpointerDataFile  (data file with a model id)\n"
                      "MicroHotwordDataFile  (data file with a model id)\n"
                      "DeepVerifierSpeakerModel\n"
                      "\nnested structs (not files of their own):\nFrontendConfig\n");
  const ToolRun schema = run({"datafile", "schema", "FrontendConfig"});
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the output and leaves the remaining fields of the schema open.
  EXPECT_EQ(schema.out.rfind("FrontendConfig (nested: not a file of its own)\n"
                             "  1  frame_step_ms: uint32, required\n",
                             0),
            0u)
      << schema.out;
  const std::string refusal =
      "FrontendConfig is a nested struct, not a file the library reads on its own; commands "
      "that need one alone take its JSON (FrontendConfig: sonmira features --config)\n";
  // The value lacks the required frame_step_ms, yet the expected message is about the nested
  // struct, so that refusal has to come before the fields are checked.
  testing::write_text(dir.file("f.json"), R"({"struct": "FrontendConfig", "value": {}})");
  const ToolRun compiled = run({"datafile", "compile", dir.file("f.json"), "-o",
                                dir.file("f.data")});
  EXPECT_EQ(compiled.status, 1);
  EXPECT_EQ(compiled.err, "sonmira datafile compile: " + dir.file("f.json") + ": " + refusal);
  EXPECT_FALSE(testing::file_exists(dir.file("f.data")));
  testing::write_bytes(dir.file("f.data"), {0});
  const ToolRun dumped = run({"datafile", "dump", dir.file("f.data"), "--struct",
                              "FrontendConfig"});
  EXPECT_EQ(dumped.status, 1);
  // The dump message carries no file name, unlike the one from compile: here the refused struct
  // comes from the --struct flag and not from the contents of a file.
  EXPECT_EQ(dumped.err, "sonmira datafile dump: " + refusal);
}

}  // namespace
}  // namespace sonmira
