// RESHAPE: the same bytes under a new shape. The shape comes from a constant
// 1-D int32 second input, else from the options' new_shape, else from the
// output tensor's declared shape. One entry may be -1 (inferred); the legacy
// shape [0] of a one-element tensor means a scalar.
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

// Settles the output shape at prepare time and copies the input buffer at invoke time. Prepare
// collects the requested dimensions in a local array, turns the legacy scalar form into rank 0,
// fills in one unknown dimension, and resizes the output only if its element count equals the
// input's. Invoke relies on that check: it copies input->bytes without looking at the shape again.
Status reshape_prepare(Context* context, Node* node) {
  const int32_t inputs = node_num_inputs(node);
  KERNEL_ENSURE(context, inputs == 1 || inputs == 2);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* shape_tensor = inputs == 2 ? node_input(context, node, 1) : nullptr;
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && output != nullptr);
  KERNEL_ENSURE_TYPES_EQ(context, output->type, input->type);
  const auto* params = static_cast<const ReshapeParams*>(node->builtin_data);

  int32_t rank = 0;
  int32_t shape[kMaxDims];
  // A second input of another type or rank is not an error here; the shape then comes from the
  // options or the output.
  if (shape_tensor != nullptr && shape_tensor->type == kTfLiteInt32 &&
      tensor_num_dimensions(shape_tensor) == 1) {
    KERNEL_ENSURE(context, tensor_is_constant(shape_tensor));
    rank = tensor_dim(shape_tensor, 0);
    // The bound is checked before the loop writes into the fixed-size shape array.
    KERNEL_ENSURE(context, rank <= kMaxDims);
    for (int32_t i = 0; i < rank; ++i) shape[i] = tensor_data<int32_t>(shape_tensor)[i];
  } else if (params != nullptr && params->has_new_shape) {
    rank = params->num_dimensions;
    for (int32_t i = 0; i < rank; ++i) shape[i] = params->shape[i];
  } else {
    rank = output->dims->size;
    for (int32_t i = 0; i < rank; ++i) shape[i] = output->dims->data[i];
  }
  const int64_t elements = tensor_num_elements(input);
  // Without this the product below would be 0 and fail to match the single input element.
  if (rank == 1 && shape[0] == 0 && elements == 1) rank = 0;
  int32_t unknown = -1;
  int64_t known = 1;
  for (int32_t i = 0; i < rank; ++i) {
    if (shape[i] == -1) {
      KERNEL_ENSURE(context, unknown < 0);
      unknown = i;
    } else {
      KERNEL_ENSURE(context, shape[i] >= 0);
      known *= shape[i];
      // Checking at each step keeps the next product in range: at most 2^31 times a dimension
      // below 2^31 fits in int64.
      KERNEL_ENSURE(context, known <= (int64_t{1} << 31));
    }
  }
  if (unknown >= 0) {
    // For 12 elements and shape [2, -1], known is 2 and the missing entry becomes 6. A zero among
    // the known entries is refused, as it would divide by zero.
    KERNEL_ENSURE(context, known > 0 && elements % known == 0);
    shape[unknown] = static_cast<int32_t>(elements / known);
    known = elements;
  }
  KERNEL_ENSURE_EQ(context, known, elements);
  return context_resize_tensor_dims(context, output, rank, shape);
}

Status reshape_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  // When both tensors share one buffer the bytes are already in place, and memcpy does not permit
  // overlapping ranges.
  if (output->data != input->data) memcpy(output->data, input->data, input->bytes);
  return kTfLiteOk;
}

}  // namespace

const Registration* register_reshape() {
  static const Registration r = {nullptr, nullptr, reshape_prepare, reshape_invoke, "RESHAPE"};
  return &r;
}

}  // namespace sonmira::tflite
