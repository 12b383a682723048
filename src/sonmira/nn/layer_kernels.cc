// Quantized layer kernels. Every layer output is an int32 dot product of one
// input window with one weight row, plus a bias, through the activation, then
// divided by the layer's output scale (truncating) and clamped to int8.
//
// Numeric choices: sums are taken modulo 2^32 (unsigned arithmetic), which is
// what a 32-bit accumulator gives and what makes the order of the additions,
// and therefore the vector form, irrelevant to the result. Row lengths are
// rounded up to whole groups (4 for int16 inputs, 8 for int8 inputs) as part
// of the arithmetic. Activation is done in unsigned arithmetic so that
// INT32_MIN and a scale of −1 cannot overflow; the division by the output
// scale is done in double precision, which is exact after truncation.
//
// The SSE2 section widens weights to int16 with an offset of 128 (unpack
// with zero, corrected once per row) and multiplies with pmaddwd, which yields
// exact 32-bit pair sums; it works on eight weight rows at a time so that each
// input vector is shared.
#include "sonmira/math/fixed_point.h"
#include "sonmira/nn/layer_kernels.h"

#include <cstring>

#include "sonmira/support/log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sonmira {
namespace {

// Output values are computed in chunks of this many rows into a stack buffer.
constexpr int32_t kRowChunk = 64;

inline int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Bytes of a layer's weight blob the kernels may read: the blob spans whole
// groups of 8 elements.
int64_t weight_capacity(const LayerData* layer) {
  if (layer->weights == nullptr || layer->bytes_per_weight <= 0) return 0;
  return round_up(static_cast<uint32_t>(layer->weights_size), 8) * layer->bytes_per_weight;
}

// out[k] = x · weight row (offset + k · step) over `length` values rounded
// to the group, for k < rows. The build guarantees that every row's `length`
// values lie in the blob; the rounding may reach up to 7 bytes past it, and
// those positions read as zeros instead of bytes that do not belong to it.
template <typename Input>
void dot_rows_within(const Input* x, const int8_t* w, int64_t offset, int64_t step, int32_t rows,
                     int32_t length, int64_t capacity, int32_t* out) {
  const int64_t group = sizeof(Input) == 2 ? 4 : 8;
  const int64_t n = round_up(length, group);
  int32_t safe = 0;
  if (offset >= 0 && offset + n <= capacity) {
    if (step == 0) {
      safe = rows;
    } else if (step > 0) {
      const int64_t fit = (capacity - offset - n) / step + 1;
      safe = fit < rows ? static_cast<int32_t>(fit) : rows;
    }
  }
  if (safe > 0) {
    if constexpr (sizeof(Input) == 2) {
      dot_rows_int16_int8(x, w + offset, step, safe, length, out);
    } else {
      dot_rows_int8_int8(x, w + offset, step, safe, length, out);
    }
  }
  for (int32_t k = safe; k < rows; ++k) {
    const int64_t start = offset + k * step;
    uint32_t acc = 0;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = start + i;
      if (at >= 0 && at < capacity) acc += static_cast<uint32_t>(int32_t{x[i]} * w[at]);
    }
    out[k] = static_cast<int32_t>(acc);
  }
}

// dest[k · dest_stride] = out(acc[k] + b[first_bias + k]) for k < n: the
// output stage of every kernel, written as plain loops over the chunk so that
// each step vectorises (acc is overwritten).
void store_outputs(const LayerData* layer, int32_t* acc, int32_t n, int64_t first_bias,
                   int8_t* dest, int64_t dest_stride) {
  if (layer->biases != nullptr) {
    const int32_t* b = layer->biases + first_bias;
    for (int32_t k = 0; k < n; ++k) acc[k] = wrapping_add(acc[k], b[k]);
  }
  if (layer->activation_type == 0) {
    for (int32_t k = 0; k < n; ++k) acc[k] = acc[k] > 0 ? acc[k] : 0;
  } else if (layer->activation_type == 2) {
    for (int32_t k = 0; k < n; ++k) acc[k] = layer_activate(2, acc[k]);
  }
  int8_t out[kRowChunk];
  if (layer->output_scale == 0) {
    for (int32_t k = 0; k < n; ++k) out[k] = 0;
  } else {
    // Exact truncated quotients through double precision (see layer_output).
    const double scale = layer->output_scale;
    for (int32_t k = 0; k < n; ++k) {
      double q = static_cast<double>(acc[k]) / scale;
      q = q < -128.0 ? -128.0 : q;
      q = q > 127.0 ? 127.0 : q;
      out[k] = static_cast<int8_t>(static_cast<int32_t>(q));
    }
  }
  if (dest_stride == 1) {
    memcpy(dest, out, static_cast<size_t>(n));
  } else {
    for (int32_t k = 0; k < n; ++k) dest[k * dest_stride] = out[k];
  }
}

// The rows of a layer as the first-layer and hidden-layer kernels use them:
// dest[k · dest_stride] = out(x · W_(first_row + k) + b[first_bias + k]) for
// k < rows, over `length` input values (no products when length < 1).
template <typename Input>
void layer_rows(const LayerData* layer, const Input* x, int64_t x_offset,
                int64_t first_row_offset, int32_t row_step, int32_t rows, int32_t length,
                int64_t first_bias, int8_t* dest, int64_t dest_stride) {
  const int64_t capacity = length >= 1 ? weight_capacity(layer) : 0;
  int32_t sums[kRowChunk];
  for (int32_t k0 = 0; k0 < rows; k0 += kRowChunk) {
    const int32_t n = rows - k0 < kRowChunk ? rows - k0 : kRowChunk;
    if (length < 1) {
      for (int32_t k = 0; k < n; ++k) sums[k] = 0;
    } else {
      dot_rows_within(x + x_offset, layer->weights, first_row_offset + int64_t{k0} * row_step,
                      row_step, n, length, capacity, sums);
    }
    store_outputs(layer, sums, n, first_bias + k0, dest + k0 * dest_stride, dest_stride);
  }
}

// Kind 2 in matrix form: the input holds patch_cols column blocks of
// input_rows rows of patch_node_depth values. For every output row a window
// of patch_cols × patch_rows rows is gathered (zero rows outside the input)
// and every filter is applied to it.
template <typename Input>
void convolution_matrix(const LayerData* layer, const Input* x, int32_t row_step, int8_t* dest,
                        uint8_t* scratch) {
  Input* window = reinterpret_cast<Input*>(scratch);
  const int64_t depth = layer->patch_node_depth;
  const int64_t rows = layer->input_rows;
  const int64_t cols = depth != 0 ? layer->patch_cols : 0;  // a window of depth 0 is empty
  for (int64_t i = 0; i < layer->output_rows; ++i) {
    const int64_t r0 = int64_t{layer->stride_rows} * i - layer->pad_top;
    for (int64_t c = 0; c < cols; ++c) {
      for (int64_t q = 0; q < layer->patch_rows; ++q) {
        Input* to = window + (c * layer->patch_rows + q) * depth;
        const int64_t row = r0 + q;
        if (row >= 0 && row < rows) {
          memcpy(to, x + (c * rows + row) * depth, static_cast<size_t>(depth) * sizeof(Input));
        } else {
          memset(to, 0, static_cast<size_t>(depth) * sizeof(Input));
        }
      }
    }
    layer_rows(layer, window, 0, 0, row_step, layer->num_patches, row_step, 0,
               dest + i * layer->num_patches, 1);
  }
}

// Kind 5: output j is the sum over taps t of x[j + t·N] × W[j + t·N].
template <typename Input>
void tapped(const LayerData* layer, const Input* x, int8_t* dest) {
  const int64_t n = layer->output_dimension;
  const int64_t taps = layer->weights_stride;
  for (int64_t j = 0; j < n; ++j) {
    uint32_t acc = 0;
    for (int64_t t = 0; t < taps; ++t) {
      acc += static_cast<uint32_t>(int32_t{x[j + t * n]} * int32_t{layer->weights[j + t * n]});
    }
    int32_t sum = static_cast<int32_t>(acc);
    if (layer->biases != nullptr) sum = wrapping_add(sum, layer->biases[j]);
    dest[j] = layer_output(layer->activation_type, layer->output_scale, sum);
  }
}

int8_t max_int8(int8_t a, int8_t b) { return a > b ? a : b; }

// Kind 3: max pooling over column blocks, then over patch_rows rows.
void max_pooling(const LayerData* layer, const int8_t* x, int8_t* dest, uint8_t* scratch) {
  const int64_t depth = layer->patch_node_depth;
  const int64_t rows = layer->input_rows;
  if (rows != 0) {
    int8_t* m = reinterpret_cast<int8_t*>(scratch);
    for (int64_t q = 0; q < rows; ++q) {
      for (int64_t d = 0; d < depth; ++d) {
        int8_t v = INT8_MIN;
        for (int64_t c = 0; c < layer->patch_cols; ++c) v = max_int8(v, x[(c * rows + q) * depth + d]);
        m[q * depth + d] = v;
      }
    }
    for (int64_t i = 0; i < layer->output_rows; ++i) {
      const int64_t r0 = int64_t{layer->stride_rows} * i - layer->pad_top;
      const int64_t rs = r0 > 0 ? r0 : 0;
      const int64_t n = rows < layer->patch_rows + r0 ? rows - rs
                                                      : layer->patch_rows + (r0 < 0 ? r0 : 0);
      for (int64_t d = 0; d < depth; ++d) {
        int8_t v = m[rs * depth + d];
        for (int64_t k = 1; k < n; ++k) v = max_int8(v, m[(rs + k) * depth + d]);
        dest[i * depth + d] = v;
      }
    }
    return;
  }
  for (int64_t p = 0; p < layer->num_patches; ++p) {
    for (int64_t d = 0; d < depth; ++d) {
      int8_t v = INT8_MIN;
      for (int64_t c = 0; c < layer->patch_cols; ++c) {
        v = max_int8(v, x[(p * layer->stride_cols + c) * depth + d]);
      }
      dest[p * depth + d] = v;
    }
  }
}

#if defined(__SSE2__)

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i load4(const void* p) {
  int32_t v;
  memcpy(&v, p, sizeof(v));
  return _mm_cvtsi32_si128(v);
}
// Sign extension of the low / high eight int8 lanes to int16.
inline __m128i widen_low(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
inline __m128i widen_high(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }
inline int32_t sum_lanes(__m128i a) {
  a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
  a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(a);
}
// Stores the lane sums of four accumulators to out[0 … 3].
inline void store_sums(__m128i a0, __m128i a1, __m128i a2, __m128i a3, int32_t* out) {
  const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
  const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
  const __m128i s = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

#endif  // __SSE2__

}  // namespace

int32_t layer_weight_row_step_quiet(int8_t bytes_per_weight, int32_t weights_stride, bool* valid) {
  *valid = true;
  switch (bytes_per_weight) {
    case 1:
      return weights_stride;
    case 2:
      return weights_stride >> 1;
    case 4:
      return weights_stride >> 2;
    case 8:
      return weights_stride >> 3;
    default:
      *valid = false;
      return 0;
  }
}

int32_t layer_weight_row_step(const LayerData* layer) {
  bool valid = true;
  const int32_t step =
      layer_weight_row_step_quiet(layer->bytes_per_weight, layer->weights_stride, &valid);
  if (!valid) {
    log_error("Invalid bytes_per_weight: %d is not a nice power of two.\n",
              layer->bytes_per_weight);
  }
  return step;
}

int32_t layer_activate(uint32_t activation_type, int32_t x) {
  switch (activation_type) {
    case 0:
      return x > 0 ? x : 0;
    case 2: {
      if (x > 0) return x;
      const uint32_t magnitude = 0u - static_cast<uint32_t>(x);
      return -static_cast<int32_t>(magnitude / 5u);
    }
    default:
      return x;
  }
}

int8_t layer_output(uint32_t activation_type, int32_t scale, int32_t x) {
  if (scale == 0) return 0;
  // The double quotient of two int32 values truncates to the exact integer
  // quotient: it is exact when the quotient is an integer, and otherwise its
  // rounding error (below |x / scale| · 2^-53) is smaller than the distance
  // (at least 1 / |scale|) to the nearest integer. An integer division here
  // would cost more than the dot products of a small layer.
  const double quotient = static_cast<double>(layer_activate(activation_type, x)) / scale;
  if (quotient <= -128.0) return -128;
  if (quotient >= 127.0) return 127;
  return static_cast<int8_t>(quotient);  // truncates toward zero
}

void dot_rows_int16_int8_scalar(const int16_t* x, const int8_t* w, ptrdiff_t row_step,
                                int32_t rows, int32_t length, int32_t* out) {
  const int64_t n = length < 1 ? 0 : round_up(length, 4);
  for (int32_t k = 0; k < rows; ++k) {
    uint32_t acc = 0;
    if (n > 0) {
      const int8_t* row = w + k * row_step;
      for (int64_t i = 0; i < n; ++i) acc += static_cast<uint32_t>(int32_t{x[i]} * row[i]);
    }
    out[k] = static_cast<int32_t>(acc);
  }
}

void dot_rows_int8_int8_scalar(const int8_t* x, const int8_t* w, ptrdiff_t row_step,
                               int32_t rows, int32_t length, int32_t* out) {
  const int64_t n = length < 1 ? 0 : round_up(length, 8);
  for (int32_t k = 0; k < rows; ++k) {
    uint32_t acc = 0;
    if (n > 0) {
      const int8_t* row = w + k * row_step;
      for (int64_t i = 0; i < n; ++i) acc += static_cast<uint32_t>(int32_t{x[i]} * row[i]);
    }
    out[k] = static_cast<int32_t>(acc);
  }
}

#if defined(__SSE2__)

// ---- SSE2 dot products -------------------------------------------------
//
// Weights are widened as unsigned values: w + 128 (the sign bit flipped)
// interleaved with zero bytes is an exact int16, which saves the arithmetic
// shift of a sign extension on every weight. The offset is taken back once
// per row: sum x·w = sum x·(w + 128) − 128 · sum x, all modulo 2^32, and
// sum x is shared by every row. pmaddwd pair sums stay below 2^24 in
// magnitude, so no lane ever wraps. Rows are processed eight (then four, then
// one) at a time, so that one widened input vector serves many weight rows.

namespace {

// acc += (w + 128)_low · xa + (w + 128)_high · xb for the 16 weights at `w`
// (pmaddwd lane sums). One asm block, because from intrinsics the compiler
// re-associates the two adds and copies accumulators back and forth; here
// each row and group of 16 costs nine instructions. Sanitizer builds use the
// intrinsic form, whose loads the sanitizer can see.
inline void accumulate_row16(__m128i* acc, const int8_t* w, __m128i xa, __m128i xb,
                             __m128i flip, __m128i zero) {
#if defined(__SANITIZE_ADDRESS__) || defined(SONMIRA_ADDRESS_SANITIZER)
  const __m128i u = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)), flip);
  *acc = _mm_add_epi32(*acc, _mm_madd_epi16(_mm_unpacklo_epi8(u, zero), xa));
  *acc = _mm_add_epi32(*acc, _mm_madd_epi16(_mm_unpackhi_epi8(u, zero), xb));
#else
  __m128i t, u;
  __asm__(
      "movdqu %[w], %[t]\n\t"
      "pxor %[flip], %[t]\n\t"
      "movdqa %[t], %[u]\n\t"
      "punpcklbw %[zero], %[t]\n\t"
      "punpckhbw %[zero], %[u]\n\t"
      "pmaddwd %[xa], %[t]\n\t"
      "pmaddwd %[xb], %[u]\n\t"
      "paddd %[t], %[acc]\n\t"
      "paddd %[u], %[acc]"
      : [acc] "+x"(*acc), [t] "=&x"(t), [u] "=&x"(u)
      : [w] "m"(*reinterpret_cast<const int8_t(*)[16]>(w)), [xa] "x"(xa), [xb] "x"(xb),
        [flip] "x"(flip), [zero] "x"(zero));
#endif
}

inline __m128i sign_flip() { return _mm_set1_epi8(static_cast<char>(0x80)); }

// One int16 vector of w + 128 from the low 8 bytes of w.
inline __m128i widen_offset_low(__m128i w) {
  return _mm_unpacklo_epi8(_mm_xor_si128(w, sign_flip()), _mm_setzero_si128());
}

// 128 · sum of x over n values, modulo 2^32.
template <typename Input>
uint32_t offset_correction(const Input* x, int64_t n) {
  uint32_t sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(int32_t{x[i]});
  return sum * 128u;
}

// The input as int16 vectors: 16 values from i (two vectors), 8 values, and
// for int16 inputs 4 values (upper lanes zero).
inline void input16(const int16_t* x, int64_t i, __m128i* a, __m128i* b) {
  *a = load16(x + i);
  *b = load16(x + i + 8);
}
inline void input16(const int8_t* x, int64_t i, __m128i* a, __m128i* b) {
  const __m128i v = load16(x + i);
  *a = widen_low(v);
  *b = widen_high(v);
}
inline __m128i input8(const int16_t* x, int64_t i) { return load16(x + i); }
inline __m128i input8(const int8_t* x, int64_t i) { return widen_low(load8(x + i)); }

// R rows starting at w with `step` bytes between rows, over n positions (a
// multiple of 4 for int16 inputs, of 8 for int8 inputs).
template <int R, typename Input>
inline void dot_block(const Input* x, const int8_t* w, ptrdiff_t step, int64_t n,
                      uint32_t correction, int32_t* out) {
  const __m128i flip = sign_flip();
  const __m128i zero = _mm_setzero_si128();
  const int8_t* row[R];
  __m128i acc[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    row[r] = w + r * step;
    acc[r] = zero;
  }
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i xa, xb;
    input16(x, i, &xa, &xb);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) accumulate_row16(&acc[r], row[r] + i, xa, xb, flip, zero);
  }
  if (i + 8 <= n) {
    const __m128i xa = input8(x, i);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(widen_offset_low(load8(row[r] + i)), xa));
    }
    i += 8;
  }
  if constexpr (sizeof(Input) == 2) {
    if (i < n) {  // four values left: the input's upper lanes are zero
      const __m128i xa = load8(x + i);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(widen_offset_low(load4(row[r] + i)), xa));
      }
    }
  }
  if constexpr (R >= 4) {
#pragma GCC unroll 2
    for (int r = 0; r < R; r += 4) store_sums(acc[r], acc[r + 1], acc[r + 2], acc[r + 3], out + r);
  } else {
    for (int r = 0; r < R; ++r) out[r] = sum_lanes(acc[r]);
  }
  for (int r = 0; r < R; ++r) {
    out[r] = static_cast<int32_t>(static_cast<uint32_t>(out[r]) - correction);
  }
}

template <typename Input>
void dot_rows_sse2(const Input* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                   int32_t length, int32_t* out) {
  if (length < 1) {
    for (int32_t k = 0; k < rows; ++k) out[k] = 0;
    return;
  }
  const int64_t n = round_up(length, sizeof(Input) == 2 ? 4 : 8);
  const uint32_t correction = offset_correction(x, n);
  int32_t k = 0;
  for (; k + 8 <= rows; k += 8) dot_block<8>(x, w + k * row_step, row_step, n, correction, out + k);
  if (k + 4 <= rows) {
    dot_block<4>(x, w + k * row_step, row_step, n, correction, out + k);
    k += 4;
  }
  for (; k < rows; ++k) dot_block<1>(x, w + k * row_step, row_step, n, correction, out + k);
}

}  // namespace

void dot_rows_int16_int8_sse2(const int16_t* x, const int8_t* w, ptrdiff_t row_step,
                              int32_t rows, int32_t length, int32_t* out) {
  dot_rows_sse2(x, w, row_step, rows, length, out);
}

void dot_rows_int8_int8_sse2(const int8_t* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                             int32_t length, int32_t* out) {
  dot_rows_sse2(x, w, row_step, rows, length, out);
}

#endif  // __SSE2__

void dot_rows_int16_int8(const int16_t* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                         int32_t length, int32_t* out) {
#if defined(__SSE2__)
  dot_rows_int16_int8_sse2(x, w, row_step, rows, length, out);
#else
  dot_rows_int16_int8_scalar(x, w, row_step, rows, length, out);
#endif
}

void dot_rows_int8_int8(const int8_t* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                        int32_t length, int32_t* out) {
#if defined(__SSE2__)
  dot_rows_int8_int8_sse2(x, w, row_step, rows, length, out);
#else
  dot_rows_int8_int8_scalar(x, w, row_step, rows, length, out);
#endif
}

// ---- Layer kernels ------------------------------------------------------

void layer_first_run(const LayerData* layer, const int16_t* x, uint16_t first_input_stride,
                     int8_t* dest, uint8_t* scratch) {
  const int64_t b = first_input_stride;
  const int32_t depth = layer->patch_node_depth;
  const int32_t patches = layer->num_patches;
  const int32_t size = layer->patch_size;
  switch (layer->filter_type) {
    case kFilterFullyConnected:
      layer_rows(layer, x, 0, 0, layer_weight_row_step(layer),
                 layer->output_dimension, layer->input_dimension, 0, dest, 1);
      return;
    case kFilterPatches: {
      // Every (patch, depth) pair has its own weight row and bias.
      const int32_t r = layer_weight_row_step(layer);
      for (int64_t p = 0; p < patches; ++p) {
        layer_rows(layer, x, p * b, p * depth * r, r, depth, size, p * depth,
                   dest + p * depth, 1);
      }
      return;
    }
    case kFilterConvolution: {
      const int32_t r = layer_weight_row_step(layer);
      if (b == 0) {
        convolution_matrix(layer, x, r, dest, scratch);
        return;
      }
      // Patch blocks share the weight rows and biases.
      for (int64_t p = 0; p < patches; ++p) {
        layer_rows(layer, x, p * b, 0, r, depth, size, 0, dest + p * depth, 1);
      }
      return;
    }
    case kFilterStreamingConvolution: {
      // dest holds depth rows of `patches` positions; the block shifts left by
      // the stacker step and only the newest positions are computed.
      const int32_t r = layer_weight_row_step(layer);
      const int64_t step = layer->layer_stacker_step;
      const int64_t total = int64_t{patches} * depth;
      if (step < total) memmove(dest, dest + step, static_cast<size_t>(total - step));
      for (int64_t t = patches - step; t < patches; ++t) {
        layer_rows(layer, x, t * b, 0, r, depth, size, 0, dest + t, patches);
      }
      return;
    }
    case kFilterTapped:
      tapped(layer, x, dest);
      return;
    default:
      return;
  }
}

void layer_hidden_run(const LayerData* layer, const int8_t* x, int8_t* dest, uint8_t* scratch) {
  const int32_t depth = layer->patch_node_depth;
  const int32_t patches = layer->num_patches;
  const int32_t size = layer->patch_size;
  switch (layer->filter_type) {
    case kFilterFullyConnected:
      layer_rows(layer, x, 0, 0, layer_weight_row_step(layer),
                 layer->output_dimension, layer->input_dimension, 0, dest, 1);
      return;
    case kFilterPatches: {
      // Patches of int8 activations start on 16-value boundaries.
      const int32_t r = layer_weight_row_step(layer);
      const int64_t stride = round_up(size, 16);
      for (int64_t p = 0; p < patches; ++p) {
        layer_rows(layer, x, p * stride, p * depth * r, r, depth, size,
                   p * depth, dest + p * depth, 1);
      }
      return;
    }
    case kFilterConvolution:
      convolution_matrix(layer, x, layer_weight_row_step(layer), dest, scratch);
      return;
    case kFilterMaxPooling:
      max_pooling(layer, x, dest, scratch);
      return;
    case kFilterTapped:
      tapped(layer, x, dest);
      return;
    default:
      return;
  }
}

void layer_last_run(const LayerData* layer, const int8_t* x, int32_t* outputs) {
  const int32_t r = layer_weight_row_step(layer);
  const int32_t rows = layer->output_dimension;
  const int32_t length = layer->input_dimension;
  if (length < 1) {
    for (int32_t j = 0; j < rows; ++j) outputs[j] = 0;
  } else {
    dot_rows_within(x, layer->weights, 0, r, rows, length, weight_capacity(layer), outputs);
  }
  for (int32_t j = 0; j < rows; ++j) {
    int32_t acc = outputs[j];
    if (layer->biases != nullptr) acc = wrapping_add(acc, layer->biases[j]);
    outputs[j] = layer_activate(layer->activation_type, acc);
  }
}

// ---- Access of each kernel, for the build's bounds checks ---------------

namespace {

// Rows k < count of `length` elements starting at k·step (the logical row:
// its rounding to whole groups reads zeros past the blob, see dot_rows_within).
void access_rows(int64_t count, int64_t step, int64_t length, LayerAccess* access) {
  if (count < 1 || length < 1) return;
  const int64_t last = (count - 1) * step;
  if (last < 0) access->weights_backward = true;
  const int64_t end = (last > 0 ? last : 0) + length;
  if (end > access->weight_bytes) access->weight_bytes = end;
}

void access_input(int64_t values, LayerAccess* access) {
  if (values > access->input_values) access->input_values = values;
}

// Kind 2 in matrix form, with `element` bytes per window value and dot
// products rounded to `group`.
void access_convolution_matrix(const LayerData* layer, int32_t r, int64_t element, int64_t group,
                               LayerAccess* access) {
  if (layer->output_rows < 1) return;
  const int64_t depth = layer->patch_node_depth;
  const int64_t window = int64_t{layer->patch_cols} * layer->patch_rows * depth;
  if (window > 0 && layer->input_rows > 0) {
    access_input(int64_t{layer->patch_cols} * layer->input_rows * depth, access);
  }
  int64_t scratch = window * element;
  if (r >= 1 && layer->num_patches >= 1) {
    const int64_t dot = round_up(r, group) * element;
    if (dot > scratch) scratch = dot;
  }
  access->scratch_bytes = scratch;
  access_rows(layer->num_patches, r, r, access);
  access->biases = layer->num_patches;
  access->outputs = int64_t{layer->output_rows} * layer->num_patches;
}

// A dense layer: output_dimension rows of input_dimension weights over an
// input whose reads are rounded up to `group` values.
void access_fully_connected(const LayerData* layer, int32_t r, int64_t group,
                            LayerAccess* access) {
  const int64_t rows = layer->output_dimension;
  const int64_t length = layer->input_dimension;
  if (rows >= 1 && length >= 1) access_input(round_up(length, group), access);
  access_rows(rows, r, length, access);
  access->biases = rows;
  access->outputs = rows;
}

void access_tapped(const LayerData* layer, LayerAccess* access) {
  const int64_t n = layer->output_dimension;
  const int64_t taps = layer->weights_stride;
  if (n >= 1 && taps >= 1) {
    access_input(taps * n, access);
    access->weight_bytes = taps * n;
  }
  access->biases = n;
  access->outputs = n;
}

}  // namespace

LayerAccess layer_first_access(const LayerData* layer, uint16_t first_input_stride) {
  LayerAccess access = {};
  bool valid = true;
  const int32_t r =
      layer_weight_row_step_quiet(layer->bytes_per_weight, layer->weights_stride, &valid);
  const int64_t b = first_input_stride;
  const int64_t depth = layer->patch_node_depth;
  const int64_t patches = layer->num_patches;
  const int64_t size = layer->patch_size;
  switch (layer->filter_type) {
    case kFilterFullyConnected:
      access_fully_connected(layer, r, 4, &access);
      break;
    case kFilterPatches:
      if (patches >= 1 && depth >= 1 && size >= 1) {
        access_input((patches - 1) * b + round_up(size, 4), &access);
        access_rows(patches * depth, r, size, &access);
      }
      access.biases = patches * depth;
      access.outputs = patches * depth;
      break;
    case kFilterConvolution:
      if (b == 0) {
        access_convolution_matrix(layer, r, 2, 4, &access);
        break;
      }
      if (patches >= 1 && depth >= 1 && size >= 1) {
        access_input((patches - 1) * b + round_up(size, 4), &access);
        access_rows(depth, r, size, &access);
      }
      if (patches >= 1) access.biases = depth;
      access.outputs = patches * depth;
      break;
    case kFilterStreamingConvolution: {
      const int64_t step = layer->layer_stacker_step;
      if (step > patches) access.positions_before = true;
      if (step >= 1 && depth >= 1 && size >= 1) {
        access_input((patches - 1) * b + round_up(size, 4), &access);
        access_rows(depth, r, size, &access);
      }
      if (step >= 1) access.biases = depth;
      access.outputs = patches * depth;
      break;
    }
    case kFilterTapped:
      access_tapped(layer, &access);
      break;
    default:
      break;
  }
  return access;
}

LayerAccess layer_hidden_access(const LayerData* layer) {
  LayerAccess access = {};
  bool valid = true;
  const int32_t r =
      layer_weight_row_step_quiet(layer->bytes_per_weight, layer->weights_stride, &valid);
  const int64_t depth = layer->patch_node_depth;
  const int64_t patches = layer->num_patches;
  const int64_t size = layer->patch_size;
  switch (layer->filter_type) {
    case kFilterFullyConnected:
      access_fully_connected(layer, r, 8, &access);
      break;
    case kFilterPatches:
      if (patches >= 1 && depth >= 1 && size >= 1) {
        access_input((patches - 1) * round_up(size, 16) + round_up(size, 8), &access);
        access_rows(patches * depth, r, size, &access);
      }
      access.biases = patches * depth;
      access.outputs = patches * depth;
      break;
    case kFilterConvolution:
      access_convolution_matrix(layer, r, 1, 8, &access);
      break;
    case kFilterMaxPooling: {
      const int64_t rows = layer->input_rows;
      const int64_t cols = layer->patch_cols;
      if (rows != 0) {
        if (cols >= 1 && depth >= 1) access_input(cols * rows * depth, &access);
        access.scratch_bytes = rows * depth;
        if (layer->output_rows >= 1 && depth >= 1) {
          // Row starts grow with the output row; the last one must be a row.
          const int64_t r0 =
              int64_t{layer->stride_rows} * (layer->output_rows - 1) - layer->pad_top;
          if ((r0 > 0 ? r0 : 0) >= rows) access.rows_outside = true;
        }
        access.outputs = int64_t{layer->output_rows} * depth;
      } else {
        if (patches >= 1 && cols >= 1 && depth >= 1) {
          access_input(((patches - 1) * layer->stride_cols + cols) * depth, &access);
        }
        access.outputs = patches * depth;
      }
      break;
    }
    case kFilterTapped:
      access_tapped(layer, &access);
      break;
    default:
      break;
  }
  return access;
}

LayerAccess layer_last_access(const LayerData* layer) {
  LayerAccess access = {};
  bool valid = true;
  const int32_t r =
      layer_weight_row_step_quiet(layer->bytes_per_weight, layer->weights_stride, &valid);
  access_fully_connected(layer, r, 8, &access);
  return access;
}

}  // namespace sonmira
