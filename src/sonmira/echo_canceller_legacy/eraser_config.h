// The serialized configuration of the eraser: EraserConfig and the structs
// nested in it, each described once for the generic struct reader
// (support/struct_reader.h). Every field is optional; an absent nested struct
// takes the defaults of its own schema.
//
// EraserConfig.additional_config is a union whose type is chosen by
// eraser_type: it must follow eraser_type in the encoding, and when absent it
// takes the defaults of the selected type.
#pragma once

#include <cstdint>

#include "sonmira/support/struct_schema.h"

namespace sonmira {

// Values of EraserConfig.eraser_type.
inline constexpr int32_t kEraserTypeOriginal = 0;  // additional_config is an EmptyStruct
inline constexpr int32_t kEraserTypeLpc = 1;       // additional_config is an LPCEraserConfig

// Values of EraserConfig.eraser_data_type.
inline constexpr int32_t kEraserDataTypeFloat = 0;  // float arithmetic, float FFT build
inline constexpr int32_t kEraserDataTypeFixed = 1;  // int16 fixed point, int16 FFT build

struct EmptyStruct {
  int32_t empty_field;
};

struct CrossCorrelationConfig {
  int32_t max_lag;
  float forgetting_factor;
};

struct SubbandEraserConfig {
  CrossCorrelationConfig cross_correlation_config;
  int16_t predictor_order;
  int32_t update_rate;
  float threshold;
  int16_t prediction_coefficient_history_ms;
};

// Configuration of the LPC eraser (parsed, not supported by the stream).
struct LPCEraserConfig {
  SubbandEraserConfig subband_eraser_config;
};

// Storage of EraserConfig.additional_config; the member in use is the one
// eraser_type selects.
union EraserAdditionalConfig {
  EmptyStruct empty;            // eraser_type 0
  LPCEraserConfig lpc_eraser;   // eraser_type 1
};

struct EraserConfig {
  int32_t support_ms;                      // analysis support; sets the frame length
  int32_t frequency_smoothing_iterations;  // smoothing passes across frequency bins
  int32_t eraser_type;                     // kEraserType...
  EraserAdditionalConfig additional_config;
  int32_t eraser_data_type;                // kEraserDataType...
};

inline constexpr FieldDescription kEmptyStructFields[] = {
    SM_SCALAR(EmptyStruct, empty_field, 1, kWireInt32, SM_OPTIONAL),
};
inline constexpr StructDescription kEmptyStructDescription =
    SM_STRUCT(EmptyStruct, kEmptyStructFields);

inline constexpr FieldDescription kCrossCorrelationConfigFields[] = {
    SM_SCALAR_DEFAULT(CrossCorrelationConfig, max_lag, 1, kWireInt32, SM_OPTIONAL, 2),
    SM_SCALAR_DEFAULT(CrossCorrelationConfig, forgetting_factor, 2, kWireFloat, SM_OPTIONAL,
                      0.99f),
};
inline constexpr StructDescription kCrossCorrelationConfigDescription =
    SM_STRUCT(CrossCorrelationConfig, kCrossCorrelationConfigFields);

inline constexpr FieldDescription kSubbandEraserConfigFields[] = {
    SM_STRUCT_FIELD(SubbandEraserConfig, cross_correlation_config, 1,
                    kCrossCorrelationConfigDescription, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(SubbandEraserConfig, predictor_order, 2, kWireInt16, SM_OPTIONAL, 3),
    SM_SCALAR_DEFAULT(SubbandEraserConfig, update_rate, 3, kWireInt32, SM_OPTIONAL, 30),
    SM_SCALAR_DEFAULT(SubbandEraserConfig, threshold, 4, kWireFloat, SM_OPTIONAL, 0.0f),
    SM_SCALAR_DEFAULT(SubbandEraserConfig, prediction_coefficient_history_ms, 5, kWireInt16,
                      SM_OPTIONAL, 0),
};
inline constexpr StructDescription kSubbandEraserConfigDescription =
    SM_STRUCT(SubbandEraserConfig, kSubbandEraserConfigFields);

// Id 2 is the only field of LPCEraserConfig; there is no id 1.
inline constexpr FieldDescription kLPCEraserConfigFields[] = {
    SM_STRUCT_FIELD(LPCEraserConfig, subband_eraser_config, 2, kSubbandEraserConfigDescription,
                    SM_OPTIONAL),
};
inline constexpr StructDescription kLPCEraserConfigDescription =
    SM_STRUCT(LPCEraserConfig, kLPCEraserConfigFields);

// The type of additional_config for each eraser_type.
inline constexpr const StructDescription* kEraserAdditionalConfigTypes[] = {
    &kEmptyStructDescription,      // kEraserTypeOriginal
    &kLPCEraserConfigDescription,  // kEraserTypeLpc
};

inline constexpr FieldDescription kEraserConfigFields[] = {
    SM_SCALAR_DEFAULT(EraserConfig, support_ms, 1, kWireInt32, SM_OPTIONAL, 128),
    SM_SCALAR_DEFAULT(EraserConfig, frequency_smoothing_iterations, 2, kWireInt32, SM_OPTIONAL,
                      3),
    SM_SCALAR_DEFAULT(EraserConfig, eraser_type, 3, kWireEnum8, SM_OPTIONAL, kEraserTypeOriginal),
    SM_UNION_FIELD(EraserConfig, additional_config, 4, 3, kEraserAdditionalConfigTypes,
                   SM_OPTIONAL),
    SM_SCALAR_DEFAULT(EraserConfig, eraser_data_type, 5, kWireEnum8, SM_OPTIONAL,
                      kEraserDataTypeFloat),
};
inline constexpr StructDescription kEraserConfigDescription =
    SM_STRUCT(EraserConfig, kEraserConfigFields);

// Parameters of an echo canceller's creation that are not part of the
// serialized configuration; the eraser, the aligner and the stream are built
// with them.
struct EchoCancellerCreationConfig {
  uint32_t sample_rate;  // Hz, of both the reference and the mixed signal
};

}  // namespace sonmira
