// Writes the frontend's golden feature frames (golden_features.txt) for the
// input and configuration of tests/frontend/golden_input.h. The frames come
// from the direct model of tests/frontend/reference_frontend_testing.cc, which
// builds its own tables and runs the KISS FFT itself, so the file records what
// the formulas give, not what the library computes. Run through regenerate.sh;
// the output is never edited by hand.
#include <cstdio>
#include <vector>

#include "frontend/golden_input.h"
#include "frontend/reference_frontend_testing.h"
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
  testing::ReferenceFrontend model(*config, testing::kGoldenSampleRate);
  const std::vector<std::vector<int16_t>> frames =
      model.feed(testing::synthetic_audio(testing::kGoldenSeconds));
  const int32_t channels = config->filterbank_config.channels;
  printf("# Frontend golden features: tests/frontend/golden_input.h through the direct model\n");
  printf("# of the frontend, one frame of %d channels per line. Made by generate_golden_features.cc.\n",
         channels);
  for (const std::vector<int16_t>& frame : frames) {
    for (int32_t i = 0; i < channels; ++i) printf(i == 0 ? "%d" : " %d", frame[i]);
    printf("\n");
  }
  arena_free_all(&arena);
  return 0;
}
