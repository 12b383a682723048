// `sonmira hotword` on the scripted scene of the recognizer tests (tone 0 on
// frames 50 ... 69, tone 2 on frames 80 ... 84, 10 ms frames without
// overlap): the hotword of target 0 then target 2 fires on frames 80 ... 84,
// each time with score 31755 / 32768 (0.969), from frame 69 to the end of
// the firing frame, reported when that frame's audio has been taken. With
// speaker models the speaker network hears tone 2 on every firing frame. The
// same scene at 22050 Hz (hops of 221 samples, 10.02 ms) puts the times on
// the input's own clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "hotword/speaker_testing.h"
#include "tools/sonmira/lib/json_io.h"
#include "tools/sonmira/lib/library_log.h"
#include "tools/sonmira/lib/plot.h"
#include "tools/sonmira/lib/struct_registry.h"
#include "tools/sonmira/lib/wav_io.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::HotwordFileOptions;
using testing::TempDir;
using testing::ToolRun;

ToolRun run(const std::vector<std::string>& args) {
  return testing::run_tool(args, tool::tool_struct_registry());
}

// The triples read as tone, first frame and number of frames, so {0, 50, 20} covers frames 50 to
// 69. 150 hops of 160 samples make 24000 samples, which is the 1.5 s the summary line reports.
// Rate and hop have to change together to keep a frame near 10 ms.
std::vector<int16_t> scene(int32_t rate = 16000, int32_t hop = 160) {
  return testing::scripted_audio({{0, 50, 20}, {2, 80, 5}}, 150, rate, hop);
}

HotwordFileOptions scene_options() {
  HotwordFileOptions options = testing::scripted_options();
  options.main.hotwords[0].phrase = "ok sonmira";
  return options;
}

// A speaker stage that hears the firing frame, and the data's verifier id.
HotwordFileOptions speaker_options() {
  // The id here has to equal the default id of model() below, or the library refuses the speaker
  // models before a detection is printed.
  HotwordFileOptions options = scene_options();
  options.speaker.emplace();
  options.speaker->fields = {{"threshold", 0.5}, {"id", 77}};
  return options;
}

// The activations must be as many as the speaker network's outputs, which is 4 here. The magnitude
// of 100 is the length of a vector whose one nonzero activation is 100, so a matching voice scores
// 1. The refusal test breaks one rule at a time through another id or a shorter vector.
std::vector<uint8_t> model(std::vector<int8_t> activations, int64_t id = 77) {
  testing::SpeakerModelOptions m;
  m.verifier_id = id;
  m.magnitude = 100;
  m.activations = std::move(activations);
  return testing::speaker_model_bytes(m);
}

// The directory is declared first because members are initialised in declaration order and both
// paths are built from it.
struct Scene {
  TempDir dir;
  std::string wav = dir.file("scene.wav");
  std::string data = dir.file("scene.data");
};

// Writes both inputs of the command. The rate goes to the tone generator and to the WAV file
// alike, so the two cannot disagree. The function returns void because ASSERT_TRUE needs that; a
// failed assertion leaves this helper but not the calling test, which then carries on already
// marked as failed.
void write_scene(Scene* s, const HotwordFileOptions& options, int32_t rate = 16000,
                 int32_t hop = 160) {
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(s->wav, scene(rate, hop), rate, &error)) << error;
  testing::write_bytes(s->data, testing::hotword_file_bytes(options));
}

TEST(HotwordCommand, PrintsTheDetectionsOfTheScene) {
  Scene s;
  write_scene(&s, scene_options());
  const ToolRun result = run({"hotword", s.wav, "--data", s.data});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::string expected = "hotword: 1 hotword, a step every 10 ms at 16000 Hz\n";
  // Frame 80 starts at 0.80 s and ends at 0.81 s, so the printed end is frame + 1 in hundredths.
  // Gluing it to "0." works because 81 to 85 have two digits.
  for (int frame = 80; frame < 85; ++frame) {
    const std::string end = "0." + std::to_string(frame + 1);
    expected += "detection at " + end + " s: hotword 0 'ok sonmira', score 0.969, from 0.69 s to " +
                end + " s (reported after " + end + " s of audio)\n";
  }
  expected += "5 detections in 1.5 s of audio\n";
  EXPECT_EQ(result.out, expected);
}

// At 22050 Hz a 10 ms hop is 221 samples: frame k ends at (k + 1) × 221 /
// 22050 s, not at (k + 1) × 10 ms.
TEST(HotwordCommand, TimesAreOnTheInputsClock) {
  Scene s;
  write_scene(&s, scene_options(), 22050, 221);
  const ToolRun result = run({"hotword", s.wav, "--data", s.data, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = tool::log_lines(result.out);
  // With --json the output is the five detections alone, without the heading and the summary line
  // of the text form.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  for (int i = 0; i < 5; ++i) {
    tool::Json line;
    std::string error;
    ASSERT_TRUE(tool::json_parse(lines[static_cast<size_t>(i)], &line, &error)) << error;
    const int frame = 80 + i;
    // The millisecond fields stay on the nominal 10 ms grid while the second fields follow the
    // samples. For frame 80 end_ms is 810, but end_s is 81 × 221 / 22050 = 0.81184; start_ms is
    // 690 against a start_s of 0.69156.
    EXPECT_EQ(line["end_ms"], 10 * (frame + 1));
    EXPECT_EQ(line["start_ms"], 690);
    EXPECT_NEAR(line["end_s"].get<double>(), (frame + 1) * 221.0 / 22050.0, 1e-9);
    EXPECT_NEAR(line["start_s"].get<double>(), 69 * 221.0 / 22050.0, 1e-9);
    EXPECT_NEAR(line["reported_after_s"].get<double>(), (frame + 1) * 221.0 / 22050.0, 1e-9);
  }
}

// Two models in two slots: the second is tone 2's, the first tone 0's.
TEST(HotwordCommand, SpeakerModelsGoIntoSlotsInOrder) {
  Scene s;
  write_scene(&s, speaker_options());
  testing::write_bytes(s.dir.file("zero.model"), model({100, 0, 0, 0}));
  testing::write_bytes(s.dir.file("two.model"), model({0, 0, 100, 0}));
  const ToolRun result = run({"hotword", s.wav, "--data", s.data, "--speaker",
                              s.dir.file("zero.model"), "--speaker", s.dir.file("two.model"),
                              "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = tool::log_lines(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  tool::Json line;
  std::string error;
  ASSERT_TRUE(tool::json_parse(lines[0], &line, &error)) << error;
  EXPECT_EQ(line["hotword"], 0);
  EXPECT_EQ(line["phrase"], "ok sonmira");
  // Exact comparison is fine here: a fraction over 32768 has an exact double value.
  EXPECT_EQ(line["score"].get<double>(), 31755.0 / 32768.0);
  EXPECT_EQ(line["low_confidence"], false);
  EXPECT_EQ(line["speaker"]["best_speaker"], 1);
  EXPECT_EQ(line["speaker"]["detected"], true);
  // There is one score per slot, in the order of the --speaker flags. The extra parentheses keep
  // the macro from splitting its arguments at the comma.
  EXPECT_EQ(line["speaker"]["scores"], (tool::Json{0.0, 1.0}));

  const ToolRun text = run({"hotword", s.wav, "--data", s.data, "--speaker",
                            s.dir.file("zero.model"), "--speaker", s.dir.file("two.model")});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("hotword: 1 hotword, a step every 10 ms at 16000 Hz, 2 speaker "
                          "models\ndetection at 0.81 s: hotword 0 'ok sonmira', score 0.969, from "
                          "0.69 s to 0.81 s, speaker 1 scores 1 (detected, authenticated, should "
                          "adapt) (reported after 0.81 s of audio)\n"),
            std::string::npos)
      << text.out;
}

TEST(HotwordCommand, RefusedInputsWriteNothing) {
  Scene s;
  write_scene(&s, speaker_options());
  testing::write_bytes(s.dir.file("plain.data"), testing::hotword_file_bytes(scene_options()));
  testing::write_bytes(s.dir.file("other.model"), model({0, 0, 100, 0}, 5));
  testing::write_bytes(s.dir.file("short.model"), model({0, 0, 100}));
  // The listing is taken after the last input is written, so a later difference can come only from
  // the command itself.
  const std::vector<std::string> before = s.dir.entries();
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"a model without speaker verification",
       {"--data", s.dir.file("plain.data"), "--speaker", s.dir.file("other.model")},
       "sonmira hotword: the hotword data file '" + s.dir.file("plain.data") +
           "' has no speaker network, so --speaker cannot be used (Provided hotwordData does "
           "not support speaker verification)\n"},
      {"another verifier's model",
       {"--data", s.data, "--speaker", s.dir.file("other.model")},
       "sonmira hotword: the library refuses the speaker model '" + s.dir.file("other.model") +
           "' (Invalid speaker model provided): its verifier_id 5 is not the data's 77\n"},
      {"a model of another length",
       {"--data", s.data, "--speaker", s.dir.file("short.model")},
       "sonmira hotword: the library refuses the speaker model '" + s.dir.file("short.model") +
           "' (Invalid speaker model provided): it has 3 activations, the speaker network gives "
           "4\n  DeepVerifierSpeakerModel has 3 activations but the speaker network gives 4.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"hotword", s.wav};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A plot is requested in each case so that a refusal arriving after the output was opened
    // would show up as an extra directory entry.
    args.insert(args.end(), {"--plot", s.dir.file("out.png")});
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, 1) << c.label;
    EXPECT_EQ(result.out, "") << c.label;
    EXPECT_EQ(result.err, c.message) << c.label;
    EXPECT_EQ(s.dir.entries(), before) << c.label;
  }
}

// The plot: the score trace near full scale on the firing frames and at 0
// before tone 2, the detections as a lane from 0.69 s and green markers.
TEST(HotwordCommand, PlotShowsScoresAndDetections) {
  Scene s;
  write_scene(&s, scene_options());
  const ToolRun result =
      run({"hotword", s.wav, "--data", s.data, "--plot", s.dir.file("scene.png")});
  ASSERT_EQ(result.status, 0) << result.err;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(testing::read_png(s.dir.file("scene.png"), &width, &height, &rgb));
  EXPECT_EQ(width, 1400);
  EXPECT_EQ(height, 520);
  // The last argument is the number of lanes; this plot has one, for the detections.
  const tool::PlotLayout layout = tool::plot_layout(width, height, 1);
  const double duration = 1.5;
  auto x_at = [&](double t) { return static_cast<int>(tool::plot_x(layout, t, duration)); };
  // Scans a pixel column downwards and returns the first orange row, which is the top of the
  // trace, or -1 when the column has none.
  auto curve_row = [&](int x) {
    for (int y = layout.score_top; y < layout.score_bottom; ++y) {
      const tool::Color c = testing::pixel(rgb, width, x, y);
      if (c.r > c.g + 30 && c.g > c.b + 30) return y;  // the orange trace
    }
    return -1;
  };
  const int full = layout.score_top + (layout.score_bottom - layout.score_top) / 10;
  // This check comes first because a missing trace gives -1, which would satisfy the upper limit
  // on the next line. The time 0.835 s lies in the middle of frame 83, and a score of 0.969 falls
  // within the top tenth of the panel.
  EXPECT_GE(curve_row(x_at(0.835)), 0);
  EXPECT_LE(curve_row(x_at(0.835)), full);
  EXPECT_GE(curve_row(x_at(0.6)), layout.score_bottom - 4);
  auto shaded = [](tool::Color c) { return c.r < 200 || c.g < 200 || c.b < 200; };
  const int lane = layout.lanes_top + 6;
  // The detections cover 0.69 s to 0.85 s, so 0.75 s is inside the bar, while 0.6 s and 1.2 s lie
  // on either side of it.
  EXPECT_TRUE(shaded(testing::pixel(rgb, width, x_at(0.75), lane)));
  EXPECT_FALSE(shaded(testing::pixel(rgb, width, x_at(0.6), lane)));
  EXPECT_FALSE(shaded(testing::pixel(rgb, width, x_at(1.2), lane)));
  const tool::Color marker = testing::pixel(rgb, width, x_at(0.81), layout.wave_top + 1);
  EXPECT_GT(marker.g, marker.r) << "detections are green";
}

}  // namespace
}  // namespace sonmira
