/*
 * Runs a decimator as a stream and computes the expected output a second way, so that tests can
 * compare the two sample for sample. TestDecimator owns the stream under test; the decimate
 * functions feed it through drive, either in one go or in random pieces, and the state kept
 * between calls must make both give the same result. The reference functions keep no stream state:
 * they index the whole signal and share one FIR helper and the tap tables. Both sides take their
 * parameters from decimator_compute_params with the same last argument, so they agree on the mode.
 */
#include "decimation/decimator_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace sonmira::testing {

namespace {

// The lower bound is an argument because the modes differ: 24k to 16k may reach -32768, the others
// stop at -32767.
int16_t clamp16(int64_t v, int64_t low) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, low, 32767));
}

// Rounds towards minus infinity for d > 0, where plain division truncates: -5 over 4 gives -((5 +
// 3) / 4) = -2, not -1.
int64_t floor_div(int64_t s, int64_t d) { return s >= 0 ? s / d : -((-s + d - 1) / d); }

// sum taps[k] * x[pos + k] in 64 bits; positions before 0 are zeros.
int64_t fir(const std::vector<int16_t>& x, int64_t pos, const std::vector<int32_t>& taps) {
  int64_t s = 0;
  for (size_t k = 0; k < taps.size(); ++k) {
    const int64_t i = pos + static_cast<int64_t>(k);
    // Only the front is padded. The caller must keep pos + taps.size() within x.size(), which is
    // what the loop conditions of the reference functions ensure.
    if (i >= 0) s += static_cast<int64_t>(taps[k]) * x[static_cast<size_t>(i)];
  }
  return s;
}

// The tap sums set the gain: 256 here, 270 for both 24k filters (divided by 256), 18522 for
// kThird17 (by 16384) and 8191 for kH7 (by 8192).
const std::vector<int32_t> kHalf15 = {-8, 0, 16, 0, -25, 0, 81, 128, 81, 0, -25, 0, 16, 0, -8};
const std::vector<int32_t> kOnSample9 = {16, -4, -32, 71, 168, 71, -32, -4, 16};
const std::vector<int32_t> kMidSample10 = {8, 6, -18, 20, 119, 119, 20, -18, 6, 8};
const std::vector<int32_t> kThird17 = {512, 512, 0,    -751, -1088, 0,    2305, 4837, 5868,
                                       4837, 2305, 0, -1088, -751, 0, 512,  512};
const std::vector<int32_t> kH7 = {-258, 0, 2325, 4057, 2325, 0, -258};

// Each row sums to 144. The prefilter in reference_44k1_to_16k settles at 64 * 16 / 9 times a
// constant input, and 64 * 16 / 9 * 144 = 16384, so the final division brings the overall gain to
// 1.
const int32_t kRows44k[10][6] = {
    {19, 33, 37, 34, 20, 1},  {17, 32, 36, 34, 22, 3},  {15, 30, 36, 35, 23, 5},
    {13, 29, 36, 35, 24, 7},  {11, 27, 36, 35, 26, 9},  {9, 26, 35, 36, 27, 11},
    {7, 24, 35, 36, 29, 13},  {5, 23, 35, 36, 30, 15},  {3, 22, 34, 37, 31, 17},
    {1, 20, 34, 37, 33, 19},
};

std::vector<int16_t> reference_halving(const std::vector<int16_t>& y) {
  std::vector<int16_t> out;
  for (int64_t j = 0; 2 * j + 6 < static_cast<int64_t>(y.size()); ++j) {
    // The division truncates towards zero before the clamp, so a constant 1000 becomes 999 after
    // one stage and 998 after two.
    out.push_back(clamp16(fir(y, 2 * j, kH7) / 8192, -32767));
  }
  return out;
}

std::vector<int16_t> reference_rational(int32_t numerator, int32_t denominator,
                                        const std::vector<int16_t>& y) {
  std::vector<int16_t> out;
  int64_t acc = 0;
  for (int64_t i = 0; i + 7 <= static_cast<int64_t>(y.size());) {
    out.push_back(clamp16(fir(y, i, kH7) / 8192, -32767));
    // Each output advances by numerator / denominator samples, a ratio from 1 to 2; acc holds the
    // fraction in units of 1 / denominator and stays below it. With 441/320 it runs 121, 242, then
    // 363 - 320 = 43, so the positions are 0, 1, 2, 4.
    acc += numerator - denominator;
    if (acc >= denominator) {
      acc -= denominator;
      i += 2;
    } else {
      i += 1;
    }
  }
  return out;
}

}  // namespace

TestDecimator::TestDecimator(int32_t input_rate, int32_t output_rate, int32_t ideal_buffer_size)
    : arena_(arena_init_heap()), ideal_buffer_size_(ideal_buffer_size) {
  const DecimatorParams params = decimator_compute_params(input_rate, output_rate, 4);
  data_ = decimator_data_alloc(&params, nullptr, &arena_);
  if (data_ != nullptr) state_ = decimator_state_alloc(data_, ideal_buffer_size, nullptr, &arena_);
  // A failed data allocation leaves state_ null too, so one check covers both. It is an EXPECT
  // because gtest's ASSERT macros cannot be used in a constructor.
  EXPECT_NE(state_, nullptr) << input_rate << " -> " << output_rate;
}

TestDecimator::~TestDecimator() { arena_free_all(&arena_); }

void TestDecimator::process(const int16_t* input, int32_t n, int32_t* consumed, int16_t* output,
                            int32_t m, int32_t* produced) {
  decimator_process(input, n, data_, state_, consumed, output, m, produced);
}

int32_t TestDecimator::drive(std::vector<int16_t>* pending, int32_t m, std::vector<int16_t>* out) {
  // The extra element keeps the output pointer valid when m is 0.
  std::vector<int16_t> room(static_cast<size_t>(m) + 1);
  const int32_t n = static_cast<int32_t>(pending->size());
  int32_t consumed = 0;
  int32_t produced = 0;
  for (;;) {
    // Starting at -1 makes the checks below fail if a call leaves a count unwritten.
    int32_t c = -1;
    int32_t p = -1;
    process(pending->data() + consumed, n - consumed, &c, room.data() + produced, m - produced,
            &p);
    EXPECT_GE(c, 0);
    EXPECT_GE(p, 0);
    EXPECT_LE(c, n - consumed);
    EXPECT_LE(p, m - produced);
    // Either count alone may be 0 while work goes on: buffered output can leave without new input,
    // and input can be buffered without output. Only both at 0 ends the loop.
    if (c <= 0 && p <= 0) break;
    consumed += c;
    produced += p;
  }
  pending->erase(pending->begin(), pending->begin() + consumed);
  out->insert(out->end(), room.begin(), room.begin() + produced);
  return produced;
}

std::vector<int16_t> decimate_at_once(int32_t input_rate, int32_t output_rate,
                                      int32_t ideal_buffer_size, const std::vector<int16_t>& x) {
  TestDecimator decimator(input_rate, output_rate, ideal_buffer_size);
  std::vector<int16_t> pending = x;
  std::vector<int16_t> out;
  // There are fewer outputs than inputs on long signals, so room for the input length plus 64
  // never limits the run.
  decimator.drive(&pending, static_cast<int32_t>(x.size()) + 64, &out);
  return out;
}

std::vector<int16_t> decimate_in_pieces(int32_t input_rate, int32_t output_rate,
                                        int32_t ideal_buffer_size, const std::vector<int16_t>& x,
                                        SeededRandom* random) {
  TestDecimator decimator(input_rate, output_rate, ideal_buffer_size);
  const int32_t capacity = ideal_buffer_size + decimator_extra_samples_needed(decimator.data());
  std::vector<int16_t> pending;
  std::vector<int16_t> out;
  size_t next = 0;
  while (next < x.size()) {
    // Samples left over from earlier passes stay at the front of pending and use up capacity, so a
    // full buffer gives a block of 0 and the pass only drains.
    const int64_t room_free = capacity - static_cast<int64_t>(pending.size());
    const int64_t block =
        std::min<int64_t>(random->uniform(0, std::max<int64_t>(room_free, 0)),
                          static_cast<int64_t>(x.size() - next));
    pending.insert(pending.end(), x.begin() + static_cast<int64_t>(next),
                   x.begin() + static_cast<int64_t>(next) + block);
    next += static_cast<size_t>(block);
    const int32_t m = random->uniform(0, 3) == 0
                          ? 0
                          : static_cast<int32_t>(random->uniform(1, 2 * ideal_buffer_size));
    decimator.drive(&pending, m, &out);
  }
  // drive stops on lack of room or lack of work; with this much room, a return of 0 means that no
  // further output can be made.
  while (decimator.drive(&pending, 4 * ideal_buffer_size + 64, &out) > 0) {
  }
  return out;
}

std::vector<int16_t> reference_half(const std::vector<int16_t>& x) {
  std::vector<int16_t> out;
  for (int64_t j = 0; 2 * j + 14 < static_cast<int64_t>(x.size()); ++j) {
    out.push_back(clamp16(fir(x, 2 * j, kHalf15) / 256, -32767));
  }
  return out;
}

std::vector<int16_t> reference_24k_to_16k(const std::vector<int16_t>& x) {
  std::vector<int16_t> out;
  const int64_t n = static_cast<int64_t>(x.size());
  for (int64_t i = 0;; ++i) {
    // Three inputs give two outputs, and the input may end between them: one sample yields the
    // first output alone, three yield both. Hence the two separate exits.
    if (3 * i >= n) break;
    out.push_back(clamp16(fir(x, 3 * i - 8, kOnSample9) / 256, -32768));
    if (3 * i + 2 >= n) break;
    out.push_back(clamp16(fir(x, 3 * i - 7, kMidSample10) / 256, -32768));
  }
  return out;
}

std::vector<int16_t> reference_44k1_to_16k(const std::vector<int16_t>& x) {
  // Two zeros stand ahead of the filtered signal, so the first six-value window is full after four
  // input samples.
  std::vector<int64_t> f = {0, 0};
  int64_t y1 = 0;
  int64_t y2 = 0;
  for (int16_t v : x) {
    // The feedback term is truncated on its own before it is subtracted; folding it into one
    // division would change the low bits.
    const int64_t y = y1 + 64 * static_cast<int64_t>(v) - (9 * y2) / 16;
    f.push_back(y);
    y2 = y1;
    y1 = y;
  }
  std::vector<int16_t> out;
  int64_t index = 0;
  int32_t phase = 0;
  while (index + 6 <= static_cast<int64_t>(f.size())) {
    int64_t s = 0;
    for (int k = 0; k < 6; ++k) s += kRows44k[phase / 16][k] * f[static_cast<size_t>(index + k)];
    // Rounds down, like an arithmetic shift by 14, unlike the truncating division in the other
    // references.
    out.push_back(clamp16(floor_div(s, 16384), -32767));
    // The step is 2 + 121/160 = 2.75625 samples, which is 44100 / 16000. The phase runs 0, 121,
    // 82, 43, 4 and stays within 0 to 159, so phase / 16 selects rows 0, 7, 5, 2, 0.
    if (phase + 121 >= 160) {
      index += 3;
      phase -= 39;
    } else {
      index += 2;
      phase += 121;
    }
  }
  return out;
}

std::vector<int16_t> reference_48k_to_16k(const std::vector<int16_t>& x) {
  std::vector<int16_t> out;
  for (int64_t i = 0; 3 * i + 2 < static_cast<int64_t>(x.size()); ++i) {
    // The window ends at x[3i + 2], so the first output needs three samples and sees 14 zeros
    // before them.
    out.push_back(clamp16(fir(x, 3 * i - 14, kThird17) / 16384, -32767));
  }
  return out;
}

std::vector<int16_t> reference_generic(const DecimatorParams& params,
                                       const std::vector<int16_t>& x) {
  std::vector<int16_t> y = x;
  // A zero denominator means there is no rational stage. The order matters, since each stage
  // truncates and clamps: 44100 to 8000 first goes to 32000 by 441/320, then is halved twice.
  if (params.denominator != 0) y = reference_rational(params.numerator, params.denominator, y);
  for (int32_t h = 0; h < params.num_halvings; ++h) y = reference_halving(y);
  return y;
}

std::vector<int16_t> reference_decimate(int32_t input_rate, int32_t output_rate,
                                        const std::vector<int16_t>& x) {
  const DecimatorParams params = decimator_compute_params(input_rate, output_rate, 4);
  switch (params.mode) {
    case DECIMATE_HALF:
      return reference_half(x);
    case DECIMATE_24K_TO_16K:
      return reference_24k_to_16k(x);
    case DECIMATE_44K1_TO_16K:
      return reference_44k1_to_16k(x);
    case DECIMATE_48K_TO_16K:
      return reference_48k_to_16k(x);
    default:
      return reference_generic(params, x);
  }
}

std::vector<int16_t> tones_and_noise(int32_t n, int32_t sample_rate,
                                     const std::vector<std::pair<double, double>>& tones,
                                     int32_t noise_amplitude, SeededRandom* random) {
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    double v = 0;
    for (const auto& [frequency, amplitude] : tones) {
      v += amplitude * std::sin(2.0 * M_PI * frequency * i / sample_rate);
    }
    // An amplitude of 0 draws nothing, so it leaves the random sequence where it was for later
    // users.
    if (noise_amplitude > 0) v += static_cast<double>(random->uniform(-noise_amplitude, noise_amplitude));
    out[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::clamp<double>(std::lround(v), -32768.0, 32767.0));
  }
  return out;
}

}  // namespace sonmira::testing
