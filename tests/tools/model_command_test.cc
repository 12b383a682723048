// `sonmira model inspect`: the listing of a quantised model written with the
// model writer, the verdict and reasons for a model the runtime refuses, and
// files that are not models.
#include <gtest/gtest.h>

#include "testing/model_writer.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using namespace tflite;
using testing::run_tool;
using testing::TempDir;
using testing::ToolRun;

// One scale describes a whole tensor; several scales describe slices along the given dimension, so
// their number must match that dimension's size.
WriterQuantization quant(std::vector<float> scales, std::vector<int64_t> zero_points,
                         int32_t dimension = 0) {
  WriterQuantization q;
  q.scale = std::move(scales);
  q.zero_point = std::move(zero_points);
  q.quantized_dimension = dimension;
  return q;
}

// int16 features -> QUANTIZE -> FULLY_CONNECTED with per-channel weights.
std::vector<uint8_t> small_model() {
  ModelWriter w;
  // 0.00390625 is 1/256 and prints exactly. The other scales have no exact float value, which is
  // why the listing shows 0.05 as 0.0500000007.
  const WriterQuantization q16 = quant({0.00390625f}, {0});
  const WriterQuantization q8 = quant({0.05f}, {-3});
  const WriterQuantization qw = quant({0.01f, 0.02f, 0.04f}, {0, 0, 0});
  // The order of the add calls fixes the tensor numbers in the listing: features 0, quantized 1,
  // weights 2, bias 3, scores 4. Adding a tensor in between renumbers those after it and changes
  // the expected text.
  const int32_t x = w.add_tensor(kFileInt16, {1, 4}, "features", &q16);
  const int32_t q = w.add_tensor(kFileInt8, {1, 4}, "quantized", &q8);
  w.add_operator(kBuiltinQuantize, 1, {x}, {q}, w.quantize_options());
  // Twelve ones fill the 3 × 4 weights. The three scales of qw belong to the three rows, along
  // dimension 0.
  const int32_t weights = w.add_constant_int8({3, 4}, std::vector<int8_t>(12, 1), &qw, "weights");
  const int32_t bias = w.add_constant_int32({3}, {1, 2, 3}, "bias");
  const int32_t y = w.add_tensor(kFileInt8, {1, 3}, "scores", &q8);
  w.add_operator(kBuiltinFullyConnected, 4, {q, weights, bias}, {y}, w.fully_connected_options());
  w.set_inputs({x});
  w.set_outputs({y});
  return w.finish(kSchemaVersion, "small");
}

TEST(ModelCommand, ListsTensorsOperatorsAndTheVerdict) {
  TempDir dir;
  const std::vector<uint8_t> model = small_model();
  testing::write_bytes(dir.file("m.tflite"), model);
  const ToolRun run = run_tool({"model", "inspect", dir.file("m.tflite")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string expected =
      "model: " + dir.file("m.tflite") + " (" + std::to_string(model.size()) +
      " bytes), schema version 3, \"small\"\n"
      "tensors: 5\n"
      "  0 features: INT16 [1, 4]; quantization scale 0.00390625, zero point 0\n"
      "  1 quantized: INT8 [1, 4]; quantization scale 0.0500000007, zero point -3\n"
      "  2 weights: INT8 [3, 4] constant; quantization per-channel along dimension 0: 3 scales "
      "from 0.00999999978 to 0.0399999991, zero points 0\n"
      "  3 bias: INT32 [3] constant; quantization none\n"
      "  4 scores: INT8 [1, 3]; quantization scale 0.0500000007, zero point -3\n"
      "operators: 2\n"
      "  0 QUANTIZE version 1: inputs 0 INT16; outputs 1 INT8\n"
      "  1 FULLY_CONNECTED version 4: inputs 1 INT8, 2 INT8, 3 INT32; outputs 4 INT8\n"
      "inputs: 0 INT16\n"
      "outputs: 4 INT8\n";
  // Something must follow the listing, or the verdict below would be compared with an empty
  // string. The verdict is matched on its first 20 characters, so the text inside the parentheses
  // is left open.
  ASSERT_GT(run.out.size(), expected.size());
  EXPECT_EQ(run.out.substr(0, expected.size()), expected);
  EXPECT_EQ(run.out.substr(expected.size(), 20), "runtime: supported (");
}

TEST(ModelCommand, RefusedModelsAndOtherFiles) {
  TempDir dir;
  // An int8 CONCATENATION is version 2, which the runtime does not register.
  ModelWriter w;
  const WriterQuantization q = quant({0.1f}, {0});
  // Tensor 0 serves as both inputs, hence "0 INT8, 0 INT8" in the listing, and joining two vectors
  // of 2 values gives the 4 of the output.
  const int32_t a = w.add_tensor(kFileInt8, {2}, "a", &q);
  const int32_t y = w.add_tensor(kFileInt8, {4}, "y", &q);
  w.add_operator(kBuiltinConcatenation, 2, {a, a}, {y}, w.concatenation_options(0));
  w.set_inputs({a});
  w.set_outputs({y});
  testing::write_bytes(dir.file("concat.tflite"), w.finish());
  const std::string verdict =
      "runtime: not supported:\n"
      "  operator 0: builtin operator 2 (CONCATENATION) version 2 is not registered (input types "
      "INT8, INT8; output types INT8); registered versions: 1\n";
  ToolRun run = run_tool({"model", "inspect", dir.file("concat.tflite")});
  // An unsupported model is still a successful inspection. The status becomes 1 when
  // --require-supported is given, as checked further down.
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("  0 CONCATENATION version 2 (version not registered): inputs 0 INT8, 0 "
                         "INT8; outputs 1 INT8\n"),
            std::string::npos)
      << run.out;
  // The sizes are unsigned, so without this check a short output would make the subtraction below
  // wrap around.
  ASSERT_GE(run.out.size(), verdict.size());
  EXPECT_EQ(run.out.substr(run.out.size() - verdict.size()), verdict);
  run = run_tool({"model", "inspect", dir.file("concat.tflite"), "--require-supported"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "sonmira model inspect: the runtime does not support '" +
                         dir.file("concat.tflite") + "'\n");

  // A TensorFlow Lite file carries its identifier in bytes 4 to 7. In this text those bytes are "a
  // mo", so the file is refused before its structure is looked at.
  testing::write_text(dir.file("text.tflite"), "not a model, just some text");
  run = run_tool({"model", "inspect", dir.file("text.tflite")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sonmira model inspect: '" + dir.file("text.tflite") +
                         "' is not a TensorFlow Lite model (no TFL3 identifier)\n");
  std::vector<uint8_t> truncated = small_model();
  // The first half keeps the identifier at the front, so this file gets past that check and is
  // refused for offsets that lead beyond its end.
  truncated.resize(truncated.size() / 2);
  testing::write_bytes(dir.file("half.tflite"), truncated);
  run = run_tool({"model", "inspect", dir.file("half.tflite")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "sonmira model inspect: '" + dir.file("half.tflite") +
                         "' is not a well-formed model (an offset, length or alignment does not fit)\n");
}

}  // namespace
}  // namespace sonmira
