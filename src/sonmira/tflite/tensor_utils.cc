// Portable tensor utilities. Float sums use eight partial accumulators
// combined pairwise, so the summation order is fixed by the code (not by the
// optimiser) and the same on every target; int8 products accumulate exactly
// in int32.
#include "sonmira/tflite/tensor_utils.h"

#include <cmath>
#include <cstring>

namespace sonmira::tflite {
namespace {

inline float dot_float(const float* a, const float* b, int32_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int32_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

inline int32_t dot_int8(const int8_t* a, const int8_t* b, int32_t n) {
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return sum;
}

}  // namespace

void matrix_batch_vector_multiply_accumulate(const float* matrix, int32_t rows, int32_t cols,
                                             const float* vectors, int32_t batch, float* result) {
  for (int32_t b = 0; b < batch; ++b) {
    const float* v = vectors + static_cast<int64_t>(b) * cols;
    float* r = result + static_cast<int64_t>(b) * rows;
    for (int32_t row = 0; row < rows; ++row) {
      r[row] += dot_float(matrix + static_cast<int64_t>(row) * cols, v, cols);
    }
  }
}

void matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows, int32_t cols,
                                             const int8_t* vectors, const float* scaling_factors,
                                             int32_t batch, float* result) {
  matrix_batch_vector_multiply_accumulate(matrix, rows, cols, vectors, scaling_factors, batch,
                                          result, nullptr, nullptr, nullptr);
}

void matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows, int32_t cols,
                                             const int8_t* vectors, const float* scaling_factors,
                                             int32_t batch, float* result,
                                             const float* per_channel_scale,
                                             const int32_t* input_offset,
                                             const int32_t* row_sums) {
  for (int32_t b = 0; b < batch; ++b) {
    const int8_t* v = vectors + static_cast<int64_t>(b) * cols;
    float* r = result + static_cast<int64_t>(b) * rows;
    const float factor = scaling_factors[b];
    const int32_t offset = input_offset != nullptr ? input_offset[b] : 0;
    for (int32_t row = 0; row < rows; ++row) {
      int32_t dot = dot_int8(matrix + static_cast<int64_t>(row) * cols, v, cols);
      if (input_offset != nullptr) dot -= offset * row_sums[row];
      const float scale = per_channel_scale != nullptr ? factor * per_channel_scale[row] : factor;
      r[row] += static_cast<float>(dot) * scale;
    }
  }
}

float vector_vector_dot_product(const float* a, const float* b, int32_t n) {
  return dot_float(a, b, n);
}

void batch_vector_batch_vector_dot_product(const float* a, const float* b, int32_t length,
                                           int32_t count, float* out) {
  for (int32_t k = 0; k < count; ++k) {
    out[k] = dot_float(a + static_cast<int64_t>(k) * length, b + static_cast<int64_t>(k) * length,
                       length);
  }
}

void reduction_sum_vector(const float* in, float* out, int32_t out_size, int32_t reduction) {
  for (int32_t o = 0; o < out_size; ++o) {
    float sum = 0.0f;
    const float* p = in + static_cast<int64_t>(o) * reduction;
    for (int32_t r = 0; r < reduction; ++r) sum += p[r];
    out[o] = sum;
  }
}

void matrix_row_sums(const int8_t* matrix, int32_t rows, int32_t cols, int32_t* sums) {
  for (int32_t r = 0; r < rows; ++r) {
    int32_t sum = 0;
    const int8_t* p = matrix + static_cast<int64_t>(r) * cols;
    for (int32_t c = 0; c < cols; ++c) sum += p[c];
    sums[r] = sum;
  }
}

void symmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized, float* min,
                               float* max, float* scaling_factor) {
  float lo = n > 0 ? values[0] : 0.0f;
  float hi = lo;
  for (int32_t i = 1; i < n; ++i) {
    if (values[i] < lo) lo = values[i];
    if (values[i] > hi) hi = values[i];
  }
  *min = lo;
  *max = hi;
  const float range = std::fmax(std::fabs(lo), std::fabs(hi));
  if (!(range > 0.0f)) {
    // Zero (or NaN) range: nothing to represent.
    if (n > 0) memset(quantized, 0, static_cast<size_t>(n));
    *scaling_factor = 1.0f;
    return;
  }
  *scaling_factor = range / 127.0f;
  const float inverse = 127.0f / range;
  for (int32_t i = 0; i < n; ++i) {
    const float q = std::round(values[i] * inverse);
    // fmin/fmax also map a NaN value to a bound instead of an undefined cast.
    quantized[i] = static_cast<int8_t>(std::fmax(-127.0f, std::fmin(127.0f, q)));
  }
}

void asymmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized,
                                float* scaling_factor, int32_t* offset) {
  float lo = 0.0f;
  float hi = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (values[i] < lo) lo = values[i];
    if (values[i] > hi) hi = values[i];
  }
  if (!(hi > lo)) {
    if (n > 0) memset(quantized, 0, static_cast<size_t>(n));
    *scaling_factor = 1.0f;
    *offset = 0;
    return;
  }
  const double scale = (static_cast<double>(hi) - lo) / 255.0;
  const double zero_point = -128.0 - lo / scale;
  int32_t nudged;
  if (zero_point <= -128.0) {
    nudged = -128;
  } else if (zero_point >= 127.0) {
    nudged = 127;
  } else {
    nudged = static_cast<int32_t>(std::round(zero_point));
  }
  *scaling_factor = static_cast<float>(scale);
  *offset = nudged;
  const float inverse = static_cast<float>(1.0 / scale);
  for (int32_t i = 0; i < n; ++i) {
    const float q = std::round(static_cast<float>(nudged) + values[i] * inverse);
    quantized[i] = static_cast<int8_t>(std::fmax(-128.0f, std::fmin(127.0f, q)));
  }
}

float logistic(float x) {
  if (x > 16.619047164916992f) return 1.0f;
  if (x < -9.0f) return std::exp(x);
  return 1.0f / (1.0f + std::exp(-x));
}

void apply_activation_to_vector(const float* in, int32_t n, FusedActivation activation,
                                float* out) {
  switch (activation) {
    case kActivationNone:
      if (in != out) memmove(out, in, sizeof(float) * static_cast<size_t>(n));
      return;
    case kActivationRelu:
      for (int32_t i = 0; i < n; ++i) out[i] = in[i] < 0.0f ? 0.0f : in[i];
      return;
    case kActivationReluN1To1:
      for (int32_t i = 0; i < n; ++i) out[i] = in[i] < -1.0f ? -1.0f : (in[i] > 1.0f ? 1.0f : in[i]);
      return;
    case kActivationRelu6:
      for (int32_t i = 0; i < n; ++i) out[i] = in[i] < 0.0f ? 0.0f : (in[i] > 6.0f ? 6.0f : in[i]);
      return;
    case kActivationTanh:
      for (int32_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
      return;
    case kActivationSignBit:
      for (int32_t i = 0; i < n; ++i) out[i] = std::signbit(in[i]) ? 1.0f : 0.0f;
      return;
    case kActivationSigmoid:
      for (int32_t i = 0; i < n; ++i) out[i] = logistic(in[i]);
      return;
  }
  if (in != out) memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

bool is_zero_vector(const float* values, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (values[i] != 0.0f) return false;
  }
  return true;
}

void vector_batch_vector_assign(const float* vector, int32_t n, int32_t batch, float* out) {
  for (int32_t b = 0; b < batch; ++b) {
    memcpy(out + static_cast<int64_t>(b) * n, vector, sizeof(float) * static_cast<size_t>(n));
  }
}

void cwise_clipping(float* values, int32_t n, float clip) {
  for (int32_t i = 0; i < n; ++i) {
    if (values[i] > clip) values[i] = clip;
    if (values[i] < -clip) values[i] = -clip;
  }
}

}  // namespace sonmira::tflite
