// Models the runtime refuses: each refusal names the operator, its version
// and what is not supported (the tensor types, or the quantisation
// parameter at fault), so that a user can tell what to change in the
// conversion.
#include <gtest/gtest.h>

#include <functional>

#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::quant;
using testing::TestInterpreter;

// One operator over the given inputs (type and quantisation each) and one
// output; constants are added by `extra` when needed.
std::vector<uint8_t> single(int32_t op, int32_t version,
                            const std::vector<std::pair<int8_t, WriterQuantization>>& inputs,
                            int8_t output_type, const WriterQuantization& output_q,
                            const std::function<WriterOptions(ModelWriter&)>& options = nullptr,
                            const std::function<void(OpModel&, std::vector<int32_t>&)>& extra = nullptr,
                            const std::vector<int32_t>& output_shape = {}) {
  // The plain inputs are added before `extra` runs, so constants that `extra` appends to the list
  // take the operand positions after them. For fully connected that gives the input first and the
  // weights second.
  OpModel m;
  std::vector<int32_t> ins;
  for (const auto& [type, q] : inputs) ins.push_back(m.input({1, 4}, type, &q));
  if (extra) extra(m, ins);
  const int32_t out = m.output(output_shape, output_type, &output_q);
  // Without an options callback the operator carries a default WriterOptions. A callback gets this
  // model's own writer, because the options belong in the same model as the operator.
  m.writer.add_operator(op, version, ins, {out}, options ? options(m.writer) : WriterOptions{});
  return m.finish();
}

// The models are built while the table is initialised, and the loop below then loads them one at a
// time. Each row is meant to have one thing wrong, so the expected line shows which check spoke.
TEST(Refusals, NameTheOperatorVersionAndWhatIsUnsupported) {
  const WriterQuantization q8 = quant(0.1f, 0);
  // 1/4096 is 0.000244140625; printed with six significant digits it becomes the 0.000244141 that
  // the int16 tanh row expects.
  const WriterQuantization q16 = quant(1.0f / 4096);
  // Float and bool tensors use this default value, which has no scale or zero point filled in.
  const WriterQuantization none;
  // Four scales along dimension 1 match the four elements of a {1, 4} tensor. The quantize and
  // dequantize rows are thus refused for being per-channel, not for a wrong count.
  const WriterQuantization per_channel = testing::per_channel({0.1f, 0.2f, 0.3f, 0.4f}, 1);
  // Returns a callback for the `extra` parameter of single. The inner lambda keeps its own copy of
  // the quantisation, so the pointer passed to the writer stays valid while single is running.
  auto int8_weights = [](const WriterQuantization& q) {
    return [q](OpModel& m, std::vector<int32_t>& ins) {
      // Shape {2, 4} is two output units over four input values, which fits the {1, 4} input. No
      // bias operand is added, so the reports list two input types for fully connected.
      ins.push_back(m.writer.add_constant_int8({2, 4}, std::vector<int8_t>(8, 1), &q));
    };
  };
  struct Case {
    const char* label;
    std::vector<uint8_t> model;
    const char* message;  // a whole line of the report
  };
  // Most rows expect a line starting with the operator's name and version. The concatenation row
  // expects the "operator 0" form instead, since version 2 has no registered kernel that could
  // judge the types. In the int16 add row the output scale 1/8192 is half of the inputs' 1/4096,
  // so it equals neither input.
  const Case cases[] = {
      {"int16 softmax", single(kBuiltinSoftmax, 2, {{kFileInt16, q16}}, kFileInt16, q16,
                               [](ModelWriter& w) { return w.softmax_options(1.0f); }),
       "SOFTMAX version 2: input types INT16; output types INT16: not supported (int16 input is a "
       "later version)"},
      {"per-channel quantize",
       single(kBuiltinQuantize, 1, {{kFileFloat32, none}}, kFileInt8, per_channel, nullptr, nullptr, {1, 4}),
       "QUANTIZE version 1: input types FLOAT32; output types INT8: not supported (per-channel "
       "output scales)"},
      {"per-channel dequantize", single(kBuiltinDequantize, 2, {{kFileInt8, per_channel}}, kFileFloat32, none),
       "DEQUANTIZE version 2: input types INT8; output types FLOAT32: not supported (per-channel "
       "input scales)"},
      {"int8 fully connected with tanh",
       single(kBuiltinFullyConnected, 4, {{kFileInt8, q8}}, kFileInt8, q8,
              [](ModelWriter& w) { return w.fully_connected_options(kFileActivationTanh); },
              int8_weights(q8)),
       "FULLY_CONNECTED version 4: fused activation 4 on quantised tensors"},
      {"int16 fully connected with a zero point",
       single(kBuiltinFullyConnected, 7, {{kFileInt16, quant(1.0f / 4096, 3)}}, kFileInt16, q16,
              [](ModelWriter& w) { return w.fully_connected_options(); }, int8_weights(q8)),
       "FULLY_CONNECTED version 7: int16 input and output need zero point 0, not 3 and 0"},
      {"hybrid fully connected into int8",
       single(kBuiltinFullyConnected, 3, {{kFileFloat32, none}}, kFileInt8, q8,
              [](ModelWriter& w) { return w.fully_connected_options(); }, int8_weights(q8)),
       "FULLY_CONNECTED version 3: input types FLOAT32, INT8; output types INT8: not supported"},
      {"logistic with another output scale",
       single(kBuiltinLogistic, 2, {{kFileInt8, q8}}, kFileInt8, quant(0.01f, -128)),
       "LOGISTIC version 2: output scale 0.01 is not 1/256"},
      {"int16 tanh with another output scale",
       single(kBuiltinTanh, 3, {{kFileInt16, q16}}, kFileInt16, q16),
       "TANH version 3: int16 output scale 0.000244141 is not 2^-15"},
      {"add with a zero point outside int8",
       single(kBuiltinAdd, 2, {{kFileInt8, quant(0.1f, 200)}, {kFileInt8, q8}}, kFileInt8, q8,
              [](ModelWriter& w) { return w.add_options(); }),
       "ADD version 2: zero point 200 out of range for INT8"},
      {"add with a tiny output scale",
       single(kBuiltinAdd, 2, {{kFileInt8, q8}, {kFileInt8, q8}}, kFileInt8, quant(1e-9f),
              [](ModelWriter& w) { return w.add_options(); }),
       "ADD version 2: the output scale 1e-09 is too small for the input scales 0.1 and 0.1"},
      {"int16 add, output scale of neither input",
       single(kBuiltinAdd, 1, {{kFileInt16, q16}, {kFileInt16, q16}}, kFileInt16, quant(1.0f / 8192),
              [](ModelWriter& w) { return w.add_options(); }),
       "ADD version 1: with power-of-two int16 scales one input must have the output's scale and "
       "the other a smaller one"},
      {"shuffled weights",
       single(kBuiltinFullyConnected, 2, {{kFileInt8, q8}}, kFileInt8, q8,
              [](ModelWriter& w) { return w.fully_connected_options(kFileActivationNone, false, false, 1); },
              int8_weights(q8)),
       "FULLY_CONNECTED version 2: weights format 1 (shuffled) is not supported"},
      {"bool arithmetic", single(kBuiltinAdd, 1, {{kFileBool, none}, {kFileBool, none}}, kFileBool, none,
                                 [](ModelWriter& w) { return w.add_options(); }),
       "ADD version 1: input types BOOL, BOOL; output types BOOL: not supported"},
      {"mixed arithmetic types", single(kBuiltinMul, 2, {{kFileInt8, q8}, {kFileInt16, q16}}, kFileInt8, q8),
       "MUL version 2: input types INT8, INT16; output types INT8: not supported"},
      {"int8 concatenation", single(kBuiltinConcatenation, 2, {{kFileInt8, q8}, {kFileInt8, q8}}, kFileInt8, q8,
                                    [](ModelWriter& w) { return w.concatenation_options(1); }),
       "operator 0: builtin operator 2 (CONCATENATION) version 2 is not registered (input types "
       "INT8, INT8; output types INT8); registered versions: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestInterpreter interpreter(c.model);
    EXPECT_FALSE(interpreter.ok());
    // Appending the newline pins the end of the reported line, so extra words after the expected
    // text fail the test. The start is not pinned, and other lines may come before it.
    EXPECT_NE(interpreter.messages().find(std::string(c.message) + "\n"), std::string::npos)
        << interpreter.messages();
  }
}

// Convolutions and the LSTM: hybrid weights and the forms the kernels do
// not implement.
TEST(Refusals, ConvolutionAndLstmForms) {
  {
    // Hybrid convolution: float input and output around an int8 filter.
    OpModel m;
    const WriterQuantization q = quant(0.1f);
    const int32_t in = m.input({1, 3, 3, 1});
    const int32_t filter = m.writer.add_constant_int8({1, 2, 2, 1}, {1, 2, 3, 4}, &q);
    const int32_t out = m.output();
    // Operand -1 marks the optional bias as left out, and the report shows it as "none" in the
    // list of input types.
    m.writer.add_operator(kBuiltinConv2d, 2, {in, filter, -1}, {out},
                          m.writer.conv_2d_options(kFilePaddingValid, 1, 1));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(
                  "CONV_2D version 2: input types FLOAT32, INT8, none; output types FLOAT32: not "
                  "supported\n"),
              std::string::npos)
        << interpreter.messages();
  }
  {
    // Per-channel filter scales along the wrong axis.
    OpModel m;
    const WriterQuantization q = quant(0.1f);
    // Two scales on dimension 1 of a {1, 2, 2, 2} filter. Dimensions 1 and 3 both have size 2, so
    // the number of scales fits either way and only the axis can cause the refusal.
    const WriterQuantization wrong_axis = testing::per_channel({0.1f, 0.2f}, 1);
    const int32_t in = m.input({1, 3, 3, 1}, kFileInt8, &q);
    const int32_t filter = m.writer.add_constant_int8({1, 2, 2, 2}, std::vector<int8_t>(8, 1), &wrong_axis);
    const int32_t out = m.output({}, kFileInt8, &q);
    // One input channel with a multiplier of 2 gives two output channels, which is the "2 along
    // dimension 3" in the expected line.
    m.writer.add_operator(kBuiltinDepthwiseConv2d, 3, {in, filter, -1}, {out},
                          m.writer.depthwise_conv_2d_options(kFilePaddingValid, 1, 1, 2));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find("DEPTHWISE_CONV_2D version 3: 2 filter scales along "
                                          "dimension 1; expected 2 along dimension 3\n"),
              std::string::npos)
        << interpreter.messages();
  }
  struct LstmCase {
    const char* label;
    int8_t input_type;
    int8_t weight_type;
    // Number of intermediate tensors attached to the operator, apart from its inputs and outputs.
    // The integer kernel uses it to tell the forms apart.
    int32_t intermediates;
    int32_t version;
    // Text searched for as it stands. The integer rows include the newline and so pin the end of
    // the line; the hybrid row stops after the ninth input type and leaves the rest of the list
    // open.
    const char* message;
  };
  const LstmCase lstm_cases[] = {
      {"hybrid", kFileFloat32, kFileInt8, 0, 3,
       "LSTM version 3: input types FLOAT32, none, INT8, INT8, INT8, none, INT8, INT8, INT8"},
      {"12 intermediates", kFileInt8, kFileInt8, 12, 1,
       "LSTM version 1: the integer form with 12 intermediates (8-bit gates) is not supported\n"},
      {"no intermediates", kFileInt8, kFileInt8, 0, 1,
       "LSTM version 1: an integer LSTM needs 5 intermediate tensors, not 0\n"},
  };
  for (const LstmCase& c : lstm_cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const WriterQuantization q = quant(0.1f);
    // Float tensors get no quantisation at all; int8 ones share the scale 0.1.
    const WriterQuantization* qi = c.input_type == kFileFloat32 ? nullptr : &q;
    // The full LSTM operand list has 24 places, and -1 leaves an optional one out. Only the places
    // filled below are present, so there are no peephole, projection or layer normalisation
    // tensors.
    std::vector<int32_t> in(24, -1);
    in[0] = m.input({1, 2}, c.input_type, qi);
    // Gates 1 to 3 are forget, cell and output. Gate 0, the input gate, is skipped, so operands 1,
    // 5 and 12 stay -1; the first two are the "none" entries in the hybrid row's message.
    for (int g = 1; g < 4; ++g) {
      // The temporary vector dies at the end of the statement, so its data pointer is good only
      // during this call.
      in[1 + g] = m.writer.add_constant(c.weight_type, {2, 2}, std::vector<int8_t>(4, 1).data(), 4, "w", &q);
      in[5 + g] = m.writer.add_constant(c.weight_type, {2, 2}, std::vector<int8_t>(4, 1).data(), 4, "r", &q);
      // Biases follow the input type: float zeros for the hybrid form, int32 zeros for the integer
      // one.
      in[12 + g] = c.input_type == kFileFloat32 ? m.constant({2}, {0, 0})
                                                : m.writer.add_constant_int32({2}, {0, 0});
    }
    // Operands 18 and 19 are the output state and the cell state, which the operator keeps between
    // runs, so they are variable tensors rather than constants.
    in[18] = m.writer.add_variable(c.input_type, {1, 2}, "h", qi);
    // With int8 input the cell state is int16, while the output state above stays int8. The hybrid
    // form keeps both in float.
    in[19] = m.writer.add_variable(c.input_type == kFileFloat32 ? kFileFloat32 : kFileInt16, {1, 2}, "c", qi);
    std::vector<int32_t> intermediates;
    // With a count of 0 the list stays empty, which the last row needs in order to be refused for
    // having none.
    for (int32_t i = 0; i < c.intermediates; ++i) intermediates.push_back(m.writer.add_tensor(kFileInt16, {}, "i", &q));
    const int32_t out = m.output({}, c.input_type, qi);
    m.writer.add_operator(kBuiltinLstm, c.version, in, {out},
                          m.writer.lstm_options(kFileActivationTanh), intermediates);
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

}  // namespace
}  // namespace sonmira::tflite
