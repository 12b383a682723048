/*
 * Runs the stream driver over a synthetic echo scene and checks that its output depends on the
 * signals alone, not on how they are cut into pieces. Two tests compare complete runs sample for
 * sample through run_echo_stream. The last wires the canceller, sources and stream by hand, since
 * that helper has no way to inject a source that fails.
 */
#include "sonmira/echo_canceller/echo_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "echo_canceller/echo_canceller_testing.h"
#include "echo_canceller/echo_scene_testing.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

using testing::default_echo_canceller_config;
using testing::run_echo_stream;

// 4 s at the default 16 kHz gives 64000 samples per signal, with the near-end talker confined to
// samples 40000 to 47999.
testing::EchoScene short_scene() {
  testing::EchoSceneConfig config;
  config.seconds = 4;
  config.near_end = {{2.5, 3.0}};
  return testing::make_echo_scene(config);
}

TEST(EchoStream, OutputDoesNotDependOnHowTheSourcesHandOutSamples) {
  const testing::EchoScene scene = short_scene();
  testing::LogCapture quiet;
  const testing::EchoStreamRun whole =
      run_echo_stream(default_echo_canceller_config(), scene.microphone, scene.reference, 16000,
                      kEchoStreamJavaConfig, 1, 1 << 20, 1 << 20);
  // The baseline must latch and return one output sample per microphone sample before it can serve
  // as the yardstick for the cases below.
  ASSERT_TRUE(whole.built);
  ASSERT_EQ(whole.latched, 1);
  // The echo trails the reference by 1900 samples, which the canceller reports as -1900.
  EXPECT_EQ(whole.alignment_index, -scene.delay);
  ASSERT_EQ(whole.output.size(), scene.microphone.size());
  const struct {
    size_t max_piece, max_read;
    EchoStreamConfig buffers;
  } cases[] = {{7, 13, kEchoStreamJavaConfig}, {500, 4096, kEchoStreamJavaConfig},
               {3000, 100, {2000, 64}}, {20000, 20000, {30000, 8192}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_piece);
    // The piece limit doubles as the seed, so each case also draws its own sequence of piece and
    // read lengths.
    const testing::EchoStreamRun run =
        run_echo_stream(default_echo_canceller_config(), scene.microphone, scene.reference, 16000,
                        c.buffers, c.max_piece, c.max_piece, c.max_read);
    EXPECT_EQ(run.error, kEchoStreamOk);
    EXPECT_EQ(run.output, whole.output);
  }
}

TEST(EchoStream, AReferenceThatEndsFirstContinuesAsSilence) {
  const testing::EchoScene scene = short_scene();
  // The cut falls at 1.875 s, while the microphone signal stays whole and can still carry echo of
  // the last reference samples for the scene's delay plus room response.
  const std::vector<int16_t> cut(scene.reference.begin(), scene.reference.begin() + 30000);
  std::vector<int16_t> padded = cut;
  padded.resize(scene.reference.size(), 0);
  testing::LogCapture quiet;
  // The seeds differ (3 and 4), so equality here also relies on output being independent of piece
  // sizes.
  const testing::EchoStreamRun ended = run_echo_stream(
      default_echo_canceller_config(), scene.microphone, cut, 16000, kEchoStreamJavaConfig, 3);
  const testing::EchoStreamRun silent = run_echo_stream(
      default_echo_canceller_config(), scene.microphone, padded, 16000, kEchoStreamJavaConfig, 4);
  ASSERT_EQ(ended.latched, 1);
  EXPECT_EQ(ended.output.size(), scene.microphone.size());
  EXPECT_EQ(ended.output, silent.output);
}

TEST(EchoStream, AFailingSourceEndsReadingWithAnError) {
  const testing::EchoScene scene = short_scene();
  StructArena arena = arena_init_heap();
  const EchoCancellerConfig config = default_echo_canceller_config();
  const EchoCancellerCreationConfig params{16000};
  const EchoCancellerData* data = echo_canceller_data_build(&config, &params, nullptr, &arena);
  EchoCancellerState* state = echo_canceller_state_build(data, nullptr, &arena);
  ASSERT_NE(state, nullptr);
  // Both sources are passed to the stream by pointer, so they must outlive its last read.
  testing::VectorSource microphone(scene.microphone, 1000, 1);
  // The reference fails after its first 25000 samples.
  struct Failing {
    const std::vector<int16_t>* samples;
    size_t at = 0;
    static int64_t read(void* context, int16_t* out, size_t capacity) {
      Failing* f = static_cast<Failing*>(context);
      if (f->at >= 25000) return -1;
      // The last good piece is shortened, so all 25000 samples arrive before the error: with a
      // capacity of 4096, six full reads, then 424 samples, then -1.
      const size_t n = std::min<size_t>(capacity, 25000 - f->at);
      std::copy_n(f->samples->data() + f->at, n, out);
      f->at += n;
      return static_cast<int64_t>(n);
    }
  } failing{&scene.reference};
  EchoStreamState* stream =
      echo_stream_build(&kEchoStreamJavaConfig, data, state, microphone.source(),
                        EchoStreamSource{Failing::read, &failing}, nullptr, &arena);
  ASSERT_NE(stream, nullptr);
  std::vector<int16_t> out(4096);
  int64_t n = 0;
  size_t total = 0;
  testing::LogCapture quiet;
  while ((n = echo_stream_read(stream, out.data(), out.size())) > 0)
    total += static_cast<size_t>(n);
  // The loop also stops on 0, so this tells a failure from an ordinary end.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(stream->error, kEchoStreamSourceFailed);
  EXPECT_LT(total, scene.microphone.size());
  // The error is sticky: a further read fails again.
  EXPECT_EQ(echo_stream_read(stream, out.data(), out.size()), -1);
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
