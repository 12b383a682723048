// `sonmira endpoint`: on generated speech-like bursts separated by silence
// it prints the events the engine gives when fed ideal buffers (one margin
// outside each true boundary), with the times they were reported; the plot
// shows the events where they happened; refused inputs fail cleanly and
// write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "endpointer/endpointer_testing.h"
#include "sonmira/endpointer/endpointer.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/support/data_file_integrity.h"
#include "tools/sonmira/lib/plot.h"
#include "tools/sonmira/lib/struct_registry.h"
#include "tools/sonmira/lib/wav_io.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::EndpointerEvent;
using testing::EndpointerFileOptions;
using testing::TempDir;
using testing::ToolRun;

ToolRun run(const std::vector<std::string>& args) {
  return testing::run_tool(args, tool::tool_struct_registry());
}

std::vector<int16_t> scene_audio() {
  return testing::speech_like_audio(testing::endpointer_test_scene(), 16000);
}

// The event changes of the engine driven directly in blocks of `block`
// samples, with the samples taken when each was first reported.
std::vector<std::pair<EndpointerEvent, uint64_t>> engine_events(
    const EndpointerFileOptions& options, const std::vector<int16_t>& audio, size_t block) {
  const testing::AlignedBytes bytes(testing::endpointer_file_bytes(options));
  LoadedEndpointerData* loaded = endpointer_data_load(bytes.data(), bytes.size(), 16000);
  EXPECT_NE(loaded, nullptr);
  if (loaded == nullptr) return {};
  EndpointerStream* stream = endpointer_stream_build(loaded->data);
  EXPECT_NE(stream, nullptr);
  std::vector<std::pair<EndpointerEvent, uint64_t>> out;
  EndpointerEvent last{0, 0};
  for (const testing::EndpointerReport& r : testing::run_endpointer(stream->state, audio, block)) {
    const EndpointerEvent e{r.event, r.timestamp_ms};
    if (!(e == last)) out.push_back({e, r.samples_consumed});
    last = e;
  }
  endpointer_stream_free(stream);
  loaded_endpointer_data_free(loaded);
  return out;
}

std::string seconds(int64_t ms) {
  std::ostringstream text;
  text << static_cast<double>(ms) / 1000.0;
  return text.str();
}

// The lines the tool prints for these events.
std::string event_lines(const std::vector<std::pair<EndpointerEvent, uint64_t>>& events) {
  std::string text;
  for (const auto& [e, reported] : events) {
    text += std::string(e.event == 1 ? "onset " : "offset") + " at " +
            std::to_string(e.timestamp_ms) + " ms = " + seconds(e.timestamp_ms) +
            " s (reported after " + std::to_string(reported / 16) + " ms of audio)\n";
  }
  return text;
}

TEST(EndpointCommand, PrintsTheEventsOfTheEngineFedIdealBuffers) {
  TempDir dir;
  const std::vector<int16_t> audio = scene_audio();
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("scene.wav"), audio, 16000, &error)) << error;
  const EndpointerFileOptions scene = testing::scene_endpointer_options();
  testing::write_bytes(dir.file("scene.data"), testing::endpointer_file_bytes(scene));
  const ToolRun result = run({"endpoint", dir.file("scene.wav"), "--data", dir.file("scene.data")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const auto events = engine_events(scene, audio, 160);
  ASSERT_EQ(events.size(), 4u);
  // (Every frame is scored: the empty buffers at the end score the last one,
  // which the last buffer's samples completed.)
  // Each burst framed by one margin (200 ms), within a hop and a window.
  const std::vector<int64_t> bounds =
      testing::speech_boundaries_ms(testing::endpointer_test_scene());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].first.event, i % 2 == 0 ? 1 : 0);
    EXPECT_LE(std::abs(events[i].first.timestamp_ms - bounds[i] + (i % 2 == 0 ? 200 : -200)), 30)
        << events[i].first.timestamp_ms;
  }
  char checksum[kModelIdTrailerSize];
  const std::vector<uint8_t> file = testing::endpointer_file_bytes(scene);
  ASSERT_TRUE(data_file_hash(file.data(), file.size(), checksum));
  EXPECT_EQ(result.out, std::string("endpointer: model '") + testing::kSceneModelName +
                            "' (checksum " + checksum +
                            "), a window every 10 ms at 16000 Hz, speech when output 0 >= 0.5 "
                            "of full scale\n" +
                            event_lines(events) + "2 onsets, 2 offsets in 6.1 s of audio (" +
                            std::to_string((audio.size() - 400) / 160 + 1) +
                            " windows scored); the file ends in non-speech\n");
}

// A stacker step of 3 makes the ideal buffer 480 samples and a window 30 ms
// of audio, on which clock the events and the plot lie; the data also comes
// as JSON, and the file may end in speech.
TEST(EndpointCommand, StackerStepAndJsonDataAndSpeechToTheEnd) {
  TempDir dir;
  const std::vector<testing::AudioSegment> segments = {{600, false}, {1500, true}};
  const std::vector<int16_t> audio = testing::speech_like_audio(segments, 16000);
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("in.wav"), audio, 16000, &error)) << error;
  EndpointerFileOptions options;
  options.left_context = 2;  // a step of at most the window's 3 frames
  options.stacker_step = 3;
  options.machine = {{"endpoint_margin", 5}, {"onset_window", 5}, {"onset_detect_dur", 2},
                     {"onset_confirm_dur", 2}};
  testing::write_bytes(dir.file("ep.data"), testing::endpointer_file_bytes(options));
  ASSERT_EQ(run({"datafile", "dump", dir.file("ep.data"), "-o", dir.file("ep.json")}).status, 0);
  const ToolRun result = run({"endpoint", dir.file("in.wav"), "--data", dir.file("ep.json"),
                              "--plot", dir.file("ep.png")});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto events = engine_events(options, audio, 480);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first.event, 1);
  // Speech starts at 600 ms; the onset lies one margin (5 windows of 30 ms)
  // before it, within a window and a decision step.
  EXPECT_LE(std::abs(events[0].first.timestamp_ms - (600 - 150)), 60)
      << events[0].first.timestamp_ms;
  const std::string head =
      "endpointer: a window every 30 ms at 16000 Hz, speech when output 0 >= 0.5 of full "
      "scale\n" +
      event_lines(events) + "1 onset, 0 offsets in 2.1 s of audio (";
  const std::string tail = " windows scored); the file ends in speech\n";
  EXPECT_EQ(result.out.substr(0, head.size()), head);
  ASSERT_GT(result.out.size(), tail.size());
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);

  // The plot's score trace runs to the end of the file, and the detected
  // speech starts at the onset: both on the audio's clock.
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(testing::read_png(dir.file("ep.png"), &width, &height, &rgb));
  const tool::PlotLayout layout = tool::plot_layout(width, height, 1);
  const double duration = static_cast<double>(audio.size()) / 16000;
  auto x_at = [&](double t) { return static_cast<int>(tool::plot_x(layout, t, duration)); };
  auto has_curve = [&](int x) {
    for (int y = layout.score_top; y < layout.score_bottom; ++y) {
      const tool::Color c = testing::pixel(rgb, width, x, y);
      if (c.r > c.g + 30 && c.g > c.b + 30) return true;  // the orange trace
    }
    return false;
  };
  EXPECT_TRUE(has_curve(x_at(duration - 0.1)));
  auto shaded = [](tool::Color c) { return c.r < 200 || c.g < 200 || c.b < 200; };
  const int lane = layout.lanes_top + 6;
  EXPECT_FALSE(shaded(testing::pixel(rgb, width, x_at(0.2), lane)));
  EXPECT_TRUE(shaded(testing::pixel(rgb, width, x_at(1.5), lane)));
}

TEST(EndpointCommand, PlotShowsScoresEventsAndSegmentsBesideTheTruth) {
  TempDir dir;
  const std::vector<int16_t> audio = scene_audio();
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("scene.wav"), audio, 16000, &error)) << error;
  const EndpointerFileOptions scene = testing::scene_endpointer_options();
  testing::write_bytes(dir.file("scene.data"), testing::endpointer_file_bytes(scene));
  testing::write_text(dir.file("truth.txt"), "# true speech\n0.25 0.5\n\n2.75 3.0 label\n");
  const ToolRun result = run({"endpoint", dir.file("scene.wav"), "--data", dir.file("scene.data"),
                              "--plot", dir.file("scene.png"), "--truth", dir.file("truth.txt")});
  ASSERT_EQ(result.status, 0) << result.err;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(testing::read_png(dir.file("scene.png"), &width, &height, &rgb));
  EXPECT_EQ(width, 1400);
  EXPECT_EQ(height, 520);
  const tool::PlotLayout layout = tool::plot_layout(width, height, 2);
  const double duration = static_cast<double>(audio.size()) / 16000;
  auto x_at = [&](double t) { return static_cast<int>(tool::plot_x(layout, t, duration)); };
  const auto events = engine_events(scene, audio, 160);
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const tool::Color c = testing::pixel(rgb, width, x_at(events[i].first.timestamp_ms / 1000.0),
                                         layout.wave_top + 1);
    if (i % 2 == 0) {
      EXPECT_GT(c.g, c.r) << "onsets are green";
    } else {
      EXPECT_GT(c.r, c.g) << "offsets are red";
    }
  }
  // Lane 0 holds the detected speech, from each onset to its offset; lane 1
  // the true segments of the file.
  auto lane = [&](int k, double t) {
    return testing::pixel(rgb, width, x_at(t), layout.lanes_top + k * layout.lane_height + 6);
  };
  auto shaded = [](tool::Color c) { return c.r < 200 || c.g < 200 || c.b < 200; };
  const double onset = events[0].first.timestamp_ms / 1000.0;
  const double offset = events[1].first.timestamp_ms / 1000.0;
  EXPECT_TRUE(shaded(lane(0, (onset + offset) / 2)));
  EXPECT_FALSE(shaded(lane(0, (offset + events[2].first.timestamp_ms / 1000.0) / 2)));
  EXPECT_TRUE(shaded(lane(1, 0.4)));
  EXPECT_TRUE(shaded(lane(1, 2.9)));
  EXPECT_FALSE(shaded(lane(1, 1.5)));
  // The score: near full scale inside a burst, near zero in the silence.
  auto curve_row = [&](int x) {
    for (int y = layout.score_top; y < layout.score_bottom; ++y) {
      const tool::Color c = testing::pixel(rgb, width, x, y);
      if (c.r > c.g + 30 && c.g > c.b + 30) return y;  // the orange trace
    }
    return -1;
  };
  EXPECT_LE(curve_row(x_at(1.6)), layout.score_top + 3);
  EXPECT_GE(curve_row(x_at(3.0)), layout.score_bottom - 4);
}

// --json prints the events the text lists, one JSON object per line.
TEST(EndpointCommand, JsonLinesCarryTheEvents) {
  TempDir dir;
  const std::vector<int16_t> audio = scene_audio();
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("scene.wav"), audio, 16000, &error)) << error;
  const EndpointerFileOptions scene = testing::scene_endpointer_options();
  testing::write_bytes(dir.file("scene.data"), testing::endpointer_file_bytes(scene));
  const ToolRun result =
      run({"endpoint", dir.file("scene.wav"), "--data", dir.file("scene.data"), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string expected;
  for (const auto& [e, reported_at] : engine_events(scene, audio, 160)) {
    expected += std::string("{\"event\":\"") + (e.event == 1 ? "onset" : "offset") +
                "\",\"time_ms\":" + std::to_string(e.timestamp_ms) +
                ",\"reported_after_ms\":" + std::to_string(reported_at * 1000 / 16000) + "}\n";
  }
  EXPECT_EQ(result.out, expected);
}

TEST(EndpointCommand, RefusedInputsWriteNothing) {
  TempDir dir;
  const std::vector<uint8_t> good = testing::endpointer_file_bytes(testing::scene_endpointer_options());
  testing::write_bytes(dir.file("good.data"), good);
  std::vector<uint8_t> corrupted = good;
  corrupted[corrupted.size() - 24] ^= 1;  // the model name's last letter
  testing::write_bytes(dir.file("corrupted.data"), corrupted);
  const std::vector<int16_t> audio = scene_audio();
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("in.wav"), audio, 16000, &error));
  ASSERT_TRUE(tool::wav_write_all(dir.file("in8k.wav"), audio, 8000, &error));
  testing::write_text(dir.file("not.json"), "{\"struct\": \"EchoCancellerConfig\"}");
  const std::vector<std::string> inputs = dir.entries();
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"checksum", {"@/in.wav", "--data", "@/corrupted.data", "--plot", "@/p.png"}, 1,
       "sonmira endpoint: the library refuses the endpointer data file '@/corrupted.data' for "
       "'@/in.wav' at 16000 Hz (Error parsing endpointer data buffer):\n"
       "  Checksum of endpointer data file differs.\n"},
      {"filterbank above the file's Nyquist frequency",
       {"@/in8k.wav", "--data", "@/good.data", "--plot", "@/p.png"}, 1,
       "sonmira endpoint: the library refuses the endpointer data file '@/good.data' for "
       "'@/in8k.wav' at 8000 Hz (Error parsing endpointer data buffer):\n"
       "  Filterbank end_index is above spectrum size.\n"
       "  that is: its filterbank reaches 7500 Hz, above the 4000 Hz that audio at 8000 Hz "
       "holds; resample '@/in8k.wav' to 16000 Hz first (for example: sox @/in8k.wav -r 16000 "
       "OUT.wav)\n"},
      {"JSON of another struct", {"@/in.wav", "--data", "@/not.json"}, 1,
       "sonmira endpoint: @/not.json: describes EchoCancellerConfig, not DnnEndpointerDataFile\n"},
      {"missing data file", {"@/in.wav", "--data", "@/none.data"}, 1,
       "sonmira endpoint: cannot read '@/none.data': No such file or directory\n"},
      {"missing audio", {"@/none.wav", "--data", "@/good.data"}, 1,
       "sonmira endpoint: cannot open '@/none.wav': "},
      {"plot folder missing", {"@/in.wav", "--data", "@/good.data", "--plot", "@/no/p.png"}, 1,
       "sonmira endpoint: cannot write '@/no/p.png': No such file or directory\n"},
      {"no data", {"@/in.wav"}, 2, "sonmira endpoint: missing --data D\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> args = testing::tool_args("endpoint", c.args, dir);
    const std::string expected = testing::in_dir(c.err, dir);
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err.substr(0, expected.size()), expected);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(dir.entries(), inputs);
  }
}

}  // namespace
}  // namespace sonmira
