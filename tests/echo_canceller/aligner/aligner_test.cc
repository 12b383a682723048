/*
 * Drives the aligner through small hand-built signals and checks its window sizes, its countdowns,
 * the lag and score of each estimate, latching, and the configurations it refuses. The fixture
 * builds data and state in one arena, and each step then consumes only as many samples as the two
 * countdowns allow and reports how many it took. Callers advance by those counts, not by what they
 * offered. The result is carried from step to step until an estimate reaches the threshold and
 * latches, after which no further step may be made. Most numbers follow from the 16 kHz default
 * windows: 19200 reference samples, 14400 mixed samples and a step of 1600.
 */
#include "sonmira/echo_canceller/aligner/aligner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "echo_canceller/echo_scene_testing.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// A failed read is reported with EXPECT, since the fatal ASSERT macros can only be used in
// functions returning void. The tests start from these defaults and change only the fields they
// are about.
AlignerConfig default_config() {
  AlignerConfig config;
  EXPECT_TRUE(struct_read_defaults(&kAlignerConfigDescription, &config, nullptr));
  return config;
}

// Holds one aligner with the arena that owns its memory. A test that builds more than once frees
// and reinitialises the arena first, which leaves data_ and state_ dangling until the next
// successful build.
class AlignerTest : public ::testing::Test {
 protected:
  // Runs after an early return from a failed ASSERT as well, so tests need no cleanup of their
  // own.
  ~AlignerTest() override { arena_free_all(&arena_); }

  // Must succeed before step is called. The state is laid out from the data, so a refused
  // configuration returns early and leaves state_ as it was. The result is reset here too, because
  // a result latched by an earlier build would stop the process at the next step.
  bool build(const AlignerConfig& config, uint32_t sample_rate = 16000) {
    const EchoCancellerCreationConfig params{sample_rate};
    data_ = aligner_data_build(&config, &params, nullptr, &arena_);
    if (data_ == nullptr) return false;
    state_ = aligner_state_build(data_, nullptr, &arena_);
    alignment_result_reset(&result_);
    return state_ != nullptr;
  }

  // One step over whole vectors; returns whether an estimate was made.
  int32_t step(const std::vector<int16_t>& reference, const std::vector<int16_t>& mixed,
               size_t* reference_taken = nullptr, size_t* mixed_taken = nullptr) {
    // The counts are always collected, as callers that pass null pointers still need somewhere for
    // the aligner to write them.
    size_t r = 0, m = 0;
    const int32_t made = aligner_step(reference.data(), reference.size(), mixed.data(),
                                      mixed.size(), data_, state_, &result_, &r, &m);
    if (reference_taken != nullptr) *reference_taken = r;
    if (mixed_taken != nullptr) *mixed_taken = m;
    return made;
  }

  StructArena arena_ = arena_init_heap();
  AlignerData* data_ = nullptr;
  AlignerState* state_ = nullptr;
  AlignmentResult result_{};
};

// Window lengths are milliseconds times 16, so 1200 ms gives 19200 samples and 900 ms gives 14400.
// Minimum and maximum windows are equal by default, which is why a single transform size is
// enough.
TEST_F(AlignerTest, DefaultDataAt16kHz) {
  ASSERT_TRUE(build(default_config()));
  EXPECT_EQ(data_->min_reference_samples, 19200u);
  EXPECT_EQ(data_->max_reference_samples, 19200u);
  EXPECT_EQ(data_->min_mixed_samples, 14400u);
  EXPECT_EQ(data_->max_mixed_samples, 14400u);
  // The linear correlation has 19200 + 14400 - 1 = 33599 points; the next power of two is 65536,
  // which is 17 bits wide.
  EXPECT_EQ(data_->max_fft_bits, 17);
  EXPECT_EQ(data_->num_fft_levels, 1);
  EXPECT_EQ(data_->forward_fft_data[0].fft_size, 65536);
  EXPECT_EQ(data_->inverse_fft_data[0].fft_size, 65536);
  // The product is truncated, not rounded, so 4587.52 becomes 4587.
  EXPECT_EQ(data_->latch_threshold_q15, 4587);  // 0.14f * 32768 = 4587.52
  EXPECT_EQ(data_->step_samples, 1600);
  EXPECT_EQ(data_->slide_reference_signal, 0);
  EXPECT_EQ(state_->reference_bits.capacity, 19200);
  EXPECT_EQ(state_->mixed_bits.capacity, 14400);
  EXPECT_EQ(state_->reference_samples_to_take, 19200);
  EXPECT_EQ(state_->mixed_samples_to_take, 14400);
  // A fresh result has alignment -1, whereas an estimate without a valid peak leaves 0; the two
  // can be told apart.
  EXPECT_EQ(result_.alignment, -1);
}

// The smallest windows, 9600 and 4800 samples, need 14399 points and so fit 16384, while the
// largest still need 65536. One level exists for each power of two from the largest down to the
// smallest, hence three.
TEST_F(AlignerTest, ShorterMinimumWindowsAddLevelsSharingBuffers) {
  AlignerConfig config = default_config();
  config.min_reference_signal_ms = 600;
  config.min_mixed_signal_ms = 300;
  ASSERT_TRUE(build(config));
  ASSERT_EQ(data_->num_fft_levels, 3);
  EXPECT_EQ(data_->forward_fft_data[0].fft_size, 65536);
  EXPECT_EQ(data_->forward_fft_data[1].fft_size, 32768);
  EXPECT_EQ(data_->forward_fft_data[2].fft_size, 16384);
  EXPECT_EQ(data_->inverse_fft_data[2].fft_size, 16384);
  EXPECT_EQ(state_->reference_fft_state[2].input_size, 16384);
  // Levels share one set of sample buffers, so filling the input of one level overwrites that of
  // another. Only the transform configuration, which depends on the size, is separate for each
  // level.
  EXPECT_EQ(state_->reference_fft_state[2].input, state_->reference_fft_state[0].input);
  EXPECT_EQ(state_->inverse_fft_state[1].output, state_->inverse_fft_state[0].output);
  EXPECT_NE(state_->reference_fft_state[1].config, state_->reference_fft_state[0].config);
}

TEST_F(AlignerTest, EstimatesAfterTheMinimumWindowsThenEveryStep) {
  ASSERT_TRUE(build(default_config()));
  testing::SeededRandom random;
  const std::vector<int16_t> reference = random.int16_values(40000);
  const std::vector<int16_t> mixed = random.int16_values(40000);
  // Chunks of 100: nothing is estimated until 19200 reference and 14400 mixed
  // samples are in (the mixed countdown runs out first and waits); without
  // sliding the aligner takes no reference after that.
  size_t reference_total = 0, mixed_total = 0, estimates = 0;
  std::vector<size_t> estimate_at_mixed;
  // 240 chunks are just enough for four estimates: 192 chunks fill the 19200 reference samples,
  // then three steps of 1600 mixed samples take 16 chunks each. Pieces start at the totals taken,
  // so samples refused while one countdown waits for the other are offered again.
  for (size_t chunk = 0; chunk < 240; ++chunk) {
    const std::vector<int16_t> reference_piece(reference.begin() + reference_total,
                                               reference.begin() + reference_total + 100);
    const std::vector<int16_t> mixed_piece(mixed.begin() + mixed_total,
                                           mixed.begin() + mixed_total + 100);
    size_t r = 0, m = 0;
    const int32_t made = step(reference_piece, mixed_piece, &r, &m);
    reference_total += r;
    mixed_total += m;
    if (made) {
      ++estimates;
      estimate_at_mixed.push_back(mixed_total);
      EXPECT_EQ(reference_total, 19200u);
      if (result_.latched) break;
    }
  }
  ASSERT_EQ(estimates, 4u) << "unrelated noise must not latch";
  EXPECT_EQ(estimate_at_mixed[0], 14400u);
  EXPECT_EQ(estimate_at_mixed[1], 16000u);
  EXPECT_EQ(estimate_at_mixed[3], 19200u);
  // Without sliding the reference countdown is never restarted, so the reference window stays at
  // the first 19200 samples.
  EXPECT_EQ(state_->reference_samples_to_take, 0);
  EXPECT_LT(result_.score, data_->latch_threshold_q15);
}

TEST_F(AlignerTest, StepBelowTheCountdownsTakesEverythingAndEstimatesNothing) {
  ASSERT_TRUE(build(default_config()));
  const std::vector<int16_t> reference(500, 7), mixed(300, -7);
  // A marker value: a step that makes no estimate must leave the earlier result untouched.
  result_.score = 1234;
  size_t r = 0, m = 0;
  EXPECT_EQ(step(reference, mixed, &r, &m), 0);
  EXPECT_EQ(r, 500u);
  EXPECT_EQ(m, 300u);
  EXPECT_EQ(state_->reference_samples_to_take, 19200 - 500);
  EXPECT_EQ(state_->mixed_samples_to_take, 14400 - 300);
  EXPECT_EQ(result_.score, 1234);
  EXPECT_EQ(result_.alignment, -1);
  EXPECT_EQ(result_.latched, 0);
}

// The held mixed window is the reference shifted by tau0: mix[n] = ref[n + tau0].
TEST_F(AlignerTest, ShiftedCopyGivesItsLagAndAFullScore) {
  testing::SeededRandom random;
  const std::vector<int16_t> reference = random.int16_values(19200);
  // Valid lags lie strictly between 0 and g - h = 19200 - 14400 = 4800, so 1 and 4799 are the
  // outermost ones that can be found.
  for (int32_t tau0 : {1, 1234, 2400, 4799}) {
    SCOPED_TRACE(tau0);
    // Each round needs a fresh aligner, since the previous one latched and may not be stepped
    // again.
    arena_free_all(&arena_);
    arena_ = arena_init_heap();
    ASSERT_TRUE(build(default_config()));
    std::vector<int16_t> mixed(reference.begin() + tau0, reference.begin() + tau0 + 14400);
    ASSERT_EQ(step(reference, mixed), 1);
    EXPECT_EQ(result_.lag, tau0);
    // The alignment is the reference left over after the match: the 4800 samples by which its
    // window is longer, less the lag. A lag of 1234 gives 3566.
    EXPECT_EQ(result_.alignment, 4800 - tau0);
    // Every bit pair agrees but the first (its previous sample is 0); the
    // rounding of the int16 transforms (one unit of the inverse output is 64
    // bit pairs here) keeps the score a few percent below 32768.
    EXPECT_GE(result_.score, 29491);
    EXPECT_LE(result_.score, 32768 + 256);
    EXPECT_EQ(result_.latched, 1);
    // Both windows still begin at sample 0 of their signals here, so the index equals the lag.
    EXPECT_EQ(aligner_alignment_index(state_, &result_), tau0);
  }
}

// A peak at the first or last lag may be the slope of a larger one outside the window, so it is
// refused. In the constant case only the first mixed bit takes part, the rest being a constant
// run, and it agrees with the all-ones reference equally at each lag, leaving no peak to choose.
TEST_F(AlignerTest, PeakAtAnEdgeOrFlatCorrelationHasNoLag) {
  testing::SeededRandom random;
  const std::vector<int16_t> noise = random.int16_values(19200);
  struct Case {
    const char* label;
    std::vector<int16_t> reference;
    std::vector<int16_t> mixed;
  };
  const Case cases[] = {
      {"peak at 0", noise, std::vector<int16_t>(noise.begin(), noise.begin() + 14400)},
      {"peak at g - h", noise, std::vector<int16_t>(noise.begin() + 4800, noise.end())},
      {"flat: constant signals", std::vector<int16_t>(19200, 5), std::vector<int16_t>(14400, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    arena_free_all(&arena_);
    arena_ = arena_init_heap();
    ASSERT_TRUE(build(default_config()));
    ASSERT_EQ(step(c.reference, c.mixed), 1);
    EXPECT_EQ(result_.lag, -1);
    EXPECT_EQ(result_.score, 0);
    EXPECT_EQ(result_.alignment, 0);
    EXPECT_EQ(result_.latched, 0);
    // The countdown restarts after an estimate without a lag too; otherwise the aligner would
    // never try again with newer signal.
    EXPECT_EQ(state_->mixed_samples_to_take, 1600);
  }
}

// An estimate that cannot be computed scores 0, and the threshold comparison includes equality, so
// a threshold of 0 latches on it. Both refusals still count as an estimate made, and each logs its
// reason.
TEST_F(AlignerTest, ZeroThresholdLatchesEvenAnEstimateThatCouldNotCorrelate) {
  struct Case {
    const char* label;
    int32_t min_reference_ms, min_mixed_ms, max_mixed_ms, slide;
    const char* message;
  };
  // In the first case both countdowns start at 300 ms, or 4800 samples, which meets the reference
  // minimum but not the mixed minimum of 9600. In the second both windows hold 14400 samples, so
  // there are no spare lags to search.
  const Case cases[] = {
      {"too few mixed samples (sliding takes min_reference of each)", 300, 600, 900, 1,
       "Not enough reference (have 4800, need 4800) or mixed (have 4800, need 9600) samples "
       "available.\n"},
      {"no extra reference", 900, 900, 900, 0,
       "There is not enough extra reference signal (compared to the mixed signal) to compute "
       "an alignment.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    arena_free_all(&arena_);
    arena_ = arena_init_heap();
    AlignerConfig config = default_config();
    config.min_reference_signal_ms = c.min_reference_ms;
    config.min_mixed_signal_ms = c.min_mixed_ms;
    config.max_mixed_signal_ms = c.max_mixed_ms;
    config.slide_reference_signal = c.slide;
    config.latch_threshold = 0.0f;
    ASSERT_TRUE(build(config));
    testing::LogCapture log;
    const std::vector<int16_t> noise = testing::SeededRandom().int16_values(20000);
    ASSERT_EQ(step(noise, noise), 1);
    EXPECT_EQ(log.text(), c.message);
    EXPECT_EQ(result_.score, 0);
    EXPECT_EQ(result_.latched, 1);
  }
}

// With sliding both signals are first taken up to the reference minimum and then advance together,
// so the windows stay in step.
TEST_F(AlignerTest, SlidingRestartsBothCountdownsWithTheStep) {
  AlignerConfig config = default_config();
  config.slide_reference_signal = 1;
  ASSERT_TRUE(build(config));
  EXPECT_EQ(state_->mixed_samples_to_take, 19200);  // min_reference_samples for both
  const std::vector<int16_t> noise = testing::SeededRandom().int16_values(19200);
  size_t r = 0, m = 0;
  {
    testing::LogCapture quiet;  // "not enough extra reference" for equal windows
    ASSERT_EQ(step(noise, noise, &r, &m), 1);
  }
  EXPECT_EQ(m, 19200u);
  EXPECT_EQ(state_->reference_samples_to_take, 1600);
  EXPECT_EQ(state_->mixed_samples_to_take, 1600);
  // The mixed ring keeps only its newest 14400 bits.
  EXPECT_EQ(bit_ring_held(&state_->mixed_bits), 14400u);
}

TEST_F(AlignerTest, AlignmentIndexCountsFromTheStartOfEachSignal) {
  // Mixed is the reference delayed by 2000 samples: mixed[n] = ref[n - 2000].
  // The first estimates cannot see the delay (the matching reference predates
  // the window); once the mixed window has moved past it, the index is -2000.
  testing::SeededRandom random;
  // The reference window is fixed at samples 0 to 19199, while the mixed window moves on until its
  // match falls inside.
  const std::vector<int16_t> reference = random.int16_values(40000);
  std::vector<int16_t> mixed(40000, 0);
  for (size_t n = 2000; n < mixed.size(); ++n) mixed[n] = reference[n - 2000];
  ASSERT_TRUE(build(default_config()));
  size_t reference_at = 0, mixed_at = 0;
  int estimates = 0;
  while (!result_.latched && mixed_at < mixed.size()) {
    size_t r = 0, m = 0;
    const size_t chunk = 512;
    const size_t rn = std::min(chunk, reference.size() - reference_at);
    const size_t mn = std::min(chunk, mixed.size() - mixed_at);
    // Offering 512 samples does not mean 512 are taken: a step stops at its countdown, so
    // estimates still fall exactly on 14400, 16000 and 17600 mixed samples.
    estimates += aligner_step(reference.data() + reference_at, rn, mixed.data() + mixed_at, mn,
                              data_, state_, &result_, &r, &m);
    reference_at += r;
    mixed_at += m;
  }
  ASSERT_EQ(result_.latched, 1);
  // Estimates at 14400 and 16000 mixed samples see no peak (the match of the
  // window lies before the reference's start); the one at 17600 latches.
  EXPECT_EQ(estimates, 3);
  // The index is the match position in the reference minus the start of the mixed window. That
  // window covers 3200 to 17599 and matches from reference sample 1200, so 1200 - 3200 = -2000.
  EXPECT_EQ(aligner_alignment_index(state_, &result_), -2000);
  EXPECT_EQ(result_.lag, 17600 - 14400 - 2000);
}

TEST_F(AlignerTest, ReusingTheReferenceSpectrumChangesNothing) {
  // Without sliding the reference spectrum is computed once; a state forced to
  // recompute it before every step must give bit-identical estimates.
  testing::SeededRandom random;
  const std::vector<int16_t> reference = random.int16_values(40000);
  std::vector<int16_t> mixed = random.int16_values(40000);
  // Halving the echo and quartering the noise keeps the sum within about 24576 in magnitude, so it
  // cannot overflow int16.
  for (size_t n = 3000; n < mixed.size(); ++n) mixed[n] = reference[n - 3000] / 2 + mixed[n] / 4;
  ASSERT_TRUE(build(default_config()));
  AlignerState* fresh = aligner_state_build(data_, nullptr, &arena_);
  AlignmentResult fresh_result;
  alignment_result_reset(&fresh_result);
  size_t at_reference = 0, at_mixed = 0, estimates = 0;
  while (at_mixed + 800 < mixed.size() && !result_.latched) {
    size_t r = 0, m = 0, fr = 0, fm = 0;
    // Level -1 matches no transform size, so the spectrum kept from the previous estimate is not
    // reused.
    fresh->reference_spectrum_level = -1;
    const int32_t made = aligner_step(reference.data() + at_reference, 800,
                                      mixed.data() + at_mixed, 800, data_, state_, &result_, &r,
                                      &m);
    const int32_t fresh_made = aligner_step(reference.data() + at_reference, 800,
                                            mixed.data() + at_mixed, 800, data_, fresh,
                                            &fresh_result, &fr, &fm);
    ASSERT_EQ(made, fresh_made);
    ASSERT_EQ(r, fr);
    ASSERT_EQ(m, fm);
    if (made) {
      ++estimates;
      EXPECT_EQ(result_.lag, fresh_result.lag);
      EXPECT_EQ(result_.score, fresh_result.score);
      EXPECT_EQ(result_.latched, fresh_result.latched);
      // Comparing the raw inverse output catches differences that the lag and the rounded score
      // would hide. The default configuration has one level, so index 0 is the one in use.
      const InverseFftState& a = state_->inverse_fft_state[0];
      const InverseFftState& b = fresh->inverse_fft_state[0];
      EXPECT_EQ(0, memcmp(a.output, b.output, sizeof(int16_t) * a.output_size));
    }
    at_reference += r;
    at_mixed += m;
  }
  // With a delay of 3000 the mixed window must start beyond sample 3000. It starts at 0, 1600 and
  // then 3200, so the third estimate is the first that can see the echo.
  EXPECT_EQ(result_.latched, 1);
  EXPECT_GE(estimates, 3u);
  EXPECT_EQ(aligner_alignment_index(state_, &result_), -3000);
}

TEST_F(AlignerTest, ResetEmptiesTheWindowsAndKeepsTheCountdowns) {
  // After estimates the countdowns stand at one step of mixed signal and no
  // reference (no sliding). A reset empties both windows and the totals, so
  // the next estimate comes one step later and finds too little signal.
  ASSERT_TRUE(build(default_config()));
  testing::SeededRandom random;
  const std::vector<int16_t> reference = random.int16_values(20000);
  const std::vector<int16_t> mixed = random.int16_values(20000);
  ASSERT_EQ(step(reference, mixed), 1);
  ASSERT_EQ(step(reference, mixed), 1);
  // The reset is only meaningful on an aligner that may still be stepped; a latched result would
  // end the process at the next call.
  ASSERT_EQ(result_.latched, 0);
  aligner_state_reset(state_);
  EXPECT_EQ(bit_ring_held(&state_->reference_bits), 0u);
  EXPECT_EQ(bit_ring_held(&state_->mixed_bits), 0u);
  EXPECT_EQ(state_->reference_samples_to_take, 0);
  EXPECT_EQ(state_->mixed_samples_to_take, 1600);
  testing::LogCapture log;
  size_t r = 0, m = 0;
  ASSERT_EQ(step(reference, mixed, &r, &m), 1);
  // The reference countdown is still 0, so no reference is taken again after the reset. Without
  // sliding the reference window therefore stays empty.
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(m, 1600u);
  EXPECT_EQ(log.text(),
            "Not enough reference (have 0, need 19200) or mixed (have 1600, need 14400) samples "
            "available.\n");
  // The totals restart at the reset, so positions are counted from there and not from the first
  // sample ever given.
  EXPECT_EQ(state_->reference_samples_taken, 0);
  EXPECT_EQ(state_->mixed_samples_taken, 1600);
}

TEST_F(AlignerTest, LongRunsOfEqualMixedSamplesLeaveTheCorrelation) {
  // 63 equal samples keep their bits; from 64 on the equal ones (back to the
  // second of the run, also across calls) become constant. A reference run
  // of any length keeps its bits.
  ASSERT_TRUE(build(default_config()));
  std::vector<int16_t> mixed = {5, 3, 9};
  mixed.insert(mixed.end(), 62, 9);   // 63 nines: 62 equal to their predecessor
  mixed.push_back(1);
  mixed.insert(mixed.end(), 40, 7);   // 64 sevens over two calls
  const std::vector<int16_t> rest(24, 7);
  const std::vector<int16_t> reference(200, 0);
  // Of the 63 sevens equal to their predecessor, 39 arrive in this call and 24 in the next. The
  // run only reaches the limit in the second call, so bits already stored by the first must be
  // rewritten.
  step(reference, mixed);
  step({}, rest);
  // A different value ends the run, and its bit must be an ordinary 1 again.
  step({}, {8});
  // The 131 bits written are far below the ring's capacity of 14400, so it has not wrapped and
  // they can be read from the front in order.
  const int32_t* bits = state_->mixed_bits.bits;
  std::vector<int32_t> expected = {1, 0, 1};
  expected.insert(expected.end(), 62, 1);
  expected.push_back(0);  // 1
  expected.push_back(1);  // the first 7
  // The first 7 keeps its bit because it differs from the 1 before it; only the 63 that repeat it
  // are constant.
  expected.insert(expected.end(), 63, kAlignerConstantBit);
  expected.push_back(1);
  ASSERT_EQ(bit_ring_held(&state_->mixed_bits), expected.size());
  EXPECT_EQ(std::vector<int32_t>(bits, bits + expected.size()), expected);
  // A run of 200 zeros in the reference gives 200 ones, since a sample equal to its predecessor
  // counts as not falling.
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(state_->reference_bits.bits[i], 1) << i;
}

TEST_F(AlignerTest, TheSynthesisedScenesHaveNoConstantStretches) {
  // The scenes of the end-to-end tests and the benchmark carry noise: their
  // microphone signals correlate as they would without the constant rule.
  for (double seconds : {12.0, 20.0}) {
    testing::EchoSceneConfig scene_config;
    scene_config.seconds = seconds;
    const testing::EchoScene scene = testing::make_echo_scene(scene_config);
    AlignerConfig config = default_config();
    // A full match scores about 32768 in Q15, and 2.0 asks for 65536. Latching would make the next
    // step stop the process before the whole scene is read.
    config.latch_threshold = 2.0f;  // never latches
    arena_free_all(&arena_);
    arena_ = arena_init_heap();
    ASSERT_TRUE(build(config));
    size_t at = 0;
    while (at < scene.microphone.size()) {
      size_t r = 0, m = 0;
      const size_t n = std::min<size_t>(1600, scene.microphone.size() - at);
      // The start of the reference is passed each time because, without sliding, none is taken
      // once its countdown has run out. Only the microphone position advances.
      aligner_step(scene.reference.data(), scene.reference.size(), scene.microphone.data() + at,
                   n, data_, state_, &result_, &r, &m);
      at += m;
      ASSERT_LT(state_->mixed_equal_run, kAlignerConstantRun - 1) << at;
    }
  }
}

TEST_F(AlignerTest, BuildRefusesUnusableConfigurations) {
  struct Case {
    const char* label;
    uint32_t sample_rate;
    // Captureless lambdas convert to this plain function pointer, so each row can change the
    // defaults in place.
    void (*edit)(AlignerConfig*);
    // Only the beginning and end of a message are compared, which leaves the part between free for
    // the checks that print their location. An empty end matches any text.
    const char* starts;
    const char* ends;
  };
  // The numbers in the messages follow from the rate: 100 ms at 8 Hz is 0.8 of a sample, 1300 ms
  // at 16 kHz is 20800 samples, and 70000 ms gives 1120000, which with the 14400 mixed samples
  // makes 1134400.
  const Case cases[] = {
      {"zero sample rate", 0, [](AlignerConfig*) {}, "echo_canceller/aligner/structs_alloc.cc:",
       " CHECK_TRUE(params->sample_rate > 0)\n"},
      {"zero step", 16000, [](AlignerConfig* c) { c->signal_step_ms = 0; },
       "echo_canceller/aligner/structs_alloc.cc:", " CHECK_TRUE(config->signal_step_ms > 0)\n"},
      {"step below one sample", 8, [](AlignerConfig* c) { c->signal_step_ms = 100; },
       "AlignerConfig.signal_step_ms 100 is less than one sample at 8 Hz.\n", ""},
      {"latch threshold NaN", 16000, [](AlignerConfig* c) { c->latch_threshold = NAN; },
       "AlignerConfig.latch_threshold is not a number.\n", ""},
      {"minimum reference above maximum", 16000,
       [](AlignerConfig* c) { c->min_reference_signal_ms = 1300; },
       "Aligner minimum windows exceed the maximum windows: reference 20800 > 19200 or mixed "
       "14400 > 14400 samples.\n",
       ""},
      {"minimum mixed above maximum", 16000,
       [](AlignerConfig* c) { c->max_mixed_signal_ms = 500; },
       "Aligner minimum windows exceed the maximum windows: reference 19200 > 19200 or mixed "
       "14400 > 8000 samples.\n",
       ""},
      {"empty windows", 16000,
       [](AlignerConfig* c) {
         // Both limits go to 0 so that the minimum does not exceed the maximum, which would be
         // refused first with a different message.
         c->min_mixed_signal_ms = 0;
         c->max_mixed_signal_ms = 0;
       },
       "Aligner windows must hold at least one sample (maximum reference 19200, maximum mixed 0 "
       "samples).\n",
       ""},
      {"one sample per window", 1000,
       [](AlignerConfig* c) {
         // At 1000 Hz one millisecond is one sample, and two windows of one sample need 1 + 1 - 1
         // = 1 point.
         c->min_reference_signal_ms = c->max_reference_signal_ms = 1;
         c->min_mixed_signal_ms = c->max_mixed_signal_ms = 1;
       },
       "Aligner windows of 1 reference and 1 mixed samples need an FFT of 1 points; at least 2 "
       "are needed.\n",
       ""},
      {"windows above their bound", 16000,
       [](AlignerConfig* c) { c->max_reference_signal_ms = 70000; },
       "Aligner windows (AlignerConfig.max_reference_signal_ms + max_mixed_signal_ms at the "
       "sample rate) is 1134400, above its bound of 1048576 samples.\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AlignerConfig config = default_config();
    c.edit(&config);
    testing::LogCapture log;
    const EchoCancellerCreationConfig params{c.sample_rate};
    // A refusal returns null and logs; it does not stop the process, unlike a step after latching.
    EXPECT_EQ(aligner_data_build(&config, &params, nullptr, &arena_), nullptr);
    EXPECT_THAT(log.text(), StartsWith(c.starts));
    EXPECT_THAT(log.text(), EndsWith(c.ends));
  }
}

// Stepping a latched result is a caller's error that ends the process instead of returning a
// value. The suite has its own name ending in DeathTest, which GoogleTest runs ahead of other
// suites, so it builds its aligner without the fixture.
TEST(AlignerDeathTest, StepAfterLatchingStopsTheProcess) {
  StructArena arena = arena_init_heap();
  const AlignerConfig config = default_config();
  const EchoCancellerCreationConfig params{16000};
  AlignerData* data = aligner_data_build(&config, &params, nullptr, &arena);
  AlignerState* state = aligner_state_build(data, nullptr, &arena);
  // The result is set up as already latched by hand, which avoids running a whole alignment first.
  AlignmentResult result{1, 0, 0, 0};
  const int16_t sample = 0;
  size_t r = 0, m = 0;
  // The call runs in a child process, so this one carries on and must still free its arena.
  EXPECT_DEATH(aligner_step(&sample, 1, &sample, 1, data, state, &result, &r, &m),
               "Can't align after latching.");
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
