// Fuzz target: arbitrary bytes as an endpointer data file, loaded as
// QuorelEndpointerData.nativeNew loads it (a 16-byte aligned copy,
// endpointer_data_load at 16 kHz), a stream built on it as
// QuorelEndpointer.nativeNew builds one, and a short signal endpointed in
// hop-sized buffers. Loading, building and processing must never crash, read
// outside the bytes or leak, whatever the bytes are.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sonmira/endpointer/endpointer.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "testing/log_capture.h"

namespace {

// Half a second at 16 kHz: quiet noise, then a loud two-tone burst, so that
// both decisions occur with ordinary networks.
std::vector<int16_t> test_signal() {
  std::vector<int16_t> samples(8000);
  uint32_t noise = 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    double v = static_cast<double>(static_cast<int32_t>(noise >> 16) - 32768) / 256.0;
    if (i >= 3000 && i < 6500) {
      const double t = static_cast<double>(i);
      v += 9000.0 * std::sin(0.11 * t) + 5000.0 * std::sin(0.37 * t);
    }
    samples[i] = static_cast<int16_t>(v);
  }
  return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonmira;
  static const std::vector<int16_t> signal = test_signal();
  log_capture_begin(false);
  // An exact-size aligned copy, as the data object keeps, so that the
  // sanitizer sees any read past the bytes.
  uint8_t* bytes = static_cast<uint8_t*>(memalign(16, size == 0 ? 1 : size));
  if (size > 0) memcpy(bytes, data, size);
  LoadedEndpointerData* loaded = endpointer_data_load(bytes, size, 16000);
  if (loaded != nullptr) {
    EndpointerStream* stream = endpointer_stream_build(loaded->data);
    if (stream != nullptr) {
      const FrontendData* frontend = &loaded->data->frontend;
      const size_t block = static_cast<size_t>(frontend->frame_step) * frontend->stacker_step;
      int32_t event = 0;
      int64_t timestamp = 0;
      for (size_t at = 0; at < signal.size();) {
        const size_t n = std::min(std::max<size_t>(block, 1), signal.size() - at);
        uint64_t consumed = 0;
        const int32_t evaluated = endpointer_process(stream->state, signal.data() + at, n,
                                                     &consumed, &event, &timestamp);
        // A call without an evaluation takes everything; one with an
        // evaluation may leave the rest, offered again.
        if (evaluated == 0 && consumed != n) abort();
        at += consumed;
      }
      endpointer_state_reset(stream->state);
      endpointer_stream_free(stream);
    }
    loaded_endpointer_data_free(loaded);
  }
  free(bytes);
  log_capture_end(nullptr, 0);
  return 0;
}
