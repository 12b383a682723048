// A slow, direct model of the frontend's per-sample and per-frame arithmetic,
// written from the formulas without the library's rings, chunking, in-place
// buffers or shared storage, to cross-check them. It uses the library's FFT,
// the tables of a built FrontendData and the integer helpers of math/ (all
// tested on their own).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sonmira/frontend/frontend.h"

namespace sonmira::testing {

class ReferenceFrontend {
 public:
  explicit ReferenceFrontend(const FrontendData* data);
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

  const FrontendData* data_;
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

}  // namespace sonmira::testing
