// The fast int16 real FFT with SSE4.1 (and so SSSE3): the kernels of
// fft_fast_x86.inc with pmulhrsw for the Q15 scaling. Only this file's own
// functions get the wider instruction set (everything included before the
// target pragma keeps the baseline), and the plan selects it only after
// asking the CPU.
#include "sonmira/support/fft_fast_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <smmintrin.h>

#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

namespace sonmira {

#define FFT_RUN_NAME fft_run_sse41
#define FFT_USE_MULHRS 1
#include "sonmira/support/fft_fast_x86.inc"

}  // namespace sonmira

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // x86
