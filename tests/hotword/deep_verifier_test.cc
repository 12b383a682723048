// Speaker verification: the state after build and reset, the pooling and
// quantization of network outputs, and the Q8 cosine scoring with its
// thresholds and intervals. Scores are set up so that the cosine can be
// worked out by hand: with u = (50, 0, ...) the utterance magnitude is 50,
// and a slot (s, 0, ...) of magnitude M scores s × 256 / M.
#include "sonmira/hotword/deep_verifier.h"

#include <gtest/gtest.h>

#include <vector>

#include "hotword/speaker_testing.h"
#include "sonmira/hotword/speaker_model.h"
#include "testing/alloc_counter.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::LogCapture;
using testing::TestVerifier;
using testing::test_verifier_config;

// Pads the given leading values with zeros up to the dvector length, so a test spells out only the
// components that matter. The vector is taken by value, so resizing never touches the caller's
// data; a head longer than the length would be cut.
std::vector<int16_t> output_of(std::vector<int16_t> head, int32_t length) {
  head.resize(static_cast<size_t>(length), 0);
  return head;
}

TEST(DeepVerifierState, BuildAndResetValues) {
  const ConfidenceIntervalConfig intervals[] = {{7, 0.25f, 0.5f}, {9, 0.5f, 2.0f}};
  DeepVerifierConfig config = test_verifier_config();
  // 0.7 × 256 = 179.2 and 0.3 × 256 = 76.8, so neither value is exact in Q8 and truncation differs
  // from rounding for the second one (76, not 77). The interval boundaries below are multiples of
  // 1/256 and come back unchanged.
  config.threshold = 0.7f;
  config.adaptation_threshold = 0.3f;
  config.authentication_threshold = 1.0f;
  config.num_intervals = 2;
  config.intervals = const_cast<ConfidenceIntervalConfig*>(intervals);
  TestVerifier v(config, 12, 3);
  ASSERT_TRUE(v.built());
  DeepVerifierState* s = v.state;
  EXPECT_EQ(s->num_slots, 3);
  EXPECT_EQ(s->dvector_length, 12);
  // A reference into the state, so the checks after scoring and after the reset read the current
  // values, not a snapshot.
  const SpeakerDecision& d = s->decision;
  // Reported thresholds are the truncated Q8 values / 256.
  EXPECT_EQ(d.threshold, 179.0f / 256.0f);
  EXPECT_EQ(d.threshold, 0.69921875f);
  EXPECT_EQ(d.adaptation_threshold, 76.0f / 256.0f);
  EXPECT_EQ(d.authentication_threshold, 1.0f);
  ASSERT_EQ(d.num_intervals, 2);
  EXPECT_EQ(d.intervals[1].label, 9);
  EXPECT_EQ(d.intervals[0].left, 0.25f);
  EXPECT_EQ(d.intervals[0].right, 0.5f);
  ASSERT_EQ(d.num_slots, 3);

  // Dirty everything, then reset.
  v.train(0, {100}, 100);
  // Slots 0 and 1 are trained alike and tie; the later one wins, which makes best_speaker 1, a
  // value that differs from the reset value -1. Slot 2 stays untrained.
  v.train(1, {100}, 100);
  v.pool(output_of({100, -3}, 12));
  speaker_score(v.data, v.slots, s);
  ASSERT_EQ(d.best_speaker, 1);
  ASSERT_EQ(d.intervals[1].fired, 1);
  deep_verifier_state_reset(s);
  EXPECT_EQ(s->frames, 0);
  EXPECT_EQ(d.best_speaker, -1);
  // With flags of 0 or 1, the sum is 0 only if all three are clear.
  EXPECT_EQ(d.speaker_detected + d.should_adapt + d.authenticated, 0);
  // The dvector has 12 values; the loop runs on to 16 so that the padding behind them is checked
  // as well.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(s->accumulator[i], 0) << i;
    EXPECT_EQ(s->quantized[i], 0) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.scores[i], 0.0f);
  EXPECT_EQ(d.intervals[1].fired, 0);
  EXPECT_EQ(d.intervals[1].label, 9) << "labels and boundaries survive a reset";
  EXPECT_EQ(d.threshold, 0.69921875f);
}

TEST(DeepVerifierState, RefusesNegativeSizes) {
  const DeepVerifierConfig config = test_verifier_config();
  StructArena arena = arena_init_heap();
  const DeepVerifierData* data = deep_verifier_data_build(&config, &arena);
  ASSERT_NE(data, nullptr);
  LogCapture log;
  // The slot count 1 is acceptable, so the negative length alone causes the refusal. The capture
  // starts after the data build, so the log holds only this message.
  EXPECT_EQ(deep_verifier_state_build(data, -1, 1, &arena), nullptr);
  EXPECT_EQ(log.text(),
            "DeepVerifierState needs a dvector length and a slot count of at least 0, not -1 "
            "and 1.\n");
  arena_free_all(&arena);
}

// Three outputs of three values pooled by each type; the accumulator wraps
// in int16 and the dvector keeps the low byte.
TEST(DvectorPooling, TypesAndQuantization) {
  const std::vector<std::vector<int16_t>> outputs = {
      {10, -7, 30000}, {-3, 0, 30000}, {2, -8, 5836}};
  const struct {
    const char* label;
    int32_t type;
    std::vector<int16_t> accumulator;
    std::vector<int8_t> quantized;
  } cases[] = {
      // Sums 9, -15 and 65836 - 65536 = 300; divided by 3 toward zero: 3, -5,
      // 100.
      {"average", kDvectorAverage, {9, -15, 300}, {3, -5, 100}},
      // The accumulator starts at 0, so a maximum is never negative; 30000
      // keeps its low byte 0x30 = 48.
      {"maximum", kDvectorMaximum, {10, 0, 30000}, {10, 0, 48}},
      // The last output; 5836 = 0x16cc keeps 0xcc = -52.
      {"last", kDvectorLast, {2, -8, 5836}, {2, -8, -52}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The type goes into the config because accumulation reads it from the built data, while
    // dvector_quantize takes it as an argument. Both must name the same type, or the accumulator
    // would be interpreted by the wrong rule.
    TestVerifier v(test_verifier_config(testing::kTestVerifierId, c.type), 3, 1);
    ASSERT_TRUE(v.built());
    // In the average case the third value wraps twice: 30000 + 30000 = 60000 becomes -5536, and
    // adding 5836 gives 300. An intermediate wrap therefore does no harm as long as the final sum
    // fits in int16.
    for (const auto& o : outputs) v.pool(o);
    EXPECT_EQ(v.state->frames, 3);
    // Checked before quantizing: for the average the accumulator holds the plain sum, and the
    // division by the frame count happens only in dvector_quantize.
    EXPECT_EQ(std::vector<int16_t>(v.state->accumulator, v.state->accumulator + 3),
              c.accumulator);
    const int8_t* q = dvector_quantize(c.type, v.state);
    // The result is the state's own buffer, not a copy, so the next quantization or reset changes
    // what the pointer shows.
    EXPECT_EQ(q, v.state->quantized);
    EXPECT_EQ(std::vector<int8_t>(q, q + 3), c.quantized);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(q[i], 0) << "padding stays zero at " << i;
  }
}

TEST(DvectorPooling, AverageDividesTowardZero) {
  TestVerifier v(test_verifier_config(), 2, 1);
  ASSERT_TRUE(v.built());
  v.pool({-7, 7});
  // An output of zeros leaves the sums at -7 and 7 but raises the frame count to 2. -7 / 2 is then
  // -3, where an arithmetic shift or a floor would give -4.
  v.pool({0, 0});
  const int8_t* q = dvector_quantize(kDvectorAverage, v.state);
  EXPECT_EQ(q[0], -3);
  EXPECT_EQ(q[1], 3);
}

TEST(DvectorPooling, InvalidTypeIsLoggedAndChangesNothing) {
  TestVerifier v(test_verifier_config(), 2, 1);
  ASSERT_TRUE(v.built());
  v.pool({5, 6});
  // A marker value: quantizing the pooled 5 over one frame would replace it with 5.
  v.state->quantized[0] = 42;
  {
    LogCapture log;
    // Even for an invalid type the buffer is returned, not null, so indexing the result is valid.
    EXPECT_EQ(dvector_quantize(3, v.state)[0], 42);
    EXPECT_EQ(log.text(), "Invalid dvector type: 3\n");
  }
  // The data build refuses the type; a hand-made record shows the pooling step.
  DeepVerifierData bad = *v.data;
  bad.dvector_type = -1;
  LogCapture log;
  // Had the output been pooled, the accumulator would hold 6 and the frame count would be 2. The
  // temporary vector lives until the end of this statement, long enough for the call.
  dvector_accumulate(std::vector<int16_t>{1, 1}.data(), &bad, v.state);
  EXPECT_EQ(log.text(), "Invalid dvector type: -1\n");
  EXPECT_EQ(v.state->frames, 1);
  EXPECT_EQ(v.state->accumulator[0], 5);
}

// One trained slot against one pooled output (type last, so the dvector is
// the output's low bytes).
TEST(SpeakerScore, Q8Cosine) {
  const struct {
    const char* label;
    int32_t length;
    std::vector<int8_t> slot;
    // Stored with the slot independently of its values, so a case can pair values with a magnitude
    // they do not have, such as 10 for {50}, to reach the clamp and the zero divisor.
    uint16_t magnitude;
    std::vector<int16_t> utterance;
    float score;
  } cases[] = {
      // |slot| 100, |u| 50, dot 2500: 2500 × 256 / 5000 = 128.
      {"half", 8, {50}, 100, {50}, 0.5f},
      // dot 2500 above 10 × 50: clamped to 1.0.
      {"dot above the product", 8, {50}, 10, {50}, 1.0f},
      {"negative dot", 8, {-50}, 50, {50}, 0.0f},
      {"slot magnitude 0", 8, {50}, 0, {50}, 0.0f},
      {"utterance of zeros", 8, {50}, 50, {0}, 0.0f},
      // |u| = 5 for (3, 4); dot with (4, 3) is 24: 24 × 256 / 25 = 245.76.
      {"truncated", 8, {4, 3}, 5, {3, 4}, 245.0f / 256.0f},
      {"length 3", 3, {30, 40}, 50, {30, 40}, 1.0f},
      // 1024 values of -128: dot = |slot| × |u| = 2^24, so dot × 256 is 2^32.
      {"identical long dvectors", 1024, std::vector<int8_t>(1024, -128), 4096,
       std::vector<int16_t>(1024, -128), 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestVerifier v(test_verifier_config(testing::kTestVerifierId, kDvectorLast), c.length, 1);
    ASSERT_TRUE(v.built());
    v.train(0, c.slot, c.magnitude);
    v.pool(output_of(c.utterance, c.length));
    speaker_score(v.data, v.slots, v.state);
    EXPECT_EQ(v.state->decision.scores[0], c.score);
    // Holds for the cases scoring 0 too: a slot trained with magnitude 0 still counts as trained
    // and can be best.
    EXPECT_EQ(v.state->decision.best_speaker, 0);
  }
}

TEST(SpeakerScore, BestSpeakerTiesAndUntrainedSlots) {
  const struct {
    const char* label;
    std::vector<int8_t> scores;  // Q8 score of each slot; -1: untrained
    int32_t best;
    int32_t detected;
  } cases[] = {
      {"ties go to the later slot", {64, 100, 100, 90}, 2, 0},
      {"untrained slots are never best", {-1, 20, -1}, 1, 0},
      {"a trained slot scoring 0 is best", {-1, 0}, 1, 0},
      {"every slot untrained", {-1, -1}, -1, 0},
      {"first of one", {127}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int32_t n = static_cast<int32_t>(c.scores.size());
    TestVerifier v(test_verifier_config(), 8, n);
    ASSERT_TRUE(v.built());
    for (int32_t s = 0; s < n; ++s) {
      // With magnitude 256 the score equals the slot's value: 50 × 100 × 256 / (50 × 256) = 100.
      // Slots marked -1 are skipped and keep their untrained state.
      if (c.scores[s] >= 0) v.train(s, {c.scores[s]}, 256);
    }
    v.pool(output_of({50}, 8));
    speaker_score(v.data, v.slots, v.state);
    const SpeakerDecision& d = v.state->decision;
    EXPECT_EQ(d.best_speaker, c.best);
    EXPECT_EQ(d.speaker_detected, c.detected);
    for (int32_t s = 0; s < n; ++s) {
      // An untrained slot reports 0.0, the same as a trained slot scoring 0; only best_speaker
      // tells them apart.
      EXPECT_EQ(d.scores[s], c.scores[s] < 0 ? 0.0f : c.scores[s] / 256.0f) << s;
    }
  }
}

TEST(SpeakerScore, ThresholdsAndIntervals) {
  const ConfidenceIntervalConfig intervals[] = {{3, 0.25f, 0.5f}};
  DeepVerifierConfig config = test_verifier_config();
  config.threshold = 0.5f;                 // 128
  config.adaptation_threshold = 0.25f;     // 64
  config.authentication_threshold = 0.5f;  // 128
  config.num_intervals = 1;
  config.intervals = const_cast<ConfidenceIntervalConfig*>(intervals);
  const struct {
    int32_t best;
    int32_t detected;
    int32_t adapt;
    // The scores sit on both sides of each boundary. 64 and 128 show that thresholds are
    // inclusive, and that an interval includes its left end but not its right: at 128 the speaker
    // is detected and the interval no longer fires.
    int32_t fired;
  } cases[] = {{63, 0, 0, 0}, {64, 0, 1, 1}, {127, 0, 1, 1}, {128, 1, 1, 0}, {256, 1, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.best);
    TestVerifier v(config, 8, 1);
    ASSERT_TRUE(v.built());
    // s × 256 / M = best with s = 64 and M = 64 × 256 / best.
    v.train(0, {64}, static_cast<uint16_t>(64 * 256 / c.best));
    v.pool(output_of({50}, 8));
    speaker_score(v.data, v.slots, v.state);
    const SpeakerDecision& d = v.state->decision;
    ASSERT_EQ(d.scores[0], c.best / 256.0f);
    EXPECT_EQ(d.speaker_detected, c.detected);
    EXPECT_EQ(d.should_adapt, c.adapt);
    EXPECT_EQ(d.authenticated, c.detected);
    EXPECT_EQ(d.intervals[0].fired, c.fired);
    EXPECT_EQ(d.intervals[0].label, 3);
  }
}

TEST(SpeakerScore, NothingHappensWithoutOutputsOrSlots) {
  {
    TestVerifier v(test_verifier_config(), 8, 1);
    ASSERT_TRUE(v.built());
    v.train(0, {50}, 50);
    // A marker: with no output pooled the frame count is 0, so there is nothing to average, and
    // scoring has to return before it writes here.
    v.state->quantized[0] = 9;
    speaker_score(v.data, v.slots, v.state);
    EXPECT_EQ(v.state->decision.best_speaker, -1);
    EXPECT_EQ(v.state->decision.scores[0], 0.0f);
    EXPECT_EQ(v.state->quantized[0], 9) << "not even quantized";
  }
  {
    DeepVerifierConfig config = test_verifier_config();
    config.threshold = 0.0f;  // any decision would detect
    TestVerifier v(config, 8, 0);
    ASSERT_NE(v.state, nullptr);
    v.pool(output_of({50}, 8));
    speaker_score(v.data, nullptr, v.state);
    EXPECT_EQ(v.state->decision.speaker_detected, 0);
    // The pooled 50 would show up here if scoring had quantized before finding that there are no
    // slots.
    EXPECT_EQ(v.state->quantized[0], 0);
  }
}

TEST(SpeakerScore, ProcessingAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation counting";
  TestVerifier v(test_verifier_config(), 40, 2);
  ASSERT_TRUE(v.built());
  v.train(1, {5, 6, 7}, 10, 2);
  // Built before the counter starts, since the vector's own allocation would otherwise be counted.
  const std::vector<int16_t> output = output_of({5, 6, 7, -3}, 40);
  testing::AllocationCounter counter;
  deep_verifier_state_reset(v.state);
  dvector_accumulate(output.data(), v.data, v.state);
  dvector_quantize(kDvectorAverage, v.state);
  speaker_score(v.data, v.slots, v.state);
  // Slot 0 is untrained and slot 1 trained, so the update is measured on both kinds of slot. It
  // follows the scoring, as it takes the state that the earlier steps filled.
  speaker_model_update(v.data, v.state, &v.slots[0]);
  speaker_model_update(v.data, v.state, &v.slots[1]);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(v.state->decision.best_speaker, 1);
}

}  // namespace
}  // namespace sonmira
