// CONCATENATION along one axis (negative axes count from the end). Inputs of
// one type and rank, equal in every other dimension; only fused activation
// NONE is accepted. Bytes are copied as they are, except for uint8 inputs
// whose scale or zero point differ from the output's: they are rescaled,
// q_out = round(q c - z_in c) + z_out with c = s_in (1 / s_out), in float
// (one multiplication and one addition, not fused), clamped to [0, 255].
// int8 and int16 inputs must share the output's scale and zero point.
#include <cmath>
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

// Joins tensors by laying contiguous runs side by side: for each index combination ahead of the
// axis, one run from each input is appended to the output in input order. The prepare function
// validates types, shapes and scales and sizes the output. The invoke function relies on those
// checks and does not repeat them, so it must run only after prepare has succeeded for the current
// shapes. Nothing is cached between the two; both normalise the axis themselves.
Status concatenation_prepare(Context* context, Node* node) {
  const auto* params = static_cast<const ConcatenationParams*>(node->builtin_data);
  const int32_t count = node_num_inputs(node);
  KERNEL_ENSURE(context, count >= 1);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  KERNEL_ENSURE_EQ(context, params->activation, kActivationNone);
  Tensor* output = node_output(context, node, 0);
  const Tensor* first = node_input(context, node, 0);
  KERNEL_ENSURE(context, first != nullptr && output != nullptr);
  const TensorType type = first->type;
  if (tensor_type_size(type) == 0) return report_unsupported_types(context, node);
  // Invoke divides by this scale for uint8, so zero must be refused here; the negated comparison
  // also catches NaN.
  if (type == kTfLiteUInt8 && !(output->params.scale > 0.0f && std::isfinite(output->params.scale))) {
    return report_unsupported_quantization(context, node, "output scale %g must be positive",
                                           static_cast<double>(output->params.scale));
  }
  KERNEL_ENSURE_TYPES_EQ(context, output->type, type);
  const int32_t rank = tensor_num_dimensions(first);
  int32_t axis = 0;
  KERNEL_ENSURE(context, normalize_axis(params->axis, rank, &axis));
  int32_t dims[kMaxDims];
  for (int32_t d = 0; d < rank; ++d) dims[d] = first->dims->data[d];
  // Summed in 64 bits so the INT32_MAX test after the loop sees the true length, not a wrapped
  // one.
  int64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const Tensor* t = node_input(context, node, i);
    KERNEL_ENSURE(context, t != nullptr);
    KERNEL_ENSURE_TYPES_EQ(context, t->type, type);
    KERNEL_ENSURE_EQ(context, tensor_num_dimensions(t), rank);
    for (int32_t d = 0; d < rank; ++d) {
      if (d != axis) KERNEL_ENSURE_EQ(context, t->dims->data[d], dims[d]);
    }
    // Their bytes are copied unchanged, so a differing scale or zero point would alter the real
    // values they stand for.
    if (type == kTfLiteInt8 || type == kTfLiteInt16) {
      KERNEL_ENSURE(context, t->params.scale == output->params.scale &&
                                 t->params.zero_point == output->params.zero_point);
    }
    sum += t->dims->data[axis];
  }
  KERNEL_ENSURE(context, sum <= INT32_MAX);
  dims[axis] = static_cast<int32_t>(sum);
  return context_resize_tensor_dims(context, output, rank, dims);
}

Status concatenation_invoke(Context* context, Node* node) {
  const auto* params = static_cast<const ConcatenationParams*>(node->builtin_data);
  Tensor* output = node_output(context, node, 0);
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const int32_t rank = tensor_num_dimensions(output);
  int32_t axis = 0;
  // The result can be ignored: prepare accepted the same axis for the same rank.
  normalize_axis(params->axis, rank, &axis);
  const size_t element = tensor_type_size(output->type);
  int64_t outer = 1;
  for (int32_t d = 0; d < axis; ++d) outer *= output->dims->data[d];
  int64_t inner = 1;
  for (int32_t d = axis + 1; d < rank; ++d) inner *= output->dims->data[d];
  uint8_t* out = tensor_data<uint8_t>(output);
  const int32_t count = node_num_inputs(node);
  // Only the uint8 branch reads this, and prepare has made that scale positive and finite.
  const float inverse_output_scale = 1.0f / output->params.scale;
  for (int64_t o = 0; o < outer; ++o) {
    for (int32_t i = 0; i < count; ++i) {
      const Tensor* t = node_input(context, node, i);
      // Bytes one input adds per outer step. Shapes [2,3] and [2,5] joined on axis 1 give outer 2,
      // inner 1 and runs of 3 and 5 elements.
      const size_t block = static_cast<size_t>(t->dims->data[axis] * inner) * element;
      const uint8_t* in = tensor_data<uint8_t>(t) + static_cast<size_t>(o) * block;
      if (output->type == kTfLiteUInt8 && (t->params.scale != output->params.scale ||
                                           t->params.zero_point != output->params.zero_point)) {
        const float scale = t->params.scale * inverse_output_scale;
        const float bias = -static_cast<float>(t->params.zero_point) * scale;
        for (size_t k = 0; k < block; ++k) {
          const float product = static_cast<float>(in[k]) * scale;
          // Rounding comes before the zero point is added, which matters for ties: -0.5 with zero
          // point 3 gives -1 + 3 = 2, while rounding 2.5 would give 3.
          const float v = std::round(product + bias) + static_cast<float>(output->params.zero_point);
          out[k] = static_cast<uint8_t>(std::fmax(0.0f, std::fmin(255.0f, v)));
        }
      } else {
        memcpy(out, in, block);
      }
      out += block;
    }
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_concatenation() {
  // The first slot, where the convolutions put their init function, is null because this operator
  // keeps no per-node state.
  static const Registration r = {nullptr, nullptr, concatenation_prepare, concatenation_invoke,
                                 "CONCATENATION"};
  return &r;
}

}  // namespace sonmira::tflite
