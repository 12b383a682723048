// Building a decimator: mode and cascade choice, data, state and the checks
// that guard impossible parameters.
#include <gtest/gtest.h>

#include <string>

#include "sonmira/decimation/decimator.h"
#include "sonmira/support/arena.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

// The rates go in and the expected parameters come out; the label names the case in a failure
// message.
struct ParamsCase {
  const char* label;
  int32_t input_rate;
  int32_t output_rate;
  DecimatorParams expected;  // mode, numerator, denominator, num_halvings
};

TEST(DecimatorParams, ModesHalvingsAndClosestFractions) {
  // The parts multiply back to the ratio of the rates: input / output is numerator / denominator
  // times 2 to the number of halvings. For 44100 to 8000 that is 5.5125 = 441/320 * 4, and for
  // 48000 to 8000 it is 6 = 3/2 * 4. A ratio that is a pure power of two leaves the fraction at
  // 0/0. The mode depends on the exact pair of rates, not on the ratio: 16000 to 8000 has a
  // dedicated mode, while 48000 to 24000 is generic.
  const ParamsCase cases[] = {
      {"16k to 8k", 16000, 8000, {DECIMATE_HALF, 0, 0, 1}},
      {"32k to 16k", 32000, 16000, {DECIMATE_HALF, 0, 0, 1}},
      {"24k to 16k", 24000, 16000, {DECIMATE_24K_TO_16K, 3, 2, 0}},
      {"44.1k to 16k", 44100, 16000, {DECIMATE_44K1_TO_16K, 441, 320, 1}},
      {"48k to 16k", 48000, 16000, {DECIMATE_48K_TO_16K, 3, 2, 1}},
      {"44.1k to 8k", 44100, 8000, {DECIMATE_GENERIC, 441, 320, 2}},
      {"32k to 8k: powers of two only", 32000, 8000, {DECIMATE_GENERIC, 0, 0, 2}},
      {"48k to 24k: one halving", 48000, 24000, {DECIMATE_GENERIC, 0, 0, 1}},
      {"48k to 8k", 48000, 8000, {DECIMATE_GENERIC, 3, 2, 2}},
      {"22.05k to 16k: no halving", 22050, 16000, {DECIMATE_GENERIC, 441, 320, 0}},
      {"96k to 44.1k", 96000, 44100, {DECIMATE_GENERIC, 160, 147, 1}},
      {"denominator 8000 is exact", 10007, 8000, {DECIMATE_GENERIC, 10007, 8000, 0}},
      {"semiconvergent wins", 16134, 16000, {DECIMATE_GENERIC, 9873, 9791, 0}},
      {"semiconvergent at the limit", 16001, 16000, {DECIMATE_GENERIC, 10001, 10000, 0}},
      {"convergent ties or wins in single precision", 100003, 16000,
       {DECIMATE_GENERIC, 2086, 1335, 2}},
      {"ratio rounds to 2 in single precision", 65535, 32768, {DECIMATE_GENERIC, 2, 1, 0}},
      {"30 halvings", 2147483647, 1, {DECIMATE_GENERIC, 2, 1, 30}},
  };
  for (const ParamsCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Four digits allow denominators up to 10000. That is why 10007/8000 is kept exactly, while
    // 16001/16000 has to become 10001/10000.
    const DecimatorParams p = decimator_compute_params(c.input_rate, c.output_rate, 4);
    EXPECT_EQ(p.mode, c.expected.mode);
    EXPECT_EQ(p.numerator, c.expected.numerator);
    EXPECT_EQ(p.denominator, c.expected.denominator);
    EXPECT_EQ(p.num_halvings, c.expected.num_halvings);
  }
}

TEST(DecimatorParams, FewerDigitsGiveCoarserFractions) {
  // After one halving, 44100/16000 leaves 1.378125, whose exact form 441/320 has too large a
  // denominator here. 113/82 is off by about 0.00008 and 51/37 by about 0.00025.
  const DecimatorParams p = decimator_compute_params(44100, 16000, 2);
  // 1.378125 with denominators up to 100: the convergent 113/82 beats the
  // semiconvergent 51/37.
  EXPECT_EQ(p.numerator, 113);
  EXPECT_EQ(p.denominator, 82);
}

TEST(DecimatorParamsDeathTest, OutputAboveInputFailsItsCheck) {
  // Message: source file, line, the check, then one line per operand.
  EXPECT_DEATH(decimator_compute_params(8000, 16000, 4),
               "decimation/structs_alloc\\.cc:[0-9]+ CHECK_INT_LE\\(output_sample_rate, "
               "input_sample_rate\\)\noutput_sample_rate=16000\ninput_sample_rate=8000\n");
  // Two zero rates are equal and so satisfy the check above; only the check for a zero input rate
  // can stop them.
  EXPECT_DEATH(decimator_compute_params(0, 0, 4),
               "decimation/structs_alloc\\.cc:[0-9]+ CHECK_TRUE\\(input_sample_rate != 0\\)");
}

TEST(DecimatorData, GenericModeKeepsRationalStepAndHalvings) {
  StructArena arena = arena_init_heap();
  const DecimatorParams p = decimator_compute_params(44100, 8000, 4);
  DecimatorData* data = decimator_data_alloc(&p, nullptr, &arena);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->mode, DECIMATE_GENERIC);
  ASSERT_NE(data->rational, nullptr);
  // The step 441/320 is stored as a whole sample plus a remainder: excess is 441 - 320 = 121, so
  // each output advances the input by 1 + 121/320 samples.
  EXPECT_EQ(data->rational->denominator, 320);
  EXPECT_EQ(data->rational->excess, 121);
  EXPECT_EQ(data->num_halvings, 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data->rational) % 16, 0u);

  // 32000 / 8000 = 4 is two halvings with no fraction left, so there is no rational part to
  // allocate.
  const DecimatorParams powers = decimator_compute_params(32000, 8000, 4);
  DecimatorData* no_rational = decimator_data_alloc(&powers, nullptr, &arena);
  ASSERT_NE(no_rational, nullptr);
  EXPECT_EQ(no_rational->rational, nullptr);
  EXPECT_EQ(no_rational->num_halvings, 2);
  arena_free_all(&arena);
}

TEST(DecimatorData, DedicatedModesFillOnlyTheMode) {
  // 48000 -> 16000 computes a 3/2 step and one halving, but mode 3 keeps neither.
  StructArena nothing = arena_init_fixed(nullptr, 0);
  // The arena has no memory at all, so success with caller-provided storage proves that this mode
  // takes nothing from it.
  const DecimatorParams p = decimator_compute_params(48000, 16000, 4);
  DecimatorData storage;
  DecimatorData* data = decimator_data_alloc(&p, &storage, &nothing);
  ASSERT_EQ(data, &storage);
  EXPECT_EQ(data->mode, DECIMATE_48K_TO_16K);
  EXPECT_EQ(data->rational, nullptr);
  EXPECT_EQ(data->num_halvings, 0);
}

TEST(DecimatorData, ArenaFailureGivesNull) {
  testing::LogCapture log;
  StructArena nothing = arena_init_fixed(nullptr, 0);
  const DecimatorParams p = decimator_compute_params(44100, 8000, 4);
  // Providing storage for the outer struct is not enough in generic mode, since the rational part
  // still comes from the arena. The second call fails already on the outer struct.
  DecimatorData storage;
  EXPECT_EQ(decimator_data_alloc(&p, &storage, &nothing), nullptr);  // the rational data
  EXPECT_EQ(decimator_data_alloc(&p, nullptr, &nothing), nullptr);
  EXPECT_NE(log.text().find("out of memory!"), std::string::npos);
}

TEST(DecimatorDataDeathTest, GenericModeNeedsAStage) {
  // Equal rates pass the rate checks but leave the cascade empty.
  StructArena arena = arena_init_heap();
  // Computing the parameters succeeds with neither a halving nor a fraction; it is the allocation
  // of the data that refuses the empty cascade.
  const DecimatorParams p = decimator_compute_params(16000, 16000, 4);
  EXPECT_EQ(p.num_halvings, 0);
  EXPECT_EQ(p.denominator, 0);
  EXPECT_DEATH(decimator_data_alloc(&p, nullptr, &arena), "decimation/structs_alloc\\.cc:[0-9]+ CHECK_TRUE");
  arena_free_all(&arena);
}

TEST(DecimatorState, InitialValuesPerMode) {
  StructArena arena = arena_init_heap();
  // Passing null for storage puts both the data and the state in the arena, so the single
  // arena_free_all at the end releases everything built here.
  auto build = [&](int32_t in, int32_t out, int32_t ideal) {
    const DecimatorParams p = decimator_compute_params(in, out, 4);
    DecimatorData* data = decimator_data_alloc(&p, nullptr, &arena);
    return decimator_state_alloc(data, ideal, nullptr, &arena);
  };

  // This mode keeps no state between calls in any of the four parts checked.
  DecimatorState* half = build(16000, 8000, 160);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->three_to_two, nullptr);
  EXPECT_EQ(half->resampler_44k, nullptr);
  EXPECT_EQ(half->three_to_one, nullptr);
  EXPECT_EQ(half->buffer, nullptr);

  DecimatorState* two_thirds = build(24000, 16000, 240);
  ASSERT_NE(two_thirds, nullptr);
  ASSERT_NE(two_thirds->three_to_two, nullptr);
  EXPECT_EQ(two_thirds->three_to_two->pending, 0);
  EXPECT_EQ(two_thirds->three_to_two->next_phase, 1);
  for (int16_t v : two_thirds->three_to_two->window) EXPECT_EQ(v, 0);

  DecimatorState* resampler = build(44100, 16000, 441);
  ASSERT_NE(resampler, nullptr);
  const Resampler44kState* r = resampler->resampler_44k;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->iir_size, 2);
  EXPECT_EQ(r->iir[0], 0);
  EXPECT_EQ(r->iir[1], 0);
  // The capacity is the ideal buffer size, and the count starts at 2 because two zero samples are
  // already in place at the front of filtered.
  EXPECT_EQ(r->capacity, 441);
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(r->phase, 0);
  EXPECT_EQ(r->filtered[0], 0);
  EXPECT_EQ(r->filtered[1], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r->filtered) % 16, 0u);

  DecimatorState* third = build(48000, 16000, 480);
  ASSERT_NE(third, nullptr);
  ASSERT_NE(third->three_to_one, nullptr);
  EXPECT_EQ(third->three_to_one->pending, 0);

  // 44100 -> 8000: a rational stage and two halvings, L = 441 + 8 * 3 - 8.
  DecimatorState* cascade = build(44100, 8000, 441);
  ASSERT_NE(cascade, nullptr);
  // 8 * 3 - 8 = 16 samples are added to the ideal size for two halvings. With a single halving the
  // factor is 1 and the addition 8 * 1 - 8 = 0, which is why the 48000 to 24000 buffer below is
  // exactly 480.
  EXPECT_EQ(cascade->buffer_size, 441 + 16);
  EXPECT_EQ(cascade->num_halvings, 2);
  EXPECT_EQ(cascade->pending, 0);
  EXPECT_EQ(cascade->read_pos, 0);
  ASSERT_NE(cascade->buffer, nullptr);
  ASSERT_NE(cascade->halving_stages, nullptr);
  ASSERT_NE(cascade->rational_state, nullptr);
  EXPECT_EQ(cascade->rational_state->accumulator, 0);
  EXPECT_EQ(cascade->rational_state->held, 0);
  EXPECT_EQ(cascade->halving_stages[1].held, 0);

  // 48000 -> 24000: one halving, no rational stage, L = ideal.
  DecimatorState* single = build(48000, 24000, 480);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->buffer_size, 480);
  EXPECT_EQ(single->rational_state, nullptr);
  arena_free_all(&arena);
}

TEST(DecimatorState, RefusesSizesItCannotWorkWith) {
  // The last case adds 16 samples to the largest 32-bit value, and the message must show the true
  // sum 2147483663, so the size has to be computed in a wider type before it is checked.
  struct Case {
    const char* label;
    int32_t in, out, ideal;
    const char* message;
  } cases[] = {
      {"mode 2 below 6", 44100, 16000, 5,
       "Decimator ideal buffer size 5 is outside 6..65535 for 44100 to 16000\n"},
      {"mode 2 above 65535", 44100, 16000, 65536,
       "Decimator ideal buffer size 65536 is outside 6..65535 for 44100 to 16000\n"},
      {"zero", 16000, 8000, 0, "Decimator ideal buffer size must be positive, got 0\n"},
      {"cascade buffer beyond 32 bits", 44100, 8000, 2147483647,
       "Decimator buffer of 2147483663 samples is too large\n"},
  };
  StructArena arena = arena_init_heap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case, so the comparison below also proves that the refusal logs one
    // message and nothing else.
    testing::LogCapture log;
    const DecimatorParams p = decimator_compute_params(c.in, c.out, 4);
    DecimatorData* data = decimator_data_alloc(&p, nullptr, &arena);
    EXPECT_EQ(decimator_state_alloc(data, c.ideal, nullptr, &arena), nullptr);
    EXPECT_EQ(log.text(), c.message);
  }
  // The limits themselves work.
  for (int32_t ideal : {6, 65535}) {
    const DecimatorParams p = decimator_compute_params(44100, 16000, 4);
    DecimatorData* data = decimator_data_alloc(&p, nullptr, &arena);
    EXPECT_NE(decimator_state_alloc(data, ideal, nullptr, &arena), nullptr) << ideal;
  }
  arena_free_all(&arena);
}

TEST(DecimatorState, ArenaFailureGivesNull) {
  testing::LogCapture log;
  StructArena nothing = arena_init_fixed(nullptr, 0);
  StructArena arena = arena_init_heap();
  // These rates need further state besides the outer struct, so the empty arena makes them fail
  // even though storage is provided. 16000 to 8000 would not serve here, as its state has no such
  // parts.
  for (int32_t in : {24000, 44100, 48000, 96000}) {
    const DecimatorParams p = decimator_compute_params(in, 16000, 4);
    DecimatorData* data = decimator_data_alloc(&p, nullptr, &arena);
    DecimatorState storage;
    EXPECT_EQ(decimator_state_alloc(data, 480, &storage, &nothing), nullptr) << in;
  }
  arena_free_all(&arena);
}

TEST(DecimatorExtraSamples, PerMode) {
  const struct {
    int32_t in, out, extra;
  } cases[] = {{16000, 8000, 15}, {24000, 16000, 0}, {44100, 16000, 6}, {48000, 16000, 0},
               {44100, 8000, 7}};
  for (const auto& c : cases) {
    const DecimatorParams p = decimator_compute_params(c.in, c.out, 4);
    // The struct itself lives on the stack; the arena is there for the rational part that 44100 to
    // 8000 needs.
    DecimatorData data;
    StructArena arena = arena_init_heap();
    ASSERT_NE(decimator_data_alloc(&p, &data, &arena), nullptr);
    EXPECT_EQ(decimator_extra_samples_needed(&data), c.extra) << c.in << " -> " << c.out;
    arena_free_all(&arena);
  }
}

TEST(DecimatorDeathTest, UnknownModeAborts) {
  // Everything but the mode is zero or null, so both functions have to reject the mode before they
  // use the state or a buffer. The expected message shows that the abort comes from that check and
  // not from a null pointer.
  DecimatorData data{};
  data.mode = 7;
  DecimatorState state{};
  int32_t consumed = 0;
  int32_t produced = 0;
  EXPECT_DEATH(decimator_extra_samples_needed(&data), "Unknown decimation mode 7\n");
  EXPECT_DEATH(decimator_process(nullptr, 0, &data, &state, &consumed, nullptr, 0, &produced),
               "Unknown decimation mode 7\n");
}

}  // namespace
}  // namespace sonmira
