// Builders for embedded-model network tests: small TensorFlow Lite models
// written with the model writer, and NeuralNetConfig bytes that carry one
// (model_type 2 or 3, two placeholder layers giving the input and output
// scales), ready for TestNetwork::build.
#pragma once

#include <cstdint>
#include <vector>

#include "testing/model_writer.h"

namespace sonmira::testing {

// A model under construction: the writer plus the model's inputs and
// outputs in the order they are added.
struct TestModel {
  tflite::ModelWriter writer;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;

  int32_t input(const std::vector<int32_t>& shape, int8_t type = tflite::kFileFloat32,
                const tflite::WriterQuantization* q = nullptr);
  int32_t output(const std::vector<int32_t>& shape, int8_t type = tflite::kFileFloat32,
                 const tflite::WriterQuantization* q = nullptr);
  // A float tensor between operators.
  int32_t hidden(const std::vector<int32_t>& shape);
  std::vector<uint8_t> finish(uint32_t version = tflite::kSchemaVersion);
};

// Per-tensor quantisation with one scale and zero point.
tflite::WriterQuantization quantization(float scale, int64_t zero_point = 0);

// input [1, n] of `type` (quantised with `scale` unless float) -> DEQUANTIZE
// when quantised -> RELU -> float output [1, n].
std::vector<uint8_t> relu_model(int8_t type, int32_t n, float scale = 1.0f);

// inputs x [2] and state [2]; outputs y = x + state, optionally 2x, and the
// next state relu(y), last.
std::vector<uint8_t> accumulator_model(bool doubled_output);

// The placeholder layers and fields of an embedded network.
struct EmbeddedNetwork {
  std::vector<uint8_t> model;     // external_model (left out when empty)
  int32_t input_scale = 1;        // layer 0 output_scale
  int32_t output_scale = 1;       // layer 1 output_scale (the output function's a)
  uint32_t output_function = 4;
  uint32_t num_state_tensors = 0;
  float model_output_scale = 1.0f;
  uint32_t model_type = 2;
  int32_t num_layers = 2;         // placeholder layers written
};

std::vector<uint8_t> embedded_network_bytes(const EmbeddedNetwork& network);

}  // namespace sonmira::testing
