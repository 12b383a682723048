#include "sonmira/echo_canceller_legacy/eraser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

EraserConfig default_config(int32_t data_type) {
  EraserConfig config;
  EXPECT_TRUE(struct_read_defaults(&kEraserConfigDescription, &config, nullptr));
  config.eraser_data_type = data_type;
  return config;
}

struct Variant {
  const char* name;
  int32_t data_type;
};
constexpr Variant kVariants[] = {{"float", kEraserDataTypeFloat}, {"fixed", kEraserDataTypeFixed}};

// Band-limited noise: 40 sinusoids of random frequency (below 0.4 of the
// sample rate), amplitude and phase. The eraser never restores the Nyquist
// bin, so signals for exact comparisons carry nothing there.
std::vector<int16_t> test_signal(size_t n, double amplitude, uint64_t seed) {
  testing::SeededRandom random(seed);
  std::vector<double> frequency(40), gain(40), phase(40);
  for (int k = 0; k < 40; ++k) {
    frequency[k] = 2 * M_PI * 0.4 * static_cast<double>(random.uniform(1, 10000)) / 10000;
    gain[k] = static_cast<double>(random.uniform(1, 1000)) / 1000;
    phase[k] = 2 * M_PI * static_cast<double>(random.uniform(0, 1000)) / 1000;
  }
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    double v = 0;
    for (int k = 0; k < 40; ++k) v += gain[k] * std::sin(frequency[k] * i + phase[k]);
    out[i] = static_cast<int16_t>(amplitude * v / 10);
  }
  return out;
}

double power(const std::vector<int16_t>& x, size_t begin, size_t end) {
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(end - begin);
}

class EraserTest : public ::testing::Test {
 protected:
  ~EraserTest() override { arena_free_all(&arena_); }

  bool build(const EraserConfig& config, uint32_t sample_rate = 16000) {
    arena_free_all(&arena_);
    arena_ = arena_init_heap();
    const EchoCancellerCreationConfig params{sample_rate};
    data_ = eraser_data_build(&config, &params, nullptr, &arena_);
    if (data_ == nullptr) return false;
    state_ = eraser_state_build(data_, nullptr, &arena_);
    return state_ != nullptr;
  }

  // Feeds all pairs in blocks of random size with random output capacities,
  // then flushes; returns everything written.
  std::vector<int16_t> run(const std::vector<int16_t>* reference,
                           const std::vector<int16_t>& mixed, uint64_t seed, bool flush = true) {
    testing::SeededRandom random(seed);
    std::vector<int16_t> output;
    std::vector<int16_t> room(4096);
    size_t at = 0;
    while (at < mixed.size()) {
      const size_t block = std::min<size_t>(random.uniform(0, 3000), mixed.size() - at);
      const size_t capacity = static_cast<size_t>(random.uniform(0, 4096));
      size_t taken = 0;
      const size_t written = eraser_step(data_, state_,
                                         reference != nullptr ? reference->data() + at : nullptr,
                                         mixed.data() + at, block, room.data(), capacity, &taken);
      EXPECT_LE(written, capacity);
      EXPECT_LE(taken, block);
      output.insert(output.end(), room.begin(), room.begin() + written);
      at += taken;
    }
    while (flush) {
      const size_t capacity = static_cast<size_t>(random.uniform(1, 4096));
      const size_t written = eraser_flush(data_, state_, room.data(), capacity);
      if (written == 0) break;
      output.insert(output.end(), room.begin(), room.begin() + written);
    }
    return output;
  }

  StructArena arena_ = arena_init_heap();
  EraserData* data_ = nullptr;
  EraserState* state_ = nullptr;
};

TEST_F(EraserTest, DefaultDataAt16kHz) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(build(default_config(v.data_type)));
    EXPECT_EQ(data_->hop_length, 1024);
    EXPECT_EQ(data_->frame_length, 2048);
    EXPECT_EQ(eraser_hop_length(data_), 1024);
    EXPECT_EQ(data_->frequency_smoothing_iterations, 3);
    EXPECT_EQ(state_->frame_size, 1024);
    EXPECT_EQ(state_->reference_frames.capacity, 2048u);
    EXPECT_EQ(state_->mixed_frames.storage_length, 4096);
    if (v.data_type == kEraserDataTypeFixed) {
      EXPECT_EQ(data_->forward_fft_data.fixed.fft_size, 2048);
      EXPECT_EQ(state_->clean_ifft_state.fixed.input_size, 1025);
      EXPECT_NE(state_->clean_spectrum, nullptr);
      EXPECT_EQ(state_->float_frame, nullptr);
    } else {
      EXPECT_EQ(data_->forward_fft_data.floating.fft_size, 2048);
      EXPECT_EQ(state_->clean_ifft_state.floating.input_size, 1025);
      EXPECT_EQ(state_->clean_spectrum, nullptr);
      EXPECT_NE(state_->float_frame, nullptr);
    }
  }
  // The Q12 window: symmetric, and two windows one hop apart sum to 4096.
  for (int32_t i = 0; i < 1024; ++i) {
    EXPECT_NEAR(data_->window[i] + data_->window[i + 1024], 4096, 1) << i;
    EXPECT_EQ(data_->window[i], data_->window[2047 - i]) << i;
  }
  EXPECT_EQ(data_->window[0], 0);
  EXPECT_EQ(data_->window[1023], 4096);
}

TEST_F(EraserTest, HopLengthRoundsHalfAwayFromZero) {
  struct Case {
    int32_t support_ms;
    uint32_t sample_rate;
    int32_t hop;
  };
  // 128 ms at 44.1 kHz is 2822.4; 125 ms at 8 kHz is 500; 3 ms at 1 kHz is
  // 1.5, rounded to 2.
  for (const Case& c : {Case{128, 44100, 2822}, Case{125, 8000, 500}, Case{3, 1000, 2}}) {
    SCOPED_TRACE(c.sample_rate);
    EraserConfig config = default_config(kEraserDataTypeFloat);
    config.support_ms = c.support_ms;
    ASSERT_TRUE(build(config, c.sample_rate));
    EXPECT_EQ(data_->hop_length, c.hop);
    EXPECT_EQ(data_->frame_length, 2 * c.hop);
  }
}

TEST_F(EraserTest, BuildRefusesWhatItCannotRun) {
  struct Case {
    const char* label;
    void (*edit)(EraserConfig*);
    const char* message;
  };
  const Case cases[] = {
      {"LPC eraser", [](EraserConfig* c) { c->eraser_type = kEraserTypeLpc; },
       "LPC eraser is not supported in echo_canceller_legacy"},
      {"unknown eraser type", [](EraserConfig* c) { c->eraser_type = 7; },
       "Unknown eraser type 7.\n"},
      {"unknown data type", [](EraserConfig* c) { c->eraser_data_type = 2; },
       "Unknown eraser data type 2.\n"},
      {"zero support", [](EraserConfig* c) { c->support_ms = 0; },
       "EraserConfig.support_ms 0 gives a hop of 0 samples at 16000 Hz; at least 2 are "
       "needed.\n"},
      {"negative support", [](EraserConfig* c) { c->support_ms = -128; },
       "EraserConfig.support_ms -128 gives a hop of -1024 samples at 16000 Hz; at least 2 are "
       "needed.\n"},
      {"more smoothing passes than bins",
       [](EraserConfig* c) { c->frequency_smoothing_iterations = 52428801; },
       "EraserConfig.frequency_smoothing_iterations 52428801 exceeds the 1025 frequency bins of "
       "the eraser.\n"},
      {"hop above its bound", [](EraserConfig* c) { c->support_ms = 4096; },
       "Eraser hop (EraserConfig.support_ms at the sample rate) is 32768, above its bound of "
       "16384 samples.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EraserConfig config = default_config(kEraserDataTypeFloat);
    c.edit(&config);
    testing::LogCapture log;
    const EchoCancellerCreationConfig params{16000};
    EXPECT_EQ(eraser_data_build(&config, &params, nullptr, &arena_), nullptr);
    EXPECT_EQ(log.text(), c.message);
  }
  // 1 ms at 2 kHz is a hop of 1 sample.
  EraserConfig config = default_config(kEraserDataTypeFixed);
  config.support_ms = 1;
  testing::LogCapture log;
  const EchoCancellerCreationConfig params{2000};
  EXPECT_EQ(eraser_data_build(&config, &params, nullptr, &arena_), nullptr);
  EXPECT_EQ(log.text(),
            "EraserConfig.support_ms 1 gives a hop of 1 samples at 2000 Hz; at least 2 are "
            "needed.\n");
}

TEST_F(EraserTest, WithoutReferenceTheMixedSignalPassesThrough) {
  const std::vector<int16_t> mixed = test_signal(20000, 8000, 1);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(build(default_config(v.data_type)));
    const std::vector<int16_t> output = run(nullptr, mixed, 2);
    ASSERT_EQ(output.size(), mixed.size());
    std::vector<int16_t> error(output.size());
    int worst = 0;
    for (size_t i = 0; i < output.size(); ++i) {
      error[i] = static_cast<int16_t>(output[i] - mixed[i]);
      worst = std::max(worst, std::abs(error[i]));
    }
    const double snr =
        10 * std::log10(power(mixed, 0, mixed.size()) / power(error, 0, error.size()));
    if (v.data_type == kEraserDataTypeFloat) {
      // The Q12 window's rounding.
      EXPECT_LE(worst, 3);
    } else {
      // The int16 inverse transform divides by N, so an unattenuated frame
      // keeps about 15 - log2(N) bits above its block exponent.
      EXPECT_GT(snr, 20) << "worst " << worst;
    }
  }
}

TEST_F(EraserTest, ReferenceEqualToMixedWithoutSmoothingLeavesNearSilence) {
  const std::vector<int16_t> mixed = test_signal(30000, 12000, 3);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    EraserConfig config = default_config(v.data_type);
    config.frequency_smoothing_iterations = 0;
    ASSERT_TRUE(build(config));
    const std::vector<int16_t> output = run(&mixed, mixed, 4, /*flush=*/false);
    ASSERT_GT(output.size(), 20000u);
    // After the first hop (a cross-fade from the raw signal) every bin is
    // predicted exactly; what is left is rounding.
    const double left = power(output, 2048, output.size()) / power(mixed, 2048, output.size());
    const double db = 10 * std::log10(left + 1e-30);
    EXPECT_LT(db, v.data_type == kEraserDataTypeFloat ? -80 : -25) << db;
  }
}

TEST_F(EraserTest, FloatAndFixedVariantsAgree) {
  // An echo (the reference, filtered and attenuated) under a quieter
  // near-end signal: both variants remove the echo and keep the near end.
  const std::vector<int16_t> reference = test_signal(40000, 16000, 5);
  const std::vector<int16_t> near_end = test_signal(40000, 1500, 6);
  std::vector<int16_t> mixed(reference.size());
  for (size_t i = 0; i < mixed.size(); ++i) {
    const double echo = 0.5 * reference[i] + (i >= 7 ? 0.2 * reference[i - 7] : 0.0);
    mixed[i] = static_cast<int16_t>(echo + (i >= 20000 ? near_end[i] : 0));
  }
  std::vector<int16_t> outputs[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(build(default_config(kVariants[k].data_type)));
    outputs[k] = run(&reference, mixed, 7);
    ASSERT_EQ(outputs[k].size(), mixed.size());
  }
  std::vector<int16_t> difference(mixed.size());
  for (size_t i = 0; i < mixed.size(); ++i) difference[i] = outputs[0][i] - outputs[1][i];
  // Far-end only: both leave a small residue and differ by little.
  const double echo = power(mixed, 2048, 19000);
  const double float_residue = power(outputs[0], 2048, 19000) / echo;
  const double fixed_residue = power(outputs[1], 2048, 19000) / echo;
  EXPECT_LT(10 * std::log10(float_residue), -20);
  EXPECT_LT(10 * std::log10(fixed_residue), -15);
  EXPECT_LT(10 * std::log10(power(difference, 2048, 19000) / echo), -15);
  // Double talk: the two outputs match each other to within the fixed
  // variant's rounding.
  const double both = power(outputs[0], 21000, 39000);
  EXPECT_LT(10 * std::log10(power(difference, 21000, 39000) / both), -10);
}

TEST_F(EraserTest, OutputIsIndependentOfBlockSizes) {
  const std::vector<int16_t> reference = test_signal(25000, 9000, 8);
  const std::vector<int16_t> mixed = test_signal(25000, 9000, 9);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(build(default_config(v.data_type)));
    const std::vector<int16_t> first = run(&reference, mixed, 10);
    ASSERT_TRUE(build(default_config(v.data_type)));
    const std::vector<int16_t> second = run(&reference, mixed, 11);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), mixed.size());
  }
}

TEST_F(EraserTest, ZeroCapacityTakesInputUntilTheFrameRingIsFull) {
  ASSERT_TRUE(build(default_config(kEraserDataTypeFloat)));
  const std::vector<int16_t> mixed = test_signal(8000, 5000, 12);
  int16_t out[2048];
  size_t taken = 0;
  // The first frame is processed (its output waits), the ring then refills to
  // a full frame, and nothing more is taken while the output waits.
  EXPECT_EQ(eraser_step(data_, state_, nullptr, mixed.data(), 2048, out, 0, &taken), 0u);
  EXPECT_EQ(taken, 2048u);
  EXPECT_EQ(state_->output_count, 2048);
  EXPECT_EQ(eraser_step(data_, state_, nullptr, mixed.data() + 2048, 4000, out, 0, &taken), 0u);
  EXPECT_EQ(taken, 1024u);
  EXPECT_EQ(sample_ring_held(&state_->reference_frames), 2048u);
  EXPECT_EQ(eraser_step(data_, state_, nullptr, mixed.data() + 3072, 4000, out, 0, &taken), 0u);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(state_->output_count, 2048);
  // With room, the pending hop leaves first, without taking input.
  EXPECT_EQ(eraser_step(data_, state_, nullptr, mixed.data() + 3072, 4000, out, 2048, &taken),
            1024u);
  EXPECT_EQ(taken, 0u);
  for (int i = 0; i < 1024; ++i) EXPECT_NEAR(out[i], mixed[i], 3) << i;
}

TEST_F(EraserTest, FlushBeforeTheFirstFrameReturnsTheMixedSamplesUnchanged) {
  const std::vector<int16_t> mixed = test_signal(1500, 20000, 13);
  const std::vector<int16_t> reference = test_signal(1500, 20000, 14);
  for (size_t n : {300u, 1024u, 1500u}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(build(default_config(kEraserDataTypeFixed)));
    const std::vector<int16_t> input(mixed.begin(), mixed.begin() + n);
    const std::vector<int16_t> ref(reference.begin(), reference.begin() + n);
    const std::vector<int16_t> output = run(&ref, input, 15);
    ASSERT_EQ(output.size(), n);
    for (size_t i = 0; i < n; ++i) {
      // Only a seeded hop crossed with the rising half is rounded.
      ASSERT_NEAR(output[i], input[i], n > 1024 && i < 1024 ? 2 : 0) << i;
    }
  }
}

TEST_F(EraserTest, FlushEndsWithACrossFadeToTheRawSignal) {
  // 10 hops of echo: the flush fades from the cleaned signal (near silence)
  // to the raw signal over the last hop and then returns the rest raw.
  const std::vector<int16_t> mixed = test_signal(10 * 1024 + 500, 10000, 16);
  ASSERT_TRUE(build(default_config(kEraserDataTypeFloat)));
  const std::vector<int16_t> output = run(&mixed, mixed, 17);
  ASSERT_EQ(output.size(), mixed.size());
  const size_t tail = 9 * 1024;  // the last frame ended at 10 hops; its second half fades
  EXPECT_LT(power(output, 3000, tail - 100), 1e-3 * power(mixed, 3000, tail - 100));
  for (size_t i = 10 * 1024; i < mixed.size(); ++i) ASSERT_EQ(output[i], mixed[i]) << i;
  // Half way through the fade the output carries about half the signal.
  const double middle =
      power(output, tail + 400, tail + 624) / power(mixed, tail + 400, tail + 624);
  EXPECT_GT(middle, 0.1);
  EXPECT_LT(middle, 0.5);
}

TEST_F(EraserTest, ResetForgetsEverythingTheStateHeld) {
  // Halfway through a signal (frames in the rings, output pending), a reset
  // state must give exactly what a fresh state gives on another signal.
  const std::vector<int16_t> reference = test_signal(15000, 9000, 20);
  const std::vector<int16_t> mixed = test_signal(15000, 7000, 21);
  const std::vector<int16_t> other_reference = test_signal(12000, 8000, 22);
  const std::vector<int16_t> other_mixed = test_signal(12000, 6000, 23);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(build(default_config(v.data_type)));
    const std::vector<int16_t> fresh = run(&other_reference, other_mixed, 24);
    ASSERT_TRUE(build(default_config(v.data_type)));
    run(&reference, mixed, 25, /*flush=*/false);
    ASSERT_GT(state_->output_count, 0);
    eraser_state_reset(state_);
    EXPECT_EQ(run(&other_reference, other_mixed, 24), fresh);
  }
}

TEST_F(EraserTest, FrameLengthNotAPowerOfTwoLowPassesWithTheVariantsGain) {
  // 250 ms at 12 kHz: hop 1500, frame 3000, N = 4096. Only bins below 1500 of
  // 2049 survive: the cut-off is 1500 / 4096 of the sample rate (4395 Hz).
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    EraserConfig config = default_config(v.data_type);
    config.support_ms = 250;
    ASSERT_TRUE(build(config, 12000));
    ASSERT_EQ(data_->frame_length, 3000);
    EXPECT_EQ(v.data_type == kEraserDataTypeFixed ? data_->forward_fft_data.fixed.fft_size
                                                  : data_->forward_fft_data.floating.fft_size,
              4096);
    const double expected_gain =
        v.data_type == kEraserDataTypeFloat ? 4096.0 / 3000 : 3000.0 / 4096;
    std::vector<int16_t> low(30000), high(30000);
    for (size_t i = 0; i < low.size(); ++i) {
      low[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500.0 * i / 12000));
      high[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 5000.0 * i / 12000));
    }
    const std::vector<int16_t> low_out = run(nullptr, low, 18, false);
    ASSERT_TRUE(build(config, 12000));
    const std::vector<int16_t> high_out = run(nullptr, high, 19, false);
    const double gain = std::sqrt(power(low_out, 6000, 24000) / power(low, 6000, 24000));
    EXPECT_NEAR(gain, expected_gain, 0.03);
    EXPECT_LT(power(high_out, 6000, 24000), 1e-3 * power(high, 6000, 24000));
  }
}

}  // namespace
}  // namespace sonmira
