// The original eraser's frame step in int16 fixed point over the int16 FFT.
//
// The forward transforms divide by N, so bins of a windowed int16 frame stay
// below 2^14 and P = |X|^2 + 1 (never 0) and C = conj(X) * Y fit in 32 bits.
// The echo estimate X * C / P is formed in 64 bits (the product exceeds 32
// bits for loud bins) and divided with truncation toward zero. The clean
// spectrum, scaled by frame_length to undo the two 1/N of the transforms, is
// brought to 15 bits with one block exponent per frame (clean_shift), which
// the synthesis restores with a left shift.
#include <bit>
#include <cstring>

#include "sonmira/echo_canceller_legacy/original_eraser.h"
#include "sonmira/support/check.h"

namespace sonmira {

namespace {

int32_t saturate_int32(int64_t value) {
  return static_cast<int32_t>(clamp_int64(value, -INT32_MAX, INT32_MAX));
}

void window_frame(const int16_t* window, const SampleRing* ring, int32_t length, int16_t* out) {
  const int16_t* x = ring->data + ring->read_index;
  for (int32_t i = 0; i < length; ++i) out[i] = eraser_window_sample(x[i], window[i]);
}

}  // namespace

void original_eraser_process_frame_fixed(const EraserData* data, EraserState* state) {
  const int32_t length = data->frame_length;
  FftState* reference = &state->reference_fft_state.fixed;
  FftState* mixed = &state->mixed_fft_state.fixed;
  InverseFftState* clean = &state->clean_ifft_state.fixed;

  fft_state_clear(reference);
  fft_state_clear(mixed);
  window_frame(data->window, &state->reference_frames, length, reference->input);
  window_frame(data->window, &state->mixed_frames, length, mixed->input);
  sample_ring_drop(&state->reference_frames, data->hop_length);
  sample_ring_drop(&state->mixed_frames, data->hop_length);
  fft_run(reference);
  fft_run(mixed);

  const int32_t bins = state->frame_size;
  CHECK_INT_GE(state->frame_size, 2);
  int32_t* power = state->additional_state.reference_power.fixed;
  ComplexInt32* cross = state->additional_state.cross_spectrum.fixed;
  const FftComplex16* x = reference->output;
  const FftComplex16* y = mixed->output;
  eraser_bin_statistics<int64_t>(x, y, bins, int32_t{1}, power, cross);
  eraser_smooth<int64_t>(power, cross, bins, data->frequency_smoothing_iterations);

  ComplexInt32* spectrum = state->clean_spectrum;
  int32_t largest = 0;
  for (int32_t k = 0; k < bins; ++k) {
    const int64_t xr = x[k].real, xi = x[k].imag;
    const int64_t echo_real = (xr * cross[k].real - xi * cross[k].imag) / power[k];
    const int64_t echo_imag = (xr * cross[k].imag + xi * cross[k].real) / power[k];
    const int32_t re = saturate_int32(int64_t{length} * (y[k].real - echo_real));
    const int32_t im = saturate_int32(int64_t{length} * (y[k].imag - echo_imag));
    spectrum[k].real = re;
    spectrum[k].imag = im;
    const int32_t are = re < 0 ? -re : re;
    const int32_t aim = im < 0 ? -im : im;
    if (are > largest) largest = are;
    if (aim > largest) largest = aim;
  }
  const int excess = std::bit_width(static_cast<uint32_t>(largest)) - 15;
  state->clean_shift = static_cast<int16_t>(excess > 0 ? excess : 0);
  const int shift = state->clean_shift;
  for (int32_t k = 0; k < bins; ++k) {
    clean->input[k].real = static_cast<int16_t>(spectrum[k].real >> shift);
    clean->input[k].imag = static_cast<int16_t>(spectrum[k].imag >> shift);
  }
  inverse_fft_run(clean);

  int16_t* accumulator = state->output_accumulator;
  const int16_t* time = clean->output;
  for (int32_t i = 0; i < length; ++i) {
    eraser_accumulate(&accumulator[i], static_cast<int32_t>(time[i]) * (1 << shift));
  }
}

}  // namespace sonmira
