// Builders shared by the hotword tests, the fuzz seeds and the tool tests:
// hotword data files encoded with StructEncoder through the schema
// descriptions, with a configurable frontend, main, coarse, reference and
// speaker stages, their input stackers and small model_type 0 networks whose
// outputs follow the energy of bands of filterbank channels (so that a test
// can script target scores with tones), and an optional sealed model id.
// Unset optional fields are left out of the bytes, so that the file takes
// the schema defaults. Nothing here uses GoogleTest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "sonmira/hotword/deep_hotword.h"
#include "sonmira/hotword/hotword_config.h"
#include "sonmira/support/arena.h"
#include "testing/struct_encoder.h"

namespace sonmira::testing {

// Feature channels of the test frontend.
inline constexpr int32_t kHotwordChannels = 16;

// A network over stacked windows of `frames` frames of `channels` log-mel
// values with `outputs` outputs: output t follows the mean log-mel value of
// band t (channels [t × channels / outputs, (t + 1) × channels / outputs))
// of the frame at index `current`. The first layer gives one rectified unit
// per band, 0 at a mean of `floor` rising to 127 at floor + span; the last
// layer (identity, output_scale 2, with output function 5) scores each band
// 254 × its unit, so a silent band scores 0 and a loud one up to 32258
// (0.984 in Q15).
// The defaults suit the test frontend: int16 rounding noise alone gives
// log-mel values up to about 450, and a tone of amplitude 8000 lifts the mean
// of a band of 4 channels around it to about 650 (a score near 0.7).
std::vector<EndpointerTestLayer> band_network_layers(int32_t channels, int32_t frames,
                                                     int32_t current, int32_t outputs,
                                                     int32_t floor = 450, int32_t span = 300);

// The output function that turns band_network_layers into Q15 scores.
inline constexpr uint32_t kBandNetworkOutputFunction = 5;

// Fields written by name: the number goes through StructEncoder::set.
using TestFields = std::vector<std::pair<std::string, double>>;

// One HotwordConfig: threshold and target ids are always written, the
// phrase (with phrase_size first) when not empty, the threshold table (with
// its size) when not empty, and `fields` in order.
struct HotwordTestHotword {
  double threshold = 0.5;
  std::vector<int16_t> target_ids = {0};
  std::string phrase;
  TestFields fields;                        // further HotwordConfig fields
  std::vector<TestFields> threshold_table;  // ThresholdTableEntryConfig entries
};

struct HotwordTestTarget {
  int16_t smoothing_window_size = 1;  // frontend frames
  double threshold = 0.0;
};

// A FrontendToNNInputConfig; unset optional fields are left out.
struct HotwordTestInput {
  int16_t left_context = 0;
  int16_t right_context = 0;
  std::optional<int32_t> step;  // stacked_frame_step
  std::optional<int32_t> rewind_steps;
  std::optional<int32_t> process_steps;
  std::optional<int8_t> channels;  // num_nn_input_channels
};

// A detection stage: its DeepHotwordConfig, input stacker and network.
struct HotwordTestStage {
  std::vector<HotwordTestHotword> hotwords = {HotwordTestHotword{}};
  std::vector<HotwordTestTarget> targets = {HotwordTestTarget{}};
  int32_t sliding_window_size = 100;      // frontend frames
  std::vector<int16_t> slider_factors;    // written with their count when not empty
  TestFields fields;                      // further DeepHotwordConfig fields
  std::optional<HotwordTestInput> input;  // absent: no FrontendToNNInputConfig
  // The network; by default band_network_layers with one output per target
  // over the stacked window of `input` (or of the frontend's contexts),
  // scoring its current frame, times `input->channels` blocks.
  std::optional<std::vector<EndpointerTestLayer>> network;
  uint32_t output_function = kBandNetworkOutputFunction;
  bool with_network = true;  // the file's *_nn_config
  bool with_config = true;   // the MicroHotwordConfig's DeepHotwordConfig
};

// The speaker stage: its DeepVerifierConfig, input stacker and network.
struct HotwordTestSpeaker {
  TestFields fields = {{"threshold", 0.5}};  // DeepVerifierConfig fields
  std::vector<TestFields> intervals;         // ConfidenceIntervalConfig entries
  std::optional<HotwordTestInput> input;
  // By default a band network with 4 outputs over the input's window.
  std::optional<std::vector<EndpointerTestLayer>> network;
  uint32_t output_function = 2;
  uint32_t model_type = 0;
  bool with_network = true;
  bool with_config = true;
};

struct HotwordFileOptions {
  // Frontend: kHotwordChannels log-mel channels over 125 ... 7500 Hz, noise
  // reduction off.
  uint32_t frame_step_ms = 10;
  uint32_t frame_size_ms = 25;
  int32_t channels = kHotwordChannels;
  int32_t left_context = 0;
  int32_t right_context = 0;
  int32_t stacker_step = 1;
  bool with_frontend_config = true;
  HotwordTestStage main;
  std::optional<HotwordTestStage> coarse;
  std::optional<HotwordTestStage> reference;
  std::optional<HotwordTestSpeaker> speaker;
  // MicroHotwordConfig scalars (rewind_frames, coarse_pad_frames, ...).
  std::vector<std::pair<std::string, int64_t>> config_fields;
  // 1 by default, so that the networks are used as written; nullopt leaves
  // the field out (a legacy file).
  std::optional<int32_t> minor_version = 1;
  // Model id: the name plus a sealed checksum trailer when set.
  std::optional<std::string> model_id;
};

// Encoders of the parts, for tests that change a part before encoding.
StructEncoder hotword_frontend_encoder(const HotwordFileOptions& options);
StructEncoder hotword_input_encoder(const HotwordTestInput& input);
StructEncoder hotword_stage_encoder(const HotwordTestStage& stage);  // DeepHotwordConfig
StructEncoder hotword_verifier_encoder(const HotwordTestSpeaker& speaker);
StructEncoder hotword_config_encoder(const HotwordFileOptions& options);  // MicroHotwordConfig
// The network of a stage or of the speaker (NeuralNetConfig).
StructEncoder hotword_stage_network_encoder(const HotwordFileOptions& options,
                                            const HotwordTestStage& stage);
StructEncoder hotword_speaker_network_encoder(const HotwordFileOptions& options,
                                              const HotwordTestSpeaker& speaker);
StructEncoder hotword_file_encoder(const HotwordFileOptions& options);

// The encoded data file, sealed when it has a model id.
std::vector<uint8_t> hotword_file_bytes(const HotwordFileOptions& options = {});

// A stage's DeepHotwordConfig encoded from `stage` and read back (so that
// absent fields take their defaults), its DeepHotwordData built for
// `frames_per_output` and `frame_step_ms`, and a state over it, all in one
// heap arena freed with the fixture. data() and state() are null when the
// build refuses the config.
class HotwordDecisionFixture {
 public:
  explicit HotwordDecisionFixture(const HotwordTestStage& stage, int32_t frames_per_output = 1,
                                  int64_t frame_step_ms = 10);
  ~HotwordDecisionFixture();
  HotwordDecisionFixture(const HotwordDecisionFixture&) = delete;
  HotwordDecisionFixture& operator=(const HotwordDecisionFixture&) = delete;

  const DeepHotwordConfig& config() const { return config_; }
  const DeepHotwordData* data() const { return data_; }
  DeepHotwordState* state() const { return state_; }

 private:
  AlignedBytes bytes_;
  StructArena arena_;
  DeepHotwordConfig config_{};
  DeepHotwordData* data_ = nullptr;
  DeepHotwordState* state_ = nullptr;
};

// A sine tone of `amplitude` at `frequency` Hz for `duration_ms`, at 16 kHz.
std::vector<int16_t> tone(double frequency, double amplitude, int32_t duration_ms);

}  // namespace sonmira::testing
