// FULLY_CONNECTED: y[b][o] = act(sum over i of x[b][i] * W[o][i] + bias[o]).
//
// Float path: weights float32, activation a clamp (NONE, RELU, RELU_N1_TO_1,
// RELU6). Hybrid path: float32 activations with constant int8 weights (one
// scale, or one per output row). Each input row is quantised to int8
// (symmetric, or asymmetric with a zero point when the options ask for it),
// multiplied in integers, and scaled back by row factor x weight scale; an
// all-zero input skips the product. The hybrid path applies any vector
// activation. Batch = element count of x / input size.
#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {

constexpr int32_t kTemporaryCount = 3;  // quantised input, row factors, row offsets

struct FullyConnectedData {
  int32_t first_temporary;  // index of the first of kTemporaryCount tensors
  bool hybrid;
  const int32_t* row_sums;  // hybrid asymmetric: sum of each weight row
};

void* fully_connected_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  auto* data = static_cast<FullyConnectedData*>(
      context_allocate_persistent(context, sizeof(FullyConnectedData)));
  if (data == nullptr) return nullptr;
  if (context_add_tensors(context, kTemporaryCount, &data->first_temporary) != kTfLiteOk) {
    return nullptr;
  }
  return data;
}

Status fully_connected_prepare(Context* context, Node* node) {
  auto* data = static_cast<FullyConnectedData*>(node->user_data);
  const auto* params = static_cast<const FullyConnectedParams*>(node->builtin_data);
  KERNEL_ENSURE(context, data != nullptr);
  const int32_t inputs = node_num_inputs(node);
  KERNEL_ENSURE(context, inputs == 2 || inputs == 3);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && weights != nullptr && output != nullptr);
  KERNEL_ENSURE_OK(context, ensure_float(context, input));
  KERNEL_ENSURE_TYPES_EQ(context, output->type, kTfLiteFloat32);
  KERNEL_ENSURE_EQ(context, params->weights_format, 0);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights), 2);
  const int32_t units = tensor_dim(weights, 0);
  const int32_t input_size = tensor_dim(weights, 1);
  KERNEL_ENSURE(context, input_size >= 1);
  const int64_t elements = tensor_num_elements(input);
  KERNEL_ENSURE_EQ(context, elements % input_size, 0);
  const int32_t batch = static_cast<int32_t>(elements / input_size);
  if (bias != nullptr) {
    KERNEL_ENSURE_OK(context, ensure_float(context, bias));
    KERNEL_ENSURE_EQ(context, tensor_num_elements(bias), units);
  }
  if (weights->type == kTfLiteFloat32) {
    data->hybrid = false;
    KERNEL_ENSURE(context, activation_is_clamp(params->activation));
  } else if (weights->type == kTfLiteInt8) {
    data->hybrid = true;
    KERNEL_ENSURE(context, tensor_is_constant(weights));
    if (weights->quantization.count > 1) {
      KERNEL_ENSURE_EQ(context, weights->quantization.count, units);
      KERNEL_ENSURE_EQ(context, weights->quantization.quantized_dimension, 0);
    }
    node->temporaries = context_int_array(context, kTemporaryCount);
    if (node->temporaries == nullptr) return kTfLiteError;
    for (int32_t i = 0; i < kTemporaryCount; ++i) {
      node->temporaries->data[i] = data->first_temporary + i;
    }
    Tensor* quantized = node_temporary(context, node, 0);
    quantized->type = kTfLiteInt8;
    const int32_t quantized_dims[2] = {batch, input_size};
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, quantized, 2, quantized_dims));
    Tensor* factors = node_temporary(context, node, 1);
    factors->type = kTfLiteFloat32;
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, factors, 1, &batch));
    Tensor* offsets = node_temporary(context, node, 2);
    offsets->type = kTfLiteInt32;
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, offsets, 1, &batch));
    if (params->asymmetric_quantize_inputs) {
      auto* sums = static_cast<int32_t*>(
          context_allocate_persistent(context, sizeof(int32_t) * static_cast<size_t>(units)));
      if (sums == nullptr) return kTfLiteError;
      matrix_row_sums(tensor_data<int8_t>(weights), units, input_size, sums);
      data->row_sums = sums;
    }
  } else {
    return report_unsupported_type(context, weights->type);
  }
  if (params->keep_num_dims) {
    const int32_t rank = tensor_num_dimensions(input);
    KERNEL_ENSURE(context, rank >= 1);
    KERNEL_ENSURE_EQ(context, tensor_dim(input, rank - 1), input_size);
    int32_t dims[kMaxDims];
    for (int32_t d = 0; d < rank; ++d) dims[d] = input->dims->data[d];
    dims[rank - 1] = units;
    return context_resize_tensor_dims(context, output, rank, dims);
  }
  const int32_t dims[2] = {batch, units};
  return context_resize_tensor_dims(context, output, 2, dims);
}

// Output rows start from the bias (or 0).
void init_rows(const Tensor* bias, int32_t units, int32_t batch, float* y) {
  if (bias != nullptr) {
    vector_batch_vector_assign(tensor_data<float>(bias), units, batch, y);
  } else {
    for (int64_t i = 0; i < int64_t{units} * batch; ++i) y[i] = 0.0f;
  }
}

Status fully_connected_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const FullyConnectedData*>(node->user_data);
  const auto* params = static_cast<const FullyConnectedParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const int32_t units = tensor_dim(weights, 0);
  const int32_t input_size = tensor_dim(weights, 1);
  const int32_t batch = static_cast<int32_t>(tensor_num_elements(input) / input_size);
  const float* x = tensor_data<float>(input);
  float* y = tensor_data<float>(output);
  init_rows(bias, units, batch, y);
  const int32_t total = units * batch;
  if (!data->hybrid) {
    matrix_batch_vector_multiply_accumulate(tensor_data<float>(weights), units, input_size, x,
                                            batch, y);
    const ActivationRange range = activation_range(params->activation);
    for (int32_t i = 0; i < total; ++i) y[i] = activation_clamp(y[i], range);
    return kTfLiteOk;
  }
  if (!is_zero_vector(x, batch * input_size)) {
    int8_t* quantized = tensor_data<int8_t>(node_temporary(context, node, 0));
    float* factors = tensor_data<float>(node_temporary(context, node, 1));
    int32_t* offsets = tensor_data<int32_t>(node_temporary(context, node, 2));
    const bool asymmetric = params->asymmetric_quantize_inputs;
    quantize_rows(x, batch, input_size, asymmetric, quantized, factors, offsets);
    const bool per_channel = weights->quantization.count > 1;
    if (!per_channel) {
      for (int32_t b = 0; b < batch; ++b) factors[b] *= weights->params.scale;
    }
    matrix_batch_vector_multiply_accumulate(
        tensor_data<int8_t>(weights), units, input_size, quantized, factors, batch, y,
        per_channel ? weights->quantization.scale : nullptr, asymmetric ? offsets : nullptr,
        asymmetric ? data->row_sums : nullptr);
  }
  apply_activation_to_vector(y, total, params->activation, y);
  return kTfLiteOk;
}

}  // namespace

const Registration* register_fully_connected() {
  static const Registration r = {fully_connected_init, nullptr, fully_connected_prepare,
                                 fully_connected_invoke, "FULLY_CONNECTED"};
  return &r;
}

}  // namespace sonmira::tflite
