// The spectral step of the original eraser, shared by its float and fixed
// variants: the variant files instantiate these templates with their own bin
// and statistic types and add the parts that differ (the analysis input, the
// clean spectrum and its scaling, the synthesis).
#pragma once

#include <cstdint>

#include "sonmira/echo_canceller_legacy/eraser.h"
#include "sonmira/math/fixed_point.h"

namespace sonmira {

// Processes the frame at the frame rings' read index, advances both rings by
// one hop and overlap-adds the cleaned frame into the output accumulator.
void original_eraser_process_frame_float(const EraserData* data, EraserState* state);
void original_eraser_process_frame_fixed(const EraserData* data, EraserState* state);

// w * x >> 12 (arithmetic shift), kept in 16 bits.
inline int16_t eraser_window_sample(int16_t x, int16_t w) {
  return static_cast<int16_t>((static_cast<int32_t>(x) * w) >> 12);
}

// Reference power P = |X|^2 + bias and cross spectrum C = conj(X) * Y for
// bins 0 ... n - 1. Products are formed in `Product` and stored as `Value`
// (int64_t into int32_t for the fixed variant, whose bins stay far below the
// 32-bit limit; float for the float variant).
template <typename Product, typename Value, typename Bin, typename Complex>
void eraser_bin_statistics(const Bin* x, const Bin* y, int32_t n, Value bias, Value* power,
                           Complex* cross) {
  for (int32_t k = 0; k < n; ++k) {
    const Product xr = x[k].real, xi = x[k].imag, yr = y[k].real, yi = y[k].imag;
    power[k] = static_cast<Value>(xr * xr + xi * xi + bias);
    cross[k].real = static_cast<Value>(xr * yr + xi * yi);
    cross[k].imag = static_cast<Value>(xr * yi - xi * yr);
  }
}

// One smoothing pass over n >= 2 values, in place, each output from the
// values before the pass: (v[k-1] + v[k] + v[k+1]) / 3 inside, the edges
// mirrored ((v[0] + 2 v[1]) / 3). Sums are formed in `Sum` (int64_t for the
// fixed variant, whose division truncates toward zero; float for the float
// one).
template <typename Sum, typename Value>
void eraser_smooth_pass(Value* v, int32_t n) {
  Value left = v[0];
  v[0] = static_cast<Value>((static_cast<Sum>(left) + 2 * static_cast<Sum>(v[1])) / 3);
  for (int32_t k = 1; k + 1 < n; ++k) {
    const Value current = v[k];
    v[k] = static_cast<Value>(
        (static_cast<Sum>(left) + static_cast<Sum>(current) + static_cast<Sum>(v[k + 1])) / 3);
    left = current;
  }
  v[n - 1] = static_cast<Value>((static_cast<Sum>(v[n - 1]) + 2 * static_cast<Sum>(left)) / 3);
}

// The same for complex values: the real part as above; the imaginary part
// inside as above, at both edges divided by 3 (the missing neighbours are the
// complex conjugates of the existing ones).
template <typename Sum, typename Complex>
void eraser_smooth_complex_pass(Complex* v, int32_t n) {
  Complex left = v[0];
  v[0].real = static_cast<decltype(left.real)>(
      (static_cast<Sum>(left.real) + 2 * static_cast<Sum>(v[1].real)) / 3);
  v[0].imag = static_cast<decltype(left.imag)>(static_cast<Sum>(left.imag) / 3);
  for (int32_t k = 1; k + 1 < n; ++k) {
    const Complex current = v[k];
    v[k].real = static_cast<decltype(left.real)>((static_cast<Sum>(left.real) +
                                                  static_cast<Sum>(current.real) +
                                                  static_cast<Sum>(v[k + 1].real)) /
                                                 3);
    v[k].imag = static_cast<decltype(left.imag)>((static_cast<Sum>(left.imag) +
                                                  static_cast<Sum>(current.imag) +
                                                  static_cast<Sum>(v[k + 1].imag)) /
                                                 3);
    left = current;
  }
  Complex& last = v[n - 1];
  last.real = static_cast<decltype(left.real)>(
      (static_cast<Sum>(last.real) + 2 * static_cast<Sum>(left.real)) / 3);
  last.imag = static_cast<decltype(left.imag)>(static_cast<Sum>(last.imag) / 3);
}

// `iterations` smoothing passes (none when <= 0) over P and over C.
template <typename Sum, typename Value, typename Complex>
void eraser_smooth(Value* power, Complex* cross, int32_t n, int32_t iterations) {
  for (int32_t pass = 0; pass < iterations; ++pass) {
    eraser_smooth_pass<Sum>(power, n);
    eraser_smooth_complex_pass<Sum>(cross, n);
  }
}

// Adds `value` to an accumulator sample, saturating to int16.
inline void eraser_accumulate(int16_t* sample, int32_t value) {
  *sample = saturate_int16(static_cast<int64_t>(*sample) + value);
}

}  // namespace sonmira
