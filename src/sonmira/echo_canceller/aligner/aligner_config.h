// The serialized configuration of the aligner, AlignerConfig, described once
// for the generic struct reader (support/struct_reader.h). Every field is
// optional.
#pragma once

#include <cstdint>

#include "sonmira/support/struct_schema.h"

namespace sonmira {

// Delay estimation between the reference and the mixed signal.
struct AlignerConfig {
  int32_t min_reference_signal_ms;  // least reference signal for an estimate
  int32_t max_reference_signal_ms;  // most reference signal used for an estimate
  int32_t min_mixed_signal_ms;      // least mixed signal for an estimate
  int32_t max_mixed_signal_ms;      // most mixed signal used for an estimate
  float latch_threshold;            // normalised correlation that latches the alignment
  int32_t signal_step_ms;           // signal consumed between two estimates; positive
  int32_t slide_reference_signal;   // nonzero: the reference window advances too
};

inline constexpr FieldDescription kAlignerConfigFields[] = {
    SM_SCALAR_DEFAULT(AlignerConfig, min_reference_signal_ms, 1, kWireInt32, SM_OPTIONAL, 1200),
    SM_SCALAR_DEFAULT(AlignerConfig, max_reference_signal_ms, 2, kWireInt32, SM_OPTIONAL, 1200),
    SM_SCALAR_DEFAULT(AlignerConfig, min_mixed_signal_ms, 3, kWireInt32, SM_OPTIONAL, 900),
    SM_SCALAR_DEFAULT(AlignerConfig, max_mixed_signal_ms, 4, kWireInt32, SM_OPTIONAL, 900),
    SM_SCALAR_DEFAULT(AlignerConfig, latch_threshold, 5, kWireFloat, SM_OPTIONAL, 0.14f),
    SM_SCALAR_DEFAULT(AlignerConfig, signal_step_ms, 6, kWireInt32, SM_OPTIONAL, 100),
    SM_SCALAR_DEFAULT(AlignerConfig, slide_reference_signal, 7, kWireInt32, SM_OPTIONAL, 0),
};
inline constexpr StructDescription kAlignerConfigDescription =
    SM_STRUCT(AlignerConfig, kAlignerConfigFields);

}  // namespace sonmira
