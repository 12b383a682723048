// Shared by the frontend tests: configurations, a built frontend that owns
// its arena, and a driver that collects every finished frame.
#pragma once

#include <cstdint>
#include <vector>

#include "frontend/golden_input.h"
#include "sonmira/frontend/frontend.h"
#include "sonmira/frontend/frontend_config.h"
#include "sonmira/support/arena.h"

namespace sonmira::testing {

// 25 ms windows every 10 ms, 40 channels over 125 … 7500 Hz, output scale 64,
// no context, stacker step 1, every optional struct at its schema defaults
// (noise reduction on, gain control and PCAN off, log on). Read through the
// schema from encoded bytes.
FrontendConfig default_frontend_config();

// Everything a frontend needs, in one arena freed with the object.
class BuiltFrontend {
 public:
  BuiltFrontend(const FrontendConfig& config, uint32_t sample_rate = 16000,
                int32_t extra_frames = 0, int32_t left_override = -1,
                int32_t right_override = -1);
  ~BuiltFrontend();
  BuiltFrontend(const BuiltFrontend&) = delete;
  BuiltFrontend& operator=(const BuiltFrontend&) = delete;

  bool ok() const { return data != nullptr && state != nullptr; }
  int32_t channels() const { return data->filterbank.num_channels; }

  StructArena arena;
  FrontendData* data = nullptr;
  FrontendState* state = nullptr;
};

// The newest frame in the feature ring (the num_channels values before the
// write index).
std::vector<int16_t> newest_frame(const FrontendState* state, int32_t channels);

// Pushes `samples` in blocks of the given sizes (cycled; empty means as much
// as fits) and returns every frame, in order, as it is finished. Needs a
// frontend whose stacked window is one frame with stacker step 1.
std::vector<std::vector<int16_t>> run_frames(BuiltFrontend* frontend,
                                             const std::vector<int16_t>& samples,
                                             const std::vector<size_t>& block_sizes = {});

// A pure tone of `amplitude` at `frequency` Hz.
std::vector<int16_t> tone(double frequency, double amplitude, size_t n, uint32_t sample_rate = 16000);

}  // namespace sonmira::testing
