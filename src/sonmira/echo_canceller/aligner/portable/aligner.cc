// The aligner's step: slope bits, FFT cross-correlation and peak search.
//
// Slope bits enter the int16 FFT as +/-16384, so each forward transform has a
// bit of headroom. The cross spectrum R * conj(S) is formed in 32 bits and
// renormalised with one block exponent so that its largest component has 14
// significant bits, the most the inverse int16 transform takes without
// overflow. The peak of the inverse transform is then descaled by the known
// gains (1/N per transform, the block shift) back to a count of agreeing
// minus disagreeing bit pairs, which divided by the window length is the Q15
// score.
#include <bit>
#include <cstdlib>

#include "sonmira/echo_canceller/aligner/aligner.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"

namespace sonmira {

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

// Marks the newest `count` bits of the ring (those it still holds) constant.
void bit_ring_mark_constant(BitRing* ring, size_t count) {
  const size_t held = bit_ring_held(ring);
  size_t at = ring->write_index;
  for (size_t k = 0; k < count && k < held; ++k) {
    at = at == 0 ? static_cast<size_t>(ring->capacity) - 1 : at - 1;
    ring->bits[at] = kAlignerConstantBit;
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

// The same for the mixed signal, whose constant stretches are marked: a run
// of samples equal to their predecessor that reaches kAlignerConstantRun - 1
// (kAlignerConstantRun equal samples) turns constant back to its first equal
// sample.
size_t take_mixed_slope_bits(const int16_t* samples, size_t count, AlignerState* state) {
  int32_t* to_take = &state->mixed_samples_to_take;
  BitRing* ring = &state->mixed_bits;
  const size_t n = count < static_cast<size_t>(*to_take) ? count : static_cast<size_t>(*to_take);
  int16_t last = state->previous_mixed_sample;
  int32_t run = state->mixed_equal_run;
  for (size_t i = 0; i < n; ++i) {
    const int16_t x = samples[i];
    if (x != last) {
      run = 0;
      bit_ring_push(ring, x > last ? 1 : 0);
    } else if (++run < kAlignerConstantRun - 1) {
      bit_ring_push(ring, 1);
    } else {
      if (run == kAlignerConstantRun - 1) bit_ring_mark_constant(ring, kAlignerConstantRun - 2);
      bit_ring_push(ring, kAlignerConstantBit);
    }
    last = x;
  }
  state->previous_mixed_sample = last;
  state->mixed_equal_run = run;
  state->mixed_samples_taken += static_cast<int64_t>(n);
  *to_take -= static_cast<int32_t>(n);
  return n;
}

int16_t bit_to_fft_input(int32_t bit) {
  return bit == 1 ? kBitHigh : (bit == 0 ? kBitLow : 0);
}

// The ring's bits, oldest first, as +/-16384 (constant ones of the mixed
// signal as 0) into `input`, zeros after them up to `size` entries.
void bits_to_fft_input(const BitRing* ring, int16_t* input, int32_t size) {
  const size_t held = bit_ring_held(ring);
  const size_t oldest = ring->full ? ring->write_index : 0;
  size_t at = 0;
  for (size_t i = oldest; i < held; ++i) input[at++] = bit_to_fft_input(ring->bits[i]);
  for (size_t i = 0; i < oldest; ++i) input[at++] = bit_to_fft_input(ring->bits[i]);
  for (size_t i = at; i < static_cast<size_t>(size); ++i) input[i] = 0;
}

// The level's forward transform, all with the same results: the AVX2 one
// when the CPU has it, else the library's run (which takes the fast forward
// transform of support/fft_fast where it has one, and is then the faster).
void forward_transform(const AlignerFftData* plan, FftState* state) {
  if (plan != nullptr && (plan->level != kAlignerFftPortable || state->fast == nullptr)) {
    aligner_fft_forward(plan, state->input, state->output);
  } else {
    fft_run(state);
  }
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

  const AlignerFftData* forward = data->forward_transforms[level];
  const AlignerFftData* backward = data->inverse_transforms[level];
  // Without sliding the reference window stops changing after the first
  // estimate; its spectrum is then reused as long as the level is the same.
  if (state->reference_spectrum_level != level) {
    bits_to_fft_input(&state->reference_bits, reference->input, n);
    forward_transform(forward, reference);
    state->reference_spectrum_level = level;
  }
  bits_to_fft_input(&state->mixed_bits, mixed->input, n);
  forward_transform(forward, mixed);

  CHECK_INT_EQ(inverse->input_size, reference->output_size);
  const int32_t kernels = forward != nullptr ? forward->level : kAlignerFftPortable;
  const int shift = aligner_cross_spectrum_at(kernels, reference->output, mixed->output,
                                              inverse->input_size, inverse->input);
  // Only lags 0 ... g - h are read.
  const size_t last = g - h;
  if (backward != nullptr) {
    aligner_fft_inverse(backward, inverse->input, inverse->output, static_cast<int32_t>(last + 1),
                        state->transform_work);
  } else {
    inverse_fft_run(inverse);
  }

  // Peak over lags 0 ... g - h; valid only strictly inside and with a later
  // value strictly below it.
  const AlignerPeak found =
      aligner_peak_at(kernels, inverse->output, static_cast<int32_t>(last));
  const int32_t best = found.best, low = found.low;
  const size_t best_at = static_cast<size_t>(found.position);
  if (best_at == 0 || best_at == last || !(low < best)) return false;
  const int d = 2 * (kCrossSpectrumBits - b) - shift + 2;
  *position = static_cast<int32_t>(best_at);
  *peak = d > 0 ? (int64_t{best} >> d) : (int64_t{best} << -d);
  return true;
}

}  // namespace

int32_t aligner_step(const int16_t* reference, size_t reference_count, const int16_t* mixed,
                     size_t mixed_count, const AlignerData* data, AlignerState* state,
                     AlignmentResult* result, size_t* reference_taken, size_t* mixed_taken) {
  if (result->latched != 0) {
    log_error("Can't align after latching.\n");
    abort();
  }
  *reference_taken = take_slope_bits(reference, reference_count, &state->reference_samples_to_take,
                                     &state->previous_reference_sample, &state->reference_bits,
                                     &state->reference_samples_taken);
  if (*reference_taken > 0) state->reference_spectrum_level = -1;
  *mixed_taken = take_mixed_slope_bits(mixed, mixed_count, state);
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

int32_t aligner_alignment_index(const AlignerState* state, const AlignmentResult* result) {
  const uint32_t reference_oldest = static_cast<uint32_t>(
      state->reference_samples_taken - static_cast<int64_t>(bit_ring_held(&state->reference_bits)));
  const uint32_t mixed_oldest = static_cast<uint32_t>(
      state->mixed_samples_taken - static_cast<int64_t>(bit_ring_held(&state->mixed_bits)));
  return static_cast<int32_t>(static_cast<uint32_t>(result->lag) + reference_oldest - mixed_oldest);
}

}  // namespace sonmira
