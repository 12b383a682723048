// Building the network records: NeuralNetData from a parsed NeuralNetConfig
// (derived patch geometry, padding and stacker step per layer) and a stream's
// NeuralNetState (activation buffers, scratch, start-up counters), with the
// reset that returns a state to its initial values.
//
// Besides the checks the layer chain needs (dimensions, divisors, start-up
// delays), the build measures what each layer's kernel will touch
// (layer_*_access) and refuses any layer that would read past its weights,
// biases, input or scratch or write past its output. Sizes are computed in 64
// bits so that no data-file value can wrap them. A network that builds
// therefore evaluates within its buffers.
#include <cmath>
#include <cstring>

#include "sonmira/math/fixed_point.h"
#include "sonmira/nn/layer_kernels.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/nn/tflite_c_wrappers.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"
#include "sonmira/support/resource_bounds.h"

namespace sonmira {
namespace {

// The float scale truncated toward zero; NaN becomes 0 and values outside
// the int32 range saturate, where a plain conversion would be undefined.
int32_t float_to_int32_truncated(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 and −2^31 are exact floats but INT32_MAX is not, so the tests compare against the powers
  // of two. The largest float below 2^31 is 2147483520, which the final cast converts without
  // overflow.
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Values of the network input one evaluation reads, in 64 bits.
int64_t input_size_wide(const NeuralNetData* data) {
  if (data->num_layers == 0) return 0;
  const LayerData* first = &data->layers[0];
  if (first->patch_size != 0 && first->input_rows == 0) {
    // Patches lie one after another, each padded to a multiple of 8 values: with patch_size 30 and
    // 4 patches, one evaluation reads 32 × 4 = 128 values rather than 120.
    return round_up(first->patch_size, 8) * first->num_patches;
  }
  return first->input_dimension;
}

// Steps 3 and 4 of the data build for layer i.
bool layer_build(int32_t i, int32_t stacker_step, const LayerConfig* config, LayerData* layer) {
  // Clearing first matters because several paths below leave fields unset: a fully connected layer
  // returns early and relies on zero patch fields, and layer_stacker_step stays 0 unless the last
  // step sets it.
  memset(layer, 0, sizeof(*layer));
  layer->weights_size = static_cast<int32_t>(config->weights_size);
  layer->biases_size = static_cast<int32_t>(config->biases_size);
  layer->bytes_per_weight = config->bytes_per_weight;
  layer->bytes_per_bias = config->bytes_per_bias;
  // Only the pointers are copied here, so the weight and bias blobs must stay alive as long as the
  // layer record is used.
  layer->weights = config->weights;
  layer->biases = config->biases;
  layer->output_scale = config->output_scale;
  layer->input_dimension = config->input_dimension;
  layer->output_dimension = config->output_dimension;
  layer->weights_stride = config->weights_stride;
  layer->activation_type = config->activation_type;
  layer->filter_type = config->filter_type;
  layer->patch_node_depth = static_cast<uint16_t>(config->patch_info.patch_node_depth);
  layer->delay_before_output = static_cast<uint16_t>(config->delay_before_output);
  layer->use_partial_input = config->use_partial_input;
  layer->layer_index = static_cast<uint8_t>(i);
  // The check applies to any layer, not just the first, and compares the 16-bit copy of the delay.
  if (stacker_step > 1 && layer->delay_before_output != 0) {
    log_error(
        "Layer %d requires a delay_before_output, but this is only supported with stacker_step "
        "of 1\n",
        i);
    return false;
  }

  const TwoDPatchConfig* patch = &config->patch_info;
  const int32_t dp = config->patch_dimension_DEPRECATED;
  // A nonzero square dimension takes precedence over patch_info for rows, columns and strides, and
  // turns a fully connected layer into a patch layer. With a value of 8 the patches are 8 × 8 with
  // stride 8, so they touch without overlapping, and patch_size is 64.
  if (dp != 0) {
    if (layer->filter_type == kFilterFullyConnected) layer->filter_type = kFilterPatches;
    const uint8_t side = static_cast<uint8_t>(dp);
    layer->patch_rows = layer->patch_cols = layer->stride_rows = layer->stride_cols = side;
  } else if (layer->filter_type != kFilterFullyConnected) {
    layer->patch_rows = patch->patch_rows;
    layer->patch_cols = patch->patch_cols;
    layer->stride_rows = patch->stride_rows;
    layer->stride_cols = patch->stride_cols;
  } else {
    // A fully connected layer needs no geometry. Its zero patch_size makes input_size_wide fall
    // back to input_dimension and makes the first input stride 0.
    return true;
  }

  // Tapped layers keep the patch and stride sizes set above but get no patch_size, patch count or
  // padding; those stay 0.
  if (layer->filter_type != kFilterTapped) {
    layer->patch_size = static_cast<uint16_t>(dp != 0 ? dp * dp : layer->patch_rows * layer->patch_cols);
    const uint32_t input = static_cast<uint32_t>(layer->input_dimension);
    const uint32_t output = static_cast<uint32_t>(layer->output_dimension);
    // Either the node depth is given and the patch count follows from the output size, or the
    // patch count follows from the input size and the depth from that. In the second case, input
    // 640, patch_size 64 and output 80 give 10 patches of depth 8.
    if (patch->patch_node_depth != 0) {
      const uint32_t depth = layer->patch_node_depth;
      // The branch was chosen by the config's own value, while the divisor is the copy narrowed to
      // 16 bits. That copy can be 0 even when the config's value is not, hence the separate guard.
      layer->num_patches = static_cast<uint16_t>(depth != 0 ? output / depth : 0);
    } else {
      layer->num_patches = static_cast<uint16_t>(layer->patch_size != 0 ? input / layer->patch_size : 0);
      layer->patch_node_depth =
          static_cast<uint16_t>(layer->num_patches != 0 ? output / layer->num_patches : 0);
    }
    layer->input_rows = static_cast<uint16_t>(patch->input_rows);
    layer->padding_type = patch->padding_type;
    const int32_t rows = layer->input_rows;
    const int32_t stride = layer->stride_rows;
    // Without padding a window must lie wholly inside the input: 40 rows, patch_rows 8 and stride
    // 4 give (40 − 8) / 4 + 1 = 9 output rows. A zero stride yields one row instead of a division
    // by zero.
    if (layer->padding_type == 0) {
      layer->output_rows =
          static_cast<uint16_t>((stride != 0 ? (rows - layer->patch_rows) / stride : 0) + 1);
      layer->pad_top = 0;
    } else if (layer->padding_type == 1) {
      // With padding the output has the row count divided by the stride, rounded up: 40 rows at
      // stride 4 give 43 / 4 = 10.
      layer->output_rows = static_cast<uint16_t>(stride != 0 ? (rows + stride - 1) / stride : 0);
      const int32_t rest = stride != 0 ? (rows - 1) % stride : 0;
      // This is the upper half of the total padding. For 40 rows, stride 4 and patch_rows 8, the
      // rest is 39 % 4 = 3 and pad_top is (7 − 3) / 2 = 2; the 10 windows span 9 × 4 + 8 = 44
      // rows, four more than the input. An odd total leaves the extra row at the bottom.
      layer->pad_top = static_cast<int8_t>((layer->patch_rows - 1 - rest) / 2);
    }
    // A row count in the config replaces the patch count derived above: 1 for pooling, the number
    // of weight rows for a convolution, so 1024 weights with a stride of 64 give 16. The node
    // depth is not recomputed, so it still reflects the earlier count; keep this block after that
    // derivation.
    if (layer->input_rows != 0) {
      if (layer->filter_type == kFilterMaxPooling) {
        layer->num_patches = 1;
      } else if (layer->filter_type == kFilterConvolution) {
        const uint32_t size = static_cast<uint32_t>(layer->weights_size);
        const uint32_t stride_bytes = static_cast<uint32_t>(layer->weights_stride);
        layer->num_patches = static_cast<uint16_t>(stride_bytes != 0 ? size / stride_bytes : 0);
      }
    }
  }
  // Layers other than a streaming convolution in first position keep a stacker step of 0, whatever
  // value the caller passed.
  if (i == 0 && layer->filter_type == kFilterStreamingConvolution) {
    layer->layer_stacker_step = static_cast<uint16_t>(stacker_step);
  }
  return true;
}

// The two dimensions of every layer of an embedded or layered network lie
// within their bound.
bool layer_dimensions_bounded(const LayerData* layer) {
  return resource_bound_check("LayerConfig.input_dimension", layer->input_dimension,
                              kMaxLayerDimension, "values") &&
         resource_bound_check("LayerConfig.output_dimension", layer->output_dimension,
                              kMaxLayerDimension, "values");
}

// Bytes of the NeuralNetState that neural_net_state_build takes for a
// network of model_type 0 whose dimensions are bounded.
int64_t layered_state_bytes(const NeuralNetData* data, int64_t scratch) {
  const uint32_t n = data->num_layers;
  int64_t activations = 0;
  // The sum must match how neural_net_state_build sizes its activations, including the rounding of
  // each layer's input to 8, or the bound checked at load would differ from what a stream takes.
  for (uint32_t i = 0; i + 1 < n; ++i) activations += round_up(data->layers[i + 1].input_dimension, 8);
  // Needs at least one layer, because n is unsigned and n − 1 would wrap. The two-layer minimum in
  // neural_net_data_build guarantees that.
  const int64_t outputs = data->layers[n - 1].output_dimension;
  // outputs (int32), float_outputs, int16_outputs; per layer an input
  // pointer and two counters.
  return activations + scratch + outputs * 10 + int64_t{n} * 12;
}

// Compares what each layer's kernel touches with the sizes of its blobs and
// buffers; logs the first problem and returns false.
bool layers_validate(const NeuralNetData* data, const NeuralNetConfig* config) {
  const int32_t n = static_cast<int32_t>(data->num_layers);
  // All dimensions are vetted in a pass of their own, because the size computations after it add
  // up and round values from the whole network, not just from the layer being checked.
  for (int32_t i = 0; i < n; ++i) {
    const LayerData* layer = &data->layers[i];
    if (layer->input_dimension < 0 || layer->output_dimension < 0) {
      log_error("Layer %d has a negative dimension (input %d, output %d)\n", i,
                layer->input_dimension, layer->output_dimension);
      return false;
    }
    if (!layer_dimensions_bounded(layer)) return false;
  }
  const int64_t input_size = input_size_wide(data);
  const int64_t scratch = neural_net_scratch_size(data);
  // A negative scratch size is the overflow signal of neural_net_scratch_size. It has to be caught
  // before the state size is computed, where it would be added as if it were a byte count.
  if (input_size > INT32_MAX || scratch < 0) {
    log_error("Network buffers exceed 2^31 bytes\n");
    return false;
  }
  // Refused here, at the data build, so that a data file whose streams could
  // never be built does not load.
  if (!resource_bound_check("Network state (activations, scratch and outputs)",
                            layered_state_bytes(data, scratch), kMaxNetworkStateBytes, "bytes")) {
    return false;
  }
  const uint16_t first_input_stride = neural_net_first_input_stride(&data->layers[0]);
  for (int32_t i = 0; i < n; ++i) {
    const LayerData* layer = &data->layers[i];
    // Capacities come from the config's sizes rather than from the layer record, whose sizes were
    // narrowed to int32.
    const LayerConfig* source = &config->layers[i];
    LayerAccess access;
    int64_t input_capacity;
    // The role decides which access function applies. With at least two layers, the first is never
    // also the last. The input capacities of later layers are rounded to 8 because
    // neural_net_state_build reserves their windows with the same rounding; changing one requires
    // changing the other.
    if (i == 0) {
      access = layer_first_access(layer, first_input_stride);
      input_capacity = round_up(input_size, 4);
    } else if (i == n - 1) {
      access = layer_last_access(layer);
      input_capacity = round_up(layer->input_dimension, 8);
    } else {
      access = layer_hidden_access(layer);
      input_capacity = round_up(layer->input_dimension, 8);
    }
    // Blobs span whole groups of 8 elements: the filler is readable.
    const int64_t weight_capacity =
        source->weights != nullptr && source->bytes_per_weight > 0
            ? round_up(source->weights_size, 8) * source->bytes_per_weight
            : 0;
    // Capacity is counted in 4-byte biases: 64 entries of 4 bytes hold 64, and 64 entries of 1
    // byte hold 16. Unlike the weights, the size is not rounded up to a group of 8.
    const int64_t bias_capacity = source->biases != nullptr && source->bytes_per_bias > 0
                                      ? int64_t{source->biases_size} * source->bytes_per_bias / 4
                                      : 0;
    if (access.weights_backward) {
      log_error("Layer %d's weight rows would start before its first weight\n", i);
      return false;
    }
    // Missing weights count as capacity 0, so a layer whose kernel reads any weight is refused
    // here.
    if (access.weight_bytes > weight_capacity) {
      log_error("Layer %d reads %lld weight bytes, but its weights hold %lld\n", i,
                static_cast<long long>(access.weight_bytes),
                static_cast<long long>(weight_capacity));
      return false;
    }
    // Biases may be absent: a null pointer skips the comparison instead of failing it.
    if (layer->biases != nullptr && access.biases > bias_capacity) {
      log_error("Layer %d reads %lld biases, but its biases hold %lld\n", i,
                static_cast<long long>(access.biases), static_cast<long long>(bias_capacity));
      return false;
    }
    if (access.positions_before) {
      log_error("Layer %d computes %d positions per call, but holds only %d\n", i,
                layer->layer_stacker_step, layer->num_patches);
      return false;
    }
    if (access.input_values > input_capacity) {
      log_error("Layer %d reads %lld input values, but its input holds %lld\n", i,
                static_cast<long long>(access.input_values),
                static_cast<long long>(input_capacity));
      return false;
    }
    if (access.rows_outside) {
      log_error("Layer %d pools rows beyond its %d input rows\n", i, layer->input_rows);
      return false;
    }
    if (access.outputs > layer->output_dimension) {
      log_error("Layer %d writes %lld values, but its output dimension is %d\n", i,
                static_cast<long long>(access.outputs), layer->output_dimension);
      return false;
    }
    // One scratch buffer serves the whole network, so each layer's need is compared with the
    // shared size. If a kernel starts using more scratch, neural_net_scratch_size has to grow with
    // it, or the network is refused here.
    if (access.scratch_bytes > scratch) {
      log_error("Layer %d needs %lld bytes of scratch, but the network has %lld\n", i,
                static_cast<long long>(access.scratch_bytes), static_cast<long long>(scratch));
      return false;
    }
  }
  return true;
}

// model_type 2 or 3: two placeholder layers around an embedded model whose
// tensor sizes give the input and output dimensions. A temporary interpreter
// measures them; each state later builds its own.
NeuralNetData* embedded_data_build(const NeuralNetConfig* config, NeuralNetData* storage,
                                   StructArena* arena) {
  // Storage supplied by the caller may hold old contents and is cleared. The layers array
  // allocated below is not cleared here, and only part of its fields are assigned.
  NeuralNetData* data = arena_new(arena, storage, 1);
  if (data == nullptr) return nullptr;
  if (storage != nullptr) memset(data, 0, sizeof(*data));
  data->model_type = static_cast<int32_t>(config->model_type);
  data->model_output_scale = float_to_int32_truncated(config->model_output_scale);
  if (!VERIFY_UINT_EQ(config->num_layers, 2)) return nullptr;
  data->num_layers = 2;
  data->num_state_tensors = config->num_state_tensors;
  if (!arena_alloc_array(&data->layers, 2, arena)) return nullptr;
  // The model bytes are referenced, not copied. neural_net_state_build creates further
  // interpreters from this pointer, so the bytes must outlive the data record.
  data->model = config->external_model;
  data->model_size = static_cast<int32_t>(config->external_model_size);
  // An oversized value has already been narrowed by the assignment above; returning here keeps the
  // narrowed size from reaching the interpreter.
  if (config->external_model_size > INT32_MAX) {
    log_error("Embedded model of %u bytes is too large\n", config->external_model_size);
    return nullptr;
  }

  // The handle is heap memory, outside the arena. Until it is destroyed below, every return must
  // destroy it first.
  TfliteInterpreter* interpreter = tflite_interpreter_create(data->model, data->model_size);
  if (interpreter == nullptr) return nullptr;
  // Without input tensor 0 no evaluation could ever produce an output.
  if (tflite_interpreter_input(interpreter, 0) == nullptr) {
    log_error("Embedded model has no input tensor\n");
    tflite_interpreter_destroy(interpreter);
    return nullptr;
  }
  const int32_t input_dimension = tflite_interpreter_input_count(interpreter, 0);
  // A config that declares more state tensors than the model has outputs gives a negative count,
  // for example 3 − 5 = −2, and the check below refuses that as well.
  const int64_t output_tensors =
      tflite_interpreter_non_state_outputs(interpreter, data->num_state_tensors);
  // A model can carry any number of outputs: refused with the check's line.
  if (!VERIFY_TRUE(output_tensors == 1 || output_tensors == 2)) {
    tflite_interpreter_destroy(interpreter);
    return nullptr;
  }
  // The network's outputs are the values of output 0 followed by those of output 1 if it holds no
  // state: tensors of 20 and 4 values give 24. The 64-bit sum cannot overflow before it is
  // bounded.
  int64_t output_dimension = tflite_interpreter_output_count(interpreter, 0);
  if (output_tensors == 2) output_dimension += tflite_interpreter_output_count(interpreter, 1);
  // Destroying the interpreter before the bound checks means their failure path has nothing to
  // release.
  tflite_interpreter_destroy(interpreter);
  if (!resource_bound_check("Embedded model input (values of input tensor 0)", input_dimension,
                            kMaxLayerDimension, "values") ||
      !resource_bound_check("Embedded model output (values of its non-state outputs)",
                            output_dimension, kMaxLayerDimension, "values")) {
    return nullptr;
  }

  // The placeholders split the roles: the first holds the input dimension, the last the output
  // dimension, from which neural_net_state_build takes num_outputs. Reading config entries 0 and 1
  // relies on the earlier check that there are exactly two layers.
  LayerData* first = &data->layers[0];
  first->input_dimension = input_dimension;
  first->delay_before_output = static_cast<uint16_t>(config->layers[0].delay_before_output);
  first->output_scale = config->layers[0].output_scale;
  first->bytes_per_weight = 1;
  first->bytes_per_bias = 4;
  first->layer_index = 0;
  LayerData* last = &data->layers[1];
  last->output_dimension = static_cast<int32_t>(output_dimension);
  last->output_scale = config->layers[1].output_scale;
  last->bytes_per_weight = 1;
  last->bytes_per_bias = 4;
  last->layer_index = 1;
  data->output_function = config->output_function;
  return data;
}

}  // namespace

// Gives the distance, in input values, between the starts of neighbouring patches. Overlapping
// patches advance by stride_cols columns, each padded to 8 rows: patch_rows 6 and stride_cols 5
// give 8 × 5 = 40. Otherwise the step is a whole padded patch, so patch_size 30 gives 32. With
// input_rows set the result is 0.
uint16_t neural_net_first_input_stride(const LayerData* first) {
  if (first->input_rows != 0) return 0;
  if (first->stride_cols < first->patch_cols) {
    return static_cast<uint16_t>(round_up(first->patch_rows, 8) * first->stride_cols);
  }
  return static_cast<uint16_t>(round_up(first->patch_size, 8));
}

// Takes the largest need of any layer rather than the sum, since the layers share one buffer.
// Embedded models and empty networks need 0 bytes. A size beyond int32 is reported as −1, so
// callers must test for a negative result before using it.
int64_t neural_net_scratch_size(const NeuralNetData* data) {
  if (data->model_type != static_cast<int32_t>(kModelTypeLayers) || data->num_layers == 0) {
    return 0;
  }
  int64_t size = 0;
  const LayerData* first = &data->layers[0];
  // A convolution in first position is counted twice, here and in the loop, and the larger need
  // wins. With a weights_stride of 64 and 20 patches, this gives 128 and the loop gives 64 + 4 ×
  // 20 = 144.
  if (first->filter_type == kFilterConvolution) {
    const int64_t window = 2 * int64_t{first->weights_stride};
    if (window > size) size = window;
  }
  // The last layer is left out, so it adds nothing to the shared size; layers_validate still
  // compares its scratch need with the result.
  for (uint32_t i = 0; i + 1 < data->num_layers; ++i) {
    const LayerData* layer = &data->layers[i];
    int64_t need = 0;
    if (layer->filter_type == kFilterMaxPooling) {
      need = int64_t{layer->patch_node_depth} * layer->input_rows;
    } else if (layer->filter_type == kFilterConvolution) {
      need = int64_t{layer->weights_stride} + 4 * int64_t{layer->num_patches};
    }
    if (need > size) size = need;
  }
  size = round_up(size, 8);
  return size > INT32_MAX ? -1 : size;
}

// Embedded models take a separate path that ignores stacker_step. For layered networks all records
// are built before any is validated, because the checks need sizes taken across the network.
// Failure returns null without giving back what was already taken from the arena.
NeuralNetData* neural_net_data_build(int32_t stacker_step, const NeuralNetConfig* config,
                                     NeuralNetData* storage, StructArena* arena) {
  const uint32_t model_type = config->model_type;
  if (model_type == kModelTypeEmbedded || model_type == kModelTypeEmbeddedAlias) {
    return embedded_data_build(config, storage, arena);
  }
  if (model_type != kModelTypeLayers) {
    log_error("Invalid model type: %d\n", static_cast<int>(model_type));
    return nullptr;
  }
  // A first layer (int16 input) and a last layer (raw outputs) are distinct roles.
  if (config->num_layers < 2) {
    log_error("A network of model_type 0 needs at least two layers, but this one has %u\n",
              config->num_layers);
    return nullptr;
  }
  // The count is bounded before it sizes the layers array.
  if (!resource_bound_check("NeuralNetConfig.num_layers", config->num_layers, kMaxNetworkLayers,
                            "layers")) {
    return nullptr;
  }
  NeuralNetData* data = arena_new(arena, storage, 1);
  if (data == nullptr) return nullptr;
  if (storage != nullptr) memset(data, 0, sizeof(*data));
  data->model_type = static_cast<int32_t>(kModelTypeLayers);
  data->model_size = 0;
  data->model = nullptr;
  data->model_output_scale = float_to_int32_truncated(config->model_output_scale);
  data->num_layers = config->num_layers;
  data->weight_type = config->weight_type;
  data->bias_type = config->bias_type;
  data->flags = config->flags;
  if (!arena_alloc_array(&data->layers, data->num_layers, arena)) return nullptr;
  for (uint32_t i = 0; i < data->num_layers; ++i) {
    if (!layer_build(static_cast<int32_t>(i), stacker_step, &config->layers[i], &data->layers[i])) {
      return nullptr;
    }
  }
  if (!layers_validate(data, config)) return nullptr;
  data->output_function = config->output_function;
  return data;
}

// Sizes the buffers, takes them from the arena, divides the activations into input windows, sets
// the start-up counters and finally resets the state. input_spec is read only for the first
// layer's delay. A null result means that an allocation, a layer check or the interpreter failed.
NeuralNetState* neural_net_state_build(const NNInputSpec* input_spec, const NeuralNetData* data,
                                       StructArena* arena) {
  NeuralNetState* state = arena_new<NeuralNetState>(arena, nullptr, 1);
  if (state == nullptr) return nullptr;
  const uint32_t n = data->num_layers;
  const LayerData* layers = data->layers;
  const bool own_layers = data->model_type == static_cast<int32_t>(kModelTypeLayers);
  state->num_outputs = n != 0 ? layers[n - 1].output_dimension : 0;
  state->num_layers = static_cast<uint16_t>(n);

  int64_t activations = 0;
  // An embedded model keeps its tensors in the interpreter, so a single placeholder byte stands in
  // for the activations and scratch_size is not assigned.
  if (!own_layers) {
    activations = 1;
  } else {
    for (uint32_t i = 0; i + 1 < n; ++i) {
      // A layer may produce fewer values than the next one takes, since several outputs can fill
      // one window, but never more than the window holds.
      if (layers[i].output_dimension > layers[i + 1].input_dimension) {
        log_error(
            "Layer index %d has an output dimension %d, which is greater than the input "
            "dimension %d of the subsequent layer\n",
            static_cast<int>(i), layers[i].output_dimension, layers[i + 1].input_dimension);
        return nullptr;
      }
      activations += round_up(layers[i + 1].input_dimension, 8);
    }
    const int64_t scratch = neural_net_scratch_size(data);
    if (activations > INT32_MAX || scratch < 0) {
      log_error("Network buffers exceed 2^31 bytes\n");
      return nullptr;
    }
    state->scratch_size = static_cast<int32_t>(scratch);
  }
  state->activations_size = static_cast<int32_t>(activations);

  // The first layer reads the network input directly, so n layers need n − 1 window pointers; an
  // empty network must not wrap to a huge count.
  const uint32_t inputs = n != 0 ? n - 1 : 0;
  if (!arena_alloc_array(&state->outputs, state->num_outputs, arena) ||
      !arena_alloc_array(&state->activations, state->activations_size, arena, 8) ||
      !arena_alloc_array(&state->layer_inputs, inputs, arena) ||
      !arena_alloc_array(&state->counters, n, arena) ||
      !arena_alloc_array(&state->initial_counters, n, arena) ||
      !arena_alloc_array(&state->float_outputs, state->num_outputs, arena) ||
      !arena_alloc_array(&state->int16_outputs, state->num_outputs, arena) ||
      !arena_alloc_array(&state->scratch, state->scratch_size, arena)) {
    return nullptr;
  }
  int64_t offset = 0;
  for (uint32_t i = 0; i < inputs; ++i) {
    // Entry i is the window of layer i + 1. Input dimensions 100 and 60 give offsets 0 and 104 and
    // a total of 168, the same rounding used for activations_size, so the last window ends exactly
    // at the buffer's end.
    state->layer_inputs[i] = state->activations + offset;
    offset += round_up(layers[i + 1].input_dimension, 8);
  }

  if (own_layers) {
    const LayerData* first = &layers[0];
    state->initial_counters[0] = 0;
    if (first->delay_before_output != 0 && first->use_partial_input != 1) {
      // The first window needs left and right context plus the current frame. With a delay of 2
      // and one frame of context on each side, the counter starts at 2 − 1 − 1 − 1 = −1. Layers
      // that accept partial input start at 0.
      const int32_t c = first->delay_before_output - input_spec->left_context - input_spec->right_context - 1;
      // A positive start means the delay exceeds the frames in the window, which is refused.
      if (c >= 1) {
        log_error("Invalid initial delay generated - invalid stacker config?\n");
        return nullptr;
      }
      state->initial_counters[0] = static_cast<int16_t>(c);
    }
    for (uint32_t j = 1; j < n; ++j) {
      const int64_t below = layers[j - 1].output_dimension;
      const int64_t input = layers[j].input_dimension;
      const int64_t delay = layers[j].delay_before_output;
      state->initial_counters[j] = 0;
      if (below != 0 && layers[j].use_partial_input != 1) {
        // The group is the number of outputs from the layer below that fill this window. An input
        // of 128 over outputs of 32 gives 4, so a delay of 1 starts the counter at 1 − 4 = −3. A
        // zero-sized layer below is skipped, which avoids dividing by zero.
        const int64_t group = input / below;
        if (group * below != input) {
          log_error(
              "Layer index %d's output dimension (%d) is not a divisor of the subsequent "
              "layer's input dimension (%d)\n",
              static_cast<int>(j - 1), layers[j - 1].output_dimension, layers[j].input_dimension);
          return nullptr;
        }
        state->initial_counters[j] = static_cast<int16_t>(delay - group);
      }
      // The layer below writes its outputs `span` outputs before the end of this
      // layer's window; the longest span (counter at its lowest) must fit.
      if (below < input) {
        const int64_t lowest = state->initial_counters[j] < 0 ? state->initial_counters[j] : 0;
        // With the window of 128 over outputs of 32, a delay of 2 starts at −2 and the span is 2 +
        // 2 = 4, which fits exactly. A delay of 6 starts at 2, so the lowest counter is taken as 0
        // and the span of 6 needs 192 values, which is refused.
        const int64_t span = delay - lowest > 1 ? delay - lowest : 1;
        if (below * span > input) {
          log_error(
              "Layer index %d runs once per %d inputs, but its input window holds only %lld "
              "outputs of the previous layer\n",
              static_cast<int>(j), layers[j].delay_before_output,
              static_cast<long long>(input / below));
          return nullptr;
        }
      }
    }
    state->first_input_stride = neural_net_first_input_stride(first);
  } else {
    // Each state owns an interpreter so that streams do not share tensors. It is not arena memory,
    // so it has to be released with tflite_interpreter_destroy.
    state->interpreter = tflite_interpreter_create(data->model, data->model_size);
    if (state->interpreter == nullptr) return nullptr;
  }
  // This must come after initial_counters is filled, because the reset copies those values into
  // the running counters.
  neural_net_state_reset(state);
  return state;
}

// Returns an existing state to its start without allocating. Scratch is left as it is, so no
// kernel may expect it to be zero. State carried in an embedded model's trailing output tensors is
// not cleared here; neural_net_clear_state_tensors does that.
void neural_net_state_reset(NeuralNetState* state) {
  const size_t outputs = static_cast<size_t>(state->num_outputs);
  if (state->outputs != nullptr) memset(state->outputs, 0, outputs * sizeof(int32_t));
  if (state->activations != nullptr) {
    // The clear covers the size rounded up to 8, so an embedded model's placeholder size of 1
    // still requires 8 bytes behind the pointer.
    memset(state->activations, 0, static_cast<size_t>(round_up(state->activations_size, 8)));
  }
  if (state->counters != nullptr) {
    memcpy(state->counters, state->initial_counters, state->num_layers * sizeof(int16_t));
  }
  if (state->float_outputs != nullptr) memset(state->float_outputs, 0, outputs * sizeof(float));
  if (state->int16_outputs != nullptr) memset(state->int16_outputs, 0, outputs * sizeof(int16_t));
  if (state->interpreter != nullptr) tflite_interpreter_reset_variable_tensors(state->interpreter);
}

}  // namespace sonmira
