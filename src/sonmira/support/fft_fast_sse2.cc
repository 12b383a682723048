// The fast int16 real FFT with SSE2 (every x86-64 CPU): the kernels of
// fft_fast_x86.inc with the Q15 scaling assembled from mulhi/mullo.
#include "sonmira/support/fft_fast_kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>

namespace sonmira {

#define FFT_RUN_NAME fft_run_sse2
#define FFT_USE_MULHRS 0
#include "sonmira/support/fft_fast_x86.inc"

}  // namespace sonmira

#endif  // __SSE2__
