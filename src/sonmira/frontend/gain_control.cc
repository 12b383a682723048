// Input auto gain control with look-ahead.
//
// Incoming samples pass through a delay line of buffer_length samples, so the
// gain applied to a sample has already seen the samples that follow it. Two
// trackers follow the block peaks (one block per tenth of a second): an upper
// one for speech and a lower one for noise, each with a running variance.
// When their ranges overlap the target gain assumes max_snr between them,
// otherwise it brings the upper level to 4/5 of full scale; the gain never
// attenuates and never lets the block peak clip. Every ramp_step samples the
// gain moves toward its target by ramp_step / block_length of the distance
// (five times faster once a sample would clip). Gains are Q9 (512 = 1.0).
//
// Products and sums are formed in 64 bits: for every configuration a data
// file can carry they equal the 32-bit arithmetic the constants were chosen
// for, and no configured gain can overflow them.
#include <cstring>

#include "sonmira/frontend/frontend.h"
#include "sonmira/math/frontend_math.h"

namespace sonmira {

namespace {

constexpr int64_t kFullScale = 16777216;  // 2^24: 32768 in Q9

// Moves a tracker toward the block peak p with weight v (1 or 3).
void update_tracker(int32_t* level, uint32_t* variance, uint32_t distance, uint32_t p,
                    uint32_t v) {
  *variance = 2 * (*variance / 3) + distance / 3;
  const uint32_t c = 256 / v;
  *level = static_cast<int32_t>((p * c + (512 - c) * static_cast<uint32_t>(*level)) >> 9);
}

void close_block(const AgcData* agc, AgcState* s) {
  const uint32_t p = s->block_peak;
  if (p * 200 > 32768 && s->levels_initialized == 0) {
    s->upper_level = static_cast<int32_t>(p);
    s->lower_level = static_cast<int32_t>(p);
    s->upper_variance = p * p;
    s->lower_variance = p * p;
    s->levels_initialized = 1;
  }
  if (p != 0) {
    const int32_t d_upper = static_cast<int16_t>(p - static_cast<uint32_t>(s->upper_level));
    const int32_t d_lower = static_cast<int16_t>(p - static_cast<uint32_t>(s->lower_level));
    const uint32_t sq_upper = static_cast<uint32_t>(d_upper * d_upper);
    const uint32_t sq_lower = static_cast<uint32_t>(d_lower * d_lower);
    const int32_t peak = static_cast<int32_t>(p);
    if (peak > s->upper_level) {
      update_tracker(&s->upper_level, &s->upper_variance, sq_upper, p, 1);
    } else if (peak < s->lower_level) {
      update_tracker(&s->lower_level, &s->lower_variance, sq_lower, p, 1);
    } else {
      const uint32_t ra = s->upper_variance != 0 ? sq_upper / s->upper_variance : 0;
      const uint32_t rb = s->lower_variance != 0 ? sq_lower / s->lower_variance : 0;
      if (ra < rb) {
        update_tracker(&s->upper_level, &s->upper_variance, sq_upper, p, 3);
      } else {
        update_tracker(&s->lower_level, &s->lower_variance, sq_lower, p, 3);
      }
    }
    // Keep both variances from collapsing.
    const uint32_t e = s->upper_variance / 2 + s->lower_variance / 2;
    const uint32_t inflate = (e >> 5) > 1 ? (e >> 5) : 1;
    if (s->upper_variance < (1u << 28)) s->upper_variance += inflate;
    if (s->lower_variance < (1u << 28)) s->lower_variance += inflate;

    const int64_t su = frontend_sqrt32(s->upper_variance);
    const int64_t sl = frontend_sqrt32(s->lower_variance);
    const int64_t upper = s->upper_level;
    const int64_t lower = s->lower_level;
    int64_t target;
    if (upper - su < lower + sl) {
      // Speech and noise overlap: assume max_snr between them.
      const int64_t top = upper + su < lower + sl ? upper + su : lower + sl;
      const int64_t divisor = top * agc->max_snr;
      const int64_t t = divisor != 0 ? kFullScale / divisor : 0;
      target = t < agc->max_noise_gain ? t : agc->max_noise_gain;
    } else {
      const int64_t top = upper + su;
      const int64_t t = top != 0 ? 4 * (kFullScale / top) / 5 : 0;
      target = t < agc->max_signal_gain ? t : agc->max_signal_gain;
    }
    if (target < 512) {
      target = 512;
    } else if (target * p > kFullScale) {
      target = kFullScale / p;
    }
    s->target_gain = static_cast<uint32_t>(target);
    s->clip_flag = int64_t{s->gain} * p > kFullScale ? 1 : 0;
  }
  s->block_count = 0;
  s->block_peak = 0;
}

// Delayed samples times the gain, saturated: y > 2^24 - 1 gives 32767,
// y < -2^24 gives -32768, else y >> 9.
void apply_gain(int16_t* work, int32_t n, int32_t gain) {
  if (gain >= 0 && gain <= 65535) {
    // |gain * d| <= 65535 * 32768 < 2^31: the product fits in 32 bits.
    for (int32_t k = 0; k < n; ++k) {
      int32_t y = gain * work[k];
      y = y > 16777215 ? 16777215 : (y < -16777216 ? -16777216 : y);
      work[k] = static_cast<int16_t>(y >> 9);
    }
    return;
  }
  for (int32_t k = 0; k < n; ++k) {
    const int64_t y = int64_t{gain} * work[k];
    work[k] = y > 16777215 ? 32767 : (y < -16777216 ? -32768 : static_cast<int16_t>(y >> 9));
  }
}

// The clip guard for incoming samples of magnitude up to `peak` at the
// current gain. Its limit 4 (2^24 / |x|) / 5 falls as |x| grows, so over a
// run of samples it acts as it would for the largest one alone.
void clip_guard(AgcState* s, uint32_t peak) {
  if (int64_t{s->gain} * peak > kFullScale) {
    const uint32_t limit = static_cast<uint32_t>(4 * (kFullScale / peak) / 5);
    if (limit < s->target_gain) s->target_gain = limit;
    s->clip_flag = 1;
  }
}

// The per-sample rules over one chunk, x the incoming samples and work the
// delayed ones, which receive the gain. Between two gain-update samples the
// gain is constant and no block closes, so each run of ordinary samples is
// handled at once: its peak feeds the block peak and the clip guard, and its
// delayed samples get the run's gain.
void agc_chunk(const int16_t* x, int16_t* work, int32_t m, const AgcData* agc, AgcState* s) {
  const int32_t ramp = static_cast<int32_t>(agc->ramp_step);
  const int64_t block = agc->block_length;
  int32_t k = 0;
  while (k < m) {
    // Ordinary samples before the next gain-update sample.
    const int32_t ordinary = ramp - s->ramp_count - 1;
    const int32_t run = ordinary < m - k ? ordinary : m - k;
    if (run > 0) {
      uint32_t peak = 0;
      for (int32_t j = k; j < k + run; ++j) {
        const int32_t v = x[j];
        const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
        peak = magnitude > peak ? magnitude : peak;
      }
      s->block_count += run;
      s->ramp_count += run;
      if (peak > s->block_peak) s->block_peak = static_cast<uint16_t>(peak);
      clip_guard(s, peak);
      apply_gain(work + k, run, s->gain);
      k += run;
      if (k == m) break;
    }
    // The gain-update sample.
    const int32_t v = x[k];
    const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
    ++s->block_count;
    if (magnitude > s->block_peak) s->block_peak = static_cast<uint16_t>(magnitude);
    ++s->ramp_count;
    if (s->block_count == block) close_block(agc, s);
    clip_guard(s, magnitude);
    s->ramp_count = 0;
    const int64_t speed = s->clip_flag != 0 ? 5 : 1;
    const int64_t step = speed * ramp * (int64_t{s->target_gain} - s->gain);
    s->gain += static_cast<int32_t>(block != 0 ? step / block : 0);
    apply_gain(work + k, 1, s->gain);
    ++k;
  }
}

}  // namespace

void agc_process(const int16_t* samples, int32_t n, const AgcData* agc, AgcState* state,
                 SampleRing* input_ring) {
  if (agc->enabled == 0) {
    sample_ring_write(input_ring, samples, static_cast<uint64_t>(n));
    return;
  }
  SampleRing* delay = &state->delay_ring;
  const uint32_t chunk = state->chunk_length;
  if (sample_ring_held(delay) == 0) {
    // Prime the delay line with buffer_length zeros: the output lags by that much.
    delay->write_index = sample_ring_advance(delay, delay->write_index, chunk);
    delay->empty = chunk == 0 ? 1 : 0;
  }
  if (chunk == 0) return;  // refused at build time; nothing could pass
  int32_t done = 0;
  while (done < n) {
    const int32_t remaining = n - done;
    const int32_t m = remaining < static_cast<int32_t>(chunk) ? remaining : static_cast<int32_t>(chunk);
    sample_ring_read(delay, state->work, static_cast<uint64_t>(m));
    sample_ring_write(delay, samples + done, static_cast<uint64_t>(m));
    agc_chunk(samples + done, state->work, m, agc, state);
    sample_ring_write(input_ring, state->work, static_cast<uint64_t>(m));
    done += m;
  }
}

}  // namespace sonmira
