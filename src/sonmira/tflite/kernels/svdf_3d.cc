// Svdf3D: a multi-channel SVDF. The input's feature vector is split into
// channel_num slices of u = input_size / channel_num values; channel c runs a
// plain SVDF with its own feature weights (slice c of weights_feature) and
// time weights (slice c of weights_time) over its part of one variable state
// [channel_num, batch, num_filters x memory_size]. All channels share the
// rank and the activation; the outputs of channel c fill units
// c x num_units ... of each output row.
//
// Hybrid evaluation (int8 or uint8 feature weights, read as int8) quantises
// each channel's slice of a batch row separately and keeps one scaling factor
// per slice, so every channel is scaled by its own factor; the time weights
// are dequantised once into a persistent temporary on the first invocation.
//
// The checks report "file:line text" with the line numbers of the operator's
// reference diagnostics, which tools and logs key on, so they are given
// explicitly instead of taken from __LINE__.
#include "sonmira/tflite/kernels/svdf_3d.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flatbuffers/flexbuffers.h"
#include "sonmira/support/check.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {

// Reports "file:line a != b (va != vb)" and fails when the values differ.
#define SVDF3D_ENSURE_EQ_TEXT(context, line, text_a, text_b, a, b)                       \
  do {                                                                                   \
    const int64_t svdf_a_ = static_cast<int64_t>(a);                                     \
    const int64_t svdf_b_ = static_cast<int64_t>(b);                                     \
    if (svdf_a_ != svdf_b_) {                                                            \
      context_report_error((context), "%s:%d %s != %s (%d != %d)", __FILE__, (line),    \
                           (text_a), (text_b), static_cast<int>(svdf_a_),                \
                           static_cast<int>(svdf_b_));                                   \
      return kTfLiteError;                                                               \
    }                                                                                    \
  } while (0)
// Stringises the arguments as spelled, so a failed type check names kTfLiteFloat32 next to the
// numeric values. The _TEXT form above serves checks whose reported wording differs from the
// expression compared here.
#define SVDF3D_ENSURE_EQ(context, line, a, b) SVDF3D_ENSURE_EQ_TEXT(context, line, #a, #b, a, b)

// Reports "file:line text was not true." and fails when the condition is false.
#define SVDF3D_ENSURE(context, line, cond)                                               \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      context_report_error((context), "%s:%d %s was not true.", __FILE__, (line), #cond); \
      return kTfLiteError;                                                               \
    }                                                                                    \
  } while (0)

// Init reserves this many tensors before the weight types are known, so it has to cover the hybrid
// case and match the number of slots below.
constexpr int32_t kTemporaryCount = 5;
// Slot numbers are offsets from scratch_tensor_index. A float node attaches just the first two, so
// kScratch and kStackedInput have to stay in front of the hybrid slots.
enum Temporary : int32_t {
  kScratch = 0,                // [channel_num, batch, num_filters], input type
  kStackedInput = 1,           // [channel_num, batch, u], input type
  kStackedInputQuantized = 2,  // hybrid: as stacked input, weights_feature type
  kScalingFactors = 3,         // hybrid: [channel_num, batch], float32
  kFloatWeightsTime = 4,       // hybrid: as weights_time, float32, persistent
};

// Per-node record made by init, carried in node->user_data through prepare and invoke, and
// released by svdf_3d_free. It has to stay a plain struct, because it comes from calloc and goes
// back through free without a constructor or destructor.
struct Svdf3dData {
  int32_t is_relu;
  // Number of consecutive filters summed into one output unit. Prepare demands that it is positive
  // and divides num_filters, since both evaluations divide by it.
  int32_t rank;
  int32_t scratch_tensor_index;  // first of kTemporaryCount tensors
  bool float_weights_time_initialized;  // the option as given (see float_weights_time_ready)
  bool valid;                    // the activation option was accepted
  bool float_weights_time_ready; // the dequantised time weights have been computed
};

// Parses the options and reserves the temporaries. Bad options still yield a record, with valid
// left false, so that the failure surfaces as an error from prepare; a null return, when the
// allocation fails, is refused there as well.
void* svdf_3d_init(Context* context, const char* buffer, size_t length) {
  auto* data = static_cast<Svdf3dData*>(calloc(1, sizeof(Svdf3dData)));
  if (data == nullptr) return nullptr;
  // Zero could be a real tensor index, so -1 marks that no temporaries are reserved until
  // context_add_tensors succeeds.
  data->scratch_tensor_index = -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  flexbuffers::Map map = flexbuffers::Map::EmptyMap();
  // A buffer that is not a valid FlexBuffer reads like an empty map.
  if (bytes != nullptr && length > 0 && flexbuffers::VerifyBuffer(bytes, length)) {
    map = flexbuffers::GetRoot(bytes, length).AsMap();
  }
  // A missing key reads as 0, which the rank > 0 check in prepare then rejects. The value is
  // narrowed to eight bits before it is stored, so 128 turns into -128 and is rejected too.
  data->rank = static_cast<int8_t>(map["rank"].AsInt64());
  data->float_weights_time_initialized = map["float_weights_time_initialized"].AsInt64() != 0;
  const flexbuffers::String activation = map["fused_activation_function"].AsString();
  const char* activation_string = activation.c_str();
  // The comparison is exact and case-sensitive. These two names are the whole accepted set;
  // anything else leaves valid false and makes prepare fail.
  if (strcmp(activation_string, "RELU") == 0) {
    data->is_relu = 1;
    data->valid = true;
  } else if (strcmp(activation_string, "NONE") == 0) {
    data->is_relu = 0;
    data->valid = true;
  } else {
    fprintf(stderr, "%s\n", "activation_string == \"RELU\" || activation_string == \"NONE\"");
    data->valid = false;
  }
  int32_t first = -1;
  // One call reserves the whole block, which is why prepare can address slot i as first + i
  // without storing each index.
  if (context_add_tensors(context, kTemporaryCount, &first) == kTfLiteOk) {
    data->scratch_tensor_index = first;
  }
  return data;
}

// The counterpart of the calloc in init. It also accepts the null that init returns when
// allocation fails.
void svdf_3d_free(Context* /*context*/, void* buffer) { free(buffer); }

// Sets up temporary `slot` with a type, a shape and an allocation kind.
Status setup_temporary(Context* context, Node* node, int32_t slot, TensorType type, int32_t rank,
                       const int32_t* dims, AllocationType allocation) {
  // Depends on node->temporaries already being filled in, so prepare attaches the index array
  // before its first call here. A slot without a tensor gives an error instead of a write through
  // null.
  Tensor* t = node_temporary(context, node, slot);
  if (t == nullptr) return kTfLiteError;
  t->type = type;
  t->allocation_type = allocation;
  return context_resize_tensor_dims(context, t, rank, dims);
}

// Checks every shape relation that the pointer arithmetic in invoke depends on, then sizes the
// output and the temporaries. Invoke repeats the null checks but not the shape checks, so a
// relation dropped here would let the evaluations read or write out of bounds.
Status svdf_3d_prepare(Context* context, Node* node) {
  auto* data = static_cast<Svdf3dData*>(node->user_data);
  if (data == nullptr || !data->valid) return kTfLiteError;
  const int32_t rank = data->rank;

  SVDF3D_ENSURE_EQ(context, 152, node->outputs->size, 1);
  SVDF3D_ENSURE_EQ(context, 153, node->inputs->size, 5);
  const Tensor* input = node_input(context, node, 0);
  SVDF3D_ENSURE(context, 156, input != nullptr);
  const Tensor* weights_feature = node_input(context, node, 1);
  SVDF3D_ENSURE(context, 159, weights_feature != nullptr);
  const Tensor* weights_time = node_input(context, node, 2);
  SVDF3D_ENSURE(context, 162, weights_time != nullptr);
  SVDF3D_ENSURE_EQ(context, 164, input->type, kTfLiteFloat32);
  // Shapes every index below relies on.
  SVDF3D_ENSURE_EQ_TEXT(context, 165, "NumDimensions(input)", "2", tensor_num_dimensions(input), 2);
  SVDF3D_ENSURE_EQ_TEXT(context, 166, "NumDimensions(weights_feature)", "3",
                        tensor_num_dimensions(weights_feature), 3);
  SVDF3D_ENSURE_EQ_TEXT(context, 167, "NumDimensions(weights_time)", "3",
                        tensor_num_dimensions(weights_time), 3);

  // 64-bit, so that products of dimensions from different tensors cannot overflow.
  const int64_t channel_num = weights_time->dims->data[0];
  const int64_t num_filters = weights_feature->dims->data[1];
  const int64_t memory_size = weights_time->dims->data[2];
  const int64_t batch_size = input->dims->data[0];
  SVDF3D_ENSURE(context, 170, channel_num > 0);
  SVDF3D_ENSURE(context, 171, memory_size > 0);
  SVDF3D_ENSURE(context, 175, rank > 0);
  // Has to follow the rank > 0 check, as a zero rank would make the remainder undefined.
  // Divisibility keeps each output unit inside one channel's filters.
  SVDF3D_ENSURE_EQ(context, 176, num_filters % rank, 0);
  const int64_t num_units = num_filters / rank;
  const int64_t input_size = input->dims->data[1];

  // Guarantees that a row splits into channels with nothing left over. With 2 channels and feature
  // weights of shape [2, 4, 3], the input has to be 6 wide, and u becomes 3.
  SVDF3D_ENSURE_EQ(context, 182, input->dims->data[1],
                   weights_feature->dims->data[2] * channel_num);
  SVDF3D_ENSURE_EQ(context, 183, weights_time->dims->data[1], num_filters);
  SVDF3D_ENSURE_EQ(context, 184, weights_feature->dims->data[0], channel_num);
  const Tensor* bias = node_input(context, node, 3);
  // The bias is optional: a node without one passes these checks, and finish_evaluation then skips
  // the addition. When present it covers the units of all channels in one vector, not one vector
  // per channel.
  if (bias != nullptr) {
    SVDF3D_ENSURE_EQ_TEXT(context, 186, "NumDimensions(bias)", "1", tensor_num_dimensions(bias), 1);
    SVDF3D_ENSURE_EQ(context, 187, bias->dims->data[0], num_units * channel_num);
    SVDF3D_ENSURE_EQ(context, 188, bias->type, kTfLiteFloat32);
  }

  const Tensor* activation_state = node_input(context, node, 4);
  SVDF3D_ENSURE(context, 193, activation_state != nullptr);
  Tensor* output = node_output(context, node, 0);
  SVDF3D_ENSURE(context, 195, output != nullptr);
  SVDF3D_ENSURE_EQ(context, 196, activation_state->type, kTfLiteFloat32);
  // Each invocation shifts and rewrites the state in place, so it cannot live in constant data.
  SVDF3D_ENSURE(context, 197, !tensor_is_constant(activation_state));
  SVDF3D_ENSURE_EQ_TEXT(context, 198, "NumDimensions(activation_state)", "3",
                        tensor_num_dimensions(activation_state), 3);
  SVDF3D_ENSURE_EQ_TEXT(context, 199, "SizeOfDimension(activation_state, 0)", "channel_num",
                        activation_state->dims->data[0], channel_num);
  SVDF3D_ENSURE_EQ_TEXT(context, 200, "SizeOfDimension(activation_state, 1)", "batch_size",
                        activation_state->dims->data[1], batch_size);
  // The memory of one filter is contiguous in the last dimension. With 4 filters and a memory of 5
  // that dimension is 20, and filter 2 occupies elements 10 to 14.
  SVDF3D_ENSURE_EQ_TEXT(context, 202, "SizeOfDimension(activation_state, 2)",
                        "memory_size * num_filters", activation_state->dims->data[2],
                        memory_size * num_filters);
  SVDF3D_ENSURE_EQ(context, 203, output->type, kTfLiteFloat32);

  // With 2 channels, 4 filters and rank 2, each channel yields 2 units, so a batch of 3 gives an
  // output of shape [3, 4].
  const int32_t output_dims[2] = {static_cast<int32_t>(batch_size),
                                  static_cast<int32_t>(num_units * channel_num)};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, output, 2, output_dims));

  // Only the feature weights decide the mode. The time weights then have to agree with it: 8-bit
  // in the hybrid case, float otherwise.
  const bool is_hybrid =
      weights_feature->type == kTfLiteUInt8 || weights_feature->type == kTfLiteInt8;
  if (is_hybrid) {
    SVDF3D_ENSURE(context, 212,
                  weights_time->type == kTfLiteInt8 || weights_time->type == kTfLiteUInt8);
  } else {
    // Any other feature weight type is refused when the node runs.
    SVDF3D_ENSURE_EQ(context, 214, weights_time->type, kTfLiteFloat32);
  }
  const int32_t temporaries = is_hybrid ? kTemporaryCount : 2;
  // A new index array is requested on every prepare, because its length depends on the mode: 2
  // entries for float, 5 for hybrid.
  node->temporaries = context_int_array(context, temporaries);
  if (node->temporaries == nullptr) return kTfLiteError;
  for (int32_t i = 0; i < temporaries; ++i) {
    // When init could not reserve tensors, each entry becomes -1 rather than an offset from -1,
    // which would otherwise point slot 1 at tensor 0.
    node->temporaries->data[i] =
        data->scratch_tensor_index >= 0 ? data->scratch_tensor_index + i : -1;
  }

  // Exact division, since the input width was checked to be a multiple of channel_num, which is
  // itself known to be positive.
  const int32_t u = static_cast<int32_t>(input_size / channel_num);
  const int32_t c32 = static_cast<int32_t>(channel_num);
  const int32_t b32 = static_cast<int32_t>(batch_size);
  SVDF3D_ENSURE(context, 231, node_temporary(context, node, kScratch) != nullptr);
  const int32_t scratch_dims[3] = {c32, b32, static_cast<int32_t>(num_filters)};
  KERNEL_ENSURE_OK(context, setup_temporary(context, node, kScratch, input->type, 3, scratch_dims,
                                            kAllocationArena));
  SVDF3D_ENSURE(context, 245, node_temporary(context, node, kStackedInput) != nullptr);
  const int32_t stacked_dims[3] = {c32, b32, u};
  KERNEL_ENSURE_OK(context, setup_temporary(context, node, kStackedInput, input->type, 3,
                                            stacked_dims, kAllocationArena));
  if (is_hybrid) {
    SVDF3D_ENSURE(context, 261, node_temporary(context, node, kStackedInputQuantized) != nullptr);
    // Takes the type of the feature weights and the shape of the stacked input, as each quantised
    // slice lands at the same [channel, batch] position its float counterpart would have.
    KERNEL_ENSURE_OK(context, setup_temporary(context, node, kStackedInputQuantized,
                                              weights_feature->type, 3, stacked_dims,
                                              kAllocationArena));
    SVDF3D_ENSURE(context, 277, node_temporary(context, node, kScalingFactors) != nullptr);
    const int32_t factor_dims[2] = {c32, b32};
    KERNEL_ENSURE_OK(context, setup_temporary(context, node, kScalingFactors, kTfLiteFloat32, 2,
                                              factor_dims, kAllocationArena));
    SVDF3D_ENSURE(context, 294, node_temporary(context, node, kFloatWeightsTime) != nullptr);
    // Persistent rather than arena storage, because invoke fills this tensor once and reads it on
    // later runs. In the arena, other tensors could overwrite it between invocations.
    KERNEL_ENSURE_OK(context, setup_temporary(context, node, kFloatWeightsTime, kTfLiteFloat32,
                                              weights_time->dims->size, weights_time->dims->data,
                                              kAllocationPersistent));
    // Preparing again sets up the persistent tensor anew, so its earlier contents no longer count
    // and the next hybrid invocation recomputes them.
    data->float_weights_time_ready = false;
  }
  return kTfLiteOk;
}

// Shapes of one evaluation.
struct Geometry {
  // Fields are 32-bit, as tensor dimensions are. Offsets built from several of them are widened to
  // int64_t before multiplying, a habit to keep when adding new index arithmetic.
  int32_t channel_num;
  int32_t batch_size;
  // Width of a whole batch row across all channels, thus the stride between rows of the input; u
  // is the part that belongs to one channel.
  int32_t input_size;
  int32_t u;  // input_size / channel_num
  int32_t num_filters;
  int32_t memory_size;
  int32_t rank;
  int32_t num_units;
};

// Step 1: every state element moves one place toward the start.
void shift_state(float* state, int64_t size) {
  // The state is moved as one flat block, not filter by filter. With two filters of memory 3, [a1
  // a2 a3 b1 b2 b3] becomes [a2 a3 b1 b2 b3 b3]. The b1 that slipped into the first filter does no
  // harm, because finish_evaluation overwrites the last place of every filter. The ranges overlap,
  // hence memmove, and the size test keeps an empty state from producing a negative length.
  if (size > 1) memmove(state, state + 1, sizeof(float) * static_cast<size_t>(size - 1));
}

// Steps 4 to 9, shared by both evaluations; `scratch` holds the feature
// projections [channel][batch][filter] on entry.
void finish_evaluation(const Geometry& g, const float* weights_time, const float* bias,
                       bool is_relu, float* state, float* scratch, float* output) {
  // Scratch and state share the order channel, batch, filter, so a single flat index k walks both.
  const int64_t projections = int64_t{g.channel_num} * g.batch_size * g.num_filters;
  for (int64_t k = 0; k < projections; ++k) {
    // Stores the new projection in the newest place of filter k, replacing the stale value the
    // shift left there. With a memory of 3, k = 1 writes element 5. This must finish before the
    // loop below, which overwrites scratch with its own results.
    state[k * g.memory_size + g.memory_size - 1] = scratch[k];
  }
  CHECK_TRUE(g.num_filters == g.num_units * g.rank);
  // t[b][c][f], reusing the scratch storage.
  float* t = scratch;
  const int64_t filter_block = int64_t{g.num_filters} * g.memory_size;
  // Weighs each filter's memory with its time weights. The weights advance with the channel only,
  // so all batch rows of a channel share them, while the state advances with both. Results are
  // written batch first, unlike the channel-first state, so that all channels of one row lie side
  // by side for the reduction.
  for (int32_t c = 0; c < g.channel_num; ++c) {
    for (int32_t b = 0; b < g.batch_size; ++b) {
      batch_vector_batch_vector_dot_product(
          weights_time + c * filter_block, state + (int64_t{c} * g.batch_size + b) * filter_block,
          g.memory_size, g.num_filters, t + (int64_t{b} * g.channel_num + c) * g.num_filters);
    }
  }
  const int32_t units = g.num_units * g.channel_num;
  for (int32_t b = 0; b < g.batch_size; ++b) {
    float* out = output + int64_t{b} * units;
    // Sums each run of rank neighbouring filters into one unit. With 2 channels, 4 filters and
    // rank 2, the 8 values of a row become 4 units: units 0 and 1 from channel 0, units 2 and 3
    // from channel 1.
    reduction_sum_vector(t + int64_t{b} * g.channel_num * g.num_filters, out, units, g.rank);
    if (bias != nullptr) {
      for (int32_t j = 0; j < units; ++j) out[j] += bias[j];
    }
    if (is_relu) {
      // The comparison is false for NaN, so a NaN passes through to the output instead of turning
      // into 0. The clamp follows the bias, so the bias can lift a negative sum above zero.
      for (int32_t j = 0; j < units; ++j) out[j] = out[j] < 0.0f ? 0.0f : out[j];
    }
  }
}

// Regroups the input by channel, projects each channel through its own feature weights into
// scratch, and leaves the rest to finish_evaluation. The shift has to come first, since it frees
// the newest place that the new projections will fill.
void evaluate_float(const Geometry& g, const float* input, const float* weights_feature,
                    const float* weights_time, const float* bias, bool is_relu, float* state,
                    float* scratch, float* stacked_input, float* output) {
  shift_state(state, int64_t{g.channel_num} * g.batch_size * g.num_filters * g.memory_size);
  // The matrix multiply adds to its result, so anything left in scratch from the previous run
  // would leak into the projections.
  memset(scratch, 0,
         sizeof(float) * static_cast<size_t>(g.channel_num) * g.batch_size * g.num_filters);
  for (int32_t c = 0; c < g.channel_num; ++c) {
    for (int32_t b = 0; b < g.batch_size; ++b) {
      // Turns batch-first rows into channel-first ones, so that each channel's batch is one
      // contiguous block for the multiply. With 2 channels, 2 batch rows and u = 3, the slice of
      // channel 1 in row 0 moves from element 3 to element 6.
      memcpy(stacked_input + (int64_t{c} * g.batch_size + b) * g.u,
             input + int64_t{b} * g.input_size + int64_t{c} * g.u,
             sizeof(float) * static_cast<size_t>(g.u));
    }
  }
  const int64_t slice = int64_t{g.num_filters} * g.u;
  for (int32_t c = 0; c < g.channel_num; ++c) {
    matrix_batch_vector_multiply_accumulate(
        weights_feature + c * slice, g.num_filters, g.u,
        stacked_input + int64_t{c} * g.batch_size * g.u, g.batch_size,
        scratch + int64_t{c} * g.batch_size * g.num_filters);
  }
  finish_evaluation(g, weights_time, bias, is_relu, state, scratch, output);
}

// Same sequence as evaluate_float, with the projections computed on 8-bit values. It reads slices
// directly from the input, since quantising already writes them in channel-first order. State,
// scratch and output remain float, so finish_evaluation works unchanged on the dequantised time
// weights.
void evaluate_hybrid(const Geometry& g, const float* input, const int8_t* weights_feature,
                     float weights_feature_scale, const float* float_weights_time,
                     const float* bias, bool is_relu, float* state, float* scratch,
                     int8_t* quantized, float* scaling_factors, float* output) {
  shift_state(state, int64_t{g.channel_num} * g.batch_size * g.num_filters * g.memory_size);
  memset(scratch, 0,
         sizeof(float) * static_cast<size_t>(g.channel_num) * g.batch_size * g.num_filters);
  // An all-zero input would add nothing to the projections, so quantising and multiplying are
  // skipped and scratch keeps its zeros. The final steps still run, because older state entries go
  // on contributing to the output.
  if (!is_zero_vector(input, g.batch_size * g.input_size)) {
    for (int32_t b = 0; b < g.batch_size; ++b) {
      for (int32_t c = 0; c < g.channel_num; ++c) {
        // Shared index for the quantised slice and its scaling factor, laid out [channel, batch],
        // so that the multiply can take a channel's factors as one contiguous run.
        const int64_t slot = int64_t{c} * g.batch_size + b;
        float unused_min;
        float unused_max;
        symmetric_quantize_floats(input + int64_t{b} * g.input_size + int64_t{c} * g.u, g.u,
                                  quantized + slot * g.u, &unused_min, &unused_max,
                                  &scaling_factors[slot]);
        // Folds the weight scale into the slice's factor, so one multiplication turns an integer
        // sum back into a float. With an input factor of 0.02 and a weight scale of 0.5 the result
        // is 0.01, and an integer sum of 300 stands for 3.0. It must follow the quantise call,
        // which writes the factor.
        scaling_factors[slot] *= weights_feature_scale;
      }
    }
    const int64_t slice = int64_t{g.num_filters} * g.u;
    for (int32_t c = 0; c < g.channel_num; ++c) {
      matrix_batch_vector_multiply_accumulate(
          weights_feature + c * slice, g.num_filters, g.u,
          quantized + int64_t{c} * g.batch_size * g.u, scaling_factors + int64_t{c} * g.batch_size,
          g.batch_size, scratch + int64_t{c} * g.batch_size * g.num_filters);
    }
  }
  finish_evaluation(g, float_weights_time, bias, is_relu, state, scratch, output);
}

// Gathers the tensors and shapes, then dispatches on the feature weight type. Successful runs
// depend on the order of calls, as each one advances the activation state by a step; an empty
// output returns early and changes nothing.
Status svdf_3d_invoke(Context* context, Node* node) {
  auto* data = static_cast<Svdf3dData*>(node->user_data);
  const Tensor* input = node_input(context, node, 0);
  SVDF3D_ENSURE(context, 481, input != nullptr);
  const Tensor* weights_feature = node_input(context, node, 1);
  SVDF3D_ENSURE(context, 484, weights_feature != nullptr);
  const Tensor* weights_time = node_input(context, node, 2);
  SVDF3D_ENSURE(context, 487, weights_time != nullptr);
  const Tensor* bias = node_input(context, node, 3);
  Tensor* activation_state = node_input(context, node, 4);
  SVDF3D_ENSURE(context, 494, activation_state != nullptr);
  Tensor* scratch = node_temporary(context, node, kScratch);
  Tensor* stacked_input = node_temporary(context, node, kStackedInput);
  SVDF3D_ENSURE(context, 498, scratch != nullptr && stacked_input != nullptr);
  Tensor* output = node_output(context, node, 0);
  SVDF3D_ENSURE(context, 503, output != nullptr);
  // An empty output means no batch rows or no filters: the state is empty too.
  if (tensor_num_elements(output) == 0) return kTfLiteOk;

  Geometry g;
  g.channel_num = weights_time->dims->data[0];
  g.batch_size = input->dims->data[0];
  g.input_size = input->dims->data[1];
  // This division and the one for num_units rely on prepare having established non-zero divisors
  // and exact multiples.
  g.u = g.input_size / g.channel_num;
  g.num_filters = weights_feature->dims->data[1];
  g.memory_size = weights_time->dims->data[2];
  g.rank = data->rank;
  g.num_units = g.num_filters / g.rank;
  // A null pointer stands for an absent bias all the way down to finish_evaluation, which tests
  // for it.
  const float* bias_data = bias != nullptr ? tensor_data<float>(bias) : nullptr;
  const bool is_relu = data->is_relu != 0;

  switch (weights_feature->type) {
    case kTfLiteFloat32:
      evaluate_float(g, tensor_data<float>(input), tensor_data<float>(weights_feature),
                     tensor_data<float>(weights_time), bias_data, is_relu,
                     tensor_data<float>(activation_state), tensor_data<float>(scratch),
                     tensor_data<float>(stacked_input), tensor_data<float>(output));
      return kTfLiteOk;
    case kTfLiteUInt8:
    // Both 8-bit types share this path and have their bytes read as signed, so a stored byte of
    // 200 counts as -56.
    case kTfLiteInt8: {
      Tensor* quantized = node_temporary(context, node, kStackedInputQuantized);
      SVDF3D_ENSURE(context, 516, quantized != nullptr);
      Tensor* scaling_factors = node_temporary(context, node, kScalingFactors);
      SVDF3D_ENSURE(context, 519, scaling_factors != nullptr);
      Tensor* float_weights_time = node_temporary(context, node, kFloatWeightsTime);
      SVDF3D_ENSURE(context, 522, float_weights_time != nullptr);
      float* dequantized = tensor_data<float>(float_weights_time);
      if (!data->float_weights_time_ready) {
        // Computed even when the options claim it was initialised: nothing
        // else in this runtime fills the persistent tensor.
        const int8_t* w = tensor_data<int8_t>(weights_time);
        const int64_t n = tensor_num_elements(weights_time);
        // One scale applies to the whole tensor and no zero point is subtracted: with a scale of
        // 0.5, a weight of -6 becomes -3.0.
        for (int64_t i = 0; i < n; ++i) dequantized[i] = weights_time->params.scale * w[i];
        // Set only after the loop has filled the whole tensor. Later invocations reuse the values
        // until prepare clears the flag.
        data->float_weights_time_ready = true;
      }
      evaluate_hybrid(g, tensor_data<float>(input), tensor_data<int8_t>(weights_feature),
                      weights_feature->params.scale, dequantized, bias_data, is_relu,
                      tensor_data<float>(activation_state), tensor_data<float>(scratch),
                      tensor_data<int8_t>(quantized), tensor_data<float>(scaling_factors),
                      tensor_data<float>(output));
      return kTfLiteOk;
    }
    // Prepare lets through other feature weight types as long as the time weights are float, so
    // this is where they are turned down, before any state has been shifted.
    default:
      context_report_error(context, "Type %d not currently supported.",
                           static_cast<int>(weights_feature->type));
      return kTfLiteError;
  }
}

}  // namespace

// Returns the address of a function-local static, built on the first call and the same on every
// call. It stays valid for the life of the program, and callers must not free it.
const Registration* register_svdf_3d() {
  static const Registration r = {svdf_3d_init, svdf_3d_free, svdf_3d_prepare, svdf_3d_invoke,
                                 "Svdf3D"};
  return &r;
}

}  // namespace sonmira::tflite
