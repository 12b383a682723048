// FULLY_CONNECTED: y[b][o] = act(sum over i of x[b][i] * W[o][i] + bias[o]).
//
// Float path: weights float32, activation a clamp (NONE, RELU, RELU_N1_TO_1,
// RELU6). Hybrid path: float32 activations with constant int8 weights (one
// scale, or one per output row). Each input row is quantised to int8
// (symmetric, or asymmetric with a zero point when the options ask for it),
// multiplied in integers, and scaled back by row factor x weight scale; an
// all-zero input skips the product. The hybrid path applies any vector
// activation. Batch = element count of x / input size.
//
// Integer path: int8 activations and weights with an int32 bias, uint8
// with uint8 weights, or int16 activations with int8 weights and an int64
// (or int32) bias. acc = sum over i of (W[o][i] - z_w) * (x[b][i] - z_in) +
// bias[o], exact in wrapping int32 (int64 for the int16 activations with an
// int64 or no bias), then y = clamp(z_out + acc * s_in * s_w / s_out) with
// the multiplier derived at prepare: per output row when the weights have
// per-channel scales (their zero points are then ignored), else one, from
// the float product s_in * s_w divided in double by s_out. The clamp is the
// fused activation's range in the output's quantised domain.
#include <cmath>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {

// Hybrid: quantised input, row factors, row offsets; integer int8: dot products.
constexpr int32_t kTemporaryCount = 4;
// Slots 0 to 2 of the reserved tensors serve the hybrid path and slot 3 the int8 path. A node
// lists just the slots it uses, so this tensor becomes entry 0 of an int8 node's own temporaries.
constexpr int32_t kDotsTemporary = 3;

// Prepare picks the mode from the input type first and from the weights type only when the input
// is float. Invoke relies on that choice and does not check the type combination again.
enum FullyConnectedMode : int32_t { kModeFloat, kModeHybrid, kModeInteger };

// Per-node state in the context's persistent memory, filled in by prepare and read by invoke. The
// one thing invoke writes through it is the content of row_sums, when int8 weights are not
// constant.
struct FullyConnectedData {
  int32_t first_temporary;  // index of the first of kTemporaryCount tensors
  int32_t mode;             // FullyConnectedMode
  // True exactly when mode is kModeHybrid. Invoke tests kModeInteger first and then uses this flag
  // to separate hybrid from float.
  bool hybrid;
  int32_t* row_sums;        // sum of each weight row (hybrid asymmetric, integer int8)
  // Integer path.
  QuantizedMultiplier* multipliers;  // one per output row, or one
  // Set by integer_prepare only; the hybrid path reads the scale count from the weights tensor
  // instead.
  bool per_channel;
  // The offsets are stored negated so that the kernels add them: a z_in of -128 is held as 128.
  int32_t input_offset;     // -z_in
  int32_t weights_offset;   // -z_w (0 with per-channel scales)
  int32_t output_offset;    // z_out
  int32_t activation_min;   // clamp in the output's quantised domain
  int32_t activation_max;
};

// All kTemporaryCount tensors are reserved here whatever the node needs, because the mode is known
// only once prepare sees the tensor types. A failure gives a null pointer, which prepare turns
// into an error.
void* fully_connected_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  auto* data = static_cast<FullyConnectedData*>(
      context_allocate_persistent(context, sizeof(FullyConnectedData)));
  if (data == nullptr) return nullptr;
  if (context_add_tensors(context, kTemporaryCount, &data->first_temporary) != kTfLiteOk) {
    return nullptr;
  }
  return data;
}

// The comparison is false for NaN and the finiteness test drops infinity, so a scale that passes
// can be used as a factor or a divisor when the ratios are formed.
bool positive_scale(float scale) { return scale > 0.0f && std::isfinite(scale); }

// The integer path's checks and multipliers.
Status integer_prepare(Context* context, Node* node, FullyConnectedData* data,
                       const Tensor* input, const Tensor* weights, const Tensor* bias,
                       const Tensor* output, int32_t units, int32_t input_size) {
  const auto* params = static_cast<const FullyConnectedParams*>(node->builtin_data);
  const TensorType in = input->type;
  // The three accepted combinations exclude each other because each fixes the input type. A null
  // bias fits all of them.
  const bool int8 = in == kTfLiteInt8 && weights->type == kTfLiteInt8 && output->type == kTfLiteInt8 &&
                    (bias == nullptr || bias->type == kTfLiteInt32);
  const bool uint8 = in == kTfLiteUInt8 && weights->type == kTfLiteUInt8 &&
                     output->type == kTfLiteUInt8 && (bias == nullptr || bias->type == kTfLiteInt32);
  const bool int16 = in == kTfLiteInt16 && weights->type == kTfLiteInt8 &&
                     output->type == kTfLiteInt16 &&
                     (bias == nullptr || bias->type == kTfLiteInt64 || bias->type == kTfLiteInt32);
  if (!int8 && !uint8 && !int16) return report_unsupported_types(context, node);
  // The integer kernels apply the activation purely as a minimum and maximum on the output, so one
  // that cannot be written as a clamp has to be refused here.
  if (!activation_is_clamp(params->activation)) {
    return report_unsupported_quantization(context, node,
                                           "fused activation %d on quantised tensors",
                                           static_cast<int>(params->activation));
  }
  data->per_channel = weights->quantization.count > 1;
  if (data->per_channel) {
    // integer_uint8_invoke uses multipliers[0] for every output row, so it has no way to honour
    // separate row scales.
    if (uint8) return report_unsupported_types(context, node, "per-channel uint8 weights");
    // Row o of the weights takes scale[o] and multipliers[o], which needs one scale per unit, laid
    // out along dimension 0 of the units x input_size matrix.
    KERNEL_ENSURE_EQ(context, weights->quantization.count, units);
    KERNEL_ENSURE_EQ(context, weights->quantization.quantized_dimension, 0);
  }
  const int32_t channels = data->per_channel ? units : 1;
  const float input_scale = input->params.scale;
  const float output_scale = output->params.scale;
  if (!positive_scale(input_scale) || !positive_scale(output_scale)) {
    return report_unsupported_quantization(context, node,
                                           "input scale %g and output scale %g must be positive",
                                           static_cast<double>(input_scale),
                                           static_cast<double>(output_scale));
  }
  // integer_int16_invoke multiplies by the raw input value and never adds input_offset, so a
  // non-zero input zero point would be dropped without notice.
  if (int16 && (input->params.zero_point != 0 || output->params.zero_point != 0)) {
    return report_unsupported_quantization(
        context, node, "int16 input and output need zero point 0, not %d and %d",
        input->params.zero_point, output->params.zero_point);
  }
  data->multipliers = static_cast<QuantizedMultiplier*>(context_allocate_persistent(
      context, sizeof(QuantizedMultiplier) * static_cast<size_t>(channels)));
  if (data->multipliers == nullptr) return kTfLiteError;
  for (int32_t c = 0; c < channels; ++c) {
    const float weights_scale = data->per_channel ? weights->quantization.scale[c] : weights->params.scale;
    if (!positive_scale(weights_scale)) {
      return report_unsupported_quantization(context, node, "weight scale %g must be positive",
                                             static_cast<double>(weights_scale));
    }
    // The real factor that takes an accumulator step to an output step. With s_in = 0.5, s_w =
    // 0.25 and s_out = 0.5 it is 0.25, which as a quantised multiplier is M = 2^30 with shift =
    // -1.
    double ratio;
    if (data->per_channel) {
      ratio = static_cast<double>(input_scale) * static_cast<double>(weights_scale) /
              static_cast<double>(output_scale);
    } else {
      // The product is rounded to float before the division.
      const float product = input_scale * weights_scale;
      ratio = static_cast<double>(product) / static_cast<double>(output_scale);
      if (bias != nullptr) {
        const double bias_error = std::fabs(static_cast<double>(input_scale) * weights_scale -
                                            static_cast<double>(bias->params.scale));
        // The mismatch is measured in output steps per unit of bias. For a scale product of 0.125
        // and s_out = 0.5, a bias scale of 0.13 gives 0.01 and passes, while 0.14 gives 0.03 and
        // fails. Writing the test as a negated <= also rejects a NaN.
        if (!(bias_error / output_scale <= 0.02)) {
          return report_unsupported_quantization(
              context, node, "bias scale %g does not match input scale x weight scale %g",
              static_cast<double>(bias->params.scale), static_cast<double>(input_scale) * weights_scale);
        }
      }
    }
    KERNEL_ENSURE(context, quantize_multiplier(ratio, &data->multipliers[c]));
    // The int64 form of multiply_by_quantized_multiplier caps the shift at 7, so a larger one
    // would yield too small a result without any error. An int32 bias selects the 32-bit form,
    // which has no such cap. The test reads the shift that quantize_multiplier has just stored.
    if (int16 && (bias == nullptr || bias->type == kTfLiteInt64) && data->multipliers[c].shift > 7) {
      return report_unsupported_quantization(context, node, "multiplier %g is too large",
                                             ratio);
    }
  }
  data->input_offset = -input->params.zero_point;
  data->weights_offset = data->per_channel ? 0 : -weights->params.zero_point;
  data->output_offset = output->params.zero_point;
  // Invoke narrows its result to the output type straight after clamping to this range, so both
  // bounds must be representable in that type.
  if (!quantized_activation_range(params->activation, output->type, output_scale,
                                  output->params.zero_point, &data->activation_min,
                                  &data->activation_max)) {
    return report_unsupported_quantization(context, node, "activation range does not fit");
  }
  // Only the int8 kernel separates the raw products from the offsets, so only it needs row sums
  // and a buffer for the products. The uint8 and int16 kernels apply offsets element by element.
  if (int8) {
    data->row_sums = static_cast<int32_t*>(
        context_allocate_persistent(context, sizeof(int32_t) * static_cast<size_t>(units)));
    if (data->row_sums == nullptr) return kTfLiteError;
    // Constant weights are summed once here. For other weights the buffer is just allocated, and
    // integer_int8_invoke fills it on each run.
    if (tensor_is_constant(weights)) {
      matrix_row_sums(tensor_data<int8_t>(weights), units, input_size, data->row_sums);
    }
    node->temporaries = context_int_array(context, 1);
    if (node->temporaries == nullptr) return kTfLiteError;
    node->temporaries->data[0] = data->first_temporary + kDotsTemporary;
    Tensor* dots = node_temporary(context, node, 0);
    dots->type = kTfLiteInt32;
    // The caller has already checked that input_size is at least 1 and divides the element count,
    // so this division is exact.
    const int64_t batch = tensor_num_elements(input) / input_size;
    const int32_t dims[2] = {static_cast<int32_t>(batch), units};
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, dots, 2, dims));
  }
  return kTfLiteOk;
}

// The shape checks come first because everything after them divides by input_size or indexes by
// units. The mode is then chosen and its buffers are sized, and the output is resized last.
Status fully_connected_prepare(Context* context, Node* node) {
  auto* data = static_cast<FullyConnectedData*>(node->user_data);
  const auto* params = static_cast<const FullyConnectedParams*>(node->builtin_data);
  KERNEL_ENSURE(context, data != nullptr);
  const int32_t inputs = node_num_inputs(node);
  KERNEL_ENSURE(context, inputs == 2 || inputs == 3);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && weights != nullptr && output != nullptr);
  if (params->weights_format != 0) {
    return report_unsupported_quantization(context, node, "weights format %d (shuffled) is not supported",
                                           static_cast<int>(params->weights_format));
  }
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights), 2);
  const int32_t units = tensor_dim(weights, 0);
  const int32_t input_size = tensor_dim(weights, 1);
  // Guards the remainder and the division below, as well as the divisions by input_size in
  // integer_prepare and in invoke.
  KERNEL_ENSURE(context, input_size >= 1);
  const int64_t elements = tensor_num_elements(input);
  KERNEL_ENSURE_EQ(context, elements % input_size, 0);
  const int32_t batch = static_cast<int32_t>(elements / input_size);
  if (bias != nullptr) KERNEL_ENSURE_EQ(context, tensor_num_elements(bias), units);
  if (input->type == kTfLiteFloat32) {
    if (output->type != kTfLiteFloat32 || (bias != nullptr && bias->type != kTfLiteFloat32)) {
      return report_unsupported_types(context, node);
    }
  }
  // Every non-float input goes this way, including types with no kernel; integer_prepare is what
  // rejects those.
  if (input->type != kTfLiteFloat32) {
    data->mode = kModeInteger;
    data->hybrid = false;
    KERNEL_ENSURE_OK(context, integer_prepare(context, node, data, input, weights, bias, output,
                                              units, input_size));
  } else if (weights->type == kTfLiteFloat32) {
    data->mode = kModeFloat;
    data->hybrid = false;
    KERNEL_ENSURE(context, activation_is_clamp(params->activation));
  } else if (weights->type == kTfLiteInt8) {
    data->mode = kModeHybrid;
    data->hybrid = true;
    // The row sums used for asymmetric inputs are computed once in this function and the hybrid
    // invoke never refreshes them, so the weights must not change between runs.
    KERNEL_ENSURE(context, tensor_is_constant(weights));
    if (weights->quantization.count > 1) {
      KERNEL_ENSURE_EQ(context, weights->quantization.count, units);
      KERNEL_ENSURE_EQ(context, weights->quantization.quantized_dimension, 0);
    }
    node->temporaries = context_int_array(context, 3);
    if (node->temporaries == nullptr) return kTfLiteError;
    // Entry order matters, as invoke fetches these by position: 0 is the quantised input, 1 the
    // row factors, 2 the row offsets.
    for (int32_t i = 0; i < 3; ++i) node->temporaries->data[i] = data->first_temporary + i;
    Tensor* quantized = node_temporary(context, node, 0);
    quantized->type = kTfLiteInt8;
    const int32_t quantized_dims[2] = {batch, input_size};
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, quantized, 2, quantized_dims));
    Tensor* factors = node_temporary(context, node, 1);
    factors->type = kTfLiteFloat32;
    // The address of batch serves as a one-element dimension array, giving a vector with one entry
    // per input row.
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, factors, 1, &batch));
    Tensor* offsets = node_temporary(context, node, 2);
    offsets->type = kTfLiteInt32;
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, offsets, 1, &batch));
    // A zero point z shifts each row's product by z times the sum of that weight row. Symmetric
    // quantisation has no such term, so the sums are skipped and invoke passes null for them.
    if (params->asymmetric_quantize_inputs) {
      auto* sums = static_cast<int32_t*>(
          context_allocate_persistent(context, sizeof(int32_t) * static_cast<size_t>(units)));
      if (sums == nullptr) return kTfLiteError;
      matrix_row_sums(tensor_data<int8_t>(weights), units, input_size, sums);
      data->row_sums = sums;
    }
  } else {
    return report_unsupported_types(context, node);
  }
  // Keeps the leading dimensions and replaces only the last one. An input of 2x3x4 with input_size
  // 4 and 5 units gives 2x3x5 here, but 6x5 through the flattened form below. The flattened form
  // also accepts inputs whose last dimension is not input_size, such as 2x3x4 with input_size 12,
  // where batch is 2.
  if (params->keep_num_dims) {
    const int32_t rank = tensor_num_dimensions(input);
    KERNEL_ENSURE(context, rank >= 1);
    KERNEL_ENSURE_EQ(context, tensor_dim(input, rank - 1), input_size);
    int32_t dims[kMaxDims];
    for (int32_t d = 0; d < rank; ++d) dims[d] = input->dims->data[d];
    dims[rank - 1] = units;
    return context_resize_tensor_dims(context, output, rank, dims);
  }
  const int32_t dims[2] = {batch, units};
  return context_resize_tensor_dims(context, output, 2, dims);
}

// int8 activations and weights: the products come from the int32 matrix
// product; the offsets are folded in with row and input sums.
void integer_int8_invoke(Context* context, const Node* node, const FullyConnectedData* data,
                         const Tensor* input, const Tensor* weights, const Tensor* bias,
                         Tensor* output, int32_t units, int32_t input_size, int32_t batch) {
  const int8_t* x = tensor_data<int8_t>(input);
  const int8_t* w = tensor_data<int8_t>(weights);
  const int32_t* b = bias != nullptr ? tensor_data<int32_t>(bias) : nullptr;
  int8_t* y = tensor_data<int8_t>(output);
  int32_t* dots = tensor_data<int32_t>(node_temporary(context, node, 0));
  // Must run before the output loop, which reads row_sums for the input offset term. Constant
  // weights were already summed in prepare.
  if (!tensor_is_constant(weights)) matrix_row_sums(w, units, input_size, data->row_sums);
  // Raw products of the stored values, without offsets, laid out as batch rows of units entries.
  matrix_batch_vector_multiply_int32(w, units, input_size, x, batch, dots);
  const int32_t in_off = data->input_offset;
  const int32_t w_off = data->weights_offset;
  for (int32_t n = 0; n < batch; ++n) {
    const int8_t* row = x + int64_t{n} * input_size;
    // sum of (w + w_off)(x + in_off) = w.x + in_off sum(w) + w_off sum(x) + depth w_off in_off
    int32_t weight_offset_term = 0;
    // This term depends on the input row alone, so it is computed once per row and shared by all
    // units. With w = {1, 2}, x = {3, 4}, w_off = 1 and in_off = 2 it is 1 * (7 + 2 * 2) = 11.
    // Adding w.x = 11 and in_off * sum(w) = 6 gives 28, the same as 2 * 5 + 3 * 6. A zero w_off
    // saves the pass over the input.
    if (w_off != 0) {
      uint32_t input_sum = 0;
      for (int32_t i = 0; i < input_size; ++i) input_sum += static_cast<uint32_t>(int32_t{row[i]});
      weight_offset_term = wrapping_mul(w_off, wrapping_add(static_cast<int32_t>(input_sum),
                                                            wrapping_mul(input_size, in_off)));
    }
    for (int32_t o = 0; o < units; ++o) {
      int32_t acc = dots[int64_t{n} * units + o];
      // The wrapping helpers make the order of these additions irrelevant: an intermediate sum may
      // leave the int32 range and the final value is still exact modulo 2^32.
      acc = wrapping_add(acc, wrapping_mul(in_off, data->row_sums[o]));
      acc = wrapping_add(acc, weight_offset_term);
      if (b != nullptr) acc = wrapping_add(acc, b[o]);
      const QuantizedMultiplier& m = data->multipliers[data->per_channel ? o : 0];
      // The sum is taken in 64 bits so that adding the output offset to a result near the int32
      // limits cannot overflow before the clamp.
      const int64_t v =
          int64_t{multiply_by_quantized_multiplier(acc, m.multiplier, m.shift)} + data->output_offset;
      y[int64_t{n} * units + o] = clamp_to<int8_t>(v, data->activation_min, data->activation_max);
    }
  }
}

// Applies both offsets inside the inner loop instead of using row and input sums, so it needs no
// temporaries. A single multiplier serves all rows because prepare refuses per-channel uint8
// weights.
void integer_uint8_invoke(const FullyConnectedData* data, const Tensor* input,
                          const Tensor* weights, const Tensor* bias, Tensor* output, int32_t units,
                          int32_t input_size, int32_t batch) {
  const uint8_t* x = tensor_data<uint8_t>(input);
  const uint8_t* w = tensor_data<uint8_t>(weights);
  const int32_t* b = bias != nullptr ? tensor_data<int32_t>(bias) : nullptr;
  uint8_t* y = tensor_data<uint8_t>(output);
  const QuantizedMultiplier m = data->multipliers[0];
  for (int32_t n = 0; n < batch; ++n) {
    const uint8_t* row = x + int64_t{n} * input_size;
    for (int32_t o = 0; o < units; ++o) {
      const uint8_t* wr = w + int64_t{o} * input_size;
      uint32_t acc = 0;
      for (int32_t i = 0; i < input_size; ++i) {
        // The product is formed in int64 and reduced to its low 32 bits, so the sum wraps without
        // signed overflow. A weight of 130 with z_w = 128 and an input of 5 with z_in = 10 give 2
        // * -5 = -10, added as 4294967286; the conversion after the loop turns the total back into
        // a signed value.
        acc += static_cast<uint32_t>(static_cast<uint64_t>(
            (int64_t{wr[i]} + data->weights_offset) * (int64_t{row[i]} + data->input_offset)));
      }
      int32_t total = static_cast<int32_t>(acc);
      if (b != nullptr) total = wrapping_add(total, b[o]);
      const int64_t v =
          int64_t{multiply_by_quantized_multiplier(total, m.multiplier, m.shift)} + data->output_offset;
      y[int64_t{n} * units + o] = clamp_to<uint8_t>(v, data->activation_min, data->activation_max);
    }
  }
}

// int16 activations, int8 weights: an int64 accumulator with an int64 (or
// no) bias, an int32 one with an int32 bias.
void integer_int16_invoke(const FullyConnectedData* data, const Tensor* input,
                          const Tensor* weights, const Tensor* bias, Tensor* output, int32_t units,
                          int32_t input_size, int32_t batch) {
  const int16_t* x = tensor_data<int16_t>(input);
  const int8_t* w = tensor_data<int8_t>(weights);
  int16_t* y = tensor_data<int16_t>(output);
  // The bias type decides the arithmetic as well as how the bias is read, since the two branches
  // below round differently.
  const bool bias32 = bias != nullptr && bias->type == kTfLiteInt32;
  for (int32_t n = 0; n < batch; ++n) {
    const int16_t* row = x + int64_t{n} * input_size;
    for (int32_t o = 0; o < units; ++o) {
      const int8_t* wr = w + int64_t{o} * input_size;
      int64_t acc = 0;
      for (int32_t i = 0; i < input_size; ++i) {
        // No input offset appears because prepare requires an int16 zero point of 0.
        acc += (int64_t{wr[i]} + data->weights_offset) * row[i];
      }
      const QuantizedMultiplier& m = data->multipliers[data->per_channel ? o : 0];
      int32_t v;
      if (bias32) {
        // The type of total selects the 32-bit overload, with the full multiplier and two
        // roundings. The int64 overload reduces the multiplier to 16 bits and rounds once, so
        // widening this variable would change results.
        const int32_t total = wrapping_add(static_cast<int32_t>(static_cast<uint32_t>(
                                               static_cast<uint64_t>(acc))),
                                           tensor_data<int32_t>(bias)[o]);
        v = multiply_by_quantized_multiplier(total, m.multiplier, m.shift);
      } else {
        // On overflow the builtin leaves the wrapped sum in acc, so it has to be replaced.
        // Overflow needs both operands to have the same sign, so the sign of the bias tells which
        // limit was passed. The multiplier step then limits the accumulator to +-2^47 anyway.
        if (bias != nullptr && __builtin_add_overflow(acc, tensor_data<int64_t>(bias)[o], &acc)) {
          acc = tensor_data<int64_t>(bias)[o] > 0 ? INT64_MAX : INT64_MIN;
        }
        v = multiply_by_quantized_multiplier(acc, m.multiplier, m.shift);
      }
      y[int64_t{n} * units + o] = clamp_to<int16_t>(int64_t{v} + data->output_offset,
                                                    data->activation_min, data->activation_max);
    }
  }
}

// Output rows start from the bias (or 0).
void init_rows(const Tensor* bias, int32_t units, int32_t batch, float* y) {
  // The matrix products of the float and hybrid paths accumulate into y, so each row must hold its
  // starting value before they run.
  if (bias != nullptr) {
    vector_batch_vector_assign(tensor_data<float>(bias), units, batch, y);
  } else {
    for (int64_t i = 0; i < int64_t{units} * batch; ++i) y[i] = 0.0f;
  }
}

Status fully_connected_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const FullyConnectedData*>(node->user_data);
  const auto* params = static_cast<const FullyConnectedParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights = node_input(context, node, 1);
  const Tensor* bias = node_input(context, node, 2);
  Tensor* output = node_output(context, node, 0);
  // Covers zero units and an empty batch, leaving nothing for the kernels to write.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const int32_t units = tensor_dim(weights, 0);
  const int32_t input_size = tensor_dim(weights, 1);
  const int32_t batch = static_cast<int32_t>(tensor_num_elements(input) / input_size);
  if (data->mode == kModeInteger) {
    switch (input->type) {
      case kTfLiteInt8:
        integer_int8_invoke(context, node, data, input, weights, bias, output, units, input_size,
                            batch);
        break;
      case kTfLiteUInt8:
        integer_uint8_invoke(data, input, weights, bias, output, units, input_size, batch);
        break;
      // Prepare lets through only int8, uint8 and int16 inputs in this mode, so the default case
      // is int16.
      default:
        integer_int16_invoke(data, input, weights, bias, output, units, input_size, batch);
        break;
    }
    return kTfLiteOk;
  }
  const float* x = tensor_data<float>(input);
  float* y = tensor_data<float>(output);
  init_rows(bias, units, batch, y);
  const int32_t total = units * batch;
  if (!data->hybrid) {
    matrix_batch_vector_multiply_accumulate(tensor_data<float>(weights), units, input_size, x,
                                            batch, y);
    const ActivationRange range = activation_range(params->activation);
    for (int32_t i = 0; i < total; ++i) y[i] = activation_clamp(y[i], range);
    return kTfLiteOk;
  }
  // With an all-zero input the product adds nothing, so y already holds the bias and just the
  // activation below remains to be applied.
  if (!is_zero_vector(x, batch * input_size)) {
    int8_t* quantized = tensor_data<int8_t>(node_temporary(context, node, 0));
    float* factors = tensor_data<float>(node_temporary(context, node, 1));
    int32_t* offsets = tensor_data<int32_t>(node_temporary(context, node, 2));
    const bool asymmetric = params->asymmetric_quantize_inputs;
    quantize_rows(x, batch, input_size, asymmetric, quantized, factors, offsets);
    const bool per_channel = weights->quantization.count > 1;
    if (!per_channel) {
      // Folds the single weight scale into each row factor: a row factor of 0.02 and a weight
      // scale of 0.5 make 0.01, so an integer product of 300 adds 3.0. Scaling in place does not
      // build up over runs, because quantize_rows supplies the factors anew before each use.
      for (int32_t b = 0; b < batch; ++b) factors[b] *= weights->params.scale;
    }
    // Per-channel scales are passed separately since they vary by output row while the factors
    // vary by input row. Offsets and row sums go together: both are given for asymmetric inputs
    // and both are null otherwise.
    matrix_batch_vector_multiply_accumulate(
        tensor_data<int8_t>(weights), units, input_size, quantized, factors, batch, y,
        per_channel ? weights->quantization.scale : nullptr, asymmetric ? offsets : nullptr,
        asymmetric ? data->row_sums : nullptr);
  }
  // Works in place, and sits outside the zero-input test so that rows holding only the bias are
  // activated too.
  apply_activation_to_vector(y, total, params->activation, y);
  return kTfLiteOk;
}

}  // namespace

// The registration is a function-local static, so every call returns the same pointer and it stays
// valid after the function returns.
const Registration* register_fully_connected() {
  static const Registration r = {fully_connected_init, nullptr, fully_connected_prepare,
                                 fully_connected_invoke, "FULLY_CONNECTED"};
  return &r;
}

}  // namespace sonmira::tflite
