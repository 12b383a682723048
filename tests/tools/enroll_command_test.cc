// `sonmira enroll` on the scripted scene of the recognizer tests (tone 0 on
// frames 50 ... 69, tone 2 on frames 80 ... 84, 10 ms frames without
// overlap): the hotword fires first on frame 80, where the speaker network
// (one output per band of four channels) hears tone 2 alone, so every
// utterance of the scene pools the dvector of band 2 and the model of two
// utterances is that dvector with a train count of 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "sonmira/hotword/speaker_model.h"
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

HotwordFileOptions speaker_options() {
  HotwordFileOptions options = testing::scripted_options();
  options.main.hotwords[0].phrase = "ok sonmira";
  options.speaker.emplace();
  options.speaker->fields = {{"threshold", 0.5}, {"id", 77}};
  return options;
}

struct Recordings {
  TempDir dir;
  std::string data = dir.file("speaker.data");
  std::string first = dir.file("first.wav");
  std::string second = dir.file("second.wav");
  std::string model = dir.file("me.model");

  Recordings() {
    std::string error;
    const std::vector<int16_t> scene = testing::scripted_audio({{0, 50, 20}, {2, 80, 5}}, 150);
    EXPECT_TRUE(tool::wav_write_all(first, scene, 16000, &error)) << error;
    EXPECT_TRUE(tool::wav_write_all(second, scene, 16000, &error)) << error;
    testing::write_bytes(data, testing::hotword_file_bytes(speaker_options()));
  }
};

TEST(EnrollCommand, MakesTheModelOfTheRecordingsVoice) {
  Recordings r;
  const ToolRun result = run({"enroll", "--data", r.data, r.first, r.second, "-o", r.model});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "enroll: 2 recordings at 16000 Hz\n"
            "utterance 1 '" + r.first +
                "': 'ok sonmira' detected at 0.81 s, score 0.969, model score 0.5\n"
                "utterance 2 '" + r.second +
                "': 'ok sonmira' detected at 0.81 s, score 0.969, speaker score 1 so far, "
                "model score 0.667\n"
                "speaker model of 2 utterances (model score 0.667, 42 bytes) written to '" +
                r.model + "'\n");

  const std::vector<uint8_t> bytes = testing::read_bytes(r.model);
  ASSERT_EQ(bytes.size(), speaker_model_size(4));
  StructArena none = arena_init_fixed(nullptr, 0);
  SpeakerModelSlot model;
  ASSERT_NE(speaker_model_read(bytes.data(), bytes.size(), &model, &none), nullptr);
  EXPECT_EQ(model.verifier_id, 77);
  EXPECT_EQ(model.train_count, 2);
  EXPECT_EQ(model.dvector_type, 0);
  ASSERT_EQ(model.length, 4);
  EXPECT_EQ(model.activations[0], 0);
  EXPECT_GT(model.activations[2], 0);
  EXPECT_EQ(model.activations[3], 0);
  EXPECT_EQ(model.magnitude, model.activations[2]);

  // The model recognises the voice it was made from.
  const ToolRun check = run({"hotword", r.first, "--data", r.data, "--speaker", r.model});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("speaker 0 scores 1 (detected"), std::string::npos) << check.out;

  // To standard output: the model's bytes there, the report on standard error.
  const ToolRun piped = run({"enroll", "--data", r.data, r.first, r.second, "-o", "-"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, std::string(bytes.begin(), bytes.end()));
  EXPECT_NE(piped.err.find("written to standard output\n"), std::string::npos) << piped.err;
}

TEST(EnrollCommand, RefusalsWriteNothing) {
  Recordings r;
  HotwordFileOptions plain = testing::scripted_options();
  testing::write_bytes(r.dir.file("plain.data"), testing::hotword_file_bytes(plain));
  std::string error;
  ASSERT_TRUE(tool::wav_write_all(r.dir.file("silence.wav"), std::vector<int16_t>(16000, 0),
                                  16000, &error));
  ASSERT_TRUE(tool::wav_write_all(r.dir.file("fast.wav"), std::vector<int16_t>(22050, 0), 22050,
                                  &error));
  const std::vector<std::string> before = r.dir.entries();
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"no speaker network",
       {"--data", r.dir.file("plain.data"), r.first},
       1,
       "sonmira enroll: the hotword data file '" + r.dir.file("plain.data") +
           "' has no speaker network, so no speaker can be enrolled (Speaker verification is "
           "not supported with the given data)\n"},
      {"no hotword in a recording",
       {"--data", r.data, r.first, r.dir.file("silence.wav")},
       1,
       "sonmira enroll: no hotword is detected in '" + r.dir.file("silence.wav") +
           "', even in enrollment mode, so it cannot be enrolled; record the phrase again\n"},
      {"two sample rates",
       {"--data", r.data, r.first, r.dir.file("fast.wav")},
       1,
       "sonmira enroll: '" + r.dir.file("fast.wav") + "' is at 22050 Hz and '" + r.first +
           "' at 16000 Hz: every recording of a speaker must have one sample rate\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"enroll"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", r.model});
    const ToolRun result = run(args);
    EXPECT_EQ(result.status, c.status) << c.label;
    EXPECT_EQ(result.err, c.message) << c.label;
    EXPECT_EQ(r.dir.entries(), before) << c.label;
  }
  // Without recordings, or without an output: a malformed command line.
  EXPECT_EQ(run({"enroll", "--data", r.data, "-o", r.model}).status, 2);
  EXPECT_EQ(run({"enroll", "--data", r.data, r.first}).status, 2);
  EXPECT_EQ(run({"enroll", "--data", r.data, r.first, "-o", r.first}).status, 2);
  EXPECT_EQ(r.dir.entries(), before);
}

}  // namespace
}  // namespace sonmira
