// Building a decimator: the choice of mode and cascade for a pair of rates,
// the immutable data and the per-stream state, all taken from the stream's
// arena. The generic cascade halves the rate as often as it can and covers
// the rest (a ratio between 1 and 2) with the fraction closest to it whose
// denominator is at most 10^digits, found by continued fractions in single
// precision with the best semiconvergent as the last candidate.
#include <cmath>
#include <cstring>

#include "sonmira/decimation/decimator.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"

namespace sonmira {

namespace {

// The fraction p/q with q <= max_denominator closest to r (1 <= r <= 2).
void closest_fraction(float r, int64_t max_denominator, int64_t* numerator,
                      int64_t* denominator) {
  // Continued fraction terms a; (p1, q1) and (p2, q2) are the two previous
  // convergents. Terms are at most about 2^24 (a float with a fractional part
  // is below 2^23), so 64-bit products cannot overflow.
  float x = r;
  int64_t a = static_cast<int64_t>(r);
  int64_t p2 = 0, q2 = 1;
  int64_t p1 = 1, q1 = 0;
  int64_t p = 0, q = 0;
  for (;;) {
    p = a * p1 + p2;
    q = a * q1 + q2;
    if (x == static_cast<float>(a)) break;
    x = 1.0f / (x - static_cast<float>(a));
    a = static_cast<int64_t>(x);
    const int64_t next_q = a * q + q1;
    if (next_q > max_denominator) break;
    p2 = p1;
    q2 = q1;
    p1 = p;
    q1 = q;
  }
  // Best semiconvergent between the previous convergent and p/q.
  const int64_t j = (max_denominator - q1) / q;
  const int64_t ps = p1 + j * p;
  const int64_t qs = q1 + j * q;
  const float error = std::fabs(static_cast<float>(p) / static_cast<float>(q) - r);
  const float semi_error = std::fabs(static_cast<float>(ps) / static_cast<float>(qs) - r);
  if (error <= semi_error) {
    *numerator = p;
    *denominator = q;
  } else {
    *numerator = ps;
    *denominator = qs;
  }
}

int32_t mode_for_rates(int32_t input_sample_rate, int32_t output_sample_rate) {
  if ((input_sample_rate == 16000 && output_sample_rate == 8000) ||
      (input_sample_rate == 32000 && output_sample_rate == 16000)) {
    return DECIMATE_HALF;
  }
  if (input_sample_rate == 24000 && output_sample_rate == 16000) return DECIMATE_24K_TO_16K;
  if (input_sample_rate == 44100 && output_sample_rate == 16000) return DECIMATE_44K1_TO_16K;
  if (input_sample_rate == 48000 && output_sample_rate == 16000) return DECIMATE_48K_TO_16K;
  return DECIMATE_GENERIC;
}

}  // namespace

DecimatorParams decimator_compute_params(int32_t input_sample_rate, int32_t output_sample_rate,
                                         int32_t digits) {
  CHECK_TRUE(input_sample_rate != 0);
  CHECK_INT_LE(output_sample_rate, input_sample_rate);
  CHECK_INT_GT(output_sample_rate, 0);
  CHECK_INT_GE(digits, 0);
  CHECK_INT_LE(digits, 9);

  DecimatorParams params{};
  params.mode = mode_for_rates(input_sample_rate, output_sample_rate);

  const int64_t input = input_sample_rate;
  const int64_t output = output_sample_rate;
  int64_t base = output;
  if (input >= 2 * output) {
    int32_t h = 1;
    while ((output << (h + 1)) <= input) ++h;
    params.num_halvings = h;
    base = output << h;
  }
  if (input == base) return params;

  int64_t max_denominator = 1;
  for (int32_t d = 0; d < digits; ++d) max_denominator *= 10;
  const float r = static_cast<float>(input_sample_rate) / static_cast<float>(base);
  int64_t numerator = 0;
  int64_t denominator = 0;
  closest_fraction(r, max_denominator, &numerator, &denominator);
  params.numerator = static_cast<int32_t>(numerator);
  params.denominator = static_cast<int32_t>(denominator);
  return params;
}

DecimatorData* decimator_data_alloc(const DecimatorParams* params, DecimatorData* storage,
                                    StructArena* arena) {
  DecimatorData* data = arena_new<DecimatorData>(arena, storage);
  if (data == nullptr) return nullptr;
  data->mode = params->mode;
  data->rational = nullptr;
  data->num_halvings = 0;
  if (params->mode != DECIMATE_GENERIC) return data;

  // Equal rates leave the cascade without a stage; callers refuse them.
  CHECK_TRUE(params->num_halvings > 0 || params->denominator != 0);
  CHECK_INT_LE(params->num_halvings, 255);
  if (params->denominator != 0) {
    CHECK_TRUE(params->denominator > 0);
    CHECK_TRUE(params->numerator >= params->denominator);
    CHECK_TRUE(params->numerator <= 2 * params->denominator);
    RationalStepData* rational = arena_new<RationalStepData>(arena);
    if (rational == nullptr) return nullptr;
    rational->denominator = params->denominator;
    rational->excess = params->numerator - params->denominator;
    data->rational = rational;
  }
  data->num_halvings = static_cast<uint8_t>(params->num_halvings);
  return data;
}

DecimatorState* decimator_state_alloc(const DecimatorData* data, int32_t ideal_buffer_size,
                                      DecimatorState* storage, StructArena* arena) {
  if (ideal_buffer_size <= 0) {
    log_error("Decimator ideal buffer size must be positive, got %d\n", ideal_buffer_size);
    return nullptr;
  }
  DecimatorState* state = arena_new<DecimatorState>(arena, storage);
  if (state == nullptr) return nullptr;
  memset(state, 0, sizeof(*state));

  switch (data->mode) {
    case DECIMATE_HALF:
      return state;
    case DECIMATE_24K_TO_16K: {
      ThreeToTwoState* s = arena_new<ThreeToTwoState>(arena);
      if (s == nullptr) return nullptr;
      s->next_phase = 1;
      state->three_to_two = s;
      return state;
    }
    case DECIMATE_44K1_TO_16K: {
      if (ideal_buffer_size < kResampler44kMinBufferSize ||
          ideal_buffer_size > kResampler44kMaxBufferSize) {
        log_error("Decimator ideal buffer size %d is outside %d..%d for 44100 to 16000\n",
                  ideal_buffer_size, kResampler44kMinBufferSize, kResampler44kMaxBufferSize);
        return nullptr;
      }
      Resampler44kState* s = arena_new<Resampler44kState>(arena);
      if (s == nullptr) return nullptr;
      s->iir_size = 2;
      s->capacity = ideal_buffer_size;
      if (!arena_alloc_array(&s->filtered, static_cast<size_t>(ideal_buffer_size), arena)) {
        return nullptr;
      }
      // The prefiltered buffer starts with two zero samples of history.
      s->count = 2;
      s->phase = 0;
      state->resampler_44k = s;
      return state;
    }
    case DECIMATE_48K_TO_16K: {
      ThreeToOneState* s = arena_new<ThreeToOneState>(arena);
      if (s == nullptr) return nullptr;
      state->three_to_one = s;
      return state;
    }
    case DECIMATE_GENERIC: {
      const int64_t stages = data->num_halvings + (data->rational != nullptr ? 1 : 0);
      CHECK_INT_GT(stages, 0);
      // Each stage after the first writes 8 samples in front of its input, so
      // the stages share one buffer in place.
      const int64_t buffer_size = static_cast<int64_t>(ideal_buffer_size) + 8 * stages - 8;
      if (buffer_size > INT32_MAX) {
        log_error("Decimator buffer of %lld samples is too large\n",
                  static_cast<long long>(buffer_size));
        return nullptr;
      }
      state->buffer_size = static_cast<int32_t>(buffer_size);
      state->num_halvings = data->num_halvings;
      if (!arena_alloc_array(&state->buffer, static_cast<size_t>(buffer_size), arena)) {
        return nullptr;
      }
      if (!arena_alloc_array(&state->halving_stages, data->num_halvings, arena)) return nullptr;
      if (data->rational != nullptr) {
        state->rational_state = arena_new<RationalStageState>(arena);
        if (state->rational_state == nullptr) return nullptr;
      }
      return state;
    }
    default:
      fatal_unknown_value("Unknown decimation mode %d\n", data->mode);
  }
}

}  // namespace sonmira
