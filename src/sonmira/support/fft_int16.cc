// The int16 FFT records over the 16-bit KISS FFT build. That build's symbols
// carry the sonmira_kiss16_ prefix so it can live beside the float build.
#define kiss_fft_alloc sonmira_kiss16_kiss_fft_alloc
// These renames must stand before the include: they apply to the header's declarations and to the
// calls below, which then link to the 16-bit build and not to the float build's functions of the
// same names.
#define kiss_fft sonmira_kiss16_kiss_fft
#define kiss_fft_stride sonmira_kiss16_kiss_fft_stride
#define kiss_fft_cleanup sonmira_kiss16_kiss_fft_cleanup
#define kiss_fft_next_fast_size sonmira_kiss16_kiss_fft_next_fast_size
#define kiss_fftr_alloc sonmira_kiss16_kiss_fftr_alloc
#define kiss_fftr sonmira_kiss16_kiss_fftr
#define kiss_fftri sonmira_kiss16_kiss_fftri

#include "kiss_fftr.h"

#include <type_traits>

#include "sonmira/support/fft.h"
#include "sonmira/support/fft_build.h"
#include "sonmira/support/fft_fast.h"

static_assert(std::is_same_v<kiss_fft_scalar, int16_t>, "the 16-bit KISS FFT build is required");
static_assert(sizeof(kiss_fft_cpx) == sizeof(sonmira::FftComplex16));

namespace sonmira {

namespace {

// The float build's source has a function of the same name and signature; the unnamed namespace
// keeps the two apart at link time.
size_t config_bytes(int32_t fft_size, bool inverse) {
  size_t length = 0;
  kiss_fftr_alloc(fft_size, inverse ? 1 : 0, nullptr, &length);
  return length;
}

void configure(int32_t fft_size, bool inverse, int16_t* memory, size_t bytes) {
  size_t length = bytes;
  kiss_fftr_alloc(fft_size, inverse ? 1 : 0, memory, &length);
}

}  // namespace

FftData* fft_data_build(int32_t fft_size, FftData* storage, StructArena* arena) {
  FftData* data = fft_size_record_build(fft_size, storage, arena);
  if (data == nullptr) return nullptr;
  data->fast = nullptr;
  if (fast_fft_supports(fft_size)) {
    // The size is known to be supported here, so null can only mean arena failure, and the build
    // fails instead of falling back to the library. A size such as 480 skips this block and keeps
    // fast null.
    data->fast = fast_fft_data_build(fft_size, arena);
    if (data->fast == nullptr) return nullptr;
  }
  return data;
}

FftState* fft_state_build(const FftData* data, FftState* storage, StructArena* arena) {
  FftState* state = fft_state_build_common<FftState, int16_t, FftComplex16, int16_t>(
      data->fft_size, false, storage, arena, config_bytes, configure);
  // The plan is borrowed from the FftData and shared by the states built from it, so it must
  // outlive them. The library configuration is built even when a plan exists, so fft_run_library
  // works on either kind of state.
  if (state != nullptr) state->fast = data->fast;
  return state;
}

InverseFftState* inverse_fft_state_build(const FftData* data, InverseFftState* storage,
                                         StructArena* arena) {
  return fft_state_build_common<InverseFftState, FftComplex16, int16_t, int16_t>(
      data->fft_size, true, storage, arena, config_bytes, configure);
}

void fft_run(FftState* state) {
  if (state->fast != nullptr) {
    fast_fft_run(state->fast, state->input, state->output);
    return;
  }
  fft_run_library(state);
}

void fft_run_library(FftState* state) {
  kiss_fftr(reinterpret_cast<kiss_fftr_cfg>(state->config), state->input,
            reinterpret_cast<kiss_fft_cpx*>(state->output));
}

void inverse_fft_run(InverseFftState* state) {
  // The fast plan covers the forward direction only, so the inverse goes through the library at
  // every size.
  kiss_fftri(reinterpret_cast<kiss_fftr_cfg>(state->config),
             reinterpret_cast<const kiss_fft_cpx*>(state->input), state->output);
}

void fft_state_clear(FftState* state) { fft_state_clear_common(state); }

void inverse_fft_state_clear(InverseFftState* state) { fft_state_clear_common(state); }

int32_t fft_config_size(int32_t fft_size, bool inverse) {
  // Stops odd sizes before the library is asked. Even ones give bytes / 2, the same count that
  // fft_state_build_common stores in config_size.
  if (fft_size % 2 != 0) return 0;
  return static_cast<int32_t>(config_bytes(fft_size, inverse) / sizeof(int16_t));
}

}  // namespace sonmira
