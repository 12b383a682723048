// QUANTIZE (float32 to int8, uint8 or int16 with the output's scale and zero
// point: q = round(x / scale) + zero_point, half away from zero, clamped to
// the type) and DEQUANTIZE (int8, uint8 or int16 to float32 with the input's
// parameters: x = scale * (q - zero_point)).
#include <cmath>
#include <limits>

#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

bool is_quantized_type(TensorType type) {
  return type == kTfLiteInt8 || type == kTfLiteUInt8 || type == kTfLiteInt16;
}

Status unary_prepare(Context* context, Node* node, const Tensor** input, Tensor** output) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 1);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  *input = node_input(context, node, 0);
  *output = node_output(context, node, 0);
  KERNEL_ENSURE(context, *input != nullptr && *output != nullptr);
  return kTfLiteOk;
}

Status quantize_prepare(Context* context, Node* node) {
  const Tensor* input = nullptr;
  Tensor* output = nullptr;
  KERNEL_ENSURE_OK(context, unary_prepare(context, node, &input, &output));
  KERNEL_ENSURE_OK(context, ensure_float(context, input));
  if (!is_quantized_type(output->type)) return report_unsupported_type(context, output->type);
  const float scale = output->params.scale;
  KERNEL_ENSURE(context, scale > 0.0f && std::isfinite(scale));
  return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
}

template <typename T>
void quantize_run(const float* in, int64_t n, float scale, int32_t zero_point, T* out) {
  const float lo = static_cast<float>(std::numeric_limits<T>::min());
  const float hi = static_cast<float>(std::numeric_limits<T>::max());
  for (int64_t i = 0; i < n; ++i) {
    const float q = std::round(in[i] / scale) + static_cast<float>(zero_point);
    // fmin/fmax keep infinities and NaN inside the type's range.
    out[i] = static_cast<T>(std::fmax(lo, std::fmin(hi, q)));
  }
}

Status quantize_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  const float* in = tensor_data<float>(input);
  const int64_t n = tensor_num_elements(input);
  const float scale = output->params.scale;
  const int32_t zp = output->params.zero_point;
  switch (output->type) {
    case kTfLiteInt8: quantize_run(in, n, scale, zp, tensor_data<int8_t>(output)); break;
    case kTfLiteUInt8: quantize_run(in, n, scale, zp, tensor_data<uint8_t>(output)); break;
    default: quantize_run(in, n, scale, zp, tensor_data<int16_t>(output)); break;
  }
  return kTfLiteOk;
}

Status dequantize_prepare(Context* context, Node* node) {
  const Tensor* input = nullptr;
  Tensor* output = nullptr;
  KERNEL_ENSURE_OK(context, unary_prepare(context, node, &input, &output));
  if (!is_quantized_type(input->type)) return report_unsupported_type(context, input->type);
  KERNEL_ENSURE_TYPES_EQ(context, output->type, kTfLiteFloat32);
  return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
}

template <typename T>
void dequantize_run(const T* in, int64_t n, float scale, int32_t zero_point, float* out) {
  for (int64_t i = 0; i < n; ++i) {
    out[i] = scale * static_cast<float>(static_cast<int64_t>(in[i]) - zero_point);
  }
}

Status dequantize_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  float* out = tensor_data<float>(output);
  const int64_t n = tensor_num_elements(input);
  const float scale = input->params.scale;
  // The difference is taken in 64 bits: zero points are only bounded by int32.
  const int32_t zp = input->params.zero_point;
  switch (input->type) {
    case kTfLiteInt8: dequantize_run(tensor_data<int8_t>(input), n, scale, zp, out); break;
    case kTfLiteUInt8: dequantize_run(tensor_data<uint8_t>(input), n, scale, zp, out); break;
    default: dequantize_run(tensor_data<int16_t>(input), n, scale, zp, out); break;
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_quantize() {
  static const Registration r = {nullptr, nullptr, quantize_prepare, quantize_invoke, "QUANTIZE"};
  return &r;
}

const Registration* register_dequantize() {
  static const Registration r = {nullptr, nullptr, dequantize_prepare, dequantize_invoke,
                                 "DEQUANTIZE"};
  return &r;
}

}  // namespace sonmira::tflite
