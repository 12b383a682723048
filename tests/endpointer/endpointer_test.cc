#include "sonmira/endpointer/endpointer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "testing/alloc_counter.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using testing::AlignedBytes;
using testing::EndpointerEvent;
using testing::EndpointerFileOptions;
using testing::EndpointerReport;
using testing::EndpointerTestLayer;

// A loaded data file and one stream over it.
class TestStream {
 public:
  explicit TestStream(const EndpointerFileOptions& options)
      : bytes_(testing::endpointer_file_bytes(options)),
        loaded_(endpointer_data_load(bytes_.data(), bytes_.size(), 16000)),
        stream_(loaded_ != nullptr ? endpointer_stream_build(loaded_->data) : nullptr) {}
  ~TestStream() {
    endpointer_stream_free(stream_);
    loaded_endpointer_data_free(loaded_);
  }
  bool ok() const { return stream_ != nullptr; }
  EndpointerState* state() const { return stream_->state; }

 private:
  AlignedBytes bytes_;
  LoadedEndpointerData* loaded_;
  EndpointerStream* stream_;
};

std::vector<int16_t> scene_audio() {
  return testing::speech_like_audio(testing::endpointer_test_scene(), 16000);
}

// A network whose two outputs are the constants `speech` and `other` (the
// identity output function passes the last layer's biases through).
std::vector<EndpointerTestLayer> constant_network(int32_t channels, int32_t speech, int32_t other,
                                                  int16_t last_delay = 0) {
  EndpointerTestLayer first;
  first.input_dimension = channels;
  first.output_dimension = 1;
  first.weights_stride = (channels + 7) / 8 * 8;
  first.weights.assign(static_cast<size_t>(first.weights_stride), 0);
  first.biases = {0};
  EndpointerTestLayer last;
  last.input_dimension = 1;
  last.output_dimension = 2;
  last.weights_stride = 8;
  last.weights.assign(16, 0);
  last.biases = {speech, other};
  last.activation_type = 1;
  last.delay = last_delay;
  return {first, last};
}

TEST(EndpointerState, BuildsTheNetworkInputForTheStackedWindow) {
  EndpointerFileOptions options;
  options.left_context = 1;
  options.right_context = 2;
  TestStream stream(options);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream.state()->nn_input_size, 4 * testing::kEnergyChannels);
  EXPECT_EQ(stream.state()->num_outputs, 2);
  EXPECT_NE(stream.state()->nn_input, nullptr);
  EXPECT_EQ(stream.state()->frontend_state.frames_consumed, 0);
  EXPECT_EQ(stream.state()->machine->frames, 0);
}

TEST(EndpointerProcess, TheFirstEvaluationWaitsForAFullStackedWindow) {
  // 25 ms windows every 10 ms: frame k is ready after 400 + 160 (k - 1)
  // samples; the first frame also stands in for its left context.
  struct Case {
    int32_t left, right;
    int first_call;  // 160-sample calls up to the first evaluation
  };
  for (const Case& c : {Case{0, 0, 3}, Case{2, 0, 3}, Case{1, 1, 4}, Case{0, 2, 5}}) {
    SCOPED_TRACE("left " + std::to_string(c.left) + " right " + std::to_string(c.right));
    EndpointerFileOptions options;
    options.left_context = c.left;
    options.right_context = c.right;
    TestStream stream(options);
    ASSERT_TRUE(stream.ok());
    const std::vector<int16_t> audio = scene_audio();
    int first = 0;
    for (int call = 1; call <= 8 && first == 0; ++call) {
      uint64_t consumed = 0;
      int32_t event = -1;
      int64_t timestamp = -1;
      const int32_t evaluated = endpointer_process(stream.state(), audio.data() + 160 * (call - 1),
                                                   160, &consumed, &event, &timestamp);
      EXPECT_EQ(consumed, 160u);
      if (evaluated) {
        first = call;
        EXPECT_EQ(event, 0);
        EXPECT_EQ(timestamp, 0);
      } else {
        EXPECT_EQ(event, -1) << "no evaluation leaves the outputs alone";
      }
    }
    EXPECT_EQ(first, c.first_call);
    EXPECT_EQ(stream.state()->frontend_state.frames_consumed, 1);
  }
}

TEST(EndpointerProcess, EveryBlockSizeGivesTheSameEvaluations) {
  EndpointerFileOptions options = testing::scene_endpointer_options();
  options.right_context = 1;
  const std::vector<int16_t> audio = scene_audio();
  TestStream reference(options);
  ASSERT_TRUE(reference.ok());
  const std::vector<EndpointerReport> expected =
      testing::run_endpointer(reference.state(), audio, 160);
  ASSERT_EQ(expected.size(), (audio.size() - 400) / 160 + 1 - 1);  // one per frame after the first

  testing::SeededRandom random;
  TestStream stream(options);
  ASSERT_TRUE(stream.ok());
  std::vector<EndpointerReport> reports;
  int32_t event = 0;
  int64_t timestamp = 0;
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < audio.size()) {
    const size_t n = std::min<size_t>(audio.size() - pos, random.uniform(0, 3000));
    uint64_t consumed = 0;
    const int32_t evaluated =
        endpointer_process(stream.state(), audio.data() + pos, n, &consumed, &event, &timestamp);
    ASSERT_LE(consumed, n);
    if (!evaluated) {
      ASSERT_EQ(consumed, n) << "a call without an evaluation takes all its input";
    }
    pos += consumed;
    total += consumed;
    if (evaluated) reports.push_back({event, timestamp, total});
  }
  // How far the frontend's input ring is topped up before each frame depends
  // on the blocks; the evaluations and what they report do not.
  ASSERT_EQ(reports.size(), expected.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    ASSERT_EQ(reports[i].event, expected[i].event) << "evaluation " << i;
    ASSERT_EQ(reports[i].timestamp_ms, expected[i].timestamp_ms) << "evaluation " << i;
  }
  EXPECT_EQ(testing::event_changes(reports).size(), 4u);
}

TEST(EndpointerProcess, ResetStartsTheStreamOver) {
  const std::vector<int16_t> audio = scene_audio();
  TestStream stream(testing::scene_endpointer_options());
  ASSERT_TRUE(stream.ok());
  const std::vector<EndpointerReport> first = testing::run_endpointer(stream.state(), audio, 480);
  ASSERT_FALSE(first.empty());
  endpointer_state_reset(stream.state());
  EXPECT_EQ(stream.state()->frontend_state.frames_consumed, 0);
  EXPECT_EQ(stream.state()->machine->frames, 0);
  EXPECT_EQ(testing::run_endpointer(stream.state(), audio, 480), first);
}

// Events of the scene, fed in hop-sized blocks.
std::vector<EndpointerEvent> scene_events(const EndpointerFileOptions& options) {
  TestStream stream(options);
  EXPECT_TRUE(stream.ok());
  if (!stream.ok()) return {};
  return testing::event_changes(testing::run_endpointer(stream.state(), scene_audio(), 160));
}

TEST(EndpointerEndToEnd, SpeechIsFramedByOneMarginOnEachSide) {
  const std::vector<EndpointerEvent> events = scene_events(testing::scene_endpointer_options());
  const std::vector<int64_t> bounds = testing::speech_boundaries_ms(testing::endpointer_test_scene());
  ASSERT_EQ(events.size(), bounds.size()) << "one onset and one offset per burst";
  constexpr int64_t kMarginMs = 20 * 10;
  // One frame's window (25 ms) reaches across a boundary; a hop of slack.
  constexpr int64_t kToleranceMs = 30;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const bool onset = i % 2 == 0;
    EXPECT_EQ(events[i].event, onset ? 1 : 0);
    const int64_t expected = bounds[i] + (onset ? -kMarginMs : kMarginMs);
    EXPECT_LE(std::abs(events[i].timestamp_ms - expected), kToleranceMs)
        << "event at " << events[i].timestamp_ms << " ms, boundary at " << bounds[i] << " ms";
  }
}

TEST(EndpointerEndToEnd, TimesAreMillisecondsOfAudioWhateverTheStackerStep) {
  // The machine counts windows and each window moves the frontend on by the
  // stacker step S, so the margin of 20 windows spans 20 × S hops of 10 ms:
  // the events lie that far outside the true boundaries, on the audio's clock.
  const std::vector<int64_t> bounds = testing::speech_boundaries_ms(testing::endpointer_test_scene());
  for (int32_t step : {1, 2, 3}) {
    SCOPED_TRACE("stacker step " + std::to_string(step));
    EndpointerFileOptions options = testing::scene_endpointer_options();
    options.left_context = step - 1;  // a window of S frames, the newest one scored
    options.stacker_step = step;
    const std::vector<EndpointerEvent> events = scene_events(options);
    ASSERT_EQ(events.size(), bounds.size());
    const int64_t margin_ms = 20 * step * 10;
    // A window's 25 ms reach across a boundary, and decisions come S hops apart.
    const int64_t tolerance_ms = 30 + 10 * step;
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      const int64_t expected = bounds[i] + (i % 2 == 0 ? -margin_ms : margin_ms);
      EXPECT_LE(std::abs(events[i].timestamp_ms - expected), tolerance_ms)
          << "event at " << events[i].timestamp_ms << " ms, boundary at " << bounds[i] << " ms";
    }
  }
}

TEST(EndpointerEndToEnd, DefaultSettingsHoldSpeechLongerBeforeTheOffset) {
  // SW 39 and MD 9 wait 30 non-speech frames before an offset candidate; the
  // labelled speech then ends 30 - FC + M = 38 frames after the burst.
  const std::vector<EndpointerEvent> events = scene_events(EndpointerFileOptions{});
  const std::vector<int64_t> bounds = testing::speech_boundaries_ms(testing::endpointer_test_scene());
  ASSERT_EQ(events.size(), bounds.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const int64_t expected = bounds[i] + (i % 2 == 0 ? -200 : 380);
    EXPECT_LE(std::abs(events[i].timestamp_ms - expected), 30) << events[i].timestamp_ms;
  }
}

TEST(EndpointerProcess, TheDecisionComparesTheTargetOutputWithTheThreshold) {
  struct Case {
    const char* label;
    int32_t speech, other;
    float threshold;
    int32_t target_class;
    int32_t expected_event;
  };
  const Case cases[] = {
      {"equal to threshold x 32768", 16384, 0, 0.5f, 0, 1},
      {"just below", 16383, 0, 0.5f, 0, 0},
      {"threshold 0 and a zero output", 0, 0, 0.0f, 0, 1},
      {"negative output", -5, 0, 0.0f, 0, 0},
      {"target class 1", 0, 30000, 0.9f, 1, 1},
      {"target class 1 below", 30000, 29490, 0.9f, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EndpointerFileOptions options;
    options.network = constant_network(testing::kEnergyChannels, c.speech, c.other);
    options.output_function = 4;
    options.threshold = c.threshold;
    options.target_class = c.target_class;
    TestStream stream(options);
    ASSERT_TRUE(stream.ok());
    const std::vector<EndpointerReport> reports =
        testing::run_endpointer(stream.state(), std::vector<int16_t>(16000, 0), 160);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().event, c.expected_event);
    // Constant speech is labelled from frame 0 on.
    EXPECT_EQ(reports.back().timestamp_ms, 0);
  }
}

TEST(EndpointerProcess, AWindowWithoutNetworkOutputLeavesTheEventUnchanged) {
  // The last layer runs on every second evaluation.
  EndpointerFileOptions options;
  options.network = constant_network(testing::kEnergyChannels, 32767, 0, 2);
  options.output_function = 4;
  TestStream stream(options);
  ASSERT_TRUE(stream.ok());
  const std::vector<int16_t> audio(400 + 160 * 60, 0);
  size_t pos = 0;
  int evaluations = 0;
  int without_output = 0;
  while (pos < audio.size()) {
    uint64_t consumed = 0;
    int32_t event = 7;
    int64_t timestamp = 99;
    const int64_t machine_frames = stream.state()->machine->frames;
    if (endpointer_process(stream.state(), audio.data() + pos,
                           std::min<size_t>(160, audio.size() - pos), &consumed, &event,
                           &timestamp)) {
      ++evaluations;
      if (stream.state()->machine->frames == machine_frames) {
        ++without_output;
        EXPECT_EQ(event, 7);
        EXPECT_EQ(timestamp, 99);
      } else {
        EXPECT_NE(event, 7);
      }
    }
    pos += consumed;
  }
  EXPECT_EQ(evaluations, 61);
  EXPECT_EQ(without_output, 30);
  EXPECT_EQ(stream.state()->machine->frames, 31);
}

// The read-only views count the windows that reached the state machine and
// give the target output of the latest one.
TEST(EndpointerProcess, ScoredWindowsAndTheLatestSpeechScore) {
  EndpointerFileOptions options;
  options.network = constant_network(testing::kEnergyChannels, 12345, 23456, 2);
  options.output_function = 4;
  options.target_class = 1;
  TestStream stream(options);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(endpointer_windows_scored(stream.state()), 0);
  EXPECT_EQ(endpointer_speech_score(stream.state()), 0);
  const std::vector<int16_t> audio(400 + 160 * 9, 0);
  int evaluations = 0;
  size_t pos = 0;
  while (pos < audio.size()) {
    uint64_t consumed = 0;
    int32_t event = 0;
    int64_t timestamp = 0;
    evaluations += endpointer_process(stream.state(), audio.data() + pos, audio.size() - pos,
                                      &consumed, &event, &timestamp);
    pos += consumed;
    // The last layer runs on the first evaluation and every second one after.
    EXPECT_EQ(endpointer_windows_scored(stream.state()), (evaluations + 1) / 2);
    EXPECT_EQ(endpointer_windows_scored(stream.state()), stream.state()->machine->frames);
    EXPECT_EQ(endpointer_speech_score(stream.state()), evaluations >= 1 ? 23456 : 0);
  }
  EXPECT_EQ(evaluations, 10);
  endpointer_state_reset(stream.state());
  EXPECT_EQ(endpointer_windows_scored(stream.state()), 0);
  EXPECT_EQ(endpointer_speech_score(stream.state()), 0);
}

TEST(EndpointerProcess, AStackerStepOfThreeEvaluatesEveryThirdHop) {
  EndpointerFileOptions options;
  options.left_context = 2;
  options.stacker_step = 3;
  TestStream stream(options);
  ASSERT_TRUE(stream.ok());
  const std::vector<int16_t> audio = scene_audio();
  const std::vector<EndpointerReport> reports =
      testing::run_endpointer(stream.state(), audio, 480);
  // The first frame and its two left-context copies make the first window;
  // each later one needs three more hops.
  EXPECT_EQ(reports.size(), ((audio.size() - 400) / 160 + 1 - 1) / 3 + 1);
  EXPECT_EQ(stream.state()->frontend_state.frames_consumed,
            static_cast<int64_t>(3 * reports.size()));
  EXPECT_EQ(reports.front().samples_consumed, 480u);
  EXPECT_EQ(reports[1].samples_consumed, 480u + 480u);
}

TEST(EndpointerProcess, TheNetworkInputHoldsTheWindowAndWhatTheNetworkReads) {
  // A network reading one frame of a three-frame window, and one reading three
  // frames of a one-frame window: the stream's input buffer holds both the
  // copied window and the values the network reads (the sanitizer builds
  // check the bounds).
  struct Case {
    const char* label;
    int32_t right_context;
    int32_t network_frames;
  };
  for (const Case& c : {Case{"network narrower than the window", 2, 1},
                        Case{"network wider than the window", 0, 3}}) {
    SCOPED_TRACE(c.label);
    EndpointerFileOptions options = testing::scene_endpointer_options();
    options.right_context = c.right_context;
    options.network = testing::energy_network_layers(testing::kEnergyChannels, c.network_frames,
                                                     0, 400);
    TestStream stream(options);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream.state()->nn_input_size, c.network_frames * testing::kEnergyChannels);
    const std::vector<EndpointerEvent> events = testing::event_changes(
        testing::run_endpointer(stream.state(), scene_audio(), 160));
    EXPECT_EQ(events.size(), 4u);
  }
}

TEST(EndpointerProcess, ProcessingAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no allocation counting here";
  const std::vector<int16_t> audio = scene_audio();
  TestStream stream(testing::scene_endpointer_options());
  ASSERT_TRUE(stream.ok());
  uint64_t evaluations = 0;
  testing::AllocationCounter counter;
  for (size_t pos = 0; pos < audio.size();) {
    uint64_t consumed = 0;
    int32_t event = 0;
    int64_t timestamp = 0;
    evaluations += static_cast<uint64_t>(endpointer_process(
        stream.state(), audio.data() + pos, std::min<size_t>(1000, audio.size() - pos), &consumed,
        &event, &timestamp));
    pos += consumed;
  }
  endpointer_state_reset(stream.state());
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_GT(evaluations, 500u);
}

}  // namespace
}  // namespace sonmira
