// SPLIT (a constant int32 axis, then the tensor; num_splits equal parts) and
// UNPACK (each index along the axis becomes one output of rank - 1). Both
// copy blocks of bytes, so any tensor type works.
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

// Resolves SPLIT's axis from its constant first input.
Status split_axis(Context* context, const Node* node, int32_t* axis) {
  // split_prepare calls this after checking that there are two inputs, so index 1 exists. On
  // success *axis is a usable index into the input's dims, with a negative axis already resolved.
  const Tensor* axis_tensor = node_input(context, node, 0);
  const Tensor* input = node_input(context, node, 1);
  KERNEL_ENSURE(context, axis_tensor != nullptr && input != nullptr);
  KERNEL_ENSURE_TYPES_EQ(context, axis_tensor->type, kTfLiteInt32);
  KERNEL_ENSURE_EQ(context, tensor_num_elements(axis_tensor), 1);
  KERNEL_ENSURE(context, tensor_is_constant(axis_tensor));
  KERNEL_ENSURE(context, normalize_axis(tensor_data<int32_t>(axis_tensor)[0],
                                        tensor_num_dimensions(input), axis));
  return kTfLiteOk;
}

// Checks the node and gives every output the same shape: the input's, with the axis divided by the
// number of outputs. For an input of [2, 6], axis 1 and three outputs, each output is [2, 2].
Status split_prepare(Context* context, Node* node) {
  const auto* params = static_cast<const SplitParams*>(node->builtin_data);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 2);
  const int32_t count = node_num_outputs(node);
  // Rules out a zero divisor in the remainder and division below.
  KERNEL_ENSURE(context, count >= 1);
  KERNEL_ENSURE_EQ(context, params->num_splits, count);
  int32_t axis = 0;
  KERNEL_ENSURE_OK(context, split_axis(context, node, &axis));
  const Tensor* input = node_input(context, node, 1);
  // Invoke measures its blocks in bytes from this size, so a type without a positive element size
  // cannot be split.
  KERNEL_ENSURE(context, tensor_type_size(input->type) > 0);
  const int32_t rank = tensor_num_dimensions(input);
  // Only an exact division is accepted; otherwise the last elements along the axis would belong to
  // no output.
  KERNEL_ENSURE_EQ(context, input->dims->data[axis] % count, 0);
  int32_t dims[kMaxDims];
  for (int32_t d = 0; d < rank; ++d) dims[d] = input->dims->data[d];
  dims[axis] /= count;
  for (int32_t i = 0; i < count; ++i) {
    Tensor* output = node_output(context, node, i);
    KERNEL_ENSURE_TYPES_EQ(context, output->type, input->type);
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, output, rank, dims));
  }
  return kTfLiteOk;
}

// Copies `outer` blocks of `count` x `block` bytes: block k of each goes to output k.
void scatter_blocks(Context* context, const Node* node, const uint8_t* in, int64_t outer,
                    int32_t count, size_t block) {
  // The input is read strictly front to back, while each output is written at o * block. With
  // outer 2, count 3 and block 8, input bytes 0-7, 8-15 and 16-23 start outputs 0, 1 and 2, and
  // byte 24 onward goes to offset 8 of each.
  for (int64_t o = 0; o < outer; ++o) {
    for (int32_t k = 0; k < count; ++k) {
      Tensor* output = node_output(context, node, k);
      memcpy(tensor_data<uint8_t>(output) + static_cast<size_t>(o) * block, in, block);
      in += block;
    }
  }
}

Status split_invoke(Context* context, Node* node) {
  int32_t axis = 0;
  // The axis tensor is constant and passed these same checks in split_prepare, so the status is
  // not examined again.
  split_axis(context, node, &axis);
  const Tensor* input = node_input(context, node, 1);
  // With no elements there is nothing to copy, and the output buffers are not touched.
  if (tensor_num_elements(input) == 0) return kTfLiteOk;
  const int32_t count = node_num_outputs(node);
  // Axes before the split axis only repeat the pattern, so their product is the number of rounds
  // over the outputs.
  int64_t outer = 1;
  for (int32_t d = 0; d < axis; ++d) outer *= input->dims->data[d];
  int64_t inner = tensor_type_size(input->type);
  for (int32_t d = axis + 1; d < input->dims->size; ++d) inner *= input->dims->data[d];
  // Here inner is the byte size of one index along the axis, and each output takes several
  // consecutive ones. A 4-byte type with shape [2, 6] split in three on axis 1 gives inner 4 and
  // block 4 * 2 = 8.
  const size_t block = static_cast<size_t>(inner * (input->dims->data[axis] / count));
  scatter_blocks(context, node, tensor_data<uint8_t>(input), outer, count, block);
  return kTfLiteOk;
}

// Requires one output for each index along the axis and gives them all the input's shape without
// that axis. An input of [2, 3, 4] unpacked on axis 1 needs three outputs of [2, 4].
Status unpack_prepare(Context* context, Node* node) {
  const auto* params = static_cast<const UnpackParams*>(node->builtin_data);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr);
  KERNEL_ENSURE(context, tensor_type_size(input->type) > 0);
  const int32_t rank = tensor_num_dimensions(input);
  // A scalar has no axis to unpack.
  KERNEL_ENSURE(context, rank >= 1);
  int32_t axis = 0;
  KERNEL_ENSURE(context, normalize_axis(params->axis, rank, &axis));
  const int32_t count = node_num_outputs(node);
  KERNEL_ENSURE_EQ(context, params->num, count);
  KERNEL_ENSURE_EQ(context, input->dims->data[axis], count);
  int32_t dims[kMaxDims];
  int32_t r = 0;
  for (int32_t d = 0; d < rank; ++d) {
    // The remaining dimensions keep their order. A 1-D input leaves r at 0, so its outputs are
    // scalars.
    if (d != axis) dims[r++] = input->dims->data[d];
  }
  for (int32_t i = 0; i < count; ++i) {
    Tensor* output = node_output(context, node, i);
    KERNEL_ENSURE_TYPES_EQ(context, output->type, input->type);
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, output, r, dims));
  }
  return kTfLiteOk;
}

Status unpack_invoke(Context* context, Node* node) {
  const auto* params = static_cast<const UnpackParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  if (tensor_num_elements(input) == 0) return kTfLiteOk;
  const int32_t rank = tensor_num_dimensions(input);
  int32_t axis = 0;
  // The same axis and rank were accepted at prepare, so this call gives the same index without a
  // status check.
  normalize_axis(params->axis, rank, &axis);
  int64_t outer = 1;
  for (int32_t d = 0; d < axis; ++d) outer *= input->dims->data[d];
  int64_t inner = tensor_type_size(input->type);
  for (int32_t d = axis + 1; d < rank; ++d) inner *= input->dims->data[d];
  // Each output takes a single index along the axis, so inner is already the block size. For [2,
  // 3, 4] on axis 1 that means 2 rounds over 3 outputs with blocks of 4 elements.
  scatter_blocks(context, node, tensor_data<uint8_t>(input), outer, node_num_outputs(node),
                 static_cast<size_t>(inner));
  return kTfLiteOk;
}

}  // namespace

const Registration* register_split() {
  static const Registration r = {nullptr, nullptr, split_prepare, split_invoke, "SPLIT"};
  return &r;
}

const Registration* register_unpack() {
  static const Registration r = {nullptr, nullptr, unpack_prepare, unpack_invoke, "UNPACK"};
  return &r;
}

}  // namespace sonmira::tflite
