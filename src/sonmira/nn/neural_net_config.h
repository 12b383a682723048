// Serialized network descriptions: NeuralNetConfig (a list of quantized
// layers, or one embedded TensorFlow Lite model), LayerConfig and
// TwoDPatchConfig. Each is described once with the SM_* schema macros; the
// generic struct reader interprets the descriptions. Weight and bias blobs and
// the embedded model point into the loaded bytes, which must outlive every
// structure built from them.
#pragma once

#include <cstdint>

#include "sonmira/support/arena.h"
#include "sonmira/support/struct_reader.h"
#include "sonmira/support/struct_schema.h"

namespace sonmira {

// Patch geometry of the patch, convolution and pooling layer kinds.
struct TwoDPatchConfig {
  uint8_t patch_rows;        // rows (frames) per patch
  uint8_t patch_cols;        // columns (channels) per patch
  uint8_t stride_rows;       // row step between patches
  uint8_t stride_cols;       // column step between patches
  int16_t patch_node_depth;  // values per input row, or outputs per patch; 0: derived
  int16_t input_rows;        // rows of the layer input (convolution, pooling)
  uint32_t padding_type;     // 0 none, 1 zero padding to ceil(input_rows / stride_rows) rows
};

// One quantized layer.
struct LayerConfig {
  uint32_t weights_size;               // weight elements
  const int8_t* weights;               // weights_size × bytes_per_weight bytes, row after row
  uint32_t biases_size;                // bias elements
  const int32_t* biases;               // biases_size × bytes_per_bias bytes, or null
  int32_t output_scale;                // integer divisor of the layer's outputs
  int32_t input_dimension;             // values the layer reads
  int32_t output_dimension;            // values the layer writes
  int32_t weights_stride;              // bytes from one weight row to the next (or a count)
  int8_t bytes_per_weight;             // 1, 2, 4 or 8
  int8_t bytes_per_bias;               // 4 for int32 biases
  uint32_t activation_type;            // 0 rectifier, 2 leaky (negatives / 5), else identity
  int8_t patch_dimension_DEPRECATED;   // nonzero: square patches with equal strides
  int16_t patch_size_NOT_USED;         // kept, not used
  int16_t num_patches_NOT_USED;        // kept, not used
  int16_t patch_node_depth_NOT_USED;   // kept, not used
  int32_t filter_type;                 // layer kind 0 … 5
  TwoDPatchConfig patch_info;          // patch geometry
  int16_t delay_before_output;         // the layer runs once per this many inputs
  int32_t use_partial_input;           // 1: do not wait for a full input window at start
};

// A network: quantized layers (model_type 0) or an embedded model (2 or 3).
struct NeuralNetConfig {
  uint32_t num_layers;            // entries of layers
  LayerConfig* layers;            // num_layers records from the arena, or null
  int8_t weight_type;             // kept; not read by the evaluator
  int8_t bias_type;               // kept; not read by the evaluator
  uint32_t flags;                 // kept; not read by the evaluator
  uint32_t model_type;            // 0 own evaluator; 2 or 3 embedded TensorFlow Lite model
  const uint8_t* external_model;  // external_model_size bytes of flatbuffer, or null
  float model_output_scale;       // multiplier of an embedded model's float outputs
  uint32_t output_function;       // post-processing of the outputs, 0 … 5
  uint32_t num_state_tensors;     // embedded model: trailing recurrent state tensors
  uint32_t external_model_size;   // bytes of external_model
};

inline constexpr int32_t kNeuralNetConfigMagic = 128;

inline constexpr FieldDescription kTwoDPatchConfigFields[] = {
    SM_SCALAR(TwoDPatchConfig, patch_rows, 1, kWireUint8, SM_OPTIONAL),
    SM_SCALAR(TwoDPatchConfig, patch_cols, 2, kWireUint8, SM_OPTIONAL),
    SM_SCALAR(TwoDPatchConfig, stride_rows, 3, kWireUint8, SM_OPTIONAL),
    SM_SCALAR(TwoDPatchConfig, stride_cols, 4, kWireUint8, SM_OPTIONAL),
    SM_SCALAR(TwoDPatchConfig, patch_node_depth, 5, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(TwoDPatchConfig, input_rows, 6, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(TwoDPatchConfig, padding_type, 7, kWireEnum8, SM_OPTIONAL),
};
inline constexpr StructDescription kTwoDPatchConfigDescription =
    SM_STRUCT(TwoDPatchConfig, kTwoDPatchConfigFields);

// Listed in the order missing required fields are reported.
inline constexpr FieldDescription kLayerConfigFields[] = {
    SM_SCALAR(LayerConfig, weights_size, 254, kWireUint32, SM_REQUIRED),
    SM_SCALAR(LayerConfig, bytes_per_weight, 7, kWireInt8, SM_REQUIRED),
    SM_BLOB_FIELD_WIDTH_FROM(LayerConfig, weights, 1, 254, 7, 1, 16,
                             SM_REQUIRED | ::sonmira::kFieldPadded),
    SM_SCALAR(LayerConfig, biases_size, 253, kWireUint32, SM_REQUIRED),
    SM_SCALAR(LayerConfig, bytes_per_bias, 8, kWireInt8, SM_REQUIRED),
    SM_BLOB_FIELD_WIDTH_FROM(LayerConfig, biases, 2, 253, 8, 4, 16,
                             SM_REQUIRED | ::sonmira::kFieldPadded),
    SM_SCALAR(LayerConfig, output_scale, 3, kWireInt32, SM_REQUIRED),
    SM_SCALAR(LayerConfig, input_dimension, 4, kWireInt32, SM_REQUIRED),
    SM_SCALAR(LayerConfig, output_dimension, 5, kWireInt32, SM_REQUIRED),
    SM_SCALAR(LayerConfig, weights_stride, 6, kWireInt32, SM_REQUIRED),
    SM_SCALAR(LayerConfig, activation_type, 9, kWireEnum8, SM_OPTIONAL),
    SM_SCALAR(LayerConfig, patch_dimension_DEPRECATED, 10, kWireInt8, SM_OPTIONAL),
    SM_SCALAR(LayerConfig, patch_size_NOT_USED, 11, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(LayerConfig, num_patches_NOT_USED, 12, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(LayerConfig, patch_node_depth_NOT_USED, 13, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(LayerConfig, filter_type, 14, kWireEnum8, SM_OPTIONAL),
    SM_STRUCT_FIELD(LayerConfig, patch_info, 15, kTwoDPatchConfigDescription, SM_OPTIONAL),
    SM_SCALAR(LayerConfig, delay_before_output, 16, kWireInt16, SM_OPTIONAL),
    SM_SCALAR(LayerConfig, use_partial_input, 17, kWireInt32, SM_OPTIONAL),
};
inline constexpr StructDescription kLayerConfigDescription =
    SM_STRUCT(LayerConfig, kLayerConfigFields);

inline constexpr FieldDescription kNeuralNetConfigFields[] = {
    SM_SCALAR(NeuralNetConfig, num_layers, 1, kWireUint32, SM_REQUIRED),
    SM_ARRAY_FIELD(NeuralNetConfig, layers, 2, kLayerConfigDescription, 1, SM_REQUIRED),
    SM_SCALAR(NeuralNetConfig, weight_type, 3, kWireInt8, SM_REQUIRED),
    SM_SCALAR(NeuralNetConfig, bias_type, 4, kWireInt8, SM_REQUIRED),
    SM_SCALAR(NeuralNetConfig, flags, 5, kWireUint32, SM_REQUIRED),
    SM_SCALAR(NeuralNetConfig, model_type, 6, kWireEnum8, SM_OPTIONAL),
    SM_BLOB_FIELD(NeuralNetConfig, external_model, 7, 248, 1, 16, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(NeuralNetConfig, model_output_scale, 8, kWireFloat, SM_OPTIONAL, 1.0),
    SM_SCALAR(NeuralNetConfig, output_function, 9, kWireUint32, SM_OPTIONAL),
    SM_SCALAR(NeuralNetConfig, num_state_tensors, 10, kWireUint32, SM_OPTIONAL),
    SM_SCALAR(NeuralNetConfig, external_model_size, 248, kWireUint32, SM_OPTIONAL),
};
inline constexpr StructDescription kNeuralNetConfigDescription = SM_STRUCT_NAMED(
    "NeuralNetConfig", NeuralNetConfig, kNeuralNetConfigFields, kNeuralNetConfigMagic, -1);

// Reads a NeuralNetConfig (magic number 128, then its fields) at the reader's
// position into `storage`, or into a record from the arena when storage is
// null. Sets *ok and returns the record, or null after logging.
NeuralNetConfig* neural_net_config_read(StructReader* reader, NeuralNetConfig* storage, int* ok,
                                        StructArena* arena);

}  // namespace sonmira
