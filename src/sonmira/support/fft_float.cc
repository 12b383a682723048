// The float FFT records over the float KISS FFT build (libkissfft-float).
#include <kiss_fftr.h>

#include <type_traits>

#include "sonmira/support/fft.h"
#include "sonmira/support/fft_build.h"

static_assert(std::is_same_v<kiss_fft_scalar, float>, "the float KISS FFT build is required");
// Bins are handed to the library by casting the records' arrays, so both complex types must have
// the same size.
static_assert(sizeof(kiss_fft_cpx) == sizeof(sonmira::FftComplexFloat));

namespace sonmira {

namespace {

size_t config_bytes(int32_t fft_size, bool inverse) {
  // With null memory and a zero length the library allocates nothing and only writes the number of
  // bytes it needs into length.
  size_t length = 0;
  kiss_fftr_alloc(fft_size, inverse ? 1 : 0, nullptr, &length);
  return length;
}

void configure(int32_t fft_size, bool inverse, float* memory, size_t bytes) {
  size_t length = bytes;
  // The configuration is laid out from the start of memory, which is what lets the run functions
  // cast config back to the library's handle.
  kiss_fftr_alloc(fft_size, inverse ? 1 : 0, memory, &length);
}

}  // namespace

FloatFftData* float_fft_data_build(int32_t fft_size, FloatFftData* storage, StructArena* arena) {
  return fft_size_record_build(fft_size, storage, arena);
}

FloatFftState* float_fft_state_build(const FloatFftData* data, FloatFftState* storage,
                                     StructArena* arena) {
  return fft_state_build_common<FloatFftState, float, FftComplexFloat, float>(
      data->fft_size, false, storage, arena, config_bytes, configure);
}

FloatInverseFftState* float_inverse_fft_state_build(const FloatFftData* data,
                                                    FloatInverseFftState* storage,
                                                    StructArena* arena) {
  return fft_state_build_common<FloatInverseFftState, FftComplexFloat, float, float>(
      data->fft_size, true, storage, arena, config_bytes, configure);
}

void float_fft_run(FloatFftState* state) {
  // The library keeps its scratch buffer inside the configuration, so one state must not run on
  // two threads at once.
  kiss_fftr(reinterpret_cast<kiss_fftr_cfg>(state->config), state->input,
            reinterpret_cast<kiss_fft_cpx*>(state->output));
}

void float_inverse_fft_run(FloatInverseFftState* state) {
  // Of the first and last bins the library uses only the real parts.
  kiss_fftri(reinterpret_cast<kiss_fftr_cfg>(state->config),
             reinterpret_cast<const kiss_fft_cpx*>(state->input), state->output);
}

// Zeroes the samples but leaves the configuration, so the state can run again without a rebuild.
void float_fft_state_clear(FloatFftState* state) { fft_state_clear_common(state); }

void float_inverse_fft_state_clear(FloatInverseFftState* state) {
  fft_state_clear_common(state);
}

int32_t float_fft_config_size(int32_t fft_size, bool inverse) {
  if (fft_size % 2 != 0) return 0;
  return static_cast<int32_t>(config_bytes(fft_size, inverse) / sizeof(float));
}

}  // namespace sonmira
