// Registrations of the builtin operators. Every operator runs float32; the
// hybrid path (float activations, int8 weights) of FULLY_CONNECTED and SVDF;
// and the integer kernels of quantised models: int8 and uint8 activations,
// int16 activations with int8 weights (int32 or int64 biases), per-tensor
// and per-channel scales, with the multipliers and clamps derived at prepare
// (fixed_point.h, quantization_util.h). A refusal names the operator, its
// version and the tensor types. Each returns a static record.
#pragma once

#include "sonmira/tflite/kernel_api.h"

namespace sonmira::tflite {

const Registration* register_add();
const Registration* register_sub();
const Registration* register_mul();
const Registration* register_concatenation();
const Registration* register_conv_2d();
const Registration* register_depthwise_conv_2d();
const Registration* register_max_pool_2d();
const Registration* register_fully_connected();
const Registration* register_svdf();
const Registration* register_lstm();
const Registration* register_softmax();
const Registration* register_logistic();
const Registration* register_tanh();
const Registration* register_relu();
const Registration* register_reshape();
const Registration* register_strided_slice();
const Registration* register_split();
const Registration* register_unpack();
const Registration* register_pad();
const Registration* register_sum();
const Registration* register_quantize();
const Registration* register_dequantize();

}  // namespace sonmira::tflite
