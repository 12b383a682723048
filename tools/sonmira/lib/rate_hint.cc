/*
 * Explains why a frontend configuration does not fit an audio sample rate and suggests a rate to
 * resample to. frontend_rate_hint() checks the frame step first, then the filterbank's upper limit
 * against half the sample rate, and returns an empty string when neither is a problem.
 * frontend_rate_hint_from_bytes() parses the configuration out of a serialized file and passes it
 * on; unparsable data also gives an empty string.
 */
#include "tools/sonmira/lib/rate_hint.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"

namespace sonmira::tool {

namespace {

// Samples per `ms` as the frontend rounds them.
int64_t frontend_samples(uint32_t ms, uint32_t sample_rate) {
  // Adding 0.5 before truncation rounds to nearest: 10 ms at 16000 Hz gives 160, while 1 ms at 400
  // Hz gives 0.4 and so 0 samples.
  return static_cast<int64_t>(static_cast<float>(ms * sample_rate) * 0.001f + 0.5f);
}

std::string hz(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.0f", value);
  return text;
}

}  // namespace

std::string frontend_rate_hint(const FrontendConfig& config, uint32_t sample_rate,
                               const std::string& input) {
  const double upper = config.filterbank_config.upper_band_limit;
  std::string reason;
  if (frontend_samples(config.frame_step_ms, sample_rate) <= 0) {
    reason = "its frame step of " + std::to_string(config.frame_step_ms) +
             " ms is less than one sample at " + std::to_string(sample_rate) + " Hz";
  } else if (std::isfinite(upper) && upper >= sample_rate / 2.0) {
    reason = "its filterbank reaches " + hz(upper) + " Hz, above the " +
             hz(sample_rate / 2.0) + " Hz that audio at " + std::to_string(sample_rate) +
             " Hz holds";
  } else {
    return "";
  }
  // The common rate whose band holds the filterbank.
  uint32_t wanted = 0;
  for (uint32_t rate : {16000u, 22050u, 32000u, 44100u, 48000u}) {
    // The comparison is strict, so a limit of 7500 Hz picks 16000 but 8000 Hz needs 22050. A limit
    // that is not finite takes the first rate.
    if (!std::isfinite(upper) || upper < rate / 2.0) {
      wanted = rate;
      break;
    }
  }
  // From 24000 Hz upward no listed rate fits, so the reason is returned without advice.
  if (wanted == 0) return reason;
  const std::string name = input == "-" ? "the input" : "'" + input + "'";
  const std::string example = input == "-" ? "IN.wav" : input;
  return reason + "; resample " + name + " to " + std::to_string(wanted) +
         " Hz first (for example: sox " + example + " -r " + std::to_string(wanted) +
         " OUT.wav)";
}

std::string frontend_rate_hint_from_bytes(const uint8_t* data, size_t size,
                                          bool is_endpointer_file, uint32_t sample_rate,
                                          const std::string& input) {
  // The reader takes in-place arrays from 16-byte aligned bytes.
  std::vector<uint8_t> storage(size + 16);
  // Skips to the next 16-byte boundary: an address with remainder 5 moves by 11, an aligned one by
  // 0. The skip is at most 15, which the 16 spare bytes cover.
  uint8_t* copy = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) % 16) % 16;
  if (size > 0) memcpy(copy, data, size);
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(copy, size);
  int ok = 0;
  std::string hint;
  log_capture_begin(false);
  if (is_endpointer_file) {
    const DnnEndpointerDataFile* file = struct_read_as(
        kDnnEndpointerDataFileDescription, &reader,
        static_cast<DnnEndpointerDataFile*>(nullptr), &ok, &arena);
    // The hint is a string of its own, built while the arena and the copied bytes still exist, so
    // it outlives both.
    if (file != nullptr) hint = frontend_rate_hint(file->config.frontend_config, sample_rate, input);
  } else {
    const FrontendConfig* config = struct_read_as(
        kFrontendConfigDescription, &reader, static_cast<FrontendConfig*>(nullptr), &ok, &arena);
    if (config != nullptr) hint = frontend_rate_hint(*config, sample_rate, input);
  }
  log_capture_end(nullptr, 0);
  arena_free_all(&arena);
  return hint;
}

}  // namespace sonmira::tool
