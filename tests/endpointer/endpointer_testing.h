// Builders shared by the endpointer tests, the JUnit test-data generator and
// the endpointer benchmark: endpointer data files encoded with StructEncoder
// through the schema descriptions, a small network that scores frames by
// their log-mel energy, and deterministic speech-like audio with known
// boundaries. Nothing here uses GoogleTest.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sonmira/endpointer/endpointer.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "testing/struct_encoder.h"

namespace sonmira::testing {

// One layer of a test network, written field by field.
struct EndpointerTestLayer {
  int32_t input_dimension = 0;
  int32_t output_dimension = 0;
  int32_t weights_stride = 0;   // bytes per weight row
  int32_t output_scale = 1;
  std::vector<int8_t> weights;  // output_dimension rows of weights_stride bytes
  std::vector<int32_t> biases;  // one per output, or empty
  uint32_t activation_type = 0;
  int16_t delay = 0;
};

// NeuralNetConfig encoder of model_type 0 from layers and an output function.
StructEncoder endpointer_network_encoder(const std::vector<EndpointerTestLayer>& layers,
                                         uint32_t output_function);

// Feature channels of the frontend of endpointer_file_bytes.
inline constexpr int32_t kEnergyChannels = 16;

// A network over stacked windows of `frames` frames of `channels` log-mel
// values that scores the frame at index `current` by its energy: the first
// layer sums that frame's channels, less a floor, into one rectified unit;
// the last layer gives two outputs, speech (index 0) rising and non-speech
// (index 1) falling with that unit, through the integer softmax (Q15). A
// frame of mean log-mel value `midpoint` scores about one half.
std::vector<EndpointerTestLayer> energy_network_layers(int32_t channels, int32_t frames,
                                                       int32_t current, int32_t midpoint);

// What endpointer_file_bytes writes. Unset optional fields are left out of
// the bytes, so that the file takes the schema defaults.
struct EndpointerFileOptions {
  // Frontend: 16 log-mel channels over 125 … 7500 Hz, noise reduction off.
  uint32_t frame_step_ms = 10;
  uint32_t frame_size_ms = 25;
  int32_t channels = kEnergyChannels;
  int32_t left_context = 0;
  int32_t right_context = 0;
  int32_t stacker_step = 1;
  // DnnEndpointerConfig.
  float threshold = 0.5f;
  std::optional<int32_t> num_targets;
  std::optional<int32_t> target_class;
  bool with_frontend_config = true;
  // EndpointerMachineConfig fields to write, by name (others take defaults).
  std::vector<std::pair<std::string, int64_t>> machine;
  // Network: the energy network over the stacked window unless `network` is
  // given; none at all when with_network is false.
  bool with_network = true;
  std::optional<std::vector<EndpointerTestLayer>> network;
  uint32_t output_function = 1;
  int32_t energy_midpoint = 400;
  // Model id: the name plus a sealed checksum trailer when set.
  std::optional<std::string> model_id;
};

// Encoders of the parts, for tests that change a part before encoding.
StructEncoder endpointer_frontend_encoder(const EndpointerFileOptions& options);
StructEncoder endpointer_config_encoder(const EndpointerFileOptions& options);
StructEncoder endpointer_file_encoder(const EndpointerFileOptions& options);

// The encoded data file, sealed when it has a model id.
std::vector<uint8_t> endpointer_file_bytes(const EndpointerFileOptions& options = {});

// A 16-byte aligned copy of a data file, as the data object keeps it.
class AlignedBytes {
 public:
  explicit AlignedBytes(const std::vector<uint8_t>& bytes);
  ~AlignedBytes();
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

// A stretch of speech-like audio or of background noise.
struct AudioSegment {
  int32_t duration_ms;
  bool speech;
};

// Deterministic speech-like audio: voiced harmonic bursts (a gliding pitch
// around 120-200 Hz, harmonics up to 4 kHz under two formant-like peaks) with
// a syllable-rate (4 Hz) amplitude modulation, on a low noise floor that runs
// through every segment. Peaks reach about a quarter of full scale.
std::vector<int16_t> speech_like_audio(const std::vector<AudioSegment>& segments,
                                       uint32_t sample_rate, uint32_t seed = 1);

// The scene of the end-to-end tests: silence, speech, silence, speech,
// silence (1000, 1200, 1500, 900, 1500 ms).
std::vector<AudioSegment> endpointer_test_scene();

// Times (ms) at which the segments' speech starts and ends, in order:
// start0, end0, start1, end1, ...
std::vector<int64_t> speech_boundaries_ms(const std::vector<AudioSegment>& segments);

// The data file of the end-to-end tests: the energy network over single
// frames and the default machine settings except a speech window of 20
// (speech_on_window 21), short enough against on_maintain_dur and
// offset_confirm_dur that an offset is confirmed offset_confirm_dur frames
// after the speech ends. Both events then lie one endpoint margin (20 frames,
// 200 ms) outside the true boundaries. Sealed with a model id.
EndpointerFileOptions scene_endpointer_options();

inline constexpr char kSceneModelName[] = "sonmira-test-energy-endpointer";

// A change of the reported event.
struct EndpointerEvent {
  int32_t event;         // 1 speech, 0 non-speech
  int64_t timestamp_ms;  // start of the event's run
  bool operator==(const EndpointerEvent&) const = default;
};

// What one evaluation reported.
struct EndpointerReport {
  int32_t event;
  int64_t timestamp_ms;
  uint64_t samples_consumed;  // cumulative, as of the evaluation
  bool operator==(const EndpointerReport&) const = default;
};

// Feeds `samples` to the state in blocks of `block` samples (0: all at once),
// offering each block again until it is taken, and returns the report of
// every evaluation in order.
std::vector<EndpointerReport> run_endpointer(EndpointerState* state,
                                             const std::vector<int16_t>& samples, size_t block);

void PrintTo(const EndpointerEvent& e, std::ostream* os);
void PrintTo(const EndpointerReport& r, std::ostream* os);

// The changes of event among the reports (the initial non-speech at 0 excluded).
std::vector<EndpointerEvent> event_changes(const std::vector<EndpointerReport>& reports);

}  // namespace sonmira::testing
