// Decimator processing: five fixed-point methods behind one streaming call.
//
// Mode 0 is a stateless 15-tap half-band filter (the caller keeps the 13 or 14
// samples it could not finish). Modes 1 and 3 are direct FIR decimators that
// keep their filter history in a small window and run straight on the
// caller's input once the window is full. Mode 2 smooths 44.1 kHz input with a
// two-pole recursive prefilter (DC gain 1024/9) and then interpolates six
// prefiltered samples on a 160-step phase grid (rows sum to 144, so the
// overall DC gain is 1); it uses floor division by 16384, the others truncate.
// Mode 4 cascades an integer-position rational step and 2:1 half-band stages
// in one buffer, each stage writing 8 samples in front of its input.
//
// Sums stay in 32 bits: the largest is mode 2's interpolation, at most
// 144 * max|prefilter output| with |prefilter output| < 32768 * 64 * 3.79
// (the L1 norm of 1 / (1 - z^-1 + 9/16 z^-2)), about 1.15e9.
#include "sonmira/decimation/decimator.h"

#include <cstring>

#include "sonmira/decimation/halfband.h"
#include "sonmira/math/fixed_point.h"
#include "sonmira/support/check.h"

namespace sonmira {

namespace {

constexpr char kUnknownModeMessage[] = "Unknown decimation mode %d\n";

inline int32_t min32(int64_t a, int64_t b) { return static_cast<int32_t>(a < b ? a : b); }

// Copies of n samples; n == 0 touches neither pointer (either may be null).
inline void copy_samples(int16_t* to, const int16_t* from, int32_t n) {
  if (n > 0) memcpy(to, from, static_cast<size_t>(n) * sizeof(int16_t));
}
inline void move_samples(int16_t* to, const int16_t* from, int32_t n) {
  if (n > 0) memmove(to, from, static_cast<size_t>(n) * sizeof(int16_t));
}

// ---------------------------------------------------------------------------
// Mode 0: 15-tap half-band, 2:1.

void half_process(const int16_t* x, int32_t n, int32_t* consumed, int16_t* out, int32_t m,
                  int32_t* produced) {
  if (n < 15 || m <= 0) {
    *consumed = 0;
    *produced = 0;
    return;
  }
  const int32_t k = min32((n - 15) / 2 + 1, m);
  halfband15_filter(x, k, out);
  *consumed = 2 * k;
  *produced = k;
}

// ---------------------------------------------------------------------------
// Mode 1: 3:2 polyphase. Both phases sum to 270 (gain 270/256); quotients are
// truncated toward zero and saturated to the full int16 range.

// On-sample kind B, 9 taps on w[0..8], centre w[4].
inline int16_t three_to_two_on_sample(const int16_t* w) {
  const int32_t s = 168 * w[4] + 71 * (w[3] + w[5]) - 32 * (w[2] + w[6]) - 4 * (w[1] + w[7]) +
                    16 * (w[0] + w[8]);
  return saturate_int16(shift_right_toward_zero(s, 8));
}

// Mid-sample kind A, 10 taps on w[0..9], centred between w[4] and w[5].
inline int16_t three_to_two_mid_sample(const int16_t* w) {
  const int32_t s = 119 * (w[4] + w[5]) + 20 * (w[3] + w[6]) - 18 * (w[2] + w[7]) +
                    6 * (w[1] + w[8]) + 8 * (w[0] + w[9]);
  return saturate_int16(shift_right_toward_zero(s, 8));
}

// Output 2i is B on x[3i - 8 .. 3i] and output 2i + 1 is A on x[3i - 7 ..
// 3i + 2], with eight zeros before the stream. The window holds the history
// (8 + pending samples) until it has enough for a full cycle; after that the
// filters run directly on the input and only the tail is copied back.
void three_to_two_process(const int16_t* x, int32_t n, ThreeToTwoState* s, int32_t* consumed,
                          int16_t* out, int32_t m, int32_t* produced) {
  int16_t* w = s->window;
  const int32_t pending = s->pending;
  const int32_t t = min32(min32(n, 9 - pending), 3 * static_cast<int64_t>(m) / 2 + 1);
  copy_samples(w + 8 + pending, x, t);
  const int32_t avail = 8 + pending + t;
  int32_t next_phase = s->next_phase;
  int32_t i = 0;
  int32_t k = 0;

  if (next_phase == 0 && m > 0 && avail >= 10) {
    out[k++] = three_to_two_mid_sample(w);
    next_phase = 1;
    i = 2;
  }
  while (i + 11 <= avail && k + 1 < m) {
    out[k++] = three_to_two_on_sample(w + i);
    out[k++] = three_to_two_mid_sample(w + i + 1);
    i += 3;
    next_phase = 1;
  }
  if (next_phase == 1 && k < m && i + 9 <= avail) {
    out[k++] = three_to_two_on_sample(w + i);
    next_phase = 0;
    i += 1;
  }
  if (t >= n || t < 9 || k >= m) {
    move_samples(w, w + i, avail - i);
    s->pending = static_cast<uint8_t>(pending + t - i);
    s->next_phase = next_phase;
    *consumed = t;
    *produced = k;
    return;
  }

  // The window was full (pending was 0, t == 9): window[i] is input i - 8.
  int32_t j = i - 8;
  bool ended_with_on_sample = false;
  if (next_phase == 0 && j + 10 <= n) {
    out[k++] = three_to_two_mid_sample(x + j);
    next_phase = 1;
    j += 2;
  }
  while (j + 11 <= n && k + 1 < m) {
    out[k++] = three_to_two_on_sample(x + j);
    out[k++] = three_to_two_mid_sample(x + j + 1);
    j += 3;
    next_phase = 1;
  }
  if (k < m && j + 9 <= n && next_phase == 1) {
    out[k++] = three_to_two_on_sample(x + j);
    next_phase = 0;
    j += 1;
    ended_with_on_sample = true;
  }
  const int32_t threshold = ended_with_on_sample ? j + 10 : j + 9;
  if (n < threshold) {
    copy_samples(w, x + j, n - j);
    s->pending = static_cast<uint8_t>(n - j - 8);
    *consumed = n;
  } else {
    copy_samples(w, x + j, 8);
    s->pending = 0;
    *consumed = j + 8;
  }
  s->next_phase = next_phase;
  *produced = k;
}

// ---------------------------------------------------------------------------
// Mode 2: 44100 -> 16000.

// Interpolation rows by phase / 16; each sums to 144.
constexpr int16_t kResampler44kRows[10][6] = {
    {19, 33, 37, 34, 20, 1},  {17, 32, 36, 34, 22, 3},  {15, 30, 36, 35, 23, 5},
    {13, 29, 36, 35, 24, 7},  {11, 27, 36, 35, 26, 9},  {9, 26, 35, 36, 27, 11},
    {7, 24, 35, 36, 29, 13},  {5, 23, 35, 36, 30, 15},  {3, 22, 34, 37, 31, 17},
    {1, 20, 34, 37, 33, 19},
};

// One step is 441/160 input samples: 2 whole samples and 121/160.
constexpr int32_t kResampler44kPhases = 160;
constexpr int32_t kResampler44kPhaseStep = 121;

// y = y1 + 64 x - trunc(9 y2 / 16) over `count` samples.
void resampler_44k_prefilter(const int16_t* x, int32_t count, Resampler44kState* s,
                             int32_t* filtered) {
  int32_t y1 = s->iir[0];
  int32_t y2 = s->iir[1];
  for (int32_t i = 0; i < count; ++i) {
    const int32_t y = y1 + 64 * x[i] - (9 * y2) / 16;
    filtered[i] = y;
    y2 = y1;
    y1 = y;
  }
  s->iir[0] = y1;
  s->iir[1] = y2;
}

// Emits while index + 6 <= count and room remains; returns the outputs and
// stores how far the index advanced.
int32_t resampler_44k_interpolate(const int32_t* filtered, int32_t count, uint16_t* phase_io,
                                  int16_t* out, int32_t room, int32_t* advanced) {
  int32_t index = 0;
  int32_t phase = *phase_io;
  int32_t k = 0;
  while (index + 6 <= count && k < room) {
    const int16_t* c = kResampler44kRows[phase >> 4];
    const int32_t* f = filtered + index;
    const int32_t s = c[0] * f[0] + c[1] * f[1] + c[2] * f[2] + c[3] * f[3] + c[4] * f[4] +
                      c[5] * f[5];
    out[k++] = saturate_int16_symmetric(shift_right_floor(s, 14));
    const int32_t next = phase + kResampler44kPhaseStep;
    if (next >= kResampler44kPhases) {
      index += 3;
      phase = next - kResampler44kPhases;
    } else {
      index += 2;
      phase = next;
    }
  }
  *phase_io = static_cast<uint16_t>(phase);
  *advanced = index;
  return k;
}

// Input is taken as long as the prefiltered buffer has room, whether or not
// there is output room.
void resampler_44k_process(const int16_t* x, int32_t n, Resampler44kState* s, int32_t* consumed,
                           int16_t* out, int32_t m, int32_t* produced) {
  int32_t taken = 0;
  int32_t k = 0;
  for (;;) {
    const int32_t count = s->count;
    const int32_t take = min32(s->capacity - count, n - taken);
    resampler_44k_prefilter(x + taken, take, s, s->filtered + count);
    taken += take;
    const int32_t filled = count + take;
    int32_t advanced = 0;
    const int32_t emitted =
        resampler_44k_interpolate(s->filtered, filled, &s->phase, out + k, m - k, &advanced);
    s->count = static_cast<uint16_t>(filled);
    if (emitted == 0 && advanced == 0) break;
    if (filled > advanced) {
      memmove(s->filtered, s->filtered + advanced,
              static_cast<size_t>(filled - advanced) * sizeof(int32_t));
    }
    s->count = static_cast<uint16_t>(filled - advanced);
    k += emitted;
  }
  *consumed = taken;
  *produced = k;
}

// ---------------------------------------------------------------------------
// Mode 3: 17-tap filter, 3:1, gain 18522/16384.

inline int16_t three_to_one_filter(const int16_t* w) {
  // The taps at distance 3 and 6 from the centre are 0; the outer four share 512.
  const int32_t s = 5868 * w[8] + 4837 * (w[7] + w[9]) + 2305 * (w[6] + w[10]) -
                    1088 * (w[4] + w[12]) - 751 * (w[3] + w[13]) +
                    512 * (w[1] + w[15] + w[0] + w[16]);
  return saturate_int16_symmetric(shift_right_toward_zero(s, 14));
}

// Output i filters x[3i - 14 .. 3i + 2], with 14 zeros before the stream.
void three_to_one_process(const int16_t* x, int32_t n, ThreeToOneState* s, int32_t* consumed,
                          int16_t* out, int32_t m, int32_t* produced) {
  int16_t* w = s->window;
  const int32_t pending = s->pending;
  const int32_t t = min32(min32(n, 18 - pending), 3 * static_cast<int64_t>(m));
  copy_samples(w + 14 + pending, x, t);
  const int32_t avail = 14 + pending + t;
  int32_t k = 0;
  while (k < m && 3 * k + 17 <= avail) {
    out[k] = three_to_one_filter(w + 3 * k);
    ++k;
  }
  if (n < 18 || t >= n || k >= m) {
    move_samples(w, w + 3 * k, avail - 3 * k);
    s->pending = static_cast<uint16_t>(pending + t - 3 * k);
    *consumed = t;
    *produced = k;
    return;
  }
  // window[3k] is input 3k - 14 - pending.
  int32_t j = 3 * k - 14 - pending;
  while (j + 17 <= n && k < m) {
    out[k++] = three_to_one_filter(x + j);
    j += 3;
  }
  if (n < j + 17) {
    copy_samples(w, x + j, n - j);
    s->pending = static_cast<uint16_t>(n - j - 14);
    *consumed = n;
  } else {
    copy_samples(w, x + j, 14);
    s->pending = 0;
    *consumed = j + 14;
  }
  *produced = k;
}

// ---------------------------------------------------------------------------
// Mode 4: the generic cascade.

// Halving core: k = min((n - 7) / 2 + 1, m) outputs, 2k consumed.
int32_t halving_core(const int16_t* x, int32_t n, int16_t* out, int32_t m, int32_t* consumed) {
  if (n < 7 || m <= 0) {
    *consumed = 0;
    return 0;
  }
  const int32_t k = min32((n - 7) / 2 + 1, m);
  halfband7_halve(x, k, out);
  *consumed = 2 * k;
  return k;
}

struct RationalCore {
  const RationalStepData* data;
  int32_t* accumulator;
  int32_t operator()(const int16_t* x, int32_t n, int16_t* out, int32_t m,
                     int32_t* consumed) const {
    return halfband7_rational(x, n, m, data->denominator, data->excess, accumulator, out,
                              consumed);
  }
};

struct HalvingCore {
  int32_t operator()(const int16_t* x, int32_t n, int16_t* out, int32_t m,
                     int32_t* consumed) const {
    return halving_core(x, n, out, m, consumed);
  }
};

// The stage wrapper shared by both kinds: up to 14 samples the core could not
// finish wait in the stage's window and are completed with the next input;
// the core then runs directly on the rest. Returns the outputs.
template <typename Core>
int32_t stage_run(const Core& core, int16_t* window, int32_t* held_io, const int16_t* x,
                  int32_t n, int16_t* out, int32_t m, int32_t* consumed) {
  const int32_t held = *held_io;
  const int32_t t = min32(n, 14 - held);
  copy_samples(window + held, x, t);
  int32_t c = 0;
  const int32_t k = core(window, held + t, out, m, &c);
  const int32_t u = c - held;
  if (u >= 0) {
    int32_t c2 = 0;
    const int32_t k2 = core(x + u, n - u, out + k, m - k, &c2);
    if (c2 > 0) {
      const int32_t next = u + c2;
      const int32_t r = min32(n - next, 14);
      copy_samples(window, x + next, r);
      *held_io = r;
      *consumed = next + r;
      return k + k2;
    }
  }
  move_samples(window, window + c, held + t - c);
  *held_io = held + t - c;
  *consumed = t;
  return k;
}

// Runs stage `index` (0 is the rational stage when there is one).
int32_t cascade_stage(const DecimatorData* data, DecimatorState* state, int32_t index,
                      const int16_t* x, int32_t n, int16_t* out, int32_t m, int32_t* consumed) {
  if (data->rational != nullptr) {
    if (index == 0) {
      RationalStageState* rs = state->rational_state;
      return stage_run(RationalCore{data->rational, &rs->accumulator}, rs->window, &rs->held, x, n,
                       out, m, consumed);
    }
    --index;
  }
  HalvingStageState* hs = &state->halving_stages[index];
  return stage_run(HalvingCore{}, hs->window, &hs->held, x, n, out, m, consumed);
}

// One pass of the cascade over new input (no buffered output is waiting).
// Stores the first stage's output count in *first_stage_output.
void cascade_pass(const int16_t* x, int32_t n, const DecimatorData* data, DecimatorState* state,
                  int32_t* consumed, int16_t* out, int32_t m, int32_t* produced,
                  int32_t* first_stage_output) {
  int16_t* buffer = state->buffer;
  const int32_t stages = state->num_halvings + (data->rational != nullptr ? 1 : 0);
  const int32_t size = state->buffer_size;
  int32_t offset = 8 * (stages - 1);
  if (stages == 1 && n <= m) {
    *produced = cascade_stage(data, state, 0, x, n, out, m, consumed);
    *first_stage_output = *produced;
    return;
  }
  state->pending = cascade_stage(data, state, 0, x, n, buffer + offset, size - offset, consumed);
  *first_stage_output = state->pending;

  for (int32_t s = 1; s < stages; ++s) {
    const int16_t* in = buffer + offset;
    const int32_t count = state->pending;
    offset -= 8;
    int32_t unused = 0;  // what an intermediate stage leaves of its input is dropped
    if (s == stages - 1 && m >= count) {
      *produced = cascade_stage(data, state, s, in, count, out, m, &unused);
      state->pending = 0;
      return;
    }
    state->pending = cascade_stage(data, state, s, in, count, buffer + offset, size - offset,
                                   &unused);
  }

  // The last stage wrote into the buffer at offset 0.
  const int32_t c = min32(m, state->pending);
  copy_samples(out, buffer, c);
  state->read_pos = c;
  if (c == state->pending) state->pending = 0;
  *produced = c;
}

void generic_process(const int16_t* x, int32_t n, const DecimatorData* data, DecimatorState* state,
                     int32_t* consumed, int16_t* out, int32_t m, int32_t* produced) {
  *consumed = 0;
  *produced = 0;
  // Output finished by an earlier call is delivered before new input is taken.
  if (state->pending > 0) {
    const int32_t c = min32(m, state->pending - state->read_pos);
    copy_samples(out, state->buffer + state->read_pos, c);
    state->read_pos += c;
    if (state->read_pos == state->pending) state->pending = 0;
    *produced = c;
    return;
  }
  // A first stage that ran out of room keeps 14 samples in its window; the
  // next pass may only work those off, taking no input and, when the later
  // stages absorb the result, delivering nothing. Such a pass is repeated, so
  // that a call which consumes and produces nothing really has nothing left
  // to do (the caller stops there, and would otherwise strand its input).
  for (;;) {
    int32_t first_stage_output = 0;
    cascade_pass(x, n, data, state, consumed, out, m, produced, &first_stage_output);
    if (*consumed > 0 || *produced > 0 || first_stage_output == 0 || m == 0) return;
  }
}

}  // namespace

void decimator_process(const int16_t* input, int32_t input_count, const DecimatorData* data,
                       DecimatorState* state, int32_t* consumed, int16_t* output,
                       int32_t output_room, int32_t* produced) {
  switch (data->mode) {
    case DECIMATE_HALF:
      half_process(input, input_count, consumed, output, output_room, produced);
      return;
    case DECIMATE_24K_TO_16K:
      three_to_two_process(input, input_count, state->three_to_two, consumed, output, output_room,
                           produced);
      return;
    case DECIMATE_44K1_TO_16K:
      resampler_44k_process(input, input_count, state->resampler_44k, consumed, output,
                            output_room, produced);
      return;
    case DECIMATE_48K_TO_16K:
      three_to_one_process(input, input_count, state->three_to_one, consumed, output, output_room,
                           produced);
      return;
    case DECIMATE_GENERIC:
      generic_process(input, input_count, data, state, consumed, output, output_room, produced);
      return;
    default:
      fatal_unknown_value(kUnknownModeMessage, data->mode);
  }
}

void decimator_process_all(const int16_t* input, int32_t input_count, const DecimatorData* data,
                           DecimatorState* state, int32_t* consumed, int16_t* output,
                           int32_t output_room, int32_t* produced) {
  int32_t total_consumed = 0;
  int32_t total_produced = 0;
  for (;;) {
    int32_t c = 0;
    int32_t p = 0;
    decimator_process(input + total_consumed, input_count - total_consumed, data, state, &c,
                      output + total_produced, output_room - total_produced, &p);
    if (c == 0 && p == 0) break;
    total_consumed += c;
    total_produced += p;
  }
  *consumed = total_consumed;
  *produced = total_produced;
}

int32_t decimator_extra_samples_needed(const DecimatorData* data) {
  switch (data->mode) {
    case DECIMATE_HALF:
      return 15;
    case DECIMATE_24K_TO_16K:
      return 0;
    case DECIMATE_44K1_TO_16K:
      return 6;
    case DECIMATE_48K_TO_16K:
      return 0;
    case DECIMATE_GENERIC:
      return 7;
    default:
      fatal_unknown_value(kUnknownModeMessage, data->mode);
  }
}

}  // namespace sonmira
