/*
 * Drives the endpointer state machine one decision at a time and checks its state, its labels and
 * how far labelling has advanced. The fixture builds a machine from the default settings, and the
 * tests feed it 0 for non-speech and 1 for speech. Speech passes through EP_SILENCE, EP_ONSET,
 * EP_SPEECH and EP_OFFSET, while last_labelled marks the newest frame with a final label and
 * run_start the first frame of the current run. Expected frame numbers follow from the defaults,
 * so changing a default means working them out again.
 */
#include "sonmira/endpointer/endpointer_machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "sonmira/support/arena.h"
#include "sonmira/support/struct_reader.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

// A machine with the default settings (M 20, OW 15, SW 39, FW 15, OD 9, OC 8,
// MD 9, FC 12) in its own arena.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EndpointerMachineConfig settings;
    ASSERT_TRUE(struct_read_defaults(&kEndpointerMachineConfigDescription, &settings, &arena_));
    machine_ = endpointer_machine_build(&settings, nullptr, &arena_);
    ASSERT_NE(machine_, nullptr);
  }
  void TearDown() override { arena_free_all(&arena_); }

  void step(int32_t decision) { endpointer_machine_step(decision, machine_); }
  // Steps through the decisions and returns the frame of the last step.
  int64_t feed(const std::vector<int32_t>& decisions) {
    for (int32_t d : decisions) step(d);
    // frames counts the steps since the build or the last reset, so the newest frame has index
    // frames - 1.
    return machine_->frames - 1;
  }

  StructArena arena_ = arena_init_heap();
  EndpointerMachineState* machine_ = nullptr;
};

TEST_F(MachineTest, BuildDerivesWindowsAndHistory) {
  EXPECT_EQ(machine_->margin, 20);
  EXPECT_EQ(machine_->speech_window, 39);
  EXPECT_EQ(machine_->maintain, 9);
  // The threshold equals offset_window 15 less offset_confirm_dur 12: at most 3 speech decisions
  // in 15 frames means at least 12 without speech.
  EXPECT_EQ(machine_->offset_threshold, 3);
  // The capacity equals the longest look-back among 15, 39, 15 and 9.
  EXPECT_EQ(machine_->history.capacity, 39u);
  EXPECT_EQ(machine_->state, EP_SILENCE);
  EXPECT_EQ(machine_->last_labelled, -1);
}

TEST_F(MachineTest, AllZerosStaySilentWithTheFrontMarginFramesBehind) {
  for (int64_t t = 0; t < 200; ++t) {
    step(0);
    ASSERT_EQ(machine_->state, EP_SILENCE) << "t " << t;
    ASSERT_EQ(machine_->label, 0);
    ASSERT_EQ(machine_->run_start, 0);
    // Frame 20 is the first to settle a label, that of frame 0, and frame 199 settles frame 179.
    // The delay leaves a later onset room to claim the margin before it as speech.
    if (t >= machine_->margin) {
      ASSERT_EQ(machine_->last_labelled, t - machine_->margin) << "t " << t;
    }
  }
}

TEST_F(MachineTest, OnesFromFrameOneStartAnOnsetAtTenAndSpeechOnTheNextFrame) {
  step(0);  // frame 0
  for (int64_t t = 1; t <= 10; ++t) {
    step(1);
    if (t < 10) {
      ASSERT_EQ(machine_->state, EP_SILENCE) << "t " << t;
    }
  }
  // Frames 1 to 10 hold ten speech decisions, the first count above onset_detect_dur 9.
  EXPECT_EQ(machine_->state, EP_ONSET);
  EXPECT_EQ(machine_->onset_start, 1);
  step(1);  // frame 11
  EXPECT_EQ(machine_->state, EP_SPEECH);
  EXPECT_EQ(machine_->label, 1);
  // The onset at frame 1 less the margin of 20 lies before the stream, and nothing has been
  // labelled yet, so the speech run opens at frame 0.
  EXPECT_EQ(machine_->run_start, 0);
  EXPECT_EQ(machine_->last_labelled, 11);
}

TEST_F(MachineTest, TheFirstDecisionIsNotRecorded) {
  // A speech decision on frame 0 alone leaves the machine exactly as a
  // non-speech one would, on every later frame.
  StructArena other_arena = arena_init_heap();
  EndpointerMachineConfig settings;
  ASSERT_TRUE(struct_read_defaults(&kEndpointerMachineConfigDescription, &settings, &other_arena));
  EndpointerMachineState* other = endpointer_machine_build(&settings, nullptr, &other_arena);
  ASSERT_NE(other, nullptr);
  step(1);
  endpointer_machine_step(0, other);
  EXPECT_EQ(sample_ring_held(&machine_->history), 0u);
  for (int t = 1; t < 60; ++t) {
    // Were frame 0 recorded, the 15-frame onset window at frame 10 would hold ten speech decisions
    // on the first machine and nine on the other, and the states would part there.
    const int32_t d = t >= 2 && t <= 10 ? 1 : 0;  // nine speech frames: one short of an onset
    step(d);
    endpointer_machine_step(d, other);
    ASSERT_EQ(machine_->state, other->state) << "t " << t;
    ASSERT_EQ(machine_->last_labelled, other->last_labelled) << "t " << t;
    ASSERT_EQ(machine_->label, other->label) << "t " << t;
  }
  EXPECT_EQ(machine_->state, EP_SILENCE);
  arena_free_all(&other_arena);
}

TEST_F(MachineTest, AConfirmedOffsetHoldsEightFramesOfMarginAndLabelsThemOverSevenSteps) {
  feed(std::vector<int32_t>(60, 1));
  ASSERT_EQ(machine_->state, EP_SPEECH);
  int64_t t = -1;
  // Looks for the step that goes from EP_OFFSET to EP_SILENCE, so t is the frame that confirmed
  // the offset. The limit of 100 keeps a machine that never confirms from looping forever.
  for (int i = 0; i < 100 && t < 0; ++i) {
    const int32_t before = machine_->state;
    step(0);
    if (before == EP_OFFSET && machine_->state == EP_SILENCE) t = machine_->frames - 1;
  }
  ASSERT_GE(t, 0) << "no offset confirmed";
  EXPECT_EQ(machine_->last_labelled, t - 1);
  // Eight is the margin of 20 less the 12 frames of offset_confirm_dur.
  EXPECT_EQ(machine_->hold, 8);
  EXPECT_EQ(machine_->label, 1);
  for (int k = 1; k <= 7; ++k) {
    step(0);
    // The first step moves the front from t - 1 to t + 1, labelling two frames, and the other six
    // label one each: t to t + 7 are the eight held frames.
    EXPECT_EQ(machine_->last_labelled, t + k) << "step t + " << k;
    EXPECT_EQ(machine_->label, 1);
  }
  EXPECT_EQ(machine_->hold, 0);
  for (int k = 0; k < 60 && machine_->label == 1; ++k) step(0);
  EXPECT_EQ(machine_->label, 0);
  EXPECT_EQ(machine_->run_start, t + 8);
}

TEST_F(MachineTest, AnOffsetBetweenThresholdAndMaintainCountStaysAnOffset) {
  // Speech, then a gap, then one speech decision in three: the speech window
  // count falls to the maintain count (an offset candidate) while the offset
  // window keeps five, between FT + 1 = 4 and MD - 1 = 8.
  std::vector<int32_t> decisions(60, 1);
  decisions.insert(decisions.end(), 22, 0);
  decisions.insert(decisions.end(), 4, 1);
  for (int i = 0; i < 120; ++i) decisions.push_back(i % 3 == 2 ? 1 : 0);
  // Zero can stand for "not seen", because a machine starts in silence and cannot be an offset
  // candidate at step 0.
  size_t entered = 0;
  for (size_t i = 0; i < decisions.size(); ++i) {
    step(decisions[i]);
    if (machine_->state == EP_OFFSET && entered == 0) entered = i;
  }
  ASSERT_GT(entered, 0u) << "never became an offset candidate";
  // Replay to check every step after the entry.
  endpointer_machine_reset(machine_);
  int64_t last_labelled = 0;
  for (size_t i = 0; i < decisions.size(); ++i) {
    step(decisions[i]);
    if (i == entered) last_labelled = machine_->last_labelled;
    // Skips the steps up to the one after the entry; the checks start once the front recorded at
    // the entry has to stand still.
    if (i <= entered + 1) continue;
    int64_t recent = 0;
    // Recounts the 15 newest decisions, i - 14 to i, from the input itself, so the check does not
    // rely on the machine's own counters.
    for (size_t k = i - 14; k <= i; ++k) recent += decisions[k];
    ASSERT_GE(recent, 4) << "step " << i;
    ASSERT_LE(recent, 8) << "step " << i;
    ASSERT_EQ(machine_->state, EP_OFFSET) << "step " << i;
    ASSERT_EQ(machine_->label, 1);
    ASSERT_EQ(machine_->last_labelled, last_labelled) << "step " << i;
  }
}

TEST_F(MachineTest, LabelsOnlyMoveForwardOnRandomDecisions) {
  testing::SeededRandom random;
  for (int run = 0; run < 20; ++run) {
    endpointer_machine_reset(machine_);
    int64_t last_labelled = -1;
    int64_t run_start = 0;
    uint8_t label = 0;
    // Bursts of mostly speech and mostly silence of random lengths.
    int32_t p_speech = 0;
    for (int t = 0; t < 2000; ++t) {
      // Changes the share of speech about every 31 frames. At 0 no draw below is smaller, giving
      // pure silence; at 10 every draw from 0 to 9 is, giving pure speech.
      if (random.uniform(0, 30) == 0) p_speech = static_cast<int32_t>(random.uniform(0, 10));
      step(random.uniform(0, 9) < p_speech ? 1 : 0);
      ASSERT_GE(machine_->last_labelled, last_labelled);
      ASSERT_LE(machine_->last_labelled, machine_->frames - 1);
      ASSERT_GE(machine_->run_start, run_start);
      // The + 1 admits a run with no labelled frame yet, as after a reset, when run_start is 0 and
      // last_labelled is -1.
      ASSERT_LE(machine_->run_start, machine_->last_labelled + 1);
      if (machine_->label != label) {
        // Compares with the front of the previous step, so a label change can never rewrite a
        // frame that was already labelled. The saved values are therefore updated only after these
        // checks.
        ASSERT_EQ(machine_->run_start, last_labelled + 1) << "a new run starts after the front";
      } else {
        ASSERT_EQ(machine_->run_start, run_start);
      }
      last_labelled = machine_->last_labelled;
      run_start = machine_->run_start;
      label = machine_->label;
    }
  }
}

TEST_F(MachineTest, ResetKeepsTheSettingsAndClearsTheHistory) {
  feed(std::vector<int32_t>(80, 1));
  endpointer_machine_reset(machine_);
  EXPECT_EQ(machine_->state, EP_SILENCE);
  EXPECT_EQ(machine_->frames, 0);
  EXPECT_EQ(machine_->last_labelled, -1);
  EXPECT_EQ(machine_->run_start, 0);
  EXPECT_EQ(machine_->label, 0);
  EXPECT_EQ(machine_->hold, 0);
  EXPECT_EQ(sample_ring_held(&machine_->history), 0u);
  EXPECT_EQ(machine_->offset_threshold, 3);
  EXPECT_EQ(machine_->margin, 20);
}

TEST(MachineBuild, RefusesSettingsWithoutHistoryBeforeAllocating) {
  testing::LogCapture log;
  StructArena arena = arena_init_fixed(nullptr, 0);
  // speech_on_window and on_maintain_dur are 1 and both windows are 0, so no past decision is
  // needed. The arena has no memory to give, and the exact log text shows that the settings are
  // refused first.
  const EndpointerMachineConfig settings{20, 0, 1, 0, 9, 8, 1, 12};
  EXPECT_EQ(endpointer_machine_build(&settings, nullptr, &arena), nullptr);
  EXPECT_EQ(log.text(),
            "Endpointer machine settings keep no decision history: onset_window, offset_window, "
            "speech_on_window - 1 and on_maintain_dur - 1 are all 0.\n");
}

}  // namespace
}  // namespace sonmira
