/*
 * Supplies repeatable test networks and carries them through the library. Layer descriptions with
 * generated weights are encoded to bytes, read into a config, and built into data and a state that
 * share one arena. Evaluation comes last and needs a successful build, since it uses both data and
 * state.
 */
#include "nn_testing.h"

#include <cstdlib>
#include <cstring>

#include "sonmira/math/fixed_point.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira::testing {

std::vector<int8_t> test_weights(size_t count, uint32_t seed, int low, int high) {
  std::vector<int8_t> out(count);
  // The values depend only on the seed, so expectations stay the same between runs and platforms.
  uint32_t s = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are shifted out first.
    // Both ends of the range can occur: with low -2 and high 2, a shifted value of 13 gives 13 % 5
    // = 3, hence 1.
    out[i] = static_cast<int8_t>(low + static_cast<int>((s >> 8) % static_cast<uint32_t>(high - low + 1)));
  }
  return out;
}

std::vector<int32_t> test_biases(size_t count, uint32_t seed, int low, int high) {
  std::vector<int32_t> out(count);
  uint32_t s = seed * 2246822519u + 777u;
  for (size_t i = 0; i < count; ++i) {
    s = s * 1664525u + 1013904223u;
    out[i] = low + static_cast<int32_t>((s >> 8) % static_cast<uint32_t>(high - low + 1));
  }
  return out;
}

TestLayer dense_layer(int32_t in, int32_t out, uint32_t seed, int32_t scale, bool biases) {
  TestLayer layer;
  layer.input_dimension = in;
  layer.output_dimension = out;
  // Rows are padded to a multiple of 8: 5 inputs give a stride of 8, and 2 outputs then take 16
  // weights. The padding holds generated values too, not zeros.
  layer.weights_stride = (in + 7) / 8 * 8;
  layer.output_scale = scale;
  layer.weights = test_weights(static_cast<size_t>(layer.weights_stride) * out, seed);
  if (biases) layer.biases = test_biases(out, seed + 1, -2000, 2000);
  return layer;
}

TestLayer pass_layer(int32_t n, int32_t group, int16_t delay) {
  TestLayer l;
  l.input_dimension = n;
  l.output_dimension = n;
  l.weights_stride = static_cast<int32_t>(round_up(n, group));
  l.weights.assign(static_cast<size_t>(l.weights_stride) * n, 0);
  // Writes an identity matrix, so output k is input k. For n = 5 and group 8 the ones sit at 0, 9,
  // 18, 27 and 36.
  for (int32_t k = 0; k < n; ++k) l.weights[static_cast<size_t>(k) * l.weights_stride + k] = 1;
  l.activation_type = 1;
  l.delay = delay;
  return l;
}

StructEncoder layer_encoder(const TestLayer& layer) {
  StructEncoder e(kLayerConfigDescription);
  // Sizes are encoded as counts of elements, not bytes: 16 bytes of 2-byte weights are 8 elements.
  // The width must therefore not be 0.
  e.set_int("weights_size", static_cast<int64_t>(layer.weights.size() / layer.bytes_per_weight));
  e.set_int("bytes_per_weight", layer.bytes_per_weight);
  e.set_blob("weights", layer.weights.data(), layer.weights.size() / layer.bytes_per_weight);
  // The biases are held as int32 values, so 4 of them are 16 bytes, or 8 elements when
  // bytes_per_bias is 2.
  e.set_int("biases_size", static_cast<int64_t>(layer.biases.size() * 4 / layer.bytes_per_bias));
  e.set_int("bytes_per_bias", layer.bytes_per_bias);
  e.set_blob("biases", layer.biases.data(), layer.biases.size() * 4 / layer.bytes_per_bias);
  e.set_int("output_scale", layer.output_scale);
  e.set_int("input_dimension", layer.input_dimension);
  e.set_int("output_dimension", layer.output_dimension);
  e.set_int("weights_stride", layer.weights_stride);
  // Fields that are not set are left out of the encoding, so the reader also meets absent fields.
  if (layer.activation_type) e.set_int("activation_type", *layer.activation_type);
  if (layer.patch_dimension != 0) e.set_int("patch_dimension_DEPRECATED", layer.patch_dimension);
  if (layer.filter_type) e.set_int("filter_type", *layer.filter_type);
  if (layer.patch) {
    StructEncoder p(kTwoDPatchConfigDescription);
    p.set_int("patch_rows", layer.patch->patch_rows);
    p.set_int("patch_cols", layer.patch->patch_cols);
    p.set_int("stride_rows", layer.patch->stride_rows);
    p.set_int("stride_cols", layer.patch->stride_cols);
    p.set_int("patch_node_depth", layer.patch->patch_node_depth);
    p.set_int("input_rows", layer.patch->input_rows);
    p.set_int("padding_type", layer.patch->padding_type);
    e.set_struct("patch_info", p);
  }
  if (layer.delay != 0) e.set_int("delay_before_output", layer.delay);
  if (layer.use_partial_input != 0) e.set_int("use_partial_input", layer.use_partial_input);
  return e;
}

std::vector<uint8_t> network_bytes(const std::vector<TestLayer>& layers, uint32_t output_function,
                                   std::optional<uint32_t> model_type) {
  StructEncoder net(kNeuralNetConfigDescription);
  std::vector<StructEncoder> encoded;
  for (const TestLayer& layer : layers) encoded.push_back(layer_encoder(layer));
  net.set_array("layers", encoded);
  net.set_int("weight_type", 1).set_int("bias_type", 2).set_int("flags", 0);
  net.set_int("output_function", output_function);
  // Without a model type the field is absent, and the network is then treated as type 0.
  if (model_type) net.set_int("model_type", *model_type);
  return net.encode();
}

TestNetwork::TestNetwork() : arena_(arena_init_heap()) {}

TestNetwork::~TestNetwork() {
  // The state was built in the arena, so it has to be released before the arena's memory goes. It
  // is null when a build failed or only read() was called.
  if (state != nullptr) neural_net_state_release(state);
  arena_free_all(&arena_);
}

bool TestNetwork::read(std::vector<uint8_t> bytes) {
  // The bytes move into a member first, so the buffer under the reader lives as long as this
  // object.
  bytes_ = std::move(bytes);
  StructReader reader = struct_reader_over(bytes_.data(), bytes_.size());
  int ok = 0;
  config = neural_net_config_read(&reader, nullptr, &ok, &arena_);
  return config != nullptr;
}

bool TestNetwork::build(std::vector<uint8_t> bytes, int32_t stacker_step, NNInputSpec input_spec) {
  // Stops at the first step that fails. The caller sees false, and the pointers of later steps
  // stay unset.
  if (!read(std::move(bytes))) return false;
  data = neural_net_data_build(stacker_step, config, nullptr, &arena_);
  if (data == nullptr) return false;
  state = neural_net_state_build(&input_spec, data, &arena_);
  return state != nullptr;
}

bool TestNetwork::build(const std::vector<TestLayer>& layers, uint32_t output_function,
                        int32_t stacker_step, NNInputSpec input_spec) {
  return build(network_bytes(layers, output_function), stacker_step, input_spec);
}

const int16_t* TestNetwork::evaluate(const std::vector<int16_t>& input) {
  const size_t size = static_cast<size_t>(neural_net_input_size(data));
  // The buffer is rounded up to a multiple of 4 values and zeroed, so a size of 6 gives 8. A
  // shorter input is filled up with zeros and a longer one is cut off at the input size.
  input_.assign((size + 3) / 4 * 4, 0);
  std::memcpy(input_.data(), input.data(), std::min(size, input.size()) * sizeof(int16_t));
  return neural_net_evaluate(input_.data(), data, state);
}

std::vector<int16_t> TestNetwork::evaluate_values(const std::vector<int16_t>& input) {
  const int16_t* out = evaluate(input);
  // An empty vector stands for a call without output. Results are copied, so tests can collect
  // them over many calls.
  if (out == nullptr) return {};
  return std::vector<int16_t>(out, out + state->num_outputs);
}

}  // namespace sonmira::testing
