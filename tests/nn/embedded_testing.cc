/*
 * Writes small model files and wraps a model in the encoded bytes of a network configuration.
 * TestModel notes the index of each input and output as it is added, and finish hands both lists
 * to the writer, so it comes after the last tensor and operator. The resulting bytes can be
 * embedded as the external model of a configuration.
 */
#include "nn/embedded_testing.h"

#include "nn/nn_testing.h"
#include "sonmira/nn/neural_net_config.h"
#include "testing/struct_encoder.h"

namespace sonmira::testing {

using namespace tflite;

int32_t TestModel::input(const std::vector<int32_t>& shape, int8_t type,
                         const WriterQuantization* q) {
  const int32_t t = writer.add_tensor(type, shape, "input", q);
  // The order of calls becomes the order of the model's inputs.
  inputs.push_back(t);
  return t;
}

int32_t TestModel::output(const std::vector<int32_t>& shape, int8_t type,
                          const WriterQuantization* q) {
  const int32_t t = writer.add_tensor(type, shape, "output", q);
  outputs.push_back(t);
  return t;
}

int32_t TestModel::hidden(const std::vector<int32_t>& shape) {
  return writer.add_tensor(kFileFloat32, shape);
}

std::vector<uint8_t> TestModel::finish(uint32_t version) {
  writer.set_inputs(inputs);
  writer.set_outputs(outputs);
  return writer.finish(version);
}

// A single scale and zero point apply to the whole tensor.
WriterQuantization quantization(float scale, int64_t zero_point) {
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {zero_point};
  return q;
}

std::vector<uint8_t> relu_model(int8_t type, int32_t n, float scale) {
  TestModel m;
  const WriterQuantization q = quantization(scale);
  const bool quantised = type != kFileFloat32;
  int32_t x = m.input({1, n}, type, quantised ? &q : nullptr);
  // A quantised input is first converted into a hidden float tensor, and x is switched to it so
  // that Relu reads floats either way.
  if (quantised) {
    const int32_t f = m.hidden({1, n});
    m.writer.add_operator(kBuiltinDequantize, 2, {x}, {f}, m.writer.dequantize_options());
    x = f;
  }
  const int32_t y = m.output({1, n});
  m.writer.add_operator(kBuiltinRelu, 1, {x}, {y});
  return m.finish();
}

// Adds the second input, the state, to the first and returns the sum, then the next state cut at
// zero. Inputs {1, 2} and {3, -5} give {4, -3} and a next state of {4, 0}. The optional doubled
// output sits between them, so the next state stays last.
std::vector<uint8_t> accumulator_model(bool doubled_output) {
  TestModel m;
  const int32_t x = m.input({2});
  const int32_t state = m.input({2});
  const int32_t y = m.output({2});
  m.writer.add_operator(kBuiltinAdd, 1, {x, state}, {y}, m.writer.add_options());
  if (doubled_output) {
    const int32_t doubled = m.output({2});
    m.writer.add_operator(kBuiltinAdd, 1, {x, x}, {doubled}, m.writer.add_options());
  }
  const int32_t next = m.output({2});
  m.writer.add_operator(kBuiltinRelu, 1, {y}, {next});
  return m.finish();
}

std::vector<uint8_t> embedded_network_bytes(const EmbeddedNetwork& network) {
  TestLayer input;
  input.output_scale = network.input_scale;
  TestLayer output;
  output.output_scale = network.output_scale;
  std::vector<StructEncoder> layers;
  for (int32_t i = 0; i < network.num_layers; ++i) {
    // The last layer carries the output scale and the others the input scale; a single layer
    // counts as the last.
    layers.push_back(layer_encoder(i == network.num_layers - 1 ? output : input));
  }
  StructEncoder net(kNeuralNetConfigDescription);
  net.set_array("layers", layers);
  net.set_int("weight_type", 1).set_int("bias_type", 2).set_int("flags", 0);
  net.set_int("model_type", network.model_type);
  // An empty model leaves the field out altogether.
  if (!network.model.empty()) net.set_blob("external_model", network.model);
  net.set("model_output_scale", network.model_output_scale);
  net.set_int("output_function", network.output_function);
  net.set_int("num_state_tensors", network.num_state_tensors);
  return net.encode();
}

}  // namespace sonmira::testing
