#include "frontend/reference_frontend_testing.h"

#include <cmath>
#include <cstdlib>

#include "sonmira/math/frontend_math.h"
#include "sonmira/math/wide_dynamic_function.h"

namespace sonmira::testing {

uint64_t reference_rounded_sqrt(uint64_t x, uint64_t max) {
  unsigned __int128 r = static_cast<uint64_t>(sqrtl(static_cast<long double>(x)));
  while (r * r > x) --r;
  while ((r + 1) * (r + 1) <= x) ++r;
  if (x - r * r > r && r < max) ++r;
  return static_cast<uint64_t>(r);
}

ReferenceFrontend::ReferenceFrontend(const FrontendData* data)
    : data_(data), arena_(arena_init_heap()) {
  fft_ = fft_state_build(&data->fft, nullptr, &arena_);
  if (data->agc.enabled) delay_.assign(data->agc.buffer_length, 0);
  noise_.assign(data->filterbank.num_channels, 0);
}

ReferenceFrontend::~ReferenceFrontend() { arena_free_all(&arena_); }

void ReferenceFrontend::close_block() {
  const AgcData& a = data_->agc;
  const int64_t p = peak_;
  if (p * 200 > 32768 && !initialized_) {
    upper_ = lower_ = p;
    upper_var_ = lower_var_ = static_cast<uint32_t>(p * p);
    initialized_ = true;
  }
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
      const uint64_t ra = upper_var_ ? static_cast<uint64_t>(du * du) / upper_var_ : 0;
      const uint64_t rb = lower_var_ ? static_cast<uint64_t>(dl * dl) / lower_var_ : 0;
      which = ra < rb ? 1 : 2;
      weight = 3;
    }
    int64_t& level = which == 1 ? upper_ : lower_;
    uint32_t& var = which == 1 ? upper_var_ : lower_var_;
    const uint64_t dist = static_cast<uint64_t>(which == 1 ? du * du : dl * dl);
    var = static_cast<uint32_t>(2 * (var / 3) + dist / 3);
    const int64_t c = 256 / weight;
    level = (p * c + (512 - c) * level) / 512;
    const uint32_t e = upper_var_ / 2 + lower_var_ / 2;
    const uint32_t inc = std::max<uint32_t>(1, e / 32);
    if (upper_var_ < (1u << 28)) upper_var_ += inc;
    if (lower_var_ < (1u << 28)) lower_var_ += inc;
    const int64_t su = static_cast<int64_t>(reference_rounded_sqrt(upper_var_, 65535));
    const int64_t sl = static_cast<int64_t>(reference_rounded_sqrt(lower_var_, 65535));
    int64_t target;
    if (upper_ - su < lower_ + sl) {
      const int64_t div = std::min(upper_ + su, lower_ + sl) * a.max_snr;
      target = std::min<int64_t>(div ? 16777216 / div : 0, a.max_noise_gain);
    } else {
      target = std::min<int64_t>(4 * (16777216 / (upper_ + su)) / 5, a.max_signal_gain);
    }
    if (target < 512) target = 512;
    else if (target * p > 16777216) target = 16777216 / p;
    target_gain_ = static_cast<uint32_t>(target);
    clip_ = int64_t{gain_} * p > 16777216;
  }
  block_count_ = 0;
  peak_ = 0;
}

int16_t ReferenceFrontend::gain_control(int16_t x) {
  const int16_t d = delay_.front();
  delay_.pop_front();
  delay_.push_back(x);
  const AgcData& a = data_->agc;
  const uint32_t mag = static_cast<uint32_t>(std::abs(static_cast<int32_t>(x)));
  ++block_count_;
  peak_ = std::max(peak_, mag);
  ++ramp_count_;
  const bool update = ramp_count_ == a.ramp_step;
  if (update && block_count_ == a.block_length) close_block();
  if (int64_t{gain_} * mag > 16777216) {
    target_gain_ = std::min<uint32_t>(target_gain_, 4 * (16777216 / mag) / 5);
    clip_ = true;
  }
  if (update) {
    ramp_count_ = 0;
    const int64_t k = clip_ ? 5 : 1;
    gain_ += static_cast<int32_t>(k * a.ramp_step * (int64_t{target_gain_} - gain_) /
                                  static_cast<int64_t>(a.block_length));
    largest_gain_ = std::max(largest_gain_, gain_);
  }
  const int64_t y = int64_t{gain_} * d;
  if (y > 16777215) return 32767;
  if (y < -16777216) return -32768;
  return static_cast<int16_t>(std::floor(static_cast<double>(y) / 512.0));
}

std::vector<std::vector<int16_t>> ReferenceFrontend::feed(const std::vector<int16_t>& samples) {
  std::vector<std::vector<int16_t>> frames;
  const size_t need = static_cast<size_t>(std::max(data_->window_size, data_->frame_step));
  for (int16_t x : samples) {
    pending_.push_back(data_->agc.enabled ? gain_control(x) : x);
    if (pending_.size() >= need) frames.push_back(frame());
  }
  return frames;
}

std::vector<int16_t> ReferenceFrontend::frame() {
  const FrontendData& d = *data_;
  const int32_t n = d.window_size;
  const int32_t fft_size = d.fft.fft_size;
  const int32_t channels = d.filterbank.num_channels;
  std::vector<int32_t> y(fft_size, 0);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = pending_[i];
    if (d.preemphasis != 0) {
      // C++ division truncates toward zero, as the formulas ask.
      const int32_t e = i == 0 ? (x * d.one_minus_preemphasis) / 4096
                               : (x * 4096 - d.preemphasis * pending_[i - 1]) / 4096;
      y[i] = static_cast<int16_t>(d.window[i] * e / 4096);
    } else {
      y[i] = static_cast<int16_t>(std::floor(x * d.window[i] / 4096.0));
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + d.frame_step);
  int shift = 0;
  if (d.auto_scale_fft_input) {
    int32_t peak = 0;
    for (int32_t v : y) peak = std::max(peak, std::abs(v));
    if (peak == 0) {
      shift = 15;
    } else {
      while ((peak << shift) < 16384) ++shift;
    }
    for (int32_t& v : y) v = static_cast<int16_t>(v * (1 << shift));
  }
  for (int32_t i = 0; i < fft_size; ++i) fft_->input[i] = static_cast<int16_t>(y[i]);
  fft_run(fft_);
  std::vector<uint64_t> energy(fft_size / 2 + 1, 0);
  for (int32_t k = 0; k <= fft_size / 2; ++k) {
    const int64_t re = fft_->output[k].real, im = fft_->output[k].imag;
    energy[k] = static_cast<uint64_t>(re * re + im * im);
  }
  const FilterbankData& fb = d.filterbank;
  // Sum of one half of band k: weights (falling) or unweights (rising). An
  // empty band reads the zero weight of slot 0.
  auto band_sum = [&](int32_t k, const int16_t* table) {
    uint64_t sum = 0;
    for (int32_t j = 0; j < fb.channel_widths[k]; ++j) {
      sum += static_cast<uint64_t>(static_cast<int64_t>(table[fb.channel_weight_starts[k] + j])) *
             energy[fb.channel_frequency_starts[k] + j];
    }
    return sum;
  };
  std::vector<uint32_t> signal(channels);
  for (int32_t i = 0; i < channels; ++i) {
    const uint64_t e = band_sum(i, fb.unweights) + band_sum(i + 1, fb.weights);
    signal[i] = static_cast<uint32_t>(reference_rounded_sqrt(e, e < (1ull << 32) ? 65535 : 4294967295u) >>
                                      shift);
  }
  const NoiseReductionData& nr = d.noise_reduction;
  if (nr.smoothing_bits != kNoiseReductionOff) {
    const uint32_t bits = nr.smoothing_bits;
    for (int32_t i = 0; i < channels; ++i) {
      const uint64_t s = i % 2 ? nr.odd_smoothing : nr.even_smoothing;
      const uint64_t t = i % 2 ? nr.one_minus_odd_smoothing : nr.one_minus_even_smoothing;
      const uint64_t up = static_cast<uint32_t>(uint64_t{signal[i]} << bits);
      uint64_t e = static_cast<uint32_t>((up * s + noise_[i] * t) / 16384);
      noise_[i] = static_cast<uint32_t>(e);
      if (nr.clamping && e > up) e = noise_[i] = static_cast<uint32_t>(up);
      const uint64_t sub = e > up ? 0 : (up - e) >> bits;
      const uint64_t rest = uint64_t{signal[i]} * nr.min_signal_remaining / 16384;
      signal[i] = static_cast<uint32_t>(std::max(sub, rest));
    }
  }
  if (d.pcan.mode == 1) {
    for (int32_t i = 0; i < channels; ++i) {
      const float a = static_cast<float>(signal[i]) * std::exp2f(static_cast<float>(d.input_correction_bits));
      const float nn = static_cast<float>(noise_[i]) *
                       std::exp2f(static_cast<float>(d.input_correction_bits - nr.smoothing_bits));
      const float g = std::pow(d.pcan.offset + nn, -d.pcan.strength);
      const float ag = a * g;
      const float f = ag * ag + 2.0f;
      const float r = static_cast<float>(std::sqrt(static_cast<double>(f)) - static_cast<double>(std::sqrt(2.0f)));
      const float v = std::max(r, 0.0f) * static_cast<float>(d.output_scale) + 0.5f;
      signal[i] = v >= 4294967296.0f ? 4294967295u : static_cast<uint32_t>(v);
    }
  } else if (d.pcan.mode == 2) {
    for (int32_t i = 0; i < channels; ++i) {
      const uint64_t gain = static_cast<uint16_t>(wide_dynamic_lookup(noise_[i], d.pcan.table));
      const uint32_t snr = static_cast<uint32_t>((signal[i] * gain) >> d.pcan.snr_shift);
      signal[i] = snr < 8192 ? static_cast<uint32_t>(uint64_t{snr} * snr / 1048576) : snr / 64 - 64;
    }
  }
  std::vector<int16_t> features(channels);
  for (int32_t i = 0; i < channels; ++i) {
    if (d.apply_log) {
      const uint32_t v = static_cast<uint32_t>(uint64_t{signal[i]} << d.input_correction_bits);
      features[i] = v < 2 ? 0
                          : static_cast<int16_t>(std::min<uint32_t>(
                                frontend_log(v, static_cast<uint32_t>(d.output_scale)), 32767));
    } else {
      features[i] = static_cast<int16_t>(std::min<uint32_t>(signal[i], 32767));
    }
  }
  return features;
}

}  // namespace sonmira::testing
