// Tensor utilities. Float sums use eight partial accumulators combined
// pairwise, so the summation order is fixed by the code (not by the
// optimiser) and the same on every target; int8 products accumulate exactly
// in int32. The SSE2 section below computes the float dot products four
// matrix rows at a time in exactly that order, so its results are
// bit-identical to the portable code (tests compare them).
#include "sonmira/tflite/tensor_utils.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sonmira::tflite {
namespace {

// Pairwise combination of eight partial sums; every dot product uses it.
inline float combine8(const float* acc) {
  // Float addition is not associative, so the grouping is part of the result. acc[j] + acc[j + 4]
  // comes first because the SSE2 form does it with a single register add; any other grouping could
  // change the last bits.
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Element i of each full block of eight goes to acc[i % 8], and the remaining n % 8 products
// follow one by one. For n = 11, elements 0 to 7 fill the accumulators and 8 to 10 are added to
// the combined sum. n = 0 gives 0.
inline float dot_float(const float* a, const float* b, int32_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int32_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float sum = combine8(acc);
  // The tail is added after the combine, in index order, as in the SSE2 forms. Feeding it into acc
  // would round differently and break the bit-for-bit match.
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Exact int8 dot product; the int32 sum wraps (unsigned arithmetic) beyond
// 2^17 products of the extreme values.
inline int32_t dot_int8(const int8_t* a, const int8_t* b, int32_t n) {
  // Unsigned because signed overflow is undefined. Addition modulo 2^32 gives the same total in
  // any order, so the SSE2 forms may split the sum over lanes and still agree.
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    // One product is at most 128 * 128 = 16384 in magnitude, so the signed multiplication cannot
    // overflow; only the running sum can wrap.
    sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]));
  }
  return static_cast<int32_t>(sum);
}

// round(x) half away from zero for |x| <= 127.5 (exact: the fraction is
// computed without rounding error in that range).
inline int32_t round_small(float x) {
  // The cast truncates towards zero, so the fraction keeps the sign of x: 2.5 gives 2 and 0.5,
  // hence 3; -2.5 gives -2 and -0.5, hence -3. Adding 0.5 before truncating would be wrong for
  // 0.49999997f, whose float sum with 0.5f rounds to 1.
  int32_t i = static_cast<int32_t>(x);
  const float fraction = x - static_cast<float>(i);
  if (fraction >= 0.5f) ++i;
  if (fraction <= -0.5f) --i;
  return i;
}

#if defined(__SSE2__)
// ---- SSE2 ------------------------------------------------------------------
// Lanes 0-3 and 4-7 of the eight partial sums live in two registers; their
// sum gives acc[j] + acc[j + 4], and the pairs are then added as combine8
// adds them.
inline float combine_sse2(__m128 low, __m128 high) {
  float s[4];
  _mm_storeu_ps(s, _mm_add_ps(low, high));
  // Here s[j] is acc[j] + acc[j + 4], so the grouping must stay that of combine8.
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Vector counterpart of dot_float: lane j of low is acc[j] and lane j of high is acc[j + 4].
// Unaligned loads are needed because a matrix row may start at any float.
inline float dot_float_sse2(const float* a, const float* b, int32_t n) {
  __m128 low = _mm_setzero_ps();
  __m128 high = _mm_setzero_ps();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    low = _mm_add_ps(low, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    high = _mm_add_ps(high, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
  }
  float sum = combine_sse2(low, high);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// result[0 ... 3] += the dot products of four rows (stride apart) with v.
inline void dot_float_4rows_sse2(const float* m, int64_t stride, const float* v, int32_t n,
                                 float* result) {
  // stride counts floats, not bytes, and is 64-bit so that 3 * stride is not computed in int32.
  const float* m0 = m;
  const float* m1 = m + stride;
  const float* m2 = m + 2 * stride;
  const float* m3 = m + 3 * stride;
  // Each row has its own pair of registers, so its sum is built in the same order as in
  // dot_float_sse2. Taking four rows together only shares the loads of v and does not alter a
  // result.
  __m128 l0 = _mm_setzero_ps(), h0 = _mm_setzero_ps();
  __m128 l1 = _mm_setzero_ps(), h1 = _mm_setzero_ps();
  __m128 l2 = _mm_setzero_ps(), h2 = _mm_setzero_ps();
  __m128 l3 = _mm_setzero_ps(), h3 = _mm_setzero_ps();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 vl = _mm_loadu_ps(v + i);
    const __m128 vh = _mm_loadu_ps(v + i + 4);
    l0 = _mm_add_ps(l0, _mm_mul_ps(_mm_loadu_ps(m0 + i), vl));
    h0 = _mm_add_ps(h0, _mm_mul_ps(_mm_loadu_ps(m0 + i + 4), vh));
    l1 = _mm_add_ps(l1, _mm_mul_ps(_mm_loadu_ps(m1 + i), vl));
    h1 = _mm_add_ps(h1, _mm_mul_ps(_mm_loadu_ps(m1 + i + 4), vh));
    l2 = _mm_add_ps(l2, _mm_mul_ps(_mm_loadu_ps(m2 + i), vl));
    h2 = _mm_add_ps(h2, _mm_mul_ps(_mm_loadu_ps(m2 + i + 4), vh));
    l3 = _mm_add_ps(l3, _mm_mul_ps(_mm_loadu_ps(m3 + i), vl));
    h3 = _mm_add_ps(h3, _mm_mul_ps(_mm_loadu_ps(m3 + i + 4), vh));
  }
  float s0 = combine_sse2(l0, h0);
  float s1 = combine_sse2(l1, h1);
  float s2 = combine_sse2(l2, h2);
  float s3 = combine_sse2(l3, h3);
  // i carries on from the vector loop, so up to seven trailing columns are added to the combined
  // sums, in index order.
  for (; i < n; ++i) {
    s0 += m0[i] * v[i];
    s1 += m1[i] * v[i];
    s2 += m2[i] * v[i];
    s3 += m3[i] * v[i];
  }
  // The old result is added once, after the row's sum is complete, which matches r[row] +=
  // dot_float(...). Starting the accumulators from result would change the rounding.
  result[0] += s0;
  result[1] += s1;
  result[2] += s2;
  result[3] += s3;
}

// int8 lanes widened to int16 (sign-extended), low and high halves.
inline __m128i widen_low_sse2(__m128i x) { return _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8); }
// Unpacking x with itself puts each byte in both halves of a 16-bit lane; the arithmetic shift
// then drops the lower copy and spreads the sign. The byte 0x80 becomes 0x8080 and then 0xFF80,
// which is still -128.
inline __m128i widen_high_sse2(__m128i x) { return _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8); }

// The lanes are added as unsigned values so that a total beyond int32 wraps as it does in the
// scalar loops.
inline int32_t horizontal_sum_sse2(__m128i x) {
  uint32_t s[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), x);
  return static_cast<int32_t>((s[0] + s[1]) + (s[2] + s[3]));
}

// Products of 16 int8 pairs summed into four int32 lanes (pmaddwd adds
// neighbouring products; every partial sum is exact).
inline __m128i madd16_sse2(__m128i m, __m128i v_low, __m128i v_high) {
  // Each output lane holds four products, at most 4 * 16384 = 65536 in magnitude. The caller
  // passes v already widened, so one widening can serve several rows.
  return _mm_add_epi32(_mm_madd_epi16(widen_low_sse2(m), v_low),
                       _mm_madd_epi16(widen_high_sse2(m), v_high));
}

// Same value as dot_int8, including when it wraps, since both sum modulo 2^32. For n = 20, one
// block covers 16 pairs and the scalar tail the last four.
inline int32_t dot_int8_sse2(const int8_t* a, const int8_t* b, int32_t n) {
  __m128i acc = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = _mm_add_epi32(acc, madd16_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                         widen_low_sse2(v), widen_high_sse2(v)));
  }
  uint32_t sum = static_cast<uint32_t>(horizontal_sum_sse2(acc));
  for (; i < n; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(sum);
}

// Assigns out[0 ... 3], unlike dot_float_4rows_sse2, which adds to its result. Callers rely on
// this when they pass an uninitialised scratch array or the final output.
inline void dot_int8_4rows_sse2(const int8_t* m, int64_t stride, const int8_t* v, int32_t n,
                                int32_t* out) {
  const int8_t* rows[4] = {m, m + stride, m + 2 * stride, m + 3 * stride};
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                    _mm_setzero_si128()};
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // The vector block is loaded and widened once and then used for all four rows.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    const __m128i x_low = widen_low_sse2(x);
    const __m128i x_high = widen_high_sse2(x);
    for (int32_t r = 0; r < 4; ++r) {
      const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i));
      acc[r] = _mm_add_epi32(acc[r], madd16_sse2(row, x_low, x_high));
    }
  }
  for (int32_t r = 0; r < 4; ++r) {
    uint32_t sum = static_cast<uint32_t>(horizontal_sum_sse2(acc[r]));
    // j starts from i for each row and i itself stays unchanged, because all four rows have the
    // same tail columns.
    for (int32_t j = i; j < n; ++j) sum += static_cast<uint32_t>(static_cast<int32_t>(rows[r][j]) * v[j]);
    out[r] = static_cast<int32_t>(sum);
  }
}

// The symmetric quantisation loop: clamp to [-127, 127] (NaN to 127) and
// round half away from zero, four values at a time, exactly as round_small.
inline int32_t quantize_sse2(const float* values, int32_t n, float inverse, int8_t* quantized) {
  const __m128 scale = _mm_set1_ps(inverse);
  const __m128 high = _mm_set1_ps(127.0f);
  const __m128 low = _mm_set1_ps(-127.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 minus_half = _mm_set1_ps(-0.5f);
  const __m128i one = _mm_set1_epi32(1);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 x = _mm_mul_ps(_mm_loadu_ps(values + i), scale);
    // The operand order matters: minps returns its second operand when either is NaN. With high
    // first, a NaN would pass through to the integer conversion.
    x = _mm_min_ps(x, high);  // x < 127 ? x : 127, so NaN -> 127
    x = _mm_max_ps(x, low);
    // Truncates towards zero like the cast in round_small, and the clamp above keeps each lane
    // well inside int32.
    __m128i q = _mm_cvttps_epi32(x);
    const __m128 fraction = _mm_sub_ps(x, _mm_cvtepi32_ps(q));
    // A true comparison yields an all-ones lane, and masking it with one leaves 1. So 2.5
    // truncates to 2 with fraction 0.5 and becomes 3, while -2.5 truncates to -2 and the next step
    // makes it -3.
    q = _mm_add_epi32(q, _mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(fraction, half)), one));
    q = _mm_sub_epi32(q, _mm_and_si128(_mm_castps_si128(_mm_cmple_ps(fraction, minus_half)), one));
    // Two narrowing packs bring the four results, in order, into the lowest four bytes. Their
    // saturation has no effect because the values already lie in [-127, 127].
    const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    const int32_t four = _mm_cvtsi128_si32(packed);
    // memcpy writes the four bytes without requiring quantized + i to be aligned for an int32.
    memcpy(quantized + i, &four, 4);
  }
  // The number of values done, a multiple of 4. The caller must quantise the remaining up to three
  // itself.
  return i;
}
#endif  // __SSE2__

}  // namespace

void portable_matrix_batch_vector_multiply_accumulate(const float* matrix, int32_t rows,
                                                      int32_t cols, const float* vectors,
                                                      int32_t batch, float* result) {
  for (int32_t b = 0; b < batch; ++b) {
    // The cast comes before the multiplication so that the offset is formed in 64 bits; b * cols
    // in int32 could overflow on large inputs. The other row and batch offsets follow the same
    // rule.
    const float* v = vectors + static_cast<int64_t>(b) * cols;
    float* r = result + static_cast<int64_t>(b) * rows;
    for (int32_t row = 0; row < rows; ++row) {
      r[row] += dot_float(matrix + static_cast<int64_t>(row) * cols, v, cols);
    }
  }
}

void portable_batch_vector_batch_vector_dot_product(const float* a, const float* b,
                                                    int32_t length, int32_t count, float* out) {
  for (int32_t k = 0; k < count; ++k) {
    // Assigns out[k], whereas the matrix product above accumulates.
    out[k] = dot_float(a + static_cast<int64_t>(k) * length, b + static_cast<int64_t>(k) * length,
                       length);
  }
}

void matrix_batch_vector_multiply_accumulate(const float* matrix, int32_t rows, int32_t cols,
                                             const float* vectors, int32_t batch, float* result) {
#if defined(__SSE2__)
  for (int32_t b = 0; b < batch; ++b) {
    const float* v = vectors + static_cast<int64_t>(b) * cols;
    float* r = result + static_cast<int64_t>(b) * rows;
    int32_t row = 0;
    // Rows go in blocks of four, then singly: with rows = 10, blocks start at 0 and 4, and rows 8
    // and 9 use dot_float_sse2. Both routes round alike, so a row's result does not depend on its
    // position.
    for (; row + 4 <= rows; row += 4) {
      dot_float_4rows_sse2(matrix + static_cast<int64_t>(row) * cols, cols, v, cols, r + row);
    }
    for (; row < rows; ++row) {
      r[row] += dot_float_sse2(matrix + static_cast<int64_t>(row) * cols, v, cols);
    }
  }
#else
  portable_matrix_batch_vector_multiply_accumulate(matrix, rows, cols, vectors, batch, result);
#endif
}

void matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows, int32_t cols,
                                             const int8_t* vectors, const float* scaling_factors,
                                             int32_t batch, float* result) {
  // With the three nulls, the factor for batch b is plain scaling_factors[b] and no offset is
  // subtracted.
  matrix_batch_vector_multiply_accumulate(matrix, rows, cols, vectors, scaling_factors, batch,
                                          result, nullptr, nullptr, nullptr);
}

namespace {

// One output row block: applies the offsets and scales to integer sums.
inline void accumulate_scaled(const int32_t* dots, int32_t row, int32_t block, float factor,
                              int32_t offset, const float* per_channel_scale,
                              const int32_t* input_offset, const int32_t* row_sums, float* r) {
  for (int32_t k = 0; k < block; ++k) {
    int32_t dot = dots[k];
    // Removes the zero point from the integer sum: the sum of m * (q - offset) equals dot - offset
    // * row_sum. For row {1, 2, 3}, q = {12, 14, 16} and offset 10, dot is 88 and the row sum 6,
    // so 88 - 60 = 28 = 1*2 + 2*4 + 3*6. input_offset serves only as a switch here, and row_sums
    // must be given whenever it is.
    if (input_offset != nullptr) dot -= offset * row_sums[row + k];
    // The two scales are multiplied together before they meet the dot product. The portable and
    // SSE2 forms both come through here, so equal integer sums give equal floats.
    const float scale = per_channel_scale != nullptr ? factor * per_channel_scale[row + k] : factor;
    r[row + k] += static_cast<float>(dot) * scale;
  }
}

}  // namespace

void portable_matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows,
                                                      int32_t cols, const int8_t* vectors,
                                                      const float* scaling_factors, int32_t batch,
                                                      float* result,
                                                      const float* per_channel_scale,
                                                      const int32_t* input_offset,
                                                      const int32_t* row_sums) {
  for (int32_t b = 0; b < batch; ++b) {
    const int8_t* v = vectors + static_cast<int64_t>(b) * cols;
    float* r = result + static_cast<int64_t>(b) * rows;
    const int32_t offset = input_offset != nullptr ? input_offset[b] : 0;
    for (int32_t row = 0; row < rows; ++row) {
      const int32_t dot = dot_int8(matrix + static_cast<int64_t>(row) * cols, v, cols);
      // A single row is passed as a block of one; row tells accumulate_scaled which scale, row sum
      // and output element to use.
      accumulate_scaled(&dot, row, 1, scaling_factors[b], offset, per_channel_scale, input_offset,
                        row_sums, r);
    }
  }
}

void matrix_batch_vector_multiply_accumulate(const int8_t* matrix, int32_t rows, int32_t cols,
                                             const int8_t* vectors, const float* scaling_factors,
                                             int32_t batch, float* result,
                                             const float* per_channel_scale,
                                             const int32_t* input_offset,
                                             const int32_t* row_sums) {
#if defined(__SSE2__)
  for (int32_t b = 0; b < batch; ++b) {
    const int8_t* v = vectors + static_cast<int64_t>(b) * cols;
    float* r = result + static_cast<int64_t>(b) * rows;
    const int32_t offset = input_offset != nullptr ? input_offset[b] : 0;
    // Scratch for the integer sums of one block. They must pass through accumulate_scaled before
    // they can be added to the float result.
    int32_t dots[4];
    int32_t row = 0;
    for (; row + 4 <= rows; row += 4) {
      dot_int8_4rows_sse2(matrix + static_cast<int64_t>(row) * cols, cols, v, cols, dots);
      accumulate_scaled(dots, row, 4, scaling_factors[b], offset, per_channel_scale, input_offset,
                        row_sums, r);
    }
    for (; row < rows; ++row) {
      dots[0] = dot_int8_sse2(matrix + static_cast<int64_t>(row) * cols, v, cols);
      accumulate_scaled(dots, row, 1, scaling_factors[b], offset, per_channel_scale, input_offset,
                        row_sums, r);
    }
  }
#else
  portable_matrix_batch_vector_multiply_accumulate(matrix, rows, cols, vectors, scaling_factors,
                                                   batch, result, per_channel_scale, input_offset,
                                                   row_sums);
#endif
}

void portable_matrix_batch_vector_multiply_int32(const int8_t* matrix, int32_t rows, int32_t cols,
                                                 const int8_t* vectors, int32_t batch,
                                                 int32_t* result) {
  for (int32_t b = 0; b < batch; ++b) {
    const int8_t* v = vectors + static_cast<int64_t>(b) * cols;
    int32_t* r = result + static_cast<int64_t>(b) * rows;
    for (int32_t row = 0; row < rows; ++row) {
      // Overwrites the output, so the caller need not clear result first, and applies no scale or
      // offset.
      r[row] = dot_int8(matrix + static_cast<int64_t>(row) * cols, v, cols);
    }
  }
}

void matrix_batch_vector_multiply_int32(const int8_t* matrix, int32_t rows, int32_t cols,
                                        const int8_t* vectors, int32_t batch, int32_t* result) {
#if defined(__SSE2__)
  for (int32_t b = 0; b < batch; ++b) {
    const int8_t* v = vectors + static_cast<int64_t>(b) * cols;
    int32_t* r = result + static_cast<int64_t>(b) * rows;
    int32_t row = 0;
    for (; row + 4 <= rows; row += 4) {
      // The four sums can go straight to the output because dot_int8_4rows_sse2 assigns and
      // nothing is left to scale.
      dot_int8_4rows_sse2(matrix + static_cast<int64_t>(row) * cols, cols, v, cols, r + row);
    }
    for (; row < rows; ++row) r[row] = dot_int8_sse2(matrix + static_cast<int64_t>(row) * cols, v, cols);
  }
#else
  portable_matrix_batch_vector_multiply_int32(matrix, rows, cols, vectors, batch, result);
#endif
}

int32_t portable_vector_vector_dot_product_int16(const int16_t* a, const int16_t* b, int32_t n) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    // One int16 product is at most 2^30 in magnitude and fits int32, but two of them can reach
    // 2^31, so the sum is kept unsigned and wraps.
    sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  }
  return static_cast<int32_t>(sum);
}

int32_t vector_vector_dot_product_int16(const int16_t* a, const int16_t* b, int32_t n) {
#if defined(__SSE2__)
  // pmaddwd adds neighbouring products; their sum wraps only where the exact
  // int32 total would wrap as well.
  __m128i acc = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  }
  uint32_t sum = static_cast<uint32_t>(horizontal_sum_sse2(acc));
  // Up to seven pairs remain after the blocks of eight, and they continue the same modulo 2^32
  // sum.
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(sum);
#else
  return portable_vector_vector_dot_product_int16(a, b, n);
#endif
}

float vector_vector_dot_product(const float* a, const float* b, int32_t n) {
#if defined(__SSE2__)
  return dot_float_sse2(a, b, n);
#else
  return dot_float(a, b, n);
#endif
}

void batch_vector_batch_vector_dot_product(const float* a, const float* b, int32_t length,
                                           int32_t count, float* out) {
#if defined(__SSE2__)
  // Both operands move on with k, so there is no shared vector to load once for four rows, and
  // each pair is computed singly.
  for (int32_t k = 0; k < count; ++k) {
    out[k] = dot_float_sse2(a + static_cast<int64_t>(k) * length,
                            b + static_cast<int64_t>(k) * length, length);
  }
#else
  portable_batch_vector_batch_vector_dot_product(a, b, length, count, out);
#endif
}

void reduction_sum_vector(const float* in, float* out, int32_t out_size, int32_t reduction) {
  for (int32_t o = 0; o < out_size; ++o) {
    // A plain left-to-right sum without the eight accumulators. With out_size = 2 and reduction =
    // 3, out[0] covers in[0 ... 2] and out[1] covers in[3 ... 5]; a reduction of 0 gives zeros.
    float sum = 0.0f;
    const float* p = in + static_cast<int64_t>(o) * reduction;
    for (int32_t r = 0; r < reduction; ++r) sum += p[r];
    out[o] = sum;
  }
}

// Produces the row_sums that the asymmetric hybrid product needs. They depend on the matrix alone,
// so they can be reused across inputs but must be recomputed when the matrix changes.
void matrix_row_sums(const int8_t* matrix, int32_t rows, int32_t cols, int32_t* sums) {
  for (int32_t r = 0; r < rows; ++r) {
    uint32_t sum = 0;
    const int8_t* p = matrix + static_cast<int64_t>(r) * cols;
    for (int32_t c = 0; c < cols; ++c) sum += static_cast<uint32_t>(int32_t{p[c]});
    sums[r] = static_cast<int32_t>(sum);
  }
}

namespace {

// Min, max and range of the values; false when the range is 0 or NaN.
inline bool symmetric_range(const float* values, int32_t n, float* min, float* max, float* range) {
  // Starting from the first value rather than 0 reports the true minimum and maximum, so {2, 5}
  // gives 2 and 5. An empty input gives 0 and 0. A NaN in first place stays, since every
  // comparison with it is false; a later NaN is skipped.
  float lo = n > 0 ? values[0] : 0.0f;
  float hi = lo;
  for (int32_t i = 1; i < n; ++i) {
    if (values[i] < lo) lo = values[i];
    if (values[i] > hi) hi = values[i];
  }
  *min = lo;
  *max = hi;
  *range = std::fmax(std::fabs(lo), std::fabs(hi));
  // Also false for a NaN range, so callers divide only by a positive number.
  return *range > 0.0f;
}

inline int8_t quantize_one(float value, float inverse) {
  float v = value * inverse;
  // Clamp before rounding (the same for integer bounds); a NaN becomes 127
  // instead of reaching an undefined conversion.
  if (!(v < 127.0f)) v = 127.0f;
  // Symmetric bound: -128 is not produced, and the value now lies in the range round_small
  // requires.
  if (!(v > -127.0f)) v = -127.0f;
  return static_cast<int8_t>(round_small(v));
}

}  // namespace

void portable_symmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized,
                                        float* min, float* max, float* scaling_factor) {
  float range;
  // min and max are already written when this fails, so the caller gets them on the all-zero path
  // too. The factor of 1 keeps later multiplications well defined.
  if (!symmetric_range(values, n, min, max, &range)) {
    if (n > 0) memset(quantized, 0, static_cast<size_t>(n));
    *scaling_factor = 1.0f;
    return;
  }
  *scaling_factor = range / 127.0f;
  // For range 2 the inverse is 63.5 and the factor 2 / 127: the value 1 scales to 63.5 and rounds
  // to 64, and -2 becomes -127. The SSE2 form must derive the inverse by the same expression, or
  // the results could differ.
  const float inverse = 127.0f / range;
  for (int32_t i = 0; i < n; ++i) quantized[i] = quantize_one(values[i], inverse);
}

void symmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized, float* min,
                               float* max, float* scaling_factor) {
#if defined(__SSE2__)
  float range;
  if (!symmetric_range(values, n, min, max, &range)) {
    if (n > 0) memset(quantized, 0, static_cast<size_t>(n));
    *scaling_factor = 1.0f;
    return;
  }
  *scaling_factor = range / 127.0f;
  const float inverse = 127.0f / range;
  // Starts at the count quantize_sse2 returns. For n = 10 it handles 0 to 7 and quantize_one does
  // 8 and 9 with the same clamp and rounding.
  for (int32_t i = quantize_sse2(values, n, inverse, quantized); i < n; ++i) {
    quantized[i] = quantize_one(values[i], inverse);
  }
#else
  portable_symmetric_quantize_floats(values, n, quantized, min, max, scaling_factor);
#endif
}

void quantize_rows(const float* values, int32_t batch, int32_t n, bool asymmetric,
                   int8_t* quantized, float* scaling_factors, int32_t* offsets) {
  for (int32_t b = 0; b < batch; ++b) {
    const float* row = values + int64_t{b} * n;
    int8_t* q = quantized + int64_t{b} * n;
    if (asymmetric) {
      asymmetric_quantize_floats(row, n, q, &scaling_factors[b], &offsets[b]);
    } else {
      float unused_min;
      float unused_max;
      symmetric_quantize_floats(row, n, q, &unused_min, &unused_max, &scaling_factors[b]);
      // Written in the symmetric case too, so offsets must have room for batch entries whatever
      // the mode.
      offsets[b] = 0;
    }
  }
}

void asymmetric_quantize_floats(const float* values, int32_t n, int8_t* quantized,
                                float* scaling_factor, int32_t* offset) {
  // Both bounds start at 0, so the range includes 0 and a zero input maps to the offset itself.
  // NaN values fail both comparisons and do not affect the range.
  float lo = 0.0f;
  float hi = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (values[i] < lo) lo = values[i];
    if (values[i] > hi) hi = values[i];
  }
  // Reached for an empty input or one with only zeros and NaNs; continuing would divide by a scale
  // of 0.
  if (!(hi > lo)) {
    if (n > 0) memset(quantized, 0, static_cast<size_t>(n));
    *scaling_factor = 1.0f;
    *offset = 0;
    return;
  }
  const double scale = (static_cast<double>(hi) - lo) / 255.0;
  // lo is at most 0, so the zero point lies between -128 (lo = 0) and about 127 (hi = 0). For lo =
  // -1 and hi = 3, scale is 4 / 255 and the zero point -128 + 63.75 = -64.25, which is nudged to
  // -64.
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
    // The offset is added before rounding, so halves round away from zero of the shifted value.
    // Continuing with offset -64: 3 gives 127.25 and ends as 127, -1 gives -127.75 and ends as
    // -128.
    const float q = std::round(static_cast<float>(nudged) + values[i] * inverse);
    // The clamp has to precede the cast, as the shifted value can fall just outside int8. fmin
    // returns the other operand for a NaN, so a NaN input becomes 127.
    quantized[i] = static_cast<int8_t>(std::fmax(-128.0f, std::fmin(127.0f, q)));
  }
}

float logistic(float x) {
  if (x > 16.619047164916992f) return 1.0f;
  // For very negative x, e^-x overflows a float: at -100 the formula below would return 0, while
  // e^x is still a tiny positive number. NaN fails both tests and comes out of the last formula as
  // NaN.
  if (x < -9.0f) return std::exp(x);
  return 1.0f / (1.0f + std::exp(-x));
}

void apply_activation_to_vector(const float* in, int32_t n, FusedActivation activation,
                                float* out) {
  switch (activation) {
    case kActivationNone:
      // The copy is skipped when in and out are the same array. The other cases read in[i] before
      // writing out[i], so they can work in place as well.
      if (in != out) memmove(out, in, sizeof(float) * static_cast<size_t>(n));
      return;
    case kActivationRelu:
      // A NaN fails the comparison and is passed on unchanged, as in the two clamped forms below.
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
      // Tests the sign bit rather than x < 0, so -0.0 gives 1.
      for (int32_t i = 0; i < n; ++i) out[i] = std::signbit(in[i]) ? 1.0f : 0.0f;
      return;
    case kActivationSigmoid:
      for (int32_t i = 0; i < n; ++i) out[i] = logistic(in[i]);
      return;
  }
  // An activation value outside the listed cases is treated like kActivationNone.
  if (in != out) memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

bool is_zero_vector(const float* values, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // -0.0 compares equal to 0 and counts as zero; a NaN does not. An empty vector returns true.
    if (values[i] != 0.0f) return false;
  }
  return true;
}

void vector_batch_vector_assign(const float* vector, int32_t n, int32_t batch, float* out) {
  for (int32_t b = 0; b < batch; ++b) {
    // memcpy requires that vector does not overlap the rows being written.
    memcpy(out + static_cast<int64_t>(b) * n, vector, sizeof(float) * static_cast<size_t>(n));
  }
}

// Expects clip >= 0. A clip of 0 does not turn clipping off but sets every value other than NaN to
// zero, so a caller that wants no clipping must skip the call. NaN values stay as they are.
void cwise_clipping(float* values, int32_t n, float clip) {
  for (int32_t i = 0; i < n; ++i) {
    if (values[i] > clip) values[i] = clip;
    if (values[i] < -clip) values[i] = -clip;
  }
}

}  // namespace sonmira::tflite
