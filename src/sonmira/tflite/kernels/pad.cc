// PAD with constant int32 or int64 paddings [rank, 2] (before, after per
// axis, never negative, each fitting int32). The output is filled with 0, or
// with the output's zero point for quantised types (which must fit the
// type), then every innermost row of the input is copied in place.
#include <cstring>

#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"

namespace sonmira::tflite {
namespace {

// Surrounds a tensor with constant padding, in two phases that share a PadData kept as the node's
// user data. Prepare reads and validates the paddings tensor, stores its values as int32 and sizes
// the output from them. Invoke relies on those stored values and does no checks of its own: it
// fills the whole output first and then copies the input rows over the fill, so that order must be
// kept.
struct PadData {
  int32_t paddings[2 * kMaxDims];  // before and after per axis
};

void* pad_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  return context_allocate_persistent(context, sizeof(PadData));
}

Status pad_prepare(Context* context, Node* node) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 2);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* paddings = node_input(context, node, 1);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && paddings != nullptr && output != nullptr);
  auto* data = static_cast<PadData*>(node->user_data);
  KERNEL_ENSURE(context, data != nullptr);
  // A size of 0 means the type has no fixed element size, which the byte-wise row copies depend
  // on.
  if (tensor_type_size(input->type) == 0 || output->type != input->type ||
      (paddings->type != kTfLiteInt32 && paddings->type != kTfLiteInt64)) {
    return report_unsupported_types(context, node);
  }
  int32_t type_min = 0;
  int32_t type_max = 0;
  // Int32 is exempt because invoke fills it with zero bytes and does not read its zero point.
  if (quantized_type_range(output->type, &type_min, &type_max) && output->type != kTfLiteInt32 &&
      (output->params.zero_point < type_min || output->params.zero_point > type_max)) {
    return report_unsupported_quantization(context, node, "output zero point %d out of range",
                                           output->params.zero_point);
  }
  // The output shape is computed here from the padding values, so they must be known before
  // invoke.
  KERNEL_ENSURE(context, tensor_is_constant(paddings));
  const int32_t rank = tensor_num_dimensions(input);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(paddings), 2);
  KERNEL_ENSURE_EQ(context, tensor_dim(paddings, 0), rank);
  KERNEL_ENSURE_EQ(context, tensor_dim(paddings, 1), 2);
  for (int32_t i = 0; i < 2 * rank; ++i) {
    const int64_t v = paddings->type == kTfLiteInt64 ? tensor_data<int64_t>(paddings)[i]
                                                     : tensor_data<int32_t>(paddings)[i];
    KERNEL_ENSURE(context, v >= 0 && v <= INT32_MAX);
    data->paddings[i] = static_cast<int32_t>(v);
  }
  const int32_t* p = data->paddings;
  int32_t dims[kMaxDims];
  for (int32_t d = 0; d < rank; ++d) {
    KERNEL_ENSURE(context, p[2 * d] >= 0 && p[2 * d + 1] >= 0);
    // Added in int64, since three int32 values can exceed the int32 range before the check.
    const int64_t size = static_cast<int64_t>(input->dims->data[d]) + p[2 * d] + p[2 * d + 1];
    KERNEL_ENSURE(context, size <= INT32_MAX);
    dims[d] = static_cast<int32_t>(size);
  }
  return context_resize_tensor_dims(context, output, rank, dims);
}

Status pad_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  const int32_t* p = static_cast<const PadData*>(node->user_data)->paddings;
  Tensor* output = node_output(context, node, 0);
  const size_t element = tensor_type_size(input->type);
  uint8_t* out = tensor_data<uint8_t>(output);
  const int64_t out_count = tensor_num_elements(output);
  switch (output->type) {
    case kTfLiteInt8:
    case kTfLiteUInt8:
      // The cast keeps the bit pattern, so an int8 zero point of -128 is written as byte 0x80.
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
  // An empty input can still have a non-empty, fully padded output, which is already filled.
  // Returning here also avoids dividing by a row length of 0.
  if (in_count == 0) return kTfLiteOk;
  if (rank == 0) {
    memcpy(out, input->data, element);
    return kTfLiteOk;
  }
  // Strides count elements, not bytes; an output of [4, 5] has strides 5 and 1.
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
    // For input [2, 3] with paddings {1, 1} and {2, 0} the output is [4, 5]. Row 0 lands at 2 + (0
    // + 1) x 5 = 7 and row 1 at 2 + (1 + 1) x 5 = 12.
    int64_t offset = p[2 * (rank - 1)];
    for (int32_t d = 0; d < rank - 1; ++d) offset += (index[d] + p[2 * d]) * out_stride[d];
    memcpy(out + static_cast<size_t>(offset) * element, in + static_cast<size_t>(r) * row_bytes,
           row_bytes);
    // Advances index like an odometer over the outer axes: the last one moves fastest, and an axis
    // that reaches its size returns to 0 and carries into the one before. This matches the order
    // in which the input rows lie in memory.
    for (int32_t d = rank - 2; d >= 0; --d) {
      if (++index[d] < input->dims->data[d]) break;
      index[d] = 0;
    }
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_pad() {
  static const Registration r = {pad_init, nullptr, pad_prepare, pad_invoke, "PAD"};
  return &r;
}

}  // namespace sonmira::tflite
