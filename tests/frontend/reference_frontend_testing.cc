/*
 * Computes feature frames from 16-bit audio by direct formulas, as a yardstick for a frontend that
 * must give the same integers. The constructor turns a config into fixed-point window, filterbank,
 * noise, gain and PCAN parameters. feed() passes each sample through the optional gain control
 * into a pending queue and calls frame() whenever a full window is waiting; frame() windows,
 * transforms, sums bands, takes roots and applies noise reduction, PCAN and the logarithm in that
 * order. Delay line, gain, level trackers and noise estimates carry over between calls, so one
 * object stands for one continuous stream, and rounding has to be kept step by step.
 */
#include "frontend/reference_frontend_testing.h"

#include <bit>
#include <cmath>
#include <cstdlib>

namespace sonmira::testing {

// Integer square root rounded to nearest. The floating-point estimate may be off by a little, so
// it is first corrected to the exact floor in both directions.
uint64_t reference_rounded_sqrt(uint64_t x, uint64_t max) {
  // 128 bits are needed because (r + 1) squared reaches 2^64 when r is 4294967295.
  unsigned __int128 r = static_cast<uint64_t>(sqrtl(static_cast<long double>(x)));
  while (r * r > x) --r;
  while ((r + 1) * (r + 1) <= x) ++r;
  // The root is nearer to r + 1 once the remainder exceeds r: 6 gives 2 (remainder 2), 7 gives 3
  // (remainder 3). The limit only stops this step up, so 4294967295 with max 65535 stays at 65535
  // instead of becoming 65536.
  if (x - r * r > r && r < max) ++r;
  return static_cast<uint64_t>(r);
}

// Natural logarithm of x times scale, rounded, by way of log2 with 16 fraction bits. x must not be
// 0, since n would be -1 and the shift invalid; frame() passes only values of 2 and up.
uint32_t reference_log(uint32_t x, uint32_t scale) {
  // entry i = 65536 (log2(1 + i / 128) - i / 128), rounded
  static const std::vector<int32_t> table = [] {
    // 129 entries, so that seg + 1 is still inside the table for the last segment, 127.
    std::vector<int32_t> t(129);
    for (int i = 0; i <= 128; ++i) {
      t[i] = static_cast<int32_t>(std::lround(65536.0 * (std::log2(1.0 + i / 128.0) - i / 128.0)));
    }
    return t;
  }();
  // x is split into its top bit n and the rest, scaled to 16 bits. For x = 3: n = 1, frac = 32768,
  // segment 64 with correction 5568, so log2x = 65536 + 32768 + 5568 = 103872, which is 1.585 *
  // 65536.
  const int n = 31 - std::countl_zero(x);
  uint32_t frac = x - (1u << n);
  frac = n < 16 ? frac << (16 - n) : frac >> (n - 16);
  const uint32_t seg = frac >> 9;
  const int32_t c0 = table[seg], c1 = table[seg + 1];
  const int32_t log2x = static_cast<int32_t>((static_cast<uint32_t>(n) << 16) + frac) + c0 +
                        (((c1 - c0) * static_cast<int32_t>(frac & 511)) >> 16);
  // 45426 is ln 2 times 65536, rounded. The product needs 64 bits because log2x can reach about
  // 2^21.
  const uint32_t loge = static_cast<uint32_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(log2x)) * 45426 + 32768) >> 16);
  return (loge * scale + 32768) >> 16;
}

// Tabulates g as one quadratic per octave, starting at 2, with 0 and 1 stored directly. Each
// octave takes four slots, the fourth left at zero; the last octave needs only three, which gives
// 2 + 31 * 4 - 1 = 125 entries.
std::vector<int16_t> reference_wide_dynamic_table(uint32_t (*g)(uint32_t, const void*),
                                                  const void* context) {
  std::vector<int16_t> table(125, 0);
  table[0] = static_cast<int16_t>(g(0, context));
  table[1] = static_cast<int16_t>(g(1, context));
  for (int i = 0; i <= 30; ++i) {
    const uint32_t x0 = 1u << (i + 1);
    const int32_t y0 = static_cast<int32_t>(g(x0, context));
    const int32_t y1 = static_cast<int32_t>(g(x0 + x0 / 2, context));
    // The end of the last octave would be 2^32, which does not fit, so the largest 32-bit value
    // stands in for it.
    const int32_t y2 = static_cast<int32_t>(g(i == 30 ? 0xffffffffu : 2 * x0, context));
    // The parabola y0 + a1 t + a2 t^2 passes through the samples at t = 0, 1/2 and 1. With 100, 80
    // and 70: a1 = -50, a2 = 20, and t = 1/2 gives 100 - 25 + 5 = 80.
    const int32_t a1 = 4 * y1 - 3 * y0 - y2;
    const int32_t a2 = y2 - y0 - a1;
    table[4 * i + 2] = static_cast<int16_t>(y0);
    table[4 * i + 3] = static_cast<int16_t>(a1);
    table[4 * i + 4] = static_cast<int16_t>(a2);
  }
  return table;
}

int16_t reference_wide_dynamic_lookup(uint32_t x, const std::vector<int16_t>& table) {
  // Index 2 already holds g(2), the constant term of the first octave, so no interpolation is
  // needed up to here.
  if (x <= 2) return table[x];
  // n is the bit length of x, and base finds the octave's constant term. For x = 3: n = 2, base =
  // 2, frac = 512, halfway through the octave from 2 to 4.
  const int n = 32 - std::countl_zero(x);
  const int base = 4 * n - 6;
  const int32_t frac = static_cast<int32_t>((n < 11 ? x << (11 - n) : x >> (n - 11)) & 1023);
  // Horner's scheme with 5 extra bits: the shift by 15 removes those and the 10 bits of frac, and
  // 16384 rounds to nearest.
  const int32_t r = ((frac * table[base + 2]) >> 5) + table[base + 1] * 32;
  return static_cast<int16_t>(table[base] + ((r * frac + 16384) >> 15));
}

namespace {

// Parameters handed to pcan_gain through the untyped context pointer; they are needed only while
// the table is being built.
struct PcanGain {
  float offset, strength;
  int32_t input_bits, gain_bits;
};

// Gain (x / 2^input_bits + offset)^-strength in units of 2^-gain_bits, rounded. With x = 0, offset
// 4, strength 0.5 and 10 gain bits it is 0.5 * 1024 = 512. The cap at 32767 keeps it within the
// table's 16-bit entries.
uint32_t pcan_gain(uint32_t x, const void* context) {
  const PcanGain& p = *static_cast<const PcanGain*>(context);
  const float e = std::pow(static_cast<float>(x) / static_cast<float>(1u << (p.input_bits & 31)) +
                               p.offset,
                           -p.strength) *
                  static_cast<float>(1u << (p.gain_bits & 31));
  return e > 32767 ? 32767u : static_cast<uint32_t>(static_cast<int32_t>(e + 0.5f));
}

// Single precision on purpose of matching: a different rounding here could move a bin into another
// band or change its weight.
float mel(float hz) { return 1127.0f * std::log1p(hz / 700.0f); }

}  // namespace

ReferenceFrontend::ReferenceFrontend(const FrontendConfig& config, uint32_t sample_rate)
    : arena_(arena_init_heap()) {
  // Framing: milliseconds to samples, rounded in single precision.
  window_size_ = static_cast<int32_t>(
      static_cast<float>(config.frame_size_ms * sample_rate) * 0.001f + 0.5f);
  frame_step_ = static_cast<int32_t>(
      static_cast<float>(config.frame_step_ms * sample_rate) * 0.001f + 0.5f);
  // The next power of two holds the window, 400 samples giving 512; frame() leaves the rest zero.
  // The correction is log2 of that size minus 6, here 3, and serves the PCAN and log stages.
  fft_size_ = static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(window_size_)));
  correction_bits_ = std::countr_zero(static_cast<uint32_t>(fft_size_)) - 6;
  window_.resize(static_cast<size_t>(window_size_));
  // A Hann window with 4096 as one, sampled at half-sample offsets so that it is symmetric and
  // does not start at exactly zero before rounding.
  const float a = 6.2831855f / static_cast<float>(window_size_);
  for (int32_t i = 0; i < window_size_; ++i) {
    window_[i] = static_cast<int16_t>(std::floor(
        (0.5f - 0.5f * std::cos(a * (static_cast<float>(i) + 0.5f))) * 4096.0f + 0.5f));
  }
  preemphasis_ = static_cast<int16_t>(std::floor(config.window_preemp * 4096.0f + 0.5f));
  one_minus_preemphasis_ =
      static_cast<int16_t>(std::floor((1.0f - config.window_preemp) * 4096.0f + 0.5f));
  auto_scale_ = config.auto_scale_fft_input != 0;

  // Filterbank: bands between mel-spaced centres; band k's bins weigh
  // (centre[k] - mel) / (centre[k] - centre[k - 1]) toward channel k - 1 and
  // the rest toward channel k.
  const FilterbankConfig& fb = config.filterbank_config;
  const int32_t channels = fb.channels;
  const int32_t spectrum_size = fft_size_ / 2 + 1;
  const float mel_low = mel(fb.lower_band_limit);
  const float spacing = (mel(fb.upper_band_limit) - mel_low) / static_cast<float>(channels + 1);
  const float hz_per_bin =
      (static_cast<float>(sample_rate) * 0.5f) / static_cast<float>(spectrum_size - 1);
  // Rounds the lower limit to the nearest bin and skips one more: 125 Hz at 31.25 Hz per bin gives
  // 5.5, so bin 5. Bin 0 is thereby left out for limits that are not negative.
  int32_t bin = static_cast<int32_t>(fb.lower_band_limit / hz_per_bin + 1.5f);
  float previous = mel_low;
  // One band more than there are channels, since a channel is made from two neighbouring bands.
  // bin is not reset between bands, so no bin is used by two of them, and a narrow band may hold
  // none.
  for (int32_t k = 0; k <= channels; ++k) {
    const float centre = mel_low + spacing * static_cast<float>(k + 1);
    Band band{bin, {}, {}};
    while (mel(hz_per_bin * static_cast<float>(bin)) <= centre) {
      const float w = (centre - mel(hz_per_bin * static_cast<float>(bin))) / (centre - previous);
      // Both shares are truncated on their own, so they may add up to 4095: w = 0.3 gives 1228 and
      // 2867.
      band.weights.push_back(static_cast<int32_t>(w * 4096.0f));
      band.unweights.push_back(static_cast<int32_t>((1.0f - w) * 4096.0f));
      ++bin;
    }
    bands_.push_back(band);
    previous = centre;
  }
  output_scale_ = fb.output_scale;

  // Noise reduction, Q14.
  const SpectralSubtractionConfig& nr = config.spectral_subtraction_config;
  const PcanAutoGainControlConfig& pcan = config.pcan_auto_gain_control_config;
  // PCAN needs the noise estimate, so this stage is skipped only when nothing is to be subtracted
  // and PCAN is off too.
  noise_reduction_ = !(nr.min_signal_remaining == 1.0f && pcan.mode == 0);
  smoothing_bits_ = nr.smoothing_bits;
  even_smoothing_ = static_cast<uint32_t>(nr.smoothing * 16384);
  // Rounding up here while the smoothing is truncated keeps the pair's sum at 16384, for instance
  // 409 + 15975 for 0.025.
  one_minus_even_ = static_cast<uint32_t>(std::ceil((1 - nr.smoothing) * 16384.0f));
  // Odd channels fall back to the even channels' smoothing when the alternate value is not
  // positive.
  const float odd = nr.alternate_smoothing > 0 && nr.alternate_smoothing != nr.smoothing
                        ? nr.alternate_smoothing
                        : nr.smoothing;
  odd_smoothing_ = static_cast<uint32_t>(odd * 16384);
  one_minus_odd_ = static_cast<uint32_t>(std::ceil((1 - odd) * 16384.0f));
  min_remaining_ = static_cast<uint32_t>(nr.min_signal_remaining * 16384);
  clamping_ = nr.clamping != 0;

  // Gain control: tenths of a second, Q9 gains, look-ahead a whole number of
  // ramp steps.
  const AutoGainControlConfig& agc = config.auto_gain_control_config;
  agc_ = agc.enabled != 0;
  block_length_ = sample_rate / 10;
  max_signal_gain_ = static_cast<uint32_t>(agc.max_signal_gain * 512);
  max_noise_gain_ = static_cast<uint32_t>(agc.max_noise_gain * 512);
  max_snr_ = agc.max_snr;
  buffer_length_ = sample_rate * static_cast<uint32_t>(static_cast<int32_t>(agc.buffer_ms)) / 1000;
  ramp_step_ = sample_rate * static_cast<uint32_t>(agc.ramp_step_ms) / 1000;
  // Rounds the delay up to whole ramp steps, 1000 samples at a step of 160 becoming 1120. Testing
  // agc_ first avoids a division by a zero step when gain control is off.
  if (agc_ && buffer_length_ % ramp_step_ != 0) {
    buffer_length_ += ramp_step_ - buffer_length_ % ramp_step_;
  }

  // PCAN.
  pcan_mode_ = pcan.mode;
  strength_ = pcan.strength;
  offset_ = pcan.offset;
  if (pcan_mode_ == 2) {
    // With 21 gain bits and 3 correction bits the shift is 6. The table's input bits likewise drop
    // the correction, because the noise values it is indexed with still carry the transform's
    // scale.
    snr_shift_ = pcan.gain_bits - correction_bits_ - 12;
    const PcanGain gain{pcan.offset, pcan.strength,
                        static_cast<int32_t>(smoothing_bits_) - correction_bits_, pcan.gain_bits};
    pcan_table_ = reference_wide_dynamic_table(pcan_gain, &gain);
  }
  apply_log_ = config.apply_log_to_filterbank_output != 0;

  // The KISS FFT run directly (fft_run_library), never the fast transform.
  fft_ = fft_state_build(fft_data_build(fft_size_, nullptr, &arena_), nullptr, &arena_);
  // The delay line starts full of zeros, so gain_control() can take its front element from the
  // first sample on, and the output begins with that much silence.
  if (agc_) delay_.assign(buffer_length_, 0);
  noise_.assign(channels, 0);
}

ReferenceFrontend::~ReferenceFrontend() { arena_free_all(&arena_); }

// Digests the peak of a finished block: updates an upper and a lower level tracker, each with a
// variance, and derives the gain to aim for.
void ReferenceFrontend::close_block() {
  const int64_t p = peak_;
  // Both trackers start from the first peak of 164 or more (164 * 200 = 32800).
  if (p * 200 > 32768 && !initialized_) {
    upper_ = lower_ = p;
    upper_var_ = lower_var_ = static_cast<uint32_t>(p * p);
    initialized_ = true;
  }
  // A block of pure zeros leaves levels, variances and target as they were; only the counters
  // below are reset.
  if (p != 0) {
    const int64_t du = static_cast<int16_t>(p - upper_);
    const int64_t dl = static_cast<int16_t>(p - lower_);
    int which = 0;  // 1 upper, 2 lower
    int weight = 1;
    if (p > upper_) {
      which = 1;
    } else if (p < lower_) {
      which = 2;
    } else {
      // A peak between the two levels goes to the tracker it is closer to relative to its
      // variance, ties going to the lower one. A zero variance counts as distance 0, which also
      // avoids dividing by it.
      const uint64_t ra = upper_var_ ? static_cast<uint64_t>(du * du) / upper_var_ : 0;
      const uint64_t rb = lower_var_ ? static_cast<uint64_t>(dl * dl) / lower_var_ : 0;
      which = ra < rb ? 1 : 2;
      weight = 3;
    }
    int64_t& level = which == 1 ? upper_ : lower_;
    uint32_t& var = which == 1 ? upper_var_ : lower_var_;
    const uint64_t dist = static_cast<uint64_t>(which == 1 ? du * du : dl * dl);
    // Two thirds of the old variance plus a third of the squared distance, measured before the
    // level moves.
    var = static_cast<uint32_t>(2 * (var / 3) + dist / 3);
    // Weight 1 moves the level halfway (256 / 512), weight 3 about a sixth (85 / 512): from 1000
    // toward an in-between peak of 1600 it goes to 1099.
    const int64_t c = 256 / weight;
    level = (p * c + (512 - c) * level) / 512;
    // Both variances then grow by 1/32 of their mean, at least 1, and stop growing from 2^28 on.
    const uint32_t e = upper_var_ / 2 + lower_var_ / 2;
    const uint32_t inc = std::max<uint32_t>(1, e / 32);
    if (upper_var_ < (1u << 28)) upper_var_ += inc;
    if (lower_var_ < (1u << 28)) lower_var_ += inc;
    const int64_t su = static_cast<int64_t>(reference_rounded_sqrt(upper_var_, 65535));
    const int64_t sl = static_cast<int64_t>(reference_rounded_sqrt(lower_var_, 65535));
    int64_t target;
    // If the levels, widened by their spreads, overlap, speech and noise cannot be told apart and
    // the noise gain limit applies. 16777216 is 32768 * 512, full scale in gain units.
    if (upper_ - su < lower_ + sl) {
      const int64_t div = std::min(upper_ + su, lower_ + sl) * max_snr_;
      target = std::min<int64_t>(div ? 16777216 / div : 0, max_noise_gain_);
    } else {
      // Aims the upper level at four fifths of full scale: a level plus spread of 8192 gives 4 *
      // 2048 / 5 = 1638, a gain of about 3.2.
      target = std::min<int64_t>(4 * (16777216 / (upper_ + su)) / 5, max_signal_gain_);
    }
    // 512 is a gain of one, so the target does not go below it; otherwise it is lowered until this
    // block's peak just fits.
    if (target < 512) target = 512;
    else if (target * p > 16777216) target = 16777216 / p;
    target_gain_ = static_cast<uint32_t>(target);
    clip_ = int64_t{gain_} * p > 16777216;
  }
  block_count_ = 0;
  peak_ = 0;
}

// Steers the gain by the incoming sample but applies it to the one leaving the delay line, so the
// gain can start to fall before a loud sample comes out.
int16_t ReferenceFrontend::gain_control(int16_t x) {
  const int16_t d = delay_.front();
  delay_.pop_front();
  delay_.push_back(x);
  const uint32_t mag = static_cast<uint32_t>(std::abs(static_cast<int32_t>(x)));
  ++block_count_;
  peak_ = std::max(peak_, mag);
  ++ramp_count_;
  const bool update = ramp_count_ == ramp_step_;
  // Blocks are closed on ramp steps only, so the block length has to be a multiple of the step or
  // this equality is not met.
  if (update && block_count_ == block_length_) close_block();
  if (int64_t{gain_} * mag > 16777216) {
    // A sample that would overflow lowers the target at once, without waiting for the block to
    // end. At a gain of 1536 and magnitude 16384 it becomes 4 * 1024 / 5 = 819.
    target_gain_ = std::min<uint32_t>(target_gain_, 4 * (16777216 / mag) / 5);
    clip_ = true;
  }
  if (update) {
    ramp_count_ = 0;
    // Each step covers ramp_step_ / block_length_ of the remaining distance, a tenth for 160 of
    // 1600, and five times as much while clipping.
    const int64_t k = clip_ ? 5 : 1;
    gain_ += static_cast<int32_t>(k * ramp_step_ * (int64_t{target_gain_} - gain_) /
                                  static_cast<int64_t>(block_length_));
    largest_gain_ = std::max(largest_gain_, gain_);
  }
  const int64_t y = int64_t{gain_} * d;
  // Saturates before the division, and floor rounds negative results down, so -1 / 512 becomes -1.
  if (y > 16777215) return 32767;
  if (y < -16777216) return -32768;
  return static_cast<int16_t>(std::floor(static_cast<double>(y) / 512.0));
}

std::vector<std::vector<int16_t>> ReferenceFrontend::feed(const std::vector<int16_t>& samples) {
  std::vector<std::vector<int16_t>> frames;
  // frame() reads a window but erases a step, so the queue must hold the larger of the two. What
  // is left over waits for the next call, which makes block sizes irrelevant.
  const size_t need = static_cast<size_t>(std::max(window_size_, frame_step_));
  for (int16_t x : samples) {
    pending_.push_back(agc_ ? gain_control(x) : x);
    if (pending_.size() >= need) frames.push_back(frame());
  }
  return frames;
}

std::vector<int16_t> ReferenceFrontend::frame() {
  const int32_t n = window_size_;
  const int32_t channels = static_cast<int32_t>(bands_.size()) - 1;
  std::vector<int32_t> y(fft_size_, 0);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = pending_[i];
    // The first sample of a window is scaled by one minus the coefficient instead of using an
    // earlier sample, so a frame depends on its own window alone.
    if (preemphasis_ != 0) {
      // C++ division truncates toward zero, as the formulas ask.
      const int32_t e = i == 0 ? (x * one_minus_preemphasis_) / 4096
                               : (x * 4096 - preemphasis_ * pending_[i - 1]) / 4096;
      y[i] = static_cast<int16_t>(window_[i] * e / 4096);
    } else {
      // This path rounds down while the other truncates toward zero: -0.5 becomes -1 here and 0
      // there.
      y[i] = static_cast<int16_t>(std::floor(x * window_[i] / 4096.0));
    }
  }
  // Only one step is dropped; the remaining samples overlap into the next frame.
  pending_.erase(pending_.begin(), pending_.begin() + frame_step_);
  int shift = 0;
  if (auto_scale_) {
    int32_t peak = 0;
    for (int32_t v : y) peak = std::max(peak, std::abs(v));
    // Silence needs its own case, as shifting a zero peak would loop forever. Otherwise the peak
    // is raised to at least 16384: 300 gets shift 6, giving 19200.
    if (peak == 0) {
      shift = 15;
    } else {
      while ((peak << shift) < 16384) ++shift;
    }
    for (int32_t& v : y) v = static_cast<int16_t>(v * (1 << shift));
  }
  for (int32_t i = 0; i < fft_size_; ++i) fft_->input[i] = static_cast<int16_t>(y[i]);
  fft_run_library(fft_);
  std::vector<uint64_t> energy(fft_size_ / 2 + 1, 0);
  for (int32_t k = 0; k <= fft_size_ / 2; ++k) {
    const int64_t re = fft_->output[k].real, im = fft_->output[k].imag;
    energy[k] = static_cast<uint64_t>(re * re + im * im);
  }
  // Channel i: band i's rising half and band i + 1's falling half.
  auto band_sum = [&](const Band& band, bool rising) {
    uint64_t sum = 0;
    const std::vector<int32_t>& w = rising ? band.unweights : band.weights;
    for (size_t j = 0; j < w.size(); ++j) {
      sum += static_cast<uint64_t>(w[j]) * energy[band.first_bin + j];
    }
    return sum;
  };
  std::vector<uint32_t> signal(channels);
  for (int32_t i = 0; i < channels; ++i) {
    const uint64_t e = band_sum(bands_[i], true) + band_sum(bands_[i + 1], false);
    // The input shift scaled the energy by its square, so the root is scaled by the shift itself,
    // which is undone here. The band weights' factor of 4096 remains as 64. Sums below 2^32 keep
    // the rounded root within 16 bits.
    signal[i] = static_cast<uint32_t>(
        reference_rounded_sqrt(e, e < (1ull << 32) ? 65535 : 4294967295u) >> shift);
  }
  if (noise_reduction_) {
    const uint32_t bits = smoothing_bits_;
    for (int32_t i = 0; i < channels; ++i) {
      const uint64_t s = i % 2 ? odd_smoothing_ : even_smoothing_;
      const uint64_t t = i % 2 ? one_minus_odd_ : one_minus_even_;
      const uint64_t up = static_cast<uint32_t>(uint64_t{signal[i]} << bits);
      // A running average of the signal, carrying smoothing_bits extra fraction bits, stored per
      // channel for the next frame and for PCAN below.
      uint64_t e = static_cast<uint32_t>((up * s + noise_[i] * t) / 16384);
      noise_[i] = static_cast<uint32_t>(e);
      // With clamping the estimate cannot exceed the current signal, and the stored value is
      // lowered too.
      if (clamping_ && e > up) e = noise_[i] = static_cast<uint32_t>(up);
      const uint64_t sub = e > up ? 0 : (up - e) >> bits;
      const uint64_t rest = uint64_t{signal[i]} * min_remaining_ / 16384;
      // A minimum share survives the subtraction: with 819 / 16384, a signal of 1000 keeps at
      // least 49.
      signal[i] = static_cast<uint32_t>(std::max(sub, rest));
    }
  }
  if (pcan_mode_ == 1) {
    for (int32_t i = 0; i < channels; ++i) {
      const float a =
          static_cast<float>(signal[i]) * std::exp2f(static_cast<float>(correction_bits_));
      const float nn =
          static_cast<float>(noise_[i]) *
          std::exp2f(static_cast<float>(correction_bits_ - static_cast<int32_t>(smoothing_bits_)));
      const float g = std::pow(offset_ + nn, -strength_);
      const float ag = a * g;
      // The curve is close to quadratic for small products and close to linear for large ones;
      // subtracting the root of 2 makes it start at zero.
      const float f = ag * ag + 2.0f;
      const float r = static_cast<float>(std::sqrt(static_cast<double>(f)) -
                                         static_cast<double>(std::sqrt(2.0f)));
      const float v = std::max(r, 0.0f) * static_cast<float>(output_scale_) + 0.5f;
      // Converting a float beyond the 32-bit range is undefined, so it is capped first.
      signal[i] = v >= 4294967296.0f ? 4294967295u : static_cast<uint32_t>(v);
    }
  } else if (pcan_mode_ == 2) {
    for (int32_t i = 0; i < channels; ++i) {
      const uint64_t gain =
          static_cast<uint16_t>(reference_wide_dynamic_lookup(noise_[i], pcan_table_));
      const uint32_t snr = static_cast<uint32_t>((signal[i] * gain) >> snr_shift_);
      // Quadratic below 8192 and linear above; the pieces meet there, 8192 * 8192 / 1048576 = 64
      // and 8192 / 64 - 64 = 64, with equal slope.
      signal[i] = snr < 8192 ? static_cast<uint32_t>(uint64_t{snr} * snr / 1048576) : snr / 64 - 64;
    }
  }
  std::vector<int16_t> features(channels);
  for (int32_t i = 0; i < channels; ++i) {
    if (apply_log_) {
      const uint32_t v = static_cast<uint32_t>(uint64_t{signal[i]} << correction_bits_);
      // 0 and 1 skip the logarithm, which is undefined for 0 and zero for 1; larger results are
      // capped to fit the 16-bit feature.
      features[i] = v < 2 ? 0
                          : static_cast<int16_t>(std::min<uint32_t>(
                                reference_log(v, static_cast<uint32_t>(output_scale_)), 32767));
    } else {
      features[i] = static_cast<int16_t>(std::min<uint32_t>(signal[i], 32767));
    }
  }
  return features;
}

}  // namespace sonmira::testing
