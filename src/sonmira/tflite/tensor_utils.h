// Vector arithmetic used by the kernels (fully connected, SVDF, Svdf3D, LSTM):
// matrix-batch-vector multiply-accumulate in float and hybrid int8 form, dot
// products, reduction sums, symmetric and asymmetric int8 quantisation and
// the vector activations. Float sums run over eight interleaved partial
// accumulators in a fixed order; the SSE2 forms keep that order exactly.
#pragma once

#include <cstdint>

#include "sonmira/tflite/kernel_api.h"

namespace sonmira::tflite {

// result[b][r] += sum over c of matrix[r][c] * vectors[b][c]; matrix is
// rows x cols, vectors batch x cols, result batch x rows (row-major).
void matrix_batch_vector_multiply_accumulate(const float* matrix, int32_t rows, int32_t cols,
                                             const float* vectors, int32_t batch, float* result);

// Portable (scalar) forms of the float matrix product above and of
// batch_vector_batch_vector_dot_product below; the SSE2 forms match them bit
// for bit (tests compare them).
void portable_matrix_batch_vector_multiply_accumulate(const float* matrix, int32_t rows,
                                                      int32_t cols, const float* vectors,
                                                      int32_t batch, float* result);
void portable_batch_vector_batch_vector_dot_product(const float* a, const float* b,
                                                    int32_t length, int32_t count, float* out);

// Hybrid form: result[b][r] += (int32 sum over c of matrix[r][c] *
// vectors[b][c]) * scaling_factors[b].
void matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows, int32_t cols,
                                             const int8_t* vectors, const float* scaling_factors,
                                             int32_t batch, float* result);

// Hybrid form with optional per-row scales (per_channel_scale[r] multiplies
// the factor; null for none) and optional asymmetric input offsets
// (input_offset[b] x row_sums[r] is subtracted from the integer sum; both null
// for symmetric inputs).
void matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows, int32_t cols,
                                             const int8_t* vectors, const float* scaling_factors,
                                             int32_t batch, float* result,
                                             const float* per_channel_scale,
                                             const int32_t* input_offset,
                                             const int32_t* row_sums);

// Portable form of the hybrid product above (the SSE2 form matches it).
void portable_matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows,
                                                      int32_t cols, const int8_t* vectors,
                                                      const float* scaling_factors, int32_t batch,
                                                      float* result,
                                                      const float* per_channel_scale,
                                                      const int32_t* input_offset,
                                                      const int32_t* row_sums);

// Integer form: result[b][r] = sum over c of matrix[r][c] * vectors[b][c],
// exact and wrapping in int32 (assigns; result is batch x rows).
void matrix_batch_vector_multiply_int32(const int8_t* matrix, int32_t rows, int32_t cols,
                                        const int8_t* vectors, int32_t batch, int32_t* result);

// Portable form of the integer product above (the SSE2 form matches it).
void portable_matrix_batch_vector_multiply_int32(const int8_t* matrix, int32_t rows, int32_t cols,
                                                 const int8_t* vectors, int32_t batch,
                                                 int32_t* result);

// sum over i of a[i] * b[i].
float vector_vector_dot_product(const float* a, const float* b, int32_t n);

// sum over i of a[i] * b[i] for int16 vectors, exact and wrapping in int32
// (the integer SVDF's time products).
int32_t vector_vector_dot_product_int16(const int16_t* a, const int16_t* b, int32_t n);
int32_t portable_vector_vector_dot_product_int16(const int16_t* a, const int16_t* b, int32_t n);

// out[k] = dot(a + k x length, b + k x length, length) for k < count.
void batch_vector_batch_vector_dot_product(const float* a, const float* b, int32_t length,
                                           int32_t count, float* out);

// out[o] = sum over r < reduction of in[o x reduction + r] (assigns).
void reduction_sum_vector(const float* in, float* out, int32_t out_size, int32_t reduction);

// sums[r] = sum over c of matrix[r][c].
void matrix_row_sums(const int8_t* matrix, int32_t rows, int32_t cols, int32_t* sums);

// Symmetric int8 quantisation of n values: range = max(|min|, |max|); all 0
// with factor 1 when the range is 0, else q = round(x * 127 / range) clamped
// to [-127, 127] (half away from zero) and factor = range / 127.
void symmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized, float* min,
                               float* max, float* scaling_factor);

// Portable form of symmetric_quantize_floats (the SSE2 form matches it).
void portable_symmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized,
                                        float* min, float* max, float* scaling_factor);

// Asymmetric int8 quantisation: the range [min(0, min), max(0, max)] maps to
// [-128, 127] with a nudged zero point `offset`; q = round(offset + x /
// factor) clamped to [-128, 127]. All 0, factor 1 and offset 0 for an empty range.
void asymmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized,
                                float* scaling_factor, int32_t* offset);

// Quantises `batch` rows of `n` values each for a hybrid product: row b into
// quantized[b * n …] with scaling_factors[b] and (asymmetric) offsets[b], or
// symmetrically with offsets[b] = 0.
void quantize_rows(const float* values, int32_t batch, int32_t n, bool asymmetric,
                   int8_t* quantized, float* scaling_factors, int32_t* offsets);

// out[i] = activation(in[i]); in and out may be the same array. Supports
// NONE, RELU, RELU_N1_TO_1, RELU6, TANH, SIGN_BIT and sigmoid.
void apply_activation_to_vector(const float* in, int32_t n, FusedActivation activation,
                                float* out);

// 1 / (1 + e^-x), with the reference kernel's tails (1 above
// 16.619047164916992, e^x below -9).
float logistic(float x);

// True when every value is 0.
bool is_zero_vector(const float* values, int32_t n);

// Copies the n values of `vector` into each of `batch` rows of `out`.
void vector_batch_vector_assign(const float* vector, int32_t n, int32_t batch, float* out);

// Clamps every value to [-clip, clip].
void cwise_clipping(float* values, int32_t n, float clip);

}  // namespace sonmira::tflite
