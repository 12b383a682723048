// The aligner against a plain model written from its formulas: the slope bits
// of whole signals, the windows each estimate sees worked out from the
// schedule of countdowns, one transform of exactly the needed size per
// estimate run through the KISS FFT directly (never the fast forward
// transform), the block exponent, the peak search and the score. Every
// estimate of the library, fed in random chunks, must equal the model's.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <vector>

#include "echo_canceller/echo_scene_testing.h"
#include "sonmira/echo_canceller/aligner/aligner.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

struct ModelEstimate {
  int32_t lag;    // -1: no valid peak
  int32_t score;  // Q15
};

bool operator==(const ModelEstimate& a, const ModelEstimate& b) {
  return a.lag == b.lag && a.score == b.score;
}

std::ostream& operator<<(std::ostream& os, const ModelEstimate& e) {
  return os << "{lag " << e.lag << ", score " << e.score << "}";
}

// 1 where one of the first `taken` samples is not below the one before it
// (the first compared with 0), else 0. With `constant_runs`, samples equal
// to their predecessor in a run of 63 or more such samples (64 equal samples
// in a row) among the first `taken` are 2: they take no part in the
// correlation.
std::vector<int> slope_bits(const std::vector<int16_t>& x, size_t taken, bool constant_runs) {
  std::vector<int> bits(taken);
  for (size_t i = 0; i < taken; ++i) bits[i] = x[i] >= (i == 0 ? 0 : x[i - 1]) ? 1 : 0;
  if (!constant_runs) return bits;
  size_t i = 0;
  while (i < taken) {
    size_t end = i;  // [i, end): samples equal to their predecessor
    while (end < taken && x[end] == (end == 0 ? 0 : x[end - 1])) ++end;
    if (end - i >= 63) std::fill(bits.begin() + i, bits.begin() + end, 2);
    i = end > i ? end : i + 1;
  }
  return bits;
}

int16_t transform_input(int bit) { return bit == 2 ? 0 : (bit ? 16384 : -16384); }

// Correlates reference bits r against mixed bits m (r longer by at least 2)
// through int16 transforms of the smallest power of two that holds the
// linear correlation.
ModelEstimate model_correlate(const std::vector<int>& r, const std::vector<int>& m) {
  const size_t g = r.size(), h = m.size();
  const int32_t n = static_cast<int32_t>(std::bit_ceil(g + h - 1));
  const int b = std::bit_width(static_cast<uint32_t>(n));
  StructArena arena = arena_init_heap();
  FftState* fr = fft_state_build(fft_data_build(n, nullptr, &arena), nullptr, &arena);
  FftState* fm = fft_state_build(fft_data_build(n, nullptr, &arena), nullptr, &arena);
  InverseFftState* inv =
      inverse_fft_state_build(fft_data_build(n, nullptr, &arena), nullptr, &arena);
  for (int32_t i = 0; i < n; ++i) {
    fr->input[i] = i < static_cast<int32_t>(g) ? transform_input(r[i]) : 0;
    fm->input[i] = i < static_cast<int32_t>(h) ? transform_input(m[i]) : 0;
  }
  fft_run_library(fr);
  fft_run_library(fm);
  // R conj(S) in 32 bits, renormalised so that the largest component has 14
  // significant bits.
  const int32_t bins = n / 2 + 1;
  std::vector<int32_t> re(bins), im(bins);
  int64_t largest = 0;
  for (int32_t k = 0; k < bins; ++k) {
    const int32_t ar = fr->output[k].real, ai = fr->output[k].imag;
    const int32_t sr = fm->output[k].real, si = fm->output[k].imag;
    re[k] = ar * sr + ai * si;
    im[k] = ai * sr - ar * si;
    largest = std::max({largest, std::abs(int64_t{re[k]}), std::abs(int64_t{im[k]})});
  }
  const int s =
      largest == 0 ? -14 : static_cast<int>(std::bit_width(static_cast<uint64_t>(largest))) - 14;
  for (int32_t k = 0; k < bins; ++k) {
    inv->input[k].real = static_cast<int16_t>(s > 0 ? re[k] >> s : re[k] * (1 << -s));
    inv->input[k].imag = static_cast<int16_t>(s > 0 ? im[k] >> s : im[k] * (1 << -s));
  }
  inverse_fft_run(inv);
  // The earliest strict maximum of |y| over lags 0 ... g - h, valid strictly
  // inside and with a later value below it.
  const size_t last = g - h;
  auto magnitude = [](int16_t v) { return v == -32768 ? 32767 : std::abs(v); };
  int32_t best = magnitude(inv->output[0]), low = best;
  size_t at = 0;
  for (size_t tau = 1; tau <= last; ++tau) {
    const int32_t v = magnitude(inv->output[tau]);
    if (v > best) {
      best = low = v;
      at = tau;
    } else if (v < low) {
      low = v;
    }
  }
  arena_free_all(&arena);
  if (at == 0 || at == last || low >= best) return {-1, 0};
  // Back to agreeing minus disagreeing bit pairs: each transform divided by
  // n, the block shift s.
  const int d = 2 * (14 - b) - s + 2;
  const int64_t peak = d > 0 ? int64_t{best} >> d : int64_t{best} << -d;
  return {static_cast<int32_t>(at), static_cast<int32_t>(static_cast<uint64_t>(peak) * 32768u / h)};
}

struct Windows {
  uint32_t min_reference, max_reference, min_mixed, max_mixed, step;
  bool slide;
};

// Every estimate over the whole signals. Without sliding the reference
// window is the first min_reference bits and only the mixed window moves;
// with sliding both take min_reference samples first and then step together.
std::vector<ModelEstimate> model_estimates(const std::vector<int16_t>& reference,
                                           const std::vector<int16_t>& mixed, const Windows& w) {
  std::vector<ModelEstimate> estimates;
  size_t reference_taken = w.min_reference;
  size_t mixed_taken = w.slide ? w.min_reference : w.min_mixed;
  while (reference_taken <= reference.size() && mixed_taken <= mixed.size()) {
    // Constant stretches are left out of the mixed signal only, as far as
    // the samples taken show them.
    const std::vector<int> r = slope_bits(reference, reference_taken, false);
    const std::vector<int> m = slope_bits(mixed, mixed_taken, true);
    const size_t g = std::min<size_t>(reference_taken, w.max_reference);
    const size_t h = std::min<size_t>(mixed_taken, w.max_mixed);
    if (g < w.min_reference || h < w.min_mixed || g <= h + 1) {
      estimates.push_back({-2, 0});  // no estimate; the library keeps its previous lag
    } else {
      estimates.push_back(model_correlate(
          std::vector<int>(r.begin() + static_cast<ptrdiff_t>(reference_taken - g),
                           r.begin() + static_cast<ptrdiff_t>(reference_taken)),
          std::vector<int>(m.begin() + static_cast<ptrdiff_t>(mixed_taken - h),
                           m.begin() + static_cast<ptrdiff_t>(mixed_taken))));
    }
    mixed_taken += w.step;
    if (w.slide) reference_taken += w.step;
  }
  return estimates;
}

struct ModelCase {
  const char* label;
  uint32_t sample_rate;
  int32_t min_reference_ms, max_reference_ms, min_mixed_ms, max_mixed_ms, step_ms;
  int32_t slide;
  int32_t delay;  // samples of the echo
  double seconds;
  double noise_rms = 4;  // of the microphone; 0: digital silence between words
};

constexpr ModelCase kModelCases[] = {
    {"default, 16 kHz", 16000, 1200, 1200, 900, 900, 100, 0, 1900, 3.0},
    {"sliding", 16000, 1200, 1200, 900, 900, 100, 1, 1900, 3.5},
    // Estimates of 32768 points while the mixed window grows, then 65536.
    {"two transform sizes", 16000, 1200, 1200, 300, 900, 150, 0, 700, 2.5},
    // The size the fast forward transform covers.
    {"one 16384-point transform", 16000, 600, 600, 200, 400, 50, 0, 1500, 1.5},
    // Equal windows are refused until the reference window outgrows the mixed.
    {"sliding from short windows", 16000, 400, 1000, 200, 600, 200, 1, 3000, 2.5},
    {"8 kHz", 8000, 1500, 1500, 700, 1000, 120, 0, 2500, 4.0},
    // Silence between words in both signals: constant runs in the mixed bits.
    {"digital silence", 16000, 1200, 1200, 900, 900, 100, 0, 768, 3.0, 0},
    {"digital silence, sliding", 16000, 1200, 1200, 900, 900, 100, 1, 768, 3.0, 0},
};

TEST(AlignerModel, EveryEstimateMatchesThePlainModel) {
  for (const ModelCase& c : kModelCases) {
    SCOPED_TRACE(c.label);
    testing::EchoSceneConfig scene_config;
    scene_config.sample_rate = c.sample_rate;
    scene_config.seconds = c.seconds;
    scene_config.delay = c.delay;
    scene_config.noise_rms = c.noise_rms;
    scene_config.near_end = {{0.6 * c.seconds, 0.8 * c.seconds}};
    const testing::EchoScene scene = testing::make_echo_scene(scene_config);

    AlignerConfig config;
    ASSERT_TRUE(struct_read_defaults(&kAlignerConfigDescription, &config, nullptr));
    config.min_reference_signal_ms = c.min_reference_ms;
    config.max_reference_signal_ms = c.max_reference_ms;
    config.min_mixed_signal_ms = c.min_mixed_ms;
    config.max_mixed_signal_ms = c.max_mixed_ms;
    config.signal_step_ms = c.step_ms;
    config.slide_reference_signal = c.slide;
    config.latch_threshold = 2.0f;  // never latches: every estimate is compared
    StructArena arena = arena_init_heap();
    const EchoCancellerCreationConfig params{c.sample_rate};
    const AlignerData* data = aligner_data_build(&config, &params, nullptr, &arena);
    ASSERT_NE(data, nullptr);
    AlignerState* state = aligner_state_build(data, nullptr, &arena);
    ASSERT_NE(state, nullptr);
    AlignmentResult result;
    alignment_result_reset(&result);

    const Windows windows{data->min_reference_samples, data->max_reference_samples,
                          data->min_mixed_samples, data->max_mixed_samples,
                          static_cast<uint32_t>(data->step_samples), c.slide != 0};
    const std::vector<ModelEstimate> expected =
        model_estimates(scene.reference, scene.microphone, windows);
    ASSERT_GE(expected.size(), 3u);

    testing::SeededRandom random(7);
    testing::LogCapture quiet;  // windows too short for an estimate are logged
    size_t reference_at = 0, mixed_at = 0, made = 0, valid = 0;
    for (int calls = 0; made < expected.size() && calls < 100000; ++calls) {
      const size_t rn =
          std::min<size_t>(random.uniform(0, 3000), scene.reference.size() - reference_at);
      const size_t mn =
          std::min<size_t>(random.uniform(0, 3000), scene.microphone.size() - mixed_at);
      size_t r = 0, m = 0;
      const int32_t lag_before = result.lag;
      if (aligner_step(scene.reference.data() + reference_at, rn,
                       scene.microphone.data() + mixed_at, mn, data, state, &result, &r, &m) == 1) {
        ModelEstimate want = expected[made];
        if (want.lag == -2) want.lag = lag_before;
        EXPECT_EQ((ModelEstimate{result.lag, result.score}), want) << "estimate " << made;
        valid += want.lag >= 0 ? 1 : 0;
        ++made;
      }
      reference_at += r;
      mixed_at += m;
    }
    // The scene's echo gives real peaks, not only refusals.
    EXPECT_GE(valid, 2u);
    arena_free_all(&arena);
  }
}

}  // namespace
}  // namespace sonmira
