// The arithmetic of the quantised kernels written out as plain formulas
// (exact 128-bit products, explicit rounding rules), for computing the
// expected values of integer kernel and network tests.
#pragma once

#include <cstdint>

namespace sonmira::testing {

// m ~ multiplier x 2^(shift - 31): frexp, round half away from zero, 2^31
// carried into the exponent, exponents below -31 flushed to 0.
struct RefMultiplier {
  int64_t multiplier;
  int shift;
};
RefMultiplier ref_multiplier(double m);

// round(x x multiplier x 2^(shift - 31)) the way the kernels do it with an
// int32 accumulator: first round(x 2^max(shift,0) M / 2^31) with ties toward
// +infinity, then a division by 2^max(-shift,0) with ties away from zero.
int64_t ref_requantize(int64_t x, RefMultiplier m);
// The int64-accumulator form: M reduced to 16 bits, one division by
// 2^(15 - shift) rounding ties toward +infinity.
int64_t ref_requantize_wide(int64_t x, RefMultiplier m);

// floor(a / 2^k) and round(a / 2^k) with ties away from zero.
int64_t floor_div_pot(__int128 a, int k);
int64_t round_away_div_pot(__int128 a, int k);

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The clamp of a fused activation (file encoding: 1 RELU, 2 RELU_N1_TO_1,
// 3 RELU6) for an output of range [type_min, type_max], scale and zero
// point: RELU from z, RELU6 up to z + 6 / s, RELU_N1_TO_1 within z -+ 1 / s,
// clipped to the type.
void ref_activation_range(int8_t activation, int64_t type_min, int64_t type_max, float scale,
                          int64_t zero_point, int64_t* lo, int64_t* hi);

}  // namespace sonmira::testing
