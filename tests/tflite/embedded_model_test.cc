// The embedded-model handle: header checks, input conversions by tensor
// type, output conversions and saturation, state tensors fed back into the
// inputs, clearing state, and reset of variables.
#include "sonmira/tflite/embedded_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testing/log_capture.h"
#include "tflite/model_testing.h"

namespace sonmira::tflite {
namespace {

using testing::CapturingReporter;
using testing::OpModel;

// Keeps the model bytes, the reporter and the handle built from them together for one test. The
// destructor body runs before the members are destroyed, so the handle goes first, while the bytes
// and the reporter it was given still exist. It must not be copied, because both copies would
// destroy the same handle.
struct ModelHandle {
  explicit ModelHandle(std::vector<uint8_t> bytes) : model(std::move(bytes)) {
    // Built from the member, not from the parameter, which is empty once it has been moved from. A
    // failed build leaves the handle null, so tests assert on it and print what the reporter
    // collected.
    handle = embedded_model_create(model.data(), model.size(), &reporter.reporter);
  }
  ~ModelHandle() { embedded_model_destroy(handle); }
  std::vector<uint8_t> model;
  CapturingReporter reporter;
  EmbeddedModel* handle = nullptr;
};

// input [1, n] of `type` -> (DEQUANTIZE when quantised) -> RELU -> output.
std::vector<uint8_t> input_model(int8_t type, int32_t n, float scale = 1.0f) {
  // The scale matters only for types other than float32; a float32 model gets no quantization at
  // all. RELU works on floats in either case, so a test can vary the input type without changing
  // the rest of the graph.
  OpModel m;
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {0};
  const bool quantised = type != kFileFloat32;
  int32_t x = m.input({1, n}, type, quantised ? &q : nullptr);
  if (quantised) {
    const int32_t f = m.writer.add_tensor(kFileFloat32, {1, n});
    // Version 2 is deliberate: the resolver table checked in the interpreter tests registers
    // DEQUANTIZE for that version alone.
    m.writer.add_operator(kBuiltinDequantize, 2, {x}, {f}, m.writer.dequantize_options());
    x = f;
  }
  const int32_t y = m.output({1, n});
  m.writer.add_operator(kBuiltinRelu, 1, {x}, {y});
  return m.finish();
}

TEST(EmbeddedModel, HeaderChecks) {
  const std::vector<uint8_t> good = input_model(kFileFloat32, 2);
  EXPECT_TRUE(embedded_model_header_ok(good.data(), good.size()));
  std::vector<uint8_t> wrong_identifier = good;
  // A FlatBuffers file starts with a 4-byte root offset, followed by its 4-byte identifier. Only
  // bytes 4 to 7 change here, so the offset stays valid and the identifier is the sole reason for
  // refusal.
  memcpy(wrong_identifier.data() + 4, "TFL2", 4);
  EXPECT_FALSE(embedded_model_header_ok(wrong_identifier.data(), wrong_identifier.size()));
  EXPECT_EQ(embedded_model_create(wrong_identifier.data(), wrong_identifier.size()), nullptr);
  for (uint32_t version : {2u, 0u /* omitted: the field is absent */}) {
    SCOPED_TRACE(version);
    OpModel m;
    const int32_t x = m.input({2});
    const int32_t y = m.output({2});
    m.writer.add_operator(kBuiltinRelu, 1, {x}, {y});
    // The writer is finished directly in order to pass a version, so the inputs and outputs
    // gathered by the helper have to be handed over by hand first.
    m.writer.set_inputs(m.inputs);
    m.writer.set_outputs(m.outputs);
    const std::vector<uint8_t> bytes = m.writer.finish(version);
    EXPECT_FALSE(embedded_model_header_ok(bytes.data(), bytes.size()));
    EXPECT_EQ(embedded_model_create(bytes.data(), bytes.size()), nullptr);
  }
  // Offsets pointing outside the bytes.
  std::vector<uint8_t> bad_root = good;
  // The size itself is the smallest offset that lies outside the buffer, one past the last byte.
  const uint32_t root = static_cast<uint32_t>(good.size());
  memcpy(bad_root.data(), &root, 4);
  EXPECT_FALSE(embedded_model_header_ok(bad_root.data(), bad_root.size()));
  // Seven bytes are one short of the root offset and identifier together, so a length check has to
  // come before any read of the identifier.
  EXPECT_FALSE(embedded_model_header_ok(good.data(), 7));
  EXPECT_FALSE(embedded_model_header_ok(nullptr, 0));
}

// An index with no tensor behind it, whether past the end or negative, gives a count of 0 rather
// than an error, so callers can probe for optional tensors.
TEST(EmbeddedModel, CountsOfInputsAndOutputs) {
  ModelHandle m(input_model(kFileFloat32, 6));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  EXPECT_EQ(embedded_model_input_count(m.handle, 0), 6);
  EXPECT_EQ(embedded_model_input_count(m.handle, 1), 0);
  EXPECT_EQ(embedded_model_output_count(m.handle, 0), 6);
  EXPECT_EQ(embedded_model_output_count(m.handle, -1), 0);
  EXPECT_EQ(embedded_model_num_outputs(m.handle), 1);
  // The argument is the number of state tensors: one output less one state leaves 0 to report.
  EXPECT_EQ(embedded_model_non_state_outputs(m.handle, 1), 0);
}

TEST(EmbeddedModel, FloatInputIsDividedByTheScale) {
  ModelHandle m(input_model(kFileFloat32, 3));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  const int16_t x[3] = {512, -256, 100};
  ASSERT_EQ(embedded_model_set_input(m.handle, x, 3, 256), kEmbeddedInputOk);
  // The pointer is read again after the second call below, which works because setting an input
  // writes into the same tensor memory.
  const float* in = tensor_data<float>(embedded_model_input(m.handle, 0));
  EXPECT_EQ(in[0], 2.0f);
  EXPECT_EQ(in[1], -1.0f);
  EXPECT_EQ(in[2], 100.0f / 256.0f);
  // A longer input is cut at the tensor's size.
  const int16_t more[5] = {1, 2, 3, 4, 5};
  // Five values meet a tensor of three. The surplus is dropped and the result is still OK, so the
  // third value, 3, divided by 1 is the last one stored.
  EXPECT_EQ(embedded_model_set_input(m.handle, more, 5, 1), kEmbeddedInputOk);
  EXPECT_EQ(in[2], 3.0f);
}

// Pins the int16 to int8 mapping around each rounding edge. For example 63 gives 127 >> 7 = 0,
// stored as -128, while 64 gives 128 >> 7 = 1, stored as -127.
TEST(EmbeddedModel, Int8InputRoundsToSteps) {
  struct Case {
    int16_t x;
    int8_t q;
  };
  const Case cases[] = {{0, -128},    {63, -128},   {64, -127}, {191, -127}, {192, -126},
                        {16383, 0},   {32703, 127}, {32704, 127}, {32767, 127},
                        {-64, -128},  {-65, 127},   {-32768, -128}};
  // The 12 here and in the call below is the number of cases; a new case needs both changed, or it
  // would be left out of the conversion.
  ModelHandle m(input_model(kFileInt8, 12, 0.5f));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  std::vector<int16_t> x;
  for (const Case& c : cases) x.push_back(c.x);
  ASSERT_EQ(embedded_model_set_input(m.handle, x.data(), 12, 128), kEmbeddedInputOk);
  const int8_t* in = tensor_data<int8_t>(embedded_model_input(m.handle, 0));
  for (size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(cases[i].x);
    // (q mod 256) XOR 0x80 of q = (x + 64) >> 7, or x >> 7 from 32704 on.
    const int32_t q = x[i] < 32704 ? (x[i] + 64) >> 7 : x[i] >> 7;
    EXPECT_EQ(in[i], static_cast<int8_t>((q & 0xFF) ^ 0x80));
    EXPECT_EQ(in[i], cases[i].q);
    // The table, the formula and the single-value function must all agree, which ties the
    // whole-tensor path to the scalar one.
    EXPECT_EQ(embedded_int16_to_int8(cases[i].x), cases[i].q);
  }
}

// Int16 samples are copied unchanged, which is right only if the tensor scale times the divisor is
// exactly 1. Here 256 / 256 passes and 255 / 256 is refused. The scale 1/256 is a power of two, so
// the float holds it without rounding.
TEST(EmbeddedModel, Int16InputNeedsAnExactScale) {
  const int16_t x[2] = {300, -7};
  {
    ModelHandle m(input_model(kFileInt16, 2, 1.0f / 256.0f));
    ASSERT_NE(m.handle, nullptr) << m.reporter.text;
    ASSERT_EQ(embedded_model_set_input(m.handle, x, 2, 256), kEmbeddedInputOk);
    const int16_t* in = tensor_data<int16_t>(embedded_model_input(m.handle, 0));
    EXPECT_EQ(in[0], 300);
    EXPECT_EQ(in[1], -7);
    EXPECT_EQ(embedded_model_set_input(m.handle, x, 2, 255), kEmbeddedInputScaleMismatch);
  }
  {
    ModelHandle m(input_model(kFileInt16, 2, std::numeric_limits<float>::quiet_NaN()));
    ASSERT_NE(m.handle, nullptr) << m.reporter.text;
    // A NaN scale is accepted with any divisor tried here, although no product with NaN equals 1.
    // A rewrite of the scale comparison must keep this outcome.
    EXPECT_EQ(embedded_model_set_input(m.handle, x, 2, 3), kEmbeddedInputOk);
  }
}

// The model builds and prepares normally; the type is turned down only when samples are written.
// The message goes to the library log, not to the model's reporter, so the capture has to be in
// place before the call.
TEST(EmbeddedModel, OtherInputTypesAreRefused) {
  ModelHandle m(input_model(kFileUInt8, 2, 0.5f));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  const int16_t x[2] = {1, 2};
  sonmira::testing::LogCapture log;
  EXPECT_EQ(embedded_model_set_input(m.handle, x, 2, 1), kEmbeddedInputUnsupportedType);
  EXPECT_EQ(log.text(), "Unsupported input tensor type.");
}

// The product is cut toward zero, so -0.999 becomes 0 and 2.9 becomes 2. Values outside int32 are
// pinned to its ends and NaN becomes 0, because a plain C++ cast is undefined for all of these.
TEST(EmbeddedModel, FloatOutputConversionSaturates) {
  struct Case {
    float v;
    int32_t scale;
    int32_t expected;
  };
  // The float 2147483648 is 2^31, one above the largest int32, which a float cannot hold exactly.
  // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  const Case cases[] = {{0.75f, 1000, 750},
                        {1e10f, 1, 2147483647},
                        {2147483648.0f, 1, 2147483647},
                        {-1e10f, 1, -2147483647 - 1},
                        {-2147483648.0f, 1, -2147483647 - 1},
                        {-0.999f, 1, 0},
                        {-1.5f, 2, -3},
                        {2.9f, 1, 2},
                        {std::numeric_limits<float>::quiet_NaN(), 1, 0},
                        {std::numeric_limits<float>::infinity(), 1, 2147483647}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(embedded_float_to_int32(c.v, c.scale), c.expected);
  }
}

TEST(EmbeddedModel, ReadOutputsByType) {
  // output 0: float RELU of the input; read with scale 1000.
  ModelHandle m(input_model(kFileFloat32, 3));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  const int16_t x[3] = {3, 1, 0};
  ASSERT_EQ(embedded_model_set_input(m.handle, x, 3, 4), kEmbeddedInputOk);
  ASSERT_TRUE(embedded_model_invoke(m.handle));
  // The -1 fill shows which slots were written: with room for four and three values available, the
  // last one must stay as it was.
  int32_t out[4] = {-1, -1, -1, -1};
  EXPECT_EQ(embedded_model_read_outputs(m.handle, out, 4, 0, 1000), 3);
  // The input 3 is divided by 4 when set, passes RELU as 0.75, and is multiplied by 1000 when
  // read.
  EXPECT_EQ(out[0], 750);
  EXPECT_EQ(out[1], 250);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], -1);
  // Capacity is respected.
  EXPECT_EQ(embedded_model_read_outputs(m.handle, out, 2, 0, 1), 2);

  // int8 and int32 outputs, and a type that cannot be read.
  for (int8_t type : {kFileInt8, kFileInt32, kFileInt16}) {
    SCOPED_TRACE(type);
    OpModel om;
    WriterQuantization q;
    q.scale = {1.0f};
    q.zero_point = {0};
    const int32_t in = om.input({2});
    const int32_t y = om.output({2}, type, &q);
    if (type == kFileInt32) {
      om.writer.add_operator(kBuiltinAdd, 1, {in, in}, {y}, om.writer.add_options());
    } else {
      om.writer.add_operator(kBuiltinQuantize, 1, {in}, {y}, om.writer.quantize_options());
    }
    std::vector<uint8_t> bytes = om.finish();
    if (type == kFileInt32) {
      // An int32 model end to end: input int32 too.
      OpModel im;
      const int32_t a = im.input({2}, kFileInt32);
      const int32_t b = im.output({2}, kFileInt32);
      // Adding the tensor to itself doubles it, so 21 and -4 come out as 42 and -8.
      im.writer.add_operator(kBuiltinAdd, 1, {a, a}, {b}, im.writer.add_options());
      bytes = im.finish();
    }
    ModelHandle h(bytes);
    ASSERT_NE(h.handle, nullptr) << h.reporter.text;
    Tensor* t = embedded_model_input(h.handle, 0);
    if (type == kFileInt32) {
      tensor_data<int32_t>(t)[0] = 21;
      tensor_data<int32_t>(t)[1] = -4;
    } else {
      tensor_data<float>(t)[0] = 3.0f;
      tensor_data<float>(t)[1] = -2.0f;
    }
    ASSERT_TRUE(embedded_model_invoke(h.handle));
    int32_t values[2] = {0, 0};
    sonmira::testing::LogCapture log;
    const int32_t n = embedded_model_read_outputs(h.handle, values, 2, 0, 1000);
    if (type == kFileInt8) {
      EXPECT_EQ(n, 2);
      // An int8 value is read as its stored step times 256 and the scale argument of 1000 plays no
      // part. With scale 1 and zero point 0 the float 3 is stored as 3, giving 768.
      EXPECT_EQ(values[0], 3 * 256);
      EXPECT_EQ(values[1], -2 * 256);
    } else if (type == kFileInt32) {
      EXPECT_EQ(n, 2);
      // Int32 values are passed through as they are, again without the 1000.
      EXPECT_EQ(values[0], 42);
      EXPECT_EQ(values[1], -8);
    } else {
      // An unreadable type is reported as -1, which a caller can tell apart from a count of 0. The
      // run itself succeeded before this.
      EXPECT_EQ(n, -1);
      EXPECT_EQ(log.text(), "Unsupported output tensor type.");
    }
  }
}

// inputs: x [2], state [2]; outputs: y = x + state, new state = y (via RELU
// of the sum for positive inputs), and optionally a third output 2 * x.
std::vector<uint8_t> state_model(bool extra_output) {
  // Builds an accumulator whose memory lives outside the graph: the caller has to carry the last
  // output back to the second input between runs.
  OpModel m;
  const int32_t x = m.input({2});
  const int32_t state = m.input({2});
  const int32_t y = m.output({2});
  std::vector<int32_t> outputs = {y};
  m.writer.add_operator(kBuiltinAdd, 1, {x, state}, {y}, m.writer.add_options());
  int32_t doubled = -1;
  if (extra_output) {
    doubled = m.writer.add_tensor(kFileFloat32, {2});
    m.writer.add_operator(kBuiltinAdd, 1, {x, x}, {doubled}, m.writer.add_options());
  }
  const int32_t next = m.writer.add_tensor(kFileFloat32, {2});
  // The next state needs a tensor of its own beside y. RELU copies y only while the sum is not
  // negative, so the tests keep their inputs positive.
  m.writer.add_operator(kBuiltinRelu, 1, {y}, {next});
  m.inputs = {x, state};
  // State tensors are expected at the end of the output list, so the optional doubled output goes
  // before the new state. Putting it last would make it the one fed back.
  m.outputs = extra_output ? std::vector<int32_t>{y, doubled, next} : std::vector<int32_t>{y, next};
  return m.finish();
}

TEST(EmbeddedModel, TwoOutputsWithOneStateTensor) {
  ModelHandle m(state_model(false));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  EXPECT_EQ(embedded_model_non_state_outputs(m.handle, 1), 1);
  const int16_t x[2] = {2, 6};
  int32_t out[4] = {0, 0, 0, 0};
  std::vector<int32_t> seen;
  for (int step = 0; step < 3; ++step) {
    ASSERT_EQ(embedded_model_set_input(m.handle, x, 2, 2), kEmbeddedInputOk);
    // The copy must come between setting the input and running: it moves the previous run's new
    // state into the state input. On the first pass it brings zeros, so the sums start at (1, 3)
    // and grow to (2, 6) and (3, 9).
    embedded_model_copy_state(m.handle, 1);
    ASSERT_TRUE(embedded_model_invoke(m.handle));
    // Only output 0 is read: output 1 is the state.
    ASSERT_EQ(embedded_model_read_outputs(m.handle, out, 4, 1, 1), 2);
    seen.push_back(out[0]);
    seen.push_back(out[1]);
  }
  // x = (1, 3) accumulates through the fed-back state.
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 2, 6, 3, 9}));

  // After clearing the state outputs the next run starts from zeros.
  embedded_model_clear_state_tensors(m.handle, 1);
  ASSERT_EQ(embedded_model_set_input(m.handle, x, 2, 2), kEmbeddedInputOk);
  // Clearing touches the state outputs, so it takes effect on the next run only through this copy
  // into the state input.
  embedded_model_copy_state(m.handle, 1);
  const float* state_in = tensor_data<float>(embedded_model_input(m.handle, 1));
  EXPECT_EQ(state_in[0], 0.0f);
  EXPECT_EQ(state_in[1], 0.0f);
  ASSERT_TRUE(embedded_model_invoke(m.handle));
  ASSERT_EQ(embedded_model_read_outputs(m.handle, out, 4, 1, 1), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 3);
}

TEST(EmbeddedModel, SecondOutputIsAppendedWhenItIsNotState) {
  ModelHandle m(state_model(true));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  // Three outputs less one state leave two to read.
  EXPECT_EQ(embedded_model_non_state_outputs(m.handle, 1), 2);
  const int16_t x[2] = {2, 6};
  ASSERT_EQ(embedded_model_set_input(m.handle, x, 2, 2), kEmbeddedInputOk);
  embedded_model_copy_state(m.handle, 1);
  ASSERT_TRUE(embedded_model_invoke(m.handle));
  int32_t out[4] = {0, 0, 0, 0};
  // The two non-state outputs are written one after the other: y = (1, 3) and then 2 * x = (2, 6),
  // both times 10. The new state at the end is left out.
  ASSERT_EQ(embedded_model_read_outputs(m.handle, out, 4, 1, 10), 4);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{10, 30, 20, 60}));
  // Without state tensors both outputs of a two-output model are read.
  ModelHandle two(state_model(false));
  ASSERT_NE(two.handle, nullptr);
  ASSERT_EQ(embedded_model_set_input(two.handle, x, 2, 2), kEmbeddedInputOk);
  ASSERT_TRUE(embedded_model_invoke(two.handle));
  // With a state count of 0 the second output is an ordinary one, so two tensors of two values
  // fill all four slots.
  EXPECT_EQ(embedded_model_read_outputs(two.handle, out, 4, 0, 1), 4);
}

TEST(EmbeddedModel, CopyStateStopsAtMissingTensors) {
  ModelHandle m(state_model(false));
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  float* state_in = tensor_data<float>(embedded_model_input(m.handle, 1));
  // A marker value: any copy into the state input would replace it.
  state_in[0] = 5.0f;
  // k = 3 with two outputs: output -1 does not exist, nothing is copied.
  embedded_model_copy_state(m.handle, 3);
  EXPECT_EQ(state_in[0], 5.0f);
  embedded_model_clear_state_tensors(m.handle, 7);  // more than there are: all outputs
  EXPECT_EQ(tensor_data<float>(embedded_model_output(m.handle, 0))[0], 0.0f);
}

TEST(EmbeddedModel, ResetClearsVariablesOnly) {
  ModelHandle m(testing::recurrent_model());
  ASSERT_NE(m.handle, nullptr) << m.reporter.text;
  std::vector<int16_t> x(8);
  // Gives values from -300 to 400, so the network sees both signs.
  for (int i = 0; i < 8; ++i) x[i] = static_cast<int16_t>(100 * i - 300);
  int32_t first[3];
  int32_t later[3];
  ASSERT_EQ(embedded_model_set_input(m.handle, x.data(), 8, 256), kEmbeddedInputOk);
  ASSERT_TRUE(embedded_model_invoke(m.handle));
  // The large factor turns float differences of about one millionth into visible integer steps, so
  // the final comparison would notice variables that were not fully reset.
  ASSERT_EQ(embedded_model_read_outputs(m.handle, first, 3, 0, 1 << 20), 3);
  // These runs move the variables away from their starting values. The input is not written again,
  // so the test also relies on the input tensor keeping its contents across runs and across the
  // reset.
  for (int step = 0; step < 4; ++step) ASSERT_TRUE(embedded_model_invoke(m.handle));
  embedded_model_reset_variable_tensors(m.handle);
  ASSERT_TRUE(embedded_model_invoke(m.handle));
  ASSERT_EQ(embedded_model_read_outputs(m.handle, later, 3, 0, 1 << 20), 3);
  EXPECT_EQ(std::vector<int32_t>(first, first + 3), std::vector<int32_t>(later, later + 3));
}

TEST(EmbeddedModel, FailedBuildsReturnNull) {
  OpModel m;
  const int32_t x = m.input({2});
  const int32_t y = m.output({2});
  // The header and the graph are well formed, so creation gets as far as preparing the operator
  // before it fails.
  m.writer.add_operator(kBuiltinFullyConnected, 1, {x, x}, {y});  // weights of rank 1
  const std::vector<uint8_t> bytes = m.finish();
  CapturingReporter reporter;
  // Creation has to return null rather than a half-built handle. The reporter is declared here on
  // its own because there is nothing to destroy afterwards.
  EXPECT_EQ(embedded_model_create(bytes.data(), bytes.size(), &reporter.reporter), nullptr);
  EXPECT_NE(reporter.text.find("failed to prepare"), std::string::npos) << reporter.text;
}

}  // namespace
}  // namespace sonmira::tflite
