// QUANTIZE and DEQUANTIZE.
//
// QUANTIZE from float32 to int8, uint8 or int16 with the output's scale and
// zero point: q = round(x / scale) + zero_point (float division, half away
// from zero), clamped to the type. From an integer tensor it requantises:
// q_out = z_out + (q_in - z_in) * s_in / s_out through a quantised
// multiplier derived at prepare (two roundings, see fixed_point.h), clamped
// to the output type. The integer pairs are int8/uint8 -> int8/uint8,
// int16 -> int8/int16/int32 and int32 -> int8/int16; int16 -> int16 needs
// zero points 0. Per-channel output scales are refused.
//
// DEQUANTIZE from int8, uint8 or int16 (one scale) to float32:
// x = scale * (q - zero_point).
#include <cmath>
#include <limits>

#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"

namespace sonmira::tflite {
namespace {

// Converts tensors between float and integer codes, and between integer codes of different scales.
// Both kernels settle types and shapes in prepare through a shared operand check, then pick a
// templated loop by tensor type in invoke. Quantising has two paths: float input is divided by the
// output scale directly, while integer input uses the multiplier and output range that prepare
// stored in QuantizeData. Dequantising keeps no per-node data and reads scale and zero point from
// its input tensor.
struct QuantizeData {
  QuantizedMultiplier requantize;  // s_in / s_out for integer inputs
  int32_t output_min;              // type range of the output
  int32_t output_max;
};

// Fetches and checks the operands for both prepare functions. The output pointers are set before
// the null test, so callers may use them only after an OK status.
Status unary_prepare(Context* context, Node* node, const Tensor** input, Tensor** output) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 1);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  *input = node_input(context, node, 0);
  *output = node_output(context, node, 0);
  KERNEL_ENSURE(context, *input != nullptr && *output != nullptr);
  return kTfLiteOk;
}

// The comparison with zero also refuses NaN; isfinite is needed only for positive infinity.
bool scale_ok(float scale) { return scale > 0.0f && std::isfinite(scale); }

// The integer pairs the requantising path takes.
bool requantize_supported(TensorType in, TensorType out) {
  // Must stay in step with the switches in quantize_invoke and requantize_to, whose default arms
  // take for granted that a pair was accepted here.
  switch (in) {
    case kTfLiteInt8:
    case kTfLiteUInt8: return out == kTfLiteInt8 || out == kTfLiteUInt8;
    case kTfLiteInt16: return out == kTfLiteInt8 || out == kTfLiteInt16 || out == kTfLiteInt32;
    case kTfLiteInt32: return out == kTfLiteInt8 || out == kTfLiteInt16;
    default: return false;
  }
}

// Only reserves the block; quantize_prepare refuses a null user_data and then fills it in.
void* quantize_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  return context_allocate_persistent(context, sizeof(QuantizeData));
}

Status quantize_prepare(Context* context, Node* node) {
  auto* data = static_cast<QuantizeData*>(node->user_data);
  KERNEL_ENSURE(context, data != nullptr);
  const Tensor* input = nullptr;
  Tensor* output = nullptr;
  KERNEL_ENSURE_OK(context, unary_prepare(context, node, &input, &output));
  const bool from_float = input->type == kTfLiteFloat32;
  // Float input needs a quantised output type, while integer input must form one of the listed
  // pairs. An int32 output is therefore reachable from int16 only.
  if (from_float ? !tensor_type_is_quantized(output->type)
                 : !requantize_supported(input->type, output->type)) {
    return report_unsupported_types(context, node);
  }
  // The loops apply a single scale to the whole tensor, so more than one output scale cannot be
  // represented.
  if (output->quantization.count > 1) {
    return report_unsupported_types(context, node, "per-channel output scales");
  }
  const float scale = output->params.scale;
  KERNEL_ENSURE(context, scale > 0.0f && std::isfinite(scale));
  // The result needs no check: each output type that passed the tests above has a range. These
  // limits are read on the integer path; quantize_run takes its own from T.
  quantized_type_range(output->type, &data->output_min, &data->output_max);
  if (!from_float) {
    if (!scale_ok(input->params.scale)) {
      return report_unsupported_quantization(context, node, "input scale %g is not positive",
                                             static_cast<double>(input->params.scale));
    }
    // Both zero points must be 0 for this pair alone; int16 to int8 or int32 may carry offsets.
    if (input->type == kTfLiteInt16 && output->type == kTfLiteInt16 &&
        (input->params.zero_point != 0 || output->params.zero_point != 0)) {
      return report_unsupported_quantization(context, node,
                                             "int16 to int16 needs zero points 0, not %d and %d",
                                             input->params.zero_point, output->params.zero_point);
    }
    // Divided in double so that the multiplier is rounded from a more exact ratio than a float
    // division would give. Input scale 0.5 and output scale 0.25 give 2, stored as 2^30 with shift
    // 2.
    const double ratio =
        static_cast<double>(input->params.scale) / static_cast<double>(output->params.scale);
    KERNEL_ENSURE(context, quantize_multiplier(ratio, &data->requantize));
  }
  return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
}

// With scale 0.5 and zero point 10, x = 1.26 divides to 2.52, rounds to 3 and is stored as 13. The
// zero point is added after rounding, so it does not affect how ties are broken.
template <typename T>
void quantize_run(const float* in, int64_t n, float scale, int32_t zero_point, T* out) {
  const float lo = static_cast<float>(std::numeric_limits<T>::min());
  const float hi = static_cast<float>(std::numeric_limits<T>::max());
  for (int64_t i = 0; i < n; ++i) {
    // The clamp has to come before the cast, as converting an out-of-range float to an integer is
    // undefined. fmin returns its other argument for NaN, so NaN ends up as hi, for example 127
    // for int8.
    const float q = std::round(in[i] / scale) + static_cast<float>(zero_point);
    // fmin/fmax keep infinities and NaN inside the type's range.
    out[i] = static_cast<T>(std::fmax(lo, std::fmin(hi, q)));
  }
}

// Removes the input offset, scales, then adds the output offset. With ratio 2, input zero point 10
// and output zero point -5, code 14 becomes 4, then 8, then 3.
template <typename In, typename Out>
void requantize_run(const In* in, int64_t n, int32_t input_zero_point, QuantizedMultiplier m,
                    int32_t output_zero_point, int32_t lo, int32_t hi, Out* out) {
  for (int64_t i = 0; i < n; ++i) {
    const int32_t centred = wrapping_sub(static_cast<int32_t>(in[i]), input_zero_point);
    // The sum is 64-bit because a scaled value near the int32 limits plus the zero point may leave
    // int32; the clamp then brings it into the output range.
    const int64_t v =
        int64_t{multiply_by_quantized_multiplier(centred, m.multiplier, m.shift)} + output_zero_point;
    out[i] = clamp_to<Out>(v, lo, hi);
  }
}

// Second half of the type dispatch: In is fixed by quantize_invoke and the output type is chosen
// here. This instantiates some pairs that prepare refuses, and they are never reached.
template <typename In>
void requantize_to(const Tensor* input, const QuantizeData* data, Tensor* output) {
  const In* in = tensor_data<In>(input);
  const int64_t n = tensor_num_elements(input);
  const int32_t zi = input->params.zero_point;
  const int32_t zo = output->params.zero_point;
  const int32_t lo = data->output_min;
  const int32_t hi = data->output_max;
  switch (output->type) {
    case kTfLiteInt8:
      requantize_run(in, n, zi, data->requantize, zo, lo, hi, tensor_data<int8_t>(output));
      break;
    case kTfLiteUInt8:
      requantize_run(in, n, zi, data->requantize, zo, lo, hi, tensor_data<uint8_t>(output));
      break;
    case kTfLiteInt16:
      requantize_run(in, n, zi, data->requantize, zo, lo, hi, tensor_data<int16_t>(output));
      break;
    // int32 is the one output type left after the cases above.
    default:
      requantize_run(in, n, zi, data->requantize, zo, lo, hi, tensor_data<int32_t>(output));
      break;
  }
}

Status quantize_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const QuantizeData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  // Integer inputs return from inside the switch; only float32 falls through to the quantising
  // code below.
  switch (input->type) {
    case kTfLiteInt8: requantize_to<int8_t>(input, data, output); return kTfLiteOk;
    case kTfLiteUInt8: requantize_to<uint8_t>(input, data, output); return kTfLiteOk;
    case kTfLiteInt16: requantize_to<int16_t>(input, data, output); return kTfLiteOk;
    case kTfLiteInt32: requantize_to<int32_t>(input, data, output); return kTfLiteOk;
    default: break;
  }
  const float* in = tensor_data<float>(input);
  const int64_t n = tensor_num_elements(input);
  const float scale = output->params.scale;
  const int32_t zp = output->params.zero_point;
  switch (output->type) {
    case kTfLiteInt8: quantize_run(in, n, scale, zp, tensor_data<int8_t>(output)); break;
    case kTfLiteUInt8: quantize_run(in, n, scale, zp, tensor_data<uint8_t>(output)); break;
    // Treats any other type prepare accepted as int16, so widening the accepted types needs a new
    // case here.
    default: quantize_run(in, n, scale, zp, tensor_data<int16_t>(output)); break;
  }
  return kTfLiteOk;
}

Status dequantize_prepare(Context* context, Node* node) {
  const Tensor* input = nullptr;
  Tensor* output = nullptr;
  KERNEL_ENSURE_OK(context, unary_prepare(context, node, &input, &output));
  if (!tensor_type_is_quantized(input->type) || output->type != kTfLiteFloat32) {
    return report_unsupported_types(context, node);
  }
  // A single scale and zero point are read at invoke, so per-channel input is turned away.
  if (input->quantization.count > 1) {
    return report_unsupported_types(context, node, "per-channel input scales");
  }
  return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
}

template <typename T>
void dequantize_run(const T* in, int64_t n, float scale, int32_t zero_point, float* out) {
  for (int64_t i = 0; i < n; ++i) {
    // The offset is removed as an integer and only the difference is converted, so a large zero
    // point does not cost precision before the subtraction. Code 13 with scale 0.5 and zero point
    // 10 gives 1.5.
    out[i] = scale * static_cast<float>(static_cast<int64_t>(in[i]) - zero_point);
  }
}

Status dequantize_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  float* out = tensor_data<float>(output);
  const int64_t n = tensor_num_elements(input);
  const float scale = input->params.scale;
  // The difference is taken in 64 bits: zero points are only bounded by int32.
  const int32_t zp = input->params.zero_point;
  switch (input->type) {
    case kTfLiteInt8: dequantize_run(tensor_data<int8_t>(input), n, scale, zp, out); break;
    case kTfLiteUInt8: dequantize_run(tensor_data<uint8_t>(input), n, scale, zp, out); break;
    // Stands for int16, the type left once prepare has refused unquantised input.
    default: dequantize_run(tensor_data<int16_t>(input), n, scale, zp, out); break;
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_quantize() {
  static const Registration r = {quantize_init, nullptr, quantize_prepare, quantize_invoke,
                                 "QUANTIZE"};
  return &r;
}

// Has no init step, since dequantize_invoke reads everything it needs from the tensors.
const Registration* register_dequantize() {
  static const Registration r = {nullptr, nullptr, dequantize_prepare, dequantize_invoke,
                                 "DEQUANTIZE"};
  return &r;
}

}  // namespace sonmira::tflite
