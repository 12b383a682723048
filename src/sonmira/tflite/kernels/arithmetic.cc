// ADD, SUB and MUL: elementwise with NumPy broadcasting, then the fused
// activation as a clamp. Equal shapes and a scalar operand take flat loops;
// other shapes walk the output with an index counter and per-operand
// strides (0 along broadcast axes).
//
// float32, int32 and int64 compute directly (the integers wrap). Quantised
// operands (int8, uint8, int16, one type throughout) requantise:
// - ADD, SUB: both inputs are centred (x - z), shifted left by 20 bits (15
//   for int16) and scaled by s_i / (2 max(s1, s2)); the sum or difference
//   is scaled by 2 max(s1, s2) / (2^shift s_out), z_out added and clamped.
//   With pot_scale_int16 and power-of-two int16 scales, the input whose
//   scale is the output's passes unchanged, the other is shifted right by
//   the scales' exponent difference (rounding), and the two are added or
//   subtracted with saturation.
// - MUL: z_out + (x1 - z1) (x2 - z2) s1 s2 / s_out (the ratio formed in
//   float), clamped; int16 operands with an int8 or uint8 output multiply
//   as Q0.15 values, round off 8 bits and add z_out.
// The clamp is the fused activation's range in the output's domain. Zero
// points must lie in their type's range (int16: 0).
#include <cmath>
#include <cstring>
#include <type_traits>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"

namespace sonmira::tflite {
namespace {

// A template argument of the prepare, invoke and element functions, so the choice of operation
// costs nothing inside the loops.
enum ArithmeticKind { kAdd, kSub, kMul };

// Decided at prepare and stored in the node data. Invoke switches on it and does not examine the
// scales again.
enum QuantizedPath : int32_t {
  kPathNone = 0,       // float32, int32, int64
  kPathGeneral = 1,    // requantising ADD/SUB
  kPathPowerOfTwo = 2, // int16 ADD/SUB with power-of-two scales
  kPathMul = 3,        // requantising MUL
  kPathMulInt16ToInt8 = 4,
};

// Per-node state written at prepare and read at invoke. The input offsets are stored negated so
// that the kernels can simply add them. Fields that the chosen path does not use are left unset,
// so path has to be examined first.
struct ArithmeticData {
  int32_t path;                 // QuantizedPath
  int32_t left_shift;           // ADD/SUB: 20, or 15 for int16
  QuantizedMultiplier input1;   // ADD/SUB: s1 / (2 max)
  QuantizedMultiplier input2;   // ADD/SUB: s2 / (2 max)
  QuantizedMultiplier output;   // ADD/SUB: 2 max / (2^shift s_out); MUL: s1 s2 / s_out
  int32_t input1_offset;        // -z1
  int32_t input2_offset;        // -z2
  int32_t output_offset;        // z_out
  int32_t input1_shift;         // power-of-two path: right shift of input 1 (0 = unchanged)
  int32_t input2_shift;
  int32_t activation_min;       // in the output's domain (integer types)
  int32_t activation_max;
};

// Reserves the node's data without filling it; arithmetic_prepare must succeed before anything in
// it is read.
void* arithmetic_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  return context_allocate_persistent(context, sizeof(ArithmeticData));
}

// Returns false for NaN too, because a comparison with NaN is false.
bool positive_scale(float scale) { return scale > 0.0f && std::isfinite(scale); }

// Also validates the scale, despite the name. Keeping zero points within the type's range bounds a
// centred 8-bit value to +-255, and the 32-bit products and shifts in the kernels depend on that
// bound.
Status check_zero_point(Context* context, const Node* node, const Tensor* t) {
  int32_t lo = 0;
  int32_t hi = 0;
  quantized_type_range(t->type, &lo, &hi);
  // Collapses the range to the single value 0, so the test below refuses any other int16 zero
  // point.
  if (t->type == kTfLiteInt16) hi = lo = 0;
  if (t->params.zero_point < lo || t->params.zero_point > hi) {
    return report_unsupported_quantization(context, node, "zero point %d out of range for %s",
                                           t->params.zero_point, tensor_type_name(t->type));
  }
  if (!positive_scale(t->params.scale)) {
    return report_unsupported_quantization(context, node, "scale %g must be positive",
                                           static_cast<double>(t->params.scale));
  }
  return kTfLiteOk;
}

// Picks one of two schemes for ADD and SUB. The power-of-two scheme needs int16 operands, the flag
// in the parameters and three power-of-two scales; if one of these is missing, control falls
// through to the general scheme.
Status quantized_add_sub_prepare(Context* context, Node* node, const Tensor* a, const Tensor* b, const Tensor* output,
                                 ArithmeticData* data) {
  const auto* params = static_cast<const ArithmeticParams*>(node->builtin_data);
  const bool int16 = a->type == kTfLiteInt16;
  if (int16 && params != nullptr && params->pot_scale_int16) {
    int32_t log_a = 0, log_b = 0, log_out = 0;
    if (checked_log2(a->params.scale, &log_a) && checked_log2(b->params.scale, &log_b) &&
        checked_log2(output->params.scale, &log_out)) {
      // Exponent differences relative to the output. With s_a = 2^-12 and s_b = s_out = 2^-10 they
      // are -2 and 0, so input 1 is later shifted right by 2 and input 2 passes unchanged.
      const int32_t shift_a = log_a - log_out;
      const int32_t shift_b = log_b - log_out;
      // A positive difference would call for a left shift, which this path does not have. An
      // unsuitable combination is an error and does not fall back to the general scheme.
      if (!(shift_a == 0 || shift_b == 0) || shift_a > 0 || shift_b > 0) {
        return report_unsupported_quantization(
            context, node,
            "with power-of-two int16 scales one input must have the output's scale and the "
            "other a smaller one");
      }
      data->path = kPathPowerOfTwo;
      data->input1_shift = -shift_a;
      data->input2_shift = -shift_b;
      return kTfLiteOk;
    }
  }
  data->path = kPathGeneral;
  // Extra low bits keep the rounding of the rescaling steps small. Both amounts fit in 32 bits:
  // 255 shifted by 20 is below 2^28, and 32768 shifted by 15 is 2^30.
  data->left_shift = int16 ? 15 : 20;
  data->input1_offset = -a->params.zero_point;
  data->input2_offset = -b->params.zero_point;
  data->output_offset = output->params.zero_point;
  // Twice the larger scale serves as the common scale, so the input with that scale gets a factor
  // of exactly 1/2 and the other one no more. The two scaled terms together then cannot exceed the
  // larger shifted magnitude, and their sum fits in 32 bits.
  const float twice_max = 2.0f * (a->params.scale > b->params.scale ? a->params.scale : b->params.scale);
  const double r1 = static_cast<double>(a->params.scale) / static_cast<double>(twice_max);
  const double r2 = static_cast<double>(b->params.scale) / static_cast<double>(twice_max);
  // The output scale is multiplied by 2^left_shift so that the last multiplication also removes
  // the shift given to the inputs.
  const double ro = static_cast<double>(twice_max) /
                    static_cast<double>(std::ldexp(output->params.scale, data->left_shift));
  // The input factors are at most 1/2 by construction, so the one that can reach 1 is the output
  // factor, when s_out is no larger than 2 max / 2^left_shift.
  if (!quantize_multiplier_smaller_than_one(r1, &data->input1) ||
      !quantize_multiplier_smaller_than_one(r2, &data->input2) ||
      !quantize_multiplier_smaller_than_one(ro, &data->output)) {
    return report_unsupported_quantization(
        context, node, "the output scale %g is too small for the input scales %g and %g",
        static_cast<double>(output->params.scale), static_cast<double>(a->params.scale),
        static_cast<double>(b->params.scale));
  }
  return kTfLiteOk;
}

Status quantized_mul_prepare(Context* context, Node* node, const Tensor* a, const Tensor* b,
                             const Tensor* output, ArithmeticData* data) {
  // This path stores no multiplier: the operands are taken as Q0.15 fractions whatever their
  // scales say, and just the output's zero point and clamp enter the result.
  if (a->type == kTfLiteInt16 && output->type != kTfLiteInt16) {
    data->path = kPathMulInt16ToInt8;
    data->output_offset = output->params.zero_point;
    return kTfLiteOk;
  }
  // No left shift is needed here, because the product of two centred codes already carries full
  // precision.
  data->path = kPathMul;
  data->input1_offset = -a->params.zero_point;
  data->input2_offset = -b->params.zero_point;
  data->output_offset = output->params.zero_point;
  // The ratio is formed in float, then widened.
  const float ratio = a->params.scale * b->params.scale / output->params.scale;
  // Example: scales 0.5, 0.5 and 0.25 give a ratio of 1. Centred codes 6 and 4 (real 3.0 and 2.0)
  // multiply to 24, and 24 x 0.25 is the expected 6.0.
  if (!quantize_multiplier(ratio, &data->output)) {
    return report_unsupported_quantization(context, node, "multiplier %g out of range",
                                           static_cast<double>(ratio));
  }
  return kTfLiteOk;
}

// Checks run from general to specific: counts, types, shapes, quantisation, then the rules of the
// operation. The output is resized last, so a node that fails a check keeps its old output shape.
template <ArithmeticKind kKind>
Status arithmetic_prepare(Context* context, Node* node) {
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 2);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  auto* data = static_cast<ArithmeticData*>(node->user_data);
  KERNEL_ENSURE(context, data != nullptr);
  const auto* params = static_cast<const ArithmeticParams*>(node->builtin_data);
  const FusedActivation activation = params != nullptr ? params->activation : kActivationNone;
  const Tensor* a = node_input(context, node, 0);
  const Tensor* b = node_input(context, node, 1);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, a != nullptr && b != nullptr && output != nullptr);
  const TensorType type = a->type;
  const bool plain = type == kTfLiteFloat32 || type == kTfLiteInt32 || type == kTfLiteInt64;
  const bool quantized = tensor_type_is_quantized(type);
  // The one accepted case in which the output type differs from the operands' type.
  const bool mul_int16_to_8 = kKind == kMul && type == kTfLiteInt16 &&
                              (output->type == kTfLiteInt8 || output->type == kTfLiteUInt8);
  if (b->type != type || !(plain || quantized) || (output->type != type && !mul_int16_to_8)) {
    return report_unsupported_types(context, node);
  }
  int32_t rank = 0;
  int32_t dims[kMaxDims];
  // Either operand may be the one that is stretched: {2, 1} with {1, 3} gives {2, 3}. The
  // resulting shape is kept in a local array until the resize at the end.
  if (!broadcast_shape(a->dims, b->dims, &rank, dims)) {
    context_report_error(context, "%s:%d operand shapes do not broadcast", __FILE__, __LINE__);
    return kTfLiteError;
  }
  // Set even for float and plain integers, because init does not fill the data and invoke selects
  // its branch by this field.
  data->path = kPathNone;
  if (quantized) {
    KERNEL_ENSURE_OK(context, check_zero_point(context, node, a));
    KERNEL_ENSURE_OK(context, check_zero_point(context, node, b));
    if (!mul_int16_to_8) KERNEL_ENSURE_OK(context, check_zero_point(context, node, output));
    if (!positive_scale(output->params.scale)) {
      return report_unsupported_quantization(context, node, "output scale %g must be positive",
                                             static_cast<double>(output->params.scale));
    }
    // Turns the activation into limits on output codes, so the kernels need a single clamp for
    // both activation and saturation. For int8 with scale 0.0625 and zero point -128, RELU6
    // becomes the range -128 to -128 + 96 = -32.
    if (!quantized_activation_range(activation, output->type, output->params.scale,
                                    output->params.zero_point, &data->activation_min,
                                    &data->activation_max)) {
      return report_unsupported_quantization(context, node, "fused activation %d out of range",
                                             static_cast<int>(activation));
    }
    // Resolved at compile time, so each registration contains only the preparation of its own
    // operation.
    if constexpr (kKind == kMul) {
      KERNEL_ENSURE_OK(context, quantized_mul_prepare(context, node, a, b, output, data));
    } else {
      KERNEL_ENSURE_OK(context, quantized_add_sub_prepare(context, node, a, b, output, data));
    }
  }
  return context_resize_tensor_dims(context, output, rank, dims);
}

// Calls out[i] = f(a[ia], b[ib]) over the broadcast output.
template <typename In, typename Out, typename F>
void broadcast_apply(const Tensor* a, const Tensor* b, Tensor* output, F f) {
  const In* x = tensor_data<In>(a);
  const In* y = tensor_data<In>(b);
  Out* out = tensor_data<Out>(output);
  const int64_t n = tensor_num_elements(output);
  const int64_t na = tensor_num_elements(a);
  const int64_t nb = tensor_num_elements(b);
  // Comparing the shapes as well as the counts keeps this loop to identical layouts. An operand
  // {3} against an output {1, 3} fails the test and takes the general walk, with the same result.
  if (na == n && nb == n && int_array_equal(a->dims, output->dims) &&
      int_array_equal(b->dims, output->dims)) {
    for (int64_t i = 0; i < n; ++i) out[i] = f(x[i], y[i]);
    return;
  }
  if (nb == 1 && na == n && int_array_equal(a->dims, output->dims)) {
    const In c = y[0];
    for (int64_t i = 0; i < n; ++i) out[i] = f(x[i], c);
    return;
  }
  // Mirrors the case above but keeps the constant as the first argument, since SUB is not
  // commutative.
  if (na == 1 && nb == n && int_array_equal(b->dims, output->dims)) {
    const In c = x[0];
    for (int64_t i = 0; i < n; ++i) out[i] = f(c, y[i]);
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
    out[i] = f(x[ia], y[ib]);
    // Advances the counter like an odometer, last axis first. For an output {2, 3}, a of that
    // shape and b of shape {3}, the strides are {3, 1} and {0, 1}. After the third element the
    // last axis wraps and both offsets return to 0; the first axis then adds 3 to ia and 0 to ib,
    // so the next pair is a[3] and b[0].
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

// Instantiated here for float, int32 and int64. A narrower integer type would need more care, as
// its unsigned form is promoted to int before the arithmetic and a uint16 product can overflow
// that.
template <ArithmeticKind kKind, typename T>
inline T apply_plain(T x, T y) {
  if constexpr (std::is_integral_v<T>) {
    // Integer results wrap around (two's complement) instead of overflowing.
    using U = std::make_unsigned_t<T>;
    const U ux = static_cast<U>(x);
    const U uy = static_cast<U>(y);
    if constexpr (kKind == kAdd) return static_cast<T>(ux + uy);
    if constexpr (kKind == kSub) return static_cast<T>(ux - uy);
    return static_cast<T>(ux * uy);
  } else {
    if constexpr (kKind == kAdd) return x + y;
    if constexpr (kKind == kSub) return x - y;
    return x * y;
  }
}

// Expects lo <= hi. A float NaN fails both comparisons and is returned as it is, so the activation
// does not hide it.
template <typename T>
inline T clamp_value(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Computes the clamp limits once, before the loop, and captures them by value in the element
// function. Float and integer types get their limits from different places because the integer
// ones are exact values of T.
template <ArithmeticKind kKind, typename T>
void run_plain(const Tensor* a, const Tensor* b, Tensor* output, FusedActivation activation) {
  T lo;
  T hi;
  if constexpr (std::is_floating_point_v<T>) {
    const ActivationRange range = activation_range(activation);
    lo = range.min;
    hi = range.max;
  } else {
    // Without an activation the limits are the type's full range, so the clamp changes nothing.
    lo = std::numeric_limits<T>::min();
    hi = std::numeric_limits<T>::max();
    // The clamp sees the result after wrapping: for int32, 2147483647 + 1 wraps to the minimum,
    // and RELU then turns it into 0.
    if (activation == kActivationRelu) lo = 0;
    if (activation == kActivationRelu6) { lo = 0; hi = 6; }
    if (activation == kActivationReluN1To1) { lo = -1; hi = 1; }
  }
  broadcast_apply<T, T>(a, b, output,
                        [lo, hi](T x, T y) { return clamp_value(apply_plain<kKind>(x, y), lo, hi); });
}

// Example for ADD with zero points 0, input scales 0.5 and 0.25 and output scale 1: codes 10 and 8
// are shifted by 20, scaled by 1/2 and 1/4 to 5 x 2^20 and 2 x 2^20, and added to 7 x 2^20. The
// output factor 2^-20 leaves 7, which is 5.0 + 2.0. SUB gives 3.
template <ArithmeticKind kKind, typename T>
void run_general(const Tensor* a, const Tensor* b, Tensor* output, const ArithmeticData* d) {
  broadcast_apply<T, T>(a, b, output, [d](T x, T y) {
    const int32_t shifted1 = wrapping_shift_left(int32_t{x} + d->input1_offset, d->left_shift);
    const int32_t shifted2 = wrapping_shift_left(int32_t{y} + d->input2_offset, d->left_shift);
    const int32_t scaled1 =
        multiply_by_quantized_multiplier(shifted1, d->input1.multiplier, d->input1.shift);
    const int32_t scaled2 =
        multiply_by_quantized_multiplier(shifted2, d->input2.multiplier, d->input2.shift);
    const int32_t combined =
        kKind == kAdd ? wrapping_add(scaled1, scaled2) : wrapping_sub(scaled1, scaled2);
    // Widened to 64 bits before the zero point is added, so the addition cannot overflow ahead of
    // the clamp.
    const int64_t v = int64_t{multiply_by_quantized_multiplier(combined, d->output.multiplier,
                                                               d->output.shift)} +
                      d->output_offset;
    return clamp_to<T>(v, d->activation_min, d->activation_max);
  });
}

// Needs no multipliers because the scales differ by powers of two. Prepare guarantees that at
// least one of the two shifts is 0 and that neither is negative.
template <ArithmeticKind kKind>
void run_power_of_two(const Tensor* a, const Tensor* b, Tensor* output, const ArithmeticData* d) {
  broadcast_apply<int16_t, int16_t>(a, b, output, [d](int16_t x, int16_t y) {
    // With a shift of 2, code 100 becomes 25, the same real value in steps four times as large.
    const int16_t x1 = d->input1_shift == 0 ? x : rounding_divide_by_pot(x, d->input1_shift);
    const int16_t y1 = d->input2_shift == 0 ? y : rounding_divide_by_pot(y, d->input2_shift);
    // Saturates in 16 bits before the activation clamp, so 32767 + 1 stays 32767 and does not wrap
    // to a negative value.
    const int16_t v = kKind == kAdd ? saturating_add(x1, y1) : saturating_sub(x1, y1);
    return clamp_to<int16_t>(v, d->activation_min, d->activation_max);
  });
}

// Takes no kind argument, as only MUL uses this path.
template <typename T>
void run_mul(const Tensor* a, const Tensor* b, Tensor* output, const ArithmeticData* d) {
  broadcast_apply<T, T>(a, b, output, [d](T x, T y) {
    // The checked zero points keep the product within 32 bits: at most 255 x 255 for 8-bit codes
    // and 2^30 for int16.
    const int32_t product = wrapping_mul(int32_t{x} + d->input1_offset, int32_t{y} + d->input2_offset);
    const int64_t v = int64_t{multiply_by_quantized_multiplier(product, d->output.multiplier,
                                                               d->output.shift)} +
                      d->output_offset;
    return clamp_to<T>(v, d->activation_min, d->activation_max);
  });
}

// Example: 16384 x 16384 is 0.5 x 0.5 in Q0.15 and gives 8192, or 0.25. Rounding off 8 bits leaves
// 32, which is 0.25 in steps of 1/128, and the output's zero point is then added.
template <typename Out>
void run_mul_int16_to_8(const Tensor* a, const Tensor* b, Tensor* output, const ArithmeticData* d) {
  broadcast_apply<int16_t, Out>(a, b, output, [d](int16_t x, int16_t y) {
    const int16_t product = saturating_rounding_doubling_high_mul(x, y);
    int32_t v = rounding_divide_by_pot(product, 8);
    // The limits are moved by the zero point instead of the value, which gives the same clamp. It
    // also catches 32767, which rounds up to 128, and ensures that the sum below lies inside the
    // activation range before it is cast.
    const int32_t lo = d->activation_min - d->output_offset;
    const int32_t hi = d->activation_max - d->output_offset;
    v = v < lo ? lo : (v > hi ? hi : v);
    return static_cast<Out>(d->output_offset + v);
  });
}

// Dispatches first on the stored path, then on the element type, and trusts prepare for the
// validity of both. The quantised cases return from the first switch; plain types drop through to
// the second.
template <ArithmeticKind kKind>
Status arithmetic_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const ArithmeticData*>(node->user_data);
  const auto* params = static_cast<const ArithmeticParams*>(node->builtin_data);
  const FusedActivation activation = params != nullptr ? params->activation : kActivationNone;
  const Tensor* a = node_input(context, node, 0);
  const Tensor* b = node_input(context, node, 1);
  Tensor* output = node_output(context, node, 0);
  switch (data->path) {
    case kPathGeneral:
      // run_general subtracts for any kind other than kAdd, so it must not be instantiated for
      // MUL. The compile-time test ensures that.
      if constexpr (kKind != kMul) {
        if (a->type == kTfLiteInt8) run_general<kKind, int8_t>(a, b, output, data);
        if (a->type == kTfLiteUInt8) run_general<kKind, uint8_t>(a, b, output, data);
        if (a->type == kTfLiteInt16) run_general<kKind, int16_t>(a, b, output, data);
      }
      return kTfLiteOk;
    case kPathPowerOfTwo:
      if constexpr (kKind != kMul) run_power_of_two<kKind>(a, b, output, data);
      return kTfLiteOk;
    case kPathMul:
      if (a->type == kTfLiteInt8) run_mul<int8_t>(a, b, output, data);
      if (a->type == kTfLiteUInt8) run_mul<uint8_t>(a, b, output, data);
      if (a->type == kTfLiteInt16) run_mul<int16_t>(a, b, output, data);
      return kTfLiteOk;
    case kPathMulInt16ToInt8:
      // Both operands are int16 on this path, so the output's type selects the instantiation.
      if (output->type == kTfLiteInt8) {
        run_mul_int16_to_8<int8_t>(a, b, output, data);
      } else {
        run_mul_int16_to_8<uint8_t>(a, b, output, data);
      }
      return kTfLiteOk;
    default:
      break;
  }
  // Reached with kPathNone. Prepare admits only float32, int32 and int64 as plain types, so the
  // default branch handles int32; another plain type would need its own case.
  switch (output->type) {
    case kTfLiteFloat32: run_plain<kKind, float>(a, b, output, activation); break;
    case kTfLiteInt64: run_plain<kKind, int64_t>(a, b, output, activation); break;
    default: run_plain<kKind, int32_t>(a, b, output, activation); break;
  }
  return kTfLiteOk;
}

}  // namespace

// The returned pointer refers to a function-local static, built on first use and valid until the
// program ends. ADD, SUB and MUL share arithmetic_init and differ only in the template argument
// and the name.
const Registration* register_add() {
  static const Registration r = {arithmetic_init, nullptr, arithmetic_prepare<kAdd>,
                                 arithmetic_invoke<kAdd>, "ADD"};
  return &r;
}

const Registration* register_sub() {
  static const Registration r = {arithmetic_init, nullptr, arithmetic_prepare<kSub>,
                                 arithmetic_invoke<kSub>, "SUB"};
  return &r;
}

// The instantiations for kMul are the ones that accept int16 operands with an 8-bit output.
const Registration* register_mul() {
  static const Registration r = {arithmetic_init, nullptr, arithmetic_prepare<kMul>,
                                 arithmetic_invoke<kMul>, "MUL"};
  return &r;
}

}  // namespace sonmira::tflite
