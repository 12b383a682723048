// Writes the frontend's golden feature frames (golden_features.txt) for the
// input and configuration of tests/frontend/golden_input.h. Run through
// regenerate.sh; the output is never edited by hand.
#include <cstdio>
#include <vector>

#include "frontend/golden_input.h"
#include "sonmira/frontend/frontend.h"
#include "sonmira/support/struct_reader.h"

int main() {
  using namespace sonmira;
  const std::vector<uint8_t> bytes = testing::golden_config_bytes();
  StructArena arena = arena_init_heap();
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  FrontendConfig* config = struct_read_as<FrontendConfig>(kFrontendConfigDescription, &reader,
                                                         nullptr, &ok, &arena);
  if (config == nullptr) return 1;
  FrontendData* data =
      frontend_data_build(config, testing::kGoldenSampleRate, -1, -1, nullptr, &arena);
  if (data == nullptr) return 1;
  FrontendState* state = frontend_state_build(data, 0, nullptr, &arena);
  if (state == nullptr) return 1;
  const std::vector<int16_t> audio = testing::synthetic_audio(testing::kGoldenSeconds);
  const int32_t channels = data->filterbank.num_channels;
  printf("# Frontend golden features: tests/frontend/golden_input.h through the frontend,\n");
  printf("# one frame of %d channels per line. Made by generate_golden_features.cc.\n", channels);
  size_t pos = 0;
  while (pos < audio.size()) {
    pos += frontend_push_samples(audio.data() + pos, audio.size() - pos, data, state);
    while (frontend_run_until_ready(data, state) == 1) {
      const SampleRing* ring = &state->feature_ring;
      const uint64_t end = ring->write_index == 0 ? ring->capacity : ring->write_index;
      for (int32_t i = 0; i < channels; ++i) {
        printf(i == 0 ? "%d" : " %d", ring->data[end - channels + i]);
      }
      printf("\n");
      frontend_advance(data, state);
    }
  }
  arena_free_all(&arena);
  return 0;
}
