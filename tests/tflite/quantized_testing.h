// Helpers for the integer kernel tests: the reference arithmetic
// (testing/quantized_reference.h) in this namespace, quantisation records,
// one-operator models over quantised operands and typed access to a test
// interpreter's tensors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "sonmira/tflite/interpreter.h"
#include "testing/model_writer.h"
#include "testing/quantized_reference.h"
#include "tflite/model_testing.h"

namespace sonmira::tflite::testing {

using sonmira::testing::clamp64;
using sonmira::testing::floor_div_pot;
using sonmira::testing::ref_activation_range;
using sonmira::testing::ref_multiplier;
using sonmira::testing::ref_requantize;
using sonmira::testing::ref_requantize_wide;
using sonmira::testing::RefMultiplier;
using sonmira::testing::round_away_div_pot;

// One scale and zero point, or per-channel scales (zero points 0).
WriterQuantization quant(float scale, int64_t zero_point = 0);
WriterQuantization per_channel(const std::vector<float>& scales, int32_t dimension);

template <typename T>
void set_input_values(TestInterpreter& interpreter, int32_t index, const std::vector<T>& values) {
  interpreter.set_input_bytes(index, values.data(), values.size() * sizeof(T));
}

template <typename T>
std::vector<T> output_values(TestInterpreter& interpreter, int32_t index) {
  const Tensor* t = interpreter.output_tensor(index);
  if (t == nullptr) return {};
  std::vector<T> v(t->bytes / sizeof(T));
  if (!v.empty()) memcpy(v.data(), t->data, t->bytes);
  return v;
}

// A quantised model through most integer kernels: int8 input [1, 5, 5, 2]
// -> CONV_2D (per-channel) -> DEPTHWISE_CONV_2D -> MAX_POOL_2D -> PAD
// (int64 paddings) -> ADD, MUL, SUB -> LOGISTIC -> TANH -> RELU -> SUM ->
// FULLY_CONNECTED -> SOFTMAX, output int8 [1, 3]; and int16 input [1, 6]
// -> FULLY_CONNECTED (int64 bias) -> LOGISTIC, TANH -> ADD, output int16.
std::vector<uint8_t> quantized_pipeline_model();

// Deterministic values in [lo, hi].
template <typename T>
std::vector<T> pattern(size_t n, int64_t lo, int64_t hi, uint32_t seed) {
  std::vector<T> v(n);
  uint32_t s = seed * 2654435761u + 12345u;
  for (T& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<T>(lo + static_cast<int64_t>((s >> 8) % static_cast<uint32_t>(hi - lo + 1)));
  }
  return v;
}

using OptionsMaker = std::function<WriterOptions(ModelWriter&)>;

// A tensor of `type` and shape with quantisation `q`, as a model input.
struct QuantizedOperand {
  int8_t type;
  std::vector<int32_t> shape;
  WriterQuantization q;
};

// Runs operator (op, version) once over the given inputs (raw values as
// bytes of each operand's type) and returns output 0's raw values as Out;
// fails the test (and returns nothing) when it does not build or run.
template <typename Out>
std::vector<Out> run_quantized(int32_t op, int32_t version,
                               const std::vector<QuantizedOperand>& operands,
                               const std::vector<std::vector<uint8_t>>& input_bytes,
                               int8_t output_type, const WriterQuantization& output_q,
                               const OptionsMaker& options = nullptr) {
  OpModel m;
  std::vector<int32_t> inputs;
  for (const QuantizedOperand& o : operands) inputs.push_back(m.input(o.shape, o.type, &o.q));
  const int32_t out = m.output({}, output_type, &output_q);
  m.writer.add_operator(op, version, inputs, {out}, options ? options(m.writer) : WriterOptions{});
  TestInterpreter interpreter(m.finish());
  EXPECT_TRUE(interpreter.ok()) << interpreter.messages();
  if (!interpreter.ok()) return {};
  for (size_t i = 0; i < input_bytes.size(); ++i) {
    interpreter.set_input_bytes(static_cast<int32_t>(i), input_bytes[i].data(), input_bytes[i].size());
  }
  EXPECT_TRUE(interpreter.invoke()) << interpreter.messages();
  return output_values<Out>(interpreter, 0);
}

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> b(values.size() * sizeof(T));
  if (!b.empty()) memcpy(b.data(), values.data(), b.size());
  return b;
}

// Every value of an 8-bit type, in order.
template <typename T>
std::vector<T> all_codes() {
  std::vector<T> v;
  for (int32_t i = std::numeric_limits<T>::min(); i <= std::numeric_limits<T>::max(); ++i) {
    v.push_back(static_cast<T>(i));
  }
  return v;
}

}  // namespace sonmira::tflite::testing
