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
#include "sonmira/hotword/hotword.h"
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

// The band network a stage gets by default: each band's unit is 0 at a mean
// log-mel value of `floor` and 127 at floor + span; with several input
// blocks, block `read_block` is the one read.
struct BandNetwork {
  int32_t floor = 450;
  int32_t span = 300;
  int32_t read_block = 0;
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
  BandNetwork band;  // the default network's band units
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
  // An embedded model instead of the layers (model_type 2 unless set): two
  // placeholder layers with these output scales carry it.
  std::vector<uint8_t> embedded_model;
  int32_t embedded_input_scale = 1;
  int32_t embedded_output_scale = 1;
  uint32_t num_state_tensors = 0;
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

// ---------------------------------------------------------------------------
// Scripted scenes for the recognizer
//
// With 10 ms windows on a 10 ms hop the frames do not overlap, so a tone
// burst that starts on a frame boundary fills whole frames: every frame
// holds silence or one tone. A scripted stage's network gives target t (of
// four, each a band of kHotwordChannels / 4 channels) kScriptedScore on
// every frame of tone t (its band unit saturates) and 0 on the others.

// The tone of each band, and its amplitude.
inline constexpr double kBandToneHz[4] = {500.0, 1300.0, 3000.0, 5000.0};
inline constexpr double kBandToneAmplitude = 8000.0;
// 254 × 127: a saturated band unit through the band network's last layer.
inline constexpr int32_t kScriptedScore = 32258;
inline constexpr int32_t kFrameSamples = 160;  // 10 ms at 16 kHz

struct ToneBurst {
  int32_t band;         // 0 ... 3
  int32_t first_frame;  // frame index of its first sample (frame k = samples 160k ...)
  int32_t frames;       // length in frames
};

// `total_frames` frames of silence with the bursts, at `sample_rate` Hz in
// frames of `frame_samples` samples (the frontend's hop at that rate).
std::vector<int16_t> scripted_audio(const std::vector<ToneBurst>& bursts, int32_t total_frames,
                                    int32_t sample_rate = 16000,
                                    int32_t frame_samples = kFrameSamples);

// A stage of four scripted targets (smoothing 1, threshold 0) with one
// hotword of `target_ids` at `threshold`, a sliding window of 100 frames.
HotwordTestStage scripted_stage(const std::vector<int16_t>& target_ids, double threshold = 0.5);

// 10 ms frames without overlap and a scripted main stage whose hotword is
// target 0 then target 2 (threshold 0.5).
HotwordFileOptions scripted_options();

// ---------------------------------------------------------------------------
// A recognizer driven as the natives drive it

// The decision fields the natives copy into a Java HotwordResult.
struct TestDecision {
  int32_t fired;
  int32_t low_confidence;
  int32_t score;  // Q15
  int64_t start_time_ms;
  int64_t end_time_ms;
  int32_t end_hint;
  float hotword_power;
  float background_power;
  std::string phrase;
};

// What one process call reported.
struct TestReport {
  int64_t offered;        // samples per channel offered to the call
  int64_t consumed;       // samples per channel the call took
  int64_t consumed_total; // samples per channel taken by this and the earlier calls
  int32_t hotword_detected;
  std::vector<TestDecision> decisions;  // the call's decisions (count entries)
  bool has_speaker = false;             // the call produced a speaker decision
  int32_t best_speaker = -1;
  int32_t speaker_detected = 0;
  std::vector<float> speaker_scores;
  int32_t coarse_released = 0;
  int32_t reference_fired = 0;
};

// A data file from options, loaded for `channels` interleaved channels, and
// a recognizer over it with `num_slots` speaker slots (-1: as the natives
// choose without models), with the intake's channel buffer and pointers.
class TestRecognizer {
 public:
  explicit TestRecognizer(const HotwordFileOptions& options, int32_t channels = 1,
                          int32_t channel_to_use = 0, int32_t num_slots = -1,
                          HotwordEventCallback callback = nullptr, void* callback_user = nullptr);
  ~TestRecognizer();
  TestRecognizer(const TestRecognizer&) = delete;
  TestRecognizer& operator=(const TestRecognizer&) = delete;

  bool ok() const { return recognizer_ != nullptr; }
  // Sets slot `s` to a model of one utterance with these activations.
  void train(int32_t s, const std::vector<int8_t>& activations);
  const HotwordData* data() const { return loaded_->data; }
  HotwordState* state() const { return recognizer_->state; }

  // One process call on `count` interleaved samples.
  ProcessResult process(const int16_t* samples, int64_t count);
  TestReport report(const ProcessResult& result, int64_t offered) const;
  // An app's loop over `interleaved`: calls of up to `call_samples` samples
  // per channel, each starting where the previous call stopped taking them.
  std::vector<TestReport> feed(const std::vector<int16_t>& interleaved, int64_t call_samples);

 private:
  AlignedBytes bytes_;
  LoadedHotwordData* loaded_ = nullptr;
  HotwordRecognizer* recognizer_ = nullptr;
  int32_t channels_;
  std::vector<int16_t> channel_buffer_;
  std::vector<const int16_t*> channel_pointers_;
  HotwordAudioIntake intake_{};
  int64_t consumed_total_ = 0;
};

// The reports of `reports` whose call detected a hotword.
std::vector<TestReport> detections(const std::vector<TestReport>& reports);

// Interleaves equally long channels.
std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>>& channels);

}  // namespace sonmira::testing
