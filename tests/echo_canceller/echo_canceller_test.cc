/*
 * Drives the echo canceller through its phases and checks where each sample goes. While aligning,
 * mixed samples wait in a ring-sized delay line and come out unchanged; a precomputed alignment
 * skips that wait and passes them straight through until it latches. After latching, reference and
 * mixed are taken in pairs and the eraser produces the output. The earlier tests feed an
 * EchoCancellerHarness or call the process function directly, and the last two run synthetic
 * scenes through the stream driver. Several compare output with a prefix of the input, so a lost,
 * repeated or reordered sample shows.
 */
#include "sonmira/echo_canceller/echo_canceller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "echo_canceller/echo_canceller_testing.h"
#include "echo_canceller/echo_scene_testing.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using testing::EchoCancellerHarness;
using testing::default_echo_canceller_config;

TEST(EchoCancellerTest, DefaultDataAt16kHz) {
  EchoCancellerHarness stream(default_echo_canceller_config());
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream.data()->sample_buffer_history_samples, 1024u);
  EXPECT_EQ(stream.data()->precomputed_alignment, -1);
  EXPECT_EQ(echo_canceller_ideal_output_samples(stream.data()), 1024);
  // The capacity is the history plus the longest reference window: 64 ms and 1200 ms at 16 samples
  // per ms give 1024 + 19200 = 20224. Later tests rely on this number as the length of the delay
  // line.
  EXPECT_EQ(stream.state()->reference_samples.capacity, 20224u);
  EXPECT_EQ(stream.state()->mixed_samples.capacity, 20224u);
  EXPECT_EQ(stream.state()->result.alignment, -1);
  EXPECT_EQ(stream.state()->result.latched, 0);
  // Without a precomputed alignment there is no passthrough to count down, which -1 marks; 0 would
  // be a countdown that has finished.
  EXPECT_EQ(stream.state()->passthrough_samples_left, -1);
}

TEST(EchoCancellerTest, BuildRefusesAlignerStepsBeyondTheRings) {
  struct Case {
    const char* label;
    void (*edit)(EchoCancellerConfig*);
    const char* message;
  };
  // At 16 samples per ms, 1300 ms is 20800 and 1500 ms is 24000, both above 20224. A window or
  // step of that size could not be held in the ring. In the last case 200000 ms gives 3200000
  // samples, and the 19200 of the reference window bring it to 3219200.
  const Case cases[] = {
      {"mixed window beyond the rings",
       [](EchoCancellerConfig* c) {
         c->aligner_config.min_mixed_signal_ms = 1300;
         c->aligner_config.max_mixed_signal_ms = 1300;
       },
       "Aligner steps (min_reference_samples 19200, min_mixed_samples 20800, step_samples 1600) "
       "must not exceed the sample ring capacity 20224.\n"},
      {"step beyond the rings",
       [](EchoCancellerConfig* c) { c->aligner_config.signal_step_ms = 1500; },
       "Aligner steps (min_reference_samples 19200, min_mixed_samples 14400, step_samples 24000) "
       "must not exceed the sample ring capacity 20224.\n"},
      {"LPC eraser", [](EchoCancellerConfig* c) { c->eraser_config.eraser_type = kEraserTypeLpc; },
       "LPC eraser is not supported in echo_canceller_legacy"},
      {"rings above their bound",
       [](EchoCancellerConfig* c) { c->sample_buffer_history_ms = 200000; },
       "Echo canceller sample rings (EchoCancellerConfig.sample_buffer_history_ms at the sample "
       "rate + the longest reference window) is 3219200, above its bound of 2097152 samples.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EchoCancellerConfig config = default_echo_canceller_config();
    c.edit(&config);
    // The capture has to exist before the harness, since the refusal is logged while the harness
    // is being built.
    testing::LogCapture log;
    EchoCancellerHarness stream(config);
    EXPECT_FALSE(stream.ok());
    EXPECT_EQ(log.text(), c.message);
  }
  // Exactly the ring capacity is fine.
  EchoCancellerConfig config = default_echo_canceller_config();
  config.aligner_config.min_mixed_signal_ms = 1264;
  config.aligner_config.max_mixed_signal_ms = 1264;  // 20224 samples
  EXPECT_TRUE(EchoCancellerHarness(config).ok());
}

TEST(EchoCancellerTest, PrecomputedAlignmentPassesThroughThenLatches) {
  EchoCancellerConfig config = default_echo_canceller_config();
  config.precomputed_alignment = 480;
  EchoCancellerHarness stream(config);
  ASSERT_TRUE(stream.ok());
  const std::vector<int16_t> mixed = testing::SeededRandom().int16_values(1000);
  // The reference is there to be ignored: during passthrough none of it may be taken, although
  // 1000 samples are on offer.
  const std::vector<int16_t> reference(1000, 100);
  stream.add_mixed(mixed.data(), mixed.size());
  stream.add_reference(reference.data(), reference.size());
  std::vector<int16_t> out;
  // Three calls of 160 use up the 480 samples of the alignment, and the third one latches in the
  // same call that returns the last of them.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(stream.process(160, &out), 160u);
    EXPECT_EQ(stream.last_reference_taken(), 0u);
    EXPECT_EQ(stream.last_mixed_taken(), 160u);
    EXPECT_EQ(stream.state()->result.latched, call == 2 ? 1 : 0);
  }
  EXPECT_EQ(out, std::vector<int16_t>(mixed.begin(), mixed.begin() + 480));
  // The sign is negative because the mixed signal runs behind the reference. Having let 480 mixed
  // samples go by, the stream can pair the first reference sample with mixed sample 480.
  EXPECT_EQ(stream.state()->result.lag, -480);
  EXPECT_EQ(echo_canceller_alignment_index(stream.state()), -480);
  // The next call erases: reference and mixed are taken in pairs.
  out.clear();
  stream.process(2048, &out);
  EXPECT_EQ(stream.last_reference_taken(), stream.last_mixed_taken());
  EXPECT_GT(stream.last_mixed_taken(), 0u);
}

TEST(EchoCancellerTest, AligningDelaysTheMixedSignalByTheRingCapacity) {
  // Unrelated signals never latch; the output is the mixed input delayed by
  // the ring's 20224 samples, exactly.
  testing::SeededRandom random;
  // Both signals come from one generator in sequence, so they are different stretches of noise
  // with no common delay to find.
  const std::vector<int16_t> reference = random.int16_values(40000);
  const std::vector<int16_t> mixed = random.int16_values(40000);
  EchoCancellerHarness stream(default_echo_canceller_config());
  ASSERT_TRUE(stream.ok());
  std::vector<int16_t> out;
  size_t fed = 0;
  bool estimated = false;
  while (fed < mixed.size()) {
    // Piece sizes vary so that window and ring boundaries fall in the middle of calls; the minimum
    // keeps the last piece inside the signal.
    const size_t n = std::min<size_t>(random.uniform(1, 3000), mixed.size() - fed);
    stream.add_reference(reference.data() + fed, n);
    stream.add_mixed(mixed.data() + fed, n);
    fed += n;
    testing::LogCapture quiet;
    stream.process(static_cast<size_t>(random.uniform(1, 4096)), &out);
    // What was fed minus what the harness still buffers is what the stream has accepted. Output
    // may start once this exceeds the ring's capacity, because a sample leaves the delay line when
    // a newer one needs its place.
    const size_t mixed_taken = fed - stream.mixed_buffered();
    if (mixed_taken <= 20224) {
      EXPECT_TRUE(out.empty()) << mixed_taken;
    }
    if (!estimated && stream.state()->result.alignment != -1) {
      // The first estimate comes in the call that completes 19200 reference
      // samples (the 14400 mixed ones were in long before).
      estimated = true;
      EXPECT_EQ(stream.state()->aligner_state.reference_samples_taken, 19200);
      EXPECT_GE(stream.state()->aligner_state.mixed_samples_taken, 14400);
      // Together these two lines place the estimate in this very call: before this piece fewer
      // than 19200 reference samples had been supplied, and with it there are enough.
      EXPECT_LT(fed - n, 19200u);
      EXPECT_GE(fed, 19200u);
    }
  }
  EXPECT_TRUE(estimated);
  EXPECT_EQ(stream.state()->result.latched, 0);
  // Two empty vectors would compare equal, so the prefix check below needs proof that something
  // came out.
  ASSERT_GT(out.size(), 0u);
  EXPECT_EQ(out, std::vector<int16_t>(mixed.begin(), mixed.begin() + out.size()));
  // Flushing while aligning empties the delay line, oldest first; whatever
  // the stream did not take stays with the caller.
  const size_t before = out.size();
  stream.flush(1000, &out);
  EXPECT_EQ(out.size() - before, 20224u);
  // Returned and still buffered samples add up to the input, so flushing neither drops nor repeats
  // any. The prefix check after it confirms the order across the switch from processing to
  // flushing.
  EXPECT_EQ(out.size() + stream.mixed_buffered(), mixed.size());
  EXPECT_EQ(out, std::vector<int16_t>(mixed.begin(), mixed.begin() + out.size()));
}

TEST(EchoCancellerTest, AligningWithoutOutputRoomTakesNothing) {
  EchoCancellerHarness stream(default_echo_canceller_config());
  const std::vector<int16_t> samples(5000, 3);
  stream.add_reference(samples.data(), samples.size());
  stream.add_mixed(samples.data(), samples.size());
  std::vector<int16_t> out;
  // With no room for output even the input stays put. With room for 16, all 5000 mixed samples go
  // into the delay line, yet nothing comes back because 5000 is well below its 20224.
  EXPECT_EQ(stream.process(0, &out), 0u);
  EXPECT_EQ(stream.last_reference_taken(), 0u);
  EXPECT_EQ(stream.last_mixed_taken(), 0u);
  EXPECT_EQ(stream.process(16, &out), 0u);
  EXPECT_EQ(stream.last_mixed_taken(), 5000u);
}

TEST(EchoCancellerTest, PendingSamplesThatTheCallerWithdrewAreNotRead) {
  EchoCancellerHarness stream(default_echo_canceller_config());
  EchoCancellerState* state = stream.state();
  // Sets up a promise the caller does not keep: the state expects 10 samples left over from an
  // earlier call, but this call offers 3. The stream must take the smaller number, leaving 10 - 3
  // = 7 pending, and must not read past the array. The process function is called directly so that
  // the test controls exactly what is offered.
  state->pending_mixed_samples = 10;
  const int16_t mixed[3] = {1, 2, 3};
  int16_t out[16];
  size_t reference_taken = 0, mixed_taken = 0;
  EXPECT_EQ(echo_canceller_process(nullptr, 0, mixed, 3, stream.data(), state, out, 16,
                                   &reference_taken, &mixed_taken),
            0u);
  EXPECT_EQ(mixed_taken, 3u);
  EXPECT_EQ(state->pending_mixed_samples, 7);
  EXPECT_EQ(sample_ring_held(&state->mixed_samples), 3u);
}

TEST(EchoCancellerTest, ResetEmptiesTheStreamInEitherPhase) {
  // Aligning: the delay line holds mixed samples; erasing (a precomputed
  // alignment of 0 latches at once): the eraser holds frames and output.
  const std::vector<int16_t> signal = testing::SeededRandom().int16_values(8000, -8000, 8000);
  for (int32_t precomputed : {-1, 0}) {
    SCOPED_TRACE(precomputed);
    EchoCancellerConfig config = default_echo_canceller_config();
    config.precomputed_alignment = precomputed;
    EchoCancellerHarness stream(config);
    ASSERT_TRUE(stream.ok());
    stream.add_reference(signal.data(), signal.size());
    stream.add_mixed(signal.data(), signal.size());
    std::vector<int16_t> out;
    // With an alignment of 0 the first call latches, and the second gives the eraser something to
    // work on. With -1 both calls just feed the delay line.
    stream.process(16, &out);
    stream.process(4096, &out);
    ASSERT_EQ(stream.state()->result.latched, precomputed == 0 ? 1 : 0);
    // The sum suits both phases, as held samples sit in the ring while aligning and may sit in the
    // eraser's output afterwards. If it were zero, the reset would have nothing to clear and the
    // checks below would prove little.
    ASSERT_GT(sample_ring_held(&stream.state()->mixed_samples) +
                  stream.state()->eraser_state.output_count,
              0u);

    echo_canceller_state_reset(stream.state());
    const AlignmentResult& result = stream.state()->result;
    EXPECT_EQ(result.latched, 0);
    // The alignment returns to -1 even where 0 was precomputed, so a reset stream has to latch
    // again before it erases.
    EXPECT_EQ(result.alignment, -1);
    EXPECT_EQ(result.score, 0);
    EXPECT_EQ(result.lag, 0);
    EXPECT_EQ(stream.state()->pending_mixed_samples, 0);
    EXPECT_EQ(stream.state()->aligner_state.mixed_samples_taken, 0);
    std::vector<int16_t> flushed;
    // Samples left behind in either phase would come out here, at the head of whatever stream
    // reused the state.
    stream.flush(4096, &flushed);
    EXPECT_TRUE(flushed.empty());
  }
}

// Muted playback and noise-free capture: both signals fall to exact zeros
// between words. Silence in both windows must not make a false peak: the
// stream latches at the true delay or not at all, and with a sliding
// reference window it finds the true delay.
TEST(EchoCancellerTest, CleanAudioNeverLatchesAtAWrongDelay) {
  testing::EchoSceneConfig scene_config;
  scene_config.seconds = 20;
  scene_config.delay = 768;  // 48 ms
  scene_config.noise_rms = 0;
  scene_config.near_end = {{3.0, 5.5}, {9.0, 11.0}, {15.0, 17.5}};
  const testing::EchoScene scene = testing::make_echo_scene(scene_config);
  // With a fixed reference window, not latching is an accepted outcome, so that case just rules
  // out a wrong delay. The lower threshold makes a false peak easier to accept, which makes the
  // last case the stricter test.
  const struct {
    const char* label;
    int32_t slide;
    float latch_threshold;
    bool must_latch;
  } cases[] = {
      {"default", 0, 0.14f, false},
      {"sliding", 1, 0.14f, true},
      {"sliding, low threshold", 1, 0.08f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EchoCancellerConfig config = default_echo_canceller_config();
    config.aligner_config.slide_reference_signal = c.slide;
    config.aligner_config.latch_threshold = c.latch_threshold;
    testing::LogCapture quiet;
    const testing::EchoStreamRun run = testing::run_echo_stream(
        config, scene.microphone, scene.reference, 16000, kEchoStreamJavaConfig, 21);
    printf("[ %s ] latched %d, alignment index %d\n", c.label, run.latched, run.alignment_index);
    // Holds for a stream that did not latch as well: its samples are passed on through the delay
    // line and the final flush.
    EXPECT_EQ(run.output.size(), scene.microphone.size());
    if (c.must_latch) {
      EXPECT_EQ(run.latched, 1);
    }
    if (run.latched) {
      EXPECT_EQ(run.alignment_index, -scene.delay);
    }
  }
}

struct EndToEndCase {
  const char* label;
  int32_t data_type;
  // In samples: at 16 kHz, 1900 is 118.75 ms and 9000 is 562.5 ms.
  int32_t delay;
  int32_t signal_step_ms;    // of the aligner
  EchoStreamConfig buffers;  // of the stream driver
  size_t first_piece;        // samples of each signal in the first read of the sources
  bool latches_with_pending; // the latching step leaves mixed samples pending
  double min_erle_db;
};

void PrintTo(const EndToEndCase& c, std::ostream* os) { *os << c.label; }

class EchoCancellerEndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

// The synthetic room through the stream driver: the stream latches, reports
// the known delay, returns every microphone sample once, and removes the echo
// where only the far end talks.
TEST_P(EchoCancellerEndToEnd, LatchesOnTheDelayAndRemovesTheEcho) {
  const EndToEndCase& c = GetParam();
  testing::EchoSceneConfig scene_config;
  scene_config.delay = c.delay;
  const testing::EchoScene scene = testing::make_echo_scene(scene_config);
  EchoCancellerConfig config = default_echo_canceller_config();
  config.eraser_config.eraser_data_type = c.data_type;
  config.aligner_config.signal_step_ms = c.signal_step_ms;
  testing::LogCapture quiet;
  const testing::EchoStreamRun run = testing::run_echo_stream(
      config, scene.microphone, scene.reference, 16000, c.buffers, 11, 2000, 3000, c.first_piece);
  ASSERT_TRUE(run.built);
  EXPECT_EQ(run.error, kEchoStreamOk);
  // Asserted rather than expected, because the alignment and the echo reduction mean nothing for a
  // stream that did not latch.
  ASSERT_EQ(run.latched, 1);
  EXPECT_EQ(run.alignment_index, -c.delay);
  // The reduction is computed from both signals under one mask, so they must have the same length
  // and match sample for sample.
  ASSERT_EQ(run.output.size(), scene.microphone.size());
  // Near-end speech is meant to survive in the output and would hide the echo's removal, so the
  // measurement is limited to stretches where the far end talks alone.
  const std::vector<uint8_t> mask = testing::far_end_only(scene, 24000, 2048);
  const double erle = testing::erle_db(scene.microphone, run.output, mask);
  printf("[ %s ] ERLE %.1f dB%s\n", c.label, erle,
         run.pending_after_latch ? " (latched with pending samples)" : "");
  // A minimum of 20 dB means that at most a hundredth of the microphone's power remains in the
  // masked stretches.
  EXPECT_GT(erle, c.min_erle_db);
  // With 400 ms steps the latching estimate (at 27200 mixed samples, the
  // first whose window lies after the echo's start) comes with 6400 samples
  // for a full delay line, of which one output room can leave.
  EXPECT_EQ(run.pending_after_latch, c.latches_with_pending);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, EchoCancellerEndToEnd,
    ::testing::Values(
        EndToEndCase{"float, delay 1900", kEraserDataTypeFloat, 1900, 100, kEchoStreamJavaConfig,
                     0, false, 20},
        EndToEndCase{"fixed, delay 1900", kEraserDataTypeFixed, 1900, 100, kEchoStreamJavaConfig,
                     0, false, 20},
        EndToEndCase{"float, delay 9000, long steps", kEraserDataTypeFloat, 9000, 400,
                     {40000, 1024}, 30000, true, 20}),
    [](const ::testing::TestParamInfo<EndToEndCase>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        // GoogleTest names accept letters, digits and underscores, so "float, delay 1900" becomes
        // "float__delay_1900". Labels must stay distinct after this replacement. The cast matters
        // because isalnum is undefined for negative char values.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace sonmira
