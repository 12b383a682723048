// Helpers shared by the builtin kernels: checks that report "file:line text"
// diagnostics and fail the operation, fused-activation ranges, the output
// size and padding of windowed operators, and NumPy broadcasting.
#pragma once

#include <cstdint>
#include <limits>

#include "sonmira/tflite/kernel_api.h"

// Fails the enclosing kernel function when `cond` is false.
#define KERNEL_ENSURE(context, cond)                                                     \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      ::sonmira::tflite::context_report_error((context), "%s:%d %s was not true.",      \
                                              __FILE__, __LINE__, #cond);                \
      return ::sonmira::tflite::kTfLiteError;                                            \
    }                                                                                    \
  } while (0)

// Fails the enclosing kernel function when the two integers differ.
#define KERNEL_ENSURE_EQ(context, a, b)                                                  \
  do {                                                                                   \
    const int64_t kernel_a_ = static_cast<int64_t>(a);                                   \
    const int64_t kernel_b_ = static_cast<int64_t>(b);                                   \
    if (kernel_a_ != kernel_b_) {                                                        \
      ::sonmira::tflite::context_report_error((context), "%s:%d %s != %s (%d != %d)",   \
                                              __FILE__, __LINE__, #a, #b,                \
                                              static_cast<int>(kernel_a_),               \
                                              static_cast<int>(kernel_b_));              \
      return ::sonmira::tflite::kTfLiteError;                                            \
    }                                                                                    \
  } while (0)

// Fails the enclosing kernel function when the two tensor types differ.
#define KERNEL_ENSURE_TYPES_EQ(context, a, b)                                            \
  do {                                                                                   \
    const ::sonmira::tflite::TensorType kernel_a_ = (a);                                 \
    const ::sonmira::tflite::TensorType kernel_b_ = (b);                                 \
    if (kernel_a_ != kernel_b_) {                                                        \
      ::sonmira::tflite::context_report_error(                                           \
          (context), "%s:%d %s != %s (%s != %s)", __FILE__, __LINE__, #a, #b,            \
          ::sonmira::tflite::tensor_type_name(kernel_a_),                                \
          ::sonmira::tflite::tensor_type_name(kernel_b_));                               \
      return ::sonmira::tflite::kTfLiteError;                                            \
    }                                                                                    \
  } while (0)

// Propagates a failed status.
#define KERNEL_ENSURE_OK(context, status)                                                \
  do {                                                                                   \
    if ((status) != ::sonmira::tflite::kTfLiteOk) return ::sonmira::tflite::kTfLiteError; \
  } while (0)

namespace sonmira::tflite {

// Reports "Type %d not currently supported." and returns kTfLiteError.
Status report_unsupported_type(Context* context, TensorType type);

// Reports that the node's combination of tensor types is not supported,
// naming the operator, its version and every input and output type, then
// `reason` when not null ("SOFTMAX version 2: input types INT16; output
// types INT16: not supported (int16 input)"); returns kTfLiteError.
Status report_unsupported_types(Context* context, const Node* node, const char* reason = nullptr);

// Reports a quantisation parameter a kernel cannot work with, naming the
// operator and version before the printf-formatted detail; returns
// kTfLiteError.
Status report_unsupported_quantization(Context* context, const Node* node, const char* format,
                                       ...) __attribute__((format(printf, 3, 4)));

// Clamp range of a fused activation for the clamping operators (convolution,
// pooling, arithmetic, float fully connected). TANH, SIGN_BIT and sigmoid do
// not clamp there.
struct ActivationRange {
  float min;
  float max;
};
ActivationRange activation_range(FusedActivation activation);

inline float activation_clamp(float value, ActivationRange range) {
  return value < range.min ? range.min : (value > range.max ? range.max : value);
}

// True for the activations that are a plain clamp (NONE, RELU, RELU_N1_TO_1, RELU6).
bool activation_is_clamp(FusedActivation activation);

// Output extent of a windowed operator along one axis; -1 for unknown padding
// or invalid (non-positive) parameters.
int32_t window_output_size(Padding padding, int32_t input, int32_t filter, int32_t stride,
                           int32_t dilation);

// Leading padding along one axis for the given output extent.
int64_t window_padding(int32_t input, int32_t filter, int32_t stride, int32_t dilation,
                       int32_t output);

// Multiply-adds a windowed operator may take per invocation: output elements
// times window taps (clipped to the input). Eight times the largest node of
// a speech model (about 2^27) and far beyond real time on a phone, it keeps
// a small malformed model from stalling the caller for minutes.
inline constexpr int64_t kMaxWindowWork = int64_t{1} << 30;

// True when `outputs` x (filter extent clipped to the input, per axis) x
// `depth` stays within kMaxWindowWork.
bool window_work_ok(int64_t outputs, int32_t filter_h, int32_t input_h, int32_t filter_w,
                    int32_t input_w, int32_t depth);

// Output shape of broadcasting shapes a and b (right-aligned; each pair equal
// or one of them 1). Returns false when they do not broadcast.
bool broadcast_shape(const IntArray* a, const IntArray* b, int32_t* rank, int32_t* dims);

// Element strides of `shape` seen as a tensor of `rank` dimensions
// broadcast to `out_dims` (0 along broadcast axes).
void broadcast_strides(const IntArray* shape, int32_t rank, const int32_t* out_dims,
                       int64_t* strides);

// Normalises a possibly negative axis; false when out of [-rank, rank).
bool normalize_axis(int32_t axis, int32_t rank, int32_t* out);

// The tensor holds float32 values (or reports "Type %d not currently supported.").
Status ensure_float(Context* context, const Tensor* t);

}  // namespace sonmira::tflite
