/*
 * Shared checks, diagnostics and shape arithmetic for kernels. The reporting functions format a
 * message through the context and return kTfLiteError, so a kernel can return their result
 * directly. The window functions are meant to be chained: the output extent computed first is an
 * input to the leading padding. Broadcasting likewise runs in two steps, with the rank and
 * dimensions from the shape step feeding the stride step. Nothing here keeps state between calls,
 * and failures come back as a status, false or -1.
 */
#include "sonmira/tflite/kernels/kernel_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sonmira/tflite/format.h"

namespace sonmira::tflite {

namespace {

// "TYPE, TYPE" for the tensors of `list`, "none" for absent inputs.
void type_list(Context* context, const IntArray* list, char* text, size_t capacity) {
  // Counts the characters written so far and stays below `capacity`, so `capacity - used` cannot
  // wrap around. A null list leaves the empty string set here.
  size_t used = 0;
  text[0] = '\0';
  for (int32_t i = 0; list != nullptr && i < list->size; ++i) {
    const Tensor* t = context_tensor(context, list->data[i]);
    const char* name = t != nullptr ? tensor_type_name(t->type) : "none";
    const int written = snprintf(text + used, capacity - used, "%s%s", i > 0 ? ", " : "", name);
    // snprintf returns the length it wanted to write, so a value at or above the remaining space
    // means truncation. The text is still terminated, and the list simply ends there.
    if (written < 0 || static_cast<size_t>(written) >= capacity - used) return;
    used += static_cast<size_t>(written);
  }
}

const char* node_operator_name(const Node* node) {
  return builtin_operator_name(node->builtin_code);
}

}  // namespace

Status report_unsupported_types(Context* context, const Node* node, const char* reason) {
  char inputs[256];
  char outputs[128];
  // Lists too long for these stack buffers are cut short; the report itself still goes out.
  type_list(context, node->inputs, inputs, sizeof(inputs));
  type_list(context, node->outputs, outputs, sizeof(outputs));
  context_report_error(context, "%s version %d: input types %s; output types %s: not supported%s%s%s",
                       node_operator_name(node), node->version, inputs, outputs,
                       reason != nullptr ? " (" : "", reason != nullptr ? reason : "",
                       reason != nullptr ? ")" : "");
  return kTfLiteError;
}

Status report_unsupported_quantization(Context* context, const Node* node, const char* format,
                                       ...) {
  char detail[256];
  va_list args;
  va_start(args, format);
  // The detail is expanded here because the final message has its own format string; text beyond
  // 255 characters is dropped.
  vsnprintf(detail, sizeof(detail), format, args);
  va_end(args);
  context_report_error(context, "%s version %d: %s", node_operator_name(node), node->version,
                       detail);
  return kTfLiteError;
}

Status report_unsupported_type(Context* context, TensorType type) {
  context_report_error(context, "Type %d not currently supported.", static_cast<int>(type));
  return kTfLiteError;
}

Status ensure_float(Context* context, const Tensor* t) {
  if (t->type != kTfLiteFloat32) return report_unsupported_type(context, t->type);
  return kTfLiteOk;
}

ActivationRange activation_range(FusedActivation activation) {
  switch (activation) {
    case kActivationRelu: return {0.0f, std::numeric_limits<float>::max()};
    case kActivationReluN1To1: return {-1.0f, 1.0f};
    case kActivationRelu6: return {0.0f, 6.0f};
    // Covers no activation as well as non-clamping ones, whose finite values pass unchanged;
    // activation_is_clamp tells the two apart.
    default: return {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};
  }
}

bool activation_is_clamp(FusedActivation activation) {
  return activation == kActivationNone || activation == kActivationRelu ||
         activation == kActivationReluN1To1 || activation == kActivationRelu6;
}

int32_t window_output_size(Padding padding, int32_t input, int32_t filter, int32_t stride,
                           int32_t dilation) {
  if (filter < 1 || stride < 1 || dilation < 1 || input < 0) return -1;
  // Span of the dilated filter: filter 3 with dilation 2 covers 5 inputs. 64-bit arithmetic keeps
  // the product from overflowing.
  const int64_t effective = (static_cast<int64_t>(filter) - 1) * dilation + 1;
  switch (padding) {
    case kPaddingSame:
      // Rounds up: input 10 with stride 2 gives (10 + 1) / 2 = 5, whatever the filter.
      return static_cast<int32_t>((static_cast<int64_t>(input) + stride - 1) / stride);
    case kPaddingValid:
      // Counts only windows that fit entirely: input 10, span 5, stride 2 gives 5 / 2 + 1 = 3. An
      // input shorter than the span gives 0, not an error.
      return input >= effective ? static_cast<int32_t>((input - effective) / stride + 1) : 0;
    default:
      return -1;
  }
}

int64_t window_padding(int32_t input, int32_t filter, int32_t stride, int32_t dilation,
                       int32_t output) {
  const int64_t effective = (static_cast<int64_t>(filter) - 1) * dilation + 1;
  // Input the windows need beyond what exists. Output 5, stride 2, span 5, input 10 gives 8 + 5 -
  // 10 = 3, so 1 leads and the odd remainder falls on the trailing side.
  const int64_t total = (static_cast<int64_t>(output) - 1) * stride + effective - input;
  return total > 0 ? total / 2 : 0;
}

bool window_work_ok(int64_t outputs, int32_t filter_h, int32_t input_h, int32_t filter_w,
                    int32_t input_w, int32_t depth) {
  const int64_t taps = int64_t{filter_h < input_h ? filter_h : input_h} *
                       (filter_w < input_w ? filter_w : input_w) * (depth > 0 ? depth : 1);
  // Dividing the limit avoids the overflow that multiplying `outputs` by `taps` could cause; zero
  // taps pass before the division.
  return taps == 0 || outputs <= kMaxWindowWork / taps;
}

bool broadcast_shape(const IntArray* a, const IntArray* b, int32_t* rank, int32_t* dims) {
  const int32_t r = a->size > b->size ? a->size : b->size;
  if (r > kMaxDims) return false;
  for (int32_t i = 0; i < r; ++i) {
    // A negative index means the shorter shape has no such axis, which then counts as 1. Shapes
    // [2,1,4] and [3,1] give [2,3,4].
    const int32_t ia = a->size - r + i;
    const int32_t ib = b->size - r + i;
    const int32_t da = ia >= 0 ? a->data[ia] : 1;
    const int32_t db = ib >= 0 ? b->data[ib] : 1;
    if (da != db && da != 1 && db != 1) return false;
    // Taking the other side when one is 1 also lets a zero extent win over 1. On failure `dims`
    // may be partly written, while `rank` is untouched.
    dims[i] = da == 1 ? db : da;
  }
  *rank = r;
  return true;
}

void broadcast_strides(const IntArray* shape, int32_t rank, const int32_t* out_dims,
                       int64_t* strides) {
  int64_t stride = 1;
  for (int32_t i = rank - 1; i >= 0; --i) {
    const int32_t is = shape->size - rank + i;
    const int32_t d = is >= 0 ? shape->data[is] : 1;
    // A zero stride rereads the same element along a stretched axis. Shape [3,1] against [2,3,4]
    // gives strides [0,1,0].
    strides[i] = (d == 1 && out_dims[i] != 1) ? 0 : stride;
    stride *= d;
  }
}

bool normalize_axis(int32_t axis, int32_t rank, int32_t* out) {
  // For rank 4 the accepted axes are -4 to 3, and -1 becomes 3. Rank 0 accepts none.
  if (axis < -rank || axis >= rank) return false;
  *out = axis < 0 ? axis + rank : axis;
  return true;
}

}  // namespace sonmira::tflite
