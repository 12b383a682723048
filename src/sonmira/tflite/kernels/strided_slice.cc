// STRIDED_SLICE with constant begin, end and strides (one entry per axis).
// Per axis: a negative index counts from the end; begin and end are clamped
// to [0, d] for positive strides and [-1, d - 1] for negative ones; the masks
// select the full extent; `offset` makes end relative to begin. A shrink axis
// takes the single element at begin (which must lie inside the axis) and is
// removed from the output. Ellipsis and new-axis masks are refused.
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

// Turns begin, end and stride into a start, step and element count for each input axis, then
// gathers the selected elements one at a time. Prepare does all the index arithmetic, stores the
// result in a persistent block hung on node->user_data, and sizes the output from the counts.
// Invoke reads only that block and the tensors, so prepare must have succeeded first. Shrunk axes
// stay in the block with a count of 1, which keeps the product of the counts equal to the output's
// element count.
struct SliceData {
  int32_t rank;
  int32_t start[kMaxDims];
  int32_t stride[kMaxDims];
  int32_t count[kMaxDims];
};

// The value is 64-bit because end plus begin, used when offset is set, can exceed int32. The
// result always fits, since both limits are int32.
int32_t clamp_index(int64_t v, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// Called for begin, end and strides alike. They must be constant because their values are read at
// prepare only; invoke works from the stored results.
Status index_vector(Context* context, const Tensor* t, int32_t rank) {
  KERNEL_ENSURE(context, t != nullptr);
  KERNEL_ENSURE_TYPES_EQ(context, t->type, kTfLiteInt32);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(t), 1);
  KERNEL_ENSURE_EQ(context, tensor_dim(t, 0), rank);
  KERNEL_ENSURE(context, tensor_is_constant(t));
  return kTfLiteOk;
}

Status strided_slice_prepare(Context* context, Node* node) {
  const auto* params = static_cast<const StridedSliceParams*>(node->builtin_data);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 4);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && output != nullptr);
  KERNEL_ENSURE(context, tensor_type_size(input->type) > 0);
  KERNEL_ENSURE_TYPES_EQ(context, output->type, input->type);
  KERNEL_ENSURE_EQ(context, params->ellipsis_mask, 0);
  KERNEL_ENSURE_EQ(context, params->new_axis_mask, 0);
  const int32_t rank = tensor_num_dimensions(input);
  const Tensor* begin = node_input(context, node, 1);
  const Tensor* end = node_input(context, node, 2);
  const Tensor* strides = node_input(context, node, 3);
  KERNEL_ENSURE_OK(context, index_vector(context, begin, rank));
  KERNEL_ENSURE_OK(context, index_vector(context, end, rank));
  KERNEL_ENSURE_OK(context, index_vector(context, strides, rank));
  auto* data = static_cast<SliceData*>(context_allocate_persistent(context, sizeof(SliceData)));
  if (data == nullptr) return kTfLiteError;
  node->user_data = data;
  data->rank = rank;
  int32_t out_dims[kMaxDims];
  int32_t out_rank = 0;
  for (int32_t i = 0; i < rank; ++i) {
    const int32_t d = input->dims->data[i];
    const int32_t s = tensor_data<int32_t>(strides)[i];
    // A zero step would never advance and would divide by zero in the count below.
    KERNEL_ENSURE(context, s != 0);
    const bool shrink = (params->shrink_axis_mask >> i) & 1;
    int64_t start;
    // For a shrunk axis neither the begin and end masks nor the end value is read. The index must
    // be a real element, so it is checked rather than clamped.
    if (shrink) {
      start = tensor_data<int32_t>(begin)[i];
      if (start < 0) start += d;
      KERNEL_ENSURE(context, start >= 0 && start < d);
      data->start[i] = static_cast<int32_t>(start);
      data->stride[i] = 1;
      data->count[i] = 1;
      // Skips the out_dims entry, which is what removes the axis from the output.
      continue;
    }
    // A backward walk must be able to stop just before index 0, hence the limits of -1 and d - 1.
    const int32_t lo = s > 0 ? 0 : -1;
    const int32_t hi = s > 0 ? d : d - 1;
    if ((params->begin_mask >> i) & 1) {
      start = s > 0 ? 0 : d - 1;
    } else {
      start = tensor_data<int32_t>(begin)[i];
      if (start < 0) start += d;
      start = clamp_index(start, lo, hi);
    }
    int64_t stop;
    if ((params->end_mask >> i) & 1) {
      // The -1 is set directly because an explicit end of -1 would have d added to it and mean the
      // last element.
      stop = s > 0 ? d : -1;
    } else {
      stop = tensor_data<int32_t>(end)[i];
      if (params->offset) stop += start;
      if (stop < 0) stop += d;
      stop = clamp_index(stop, lo, hi);
    }
    // Rounds the distance up to whole steps. From 1 to 6 by 2 gives (5 + 1) / 2 = 3 elements: 1,
    // 3, 5. From 4 to -1 by -2 gives (5 + 1) / 2 = 3 as well: 4, 2, 0. The stride is widened
    // before it is negated, as the lowest int32 has no int32 negative.
    int64_t count = s > 0 ? (stop - start + s - 1) / s : (start - stop + (-static_cast<int64_t>(s)) - 1) / -static_cast<int64_t>(s);
    // A range that runs against its stride is empty, not an error.
    if (count < 0) count = 0;
    data->start[i] = static_cast<int32_t>(start);
    data->stride[i] = s;
    data->count[i] = static_cast<int32_t>(count);
    out_dims[out_rank++] = static_cast<int32_t>(count);
  }
  return context_resize_tensor_dims(context, output, out_rank, out_dims);
}

Status strided_slice_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const SliceData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  const int32_t rank = data->rank;
  const size_t element = tensor_type_size(input->type);
  const int64_t total = tensor_num_elements(output);
  // An empty slice can have a start outside the input, so return before any offset is formed.
  if (total == 0) return kTfLiteOk;
  int64_t in_stride[kMaxDims];
  int64_t stride = 1;
  // Row-major steps in elements: the last axis moves by 1, and each earlier one by the product of
  // the dimensions after it.
  for (int32_t d = rank - 1; d >= 0; --d) {
    in_stride[d] = stride;
    stride *= input->dims->data[d];
  }
  int64_t offset = 0;
  for (int32_t d = 0; d < rank; ++d) offset += data->start[d] * in_stride[d];
  int32_t index[kMaxDims] = {0};
  const uint8_t* in = tensor_data<uint8_t>(input);
  uint8_t* out = tensor_data<uint8_t>(output);
  for (int64_t k = 0; k < total; ++k) {
    memcpy(out + static_cast<size_t>(k) * element, in + static_cast<size_t>(offset) * element,
           element);
    // Works like an odometer: the last axis advances first, and a full axis rewinds and carries
    // into the one before. Taking every second column of a [2, 3] input visits offsets 0, 2, 3, 5.
    for (int32_t d = rank - 1; d >= 0; --d) {
      ++index[d];
      offset += data->stride[d] * in_stride[d];
      if (index[d] < data->count[d]) break;
      // Takes back all the steps made along this axis, returning it to its start. The widening
      // cast keeps stride times count from overflowing int32.
      offset -= static_cast<int64_t>(data->stride[d]) * data->count[d] * in_stride[d];
      index[d] = 0;
    }
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_strided_slice() {
  static const Registration r = {nullptr, nullptr, strided_slice_prepare, strided_slice_invoke,
                                 "STRIDED_SLICE"};
  return &r;
}

}  // namespace sonmira::tflite
