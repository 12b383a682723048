// The aligner's step before its faster transforms (aligner_baseline.cc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/echo_canceller/aligner/aligner.h"

namespace sonmira::baseline {

// Collects slope bits from both signals and returns 0 while either still owes samples, otherwise 1
// with result updated. Calling it with a latched result aborts.
int32_t baseline_aligner_step(const int16_t* reference, size_t reference_count,
                              const int16_t* mixed, size_t mixed_count, const AlignerData* data,
                              AlignerState* state, AlignmentResult* result,
                              size_t* reference_taken, size_t* mixed_taken);

}  // namespace sonmira::baseline
