// CONV_2D and DEPTHWISE_CONV_2D over NHWC float32 tensors, computed directly
// (no im2col buffer, so nothing beyond the output is needed). Taps that fall
// outside the image are skipped, which is zero padding; SAME padding puts
// the odd extra pixel at the bottom and right. Grouped convolution follows
// from filter depth < input depth. The bias is added after the taps, then
// the fused activation clamps.
#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"

namespace sonmira::tflite {
namespace {

struct ConvGeometry {
  int32_t batches, in_h, in_w, in_c;
  int32_t filter_h, filter_w;
  int32_t out_h, out_w, out_c;
  int32_t stride_h, stride_w, dilation_h, dilation_w;
  int64_t pad_h, pad_w;
};

// Checks the common inputs; fills the geometry except the channel layout.
Status conv_common_prepare(Context* context, Node* node, Padding padding, int32_t stride_w,
                           int32_t stride_h, int32_t dilation_w, int32_t dilation_h) {
  const int32_t inputs = node_num_inputs(node);
  KERNEL_ENSURE(context, inputs == 2 || inputs == 3);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && filter != nullptr && output != nullptr);
  KERNEL_ENSURE_OK(context, ensure_float(context, input));
  KERNEL_ENSURE_OK(context, ensure_float(context, filter));
  KERNEL_ENSURE_TYPES_EQ(context, output->type, kTfLiteFloat32);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input), 4);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(filter), 4);
  KERNEL_ENSURE(context, padding == kPaddingSame || padding == kPaddingValid);
  KERNEL_ENSURE(context, stride_w >= 1 && stride_h >= 1);
  KERNEL_ENSURE(context, dilation_w >= 1 && dilation_h >= 1);
  KERNEL_ENSURE(context, tensor_dim(filter, 1) >= 1 && tensor_dim(filter, 2) >= 1);
  if (bias != nullptr) {
    KERNEL_ENSURE_OK(context, ensure_float(context, bias));
    KERNEL_ENSURE_EQ(context, tensor_num_dimensions(bias), 1);
  }
  return kTfLiteOk;
}

ConvGeometry geometry(const Tensor* input, const Tensor* filter, const Tensor* output,
                      int32_t stride_w, int32_t stride_h, int32_t dilation_w, int32_t dilation_h) {
  ConvGeometry g;
  g.batches = tensor_dim(input, 0);
  g.in_h = tensor_dim(input, 1);
  g.in_w = tensor_dim(input, 2);
  g.in_c = tensor_dim(input, 3);
  g.filter_h = tensor_dim(filter, 1);
  g.filter_w = tensor_dim(filter, 2);
  g.out_h = tensor_dim(output, 1);
  g.out_w = tensor_dim(output, 2);
  g.out_c = tensor_dim(output, 3);
  g.stride_h = stride_h;
  g.stride_w = stride_w;
  g.dilation_h = dilation_h;
  g.dilation_w = dilation_w;
  g.pad_h = window_padding(g.in_h, g.filter_h, stride_h, dilation_h, g.out_h);
  g.pad_w = window_padding(g.in_w, g.filter_w, stride_w, dilation_w, g.out_w);
  return g;
}

Status resize_output(Context* context, Node* node, Padding padding, int32_t stride_w,
                     int32_t stride_h, int32_t dilation_w, int32_t dilation_h, int32_t out_c,
                     int32_t depth_per_output) {
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  Tensor* output = node_output(context, node, 0);
  const int32_t out_h =
      window_output_size(padding, tensor_dim(input, 1), tensor_dim(filter, 1), stride_h, dilation_h);
  const int32_t out_w =
      window_output_size(padding, tensor_dim(input, 2), tensor_dim(filter, 2), stride_w, dilation_w);
  KERNEL_ENSURE(context, out_h >= 0 && out_w >= 0);
  const int64_t outputs = int64_t{tensor_dim(input, 0)} * out_h * out_w * out_c;
  KERNEL_ENSURE(context, window_work_ok(outputs, tensor_dim(filter, 1), tensor_dim(input, 1),
                                        tensor_dim(filter, 2), tensor_dim(input, 2),
                                        depth_per_output));
  const int32_t dims[4] = {tensor_dim(input, 0), out_h, out_w, out_c};
  return context_resize_tensor_dims(context, output, 4, dims);
}

Status conv_prepare(Context* context, Node* node) {
  const auto* p = static_cast<const ConvParams*>(node->builtin_data);
  KERNEL_ENSURE_OK(context, conv_common_prepare(context, node, p->padding, p->stride_width,
                                                p->stride_height, p->dilation_width_factor,
                                                p->dilation_height_factor));
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const int32_t in_c = tensor_dim(input, 3);
  const int32_t filter_c = tensor_dim(filter, 3);
  const int32_t out_c = tensor_dim(filter, 0);
  KERNEL_ENSURE(context, filter_c >= 1);
  KERNEL_ENSURE_EQ(context, in_c % filter_c, 0);
  const int32_t groups = in_c / filter_c;
  KERNEL_ENSURE(context, groups >= 1);
  KERNEL_ENSURE_EQ(context, out_c % groups, 0);
  const Tensor* bias = node_input(context, node, 2);
  if (bias != nullptr) KERNEL_ENSURE_EQ(context, tensor_dim(bias, 0), out_c);
  return resize_output(context, node, p->padding, p->stride_width, p->stride_height,
                       p->dilation_width_factor, p->dilation_height_factor, out_c, filter_c);
}

Status conv_invoke(Context* context, Node* node) {
  const auto* p = static_cast<const ConvParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const ConvGeometry g = geometry(input, filter, output, p->stride_width, p->stride_height,
                                  p->dilation_width_factor, p->dilation_height_factor);
  const int32_t filter_c = tensor_dim(filter, 3);
  const int32_t groups = g.in_c / filter_c;
  const int32_t per_group = g.out_c / groups;
  const ActivationRange range = activation_range(p->activation);
  const float* x = tensor_data<float>(input);
  const float* w = tensor_data<float>(filter);
  const float* b = bias != nullptr ? tensor_data<float>(bias) : nullptr;
  float* y = tensor_data<float>(output);
  for (int32_t n = 0; n < g.batches; ++n) {
    for (int32_t oy = 0; oy < g.out_h; ++oy) {
      for (int32_t ox = 0; ox < g.out_w; ++ox) {
        for (int32_t oc = 0; oc < g.out_c; ++oc) {
          const int32_t group = oc / per_group;
          float total = 0.0f;
          for (int32_t ky = 0; ky < g.filter_h; ++ky) {
            const int64_t iy = int64_t{oy} * g.stride_h - g.pad_h + int64_t{ky} * g.dilation_h;
            if (iy < 0 || iy >= g.in_h) continue;
            for (int32_t kx = 0; kx < g.filter_w; ++kx) {
              const int64_t ix = int64_t{ox} * g.stride_w - g.pad_w + int64_t{kx} * g.dilation_w;
              if (ix < 0 || ix >= g.in_w) continue;
              const float* xp = x + ((int64_t{n} * g.in_h + iy) * g.in_w + ix) * g.in_c +
                                int64_t{group} * filter_c;
              const float* wp = w + ((int64_t{oc} * g.filter_h + ky) * g.filter_w + kx) * filter_c;
              for (int32_t ic = 0; ic < filter_c; ++ic) total += xp[ic] * wp[ic];
            }
          }
          if (b != nullptr) total += b[oc];
          y[((int64_t{n} * g.out_h + oy) * g.out_w + ox) * g.out_c + oc] =
              activation_clamp(total, range);
        }
      }
    }
  }
  return kTfLiteOk;
}

Status depthwise_prepare(Context* context, Node* node) {
  const auto* p = static_cast<const DepthwiseConvParams*>(node->builtin_data);
  KERNEL_ENSURE_OK(context, conv_common_prepare(context, node, p->padding, p->stride_width,
                                                p->stride_height, p->dilation_width_factor,
                                                p->dilation_height_factor));
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  KERNEL_ENSURE_EQ(context, tensor_dim(filter, 0), 1);
  const int32_t in_c = tensor_dim(input, 3);
  const int32_t out_c = tensor_dim(filter, 3);
  KERNEL_ENSURE(context, in_c >= 1);
  KERNEL_ENSURE_EQ(context, out_c % in_c, 0);
  if (bias != nullptr) KERNEL_ENSURE_EQ(context, tensor_dim(bias, 0), out_c);
  return resize_output(context, node, p->padding, p->stride_width, p->stride_height,
                       p->dilation_width_factor, p->dilation_height_factor, out_c, 1);
}

Status depthwise_invoke(Context* context, Node* node) {
  const auto* p = static_cast<const DepthwiseConvParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const ConvGeometry g = geometry(input, filter, output, p->stride_width, p->stride_height,
                                  p->dilation_width_factor, p->dilation_height_factor);
  const int32_t multiplier = g.out_c / g.in_c;
  const ActivationRange range = activation_range(p->activation);
  const float* x = tensor_data<float>(input);
  const float* w = tensor_data<float>(filter);
  const float* b = bias != nullptr ? tensor_data<float>(bias) : nullptr;
  float* y = tensor_data<float>(output);
  for (int32_t n = 0; n < g.batches; ++n) {
    for (int32_t oy = 0; oy < g.out_h; ++oy) {
      for (int32_t ox = 0; ox < g.out_w; ++ox) {
        for (int32_t ic = 0; ic < g.in_c; ++ic) {
          for (int32_t m = 0; m < multiplier; ++m) {
            const int32_t oc = ic * multiplier + m;
            float total = 0.0f;
            for (int32_t ky = 0; ky < g.filter_h; ++ky) {
              const int64_t iy = int64_t{oy} * g.stride_h - g.pad_h + int64_t{ky} * g.dilation_h;
              if (iy < 0 || iy >= g.in_h) continue;
              for (int32_t kx = 0; kx < g.filter_w; ++kx) {
                const int64_t ix =
                    int64_t{ox} * g.stride_w - g.pad_w + int64_t{kx} * g.dilation_w;
                if (ix < 0 || ix >= g.in_w) continue;
                total += x[((int64_t{n} * g.in_h + iy) * g.in_w + ix) * g.in_c + ic] *
                         w[(int64_t{ky} * g.filter_w + kx) * g.out_c + oc];
              }
            }
            if (b != nullptr) total += b[oc];
            y[((int64_t{n} * g.out_h + oy) * g.out_w + ox) * g.out_c + oc] =
                activation_clamp(total, range);
          }
        }
      }
    }
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_conv_2d() {
  static const Registration r = {nullptr, nullptr, conv_prepare, conv_invoke, "CONV_2D"};
  return &r;
}

const Registration* register_depthwise_conv_2d() {
  static const Registration r = {nullptr, nullptr, depthwise_prepare, depthwise_invoke,
                                 "DEPTHWISE_CONV_2D"};
  return &r;
}

}  // namespace sonmira::tflite
