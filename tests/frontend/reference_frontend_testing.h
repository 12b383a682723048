// A slow, direct model of the frontend's per-sample and per-frame arithmetic,
// written from the formulas without the library's rings, chunking, in-place
// buffers or shared storage, to cross-check them. It builds every table of its
// own from the configuration (window, pre-emphasis, filterbank, noise
// reduction and gain-control constants, the PCAN gain table, the log table),
// does its own square roots, logarithm and table lookup, and runs the KISS FFT
// directly rather than the library's fast forward transform. Only the
// configuration reader and the KISS FFT are shared with the library.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sonmira/frontend/frontend.h"

namespace sonmira::testing {

class ReferenceFrontend {
 public:
  ReferenceFrontend(const FrontendConfig& config, uint32_t sample_rate);
  ~ReferenceFrontend();

  // Feeds samples and returns every frame they complete.
  std::vector<std::vector<int16_t>> feed(const std::vector<int16_t>& samples);

  // Gain-control observables after the last fed sample.
  int32_t gain() const { return gain_; }
  uint32_t target_gain() const { return target_gain_; }
  int32_t largest_gain() const { return largest_gain_; }

 private:
  int16_t gain_control(int16_t x);
  void close_block();
  std::vector<int16_t> frame();

  // The constants of the frontend, worked out from the configuration.
  struct Band {
    int32_t first_bin;
    std::vector<int32_t> weights, unweights;  // Q12, one per bin
  };
  int32_t window_size_ = 0, frame_step_ = 0, fft_size_ = 0, correction_bits_ = 0;
  std::vector<int16_t> window_;
  int32_t preemphasis_ = 0, one_minus_preemphasis_ = 0;
  bool auto_scale_ = false;
  std::vector<Band> bands_;  // channels + 1
  bool noise_reduction_ = false;
  uint32_t smoothing_bits_ = 0, even_smoothing_ = 0, one_minus_even_ = 0;
  uint32_t odd_smoothing_ = 0, one_minus_odd_ = 0, min_remaining_ = 0;
  bool clamping_ = false;
  bool agc_ = false;
  uint32_t block_length_ = 0, buffer_length_ = 0, ramp_step_ = 0;
  uint32_t max_signal_gain_ = 0, max_noise_gain_ = 0, max_snr_ = 0;
  uint32_t pcan_mode_ = 0;
  float strength_ = 0, offset_ = 0;
  int32_t snr_shift_ = 0;
  std::vector<int16_t> pcan_table_;  // 125 entries
  int32_t output_scale_ = 0;
  bool apply_log_ = false;

  StructArena arena_;
  FftState* fft_;
  std::deque<int16_t> delay_;
  std::vector<int16_t> pending_;  // gain-controlled samples not yet hopped over
  std::vector<uint32_t> noise_;
  // Gain control.
  int64_t upper_ = 0, lower_ = 0;
  uint32_t upper_var_ = 1073741, lower_var_ = 1073741;
  uint32_t target_gain_ = 512;
  int32_t gain_ = 512;
  int32_t largest_gain_ = 512;
  bool clip_ = false;
  uint32_t peak_ = 0;
  bool initialized_ = false;
  uint32_t block_count_ = 0, ramp_count_ = 0;
};

// floor(sqrt(x)) rounded up when x - floor^2 exceeds floor, below `max`.
uint64_t reference_rounded_sqrt(uint64_t x, uint64_t max);

// ln(x) * scale in Q16 through a 129-entry correction table of log2 (x >= 1).
uint32_t reference_log(uint32_t x, uint32_t scale);

// The piecewise quadratic table of a function over 32-bit inputs, and its
// lookup.
std::vector<int16_t> reference_wide_dynamic_table(uint32_t (*g)(uint32_t, const void*),
                                                  const void* context);
int16_t reference_wide_dynamic_lookup(uint32_t x, const std::vector<int16_t>& table);

}  // namespace sonmira::testing
