/*
 * Builds endpointer data files and synthetic audio for tests, and drives a stream over them. A set
 * of options passes through nested encoders for the network, frontend and state machine, and comes
 * out as file bytes, which AlignedBytes can hold at an aligned address for loading. A list of
 * segments gives both the samples and the true speech boundaries. run_endpointer feeds samples to
 * a stream and collects one report per evaluation; event_changes reduces these to the transitions
 * a test compares with the boundaries.
 */
#include "endpointer/endpointer_testing.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sonmira/frontend/frontend_config.h"
#include "sonmira/nn/neural_net_config.h"

namespace sonmira::testing {

StructEncoder endpointer_network_encoder(const std::vector<EndpointerTestLayer>& layers,
                                         uint32_t output_function) {
  std::vector<StructEncoder> encoded;
  for (const EndpointerTestLayer& layer : layers) {
    StructEncoder e(kLayerConfigDescription);
    e.set_int("weights_size", static_cast<int64_t>(layer.weights.size()));
    e.set_int("bytes_per_weight", 1);
    e.set_blob("weights", layer.weights);
    e.set_int("biases_size", static_cast<int64_t>(layer.biases.size()));
    e.set_int("bytes_per_bias", 4);
    e.set_blob("biases", layer.biases);
    e.set_int("output_scale", layer.output_scale);
    e.set_int("input_dimension", layer.input_dimension);
    e.set_int("output_dimension", layer.output_dimension);
    e.set_int("weights_stride", layer.weights_stride);
    e.set_int("activation_type", layer.activation_type);
    // A zero delay is left out of the file, so such layers also exercise reading a config without
    // this field.
    if (layer.delay != 0) e.set_int("delay_before_output", layer.delay);
    encoded.push_back(std::move(e));
  }
  StructEncoder net(kNeuralNetConfigDescription);
  net.set_array("layers", encoded);
  net.set_int("weight_type", 1).set_int("bias_type", 2).set_int("flags", 0);
  net.set_int("output_function", output_function);
  return net;
}

std::vector<EndpointerTestLayer> energy_network_layers(int32_t channels, int32_t frames,
                                                       int32_t current, int32_t midpoint) {
  // Unit u = max(0, Σ current frame − channels × floor) / scale, with the floor
  // 160 below the midpoint and the scale putting the midpoint at u = 20.
  constexpr int32_t kBelowMidpoint = 160;
  constexpr int32_t kUnitAtMidpoint = 20;
  const int32_t floor = midpoint - kBelowMidpoint;
  EndpointerTestLayer sum;
  sum.input_dimension = channels * frames;
  sum.output_dimension = 1;
  // Rounds the row length up to a multiple of 8: 32 inputs keep a stride of 32, while 33 get 40.
  // The padding weights stay zero.
  sum.weights_stride = (sum.input_dimension + 7) / 8 * 8;
  sum.weights.assign(static_cast<size_t>(sum.weights_stride), 0);
  // Frames lie one after another in the input, so with 3 frames and current 1 the ones fill the
  // middle third and the other frames have no influence.
  for (int32_t c = 0; c < channels; ++c) sum.weights[static_cast<size_t>(current * channels + c)] = 1;
  sum.biases = {-channels * floor};
  // The division is exact, giving 8 × channels. A frame at the midpoint sums to 160 × channels
  // above the floor, hence u = 20.
  sum.output_scale = channels * kBelowMidpoint / kUnitAtMidpoint;
  sum.activation_type = 0;

  // Outputs 4u - 80 (speech) and 80 - 4u (non-speech); the softmax of
  // outputs / 4 gives speech the probability 1 / (1 + e^(-2 (u - 20))): one
  // half at the midpoint, the odds growing by e^2 per unit of u (per 8 of the
  // frame's mean log-mel value).
  EndpointerTestLayer score;
  score.input_dimension = 1;
  score.output_dimension = 2;
  score.weights_stride = 8;
  score.weights.assign(16, 0);
  score.weights[0] = 4;
  // Index 8 is the start of the second output's row, because the stride is 8 although each row has
  // one real weight.
  score.weights[8] = -4;
  // At u = 20 both outputs are 0; at u = 21 they are 4 and -4, or 1 and -1 after scaling, which is
  // odds of e^2 for speech.
  score.biases = {-4 * kUnitAtMidpoint, 4 * kUnitAtMidpoint};
  score.output_scale = 4;
  score.activation_type = 1;  // identity
  return {sum, score};
}

StructEncoder endpointer_frontend_encoder(const EndpointerFileOptions& options) {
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

StructEncoder endpointer_config_encoder(const EndpointerFileOptions& options) {
  StructEncoder machine(kEndpointerMachineConfigDescription);
  // Settings missing from the map are not written, leaving the reader to apply its defaults.
  for (const auto& [name, value] : options.machine) machine.set_int(name.c_str(), value);
  StructEncoder config(kDnnEndpointerConfigDescription);
  config.set("threshold", options.threshold);
  // These test whether a value is present, not whether it is nonzero, so an explicit 0 is written
  // and stays distinct from an absent field.
  if (options.num_targets) config.set_int("num_targets", *options.num_targets);
  if (options.target_class) config.set_int("target_class", *options.target_class);
  if (options.with_frontend_config) {
    config.set_struct("frontend_config", endpointer_frontend_encoder(options));
  }
  config.set_struct("ep_machine_config", machine);
  return config;
}

StructEncoder endpointer_file_encoder(const EndpointerFileOptions& options) {
  StructEncoder file(kDnnEndpointerDataFileDescription);
  file.set_struct("config", endpointer_config_encoder(options));
  if (options.with_network) {
    // The window is the left frames, the current one, then the right ones. Left 2 and right 1 give
    // 4 frames with the current one at index 2, which is why left_context is passed as its
    // position.
    const int32_t frames = options.left_context + options.right_context + 1;
    const std::vector<EndpointerTestLayer> layers =
        options.network ? *options.network
                        : energy_network_layers(options.channels, frames, options.left_context,
                                                options.energy_midpoint);
    file.set_struct("ep_nn_config", endpointer_network_encoder(layers, options.output_function));
  }
  if (options.model_id) file.set_model_id(*options.model_id);
  return file;
}

std::vector<uint8_t> endpointer_file_bytes(const EndpointerFileOptions& options) {
  std::vector<uint8_t> bytes = endpointer_file_encoder(options).encode();
  // Sealing works on the finished bytes, so it has to follow encode(); changing the bytes
  // afterwards would leave the seal describing other content.
  if (options.model_id) data_file_seal_bytes(&bytes);
  return bytes;
}

// An empty input still allocates one byte, so that data_ does not depend on what a zero-sized
// request returns, while size_ remains 0.
AlignedBytes::AlignedBytes(const std::vector<uint8_t>& bytes)
    : data_(static_cast<uint8_t*>(memalign(16, bytes.empty() ? 1 : bytes.size()))),
      size_(bytes.size()) {
  if (!bytes.empty()) memcpy(data_, bytes.data(), bytes.size());
}

AlignedBytes::~AlignedBytes() { free(data_); }

namespace {

// A small LCG; uniform in [-1, 1).
struct Noise {
  uint32_t s;
  double next() {
    s = s * 1664525u + 1013904223u;
    // The shift keeps the upper 24 bits, as the low bits of such a generator repeat quickly.
    // Values 0 to 16777215 divided by 2^23 lie in [0, 2), and subtracting 1 centres them.
    return static_cast<double>(s >> 8) / 8388608.0 - 1.0;
  }
};

constexpr double kPi = 3.14159265358979323846;

// Gain of harmonic frequency f under two formant-like resonances.
double formant_gain(double f, double f1, double f2) {
  // The peak is 1 at the centre and one half at one width away: for f1 = 500, a harmonic at 680 Hz
  // gets 0.5 from the first resonance.
  auto peak = [](double x, double centre, double width) {
    const double d = (x - centre) / width;
    return 1.0 / (1.0 + d * d);
  };
  return 0.15 + peak(f, f1, 180.0) + 0.6 * peak(f, f2, 300.0);
}

}  // namespace

std::vector<int16_t> speech_like_audio(const std::vector<AudioSegment>& segments,
                                       uint32_t sample_rate, uint32_t seed) {
  size_t total = 0;
  for (const AudioSegment& s : segments) total += static_cast<size_t>(s.duration_ms) * sample_rate / 1000;
  std::vector<int16_t> out(total, 0);
  // The noise depends on the seed alone, so equal arguments give identical samples and separate
  // runs can be compared.
  Noise noise{seed * 747796405u + 2891336453u};
  constexpr double kNoiseFloor = 30.0;
  constexpr double kPeak = 8000.0;
  size_t pos = 0;
  int burst = 0;
  for (const AudioSegment& segment : segments) {
    const size_t n = static_cast<size_t>(segment.duration_ms) * sample_rate / 1000;
    if (segment.speech) {
      // Each burst has its own pitch glide and vowel.
      const double f0_start = 120.0 + 15.0 * burst;
      // The first burst glides from 120 to 190 Hz and the second from 135 to 180 Hz.
      const double f0_end = 190.0 - 10.0 * burst;
      const double f1 = 500.0 + 150.0 * (burst % 3);
      const double f2 = 1500.0 + 400.0 * (burst % 2);
      double phase = 0.0;
      for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sample_rate;
        const double progress = static_cast<double>(i) / static_cast<double>(n);
        const double f0 = f0_start + (f0_end - f0_start) * progress +
                          4.0 * std::sin(2.0 * kPi * 5.5 * t);
        // The phase is summed sample by sample because the pitch changes; computing it from f0 × t
        // would distort the frequency as f0 moves.
        phase += 2.0 * kPi * f0 / sample_rate;
        double v = 0.0;
        // At 120 Hz this adds 33 harmonics, the last at 3960 Hz; the number falls as the pitch
        // rises.
        for (int k = 1; k * f0 < 4000.0; ++k) {
          v += formant_gain(k * f0, f1, f2) / std::sqrt(static_cast<double>(k)) *
               std::sin(k * phase);
        }
        // Syllables at 4 Hz between 0.35 and 1 of the peak, with 15 ms
        // ramps at the burst's edges.
        const double syllable = 0.675 + 0.325 * std::cos(2.0 * kPi * 4.0 * t);
        const double edge = std::min({1.0, t / 0.015, (static_cast<double>(n - i) / sample_rate) / 0.015});
        // Clamping comes before the cast, since a sum of harmonics can exceed the 16-bit range and
        // would otherwise wrap to the opposite sign.
        out[pos + i] = static_cast<int16_t>(std::lround(
            std::clamp(kPeak / 3.0 * v * syllable * edge + kNoiseFloor * noise.next(), -32768.0,
                       32767.0)));
      }
      ++burst;
    } else {
      for (size_t i = 0; i < n; ++i) {
        out[pos + i] = static_cast<int16_t>(std::lround(kNoiseFloor * noise.next()));
      }
    }
    pos += n;
  }
  return out;
}

std::vector<AudioSegment> endpointer_test_scene() {
  // At 16 kHz this is 97600 samples, with speech from 1000 to 2200 ms and from 3700 to 4600 ms.
  return {{1000, false}, {1200, true}, {1500, false}, {900, true}, {1500, false}};
}

std::vector<int64_t> speech_boundaries_ms(const std::vector<AudioSegment>& segments) {
  std::vector<int64_t> out;
  int64_t t = 0;
  for (const AudioSegment& s : segments) {
    if (s.speech) {
      // Onsets land at even indices and offsets at odd ones, an order the tests rely on when they
      // pair boundaries with events.
      out.push_back(t);
      out.push_back(t + s.duration_ms);
    }
    t += s.duration_ms;
  }
  return out;
}

EndpointerFileOptions scene_endpointer_options() {
  EndpointerFileOptions options;
  options.machine = {{"speech_on_window", 21}};
  options.model_id = kSceneModelName;
  return options;
}

std::vector<EndpointerReport> run_endpointer(EndpointerState* state,
                                             const std::vector<int16_t>& samples, size_t block) {
  std::vector<EndpointerReport> reports;
  // These outlive the individual calls because an evaluation without network output leaves them
  // untouched; its report then repeats the previous event and time.
  int32_t event = 0;
  int64_t timestamp = 0;
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < samples.size()) {
    // A block of 0 offers all the remaining samples at once.
    const size_t n = block == 0 ? samples.size() - pos : std::min(block, samples.size() - pos);
    size_t taken = 0;
    // An evaluation may stop partway through the block, so the rest is offered again until it is
    // used up.
    while (taken < n) {
      uint64_t consumed = 0;
      const int32_t evaluated = endpointer_process(state, samples.data() + pos + taken, n - taken,
                                                   &consumed, &event, &timestamp);
      taken += consumed;
      total += consumed;
      if (evaluated) reports.push_back({event, timestamp, total});
      if (!evaluated) break;  // a call without an evaluation takes everything
    }
    pos += n;
  }
  return reports;
}

void PrintTo(const EndpointerEvent& e, std::ostream* os) {
  *os << (e.event == 1 ? "speech" : "non-speech") << " from " << e.timestamp_ms << " ms";
}

void PrintTo(const EndpointerReport& r, std::ostream* os) {
  *os << (r.event == 1 ? "speech" : "non-speech") << " from " << r.timestamp_ms << " ms after "
      << r.samples_consumed << " samples";
}

std::vector<EndpointerEvent> event_changes(const std::vector<EndpointerReport>& reports) {
  std::vector<EndpointerEvent> out;
  // A stream starts as non-speech from 0 ms, so reports of that state are no change. The time is
  // compared too: (0, 0), (1, 800), (1, 800), (0, 2400) yields two events.
  EndpointerEvent last{0, 0};
  for (const EndpointerReport& r : reports) {
    const EndpointerEvent e{r.event, r.timestamp_ms};
    if (!(e == last)) out.push_back(e);
    last = e;
  }
  return out;
}

}  // namespace sonmira::testing
