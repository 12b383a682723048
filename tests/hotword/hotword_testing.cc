/*
 * Builds encoded hotword data files from plain option structs, synthesises matching test audio,
 * and runs both through the detection code. Encoders nest from the inside out: stage, input and
 * frontend configs go into the config struct, that goes into the file struct next to the networks,
 * and hotword_file_bytes turns the result into bytes. TestRecognizer loads such bytes and carries
 * the intake and a running sample total from call to call, while HotwordDecisionFixture skips the
 * file and builds one stage's decision state directly. The default networks, tone frequencies and
 * scripted options depend on each other's numbers, so a change to one can shift the expected
 * scores.
 */
#include "hotword/hotword_testing.h"

#include <algorithm>
#include <cmath>

#include "sonmira/frontend/frontend_config.h"
#include "sonmira/frontend/nn_input.h"
#include "sonmira/math/frontend_math.h"
#include "sonmira/nn/neural_net_config.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira::testing {

namespace {

// Rounds a non-negative count up to a multiple of 8, the row stride of the weight matrices: 33
// gives 40 and 64 stays 64. The bytes between the row's width and its stride are padding and stay
// zero.
int32_t round8(int32_t n) { return (n + 7) / 8 * 8; }

// The fields are written in list order, after whatever the caller has already set on the encoder.
void set_fields(StructEncoder* encoder, const TestFields& fields) {
  for (const auto& [name, value] : fields) encoder->set(name.c_str(), value);
}

// The window a stage's network reads: the input stacker's, or the
// frontend's own contexts.
struct Window {
  // Frames stacked into one network input, both contexts plus the current frame: left 2 and right
  // 1 give 4.
  int32_t frames;
  // Index of the scored frame in the window. It equals the left context, because the frames before
  // it are stacked first.
  int32_t current;
  // Copies of the whole window that lie side by side in the input, one per input channel.
  int32_t blocks;
};

// A stage's own input replaces the frontend contexts completely; the two are not added. An unset
// channel count means one block.
Window input_window(const HotwordFileOptions& options, const std::optional<HotwordTestInput>& in) {
  if (!in) return {options.left_context + options.right_context + 1, options.left_context, 1};
  return {in->left_context + in->right_context + 1, in->left_context,
          in->channels ? *in->channels : 1};
}

// The band network over `window`, its first layer widened to every channel
// block: block `read_block` is read, the others with zero weights.
std::vector<EndpointerTestLayer> default_network(const HotwordFileOptions& options,
                                                 const Window& window, int32_t outputs,
                                                 const BandNetwork& band = BandNetwork{}) {
  // Sized for a single block first; the widening below changes only the first layer, since the
  // second sees band units and not features.
  std::vector<EndpointerTestLayer> layers = band_network_layers(
      options.channels, window.frames, window.current, outputs, band.floor, band.span);
  EndpointerTestLayer& first = layers[0];
  if (window.blocks > 1) {
    // The old stride is needed to find the rows of the narrow matrix once first.weights_stride has
    // been overwritten.
    const int32_t old_stride = first.weights_stride;
    const int32_t block = first.input_dimension;
    first.input_dimension *= window.blocks;
    first.weights_stride = round8(first.input_dimension);
    std::vector<int8_t> weights(static_cast<size_t>(first.weights_stride) * first.output_dimension,
                                0);
    // Rows are copied one at a time because the padding can differ: a block of 10 inputs has
    // stride 16, but two blocks have 20 inputs and stride 24.
    for (int32_t row = 0; row < first.output_dimension; ++row) {
      for (int32_t i = 0; i < block; ++i) {
        // With blocks of 16 inputs and read_block 1, the weights land in columns 16 to 31 and
        // columns 0 to 15 stay zero. read_block has to be below window.blocks, or the columns run
        // past the row.
        weights[static_cast<size_t>(row * first.weights_stride + band.read_block * block + i)] =
            first.weights[static_cast<size_t>(row * old_stride + i)];
      }
    }
    first.weights = weights;
  }
  return layers;
}

}  // namespace

// Sums each band with unit weights in the first layer and scales each unit separately in the
// second, so the outputs do not influence each other. outputs must be at least 1 because it is a
// divisor. Let it divide channels evenly, so that each band holds exactly `width` channels and the
// bias fits it.
std::vector<EndpointerTestLayer> band_network_layers(int32_t channels, int32_t frames,
                                                     int32_t current, int32_t outputs,
                                                     int32_t floor, int32_t span) {
  EndpointerTestLayer bands;
  bands.input_dimension = channels * frames;
  bands.output_dimension = outputs;
  bands.weights_stride = round8(bands.input_dimension);
  bands.weights.assign(static_cast<size_t>(bands.weights_stride) * outputs, 0);
  const int32_t width = channels / outputs;
  for (int32_t t = 0; t < outputs; ++t) {
    // Multiplying before dividing leaves no gap between bands and uses every channel: 16 channels
    // and 4 outputs give 0-3, 4-7, 8-11 and 12-15.
    for (int32_t c = t * channels / outputs; c < (t + 1) * channels / outputs; ++c) {
      // Inputs are laid out frame after frame, so `current * channels` skips the earlier frames.
      // The other frames keep zero weights and cannot affect the score.
      bands.weights[static_cast<size_t>(t * bands.weights_stride + current * channels + c)] = 1;
    }
    // The layer sums rather than averages, so the floor is scaled by the band width: 4 channels at
    // floor 450 give a bias of -1800.
    bands.biases.push_back(-width * floor);
  }
  // unit = (sum - width × floor) / (width × span / 127): 127 at floor + span.
  bands.output_scale = width * span / 127 > 0 ? width * span / 127 : 1;
  // Rectifying keeps a band below its floor at 0 instead of negative. The scale above is an
  // integer of at least 1: width 4 with span 300 gives 1200 / 127 = 9, and with span 60 it gives
  // 240 / 127 = 1.
  bands.activation_type = 0;

  EndpointerTestLayer scores;
  scores.input_dimension = outputs;
  scores.output_dimension = outputs;
  scores.weights_stride = round8(outputs);
  scores.weights.assign(static_cast<size_t>(scores.weights_stride) * outputs, 0);
  for (int32_t t = 0; t < outputs; ++t) {
    // Only the diagonal is set, so score t depends on unit t alone. 127 is the largest int8
    // weight, and with the output scale of 2 it makes the factor 254.
    scores.weights[static_cast<size_t>(t * scores.weights_stride + t)] = 127;
  }
  scores.biases.assign(static_cast<size_t>(outputs), 0);
  scores.output_scale = 2;
  scores.activation_type = 1;  // identity
  return {bands, scores};
}

// Inner structs are filled before set_struct places them in the frontend config. The stacker
// contexts written here are the ones input_window falls back to for a stage without its own input,
// so the default network's input size follows them.
StructEncoder hotword_frontend_encoder(const HotwordFileOptions& options) {
  StructEncoder filterbank(kFilterbankConfigDescription);
  filterbank.set("channels", options.channels)
      .set("upper_band_limit", 7500.0)
      .set("lower_band_limit", 125.0)
      .set("output_scale", 64);
  // min_signal_remaining 1.0 with PCAN off turns noise reduction off, so
  // that the features follow the energy of the audio.
  StructEncoder subtraction(kSpectralSubtractionConfigDescription);
  subtraction.set("min_signal_remaining", 1.0);
  StructEncoder frontend(kFrontendConfigDescription);
  frontend.set("frame_step_ms", options.frame_step_ms)
      .set("frame_size_ms", options.frame_size_ms)
      .set("window_preemp", 0.0)
      .set("stacker_left_context", options.left_context)
      .set("stacker_right_context", options.right_context)
      .set("OBSOLETE_stacker_step", options.stacker_step)
      .set_struct("filterbank_config", filterbank)
      .set_struct("spectral_subtraction_config", subtraction);
  return frontend;
}

StructEncoder hotword_input_encoder(const HotwordTestInput& input) {
  StructEncoder stacker(kFrontendToNNInputStackerConfigDescription);
  stacker.set("stacked_frame_left_context", input.left_context)
      .set("stacked_frame_right_context", input.right_context);
  // Presence is tested, not the value, so an explicit 0 is written while an unset field is left to
  // the schema default.
  if (input.step) stacker.set("stacked_frame_step", *input.step);
  if (input.rewind_steps) stacker.set("rewind_steps", *input.rewind_steps);
  if (input.process_steps) stacker.set("process_steps", *input.process_steps);
  StructEncoder config(kFrontendToNNInputConfigDescription);
  config.set_struct("stacker", stacker);
  if (input.channels) config.set("num_nn_input_channels", *input.channels);
  return config;
}

// Encodes hotwords and targets as arrays of nested structs. The free-form field lists are applied
// after the typed members, at both the hotword and the stage level.
StructEncoder hotword_stage_encoder(const HotwordTestStage& stage) {
  std::vector<StructEncoder> hotwords;
  for (const HotwordTestHotword& h : stage.hotwords) {
    StructEncoder e(kHotwordConfigDescription);
    e.set("threshold", h.threshold).set_blob("target_ids", h.target_ids);
    if (!h.phrase.empty()) {
      // The blob holds just the characters, without a terminating zero, so a reader has to go by
      // the stored size.
      e.set_blob("phrase", std::vector<uint8_t>(h.phrase.begin(), h.phrase.end()));
    }
    if (!h.threshold_table.empty()) {
      std::vector<StructEncoder> entries;
      for (const TestFields& fields : h.threshold_table) {
        StructEncoder entry(kThresholdTableEntryConfigDescription);
        set_fields(&entry, fields);
        entries.push_back(entry);
      }
      e.set_array("threshold_table_config", entries);
    }
    set_fields(&e, h.fields);
    hotwords.push_back(e);
  }
  std::vector<StructEncoder> targets;
  for (const HotwordTestTarget& t : stage.targets) {
    StructEncoder e(kTargetConfigDescription);
    e.set("smoothing_window_size", t.smoothing_window_size).set("threshold", t.threshold);
    targets.push_back(e);
  }
  StructEncoder config(kDeepHotwordConfigDescription);
  // Both counts are taken from the vectors, which keeps them in step with the arrays written
  // beside them.
  config.set_int("num_hotwords", static_cast<int64_t>(stage.hotwords.size()))
      .set_int("num_targets", static_cast<int64_t>(stage.targets.size()))
      .set_array("hotwords", hotwords)
      .set_array("targets", targets)
      .set("sliding_window_size", stage.sliding_window_size);
  if (!stage.slider_factors.empty()) {
    config.set_blob("slider_threshold_adjustment_factors", stage.slider_factors);
  }
  set_fields(&config, stage.fields);
  return config;
}

// The verifier has no typed members: even its threshold comes from speaker.fields, so a test that
// replaces that list also drops the default 0.5.
StructEncoder hotword_verifier_encoder(const HotwordTestSpeaker& speaker) {
  StructEncoder verifier(kDeepVerifierConfigDescription);
  set_fields(&verifier, speaker.fields);
  if (!speaker.intervals.empty()) {
    std::vector<StructEncoder> intervals;
    for (const TestFields& fields : speaker.intervals) {
      StructEncoder interval(kConfidenceIntervalConfigDescription);
      set_fields(&interval, fields);
      intervals.push_back(interval);
    }
    verifier.set_array("intervals", intervals);
  }
  return verifier;
}

// Config and input of a stage are decided separately, so a file can carry a stacker without its
// stage config or the reverse. This lets tests build incomplete files on purpose.
StructEncoder hotword_config_encoder(const HotwordFileOptions& options) {
  StructEncoder config(kMicroHotwordConfigDescription);
  if (options.with_frontend_config) {
    config.set_struct("frontend_config", hotword_frontend_encoder(options));
  }
  if (options.main.with_config)
    config.set_struct("hotword_config", hotword_stage_encoder(options.main));
  if (options.main.input) {
    config.set_struct("hotword_frontend_to_nn_input", hotword_input_encoder(*options.main.input));
  }
  if (options.speaker && options.speaker->with_config) {
    config.set_struct("speaker_id_config", hotword_verifier_encoder(*options.speaker));
  }
  if (options.speaker && options.speaker->input) {
    config.set_struct("speaker_id_frontend_to_nn_input",
                      hotword_input_encoder(*options.speaker->input));
  }
  if (options.coarse && options.coarse->with_config) {
    config.set_struct("coarse_hotword_config", hotword_stage_encoder(*options.coarse));
  }
  if (options.coarse && options.coarse->input) {
    config.set_struct("coarse_hotword_frontend_to_nn_input",
                      hotword_input_encoder(*options.coarse->input));
  }
  if (options.reference && options.reference->with_config) {
    config.set_struct("reference_hotword_config", hotword_stage_encoder(*options.reference));
  }
  if (options.reference && options.reference->input) {
    config.set_struct("reference_hotword_frontend_to_nn_input",
                      hotword_input_encoder(*options.reference->input));
  }
  // These values stay int64_t rather than passing through double as TestFields do, so integers
  // above 2^53 reach the encoder exactly.
  for (const auto& [name, value] : options.config_fields) config.set_int(name.c_str(), value);
  return config;
}

// An explicit network wins, and the stage's band settings then have no effect. The default network
// has one output per target, so a stage that relies on it needs at least one target.
StructEncoder hotword_stage_network_encoder(const HotwordFileOptions& options,
                                            const HotwordTestStage& stage) {
  const std::vector<EndpointerTestLayer> layers =
      stage.network ? *stage.network
                    : default_network(options, input_window(options, stage.input),
                                      static_cast<int32_t>(stage.targets.size()), stage.band);
  return endpointer_network_encoder(layers, stage.output_function);
}

StructEncoder hotword_speaker_network_encoder(const HotwordFileOptions& options,
                                              const HotwordTestSpeaker& speaker) {
  // A non-empty embedded model takes precedence: speaker.network and speaker.input play no part in
  // the network built here.
  if (!speaker.embedded_model.empty()) {
    // Only the output scale differs from the layer defaults, as the model itself supplies the
    // computation.
    EndpointerTestLayer input;
    input.output_scale = speaker.embedded_input_scale;
    EndpointerTestLayer output;
    output.output_scale = speaker.embedded_output_scale;
    StructEncoder network = endpointer_network_encoder({input, output}, speaker.output_function);
    // 0 stands for unset and becomes 2 here, whereas the layered branch below leaves the field out
    // when it is 0.
    network.set_int("model_type", speaker.model_type != 0 ? speaker.model_type : 2)
        .set_blob("external_model", speaker.embedded_model)
        .set("model_output_scale", 1.0)
        .set_int("num_state_tensors", speaker.num_state_tensors);
    return network;
  }
  // The speaker has no band settings, so its default network uses floor 450, span 300 and input
  // block 0.
  const std::vector<EndpointerTestLayer> layers =
      speaker.network ? *speaker.network
                      : default_network(options, input_window(options, speaker.input), 4);
  StructEncoder network = endpointer_network_encoder(layers, speaker.output_function);
  if (speaker.model_type != 0) network.set_int("model_type", speaker.model_type);
  return network;
}

// Puts the config and the networks of the enabled stages into one file struct. A network is
// controlled by with_network alone, so it can be present without its stage config.
StructEncoder hotword_file_encoder(const HotwordFileOptions& options) {
  StructEncoder file(kMicroHotwordDataFileDescription);
  file.set_struct("config", hotword_config_encoder(options));
  if (options.main.with_network) {
    file.set_struct("hotword_nn_config", hotword_stage_network_encoder(options, options.main));
  }
  if (options.coarse && options.coarse->with_network) {
    file.set_struct("coarse_hotword_nn_config",
                    hotword_stage_network_encoder(options, *options.coarse));
  }
  if (options.speaker && options.speaker->with_network) {
    file.set_struct("speaker_id_nn_config",
                    hotword_speaker_network_encoder(options, *options.speaker));
  }
  if (options.minor_version) file.set_int("minor_version", *options.minor_version);
  if (options.reference && options.reference->with_network) {
    file.set_struct("reference_hotword_nn_config",
                    hotword_stage_network_encoder(options, *options.reference));
  }
  if (options.model_id) file.set_model_id(*options.model_id);
  return file;
}

std::vector<uint8_t> hotword_file_bytes(const HotwordFileOptions& options) {
  std::vector<uint8_t> bytes = hotword_file_encoder(options).encode();
  // Sealing works on the finished bytes and therefore comes last. A test that encodes the result
  // of hotword_file_encoder itself has to seal it too when a model id is set.
  if (options.model_id) data_file_seal_bytes(&bytes);
  return bytes;
}

// Encoding and reading back runs the stage through the same schema as a real file. Each step needs
// the previous one to succeed, and a failure leaves the later pointers null.
HotwordDecisionFixture::HotwordDecisionFixture(const HotwordTestStage& stage,
                                               int32_t frames_per_output, int64_t frame_step_ms)
    : bytes_(hotword_stage_encoder(stage).encode()), arena_(arena_init_heap()) {
  StructReader reader = struct_reader_over(bytes_.data(), bytes_.size());
  int ok = 0;
  // On a failed read both data_ and state_ stay null, and the destructor still frees whatever the
  // arena holds.
  if (struct_read_as(kDeepHotwordConfigDescription, &reader, &config_, &ok, &arena_) == nullptr) {
    return;
  }
  data_ = deep_hotword_data_build(&config_, frame_step_ms, frames_per_output, &arena_);
  if (data_ != nullptr) state_ = deep_hotword_state_build(data_, &arena_);
}

// One call releases data and state together, so pointers obtained from the fixture must not be
// used after it is gone.
HotwordDecisionFixture::~HotwordDecisionFixture() { arena_free_all(&arena_); }

std::vector<int16_t> tone(double frequency, double amplitude, int32_t duration_ms) {
  constexpr double kPi = 3.14159265358979323846;
  // 16 samples per millisecond at 16 kHz, so 10 ms give 160 samples.
  std::vector<int16_t> out(static_cast<size_t>(duration_ms) * 16);
  for (size_t i = 0; i < out.size(); ++i) {
    // Amplitudes have to stay within the int16 range, as the cast does not saturate. A 500 Hz tone
    // has a period of 32 samples and reaches its peak at i = 8.
    out[i] = static_cast<int16_t>(std::lround(
        amplitude * std::sin(2.0 * kPi * frequency * static_cast<double>(i) / 16000.0)));
  }
  return out;
}

// Starts from silence and writes each burst over it. A burst has to end within total_frames, since
// its samples are written without a bounds check.
std::vector<int16_t> scripted_audio(const std::vector<ToneBurst>& bursts, int32_t total_frames,
                                    int32_t sample_rate, int32_t frame_samples) {
  constexpr double kPi = 3.14159265358979323846;
  std::vector<int16_t> audio(static_cast<size_t>(total_frames) * frame_samples, 0);
  for (const ToneBurst& b : bursts) {
    // With 160-sample frames, a burst at frame 10 lasting 3 frames fills samples 1600 to 2079.
    const size_t first = static_cast<size_t>(b.first_frame) * frame_samples;
    for (size_t i = 0; i < static_cast<size_t>(b.frames) * frame_samples; ++i) {
      // Samples are assigned, not added, so where bursts overlap the later one in the list wins.
      // The phase starts from zero in each burst because i counts from its first sample.
      audio[first + i] = static_cast<int16_t>(std::lround(
          kBandToneAmplitude *
          std::sin(2.0 * kPi * kBandToneHz[b.band] * static_cast<double>(i) / sample_rate)));
    }
  }
  return audio;
}

// Relies on the stage's default list already holding one hotword, which is then edited in place.
HotwordTestStage scripted_stage(const std::vector<int16_t>& target_ids, double threshold) {
  HotwordTestStage stage;
  stage.targets.assign(4, HotwordTestTarget{});
  stage.hotwords[0].target_ids = target_ids;
  stage.hotwords[0].threshold = threshold;
  stage.sliding_window_size = 100;
  // The narrow span makes a tone saturate its unit. A band mean of 650 sums to 2600, which is 800
  // above the bias of 1800. At the default scale of 9 that is about 88, but at scale 1 it is
  // clipped to 127, giving kScriptedScore.
  stage.band.span = 60;
  return stage;
}

HotwordFileOptions scripted_options() {
  HotwordFileOptions options;
  // Matches the default 10 ms step, so neighbouring frames share no samples and a burst cannot
  // leak into the frame beside it.
  options.frame_size_ms = 10;
  options.main = scripted_stage({0, 2});
  return options;
}

// Loads the encoded file, builds the recognizer over it and then prepares the intake. Tests should
// check ok() first, because data() and state() dereference pointers that stay null when loading
// fails.
TestRecognizer::TestRecognizer(const HotwordFileOptions& options, int32_t channels,
                               int32_t channel_to_use, int32_t num_slots,
                               HotwordEventCallback callback, void* callback_user)
    : bytes_(hotword_file_bytes(options)), channels_(channels) {
  loaded_ =
      hotword_data_load(bytes_.data(), bytes_.size(), 16000, callback, callback_user, channels);
  if (loaded_ == nullptr) return;
  const HotwordData* data = loaded_->data;
  // A negative num_slots asks the library for the slot count with 0 models; any other value,
  // including 0, is used as given.
  recognizer_ =
      hotword_recognizer_build(data, num_slots < 0 ? hotword_slot_count(data, 0) : num_slots);
  // The buffer size depends on the loaded data and can be zero. The intake keeps raw pointers into
  // both vectors, so they must not be resized after this.
  channel_buffer_.assign(static_cast<size_t>(hotword_channel_buffer_values(data)), 0);
  channel_pointers_.assign(static_cast<size_t>(channels), nullptr);
  intake_.num_channels = channels;
  intake_.channel_to_use = channel_to_use;
  // An empty buffer is passed as an explicit null with capacity 0, since data() on an empty vector
  // need not return null.
  intake_.channel_buffer = channel_buffer_.empty() ? nullptr : channel_buffer_.data();
  intake_.channel_capacity = static_cast<int64_t>(channel_buffer_.size());
  intake_.channel_pointers =
      hotword_uses_channel_pointers(data) ? channel_pointers_.data() : nullptr;
}

TestRecognizer::~TestRecognizer() {
  // Freed in reverse order of creation, because the recognizer was built over the loaded data.
  hotword_recognizer_free(recognizer_);
  hotword_data_release(loaded_);
}

// Writes a speaker model straight into the slot instead of enrolling audio. The recognizer must be
// ok and `s` must be an existing slot.
void TestRecognizer::train(int32_t s, const std::vector<int8_t>& activations) {
  SpeakerModelSlot& slot = recognizer_->state->slots[s];
  // The clearing covers the length rounded up to a multiple of 8, so no stale values remain in the
  // tail either.
  const size_t n = round_up_pow2(static_cast<size_t>(slot.length), 8);
  std::fill(slot.activations, slot.activations + n, 0);
  uint32_t sum = 0;
  // Activations beyond the slot's length are ignored, and a shorter list leaves zeros after it.
  for (size_t i = 0; i < activations.size() && i < static_cast<size_t>(slot.length); ++i) {
    slot.activations[i] = activations[i];
    sum += static_cast<uint32_t>(activations[i] * activations[i]);
  }
  // The magnitude is the Euclidean norm of the stored values and has to match them: activations 3
  // and 4 sum to 25 and give 5.
  slot.magnitude = frontend_sqrt32(sum);
  slot.train_count = 1;
}

// `count` covers all channels together, while samples_consumed counts per channel, and the running
// total adds up the latter.
ProcessResult TestRecognizer::process(const int16_t* samples, int64_t count) {
  ProcessResult result;
  hotword_process_audio(recognizer_->state, &intake_, samples, count, &result);
  consumed_total_ += result.samples_consumed;
  return result;
}

// Copies a result into a self-contained report. Call it before the next process call, because
// consumed_total is read from the recognizer's current total and not from the result.
TestReport TestRecognizer::report(const ProcessResult& r, int64_t offered) const {
  TestReport out;
  out.offered = offered;
  out.consumed = r.samples_consumed;
  out.consumed_total = consumed_total_;
  out.hotword_detected = r.hotword_detected;
  for (int32_t i = 0; i < r.count; ++i) {
    const HotwordDecision& d = r.decisions[i];
    // The phrase is copied by size into a string, and a null phrase becomes an empty one.
    out.decisions.push_back(TestDecision{
        d.fired, d.low_confidence, d.score, d.start_time_ms, d.end_time_ms, d.end_hint,
        d.hotword_power, d.background_power,
        d.phrase == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(d.phrase),
                                          static_cast<size_t>(d.phrase_size))});
  }
  // Without a speaker decision the report keeps its defaults: has_speaker false, best_speaker -1
  // and no scores.
  if (r.speaker != nullptr) {
    out.has_speaker = true;
    out.best_speaker = r.speaker->best_speaker;
    out.speaker_detected = r.speaker->speaker_detected;
    out.speaker_scores.assign(r.speaker->scores, r.speaker->scores + r.speaker->num_slots);
  }
  out.coarse_released = r.coarse_released;
  out.reference_fired = r.reference_fired;
  return out;
}

std::vector<TestReport> TestRecognizer::feed(const std::vector<int16_t>& interleaved,
                                             int64_t call_samples) {
  std::vector<TestReport> reports;
  // Sample positions per channel; a leftover that does not fill all channels is dropped by the
  // division.
  const int64_t frames = static_cast<int64_t>(interleaved.size()) / channels_;
  int64_t at = 0;
  while (at < frames) {
    // The last call is shortened to what is left. Offsets and counts are multiplied by channels_
    // because the buffer is interleaved.
    const int64_t n = std::min(call_samples, frames - at);
    const ProcessResult r = process(interleaved.data() + at * channels_, n * channels_);
    reports.push_back(report(r, n));
    // Advances by what was taken, not by what was offered: if a call is offered 320 samples and
    // takes 160, the next one starts at 160 and the rest is offered again. Progress therefore
    // depends on calls taking samples.
    at += r.samples_consumed;
  }
  return reports;
}

// Keeps the matching reports in call order, as copies that do not depend on the input list.
std::vector<TestReport> detections(const std::vector<TestReport>& reports) {
  std::vector<TestReport> out;
  for (const TestReport& r : reports) {
    if (r.hotword_detected) out.push_back(r);
  }
  return out;
}

// Needs at least one channel, and the first one sets the length for all. Channels {1, 2} and {3,
// 4} become 1, 3, 2, 4.
std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>>& channels) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < channels[0].size(); ++i) {
    for (const std::vector<int16_t>& c : channels) out.push_back(c[i]);
  }
  return out;
}

}  // namespace sonmira::testing
