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
  EXPECT_EQ(stream.state()->reference_samples.capacity, 20224u);
  EXPECT_EQ(stream.state()->mixed_samples.capacity, 20224u);
  EXPECT_EQ(stream.state()->result.alignment, -1);
  EXPECT_EQ(stream.state()->result.latched, 0);
  EXPECT_EQ(stream.state()->passthrough_samples_left, -1);
}

TEST(EchoCancellerTest, BuildRefusesAlignerStepsBeyondTheRings) {
  struct Case {
    const char* label;
    void (*edit)(EchoCancellerConfig*);
    const char* message;
  };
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
  const std::vector<int16_t> reference(1000, 100);
  stream.add_mixed(mixed.data(), mixed.size());
  stream.add_reference(reference.data(), reference.size());
  std::vector<int16_t> out;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(stream.process(160, &out), 160u);
    EXPECT_EQ(stream.last_reference_taken(), 0u);
    EXPECT_EQ(stream.last_mixed_taken(), 160u);
    EXPECT_EQ(stream.state()->result.latched, call == 2 ? 1 : 0);
  }
  EXPECT_EQ(out, std::vector<int16_t>(mixed.begin(), mixed.begin() + 480));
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
  const std::vector<int16_t> reference = random.int16_values(40000);
  const std::vector<int16_t> mixed = random.int16_values(40000);
  EchoCancellerHarness stream(default_echo_canceller_config());
  ASSERT_TRUE(stream.ok());
  std::vector<int16_t> out;
  size_t fed = 0;
  bool estimated = false;
  while (fed < mixed.size()) {
    const size_t n = std::min<size_t>(random.uniform(1, 3000), mixed.size() - fed);
    stream.add_reference(reference.data() + fed, n);
    stream.add_mixed(mixed.data() + fed, n);
    fed += n;
    testing::LogCapture quiet;
    stream.process(static_cast<size_t>(random.uniform(1, 4096)), &out);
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
      EXPECT_LT(fed - n, 19200u);
      EXPECT_GE(fed, 19200u);
    }
  }
  EXPECT_TRUE(estimated);
  EXPECT_EQ(stream.state()->result.latched, 0);
  ASSERT_GT(out.size(), 0u);
  EXPECT_EQ(out, std::vector<int16_t>(mixed.begin(), mixed.begin() + out.size()));
  // Flushing while aligning empties the delay line, oldest first; whatever
  // the stream did not take stays with the caller.
  const size_t before = out.size();
  stream.flush(1000, &out);
  EXPECT_EQ(out.size() - before, 20224u);
  EXPECT_EQ(out.size() + stream.mixed_buffered(), mixed.size());
  EXPECT_EQ(out, std::vector<int16_t>(mixed.begin(), mixed.begin() + out.size()));
}

TEST(EchoCancellerTest, AligningWithoutOutputRoomTakesNothing) {
  EchoCancellerHarness stream(default_echo_canceller_config());
  const std::vector<int16_t> samples(5000, 3);
  stream.add_reference(samples.data(), samples.size());
  stream.add_mixed(samples.data(), samples.size());
  std::vector<int16_t> out;
  EXPECT_EQ(stream.process(0, &out), 0u);
  EXPECT_EQ(stream.last_reference_taken(), 0u);
  EXPECT_EQ(stream.last_mixed_taken(), 0u);
  EXPECT_EQ(stream.process(16, &out), 0u);
  EXPECT_EQ(stream.last_mixed_taken(), 5000u);
}

TEST(EchoCancellerTest, PendingSamplesThatTheCallerWithdrewAreNotRead) {
  EchoCancellerHarness stream(default_echo_canceller_config());
  EchoCancellerState* state = stream.state();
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

struct EndToEndCase {
  const char* label;
  int32_t data_type;
  int32_t delay;
  size_t max_capacity;  // output samples per call, at most
  size_t first_block;   // samples of each signal given to the first call
  double min_erle_db;
};

void PrintTo(const EndToEndCase& c, std::ostream* os) { *os << c.label; }

class EchoCancellerEndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

// The synthetic room: the stream latches, reports the known delay, returns
// every microphone sample once, and removes the echo where only the far end
// talks.
TEST_P(EchoCancellerEndToEnd, LatchesOnTheDelayAndRemovesTheEcho) {
  const EndToEndCase& c = GetParam();
  testing::EchoSceneConfig scene_config;
  scene_config.delay = c.delay;
  const testing::EchoScene scene = testing::make_echo_scene(scene_config);
  EchoCancellerConfig config = default_echo_canceller_config();
  config.eraser_config.eraser_data_type = c.data_type;
  EchoCancellerHarness stream(config);
  ASSERT_TRUE(stream.ok());
  testing::SeededRandom random;
  std::vector<int16_t> out;
  size_t fed = 0;
  bool pending_after_latch = false;
  int64_t latched_at = -1;
  testing::LogCapture quiet;
  while (fed < scene.microphone.size() || stream.mixed_buffered() > 0) {
    const size_t block = fed == 0 && c.first_block > 0 ? c.first_block : random.uniform(0, 2000);
    const size_t n = std::min<size_t>(block, scene.microphone.size() - fed);
    stream.add_reference(scene.reference.data() + fed, n);
    stream.add_mixed(scene.microphone.data() + fed, n);
    fed += n;
    const size_t before = out.size() + stream.mixed_buffered();
    stream.process(static_cast<size_t>(random.uniform(1, c.max_capacity)), &out);
    if (stream.state()->result.latched && latched_at < 0) {
      latched_at = static_cast<int64_t>(fed - stream.mixed_buffered());
    }
    pending_after_latch |= stream.state()->result.latched && stream.state()->pending_mixed_samples > 0;
    if (fed == scene.microphone.size() && out.size() + stream.mixed_buffered() == before &&
        stream.last_mixed_taken() == 0 && stream.last_reference_taken() == 0) {
      break;  // the reference has run out: the rest is flushed
    }
  }
  stream.flush(static_cast<size_t>(random.uniform(1, c.max_capacity)), &out);
  ASSERT_EQ(stream.state()->result.latched, 1);
  EXPECT_EQ(echo_canceller_alignment_index(stream.state()), -c.delay);
  EXPECT_EQ(out.size() + stream.mixed_buffered(), scene.microphone.size());
  const std::vector<uint8_t> mask = testing::far_end_only(scene, 24000, 2048);
  const double erle = testing::erle_db(scene.microphone, out, mask);
  printf("[ %s ] latched after %lld mixed samples%s; ERLE %.1f dB\n", c.label,
         static_cast<long long>(latched_at), pending_after_latch ? " (with pending samples)" : "",
         erle);
  EXPECT_GT(erle, c.min_erle_db);
  if (c.first_block > 20800) {
    // The latching estimate (at 20800 mixed samples) came with 1600 samples
    // of which at most the output room could leave the full delay line.
    EXPECT_TRUE(pending_after_latch);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, EchoCancellerEndToEnd,
    ::testing::Values(EndToEndCase{"float, delay 1900", kEraserDataTypeFloat, 1900, 4096, 0, 20},
                      EndToEndCase{"fixed, delay 1900", kEraserDataTypeFixed, 1900, 4096, 0, 20},
                      EndToEndCase{"float, delay 6000, small output", kEraserDataTypeFloat, 6000,
                                   300, 24000, 20}),
    [](const ::testing::TestParamInfo<EndToEndCase>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace sonmira
