// Post-processing of a network's raw int32 outputs into the int16 values the
// engines compare with their thresholds (Q15 probabilities for the softmax
// and sigmoid functions) and, for some functions, float values.
#pragma once

#include <cstdint>

namespace sonmira {

enum OutputFunction : uint32_t {
  kOutputFloatSoftmax = 0,    // float softmax of outputs / scale
  kOutputIntegerSoftmax = 1,  // fixed-point softmax, Q15
  kOutputInt8 = 2,            // outputs / scale clamped to −128 … 127
  kOutputIntegerSigmoid = 3,  // fixed-point sigmoid, Q15
  kOutputIdentity = 4,        // low 16 bits of each output
  kOutputScaling = 5,         // low 16 bits of scale × output
};

// Applies output function `function` to the n raw `outputs` with scale `a`
// (the last layer's output_scale), writing n values to int16_outputs and, for
// functions 0, 1 and 3, to float_outputs (function 1 also uses float_outputs
// as temporary storage). Returns false after logging "Unknown network output
// function %d\n" for a function above 5; nothing is written then.
bool output_function_apply(uint32_t function, const int32_t* outputs, int32_t n, int32_t a,
                           int16_t* int16_outputs, float* float_outputs);

// Q25 approximation of 2^25 · exp(−h / 65536), piecewise by the bit length of h.
uint32_t output_exp_q25(uint32_t h);

// Q25 approximations of 2^25 / (1 + exp(−d / 65536)) (positive inputs) and
// 2^25 / (1 + exp(d / 65536)) (negative inputs), piecewise by the bit length of d.
uint32_t output_sigmoid_positive_q25(uint32_t d);
uint32_t output_sigmoid_negative_q25(uint32_t d);

}  // namespace sonmira
