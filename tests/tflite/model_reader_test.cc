// Malformed models: each is refused when the interpreter is built or
// allocated, with a message naming the fault, and none crashes. Truncations
// and random corruptions of valid models are swept as well.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sonmira/tflite/model_schema_generated.h"
#include "testing/random.h"
#include "tflite/model_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::TestInterpreter;

// x [1, 2] -> FULLY_CONNECTED with constant W [2, 2] -> y [1, 2], built with
// an edit applied at the given point.
struct Edits {
  std::function<void(OpModel&, int32_t x, int32_t w, int32_t y)> before_operator;
  std::function<void(OpModel&, int32_t x, int32_t w, int32_t y)> add_operator;
  uint32_t version = 3;
};

std::vector<uint8_t> base_model(const Edits& e) {
  OpModel m;
  const int32_t x = m.input({1, 2});
  const int32_t w = m.constant({2, 2}, {1, 2, 3, 4});
  const int32_t y = m.output({1, 2});
  if (e.before_operator) e.before_operator(m, x, w, y);
  if (e.add_operator) {
    e.add_operator(m, x, w, y);
  } else {
    m.writer.add_operator(kBuiltinFullyConnected, 1, {x, w}, {y},
                          m.writer.fully_connected_options());
  }
  m.writer.set_inputs(m.inputs);
  m.writer.set_outputs(m.outputs);
  return m.writer.finish(e.version);
}

using Edit = std::function<void(OpModel&, int32_t, int32_t, int32_t)>;

Edits before(Edit f) {
  Edits e;
  e.before_operator = std::move(f);
  return e;
}

Edits op(Edit f) {
  Edits e;
  e.add_operator = std::move(f);
  return e;
}

TEST(ModelReader, BaseModelRuns) {
  TestInterpreter interpreter(base_model({}));
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  interpreter.set_input(0, {1, 1});
  ASSERT_TRUE(interpreter.invoke());
  EXPECT_EQ(interpreter.output(0), (std::vector<float>{3, 7}));
}

TEST(ModelReader, MalformedModelsAreRefusedWithAMessage) {
  struct Case {
    const char* label;
    Edits edits;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unsupported tensor type",
       before([](OpModel& m, int32_t, int32_t, int32_t) { m.writer.add_tensor(kFileFloat16, {2}); }),
       "tensor 3 () has type 1, which the runtime does not support"},
      {"negative dimension",
       before([](OpModel& m, int32_t, int32_t, int32_t) { m.writer.add_tensor(kFileFloat32, {1, -2}); }),
       "tensor 3 () has a negative or oversized shape"},
      {"oversized shape",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         m.writer.add_tensor(kFileFloat32, {65536, 65536});
       }),
       "tensor 3 () has a negative or oversized shape"},
      {"huge dimension beside a zero one",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         m.writer.add_tensor(kFileFloat32, {0, 1 << 25});
       }),
       "tensor 3 () has a negative or oversized shape"},
      {"rank above the limit",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         m.writer.add_tensor(kFileFloat32, {1, 1, 1, 1, 1, 1, 1, 1, 1});
       }),
       "tensor 3 () has rank 9, at most 8 is supported"},
      {"buffer index out of range",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         m.writer.add_tensor_with_buffer(kFileFloat32, {2}, 99);
       }),
       "tensor 3 () refers to buffer 99 of 2"},
      {"buffer size disagrees with the shape",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         const float v[3] = {1, 2, 3};
         m.writer.add_constant(kFileFloat32, {2, 2}, v, sizeof(v));
       }),
       "tensor 3 (): buffer 2 holds 12 bytes, but its shape and type need 16"},
      {"offset buffer beyond the model",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         const uint32_t b = m.writer.add_offset_buffer(uint64_t{1} << 40, 8);
         m.writer.add_tensor_with_buffer(kFileFloat32, {2}, b);
       }),
       "buffer 2 of tensor 3 () lies outside the model"},
      {"variable tensor with data",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         const float v[2] = {1, 2};
         const uint32_t b = m.writer.add_buffer(v, sizeof(v));
         m.writer.add_tensor_with_buffer(kFileFloat32, {2}, b, true);
       }),
       "variable tensor 3 () has a data buffer, which is not supported"},
      {"quantisation arrays of different lengths",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         WriterQuantization q;
         q.scale = {0.5f, 0.25f};
         q.zero_point = {0};
         m.writer.add_tensor(kFileInt8, {2}, "q", &q);
       }),
       "tensor 3 (q) has 2 quantization scales but 1 zero points"},
      {"per-channel scales against the wrong dimension",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         WriterQuantization q;
         q.scale = {0.5f, 0.25f, 1.0f};
         q.zero_point = {0, 0, 0};
         m.writer.add_tensor(kFileInt8, {2, 3}, "q", &q);
       }),
       "tensor 3 (q) has 3 quantization scales, which do not match dimension 0 of its shape"},
      {"operator input out of range",
       op([](OpModel& m, int32_t x, int32_t, int32_t y) {
         m.writer.add_operator(kBuiltinFullyConnected, 1, {x, 57}, {y});
       }),
       "operator 0: input 1 refers to tensor 57 of 3"},
      {"operator output -1",
       op([](OpModel& m, int32_t x, int32_t w, int32_t) {
         m.writer.add_operator(kBuiltinFullyConnected, 1, {x, w}, {-1});
       }),
       "operator 0: output 0 refers to tensor -1 of 3"},
      {"subgraph output out of range",
       before([](OpModel& m, int32_t, int32_t, int32_t) { m.outputs = {42}; }),
       "subgraph output 0 refers to tensor 42 of 3"},
      {"operator code index out of range",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator_raw(5, {x, w}, {y});
       }),
       "operator 0 uses operator code 5 of 0"},
      {"unknown builtin operator",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator(200, 1, {x, w}, {y});
       }),
       "operator 0: builtin operator 200 (unknown) version 1 is not registered"},
      {"unsupported version",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator(kBuiltinFullyConnected, 10, {x, w}, {y});
       }),
       "operator 0: builtin operator 9 (FULLY_CONNECTED) version 10 is not registered"},
      {"DEQUANTIZE version 1",
       op([](OpModel& m, int32_t x, int32_t, int32_t y) {
         m.writer.add_operator(kBuiltinDequantize, 1, {x}, {y});
       }),
       "operator 0: builtin operator 6 (DEQUANTIZE) version 1 is not registered"},
      {"unknown custom operator",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_custom_operator("Nope", 1, {x, w}, {y}, {});
       }),
       "operator 0: custom operator 'Nope' version 1 is not registered"},
      {"Svdf3D version 2",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_custom_operator("Svdf3D", 2, {x, w}, {y}, {});
       }),
       "operator 0: custom operator 'Svdf3D' version 2 is not registered"},
      {"custom operator code without a name",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator_raw(m.writer.add_operator_code(kBuiltinCustom, 1), {x, w}, {y});
       }),
       "operator 0 is a custom operator without a name"},
      {"options of another operator",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator(kBuiltinFullyConnected, 1, {x, w}, {y},
                               m.writer.conv_2d_options(kFilePaddingSame, 1, 1));
       }),
       "operator 0 (FULLY_CONNECTED) carries options of type 1, expected 8"},
      {"unknown fused activation",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator(kBuiltinFullyConnected, 1, {x, w}, {y},
                               m.writer.fully_connected_options(9));
       }),
       "operator 0 (FULLY_CONNECTED) has an unknown fused activation 9"},
      {"unknown padding",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator(kBuiltinConv2d, 1, {x, w}, {y}, m.writer.conv_2d_options(5, 1, 1));
       }),
       "operator 0 (CONV_2D) has an unknown padding 5"},
      {"tensor read before it is written",
       op([](OpModel& m, int32_t, int32_t w, int32_t y) {
         const int32_t loose = m.writer.add_tensor(kFileFloat32, {1, 2}, "loose");
         m.writer.add_operator(kBuiltinFullyConnected, 1, {loose, w}, {y});
       }),
       "operator 0 (FULLY_CONNECTED) reads tensor 3 (loose) before any operator writes it"},
      {"constant written",
       op([](OpModel& m, int32_t x, int32_t w, int32_t y) {
         m.writer.add_operator(kBuiltinFullyConnected, 1, {x, w}, {w});
         m.writer.add_operator(kBuiltinRelu, 1, {x}, {y});
       }),
       "operator 0 (FULLY_CONNECTED) writes tensor 1 (), which is a constant, a variable or a "
       "subgraph input"},
      {"two writers",
       op([](OpModel& m, int32_t x, int32_t, int32_t y) {
         m.writer.add_operator(kBuiltinRelu, 1, {x}, {y});
         m.writer.add_operator(kBuiltinTanh, 1, {x}, {y});
       }),
       "tensor 2 (output) is written by operators 0 and 1"},
      {"constant subgraph input",
       before([](OpModel& m, int32_t, int32_t w, int32_t) { m.inputs.push_back(w); }),
       "subgraph input 1 (tensor 1) is a constant"},
      {"output never written",
       before([](OpModel& m, int32_t, int32_t, int32_t) {
         m.outputs.push_back(m.writer.add_tensor(kFileFloat32, {2}));
       }),
       "subgraph output 1 (tensor 3) is never written"},
      {"shapes that disagree",
       op([](OpModel& m, int32_t x, int32_t, int32_t y) {
         m.writer.add_operator(kBuiltinFullyConnected, 1, {x, m.constant({2, 3}, std::vector<float>(6))},
                               {y});
       }),
       "elements % input_size != 0 (2 != 0)"},
      {"schema version 2",
       [] {
         Edits e;
         e.version = 2;
         return e;
       }(),
       "Model provided is schema version 2 not equal to supported version 3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestInterpreter interpreter(base_model(c.edits));
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

TEST(ModelReader, BrokenFramingIsRefused) {
  const std::vector<uint8_t> good = base_model({});
  struct Case {
    const char* label;
    std::function<std::vector<uint8_t>()> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"too short", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 6); },
       "model of 6 bytes is too short"},
      {"wrong identifier",
       [&] {
         std::vector<uint8_t> b = good;
         memcpy(b.data() + 4, "TFL2", 4);
         return b;
       },
       "model identifier is not TFL3"},
      {"root offset outside the buffer",
       [&] {
         std::vector<uint8_t> b = good;
         const uint32_t root = 0xFFFFFF00u;
         memcpy(b.data(), &root, 4);
         return b;
       },
       "model structure is invalid"},
      {"no subgraph",
       [] {
         flatbuffers::FlatBufferBuilder fbb;
         fbb.Finish(schema::CreateModel(fbb, 3), "TFL3");
         return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
       },
       "model has no subgraph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestInterpreter interpreter(c.bytes());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

TEST(ModelReader, EveryTruncationIsRefused) {
  for (const std::vector<uint8_t>& model : {base_model({}), testing::recurrent_model()}) {
    for (size_t n = 0; n < model.size(); ++n) {
      TestInterpreter interpreter(std::vector<uint8_t>(model.begin(), model.begin() + n));
      ASSERT_FALSE(interpreter.ok()) << "prefix of " << n << " bytes";
      ASSERT_FALSE(interpreter.messages().empty());
    }
  }
}

TEST(ModelReader, RandomCorruptionNeverCrashes) {
  sonmira::testing::SeededRandom random;
  const std::vector<uint8_t> model = testing::recurrent_model();
  int built = 0;
  ::testing::internal::CaptureStderr();  // corrupted Svdf3D options complain there
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = model;
    const int64_t flips = random.uniform(1, 8);
    for (int64_t k = 0; k < flips; ++k) {
      const size_t at = static_cast<size_t>(random.uniform(0, static_cast<int64_t>(bytes.size()) - 1));
      bytes[at] = static_cast<uint8_t>(random.uniform(0, 255));
    }
    TestInterpreter interpreter(bytes);
    if (!interpreter.ok()) {
      ASSERT_FALSE(interpreter.messages().empty());
      continue;
    }
    ++built;
    for (int32_t i = 0; i < interpreter_inputs_size(interpreter.get()); ++i) {
      Tensor* t = interpreter.input_tensor(i);
      memset(t->data, 0x3c, t->bytes);  // 0x3c3c3c3c is about 0.0115 as a float
    }
    interpreter.invoke();
  }
  ::testing::internal::GetCapturedStderr();
  // Most single-byte changes land in weights and leave a valid model.
  EXPECT_GT(built, 100);
}

}  // namespace
}  // namespace sonmira::tflite
