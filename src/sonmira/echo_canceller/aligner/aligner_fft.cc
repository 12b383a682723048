// Plans and the portable kernels of the aligner's transforms. The twiddle
// tables are computed with the library's own double-precision expressions
// (Q15 values floor(0.5 + 32767 cos), floor(0.5 + 32767 sin), the phase
// negated for the inverse), and the factorisation follows the library's
// (radix 4 first, then 2), so every butterfly sees exactly the operands the
// library gives it.
#include "sonmira/echo_canceller/aligner/aligner_fft.h"

#include <bit>
#include <cmath>

namespace sonmira {

namespace {

inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(v); }

// sround(smul(a, b)) summed: Q15 rounding half up, wrapped to int16.
inline int16_t q15_round(int32_t product) { return wrap16((product + (1 << 14)) >> 15); }

// C_FIXDIV(c, div) with scale = 32767 / div.
inline FftComplex16 fixdiv(FftComplex16 c, int32_t scale) {
  return FftComplex16{q15_round(c.real * scale), q15_round(c.imag * scale)};
}

// C_MUL by a twiddle given as (re, -im) and (im, re).
inline FftComplex16 cmul(FftComplex16 a, FftComplex16 c, FftComplex16 s) {
  return FftComplex16{q15_round(a.real * c.real + a.imag * c.imag),
                      q15_round(a.real * s.real + a.imag * s.imag)};
}

inline FftComplex16 cadd(FftComplex16 a, FftComplex16 b) {
  return FftComplex16{wrap16(a.real + b.real), wrap16(a.imag + b.imag)};
}

inline FftComplex16 csub(FftComplex16 a, FftComplex16 b) {
  return FftComplex16{wrap16(a.real - b.real), wrap16(a.imag - b.imag)};
}

// The library's factorisation of a power of two: 4s, then a 2.
int32_t factor(int32_t n, int32_t* radices, int32_t* lengths) {
  int32_t count = 0;
  while (n > 1) {
    const int32_t p = n % 4 == 0 ? 4 : 2;
    n /= p;
    radices[count] = p;
    lengths[count] = n;
    ++count;
  }
  return count;
}

FftComplex16 q15_phase(double phase) {
  return FftComplex16{static_cast<int16_t>(floor(0.5 + 32767 * cos(phase))),
                      static_cast<int16_t>(floor(0.5 + 32767 * sin(phase)))};
}

// Twiddle parts are never -32768 (|32767 cos| rounds to at most 32767), so
// negating one cannot wrap.
FftComplex16 conjugate_form(FftComplex16 t) {
  return FftComplex16{t.real, static_cast<int16_t>(-t.imag)};
}
FftComplex16 swapped_form(FftComplex16 t) { return FftComplex16{t.imag, t.real}; }

// Where the library's recursion leaves each input point: the sub-transform
// at depth `level` takes every p-th point of its parent's input.
void permute(const AlignerFftData* plan, int32_t level, int32_t position, int32_t index,
             int32_t stride, int32_t* permutation) {
  const int32_t p = plan->stages[level].radix;
  const int32_t m = plan->stages[level].m;
  if (m == 1) {
    for (int32_t j = 0; j < p; ++j) permutation[position + j] = index + j * stride;
    return;
  }
  for (int32_t k = 0; k < p; ++k) {
    permute(plan, level + 1, position + k * m, index + k * stride, stride * p, permutation);
  }
}

// Butterflies k = 0 … count - 1 of one block (kf_bfly4, kf_bfly2).
void butterfly4(FftComplex16* f, const AlignerFftStage* stage, int32_t count, bool inverse) {
  const int32_t m = stage->m;
  const FftComplex16* c = stage->conjugates;
  const FftComplex16* s = stage->swapped;
  for (int32_t k = 0; k < count; ++k) {
    FftComplex16 f0 = fixdiv(f[k], 32767 / 4);
    const FftComplex16 f1 = fixdiv(f[k + m], 32767 / 4);
    const FftComplex16 f2 = fixdiv(f[k + 2 * m], 32767 / 4);
    const FftComplex16 f3 = fixdiv(f[k + 3 * m], 32767 / 4);
    const FftComplex16 s0 = cmul(f1, c[k], s[k]);
    const FftComplex16 s1 = cmul(f2, c[m + k], s[m + k]);
    const FftComplex16 s2 = cmul(f3, c[2 * m + k], s[2 * m + k]);
    const FftComplex16 s5 = csub(f0, s1);
    f0 = cadd(f0, s1);
    const FftComplex16 s3 = cadd(s0, s2);
    const FftComplex16 s4 = csub(s0, s2);
    f[k + 2 * m] = csub(f0, s3);
    f[k] = cadd(f0, s3);
    if (inverse) {
      f[k + m] = FftComplex16{wrap16(s5.real - s4.imag), wrap16(s5.imag + s4.real)};
      f[k + 3 * m] = FftComplex16{wrap16(s5.real + s4.imag), wrap16(s5.imag - s4.real)};
    } else {
      f[k + m] = FftComplex16{wrap16(s5.real + s4.imag), wrap16(s5.imag - s4.real)};
      f[k + 3 * m] = FftComplex16{wrap16(s5.real - s4.imag), wrap16(s5.imag + s4.real)};
    }
  }
}

void butterfly2(FftComplex16* f, const AlignerFftStage* stage, int32_t count) {
  const int32_t m = stage->m;
  for (int32_t k = 0; k < count; ++k) {
    const FftComplex16 f0 = fixdiv(f[k], 32767 / 2);
    const FftComplex16 f1 = fixdiv(f[k + m], 32767 / 2);
    const FftComplex16 t = cmul(f1, stage->conjugates[k], stage->swapped[k]);
    f[k + m] = csub(f0, t);
    f[k] = cadd(f0, t);
  }
}

// The stages, innermost first, after the permutation; each stage only as far
// as `needed` complex outputs of the whole transform require.
void run_stages(const AlignerFftData* plan, FftComplex16* data, int32_t needed) {
  for (int32_t s = plan->num_stages - 1; s >= 0; --s) {
    const AlignerFftStage* stage = &plan->stages[s];
    const int32_t span = stage->radix * stage->m;
    const int32_t count = needed < stage->m ? needed : stage->m;
    for (int32_t start = 0; start < plan->n; start += span) {
      if (stage->radix == 4) {
        butterfly4(data + start, stage, count, plan->inverse != 0);
      } else {
        butterfly2(data + start, stage, count);
      }
    }
  }
}

}  // namespace

void aligner_fft_split_portable(const AlignerFftData* plan, FftComplex16* data, int32_t first) {
  const int32_t n = plan->n;
  if (first == 1) {
    const FftComplex16 dc = fixdiv(data[0], 32767 / 2);
    data[0] = FftComplex16{wrap16(dc.real + dc.imag), 0};
    data[n] = FftComplex16{wrap16(dc.real - dc.imag), 0};
  }
  for (int32_t k = first; k <= n / 2; ++k) {
    const FftComplex16 fpk = fixdiv(data[k], 32767 / 2);
    const FftComplex16 fpnk =
        fixdiv(FftComplex16{data[n - k].real, wrap16(-data[n - k].imag)}, 32767 / 2);
    const FftComplex16 f1k = cadd(fpk, fpnk);
    const FftComplex16 f2k = csub(fpk, fpnk);
    const FftComplex16 tw = cmul(f2k, plan->super_conjugates[k - 1], plan->super_swapped[k - 1]);
    // Halving the 17-bit sums (before the int16 store).
    data[k] = FftComplex16{static_cast<int16_t>((f1k.real + tw.real) >> 1),
                           static_cast<int16_t>((f1k.imag + tw.imag) >> 1)};
    data[n - k] = FftComplex16{static_cast<int16_t>((f1k.real - tw.real) >> 1),
                               static_cast<int16_t>((tw.imag - f1k.imag) >> 1)};
  }
}

void aligner_fft_fold_portable(const AlignerFftData* plan, const FftComplex16* input,
                               FftComplex16* work, int32_t first) {
  const int32_t n = plan->n;
  if (first == 1) {
    work[0] = fixdiv(FftComplex16{wrap16(input[0].real + input[n].real),
                                  wrap16(input[0].real - input[n].real)},
                     32767 / 2);
  }
  for (int32_t k = first; k <= n / 2; ++k) {
    const FftComplex16 fk = fixdiv(input[k], 32767 / 2);
    const FftComplex16 fnkc =
        fixdiv(FftComplex16{input[n - k].real, wrap16(-input[n - k].imag)}, 32767 / 2);
    const FftComplex16 fek = cadd(fk, fnkc);
    const FftComplex16 tmp = csub(fk, fnkc);
    const FftComplex16 fok = cmul(tmp, plan->super_conjugates[k - 1], plan->super_swapped[k - 1]);
    work[k] = cadd(fek, fok);
    const FftComplex16 mirror = csub(fek, fok);
    work[n - k] = FftComplex16{mirror.real, wrap16(-mirror.imag)};
  }
}

AlignerFftData* aligner_fft_data_build(int32_t fft_size, int32_t inverse,
                                       const AlignerFftData* share, StructArena* arena) {
  if (fft_size < 4 || (fft_size & (fft_size - 1)) != 0) return nullptr;
  AlignerFftData* plan = arena_new<AlignerFftData>(arena, nullptr, 1);
  if (plan == nullptr) return nullptr;
  plan->fft_size = fft_size;
  plan->inverse = inverse != 0 ? 1 : 0;
  const int32_t n = fft_size / 2;
  plan->n = n;
  int32_t radices[32];
  int32_t lengths[32];
  plan->num_stages = factor(n, radices, lengths);

  // Entry i of the library's n-point table: phase -2 pi i / n, negated for
  // the inverse.
  auto table = [&](int32_t i) {
    const double pi = 3.141592653589793238462643383279502884197169399375105820974944;
    double phase = -2 * pi * i / n;
    if (plan->inverse) phase *= -1;
    return q15_phase(phase);
  };
  int32_t stride = 1;
  for (int32_t s = 0; s < plan->num_stages; ++s) {
    AlignerFftStage* stage = &plan->stages[s];
    stage->radix = radices[s];
    stage->m = lengths[s];
    const int32_t count = (stage->radix - 1) * stage->m;
    if (!arena_alloc_array(&stage->conjugates, count, arena, 8) ||
        !arena_alloc_array(&stage->swapped, count, arena, 8)) {
      return nullptr;
    }
    for (int32_t j = 1; j < stage->radix; ++j) {
      for (int32_t k = 0; k < stage->m; ++k) {
        const int32_t slot = (j - 1) * stage->m + k;
        const FftComplex16 t = table((j * k * stride) % n);
        stage->conjugates[slot] = conjugate_form(t);
        stage->swapped[slot] = swapped_form(t);
      }
    }
    stride *= stage->radix;
  }

  // The orders depend on the size only; a plan of the same size may lend its.
  if (share != nullptr && share->fft_size != fft_size) share = nullptr;
  if (share != nullptr) {
    plan->permutation = share->permutation;
  } else {
    if (!arena_alloc_array(&plan->permutation, n, arena)) return nullptr;
    permute(plan, 0, 0, 0, 1, plan->permutation);
  }

  // The innermost stages whose blocks are shorter than eight points; the
  // interleaved order puts point e of eight consecutive blocks of the
  // outermost of them into one register: position b x 8 B + e x 8 + lane
  // holds point e of block 8 b + lane (B points per block).
  plan->leaf_stages = 0;
  plan->leaf_block = 1;
  for (int32_t s = plan->num_stages - 1; s >= 0 && plan->stages[s].m < 8; --s) {
    ++plan->leaf_stages;
    plan->leaf_block = plan->stages[s].radix * plan->stages[s].m;
  }
  const int32_t block = plan->leaf_block;
  plan->leaf_gather = nullptr;
  // The AVX2 level takes the two leaf stages of 8-point blocks (radix 2 then
  // 4) or of 16-point blocks (4 then 4), in at least 64 blocks.
  if (share != nullptr) {
    plan->leaf_gather = share->leaf_gather;
  } else if (plan->leaf_stages == 2 && (block == 8 || block == 16) && n >= 64 * block) {
    if (!arena_alloc_array(&plan->leaf_gather, n, arena)) return nullptr;
    for (int32_t j = 0; j < n; ++j) {
      const int32_t group = j / block, e = j % block;
      const int32_t at = (group / 8) * 8 * block + e * 8 + group % 8;
      plan->leaf_gather[at] = plan->permutation[j];
    }
  }

  const int32_t half = n / 2;
  if (!arena_alloc_array(&plan->super_conjugates, half > 0 ? half : 1, arena, 8) ||
      !arena_alloc_array(&plan->super_swapped, half > 0 ? half : 1, arena, 8)) {
    return nullptr;
  }
  for (int32_t i = 0; i < half; ++i) {
    double phase = -3.14159265358979323846264338327 * (static_cast<double>(i + 1) / n + .5);
    if (plan->inverse) phase *= -1;
    const FftComplex16 t = q15_phase(phase);
    plan->super_conjugates[i] = conjugate_form(t);
    plan->super_swapped[i] = swapped_form(t);
  }

  plan->level = kAlignerFftPortable;
#if defined(__x86_64__)
  if (plan->leaf_gather != nullptr && __builtin_cpu_supports("avx2")) {
    plan->level = kAlignerFftAvx2;
  }
#endif
  return plan;
}

void aligner_fft_forward_at(const AlignerFftData* plan, int32_t level, const int16_t* input,
                            FftComplex16* output) {
#if defined(__x86_64__)
  if (level == kAlignerFftAvx2 && plan->leaf_gather != nullptr &&
      __builtin_cpu_supports("avx2")) {
    aligner_fft_forward_avx2(plan, input, output);
    return;
  }
#endif
  const FftComplex16* points = reinterpret_cast<const FftComplex16*>(input);
  for (int32_t j = 0; j < plan->n; ++j) output[j] = points[plan->permutation[j]];
  run_stages(plan, output, plan->n);
  aligner_fft_split_portable(plan, output, 1);
}

void aligner_fft_inverse_at(const AlignerFftData* plan, int32_t level, const FftComplex16* input,
                            int16_t* output, int32_t needed, FftComplex16* work) {
#if defined(__x86_64__)
  if (level == kAlignerFftAvx2 && plan->leaf_gather != nullptr &&
      __builtin_cpu_supports("avx2")) {
    aligner_fft_inverse_avx2(plan, input, output, needed, work);
    return;
  }
#endif
  aligner_fft_fold_portable(plan, input, work, 1);
  FftComplex16* points = reinterpret_cast<FftComplex16*>(output);
  for (int32_t j = 0; j < plan->n; ++j) points[j] = work[plan->permutation[j]];
  const int32_t complex_needed = needed >= plan->fft_size ? plan->n : (needed + 1) / 2;
  run_stages(plan, points, complex_needed);
}

namespace {

bool avx2_available() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

int32_t shift_to_int16(int32_t value, int shift) {
  if (shift > 0) return value >> shift;
  return static_cast<int32_t>(static_cast<uint32_t>(value) << -shift);
}

}  // namespace

int32_t aligner_cross_spectrum_at(int32_t level, const FftComplex16* r, const FftComplex16* s,
                                  int32_t bins, FftComplex16* out) {
  if (level == kAlignerFftAvx2 && avx2_available()) {
    return aligner_cross_spectrum_avx2(r, s, bins, out);
  }
  int32_t largest = 0;
  for (int32_t k = 0; k < bins; ++k) {
    const int32_t re = r[k].real * s[k].real + r[k].imag * s[k].imag;
    const int32_t im = r[k].imag * s[k].real - r[k].real * s[k].imag;
    const int32_t are = re < 0 ? -re : re;
    const int32_t aim = im < 0 ? -im : im;
    if (are > largest) largest = are;
    if (aim > largest) largest = aim;
  }
  const int32_t shift =
      largest == 0 ? -14 : std::bit_width(static_cast<uint32_t>(largest)) - 14;
  for (int32_t k = 0; k < bins; ++k) {
    const int32_t re = r[k].real * s[k].real + r[k].imag * s[k].imag;
    const int32_t im = r[k].imag * s[k].real - r[k].real * s[k].imag;
    out[k].real = static_cast<int16_t>(shift_to_int16(re, shift));
    out[k].imag = static_cast<int16_t>(shift_to_int16(im, shift));
  }
  return shift;
}

AlignerPeak aligner_peak_at(int32_t level, const int16_t* y, int32_t last) {
  if (level == kAlignerFftAvx2 && avx2_available()) return aligner_peak_avx2(y, last);
  auto magnitude = [](int16_t v) -> int32_t { return v < 0 ? (v == INT16_MIN ? 32767 : -v) : v; };
  AlignerPeak peak{magnitude(y[0]), 0, magnitude(y[0])};
  for (int32_t tau = 1; tau <= last; ++tau) {
    const int32_t m = magnitude(y[tau]);
    if (m > peak.best) {
      peak.best = peak.low = m;
      peak.position = tau;
    } else if (m < peak.low) {
      peak.low = m;
    }
  }
  return peak;
}

void aligner_fft_forward(const AlignerFftData* plan, const int16_t* input, FftComplex16* output) {
  aligner_fft_forward_at(plan, plan->level, input, output);
}

void aligner_fft_inverse(const AlignerFftData* plan, const FftComplex16* input, int16_t* output,
                         int32_t needed, FftComplex16* work) {
  aligner_fft_inverse_at(plan, plan->level, input, output, needed, work);
}

}  // namespace sonmira
