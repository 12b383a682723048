// Running frames allocates nothing: allocations are counted while a fully
// configured frontend processes audio.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "frontend/frontend_testing.h"
#include "sonmira/frontend/nn_input.h"
#include "testing/alloc_counter.h"

namespace sonmira::testing {
namespace {

// Two states built over one FrontendData get the same samples and step through their windows
// together. The audio arrives in blocks, and each completed window is read, measured and advanced
// past before more samples are offered. Everything the loop needs is built before the counter
// starts, so the count covers only pushing, running, reading, rewinding and the final reset.
TEST(FrontendAllocation, RunningFramesAllocatesNothing) {
  if (!AllocationCounter::available()) GTEST_SKIP() << "allocation hooks are off under ASan";

  // Every stage on, contexts, extra frames for rewinding, two channels.
  FrontendConfig config = default_frontend_config();
  config.window_preemp = 0.97f;
  config.auto_scale_fft_input = 1;
  config.stacker_left_context = 3;
  config.stacker_right_context = 1;
  config.OBSOLETE_stacker_step = 2;
  config.spectral_subtraction_config.smoothing_bits = 10;
  config.auto_gain_control_config.enabled = 1;
  config.pcan_auto_gain_control_config.mode = 2;
  BuiltFrontend frontend(config, 16000, 4);
  ASSERT_TRUE(frontend.ok());
  FrontendState* second = frontend_state_build(frontend.data, 4, nullptr, &frontend.arena);
  ASSERT_NE(second, nullptr);
  FrontendState states[2] = {*frontend.state, *second};
  const NNInputSpec input_spec{nullptr, 3, 1, 1, 0, 1, 1};
  const std::vector<int16_t> audio = synthetic_audio(3.0);
  std::vector<int16_t> input(200);

  // Counting starts here, after the audio and input vectors exist. A vector created or grown below
  // this line would add to the count.
  AllocationCounter counter;
  size_t pos = 0;
  int windows = 0;
  float energy = 0.0f;
  while (pos < audio.size()) {
    const size_t n = std::min<size_t>(777, audio.size() - pos);
    size_t taken = 0;
    while (taken < n) {
      // A push may take fewer samples than offered. The second state is given exactly the number
      // the first took, which keeps both at the same position.
      const uint64_t a = frontend_push_samples(audio.data() + pos + taken, n - taken, frontend.data, &states[0]);
      frontend_push_samples(audio.data() + pos + taken, a, frontend.data, &states[1]);
      taken += a;
      while (frontend_run_until_ready_multi(frontend.data, states, 2) == 1) {
        NNInputReader reader;
        nn_input_reader_begin(&reader, &input_spec, frontend.data, &states[0], 0);
        nn_input_reader_copy(&reader, 0, input.data());
        energy += frontend_step_energies(5, frontend.data, &states[0]).signal_energy;
        frontend_advance(frontend.data, &states[0]);
        frontend_advance(frontend.data, &states[1]);
        if (++windows % 50 == 0) {
          frontend_rewind(frontend.data, &states[0]);
          frontend_rewind(frontend.data, &states[1]);
        }
      }
    }
    pos += n;
  }
  frontend_state_reset(&states[0]);
  EXPECT_EQ(counter.count(), 0u);
  // These two checks keep the zero count from passing on a loop that did no work; more than 100
  // windows also means at least two rewinds ran.
  EXPECT_GT(windows, 100);
  EXPECT_GT(energy, 0.0f);
}

}  // namespace
}  // namespace sonmira::testing
