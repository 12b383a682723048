// SVDF (rank-r singular value decomposition filter) with a variable state
// [batch, memory_size x num_filters] laid out [b][f][m], newest slot last.
// Each step shifts the whole state one element toward its start, writes each
// filter's feature projection into its newest slot, takes the dot product of
// every filter's memory with its time weights, sums groups of `rank` filters
// into units, adds the bias and applies the vector activation.
//
// Hybrid path: constant int8 (or uint8 read as int8) feature and time weights
// with float activations. The input rows are quantised (symmetric, or
// asymmetric on request) for the feature projection; the time weights are
// dequantised once at prepare; an all-zero input gives a zero projection.
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {

// scratch [B, F]; hybrid: quantised input [B, I], row factors [B], row offsets [B].
constexpr int32_t kTemporaryCount = 4;

struct SvdfData {
  int32_t first_temporary;
  bool hybrid;
  const float* float_weights_time;  // hybrid: dequantised time weights [F, M]
  const int32_t* row_sums;          // hybrid asymmetric: sums of the feature weight rows
};

void* svdf_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  auto* data = static_cast<SvdfData*>(context_allocate_persistent(context, sizeof(SvdfData)));
  if (data == nullptr) return nullptr;
  if (context_add_tensors(context, kTemporaryCount, &data->first_temporary) != kTfLiteOk) {
    return nullptr;
  }
  return data;
}

bool is_int8_like(TensorType type) { return type == kTfLiteInt8 || type == kTfLiteUInt8; }

Status svdf_prepare(Context* context, Node* node) {
  auto* data = static_cast<SvdfData*>(node->user_data);
  const auto* params = static_cast<const SvdfParams*>(node->builtin_data);
  KERNEL_ENSURE(context, data != nullptr);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 5);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights_feature = node_input(context, node, 1);
  const Tensor* weights_time = node_input(context, node, 2);
  const Tensor* bias = node_input(context, node, 3);
  const Tensor* state = node_input(context, node, 4);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && weights_feature != nullptr &&
                             weights_time != nullptr && state != nullptr && output != nullptr);
  KERNEL_ENSURE_OK(context, ensure_float(context, input));
  KERNEL_ENSURE_TYPES_EQ(context, output->type, kTfLiteFloat32);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input), 2);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights_feature), 2);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights_time), 2);
  const int32_t batch = tensor_dim(input, 0);
  const int32_t input_size = tensor_dim(input, 1);
  const int32_t num_filters = tensor_dim(weights_feature, 0);
  const int32_t memory_size = tensor_dim(weights_time, 1);
  const int32_t rank = params->rank;
  KERNEL_ENSURE(context, rank >= 1);
  KERNEL_ENSURE_EQ(context, num_filters % rank, 0);
  const int32_t num_units = num_filters / rank;
  KERNEL_ENSURE_EQ(context, tensor_dim(weights_feature, 1), input_size);
  KERNEL_ENSURE_EQ(context, tensor_dim(weights_time, 0), num_filters);
  KERNEL_ENSURE(context, memory_size >= 1);
  if (bias != nullptr) {
    KERNEL_ENSURE_OK(context, ensure_float(context, bias));
    KERNEL_ENSURE_EQ(context, tensor_num_elements(bias), num_units);
  }
  KERNEL_ENSURE_TYPES_EQ(context, state->type, kTfLiteFloat32);
  KERNEL_ENSURE(context, !tensor_is_constant(state));
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(state), 2);
  KERNEL_ENSURE_EQ(context, tensor_dim(state, 0), batch);
  KERNEL_ENSURE_EQ(context, tensor_dim(state, 1), int64_t{memory_size} * num_filters);

  if (weights_feature->type == kTfLiteFloat32) {
    data->hybrid = false;
    KERNEL_ENSURE_TYPES_EQ(context, weights_time->type, kTfLiteFloat32);
  } else if (is_int8_like(weights_feature->type)) {
    data->hybrid = true;
    KERNEL_ENSURE(context, is_int8_like(weights_time->type));
    KERNEL_ENSURE(context, tensor_is_constant(weights_feature) && tensor_is_constant(weights_time));
    const int64_t count = tensor_num_elements(weights_time);
    auto* dequantized = static_cast<float*>(
        context_allocate_persistent(context, sizeof(float) * static_cast<size_t>(count)));
    if (dequantized == nullptr) return kTfLiteError;
    const int8_t* w = tensor_data<int8_t>(weights_time);
    for (int64_t i = 0; i < count; ++i) dequantized[i] = weights_time->params.scale * w[i];
    data->float_weights_time = dequantized;
    if (params->asymmetric_quantize_inputs) {
      auto* sums = static_cast<int32_t*>(
          context_allocate_persistent(context, sizeof(int32_t) * static_cast<size_t>(num_filters)));
      if (sums == nullptr) return kTfLiteError;
      matrix_row_sums(tensor_data<int8_t>(weights_feature), num_filters, input_size, sums);
      data->row_sums = sums;
    }
  } else {
    return report_unsupported_type(context, weights_feature->type);
  }

  const int32_t temporaries = data->hybrid ? kTemporaryCount : 1;
  node->temporaries = context_int_array(context, temporaries);
  if (node->temporaries == nullptr) return kTfLiteError;
  for (int32_t i = 0; i < temporaries; ++i) node->temporaries->data[i] = data->first_temporary + i;
  Tensor* scratch = node_temporary(context, node, 0);
  scratch->type = kTfLiteFloat32;
  const int32_t scratch_dims[2] = {batch, num_filters};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, scratch, 2, scratch_dims));
  if (data->hybrid) {
    Tensor* quantized = node_temporary(context, node, 1);
    quantized->type = kTfLiteInt8;
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, quantized, 2, input->dims->data));
    Tensor* factors = node_temporary(context, node, 2);
    factors->type = kTfLiteFloat32;
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, factors, 1, &batch));
    Tensor* offsets = node_temporary(context, node, 3);
    offsets->type = kTfLiteInt32;
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, offsets, 1, &batch));
  }
  const int32_t out_dims[2] = {batch, num_units};
  return context_resize_tensor_dims(context, output, 2, out_dims);
}

Status svdf_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const SvdfData*>(node->user_data);
  const auto* params = static_cast<const SvdfParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights_feature = node_input(context, node, 1);
  const Tensor* weights_time = node_input(context, node, 2);
  const Tensor* bias = node_input(context, node, 3);
  Tensor* state_tensor = node_input(context, node, 4);
  Tensor* output = node_output(context, node, 0);
  // An empty output means no batch rows or no filters: the state is empty too.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const int32_t batch = tensor_dim(input, 0);
  const int32_t input_size = tensor_dim(input, 1);
  const int32_t num_filters = tensor_dim(weights_feature, 0);
  const int32_t memory_size = tensor_dim(weights_time, 1);
  const int32_t rank = params->rank;
  const int32_t num_units = num_filters / rank;
  const float* x = tensor_data<float>(input);
  float* state = tensor_data<float>(state_tensor);
  float* scratch = tensor_data<float>(node_temporary(context, node, 0));
  float* y = tensor_data<float>(output);

  const int64_t state_size = int64_t{batch} * num_filters * memory_size;
  if (state_size > 1) memmove(state, state + 1, sizeof(float) * static_cast<size_t>(state_size - 1));
  memset(scratch, 0, sizeof(float) * static_cast<size_t>(batch) * num_filters);
  const float* time_weights;
  if (!data->hybrid) {
    matrix_batch_vector_multiply_accumulate(tensor_data<float>(weights_feature), num_filters,
                                            input_size, x, batch, scratch);
    time_weights = tensor_data<float>(weights_time);
  } else {
    if (!is_zero_vector(x, batch * input_size)) {
      int8_t* quantized = tensor_data<int8_t>(node_temporary(context, node, 1));
      float* factors = tensor_data<float>(node_temporary(context, node, 2));
      int32_t* offsets = tensor_data<int32_t>(node_temporary(context, node, 3));
      const bool asymmetric = params->asymmetric_quantize_inputs;
      quantize_rows(x, batch, input_size, asymmetric, quantized, factors, offsets);
      for (int32_t b = 0; b < batch; ++b) factors[b] *= weights_feature->params.scale;
      matrix_batch_vector_multiply_accumulate(tensor_data<int8_t>(weights_feature), num_filters,
                                              input_size, quantized, factors, batch, scratch,
                                              nullptr, asymmetric ? offsets : nullptr,
                                              asymmetric ? data->row_sums : nullptr);
    }
    time_weights = data->float_weights_time;
  }
  // Newest memory slot of every filter.
  for (int64_t k = 0; k < int64_t{batch} * num_filters; ++k) {
    state[k * memory_size + memory_size - 1] = scratch[k];
  }
  for (int32_t b = 0; b < batch; ++b) {
    float* s = scratch + int64_t{b} * num_filters;
    batch_vector_batch_vector_dot_product(time_weights,
                                          state + int64_t{b} * num_filters * memory_size,
                                          memory_size, num_filters, s);
    float* out = y + int64_t{b} * num_units;
    reduction_sum_vector(s, out, num_units, rank);
    if (bias != nullptr) {
      const float* bv = tensor_data<float>(bias);
      for (int32_t u = 0; u < num_units; ++u) out[u] += bv[u];
    }
  }
  apply_activation_to_vector(y, batch * num_units, params->activation, y);
  return kTfLiteOk;
}

}  // namespace

const Registration* register_svdf() {
  static const Registration r = {svdf_init, nullptr, svdf_prepare, svdf_invoke, "SVDF"};
  return &r;
}

}  // namespace sonmira::tflite
