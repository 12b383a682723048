// Quantized layer kernels. Every layer output is an int32 dot product of one
// input window with one weight row, plus a bias, through the activation, then
// divided by the layer's output scale (truncating) and clamped to int8.
//
// Numeric choices: sums are taken modulo 2^32 (unsigned arithmetic), which is
// what a 32-bit accumulator gives and what makes the order of the additions,
// and therefore the vector form, irrelevant to the result. Row lengths are
// rounded up to whole groups (4 for int16 inputs, 8 for int8 inputs) as part
// of the arithmetic. Activation and division are done in 64 bits so that
// INT32_MIN and a scale of −1 cannot overflow.
//
// The SSE2 section sign-extends int8 to int16 (unpack with itself, arithmetic
// shift by 8) and multiplies with pmaddwd, which yields exact 32-bit pair sums;
// it works on four weight rows at a time so that each input load is shared.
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

constexpr int64_t round_up(int64_t value, int64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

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
    for (int32_t k = 0; k < n; ++k) {
      int32_t acc = sums[k];
      if (layer->biases != nullptr) acc = wrapping_add(acc, layer->biases[first_bias + k0 + k]);
      dest[(int64_t{k0} + k) * dest_stride] =
          layer_output(layer->activation_type, layer->output_scale, acc);
    }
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
  for (int64_t i = 0; i < layer->output_rows; ++i) {
    const int64_t r0 = int64_t{layer->stride_rows} * i - layer->pad_top;
    for (int64_t c = 0; c < layer->patch_cols; ++c) {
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
inline __m128i mac(__m128i acc, __m128i a, __m128i b) {
  return _mm_add_epi32(acc, _mm_madd_epi16(a, b));
}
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
  const int64_t quotient = int64_t{layer_activate(activation_type, x)} / scale;
  return static_cast<int8_t>(quotient < -128 ? -128 : (quotient > 127 ? 127 : quotient));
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

void dot_rows_int16_int8_sse2(const int16_t* x, const int8_t* w, ptrdiff_t row_step,
                              int32_t rows, int32_t length, int32_t* out) {
  if (length < 1) {
    for (int32_t k = 0; k < rows; ++k) out[k] = 0;
    return;
  }
  const int64_t n = round_up(length, 4);
  int32_t k = 0;
  for (; k + 4 <= rows; k += 4) {
    const int8_t* w0 = w + k * row_step;
    const int8_t* w1 = w0 + row_step;
    const int8_t* w2 = w1 + row_step;
    const int8_t* w3 = w2 + row_step;
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i xa = load16(x + i);
      const __m128i xb = load16(x + i + 8);
      __m128i v = load16(w0 + i);
      a0 = mac(mac(a0, xa, widen_low(v)), xb, widen_high(v));
      v = load16(w1 + i);
      a1 = mac(mac(a1, xa, widen_low(v)), xb, widen_high(v));
      v = load16(w2 + i);
      a2 = mac(mac(a2, xa, widen_low(v)), xb, widen_high(v));
      v = load16(w3 + i);
      a3 = mac(mac(a3, xa, widen_low(v)), xb, widen_high(v));
    }
    if (i + 8 <= n) {
      const __m128i xa = load16(x + i);
      a0 = mac(a0, xa, widen_low(load8(w0 + i)));
      a1 = mac(a1, xa, widen_low(load8(w1 + i)));
      a2 = mac(a2, xa, widen_low(load8(w2 + i)));
      a3 = mac(a3, xa, widen_low(load8(w3 + i)));
      i += 8;
    }
    if (i < n) {  // four values left: the upper lanes are zero on both sides
      const __m128i xa = load8(x + i);
      a0 = mac(a0, xa, widen_low(load4(w0 + i)));
      a1 = mac(a1, xa, widen_low(load4(w1 + i)));
      a2 = mac(a2, xa, widen_low(load4(w2 + i)));
      a3 = mac(a3, xa, widen_low(load4(w3 + i)));
    }
    store_sums(a0, a1, a2, a3, out + k);
  }
  for (; k < rows; ++k) {
    const int8_t* w0 = w + k * row_step;
    __m128i a0 = _mm_setzero_si128();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i v = load16(w0 + i);
      a0 = mac(mac(a0, load16(x + i), widen_low(v)), load16(x + i + 8), widen_high(v));
    }
    if (i + 8 <= n) {
      a0 = mac(a0, load16(x + i), widen_low(load8(w0 + i)));
      i += 8;
    }
    if (i < n) a0 = mac(a0, load8(x + i), widen_low(load4(w0 + i)));
    out[k] = sum_lanes(a0);
  }
}

void dot_rows_int8_int8_sse2(const int8_t* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                             int32_t length, int32_t* out) {
  if (length < 1) {
    for (int32_t k = 0; k < rows; ++k) out[k] = 0;
    return;
  }
  const int64_t n = round_up(length, 8);
  int32_t k = 0;
  for (; k + 4 <= rows; k += 4) {
    const int8_t* w0 = w + k * row_step;
    const int8_t* w1 = w0 + row_step;
    const int8_t* w2 = w1 + row_step;
    const int8_t* w3 = w2 + row_step;
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i xv = load16(x + i);
      const __m128i xl = widen_low(xv);
      const __m128i xh = widen_high(xv);
      __m128i v = load16(w0 + i);
      a0 = mac(mac(a0, xl, widen_low(v)), xh, widen_high(v));
      v = load16(w1 + i);
      a1 = mac(mac(a1, xl, widen_low(v)), xh, widen_high(v));
      v = load16(w2 + i);
      a2 = mac(mac(a2, xl, widen_low(v)), xh, widen_high(v));
      v = load16(w3 + i);
      a3 = mac(mac(a3, xl, widen_low(v)), xh, widen_high(v));
    }
    if (i < n) {  // eight values left
      const __m128i xl = widen_low(load8(x + i));
      a0 = mac(a0, xl, widen_low(load8(w0 + i)));
      a1 = mac(a1, xl, widen_low(load8(w1 + i)));
      a2 = mac(a2, xl, widen_low(load8(w2 + i)));
      a3 = mac(a3, xl, widen_low(load8(w3 + i)));
    }
    store_sums(a0, a1, a2, a3, out + k);
  }
  for (; k < rows; ++k) {
    const int8_t* w0 = w + k * row_step;
    __m128i a0 = _mm_setzero_si128();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i xv = load16(x + i);
      const __m128i v = load16(w0 + i);
      a0 = mac(mac(a0, widen_low(xv), widen_low(v)), widen_high(xv), widen_high(v));
    }
    if (i < n) a0 = mac(a0, widen_low(load8(x + i)), widen_low(load8(w0 + i)));
    out[k] = sum_lanes(a0);
  }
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
    case kFilterFullyConnected: {
      const int64_t rows = layer->output_dimension;
      const int64_t length = layer->input_dimension;
      if (rows >= 1 && length >= 1) access_input(round_up(length, 4), &access);
      access_rows(rows, r, length, &access);
      access.biases = rows;
      access.outputs = rows;
      break;
    }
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
    case kFilterFullyConnected: {
      const int64_t rows = layer->output_dimension;
      const int64_t length = layer->input_dimension;
      if (rows >= 1 && length >= 1) access_input(round_up(length, 8), &access);
      access_rows(rows, r, length, &access);
      access.biases = rows;
      access.outputs = rows;
      break;
    }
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
  const int64_t rows = layer->output_dimension;
  const int64_t length = layer->input_dimension;
  if (rows >= 1 && length >= 1) access_input(round_up(length, 8), &access);
  access_rows(rows, r, length, &access);
  access.biases = rows;
  access.outputs = rows;
  return access;
}

}  // namespace sonmira
