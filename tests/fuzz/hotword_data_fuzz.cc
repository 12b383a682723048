// Fuzz target: arbitrary bytes as a hotword data file, loaded as
// QuorelHotwordData.nativeNew loads it (a 16-byte aligned copy,
// hotword_data_load at 16 kHz for one channel); then, on one frontend state,
// each detection stage's decision and network states and the speaker
// network's state are built and a short signal is run through stage_step
// (and the speaker network over its rewound inputs) at every ready step.
// Loading, building and deciding must never crash, read outside the bytes or
// leak, whatever the bytes are.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sonmira/hotword/deep_hotword.h"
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

// Values one reader copy of `input_spec` writes.
int64_t copy_values(const NNInputSpec* input_spec, const FrontendData* frontend) {
  if (input_spec->patch != nullptr) {
    return int64_t{input_spec->patch->time_patches} * input_spec->patch->time_stride;
  }
  return int64_t{frontend->filterbank.num_channels} *
         (int64_t{input_spec->left_context} + input_spec->right_context + 1);
}

// Stacked windows and network inputs larger than this are skipped: the
// harness keeps each run short and small.
constexpr int64_t kMaxValues = 1 << 20;

struct Stage {
  const HotwordStageData* data;
  DeepHotwordState* decision;
  NeuralNetState* network;
  uint16_t block;
};

void run(const HotwordData* data, const std::vector<int16_t>& signal) {
  const FrontendData* frontend = &data->frontend;
  // The frontend accepts stacked windows of up to 2^30 values, which
  // stacker rewinds reach easily; such windows are not run here.
  if (frontend->stacked_size > kMaxValues) return;
  StructArena arena = arena_init_heap();
  FrontendState* fs = frontend_state_build(frontend, 0, nullptr, &arena);
  std::vector<Stage> stages;
  std::vector<NeuralNetState*> networks;
  int64_t buffer_values = 4;
  bool ok = fs != nullptr;
  for (const HotwordStageData* s : {&data->main, &data->coarse, &data->reference}) {
    if (!ok || s->decision == nullptr || s->network == nullptr) continue;
    Stage stage{s, deep_hotword_state_build(s->decision, &arena),
                neural_net_state_build(s->input_spec, s->network, &arena), 0};
    if (stage.network != nullptr) networks.push_back(stage.network);
    const int64_t blocks = s->input_spec->num_nn_input_channels;
    const int64_t input = neural_net_input_size(s->network);
    const int64_t block = std::max(input / blocks, copy_values(s->input_spec, frontend));
    if (stage.decision == nullptr || stage.network == nullptr || block > kMaxValues ||
        blocks * block > kMaxValues || block > UINT16_MAX) {
      ok = false;
      continue;
    }
    stage.block = static_cast<uint16_t>(block);
    buffer_values = std::max({buffer_values, blocks * block, input});
    stages.push_back(stage);
  }
  NeuralNetState* speaker = nullptr;
  if (ok && data->speaker_network != nullptr) {
    speaker = neural_net_state_build(data->speaker_input_spec, data->speaker_network, &arena);
    if (speaker != nullptr) networks.push_back(speaker);
    const int64_t values = std::max<int64_t>(neural_net_input_size(data->speaker_network),
                                             copy_values(data->speaker_input_spec, frontend));
    if (speaker == nullptr || values > kMaxValues) ok = false;
    buffer_values = std::max(buffer_values, values);
  }
  int16_t* buffer = nullptr;
  if (ok && arena_alloc_array(&buffer, static_cast<size_t>(buffer_values), &arena, 4)) {
    NNInputReader reader;
    for (size_t at = 0; at < signal.size();) {
      at += frontend_push_samples(signal.data() + at, signal.size() - at, frontend, fs);
      while (frontend_run_until_ready(frontend, fs) == 1) {
        const int64_t p = fs->frames_consumed;
        for (const Stage& s : stages) {
          StageDecisions out{};
          const int32_t fired = stage_step(p, frontend, s.data, 0, 0, s.block, 1, fs, &reader,
                                           s.network, s.decision, buffer, &out);
          if (fired != 0 && out.num_hotwords != s.decision->num_hotwords) abort();
        }
        if (speaker != nullptr) {
          nn_input_reader_begin(&reader, data->speaker_input_spec, frontend, fs, 0);
          const int32_t steps = std::min(reader.process_steps, 64);
          for (int32_t k = 0; k < steps; ++k) {
            nn_input_reader_copy(&reader, k, buffer);
            neural_net_evaluate(buffer, data->speaker_network, speaker);
          }
        }
        frontend_advance(frontend, fs);
      }
    }
  }
  for (NeuralNetState* n : networks) neural_net_state_release(n);
  arena_free_all(&arena);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<int16_t> signal = test_signal();
  log_capture_begin(false);
  // An exact-size aligned copy, as the data object keeps, so that the
  // sanitizer sees any read past the bytes.
  uint8_t* bytes = static_cast<uint8_t*>(memalign(16, size == 0 ? 1 : size));
  if (size > 0) memcpy(bytes, data, size);
  LoadedHotwordData* loaded = hotword_data_load(bytes, size, 16000, nullptr, nullptr, 1);
  if (loaded != nullptr) {
    run(loaded->data, signal);
    hotword_data_release(loaded);
  }
  free(bytes);
  log_capture_end(nullptr, 0);
  return 0;
}
