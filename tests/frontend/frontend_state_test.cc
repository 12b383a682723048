// FrontendState: build, framing, auto-scaling, the feature ring and the
// operations that drive it (push, run, advance, rewind, step energies).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frontend/frontend_testing.h"

namespace sonmira::testing {
namespace {

FrontendConfig with_contexts(int32_t left, int32_t right, int32_t step) {
  FrontendConfig c = default_frontend_config();
  c.stacker_left_context = left;
  c.stacker_right_context = right;
  c.OBSOLETE_stacker_step = step;
  return c;
}

TEST(FrontendState, BuildSizes) {
  BuiltFrontend shared(default_frontend_config());
  ASSERT_TRUE(shared.ok());
  const FrontendState& s = *shared.state;
  EXPECT_EQ(s.input_ring.capacity, 480u);  // 160 * 3: three hops hold a 400-sample window
  EXPECT_EQ(s.input_ring.storage_length, 960);
  EXPECT_EQ(s.input_ring.headroom, 1);
  EXPECT_EQ(s.num_accumulators, 40);
  EXPECT_EQ(s.fft_state.input_size, 512);
  EXPECT_EQ(s.energy_output, nullptr);
  EXPECT_EQ(s.step_energies.capacity, 200u);  // two seconds of 10 ms hops
  EXPECT_EQ(s.noise_estimate_count, 40);
  EXPECT_EQ(s.agc_state.delay_ring.capacity, 0u);
  // One frame, no context, no extra frames: the ring lives in the accumulators.
  EXPECT_EQ(s.feature_ring.capacity, 40u);
  EXPECT_EQ(static_cast<void*>(s.feature_ring.data), static_cast<void*>(s.accumulators));
  BuiltFrontend own(with_contexts(3, 1, 1), 16000, 2);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.state->feature_ring.capacity, 280u);  // 200 + 2 frames
  EXPECT_NE(static_cast<void*>(own.state->feature_ring.data),
            static_cast<void*>(own.state->accumulators));
  // Several states in storage the caller owns.
  StructArena arena = arena_init_heap();
  std::vector<FrontendState> states(3);
  for (FrontendState& st : states) {
    ASSERT_EQ(frontend_state_build(own.data, 1, &st, &arena), &st);
  }
  EXPECT_EQ(states[2].feature_ring.capacity, 240u);
  arena_free_all(&arena);
}

TEST(FrontendState, NegativeExtraFramesAreRefused) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  StructArena arena = arena_init_heap();
  EXPECT_EQ(frontend_state_build(f.data, -1, nullptr, &arena), nullptr);
  arena_free_all(&arena);
}

TEST(FrontendState, NoFrameUntilAWindowIsBuffered) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 0);  // empty input
  const std::vector<int16_t> samples = tone(1000, 8000, 399);
  EXPECT_EQ(frontend_push_samples(samples.data(), samples.size(), f.data, f.state), 399u);
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 0);
  EXPECT_EQ(f.state->input_ring.read_index, 0u);
  EXPECT_EQ(sample_ring_held(&f.state->input_ring), 399u);
  EXPECT_EQ(sample_ring_held(&f.state->feature_ring), 0u);
  EXPECT_EQ(energy_ring_held(&f.state->step_energies), 0u);
  EXPECT_EQ(f.state->first_frame_done, 0);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(f.state->fft_state.input[i], 0);
  const int16_t one = 7;
  frontend_push_samples(&one, 1, f.data, f.state);
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 1);
  EXPECT_EQ(sample_ring_held(&f.state->input_ring), 240u);  // one hop consumed
}

// A hop longer than the window (8 ms windows every 12 ms): a frame also waits
// for its whole hop, so that the hop never drops samples the ring does not
// hold yet, and the frames do not depend on how the input arrives.
TEST(FrontendState, HopLongerThanTheWindowWaitsForTheHop) {
  FrontendConfig c = default_frontend_config();
  c.frame_size_ms = 8;   // 128 samples
  c.frame_step_ms = 12;  // 192 samples
  BuiltFrontend f(c);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.state->input_ring.capacity, 192u);
  const std::vector<int16_t> samples = tone(900, 6000, 192 * 6);
  frontend_push_samples(samples.data(), 128, f.data, f.state);
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 0);  // a window, not yet a hop
  EXPECT_EQ(sample_ring_held(&f.state->input_ring), 128u);
  frontend_push_samples(samples.data() + 128, 64, f.data, f.state);
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 1);
  EXPECT_EQ(sample_ring_held(&f.state->input_ring), 0u);
  EXPECT_EQ(f.state->input_ring.empty, 1);
  frontend_advance(f.data, f.state);
  BuiltFrontend whole(c);
  BuiltFrontend trickle(c);
  EXPECT_EQ(run_frames(&whole, samples), run_frames(&trickle, samples, {1, 50, 130, 7}));
  EXPECT_EQ(run_frames(&f, std::vector<int16_t>(samples.begin() + 192, samples.end())).size(), 5u);
}

TEST(FrontendState, PushAcceptsWhatFits) {
  BuiltFrontend f(with_contexts(3, 1, 1), 16000, 1);
  ASSERT_TRUE(f.ok());
  const std::vector<int16_t> samples(1000, 100);
  EXPECT_EQ(frontend_push_samples(samples.data(), 1000, f.data, f.state), 480u);
  EXPECT_EQ(frontend_push_samples(samples.data(), 1000, f.data, f.state), 0u);
  // One frame computed (the window needs a second one): one hop of room.
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 0);
  EXPECT_EQ(frontend_push_samples(samples.data(), 1000, f.data, f.state), 160u);
  // With the gain control on the delay line adds nothing to what fits.
  FrontendConfig agc = default_frontend_config();
  agc.auto_gain_control_config.enabled = 1;
  BuiltFrontend g(agc);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(frontend_push_samples(samples.data(), 1000, g.data, g.state), 480u);
}

TEST(FrontendState, WindowArithmetic) {
  struct Case {
    const char* label;
    float preemphasis;
    int16_t value;  // constant input
    int index;
    int16_t expected;
  };
  // Pre-emphasis 0.97 (p 3973, q 123): (1000 * 4096 - 3973 * 1000) / 4096 = 30;
  // -1000 gives -30.03, truncated toward zero. The first sample uses q:
  // 1000 * 123 / 4096 = 30, times w[0] = 0. The plain window shifts: -1 * w[1]
  // (= 1) >> 12 is -1, rounding toward minus infinity.
  const Case cases[] = {
      {"emphasis middle", 0.97f, 1000, 200, 30},
      {"emphasis negative truncates", 0.97f, -1000, 200, -30},
      {"emphasis first sample", 0.97f, 1000, 0, 0},
      {"emphasis second sample", 0.97f, 1000, 100, 15},  // 2064 * 30 / 4096 = 15.1
      {"plain middle", 0.0f, -1000, 200, -1000},
      {"plain floors", 0.0f, -1, 1, -1},
      {"plain zero weight", 0.0f, -1, 0, 0},
      {"padding", 0.0f, 1000, 450, 0},
  };
  for (const Case& c : cases) {
    FrontendConfig config = default_frontend_config();
    config.window_preemp = c.preemphasis;
    BuiltFrontend f(config);
    ASSERT_TRUE(f.ok());
    const std::vector<int16_t> samples(400, c.value);
    frontend_push_samples(samples.data(), samples.size(), f.data, f.state);
    int32_t shift = -1;
    ASSERT_EQ(frontend_compute_spectrum(f.data, f.state, &shift), 1);
    EXPECT_EQ(shift, 0);
    EXPECT_EQ(f.state->fft_state.input[c.index], c.expected) << c.label;
  }
}

TEST(FrontendState, AutoScaleShift) {
  struct Case {
    const char* label;
    int16_t middle;  // the only nonzero sample, at full window weight
    int32_t shift;
  };
  const Case cases[] = {
      {"silence", 0, 15},       {"peak 100", 100, 8},    {"peak -100", -100, 8},
      {"peak 16383", 16383, 1}, {"peak 16384", 16384, 0}, {"peak -32768", -32768, 0},
      {"peak 1", 1, 14},
  };
  for (const Case& c : cases) {
    FrontendConfig config = default_frontend_config();
    config.auto_scale_fft_input = 1;
    config.apply_log_to_filterbank_output = 0;
    BuiltFrontend f(config);
    ASSERT_TRUE(f.ok());
    std::vector<int16_t> samples(400, 0);
    samples[200] = c.middle;
    frontend_push_samples(samples.data(), samples.size(), f.data, f.state);
    int32_t shift = -1;
    ASSERT_EQ(frontend_compute_spectrum(f.data, f.state, &shift), 1);
    EXPECT_EQ(shift, c.shift) << c.label;
    if (c.middle != 0) {
      EXPECT_EQ(f.state->fft_state.input[200], static_cast<int16_t>(c.middle * (1 << c.shift)))
          << c.label;
    } else {
      frontend_finish_frame(shift, f.data, f.state);
      for (int16_t v : newest_frame(f.state, 40)) EXPECT_EQ(v, 0);
      auto* energies = reinterpret_cast<const uint32_t*>(f.state->fft_state.output);
      for (int k = f.data->filterbank.start_index; k < f.data->filterbank.end_index; ++k) {
        EXPECT_EQ(energies[k], 0u);
      }
    }
  }
}

// The square root undoes the auto-scale shift: a quiet tone gives nearly the
// same magnitudes with and without normalisation, but with more precision.
TEST(FrontendState, AutoScaleIsUndoneAfterTheFilterbank) {
  FrontendConfig config = default_frontend_config();
  config.apply_log_to_filterbank_output = 0;
  config.spectral_subtraction_config.min_signal_remaining = 1.0f;
  BuiltFrontend plain(config);
  config.auto_scale_fft_input = 1;
  BuiltFrontend scaled(config);
  ASSERT_TRUE(plain.ok() && scaled.ok());
  const std::vector<int16_t> samples = tone(1000, 1000, 400);
  const auto a = run_frames(&plain, samples);
  const auto b = run_frames(&scaled, samples);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  int strong = 0;
  for (int i = 0; i < 40; ++i) {
    if (a[0][i] >= 1000) {
      ++strong;
      EXPECT_NEAR(a[0][i], b[0][i], a[0][i] / 40) << i;  // the unscaled FFT rounds more
    }
  }
  EXPECT_GE(strong, 3);
}

TEST(FrontendState, StepEnergyOfAHop) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  std::vector<int16_t> samples(400, 1000);
  for (int i = 160; i < 400; ++i) samples[i] = 3;  // outside the first hop
  frontend_push_samples(samples.data(), samples.size(), f.data, f.state);
  ASSERT_EQ(frontend_run_until_ready(f.data, f.state), 1);
  ASSERT_EQ(energy_ring_held(&f.state->step_energies), 1u);
  EXPECT_EQ(f.state->step_energies.data[0], 1000000);
}

TEST(FrontendState, FirstFrameFillsTheLeftContext) {
  BuiltFrontend f(with_contexts(3, 1, 1), 16000, 1);
  ASSERT_TRUE(f.ok());
  const std::vector<int16_t> samples = tone(700, 5000, 400);
  frontend_push_samples(samples.data(), samples.size(), f.data, f.state);
  int32_t shift = 0;
  ASSERT_EQ(frontend_compute_spectrum(f.data, f.state, &shift), 1);
  EXPECT_EQ(frontend_finish_frame(shift, f.data, f.state), 0);  // 160 of 200 values
  EXPECT_EQ(sample_ring_held(&f.state->feature_ring), 160u);
  const int16_t* ring = f.state->feature_ring.data;
  EXPECT_GT(*std::max_element(ring, ring + 40), 0);
  for (int frame = 1; frame < 4; ++frame) {
    EXPECT_EQ(std::vector<int16_t>(ring, ring + 40),
              std::vector<int16_t>(ring + 40 * frame, ring + 40 * frame + 40))
        << frame;
  }
  EXPECT_EQ(f.state->first_frame_done, 1);
}

TEST(FrontendState, StackedWindowReadyAfterTwoComputedFrames) {
  BuiltFrontend f(with_contexts(3, 1, 1), 16000, 1);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.data->stacked_size, 200);
  const std::vector<int16_t> samples = tone(700, 5000, 560);
  frontend_push_samples(samples.data(), 400, f.data, f.state);
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 0);
  EXPECT_EQ(sample_ring_held(&f.state->feature_ring), 160u);
  frontend_push_samples(samples.data() + 400, 160, f.data, f.state);
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 1);
  EXPECT_EQ(sample_ring_held(&f.state->feature_ring), 200u);
  // Ready stays ready without new input until the window is advanced.
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 1);
  frontend_advance(f.data, f.state);
  EXPECT_EQ(f.state->frames_consumed, 1);
  EXPECT_EQ(sample_ring_held(&f.state->feature_ring), 160u);
  EXPECT_EQ(frontend_run_until_ready(f.data, f.state), 0);
}

TEST(FrontendState, OneFrameRingMakesEveryFrameReady) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  const auto frames = run_frames(&f, tone(700, 5000, 1600));
  EXPECT_EQ(frames.size(), 8u);  // (1600 - 400) / 160 + 1
  EXPECT_EQ(f.state->frames_consumed, 8);
}

TEST(FrontendState, AdvanceAndRewind) {
  // Stacker step 2 over windows of 3 frames, 4 extra frames kept.
  BuiltFrontend f(with_contexts(1, 1, 2), 16000, 4);
  ASSERT_TRUE(f.ok());
  const uint64_t capacity = f.state->feature_ring.capacity;
  EXPECT_EQ(capacity, 280u);  // (3 + 4) * 40
  frontend_rewind(f.data, f.state);  // right after reset: nothing to give back
  EXPECT_EQ(f.state->feature_ring.read_index, 0u);
  EXPECT_EQ(f.state->feature_ring.empty, 1);
  EXPECT_EQ(f.state->frames_consumed, 0);

  std::vector<int16_t> samples;
  for (int i = 0; i < 16; ++i) {
    const auto t = tone(300 + 400 * i, 4000, 160);  // a different tone per hop
    samples.insert(samples.end(), t.begin(), t.end());
  }
  size_t pos = 0;
  std::vector<std::vector<int16_t>> windows;
  for (int step = 0; step < 5; ++step) {
    while (frontend_run_until_ready(f.data, f.state) == 0) {
      pos += frontend_push_samples(samples.data() + pos, samples.size() - pos, f.data, f.state);
    }
    const uint64_t r = f.state->feature_ring.read_index;
    std::vector<int16_t> w(120);
    for (int i = 0; i < 120; ++i) w[i] = f.state->feature_ring.data[(r + i) % capacity];
    windows.push_back(w);
    frontend_advance(f.data, f.state);
  }
  EXPECT_EQ(f.state->frames_consumed, 10);
  const uint64_t held = sample_ring_held(&f.state->feature_ring);
  EXPECT_EQ(held, 40u);  // one frame of the next window
  // Free room: 6 frames; consumed 10: three whole steps come back.
  frontend_rewind(f.data, f.state);
  EXPECT_EQ(f.state->frames_consumed, 4);
  EXPECT_EQ(sample_ring_held(&f.state->feature_ring), held + 240);
  // The window at the rewound position is the third one seen before.
  const uint64_t r = f.state->feature_ring.read_index;
  std::vector<int16_t> w(120);
  for (int i = 0; i < 120; ++i) w[i] = f.state->feature_ring.data[(r + i) % capacity];
  EXPECT_EQ(w, windows[2]);
  // Now the ring is nearly full: a second rewind finds no free whole step.
  frontend_rewind(f.data, f.state);
  EXPECT_EQ(f.state->frames_consumed, 4);
}

TEST(FrontendState, StepEnergiesSplitRecentFromOlderHops) {
  // Right context 1; hop h holds constant samples 100 * (h + 1): energies
  // 10^4 (h + 1)^2.
  BuiltFrontend f(with_contexts(0, 1, 1), 16000, 0);
  ASSERT_TRUE(f.ok());
  std::vector<int16_t> samples;
  for (int h = 0; h < 8; ++h) samples.insert(samples.end(), 160, static_cast<int16_t>(100 * (h + 1)));
  samples.insert(samples.end(), 240, 0);  // complete the last window
  run_frames(&f, samples);
  const EnergyRing& ring = f.state->step_energies;
  ASSERT_EQ(energy_ring_held(&ring), 8u);  // eight windows fit in 1520 samples
  auto mean = [](int from, int to) {  // hops [from, to), as the library scales them
    int64_t sum = 0;
    for (int h = from; h < to; ++h) sum += 10000LL * (h + 1) * (h + 1);
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(sum / (to - from))) /
                              2147483647.0);
  };
  FrontendStepEnergies e = frontend_step_energies(2, f.data, f.state);
  // 8 held, recent 2 + right context 1: the 5 oldest are noise.
  EXPECT_EQ(e.noise_energy, mean(0, 5));
  EXPECT_EQ(e.signal_energy, mean(5, 8));
  EXPECT_FLOAT_EQ(e.signal_energy, (360000 + 490000 + 640000) / 3 / 2147483647.0f);
  e = frontend_step_energies(20, f.data, f.state);
  EXPECT_EQ(e.noise_energy, 0.0f);
  EXPECT_EQ(e.signal_energy, mean(0, 8));
  e = frontend_step_energies(-100, f.data, f.state);  // cannot take more than is held
  EXPECT_EQ(e.noise_energy, mean(0, 8));
  EXPECT_EQ(e.signal_energy, 0.0f);
}

TEST(FrontendState, StepEnergiesKeepTwoSeconds) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  std::vector<int16_t> samples(160 * 250 + 240);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i / 160);
  run_frames(&f, samples);
  const EnergyRing& ring = f.state->step_energies;
  EXPECT_EQ(energy_ring_held(&ring), 200u);
  EXPECT_EQ(ring.data[ring.read_index], 50 * 50);  // 250 hops: 0 … 49 dropped
}

TEST(FrontendState, ResetGivesTheSameFramesAgain) {
  FrontendConfig config = default_frontend_config();
  config.auto_gain_control_config.enabled = 1;
  config.pcan_auto_gain_control_config.mode = 2;
  config.spectral_subtraction_config.smoothing_bits = 10;
  config.auto_scale_fft_input = 1;
  BuiltFrontend f(config);
  ASSERT_TRUE(f.ok());
  const std::vector<int16_t> audio = synthetic_audio(1.5);
  const auto first = run_frames(&f, audio, {317});
  frontend_state_reset(f.state);
  EXPECT_EQ(f.state->frames_consumed, 0);
  EXPECT_EQ(f.state->agc_state.gain, 512);
  const auto second = run_frames(&f, audio, {1000});
  EXPECT_EQ(first, second);
}

TEST(FrontendState, MultiIsReadyOnlyWhenEveryStateIs) {
  BuiltFrontend f(default_frontend_config());
  ASSERT_TRUE(f.ok());
  StructArena arena = arena_init_heap();
  std::vector<FrontendState> states(2);
  for (FrontendState& s : states) ASSERT_NE(frontend_state_build(f.data, 0, &s, &arena), nullptr);
  const std::vector<int16_t> samples = tone(500, 3000, 400);
  frontend_push_samples(samples.data(), 400, f.data, &states[0]);
  frontend_push_samples(samples.data(), 300, f.data, &states[1]);
  EXPECT_EQ(frontend_run_until_ready_multi(f.data, states.data(), 2), 0);
  EXPECT_EQ(sample_ring_held(&states[0].feature_ring), 40u);  // the first still ran
  frontend_push_samples(samples.data() + 300, 100, f.data, &states[1]);
  EXPECT_EQ(frontend_run_until_ready_multi(f.data, states.data(), 2), 1);
  EXPECT_EQ(newest_frame(&states[0], 40), newest_frame(&states[1], 40));
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira::testing
