// Parsed options of the builtin operators (Node.builtin_data). The model
// reader fills them from the operator's options table; an operator without a
// table gets a zero-filled record (LSTM refuses that), so kernels validate
// strides, filter sizes and padding themselves.
#pragma once

#include <cstdint>

#include "sonmira/tflite/kernel_api.h"

namespace sonmira::tflite {

struct ConvParams {
  Padding padding;
  int32_t stride_width;
  int32_t stride_height;
  int32_t dilation_width_factor;
  int32_t dilation_height_factor;
  FusedActivation activation;
};

struct DepthwiseConvParams {
  Padding padding;
  int32_t stride_width;
  int32_t stride_height;
  int32_t depth_multiplier;  // informational; the kernel derives it from the shapes
  int32_t dilation_width_factor;
  int32_t dilation_height_factor;
  FusedActivation activation;
};

struct PoolParams {
  Padding padding;
  int32_t stride_width;
  int32_t stride_height;
  int32_t filter_width;
  int32_t filter_height;
  FusedActivation activation;
};

struct SvdfParams {
  int32_t rank;
  FusedActivation activation;
  bool asymmetric_quantize_inputs;
};

struct FullyConnectedParams {
  FusedActivation activation;
  int32_t weights_format;  // 0 = default; others are refused
  bool keep_num_dims;
  bool asymmetric_quantize_inputs;
};

struct SoftmaxParams {
  float beta;
};

struct ConcatenationParams {
  int32_t axis;
  FusedActivation activation;
};

// ADD, SUB and MUL.
struct ArithmeticParams {
  FusedActivation activation;
  bool pot_scale_int16;  // ADD, SUB: int16 operands with power-of-two scales take the shift path
};

struct LstmParams {
  FusedActivation activation;  // cell and output activation
  float cell_clip;             // 0 = no clipping
  float proj_clip;             // 0 = no clipping
  int32_t kernel_type;         // 0 = full kernel; 1 (basic) is refused
  bool asymmetric_quantize_inputs;
};

struct ReshapeParams {
  bool has_new_shape;  // the options table carried new_shape
  int32_t num_dimensions;
  int32_t shape[kMaxDims];
};

struct StridedSliceParams {
  int32_t begin_mask;
  int32_t end_mask;
  int32_t ellipsis_mask;
  int32_t new_axis_mask;
  int32_t shrink_axis_mask;
  bool offset;
};

struct ReducerParams {
  bool keep_dims;
};

struct SplitParams {
  int32_t num_splits;
};

struct UnpackParams {
  int32_t num;
  int32_t axis;
};

}  // namespace sonmira::tflite
