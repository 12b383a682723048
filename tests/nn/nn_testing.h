// Builders for network tests: layers described as plain values, encoded with
// StructEncoder into a NeuralNetConfig, read back with the generic reader and
// built into NeuralNetData and NeuralNetState in one owned arena.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sonmira/frontend/nn_input_records.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/nn/neural_net_config.h"
#include "sonmira/support/arena.h"
#include "testing/struct_encoder.h"

namespace sonmira::testing {

// One layer as a test writes it; unset optional fields are left out of the bytes.
struct TestLayer {
  int32_t input_dimension = 0;
  int32_t output_dimension = 0;
  int32_t weights_stride = 0;
  int32_t output_scale = 1;
  std::vector<int8_t> weights;
  std::vector<int32_t> biases;
  int8_t bytes_per_weight = 1;
  int8_t bytes_per_bias = 4;
  std::optional<uint32_t> activation_type;
  std::optional<int32_t> filter_type;
  int8_t patch_dimension = 0;
  std::optional<TwoDPatchConfig> patch;
  int16_t delay = 0;
  int32_t use_partial_input = 0;
};

// Deterministic pseudo-random int8 values in [low, high].
std::vector<int8_t> test_weights(size_t count, uint32_t seed, int low = -128, int high = 127);
std::vector<int32_t> test_biases(size_t count, uint32_t seed, int low, int high);

// A fully connected layer in → out with seeded weights, rows padded to 8 bytes.
TestLayer dense_layer(int32_t in, int32_t out, uint32_t seed, int32_t scale = 64,
                      bool biases = true);

// An n → n identity layer (activation 1, scale 1, no biases), rows padded to
// `group` bytes, run every `delay`-th call when delay is nonzero.
TestLayer pass_layer(int32_t n, int32_t group, int16_t delay = 0);

StructEncoder layer_encoder(const TestLayer& layer);

// NeuralNetConfig bytes: magic, num_layers, layers, weight/bias types, flags
// and the output function (and model_type when given).
std::vector<uint8_t> network_bytes(const std::vector<TestLayer>& layers,
                                   uint32_t output_function = 4,
                                   std::optional<uint32_t> model_type = std::nullopt);

// A network read and built in its own heap arena.
class TestNetwork {
 public:
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Reads the config; false when the reader fails.
  bool read(std::vector<uint8_t> bytes);
  // read, neural_net_data_build and neural_net_state_build; false at the first failure.
  bool build(std::vector<uint8_t> bytes, int32_t stacker_step = 0, NNInputSpec input_spec = {});
  bool build(const std::vector<TestLayer>& layers, uint32_t output_function = 4,
             int32_t stacker_step = 0, NNInputSpec input_spec = {});

  // Evaluates one input of neural_net_input_size values (padded here to 4).
  const int16_t* evaluate(const std::vector<int16_t>& input);
  // The outputs of the last evaluation as a vector (empty when it returned none).
  std::vector<int16_t> evaluate_values(const std::vector<int16_t>& input);

  StructArena* arena() { return &arena_; }
  NeuralNetConfig* config = nullptr;
  NeuralNetData* data = nullptr;
  NeuralNetState* state = nullptr;

 private:
  std::vector<uint8_t> bytes_;
  StructArena arena_;
  std::vector<int16_t> input_;
};


}  // namespace sonmira::testing
