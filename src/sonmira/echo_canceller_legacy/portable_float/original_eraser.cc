// The original eraser's frame step in single precision over the float FFT.
//
// Windowed int16 frames are scaled by 1/32767 into [-1, 1]. The forward
// transform is unscaled and the inverse unnormalised, so the clean spectrum is
// divided by frame_length to give unit gain; the synthesis clamps the result
// to [-1, 1] before scaling back to int16, so a bin estimate gone wild cannot
// wrap the output.
#include "sonmira/echo_canceller_legacy/original_eraser.h"
#include "sonmira/support/check.h"

namespace sonmira {

void original_eraser_process_frame_float(const EraserData* data, EraserState* state) {
  const int32_t length = data->frame_length;
  FloatFftState* reference = &state->reference_fft_state.floating;
  FloatFftState* mixed = &state->mixed_fft_state.floating;
  FloatInverseFftState* clean = &state->clean_ifft_state.floating;

  float_fft_state_clear(reference);
  float_fft_state_clear(mixed);
  const SampleRing* rings[2] = {&state->reference_frames, &state->mixed_frames};
  FloatFftState* states[2] = {reference, mixed};
  for (int signal = 0; signal < 2; ++signal) {
    const int16_t* x = rings[signal]->data + rings[signal]->read_index;
    for (int32_t i = 0; i < length; ++i) {
      state->float_frame[i] = eraser_window_sample(x[i], data->window[i]);
    }
    float* input = states[signal]->input;
    for (int32_t i = 0; i < length; ++i) input[i] = state->float_frame[i] / 32767.0f;
  }
  sample_ring_drop(&state->reference_frames, data->hop_length);
  sample_ring_drop(&state->mixed_frames, data->hop_length);
  float_fft_run(reference);
  float_fft_run(mixed);

  const int32_t bins = state->frame_size;
  CHECK_INT_GE(state->frame_size, 2);
  float* power = state->additional_state.reference_power.floating;
  FftComplexFloat* cross = state->additional_state.cross_spectrum.floating;
  const FftComplexFloat* x = reference->output;
  const FftComplexFloat* y = mixed->output;
  eraser_bin_statistics<float>(x, y, bins, 0.0f, power, cross);
  eraser_smooth<float>(power, cross, bins, data->frequency_smoothing_iterations);

  const float scale = static_cast<float>(length);
  FftComplexFloat* spectrum = clean->input;
  for (int32_t k = 0; k < bins; ++k) {
    if (power[k] == 0.0f) {
      spectrum[k].real = y[k].real / scale;
      spectrum[k].imag = y[k].imag / scale;
      continue;
    }
    const float echo_real = (x[k].real * cross[k].real - x[k].imag * cross[k].imag) / power[k];
    const float echo_imag = (x[k].real * cross[k].imag + x[k].imag * cross[k].real) / power[k];
    spectrum[k].real = (y[k].real - echo_real) / scale;
    spectrum[k].imag = (y[k].imag - echo_imag) / scale;
  }
  float_inverse_fft_run(clean);

  int16_t* accumulator = state->output_accumulator;
  const float* time = clean->output;
  for (int32_t i = 0; i < length; ++i) {
    float v = time[i];
    if (v != v) v = 0.0f;  // NaN: no usable estimate
    v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    eraser_accumulate(&accumulator[i], static_cast<int32_t>(v * 32767.0f));
  }
}

}  // namespace sonmira
