// SUM over the axes of a constant int32 tensor (scalar or 1-D; negative axes
// count from the end; repeats are ignored). keep_dims keeps reduced axes as
// size 1, otherwise they are removed. float32 and int32 (wrapping) tensors.
#include <cstring>
#include <type_traits>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

// Marks the reduced axes of `input` in `reduced`.
Status reduced_axes(Context* context, const Node* node, bool* reduced) {
  const Tensor* input = node_input(context, node, 0);
  const Tensor* axes = node_input(context, node, 1);
  KERNEL_ENSURE(context, axes != nullptr);
  KERNEL_ENSURE_TYPES_EQ(context, axes->type, kTfLiteInt32);
  KERNEL_ENSURE(context, tensor_num_dimensions(axes) <= 1);
  KERNEL_ENSURE(context, tensor_is_constant(axes));
  const int32_t rank = tensor_num_dimensions(input);
  for (int32_t d = 0; d < kMaxDims; ++d) reduced[d] = false;
  const int64_t count = tensor_num_elements(axes);
  for (int64_t i = 0; i < count; ++i) {
    int32_t axis = 0;
    KERNEL_ENSURE(context, normalize_axis(tensor_data<int32_t>(axes)[i], rank, &axis));
    reduced[axis] = true;
  }
  return kTfLiteOk;
}

Status sum_prepare(Context* context, Node* node) {
  const auto* params = static_cast<const ReducerParams*>(node->builtin_data);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 2);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && output != nullptr);
  if (input->type != kTfLiteFloat32 && input->type != kTfLiteInt32) {
    return report_unsupported_type(context, input->type);
  }
  KERNEL_ENSURE_TYPES_EQ(context, output->type, input->type);
  bool reduced[kMaxDims];
  KERNEL_ENSURE_OK(context, reduced_axes(context, node, reduced));
  int32_t dims[kMaxDims];
  int32_t rank = 0;
  for (int32_t d = 0; d < tensor_num_dimensions(input); ++d) {
    if (!reduced[d]) {
      dims[rank++] = input->dims->data[d];
    } else if (params->keep_dims) {
      dims[rank++] = 1;
    }
  }
  return context_resize_tensor_dims(context, output, rank, dims);
}

template <typename T>
void sum_run(const Tensor* input, const bool* reduced, Tensor* output) {
  const int32_t rank = tensor_num_dimensions(input);
  const int32_t* dims = rank > 0 ? input->dims->data : nullptr;
  // Output stride of each input axis (0 for reduced axes).
  int64_t out_stride[kMaxDims];
  int64_t stride = 1;
  for (int32_t d = rank - 1; d >= 0; --d) {
    out_stride[d] = reduced[d] ? 0 : stride;
    if (!reduced[d]) stride *= dims[d];
  }
  T* out = tensor_data<T>(output);
  memset(out, 0, output->bytes);
  const T* in = tensor_data<T>(input);
  const int64_t n = tensor_num_elements(input);
  int32_t index[kMaxDims] = {0};
  int64_t o = 0;
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, int32_t>) {
      out[o] = static_cast<int32_t>(static_cast<uint32_t>(out[o]) + static_cast<uint32_t>(in[i]));
    } else {
      out[o] += in[i];
    }
    for (int32_t d = rank - 1; d >= 0; --d) {
      ++index[d];
      o += out_stride[d];
      if (index[d] < dims[d]) break;
      o -= out_stride[d] * dims[d];
      index[d] = 0;
    }
  }
}

Status sum_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  bool reduced[kMaxDims];
  reduced_axes(context, node, reduced);
  if (input->type == kTfLiteFloat32) {
    sum_run<float>(input, reduced, output);
  } else {
    sum_run<int32_t>(input, reduced, output);
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_sum() {
  static const Registration r = {nullptr, nullptr, sum_prepare, sum_invoke, "SUM"};
  return &r;
}

}  // namespace sonmira::tflite
