// RELU, TANH, LOGISTIC and SOFTMAX over float32 tensors. Softmax runs along
// the last axis and subtracts the row maximum before exponentiating, so large
// inputs do not overflow; beta scales the differences.
#include <cmath>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {

Status unary_float_prepare(Context* context, Node* node) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 1);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && output != nullptr);
  KERNEL_ENSURE_OK(context, ensure_float(context, input));
  KERNEL_ENSURE_TYPES_EQ(context, output->type, kTfLiteFloat32);
  return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
}

Status softmax_prepare(Context* context, Node* node) {
  KERNEL_ENSURE_OK(context, unary_float_prepare(context, node));
  const Tensor* input = node_input(context, node, 0);
  KERNEL_ENSURE(context, tensor_num_dimensions(input) >= 1);
  return kTfLiteOk;
}

template <FusedActivation kActivation>
Status activation_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  apply_activation_to_vector(tensor_data<float>(input),
                             static_cast<int32_t>(tensor_num_elements(input)), kActivation,
                             tensor_data<float>(output));
  return kTfLiteOk;
}

Status softmax_invoke(Context* context, Node* node) {
  const auto* params = static_cast<const SoftmaxParams*>(node->builtin_data);
  const float beta = params != nullptr ? params->beta : 0.0f;
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  const int32_t depth = tensor_dim(input, tensor_num_dimensions(input) - 1);
  if (depth == 0) return kTfLiteOk;
  const int64_t rows = tensor_num_elements(input) / depth;
  const float* in = tensor_data<float>(input);
  float* out = tensor_data<float>(output);
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = in + r * depth;
    float* y = out + r * depth;
    float max = x[0];
    for (int32_t i = 1; i < depth; ++i) max = x[i] > max ? x[i] : max;
    float sum = 0.0f;
    for (int32_t i = 0; i < depth; ++i) {
      y[i] = std::exp((x[i] - max) * beta);
      sum += y[i];
    }
    const float inverse = 1.0f / sum;
    for (int32_t i = 0; i < depth; ++i) y[i] *= inverse;
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_relu() {
  static const Registration r = {nullptr, nullptr, unary_float_prepare,
                                 activation_invoke<kActivationRelu>, "RELU"};
  return &r;
}

const Registration* register_tanh() {
  static const Registration r = {nullptr, nullptr, unary_float_prepare,
                                 activation_invoke<kActivationTanh>, "TANH"};
  return &r;
}

const Registration* register_logistic() {
  static const Registration r = {nullptr, nullptr, unary_float_prepare,
                                 activation_invoke<kActivationSigmoid>, "LOGISTIC"};
  return &r;
}

const Registration* register_softmax() {
  static const Registration r = {nullptr, nullptr, softmax_prepare, softmax_invoke, "SOFTMAX"};
  return &r;
}

}  // namespace sonmira::tflite
