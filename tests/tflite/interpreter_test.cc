// The interpreter: a small network end to end, the arena plan, constants in
// place, variable reset, allocation-free invocation, the operator resolver
// and the reporters.
#include "sonmira/tflite/interpreter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sonmira/tflite/memory_planner.h"
#include "sonmira/tflite/op_resolver.h"
#include "testing/random.h"
#include "testing/alloc_counter.h"
#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::CapturingReporter;
using testing::expect_near;
using testing::OpModel;
using testing::TestInterpreter;

// x [1, 4] -> FC 4x3 relu -> FC 3x2 -> SOFTMAX.
std::vector<uint8_t> small_network(const std::vector<float>& w1, const std::vector<float>& b1,
                                   const std::vector<float>& w2) {
  // Takes the weights as arguments so that one test can use uneven values and another all ones.
  // Weight shapes are {outputs, inputs}, so row o of the first layer starts at w1[o * 4].
  OpModel m;
  const int32_t x = m.input({1, 4});
  const int32_t h = m.writer.add_tensor(kFileFloat32, {1, 3}, "hidden");
  const int32_t z = m.writer.add_tensor(kFileFloat32, {1, 2}, "logits");
  const int32_t y = m.output({1, 2});
  m.writer.add_operator(kBuiltinFullyConnected, 1, {x, m.constant({3, 4}, w1), m.constant({3}, b1)},
                        {h}, m.writer.fully_connected_options(kFileActivationRelu));
  // The -1 stands for an absent bias. The network therefore holds three constant tensors, w1, b1
  // and w2, a number the in-place test counts on.
  m.writer.add_operator(kBuiltinFullyConnected, 1, {h, m.constant({2, 3}, w2), -1}, {z},
                        m.writer.fully_connected_options());
  m.writer.add_operator(kBuiltinSoftmax, 1, {z}, {y}, m.writer.softmax_options(1.0f));
  return m.finish();
}

// The values exercise both sides of the RELU: the hidden sums are 2.6, -5 and 0.75, so the middle
// unit is cut to 0. The logits are then 1.85 and -0.35, and the softmax gives about 0.90 and 0.10.
TEST(Interpreter, SmallNetworkMatchesFormula) {
  const std::vector<float> w1 = {1, -1, 0.5f, 0, 0, 1, 1, -2, 0.25f, 0.25f, 0.25f, 0.25f};
  const std::vector<float> b1 = {0.1f, -3.0f, 0.0f};
  const std::vector<float> w2 = {1, 2, -1, -1, 0.5f, 3};
  TestInterpreter interpreter(small_network(w1, b1, w2));
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 1.5f};
  interpreter.set_input(0, x);
  ASSERT_TRUE(interpreter.invoke());
  float h[3];
  for (int o = 0; o < 3; ++o) {
    float v = b1[o];
    for (int i = 0; i < 4; ++i) v += w1[o * 4 + i] * x[i];
    h[o] = v > 0 ? v : 0;
  }
  float z[2];
  for (int o = 0; o < 2; ++o) z[o] = w2[o * 3] * h[0] + w2[o * 3 + 1] * h[1] + w2[o * 3 + 2] * h[2];
  // Subtracting the larger logit keeps both exponents at or below 0, so the exponentials cannot
  // overflow, and it does not change the ratio.
  const float e0 = std::exp(z[0] - std::fmax(z[0], z[1]));
  const float e1 = std::exp(z[1] - std::fmax(z[0], z[1]));
  expect_near(interpreter.output(0), {e0 / (e0 + e1), e1 / (e0 + e1)}, 1e-6f);
  EXPECT_EQ(interpreter_nodes_size(interpreter.get()), 3);
}

TEST(Interpreter, ConstantsAreUsedInPlaceAndMisalignedModelsAreCopied) {
  const std::vector<uint8_t> model = small_network(std::vector<float>(12, 1.0f),
                                                   std::vector<float>(3, 0.0f),
                                                   std::vector<float>(6, 1.0f));
  OpResolver resolver;
  op_resolver_init_hotword_speaker_id(&resolver);
  CapturingReporter reporter;
  // 16-byte aligned storage: constants point into it.
  std::vector<uint8_t> storage(model.size() + 32);
  // Moves up to the next multiple of 16. The outer remainder turns a step of 16 into 0 when the
  // storage is already aligned. At most 15 bytes are skipped and one more is used for the
  // misaligned round, well within the 32 spare bytes.
  uint8_t* aligned = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) % 16) % 16;
  // The same bytes are tried at two addresses, so alignment is the only difference between the
  // rounds.
  for (uint8_t* base : {aligned, aligned + 1}) {
    SCOPED_TRACE(base == aligned ? "aligned" : "misaligned");
    memcpy(base, model.data(), model.size());
    Interpreter* in = interpreter_build(base, model.size(), &resolver, &reporter.reporter);
    ASSERT_NE(in, nullptr) << reporter.text;
    ASSERT_EQ(interpreter_allocate_tensors(in), kTfLiteOk);
    int32_t constants = 0;
    for (int32_t t = 0; t < interpreter_tensors_size(in); ++t) {
      const Tensor* tensor = interpreter_tensor(in, t);
      if (!tensor_is_constant(tensor)) continue;
      ++constants;
      const auto* p = static_cast<const uint8_t*>(tensor->data);
      // The whole tensor has to lie within the model bytes, not just its first byte.
      const bool inside = p >= base && p + tensor->bytes <= base + model.size();
      // An aligned model must be used in place and a misaligned one must not be, so the flag is
      // expected to differ between the two rounds.
      EXPECT_EQ(inside, base == aligned);
      // Holds for both rounds: floats have to sit on 4-byte addresses wherever the constant ended
      // up.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
    }
    EXPECT_EQ(constants, 3);
    Tensor* x = interpreter_input_tensor(in, 0);
    // With all inputs and weights 1 and no bias, each hidden unit is 4 and both logits are 12, so
    // the softmax splits evenly into 0.5.
    for (int i = 0; i < 4; ++i) tensor_data<float>(x)[i] = 1.0f;
    EXPECT_EQ(interpreter_invoke(in), kTfLiteOk);
    expect_near({tensor_data<float>(interpreter_output_tensor(in, 0))[0]}, {0.5f});
    // Destroyed before the next round writes over the same storage, since the constants of the
    // aligned interpreter point into it.
    interpreter_destroy(in);
  }
}

TEST(Interpreter, ArenaSharesBytesOnlyBetweenDisjointLifetimes) {
  // A chain of five TANH nodes: the intermediate tensors can reuse memory.
  OpModel m;
  int32_t t = m.input({64});
  for (int k = 0; k < 5; ++k) {
    // Only the last node writes the model output; the four tensors before it are free to share
    // arena memory.
    const int32_t next = k == 4 ? m.output({64}) : m.writer.add_tensor(kFileFloat32, {64});
    m.writer.add_operator(kBuiltinTanh, 1, {t}, {next});
    t = next;
  }
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  // Input and output live over the whole run; two buffers serve the rest.
  EXPECT_EQ(interpreter_arena_bytes(interpreter.get()), 4u * 256u);
  std::vector<float> x(64);
  for (int i = 0; i < 64; ++i) x[i] = (i - 32) / 8.0f;
  interpreter.set_input(0, x);
  ASSERT_TRUE(interpreter.invoke());
  std::vector<float> expected;
  // Matching values show that the sharing is harmless: a buffer reused too early would spoil a
  // later TANH.
  for (float v : x) expected.push_back(std::tanh(std::tanh(std::tanh(std::tanh(std::tanh(v))))));
  expect_near(interpreter.output(0), expected, 1e-6f);
}

// Checks the planner against random items by comparing every pair, so it holds for any placement
// strategy and not only for one expected layout.
TEST(MemoryPlanner, OverlappingLifetimesNeverShareBytes) {
  sonmira::testing::SeededRandom random;
  for (int round = 0; round < 50; ++round) {
    const int32_t n = static_cast<int32_t>(random.uniform(1, 40));
    std::vector<PlanItem> items(n);
    size_t sum = 0;
    for (PlanItem& item : items) {
      // Sizes are multiples of 16 and may be 0, which covers empty tensors as well.
      item.size = 16 * static_cast<size_t>(random.uniform(0, 20));
      item.first = static_cast<int32_t>(random.uniform(0, 30));
      item.last = item.first + static_cast<int32_t>(random.uniform(0, 10));
      sum += item.size;
    }
    // The planner gets its working memory from the caller, two integers per item here.
    std::vector<int32_t> scratch(2 * n);
    const size_t total = memory_plan(items.data(), n, scratch.data());
    // Laying the items end to end needs exactly this sum, so sharing must never cost more than
    // that.
    EXPECT_LE(total, sum);
    for (int32_t a = 0; a < n; ++a) {
      EXPECT_EQ(items[a].offset % 16, 0u);
      EXPECT_LE(items[a].offset + items[a].size, total);
      for (int32_t b = a + 1; b < n; ++b) {
        // Both ends of a lifetime count: an item used over steps 0 to 3 and another over 3 to 5
        // are both needed at step 3 and may not share bytes.
        const bool alive_together = items[a].first <= items[b].last && items[b].first <= items[a].last;
        // Empty items are excluded because the range comparison alone would report an overlap for
        // a zero-size item placed inside another one.
        const bool bytes_overlap = items[a].size > 0 && items[b].size > 0 &&
                                   items[a].offset < items[b].offset + items[b].size &&
                                   items[b].offset < items[a].offset + items[a].size;
        EXPECT_FALSE(alive_together && bytes_overlap) << "items " << a << " and " << b;
      }
    }
  }
}

// Everything a run needs has to be taken before the first invoke. Two measures are used: the
// process-wide allocation counter where it is available, and the interpreter's own block count in
// any case.
TEST(Interpreter, InvokeAndResetAllocateNothing) {
  TestInterpreter interpreter(testing::recurrent_model());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  const size_t blocks = interpreter_block_count(interpreter.get());
  std::vector<float> x(8);
  size_t calls = 0;
  {
    ::sonmira::testing::AllocationCounter counter;
    for (int step = 0; step < 20; ++step) {
      // The phase runs on across steps, so the recurrent network is fed one continuous sine rather
      // than the same eight values.
      for (int i = 0; i < 8; ++i) x[i] = std::sin(0.3f * (step * 8 + i));
      // Written straight into the tensor from a vector sized beforehand, so the loop itself adds
      // no allocations to the count.
      memcpy(interpreter.input_tensor(0)->data, x.data(), sizeof(float) * 8);
      ASSERT_EQ(interpreter_invoke(interpreter.get()), kTfLiteOk);
    }
    interpreter_reset_variable_tensors(interpreter.get());
    // Read while the counter is still in scope, and checked only after it has ended.
    calls = counter.count();
  }
  if (::sonmira::testing::AllocationCounter::available()) {
    EXPECT_EQ(calls, 0u);
  }
  EXPECT_EQ(interpreter_block_count(interpreter.get()), blocks);
}

// The integer kernels take everything they need at prepare as well.
TEST(Interpreter, QuantizedKernelsAllocateNothing) {
  TestInterpreter interpreter(testing::quantized_pipeline_model());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  const size_t blocks = interpreter_block_count(interpreter.get());
  Tensor* images = interpreter.input_tensor(0);
  Tensor* features = interpreter.input_tensor(1);
  std::vector<std::vector<int8_t>> x;
  std::vector<std::vector<int16_t>> f;
  // The test data is made up front because building these vectors allocates, which would be
  // counted against the kernels.
  for (uint32_t step = 0; step < 10; ++step) {
    x.push_back(testing::pattern<int8_t>(images->bytes, -128, 127, step));
    // The pattern length is in elements, and an int16 takes two bytes, hence half of the tensor's
    // bytes.
    f.push_back(testing::pattern<int16_t>(features->bytes / 2, -32768, 32767, step));
  }
  size_t calls = 0;
  {
    ::sonmira::testing::AllocationCounter counter;
    for (uint32_t step = 0; step < 10; ++step) {
      memcpy(images->data, x[step].data(), images->bytes);
      memcpy(features->data, f[step].data(), features->bytes);
      ASSERT_EQ(interpreter_invoke(interpreter.get()), kTfLiteOk);
    }
    interpreter_reset_variable_tensors(interpreter.get());
    calls = counter.count();
  }
  if (::sonmira::testing::AllocationCounter::available()) {
    EXPECT_EQ(calls, 0u);
  }
  EXPECT_EQ(interpreter_block_count(interpreter.get()), blocks);
}

// Neither variable is used by the RELU node. They still have to be allocated, filled and reset,
// because a reset goes by the variable flag and not by the operators.
TEST(Interpreter, ResetRestoresVariablesToTheirZeroPoint) {
  OpModel m;
  const int32_t x = m.input({2});
  const int32_t y = m.output({2});
  m.writer.add_operator(kBuiltinRelu, 1, {x}, {y});
  WriterQuantization q;
  q.scale = {0.5f};
  // A zero point other than 0 tells a proper reset from a plain zero fill.
  q.zero_point = {5};
  const int32_t v8 = m.writer.add_variable(kFileInt8, {3}, "state8", &q);
  const int32_t vf = m.writer.add_variable(kFileFloat32, {2}, "statef");
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  Tensor* t8 = interpreter_tensor(interpreter.get(), v8);
  Tensor* tf = interpreter_tensor(interpreter.get(), vf);
  // Checked before any reset call: allocation already leaves variables at their zero point.
  EXPECT_EQ(std::vector<int8_t>(tensor_data<int8_t>(t8), tensor_data<int8_t>(t8) + 3),
            (std::vector<int8_t>{5, 5, 5}));
  // Sets each of the three int8 values to 9, so a reset that did nothing would be noticed.
  memset(t8->data, 9, 3);
  tensor_data<float>(tf)[1] = 3.0f;
  interpreter_reset_variable_tensors(interpreter.get());
  EXPECT_EQ(tensor_data<int8_t>(t8)[2], 5);
  EXPECT_EQ(tensor_data<float>(tf)[1], 0.0f);
}

TEST(Interpreter, InvokeBeforeAllocationFails) {
  OpModel m;
  const int32_t x = m.input({2});
  const int32_t y = m.output({2});
  m.writer.add_operator(kBuiltinRelu, 1, {x}, {y});
  // The build succeeds and only the allocation step is left out, so the refusal comes from invoke
  // itself.
  TestInterpreter interpreter(m.finish(), /*allocate=*/false);
  ASSERT_TRUE(interpreter.ok());
  EXPECT_FALSE(interpreter.invoke());
  // The comparison is exact, so it also shows that building the model reported nothing.
  EXPECT_EQ(interpreter.messages(), "Invoke called on model that is not ready.\n");
}

TEST(Interpreter, DefaultReporterWritesToStandardError) {
  OpResolver resolver;
  op_resolver_init_hotword_speaker_id(&resolver);
  // Long enough to contain the identifier, which reads as four zero bytes, so the identifier
  // message is expected and not one about the size.
  std::vector<uint8_t> bytes(64, 0);
  ::testing::internal::CaptureStderr();
  // A null reporter selects the default one. The capture has to start before this call to see its
  // message.
  EXPECT_EQ(interpreter_build(bytes.data(), bytes.size(), &resolver, nullptr), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "model identifier is not TFL3\n");
}

TEST(OpResolver, VersionRangesNamesAndCapacity) {
  OpResolver resolver;
  op_resolver_init(&resolver);
  // The function pointers stay null because nothing is run here. Lookups are compared by address,
  // so the resolver hands back the registration it was given, and that object must outlive it.
  const Registration a = {nullptr, nullptr, nullptr, nullptr, "A"};
  const Registration b = {nullptr, nullptr, nullptr, nullptr, "B"};
  EXPECT_TRUE(op_resolver_add_builtin(&resolver, kBuiltinAdd, &a, 1, 3));
  EXPECT_TRUE(op_resolver_add_builtin(&resolver, kBuiltinAdd, &b, 3, 4));
  EXPECT_TRUE(op_resolver_add_custom(&resolver, "Mine", &a, 1, 1));
  EXPECT_EQ(op_resolver_find_builtin(&resolver, kBuiltinAdd, 1), &a);
  EXPECT_EQ(op_resolver_find_builtin(&resolver, kBuiltinAdd, 3), &b);  // the later entry wins
  // Both ends of a range are included: versions 1 to 4 are covered by the two entries, and 5 is
  // the first one outside.
  EXPECT_EQ(op_resolver_find_builtin(&resolver, kBuiltinAdd, 5), nullptr);
  EXPECT_EQ(op_resolver_find_builtin(&resolver, kBuiltinSub, 1), nullptr);
  EXPECT_EQ(op_resolver_find_custom(&resolver, "Mine", 1), &a);
  EXPECT_EQ(op_resolver_find_custom(&resolver, "Mine", 2), nullptr);
  // Custom names are matched with regard to case.
  EXPECT_EQ(op_resolver_find_custom(&resolver, "mine", 1), nullptr);
  // A name that does not fit is refused outright rather than shortened, since a shortened name
  // could match another operator.
  EXPECT_FALSE(op_resolver_add_custom(&resolver, "a name far longer than thirty-one bytes", &a, 1, 1));
  // Repeated entries for the same operator take a slot each, so one registration is enough to fill
  // the table. The next add must fail instead of writing past the end.
  while (resolver.count < kOpResolverCapacity) {
    ASSERT_TRUE(op_resolver_add_builtin(&resolver, kBuiltinMul, &a, 1, 1));
  }
  EXPECT_FALSE(op_resolver_add_builtin(&resolver, kBuiltinMul, &a, 1, 1));
}

TEST(OpResolver, HotwordSpeakerIdTable) {
  OpResolver resolver;
  op_resolver_init_hotword_speaker_id(&resolver);
  struct Entry {
    int32_t code;
    int32_t min, max;
  };
  // The version range each operator must have. Raising a maximum in the resolver has to be matched
  // here, because the version after it is expected to be missing.
  const Entry entries[] = {
      {kBuiltinQuantize, 1, 1},      {kBuiltinDequantize, 2, 2},   {kBuiltinFullyConnected, 1, 9},
      {kBuiltinLstm, 1, 4},          {kBuiltinSoftmax, 1, 2},      {kBuiltinSvdf, 1, 4},
      {kBuiltinConcatenation, 1, 1}, {kBuiltinReshape, 1, 4},      {kBuiltinLogistic, 1, 4},
      {kBuiltinStridedSlice, 1, 4},  {kBuiltinMul, 1, 4},          {kBuiltinSum, 1, 4},
      {kBuiltinAdd, 1, 4},           {kBuiltinSub, 1, 4},          {kBuiltinRelu, 1, 4},
      {kBuiltinTanh, 1, 4},          {kBuiltinSplit, 1, 4},        {kBuiltinDepthwiseConv2d, 1, 6},
      {kBuiltinConv2d, 1, 5},        {kBuiltinUnpack, 1, 4},       {kBuiltinPad, 1, 1},
      {kBuiltinMaxPool2d, 1, 1},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.code);
    // Tests just outside and just inside both ends of the range; for a minimum of 1 this asks for
    // version 0.
    EXPECT_EQ(op_resolver_find_builtin(&resolver, e.code, e.min - 1), nullptr);
    EXPECT_NE(op_resolver_find_builtin(&resolver, e.code, e.min), nullptr);
    EXPECT_NE(op_resolver_find_builtin(&resolver, e.code, e.max), nullptr);
    EXPECT_EQ(op_resolver_find_builtin(&resolver, e.code, e.max + 1), nullptr);
  }
  EXPECT_NE(op_resolver_find_custom(&resolver, "Svdf3D", 1), nullptr);
  EXPECT_EQ(op_resolver_find_custom(&resolver, "Svdf3D", 2), nullptr);
  EXPECT_EQ(op_resolver_find_builtin(&resolver, 1 /* AVERAGE_POOL_2D */, 1), nullptr);
  // The 22 built-in operators above and the one custom operator. The total catches an added entry
  // that none of the lookups would notice.
  EXPECT_EQ(resolver.count, 23);
}

}  // namespace
}  // namespace sonmira::tflite
