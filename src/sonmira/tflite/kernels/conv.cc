// CONV_2D and DEPTHWISE_CONV_2D over NHWC tensors, computed directly (no
// im2col buffer, so nothing beyond the output is needed). Taps that fall
// outside the image are skipped, which is zero padding (for quantised
// inputs: padding with the input's zero point); SAME padding puts the odd
// extra pixel at the bottom and right. Grouped convolution follows from
// filter depth < input depth. The bias is added after the taps, then the
// fused activation clamps.
//
// Quantised forms (input, filter, bias, output):
// - int8, int8, int32, int8: acc = sum of w (x - z_in) + bias, exact in
//   wrapping int32; y = clamp(z_out + acc s_in s_w[c] / s_out) with one
//   multiplier per output channel (the filter's per-channel scales along its
//   output-channel axis, 0 for CONV_2D and 3 for DEPTHWISE_CONV_2D, or its
//   one scale); the filter's zero points are ignored.
// - uint8, uint8, int32, uint8: acc = sum of (w - z_w)(x - z_in) + bias;
//   one multiplier from the float product s_in s_w.
// - int16, int8, int64 or int32, int16 (zero points 0): an int64
//   accumulator and the 16-bit-multiplier product (an int32 one with an
//   int32 bias).
// The clamp is the fused activation's range in the output's domain.
#include <cmath>
#include <type_traits>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"

namespace sonmira::tflite {
namespace {

// Computes standard, grouped and depthwise convolutions with plain nested loops, in float or in
// integer arithmetic. Init allocates one ConvData per node; prepare checks the tensors, records
// the mode there, fills the integer parameters for quantised types and sizes the output last.
// Invoke reads that record, picks a template instance by mode or falls through to the float loops,
// and derives ConvGeometry afresh from the tensor shapes. Integer taps gather in an accumulator
// that conv_requantize turns into one output value. Prepare must succeed before invoke, since the
// loops index by its shape checks and multipliers.
struct ConvGeometry {
  int32_t batches, in_h, in_w, in_c;
  int32_t filter_h, filter_w;
  int32_t out_h, out_w, out_c;
  int32_t stride_h, stride_w, dilation_h, dilation_w;
  // Rows and columns of padding before the image. They are subtracted from the tap coordinates,
  // which are 64-bit and may go negative.
  int64_t pad_h, pad_w;
};

// Chosen from the tensor types in prepare. The three integer modes each select a template instance
// in invoke; kConvFloat takes the default branch.
enum ConvMode : int32_t { kConvFloat, kConvInt8, kConvUInt8, kConvInt16 };

// Per-node state carried from prepare to invoke. Float preparation writes only the mode, so the
// other fields may be read only in the quantised modes.
struct ConvData {
  int32_t mode;                      // ConvMode
  // Indexed by output channel even when the filter has a single scale; the one value is then
  // repeated.
  QuantizedMultiplier* multipliers;  // one per output channel (quantised modes)
  int32_t input_offset;              // -z_in
  int32_t filter_offset;             // uint8: -z_w
  int32_t output_offset;             // z_out
  int32_t activation_min;            // in the output's quantised domain
  int32_t activation_max;
};

// The pointer returned here is what prepare and invoke read as node->user_data; a failed
// allocation is caught by the null test in conv_common_prepare.
void* conv_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  return context_allocate_persistent(context, sizeof(ConvData));
}

// NaN fails the comparison, so it is refused along with zero, negative and infinite scales.
bool positive_scale(float scale) { return scale > 0.0f && std::isfinite(scale); }

// The quantised forms' types, multipliers and clamp; `channel_axis` is the
// filter's output-channel axis.
Status conv_quantized_prepare(Context* context, Node* node, FusedActivation activation,
                              int32_t channel_axis, int32_t out_c) {
  auto* data = static_cast<ConvData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  const Tensor* output = node_output(context, node, 0);
  const TensorType in = input->type;
  // An absent bias becomes kTfLiteNoType, which the int16 shift test below treats like an int64
  // bias: both use the 64-bit product.
  const TensorType bt = bias != nullptr ? bias->type : kTfLiteNoType;
  if (in == kTfLiteInt8 && filter->type == kTfLiteInt8 && output->type == kTfLiteInt8 &&
      (bias == nullptr || bt == kTfLiteInt32)) {
    data->mode = kConvInt8;
  } else if (in == kTfLiteUInt8 && filter->type == kTfLiteUInt8 && output->type == kTfLiteUInt8 &&
             (bias == nullptr || bt == kTfLiteInt32)) {
    data->mode = kConvUInt8;
  } else if (in == kTfLiteInt16 && filter->type == kTfLiteInt8 && output->type == kTfLiteInt16 &&
             (bias == nullptr || bt == kTfLiteInt32 || bt == kTfLiteInt64)) {
    data->mode = kConvInt16;
  } else {
    return report_unsupported_types(context, node);
  }
  // A single entry counts as per-tensor, and the scale is then taken from filter->params.
  const bool per_channel = filter->quantization.count > 1;
  if (per_channel) {
    if (data->mode == kConvUInt8) return report_unsupported_types(context, node, "per-channel uint8 filter");
    // The loop below reads scale[c] for each output channel, so the count must match exactly, and
    // the scales must run along the axis that holds output channels in this operator's filter
    // layout.
    if (filter->quantization.count != out_c || filter->quantization.quantized_dimension != channel_axis) {
      return report_unsupported_quantization(
          context, node, "%d filter scales along dimension %d; expected %d along dimension %d",
          filter->quantization.count, filter->quantization.quantized_dimension, out_c,
          channel_axis);
    }
  }
  const float si = input->params.scale;
  const float so = output->params.scale;
  if (!positive_scale(si) || !positive_scale(so)) {
    return report_unsupported_quantization(context, node,
                                           "input scale %g and output scale %g must be positive",
                                           static_cast<double>(si), static_cast<double>(so));
  }
  // With both zero points 0 the input and output offsets vanish, so in this mode the accumulator
  // is a plain sum of products.
  if (data->mode == kConvInt16 && (input->params.zero_point != 0 || output->params.zero_point != 0)) {
    return report_unsupported_quantization(
        context, node, "int16 input and output need zero point 0, not %d and %d",
        input->params.zero_point, output->params.zero_point);
  }
  data->multipliers = static_cast<QuantizedMultiplier*>(
      context_allocate_persistent(context, sizeof(QuantizedMultiplier) * static_cast<size_t>(out_c)));
  if (data->multipliers == nullptr) return kTfLiteError;
  // A per-tensor scale is expanded to all channels, so conv_requantize can index by channel
  // without asking which kind of filter it has.
  for (int32_t c = 0; c < out_c; ++c) {
    const float sw = per_channel ? filter->quantization.scale[c] : filter->params.scale;
    if (!positive_scale(sw)) {
      return report_unsupported_quantization(context, node, "filter scale %g must be positive",
                                             static_cast<double>(sw));
    }
    // uint8 rounds the product to float first; the others multiply in double.
    const double ratio = data->mode == kConvUInt8
                             ? static_cast<double>(si * sw) / static_cast<double>(so)
                             : static_cast<double>(si) * static_cast<double>(sw) / static_cast<double>(so);
    // The ratio converts accumulator steps to output steps. With scales 0.5 (input), 0.02 (filter)
    // and 0.1 (output) it is 0.1: an accumulator of 250 stands for 250 * 0.01 = 2.5, which is 25
    // output steps.
    KERNEL_ENSURE(context, quantize_multiplier(ratio, &data->multipliers[c]));
    // The limit concerns the 64-bit product alone. With an int32 bias conv_requantize narrows to
    // 32 bits first and uses the other overload, so larger shifts are let through.
    if (data->mode == kConvInt16 && bt != kTfLiteInt32 && data->multipliers[c].shift > 7) {
      return report_unsupported_quantization(context, node, "multiplier %g is too large", ratio);
    }
  }
  // Stored negated so the inner loop only adds. For int8 with zero point -128 the offset is 128,
  // which maps inputs -128..127 to 0..255.
  data->input_offset = -input->params.zero_point;
  data->filter_offset = data->mode == kConvUInt8 ? -filter->params.zero_point : 0;
  data->output_offset = output->params.zero_point;
  // The bounds are expressed in output steps so that clamping needs no float work at run time.
  // With output scale 0.05 and zero point -128, a real bound of 6 sits at 6 / 0.05 - 128 = -8.
  if (!quantized_activation_range(activation, output->type, so, output->params.zero_point,
                                  &data->activation_min, &data->activation_max)) {
    return report_unsupported_quantization(context, node, "activation range does not fit");
  }
  return kTfLiteOk;
}

// Checks the common inputs; fills the geometry except the channel layout.
Status conv_common_prepare(Context* context, Node* node, Padding padding, int32_t stride_w,
                           int32_t stride_h, int32_t dilation_w, int32_t dilation_h) {
  const int32_t inputs = node_num_inputs(node);
  KERNEL_ENSURE(context, inputs == 2 || inputs == 3);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  // Both the mode below and the quantised parameters are written through this pointer.
  KERNEL_ENSURE(context, node->user_data != nullptr);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  // The bias is left out of this test because it is optional; a null bias means nothing is added.
  KERNEL_ENSURE(context, input != nullptr && filter != nullptr && output != nullptr);
  // Only the float case is settled here. Other input types leave the mode unset until the caller
  // runs conv_quantized_prepare, which needs the output channel count that each operator reads
  // from a different filter dimension.
  if (input->type == kTfLiteFloat32) {
    if (filter->type != kTfLiteFloat32 || output->type != kTfLiteFloat32 ||
        (bias != nullptr && bias->type != kTfLiteFloat32)) {
      return report_unsupported_types(context, node);
    }
    static_cast<ConvData*>(node->user_data)->mode = kConvFloat;
  }
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input), 4);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(filter), 4);
  KERNEL_ENSURE(context, padding == kPaddingSame || padding == kPaddingValid);
  // Strides and dilations of at least 1 are a precondition of the output size computation that
  // follows in resize_output.
  KERNEL_ENSURE(context, stride_w >= 1 && stride_h >= 1);
  KERNEL_ENSURE(context, dilation_w >= 1 && dilation_h >= 1);
  KERNEL_ENSURE(context, tensor_dim(filter, 1) >= 1 && tensor_dim(filter, 2) >= 1);
  if (bias != nullptr) KERNEL_ENSURE_EQ(context, tensor_num_dimensions(bias), 1);
  return kTfLiteOk;
}

// One quantised output value from its accumulator.
template <typename Acc>
inline int32_t conv_requantize(const ConvData* d, Acc acc, const void* bias, TensorType bias_type,
                               int32_t oc) {
  const QuantizedMultiplier& m = d->multipliers[oc];
  int32_t v;
  if constexpr (std::is_same_v<Acc, int64_t>) {
    // Keeping the low 32 bits of the 64-bit sum gives the same result as accumulating in wrapping
    // int32 from the start, because both work modulo 2^32. A sum of 2^32 + 5 becomes 5 before the
    // bias is added. The casts go through unsigned types to select exactly those bits.
    if (bias_type == kTfLiteInt32) {
      const int32_t total = wrapping_add(static_cast<int32_t>(static_cast<uint32_t>(
                                             static_cast<uint64_t>(acc))),
                                         static_cast<const int32_t*>(bias)[oc]);
      v = multiply_by_quantized_multiplier(total, m.multiplier, m.shift);
    } else {
      // Prepare admits only int32 or int64 biases in this mode, so a bias that reaches this point
      // has 64-bit elements.
      if (bias != nullptr) {
        const int64_t b = static_cast<const int64_t*>(bias)[oc];
        // On overflow the sum saturates instead of wrapping. Overflow needs both operands to have
        // the same sign, so the sign of the bias alone tells which limit was passed.
        if (__builtin_add_overflow(acc, b, &acc)) acc = b > 0 ? INT64_MAX : INT64_MIN;
      }
      v = multiply_by_quantized_multiplier(acc, m.multiplier, m.shift);
    }
  } else {
    if (bias != nullptr) acc = wrapping_add(acc, static_cast<const int32_t*>(bias)[oc]);
    v = multiply_by_quantized_multiplier(acc, m.multiplier, m.shift);
  }
  // Widened because v may lie near an int32 limit, where adding the zero point would overflow.
  // After the clamp the value fits int32 again.
  const int64_t shifted = int64_t{v} + d->output_offset;
  return static_cast<int32_t>(shifted < d->activation_min
                                  ? d->activation_min
                                  : (shifted > d->activation_max ? d->activation_max : shifted));
}

// acc += (w + filter_offset)(x + input_offset) for one tap, in the
// accumulator's wrapping arithmetic.
template <typename Acc>
inline Acc tap(Acc acc, int32_t x, int32_t w) {
  // One operand is widened before multiplying. An int16 input times an int8 weight is at most 2^22
  // in magnitude, so about 2^41 such taps fit before the 64-bit sum could overflow.
  if constexpr (std::is_same_v<Acc, int64_t>) {
    return acc + int64_t{x} * w;
  } else {
    // Wrapping helpers keep overflow defined. With uint8 zero points inside 0..255 a tap reaches
    // at most 255 * 255 = 65025, so some 33,000 extreme taps of one sign already fill an int32.
    return wrapping_add(acc, wrapping_mul(x, w));
  }
}

// Reads the output's dimensions, so it can run only after resize_output has set them; here that
// means at invoke.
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
  // The padding mode is not passed; the amount follows from the output size. Input 4, filter 3 and
  // stride 2 under SAME give 2 outputs spanning 2 + 3 = 5 pixels, one more than the image has.
  // That odd pixel falls at the end, so the padding before the image is 0.
  g.pad_h = window_padding(g.in_h, g.filter_h, stride_h, dilation_h, g.out_h);
  g.pad_w = window_padding(g.in_w, g.filter_w, stride_w, dilation_w, g.out_w);
  return g;
}

// Shared last step of both prepare functions. `depth_per_output` is the number of input channels
// read per tap: the filter depth for CONV_2D and 1 for depthwise.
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
  // Zero is accepted: the output is then empty and invoke returns at once. A negative size is
  // refused.
  KERNEL_ENSURE(context, out_h >= 0 && out_w >= 0);
  const int64_t outputs = int64_t{tensor_dim(input, 0)} * out_h * out_w * out_c;
  // The arguments are the factors of the loop cost. 800 output values with a 3x3 filter of depth 4
  // mean up to 800 * 9 * 4 = 28,800 multiplications.
  KERNEL_ENSURE(context, window_work_ok(outputs, tensor_dim(filter, 1), tensor_dim(input, 1),
                                        tensor_dim(filter, 2), tensor_dim(input, 2),
                                        depth_per_output));
  const int32_t dims[4] = {tensor_dim(input, 0), out_h, out_w, out_c};
  return context_resize_tensor_dims(context, output, 4, dims);
}

// The filter is laid out as [output channels, height, width, channels per group]. The order of the
// checks matters: each divisor is proved nonzero before the modulo or division that uses it.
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
  // With 8 input channels and filter depth 4 there are 2 groups; 6 output channels then split into
  // 3 per group.
  const int32_t groups = in_c / filter_c;
  // An input with 0 channels passes the modulo test above but yields 0 groups, which would make
  // the next modulo divide by zero.
  KERNEL_ENSURE(context, groups >= 1);
  KERNEL_ENSURE_EQ(context, out_c % groups, 0);
  const Tensor* bias = node_input(context, node, 2);
  // The loops read bias[oc] for each output channel, so its length must equal the channel count.
  if (bias != nullptr) KERNEL_ENSURE_EQ(context, tensor_dim(bias, 0), out_c);
  if (input->type != kTfLiteFloat32) {
    KERNEL_ENSURE_OK(context, conv_quantized_prepare(context, node, p->activation, 0, out_c));
  }
  return resize_output(context, node, p->padding, p->stride_width, p->stride_height,
                       p->dilation_width_factor, p->dilation_height_factor, out_c, filter_c);
}

// `In` is the element type of both input and output; `Acc` decides the overflow behaviour in tap
// and the rescaling path in conv_requantize.
template <typename In, typename Filter, typename Acc>
void conv_quantized_run(const ConvParams* p, const ConvData* d, const Tensor* input,
                        const Tensor* filter, const Tensor* bias, Tensor* output) {
  const ConvGeometry g = geometry(input, filter, output, p->stride_width, p->stride_height,
                                  p->dilation_width_factor, p->dilation_height_factor);
  const int32_t filter_c = tensor_dim(filter, 3);
  const int32_t groups = g.in_c / filter_c;
  const int32_t per_group = g.out_c / groups;
  const In* x = tensor_data<In>(input);
  const Filter* w = tensor_data<Filter>(filter);
  // Passed on untyped because an int16 model may carry int32 or int64 biases; conv_requantize
  // casts it by bias_type.
  const void* b = bias != nullptr ? bias->data : nullptr;
  const TensorType bias_type = bias != nullptr ? bias->type : kTfLiteNoType;
  In* y = tensor_data<In>(output);
  const int32_t in_off = d->input_offset;
  const int32_t w_off = d->filter_offset;
  for (int32_t n = 0; n < g.batches; ++n) {
    for (int32_t oy = 0; oy < g.out_h; ++oy) {
      for (int32_t ox = 0; ox < g.out_w; ++ox) {
        for (int32_t oc = 0; oc < g.out_c; ++oc) {
          // Output channels are assigned to groups in consecutive runs. With 3 per group, channels
          // 0..2 read group 0 and 3..5 read group 1.
          const int32_t group = oc / per_group;
          Acc acc = 0;
          for (int32_t ky = 0; ky < g.filter_h; ++ky) {
            // Maps a filter row to an image row. With stride 2, dilation 2 and padding 1, output
            // row 1 and filter row 2 give 2 - 1 + 4 = 5; output row 0 and filter row 0 give -1,
            // which is skipped.
            const int64_t iy = int64_t{oy} * g.stride_h - g.pad_h + int64_t{ky} * g.dilation_h;
            if (iy < 0 || iy >= g.in_h) continue;
            for (int32_t kx = 0; kx < g.filter_w; ++kx) {
              const int64_t ix = int64_t{ox} * g.stride_w - g.pad_w + int64_t{kx} * g.dilation_w;
              if (ix < 0 || ix >= g.in_w) continue;
              // Start of this group's channels at one pixel. In a 4x4x8 image, pixel (1, 2) begins
              // at (1 * 4 + 2) * 8 = 48, and group 1 of depth 4 starts at 52.
              const In* xp = x + ((int64_t{n} * g.in_h + iy) * g.in_w + ix) * g.in_c +
                             int64_t{group} * filter_c;
              const Filter* wp = w + ((int64_t{oc} * g.filter_h + ky) * g.filter_w + kx) * filter_c;
              for (int32_t ic = 0; ic < filter_c; ++ic) {
                // Both values are widened to int32 before the offsets are added, so the sums
                // cannot wrap in the narrow element type.
                acc = tap<Acc>(acc, int32_t{xp[ic]} + in_off, int32_t{wp[ic]} + w_off);
              }
            }
          }
          // The cast to the narrower type relies on the clamp in conv_requantize, whose bounds
          // were derived for the output type.
          y[((int64_t{n} * g.out_h + oy) * g.out_w + ox) * g.out_c + oc] =
              static_cast<In>(conv_requantize<Acc>(d, acc, b, bias_type, oc));
        }
      }
    }
  }
}

Status conv_invoke(Context* context, Node* node) {
  const auto* p = static_cast<const ConvParams*>(node->builtin_data);
  const auto* d = static_cast<const ConvData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  // This return also protects the divisions below: a nonempty output has at least one channel, so
  // per_group cannot be 0.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  switch (d->mode) {
    case kConvInt8:
      conv_quantized_run<int8_t, int8_t, int32_t>(p, d, input, filter, bias, output);
      return kTfLiteOk;
    case kConvUInt8:
      conv_quantized_run<uint8_t, uint8_t, int32_t>(p, d, input, filter, bias, output);
      return kTfLiteOk;
    case kConvInt16:
      conv_quantized_run<int16_t, int8_t, int64_t>(p, d, input, filter, bias, output);
      return kTfLiteOk;
    // Leaves the switch for the float loops below, which use neither multipliers nor offsets.
    default:
      break;
  }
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
          // Float addition is not associative, so changing the order of the tap loops can change
          // the last bits of the result.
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

// The filter is laid out as [1, height, width, output channels], so the channel count comes from
// dimension 3 and per-channel scales must run along that dimension too.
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
  // Needed before the modulo below, and again in invoke, where the channel multiplier is a
  // division by this count.
  KERNEL_ENSURE(context, in_c >= 1);
  KERNEL_ENSURE_EQ(context, out_c % in_c, 0);
  if (bias != nullptr) KERNEL_ENSURE_EQ(context, tensor_dim(bias, 0), out_c);
  if (input->type != kTfLiteFloat32) {
    KERNEL_ENSURE_OK(context, conv_quantized_prepare(context, node, p->activation, 3, out_c));
  }
  // The depth of 1 reflects that a depthwise output value reads a single input channel per tap.
  return resize_output(context, node, p->padding, p->stride_width, p->stride_height,
                       p->dilation_width_factor, p->dilation_height_factor, out_c, 1);
}

// Differs from conv_quantized_run in its channel loops: each input channel feeds `multiplier`
// outputs of its own, and no sum runs across channels.
template <typename In, typename Filter, typename Acc>
void depthwise_quantized_run(const DepthwiseConvParams* p, const ConvData* d, const Tensor* input,
                             const Tensor* filter, const Tensor* bias, Tensor* output) {
  const ConvGeometry g = geometry(input, filter, output, p->stride_width, p->stride_height,
                                  p->dilation_width_factor, p->dilation_height_factor);
  const int32_t multiplier = g.out_c / g.in_c;
  const In* x = tensor_data<In>(input);
  const Filter* w = tensor_data<Filter>(filter);
  const void* b = bias != nullptr ? bias->data : nullptr;
  const TensorType bias_type = bias != nullptr ? bias->type : kTfLiteNoType;
  In* y = tensor_data<In>(output);
  const int32_t in_off = d->input_offset;
  const int32_t w_off = d->filter_offset;
  for (int32_t n = 0; n < g.batches; ++n) {
    for (int32_t oy = 0; oy < g.out_h; ++oy) {
      for (int32_t ox = 0; ox < g.out_w; ++ox) {
        for (int32_t ic = 0; ic < g.in_c; ++ic) {
          for (int32_t m = 0; m < multiplier; ++m) {
            // Outputs of one input channel are adjacent. With 3 inputs and multiplier 2, input
            // channel 2 produces outputs 4 and 5.
            const int32_t oc = ic * multiplier + m;
            Acc acc = 0;
            for (int32_t ky = 0; ky < g.filter_h; ++ky) {
              const int64_t iy = int64_t{oy} * g.stride_h - g.pad_h + int64_t{ky} * g.dilation_h;
              if (iy < 0 || iy >= g.in_h) continue;
              for (int32_t kx = 0; kx < g.filter_w; ++kx) {
                const int64_t ix =
                    int64_t{ox} * g.stride_w - g.pad_w + int64_t{kx} * g.dilation_w;
                if (ix < 0 || ix >= g.in_w) continue;
                // Input and filter both keep channels innermost, but the filter is indexed by the
                // output channel. With 6 output channels and filter width 3, tap (1, 0) for
                // channel 5 is weight (1 * 3 + 0) * 6 + 5 = 23.
                acc = tap<Acc>(acc,
                               int32_t{x[((int64_t{n} * g.in_h + iy) * g.in_w + ix) * g.in_c + ic]} +
                                   in_off,
                               int32_t{w[(int64_t{ky} * g.filter_w + kx) * g.out_c + oc]} + w_off);
              }
            }
            y[((int64_t{n} * g.out_h + oy) * g.out_w + ox) * g.out_c + oc] =
                static_cast<In>(conv_requantize<Acc>(d, acc, b, bias_type, oc));
          }
        }
      }
    }
  }
}

Status depthwise_invoke(Context* context, Node* node) {
  const auto* p = static_cast<const DepthwiseConvParams*>(node->builtin_data);
  const auto* d = static_cast<const ConvData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* filter = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  // No loop or geometry work is done for an empty output.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  switch (d->mode) {
    case kConvInt8:
      depthwise_quantized_run<int8_t, int8_t, int32_t>(p, d, input, filter, bias, output);
      return kTfLiteOk;
    case kConvUInt8:
      depthwise_quantized_run<uint8_t, uint8_t, int32_t>(p, d, input, filter, bias, output);
      return kTfLiteOk;
    case kConvInt16:
      depthwise_quantized_run<int16_t, int8_t, int64_t>(p, d, input, filter, bias, output);
      return kTfLiteOk;
    default:
      break;
  }
  const ConvGeometry g = geometry(input, filter, output, p->stride_width, p->stride_height,
                                  p->dilation_width_factor, p->dilation_height_factor);
  // Exact, because prepare required the output channels to be a multiple of the input channels.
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
            // The bias belongs to the unclamped sum; adding it after activation_clamp could push
            // the result outside the activation's range.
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
  static const Registration r = {conv_init, nullptr, conv_prepare, conv_invoke, "CONV_2D"};
  return &r;
}

const Registration* register_depthwise_conv_2d() {
  // Shares conv_init with CONV_2D because both store the same ConvData; the prepare and invoke
  // functions must stay paired, since they assume different filter layouts.
  static const Registration r = {conv_init, nullptr, depthwise_prepare, depthwise_invoke,
                                 "DEPTHWISE_CONV_2D"};
  return &r;
}

}  // namespace sonmira::tflite
