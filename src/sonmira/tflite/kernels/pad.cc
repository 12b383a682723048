// PAD with constant int32 paddings [rank, 2] (before, after per axis, never
// negative). The output is filled with 0, or with the output's zero point for
// quantised types, then every innermost row of the input is copied in place.
#include <cstring>

#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

Status pad_prepare(Context* context, Node* node) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 2);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* paddings = node_input(context, node, 1);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && paddings != nullptr && output != nullptr);
  KERNEL_ENSURE(context, tensor_type_size(input->type) > 0);
  KERNEL_ENSURE_TYPES_EQ(context, output->type, input->type);
  KERNEL_ENSURE_TYPES_EQ(context, paddings->type, kTfLiteInt32);
  KERNEL_ENSURE(context, tensor_is_constant(paddings));
  const int32_t rank = tensor_num_dimensions(input);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(paddings), 2);
  KERNEL_ENSURE_EQ(context, tensor_dim(paddings, 0), rank);
  KERNEL_ENSURE_EQ(context, tensor_dim(paddings, 1), 2);
  const int32_t* p = tensor_data<int32_t>(paddings);
  int32_t dims[kMaxDims];
  for (int32_t d = 0; d < rank; ++d) {
    KERNEL_ENSURE(context, p[2 * d] >= 0 && p[2 * d + 1] >= 0);
    const int64_t size = static_cast<int64_t>(input->dims->data[d]) + p[2 * d] + p[2 * d + 1];
    KERNEL_ENSURE(context, size <= INT32_MAX);
    dims[d] = static_cast<int32_t>(size);
  }
  return context_resize_tensor_dims(context, output, rank, dims);
}

Status pad_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  const int32_t* p = tensor_data<int32_t>(node_input(context, node, 1));
  Tensor* output = node_output(context, node, 0);
  const size_t element = tensor_type_size(input->type);
  uint8_t* out = tensor_data<uint8_t>(output);
  const int64_t out_count = tensor_num_elements(output);
  switch (output->type) {
    case kTfLiteInt8:
    case kTfLiteUInt8:
      memset(out, static_cast<uint8_t>(output->params.zero_point), static_cast<size_t>(out_count));
      break;
    case kTfLiteInt16: {
      int16_t* o = tensor_data<int16_t>(output);
      for (int64_t i = 0; i < out_count; ++i) o[i] = static_cast<int16_t>(output->params.zero_point);
      break;
    }
    default:
      memset(out, 0, output->bytes);
      break;
  }
  const int32_t rank = tensor_num_dimensions(input);
  const int64_t in_count = tensor_num_elements(input);
  if (in_count == 0) return kTfLiteOk;
  if (rank == 0) {
    memcpy(out, input->data, element);
    return kTfLiteOk;
  }
  int64_t out_stride[kMaxDims];
  int64_t stride = 1;
  for (int32_t d = rank - 1; d >= 0; --d) {
    out_stride[d] = stride;
    stride *= output->dims->data[d];
  }
  const int32_t row = input->dims->data[rank - 1];
  const size_t row_bytes = static_cast<size_t>(row) * element;
  const int64_t rows = in_count / row;
  int32_t index[kMaxDims] = {0};
  const uint8_t* in = tensor_data<uint8_t>(input);
  for (int64_t r = 0; r < rows; ++r) {
    int64_t offset = p[2 * (rank - 1)];
    for (int32_t d = 0; d < rank - 1; ++d) offset += (index[d] + p[2 * d]) * out_stride[d];
    memcpy(out + static_cast<size_t>(offset) * element, in + static_cast<size_t>(r) * row_bytes,
           row_bytes);
    for (int32_t d = rank - 2; d >= 0; --d) {
      if (++index[d] < input->dims->data[d]) break;
      index[d] = 0;
    }
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_pad() {
  static const Registration r = {nullptr, nullptr, pad_prepare, pad_invoke, "PAD"};
  return &r;
}

}  // namespace sonmira::tflite
