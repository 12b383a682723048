// RELU, TANH, LOGISTIC and SOFTMAX.
//
// float32: the vector activations; softmax runs along the last axis and
// subtracts the row maximum before exponentiating, so large inputs do not
// overflow, and beta scales the differences.
//
// Quantised (input and output of one type):
// - RELU: y = clamp(z_out + (x - z_in) * s_in / s_out) to [max(z_out, min), max].
// - LOGISTIC, TANH on 8 bits: a 256-entry table built at prepare by
//   evaluating the function in float on every input code (the output scale
//   of LOGISTIC must be 1/256).
// - LOGISTIC, TANH on int16 (zero points 0, output scale 2^-15): an input
//   scale of 2^-12 (TANH also 2^-11, doubled with saturation) reads the
//   input as Q3.12 and evaluates the fixed-point function; any other scale
//   rescales the input by an integer multiplier into the index of a
//   256-entry sigmoid table and interpolates linearly between entries (tanh
//   through tanh(x) = 2 sigmoid(2x) - 1, folded into the table arithmetic).
// - SOFTMAX from int8 (to int8 with scale 1/256 and zero point -128, or to
//   int16 with 1/65536 and -32768) or uint8 (to uint8, 1/256, 0): exp of
//   beta * s_in * (x - max) comes from a 256-entry float table indexed by
//   x - max, the row's sum is taken in float in element order, and each
//   output is round(exp / (sum * s_out)) + z_out (uint8: truncation of the
//   value plus 0.5), clamped.
#include <cmath>
#include <limits>
#include <type_traits>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {

// RELU, TANH and LOGISTIC share one prepare and one invoke template that take the kind as a
// compile-time argument, so each registration carries its own copy with the branches already
// resolved. SOFTMAX has a separate prepare and invoke.
enum ActivationKind { kRelu, kTanh, kLogistic, kSoftmax };

// How a 16-bit LOGISTIC or TANH evaluates.
enum Int16Method : int32_t { kFixedPointQ3_12 = 0, kFixedPointDoubled = 1, kTableInterpolation = 2 };

// Per-node state, allocated by activation_init, filled at prepare and only read at invoke. One
// struct serves all four operators, and prepare writes just the fields its path needs, so a field
// of another group must not be read. Float32 nodes write none of them.
struct ActivationData {
  // RELU.
  QuantizedMultiplier multiplier;
  // RELU's clamp in output codes: the lower bound is the code of real zero, raised to the type's
  // minimum if the zero point lies below it.
  int32_t output_min;
  int32_t output_max;
  // 8-bit LOGISTIC and TANH.
  uint8_t table[256];
  // 16-bit LOGISTIC and TANH.
  int32_t int16_method;     // Int16Method
  int32_t input_multiplier; // table interpolation: input scale x 3 x 2^12 x 2^shift
  // How often input_multiplier was doubled. The interpolation functions undo the doublings with a
  // rounding right shift by this amount.
  int32_t input_left_shift;
  // SOFTMAX.
  float exp_table[256];     // exp_table[255 - d] = exp(-beta s_in d)
};

// The memory belongs to the context, so the registrations carry no free hook. Its contents mean
// nothing until prepare has run.
void* activation_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  return context_allocate_persistent(context, sizeof(ActivationData));
}

// Fetches the single input and output for the prepare functions and writes both pointers, which
// the caller may use only if the status is ok.
Status unary_prepare(Context* context, Node* node, const Tensor** input, Tensor** output) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 1);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  *input = node_input(context, node, 0);
  *output = node_output(context, node, 0);
  KERNEL_ENSURE(context, *input != nullptr && *output != nullptr);
  // The prepare functions cast user_data and write through it without another test, so a failed
  // allocation has to stop here.
  KERNEL_ENSURE(context, node->user_data != nullptr);
  return kTfLiteOk;
}

// NaN fails the comparison and infinity fails isfinite, so zero, negative, infinite and NaN scales
// all return false.
bool positive_scale(float scale) { return scale > 0.0f && std::isfinite(scale); }

// Must run before any ratio, logarithm or table is formed from the scales, since they are used as
// divisors and multipliers without further tests.
Status check_scales(Context* context, const Node* node, const Tensor* input, const Tensor* output) {
  if (!positive_scale(input->params.scale) || !positive_scale(output->params.scale)) {
    return report_unsupported_quantization(context, node,
                                           "input scale %g and output scale %g must be positive",
                                           static_cast<double>(input->params.scale),
                                           static_cast<double>(output->params.scale));
  }
  return kTfLiteOk;
}

// The int16 kernels apply no offsets: RELU is called with zero points 0 and the curve functions
// take the raw code. A nonzero zero point would therefore be ignored rather than honoured, so it
// is refused.
Status check_int16_zero_points(Context* context, const Node* node, const Tensor* input,
                               const Tensor* output) {
  if (input->params.zero_point != 0 || output->params.zero_point != 0) {
    return report_unsupported_quantization(
        context, node, "int16 input and output need zero point 0, not %d and %d",
        input->params.zero_point, output->params.zero_point);
  }
  return kTfLiteOk;
}

// Example on int8 with s_in 0.5, z_in 0, s_out 0.25 and z_out -10: the ratio is 2. Input 20 gives
// 40 - 10 = 30, while input -6 gives -12 - 10 = -22, which the clamp lifts to -10, the code of
// real zero.
Status relu_prepare_quantized(Context* context, Node* node, const Tensor* input,
                              const Tensor* output, ActivationData* data) {
  if (input->type == kTfLiteInt16) {
    KERNEL_ENSURE_OK(context, check_int16_zero_points(context, node, input, output));
  }
  // The ratio is a float division, widened.
  const float ratio = input->params.scale / output->params.scale;
  // Two finite scales do not bound their ratio: 1e30 over 1e-30 overflows float to infinity. That
  // is why the conversion's result is tested here as well.
  KERNEL_ENSURE(context, quantize_multiplier(ratio, &data->multiplier));
  int32_t type_min = 0;
  quantized_type_range(output->type, &type_min, &data->output_max);
  // Clamping at z_out is what performs the rectification, because every code below it stands for a
  // negative value.
  data->output_min = output->params.zero_point > type_min ? output->params.zero_point : type_min;
  return kTfLiteOk;
}

// The multiplier of the table-interpolation kernels: s_in x 3 x 2^12
// doubled until it exceeds 16383.5 (at most 31 times), truncated.
void int16_table_multiplier(float input_scale, ActivationData* data) {
  // Example for a scale of 2^-13: the product is 1.5, and 14 doublings bring it to 24576. Input
  // 8192 (real 1.0) then becomes 8192 x 24576 / 2^14 = 12288, which is index 24 with 9 fractional
  // bits, or index 48 with the 8 that tanh uses.
  double multiplier = static_cast<double>(input_scale) * 4096.0 * 3.0;
  int32_t shift = 0;
  // Doubling keeps precision that the truncation below would lose. A scale above about 1.33
  // already starts past the threshold, so it gets no doubling and a shift of 0.
  while (multiplier <= 16383.5 && shift <= 30) {
    ++shift;
    multiplier *= 2.0;
  }
  // Converting a double beyond the int32 range is undefined, so a very large scale is capped
  // before the cast.
  data->input_multiplier = multiplier < 2147483647.0 ? static_cast<int32_t>(multiplier) : 2147483647;
  data->input_left_shift = shift;
  if (data->input_multiplier == 0) {
    data->input_multiplier = static_cast<int32_t>(3 << (shift < 29 ? shift : 29));
    data->input_left_shift = 0;
  }
}

// Chooses the evaluation method once per node, so that invoke need not look at scales again. The
// zero points and the output scale are checked first because they apply to all three methods.
Status int16_curve_prepare(Context* context, Node* node, ActivationKind kind, const Tensor* input,
                           const Tensor* output, ActivationData* data) {
  KERNEL_ENSURE_OK(context, check_int16_zero_points(context, node, input, output));
  int32_t output_log2 = 0;
  // The kernels produce Q0.15 results and have no final rescaling step, so no other output scale
  // can be served.
  if (!checked_log2(output->params.scale, &output_log2) || output_log2 != -15) {
    return report_unsupported_quantization(context, node, "int16 output scale %g is not 2^-15",
                                           static_cast<double>(output->params.scale));
  }
  int32_t input_log2 = 0;
  const bool power_of_two = checked_log2(input->params.scale, &input_log2);
  // Distance of the input scale from 2^-12: a scale of 2^-12 gives 0 and 2^-11 gives 1. The value
  // is used only together with power_of_two, so it does not matter for other scales.
  const int32_t shift = 12 + input_log2;
  if (power_of_two && shift == 0) {
    data->int16_method = kFixedPointQ3_12;
  } else if (power_of_two && shift == 1 && kind == kTanh) {
    // Doubling the code turns a 2^-11 input into Q3.12, saturating near +-8. There tanh is already
    // within one output step of +-1, whereas sigmoid(8) is still about 11 steps of 2^-15 short of
    // 1, so LOGISTIC takes the table at this scale.
    data->int16_method = kFixedPointDoubled;
  } else {
    // This is the only method that reads input_multiplier and input_left_shift, so the other two
    // leave them unset.
    data->int16_method = kTableInterpolation;
    int16_table_multiplier(input->params.scale, data);
  }
  return kTfLiteOk;
}

// Validates types and quantisation, fills the data for the chosen path and only then gives the
// output the input's shape. The multipliers and tables are derived from the scales and zero points
// seen here, so a change to either needs another prepare before the next invoke.
template <ActivationKind kKind>
Status activation_prepare(Context* context, Node* node) {
  const Tensor* input = nullptr;
  Tensor* output = nullptr;
  KERNEL_ENSURE_OK(context, unary_prepare(context, node, &input, &output));
  auto* data = static_cast<ActivationData*>(node->user_data);
  const TensorType type = input->type;
  if (type == kTfLiteFloat32) {
    if (output->type != kTfLiteFloat32) return report_unsupported_types(context, node);
  } else if (tensor_type_is_quantized(type) && output->type == type) {
    KERNEL_ENSURE_OK(context, check_scales(context, node, input, output));
    if constexpr (kKind == kRelu) {
      KERNEL_ENSURE_OK(context, relu_prepare_quantized(context, node, input, output, data));
    } else if (type == kTfLiteInt16) {
      KERNEL_ENSURE_OK(context, int16_curve_prepare(context, node, kKind, input, output, data));
    } else {
      // Exact comparison works because 1/256 is a power of two and so has an exact float
      // representation.
      if (kKind == kLogistic && output->params.scale != 1.0f / 256) {
        return report_unsupported_quantization(context, node, "output scale %g is not 1/256",
                                               static_cast<double>(output->params.scale));
      }
      const LutFunction function = kKind == kLogistic ? LutFunction::kLogistic : LutFunction::kTanh;
      if (type == kTfLiteInt8) {
        lut_populate_int8(function, input->params.scale, input->params.zero_point,
                          output->params.scale, output->params.zero_point,
                          reinterpret_cast<int8_t*>(data->table));
      } else {
        lut_populate_uint8(function, input->params.scale, input->params.zero_point,
                           output->params.scale, output->params.zero_point, data->table);
      }
    }
  } else {
    return report_unsupported_types(context, node);
  }
  return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
}

// Shared by the three quantised types. The sum is formed in 64 bits because adding the zero point
// to a 32-bit product could overflow, and the value is narrowed to T only through the clamp.
template <typename T>
void relu_run(const T* in, int64_t n, int32_t input_zero_point, int32_t output_zero_point,
              const ActivationData* data, T* out) {
  const QuantizedMultiplier m = data->multiplier;
  for (int64_t i = 0; i < n; ++i) {
    // Wraps instead of overflowing, so an extreme zero point does not cause undefined behaviour.
    const int32_t centred = wrapping_sub(int32_t{in[i]}, input_zero_point);
    const int64_t v =
        int64_t{output_zero_point} + multiply_by_quantized_multiplier(centred, m.multiplier, m.shift);
    out[i] = clamp_to<T>(v, data->output_min, data->output_max);
  }
}

// The 16-bit table-interpolation kernels. The input is scaled into 9 (tanh:
// 8) fractional bits of a sigmoid table index; the interpolated value is
// mirrored for negative inputs.
int16_t logistic_interpolate(int16_t x, int32_t multiplier, int32_t shift) {
  // Adds half of the final step so that the right shift rounds to nearest. With a shift of 0 there
  // is nothing to round, and the guard avoids a shift by -1.
  const int64_t rounding = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  const int64_t v = (int64_t{x} * multiplier + rounding) >> shift;
  // Only the magnitude is looked up, since sigmoid(-x) = 1 - sigmoid(x) gives the other half. The
  // product is at most about 2^46, so the negation cannot overflow.
  const uint64_t a = static_cast<uint64_t>(v < 0 ? -v : v);
  const uint64_t u = a >> 9;
  uint32_t r;
  // Interpolation reads entry u + 1, so 254 is the last usable index in a 256-entry table. Beyond
  // it the value is held at 32767 in Q0.15.
  if (u >= 255) {
    r = 0x7FFFu << 10;
  } else {
    const uint32_t t0 = kSigmoidTableUint16[u];
    const uint32_t t1 = kSigmoidTableUint16[u + 1];
    // The result has 25 fractional bits: 16 from the entry and 9 from the interpolation weight. An
    // entry of 32768 with weight 0 gives 2^24, and dropping 10 bits at the end leaves 16384, which
    // is 0.5 in Q0.15.
    r = (t0 << 9) + static_cast<uint32_t>(a & 511) * (t1 - t0);
  }
  if (v >= 0) {
    r += 1u << 9;
  } else {
    // 2^25 is 1.0 at this precision, so this forms 1 - r. The rounding term is one less than for
    // positive inputs, which sends ties the other way and makes the two halves exact mirrors
    // adding up to 32768: the saturated 32767 pairs with 1.
    r = (1u << 25) - r + (1u << 9) - 1;
  }
  return static_cast<int16_t>(r >> 10);
}

// Works like logistic_interpolate, but takes 8 fractional bits instead of 9. The same scaled input
// thus lands twice as far into the table, which yields sigmoid(2x).
int16_t tanh_interpolate(int16_t x, int32_t multiplier, int32_t shift) {
  const int64_t rounding = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  const int64_t v = (int64_t{x} * multiplier + rounding) >> shift;
  const int64_t a = v < 0 ? -v : v;
  const int64_t u = a >> 8;
  int32_t r;
  // Once the offset and rounding below are applied, this ends as 32767 for positive and -32767 for
  // negative inputs, so the output stays symmetric and never reaches -32768.
  if (u >= 255) {
    r = 0xFFFF << 8;
  } else {
    const int32_t t0 = kSigmoidTableUint16[u];
    const int32_t t1 = kSigmoidTableUint16[u + 1];
    r = (t0 << 8) + static_cast<int32_t>(a & 255) * (t1 - t0);
  }
  if (v >= 0) {
    // Here 1.0 is 2^24, so subtracting 2^23 forms sigmoid - 0.5. Dropping 8 bits, not the 9 that
    // Q0.15 would need, supplies the factor 2 of 2 sigmoid - 1.
    r = r - (1 << 23) + (1 << 7);
  } else {
    // The negated form with a rounding term smaller by one makes the result for -x exactly the
    // negative of the result for x, ties included.
    r = -r + (1 << 23) + (1 << 7) - 1;
  }
  return static_cast<int16_t>(r >> 8);
}

// Runs the method stored by int16_curve_prepare. The switch sits outside the loops, so the method
// is tested once per call and not per element.
template <ActivationKind kKind>
void int16_curve_run(const int16_t* in, int64_t n, const ActivationData* data, int16_t* out) {
  using F = FixedPoint16;
  switch (data->int16_method) {
    case kFixedPointQ3_12:
      for (int64_t i = 0; i < n; ++i) {
        out[i] = kKind == kLogistic ? F::logistic(in[i], 3) : F::tanh(in[i], 3);
      }
      return;
    case kFixedPointDoubled:
      for (int64_t i = 0; i < n; ++i) {
        // At scale 2^-11 the code 2048 means 1.0 and doubles to 4096, which is 1.0 in Q3.12. A
        // code of 20000 would double to 40000 and is held at 32767.
        out[i] = F::tanh(F::saturating_rounding_multiply_by_pot(in[i], 1), 3);
      }
      return;
    default:
      for (int64_t i = 0; i < n; ++i) {
        out[i] = kKind == kLogistic
                     ? logistic_interpolate(in[i], data->input_multiplier, data->input_left_shift)
                     : tanh_interpolate(in[i], data->input_multiplier, data->input_left_shift);
      }
      return;
  }
}

// Relies on prepare for all checks and tests nothing again. The default branch treats the data as
// int16, so a type newly accepted in prepare needs its own case here.
template <ActivationKind kKind>
Status activation_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const ActivationData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  const int64_t n = tensor_num_elements(input);
  constexpr FusedActivation kFloatActivation =
      kKind == kRelu ? kActivationRelu : (kKind == kTanh ? kActivationTanh : kActivationSigmoid);
  switch (input->type) {
    case kTfLiteFloat32:
      apply_activation_to_vector(tensor_data<float>(input), static_cast<int32_t>(n),
                                 kFloatActivation, tensor_data<float>(output));
      return kTfLiteOk;
    case kTfLiteInt8:
    case kTfLiteUInt8:
      if constexpr (kKind == kRelu) {
        if (input->type == kTfLiteInt8) {
          relu_run(tensor_data<int8_t>(input), n, input->params.zero_point,
                   output->params.zero_point, data, tensor_data<int8_t>(output));
        } else {
          relu_run(tensor_data<uint8_t>(input), n, input->params.zero_point,
                   output->params.zero_point, data, tensor_data<uint8_t>(output));
        }
      } else {
        const uint8_t* in = tensor_data<uint8_t>(input);
        uint8_t* out = tensor_data<uint8_t>(output);
        // Int8 data is read as raw bytes too, so the table is indexed by bit pattern: code -1
        // reads entry 255 and code -128 reads entry 128. The stored result bytes are copied out
        // without conversion.
        for (int64_t i = 0; i < n; ++i) out[i] = data->table[in[i]];
      }
      return kTfLiteOk;
    default:
      if constexpr (kKind == kRelu) {
        relu_run(tensor_data<int16_t>(input), n, 0, 0, data, tensor_data<int16_t>(output));
      } else {
        int16_curve_run<kKind>(tensor_data<int16_t>(input), n, data, tensor_data<int16_t>(output));
      }
      return kTfLiteOk;
  }
}

// Float32 needs only the shape, as invoke computes its exponentials directly. The quantised forms
// get their exponentials tabulated here, so beta and the input scale are fixed for them from this
// point on.
Status softmax_prepare(Context* context, Node* node) {
  const Tensor* input = nullptr;
  Tensor* output = nullptr;
  KERNEL_ENSURE_OK(context, unary_prepare(context, node, &input, &output));
  // The last axis is normalised, so a scalar input has nothing to run over.
  KERNEL_ENSURE(context, tensor_num_dimensions(input) >= 1);
  auto* data = static_cast<ActivationData*>(node->user_data);
  const auto* params = static_cast<const SoftmaxParams*>(node->builtin_data);
  // Without parameters beta is 0, which makes every exponential 1 and the output a uniform 1 /
  // depth. softmax_invoke uses the same default, and the two must agree.
  const float beta = params != nullptr ? params->beta : 0.0f;
  const TensorType in = input->type;
  const TensorType out = output->type;
  if (in == kTfLiteFloat32 && out == kTfLiteFloat32) {
    return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
  }
  const bool int8 = in == kTfLiteInt8 && (out == kTfLiteInt8 || out == kTfLiteInt16);
  const bool uint8 = in == kTfLiteUInt8 && out == kTfLiteUInt8;
  if (!int8 && !uint8) {
    return report_unsupported_types(
        context, node, in == kTfLiteInt16 ? "int16 input is a later version" : nullptr);
  }
  KERNEL_ENSURE_OK(context, check_scales(context, node, input, output));
  // The output must cover [0, 1] with the type's full range.
  const bool wide = out == kTfLiteInt16;
  const float expected_scale = wide ? 1.0f / 65536 : 1.0f / 256;
  const int32_t expected_zero_point = out == kTfLiteInt8 ? -128 : (wide ? -32768 : 0);
  // The zero point must match exactly, but the scale may be off by 0.1 percent, so a rounded value
  // stored in a model still passes. The kernel then divides by the tensor's own scale, not the
  // nominal one.
  if (output->params.zero_point != expected_zero_point ||
      std::fabs(output->params.scale - expected_scale) > 0.001f * expected_scale) {
    return report_unsupported_quantization(
        context, node, "output scale %g and zero point %d must be %g and %d",
        static_cast<double>(output->params.scale), output->params.zero_point,
        static_cast<double>(expected_scale), expected_zero_point);
  }
  const float c = -input->params.scale * beta;
  // Two 8-bit codes differ by at most 255, so 256 entries cover every distance from the row
  // maximum. With an input scale of 0.1 and beta 1, a distance of 10 sits in entry 245 and holds
  // exp(-1), about 0.368; entry 255 holds 1.
  for (int32_t k = 0; k < 256; ++k) data->exp_table[255 - k] = std::exp(c * static_cast<float>(k));
  return context_resize_tensor_dims(context, output, input->dims->size, input->dims->data);
}

// Makes three passes over each row: find the maximum, sum the exponentials, then scale and store.
// The sum needs the maximum and the scaling needs the sum, so the passes cannot be merged.
template <typename In, typename Out>
void softmax_quantized_run(const In* in, int64_t rows, int32_t depth, const float* exp_table,
                           float output_scale, int32_t output_zero_point, Out* out) {
  constexpr bool kTruncate = std::is_same_v<Out, uint8_t>;
  constexpr int32_t kMin = std::numeric_limits<Out>::min();
  constexpr int32_t kMax = std::numeric_limits<Out>::max();
  for (int64_t r = 0; r < rows; ++r) {
    const In* x = in + r * depth;
    Out* y = out + r * depth;
    int32_t max = x[0];
    for (int32_t i = 1; i < depth; ++i) max = x[i] > max ? x[i] : max;
    // Shifts the table so that a code indexes it directly. With a maximum of 20, code 20 reads
    // entry 255 and code 10 reads entry 245; since no code exceeds the maximum, the entry stays
    // within 0 to 255.
    const float* table = exp_table + 255 - max;
    float sum = 0.0f;
    // Float addition is not associative, so summing in another order, for instance in vector
    // lanes, can change the low bits and with them an output code. The maximum itself contributes
    // exp(0) = 1, which keeps the sum away from zero.
    for (int32_t i = 0; i < depth; ++i) sum += table[x[i]];
    // Including the output scale expresses each probability in output steps. Two equal int8 inputs
    // give a sum of 2 and an inverse of 128, so each becomes 128 - 128 = 0, the code for 0.5.
    const float inverse = 1.0f / (sum * output_scale);
    for (int32_t i = 0; i < depth; ++i) {
      const float p = table[x[i]] * inverse;
      // round(p) + z (uint8: the truncation of p + 0.5) in float, which is
      // exact over the type's range; out-of-range values (and the NaN of a
      // negative beta's infinite sums) saturate instead of converting.
      const float v = kTruncate ? std::trunc(p + 0.5f)
                                : std::round(p) + static_cast<float>(output_zero_point);
      // NaN fails both comparisons below and so keeps this minimum. A probability of 1 gives 256
      // steps, one more than the type can hold, and ends at kMax.
      int32_t q = kMin;
      if (v >= static_cast<float>(kMax)) {
        q = kMax;
      } else if (v > static_cast<float>(kMin)) {
        q = static_cast<int32_t>(v);
      }
      y[i] = static_cast<Out>(q);
    }
  }
}

Status softmax_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const ActivationData*>(node->user_data);
  const auto* params = static_cast<const SoftmaxParams*>(node->builtin_data);
  const float beta = params != nullptr ? params->beta : 0.0f;
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  const int32_t depth = tensor_dim(input, tensor_num_dimensions(input) - 1);
  // An empty last axis has no elements to write, and returning here also avoids the division by
  // zero below. If another axis is empty, rows is 0 and the loops do nothing.
  if (depth == 0) return kTfLiteOk;
  const int64_t rows = tensor_num_elements(input) / depth;
  if (input->type == kTfLiteInt8) {
    if (output->type == kTfLiteInt8) {
      softmax_quantized_run(tensor_data<int8_t>(input), rows, depth, data->exp_table,
                            output->params.scale, output->params.zero_point,
                            tensor_data<int8_t>(output));
    } else {
      softmax_quantized_run(tensor_data<int8_t>(input), rows, depth, data->exp_table,
                            output->params.scale, output->params.zero_point,
                            tensor_data<int16_t>(output));
    }
    return kTfLiteOk;
  }
  if (input->type == kTfLiteUInt8) {
    softmax_quantized_run(tensor_data<uint8_t>(input), rows, depth, data->exp_table,
                          output->params.scale, output->params.zero_point,
                          tensor_data<uint8_t>(output));
    return kTfLiteOk;
  }
  const float* in = tensor_data<float>(input);
  float* out = tensor_data<float>(output);
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = in + r * depth;
    float* y = out + r * depth;
    float max = x[0];
    for (int32_t i = 1; i < depth; ++i) max = x[i] > max ? x[i] : max;
    float sum = 0.0f;
    for (int32_t i = 0; i < depth; ++i) {
      // The output holds the unscaled exponentials until the sum is known. The maximum was found
      // before any write and y[i] depends only on x[i], so the row also comes out right when input
      // and output share a buffer.
      y[i] = std::exp((x[i] - max) * beta);
      sum += y[i];
    }
    const float inverse = 1.0f / sum;
    for (int32_t i = 0; i < depth; ++i) y[i] *= inverse;
  }
  return kTfLiteOk;
}

}  // namespace

// The static is built once, on first use, and the returned pointer stays valid for the life of the
// program. The null entry is the free hook, not needed since the context owns the node data.
const Registration* register_relu() {
  static const Registration r = {activation_init, nullptr, activation_prepare<kRelu>,
                                 activation_invoke<kRelu>, "RELU"};
  return &r;
}

const Registration* register_tanh() {
  static const Registration r = {activation_init, nullptr, activation_prepare<kTanh>,
                                 activation_invoke<kTanh>, "TANH"};
  return &r;
}

const Registration* register_logistic() {
  static const Registration r = {activation_init, nullptr, activation_prepare<kLogistic>,
                                 activation_invoke<kLogistic>, "LOGISTIC"};
  return &r;
}

// Uses the same init as the other three, because its exponential table lives in ActivationData as
// well.
const Registration* register_softmax() {
  static const Registration r = {activation_init, nullptr, softmax_prepare, softmax_invoke,
                                 "SOFTMAX"};
  return &r;
}

}  // namespace sonmira::tflite
