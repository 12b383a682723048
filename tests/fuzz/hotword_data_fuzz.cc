// Fuzz target: arbitrary bytes as a hotword data file, loaded as
// QuorelHotwordData.nativeNew loads it (a 16-byte aligned copy,
// hotword_data_load at 16 kHz for two channels); then a recognizer is built
// as QuorelHotwordRecognizer.nativeNew builds it and a short signal is
// processed as nativeProcess processes it (every stage, speaker
// verification, the intake of channel 1 or of both channels). Loading,
// building and processing must never crash, read outside the bytes or leak,
// whatever the bytes are.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sonmira/hotword/hotword.h"
#include "sonmira/hotword/hotword_data.h"
#include "testing/log_capture.h"

namespace {

using namespace sonmira;

// 0.3 s at 16 kHz: quiet noise, then a loud two-tone burst.
std::vector<int16_t> test_signal() {
  std::vector<int16_t> samples(4800);
  uint32_t noise = 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    double v = static_cast<double>(static_cast<int32_t>(noise >> 16) - 32768) / 256.0;
    if (i >= 1600) {
      const double t = static_cast<double>(i);
      v += 9000.0 * std::sin(0.11 * t) + 5000.0 * std::sin(0.37 * t);
    }
    samples[i] = static_cast<int16_t>(v);
  }
  return samples;
}

// A recognizer over the data with one speaker slot (when the data has
// speaker verification) fed the signal on both channels through the
// natives' intake, in ideal buffers, each re-offered from where the last
// call stopped.
void run(const HotwordData* data, const std::vector<int16_t>& signal) {
  HotwordRecognizer* recognizer = hotword_recognizer_build(data, hotword_slot_count(data, 1));
  if (recognizer == nullptr) return;
  std::vector<int16_t> interleaved;
  for (int16_t x : signal) {
    interleaved.push_back(x);
    interleaved.push_back(static_cast<int16_t>(x / 2));
  }
  std::vector<int16_t> buffer(static_cast<size_t>(hotword_channel_buffer_values(data)));
  const int16_t* pointers[2] = {nullptr, nullptr};
  HotwordAudioIntake intake{2, 1, buffer.empty() ? nullptr : buffer.data(),
                            static_cast<int64_t>(buffer.size()),
                            hotword_uses_channel_pointers(data) ? pointers : nullptr};
  const int64_t frames = static_cast<int64_t>(signal.size());
  const int64_t ideal = std::max<int64_t>(1, hotword_ideal_buffer_samples(data));
  for (int64_t at = 0; at < frames;) {
    const int64_t n = std::min(ideal, frames - at);
    ProcessResult result;
    hotword_process_audio(recognizer->state, &intake, interleaved.data() + 2 * at, 2 * n, &result);
    if (result.hotword_detected != 0 && result.count != data->main.decision->num_hotwords) abort();
    if (result.samples_consumed < 0 || result.samples_consumed > n) abort();
    at += result.samples_consumed;
  }
  hotword_recognizer_free(recognizer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<int16_t> signal = test_signal();
  log_capture_begin(false);
  // An exact-size aligned copy, as the data object keeps, so that the
  // sanitizer sees any read past the bytes.
  uint8_t* bytes = static_cast<uint8_t*>(memalign(16, size == 0 ? 1 : size));
  if (size > 0) memcpy(bytes, data, size);
  LoadedHotwordData* loaded = hotword_data_load(bytes, size, 16000, nullptr, nullptr, 2);
  if (loaded != nullptr) {
    run(loaded->data, signal);
    hotword_data_release(loaded);
  }
  free(bytes);
  log_capture_end(nullptr, 0);
  return 0;
}
