// Small fixed-point helpers shared by the engines. Each keeps the exact
// rounding of its formula visible in its name.
#pragma once

#include <cmath>
#include <cstdint>

namespace sonmira {

// Clamps to [low, high].
constexpr int32_t clamp_int32(int32_t value, int32_t low, int32_t high) {
  return value < low ? low : (value > high ? high : value);
}
constexpr int64_t clamp_int64(int64_t value, int64_t low, int64_t high) {
  return value < low ? low : (value > high ? high : value);
}

// Saturates to the int16 range [-32768, 32767].
constexpr int16_t saturate_int16(int64_t value) {
  return static_cast<int16_t>(clamp_int64(value, INT16_MIN, INT16_MAX));
}

// Saturates to the symmetric int16 range [-32767, 32767].
constexpr int16_t saturate_int16_symmetric(int64_t value) {
  return static_cast<int16_t>(clamp_int64(value, -INT16_MAX, INT16_MAX));
}

// Saturates to the int8 range.
constexpr int8_t saturate_int8(int64_t value) {
  return static_cast<int8_t>(clamp_int64(value, INT8_MIN, INT8_MAX));
}

// value / 2^shift rounded toward minus infinity (arithmetic shift).
constexpr int32_t shift_right_floor(int32_t value, int shift) { return value >> shift; }

// value / 2^shift rounded toward zero.
constexpr int32_t shift_right_toward_zero(int32_t value, int shift) {
  return value >= 0 ? (value >> shift) : -((-value) >> shift);
}

// Rounds a non-negative value up to a multiple of `multiple` (positive).
constexpr int64_t round_up(int64_t value, int64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// A configuration's milliseconds as samples: sample_rate * ms / 1000 in
// unsigned 32-bit arithmetic (the product wraps, the division truncates).
constexpr uint32_t ms_to_samples(uint32_t sample_rate, uint32_t ms) {
  return sample_rate * ms / 1000u;
}

// Leading zero bits of a nonzero value (the result for 0 is the width).
constexpr int count_leading_zeros32(uint32_t value) {
  return value == 0 ? 32 : __builtin_clz(value);
}
constexpr int count_leading_zeros64(uint64_t value) {
  return value == 0 ? 64 : __builtin_clzll(value);
}

// Float to integer conversions that truncate toward zero and saturate at the
// ends of the range, NaN giving 0 (the behaviour of the arm64 conversion
// instructions). In range they equal the plain C++ casts; out of range, where
// those casts are undefined, a configuration value still converts the same
// way on every platform.
inline int32_t float_to_int32_saturate(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}
inline uint32_t float_to_uint32_saturate(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}
// To int16 through int32 (the int32 result keeps its low 16 bits, as storing
// an int into an int16 field does).
inline int16_t float_to_int16_wrap(float value) {
  return static_cast<int16_t>(float_to_int32_saturate(value));
}

}  // namespace sonmira
