// Integer arithmetic of the quantised kernels: the rounding high multiply,
// rounding shifts, the quantised-multiplier products in their four forms,
// and the fixed-point exp, 1/(1+x), logistic and tanh used by the integer
// activations and the integer LSTM.
//
// A fixed-point value is a raw int32 or int16 with `integer_bits` integer
// bits: value = raw / 2^(B - 1 - integer_bits), B = 32 or 16. Products keep
// their operands' integer bits added; sums are plain wrapping raw sums
// unless a function says it saturates. Where a formula depends on 32-bit
// wrap-around it is computed in uint32 and converted back (C++20 defines
// that conversion as modular).
//
// Rounding rules differ on purpose and each function states its own:
// saturating_rounding_doubling_high_mul rounds ties toward +infinity,
// rounding_divide_by_pot ties away from zero.
#pragma once

#include <cstdint>
#include <limits>

namespace sonmira::tflite {

// ---- integer primitives ----------------------------------------------------

// round(a * b / 2^31), ties toward +infinity; the one overflowing case
// (-2^31 * -2^31) saturates to 2^31 - 1.
inline int32_t saturating_rounding_doubling_high_mul(int32_t a, int32_t b) {
  if (a == b && a == std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::max();
  }
  // (product + nudge) / 2^31 truncated, with nudge 2^30 for a non-negative
  // product and 1 - 2^30 otherwise, equals floor((product + 2^30) / 2^31).
  const int64_t product = int64_t{a} * int64_t{b};
  return static_cast<int32_t>((product + (int64_t{1} << 30)) >> 31);
}

// The int16 form: round(a * b / 2^15), ties toward +infinity; -32768 *
// -32768 saturates to 32767.
inline int16_t saturating_rounding_doubling_high_mul(int16_t a, int16_t b) {
  if (a == b && a == std::numeric_limits<int16_t>::min()) {
    return std::numeric_limits<int16_t>::max();
  }
  const int32_t product = int32_t{a} * int32_t{b};
  const int32_t nudge = product >= 0 ? (1 << 14) : (1 - (1 << 14));
  return static_cast<int16_t>((product + nudge) / (1 << 15));
}

// round(x / 2^exponent), ties away from zero, for 0 <= exponent <= 31.
// Larger exponents give 0 (|x| / 2^32 never reaches a half but for -2^31,
// which is the tie -0.5 and gives -1).
inline int32_t rounding_divide_by_pot(int32_t x, int exponent) {
  if (exponent <= 0) return x;
  if (exponent > 31) return x == std::numeric_limits<int32_t>::min() ? -1 : 0;
  const int32_t mask = static_cast<int32_t>((int64_t{1} << exponent) - 1);
  const int32_t remainder = x & mask;
  const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

// The int16 form (same rounding).
inline int16_t rounding_divide_by_pot(int16_t x, int exponent) {
  return static_cast<int16_t>(rounding_divide_by_pot(int32_t{x}, exponent));
}

// x * 2^exponent in wrapping 32-bit arithmetic (exponent >= 0).
inline int32_t wrapping_shift_left(int32_t x, int exponent) {
  if (exponent >= 32) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(x) << exponent);
}

// Wrapping 32-bit sum, difference and product.
inline int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapping_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrapping_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// x * M * 2^(shift - 31) for an int32 accumulator: a left shift by
// max(shift, 0) (wrapping), the rounding high multiply, then a rounding right
// shift by max(-shift, 0). Two roundings: ties of the first go up, of the
// second away from zero. M = 2^30, shift = 1 is the identity.
inline int32_t multiply_by_quantized_multiplier(int32_t x, int32_t multiplier, int shift) {
  const int left = shift > 0 ? shift : 0;
  const int right = shift > 0 ? 0 : -shift;
  return rounding_divide_by_pot(
      saturating_rounding_doubling_high_mul(wrapping_shift_left(x, left), multiplier), right);
}

// The form for multipliers above one (shift >= 0): no right shift.
inline int32_t multiply_by_quantized_multiplier_greater_than_one(int32_t x, int32_t multiplier,
                                                                 int shift) {
  return saturating_rounding_doubling_high_mul(wrapping_shift_left(x, shift), multiplier);
}

// The form for int64 accumulators (16-bit activations): the multiplier is
// reduced to 16 bits, round((M + 2^15) / 2^16) (0x7FFF from 0x7FFF0000 on),
// and applied with one rounding shift by 15 - shift, ties toward +infinity.
// The accumulator is kept within +-2^47 and the shift within [-31, 7], the
// ranges in which the product cannot overflow; the result wraps to 32 bits.
inline int32_t multiply_by_quantized_multiplier(int64_t x, int32_t multiplier, int shift) {
  constexpr int64_t kLimit = int64_t{1} << 47;
  if (x > kLimit - 1) x = kLimit - 1;
  if (x < -kLimit) x = -kLimit;
  if (shift > 7) shift = 7;
  if (shift < -31) shift = -31;
  const int64_t reduced = multiplier < 0x7FFF0000 ? (int64_t{multiplier} + (1 << 15)) >> 16 : 0x7FFF;
  const int total_shift = 15 - shift;
  const int64_t rounded = (x * reduced + (int64_t{1} << (total_shift - 1))) >> total_shift;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(rounded)));
}

// Saturating int16 sum and difference.
inline int16_t saturating_add(int16_t a, int16_t b) {
  const int32_t s = int32_t{a} + int32_t{b};
  return static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}
inline int16_t saturating_sub(int16_t a, int16_t b) {
  const int32_t s = int32_t{a} - int32_t{b};
  return static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

template <typename T>
inline T clamp_to(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
}

// ---- fixed-point values ----------------------------------------------------

// Operations on raws of type T (int32_t or int16_t). Integer bits are
// arguments, not part of the type; each function names the formats it
// takes and gives.
template <typename T>
struct FixedPoint {
  static constexpr int kBits = sizeof(T) * 8;

  // Plain wrapping raw sum and difference (the type's own width).
  static T add(T a, T b) {
    return static_cast<T>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
  static T sub(T a, T b) {
    return static_cast<T>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
  }
  static T neg(T a) { return static_cast<T>(0u - static_cast<uint32_t>(a)); }
  // Saturating for 16-bit raws, plain for 32-bit ones.
  static T add_saturating_if_16bit(T a, T b) {
    if constexpr (kBits == 16) {
      return saturating_add(a, b);
    } else {
      return add(a, b);
    }
  }
  // Q(a) x Q(b) -> Q(a + b).
  static T mul(T a, T b) { return saturating_rounding_doubling_high_mul(a, b); }

  // 1 in Q(integer_bits): the largest raw for Q0 (1 itself does not fit).
  static T one(int integer_bits) {
    if (integer_bits == 0) return std::numeric_limits<T>::max();
    return static_cast<T>(int64_t{1} << (kBits - 1 - integer_bits));
  }
  // 2^exponent in Q(integer_bits).
  static T constant_pot(int integer_bits, int exponent) {
    return static_cast<T>(int64_t{1} << (kBits - 1 - integer_bits + exponent));
  }
  // A constant given as an int32 raw, in this raw type.
  static T constant(int32_t raw32) {
    if constexpr (kBits == 16) {
      return static_cast<T>(rounding_divide_by_pot(raw32, 16));
    } else {
      return raw32;
    }
  }

  // raw x 2^exponent: saturating for exponent > 0, rounding (ties away from
  // zero) for exponent < 0.
  static T saturating_rounding_multiply_by_pot(T raw, int exponent) {
    if (exponent == 0) return raw;
    if (exponent < 0) return rounding_divide_by_pot(raw, -exponent);
    const int64_t threshold = (int64_t{1} << (kBits - 1 - exponent)) - 1;
    if (raw > threshold) return std::numeric_limits<T>::max();
    if (raw < -threshold) return std::numeric_limits<T>::min();
    return static_cast<T>(int64_t{raw} * (int64_t{1} << exponent));
  }
  // Q(from) -> Q(to).
  static T rescale(T raw, int from_bits, int to_bits) {
    return saturating_rounding_multiply_by_pot(raw, from_bits - to_bits);
  }
  // (a + b) / 2 in a wider type, ties away from zero.
  static T rounding_half_sum(T a, T b) {
    const int64_t s = int64_t{a} + int64_t{b};
    return static_cast<T>(s >= 0 ? (s + 1) / 2 : (s - 1) / 2);
  }

  // exp(a) for a in [-1/4, 0), Q0 -> Q0 (Taylor terms around -1/8).
  static T exp_on_interval_between_negative_one_quarter_and_0_excl(T a) {
    const T constant_term = constant(1895147668);  // exp(-1/8)
    const T constant_1_over_3 = constant(715827883);
    const T x = add(a, constant_pot(0, -3));
    const T x2 = mul(x, x);
    const T x3 = mul(x2, x);
    const T x4 = mul(x2, x2);
    const T x4_over_4 = rounding_divide_by_pot(x4, 2);
    const T x4_over_24_plus_x3_over_6_plus_x2_over_2 =
        rounding_divide_by_pot(add(mul(add(x4_over_4, x3), constant_1_over_3), x2), 1);
    return add_saturating_if_16bit(
        constant_term, mul(constant_term, add(x, x4_over_24_plus_x3_over_6_plus_x2_over_2)));
  }

  // exp(a) for a <= 0 in Q(integer_bits), result Q0: exp on [-1/4, 0) of
  // the fractional part, times exp(-2^k) for every set bit of the rest.
  static T exp_on_negative_values(T a, int integer_bits) {
    const int fractional_bits = kBits - 1 - integer_bits;
    const T one_quarter = constant_pot(integer_bits, -2);
    const T mask = static_cast<T>(one_quarter - 1);
    const T a_mod_quarter_minus_one_quarter = sub(static_cast<T>(a & mask), one_quarter);
    T result = exp_on_interval_between_negative_one_quarter_and_0_excl(
        rescale(a_mod_quarter_minus_one_quarter, integer_bits, 0));
    const T remainder = sub(a_mod_quarter_minus_one_quarter, a);
    struct Step {
      int exponent;
      int32_t multiplier;  // exp(-2^exponent), Q0
    };
    static constexpr Step kSteps[] = {{-2, 1672461947}, {-1, 1302514674}, {0, 790015084},
                                      {1, 290630308},   {2, 39332535},    {3, 720401},
                                      {4, 242}};
    for (const Step& step : kSteps) {
      if (integer_bits > step.exponent) {
        const int shift = fractional_bits + step.exponent;
        if ((static_cast<int64_t>(remainder) & (int64_t{1} << shift)) != 0) {
          result = mul(result, constant(step.multiplier));
        }
      }
    }
    if (integer_bits > 5) {
      const int64_t clamp = -(int64_t{1} << (fractional_bits + 5));
      if (a < clamp) result = 0;
    }
    return a == 0 ? one(0) : result;
  }

  // The three Newton-Raphson steps shared by 1/(1+x) and (1-x)/(1+x): the
  // Q2 estimate of 1/(1+x) for x in [0, 1), a in Q0.
  static T reciprocal_estimate(T a, T* half_denominator) {
    const T h = rounding_half_sum(a, one(0));
    *half_denominator = h;
    const T constant_48_over_17 = constant(1515870810);
    const T constant_neg_32_over_17 = constant(-1010580540);
    T x = add(constant_48_over_17, mul(h, constant_neg_32_over_17));
    const T one_q2 = one(2);
    for (int i = 0; i < 3; ++i) {
      const T half_denominator_times_x = mul(h, x);
      const T one_minus = sub(one_q2, half_denominator_times_x);
      x = add(x, rescale(mul(x, one_minus), 4, 2));
    }
    return x;
  }

  // 1 / (1 + a) for a in [0, 1), Q0 -> Q0.
  static T one_over_one_plus_x_for_x_in_0_1(T a) {
    T h;
    const T x = reciprocal_estimate(a, &h);
    return rescale(x, 1, 0);  // x / 2 read as Q1, then to Q0
  }

  // (1 - a) / (1 + a) for a in [0, 1), Q0 -> Q0.
  static T one_minus_x_over_one_plus_x_for_x_in_0_1(T a) {
    T h;
    const T x = reciprocal_estimate(a, &h);
    return rescale(sub(x, one(2)), 2, 0);
  }

  // logistic(a), a in Q(integer_bits), result Q0.
  static T logistic(T a, int integer_bits) {
    const bool positive = a > 0;
    const T abs_a = positive ? a : neg(a);
    const T result_if_positive =
        one_over_one_plus_x_for_x_in_0_1(exp_on_negative_values(neg(abs_a), integer_bits));
    const T result_if_negative = sub(one(0), result_if_positive);
    if (a == 0) return constant_pot(0, -1);
    return positive ? result_if_positive : result_if_negative;
  }

  // tanh(a), a in Q(integer_bits), result Q0.
  static T tanh(T a, int integer_bits) {
    const T n = a < 0 ? a : neg(a);
    // 2n read as Q(integer_bits + 1): the same raw.
    const T t = one_minus_x_over_one_plus_x_for_x_in_0_1(exp_on_negative_values(n, integer_bits + 1));
    if (a == 0) return 0;
    return a < 0 ? neg(t) : t;
  }
};

using FixedPoint32 = FixedPoint<int32_t>;
using FixedPoint16 = FixedPoint<int16_t>;

}  // namespace sonmira::tflite
