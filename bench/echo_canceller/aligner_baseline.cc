// The aligner's step as it was before its transforms were reproduced for
// speed: the library's int16 FFT runs (fft_run, inverse_fft_run), the cross
// spectrum formed twice in scalar code and a scalar peak search, kept
// verbatim so that the benchmark measures today's code against it in one run.
// It works on the same AlignerData and AlignerState as aligner_step.
#include "echo_canceller/aligner_baseline.h"

#include <bit>
#include <cstdlib>

#include "sonmira/support/check.h"
#include "sonmira/support/log.h"

namespace sonmira::baseline {

namespace {

constexpr int16_t kBitHigh = 16384;
constexpr int16_t kBitLow = -16384;
constexpr int kCrossSpectrumBits = 14;

void bit_ring_push(BitRing* ring, int32_t bit) {
  ring->bits[ring->write_index] = bit;
  ++ring->write_index;
  if (ring->write_index == static_cast<size_t>(ring->capacity)) {
    ring->write_index = 0;
    ring->full = 1;
  }
}

// Slope bits of up to `to_take` samples into `ring`; returns the count taken.
size_t take_slope_bits(const int16_t* samples, size_t count, int32_t* to_take,
                       int16_t* previous, BitRing* ring, int64_t* total) {
  const size_t n = count < static_cast<size_t>(*to_take) ? count : static_cast<size_t>(*to_take);
  int16_t last = *previous;
  for (size_t i = 0; i < n; ++i) {
    const int16_t x = samples[i];
    bit_ring_push(ring, x >= last ? 1 : 0);
    last = x;
  }
  *previous = last;
  *total += static_cast<int64_t>(n);
  *to_take -= static_cast<int32_t>(n);
  return n;
}

// The ring's bits, oldest first, as +/-16384 into `input`, zeros after them up
// to `size` entries.
void bits_to_fft_input(const BitRing* ring, int16_t* input, int32_t size) {
  const size_t held = bit_ring_held(ring);
  const size_t oldest = ring->full ? ring->write_index : 0;
  size_t at = 0;
  for (size_t i = oldest; i < held; ++i) input[at++] = ring->bits[i] ? kBitHigh : kBitLow;
  for (size_t i = 0; i < oldest; ++i) input[at++] = ring->bits[i] ? kBitHigh : kBitLow;
  for (size_t i = at; i < static_cast<size_t>(size); ++i) input[i] = 0;
}

int32_t shift_to_int16(int32_t value, int shift) {
  if (shift > 0) return value >> shift;
  return static_cast<int32_t>(static_cast<uint32_t>(value) << -shift);
}

// Correlates g reference bits against h mixed bits (g > h + 1). Returns true
// with the peak position and its descaled value when the peak is valid.
bool correlate(const AlignerData* data, AlignerState* state, size_t g, size_t h,
               int32_t* position, int64_t* peak) {
  // The smallest prepared level that holds the linear correlation.
  const uint64_t needed = std::bit_ceil(static_cast<uint64_t>(g + h - 1));
  int32_t level = data->max_fft_bits - std::bit_width(needed);
  if (level >= data->num_fft_levels) level = data->num_fft_levels - 1;
  if (level < 0) level = 0;
  FftState* reference = &state->reference_fft_state[level];
  FftState* mixed = &state->mixed_fft_state[level];
  InverseFftState* inverse = &state->inverse_fft_state[level];
  const int32_t n = reference->input_size;
  const int b = std::bit_width(static_cast<uint32_t>(n));

  // Without sliding the reference window stops changing after the first
  // estimate; its spectrum is then reused as long as the level is the same.
  if (state->reference_spectrum_level != level) {
    bits_to_fft_input(&state->reference_bits, reference->input, n);
    fft_run(reference);
    state->reference_spectrum_level = level;
  }
  bits_to_fft_input(&state->mixed_bits, mixed->input, n);
  fft_run(mixed);

  CHECK_INT_EQ(inverse->input_size, reference->output_size);
  const int32_t bins = inverse->input_size;
  // R * conj(S) in 32 bits, formed twice: once for the block exponent, once
  // to store it renormalised (the int16 inverse input cannot hold it first).
  int32_t largest = 0;
  for (int32_t k = 0; k < bins; ++k) {
    const FftComplex16 r = reference->output[k];
    const FftComplex16 s = mixed->output[k];
    const int32_t re = r.real * s.real + r.imag * s.imag;
    const int32_t im = r.imag * s.real - r.real * s.imag;
    const int32_t are = re < 0 ? -re : re;
    const int32_t aim = im < 0 ? -im : im;
    if (are > largest) largest = are;
    if (aim > largest) largest = aim;
  }
  const int shift =
      largest == 0 ? -kCrossSpectrumBits
                   : std::bit_width(static_cast<uint32_t>(largest)) - kCrossSpectrumBits;
  for (int32_t k = 0; k < bins; ++k) {
    const FftComplex16 r = reference->output[k];
    const FftComplex16 s = mixed->output[k];
    const int32_t re = r.real * s.real + r.imag * s.imag;
    const int32_t im = r.imag * s.real - r.real * s.imag;
    inverse->input[k].real = static_cast<int16_t>(shift_to_int16(re, shift));
    inverse->input[k].imag = static_cast<int16_t>(shift_to_int16(im, shift));
  }
  inverse_fft_run(inverse);

  // Peak over lags 0 ... g - h; valid only strictly inside and with a later
  // value strictly below it.
  const size_t last = g - h;
  const int16_t* y = inverse->output;
  auto magnitude = [](int16_t v) -> int32_t { return v < 0 ? (v == INT16_MIN ? 32767 : -v) : v; };
  int32_t best = magnitude(y[0]);
  int32_t low = best;
  size_t best_at = 0;
  for (size_t tau = 1; tau <= last; ++tau) {
    const int32_t m = magnitude(y[tau]);
    if (m > best) {
      best = low = m;
      best_at = tau;
    } else if (m < low) {
      low = m;
    }
  }
  if (best_at == 0 || best_at == last || !(low < best)) return false;
  const int d = 2 * (kCrossSpectrumBits - b) - shift + 2;
  *position = static_cast<int32_t>(best_at);
  *peak = d > 0 ? (int64_t{best} >> d) : (int64_t{best} << -d);
  return true;
}

}  // namespace

int32_t baseline_aligner_step(const int16_t* reference, size_t reference_count,
                              const int16_t* mixed, size_t mixed_count, const AlignerData* data,
                              AlignerState* state, AlignmentResult* result, size_t* reference_taken,
                              size_t* mixed_taken) {
  if (result->latched != 0) {
    log_error("Can't align after latching.\n");
    abort();
  }
  *reference_taken = take_slope_bits(reference, reference_count, &state->reference_samples_to_take,
                                     &state->previous_reference_sample, &state->reference_bits,
                                     &state->reference_samples_taken);
  if (*reference_taken > 0) state->reference_spectrum_level = -1;
  *mixed_taken = take_slope_bits(mixed, mixed_count, &state->mixed_samples_to_take,
                                 &state->previous_mixed_sample, &state->mixed_bits,
                                 &state->mixed_samples_taken);
  if (state->reference_samples_to_take != 0 || state->mixed_samples_to_take != 0) return 0;

  const size_t g = bit_ring_held(&state->reference_bits);
  const size_t h = bit_ring_held(&state->mixed_bits);
  result->alignment = 0;
  int32_t score = 0;
  if (g < data->min_reference_samples || h < data->min_mixed_samples) {
    log_error("Not enough reference (have %zu, need %d) or mixed (have %zu, need %d) samples "
              "available.\n",
              g, static_cast<int>(data->min_reference_samples), h,
              static_cast<int>(data->min_mixed_samples));
  } else if (g <= h + 1) {
    log_error("There is not enough extra reference signal (compared to the mixed signal) to "
              "compute an alignment.\n");
  } else {
    int32_t position = 0;
    int64_t peak = 0;
    if (correlate(data, state, g, h, &position, &peak)) {
      result->lag = position;
      result->alignment = static_cast<int32_t>(g - h) - position;
      if (h != 0 && peak > 0)
        score = static_cast<int32_t>(static_cast<uint64_t>(peak) * 32768u / h);
    } else {
      result->lag = -1;
    }
  }
  result->score = score;
  if (score >= data->latch_threshold_q15) result->latched = 1;
  state->mixed_samples_to_take = data->step_samples;
  if (data->slide_reference_signal != 0) state->reference_samples_to_take = data->step_samples;
  return 1;
}

}  // namespace sonmira::baseline
