// SVDF (rank-r singular value decomposition filter) with a variable state
// [batch, memory_size x num_filters] laid out [b][f][m], newest slot last.
// Each step shifts the whole state one element toward its start, writes each
// filter's feature projection into its newest slot, takes the dot product of
// every filter's memory with its time weights, sums groups of `rank` filters
// into units, adds the bias and applies the vector activation.
//
// Hybrid path: constant int8 (or uint8 read as int8) feature and time weights
// with float activations. The input rows are quantised (symmetric, or
// asymmetric on request) for the feature projection; the time weights are
// dequantised once at prepare; an all-zero input gives a zero projection.
//
// Integer path: int8 input and feature weights, int16 time weights and
// state, an int32 bias and an int8 output. The feature projection
// sum (x - z_in) w_f is scaled by s_in s_wf / s_state and saturated to
// int16 into the state's newest slot; the time dot products with the int16
// memory, summed over rank and plus the bias, are scaled by
// s_state s_wt / s_out into the output, z_out added and clamped to int8.
// Both multipliers are derived from float products and quotients. The
// fused activation must be RELU (the form the converter writes), yet no
// clamp beyond the int8 range is applied, as in the integer arithmetic the
// converter's models are calibrated with. The state's zero point is taken
// as 0.
#include <cmath>
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {

// scratch [B, F]; hybrid: quantised input [B, I], row factors [B], row offsets [B].
constexpr int32_t kTemporaryCount = 4;

// One block per node, created in svdf_init, filled in by prepare and read by invoke. The pointers
// refer to persistent allocations made at prepare and are set only for the paths named beside
// them.
struct SvdfData {
  // Index of the first of kTemporaryCount consecutive context tensors; prepare reaches the others
  // by adding to it.
  int32_t first_temporary;
  bool hybrid;
  bool integer;
  const float* float_weights_time;  // hybrid: dequantised time weights [F, M]
  const int32_t* row_sums;          // hybrid asymmetric and integer: sums of the feature weight rows
  QuantizedMultiplier feature_to_state;  // integer: s_in s_wf / s_state
  QuantizedMultiplier state_to_output;   // integer: s_state s_wt / s_out
};

// Reserves the node's block and its temporary tensors. A null return ends up as null user_data,
// which svdf_prepare turns into an error.
void* svdf_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  auto* data = static_cast<SvdfData*>(context_allocate_persistent(context, sizeof(SvdfData)));
  if (data == nullptr) return nullptr;
  // All the temporaries are reserved here because the path is known only once prepare sees the
  // tensor types. The float and integer paths use just the first.
  if (context_add_tensors(context, kTemporaryCount, &data->first_temporary) != kTfLiteOk) {
    return nullptr;
  }
  return data;
}

bool is_int8_like(TensorType type) { return type == kTfLiteInt8 || type == kTfLiteUInt8; }

// NaN fails the comparison and infinity fails the finite test, so both are refused along with zero
// and negative scales.
bool positive_scale(float scale) { return scale > 0.0f && std::isfinite(scale); }

// Shapes are those of the float path; the types and scales are the
// integer path's.
Status svdf_integer_prepare(Context* context, Node* node, SvdfData* data) {
  const auto* params = static_cast<const SvdfParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights_feature = node_input(context, node, 1);
  const Tensor* weights_time = node_input(context, node, 2);
  const Tensor* bias = node_input(context, node, 3);
  const Tensor* state = node_input(context, node, 4);
  Tensor* output = node_output(context, node, 0);
  // The input was already found to be int8 by svdf_prepare, so only the other types are tested.
  // The bias may be absent.
  if (weights_feature->type != kTfLiteInt8 || weights_time->type != kTfLiteInt16 ||
      state->type != kTfLiteInt16 || output->type != kTfLiteInt8 ||
      (bias != nullptr && bias->type != kTfLiteInt32)) {
    return report_unsupported_types(context, node);
  }
  if (params->activation != kActivationRelu) {
    return report_unsupported_quantization(
        context, node, "an integer SVDF needs fused activation RELU, not %d",
        static_cast<int>(params->activation));
  }
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input), 2);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights_feature), 2);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights_time), 2);
  const int32_t batch = tensor_dim(input, 0);
  const int32_t input_size = tensor_dim(input, 1);
  const int32_t num_filters = tensor_dim(weights_feature, 0);
  const int32_t memory_size = tensor_dim(weights_time, 1);
  const int32_t rank = params->rank;
  KERNEL_ENSURE(context, rank >= 1);
  // Each unit sums exactly `rank` consecutive filters, so a remainder would leave filters without
  // a unit.
  KERNEL_ENSURE_EQ(context, num_filters % rank, 0);
  const int32_t num_units = num_filters / rank;
  KERNEL_ENSURE_EQ(context, tensor_dim(weights_feature, 1), input_size);
  KERNEL_ENSURE_EQ(context, tensor_dim(weights_time, 0), num_filters);
  KERNEL_ENSURE(context, memory_size >= 1);
  if (bias != nullptr) KERNEL_ENSURE_EQ(context, tensor_num_elements(bias), num_units);
  // Invoke writes the state in place and carries it from one call to the next, which a constant
  // tensor cannot support.
  KERNEL_ENSURE(context, !tensor_is_constant(state));
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(state), 2);
  KERNEL_ENSURE_EQ(context, tensor_dim(state, 0), batch);
  // Widened before multiplying so that a large memory and filter count cannot overflow int32 in
  // the comparison.
  KERNEL_ENSURE_EQ(context, tensor_dim(state, 1), int64_t{memory_size} * num_filters);
  const float scales[] = {input->params.scale, weights_feature->params.scale,
                          weights_time->params.scale, state->params.scale, output->params.scale};
  // The scales are multiplied and divided below, so a zero or non-finite one would spoil the
  // multipliers.
  for (float scale : scales) {
    if (!positive_scale(scale)) {
      return report_unsupported_quantization(context, node, "scale %g must be positive",
                                             static_cast<double>(scale));
    }
  }
  // One multiplier serves all filters in each stage, so separate scales per filter cannot be
  // represented.
  if (weights_feature->quantization.count > 1 || weights_time->quantization.count > 1) {
    return report_unsupported_types(context, node, "per-channel weights");
  }
  // Both ratios are formed in float.
  const float feature_ratio = input->params.scale * weights_feature->params.scale / state->params.scale;
  const float output_ratio = state->params.scale * weights_time->params.scale / output->params.scale;
  // With scales 0.5 for the input, 0.25 for the feature weights and 0.0625 for the state, the
  // ratio is 2, so a projection of 100 is stored as 200. A ratio that cannot be converted fails
  // prepare.
  KERNEL_ENSURE(context, quantize_multiplier(feature_ratio, &data->feature_to_state));
  KERNEL_ENSURE(context, quantize_multiplier(output_ratio, &data->state_to_output));
  data->integer = true;
  data->hybrid = false;
  // Allocated even for weights that are not constant, because invoke then refills this same buffer
  // on each call.
  auto* sums = static_cast<int32_t*>(
      context_allocate_persistent(context, sizeof(int32_t) * static_cast<size_t>(num_filters)));
  if (sums == nullptr) return kTfLiteError;
  if (tensor_is_constant(weights_feature)) {
    matrix_row_sums(tensor_data<int8_t>(weights_feature), num_filters, input_size, sums);
  }
  data->row_sums = sums;
  // Only the int32 scratch tensor is needed here. It holds the feature projections first and the
  // time products afterwards.
  node->temporaries = context_int_array(context, 1);
  if (node->temporaries == nullptr) return kTfLiteError;
  node->temporaries->data[0] = data->first_temporary;
  Tensor* scratch = node_temporary(context, node, 0);
  scratch->type = kTfLiteInt32;
  const int32_t scratch_dims[2] = {batch, num_filters};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, scratch, 2, scratch_dims));
  const int32_t out_dims[2] = {batch, num_units};
  return context_resize_tensor_dims(context, output, 2, out_dims);
}

Status svdf_integer_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const SvdfData*>(node->user_data);
  const auto* params = static_cast<const SvdfParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights_feature = node_input(context, node, 1);
  const Tensor* weights_time = node_input(context, node, 2);
  const Tensor* bias = node_input(context, node, 3);
  Tensor* state_tensor = node_input(context, node, 4);
  Tensor* output = node_output(context, node, 0);
  // Filters are a multiple of rank, so no units means no filters. Either way the state is empty
  // and there is no history to advance.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const int32_t batch = tensor_dim(input, 0);
  const int32_t input_size = tensor_dim(input, 1);
  const int32_t num_filters = tensor_dim(weights_feature, 0);
  const int32_t memory_size = tensor_dim(weights_time, 1);
  const int32_t rank = params->rank;
  const int32_t num_units = num_filters / rank;
  const int8_t* x = tensor_data<int8_t>(input);
  const int8_t* wf = tensor_data<int8_t>(weights_feature);
  const int16_t* wt = tensor_data<int16_t>(weights_time);
  int16_t* state = tensor_data<int16_t>(state_tensor);
  int32_t* scratch = tensor_data<int32_t>(node_temporary(context, node, 0));
  int8_t* y = tensor_data<int8_t>(output);
  // The const is cast away because weights that can change need fresh sums on each call, written
  // to the buffer from prepare.
  int32_t* row_sums = const_cast<int32_t*>(data->row_sums);
  if (!tensor_is_constant(weights_feature)) matrix_row_sums(wf, num_filters, input_size, row_sums);

  const int64_t state_size = int64_t{batch} * num_filters * memory_size;
  // Must come before the projection is stored. For two filters with three slots, a0 a1 a2 b0 b1 b2
  // becomes a1 a2 b0 b1 b2 b2; positions 2 and 5 then hold stale values, and these are exactly the
  // newest slots overwritten below. The ranges overlap, hence memmove. A one-element state has
  // nothing to keep.
  if (state_size > 1) {
    memmove(state, state + 1, sizeof(int16_t) * static_cast<size_t>(state_size - 1));
  }
  // Feature projection into the newest slot: sum of w (x - z_in).
  matrix_batch_vector_multiply_int32(wf, num_filters, input_size, x, batch, scratch);
  const int32_t input_offset = -input->params.zero_point;
  const QuantizedMultiplier m1 = data->feature_to_state;
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t f = 0; f < num_filters; ++f) {
      const int64_t k = int64_t{b} * num_filters + f;
      // Uses sum w (x - z) = sum w x - z sum w, so the multiply can work on raw input bytes. For w
      // = [2, 3], x = [5, 7] and z = 1, this is 31 - 5 = 26, the same as 2 * 4 + 3 * 6.
      const int32_t dot = wrapping_add(scratch[k], wrapping_mul(input_offset, row_sums[f]));
      // Index k counts filters across the whole batch, and the last of each run of memory_size
      // slots is the newest. Values beyond int16 saturate instead of wrapping.
      state[k * memory_size + memory_size - 1] = clamp_to<int16_t>(
          multiply_by_quantized_multiplier(dot, m1.multiplier, m1.shift), -32768, 32767);
    }
  }
  // Time weights against every filter's memory.
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t f = 0; f < num_filters; ++f) {
      // The projections are already in the state, so scratch can be overwritten with the time
      // products. Each filter pairs its own row of time weights with its own run of memory, oldest
      // slot first.
      const int16_t* memory = state + (int64_t{b} * num_filters + f) * memory_size;
      scratch[int64_t{b} * num_filters + f] =
          vector_vector_dot_product_int16(wt + int64_t{f} * memory_size, memory, memory_size);
    }
  }
  const int32_t* bv = bias != nullptr ? tensor_data<int32_t>(bias) : nullptr;
  const QuantizedMultiplier m2 = data->state_to_output;
  const int32_t output_offset = output->params.zero_point;
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t u = 0; u < num_units; ++u) {
      // The bias joins the sum before rescaling, so it counts in units of s_state * s_wt rather
      // than of the output scale.
      int32_t total = bv != nullptr ? bv[u] : 0;
      const int32_t* s = scratch + int64_t{b} * num_filters + int64_t{u} * rank;
      for (int32_t r = 0; r < rank; ++r) total = wrapping_add(total, s[r]);
      // With a ratio of 0.125 and an output zero point of 10, a total of 800 becomes 100 and then
      // 110. The sum is 64-bit so that adding the zero point cannot overflow before the clamp.
      const int64_t v =
          int64_t{multiply_by_quantized_multiplier(total, m2.multiplier, m2.shift)} + output_offset;
      y[int64_t{b} * num_units + u] = clamp_to<int8_t>(v, -128, 127);
    }
  }
  return kTfLiteOk;
}

// Picks one of three paths from the tensor types, checks the shapes, and sizes the temporaries and
// the output. An int8 input goes to svdf_integer_prepare; otherwise input and output must be
// float, and the feature weight type decides between plain float and hybrid.
Status svdf_prepare(Context* context, Node* node) {
  auto* data = static_cast<SvdfData*>(node->user_data);
  const auto* params = static_cast<const SvdfParams*>(node->builtin_data);
  KERNEL_ENSURE(context, data != nullptr);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 5);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights_feature = node_input(context, node, 1);
  const Tensor* weights_time = node_input(context, node, 2);
  const Tensor* bias = node_input(context, node, 3);
  const Tensor* state = node_input(context, node, 4);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && weights_feature != nullptr &&
                             weights_time != nullptr && state != nullptr && output != nullptr);
  // Leaves before the float checks below, which an integer node would fail. The integer flag set
  // there later sends svdf_invoke down the matching path.
  if (input->type == kTfLiteInt8) return svdf_integer_prepare(context, node, data);
  if (input->type != kTfLiteFloat32 || output->type != kTfLiteFloat32) {
    return report_unsupported_types(context, node);
  }
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input), 2);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights_feature), 2);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(weights_time), 2);
  const int32_t batch = tensor_dim(input, 0);
  const int32_t input_size = tensor_dim(input, 1);
  const int32_t num_filters = tensor_dim(weights_feature, 0);
  const int32_t memory_size = tensor_dim(weights_time, 1);
  const int32_t rank = params->rank;
  KERNEL_ENSURE(context, rank >= 1);
  KERNEL_ENSURE_EQ(context, num_filters % rank, 0);
  const int32_t num_units = num_filters / rank;
  KERNEL_ENSURE_EQ(context, tensor_dim(weights_feature, 1), input_size);
  KERNEL_ENSURE_EQ(context, tensor_dim(weights_time, 0), num_filters);
  KERNEL_ENSURE(context, memory_size >= 1);
  // The bias is optional, and has one value per unit rather than per filter.
  if (bias != nullptr) {
    if (bias->type != kTfLiteFloat32) return report_unsupported_types(context, node);
    KERNEL_ENSURE_EQ(context, tensor_num_elements(bias), num_units);
  }
  if (state->type != kTfLiteFloat32) return report_unsupported_types(context, node);
  KERNEL_ENSURE(context, !tensor_is_constant(state));
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(state), 2);
  KERNEL_ENSURE_EQ(context, tensor_dim(state, 0), batch);
  KERNEL_ENSURE_EQ(context, tensor_dim(state, 1), int64_t{memory_size} * num_filters);

  if (weights_feature->type == kTfLiteFloat32) {
    data->hybrid = false;
    if (weights_time->type != kTfLiteFloat32) return report_unsupported_types(context, node);
  } else if (is_int8_like(weights_feature->type)) {
    data->hybrid = true;
    if (!is_int8_like(weights_time->type)) return report_unsupported_types(context, node);
    // The values derived from the weights below are computed once, so later changes to either
    // tensor would not be seen.
    KERNEL_ENSURE(context, tensor_is_constant(weights_feature) && tensor_is_constant(weights_time));
    const int64_t count = tensor_num_elements(weights_time);
    auto* dequantized = static_cast<float*>(
        context_allocate_persistent(context, sizeof(float) * static_cast<size_t>(count)));
    if (dequantized == nullptr) return kTfLiteError;
    const int8_t* w = tensor_data<int8_t>(weights_time);
    // No zero point is subtracted, so the weights are taken as symmetric: with scale 0.5, a stored
    // -3 becomes -1.5.
    for (int64_t i = 0; i < count; ++i) dequantized[i] = weights_time->params.scale * w[i];
    data->float_weights_time = dequantized;
    // Only asymmetric inputs have a row offset to correct for, and the correction needs the sum of
    // each weight row. Symmetric inputs do without the buffer.
    if (params->asymmetric_quantize_inputs) {
      auto* sums = static_cast<int32_t*>(
          context_allocate_persistent(context, sizeof(int32_t) * static_cast<size_t>(num_filters)));
      if (sums == nullptr) return kTfLiteError;
      matrix_row_sums(tensor_data<int8_t>(weights_feature), num_filters, input_size, sums);
      data->row_sums = sums;
    }
  } else {
    return report_unsupported_types(context, node);
  }

  // The three extra tensors hold the quantised input and its per-row factors and offsets, which
  // the plain float path never needs.
  const int32_t temporaries = data->hybrid ? kTemporaryCount : 1;
  node->temporaries = context_int_array(context, temporaries);
  if (node->temporaries == nullptr) return kTfLiteError;
  for (int32_t i = 0; i < temporaries; ++i) node->temporaries->data[i] = data->first_temporary + i;
  Tensor* scratch = node_temporary(context, node, 0);
  scratch->type = kTfLiteFloat32;
  const int32_t scratch_dims[2] = {batch, num_filters};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, scratch, 2, scratch_dims));
  if (data->hybrid) {
    Tensor* quantized = node_temporary(context, node, 1);
    quantized->type = kTfLiteInt8;
    // The input was checked to be 2-D, so its own dims can serve directly as [batch, input_size].
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, quantized, 2, input->dims->data));
    Tensor* factors = node_temporary(context, node, 2);
    factors->type = kTfLiteFloat32;
    // The address of batch serves as a one-entry dimension list: one factor for each input row.
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, factors, 1, &batch));
    Tensor* offsets = node_temporary(context, node, 3);
    offsets->type = kTfLiteInt32;
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, offsets, 1, &batch));
  }
  // The memory length does not appear in the output, as each filter's history collapses to one
  // number per call.
  const int32_t out_dims[2] = {batch, num_units};
  return context_resize_tensor_dims(context, output, 2, out_dims);
}

// Runs one time step for float inputs: shift the state, project the input through the feature
// weights, store the result in the newest slots, then combine the whole memory with the time
// weights. The plain and hybrid paths differ only in the projection and in where the time weights
// come from. Each call changes the state, so repeating a call with the same input can give a
// different output.
Status svdf_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const SvdfData*>(node->user_data);
  if (data->integer) return svdf_integer_invoke(context, node);
  const auto* params = static_cast<const SvdfParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, 0);
  const Tensor* weights_feature = node_input(context, node, 1);
  const Tensor* weights_time = node_input(context, node, 2);
  const Tensor* bias = node_input(context, node, 3);
  Tensor* state_tensor = node_input(context, node, 4);
  Tensor* output = node_output(context, node, 0);
  // An empty output means no batch rows or no filters: the state is empty too.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;
  const int32_t batch = tensor_dim(input, 0);
  const int32_t input_size = tensor_dim(input, 1);
  const int32_t num_filters = tensor_dim(weights_feature, 0);
  const int32_t memory_size = tensor_dim(weights_time, 1);
  const int32_t rank = params->rank;
  const int32_t num_units = num_filters / rank;
  const float* x = tensor_data<float>(input);
  float* state = tensor_data<float>(state_tensor);
  float* scratch = tensor_data<float>(node_temporary(context, node, 0));
  float* y = tensor_data<float>(output);

  const int64_t state_size = int64_t{batch} * num_filters * memory_size;
  // Moves everything one element toward the start. The values that cross from one filter into the
  // one before land in newest slots, which are overwritten further down, so this must precede that
  // store.
  if (state_size > 1) memmove(state, state + 1, sizeof(float) * static_cast<size_t>(state_size - 1));
  // The multiplies below add to scratch, so it must start at zero. This also supplies the zero
  // projection when the hybrid multiply is skipped.
  memset(scratch, 0, sizeof(float) * static_cast<size_t>(batch) * num_filters);
  const float* time_weights;
  if (!data->hybrid) {
    matrix_batch_vector_multiply_accumulate(tensor_data<float>(weights_feature), num_filters,
                                            input_size, x, batch, scratch);
    time_weights = tensor_data<float>(weights_time);
  } else {
    // The test covers the whole batch: a zero row beside non-zero ones is still quantised. The
    // state has already been shifted, so a silent step still ages the memory.
    if (!is_zero_vector(x, batch * input_size)) {
      int8_t* quantized = tensor_data<int8_t>(node_temporary(context, node, 1));
      float* factors = tensor_data<float>(node_temporary(context, node, 2));
      int32_t* offsets = tensor_data<int32_t>(node_temporary(context, node, 3));
      const bool asymmetric = params->asymmetric_quantize_inputs;
      quantize_rows(x, batch, input_size, asymmetric, quantized, factors, offsets);
      // Folds the weight scale into each row's factor so that one multiplication turns an integer
      // dot product into a real value. A row factor of 0.5 and a weight scale of 0.25 give 0.125,
      // so a dot product of 40 adds 5.0.
      for (int32_t b = 0; b < batch; ++b) factors[b] *= weights_feature->params.scale;
      matrix_batch_vector_multiply_accumulate(tensor_data<int8_t>(weights_feature), num_filters,
                                              input_size, quantized, factors, batch, scratch,
                                              nullptr, asymmetric ? offsets : nullptr,
                                              asymmetric ? data->row_sums : nullptr);
    }
    // These were dequantised at prepare, so from here on both paths run the same float code.
    time_weights = data->float_weights_time;
  }
  // Newest memory slot of every filter.
  for (int64_t k = 0; k < int64_t{batch} * num_filters; ++k) {
    // Has to happen before the time products, which must include the current input and which reuse
    // scratch for their results.
    state[k * memory_size + memory_size - 1] = scratch[k];
  }
  for (int32_t b = 0; b < batch; ++b) {
    float* s = scratch + int64_t{b} * num_filters;
    // Treats the filters as the batch: num_filters pairs of vectors, each memory_size long, give
    // one value per filter in s.
    batch_vector_batch_vector_dot_product(time_weights,
                                          state + int64_t{b} * num_filters * memory_size,
                                          memory_size, num_filters, s);
    float* out = y + int64_t{b} * num_units;
    // Adds up each run of `rank` neighbouring filters. With rank 2, filter values 1, 2, 3, 4 give
    // units 3 and 7.
    reduction_sum_vector(s, out, num_units, rank);
    if (bias != nullptr) {
      const float* bv = tensor_data<float>(bias);
      for (int32_t u = 0; u < num_units; ++u) out[u] += bv[u];
    }
  }
  // Applied in place over all rows at once, and only after the bias has been added.
  apply_activation_to_vector(y, batch * num_units, params->activation, y);
  return kTfLiteOk;
}

}  // namespace

// Unlike a stateless kernel, this one registers an init function, since prepare and invoke both
// depend on the block it returns. The static object outlives the call, so the returned pointer
// stays valid.
const Registration* register_svdf() {
  static const Registration r = {svdf_init, nullptr, svdf_prepare, svdf_invoke, "SVDF"};
  return &r;
}

}  // namespace sonmira::tflite
