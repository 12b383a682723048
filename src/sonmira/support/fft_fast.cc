// Plan building and the portable form of the fast int16 real FFT. The
// twiddle tables are computed with the library's own double-precision
// expressions (Q15 values floor(0.5 + 32767 cos), floor(0.5 + 32767 sin)),
// and the factorisation follows the library's (radix 4 first, then 2), so the
// butterflies see exactly the operands the library gives them.
#include "sonmira/support/fft_fast.h"

#include <cmath>

#include "sonmira/support/fft_fast_kernels.h"

namespace sonmira {

namespace {

// The library's factorisation: powers of 4, then of 2, then other primes.
int32_t factor(int32_t n, int32_t* radices, int32_t* lengths) {
  // Each entry holds a radix and the length left after dividing by it, outermost stage first,
  // until the length is 1. n = 32 gives radices 4, 4, 2 with lengths 8, 2, 1.
  int32_t count = 0;
  int32_t p = 4;
  const double floor_sqrt = floor(sqrt(static_cast<double>(n)));
  do {
    while (n % p) {
      switch (p) {
        case 4:
          p = 2;
          break;
        case 2:
          p = 3;
          break;
        default:
          p += 2;
          break;
      }
      if (p > floor_sqrt) p = n;
    }
    n /= p;
    radices[count] = p;
    lengths[count] = n;
    ++count;
  } while (n > 1);
  return count;
}

// Twiddle parts are never -32768 (|32767 cos| rounds to at most 32767), so
// negating one cannot wrap.
FftComplex16 conjugate_form(FftComplex16 t) { return FftComplex16{t.real, static_cast<int16_t>(-t.imag)}; }
// For a point a, multiplying part by part with conjugate_form(t) and adding gives the real part of
// a × t; with this form it gives the imaginary part, a.real × t.imag + a.imag × t.real.
FftComplex16 swapped_form(FftComplex16 t) { return FftComplex16{t.imag, t.real}; }

// Adding 0.5 before floor rounds negative values to the nearest too: cos = -1 gives
// floor(-32766.5) = -32767, where a plain cast would cut it to -32766.
FftComplex16 q15_phase(double phase) {
  return FftComplex16{static_cast<int16_t>(floor(0.5 + 32767 * cos(phase))),
                      static_cast<int16_t>(floor(0.5 + 32767 * sin(phase)))};
}

// Where the library's recursion leaves each input point: the sub-transform
// at depth `level` takes every p-th point of its parent's input.
void permute(const FastFftData* plan, int32_t level, int32_t position, int32_t index,
             int32_t stride, int32_t* permutation) {
  const int32_t p = plan->stages[level].radix;
  const int32_t m = plan->stages[level].m;
  // The last stage has m = 1 and ends the recursion by writing indices. For n = 32 (radices 4, 4,
  // 2) the table begins 0, 16, 4, 20, 8, 24, 12, 28, 1, 17.
  if (m == 1) {
    for (int32_t j = 0; j < p; ++j) permutation[position + j] = index + j * stride;
    return;
  }
  for (int32_t k = 0; k < p; ++k) {
    permute(plan, level + 1, position + k * m, index + k * stride, stride * p, permutation);
  }
}

}  // namespace

FastFftData* fast_fft_data_build(int32_t fft_size, StructArena* arena) {
  if (fft_size < 64 || fft_size > 32768 || (fft_size & (fft_size - 1)) != 0) return nullptr;
  FastFftData* plan = arena_new<FastFftData>(arena, nullptr, 1);
  if (plan == nullptr) return nullptr;
  plan->fft_size = fft_size;
  const int32_t n = fft_size / 2;
  plan->n = n;
  int32_t radices[32];
  int32_t lengths[32];
  plan->num_stages = factor(n, radices, lengths);

  // The n-point table of the complex transform: phase -2 pi i / n.
  FftComplex16* table = nullptr;
  if (!arena_alloc_array(&table, n, arena)) return nullptr;
  const double pi = 3.141592653589793238462643383279502884197169399375105820974944;
  for (int32_t i = 0; i < n; ++i) table[i] = q15_phase(-2 * pi * i / n);

  // Product of the radices of the stages outside the current one, so blocks × radix × m = n at
  // each stage: for n = 32, 1 × 4 × 8, then 4 × 4 × 2, then 16 × 2 × 1.
  int32_t blocks = 1;
  for (int32_t s = 0; s < plan->num_stages; ++s) {
    FastFftStage* stage = &plan->stages[s];
    stage->radix = radices[s];
    stage->m = lengths[s];
    stage->blocks = blocks;
    const int32_t count = (stage->radix - 1) * stage->m;
    if (!arena_alloc_array(&stage->twiddles, count, arena, 4) ||
        !arena_alloc_array(&stage->conjugates, count, arena, 4) ||
        !arena_alloc_array(&stage->swapped, count, arena, 4)) {
      return nullptr;
    }
    for (int32_t j = 1; j < stage->radix; ++j) {
      for (int32_t k = 0; k < stage->m; ++k) {
        // Row j - 1 holds the factors of input j side by side, so a butterfly loop reads them
        // without a stride. With n = 32, m = 2 and blocks = 4, j = 3 and k = 1 put table[12] in
        // slot 5.
        const int32_t slot = (j - 1) * stage->m + k;
        stage->twiddles[slot] = table[(j * k * blocks) % n];
        stage->conjugates[slot] = conjugate_form(stage->twiddles[slot]);
        stage->swapped[slot] = swapped_form(stage->twiddles[slot]);
      }
    }
    blocks *= stage->radix;
  }

  if (!arena_alloc_array(&plan->permutation, n, arena)) return nullptr;
  // Reads the radix and m of every stage, so it has to come after the loop above.
  permute(plan, 0, 0, 0, 1, plan->permutation);

  if (!arena_alloc_array(&plan->super_twiddles, n / 2, arena, 4) ||
      !arena_alloc_array(&plan->super_conjugates, n / 2, arena, 4) ||
      !arena_alloc_array(&plan->super_swapped, n / 2, arena, 4)) {
    return nullptr;
  }
  for (int32_t i = 0; i < n / 2; ++i) {
    // Entry i belongs to bin i + 1, hence the k - 1 index in fft_real_split_scalar. The added .5
    // is a quarter turn that folds a factor -i into the twiddle; bin n / 2 gets phase -pi, stored
    // as (-32767, 0).
    const double phase = -3.14159265358979323846264338327 * (static_cast<double>(i + 1) / n + .5);
    plan->super_twiddles[i] = q15_phase(phase);
    plan->super_conjugates[i] = conjugate_form(plan->super_twiddles[i]);
    plan->super_swapped[i] = swapped_form(plan->super_twiddles[i]);
  }
  plan->isa = fft_best_isa();
  return plan;
}

int32_t fft_best_isa() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("sse4.1")) return kFftSse41;
#endif
#if defined(__SSE2__)
  return kFftSse2;
#else
  return kFftPortable;
#endif
}

void fast_fft_run_isa(const FastFftData* plan, int32_t isa, const int16_t* input,
                          FftComplex16* output) {
  switch (isa) {
#if defined(__x86_64__) || defined(__i386__)
    case kFftSse41:
      // The caller picks isa freely, so the CPU is asked again: without SSE4.1 the kernel would
      // hit an illegal instruction, and control goes to the portable code instead.
      if (__builtin_cpu_supports("sse4.1")) {
        fft_run_sse41(plan, input, output);
        return;
      }
      break;
#endif
#if defined(__SSE2__)
    case kFftSse2:
      fft_run_sse2(plan, input, output);
      return;
#endif
    default:
      break;
  }
  fft_permute(plan, input, output);
  // Innermost stage first: its blocks combine single points, and each finished block is one
  // m-point sub-transform of the next stage out. Another order would combine unfinished
  // sub-transforms.
  for (int32_t s = plan->num_stages - 1; s >= 0; --s) {
    fft_stage_scalar(&plan->stages[s], plan->n, output);
  }
  fft_real_split_scalar(plan, output, 1, true);
}

void fast_fft_run(const FastFftData* plan, const int16_t* input, FftComplex16* output) {
#if defined(__x86_64__) || defined(__i386__)
  if (plan->isa == kFftSse41) {
    fft_run_sse41(plan, input, output);
    return;
  }
#endif
#if defined(__SSE2__)
  if (plan->isa == kFftSse2) {
    fft_run_sse2(plan, input, output);
    return;
  }
#endif
  fast_fft_run_isa(plan, kFftPortable, input, output);
}

void fft_permute(const FastFftData* plan, const int16_t* input, FftComplex16* output) {
  // Two adjacent samples form one complex point, the even one real and the odd one imaginary, so N
  // samples need only N / 2 points. Input and output must not overlap, as points are read out of
  // order while output fills.
  const FftComplex16* points = reinterpret_cast<const FftComplex16*>(input);
  for (int32_t j = 0; j < plan->n; ++j) output[j] = points[plan->permutation[j]];
}

void fft_stage_scalar(const FastFftStage* stage, int32_t n, FftComplex16* data) {
  const int32_t span = stage->radix * stage->m;
  for (int32_t start = 0; start < n; start += span) {
    if (stage->radix == 4) {
      fft_butterfly4_scalar(data + start, stage->twiddles, stage->m, 0, stage->m);
    } else {
      fft_butterfly2_scalar(data + start, stage->twiddles, stage->m);
    }
  }
}

void fft_butterfly4_scalar(FftComplex16* f, const FftComplex16* twiddles, int32_t m, int32_t from,
                           int32_t to) {
  const FftComplex16* tw1 = twiddles;
  const FftComplex16* tw2 = twiddles + m;
  const FftComplex16* tw3 = twiddles + 2 * m;
  for (int32_t k = from; k < to; ++k) {
    // Each input is scaled by 1/4 before the sums, so the stages together divide by n. All four
    // are read into locals before the first store, since the results go back to the same slots.
    FftComplex16 f0 = fixdiv(f[k], 4);
    const FftComplex16 f1 = fixdiv(f[k + m], 4);
    const FftComplex16 f2 = fixdiv(f[k + 2 * m], 4);
    const FftComplex16 f3 = fixdiv(f[k + 3 * m], 4);
    const FftComplex16 s0 = cmul(f1, tw1[k]);
    const FftComplex16 s1 = cmul(f2, tw2[k]);
    const FftComplex16 s2 = cmul(f3, tw3[k]);
    const FftComplex16 s5 = csub(f0, s1);
    f0 = cadd(f0, s1);
    const FftComplex16 s3 = cadd(s0, s2);
    const FftComplex16 s4 = csub(s0, s2);
    f[k + 2 * m] = csub(f0, s3);
    f[k] = cadd(f0, s3);
    // s4 times -i is (s4.imag, -s4.real); this output adds that to s5 and the one at k + 3 m
    // subtracts it, so no multiplication is needed.
    f[k + m] = FftComplex16{wrap16(s5.real + s4.imag), wrap16(s5.imag - s4.real)};
    f[k + 3 * m] = FftComplex16{wrap16(s5.real - s4.imag), wrap16(s5.imag + s4.real)};
  }
}

void fft_butterfly2_scalar(FftComplex16* f, const FftComplex16* twiddles, int32_t m) {
  for (int32_t k = 0; k < m; ++k) {
    const FftComplex16 f0 = fixdiv(f[k], 2);
    const FftComplex16 f1 = fixdiv(f[k + m], 2);
    const FftComplex16 t = cmul(f1, twiddles[k]);
    f[k + m] = csub(f0, t);
    f[k] = cadd(f0, t);
  }
}

void fft_real_split_scalar(const FastFftData* plan, FftComplex16* data, int32_t first,
                           bool with_dc) {
  const int32_t n = plan->n;
  if (with_dc) {
    // DC and Nyquist from the packed transform of even and odd samples.
    const FftComplex16 dc = fixdiv(data[0], 2);
    // data[n] is the extra bin past the n points, so data needs room for n + 1. As an example,
    // data[0] = (1000, 200) halves to (500, 100) and gives 600 and 400.
    data[0] = FftComplex16{wrap16(dc.real + dc.imag), 0};
    data[n] = FftComplex16{wrap16(dc.real - dc.imag), 0};
  }
  // Bins k and n - k are each made from both, so a pass reads the two before it stores them. At k
  // = n / 2 they are one element and the second store stays. first must be at least 1 for the k -
  // 1 index.
  for (int32_t k = first; k <= n / 2; ++k) {
    const FftComplex16 fpk = fixdiv(data[k], 2);
    const FftComplex16 fpnk =
        fixdiv(FftComplex16{data[n - k].real, wrap16(-data[n - k].imag)}, 2);
    const FftComplex16 f1k = cadd(fpk, fpnk);
    const FftComplex16 f2k = csub(fpk, fpnk);
    const FftComplex16 tw = cmul(f2k, plan->super_twiddles[k - 1]);
    // Halving the 17-bit sums (before the int16 store).
    data[k] = FftComplex16{static_cast<int16_t>((f1k.real + tw.real) >> 1),
                           static_cast<int16_t>((f1k.imag + tw.imag) >> 1)};
    // The mirror bin is the conjugate of f1k - tw, so its imaginary part has the signs reversed.
    // The shift rounds down: -3 becomes -2.
    data[n - k] = FftComplex16{static_cast<int16_t>((f1k.real - tw.real) >> 1),
                               static_cast<int16_t>((tw.imag - f1k.imag) >> 1)};
  }
}

}  // namespace sonmira
