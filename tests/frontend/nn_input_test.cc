// Network-input layouts (NNInputSpec), contexts and the reader, over feature rings whose
// values name their frame and channel.
#include "sonmira/frontend/nn_input.h"

#include <gtest/gtest.h>

#include <vector>

#include "frontend/frontend_testing.h"
#include "testing/log_capture.h"

namespace sonmira::testing {
namespace {

// An all-zero shape asks for no patches, so the spec's patch pointer stays null. That differs from
// a shape such as {5, 0, 5, 0}, which gets a layout with zero patches.
const uint8_t kNoPatch[4] = {0, 0, 0, 0};

// The arguments go into the stacker by position: left, right, step, rewind, process. The 2 input
// channels set here differ from the 1 a spec gets without a config, so a test can tell which
// source the spec was built from.
FrontendToNNInputConfig stacker(int16_t left, int16_t right, int32_t step, int32_t rewind,
                                int32_t process) {
  FrontendToNNInputConfig c{};
  c.stacker = {left, right, step, rewind, process};
  c.num_nn_input_channels = 2;
  return c;
}

// The specs live in the fixture's arena, so a pointer returned by build() is good until the test
// ends and must not be freed on its own.
class NNInput : public ::testing::Test {
 protected:
  ~NNInput() override { arena_free_all(&arena_); }

  NNInputSpec* build(const FrontendToNNInputConfig* config, const uint8_t shape[4],
                     int32_t channels = 40) {
    // With a null config these contexts become the spec's own: 3 + 1 + 1 = 5 stacked frames, the
    // height the patch shapes below are cut from.
    FrontendConfig frontend = default_frontend_config();
    frontend.stacker_left_context = 3;
    frontend.stacker_right_context = 1;
    frontend.filterbank_config.channels = channels;
    return nn_input_spec_build(config, &frontend, shape, nullptr, &arena_);
  }

  StructArena arena_ = arena_init_heap();
};

TEST_F(NNInput, SpecFromConfigOrFromTheFrontend) {
  const FrontendToNNInputConfig config = stacker(2, 1, 2, 1, 2);
  const NNInputSpec* s = build(&config, kNoPatch);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->patch, nullptr);
  EXPECT_EQ(s->left_context, 2);
  EXPECT_EQ(s->right_context, 1);
  EXPECT_EQ(s->step, 2);
  EXPECT_EQ(s->rewind_steps, 1);
  EXPECT_EQ(s->process_steps, 2);
  EXPECT_EQ(s->num_nn_input_channels, 2);
  // A step of zero or less is not refused but becomes 1, so a reader still moves forward between
  // process steps.
  for (int32_t step : {0, -5}) {
    const FrontendToNNInputConfig c = stacker(2, 1, step, 0, 1);
    EXPECT_EQ(build(&c, kNoPatch)->step, 1) << step;
  }
  // Without a config the contexts come from the frontend, with step 1, no rewind and a single
  // process step.
  const NNInputSpec* own = build(nullptr, kNoPatch);
  EXPECT_EQ(own->left_context, 3);
  EXPECT_EQ(own->right_context, 1);
  EXPECT_EQ(own->step, 1);
  EXPECT_EQ(own->rewind_steps, 0);
  EXPECT_EQ(own->process_steps, 1);
  EXPECT_EQ(own->num_nn_input_channels, 1);
  // The capture has to exist before the build that logs, or the message would be missed.
  LogCapture log;
  const FrontendToNNInputConfig negative = stacker(-1, 1, 1, 0, 1);
  EXPECT_EQ(build(&negative, kNoPatch), nullptr);
  EXPECT_EQ(log.text(), "Network input contexts must not be negative (left -1, right 1).\n");
}

TEST_F(NNInput, Contexts) {
  const FrontendToNNInputConfig a = stacker(2, 1, 2, 1, 2);
  // The specs are copied out of the arena because nn_input_contexts takes a contiguous array. The
  // count of 1 keeps the empty second element out of the result.
  NNInputSpec input_specs[2] = {*build(&a, kNoPatch), {}};
  NNInputContexts c = nn_input_contexts(input_specs, 1);
  EXPECT_EQ(c.left, 4);   // 2 + 2 * 1
  EXPECT_EQ(c.right, 1);  // 1 + (2 - 1 - 1) * 2
  const FrontendToNNInputConfig b = stacker(1, 0, 1, 0, 4);  // three steps ahead
  input_specs[1] = *build(&b, kNoPatch);
  // Each side takes its own maximum: left 4 comes from the first spec (the second needs only 1),
  // right 0 + (4 - 0 - 1) * 1 = 3 from the second.
  c = nn_input_contexts(input_specs, 2);
  EXPECT_EQ(c.left, 4);
  EXPECT_EQ(c.right, 3);
  const FrontendToNNInputConfig far_back = stacker(0, 0, 1, 5, 1);  // right would be -5
  input_specs[1] = *build(&far_back, kNoPatch);
  // A spec whose steps all lie in the past needs no future frames, so the negative result is
  // clamped to 0.
  EXPECT_EQ(nn_input_contexts(&input_specs[1], 1).right, 0);
  // No specs at all gives -1 on both sides, which cannot be mistaken for a real context of 0.
  c = nn_input_contexts(input_specs, 0);
  EXPECT_EQ(c.left, -1);
  EXPECT_EQ(c.right, -1);
}

TEST_F(NNInput, PatchLayouts) {
  // Zero in both time and freq marks a layout that cannot be built; rows, cols and strides are
  // still expected to echo what the spec stored.
  struct Case {
    const char* label;
    uint8_t shape[4];
    int32_t channels;
    uint8_t time, freq;
    uint16_t patch_stride, time_stride;
    uint8_t rows, cols, stride_rows, stride_cols;
  };
  // The layout's stacked input is 5 frames (left 3, right 1).
  const Case cases[] = {
      {"tiles", {5, 8, 5, 8}, 40, 1, 5, 40, 200, 5, 8, 5, 8},
      {"columns not dividing", {5, 3, 5, 3}, 40, 1, 13, 16, 208, 5, 3, 5, 3},
      {"overlapping columns", {5, 8, 5, 4}, 40, 1, 40, 8, 320, 5, 1, 5, 1},
      {"shorter patches", {1, 8, 1, 8}, 40, 5, 5, 8, 40, 1, 8, 1, 8},
      {"overlap over several rows: unsupported", {2, 8, 1, 8}, 40, 0, 0, 0, 0, 2, 8, 1, 8},
      {"no columns", {5, 0, 5, 0}, 40, 0, 0, 0, 0, 5, 0, 5, 0},
  };
  // In these cases patch_stride is rows * cols rounded up to a multiple of 8, and time_stride is
  // freq_patches times that. For {5, 3, 5, 3}: 40 / 3 = 13 patches of 15 values, stride 16, 13 *
  // 16 = 208, and the 40th channel is left out. Columns that overlap within one full-height row
  // are stored as single columns, hence 40 patches of 5 x 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const NNInputSpec* s = build(nullptr, c.shape, c.channels);
    ASSERT_NE(s, nullptr);
    // Even an unsupported shape gives a layout object, so callers have to look at the patch counts
    // and not at the pointer.
    ASSERT_NE(s->patch, nullptr);
    const PatchLayout& p = *s->patch;
    EXPECT_EQ(p.time_patches, c.time);
    EXPECT_EQ(p.freq_patches, c.freq);
    EXPECT_EQ(p.patch_stride, c.patch_stride);
    EXPECT_EQ(p.time_stride, c.time_stride);
    EXPECT_EQ(p.patch_rows, c.rows);
    EXPECT_EQ(p.patch_cols, c.cols);
    EXPECT_EQ(p.stride_rows, c.stride_rows);
    EXPECT_EQ(p.stride_cols, c.stride_cols);
  }
}

// A frontend whose feature ring holds frames valued 100 * frame + channel
// (4 channels, frame n written at ring frame n mod capacity).
class Reader : public ::testing::Test {
 protected:
  Reader() {
    // The window is 4 + 1 + 1 = 6 frames, and the last constructor argument adds 2 more, which
    // makes the 8-frame ring of 32 values.
    FrontendConfig c = default_frontend_config();
    c.filterbank_config.channels = 4;
    c.stacker_left_context = 4;
    c.stacker_right_context = 1;
    frontend_ = std::make_unique<BuiltFrontend>(c, 16000, 2);  // 8 frames of room
  }
  // Writes frames first … first + count - 1 as if computed, read index at
  // frame `first`.
  void fill(int first, int count) {
    SampleRing* ring = &frontend_->state->feature_ring;
    const int frames = static_cast<int>(ring->capacity / 4);
    // A value splits back into value / 100 and value % 100 as long as 100 * f + ch fits in 16
    // bits, so frame numbers have to stay at 327 or below.
    for (int f = first; f < first + count; ++f) {
      for (int ch = 0; ch < 4; ++ch) ring->data[(f % frames) * 4 + ch] = static_cast<int16_t>(100 * f + ch);
    }
    // Ring indexes count values, not frames, hence the factor 4. For fill(5, 6) the read index is
    // 20 and the write index (11 % 8) * 4 = 12, behind it.
    ring->read_index = static_cast<uint64_t>((first % frames) * 4);
    ring->write_index = static_cast<uint64_t>(((first + count) % frames) * 4);
    // The frames were put straight into the ring's storage, so the flag has to be cleared by hand
    // as well.
    ring->empty = 0;
  }
  // Takes the frame number from channel 0 and checks that the other channels follow in order. The
  // input must hold whole frames of 4 values. A leftover -1 fails the check, since -1 % 100 is -1.
  std::vector<int16_t> frames_of(const std::vector<int16_t>& input) {
    std::vector<int16_t> ids;
    for (size_t i = 0; i < input.size(); i += 4) {
      ids.push_back(static_cast<int16_t>(input[i] / 100));
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(input[i + ch] % 100, ch);
    }
    return ids;
  }
  std::unique_ptr<BuiltFrontend> frontend_;
};

TEST_F(Reader, OffsetAndStepsOfASpec) {
  ASSERT_TRUE(frontend_->ok());
  EXPECT_EQ(frontend_->state->feature_ring.capacity, 32u);
  // NNInputSpec (left 2, right 1, step 2, rewind 1, process 2) in a frontend with
  // left 4: offset (4 - 2 - 2) * 4 = 0; step 1 starts two frames later.
  NNInputSpec input_spec{nullptr, 2, 1, 2, 1, 2, 1};
  fill(5, 6);  // frames 5 … 10 buffered; wraps the 8-frame ring
  NNInputReader reader;
  nn_input_reader_begin(&reader, &input_spec, frontend_->data, frontend_->state, 0);
  EXPECT_EQ(reader.offset, 0);
  EXPECT_EQ(reader.num_channels, 4);
  EXPECT_EQ(reader.process_steps, 2);
  // Each process step sees 2 + 1 + 1 = 4 frames of 4 channels, 16 values.
  std::vector<int16_t> input(16, -1);
  nn_input_reader_copy(&reader, 0, input.data());
  EXPECT_EQ(frames_of(input), (std::vector<int16_t>{5, 6, 7, 8}));
  nn_input_reader_copy(&reader, 1, input.data());
  // Step 1 ends on frame 10, the last one buffered, so both steps together use exactly the 6
  // frames of the frontend's window.
  EXPECT_EQ(frames_of(input), (std::vector<int16_t>{7, 8, 9, 10}));
  // An NNInputSpec asking for less context than the frontend keeps starts later.
  NNInputSpec narrow{nullptr, 1, 0, 1, 0, 1, 1};
  nn_input_reader_begin(&reader, &narrow, frontend_->data, frontend_->state, 0);
  // (4 - 1 - 0) * 4 = 12 values, three frames past the read position at frame 5, so the window
  // starts at frame 8.
  EXPECT_EQ(reader.offset, 12);
  std::vector<int16_t> two(8);
  nn_input_reader_copy(&reader, 0, two.data());
  EXPECT_EQ(frames_of(two), (std::vector<int16_t>{8, 9}));  // current frame 9 and one before
  // Rewinding the reader reaches frames before the read position, wrapping.
  nn_input_reader_begin(&reader, &narrow, frontend_->data, frontend_->state, 2);
  nn_input_reader_copy(&reader, 0, two.data());
  // The rewind of 2 frames moves the start from frame 8 to frame 6.
  EXPECT_EQ(frames_of(two), (std::vector<int16_t>{6, 7}));
  fill(0, 6);
  // From read index 0, going back 12 values and forward by the offset of 12 meets the start of the
  // ring; the copy must still begin on channel 0.
  nn_input_reader_begin(&reader, &narrow, frontend_->data, frontend_->state, 3);
  nn_input_reader_copy(&reader, 0, two.data());
  EXPECT_EQ(two[0] % 100, 0);
  EXPECT_EQ(frontend_->state->feature_ring.read_index, 0u);  // the ring itself is untouched
}

TEST_F(Reader, TheFrontendsOwnWindow) {
  // What the endpointer reads: the NNInputSpec built from the frontend config.
  FrontendConfig c = default_frontend_config();
  // Channels and contexts must match those of the fixture's frontend, because the reader works out
  // its offset from both.
  c.filterbank_config.channels = 4;
  c.stacker_left_context = 4;
  c.stacker_right_context = 1;
  StructArena arena = arena_init_heap();
  const NNInputSpec* input_spec = nn_input_spec_build(nullptr, &c, kNoPatch, nullptr, &arena);
  fill(3, 6);
  NNInputReader reader;
  nn_input_reader_begin(&reader, input_spec, frontend_->data, frontend_->state, 0);
  std::vector<int16_t> input(24);
  nn_input_reader_copy(&reader, 0, input.data());
  // Equal contexts give offset 0: four past frames, the current frame 7 and one ahead. Frame 8
  // sits in ring slot 0, so the copy wraps.
  EXPECT_EQ(frames_of(input), (std::vector<int16_t>{3, 4, 5, 6, 7, 8}));
  arena_free_all(&arena);
}

TEST_F(Reader, PatchCopies) {
  // 4 channels, 6 frames: 2 x 2 patches over 3 rows of 2 frames… rows 3, cols 2
  // tiles a 6 x 4 window into time 2, freq 2, blocks of 8 (6 used).
  StructArena arena = arena_init_heap();
  FrontendConfig c = default_frontend_config();
  c.filterbank_config.channels = 4;
  c.stacker_left_context = 4;
  c.stacker_right_context = 1;
  const uint8_t shape[4] = {3, 2, 3, 2};
  const NNInputSpec* input_spec = nn_input_spec_build(nullptr, &c, shape, nullptr, &arena);
  ASSERT_EQ(input_spec->patch->time_patches, 2);
  ASSERT_EQ(input_spec->patch->freq_patches, 2);
  ASSERT_EQ(input_spec->patch->patch_stride, 8);
  ASSERT_EQ(input_spec->patch->time_stride, 16);
  fill(6, 6);  // wraps
  NNInputReader reader;
  nn_input_reader_begin(&reader, input_spec, frontend_->data, frontend_->state, 0);
  // Two time rows of 16 values; the -1 prefill makes a write into the spare slots show up.
  std::vector<int16_t> input(32, -1);
  nn_input_reader_copy(&reader, 0, input.data());
  for (int t = 0; t < 2; ++t) {
    for (int f = 0; f < 2; ++f) {
      for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 2; ++col) {
          // For t = 1, f = 1, r = 2, col = 1 the value is 100 * 11 + 3 = 1103, at index 16 + 8 + 4
          // + 1 = 29.
          const int16_t expected = static_cast<int16_t>(100 * (6 + 3 * t + r) + 2 * f + col);
          EXPECT_EQ(input[t * 16 + f * 8 + r * 2 + col], expected) << t << f << r << col;
        }
      }
      EXPECT_EQ(input[t * 16 + f * 8 + 6], -1);  // spare values are not written
      EXPECT_EQ(input[t * 16 + f * 8 + 7], -1);
    }
  }
  // An unsupported layout copies nothing.
  const uint8_t overlapping[4] = {2, 2, 1, 2};
  const NNInputSpec* bad = nn_input_spec_build(nullptr, &c, overlapping, nullptr, &arena);
  ASSERT_EQ(bad->patch->time_patches, 0);
  nn_input_reader_begin(&reader, bad, frontend_->data, frontend_->state, 0);
  std::vector<int16_t> untouched(32, -7);
  nn_input_reader_copy(&reader, 0, untouched.data());
  EXPECT_EQ(untouched, std::vector<int16_t>(32, -7));
  arena_free_all(&arena);
}

// The frames a reader sees after frontend_rewind are the frames seen then.
TEST_F(Reader, RewindThenReadAgain) {
  FrontendConfig c = default_frontend_config();
  c.stacker_left_context = 2;
  c.OBSOLETE_stacker_step = 1;
  BuiltFrontend f(c, 16000, 3);
  ASSERT_TRUE(f.ok());
  // Two past frames and the current one, 3 * 40 channels, fill the 120 values copied below.
  const NNInputSpec input_spec{nullptr, 2, 0, 1, 0, 1, 1};
  const std::vector<int16_t> audio = synthetic_audio(0.2);
  std::vector<std::vector<int16_t>> seen;
  size_t pos = 0;
  while (pos < audio.size()) {
    // A push may take fewer samples than offered, so the position moves by the returned count and
    // ready frames are drained before the next push.
    pos += frontend_push_samples(audio.data() + pos, audio.size() - pos, f.data, f.state);
    while (frontend_run_until_ready(f.data, f.state) == 1) {
      NNInputReader reader;
      nn_input_reader_begin(&reader, &input_spec, f.data, f.state, 0);
      std::vector<int16_t> input(120);
      nn_input_reader_copy(&reader, 0, input.data());
      seen.push_back(input);
      // The copy has to come before this call, which consumes the frame and moves the window on.
      frontend_advance(f.data, f.state);
    }
  }
  // The loop at the end starts at seen.size() - 4, which would wrap around for fewer than four
  // frames.
  ASSERT_GT(seen.size(), 5u);
  // A ring of 3 + 3 frames holding 2: four consumed frames come back.
  EXPECT_EQ(sample_ring_held(&f.state->feature_ring), 80u);
  frontend_rewind(f.data, f.state);
  EXPECT_EQ(f.state->frames_consumed, static_cast<int64_t>(seen.size()) - 4);
  for (size_t k = seen.size() - 4; k < seen.size(); ++k) {
    // No samples are pushed after the rewind: the four frames have to come out of what the ring
    // still holds.
    ASSERT_EQ(frontend_run_until_ready(f.data, f.state), 1);
    NNInputReader reader;
    nn_input_reader_begin(&reader, &input_spec, f.data, f.state, 0);
    std::vector<int16_t> input(120);
    nn_input_reader_copy(&reader, 0, input.data());
    EXPECT_EQ(input, seen[k]) << k;
    frontend_advance(f.data, f.state);
  }
}

}  // namespace
}  // namespace sonmira::testing
