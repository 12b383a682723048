// MAX_POOL_2D over NHWC tensors: the maximum of the window taps that fall
// inside the input (padding never takes part), then the fused clamp. float32,
// or int8, uint8 and int16 raw values compared as they are (input and output
// share scale and zero point) and clamped to the activation's range in the
// quantised domain.
#include <cmath>
#include <limits>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"

namespace sonmira::tflite {
namespace {

// Checks a max-pooling node once, then runs it. Prepare validates types, quantisation, strides and
// filter sizes, stores the integer clamp in the PoolData block that init allocated, and sizes the
// output. Invoke picks the element type and hands the work to one templated loop. That loop
// derives its padding again from the input and output shapes, so it depends on prepare having
// sized the output with the same window parameters.
struct PoolData {
  int32_t activation_min;  // quantised types: the fused activation's clamp
  int32_t activation_max;
};

void* max_pool_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  return context_allocate_persistent(context, sizeof(PoolData));
}

// Holds the checks that max_pool_invoke relies on and does not repeat, so a new type or parameter
// has to be admitted here first.
Status max_pool_prepare(Context* context, Node* node) {
  const auto* p = static_cast<const PoolParams*>(node->builtin_data);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 1);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && output != nullptr);
  auto* data = static_cast<PoolData*>(node->user_data);
  KERNEL_ENSURE(context, data != nullptr);
  if ((input->type != kTfLiteFloat32 && !tensor_type_is_quantized(input->type)) ||
      output->type != input->type) {
    return report_unsupported_types(context, node);
  }
  if (input->type != kTfLiteFloat32) {
    // max_pool_run copies raw codes without rescaling, so a code must mean the same real value on
    // both sides. Scales may differ by up to 1e-6 in absolute terms; zero points must match
    // exactly.
    if (std::fabs(input->params.scale - output->params.scale) > 1e-6f ||
        input->params.zero_point != output->params.zero_point) {
      return report_unsupported_quantization(
          context, node, "input and output quantisation differ (%g, %d and %g, %d)",
          static_cast<double>(input->params.scale), input->params.zero_point,
          static_cast<double>(output->params.scale), output->params.zero_point);
    }
    // The clamp is written straight into PoolData, and only on this quantised path; float input
    // leaves both fields unset.
    if (!quantized_activation_range(p->activation, output->type, output->params.scale,
                                    output->params.zero_point, &data->activation_min,
                                    &data->activation_max)) {
      return report_unsupported_quantization(context, node, "activation range does not fit");
    }
  }
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input), 4);
  KERNEL_ENSURE(context, p->padding == kPaddingSame || p->padding == kPaddingValid);
  // Strides and filter sizes must be at least 1 before they reach the window helpers below.
  KERNEL_ENSURE(context, p->stride_width >= 1 && p->stride_height >= 1);
  KERNEL_ENSURE(context, p->filter_width >= 1 && p->filter_height >= 1);
  const int32_t out_h =
      window_output_size(p->padding, tensor_dim(input, 1), p->filter_height, p->stride_height, 1);
  const int32_t out_w =
      window_output_size(p->padding, tensor_dim(input, 2), p->filter_width, p->stride_width, 1);
  KERNEL_ENSURE(context, out_h >= 0 && out_w >= 0);
  // Widened to 64 bits from the first factor on, so the product of four int32 sizes is not
  // computed in int32.
  const int64_t outputs = int64_t{tensor_dim(input, 0)} * out_h * out_w * tensor_dim(input, 3);
  KERNEL_ENSURE(context, window_work_ok(outputs, p->filter_height, tensor_dim(input, 1),
                                        p->filter_width, tensor_dim(input, 2), 1));
  const int32_t dims[4] = {tensor_dim(input, 0), out_h, out_w, tensor_dim(input, 3)};
  return context_resize_tensor_dims(context, output, 4, dims);
}

// Visits the output in NHWC order and scans one clipped window per channel. With input width 5,
// filter 3, stride 2 and left padding 1, the three windows start at -1, 1 and 3 and cover columns
// [0, 2), [1, 4) and [3, 5).
template <typename T>
void max_pool_run(const PoolParams* p, const Tensor* input, Tensor* output, T lo, T hi) {
  const int32_t batches = tensor_dim(input, 0);
  const int32_t in_h = tensor_dim(input, 1);
  const int32_t in_w = tensor_dim(input, 2);
  const int32_t depth = tensor_dim(input, 3);
  const int32_t out_h = tensor_dim(output, 1);
  const int32_t out_w = tensor_dim(output, 2);
  const int64_t pad_h = window_padding(in_h, p->filter_height, p->stride_height, 1, out_h);
  const int64_t pad_w = window_padding(in_w, p->filter_width, p->stride_width, 1, out_w);
  const T* x = tensor_data<T>(input);
  T* y = tensor_data<T>(output);
  for (int32_t n = 0; n < batches; ++n) {
    for (int32_t oy = 0; oy < out_h; ++oy) {
      // y0 is the window's first row in input coordinates and is negative while the window still
      // overlaps the top padding.
      const int64_t y0 = int64_t{oy} * p->stride_height - pad_h;
      // Clipping both ends once per row keeps bounds tests out of the inner loops and leaves
      // padding out of the maximum.
      const int64_t y_begin = y0 < 0 ? 0 : y0;
      const int64_t y_end = y0 + p->filter_height < in_h ? y0 + p->filter_height : in_h;
      for (int32_t ox = 0; ox < out_w; ++ox) {
        const int64_t x0 = int64_t{ox} * p->stride_width - pad_w;
        const int64_t x_begin = x0 < 0 ? 0 : x0;
        const int64_t x_end = x0 + p->filter_width < in_w ? x0 + p->filter_width : in_w;
        for (int32_t c = 0; c < depth; ++c) {
          // lowest() rather than min(): for float, min() is the smallest positive normal value,
          // which would beat every negative tap.
          T max = std::numeric_limits<T>::lowest();
          for (int64_t iy = y_begin; iy < y_end; ++iy) {
            for (int64_t ix = x_begin; ix < x_end; ++ix) {
              // The 64-bit cast on n carries through the whole offset, so large tensors do not
              // overflow int32 while indexing.
              const T v = x[((int64_t{n} * in_h + iy) * in_w + ix) * depth + c];
              if (v > max) max = v;
            }
          }
          y[((int64_t{n} * out_h + oy) * out_w + ox) * depth + c] =
              max < lo ? lo : (max > hi ? hi : max);
        }
      }
    }
  }
}

Status max_pool_invoke(Context* context, Node* node) {
  const auto* p = static_cast<const PoolParams*>(node->builtin_data);
  const auto* data = static_cast<const PoolData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  // An empty output leaves before any data pointer is fetched.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const int32_t lo = data->activation_min;
  const int32_t hi = data->activation_max;
  switch (input->type) {
    case kTfLiteInt8:
      // The narrowing casts lose nothing, because quantized_activation_range clips both bounds to
      // the range of the output type, which prepare made equal to the input type.
      max_pool_run<int8_t>(p, input, output, static_cast<int8_t>(lo), static_cast<int8_t>(hi));
      break;
    case kTfLiteUInt8:
      max_pool_run<uint8_t>(p, input, output, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi));
      break;
    case kTfLiteInt16:
      max_pool_run<int16_t>(p, input, output, static_cast<int16_t>(lo), static_cast<int16_t>(hi));
      break;
    // Float is what remains once prepare has limited the types. Its clamp comes from the
    // activation here, since PoolData holds integer bounds only.
    default: {
      const ActivationRange range = activation_range(p->activation);
      max_pool_run<float>(p, input, output, range.min, range.max);
      break;
    }
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_max_pool_2d() {
  static const Registration r = {max_pool_init, nullptr, max_pool_prepare, max_pool_invoke,
                                 "MAX_POOL_2D"};
  return &r;
}

}  // namespace sonmira::tflite
