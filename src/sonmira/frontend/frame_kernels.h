// The per-frame loops of the frontend (window, normalisation, bin energies,
// channel magnitudes), each with its scalar definition and the x86 forms
// that compute the same values faster. frontend.cc calls the dispatching
// forms with the instruction set chosen for the data (the isa of the FFT size record).
#pragma once

#include <cstdint>

#include "sonmira/frontend/frontend_internal.h"
#include "sonmira/support/fft.h"

namespace sonmira {

// Hann window with pre-emphasis p (Q12; q = 1 - p): y[0] = w[0] ((x[0] q) /
// 4096) / 4096, y[i] = w[i] ((4096 x[i] - p x[i - 1]) / 4096) / 4096, 32-bit,
// every division truncating toward zero, results wrapped to int16.
void frame_window_preemphasis_scalar(const int16_t* x, const int16_t* w, int32_t n, int32_t p,
                                     int32_t q, int16_t* y);
void frame_window_preemphasis_sse41(const int16_t* x, const int16_t* w, int32_t n, int32_t p,
                                    int32_t q, int16_t* y);

// Plain Hann window: y[i] = (x[i] w[i]) >> 12 (rounding toward minus infinity).
void frame_window_plain_scalar(const int16_t* x, const int16_t* w, int32_t n, int16_t* y);
void frame_window_plain_sse2(const int16_t* x, const int16_t* w, int32_t n, int16_t* y);

// Shifts y[0 … n) left so that its peak magnitude reaches bit 14 (15 for
// silence, 0 for a peak of 16384 or more) and returns the shift.
int32_t frame_auto_scale_scalar(int16_t* y, int32_t n);
int32_t frame_auto_scale_sse2(int16_t* y, int32_t n);

// Bin energies re^2 + im^2 (as uint32) of bins [from, to), written over the
// bins themselves or to `out` (which may be the bins).
void frame_energies_scalar(const FftComplex16* bins, int32_t from, int32_t to, AliasedU32* out);
void frame_energies_sse2(const FftComplex16* bins, int32_t from, int32_t to, AliasedU32* out);

// signal[i] = frontend_sqrt64(accumulators[i]) >> (shift & 31), ascending, so
// that signal may be written over the accumulators.
void frame_magnitudes_scalar(const uint64_t* accumulators, int32_t count, int32_t shift,
                             AliasedU32* signal);
void frame_magnitudes_sse2(const uint64_t* accumulators, int32_t count, int32_t shift,
                           AliasedU32* signal);

// The forms for an instruction set (FftIsa).
void frame_window(const int16_t* x, const int16_t* w, int32_t n, int32_t p, int32_t q, int16_t* y,
                  int32_t isa);
int32_t frame_auto_scale(int16_t* y, int32_t n, int32_t isa);
void frame_energies(const FftComplex16* bins, int32_t from, int32_t to, AliasedU32* out,
                    int32_t isa);
void frame_magnitudes(const uint64_t* accumulators, int32_t count, int32_t shift,
                      AliasedU32* signal, int32_t isa);

}  // namespace sonmira
