// Helpers shared by the decimator tests: a decimator built in its own heap
// arena, a driver that runs it the way the Java stream does, and reference
// forms of every mode written straight from their formulas over the whole
// signal (64-bit sums, explicit rounding), independent of the streaming code.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sonmira/decimation/decimator.h"
#include "sonmira/support/arena.h"
#include "testing/random.h"

namespace sonmira::testing {

// One decimator stream and the arena that owns it.
class TestDecimator {
 public:
  TestDecimator(int32_t input_rate, int32_t output_rate, int32_t ideal_buffer_size);
  ~TestDecimator();
  TestDecimator(const TestDecimator&) = delete;
  TestDecimator& operator=(const TestDecimator&) = delete;

  DecimatorData* data() { return data_; }
  DecimatorState* state() { return state_; }
  int32_t ideal_buffer_size() const { return ideal_buffer_size_; }

  // One decimator_process call.
  void process(const int16_t* input, int32_t n, int32_t* consumed, int16_t* output, int32_t m,
               int32_t* produced);

  // What one nativeProcess call does: decimator_process until a call makes
  // no progress; appends the outputs (at most m) to `out`, erases the
  // consumed samples from the front of `pending` and returns the outputs.
  int32_t drive(std::vector<int16_t>* pending, int32_t m, std::vector<int16_t>* out);

 private:
  StructArena arena_;
  DecimatorData* data_ = nullptr;
  DecimatorState* state_ = nullptr;
  int32_t ideal_buffer_size_;
};

// The whole signal through a fresh decimator in one drive with ample room.
std::vector<int16_t> decimate_at_once(int32_t input_rate, int32_t output_rate,
                                      int32_t ideal_buffer_size, const std::vector<int16_t>& x);

// The same signal appended in random blocks (up to the Java array's capacity
// of ideal + extra samples) and drained with random output room, including
// room 0, then drained with ample room once the input has ended.
std::vector<int16_t> decimate_in_pieces(int32_t input_rate, int32_t output_rate,
                                        int32_t ideal_buffer_size, const std::vector<int16_t>& x,
                                        SeededRandom* random);

// Reference outputs of each mode for the whole signal x (every output whose
// input samples all exist).
std::vector<int16_t> reference_half(const std::vector<int16_t>& x);
std::vector<int16_t> reference_24k_to_16k(const std::vector<int16_t>& x);
std::vector<int16_t> reference_44k1_to_16k(const std::vector<int16_t>& x);
std::vector<int16_t> reference_48k_to_16k(const std::vector<int16_t>& x);
std::vector<int16_t> reference_generic(const DecimatorParams& params, const std::vector<int16_t>& x);
// Dispatches on the mode of the rates.
std::vector<int16_t> reference_decimate(int32_t input_rate, int32_t output_rate,
                                        const std::vector<int16_t>& x);

// n samples of a sum of sines (amplitudes in int16 units) plus uniform noise.
std::vector<int16_t> tones_and_noise(int32_t n, int32_t sample_rate,
                                     const std::vector<std::pair<double, double>>& tones,
                                     int32_t noise_amplitude, SeededRandom* random);

}  // namespace sonmira::testing
