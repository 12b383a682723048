// Small fixed-point helpers shared by the engines. Each keeps the exact
// rounding of its formula visible in its name.
#pragma once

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

// Rounds a non-negative value up to a multiple of `multiple` (a power of two).
constexpr int32_t round_up_multiple(int32_t value, int32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace sonmira
