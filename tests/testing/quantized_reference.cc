/*
 * Works out expected quantised results with integer arithmetic wide enough to keep every product
 * exact, so that rounding happens only in two division helpers. A real factor becomes a multiplier
 * and shift first, and either requantise form then applies that pair to an accumulator. The
 * activation range is separate and supplies the final clamp.
 */
#include "testing/quantized_reference.h"

#include <algorithm>
#include <cmath>

namespace sonmira::testing {

RefMultiplier ref_multiplier(double m) {
  if (m == 0.0) return {0, 0};
  int e = 0;
  const double f = std::frexp(m, &e);
  int64_t q = std::llround(std::ldexp(f, 31));
  // A fraction just below 1 can round up to 2^31; halving it and raising the exponent keeps the
  // value and fits int32.
  if (q == (int64_t{1} << 31)) {
    q = int64_t{1} << 30;
    ++e;
  }
  if (e < -31) return {0, 0};
  return {q, e};
}

int64_t floor_div_pot(__int128 a, int k) {
  const __int128 d = static_cast<__int128>(1) << k;
  __int128 q = a / d;
  // Division truncates toward zero: -5 / 4 gives -1 with a remainder, so the floor is -2.
  if (a % d != 0 && a < 0) --q;
  return static_cast<int64_t>(q);
}

int64_t round_away_div_pot(__int128 a, int k) {
  if (k == 0) return static_cast<int64_t>(a);
  const __int128 d = static_cast<__int128>(1) << k;
  const __int128 magnitude = a < 0 ? -a : a;
  const __int128 q = (magnitude + d / 2) / d;  // half rounds up in magnitude
  return static_cast<int64_t>(a < 0 ? -q : q);
}

int64_t ref_requantize(int64_t x, RefMultiplier m) {
  const int left = m.shift > 0 ? m.shift : 0;
  const int right = m.shift > 0 ? 0 : -m.shift;
  const __int128 product = static_cast<__int128>(x) * (int64_t{1} << left) * m.multiplier;
  // round(product / 2^31), ties up; saturates only for -2^31 x -2^31.
  int64_t high = floor_div_pot(product + (static_cast<__int128>(1) << 30), 31);
  if (high > INT32_MAX) high = INT32_MAX;
  return round_away_div_pot(high, right);
}

int64_t ref_requantize_wide(int64_t x, RefMultiplier m) {
  // From 0x7FFF8000 up, rounding would give 0x8000, outside int16, hence the cap.
  const int64_t reduced = m.multiplier < 0x7FFF0000 ? (m.multiplier + (1 << 15)) >> 16 : 0x7FFF;
  // s must be at least 1 for the rounding term, so the shift may not exceed 14.
  const int s = 15 - m.shift;
  return floor_div_pot(static_cast<__int128>(x) * reduced + (static_cast<__int128>(1) << (s - 1)), s);
}

void ref_activation_range(int8_t activation, int64_t type_min, int64_t type_max, float scale,
                          int64_t zero_point, int64_t* lo, int64_t* hi) {
  *lo = type_min;
  *hi = type_max;
  if (activation == 1 || activation == 3) {
    *lo = std::max(type_min, zero_point);
  }
  // Scale 0.05 and zero point -128 give an upper bound of -128 + 120 = -8.
  if (activation == 3) {
    *hi = std::min<int64_t>(type_max, zero_point + std::llround(6.0 / scale));
  }
  if (activation == 2) {
    *lo = std::max<int64_t>(type_min, zero_point - std::llround(1.0 / scale));
    *hi = std::min<int64_t>(type_max, zero_point + std::llround(1.0 / scale));
  }
}

}  // namespace sonmira::testing
