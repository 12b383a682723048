// The serialized configuration of the echo-cancelling stream:
// EchoCancellerConfig, which nests the aligner's configuration
// (aligner/aligner_config.h) and the eraser's
// (echo_canceller_legacy/eraser_config.h), described once for the generic
// struct reader (support/struct_reader.h). Every field is optional; an absent
// nested struct takes the defaults of its own schema.
#pragma once

#include <cstdint>

#include "sonmira/echo_canceller/aligner/aligner_config.h"
#include "sonmira/echo_canceller_legacy/eraser_config.h"
#include "sonmira/support/struct_schema.h"

namespace sonmira {

struct EchoCancellerConfig {
  AlignerConfig aligner_config;
  EraserConfig eraser_config;
  int32_t sample_buffer_history_ms;  // extra history of the stream's sample rings
  int32_t precomputed_alignment;     // known delay in samples; negative: estimate it
};

inline constexpr FieldDescription kEchoCancellerConfigFields[] = {
    SM_STRUCT_FIELD(EchoCancellerConfig, aligner_config, 1, kAlignerConfigDescription,
                    SM_OPTIONAL),
    SM_STRUCT_FIELD(EchoCancellerConfig, eraser_config, 2, kEraserConfigDescription, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(EchoCancellerConfig, sample_buffer_history_ms, 3, kWireInt32, SM_OPTIONAL,
                      64),
    SM_SCALAR_DEFAULT(EchoCancellerConfig, precomputed_alignment, 4, kWireInt32, SM_OPTIONAL, -1),
};
inline constexpr StructDescription kEchoCancellerConfigDescription =
    SM_STRUCT(EchoCancellerConfig, kEchoCancellerConfigFields);

}  // namespace sonmira
