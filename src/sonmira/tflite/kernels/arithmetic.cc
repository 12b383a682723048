// ADD, SUB and MUL: elementwise over float32 or int32 tensors with NumPy
// broadcasting, then the fused activation as a clamp. Equal shapes and a
// scalar operand take flat loops; other shapes walk the output with an
// index counter and per-operand strides (0 along broadcast axes).
#include <cstring>
#include <type_traits>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

enum ArithmeticKind { kAdd, kSub, kMul };

Status arithmetic_prepare(Context* context, Node* node) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 2);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* a = node_input(context, node, 0);
  const Tensor* b = node_input(context, node, 1);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, a != nullptr && b != nullptr && output != nullptr);
  KERNEL_ENSURE_TYPES_EQ(context, a->type, b->type);
  if (a->type != kTfLiteFloat32 && a->type != kTfLiteInt32) {
    return report_unsupported_type(context, a->type);
  }
  KERNEL_ENSURE_TYPES_EQ(context, output->type, a->type);
  int32_t rank = 0;
  int32_t dims[kMaxDims];
  if (!broadcast_shape(a->dims, b->dims, &rank, dims)) {
    context_report_error(context, "%s:%d operand shapes do not broadcast", __FILE__, __LINE__);
    return kTfLiteError;
  }
  return context_resize_tensor_dims(context, output, rank, dims);
}

template <ArithmeticKind kKind, typename T>
inline T apply(T x, T y) {
  if constexpr (std::is_same_v<T, int32_t>) {
    // Integer results wrap around (two's complement) instead of overflowing.
    const uint32_t ux = static_cast<uint32_t>(x);
    const uint32_t uy = static_cast<uint32_t>(y);
    if constexpr (kKind == kAdd) return static_cast<int32_t>(ux + uy);
    if constexpr (kKind == kSub) return static_cast<int32_t>(ux - uy);
    return static_cast<int32_t>(ux * uy);
  } else {
    if constexpr (kKind == kAdd) return x + y;
    if constexpr (kKind == kSub) return x - y;
    return x * y;
  }
}

template <typename T>
inline T clamp_value(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

template <ArithmeticKind kKind, typename T>
void run(const Tensor* a, const Tensor* b, Tensor* output, T lo, T hi) {
  const T* x = tensor_data<T>(a);
  const T* y = tensor_data<T>(b);
  T* out = tensor_data<T>(output);
  const int64_t n = tensor_num_elements(output);
  const int64_t na = tensor_num_elements(a);
  const int64_t nb = tensor_num_elements(b);
  if (na == n && nb == n && int_array_equal(a->dims, output->dims) &&
      int_array_equal(b->dims, output->dims)) {
    for (int64_t i = 0; i < n; ++i) out[i] = clamp_value(apply<kKind>(x[i], y[i]), lo, hi);
    return;
  }
  if (nb == 1 && na == n && int_array_equal(a->dims, output->dims)) {
    const T c = y[0];
    for (int64_t i = 0; i < n; ++i) out[i] = clamp_value(apply<kKind>(x[i], c), lo, hi);
    return;
  }
  if (na == 1 && nb == n && int_array_equal(b->dims, output->dims)) {
    const T c = x[0];
    for (int64_t i = 0; i < n; ++i) out[i] = clamp_value(apply<kKind>(c, y[i]), lo, hi);
    return;
  }
  const int32_t rank = output->dims->size;
  const int32_t* dims = output->dims->data;
  int64_t sa[kMaxDims];
  int64_t sb[kMaxDims];
  broadcast_strides(a->dims, rank, dims, sa);
  broadcast_strides(b->dims, rank, dims, sb);
  int32_t index[kMaxDims] = {0};
  int64_t ia = 0;
  int64_t ib = 0;
  for (int64_t i = 0; i < n; ++i) {
    out[i] = clamp_value(apply<kKind>(x[ia], y[ib]), lo, hi);
    for (int32_t d = rank - 1; d >= 0; --d) {
      ++index[d];
      ia += sa[d];
      ib += sb[d];
      if (index[d] < dims[d]) break;
      ia -= sa[d] * dims[d];
      ib -= sb[d] * dims[d];
      index[d] = 0;
    }
  }
}

template <ArithmeticKind kKind>
Status arithmetic_invoke(Context* context, Node* node) {
  const auto* params = static_cast<const ArithmeticParams*>(node->builtin_data);
  const FusedActivation activation = params != nullptr ? params->activation : kActivationNone;
  const Tensor* a = node_input(context, node, 0);
  const Tensor* b = node_input(context, node, 1);
  Tensor* output = node_output(context, node, 0);
  if (output->type == kTfLiteFloat32) {
    const ActivationRange range = activation_range(activation);
    run<kKind, float>(a, b, output, range.min, range.max);
  } else {
    int32_t lo = INT32_MIN;
    int32_t hi = INT32_MAX;
    if (activation == kActivationRelu) lo = 0;
    if (activation == kActivationRelu6) { lo = 0; hi = 6; }
    if (activation == kActivationReluN1To1) { lo = -1; hi = 1; }
    run<kKind, int32_t>(a, b, output, lo, hi);
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_add() {
  static const Registration r = {nullptr, nullptr, arithmetic_prepare, arithmetic_invoke<kAdd>,
                                 "ADD"};
  return &r;
}

const Registration* register_sub() {
  static const Registration r = {nullptr, nullptr, arithmetic_prepare, arithmetic_invoke<kSub>,
                                 "SUB"};
  return &r;
}

const Registration* register_mul() {
  static const Registration r = {nullptr, nullptr, arithmetic_prepare, arithmetic_invoke<kMul>,
                                 "MUL"};
  return &r;
}

}  // namespace sonmira::tflite
