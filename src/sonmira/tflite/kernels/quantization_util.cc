// Prepare-time derivations of the quantised kernels (quantization_util.h).
#include "sonmira/tflite/kernels/quantization_util.h"

#include <cmath>
#include <limits>

#include "sonmira/tflite/kernels/fixed_point.h"

namespace sonmira::tflite {

// Turns real-valued scales into the integers and tables that quantised kernels use. Ratios are
// split by frexp into a 31-bit multiplier and a power-of-two shift, with two stricter wrappers
// that also bound the shift. Activation ranges start from the type's limits and are narrowed by
// quantised bounds, while the 8-bit look-up tables evaluate the function once per input code. The
// functions share no mutable state; most report unusable input through a false return, which
// callers must check.
bool quantize_multiplier(double m, QuantizedMultiplier* out) {
  out->multiplier = 0;
  out->shift = 0;
  // Written as !(m >= 0.0) so that NaN, for which every comparison is false, is refused along with
  // negatives.
  if (!(m >= 0.0) || !std::isfinite(m)) return false;
  if (m == 0.0) return true;
  int exponent = 0;
  // frexp gives a fraction in [0.5, 1), which becomes a multiplier in [2^30, 2^31]. For m = 3 the
  // fraction is 0.75 and the exponent 2, so the result is 1610612736 with shift 2.
  const double fraction = std::frexp(m, &exponent);
  int64_t q = static_cast<int64_t>(std::round(fraction * static_cast<double>(int64_t{1} << 31)));
  // A fraction just below 1 can round up to 2^31, which does not fit int32. Halving it and raising
  // the exponent keeps the value the same.
  if (q == (int64_t{1} << 31)) {
    q /= 2;
    ++exponent;
  }
  // Both outputs are still 0 from the top of the function, so a tiny ratio succeeds as an exact
  // zero multiplier.
  if (exponent < -31) return true;  // too small to matter: 0
  out->multiplier = static_cast<int32_t>(q);
  out->shift = exponent;
  return true;
}

// The shift is tested as well as m: a value just below 1 can carry in the rounding and come out as
// 2^30 with shift 1, which is refused.
bool quantize_multiplier_smaller_than_one(double m, QuantizedMultiplier* out) {
  if (!(m > 0.0 && m < 1.0)) {
    out->multiplier = 0;
    out->shift = 0;
    return false;
  }
  return quantize_multiplier(m, out) && out->shift <= 0;
}

// Anything above 1 has a frexp exponent of at least 1, so the shift test holds for finite m;
// infinity is refused by quantize_multiplier.
bool quantize_multiplier_greater_than_one(double m, QuantizedMultiplier* out) {
  if (!(m > 1.0)) {
    out->multiplier = 0;
    out->shift = 0;
    return false;
  }
  return quantize_multiplier(m, out) && out->shift >= 1;
}

bool quantized_type_range(TensorType type, int32_t* min, int32_t* max) {
  switch (type) {
    case kTfLiteInt8: *min = -128; *max = 127; return true;
    case kTfLiteUInt8: *min = 0; *max = 255; return true;
    case kTfLiteInt16: *min = -32768; *max = 32767; return true;
    case kTfLiteInt32:
      *min = std::numeric_limits<int32_t>::min();
      *max = std::numeric_limits<int32_t>::max();
      return true;
    // min and max are left untouched here, so the caller may read them only after a true return.
    default: return false;
  }
}

namespace {

// z + round(f / scale) (float division, half away from zero); false when
// it does not fit int32.
bool quantize_bound(float f, float scale, int32_t zero_point, int32_t* out) {
  const float q = std::round(f / scale);
  // Catches a zero scale, which divides to infinity or NaN, before the value reaches an integer
  // cast.
  if (!std::isfinite(q)) return false;
  // The sum is formed in double, where every int32 zero point is exact; float would lose low bits
  // above 2^24.
  const double v = static_cast<double>(zero_point) + static_cast<double>(q);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Starts from the full type range and lets the activation narrow it. For int8 with scale 0.05 and
// zero point -128, RELU6 gives a lower bound of -128 and an upper bound of -128 + 120 = -8. With
// scale 0.02 the upper bound would be 172 and is clipped to 127. min and max are written only on
// success.
bool quantized_activation_range(FusedActivation activation, TensorType type, float scale,
                                int32_t zero_point, int32_t* min, int32_t* max) {
  int32_t qmin = 0;
  int32_t qmax = 0;
  if (!quantized_type_range(type, &qmin, &qmax)) return false;
  int32_t lo = qmin;
  int32_t hi = qmax;
  int32_t bound = 0;
  switch (activation) {
    case kActivationRelu:
      if (!quantize_bound(0.0f, scale, zero_point, &bound)) return false;
      lo = bound > qmin ? bound : qmin;
      break;
    case kActivationRelu6:
      if (!quantize_bound(0.0f, scale, zero_point, &bound)) return false;
      lo = bound > qmin ? bound : qmin;
      if (!quantize_bound(6.0f, scale, zero_point, &bound)) return false;
      hi = bound < qmax ? bound : qmax;
      break;
    case kActivationReluN1To1:
      if (!quantize_bound(-1.0f, scale, zero_point, &bound)) return false;
      lo = bound > qmin ? bound : qmin;
      if (!quantize_bound(1.0f, scale, zero_point, &bound)) return false;
      hi = bound < qmax ? bound : qmax;
      break;
    // Activations without a clamp of their own keep the whole type range, and the scale is not
    // looked at.
    default:
      break;
  }
  *min = lo;
  *max = hi;
  return true;
}

// For x = 0.25 the result is -2 and true; for x = 0.3 the logarithm is about -1.74, so -2 is
// stored but false returned. Zero, negative, infinite and NaN input gives 0 and false.
bool checked_log2(float x, int32_t* log2_result) {
  const float log2 = std::log(x) * (1.0f / std::log(2.0f));
  const float rounded = std::round(log2);
  if (!std::isfinite(rounded)) {
    *log2_result = 0;
    return false;
  }
  *log2_result = static_cast<int32_t>(rounded);
  return std::fabs(log2 - rounded) < 1e-3f;
}

// With integer_bits 5, shift 20 and total_bits 31 this is 31 * 2^26 / 2^20 = 1984.
int32_t calculate_input_radius(int integer_bits, int shift, int total_bits) {
  const double max_input = (std::ldexp(1.0, integer_bits) - 1.0) *
                           std::ldexp(1.0, total_bits - integer_bits) / std::ldexp(1.0, shift);
  return static_cast<int32_t>(std::floor(max_input));
}

namespace {

inline float lut_function(LutFunction function, float x) {
  if (function == LutFunction::kTanh) return std::tanh(x);
  return 1.0f / (1.0f + std::exp(-x));
}

// Runs over every code of T with an int32 counter, because a counter of type T could never exceed
// kMax and the loop would not end. For an int8 logistic with output scale 1/256 and zero point
// -128, the code equal to the input zero point gives 0.5 * 256 - 128 = 0.
template <typename T>
void lut_populate(LutFunction function, float input_scale, int32_t input_zero_point,
                  float output_scale, int32_t output_zero_point, T* table) {
  const float inverse_scale = 1.0f / output_scale;
  constexpr int32_t kMin = std::numeric_limits<T>::min();
  constexpr int32_t kMax = std::numeric_limits<T>::max();
  for (int32_t v = kMin; v <= kMax; ++v) {
    const float dequantized = input_scale * static_cast<float>(v - input_zero_point);
    const float transformed = lut_function(function, dequantized);
    const float rescaled = std::round(transformed * inverse_scale);
    const float shifted = rescaled + static_cast<float>(output_zero_point);
    // The limits are compared in float before the cast, since converting an out-of-range float to
    // int32 is undefined.
    int32_t q = kMin;
    if (shifted >= static_cast<float>(kMax)) {
      q = kMax;
    } else if (shifted > static_cast<float>(kMin)) {
      q = static_cast<int32_t>(shifted);
    }
    // Going through T and then uint8_t puts negative codes in the upper half: int8 -1 lands at
    // index 255.
    table[static_cast<uint8_t>(static_cast<T>(v))] = static_cast<T>(q);
  }
}

}  // namespace

void lut_populate_int8(LutFunction function, float input_scale, int32_t input_zero_point,
                       float output_scale, int32_t output_zero_point, int8_t* table) {
  lut_populate(function, input_scale, input_zero_point, output_scale, output_zero_point, table);
}

void lut_populate_uint8(LutFunction function, float input_scale, int32_t input_zero_point,
                        float output_scale, int32_t output_zero_point, uint8_t* table) {
  lut_populate(function, input_scale, input_zero_point, output_scale, output_zero_point, table);
}

// T[i] = min(65535, round(65536 / (1 + exp(-i / 24)))), in double, plus 1
// at the 44 entries where the table the converter's integer kernels use lies
// one above the rounded value: i = 4, 8, 12, 14, 15, 16, 17, 19, 20, 21, 22,
// 25, 27, 28, 29, 30, 31, 33, 34, 35, 37, 39, 40, 41, 43, 44, 45, 46, 49, 50,
// 54, 62, 63, 64, 66, 82, 86, 93, 100, 103, 112, 116, 135, 255.
const uint16_t kSigmoidTableUint16[256] = {
    32768, 33451, 34133, 34813, 35493, 36169, 36843, 37513, 38180, 38841,
    39498, 40149, 40794, 41432, 42064, 42688, 43304, 43912, 44511, 45102,
    45683, 46255, 46817, 47369, 47911, 48443, 48964, 49475, 49975, 50464,
    50942, 51409, 51865, 52311, 52745, 53169, 53581, 53983, 54374, 54755,
    55125, 55485, 55834, 56174, 56503, 56823, 57133, 57433, 57724, 58007,
    58280, 58544, 58800, 59048, 59288, 59519, 59743, 59959, 60168, 60370,
    60565, 60753, 60935, 61110, 61279, 61441, 61599, 61750, 61896, 62036,
    62172, 62302, 62428, 62549, 62666, 62778, 62886, 62990, 63090, 63186,
    63279, 63368, 63454, 63536, 63615, 63691, 63765, 63835, 63903, 63968,
    64030, 64090, 64148, 64204, 64257, 64308, 64357, 64405, 64450, 64494,
    64536, 64576, 64614, 64652, 64687, 64721, 64754, 64786, 64816, 64845,
    64873, 64900, 64926, 64950, 64974, 64997, 65019, 65039, 65060, 65079,
    65097, 65115, 65132, 65149, 65164, 65179, 65194, 65208, 65221, 65234,
    65246, 65258, 65269, 65280, 65291, 65301, 65310, 65319, 65328, 65337,
    65345, 65352, 65360, 65367, 65374, 65381, 65387, 65393, 65399, 65404,
    65410, 65415, 65420, 65425, 65429, 65433, 65438, 65442, 65445, 65449,
    65453, 65456, 65459, 65462, 65465, 65468, 65471, 65474, 65476, 65479,
    65481, 65483, 65485, 65488, 65489, 65491, 65493, 65495, 65497, 65498,
    65500, 65501, 65503, 65504, 65505, 65507, 65508, 65509, 65510, 65511,
    65512, 65513, 65514, 65515, 65516, 65517, 65517, 65518, 65519, 65520,
    65520, 65521, 65522, 65522, 65523, 65523, 65524, 65524, 65525, 65525,
    65526, 65526, 65526, 65527, 65527, 65528, 65528, 65528, 65529, 65529,
    65529, 65529, 65530, 65530, 65530, 65530, 65531, 65531, 65531, 65531,
    65531, 65532, 65532, 65532, 65532, 65532, 65532, 65533, 65533, 65533,
    65533, 65533, 65533, 65533, 65533, 65534, 65534, 65534, 65534, 65534,
    65534, 65534, 65534, 65534, 65534, 65535
};

void inv_sqrt_quantized_multiplier_exp(int32_t v, int32_t reverse_shift, int32_t* multiplier,
                                       int32_t* shift) {
  using F = FixedPoint32;
  // Handles zero, one and negative input up front; __builtin_clz is undefined for 0 and the steps
  // below need v >= 2.
  if (v <= 1) {
    *multiplier = std::numeric_limits<int32_t>::max();
    *shift = 0;
    return;
  }
  // s counts right shifts. Each division of v by 4 doubles 1 / sqrt(v), so one more right shift
  // makes up for it.
  int32_t s = 11;
  while (v >= (1 << 29)) {
    v /= 4;
    ++s;
  }
  const int leading_zeros = __builtin_clz(static_cast<uint32_t>(v));
  // v moves by an even number of bits, 2 * p, because the square root halves the exponent and s
  // must stay whole. Afterwards v lies in [2^27, 2^29).
  const int p = (leading_zeros - 1) / 2 - 1;
  s -= p;
  v = wrapping_shift_left(v, 2 * p);
  // In Q3: x converges to 1 / sqrt(v / 2) with v / 2 in [1, 4).
  const int32_t input = v >> 1;
  const int32_t half_input = rounding_divide_by_pot(input, 1);
  const int32_t half_three = F::constant_pot(3, 0) + F::constant_pot(3, -1);  // 1.5 in Q3
  int32_t x = F::one(3);
  // Each step is x = 1.5 x - (input / 2) x^3. Products add their integer bits, so the cube is in
  // Q9 and the difference in Q6, and both are brought back to Q3.
  for (int i = 0; i < 5; ++i) {
    const int32_t x3 = F::rescale(F::mul(F::mul(x, x), x), 9, 3);
    x = F::rescale(F::sub(F::mul(half_three, x), F::mul(half_input, x3)), 6, 3);
  }
  const int32_t half_sqrt2 = 1518500250;  // sqrt(2) / 2 in Q0
  // Removes the factor sqrt(2) left by iterating on v / 2 instead of v.
  x = F::mul(x, half_sqrt2);
  // A negative right shift is folded into the multiplier. For v = 4, p is 13 and s is -2; x ends
  // near 2^28, is shifted to about 2^30, and with shift 0 that stands for 0.5.
  if (s < 0) {
    x = wrapping_shift_left(x, -s);
    s = 0;
  }
  *multiplier = x;
  *shift = s * reverse_shift;
}

}  // namespace sonmira::tflite
