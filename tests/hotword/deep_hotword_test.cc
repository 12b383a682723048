// The decision data build, the decision rule on hand-checked score streams,
// and one stage step over real frontend states and a band network.
#include "sonmira/hotword/deep_hotword.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "sonmira/hotword/hotword_data.h"
#include "testing/alloc_counter.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::HotwordDecisionFixture;
using testing::HotwordTestHotword;
using testing::HotwordTestStage;
using testing::HotwordTestTarget;

// Truncates toward zero, so 0.6 gives 19660 and not 19661; expected values below must be truncated
// the same way. 1.0 gives 32768, which fits the unsigned type but would not fit an int16_t, and
// values must stay in 0 up to just under 2.
uint16_t q15(double value) { return static_cast<uint16_t>(value * 32768.0); }

// One hotword of one target with the given fields, L = 1.
HotwordTestStage single_target_stage(double threshold, testing::TestFields fields) {
  // The stage is used with its first hotword and first target already present; only the fields
  // named here change, so a test can still adjust targets[0] before building the fixture. With one
  // frame per output, the window of 10 frames is 10 outputs.
  HotwordTestStage stage;
  stage.hotwords[0].threshold = threshold;
  stage.hotwords[0].fields = std::move(fields);
  stage.sliding_window_size = 10;
  return stage;
}

// Feeds one score per output (one target) and returns each decision.
std::vector<HotwordDecision> decide_all(HotwordDecisionFixture* f,
                                        const std::vector<uint16_t>& scores,
                                        int32_t enrollment = 0) {
  // The index of a score doubles as its frame position, so positions start at 0 on each call. A
  // second call on the same fixture therefore goes back in time unless the state was reset in
  // between.
  std::vector<HotwordDecision> out;
  for (size_t i = 0; i < scores.size(); ++i) {
    // hotword_decide takes no enrollment argument but reads the mode from the state, so it has to
    // be set before the call.
    f->state()->enrollment = enrollment;
    StageDecisions decisions{};
    hotword_decide(&scores[i], static_cast<int64_t>(i), f->data(), f->state(), &decisions);
    // The decision is copied out per output, because the next call works on the same state and
    // would leave only the latest values to look at.
    out.push_back(decisions.decisions[0]);
  }
  return out;
}

// Both window sizes are given in frames and turned into outputs by an integer division by F = 4,
// with 1 as the floor. So 3 / 4 = 0 becomes 1, 7 / 4 stays 1, 12 / 4 is 3 and 100 / 4 is 25.
TEST(DeepHotwordDataBuild, WindowsInNetworkOutputs) {
  // W = sliding_window_size / F when above 1, else 1; L likewise per target.
  const struct {
    // The first two fields are the configured sizes in frames, the last two the expected sizes in
    // network outputs.
    int32_t sliding;
    int16_t smoothing;
    int32_t window;
    int16_t length;
  } cases[] = {{6, 4, 1, 1}, {3, 1, 1, 1}, {100, 12, 25, 3}, {100, 7, 25, 1}, {100, 100, 25, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sliding) + " / " +
                 ::testing::PrintToString(c.smoothing));
    HotwordTestStage stage;
    stage.sliding_window_size = c.sliding;
    stage.targets[0].smoothing_window_size = c.smoothing;
    // The second fixture argument is F, the frames per network output.
    HotwordDecisionFixture f(stage, 4);
    ASSERT_NE(f.data(), nullptr);
    EXPECT_EQ(f.data()->sliding_window, c.window);
    EXPECT_EQ(f.data()->targets[0].smoothing_window, c.length);
    EXPECT_EQ(f.data()->frames_per_output, 4);
  }
}

// The thresholds of a set stand in the order threshold, lower, enrollment, near miss, cleaner low,
// federated caching. One that is not given takes the value of the main threshold of the same set,
// which leaves its band empty.
TEST(DeepHotwordDataBuild, ThresholdsInQ15WithUnsetOnesFollowingTheThreshold) {
  HotwordTestStage stage;
  stage.hotwords[0].threshold = 0.6;
  stage.hotwords[0].fields = {{"lower_threshold", 0.3},
                              {"near_miss_threshold", 0.2},
                              {"near_miss_min_frame_separation", 4},
                              {"near_miss_max_frame_separation", 9},
                              {"federated_caching_threshold", 0.75}};
  // Each row names only some thresholds, so that the test shows which value the others fall back
  // to.
  stage.hotwords[0].threshold_table = {{{"threshold", 0.4}, {"enrollment_threshold", 0.1}},
                                       {{"threshold", 0.45}},
                                       {{"threshold", 0.9}, {"cleaner_low_threshold", 0.5}}};
  HotwordDecisionFixture f(stage);
  ASSERT_NE(f.data(), nullptr);
  const HotwordEntry& h = f.data()->hotwords[0];
  // 0.6 × 32768 = 19660.8, 0.3 → 9830.4, 0.2 → 6553.6, 0.75 → 24576.
  const ThresholdSet own{19660, 9830, 19660, 6553, 19660, 24576};
  // Comparing the bytes checks the six values at once, including their order within the struct.
  // Enrollment and cleaner low were not given, so both hold 19660.
  EXPECT_EQ(memcmp(&h.thresholds, &own, sizeof(own)), 0);
  EXPECT_EQ(h.near_miss_min_frame_separation, 4);
  EXPECT_EQ(h.near_miss_max_frame_separation, 9);
  // None of these three is set above: without a configured value the timeout and the score target
  // are -1, and enable_sid is 1.
  EXPECT_EQ(h.near_miss_timeout_frames, -1);
  EXPECT_EQ(h.score_target_id, -1);
  EXPECT_EQ(h.enable_sid, 1);
  ASSERT_EQ(h.threshold_table_size, 3);
  // Gaps in a row are filled from the row's own threshold, not from the hotword: row 0 has 0.4 ×
  // 32768 = 13107 as its lower threshold although the hotword set 9830. Only the given values
  // differ, 0.1 → 3276 in row 0 and 0.5 → 16384 in row 2.
  const ThresholdSet table[] = {{13107, 13107, 3276, 13107, 13107, 13107},
                                {14745, 14745, 14745, 14745, 14745, 14745},
                                {29491, 29491, 29491, 29491, 16384, 29491}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(memcmp(&h.threshold_table[i], &table[i], sizeof(ThresholdSet)), 0) << i;
  }
}

// Orders the decision relies on; the build refuses them without a message.
TEST(DeepHotwordDataBuild, RefusesThresholdOrdersSilently) {
  using testing::TestFields;
  // The rules covered: lower, enrollment and near-miss thresholds may not exceed the threshold;
  // the separations must be in order, but only when a near-miss threshold is set; a table has 1 or
  // 3 rows, as many for both hotwords, with a first threshold above 0 and strictly rising ones
  // after it. Two equal rows of 0.5 are already refused.
  const struct {
    const char* label;
    TestFields fields;
    std::vector<TestFields> table;
    std::vector<TestFields> second_table;  // of a second hotword
    bool builds;
  } cases[] = {
      {"lower above threshold", {{"lower_threshold", 0.6}}, {}, {}, false},
      {"enrollment above threshold", {{"enrollment_threshold", 0.51}}, {}, {}, false},
      {"near miss above threshold", {{"near_miss_threshold", 0.7}}, {}, {}, false},
      {"separations out of order",
       {{"near_miss_threshold", 0.2},
        {"near_miss_min_frame_separation", 10},
        {"near_miss_max_frame_separation", 5}},
       {},
       {},
       false},
      {"separations ignored without a near-miss threshold",
       {{"near_miss_min_frame_separation", 10}, {"near_miss_max_frame_separation", 5}},
       {},
       {},
       true},
      {"first table threshold 0", {}, {{{"threshold", 0.0}}}, {{{"threshold", 0.3}}}, false},
      {"table thresholds not rising",
       {},
       {{{"threshold", 0.5}}, {{"threshold", 0.5}}, {{"threshold", 0.6}}},
       {{{"threshold", 0.1}}, {{"threshold", 0.2}}, {{"threshold", 0.3}}},
       false},
      {"table of 2",
       {},
       {{{"threshold", 0.1}}, {{"threshold", 0.2}}},
       {{{"threshold", 0.1}}, {{"threshold", 0.2}}},
       false},
      {"tables of 1", {}, {{{"threshold", 0.3}}}, {{{"threshold", 0.2}}}, true},
      {"tables of 3",
       {},
       {{{"threshold", 0.1}}, {{"threshold", 0.2}}, {{"threshold", 0.3}}},
       {{{"threshold", 0.1}}, {{"threshold", 0.2}}, {{"threshold", 0.3}}},
       true},
      {"tables of 1 and 3",
       {},
       {{{"threshold", 0.3}}},
       {{{"threshold", 0.1}}, {{"threshold", 0.2}}, {{"threshold", 0.3}}},
       false},
      {"table enrollment above its threshold",
       {},
       {{{"threshold", 0.3}, {"enrollment_threshold", 0.4}}},
       {{{"threshold", 0.3}}},
       false},
      {"table near miss above its threshold is not checked",
       {},
       {{{"threshold", 0.3}, {"near_miss_threshold", 0.4}}},
       {{{"threshold", 0.3}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HotwordTestStage stage;
    stage.hotwords[0].fields = c.fields;
    stage.hotwords[0].threshold_table = c.table;
    // The second hotword gets a table of its own, because row counts must agree between hotwords.
    // Except in the case of 1 against 3 rows, both tables have the same size, so a refusal comes
    // from the rule the label names.
    HotwordTestHotword second;
    second.threshold_table = c.second_table;
    stage.hotwords.push_back(second);
    // The capture has to start before the fixture is built, since the build is where a message
    // would be logged.
    testing::LogCapture log;
    HotwordDecisionFixture f(stage);
    EXPECT_EQ(f.data() != nullptr, c.builds);
    EXPECT_EQ(log.text(), "");
  }
}

// The divisor stays 3 even while fewer than three outputs have arrived, so a single high output
// cannot reach its full score at once: 300 / 3 = 100, 600 / 3 = 200, then 900 / 3 = 300. On the
// way down the old values leave the window one by one.
TEST(HotwordDecide, SmoothingRampsUpOverItsWindow) {
  // L = 3, W = 10, target threshold 0: the mean is always divided by 3.
  HotwordTestStage stage = single_target_stage(0.5, {});
  stage.targets[0].smoothing_window_size = 3;
  HotwordDecisionFixture f(stage);
  ASSERT_NE(f.state(), nullptr);
  std::vector<int32_t> scores;
  for (const HotwordDecision& d : decide_all(&f, {300, 300, 300, 0, 0, 0}))
    scores.push_back(d.score);
  EXPECT_EQ(scores, (std::vector<int32_t>{100, 200, 300, 200, 100, 0}));
}

// The threshold applies to the smoothed mean, not to the raw score, and a mean equal to it passes.
// With L = 2 the first output gives 298 / 2 = 149, which becomes 0; the second gives (298 + 2) / 2
// = 150, which is kept although the raw score is only 2.
TEST(HotwordDecide, TargetThresholdZeroesLowMeans) {
  HotwordTestStage stage = single_target_stage(0.5, {});
  stage.targets[0].smoothing_window_size = 2;
  stage.targets[0].threshold = 150.0 / 32768.0;  // Q15 150
  HotwordDecisionFixture f(stage);
  ASSERT_NE(f.state(), nullptr);
  std::vector<int32_t> scores;
  // Means 149, 150, 151, 150: the first lies below the target threshold.
  for (const HotwordDecision& d : decide_all(&f, {298, 2, 300, 0})) scores.push_back(d.score);
  EXPECT_EQ(scores, (std::vector<int32_t>{0, 150, 151, 150}));
}

// With equal peaks the later one wins, which gives the shortest span for the phrase. Both peaks of
// 3000 would yield the same score, so only the target times and the start time reveal which one
// was taken.
TEST(HotwordDecide, TwoTargetPathTakesTheLatestMaximumOfTheFirstTarget) {
  // F = 2, W = 5, L = 1: target 0 peaks (3000) twice, target 1 arrives last.
  HotwordTestStage stage;
  stage.targets = {HotwordTestTarget{2, 0.0}, HotwordTestTarget{2, 0.0}};
  stage.hotwords[0].target_ids = {0, 1};
  stage.hotwords[0].fields = {{"start_time_ms_offset", 15}};
  // 10 frames at F = 2 make a window of 5 outputs, so output 0 is still inside when output 4 is
  // decided. The targets' smoothing of 2 frames likewise becomes L = 1, and raw scores pass
  // unchanged.
  stage.sliding_window_size = 10;
  HotwordDecisionFixture f(stage, 2, 10);
  ASSERT_NE(f.state(), nullptr);
  const uint16_t scores[5][2] = {{1000, 0}, {3000, 0}, {2000, 0}, {3000, 0}, {500, 16384}};
  StageDecisions out{};
  // Positions advance by F per output: 100, 102, 104, 106, 108. Only the decisions of the last
  // call are checked.
  for (int i = 0; i < 5; ++i) hotword_decide(scores[i], 100 + 2 * i, f.data(), f.state(), &out);
  const HotwordDecision& d = out.decisions[0];
  // The score is a Q15 product: 16384 stands for 0.5, so 3000 becomes 1500.
  EXPECT_EQ(d.score, 16384 * 3000 >> 15);
  ASSERT_EQ(d.num_target_times, 2);
  EXPECT_EQ(d.target_times[0], 106);  // output 3, not output 1
  EXPECT_EQ(d.target_times[1], 108);
  // Outputs 3 and 4 are spanned: 2 outputs of 2 frames.
  EXPECT_EQ(out.lengths[0], 4);
  // The start goes back one output of 2 frames from the last position, to frame 106, then the 15
  // ms offset is taken off: 1060 - 15 = 1045 ms. The end lies F frames after the last position, at
  // 1100 ms.
  EXPECT_EQ(d.start_time_ms, 10 * (108 - 2) - 15);
  EXPECT_EQ(d.end_time_ms, 10 * (108 + 2));
}

// Taking the maximum of each target alone would give (30000 × 20000) >> 15 = 18310 for the first
// two targets, from outputs 2 and 1, which are in the wrong order. The path search has to reject
// this pairing.
TEST(HotwordDecide, ThreeTargetPathKeepsTargetsInSpokenOrder) {
  // Target 0's best score (output 2) comes after target 1's (output 1): the
  // best ordered path pairs target 1's best with target 0's earlier, smaller
  // peak rather than taking each target's maximum.
  HotwordTestStage stage;
  stage.targets = {HotwordTestTarget{}, HotwordTestTarget{}, HotwordTestTarget{}};
  stage.hotwords[0].target_ids = {0, 1, 2};
  // All four outputs fit the window, so no candidate is lost by ageing out and the order alone
  // decides.
  stage.sliding_window_size = 4;
  HotwordDecisionFixture f(stage);
  ASSERT_NE(f.state(), nullptr);
  const uint16_t scores[4][3] = {{16384, 0, 0}, {0, 20000, 0}, {30000, 8000, 0}, {0, 0, 32767}};
  StageDecisions out{};
  for (int i = 0; i < 4; ++i) hotword_decide(scores[i], i, f.data(), f.state(), &out);
  // (16384 × 20000) >> 15 = 10000 versus (30000 × 8000) >> 15 = 7324.
  const HotwordDecision& d = out.decisions[0];
  EXPECT_EQ(d.target_times[0], 0);
  EXPECT_EQ(d.target_times[1], 1);
  EXPECT_EQ(d.target_times[2], 3);
  // The last factor is just under 1.0, and the shift truncates: 32767 × 10000 >> 15 is 9999, not
  // 10000.
  EXPECT_EQ(d.score, (32767 * 10000) >> 15);
}

// After one output there is no room for three targets in order, so no path exists however high the
// scores are. The decision still has to be well defined: score 0, the current frame for each
// target and a length of 0.
TEST(HotwordDecide, FewerOutputsThanTargetsScoreZeroAtTheCurrentFrame) {
  HotwordTestStage stage;
  stage.targets = {HotwordTestTarget{}, HotwordTestTarget{}, HotwordTestTarget{}};
  stage.hotwords[0].target_ids = {0, 1, 2};
  stage.hotwords[0].threshold = 0.0;  // would fire on any score
  HotwordDecisionFixture f(stage, 3, 10);
  ASSERT_NE(f.state(), nullptr);
  const uint16_t scores[3] = {30000, 30000, 30000};
  StageDecisions out{};
  // The threshold comparison is inclusive, so a threshold of 0 fires even without a path. This
  // makes the return value 1 here.
  EXPECT_EQ(hotword_decide(scores, 50, f.data(), f.state(), &out), 1);  // 0 >= 0
  const HotwordDecision& d = out.decisions[0];
  EXPECT_EQ(d.score, 0);
  EXPECT_EQ(std::vector<int64_t>(d.target_times, d.target_times + 3),
            (std::vector<int64_t>{50, 50, 50}));
  EXPECT_EQ(out.lengths[0], 0);
  // With no output spanned the start formula steps forward instead of back: 50 + 3 = 53 frames, or
  // 530 ms.
  EXPECT_EQ(d.start_time_ms, 10 * (50 + 3));  // c = 0: p - F × (0 - 1)
}

// Between the lower threshold (9830) and the threshold (16384) a score does not fire at once; it
// waits until the score falls. A fall from 13107 to 11468 fires with the earlier peak as its
// score, a rise to 14745 keeps waiting, and 16384 fires as a normal detection.
TEST(HotwordDecide, LowerBandFiresOnTheFallingPeak) {
  const struct {
    const char* label;
    double second;
    int32_t fired, low_confidence, score, end_hint;
  } cases[] = {
      {"falling inside the band", 0.35, 1, 1, q15(0.4), 1},
      {"rising inside the band", 0.45, 0, 1, q15(0.45), 0},
      {"reaching the threshold", 0.5, 1, 0, q15(0.5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HotwordDecisionFixture f(single_target_stage(0.5, {{"lower_threshold", 0.3}}));
    ASSERT_NE(f.state(), nullptr);
    const std::vector<HotwordDecision> d = decide_all(&f, {q15(0.4), q15(c.second)});
    EXPECT_EQ(d[0].fired, 0);
    EXPECT_EQ(d[0].low_confidence, 0);  // the previous score (0) lay below the band
    EXPECT_EQ(d[1].fired, c.fired);
    EXPECT_EQ(d[1].low_confidence, c.low_confidence);
    EXPECT_EQ(d[1].score, c.score);
    // The hint is 1 only in the falling case, where the peak that fired belongs to the output
    // before the current one.
    EXPECT_EQ(d[1].end_hint, c.end_hint);
  }
}

// The mode chooses which threshold forms the lower edge of the band. The peak 0.25 (8192) lies
// under the lower threshold 0.3 (9830) but above the enrollment threshold 0.2 (6553), so the same
// falling scores fire in enrollment mode only. When neither is set, both edges follow the
// threshold and the band is empty in either mode.
TEST(HotwordDecide, EnrollmentModeUsesTheEnrollmentBand) {
  const std::vector<uint16_t> falling = {q15(0.25), q15(0.2)};
  const struct {
    const char* label;
    testing::TestFields fields;
    int32_t enrollment;
    int32_t fired;
  } cases[] = {
      {"lower band, normal mode", {{"lower_threshold", 0.3}, {"enrollment_threshold", 0.2}}, 0, 0},
      {"enrollment band", {{"lower_threshold", 0.3}, {"enrollment_threshold", 0.2}}, 1, 1},
      {"both unset, normal mode", {}, 0, 0},
      {"both unset, enrollment mode", {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HotwordDecisionFixture f(single_target_stage(0.5, c.fields));
    ASSERT_NE(f.state(), nullptr);
    EXPECT_EQ(decide_all(&f, falling, c.enrollment)[1].fired, c.fired);
  }
}

// A near miss opens when the score reaches 0.2 without firing, and becomes reportable once the
// score has dropped below that again. Elapsed frames count from the opening at frame 1, not from
// the peak at frame 2: the dip at frame 3 has 2 elapsed, frame 7 has 6 and is the last one
// reported, frame 8 has 7 and clears the trackers.
TEST(HotwordDecide, NearMissIsReportedBetweenItsSeparationsAndThenForgotten) {
  HotwordDecisionFixture f(single_target_stage(0.5, {{"near_miss_threshold", 0.2},
                                                     {"near_miss_min_frame_separation", 2},
                                                     {"near_miss_max_frame_separation", 6},
                                                     {"near_miss_timeout_frames", 4}}));
  ASSERT_NE(f.state(), nullptr);
  // Frame positions are the output indexes (F = 1, 10 ms frames).
  const std::vector<uint16_t> scores = {0,         q15(0.3), q15(0.4), q15(0.1), q15(0.1),
                                        q15(0.25), q15(0.1), q15(0.1), q15(0.1), q15(0.1)};
  const std::vector<HotwordDecision> d = decide_all(&f, scores);
  std::vector<int32_t> near_miss, timeout, score;
  for (const HotwordDecision& x : d) {
    near_miss.push_back(x.near_miss);
    timeout.push_back(x.near_miss_timeout);
    score.push_back(x.near_miss_score);
  }
  // Opened at frame 1; dipped at frame 3 (elapsed 2); reported while the
  // elapsed frames lie in [2, 6]; timed out at elapsed 4; closed at frame 8.
  EXPECT_EQ(near_miss, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 1, 1, 0, 0}));
  // The timeout flag is set for one output only, at frame 5 where 5 - 1 equals the configured 4.
  // It does not end the near miss, which is still reported at frames 6 and 7.
  EXPECT_EQ(timeout, (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  // The best peak stays 0.4: the second rise (0.25) is lower.
  EXPECT_EQ(score, (std::vector<int32_t>{0, 0, 0, q15(0.4), q15(0.4), q15(0.4), q15(0.4), q15(0.4),
                                         0, 0}));
  // The time is that of the opening frame, so 20 ms, and not of the best peak one frame later.
  // Once the near miss is closed it returns to -1.
  EXPECT_EQ(d[3].near_miss_time_ms, (1 + 1) * 10);  // (F + start frame) × frame_step_ms
  EXPECT_EQ(d[8].near_miss_time_ms, -1);
}

// Positions may jump backwards, here from 100 to 60, which makes the elapsed count 60 - 100 = -40.
// Such an output must neither report the near miss nor discard it; at frame 101 the count is 1,
// inside [0, 100], and the report follows.
TEST(HotwordDecide, NegativeNearMissElapsedIsLoggedAndNotReported) {
  HotwordDecisionFixture f(single_target_stage(0.5, {{"near_miss_threshold", 0.2},
                                                     {"near_miss_min_frame_separation", 0},
                                                     {"near_miss_max_frame_separation", 100}}));
  ASSERT_NE(f.state(), nullptr);
  StageDecisions out{};
  const uint16_t open = q15(0.3), dip = q15(0.1);
  hotword_decide(&open, 100, f.data(), f.state(), &out);
  // Capturing starts after the opening call, so the text compared below comes from the backward
  // step alone.
  testing::LogCapture log;
  hotword_decide(&dip, 60, f.data(), f.state(), &out);
  EXPECT_EQ(log.text(), "Frames between previous near miss and now is negative: -40.\n");
  EXPECT_EQ(out.decisions[0].near_miss, 0);
  // The trackers are kept: back at a later frame the near miss is reported.
  hotword_decide(&dip, 101, f.data(), f.state(), &out);
  EXPECT_EQ(out.decisions[0].near_miss, 1);
  EXPECT_EQ(out.decisions[0].near_miss_score, q15(0.3));
}

// The reset has to clear what the outputs produced but keep what comes from the configuration,
// such as the phrase. The initial values are not all zero: the start time and the table indexes
// use -1.
TEST(HotwordDecide, ResetReturnsEveryDecisionToItsInitialValues) {
  HotwordTestStage stage = single_target_stage(0.5, {{"hotword_score_history_size", 3}});
  stage.hotwords[0].phrase = "ok sonmira";
  HotwordDecisionFixture f(stage);
  ASSERT_NE(f.state(), nullptr);
  const std::vector<HotwordDecision> d = decide_all(&f, {q15(0.6), q15(0.7)});
  EXPECT_EQ(d[1].fired, 1);
  // Two outputs fill the first two of the three history slots in order of arrival; the third is
  // still 0.
  EXPECT_EQ(
      std::vector<int16_t>(d[1].history, d[1].history + 3),
      (std::vector<int16_t>{static_cast<int16_t>(q15(0.6)), static_cast<int16_t>(q15(0.7)), 0}));
  deep_hotword_state_reset(f.state());
  const HotwordDecision& r = f.state()->decisions[0];
  EXPECT_EQ(r.fired, 0);
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(r.start_time_ms, -1);
  EXPECT_EQ(r.end_time_ms, 0);
  EXPECT_EQ(r.table_index[0], -1);
  EXPECT_EQ(r.table_index[1], -1);
  EXPECT_EQ(r.history_pos, 0);
  EXPECT_EQ(std::vector<int16_t>(r.history, r.history + 3), (std::vector<int16_t>{0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.phrase), r.phrase_size), "ok sonmira");
  // The count of outputs in the window must go back to 0 as well, or old scores would take part in
  // the next decision.
  EXPECT_EQ(f.state()->count, 0);
  EXPECT_EQ(f.state()->table_index, -1);
  // The first output after the reset is again output 1.
  EXPECT_EQ(decide_all(&f, {q15(0.3)})[0].score, q15(0.3));
}

// Deciding runs for each network output, so it must work entirely in memory set up at build time.
// Three targets, smoothing, near misses and a score history are turned on together to reach the
// paths that keep state.
TEST(HotwordDecide, AllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocation counting unavailable";
  HotwordTestStage stage;
  stage.targets = {HotwordTestTarget{3, 0.0}, HotwordTestTarget{}, HotwordTestTarget{}};
  stage.hotwords[0].target_ids = {0, 1, 2};
  stage.hotwords[0].fields = {{"near_miss_threshold", 0.1},
                              {"near_miss_min_frame_separation", 1},
                              {"near_miss_max_frame_separation", 5},
                              {"hotword_score_history_size", 4}};
  HotwordDecisionFixture f(stage);
  ASSERT_NE(f.state(), nullptr);
  StageDecisions out{};
  // The counter starts after the fixture is built, as building does allocate. The 300 outputs go
  // far beyond the 4 history entries, so running past the end of that buffer is covered too.
  testing::AllocationCounter counter;
  for (int i = 0; i < 300; ++i) {
    const uint16_t scores[3] = {static_cast<uint16_t>(i * 97 % 30000),
                                static_cast<uint16_t>(i * 31 % 30000),
                                static_cast<uint16_t>(i * 53 % 30000)};
    hotword_decide(scores, i, f.data(), f.state(), &out);
  }
  EXPECT_EQ(counter.count(), 0u);
}

// ---------------------------------------------------------------------------
// stage_step over real frontend states

// A loaded data file and, for `channels` audio channels, the frontend
// states, readers, network state, decision state and input buffer of its
// main stage.
class StageRig {
 public:
  // Initialization follows the order of the members: bytes_ has to be declared before loaded_,
  // which is loaded from it. If loading fails, the constructor returns early and the pointers stay
  // null, so a test must check ok() before it uses anything else.
  StageRig(const testing::HotwordFileOptions& options, int32_t channels)
      : bytes_(testing::hotword_file_bytes(options)),
        loaded_(hotword_data_load(bytes_.data(), bytes_.size(), 16000, nullptr, nullptr, channels)),
        arena_(arena_init_heap()),
        channels_(channels) {
    if (loaded_ == nullptr) return;
    const HotwordData* data = loaded_->data;
    frontends_ =
        static_cast<FrontendState*>(arena_alloc(&arena_, 16, sizeof(FrontendState) * channels, 1));
    for (int32_t i = 0; i < channels; ++i) {
      frontend_state_build(&data->frontend, 0, &frontends_[i], &arena_);
    }
    readers_.resize(static_cast<size_t>(channels));
    network_ = neural_net_state_build(data->main.input_spec, data->main.network, &arena_);
    decision_ = deep_hotword_state_build(data->main.decision, &arena_);
    const int32_t input_size = neural_net_input_size(data->main.network);
    // The network input is one flat buffer with a block per input channel. Its total size divided
    // by the number of input channels is the block length that stage_step needs to place each
    // channel's values.
    block_ = static_cast<uint16_t>(input_size / data->main.input_spec->num_nn_input_channels);
    arena_alloc_array(&input_, static_cast<size_t>(input_size), &arena_, 4);
  }
  // The states were built from the loaded data, so their arena goes first and the data after it.
  // The file bytes are a member and outlive both, since members are destroyed after this body.
  ~StageRig() {
    arena_free_all(&arena_);
    hotword_data_release(loaded_);
  }

  const HotwordData* data() const { return loaded_->data; }
  bool ok() const { return loaded_ != nullptr && network_ != nullptr && decision_ != nullptr; }
  DeepHotwordState* decision() const { return decision_; }
  NNInputReader* readers() { return readers_.data(); }
  FrontendState* frontend(int32_t i) const { return &frontends_[i]; }
  const int16_t* input() const { return input_; }
  uint16_t block() const { return block_; }

  // Pushes one hop of each channel's samples and runs the frontends; true
  // when every frontend has a step ready.
  bool push(const std::vector<std::vector<int16_t>>& audio, size_t at) {
    // The caller must leave at least one hop of samples after `at` in each channel. While the
    // frontends are still filling their first window this returns false, and the tests go on to
    // the next hop without a step.
    const FrontendData* fd = &data()->frontend;
    const size_t hop = static_cast<size_t>(fd->frame_step);
    for (int32_t i = 0; i < channels_; ++i) {
      frontend_push_samples(audio[static_cast<size_t>(i)].data() + at, hop, fd, &frontends_[i]);
    }
    return frontend_run_until_ready_multi(fd, frontends_, channels_) == 1;
  }
  // The position is taken from channel 0 for the whole step, which requires the channels to be fed
  // and advanced together. A step does not consume the frontend's frame: advance() must follow
  // before the next push.
  int32_t step(int32_t hold, StageDecisions* out, int32_t enrollment = 0) {
    return stage_step(frontends_[0].frames_consumed, &data()->frontend, &data()->main, enrollment,
                      hold, block_, channels_, frontends_, readers_.data(), network_, decision_,
                      input_, out);
  }
  void advance() {
    for (int32_t i = 0; i < channels_; ++i) frontend_advance(&data()->frontend, &frontends_[i]);
  }

 private:
  testing::AlignedBytes bytes_;
  LoadedHotwordData* loaded_;
  StructArena arena_;
  int32_t channels_;
  FrontendState* frontends_ = nullptr;
  std::vector<NNInputReader> readers_;
  NeuralNetState* network_ = nullptr;
  DeepHotwordState* decision_ = nullptr;
  uint16_t block_ = 0;
  int16_t* input_ = nullptr;
};

// Silence, then a 300 Hz tone (band 0 of four), 16 kHz.
std::vector<int16_t> silence_then_tone(int32_t silence_ms, int32_t tone_ms) {
  // 16 samples make a millisecond, so 500 ms of silence are 8000 samples, or 50 hops of 160.
  std::vector<int16_t> audio(static_cast<size_t>(silence_ms) * 16, 0);
  const std::vector<int16_t> t = testing::tone(300.0, 8000.0, tone_ms);
  audio.insert(audio.end(), t.begin(), t.end());
  return audio;
}

testing::HotwordFileOptions four_band_options() {
  // The hotword watches target 0 alone, so a tone in band 0 can fire it while the other three
  // targets have no influence.
  testing::HotwordFileOptions options;
  options.main.targets.assign(4, HotwordTestTarget{});
  options.main.hotwords[0].target_ids = {0};
  return options;
}

// With more input blocks than audio channels, block g reads channel g modulo the channel count.
// The two channels carry clearly different sound, so a block taken from the wrong one cannot
// match.
TEST(StageStep, BuildsInputsFromChannelsInTurn) {
  // Three input blocks over two audio channels: blocks 0 and 2 come from
  // channel 0 (silence), block 1 from channel 1 (a tone).
  testing::HotwordFileOptions options = four_band_options();
  options.main.input.emplace();
  options.main.input->channels = 3;
  StageRig rig(options, 2);
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(rig.block(), testing::kHotwordChannels);
  const std::vector<std::vector<int16_t>> audio = {std::vector<int16_t>(16000, 0),
                                                   testing::tone(1000.0, 8000.0, 1000)};
  StageDecisions out{};
  size_t at = 0;
  for (int frames = 0; frames < 30; at += 160) {
    if (!rig.push(audio, at)) continue;
    rig.step(0, &out);
    ++frames;
    // The last frame is left in place: the expected blocks are read from the frontends afterwards,
    // and they must still hold what the last step saw.
    if (frames < 30) rig.advance();
  }
  std::vector<int16_t> expected(3 * testing::kHotwordChannels);
  for (int32_t g = 0; g < 3; ++g) {
    NNInputReader reader;
    nn_input_reader_begin(&reader, rig.data()->main.input_spec, &rig.data()->frontend,
                          rig.frontend(g % 2), 0);
    nn_input_reader_copy(&reader, 0, expected.data() + g * testing::kHotwordChannels);
  }
  EXPECT_EQ(std::vector<int16_t>(rig.input(), rig.input() + expected.size()), expected);
  // These two checks keep the comparison above from passing on equal or empty blocks: values 0 to
  // 15 come from silence and must be zero, while 16 to 31 come from the tone and must not be.
  EXPECT_EQ(std::vector<int16_t>(expected.begin(), expected.begin() + 16),
            std::vector<int16_t>(16, 0));
  EXPECT_NE(std::vector<int16_t>(expected.begin() + 16, expected.begin() + 32),
            std::vector<int16_t>(16, 0));
}

// A step feeds its inputs oldest first. The tone therefore shows up as the third input, then as
// the second, then as the first, and the number of outputs decided per step falls 3, 2, 1 because
// the inputs after the firing one are skipped.
TEST(StageStep, FiresOnTheToneAndStopsAtTheFiringInput) {
  // Three inputs per step, one frame apart (rewound by 2 steps of 1 frame):
  // the tone reaches the step's last input first, then, one step later, its
  // middle input, then its first; each step stops at the input that fires.
  testing::HotwordFileOptions options = four_band_options();
  options.main.input.emplace();
  options.main.input->rewind_steps = 2;
  options.main.input->process_steps = 3;
  // A window longer than the test, so that its count of outputs counts the
  // decisions.
  options.main.sliding_window_size = 1000;
  StageRig rig(options, 1);
  ASSERT_TRUE(rig.ok());
  const std::vector<std::vector<int16_t>> audio = {silence_then_tone(500, 300)};
  std::vector<int32_t> fired, decided;
  std::vector<int64_t> positions;
  StageDecisions out{};
  for (size_t at = 0; at + 160 <= audio[0].size(); at += 160) {
    if (!rig.push(audio, at)) continue;
    // The growth of the output count over the step tells how many inputs were decided. The audio
    // has 80 hops, so at most 240 outputs arise and the window of 1000 never fills, which would
    // stop the count.
    const int32_t outputs_before = rig.decision()->count;
    fired.push_back(rig.step(0, &out));
    decided.push_back(rig.decision()->count - outputs_before);
    // Read before advance(), so that it is the position the step itself used.
    positions.push_back(rig.frontend(0)->frames_consumed);
    rig.advance();
  }
  size_t first = 0;
  while (first < fired.size() && fired[first] == 0) ++first;
  // This also guards the reads below, which take three entries from `first` on.
  ASSERT_LT(first + 2, fired.size()) << "the tone never fired";
  for (size_t i = 0; i < first; ++i) EXPECT_EQ(decided[i], 3) << i;
  EXPECT_EQ(std::vector<int32_t>(decided.begin() + first, decided.begin() + first + 3),
            (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(std::vector<int32_t>(fired.begin() + first, fired.begin() + first + 3),
            (std::vector<int32_t>{1, 1, 1}));
  // The tone starts at frame 50.
  EXPECT_NEAR(static_cast<double>(positions[first]), 50.0, 5.0);
  // `out` still holds the last step's decisions, and the audio ends within the tone, so the score
  // must be above the threshold.
  EXPECT_EQ(out.num_hotwords, 1);
  EXPECT_GT(out.decisions[0].score, q15(0.5));
}

// With hold on, a step without a network output returns 1 and passes on the current decisions
// whether or not they fired; with hold off it returns 0. A caller must therefore look at `fired`
// and not take the return value as a detection when holding.
TEST(StageStep, HoldRepeatsTheDecisionsWhenTheNetworkGivesNoOutput) {
  // The network's last layer runs every other input: half the steps give no
  // output.
  testing::HotwordFileOptions options = four_band_options();
  std::vector<testing::EndpointerTestLayer> layers =
      testing::band_network_layers(testing::kHotwordChannels, 1, 0, 4);
  layers[1].delay = 2;
  options.main.network = layers;
  StageRig rig(options, 1);
  ASSERT_TRUE(rig.ok());
  const std::vector<std::vector<int16_t>> audio = {silence_then_tone(100, 400)};
  std::vector<int32_t> hold_off, hold_on;
  for (size_t at = 0; at + 160 <= audio[0].size(); at += 160) {
    if (!rig.push(audio, at)) continue;
    // An unchanged output count is how the test recognizes a step in which the network gave
    // nothing.
    const int32_t outputs_before = rig.decision()->count;
    StageDecisions out{};
    const int32_t r = rig.step(1, &out, 1);
    const bool decided = rig.decision()->count != outputs_before;
    // Checked for held steps too: the enrollment mode reaches the state even when nothing is
    // decided.
    EXPECT_EQ(rig.decision()->enrollment, 1);
    if (!decided) {
      // Held: the current decisions, handed back unchanged.
      EXPECT_EQ(r, 1);
      // This compares addresses: the result refers to the state's own array, so it changes with
      // the next decision and is valid only as long as the state.
      EXPECT_EQ(out.decisions, rig.decision()->decisions);
      EXPECT_EQ(out.num_hotwords, 1);
    } else {
      EXPECT_EQ(r, out.decisions[0].fired);
    }
    rig.advance();
  }
  // Without hold a step without output returns 0.
  deep_hotword_state_reset(rig.decision());
  frontend_state_reset(rig.frontend(0));
  int32_t returned = 0, steps = 0;
  for (size_t at = 0; at < 160 * 10; at += 160) {
    if (!rig.push({std::vector<int16_t>(1600, 0)}, at)) continue;
    StageDecisions out{};
    returned += rig.step(0, &out);
    ++steps;
    rig.advance();
  }
  // Since every other input gives an output, more than two steps include at least one without,
  // which is the case under test.
  EXPECT_GT(steps, 2);
  EXPECT_EQ(returned, 0);
}

// Covers the whole path for each hop: pushing samples, running the frontends, two inputs per step
// from two channels, the network, the decision and the hold.
TEST(StageStep, AllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocation counting unavailable";
  testing::HotwordFileOptions options = four_band_options();
  options.main.input.emplace();
  options.main.input->rewind_steps = 1;
  options.main.input->process_steps = 2;
  options.main.input->channels = 2;
  StageRig rig(options, 2);
  ASSERT_TRUE(rig.ok());
  const std::vector<int16_t> audio = silence_then_tone(200, 300);
  const std::vector<std::vector<int16_t>> both = {audio, audio};
  // The audio vectors are made before the counter starts and are passed by reference, so the test
  // itself adds no allocations to the count.
  testing::AllocationCounter counter;
  int32_t steps = 0;
  for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
    if (!rig.push(both, at)) continue;
    StageDecisions out{};
    rig.step(1, &out);
    ++steps;
    rig.advance();
  }
  EXPECT_EQ(counter.count(), 0u);
  // Without this the test would also pass if no step ever ran.
  EXPECT_GT(steps, 10);
}

}  // namespace
}  // namespace sonmira
