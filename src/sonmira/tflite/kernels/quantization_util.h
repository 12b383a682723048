// Prepare-time derivations of the quantised kernels: quantised multipliers
// from real ratios, clamp ranges of fused activations in the quantised
// domain, power-of-two checks of scales, the float-built 256-entry look-up
// tables of the 8-bit activations, the sigmoid table of the 16-bit ones,
// and the helpers of the fixed-point softmax and layer normalisation.
//
// None of these run while a model is invoked; kernels store their results
// in their per-node data.
#pragma once

#include <cstdint>

#include "sonmira/tflite/kernel_api.h"

namespace sonmira::tflite {

// A real multiplier m ~ multiplier * 2^(shift - 31), multiplier in
// [2^30, 2^31) (0 for m = 0).
struct QuantizedMultiplier {
  int32_t multiplier;
  int32_t shift;
};

// frexp(m) = f * 2^e; multiplier = round(f * 2^31) (half away from zero,
// in double), 2^31 becoming 2^30 with e + 1; e < -31 flushes to 0. Returns
// false (and 0) for a negative, infinite or NaN m.
bool quantize_multiplier(double m, QuantizedMultiplier* out);

// As quantize_multiplier, but refuses m outside (0, 1) (shift <= 0), or
// outside (1, +inf) for the second form (shift >= 1).
bool quantize_multiplier_smaller_than_one(double m, QuantizedMultiplier* out);
bool quantize_multiplier_greater_than_one(double m, QuantizedMultiplier* out);

// Integer range of a quantised type: [-128, 127], [0, 255], [-32768, 32767],
// the int32 range. False for other types.
bool quantized_type_range(TensorType type, int32_t* min, int32_t* max);

// Clamp range of a fused activation for an output of `type`, scale and zero
// point: NONE (and TANH, SIGN_BIT, sigmoid) give the type's range; RELU
// [max(min, z), max]; RELU6 up to z + round(6 / scale); RELU_N1_TO_1
// [z + round(-1 / scale), z + round(1 / scale)], clipped to the type. The
// divisions are float and the rounding half away from zero. False when a
// bound does not fit int32 (or the type is not quantised).
bool quantized_activation_range(FusedActivation activation, TensorType type, float scale,
                                int32_t zero_point, int32_t* min, int32_t* max);

// log2(x) computed in float as logf(x) * (1 / logf(2)), rounded to the
// nearest integer; true when it is within 1e-3 of that integer.
bool checked_log2(float x, int32_t* log2_result);

// floor((2^integer_bits - 1) * 2^(total_bits - integer_bits) / 2^shift), in
// double: the largest input difference a fixed-point exp or logistic needs.
int32_t calculate_input_radius(int integer_bits, int shift, int total_bits = 31);

// The 256-entry table of an 8-bit activation: for every input code v,
// out = clamp(int(roundf(f(s_in * (v - z_in)) * (1 / s_out)) + z_out)),
// with f evaluated in float and the table indexed by the code's byte
// (int8 tables run 0 ... 127, -128 ... -1).
enum class LutFunction { kLogistic, kTanh };
void lut_populate_int8(LutFunction function, float input_scale, int32_t input_zero_point,
                       float output_scale, int32_t output_zero_point, int8_t* table);
void lut_populate_uint8(LutFunction function, float input_scale, int32_t input_zero_point,
                        float output_scale, int32_t output_zero_point, uint8_t* table);

// sigmoid(i / 24) in unsigned 0.16 fixed point for i = 0 ... 255, the
// table the 16-bit logistic and tanh interpolate in.
extern const uint16_t kSigmoidTableUint16[256];

// 1 / sqrt(v) ~ multiplier * 2^(shift - 31) for the layer normalisation of
// the integer LSTM, by five Newton steps in Q3 (v <= 1 gives 2^31 - 1, 0);
// the shift is returned negated when reverse_shift is -1, as the caller
// applies it.
void inv_sqrt_quantized_multiplier_exp(int32_t v, int32_t reverse_shift, int32_t* multiplier,
                                       int32_t* shift);

}  // namespace sonmira::tflite
