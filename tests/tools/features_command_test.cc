// `sonmira features`: the rows are every frame the frontend computes, equal
// to the frames taken directly from the frontend API, and the stacked
// windows an engine reads are rows t - left ... t + right; .npy and .csv
// hold the same values; --data runs an endpointer data file's frontend;
// refused inputs fail cleanly and write nothing.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <sstream>

#include "endpointer/endpointer_testing.h"
#include "frontend/frontend_testing.h"
#include "frontend/golden_input.h"
#include "sonmira/support/struct_reader.h"
#include "testing/random.h"
#include "tools/sonmira/lib/files.h"
#include "tools/sonmira/lib/json_io.h"
#include "tools/sonmira/lib/struct_input.h"
#include "tools/sonmira/lib/struct_registry.h"
#include "tools/sonmira/lib/wav_io.h"
#include "tools/tool_testing.h"

namespace sonmira {
namespace {

using testing::TempDir;
using testing::ToolRun;
using Frames = std::vector<std::vector<int16_t>>;

ToolRun run(const std::vector<std::string>& args) {
  return testing::run_tool(args, tool::tool_struct_registry());
}

// Every stage on (pre-emphasis, gain control, noise reduction with extra
// precision, PCAN table), with stacking contexts and a stacker step of 2.
constexpr char kFrontendJson[] = R"({
  "frame_step_ms": 10, "frame_size_ms": 25, "window_preemp": 0.97,
  "stacker_left_context": 3, "stacker_right_context": 1, "OBSOLETE_stacker_step": 2,
  "filterbank_config": {"channels": 40, "upper_band_limit": 7500, "lower_band_limit": 125,
                        "output_scale": 64},
  "spectral_subtraction_config": {"smoothing_bits": 10},
  "auto_gain_control_config": {"enabled": 1},
  "pcan_auto_gain_control_config": {"mode": 2}
})";

FrontendConfig config_from_json(const std::string& path) {
  tool::AlignedBytes bytes;
  std::string error;
  EXPECT_TRUE(tool::struct_bytes_from_file(tool::tool_struct_registry(), path, "FrontendConfig",
                                           false, &bytes, &error))
      << error;
  FrontendConfig config{};
  StructArena arena = arena_init_fixed(nullptr, 0);
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  EXPECT_NE(struct_read_as(kFrontendConfigDescription, &reader, &config, &ok, &arena), nullptr);
  return config;
}

// Reads a .npy file written by the tool: checks its header and returns the
// rows.
Frames read_npy(const std::string& path, size_t channels) {
  const std::vector<uint8_t> bytes = testing::read_bytes(path);
  EXPECT_GE(bytes.size(), 10u);
  if (bytes.size() < 10) return {};
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("\x93NUMPY\x01\x00", 8));
  const size_t header_length = bytes[8] | (bytes[9] << 8);
  const std::string header(bytes.begin() + 10, bytes.begin() + 10 + header_length);
  EXPECT_EQ((10 + header_length) % 64, 0u);
  EXPECT_EQ(header.back(), '\n');
  const size_t data_bytes = bytes.size() - 10 - header_length;
  const size_t rows = data_bytes / (2 * channels);
  EXPECT_EQ(data_bytes, rows * 2 * channels);
  EXPECT_EQ(header.substr(0, header.find_last_not_of(" \n") + 1),
            "{'descr': '<i2', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                std::to_string(channels) + "), }");
  Frames frames(rows, std::vector<int16_t>(channels));
  const uint8_t* p = bytes.data() + 10 + header_length;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < channels; ++c, p += 2) {
      frames[r][c] = static_cast<int16_t>(p[0] | (p[1] << 8));
    }
  }
  return frames;
}

TEST(FeaturesCommand, RowsAreEveryComputedFrameAsTheEnginesSeeThem) {
  TempDir dir;
  testing::write_text(dir.file("frontend.json"), kFrontendJson);
  const std::vector<int16_t> audio = testing::synthetic_audio(3.0);  // 16 kHz
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("in.wav"), audio, 16000, &error)) << error;
  const ToolRun result = run({"features", dir.file("in.wav"), "--config",
                              dir.file("frontend.json"), "-o", dir.file("out.npy")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "298 frames of 40 channels (a frame every 160 samples = 10 ms, windows "
                        "of 400 samples) from '" + dir.file("in.wav") + "' at 16000 Hz\n");
  const Frames rows = read_npy(dir.file("out.npy"), 40);
  ASSERT_EQ(rows.size(), (audio.size() - 400) / 160 + 1);

  // The frames straight from the frontend, with the same configuration but
  // a one-frame stacked window, so that every computed frame is a ready one.
  const FrontendConfig config = config_from_json(dir.file("frontend.json"));
  FrontendConfig single = config;
  single.stacker_left_context = 0;
  single.stacker_right_context = 0;
  single.OBSOLETE_stacker_step = 1;
  testing::BuiltFrontend direct(single);
  ASSERT_TRUE(direct.ok());
  const Frames frames = testing::run_frames(&direct, audio, {1000, 7, 333});
  EXPECT_EQ(rows, frames);
  size_t nonzero = 0;
  for (const auto& row : rows) {
    for (int16_t v : row) nonzero += v != 0;
  }
  EXPECT_GT(nonzero, rows.size() * 10);

  // The engines' cycle with the real contexts: each ready window holds rows
  // t - 3 ... t + 1 (row 0 before the start), t the frames consumed so far.
  testing::BuiltFrontend engine(config);
  ASSERT_TRUE(engine.ok());
  testing::SeededRandom random;
  size_t pos = 0;
  int windows = 0;
  while (pos < audio.size()) {
    const size_t n = std::min<size_t>(audio.size() - pos, random.uniform(1, 2000));
    size_t offered = 0;
    while (offered < n) {
      offered += frontend_push_samples(audio.data() + pos + offered, n - offered, engine.data,
                                       engine.state);
      while (frontend_run_until_ready(engine.data, engine.state) == 1) {
        const SampleRing* ring = &engine.state->feature_ring;
        const int64_t t = engine.state->frames_consumed;
        for (int64_t k = 0; k < 5; ++k) {
          const int64_t row = std::max<int64_t>(0, t - 3 + k);
          ASSERT_LT(row, static_cast<int64_t>(rows.size()));
          std::vector<int16_t> frame(40);
          for (size_t c = 0; c < 40; ++c) {
            frame[c] = ring->data[(ring->read_index + k * 40 + c) % ring->capacity];
          }
          ASSERT_EQ(frame, rows[static_cast<size_t>(row)]) << "window at " << t << ", frame " << k;
        }
        ++windows;
        frontend_advance(engine.data, engine.state);
      }
    }
    pos += n;
  }
  EXPECT_EQ(windows, 149);  // at t = 0, 2, ... 296: a window needs frame t + 1
}

TEST(FeaturesCommand, NpyAndCsvHoldTheSameRows) {
  TempDir dir;
  testing::SeededRandom random;
  const std::vector<int16_t> audio = random.int16_values(8000 * 1 + 77, -3000, 3000);
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("in.wav"), audio, 8000, &error)) << error;
  // Both forms of the JSON; at 8 kHz the filterbank must stay below 4 kHz.
  std::string json = kFrontendJson;
  json.replace(json.find("7500"), 4, "3800");
  testing::write_text(dir.file("frontend.json"),
                      R"({"struct": "FrontendConfig", "value": )" + json + "}");
  testing::write_text(dir.file("bare.json"), json);
  ASSERT_EQ(run({"features", dir.file("in.wav"), "--config", dir.file("frontend.json"), "-o",
                 dir.file("a.npy")})
                .status,
            0);
  const ToolRun csv = run({"features", dir.file("in.wav"), "--config", dir.file("bare.json"),
                           "-o", dir.file("a.CSV")});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const Frames rows = read_npy(dir.file("a.npy"), 40);
  ASSERT_EQ(rows.size(), (audio.size() - 200) / 80 + 1);
  std::ostringstream expected;
  for (int c = 0; c < 40; ++c) expected << (c ? "," : "") << "channel_" << c;
  expected << "\n";
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) expected << (c ? "," : "") << row[c];
    expected << "\n";
  }
  const std::vector<uint8_t> text = testing::read_bytes(dir.file("a.CSV"));
  EXPECT_EQ(std::string(text.begin(), text.end()), expected.str());

  // Shorter than one window: no frame, a header alone.
  const std::vector<int16_t> blip(199, 100);
  ASSERT_TRUE(tool::wav_write_all(dir.file("blip.wav"), blip, 8000, &error)) << error;
  ASSERT_EQ(run({"features", dir.file("blip.wav"), "--config", dir.file("bare.json"), "-o",
                 dir.file("b.npy")})
                .status,
            0);
  EXPECT_TRUE(read_npy(dir.file("b.npy"), 40).empty());
  EXPECT_EQ(testing::read_bytes(dir.file("b.npy")).size(), 128u);
}

// --data runs the frontend of an endpointer data file: the same rows as
// --config with that file's frontend_config, and as the frames the
// endpointer's own FrontendData computes.
TEST(FeaturesCommand, FrontendOfAnEndpointerDataFile) {
  TempDir dir;
  testing::EndpointerFileOptions options = testing::scene_endpointer_options();
  options.left_context = 2;
  options.right_context = 1;
  testing::write_bytes(dir.file("ep.data"), testing::endpointer_file_bytes(options));
  const std::vector<int16_t> audio =
      testing::speech_like_audio(testing::endpointer_test_scene(), 16000);
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("in.wav"), audio, 16000, &error)) << error;
  const ToolRun from_data = run({"features", dir.file("in.wav"), "--data", dir.file("ep.data"),
                                 "-o", dir.file("data.npy")});
  ASSERT_EQ(from_data.status, 0) << from_data.err;
  EXPECT_EQ(from_data.err, "");
  const Frames rows = read_npy(dir.file("data.npy"), testing::kEnergyChannels);
  ASSERT_EQ(rows.size(), (audio.size() - 400) / 160 + 1);

  // The data file's frontend_config as JSON, from the file's own dump.
  ASSERT_EQ(run({"datafile", "dump", dir.file("ep.data"), "-o", dir.file("ep.json")}).status, 0);
  tool::Json document;
  const std::vector<uint8_t> text = testing::read_bytes(dir.file("ep.json"));
  ASSERT_TRUE(tool::json_parse(std::string(text.begin(), text.end()), &document, &error));
  testing::write_text(dir.file("frontend.json"),
                      tool::json_print(document["value"]["config"]["frontend_config"]));
  ASSERT_EQ(run({"features", dir.file("in.wav"), "--config", dir.file("frontend.json"), "-o",
                 dir.file("config.npy")})
                .status,
            0);
  EXPECT_EQ(read_npy(dir.file("config.npy"), testing::kEnergyChannels), rows);

  // The endpointer's FrontendData, driven directly with a one-frame window.
  const testing::AlignedBytes bytes(testing::endpointer_file_bytes(options));
  LoadedEndpointerData* loaded = endpointer_data_load(bytes.data(), bytes.size(), 16000);
  ASSERT_NE(loaded, nullptr);
  FrontendConfig single = loaded->data->config.frontend_config;
  single.stacker_left_context = 0;
  single.stacker_right_context = 0;
  testing::BuiltFrontend direct(single);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(testing::run_frames(&direct, audio, {4096}), rows);
  loaded_endpointer_data_free(loaded);
}

TEST(FeaturesCommand, RefusedInputsWriteNothing) {
  TempDir dir;
  testing::write_text(dir.file("frontend.json"), kFrontendJson);
  testing::write_text(dir.file("missing.json"), R"({"frame_size_ms": 25})");
  testing::write_text(dir.file("broken.json"), R"({"frame_step_ms": )");
  testing::write_text(dir.file("frontend.data"), "");
  std::vector<uint8_t> corrupted = testing::endpointer_file_bytes(testing::scene_endpointer_options());
  corrupted[corrupted.size() - 24] ^= 1;  // the model name's last letter
  testing::write_bytes(dir.file("corrupted.data"), corrupted);
  const std::vector<int16_t> audio(1600, 0);
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(dir.file("in8k.wav"), audio, 8000, &error));
  ASSERT_TRUE(tool::wav_write_all(dir.file("in.wav"), audio, 16000, &error));
  SF_INFO info;
  memset(&info, 0, sizeof(info));
  info.samplerate = 16000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* stereo = sf_open(dir.file("stereo.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(stereo, nullptr);
  sf_close(stereo);
  const std::vector<std::string> inputs = dir.entries();
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"filterbank above the file's Nyquist frequency",
       {"@/in8k.wav", "--config", "@/frontend.json", "-o", "@/out.npy"}, 1,
       "sonmira features: the library refuses the frontend configuration '@/frontend.json' for "
       "'@/in8k.wav' at 8000 Hz:\n  Filterbank end_index is above spectrum size.\n"},
      {"required field missing", {"@/in.wav", "--config", "@/missing.json", "-o", "@/out.npy"}, 1,
       "sonmira features: the library refuses the frontend configuration '@/missing.json' for "
       "'@/in.wav' at 16000 Hz:\n  frame_step_ms has not been set in FrontendConfig.\n"},
      {"broken JSON", {"@/in.wav", "--config", "@/broken.json", "-o", "@/out.npy"}, 1,
       "sonmira features: @/broken.json: line 1"},
      {"not JSON", {"@/in.wav", "--config", "@/frontend.data", "-o", "@/out.npy"}, 1,
       "sonmira features: '@/frontend.data' is not a .json file: FrontendConfig is given in the "
       "tool's JSON format\n"},
      {"unknown output format", {"@/in.wav", "--config", "@/frontend.json", "-o", "@/out.txt"}, 1,
       "sonmira features: cannot tell the output format of '@/out.txt': name it .npy (NumPy "
       "int16 array) or .csv\n"},
      {"stereo", {"@/stereo.wav", "--config", "@/frontend.json", "-o", "@/out.npy"}, 1,
       "sonmira features: '@/stereo.wav' has 2 channels; "},
      {"output folder missing", {"@/in.wav", "--config", "@/frontend.json", "-o", "@/no/o.npy"}, 1,
       "sonmira features: cannot write '@/no/o.npy': No such file or directory\n"},
      {"no config", {"@/in.wav", "-o", "@/out.npy"}, 2,
       "sonmira features: missing --config FRONTEND.json or --data D.data\n"},
      {"config and data",
       {"@/in.wav", "--config", "@/frontend.json", "--data", "@/corrupted.data", "-o",
        "@/out.npy"},
       2, "sonmira features: give --config FRONTEND.json or --data D.data, not both\n"},
      {"endpointer data file with a wrong checksum",
       {"@/in.wav", "--data", "@/corrupted.data", "-o", "@/out.npy"}, 1,
       "sonmira features: the library refuses the endpointer data file '@/corrupted.data' for "
       "'@/in.wav' at 16000 Hz:\n  Checksum of endpointer data file differs.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> args = testing::tool_args("features", c.args, dir);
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
