// RESHAPE, CONCATENATION, SPLIT, UNPACK, STRIDED_SLICE, PAD and SUM.
#include <gtest/gtest.h>

#include <numeric>

#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::TestInterpreter;

// Gives 0, 1, ... n - 1. Used as an input, each value equals its own flat index, so an expected
// output can be read as the list of source elements picked.
std::vector<float> iota(int32_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// The target shape can come from a second operand, from the options or from the output tensor's
// declared shape. Each row supplies just one of these.
TEST(Reshape, ShapeSources) {
  struct Case {
    const char* label;
    // True puts `shape` in a constant second operand. False puts it in the options, or nowhere
    // when `shape` is empty, which leaves `declared` as the only source.
    bool shape_input;
    std::vector<int32_t> shape;
    std::vector<int32_t> declared;  // the output tensor's shape in the model
    std::vector<int32_t> expected;
  };
  // In the inferred row -1 stands for whatever keeps the six elements: 6 / 3 = 2, hence {2, 3}.
  const Case cases[] = {
      {"from a shape tensor", true, {3, 2}, {}, {3, 2}},
      {"from the options", false, {6}, {}, {6}},
      {"one inferred dimension", true, {-1, 3}, {}, {2, 3}},
      {"declared output shape", false, {}, {1, 6}, {1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t in = m.input({2, 3});
    std::vector<int32_t> inputs = {in};
    // Stays at its default unless the shape goes through the options, so the shape tensor and
    // declared shape rows cannot get their answer from here.
    WriterOptions options;
    if (c.shape_input) {
      inputs.push_back(m.constant_int32({static_cast<int32_t>(c.shape.size())}, c.shape));
    } else if (!c.shape.empty()) {
      options = m.writer.reshape_options(c.shape);
    }
    const int32_t out = m.output(c.declared);
    m.writer.add_operator(kBuiltinReshape, 1, inputs, {out}, options);
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, iota(6));
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.expected);
    // Reshape changes only the dimensions; the elements keep their row-major order.
    EXPECT_EQ(interpreter.output(0), iota(6));
  }
}

TEST(Reshape, LegacyZeroShapeIsAScalarAndMismatchesFail) {
  {
    OpModel m;
    // One element, which is what a scalar holds, so the element counts agree.
    const int32_t in = m.input({1, 1});
    const int32_t out = m.output({1});
    // Read literally, {0} would be a tensor with no elements and could not take the input's one.
    // It is treated as rank 0 instead, and that wins over the {1} declared for the output.
    m.writer.add_operator(kBuiltinReshape, 1, {in}, {out}, m.writer.reshape_options({0}));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    EXPECT_EQ(interpreter.output_shape(0), std::vector<int32_t>{});
  }
  // Against six input elements: {4, 2} asks for eight, {-1, -1} leaves two dimensions open with no
  // single answer, and {-1, 4} fails because 6 is not a multiple of 4.
  for (const std::vector<int32_t>& bad :
       {std::vector<int32_t>{4, 2}, std::vector<int32_t>{-1, -1}, std::vector<int32_t>{-1, 4}}) {
    OpModel m;
    const int32_t in = m.input({2, 3});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinReshape, 1, {in}, {out}, m.writer.reshape_options(bad));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
  }
}

TEST(Concatenation, AxesAndRefusals) {
  struct Case {
    const char* label;
    int32_t axis;
    std::vector<int32_t> a_shape, b_shape, out_shape;
    std::vector<float> expected;
  };
  // On axis 1 the rows are joined one by one: a's row {0} with b's {10, 11}, then {1} with {12,
  // 13}. On axis 0 the whole of a comes before b. Axis -1 means the last axis, here the same as 1.
  const Case cases[] = {
      {"axis 1", 1, {2, 1}, {2, 2}, {2, 3}, {0, 10, 11, 1, 12, 13}},
      {"axis -1", -1, {2, 1}, {2, 2}, {2, 3}, {0, 10, 11, 1, 12, 13}},
      {"axis 0", 0, {1, 2}, {2, 2}, {3, 2}, {0, 1, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t a = m.input(c.a_shape);
    const int32_t b = m.input(c.b_shape);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinConcatenation, 1, {a, b}, {out},
                          m.writer.concatenation_options(c.axis));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    // In each row of the table a has two elements and b four, so the same values serve all shapes.
    interpreter.set_input(0, {0, 1});
    interpreter.set_input(1, {10, 11, 12, 13});
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
  struct Bad {
    const char* label;
    int32_t axis;
    int8_t activation;
    std::vector<int32_t> b_shape;
  };
  // One fault per row: the shapes of the first fit, so only the activation is wrong; the second
  // joins on axis 1 although the row counts are 2 and 3; the third names axis 2 of rank 2 tensors.
  const Bad bad[] = {
      {"fused activation", 1, kFileActivationRelu, {2, 2}},
      {"other dimension differs", 1, kFileActivationNone, {3, 2}},
      {"axis out of range", 2, kFileActivationNone, {2, 2}},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t a = m.input({2, 1});
    const int32_t b = m.input(c.b_shape);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinConcatenation, 1, {a, b}, {out},
                          m.writer.concatenation_options(c.axis, c.activation));
    EXPECT_FALSE(TestInterpreter(m.finish()).ok());
  }
}

TEST(Split, EqualPartsAlongAxis) {
  for (int32_t axis : {1, -1}) {
    SCOPED_TRACE(axis);
    OpModel m;
    // SPLIT takes its axis as the first operand and the data as the second. The axis is a constant
    // and not a model input, so the data is still input 0 when values are set below.
    const int32_t axis_tensor = m.constant_int32({1}, {axis});
    const int32_t in = m.input({2, 4});
    const int32_t o0 = m.output();
    const int32_t o1 = m.output();
    m.writer.add_operator(kBuiltinSplit, 1, {axis_tensor, in}, {o0, o1}, m.writer.split_options(2));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, iota(8));
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), (std::vector<int32_t>{2, 2}));
    // Each row of four is cut in half: 0 1 | 2 3 and 4 5 | 6 7. The first output collects the left
    // halves and the second the right ones.
    EXPECT_EQ(interpreter.output(0), (std::vector<float>{0, 1, 4, 5}));
    EXPECT_EQ(interpreter.output(1), (std::vector<float>{2, 3, 6, 7}));
  }
  // Three columns cannot be cut into two equal parts. The remainder 3 % 2 = 1 is the first number
  // in the expected message.
  OpModel m;
  const int32_t axis_tensor = m.constant_int32({1}, {1});
  const int32_t in = m.input({2, 3});
  const int32_t o0 = m.output();
  const int32_t o1 = m.output();
  m.writer.add_operator(kBuiltinSplit, 1, {axis_tensor, in}, {o0, o1}, m.writer.split_options(2));
  TestInterpreter interpreter(m.finish());
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find("% count != 0 (1 != 0)"), std::string::npos);
}

TEST(Unpack, EachIndexBecomesAnOutput) {
  {
    OpModel m;
    const int32_t in = m.input({2, 3});
    const int32_t o0 = m.output();
    const int32_t o1 = m.output();
    // The options carry the number of outputs and the axis. Axis 0 has size 2, which must equal
    // that number.
    m.writer.add_operator(kBuiltinUnpack, 1, {in}, {o0, o1}, m.writer.unpack_options(2, 0));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, iota(6));
    ASSERT_TRUE(interpreter.invoke());
    // The unpacked axis disappears from the shape instead of staying with size 1: {2, 3} gives
    // {3}.
    EXPECT_EQ(interpreter.output_shape(0), std::vector<int32_t>{3});
    EXPECT_EQ(interpreter.output(0), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(interpreter.output(1), (std::vector<float>{3, 4, 5}));
  }
  {
    OpModel m;
    const int32_t in = m.input({2, 3});
    const int32_t o0 = m.output();
    const int32_t o1 = m.output();
    const int32_t o2 = m.output();
    // Axis -1 is the last one, of size 3, so the outputs are the columns {0, 3}, {1, 4} and {2,
    // 5}.
    m.writer.add_operator(kBuiltinUnpack, 1, {in}, {o0, o1, o2}, m.writer.unpack_options(3, -1));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, iota(6));
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output(0), (std::vector<float>{0, 3}));
    EXPECT_EQ(interpreter.output(2), (std::vector<float>{2, 5}));
  }
  OpModel m;
  const int32_t in = m.input({2, 3});
  const int32_t o0 = m.output();
  const int32_t o1 = m.output();
  // Axis 1 has three entries but only two outputs are asked for, so the model must be refused
  // rather than drop a column.
  m.writer.add_operator(kBuiltinUnpack, 1, {in}, {o0, o1}, m.writer.unpack_options(2, 1));
  EXPECT_FALSE(TestInterpreter(m.finish()).ok());
}

TEST(StridedSlice, TableOfCases) {
  // Input [3, 4] holding 0 ... 11.
  struct Case {
    const char* label;
    std::vector<int32_t> begin, end, strides;
    // Bit i of a mask applies to axis i. A begin or end bit ignores that bound and runs to the
    // edge; a shrink bit takes the single index at begin and removes the axis.
    int32_t begin_mask, end_mask, shrink_mask;
    // When set, `end` is counted from `begin`: begin {1, 1} with end {1, 2} covers row 1 and
    // columns 1 and 2, giving 5 and 6.
    bool offset;
    std::vector<int32_t> out_shape;
    std::vector<float> expected;
  };
  // In the begin mask row, mask 2 frees axis 1; as the stride is negative it starts at the last
  // column, 3. The end -5 becomes -5 + 4 = -1, one before the front, so column 0 is included.
  // Shrinking both axes at {-1, -2} picks row 2 and column 2, element 2 * 4 + 2 = 10, and the ends
  // {0, 0} play no part. The clamped row turns rows -10 to 10 into 0 to 3.
  const Case cases[] = {
      {"plain window", {0, 1}, {2, 3}, {1, 1}, 0, 0, 0, false, {2, 2}, {1, 2, 5, 6}},
      {"stride 2", {0, 0}, {3, 4}, {2, 2}, 0, 0, 0, false, {2, 2}, {0, 2, 8, 10}},
      {"negative stride from a negative begin", {0, -1}, {1, 0}, {1, -1}, 0, 0, 0, false, {1, 3},
       {3, 2, 1}},
      {"begin mask with negative stride runs to the front", {0, 0}, {1, -5}, {1, -1}, 2, 0, 0,
       false, {1, 4}, {3, 2, 1, 0}},
      {"end mask", {1, 2}, {0, 0}, {1, 1}, 0, 3, 0, false, {2, 2}, {6, 7, 10, 11}},
      {"shrink axis 0", {1, 0}, {2, 4}, {1, 1}, 0, 0, 1, false, {4}, {4, 5, 6, 7}},
      {"shrink both axes with negative index", {-1, -2}, {0, 0}, {1, 1}, 0, 0, 3, false, {}, {10}},
      {"offset end", {1, 1}, {1, 2}, {1, 1}, 0, 0, 0, true, {1, 2}, {5, 6}},
      {"clamped out-of-range indices", {-10, 0}, {10, 1}, {1, 1}, 0, 0, 0, false, {3, 1},
       {0, 4, 8}},
      {"empty when end precedes begin", {2, 0}, {1, 4}, {1, 1}, 0, 0, 0, false, {0, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t in = m.input({3, 4});
    const int32_t b = m.constant_int32({2}, c.begin);
    const int32_t e = m.constant_int32({2}, c.end);
    const int32_t s = m.constant_int32({2}, c.strides);
    const int32_t out = m.output();
    m.writer.add_operator(
        kBuiltinStridedSlice, 1, {in, b, e, s}, {out},
        m.writer.strided_slice_options(c.begin_mask, c.end_mask, c.shrink_mask, c.offset));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, iota(12));
    // The last row has a {0, 4} output with no elements; running it must still succeed.
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
}

TEST(StridedSlice, Refusals) {
  struct Bad {
    const char* label;
    std::vector<int32_t> begin, strides;
    int32_t shrink, ellipsis;
    const char* message;
  };
  // The messages are the kernel's own failed conditions. A shrink index is not clamped as window
  // bounds are: index 3 on an axis of size 3 names no element, so it is an error.
  const Bad cases[] = {
      {"zero stride", {0, 0}, {1, 0}, 0, 0, "s != 0 was not true."},
      {"shrink index outside the axis", {3, 0}, {1, 1}, 1, 0,
       "start >= 0 && start < d was not true."},
      {"ellipsis mask", {0, 0}, {1, 1}, 0, 1, "params->ellipsis_mask != 0 (1 != 0)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t in = m.input({3, 4});
    const int32_t b = m.constant_int32({2}, c.begin);
    // The end is the full extent in each row, which leaves the begin, the stride or the mask as
    // the only possible fault.
    const int32_t e = m.constant_int32({2}, {3, 4});
    const int32_t s = m.constant_int32({2}, c.strides);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinStridedSlice, 1, {in, b, e, s}, {out},
                          m.writer.strided_slice_options(0, 0, c.shrink, false, c.ellipsis));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

TEST(Pad, FloatZerosAndQuantizedZeroPoint) {
  {
    OpModel m;
    const int32_t in = m.input({2, 2});
    // One {before, after} pair per axis: {1, 0} adds a row on top and {0, 2} adds two columns on
    // the right, so [2, 2] becomes [3, 4].
    const int32_t p = m.constant_int32({2, 2}, {1, 0, 0, 2});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinPad, 1, {in, p}, {out}, m.writer.pad_options());
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, {1, 2, 3, 4});
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(interpreter.output(0), (std::vector<float>{0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0}));
  }
  {
    WriterQuantization q;
    q.scale = {0.5f};
    // Raw -3 stands for the real value 0 here. Padding must therefore write -3, since a raw 0
    // would mean 0.5 * (0 + 3) = 1.5.
    q.zero_point = {-3};
    OpModel m;
    const int32_t in = m.input({3}, kFileInt8, &q);
    const int32_t p = m.constant_int32({1, 2}, {2, 1});
    const int32_t out = m.output({}, kFileInt8, &q);
    m.writer.add_operator(kBuiltinPad, 1, {in, p}, {out}, m.writer.pad_options());
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    const int8_t x[3] = {7, 8, 9};
    // Raw int8 values go in, so the output can be compared without any scaling in between.
    interpreter.set_input_bytes(0, x, 3);
    ASSERT_TRUE(interpreter.invoke());
    // Two values before, three of data and one after make the six elements read here.
    const int8_t* y = tensor_data<int8_t>(interpreter.output_tensor(0));
    EXPECT_EQ(std::vector<int8_t>(y, y + 6), (std::vector<int8_t>{-3, -3, 7, 8, 9, -3}));
  }
  OpModel m;
  const int32_t in = m.input({2});
  // A negative amount would cut elements off instead of adding them, and it is refused.
  const int32_t p = m.constant_int32({1, 2}, {-1, 0});
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinPad, 1, {in, p}, {out}, m.writer.pad_options());
  EXPECT_FALSE(TestInterpreter(m.finish()).ok());
}

TEST(Sum, AxesAndKeepDims) {
  // Input [2, 3, 2] holding 0 ... 11.
  struct Case {
    const char* label;
    std::vector<int32_t> axes;
    bool keep_dims;
    std::vector<int32_t> out_shape;
    std::vector<float> expected;
  };
  // For the middle axis the first sum is 0 + 2 + 4 = 6 and the next 1 + 3 + 5 = 9. In the repeated
  // row -1 and 2 are the same axis and must be reduced once: with axis 0 the first sum is 0 + 1 +
  // 6 + 7 = 14. Reducing all three axes leaves a scalar, 66.
  const Case cases[] = {
      {"middle axis", {1}, false, {2, 2}, {6, 9, 24, 27}},
      {"middle axis kept", {1}, true, {2, 1, 2}, {6, 9, 24, 27}},
      {"negative and repeated axes", {-1, 2, 0}, false, {3}, {14, 22, 30}},
      {"all axes", {0, 1, 2}, false, {}, {66}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t in = m.input({2, 3, 2});
    const int32_t axes = m.constant_int32({static_cast<int32_t>(c.axes.size())}, c.axes);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinSum, 1, {in, axes}, {out}, m.writer.reducer_options(c.keep_dims));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, iota(12));
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
  OpModel m;
  const int32_t in = m.input({2, 3});
  // A rank 2 input has axes 0 and 1 only, so axis 2 is refused.
  const int32_t axes = m.constant_int32({1}, {2});
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinSum, 1, {in, axes}, {out}, m.writer.reducer_options(false));
  EXPECT_FALSE(TestInterpreter(m.finish()).ok());
}

TEST(ShapeOps, IndexTensorsMustBeConstant) {
  OpModel m;
  const int32_t in = m.input({2, 3});
  // The axes are a model input here, so their values are not known when the model is loaded. The
  // output shape depends on them, and the refusal comes before any run.
  const int32_t axes = m.input({1}, kFileInt32);
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinSum, 1, {in, axes}, {out}, m.writer.reducer_options(false));
  TestInterpreter interpreter(m.finish());
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find("tensor_is_constant(axes) was not true."),
            std::string::npos);
}

// ---- quantised and int64 tensors ------------------------------------------------

using testing::quant;
using testing::QuantizedOperand;

// A quantised SUM adds raw values, removes N z_in and requantises:
// y = clamp(z_out + (sum - N z_in) s_in / s_out).
TEST(Sum, QuantizedRequantisesTheSum) {
  const std::vector<int8_t> x = testing::pattern<int8_t>(24, -128, 127, 5);  // [2, 3, 4]
  struct Case {
    const char* label;
    std::vector<int32_t> axes;
    float si, so;
    int64_t zi, zo;
  };
  // The axes are mixed on purpose: one in the middle, two with one of them negative, and the
  // first. They add 3, 12 and 2 elements into each output.
  const Case cases[] = {
      {"axis 1", {1}, 0.1f, 0.25f, -5, 3},
      {"axes 1 and 2, saturating", {1, -1}, 0.5f, 0.2f, 10, -100},
      {"axis 0, equal scales", {0}, 0.1f, 0.1f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool reduced[3] = {false, false, false};
    // Negative axes count from the end of the three dimensions, so -1 becomes 2.
    for (int32_t a : c.axes) reduced[a < 0 ? a + 3 : a] = true;
    const int32_t dims[3] = {2, 3, 4};
    std::vector<int64_t> sums;
    std::vector<int64_t> counts;
    // Output index of each element: its coordinates on the kept axes.
    int64_t n_out = 1;
    // Product of the kept dimensions: reducing axis 1 of [2, 3, 4] leaves 2 * 4 = 8 sums.
    for (int32_t d = 0; d < 3; ++d) n_out *= reduced[d] ? 1 : dims[d];
    sums.assign(size_t(n_out), 0);
    counts.assign(size_t(n_out), 0);
    for (int32_t i = 0; i < 2; ++i) {
      for (int32_t j = 0; j < 3; ++j) {
        for (int32_t k = 0; k < 4; ++k) {
          const int32_t coord[3] = {i, j, k};
          int64_t o = 0;
          for (int32_t d = 0; d < 3; ++d) {
            // Builds the row-major output index from the kept axes alone. With axis 1 reduced,
            // coordinate (1, 2, 3) gives 1, then 1 * 4 + 3 = 7.
            if (!reduced[d]) o = o * dims[d] + coord[d];
          }
          sums[o] += x[(i * 3 + j) * 4 + k];
          // Counts N, the number of elements added into this output, which the zero point
          // correction below needs.
          counts[o] += 1;
        }
      }
    }
    std::vector<int8_t> expected;
    // The ratio is taken in double, so the reference multiplier does not pick up the rounding of a
    // float division.
    const testing::RefMultiplier m = testing::ref_multiplier(double{c.si} / c.so);
    for (size_t o = 0; o < sums.size(); ++o) {
      // The zero point leaves N times because each of the N added values carried it: with N = 3
      // and z_in = -5 the raw sum is raised by 15. The output zero point is added after scaling,
      // and clamping comes last.
      expected.push_back(static_cast<int8_t>(testing::clamp64(
          c.zo + testing::ref_requantize(sums[o] - counts[o] * c.zi, m), -128, 127)));
    }
    OpModel model;
    const WriterQuantization qi = quant(c.si, c.zi);
    const WriterQuantization qo = quant(c.so, c.zo);
    const int32_t in = model.input({2, 3, 4}, kFileInt8, &qi);
    const int32_t axes = model.constant_int32({static_cast<int32_t>(c.axes.size())}, c.axes);
    const int32_t out = model.output({}, kFileInt8, &qo);
    // The int8 form is written as version 2, while the float tests above use version 1.
    model.writer.add_operator(kBuiltinSum, 2, {in, axes}, {out}, model.writer.reducer_options(false));
    TestInterpreter interpreter(model.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    testing::set_input_values(interpreter, 0, x);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(testing::output_values<int8_t>(interpreter, 0), expected);
  }
}

// uint8 inputs of another scale or zero point are rescaled:
// round(q c - z_in c) + z_out with c = s_in / s_out; equal ones are copied.
TEST(Concatenation, Uint8RescalesInputsOfOtherQuantisation) {
  const std::vector<uint8_t> a = {0, 10, 128, 255};
  const std::vector<uint8_t> b = {0, 1, 2, 3, 250, 251, 252, 253};
  OpModel m;
  const WriterQuantization qa = quant(0.1f, 128);
  const WriterQuantization qo = quant(0.05f, 100);
  const int32_t ia = m.input({2, 2}, kFileUInt8, &qa);
  // Input b has the output's own scale and zero point, so its values must come through unchanged,
  // even those near the top of the range.
  const int32_t ib = m.input({2, 4}, kFileUInt8, &qo);
  const int32_t out = m.output({}, kFileUInt8, &qo);
  m.writer.add_operator(kBuiltinConcatenation, 1, {ia, ib}, {out}, m.writer.concatenation_options(1));
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  testing::set_input_values(interpreter, 0, a);
  testing::set_input_values(interpreter, 1, b);
  ASSERT_TRUE(interpreter.invoke());
  // 0.1 / 0.05 = 2: q -> 2 (q - 128) + 100, clamped: 0 -> -156 -> 0; 10 -> -136 -> 0;
  // 128 -> 100; 255 -> 354 -> 255.
  EXPECT_EQ(testing::output_values<uint8_t>(interpreter, 0),
            (std::vector<uint8_t>{0, 0, 0, 1, 2, 3, 100, 255, 250, 251, 252, 253}));
}

// int64 and bool tensors move like any other: PAD with int64 paddings,
// RESHAPE and STRIDED_SLICE; UNPACK of bools.
TEST(ShapeOps, Int64AndBoolTensors) {
  {
    // Bools are handled here as one byte each, holding 0 or 1.
    const std::vector<uint8_t> flags = {1, 0, 0, 1, 1, 1};
    OpModel m;
    const int32_t in = m.input({2, 3}, kFileBool);
    const int32_t a = m.output({}, kFileBool);
    const int32_t b = m.output({}, kFileBool);
    m.writer.add_operator(kBuiltinUnpack, 3, {in}, {a, b}, m.writer.unpack_options(2, 0));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    testing::set_input_values(interpreter, 0, flags);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(testing::output_values<uint8_t>(interpreter, 0), (std::vector<uint8_t>{1, 0, 0}));
    EXPECT_EQ(testing::output_values<uint8_t>(interpreter, 1), (std::vector<uint8_t>{1, 1, 1}));
  }
  // Three operators in a chain, with int64 data passing from one to the next.
  OpModel m;
  const int32_t in = m.input({2, 2}, kFileInt64);
  // One row is added on top and one column on the right, so the [2, 2] input becomes [3, 3].
  const int32_t paddings = m.writer.add_constant_int64({2, 2}, {1, 0, 0, 1});
  // The tensors between operators come from the writer and not from m.output, so the strided slice
  // result is output 0 of the model.
  const int32_t padded = m.writer.add_tensor(kFileInt64, {3, 3});
  m.writer.add_operator(kBuiltinPad, 1, {in, paddings}, {padded}, m.writer.pad_options());
  const int32_t flat = m.writer.add_tensor(kFileInt64, {9});
  m.writer.add_operator(kBuiltinReshape, 1, {padded, m.constant_int32({1}, {9})}, {flat},
                        m.writer.reshape_options({9}));
  const int32_t out = m.output({}, kFileInt64);
  // From index 1 up to but not including 9 in steps of 2: elements 1, 3, 5 and 7 of the flat
  // tensor.
  m.writer.add_operator(kBuiltinStridedSlice, 1,
                        {flat, m.constant_int32({1}, {1}), m.constant_int32({1}, {9}),
                         m.constant_int32({1}, {2})},
                        {out}, m.writer.strided_slice_options(0, 0));
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  // 2^40 and INT64_MIN do not fit in 32 bits, so a step that moved only half of each element would
  // change them. Both land on odd positions of the flat tensor and reach the output.
  const std::vector<int64_t> x = {int64_t{1} << 40, -2, 3, INT64_MIN};
  testing::set_input_values(interpreter, 0, x);
  ASSERT_TRUE(interpreter.invoke());
  // padded: [0 0 0; 2^40 -2 0; 3 min 0] -> odd indices 1, 3, 5, 7.
  EXPECT_EQ(testing::output_values<int64_t>(interpreter, 0),
            (std::vector<int64_t>{0, int64_t{1} << 40, 0, INT64_MIN}));
}

}  // namespace
}  // namespace sonmira::tflite
