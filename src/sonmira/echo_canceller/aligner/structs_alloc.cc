// Building and resetting the aligner's records.
//
// Millisecond lengths become sample counts as sample_rate * ms / 1000 in
// unsigned 32-bit arithmetic (the product wraps, the division truncates). One
// FFT size is prepared per power of two between the smallest transform that
// the minimum windows need and the largest that the maximum windows need, so
// that every estimate can use the smallest transform without circular wrap.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sonmira/echo_canceller/aligner/aligner.h"
#include "sonmira/math/fixed_point.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"
#include "sonmira/support/resource_bounds.h"

namespace sonmira {

namespace {


// latch_threshold * 32768 truncated toward zero, saturated to int32.
int32_t threshold_to_q15(float threshold) {
  // Double holds the scaled float exactly, so truncation and both limit tests see the true value.
  // For example, 0.5 gives 16384, while 70000.0 gives 2293760000 and saturates to INT32_MAX. NaN
  // would pass both comparisons and reach an undefined cast, so aligner_data_build refuses it
  // before calling here.
  const double scaled = std::trunc(static_cast<double>(threshold) * 32768.0);
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(scaled);
}

// Every field is set before the allocation, so a ring whose allocation fails still has a null
// pointer that bit_ring_reset can recognize. The entries are not cleared here; aligner_state_build
// does that through its reset. Each bit occupies a whole int32_t.
bool bit_ring_alloc(BitRing* ring, uint32_t capacity, StructArena* arena) {
  ring->capacity = static_cast<int32_t>(capacity);
  ring->bits = nullptr;
  ring->write_index = 0;
  ring->full = 0;
  return arena_alloc_array(&ring->bits, capacity, arena);
}

void bit_ring_reset(BitRing* ring) {
  if (ring->bits != nullptr) memset(ring->bits, 0, sizeof(int32_t) * ring->capacity);
  ring->write_index = 0;
  ring->full = 0;
}

}  // namespace

AlignerData* aligner_data_build(const AlignerConfig* config,
                                const EchoCancellerCreationConfig* params, AlignerData* storage,
                                StructArena* arena) {
  // Configuration values: refused with the check's message, never fatal.
  if (!VERIFY_TRUE(params->sample_rate > 0)) return nullptr;
  // Testing the sign first keeps a negative step from turning into a huge count in the unsigned
  // conversion.
  if (!VERIFY_TRUE(config->signal_step_ms > 0)) return nullptr;
  if (std::isnan(config->latch_threshold)) {
    log_error("AlignerConfig.latch_threshold is not a number.\n");
    return nullptr;
  }
  const uint32_t sample_rate = params->sample_rate;
  const int32_t step_samples =
      static_cast<int32_t>(ms_to_samples(sample_rate, config->signal_step_ms));
  // A positive step can still truncate to nothing: 1 ms at 800 Hz is 800 / 1000 = 0 samples.
  // Counts of 2^31 or more turn negative in the cast and are refused here as well.
  if (step_samples <= 0) {
    log_error("AlignerConfig.signal_step_ms %d is less than one sample at %u Hz.\n",
              config->signal_step_ms, sample_rate);
    return nullptr;
  }
  const uint32_t min_reference = ms_to_samples(sample_rate, config->min_reference_signal_ms);
  const uint32_t max_reference = ms_to_samples(sample_rate, config->max_reference_signal_ms);
  const uint32_t min_mixed = ms_to_samples(sample_rate, config->min_mixed_signal_ms);
  const uint32_t max_mixed = ms_to_samples(sample_rate, config->max_mixed_signal_ms);
  // With each minimum no larger than its maximum, the sum of the minimums cannot exceed the sum of
  // the maximums. The smallest FFT therefore never exceeds the largest, and the level count below
  // is at least 1.
  if (min_reference > max_reference || min_mixed > max_mixed) {
    log_error(
        "Aligner minimum windows exceed the maximum windows: reference %u > %u or mixed %u > %u "
        "samples.\n",
        min_reference, max_reference, min_mixed, max_mixed);
    return nullptr;
  }
  // Only the maximums must be nonzero, because they become the ring capacities. Zero minimums are
  // accepted and handled where the smallest FFT is chosen.
  if (max_reference == 0 || max_mixed == 0) {
    log_error("Aligner windows must hold at least one sample (maximum reference %u, maximum "
              "mixed %u samples).\n",
              max_reference, max_mixed);
    return nullptr;
  }
  // P, the smallest power of two not below the longest linear correlation.
  const uint64_t max_sum = uint64_t{max_reference} + max_mixed;
  // The sum is formed in 64 bits, so two large 32-bit windows cannot wrap to a small value and
  // slip under the bound.
  if (!resource_bound_check(
          "Aligner windows (AlignerConfig.max_reference_signal_ms + max_mixed_signal_ms at the "
          "sample rate)",
          static_cast<int64_t>(max_sum), kMaxAlignerWindowSamples, "samples")) {
    return nullptr;
  }
  // Correlating R with M samples gives R + M - 1 lags. Maximum windows of 1600 and 800 give 2399,
  // so the largest FFT has 4096 points. One sample in each window gives bit_ceil(1) = 1, which the
  // next check refuses.
  const uint64_t largest = max_sum <= 1 ? 0 : std::bit_ceil(max_sum - 1);
  if (largest < 2) {
    log_error(
        "Aligner windows of %u reference and %u mixed samples need an FFT of %llu points; at "
        "least 2 are needed.\n",
        max_reference, max_mixed, static_cast<unsigned long long>(largest));
    return nullptr;
  }
  // Sums up to 2 are taken apart first, since subtracting 1 from a zero sum would wrap. Minimum
  // windows of 400 and 200 give 599 lags and a smallest FFT of 1024 points.
  const uint64_t min_sum = uint64_t{min_reference} + min_mixed;
  const uint64_t smallest = min_sum <= 2 ? 2 : std::max<uint64_t>(2, std::bit_ceil(min_sum - 1));

  // Configuration refusals all come before this first use of the arena; later null returns come
  // from the build steps themselves.
  AlignerData* data = arena_new(arena, storage, 0);
  if (data == nullptr) return nullptr;
  data->latch_threshold_q15 = threshold_to_q15(config->latch_threshold);
  data->step_samples = step_samples;
  data->slide_reference_signal = config->slide_reference_signal;
  data->min_reference_samples = min_reference;
  data->max_reference_samples = max_reference;
  data->min_mixed_samples = min_mixed;
  data->max_mixed_samples = max_mixed;
  // bit_width is one more than the base-2 logarithm of a power of two. For 4096 it is 13, and for
  // a smallest size of 1024 the subtraction is 13 - 10 = 3 levels: 4096, 2048 and 1024.
  data->max_fft_bits = std::bit_width(largest);
  data->num_fft_levels = data->max_fft_bits - (std::bit_width(smallest) - 1);
  data->forward_fft_data = nullptr;
  data->inverse_fft_data = nullptr;
  data->forward_transforms = nullptr;
  data->inverse_transforms = nullptr;
  if (!arena_alloc_array(&data->forward_fft_data, data->num_fft_levels, arena) ||
      !arena_alloc_array(&data->inverse_fft_data, data->num_fft_levels, arena) ||
      !arena_alloc_array(&data->forward_transforms, data->num_fft_levels, arena) ||
      !arena_alloc_array(&data->inverse_transforms, data->num_fft_levels, arena)) {
    return nullptr;
  }
  for (int32_t i = 0; i < data->num_fft_levels; ++i) {
    // Level 0 is the largest transform and each further level halves it. aligner_state_build
    // relies on this order when it shares buffers.
    const int32_t size = static_cast<int32_t>(largest >> i);
    if (fft_data_build(size, &data->forward_fft_data[i], arena) == nullptr ||
        fft_data_build(size, &data->inverse_fft_data[i], arena) == nullptr) {
      return nullptr;
    }
    // The faster transforms need at least 4 points; a 2-point level runs
    // the library's.
    if (size >= 4) {
      // The forward transform comes first because the inverse build takes it as an argument.
      data->forward_transforms[i] = aligner_fft_data_build(size, 0, nullptr, arena);
      data->inverse_transforms[i] =
          aligner_fft_data_build(size, 1, data->forward_transforms[i], arena);
      if (data->forward_transforms[i] == nullptr || data->inverse_transforms[i] == nullptr) {
        return nullptr;
      }
    }
  }
  return data;
}

AlignerState* aligner_state_build(const AlignerData* data, AlignerState* storage,
                                  StructArena* arena) {
  AlignerState* state = arena_new(arena, storage, 1);
  if (state == nullptr) return nullptr;
  if (!bit_ring_alloc(&state->reference_bits, data->max_reference_samples, arena) ||
      !bit_ring_alloc(&state->mixed_bits, data->max_mixed_samples, arena)) {
    return nullptr;
  }
  const int32_t levels = data->num_fft_levels;
  state->num_fft_levels = levels;
  state->reference_fft_state = nullptr;
  state->mixed_fft_state = nullptr;
  state->inverse_fft_state = nullptr;
  if (!arena_alloc_array(&state->reference_fft_state, levels, arena) ||
      !arena_alloc_array(&state->mixed_fft_state, levels, arena) ||
      !arena_alloc_array(&state->inverse_fft_state, levels, arena)) {
    return nullptr;
  }
  for (int32_t i = 0; i < levels; ++i) {
    // Reference and mixed use the same forward data but separate states, so one spectrum does not
    // overwrite the other.
    FftState* reference = fft_state_build(&data->forward_fft_data[i],
                                          &state->reference_fft_state[i], arena);
    FftState* mixed = fft_state_build(&data->forward_fft_data[i], &state->mixed_fft_state[i],
                                      arena);
    InverseFftState* inverse = inverse_fft_state_build(&data->inverse_fft_data[i],
                                                       &state->inverse_fft_state[i], arena);
    if (reference == nullptr || mixed == nullptr || inverse == nullptr) return nullptr;
    // Level 0 has the largest size, so its buffers are long enough for the smaller levels, and the
    // ascending loop has already built it. Whatever the buffers hold belongs to the level that
    // last ran.
    if (i > 0) {
      // Only one level runs per estimate, so all levels share level 0's buffers.
      reference->input = state->reference_fft_state[0].input;
      reference->output = state->reference_fft_state[0].output;
      mixed->input = state->mixed_fft_state[0].input;
      mixed->output = state->mixed_fft_state[0].output;
      inverse->input = state->inverse_fft_state[0].input;
      inverse->output = state->inverse_fft_state[0].output;
    }
  }
  state->transform_work = nullptr;
  if (!arena_alloc_array(&state->transform_work, data->forward_fft_data[0].fft_size / 2, arena)) {
    return nullptr;
  }
  // The reset walks the rings and all levels, so it must follow their construction and the
  // assignment of num_fft_levels.
  aligner_state_reset(state);
  // The first amounts to take depend on the data, which aligner_state_reset does not receive; it
  // leaves both fields alone. When the reference slides, the first mixed take has the reference's
  // minimum length instead of its own.
  state->reference_samples_to_take = static_cast<int32_t>(data->min_reference_samples);
  state->mixed_samples_to_take = static_cast<int32_t>(
      data->slide_reference_signal != 0 ? data->min_reference_samples : data->min_mixed_samples);
  return state;
}

// Storage, capacities and level count are kept, so this allocates nothing and needs a fully built
// state.
void aligner_state_reset(AlignerState* state) {
  bit_ring_reset(&state->reference_bits);
  bit_ring_reset(&state->mixed_bits);
  state->previous_reference_sample = 0;
  state->previous_mixed_sample = 0;
  state->reference_samples_taken = 0;
  state->mixed_samples_taken = 0;
  for (int32_t i = 0; i < state->num_fft_levels; ++i) {
    fft_state_clear(&state->reference_fft_state[i]);
    fft_state_clear(&state->mixed_fft_state[i]);
    inverse_fft_state_clear(&state->inverse_fft_state[i]);
  }
  // Levels count from 0, so -1 matches none and no reference spectrum from before the reset is
  // taken as current.
  state->reference_spectrum_level = -1;
  state->mixed_equal_run = 0;
}

void alignment_result_reset(AlignmentResult* result) {
  // The latched flag decides whether the alignment may be used: echo_canceller_process enters
  // erasing only when it is 1, and there adds the alignment to the held mixed count.
  result->latched = 0;
  result->alignment = -1;
  result->score = 0;
  result->lag = 0;
}

}  // namespace sonmira
