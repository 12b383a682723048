// Registrations of the builtin operators. Float32 kernels throughout, with
// the hybrid path (float activations, int8 weights) of FULLY_CONNECTED and
// SVDF, and QUANTIZE/DEQUANTIZE between float32 and int8, uint8 or int16.
// Each returns a static record.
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
