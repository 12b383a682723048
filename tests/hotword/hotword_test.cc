// The recognizer pipeline on scripted scenes. Frames are 10 ms without
// overlap and each stage's network gives target t kScriptedScore on the
// frames of tone t and 0 elsewhere (checked first), so every expected frame,
// time and score below follows from the burst positions and the decision
// rule: the main hotword is target 0 (tone 0 at frames 50 ... 69) then
// target 2 (tone 2 at frames 80 ... 84). With L = 1 and W = 100 it first
// fires on frame 80, scoring (32258 × 32258) >> 15 = 31755; its path starts
// at the latest maximum of target 0, frame 69 (ties go to the later
// position), so it spans c = 80 - 69 + 1 = 12 outputs: start 10 × 69 ms,
// end 10 × (80 + 1) ms. It fires again on every frame of tone 2.
#include "sonmira/hotword/hotword.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "nn/embedded_testing.h"
#include "testing/alloc_counter.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::HotwordFileOptions;
using testing::HotwordTestInput;
using testing::HotwordTestSpeaker;
using testing::kFrameSamples;
using testing::kScriptedScore;
using testing::LogCapture;
using testing::TestRecognizer;
using testing::TestReport;
using testing::ToneBurst;

constexpr int32_t kScore = (kScriptedScore * kScriptedScore) >> 15;  // 31755
constexpr int32_t kFirstFire = 80;
constexpr int64_t kStartMs = 690;
// Calls that offer everything left.
constexpr int64_t kWhole = 1 << 20;

// Tone 0 on frames 50 ... 69, tone 2 on frames 80 ... 84, 150 frames.
std::vector<int16_t> scene() {
  return testing::scripted_audio({{0, 50, 20}, {2, 80, 5}}, 150);
}

// Samples per channel taken when the step of frame p has run.
int64_t through_frame(int64_t p) { return (p + 1) * kFrameSamples; }

// The frames of the detections in `reports`, from the samples taken.
std::vector<int64_t> detection_frames(const std::vector<TestReport>& reports) {
  std::vector<int64_t> frames;
  for (const TestReport& r : testing::detections(reports)) {
    frames.push_back(r.consumed_total / kFrameSamples - 1);
  }
  return frames;
}

const std::vector<int64_t> kSceneFires = {80, 81, 82, 83, 84};

HotwordTestSpeaker speaker_stage(int32_t rewind_steps, int32_t offset = -1) {
  HotwordTestSpeaker speaker;
  speaker.fields = {{"threshold", 0.5}, {"offset_from_last_hotword_target_for_rewind", offset}};
  HotwordTestInput input;
  input.rewind_steps = rewind_steps;
  input.process_steps = rewind_steps + 1;
  speaker.input = input;
  return speaker;
}

// Models of tone 0 and of tone 2 as the speaker network hears them (its
// four outputs follow the four bands).
const std::vector<int8_t> kToneZeroModel = {100, 0, 0, 0};
const std::vector<int8_t> kToneTwoModel = {0, 0, 100, 0};

TEST(ScriptedScene, EachToneFrameScoresItsTargetOnly) {
  TestRecognizer rig(testing::scripted_options());
  ASSERT_TRUE(rig.ok());
  const std::vector<int16_t> audio = testing::scripted_audio(
      {{0, 10, 3}, {1, 15, 3}, {2, 20, 3}, {3, 25, 3}}, 30);
  for (int32_t frame = 0; frame < 30; ++frame) {
    rig.process(audio.data() + frame * kFrameSamples, kFrameSamples);
    const int16_t* out = rig.state()->main_net->int16_outputs;
    for (int32_t t = 0; t < 4; ++t) {
      const bool on = frame >= 10 + 5 * t && frame < 13 + 5 * t;
      EXPECT_EQ(out[t], on ? kScriptedScore : 0) << "frame " << frame << " target " << t;
    }
  }
}

// One channel: a call takes everything without a detection, and stops
// right after the step of one.
TEST(Recognizer, DetectsTheScriptedHotwordAndStopsAfterItsStep) {
  TestRecognizer rig(testing::scripted_options());
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(rig.state()->num_channels, 1);
  const std::vector<int16_t> audio = scene();
  const std::vector<TestReport> reports = rig.feed(audio, kWhole);
  ASSERT_GE(reports.size(), 2u);
  const TestReport& first = reports[0];
  EXPECT_EQ(first.hotword_detected, 1);
  EXPECT_EQ(first.consumed, through_frame(kFirstFire));
  ASSERT_EQ(first.decisions.size(), 1u);
  const testing::TestDecision& d = first.decisions[0];
  EXPECT_EQ(d.fired, 1);
  EXPECT_EQ(d.low_confidence, 0);
  EXPECT_EQ(d.score, kScore);
  EXPECT_EQ(d.start_time_ms, kStartMs);
  EXPECT_EQ(d.end_time_ms, 10 * (kFirstFire + 1));
  EXPECT_FALSE(first.has_speaker);
  EXPECT_EQ(detection_frames(reports), kSceneFires);
  // The last call takes the rest.
  EXPECT_EQ(reports.back().hotword_detected, 0);
  EXPECT_EQ(reports.back().consumed_total, static_cast<int64_t>(audio.size()));

  // The powers: the mean square of the hotword's 12 hops (frames 69 ... 80)
  // and of the 69 before them, from the samples.
  auto mean_square = [&](int32_t first_frame, int32_t frames) {
    int64_t sum = 0;
    for (int32_t f = first_frame; f < first_frame + frames; ++f) {
      uint64_t hop = 0;
      for (int32_t i = 0; i < kFrameSamples; ++i) {
        const int32_t x = audio[static_cast<size_t>(f * kFrameSamples + i)];
        hop += static_cast<uint64_t>(x * x);
      }
      sum += static_cast<int64_t>(hop / kFrameSamples);
    }
    return static_cast<float>(static_cast<double>(sum / frames) / 2147483647.0);
  };
  EXPECT_EQ(d.hotword_power, mean_square(69, 12));
  EXPECT_EQ(d.background_power, mean_square(0, 69));
  EXPECT_GT(d.hotword_power, 0.0f);

  // Silence is taken whole in one call.
  TestRecognizer quiet(testing::scripted_options());
  const std::vector<int16_t> silence(150 * kFrameSamples, 0);
  const std::vector<TestReport> none = quiet.feed(silence, kWhole);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].consumed, static_cast<int64_t>(silence.size()));
  EXPECT_EQ(none[0].hotword_detected, 0);
}

// Calls of any size report the same detections (every step runs once).
TEST(Recognizer, CallSizesDoNotChangeTheDetections) {
  const std::vector<int16_t> audio = scene();
  for (int64_t call_frames : {1, 3, 7, 64}) {
    const int64_t call_samples = call_frames * kFrameSamples + 37;
    TestRecognizer rig(testing::scripted_options());
    const std::vector<TestReport> reports = rig.feed(audio, call_samples);
    EXPECT_EQ(detection_frames(reports), kSceneFires) << call_frames;
    const std::vector<TestReport> found = testing::detections(reports);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].decisions[0].start_time_ms, kStartMs) << call_frames;
  }
  // A reset starts the stream over: the same audio gives the same reports.
  TestRecognizer rig(testing::scripted_options());
  const std::vector<int64_t> before = detection_frames(rig.feed(audio, 5 * kFrameSamples));
  hotword_recognizer_reset(rig.state());
  EXPECT_EQ(rig.state()->main_fired_at, -1);
  EXPECT_EQ(rig.state()->frontends[0].frames_consumed, 0);
  std::vector<int64_t> after;
  for (const TestReport& r : testing::detections(rig.feed(audio, 5 * kFrameSamples))) {
    after.push_back((r.consumed_total - static_cast<int64_t>(audio.size())) / kFrameSamples - 1);
  }
  EXPECT_EQ(after, before);
}

// A stop inside an ideal buffer still takes the whole buffer. With a
// stacker step of 3 (and two frames of left context) the steps fall on
// frames 0, 3, 6, ... and the ideal buffer is 480 samples: calls of 480 from
// sample 0 complete a step after their first 160 samples. The hotword fires
// on the step of frame 81, one output (3 frames) long: end 10 × (81 + 3),
// start still at frame 69, the last step on tone 0.
TEST(Recognizer, IdealBufferCompletion) {
  HotwordFileOptions options = testing::scripted_options();
  options.stacker_step = 3;
  options.left_context = 2;
  TestRecognizer rig(options);
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(hotword_ideal_buffer_samples(rig.data()), 480);
  const std::vector<TestReport> reports = rig.feed(scene(), 480);
  for (const TestReport& r : reports) {
    if (r.offered == 480) {
      EXPECT_EQ(r.consumed, 480) << r.consumed_total;
    }
  }
  const std::vector<TestReport> found = testing::detections(reports);
  ASSERT_EQ(found.size(), 2u);  // frames 81 and 84
  EXPECT_EQ(found[0].consumed_total, 28 * 480);
  EXPECT_EQ(found[0].decisions[0].end_time_ms, 840);
  EXPECT_EQ(found[0].decisions[0].start_time_ms, kStartMs);

  // Calls shorter than an ideal buffer are not completed: with calls of 400
  // samples the step of frame 81 (ending at sample 13120) stops the call
  // that starts at 12800 after 320 samples.
  TestRecognizer short_calls(options);
  int64_t at = 0;
  const std::vector<int16_t> audio = scene();
  int64_t first_stop = -1;
  while (at < static_cast<int64_t>(audio.size()) && first_stop < 0) {
    const int64_t n = std::min<int64_t>(400, static_cast<int64_t>(audio.size()) - at);
    const ProcessResult r = short_calls.process(audio.data() + at, n);
    if (r.hotword_detected) first_stop = r.samples_consumed;
    at += r.samples_consumed;
  }
  EXPECT_EQ(first_stop, 320);
  EXPECT_EQ(at, 13120);
}

// Two interleaved channels into a network of one input block: only channel
// channelToUse reaches the frontend. Channel 0 holds another scene, which
// would fire on frame 30.
TEST(Recognizer, TwoChannelsFeedOnlyTheChannelToUse) {
  const std::vector<int16_t> other = testing::scripted_audio({{0, 20, 5}, {2, 30, 1}}, 150);
  const std::vector<int16_t> both = testing::interleave({other, scene()});
  for (int32_t use : {1, 0}) {
    TestRecognizer rig(testing::scripted_options(), 2, use);
    ASSERT_TRUE(rig.ok());
    EXPECT_EQ(rig.state()->num_channels, 1);
    EXPECT_EQ(hotword_channel_buffer_values(rig.data()), 2 * 160);
    const std::vector<TestReport> reports = rig.feed(both, kWhole);
    EXPECT_EQ(detection_frames(reports),
              use == 1 ? kSceneFires : std::vector<int64_t>{30})
        << "channel " << use;
    // A call takes at most the channel buffer's frames.
    for (const TestReport& r : reports) EXPECT_LE(r.consumed, 320);
    EXPECT_EQ(reports.back().consumed_total, 150 * kFrameSamples);
  }
}

// A network of two input blocks over two channels: block g comes from
// channel g, and this network reads block 1.
TEST(Recognizer, TwoInputBlocksReadTheirOwnChannels) {
  HotwordFileOptions options = testing::scripted_options();
  options.main.input.emplace();
  options.main.input->channels = 2;
  options.main.band.read_block = 1;
  const std::vector<int16_t> silence(150 * kFrameSamples, 0);
  for (bool scene_on_second : {true, false}) {
    TestRecognizer rig(options, 2);
    ASSERT_TRUE(rig.ok());
    EXPECT_EQ(rig.state()->num_channels, 2);
    EXPECT_EQ(rig.state()->block_length, testing::kHotwordChannels);
    EXPECT_TRUE(hotword_uses_channel_pointers(rig.data()));
    const std::vector<int16_t> both = scene_on_second ? testing::interleave({silence, scene()})
                                                      : testing::interleave({scene(), silence});
    const std::vector<TestReport> reports = rig.feed(both, kWhole);
    EXPECT_EQ(detection_frames(reports),
              scene_on_second ? kSceneFires : std::vector<int64_t>{});
    EXPECT_EQ(reports.back().consumed_total, 150 * kFrameSamples);
  }
}

// The coarse stage gates the main stage: firing on tone 2 only, it opens at
// frame 80, and the rewind of 30 frames lets the main stage catch up over
// tone 0's end. The detection keeps its frame and times.
TEST(Recognizer, CoarseGateRewindsAndCatchesUp) {
  struct Case {
    const char* name;
    int32_t coarse_band;
    int64_t rewind_frames;
    std::vector<int64_t> fires;
  };
  const Case cases[] = {
      {"rewound over tone 0", 2, 30, kSceneFires},
      {"no frames kept: tone 0 is never seen", 2, 0, {}},
      {"a coarse stage that never fires", 3, 30, {}},
  };
  for (const Case& c : cases) {
    HotwordFileOptions options = testing::scripted_options();
    options.coarse = testing::scripted_stage({static_cast<int16_t>(c.coarse_band)});
    options.config_fields = {{"rewind_frames", c.rewind_frames}, {"coarse_pad_frames", 2}};
    TestRecognizer rig(options);
    ASSERT_TRUE(rig.ok()) << c.name;
    const std::vector<TestReport> reports = rig.feed(scene(), kWhole);
    EXPECT_EQ(detection_frames(reports), c.fires) << c.name;
    const std::vector<TestReport> found = testing::detections(reports);
    if (!found.empty()) {
      EXPECT_EQ(found[0].decisions[0].start_time_ms, kStartMs);
      EXPECT_EQ(found[0].decisions[0].end_time_ms, 10 * (kFirstFire + 1));
      EXPECT_EQ(found[0].decisions[0].score, kScore);
    }
    if (c.coarse_band == 3) {
      for (const TestReport& r : reports) EXPECT_TRUE(r.decisions.empty());
      EXPECT_EQ(rig.state()->main_state->count, 0);
    }
  }
}

struct GateEvent {
  int64_t frame;
  int32_t event;
};

struct GateLog {
  const HotwordState* state = nullptr;
  std::vector<GateEvent> events;
};

void record_gate_event(void* user, int32_t event) {
  GateLog* log = static_cast<GateLog*>(user);
  log->events.push_back({log->state->frontends[0].frames_consumed, event});
}

// A coarse stage that fires on frame 40 only: the main stage catches up
// over the 5 kept frames (35 ... 40), runs for the 3 pad steps (41 ... 43),
// and is reset on frame 44; it never runs before or after.
TEST(Recognizer, CoarseFiresOnceThenStops) {
  HotwordFileOptions options = testing::scripted_options();
  options.coarse = testing::scripted_stage({3});
  options.config_fields = {{"rewind_frames", 5}, {"coarse_pad_frames", 3}};
  GateLog log;
  TestRecognizer rig(options, 1, 0, -1, record_gate_event, &log);
  ASSERT_TRUE(rig.ok());
  log.state = rig.state();
  const std::vector<int16_t> audio = testing::scripted_audio({{3, 40, 1}}, 60);
  for (int32_t frame = 0; frame < 60; ++frame) {
    const ProcessResult r = rig.process(audio.data() + frame * kFrameSamples, kFrameSamples);
    const int32_t outputs = rig.state()->main_state->count;
    if (frame < 40 || frame >= 44) {
      EXPECT_EQ(outputs, 0) << frame;
      EXPECT_EQ(r.count, 0) << frame;
    } else {
      // 6 outputs at the catch-up, then one per pad step.
      EXPECT_EQ(outputs, 6 + (frame - 40)) << frame;
      EXPECT_EQ(r.count, 1) << frame;
    }
    EXPECT_EQ(r.coarse_released, frame == 44 ? 1 : 0) << frame;
    EXPECT_EQ(r.hotword_detected, 0);
  }
  ASSERT_EQ(log.events.size(), 3u);
  // Opened before the rewind and caught up on the step of frame 40, closed
  // on frame 44.
  EXPECT_EQ(log.events[0].event, kHotwordEventGateOpened);
  EXPECT_EQ(log.events[0].frame, 40);
  EXPECT_EQ(log.events[1].event, kHotwordEventCatchUpDone);
  EXPECT_EQ(log.events[1].frame, 40);
  EXPECT_EQ(log.events[2].event, kHotwordEventGateClosed);
  EXPECT_EQ(log.events[2].frame, 44);
}

// A confident detection is reported whoever speaks; a low-confidence one
// (threshold 0.99 above the score 31755, lower and enrollment bands from
// 0.5: it fires on frame 85, as the score falls, with the peak as its score)
// only when the
// speaker network recognises the model or in enrollment mode. The speaker
// reads frames p - 5 ... p: on frame 85, tone 2 and one silent frame.
TEST(Recognizer, LowConfidenceDetectionsNeedTheSpeaker) {
  struct Case {
    const char* name;
    double threshold;
    std::vector<int8_t> model;  // empty: an untrained slot
    int32_t enrollment;
    int32_t enable_sid;
    std::vector<int64_t> fires;
    int32_t speaker_detected;
  };
  const std::vector<int64_t> low = {85};
  const Case cases[] = {
      {"confident, another speaker", 0.5, kToneZeroModel, 0, 1, kSceneFires, 0},
      {"low confidence, no model", 0.99, {}, 0, 1, {}, 0},
      {"low confidence, another speaker", 0.99, kToneZeroModel, 0, 1, {}, 0},
      {"low confidence, the speaker", 0.99, kToneTwoModel, 0, 1, low, 1},
      {"low confidence, enrollment mode", 0.99, {}, 1, 1, low, 0},
      {"low confidence, the speaker, enable_sid 0", 0.99, kToneTwoModel, 0, 0, {}, -1},
  };
  for (const Case& c : cases) {
    HotwordFileOptions options = testing::scripted_options();
    options.main.hotwords[0].threshold = c.threshold;
    options.main.hotwords[0].fields = {
        {"lower_threshold", 0.5}, {"enrollment_threshold", 0.5}, {"enable_sid", c.enable_sid}};
    options.speaker = speaker_stage(5);
    options.config_fields = {{"rewind_frames", 10}};
    TestRecognizer rig(options);
    ASSERT_TRUE(rig.ok()) << c.name;
    ASSERT_EQ(rig.state()->num_slots, 1);
    if (!c.model.empty()) rig.train(0, c.model);
    rig.state()->enrollment = c.enrollment;
    const std::vector<TestReport> reports = rig.feed(scene(), kWhole);
    EXPECT_EQ(detection_frames(reports), c.fires) << c.name;
    const std::vector<TestReport> found = testing::detections(reports);
    if (found.empty()) {
      // Withheld: no decision is left fired.
      for (const TestReport& r : reports) {
        for (const testing::TestDecision& d : r.decisions) EXPECT_EQ(d.fired, 0) << c.name;
      }
      continue;
    }
    const TestReport& first = found[0];
    EXPECT_EQ(first.decisions[0].low_confidence, c.threshold > 0.9 ? 1 : 0) << c.name;
    EXPECT_EQ(first.decisions[0].score, kScore) << c.name;
    EXPECT_EQ(first.has_speaker, c.enable_sid != 0) << c.name;
    if (first.has_speaker) {
      EXPECT_EQ(first.speaker_detected, c.speaker_detected) << c.name;
    }
  }
}

// Where speaker verification starts: on the detection at frame 80 the
// speaker network reads one frame. Offset 0 names the last target, whose
// recorded time is the current frame (tone 2: slot 1); offset 1 rewinds to
// the recorded time of target 0, frame 69 (tone 0: slot 0). Without an
// offset the stacker's own position, the current frame, is used. A second
// hotword of three targets (never fired) makes the target lists three long:
// the offsets still count back from the last target of the hotword that
// fired, not from an entry its two-target path never wrote.
TEST(Recognizer, SpeakerVerificationStartsAtTheRewindTarget) {
  struct Case {
    int32_t offset;
    bool three_target_hotword;
    int32_t best;
    std::vector<float> scores;
  };
  const Case cases[] = {{-1, false, 1, {0.0f, 1.0f}},
                        {0, false, 1, {0.0f, 1.0f}},
                        {1, false, 0, {1.0f, 0.0f}},
                        {0, true, 1, {0.0f, 1.0f}},
                        {1, true, 0, {1.0f, 0.0f}}};
  for (const Case& c : cases) {
    const std::string name =
        "offset " + std::to_string(c.offset) + (c.three_target_hotword ? ", two hotwords" : "");
    HotwordFileOptions options = testing::scripted_options();
    if (c.three_target_hotword) {
      testing::HotwordTestHotword longer;
      longer.target_ids = {1, 3, 3};
      options.main.hotwords.push_back(longer);
    }
    options.speaker = speaker_stage(0, c.offset);
    options.config_fields = {{"rewind_frames", 20}};
    TestRecognizer rig(options, 1, 0, 2);
    ASSERT_TRUE(rig.ok()) << name;
    rig.train(0, kToneZeroModel);
    rig.train(1, kToneTwoModel);
    const std::vector<TestReport> found = testing::detections(rig.feed(scene(), kWhole));
    ASSERT_FALSE(found.empty()) << name;
    ASSERT_TRUE(found[0].has_speaker) << name;
    EXPECT_EQ(found[0].best_speaker, c.best) << name;
    EXPECT_EQ(found[0].speaker_scores, c.scores) << name;
    EXPECT_EQ(found[0].speaker_detected, 1) << name;
  }
}

// Without speaker slots there is no verifier and no speaker decision.
TEST(Recognizer, NoSlotsNoVerification) {
  HotwordFileOptions options = testing::scripted_options();
  options.speaker = speaker_stage(0);
  TestRecognizer rig(options, 1, 0, 0);
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(rig.state()->verifier_state, nullptr);
  const std::vector<TestReport> found = testing::detections(rig.feed(scene(), kWhole));
  ASSERT_EQ(found.size(), kSceneFires.size());
  EXPECT_FALSE(found[0].has_speaker);
}

// The input is frontend 0's feature ring itself when the main network reads
// exactly the frames it keeps (no context, no patch layout, one block).
TEST(Recognizer, InPlaceInputReadsTheFeatureRing) {
  TestRecognizer in_place(testing::scripted_options());
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(in_place.state()->input_aliased, 1);
  EXPECT_EQ(in_place.state()->input_buffer, in_place.state()->frontends[0].feature_ring.data);
  EXPECT_EQ(detection_frames(in_place.feed(scene(), kWhole)), kSceneFires);

  // One kept frame more: a buffer of its own, the same detections.
  HotwordFileOptions kept = testing::scripted_options();
  kept.config_fields = {{"rewind_frames", 1}};
  TestRecognizer copied(kept);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied.state()->input_aliased, 0);
  EXPECT_NE(copied.state()->input_buffer, copied.state()->frontends[0].feature_ring.data);
  EXPECT_EQ(detection_frames(copied.feed(scene(), kWhole)), kSceneFires);

  // Three kept frames read by a network over three frames: the network reads
  // the ring as it is, which the frontend alone fills the same way (no copy
  // lands in it).
  HotwordFileOptions three = testing::scripted_options();
  three.config_fields = {{"rewind_frames", 2}};
  three.main.network = testing::band_network_layers(testing::kHotwordChannels, 3, 0, 4, 450, 60);
  TestRecognizer ring(three);
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring.state()->input_aliased, 1);
  StructArena arena = arena_init_heap();
  FrontendState* alone = frontend_state_build(&ring.data()->frontend, 2, nullptr, &arena);
  ASSERT_NE(alone, nullptr);
  const std::vector<int16_t> audio = scene();
  const FrontendData* fd = &ring.data()->frontend;
  for (int32_t frame = 0; frame < 100; ++frame) {
    ring.process(audio.data() + frame * kFrameSamples, kFrameSamples);
    frontend_push_samples(audio.data() + frame * kFrameSamples, kFrameSamples, fd, alone);
    while (frontend_run_until_ready(fd, alone) == 1) frontend_advance(fd, alone);
    const SampleRing& a = ring.state()->frontends[0].feature_ring;
    ASSERT_EQ(std::vector<int16_t>(a.data, a.data + a.capacity),
              std::vector<int16_t>(alone->feature_ring.data,
                                   alone->feature_ring.data + a.capacity))
        << frame;
  }
  arena_free_all(&arena);
}

// Stacker contexts that copy more than one block's share per block: the
// network reads 16 values, so B = 16 / 2 = 8, but each block copy writes 3
// frames (48 values), at 0 and at 8. The buffer holds 2 × 48 values.
TEST(Recognizer, InputBufferHoldsEveryBlockCopy) {
  HotwordFileOptions options = testing::scripted_options();
  options.main.input.emplace();
  options.main.input->left_context = 2;
  options.main.input->channels = 2;
  options.main.network = testing::band_network_layers(testing::kHotwordChannels, 1, 0, 4, 450, 60);
  TestRecognizer rig(options, 2);
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(rig.state()->block_length, 8);
  EXPECT_EQ(rig.state()->input_buffer_values, 96);
  // Runs over the whole scene within the buffer (the sanitizer build checks
  // every copy).
  const std::vector<TestReport> reports = rig.feed(testing::interleave({scene(), scene()}), kWhole);
  EXPECT_EQ(reports.back().consumed_total, 150 * kFrameSamples);
}

// What a file's values make a recognizer take is bounded before it is taken.
TEST(Recognizer, RefusesFilesAboveTheBounds) {
  struct Case {
    const char* name;
    HotwordFileOptions options;
    int32_t channels;
    std::string message;
  };
  std::vector<Case> cases;
  {
    HotwordFileOptions o = testing::scripted_options();
    o.config_fields = {{"rewind_frames", 40000}};
    cases.push_back({"rewind frames", o, 1,
                     "Hotword feature ring (stacked window + MicroHotwordConfig.rewind_frames x "
                     "channels) is 640016, above its bound of 524288 values.\n"});
  }
  {
    HotwordFileOptions o = testing::scripted_options();
    o.config_fields = {{"rewind_frames", -1}};
    cases.push_back(
        {"negative rewind", o, 1, "MicroHotwordConfig rewind_frames is -1: it must not be "
                                  "negative.\n"});
  }
  {
    // An ideal buffer of 160 × 1000 samples in each of 8 channels.
    HotwordFileOptions o = testing::scripted_options();
    o.left_context = 999;
    o.stacker_step = 1000;
    cases.push_back({"channel buffer", o, 8,
                     "Hotword channel buffer (channels x frame step x "
                     "FrontendConfig.OBSOLETE_stacker_step) is 1280000, above its bound of "
                     "1048576 samples.\n"});
  }
  {
    // 127 blocks of 601 frames × 16 channels.
    HotwordFileOptions o = testing::scripted_options();
    o.main.input.emplace();
    o.main.input->left_context = 600;
    o.main.input->channels = 127;
    o.main.network = testing::band_network_layers(testing::kHotwordChannels, 1, 0, 4, 450, 60);
    cases.push_back({"input buffer", o, 1,
                     "Hotword network input buffer (FrontendToNNInputConfig.num_nn_input_channels "
                     "x the larger of the block length and one stacked input) is 1221232, above "
                     "its bound of 1048576 values.\n"});
  }
  for (const Case& c : cases) {
    const testing::AlignedBytes bytes(testing::hotword_file_bytes(c.options));
    LoadedHotwordData* loaded =
        hotword_data_load(bytes.data(), bytes.size(), 16000, nullptr, nullptr, c.channels);
    ASSERT_NE(loaded, nullptr) << c.name;
    LogCapture log;
    EXPECT_EQ(hotword_recognizer_build(loaded->data, 0), nullptr) << c.name;
    EXPECT_EQ(log.text(), c.message) << c.name;
    hotword_data_release(loaded);
  }

  // A decision state of a hotword of 200 targets over a window of 65536
  // outputs: 199 back-pointer rows of 65536 positions alone are 26 MB.
  HotwordFileOptions wide = testing::scripted_options();
  wide.main.targets.assign(200, testing::HotwordTestTarget{});
  std::vector<int16_t> ids;
  for (int16_t t = 0; t < 200; ++t) ids.push_back(t);
  wide.main.hotwords[0].target_ids = ids;
  wide.main.sliding_window_size = 65536;
  const testing::AlignedBytes bytes(testing::hotword_file_bytes(wide));
  LoadedHotwordData* loaded =
      hotword_data_load(bytes.data(), bytes.size(), 16000, nullptr, nullptr, 1);
  ASSERT_NE(loaded, nullptr);
  const int64_t state_bytes = deep_hotword_state_bytes(loaded->data->main.decision);
  EXPECT_GT(state_bytes, int64_t{199} * 65536 * 2);
  LogCapture log;
  EXPECT_EQ(hotword_recognizer_build(loaded->data, 0), nullptr);
  EXPECT_EQ(log.text(),
            "Hotword decision state (DeepHotwordConfig num_targets x sliding_window_size, "
            "HotwordConfig num_targets, hotword_score_history_size) is " +
                std::to_string(state_bytes) + ", above its bound of 16777216 bytes.\n");
  hotword_data_release(loaded);
}

// An embedded speaker model with a recurrent state (inputs x and state,
// outputs y = x + state and the next state relu(y)) over the first two
// channels of three frames up to target 0's time: every detection on frames
// 80 ... 84 rewinds to frame 69 and reads frames 67 ... 69 (tone 0), and
// every verification starts from a zero state, so all pool the same
// dvector. The interpreters are released with the recognizer.
TEST(Recognizer, EmbeddedSpeakerModelStartsEachUtteranceAfresh) {
  HotwordFileOptions options = testing::scripted_options();
  options.speaker = speaker_stage(2, 1);
  options.speaker->embedded_model = testing::accumulator_model(false);
  options.speaker->num_state_tensors = 1;
  options.speaker->embedded_output_scale = 64;
  options.config_fields = {{"rewind_frames", 30}};
  TestRecognizer rig(options);
  ASSERT_TRUE(rig.ok());
  ASSERT_NE(rig.state()->speaker_net->interpreter, nullptr);
  ASSERT_EQ(rig.state()->verifier_state->dvector_length, 2);
  const std::vector<int16_t> audio = scene();
  std::vector<std::vector<int8_t>> dvectors;
  for (int64_t at = 0; at < static_cast<int64_t>(audio.size());) {
    const ProcessResult r = rig.process(audio.data() + at, audio.size() - at);
    if (r.hotword_detected) {
      ASSERT_NE(r.speaker, nullptr);
      const int8_t* q = rig.state()->verifier_state->quantized;
      dvectors.push_back({q[0], q[1]});
    }
    at += r.samples_consumed;
  }
  ASSERT_EQ(dvectors.size(), kSceneFires.size());
  EXPECT_NE(dvectors[0], (std::vector<int8_t>{0, 0}));
  for (size_t i = 1; i < dvectors.size(); ++i) EXPECT_EQ(dvectors[i], dvectors[0]) << i;
}

// Processing with every stage on (reference, coarse gate with rewind and
// pad, main, speaker verification against trained slots) allocates nothing.
TEST(Recognizer, ProcessingAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocation counting unavailable";
  HotwordFileOptions options = testing::scripted_options();
  options.coarse = testing::scripted_stage({2});
  options.reference = testing::scripted_stage({0});
  options.speaker = speaker_stage(5, 1);
  options.config_fields = {{"rewind_frames", 30}, {"coarse_pad_frames", 2}};
  TestRecognizer rig(options, 2, 1, 2);
  ASSERT_TRUE(rig.ok());
  rig.train(0, kToneZeroModel);
  rig.train(1, kToneTwoModel);
  const std::vector<int16_t> audio = testing::interleave({scene(), scene()});
  int32_t detected = 0;
  int32_t verified = 0;
  int32_t reference = 0;
  testing::AllocationCounter counter;
  for (int64_t at = 0; at < static_cast<int64_t>(audio.size());) {
    const int64_t n = std::min<int64_t>(2 * 7 * kFrameSamples, audio.size() - at);
    const ProcessResult r = rig.process(audio.data() + at, n);
    detected += r.hotword_detected;
    verified += r.speaker != nullptr ? 1 : 0;
    reference += r.reference_fired;
    at += 2 * r.samples_consumed;
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(detected, static_cast<int32_t>(kSceneFires.size()));
  EXPECT_EQ(verified, detected);
  EXPECT_GT(reference, 0);
}

}  // namespace
}  // namespace sonmira
